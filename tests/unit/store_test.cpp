// The way back: backups ordered as made, kept per application folder in a
// store that is checked before use, and restores that a failure or a kill
// cannot turn against the operator.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_host.hpp"
#include "users/users.hpp"
#include "users_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Call;
using namespace testing_support;
using Json = nlohmann::json;

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::chrono::year_month_day Day(int y, unsigned m, unsigned d) {
    return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// Three users: one seen long ago, two lately (as of 2026-12-12).
const std::string kThree = Record(1, "old", "01-01-2020") + Record(2, "amy", "12-01-2026") + Record(3, "bo", "12-05-2026");
const std::string kTwo = Record(1, "amy", "12-01-2026") + Record(2, "bo", "12-05-2026");

// The clock set far forward, set back, or in another zone: the order is the
// order made, so a plain restore undoes the last purge and pruning keeps the
// backup just made.
TEST(Order, IsTheOrderMadeWhateverTheClockSaid) {
    ScratchFolder folder;
    // cy's number is not its position, so that the purge changes a record
    // (a purge that changes none takes no backup).
    WriteFile("MORVANE.USE", kThree + Record(5, "cy", "12-10-2026"));
    {
        TestHost host;
        host.today = Day(2030, 6, 1);  // a clock gone wrong
        ASSERT_EQ(Users({"purge", "9999", "--max-removed", "100"}), 0) << host.errors;
    }
    const std::string before_last = ReadFile("MORVANE.USE");
    {
        TestHost host;  // the real date, earlier than the last backup's stamp
        ASSERT_EQ(Users({"purge", "30", "--keep-backups", "1"}), 0) << host.errors;
        const std::string line = host.output;
        const std::string named = line.substr(line.find("backup=") + 7, line.size() - line.find("backup=") - 8);
        ASSERT_TRUE(fs::exists(named)) << "the summary names a backup that is gone: " << named;
        EXPECT_EQ(ReadFile(named), before_last);
    }
    // Only the one just made is left, with its list.
    std::vector<std::string> left = Names("morvane-backups");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_NE(left[0].find("-000002-20261212-120000-purge-30-"), std::string::npos) << left[0];
    TestHost host;
    ASSERT_EQ(Users({"restore"}), 0) << host.errors;
    EXPECT_EQ(ReadFile("MORVANE.USE"), before_last);
}

// A restore is itself undone by the next plain restore, and that one by the
// next: each undoes the last completed change.
TEST(Order, APlainRestoreUndoesTheLastChangeARestoreIncluded) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", kThree);
    {
        TestHost host;
        ASSERT_EQ(Users({"purge", "30", "--max-removed", "100"}), 0) << host.errors;
    }
    ASSERT_EQ(ReadFile("MORVANE.USE"), kTwo);
    for (const std::string* expected : {&kThree, &kTwo, &kThree}) {
        TestHost host;
        host.today = Day(2020, 1, 1);  // and the clock set back meanwhile
        ASSERT_EQ(Users({"restore"}), 0) << host.errors;
        EXPECT_EQ(ReadFile("MORVANE.USE"), *expected);
    }
}

// Backups named by the earlier scheme keep working, before the new ones.
TEST(Order, EarlierNamesComeFirstByName) {
    ScratchFolder folder;
    fs::create_directory("morvane-backups");
    WriteFile("morvane-backups/MORVANE-29991231-235959.USE", Record(1, "later-name", "12-01-2026"));
    WriteFile("morvane-backups/MORVANE-20261201-030000.USE", Record(1, "earlier", "12-01-2026"));
    WriteFile("MORVANE.USE", kThree);
    {
        TestHost host;
        ASSERT_EQ(Users({"restore"}), 0) << host.errors;  // the earlier scheme's last by name
        EXPECT_EQ(ReadFile("MORVANE.USE"), Record(1, "later-name", "12-01-2026"));
    }
    TestHost host;
    ASSERT_EQ(Users({"restore"}), 0) << host.errors;  // the restore's own way back, made after
    EXPECT_EQ(ReadFile("MORVANE.USE"), kThree);
}

