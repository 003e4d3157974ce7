#ifndef VTL_TEST_TASK_PROBE_H
#define VTL_TEST_TASK_PROBE_H

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VtlTask/VtlTask.h"

namespace VtlTest {

// A task class for the tests: records the budgets its timeslices were given, counts its steps and
// completions, runs an optional body in timeslice(), and opens the protected state for checks.
class ProbeTask : public virtual Vtl::Task {
public:
    static std::shared_ptr<ProbeTask> make(Vtl::OMInt timeoutMicroseconds = -2, Vtl::InputStreamPtr input = nullptr,
                                           const char* name = "ProbeTask")
    {
        std::shared_ptr<ProbeTask> task(new ProbeTask(name, timeoutMicroseconds, std::move(input)));
        Vtl::Task::registerTask(task);
        return task;
    }

    bool runTimeslice_(Vtl::OMInt budgetMicroseconds) override
    {
        budgets.push_back(budgetMicroseconds);
        if (onRunTimeslice) {
            onRunTimeslice(*this);
        }
        return Vtl::Task::runTimeslice_(budgetMicroseconds);
    }

    void timeslice() override
    {
        ++timesliceCount;
        if (body) {
            body(*this);
        }
    }

    void handleCompletion() override
    {
        ++completionCount;
        Vtl::Task::handleCompletion();
        if (onCompletion) {
            onCompletion(*this);
        }
    }

    Vtl::TaskPtr self() { return shared_from_this(); }

    template <typename T>
    Vtl::TaskPtr cachedParentOfClass(bool& isCached, std::weak_ptr<Vtl::Task>& cache)
    {
        return getCachedParentTaskOfClass<T>(isCached, cache);
    }
    // The tasks every pass visits (not those parked, nor those not run yet).
    static const std::vector<Vtl::TaskPtr>& ready() { return activeTasks(); }
    // Every task the scheduler holds: the ready ones, those not run yet and the parked ones.
    static std::vector<Vtl::TaskPtr> active()
    {
        std::vector<Vtl::TaskPtr> retVal = activeTasks();
        retVal.insert(retVal.end(), freshTasks().begin(), freshTasks().end());
        for (const auto& entry : parkedTasks()) {
            if (std::find(retVal.begin(), retVal.end(), entry.second) == retVal.end()) {
                retVal.push_back(entry.second);
            }
        }
        return retVal;
    }

    using Vtl::Task::fChildTasks;
    using Vtl::Task::fFunctionStateDepth;
    using Vtl::Task::fFunctionStateStack;
    using Vtl::Task::fInputStream;
    using Vtl::Task::fInteractionLevel;
    using Vtl::Task::fIsStarted;
    using Vtl::Task::fIsStayResident;
    using Vtl::Task::fIsTerminateRequested;
    using Vtl::Task::fIsParked;
    using Vtl::Task::fIsTimedOut;
    using Vtl::Task::fIsTimesliceCompleted;
    using Vtl::Task::fLastRunTime;
    using Vtl::Task::fRetValBool;
    using Vtl::Task::fTimeoutDeadline;
    using Vtl::Task::fYieldDeadline;

    std::vector<Vtl::OMInt> budgets;
    int timesliceCount = 0;
    int completionCount = 0;
    std::function<void(ProbeTask&)> body;
    std::function<void(ProbeTask&)> onRunTimeslice;
    std::function<void(ProbeTask&)> onCompletion;

protected:
    ProbeTask(const char* name, Vtl::OMInt timeoutMicroseconds, Vtl::InputStreamPtr input)
        : Vtl::Task(name, timeoutMicroseconds, std::move(input))
    {
    }
};

typedef std::shared_ptr<ProbeTask> ProbeTaskPtr;

// Runs the task's timeslices until it has read all the input fed so far (it waits for more) or
// isDone() holds; whether one of them came by the limit. One timeslice is not enough: on a busy
// machine it may end before its first step, and a test that then ends the input would have its
// last characters unread.
template <typename Done>
bool runUntilInputTaken(ProbeTask& task, Vtl::OMInt budgetMicroseconds, Done isDone)
{
    task.setIsWaitingForInput(false);
    bool isRun = true;
    const bool isTaken = repeatUntil([&] { return ! isRun || isDone() || task.getIsWaitingForInput(); },
                                     [&] { isRun = task.runTimeslice(budgetMicroseconds); });
    return isRun && isTaken;
}

inline void sleepMicroseconds(long long microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

} // namespace VtlTest

#endif
