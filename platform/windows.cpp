// The Win32 backend: the seam's operations as wide-character Win32 calls on
// HANDLEs, names turned from UTF-8 to UTF-16 at the edge, and Win32 error
// codes turned into faults by one table. Codes 1 to 88 are the DOS extended
// error codes, and a disk fault arrives as 19 plus the DOS critical-error
// code, so the table reads like DOS's own.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <stdlib.h>
// The seam has an operation of that name; the host's is called by its wide name.
#undef CreateFile

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "platform/platform.hpp"

// Codes newer than the mingw-w64 headers.
#ifndef ERROR_STOPPED_ON_SYMLINK
#define ERROR_STOPPED_ON_SYMLINK 681L
#endif
#ifndef ERROR_DEVICE_HARDWARE_ERROR
#define ERROR_DEVICE_HARDWARE_ERROR 483L
#endif
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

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

HANDLE Native(Handle handle) { return reinterpret_cast<HANDLE>(handle.value); }
Handle FromNative(HANDLE handle) { return Handle{reinterpret_cast<std::intptr_t>(handle)}; }

Status LastError() { return Failed(static_cast<long>(GetLastError())); }
Status Fails(Fault fault, DWORD native) { return {fault, static_cast<long>(native)}; }

// UTF-8 names of the seam to the UTF-16 of the host, and back. A name that
// is no valid UTF-8 names no entry.
bool Wide(std::string_view text, std::wstring* wide) {
    wide->clear();
    if (text.empty()) return true;
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
    if (size <= 0) return false;
    wide->resize(static_cast<std::size_t>(size));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                               wide->data(), size) == size;
}

std::string Narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr,
                        nullptr);
    return text;
}

// Every open folder: its path (every operation on its entries goes by path,
// Win32 having no calls relative to a folder handle) and the guard it holds.
struct FolderState {
    std::wstring path;  // "\\?\" form: entry names are taken literally
    HANDLE guard = nullptr;
    std::wstring key;
};
std::map<std::intptr_t, FolderState> folders;
// Folders this process guards: a named mutex is re-entrant for its owner, and
// a second lock of the same folder must fail here as it does across processes.
std::set<std::wstring> guarded;

// The literal form of a full path: no device names (CON, NUL), no trimming of
// trailing dots and blanks, no length limit of MAX_PATH.
std::wstring Literal(const std::wstring& full) {
    if (full.rfind(L"\\\\?\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The path of an entry of an open folder; "." is the folder itself.
bool EntryPath(Handle folder, const std::string& name, std::wstring* path) {
    auto found = folders.find(folder.value);
    if (found == folders.end()) return false;
    if (name == ".") {
        *path = found->second.path;
        return true;
    }
    std::wstring wide;
    if (!Wide(name, &wide) || wide.empty()) return false;
    *path = found->second.path;
    if (path->back() != L'\\') *path += L'\\';
    *path += wide;
    return true;
}

std::wstring Hex(std::uint64_t value) {
    std::wstring digits(16, L'0');
    for (int i = 15; i >= 0; --i, value >>= 4) digits[static_cast<std::size_t>(i)] = L"0123456789abcdef"[value & 0xF];
    return digits;
}

Status BadEntry() { return Fails(Fault::kNotFound, ERROR_INVALID_NAME); }

// Links and mount points: reparse points that stand for another name.
bool IsNameSurrogate(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
    return IsReparseTagNameSurrogate(tag.ReparseTag) != 0;
}

std::int64_t UnixNanoseconds(FILETIME time) {
    // 100-nanosecond ticks since 1601.
    ULARGE_INTEGER ticks;
    ticks.LowPart = time.dwLowDateTime;
    ticks.HighPart = time.dwHighDateTime;
    constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000;
    return (static_cast<std::int64_t>(ticks.QuadPart) - kTicksFrom1601To1970) * 100;
}

// The volume and file id that tell a file apart: the 128-bit id where the
// file system has one (ReFS; Wine on a Unix file system), else the 64-bit index.
FileId IdOf(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& basic) {
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::memcpy(&low, id.FileId.Identifier, 8);
        std::memcpy(&high, id.FileId.Identifier + 8, 8);
        if (low != 0 || high != 0) return {id.VolumeSerialNumber, low ^ (high * 0x9E3779B97F4A7C15ull)};
    }
    return {basic.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(basic.nFileIndexHigh) << 32) | basic.nFileIndexLow};
}

Status Describe(HANDLE handle, EntryInfo* info) {
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!GetFileInformationByHandle(handle, &basic)) return LastError();
    const DWORD attributes = basic.dwFileAttributes;
    EntryInfo described;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsNameSurrogate(handle)) {
        described.kind = EntryKind::kLink;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        described.kind = EntryKind::kFolder;
    } else if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0 || GetFileType(handle) != FILE_TYPE_DISK) {
        described.kind = EntryKind::kOther;
    } else {
        described.kind = EntryKind::kFile;
    }
    described.read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    described.hidden = (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    described.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(basic.nFileSizeHigh) << 32) |
                                               basic.nFileSizeLow);
    described.modified = UnixNanoseconds(basic.ftLastWriteTime);
    described.id = IdOf(handle, basic);
    described.permissions = attributes;
    *info = described;
    return {};
}

