#include <algorithm>
#include <map>
#include <set>
#include <cinttypes>
#include <cstdio>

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
// How long a run waits for another that holds a shared store.
constexpr int kStoreWaits = 600;
constexpr std::chrono::milliseconds kStoreWait{100};

// A path of a folder the tool writes in, for what a failure names.
std::string In(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder == ".") return name;
    return platform::JoinPath(folder, name);
}

void DeleteIfThere(platform::Handle folder, const std::string& name, const std::string& where) {
    Status status = Host().Delete(folder, name);
    if (!status.ok() && status.fault != Fault::kNotFound) RaiseHost(Operation::kDelete, status, In(where, name));
}

std::vector<std::string> Names(platform::Handle folder, const std::string& where) {
    std::vector<std::string> names;
    if (Status status = Host().ListFolder(folder, &names); !status.ok()) {
        RaiseHost(Operation::kListFolder, status, where);
    }
    return names;
}

// A store the tool will not use, named with what is wrong with it.
[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
    failure::Context context = failure::Because(Operation::kOpen, failure::Cause::kRefused, path);
    context.detail = "the backup folder " + path + " " + why;
    failure::Raise(error::kPathFileAccessError, std::move(context));
}

[[noreturn]] void NoSuchFolder(const std::string& path, Status status, std::string_view named_by) {
    failure::Context context = failure::Because(Operation::kListFolder, failure::Cause::kMissing, path);
    context.host = status;
    context.named_by = named_by;
    failure::Raise(error::kPathNotFound, std::move(context));
}

// `named_by`: the option that named the folder, for the words of a missing one.
userfiles::FileHandle OpenFolderAt(const std::string& path, std::string_view named_by) {
    platform::Handle handle;
    Status status = Host().OpenFolder(path, &handle);
    if (status.fault == Fault::kNotFound || status.fault == Fault::kPathNotFound) NoSuchFolder(path, status, named_by);
    if (!status.ok()) RaiseHost(Operation::kOpen, status, path);
    return userfiles::FileHandle(handle);
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIx64, value);
    return text;
}

// Decimal digits only, no leading zero unless `width` digits are asked for,
// as the tool writes them.
std::optional<long> Number(std::string_view text, std::size_t width = 1) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    char canonical[32];
    std::snprintf(canonical, sizeof canonical, "%0*ld", static_cast<int>(width), value);
    if (text != canonical) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> HexNumber(std::string_view text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    if (Hex(value) != text) return std::nullopt;
    return value;
}

// YYYYMMDD-HHMMSS of a real moment.
bool StampOk(std::string_view stamp) {
    if (stamp.size() != 15 || stamp[8] != '-') return false;
    for (std::size_t i = 0; i < 15; ++i) {
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
    }
    auto at = [&](std::size_t from, std::size_t count) {
        int v = 0;
        for (std::size_t i = from; i < from + count; ++i) v = v * 10 + (stamp[i] - '0');
        return v;
    };
    const std::chrono::year_month_day day{std::chrono::year{at(0, 4)}, std::chrono::month{unsigned(at(4, 2))},
                                          std::chrono::day{unsigned(at(6, 2))}};
    return at(0, 4) >= 1 && day.ok() && at(9, 2) < 24 && at(11, 2) < 60 && at(13, 2) < 60;
}

std::vector<std::string_view> Split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t found = text.find(at);
        parts.push_back(text.substr(0, found));
        if (found == std::string_view::npos) return parts;
        text.remove_prefix(found + 1);
    }
}

// The key as a backup's name spells it.
std::string KeyText(const FolderKey& key) {
    std::string text = Hex(key.volume) + "." + Hex(key.index);
    if (key.born != 0) text += "." + Hex(key.born);
    return text;
}

}  // namespace

std::string ParentOf(const std::string& path) {
    std::string parent = platform::SplitPath(path).folder;
    return parent.empty() ? "." : parent;
}

FolderKey KeyOf(platform::Handle folder) {
    platform::EntryInfo info;
    if (Status status = Host().FileInfo(folder, &info); !status.ok()) RaiseHost(Operation::kStat, status);
    FolderKey key{info.id.volume, info.id.index, 0};
    std::int64_t born = 0;
    Status status = Host().Born(folder, &born);
    if (status.ok()) {
        key.born = static_cast<std::uint64_t>(born);
    } else if (status.fault != Fault::kUnsupported) {
        RaiseHost(Operation::kStat, status);
    }
    return key;
}

