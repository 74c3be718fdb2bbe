// textout: the code pages against their charts (and, where it is installed,
// against iconv), safe CSV cells, JSON strings and the report page.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "textout/textout.hpp"

namespace {

using textout::CodePage;

// Copies the text into bytes for the byte-taking calls; a case built with an explicit length keeps
// its embedded NULs.
std::vector<unsigned char> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Read off the printed charts, a few from every region of each: letters,
// box drawing, Greek and mathematics, the last byte, and the bytes where
// 437 and 850 part.
TEST(CodePages, AgreeWithTheirCharts) {
    // One entry read off a chart; a shows of 0 can serve as the "no character" mark because no
    // chart entry here expects U+0000.
    struct Case {
        CodePage page;
        unsigned char byte;
        char32_t shows;  // 0: a dot
    } cases[] = {
        {CodePage::k437, 0x41, U'A'},    {CodePage::k437, 0x7E, U'~'},    {CodePage::k437, 0x80, U'Ç'},
        {CodePage::k437, 0x82, U'é'},    {CodePage::k437, 0x84, U'ä'},    {CodePage::k437, 0x8E, U'Ä'},
        {CodePage::k437, 0x99, U'Ö'},    {CodePage::k437, 0x9B, U'¢'},    {CodePage::k437, 0x9E, U'₧'},
        {CodePage::k437, 0xA9, U'⌐'},    {CodePage::k437, 0xB0, U'░'},    {CodePage::k437, 0xB3, U'│'},
        {CodePage::k437, 0xBB, U'╗'},    {CodePage::k437, 0xC9, U'╔'},    {CodePage::k437, 0xCD, U'═'},
        {CodePage::k437, 0xDB, U'█'},    {CodePage::k437, 0xE0, U'α'},    {CodePage::k437, 0xE1, U'ß'},
        {CodePage::k437, 0xE6, U'µ'},    {CodePage::k437, 0xEC, U'∞'},    {CodePage::k437, 0xF9, U'∙'},
        {CodePage::k437, 0xFA, U'·'},    {CodePage::k437, 0xFE, U'■'},    {CodePage::k437, 0xFF, U'\u00A0'},
        {CodePage::k850, 0x82, U'é'},    {CodePage::k850, 0x9B, U'ø'},    {CodePage::k850, 0x9D, U'Ø'},
        {CodePage::k850, 0x9E, U'×'},    {CodePage::k850, 0xA9, U'®'},    {CodePage::k850, 0xB5, U'Á'},
        {CodePage::k850, 0xB8, U'©'},    {CodePage::k850, 0xBD, U'¢'},    {CodePage::k850, 0xC6, U'ã'},
        {CodePage::k850, 0xCF, U'¤'},    {CodePage::k850, 0xD0, U'ð'},    {CodePage::k850, 0xD5, U'ı'},
        {CodePage::k850, 0xE7, U'þ'},    {CodePage::k850, 0xEE, U'¯'},    {CodePage::k850, 0xF0, U'\u00AD'},
        {CodePage::k850, 0xF2, U'‗'},    {CodePage::k850, 0xF3, U'¾'},    {CodePage::k850, 0xFF, U'\u00A0'},
        {CodePage::k1252, 0x80, U'€'},   {CodePage::k1252, 0x81, 0},      {CodePage::k1252, 0x85, U'…'},
        {CodePage::k1252, 0x8A, U'Š'},   {CodePage::k1252, 0x8D, 0},      {CodePage::k1252, 0x8F, 0},
        {CodePage::k1252, 0x90, 0},      {CodePage::k1252, 0x93, U'“'},   {CodePage::k1252, 0x96, U'–'},
        {CodePage::k1252, 0x99, U'™'},   {CodePage::k1252, 0x9D, 0},      {CodePage::k1252, 0x9F, U'Ÿ'},
        {CodePage::k1252, 0xA0, U'\u00A0'}, {CodePage::k1252, 0xE9, U'é'}, {CodePage::k1252, 0xFF, U'ÿ'},
        {CodePage::kAscii, 0x41, U'A'},  {CodePage::kAscii, 0x82, 0},     {CodePage::kAscii, 0xFF, 0},
    };
    // Each failure names the byte in hex and the page's enum value, and EXPECT lets the loop go
    // on, so one run reports every mismatching entry.
    for (const Case& c : cases) {
        std::optional<char32_t> got = textout::CharacterOf(c.byte, c.page);
        if (c.shows == 0) {
            EXPECT_FALSE(got.has_value()) << std::hex << int(c.byte) << " in page " << int(c.page);
        } else {
            // Comparing whole optionals makes a missing character fail as surely as a wrong one.
            EXPECT_EQ(got, std::optional<char32_t>(c.shows)) << std::hex << int(c.byte) << " in page " << int(c.page);
        }
    }
}

// Two checks on all four pages: the C0 bytes and 0x7F give no character, and no byte at all, high
// bytes included, maps to a C0 or C1 control code point, so decoded text cannot carry a raw
// control.
TEST(CodePages, ControlBytesAreNeverShownRaw) {
    for (CodePage page : {CodePage::k437, CodePage::k850, CodePage::k1252, CodePage::kAscii}) {
        for (int b = 0; b < 0x20; ++b) EXPECT_FALSE(textout::CharacterOf(static_cast<unsigned char>(b), page)) << b;
        EXPECT_FALSE(textout::CharacterOf(0x7F, page));
        // The full sweep judges the character produced, not the byte: a page sending some high
        // byte to U+0085, say, fails here even though that byte is no control byte.
        for (int b = 0; b < 256; ++b) {
            std::optional<char32_t> c = textout::CharacterOf(static_cast<unsigned char>(b), page);
            // No C0 or C1 control, whatever the page makes of a byte.
            if (c) {
                // The refused ranges are U+0000-U+001F and U+007F-U+009F; U+00A0, which 0xFF gives
                // in 437 and 850, lies just past them and is allowed.
                EXPECT_FALSE(*c < 0x20 || (*c >= 0x7F && *c < 0xA0)) << b;
            }
        }
    }
}

// The system's iconv as an oracle, where it is installed: every byte of the
// upper half, one per line, each page.
TEST(CodePages, AgreeWithIconv) {
#ifdef _WIN32
    GTEST_SKIP() << "no iconv program on Windows";
#else
    // std::system returns nonzero when the shell cannot run iconv, so a machine without it skips
    // the test instead of failing it.
    if (std::system("iconv --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no iconv program here";
    namespace fs = std::filesystem;
    // A random suffix keeps concurrent test runs from sharing one scratch folder.
    const fs::path dir = fs::temp_directory_path() / ("textout-iconv-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    // Each page paired with the name iconv knows it by.
    struct Page {
        CodePage page;
        const char* name;
    } pages[] = {{CodePage::k437, "CP437"}, {CodePage::k850, "CP850"}, {CodePage::k1252, "CP1252"}};
    for (const Page& p : pages) {
        std::string in;
        std::vector<int> bytes;
        // Only defined bytes go in, each followed by a newline, and bytes records them in order,
        // so the nth output line belongs to bytes[n] even where undefined bytes were skipped.
        for (int b = 0x80; b < 0x100; ++b) {
            // iconv refuses the bytes the chart leaves undefined.
            if (!textout::CharacterOf(static_cast<unsigned char>(b), p.page)) continue;
            bytes.push_back(b);
            in += static_cast<char>(b);
            in += '\n';
        }
        // 1252 leaves five upper-half bytes undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D, all dots in
        // the chart test), so 128 - 5 = 123; 437 and 850 define all 128.
        EXPECT_EQ(bytes.size(), p.page == CodePage::k1252 ? 123u : 128u);
        { std::ofstream(dir / "in", std::ios::binary) << in; }
        // Each path sits in single quotes so the shell takes it as one word; iconv's UTF-8 goes to
        // a file that is read back line by line.
        const std::string command = "iconv -f " + std::string(p.name) + " -t UTF-8 '" + (dir / "in").string() +
                                    "' > '" + (dir / "out").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream out(dir / "out", std::ios::binary);
        std::string line;
        for (int b : bytes) {
            // getline drops the newline, leaving exactly iconv's UTF-8 for one byte; the ASSERT
            // ends the test if iconv wrote fewer lines than there are bytes.
            ASSERT_TRUE(std::getline(out, line)) << p.name;
            EXPECT_EQ(textout::DecodeText(std::vector<unsigned char>{static_cast<unsigned char>(b)}, p.page), line)
                << p.name << " byte " << std::hex << b;
        }
    }
    fs::remove_all(dir);
#endif
}

// Whole names as the application stores them. "\x82" "e" is split into two literals because \x82e
// would read as one hex escape. Trailing blanks and NULs go (12 blanks and 4 NULs after Bäcker),
// while a NUL or control inside a name becomes a dot, so the ESC of \x1B[2J cannot reach a
// terminal. An undefined byte is a dot too, as 0x81 is in 1252. Under the code pages trailing dots
// stay; under ascii they are trimmed with the blanks and each high byte is a dot.
TEST(DecodeText, NamesAsTheApplicationShowsThem) {
    // bytes is a std::string so embedded NULs survive when a case gives an explicit length, as
    // "a\0b" does with 3.
    struct Case {
        CodePage page;
        std::string bytes;
        std::string text;
    } cases[] = {
        {CodePage::k437, std::string("Ren\x82" "e B\x84" "cker") + std::string(12, ' ') + std::string(4, '\0'),
         "Renée Bäcker"},
        {CodePage::k437, "\xC9\xCD\xCDSysOp\xCD\xCD\xBB", "╔══SysOp══╗"},
        {CodePage::k850, "Bj\x9Brn \x9D", "Bjørn Ø"},
        {CodePage::k1252, "Fran\xE7ois \x80\x81", "François €."},
        // Control bytes inside a name are dots; trailing dots are the name's.
        {CodePage::k437, std::string("a\x01" "b\x7F" "c\x1B[2J", 9), "a.b.c.[2J"},
        {CodePage::k437, std::string("a\0b", 3), "a.b"},
        {CodePage::k437, "trailing dots...   ", "trailing dots..."},
        {CodePage::k437, "x \xFF", "x \u00A0"},
        {CodePage::k437, std::string(33, ' '), ""},
        {CodePage::k437, "", ""},
        // ascii: the dots the tools always showed, trailing dots trimmed.
        {CodePage::kAscii, std::string("Ren\x82" "e B\x84" "cker   \0\0", 17), "Ren.e B.cker"},
        {CodePage::kAscii, "trailing dots...   ", "trailing dots"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textout::DecodeText(Bytes(c.bytes), c.page), c.text) << c.text;
    }
}

// Only the exact names are accepted: case counts (ASCII fails), a cp prefix or trailing blank
// fails, and an unlisted page such as 1251 gives no value.
TEST(CodePages, Names) {
    EXPECT_EQ(textout::CodePageNamed("437"), CodePage::k437);
    EXPECT_EQ(textout::CodePageNamed("850"), CodePage::k850);
    EXPECT_EQ(textout::CodePageNamed("1252"), CodePage::k1252);
    EXPECT_EQ(textout::CodePageNamed("ascii"), CodePage::kAscii);
    for (const char* name : {"", "cp437", "ASCII", "utf-8", "437 ", "1251"}) EXPECT_FALSE(textout::CodePageNamed(name)) << name;
}

// Valid sequences, four-byte ones included, pass unchanged; every byte of an invalid sequence
// becomes its own U+FFFD, so the overlong C0 AF gives two, the surrogate ED A0 80 three, F4 90 80
// 80 (past U+10FFFF) four, and a lone lead byte C3 at the end one.
TEST(ValidUtf8, ReplacesEachBadByte) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"B\xC3\xA4" "cker", "Bäcker"},
        {"\xE2\x95\x94", "╔"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xC3", "\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},          // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(textout::ValidUtf8(c.in), c.out) << c.in;
}

// A cell whose first character is =, +, -, @ or a tab gets a leading apostrophe so a spreadsheet
// reads it as text; a cell holding a comma, quote, CR or LF is wrapped in quotes with inner quotes
// doubled. Both apply to "\rx": apostrophe first, then quoting. Only the first character counts,
// so a=b and " =x" stay as they are, and a leading apostrophe is not doubled.
TEST(CsvCell, NeutralisesFormulasAndQuotesAsRfc4180) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"=1+2", "'=1+2"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"smith, \"jo\"", "\"smith, \"\"jo\"\"\""},
        {"a=b", "a=b"},
        {"'quoted", "'quoted"},
        {" =x", " =x"},
        {"line\nbreak", "\"line\nbreak\""},
        {"Bäcker", "Bäcker"},
    };
    for (const Case& c : cases) EXPECT_EQ(textout::CsvCell(c.in), c.out) << c.in;
    // CsvNumber adds no apostrophe despite the minus sign, so a count written through it stays a
    // number in a spreadsheet.
    EXPECT_EQ(textout::CsvNumber(-142), "-142");
}

// Parsing back with nlohmann shows the output is one valid JSON string for quotes, backslash,
// slash, control characters, DEL and non-ASCII text; an invalid byte is not kept but comes back as
// U+FFFD.
TEST(JsonString, ParsesBackToTheText) {
    // The length 16 reaches one past the 15 visible characters into the literal's terminating NUL,
    // so a NUL byte is round-tripped too.
    for (std::string text : {std::string("plain"), std::string("q\"b\\s/"), std::string("tab\tcr\rnl\nbell\x07", 16),
                             std::string("Renée ╔═╗"), std::string("\x01\x1f\x7f", 3)}) {
        std::string out;
        textout::AppendJsonString(out, text);
        EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), text) << out;
    }
    std::string out;
    textout::AppendJsonString(out, "a\xFF");
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), "a\uFFFD");
}

// The shared report: a folder holding <, >, &, quotes and a non-UTF-8 byte, to test escaping and
// repair; ten bands whose largest count, 4, sets the bar scale; what-if rows of days, kept and
// removed for 10 users; and a kept count for every DAYS from 1 to 730.
textout::Report Sample() {
    textout::Report r;
    r.folder = "/srv/<b>&\"morvane\"\xFF";
    r.today = "2026-12-12";
    r.users = 10;
    const char* names[] = {"0-7", "8-30", "31-60", "61-90", "91-180", "181-365", "366-730", "over 730", "future", "unreadable"};
    long counts[] = {0, 0, 0, 0, 2, 1, 0, 0, 3, 4};
    // A span of 0 prints an empty span label, as the unreadable band shows below.
    int spans[] = {8, 23, 30, 30, 90, 185, 365, 0, 0, 0};
    for (int i = 0; i < 10; ++i) r.bands.push_back({names[i], counts[i], spans[i]});
    r.table = {{7, 7, 3}, {14, 7, 3}, {30, 7, 3}, {60, 7, 3}, {90, 7, 3}, {180, 9, 1}, {365, 10, 0}, {730, 10, 0}};
    // kept_by_days[d - 1] is the count a purge of d days keeps: 7 up to 104, 8 up to 151, 9 up to
    // 228, then all 10.
    for (int d = 1; d <= 730; ++d) r.kept_by_days.push_back(d <= 104 ? 7 : d <= 151 ? 8 : d <= 228 ? 9 : 10);
    // A guard of 1 gives the sentence that every DAYS removes at most half, with no "stopped"
    // mark, as the guard test shows.
    r.guard_days = 1;
    // The second finding is flagged, so it renders as a problem row, and its text carries a script
    // tag the page must escape.
    r.findings = {{"user file", false, "MORVANE.USE"}, {"undated", true, "4 records <script>alert(1)</script>"}};
    // The flags mark which columns hold numbers: the users column comes out right-aligned below.
    r.backups =
        textout::Report::Table{{"backup", "users"}, {{"MORVANE-20261201-030000.USE", "50"}}, "none", {false, true}};
    return r;
}

