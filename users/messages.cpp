/*
 * Passes the arguments to users::Main and exits with the status it returns.
 */
#include <algorithm>

#include "failure/failure.hpp"
#include "platform/platform.hpp"
#include "users/users.hpp"

namespace users {
namespace {

using failure::Cause;
using failure::Operation;
using platform::Fault;

// Folds ASCII lower case only; other bytes pass unchanged.
char Fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the path's side is folded, so a name with lower-case letters can never match: a path ending
// in "abc" or "ABC" matches the name "ABC".
bool Named(const std::string& path, std::string_view name) {
    const std::string last = platform::SplitPath(path).name;
    // A length mismatch rejects early, which also keeps the loop's indexing of name in range.
    if (last.size() != name.size()) return false;
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (Fold(last[i]) != name[i]) return false;
    }
    return true;
}

// What was being done, as the operator would say it.
std::string_view Doing(Operation operation) {
    switch (operation) {
        case Operation::kOpen: return "opening";
        case Operation::kCreate: return "creating";
        case Operation::kRead: return "reading";
        case Operation::kWrite: return "writing";
        case Operation::kSeek: return "reading";
        case Operation::kClose: return "closing";
        case Operation::kSync: return "flushing to disk";
        case Operation::kDelete: return "deleting";
        case Operation::kRename: return "renaming";
        case Operation::kLock: return "locking";
        case Operation::kListFolder: return "listing";
        case Operation::kStat: return "looking up";
        case Operation::kOwnership: return "giving the owner and group to";
    }
    // Reached only by an operation value none of the cases name.
    return "using";
}

std::string HostCode(const platform::Status& status) {
    // The native code is shown only when positive: native 5 gives " (host error 5)", while zero or
    // a negative code gives nothing.
    return status.native > 0 ? " (host error " + std::to_string(status.native) + ")" : "";
}

// What a leftover or an index calls for, beside the user file's own advice.
std::string MoveAway(const std::string& path) {
    // An empty result means the path is neither the scratch file nor the index, and Explain keeps
    // its own advice.
    if (Named(path, userfiles::kScratchFileName)) {
        return "it is not a scratch file a run left: look at what it holds, then move it away";
    }
    if (Named(path, userfiles::kIndexFileName)) {
        return "delete it or move it away (the application rebuilds its index); nothing was changed";
    }
    return "";
}

}  // namespace

std::string EntryPath(const std::string& folder, const std::string& entry) {
    // Joined and shown the host's way, whichever separators were given.
    if (entry.empty() || entry == ".") return folder.empty() ? "." : platform::NativePath(folder);
    // An absolute entry ignores the folder, and an empty folder leaves the entry alone; either way
    // it is only converted to the host's form.
    if (folder.empty() || platform::IsAbsolutePath(entry)) return platform::NativePath(entry);
    return platform::NativePath(platform::JoinPath(folder, entry));
}

