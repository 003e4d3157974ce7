#include <benchmark/benchmark.h>

#include <string>

#include "VtlData/VtlIni.h"

using Vtl::Ini;

namespace {

// A configuration file of the usual shape: placeholders, a config section with a few dozen keys,
// some of them with platform variants and placeholders.
std::string makeConfig(int keyCount)
{
    std::string text = "[placeholders]\nROOT=/srv/vantrel\nROOT.linux=/opt/vantrel\nBIN=\"${ROOT}/bin\"\n"
                       "LOGS=\"${ROOT}/logs\"\n[config]\n";
    for (int i = 0; i < keyCount; ++i) {
        std::string key = "key" + std::to_string(i);
        text += key + " = ${LOGS}/" + key + ".log\n";
        if (i % 4 == 0) {
            text += key + ".linux = \"${BIN}/" + key + "\", \"--flag\", \"" + std::to_string(i) + "\"\n";
        }
    }
    return text;
}

void BM_IniParse(benchmark::State& state)
{
    const std::string text = makeConfig(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Ini ini(text);
        benchmark::DoNotOptimize(ini.getSectionNames());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_IniParse)->Arg(16)->Arg(256);

// Settings are read again and again through the resolved lookups: after the first pass they come
// from the cache.
void BM_IniResolvedLookupCached(benchmark::State& state)
{
    Ini ini(makeConfig(64));
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i) {
            benchmark::DoNotOptimize(ini.getResolvedEntry("config", "key" + std::to_string(i), ""));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_IniResolvedLookupCached);

// The cost of a resolution itself: the cache is emptied before every pass.
void BM_IniResolvedLookupUncached(benchmark::State& state)
{
    Ini ini(makeConfig(64));
    for (auto _ : state) {
        ini.clearResolvedCache("config");
        for (int i = 0; i < 64; ++i) {
            benchmark::DoNotOptimize(ini.getResolvedEntry("config", "key" + std::to_string(i), ""));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_IniResolvedLookupUncached);

void BM_IniRawLookup(benchmark::State& state)
{
    Ini ini(makeConfig(64));
    for (auto _ : state) {
        for (int i = 0; i < 64; ++i) {
            benchmark::DoNotOptimize(ini.getEntry("config", "key" + std::to_string(i), ""));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_IniRawLookup);

// Resolving every entry of a document with many placeholders: each entry names its own one, so a
// lookup that indexed the placeholder section again made the whole quadratic.
void BM_IniResolveManyPlaceholders(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::string text = "[placeholders]\n";
    for (int i = 0; i < count; ++i) {
        text.append("P").append(std::to_string(i)).append("=/srv/").append(std::to_string(i)).append("\n");
    }
    text += "[config]\n";
    for (int i = 0; i < count; ++i) {
        text += "key" + std::to_string(i) + "=\"${P" + std::to_string(i) + "}/x\"\n";
    }
    for (auto _ : state) {
        state.PauseTiming();
        Ini ini(text);
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            benchmark::DoNotOptimize(ini.getResolvedEntry("config", "key" + std::to_string(i), ""));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_IniResolveManyPlaceholders)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

} // namespace
