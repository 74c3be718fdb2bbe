// Cost of one FormatDate call for each code, on a few ordinary date texts.
#include "datelib/format_date.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kCodes = "wmdjnueos";
constexpr std::array<std::string_view, 4> kDates = {"01-01-1990", "12-31-2005", "02-29-2000", "07-04-76"};

void BM_FormatDate(benchmark::State& state) {
    // The benchmark argument picks one code letter, and the label shows that letter in the report.
    const std::string code(1, kCodes[static_cast<std::size_t>(state.range(0))]);
    state.SetLabel(code);
    std::size_t i = 0;
    for (auto _ : state) {
        // Masking with 3 cycles through the four dates; "07-04-76" has eight characters and takes
        // the two-digit year path.
        std::string_view date = kDates[i++ & 3];
        benchmark::DoNotOptimize(date);
        std::string result = datelib::FormatDate(date, code);
        benchmark::DoNotOptimize(result);
    }
}
// One run per code letter, arguments 0 to 8.
BENCHMARK(BM_FormatDate)->DenseRange(0, static_cast<int>(kCodes.size()) - 1);

}  // namespace