// The attributes a new user file takes from the old one. Not read-only (the
// run never replaces a read-only file, and the scratch file a failure leaves
// must stay one the next run may discard), and not hidden or system, which
// would make such a leftover look like no scratch file of the run's own.
constexpr DWORD kCarriedAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A security descriptor that lets the current user alone in: for the
// scratch file while it holds the users' data, until it takes the user
// file's access list.
class PrivateSecurity {
public:
    Status Make() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastError();
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        BOOL got = GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        DWORD error = GetLastError();
        CloseHandle(token);
        if (!got) return Failed(static_cast<long>(error));
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return LastError();
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return {};
    }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The one extended attribute a Windows file carries over: the access list
// of its security descriptor.
constexpr std::string_view kAccessList = "dacl";

// Break keys: Ctrl-C and Ctrl-Break are swallowed; closing the console,
// logging off and shutting down still end the program.
BOOL WINAPI SwallowBreakKeys(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }
bool break_keys_ignored = false;

DWORD saved_input_mode = 0;
bool input_mode_saved = false;

// While the keyboard is raw, Ctrl-C comes as a key; Ctrl-Break is still a
// signal, so it is turned into a key in the input for the prompt to read,
// rather than ending the program at its last step.
BOOL WINAPI BreakKeyIsAKey(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    INPUT_RECORD key{};
    key.EventType = KEY_EVENT;
    key.Event.KeyEvent.bKeyDown = TRUE;
    key.Event.KeyEvent.wRepeatCount = 1;
    key.Event.KeyEvent.wVirtualKeyCode = VK_CANCEL;
    key.Event.KeyEvent.uChar.UnicodeChar = 3;
    DWORD written = 0;
    WriteConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), &key, 1, &written);
    return TRUE;
}

HANDLE StandardHandle(Stream stream) {
    return GetStdHandle(stream == Stream::kInput ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
}

}  // namespace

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
        case ERROR_NETWORK_ACCESS_DENIED:  // 65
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
        case ERROR_USER_MAPPED_FILE: return Fault::kSharing;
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

Status Os::OpenFolder(std::string_view at, Handle* folder) {
    if (Status refused = Before(Call::kOpenFolder); !refused.ok()) return refused;
    std::wstring relative;
    if (!Wide(at.empty() ? std::string_view(".") : at, &relative)) return BadEntry();
    DWORD size = GetFullPathNameW(relative.c_str(), 0, nullptr, nullptr);
    if (size == 0) return LastError();
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(relative.c_str(), size, full.data(), nullptr);
    if (size == 0) return LastError();
    full.resize(size);
    const std::wstring path = Literal(full);
    // Not shared for deleting: the folder keeps its name while the run works
    // in it by that name.
    HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!GetFileInformationByHandle(handle, &basic) || (basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(handle);
        return Fails(Fault::kPathNotFound, ERROR_DIRECTORY);
    }
    *folder = FromNative(handle);
    folders[folder->value] = FolderState{path, nullptr, {}};
    return {};
}

