/*
 * Times a DataString on its way to serialized text, on the way back, and both in one loop. Each
 * benchmark runs registerClasses first and builds its input from sampleText before timing starts.
 * The round trip counts bytes of serialized text while the other two count plain text, so their
 * rates do not compare directly.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataString.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSimpleSerializer.h"

using namespace Vtl;

namespace {

void registerClasses()
{
    // Each benchmark function calls this and may itself be run repeatedly, so the flag limits the
    // registrations to one round per process.
    static bool registered = false;
    if (!registered) {
        registered = true;
        SimpleSerializer::registerDeregisterClass(RegisterDeregister::REGISTER);
        DataNull::registerDeregisterClass(RegisterDeregister::REGISTER);
        DataString::registerDeregisterClass(RegisterDeregister::REGISTER);
    }
}

// Text of the given length, mostly plain with a line feed, a tab and a quote now and then, as
// scripts and results are.
std::string sampleText(size_t length)
{
    const std::string pattern = "var result = evalScript('x');\n\tif (a > b) { \"ok\" }";
    std::string text;
    // Appends whole patterns and then cuts to the exact length. The pattern has 50 characters, so
    // 100 takes two of them, and 65536 takes 1311 (65550 characters) with the last 14 cut off.
    while (text.size() < length) {
        text += pattern;
    }
    text.resize(length);
    return text;
}

void BM_DataStringSerializeAndRebuild(benchmark::State& state)
{
    registerClasses();
    IObjectPtr dataString = DataString::factoryFromString(sampleText(static_cast<size_t>(state.range(0))));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string serialized = Data_abstract::serializeToStr(dataString);
        IObjectPtr copy = Data_abstract::deserializeFromStr(serialized);
        benchmark::DoNotOptimize(copy);
        bytes += serialized.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_DataStringSerialize(benchmark::State& state)
{
    registerClasses();
    IObjectPtr dataString = DataString::factoryFromString(sampleText(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Data_abstract::serializeToStr(dataString));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DataStringRebuild(benchmark::State& state)
{
    registerClasses();
    // Serialized once, outside the loop, so that only the rebuilding is timed.
    std::string serialized =
        Data_abstract::serializeToStr(DataString::factoryFromString(sampleText(static_cast<size_t>(state.range(0)))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Data_abstract::deserializeFromStr(serialized));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_DataStringSerializeAndRebuild)->Arg(100)->Arg(64 * 1024);
BENCHMARK(BM_DataStringSerialize)->Arg(100)->Arg(64 * 1024);
BENCHMARK(BM_DataStringRebuild)->Arg(100)->Arg(64 * 1024);
