/*
 * Turns a date text into one of nine fixed-width forms. ReadDate takes month, day and year from
 * fixed positions through ReadDigits. FormatDate turns away a month outside 1..12, takes the day
 * of the year from the leap or common table and the weekday from std::chrono, then switches on the
 * code's first letter. BackwardWriter builds the right-aligned forms leftward on top of
 * WriteNumberBackward.
 */
#include "datelib/format_date.hpp"

#include <cstddef>

namespace datelib {

namespace {

// Builds a table entry from its count and the name padded to nine characters,
// so the source reads like the stored 10-byte layout.
constexpr NameEntry Entry(std::uint8_t count, const char (&padded)[10]) {
    // The braces zero the name first; the loop then copies the nine padded characters and leaves
    // out the literal's closing NUL, its tenth character.
    NameEntry entry{count, {}};
    for (std::size_t i = 0; i < 9; ++i) entry.name[i] = padded[i];
    return entry;
}

static_assert(sizeof(NameEntry) == 10, "name entries are one count byte and nine characters");

}  // namespace

const std::array<NameEntry, 7> DayNames = {
    Entry(6, "Sunday   "), Entry(6, "Monday   "), Entry(7, "Tuesday  "),
    Entry(9, "Wednesday"), Entry(8, "Thursday "), Entry(6, "Friday   "),
    Entry(8, "Saturday "),
};

const std::array<NameEntry, 12> MonthNames = {
    Entry(7, "January  "), Entry(8, "February "), Entry(5, "March    "),
    Entry(5, "April    "), Entry(3, "May      "), Entry(4, "June     "),
    Entry(4, "July     "), Entry(6, "August   "), Entry(9, "September"),
    Entry(7, "October  "), Entry(8, "November "), Entry(8, "December "),
};

std::string BlankString(std::int16_t n) {
    if (n <= 0) return std::string();
    return std::string(static_cast<std::size_t>(n), ' ');
}

std::uint16_t ReadDigits(std::string_view text, std::size_t position, std::size_t count) {
    std::uint16_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Past the end counts as 0, like a NUL, so short texts never read out
        // of bounds. Written as a subtraction so a huge position cannot wrap.
        unsigned digit = 0;
        if (position < text.size() && i < text.size() - position) {
            // The low four bits of the character give its value: '7' (0x37) gives 7, so "12" reads
            // 1*10+2 = 12.
            digit = static_cast<unsigned char>(text[position + i]) & 15u;
        }
        // Four characters of at most 15 each give at most 15*1111 = 16665, so a four-character
        // read never wraps the 16-bit value.
        value = static_cast<std::uint16_t>(value * 10u + digit);
    }
    return value;
}

int WriteNumberBackward(std::string& text, std::uint16_t value, int position) {
    const int size = static_cast<int>(text.size());
    // A do-while, so value 0 still writes one '0'; 305 at position 2 puts 5, 0, 3 at positions 2,
    // 1, 0 and returns -1.
    do {
        const char digit = static_cast<char>('0' + value % 10);
        value = static_cast<std::uint16_t>(value / 10);
        if (position >= 0 && position < size) text[static_cast<std::size_t>(position)] = digit;
        --position;
    } while (value != 0);
    return position;
}

ParsedDate ReadDate(std::string_view text) {
    ParsedDate date;
    date.month = static_cast<std::uint8_t>(ReadDigits(text, 0, 2));
    date.day = static_cast<std::uint8_t>(ReadDigits(text, 3, 2));
    // Only a text of exactly ten characters carries a four-digit year; "07-04-76" reads 76 + 1900
    // = 1976.
    if (text.size() == 10) {
        date.year = ReadDigits(text, 6, 4);
    } else {
        date.year = static_cast<std::uint16_t>(ReadDigits(text, 6, 2) + 1900u);
    }
    return date;
}

bool IsLeapYear(std::uint16_t year) {
    // Every year the reader can produce (at most 16665) fits chrono's range.
    return std::chrono::year{static_cast<int>(year)}.is_leap();
}

namespace {

bool HasMonth(const ParsedDate& date) { return date.month >= 1 && date.month <= 12; }

}  // namespace

std::optional<std::uint16_t> DayOfYear(const ParsedDate& date) {
    if (!HasMonth(date)) return std::nullopt;
    const auto& table = IsLeapYear(date.year) ? DaysBeforeMonthLeap : DaysBeforeMonth;
    // HasMonth held, so the index is 0..11; 03-01-2000 falls in a leap year and gives 60 + 1 = 61.
    return static_cast<std::uint16_t>(table[date.month - 1u] + date.day);
}

