// The POSIX backend (Linux): the seam's operations as system calls on
// descriptors, errno turned into faults by one table.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/platform.hpp"

extern "C" char __executable_start;  // set by the linker at the image's start

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace platform {
namespace {

int Fd(Handle handle) { return static_cast<int>(handle.value); }
Handle FromFd(long fd) { return Handle{static_cast<std::intptr_t>(fd)}; }

// Restarts a call that a signal interrupted; -1/errno becomes a fault.
template <typename F>
Status Retry(F call, long* result = nullptr) {
    for (;;) {
        long got = static_cast<long>(call());
        if (got >= 0) {
            if (result != nullptr) *result = got;
            return {};
        }
        if (errno != EINTR) return Failed(errno);
    }
}

EntryInfo Describe(const struct stat& st) {
    EntryInfo info;
    if (S_ISREG(st.st_mode)) info.kind = EntryKind::kFile;
    else if (S_ISDIR(st.st_mode)) info.kind = EntryKind::kFolder;
    else if (S_ISLNK(st.st_mode)) info.kind = EntryKind::kLink;
    else info.kind = EntryKind::kOther;
    info.read_only = (st.st_mode & S_IWUSR) == 0;
    info.size = static_cast<std::int64_t>(st.st_size);
    info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    info.owner = st.st_uid;
    info.group = st.st_gid;
    info.permissions = st.st_mode & 07777;
    info.hands_down_group = S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID) != 0;
    return info;
}

// The break keys, a closed pipe and a file-size limit: ignored for a run
// (the write that passes the limit then fails with EFBIG, and the run
// reports it), put back afterwards.
constexpr int kQuietSignals[] = {SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ};
struct sigaction saved_signals[std::size(kQuietSignals)];
bool signals_saved[std::size(kQuietSignals)];

struct termios saved_terminal;
bool terminal_saved = false;

}  // namespace

Fault FaultOfNative(long native) {
    switch (native) {
        case 0: return Fault::kNone;
        case ENOENT: return Fault::kNotFound;
        case ENOTDIR: return Fault::kPathNotFound;
        case EACCES:
        case EPERM: return Fault::kAccessDenied;
        case EEXIST: return Fault::kExists;
        case EISDIR: return Fault::kIsFolder;
        case ENOTEMPTY: return Fault::kNotEmpty;
        case ENOSPC:
        case EDQUOT: return Fault::kNoSpace;
        case EFBIG: return Fault::kFileTooLarge;
        case EROFS: return Fault::kWriteProtected;
        case EWOULDBLOCK:
        case EDEADLK:
        case ENOLCK: return Fault::kSharing;
        case ETXTBSY:
        case EBUSY: return Fault::kBusy;
        case EXDEV: return Fault::kCrossDevice;
        case EIO: return Fault::kIo;
        case ENOMEDIUM:
        case ETIMEDOUT:  // a network drive that stopped answering
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENETDOWN:
        case ENETUNREACH:
        case ENOLINK:
        case ECOMM: return Fault::kNotReady;
        case EMEDIUMTYPE: return Fault::kUnknownMedia;
        case ENXIO:
        case ENODEV: return Fault::kNoDevice;
        case ENOMEM: return Fault::kNoMemory;
        case EINVAL:
        case ENOTSUP: return Fault::kUnsupported;
        case ELOOP: return Fault::kLink;
        case EOVERFLOW:
        case ESPIPE: return Fault::kBadPosition;
        case ERANGE:
        case E2BIG: return Fault::kRange;
        case ENODATA: return Fault::kNotFound;
        default: return Fault::kOther;
    }
}

