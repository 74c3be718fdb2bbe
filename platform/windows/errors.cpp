// The Win32 backend's errors: one table from Win32 error codes to faults.
// Codes 1 to 88 are the DOS extended error codes, and a disk fault arrives as
// 19 plus the DOS critical-error code, so the table reads like DOS's own.
#include "platform/windows/windows.hpp"

#ifndef ERROR_DELETE_PENDING
#define ERROR_DELETE_PENDING 303L
#endif
#ifndef STATUS_DELETE_PENDING
#define STATUS_DELETE_PENDING static_cast<LONG>(0xC0000056L)
#endif

extern "C" LONG NTAPI RtlGetLastNtStatus(void);

namespace platform {
namespace {

// A drive that is not ready or a disk that cannot be read must come back to
// the run as an error code, never as a dialog box that nobody at a nightly
// run can answer (the critical-error prompt of DOS).
const UINT kQuietErrorMode = [] {
    const UINT quiet = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
    SetErrorMode(GetErrorMode() | quiet);
    return quiet;
}();

}  // namespace

namespace win {

Status LastError() { return Failed(static_cast<long>(GetLastError())); }
Status Fails(Fault fault, DWORD native) { return {fault, static_cast<long>(native)}; }
Status BadEntry() { return Fails(Fault::kBadName, ERROR_INVALID_NAME); }
Status InvalidHandle() { return Fails(Fault::kOther, ERROR_INVALID_HANDLE); }

Status NamedEntryError() {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && RtlGetLastNtStatus() == STATUS_DELETE_PENDING) {
        return Fails(Fault::kSharing, ERROR_DELETE_PENDING);
    }
    return Failed(static_cast<long>(error));
}

}  // namespace win

Fault FaultOfNative(long native) {
    switch (native) {
        case ERROR_SUCCESS: return Fault::kNone;
        case ERROR_INVALID_FUNCTION:   // 1
        case ERROR_NOT_SUPPORTED:      // 50
        case ERROR_INVALID_PARAMETER:  // 87
        case ERROR_CALL_NOT_IMPLEMENTED: return Fault::kUnsupported;
        case ERROR_FILE_NOT_FOUND:  // 2
        case ERROR_NO_MORE_FILES:   // 18
        case ERROR_NOT_FOUND: return Fault::kNotFound;
        case ERROR_PATH_NOT_FOUND:  // 3
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY: return Fault::kPathNotFound;
        case ERROR_ACCESS_DENIED:  // 5
        case ERROR_PRIVILEGE_NOT_HELD: return Fault::kAccessDenied;
        // The server that holds the share said no: a refusal, as a local
        // one would be, not a drive that went away.
        case ERROR_NETWORK_ACCESS_DENIED:  // 65
        case ERROR_SHARING_PAUSED:         // 70
        case ERROR_REQ_NOT_ACCEP: return Fault::kRefused;  // 71
        case ERROR_INVALID_NAME: return Fault::kBadName;  // 123: characters no file name may hold
        case ERROR_ARENA_TRASHED:  // 7
        case ERROR_NOT_ENOUGH_MEMORY:  // 8
        case ERROR_OUTOFMEMORY:  // 14
        case ERROR_NO_SYSTEM_RESOURCES: return Fault::kNoMemory;
        case ERROR_INVALID_DRIVE:  // 15
        case ERROR_BAD_UNIT:       // 20: unit not recognised (fault code 1)
        case ERROR_DEV_NOT_EXIST: return Fault::kNoDevice;
        case ERROR_NOT_SAME_DEVICE: return Fault::kCrossDevice;  // 17
        case ERROR_WRITE_PROTECT: return Fault::kWriteProtected;  // 19 (fault code 0)
        case ERROR_NOT_READY:  // 21 (fault code 2)
        case ERROR_NO_MEDIA_IN_DRIVE:
        // A network drive that went away or stopped answering.
        case ERROR_REM_NOT_LIST:  // 51
        case ERROR_BAD_NETPATH:   // 53
        case ERROR_NETWORK_BUSY:  // 54
        case ERROR_UNEXP_NET_ERR:  // 59
        case ERROR_NETNAME_DELETED:  // 64
        case ERROR_BAD_NET_NAME:  // 67
        case ERROR_SEM_TIMEOUT:
        case ERROR_NETWORK_UNREACHABLE:
        case ERROR_NO_NETWORK:
        case ERROR_CONNECTION_ABORTED: return Fault::kNotReady;
        case ERROR_NOT_DOS_DISK:  // 26 (fault code 7)
        case ERROR_UNRECOGNIZED_MEDIA:
        case ERROR_UNRECOGNIZED_VOLUME: return Fault::kUnknownMedia;
        case ERROR_WRITE_FAULT: return Fault::kWriteFault;  // 29 (fault code 0Ah)
        // The other disk faults, 19 plus fault codes 3 to 0Fh but those above.
        case ERROR_BAD_COMMAND:  // 22
        case ERROR_CRC:          // 23
        case ERROR_BAD_LENGTH:   // 24
        case ERROR_SEEK:         // 25
        case ERROR_SECTOR_NOT_FOUND:  // 27
        case ERROR_OUT_OF_PAPER:      // 28
        case ERROR_READ_FAULT:        // 30
        case ERROR_GEN_FAILURE:       // 31
        case ERROR_WRONG_DISK:        // 34
        case ERROR_IO_DEVICE:
        case ERROR_DEVICE_HARDWARE_ERROR:
        case ERROR_FILE_CORRUPT:
        case ERROR_DISK_CORRUPT:
        case ERROR_MEDIA_CHANGED: return Fault::kIo;
        case ERROR_SHARING_VIOLATION:  // 32
        case ERROR_LOCK_VIOLATION:     // 33
        case ERROR_USER_MAPPED_FILE:
        case ERROR_DELETE_PENDING: return Fault::kSharing;  // a deleted file still held open
        case ERROR_HANDLE_DISK_FULL:  // 39
        case ERROR_DISK_FULL:         // 112
        case ERROR_DISK_QUOTA_EXCEEDED: return Fault::kNoSpace;
        case ERROR_FILE_EXISTS:  // 80
        case ERROR_ALREADY_EXISTS: return Fault::kExists;
        case ERROR_CANNOT_MAKE: return Fault::kFolderFull;  // 82: no free directory entry
        case ERROR_DIR_NOT_EMPTY: return Fault::kNotEmpty;
        case ERROR_BUSY:
        case ERROR_BUSY_DRIVE: return Fault::kBusy;
        case ERROR_FILE_TOO_LARGE: return Fault::kFileTooLarge;
        case ERROR_NEGATIVE_SEEK: return Fault::kBadPosition;
        case ERROR_STOPPED_ON_SYMLINK:
        case ERROR_CANT_RESOLVE_FILENAME: return Fault::kLink;
        case ERROR_INSUFFICIENT_BUFFER:
        case ERROR_FILENAME_EXCED_RANGE: return Fault::kRange;
        default: return Fault::kOther;  // 4 (no handle left), 6 and the rest
    }
}

}  // namespace platform