// rfind at position 0 is a starts-with check. The banned substrings and the default-src 'none'
// policy keep the page from loading anything, and ValidUtf8 returning it unchanged shows it is
// already valid UTF-8.
TEST(ReportPage, HoldsEveryNumberAndNothingThatLoads) {
    const std::string page = textout::ReportPage(Sample());
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    // Self-contained: no script, no address, no external resource.
    for (const char* banned : {"<script", "http:", "https:", "src=", "href=", "url(", "@import"}) {
        EXPECT_EQ(page.find(banned), std::string::npos) << banned;
    }
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(textout::ValidUtf8(page), page);
    // The folder is HTML-escaped and its 0xFF shown as U+FFFD.
    EXPECT_NE(page.find("<dd id=\"folder\">/srv/&lt;b&gt;&amp;&quot;morvane&quot;\uFFFD</dd>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("<dd id=\"today\">2026-12-12</dd>"), std::string::npos);
    // The unreadable band's count appears in the table as well as beside its bar.
    EXPECT_NE(page.find("<tr><td>unreadable</td><td class=\"n\">4</td></tr>"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"count\">4</span>"), std::string::npos);
    // The 180-day row: 1 of 10 users removed is 10.0 percent, and allowed.
    EXPECT_NE(page.find("<tr><td class=\"n\">180</td><td class=\"n\">9</td><td class=\"n\">1</td>"
                        "<td class=\"n\">10.0</td><td>allowed</td></tr>"),
              std::string::npos);
    // A flagged finding is marked by the word problem as well as by its row class.
    EXPECT_NE(page.find("<tr class=\"problem\"><td>undated</td><td>problem</td>"), std::string::npos);
    // The backups' numbers right-aligned, each cell named for a narrow screen.
    EXPECT_NE(page.find("<td data-label=\"backup\">MORVANE-20261201-030000.USE</td><td class=\"n\" "
                        "data-label=\"users\">50</td>"),
              std::string::npos);
    // How to bring one user back, for the folder, quoted for a shell and escaped for HTML.
    EXPECT_NE(page.find("<code>morvane-users -C &quot;/srv/&lt;b&gt;&amp;\\&quot;morvane\\&quot;\uFFFD&quot; "
                        "restore --user NAME</code>"),
              std::string::npos);
    EXPECT_NE(page.find("@media print"), std::string::npos);
    // Landmarks: the heading in a header, everything else in the one main.
    EXPECT_LT(page.find("<header>\n<h1>"), page.find("<main>"));
    // find equal to rfind means there is exactly one main element.
    EXPECT_EQ(page.find("<main>"), page.rfind("<main>"));
    EXPECT_LT(page.find("<section id=\"backups\""), page.find("</main>"));
    // Rendering the same report twice gives identical bytes.
    EXPECT_EQ(textout::ReportPage(Sample()), page);
}

