// Loading an INI file must stay linear in its number of keys: each new key is found through the
// section's index, never by a walk over the entries read so far.
#include "conf/conf.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

// Writes a file of count keys in eight sections, every tenth key a repeat of an earlier one.
std::string WriteFile(std::int64_t count) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("conf_bench." + std::to_string(getpid()) + ".ini"))
                                 .string();
    std::ofstream out(path, std::ios::binary);
    for (std::int64_t i = 0; i < count; ++i) {
        if (i % (count / 8) == 0) {
            out << "[Section " << i / (count / 8) << "]\n";
        }
        const std::int64_t key = i % 10 == 9 ? i - 5 : i;
        out << "  Key" << key << " = value of key " << i << "\n";
    }
    return path;
}

void LoadFile(benchmark::State& state) {
    const std::string path = WriteFile(state.range(0));
    for (auto _ : state) {
        ConfFile* file = conf_create(CONF_FLAGS_DEFAULT);
        if (conf_loadFile(file, path.c_str()) != CONF_OK) {
            state.SkipWithError("conf_loadFile failed");
        }
        benchmark::DoNotOptimize(conf_getEntryCount(file, "Section 0"));
        conf_destroy(file);
    }
    std::remove(path.c_str());
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LoadFile)
    ->RangeMultiplier(2)
    ->Range(1 << 10, 1 << 16)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace
