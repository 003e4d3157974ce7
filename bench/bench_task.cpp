#include <benchmark/benchmark.h>

#include <chrono>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"

using namespace Vtl;

namespace {

// A task that stays around idle once it has had its first timeslice.
class IdleTask : public virtual Task {
public:
    static TaskPtr make()
    {
        TaskPtr task(new IdleTask());
        Task::registerTask(task);
        task->setIsStayResident(true);
        return task;
    }
    void timeslice() override {}

private:
    IdleTask() : Task("IdleTask", -2, nullptr) {}
};

// A task that calls resumable functions straight from the benchmark loop.
class HostTask : public virtual Task {
public:
    static std::shared_ptr<HostTask> make()
    {
        std::shared_ptr<HostTask> task(new HostTask());
        Task::registerTask(task);
        return task;
    }
    void timeslice() override {}
    void startNextTimeslice() { fIsTimesliceCompleted = false; }
    size_t frames() const { return fFunctionStateStack.size(); }

private:
    HostTask() : Task("HostTask", -2, nullptr) {}
};

// Two steps with one call point, finishing in its first entry.
void leaf_yielding(const TaskPtr& task, int& result)
{
    struct LocalVariableState : public virtual OMFunctionState {
        int value = 0;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = 0;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame->value = 41;
                frame.goTo(1);
                break;
            case 1:
                result = frame->value + 1;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Ends the timeslice in its first step, finishes when resumed.
void suspending_yielding(const TaskPtr& task, int& result)
{
    struct LocalVariableState : public virtual OMFunctionState {
        int value = 0;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = 0;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame->value = 41;
                task->setTimesliceCompleted();
                frame.goTo(1);
                break;
            case 1:
                result = frame->value + 1;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void BM_SchedulerPassOverIdleTasks(benchmark::State& state)
{
    InternalCoordinator::factory();
    std::vector<TaskPtr> tasks;
    for (int64_t i = 0; i < state.range(0); ++i) {
        tasks.push_back(IdleTask::make());
        Task::startTask(tasks.back());
    }
    OMInt first = 1000000;
    Task::runActiveTasks(first); // every task has had its first timeslice: idle from here on
    for (auto _ : state) {
        OMInt available = 10000;
        Task::runActiveTasks(available);
        benchmark::DoNotOptimize(available);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    for (const TaskPtr& task : tasks) {
        task->exit();
    }
    OMInt last = 1000000;
    Task::runActiveTasks(last);
}
BENCHMARK(BM_SchedulerPassOverIdleTasks)->Arg(10)->Arg(100)->Arg(1000)->Arg(100000);

// Asleep for an hour from its first timeslice, and resident (a function waiting in a long yield).
class SleepingTask : public virtual Task {
public:
    static TaskPtr make()
    {
        TaskPtr task(new SleepingTask());
        Task::registerTask(task);
        task->setIsStayResident(true);
        return task;
    }
    void timeslice() override { sleepUntil(Clock::now() + std::chrono::hours(1)); }

private:
    SleepingTask() : Task("SleepingTask", -2, nullptr) {}
};

// One evaluation started as a task and run by scheduler passes to its end, as a peer's is, while
// range(0) other tasks wait: half of them resident and idle (requests waiting for their reply),
// half asleep. Compare the evaluation's time with 100,000 waiting against none.
void BM_EvalAmongWaitingTasks(benchmark::State& state)
{
    InternalCoordinator::factory();
    OMStoredPtr program = OMStored::undefinedFactory();
    if (!ParseTask::call(program, "x = 0; for (i = 0; i < 100; i++) { x += i } x")) {
        state.SkipWithError("the program does not parse");
        return;
    }
    OMScopePtr scope = OMScope::factory();
    std::vector<TaskPtr> waiting;
    for (int64_t i = 0; i < state.range(0); ++i) {
        waiting.push_back(i % 2 == 0 ? IdleTask::make() : SleepingTask::make());
        Task::startTask(waiting.back());
    }
    OMInt first = 1000000;
    Task::runActiveTasks(first); // every waiting task has had its first timeslice
    for (auto _ : state) {
        TaskPtr eval = EvalTask::factory(program, scope, HandleReturnValue::UNWRAP);
        Task::startTask(eval);
        while (!eval->getIsTaskCompleted()) {
            OMInt available = 10000;
            Task::runActiveTasks(available);
        }
    }
    for (const TaskPtr& task : waiting) {
        task->exit();
    }
    OMInt last = 1000000;
    Task::runActiveTasks(last);
}
BENCHMARK(BM_EvalAmongWaitingTasks)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ResumableCallFinishingInItsFirstEntry(benchmark::State& state)
{
    std::shared_ptr<HostTask> task = HostTask::make();
    TaskPtr taskPtr = task;
    int result = 0;
    for (auto _ : state) {
        leaf_yielding(taskPtr, result);
        benchmark::DoNotOptimize(result);
    }
    if (result != 42 || task->frames() != 0) {
        state.SkipWithError("the call did not finish");
    }
}
BENCHMARK(BM_ResumableCallFinishingInItsFirstEntry);

void BM_ResumableCallSuspendingAndResuming(benchmark::State& state)
{
    std::shared_ptr<HostTask> task = HostTask::make();
    TaskPtr taskPtr = task;
    int result = 0;
    for (auto _ : state) {
        task->startNextTimeslice();
        suspending_yielding(taskPtr, result); // suspends
        task->startNextTimeslice();
        suspending_yielding(taskPtr, result); // resumes and finishes
        benchmark::DoNotOptimize(result);
    }
    if (result != 42 || task->frames() != 0) {
        state.SkipWithError("the call did not finish");
    }
}
BENCHMARK(BM_ResumableCallSuspendingAndResuming);

} // namespace
