// platform: the host layer. Everything the tools ask of the operating system
// passes through one Os object, in the tools' own terms: the folder, its
// files, the changes to its entries, the console, the clock. A test stands in
// for the host by overriding Os, and can make any operation fail on purpose
// at an exact point (the Nth call of a kind). One backend per host (POSIX,
// Win32) implements the default Os; nothing outside this folder includes an
// operating-system header.
//
// Contract
// - Every operation returns a Status: ok, or a host-neutral Fault together
//   with the host's own code. It never throws.
// - Handles are opaque; an invalid one holds -1.
// - Names are the folder's entry names as bytes (UTF-8 where the host speaks
//   another encoding), never paths: every operation works in one folder.
// - No operation follows a symbolic link or waits on a FIFO.
// - Host() is the Os in force; SetHost swaps it and returns the previous one.
//   The default Os restarts calls that a signal interrupted.
// - Another program may hold an entry for a moment (an antivirus, an indexer,
//   a backup or sync agent). Opening, creating, looking up, deleting and
//   replacing wait such a hold out: kSharing is tried again after a short
//   pause that grows, about two seconds in all (kPatience), before it is
//   returned. The waits are Pause's, so a stand-in host sees every one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What went wrong, whatever the host: each backend owns the table from its
// own codes to these (FaultOfNative).
enum class Fault : std::uint8_t {
    kNone,
    kNotFound,        // no entry of that name
    kPathNotFound,    // a part of the path is not a folder
    kAccessDenied,    // refused: permissions, a read-only or immutable entry
    kExists,          // the name is taken
    kIsFolder,        // a folder where a file was meant
    kNotEmpty,        // a folder that is not empty
    kNoSpace,         // no room on the disk, or a quota
    kFolderFull,      // no room in the folder for a new entry
    kFileTooLarge,    // beyond the size a file may have here
    kWriteProtected,  // a read-only file system or a write-protected disk
    kSharing,         // a sharing or lock violation: someone else holds it
    kBusy,            // in use by the system (a mount point, a running image)
    kCrossDevice,     // the two names lie on different disks
    kIo,              // the disk reported an error
    kWriteFault,      // the device could not write
    kNotReady,        // no medium, or a network drive that stopped answering
    kUnknownMedia,    // a medium of a type the host does not recognise
    kNoDevice,        // no such device or unit
    kNoMemory,
    kUnsupported,     // the operation means nothing for this file or file system
    kLink,            // a symbolic link met where none may be followed
    kBadPosition,     // a file position that cannot be reached
    kRange,           // a value beyond what the host takes
    kBadName,         // a name the host cannot take for an entry
    kRefused,         // a network server refused access to what it holds
    kCannotCarry,     // one file's protection cannot be given to a new one
    kOther,
};

struct Status {
    Fault fault = Fault::kNone;
    long native = 0;  // the host's own code, as it gave it
    bool ok() const { return fault == Fault::kNone; }
};

// This backend's table from its own error codes (errno, or a Win32 error
// code) to faults.
Fault FaultOfNative(long native);
inline Status Failed(long native) { return {FaultOfNative(native), native}; }

struct Handle {
    std::intptr_t value = -1;
    bool valid() const { return value != -1; }
};

enum class EntryKind : std::uint8_t { kNone, kFile, kFolder, kLink, kOther };

// Tells two files apart on one machine: the same id is the same file.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

struct EntryInfo {
    EntryKind kind = EntryKind::kNone;
    // The host's own read-only mark: no owner write permission on POSIX
    // (honoured for root too), the read-only attribute on Windows.
    bool read_only = false;
    // Hidden or system: an entry that is not the tools' to see.
    bool hidden = false;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since 1970, as the host keeps it
    FileId id;
    // Owner and group, where the host carries them over (POSIX).
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    // The host's permission bits (POSIX) or attribute bits (Windows), as
    // CarryMode gives them to another file.
    std::uint32_t permissions = 0;
    // A folder whose new files take its group (POSIX set-group-id).
    bool hands_down_group = false;
};

// Who besides an entry's owner may change it (a folder: make, remove and
// rename its entries), by whatever means the host has.
struct Writers {
    bool group = false;   // its group, by the permission bits (or the group's own access list entry)
    bool others = false;  // every account: the permission bits, or an entry for all of them
    bool listed = false;  // an account or group that its access list names
    bool any() const { return group || others || listed; }
};

// Who the tools act as, for deciding whether a new file can carry an old
// one's owner and group.
struct Identity {
    bool carries_owner = false;  // the host keeps owners that the tools carry over
    bool privileged = false;     // may give a file any owner
    std::uint32_t user = 0;
    std::uint32_t group = 0;
    std::vector<std::uint32_t> groups;
};

struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

enum class Stream : std::uint8_t { kInput, kOutput };

