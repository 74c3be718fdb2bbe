// The Win32 backend's security: the descriptor a new entry is born with (a
// private one, or the user file's own), and what else a new user file takes
// from the old one.
#include <aclapi.h>

#include <cstring>

#include "platform/windows/windows.hpp"

namespace platform {
namespace win {
namespace {

struct LocalDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~LocalDescriptor() {
        if (descriptor != nullptr) LocalFree(descriptor);
    }
};

// Whether the volume that holds `file` keeps access lists at all (FAT does not).
bool KeepsAccessLists(HANDLE file) {
    DWORD flags = 0;
    if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return true;
    return (flags & FILE_PERSISTENT_ACLS) != 0;
}

}  // namespace

Status Security::MakePrivate() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastError();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_ = std::make_unique<unsigned char[]>(size);
    BOOL got = GetTokenInformation(token, TokenUser, user_.get(), size, &size);
    DWORD error = GetLastError();
    CloseHandle(token);
    if (!got) return Failed(static_cast<long>(error));
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.get())->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_ = std::make_unique<unsigned char[]>(acl_size);
    auto* acl = reinterpret_cast<PACL>(acl_.get());
    if (!InitializeAcl(acl, acl_size, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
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

Status Security::MakeLike(HANDLE like, bool with_owner) {
    if (!KeepsAccessLists(like)) return Fails(Fault::kUnsupported, ERROR_NOT_SUPPORTED);
    LocalDescriptor source;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (with_owner ? OWNER_SECURITY_INFORMATION : 0);
    DWORD error = GetSecurityInfo(like, SE_FILE_OBJECT, what, with_owner ? &owner : nullptr, nullptr, &dacl,
                                  nullptr, &source.descriptor);
    // What cannot be read cannot be carried: the run stops rather than leave
    // the new user file with another protection than the old one.
    if (error != ERROR_SUCCESS) return Fails(Fault::kCannotCarry, error);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(source.descriptor, &control, &revision)) {
        return Fails(Fault::kCannotCarry, GetLastError());
    }
    const bool is_protected = (control & SE_DACL_PROTECTED) != 0;
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) {
        return Fails(Fault::kCannotCarry, GetLastError());
    }
    PACL carried = nullptr;
    if (dacl != nullptr) {
        // The entries set on the file itself. Those it inherited the folder
        // hands down again to the new file, as it did to the old one, unless
        // the old list shut inheritance out.
        ACL_SIZE_INFORMATION sizes{};
        if (!GetAclInformation(dacl, &sizes, sizeof sizes, AclSizeInformation)) {
            return Fails(Fault::kCannotCarry, GetLastError());
        }
        acl_ = std::make_unique<unsigned char[]>(sizes.AclBytesInUse + sizeof(ACL));
        carried = reinterpret_cast<PACL>(acl_.get());
        if (!InitializeAcl(carried, sizes.AclBytesInUse + sizeof(ACL), dacl->AclRevision)) {
            return Fails(Fault::kCannotCarry, GetLastError());
        }
        for (DWORD i = 0; i < sizes.AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) return Fails(Fault::kCannotCarry, GetLastError());
            auto* header = static_cast<ACE_HEADER*>(ace);
            if (!is_protected && (header->AceFlags & INHERITED_ACE) != 0) continue;
            if (!AddAce(carried, dacl->AclRevision, MAXDWORD, ace, header->AceSize)) {
                return Fails(Fault::kCannotCarry, GetLastError());
            }
        }
    }
    // A null list (everyone may do everything) is carried as such.
    if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, carried, FALSE) ||
        (is_protected && !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))) {
        return Fails(Fault::kCannotCarry, GetLastError());
    }
    if (owner != nullptr) {
        const DWORD length = GetLengthSid(owner);
        user_ = std::make_unique<unsigned char[]>(length);
        if (!CopySid(length, user_.get(), owner) || !SetSecurityDescriptorOwner(&descriptor_, user_.get(), FALSE)) {
            return Fails(Fault::kCannotCarry, GetLastError());
        }
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return {};
}

}  // namespace win

