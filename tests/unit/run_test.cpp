// The whole run in process, on the stand-in host: its output byte for byte,
// the frame around it, and a fault at every host call it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/maintenance.hpp"
#include "run_support.hpp"
#include "test_host.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Call;
using namespace testing_support;

const std::string kBanner =
    "\r\n\r\n           *     \r\n      * Morvane *  Maintenance Program\r\n           *\r\n\r\n";

TEST(Run, PurgesRenumbersAndReplaces) {
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", OldUsers());
    WriteFile("MORVANE.NDX", "index");
    EXPECT_EQ(RunWith({"30"}), 0);
    EXPECT_EQ(ReadFile("MORVANE.USE"), NewUsers());
    EXPECT_FALSE(fs::exists("MORVANE.NDX"));
    EXPECT_FALSE(fs::exists("TEMP.USE"));
    EXPECT_EQ(host.output, kBanner +
                               "\r\n             Update Completed !!\r\n\r\n\r\n"
                               "     Users kept: 3, removed: 1\r\n\r\n\r\n\r\n");
}

TEST(Run, ReadsTodayOnceSoARunPastMidnightJudgesEveryRecordAlike) {
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", OldUsers());
    EXPECT_EQ(RunWith({"30"}), 0);
    EXPECT_EQ(host.today_reads, 1);
}

TEST(Run, ZeroDaysTouchesNothing) {
    for (const char* tail : {"", "ABC", "0", "0.4", "-0.5"}) {
        TestHost host;
        ScratchFolder folder;
        EXPECT_EQ(RunWith({tail}), 0) << tail;
        EXPECT_TRUE(fs::is_empty(folder.path())) << tail;
        EXPECT_EQ(host.output, kBanner +
                                   "\r\nNumber of Days set at Zero, I have nothing to do !!\r\n\r\n\r\n"
                                   "Give the number of days to keep, for example: morvane-maint 30\r\n\r\n\r\n")
            << tail;
        EXPECT_EQ(host.Count(Call::kOpenFolder), 0) << tail;
        EXPECT_EQ(host.Count(Call::kOpenFile), 0) << tail;
        EXPECT_EQ(host.Count(Call::kCreateFile), 0) << tail;
    }
}

TEST(Run, NoUserFileLeavesAnEmptyOne) {
    TestHost host;
    ScratchFolder folder;
    EXPECT_EQ(RunWith({"30"}), 0);
    EXPECT_EQ(ReadFile("MORVANE.USE"), "");
    EXPECT_EQ(host.output, kBanner + "     There are no users in the DataBase\r\n" +
                               "\r\n             Update Completed !!\r\n\r\n\r\n"
                               "     Users kept: 0, removed: 0\r\n\r\n\r\n\r\n");
}

TEST(Run, ClearsAndColoursOnlyATerminal) {
    TestHost host;
    host.output_terminal = true;
    ScratchFolder folder;
    EXPECT_EQ(RunWith({"0"}), 0);
    // Cleared before the first line, coloured before "Number of Days".
    auto clear = std::find(host.events.begin(), host.events.end(), "clear");
    auto colour = std::find(host.events.begin(), host.events.end(), "colour");
    ASSERT_NE(clear, host.events.end());
    ASSERT_NE(colour, host.events.end());
    EXPECT_EQ(std::find(host.events.begin(), clear, "out"), clear);
    EXPECT_LT(clear, colour);
#ifndef _WIN32
    // A terminal is cleared and coloured by escape sequences; a Windows
    // console through its own calls, which write no bytes.
    EXPECT_EQ(host.output.rfind("\x1b[H\x1b[2J", 0), 0u);
    EXPECT_NE(host.output.find("\x1b[39m\r\nNumber of Days"), std::string::npos);
#endif
}

TEST(Run, AFailureBeforeTheScreenIsTouchedPrintsTheReportAlone) {
    TestHost host;
    host.output_terminal = true;
    ScratchFolder folder;
    EXPECT_EQ(RunWith({"32768"}), 6);
    const std::string expected_start = "\r\nOverflow in module M-MAINT  at address ";
    EXPECT_EQ(host.output.substr(0, expected_start.size()), expected_start);
    EXPECT_EQ(host.output.substr(host.output.size() - 7), ":0039\r\n");
    EXPECT_EQ(host.output.size(), expected_start.size() + 11);
}

