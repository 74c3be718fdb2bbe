/*
 * Implements the morvane-users command line in one place. Main declares the global options and a
 * subcommand for each of list, preview, ages, check, purge and restore with CLI11, all filling one
 * Options record, then runs the single subcommand that was parsed. The read-only commands enter
 * the application's folder, read the users and write a report. Purge and restore build a Changing,
 * which enters and locks the folder and reserves the run's storage; they then back up the current
 * user file before replacing it. Errors travel as exceptions: UsageError, failure::NumberedError
 * and std::bad_alloc are caught in Main and become a message on standard error plus the exit
 * status.
 */
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <new>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "users/users.hpp"

#ifndef MORVANE_VERSION
// Lets Main still build when the build defines no version.
#define MORVANE_VERSION "unknown"
#endif

namespace users {
namespace {

using platform::Fault;
using platform::Host;
using platform::Status;

enum Channel { kOut, kErr };

// Loops because the host may write fewer bytes than asked. A failed or zero-byte write ends the
// loop quietly, so writing never throws.
void Write(Channel channel, std::string_view text) {
    while (!text.empty()) {
        std::size_t wrote = 0;
        Status status = channel == kOut ? Host().WriteOutput(text.data(), text.size(), &wrote)
                                        : Host().WriteErrorOutput(text.data(), text.size(), &wrote);
        if (!status.ok() || wrote == 0) return;
        text.remove_prefix(wrote);
    }
}

// Thrown for an option value that fails its check. Main prints the message with the help hint and
// returns kExitUsage.
struct UsageError {
    std::string message;
};

// Accepts exactly YYYY-MM-DD. The length and dash test comes first, so a one-digit month fails
// before any digits are read; each field must then pass StrictCount, and the whole date must pass
// the calendar check.
std::chrono::sys_days ParseToday(const std::string& text) {
    auto digits = [&](std::size_t from, std::size_t count) {
        std::optional<int> value = StrictCount(std::string_view(text).substr(from, count), 9999);
        if (!value) throw UsageError{"--today wants a date YYYY-MM-DD, not '" + text + "'"};
        return *value;
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        throw UsageError{"--today wants a date YYYY-MM-DD, not '" + text + "'"};
    }
    std::chrono::year_month_day day{std::chrono::year{digits(0, 4)},
                                    std::chrono::month{static_cast<unsigned>(digits(5, 2))},
                                    std::chrono::day{static_cast<unsigned>(digits(8, 2))}};
    if (!day.ok()) throw UsageError{"--today: " + text + " is not a day of the calendar"};
    return std::chrono::sys_days{day};
}

// The compact form names backup files, and the ISO form starts each summary line.
std::string Stamp(const platform::LocalTime& t, bool iso) {
    char text[32];
    if (iso) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    } else {
        std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
    }
    return text;
}

// The application's folder becomes the working folder, so that the run's
// own folder code (which works in the working folder) serves it unchanged.
void EnterFolder(const std::string& path) {
    Status status = Host().ChangeFolder(path);
    if (status.fault == Fault::kNotFound || status.fault == Fault::kPathNotFound) {
        // Raises kPathNotFound without a path, so Main prints only the message and the number.
        failure::Raise(failure::error::kPathNotFound);
    }
    if (!status.ok()) failure::RaiseHost(failure::Operation::kListFolder, status);
}

// Falls back to the given text when the host cannot say where it is.
std::string CurrentFolder(const std::string& given) {
    std::string path;
    if (!Host().CurrentFolder(&path).ok()) return given;
    return path;
}

// One record serves every subcommand; fields that the chosen command does not use keep their
// defaults. Numbers are kept as text so that each command can check them strictly and give its own
// usage message.
struct Options {
    std::string folder = ".";
    std::string format = "text";
    std::string today;
    std::string keep_days;
    std::vector<std::string> days_words;
    std::string days;
    std::string max_removed = "50";
    bool no_backup = false;
    std::string backup_dir = "morvane-backups";
    std::string keep_backups = "14";
    std::string removed_list;
    std::string backup;
};

Format FormatOf(const std::string& name) {
    if (name == "csv") return Format::kCsv;
    if (name == "json") return Format::kJson;
    return Format::kText;
}

// An empty --today means the host's own day.
std::chrono::sys_days TodayFor(const Options& options) {
    if (!options.today.empty()) return ParseToday(options.today);
    return std::chrono::sys_days{Host().Today()};
}

int List(const Options& options) {
    std::optional<std::int16_t> keep_days;
    // --keep-days and --today are judged before the folder is entered, so a usage error touches no
    // folder. Without --keep-days, the list has no fate column.
    if (!options.keep_days.empty()) {
        keep_days = StrictDays(options.keep_days);
        if (!keep_days) throw UsageError{"--keep-days wants a whole number 1 to 32767, not '" + options.keep_days + "'"};
    }
    const std::chrono::sys_days today = TodayFor(options);
    EnterFolder(options.folder);
    userfiles::Folder folder;
    Users users = ReadUsers(folder);
    std::vector<Row> rows;
    rows.reserve(users.records.size());
    for (std::size_t i = 0; i < users.records.size(); ++i) {
        // Rows carry 1-based positions in file order.
        rows.push_back(MakeRow(static_cast<std::int32_t>(i + 1), users.records[i], today, keep_days));
    }
    Write(kOut, FormatList(rows, FormatOf(options.format), keep_days.has_value()));
    return 0;
}

int PreviewCommand(const Options& options) {
    const std::chrono::sys_days today = TodayFor(options);
    // The day count as morvane-maint reads its command tail, typos and all.
    std::string tail;
    // The words are joined with single spaces, so the tail reads as one command tail would.
    for (const std::string& word : options.days_words) tail += (tail.empty() ? "" : " ") + word;
    const std::int16_t days = maintenance::ToInt16(maintenance::LeadingNumber(maintenance::NormalizeTail(tail)));
    EnterFolder(options.folder);
    userfiles::Folder folder;
    Users users = ReadUsers(folder);
    Write(kOut, FormatPreview(MakePreview(users.records, days, today), FormatOf(options.format)));
    return 0;
}

int AgesCommand(const Options& options) {
    const std::chrono::sys_days today = TodayFor(options);
    EnterFolder(options.folder);
    userfiles::Folder folder;
    Users users = ReadUsers(folder);
    Write(kOut, FormatAges(MakeAges(users.records, today), FormatOf(options.format)));
    return 0;
}

// Any problem gives kExitFound; notes alone never do here.
int CheckCommand(const Options& options) {
    const std::chrono::sys_days today = TodayFor(options);
    EnterFolder(options.folder);
    userfiles::Folder folder;
    std::vector<Finding> findings = Check(folder, today);
    Write(kOut, FormatCheck(findings, FormatOf(options.format)));
    for (const Finding& f : findings) {
        if (f.problem) return kExitFound;
    }
    return 0;
}

// Empty paths and paths starting with '/' are kept; any other path is joined to origin with '/'.
std::string Absolute(const std::string& origin, const std::string& path) {
    return path.empty() || path[0] == '/' ? path : origin + "/" + path;
}

// The removed users as list --format csv shows them, with their positions in
// the old file, collected from the purge pass itself.
class RemovedList : public maintenance::PurgeObserver {
public:
    RemovedList(std::chrono::sys_days today, std::int16_t days) : today_(today), days_(days) {}
    // Purge calls this for each record. Only records that are not kept add a CSV line, so the CSV
    // holds only its header when nobody goes.
    void Fate(const maintenance::RecordFate& fate) override {
        if (!fate.kept) csv_ += CsvLine(MakeRow(fate.position, fate.record, today_, days_));
    }
    const std::string& csv() const { return csv_; }

private:
    std::chrono::sys_days today_;
    std::int16_t days_;
    // Starts with the header, so the CSV is complete even when nobody is removed.
    std::string csv_ = CsvHeader();
};

// What a command that changes the folder starts from: where it was started
// (for the paths given relative to it), the application's folder entered,
// the run's storage reserved and the folder locked against other runs.
struct Changing {
    // Members are initialised in declaration order, which is also the order needed: origin before
    // the folder changes, where after entering it, storage before the folder is locked.
    explicit Changing(const Options& options)
        : origin(CurrentFolder(".")), where(Enter(options)), storage(userfiles::Storage::Reserve()) {
        folder.Lock();
    }
    // Returns the full working path after entering; if the host cannot tell it, the folder as
    // given.
    static std::string Enter(const Options& options) {
        EnterFolder(options.folder);
        return CurrentFolder(options.folder);
    }
    std::string origin;
    std::string where;
    failure::Progress progress;
    userfiles::Storage storage;
    userfiles::Folder folder;
};

int PurgeCommand(const Options& options) {
    // All three values are judged before Changing enters or locks anything, so a usage error
    // changes nothing.
    const std::optional<std::int16_t> days = StrictDays(options.days);
    if (!days) {
        throw UsageError{"DAYS is a whole number of days from 1 to 32767, in digits only; '" + options.days +
                         "' is not"};
    }
    const std::optional<int> percent = StrictCount(options.max_removed, 100);
    if (!percent) throw UsageError{"--max-removed is a percent from 0 to 100, not '" + options.max_removed + "'"};
    const std::optional<int> keep = StrictCount(options.keep_backups, 99999);
    // Zero is refused just as text that is not digits is.
    if (!keep || *keep == 0) {
        throw UsageError{"--keep-backups is a count from 1, not '" + options.keep_backups + "'"};
    }
    Changing run(options);
    const std::string& origin = run.origin;
    const std::string& where = run.where;
    failure::Progress& progress = run.progress;
    userfiles::Storage& storage = run.storage;
    userfiles::Folder& folder = run.folder;
    // The purge takes no --today, so it always judges against the host's day.
    const std::chrono::sys_days today{Host().Today()};
    const platform::LocalTime now = Host().Now();

    // The guard judges the records the pass will read: the lock keeps any
    // other run out in between.
    const Users before = ReadUsers(folder);
    // The guard counts fates with the same days and today that the purge pass uses.
    const FateCounts preview = CountFates(before.records, *days, today);
    const long total = preview.kept + preview.removed;
    if (GuardStops(preview.removed, total, *percent)) {
        // Rounds the percent up, giving the smallest --max-removed that would let this purge
        // through; for example, removing 7 of 9 gives (700 + 8) / 9 = 78.
        const long needed = (preview.removed * 100 + total - 1) / total;
        Write(kErr, "morvane-users: the purge would remove " + std::to_string(preview.removed) + " of " +
                        std::to_string(total) + " users, more than " + std::to_string(*percent) +
                        "%; nothing was changed. Look with: morvane-users preview " + std::to_string(*days) +
                        "; allow it with --max-removed " + std::to_string(needed) +
                        (needed < 100 ? " (--max-removed 100 allows all)\n" : "\n"));
        return kExitGuard;
    }

    std::optional<BackupFolder> backups;
    std::string base;
    std::string backup_path = "none";
    // The user file is copied in only when one exists; otherwise the summary reports backup=none.
    if (!options.no_backup) {
        backups.emplace(options.backup_dir);
        base = backups->FreeBase(Stamp(now, false));
        if (before.source) {
            backups->CopyIn(folder.handle(), *before.source, base + ".USE");
            backup_path = Absolute(where, options.backup_dir) + "/" + base + ".USE";
        }
    }

    RemovedList removed(today, *days);
    // Purge takes the reserved storage by move, so run.storage is not used again after this call.
    const maintenance::PurgeCounts counts =
        maintenance::Purge(folder, std::move(storage), *days, today, progress, removed);

    // The CSV files and the pruning come only after Purge returns, so they list what was actually
    // removed.
    if (backups) backups->WriteWhole(base + ".removed.csv", removed.csv());
    if (!options.removed_list.empty()) WriteFileWhole(Absolute(origin, options.removed_list), removed.csv());
    if (backups) backups->Prune(*keep);
    // One line on standard output: stamp, folder, days, the kept and removed counts, and the
    // backup path.
    Write(kOut, Stamp(now, true) + " folder=" + where + " days=" + std::to_string(*days) +
                    " kept=" + std::to_string(counts.kept) + " removed=" + std::to_string(counts.removed) +
                    " backup=" + backup_path + "\n");
    return 0;
}

int RestoreCommand(const Options& options) {
    Changing run(options);
    const std::string& origin = run.origin;
    const std::string& where = run.where;
    failure::Progress& progress = run.progress;
    userfiles::Storage& storage = run.storage;
    userfiles::Folder& folder = run.folder;
    const platform::LocalTime now = Host().Now();
    // Without a backup named, the newest in the backup folder: a missing
    // folder holds none, and is not made for nothing.
    std::optional<BackupFolder> backup_folder;
    try {
        // A kFileNotFound from opening the backup folder first gets a plain message; every error
        // is rethrown for Main to report.
        backup_folder.emplace(options.backup_dir, !options.backup.empty());
    } catch (const failure::NumberedError& e) {
        if (e.number() == failure::error::kFileNotFound) {
            Write(kErr, "morvane-users: no backup in " + options.backup_dir + "\n");
        }
        throw;
    }
    BackupFolder& backups = *backup_folder;

    // The backup to put back: read whole and judged before anything changes.
    std::string chosen;
    userfiles::FileHandle chosen_folder;
    std::string entry;
    if (options.backup.empty()) {
        std::vector<std::string> all = backups.Backups();
        if (all.empty()) {
            Write(kErr, "morvane-users: no backup in " + options.backup_dir + "\n");
            failure::Raise(failure::error::kFileNotFound);
        }
        // The last name that Backups returns is taken as the one to restore.
        entry = all.back() + ".USE";
        chosen = Absolute(where, options.backup_dir) + "/" + entry;
    } else {
        // A named backup is resolved against the folder the program was started in and split at
        // its last '/'. The part before the slash is opened as the backup's folder, with '/'
        // itself used for a file directly under the root.
        chosen = Absolute(origin, options.backup);
        std::size_t slash = chosen.find_last_of('/');
        entry = chosen.substr(slash + 1);
        platform::Handle handle;
        Status status = Host().OpenFolder(slash == 0 ? "/" : chosen.substr(0, slash), &handle);
        if (status.fault == Fault::kNotFound || status.fault == Fault::kPathNotFound) {
            failure::Raise(failure::error::kPathNotFound);
        }
        if (!status.ok()) failure::RaiseHost(failure::Operation::kOpen, status);
        chosen_folder = userfiles::FileHandle(handle);
    }
    // Reads from the named backup's folder when one was opened, and from the backup folder
    // otherwise.
    const platform::Handle from = chosen_folder.open() ? chosen_folder.get() : backups.handle();
    // A link is not a plain file, whatever it points at.
    userfiles::FileHandle in = OpenPlainFile(from, entry);
    std::string content;
    std::vector<char> buffer(userfiles::kChunkBytes);
    // Reads in chunks of kChunkBytes until the host returns zero bytes; a read failure raises at
    // once.
    for (;;) {
        std::size_t got = 0;
        if (Status status = Host().Read(in.get(), buffer.data(), buffer.size(), &got); !status.ok()) {
            failure::RaiseHost(failure::Operation::kRead, status);
        }
        if (got == 0) break;
        content.append(buffer.data(), got);
    }
    in.Close();
    // For example, two records plus 5 bytes are refused here, before the current file is touched.
    if (content.size() % userfiles::kRecordLength != 0) {
        Write(kErr, "morvane-users: " + chosen + " is not a whole number of records (" +
                        std::to_string(content.size()) + " bytes); nothing was changed\n");
        failure::Raise(failure::error::kBadRecordNumber);
    }
    // More than 32767 records raises kOverflow before anything changes.
    if (content.size() / userfiles::kRecordLength > 32767) failure::Raise(failure::error::kOverflow);

    // The current user file is backed up the same way, so that a restore
    // can itself be undone; then the purge's own replacement puts it back.
    userfiles::UserFile user = maintenance::OpenUserFile(folder, std::move(storage.read), progress);
    const std::string base = backups.FreeBase(Stamp(now, false));
    backups.CopyIn(folder.handle(), user.name(), base + ".USE");
    const std::string backup_path = Absolute(where, options.backup_dir) + "/" + base + ".USE";
    userfiles::ScratchFile scratch = maintenance::MakeScratchFile(folder, user, std::move(storage.write), progress);
    userfiles::RecordArea record{};
    // Copies the content one record at a time into the scratch file, in file order.
    for (std::size_t at = 0; at < content.size(); at += userfiles::kRecordLength) {
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at), userfiles::kRecordLength, record.begin());
        scratch.WriteNext(record);
    }
    // A default observer, so PutInPlace's placement of the scratch file reports no record fates.
    maintenance::PurgeObserver quietly;
    maintenance::PutInPlace(folder, scratch, user, progress, quietly);
    Write(kOut, Stamp(now, true) + " folder=" + where + " restored=" + chosen +
                    " users=" + std::to_string(content.size() / userfiles::kRecordLength) + " backup=" + backup_path +
                    "\n");
    return 0;
}

}  // namespace

