#include <algorithm>
#include <cstdlib>

#include "failure/failure.hpp"
#include "platform/platform.hpp"
#include "users/users.hpp"

namespace users {
namespace {

using failure::Operation;
using failure::RaiseHost;
using platform::Fault;
using platform::Host;
using platform::Status;
namespace error = failure::error;

constexpr std::string_view kPartial = ".partial-";
constexpr std::string_view kPrefix = "MORVANE-";
constexpr std::string_view kSuffix = ".USE";
constexpr std::string_view kRemovedSuffix = ".removed.csv";

void WriteAll(platform::Handle file, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        std::size_t wrote = 0;
        Status status = Host().Write(file, data, size, &wrote);
        if (!status.ok()) RaiseHost(Operation::kWrite, status);
        if (wrote == 0) failure::Raise(error::kDiskFull);
        data += wrote;
        size -= wrote;
    }
}

void DeleteIfThere(platform::Handle folder, const std::string& name) {
    Status status = Host().Delete(folder, name);
    if (!status.ok() && status.fault != Fault::kNotFound) RaiseHost(Operation::kDelete, status);
}

std::vector<std::string> Names(platform::Handle folder) {
    std::vector<std::string> names;
    if (Status status = Host().ListFolder(folder, &names); !status.ok()) RaiseHost(Operation::kListFolder, status);
    return names;
}

}  // namespace

userfiles::FileHandle OpenPlainFile(platform::Handle folder, const std::string& name) {
    platform::Handle handle;
    Status status = Host().OpenFile(folder, name, &handle);
    if (status.fault == Fault::kNotFound || status.fault == Fault::kLink) failure::Raise(error::kFileNotFound);
    if (!status.ok()) RaiseHost(Operation::kOpen, status);
    userfiles::FileHandle file(handle);
    platform::EntryInfo info;
    if (Status got = Host().FileInfo(file.get(), &info); !got.ok()) RaiseHost(Operation::kStat, got);
    if (info.kind != platform::EntryKind::kFile) failure::Raise(error::kFileNotFound);
    return file;
}

