// The POSIX backend (Linux): the seam's operations as system calls on
// descriptors, errno turned into faults by one table.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/host.hpp"
#include "platform/platform.hpp"

// Filled in by the linker; LoadAddress takes its address as the start of the loaded image, which
// stays the same for the whole run.
extern "C" char __executable_start;  // set by the linker at the image's start

#ifndef RENAME_NOREPLACE
// Kept as the kernel's flag value for renameat2, so Rename can ask for a no-replace rename through
// syscall without relying on a libc wrapper.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace platform {
namespace {

// Handles hold file descriptors as they are. An invalid handle's -1 reaches the system call
// unchanged and fails there with EBADF.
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

// Maps a stat record onto the host-neutral EntryInfo. read_only looks only at the owner's write
// bit, so a 0444 file is read-only even for root. modified joins seconds and nanoseconds: tv_sec 2
// and tv_nsec 5 give 2'000'000'005. The id pairs device with inode.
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
// Indexed in step with kQuietSignals: entry i holds the action that signal i had before
// IgnoreBreakKeys(true). signals_saved[i] says whether that entry may be put back.
struct sigaction saved_signals[std::size(kQuietSignals)];
bool signals_saved[std::size(kQuietSignals)];

// The terminal settings from before RawKeyboard(true). terminal_saved keeps RawKeyboard(false)
// from writing back a record that was never filled.
struct termios saved_terminal;
bool terminal_saved = false;

}  // namespace

// EWOULDBLOCK is what flock with LOCK_NB gives while another process holds the guard, so
// LockFolder reports kSharing as the seam promises. ENODATA, a missing extended attribute, reads
// as kNotFound. EINVAL reads as kUnsupported. Codes that are not listed become kOther.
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

namespace host {

// An empty `at` becomes ".", the current folder. Any other text is taken relative to the current
// folder through AT_FDCWD. O_DIRECTORY fails the open with ENOTDIR (kPathNotFound) when the name
// is not a folder.
Status OpenFolder(std::string_view at, Handle* folder) {
    std::string path = at.empty() ? std::string(".") : std::string(at);
    long fd = 0;
    Status status = Retry([&] { return ::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, &fd);
    if (status.ok()) *folder = FromFd(fd);
    return status;
}

// Takes an exclusive flock on the folder's descriptor. LOCK_NB gives EWOULDBLOCK instead of
// waiting. The lock belongs to the open descriptor, so it goes away when the descriptor is closed
// or the process ends.
Status LockFolder(Handle folder) {
    return Retry([&] { return ::flock(Fd(folder), LOCK_EX | LOCK_NB); });
}

// Finds the guard's holder in /proc/locks. A line counts only if it is an FLOCK lock on the same
// device (major and minor) and inode as the folder. Lines held by this process are skipped. When
// no line matches, the result is ok with 0.
Status FolderHolder(Handle folder, long* process) {
    *process = 0;
    struct stat st {};
    if (::fstat(Fd(folder), &st) != 0) return Failed(errno);
    // The kernel's table of locks: "N: FLOCK ADVISORY WRITE pid mj:mn:inode ...".
    int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    // A host without /proc/locks, or one that refuses to open it, has no way to tell the holder.
    if (fd < 0) return {Fault::kUnsupported, errno};
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        char kind[16] = {};
        long pid = 0;
        unsigned mj = 0, mn = 0;
        unsigned long long inode = 0;
        // Skips the lock number up to the colon and reads the kind. It then skips two words, reads
        // the pid, the device as two hex numbers and the inode in decimal. All five fields must
        // parse, or the line is ignored.
        if (std::sscanf(line.c_str(), "%*[^:]: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &mj, &mn, &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && inode == st.st_ino && mj == major(st.st_dev) &&
            mn == minor(st.st_dev) && pid != ::getpid()) {
            *process = pid;
            return {};
        }
    }
    return {};
}

// Reads raw getdents64 records. The descriptor is first put back to offset 0, so a second listing
// of the same handle starts from the beginning instead of returning nothing.
Status ListFolder(Handle folder, std::vector<std::string>* names) {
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
            // A zero record length would loop forever, and one that runs past the bytes read would
            // read outside the buffer. Either one is taken as a disk error.
            if (length == 0 || at + length > got) return Failed(EIO);
            const char* name = buffer + at + 19;
            // The name starts at byte 19 of the record. It is NUL-terminated inside the record's
            // padding, so strnlen is bounded by what is left of the record.
            std::size_t name_length = ::strnlen(name, static_cast<std::size_t>(length) - 19);
            std::string_view entry(name, name_length);
            if (entry != "." && entry != "..") names->emplace_back(entry);
            at += length;
        }
    }
}