Status Os::LockFolder(Handle folder) {
    if (Status refused = Before(Call::kLockFolder); !refused.ok()) return refused;
    auto found = folders.find(folder.value);
    if (found == folders.end()) return Fails(Fault::kOther, ERROR_INVALID_HANDLE);
    FolderState& state = found->second;
    if (state.guard != nullptr) return {};
    // Keyed on the folder's volume and file id, so that every path to one
    // folder (a drive letter, a share, a link) meets the same guard. A mutex
    // goes with its process: a run that is killed leaves nothing behind.
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!GetFileInformationByHandle(Native(folder), &basic)) return LastError();
    const FileId id = IdOf(Native(folder), basic);
    std::wstring key = L"Global\\morvane-folder-" + Hex(id.volume) + L"-" + Hex(id.index);
    if (id.volume == 0 && id.index == 0) {
        // No id to be had: the folder's full path, in one case, stands for it
        // (a mutex name may hold no backslash).
        std::wstring upper = state.path;
        CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
        std::replace(upper.begin(), upper.end(), L'\\', L'/');
        key = L"Global\\morvane-folder-path-" + upper;
    }
    if (guarded.count(key) != 0) return Fails(Fault::kSharing, ERROR_SHARING_VIOLATION);
    HANDLE guard = CreateMutexW(nullptr, FALSE, key.c_str());
    if (guard == nullptr) {
        // Made by a run of another user, who keeps it to himself.
        DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED ? Fails(Fault::kSharing, error) : Failed(static_cast<long>(error));
    }
    // Abandoned: the run that held it was killed, and the guard is free.
    DWORD waited = WaitForSingleObject(guard, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(guard);
        return Fails(Fault::kSharing, waited == WAIT_TIMEOUT ? ERROR_SHARING_VIOLATION : GetLastError());
    }
    state.guard = guard;
    state.key = key;
    guarded.insert(key);
    return {};
}

Status Os::ListFolder(Handle folder, std::vector<std::string>* names) {
    if (Status refused = Before(Call::kListFolder); !refused.ok()) return refused;
    names->clear();
    auto found = folders.find(folder.value);
    if (found == folders.end()) return Fails(Fault::kOther, ERROR_INVALID_HANDLE);
    std::wstring pattern = found->second.path;
    if (pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        // The root of a drive has no "." or "..": it may be empty.
        return GetLastError() == ERROR_FILE_NOT_FOUND ? Status{} : LastError();
    }
    do {
        std::wstring_view name(entry.cFileName);
        if (name != L"." && name != L"..") names->push_back(Narrow(name));
    } while (FindNextFileW(search, &entry));
    DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? Status{} : Failed(static_cast<long>(error));
}

Status Os::LookUp(Handle folder, const std::string& name, EntryInfo* info) {
    if (Status refused = Before(Call::kLookUp); !refused.ok()) return refused;
    std::wstring path;
    if (!EntryPath(folder, name, &path)) return BadEntry();
    // The entry itself, a link included, never what it points to. Asked
    // for the right to delete it as well: every entry the tools look up is
    // one they may delete or replace, and one that another program holds
    // open without sharing its deletion (the application writing to the user
    // file) can be neither, which the look-up then says with kSharing before
    // anything changes. Whether the tools may delete it is the delete's own
    // question: an entry they may not delete is looked at all the same.
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (name != ".") {
        handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | DELETE, kShareAll, nullptr, OPEN_EXISTING, kFlags,
                             nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_ACCESS_DENIED) return LastError();
    }
    if (handle == INVALID_HANDLE_VALUE) {
        handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, kFlags, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return LastError();
    }
    Status status = Describe(handle, info);
    CloseHandle(handle);
    return status;
}

Status Os::MakeFolder(Handle folder, const std::string& name) {
    if (Status refused = Before(Call::kMakeFolder); !refused.ok()) return refused;
    std::wstring path;
    if (!EntryPath(folder, name, &path)) return BadEntry();
    // Private: what goes in it is the users' data.
    PrivateSecurity security;
    if (Status status = security.Make(); !status.ok()) return status;
    if (!CreateDirectoryW(path.c_str(), security.attributes())) return LastError();
    return {};
}

Status Os::ChangeFolder(std::string_view path) {
    if (Status refused = Before(Call::kChangeFolder); !refused.ok()) return refused;
    std::wstring wide;
    if (!Wide(path, &wide) || wide.empty()) return Fails(Fault::kPathNotFound, ERROR_INVALID_NAME);
    if (!SetCurrentDirectoryW(wide.c_str())) return LastError();
    return {};
}

Status Os::CurrentFolder(std::string* path) {
    if (Status refused = Before(Call::kCurrentFolder); !refused.ok()) return refused;
    for (;;) {
        DWORD size = GetCurrentDirectoryW(0, nullptr);
        if (size == 0) return LastError();
        std::wstring wide(size, L'\0');
        DWORD got = GetCurrentDirectoryW(size, wide.data());
        if (got == 0) return LastError();
        if (got < size) {
            wide.resize(got);
            *path = Narrow(wide);
            return {};
        }
        // Changed in between to a longer path: ask again.
    }
}