Status Os::OpenFolder(std::string_view at, Handle* folder) {
    if (Status refused = Before(Call::kOpenFolder); !refused.ok()) return refused;
    std::string path = at.empty() ? std::string(".") : std::string(at);
    long fd = 0;
    Status status = Retry([&] { return ::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, &fd);
    if (status.ok()) *folder = FromFd(fd);
    return status;
}

Status Os::LockFolder(Handle folder) {
    if (Status refused = Before(Call::kLockFolder); !refused.ok()) return refused;
    return Retry([&] { return ::flock(Fd(folder), LOCK_EX | LOCK_NB); });
}

Status Os::ListFolder(Handle folder, std::vector<std::string>* names) {
    if (Status refused = Before(Call::kListFolder); !refused.ok()) return refused;
    names->clear();
    if (::lseek(Fd(folder), 0, SEEK_SET) < 0) return Failed(errno);
    alignas(8) char buffer[8192];
    for (;;) {
        long got = 0;
        Status status = Retry([&] { return ::syscall(SYS_getdents64, Fd(folder), buffer, sizeof buffer); }, &got);
        if (!status.ok()) return status;
        if (got == 0) return {};
        for (long at = 0; at < got;) {
            // dirent64: ino (8), off (8), reclen (2), type (1), name.
            std::uint16_t length;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            if (length == 0 || at + length > got) return Failed(EIO);
            const char* name = buffer + at + 19;
            std::size_t name_length = ::strnlen(name, static_cast<std::size_t>(length) - 19);
            std::string_view entry(name, name_length);
            if (entry != "." && entry != "..") names->emplace_back(entry);
            at += length;
        }
    }
}

Status Os::LookUp(Handle folder, const std::string& name, EntryInfo* info) {
    if (Status refused = Before(Call::kLookUp); !refused.ok()) return refused;
    struct stat st {};
    Status status = Retry([&] { return ::fstatat(Fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW); });
    if (status.ok()) *info = Describe(st);
    return status;
}

Status Os::MakeFolder(Handle folder, const std::string& name) {
    if (Status refused = Before(Call::kMakeFolder); !refused.ok()) return refused;
    // Private: what goes in it is the users' data.
    return Retry([&] { return ::mkdirat(Fd(folder), name.c_str(), 0700); });
}

Status Os::ChangeFolder(std::string_view path) {
    if (Status refused = Before(Call::kChangeFolder); !refused.ok()) return refused;
    std::string text(path);
    return Retry([&] { return ::chdir(text.c_str()); });
}

Status Os::CurrentFolder(std::string* path) {
    if (Status refused = Before(Call::kCurrentFolder); !refused.ok()) return refused;
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            *path = buffer.data();
            return {};
        }
        if (errno != ERANGE) return Failed(errno);
        buffer.resize(buffer.size() * 2);
    }
}

Status Os::MayWrite(Handle folder, bool* may) {
    if (Status refused = Before(Call::kMayWrite); !refused.ok()) return refused;
    if (::faccessat(Fd(folder), ".", W_OK | X_OK, AT_EACCESS) == 0) {
        *may = true;
        return {};
    }
    if (errno == EACCES || errno == EROFS || errno == EPERM) {
        *may = false;
        return {};
    }
    return Failed(errno);
}

Status Os::OpenFile(Handle folder, const std::string& name, Handle* file) {
    if (Status refused = Before(Call::kOpenFile); !refused.ok()) return refused;
    long fd = 0;
    Status status = Retry(
        [&] { return ::openat(Fd(folder), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); }, &fd);
    if (status.ok()) *file = FromFd(fd);
    return status;
}