// The kinds of operation, for counting and for failing one on purpose.
enum class Call : int {
    kOpenFolder, kLockFolder, kListFolder, kLookUp,
    kOpenFile, kCreateFile, kRead, kWrite, kSeek, kFileInfo, kClose,
    kFlushFile, kFlushFileSystem, kCarryOwner, kCarryMode,
    kListAttributes, kReadAttribute, kWriteAttribute, kIdentity,
    kDelete, kReplace, kFlushFolder, kMakeFolder,
    kWriteOutput, kBreakKeys, kKeyboard, kDiscardKeys, kReadKey,
    kChangeFolder, kCurrentFolder, kMayWrite, kRename, kFolderHolder,
    kBorn, kOtherWriters,
    kCount
};

class Os {
public:
    virtual ~Os() = default;
    // Asked before every operation of the default Os: ok lets it go to the
    // host, a fault fails it without reaching the host. The one place where
    // a test injects a fault.
    virtual Status Before(Call) { return {}; }

    // The folder. `at` names a folder relative to the current one ("" for
    // the current folder itself).
    virtual Status OpenFolder(std::string_view at, Handle* folder);
    // One run at a time in a folder: kSharing while another holds it. The
    // guard goes with the process and leaves nothing behind on disk.
    virtual Status LockFolder(Handle folder);
    // The process that holds the folder's guard, where the host can tell
    // (kUnsupported where it cannot); 0 when none is seen.
    virtual Status FolderHolder(Handle folder, long* process);
    // Entry names in the host's order, "." and ".." left out.
    virtual Status ListFolder(Handle folder, std::vector<std::string>* names);
    // The entry itself, never what a link points to; kNotFound when absent.
    // The name "." looks up the folder.
    virtual Status LookUp(Handle folder, const std::string& name, EntryInfo* info);
    // A new folder, readable by its owner only: what goes in it is the
    // users' data.
    virtual Status MakeFolder(Handle folder, const std::string& name);
    // The working folder: another one for the rest of the program, and its
    // full path.
    virtual Status ChangeFolder(std::string_view path);
    virtual Status CurrentFolder(std::string* path);
    // Whether whoever runs this may make and remove entries in the folder.
    virtual Status MayWrite(Handle folder, bool* may);

    // Files. OpenFile opens an existing entry for reading, never through a
    // link (kLink) and without waiting on a FIFO, and keeps writers out
    // where the host can. CreateFile makes a fresh file for writing,
    // exclusively (kExists when the name is taken, a link included); a
    // private one is readable by its owner only until CarryMode says
    // otherwise, a shared one takes the host's defaults for a new file.
    enum class Access : std::uint8_t { kPrivate, kShared };
    virtual Status OpenFile(Handle folder, const std::string& name, Handle* file);
    virtual Status CreateFile(Handle folder, const std::string& name, Handle* file,
                              Access access = Access::kPrivate);
    // A fresh file as CreateFile's private one makes it, but born with the
    // protection of the open file `like` where the host carries protection
    // at creation (Windows: its access list, and its owner where whoever
    // runs this may give it): never exposed in between, never patched
    // afterwards. kCannotCarry when that protection cannot be read or
    // given, before the file exists. Counted and failed as kCreateFile.
    virtual Status CreateFileLike(Handle folder, const std::string& name, Handle like, Handle* file);
    virtual Status Read(Handle file, void* buffer, std::size_t size, std::size_t* got);
    virtual Status Write(Handle file, const void* buffer, std::size_t size, std::size_t* wrote);
    virtual Status SeekTo(Handle file, std::int64_t offset);
    // The first stretch of the file's data at or after `from`, [*start,
    // *end): what lies outside every such stretch is a hole that reads as
    // zeros and takes no room. *start == *end == `from` when only a hole (or
    // nothing) follows. kUnsupported where the host cannot tell holes from
    // data, and then every byte counts as data. May move the file's position.
    // Counted and failed as kSeek.
    virtual Status NextData(Handle file, std::int64_t from, std::int64_t* start, std::int64_t* end);
    virtual Status FileInfo(Handle file, EntryInfo* info);
    // When the open entry was made, in nanoseconds since 1970, where the host
    // keeps it and its ids may be given again (kUnsupported otherwise: on
    // Windows, whose NTFS ids change when reused). With the entry's id it
    // tells a folder from one made later under the same numbers.
    virtual Status Born(Handle file, std::int64_t* nanoseconds);
    // Who besides its owner may write the open entry.
    virtual Status OtherWriters(Handle file, Writers* writers);
    // The handle is let go whatever the outcome.
    virtual Status Close(Handle file);
    // Makes a file's content durable; kUnsupported where the file itself
    // cannot be flushed, and then FlushFileSystem flushes all of its disk.
    virtual Status FlushFile(Handle file);
    virtual Status FlushFileSystem(Handle file);
    // Gives `file` the owner and group of `like`, where the host carries them.
    virtual Status CarryOwner(Handle file, const EntryInfo& like);
    // Gives `file` the permissions or attributes of `like`, always keeping
    // it writable by its owner.
    virtual Status CarryMode(Handle file, const EntryInfo& like);
    // Extended attributes (POSIX: ACLs among them) or the security
    // descriptor's access list (Windows), as named byte strings.
    virtual Status ListAttributes(Handle file, std::vector<std::string>* names);
    virtual Status ReadAttribute(Handle file, const std::string& name, std::vector<unsigned char>* value);
    virtual Status WriteAttribute(Handle file, const std::string& name, const std::vector<unsigned char>& value);
    virtual Status GetIdentity(Identity* identity);

