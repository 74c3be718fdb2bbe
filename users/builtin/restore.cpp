#include <algorithm>
#include <functional>
#include <set>
#include <string>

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
        context.named_by = "BACKUP";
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

std::vector<Row> RowsOf(const std::vector<userfiles::RecordArea>& records, const std::vector<std::size_t>& which,
                        std::chrono::sys_days today, textout::CodePage page) {
    std::vector<Row> rows;
    for (std::size_t i : which) {
        rows.push_back(MakeRow(static_cast<std::int32_t>(i + 1), records[i], today, std::nullopt, page));
    }
    return rows;
}

std::string UsersWord(std::size_t count) { return std::to_string(count) + (count == 1 ? " user" : " users"); }

std::string Resolve(const std::string& backup, const std::vector<BackupName>& way, const std::string& store_shown);

// What a restore that changes nothing (a dry run) starts from: the folder
// entered, its user file required, and the store and its way back read
// without a lock. A missing store is none when a backup is named, since a
// file to look at needs no store.
struct Looking {
    Looking(Globals& globals, const std::string& backup_dir, const std::string& given)
        : origin(CurrentFolder(".")), where((EnterFolder(globals.folder), CurrentFolder(globals.folder))) {
        RequireUserFile(folder, where);
        try {
            store.emplace(backup_dir, folder, false, false);
        } catch (const failure::NumberedError& e) {
            if (e.number() != failure::error::kFileNotFound || given.empty()) throw;
        }
        if (store) way = store->WayBack(folder, false);
    }
    std::string origin;
    std::string where;
    userfiles::Folder folder;  // the entered folder's, once `where` is told
    std::optional<Store> store;
    std::vector<BackupName> way;
};