Status Os::MayWrite(Handle folder, bool* may) {
    if (Status refused = Before(Call::kMayWrite); !refused.ok()) return refused;
    auto found = folders.find(folder.value);
    if (found == folders.end()) return Fails(Fault::kOther, ERROR_INVALID_HANDLE);
    // The rights to make files and folders in it, asked of the folder itself;
    // the read-only attribute of a folder forbids neither on Windows.
    HANDLE handle = CreateFileW(found->second.path.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        *may = true;
        return {};
    }
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT) {
        *may = false;
        return {};
    }
    return Failed(static_cast<long>(error));
}

Status Os::OpenFile(Handle folder, const std::string& name, Handle* file) {
    if (Status refused = Before(Call::kOpenFile); !refused.ok()) return refused;
    std::wstring path;
    if (!EntryPath(folder, name, &path)) return BadEntry();
    // Shared for reading only: while the run reads the user file nobody
    // writes to it, and while someone writes to it the run does not start.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!GetFileInformationByHandle(handle, &basic)) {
        Status status = LastError();
        CloseHandle(handle);
        return status;
    }
    if ((basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (IsNameSurrogate(handle)) {
            CloseHandle(handle);
            return Fails(Fault::kLink, ERROR_STOPPED_ON_SYMLINK);
        }
        // Another kind of reparse point (a placeholder of a cloud or
        // deduplicated file): its data comes through its file system's filter.
        CloseHandle(handle);
        handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return LastError();
    }
    *file = FromNative(handle);
    return {};
}

Status Os::CreateFile(Handle folder, const std::string& name, Handle* file, Access access) {
    if (Status refused = Before(Call::kCreateFile); !refused.ok()) return refused;
    std::wstring path;
    if (!EntryPath(folder, name, &path)) return BadEntry();
    PrivateSecurity security;
    SECURITY_ATTRIBUTES* attributes = nullptr;
    DWORD rights = GENERIC_WRITE;
    if (access == Access::kPrivate) {
        if (Status status = security.Make(); !status.ok()) return status;
        attributes = security.attributes();
        // To take the user file's access list later.
        rights |= READ_CONTROL | WRITE_DAC;
    }
    // CREATE_NEW fails on any entry of the name, a link included.
    HANDLE handle = CreateFileW(path.c_str(), rights, FILE_SHARE_READ, attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return LastError();
    *file = FromNative(handle);
    return {};
}

Status Os::Read(Handle file, void* buffer, std::size_t size, std::size_t* got) {
    if (Status refused = Before(Call::kRead); !refused.ok()) return refused;
    *got = 0;
    DWORD read = 0;
    if (!ReadFile(Native(file), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &read, nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return {};
        return Failed(static_cast<long>(error));
    }
    *got = read;
    return {};
}

Status Os::Write(Handle file, const void* buffer, std::size_t size, std::size_t* wrote) {
    if (Status refused = Before(Call::kWrite); !refused.ok()) return refused;
    *wrote = 0;
    DWORD written = 0;
    if (!WriteFile(Native(file), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &written,
                   nullptr)) {
        return LastError();
    }
    *wrote = written;
    return {};
}

Status Os::SeekTo(Handle file, std::int64_t offset) {
    if (Status refused = Before(Call::kSeek); !refused.ok()) return refused;
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(Native(file), to, nullptr, FILE_BEGIN)) return LastError();
    return {};
}

Status Os::FileInfo(Handle file, EntryInfo* info) {
    if (Status refused = Before(Call::kFileInfo); !refused.ok()) return refused;
    return Describe(Native(file), info);
}

Status Os::Close(Handle file) {
    Status refused = Before(Call::kClose);
    if (auto found = folders.find(file.value); found != folders.end()) {
        if (found->second.guard != nullptr) {
            ReleaseMutex(found->second.guard);
            CloseHandle(found->second.guard);
            guarded.erase(found->second.key);
        }
        folders.erase(found);
    }
    // The handle is let go whatever the outcome.
    BOOL closed = CloseHandle(Native(file));
    if (!refused.ok()) return refused;
    return closed ? Status{} : LastError();
}

Status Os::FlushFile(Handle file) {
    if (Status refused = Before(Call::kFlushFile); !refused.ok()) return refused;
    if (FlushFileBuffers(Native(file))) return {};
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) return Fails(Fault::kUnsupported, error);
    return Failed(static_cast<long>(error));
}

