// The staged file: whole or nothing under its target's name, and only its
// own temporary file ever removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "failure/failure.hpp"
#include "test_host.hpp"
#include "userfiles/user_files.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Call;
using testing_support::ReadFile;
using testing_support::ScratchFolder;
using testing_support::TestHost;
using testing_support::WriteFile;
using userfiles::StagedFile;

// Collects the name of every entry in the folder that begins with ".partial-", the prefix the
// staged files' temporary names carry; rfind from position 0 can only match at the start, so this
// is a prefix test.
std::vector<std::string> Staged(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".partial-", 0) == 0) found.push_back(name);
    }
    return found;
}

// Writes "new content" in two parts and puts it in place of list.csv.
void StageAndCommit(userfiles::Folder& folder, StagedFile::Mode mode) {
    StagedFile file(folder.handle(), {}, "list.csv", "list.csv");
    // The 11 announced bytes are the 4 of "new " plus the 7 of "content".
    file.Expect(11);
    file.Write("new ", 4);
    file.Write("content", 7);
    file.Finish();
    file.Commit(mode);
    // The folder flush reports through a status and does not raise, so it is checked here.
    EXPECT_TRUE(file.FlushFolder().ok());
}

TEST(Staged, CommitReplacesOrTakesOnlyAFreeName) {
    ScratchFolder top;
    userfiles::Folder folder;
    WriteFile(top.path() / "list.csv", "old");
    StageAndCommit(folder, StagedFile::Mode::kReplace);
    EXPECT_EQ(ReadFile(top.path() / "list.csv"), "new content");

    // With the target gone the name is free, so kNoReplace must succeed.
    fs::remove(top.path() / "list.csv");
    StageAndCommit(folder, StagedFile::Mode::kNoReplace);
    EXPECT_EQ(ReadFile(top.path() / "list.csv"), "new content");

    // The name is taken again, so kNoReplace must raise, and the old content and no temporary file
    // must be left.
    WriteFile(top.path() / "list.csv", "old");
    try {
        StageAndCommit(folder, StagedFile::Mode::kNoReplace);
        ADD_FAILURE() << "a taken name was taken over";
    } catch (const failure::NumberedError&) {
    }
    EXPECT_EQ(ReadFile(top.path() / "list.csv"), "old");
    EXPECT_TRUE(Staged(top.path()).empty());
}

TEST(Staged, AFaultAtAnyCallLeavesNoTemporaryFileAndTheTargetUntouched) {
    // A first, fault-free run counts how many calls of each kind a commit makes; the sweep below
    // then fails each of those calls in turn.
    std::array<int, static_cast<int>(Call::kCount)> calls{};
    {
        ScratchFolder top;
        WriteFile(top.path() / "list.csv", "old");
        userfiles::Folder folder;
        TestHost host;
        StageAndCommit(folder, StagedFile::Mode::kReplace);
        // The counts are read while the host is still alive, before its scope closes.
        for (int k = 0; k < static_cast<int>(Call::kCount); ++k) calls[k] = host.Count(static_cast<Call>(k));
    }
    int swept = 0;
    for (int k = 0; k < static_cast<int>(Call::kCount); ++k) {
        // nth runs from 1 to the count, so every call the clean run made is failed once; kinds it
        // never made are skipped.
        for (int nth = 1; nth <= calls[k]; ++nth) {
            const std::string where = "call kind " + std::to_string(k) + " #" + std::to_string(nth);
            ScratchFolder top;
            WriteFile(top.path() / "list.csv", "old");
            userfiles::Folder folder;
            bool raised = false;
            {
                TestHost host;
                host.FailAt(static_cast<Call>(k), nth, platform::Fault::kIo);
                try {
                    StagedFile file(folder.handle(), {}, "list.csv", "list.csv");
                    file.Write("new ", 4);
                    file.Write("content", 7);
                    file.Finish();
                    file.Commit(StagedFile::Mode::kReplace);
                    // After the rename nothing raises: the folder's flush is
                    // the caller's to report.
                    if (static_cast<Call>(k) == Call::kFlushFolder) {
                        EXPECT_FALSE(file.FlushFolder().ok()) << where;
                    }
                } catch (const failure::NumberedError&) {
                    raised = true;
                }
            }
            ++swept;
            // A raised run must leave "old"; a run that did not raise has already renamed, so the
            // target holds the new bytes.
            EXPECT_EQ(ReadFile(top.path() / "list.csv"), raised ? "old" : "new content") << where;
            // Only a fault in the folder flush may pass without raising.
            EXPECT_EQ(raised, static_cast<Call>(k) != Call::kFlushFolder) << where;
            EXPECT_TRUE(Staged(top.path()).empty()) << where;
        }
    }
    // swept counts one run per call the clean run made, so this bound shows the first pass saw the
    // steps at all.
    EXPECT_GE(swept, 6);  // create, identity, write, flush, close, rename, folder flush
}

