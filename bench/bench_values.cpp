#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>

#include "VtlParser/VtlValues/VtlOMStored.h"

using namespace Vtl;

// Counts the bytes of the allocations made while counting is on, to measure what one node costs.
// The replaced operator new allocates with malloc, so its operator delete frees.
#if defined(__GNUC__) && ! defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
bool gIsCounting = false;
size_t gAllocatedBytes = 0;
size_t gAllocationCount = 0;
} // namespace

void* operator new(size_t size)
{
    if (gIsCounting) {
        gAllocatedBytes += size;
        ++gAllocationCount;
    }
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

// Bytes and allocations of one Int node: the node itself plus its shared-pointer control block.
void BM_ScalarNodeSize(benchmark::State& state)
{
    size_t bytes = 0;
    size_t allocations = 0;
    for (auto _ : state) {
        gAllocatedBytes = 0;
        gAllocationCount = 0;
        gIsCounting = true;
        OMStoredPtr node = OMStored::factory(OMInt(42));
        gIsCounting = false;
        bytes = gAllocatedBytes;
        allocations = gAllocationCount;
        benchmark::DoNotOptimize(node);
    }
    state.counters["bytes_per_scalar_node"] = static_cast<double>(bytes);
    state.counters["allocations_per_scalar_node"] = static_cast<double>(allocations);
    state.counters["sizeof_OMStored"] = static_cast<double>(sizeof(OMStored));
}
BENCHMARK(BM_ScalarNodeSize)->Iterations(1);

void BM_IntNodeCreateDestroy(benchmark::State& state)
{
    OMInt i = 0;
    for (auto _ : state) {
        OMStoredPtr node = OMStored::factory(i++);
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(BM_IntNodeCreateDestroy);

void BM_StringNode100CreateDestroy(benchmark::State& state)
{
    const std::string text(100, 'x');
    for (auto _ : state) {
        OMStoredPtr node = OMStored::factory(text);
        benchmark::DoNotOptimize(node);
    }
}
BENCHMARK(BM_StringNode100CreateDestroy);

void BM_ArrayOf1000IntsCreateDestroy(benchmark::State& state)
{
    for (auto _ : state) {
        OMStoredPtr array = OMStored::arrayFactory();
        IOMNodeArray& elements = *array->getArray();
        elements.reserve(1000);
        for (OMInt i = 0; i < 1000; ++i) {
            elements.push_back(OMStored::factory(i));
        }
        benchmark::DoNotOptimize(array);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ArrayOf1000IntsCreateDestroy);

void BM_CloneMapOf1000(benchmark::State& state)
{
    OMStoredPtr map = OMStored::mapFactory();
    for (OMInt i = 0; i < 1000; ++i) {
        (*map->getMap())["key" + std::to_string(i)] = OMStored::factory(i);
    }
    for (auto _ : state) {
        OMStoredPtr clone = OMStored::cloneFactory(*map, SIZE_MAX);
        benchmark::DoNotOptimize(clone);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CloneMapOf1000);

// 100 maps of 100 members each (strings, ints and floats) in one array: 10,000 elements.
void BM_ToStringNested10000(benchmark::State& state)
{
    OMStoredPtr root = OMStored::arrayFactory();
    for (int m = 0; m < 100; ++m) {
        OMStoredPtr map = OMStored::mapFactory();
        for (int k = 0; k < 100; ++k) {
            IOMNodePtr value;
            switch (k % 3) {
            case 0:
                value = OMStored::factory(OMInt(k));
                break;
            case 1:
                value = OMStored::factory(k + 0.5);
                break;
            default:
                value = OMStored::factory("value " + std::to_string(k));
                break;
            }
            (*map->getMap())["member" + std::to_string(k)] = value;
        }
        root->getArray()->push_back(map);
    }
    size_t length = 0;
    for (auto _ : state) {
        std::string text = root->toString();
        length = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    state.counters["text_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_ToStringNested10000);

// 1,000 arrays of one element pushed into an array, then all released: containers stored into
// containers are the candidates of the cycle collector, so this is what a program without cycles
// pays for it (compare with the build before the collector).
void BM_PushContainers1000(benchmark::State& state)
{
    for (auto _ : state) {
        OMStoredPtr root = OMStored::arrayFactory();
        for (OMInt i = 0; i < 1000; ++i) {
            OMStoredPtr element = OMStored::arrayFactory();
            element->push(OMStored::factory(i));
            root->push(element);
        }
        benchmark::DoNotOptimize(root);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PushContainers1000);

// The collector's run over 1,000 arrays that each hold themselves and nothing else holds.
void BM_CollectSelfHolding1000(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 1000; ++i) {
            OMStoredPtr array = OMStored::arrayFactory();
            array->push(array);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(OMStored::collectCycles());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CollectSelfHolding1000);

// The collector's run over a live tree of 1,000 maps whose members link to their parent: it
// scans them all and frees nothing (the cost of a run that a task's end may start).
void BM_CollectLiveTree1000(benchmark::State& state)
{
    OMStoredPtr root = OMStored::mapFactory();
    OMStoredPtr kids = OMStored::arrayFactory();
    IOMNodePtr kidsMember = kids;
    root->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "kids", kidsMember);
    for (int i = 0; i < 1000; ++i) {
        OMStoredPtr kid = OMStored::mapFactory();
        IOMNodePtr up = root;
        kid->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "up", up);
        kids->push(kid);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(OMStored::collectCycles());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    root->setUndefined();
    kids->setUndefined();
}
BENCHMARK(BM_CollectLiveTree1000);

} // namespace
