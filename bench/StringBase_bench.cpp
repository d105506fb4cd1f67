// Appending one character at a time must cost amortised constant time (the block doubles), and
// the conversions must stay linear in their input.
#include "qx/dsc/StringBase.h"
#include "qx/dsc/Utf8ToWide.h"
#include "qx/dsc/WideToUtf8.h"

#include <benchmark/benchmark.h>

#include <cstdint>

using qx::dsc::NString;
using qx::dsc::WString;

namespace {

void AppendOneAtATime(benchmark::State& state) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        // Starts empty on every iteration so each run measures growth from nothing to count
        // characters.
        WString text;
        for (std::uint32_t i = 0; i < count; ++i) {
            text.Append(1, L'x');
        }
        benchmark::DoNotOptimize(text.Data());
    }
    state.SetComplexityN(state.range(0));
}
// Sizes 64, 512, 4096, 32768 and 262144; a linear fit means each Append stays amortised constant.
BENCHMARK(AppendOneAtATime)->RangeMultiplier(8)->Range(64, 1 << 18)->Complexity(benchmark::oN);

void Utf8RoundTrip(benchmark::State& state) {
    // Built once before timing, so only the two conversions are measured.
    WString text;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        // i = 0 gives 'A' (0x41) and i = 1 gives 0x41 + 7919 = 0x1F30, so neighbouring characters
        // land far apart and need different UTF-8 lengths.
        text.Append(1, static_cast<wchar_t>(0x41 + (i * 7919) % 0x1F000));
    }
    for (auto _ : state) {
        const NString utf8 = qx::dsc::WideToUtf8(text);
        const WString back = qx::dsc::Utf8ToWide(utf8);
        benchmark::DoNotOptimize(back.Data());
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Utf8RoundTrip)->RangeMultiplier(8)->Range(64, 1 << 18)->Complexity(benchmark::oN);

} // namespace
