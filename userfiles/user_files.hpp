// userfiles: the user record and every file operation of a maintenance run.
//
// Contract
// - A UserRecord is 45 bytes: UserNumber (16-bit signed, little-endian) at 0,
//   33 bytes carried unchanged, LastDate (10 characters MM-DD-YYYY) at 35.
//   Files hold records back to back, with no header.
// - Names match without regard to letter case in the run's folder; where
//   several entries match, the one spelled exactly as asked wins, else the
//   first in byte order.
// - Read-only is the host's own mark (no owner write permission on POSIX, the
//   read-only attribute on Windows), and the run honours it itself before
//   every delete and replace, whoever runs the program (root included).
// - A hidden or system entry is not the run's to see: a user file or index of
//   that kind raises 53 before anything changes, a leftover scratch file 75.
// - Every failure raises a failure::NumberedError and does not return; its
//   context names the entry concerned, as a name in the folder.
// - What a run may do with the entries it finds (which leftover it takes up,
//   which entry stops it) is not decided here but by the run's plan
//   (maintenance::Plan); these operations carry it out.
// - The scratch file is always created afresh (exclusively, never through a
//   symbolic link) and replaces the user file in one atomic rename, so the
//   folder holds a whole user file, old or new, whatever stops the run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace userfiles {

inline constexpr std::size_t kRecordLength = 45;
inline constexpr std::size_t kLastDateOffset = 35;
inline constexpr std::size_t kLastDateLength = 10;
// Records moved per host call: a whole number of records near 64 KiB.
inline constexpr std::size_t kRecordsPerChunk = 1456;
inline constexpr std::size_t kChunkBytes = kRecordsPerChunk * kRecordLength;

// The most records a user file holds: its record numbers are 16-bit.
inline constexpr std::int64_t kMostRecords = 32767;
// How many records a file of `bytes` holds as the run counts them: the length
// divided by 45, rounded to the nearest whole number, so a partial record of
// 23 bytes or more counts as one (45 is odd: no length lies halfway). More
// than kMostRecords stops a run with 6.
constexpr std::int64_t RecordsIn(std::int64_t bytes) {
    return (bytes + static_cast<std::int64_t>(kRecordLength / 2)) / static_cast<std::int64_t>(kRecordLength);
}

inline constexpr std::string_view kUserFileName = "MORVANE.USE";
inline constexpr std::string_view kScratchFileName = "TEMP.USE";
inline constexpr std::string_view kIndexFileName = "MORVANE.NDX";

using RecordArea = std::array<unsigned char, kRecordLength>;

// The buffers of a run, reserved before its first step so that want of memory
// shows at start and not half way through the pass.
struct Storage {
    std::vector<unsigned char> read;
    std::vector<unsigned char> write;
    static Storage Reserve();
};

std::int16_t UserNumber(const RecordArea& record);
void SetUserNumber(RecordArea& record, std::int16_t number);
// The 10 bytes of LastDate, byte for byte: no trimming, no stop at a zero.
std::string_view LastDateText(const RecordArea& record);

// An open host file, closed when it goes out of scope (a failure unwinding
// the run closes every file on its way out).
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(platform::Handle handle) : handle_(handle) {}
    FileHandle(FileHandle&& other) noexcept : handle_(other.Release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle();
    platform::Handle get() const { return handle_; }
    bool open() const { return handle_.valid(); }
    platform::Handle Release();
    // Closes now, raising the close error (about `entry`); a no-op when
    // already closed.
    void Close(std::string_view entry = {});

private:
    platform::Handle handle_;
};

// Whether two entry names are one to the application, which knows its files
// in any case: ASCII letters compared without regard to case.
bool SameName(std::string_view a, std::string_view b);

// The run's folder (the current directory), held open for the run.
class Folder {
public:
    // 68 when the folder cannot be opened. `at` names a folder below the
    // current one; empty for the current folder.
    explicit Folder(std::string_view at = {});
    platform::Handle handle() const { return handle_.get(); }
    // One run at a time: 70 when another run holds the folder.
    void Lock();
    // The entry whose name matches `name` without regard to case.
    std::optional<std::string> Find(std::string_view name);
    // Every entry that matches `name` without regard to case.
    std::vector<std::string> FindAll(std::string_view name);
    // The entry itself, never followed; the host's answer as it is.
    platform::Status LookUp(const std::string& name, platform::EntryInfo* info);
    // Makes the folder's entries durable.
    void Sync();

private:
    FileHandle handle_;
};

