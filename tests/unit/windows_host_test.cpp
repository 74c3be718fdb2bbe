// The Win32 backend against a real folder: what Windows adds to the seam's
// contract (sharing modes, the one-run guard, read-only as an attribute, the
// command tail). These hold under Wine and on Windows alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.hpp"
#include "test_host.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Fault;
using platform::Handle;
using platform::Host;
using namespace testing_support;

// An empty name opens the folder that the tests' relative names such as "MORVANE.USE" land in,
// which every test below relies on. It uses EXPECT rather than ASSERT because gtest's ASSERT can
// only return from a void function. A failed open still hands back a default Handle, and the test
// goes on to fail at its first use.
Handle OpenHere() {
    Handle folder;
    EXPECT_TRUE(Host().OpenFolder("", &folder).ok());
    return folder;
}

TEST(WindowsHost, TheUserFileOpenKeepsWritersOutAndAWriterKeepsItOut) {
    ScratchFolder here;
    WriteFile("MORVANE.USE", "records");
    Handle folder = OpenHere();
    Handle file;
    ASSERT_TRUE(Host().OpenFile(folder, "MORVANE.USE", &file).ok());
    {
        // Append mode asks for write access without truncating, so even if this open got in, the
        // records would be left as they were.
        std::ofstream writer("MORVANE.USE", std::ios::binary | std::ios::app);
        EXPECT_FALSE(writer.is_open()) << "a writer got in while the file was open for the run";
    }
    // A reader asks only for read access, which the run's open shares, so it must get in while the
    // run holds the file.
    std::ifstream reader("MORVANE.USE", std::ios::binary);
    EXPECT_TRUE(reader.is_open()) << "readers are welcome";
    reader.close();
    Host().Close(file);
    {
        // Here the order is the other way round: the writer is in first, and the run's own open
        // has to be the one refused.
        std::ofstream writer("MORVANE.USE", std::ios::binary | std::ios::app);
        ASSERT_TRUE(writer.is_open());
        platform::Status status = Host().OpenFile(folder, "MORVANE.USE", &file);
        EXPECT_EQ(status.fault, Fault::kSharing) << status.native;
        // The native code is kept beside the fault; FaultOfNative turns Win32 code 32 into
        // kSharing, as the faults test shows.
        EXPECT_EQ(status.native, 32);
    }
    Host().Close(folder);
}

TEST(WindowsHost, LookUpOfAFileAnotherProgramWritesSaysItCannotBeReplaced) {
    // The last look before the index goes: a writer that came after the
    // pass holds the user file, and the replacement would fail half way.
    ScratchFolder here;
    WriteFile("MORVANE.USE", "records");
    Handle folder = OpenHere();
    platform::EntryInfo info;
    {
        std::ofstream writer("MORVANE.USE", std::ios::binary | std::ios::app);
        ASSERT_TRUE(writer.is_open());
        // The writer is still open inside this scope, so the look-up meets it and must report
        // kSharing rather than succeed.
        platform::Status status = Host().LookUp(folder, "MORVANE.USE", &info);
        EXPECT_EQ(status.fault, Fault::kSharing) << status.native;
    }
    // The writer's scope has closed it, so the same look-up now succeeds.
    EXPECT_TRUE(Host().LookUp(folder, "MORVANE.USE", &info).ok());
    // A read-only entry, which may not be deleted, is looked at all the same.
    fs::permissions("MORVANE.USE", fs::perms::owner_write, fs::perm_options::remove);
    ASSERT_TRUE(Host().LookUp(folder, "MORVANE.USE", &info).ok());
    EXPECT_TRUE(info.read_only);
    // Write is given back before the test ends, because a read-only file is refused deletion, as a
    // later test shows.
    fs::permissions("MORVANE.USE", fs::perms::owner_write, fs::perm_options::add);
    Host().Close(folder);
}

// The application's folder, which a run holds open without sharing its
// deletion, is a folder to a look-up from its parent (a --removed-list that
// names it), not an entry another program holds.
TEST(WindowsHost, LookUpOfAFolderARunHoldsOpenSeesTheFolder) {
    ScratchFolder here;
    fs::create_directory("app");
    Handle folder = OpenHere();
    Handle app;
    // The run holds its application folder open while the look-up names that folder from its
    // parent.
    ASSERT_TRUE(Host().OpenFolder("app", &app).ok());
    platform::EntryInfo info;
    // The look-up must succeed and report a folder; it must not answer kSharing as it does for a
    // file a writer holds.
    const platform::Status status = Host().LookUp(folder, "app", &info);
    EXPECT_TRUE(status.ok()) << status.native;
    EXPECT_EQ(info.kind, platform::EntryKind::kFolder);
    Host().Close(app);
    Host().Close(folder);
}

