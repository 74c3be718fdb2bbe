// Who a user is from one file to the next and which users a text names:
// what restore --user, --all-removed and history rest on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "users/users.hpp"

namespace {

userfiles::RecordArea AreaOf(std::int16_t number, const std::string& data, const std::string& date) {
    userfiles::RecordArea record{};
    record.fill(' ');
    userfiles::SetUserNumber(record, number);
    std::copy(data.begin(), data.end(), record.begin() + 2);
    std::copy(date.begin(), date.end(), record.begin() + userfiles::kLastDateOffset);
    return record;
}

TEST(Matching, AWholeWordOrTheWholeDataFirstThenAPartRegardlessOfCase) {
    // In code page 437: 0x90 is É, 0x82 is é.
    const std::vector<userfiles::RecordArea> records = {
        AreaOf(1, "Ada Byron", "01-15-1990"),     AreaOf(2, "Jane Smith", "01-15-1990"),
        AreaOf(3, "John Smith", "01-15-1990"),    AreaOf(4, "Al Smithers", "01-15-1990"),
        AreaOf(5, "\x90mile Zola", "01-15-1990"), AreaOf(6, "  spaced   out  ", "01-15-1990"),
    };
    struct Case {
        const char* text;
        std::vector<std::size_t> named;
    };
    const Case cases[] = {
        {"ada", {0}},
        {"ADA BYRON", {0}},
        {"smith", {1, 2}},          // a word: Smithers is no match while a word matches
        {"smi", {1, 2, 3}},         // no word: every part
        {"n s", {2}},               // across the blank
        {"\xc3\xa9mile", {4}},      // é names É
        {"\xc3\x89MILE ZOLA", {4}},
        {"out", {5}},
        {"spaced   out", {5}},      // the whole data, its inner blanks as they are
        {"nobody", {}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(users::Matching(c.text, records, textout::CodePage::k437), c.named) << c.text;
    }
}

TEST(Lacking, CountsUserByUserAndLacksTheOneWhoseDateDiffers) {
    const auto old_ada = AreaOf(1, "Ada Byron", "01-15-1990");
    const auto new_ada = AreaOf(9, "Ada Byron", "12-11-2026");
    const auto eve = AreaOf(2, "Eve", "12-10-2026");
    // Two Adas before, one after: the one not there is the one of the other date.
    EXPECT_EQ(users::Lacking({old_ada, eve, new_ada}, {eve, new_ada}), std::vector<std::size_t>{0});
    EXPECT_EQ(users::Lacking({new_ada, eve, old_ada}, {old_ada}), (std::vector<std::size_t>{0, 1}));
    // Number and date aside, the same data is the same user.
    EXPECT_EQ(users::Lacking({old_ada}, {AreaOf(7, "Ada Byron", "12-12-2026")}), std::vector<std::size_t>{});
    EXPECT_EQ(users::Lacking({old_ada, old_ada}, {old_ada}), std::vector<std::size_t>{1});
}

TEST(BackupName, AReturnNamesItsSourceAndCount) {
    const std::string key = "MORVANE-fe00.a720b6.18f0f873f654b1bd-000004-20261212-120000-";
    struct Case {
        const char* by;
        bool parses;
        long target;
        int returned;
        bool pending;
    };
    const Case cases[] = {
        {"return-3-1", true, 3, 1, false},
        {"return-12-32767-pending", true, 12, 32767, true},
        {"return-0-1", false, 0, 0, false},
        {"return-3-0", false, 0, 0, false},
        {"return-3-32768", false, 0, 0, false},
        {"return-3", false, 0, 0, false},
        {"return-3-1-2", false, 0, 0, false},
        {"return-03-1", false, 0, 0, false},
    };
    for (const Case& c : cases) {
        const std::optional<users::BackupName> parsed = users::ParseBackupName(key + c.by + ".USE");
        ASSERT_EQ(parsed.has_value(), c.parses) << c.by;
        if (!parsed) continue;
        EXPECT_EQ(parsed->by, "return");
        EXPECT_EQ(parsed->target, c.target);
        EXPECT_EQ(parsed->returned, c.returned);
        EXPECT_EQ(parsed->pending, c.pending);
        EXPECT_EQ(users::ParseBackupName(parsed->FinalBase() + ".USE")->pending, false);
    }
}

TEST(StoredDate, IsMonthDayYear) {
    using namespace std::chrono;
    EXPECT_EQ(users::StoredDate(sys_days(year(2026) / 12 / 4)), "12-04-2026");
    EXPECT_EQ(users::StoredDate(sys_days(year(1999) / 1 / 31)), "01-31-1999");
}

}  // namespace
