// textout: what the tools write for people and programs to read: the
// application's names decoded from its code page, CSV cells that a
// spreadsheet takes as text, JSON strings, and the one-page report.
//
// Contract
// - Standard library only; nothing here reads a file or speaks to the host.
//   Every function is pure: the same data gives the same bytes.
// - Everything written is valid UTF-8 and carries no control character
//   from the data: bytes 0x00-0x1F and 0x7F of a record show as '.', a byte
//   a code page leaves undefined shows as '.' too, and text that is not
//   valid UTF-8 (a folder's name) has each bad byte replaced by U+FFFD.
// - A CSV cell that a spreadsheet would read as a formula (it begins with
//   '=', '+', '-', '@', a tab or a carriage return) gets a leading "'";
//   quoting is RFC 4180's (a cell holding a comma, a quote, CR or LF is
//   quoted, its quotes doubled).
// - The report page needs nothing beyond itself: no network, no script, its
//   pictures inline SVG and HTML, its style inline CSS, and a Content
//   Security Policy that lets nothing else load. Its text keeps its CSS size
//   at every width (nothing is scaled to fit), so that it reads on a phone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace textout {

// The code pages a Morvane application may have written its users' names in;
// kAscii is printable ASCII only, every other byte a dot.
enum class CodePage { k437, k850, k1252, kAscii };
// "437", "850", "1252" or "ascii"; none for any other name.
std::optional<CodePage> CodePageNamed(std::string_view name);

// The Unicode character of `byte` in `page`, or none when the byte shows as
// '.' (a control byte, one the page leaves undefined, anything beyond
// printable ASCII in kAscii).
std::optional<char32_t> CharacterOf(unsigned char byte, CodePage page);

// Stored bytes as UTF-8 text. Trailing blanks and NULs are trimmed first;
// kAscii trims trailing blanks and dots after the dots are made, as the
// tools always have, so its text is what they showed before code pages.
std::string DecodeText(std::span<const unsigned char> bytes, CodePage page);

// Valid UTF-8: each byte that does not begin or continue a well-formed
// sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view text);

// One CSV cell, neutralised and quoted as the contract says.
std::string CsvCell(std::string_view text);
// A cell the tool itself fills with a whole number: never neutralised, as a
// number such as -142 is a value to every spreadsheet, not a formula.
std::string CsvNumber(long long value);

// Appends `text` to `out` as a JSON string, quotes included; `text` is made
// valid UTF-8 first.
void AppendJsonString(std::string& out, std::string_view text);
// Text for HTML, its five special characters escaped, made valid UTF-8.
std::string HtmlText(std::string_view text);
// A word of a command line shown to the operator to run: as it is when it
// needs no quoting, else in double quotes with " \ $ ` escaped.
std::string ShellWord(std::string_view word);

// What the report page shows; the caller computes every number.
struct Report {
    std::string folder;  // the application's folder, as a path
    std::string today;   // YYYY-MM-DD
    long users = 0;      // records a run would read
    struct Band {
        std::string name;
        long count = 0;
        int days = 0;  // the days the band spans; 0 for one without an end
    };
    std::vector<Band> bands;
    struct Line {
        int days = 0;
        long kept = 0;
        long removed = 0;
        bool refused = false;  // the default guard stops this purge
    };
    std::vector<Line> table;  // the what-if table
    // kept_by_days[d - 1]: users a purge of d days keeps, d = 1..size().
    std::vector<long> kept_by_days;
    int guard_percent = 50;
    // The least DAYS of the curve that the guard lets through; none when
    // every one of them removes too many.
    std::optional<int> guard_days;
    struct Finding {
        std::string item;
        bool problem = false;
        std::string detail;
    };
    std::vector<Finding> findings;
    // The backups, as a table of text cells; none leaves the section out.
    struct Table {
        std::vector<std::string> columns;
        std::vector<std::vector<std::string>> rows;
        std::string empty_note;     // shown instead of an empty table
        std::vector<bool> numeric;  // per column: whether it holds numbers
    };
    std::optional<Table> backups;
};
std::string ReportPage(const Report& report);

}  // namespace textout
