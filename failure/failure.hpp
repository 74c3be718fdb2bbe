// failure: numbered errors, their report, and the frame of every run.
//
// Contract
// - A failing operation raises a NumberedError (1..255) and does not return.
//   In morvane-maint nothing on the way catches it, and RunFrame is the one
//   place that reports it. morvane-users reports it from its dispatcher
//   (users/dispatch.cpp) in its own words (users/messages.cpp); a command
//   there catches one only to tell what a missing store means, or to note
//   what failed once its change was made.
// - The report names the step of the run that was being carried out: the run
//   marks each step in its Progress before it starts it, and each step has a
//   fixed offset of its own (the table in failure.cpp), the same in every run.
//   An error raised with a module of its own (BlankString's) names that
//   module instead of the run's.
// - Report bytes: CR LF, message text, " in ", "module ", the 8-character
//   module name, " at address ", SSSS:OOOO in upper-case hexadecimal, CR LF.
//   SSSS is where this program was loaded, the same for every step of a run.
// - Exit status: 0 after a normal end, the error number after a failure, so
//   that a script can tell the two apart.
// - Host faults become numbered errors through FromHost, by the kind of
//   operation that met them.
// - A NumberedError carries its Context: the operation that failed, the
//   entry it concerned (a name in the run's folder, or a path as it was
//   given or built), why (the host's refusal with its own code, or a rule of
//   the run) and, for a full disk, the bytes the operation needed. The raise
//   site fills it; only a front end's message reads it. The report above
//   shows the number and the step alone, whatever the context holds.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"

