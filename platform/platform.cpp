#include "platform/platform.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace platform {
namespace {

// Restarts a call that a signal interrupted and turns -1/errno into -errno.
template <typename F>
long Retry(F call) {
    for (;;) {
        long result = static_cast<long>(call());
        if (result >= 0) return result;
        if (errno != EINTR) return -errno;
    }
}

Os default_os;
Os* current = &default_os;

}  // namespace

long Os::Open(int dirfd, const char* path, int flags, mode_t mode) {
    if (long refused = Before(Call::kOpen); refused != 0) return refused;
    return Retry([&] { return ::openat(dirfd, path, flags, mode); });
}
long Os::Close(int fd) {
    if (long refused = Before(Call::kClose); refused != 0) return refused;
    // A close interrupted by a signal has released the descriptor already on
    // Linux; retrying could close a descriptor that another open reused.
    return ::close(fd) == 0 || errno == EINTR ? 0 : -errno;
}
long Os::Read(int fd, void* buffer, std::size_t size) {
    if (long refused = Before(Call::kRead); refused != 0) return refused;
    return Retry([&] { return ::read(fd, buffer, size); });
}
long Os::Write(int fd, const void* buffer, std::size_t size) {
    if (long refused = Before(Call::kWrite); refused != 0) return refused;
    return Retry([&] { return ::write(fd, buffer, size); });
}
long Os::Seek(int fd, off_t offset, int whence, off_t* position) {
    if (long refused = Before(Call::kSeek); refused != 0) return refused;
    off_t result = ::lseek(fd, offset, whence);
    if (result < 0) return -errno;
    if (position != nullptr) *position = result;
    return 0;
}
long Os::Stat(int fd, struct stat* info) {
    if (long refused = Before(Call::kStat); refused != 0) return refused;
    return Retry([&] { return ::fstat(fd, info); });
}
long Os::StatAt(int dirfd, const char* path, struct stat* info, int flags) {
    if (long refused = Before(Call::kStatAt); refused != 0) return refused;
    return Retry([&] { return ::fstatat(dirfd, path, info, flags); });
}
long Os::Unlink(int dirfd, const char* path, int flags) {
    if (long refused = Before(Call::kUnlink); refused != 0) return refused;
    return Retry([&] { return ::unlinkat(dirfd, path, flags); });
}
long Os::Rename(int dirfd, const char* from, const char* to) {
    if (long refused = Before(Call::kRename); refused != 0) return refused;
    return Retry([&] { return ::renameat(dirfd, from, dirfd, to); });
}
long Os::Sync(int fd) {
    if (long refused = Before(Call::kSync); refused != 0) return refused;
    return Retry([&] { return ::fsync(fd); });
}
long Os::Chmod(int fd, mode_t mode) {
    if (long refused = Before(Call::kChmod); refused != 0) return refused;
    return Retry([&] { return ::fchmod(fd, mode); });
}
long Os::Chown(int fd, uid_t owner, gid_t group) {
    if (long refused = Before(Call::kChown); refused != 0) return refused;
    return Retry([&] { return ::fchown(fd, owner, group); });
}
long Os::Lock(int fd, int operation) {
    if (long refused = Before(Call::kLock); refused != 0) return refused;
    return Retry([&] { return ::flock(fd, operation); });
}
long Os::ListDir(int fd, void* buffer, std::size_t size) {
    if (long refused = Before(Call::kListDir); refused != 0) return refused;
    return Retry([&] { return ::syscall(SYS_getdents64, fd, buffer, size); });
}
long Os::IsTerminal(int fd) {
    if (long refused = Before(Call::kIsTerminal); refused != 0) return refused;
    return ::isatty(fd) == 1 ? 1 : 0;
}
long Os::GetTerm(int fd, struct termios* state) {
    if (long refused = Before(Call::kGetTerm); refused != 0) return refused;
    return Retry([&] { return ::tcgetattr(fd, state); });
}
long Os::SetTerm(int fd, const struct termios* state) {
    if (long refused = Before(Call::kSetTerm); refused != 0) return refused;
    return Retry([&] { return ::tcsetattr(fd, TCSANOW, state); });
}
long Os::FlushInput(int fd) {
    if (long refused = Before(Call::kFlushInput); refused != 0) return refused;
    return Retry([&] { return ::tcflush(fd, TCIFLUSH); });
}
long Os::Signal(int signal, const struct sigaction* action, struct sigaction* previous) {
    if (long refused = Before(Call::kSignal); refused != 0) return refused;
    return Retry([&] { return ::sigaction(signal, action, previous); });
}
long Os::ChangeDir(const char* path) {
    if (long refused = Before(Call::kChangeDir); refused != 0) return refused;
    return Retry([&] { return ::chdir(path); });
}
long Os::CurrentDir(std::string& path) {
    if (long refused = Before(Call::kCurrentDir); refused != 0) return refused;
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return -errno;
    path = buffer;
    return 0;
}
long Os::MakeDir(int dirfd, const char* path, mode_t mode) {
    if (long refused = Before(Call::kMakeDir); refused != 0) return refused;
    return Retry([&] { return ::mkdirat(dirfd, path, mode); });
}
long Os::AccessWrite(int dirfd, const char* path) {
    if (long refused = Before(Call::kAccess); refused != 0) return refused;
    return Retry([&] { return ::faccessat(dirfd, path, W_OK, AT_EACCESS); });
}
LocalTime Os::Now() {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}
long Os::SyncFileSystem(int fd) {
    if (long refused = Before(Call::kSyncFileSystem); refused != 0) return refused;
    return Retry([&] { return ::syncfs(fd); });
}
long Os::ListXattr(int fd, char* names, std::size_t size) {
    if (long refused = Before(Call::kListXattr); refused != 0) return refused;
    return Retry([&] { return ::flistxattr(fd, names, size); });
}
long Os::GetXattr(int fd, const char* name, void* value, std::size_t size) {
    if (long refused = Before(Call::kGetXattr); refused != 0) return refused;
    return Retry([&] { return ::fgetxattr(fd, name, value, size); });
}
long Os::SetXattr(int fd, const char* name, const void* value, std::size_t size) {
    if (long refused = Before(Call::kSetXattr); refused != 0) return refused;
    return Retry([&] { return ::fsetxattr(fd, name, value, size, 0); });
}
long Os::GetIdentity(Identity* identity) {
    if (long refused = Before(Call::kIdentity); refused != 0) return refused;
    identity->user = ::geteuid();
    identity->group = ::getegid();
    int count = ::getgroups(0, nullptr);
    if (count < 0) return -errno;
    identity->groups.resize(static_cast<std::size_t>(count));
    count = ::getgroups(count, identity->groups.data());
    if (count < 0) return -errno;
    identity->groups.resize(static_cast<std::size_t>(count));
    return 0;
}
std::chrono::year_month_day Os::Today() {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    return std::chrono::year_month_day{
        std::chrono::year{local.tm_year + 1900},
        std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
        std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}
void Os::Pause(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

const int kCurrentFolder = AT_FDCWD;

long OpenFolder(int dirfd, const char* path) {
    return Host().Open(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
}
long OpenForReading(int dirfd, const char* path) {
    return Host().Open(dirfd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
}
long CreateNew(int dirfd, const char* path, mode_t mode) {
    return Host().Open(dirfd, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}
long StatEntry(int dirfd, const char* path, struct stat* info) {
    return Host().StatAt(dirfd, path, info, AT_SYMLINK_NOFOLLOW);
}

Os& Host() { return *current; }

Os* SetHost(Os* os) {
    Os* previous = current;
    current = os != nullptr ? os : &default_os;
    return previous;
}

long ListNames(int dirfd, std::vector<std::string>& names) {
    names.clear();
    if (long rc = Host().Seek(dirfd, 0, SEEK_SET, nullptr); rc < 0) return rc;
    alignas(8) char buffer[8192];
    for (;;) {
        long got = Host().ListDir(dirfd, buffer, sizeof buffer);
        if (got < 0) return got;
        if (got == 0) return 0;
        for (long at = 0; at < got;) {
            // dirent64: ino (8), off (8), reclen (2), type (1), name.
            std::uint16_t length;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            if (length == 0 || at + length > got) return -EIO;
            const char* name = buffer + at + 19;
            std::size_t name_length = ::strnlen(name, static_cast<std::size_t>(length) - 19);
            std::string_view entry(name, name_length);
            if (entry != "." && entry != "..") names.emplace_back(entry);
            at += length;
        }
    }
}

std::string CommandTail(int argc, const char* const* argv) {
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) tail += ' ';
        tail += argv[i];
    }
    if (auto cr = tail.find('\r'); cr != std::string::npos) tail.resize(cr);
    return tail;
}

Console::Console()
    : output_terminal_(Host().IsTerminal(STDOUT_FILENO) == 1),
      input_terminal_(Host().IsTerminal(STDIN_FILENO) == 1) {}

void Console::WriteRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        long wrote = Host().Write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (wrote <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

void Console::ClearScreen() {
    if (output_terminal_) WriteRaw("\x1b[H\x1b[2J");
}

void Console::SetTextColour7() {
    // Light grey on the background in use: the terminal's default foreground.
    if (output_terminal_) WriteRaw("\x1b[39m");
}

void Console::PrintLine(std::string_view text) {
    std::string line(text);
    line += "\r\n";
    WriteRaw(line);
}

RawKeyboard::RawKeyboard() : have_state_(Host().GetTerm(STDIN_FILENO, &saved_) == 0) {
    if (!have_state_) return;
    struct termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    Host().SetTerm(STDIN_FILENO, &raw);
}

RawKeyboard::~RawKeyboard() {
    if (have_state_) Host().SetTerm(STDIN_FILENO, &saved_);
}

void RawKeyboard::WaitForKey() {
    Host().FlushInput(STDIN_FILENO);
    char key;
    Host().Read(STDIN_FILENO, &key, 1);
}

}  // namespace platform
