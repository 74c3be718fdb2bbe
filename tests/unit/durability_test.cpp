// The scratch file must be on disk before it takes the user file's place:
// flushes the host refuses, and a file-size limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "test_host.hpp"

namespace {

namespace fs = std::filesystem;
using failure::Step;
using platform::Call;
using testing_support::ReadFile;
using testing_support::Record;
using testing_support::ScratchFolder;
using testing_support::TestHost;
using testing_support::WriteFile;

int RunWith(const char* days) {
    const char* args[] = {"morvane-maint", days};
    return maintenance::Main(2, args);
}

std::string OldUsers() {
    return Record(7, "alice", "12-02-2026") + Record(8, "bob", "11-02-2026") +
           Record(9, "carol", "          ") + Record(10, "dave", "11-13-2026");
}

std::string NewUsers() {
    return Record(1, "alice", "12-02-2026") + Record(2, "carol", "          ") + Record(3, "dave", "11-13-2026");
}

void ExpectReport(const std::string& output, int number, Step step) {
    char offset[8];
    std::snprintf(offset, sizeof offset, ":%04X", failure::OffsetOf(step));
    std::string head = "\r\n" + std::string(failure::MessageText(number)) + " in module M-MAINT  at address ";
    auto at = output.rfind(head);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_EQ(output.substr(at + head.size() + 4), std::string(offset) + "\r\n") << output;
}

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
        TestHost host;
        ScratchFolder folder;
        WriteFile("MORVANE.USE", OldUsers());
        WriteFile("MORVANE.NDX", "index");
        if (c.file_sync != ok) host.FailAt(Call::kFlushFile, 1, c.file_sync);
        if (c.file_system_sync != ok) host.FailAt(Call::kFlushFileSystem, 1, c.file_system_sync);
        if (c.folder_sync != ok) host.FailAt(Call::kFlushFolder, 1, c.folder_sync);
        EXPECT_EQ(RunWith("30"), c.status);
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

TEST(Flush, AFileSizeLimitIsADiskFull) {
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", OldUsers());
    host.FailAt(Call::kWrite, 1, platform::Fault::kFileTooLarge);
    EXPECT_EQ(RunWith("30"), 61);
    ExpectReport(host.output, 61, Step::kCloseAll);
    EXPECT_EQ(ReadFile("MORVANE.USE"), OldUsers());
}

}  // namespace
