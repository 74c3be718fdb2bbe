// morvane-users' output: names from the application's code page, CSV cells
// no spreadsheet runs as a formula, ISO dates and positions for programs,
// complete preview rows, output written as it is made, and the report.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

// The TestHost is made before the run so the run's output lands in host.output; a wrong status
// fails the test but the output is still returned, with the run's errors shown in the failure
// message.
std::string Output(std::vector<const char*> args, int status = 0) {
    TestHost host;
    EXPECT_EQ(Users(args), status) << host.errors;
    return host.output;
}


// Names as a DOS application wrote them, in code page 437.
std::string DosNames() {
    // Record 3's name is nine bytes with control bytes and an escape sequence, then 20 NUL bytes;
    // the expected "ctl..[2J." shows each control byte becoming a dot and the trailing NULs being
    // dropped.
    return Record(1, "Ren\x82" "e B\x84" "cker", "12-01-2026") + Record(2, "\xC9\xCD\xCDSysOp\xCD\xCD\xBB", "01-05-2026") +
           Record(3, std::string("ctl\x01\x1B[2J\x7F", 9) + std::string(20, '\0'), "11-11-2026");
}

TEST(CodePage, NamesAreDecodedInEveryFormat) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", DosNames());
    // One case per --code-page value, with the three names as each format must show them.
    struct Case {
        const char* page;  // nullptr: the default
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, {"Renée Bäcker", "╔══SysOp══╗", "ctl..[2J."}},
        {"437", {"Renée Bäcker", "╔══SysOp══╗", "ctl..[2J."}},
        {"850", {"Renée Bäcker", "╔══SysOp══╗", "ctl..[2J."}},
        {"1252", {"Ren‚e B„cker", "ÉÍÍSysOpÍÍ»", "ctl..[2J."}},
        {"ascii", {"Ren.e B.cker", "...SysOp", "ctl..[2J"}},
    };
    for (const Case& c : cases) {
        std::vector<const char*> page;
        if (c.page) page = {"--code-page", c.page};
        // The page option goes after --format and before the command, and --today fixes the date
        // so every run sees the same records.
        auto run = [&](const char* format) {
            std::vector<const char*> args = {"--format", format};
            args.insert(args.end(), page.begin(), page.end());
            args.insert(args.end(), {"list", "--today", "2026-12-12"});
            return Output(args);
        };
        Json json = Json::parse(run("json"));
        std::vector<std::vector<std::string>> csv = ParseCsv(run("csv"));
        const std::string text = Lines(run("text"));
        ASSERT_EQ(json.size(), 3u);
        // CSV has a header row, so three records give four rows.
        ASSERT_EQ(csv.size(), 4u);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string label = std::string(c.page ? c.page : "default") + " record " + std::to_string(i + 1);
            EXPECT_EQ(json[i]["data"], c.names[i]) << label;
            // Column 5 of a list row is the name; the row index is shifted by one for the header.
            EXPECT_EQ(csv[i + 1][5], c.names[i]) << label;
            // Lines turns the host's line ends into '\n', so a text line is matched as a space,
            // the name, then the line end.
            EXPECT_NE(text.find(" " + c.names[i] + "\n"), std::string::npos) << label << "\n" << text;
        }
        // The stored bytes stay at hand, whatever the page.
        EXPECT_EQ(json[0]["data_hex"].get<std::string>().substr(0, 14), "52656e82652042");
        // Nothing raw from the file reaches a terminal.
        for (char ch : text) EXPECT_FALSE(ch == '\x1B' || ch == '\x01' || ch == '\x7F' || ch == '\0') << c.names[0];
    }
}

TEST(CodePage, AnUnknownPageIsAUsageError) {
    // Names are matched exactly: "ascii" is accepted but "ASCII" is not, and a prefix, a suffix or
    // an empty name is refused before any output is written.
    for (const char* page : {"cp437", "utf-8", "", "437x", "ASCII"}) {
        TestHost host;
        ScratchFolder folder;
        WriteFile("MORVANE.USE", DosNames());
        EXPECT_EQ(Users({"--code-page", page, "list"}), users::kExitUsage) << page;
        EXPECT_EQ(host.output, "") << page;
    }
}

// Names chosen by the application's users, who are not to be trusted.
std::string Hostile() {
    // Each name begins as a spreadsheet formula or a tab, or holds a comma and quotes; record 7 is
    // dated after today, and record -8 has a negative number and a date that begins with '-'.
    return Record(1, "=HYPERLINK(\"http://x\",\"y\")", "01-01-2020") + Record(2, "+1+2", "01-01-2020") +
           Record(3, "-2+3", "12-10-2026") + Record(4, "@SUM(A1)", "01-01-2020") +
           Record(5, "\tTAB", "12-11-2026") + Record(6, "plain, \"quoted\"", "01-01-2020") +
           Record(7, "future", "01-01-2027") + Record(-8, "=1", "-1-01-2026");
}