TEST(Frame, PromptsOnlyWhenBothHandlesAreTerminals) {
    for (bool input : {false, true}) {
        for (bool output : {false, true}) {
            TestHost host;
            host.input_terminal = input;
            host.output_terminal = output;
            host.keys = "typed ahead";
            ScratchFolder folder;
            WriteFile("MORVANE.USE", OldUsers());
            fs::permissions("MORVANE.USE", fs::perms::owner_write, fs::perm_options::remove);
            EXPECT_EQ(RunWith({"30"}), 75);
            bool prompted = host.output.find("Hit any key to return to system") != std::string::npos;
            EXPECT_EQ(prompted, input && output) << input << output;
            if (input && output) {
                std::string tail = host.output.substr(host.output.rfind("\r\nPath/File access error"));
                EXPECT_EQ(tail.substr(tail.find(":")), ":01D6\r\n\r\nHit any key to return to system\r\n");
                // The keyboard raw before the break keys come back, then the
                // pause, then what was typed ahead is thrown away before the
                // one key is read, and the terminal is put back.
                auto at = [&](const std::string& e) {
                    return std::find(host.events.begin(), host.events.end(), e) - host.events.begin();
                };
                EXPECT_LT(at("raw"), at("restore breaks"));
                EXPECT_LT(at("restore breaks"), at("pause"));
                EXPECT_EQ(host.events.back(), "out");
                EXPECT_EQ(host.events[host.events.size() - 2], "cooked");
                EXPECT_LT(at("pause"), at("flush"));
                EXPECT_LT(at("flush"), at("key"));
            }
        }
    }
}

TEST(Frame, IgnoresBreakKeysForTheRunAndPutsThemBack) {
    TestHost host;
    ScratchFolder folder;
    EXPECT_EQ(RunWith({"30"}), 0);
    auto ignore = std::find(host.events.begin(), host.events.end(), "ignore breaks");
    auto restore = std::find(host.events.begin(), host.events.end(), "restore breaks");
    EXPECT_NE(ignore, host.events.end());
    EXPECT_GT(restore, ignore);
    // Put back as they were: Ctrl-C ends the program again.
    auto now = std::signal(SIGINT, SIG_DFL);
    EXPECT_NE(now, SIG_IGN);
    std::signal(SIGINT, now);
}

// Every file call of a run failed in turn: the run stops with the error the
// host fault stands for, and the folder holds the old user file or the new
// one, whole, never the new one beside the old index. The next run finishes.
TEST(Faults, AtEveryHostCallLeaveAWholeUserFile) {
    const Call kinds[] = {Call::kOpenFolder, Call::kLockFolder, Call::kListFolder, Call::kLookUp,
                          Call::kOpenFile,   Call::kCreateFile, Call::kRead,       Call::kWrite,
                          Call::kSeek,       Call::kFileInfo,   Call::kClose,      Call::kFlushFile,
                          Call::kCarryOwner, Call::kCarryMode,  Call::kListAttributes, Call::kIdentity,
                          Call::kDelete,     Call::kReplace,    Call::kFlushFolder};
    // Enough records that the pass spans several host reads and writes.
    std::string old_users;
    std::string new_users;
    for (int i = 0; i < 3000; ++i) {
        bool stays = i % 3 != 0;
        old_users += Record(i, "user" + std::to_string(i), stays ? "12-01-2026" : "01-01-2020");
        if (stays) new_users += Record(static_cast<int>(new_users.size() / 45 + 1), "user" + std::to_string(i), "12-01-2026");
    }
    auto prepare = [&] {
        WriteFile("MORVANE.USE", old_users);
        WriteFile("MORVANE.NDX", "index");
    };
    int calls[static_cast<int>(Call::kCount)] = {};
    {
        TestHost host;
        ScratchFolder folder;
        prepare();
        ASSERT_EQ(RunWith({"30"}), 0);
        ASSERT_EQ(ReadFile("MORVANE.USE"), new_users);
        for (Call kind : kinds) calls[static_cast<int>(kind)] = host.Count(kind);
    }
    for (Call kind : kinds) {
        ASSERT_GT(calls[static_cast<int>(kind)], 0) << static_cast<int>(kind);
        for (int nth = 1; nth <= calls[static_cast<int>(kind)]; ++nth) {
            SCOPED_TRACE("call kind " + std::to_string(static_cast<int>(kind)) + " #" + std::to_string(nth));
            ScratchFolder folder;
            prepare();
            int status;
            {
                TestHost host;
                host.FailAt(kind, nth, platform::Fault::kIo);
                status = RunWith({"30"});
                EXPECT_TRUE(status == 57 || status == 0) << status;
                if (status == 57) {
                    EXPECT_NE(host.output.find("\r\nDevice I/O error in module M-MAINT  at address "),
                              std::string::npos);
                }
            }
            std::string user = ReadFile("MORVANE.USE");
            ASSERT_TRUE(user == old_users || user == new_users);
            if (user == new_users) {
                EXPECT_FALSE(fs::exists("MORVANE.NDX"));
            }
            // The user file stands, so a failed run leaves no scratch behind.
            EXPECT_FALSE(fs::exists("TEMP.USE"));
            if (status == 0) {
                EXPECT_EQ(user, new_users);
            }
            TestHost host;
            EXPECT_EQ(RunWith({"30"}), 0);
            EXPECT_EQ(ReadFile("MORVANE.USE"), new_users);
            EXPECT_FALSE(fs::exists("TEMP.USE"));
            EXPECT_FALSE(fs::exists("MORVANE.NDX"));
        }
    }
}

}  // namespace

