// Random date texts and codes, fixed seed: every result must have the form's
// exact length and stay the same whatever follows the code letter, and no
// input may make the library read outside its texts (the sanitizer build
// checks that last point).
#include "datelib/format_date.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace {

std::size_t ExpectedLength(std::string_view date, std::string_view code) {
    const auto parsed = datelib::ReadDate(date);
    if (code.empty() || parsed.month < 1 || parsed.month > 12) return 0;
    switch (static_cast<unsigned char>(code.front()) | 32u) {
        case 'w': return datelib::DayNames[*datelib::WeekdayIndex(parsed)].count;
        case 'm': return datelib::MonthNames[parsed.month - 1u].count;
        case 'd': return 3;
        case 'j': return 5;
        case 'n': return 11;
        case 'u': case 'e': case 'o': case 's': return 8;
        default: return 0;
    }
}

TEST(FormatDateFuzz, LengthsAndCodeInvariantsHoldForRandomInput) {
    std::mt19937 rng(20240611u);
    // Mostly digits and separators so many texts are dates, with the bytes
    // that stretch the fields (":" .. "?" give 10 .. 15) and anything else.
    const std::string_view likely = "0123456789-/ :?";
    std::uniform_int_distribution<int> pick_length(0, 13);
    std::uniform_int_distribution<int> pick_byte(0, 255);
    std::uniform_int_distribution<int> pick_likely(0, static_cast<int>(likely.size()) - 1);
    std::uniform_int_distribution<int> coin(0, 3);
    const std::string_view code_letters = "wmdjnueosWMDJNUEOSxX?1 ";
    std::uniform_int_distribution<int> pick_code(0, static_cast<int>(code_letters.size()) - 1);

    std::uniform_int_distribution<int> pick_month(1, 12);
    std::uniform_int_distribution<int> pick_day(0, 99);
    std::uniform_int_distribution<int> pick_year(0, 9999);
    std::uniform_int_distribution<int> one_in_eight(0, 7);

    std::size_t dates = 0;
    for (int round = 0; round < 100000; ++round) {
        // Three texts in four start as a plausible MM-DD-YYYY and are then
        // damaged and cut or stretched; the rest are random from the start.
        std::string text;
        if (coin(rng) != 0) {
            char start[16];
            std::snprintf(start, sizeof start, "%02d-%02d-%04d", pick_month(rng), pick_day(rng), pick_year(rng));
            text = start;
            for (char& c : text) {
                if (one_in_eight(rng) == 0) c = coin(rng) == 0 ? static_cast<char>(pick_byte(rng)) : likely[pick_likely(rng)];
            }
            if (coin(rng) == 0) text.resize(static_cast<std::size_t>(pick_length(rng)), ' ');
        } else {
            text.resize(static_cast<std::size_t>(pick_length(rng)));
            for (char& c : text) c = coin(rng) == 0 ? static_cast<char>(pick_byte(rng)) : likely[pick_likely(rng)];
        }
        const std::size_t length = text.size();
        // Exactly sized heap block: any read past the end is caught.
        std::unique_ptr<char[]> buffer(new char[length == 0 ? 1 : length]);
        text.copy(buffer.get(), length);
        const std::string_view date(buffer.get(), length);

        std::string code;
        if (coin(rng) != 0) code += coin(rng) == 0 ? static_cast<char>(pick_byte(rng)) : code_letters[pick_code(rng)];
        const std::unique_ptr<char[]> code_buffer(new char[code.empty() ? 1 : code.size()]);
        code.copy(code_buffer.get(), code.size());
        const std::string_view exact_code(code_buffer.get(), code.size());

        const std::string result = datelib::FormatDate(date, exact_code);
        ASSERT_EQ(result.size(), ExpectedLength(date, exact_code))
            << "date \"" << date << "\" code \"" << code << "\" gave \"" << result << '"';
        if (!result.empty()) ++dates;
        if (!result.empty() && std::string_view("dDjJuUeEoOsS").find(code[0]) != std::string_view::npos) {
            // Numeric forms hold only digits, their separators and blanks
            // left over from a short year.
            ASSERT_EQ(result.find_first_not_of("0123456789/ "), std::string::npos)
                << "date \"" << date << "\" code \"" << code << "\" gave \"" << result << '"';
        }

        if (!code.empty()) {
            // The other case of the letter, followed by anything, gives the same.
            std::string other = code;
            const auto c = static_cast<unsigned char>(other[0]);
            other[0] = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
            other += static_cast<char>(pick_byte(rng));
            ASSERT_EQ(datelib::FormatDate(date, other), result) << "date \"" << date << "\" code \"" << other << '"';
        }
    }
    // The generator must actually reach the forms, not only the empty text.
    EXPECT_GT(dates, 10000u);
}

}  // namespace