std::string MakeBackupBase(const FolderKey& folder, long seq, const std::string& stamp, const std::string& by) {
    char number[32];
    std::snprintf(number, sizeof number, "%06ld", seq);
    return std::string(kPrefix) + KeyText(folder) + "-" + number + "-" + stamp + "-" + by;
}

std::optional<BackupName> ParseBackupName(std::string_view name) {
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
        return std::nullopt;
    }
    BackupName parsed;
    parsed.base = std::string(name.substr(0, name.size() - kSuffix.size()));
    const std::vector<std::string_view> parts =
        Split(std::string_view(parsed.base).substr(kPrefix.size()), '-');
    // The earlier scheme: YYYYMMDD-HHMMSS[-k], k from 2.
    if (parts.size() <= 3 && parts[0].size() == 8 && parts[0].find('.') == std::string_view::npos) {
        if (parts.size() < 2) return std::nullopt;
        parsed.legacy = true;
        parsed.stamp = std::string(parts[0]) + "-" + std::string(parts[1]);
        if (!StampOk(parsed.stamp)) return std::nullopt;
        if (parts.size() == 3) {
            std::optional<long> k = Number(parts[2]);
            if (!k || *k < 2) return std::nullopt;
            parsed.k = *k;
        }
        return parsed;
    }
    if (parts.size() < 5) return std::nullopt;
    std::vector<std::string_view> key = Split(parts[0], '.');
    if (key.size() != 2 && key.size() != 3) return std::nullopt;
    std::optional<std::uint64_t> volume = HexNumber(key[0]);
    std::optional<std::uint64_t> index = HexNumber(key[1]);
    std::optional<std::uint64_t> born = key.size() == 3 ? HexNumber(key[2]) : std::optional<std::uint64_t>(0);
    std::optional<long> seq = Number(parts[1], 6);
    if (!volume || !index || !born || (key.size() == 3 && *born == 0) || !seq || *seq == 0) return std::nullopt;
    parsed.folder = {*volume, *index, *born};
    parsed.seq = *seq;
    parsed.stamp = std::string(parts[2]) + "-" + std::string(parts[3]);
    if (!StampOk(parsed.stamp)) return std::nullopt;
    std::vector<std::string_view> by(parts.begin() + 4, parts.end());
    // Any kind may still wait for its change to take place.
    if (by.size() > 1 && by.back() == "pending") {
        parsed.pending = true;
        by.pop_back();
    }
    parsed.by = std::string(by[0]);
    if (by[0] == "purge" && by.size() == 4) {
        std::optional<long> days = Number(by[1]), kept = Number(by[2]), removed = Number(by[3]);
        if (!days || !kept || !removed || *days < 1 || *days > 32767 || *kept > 32767 || *removed > 32767) {
            return std::nullopt;
        }
        parsed.days = static_cast<int>(*days);
        parsed.kept = static_cast<int>(*kept);
        parsed.removed = static_cast<int>(*removed);
        return parsed;
    }
    if (by[0] == "restore" && by.size() == 2) {
        std::optional<long> target = Number(by[1]);
        if (!target || *target == 0) return std::nullopt;
        parsed.target = *target;
        return parsed;
    }
    if (by[0] == "return" && by.size() == 3) {
        std::optional<long> target = Number(by[1]), count = Number(by[2]);
        if (!target || *target == 0 || !count || *count == 0 || *count > 32767) return std::nullopt;
        parsed.target = *target;
        parsed.returned = static_cast<int>(*count);
        return parsed;
    }
    if (by[0] == "import" && by.size() == 1) return parsed;
    return std::nullopt;
}

std::string BackupName::FinalBase() const {
    constexpr std::string_view kPending = "-pending";
    return pending ? base.substr(0, base.size() - kPending.size()) : base;
}

bool MadeBefore(const BackupName& a, const BackupName& b) {
    if (a.legacy != b.legacy) return a.legacy;
    if (a.legacy) return std::tie(a.stamp, a.k) < std::tie(b.stamp, b.k);
    return a.seq < b.seq;
}

