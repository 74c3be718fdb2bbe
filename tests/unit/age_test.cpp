/*
 * Tests the day count maintenance takes from a user's last date, and the keep-or-drop rule built
 * on it. Each AgeInDays case passes an MM-DD-YYYY text and a fixed today, then compares the signed
 * 16-bit result. Survives is checked separately, against ages given directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "maintenance/maintenance.hpp"

namespace {

using namespace std::chrono;
using maintenance::AgeInDays;
using maintenance::Survives;

// Builds the fixed today from plain numbers through chrono's year/month/day, so each case reads as
// a calendar date.
sys_days Day(int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / day{d}}; }

TEST(AgeInDays, CountsTrueCalendarDays) {
    // Example from the first row: 03-02-1991 against 31 March 1991 is 31 minus 2, so 29 days.
    const struct {
        const char* last_date;
        sys_days today;
        int age;
    } cases[] = {
        {"03-02-1991", Day(1991, 3, 31), 29},
        {"03-01-1991", Day(1991, 3, 31), 30},
        {"12-31-1990", Day(1991, 1, 1), 1},       // across a year end
        {"12-31-1999", Day(2000, 1, 15), 15},     // across a century end, no overflow
        {"02-28-2100", Day(2100, 3, 1), 1},       // 2100 has no 29 February
        {"02-28-2000", Day(2000, 3, 1), 2},       // 2000 has one
        {"12-12-2026", Day(2026, 12, 12), 0},
        {"12-13-2026", Day(2026, 12, 12), -1},    // dated after today
        {"02-30-1990", Day(1990, 3, 2), 0},       // a day past its month counts on
        {"01-00-1990", Day(1989, 12, 31), 0},     // day 0 is the day before the first
        {"01-01-1800", Day(2026, 12, 12), 32767}, // clamped, not an overflow
        {"01-01-9999", Day(2026, 12, 12), -32768},
        {" 1- 2-2026", Day(2026, 1, 3), 1},       // blanks count as zeros
        {"01/02/2026", Day(2026, 1, 3), 1},       // any separator
    };
    for (const auto& c : cases) {
        std::optional<std::int16_t> age = AgeInDays(c.last_date, c.today);
        // ASSERT stops the test at the first case without an age, so the dereference below only
        // runs on a filled optional.
        ASSERT_TRUE(age.has_value()) << c.last_date;
        EXPECT_EQ(*age, c.age) << c.last_date;
    }
}

TEST(AgeInDays, HasNoAgeForADateWithoutAMonth) {
    // Each text's first field gives no month from 1 to 12, e.g. "2026-12-01" starts with 20.
    for (std::string text : {std::string("          "), std::string(10, '\0'), std::string("13-01-2026"),
                             std::string("00-01-2026"), std::string("XY-CD-EFGH"), std::string("2026-12-01")}) {
        EXPECT_FALSE(AgeInDays(text, Day(2026, 12, 12)).has_value()) << text;
    }
}

// A known age survives only when below keep_days: 29 against 30 survives, 30 against 30 does not.
TEST(Survives, KeepsYoungerThanTheDayCountAndEveryUnknownAge) {
    const struct {
        std::optional<std::int16_t> age;
        std::int16_t keep_days;
        bool survives;
    } cases[] = {
        {29, 30, true},  {30, 30, false},   {0, 1, true},          {1, 1, false},
        {-1, 1, true},   {-1, -1, false},   {-2, -1, true},        {0, -1, false},
        {32767, 32767, false}, {-32768, -32768, false}, {std::nullopt, 1, true},
        {std::nullopt, -32768, true},
    };
    for (const auto& c : cases) {
        // Prints "none" for a missing age so the failing row can be told apart.
        EXPECT_EQ(Survives(c.age, c.keep_days), c.survives)
            << (c.age ? std::to_string(*c.age) : "none") << " / " << c.keep_days;
    }
}

}  // namespace