std::optional<std::chrono::sys_days> CalendarDay(const ParsedDate& date) {
    if (!HasMonth(date)) return std::nullopt;
    using namespace std::chrono;
    const sys_days first{year{static_cast<int>(date.year)} / month{date.month} / day{1}};
    // Adding day - 1 to the first lets sys_days arithmetic carry across month ends: day 0 of
    // January 1990 becomes December 31, 1989.
    return first + days{static_cast<int>(date.day) - 1};
}

std::optional<std::uint8_t> WeekdayIndex(const ParsedDate& date) {
    const auto when = CalendarDay(date);
    if (!when) return std::nullopt;
    return static_cast<std::uint8_t>(std::chrono::weekday{*when}.c_encoding());
}

namespace {

// A right-to-left build: each Put and Number lands directly left of what was
// written before, and anything that would fall before position 0 is dropped so
// the result keeps its length whatever the field values are.
class BackwardWriter {
public:
    explicit BackwardWriter(std::string& text)
        : text_(text), position_(static_cast<int>(text.size()) - 1) {}

    void Put(char c) {
        if (position_ >= 0) text_[static_cast<std::size_t>(position_)] = c;
        --position_;
    }

    void Number(std::uint16_t value) { position_ = WriteNumberBackward(text_, value, position_); }

    // A two-character field: a value below 10 gets its "0" directly left.
    void TwoDigits(std::uint16_t value) {
        Number(value);
        // Put lands left of the digit just written, so 7 becomes "07".
        if (value < 10) Put('0');
    }

private:
    std::string& text_;
    int position_;
};

std::string Name(const NameEntry& entry) {
    std::string text = BlankString(static_cast<std::int16_t>(entry.count));
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = entry.name[i];
    return text;
}

// The three forms of two-digit fields joined by "/", built from the right.
std::string Slashed(std::uint16_t first, std::uint16_t second, std::uint16_t third) {
    std::string text = BlankString(8);
    BackwardWriter out(text);
    // Built from the right, so the third field is written first: Slashed(12, 31, 5) gives
    // "12/31/05".
    out.TwoDigits(third);
    out.Put('/');
    out.TwoDigits(second);
    out.Put('/');
    out.TwoDigits(first);
    return text;
}

}  // namespace

std::string FormatDate(std::string_view date_text, std::string_view code) {
    const ParsedDate date = ReadDate(date_text);
    // Both exits come before the dereferences below, which rely on the month being 1..12.
    if (code.empty() || !HasMonth(date)) return BlankString(0);

    const std::uint16_t day_of_year = *DayOfYear(date);
    const NameEntry& month_entry = MonthNames[date.month - 1u];
    const auto short_year = static_cast<std::uint16_t>(date.year % 100);

    // Setting bit 0x20 folds an upper-case ASCII letter to its lower case, so 'W' and 'w' pick the
    // same form.
    switch (static_cast<unsigned char>(code.front()) | 32u) {
        case 'w':
            return Name(DayNames[*WeekdayIndex(date)]);
        case 'm':
            return Name(month_entry);
        case 'd': {
            std::string text = BlankString(3);
            // Filled with '0' so a short number keeps its leading zeros: day 61 gives "061".
            text.assign(text.size(), '0');
            WriteNumberBackward(text, day_of_year, 2);
            return text;
        }
        case 'j': {
            std::string text = BlankString(5);
            text.assign(text.size(), '0');
            WriteNumberBackward(text, day_of_year, 4);
            // The two-digit year goes into positions 0 and 1 after the day filled 2..4: day 32 of
            // 1990 gives "90032".
            WriteNumberBackward(text, short_year, 1);
            return text;
        }
        case 'n': {
            std::string text = BlankString(11);
            BackwardWriter out(text);
            // The year fills the right end of the eleven characters; the loop then puts the
            // month's first three letters last to first so they read forward: 12-31-2005 gives "31
            // Dec 2005".
            out.Number(date.year);
            out.Put(' ');
            for (int i = 2; i >= 0; --i) out.Put(month_entry.name[i]);
            out.Put(' ');
            out.TwoDigits(date.day);
            return text;
        }
        case 'u':
            return Slashed(date.month, date.day, short_year);
        case 'e':
            return Slashed(date.day, date.month, short_year);
        case 'o':
            return Slashed(short_year, date.month, date.day);
        case 's': {
            std::string text = BlankString(8);
            BackwardWriter out(text);
            // Day comes first because the build runs leftward, leaving year, month, day in reading
            // order: 12-31-2005 gives "20051231".
            out.TwoDigits(date.day);
            out.TwoDigits(date.month);
            out.Number(date.year);
            return text;
        }
        default:
            return BlankString(0);
    }
}

}  // namespace datelib
