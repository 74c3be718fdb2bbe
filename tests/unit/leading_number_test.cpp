/*
 * Checks how the run turns its command tail into a number of days. NormalizeTail trims and
 * upper-cases the tail, LeadingNumber reads the number at its start, and ToInt16 rounds that
 * number to sixteen bits. Errors are seen through ErrorOf, as the number of the
 * failure::NumberedError that was thrown. The last test holds RecordsIn to the same rounding, so
 * record counts agree with the run's own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "failure/failure.hpp"
#include "maintenance/maintenance.hpp"
#include "platform/platform.hpp"
#include "userfiles/user_files.hpp"

namespace {

using maintenance::LeadingNumber;
using maintenance::NormalizeTail;
using maintenance::ToInt16;

// Returns the number of the failure::NumberedError the call throws, or 0 when the call returns.
// Other exceptions escape and fail the test. The tables use 0 for no error, so no expected error
// may be 0.
int ErrorOf(auto&& call) {
    try {
        call();
    } catch (const failure::NumberedError& e) {
        return e.number();
    }
    return 0;
}

struct NumberCase {
    const char* text;
    double value;
};

TEST(LeadingNumber, ReadsEveryFormOfTheNumber) {
    // Blanks, tabs and line ends are skipped even between digits, so '3 0' is 30. The first
    // character that cannot continue the number ends it: '1.2.3' is 1.2 and 'ABC30' is 0. E or D
    // marks an exponent, which is dropped when no digits follow ('1E' is 1). A value too small for
    // a double ('1E-400') becomes 0. &H, &O or a bare & reads hex or octal, signed within sixteen
    // bits, so &HFFFF is -1 but &H10000 stays 65536.
    const NumberCase cases[] = {
        {"", 0},            {"ABC", 0},          {"0", 0},           {"30", 30},
        {"   30   ", 30},   {"\t\n30", 30},      {"3 0", 30},        {"3\t0", 30},
        {"3\r0", 30},       {"+30", 30},         {"-30", -30},       {"- 30", -30},
        {"30.5", 30.5},     {".5", 0.5},         {"1.2.3", 1.2},     {"30 DAYS", 30},
        {"30 E 2", 3000},   {"1E3", 1000},       {"1D3", 1000},      {"1e3", 1000},
        {"1E+3", 1000},     {"1E-3", 0.001},     {"1E", 1},          {"5E-", 5},
        {"1E-400", 0},       {"30%", 30},        {"30 %", 30},
        {"30&", 30},        {"30#", 30},         {"1.5#", 1.5},      {"1.5!", 1.5},
        {"-32768%", -32768}, {"2147483647&", 2147483647.0},
        {"&H1E", 30},       {"&HFFFF", -1},      {"&H10000", 65536}, {"&HFFFFFFFF", -1},
        {"&H7FFF", 32767},  {"&H8000", -32768},  {"&H-1", -1},       {"&O17", 15},
        {"&17", 15},        {"&", 0},            {"&H", 0},          {"&H 1", 0},
        {"&H1FFFFFFFF", 0x1FFFFFFF},  // the digit that would pass 32 bits ends it
        {"&o17", 15},       {"&h1e", 30},        {"&HFF%", 255},     {"&O8", 0},
        {"0.000123", 0.000123},
        {"1234567890123456789", 1234567890123456780.0},   // 18 digits, then times ten
        {"1.23456789012345678999", 1.23456789012345678},  // later decimals ignored
        {"ABC30", 0},       {"30ABC", 30},       {"-", 0},           {"+", 0},
    };
    for (const NumberCase& c : cases) {
        EXPECT_DOUBLE_EQ(LeadingNumber(c.text), c.value) << '"' << c.text << '"';
    }
}

// Only the final magnitude decides: however many digits a tail has, the
// scale they add and the written exponent are taken together.
TEST(LeadingNumber, VeryLongTailsKeepTheirValue) {
    const std::string zeros(120000, '0');
    struct LongCase {
        std::string text;
        double value;
    };
    // Worked: '0.' then 120000 zeros then 1 is 10^-120001, and E120003 lifts it to 10^2 = 100. '1'
    // then the zeros is 10^120000, and E-119999 leaves 10. NaN marks the case that must overflow.
    const LongCase long_cases[] = {
        {"0." + zeros + "1E120003", 100},
        {"1" + zeros + "E-119999", 10},
        {"." + zeros + "3E120002", 30},
        {"3" + zeros + "D-120000 DAYS", 3},
        {"1E99999999999999999999999", std::numeric_limits<double>::quiet_NaN()},  // overflow
        {"1" + zeros + "E-99999999999999999999", 0},
        {"0." + zeros + "1E99999", 0},
    };
    for (const LongCase& c : long_cases) {
        SCOPED_TRACE(c.text.substr(0, 12) + "... (" + std::to_string(c.text.size()) + " characters)");
        if (std::isnan(c.value)) {
            EXPECT_EQ(ErrorOf([&] { LeadingNumber(c.text); }), failure::error::kOverflow);
        } else {
            EXPECT_DOUBLE_EQ(LeadingNumber(c.text), c.value);
        }
    }
}

TEST(LeadingNumber, NeverGivesNegativeZero) {
    EXPECT_FALSE(std::signbit(LeadingNumber("-0")));
    EXPECT_FALSE(std::signbit(LeadingNumber("-")));
}

struct ErrorCase {
    const char* text;
    int error;
};

TEST(LeadingNumber, RaisesOverflowAndTypeMismatch) {
    // '%' needs a whole value in -32768..32767, and '&' needs one in 32-bit range. So 1.5%, 32768%
    // and 2147483648& raise 13, as does an exponent before '%' even when the value fits. In '30
    // DAYS%' reading stops at the letters before the '%'. In '30%%' the first suffix ends the
    // number. Both read without error.
    const ErrorCase cases[] = {
        {"1E400", 6},     {"-1E400", 6},    {"1E99999999", 6},  {"40000%", 13},   {"1.5%", 13},
        {"%", 13},        {"-%", 13},       {"1E3%", 13},       {"32768%", 13},   {"-32769%", 13},
        {"2147483648&", 13}, {"1.5&", 13},  {"&H10000%", 13},   {"30 DAYS%", 0},  {"30%%", 0},
    };
    for (const ErrorCase& c : cases) {
        EXPECT_EQ(ErrorOf([&] { LeadingNumber(c.text); }), c.error) << '"' << c.text << '"';
    }
}

TEST(ToInt16, RoundsHalvesToEvenAndStopsOutsideSixteenBits) {
    const struct {
        double value;
        int expected;  // -99999 for Overflow
    } cases[] = {
        {0.4, 0},       {-0.5, 0},      {0.5, 0},          {2.5, 2},           {3.5, 4},
        {30.5, 30},     {31.5, 32},     {-2.5, -2},        {32767, 32767},     {32767.4, 32767},
        {32767.5, -99999}, {32768, -99999}, {-32768, -32768}, {-32768.5, -32768},
        {-32768.6, -99999}, {1e300, -99999},
        {std::numeric_limits<double>::quiet_NaN(), -99999},
    };
    for (const auto& c : cases) {
        int got = -99999;
        int error = ErrorOf([&] { got = ToInt16(c.value); });
        if (c.expected == -99999) {
            EXPECT_EQ(error, 6) << c.value;
        } else {
            EXPECT_EQ(error, 0) << c.value;
            EXPECT_EQ(got, c.expected) << c.value;
        }
    }
}

TEST(CommandTail, JoinsArgumentsWithSingleBlanksAndStopsAtCarriageReturn) {
    const char* one[] = {"morvane-maint"};
    EXPECT_EQ(platform::CommandTail(1, one), "");
    const char* split[] = {"morvane-maint", "3", "0"};
    EXPECT_EQ(platform::CommandTail(3, split), "3 0");
    const char* cr[] = {"morvane-maint", "30\rjunk", "more"};
    EXPECT_EQ(platform::CommandTail(3, cr), "30");
}

// A leading tab stays, and trailing blanks stay. Only ASCII letters change case; a byte above 127
// stays as it is. A tail of spaces alone becomes empty.
TEST(CommandTail, DropsLeadingBlanksOnlyAndUpperCasesLetters) {
    EXPECT_EQ(NormalizeTail("   30 days  "), "30 DAYS  ");
    EXPECT_EQ(NormalizeTail("\t30"), "\t30");
    EXPECT_EQ(NormalizeTail("&h1e"), "&H1E");
    EXPECT_EQ(NormalizeTail("\xe9t\xe9"), "\xe9T\xe9");
    EXPECT_EQ(NormalizeTail("    "), "");
}

TEST(KeepDays, TailsThatMeanThirty) {
    for (const char* tail : {" 30 ", "3 0", "+30", "30.5", "30 days", "&h1e", "30%", "29.5"}) {
        EXPECT_EQ(ToInt16(LeadingNumber(NormalizeTail(tail))), 30) << tail;
    }
    EXPECT_EQ(ToInt16(LeadingNumber(NormalizeTail("31.5"))), 32);
    EXPECT_EQ(ToInt16(LeadingNumber(NormalizeTail("1e3"))), 1000);
    EXPECT_EQ(ToInt16(LeadingNumber(NormalizeTail("-32768.5"))), -32768);
}

}  // namespace

// The record count that the checks before a change use is the run's own:
// the length over 45 rounded as ToInt16 rounds it, at every boundary.
TEST(RecordsIn, CountsAsTheRunCounts) {
    // Each length is a rounding edge at 45 bytes a record. 22/45 is about 0.49 and gives 0, 23/45
    // is about 0.51 and gives 1, 67 gives 1 and 68 gives 2. most-23 and most-22 fall either side
    // of the step up to kMostRecords.
    const std::int64_t most = userfiles::kMostRecords * 45;
    for (std::int64_t bytes : {std::int64_t{0}, std::int64_t{22}, std::int64_t{23}, std::int64_t{44},
                               std::int64_t{45}, std::int64_t{67}, std::int64_t{68}, most - 23, most - 22, most,
                               most + 22}) {
        EXPECT_EQ(userfiles::RecordsIn(bytes), ToInt16(static_cast<double>(bytes) / 45.0)) << bytes;
    }
    EXPECT_EQ(userfiles::RecordsIn(most + 22), 32767);
    // One byte more and the run would count 32768: it stops with 6.
    EXPECT_EQ(userfiles::RecordsIn(most + 23), 32768);
    EXPECT_EQ(ErrorOf([&] { ToInt16(static_cast<double>(most + 23) / 45.0); }), 6);
}