TEST(WindowsHost, OneGuardPerFolderUntilItsHolderLetsGo) {
    ScratchFolder here;
    Handle first = OpenHere();
    Handle second = OpenHere();
    // Both handles name the same folder, so the guard taken through the first shuts out the
    // second.
    ASSERT_TRUE(Host().LockFolder(first).ok());
    EXPECT_EQ(Host().LockFolder(second).fault, Fault::kSharing);
    // Closing the holding handle is what lets go of the guard; no separate unlock call is made.
    Host().Close(first);
    EXPECT_TRUE(Host().LockFolder(second).ok());
    // Another folder has a guard of its own.
    fs::create_directory("inner");
    Handle inner;
    ASSERT_TRUE(Host().OpenFolder("inner", &inner).ok());
    // The second handle still holds the guard on the parent folder, and the inner folder's guard
    // is granted all the same.
    EXPECT_TRUE(Host().LockFolder(inner).ok());
    Host().Close(inner);
    Host().Close(second);
}

TEST(WindowsHost, LookUpSeesTheReadOnlyAttributeAndKinds) {
    ScratchFolder here;
    WriteFile("MORVANE.USE", "12345");
    fs::create_directory("MORVANE.NDX");
    Handle folder = OpenHere();
    platform::EntryInfo info;
    ASSERT_TRUE(Host().LookUp(folder, "MORVANE.USE", &info).ok());
    EXPECT_EQ(info.kind, platform::EntryKind::kFile);
    EXPECT_FALSE(info.read_only);
    EXPECT_FALSE(info.hidden);
    // The size is the 5 bytes of "12345" that were written.
    EXPECT_EQ(info.size, 5);
    fs::permissions("MORVANE.USE", fs::perms::owner_write, fs::perm_options::remove);
    ASSERT_TRUE(Host().LookUp(folder, "MORVANE.USE", &info).ok());
    EXPECT_TRUE(info.read_only);
    ASSERT_TRUE(Host().LookUp(folder, "MORVANE.NDX", &info).ok());
    EXPECT_EQ(info.kind, platform::EntryKind::kFolder);
    // "." names the opened folder itself and is looked up as a folder.
    ASSERT_TRUE(Host().LookUp(folder, ".", &info).ok());
    EXPECT_EQ(info.kind, platform::EntryKind::kFolder);
    EXPECT_EQ(Host().LookUp(folder, "TEMP.USE", &info).fault, Fault::kNotFound);
    // The same file seen by name and through its handle is the same file.
    platform::EntryInfo by_name;
    platform::EntryInfo by_handle;
    Handle file;
    ASSERT_TRUE(Host().LookUp(folder, "MORVANE.USE", &by_name).ok());
    ASSERT_TRUE(Host().OpenFile(folder, "MORVANE.USE", &file).ok());
    ASSERT_TRUE(Host().FileInfo(file, &by_handle).ok());
    // The id and the modification time from the look-up by name must match those from the open
    // handle.
    EXPECT_EQ(by_name.id, by_handle.id);
    EXPECT_EQ(by_name.modified, by_handle.modified);
    Host().Close(file);
    fs::permissions("MORVANE.USE", fs::perms::owner_write, fs::perm_options::add);
    Host().Close(folder);
}

TEST(WindowsHost, CreateIsExclusiveAndReplaceTakesThePlaceOfTheOld) {
    ScratchFolder here;
    WriteFile("MORVANE.USE", "old");
    Handle folder = OpenHere();
    Handle file;
    // The create refuses a name already taken and leaves the old file untouched, so the "old"
    // content can still be replaced below.
    EXPECT_EQ(Host().CreateFile(folder, "MORVANE.USE", &file).fault, Fault::kExists);
    ASSERT_TRUE(Host().CreateFile(folder, "TEMP.USE", &file).ok());
    std::size_t wrote = 0;
    ASSERT_TRUE(Host().Write(file, "new", 3, &wrote).ok());
    EXPECT_EQ(wrote, 3u);
    // The content is flushed and the handle closed before Replace moves the file into place.
    EXPECT_TRUE(Host().FlushFile(file).ok());
    Host().Close(file);
    // Replace puts TEMP.USE in the place of MORVANE.USE, so afterwards only the new content
    // remains and TEMP.USE is gone.
    ASSERT_TRUE(Host().Replace(folder, "TEMP.USE", "MORVANE.USE").ok());
    EXPECT_EQ(ReadFile("MORVANE.USE"), "new");
    EXPECT_FALSE(fs::exists("TEMP.USE"));
    platform::Status flushed = Host().FlushFolder(folder);
    // Flushing a folder may be unsupported on this host, so either outcome passes.
    EXPECT_TRUE(flushed.ok() || flushed.fault == Fault::kUnsupported) << flushed.native;
    // Deleting a name that is no longer there reports kNotFound, not success.
    EXPECT_EQ(Host().Delete(folder, "TEMP.USE").fault, Fault::kNotFound);
    Host().Close(folder);
}