Explained Explain(int number, const failure::Context& context, const std::string& folder) {
    const std::string path = EntryPath(folder, context.entry);
    const std::string other = MoveAway(path);
    // Gives the leftover or index advice in place of the cause's own, whenever MoveAway found one.
    auto either = [&](std::string own) { return other.empty() ? own : other; };
    switch (context.cause) {
        case Cause::kMissing:
            // A folder without users: the wrong one, most likely.
            if (!context.detail.empty()) {
                // A non-empty detail carries its own wording of what is missing, and it is shown
                // as the complaint.
                return {context.detail, path, "run it in the application's folder (cd there, or name it with -C); nothing was done"};
            }
            if (context.operation == Operation::kListFolder) {
                // The folder the operator named, by the option they named it with.
                if (context.named_by.empty()) return {"no such folder", path, "check the folder given with -C"};
                // A named_by starting with '-' is an option spelling: "--backup-dir" gives "check
                // the folder given with --backup-dir".
                if (context.named_by.starts_with("-")) {
                    return {"no such folder", path, "check the folder given with " + context.named_by};
                }
                // Any other named_by is used as a noun: "backup" gives "check the folder of the
                // backup given".
                return {"no such folder", path, "check the folder of the " + context.named_by + " given"};
            }
            return {"no such file", path, "check the name"};
        case Cause::kChanged:
            return {"the user file changed while the purge read it", path,
                    "the application wrote to it and must be stopped before a purge; nothing was changed"};
        case Cause::kNotPlainFile:
            return {"not a plain file (a link, a folder, a FIFO, a device or a socket)", path,
                    either("put the user file itself there; nothing was changed")};
        case Cause::kHidden:
            return {"a hidden or system file", path,
                    either("clear its hidden and system attributes (attrib -h -s); nothing was changed")};
        case Cause::kReadOnly:
            return {"marked read-only", path,
                    either("make it writable by its owner (chmod u+w, or attrib -r on Windows); nothing was changed")};
        case Cause::kNotOwner:
            return {"the new user file could not be given this file's owner and group", path,
                    "run as the file's owner (in its group) or as root; nothing was changed"};
        case Cause::kNoRoom:
            // kNoRoom, kHost and kUnknown leave the switch, so the error number and the host fault
            // below decide the wording.
            break;
        case Cause::kTooManyRecords:
            return {"more than 32767 records, more than a user file holds", path,
                    "a run stops on it; trim the file with care before a purge"};
        case Cause::kNotWholeRecords:
            return {"the file is not a whole number of records of 45 bytes", path, "choose another backup; nothing was changed"};
        case Cause::kNoBackup:
            return {"no backup to restore", path, "name the backup to restore, or its folder with --backup-dir"};
        case Cause::kRefused:
            return {context.detail, path, "choose another, or set it right; nothing was changed"};
        case Cause::kNoSuchUser:
            return {"no backup holds a user matching '" + context.detail + "' who is not in the user file now", path,
                    "check the text (list shows each user's data) or name the backup; nothing was changed"};
        case Cause::kUserPresent:
            return {context.detail, path, "there is no one to bring back; nothing was changed"};
        case Cause::kDaysOutOfRange:
            return {"DAYS '" + context.detail + "' is beyond 32767, and morvane-maint stops on it with this error", path,
                    "give a day count from 1 to 32767"};
        case Cause::kNoneToReturn:
            return {context.detail, path, "name another backup (backups lists them); nothing was changed"};
        case Cause::kBadNumber:
            return {"a record number out of range", path, "report this as a fault"};
        // A file to put back is not the user file: what is wrong is said of
        // that file, and the way out is another file.
        case Cause::kNotPlainBackup:
            return {"not a plain file (a link, a folder, a FIFO, a device or a socket)", path,
                    "name a plain file to put back; nothing was changed"};
        case Cause::kBackupTooLarge:
            return {"too large to be a user file (more than 32767 records of 45 bytes)", path,
                    "choose another backup; nothing was changed"};
        case Cause::kBackupNotReadWhole:
            return {"not a file the tool can read whole (a read does not get the size the host gives: a file being "
                    "written to, or one the system makes up as it is read, as under /proc)",
                    path, "choose another backup; nothing was changed"};
        case Cause::kHost:
        case Cause::kUnknown:
            break;
    }
    // Reached only by the three causes that break out of the first switch.
    const platform::Fault fault = context.host.fault;
    const std::string doing(Doing(context.operation));
    // Disk full is judged before the fault switch, by the error number or by the host's no-space
    // fault, so either one alone gets this wording.
    if (number == failure::error::kDiskFull || fault == Fault::kNoSpace) {
        const std::string where = ParentOf(path);
        // On create the new file's own path is shown; for any other operation, its parent folder,
        // where the room has to be freed.
        return {"the disk is full", context.operation == Operation::kCreate ? path : where,
                context.needed > 0 ? "free at least " + std::to_string(context.needed) +
                                         " bytes there and run again; the user file was not changed"
                                   : "free space there and run again; the user file was not changed"};
    }
    switch (fault) {
        case Fault::kSharing:
        case Fault::kBusy:
            // A sharing or busy fault on the lock means another run of the tool; on any other
            // operation it means some other program.
            if (context.operation == Operation::kLock) {
                // holder 812 adds " (process 812)"; zero or less adds nothing.
                return {"another run holds this folder" +
                            (context.holder > 0 ? " (process " + std::to_string(context.holder) + ")" : std::string()),
                        path, "let it end, then run again; nothing was changed"};
            }
            return {"another program holds the file" + HostCode(context.host), path,
                    "stop the application (or whatever holds it), then run again"};
        case Fault::kAccessDenied:
            // The wording starts from the operation, so a refused kWrite reads "writing was
            // refused".
            return {doing + " was refused" + HostCode(context.host), path,
                    "give the user who runs this the right to " +
                        (context.operation == Operation::kOwnership ? std::string("change its owner")
                                                                     : "do so, or run as the owner") };
        case Fault::kWriteProtected:
            return {"the disk is read-only or write-protected" + HostCode(context.host), path,
                    "make it writable, then run again"};
        case Fault::kFolderFull:
            return {"the folder has no room for a new entry" + HostCode(context.host), path,
                    "remove entries there, then run again"};
        case Fault::kNotFound:
        case Fault::kPathNotFound:
            // A missing path on kListFolder is called a folder; on any other operation, the
            // message does not say which kind it is.
            return {context.operation == Operation::kListFolder ? "no such folder" : "no such file or folder",
                    path, "check the path"};
        case Fault::kLink:
            return {"not a plain file (a link)", path, either("put the file itself there; nothing was changed")};
        case Fault::kNotReady:
            return {"the drive is not ready" + HostCode(context.host), path,
                    "check the medium or the network drive, then run again"};
        case Fault::kCrossDevice:
            return {"the files lie on different disks" + HostCode(context.host), path,
                    "keep the scratch file and the user file on one disk"};
        case Fault::kNoMemory:
            return {"out of memory", path, "free memory, then run again"};
        case Fault::kIo:
        case Fault::kWriteFault:
        case Fault::kUnknownMedia:
        case Fault::kNoDevice:
            return {"the disk failed while " + doing + HostCode(context.host), path,
                    "check the disk and the system log, then run again"};
        default:
            break;
    }
    // The fallback names the operation and the library's text for the number: an unmapped fault on
    // kRename reads "renaming failed: " followed by that text.
    return {doing + " failed: " + std::string(failure::MessageText(number)) + HostCode(context.host), path,
            "look at the path and the host's error, then run again"};
}