// Two application folders sharing one store never mix: restore and pruning
// in A see A's backups only.
TEST(SharedStore, EachFolderSeesOnlyItsOwnBackups) {
    ScratchFolder top;
    fs::create_directories("a");
    fs::create_directories("b");
    fs::create_directory("shared");
    fs::permissions("shared", fs::perms::owner_all, fs::perm_options::replace);
    const std::string a = kThree;
    const std::string b = Record(1, "bea", "01-01-2020") + Record(2, "bill", "12-01-2026") +
                          Record(3, "bob", "12-02-2026") + Record(4, "bud", "12-03-2026");
    WriteFile("a/MORVANE.USE", a);
    WriteFile("b/MORVANE.USE", b);
    const std::string store = (top.path() / "shared").string();
    // Each run enters its folder: the paths are absolute.
    const std::string a_dir = (top.path() / "a").string();
    const std::string b_dir = (top.path() / "b").string();
    const std::string a_file = a_dir + "/MORVANE.USE";
    const std::string b_file = b_dir + "/MORVANE.USE";
    const std::string gone = Record(9, "gone", "01-01-2020");
    for (int round = 0; round < 3; ++round) {
        for (const char* app : {a_dir.c_str(), b_dir.c_str()}) {
            // A user long gone in every round, so that each purge changes
            // the file and takes a backup.
            if (round > 0) WriteFile(std::string(app) + "/MORVANE.USE", ReadFile(std::string(app) + "/MORVANE.USE") + gone);
            TestHost host;
            ASSERT_EQ(Users({"-C", app, "purge", "30", "--max-removed", "100", "--backup-dir", store.c_str(),
                             "--keep-backups", "2"}),
                      0)
                << host.errors;
        }
    }
    // Two of each are kept: pruning in A counted A's only.
    std::vector<std::string> backups;
    for (const std::string& name : Names(store)) {
        if (name.ends_with(".USE")) backups.push_back(name);
    }
    EXPECT_EQ(backups.size(), 4u);
    for (const char* app : {a_dir.c_str(), b_dir.c_str()}) {
        TestHost host;
        ASSERT_EQ(Users({"-C", app, "restore", "--backup-dir", store.c_str()}), 0) << host.errors;
    }
    // Each got back what its own last purge found: its own users.
    EXPECT_EQ(ReadFile(a_file), kTwo + gone);
    EXPECT_EQ(ReadFile(b_file), Record(1, "bill", "12-01-2026") + Record(2, "bob", "12-02-2026") +
                                             Record(3, "bud", "12-03-2026") + gone);
    // A's backup named to B's restore is refused unless the operator says so.
    TestHost listing;
    ASSERT_EQ(Users({"-C", a_dir.c_str(), "--format", "json", "backups", "--backup-dir", store.c_str()}), 0);
    const Json listed = Json::parse(listing.output);
    ASSERT_EQ(listed.size(), 3u);  // two purges and the restore's way back
    const std::string of_a = store + "/" + listed[0]["name"].get<std::string>();
    const std::string b_now = ReadFile(b_file);
    {
        TestHost host;
        EXPECT_EQ(Users({"-C", b_dir.c_str(), "restore", of_a.c_str(), "--backup-dir", store.c_str()}), 75);
        EXPECT_NE(host.errors.find("--other-folder"), std::string::npos) << host.errors;
        EXPECT_EQ(ReadFile(b_file), b_now);
    }
    TestHost host;
    EXPECT_EQ(Users({"-C", b_dir.c_str(), "restore", of_a.c_str(), "--backup-dir", store.c_str(), "--other-folder"}), 0)
        << host.errors;
    EXPECT_EQ(ReadFile(b_file), ReadFile(of_a));
}