int DryRun(Globals& globals, const std::string& given, const std::string& backup_dir, bool other_folder) {
    Looking look(globals, backup_dir, given);
    const std::string& origin = look.origin;
    const std::string& where = look.where;
    userfiles::Folder& folder = look.folder;
    std::optional<Store>& store = look.store;
    const std::vector<BackupName>& way = look.way;
    const std::string backup = Resolve(given, way, Absolute(where, backup_dir));
    const Plan plan = Choose(store ? &*store : nullptr, way, KeyOf(folder.handle()), Absolute(where, backup_dir),
                             origin, backup, other_folder);
    const Users now = ReadUsers(folder);
    const std::chrono::sys_days today{Host().Today()};
    const std::vector<userfiles::RecordArea> backup_records = RecordsOf(plan.content);
    const std::vector<Row> back =
        RowsOf(backup_records, Lacking(backup_records, now.records), today, CodePageOf(globals));
    const std::vector<Row> lost = RowsOf(now.records, Lacking(now.records, backup_records), today, CodePageOf(globals));
    const long users = RecordCount(plan.content.size());
    const Format format = FormatOf(globals.format);
    auto json_rows = [](const std::vector<Row>& rows) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const Row& row : rows) {
            array.push_back({{"position", row.position}, {"number", row.number}, {"last_date", row.last_date},
                             {"data", row.data}});
        }
        return array;
    };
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
        j["coming_back"] = json_rows(back);
        // The users of the file now that the backup lacks: the restore drops
        // them (its safety copy keeps them).
        j["would_be_lost"] = json_rows(lost);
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
    out += "back:     " + UsersWord(back.size()) + " the current file lacks\n";
    out += "lost:     " + UsersWord(lost.size()) + " of the current file the backup lacks\n";
    if (!back.empty()) {
        out += "\nwould come back: " + UsersWord(back.size()) + "\n";
        out += FormatList(back, Format::kText, false);
    }
    if (!lost.empty()) {
        out += "\nwould be lost: " + UsersWord(lost.size()) + " (kept in the restore's safety copy)\n";
        out += FormatList(lost, Format::kText, false);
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

// A backup named as `backups` lists it: its sequence number, or its name
// alone when the store holds a backup of this folder by that name; anything
// else is a path, relative to where the run was started.
std::string Resolve(const std::string& backup, const std::vector<BackupName>& way, const std::string& store_shown) {
    if (backup.empty()) return backup;
    if (backup.find_first_not_of("0123456789") == std::string::npos) {
        const std::size_t digits = backup.find_first_not_of('0');
        for (const BackupName& b : way) {
            if (!b.legacy && digits != std::string::npos && backup.size() - digits <= 9 &&
                b.seq == std::stol(backup.substr(digits))) {
                return platform::JoinPath(store_shown, b.Name());
            }
        }
        failure::Context context = failure::Because(failure::Operation::kOpen, failure::Cause::kNoneToReturn, store_shown);
        context.detail = "no backup number " + backup + " of this folder (backups lists them by number)";
        failure::Raise(failure::error::kFileNotFound, std::move(context));
    }
    if (platform::SplitPath(backup).folder.empty()) {
        for (const BackupName& b : way) {
            if (b.Name() == backup) return platform::JoinPath(store_shown, b.Name());
        }
    }
    return backup;
}

// The change every restore makes: a file from outside (`source.import`) is
// copied into the store first, so that the change names the backup it came
// from; then the user file as it is now is kept as the way back from this
// change (`way_back` names its kind from the source's seq); then `content`
// takes the user file's place. What the change adds to the store waits,
// pending, until the user file is replaced, and goes again when it is not.
// Returns the way back's final name; `done` is what the notes say stands
// when something fails after the replacement.
std::string PutBack(Changing& run, Store& store, userfiles::UserFile& user, Plan& source,
                    const std::function<std::string(long seq)>& way_back, std::string_view content,
                    const platform::LocalTime& now, const std::string& done) {
    std::optional<BackupName> imported;
    if (source.import) {
        imported = ParseBackupName(MakeBackupBase(store.folder(), store.NextSeq(), Stamp(now, false),
                                                  "import-pending") +
                                   ".USE");
        store.WriteWhole(imported->Name(), source.content);
        source.target = imported;
    }
    const BackupName safety = *ParseBackupName(
        MakeBackupBase(store.folder(), store.NextSeq(), Stamp(now, false), way_back(source.target->seq) + "-pending") +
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
        scratch.WriteBytes(content);
        maintenance::PutInPlace(run.folder, scratch, user, run.progress, steps);
    } catch (const failure::NumberedError& e) {
        if (!steps.replaced) {
            // Nothing changed: what this change added would only stand in
            // the way back; what cannot go now the next run settles.
            for (const std::optional<BackupName>& made : {std::optional<BackupName>(safety), imported}) {
                if (made) Host().Delete(store.handle(), made->Name());
            }
            throw;
        }
        NoteAfterChange(e, done + ", but the change may not survive a power cut");
    }
    // The change took place: from here on nothing fails.
    std::optional<failure::NumberedError> trouble;
    if (imported) store.Finish(*imported, &trouble);
    const std::string finished = store.Finish(safety, &trouble);
    if (trouble) NoteAfterChange(*trouble, done + "; the next purge or restore records the way back");
    return finished;
}

// What bringing users back from a backup would do, decided before anything
// changes: where they come from, who they are (indexes into that backup's
// records) and the records as they will be appended.
struct Return {
    Plan source;
    std::vector<userfiles::RecordArea> from;  // the source's records
    std::vector<std::size_t> who;
    std::vector<userfiles::RecordArea> added;
};

[[noreturn]] void CannotReturn(failure::Cause cause, const std::string& path, std::string detail) {
    failure::Context context = failure::Because(failure::Operation::kOpen, cause, path);
    context.detail = std::move(detail);
    failure::Raise(failure::error::kFileNotFound, std::move(context));
}

struct ReturnAsk {
    std::string user;       // --user's text; empty for --all-removed
    std::optional<int> number;
    bool keep_date = false;
    bool all_removed = false;
    std::string backup;     // as given
    bool other_folder = false;
};

// The users of `records` that `text` names and the user file lacks, one
// per user (the first of the same data).
std::vector<std::size_t> Named(const std::string& text, const std::vector<userfiles::RecordArea>& records,
                               const std::set<std::string>& now, textout::CodePage page) {
    std::vector<std::size_t> named;
    std::set<std::string> seen;
    for (std::size_t i : Matching(text, records, page)) {
        const std::string data = DataOf(records[i]);
        if (now.count(data) == 0 && seen.insert(data).second) named.push_back(i);
    }
    return named;
}

// Decides a return against `now`, the user file's records as the change
// reads them.
Return Decide(const ReturnAsk& ask, Store* store, const std::vector<BackupName>& way, const FolderKey& mine,
              const std::string& store_shown, const std::string& origin, const std::vector<userfiles::RecordArea>& now,
              std::chrono::sys_days today, textout::CodePage page) {
    std::set<std::string> present;
    for (const userfiles::RecordArea& r : now) present.insert(DataOf(r));
    Return r;
    const std::string named = Resolve(ask.backup, way, store_shown);
    auto take = [&](const std::string& path) {
        r.source = Choose(store, way, mine, store_shown, origin, path, ask.other_folder);
        r.from = RecordsOf(r.source.content);
    };
    if (ask.all_removed) {
        if (!named.empty()) {
            take(named);
        } else {
            // The last purge on the way back.
            const BackupName* last = nullptr;
            for (const BackupName& b : way) {
                if (b.by == "purge") last = &b;
            }
            if (last == nullptr) {
                CannotReturn(failure::Cause::kNoneToReturn, store_shown, "no purge of this folder on the way back");
            }
            take(platform::JoinPath(store_shown, last->Name()));
        }
        const std::optional<std::vector<std::size_t>> removed =
            r.source.target && !r.source.import ? RemovedBy(*r.source.target, r.from, store, way) : std::nullopt;
        if (!removed) {
            CannotReturn(failure::Cause::kNoneToReturn, r.source.shown,
                         "not the backup of a purge or a restore of this folder, so who it removed is not known");
        }
        // Those back already stay as they are, user by user.
        std::vector<userfiles::RecordArea> gone;
        for (std::size_t i : *removed) gone.push_back(r.from[i]);
        for (std::size_t i : Lacking(gone, now)) r.who.push_back((*removed)[i]);
        if (r.who.empty()) {
            CannotReturn(failure::Cause::kNoneToReturn, r.source.shown,
                         removed->empty() ? "that change removed no user"
                                          : "every user that change removed is in the user file now");
        }
    } else {
        std::vector<std::size_t> candidates;
        if (!named.empty()) {
            take(named);
            candidates = Named(ask.user, r.from, present, page);
        } else {
            for (auto b = way.rbegin(); b != way.rend() && candidates.empty(); ++b) {
                take(platform::JoinPath(store_shown, b->Name()));
                candidates = Named(ask.user, r.from, present, page);
            }
        }
        if (candidates.empty()) {
            // Named, but in the file now: say where.
            const std::vector<std::size_t> here = Matching(ask.user, now, page);
            if (!here.empty()) {
                const userfiles::RecordArea& found = now[here.front()];
                CannotReturn(failure::Cause::kUserPresent, CurrentFolder("."),
                             "'" + ask.user + "' is in the user file now: " + ShownData(found, page) + ", number " +
                                 std::to_string(userfiles::UserNumber(found)) + " at position " +
                                 std::to_string(here.front() + 1));
            }
            CannotReturn(failure::Cause::kNoSuchUser, named.empty() ? store_shown : r.source.shown, ask.user);
        }
        if (ask.number) {
            std::vector<std::size_t> picked;
            for (std::size_t i : candidates) {
                if (userfiles::UserNumber(r.from[i]) == *ask.number) picked.push_back(i);
            }
            if (picked.size() != 1) {
                CannotReturn(failure::Cause::kNoneToReturn, r.source.shown,
                             picked.empty() ? "no user matching '" + ask.user + "' has number " +
                                                  std::to_string(*ask.number) + " in this backup"
                                            : "more than one user matching '" + ask.user + "' has number " +
                                                  std::to_string(*ask.number) + " in this backup");
            }
            candidates = picked;
        }
        r.who = candidates;
    }
    if (r.who.size() > 1 && !ask.all_removed) return r;
    // Appended after the last user, numbered on from there.
    const std::size_t first = now.size() + 1;
    if (first - 1 + r.who.size() > 32767) {
        failure::Context context =
            failure::Because(failure::Operation::kWrite, failure::Cause::kTooManyRecords, std::string(userfiles::kUserFileName));
        failure::Raise(failure::error::kOverflow, std::move(context));
    }
    for (std::size_t i = 0; i < r.who.size(); ++i) {
        userfiles::RecordArea record = r.from[r.who[i]];
        userfiles::SetUserNumber(record, static_cast<std::int16_t>(first + i));
        // Back today, so tonight's purge keeps them, unless the old date is asked for.
        if (!ask.all_removed && !ask.keep_date) {
            const std::string date = StoredDate(today);
            std::copy(date.begin(), date.end(), record.begin() + userfiles::kLastDateOffset);
        }
        r.added.push_back(record);
    }
    return r;
}

// Several users the text names, nothing changed: each with the command that
// brings that one back.
int Ambiguous(const ReturnAsk& ask, const Return& r, const std::string& folder, textout::CodePage page) {
    std::string out = "morvane-users: " + std::to_string(r.who.size()) + " users matching '" + ask.user + "' in " +
                      r.source.shown + " are not in the user file now; nothing was changed. Pick one with --number:\n";
    const std::string name = r.source.target ? r.source.target->FinalBase() + ".USE" : r.source.shown;
    for (std::size_t i : r.who) {
        const userfiles::RecordArea& record = r.from[i];
        const std::optional<std::string> seen = LastSeen(userfiles::LastDateText(record));
        out += "  number " + std::to_string(userfiles::UserNumber(record)) + ", last seen " + seen.value_or("unknown") +
               ": " + ShownData(record, page) + "\n";
        out += "    morvane-users -C " + textout::ShellWord(folder) + " restore --user " + textout::ShellWord(ask.user) + " " +
               textout::ShellWord(name) + " --number " + std::to_string(userfiles::UserNumber(record)) + "\n";
    }
    Write(kErr, out);
    return kExitChoose;
}

std::vector<SummaryField> ReturnFields(const ReturnAsk& ask, const Return& r, const std::string& folder,
                                       const platform::LocalTime& now, std::size_t first, textout::CodePage page) {
    std::vector<SummaryField> fields = {{"time", Stamp(now, true), {}}, {"folder", folder, {}}};
    fields.push_back({"returned", {}, static_cast<long>(r.added.size())});
    if (!ask.all_removed) fields.push_back({"user", ShownData(r.added.front(), page), {}});
    fields.push_back({"number", {}, static_cast<long>(first)});
    if (ask.all_removed && r.added.size() > 1) fields.push_back({"last_number", {}, static_cast<long>(first + r.added.size() - 1)});
    fields.push_back({"from", r.source.shown, {}});
    return fields;
}

int BringBack(const ReturnAsk& ask, const std::string& backup_dir, bool dry_run, Globals& globals) {
    const textout::CodePage page = CodePageOf(globals);
    const Format format = FormatOf(globals.format);
    const std::chrono::sys_days today{Host().Today()};
    const platform::LocalTime now_time = Host().Now();
    if (dry_run) {
        Looking look(globals, backup_dir, ask.backup);
        const std::string& origin = look.origin;
        const std::string& where = look.where;
        userfiles::Folder& folder = look.folder;
        std::optional<Store>& store = look.store;
        const std::vector<BackupName>& way = look.way;
        const Users now = ReadUsers(folder, Reading::kAsRun);
        // A user brought back is dated today: with a clock set wrong, the
        // next purge would take them again.
        WarnOfTheClock(now.records, today);
        const Return r = Decide(ask, store ? &*store : nullptr, way, KeyOf(folder.handle()),
                                platform::NativePath(Absolute(where, backup_dir)), origin, now.records, today, page);
        if (r.added.empty()) return Ambiguous(ask, r, where, page);
        std::vector<SummaryField> fields = ReturnFields(ask, r, where, now_time, now.records.size() + 1, page);
        fields.push_back({"changed", "no", {}});
        Write(kOut, FormatSummary(fields, format));
        return 0;
    }

    Changing run(globals.folder);
    RequireUserFile(run.folder, run.where);
    const std::string store_shown = platform::NativePath(Absolute(run.where, backup_dir));
    std::optional<Store> opened;
    try {
        opened.emplace(backup_dir, run.folder, false);
    } catch (const failure::NumberedError& e) {
        // No store yet: only a file named can hold users to bring back, and
        // the store is made for the way back once that file is judged.
        if (e.context().cause != failure::Cause::kNoBackup || ask.backup.empty()) throw;
        Choose(nullptr, {}, KeyOf(run.folder.handle()), store_shown, run.origin, ask.backup, ask.other_folder);
        opened.emplace(backup_dir, run.folder, true);
    }
    Store& store = *opened;
    const std::vector<BackupName> way = store.WayBack(run.folder, true);
    // The users now, read through the same open the replacement checks, so
    // that a write of the application's in between stops the change.
    userfiles::UserFile user = maintenance::OpenUserFile(run.folder, std::move(run.storage.read), run.progress);
    const std::int64_t records = userfiles::RecordsIn(user.Length());
    std::vector<userfiles::RecordArea> now(static_cast<std::size_t>(records));
    for (std::int32_t n = 1; n <= records; ++n) user.ReadRecord(n, now[static_cast<std::size_t>(n - 1)]);
    WarnOfTheClock(now, today);
    Return r = Decide(ask, &store, way, store.folder(), store_shown, run.origin, now, today, page);
    if (r.added.empty()) return Ambiguous(ask, r, run.where, page);

    std::string content;
    content.reserve((now.size() + r.added.size()) * userfiles::kRecordLength);
    for (const auto* list : {&now, &r.added}) {
        for (const userfiles::RecordArea& record : *list) content.append(record.begin(), record.end());
    }
    const std::size_t count = r.added.size();
    const std::string finished = PutBack(
        run, store, user, r.source,
        [count](long seq) { return "return-" + std::to_string(seq) + "-" + std::to_string(count); }, content,
        now_time, "the users are back");
    std::vector<SummaryField> fields = ReturnFields(ask, r, run.where, now_time, now.size() + 1, page);
    fields.push_back({"backup", platform::JoinPath(store_shown, finished), {}});
    WriteSummary(fields, format);
    return 0;
}

}  // namespace

