// The Win32 backend's folders and files: every open one an Object, its
// entries reached by literal path, and the changes to them (delete, replace)
// made as NTFS makes them for POSIX programs where the host offers that.
#include <algorithm>
#include <cstring>

#include "platform/windows/windows.hpp"

namespace platform {
namespace win {

Object::~Object() {
    ReleaseGuard(*this);
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
}

Object* Of(Handle handle) {
    if (!handle.valid() || handle.value == 0) return nullptr;
    return reinterpret_cast<Object*>(handle.value);
}

Handle Hand(std::unique_ptr<Object> object) { return Handle{reinterpret_cast<std::intptr_t>(object.release())}; }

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

bool EntryPath(Handle folder, const std::string& name, std::wstring* path) {
    Object* object = Of(folder);
    if (object == nullptr || object->path.empty()) return false;
    if (name == ".") {
        *path = object->path;
        return true;
    }
    std::wstring wide;
    if (!Wide(name, &wide) || wide.empty()) return false;
    *path = object->path;
    if (path->back() != L'\\') *path += L'\\';
    *path += wide;
    return true;
}

FileId IdOf(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& basic) {
    // The 128-bit id where the file system has one (ReFS; Wine on a Unix
    // file system), else the 64-bit index.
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

}  // namespace win

namespace host {
namespace {

using win::BadEntry;
using win::Fails;
using win::InvalidHandle;
using win::LastError;
using win::NamedEntryError;
using win::Object;
using win::Of;

// Windows 10's information classes for POSIX-semantics delete and rename,
// by number: the mingw-w64 headers declare them for no _WIN32_WINNT there is.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The literal form of a full path: no device names (CON, NUL), no trimming of
// trailing dots and blanks, no length limit of MAX_PATH.
std::wstring Literal(const std::wstring& full) {
    if (full.rfind(L"\\\\?\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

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
    described.id = win::IdOf(handle, basic);
    described.permissions = attributes;
    *info = described;
    return {};
}

Status Adopt(HANDLE handle, Handle* file) {
    auto object = std::make_unique<Object>();
    object->handle = handle;
    *file = win::Hand(std::move(object));
    return {};
}

// Where the host has no POSIX semantics for a change to an entry (before
// Windows 10 1709, FAT, many network shares) it says so with one of these.
bool NotOffered(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

// An entry's name set aside in its own folder: unique for this process and
// moment, and hidden from the tools' names (none of which starts so).
std::wstring AsideName(const std::wstring& path) {
    static LONG counter = 0;
    const std::size_t slash = path.find_last_of(L'\\');
    std::wstring aside = path.substr(0, slash + 1) + L"~morvane-deleted-";
    const unsigned long long stamp = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                                     GetTickCount64() ^ static_cast<unsigned long long>(InterlockedIncrement(&counter));
    for (int shift = 60; shift >= 0; shift -= 4) aside += L"0123456789abcdef"[(stamp >> shift) & 0xF];
    return aside;
}

// A rename through an open handle of the entry (DELETE access) to the full
// path `to`.
bool RenameByHandle(HANDLE handle, const std::wstring& to, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags) {
    const std::size_t bytes = to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = flags;  // ReplaceIfExists shares its first byte
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, to.data(), bytes);
    return SetFileInformationByHandle(handle, kind, info, static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

Status OpenFolder(std::string_view at, Handle* folder) {
    std::wstring relative;
    if (!win::Wide(at.empty() ? std::string_view(".") : at, &relative)) return BadEntry();
    DWORD size = GetFullPathNameW(relative.c_str(), 0, nullptr, nullptr);
    if (size == 0) return LastError();
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(relative.c_str(), size, full.data(), nullptr);
    if (size == 0) return LastError();
    full.resize(size);
    auto object = std::make_unique<Object>();
    object->path = Literal(full);
    // Not shared for deleting: the folder keeps its name while the run works
    // in it by that name.
    object->handle = CreateFileW(object->path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (object->handle == INVALID_HANDLE_VALUE) return NamedEntryError();
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!GetFileInformationByHandle(object->handle, &basic) ||
        (basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Fails(Fault::kPathNotFound, ERROR_DIRECTORY);
    }
    *folder = win::Hand(std::move(object));
    return {};
}

Status ListFolder(Handle folder, std::vector<std::string>* names) {
    names->clear();
    Object* object = Of(folder);
    if (object == nullptr || object->path.empty()) return InvalidHandle();
    std::wstring pattern = object->path;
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
        if (name != L"." && name != L"..") names->push_back(win::Narrow(name));
    } while (FindNextFileW(search, &entry));
    DWORD error = GetLastError();
    FindClose(search);
    return error == ERROR_NO_MORE_FILES ? Status{} : Failed(static_cast<long>(error));
}

Status LookUp(Handle folder, const std::string& name, EntryInfo* info) {
    std::wstring path;
    if (!win::EntryPath(folder, name, &path)) return BadEntry();
    // The entry itself, a link included, never what it points to. Asked
    // for the right to delete it as well: every entry the tools look up is
    // one they may delete or replace, and one that another program holds
    // open without sharing its deletion (the application writing to the user
    // file) can be neither, which the look-up then says with kSharing before
    // anything changes. Whether the tools may delete it is the delete's own
    // question: an entry they may not delete is looked at all the same.
    // A folder is the exception: one that is some program's current folder
    // (this run's own, after -C) is held that way by the host itself, and
    // the tools never delete or replace a folder, so it is described as it is.
    constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = INVALID_HANDLE_VALUE;
    Status held;
    if (name != ".") {
        handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | DELETE, kShareAll, nullptr, OPEN_EXISTING, kFlags,
                             nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            Status status = NamedEntryError();
            if (status.fault == Fault::kSharing) {
                held = status;
            } else if (status.fault != Fault::kAccessDenied) {
                return status;
            }
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, kFlags, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return held.ok() ? NamedEntryError() : held;
    }
    Status status = Describe(handle, info);
    CloseHandle(handle);
    if (status.ok() && !held.ok() && info->kind != EntryKind::kFolder) return held;
    return status;
}

Status MakeFolder(Handle folder, const std::string& name) {
    std::wstring path;
    if (!win::EntryPath(folder, name, &path)) return BadEntry();
    // Private: what goes in it is the users' data.
    win::Security security;
    if (Status status = security.MakePrivate(); !status.ok()) return status;
    if (!CreateDirectoryW(path.c_str(), security.attributes())) return NamedEntryError();
    return {};
}

Status ChangeFolder(std::string_view path) {
    std::wstring wide;
    if (!win::Wide(path, &wide) || wide.empty()) return Fails(Fault::kPathNotFound, ERROR_INVALID_NAME);
    if (!SetCurrentDirectoryW(wide.c_str())) return LastError();
    return {};
}

Status CurrentFolder(std::string* path) {
    for (;;) {
        DWORD size = GetCurrentDirectoryW(0, nullptr);
        if (size == 0) return LastError();
        std::wstring wide(size, L'\0');
        DWORD got = GetCurrentDirectoryW(size, wide.data());
        if (got == 0) return LastError();
        if (got < size) {
            wide.resize(got);
            *path = win::Narrow(wide);
            return {};
        }
        // Changed in between to a longer path: ask again.
    }
}

Status MayWrite(Handle folder, bool* may) {
    Object* object = Of(folder);
    if (object == nullptr || object->path.empty()) return InvalidHandle();
    // The rights to make files and folders in it, asked of the folder itself;
    // the read-only attribute of a folder forbids neither on Windows.
    HANDLE handle = CreateFileW(object->path.c_str(), FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

Status OpenFile(Handle folder, const std::string& name, Handle* file) {
    std::wstring path;
    if (!win::EntryPath(folder, name, &path)) return BadEntry();
    // Shared for reading only: while the run reads the user file nobody
    // writes to it, and while someone writes to it the run does not start.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return NamedEntryError();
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
        if (handle == INVALID_HANDLE_VALUE) return NamedEntryError();
    }
    return Adopt(handle, file);
}

namespace {

Status CreateWith(Handle folder, const std::string& name, Handle* file, SECURITY_ATTRIBUTES* security,
                  DWORD rights) {
    std::wstring path;
    if (!win::EntryPath(folder, name, &path)) return BadEntry();
    // CREATE_NEW fails on any entry of the name, a link included.
    HANDLE handle = CreateFileW(path.c_str(), rights, FILE_SHARE_READ, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return NamedEntryError();
    return Adopt(handle, file);
}

}  // namespace

Status CreateFile(Handle folder, const std::string& name, Handle* file, Os::Access access) {
    if (access == Os::Access::kShared) return CreateWith(folder, name, file, nullptr, GENERIC_WRITE);
    win::Security security;
    if (Status status = security.MakePrivate(); !status.ok()) return status;
    // To take the user file's access list later.
    return CreateWith(folder, name, file, security.attributes(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC);
}

Status CreateFileLike(Handle folder, const std::string& name, Handle like, Handle* file) {
    Object* model = Of(like);
    if (model == nullptr) return InvalidHandle();
    win::Security security;
    Status status = security.MakeLike(model->handle, true);
    if (status.ok()) {
        status = CreateWith(folder, name, file, security.attributes(), GENERIC_WRITE | READ_CONTROL);
        // Giving a file someone else's owner takes a privilege that whoever
        // runs this may lack: the file is then theirs, its access list the
        // user file's all the same.
        if (status.native != ERROR_INVALID_OWNER) return status;
    } else if (status.fault != Fault::kUnsupported) {
        return status;
    }
    if (status = security.MakeLike(model->handle, false); !status.ok()) {
        // A file system without access lists has none to carry.
        if (status.fault != Fault::kUnsupported) return status;
        return CreateWith(folder, name, file, nullptr, GENERIC_WRITE | READ_CONTROL);
    }
    return CreateWith(folder, name, file, security.attributes(), GENERIC_WRITE | READ_CONTROL);
}

Status Read(Handle file, void* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    Object* object = Of(file);
    if (object == nullptr) return InvalidHandle();
    DWORD read = 0;
    if (!ReadFile(object->handle, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &read,
                  nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return {};
        return Failed(static_cast<long>(error));
    }
    *got = read;
    return {};
}

Status Write(Handle file, const void* buffer, std::size_t size, std::size_t* wrote) {
    *wrote = 0;
    Object* object = Of(file);
    if (object == nullptr) return InvalidHandle();
    DWORD written = 0;
    if (!WriteFile(object->handle, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &written,
                   nullptr)) {
        return LastError();
    }
    *wrote = written;
    return {};
}

Status SeekTo(Handle file, std::int64_t offset) {
    Object* object = Of(file);
    if (object == nullptr) return InvalidHandle();
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(object->handle, to, nullptr, FILE_BEGIN)) return LastError();
    return {};
}

// Windows keeps holes only in files marked sparse, which the tools never
// make: a copy there is plain.
Status NextData(Handle, std::int64_t, std::int64_t*, std::int64_t*) { return {Fault::kUnsupported, 0}; }

Status FileInfo(Handle file, EntryInfo* info) {
    Object* object = Of(file);
    if (object == nullptr) return InvalidHandle();
    return Describe(object->handle, info);
}

Status Born(Handle file, std::int64_t*) {
    // Not asked of the host here. NTFS's file ids carry a sequence number
    // that changes whenever an id is given to another file, so the id alone
    // tells a folder made anew from the old one; the creation time would
    // not: tunnelling hands a name's old creation time to a new entry made
    // under that name soon after, and some hosts (Wine) report a time that
    // moves as the folder changes.
    return Of(file) == nullptr ? InvalidHandle() : Fails(Fault::kUnsupported, ERROR_NOT_SUPPORTED);
}

Status Close(Handle file) {
    Object* object = Of(file);
    if (object == nullptr) return InvalidHandle();
    // The handle is let go whatever the outcome.
    HANDLE handle = object->handle;
    object->handle = INVALID_HANDLE_VALUE;
    BOOL closed = CloseHandle(handle);
    Status status = closed ? Status{} : LastError();
    delete object;
    return status;
}

Status FlushFile(Handle file) {
    Object* object = Of(file);
    if (object == nullptr) return InvalidHandle();
    if (FlushFileBuffers(object->handle)) return {};
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) return Fails(Fault::kUnsupported, error);
    return Failed(static_cast<long>(error));
}

Status FlushFileSystem(Handle file) {
    Object* object = Of(file);
    if (object == nullptr) return InvalidHandle();
    // The volume that holds the file, by its GUID name: flushing it needs
    // the right to write to the whole volume, which administrators have.
    DWORD size = GetFinalPathNameByHandleW(object->handle, nullptr, 0, VOLUME_NAME_GUID);
    if (size == 0) return Fails(Fault::kUnsupported, GetLastError());
    std::wstring volume(size, L'\0');
    size = GetFinalPathNameByHandleW(object->handle, volume.data(), size, VOLUME_NAME_GUID);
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

// The name goes at once, with POSIX semantics, even while another program
// holds the file open with delete sharing; the file itself goes when the
// last handle closes. Where the host does not offer that, the documented
// fallback: the name is first set aside to a unique one in the same folder,
// then the file is marked for deletion, so that the name is free at once
// all the same, never left delete-pending for the next create to trip on.
Status Delete(Handle folder, const std::string& name) {
    std::wstring path;
    if (!win::EntryPath(folder, name, &path)) return BadEntry();
    HANDLE handle = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return NamedEntryError();
    Status status;
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!GetFileInformationByHandle(handle, &basic)) {
        status = LastError();
    } else if ((basic.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        status = Fails(Fault::kAccessDenied, ERROR_ACCESS_DENIED);  // a file entry, never a folder
    } else if ((basic.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        status = Fails(Fault::kAccessDenied, ERROR_ACCESS_DENIED);  // as DeleteFileW refuses it
    } else {
        FILE_DISPOSITION_INFO_EX posix{};
        posix.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
        if (!SetFileInformationByHandle(handle, kDispositionInfoEx, &posix, sizeof posix)) {
            const DWORD error = GetLastError();
            if (!NotOffered(error)) {
                status = Failed(static_cast<long>(error));
            } else {
                // Set aside first where the host lets us; a name that stays
                // is delete-pending only while someone holds the file.
                const bool aside = RenameByHandle(handle, AsideName(path), FileRenameInfo, 0);
                FILE_DISPOSITION_INFO classic{};
                classic.DeleteFile = TRUE;
                if (!SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) {
                    status = LastError();
                    // A delete that failed leaves the entry under its name.
                    if (aside) RenameByHandle(handle, path, FileRenameInfo, 0);
                }
            }
        }
    }
    CloseHandle(handle);
    return status;
}

// One atomic step. With POSIX semantics the old file's name passes to the new
// one even while another program holds the old one open with delete sharing.
// The fallback is MoveFileExW, which refuses while any handle holds the
// target: that refusal is a hold to wait out (kSharing), not a name taken.
Status Replace(Handle folder, const std::string& from, const std::string& to) {
    std::wstring from_path;
    std::wstring to_path;
    if (!win::EntryPath(folder, from, &from_path) || !win::EntryPath(folder, to, &to_path)) return BadEntry();
    HANDLE handle = CreateFileW(from_path.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return NamedEntryError();
    const bool renamed = RenameByHandle(handle, to_path, kRenameInfoEx,
                                        FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS);
    DWORD error = renamed ? ERROR_SUCCESS : GetLastError();
    CloseHandle(handle);
    if (renamed) return {};
    // Write-through: the move is on disk when the call returns.
    if (NotOffered(error)) {
        if (MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return {};
        }
        error = GetLastError();
    }
    SetLastError(error);
    Status status = NamedEntryError();
    if (status.native == ERROR_ACCESS_DENIED) {
        // Held by another program (without delete sharing, or at all where
        // only the fallback is offered), or truly refused: a handle that
        // shares nothing tells the two apart.
        HANDLE probe = CreateFileW(to_path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
        } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
            return Fails(Fault::kSharing, ERROR_SHARING_VIOLATION);
        }
    }
    return status;
}

Status Rename(Handle folder, const std::string& from, const std::string& to) {
    std::wstring from_path;
    std::wstring to_path;
    if (!win::EntryPath(folder, from, &from_path) || !win::EntryPath(folder, to, &to_path)) return BadEntry();
    // Without MOVEFILE_REPLACE_EXISTING a taken name fails the move.
    if (!MoveFileExW(from_path.c_str(), to_path.c_str(), MOVEFILE_WRITE_THROUGH)) return NamedEntryError();
    return {};
}

Status FlushFolder(Handle folder) {
    Object* object = Of(folder);
    if (object == nullptr || object->path.empty()) return InvalidHandle();
    // A folder is flushed through a handle that may write to it, which
    // NTFS allows and other file systems may refuse; a refusal means the file
    // system has nothing to flush that the write-through moves did not.
    HANDLE handle = CreateFileW(object->path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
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

}  // namespace host
}  // namespace platform
