/*
 * Checks the fixed text of an error report and what feeds it. Report must keep its one-line
 * layout, MessageText must give a text for each number a run can end with, and every Step must
 * have a distinct code offset. LoadSegment must not change within a run, and FromHost must map a
 * platform::Fault and operation to the right number. ExpectReport relies on the same layout and
 * offsets to tell which step a run stopped at.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "failure/failure.hpp"

namespace {

using failure::Operation;

// The line is CRLF, the message, ' in module ', the module name padded to eight characters, then
// 'at address '. Segment and offset follow as four upper-case hex digits each, joined by ':', then
// CRLF: 0x1A2B and 0x01D6 print as 1A2B:01D6. A number with no message, such as 200, prints as
// Unprintable error.
TEST(Report, HasTheExactLayout) {
    EXPECT_EQ(failure::Report(53, failure::Module::kMain, 0x1A2B, 0x01D6),
              "\r\nFile not found in module M-MAINT  at address 1A2B:01D6\r\n");
    EXPECT_EQ(failure::Report(6, failure::Module::kMain, 0x0000, 0x0039),
              "\r\nOverflow in module M-MAINT  at address 0000:0039\r\n");
    EXPECT_EQ(failure::Report(14, failure::Module::kBlankString, 0xFFFF, 0x000A),
              "\r\nOut of string space in module BLANKSTR at address FFFF:000A\r\n");
    EXPECT_EQ(failure::Report(200, failure::Module::kMain, 0x00AB, 0xCDEF),
              "\r\nUnprintable error in module M-MAINT  at address 00AB:CDEF\r\n");
}

// Numbers without a message of their own (1, 54, 255) give 'Unprintable error'.
TEST(MessageText, EveryNumberOfTheRun) {
    const std::pair<int, const char*> cases[] = {
        {5, "Illegal function call"}, {6, "Overflow"}, {7, "Out of memory"}, {13, "Type mismatch"},
        {14, "Out of string space"}, {25, "Device fault"}, {53, "File not found"},
        {55, "File already open"}, {57, "Device I/O error"}, {58, "File already exists"},
        {61, "Disk full"}, {63, "Bad record number"}, {64, "Bad file name"}, {67, "Too many files"},
        {68, "Device unavailable"}, {70, "Permission denied"}, {71, "Disk not ready"},
        {72, "Disk-media error"}, {74, "Rename across disks"}, {75, "Path/File access error"},
        {76, "Path not found"}, {255, "Unprintable error"}, {1, "Unprintable error"},
        {54, "Unprintable error"},
    };
    for (const auto& [number, text] : cases) EXPECT_EQ(failure::MessageText(number), text) << number;
}

// Steps are walked as 0 to kCount-1, so the enumeration must stay contiguous from 0 with kCount
// last. A repeated offset makes insert report false. ExpectReport identifies the step by this
// offset alone.
TEST(Steps, EachHasAnOffsetOfItsOwn) {
    std::set<std::uint16_t> seen;
    for (int i = 0; i < static_cast<int>(failure::Step::kCount); ++i) {
        EXPECT_TRUE(seen.insert(failure::OffsetOf(static_cast<failure::Step>(i))).second) << i;
    }
    EXPECT_NE(failure::OffsetOf(failure::Step::kCheckUserFile), failure::OffsetOf(failure::Step::kDeleteIndex));
    EXPECT_NE(failure::OffsetOf(failure::Step::kLengthUserFile),
              failure::OffsetOf(failure::Step::kConvertRecordCount));
}

// Two calls must agree, so reports made at different steps show the same segment.
TEST(LoadSegment, IsTheSameForEveryStepOfARun) {
    EXPECT_EQ(failure::LoadSegment(), failure::LoadSegment());
}

// These faults map to one number whatever the operation. kIo is 57, kWriteFault is 25, kNotReady
// is 71 and kBadName is 64. kWriteProtected, kSharing, kBusy, kRefused and kCannotCarry are all
// 70.
TEST(FromHost, MapsHostFaultsWhateverTheOperation) {
    using platform::Fault;
    for (Operation op : {Operation::kOpen, Operation::kRead, Operation::kWrite, Operation::kRename,
                         Operation::kDelete, Operation::kSync, Operation::kLock}) {
        EXPECT_EQ(failure::FromHost(op, Fault::kIo), 57);
        EXPECT_EQ(failure::FromHost(op, Fault::kWriteProtected), 70);
        EXPECT_EQ(failure::FromHost(op, Fault::kNoDevice), 68);
        EXPECT_EQ(failure::FromHost(op, Fault::kWriteFault), 25);
        EXPECT_EQ(failure::FromHost(op, Fault::kNotReady), 71);
        EXPECT_EQ(failure::FromHost(op, Fault::kUnknownMedia), 72);
        EXPECT_EQ(failure::FromHost(op, Fault::kNoMemory), 7);
        EXPECT_EQ(failure::FromHost(op, Fault::kSharing), 70);
        EXPECT_EQ(failure::FromHost(op, Fault::kBusy), 70);
        EXPECT_EQ(failure::FromHost(op, Fault::kRefused), 70);
        EXPECT_EQ(failure::FromHost(op, Fault::kCannotCarry), 70);
        EXPECT_EQ(failure::FromHost(op, Fault::kBadName), 64);
    }
}

// Here the operation decides. kNotFound is 53 on create, delete and rename, but 75 on open.
// kUnsupported is 63 on seek, 5 on rename and 75 on ownership. kFileTooLarge on a write counts as
// Disk full, 61, like kNoSpace.
TEST(FromHost, MapsEachOperationsOwnRefusals) {
    using platform::Fault;
    const struct {
        Operation op;
        Fault fault;
        int number;
    } cases[] = {
        {Operation::kWrite, Fault::kNoSpace, 61},         {Operation::kWrite, Fault::kFileTooLarge, 61},
        {Operation::kSync, Fault::kNoSpace, 61},          {Operation::kCreate, Fault::kNoSpace, 67},
        {Operation::kCreate, Fault::kFolderFull, 67},     {Operation::kCreate, Fault::kNotFound, 53},
        {Operation::kCreate, Fault::kAccessDenied, 75},   {Operation::kCreate, Fault::kExists, 75},
        {Operation::kCreate, Fault::kPathNotFound, 76},   {Operation::kOpen, Fault::kPathNotFound, 76},
        {Operation::kOpen, Fault::kAccessDenied, 75},     {Operation::kOpen, Fault::kLink, 75},
        {Operation::kOpen, Fault::kNotFound, 75},         {Operation::kSeek, Fault::kUnsupported, 63},
        {Operation::kRead, Fault::kOther, 75},            {Operation::kClose, Fault::kOther, 75},
        {Operation::kDelete, Fault::kAccessDenied, 75},   {Operation::kDelete, Fault::kNotFound, 53},
        {Operation::kDelete, Fault::kIsFolder, 53},       {Operation::kRename, Fault::kNotFound, 53},
        {Operation::kRename, Fault::kPathNotFound, 76},   {Operation::kRename, Fault::kAccessDenied, 58},
        {Operation::kRename, Fault::kExists, 58},         {Operation::kRename, Fault::kCrossDevice, 74},
        {Operation::kRename, Fault::kUnsupported, 5},     {Operation::kListFolder, Fault::kAccessDenied, 68},
        {Operation::kOwnership, Fault::kAccessDenied, 70}, {Operation::kOwnership, Fault::kUnsupported, 75},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure::FromHost(c.op, c.fault), c.number)
            << static_cast<int>(c.op) << " fault " << static_cast<int>(c.fault);
    }
}

}  // namespace