namespace {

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
void WriteWholeIn(platform::Handle folder, const std::string& name, Fill fill) {
    const std::string partial = std::string(kPartial) + name;
    DeleteIfThere(folder, partial);
    platform::Handle handle;
    if (Status status = Host().CreateFile(folder, partial, &handle); !status.ok()) {
        RaiseHost(Operation::kCreate, status);
    }
    userfiles::FileHandle file(handle);
    fill(file.get());
    userfiles::FlushToDisk(file.get());
    file.Close();
    if (Status status = Host().Replace(folder, partial, name); !status.ok()) RaiseHost(Operation::kRename, status);
    userfiles::FlushFolder(folder);
}

userfiles::FileHandle OpenFolderAt(const std::string& path) {
    platform::Handle handle;
    Status status = Host().OpenFolder(path, &handle);
    if (status.fault == Fault::kNotFound || status.fault == Fault::kPathNotFound) {
        failure::Raise(error::kPathNotFound);
    }
    if (!status.ok()) RaiseHost(Operation::kOpen, status);
    return userfiles::FileHandle(handle);
}

std::string ParentOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

BackupFolder::BackupFolder(const std::string& path, bool make) : path_(path) {
    platform::Handle handle;
    Status status = Host().OpenFolder(path, &handle);
    if (status.fault == Fault::kNotFound && !make) {
        failure::Raise(error::kFileNotFound);
    } else if (status.fault == Fault::kNotFound) {
        userfiles::FileHandle parent = OpenFolderAt(ParentOf(path));
        std::size_t slash = path.find_last_of('/');
        const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
        Status made = Host().MakeFolder(parent.get(), last);
        if (made.fault == Fault::kNotFound || made.fault == Fault::kPathNotFound) failure::Raise(error::kPathNotFound);
        if (!made.ok() && made.fault != Fault::kExists) RaiseHost(Operation::kCreate, made);
        userfiles::FlushFolder(parent.get());
        folder_ = OpenFolderAt(path);
    } else if (status.fault == Fault::kPathNotFound) {
        failure::Raise(error::kPathNotFound);
    } else if (!status.ok()) {
        RaiseHost(Operation::kOpen, status);
    } else {
        folder_ = userfiles::FileHandle(handle);
    }
    // What an interrupted backup left; the folder lock says no run is making one.
    for (const std::string& name : Names(folder_.get())) {
        if (name.rfind(std::string(kPartial) + std::string(kPrefix), 0) != 0) continue;
        DeleteIfThere(folder_.get(), name);
    }
}

std::string BackupFolder::FreeBase(const std::string& stamp) {
    std::vector<std::string> names = Names(folder_.get());
    auto taken = [&](const std::string& base) {
        return std::find(names.begin(), names.end(), base + std::string(kSuffix)) != names.end() ||
               std::find(names.begin(), names.end(), base + std::string(kRemovedSuffix)) != names.end();
    };
    std::string base = std::string(kPrefix) + stamp;
    for (int k = 2; taken(base); ++k) base = std::string(kPrefix) + stamp + "-" + std::to_string(k);
    return base;
}

void BackupFolder::WriteWhole(const std::string& name, std::string_view bytes) {
    WriteWholeIn(folder_.get(), name, [&](platform::Handle file) {
        WriteAll(file, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    });
}

void BackupFolder::CopyIn(platform::Handle from, const std::string& name, const std::string& to) {
    userfiles::FileHandle in = OpenPlainFile(from, name);
    std::vector<unsigned char> buffer(userfiles::kChunkBytes);
    WriteWholeIn(folder_.get(), to, [&](platform::Handle file) {
        for (;;) {
            std::size_t got = 0;
            if (Status status = Host().Read(in.get(), buffer.data(), buffer.size(), &got); !status.ok()) {
                RaiseHost(Operation::kRead, status);
            }
            if (got == 0) break;
            WriteAll(file, buffer.data(), got);
        }
    });
    in.Close();
}

namespace {

std::vector<std::string> BackupsAmong(const std::vector<std::string>& names) {
    std::vector<std::pair<std::pair<std::string, long>, std::string>> found;
    for (const std::string& name : names) {
        if (auto key = BackupKey(name)) found.push_back({*key, name.substr(0, name.size() - kSuffix.size())});
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> bases;
    for (auto& f : found) bases.push_back(std::move(f.second));
    return bases;
}

}  // namespace

std::vector<std::string> BackupFolder::Backups() { return BackupsAmong(Names(folder_.get())); }

std::optional<std::vector<BackupFolder::Entry>> BackupFolder::Look(const std::string& path) {
    platform::Handle handle;
    Status status = Host().OpenFolder(path, &handle);
    if (status.fault == Fault::kNotFound || status.fault == Fault::kPathNotFound) return std::nullopt;
    if (!status.ok()) RaiseHost(Operation::kOpen, status);
    userfiles::FileHandle folder(handle);
    const std::vector<std::string> names = Names(folder.get());
    std::vector<Entry> entries;
    for (const std::string& base : BackupsAmong(names)) {
        Entry entry{base};
        platform::EntryInfo info;
        if (Host().LookUp(folder.get(), base + std::string(kSuffix), &info).ok()) entry.bytes = info.size;
        entry.removed_list =
            std::find(names.begin(), names.end(), base + std::string(kRemovedSuffix)) != names.end();
        entries.push_back(std::move(entry));
    }
    return entries;
}

void BackupFolder::Prune(int keep) {
    std::vector<std::string> bases = Backups();
    if (static_cast<int>(bases.size()) <= keep) return;
    // A list of removed users without a backup beside it (a purge that found
    // no user file) goes with the backups older than the oldest one kept.
    const auto oldest_kept = BackupKey(bases[bases.size() - static_cast<std::size_t>(keep)] + std::string(kSuffix));
    bases.resize(bases.size() - static_cast<std::size_t>(keep));
    for (const std::string& name : Names(folder_.get())) {
        if (name.size() <= kRemovedSuffix.size() || !name.ends_with(kRemovedSuffix)) continue;
        const std::string base = name.substr(0, name.size() - kRemovedSuffix.size());
        const auto key = BackupKey(base + std::string(kSuffix));
        if (key && oldest_kept && *key < *oldest_kept &&
            std::find(bases.begin(), bases.end(), base) == bases.end()) {
            bases.push_back(base);
        }
    }
    for (const std::string& base : bases) {
        for (std::string_view suffix : {kSuffix, kRemovedSuffix}) {
            DeleteIfThere(folder_.get(), base + std::string(suffix));
        }
    }
    userfiles::FlushFolder(folder_.get());
}

void WriteFileWhole(const std::string& path, std::string_view bytes) {
    std::size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) failure::Raise(error::kBadFileName);
    userfiles::FileHandle folder = OpenFolderAt(ParentOf(path));
    WriteWholeIn(folder.get(), name, [&](platform::Handle file) {
        WriteAll(file, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    });
}

}  // namespace users
