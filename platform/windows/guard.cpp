// The Win32 backend's one-run guard of a folder: a named mutex keyed on the
// folder's identity, which goes with its process, so that a run that is
// killed leaves nothing behind.
#include <algorithm>
#include <set>

#include "platform/windows/windows.hpp"

namespace platform {
namespace {

// Folders this process guards: a named mutex is re-entrant for its owner, and
// a second lock of the same folder must fail here as it does across processes.
std::set<std::wstring> guarded;

std::wstring Hex(std::uint64_t value) {
    std::wstring digits(16, L'0');
    for (int i = 15; i >= 0; --i, value >>= 4) digits[static_cast<std::size_t>(i)] = L"0123456789abcdef"[value & 0xF];
    return digits;
}

}  // namespace

namespace win {

void ReleaseGuard(Object& folder) {
    if (folder.guard == nullptr) return;
    ReleaseMutex(folder.guard);
    CloseHandle(folder.guard);
    guarded.erase(folder.guard_key);
    folder.guard = nullptr;
    folder.guard_key.clear();
}

}  // namespace win

namespace host {

Status LockFolder(Handle folder) {
    win::Object* object = win::Of(folder);
    if (object == nullptr || object->path.empty()) return win::InvalidHandle();
    if (object->guard != nullptr) return {};
    // Keyed on the folder's volume and file id, so that every path to one
    // folder (a drive letter, a share, a link) meets the same guard.
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!GetFileInformationByHandle(object->handle, &basic)) return win::LastError();
    const FileId id = win::IdOf(object->handle, basic);
    std::wstring key = L"Global\\morvane-folder-" + Hex(id.volume) + L"-" + Hex(id.index);
    if (id.volume == 0 && id.index == 0) {
        // No id to be had: the folder's full path, in one case, stands for it
        // (a mutex name may hold no backslash).
        std::wstring upper = object->path;
        CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
        std::replace(upper.begin(), upper.end(), L'\\', L'/');
        key = L"Global\\morvane-folder-path-" + upper;
    }
    if (guarded.count(key) != 0) return win::Fails(Fault::kSharing, ERROR_SHARING_VIOLATION);
    HANDLE guard = CreateMutexW(nullptr, FALSE, key.c_str());
    if (guard == nullptr) {
        // Made by a run of another user, who keeps it to himself.
        DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED ? win::Fails(Fault::kSharing, error) : Failed(static_cast<long>(error));
    }
    // Abandoned: the run that held it was killed, and the guard is free.
    DWORD waited = WaitForSingleObject(guard, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(guard);
        return win::Fails(Fault::kSharing, waited == WAIT_TIMEOUT ? ERROR_SHARING_VIOLATION : GetLastError());
    }
    object->guard = guard;
    object->guard_key = key;
    guarded.insert(key);
    return {};
}

// A named mutex does not say who holds it.
Status FolderHolder(Handle, long* process) {
    *process = 0;
    return {Fault::kUnsupported, 0};
}

}  // namespace host
}  // namespace platform