// 0 when an entry of the name exists, of whatever kind; -1 when none does.
// A character of code 0 ends the name. A folder that cannot be read raises
// 68 rather than reporting absence, since absence would leave a stale index.
int ProbeFile(Folder& folder, std::string_view name);

// The user file, read front to back through a buffer.
class UserFile {
public:
    // Opens the entry `name`, or creates MORVANE.USE empty when it is absent.
    // The entry is never followed: one that is not a plain file raises 75.
    UserFile(Folder& folder, std::optional<std::string> name, std::vector<unsigned char> buffer);
    const std::string& name() const { return name_; }
    platform::Handle handle() const { return file_.get(); }
    const platform::EntryInfo& info() const { return info_; }
    std::int64_t Length();
    // Whether record n can be served without a host call.
    bool Holds(std::int32_t n) const;
    // Record n (from 1); the part beyond the end of the file reads as zeros.
    void ReadRecord(std::int32_t n, RecordArea& record);
    void Close() { file_.Close(name_); }

private:
    std::string name_;
    FileHandle file_;
    platform::EntryInfo info_;
    std::vector<unsigned char> buffer_;
    std::int64_t buffer_start_ = 0;  // byte offset of buffer_[0]
    std::size_t buffer_used_ = 0;
    bool loaded_ = false;
};

// A file written whole under a temporary name, then put in the place of its
// target in one rename: the one way the tools write a file that must appear
// whole or not at all (the scratch file, the store's backups, written lists).
//
// Contract
// - Made exclusively (never through a link, never over an entry) in `folder`
//   under `.partial-<target>.<unique>`: the unique part is drawn afresh for
//   each file, so no other run, of this program or a concurrent one, takes
//   or removes it; the prefix tells a later run what an interrupted one left.
//   The scratch file keeps the one name the application knows (Named).
// - Protected from birth as the file it will replace: private (readable by
//   its owner only) or shared, or born with the protection of an open file.
// - Written front to back by Write, or sparsely by CopyFrom; a full disk
//   raises 61 naming `shown` and the bytes the whole file needs (Expect),
//   closing the file at once.
// - Committed in steps, so that a caller does everything that can fail
//   before the change it stands for: Finish (flush to disk and close; raises),
//   then Commit (one rename: replacing the target or only while its name is
//   free, which gives kExists; a refusal raises, or TryCommit returns it),
//   then FlushFolder, which returns its outcome rather than raising, since
//   after a replacement nothing may fail.
// - Until committed it is this object's own: the destructor (noexcept),
//   Discard, removes the temporary name only while it still names the file
//   this object made (the same platform::FileId), never a file another run
//   put there since. Disown leaves it where it is.
class StagedFile {
public:
    enum class Mode : std::uint8_t { kReplace, kNoReplace };
    // `where`: the folder's path as failures name it (empty: the run's
    // folder); `shown`: the entry a failure of the content names.
    StagedFile(platform::Handle folder, std::string where, std::string target, std::string shown,
               platform::Os::Access access = platform::Os::Access::kPrivate);
    // Born with the protection of the open file `like` (CreateFileLike).
    StagedFile(platform::Handle folder, std::string where, std::string target, std::string shown,
               platform::Handle like);
    // Under the fixed name `temporary` rather than a name of its own.
    static StagedFile Named(platform::Handle folder, std::string target, std::string temporary,
                            platform::Handle like);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile() { Discard(); }