namespace failure {

// The numbers the run raises.
namespace error {
inline constexpr int kIllegalFunctionCall = 5;
inline constexpr int kOverflow = 6;
inline constexpr int kOutOfMemory = 7;
inline constexpr int kTypeMismatch = 13;
inline constexpr int kOutOfStringSpace = 14;
inline constexpr int kDeviceFault = 25;
inline constexpr int kFileNotFound = 53;
inline constexpr int kFileAlreadyOpen = 55;
inline constexpr int kDeviceIoError = 57;
inline constexpr int kFileAlreadyExists = 58;
inline constexpr int kDiskFull = 61;
inline constexpr int kBadRecordNumber = 63;
inline constexpr int kBadFileName = 64;
inline constexpr int kTooManyFiles = 67;
inline constexpr int kDeviceUnavailable = 68;
inline constexpr int kPermissionDenied = 70;
inline constexpr int kDiskNotReady = 71;
inline constexpr int kDiskMediaError = 72;
inline constexpr int kRenameAcrossDisks = 74;
inline constexpr int kPathFileAccessError = 75;
inline constexpr int kPathNotFound = 76;
inline constexpr int kUnprintableError = 255;
}  // namespace error

// The message text of an error number; "Unprintable error" for a number
// without a text of its own.
std::string_view MessageText(int number);

enum class Module : std::uint8_t { kMain, kBlankString };
// The 8-character name the report prints whole.
std::string_view ModuleName(Module module);

// The steps of the run that can fail, in the order of the run.
enum class Step : std::uint8_t {
    kStartUp,            // storage for the run, before the first step
    kCommandTail,        // taking the command tail (room for a text)
    kLeadingNumber,      // step 1: the number of the tail
    kConvertKeepDays,    // step 1: rounding into 16 bits
    kLockFolder,         // step 6: one run at a time in a folder
    kLeftoverScratch,    // step 6: a scratch file an earlier run left
    kOpenUserFile,       // step 6
    kOpenScratchFile,    // step 6
    kLengthUserFile,     // step 7
    kConvertRecordCount, // step 7
    kReadRecord,         // step 8.1
    kConvertAge,         // step 8.3
    kLengthScratchFile,  // step 8.4
    kConvertScratchCount,// step 8.4
    kWriteRecord,        // step 8.4
    kCloseAll,           // step 9: ownership, flush to disk, close
    kCheckUserFile,      // step 10: may the user file be replaced?
    kFormIndexName,      // step 11 (room for a text)
    kProbeIndex,         // step 11
    kDeleteIndex,        // step 11
    kRename,             // step 12
    kCount
};
std::uint16_t OffsetOf(Step step);
// Whether a step's only way to fail for want of memory is the making of a
// text, which is "Out of string space" rather than "Out of memory".
bool MakesText(Step step);

// Where the run is: set before each step, read by the report.
struct Progress {
    Step step = Step::kStartUp;
    void At(Step next) { step = next; }
};

// The kinds of host operation, each with its own table from fault to error.
enum class Operation : std::uint8_t {
    kOpen, kCreate, kRead, kWrite, kSeek, kClose, kSync, kDelete, kRename,
    kLock, kListFolder, kStat, kOwnership
};

// Why an operation failed when it was not the host that refused it.
enum class Cause : std::uint8_t {
    kHost,          // the host refused: Context::host holds its fault and code
    kUnknown,       // nothing more is known (a bare Raise)
    kMissing,       // no entry of that name, or a folder that is not there
    kChanged,       // no longer the file that was read: someone wrote to it
    kNotPlainFile,  // a link, folder, FIFO, device or socket where a plain file belongs
    kHidden,        // hidden or system: not the tools' to touch
    kReadOnly,      // marked read-only
    kNotOwner,      // the new file could not be given the old one's owner and group
    kNoRoom,        // the disk took fewer bytes than it was given
    kTooManyRecords,// more records than a user file may hold
    kNotWholeRecords,  // not a whole number of records
    kNoBackup,      // nothing to restore
    kRefused,       // a rule of the tool refuses it: Context::detail says which
    kBadNumber,     // a number that does not fit
    // A file named to be put back (or a backup), not the user file:
    kNotPlainBackup,     // a link, folder, FIFO, device or socket
    kBackupTooLarge,     // more bytes than a user file can hold
    kBackupNotReadWhole, // a read does not get the size the host gives (/proc, a file being written)
    // Users to bring back (Context::detail: the text that names them, or
    // where they are now):
    kNoSuchUser,    // no backup holds a user the text names who is not in the file now
    kUserPresent,   // the user the text names is in the user file now (detail: who and where)
    kNoneToReturn,  // no user of a change to bring back (detail: why)
    kDaysOutOfRange,  // a day count beyond what a run takes (detail: the words given)
};

struct Context {
    Operation operation = Operation::kOpen;
    Cause cause = Cause::kUnknown;
    // The entry concerned: a name in the run's folder, or a path as given
    // or built. Empty for the folder itself.
    std::string entry;
    platform::Status host;      // the host's refusal, when it refused
    std::int64_t needed = 0;    // bytes the operation needed (a full disk)
    long holder = 0;            // the process that holds the entry, where the host can tell
    std::string detail;         // for kRefused: what about the entry is refused; for kMissing, what is missing when no entry is named
    std::string named_by;       // the option or argument the operator named the entry with ("--backup-dir"), if any
};

// A context for a rule of the run rather than a refusal of the host.
inline Context Because(Operation operation, Cause cause, std::string entry) {
    Context context;
    context.operation = operation;
    context.cause = cause;
    context.entry = std::move(entry);
    return context;
}

// A context for a refusal of the host.
inline Context Refusal(Operation operation, std::string entry, platform::Status host, std::int64_t needed = 0) {
    Context context = Because(operation, Cause::kHost, std::move(entry));
    context.host = host;
    context.needed = needed;
    return context;
}

class NumberedError : public std::exception {
public:
    explicit NumberedError(int number, Module module = Module::kMain)
        : number_(number), module_(module) {}
    NumberedError(int number, Context context)
        : number_(number), module_(Module::kMain), context_(std::move(context)) {}
    int number() const { return number_; }
    Module module() const { return module_; }
    const Context& context() const { return context_; }
    const char* what() const noexcept override;

private:
    int number_;
    Module module_;
    Context context_;
};

[[noreturn]] void Raise(int number);
[[noreturn]] void Raise(int number, Context context);

int FromHost(Operation operation, platform::Fault fault);
// The host's refusal of `operation` on `entry`, as its numbered error.
[[noreturn]] void RaiseHost(Operation operation, platform::Status status, std::string_view entry = {},
                            std::int64_t needed = 0);

// The segment printed in every location of this run.
std::uint16_t LoadSegment();

// The report's exact bytes.
std::string Report(int number, Module module, std::uint16_t segment, std::uint16_t offset);

// Runs `body` inside the frame: break keys (Ctrl-C, Ctrl-\), a closed pipe
// and a file-size limit neither interrupt nor end it; a NumberedError (or
// want of memory) that leaves it is reported at the step in `progress`,
// followed by the closing prompt when standard input and output are both
// terminals. The signals are put back before the prompt. Returns the exit status.
int RunFrame(platform::Console& console, Progress& progress, const std::function<void()>& body);

}  // namespace failure
