#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlService/VtlServiceSampleForTests.h"
#include "VtlService/VtlService_abstract.h"
#include "VtlTask/VtlTask.h"

using namespace Vtl;

namespace {

// A parent below the coordinator with `count` children spread over ten names.
struct Tree {
    explicit Tree(int64_t count)
    {
        parent = std::dynamic_pointer_cast<IService>(
            ServiceSampleForTests::factoryFromParentName(InternalCoordinator::factory(), "bench"));
        for (int64_t i = 0; i < count; ++i) {
            children.push_back(ServiceSampleForTests::factoryFromParentName(parent, "child" + std::to_string(i % 10)));
        }
    }
    ~Tree() { parent->detachFromParent(); }
    std::shared_ptr<IService> parent;
    std::vector<IObjectPtr> children;
};

// A task whose timeslice runs one cycle of a service.
class CycleTask : public virtual Task {
public:
    static std::shared_ptr<CycleTask> make(std::shared_ptr<IService> service)
    {
        std::shared_ptr<CycleTask> task(new CycleTask(std::move(service)));
        Task::registerTask(task);
        return task;
    }
    void timeslice() override { fService->timeslice_yielding(shared_from_this(), fSuccess); }

private:
    explicit CycleTask(std::shared_ptr<IService> service) : Task("CycleTask", -2, nullptr), fService(std::move(service)) {}
    std::shared_ptr<IService> fService;
    bool fSuccess = false;
};

// Lookups while the name index is clean: no rebuild.
void BM_ChildByNameIndex(benchmark::State& state)
{
    Tree tree(state.range(0));
    tree.parent->getChildByNameIndex("child0", 0);
    const size_t last = static_cast<size_t>(state.range(0) / 10 - 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tree.parent->getChildByNameIndex("child9", last));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ChildByNameIndex)->Arg(10)->Arg(100)->Arg(1000);

// A child leaves and comes back before every lookup: the index is rebuilt each time.
void BM_ChildByNameIndexAfterChange(benchmark::State& state)
{
    Tree tree(state.range(0));
    auto moving = std::dynamic_pointer_cast<IService>(tree.children.front());
    for (auto _ : state) {
        moving->detachFromParent();
        moving->attachToParent(tree.parent);
        benchmark::DoNotOptimize(tree.parent->getChildByNameIndex("child9", 0));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ChildByNameIndexAfterChange)->Arg(10)->Arg(100)->Arg(1000);

// One whole service cycle of a parent and its children, with no events, in one timeslice.
void BM_ServiceCycle(benchmark::State& state)
{
    Tree tree(state.range(0));
    for (auto _ : state) {
        // A task runs one cycle and is then done: a new one per cycle, made outside the timing.
        state.PauseTiming();
        std::shared_ptr<CycleTask> task = CycleTask::make(tree.parent);
        state.ResumeTiming();
        task->runTimeslice(-1);
        state.PauseTiming();
        Task::deregisterTask(task->getTaskId());
        task.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (state.range(0) + 1));
}
BENCHMARK(BM_ServiceCycle)->Arg(10)->Arg(100)->Arg(1000);

} // namespace
