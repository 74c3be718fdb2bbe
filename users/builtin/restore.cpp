#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

namespace users::builtin {
namespace {

using platform::Fault;
using platform::Host;
using platform::Status;

// What a restore would put back, judged before anything changes.
struct Plan {
    std::string shown;                   // the backup as the operator reads it
    std::string content;                 // its bytes, whole
    std::optional<BackupName> target;    // the store's own backup of this folder, if it is one
    bool import = false;                 // copied into the store first, to be the way back to it
};

// ReadBackup has refused more records than a user file holds.
std::int16_t RecordCount(std::size_t bytes) {
    return static_cast<std::int16_t>(userfiles::RecordsIn(static_cast<std::int64_t>(bytes)));
}

[[noreturn]] void NoBackup(const std::string& store) {
    failure::Raise(failure::error::kFileNotFound,
                   failure::Because(failure::Operation::kListFolder, failure::Cause::kNoBackup, store));
}

[[noreturn]] void Refused(int number, const std::string& path, const std::string& why) {
    failure::Context context = failure::Because(failure::Operation::kOpen, failure::Cause::kRefused, path);
    context.detail = why;
    failure::Raise(number, std::move(context));
}

userfiles::FileHandle OpenParent(const std::string& path) {
    platform::Handle handle;
    const std::string parent = platform::SplitPath(path).folder;
    Status status = Host().OpenFolder(parent, &handle);
    if (status.fault == Fault::kNotFound || status.fault == Fault::kPathNotFound) {
        failure::Context context =
            failure::Because(failure::Operation::kListFolder, failure::Cause::kMissing, parent);
        context.host = status;
        failure::Raise(failure::error::kPathNotFound, std::move(context));
    }
    if (!status.ok()) failure::RaiseHost(failure::Operation::kOpen, status, parent);
    return userfiles::FileHandle(handle);
}

// `way`: the store's way back (Store::WayBack), when there is a store.
Plan Choose(Store* store, const std::vector<BackupName>& way, const FolderKey& mine, const std::string& store_shown,
            const std::string& origin, const std::string& backup, bool other_folder) {
    Plan plan;
    if (backup.empty()) {
        // The last change that took place.
        if (way.empty()) NoBackup(store_shown);
        const BackupName& newest = way.back();
        plan.shown = platform::JoinPath(store_shown, newest.Name());
        plan.content = ReadBackup(store->handle(), newest.Name(), plan.shown, true);
        plan.import = newest.legacy;
        if (!newest.legacy) plan.target = newest;
        return plan;
    }
    plan.shown = platform::NativePath(Absolute(origin, backup));
    userfiles::FileHandle folder = OpenParent(plan.shown);
    const std::string entry = platform::SplitPath(plan.shown).name;
    if (entry.empty()) failure::Raise(failure::error::kBadFileName);
    const std::optional<BackupName> parsed = ParseBackupName(entry);
    const bool in_store = store != nullptr && KeyOf(folder.get()) == KeyOf(store->handle());
    // Named by hand, a backup whose name carries no birth time (made before
    // the tools kept one) is this folder's by its numbers.
    const bool ours = parsed && !parsed->legacy && parsed->folder.volume == mine.volume &&
                      parsed->folder.index == mine.index &&
                      (parsed->folder.born == mine.born || parsed->folder.born == 0);
    if (parsed && !parsed->legacy && !ours && !other_folder) {
        Refused(failure::error::kPathFileAccessError, plan.shown,
                "a backup of another application folder (add --other-folder to put it back here all the same)");
    }
    // A backup the tool made is put back byte for byte, a partial last record
    // included; any other file must be whole records.
    plan.content = ReadBackup(folder.get(), entry, plan.shown, parsed.has_value());
    // A pending copy named by hand is not yet on the way back, and the next
    // run may settle it away: it is copied in like a file from outside.
    if (in_store && ours && !parsed->pending) {
        plan.target = parsed;
    } else {
        plan.import = true;
    }
    return plan;
}

// The users of `backup` that the current file lacks, by their data.
std::vector<Row> ComingBack(const std::string& backup, const std::vector<userfiles::RecordArea>& now,
                            std::chrono::sys_days today, textout::CodePage page) {
    std::set<std::string> present;
    for (const userfiles::RecordArea& r : now) {
        present.insert(std::string(r.begin() + 2, r.begin() + userfiles::kLastDateOffset));
    }
    std::vector<Row> rows;
    userfiles::RecordArea record{};
    for (std::size_t at = 0; at < backup.size(); at += userfiles::kRecordLength) {
        record.fill(0);
        std::copy_n(backup.begin() + static_cast<std::ptrdiff_t>(at),
                    std::min(userfiles::kRecordLength, backup.size() - at), record.begin());
        if (present.count(std::string(record.begin() + 2, record.begin() + userfiles::kLastDateOffset)) == 0) {
            rows.push_back(MakeRow(static_cast<std::int32_t>(at / userfiles::kRecordLength + 1), record, today,
                                   std::nullopt, page));
        }
    }
    return rows;
}

int DryRun(Globals& globals, const std::string& backup, const std::string& backup_dir, bool other_folder) {
    const std::string origin = CurrentFolder(".");
    EnterFolder(globals.folder);
    const std::string where = CurrentFolder(globals.folder);
    userfiles::Folder folder;
    RequireUserFile(folder, where);
    std::optional<Store> store;
    try {
        store.emplace(backup_dir, folder, false, false);
    } catch (const failure::NumberedError& e) {
        // A file named needs no store to be looked at.
        if (e.number() != failure::error::kFileNotFound || backup.empty()) {
            throw;
        }
    }
    const std::vector<BackupName> way = store ? store->WayBack(folder, false) : std::vector<BackupName>();
    const Plan plan = Choose(store ? &*store : nullptr, way, KeyOf(folder.handle()), Absolute(where, backup_dir),
                             origin, backup, other_folder);
    const Users now = ReadUsers(folder);
    const std::chrono::sys_days today{Host().Today()};
    const std::vector<Row> back = ComingBack(plan.content, now.records, today, CodePageOf(globals));
    const long users = RecordCount(plan.content.size());
    const Format format = FormatOf(globals.format);
    if (format == Format::kJson) {
        nlohmann::ordered_json j;
        j["backup"] = plan.shown;
        j["made"] = plan.target ? nlohmann::ordered_json(MadeAt(plan.target->stamp)) : nlohmann::ordered_json(nullptr);
        j["by"] = plan.target ? nlohmann::ordered_json(plan.target->by) : nlohmann::ordered_json(nullptr);
        // Kept for readers of the earlier output: a restore that was stopped
        // is never taken up again now, so there is nothing to finish.
        j["finishes"] = false;
        j["users"] = users;
        j["current"] = static_cast<long>(now.records.size());
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const Row& row : back) {
            rows.push_back({{"position", row.position}, {"number", row.number}, {"last_date", row.last_date},
                            {"data", row.data}});
        }
        j["coming_back"] = std::move(rows);
        Write(kOut, j.dump(2) + "\n");
        return 0;
    }
    if (format == Format::kCsv) {
        std::string out = CsvHeader();
        for (const Row& row : back) out += CsvLine(row);
        Write(kOut, out);
        return 0;
    }
    std::string out = "restore would put back: " + plan.shown + "\n";
    if (plan.target) out += "made:     " + MadeAt(plan.target->stamp) + " by " + plan.target->by + "\n";
    out += "users:    " + std::to_string(users) + " in the backup, " + std::to_string(now.records.size()) +
           " in " + where + " now\n";
    out += "back:     " + std::to_string(back.size()) + " users the current file lacks\n";
    if (!back.empty()) {
        out += '\n';
        out += FormatList(back, Format::kText, false);
    }
    out += "Nothing was changed.\n";
    Write(kOut, out);
    return 0;
}

// Whether the user file now holds exactly `content`: a restore of it would
// change nothing. None when the user file cannot be read whole.
bool HoldsAlready(userfiles::Folder& folder, const std::string& content) {
    const std::optional<std::string> name = folder.Find(userfiles::kUserFileName);
    if (!name) return false;
    try {
        return ReadBackup(folder.handle(), *name, *name, true) == content;
    } catch (const failure::NumberedError&) {
        return false;
    }
}

}  // namespace

