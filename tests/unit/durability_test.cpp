// The scratch file must be on disk before it takes the user file's place:
// flushes the host refuses, and a file-size limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "run_support.hpp"
#include "test_host.hpp"

namespace {

namespace fs = std::filesystem;
using failure::Step;
using platform::Call;
using namespace testing_support;

#ifdef _WIN32
// Flushing a whole volume takes an administrator on Windows (and Wine never
// allows it), so here the file system's flush, when no fault stands for it,
// is the stand-in's: the run's choices are under test, not the machine's rights.
class FlushHost : public TestHost {
public:
    platform::Status FlushFileSystem(platform::Handle) override { return Before(Call::kFlushFileSystem); }
};
#else
using FlushHost = TestHost;
#endif

// Only the folder may answer that it cannot be flushed; the scratch file must
// be on disk, by its own flush or the file system's, before it replaces the
// user file.
TEST(Flush, ARefusedFlushOfTheScratchFileIsNeverTakenAsDone) {
    using platform::Fault;
    struct Case {
        Fault file_sync;        // the scratch file's flush
        Fault file_system_sync; // then the file system's
        Fault folder_sync;      // the folder's flush after the index goes
        int status;
    };
    const Fault ok = Fault::kNone;
    const Case cases[] = {
        {Fault::kUnsupported, ok, ok, 0},
        {Fault::kUnsupported, Fault::kUnsupported, ok, 57},
        {Fault::kUnsupported, Fault::kIo, ok, 57},
        {Fault::kUnsupported, Fault::kNoSpace, ok, 61},
        {Fault::kIo, ok, ok, 57},
        {ok, ok, Fault::kUnsupported, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.file_sync)) + " " +
                     std::to_string(static_cast<int>(c.file_system_sync)) + " " +
                     std::to_string(static_cast<int>(c.folder_sync)));
        FlushHost host;
        ScratchFolder folder;
        WriteFile("MORVANE.USE", OldUsers());
        WriteFile("MORVANE.NDX", "index");
        if (c.file_sync != ok) host.FailAt(Call::kFlushFile, 1, c.file_sync);
        if (c.file_system_sync != ok) host.FailAt(Call::kFlushFileSystem, 1, c.file_system_sync);
        if (c.folder_sync != ok) host.FailAt(Call::kFlushFolder, 1, c.folder_sync);
        EXPECT_EQ(RunWith({"30"}), c.status);
        if (c.status == 0) {
            EXPECT_EQ(ReadFile("MORVANE.USE"), NewUsers());
            EXPECT_FALSE(fs::exists("MORVANE.NDX"));
        } else {
            ExpectReport(host.output, c.status, Step::kCloseAll);
            EXPECT_EQ(ReadFile("MORVANE.USE"), OldUsers());
            EXPECT_TRUE(fs::exists("MORVANE.NDX"));
        }
        EXPECT_EQ(host.Count(Call::kFlushFileSystem), c.file_sync == Fault::kUnsupported ? 1 : 0);
    }
}

// Once the new file has taken the old one's place the users are safe: a
// folder that cannot be flushed then leaves the run done, its closing block
// as ever, with a note on standard error alone.
TEST(Flush, AFolderFlushThatFailsAfterTheRenameLeavesTheRunDone) {
    std::string good;
    int flushes = 0;
    {
        TestHost host;
        ScratchFolder folder;
        WriteFile("MORVANE.USE", OldUsers());
        WriteFile("MORVANE.NDX", "index");
        ASSERT_EQ(RunWith({"30"}), 0);
        good = host.output;
        flushes = host.Count(Call::kFlushFolder);
        EXPECT_EQ(host.errors, "");
    }
    ASSERT_EQ(flushes, 2);  // after the index goes, after the rename
    for (platform::Fault fault : {platform::Fault::kIo, platform::Fault::kAccessDenied}) {
        SCOPED_TRACE(static_cast<int>(fault));
        TestHost host;
        ScratchFolder folder;
        WriteFile("MORVANE.USE", OldUsers());
        WriteFile("MORVANE.NDX", "index");
        host.FailAt(Call::kFlushFolder, flushes, fault);
        EXPECT_EQ(RunWith({"30"}), 0);
        EXPECT_EQ(host.output, good);
        EXPECT_NE(host.errors.find("may not survive a power cut"), std::string::npos) << host.errors;
        EXPECT_EQ(ReadFile("MORVANE.USE"), NewUsers());
        EXPECT_FALSE(fs::exists("MORVANE.NDX"));
        EXPECT_FALSE(fs::exists("TEMP.USE"));
    }
}

TEST(Flush, AFileSizeLimitIsADiskFull) {
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", OldUsers());
    host.FailAt(Call::kWrite, 1, platform::Fault::kFileTooLarge);
    EXPECT_EQ(RunWith({"30"}), 61);
    ExpectReport(host.output, 61, Step::kCloseAll);
    EXPECT_EQ(ReadFile("MORVANE.USE"), OldUsers());
}

}  // namespace