Status Os::FlushFileSystem(Handle file) {
    if (Status refused = Before(Call::kFlushFileSystem); !refused.ok()) return refused;
    // The volume that holds the file, by its GUID name: flushing it needs
    // the right to write to the whole volume, which administrators have.
    DWORD size = GetFinalPathNameByHandleW(Native(file), nullptr, 0, VOLUME_NAME_GUID);
    if (size == 0) return Fails(Fault::kUnsupported, GetLastError());
    std::wstring volume(size, L'\0');
    size = GetFinalPathNameByHandleW(Native(file), volume.data(), size, VOLUME_NAME_GUID);
    if (size == 0 || size >= volume.size()) return Fails(Fault::kUnsupported, GetLastError());
    volume.resize(size);
    constexpr std::size_t kVolumeNameLength = 48;  // \\?\Volume{GUID}
    if (volume.size() < kVolumeNameLength) return Fails(Fault::kUnsupported, ERROR_NOT_SUPPORTED);
    volume.resize(kVolumeNameLength);
    HANDLE handle = CreateFileW(volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Without the right to the volume, there is no flush of it to be had.
        DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED ? Fails(Fault::kUnsupported, error) : Failed(static_cast<long>(error));
    }
    BOOL flushed = FlushFileBuffers(handle);
    DWORD error = GetLastError();
    CloseHandle(handle);
    return flushed ? Status{} : Failed(static_cast<long>(error));
}

Status Os::CarryOwner(Handle, const EntryInfo&) {
    if (Status refused = Before(Call::kCarryOwner); !refused.ok()) return refused;
    // Not carried: giving a file another owner takes a privilege that
    // Windows rarely grants. The new file's owner is whoever runs the program.
    return {};
}

Status Os::CarryMode(Handle file, const EntryInfo& like) {
    if (Status refused = Before(Call::kCarryMode); !refused.ok()) return refused;
    FILE_BASIC_INFO basic{};  // times of 0 stay as they are
    basic.FileAttributes = like.permissions & kCarriedAttributes;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(Native(file), FileBasicInfo, &basic, sizeof basic)) return LastError();
    return {};
}

Status Os::ListAttributes(Handle file, std::vector<std::string>* names) {
    if (Status refused = Before(Call::kListAttributes); !refused.ok()) return refused;
    names->clear();
    DWORD flags = 0;
    if (!GetVolumeInformationByHandleW(Native(file), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
        return LastError();
    }
    if ((flags & FILE_PERSISTENT_ACLS) == 0) return Fails(Fault::kUnsupported, ERROR_NOT_SUPPORTED);
    names->emplace_back(kAccessList);
    return {};
}

Status Os::ReadAttribute(Handle file, const std::string& name, std::vector<unsigned char>* value) {
    if (Status refused = Before(Call::kReadAttribute); !refused.ok()) return refused;
    if (name != kAccessList) return Fails(Fault::kNotFound, ERROR_NOT_FOUND);
    DWORD needed = 0;
    value->resize(256);
    for (;;) {
        if (GetKernelObjectSecurity(Native(file), DACL_SECURITY_INFORMATION, value->data(),
                                    static_cast<DWORD>(value->size()), &needed)) {
            value->resize(GetSecurityDescriptorLength(value->data()));
            return {};
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= value->size()) return LastError();
        value->resize(needed);
    }
}

Status Os::WriteAttribute(Handle file, const std::string& name, const std::vector<unsigned char>& value) {
    if (Status refused = Before(Call::kWriteAttribute); !refused.ok()) return refused;
    if (name != kAccessList) return Fails(Fault::kUnsupported, ERROR_NOT_SUPPORTED);
    std::vector<unsigned char> copy(value);
    PSECURITY_DESCRIPTOR descriptor = copy.data();
    if (copy.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE) || !IsValidSecurityDescriptor(descriptor)) {
        return Fails(Fault::kRange, ERROR_INVALID_SECURITY_DESCR);
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) ||
        !GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        return LastError();
    }
    // A list that inherits from the folder goes on inheriting: the folder's
    // entries are worked out again for the new file, as for the old one.
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    what |= (control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                               : UNPROTECTED_DACL_SECURITY_INFORMATION;
    DWORD error = SetSecurityInfo(Native(file), SE_FILE_OBJECT, what, nullptr, nullptr, present ? acl : nullptr,
                                  nullptr);
    return error == ERROR_SUCCESS ? Status{} : Failed(static_cast<long>(error));
}

