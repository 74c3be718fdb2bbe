#include "userfiles/user_files.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "failure/failure.hpp"
#include "platform/platform.hpp"

namespace userfiles {
namespace {

using failure::Operation;
using failure::Raise;
using failure::RaiseHost;
namespace error = failure::error;

char Fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Fold(x) == Fold(y); });
}

bool ReadOnly(const struct stat& info) { return (info.st_mode & S_IWUSR) == 0; }

struct stat StatEntry(Folder& folder, const std::string& name) {
    struct stat info {};
    if (long rc = platform::Host().StatAt(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW); rc < 0) {
        if (rc == -ENOENT) Raise(error::kFileNotFound);
        RaiseHost(Operation::kStat, rc);
    }
    return info;
}

bool Unsupported(long rc) { return rc == -EINVAL || rc == -ENOTSUP; }

// Settles a directory change on disk; a file system that cannot sync a
// directory has nothing to settle.
void SyncFolder(int fd) {
    long rc = platform::Host().Sync(fd);
    if (rc < 0 && !Unsupported(rc)) RaiseHost(Operation::kSync, rc);
}

// A file's records must be on disk before it takes the user file's place. A
// file that refuses its own flush gets the whole file system's; when that is
// refused too, nothing says the records are on disk, and the run stops.
void SyncFile(int fd) {
    long rc = platform::Host().Sync(fd);
    if (rc >= 0) return;
    if (!Unsupported(rc)) RaiseHost(Operation::kSync, rc);
    rc = platform::Host().SyncFileSystem(fd);
    if (rc >= 0) return;
    if (Unsupported(rc)) Raise(error::kDeviceIoError);
    RaiseHost(Operation::kSync, rc);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether an attribute refused on the new file is one the run may simply not
// set (a namespace it lacks the privilege for, a file system without them).
bool MayNotSet(long rc) {
    return rc == -EPERM || rc == -EACCES || rc == -ENOTSUP || rc == -EINVAL || rc == -E2BIG ||
           rc == -ERANGE;
}

// Every extended attribute of `from` that the run may set, onto `to`.
void CopyAttributes(int from, int to) {
    std::vector<char> names;
    for (;;) {
        long size = platform::Host().ListXattr(from, nullptr, 0);
        if (size == -ENOTSUP) return;  // a file system without them
        if (size < 0) RaiseHost(Operation::kRead, size);
        if (size == 0) return;
        names.resize(static_cast<std::size_t>(size));
        long got = platform::Host().ListXattr(from, names.data(), names.size());
        if (got == -ERANGE) continue;  // the list grew in between
        if (got < 0) RaiseHost(Operation::kRead, got);
        names.resize(static_cast<std::size_t>(got));
        break;
    }
    std::vector<unsigned char> value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        std::size_t length = ::strnlen(name, names.size() - at);
        at += length + 1;
        if (length == 0) continue;
        long got = -ENODATA;
        for (;;) {
            long size = platform::Host().GetXattr(from, name, nullptr, 0);
            if (size == -ENODATA) break;  // gone in between
            if (size < 0) RaiseHost(Operation::kRead, size);
            value.resize(static_cast<std::size_t>(size));
            got = platform::Host().GetXattr(from, name, value.data(), value.size());
            if (got == -ERANGE) continue;
            if (got < 0 && got != -ENODATA) RaiseHost(Operation::kRead, got);
            break;
        }
        if (got < 0) continue;
        value.resize(static_cast<std::size_t>(got));
        long rc = platform::Host().SetXattr(to, name, value.data(), value.size());
        if (rc < 0 && !MayNotSet(rc)) RaiseHost(Operation::kWrite, rc);
    }
}

}  // namespace

Storage Storage::Reserve() {
    Storage storage;
    storage.read.resize(kChunkBytes);
    storage.write.reserve(kChunkBytes);
    return storage;
}

std::int16_t UserNumber(const RecordArea& record) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(record[0] | (record[1] << 8)));
}