// The bars: one a band, as long as its count against the largest, each
// dated band naming the days it spans.
TEST(ReportPage, BarsCountUsersAndNameTheDaysEachBandSpans) {
    // Bar width is (100% - 4em) times the count over the largest count, to four decimals: 91-180
    // has 2 of 4, so 0.5000; unreadable, the largest, gets 1.0000.
    const std::string page = textout::ReportPage(Sample());
    EXPECT_NE(page.find("<span class=\"name\">91-180</span><span class=\"span\">90 days</span><span class=\"track\">"
                        "<span class=\"bar\" style=\"width: calc((100% - 4em) * 0.5000)\"></span>"
                        "<span class=\"count\">2</span>"),
              std::string::npos);
    EXPECT_NE(page.find("<span class=\"name\">unreadable</span><span class=\"span\"></span><span class=\"track\">"
                        "<span class=\"bar\" style=\"width: calc((100% - 4em) * 1.0000)\"></span>"),
              std::string::npos);
    // The future and the unreadable stand apart from the ages.
    EXPECT_NE(page.find("<span class=\"name apart\">future</span>"), std::string::npos);
    textout::Report none = Sample();
    for (textout::Report::Band& band : none.bands) band.count = 0;
    // With every count zero, no bar is drawn at full width.
    EXPECT_EQ(textout::ReportPage(none).find("* 1.0000"), std::string::npos);
}