Status Os::GetIdentity(Identity* identity) {
    if (Status refused = Before(Call::kIdentity); !refused.ok()) return refused;
    *identity = Identity{};  // owners are not carried over here
    return {};
}

Status Os::Delete(Handle folder, const std::string& name) {
    if (Status refused = Before(Call::kDelete); !refused.ok()) return refused;
    std::wstring path;
    if (!EntryPath(folder, name, &path)) return BadEntry();
    if (!DeleteFileW(path.c_str())) return LastError();
    return {};
}

Status Os::Replace(Handle folder, const std::string& from, const std::string& to) {
    if (Status refused = Before(Call::kReplace); !refused.ok()) return refused;
    std::wstring from_path;
    std::wstring to_path;
    if (!EntryPath(folder, from, &from_path) || !EntryPath(folder, to, &to_path)) return BadEntry();
    // Write-through: the move is on disk when the call returns.
    if (!MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return LastError();
    }
    return {};
}

Status Os::Rename(Handle folder, const std::string& from, const std::string& to) {
    if (Status refused = Before(Call::kRename); !refused.ok()) return refused;
    std::wstring from_path;
    std::wstring to_path;
    if (!EntryPath(folder, from, &from_path) || !EntryPath(folder, to, &to_path)) return BadEntry();
    // Without MOVEFILE_REPLACE_EXISTING a taken name fails the move.
    if (!MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_WRITE_THROUGH)) return LastError();
    return {};
}

Status Os::FlushFolder(Handle folder) {
    if (Status refused = Before(Call::kFlushFolder); !refused.ok()) return refused;
    auto found = folders.find(folder.value);
    if (found == folders.end()) return Fails(Fault::kOther, ERROR_INVALID_HANDLE);
    // A folder is flushed through a handle that may write to it, which
    // NTFS allows and other file systems may refuse; a refusal means the file
    // system has nothing to flush that the write-through moves did not.
    HANDLE handle = CreateFileW(found->second.path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Fails(Fault::kUnsupported, GetLastError());
    BOOL flushed = FlushFileBuffers(handle);
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (flushed) return {};
    if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_INVALID_PARAMETER) {
        return Fails(Fault::kUnsupported, error);
    }
    return Failed(static_cast<long>(error));
}

bool Os::IsConsole(Stream stream) {
    // The console itself, not any character device: NUL is none.
    DWORD mode = 0;
    return GetConsoleMode(StandardHandle(stream), &mode) != 0;
}

Status Os::WriteOutput(const void* bytes, std::size_t size, std::size_t* wrote) {
    if (Status refused = Before(Call::kWriteOutput); !refused.ok()) return refused;
    *wrote = 0;
    HANDLE output = StandardHandle(Stream::kOutput);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return Fails(Fault::kOther, ERROR_INVALID_HANDLE);
    // The bytes as they are: no text mode to turn a line feed into CR LF.
    DWORD written = 0;
    if (!WriteFile(output, bytes, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &written, nullptr)) {
        return LastError();
    }
    *wrote = written;
    return {};
}

Status Os::WriteErrorOutput(const void* bytes, std::size_t size, std::size_t* wrote) {
    if (Status refused = Before(Call::kWriteOutput); !refused.ok()) return refused;
    *wrote = 0;
    HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
    if (error_output == nullptr || error_output == INVALID_HANDLE_VALUE) {
        return Fails(Fault::kOther, ERROR_INVALID_HANDLE);
    }
    DWORD written = 0;
    if (!WriteFile(error_output, bytes, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &written,
                   nullptr)) {
        return LastError();
    }
    *wrote = written;
    return {};
}

void Os::ClearScreen() {
    HANDLE output = StandardHandle(Stream::kOutput);
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(output, &screen)) return;
    const DWORD cells = static_cast<DWORD>(screen.dwSize.X) * static_cast<DWORD>(screen.dwSize.Y);
    const COORD home{0, 0};
    DWORD done = 0;
    FillConsoleOutputCharacterW(output, L' ', cells, home, &done);
    FillConsoleOutputAttribute(output, screen.wAttributes, cells, home, &done);
    SetConsoleCursorPosition(output, home);
}