int Main(int argc, const char* const* argv) {
    Options options;
    CLI::App app{"Lists, previews, checks, purges and restores the users of a Morvane application.",
                 "morvane-users"};
    app.set_version_flag("--version", std::string("morvane-users ") + MORVANE_VERSION);
    app.add_option("-C,--folder", options.folder, "the application's folder (default: the current folder)");
    app.add_option("--format", options.format, "text, csv or json (default text)")
        ->check(CLI::IsMember({"text", "csv", "json"}));
    // Exactly one subcommand must be given, or parsing fails with a usage error.
    app.require_subcommand(1, 1);
    // Lets global options such as --folder also follow the subcommand's name.
    app.fallthrough();

    CLI::App* list = app.add_subcommand("list", "every record in file order");
    list->add_option("--keep-days", options.keep_days, "add each record's fate with this day count");
    list->add_option("--today", options.today, "judge ages as on this day, YYYY-MM-DD");

    CLI::App* preview = app.add_subcommand("preview", "what morvane-maint DAYS would do, changing nothing");
    preview->add_option("DAYS", options.days_words, "the day count, read as morvane-maint reads it")->required();
    preview->add_option("--today", options.today, "judge ages as on this day, YYYY-MM-DD");

    CLI::App* ages = app.add_subcommand("ages", "how the users' ages spread");
    ages->add_option("--today", options.today, "judge ages as on this day, YYYY-MM-DD");

    CLI::App* check = app.add_subcommand("check", "the user file's health; status 1 when something is found");
    check->add_option("--today", options.today, "judge dates as on this day, YYYY-MM-DD");

    CLI::App* purge = app.add_subcommand("purge", "the purge of morvane-maint DAYS, guarded and backed up");
    purge->add_option("DAYS", options.days, "1 to 32767, digits only")->required();
    purge->add_option("--max-removed", options.max_removed,
                      "stop when more than this percent would go (default 50; 100 allows all)");
    purge->add_flag("--no-backup", options.no_backup, "make no backup");
    purge->add_option("--backup-dir", options.backup_dir, "the backup folder (default morvane-backups)");
    purge->add_option("--keep-backups", options.keep_backups, "keep the newest N backups (default 14)");
    purge->add_option("--removed-list", options.removed_list, "write the removed users as CSV to FILE too");

    CLI::App* restore = app.add_subcommand("restore", "put a backup back as the user file");
    restore->add_option("BACKUP", options.backup, "the backup (default: the newest in the backup folder)");
    restore->add_option("--backup-dir", options.backup_dir, "the backup folder (default morvane-backups)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            app.exit(e);
            return 0;
        }
        Write(kErr, std::string("morvane-users: ") + e.what() + "\nRun with --help for more information.\n");
        return kExitUsage;
    }

    // A purge or a restore, once begun, is neither interrupted by the break
    // keys nor killed by a file-size limit: it ends with its numbered error.
    struct QuietForChanges {
        bool quiet;
        // Ignoring the break keys is asked for only when purge or restore was chosen, and undone
        // on exit only when the host agreed.
        explicit QuietForChanges(bool changes) : quiet(changes && Host().IgnoreBreakKeys(true).ok()) {}
        ~QuietForChanges() {
            if (quiet) Host().IgnoreBreakKeys(false);
        }
    } quiet_for_changes(purge->parsed() || restore->parsed());
    try {
        if (list->parsed()) return List(options);
        if (preview->parsed()) return PreviewCommand(options);
        if (ages->parsed()) return AgesCommand(options);
        if (check->parsed()) return CheckCommand(options);
        if (purge->parsed()) return PurgeCommand(options);
        if (restore->parsed()) return RestoreCommand(options);
    } catch (const UsageError& e) {
        Write(kErr, "morvane-users: " + e.message + "\nRun with --help for more information.\n");
        return kExitUsage;
    } catch (const failure::NumberedError& e) {
        Write(kErr, "morvane-users: " + std::string(failure::MessageText(e.number())) + " (error " +
                        std::to_string(e.number()) + ")\n");
        // The exit status is the error number itself.
        return e.number();
    } catch (const std::bad_alloc&) {
        Write(kErr, "morvane-users: " + std::string(failure::MessageText(failure::error::kOutOfMemory)) +
                        " (error " + std::to_string(failure::error::kOutOfMemory) + ")\n");
        return failure::error::kOutOfMemory;
    }
    return kExitUsage;
}

}  // namespace users
