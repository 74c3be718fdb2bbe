/*
 * Pins down datelib's date formatting and its helpers by worked cases: each of the nine code
 * letters, in either case, against fixed texts, and the fixed-position reader that turns any text,
 * however short, long or odd, into month, day and year. ExactText gives each text a heap block of
 * its own length, so the address sanitizer reports any read past its end. AllForms rows list one
 * text's results in the order of kCodes, and ExpectAllForms checks each under both letter cases.
 */
#include "datelib/format_date.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using datelib::FormatDate;

constexpr std::string_view kCodes = "wmdjnueos";

// Casts to unsigned char first, since std::toupper on a negative char is undefined.
std::string Upper(std::string_view code) {
    std::string out(code);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A date text in a heap block of exactly its own length, so that the address
// sanitizer catches any read past its end (a std::string would hide one such
// read behind its terminating NUL).
struct ExactText {
    explicit ExactText(std::string_view s) : size(s.size()), data(new char[s.size()]) {
        for (std::size_t i = 0; i < size; ++i) data[i] = s[i];
    }
    std::string_view view() const { return {data.get(), size}; }
    std::size_t size;
    std::unique_ptr<char[]> data;
};

// One date text with its result for every code, in the order of kCodes.
struct AllForms {
    std::string_view text;
    std::string_view expected[9];
};

// SCOPED_TRACE names the text and code in any failure, since the rows hold nine results each.
void ExpectAllForms(const AllForms& row) {
    for (std::size_t i = 0; i < kCodes.size(); ++i) {
        const std::string lower(1, kCodes[i]);
        SCOPED_TRACE("date \"" + std::string(row.text) + "\" code " + lower);
        EXPECT_EQ(FormatDate(row.text, lower), row.expected[i]);
        EXPECT_EQ(FormatDate(row.text, Upper(lower)), row.expected[i]);
    }
}

TEST(FormatDate, ReferenceDatesInEveryForm) {
    const AllForms rows[] = {
        // text          w            m            d      j        n              u           e           o           s
        {"01-01-1990", {"Monday", "January", "001", "90001", "01 Jan 1990", "01/01/90", "01/01/90", "90/01/01", "19900101"}},
        {"12-31-2005", {"Saturday", "December", "365", "05365", "31 Dec 2005", "12/31/05", "31/12/05", "05/12/31", "20051231"}},
        {"02-29-2000", {"Tuesday", "February", "060", "00060", "29 Feb 2000", "02/29/00", "29/02/00", "00/02/29", "20000229"}},
        {"07-04-1976", {"Sunday", "July", "186", "76186", "04 Jul 1976", "07/04/76", "04/07/76", "76/07/04", "19760704"}},
        {"09-09-1909", {"Thursday", "September", "252", "09252", "09 Sep 1909", "09/09/09", "09/09/09", "09/09/09", "19090909"}},
        {"12-31-05", {"Sunday", "December", "365", "05365", "31 Dec 1905", "12/31/05", "31/12/05", "05/12/31", "19051231"}},
        // 1900 is a common year: 1 March is day 60, a Thursday.
        {"03-01-1900", {"Thursday", "March", "060", "00060", "01 Mar 1900", "03/01/00", "01/03/00", "00/03/01", "19000301"}},
        // A day beyond the month lands on 2 March; day 0 of January on 31 December before.
        {"02-30-1990", {"Friday", "February", "061", "90061", "30 Feb 1990", "02/30/90", "30/02/90", "90/02/30", "19900230"}},
        {"01-00-1990", {"Sunday", "January", "000", "90000", "00 Jan 1990", "01/00/90", "00/01/90", "90/01/00", "19900100"}},
        // Years below 1000 keep their own digits; the left-over positions stay blank.
        {"01-01-0090", {"Sunday", "January", "001", "90001", "  01 Jan 90", "01/01/90", "01/01/90", "90/01/01", "  900101"}},
        {"01-01-0000", {"Saturday", "January", "001", "00001", "   01 Jan 0", "01/01/00", "01/01/00", "00/01/01", "   00101"}},
        {"01-01-0001", {"Monday", "January", "001", "01001", "   01 Jan 1", "01/01/01", "01/01/01", "01/01/01", "   10101"}},
    };
    for (const auto& row : rows) ExpectAllForms(row);
}

// Per the cases, the year is read by text length: 10 characters take positions 6-9, 8 characters
// take positions 6-7 plus 1900, and any other length takes only positions 6-7.
TEST(FormatDate, OrdinalTextOfOddTexts) {
    struct Case {
        std::string_view text;
        std::string_view code;
        std::string_view expected;
    };
    // Only the first character of the code selects the form, so "jx" reads as "j".
    const Case cases[] = {
        {"01-01-1990", "J", "90001"},
        {"01-01-1990", "j", "90001"},
        {"01-01-1990", "jx", "90001"},
        {"12-31-1990", "J", "90365"},
        {"01-01-1991", "J", "91001"},
        {"12-31-2000", "J", "00366"},
        {"02-29-2000", "J", "00060"},
        {"03-01-1900", "J", "00060"},
        {"03-01-2100", "J", "00060"},
        {"03-01-2400", "J", "00061"},
        {"01-01-90", "J", "90001"},      // 8 characters: 19YY
        {"12-31-05", "J", "05365"},      // 8 characters: 1905
        {"01-01-199", "J", "19001"},     // 9 characters: positions 6-7 only
        {"01-01-1990 ", "J", "19001"},   // 11 characters: positions 6-7 only
        {"01-01-90  ", "J", "00001"},    // 10 characters: year 9000
        {" 1- 1-1990", "J", "90001"},    // blanks count as zeros
        {"01/01/1990", "J", "90001"},    // separators are not read
        {"01.01.1990", "J", "90001"},
        {"02-30-1990", "J", "90061"},
        {"01-00-1990", "J", "90000"},
        {"12-99-1990", "J", "90433"},    // never wrapped into the next year
        {"12-99-2000", "J", "00434"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDate(c.text, c.code), c.expected) << "date \"" << c.text << "\" code " << c.code;
    }
}

// Eighteen letters: the nine in kCodes, lower and upper; isalpha keeps out a byte whose tolower
// could still land in kCodes.
TEST(FormatDate, OnlyTheEighteenCodeLettersSelectAForm) {
    for (int byte = 0; byte < 256; ++byte) {
        const std::string code(1, static_cast<char>(byte));
        const bool is_code = kCodes.find(static_cast<char>(std::tolower(byte))) != std::string_view::npos &&
                             std::isalpha(byte);
        EXPECT_EQ(FormatDate("01-01-1990", code).empty(), !is_code) << "code byte " << byte;
    }
    // " j" and "\0j" show the code is not searched for a letter: its first character alone
    // decides.
    for (std::string_view code : {std::string_view("x"), std::string_view("?"), std::string_view("1"), std::string_view(),
                                  std::string_view(" j"), std::string_view("\0j", 2)}) {
        EXPECT_EQ(FormatDate("01-01-1990", code), "") << "code \"" << code << '"';
    }
}

TEST(FormatDate, NamesFollowTheCodeLetterOnly) {
    EXPECT_EQ(FormatDate("01-01-1990", "W"), "Monday");
    EXPECT_EQ(FormatDate("01-01-1990", "w"), "Monday");
    // A whole name still selects by its first letter, "W", and prints the date's weekday.
    EXPECT_EQ(FormatDate("01-01-1990", "Wednesday"), "Monday");
    EXPECT_EQ(FormatDate("01-01-1990", "M"), "January");
    EXPECT_EQ(FormatDate("09-15-1990", "m"), "September");
    EXPECT_EQ(FormatDate("05-15-1990", "m"), "May");
}

// Texts of exact length here, so a reader that looked past the end of "" or "0" would be caught.
TEST(FormatDate, MonthOutsideTheYearGivesEmptyTextForEveryCode) {
    for (std::string_view text : {"00-01-1990", "13-01-1990", "  -01-1990", "99-12-1999", "?1-01-1990", "", "0"}) {
        const ExactText exact(text);
        for (char code : kCodes) {
            EXPECT_EQ(FormatDate(exact.view(), std::string(1, code)), "") << "date \"" << text << "\" code " << code;
        }
        // With the month out of range, the calendar helpers give no value, which is what empties
        // the formatted text.
        EXPECT_FALSE(datelib::CalendarDay(datelib::ReadDate(exact.view())).has_value());
        EXPECT_FALSE(datelib::DayOfYear(datelib::ReadDate(exact.view())).has_value());
        EXPECT_FALSE(datelib::WeekdayIndex(datelib::ReadDate(exact.view())).has_value());
    }
}

// Each text is as long as its characters, so missing positions must read as zero, not from memory
// past the end.
TEST(FormatDate, ShortTextsCountMissingCharactersAsZero) {
    struct Case {
        std::string_view text;
        std::string_view code;
        std::string_view expected;
    };
    const Case cases[] = {
        {"01", "j", "00000"},       // day 0, year 1900
        {"01", "s", "19000100"},
        {"01-", "u", "01/00/00"},
        {"01-1", "u", "01/10/00"},  // the day's second character is missing
        {"01-01", "j", "00001"},
        {"01-01-", "s", "19000101"},
        {"01-01-9", "j", "90001"},  // year 90 + 1900
        {"01-01-9", "n", "01 Jan 1990"},
        {"1", "m", "October"},      // "1" then a missing 0: month 10
    };
    for (const auto& c : cases) {
        const ExactText exact(c.text);
        EXPECT_EQ(FormatDate(exact.view(), c.code), c.expected) << "date \"" << c.text << "\" code " << c.code;
    }
}

// A field larger than its form's width drops its leading digits rather than widen the text.
TEST(FormatDate, OverlongFieldsKeepTheFormLength) {
    // ":" has the value 10, so ":1" is day 101 and ":000" the year 10000.
    const AllForms rows[] = {
        // Day 101 of December 1990 lands on 11 March 1991.
        {"12-:1-1990", {"Monday", "December", "435", "90435", "01 Dec 1990", "2/101/90", "01/12/90", "0/12/101", "99012101"}},
        // 10000 repeats the calendar of 2000, whose 1 January is a Saturday.
        {"01-01-:000", {"Saturday", "January", "001", "00001", "1 Jan 10000", "01/01/00", "01/01/00", "00/01/01", "00000101"}},
        // The largest values the reader can make ("o" has the value 15): day
        // 165, year 16665, whose calendar is that of 2265 since 400 years are
        // a whole number of weeks.
        {"12-oo-oooo", {"Monday", "December", "499", "65499", "5 Dec 16665", "2/165/65", "65/12/65", "5/12/165", "66512165"}},
    };
    for (const auto& row : rows) ExpectAllForms(row);
}

TEST(ReadDate, FixedPositionsAndCharacterValues) {
    struct Case {
        std::string_view text;
        int month, day, year;
    };
    // "12-31-2005x" has 11 characters, so only positions 6-7 are read: "20" plus 1900 gives 1920.
    const Case cases[] = {
        {"01-01-1990", 1, 1, 1990},
        {"12-31-05", 12, 31, 1905},
        {"12-31-2005x", 12, 31, 1920},
        {"01-01-90  ", 1, 1, 9000},
        {"oo-oo-oooo", 165, 165, 16665},  // "o" is 0x6F: value 15
        {"::/::/::::", 110, 110, 11110},
        {"", 0, 0, 1900},
        {std::string_view("\0\0-\0\0-\0\0\0\0", 10), 0, 0, 0},
    };
    for (const auto& c : cases) {
        const ExactText exact(c.text);
        const auto date = datelib::ReadDate(exact.view());
        EXPECT_EQ(date.month, c.month) << c.text;
        EXPECT_EQ(date.day, c.day) << c.text;
        EXPECT_EQ(date.year, c.year) << c.text;
    }
}

TEST(ReadDigits, ValuesAndBounds) {
    EXPECT_EQ(datelib::ReadDigits("1990", 0, 4), 1990);
    EXPECT_EQ(datelib::ReadDigits("/", 0, 1), 15);
    EXPECT_EQ(datelib::ReadDigits(":", 0, 1), 10);
    // Four characters of value 15 each: 15*1000 + 15*100 + 15*10 + 15 = 16665, the largest four
    // positions can make.
    EXPECT_EQ(datelib::ReadDigits("????", 0, 4), 16665);
    EXPECT_EQ(datelib::ReadDigits("19", 0, 4), 1900);      // missing characters count 0
    EXPECT_EQ(datelib::ReadDigits("19", 5, 2), 0);
    // A start near SIZE_MAX must not wrap around to the front of the text.
    EXPECT_EQ(datelib::ReadDigits("19", SIZE_MAX, 2), 0);  // no wrap-around to the start
    // The sum is kept in 16 bits: 99999 - 65536 = 34463.
    EXPECT_EQ(datelib::ReadDigits("99999", 0, 5), 34463);  // 99999 in 16-bit arithmetic
}

TEST(WriteNumberBackward, DigitsRightToLeftAndDropsWhatDoesNotFit) {
    struct Case {
        std::string_view before;
        unsigned value;
        int position;
        std::string_view after;
        int returned;
    };
    // The return is the position just left of the leading digit: 1990 ends at 4 and spans 4
    // digits, so 4 - 4 = 0.
    const Case cases[] = {
        {"     ", 1990, 4, " 1990", 0},
        {"00000", 0, 4, "00000", 3},     // zero still writes one digit
        {"     ", 7, 2, "  7  ", 1},
        {"   ", 65535, 2, "535", -3},    // leading digits fall before position 0
        {"   ", 42, -1, "   ", -3},       // wholly left of the text
        {"   ", 42, 4, "   ", 2},         // wholly right of the text
        {"   ", 42, 3, "  4", 1},         // partly right of the text
        {"", 5, 0, "", -1},
    };
    for (const auto& c : cases) {
        std::string text(c.before);
        EXPECT_EQ(datelib::WriteNumberBackward(text, static_cast<std::uint16_t>(c.value), c.position), c.returned)
            << c.value << " at " << c.position;
        EXPECT_EQ(text, c.after) << c.value << " at " << c.position;
    }
}

TEST(Calendar, GregorianLeapRule) {
    struct Case {
        int year;
        bool leap;
    };
    const Case cases[] = {{0, true},     {1, false},    {4, true},     {1600, true}, {1700, false},
                          {1900, false}, {1990, false}, {1996, true},  {2000, true}, {2004, true},
                          {2100, false}, {2400, true},  {10000, true}, {16665, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(datelib::IsLeapYear(static_cast<std::uint16_t>(c.year)), c.leap) << c.year;
    }
}

TEST(Calendar, WeekdayIndexIsTheRealWeekday) {
    struct Case {
        std::string_view text;
        int weekday;  // 0 Sunday .. 6 Saturday
    };
    const Case cases[] = {
        {"01-01-1990", 1}, {"01-01-1901", 2}, {"12-31-2000", 0}, {"12-31-2005", 6},
        {"01-01-2001", 1}, {"01-01-0000", 6}, {"01-01-0001", 1}, {"03-01-1900", 4},
        {"02-29-1900", 4},  // no 29 February in 1900: lands on 1 March
    };
    for (const auto& c : cases) {
        EXPECT_EQ(datelib::WeekdayIndex(datelib::ReadDate(c.text)), c.weekday) << c.text;
    }
}

TEST(Calendar, CalendarDayCountsOnFromTheFirstOfTheMonth) {
    using namespace std::chrono;
    struct Case {
        std::string_view text;
        year_month_day expected;
    };
    const Case cases[] = {
        {"02-30-1990", 1990y / March / 2},
        {"02-29-1900", 1900y / March / 1},
        {"02-29-2000", 2000y / February / 29},
        {"01-00-1990", 1989y / December / 31},
        {"12-99-1990", 1991y / March / 9},
        {"01-01-0000", year{0} / January / 1},
    };
    for (const auto& c : cases) {
        const auto day = datelib::CalendarDay(datelib::ReadDate(c.text));
        ASSERT_TRUE(day.has_value()) << c.text;
        EXPECT_EQ(year_month_day{*day}, c.expected) << c.text;
    }
}

TEST(NameTables, CountsMatchTheBlankPaddedNames) {
    // Nine name characters plus one count byte, the name blank-padded to nine.
    static_assert(sizeof(datelib::NameEntry) == 10);
    auto check = [](const datelib::NameEntry& entry) {
        const std::string_view name(entry.name, 9);
        const auto end = name.find_last_not_of(' ');
        // The count is the length of the name without its trailing blanks.
        EXPECT_EQ(end + 1, entry.count) << name;
        EXPECT_EQ(name.substr(entry.count).find_first_not_of(' '), std::string_view::npos) << name;
    };
    for (const auto& entry : datelib::DayNames) check(entry);
    for (const auto& entry : datelib::MonthNames) check(entry);
    EXPECT_EQ(std::string_view(datelib::DayNames[0].name, 6), "Sunday");
    EXPECT_EQ(std::string_view(datelib::MonthNames[11].name, 8), "December");
}

TEST(BlankString, ExactLengthOfBlanks) {
    EXPECT_EQ(datelib::BlankString(3), "   ");
    EXPECT_EQ(datelib::BlankString(1), " ");
    EXPECT_EQ(datelib::BlankString(0), "");
    // Zero or a negative length gives an empty string, down to INT16_MIN.
    EXPECT_EQ(datelib::BlankString(-5), "");
    EXPECT_EQ(datelib::BlankString(INT16_MIN), "");
    EXPECT_EQ(datelib::BlankString(INT16_MAX), std::string(32767, ' '));
}

}  // namespace