// Separators that end a store's path name nothing: each spelling is the one
// store, so each purge finds the backups the others made.
TEST(Store, TrailingSeparatorsNameTheSameStore) {
    ScratchFolder top;
    WriteFile("MORVANE.USE", kThree);
    const std::string gone = Record(9, "gone", "01-01-2020");
    const std::vector<const char*> spellings = {"store", "store/", "store//", "./store/"};
    for (const char* spelling : spellings) {
        WriteFile("MORVANE.USE", ReadFile("MORVANE.USE") + gone);
        TestHost host;
        ASSERT_EQ(Users({"purge", "30", "--max-removed", "100", "--backup-dir", spelling}), 0) << spelling << host.errors;
    }
    TestHost listing;
    ASSERT_EQ(Users({"--format", "json", "backups", "--backup-dir", "store"}), 0) << listing.errors;
    EXPECT_EQ(Json::parse(listing.output).size(), spellings.size());
    EXPECT_FALSE(fs::exists("store/store"));
}

// A store that is not the tool's to trust is refused before anything changes.
TEST(Store, ALinkOrAFolderWritableByOthersIsRefused) {
    struct Case {
        const char* name;
        std::function<void()> lay_out;
    } cases[] = {
        {"a link to a folder open to all",
         [] {
             fs::create_directory("elsewhere");
             fs::permissions("elsewhere", fs::perms::all, fs::perm_options::replace);
             WriteFile("elsewhere/MORVANE-29991231-235959.USE", Record(1, "planted", "12-01-2026"));
             fs::create_directory_symlink("elsewhere", "morvane-backups");
         }},
        {"a link to a private folder",
         [] {
             fs::create_directory("elsewhere");
             fs::permissions("elsewhere", fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink("elsewhere", "morvane-backups");
         }},
        {"writable by others",
         [] {
             fs::create_directory("morvane-backups");
             fs::permissions("morvane-backups", fs::perms::all, fs::perm_options::replace);
             WriteFile("morvane-backups/MORVANE-29991231-235959.USE", Record(1, "planted", "12-01-2026"));
         }},
        {"not a folder", [] { WriteFile("morvane-backups", "x"); }},
    };
    for (const Case& c : cases) {
        for (std::vector<const char*> args :
             {std::vector<const char*>{"purge", "30", "--max-removed", "100"}, std::vector<const char*>{"restore"},
              std::vector<const char*>{"restore", "--dry-run"}, std::vector<const char*>{"backups"}}) {
            ScratchFolder folder;
            WriteFile("MORVANE.USE", kThree);
            c.lay_out();
            TestHost host;
            EXPECT_EQ(Users(args), 75) << c.name << " " << args[0];
            EXPECT_NE(host.errors.find("the backup folder morvane-backups "), std::string::npos)
                << c.name << ": " << host.errors;
            EXPECT_EQ(ReadFile("MORVANE.USE"), kThree) << c.name;
        }
    }
}

// Owners: a store of a third account is refused; a store that root makes for
// a folder of another account is that account's.
TEST(Store, BelongsToWhoRunsOrToTheUserFilesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    {
        ScratchFolder folder;
        WriteFile("MORVANE.USE", kThree);
        fs::create_directory("morvane-backups");
        fs::permissions("morvane-backups", fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_EQ(::chown("morvane-backups", 4321, 4321), 0);
        TestHost host;
        EXPECT_EQ(Users({"purge", "30", "--max-removed", "100"}), 75);
        EXPECT_NE(host.errors.find("the backup folder morvane-backups belongs to another user"), std::string::npos)
            << host.errors;
        EXPECT_EQ(ReadFile("MORVANE.USE"), kThree);
    }
    ScratchFolder folder;
    WriteFile("MORVANE.USE", kThree);
    ASSERT_EQ(::chown("MORVANE.USE", 1234, 1235), 0);
    {
        TestHost host;
        ASSERT_EQ(Users({"purge", "30", "--max-removed", "100"}), 0) << host.errors;
    }
    struct stat st {};
    ASSERT_EQ(::stat("morvane-backups", &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1235u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const std::string& name : Names("morvane-backups")) {
        ASSERT_EQ(::stat(("morvane-backups/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    // The owner's own later run accepts it (as root acting as that owner).
    TestHost host;
    platform::Identity owner;
    owner.carries_owner = true;
    owner.user = 1234;
    owner.group = 1235;
    host.ActAs(owner);
    ASSERT_EQ(Users({"--format", "json", "backups"}), 0) << host.errors;
    EXPECT_EQ(Json::parse(host.output).size(), 1u);
}

// Every backup the tool made restores byte for byte, a partial last record
// included; a file from outside must be whole records, and its size is
// judged before a byte of it is read.
TEST(Restore, PutsBackAPartialLastRecordByteForByte) {
    ScratchFolder folder;
    const std::string odd = kThree + std::string(30, 'z');
    WriteFile("MORVANE.USE", odd);
    {
        TestHost host;
        ASSERT_EQ(Users({"purge", "30", "--max-removed", "100"}), 0) << host.errors;
    }
    TestHost host;
    ASSERT_EQ(Users({"restore"}), 0) << host.errors;
    EXPECT_EQ(ReadFile("MORVANE.USE"), odd);
}

TEST(Restore, AHugeFileIsRefusedBeforeAByteIsRead) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", kThree);
    fs::create_directory("morvane-backups");
    fs::permissions("morvane-backups", fs::perms::owner_all, fs::perm_options::replace);
    WriteFile("morvane-backups/MORVANE-29991231-235959.USE", "");
    fs::resize_file("morvane-backups/MORVANE-29991231-235959.USE", std::uintmax_t{2} << 30);
    WriteFile("outside.USE", "");
    fs::resize_file("outside.USE", std::uintmax_t{2} << 30);
    for (std::vector<const char*> args : {std::vector<const char*>{"restore"},
                                          std::vector<const char*>{"restore", "outside.USE"},
                                          std::vector<const char*>{"restore", "--dry-run"}}) {
        TestHost host;
        EXPECT_EQ(Users(args), 6) << args.back();
        EXPECT_EQ(host.Count(Call::kRead), 0) << args.back();
        EXPECT_EQ(ReadFile("MORVANE.USE"), kThree);
    }
}

// Pruning deletes only what the tool made for this folder, by exact name.
TEST(Prune, LeavesWhatTheToolNeverMade) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", kThree);
    fs::create_directory("morvane-backups");
    fs::permissions("morvane-backups", fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> strangers = {
        "MORVANE-00000000-000000.USE", "MORVANE-20261301-030000.USE", "MORVANE-20261201-250000.USE",
        "MORVANE-20261201-030000-1.USE", "MORVANE-20261201-030000-02.USE", "MORVANE-20261201-030000.use",
        "notes.removed.csv", "MORVANE-x.removed.csv", "MORVANE-00000000-000000.removed.csv",
        "MORVANE-1.2-000001-20261201-030000-purge-30-1-1.USE",  // another folder's
        "MORVANE-1.2-000001-20261201-030000-purge-30-1-1.removed.csv", "keep.txt"};
    for (const std::string& name : strangers) WriteFile(fs::path("morvane-backups") / name, "x");
    TestHost host;
    ASSERT_EQ(Users({"purge", "30", "--max-removed", "100", "--keep-backups", "1"}), 0) << host.errors;
    std::vector<std::string> left = Names("morvane-backups");
    for (const std::string& name : strangers) {
        EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name << " was deleted";
    }
    EXPECT_EQ(left.size(), strangers.size() + 2);
}

// A restore that failed after its safety copy, the cause put right: the next
// plain restore puts back the backup the failed one was going to.
TEST(Restore, AfterAFailedRestoreTheWayBackIsAsItWas) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", kThree);
    {
        TestHost host;
        ASSERT_EQ(Users({"purge", "30", "--max-removed", "100"}), 0) << host.errors;
    }
    {
        TestHost host;
        // The scratch file cannot be made (the second file made, after the
        // safety copy).
        host.FailAt(Call::kCreateFile, 2, platform::Fault::kNoSpace);
        EXPECT_NE(Users({"restore"}), 0);
        EXPECT_EQ(ReadFile("MORVANE.USE"), kTwo);
    }
    TestHost dry;
    ASSERT_EQ(Users({"--format", "json", "restore", "--dry-run"}), 0) << dry.errors;
    const Json plan = Json::parse(dry.output);
    EXPECT_EQ(plan["by"], "purge");
    // The failed restore left nothing to finish: the way back is the purge's.
    EXPECT_EQ(plan["finishes"], false);
    EXPECT_EQ(plan["coming_back"].size(), 1u);
    TestHost host;
    ASSERT_EQ(Users({"restore"}), 0) << host.errors;
    EXPECT_EQ(ReadFile("MORVANE.USE"), kThree);
    // And the one after it undoes that restore.
    TestHost again;
    ASSERT_EQ(Users({"restore"}), 0) << again.errors;
    EXPECT_EQ(ReadFile("MORVANE.USE"), kTwo);
}

// What a purge or a restore stopped by a kill leaves in the store, laid out
// by hand after a real purge (kThree to kTwo, backup 1): the next plain
// restore undoes the last change that took place, the one after it undoes
// that, and what the stopped change left is settled on the way.
TEST(WayBack, AStoppedChangeCountsOnlyOnceTheUserFileWasReplaced) {
    const std::string kOne = Record(1, "bo", "12-05-2026");
    const std::string kOther = Record(1, "zed", "12-06-2026");
    struct Planted {
        std::string name;  // after the folder's key: seq, stamp, what made it
        const std::string* content;
        bool link_to_previous = false;  // a second name of the file planted before
    };
    struct Case {
        const char* what;
        const std::string* file_now;
        std::vector<Planted> planted;
        const std::string* first;   // after the first plain restore
        const std::string* second;  // after the second
    };
    const std::vector<Case> cases = {
        {"a purge stopped before the replacement", &kTwo,
         {{"-000002-20261212-120000-purge-30-1-1-pending.USE", &kTwo},
          {"-000002-20261212-120000-purge-30-1-1-pending.removed.csv", &kOne}},
         &kThree, &kTwo},
        {"a purge stopped after the replacement", &kOne,
         {{"-000002-20261212-120000-purge-30-1-1-pending.USE", &kTwo},
          {"-000002-20261212-120000-purge-30-1-1-pending.removed.csv", &kOne}},
         &kTwo, &kOne},
        {"a restore stopped before the replacement", &kTwo,
         {{"-000002-20261212-120000-restore-1-pending.USE", &kTwo}}, &kThree, &kTwo},
        {"a restore stopped after the replacement", &kThree,
         {{"-000002-20261212-120000-restore-1-pending.USE", &kTwo}}, &kTwo, &kThree},
        {"a restore of a file stopped before its safety copy", &kTwo,
         {{"-000002-20261212-120000-import-pending.USE", &kOther}}, &kThree, &kTwo},
        {"a restore of a file stopped before the replacement", &kTwo,
         {{"-000002-20261212-120000-import-pending.USE", &kOther},
          {"-000003-20261212-120000-restore-2-pending.USE", &kTwo}},
         &kThree, &kTwo},
        {"a restore of a file stopped after the replacement", &kOther,
         {{"-000002-20261212-120000-import-pending.USE", &kOther},
          {"-000003-20261212-120000-restore-2-pending.USE", &kTwo}},
         &kTwo, &kOther},
        {"a rename by a second name stopped half way", &kOne,
         {{"-000002-20261212-120000-purge-30-1-1.USE", &kTwo},
          {"-000002-20261212-120000-purge-30-1-1-pending.USE", &kTwo, true}},
         &kTwo, &kOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        WriteFile("MORVANE.USE", kThree);
        {
            TestHost host;
            ASSERT_EQ(Users({"purge", "30", "--max-removed", "100"}), 0) << host.errors;
        }
        const std::vector<std::string> made = Names("morvane-backups");
        ASSERT_FALSE(made.empty());
        const std::string key = made[0].substr(0, made[0].find("-000001-"));
        WriteFile("MORVANE.USE", *c.file_now);
        std::string previous;
        for (const Planted& p : c.planted) {
            const fs::path path = fs::path("morvane-backups") / (key + p.name);
            if (p.link_to_previous) {
                fs::create_hard_link(previous, path);
            } else {
                WriteFile(path, *p.content);
            }
            previous = path.string();
        }
        // A look changes nothing and already leaves out what did not happen.
        {
            TestHost host;
            ASSERT_EQ(Users({"--format", "json", "restore", "--dry-run"}), 0) << host.errors;
            EXPECT_EQ(Json::parse(host.output)["users"], c.first->size() / 45);
        }
        EXPECT_EQ(Names("morvane-backups").size(), made.size() + c.planted.size());
        for (const std::string* expected : {c.first, c.second}) {
            TestHost host;
            ASSERT_EQ(Users({"restore"}), 0) << host.errors;
            EXPECT_EQ(ReadFile("MORVANE.USE"), *expected);
        }
        for (const std::string& name : Names("morvane-backups")) {
            EXPECT_EQ(name.find("-pending"), std::string::npos) << name << " was not settled";
        }
    }
}

// A restore that would put back the bytes the user file already holds makes
// no change and records none: a plain one has nothing to undo.
TEST(WayBack, ARestoreThatWouldChangeNothingSaysSo) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", kThree);
    {
        TestHost host;
        ASSERT_EQ(Users({"purge", "30", "--max-removed", "100"}), 0) << host.errors;
    }
    const std::vector<std::string> made = Names("morvane-backups");
    WriteFile("MORVANE.USE", kThree);  // put back by hand
    {
        TestHost host;
        EXPECT_EQ(Users({"restore"}), 53);
        EXPECT_NE(host.errors.find("nothing to undo"), std::string::npos) << host.errors;
        EXPECT_EQ(host.output, FailedLine(fs::canonical(folder.path()).string(), 53));
    }
    const std::string named = "morvane-backups/" + made[0];
    {
        TestHost host;
        EXPECT_EQ(Users({"restore", named.c_str()}), 0) << host.errors;
        EXPECT_NE(host.errors.find("nothing was changed"), std::string::npos) << host.errors;
    }
    EXPECT_EQ(ReadFile("MORVANE.USE"), kThree);
    EXPECT_EQ(Names("morvane-backups"), made);
}

// backups lists this folder's backups in the order made; restore --dry-run
// changes nothing.
TEST(Backups, ListsTheOrderMadeWithWhatMadeEach) {
    ScratchFolder folder;
    fs::create_directory("morvane-backups");
    fs::permissions("morvane-backups", fs::perms::owner_all, fs::perm_options::replace);
    WriteFile("morvane-backups/MORVANE-20261201-030000.USE", kThree);
    WriteFile("MORVANE.USE", kThree);
    {
        TestHost host;
        host.today = Day(2031, 1, 1);
        ASSERT_EQ(Users({"purge", "3000", "--max-removed", "100"}), 0) << host.errors;
    }
    {
        TestHost host;
        ASSERT_EQ(Users({"restore"}), 0) << host.errors;
    }
    TestHost host;
    ASSERT_EQ(Users({"--format", "json", "backups"}), 0) << host.errors;
    const Json listed = Json::parse(host.output);
    ASSERT_EQ(listed.size(), 3u) << host.output;
    EXPECT_EQ(listed[0], (Json{{"name", "MORVANE-20261201-030000.USE"}, {"made", "2026-12-01T03:00:00"},
                               {"by", nullptr}, {"days", nullptr}, {"kept", nullptr}, {"removed", nullptr},
                               {"bytes", 135}, {"seq", nullptr}}));
    // The number restore takes for each, in the order made.
    EXPECT_EQ(listed[1]["seq"], 1);
    EXPECT_EQ(listed[2]["seq"], 2);
    EXPECT_EQ(listed[1]["made"], "2031-01-01T12:00:00");
    EXPECT_EQ(listed[1]["by"], "purge");
    EXPECT_EQ(listed[1]["days"], 3000);
    EXPECT_EQ(listed[1]["kept"], 2);
    EXPECT_EQ(listed[1]["removed"], 1);
    EXPECT_EQ(listed[2]["by"], "restore");
    EXPECT_EQ(listed[2]["days"], nullptr);
    EXPECT_EQ(listed[2]["bytes"], 90);

    const auto before = Names("morvane-backups");
    const std::string user_file = ReadFile("MORVANE.USE");
    TestHost text;
    ASSERT_EQ(Users({"restore", "--dry-run"}), 0) << text.errors;
    EXPECT_NE(text.output.find("restore would put back: "), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("users:    2 in the backup, 3 in "), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("back:     0 users"), std::string::npos) << text.output;
    EXPECT_EQ(Names("morvane-backups"), before);
    EXPECT_EQ(ReadFile("MORVANE.USE"), user_file);
    EXPECT_EQ(text.Count(Call::kCreateFile) + text.Count(Call::kDelete) + text.Count(Call::kRename) +
                  text.Count(Call::kReplace) + text.Count(Call::kLockFolder),
              0);
}

// A store another account may write, by whatever means the host has, is
// refused as one open to all is: that account could plant a backup there.
TEST(Store, AStoreAnotherAccountMayWriteIsRefused) {
    struct Case {
        const char* why;
        platform::Writers writers;
    } cases[] = {
        {"is writable by its group", {true, false, false}},
        {"is writable by another account through its access list", {false, false, true}},
        {"is writable by others", {false, true, false}},
    };
    for (const Case& c : cases) {
        for (std::vector<const char*> args :
             {std::vector<const char*>{"purge", "30", "--max-removed", "100"}, std::vector<const char*>{"restore"},
              std::vector<const char*>{"restore", "--dry-run"}, std::vector<const char*>{"backups"}}) {
            ScratchFolder folder;
            WriteFile("MORVANE.USE", kThree);
            fs::create_directory("morvane-backups");
            fs::permissions("morvane-backups", fs::perms::owner_all, fs::perm_options::replace);
            WriteFile("morvane-backups/MORVANE-29991231-235959.USE", Record(1, "planted", "12-01-2026"));
            TestHost host;
            host.other_writers = c.writers;
            EXPECT_EQ(Users(args), 75) << c.why << " " << args[0];
            EXPECT_NE(host.errors.find(std::string("the backup folder morvane-backups ") + c.why), std::string::npos)
                << host.errors;
            EXPECT_EQ(ReadFile("MORVANE.USE"), kThree) << c.why;
        }
    }
}

// A folder made anew under the numbers of one that is gone (a file system
// mounted again) is another folder: the old one's backups are neither put
// back nor pruned by it.
TEST(Store, AFolderMadeAnewUnderTheSameNumbersIsAnotherFolder) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", kThree);
    {
        TestHost host;
        host.born = 1'000'000'000;
        ASSERT_EQ(Users({"purge", "30", "--max-removed", "100"}), 0) << host.errors;
    }
    const std::vector<std::string> old = Names("morvane-backups");
    ASSERT_EQ(old.size(), 2u);
    const std::string now = kThree + Record(4, "dee", "01-01-2020");
    WriteFile("MORVANE.USE", now);
    {
        TestHost host;
        host.born = 2'000'000'000;
        EXPECT_EQ(Users({"restore"}), 53) << host.errors;
        EXPECT_EQ(ReadFile("MORVANE.USE"), now);
        ASSERT_EQ(Users({"purge", "30", "--max-removed", "100", "--keep-backups", "1"}), 0) << host.errors;
        WriteFile("MORVANE.USE", ReadFile("MORVANE.USE") + Record(9, "gone", "01-01-2020"));
        ASSERT_EQ(Users({"purge", "30", "--max-removed", "100", "--keep-backups", "1"}), 0) << host.errors;
    }
    const std::vector<std::string> left = Names("morvane-backups");
    for (const std::string& name : old) {
        EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name << " was deleted";
    }
    EXPECT_EQ(left.size(), old.size() + 2);
}

// Backups named before birth times were kept, with this folder's numbers:
// this folder's where written since it was made, and no one's otherwise.
TEST(Store, BackupsNamedWithoutABirthTimeCountWhenWrittenSinceTheFolderWasMade) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", kTwo);
    struct stat st {};
    ASSERT_EQ(::stat(".", &st), 0);
    char key[64];
    std::snprintf(key, sizeof key, "%llx.%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    fs::create_directory("morvane-backups");
    fs::permissions("morvane-backups", fs::perms::owner_all, fs::perm_options::replace);
    const fs::path since = fs::path("morvane-backups") / ("MORVANE-" + std::string(key) +
                                                          "-000001-20261201-030000-purge-30-2-1.USE");
    const fs::path before = fs::path("morvane-backups") / ("MORVANE-" + std::string(key) +
                                                           "-000002-20261202-030000-purge-30-1-1.USE");
    WriteFile(since, kThree);
    WriteFile(before, Record(1, "before", "12-01-2026"));
    const std::chrono::sys_seconds y2000{std::chrono::sys_days{std::chrono::year{2000} / std::chrono::January / 1}};
    fs::last_write_time(before, std::chrono::file_clock::from_sys(y2000));
    TestHost host;
    host.born = 1'000'000'000'000'000'000;  // 2001-09-09
    ASSERT_EQ(Users({"restore"}), 0) << host.errors;
    EXPECT_EQ(ReadFile("MORVANE.USE"), kThree);
    ASSERT_EQ(Users({"purge", "30", "--max-removed", "100", "--keep-backups", "1"}), 0) << host.errors;
    EXPECT_TRUE(fs::exists(before));
    EXPECT_FALSE(fs::exists(since));
}

// The first backup made after birth times are kept comes after those made
// before: a plain restore then undoes the last purge.
TEST(Store, TheFirstBackupWithABirthTimeComesAfterThoseWithout) {
    ScratchFolder folder;
    struct stat st {};
    ASSERT_EQ(::stat(".", &st), 0);
    char key[64];
    std::snprintf(key, sizeof key, "%llx.%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    fs::create_directory("morvane-backups");
    fs::permissions("morvane-backups", fs::perms::owner_all, fs::perm_options::replace);
    WriteFile(fs::path("morvane-backups") / ("MORVANE-" + std::string(key) + "-000005-20261201-030000-purge-30-1-1.USE"),
              Record(1, "earlier", "12-01-2026"));
    const std::string before = kThree + Record(9, "gone", "01-01-2020");
    WriteFile("MORVANE.USE", before);
    TestHost host;
    host.born = 1'000'000'000'000'000'000;  // 2001-09-09
    ASSERT_EQ(Users({"purge", "30", "--max-removed", "100"}), 0) << host.errors;
    EXPECT_NE(host.output.find("-000006-20261212-120000-purge-30-"), std::string::npos) << host.output;
    ASSERT_EQ(Users({"restore"}), 0) << host.errors;
    EXPECT_EQ(ReadFile("MORVANE.USE"), before);
}

// Whoever may not change the user file (its owner may; root aside) is
// refused before anything is made: no store, no import, no safety copy.
TEST(Store, WhoMayNotChangeTheUserFileIsRefusedBeforeAnythingIsMade) {
    for (std::vector<const char*> args :
         {std::vector<const char*>{"restore", "outside.USE"}, std::vector<const char*>{"restore"},
          std::vector<const char*>{"purge", "30", "--max-removed", "100"}}) {
        ScratchFolder folder;
        WriteFile("MORVANE.USE", kThree);
        WriteFile("outside.USE", kTwo);
        TestHost host;
        platform::Identity member;
        member.carries_owner = true;
        member.user = ::geteuid() + 1;
        member.group = ::getegid();
        host.ActAs(member);
        EXPECT_EQ(Users(args), 70) << args[0];
        EXPECT_NE(host.errors.find("MORVANE.USE"), std::string::npos) << host.errors;
        EXPECT_FALSE(fs::exists("morvane-backups")) << args.back();
        EXPECT_EQ(host.Count(Call::kCreateFile) + host.Count(Call::kMakeFolder), 0) << args.back();
        EXPECT_EQ(ReadFile("MORVANE.USE"), kThree);
    }
}

}  // namespace
