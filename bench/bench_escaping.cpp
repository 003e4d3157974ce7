/*
 * Times the serializer and IPC escaping of Utils in both directions, on a short and a long text.
 * All four benchmarks go through run, and the unescaping ones first escape their text with the
 * matching function, outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "VtlUtils/VtlUtils.h"

using Vtl::Utils;

namespace {

// A serialized-message-like text: mostly printable, with line feeds, quotes, minus signs,
// backslashes and the odd control or high byte.
std::string makeText(size_t length)
{
    std::mt19937 random(42);
    const std::string common = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJ0123456789.:/";
    const std::string special = "\n\"'-\\\t\x01\xC3\xA9";
    std::string text;
    text.reserve(length);
    while (text.size() < length) {
        // About one character in ten comes from the special set. The last two bytes of that set
        // are drawn singly, so the text need not be valid UTF-8.
        text += (random() % 10 == 0) ? special[random() % special.size()] : common[random() % common.size()];
    }
    return text;
}

const std::string& textOf(int64_t length)
{
    static const std::string shortText = makeText(64);
    static const std::string longText = makeText(64 * 1024);
    // Any length above 64 gets the 64 KiB text, so a further size in the registrations needs a
    // text of its own here.
    return length <= 64 ? shortText : longText;
}

template <std::string (*Convert)(const std::string&)>
void run(benchmark::State& state, const std::string& input)
{
    for (auto _ : state) {
        std::string out = Convert(input);
        benchmark::DoNotOptimize(out);
    }
    // Counts the input bytes, which for unescaping means the already escaped text.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

void BM_EscapeSerializer(benchmark::State& state)
{
    run<&Utils::escapeSerializer>(state, textOf(state.range(0)));
}

void BM_UnescapeSerializer(benchmark::State& state)
{
    run<&Utils::unescapeSerializer>(state, Utils::escapeSerializer(textOf(state.range(0))));
}

void BM_EscapeIPC(benchmark::State& state)
{
    run<&Utils::escapeIPC>(state, textOf(state.range(0)));
}

void BM_UnescapeIPC(benchmark::State& state)
{
    run<&Utils::unescapeIPC>(state, Utils::escapeIPC(textOf(state.range(0))));
}

} // namespace

BENCHMARK(BM_EscapeSerializer)->Arg(64)->Arg(64 * 1024);
BENCHMARK(BM_UnescapeSerializer)->Arg(64)->Arg(64 * 1024);
BENCHMARK(BM_EscapeIPC)->Arg(64)->Arg(64 * 1024);
BENCHMARK(BM_UnescapeIPC)->Arg(64)->Arg(64 * 1024);