Status Os::CreateFile(Handle folder, const std::string& name, Handle* file, Access access) {
    if (Status refused = Before(Call::kCreateFile); !refused.ok()) return refused;
    const mode_t mode = access == Access::kPrivate ? 0600 : 0666;
    long fd = 0;
    Status status = Retry(
        [&] {
            return ::openat(Fd(folder), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        },
        &fd);
    if (status.ok()) *file = FromFd(fd);
    return status;
}

Status Os::Read(Handle file, void* buffer, std::size_t size, std::size_t* got) {
    if (Status refused = Before(Call::kRead); !refused.ok()) return refused;
    long n = 0;
    Status status = Retry([&] { return ::read(Fd(file), buffer, size); }, &n);
    *got = status.ok() ? static_cast<std::size_t>(n) : 0;
    return status;
}

Status Os::Write(Handle file, const void* buffer, std::size_t size, std::size_t* wrote) {
    if (Status refused = Before(Call::kWrite); !refused.ok()) return refused;
    long n = 0;
    Status status = Retry([&] { return ::write(Fd(file), buffer, size); }, &n);
    *wrote = status.ok() ? static_cast<std::size_t>(n) : 0;
    return status;
}

Status Os::SeekTo(Handle file, std::int64_t offset) {
    if (Status refused = Before(Call::kSeek); !refused.ok()) return refused;
    if (::lseek(Fd(file), static_cast<off_t>(offset), SEEK_SET) < 0) return Failed(errno);
    return {};
}

Status Os::FileInfo(Handle file, EntryInfo* info) {
    if (Status refused = Before(Call::kFileInfo); !refused.ok()) return refused;
    struct stat st {};
    Status status = Retry([&] { return ::fstat(Fd(file), &st); });
    if (status.ok()) *info = Describe(st);
    return status;
}

Status Os::Close(Handle file) {
    if (Status refused = Before(Call::kClose); !refused.ok()) {
        ::close(Fd(file));  // the handle is let go whatever the outcome
        return refused;
    }
    // A close interrupted by a signal has released the descriptor already on
    // Linux; retrying could close a descriptor that another open reused.
    return ::close(Fd(file)) == 0 || errno == EINTR ? Status{} : Failed(errno);
}

Status Os::FlushFile(Handle file) {
    if (Status refused = Before(Call::kFlushFile); !refused.ok()) return refused;
    return Retry([&] { return ::fsync(Fd(file)); });
}

Status Os::FlushFileSystem(Handle file) {
    if (Status refused = Before(Call::kFlushFileSystem); !refused.ok()) return refused;
    return Retry([&] { return ::syncfs(Fd(file)); });
}

Status Os::CarryOwner(Handle file, const EntryInfo& like) {
    if (Status refused = Before(Call::kCarryOwner); !refused.ok()) return refused;
    struct stat own {};
    if (Status status = Retry([&] { return ::fstat(Fd(file), &own); }); !status.ok()) return status;
    if (own.st_uid == like.owner && own.st_gid == like.group) return {};
    return Retry([&] { return ::fchown(Fd(file), like.owner, like.group); });
}

Status Os::CarryMode(Handle file, const EntryInfo& like) {
    if (Status refused = Before(Call::kCarryMode); !refused.ok()) return refused;
    return Retry([&] { return ::fchmod(Fd(file), static_cast<mode_t>((like.permissions & 07777) | S_IWUSR)); });
}

Status Os::ListAttributes(Handle file, std::vector<std::string>* names) {
    if (Status refused = Before(Call::kListAttributes); !refused.ok()) return refused;
    names->clear();
    std::vector<char> list;
    for (;;) {
        long size = 0;
        if (Status status = Retry([&] { return ::flistxattr(Fd(file), nullptr, 0); }, &size); !status.ok()) {
            return status;
        }
        if (size == 0) return {};
        list.resize(static_cast<std::size_t>(size));
        long got = ::flistxattr(Fd(file), list.data(), list.size());
        if (got < 0 && (errno == ERANGE || errno == EINTR)) continue;  // the list grew in between
        if (got < 0) return Failed(errno);
        list.resize(static_cast<std::size_t>(got));
        break;
    }
    for (std::size_t at = 0; at < list.size();) {
        std::size_t length = ::strnlen(list.data() + at, list.size() - at);
        if (length > 0) names->emplace_back(list.data() + at, length);
        at += length + 1;
    }
    return {};
}

Status Os::ReadAttribute(Handle file, const std::string& name, std::vector<unsigned char>* value) {
    if (Status refused = Before(Call::kReadAttribute); !refused.ok()) return refused;
    for (;;) {
        long size = 0;
        Status status = Retry([&] { return ::fgetxattr(Fd(file), name.c_str(), nullptr, 0); }, &size);
        if (!status.ok()) return status;
        value->resize(static_cast<std::size_t>(size));
        long got = ::fgetxattr(Fd(file), name.c_str(), value->data(), value->size());
        if (got < 0 && (errno == ERANGE || errno == EINTR)) continue;
        if (got < 0) return Failed(errno);
        value->resize(static_cast<std::size_t>(got));
        return {};
    }
}

Status Os::WriteAttribute(Handle file, const std::string& name, const std::vector<unsigned char>& value) {
    if (Status refused = Before(Call::kWriteAttribute); !refused.ok()) return refused;
    return Retry([&] { return ::fsetxattr(Fd(file), name.c_str(), value.data(), value.size(), 0); });
}

Status Os::GetIdentity(Identity* identity) {
    if (Status refused = Before(Call::kIdentity); !refused.ok()) return refused;
    identity->carries_owner = true;
    identity->user = ::geteuid();
    identity->group = ::getegid();
    identity->privileged = identity->user == 0;
    int count = ::getgroups(0, nullptr);
    if (count < 0) return Failed(errno);
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    count = ::getgroups(count, groups.data());
    if (count < 0) return Failed(errno);
    identity->groups.assign(groups.begin(), groups.begin() + count);
    return {};
}

Status Os::Delete(Handle folder, const std::string& name) {
    if (Status refused = Before(Call::kDelete); !refused.ok()) return refused;
    return Retry([&] { return ::unlinkat(Fd(folder), name.c_str(), 0); });
}

Status Os::Replace(Handle folder, const std::string& from, const std::string& to) {
    if (Status refused = Before(Call::kReplace); !refused.ok()) return refused;
    return Retry([&] { return ::renameat(Fd(folder), from.c_str(), Fd(folder), to.c_str()); });
}

Status Os::Rename(Handle folder, const std::string& from, const std::string& to) {
    if (Status refused = Before(Call::kRename); !refused.ok()) return refused;
    long done = 0;
    Status status = Retry(
        [&] { return ::syscall(SYS_renameat2, Fd(folder), from.c_str(), Fd(folder), to.c_str(), RENAME_NOREPLACE); },
        &done);
    if (status.native != EINVAL && status.native != ENOSYS) return status;
    // A file system without the flag: a second name, taken only when free,
    // then the first let go.
    if (Status linked = Retry([&] { return ::linkat(Fd(folder), from.c_str(), Fd(folder), to.c_str(), 0); });
        !linked.ok()) {
        return linked;
    }
    return Retry([&] { return ::unlinkat(Fd(folder), from.c_str(), 0); });
}

Status Os::FlushFolder(Handle folder) {
    if (Status refused = Before(Call::kFlushFolder); !refused.ok()) return refused;
    return Retry([&] { return ::fsync(Fd(folder)); });
}

bool Os::IsConsole(Stream stream) {
    return ::isatty(stream == Stream::kInput ? STDIN_FILENO : STDOUT_FILENO) == 1;
}

Status Os::WriteOutput(const void* bytes, std::size_t size, std::size_t* wrote) {
    if (Status refused = Before(Call::kWriteOutput); !refused.ok()) return refused;
    long n = 0;
    Status status = Retry([&] { return ::write(STDOUT_FILENO, bytes, size); }, &n);
    *wrote = status.ok() ? static_cast<std::size_t>(n) : 0;
    return status;
}

Status Os::WriteErrorOutput(const void* bytes, std::size_t size, std::size_t* wrote) {
    if (Status refused = Before(Call::kWriteOutput); !refused.ok()) return refused;
    long n = 0;
    Status status = Retry([&] { return ::write(STDERR_FILENO, bytes, size); }, &n);
    *wrote = status.ok() ? static_cast<std::size_t>(n) : 0;
    return status;
}

void Os::ClearScreen() {
    constexpr std::string_view kClear = "\x1b[H\x1b[2J";
    std::size_t wrote;
    Host().WriteOutput(kClear.data(), kClear.size(), &wrote);
}

void Os::SetColour7() {
    // Light grey on the background in use: the terminal's default foreground.
    constexpr std::string_view kColour7 = "\x1b[39m";
    std::size_t wrote;
    Host().WriteOutput(kColour7.data(), kColour7.size(), &wrote);
}

Status Os::IgnoreBreakKeys(bool ignore) {
    if (Status refused = Before(Call::kBreakKeys); !refused.ok()) return refused;
    Status result;
    for (std::size_t i = 0; i < std::size(kQuietSignals); ++i) {
        if (ignore) {
            struct sigaction quiet {};
            quiet.sa_handler = SIG_IGN;
            sigemptyset(&quiet.sa_mask);
            signals_saved[i] = ::sigaction(kQuietSignals[i], &quiet, &saved_signals[i]) == 0;
            if (!signals_saved[i]) result = Failed(errno);
        } else if (signals_saved[i]) {
            ::sigaction(kQuietSignals[i], &saved_signals[i], nullptr);
            signals_saved[i] = false;
        }
    }
    return result;
}

Status Os::RawKeyboard(bool raw) {
    if (Status refused = Before(Call::kKeyboard); !refused.ok()) return refused;
    if (!raw) {
        if (!terminal_saved) return {};
        terminal_saved = false;
        return Retry([&] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal); });
    }
    if (Status status = Retry([&] { return ::tcgetattr(STDIN_FILENO, &saved_terminal); }); !status.ok()) {
        return status;
    }
    terminal_saved = true;
    struct termios keys = saved_terminal;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    keys.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    return Retry([&] { return ::tcsetattr(STDIN_FILENO, TCSANOW, &keys); });
}

Status Os::DiscardKeys() {
    if (Status refused = Before(Call::kDiscardKeys); !refused.ok()) return refused;
    return Retry([&] { return ::tcflush(STDIN_FILENO, TCIFLUSH); });
}

Status Os::ReadKey(char* key) {
    if (Status refused = Before(Call::kReadKey); !refused.ok()) return refused;
    return Retry([&] { return ::read(STDIN_FILENO, key, 1); });
}

LocalTime Os::Now() {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

void Os::Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::string CommandTail(int argc, const char* const* argv) {
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail += ' ';
        tail += argv[i];
    }
    if (auto cr = tail.find('\r'); cr != std::string::npos) tail.resize(cr);
    return tail;
}

std::uintptr_t LoadAddress() { return reinterpret_cast<std::uintptr_t>(&__executable_start); }

}  // namespace platform
