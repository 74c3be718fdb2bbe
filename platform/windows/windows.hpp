// Inside the Win32 backend only: what its rooms share. Names turn from the
// seam's UTF-8 to the host's UTF-16 at the edge; each open handle of the seam
// is an Object of this backend, whose address the seam's Handle holds.
#pragma once

// The declarations of Windows 10's information classes (POSIX-semantics
// delete and rename); an older host refuses them at run time, and the
// backend then takes the documented fallback.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0A00
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// The seam has an operation of that name; the host's is called by its wide name.
#undef CreateFile

#include <memory>
#include <string>
#include <string_view>

#include "platform/host.hpp"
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

namespace platform::win {

// errors.cpp
Status LastError();
Status Fails(Fault fault, DWORD native);
Status BadEntry();
Status InvalidHandle();
// The last error of a call that named an entry: a name whose deletion is
// pending (another program still holds the deleted file) reads as access
// denied to Win32, and is a hold to wait out instead.
Status NamedEntryError();

// One open handle of the seam, as a winFile stands behind SQLite's
// sqlite3_file: the host's handle and what the backend keeps with it.
struct Object {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // A folder's literal path: its entries go by path, Win32 having no calls
    // relative to a folder handle. Empty for a file.
    std::wstring path;
    // The folder's one-run guard while it holds it (guard.cpp).
    HANDLE guard = nullptr;
    std::wstring guard_key;

    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object();
};
// The object behind a handle of the seam; nullptr for an invalid one.
Object* Of(Handle handle);
Handle Hand(std::unique_ptr<Object> object);
// Lets the folder's guard go (guard.cpp).
void ReleaseGuard(Object& folder);

// UTF-8 names of the seam to the UTF-16 of the host, and back. A name that
// is no valid UTF-8 names no entry.
bool Wide(std::string_view text, std::wstring* wide);
std::string Narrow(std::wstring_view wide);

// The path of an entry of an open folder; "." is the folder itself.
bool EntryPath(Handle folder, const std::string& name, std::wstring* path);
// The volume and file id that tell a file apart.
FileId IdOf(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& basic);

// security.cpp: the descriptors a new entry is born with.
class Security {
public:
    // Lets the current user alone in.
    Status MakePrivate();
    // What protects the open file `like`: its access list, and its owner
    // when `with_owner`; inherited entries are left for the folder to hand
    // down again, as it did to `like`.
    Status MakeLike(HANDLE like, bool with_owner);
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    Status Finish(PSECURITY_DESCRIPTOR source, bool with_owner);
    std::unique_ptr<unsigned char[]> buffer_;
    std::unique_ptr<unsigned char[]> user_;
    std::unique_ptr<unsigned char[]> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace platform::win
