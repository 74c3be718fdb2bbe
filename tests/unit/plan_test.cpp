// The run's plan: for each state a folder can be in, what the plan says
// before anything changes is what the run then does: the same numbered error
// at the same step, or the same file read, leftovers settled and index gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "run_support.hpp"
#include "test_host.hpp"

namespace {

namespace fs = std::filesystem;
using failure::Step;
using testing_support::ExpectReport;
using testing_support::NewUsers;
using testing_support::OldUsers;
using testing_support::ReadFile;
using testing_support::Record;
using testing_support::RunWith;
using testing_support::ScratchFolder;
using testing_support::TestHost;
using testing_support::WriteFile;

// Removes just the owner's write bit. The plan and the run then see the entry as read-only, with
// cause kReadOnly in NamesTheEntryAndTheCause.
void ReadOnly(const char* name) { fs::permissions(name, fs::perms::owner_write, fs::perm_options::remove); }

// One starting layout of the folder, and what both the plan and a run of `morvane-maint 30` must
// make of it. When number is nonzero that is the error and the step; otherwise it is the file the
// pass reads, and reads is nullptr only for stopping states.
struct State {
    const char* what;
    std::function<void()> lay_out;
    int number;  // 0: the run completes
    Step step;   // where it stops
    const char* reads;  // what the pass reads when it completes ("" for a new empty file)
};

// Names vary in letter case ('Temp.Use', 'morvane.ndx'), so the plan and the run must find the
// user file, the leftover and the index whatever their case. A folder standing as the index stops
// with File not found at kDeleteIndex; a folder as the leftover or the user file gives 75. When
// the only leftover is a link, reads is '', so a link is not taken as the user file. Link cases
// are built only off Windows.
const std::vector<State>& States() {
    static const std::vector<State> states = {
        {"user file and index", [] { WriteFile("MORVANE.USE", OldUsers()); WriteFile("MORVANE.NDX", "i"); }, 0,
         Step::kStartUp, "MORVANE.USE"},
        {"leftover beside the user file",
         [] { WriteFile("MORVANE.USE", OldUsers()); WriteFile("TEMP.USE", Record(1, "ghost", "12-01-2026")); }, 0,
         Step::kStartUp, "MORVANE.USE"},
        {"read-only leftover",
         [] { WriteFile("MORVANE.USE", OldUsers()); WriteFile("TEMP.USE", ""); ReadOnly("TEMP.USE"); },
         failure::error::kPathFileAccessError, Step::kLeftoverScratch, nullptr},
        {"leftover a folder", [] { WriteFile("MORVANE.USE", OldUsers()); fs::create_directory("temp.use"); },
         failure::error::kPathFileAccessError, Step::kLeftoverScratch, nullptr},
        {"empty leftover and no user file", [] { WriteFile("TEMP.USE", ""); }, 0, Step::kStartUp, "TEMP.USE"},
        {"leftover with a partial record and no user file",
         [] { WriteFile("Temp.Use", OldUsers() + std::string(30, 'x')); }, 0, Step::kStartUp, "Temp.Use"},
        {"no user file, no leftover", [] {}, 0, Step::kStartUp, ""},
        {"read-only leftover and no user file", [] { WriteFile("TEMP.USE", OldUsers()); ReadOnly("TEMP.USE"); },
         failure::error::kPathFileAccessError, Step::kLeftoverScratch, nullptr},
        {"index a folder", [] { WriteFile("MORVANE.USE", OldUsers()); fs::create_directory("MORVANE.NDX"); },
         failure::error::kFileNotFound, Step::kDeleteIndex, nullptr},
        {"read-only index", [] { WriteFile("MORVANE.USE", OldUsers()); WriteFile("morvane.ndx", "i"); ReadOnly("morvane.ndx"); },
         failure::error::kPathFileAccessError, Step::kDeleteIndex, nullptr},
        {"read-only user file", [] { WriteFile("MORVANE.USE", OldUsers()); ReadOnly("MORVANE.USE"); },
         failure::error::kPathFileAccessError, Step::kCheckUserFile, nullptr},
        {"user file a folder", [] { fs::create_directory("MORVANE.USE"); WriteFile("TEMP.USE", OldUsers()); },
         failure::error::kPathFileAccessError, Step::kOpenUserFile, nullptr},
#ifndef _WIN32
        {"leftover a link, user file beside it",
         [] { WriteFile("MORVANE.USE", OldUsers()); WriteFile("other", "o"); fs::create_symlink("other", "TEMP.USE"); },
         0, Step::kStartUp, "MORVANE.USE"},
        {"leftover a link and no user file", [] { fs::create_symlink("nowhere", "TEMP.USE"); }, 0, Step::kStartUp, ""},
        {"user file a link", [] { WriteFile("real", OldUsers()); fs::create_symlink("real", "MORVANE.USE"); },
         failure::error::kPathFileAccessError, Step::kOpenUserFile, nullptr},
#endif
    };
    return states;
}

// The plan is taken under its own TestHost and Folder in the inner block. That block ends before
// the run's TestHost is created, so the two hosts never exist together.
TEST(Plan, SaysBeforehandWhatTheRunDoes) {
    for (const State& state : States()) {
        SCOPED_TRACE(state.what);
        ScratchFolder folder;
        state.lay_out();
        maintenance::RunPlan plan;
        {
            TestHost host;
            userfiles::Folder here;
            plan = maintenance::Plan(maintenance::LookAt(here));
        }
        TestHost host;
        const int status = RunWith({"30"});
        EXPECT_EQ(status, state.number);
        if (state.number != 0) {
            ASSERT_TRUE(plan.stop.has_value());
            EXPECT_EQ(plan.stop->number, state.number);
            EXPECT_EQ(plan.stop->step, state.step);
            ExpectReport(host.output, state.number, state.step);
            continue;
        }
        // The streamed stop->number is evaluated only when this assertion fails, which is when a
        // stop exists. So the optional is never dereferenced empty.
        ASSERT_FALSE(plan.stop.has_value()) << plan.stop->number;
        // For a completing run, the plan must report the leftovers settled and name the file the
        // pass reads. Afterwards neither TEMP.USE nor MORVANE.NDX may remain.
        EXPECT_TRUE(plan.settled);
        EXPECT_EQ(plan.reads.value_or(""), state.reads);
        EXPECT_FALSE(fs::exists("TEMP.USE"));
        EXPECT_FALSE(fs::exists("MORVANE.NDX"));
    }
}

// The plan names the entry each stop concerns and why, for whoever reports it.
TEST(Plan, NamesTheEntryAndTheCause) {
    // The expected entry keeps the letter case the layout wrote ('temp.use', 'Morvane.Ndx'). A
    // stop therefore names the entry as it stands in the folder. Only the plan is taken here; no
    // run follows.
    struct Case {
        const char* what;
        std::function<void()> lay_out;
        const char* entry;
        failure::Cause cause;
    } cases[] = {
        {"read-only leftover", [] { WriteFile("MORVANE.USE", ""); WriteFile("temp.use", ""); ReadOnly("temp.use"); },
         "temp.use", failure::Cause::kReadOnly},
        {"index a folder", [] { fs::create_directory("Morvane.Ndx"); }, "Morvane.Ndx", failure::Cause::kNotPlainFile},
        {"read-only user file", [] { WriteFile("morvane.use", ""); ReadOnly("morvane.use"); }, "morvane.use",
         failure::Cause::kReadOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        c.lay_out();
        TestHost host;
        userfiles::Folder here;
        maintenance::RunPlan plan = maintenance::Plan(maintenance::LookAt(here));
        ASSERT_TRUE(plan.stop.has_value());
        EXPECT_EQ(plan.stop->context.entry, c.entry);
        EXPECT_EQ(plan.stop->context.cause, c.cause);
    }
}

// A user file the application rewrote during the pass: the run's last look
// asks the same plan, which refuses it as changed.
TEST(Plan, RefusesAFileThatChangedSinceItWasRead) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", OldUsers());
    TestHost host;
    userfiles::Folder here;
    // The view is filled by hand. opened is looked up before the file is rewritten to twice its
    // length, and last after it. The plan compares the two and stops with Permission denied at
    // kCheckUserFile, cause kChanged.
    maintenance::FolderView view;
    view.opened = maintenance::LookUpEntry(here, "MORVANE.USE");
    WriteFile("MORVANE.USE", OldUsers() + OldUsers());
    view.last = maintenance::LookUpEntry(here, "MORVANE.USE");
    maintenance::RunPlan plan = maintenance::Plan(view);
    ASSERT_TRUE(plan.stop.has_value());
    EXPECT_EQ(plan.stop->number, failure::error::kPermissionDenied);
    EXPECT_EQ(plan.stop->step, Step::kCheckUserFile);
    EXPECT_EQ(plan.stop->context.cause, failure::Cause::kChanged);
}

// A numbered error carries what failed, on which entry, and the host's own
// answer, whichever step raised it.
TEST(ErrorContext, CarriesTheOperationTheEntryAndTheHostCode) {
    using platform::Call;
    using platform::Fault;
    // Each case fails the first call of one kind with one fault. It names the expected number, the
    // operation recorded in the error's context, and the entry; the folder lock's entry is
    // expected empty.
    struct Case {
        Call call;
        Fault fault;
        int number;
        failure::Operation operation;
        const char* entry;
    } cases[] = {
        {Call::kLockFolder, Fault::kSharing, 70, failure::Operation::kLock, ""},
        {Call::kOpenFile, Fault::kAccessDenied, 75, failure::Operation::kOpen, "MORVANE.USE"},
        {Call::kCreateFile, Fault::kFolderFull, 67, failure::Operation::kCreate, "TEMP.USE"},
        {Call::kRead, Fault::kIo, 57, failure::Operation::kRead, "MORVANE.USE"},
        {Call::kWrite, Fault::kNoSpace, 61, failure::Operation::kWrite, "TEMP.USE"},
        {Call::kDelete, Fault::kAccessDenied, 75, failure::Operation::kDelete, "MORVANE.NDX"},
        {Call::kReplace, Fault::kCrossDevice, 74, failure::Operation::kRename, "MORVANE.USE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry + std::string(" ") + std::to_string(c.number));
        ScratchFolder folder;
        WriteFile("MORVANE.USE", OldUsers());
        WriteFile("MORVANE.NDX", "i");
        TestHost host;
        host.FailAt(c.call, 1, c.fault);
        platform::Console console;
        failure::Progress progress;
        try {
            // Run is called directly, with Storage::Reserve, so the NumberedError itself reaches
            // the catch with its context. RunWith would only give back the status.
            maintenance::Run("30", userfiles::Storage::Reserve(), console, progress);
            ADD_FAILURE() << "no error";
        } catch (const failure::NumberedError& e) {
            EXPECT_EQ(e.number(), c.number);
            EXPECT_EQ(e.context().operation, c.operation);
            EXPECT_EQ(e.context().entry, c.entry);
            EXPECT_EQ(e.context().host.fault, c.fault);
            // A fault injected through TestHost reaches the context with native code -1.
            EXPECT_EQ(e.context().host.native, -1);
            // Only for Disk full, a write refused for lack of space, is the needed size checked:
            // it must be the size of the whole old user file.
            if (c.number == failure::error::kDiskFull) {
                EXPECT_EQ(e.context().needed, static_cast<std::int64_t>(OldUsers().size()));
            }
        }
    }
}

}  // namespace
