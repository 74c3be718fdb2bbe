#include "failure/failure.hpp"

#include <cstdint>
#include <new>

namespace failure {
namespace {

struct Message {
    int number;
    std::string_view text;
};

constexpr Message kMessages[] = {
    {error::kIllegalFunctionCall, "Illegal function call"},
    {error::kOverflow, "Overflow"},
    {error::kOutOfMemory, "Out of memory"},
    {error::kTypeMismatch, "Type mismatch"},
    {error::kOutOfStringSpace, "Out of string space"},
    {error::kDeviceFault, "Device fault"},
    {error::kFileNotFound, "File not found"},
    {error::kFileAlreadyOpen, "File already open"},
    {error::kDeviceIoError, "Device I/O error"},
    {error::kFileAlreadyExists, "File already exists"},
    {error::kDiskFull, "Disk full"},
    {error::kBadRecordNumber, "Bad record number"},
    {error::kBadFileName, "Bad file name"},
    {error::kTooManyFiles, "Too many files"},
    {error::kDeviceUnavailable, "Device unavailable"},
    {error::kPermissionDenied, "Permission denied"},
    {error::kDiskNotReady, "Disk not ready"},
    {error::kDiskMediaError, "Disk-media error"},
    {error::kRenameAcrossDisks, "Rename across disks"},
    {error::kPathFileAccessError, "Path/File access error"},
    {error::kPathNotFound, "Path not found"},
    {error::kUnprintableError, "Unprintable error"},
};

// The fixed pieces of the report and the prompt.
constexpr std::string_view kIn = " in ";
constexpr std::string_view kModule = "module ";
constexpr std::string_view kAtAddress = " at address ";
constexpr std::string_view kPrompt = "Hit any key to return to system";

struct StepEntry {
    Step step;
    std::uint16_t offset;
    bool makes_text;
};

// One fixed offset per step, so that a report points at one operation and
// two operations of one step never share a location.
constexpr StepEntry kSteps[] = {
    {Step::kStartUp, 0x0000, false},
    {Step::kCommandTail, 0x0021, true},
    {Step::kLeadingNumber, 0x0034, false},
    {Step::kConvertKeepDays, 0x0039, false},
    {Step::kLockFolder, 0x00A2, false},
    {Step::kLeftoverScratch, 0x00B7, false},
    {Step::kOpenUserFile, 0x00C8, false},
    {Step::kOpenScratchFile, 0x00E1, false},
    {Step::kLengthUserFile, 0x00F6, false},
    {Step::kConvertRecordCount, 0x00FB, false},
    {Step::kReadRecord, 0x0131, false},
    {Step::kConvertAge, 0x016C, false},
    {Step::kLengthScratchFile, 0x0182, false},
    {Step::kConvertScratchCount, 0x0187, false},
    {Step::kWriteRecord, 0x01A0, false},
    {Step::kCloseAll, 0x01C7, false},
    {Step::kCheckUserFile, 0x01D6, false},
    {Step::kFormIndexName, 0x01F3, true},
    {Step::kProbeIndex, 0x0200, false},
    {Step::kDeleteIndex, 0x0211, false},
    {Step::kRename, 0x0228, false},
};
static_assert(std::size(kSteps) == static_cast<std::size_t>(Step::kCount));

// BlankString's own module has one step that can fail: the making of its text.
constexpr std::uint16_t kBlankStringOffset = 0x000A;

constexpr bool TableInStepOrder() {
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
        if (static_cast<std::size_t>(kSteps[i].step) != i) return false;
    }
    return true;
}
static_assert(TableInStepOrder());

void AppendHex4(std::string& out, std::uint16_t value) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

using platform::Fault;

// Host faults that mean the same whatever the operation.
int HostFault(Fault fault) {
    switch (fault) {
        case Fault::kIo: return error::kDeviceIoError;
        case Fault::kWriteProtected: return error::kPermissionDenied;
        case Fault::kNoDevice: return error::kDeviceUnavailable;
        case Fault::kWriteFault: return error::kDeviceFault;
        case Fault::kNotReady: return error::kDiskNotReady;
        case Fault::kUnknownMedia: return error::kDiskMediaError;
        case Fault::kNoMemory: return error::kOutOfMemory;
        case Fault::kSharing:  // a lock or sharing conflict
        case Fault::kBusy:
        case Fault::kRefused:      // by the server of a network share
        case Fault::kCannotCarry:  // the user file's protection, to the new one
            return error::kPermissionDenied;
        case Fault::kBadName: return error::kBadFileName;
        default: return 0;
    }
}

}  // namespace

std::string_view MessageText(int number) {
    for (const Message& m : kMessages) {
        if (m.number == number) return m.text;
    }
    return "Unprintable error";
}

std::string_view ModuleName(Module module) {
    return module == Module::kBlankString ? "BLANKSTR" : "M-MAINT ";
}

std::uint16_t OffsetOf(Step step) { return kSteps[static_cast<std::size_t>(step)].offset; }
bool MakesText(Step step) { return kSteps[static_cast<std::size_t>(step)].makes_text; }

