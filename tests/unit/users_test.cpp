// morvane-users in process: the strict day count, the guard, the age bands,
// check on each problem, and the three formats holding the same records.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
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


TEST(StrictDays, TakesDigitsOnlyFrom1To32767) {
    struct Case {
        const char* text;
        int days;  // 0: refused
    } cases[] = {
        {"30", 30}, {"1", 1}, {"32767", 32767}, {"007", 7}, {"730", 730},
        // Each typo that morvane-maint reads as some number.
        {"-1", 0}, {"1,000", 0}, {"3O", 0}, {"30 --dry-run", 0}, {"0", 0}, {"00", 0},
        {"+30", 0}, {"&H1E", 0}, {"30%", 0}, {"30!", 0}, {"30#", 0}, {"30.5", 0}, {"1E3", 0},
        {"30 DAYS", 0}, {" 30", 0}, {"30 ", 0}, {"", 0}, {"32768", 0}, {"99999999999", 0},
        {"\xd9\xa3\xd9\xa0", 0},
    };
    for (const Case& c : cases) {
        std::optional<std::int16_t> days = users::StrictDays(c.text);
        if (c.days == 0) {
            EXPECT_FALSE(days.has_value()) << "'" << c.text << "'";
        } else {
            EXPECT_EQ(days, std::optional<std::int16_t>(c.days)) << "'" << c.text << "'";
        }
    }
}

// The operator's typos from the table that started this tool: each one is a
// usage error, and nothing is opened.
// A restore with no backup named and no backup folder finds none, and makes
// no folder for nothing.
TEST(Restore, WithoutABackupFolderStopsAndMakesNone) {
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", Record(1, "alice", "01-01-2020"));
    EXPECT_EQ(Users({"restore"}), 53);
    EXPECT_FALSE(fs::exists("morvane-backups"));
    EXPECT_EQ(host.errors, platform::HostLines("morvane-users: no backup to restore: " +
                                               platform::JoinPath(fs::current_path().string(), "morvane-backups") +
                                               "; name the backup to restore, or its folder with --backup-dir "
                                               "(error 53)\n"));
    EXPECT_EQ(ReadFile("MORVANE.USE"), Record(1, "alice", "01-01-2020"));
}

// Pruning keeps the newest backups; a list of removed users that has no
// backup beside it (a purge that found no user file) goes with the backups
// older than the oldest one kept, and a newer one stays.
TEST(Purge, PruningTakesListsWithoutABackupAlong) {
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", Record(1, "alice", "12-10-2026") + Record(2, "bob", "01-01-2020"));
    fs::create_directory("morvane-backups");
    for (const char* name : {"MORVANE-20261130-030000.removed.csv", "MORVANE-20261201-030000.USE",
                             "MORVANE-20261201-030000.removed.csv", "MORVANE-20261202-030000.USE",
                             "MORVANE-20261203-030000.removed.csv", "notes.txt"}) {
        WriteFile(fs::path("morvane-backups") / name, "x");
    }
    EXPECT_EQ(Users({"purge", "30", "--max-removed", "100", "--keep-backups", "2"}), 0) << host.errors;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator("morvane-backups")) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(left.begin(), left.begin() + 2),
              (std::vector<std::string>{"MORVANE-20261202-030000.USE", "MORVANE-20261203-030000.removed.csv"}));
    // The backup just made, and its list, under this folder's first number.
    const std::string made = left[2].substr(0, left[2].size() - 4);
    EXPECT_TRUE(std::regex_match(made, std::regex("MORVANE-[0-9a-f]+\\.[0-9a-f]+(\\.[0-9a-f]+)?-000001-20261212-120000-purge-30-1-1")))
        << made;
    EXPECT_EQ(left[3], made + ".removed.csv");
    EXPECT_EQ(left[4], "notes.txt");
}

TEST(Purge, ATypoInDaysIsAUsageErrorBeforeAnythingIsOpened) {
    const std::vector<std::vector<const char*>> lines = {
        {"purge", "-1"}, {"purge", "1,000"}, {"purge", "3O"}, {"purge", "30", "--dry-run"},
        {"purge", "30 --dry-run"}, {"purge", "0"}, {"purge", "+30"}, {"purge", "&H1E"}, {"purge", "30%"},
        {"purge", "30", "DAYS"}, {"purge"}, {"purge", "32768"},
    };
    for (const auto& line : lines) {
        TestHost host;
        ScratchFolder folder;
        WriteFile("MORVANE.USE", Record(1, "alice", "01-01-2020"));
        EXPECT_EQ(Users(line), users::kExitUsage) << line.back();
        EXPECT_EQ(host.Count(Call::kOpenFolder) + host.Count(Call::kOpenFile) + host.Count(Call::kCreateFile), 0)
            << line.back();
        EXPECT_EQ(host.Count(Call::kChangeFolder), 0) << line.back();
        EXPECT_EQ(ReadFile("MORVANE.USE"), Record(1, "alice", "01-01-2020"));
    }
}

TEST(Guard, StopsAboveItsPercentOnly) {
    struct Case {
        long removed, total;
        int percent;
        bool stops;
    } cases[] = {
        {50, 100, 50, false}, {51, 100, 50, true},  {49, 100, 50, false}, {1, 2, 50, false},
        {2, 3, 50, true},     {0, 0, 50, false},    {500, 500, 100, false}, {500, 500, 99, true},
        {1, 1, 0, true},      {0, 10, 0, false},    {32767, 32767, 100, false}, {16384, 32767, 50, true},
        {16383, 32767, 50, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(users::GuardStops(c.removed, c.total, c.percent), c.stops)
            << c.removed << " of " << c.total << " at " << c.percent << "%";
    }
}

std::string DateDaysBefore(int days) {
    std::chrono::year_month_day d{std::chrono::sys_days{std::chrono::year{2026} / 12 / 12} - std::chrono::days{days}};
    char text[16];
    std::snprintf(text, sizeof text, "%02u-%02u-%04d", static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()), static_cast<int>(d.year()));
    return text;
}