// Across the curve, DAYS on a log scale: each tick where log(DAYS) puts it.
// The line steps, a count holding from one DAYS to the next, and passes
// through every DAYS's own count.
TEST(ReportPage, TheCurveStepsThroughEveryDaysOnALogScale) {
    const textout::Report report = Sample();
    const std::string page = textout::ReportPage(report);
    for (int days : {1, 7, 14, 30, 60, 90, 180, 365, 730}) {
        char at[64];
        // A DAYS sits at 100 * ln(DAYS) / ln(730) percent, to two decimals: 1 at 0.00%, 730 at
        // 100.00%, 30 at 51.59% (3.4012 / 6.5930).
        std::snprintf(at, sizeof at, " x=\"%.2f%%\" ", 100 * std::log(days) / std::log(730.0));
        EXPECT_NE(page.find(std::string(at) + "y=\"265.0\" text-anchor=\"middle\">" + std::to_string(days) + "</text>"),
                  std::string::npos)
            << days;
    }
    // The curve's points are read out of its points attribute; commas become spaces so the stream
    // reads x and y pairs, with x running 0 to 1000 across the width.
    const std::string start = "vector-effect=\"non-scaling-stroke\" points=\"";
    const std::size_t from = page.find(start);
    ASSERT_NE(from, std::string::npos);
    std::vector<std::pair<double, double>> points;
    std::string list = page.substr(from + start.size(), page.find('"', from + start.size()) - from - start.size());
    for (char& c : list) c = c == ',' ? ' ' : c;
    std::istringstream in(list);
    for (double x = 0, y = 0; in >> x >> y;) points.push_back({x, y});
    ASSERT_GE(points.size(), 2u);
    EXPECT_EQ(points.front().first, 0);
    EXPECT_EQ(points.back().first, 1000);
    // y for a kept count out of 10 users: 20 at the top when all 10 are kept, 246 when none are; 7
    // kept gives 246 - 158.2 = 87.8.
    auto height = [&](long kept) { return 20 + 226 - 226.0 * static_cast<double>(kept) / 10; };
    // Consecutive points share an x or a y, so the line only steps.
    for (std::size_t i = 1; i < points.size(); ++i) {
        // Across or down, never slanted.
        EXPECT_TRUE(points[i].first == points[i - 1].first || points[i].second == points[i - 1].second) << i;
    }
    for (int d = 1; d <= 730; ++d) {
        // The same log position on the 0-1000 scale, to one decimal: d = 104 gives round(7044.3) /
        // 10 = 704.4.
        const double x = std::round(10000 * std::log(d) / std::log(730.0)) / 10;
        // The level from x on: the last point at or before x.
        double level = points.front().second;
        // The level is the y of the last point not past x; the 0.05 slack covers x being rounded
        // to one decimal.
        for (const auto& [px, py] : points) {
            if (px <= x + 0.05) level = py;
        }
        EXPECT_NEAR(level, height(report.kept_by_days[static_cast<std::size_t>(d - 1)]), 0.051) << d;
    }
}