int Restore(const Parser& options, Globals& globals) {
    const std::string& backup = options.Text("BACKUP");
    const std::string& backup_dir = options.Text("--backup-dir");
    const bool other_folder = options.On("--other-folder");
    if (options.On("--dry-run")) return DryRun(globals, backup, backup_dir, other_folder);

    Changing run(globals.folder);
    RequireUserFile(run.folder, run.where);
    const platform::LocalTime now = Host().Now();
    const std::string store_shown = platform::NativePath(Absolute(run.where, backup_dir));
    // Without a backup named, the last one made: a missing store holds none,
    // and is not made for nothing.
    std::optional<Store> opened;
    std::optional<Plan> judged;
    try {
        opened.emplace(backup_dir, run.folder, false);
    } catch (const failure::NumberedError& e) {
        // No store yet: a file named is judged before one is made for it, so
        // that a file that cannot be put back leaves nothing behind.
        if (e.context().cause != failure::Cause::kNoBackup || backup.empty()) throw;
        judged = Choose(nullptr, {}, KeyOf(run.folder.handle()), store_shown, run.origin, backup, other_folder);
        opened.emplace(backup_dir, run.folder, true);
    }
    Store& store = *opened;
    const std::vector<BackupName> way = store.WayBack(run.folder, true);
    Plan plan = judged ? std::move(*judged)
                       : Choose(&store, way, store.folder(), store_shown, run.origin, backup, other_folder);
    const std::string users = std::to_string(RecordCount(plan.content.size()));
    if (HoldsAlready(run.folder, plan.content)) {
        // No change to make, and none to record. A plain restore promises to
        // undo something: one that cannot must not look like one that did.
        if (backup.empty()) {
            Refused(failure::error::kFileNotFound, plan.shown,
                    "the user file already holds what the last backup holds, so there is nothing to undo");
        }
        Write(kErr, "morvane-users: the user file already holds what " + plan.shown +
                        " holds; nothing was changed\n");
        return 0;
    }

    // What this restore adds to the store waits, pending, until the user
    // file is replaced: the file from outside it puts back, then the user
    // file as it is now (the way back from this restore); then the purge's
    // own replacement puts the backup in place.
    std::optional<BackupName> imported;
    if (plan.import) {
        imported = ParseBackupName(MakeBackupBase(store.folder(), store.NextSeq(), Stamp(now, false),
                                                  "import-pending") +
                                   ".USE");
        store.WriteWhole(imported->Name(), plan.content);
        plan.target = imported;
    }
    userfiles::UserFile user = maintenance::OpenUserFile(run.folder, std::move(run.storage.read), run.progress);
    const BackupName safety = *ParseBackupName(
        MakeBackupBase(store.folder(), store.NextSeq(), Stamp(now, false),
                       "restore-" + std::to_string(plan.target->seq) + "-pending") +
        ".USE");
    struct : maintenance::PurgeObserver {
        bool replaced = false;
        void Replaced() noexcept override {
            replaced = true;
            RunChanged();
        }
    } steps;
    try {
        store.CopyIn(run.folder.handle(), user.name(), safety.Name());
        userfiles::ScratchFile scratch =
            maintenance::MakeScratchFile(run.folder, user, std::move(run.storage.write), run.progress);
        scratch.WriteBytes(plan.content);
        maintenance::PutInPlace(run.folder, scratch, user, run.progress, steps);
    } catch (const failure::NumberedError& e) {
        if (!steps.replaced) {
            // Nothing changed: what this restore added would only stand in
            // the way back; what cannot go now the next run settles.
            for (const std::optional<BackupName>& made : {std::optional<BackupName>(safety), imported}) {
                if (made) Host().Delete(store.handle(), made->Name());
            }
            throw;
        }
        NoteAfterChange(e, "the backup is in place, but the change may not survive a power cut");
    }
    // The change took place: from here on nothing fails.
    std::optional<failure::NumberedError> trouble;
    if (imported) store.Finish(*imported, &trouble);
    const std::string finished = store.Finish(safety, &trouble);
    if (trouble) NoteAfterChange(*trouble, "the backup is in place; the next purge or restore records the way back");
    WriteSummary({{"time", Stamp(now, true), {}}, {"folder", run.where, {}}, {"restored", plan.shown, {}},
                  {"users", {}, std::stol(users)}, {"backup", platform::JoinPath(store_shown, finished), {}}},
                 FormatOf(globals.format));
    return 0;
}

}  // namespace users::builtin
