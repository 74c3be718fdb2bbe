#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "failure/failure.hpp"
#include "platform/platform.hpp"
#include "users/users.hpp"

namespace users {
namespace {

using failure::Operation;
using failure::RaiseHost;
namespace error = failure::error;

constexpr std::string_view kPartial = ".partial-";
constexpr std::string_view kPrefix = "MORVANE-";
constexpr std::string_view kSuffix = ".USE";
constexpr std::string_view kRemovedSuffix = ".removed.csv";

void SyncFolder(int fd) {
    long rc = platform::Host().Sync(fd);
    if (rc < 0 && rc != -EINVAL && rc != -ENOTSUP) RaiseHost(Operation::kSync, rc);
}

void WriteAll(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        long rc = platform::Host().Write(fd, data, size);
        if (rc == 0) failure::Raise(error::kDiskFull);
        if (rc < 0) RaiseHost(Operation::kWrite, rc);
        data += rc;
        size -= static_cast<std::size_t>(rc);
    }
}

// MORVANE-YYYYMMDD-HHMMSS[-k] with its k (1 when there is none); none for any
// other name.
std::optional<std::pair<std::string, long>> BackupKey(std::string_view name) {
    if (name.size() < kPrefix.size() + 15 + kSuffix.size() || name.substr(0, kPrefix.size()) != kPrefix ||
        name.substr(name.size() - kSuffix.size()) != kSuffix) {
        return std::nullopt;
    }
    std::string_view stamp = name.substr(kPrefix.size(), 15);
    for (std::size_t i = 0; i < 15; ++i) {
        if (i == 8 ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return std::nullopt;
    }
    std::string_view rest = name.substr(kPrefix.size() + 15, name.size() - kPrefix.size() - 15 - kSuffix.size());
    long k = 1;
    if (!rest.empty()) {
        if (rest[0] != '-' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
        k = 0;
        for (char c : rest.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            k = k * 10 + (c - '0');
        }
    }
    return std::pair<std::string, long>(std::string(stamp), k);
}

// Writes through a temporary name that no reader takes for a whole file,
// so the final name appears only with every byte synced behind it.
template <typename Fill>
void WriteWholeIn(int dirfd, const std::string& name, Fill fill) {
    const std::string partial = std::string(kPartial) + name;
    if (long rc = platform::Host().Unlink(dirfd, partial.c_str(), 0); rc < 0 && rc != -ENOENT) {
        RaiseHost(Operation::kDelete, rc);
    }
    long fd = platform::CreateNew(dirfd, partial.c_str(), 0600);
    if (fd < 0) RaiseHost(Operation::kCreate, fd);
    userfiles::FileDescriptor file(static_cast<int>(fd));
    fill(file.get());
    if (long rc = platform::Host().Sync(file.get()); rc < 0) RaiseHost(Operation::kSync, rc);
    file.Close();
    if (long rc = platform::Host().Rename(dirfd, partial.c_str(), name.c_str()); rc < 0) {
        RaiseHost(Operation::kRename, rc);
    }
    SyncFolder(dirfd);
}

long OpenFolderAt(const std::string& path) {
    long fd = platform::OpenFolder(platform::kCurrentFolder, path.c_str());
    if (fd == -ENOENT || fd == -ENOTDIR) failure::Raise(error::kPathNotFound);
    if (fd < 0) RaiseHost(Operation::kOpen, fd);
    return fd;
}

std::string ParentOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

BackupFolder::BackupFolder(const std::string& path) : path_(path) {
    long fd = platform::OpenFolder(platform::kCurrentFolder, path.c_str());
    if (fd == -ENOENT) {
        long made = platform::Host().MakeDir(platform::kCurrentFolder, path.c_str(), 0700);
        if (made == -ENOENT || made == -ENOTDIR) failure::Raise(error::kPathNotFound);
        if (made < 0 && made != -EEXIST) RaiseHost(Operation::kCreate, made);
        userfiles::FileDescriptor parent(static_cast<int>(OpenFolderAt(ParentOf(path))));
        SyncFolder(parent.get());
        fd = OpenFolderAt(path);
    } else if (fd == -ENOTDIR) {
        failure::Raise(error::kPathNotFound);
    } else if (fd < 0) {
        RaiseHost(Operation::kOpen, fd);
    }
    fd_ = userfiles::FileDescriptor(static_cast<int>(fd));
    // What an interrupted backup left; the folder lock says no run is making one.
    std::vector<std::string> names;
    if (long rc = platform::ListNames(fd_.get(), names); rc < 0) RaiseHost(Operation::kListFolder, rc);
    for (const std::string& name : names) {
        if (name.rfind(std::string(kPartial) + std::string(kPrefix), 0) != 0) continue;
        if (long rc = platform::Host().Unlink(fd_.get(), name.c_str(), 0); rc < 0 && rc != -ENOENT) {
            RaiseHost(Operation::kDelete, rc);
        }
    }
}

std::string BackupFolder::FreeBase(const std::string& stamp) {
    std::vector<std::string> names;
    if (long rc = platform::ListNames(fd_.get(), names); rc < 0) RaiseHost(Operation::kListFolder, rc);
    auto taken = [&](const std::string& base) {
        return std::find(names.begin(), names.end(), base + std::string(kSuffix)) != names.end() ||
               std::find(names.begin(), names.end(), base + std::string(kRemovedSuffix)) != names.end();
    };
    std::string base = std::string(kPrefix) + stamp;
    for (int k = 2; taken(base); ++k) base = std::string(kPrefix) + stamp + "-" + std::to_string(k);
    return base;
}

void BackupFolder::WriteWhole(const std::string& name, std::string_view bytes) {
    WriteWholeIn(fd_.get(), name, [&](int fd) {
        WriteAll(fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    });
}

void BackupFolder::CopyIn(int from, const std::string& name, const std::string& to) {
    long source = platform::OpenForReading(from, name.c_str());
    if (source < 0) RaiseHost(Operation::kOpen, source);
    userfiles::FileDescriptor in(static_cast<int>(source));
    struct stat info {};
    if (long rc = platform::Host().Stat(in.get(), &info); rc < 0) RaiseHost(Operation::kStat, rc);
    if (!platform::IsPlainFile(info)) failure::Raise(error::kFileNotFound);
    std::vector<unsigned char> buffer(userfiles::kChunkBytes);
    WriteWholeIn(fd_.get(), to, [&](int fd) {
        for (;;) {
            long got = platform::Host().Read(in.get(), buffer.data(), buffer.size());
            if (got < 0) RaiseHost(Operation::kRead, got);
            if (got == 0) break;
            WriteAll(fd, buffer.data(), static_cast<std::size_t>(got));
        }
    });
    in.Close();
}

std::vector<std::string> BackupFolder::Backups() {
    std::vector<std::string> names;
    if (long rc = platform::ListNames(fd_.get(), names); rc < 0) RaiseHost(Operation::kListFolder, rc);
    std::vector<std::pair<std::pair<std::string, long>, std::string>> found;
    for (const std::string& name : names) {
        if (auto key = BackupKey(name)) found.push_back({*key, name.substr(0, name.size() - kSuffix.size())});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> bases;
    for (auto& f : found) bases.push_back(std::move(f.second));
    return bases;
}

void BackupFolder::Prune(int keep) {
    std::vector<std::string> bases = Backups();
    if (static_cast<int>(bases.size()) <= keep) return;
    bases.resize(bases.size() - static_cast<std::size_t>(keep));
    for (const std::string& base : bases) {
        for (std::string_view suffix : {kSuffix, kRemovedSuffix}) {
            std::string name = base + std::string(suffix);
            if (long rc = platform::Host().Unlink(fd_.get(), name.c_str(), 0); rc < 0 && rc != -ENOENT) {
                RaiseHost(Operation::kDelete, rc);
            }
        }
    }
    SyncFolder(fd_.get());
}

void WriteFileWhole(const std::string& path, std::string_view bytes) {
    std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) failure::Raise(error::kBadFileName);
    userfiles::FileDescriptor folder(static_cast<int>(OpenFolderAt(ParentOf(path))));
    WriteWholeIn(folder.get(), name, [&](int fd) {
        WriteAll(fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    });
}

}  // namespace users