void SetUserNumber(RecordArea& record, std::int16_t number) {
    auto bits = static_cast<std::uint16_t>(number);
    record[0] = static_cast<unsigned char>(bits & 0xFF);
    record[1] = static_cast<unsigned char>(bits >> 8);
}

std::string_view LastDateText(const RecordArea& record) {
    return {reinterpret_cast<const char*>(record.data()) + kLastDateOffset, kLastDateLength};
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) platform::Host().Close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) platform::Host().Close(fd_);
}

int FileDescriptor::Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::Close() {
    if (fd_ < 0) return;
    if (long rc = platform::Host().Close(Release()); rc < 0) RaiseHost(Operation::kClose, rc);
}

Folder::Folder() {
    long fd = platform::Host().Open(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) RaiseHost(Operation::kListFolder, fd);
    fd_ = FileDescriptor(static_cast<int>(fd));
}

void Folder::Lock() {
    if (long rc = platform::Host().Lock(fd(), LOCK_EX | LOCK_NB); rc < 0) RaiseHost(Operation::kLock, rc);
}

std::vector<std::string> Folder::FindAll(std::string_view name) {
    std::vector<std::string> entries;
    if (long rc = platform::ListNames(fd(), entries); rc < 0) RaiseHost(Operation::kListFolder, rc);
    std::vector<std::string> matches;
    for (std::string& entry : entries) {
        if (SameName(entry, name)) matches.push_back(std::move(entry));
    }
    // The spelling asked for first, then byte order: the same choice every run.
    std::sort(matches.begin(), matches.end(), [&](const std::string& a, const std::string& b) {
        if ((a == name) != (b == name)) return a == name;
        return a < b;
    });
    return matches;
}

std::optional<std::string> Folder::Find(std::string_view name) {
    std::vector<std::string> matches = FindAll(name);
    if (matches.empty()) return std::nullopt;
    return matches.front();
}

void Folder::Sync() { SyncFolder(fd()); }

int ProbeFile(Folder& folder, std::string_view name) {
    name = name.substr(0, name.find('\0'));
    if (name.empty()) return -1;
    return folder.FindAll(name).empty() ? -1 : 0;
}

UserFile::UserFile(Folder& folder, std::optional<std::string> name, std::vector<unsigned char> buffer)
    : buffer_(std::move(buffer)) {
    long fd;
    if (name) {
        name_ = *name;
        // Never through a link, and non-blocking, so that an entry swapped
        // for a link or a FIFO after it was judged is neither followed nor
        // waited on.
        fd = platform::Host().Open(folder.fd(), name_.c_str(),
                                   O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) RaiseHost(Operation::kOpen, fd);
    } else {
        name_ = kUserFileName;
        fd = platform::Host().Open(folder.fd(), name_.c_str(),
                                   O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) RaiseHost(Operation::kCreate, fd);
    }
    fd_ = FileDescriptor(static_cast<int>(fd));
    if (long rc = platform::Host().Stat(fd_.get(), &info_); rc < 0) RaiseHost(Operation::kStat, rc);
    if (!S_ISREG(info_.st_mode)) Raise(error::kPathFileAccessError);
    buffer_.resize(kChunkBytes);
}

std::int64_t UserFile::Length() {
    struct stat info {};
    if (long rc = platform::Host().Stat(fd_.get(), &info); rc < 0) RaiseHost(Operation::kSeek, rc);
    return info.st_size;
}

bool UserFile::Holds(std::int32_t n) const {
    if (n < 1 || !loaded_) return false;
    std::int64_t at = static_cast<std::int64_t>(n - 1) * static_cast<std::int64_t>(kRecordLength);
    std::int64_t end = buffer_start_ + static_cast<std::int64_t>(buffer_used_);
    bool at_end_of_file = buffer_used_ < buffer_.size();
    return at >= buffer_start_ && (at + static_cast<std::int64_t>(kRecordLength) <= end || at_end_of_file);
}