// The what-if table: each purge's share of users removed, rounded up so that
// a share over the guard never reads as within it, and the guard's refusals
// marked in words as well as colour.
TEST(ReportPage, WhatIfTableGivesSharesAndMarksWhatTheGuardRefuses) {
    // The share is removed / users * 100, rounded up to one decimal: 1 of 3 is 33.33, shown 33.4;
    // 10001 of 20001 is 50.0025, shown 50.1; 1 of 32767 is 0.003, shown 0.1; 1 of 10 stays 10.0.
    // With no users the share cell is empty.
    struct Case {
        long users, kept, removed;
        bool refused;
        const char* removed_share;
    } cases[] = {
        {10, 9, 1, false, "10.0"},  {3, 2, 1, false, "33.4"},    {20001, 10000, 10001, true, "50.1"},
        {32767, 32766, 1, false, "0.1"}, {4, 0, 4, true, "100.0"}, {0, 0, 0, false, ""},
    };
    auto n = [](const std::string& text) { return "<td class=\"n\">" + text + "</td>"; };
    for (const Case& c : cases) {
        textout::Report r = Sample();
        r.users = c.users;
        // The sample's table is replaced by one 30-day row carrying the case's refusal flag.
        r.table = {{30, c.kept, c.removed, c.refused}};
        const std::string page = textout::ReportPage(r);
        const std::string row = std::string(c.refused ? "<tr class=\"refused\">" : "<tr>") + n("30") +
                                n(std::to_string(c.kept)) + n(std::to_string(c.removed)) + n(c.removed_share) + (c.refused ? "<td>refused</td>" : "<td>allowed</td>") + "</tr>";
        EXPECT_NE(page.find(row), std::string::npos) << row;
    }
}

