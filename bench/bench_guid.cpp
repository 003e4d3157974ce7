#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "VtlObject/VtlGUIDClass.h"

using Vtl::GUID;
using Vtl::GUIDClass;
using Vtl::GUIDStringFormat;
using Vtl::TRawGUID;

namespace {

// The GUIDs that the texts name, held for the life of the program: a lookup finds a GUID that is
// held (one nobody holds is made and freed again, see BM_FactoryOfAValueNobodyHolds).
std::vector<GUID> gHeld;

// Texts of many distinct GUIDs, so that lookups miss the processor caches as they would in use.
std::vector<std::string> makeTexts(GUIDStringFormat format, size_t count)
{
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        gHeld.push_back(GUIDClass::randomFactory());
        texts.push_back(gHeld.back()->toString(format));
    }
    return texts;
}

void BM_FactoryFromDashedText(benchmark::State& state)
{
    std::vector<std::string> texts = makeTexts(GUIDStringFormat::UPPERCASE_DASHED, 1024);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GUIDClass::factory(texts[i++ & 1023]));
    }
}
BENCHMARK(BM_FactoryFromDashedText);

void BM_FactoryFromHexText(benchmark::State& state)
{
    std::vector<std::string> texts = makeTexts(GUIDStringFormat::LOWERCASE, 1024);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GUIDClass::factory(texts[i++ & 1023]));
    }
}
BENCHMARK(BM_FactoryFromHexText);

void BM_FactoryFromCompactText(benchmark::State& state)
{
    std::vector<std::string> texts = makeTexts(GUIDStringFormat::COMPACT, 1024);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GUIDClass::factory(texts[i++ & 1023]));
    }
}
BENCHMARK(BM_FactoryFromCompactText);

void BM_FactoryFromMaskedText(benchmark::State& state)
{
    GUID guid = GUIDClass::randomFactory();
    std::string masked = guid->toObfuscatedStr();
    for (auto _ : state) {
        benchmark::DoNotOptimize(GUIDClass::factory(masked));
    }
}
BENCHMARK(BM_FactoryFromMaskedText);

// Interning lookup of a value that is already in the table.
void BM_FactoryFromRawValue(benchmark::State& state)
{
    std::vector<TRawGUID> values;
    std::vector<GUID> held;
    for (size_t i = 0; i < static_cast<size_t>(state.range(0)); ++i) {
        held.push_back(GUIDClass::randomFactory());
        values.push_back(held.back()->get());
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GUIDClass::factory(values[i++ % values.size()]));
    }
}
BENCHMARK(BM_FactoryFromRawValue)->Arg(16)->Arg(1024)->Arg(65536);

// A value that nobody holds (a peer's session id in one request): made, interned and freed again.
void BM_FactoryOfAValueNobodyHolds(benchmark::State& state)
{
    uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GUIDClass::factory(TRawGUID{0xbe7c4, ++i}));
    }
}
BENCHMARK(BM_FactoryOfAValueNobodyHolds);

// The cached text of a GUID (built once, then handed out).
void BM_ToDashedTextCached(benchmark::State& state)
{
    GUID guid = GUIDClass::randomFactory();
    for (auto _ : state) {
        benchmark::DoNotOptimize(&guid->toString(GUIDStringFormat::UPPERCASE_DASHED));
    }
}
BENCHMARK(BM_ToDashedTextCached);

void BM_ToCompactTextCached(benchmark::State& state)
{
    GUID guid = GUIDClass::randomFactory();
    for (auto _ : state) {
        benchmark::DoNotOptimize(&guid->toCompactStr());
    }
}
BENCHMARK(BM_ToCompactTextCached);

// First conversion of fresh GUIDs: the text is built.
void BM_ToTextFirstTime(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        GUID guid = GUIDClass::randomFactory();
        state.ResumeTiming();
        benchmark::DoNotOptimize(&guid->toString(GUIDStringFormat::UPPERCASE_DASHED));
        benchmark::DoNotOptimize(&guid->toCompactStr());
    }
}
BENCHMARK(BM_ToTextFirstTime)->Iterations(100000);

void BM_ToObfuscatedText(benchmark::State& state)
{
    GUID guid = GUIDClass::randomFactory();
    for (auto _ : state) {
        benchmark::DoNotOptimize(guid->toObfuscatedStr());
    }
}
BENCHMARK(BM_ToObfuscatedText);

void BM_RandomFactory(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(GUIDClass::randomFactory());
    }
}
BENCHMARK(BM_RandomFactory);

void BM_IsGUIDStr(benchmark::State& state)
{
    std::string text = GUIDClass::randomFactory()->toString(GUIDStringFormat::UPPERCASE_DASHED);
    for (auto _ : state) {
        benchmark::DoNotOptimize(GUIDClass::isGUIDStr(text));
    }
}
BENCHMARK(BM_IsGUIDStr);

void BM_HashOfText(benchmark::State& state)
{
    std::string text = "net.vantrel.coordinator.main";
    for (auto _ : state) {
        benchmark::DoNotOptimize(GUIDClass::hash(text));
    }
}
BENCHMARK(BM_HashOfText);

} // namespace
