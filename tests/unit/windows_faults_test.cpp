// The Win32 backend's table from Win32 error codes to faults, seen through
// the numbered errors each operation then raises. Codes 1 to 88 are DOS's
// extended error codes and a disk fault is 19 plus DOS's critical-error code,
// so these are the DOS tables of the run, read straight.
#include <gtest/gtest.h>

#include "failure/failure.hpp"
#include "platform/platform.hpp"

namespace {

using failure::Operation;

int Number(Operation op, long code) { return failure::FromHost(op, platform::FaultOfNative(code)); }

TEST(FromHost, DiskFaultsAndSharingWhateverTheOperation) {
    const struct {
        long code;
        int number;
    } cases[] = {
        {19, 70},  // write-protected disk (critical-error code 0)
        {20, 68},  // unit not recognised (1)
        {21, 71},  // drive not ready (2)
        {26, 72},  // not a DOS disk: medium of an unknown type (7)
        {29, 25},  // write fault (0Ah)
        {22, 57}, {23, 57}, {24, 57}, {25, 57}, {27, 57}, {28, 57}, {30, 57}, {31, 57}, {34, 57},
        {32, 70},  // sharing violation
        {33, 70},  // lock violation
        {8, 7}, {14, 7},  // out of memory
        {51, 71}, {53, 71}, {59, 71}, {64, 71}, {67, 71},  // a network drive gone
    };
    for (Operation op : {Operation::kOpen, Operation::kRead, Operation::kWrite, Operation::kRename,
                         Operation::kDelete, Operation::kSync, Operation::kLock, Operation::kClose}) {
        for (const auto& c : cases) {
            EXPECT_EQ(Number(op, c.code), c.number) << static_cast<int>(op) << " code " << c.code;
        }
    }
}

TEST(FromHost, EachOperationsOwnRefusals) {
    const struct {
        Operation op;
        long code;
        int number;
    } cases[] = {
        {Operation::kWrite, 39, 61},   {Operation::kWrite, 112, 61},  {Operation::kSync, 112, 61},
        {Operation::kCreate, 112, 67}, {Operation::kCreate, 82, 67},  // no free directory entry
        {Operation::kCreate, 2, 53},   {Operation::kCreate, 5, 75},   {Operation::kCreate, 80, 75},
        {Operation::kOpen, 3, 76},     {Operation::kOpen, 5, 75},     {Operation::kOpen, 4, 75},
        {Operation::kOpen, 2, 75},     {Operation::kSeek, 131, 63},   {Operation::kDelete, 5, 75},
        {Operation::kDelete, 2, 53},   {Operation::kDelete, 3, 53},   {Operation::kRename, 2, 53},
        {Operation::kRename, 3, 76},   {Operation::kRename, 5, 58},   {Operation::kRename, 80, 58},
        {Operation::kRename, 183, 58}, {Operation::kRename, 17, 74},  {Operation::kRename, 87, 5},
        {Operation::kListFolder, 5, 68},
        // A share's server that says no is a refusal, wherever it comes.
        {Operation::kOpen, 65, 70},    {Operation::kRename, 65, 70},  {Operation::kDelete, 65, 70},
        // A name no file may have.
        {Operation::kOpen, 123, 64},   {Operation::kCreate, 123, 64}, {Operation::kRename, 123, 64},
        // A deleted file that another program still holds: a hold.
        {Operation::kCreate, 303, 70},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Number(c.op, c.code), c.number) << static_cast<int>(c.op) << " code " << c.code;
    }
}

TEST(WindowsFaults, EveryCodeTheRunMeetsHasItsFault) {
    using platform::Fault;
    const struct {
        long code;
        Fault fault;
    } cases[] = {
        {0, Fault::kNone},           {1, Fault::kUnsupported},     {2, Fault::kNotFound},
        {3, Fault::kPathNotFound},   {4, Fault::kOther},           {5, Fault::kAccessDenied},
        {6, Fault::kOther},          {8, Fault::kNoMemory},        {14, Fault::kNoMemory},
        {15, Fault::kNoDevice},      {17, Fault::kCrossDevice},    {18, Fault::kNotFound},
        {19, Fault::kWriteProtected}, {20, Fault::kNoDevice},      {21, Fault::kNotReady},
        {23, Fault::kIo},            {26, Fault::kUnknownMedia},   {29, Fault::kWriteFault},
        {31, Fault::kIo},            {32, Fault::kSharing},        {33, Fault::kSharing},
        {39, Fault::kNoSpace},       {50, Fault::kUnsupported},    {53, Fault::kNotReady},
        {64, Fault::kNotReady},      {80, Fault::kExists},         {82, Fault::kFolderFull},
        {87, Fault::kUnsupported},   {112, Fault::kNoSpace},       {145, Fault::kNotEmpty},
        {183, Fault::kExists},       {267, Fault::kPathNotFound},  {681, Fault::kLink},
        {1117, Fault::kIo},          {1295, Fault::kNoSpace},      {9999, Fault::kOther},
        {65, Fault::kRefused},       {123, Fault::kBadName},       {303, Fault::kSharing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::FaultOfNative(c.code), c.fault) << "code " << c.code;
    }
}

}  // namespace