void UserFile::ReadRecord(std::int32_t n, RecordArea& record) {
    if (n < 1) Raise(error::kBadRecordNumber);
    std::int64_t at = static_cast<std::int64_t>(n - 1) * static_cast<std::int64_t>(kRecordLength);
    if (!Holds(n)) {
        if (long rc = platform::Host().Seek(fd_.get(), at, SEEK_SET, nullptr); rc < 0) {
            RaiseHost(Operation::kSeek, rc);
        }
        std::size_t got = 0;
        while (got < buffer_.size()) {
            long rc = platform::Host().Read(fd_.get(), buffer_.data() + got, buffer_.size() - got);
            if (rc < 0) RaiseHost(Operation::kRead, rc);
            if (rc == 0) break;
            got += static_cast<std::size_t>(rc);
        }
        buffer_start_ = at;
        buffer_used_ = got;
        loaded_ = true;
    }
    std::int64_t available = buffer_start_ + static_cast<std::int64_t>(buffer_used_) - at;
    std::size_t present = static_cast<std::size_t>(std::clamp<std::int64_t>(available, 0, kRecordLength));
    const unsigned char* from = buffer_.data() + (at - buffer_start_);
    std::copy_n(from, present, record.begin());
    std::fill(record.begin() + static_cast<std::ptrdiff_t>(present), record.end(), 0);
}

ScratchFile::ScratchFile(Folder& folder, std::vector<unsigned char> buffer)
    : pending_(std::move(buffer)) {
    std::string name(kScratchFileName);
    // Private until Finish gives it the user file's mode: the users' data must
    // not be readable by others on the way, nor in a scratch file a failure
    // leaves behind.
    long fd = platform::Host().Open(folder.fd(), name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) RaiseHost(Operation::kCreate, fd);
    fd_ = FileDescriptor(static_cast<int>(fd));
    pending_.clear();
    pending_.reserve(kChunkBytes);
}

void ScratchFile::WriteNext(const RecordArea& record) {
    pending_.insert(pending_.end(), record.begin(), record.end());
    if (pending_.size() >= kChunkBytes) Flush();
}

void ScratchFile::Flush() {
    std::size_t done = 0;
    while (done < pending_.size()) {
        long rc = platform::Host().Write(fd_.get(), pending_.data() + done, pending_.size() - done);
        if (rc == 0 || rc == -ENOSPC || rc == -EDQUOT || rc == -EFBIG) {
            // What reached the disk stays; the file is let go at once.
            platform::Host().Close(fd_.Release());
            Raise(error::kDiskFull);
        }
        if (rc < 0) RaiseHost(Operation::kWrite, rc);
        done += static_cast<std::size_t>(rc);
    }
    flushed_ += static_cast<std::int64_t>(done);
    pending_.clear();
}

void ScratchFile::Finish(const UserFile& user) {
    const struct stat& like = user.info();
    Flush();
    struct stat own {};
    if (long rc = platform::Host().Stat(fd_.get(), &own); rc < 0) RaiseHost(Operation::kStat, rc);
    if (own.st_uid != like.st_uid || own.st_gid != like.st_gid) {
        if (long rc = platform::Host().Chown(fd_.get(), like.st_uid, like.st_gid); rc < 0) {
            RaiseHost(Operation::kOwnership, rc);
        }
    }
    // After the owner, whose change drops capabilities; before the mode, so
    // that the mode settles the ACL's owner, mask and other entries.
    CopyAttributes(user.fd(), fd_.get());
    // After the owner, since a change of owner clears the set-id bits. The
    // owner keeps write permission: a writable user file has it already, and
    // a read-only one is never replaced, so the scratch file it leaves behind
    // must stay one that the next run may discard.
    if (long rc = platform::Host().Chmod(fd_.get(), (like.st_mode & 07777) | S_IWUSR); rc < 0) {
        RaiseHost(Operation::kOwnership, rc);
    }
    SyncFile(fd_.get());
    fd_.Close();
}

void CheckUserEntry(Folder& folder, const std::optional<std::string>& name) {
    if (!name) return;
    struct stat info {};
    long rc = platform::Host().StatAt(folder.fd(), name->c_str(), &info, AT_SYMLINK_NOFOLLOW);
    if (rc == -ENOENT) return;  // gone since the folder was listed: none
    if (rc < 0) RaiseHost(Operation::kOpen, rc);
    if (!S_ISREG(info.st_mode)) Raise(error::kPathFileAccessError);
}

