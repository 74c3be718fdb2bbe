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

Status GetIdentity(Identity* identity) {
    *identity = Identity{};  // owners are carried at creation here, not compared
    return {};
}

}  // namespace host
}  // namespace platform