userfiles::FileHandle OpenPlainFile(platform::Handle folder, const std::string& name, const std::string& shown,
                                    failure::Cause not_plain) {
    const std::string& entry = shown.empty() ? name : shown;
    platform::Handle handle;
    Status status = Host().OpenFile(folder, name, &handle);
    if (status.fault == Fault::kNotFound) {
        failure::Raise(error::kFileNotFound, failure::Because(Operation::kOpen, failure::Cause::kMissing, entry));
    }
    if (status.fault == Fault::kLink) {
        failure::Raise(error::kFileNotFound, failure::Because(Operation::kOpen, not_plain, entry));
    }
    if (!status.ok()) RaiseHost(Operation::kOpen, status, entry);
    userfiles::FileHandle file(handle);
    platform::EntryInfo info;
    if (Status got = Host().FileInfo(file.get(), &info); !got.ok()) RaiseHost(Operation::kStat, got, entry);
    if (info.kind != platform::EntryKind::kFile) {
        failure::Raise(error::kFileNotFound, failure::Because(Operation::kOpen, not_plain, entry));
    }
    return file;
}

std::string ReadBackup(platform::Handle folder, const std::string& name, const std::string& shown, bool partial_ok) {
    // A link is not a plain file, whatever it points at.
    userfiles::FileHandle in = OpenPlainFile(folder, name, shown, failure::Cause::kNotPlainBackup);
    platform::EntryInfo info;
    if (Status got = Host().FileInfo(in.get(), &info); !got.ok()) RaiseHost(Operation::kStat, got, shown);
    // The size decides before a byte is read: a huge file is refused, not
    // loaded, and so is one whose partial record the run would count as one
    // record too many.
    if (userfiles::RecordsIn(info.size) > userfiles::kMostRecords) {
        failure::Raise(error::kOverflow, failure::Because(Operation::kRead, failure::Cause::kBackupTooLarge, shown));
    }
    if (!partial_ok && info.size % static_cast<std::int64_t>(userfiles::kRecordLength) != 0) {
        failure::Raise(error::kBadRecordNumber,
                       failure::Because(Operation::kRead, failure::Cause::kNotWholeRecords, shown));
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(info.size));
    std::vector<char> buffer(userfiles::kChunkBytes);
    for (;;) {
        std::size_t got = 0;
        if (Status status = Host().Read(in.get(), buffer.data(), buffer.size(), &got); !status.ok()) {
            RaiseHost(Operation::kRead, status, shown);
        }
        if (got == 0) break;
        content.append(buffer.data(), got);
        // It grew since: judged again by what was read.
        if (static_cast<std::int64_t>(content.size()) > info.size) {
            failure::Raise(error::kOverflow,
                           failure::Because(Operation::kRead, failure::Cause::kBackupNotReadWhole, shown));
        }
    }
    in.Close(shown);
    if (static_cast<std::int64_t>(content.size()) != info.size) {
        failure::Raise(error::kBadRecordNumber,
                       failure::Because(Operation::kRead, failure::Cause::kBackupNotReadWhole, shown));
    }
    return content;
}

namespace {

// Who runs this, and the user file with its owner: the accounts a store and
// its backups may belong to, and whether this run may change the folder.
struct Accounts {
    platform::Identity me;
    std::optional<std::string> name;
    std::optional<platform::EntryInfo> user;
};

Accounts AccountsOf(userfiles::Folder& app) {
    Accounts accounts;
    if (Status status = Host().GetIdentity(&accounts.me); !status.ok()) RaiseHost(Operation::kStat, status);
    accounts.name = app.Find(userfiles::kUserFileName);
    if (accounts.name) {
        platform::EntryInfo found;
        if (Host().LookUp(app.handle(), *accounts.name, &found).ok() && found.kind == platform::EntryKind::kFile) {
            accounts.user = found;
        }
    }
    return accounts;
}

void RequireMayChange(const Accounts& accounts) {
    const platform::Identity& me = accounts.me;
    const std::optional<platform::EntryInfo>& user = accounts.user;
    if (!me.carries_owner || me.privileged || !user || user->owner == me.user) return;
    // Whoever may not replace the user file would leave a store, an import
    // and a safety copy of their own behind before the host stopped them,
    // in the owner's way.
    failure::Context context = failure::Because(Operation::kOpen, failure::Cause::kRefused, *accounts.name);
    context.detail = "the user file belongs to another account, and only its owner (or root) may change it";
    failure::Raise(error::kPermissionDenied, std::move(context));
}

}  // namespace

void RequireMayChange(userfiles::Folder& app) { RequireMayChange(AccountsOf(app)); }

