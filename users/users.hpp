// users: `morvane-users`, the operator's front end to the user file. It
// lists, previews, surveys and checks the users, and purges and restores with
// a guard, a backup and a record of who went.
//
// Contract
// - Main is a thin dispatcher: the global options, then one command. Each
//   command and its options are declared once, as data, in the table of
//   users/builtin/commands.cpp, and run from a file of their own there.
// - One engine: the fate of a record (maintenance::AgeInDays, Survives), the
//   record count of a file, the renumbering, the folder lock, the leftover
//   rules and the durable replacement are the maintenance and userfiles code
//   itself, so a preview says exactly what a purge then does.
// - list, preview, ages, check, backups, history and restore --dry-run only read:
//   they take no lock and change nothing. They read the file a run would
//   read: the user file, or, with none, the leftover scratch file a run
//   would take up.
// - purge reads DAYS strictly (StrictDays); everything else about the run is
//   morvane-maint's. Before anything changes it holds the folder's lock,
//   applies the guard and makes the backup durable; a failure at any of these
//   changes nothing.
// - A backup is written under a temporary name and renamed to its final
//   name only when whole and synced, so a backup's name always holds a whole
//   copy; a plain restore takes the last backup this folder made.
// - Exit statuses: 0 done, 1 check found what needs an operator (with
//   --strict, a note too), 2 usage error, 3 the guard stopped a purge, 4
//   restore --user named more than one user, else
//   the numbered error of the failure (on standard error as
//   "morvane-users: <message text> (error N)").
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

#include "maintenance/maintenance.hpp"
#include "textout/textout.hpp"
#include "userfiles/user_files.hpp"