TEST(Ages, BandsAndTheirEdges) {
    struct Case {
        std::optional<std::int16_t> age;
        int band;
    } cases[] = {
        {0, 0},   {6, 0},   {7, 1},   {13, 1},  {14, 2},  {29, 2},  {30, 3},  {59, 3},   {60, 4},
        {89, 4},  {90, 5},  {179, 5}, {180, 6}, {364, 6}, {365, 7}, {729, 7}, {730, 8},  {731, 8},
        {32767, 8}, {-1, 9},  {-32768, 9}, {std::nullopt, 10},
    };
    std::string file;
    long expected[users::kBandCount] = {};
    for (const Case& c : cases) {
        EXPECT_EQ(users::BandOf(c.age), c.band) << (c.age ? *c.age : 99999);
        if (c.age && *c.age >= -365 && *c.age <= 3000) {
            file += Record(1, "x", DateDaysBefore(*c.age));
            ++expected[c.band];
        }
    }
    file += Record(1, "undated", "          ");
    ++expected[users::kUnreadableBand];
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", file);
    ASSERT_EQ(Users({"--format", "json", "ages", "--today", "2026-12-12"}), 0);
    Json ages = Json::parse(host.output);
    ASSERT_EQ(ages["bands"].size(), static_cast<std::size_t>(users::kBandCount));
    for (int b = 0; b < users::kBandCount; ++b) {
        EXPECT_EQ(ages["bands"][b]["band"], users::kBandNames[b]);
        EXPECT_EQ(ages["bands"][b]["count"], expected[b]) << users::kBandNames[b];
    }
    // The table is morvane-maint's rule: an age below the day count stays.
    for (const Json& line : ages["table"]) {
        long kept = 0;
        for (const Case& c : cases) {
            if (c.age && *c.age >= -365 && *c.age <= 3000 && *c.age < line["days"].get<int>()) ++kept;
        }
        EXPECT_EQ(line["kept"], kept + 1) << line["days"];
        // The bands end where the day counts begin: a purge keeps the bands
        // below its day count, the future and the unreadable.
        long below = ages["bands"][users::kFutureBand]["count"].get<long>() +
                     ages["bands"][users::kUnreadableBand]["count"].get<long>();
        for (int b = 0; b < users::kFutureBand && b < static_cast<int>(std::size(users::kSurveyDays)) &&
                        users::kSurveyDays[b] <= line["days"].get<int>();
             ++b) {
            below += ages["bands"][b]["count"].get<long>();
        }
        EXPECT_EQ(line["kept"].get<long>(), below) << line["days"];
        EXPECT_EQ(line["kept"].get<long>() + line["removed"].get<long>(), static_cast<long>(file.size() / 45));
    }
}

std::string Clean() {
    return Record(1, "alice", DateDaysBefore(3)) + Record(2, "bob", DateDaysBefore(100));
}