Status LookUp(Handle folder, const std::string& name, EntryInfo* info) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link as kLink rather than its target. A missing name gives
    // ENOENT, which is kNotFound.
    Status status = Retry([&] { return ::fstatat(Fd(folder), name.c_str(), &st, AT_SYMLINK_NOFOLLOW); });
    if (status.ok()) *info = Describe(st);
    return status;
}

// Mode 0700 before the umask. A umask can only remove bits, so no one else gets access.
Status MakeFolder(Handle folder, const std::string& name) {
    // Private: what goes in it is the users' data.
    return Retry([&] { return ::mkdirat(Fd(folder), name.c_str(), 0700); });
}

Status ChangeFolder(std::string_view path) {
    std::string text(path);
    return Retry([&] { return ::chdir(text.c_str()); });
}

// getcwd fails with ERANGE when the buffer is too short. The buffer then doubles, 4096, 8192 and
// so on, until the path fits.
Status CurrentFolder(std::string* path) {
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

// Asks about the folder itself ("."). Write and search permission are both needed to make or
// remove entries. AT_EACCESS checks the effective ids. EACCES, EROFS and EPERM mean a plain "no";
// any other error fails the call.
Status MayWrite(Handle folder, bool* may) {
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

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW makes a link fail with
// ELOOP, which is kLink.
Status OpenFile(Handle folder, const std::string& name, Handle* file) {
    long fd = 0;
    Status status = Retry(
        [&] { return ::openat(Fd(folder), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); }, &fd);
    if (status.ok()) *file = FromFd(fd);
    return status;
}

// 0600 for a private file, 0666 for a shared one, both reduced by the umask. O_EXCL with
// O_NOFOLLOW fails with EEXIST on any existing name, a dangling link included.
Status CreateFile(Handle folder, const std::string& name, Handle* file, Os::Access access) {
    const mode_t mode = access == Os::Access::kPrivate ? 0600 : 0666;
    long fd = 0;
    Status status = Retry(
        [&] {
            return ::openat(Fd(folder), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        },
        &fd);
    if (status.ok()) *file = FromFd(fd);
    return status;
}

// The owner, group and mode are carried afterwards, by the calls that
// carry them (fchown, fchmod): a new file is private until then.
Status CreateFileLike(Handle folder, const std::string& name, Handle, Handle* file) {
    // `like` is not used on this host. The file starts private and CarryOwner and CarryMode give
    // it its final protection.
    return CreateFile(folder, name, file, Os::Access::kPrivate);
}

// One read call, which may return fewer bytes than asked. *got is 0 whenever the status is not ok.
Status Read(Handle file, void* buffer, std::size_t size, std::size_t* got) {
    long n = 0;
    Status status = Retry([&] { return ::read(Fd(file), buffer, size); }, &n);
    *got = status.ok() ? static_cast<std::size_t>(n) : 0;
    return status;
}

// One write call, which may write fewer bytes than asked. *wrote is 0 on failure.
Status Write(Handle file, const void* buffer, std::size_t size, std::size_t* wrote) {
    long n = 0;
    Status status = Retry([&] { return ::write(Fd(file), buffer, size); }, &n);
    *wrote = status.ok() ? static_cast<std::size_t>(n) : 0;
    return status;
}

Status SeekTo(Handle file, std::int64_t offset) {
    if (::lseek(Fd(file), static_cast<off_t>(offset), SEEK_SET) < 0) return Failed(errno);
    return {};
}

// Example: data at [0,4096), a hole at [4096,8192) and data at [8192,12288). From 5000, SEEK_DATA
// gives 8192 and SEEK_HOLE gives 12288, which end the stretch. The file's position is left at the
// hole.
Status NextData(Handle file, std::int64_t from, std::int64_t* start, std::int64_t* end) {
    const off_t data = ::lseek(Fd(file), static_cast<off_t>(from), SEEK_DATA);
    if (data < 0) {
        // Nothing but a hole from `from` to the end, or `from` at or past it.
        if (errno == ENXIO) {
            *start = *end = from;
            return {};
        }
        // EINVAL from SEEK_DATA is reported as kUnsupported, so the caller treats every byte as
        // data.
        return errno == EINVAL ? Status{Fault::kUnsupported, EINVAL} : Failed(errno);
    }
    const off_t hole = ::lseek(Fd(file), data, SEEK_HOLE);
    if (hole < 0) return Failed(errno);
    *start = data;
    *end = hole;
    return {};
}

Status FileInfo(Handle file, EntryInfo* info) {
    struct stat st {};
    Status status = Retry([&] { return ::fstat(Fd(file), &st); });
    if (status.ok()) *info = Describe(st);
    return status;
}

// statx with an empty path and AT_EMPTY_PATH describes the open descriptor itself. ENOSYS comes
// from a kernel without statx. The table would map it to kOther, so it is rewritten as
// kUnsupported here.
Status Born(Handle file, std::int64_t* nanoseconds) {
    struct statx st {};
    Status status =
        Retry([&] { return ::statx(Fd(file), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st); });
    if (status.native == ENOSYS) return {Fault::kUnsupported, ENOSYS};
    if (!status.ok()) return status;
    // A file system that keeps no birth time says so by leaving it out.
    if ((st.stx_mask & STATX_BTIME) == 0) return {Fault::kUnsupported, ENOTSUP};
    *nanoseconds = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec;
    return {};
}

// Starts from the group and other write bits. When the file has a POSIX access list, the list's
// entries decide who may write.
Status OtherWriters(Handle file, Writers* writers) {
    struct stat st {};
    if (Status status = Retry([&] { return ::fstat(Fd(file), &st); }); !status.ok()) return status;
    Writers found;
    found.group = (st.st_mode & S_IWGRP) != 0;
    found.others = (st.st_mode & S_IWOTH) != 0;
    // The access list as the kernel keeps it: a 4-byte version, then
    // entries of a 2-byte tag, 2-byte permissions and 4-byte id, little-endian.
    std::vector<unsigned char> list(4 + 8 * 64);
    long size = 0;
    for (;;) {
        Status got = Retry([&] { return ::fgetxattr(Fd(file), "system.posix_acl_access", list.data(), list.size()); },
                           &size);
        if (got.native == ERANGE) {
            list.resize(list.size() * 4);
            continue;
        }
        // No list, or a file system or kernel without them: only the mode bits count.
        if (got.native == ENODATA || got.native == ENOTSUP || got.native == ENOSYS) size = 0;
        else if (!got.ok()) return got;
        break;
    }
    if (size > 0) {
        // Reads a little-endian value of `bytes` bytes at `at`, starting from the highest byte.
        // For bytes 06 00 it gives 6.
        auto word = [&](std::size_t at, std::size_t bytes) {
            std::uint32_t value = 0;
            for (std::size_t i = bytes; i-- > 0;) value = value << 8 | list[at + i];
            return value;
        };
        constexpr std::uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                                kOther = 0x20, kWrite = 0x02;
        // A list this backend cannot read is taken as one that lets others in.
        if (size < 4 || (size - 4) % 8 != 0 || word(0, 4) != 2) {
            found.listed = true;
        } else {
            const std::size_t end = static_cast<std::size_t>(size);
            // With no mask entry, the named entries are limited by nothing.
            std::uint32_t mask = kWrite;
            for (std::size_t at = 4; at < end; at += 8) {
                if (word(at, 2) == kMask) mask = word(at + 2, 2);
            }
            // With a list the group's bits show its mask; the group's own
            // entry says what the group may do.
            found.group = false;
            for (std::size_t at = 4; at < end; at += 8) {
                const std::uint32_t tag = word(at, 2);
                const bool writes = (word(at + 2, 2) & kWrite) != 0;
                // Example: a user entry for another uid with permissions 6 counts as a listed
                // writer. If the mask is 4, the same entry does not count, because the mask takes
                // away its write bit. A user entry for the owner's own uid is ignored.
                if (tag == kUser && writes && (mask & kWrite) != 0 && word(at + 4, 4) != st.st_uid) found.listed = true;
                if (tag == kGroup && writes && (mask & kWrite) != 0) found.listed = true;
                if (tag == kGroupObj && writes && (mask & kWrite) != 0) found.group = true;
                if (tag == kOther && writes) found.others = true;
                // An unknown tag could grant anything, so it counts as a listed writer.
                if (tag != kUserObj && tag != kUser && tag != kGroupObj && tag != kGroup && tag != kMask &&
                    tag != kOther) {
                    found.listed = true;
                }
            }
        }
    }
    *writers = found;
    return {};
}

Status Close(Handle file) {
    // A close interrupted by a signal has released the descriptor already on
    // Linux; retrying could close a descriptor that another open reused.
    return ::close(Fd(file)) == 0 || errno == EINTR ? Status{} : Failed(errno);
}

Status FlushFile(Handle file) {
    return Retry([&] { return ::fsync(Fd(file)); });
}

// syncfs flushes the whole file system that holds the open file. This is the fallback when
// FlushFile is kUnsupported.
Status FlushFileSystem(Handle file) {
    return Retry([&] { return ::syncfs(Fd(file)); });
}

// fchown is called only when the owner or the group differs. When both already match, the call is
// skipped and nothing can fail.
Status CarryOwner(Handle file, const EntryInfo& like) {
    struct stat own {};
    if (Status status = Retry([&] { return ::fstat(Fd(file), &own); }); !status.ok()) return status;
    if (own.st_uid == like.owner && own.st_gid == like.group) return {};
    return Retry([&] { return ::fchown(Fd(file), like.owner, like.group); });
}

// 07777 keeps set-id and sticky bits along with the permissions. The owner's write bit is always
// added: `like` at 0444 gives 0644.
Status CarryMode(Handle file, const EntryInfo& like) {
    return Retry([&] { return ::fchmod(Fd(file), static_cast<mode_t>((like.permissions & 07777) | S_IWUSR)); });
}

// The first call asks only for the size of the list, the second fills it. If the list grew in
// between, ERANGE starts the pair again. The names come back NUL-separated, and empty pieces are
// skipped.
Status ListAttributes(Handle file, std::vector<std::string>* names) {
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

// Same two-step pattern as ListAttributes. The value is trimmed to what the second call actually
// returned.
Status ReadAttribute(Handle file, const std::string& name, std::vector<unsigned char>* value) {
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

Status WriteAttribute(Handle file, const std::string& name, const std::vector<unsigned char>& value) {
    return Retry([&] { return ::fsetxattr(Fd(file), name.c_str(), value.data(), value.size(), 0); });
}

// Root, effective uid 0, may give a file any owner. getgroups is called once to count the
// supplementary groups and once to fill them.
Status GetIdentity(Identity* identity) {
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

// Flags 0 make unlinkat refuse a folder. That keeps Delete to file entries only.
Status Delete(Handle folder, const std::string& name) {
    return Retry([&] { return ::unlinkat(Fd(folder), name.c_str(), 0); });
}

// renameat takes the place of an existing `to` in one atomic step.
Status Replace(Handle folder, const std::string& from, const std::string& to) {
    return Retry([&] { return ::renameat(Fd(folder), from.c_str(), Fd(folder), to.c_str()); });
}

// RENAME_NOREPLACE gives EEXIST when `to` exists. Any result other than EINVAL or ENOSYS is
// returned as it is.
Status Rename(Handle folder, const std::string& from, const std::string& to) {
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

// fsync on the folder's own descriptor makes its entry changes durable.
Status FlushFolder(Handle folder) {
    return Retry([&] { return ::fsync(Fd(folder)); });
}

bool IsConsole(Stream stream) {
    return ::isatty(stream == Stream::kInput ? STDIN_FILENO : STDOUT_FILENO) == 1;
}

Status WriteOutput(const void* bytes, std::size_t size, std::size_t* wrote) {
    long n = 0;
    Status status = Retry([&] { return ::write(STDOUT_FILENO, bytes, size); }, &n);
    *wrote = status.ok() ? static_cast<std::size_t>(n) : 0;
    return status;
}

Status WriteErrorOutput(const void* bytes, std::size_t size, std::size_t* wrote) {
    long n = 0;
    Status status = Retry([&] { return ::write(STDERR_FILENO, bytes, size); }, &n);
    *wrote = status.ok() ? static_cast<std::size_t>(n) : 0;
    return status;
}

void ClearScreen() {
    constexpr std::string_view kClear = "\x1b[H\x1b[2J";
    std::size_t wrote;
    Host().WriteOutput(kClear.data(), kClear.size(), &wrote);
}

void SetColour7() {
    // Light grey on the background in use: the terminal's default foreground.
    constexpr std::string_view kColour7 = "\x1b[39m";
    std::size_t wrote;
    Host().WriteOutput(kColour7.data(), kColour7.size(), &wrote);
}

// Each signal is handled on its own. A failed sigaction marks that signal unsaved and its error
// becomes the result, while the other signals are still handled. Restoring touches only the
// signals that were saved.
Status IgnoreBreakKeys(bool ignore) {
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

// ISIG off lets Ctrl-C arrive as a byte, and IEXTEN off lets the extended control keys through.
// IXON off passes the flow-control keys, and ICRNL off leaves Enter as a carriage return. VMIN 1
// with VTIME 0 makes each read wait for exactly one byte.
Status RawKeyboard(bool raw) {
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

// TCIFLUSH drops input that was typed but not yet read.
Status DiscardKeys() {
    return Retry([&] { return ::tcflush(STDIN_FILENO, TCIFLUSH); });
}

// Reads one byte. At end of input the read returns 0, the status is ok and *key is left as it was.
Status ReadKey(char* key) {
    return Retry([&] { return ::read(STDIN_FILENO, key, 1); });
}

LocalTime Now() {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    // tm counts years from 1900 and months from 0; both are shifted to calendar numbers.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

void Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace host

// Everything from the first carriage return on is dropped: "a b\rc" gives "a b".
std::string CommandTail(int argc, const char* const* argv) {
    std::string tail = host::JoinedWords(argc, argv);
    if (auto cr = tail.find('\r'); cr != std::string::npos) tail.resize(cr);
    return tail;
}

std::vector<std::string> Arguments(int argc, const char* const* argv) {
    // Skips the program name. std::min handles argc 0: both ends are argv, so the list is empty.
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

// Only a leading '/' makes a path absolute here.
bool IsAbsolutePath(std::string_view path) { return !path.empty() && path[0] == '/'; }

// An empty folder gives the name alone. A trailing '/' is not doubled: "/" and "x" give "/x",
// while "a" and "x" give "a/x".
std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty()) return std::string(name);
    if (path.back() != '/') path += '/';
    path += name;
    return path;
}

// "name" gives "" and "name". "a/b" gives "a" and "b". For "/etc", the slash at 0 keeps the root
// whole: "/" and "etc".
PathParts SplitPath(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return {"", std::string(path)};
    return {std::string(path.substr(0, slash == 0 ? 1 : slash)), std::string(path.substr(slash + 1))};
}

std::string NativePath(std::string_view path) { return std::string(path); }

// There is no host-specific help word here, so every word gets false.
bool AsksForHelp(std::string_view) { return false; }

std::string_view LineEnd() { return "\n"; }

std::uintptr_t LoadAddress() { return reinterpret_cast<std::uintptr_t>(&__executable_start); }

}  // namespace platform
