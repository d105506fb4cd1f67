// Converting wide text to the locale's character set must stay linear however many of its
// characters the locale cannot represent.
#include "qx/dsc/StringBase.h"
#include "qx/dsc/osdep/IConv.h"

#include <benchmark/benchmark.h>

#include <clocale>
#include <cstdint>
#include <vector>

using qx::dsc::NString;

namespace {

// count characters, every tenth one outside ASCII (and so a "?" under the C locale).
std::vector<wchar_t> MixedText(std::int64_t count) {
    std::vector<wchar_t> text;
    text.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        // Index 3 gets 0xE3 and index 13 gets 0xED; every other index cycles through 'a' to 'z',
        // so i = 27 gives 'b'.
        text.push_back(i % 10 == 3 ? static_cast<wchar_t>(0xE0 + i % 32)
                                   : static_cast<wchar_t>('a' + i % 26));
    }
    return text;
}

void WideToNarrowC(benchmark::State& state) {
    // Fixing the C locale keeps the timings independent of the environment the benchmark runs in.
    std::setlocale(LC_ALL, "C");
    const std::vector<wchar_t> text = MixedText(state.range(0));
    // Allocated once, outside the timed loop, with four bytes per wide character.
    std::vector<char> out(text.size() * 4);
    for (auto _ : state) {
        // Reset before each call so every iteration passes the same bounds; DoNotOptimize on it
        // keeps the conversion from being dropped.
        char* cursor = out.data() + out.size();
        qx::dsc::osdep::WideToNarrow(text.data(), text.data() + text.size(), "", out.data(),
                                     cursor);
        benchmark::DoNotOptimize(cursor);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Sizes 1024, 4096, 16384, 65536 and 262144; the oN fit compares their times against linear
// growth.
BENCHMARK(WideToNarrowC)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

void NStringFromWideC(benchmark::State& state) {
    std::setlocale(LC_ALL, "C");
    const std::vector<wchar_t> text = MixedText(state.range(0));
    for (auto _ : state) {
        // Constructed anew each iteration, so each run converts the whole text.
        const NString narrow(text.data(), text.data() + text.size());
        benchmark::DoNotOptimize(narrow.Data());
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(NStringFromWideC)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

} // namespace
