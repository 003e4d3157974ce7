#include <benchmark/benchmark.h>

#include <string>

#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;

namespace {

// A map of `size` members, each a map of three Ints.
IOMNodePtr treeOfSize(int size)
{
    OMAccessor root;
    for (int i = 0; i < size; ++i) {
        OMAccessor member;
        member.set("v1", (OMInt)i);
        member.set("v2", 0.5 * i);
        member.set("w", "text");
        IOMNodePtr memberNode = member.getOMNode();
        root.set(std::string("m").append(std::to_string(i)), memberNode);
    }
    return root.getOMNode();
}

// The wire text of a tree: one blocking member read per element.
void BM_StringifyTree(benchmark::State& state)
{
    OMAccessor accessor(treeOfSize((int)state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(accessor.stringify());
    }
}
// 2,500 members of three make a structure of 10,000 elements.
BENCHMARK(BM_StringifyTree)->Arg(10)->Arg(100)->Arg(2500);

// The wire text of a tree read back through the parser.
void BM_ParseStringifiedTree(benchmark::State& state)
{
    const std::string text = OMAccessor(treeOfSize((int)state.range(0))).stringify();
    for (auto _ : state) {
        OMStoredPtr node = OMStored::undefinedFactory();
        if (!ParseTask::call(node, text)) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(node);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_ParseStringifiedTree)->Arg(2500);

void BM_FloatToText(benchmark::State& state)
{
    OMFloat d = 0.1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(OMAccessor::floatToText(d));
        d += 1e-3;
    }
}
BENCHMARK(BM_FloatToText);

// A path with a regular expression over every level, read to completion.
void BM_ReferenceReadRegExp(benchmark::State& state)
{
    OMAccessor accessor(treeOfSize((int)state.range(0)));
    for (auto _ : state) {
        IOMNodePtr result;
        benchmark::DoNotOptimize(
            AccessOMNodeReadOnlyTask::call(accessor, "+^m/$^v[0-9]$", result, OM_REF_SELECTOR_ARRAY));
    }
}
BENCHMARK(BM_ReferenceReadRegExp)->Arg(10)->Arg(100);

// One regular-expression segment over a flat map of `size` keys, of which one in ten matches.
void BM_ReferenceRegExpOverFlatMap(benchmark::State& state)
{
    OMAccessor accessor;
    for (int i = 0; i < (int)state.range(0); ++i) {
        accessor.set(std::string("k").append(std::to_string(i)), (OMInt)i);
    }
    for (auto _ : state) {
        IOMNodePtr result;
        benchmark::DoNotOptimize(AccessOMNodeReadOnlyTask::call(accessor, "+^k[0-9]*7$", result, OM_REF_SELECTOR_ARRAY));
    }
}
BENCHMARK(BM_ReferenceRegExpOverFlatMap)->Arg(10000);

// The same members by exact names.
void BM_ReferenceReadExact(benchmark::State& state)
{
    OMAccessor accessor(treeOfSize(100));
    for (auto _ : state) {
        IOMNodePtr result;
        benchmark::DoNotOptimize(AccessOMNodeReadOnlyTask::call(accessor, "m50/v1", result, OM_REF_SELECTOR_FIRST_MATCH));
    }
}
BENCHMARK(BM_ReferenceReadExact);

} // namespace