    // Changes to the folder's entries. Delete removes a file entry, never a
    // folder. Replace gives `from` the name `to` in one atomic step, taking
    // the place of a file of that name. FlushFolder makes those changes
    // durable (kUnsupported where the file system cannot).
    virtual Status Delete(Handle folder, const std::string& name);
    virtual Status Replace(Handle folder, const std::string& from, const std::string& to);
    // Gives `from` the name `to` only while no entry bears it (kExists
    // otherwise): never takes another file's place, whoever made it.
    virtual Status Rename(Handle folder, const std::string& from, const std::string& to);
    virtual Status FlushFolder(Handle folder);

    // The console: standard input and output.
    virtual bool IsConsole(Stream stream);
    virtual Status WriteOutput(const void* bytes, std::size_t size, std::size_t* wrote);
    // Standard error: messages for whoever reads a log.
    virtual Status WriteErrorOutput(const void* bytes, std::size_t size, std::size_t* wrote);
    virtual void ClearScreen();
    virtual void SetColour7();
    // true: the break keys (and a closed output, a file-size limit) neither
    // interrupt nor end the program; false: as they were.
    virtual Status IgnoreBreakKeys(bool ignore);
    // true: every key is a key, Ctrl-C included, without echo; false: as it was.
    virtual Status RawKeyboard(bool raw);
    virtual Status DiscardKeys();
    virtual Status ReadKey(char* key);

    // The clock: the local date and time.
    virtual LocalTime Now();
    virtual std::chrono::year_month_day Today();
    virtual void Pause(std::chrono::milliseconds duration);
};

Os& Host();
Os* SetHost(Os* os);

// How long a transient hold is waited out, in all, before kSharing stands.
inline constexpr std::chrono::milliseconds kPatience{2000};

// The command tail. POSIX: the arguments after the program name joined with
// single blanks; Windows: the raw text after the program name, as typed.
// Either way cut at the first carriage return.
std::string CommandTail(int argc, const char* const* argv);

// Where this program's image was loaded: the same for a whole run.
std::uintptr_t LoadAddress();

// The program's arguments after its name, in UTF-8: on Windows taken from
// the host's UTF-16 command line (so any Unicode path comes through), unless
// argv is words a caller in the program made up, which are taken as they are.
std::vector<std::string> Arguments(int argc, const char* const* argv);

// Paths as the host writes them, in UTF-8. Windows takes '\' and '/' alike,
// drive letters ("D:\Morvane") and UNC paths ("\\server\share\Morvane").
// Whether `path` names its place without the current folder's help (Windows:
// a drive or a root, which the host then settles).
bool IsAbsolutePath(std::string_view path);
// `name` below `folder`, with the host's separator.
std::string JoinPath(std::string_view folder, std::string_view name);
// A path's folder and its last name. The folder keeps a root whole ("/",
// "C:\"); it is empty when the path names an entry of the current folder.
struct PathParts {
    std::string folder;
    std::string name;
};
PathParts SplitPath(std::string_view path);
// A path as the host shows it to an operator (Windows: '\' throughout).
std::string NativePath(std::string_view path);
// Whether a word asks for help the host's own way ("/?" on Windows).
bool AsksForHelp(std::string_view word);
// The end of a line of text here: CR LF on Windows, LF elsewhere.
std::string_view LineEnd();
// Text with LF line ends, ended the host's way.
std::string HostLines(std::string_view text);

// The console, on the seam. Lines go to standard output with a carriage
// return and line feed; clearing and colour reach a console only, so a
// redirected output receives nothing but the lines. Output errors are not
// the run's concern: the files are its work, and a closed pipe must not stop
// it half way.
class Console {
public:
    Console();
    bool OutputIsTerminal() const { return output_terminal_; }
    bool InputIsTerminal() const { return input_terminal_; }
    void ClearScreen();
    void SetTextColour7();
    void PrintLine(std::string_view text);
    void WriteRaw(std::string_view bytes);

private:
    bool output_terminal_;
    bool input_terminal_;
};

// The keyboard of a console on standard input, raw for the life of the
// object; put back at the end.
class RawKeyboard {
public:
    RawKeyboard();
    ~RawKeyboard();
    RawKeyboard(const RawKeyboard&) = delete;
    RawKeyboard& operator=(const RawKeyboard&) = delete;
    // Discards what was typed so far, then waits for one key.
    void WaitForKey();

private:
    bool raw_ = false;
};

}  // namespace platform