int Restore(const Parser& options, Globals& globals) {
    const std::string& given = options.Text("BACKUP");
    const std::string& backup_dir = options.Text("--backup-dir");
    const bool other_folder = options.On("--other-folder");
    const bool by_user = options.Given("--user");
    const bool all_removed = options.On("--all-removed");
    if (by_user && all_removed) throw UsageError{"--user and --all-removed each say who comes back; give one of them"};
    if (!by_user && (options.Given("--number") || options.On("--keep-date"))) {
        throw UsageError{"--number and --keep-date go with --user"};
    }
    if (by_user || all_removed) {
        ReturnAsk ask;
        ask.user = options.Text("--user");
        ask.all_removed = all_removed;
        ask.keep_date = options.On("--keep-date");
        ask.backup = given;
        ask.other_folder = other_folder;
        if (by_user && ask.user.find_first_not_of(' ') == std::string::npos) {
            throw UsageError{"--user wants the text of a user's data, not an empty one"};
        }
        if (options.Given("--number")) {
            ask.number = StrictCount(options.Text("--number"), 32767);
            if (!ask.number) {
                throw UsageError{"--number is a user's number in the backup, 0 to 32767, not '" +
                                 options.Text("--number") + "'"};
            }
        }
        return BringBack(ask, backup_dir, options.On("--dry-run"), globals);
    }
    if (options.On("--dry-run")) return DryRun(globals, given, backup_dir, other_folder);
    std::string backup = given;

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
        backup = Resolve(given, {}, store_shown);
        judged = Choose(nullptr, {}, KeyOf(run.folder.handle()), store_shown, run.origin, backup, other_folder);
        opened.emplace(backup_dir, run.folder, true);
    }
    Store& store = *opened;
    const std::vector<BackupName> way = store.WayBack(run.folder, true);
    if (!judged) backup = Resolve(given, way, store_shown);
    Plan plan = judged ? std::move(*judged)
                       : Choose(&store, way, store.folder(), store_shown, run.origin, backup, other_folder);
    const std::string users = std::to_string(RecordCount(plan.content.size()));
    // Who the file now holds that the backup lacks: the summary counts them,
    // and the safety copy keeps them. A file no run would read (too many
    // records, say) is put right all the same, its users then not counted.
    std::optional<long> dropped;
    try {
        dropped = static_cast<long>(Lacking(ReadUsers(run.folder).records, RecordsOf(plan.content)).size());
    } catch (const failure::NumberedError&) {
    }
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

    userfiles::UserFile user = maintenance::OpenUserFile(run.folder, std::move(run.storage.read), run.progress);
    const std::string finished = PutBack(
        run, store, user, plan, [](long seq) { return "restore-" + std::to_string(seq); }, plan.content, now,
        "the backup is in place");
    WriteSummary({{"time", Stamp(now, true), {}}, {"folder", run.where, {}}, {"restored", plan.shown, {}},
                  {"users", {}, std::stol(users)}, {"dropped", {}, dropped},
                  {"backup", platform::JoinPath(store_shown, finished), {}}},
                 FormatOf(globals.format));
    return 0;
}

}  // namespace users::builtin
