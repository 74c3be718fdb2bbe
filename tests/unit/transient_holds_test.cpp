// Another program that holds an entry for a moment (an antivirus, an indexer,
// a backup or sync agent) is waited out, about two seconds in all; one that
// holds it for good ends the run as a lock does, with nothing changed. And a
// user file whose protection cannot be given to the new one stops the run
// before the new one exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "failure/failure.hpp"
#include "run_support.hpp"
#include "test_host.hpp"

namespace {

using platform::Call;
using platform::Fault;
using platform::Handle;
using platform::Host;
using namespace testing_support;

struct HeldCall {
    const char* name;
    Call kind;
    std::function<platform::Status(Handle folder)> call;
};

std::vector<HeldCall> HeldCalls() {
    return {
        {"open", Call::kOpenFile,
         [](Handle folder) {
             Handle file;
             platform::Status status = Host().OpenFile(folder, "MORVANE.USE", &file);
             if (status.ok()) Host().Close(file);
             return status;
         }},
        {"look-up", Call::kLookUp,
         [](Handle folder) {
             platform::EntryInfo info;
             return Host().LookUp(folder, "MORVANE.USE", &info);
         }},
        {"create", Call::kCreateFile,
         [](Handle folder) {
             Handle file;
             platform::Status status = Host().CreateFile(folder, "TEMP.USE", &file);
             if (status.ok()) Host().Close(file);
             return status;
         }},
        {"replace", Call::kReplace, [](Handle folder) { return Host().Replace(folder, "NEW.USE", "MORVANE.USE"); }},
        {"delete", Call::kDelete, [](Handle folder) { return Host().Delete(folder, "MORVANE.USE"); }},
    };
}

TEST(TransientHolds, AFewSharingViolationsAreWaitedOut) {
    for (const HeldCall& held : HeldCalls()) {
        for (int violations : {1, 3, 8}) {
            ScratchFolder here;
            WriteFile("MORVANE.USE", "records");
            WriteFile("NEW.USE", "new");
            TestHost host;
            Handle folder;
            ASSERT_TRUE(Host().OpenFolder("", &folder).ok());
            for (int n = 1; n <= violations; ++n) host.FailAt(held.kind, n, Fault::kSharing);
            platform::Status status = held.call(folder);
            EXPECT_TRUE(status.ok()) << held.name << " after " << violations << ": " << static_cast<int>(status.fault);
            EXPECT_EQ(host.Count(held.kind), violations + 1) << held.name;
            EXPECT_LT(host.paused, platform::kPatience) << held.name;
            Host().Close(folder);
        }
    }
}

TEST(TransientHolds, AHoldThatNeverEndsIsGivenUpAfterAboutTwoSeconds) {
    for (const HeldCall& held : HeldCalls()) {
        ScratchFolder here;
        WriteFile("MORVANE.USE", "records");
        WriteFile("NEW.USE", "new");
        TestHost host;
        Handle folder;
        ASSERT_TRUE(Host().OpenFolder("", &folder).ok());
        for (int n = 1; n <= 1000; ++n) host.FailAt(held.kind, n, Fault::kSharing);
        EXPECT_EQ(held.call(folder).fault, Fault::kSharing) << held.name;
        EXPECT_GE(host.paused, platform::kPatience) << held.name;
        EXPECT_LT(host.paused, platform::kPatience + std::chrono::milliseconds(300)) << held.name;
        EXPECT_LT(host.Count(held.kind), 30) << held.name << ": the waits grow";
        Host().Close(folder);
        EXPECT_EQ(ReadFile("MORVANE.USE"), "records");
    }
}

TEST(TransientHolds, OtherFaultsAreNotWaitedOut) {
    ScratchFolder here;
    WriteFile("MORVANE.USE", "records");
    TestHost host;
    Handle folder;
    ASSERT_TRUE(Host().OpenFolder("", &folder).ok());
    host.FailAt(Call::kLookUp, 1, Fault::kAccessDenied);
    host.FailAt(Call::kLockFolder, 1, Fault::kSharing);  // another run: at once
    platform::EntryInfo info;
    EXPECT_EQ(Host().LookUp(folder, "MORVANE.USE", &info).fault, Fault::kAccessDenied);
    EXPECT_EQ(Host().LockFolder(folder).fault, Fault::kSharing);
    EXPECT_EQ(host.paused.count(), 0);
    Host().Close(folder);
}

// Through a whole run: a user file held for a moment at its open, at the last
// look before the index goes, and at the replacement is purged all the same;
// one held for good stops the run with 70 and nothing changed.
TEST(TransientHolds, ARunWaitsOutAMomentaryHoldAndStopsOnALastingOne) {
    const struct {
        Call kind;
        int first;  // the call of that kind the hold starts at
    } holds[] = {{Call::kOpenFile, 1}, {Call::kLookUp, 1}, {Call::kReplace, 1}, {Call::kDelete, 1}};
    for (const auto& hold : holds) {
        for (int tries : {2, 1000}) {
            ScratchFolder here;
            WriteFile("MORVANE.USE", testing_support::OldUsers());
            WriteFile("MORVANE.NDX", "index");
            TestHost host;
            for (int n = hold.first; n < hold.first + tries; ++n) host.FailAt(hold.kind, n, Fault::kSharing);
            const int status = RunWith({"30"});
            const bool lasting = tries == 1000;
            SCOPED_TRACE(static_cast<int>(hold.kind));
            SCOPED_TRACE(tries);
            if (!lasting) {
                EXPECT_EQ(status, 0) << host.output;
                EXPECT_EQ(ReadFile("MORVANE.USE"), testing_support::NewUsers());
            } else {
                EXPECT_EQ(status, failure::error::kPermissionDenied) << host.output;
                // A hold met at the replacement comes after the index went,
                // as any failure of the replacement does.
                if (hold.kind != Call::kReplace) {
                    EXPECT_EQ(ReadFile("MORVANE.USE"), testing_support::OldUsers());
                }
            }
        }
    }
}

TEST(Protection, AProtectionThatCannotBeCarriedStopsTheRunBeforeAnythingChanges) {
    ScratchFolder here;
    WriteFile("MORVANE.USE", testing_support::OldUsers());
    WriteFile("MORVANE.NDX", "index");
    TestHost host;
    host.FailAt(Call::kCreateFile, 1, Fault::kCannotCarry);  // the scratch file's
    EXPECT_EQ(RunWith({"30"}), failure::error::kPermissionDenied);
    testing_support::ExpectReport(host.output, failure::error::kPermissionDenied, failure::Step::kOpenScratchFile);
    EXPECT_EQ(ReadFile("MORVANE.USE"), testing_support::OldUsers());
    EXPECT_EQ(ReadFile("MORVANE.NDX"), "index");
    EXPECT_FALSE(std::filesystem::exists("TEMP.USE"));
}

}  // namespace
