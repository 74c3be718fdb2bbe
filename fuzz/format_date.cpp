// FormatDate with every code, against the calendar: where the text's fields
// are digits and its month is 1..12, the weekday, the day of the year and
// each form are worked out with std::chrono and compared character for
// character; every other text still gives each form at its length, or the
// empty text when the month is not 1..12. Only the first character of the
// code counts, in either case.
//
// Input: the date text (at most 16 bytes are used), then any code bytes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "datelib/format_date.hpp"

namespace {

using namespace std::chrono;

constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

[[noreturn]] void Wrong(std::string_view date, char code, const std::string& got, const std::string& want) {
    std::string shown;
    for (unsigned char c : date) {
        char hex[8];
        std::snprintf(hex, sizeof hex, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
        shown += hex;
    }
    std::fprintf(stderr, "FormatDate(\"%s\", \"%c\") gave \"%s\", the calendar says \"%s\"\n", shown.c_str(), code,
                 got.c_str(), want.c_str());
    std::abort();
}

std::string Printed(const char* format, int a, int b = 0, int c = 0) {
    char out[64];
    std::snprintf(out, sizeof out, format, a, b, c);
    return out;
}

bool DigitAt(std::string_view text, std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; }
int Number(std::string_view text, std::size_t from, std::size_t count) {
    int n = 0;
    for (std::size_t i = from; i < from + count; ++i) n = n * 10 + (text[i] - '0');
    return n;
}

// What each form must be, from the calendar; empty where the field values
// are not all digits (the length is checked then, not the text).
struct Expected {
    bool known = false;
    std::string w, m, d, j, n, u, e, o, s;
};

Expected FromCalendar(std::string_view text) {
    Expected x;
    const bool four = text.size() == 10;
    for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u}) {
        if (!DigitAt(text, i)) return x;
    }
    if (four && !(DigitAt(text, 8) && DigitAt(text, 9))) return x;
    const int mm = Number(text, 0, 2);
    const int dd = Number(text, 3, 2);
    const int yyyy = four ? Number(text, 6, 4) : 1900 + Number(text, 6, 2);
    if (mm < 1 || mm > 12) return x;
    x.known = true;
    // The day counts on from the first of the month, past its end or back
    // from day 0.
    const year_month_day first{year{yyyy}, month{static_cast<unsigned>(mm)}, std::chrono::day{1}};
    const sys_days day = sys_days{first} + days{dd - 1};
    const int of_year = static_cast<int>((sys_days{first} - sys_days{year{yyyy} / January / 1}).count()) + dd;
    x.w = kWeekdays[weekday{day}.c_encoding()];
    x.m = kMonths[mm - 1];
    x.d = Printed("%03d", of_year);
    x.j = Printed("%02d%03d", yyyy % 100, of_year);
    x.u = Printed("%02d/%02d/%02d", mm, dd, yyyy % 100);
    x.e = Printed("%02d/%02d/%02d", dd, mm, yyyy % 100);
    x.o = Printed("%02d/%02d/%02d", yyyy % 100, mm, dd);
    if (yyyy >= 1000) {
        x.n = Printed("%02d ", dd) + std::string(kMonths[mm - 1], 3) + Printed(" %04d", yyyy);
        x.s = Printed("%04d%02d%02d", yyyy, mm, dd);
    }
    // The day of the year is its month's offset plus the raw day, not the
    // position of the day the text lands on: the two agree for a true date.
    const year_month_day real{year{yyyy}, month{static_cast<unsigned>(mm)}, std::chrono::day{static_cast<unsigned>(dd)}};
    if (real.ok() && day != sys_days{real}) std::abort();
    return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t date_size = size == 0 ? 0 : data[0] % 17u;  // 0..16
    if (size < 1 + date_size) return -1;
    const std::string date(reinterpret_cast<const char*>(data) + 1, date_size);
    const std::string extra(reinterpret_cast<const char*>(data) + 1 + date_size, size - 1 - date_size);

    const auto parsed = datelib::ReadDate(date);
    const bool is_date = parsed.month >= 1 && parsed.month <= 12;
    const Expected want = FromCalendar(date);
    if (want.known && !is_date) std::abort();

    for (char code : std::string_view("wmdjnueos")) {
        std::string results[2];
        for (int upper = 0; upper < 2; ++upper) {
            std::string code_text(1, upper ? static_cast<char>(code - 32) : code);
            results[upper] = datelib::FormatDate(date, code_text);
            // Whatever follows the first character is ignored.
            if (datelib::FormatDate(date, code_text + extra) != results[upper]) Wrong(date, code, "", "the same");
        }
        const std::string& got = results[0];
        if (results[1] != got) Wrong(date, code, results[1], got);
        if (!is_date) {
            if (!got.empty()) Wrong(date, code, got, "");
            continue;
        }
        std::size_t length = 0;
        const std::string* exact = nullptr;
        switch (code) {
            case 'w': length = 6; exact = &want.w; break;  // checked exactly below when known
            case 'm': length = 3; exact = &want.m; break;
            case 'd': length = 3; exact = &want.d; break;
            case 'j': length = 5; exact = &want.j; break;
            case 'n': length = 11; exact = &want.n; break;
            case 'u': length = 8; exact = &want.u; break;
            case 'e': length = 8; exact = &want.e; break;
            case 'o': length = 8; exact = &want.o; break;
            case 's': length = 8; exact = &want.s; break;
        }
        if (code == 'w' || code == 'm') {
            if (got.size() < length || got.size() > 9) Wrong(date, code, got, "a name");
        } else if (got.size() != length) {
            Wrong(date, code, got, std::string(length, '?'));
        }
        if (want.known && !exact->empty() && got != *exact) Wrong(date, code, got, *exact);
    }
    // An unknown code or none gives the empty text.
    for (std::string_view code : {std::string_view(), std::string_view("x"), std::string_view("1")}) {
        if (!datelib::FormatDate(date, code).empty()) Wrong(date, code.empty() ? ' ' : code[0], "?", "");
    }
    if (!extra.empty()) {
        const char c = static_cast<char>(extra[0] | 32);
        if (std::string_view("wmdjnueos").find(c) == std::string_view::npos && !datelib::FormatDate(date, extra).empty()) {
            Wrong(date, extra[0], datelib::FormatDate(date, extra), "");
        }
    }
    return 0;
}
