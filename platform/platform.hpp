// platform: the host layer. Everything this program asks of Linux passes
// through one Os object, so that a test can stand in for the host and make any
// call fail on purpose, at an exact point (the Nth call of a kind).
//
// Contract
// - Each system call of the seam returns its result (>= 0) or -errno; it never
//   throws and never sets errno for the caller to read later.
// - Host() is the Os in force; SetHost swaps it and returns the previous one.
//   The default Os makes the real calls, restarting those that a signal
//   interrupts (EINTR).
// - The console, clock and command-line helpers below are built on the seam.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The kinds of host call, for counting and for failing one on purpose.
enum class Call : int {
    kOpen, kClose, kRead, kWrite, kSeek, kStat, kStatAt, kUnlink, kRename,
    kSync, kChmod, kChown, kLock, kListDir, kIsTerminal, kGetTerm, kSetTerm,
    kFlushInput, kSignal, kSyncFileSystem, kListXattr, kGetXattr, kSetXattr,
    kIdentity, kChangeDir, kMakeDir, kAccess, kCurrentDir, kCount
};

// Who the run acts as: the owner and group a new file gets, and the groups a
// file may be handed to.
struct Identity {
    uid_t user = 0;
    gid_t group = 0;
    std::vector<gid_t> groups;
};

// A moment on the local clock, to the second.
struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The working folder, for the calls that take a folder descriptor.
extern const int kCurrentFolder;

class Os {
public:
    virtual ~Os() = default;
    // Asked before every call of the default Os: 0 lets the call go to the
    // host, -errno fails it with that error without reaching the host. The
    // one place where a test injects a fault.
    virtual long Before(Call) { return 0; }
    virtual long Open(int dirfd, const char* path, int flags, mode_t mode);
    virtual long Close(int fd);
    virtual long Read(int fd, void* buffer, std::size_t size);
    virtual long Write(int fd, const void* buffer, std::size_t size);
    virtual long Seek(int fd, off_t offset, int whence, off_t* position);
    virtual long Stat(int fd, struct stat* info);
    virtual long StatAt(int dirfd, const char* path, struct stat* info, int flags);
    virtual long Unlink(int dirfd, const char* path, int flags);
    virtual long Rename(int dirfd, const char* from, const char* to);
    virtual long Sync(int fd);
    virtual long Chmod(int fd, mode_t mode);
    virtual long Chown(int fd, uid_t owner, gid_t group);
    virtual long Lock(int fd, int operation);
    // Raw directory entries (Linux dirent64 records) from the fd's position.
    virtual long ListDir(int fd, void* buffer, std::size_t size);
    virtual long IsTerminal(int fd);  // 1 terminal, 0 not
    virtual long GetTerm(int fd, struct termios* state);
    virtual long SetTerm(int fd, const struct termios* state);
    virtual long FlushInput(int fd);
    virtual long Signal(int signal, const struct sigaction* action, struct sigaction* previous);
    virtual long ChangeDir(const char* path);
    // The working folder's absolute path.
    virtual long CurrentDir(std::string& path);
    virtual long MakeDir(int dirfd, const char* path, mode_t mode);
    // 0 when the caller (by its effective ids) may write `path`.
    virtual long AccessWrite(int dirfd, const char* path);
    // Commits everything of the file system that holds fd to disk.
    virtual long SyncFileSystem(int fd);
    // Extended attributes: names as NUL-separated list, values as bytes. A
    // size of 0 asks for the size needed.
    virtual long ListXattr(int fd, char* names, std::size_t size);
    virtual long GetXattr(int fd, const char* name, void* value, std::size_t size);
    virtual long SetXattr(int fd, const char* name, const void* value, std::size_t size);
    virtual long GetIdentity(Identity* identity);
    // Today's date on the local calendar.
    virtual std::chrono::year_month_day Today();
    // Now on the local clock.
    virtual LocalTime Now();
    virtual void Pause(std::chrono::milliseconds duration);
};

Os& Host();
Os* SetHost(Os* os);

// Names of the entries of a directory, "." and ".." left out, in the order the
// file system gives them. Returns -errno on failure, else 0.
long ListNames(int dirfd, std::vector<std::string>& names);

// Opening shapes for callers that keep no operating-system headers of their
// own; each is one Open through the seam and returns a descriptor or -errno.
// A folder, for reading its entries and for the calls relative to it.
long OpenFolder(int dirfd, const char* path);
// An entry for reading, never through a symbolic link, never blocking on a
// FIFO.
long OpenForReading(int dirfd, const char* path);
// A new file for writing: created exclusively, never through a link.
long CreateNew(int dirfd, const char* path, mode_t mode);
// An entry's own status (a link is described, not followed).
long StatEntry(int dirfd, const char* path, struct stat* info);
inline bool IsPlainFile(const struct stat& info) { return S_ISREG(info.st_mode); }
inline bool IsFolder(const struct stat& info) { return S_ISDIR(info.st_mode); }
inline bool OwnerMayWrite(const struct stat& info) { return (info.st_mode & S_IWUSR) != 0; }

// The command tail: the arguments after the program name joined with single
// blanks, cut at the first carriage return.
std::string CommandTail(int argc, const char* const* argv);

// The console: standard input and output. Lines go to standard output with a
// carriage return and line feed; clearing and colour reach a terminal only,
// so a redirected output receives nothing but the lines. Output errors are
// not the run's concern: the files are its work, and a closed pipe must not
// stop it half way (SIGPIPE is ignored for the run).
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

// The keyboard of a terminal on standard input, raw and without echo for
// the life of the object: every key, Ctrl-C and Ctrl-\ included, is a key
// and not a signal. The terminal's state is put back at the end.
class RawKeyboard {
public:
    RawKeyboard();
    ~RawKeyboard();
    RawKeyboard(const RawKeyboard&) = delete;
    RawKeyboard& operator=(const RawKeyboard&) = delete;
    // Discards what was typed so far, then waits for one key.
    void WaitForKey();

private:
    struct termios saved_ {};
    bool have_state_ = false;
};

}  // namespace platform