Store::Store(const std::string& path, userfiles::Folder& app, bool make, bool lock) : path_(path) {
    const Accounts accounts = AccountsOf(app);
    const platform::Identity& me = accounts.me;
    const std::optional<platform::EntryInfo>& user = accounts.user;
    if (lock) RequireMayChange(accounts);
    key_ = KeyOf(app.handle());

    // The store is looked at as an entry of its parent folder; separators
    // that end the path name nothing ("store/" is "store").
    std::string trimmed = path;
    platform::PathParts parts = platform::SplitPath(trimmed);
    while (parts.name.empty() && !parts.folder.empty() && parts.folder != trimmed) {
        trimmed = parts.folder;
        parts = platform::SplitPath(trimmed);
    }
    std::string parent_path = parts.folder.empty() ? std::string(".") : parts.folder;
    std::string last = parts.name;
    if (last.empty()) {
        // A root ("/", "C:\", a share "\\server\share") is its own entry.
        parent_path = trimmed;
        last = ".";
    }
    userfiles::FileHandle parent = OpenFolderAt(parent_path, "--backup-dir");
    // The folder's own store is an entry of the application folder itself
    // (or that folder): nothing else in it can be another folder's.
    {
        platform::EntryInfo parent_info;
        platform::EntryInfo app_info;
        if (Status status = Host().FileInfo(parent.get(), &parent_info); !status.ok()) {
            RaiseHost(Operation::kStat, status, parent_path);
        }
        if (Status status = Host().FileInfo(app.handle(), &app_info); !status.ok()) RaiseHost(Operation::kStat, status);
        own_ = parent_info.id == app_info.id;
    }

    // The entry itself, never what a link points to.
    platform::EntryInfo entry;
    bool made = false;
    Status looked = Host().LookUp(parent.get(), last, &entry);
    if (looked.fault == Fault::kNotFound && !make) {
        failure::Raise(error::kFileNotFound, failure::Because(Operation::kListFolder, failure::Cause::kNoBackup, path));
    }
    if (looked.fault == Fault::kNotFound) {
        Status status = Host().MakeFolder(parent.get(), last);
        if (status.fault == Fault::kNotFound || status.fault == Fault::kPathNotFound) {
            NoSuchFolder(path, status, "--backup-dir");
        }
        if (!status.ok() && status.fault != Fault::kExists) RaiseHost(Operation::kCreate, status, path);
        made = status.ok();
        userfiles::FlushFolder(parent.get());
        looked = Host().LookUp(parent.get(), last, &entry);
    }
    if (looked.fault == Fault::kPathNotFound) NoSuchFolder(path, looked, "--backup-dir");
    if (!looked.ok()) RaiseHost(Operation::kStat, looked, path);
    if (entry.kind == platform::EntryKind::kLink) Refuse(path, "is a link");
    if (entry.kind != platform::EntryKind::kFolder) Refuse(path, "is not a folder");
    folder_ = OpenFolderAt(trimmed, "--backup-dir");
    platform::EntryInfo info;
    if (Status status = Host().FileInfo(folder_.get(), &info); !status.ok()) RaiseHost(Operation::kStat, status, path);
    if (!(info.id == entry.id)) Refuse(path, "changed while it was opened");

    if (me.carries_owner) {
        if (made && me.privileged && own_ && user && info.owner != user->owner) {
            // A root run makes the folder's own store for the folder's own
            // account; a store named elsewhere (perhaps shared with other
            // folders of other accounts) stays root's.
            if (Status status = Host().CarryOwner(folder_.get(), *user); !status.ok()) {
                RaiseHost(Operation::kCreate, status);
            }
            if (Status status = Host().FileInfo(folder_.get(), &info); !status.ok()) {
                RaiseHost(Operation::kStat, status);
            }
        }
    }
    // Whoever else may write in it may plant a backup there, by any means
    // the host has.
    platform::Writers writers;
    if (Status status = Host().OtherWriters(folder_.get(), &writers); !status.ok()) {
        RaiseHost(Operation::kStat, status, path);
    }
    if (writers.others) Refuse(path, "is writable by others");
    if (writers.listed) Refuse(path, "is writable by another account through its access list");
    if (writers.group) Refuse(path, "is writable by its group");
    if (me.carries_owner) {
        if (info.owner != me.user && !(user && info.owner == user->owner)) {
            Refuse(path, "belongs to another user");
        }
        trusted_.push_back(me.user);
        if (user) trusted_.push_back(user->owner);
        // The backups a root run makes are the user file owner's where the
        // store is theirs too.
        if (me.privileged && user && user->owner != me.user && (own_ || info.owner == user->owner)) owner_ = user;
    }

    if (!lock) return;
    // One run at a time in a store; the application folder's own lock
    // already covers a store that is that folder.
    if (info.id.volume != key_.volume || info.id.index != key_.index) {
        for (int attempt = 0;; ++attempt) {
            Status status = Host().LockFolder(folder_.get());
            if (status.ok()) break;
            if (status.fault != Fault::kSharing || attempt == kStoreWaits) RaiseHost(Operation::kLock, status, path_);
            Host().Pause(kStoreWait);
        }
    }
    // What an interrupted backup of this folder left; the lock says no run is
    // making one.
    const std::string mine = std::string(kPartial) + std::string(kPrefix) + KeyText(key_) + "-";
    for (const std::string& name : Names(folder_.get(), path_)) {
        if (name.rfind(mine, 0) == 0) DeleteIfThere(folder_.get(), name, path_);
    }
}