TEST(Staged, NotCommittedGoesButNeverAFileAnotherRunPutUnderItsName) {
    ScratchFolder top;
    userfiles::Folder folder;
    std::string name;
    {
        StagedFile file(folder.handle(), {}, "list.csv", "list.csv");
        name = file.temporary();
        file.Write("half", 4);
        // While the file is open, its temporary file is the only staged entry.
        EXPECT_EQ(Staged(top.path()), std::vector<std::string>{name});
    }
    // Leaving the scope uncommitted removes the temporary file and creates no target.
    EXPECT_TRUE(Staged(top.path()).empty());
    EXPECT_FALSE(fs::exists(top.path() / "list.csv"));
    {
        StagedFile file(folder.handle(), {}, "list.csv", "list.csv");
        name = file.temporary();
        file.Write("mine", 4);
        file.Finish();
        // Another hand puts a file of its own under the name meanwhile.
        WriteFile(top.path() / "theirs", "theirs");
        // The temporary name now holds a file the staged file did not create; the check below
        // needs its destructor to leave that file in place.
        fs::rename(top.path() / "theirs", top.path() / name);
    }
    EXPECT_EQ(ReadFile(top.path() / name), "theirs");
}

TEST(Staged, TwoFilesForOneTargetNeverShareATemporaryName) {
    ScratchFolder top;
    userfiles::Folder folder;
    StagedFile a(folder.handle(), {}, "list.csv", "list.csv");
    StagedFile b(folder.handle(), {}, "list.csv", "list.csv");
    // Each staged file gets its own name, made of ".partial-", the target's name and a dot, then
    // something unique.
    EXPECT_NE(a.temporary(), b.temporary());
    EXPECT_EQ(a.temporary().rfind(".partial-list.csv.", 0), 0u) << a.temporary();
    a.Write("a", 1);
    b.Write("b", 1);
    a.Finish();
    b.Finish();
    a.Commit(StagedFile::Mode::kReplace);
    b.Commit(StagedFile::Mode::kReplace);
    // Both commits replace the target, so the later one, b, is what remains.
    EXPECT_EQ(ReadFile(top.path() / "list.csv"), "b");
    EXPECT_TRUE(Staged(top.path()).empty());
}

TEST(Staged, AFullDiskIs61NamingTheFileAndTheBytesItNeeds) {
    ScratchFolder top;
    userfiles::Folder folder;
    TestHost host;
    // The first write succeeds and the second one reports a full disk.
    host.FailAt(Call::kWrite, 2, platform::Fault::kNoSpace);
    try {
        StagedFile file(folder.handle(), "out", "list.csv", "out/list.csv");
        file.Expect(5000);
        file.Write("first", 5);
        file.Write("second", 6);
        ADD_FAILURE() << "a full disk went unnoticed";
    } catch (const failure::NumberedError& e) {
        EXPECT_EQ(e.number(), 61);
        // The entry is the fourth constructor argument, and needed is the 5000 announced by
        // Expect, not the 11 bytes attempted.
        EXPECT_EQ(e.context().entry, "out/list.csv");
        EXPECT_EQ(e.context().needed, 5000);
    }
    EXPECT_TRUE(Staged(top.path()).empty());
}

// A file of 8 MiB whose only data is 100 bytes at 4 MiB: the rest holes.
void MakeSparse(const fs::path& path) {
    WriteFile(path, "");
    fs::resize_file(path, 8 << 20);
    // Opening with in as well as out keeps the resized file from being truncated.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(4 << 20);
    out << std::string(100, 'x');
}

TEST(Staged, ACopyKeepsHolesAndAFullDiskNamesTheDataItNeeds) {
    ScratchFolder top;
    MakeSparse(top.path() / "big");
    userfiles::Folder folder;
    {
        // An immediately called lambda opens the source and hands its handle to FileHandle.
        userfiles::FileHandle in = userfiles::FileHandle([&] {
            platform::Handle handle;
            EXPECT_TRUE(platform::Host().OpenFile(folder.handle(), "big", &handle).ok());
            return handle;
        }());
        StagedFile file(folder.handle(), {}, "copy", "copy");
        file.CopyFrom(in.get(), "big");
        file.Finish();
        file.Commit(StagedFile::Mode::kNoReplace);
    }
    // The copy must match byte for byte, holes read as zeros included.
    EXPECT_EQ(ReadFile(top.path() / "copy"), ReadFile(top.path() / "big"));

    TestHost host;
    // The very first write fails, so the error reports what the whole copy needed.
    host.FailAt(Call::kWrite, 1, platform::Fault::kNoSpace);
    try {
        platform::Handle handle;
        ASSERT_TRUE(platform::Host().OpenFile(folder.handle(), "big", &handle).ok());
        userfiles::FileHandle in(handle);
        StagedFile file(folder.handle(), {}, "copy2", "copy2");
        file.CopyFrom(in.get(), "big");
        ADD_FAILURE() << "a full disk went unnoticed";
    } catch (const failure::NumberedError& e) {
        EXPECT_EQ(e.number(), 61);
#ifdef _WIN32
        // 8 << 20 is the full 8388608 bytes of the source.
        EXPECT_EQ(e.context().needed, 8 << 20);  // no holes told there: every byte
#else
        // The data's stretch (a few blocks round the 100 bytes) and the last byte.
        EXPECT_GE(e.context().needed, 101);
        // The bound of 1 << 20 (1048576) shows that the holes were not counted.
        EXPECT_LT(e.context().needed, 1 << 20);
#endif
    }
    // The uncommitted copy creates no target and leaves no temporary file.
    EXPECT_FALSE(fs::exists(top.path() / "copy2"));
    EXPECT_TRUE(Staged(top.path()).empty());
}

}  // namespace
