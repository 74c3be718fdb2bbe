#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

namespace users::builtin {
namespace {

// The removed users as list --format csv shows them, with their positions in
// the old file, collected from the purge pass itself.
class RemovedList : public maintenance::PurgeObserver {
public:
    RemovedList(std::chrono::sys_days today, std::int16_t days, textout::CodePage page)
        : today_(today), days_(days), page_(page) {}
    void Fate(const maintenance::RecordFate& fate) override {
        if (!fate.kept) csv_ += CsvLine(MakeRow(fate.position, fate.record, today_, days_, page_));
    }
    const std::string& csv() const { return csv_; }

private:
    std::chrono::sys_days today_;
    std::int16_t days_;
    textout::CodePage page_;
    std::string csv_ = CsvHeader();
};

}  // namespace

int Purge(const Args& args, Globals& globals) {
    std::string days_text;
    std::string max_removed = "50";
    bool no_backup = false;
    std::string backup_dir = "morvane-backups";
    std::string keep_backups = "14";
    std::string removed_list;
    Parser parser("purge", "the purge of morvane-maint DAYS, guarded and backed up", globals);
    CLI::App& app = parser.app();
    app.add_option("DAYS", days_text, "1 to 32767, digits only")->required();
    app.add_option("--max-removed", max_removed, "stop when more than this percent would go (default 50; 100 allows all)");
    app.add_flag("--no-backup", no_backup, "make no backup");
    app.add_option("--backup-dir", backup_dir, "the backup folder (default morvane-backups)");
    app.add_option("--keep-backups", keep_backups, "keep the N backups of this folder made last (default 14)");
    app.add_option("--removed-list", removed_list, "write the removed users as CSV to FILE too");
    if (int status = 0; !parser.Parse(args, &status)) return status;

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
    Changing run(globals.folder);
    const std::chrono::sys_days today{platform::Host().Today()};
    const platform::LocalTime now = platform::Host().Now();

    // The guard judges the records the pass will read: the lock keeps any
    // other run out in between.
    const Users before = ReadUsers(run.folder);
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

    std::optional<Store> backups;
    std::string base;
    std::string backup_path = "none";
    if (!no_backup) {
        backups.emplace(backup_dir, run.folder, true);
        base = MakeBackupBase(backups->folder(), backups->NextSeq(), Stamp(now, false),
                              "purge-" + std::to_string(*days) + "-" + std::to_string(preview.kept) + "-" +
                                  std::to_string(preview.removed));
        if (before.source) {
            backups->CopyIn(run.folder.handle(), *before.source, base + ".USE");
            backup_path = Absolute(run.where, backup_dir) + "/" + base + ".USE";
        }
    }

    RemovedList removed(today, *days, CodePageOf(globals));
    const maintenance::PurgeCounts counts =
        maintenance::Purge(run.folder, std::move(run.storage), *days, today, run.progress, removed);

    if (backups) backups->WriteWhole(base + ".removed.csv", removed.csv());
    if (!removed_list.empty()) WriteFileWhole(Absolute(run.origin, removed_list), removed.csv());
    if (backups) backups->Prune(*keep, base);
    Write(kOut, Stamp(now, true) + " folder=" + run.where + " days=" + std::to_string(*days) +
                    " kept=" + std::to_string(counts.kept) + " removed=" + std::to_string(counts.removed) +
                    " backup=" + backup_path + "\n");
    return 0;
}

}  // namespace users::builtin