bool Store::Mine(const std::string& name, const BackupName& parsed) {
    const bool keyed = !parsed.legacy && parsed.folder.volume == key_.volume && parsed.folder.index == key_.index;
    if (parsed.legacy ? !own_ : !keyed) return false;
    if (keyed && parsed.folder.born != key_.born && parsed.folder.born != 0) return false;
    platform::EntryInfo entry;
    if (Status status = Host().LookUp(folder_.get(), name, &entry); !status.ok()) {
        if (status.fault == Fault::kNotFound) return false;  // gone meanwhile
        RaiseHost(Operation::kStat, status, In(path_, name));
    }
    // A link or another kind of entry stays in the count, to be refused
    // when it is read, as the newest backup it claims to be.
    if (!trusted_.empty() && std::find(trusted_.begin(), trusted_.end(), entry.owner) == trusted_.end()) return false;
    // Named before birth times were kept: this folder's only if written
    // since the folder was made.
    if (keyed && parsed.folder.born != key_.born) return entry.modified >= static_cast<std::int64_t>(key_.born);
    return true;
}

std::vector<BackupName> Store::Backups() {
    std::vector<BackupName> found;
    for (const std::string& name : Names(folder_.get(), path_)) {
        std::optional<BackupName> parsed = ParseBackupName(name);
        if (parsed && Mine(name, *parsed)) found.push_back(std::move(*parsed));
    }
    std::sort(found.begin(), found.end(), MadeBefore);
    return found;
}

namespace {

// Whether two plain files differ in their bytes; none when either cannot be
// read whole, which settles nothing.
std::optional<bool> Differ(platform::Handle a_folder, const std::string& a, platform::Handle b_folder,
                           const std::string& b) {
    try {
        userfiles::FileHandle first = OpenPlainFile(a_folder, a);
        userfiles::FileHandle second = OpenPlainFile(b_folder, b);
        platform::EntryInfo one, two;
        if (!Host().FileInfo(first.get(), &one).ok() || !Host().FileInfo(second.get(), &two).ok()) {
            return std::nullopt;
        }
        if (one.size != two.size) return true;
        std::vector<char> left(userfiles::kChunkBytes), right(userfiles::kChunkBytes);
        auto fill = [](platform::Handle file, std::vector<char>& buffer, std::size_t* got) {
            *got = 0;
            while (*got < buffer.size()) {
                std::size_t more = 0;
                if (!Host().Read(file, buffer.data() + *got, buffer.size() - *got, &more).ok()) return false;
                if (more == 0) break;
                *got += more;
            }
            return true;
        };
        for (;;) {
            std::size_t got_left = 0, got_right = 0;
            if (!fill(first.get(), left, &got_left) || !fill(second.get(), right, &got_right)) return std::nullopt;
            if (got_left != got_right) return true;
            if (got_left == 0) return false;
            if (!std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(got_left), right.begin())) {
                return true;
            }
        }
    } catch (const failure::NumberedError&) {
        return std::nullopt;
    }
}

}  // namespace