TEST(WindowsHost, CarryModeKeepsAttributesButReadOnlyHiddenAndSystem) {
    // Win32 attribute bits, as EntryInfo::permissions holds them.
    constexpr std::uint32_t kReadOnly = 0x1, kHidden = 0x2, kSystem = 0x4, kArchive = 0x20;
    ScratchFolder here;
    Handle folder = OpenHere();
    Handle file;
    ASSERT_TRUE(Host().CreateFile(folder, "TEMP.USE", &file).ok());
    platform::EntryInfo like;
    // All four bits are asked for, so the check below shows which ones CarryMode drops and which
    // one it keeps.
    like.permissions = kReadOnly | kHidden | kSystem | kArchive;
    ASSERT_TRUE(Host().CarryMode(file, like).ok());
    Host().Close(file);
    platform::EntryInfo info;
    ASSERT_TRUE(Host().LookUp(folder, "TEMP.USE", &info).ok());
    // Never read-only, hidden or system: a scratch file that a failure leaves
    // behind must stay one that the next run takes for its own.
    EXPECT_FALSE(info.read_only);
    EXPECT_FALSE(info.hidden);
    // Only the archive bit is checked, since the other attribute bits are not forced to any value
    // here.
    EXPECT_EQ(info.permissions & kArchive, kArchive);
    Host().Close(folder);
}

TEST(WindowsHost, NamesAreUtf8AtTheSeam) {
    ScratchFolder here;
    const std::string name = "K\xC3\xA4ufer.USE";  // Käufer.USE
    // The file is made under its wide name, so the listing must convert that name to the UTF-8
    // bytes of name.
    WriteFile(fs::path(u8"K\u00e4ufer.USE"), "x");
    Handle folder = OpenHere();
    std::vector<std::string> names;
    ASSERT_TRUE(Host().ListFolder(folder, &names).ok());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], name);
    platform::EntryInfo info;
    // The UTF-8 name handed back by the listing must also work as input to LookUp.
    EXPECT_TRUE(Host().LookUp(folder, name, &info).ok());
    Host().Close(folder);
}

TEST(WindowsHost, ADeletedNameIsFreeAtOnceAndAReplacedOneTakesTheNewFile) {
    ScratchFolder here;
    WriteFile("TEMP.USE", "left over");
    WriteFile("MORVANE.USE", "old");
    Handle folder = OpenHere();
    // The name must be usable again at once, with no pending deletion holding it.
    ASSERT_TRUE(Host().Delete(folder, "TEMP.USE").ok());
    Handle file;
    ASSERT_TRUE(Host().CreateFile(folder, "TEMP.USE", &file).ok()) << "the name lingered";
    std::size_t wrote = 0;
    ASSERT_TRUE(Host().Write(file, "new", 3, &wrote).ok());
    Host().Close(file);
    // The user file open for the run, with the sharing the run asks for: the
    // replacement waits neither for it nor for itself.
    ASSERT_TRUE(Host().Replace(folder, "TEMP.USE", "MORVANE.USE").ok());
    EXPECT_EQ(ReadFile("MORVANE.USE"), "new");
    // After the replace, TEMP.USE no longer exists, so deleting it again reports kNotFound.
    EXPECT_EQ(Host().Delete(folder, "TEMP.USE").fault, Fault::kNotFound);
    // Folders are not deleted, read-only files are refused.
    fs::create_directory("inner");
    // A folder is refused with kAccessDenied and, as the next line checks, still exists
    // afterwards.
    EXPECT_EQ(Host().Delete(folder, "inner").fault, Fault::kAccessDenied);
    EXPECT_TRUE(fs::exists("inner"));
    fs::permissions("MORVANE.USE", fs::perms::owner_write, fs::perm_options::remove);
    // The read-only attribute alone is enough to refuse the delete; write permission is given back
    // straight after.
    EXPECT_EQ(Host().Delete(folder, "MORVANE.USE").fault, Fault::kAccessDenied);
    fs::permissions("MORVANE.USE", fs::perms::owner_write, fs::perm_options::add);
    Host().Close(folder);
}

