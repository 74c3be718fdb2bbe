// The POSIX backend's table from errno to faults, seen through the numbered
// errors each operation then raises: the numbers a Linux run ends with.
#include <gtest/gtest.h>

#include <cerrno>

#include "failure/failure.hpp"
#include "platform/platform.hpp"

namespace {

using failure::Operation;

// Turns an errno into the run's error number the way a POSIX run does. FaultOfNative maps the
// errno to a platform::Fault, then FromHost maps that fault under the given operation.
int Number(Operation op, int error) { return failure::FromHost(op, platform::FaultOfNative(error)); }

// These errnos give one number under every operation listed: EIO is 57, EROFS is 70, ENXIO and
// ENODEV are 68, and ENOMEM is 7. On Linux EWOULDBLOCK has the value of EAGAIN, so it arrives as
// kSharing and gives 70.
TEST(FromHost, MapsHostFaultsWhateverTheOperation) {
    for (Operation op : {Operation::kOpen, Operation::kRead, Operation::kWrite, Operation::kRename,
                         Operation::kDelete, Operation::kSync, Operation::kLock}) {
        EXPECT_EQ(Number(op, EIO), 57);
        EXPECT_EQ(Number(op, EROFS), 70);
        EXPECT_EQ(Number(op, ENXIO), 68);
        EXPECT_EQ(Number(op, ENODEV), 68);
        EXPECT_EQ(Number(op, ENOMEDIUM), 71);
        EXPECT_EQ(Number(op, ETIMEDOUT), 71);
        EXPECT_EQ(Number(op, EMEDIUMTYPE), 72);
        EXPECT_EQ(Number(op, ENOMEM), 7);
        EXPECT_EQ(Number(op, EWOULDBLOCK), 70);
    }
}

// One errno can mean different numbers by operation. ENOSPC is 61, Disk full, on a write or sync,
// but 67 on a create. EACCES is 75 on open, create and delete, 58 on rename and 68 on listing a
// folder. EINVAL is 63 on seek and 5 on rename.
TEST(FromHost, MapsEachOperationsOwnRefusals) {
    const struct {
        Operation op;
        int error;
        int number;
    } cases[] = {
        {Operation::kWrite, ENOSPC, 61},  {Operation::kWrite, EDQUOT, 61}, {Operation::kSync, ENOSPC, 61},
        {Operation::kCreate, ENOSPC, 67}, {Operation::kCreate, EDQUOT, 67}, {Operation::kCreate, ENOENT, 53},
        {Operation::kCreate, EACCES, 75}, {Operation::kCreate, EEXIST, 75}, {Operation::kOpen, ENOTDIR, 76},
        {Operation::kOpen, EACCES, 75},   {Operation::kOpen, EMFILE, 75},  {Operation::kSeek, EINVAL, 63},
        {Operation::kRead, EBADF, 75},    {Operation::kClose, EBADF, 75},  {Operation::kDelete, EACCES, 75},
        {Operation::kDelete, EPERM, 75},  {Operation::kDelete, ENOENT, 53}, {Operation::kDelete, EISDIR, 53},
        {Operation::kRename, ENOENT, 53}, {Operation::kRename, ENOTDIR, 76}, {Operation::kRename, EACCES, 58},
        {Operation::kRename, EEXIST, 58}, {Operation::kRename, EXDEV, 74}, {Operation::kRename, EINVAL, 5},
        {Operation::kListFolder, EACCES, 68}, {Operation::kOwnership, EPERM, 70},
        {Operation::kOwnership, EINVAL, 75},
    };
    // Scoped enums have no stream operator, so the operation is printed as its integer.
    for (const auto& c : cases) {
        EXPECT_EQ(Number(c.op, c.error), c.number)
            << static_cast<int>(c.op) << " errno " << c.error;
    }
}

// Several errnos share a fault: EACCES and EPERM are kAccessDenied, ENOSPC and EDQUOT are
// kNoSpace, EAGAIN and ENOLCK are kSharing, and ENODATA is kNotFound. EMFILE and EBADF fall to
// kOther, and 0 is kNone.
TEST(PosixFaults, EveryErrnoTheRunMeetsHasItsFault) {
    using platform::Fault;
    const struct {
        int error;
        Fault fault;
    } cases[] = {
        {ENOENT, Fault::kNotFound},      {ENOTDIR, Fault::kPathNotFound}, {EACCES, Fault::kAccessDenied},
        {EPERM, Fault::kAccessDenied},   {EEXIST, Fault::kExists},        {EISDIR, Fault::kIsFolder},
        {ENOTEMPTY, Fault::kNotEmpty},   {ENOSPC, Fault::kNoSpace},       {EDQUOT, Fault::kNoSpace},
        {EFBIG, Fault::kFileTooLarge},   {EROFS, Fault::kWriteProtected}, {EAGAIN, Fault::kSharing},
        {ENOLCK, Fault::kSharing},       {EBUSY, Fault::kBusy},           {ETXTBSY, Fault::kBusy},
        {EXDEV, Fault::kCrossDevice},    {EIO, Fault::kIo},               {ENOMEDIUM, Fault::kNotReady},
        {EHOSTDOWN, Fault::kNotReady},   {EMEDIUMTYPE, Fault::kUnknownMedia}, {ENXIO, Fault::kNoDevice},
        {ENOMEM, Fault::kNoMemory},      {EINVAL, Fault::kUnsupported},   {EOPNOTSUPP, Fault::kUnsupported},
        {ELOOP, Fault::kLink},           {ERANGE, Fault::kRange},         {E2BIG, Fault::kRange},
        {ENODATA, Fault::kNotFound},     {EMFILE, Fault::kOther},         {EBADF, Fault::kOther},
        {0, Fault::kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::FaultOfNative(c.error), c.fault) << "errno " << c.error;
    }
}

// On POSIX only '/' separates, so a drive letter or a backslash is part of a plain name. The
// folder of '/X.USE' is '/', and the folder of a bare name is empty. JoinPath adds no second slash
// after the root. NativePath and HostLines return their input unchanged. Arguments drops the
// program name and keeps the other arguments' bytes as given.
TEST(PosixPaths, OnlySlashSeparatesAndLinesEndInLineFeeds) {
    EXPECT_TRUE(platform::IsAbsolutePath("/srv/morvane"));
    EXPECT_FALSE(platform::IsAbsolutePath("backups"));
    EXPECT_FALSE(platform::IsAbsolutePath("C:\\Morvane"));  // a name like any other here
    EXPECT_EQ(platform::SplitPath("/srv/X.USE").folder, "/srv");
    EXPECT_EQ(platform::SplitPath("/X.USE").folder, "/");
    EXPECT_EQ(platform::SplitPath("X.USE").folder, "");
    EXPECT_EQ(platform::SplitPath("a\\b").name, "a\\b");
    EXPECT_EQ(platform::JoinPath("/srv", "X.USE"), "/srv/X.USE");
    EXPECT_EQ(platform::JoinPath("/", "X.USE"), "/X.USE");
    EXPECT_EQ(platform::NativePath("/srv/X.USE"), "/srv/X.USE");
    EXPECT_EQ(platform::HostLines("a\nb\n"), "a\nb\n");
    const char* argv[] = {"morvane-users", "-C", "K\xC3\xA4ufer"};
    EXPECT_EQ(platform::Arguments(3, argv), (std::vector<std::string>{"-C", "K\xC3\xA4ufer"}));
}

}  // namespace