std::vector<BackupName> Store::WayBack(userfiles::Folder& app, bool settle) {
    const std::vector<BackupName> all = Backups();
    const std::optional<std::string> user = app.Find(userfiles::kUserFileName);
    enum class Took { kYes, kNo, kUnknown };
    // The seqs of final names: a pending name beside its own final one is
    // what a rename by a second name and a removal left half done.
    std::set<long> finals;
    for (const BackupName& b : all) {
        if (!b.legacy && !b.pending) finals.insert(b.seq);
    }
    std::map<long, Took> took;
    for (const BackupName& b : all) {
        if (!b.pending || b.by == "import" || finals.count(b.seq)) continue;
        std::optional<bool> differ =
            user ? Differ(app.handle(), *user, folder_.get(), b.Name()) : std::optional<bool>();
        const Took fate = !differ ? Took::kUnknown : *differ ? Took::kYes : Took::kNo;
        took[b.seq] = fate;
        if (b.by == "restore" || b.by == "return") {
            // The import it puts back (or brings users back from) shares its fate; the surest of several
            // restores of it counts.
            auto [at, fresh] = took.emplace(b.target, fate);
            if (!fresh && (fate == Took::kYes || at->second == Took::kNo)) at->second = fate;
        }
    }
    std::vector<BackupName> way;
    for (const BackupName& b : all) {
        if (!b.pending) {
            way.push_back(b);
            continue;
        }
        if (finals.count(b.seq)) {
            if (settle) {
                platform::EntryInfo pending_info, final_info;
                if (Host().LookUp(folder_.get(), b.Name(), &pending_info).ok() &&
                    Host().LookUp(folder_.get(), b.FinalBase() + std::string(kSuffix), &final_info).ok() &&
                    pending_info.id == final_info.id) {
                    DeleteIfThere(folder_.get(), b.Name(), path_);
                }
            }
            continue;
        }
        // An import that no restore was seen to put back: that restore never
        // got to its change.
        const auto found = took.find(b.seq);
        const Took fate = found == took.end() ? Took::kNo : found->second;
        if (fate == Took::kUnknown) continue;
        if (fate == Took::kNo) {
            if (settle) {
                for (std::string_view suffix : {kRemovedSuffix, kSuffix}) {
                    DeleteIfThere(folder_.get(), b.base + std::string(suffix), path_);
                }
            }
            continue;
        }
        if (!settle) {
            way.push_back(b);
            continue;
        }
        for (std::string_view suffix : {kSuffix, kRemovedSuffix}) {
            const std::string from = b.base + std::string(suffix);
            platform::EntryInfo info;
            if (Host().LookUp(folder_.get(), from, &info).fault == Fault::kNotFound) continue;
            Rename(from, b.FinalBase() + std::string(suffix));
        }
        BackupName done = *ParseBackupName(b.FinalBase() + std::string(kSuffix));
        way.push_back(std::move(done));
    }
    if (settle) userfiles::FlushFolder(folder_.get());
    return way;
}

std::string Store::Finish(const BackupName& pending, std::optional<failure::NumberedError>* trouble) noexcept {
    std::string name = pending.Name();
    for (std::string_view suffix : {kSuffix, kRemovedSuffix}) {
        try {
            const std::string from = pending.base + std::string(suffix);
            platform::EntryInfo info;
            if (Host().LookUp(folder_.get(), from, &info).fault == Fault::kNotFound) continue;
            Rename(from, pending.FinalBase() + std::string(suffix));
            if (suffix == kSuffix) name = pending.FinalBase() + std::string(kSuffix);
        } catch (const failure::NumberedError& e) {
            if (!trouble->has_value()) trouble->emplace(e);
        } catch (...) {
            if (!trouble->has_value()) trouble->emplace(failure::error::kOutOfMemory);
        }
    }
    return name;
}

long Store::NextSeq() {
    long last = 0;
    for (const std::string& name : Names(folder_.get(), path_)) {
        // A list of removed users counts too: its backup may be gone.
        std::string as_backup = name;
        if (name.ends_with(kRemovedSuffix)) {
            as_backup = name.substr(0, name.size() - kRemovedSuffix.size()) + std::string(kSuffix);
        }
        // So do the names of any folder under these numbers, those made
        // before birth times were kept among them: the next backup is made
        // after all of them, whichever turn out to be this folder's.
        std::optional<BackupName> parsed = ParseBackupName(as_backup);
        if (parsed && !parsed->legacy && parsed->folder.volume == key_.volume && parsed->folder.index == key_.index) {
            last = std::max(last, parsed->seq);
        }
    }
    return last + 1;
}