std::string ErrorMessage(int number, const failure::Context& context, const std::string& folder) {
    const Explained e = Explain(number, context, folder);
    // The line runs "morvane-users: what: path; next (error N)" and ends in a newline, ready to be
    // written as it stands.
    return "morvane-users: " + e.what + ": " + e.path + "; " + e.next + " (error " + std::to_string(number) + ")\n";
}

std::string Verdict(const maintenance::Stop& stop) {
    // The folder is empty, so the path is the entry as the context holds it, or "." when the entry
    // is empty.
    const Explained e = Explain(stop.number, stop.context, "");
    // Unlike ErrorMessage, this adds no newline and no program name.
    return e.path + ": " + e.what + "; a purge stops with error " + std::to_string(stop.number) + " (" +
           std::string(failure::MessageText(stop.number)) + ")";
}

}  // namespace users

namespace users {

std::optional<std::string> Nearest(const std::string& word, const std::vector<std::string>& candidates) {
    // Optimal string alignment distance: a swap of two neighbours is one edit.
    auto distance = [](const std::string& a, const std::string& b) {
        // d[i][j] is the distance between the first i characters of a and the first j of b; row
        // and column zero count the deletions and insertions from an empty string.
        std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
                // Two neighbours swapped count as one edit: "lsit" is distance 1 from "list", not
                // 2.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.size()][b.size()];
    };
    std::optional<std::string> best;
    // A short word is near only one edit away, or as the start of a name.
    std::size_t best_distance = word.size() <= 3 ? 2 : 3;
    std::vector<std::string> beginning;
    for (const std::string& candidate : candidates) {
        const std::size_t d = distance(word, candidate);
        // The strict comparison keeps the earlier candidate on a tie, so the order of candidates
        // decides between equally near names.
        if (d < best_distance) {
            best = candidate;
            best_distance = d;
        }
        // Prefixes are gathered whatever the distance, but only for words of 2 characters or more,
        // and never for an exact match.
        if (word.size() >= 2 && candidate.size() > word.size() && candidate.compare(0, word.size(), word) == 0) {
            beginning.push_back(candidate);
        }
    }
    // A prefix is used only when no name is near by edits and exactly one name starts with the
    // word: "pu" is 3 edits from "purge", yet gives "purge" if no other name begins "pu"; two such
    // names give no suggestion.
    if (!best && beginning.size() == 1) best = beginning.front();
    return best;
}

std::string LogfmtValue(const std::string& value) {
    // A Windows path keeps its backslashes bare: only what would split the
    // line or the pair needs the quotes.
    auto splits = [](unsigned char c) { return c <= ' ' || c == '"' || c == '=' || c == 0x7F; };
    // An empty value is never bare; it comes out as a pair of quotes.
    if (!value.empty() && std::none_of(value.begin(), value.end(), splits)) return value;
    std::string quoted = "\"";
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Backslashes are escaped only inside quotes, so a quoted value can still be read back
        // unambiguously.
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\r') {
            quoted += "\\r";
        } else if (c == '\t') {
            quoted += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            static constexpr char kDigits[] = "0123456789abcdef";
            quoted += "\\u00";
            quoted += kDigits[byte >> 4];
            quoted += kDigits[byte & 15];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace users
