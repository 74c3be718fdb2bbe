#include "userfiles/user_files.hpp"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <utility>

#include "failure/failure.hpp"
#include "platform/platform.hpp"

namespace userfiles {
namespace {

using failure::Cause;
using failure::Context;
using failure::Operation;
using failure::Raise;
using failure::RaiseHost;
using platform::EntryInfo;
using platform::EntryKind;
using platform::Fault;
using platform::Host;
using platform::Status;
namespace error = failure::error;

// Whether an attribute refused on the new file is one the run may simply not
// set (a namespace it lacks the privilege for, a file system without them).
bool MayNotSet(Fault fault) {
    return fault == Fault::kAccessDenied || fault == Fault::kUnsupported || fault == Fault::kRange;
}

// Every extended attribute of `from` that the run may set, onto `to`.
void CopyAttributes(platform::Handle from, const std::string& from_name, platform::Handle to) {
    std::vector<std::string> names;
    Status status = Host().ListAttributes(from, &names);
    if (status.fault == Fault::kUnsupported) return;  // a file system without them
    if (!status.ok()) RaiseHost(Operation::kRead, status, from_name);
    std::vector<unsigned char> value;
    for (const std::string& name : names) {
        status = Host().ReadAttribute(from, name, &value);
        if (status.fault == Fault::kNotFound) continue;  // gone in between
        if (!status.ok()) RaiseHost(Operation::kRead, status, from_name);
        status = Host().WriteAttribute(to, name, value);
        if (!status.ok() && !MayNotSet(status.fault)) RaiseHost(Operation::kWrite, status, kScratchFileName);
    }
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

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

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (handle_.valid()) Host().Close(handle_);
        handle_ = other.Release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (handle_.valid()) Host().Close(handle_);
}

platform::Handle FileHandle::Release() {
    platform::Handle handle = handle_;
    handle_ = {};
    return handle;
}

void FileHandle::Close(std::string_view entry) {
    if (!handle_.valid()) return;
    if (Status status = Host().Close(Release()); !status.ok()) RaiseHost(Operation::kClose, status, entry);
}

Folder::Folder(std::string_view at) {
    platform::Handle handle;
    if (Status status = Host().OpenFolder(at, &handle); !status.ok()) {
        RaiseHost(Operation::kListFolder, status, at);
    }
    handle_ = FileHandle(handle);
}

void Folder::Lock() {
    if (Status status = Host().LockFolder(handle()); !status.ok()) {
        long holder = 0;
        if (status.fault == Fault::kSharing) Host().FolderHolder(handle(), &holder);
        Context context = failure::Refusal(Operation::kLock, "", status);
        context.holder = holder;
        Raise(failure::FromHost(Operation::kLock, status.fault), std::move(context));
    }
}

Status Folder::LookUp(const std::string& name, EntryInfo* info) { return Host().LookUp(handle(), name, info); }

std::vector<std::string> Folder::FindAll(std::string_view name) {
    std::vector<std::string> entries;
    if (Status status = Host().ListFolder(handle(), &entries); !status.ok()) {
        RaiseHost(Operation::kListFolder, status);
    }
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

void Folder::Sync() { FlushFolder(handle()); }

int ProbeFile(Folder& folder, std::string_view name) {
    name = name.substr(0, name.find('\0'));
    if (name.empty()) return -1;
    return folder.FindAll(name).empty() ? -1 : 0;
}

UserFile::UserFile(Folder& folder, std::optional<std::string> name, std::vector<unsigned char> buffer)
    : buffer_(std::move(buffer)) {
    platform::Handle handle;
    if (name) {
        name_ = *name;
        // Never through a link, and never waiting on a FIFO: an entry swapped
        // for one after it was judged is neither followed nor waited on.
        if (Status status = Host().OpenFile(folder.handle(), name_, &handle); !status.ok()) {
            RaiseHost(Operation::kOpen, status, name_);
        }
        file_ = FileHandle(handle);
    } else {
        name_ = kUserFileName;
        if (Status status = Host().CreateFile(folder.handle(), name_, &handle, platform::Os::Access::kShared);
            !status.ok()) {
            RaiseHost(Operation::kCreate, status, name_);
        }
        // Made for reading: the new empty file is closed and opened again.
        FileHandle(handle).Close(name_);
        if (Status status = Host().OpenFile(folder.handle(), name_, &handle); !status.ok()) {
            RaiseHost(Operation::kOpen, status, name_);
        }
        file_ = FileHandle(handle);
    }
    if (Status status = Host().FileInfo(file_.get(), &info_); !status.ok()) {
        RaiseHost(Operation::kStat, status, name_);
    }
    if (info_.kind != EntryKind::kFile) {
        Raise(error::kPathFileAccessError, failure::Because(Operation::kOpen, Cause::kNotPlainFile, name_));
    }
    buffer_.resize(kChunkBytes);
}

std::int64_t UserFile::Length() {
    EntryInfo info;
    if (Status status = Host().FileInfo(file_.get(), &info); !status.ok()) {
        RaiseHost(Operation::kSeek, status, name_);
    }
    return info.size;
}

bool UserFile::Holds(std::int32_t n) const {
    if (n < 1 || !loaded_) return false;
    std::int64_t at = static_cast<std::int64_t>(n - 1) * static_cast<std::int64_t>(kRecordLength);
    std::int64_t end = buffer_start_ + static_cast<std::int64_t>(buffer_used_);
    bool at_end_of_file = buffer_used_ < buffer_.size();
    return at >= buffer_start_ && (at + static_cast<std::int64_t>(kRecordLength) <= end || at_end_of_file);
}

void UserFile::ReadRecord(std::int32_t n, RecordArea& record) {
    if (n < 1) Raise(error::kBadRecordNumber, failure::Because(Operation::kSeek, Cause::kBadNumber, name_));
    std::int64_t at = static_cast<std::int64_t>(n - 1) * static_cast<std::int64_t>(kRecordLength);
    if (!Holds(n)) {
        if (Status status = Host().SeekTo(file_.get(), at); !status.ok()) {
            RaiseHost(Operation::kSeek, status, name_);
        }
        std::size_t got = 0;
        while (got < buffer_.size()) {
            std::size_t part = 0;
            Status status = Host().Read(file_.get(), buffer_.data() + got, buffer_.size() - got, &part);
            if (!status.ok()) RaiseHost(Operation::kRead, status, name_);
            if (part == 0) break;
            got += part;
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

namespace {

// A path of `name` in the folder `where` names (empty: the run's own).
std::string In(const std::string& where, const std::string& name) {
    if (where.empty() || where == ".") return name;
    return platform::JoinPath(where, name);
}

// The part of a temporary name that no other run draws: random bits from
// the library's source, and a count within this run besides.
std::string UniquePart() {
    static std::random_device source;
    static std::atomic<std::uint64_t> made{0};
    const std::uint64_t bits = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    char text[40];
    std::snprintf(text, sizeof text, "%016" PRIx64 "%" PRIx64, bits, made.fetch_add(1));
    return text;
}

constexpr std::string_view kStagedPrefix = ".partial-";
// Draws of a taken name before the run gives up: each is 64 fresh bits.
constexpr int kNameDraws = 16;

}  // namespace

StagedFile::StagedFile(Unmade, platform::Handle folder, std::string where, std::string target, std::string shown)
    : folder_(folder), where_(std::move(where)), target_(std::move(target)), shown_(std::move(shown)) {}

StagedFile::StagedFile(platform::Handle folder, std::string where, std::string target, std::string shown,
                       platform::Os::Access access)
    : StagedFile(Unmade{}, folder, std::move(where), std::move(target), std::move(shown)) {
    Create([&](const std::string& name, platform::Handle* file) { return Host().CreateFile(folder_, name, file, access); },
           true);
}

StagedFile::StagedFile(platform::Handle folder, std::string where, std::string target, std::string shown,
                       platform::Handle like)
    : StagedFile(Unmade{}, folder, std::move(where), std::move(target), std::move(shown)) {
    Create([&](const std::string& name, platform::Handle* file) { return Host().CreateFileLike(folder_, name, like, file); },
           true);
}

StagedFile StagedFile::Named(platform::Handle folder, std::string target, std::string temporary,
                             platform::Handle like) {
    StagedFile staged(Unmade{}, folder, {}, std::move(target), temporary);
    staged.temporary_ = std::move(temporary);
    staged.Create([&](const std::string& name, platform::Handle* file) {
        return Host().CreateFileLike(folder, name, like, file);
    }, false);
    return staged;
}

void StagedFile::Create(const std::function<Status(const std::string&, platform::Handle*)>& create, bool unique) {
    platform::Handle handle;
    for (int draw = 0;; ++draw) {
        if (unique) temporary_ = std::string(kStagedPrefix) + target_ + "." + UniquePart();
        Status status = create(temporary_, &handle);
        if (status.ok()) break;
        if (!unique || status.fault != Fault::kExists || draw + 1 == kNameDraws) {
            RaiseHost(Operation::kCreate, status, TemporaryPath());
        }
    }
    file_ = FileHandle(handle);
    // Its identity, so that only this very file is ever removed as this
    // object's own. Without it nothing could tell it from one put there
    // since; made exclusively a moment ago, under a name no other run draws,
    // it goes at once.
    EntryInfo info;
    if (Status status = Host().FileInfo(file_.get(), &info); !status.ok()) {
        file_ = FileHandle();
        Host().Delete(folder_, temporary_);
        RaiseHost(Operation::kCreate, status, TemporaryPath());
    }
    id_ = info.id;
    own_ = true;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(other.folder_),
      where_(std::move(other.where_)),
      target_(std::move(other.target_)),
      shown_(std::move(other.shown_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      id_(other.id_),
      own_(std::exchange(other.own_, false)),
      written_(other.written_),
      expected_(other.expected_) {}

std::string StagedFile::TemporaryPath() const { return In(where_, temporary_); }
std::string StagedFile::TargetPath() const { return In(where_, target_); }

void StagedFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        std::size_t wrote = 0;
        Status status = Host().Write(file_.get(), bytes + done, size - done, &wrote);
        if ((status.ok() && wrote == 0) || status.fault == Fault::kNoSpace || status.fault == Fault::kFileTooLarge) {
            // What reached the disk stays until the file is discarded; the
            // file is let go at once.
            Host().Close(file_.Release());
            Context context = failure::Refusal(Operation::kWrite, shown_, status,
                                               std::max(expected_, written_ + static_cast<std::int64_t>(size)));
            if (status.ok()) context.cause = Cause::kNoRoom;
            Raise(error::kDiskFull, std::move(context));
        }
        if (!status.ok()) RaiseHost(Operation::kWrite, status, shown_);
        done += wrote;
    }
    written_ += static_cast<std::int64_t>(size);
}

void StagedFile::WriteAt(std::int64_t at, const void* data, std::size_t size) {
    if (Status status = Host().SeekTo(file_.get(), at); !status.ok()) RaiseHost(Operation::kSeek, status, shown_);
    Write(data, size);
}

void StagedFile::CopyFrom(platform::Handle from, const std::string& from_shown) {
    EntryInfo info;
    if (Status status = Host().FileInfo(from, &info); !status.ok()) RaiseHost(Operation::kStat, status, from_shown);
    // The stretches of data, found before a byte is written: what the copy
    // needs in all is known before the disk can fill up.
    struct Stretch {
        std::int64_t start, end;
    };
    std::vector<Stretch> data;
    std::int64_t bytes = 0;
    bool sparse = true;
    for (std::int64_t at = 0; at < info.size;) {
        std::int64_t start = 0, end = 0;
        Status status = Host().NextData(from, at, &start, &end);
        if (status.fault == Fault::kUnsupported) {
            sparse = false;
            break;
        }
        if (!status.ok()) RaiseHost(Operation::kRead, status, from_shown);
        end = std::min(end, info.size);
        if (start >= end) break;
        data.push_back({start, end});
        bytes += end - start;
        at = end;
    }
    const bool ends_in_hole = sparse && (data.empty() ? info.size > 0 : data.back().end < info.size);
    Expect(sparse ? bytes + (ends_in_hole ? 1 : 0) : info.size);
    std::vector<unsigned char> buffer(kChunkBytes);
    auto read = [&](std::size_t most) {
        std::size_t got = 0;
        if (Status status = Host().Read(from, buffer.data(), most, &got); !status.ok()) {
            RaiseHost(Operation::kRead, status, from_shown);
        }
        return got;
    };
    if (!sparse) {
        if (Status status = Host().SeekTo(from, 0); !status.ok()) RaiseHost(Operation::kSeek, status, from_shown);
        while (std::size_t got = read(buffer.size())) Write(buffer.data(), got);
        return;
    }
    for (const Stretch& stretch : data) {
        if (Status status = Host().SeekTo(from, stretch.start); !status.ok()) {
            RaiseHost(Operation::kSeek, status, from_shown);
        }
        bool first = true;
        for (std::int64_t at = stretch.start; at < stretch.end;) {
            const std::size_t got =
                read(static_cast<std::size_t>(std::min<std::int64_t>(stretch.end - at, buffer.size())));
            if (got == 0) break;  // shorter since: what is there is copied
            if (first) {
                WriteAt(at, buffer.data(), got);
                first = false;
            } else {
                Write(buffer.data(), got);
            }
            at += static_cast<std::int64_t>(got);
        }
    }
    // The length, a hole at the end included: its last byte written.
    if (ends_in_hole) {
        const unsigned char zero = 0;
        WriteAt(info.size - 1, &zero, 1);
    }
}

void StagedFile::Finish() {
    FlushToDisk(file_.get(), TemporaryPath());
    file_.Close(TemporaryPath());
}

Status StagedFile::TryCommit(Mode mode) noexcept {
    if (!own_) return {Fault::kNotFound, 0};
    if (file_.open()) Host().Close(file_.Release());
    Status status = mode == Mode::kReplace ? Host().Replace(folder_, temporary_, target_)
                                           : Host().Rename(folder_, temporary_, target_);
    if (status.ok()) own_ = false;
    return status;
}

void StagedFile::Commit(Mode mode) {
    if (Status status = TryCommit(mode); !status.ok()) RaiseHost(Operation::kRename, status, TargetPath());
}

Status StagedFile::FlushFolder() noexcept {
    Status status = Host().FlushFolder(folder_);
    return status.fault == Fault::kUnsupported ? Status{} : status;
}

void StagedFile::Discard() noexcept {
    if (!own_) return;
    own_ = false;
    // Closed first: a host may not remove a file that is open.
    if (file_.open()) Host().Close(file_.Release());
    EntryInfo info;
    Status status = Host().LookUp(folder_, temporary_, &info);
    if (!status.ok() || info.kind != EntryKind::kFile || !(info.id == id_)) return;
    if (Host().Delete(folder_, temporary_).ok()) Host().FlushFolder(folder_);
}

ScratchFile::ScratchFile(Folder& folder, const UserFile& like, std::vector<unsigned char> buffer)
    // Private, or protected as the user file is, until Finish gives it the
    // user file's mode: the users' data must not be readable by others on the
    // way, nor in a scratch file a failure leaves behind.
    : folder_(folder.handle()),
      user_name_(like.name()),
      staged_(StagedFile::Named(folder.handle(), like.name(), std::string(kScratchFileName), like.handle())),
      pending_(std::move(buffer)) {
    pending_.clear();
    pending_.reserve(kChunkBytes);
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : folder_(other.folder_),
      user_name_(std::move(other.user_name_)),
      staged_(std::move(other.staged_)),
      pending_(std::move(other.pending_)) {}

ScratchFile::~ScratchFile() { Discard(); }

void ScratchFile::Discard() noexcept {
    if (!staged_.owned()) return;
    // The user file gone (the run never takes it before the scratch file
    // is in its place, but a hand from outside may have): the users are in
    // here alone. A sharing conflict is the run's own open user file on a
    // host that will not look at it then, so it is there.
    EntryInfo user;
    Status status = Host().LookUp(folder_, user_name_, &user);
    if (status.fault != Fault::kSharing && (!status.ok() || user.kind != EntryKind::kFile)) {
        staged_.Disown();
        return;
    }
    staged_.Discard();
}

void ScratchFile::WriteNext(const RecordArea& record) {
    pending_.insert(pending_.end(), record.begin(), record.end());
    if (pending_.size() >= kChunkBytes) Flush();
}

void ScratchFile::WriteBytes(std::string_view bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (pending_.size() >= kChunkBytes) Flush();
}

void ScratchFile::Flush() {
    if (pending_.empty()) return;
    staged_.Write(pending_.data(), pending_.size());
    pending_.clear();
}

void ScratchFile::Finish(const UserFile& user) {
    const EntryInfo& like = user.info();
    Flush();
    if (Status status = Host().CarryOwner(staged_.handle(), like); !status.ok()) {
        RaiseHost(Operation::kOwnership, status, kScratchFileName);
    }
    // After the owner, whose change drops capabilities; before the mode, so
    // that the mode settles the ACL's owner, mask and other entries.
    CopyAttributes(user.handle(), user.name(), staged_.handle());
    // After the owner, since a change of owner clears the set-id bits. The
    // owner keeps write permission: a writable user file has it already, and
    // a read-only one is never replaced, so the scratch file it leaves behind
    // must stay one that the next run may discard.
    if (Status status = Host().CarryMode(staged_.handle(), like); !status.ok()) {
        RaiseHost(Operation::kOwnership, status, kScratchFileName);
    }
    staged_.Finish();
}

platform::Identity WhoRuns() {
    platform::Identity me;
    if (Status status = Host().GetIdentity(&me); !status.ok()) RaiseHost(Operation::kOwnership, status);
    return me;
}

std::string SettleLeftovers(Folder& folder, const std::vector<std::string>& leftovers,
                            const std::optional<std::string>& adopt) {
    std::string target(kUserFileName);
    if (adopt) {
        if (Status status = Host().Replace(folder.handle(), *adopt, target); !status.ok()) {
            RaiseHost(Operation::kRename, status, *adopt);
        }
    }
    for (const std::string& leftover : leftovers) {
        if (adopt && leftover == *adopt) continue;
        if (Status status = Host().Delete(folder.handle(), leftover); !status.ok() && status.fault != Fault::kNotFound) {
            RaiseHost(Operation::kDelete, status, leftover);
        }
    }
    folder.Sync();
    return target;
}

void DeleteEntries(Folder& folder, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        if (Status status = Host().Delete(folder.handle(), entry); !status.ok()) {
            RaiseHost(Operation::kDelete, status, entry);
        }
    }
    folder.Sync();
}

// Settles a folder change on disk; a file system that cannot flush a folder
// has nothing to settle.
void FlushFolder(platform::Handle folder) {
    Status status = Host().FlushFolder(folder);
    if (!status.ok() && status.fault != Fault::kUnsupported) RaiseHost(Operation::kSync, status);
}

// A file's records must be on disk before it takes the user file's place. A
// file that refuses its own flush gets the whole file system's; when that is
// refused too, nothing says the records are on disk, and the run stops.
void FlushToDisk(platform::Handle file, std::string_view entry) {
    Status status = Host().FlushFile(file);
    if (status.ok()) return;
    if (status.fault != Fault::kUnsupported) RaiseHost(Operation::kSync, status, entry);
    status = Host().FlushFileSystem(file);
    if (status.ok()) return;
    RaiseHost(Operation::kSync, status.fault == Fault::kUnsupported ? Status{Fault::kIo, status.native} : status,
              entry);
}

void ScratchFile::TakeThePlace(Folder&) { staged_.Commit(StagedFile::Mode::kReplace); }

}  // namespace userfiles