    platform::Handle handle() const { return file_.get(); }
    const std::string& temporary() const { return temporary_; }
    // The temporary name as a path, for what a message names.
    std::string TemporaryPath() const;
    std::string TargetPath() const;
    // How large the file will be in all, for what a full disk reports.
    void Expect(std::int64_t bytes) { expected_ = bytes; }
    // The bytes written so far.
    std::int64_t Written() const { return written_; }
    void Write(const void* data, std::size_t size);
    // The whole plain file `from` (named `from_shown` in failures), its holes
    // left as holes where the host tells them: the copy takes no more room
    // than the data, and a full disk reports the data's bytes.
    void CopyFrom(platform::Handle from, const std::string& from_shown);
    // Makes the content durable and closes the file (57 and the like).
    void Finish();
    // Gives the file its target's name, per `mode`; from then on it is no
    // longer this object's to remove.
    void Commit(Mode mode);
    platform::Status TryCommit(Mode mode) noexcept;
    // Makes the folder's entries durable; ok where the file system cannot.
    platform::Status FlushFolder() noexcept;
    void Discard() noexcept;
    void Disown() noexcept { own_ = false; }
    bool owned() const { return own_; }

private:
    struct Unmade {};
    StagedFile(Unmade, platform::Handle folder, std::string where, std::string target, std::string shown);
    void Create(const std::function<platform::Status(const std::string&, platform::Handle*)>& create, bool unique);
    void WriteAt(std::int64_t at, const void* data, std::size_t size);

    platform::Handle folder_;
    std::string where_;
    std::string target_;
    std::string shown_;
    std::string temporary_;
    FileHandle file_;
    platform::FileId id_;
    bool own_ = false;
    std::int64_t written_ = 0;
    std::int64_t expected_ = 0;
};

// The scratch file, made afresh, written front to back through a buffer.
// Until it has taken the user file's place it is the run's own: a run that
// stops while the user file (`like`) still stands removes it on the way
// out, so a failure (a full disk above all) leaves the folder as the run
// found it. Where the user file is gone the scratch file holds the users and
// stays. A removal that fails is let be: it changes neither the report nor
// the status of the run.
class ScratchFile {
public:
    // Born with the protection of `like` where the host carries it at
    // creation (Windows: its access list, and its owner where allowed); 70
    // when that protection cannot be carried, before the file exists.
    ScratchFile(Folder& folder, const UserFile& like, std::vector<unsigned char> buffer);
    ScratchFile(ScratchFile&& other) noexcept;
    ScratchFile& operator=(ScratchFile&&) = delete;
    ~ScratchFile();
    // How large the file may grow in all, for what a full disk reports.
    void Expect(std::int64_t bytes) { staged_.Expect(bytes); }
    // Its length as the run sees it: every record written so far.
    std::int64_t Length() const { return staged_.Written() + static_cast<std::int64_t>(pending_.size()); }
    void WriteNext(const RecordArea& record);
    // Bytes as they are, for a copy that ends in a partial record.
    void WriteBytes(std::string_view bytes);
    // Hands every pending record to the host; on a full disk the file is
    // closed at once and 61 raised, what was written staying in it.
    void Flush();
    // Gives the file the owner, group, extended attributes (ACLs among
    // them) and mode of `like`, makes it durable and closes it. An attribute
    // the run may not set is left out; a file that cannot be made durable
    // raises 57.
    void Finish(const UserFile& like);
    // Puts the file in the place of the user file in one atomic step; from
    // then on it is no longer the run's to remove. The caller makes the
    // folder durable.
    void TakeThePlace(Folder& folder);

private:
    void Discard() noexcept;

    platform::Handle folder_;
    std::string user_name_;
    StagedFile staged_;
    std::vector<unsigned char> pending_;
};

// Who runs this, for whether a new file can carry an old one's owner.
platform::Identity WhoRuns();

// Settles the scratch files an earlier run left, as the plan decided: `adopt`
// (if any) becomes MORVANE.USE, every other one of `leftovers` is deleted.
// Returns the user file's name after an adoption.
std::string SettleLeftovers(Folder& folder, const std::vector<std::string>& leftovers,
                            const std::optional<std::string>& adopt);

// Deletes the entries, then makes the folder durable.
void DeleteEntries(Folder& folder, const std::vector<std::string>& entries);

// Makes a file's content durable: its own flush, else its file system's;
// 57 when both are refused, since nothing then says the bytes are on disk.
void FlushToDisk(platform::Handle file, std::string_view entry = {});
// Makes a folder's entries durable, where its file system can.
void FlushFolder(platform::Handle folder);


}  // namespace userfiles
