// users: `morvane-users`, the operator's front end to the user file. It
// lists, previews, surveys and checks the users, and purges and restores with
// a guard, a backup and a record of who went.
//
// Contract
// - Main is a thin dispatcher: the global options, then one command, each in
//   its own file under users/builtin/ with its own options.
// - One engine: the fate of a record (maintenance::AgeInDays, Survives), the
//   record count of a file, the renumbering, the folder lock, the leftover
//   rules and the durable replacement are the maintenance and userfiles code
//   itself, so a preview says exactly what a purge then does.
// - list, preview, ages and check only read: they take no lock and change
//   nothing. They read the file a run would read: the user file, or, with
//   none, the leftover scratch file a run would take up.
// - purge reads DAYS strictly (StrictDays); everything else about the run is
//   morvane-maint's. Before anything changes it holds the folder's lock,
//   applies the guard and makes the backup durable; a failure at any of these
//   changes nothing.
// - A backup is written under a temporary name and renamed to its final
//   `MORVANE-YYYYMMDD-HHMMSS[-k].USE` name only when whole and synced, so a
//   name of that form always holds a whole copy.
// - Exit statuses: 0 done, 1 check found something, 2 usage error, 3 the guard
//   stopped a purge, else the numbered error of the failure (on standard
//   error as "morvane-users: <message text> (error N)").
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "textout/textout.hpp"
#include "userfiles/user_files.hpp"

namespace users {

inline constexpr int kExitFound = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitGuard = 3;

enum class Format { kText, kCsv, kJson };

// DAYS for purge: decimal digits only, 1 to 32767; anything else is none.
std::optional<std::int16_t> StrictDays(std::string_view text);
// A whole number 0..limit of decimal digits only.
std::optional<int> StrictCount(std::string_view text, int limit);

// The 10 bytes of a last date as text: other than printable ASCII as '.'.
std::string ShownDate(std::string_view bytes);
// The 33 bytes between number and date as UTF-8, decoded from `page`
// (textout::DecodeText: control bytes as '.', trailing blanks and NULs
// trimmed).
std::string ShownData(const userfiles::RecordArea& record, textout::CodePage page);
std::string DataHex(const userfiles::RecordArea& record);
// A day as YYYY-MM-DD.
std::string IsoDate(std::chrono::sys_days day);
// The day a last date stands for, as the purge reads it, as YYYY-MM-DD;
// none when its month is not 1..12.
std::optional<std::string> LastSeen(std::string_view last_date);

// The records as a run would read them.
struct Users {
    std::optional<std::string> source;  // the entry read; none when there is none
    std::int64_t length = 0;            // its size in bytes
    std::vector<userfiles::RecordArea> records;
};
// Raises the run's numbered errors (6 for a file of 32768 records or more).
Users ReadUsers(userfiles::Folder& folder);
// The same records handed to `each` one at a time as they are read, none
// kept: `records` stays empty.
Users ReadUsers(userfiles::Folder& folder,
                const std::function<void(std::int32_t position, const userfiles::RecordArea&)>& each);

// One record as list shows it.
struct Row {
    std::int32_t position = 0;  // 1..n in the file
    std::int16_t number = 0;    // as stored
    std::string last_date;
    std::optional<std::string> last_seen;
    std::optional<std::int16_t> age;
    std::optional<bool> keep;   // with a day count only
    std::string data;
    std::string data_hex;
};
Row MakeRow(std::int32_t position, const userfiles::RecordArea& record, std::chrono::sys_days today,
            std::optional<std::int16_t> keep_days, textout::CodePage page);

std::string CsvHeader();
// A row of list --format csv; its text cells are safe (textout::CsvCell).
std::string CsvLine(const Row& row);

// Standard output, handed to the host in pieces as they fill, so that a
// long list is never held whole. Whatever is left goes at Flush or at the
// end of its life; a closed output loses the rest quietly, as before.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // What an error cut short is not handed on: a failed run writes no
    // more than the whole pieces it had made.
    ~Output() {
        if (std::uncaught_exceptions() == exceptions_) Flush();
    }
    std::string& text() { return buffer_; }
    // A record is complete: hands on what has gathered once it is large.
    void Done() {
        if (buffer_.size() >= kPiece) Flush();
    }
    void Flush();

private:
    static constexpr std::size_t kPiece = 64 * 1024;
    std::string buffer_;
    int exceptions_ = std::uncaught_exceptions();
};