namespace host {

namespace {

// The attributes a new user file takes from the old one. Not read-only (the
// run never replaces a read-only file, and the scratch file a failure leaves
// must stay one the next run may discard), and not hidden or system, which
// would make such a leftover look like no scratch file of the run's own.
constexpr DWORD kCarriedAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

Status CarryOwner(Handle, const EntryInfo&) {
    // Carried at creation, where whoever runs this may give it (CreateFileLike).
    return {};
}

Status CarryMode(Handle file, const EntryInfo& like) {
    win::Object* object = win::Of(file);
    if (object == nullptr) return win::InvalidHandle();
    FILE_BASIC_INFO basic{};  // times of 0 stay as they are
    basic.FileAttributes = like.permissions & kCarriedAttributes;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(object->handle, FileBasicInfo, &basic, sizeof basic)) return win::LastError();
    return {};
}

// A Windows file's access list is born with it (CreateFileLike) rather than
// carried as an attribute afterwards: there are no attributes to carry.
Status ListAttributes(Handle file, std::vector<std::string>* names) {
    names->clear();
    return win::Of(file) == nullptr ? win::InvalidHandle() : Status{};
}

Status ReadAttribute(Handle, const std::string&, std::vector<unsigned char>*) {
    return win::Fails(Fault::kNotFound, ERROR_NOT_FOUND);
}

Status WriteAttribute(Handle, const std::string&, const std::vector<unsigned char>&) {
    return win::Fails(Fault::kUnsupported, ERROR_NOT_SUPPORTED);
}

Status OtherWriters(Handle file, Writers* writers) {
    win::Object* object = win::Of(file);
    if (object == nullptr) return win::InvalidHandle();
    // A folder's handle is opened to list it, not to read its protection:
    // that is asked of the folder again by its path.
    HANDLE handle = object->handle;
    HANDLE opened = INVALID_HANDLE_VALUE;
    if (!object->path.empty()) {
        opened = CreateFileW(object->path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
        if (opened == INVALID_HANDLE_VALUE) return win::LastError();
        handle = opened;
    }
    win::LocalDescriptor descriptor;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    DWORD error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &descriptor.descriptor);
    if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
    if (error != ERROR_SUCCESS) return Failed(static_cast<long>(error));
    Writers found;
    if (!win::KeepsAccessLists(object->handle)) {
        *writers = found;  // FAT: no protection to judge
        return {};
    }
    if (dacl == nullptr) {
        found.others = true;  // a null list lets everyone do everything
        *writers = found;
        return {};
    }
    // Who runs this is no other account.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return win::LastError();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<unsigned char[]> user = std::make_unique<unsigned char[]>(size);
    BOOL got = GetTokenInformation(token, TokenUser, user.get(), size, &size);
    error = GetLastError();
    CloseHandle(token);
    if (!got) return Failed(static_cast<long>(error));
    PSID me = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
    // The rights that change what a folder holds, or who may.
    constexpr DWORD kWrites = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | FILE_WRITE_DATA |
                              FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    ACL_SIZE_INFORMATION sizes{};
    if (!GetAclInformation(dacl, &sizes, sizeof sizes, AclSizeInformation)) return win::LastError();
    for (DWORD i = 0; i < sizes.AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return win::LastError();
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Denials take nothing from a writer's count, and an entry only for
        // what is made inside is not this entry's own.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kWrites) == 0) continue;
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // The owner, who runs this, and the host's own administrators are trusted as root is.
        if ((owner != nullptr && EqualSid(sid, owner)) || EqualSid(sid, me) || IsWellKnownSid(sid, WinLocalSystemSid) ||
            IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinCreatorOwnerSid)) {
            continue;
        }
        if (IsWellKnownSid(sid, WinWorldSid) || IsWellKnownSid(sid, WinAuthenticatedUserSid) ||
            IsWellKnownSid(sid, WinBuiltinUsersSid)) {
            found.others = true;
        } else {
            found.listed = true;
        }
    }
    *writers = found;
    return {};
}

Status GetIdentity(Identity* identity) {
    *identity = Identity{};  // owners are carried at creation here, not compared
    return {};
}

}  // namespace host
}  // namespace platform