void Os::SetColour7() {
    // Light grey on the background in use.
    HANDLE output = StandardHandle(Stream::kOutput);
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!GetConsoleScreenBufferInfo(output, &screen)) return;
    const WORD background = screen.wAttributes & (BACKGROUND_BLUE | BACKGROUND_GREEN | BACKGROUND_RED |
                                                  BACKGROUND_INTENSITY);
    SetConsoleTextAttribute(output, background | FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
}

Status Os::IgnoreBreakKeys(bool ignore) {
    if (Status refused = Before(Call::kBreakKeys); !refused.ok()) return refused;
    if (ignore == break_keys_ignored) return {};
    if (!SetConsoleCtrlHandler(SwallowBreakKeys, ignore ? TRUE : FALSE)) return LastError();
    break_keys_ignored = ignore;
    return {};
}

Status Os::RawKeyboard(bool raw) {
    if (Status refused = Before(Call::kKeyboard); !refused.ok()) return refused;
    HANDLE input = StandardHandle(Stream::kInput);
    if (!raw) {
        if (!input_mode_saved) return {};
        input_mode_saved = false;
        SetConsoleCtrlHandler(BreakKeyIsAKey, FALSE);
        return SetConsoleMode(input, saved_input_mode) ? Status{} : LastError();
    }
    if (!GetConsoleMode(input, &saved_input_mode)) return LastError();
    input_mode_saved = true;
    SetConsoleCtrlHandler(BreakKeyIsAKey, TRUE);
    // Without processed input Ctrl-C is a key like any other.
    DWORD keys = saved_input_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    return SetConsoleMode(input, keys) ? Status{} : LastError();
}

Status Os::DiscardKeys() {
    if (Status refused = Before(Call::kDiscardKeys); !refused.ok()) return refused;
    return FlushConsoleInputBuffer(StandardHandle(Stream::kInput)) ? Status{} : LastError();
}

Status Os::ReadKey(char* key) {
    if (Status refused = Before(Call::kReadKey); !refused.ok()) return refused;
    HANDLE input = StandardHandle(Stream::kInput);
    for (;;) {
        INPUT_RECORD event;
        DWORD got = 0;
        if (!ReadConsoleInputW(input, &event, 1, &got)) return LastError();
        if (got == 0 || event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) continue;
        // Shift, Ctrl, Alt and the lock keys alone are no key press.
        switch (event.Event.KeyEvent.wVirtualKeyCode) {
            case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK:
            case VK_SCROLL: case VK_LWIN: case VK_RWIN: continue;
            default: break;
        }
        const wchar_t typed = event.Event.KeyEvent.uChar.UnicodeChar;
        *key = typed < 0x80 ? static_cast<char>(typed) : '?';
        return {};
    }
}

LocalTime Os::Now() {
    SYSTEMTIME local;
    GetLocalTime(&local);
    return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

void Os::Pause(std::chrono::milliseconds duration) { Sleep(static_cast<DWORD>(duration.count())); }

namespace {

// Whether argv is the words the C runtime made of this program's own command
// line, rather than words a caller in the program made up (the tests).
bool IsOwnCommandLine(int argc, const char* const* argv) {
    if (argv == nullptr || __argv == nullptr || argc != __argc) return false;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr || __argv[i] == nullptr || std::strcmp(argv[i], __argv[i]) != 0) return false;
    }
    return true;
}

}  // namespace

std::string CommandTail(int argc, const char* const* argv) {
    std::string tail;
    if (IsOwnCommandLine(argc, argv)) {
        // The program's own command line: the raw text after the program
        // name, quotes and blanks as typed, as DOS gave its command tail.
        const wchar_t* line = GetCommandLineW();
        if (*line == L'"') {
            ++line;
            while (*line != L'\0' && *line != L'"') ++line;
            if (*line == L'"') ++line;
        } else {
            while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
        }
        tail = Narrow(line);
    } else {
        // Words handed over by a caller in the program (the tests): joined
        // with single blanks, as on POSIX.
        for (int i = 1; i < argc; ++i) {
            if (i > 1) tail += ' ';
            tail += argv[i];
        }
    }
    if (auto cr = tail.find('\r'); cr != std::string::npos) tail.resize(cr);
    return tail;
}

std::uintptr_t LoadAddress() { return reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)); }

}  // namespace platform
