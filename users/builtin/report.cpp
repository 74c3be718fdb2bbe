#include <algorithm>
#include <cctype>
#include <iterator>

#include "platform/platform.hpp"
#include "users/builtin/builtin.hpp"

namespace users::builtin {
namespace {

constexpr int kCurveDays = 730;
constexpr int kDefaultGuard = 50;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A page written where a user file, a backup, a list of removed users or the
// index belongs would take its place: such a name is refused before anything
// is read.
void CheckOutputName(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string name = Lower(slash == std::string::npos ? path : path.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") {
        throw UsageError{"--output wants a file name, not '" + path + "'"};
    }
    if (name.ends_with(".use") || name.ends_with(".removed.csv") || name == "morvane.ndx") {
        throw UsageError{"--output may not name a user file, a backup, a list of removed users or the index ('" +
                         path + "')"};
    }
}

std::string Made(const std::string& stamp) {
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" + stamp.substr(9, 2) +
           ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
}


// This folder's backups as `backups` lists them, read only: no store made,
// none locked, nothing cleared.
textout::Report::Table BackupTable(const std::string& backup_dir, userfiles::Folder& folder) {
    textout::Report::Table table;
    table.columns = {"name", "made", "by", "days", "kept", "removed", "bytes"};
    table.numeric = {false, false, false, true, true, true, true};
    table.empty_note = "No backup of this folder in " + backup_dir + ".";
    try {
        Store store(backup_dir, folder, false, false);
        for (const BackupName& b : store.WayBack(folder, false)) {
            platform::EntryInfo info;
            if (platform::Status status = platform::Host().LookUp(store.handle(), b.Name(), &info); !status.ok()) {
                failure::RaiseHost(failure::Operation::kStat, status);
            }
            const std::string by = b.legacy ? "" : b.by == "import" ? "restore" : b.by;
            table.rows.push_back({b.Name(), Made(b.stamp), by, Cell(b.days), Cell(b.kept), Cell(b.removed),
                                  std::to_string(info.size)});
        }
    } catch (const failure::NumberedError& e) {
        // No store yet: no backups.
        if (e.number() != failure::error::kFileNotFound) throw;
    }
    return table;
}

}  // namespace

int Report(const Parser& options, Globals& globals) {
    const std::string& output = options.Text("--output");
    const std::string& backup_dir = options.Text("--backup-dir");
    // The page is the report's one form: a script asking for CSV or JSON
    // would otherwise take HTML for its data.
    if (globals.format != "text") {
        throw UsageError{"--format " + globals.format + " does not apply to report, which writes one HTML page; "
                         "leave --format out"};
    }
    const bool to_file = options.Given("--output");
    if (to_file) CheckOutputName(output);

    const std::chrono::sys_days today = TodayFrom(options.Text("--today"));
    const std::string origin = CurrentFolder(".");
    EnterFolder(globals.folder);
    const std::string where = CurrentFolder(globals.folder);
    userfiles::Folder folder;
    // A folder without users is the wrong one, most likely: a page of no
    // users would read as a good answer.
    RequireUserFile(folder, where);
    const Users users = ReadUsers(folder);
    const users::Ages ages = MakeAges(users.records, today);

    textout::Report report;
    report.folder = where;
    report.today = IsoDate(today);
    report.users = static_cast<long>(users.records.size());
    // A band of ages ends where a DAYS of the table begins; the last of them
    // has no end, and the future and the unreadable are no span of ages.
    constexpr int kDatedBands = static_cast<int>(std::size(kSurveyDays));
    for (int b = 0; b < kBandCount; ++b) {
        const int span = b < kDatedBands ? kSurveyDays[b] - (b == 0 ? 0 : kSurveyDays[b - 1]) : 0;
        report.bands.push_back({kBandNames[b], ages.bands[b], span});
    }
    for (const users::Ages::Line& line : ages.table) {
        report.table.push_back(
            {line.days, line.kept, line.removed, GuardStops(line.removed, report.users, kDefaultGuard)});
    }
    report.kept_by_days = KeptByDays(users.records, today, kCurveDays);
    report.guard_percent = kDefaultGuard;
    for (int days = 1; days <= kCurveDays; ++days) {
        const long kept = report.kept_by_days[static_cast<std::size_t>(days - 1)];
        if (!GuardStops(report.users - kept, report.users, kDefaultGuard)) {
            report.guard_days = days;
            break;
        }
    }
    for (const Finding& f : Check(folder, today)) report.findings.push_back({f.item, f.problem, f.detail});
    report.backups = BackupTable(backup_dir, folder);

    const std::string page = textout::ReportPage(report);
    if (to_file) {
        WriteFileWhole(Absolute(origin, output), page, "--output");
    } else {
        Output out;
        out.text() = page;
    }
    return 0;
}

}  // namespace users::builtin