// check: each finding alone in a folder that is otherwise healthy, the item
// that reports it, and whether it needs an operator (a problem: status 1) or
// is what every purge keeps by design (a note: shown, status 1 only with
// --strict), in every format check has.
TEST(Check, FindsEachProblemAndNotesWhatEveryPurgeKeeps) {
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::set<std::string> problems;
        std::set<std::string> notes;
    } cases[] = {
        {"clean", [] { WriteFile("MORVANE.USE", Clean()); WriteFile("MORVANE.NDX", "index"); }, {}, {}},
        {"partial record that counts", [] { WriteFile("MORVANE.USE", Clean() + std::string(23, 'x')); },
         {"size", "numbers"}, {"undated"}},
        {"partial record that does not", [] { WriteFile("MORVANE.USE", Clean() + std::string(22, 'x')); },
         {"size"}, {}},
        {"undated", [] { WriteFile("MORVANE.USE", Clean() + Record(3, "carol", "00-00-0000")); }, {}, {"undated"}},
        {"blank dates",
         [] { WriteFile("MORVANE.USE", Clean() + Record(3, "carol", "          ") + Record(4, "dan", "          ")); },
         {}, {"undated"}},
        {"future", [] { WriteFile("MORVANE.USE", Clean() + Record(3, "carol", DateDaysBefore(-1))); }, {}, {"future"}},
        {"future and blank dates",
         [] {
             WriteFile("MORVANE.USE",
                       Clean() + Record(3, "carol", DateDaysBefore(-400)) + Record(4, "dan", "          "));
         },
         {}, {"undated", "future"}},
        // Half the dated users after today: the clock is not doubted yet.
        {"half dated after today",
         [] { WriteFile("MORVANE.USE", Record(1, "a", DateDaysBefore(-1)) + Record(2, "b", DateDaysBefore(3))); },
         {}, {"future"}},
        // More than half: the clock warning fires, and the dates after today
        // are its doing, which needs an operator.
        {"the clock looks wrong",
         [] {
             WriteFile("MORVANE.USE", Record(1, "a", DateDaysBefore(-30)) + Record(2, "b", DateDaysBefore(-1)) +
                                          Record(3, "c", DateDaysBefore(3)) + Record(4, "d", "          "));
         },
         {"future", "clock"}, {"undated"}},
        {"future beside a real problem",
         [] {
             WriteFile("MORVANE.USE", Clean() + Record(3, "carol", DateDaysBefore(-1)));
             WriteFile("temp.use", "junk");
         },
         {"leftover"}, {"future"}},
        {"numbers", [] { WriteFile("MORVANE.USE", Record(1, "a", "01-01-2026") + Record(7, "b", "01-01-2026")); },
         {"numbers"}, {}},
        {"leftover", [] { WriteFile("MORVANE.USE", Clean()); WriteFile("temp.use", "junk"); }, {"leftover"}, {}},
        {"index a folder", [] { WriteFile("MORVANE.USE", Clean()); fs::create_directory("MORVANE.NDX"); },
         {"index"}, {}},
        {"index read-only",
         [] {
             WriteFile("MORVANE.USE", Clean());
             WriteFile("MORVANE.NDX", "index");
             fs::permissions("MORVANE.NDX", fs::perms::owner_write, fs::perm_options::remove);
         },
         {"index"}, {}},
        {"user file read-only",
         [] {
             WriteFile("MORVANE.USE", Clean());
             fs::permissions("MORVANE.USE", fs::perms::owner_write, fs::perm_options::remove);
         },
         {"replaceable"}, {}},
#ifndef _WIN32
        // Links on Windows need a privilege, and mingw's library makes none.
        {"user file a link",
         [] {
             WriteFile("real.USE", Clean());
             fs::create_symlink("real.USE", "MORVANE.USE");
         },
         {"user file", "records", "replaceable"}, {}},
#endif
    };
    for (const Case& c : cases) {
        ScratchFolder folder;
        c.lay_out();
        for (const bool strict : {false, true}) {
            const std::string label = std::string(c.name) + (strict ? " --strict" : "");
            auto run = [&](const char* format) {
                TestHost host;
                std::vector<const char*> args = {"--format", format, "check", "--today", "2026-12-12"};
                if (strict) args.push_back("--strict");
                const int status = Users(args);
                const bool counted = !c.problems.empty() || (strict && !c.notes.empty());
                EXPECT_EQ(status, counted ? users::kExitFound : 0) << label << " " << format << "\n" << host.output;
                return host.output;
            };
            const Json report = Json::parse(run("json"));
            std::set<std::string> problems, notes;
            for (const Json& item : report["items"]) {
                EXPECT_FALSE(item["problem"].get<bool>() && item["note"].get<bool>()) << label << " " << item;
                if (item["problem"].get<bool>()) problems.insert(item["item"].get<std::string>());
                if (item["note"].get<bool>()) notes.insert(item["item"].get<std::string>());
            }
            EXPECT_EQ(problems, c.problems) << label << "\n" << report.dump(2);
            EXPECT_EQ(notes, c.notes) << label << "\n" << report.dump(2);
            EXPECT_EQ(report["problems"], c.problems.size()) << label;
            EXPECT_EQ(report["notes"], c.notes.size()) << label;
            // Text and CSV mark each item as JSON does, with the same words.
            std::istringstream text(Lines(run("text")));
            const std::vector<std::vector<std::string>> csv = ParseCsv(run("csv"));
            ASSERT_EQ(csv.size(), report["items"].size() + 1) << label;
            EXPECT_EQ(csv[0], (std::vector<std::string>{"item", "status", "detail"}));
            std::size_t row = 1;
            for (const Json& item : report["items"]) {
                const bool problem = item["problem"].get<bool>();
                const bool note = item["note"].get<bool>();
                const std::string name = item["item"].get<std::string>();
                const std::string detail = item["detail"].get<std::string>();
                std::string line;
                std::getline(text, line);
                EXPECT_EQ(line, std::string(problem ? "PROBLEM " : note ? "note    " : "ok      ") + name + ": " +
                                    detail)
                    << label;
                EXPECT_EQ(csv[row++], (std::vector<std::string>{name, problem ? "problem" : note ? "note" : "ok",
                                                                detail}))
                    << label;
            }
        }
    }
}

// Everything in a folder, files with their bytes: what a refused command
// must leave as it was.
std::map<std::string, std::string> FolderState(const fs::path& at = ".") {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(at)) {
        const fs::file_status status = fs::symlink_status(entry.path());
        std::string what = fs::is_symlink(status) ? "link " + fs::read_symlink(entry.path()).string()
                           : fs::is_regular_file(status) ? "file " + ReadFile(entry.path())
                                                         : "kind " + std::to_string(static_cast<int>(status.type()));
        state[entry.path().lexically_relative(at).string()] = what;
    }
    return state;
}

// A wrong -C or cd: no command makes anything in a folder without users,
// unless a leftover is there that a run would take up as the user file.
TEST(NoUserFile, EveryCommandRefusesTheFolderAndMakesNothing) {
    const std::vector<std::vector<const char*>> lines = {
        {"list"}, {"preview", "30"}, {"ages"}, {"check"}, {"purge", "30"}, {"purge", "30", "--no-backup"},
        {"purge", "30", "--removed-list", "removed.csv"}, {"restore"}, {"restore", "elsewhere/MORVANE-1.USE"},
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line[0] + std::string(" ") + (line.size() > 1 ? line.back() : ""));
        ScratchFolder folder;
        fs::create_directory("elsewhere");
        WriteFile("elsewhere/MORVANE-1.USE", Record(1, "alice", "12-10-2026"));
        WriteFile("MORVANE.NDX", "index");
        const auto before = FolderState();
        TestHost host;
        EXPECT_EQ(Users(line), 53);
        EXPECT_NE(host.errors.find("no user file MORVANE.USE in this folder: " + fs::canonical(folder.path()).string() + ";"),
                  std::string::npos)
            << host.errors;
        EXPECT_EQ(FolderState(), before);
        // A purge or restore that failed says so in its summary line too.
        const bool run = line[0] == std::string("purge") || line[0] == std::string("restore");
        EXPECT_EQ(host.output, run ? FailedLine(fs::canonical(folder.path()).string(), 53) : "");
    }
}