void CheckOwnershipCarries(Folder& folder, const struct stat& user) {
    platform::Identity me;
    if (long rc = platform::Host().GetIdentity(&me); rc < 0) RaiseHost(Operation::kOwnership, rc);
    if (me.user == 0) return;
    if (user.st_uid != me.user) Raise(error::kPermissionDenied);
    if (user.st_gid == me.group) return;
    if (std::find(me.groups.begin(), me.groups.end(), user.st_gid) != me.groups.end()) return;
    // A folder with the set-group-id bit hands its group to every new file.
    struct stat here {};
    if (long rc = platform::Host().Stat(folder.fd(), &here); rc < 0) RaiseHost(Operation::kStat, rc);
    if ((here.st_mode & S_ISGID) != 0 && here.st_gid == user.st_gid) return;
    Raise(error::kPermissionDenied);
}

std::optional<std::string> SettleLeftover(Folder& folder, std::optional<std::string> user_name) {
    std::vector<std::string> leftovers = folder.FindAll(kScratchFileName);
    if (leftovers.empty()) return user_name;
    std::optional<std::string> adopt;
    for (const std::string& leftover : leftovers) {
        struct stat info = StatEntry(folder, leftover);
        if (S_ISDIR(info.st_mode)) Raise(error::kPathFileAccessError);
        if (S_ISREG(info.st_mode)) {
            if (ReadOnly(info)) Raise(error::kPathFileAccessError);
            if (!adopt) adopt = leftover;
        }
    }
    // Only a plain file can be the remains of an interrupted replacement; a
    // link or any other kind of entry is never this program's own.
    const bool adopting = !user_name && adopt;
    if (adopting) {
        std::string target(kUserFileName);
        if (long rc = platform::Host().Rename(folder.fd(), adopt->c_str(), target.c_str()); rc < 0) {
            RaiseHost(Operation::kRename, rc);
        }
        user_name = target;
    }
    for (const std::string& leftover : leftovers) {
        if (adopting && leftover == *adopt) continue;
        if (long rc = platform::Host().Unlink(folder.fd(), leftover.c_str(), 0); rc < 0 && rc != -ENOENT) {
            RaiseHost(Operation::kDelete, rc);
        }
    }
    folder.Sync();
    return user_name;
}

void CheckReplaceable(Folder& folder, const std::string& name, const struct stat& as_read) {
    struct stat info = StatEntry(folder, name);
    if (!S_ISREG(info.st_mode)) Raise(error::kFileNotFound);
    // Users the application added or changed during the pass are not in the
    // new file; replacing the old one now would lose them.
    if (info.st_dev != as_read.st_dev || info.st_ino != as_read.st_ino || info.st_size != as_read.st_size ||
        !SameTime(info.st_mtim, as_read.st_mtim)) {
        Raise(error::kPermissionDenied);
    }
    if (ReadOnly(info)) Raise(error::kPathFileAccessError);
}

void DeleteIndex(Folder& folder, std::string_view name) {
    std::vector<std::string> entries = folder.FindAll(name);
    // Every entry is judged before any goes, so a refusal deletes nothing.
    for (const std::string& entry : entries) {
        struct stat info = StatEntry(folder, entry);
        if (!S_ISREG(info.st_mode)) Raise(error::kFileNotFound);
        if (ReadOnly(info)) Raise(error::kPathFileAccessError);
    }
    for (const std::string& entry : entries) {
        if (long rc = platform::Host().Unlink(folder.fd(), entry.c_str(), 0); rc < 0) {
            RaiseHost(Operation::kDelete, rc);
        }
    }
    folder.Sync();
}

void ReplaceUserFile(Folder& folder, const std::string& user_name) {
    std::string scratch(kScratchFileName);
    if (long rc = platform::Host().Rename(folder.fd(), scratch.c_str(), user_name.c_str()); rc < 0) {
        RaiseHost(Operation::kRename, rc);
    }
    folder.Sync();
}

}  // namespace userfiles
