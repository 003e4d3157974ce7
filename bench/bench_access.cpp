#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlTask.h"

using namespace Vtl;

namespace {

// Runs a body in its timeslices until it is done.
class BodyTask : public virtual Task {
public:
    template <typename F>
    static TaskPtr make(F body)
    {
        std::shared_ptr<BodyTask> task(new BodyTask());
        task->fBody = body;
        Task::registerTask(task);
        return task;
    }
    void timeslice() override { fBody(shared_from_this()); }

private:
    BodyTask() : Task("BodyTask", -2, nullptr) {}
    std::function<void(const TaskPtr&)> fBody;
};

OMStoredPtr mapOfSize(int size)
{
    OMStoredPtr map = OMStored::mapFactory();
    for (int i = 0; i < size; ++i) {
        map->getMap()->emplace("key" + std::to_string(i), OMStored::factory((OMInt)i));
    }
    return map;
}

// The blocking read: one task made, run and dropped per access.
void BM_BlockingReadByKey(benchmark::State& state)
{
    OMStoredPtr map = mapOfSize(100);
    IOMNodePtr result;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map->accessOMNodeReadOnlyResolved(nullptr, nullptr, "key50", result));
    }
}
BENCHMARK(BM_BlockingReadByKey);

// The same read as a resumable call inside a running task: the cost of the frame alone.
void BM_ResumableReadByKey(benchmark::State& state)
{
    OMStoredPtr map = mapOfSize(100);
    IOMNodePtr result;
    bool success = false;
    TaskPtr task = BodyTask::make([&](const TaskPtr& self) {
        for (auto _ : state) {
            map->accessOMNodeResolved_yielding(self, success, nullptr, nullptr, AccessType::GET, "key50", result);
            benchmark::DoNotOptimize(success);
        }
    });
    task->runToCompletion();
}
BENCHMARK(BM_ResumableReadByKey);

// A store one past the end of an array, then a pop: gap filling's common case.
void BM_AppendByIndexStore(benchmark::State& state)
{
    OMStoredPtr array = OMStored::arrayFactory();
    IOMNodePtr value = OMStored::factory((OMInt)1);
    for (auto _ : state) {
        IOMNodePtr stored = value;
        array->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, array->getSize(), stored);
        array->pop();
    }
}
BENCHMARK(BM_AppendByIndexStore);

// A variable read at the end of a chain of scopes (a script function nested that deep).
void BM_ScopeChainRead(benchmark::State& state)
{
    std::vector<OMScopePtr> chain{OMScope::factory()};
    chain.front()->getMap()->emplace("x", OMStored::factory((OMInt)1));
    for (int64_t i = 0; i < state.range(0); ++i) {
        chain.push_back(OMScope::factory(chain.back(), SCOPE_RELATION_READ_WRITE));
    }
    IOMNodePtr result;
    bool success = false;
    TaskPtr task = BodyTask::make([&](const TaskPtr& self) {
        for (auto _ : state) {
            chain.back()->accessOMNodeResolved_yielding(self, success, nullptr, nullptr, AccessType::GET, "x",
                                                        result);
            benchmark::DoNotOptimize(success);
        }
    });
    task->runToCompletion();
    while (!chain.empty()) {
        chain.pop_back();
    }
}
BENCHMARK(BM_ScopeChainRead)->Arg(1)->Arg(10)->Arg(100);

} // namespace