TEST(NoUserFile, ALeftoverARunWouldTakeUpIsTheUsers) {
    for (bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only leftover" : "leftover");
        ScratchFolder folder;
        WriteFile("TEMP.USE", Record(4, "alice", "12-10-2026") + Record(9, "bob", "01-01-2020"));
        if (read_only) fs::permissions("TEMP.USE", fs::perms::owner_write, fs::perm_options::remove);
        TestHost host;
        // What the run would do: take it up, or stop with 75 as the run would.
        EXPECT_EQ(Users({"list"}), read_only ? 75 : 0);
        EXPECT_EQ(Users({"purge", "30", "--max-removed", "100"}), read_only ? 75 : 0) << host.errors;
        if (read_only) {
            EXPECT_FALSE(fs::exists("MORVANE.USE"));
            EXPECT_FALSE(fs::exists("morvane-backups"));
        } else {
            EXPECT_EQ(ReadFile("MORVANE.USE"), Record(1, "alice", "12-10-2026"));
        }
    }
}

// A purge that changes no record has nothing to undo: no backup, and the
// summary says so. One that only renumbers, or drops a partial record,
// changes the file and is backed up.
TEST(Purge, ThatChangesNoRecordTakesNoBackup) {
    struct Case {
        const char* what;
        std::string users;
        bool backup;
    };
    const Case cases[] = {
        {"all kept, numbered 1..n", Record(1, "alice", "12-10-2026") + Record(2, "bob", "12-01-2026"), false},
        {"no user at all", "", false},
        {"all kept, numbers out of order", Record(2, "alice", "12-10-2026") + Record(1, "bob", "12-01-2026"), true},
        {"all kept, a partial record", Record(1, "alice", "12-10-2026") + "partial", true},
        {"one removed", Record(1, "alice", "12-10-2026") + Record(2, "bob", "01-01-2020"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        WriteFile("MORVANE.USE", c.users);
        TestHost host;
        EXPECT_EQ(Users({"purge", "30", "--max-removed", "100"}), 0) << host.errors;
        EXPECT_EQ(fs::exists("morvane-backups"), c.backup);
        EXPECT_EQ(Lines(host.output).find(" backup=none\n") != std::string::npos, !c.backup) << host.output;
        if (!c.backup) {
            EXPECT_EQ(ReadFile("MORVANE.USE"), c.users);
        }
    }
}

// A --removed-list that would land on the application's own files, or on a
// folder, is a usage error before anything changes: the CSV text must never
// take the place of the users.
TEST(RemovedList, OnTheApplicationsOwnFilesIsAUsageErrorBeforeAnythingChanges) {
    const std::vector<std::string> names = {
        "", "app/MORVANE.USE", "app/morvane.use", "app/./MORVANE.USE", "./app/Morvane.Use", "app/MORVANE.NDX",
        "app/TEMP.USE", "app/temp.use", "app", "app/", "app/.", "app/..", "sub",
#ifndef _WIN32
        "app/hard.csv", "link.csv", "alias/MORVANE.USE", "alias/temp.use", "ABSOLUTE/app/MORVANE.USE",
#endif
    };
    for (const std::string& given : names) {
        SCOPED_TRACE("--removed-list '" + given + "'");
        ScratchFolder folder;
        fs::create_directory("app");
        fs::create_directory("sub");
        WriteFile("app/MORVANE.USE", Record(1, "alice", "12-10-2026") + Record(2, "bob", "01-01-2020"));
        WriteFile("app/MORVANE.NDX", "index");
#ifndef _WIN32
        fs::create_hard_link("app/MORVANE.USE", "app/hard.csv");
        fs::create_symlink("app/MORVANE.USE", "link.csv");
        fs::create_directory_symlink("app", "alias");
#endif
        std::string path = given;
        if (path.rfind("ABSOLUTE", 0) == 0) path = fs::canonical(".").string() + path.substr(8);
        const auto before = FolderState();
        TestHost host;
        EXPECT_EQ(Users({"-C", "app", "purge", "30", "--max-removed", "100", "--removed-list", path.c_str()}),
                  users::kExitUsage)
            << host.errors;
        fs::current_path(folder.path());  // -C entered the application's folder
        EXPECT_EQ(FolderState(), before);
        EXPECT_NE(host.errors.find("--removed-list"), std::string::npos) << host.errors;
    }
}

// A name that says by itself it is no file is a usage error before the
// purge opens anything: even a folder without users, or one another run
// holds, gets the usage error.
TEST(RemovedList, ANameThatIsNoFileIsAUsageErrorBeforeAnythingIsOpened) {
    for (const char* given : {"", "app/", "app/.", "..", "."}) {
        SCOPED_TRACE(std::string("--removed-list '") + given + "'");
        ScratchFolder folder;
        TestHost host;
        EXPECT_EQ(Users({"purge", "30", "--removed-list", given}), users::kExitUsage) << host.errors;
        EXPECT_EQ(host.Count(Call::kOpenFolder), 0);
        EXPECT_EQ(host.Count(Call::kChangeFolder), 0);
        EXPECT_NE(host.errors.find("--removed-list"), std::string::npos) << host.errors;
        EXPECT_TRUE(fs::is_empty(folder.path()));
    }
}

// A list that cannot be made, or an empty --backup-dir, stops the purge
// before anything changes; so does a list that fills the disk, since it is
// written before the first change. Nothing half-made stays.
TEST(RemovedList, ThatCannotBeWrittenStopsThePurgeBeforeAnythingChanges) {
    const std::string users = Record(1, "alice", "12-10-2026") + Record(2, "bob", "01-01-2020");
    auto lay_out = [&] {
        WriteFile("MORVANE.USE", users);
        WriteFile("MORVANE.NDX", "index");
    };
    int writes = 0;
    {
        ScratchFolder folder;
        lay_out();
        TestHost host;
        ASSERT_EQ(Users({"purge", "30", "--max-removed", "100", "--removed-list", "removed.csv"}), 0) << host.errors;
        writes = host.Count(Call::kWrite);
    }
    struct Case {
        const char* what;
        std::vector<const char*> options;
        int fail_write;  // the nth write fails with a full disk; 0: none
        int status;
    };
    const Case cases[] = {
        {"a folder that is not there", {"--removed-list", "no/such/folder/removed.csv"}, 0, 76},
        {"an empty backup folder name", {"--backup-dir", ""}, 0, users::kExitUsage},
        {"the disk fills as the list is written", {"--removed-list", "removed.csv"}, writes, 61},
        {"the disk fills as the backup's list is written", {"--removed-list", "removed.csv"}, writes - 1, 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        lay_out();
        const auto before = FolderState();
        TestHost host;
        if (c.fail_write != 0) host.FailAt(Call::kWrite, c.fail_write, platform::Fault::kNoSpace);
        std::vector<const char*> line = {"purge", "30", "--max-removed", "100"};
        line.insert(line.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(Users(line), c.status) << host.errors;
        // The backup folder the purge made may stay, with nothing in it.
        auto after = FolderState();
        if (after.count("morvane-backups") != 0 && after["morvane-backups"].rfind("kind", 0) == 0) {
            after.erase("morvane-backups");
        }
        EXPECT_EQ(after, before);
        // A usage error is no run, and leaves no summary line.
        EXPECT_EQ(host.output, c.status == users::kExitUsage
                                   ? ""
                                   : FailedLine(fs::canonical(folder.path()).string(), c.status));
    }
}

TEST(Check, ReportsAFolderItCannotWrite) {
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", Clean());
#ifdef _WIN32
    // A folder's read-only attribute forbids nothing on Windows: the host's
    // answer is stood in for.
    host.folder_writable = false;
#else
    // Root may write any folder; for root the host's answer is stood in for.
    if (::geteuid() == 0) host.folder_writable = false;
#endif
    fs::permissions(folder.path(), fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(Users({"check", "--today", "2026-12-12"}), users::kExitFound);
    fs::permissions(folder.path(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_NE(host.output.find("PROBLEM replaceable: no: the folder is not writable"), std::string::npos);
}

// Another program that holds the user file past the wait: the 70 a run gets.
TEST(Check, AUserFileHeldByAnotherProgramIsTheErrorARunGets) {
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", Clean());
    for (int n = 1; n <= 2000; ++n) {
        host.FailAt(platform::Call::kLookUp, n, platform::Fault::kSharing);
        host.FailAt(platform::Call::kOpenFile, n, platform::Fault::kSharing);
    }
    EXPECT_EQ(Users({"check", "--today", "2026-12-12"}), users::kExitFound);
    EXPECT_NE(host.output.find("PROBLEM user file: MORVANE.USE: another program holds the file; a purge stops with error "
                               "70 (Permission denied)"),
              std::string::npos)
        << host.output;
    EXPECT_NE(host.output.find("PROBLEM replaceable: no: the user file cannot be examined"), std::string::npos)
        << host.output;
    EXPECT_EQ(host.output.find("error 75"), std::string::npos) << host.output;
}


// Records that test the quoting and the printable rule: a comma, a quote,
// bytes beyond ASCII, an unreadable date, a number beyond 1..n.
std::string Awkward() {
    std::string odd = Record(-3, "x", "1,-01-2026");
    odd[3] = static_cast<char>(0xE9);
    odd[4] = '\0';
    odd[5] = 'y';
    return Record(1, "smith, \"jo\"", DateDaysBefore(40)) + Record(2, "plain", DateDaysBefore(2)) + odd +
           Record(4, "trailing dots...   ", "          ") + Record(5, "", DateDaysBefore(-3));
}

TEST(Formats, CsvAndJsonHoldTheSameRecordsAsText) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", Awkward());
    auto run = [](const char* format) {
        TestHost host;
        EXPECT_EQ(Users({"--format", format, "list", "--keep-days", "30", "--today", "2026-12-12"}), 0);
        return host.output;
    };
    std::istringstream text(Lines(run("text")));
    std::vector<std::vector<std::string>> from_text;
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line, "position number last_date     age fate   data");
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
    };
    while (std::getline(text, line)) {
        line.resize(std::max<std::size_t>(line.size(), 41), ' ');
        from_text.push_back({trim(line.substr(0, 8)), trim(line.substr(9, 6)), line.substr(16, 10),
                             trim(line.substr(27, 6)), trim(line.substr(34, 6)), line.substr(41)});
    }
    std::vector<std::vector<std::string>> csv = ParseCsv(run("csv"));
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv[0], (std::vector<std::string>{"position", "number", "last_date", "age", "fate", "data"}));
    csv.erase(csv.begin());
    Json json = Json::parse(run("json"));
    ASSERT_EQ(from_text.size(), 5u);
    ASSERT_EQ(csv, from_text);
    ASSERT_EQ(json.size(), from_text.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const Json& j = json[i];
        std::vector<std::string> row = {std::to_string(j["position"].get<int>()),
                                        std::to_string(j["number"].get<int>()), j["last_date"],
                                        j["age"].is_null() ? "" : std::to_string(j["age"].get<int>()), j["fate"],
                                        j["data"]};
        EXPECT_EQ(row, from_text[i]);
        std::string bytes = Awkward().substr(i * 45 + 2, 33);
        std::string hex;
        for (unsigned char c : bytes) {
            static const char* digits = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        EXPECT_EQ(j["data_hex"], hex);
    }
    EXPECT_EQ(from_text[0][5], "smith, \"jo\"");
    // Code page 437 by default: 0xE9 is Theta, a NUL a dot, and a name's
    // own trailing dots are its own.
    EXPECT_EQ(from_text[2], (std::vector<std::string>{"3", "-3", "1,-01-2026", "", "keep", "x\u0398.y"}));
    EXPECT_EQ(from_text[3][5], "trailing dots...");
    // And as the tool showed names before code pages.
    TestHost ascii;
    ASSERT_EQ(Users({"--code-page", "ascii", "--format", "json", "list"}), 0);
    Json old = Json::parse(ascii.output);
    EXPECT_EQ(old[2]["data"], "x..y");
    EXPECT_EQ(old[3]["data"], "trailing dots");
    EXPECT_EQ(from_text[4][3], "-3");
}

TEST(Formats, PreviewCountsAgreeInEveryFormat) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", Awkward());
    TestHost json_host;
    ASSERT_EQ(Users({"--format", "json", "preview", "30", "--today", "2026-12-12"}), 0);
    Json preview = Json::parse(json_host.output);
    EXPECT_EQ(preview["today"], "2026-12-12");
    EXPECT_EQ(preview["cutoff"], "2026-11-12");
    EXPECT_EQ(preview["kept"], 4);
    EXPECT_EQ(preview["removed"], 1);
    EXPECT_EQ(preview["undated"], 2);
    ASSERT_EQ(preview["removed_users"].size(), 1u);
    EXPECT_EQ(preview["removed_users"][0]["position"], 1);
    EXPECT_EQ(preview["kept_users"][0], (Json{{"position", 2}, {"number", 2}, {"new_number", 1}}));
    EXPECT_EQ(preview["kept_users"][3], (Json{{"position", 5}, {"number", 5}, {"new_number", 4}}));

    TestHost csv_host;
    ASSERT_EQ(Users({"--format", "csv", "preview", "30", "--today", "2026-12-12"}), 0);
    std::vector<std::vector<std::string>> csv = ParseCsv(csv_host.output);
    ASSERT_EQ(csv.size(), 6u);
    EXPECT_EQ(csv[1][4], "remove");
    EXPECT_EQ(csv[2][4], "keep");
    EXPECT_EQ(csv[2][6], "1");

    TestHost text_host;
    ASSERT_EQ(Users({"preview", "30", "--today", "2026-12-12"}), 0);
    EXPECT_NE(text_host.output.find("kept:     4 (2 of them"), std::string::npos) << text_host.output;
    EXPECT_NE(Lines(text_host.output).find("removed:  1\n"), std::string::npos);
}

// preview reads DAYS as morvane-maint does, so it shows what a typo would do.
TEST(Preview, ReadsDaysAsMorvaneMaintDoes) {
    ScratchFolder folder;
    std::string file;
    for (int age : {5, 20, 40, 400, 1200}) file += Record(1, "u", DateDaysBefore(age));
    WriteFile("MORVANE.USE", file);
    struct Case {
        std::vector<const char*> days;
        int read_as;
        long removed;
    } cases[] = {
        {{"30"}, 30, 3}, {{"3O"}, 3, 5}, {{"1,000"}, 1, 5}, {{"-1"}, -1, 5}, {{"&H1E"}, 30, 3},
        {{"30", "DAYS"}, 30, 3}, {{"1E3"}, 1000, 1}, {{"0"}, 0, 0}, {{"ABC"}, 0, 0},
    };
    for (const Case& c : cases) {
        TestHost host;
        std::vector<const char*> args = {"--format", "json", "preview", "--today", "2026-12-12"};
        args.insert(args.end(), c.days.begin(), c.days.end());
        ASSERT_EQ(Users(args), 0) << c.days[0];
        Json preview = Json::parse(host.output);
        EXPECT_EQ(preview["days"], c.read_as) << c.days[0];
        EXPECT_EQ(preview["removed"], c.removed) << c.days[0];
        EXPECT_EQ(ReadFile("MORVANE.USE"), file);
    }
    TestHost host;
    EXPECT_EQ(Users({"preview", "32768"}), 6);
}

}  // namespace

namespace {

// Every host call of a purge and of a restore failed in turn, in process,
// with the default store and with one shared with another folder, with and
// without a list of removed users: the folder holds the old user file or the
// new one, whole, never the new one beside the old index; a backup's name
// only ever holds a whole copy, and the other folder's backups are left as
// they were; after a failed purge the next one finishes, and after a failed
// restore the next plain restore puts back the same backup. A change is on
// the way back once it is done and only then: the plain restore after it
// undoes it, and after a failed purge a plain restore finds nothing to undo.
class FaultSweep : public ::testing::Test {
protected:
    struct Variant {
        bool restore = false;
        bool shared = false;
        bool removed_list = false;
    };

    void SetUp() override {
        for (int i = 0; i < 3000; ++i) {
            bool stays = i % 3 != 0;
            old_ += Record(i + 1, "user" + std::to_string(i), stays ? "12-01-2026" : "01-01-2020");
            if (stays) new_ += Record(static_cast<int>(new_.size() / 45 + 1), "user" + std::to_string(i), "12-01-2026");
        }
    }

    // top/app is the application folder; with a shared store, top/shared
    // also holds a backup of top/other.
    void LayOut(const Variant& v, const fs::path& top) {
        fs::create_directory(top / "app");
        fs::create_directory(top / "other");
        app_ = (top / "app").generic_string();
        store_ = v.shared ? (top / "shared").generic_string() : app_ + "/morvane-backups";
        WriteFile(top / "app" / "MORVANE.NDX", "index");
        WriteFile(top / "app" / "MORVANE.USE", v.restore ? new_ : old_);
        if (v.shared) {
            WriteFile(top / "other" / "MORVANE.USE", Record(1, "someone else", "01-01-2020") + new_);
            TestHost host;
            ASSERT_EQ(Users({"-C", (top / "other").generic_string().c_str(), "purge", "30", "--max-removed", "100",
                             "--backup-dir", store_.c_str()}),
                      0)
                << host.errors;
            others_ = Snapshot(store_);
        }
        if (v.restore) {
            // The purge whose backup the restore puts back.
            WriteFile(top / "app" / "MORVANE.USE", old_);
            TestHost host;
            ASSERT_EQ(Users(Args(v, {"purge", "30"})), 0) << host.errors;
            ASSERT_EQ(ReadFile(top / "app" / "MORVANE.USE"), new_);
            WriteFile(top / "app" / "MORVANE.NDX", "index");
        }
    }

    std::vector<const char*> Args(const Variant& v, std::vector<const char*> command) {
        std::vector<const char*> args = {"-C", app_.c_str()};
        args.insert(args.end(), command.begin(), command.end());
        if (command[0] == std::string("purge")) args.insert(args.end(), {"--max-removed", "100"});
        if (v.shared) args.insert(args.end(), {"--backup-dir", store_.c_str()});
        if (v.removed_list && command[0] == std::string("purge")) {
            removed_ = app_ + "/../removed.csv";
            args.insert(args.end(), {"--removed-list", removed_.c_str()});
        }
        return args;
    }

    static std::map<std::string, std::string> Snapshot(const std::string& store) {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(store)) {
            files[entry.path().filename().string()] = ReadFile(entry.path());
        }
        return files;
    }

    // "old" or "new", after checking that the folder is whole.
    std::string Whole(const Variant& v, const std::string& where) {
        const std::string& before = v.restore ? new_ : old_;
        const std::string& after = v.restore ? old_ : new_;
        if (fs::exists(store_)) {
            const std::map<std::string, std::string> now = Snapshot(store_);
            for (const auto& [name, content] : others_) {
                EXPECT_TRUE(now.count(name) != 0 && now.at(name) == content) << where << ": " << name << " changed";
            }
            for (const auto& [name, content] : now) {
                if (others_.count(name) != 0 || name.rfind(".partial-", 0) == 0 || !name.ends_with(".USE")) continue;
                EXPECT_TRUE(content == old_ || content == new_) << where << ": " << name << " is not whole";
            }
        }
        std::string content = ReadFile(app_ + "/MORVANE.USE");
        if (content == before) return "old";
        EXPECT_EQ(content, after) << where << ": neither old nor new";
        EXPECT_FALSE(fs::exists(app_ + "/MORVANE.NDX")) << where << ": the new user file beside the old index";
        return "new";
    }

    // Nothing half-made stays after a run that failed with the user file
    // standing: no scratch file, no partial copy in the store or beside a
    // list of removed users.
    void NothingHalfMade(const std::string& where) {
        EXPECT_FALSE(fs::exists(app_ + "/TEMP.USE")) << where;
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(app_).parent_path())) {
            EXPECT_NE(entry.path().filename().string().rfind(".partial-", 0), 0u) << where << ": " << entry.path();
        }
    }

    // Every entry under `top` as LayOut left it, kept once and put back
    // before each stop: the application folders themselves stay (the store
    // knows a folder by its identity, which a folder made anew would not
    // have); what they hold, and everything else under `top`, is made again
    // with its permissions. On Windows, where a file's access list is more
    // than those, each stop lays the folders out anew instead.
    struct Laid {
        fs::path relative;
        bool folder;
        std::string content;
        fs::perms perms;
    };
    std::vector<Laid> laid_;

    void Keep(const fs::path& top) {
        laid_.clear();
        // Parents come before what they hold.
        for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
            const bool folder = it->is_directory();
            laid_.push_back({fs::relative(it->path(), top), folder, folder ? std::string() : ReadFile(it->path()),
                             fs::symlink_status(it->path()).permissions()});
        }
    }

    void PutBack(const fs::path& top) {
        for (const auto& entry : fs::directory_iterator(top)) {
            const std::string name = entry.path().filename().string();
            if (name != "app" && name != "other") {
                fs::remove_all(entry.path());
                continue;
            }
            for (const auto& inner : fs::directory_iterator(entry.path())) fs::remove_all(inner.path());
        }
        for (const Laid& entry : laid_) {
            const fs::path path = top / entry.relative;
            if (entry.folder) {
                fs::create_directory(path);
            } else {
                WriteFile(path, entry.content);
            }
            fs::permissions(path, entry.perms);
        }
    }

    void Sweep(const Variant& v) {
        const std::vector<const char*> command =
            v.restore ? std::vector<const char*>{"restore"} : std::vector<const char*>{"purge", "30"};
#ifdef _WIN32
        constexpr bool kPutBack = false;
#else
        constexpr bool kPutBack = true;
#endif
        std::array<int, static_cast<int>(Call::kCount)> calls{};
        {
            ScratchFolder top;
            LayOut(v, top.path());
            TestHost host;
            ASSERT_EQ(Users(Args(v, command)), 0) << host.errors;
            for (int k = 0; k < static_cast<int>(Call::kCount); ++k) calls[k] = host.Count(static_cast<Call>(k));
        }
        std::optional<ScratchFolder> kept;
        if (kPutBack) {
            kept.emplace();
            LayOut(v, kept->path());
            Keep(kept->path());
        }
        int outcomes[2] = {};
        for (int k = 0; k < static_cast<int>(Call::kCount); ++k) {
            const auto kind = static_cast<Call>(k);
            for (int nth = 1; nth <= calls[k]; ++nth) {
                const std::string where = std::string(v.restore ? "restore" : "purge") +
                                          (v.shared ? " (shared store)" : "") + ": call kind " + std::to_string(k) +
                                          " #" + std::to_string(nth);
                std::optional<ScratchFolder> fresh;
                if (kPutBack) {
                    PutBack(kept->path());
                } else {
                    fresh.emplace();
                    LayOut(v, fresh->path());
                }
                int status;
                std::string errors;
                std::string output;
                {
                    TestHost host;
                    host.FailAt(kind, nth, platform::Fault::kIo);
                    status = Users(Args(v, command));
                    errors = host.errors;
                    output = host.output;
                }
                EXPECT_TRUE(status == 0 || status > users::kExitGuard) << where << " status " << status;
                // One summary line either way: a failed run's says so (its
                // folder as given when it could not be told otherwise); a
                // done run's never does, whatever failed after the change
                // (unless the line itself could not be written).
                if (status != 0) {
                    EXPECT_TRUE(output == FailedLine(fs::canonical(app_).string(), status) ||
                                output == FailedLine(app_, status))
                        << where << ": " << output;
                } else if (!output.empty()) {
                    EXPECT_EQ(output.find("status="), std::string::npos) << where << ": " << output;
                    // The folder as the host writes it, or as given (Windows
                    // keeps the given slashes).
                    EXPECT_TRUE(output.rfind("2026-12-12T12:00:00 folder=" + fs::canonical(app_).string() + " ", 0) == 0 ||
                                output.rfind("2026-12-12T12:00:00 folder=" + app_ + " ", 0) == 0)
                        << where << ": " << output;
                    EXPECT_EQ(Lines(output).find('\n'), Lines(output).size() - 1) << where << ": " << output;
                }
                const std::string outcome = Whole(v, where);
                ++outcomes[outcome == "new" ? 1 : 0];
                if (outcome == "old") NothingHalfMade(where);
                if (!v.restore) {
                    // Once the user file is replaced the purge is done; it
                    // is done only then, with its list of removed users in
                    // place.
                    EXPECT_EQ(status == 0, outcome == "new") << where << " status " << status;
                    if (v.removed_list && outcome == "old") {
                        EXPECT_FALSE(fs::exists(removed_)) << where;
                    }
                    if (v.removed_list && outcome == "new" && !fs::exists(removed_)) {
                        // Put in place after the replacement, where nothing
                        // may fail the purge: the whole list stays under the
                        // staged name the note gives.
                        const std::size_t at = errors.find("the whole list is in ");
                        ASSERT_NE(at, std::string::npos) << where << ": " << errors;
                        std::string staged = errors.substr(at + 21);
                        staged = staged.substr(0, staged.find_first_of("\r\n"));  // CR LF on Windows
                        EXPECT_TRUE(fs::path(staged).filename().string().starts_with(".partial-removed.csv."))
                            << where << ": " << staged;
                        EXPECT_NE(ReadFile(staged).find("position"), std::string::npos) << where << ": " << staged;
                        fs::remove(staged);
                    }
                }
                if (status == 0) {
                    EXPECT_EQ(outcome, "new") << where << ": reported done, not done";
                    // Done is on the way back: a plain restore undoes it.
                    TestHost host;
                    EXPECT_EQ(Users(Args(v, {"restore"})), 0) << where << " " << host.errors;
                    EXPECT_EQ(ReadFile(app_ + "/MORVANE.USE"), v.restore ? new_ : old_) << where;
                    continue;
                }
                if (!v.restore) {
                    // A purge that did not happen left nothing to undo: a
                    // plain restore finds no backup rather than putting back
                    // the file as it is and saying it restored it.
                    TestHost host;
                    EXPECT_EQ(Users(Args(v, {"restore"})), 53) << where << " " << host.output;
                    EXPECT_EQ(ReadFile(app_ + "/MORVANE.USE"), old_) << where;
                }
                // The failure put right: the next plain run finishes the job.
                {
                    TestHost host;
                    EXPECT_EQ(Users(Args(v, command)), 0) << where << " " << host.errors;
                    EXPECT_EQ(ReadFile(app_ + "/MORVANE.USE"), v.restore ? old_ : new_) << where;
                    EXPECT_FALSE(fs::exists(app_ + "/MORVANE.NDX")) << where;
                    if (v.removed_list) {
                        EXPECT_TRUE(fs::exists(removed_)) << where;
                    }
                }
                // And the plain restore after that undoes it.
                TestHost host;
                EXPECT_EQ(Users(Args(v, {"restore"})), 0) << where << " " << host.errors;
                EXPECT_EQ(ReadFile(app_ + "/MORVANE.USE"), v.restore ? new_ : old_) << where;
            }
        }
        EXPECT_GT(outcomes[0], 0);
        EXPECT_GT(outcomes[1], 0);
    }

    std::string old_;
    std::string new_;
    std::string app_;
    std::string store_;
    std::string removed_;
    std::map<std::string, std::string> others_;
};

TEST_F(FaultSweep, Purge) { Sweep({false, false, false}); }
TEST_F(FaultSweep, Restore) { Sweep({true, false, false}); }
TEST_F(FaultSweep, PurgeIntoASharedStoreWithARemovedList) { Sweep({false, true, true}); }
TEST_F(FaultSweep, RestoreFromASharedStore) { Sweep({true, true, false}); }

}  // namespace
