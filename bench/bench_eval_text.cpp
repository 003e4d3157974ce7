// Memory of reading a large eval text (as a peer's eval request or the eval built-in reads it):
// the heap the parsed text holds, against the text's size, for the kinds of text a peer sends.
// Counters: heldPerTextByte (heap held by the result over the text's size) and valueNodesPerKB
// (value nodes the result holds per KB of text).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <string>

#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;

namespace {

// About size bytes of text of the kind: 0 statements as a script has them, 1 one array literal of
// numbers and texts, 2 one long string literal.
std::string makeText(int kind, size_t size)
{
    std::string text;
    text.reserve(size + 128);
    if (kind == 2) {
        text = "s = '" + std::string(size, 'x') + "'; s.length";
        return text;
    }
    if (kind == 1) {
        text = "[";
        for (size_t i = 0; text.size() < size; ++i) {
            text += std::to_string(i) + ", 'k" + std::to_string(i) + "', ";
        }
        return text + "0]";
    }
    for (size_t i = 0; text.size() < size; ++i) {
        if (i % 3 == 0) {
            text += "f" + std::to_string(i % 20) + " = function(a) { return a * 2; }; f" + std::to_string(i % 20) +
                    "(" + std::to_string(i) + ");\n";
        } else {
            text += "x" + std::to_string(i % 50) + " = " + std::to_string(i) + " + 1; s = 'abc' + x" +
                    std::to_string(i % 50) + ";\n";
        }
    }
    return text;
}

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

void BM_ParseEvalText(benchmark::State& state)
{
    const std::string text = makeText(static_cast<int>(state.range(0)), static_cast<size_t>(std::getenv("VTL_EVAL_TEXT_BYTES") ? std::atoll(std::getenv("VTL_EVAL_TEXT_BYTES")) : 4 * 1024 * 1024));
    double held = 0;
    double nodes = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const size_t before = heapInUse();
        const OMInt nodesBefore = OMStored::getOMStoredCount();
        OMStoredPtr node = OMStored::undefinedFactory();
        if (!ParseTask::call(node, text)) {
            state.SkipWithError("parse failed");
            break;
        }
        held = static_cast<double>(heapInUse() - before);
        nodes = static_cast<double>(OMStored::getOMStoredCount() - nodesBefore);
        benchmark::DoNotOptimize(node);
    }
    state.counters["heldPerTextByte"] = held / static_cast<double>(text.size());
    state.counters["valueNodesPerKB"] = nodes * 1024 / static_cast<double>(text.size());
    state.counters["textMB"] = static_cast<double>(text.size()) / (1024 * 1024);
}
BENCHMARK(BM_ParseEvalText)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