// list, one record at a time: the header, each row, then the end.
class ListWriter {
public:
    // `fate` adds the fate column; `indent` places a JSON array inside an
    // object (preview's removed_users).
    ListWriter(std::string& out, Format format, bool fate, int indent = 0);
    void Add(const Row& row);
    void Finish();

private:
    std::string& out_;
    Format format_;
    bool fate_;
    int indent_;
    bool empty_ = true;
};

// What morvane-maint DAYS does to these records on `today`, written as it
// is worked out: the counts first, then the users, record by record.
void WritePreview(Output& out, const std::vector<userfiles::RecordArea>& records, std::int16_t days,
                  std::chrono::sys_days today, Format format, textout::CodePage page);
// How many of these records a purge of `days` on `today` keeps and removes.
struct FateCounts {
    long kept = 0;
    long removed = 0;
};
FateCounts CountFates(const std::vector<userfiles::RecordArea>& records, std::int16_t days,
                      std::chrono::sys_days today);

// The age bands of `ages`, in this order.
inline constexpr int kBandCount = 10;
extern const char* const kBandNames[kBandCount];
inline constexpr int kSurveyDays[] = {7, 14, 30, 60, 90, 180, 365, 730};
int BandOf(std::optional<std::int16_t> age);
struct Ages {
    std::chrono::sys_days today;
    long bands[kBandCount] = {};
    struct Line {
        int days;
        long kept;
        long removed;
    };
    std::vector<Line> table;
};
Ages MakeAges(const std::vector<userfiles::RecordArea>& records, std::chrono::sys_days today);
std::string FormatAges(const Ages& ages, Format format);
// kept[d - 1]: how many of these records a purge of d days keeps, for d =
// 1..last; CountFates's counts, worked out in one pass.
std::vector<long> KeptByDays(const std::vector<userfiles::RecordArea>& records, std::chrono::sys_days today,
                             int last);

// One item of `check`.
struct Finding {
    Finding(std::string item_, bool problem_, std::string detail_, std::vector<std::int32_t> positions_ = {})
        : item(std::move(item_)), problem(problem_), detail(std::move(detail_)), positions(std::move(positions_)) {}
    std::string item;
    bool problem = false;
    std::string detail;        // for people: the first positions only
    std::vector<std::int32_t> positions;  // for programs: every record it names
};
std::vector<Finding> Check(userfiles::Folder& folder, std::chrono::sys_days today);
std::string FormatCheck(const std::vector<Finding>& findings, Format format);

// Whether removing `removed` of `total` users exceeds `percent` percent.
bool GuardStops(long removed, long total, int percent);

// The backup folder, opened (and, with `make`, made when missing, one
// level; without it a missing folder raises 53).
class BackupFolder {
public:
    explicit BackupFolder(const std::string& path, bool make = true);
    platform::Handle handle() const { return folder_.get(); }
    const std::string& path() const { return path_; }
    // A free base name MORVANE-YYYYMMDD-HHMMSS[-k] for this moment.
    std::string FreeBase(const std::string& stamp);
    // Writes `bytes` as `name` whole and durably: a temporary name first,
    // synced, then renamed, then the folder synced.
    void WriteWhole(const std::string& name, std::string_view bytes);
    // Copies the entry `name` of `from` (a plain file) as `to`, the same way.
    void CopyIn(platform::Handle from, const std::string& name, const std::string& to);
    // Backups by age, oldest first (base names without ".USE").
    std::vector<std::string> Backups();
    // The backups of the folder at `path` as it stands, oldest first,
    // changing nothing (no folder made, nothing left over cleared): none
    // when there is no such folder.
    struct Entry {
        std::string base;        // MORVANE-YYYYMMDD-HHMMSS[-k]
        std::int64_t bytes = 0;  // of its .USE file
        bool removed_list = false;
    };
    static std::optional<std::vector<Entry>> Look(const std::string& path);
    // Deletes all but the newest `keep` backups and their lists of removed users.
    void Prune(int keep);

private:
    std::string path_;
    userfiles::FileHandle folder_;
};

// An entry of `folder` opened for reading, never through a link: 53 for
// anything that is not a plain file.
userfiles::FileHandle OpenPlainFile(platform::Handle folder, const std::string& name);

// Writes `bytes` as the file `path` the same whole, durable way.
void WriteFileWhole(const std::string& path, std::string_view bytes);

int Main(int argc, const char* const* argv);

}  // namespace users
