// Checks FormatDate against results that Python's datetime works out when the
// tests run (make_vectors.py), for every day of 1600-2400 and more.
#include "datelib/format_date.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#ifndef DATELIB_DEFAULT_VECTORS
// The build may define another default path; the DATELIB_VECTORS environment variable overrides
// either at run time.
#define DATELIB_DEFAULT_VECTORS "datelib_vectors.txt"
#endif

namespace {

std::string VectorFile() {
    // An empty DATELIB_VECTORS counts as unset, so the compiled-in default is used.
    if (const char* path = std::getenv("DATELIB_VECTORS"); path != nullptr && *path != '\0') return path;
    return DATELIB_DEFAULT_VECTORS;
}

// Always returns at least one field: an empty line gives one empty field, and a trailing tab gives
// an empty last field.
std::vector<std::string_view> SplitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

TEST(CalendarVectors, EveryDateInEveryCodeMatchesPython) {
    const std::string path = VectorFile();
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no vector file at " << path
                    << "; ctest writes it, or run tests/datelib/make_vectors.py " << path;

    std::size_t announced = 0;
    ASSERT_TRUE(in >> announced) << "the first line must give the count of vectors";
    std::string line;
    // Consumes the rest of the count line, so the loop below starts on the first vector.
    std::getline(in, line);
    // 801 years of 1600-2400 hold about 292,500 days, so a smaller count cannot cover the range.
    ASSERT_GT(announced, 290000u) << "too few vectors to cover 1600-2400";

    constexpr std::string_view kCodes = "wmdjnueos";
    std::size_t lines = 0;
    std::size_t mismatches = 0;
    while (std::getline(in, line)) {
        ++lines;
        const auto fields = SplitTabs(line);
        // One date text plus one expected result per code letter, ten fields in all.
        ASSERT_EQ(fields.size(), 1 + kCodes.size()) << "malformed vector line " << lines << ": " << line;
        const std::string_view text = fields[0];
        for (std::size_t i = 0; i < kCodes.size(); ++i) {
            // Each vector is checked under the lower and the upper letter, which must agree.
            for (char code : {kCodes[i], static_cast<char>(std::toupper(kCodes[i]))}) {
                const std::string got = datelib::FormatDate(text, std::string_view(&code, 1));
                if (got != fields[1 + i]) {
                    // Report the first few in full; a systematic fault would
                    // otherwise flood the log with a million lines.
                    if (++mismatches <= 20) {
                        ADD_FAILURE() << "date \"" << text << "\" code " << code << ": got \"" << got
                                      << "\", Python says \"" << fields[1 + i] << '"';
                    }
                }
            }
        }
    }
    // A count short of the one announced means lines were lost.
    EXPECT_EQ(lines, announced) << "vector file is truncated";
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