void Store::Fill(const std::string& name, const std::function<void(userfiles::StagedFile&)>& fill) {
    // Private: the users' data is no one else's to read in the store.
    userfiles::StagedFile file(folder_.get(), path_, name, In(path_, name));
    if (owner_) {
        if (Status status = Host().CarryOwner(file.handle(), *owner_); !status.ok()) {
            RaiseHost(Operation::kOwnership, status, file.TemporaryPath());
        }
    }
    fill(file);
    file.Finish();
    // Never over a name that is taken: a backup is never lost to another.
    file.Commit(userfiles::StagedFile::Mode::kNoReplace);
    if (Status status = file.FlushFolder(); !status.ok()) RaiseHost(Operation::kSync, status);
}

void Store::WriteWhole(const std::string& name, std::string_view bytes) {
    Fill(name, [&](userfiles::StagedFile& file) {
        file.Expect(static_cast<std::int64_t>(bytes.size()));
        file.Write(bytes.data(), bytes.size());
    });
}

void Store::CopyIn(platform::Handle from, const std::string& name, const std::string& to) {
    userfiles::FileHandle in = OpenPlainFile(from, name);
    Fill(to, [&](userfiles::StagedFile& file) { file.CopyFrom(in.get(), name); });
    in.Close(name);
}

void Store::Rename(const std::string& from, const std::string& to) {
    if (Status status = Host().Rename(folder_.get(), from, to); !status.ok()) {
        RaiseHost(Operation::kRename, status, In(path_, from));
    }
    userfiles::FlushFolder(folder_.get());
}

void Store::Prune(int keep, const std::string& just_made) {
    std::vector<BackupName> all = Backups();
    // What is still pending is not yet part of the way back: the next run
    // that settles the store judges it.
    std::erase_if(all, [](const BackupName& b) { return b.pending; });
    std::vector<std::string> doomed;
    const std::size_t go = all.size() > static_cast<std::size_t>(keep) ? all.size() - static_cast<std::size_t>(keep) : 0;
    for (std::size_t i = 0; i < go; ++i) {
        if (all[i].base != just_made) doomed.push_back(all[i].base);
    }
    // A list of removed users whose backup is gone (a purge that found no
    // user file) goes once it is older than every backup kept; the list
    // alone, since a backup beside it that is not this folder's stays.
    std::vector<std::string> lists;
    const BackupName* oldest_kept = go < all.size() ? &all[go] : nullptr;
    for (const std::string& name : Names(folder_.get(), path_)) {
        if (!name.ends_with(kRemovedSuffix)) continue;
        const std::string base = name.substr(0, name.size() - kRemovedSuffix.size());
        std::optional<BackupName> parsed = ParseBackupName(base + std::string(kSuffix));
        if (!parsed || parsed->pending || base == just_made || !Mine(name, *parsed)) continue;
        if (oldest_kept && MadeBefore(*parsed, *oldest_kept) &&
            std::find(doomed.begin(), doomed.end(), base) == doomed.end()) {
            lists.push_back(name);
        }
    }
    if (doomed.empty() && lists.empty()) return;
    for (const std::string& base : doomed) {
        for (std::string_view suffix : {kSuffix, kRemovedSuffix}) {
            DeleteIfThere(folder_.get(), base + std::string(suffix), path_);
        }
    }
    for (const std::string& name : lists) DeleteIfThere(folder_.get(), name, path_);
    userfiles::FlushFolder(folder_.get());
}

void WriteFileWhole(const std::string& path, std::string_view bytes, std::string_view named_by) {
    const std::string name = platform::SplitPath(path).name;
    if (name.empty()) {
        failure::Raise(error::kBadFileName, failure::Because(Operation::kCreate, failure::Cause::kUnknown, path));
    }
    const std::string where = ParentOf(path);
    userfiles::FileHandle folder = OpenFolderAt(where, named_by);
    userfiles::StagedFile file(folder.get(), where, name, path);
    file.Expect(static_cast<std::int64_t>(bytes.size()));
    file.Write(bytes.data(), bytes.size());
    file.Finish();
    // A file of the operator's: replaced whole, as asked.
    file.Commit(userfiles::StagedFile::Mode::kReplace);
    if (Status status = file.FlushFolder(); !status.ok()) RaiseHost(Operation::kSync, status);
}

}  // namespace users