// guard_days holds the DAYS from which purges stay within the guard, or none: 31 says purges below
// it remove more than half. Any value but 1, none included, adds the "stopped" mark, and no users
// gives its own sentence.
TEST(ReportPage, SaysWhereTheGuardStands) {
    struct Case {
        long users;
        std::optional<int> guard_days;
        std::string says;
    } cases[] = {
        {10, 1, "Every DAYS from 1 to 730 removes at most 50% of the users."},
        {10, 31, "A purge of fewer than 31 days would remove more than 50% of the users"},
        {10, std::nullopt, "Every DAYS from 1 to 730 would remove more than 50% of the users"},
        {0, 1, "There are no users"},
    };
    for (const Case& c : cases) {
        textout::Report r = Sample();
        r.users = c.users;
        r.guard_days = c.guard_days;
        const std::string page = textout::ReportPage(r);
        EXPECT_NE(page.find(c.says), std::string::npos) << c.says;
        EXPECT_EQ(page.find("class=\"stopped\"") != std::string::npos, c.guard_days != 1) << c.says;
    }
    // backups is optional; without it the whole section is left out.
    textout::Report without = Sample();
    without.backups.reset();
    EXPECT_EQ(textout::ReportPage(without).find("id=\"backups\""), std::string::npos);
}

}  // namespace

TEST(ShellWord, QuotesOnlyWhatAShellWouldReadOtherwise) {
    struct Case {
        const char* word;
        const char* shown;
    };
    const Case cases[] = {
        {"/srv/morvane", "/srv/morvane"},
        {"C:\\BBS\\app", "C:\\BBS\\app"},
        {"MORVANE-fe00.a7-000001-20261213-031501-purge-30-47-3.USE", "MORVANE-fe00.a7-000001-20261213-031501-"
                                                                    "purge-30-47-3.USE"},
        {"my app", "\"my app\""},
        {"", "\"\""},
        {"it's", "\"it's\""},
        {"$(rm -rf ~)", "\"\\$(rm -rf ~)\""},
        {"a\"b`c\\d", "\"a\\\"b\\`c\\\\d\""},
    };
    for (const Case& c : cases) EXPECT_EQ(textout::ShellWord(c.word), c.shown) << c.word;
}
