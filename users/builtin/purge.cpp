#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

namespace users::builtin {
namespace {

// The purge as morvane-users runs it around the pass: the removed users as
// list --format csv shows them (positions in the old file), collected from
// the pass itself; everything this purge writes besides the user file made
// durable before the first change; and whether the user file was replaced.
class PurgeSteps : public maintenance::PurgeObserver {
public:
    PurgeSteps(std::chrono::sys_days today, std::int16_t days, textout::CodePage page)
        : today_(today), days_(days), page_(page) {}
    void Fate(const maintenance::RecordFate& fate) override {
        if (fate.kept) {
            ++kept;
            return;
        }
        ++removed;
        csv_ += CsvLine(MakeRow(fate.position, fate.record, today_, days_, page_));
    }
    void BeforeChange() override {
        // The lists read as list --format csv writes them, line ends and all.
        const std::string lines = platform::HostLines(csv_);
        if (store) store->WriteWhole(base + ".removed.csv", lines);
        if (list) list->Stage(lines);
    }
    void Replaced() noexcept override {
        replaced = true;
        RunChanged();
    }

    Store* store = nullptr;
    std::string base;
    RemovedListFile* list = nullptr;
    long kept = 0;
    long removed = 0;
    bool replaced = false;

private:
    std::chrono::sys_days today_;
    std::int16_t days_;
    textout::CodePage page_;
    std::string csv_ = CsvHeader();
};

// Whether a purge of these users would leave the user file as it is: no
// user removed, every number already its position, no partial record.
bool ChangesNothing(const Users& users, const FateCounts& fates) {
    if (fates.removed != 0 || users.length % static_cast<std::int64_t>(userfiles::kRecordLength) != 0) return false;
    for (std::size_t i = 0; i < users.records.size(); ++i) {
        if (userfiles::UserNumber(users.records[i]) != static_cast<std::int32_t>(i + 1)) return false;
    }
    return true;
}

}  // namespace

int Purge(const Parser& options, Globals& globals) {
    const std::string& days_text = options.Text("DAYS");
    const std::string& max_removed = options.Text("--max-removed");
    const bool no_backup = options.On("--no-backup");
    const std::string& backup_dir = options.Text("--backup-dir");
    const std::string& keep_backups = options.Text("--keep-backups");
    const std::string& removed_list = options.Text("--removed-list");
    const std::optional<std::int16_t> days = StrictDays(days_text);
    if (!days) {
        throw UsageError{"DAYS is a whole number of days from 1 to 32767, in digits only; '" + days_text +
                         "' is not"};
    }
    const std::optional<int> percent = StrictCount(max_removed, 100);
    if (!percent) throw UsageError{"--max-removed is a percent from 0 to 100, not '" + max_removed + "'"};
    const std::optional<int> keep = StrictCount(keep_backups, 99999);
    if (!keep || *keep == 0) {
        throw UsageError{"--keep-backups is a count from 1, not '" + keep_backups + "'"};
    }
    const bool list_asked = options.Given("--removed-list");
    if (list_asked) RemovedListFile::JudgeName(removed_list);
    Changing run(globals.folder);
    RequireUserFile(run.folder, run.where);
    // Before the list of removed users is made, as before the store.
    RequireMayChange(run.folder);
    std::optional<RemovedListFile> list;
    if (list_asked) list.emplace(removed_list, run.origin, run.folder);
    const std::chrono::sys_days today{platform::Host().Today()};
    const platform::LocalTime now = platform::Host().Now();

    // The guard judges the records the pass will read: the lock keeps any
    // other run out in between. Whatever would stop the run stops it here,
    // before the backup.
    const Users before = ReadUsers(run.folder, Reading::kAsRun);
    WarnOfTheClock(before.records, today);
    const FateCounts preview = CountFates(before.records, *days, today);
    const long total = preview.kept + preview.removed;
    if (GuardStops(preview.removed, total, *percent)) {
        const long needed = (preview.removed * 100 + total - 1) / total;
        Write(kErr, "morvane-users: the purge would remove " + std::to_string(preview.removed) + " of " +
                        std::to_string(total) + " users, more than " + std::to_string(*percent) +
                        "%; nothing was changed. Look with: morvane-users preview " + std::to_string(*days) +
                        "; allow it with --max-removed " + std::to_string(needed) +
                        (needed < 100 ? " (--max-removed 100 allows all)\n" : "\n"));
        return kExitGuard;
    }

    PurgeSteps steps(today, *days, CodePageOf(globals));
    steps.list = list ? &*list : nullptr;
    // A purge that changes no record has nothing to undo.
    std::optional<Store> backups;
    std::string backup_path = "none";
    std::optional<BackupName> pending;
    if (!no_backup && before.source && !ChangesNothing(before, preview)) {
        backups.emplace(backup_dir, run.folder, true);
        // What earlier runs left pending is settled first, so that this
        // backup follows the last change that took place.
        backups->WayBack(run.folder, true);
        steps.store = &*backups;
        // Pending until the user file is replaced: only then is it the way
        // back from this purge.
        pending = ParseBackupName(MakeBackupBase(backups->folder(), backups->NextSeq(), Stamp(now, false),
                                                 "purge-" + std::to_string(*days) + "-" +
                                                     std::to_string(preview.kept) + "-" +
                                                     std::to_string(preview.removed) + "-pending") +
                                  ".USE");
        steps.base = pending->base;
        backups->CopyIn(run.folder.handle(), *before.source, pending->Name());
    }

    try {
        maintenance::Purge(run.folder, std::move(run.storage), *days, today, run.progress, steps);
    } catch (const failure::NumberedError& e) {
        if (!steps.replaced) {
            // Nothing changed: a backup of this very file would only stand
            // in the way of the one that undoes the last purge, and a list
            // would name users who are still there (the staged list goes with
            // `list`, an existing list file staying as it was). What cannot
            // go now the next run settles.
            if (backups) {
                for (const char* suffix : {".USE", ".removed.csv"}) {
                    platform::Host().Delete(backups->handle(), steps.base + suffix);
                }
            }
            throw;
        }
        // Replaced: the purge is done, whatever failed after it (the
        // folder's own flush).
        NoteAfterChange(e, "the purge is done, but it may not survive a power cut");
    }
    // The change took place: from here on nothing fails. The list takes its
    // name only now, and whatever stops that leaves the run done.
    if (list) {
        if (std::optional<std::string> note = list->Commit()) Write(kErr, "morvane-users: " + *note + "\n");
    }
    if (backups) {
        std::optional<failure::NumberedError> trouble;
        const std::string finished = backups->Finish(*pending, &trouble);
        backup_path = platform::NativePath(platform::JoinPath(Absolute(run.where, backup_dir), finished));
        if (trouble) {
            NoteAfterChange(*trouble, "the purge is done; the next purge or restore records its backup");
        } else {
            // Old backups that cannot go now go at a later purge.
            try {
                backups->Prune(*keep, ParseBackupName(finished)->base);
            } catch (const failure::NumberedError& e) {
                NoteAfterChange(e, "the purge is done; old backups were left, and go at a later purge");
            }
        }
    }
    std::optional<std::string> shown_backup;
    if (backup_path != "none") shown_backup = backup_path;
    WriteSummary({{"time", Stamp(now, true), {}},
                  {"folder", run.where, {}},
                  {"days", {}, *days},
                  {"kept", {}, steps.kept},
                  {"removed", {}, steps.removed},
                  {"backup", shown_backup, {}}},
                 FormatOf(globals.format));
    return 0;
}

}  // namespace users::builtin