namespace users {

inline constexpr int kExitFound = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitGuard = 3;
// restore --user: more than one user the text names; nothing changed.
inline constexpr int kExitChoose = 4;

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
// A table cell of text output: `text` widened with blanks to `width`, on
// the left when `right` (numbers), else on the right.
std::string Pad(std::string text, std::size_t width, bool right);
// The folder that holds `path`, "." for a bare name.
std::string ParentOf(const std::string& path);
// The day a last date stands for, as the purge reads it, as YYYY-MM-DD;
// none when its month is not 1..12.
std::optional<std::string> LastSeen(std::string_view last_date);

// The records as a run would read them, by the run's own plan.
struct Users {
    std::optional<std::string> source;  // the entry read; none when there is none
    std::int64_t length = 0;            // its size in bytes
    std::vector<userfiles::RecordArea> records;
    maintenance::RunPlan plan;
};
// How far the run's verdict binds a reader: kRecords stops only where the
// plan leaves nothing to read (list, ages); kAsRun stops wherever a run
// would, in the run's order (preview, purge): the stops before the pass,
// then the pass's own (6 for 32768 records or more), then the later ones.
enum class Reading { kRecords, kAsRun };
Users ReadUsers(userfiles::Folder& folder, Reading reading = Reading::kRecords);
// The same records handed to `each` one at a time as they are read, none
// kept: `records` stays empty.
Users ReadUsers(userfiles::Folder& folder,
                const std::function<void(std::int32_t position, const userfiles::RecordArea&)>& each,
                Reading reading = Reading::kRecords);
// Raises a plan's stop as the numbered error the run would raise.
[[noreturn]] void RaiseStop(const maintenance::Stop& stop);

// A user's identity from file to file: its 33 data bytes (number and date
// change; the data does not).
std::string DataOf(const userfiles::RecordArea& record);
// The records of a file's bytes, as a restore puts them back: a partial last
// record padded with NULs.
std::vector<userfiles::RecordArea> RecordsOf(std::string_view bytes);
// A day as a last date is stored: MM-DD-YYYY.
std::string StoredDate(std::chrono::sys_days day);
// The records `text` names, by index: those whose data text (as list shows
// it in `page`), regardless of case (ASCII and Latin-1 letters), is `text`
// or holds it as one of its blank-separated words; where none does, those
// whose data text contains it. An empty or blank `text` names none.
std::vector<std::size_t> Matching(std::string_view text, const std::vector<userfiles::RecordArea>& records,
                                  textout::CodePage page);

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

// list of these rows, whole, in the given format; `fate` adds the fate column.
std::string FormatList(const std::vector<Row>& rows, Format format, bool fate);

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

// The age bands of `ages`, in this order: each ends where a day count of the
// table begins, so that a purge of those days keeps exactly the bands below
// it, the future and the unreadable.
inline constexpr int kSurveyDays[] = {7, 14, 30, 60, 90, 180, 365, 730};
inline constexpr int kBandCount = 11;
inline constexpr int kFutureBand = 9;
inline constexpr int kUnreadableBand = 10;
extern const char* const kBandNames[kBandCount];
int BandOf(std::optional<std::int16_t> age);

// A clock that looks wrong: more than half of the dated users dated after
// today. Names today and the newest date.
struct ClockDoubt {
    long future = 0;
    long dated = 0;
    std::chrono::sys_days today;
    std::chrono::sys_days newest;
};
std::optional<ClockDoubt> DoubtTheClock(const std::vector<userfiles::RecordArea>& records,
                                        std::chrono::sys_days today);
// One line: what the doubt is and what to do.
std::string ClockWarning(const ClockDoubt& doubt);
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

// One item of `check`. A problem needs an operator; a note is something
// the tools handle by design (records every purge keeps: dated after today
// while the clock looks right, or with a date that cannot be read), shown
// but counted only by check --strict. An item is at most one of the two.
struct Finding {
    Finding(std::string item_, bool problem_, std::string detail_, std::vector<std::int32_t> positions_ = {})
        : item(std::move(item_)), problem(problem_), detail(std::move(detail_)), positions(std::move(positions_)) {}
    std::string item;
    bool problem = false;
    bool note = false;
    std::string detail;        // for people: the first positions only
    std::vector<std::int32_t> positions;  // for programs: every record it names
};
std::vector<Finding> Check(userfiles::Folder& folder, std::chrono::sys_days today);
std::string FormatCheck(const std::vector<Finding>& findings, Format format);
// check's exit status for these findings: kExitFound when any is a problem,
// or with `strict` any is a note; else 0.
int CheckStatus(const std::vector<Finding>& findings, bool strict);

// Whether removing `removed` of `total` users exceeds `percent` percent.
bool GuardStops(long removed, long total, int percent);

// Which application folder a backup belongs to: the folder's identity on
// its disk, which no other folder shares while it exists, whatever path
// reaches it, and when it was made (where the host keeps that), so that a
// folder made later under the same numbers (a file system made or mounted
// again) is another folder.
struct FolderKey {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t born = 0;  // nanoseconds since 1970; 0 where the host keeps no birth time
    friend bool operator==(const FolderKey&, const FolderKey&) = default;
};
FolderKey KeyOf(platform::Handle folder);

// A backup's name, read back. Two schemes: the earlier
// MORVANE-YYYYMMDD-HHMMSS[-k].USE (no folder, ordered by name), and
// MORVANE-<volume>.<index>[.<born>]-<seq>-YYYYMMDD-HHMMSS-<by>.USE (the key
// in hex; <born> left out where the host keeps no birth time, as every
// backup made before it was kept), whose <seq> counts
// the backups of that folder in the order made, and <by> says what made it:
// purge-<days>-<kept>-<removed>, restore-<seq of the backup being put back>,
// return-<seq of the backup users came back from>-<how many>, or import (a
// file from outside, copied in to be put back or to bring users back from). Each is written
// with -pending after that word and keeps it until its change has replaced the
// user file: only then is it part of the way back.
struct BackupName {
    std::string base;  // the name without ".USE"
    bool legacy = false;
    FolderKey folder;
    long seq = 0;
    std::string stamp;  // YYYYMMDD-HHMMSS
    long k = 1;         // the earlier scheme's -k
    std::string by;     // purge, restore or import; "" for the earlier scheme
    std::optional<int> days, kept, removed;
    long target = 0;  // restore: the seq it puts back; return: the seq users came back from
    std::optional<int> returned;  // return: how many users came back
    bool pending = false;
    std::string Name() const { return base + ".USE"; }
    // The name it has once its change has taken place.
    std::string FinalBase() const;
};
// Only the exact names the tool makes: any other spelling, a date that is
// no day of the calendar, a -1 or a leading zero is none.
std::optional<BackupName> ParseBackupName(std::string_view name);
std::string MakeBackupBase(const FolderKey& folder, long seq, const std::string& stamp, const std::string& by);
// The order made: the earlier scheme first, by name, then by seq.
bool MadeBefore(const BackupName& a, const BackupName& b);

// A backup store: the default morvane-backups or --backup-dir, possibly
// shared by several application folders. Opened without following a link
// and refused (75, with a message naming it and why) when it is a link, not
// a folder, writable by any account but its owner (its group's or others'
// bits, or an access list), or owned by anyone but who runs this or the user
// file's owner; made (one level, 0700) only with `make`, else a missing
// store raises 53. A store that root makes is made over to the user file's
// owner only when it is the folder's own (an entry of the application
// folder); one named elsewhere stays root's. With `lock` the run means to
// change the user file: whoever may not (anyone but its owner, root aside)
// is refused (70) before anything is made; the store is locked against
// other runs while open (waiting a while for one that holds it; the
// application folder's own lock covers a store that is that folder) and what
// an interrupted backup of this folder left is cleared; without, it is only
// read.
//
// A backup counts as this folder's only where that can be shown: a plain
// file owned by who runs this or by the user file's owner, named with this
// folder's key; one named before birth times were kept, with this folder's
// numbers, only when it was last written after the folder was made; one of
// the earlier scheme, which names no folder, only in the folder's own
// store. Nothing else is restored or pruned.
// Refuses (70, naming the user file) whoever may not change the user file:
// anyone but its owner, root aside, where the host keeps owners. A change
// asks this before it makes anything; Store does with `lock`.
void RequireMayChange(userfiles::Folder& app);

class Store {
public:
    Store(const std::string& path, userfiles::Folder& app, bool make, bool lock = true);
    platform::Handle handle() const { return folder_.get(); }
    const std::string& path() const { return path_; }
    const FolderKey& folder() const { return key_; }
    // This folder's backups in the order made, pending ones included.
    std::vector<BackupName> Backups();
    // The way back: this folder's backups of changes that took place, in
    // the order made. A pending copy of the user file as it was before a
    // change (a purge's backup, a restore's safety copy) that a run left
    // behind tells by its bytes whether that change took place: the same
    // bytes as the user file now, it did not; others, it did. An import goes
    // with the restore that puts it back; a list of removed users with its
    // backup. With `settle` (under the store's lock) what took place gets
    // its final name and the rest is deleted; without, nothing changes and
    // the answer is the same. Where there is no user file to compare with,
    // a pending copy is neither part of the way back nor deleted.
    std::vector<BackupName> WayBack(userfiles::Folder& app, bool settle);
    // Gives the files of a change that has just replaced the user file
    // their final names: the backup `pending` and its list. Never raises:
    // after the change nothing fails, and what is left pending is settled by
    // the next run. Returns the final name, and in `trouble` what failed.
    std::string Finish(const BackupName& pending, std::optional<failure::NumberedError>* trouble) noexcept;
    // The next seq of this folder.
    long NextSeq();
    // Writes `bytes` as `name` whole and durably: under a temporary name of
    // its own, synced, renamed to `name` only while that name is free, the
    // store synced. The file is private; a root run gives it the user file's
    // owner in that owner's store.
    void WriteWhole(const std::string& name, std::string_view bytes);
    // Copies the plain file `name` of `from` as `to`, the same way; its holes
    // stay holes, so the copy takes no more room than its data.
    void CopyIn(platform::Handle from, const std::string& name, const std::string& to);
    // Renames a backup (never onto a taken name) and syncs the store.
    void Rename(const std::string& from, const std::string& to);
    // Deletes all but the `keep` backups of this folder made last, with their
    // lists of removed users, by exact name; never `just_made`.
    void Prune(int keep, const std::string& just_made);

private:
    void Fill(const std::string& name, const std::function<void(userfiles::StagedFile&)>& fill);
    // Whether the entry `name`, read as `parsed`, can be shown to be this
    // folder's backup (or list).
    bool Mine(const std::string& name, const BackupName& parsed);
    std::string path_;
    userfiles::FileHandle folder_;
    FolderKey key_;
    bool own_ = false;  // an entry of the application folder itself
    // The accounts whose files in the store are trusted, where the host
    // keeps owners: who runs this and the user file's owner.
    std::vector<std::uint32_t> trusted_;
    std::optional<platform::EntryInfo> owner_;  // whose the files are made, when not the runner's
};

// The records of `from` that `other` lacks, by index, user by user (by
// DataOf): two users of the same data are two, so one of them in `other`
// leaves the second lacking.
std::vector<std::size_t> Lacking(const std::vector<userfiles::RecordArea>& from,
                                 const std::vector<userfiles::RecordArea>& other);
// The users a change removed, by index into `before`, the records of its
// backup (the user file before it): a purge's, those its DAYS did not keep
// on the day it ran; a restore's, those the file it put back (a backup of
// `way`, read from `store`) lacked. None is known of any other backup: one
// named by the earlier scheme, a return, an import.
std::optional<std::vector<std::size_t>> RemovedBy(const BackupName& change,
                                                  const std::vector<userfiles::RecordArea>& before, Store* store,
                                                  const std::vector<BackupName>& way);
// The change as history names it: purge-30, restore-7.
std::string RemovedByName(const BackupName& change);

// The whole content of a backup judged for putting back: a plain file (53),
// of at most 32767 records as the run counts them (6, judged by its size
// before a byte is read, so a partial record of 23 bytes or more counts), and,
// unless `partial_ok`, a whole number of records (63, with a message naming
// `shown`).
std::string ReadBackup(platform::Handle folder, const std::string& name, const std::string& shown, bool partial_ok);

// An entry of `folder` opened for reading, never through a link: 53 for
// anything that is not a plain file.
// `shown`: the path a failure names, when not `name` itself; `not_plain`:
// what that failure says the file is (the user file, or one to put back).
userfiles::FileHandle OpenPlainFile(platform::Handle folder, const std::string& name, const std::string& shown = {},
                                    failure::Cause not_plain = failure::Cause::kNotPlainFile);

// Writes `bytes` as the file `path` the same whole, durable way.
// `named_by`: the option that named it, for the words of a missing folder.
void WriteFileWhole(const std::string& path, std::string_view bytes, std::string_view named_by);

// A numbered error as the operator reads it: what happened, on which path
// (an entry of the application's folder joined to `folder`, as given or as
// built), and what to do.
struct Explained {
    std::string what;
    std::string path;
    std::string next;
};
Explained Explain(int number, const failure::Context& context, const std::string& folder);
// `entry` below `folder` unless it is absolute, joined and written the host's
// way (platform::JoinPath, NativePath).
std::string EntryPath(const std::string& folder, const std::string& entry);
// "morvane-users: <what happened>: <path>; <what to do> (error N)" and a line end.
std::string ErrorMessage(int number, const failure::Context& context, const std::string& folder);
// The candidate nearest to a mistyped word: one or two edits away (a
// letter added, dropped, changed or two swapped), or the only one it begins.
std::optional<std::string> Nearest(const std::string& word, const std::vector<std::string>& candidates);
// A value of a key=value line, quoted logfmt style when it holds a blank, a
// quote, an equals sign or a control character, or is empty; inside the
// quotes a quote and a backslash are escaped, control characters as \n, \r,
// \t or \u00XX. A bare value is taken as it stands, backslashes and all.
std::string LogfmtValue(const std::string& value);
// The one-line summary of a purge or a restore: text as key=value pairs after
// the time, JSON as one object, CSV as a header and a row. A field without a
// value shows as none (null in JSON).
struct SummaryField {
    std::string key;
    std::optional<std::string> text;
    std::optional<long> number;
};
std::string FormatSummary(const std::vector<SummaryField>& fields, Format format);

// A plan's stop as check lists it.
std::string Verdict(const maintenance::Stop& stop);

int Main(int argc, const char* const* argv);

}  // namespace users