// POSIX permission bits only: a Windows file's attributes are carried over
// as WindowsHost.CarryModeKeepsAttributesButReadOnlyHiddenAndSystem checks.
#ifndef _WIN32
namespace {

fs::perms Mode(const char* name) { return fs::symlink_status(name).permissions() & fs::perms::mask; }

TEST(Modes, ScratchIsPrivateOnTheWayAndTheNewFileTakesTheOldMode) {
    using fs::perms;
    for (perms mode : {perms::owner_read | perms::owner_write,
                       perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
                       perms::owner_all | perms::group_all | perms::others_all}) {
        {
            TestHost host;
            ScratchFolder folder;
            WriteFile("MORVANE.USE", OldUsers());
            fs::permissions("MORVANE.USE", mode);
            host.FailAt(Call::kRead, 2, platform::Fault::kIo);  // the pass stops half way
            std::optional<perms> on_the_way;
            host.on_call = [&](Call kind, int nth) {
                if (kind == Call::kRead && nth == 2) on_the_way = Mode("TEMP.USE");
            };
            EXPECT_EQ(RunWith({"30"}), 57);
            EXPECT_EQ(on_the_way, perms::owner_read | perms::owner_write);
            EXPECT_EQ(ReadFile("MORVANE.USE"), OldUsers());
            EXPECT_FALSE(fs::exists("TEMP.USE"));
        }
        {
            TestHost host;
            ScratchFolder folder;
            WriteFile("MORVANE.USE", OldUsers());
            fs::permissions("MORVANE.USE", mode);
            EXPECT_EQ(RunWith({"30"}), 0);
            EXPECT_EQ(Mode("MORVANE.USE"), mode);
            EXPECT_EQ(ReadFile("MORVANE.USE"), NewUsers());
        }
    }
}

}  // namespace
#endif