// Every cell of a CSV, checked: none begins as a formula; one that begins
// with '-' is a whole number the tool wrote.
void ExpectNoFormula(const std::string& csv, const std::string& label) {
    // ParseCsv undoes the quoting, so each cell is checked as a spreadsheet would read it.
    for (const auto& row : ParseCsv(csv)) {
        for (const std::string& cell : row) {
            // An empty cell has no first character to check.
            if (cell.empty()) continue;
            EXPECT_EQ(std::string("=+@\t\r").find(cell[0]), std::string::npos) << label << ": " << cell;
            // "-8" passes because the rest is digits; "-2+3" would fail, since '+' is not a digit.
            if (cell[0] == '-') {
                EXPECT_EQ(cell.find_first_not_of("0123456789", 1), std::string::npos) << label << ": " << cell;
            }
        }
    }
}

TEST(SafeCsv, NoCellOfAnyCsvIsAFormula) {
    TestHost host;
    ScratchFolder folder;
    WriteFile("MORVANE.USE", Hostile());
    for (std::vector<const char*> args : std::vector<std::vector<const char*>>{
             {"list", "--today", "2026-12-12"},
             {"list", "--keep-days", "30", "--today", "2026-12-12"},
             {"preview", "30", "--today", "2026-12-12"},
             {"ages", "--today", "2026-12-12"},
             {"check", "--today", "2026-12-12"}}) {
        // With --format csv put first, args[2] is the command name, which labels any failure.
        args.insert(args.begin(), {"--format", "csv"});
        host.output.clear();
        const int status = Users(args);
        // check may end with kExitFound on this file, for example because of the date after today.
        EXPECT_TRUE(status == 0 || status == users::kExitFound) << args[2];
        ExpectNoFormula(host.output, args[2]);
    }
    host.output.clear();
    // The comma operator runs the list first, then takes what it wrote.
    const std::string list = (Users({"--format", "csv", "list", "--today", "2026-12-12"}), host.output);
    const std::vector<std::vector<std::string>> rows = ParseCsv(list);
    EXPECT_EQ(rows[1][5], "'=HYPERLINK(\"http://x\",\"y\")");
    EXPECT_EQ(rows[2][5], "'+1+2");
    EXPECT_EQ(rows[3][5], "'-2+3");
    EXPECT_EQ(rows[4][5], "'@SUM(A1)");
    // The tab has already become a dot, so the name needs no leading quote.
    EXPECT_EQ(rows[5][5], ".TAB");  // a control byte is a dot before it is a cell
    EXPECT_EQ(rows[6][5], "plain, \"quoted\"");
    // Row 8 is record -8: its number stays a bare whole number, while its date, which begins with
    // '-', gets the quote.
    EXPECT_EQ(rows[8][1], "-8");
    EXPECT_EQ(rows[8][2], "'-1-01-2026");
    // In the raw text the quoted cell is wrapped in quotes and its inner quotes are doubled.
    EXPECT_NE(list.find("\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""), std::string::npos) << list;

    // The lists of removed users a purge writes, beside the backup and where
    // asked.
    ASSERT_EQ(Users({"purge", "30", "--max-removed", "100", "--removed-list", "removed.csv"}), 0) << host.errors;
    ExpectNoFormula(ReadFile("removed.csv"), "--removed-list");
    // Each CSV written beside the backup must match the --removed-list file byte for byte.
    for (const auto& entry : fs::directory_iterator("morvane-backups")) {
        if (entry.path().extension() == ".csv") {
            EXPECT_EQ(ReadFile(entry.path()), ReadFile("removed.csv"));
        }
    }
    EXPECT_NE(ReadFile("removed.csv").find("'@SUM(A1)"), std::string::npos);
}

TEST(Json, RecordsCarryAnIsoDate) {
    struct Case {
        const char* stored;
        const char* last_seen;  // nullptr: null
    } cases[] = {
        {"04-28-2026", "2026-04-28"}, {"12-31-1999", "1999-12-31"}, {"02-29-2024", "2024-02-29"},
        // A day beyond its month counts on, as the purge counts it.
        {"02-30-1990", "1990-03-02"}, {"01-00-2026", "2025-12-31"},
        {"13-01-2026", nullptr},      {"          ", nullptr},      {"00-00-0000", nullptr},
    };
    // Every record has number 1; only the dates matter here.
    std::string file;
    for (const Case& c : cases) file += Record(1, "x", c.stored);
    ScratchFolder folder;
    WriteFile("MORVANE.USE", file);
    // The list runs with --today set; the preview runs with today in 2060 and one day kept, so
    // every readable date is old enough to go.
    Json list = Json::parse(Output({"--format", "json", "list", "--today", "2026-12-12"}));
    // Far enough back that every dated record goes.
    Json preview = Json::parse(Output({"--format", "json", "preview", "--today", "2060-01-01", "1"}));
    ASSERT_EQ(list.size(), std::size(cases));
    std::size_t removed = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // "02-30-1990" gives 1990-03-02 because February 1990 has 28 days and day 30 is two past
        // its end; "01-00-2026" is one day before January 1, which is 2025-12-31.
        const Json expected = cases[i].last_seen ? Json(cases[i].last_seen) : Json(nullptr);
        EXPECT_EQ(list[i]["last_seen"], expected) << cases[i].stored;
        // last_date keeps the stored text as it is, even when it cannot be read.
        EXPECT_EQ(list[i]["last_date"], cases[i].stored);
        // Only dated records are removed, so the index into removed_users advances only for them.
        if (cases[i].last_seen) {
            EXPECT_EQ(preview["removed_users"][removed]["last_seen"], expected) << cases[i].stored;
            ++removed;
        }
    }
    EXPECT_EQ(preview["removed_users"].size(), removed);
}

TEST(Check, JsonGivesEveryPositionAsAnArray) {
    std::string file;
    std::vector<int> undated, future;
    // Even positions are undated (15 records); odd multiples of 5, that is 5, 15 and 25, are dated
    // after today; the rest are dated in the past.
    for (int i = 1; i <= 30; ++i) {
        if (i % 2 == 0) {
            file += Record(i, "u", "          ");
            undated.push_back(i);
        } else if (i % 5 == 0) {
            file += Record(i, "u", "01-01-2030");
            future.push_back(i);
        } else {
            // Position 3 is stored with number 77, so it is the only number out of place.
            file += Record(i == 3 ? 77 : i, "u", "12-01-2026");
        }
    }
    ScratchFolder folder;
    WriteFile("MORVANE.USE", file);
    Json check = Json::parse(Output({"--format", "json", "check", "--today", "2026-12-12"}, users::kExitFound));
    std::map<std::string, Json> items;
    // Items are keyed by name so that each finding can be looked up.
    for (const Json& item : check["items"]) items[item["item"]] = item;
    EXPECT_EQ(items["undated"]["positions"], Json(undated));
    EXPECT_EQ(items["future"]["positions"], Json(future));
    EXPECT_EQ(items["numbers"]["positions"], Json(std::vector<int>{3}));
    // A finding with no positions gives an empty array, not null.
    EXPECT_EQ(items["leftover"]["positions"], Json::array());
    // The prose stays for people, cut short.
    EXPECT_NE(items["undated"]["detail"].get<std::string>().find("15 records"), std::string::npos);
}

TEST(Preview, CsvRowsAreCompleteAndMatchList) {
    ScratchFolder folder;
    WriteFile("MORVANE.USE", DosNames() + Hostile());
    // With --keep-days the list has a fate column, which the preview rows must repeat.
    const auto list = ParseCsv(Output({"--format", "csv", "list", "--keep-days", "30", "--today", "2026-12-12"}));
    const auto preview = ParseCsv(Output({"--format", "csv", "preview", "30", "--today", "2026-12-12"}));
    ASSERT_EQ(preview.size(), list.size());
    EXPECT_EQ(preview[0], (std::vector<std::string>{"position", "number", "last_date", "age", "fate", "data",
                                                    "new_number"}));
    int next = 0;
    for (std::size_t i = 1; i < preview.size(); ++i) {
        std::vector<std::string> row = list[i];
        // Kept rows are numbered from 1 in file order; a removed row's new_number cell is empty.
        row.push_back(row[4] == "keep" ? std::to_string(++next) : "");
        EXPECT_EQ(preview[i], row) << i;
    }
    EXPECT_GT(next, 0);
}

// A long list reaches standard output in pieces as it is made, not as one
// text built whole.
TEST(Streaming, ListAndPreviewWriteAsTheyGo) {
    std::string file;
    // Odd records are recent and kept, even ones are from 2020 and removed, so the list and the
    // preview both have thousands of rows.
    for (int i = 1; i <= 6000; ++i) file += Record(i, "user " + std::to_string(i), i % 2 ? "12-01-2026" : "01-01-2020");
    ScratchFolder folder;
    WriteFile("MORVANE.USE", file);
    for (const char* format : {"text", "csv", "json"}) {
        for (std::vector<const char*> command : std::vector<std::vector<const char*>>{
                 {"list", "--today", "2026-12-12"}, {"preview", "30", "--today", "2026-12-12"}}) {
            TestHost host;
            command.insert(command.begin(), {"--format", format});
            ASSERT_EQ(Users(command), 0);
            // More than two write calls shows the output was not handed over as a single block.
            EXPECT_GT(host.Count(Call::kWriteOutput), 2) << format << " " << command[2];
            if (std::string(format) == "json") {
                Json parsed;
                // Written in pieces, the JSON must still parse as one document.
                EXPECT_NO_THROW(parsed = Json::parse(host.output)) << command[2];
            }
        }
    }
}

// The report's numbers are ages' and check's own.
TEST(Report, CurveAgreesWithTheTableAndTheGuard) {
    std::string file;
    // Ages 0, 7, ..., 994 give 143 dated records; the undated one makes 144.
    for (int age = 0; age < 1000; age += 7) {
        std::chrono::year_month_day d{std::chrono::sys_days{std::chrono::year{2026} / 12 / 12} - std::chrono::days{age}};
        char text[16];
        // Dates are stored as MM-DD-YYYY, the same form the other tests' Record takes.
        std::snprintf(text, sizeof text, "%02u-%02u-%04d", static_cast<unsigned>(d.month()),
                      static_cast<unsigned>(d.day()), static_cast<int>(d.year()));
        file += Record(1, "u", text);
    }
    file += Record(1, "undated", "          ");
    ScratchFolder folder;
    WriteFile("MORVANE.USE", file);
    // Each record is 45 bytes, so the count includes the undated record.
    const auto records = static_cast<long>(file.size() / 45);
    TestHost host;
    userfiles::Folder here;
    // The records are read through the library directly, and the same records feed both counts.
    const users::Users read = users::ReadUsers(here);
    // The result holds one kept count per day count from 1 to 730, at index days minus 1.
    const std::vector<long> kept = users::KeptByDays(read.records, std::chrono::year{2026} / 12 / 12, 730);
    ASSERT_EQ(kept.size(), 730u);
    for (int days = 1; days <= 730; ++days) {
        const users::FateCounts counts =
            users::CountFates(read.records, static_cast<std::int16_t>(days), std::chrono::year{2026} / 12 / 12);
        ASSERT_EQ(kept[static_cast<std::size_t>(days - 1)], counts.kept) << days;
        // Every record, the undated one included, is counted as either kept or removed at each day
        // count.
        ASSERT_EQ(counts.kept + counts.removed, records);
    }
}

TEST(Report, WritesThePageWhereAskedAndNeverOverAUserFile) {
    TestHost host;
    ScratchFolder folder;
    const fs::path root = fs::current_path();
    WriteFile("MORVANE.USE", Hostile());
    fs::create_directory("app");
    WriteFile("app/MORVANE.USE", Hostile());
    // -C enters the application's folder; FILE is taken where the command
    // was started.
    ASSERT_EQ(Users({"-C", "app", "report", "--today", "2026-12-12", "--output", "page.html"}), 0) << host.errors;
    // -C changed the process's current folder; returning to root makes the relative reads below
    // look where the command was started.
    fs::current_path(root);
    const std::string page = ReadFile("page.html");
    // rfind at position 0 checks that the page begins with the doctype.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<dd id=\"today\">2026-12-12</dd>"), std::string::npos);
    // Hostile() holds eight records.
    EXPECT_NE(page.find("<dd id=\"users\">8</dd>"), std::string::npos);
    EXPECT_EQ(host.output, "");
    // The page is written relative to the starting folder, not the one -C entered.
    EXPECT_FALSE(fs::exists("app/page.html"));
    // Each name is a user file in either folder, in any letter case, a scratch or backup file, the
    // index, empty, or a folder.
    for (const char* name : {"MORVANE.USE", "morvane.use", "app/MORVANE.USE", "TEMP.USE", "morvane-backups/X.USE",
                             "MORVANE.NDX", "", "app/", ".", "..", "b/MORVANE-20261201-030000.removed.csv"}) {
        host.errors.clear();
        EXPECT_EQ(Users({"-C", "app", "report", "--output", name}), users::kExitUsage) << name;
        fs::current_path(root);
        EXPECT_NE(host.errors.find("--output"), std::string::npos) << name;
    }
    // Neither refused run nor the report changed the user files.
    EXPECT_EQ(ReadFile("MORVANE.USE"), Hostile());
    EXPECT_EQ(ReadFile("app/MORVANE.USE"), Hostile());
}

}  // namespace
