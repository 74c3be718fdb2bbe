// datelib: read a date text at fixed positions and state it in one of nine
// forms chosen by a one-letter code.
//
// Contract
// - Nothing here validates: every character read yields a value (its low four
//   bits, so "0".."9" give 0..9, a blank and NUL give 0, "/" gives 15), and the
//   arithmetic runs on whatever results.
// - Positions read: month 0-1, day 3-4, year 6-9 when the text is exactly 10
//   characters long, else year 6-7 plus 1900. A position beyond the end of a
//   shorter text counts as value 0; nothing outside a text is ever read.
// - The calendar is the Gregorian one for every year: a year divisible by 100
//   but not by 400 is a common year.
// - A day beyond its month's length, or 0, counts on from the first of that
//   month: 02-30-1990 is the day that 03-02-1990 is. The day of the year is
//   the month's table entry plus the day, never wrapped into the next year
//   (12-99-1990 gives 433), and the weekday is that of the day it lands on,
//   which may lie in the year before (day 0 of January) or after.
// - A month outside 1..12 is not a date: FormatDate gives the empty text for
//   every code, and CalendarDay gives no day.
// - The code: only its first character counts, in either case; an empty code
//   or an unknown letter gives the empty text.
// - Every result is a new text, made by BlankString with the form's exact
//   length; the inputs are only read. No state is kept between calls, and
//   calls may overlap.
// - Short texts: a date text shorter than a position read counts that
//   character as value 0, exactly as a NUL there would; so "01-01-9" reads the
//   year 1990 and the empty text reads month 0 (not a date).
// - Overlong fields keep the form's length. The forms "n", "u", "e", "o" and
//   "s" are built from the last position leftwards, each field directly left
//   of the one before; a day of 100 or more, or a year of 10000 or more, makes
//   the build reach before position 0, and every character whose position
//   would be below 0 is dropped, so the leftmost field loses its leading
//   characters (12-:1-1990 has day 101 and gives "u" as "2/101/90";
//   01-01-:000 has year 10000 and gives "n" as "1 Jan 10000"). A year
//   below 1000 in "n" and "s" is written with its own digits and the build
//   goes on directly left of them, the positions left over keeping their
//   blanks (01-01-0090 gives "  01 Jan 90" and "  900101"). "w", "m", "d" and
//   "j" always fit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace datelib {

// What every call reads from the date text before it looks at the code.
struct ParsedDate {
    std::uint8_t month = 0;   // value of positions 0-1, low 8 bits
    std::uint8_t day = 0;     // value of positions 3-4, low 8 bits
    std::uint16_t year = 0;   // value of positions 6-9, or 6-7 plus 1900
};

// Days of the year before the first of each month; entry 0 is January.
inline constexpr std::array<std::uint16_t, 12> DaysBeforeMonth = {
    0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
inline constexpr std::array<std::uint16_t, 12> DaysBeforeMonthLeap = {
    0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

// A name entry: the count of characters that are returned, then the name
// padded with blanks to 9 characters.
struct NameEntry {
    std::uint8_t count;
    char name[9];
};
extern const std::array<NameEntry, 7> DayNames;     // index 0 is Sunday
extern const std::array<NameEntry, 12> MonthNames;  // index 0 is January

// A new text of n blanks; the empty text for n <= 0. Throws std::bad_alloc
// when no room is left for it.
std::string BlankString(std::int16_t n);

// The value of `count` characters of `text` from `position`, each adding its
// low four bits, in 16-bit unsigned arithmetic. Missing characters count 0.
std::uint16_t ReadDigits(std::string_view text, std::size_t position, std::size_t count);

// Writes the decimal digits of `value` into `text` with the last digit at
// `position` and each earlier one further left; returns the position just
// left of the first digit written (which may be -1 or less). Always writes at
// least one digit. Digits that would land outside the text are dropped.
int WriteNumberBackward(std::string& text, std::uint16_t value, int position);

// Reads month, day and year by the fixed positions above.
ParsedDate ReadDate(std::string_view text);

// The Gregorian leap rule.
bool IsLeapYear(std::uint16_t year);

// The month's entry of the table for its year plus the day (0 to 500); no
// value for a month outside 1..12.
std::optional<std::uint16_t> DayOfYear(const ParsedDate& date);

// The weekday of CalendarDay, 0 Sunday .. 6 Saturday; no value for a month
// outside 1..12.
std::optional<std::uint8_t> WeekdayIndex(const ParsedDate& date);

// The calendar day a parsed date stands for: the first of its month plus
// (day - 1) days, so overlong days and day 0 count on within the year. No day
// for a month outside 1..12.
std::optional<std::chrono::sys_days> CalendarDay(const ParsedDate& date);

// States `date` in the form chosen by the first character of `code`:
// w weekday name, m month name, d day of the year (3 digits), j YYDDD,
// n DD Mon YYYY, u MM/DD/YY, e DD/MM/YY, o YY/MM/DD, s YYYYMMDD.
std::string FormatDate(std::string_view date, std::string_view code);

}  // namespace datelib