namespace {

TEST(Modes, AReadOnlyUserFileLeavesNoScratchAndTheNextRunCompletes) {
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", OldUsers());
    fs::permissions("MORVANE.USE", fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(RunWith({"30"}), 75);
    EXPECT_EQ(ReadFile("MORVANE.USE"), OldUsers());
    EXPECT_FALSE(fs::exists("TEMP.USE"));
    fs::permissions("MORVANE.USE", fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(RunWith({"30"}), 0);
    EXPECT_EQ(ReadFile("MORVANE.USE"), NewUsers());
    EXPECT_FALSE(fs::exists("TEMP.USE"));
}

// What a failed run leaves: its own scratch file goes while the user file
// stands; a scratch file it did not make, or one that holds the users
// because the user file is gone, stays. Windows refuses another program's
// rename or removal of a file the run holds open, so there the run ends as
// if nobody had tried.
TEST(Scratch, AFailedRunRemovesOnlyItsOwnScratchWhileTheUserFileStands) {
#ifdef _WIN32
    constexpr bool kOpenFilesMove = false;
#else
    constexpr bool kOpenFilesMove = true;
#endif
    struct Case {
        const char* what;
        bool user_file;                       // at the start
        const char* leftover;                 // a TEMP.USE at the start, if any
        bool (*meanwhile)();                  // done at the failing read; whether the host let it
        bool moves_open_file;                 // whether that renames or removes a file the run holds open
        int status;
        failure::Step step;
        std::optional<std::string> user_after;
        std::optional<std::string> scratch_after;
    };
    const std::string old_users = OldUsers();
    const std::string leftover = Record(5, "left", "12-10-2026");
    const Case cases[] = {
        {"the run's own scratch", true, nullptr, [] { return true; }, false, 57, failure::Step::kReadRecord, old_users,
         std::nullopt},
        {"a leftover discarded at the start", true, "leftover", [] { return true; }, false, 57,
         failure::Step::kReadRecord, old_users, std::nullopt},
        {"a leftover adopted as the user file", false, "adopt", [] { return true; }, false, 57,
         failure::Step::kReadRecord, leftover + old_users, std::nullopt},
        {"a scratch someone put in its place", true, nullptr,
         [] {
             std::error_code error;
             fs::rename("TEMP.USE", "moved", error);
             if (error) return false;
             WriteFile("TEMP.USE", "someone else's");
             return true;
         },
         true, 57, failure::Step::kReadRecord, old_users, "someone else's"},
        {"the user file taken away", true, nullptr,
         [] {
             std::error_code error;
             return fs::remove("MORVANE.USE", error);
         },
         true, 57, failure::Step::kReadRecord, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        // Two host reads, so that the second fails half way through the pass.
        std::string users;
        for (int i = 0; i < 1500; ++i) users += old_users;
        if (c.user_file) WriteFile("MORVANE.USE", old_users + users.substr(old_users.size()));
        if (c.leftover) WriteFile("TEMP.USE", std::string(c.leftover) == "adopt" ? leftover + users : "junk");
        TestHost host;
        host.FailAt(Call::kRead, 2, platform::Fault::kIo);
        std::optional<bool> done;
        host.on_call = [&](Call kind, int nth) {
            if (kind == Call::kRead && nth == 2) done = c.meanwhile();
        };
        EXPECT_EQ(RunWith({"30"}), c.status);
        testing_support::ExpectReport(host.output, c.status, c.step);
        ASSERT_TRUE(done.has_value());
        // What the host refused leaves the run's own case.
        if (c.moves_open_file) {
            EXPECT_EQ(*done, kOpenFilesMove);
        }
        const Case& seen = *done ? c : cases[0];
        if (seen.user_after) {
            EXPECT_EQ(ReadFile("MORVANE.USE").substr(0, seen.user_after->size()), *seen.user_after);
        } else {
            EXPECT_FALSE(fs::exists("MORVANE.USE"));
        }
        if (seen.scratch_after) {
            ASSERT_TRUE(fs::exists("TEMP.USE"));
            if (!seen.scratch_after->empty()) {
                EXPECT_EQ(ReadFile("TEMP.USE"), *seen.scratch_after);
            }
        } else {
            EXPECT_FALSE(fs::exists("TEMP.USE"));
        }
    }
}

// No call after the failure, the removal's own among them, changes the
// report or the status: a removal that fails leaves the scratch file, as
// every failed run left it before.
TEST(Scratch, ARemovalThatFailsChangesNeitherReportNorStatus) {
    auto lay_out = [] {
        std::string users;
        for (int i = 0; i < 1500; ++i) users += OldUsers();
        WriteFile("MORVANE.USE", users);
        WriteFile("MORVANE.NDX", "index");
        return users;
    };
    std::string baseline;
    int at_failure[static_cast<int>(Call::kCount)] = {};
    int at_end[static_cast<int>(Call::kCount)] = {};
    {
        ScratchFolder folder;
        lay_out();
        TestHost host;
        host.FailAt(Call::kRead, 2, platform::Fault::kIo);
        host.on_call = [&](Call kind, int nth) {
            if (kind != Call::kRead || nth != 2) return;
            for (int k = 0; k < static_cast<int>(Call::kCount); ++k) at_failure[k] = host.Count(Call(k));
        };
        ASSERT_EQ(RunWith({"30"}), 57);
        ASSERT_FALSE(fs::exists("TEMP.USE"));
        baseline = host.output;
        for (int k = 0; k < static_cast<int>(Call::kCount); ++k) at_end[k] = host.Count(Call(k));
    }
    int tried = 0;
    for (Call kind : {Call::kClose, Call::kLookUp, Call::kDelete, Call::kFlushFolder}) {
        ASSERT_GT(at_end[static_cast<int>(kind)], at_failure[static_cast<int>(kind)]) << static_cast<int>(kind);
        for (int nth = at_failure[static_cast<int>(kind)] + 1; nth <= at_end[static_cast<int>(kind)]; ++nth) {
            for (platform::Fault fault : {platform::Fault::kIo, platform::Fault::kAccessDenied,
                                          platform::Fault::kNotFound, platform::Fault::kSharing}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " #" + std::to_string(nth) + " fault " +
                             std::to_string(static_cast<int>(fault)));
                ScratchFolder folder;
                const std::string users = lay_out();
                TestHost host;
                host.FailAt(Call::kRead, 2, platform::Fault::kIo);
                host.FailAt(kind, nth, fault);
                EXPECT_EQ(RunWith({"30"}), 57);
                EXPECT_EQ(host.output, baseline);
                EXPECT_EQ(ReadFile("MORVANE.USE"), users);
                EXPECT_EQ(ReadFile("MORVANE.NDX"), "index");
                ++tried;
            }
        }
    }
    EXPECT_GE(tried, 4 * 4);
}

}  // namespace
