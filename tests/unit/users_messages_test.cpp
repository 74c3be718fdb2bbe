// What morvane-users says: each numbered error as what happened, the path
// and what to do; the nearest command or option to a typo; the summary line
// of a purge in every format; a clock that looks wrong.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "failure/failure.hpp"
#include "test_host.hpp"
#include "users/users.hpp"
#include "users_support.hpp"

namespace {

namespace fs = std::filesystem;
using failure::Cause;
using failure::Operation;
using platform::Call;
using platform::Fault;
using namespace testing_support;

// Builds a host-failure context: the operation and entry as Because gives them, plus the host's
// fault and its native error number, which the message prints as "host error N" (13 unless given).
failure::Context Host(Operation operation, Fault fault, const char* entry, long native = 13) {
    failure::Context context = failure::Because(operation, Cause::kHost, entry);
    context.host = {fault, native};
    return context;
}

// Every line has one shape: what happened, the path, what to do, then the error number. A relative
// entry is joined to the folder /srv/bbs, an absolute one stands alone, and an empty one gives the
// folder itself.
TEST(Messages, SayWhatHappenedWhereAndWhatToDo) {
    failure::Context store_missing = failure::Because(Operation::kListFolder, Cause::kMissing, "/srv/bakcups");
    // named_by turns the advice toward the option that gave the folder; BACKUP gets its own
    // wording, "the folder of the BACKUP given".
    store_missing.named_by = "--backup-dir";
    failure::Context file_missing = failure::Because(Operation::kListFolder, Cause::kMissing, "/srv/old");
    file_missing.named_by = "BACKUP";
    failure::Context held = Host(Operation::kLock, Fault::kSharing, "", 11);
    failure::Context held_by = held;
    // holder adds the process number to the otherwise unchanged lock message.
    held_by.holder = 4242;
    failure::Context full = Host(Operation::kWrite, Fault::kNoSpace, "TEMP.USE", 28);
    // needed is printed as the number of bytes to free.
    full.needed = 1474515;
    struct Case {
        int number;
        failure::Context context;
        const char* line;
    } cases[] = {
        {76, failure::Because(Operation::kListFolder, Cause::kMissing, "/srv/morvnae"),
         "no such folder: /srv/morvnae; check the folder given with -C (error 76)"},
        {76, store_missing, "no such folder: /srv/bakcups; check the folder given with --backup-dir (error 76)"},
        {76, file_missing, "no such folder: /srv/old; check the folder of the BACKUP given (error 76)"},
        {70, held, "another run holds this folder: /srv/bbs; let it end, then run again; nothing was changed (error 70)"},
        {70, held_by,
         "another run holds this folder (process 4242): /srv/bbs; let it end, then run again; nothing was changed "
         "(error 70)"},
        {70, failure::Because(Operation::kStat, Cause::kChanged, "MORVANE.USE"),
         "the user file changed while the purge read it: /srv/bbs/MORVANE.USE; the application wrote to it and must be "
         "stopped before a purge; nothing was changed (error 70)"},
        {75, Host(Operation::kCreate, Fault::kAccessDenied, "morvane-backups/MORVANE-20261212-030000.USE"),
         "creating was refused (host error 13): /srv/bbs/morvane-backups/MORVANE-20261212-030000.USE; give the user "
         "who runs this the right to do so, or run as the owner (error 75)"},
        {61, full,
         "the disk is full: /srv/bbs; free at least 1474515 bytes there and run again; the user file was not changed "
         "(error 61)"},
        {75, failure::Because(Operation::kDelete, Cause::kReadOnly, "TEMP.USE"),
         "marked read-only: /srv/bbs/TEMP.USE; it is not a scratch file a run left: look at what it holds, then move "
         "it away (error 75)"},
        {53, failure::Because(Operation::kDelete, Cause::kHidden, "MORVANE.USE"),
         "a hidden or system file: /srv/bbs/MORVANE.USE; clear its hidden and system attributes (attrib -h -s); "
         "nothing was changed (error 53)"},
        {70, failure::Because(Operation::kOwnership, Cause::kNotOwner, "MORVANE.USE"),
         "the new user file could not be given this file's owner and group: /srv/bbs/MORVANE.USE; run as the file's "
         "owner (in its group) or as root; nothing was changed (error 70)"},
        {53, failure::Because(Operation::kOpen, Cause::kNotPlainBackup, "/tmp/queue"),
         "not a plain file (a link, a folder, a FIFO, a device or a socket): /tmp/queue; name a plain file to put "
         "back; nothing was changed (error 53)"},
        {6, failure::Because(Operation::kRead, Cause::kBackupTooLarge, "/tmp/huge.USE"),
         "too large to be a user file (more than 32767 records of 45 bytes): /tmp/huge.USE; choose another backup; "
         "nothing was changed (error 6)"},
        {57, Host(Operation::kRead, Fault::kIo, "/var/log/removed.csv", 5),
         "the disk failed while reading (host error 5): /var/log/removed.csv; check the disk and the system log, then "
         "run again (error 57)"},
    };
    // Converting the whole expected line with NativePath works because the only slashes in these
    // lines belong to the path.
    for (const Case& c : cases) {
        // The paths as the host writes them (Windows: '\\' throughout); no
        // other text of these lines holds a slash.
        EXPECT_EQ(users::ErrorMessage(c.number, c.context, "/srv/bbs"),
                  "morvane-users: " + platform::NativePath(c.line) + "\n");
    }
    // Words that name a place keep its slash on every host; only the path
    // is written the host's way.
    EXPECT_EQ(users::ErrorMessage(6, failure::Because(Operation::kRead, Cause::kBackupNotReadWhole, "/proc/version"),
                                  "/srv/bbs"),
              "morvane-users: not a file the tool can read whole (a read does not get the size the host gives: a "
              "file being written to, or one the system makes up as it is read, as under /proc): " +
                  platform::NativePath("/proc/version") + "; choose another backup; nothing was changed (error 6)\n");
}

// On POSIX the folder and entry join with one '/', a trailing slash is not doubled, an absolute
// entry replaces the folder, and a backslash is an ordinary character. On Windows forward slashes
// become backslashes, a bare drive joins with no separator (D:TEMP.USE) and a UNC folder keeps its
// leading pair. Everywhere an empty folder gives the entry alone, and both empty give ".".
TEST(Messages, PathsAsGivenOrAsBuilt) {
    struct Case {
        const char* folder;
        const char* entry;
        const char* path;
    } cases[] = {
#ifdef _WIN32
        {"my bbs", "MORVANE.USE", "my bbs\\MORVANE.USE"},
        {"D:\\Morvane", "TEMP.USE", "D:\\Morvane\\TEMP.USE"},
        {"D:/Morvane/", "TEMP.USE", "D:\\Morvane\\TEMP.USE"},
        {"D:", "TEMP.USE", "D:TEMP.USE"},
        {"\\\\server\\share\\bbs", "morvane-backups/MORVANE-1.USE", "\\\\server\\share\\bbs\\morvane-backups\\MORVANE-1.USE"},
        {"D:\\Morvane", "C:/tmp/removed.csv", "C:\\tmp\\removed.csv"},
        {"D:/Morvane", "", "D:\\Morvane"},
#else
        {"my bbs", "MORVANE.USE", "my bbs/MORVANE.USE"},
        {"/srv/bbs/", "TEMP.USE", "/srv/bbs/TEMP.USE"},
        // A backslash is part of a name here.
        {"D:\\Morvane", "TEMP.USE", "D:\\Morvane/TEMP.USE"},
        {"/srv/bbs", "/tmp/removed.csv", "/tmp/removed.csv"},
        {"/srv/bbs", "", "/srv/bbs"},
#endif
        {"", "MORVANE.USE", "MORVANE.USE"},
        {"", "", "."},
    };
    for (const Case& c : cases) EXPECT_EQ(users::EntryPath(c.folder, c.entry), c.path) << c.folder << " " << c.entry;
}

// The application writes to the user file while the purge reads it: the
// purge stops before anything changes and says so.
TEST(Messages, AUserFileChangedDuringThePurge) {
    ScratchFolder folder;
    const std::string users = Record(1, "alice", "12-10-2026") + Record(2, "bob", "12-01-2026");
    WriteFile("MORVANE.USE", users);
    // The file is back-dated a day so an append during the run leaves its modification time
    // plainly different, whatever the file system's time resolution.
    fs::last_write_time("MORVANE.USE", fs::last_write_time("MORVANE.USE") - std::chrono::hours(24));
    TestHost host;
    bool passing = false;
    bool written = false;
    // on_call sees every host call. From the first Write on, it appends carol to the old file
    // once; written holds whether that append succeeded, so a refused open is tried again at the
    // next call.
    host.on_call = [&](Call kind, int) {
        // Once the pass writes the new file the application writes to the
        // old one, as soon as the host lets it (Windows: once the pass has
        // let go of the file).
        passing = passing || kind == Call::kWrite;
        if (!passing || written) return;
        // Append mode keeps the old records and adds carol after them.
        std::ofstream out("MORVANE.USE", std::ios::binary | std::ios::app);
        written = static_cast<bool>(out << Record(3, "carol", "12-11-2026") << std::flush);
    };
    // --no-backup keeps the backup folder out of this run, so the only write is the new user file.
    EXPECT_EQ(Users({"purge", "30", "--no-backup"}), 70);
    const std::string where = fs::current_path().string();
    // The path in the message is the absolute current folder joined with the file name in the
    // host's own form.
    EXPECT_EQ(host.errors, platform::HostLines("morvane-users: the user file changed while the purge read it: " +
                                               platform::JoinPath(where, "MORVANE.USE") +
                                               "; the application wrote to it and must be stopped before a purge; "
                                               "nothing was changed (error 70)\n"));
    EXPECT_TRUE(written);
    // The file holds both the old records and the append: the purge replaced nothing.
    EXPECT_EQ(ReadFile("MORVANE.USE"), users + Record(3, "carol", "12-11-2026"));
}

// Near misses by transposition, a missing letter or a prefix find their command; "p" finds nothing
// though it begins both preview and purge, and names far from every command, such as backups, give
// none. Options are matched the same way.
TEST(Suggestions, NearestCommandOrOption) {
    const std::vector<std::string> commands = {"list", "preview", "ages", "check", "purge", "restore"};
    struct Case {
        const char* typo;
        const char* nearest;  // "" for none
    } cases[] = {
        {"preveiw", "preview"}, {"prevew", "preview"}, {"purg", "purge"},   {"pruge", "purge"},
        {"lst", "list"},        {"chekc", "check"},    {"restor", "restore"}, {"res", "restore"},
        {"xyz", ""},            {"p", ""},             {"backups", ""},     {"agez", "ages"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(users::Nearest(c.typo, commands).value_or(""), c.nearest) << c.typo;
    }
    EXPECT_EQ(users::Nearest("--keep-dys", {"--keep-days", "--today"}).value_or(""), "--keep-days");
    EXPECT_EQ(users::Nearest("--formt", {"-C", "--folder", "--format"}).value_or(""), "--format");
}

// Each bad line exits 2 with its message before any folder is opened, so nothing on disk is
// touched.
TEST(CommandLine, TyposAndHelpAreUsageOrHelp) {
    struct Case {
        std::vector<const char*> line;
        int status;
        const char* says;
    } cases[] = {
        {{"preveiw", "30"}, 2, "unknown command 'preveiw'; did you mean 'preview'?"},
        {{"30", "purge"}, 2, "DAYS follows the command: morvane-users purge 30"},
        {{"list", "--keep-dys", "3"}, 2, "unknown option '--keep-dys'; did you mean '--keep-days'?"},
        {{"--formt", "json", "list"}, 2, "unknown option '--formt'; did you mean '--format'?"},
        {{}, 2, "a command is required"},
    };
    for (const Case& c : cases) {
        TestHost host;
        ScratchFolder folder;
        EXPECT_EQ(Users(c.line), c.status);
        EXPECT_NE(host.errors.find(c.says), std::string::npos) << host.errors;
        EXPECT_EQ(host.Count(Call::kOpenFolder), 0);
    }
    // help, alone or with purge or preview, must print exactly what --help prints after the same
    // command or alone, and exit 0.
    for (const char* command : {"", "purge", "preview"}) {
        std::vector<const char*> help = {"help"};
        std::vector<const char*> flag;
        if (*command != '\0') {
            help.push_back(command);
            flag.push_back(command);
        }
        flag.push_back("--help");
        testing::internal::CaptureStdout();
        EXPECT_EQ(Users(help), 0);
        const std::string by_help = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        EXPECT_EQ(Users(flag), 0);
        EXPECT_EQ(by_help, testing::internal::GetCapturedStdout()) << command;
        EXPECT_NE(by_help.find("Usage: morvane-users"), std::string::npos);
    }
}

TEST(Summary, LogfmtQuotesAndJsonIsOneObject) {
    EXPECT_EQ(users::LogfmtValue("/srv/bbs"), "/srv/bbs");
    EXPECT_EQ(users::LogfmtValue("/srv/my bbs"), "\"/srv/my bbs\"");
    EXPECT_EQ(users::LogfmtValue("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(users::LogfmtValue("a=b"), "\"a=b\"");
    EXPECT_EQ(users::LogfmtValue("C:\\bbs"), "C:\\bbs");
    EXPECT_EQ(users::LogfmtValue("C:\\my bbs"), "\"C:\\\\my bbs\"");
    EXPECT_EQ(users::LogfmtValue("two\nlines\r\tand\x01"), "\"two\\nlines\\r\\tand\\u0001\"");
    EXPECT_EQ(users::LogfmtValue("del\x7f"), "\"del\\u007f\"");
    EXPECT_EQ(users::LogfmtValue(""), "\"\"");

    ScratchFolder folder;
    const std::string where = (fs::current_path() / "my bbs").string();
    fs::create_directory("my bbs");
    // Dates are MM-DD-YYYY and the run's today is 2026-12-12: alice, 2 days old, is kept, and bob,
    // from 2020, is removed by DAYS 30.
    WriteFile("my bbs/MORVANE.USE", Record(1, "alice", "12-10-2026") + Record(2, "bob", "01-01-2020"));
    {
        TestHost host;
        ASSERT_EQ(Users({"-C", where.c_str(), "purge", "30", "--max-removed", "100"}), 0) << host.errors;
        // Quoted for the blank, a backslash of a Windows path escaped.
        auto quoted = [](std::string value) {
            // at += 2 steps over the inserted backslash and the original one.
            for (std::size_t at = 0; (at = value.find('\\', at)) != std::string::npos; at += 2) value.insert(at, 1, '\\');
            return "\"" + value;
        };
        EXPECT_NE(host.output.find(" folder=" + quoted(where) + "\" days=30 kept=1 removed=1 backup=" +
                                   quoted(platform::JoinPath(platform::JoinPath(where, "morvane-backups"), "MORVANE-"))),
                  std::string::npos)
            << host.output;
    }
    {
        TestHost host;
        // The first run left only alice, so this purge keeps 1 and removes 0; --no-backup makes
        // backup null, and the object has exactly six members.
        ASSERT_EQ(Users({"-C", where.c_str(), "--format", "json", "purge", "30", "--no-backup"}), 0) << host.errors;
        nlohmann::json j = nlohmann::json::parse(host.output);
        EXPECT_EQ(j["time"], "2026-12-12T12:00:00");
        EXPECT_EQ(j["days"], 30);
        EXPECT_EQ(j["kept"], 1);
        EXPECT_EQ(j["removed"], 0);
        EXPECT_TRUE(j["backup"].is_null());
        EXPECT_EQ(j.size(), 6u);
    }
    {
        TestHost host;
        // restore with no name puts back the backup the first run made (the second wrote none),
        // which held both users.
        ASSERT_EQ(Users({"-C", where.c_str(), "--format", "json", "restore"}),
                  0)
            << host.errors;
        nlohmann::json j = nlohmann::json::parse(host.output);
        EXPECT_EQ(j["users"], 2);
        EXPECT_EQ(j["restored"].get<std::string>().rfind(
                      platform::JoinPath(platform::JoinPath(where, "morvane-backups"), "MORVANE-"), 0),
                  0u)
            << j["restored"];
    }
}

// A folder whose name is not UTF-8 still gives one JSON object, the bad
// byte as U+FFFD. Windows names are UTF-16 and reach the program as UTF-8,
// so there the nearest case is a name beyond ASCII, which comes out as it is.
TEST(Summary, JsonOfAFolderNameThatIsNotUtf8) {
    // On POSIX the folder name ends in the byte 0xFF, which the JSON must show as EF BF BD,
    // U+FFFD; on Windows it is ÿ, passed as UTF-8 C3 BF and shown unchanged.
    ScratchFolder folder;
#ifdef _WIN32
    const fs::path made = fs::current_path() / fs::path(u8"bbs\u00ff");
    const std::string where = platform::JoinPath(fs::current_path().string(), "bbs\xc3\xbf");
    const std::string shown = where;
#else
    const fs::path made = fs::current_path() / "bbs\xff";
    const std::string where = made.string();
    const std::string shown = fs::current_path().string() + "/bbs\xef\xbf\xbd";
#endif
    fs::create_directory(made);
    std::ofstream(made / "MORVANE.USE", std::ios::binary) << Record(1, "alice", "12-10-2026");
    TestHost host;
    ASSERT_EQ(Users({"-C", where.c_str(), "--format", "json", "purge", "30", "--no-backup"}), 0) << host.errors;
    nlohmann::json j = nlohmann::json::parse(host.output);
    EXPECT_EQ(j["kept"], 1);
    EXPECT_EQ(j["folder"], shown);
}

// Dates are MM-DD-YYYY and today is 2026-12-12: a, b and c lie after it, d 41 days before, and e's
// blank date is not counted, giving 3 of 4 and the newest on 2030-03-01. check exits kExitFound
// with the same warning in its JSON output, and purge 30 removes only d, leaving 4 records of 45
// bytes.
TEST(Clock, AWarningWhenMostDatedUsersLieAfterToday) {
    // Three of four dated users after 12-12-2026, one undated.
    const std::string file = Record(1, "a", "01-05-2027") + Record(2, "b", "03-01-2030") +
                             Record(3, "c", "12-13-2026") + Record(4, "d", "11-01-2026") + Record(5, "e", "          ");
    ScratchFolder folder;
    WriteFile("MORVANE.USE", file);
    {
        TestHost host;
        ASSERT_EQ(Users({"preview", "30"}), 0);
        EXPECT_EQ(host.errors,
                  platform::HostLines(
                      "morvane-users: warning: the clock looks wrong: today is 2026-12-12, yet 3 of 4 dated users are "
                      "dated after it, the newest on 2030-03-01; set the clock right (a purge keeps users dated after "
                      "today)\n"));
    }
    {
        TestHost host;
        ASSERT_EQ(Users({"--format", "json", "check"}), users::kExitFound);
        EXPECT_NE(host.output.find("the clock looks wrong: today is 2026-12-12"), std::string::npos);
    }
    {
        TestHost host;
        ASSERT_EQ(Users({"purge", "30", "--no-backup"}), 0);
        EXPECT_NE(host.errors.find("warning: the clock looks wrong"), std::string::npos);
        // Only the user of 41 days ago goes: those after today are kept.
        EXPECT_EQ(ReadFile("MORVANE.USE").size(), 4u * 45u);
    }
    // Half is not more than half.
    std::vector<userfiles::RecordArea> records(2);
    // With 1 of 2 dated users after today, exactly half, DoubtTheClock gives no warning, and none
    // for an empty list either.
    const std::string two = Record(1, "a", "01-05-2027") + Record(2, "b", "11-01-2026");
    // Each 45-byte record is copied into its own record area for the direct call.
    for (std::size_t i = 0; i < 2; ++i) std::copy_n(two.begin() + static_cast<std::ptrdiff_t>(45 * i), 45, records[i].begin());
    const auto today = std::chrono::sys_days{std::chrono::year{2026} / 12 / 12};
    EXPECT_FALSE(users::DoubtTheClock(records, today).has_value());
    EXPECT_FALSE(users::DoubtTheClock({}, today).has_value());
}

}  // namespace