TEST(WindowsHost, ANameNoFileMayHaveIsABadName) {
    ScratchFolder here;
    Handle folder = OpenHere();
    platform::EntryInfo info;
    Handle file;
    // Wildcards and shell redirection characters cannot appear in a Windows file name. Both the
    // look-up and the create must report kBadName, the fault that FaultOfNative gives code 123.
    for (const char* name : {"A*B.NDX", "A?B.NDX", "A|B", "A<B"}) {
        EXPECT_EQ(Host().LookUp(folder, name, &info).fault, Fault::kBadName) << name;
        EXPECT_EQ(Host().CreateFile(folder, name, &file).fault, Fault::kBadName) << name;
    }
    Host().Close(folder);
}

TEST(WindowsHost, ANewFileLikeTheUserFileIsMadeAfreshAndExclusively) {
    ScratchFolder here;
    WriteFile("MORVANE.USE", "old");
    Handle folder = OpenHere();
    Handle user;
    ASSERT_TRUE(Host().OpenFile(folder, "MORVANE.USE", &user).ok());
    Handle file;
    // The open user handle is passed as the model for the new file, and the new name must not
    // exist yet.
    ASSERT_TRUE(Host().CreateFileLike(folder, "TEMP.USE", user, &file).ok());
    std::size_t wrote = 0;
    ASSERT_TRUE(Host().Write(file, "new", 3, &wrote).ok());
    Host().Close(file);
    EXPECT_EQ(ReadFile("TEMP.USE"), "new");
    // A second create with the same name fails with kExists, so an existing file is never reused
    // or truncated.
    EXPECT_EQ(Host().CreateFileLike(folder, "TEMP.USE", user, &file).fault, Fault::kExists);
    Host().Close(user);
    Host().Close(folder);
}

// A drive-relative path such as "Z:X.USE" counts as absolute. A root folder keeps its trailing
// separator ("Z:\\", "\\\\server\\share\\"), while a deeper folder drops it. Both kinds of slash
// split a path.
TEST(WindowsHost, PathsAreWindowsPaths) {
    const struct {
        const char* path;
        bool absolute;
        const char* folder;
        const char* name;
    } cases[] = {
        {"MORVANE.USE", false, "", "MORVANE.USE"},
        {"backups\\X.USE", false, "backups", "X.USE"},
        {"backups/X.USE", false, "backups", "X.USE"},
        {"Z:\\Morvane\\K\xC3\xA4ufer\\X.USE", true, "Z:\\Morvane\\K\xC3\xA4ufer", "X.USE"},
        {"Z:\\X.USE", true, "Z:\\", "X.USE"},
        {"Z:X.USE", true, "Z:", "X.USE"},
        {"\\X.USE", true, "\\", "X.USE"},
        {"\\\\server\\share\\Morvane\\r.csv", true, "\\\\server\\share\\Morvane", "r.csv"},
        {"\\\\server\\share\\r.csv", true, "\\\\server\\share\\", "r.csv"},
        {"C:/Morvane/new", true, "C:/Morvane", "new"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::IsAbsolutePath(c.path), c.absolute) << c.path;
        platform::PathParts parts = platform::SplitPath(c.path);
        EXPECT_EQ(parts.folder, c.folder) << c.path;
        EXPECT_EQ(parts.name, c.name) << c.path;
    }
    // JoinPath adds a backslash only when the folder does not already end in one or in a drive
    // colon. An empty folder leaves the name as it is.
    EXPECT_EQ(platform::JoinPath("Z:\\Morvane", "X.USE"), "Z:\\Morvane\\X.USE");
    EXPECT_EQ(platform::JoinPath("Z:\\", "X.USE"), "Z:\\X.USE");
    EXPECT_EQ(platform::JoinPath("Z:", "X.USE"), "Z:X.USE");
    EXPECT_EQ(platform::JoinPath("", "X.USE"), "X.USE");
    // NativePath changes forward slashes to backslashes.
    EXPECT_EQ(platform::NativePath("C:/Morvane/new"), "C:\\Morvane\\new");
    // Bare line feeds gain a carriage return, and an existing CR LF is not doubled.
    EXPECT_EQ(platform::HostLines("a\nb\r\n"), "a\r\nb\r\n");
}

TEST(WindowsHost, ArgumentsHandedOverInTheProgramAreTakenAsTheyAre) {
    const char* argv[] = {"morvane-users", "-C", "K\xC3\xA4ufer"};
    // Arguments drops argv[0] and keeps each remaining argument's bytes unchanged.
    EXPECT_EQ(platform::Arguments(3, argv), (std::vector<std::string>{"-C", "K\xC3\xA4ufer"}));
}

TEST(WindowsHost, ATailHandedOverInTheProgramIsJoinedAsOnPosix) {
    const char* argv[] = {"morvane-maint", "30", "days\rrest"};
    // The tail joins the arguments with single spaces and stops at the carriage return: "30" + " "
    // + "days\rrest" becomes "30 days".
    EXPECT_EQ(platform::CommandTail(3, argv), "30 days");
}

}  // namespace
