// The run against what a POSIX host adds: entries that are not plain files,
// an owner the new file could not carry, the application writing during the
// pass, and extended attributes that must survive the replacement.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "run_support.hpp"
#include "test_host.hpp"

namespace {

namespace fs = std::filesystem;
using failure::Step;
using platform::Call;
using namespace testing_support;

// Every entry of the folder: its kind and, for plain files, its bytes.
std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> state;
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
        std::string name = entry.path().filename().string();
        fs::file_status status = fs::symlink_status(entry.path());
        if (fs::is_symlink(status)) state[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (fs::is_regular_file(status)) state[name] = "file " + ReadFile(entry.path());
        else state[name] = "kind " + std::to_string(static_cast<int>(status.type()));
    }
    return state;
}

void MakeSocket(const char* name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// An entry named like the user file that is not a plain file is neither
// followed nor opened, and the leftover beside it, which may hold the only
// copy of the users, stays as it was.
TEST(UserEntry, NotAPlainFileStopsAtTheOpenBeforeAnythingChanges) {
    struct Kind {
        const char* what;
        void (*make)();
    };
    const Kind kinds[] = {
        {"link to a plain file", [] { WriteFile("elsewhere", OldUsers()); fs::create_symlink("elsewhere", "MORVANE.USE"); }},
        {"dangling link", [] { fs::create_symlink("nowhere", "MORVANE.USE"); }},
        {"link to a device", [] { fs::create_symlink("/dev/zero", "morvane.use"); }},
        {"folder", [] { fs::create_directory("MORVANE.USE"); }},
        {"fifo", [] { ASSERT_EQ(::mkfifo("Morvane.Use", 0644), 0); }},
        {"socket", [] { MakeSocket("MORVANE.USE"); }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        TestHost host;
        ScratchFolder folder;
        kind.make();
        WriteFile("TEMP.USE", OldUsers());
        WriteFile("MORVANE.NDX", "index");
        auto before = Snapshot();
        EXPECT_EQ(RunWith({"30"}), 75);
        ExpectReport(host.output, 75, Step::kOpenUserFile);
        EXPECT_EQ(Snapshot(), before);
        EXPECT_EQ(host.Count(Call::kOpenFile) + host.Count(Call::kCreateFile), 0);  // nothing in the folder
        EXPECT_EQ(host.Count(Call::kDelete), 0);
        EXPECT_EQ(host.Count(Call::kReplace), 0);
    }
}

// Whether the new file could carry the old one's owner and group is known
// before the scratch file is made, so a run by someone else stops without
// reading the users or leaving anything behind.
TEST(Ownership, ARunThatCouldNotCarryTheOwnerStopsBeforeTheScratchFile) {
    struct Case {
        const char* what;
        int user_shift;   // the identity's user, relative to the file's owner
        int group_shift;  // its group, relative to the file's group
        bool member;      // the file's group among its other groups
        bool setgid_folder;
        bool root;
        int status;
    };
    const Case cases[] = {
        {"the owner, in the file's group", 0, 0, false, false, false, 0},
        {"another user", 1, 0, false, false, false, 70},
        {"the owner, outside the file's group", 0, 1, false, false, false, 70},
        {"the owner, a member of the file's group", 0, 1, true, false, false, 0},
        {"the owner, where the folder hands out the file's group", 0, 1, false, true, false, 0},
        {"root", 1, 1, false, false, true, 0},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        WriteFile("MORVANE.USE", OldUsers());
        WriteFile("MORVANE.NDX", "index");
        // Owned by someone other than root, so that acting as its owner is
        // not acting as root.
        if (root) {
            ASSERT_EQ(::chown("MORVANE.USE", 4321, 4321), 0);
        }
        struct stat file {};
        ASSERT_EQ(::stat("MORVANE.USE", &file), 0);
        if (c.setgid_folder) {
            if (!root) GTEST_SKIP() << "needs root to give the folder the file's group";
            ASSERT_EQ(::chown(".", 0, file.st_gid), 0);
            ASSERT_EQ(::chmod(".", 02755), 0);
        }
        platform::Identity identity;
        identity.carries_owner = true;
        identity.privileged = c.root;
        identity.user = c.root ? 0 : file.st_uid + static_cast<uid_t>(c.user_shift);
        identity.group = c.root ? 0 : file.st_gid + static_cast<gid_t>(c.group_shift);
        if (c.member) identity.groups = {file.st_gid};
        TestHost host;
        host.ActAs(identity);
        EXPECT_EQ(RunWith({"30"}), c.status);
        if (c.status == 0) {
            EXPECT_EQ(ReadFile("MORVANE.USE"), NewUsers());
            struct stat now {};
            ASSERT_EQ(::stat("MORVANE.USE", &now), 0);
            EXPECT_EQ(now.st_uid, file.st_uid);
            EXPECT_EQ(now.st_gid, file.st_gid);
        } else {
            ExpectReport(host.output, c.status, Step::kOpenScratchFile);
            EXPECT_EQ(ReadFile("MORVANE.USE"), OldUsers());
            EXPECT_TRUE(fs::exists("MORVANE.NDX"));
            EXPECT_FALSE(fs::exists("TEMP.USE"));
            EXPECT_EQ(host.Count(Call::kRead), 0);
        }
    }
}

// The application writes to the user file while the pass runs: the run
// stops before anything changes and leaves the file as the application left
// it; the next run, with the application stopped, keeps what it wrote.
TEST(Concurrent, AUserFileWrittenDuringThePassIsNotReplaced) {
    struct Case {
        const char* what;
        void (*write)();
        int kept_next_run;
    };
    const Case cases[] = {
        {"a user appended", [] {
             std::ofstream("MORVANE.USE", std::ios::binary | std::ios::app) << Record(11, "erin", "12-10-2026");
         }, 4},
        {"a user changed in place", [] {
             std::fstream f("MORVANE.USE", std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(45 + 35);
             f << "12-11-2026";  // bob comes back
         }, 4},
        {"the file replaced", [] {
             WriteFile("new.USE", OldUsers());
             fs::rename("new.USE", "MORVANE.USE");
         }, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        WriteFile("MORVANE.USE", OldUsers());
        WriteFile("MORVANE.NDX", "index");
        // An old modification time, so that a write now shows in it however
        // coarse the file system's clock.
        fs::last_write_time("MORVANE.USE", fs::last_write_time("MORVANE.USE") - std::chrono::hours(24));
        std::string written;
        {
            TestHost host;
            host.on_call = [&](Call kind, int nth) {
                if (kind == Call::kRead && nth == 1) {
                    c.write();
                    written = ReadFile("MORVANE.USE");
                }
            };
            EXPECT_EQ(RunWith({"30"}), 70);
            ExpectReport(host.output, 70, Step::kCheckUserFile);
        }
        EXPECT_EQ(ReadFile("MORVANE.USE"), written);
        EXPECT_TRUE(fs::exists("MORVANE.NDX"));
        TestHost host;
        EXPECT_EQ(RunWith({"30"}), 0);
        EXPECT_EQ(ReadFile("MORVANE.USE").size(), 45u * static_cast<unsigned>(c.kept_next_run));
    }
}

bool UserAttributesWork() {
    WriteFile("probe", "");
    bool works = ::setxattr("probe", "user.probe", "1", 1, 0) == 0;
    fs::remove("probe");
    return works;
}

std::optional<std::string> Attribute(const char* file, const char* name) {
    char value[256];
    ssize_t got = ::getxattr(file, name, value, sizeof value);
    if (got < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(got));
}

// Extended attributes (ACLs among them) move to the new file; one the run may
// not set does not stop it, a host fault does, before anything changes.
TEST(Attributes, TheNewFileCarriesTheOldOnesExtendedAttributes) {
    using platform::Fault;
    struct Case {
        Fault set_error;  // the first attribute set on the new file fails so
        int status;
    };
    const Case cases[] = {{Fault::kNone, 0},      {Fault::kAccessDenied, 0}, {Fault::kUnsupported, 0},
                          {Fault::kRange, 0},     {Fault::kNoSpace, 61},     {Fault::kIo, 57}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.set_error));
        ScratchFolder folder;
        if (!UserAttributesWork()) GTEST_SKIP() << "the temporary folder's file system has no user attributes";
        WriteFile("MORVANE.USE", OldUsers());
        WriteFile("MORVANE.NDX", "index");
        ASSERT_EQ(::setxattr("MORVANE.USE", "user.a", "first", 5, 0), 0);
        ASSERT_EQ(::setxattr("MORVANE.USE", "user.b", "", 0, 0), 0);
        TestHost host;
        if (c.set_error != Fault::kNone) host.FailAt(Call::kWriteAttribute, 1, c.set_error);
        EXPECT_EQ(RunWith({"30"}), c.status);
        if (c.status == 0) {
            EXPECT_EQ(ReadFile("MORVANE.USE"), NewUsers());
            EXPECT_EQ(host.Count(Call::kWriteAttribute), 2);
            // The refused one is left out, the other still carried.
            int carried = (Attribute("MORVANE.USE", "user.a") == "first") + (Attribute("MORVANE.USE", "user.b") == "");
            EXPECT_EQ(carried, c.set_error == Fault::kNone ? 2 : 1);
        } else {
            ExpectReport(host.output, c.status, Step::kCloseAll);
            EXPECT_EQ(ReadFile("MORVANE.USE"), OldUsers());
            EXPECT_TRUE(fs::exists("MORVANE.NDX"));
        }
    }
}

}  // namespace