const char* NumberedError::what() const noexcept { return MessageText(number_).data(); }

void Raise(int number) { throw NumberedError(number); }
void Raise(int number, Context context) { throw NumberedError(number, std::move(context)); }

int FromHost(Operation operation, Fault fault) {
    // A file-size limit is a disk full for this file: the records do not fit.
    const bool no_room = fault == Fault::kNoSpace || fault == Fault::kFolderFull ||
                         (fault == Fault::kFileTooLarge && operation != Operation::kCreate);
    if (no_room) return operation == Operation::kCreate ? error::kTooManyFiles : error::kDiskFull;
    if (int common = HostFault(fault); common != 0) return common;
    switch (operation) {
        case Operation::kOpen:
        case Operation::kCreate:
            if (fault == Fault::kPathNotFound) return error::kPathNotFound;
            if (operation == Operation::kCreate && fault == Fault::kNotFound) return error::kFileNotFound;
            return error::kPathFileAccessError;
        case Operation::kSeek: return error::kBadRecordNumber;
        case Operation::kDelete:
            return fault == Fault::kAccessDenied ? error::kPathFileAccessError : error::kFileNotFound;
        case Operation::kRename:
            switch (fault) {
                case Fault::kNotFound: return error::kFileNotFound;
                case Fault::kPathNotFound: return error::kPathNotFound;
                case Fault::kAccessDenied:
                case Fault::kExists:
                case Fault::kNotEmpty:
                case Fault::kIsFolder: return error::kFileAlreadyExists;
                case Fault::kCrossDevice: return error::kRenameAcrossDisks;
                default: return error::kIllegalFunctionCall;
            }
        case Operation::kListFolder: return error::kDeviceUnavailable;
        case Operation::kOwnership:
            return fault == Fault::kAccessDenied ? error::kPermissionDenied : error::kPathFileAccessError;
        case Operation::kRead:
        case Operation::kWrite:
        case Operation::kClose:
        case Operation::kSync:
        case Operation::kLock:
        case Operation::kStat: return error::kPathFileAccessError;
    }
    return error::kPathFileAccessError;
}

void RaiseHost(Operation operation, platform::Status status, std::string_view entry, std::int64_t needed) {
    Raise(FromHost(operation, status.fault),
          Refusal(operation, std::string(entry), status, needed));
}

std::uint16_t LoadSegment() {
    // The page at which the image was loaded: it moves with address space
    // randomisation from run to run and stays put within one.
    return static_cast<std::uint16_t>(platform::LoadAddress() >> 12);
}

std::string Report(int number, Module module, std::uint16_t segment, std::uint16_t offset) {
    std::string out = "\r\n";
    out += MessageText(number);
    out += kIn;
    out += kModule;
    out += ModuleName(module);
    out += kAtAddress;
    AppendHex4(out, segment);
    out += ':';
    AppendHex4(out, offset);
    out += "\r\n";
    return out;
}

namespace {

// The break keys (and a closed pipe, a file-size limit) are ignored for the
// run and put back once.
class QuietSignals {
public:
    QuietSignals() : quiet_(platform::Host().IgnoreBreakKeys(true).ok()) {}
    void Restore() {
        if (quiet_) platform::Host().IgnoreBreakKeys(false);
        quiet_ = false;
    }
    ~QuietSignals() { Restore(); }

private:
    bool quiet_;
};

void ClosingPrompt(platform::Console& console, QuietSignals& quiet) {
    // The keyboard goes raw before the break keys come back, so that a Ctrl-C
    // struck from here on is a key and never ends the program.
    {
        platform::RawKeyboard keyboard;
        quiet.Restore();
        console.WriteRaw("\r\n");
        console.WriteRaw(kPrompt);
        // A short pause, so that a key struck as the failure happened is not
        // taken as the answer.
        platform::Host().Pause(std::chrono::milliseconds(200));
        keyboard.WaitForKey();
    }
    console.WriteRaw("\r\n");
}

}  // namespace

int RunFrame(platform::Console& console, Progress& progress, const std::function<void()>& body) {
    QuietSignals quiet;
    int number = 0;
    Module module = Module::kMain;
    try {
        body();
    } catch (const NumberedError& failure) {
        number = failure.number();
        module = failure.module();
    } catch (const std::bad_alloc&) {
        number = MakesText(progress.step) ? error::kOutOfStringSpace : error::kOutOfMemory;
    }
    if (number == 0) return 0;
    // The body's files are closed by now: its objects close them as the
    // failure leaves it, so nothing stays open while the prompt waits.
    std::uint16_t offset = module == Module::kBlankString ? kBlankStringOffset : OffsetOf(progress.step);
    console.WriteRaw(Report(number, module, LoadSegment(), offset));
    if (console.InputIsTerminal() && console.OutputIsTerminal()) ClosingPrompt(console, quiet);
    quiet.Restore();
    return number;
}

}  // namespace failure
