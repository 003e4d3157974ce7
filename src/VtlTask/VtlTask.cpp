#include "VtlTask/VtlTask.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <thread>

#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlCoordinatorAccess.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlTask/VtlCallNodeAsFunctionForDataReplyTask.h"
#include "VtlTask/VtlEvalThenSendMessageTask.h"
#include "VtlTask/VtlHandleDataRequestTask.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

TaskId Task::fLastTaskId = 0;
bool Task::fIsStartedTaskFresh = false;
bool Task::fHasPendingWork = false;
bool Task::fIsReadied = false;
Task::TimePoint Task::fNotedWakeUpTime{};

namespace {

// The innermost task whose timeslice is on the C++ stack of the runtime thread.
thread_local Task* gRunningTask = nullptr;

// The innermost task that blocks its caller (run to completion) while its pass runs: a nested
// pass starts only the tasks it waits for.
thread_local Task* gBlockingTask = nullptr;

Task::TimePoint earlierOf(Task::TimePoint a, Task::TimePoint b)
{
    if (a == Task::fNoYield) {
        return b;
    }
    if (b == Task::fNoYield) {
        return a;
    }
    return std::min(a, b);
}

} // namespace

Task::Task(const char* name, long long timeoutMicroseconds, InputStreamPtr inputStream)
    : fInputStream(std::move(inputStream)),
      fName(name ? name : ""),
      fTaskId(++fLastTaskId),
      fTimeoutMicroseconds(timeoutMicroseconds)
{
    // Work started by a task is done for whom that task works.
    if (gRunningTask) {
        fOrigin = gRunningTask->fOrigin;
        fScriptErrors = gRunningTask->fScriptErrors;
    }
}

ConstIObjectPtr Task::getRunningTaskOrigin()
{
    return gRunningTask ? gRunningTask->fOrigin : nullptr;
}

Task* Task::getRunningTask()
{
    return gRunningTask;
}

Task::~Task() = default;

FramePool::~FramePool()
{
    for (size_t sizeClass = 0; sizeClass < kSizeClasses; ++sizeClass) {
        void* head = fFree[sizeClass];
        while (head) {
            unpoison(head, sizeClass * kGranule);
            void* next = *static_cast<void**>(head);
            ::operator delete(head);
            head = next;
        }
    }
}

namespace {

// The scheduler's lists, made together on first use. They go at the process's exit, before
// objects made earlier whose end still changes a task (a coordinator that ends its requests'
// residence): from then on, nothing is listed or woken.
bool gAreSchedulerListsGone = false;

struct SchedulerLists {
    std::vector<TaskPtr> fActive;
    std::vector<TaskPtr> fFresh;
    std::unordered_map<TaskId, TaskPtr> fParked;
    std::multimap<Task::TimePoint, TaskId> fParkedWakeUps;
    ~SchedulerLists() { gAreSchedulerListsGone = true; }
};

SchedulerLists& schedulerLists()
{
    static SchedulerLists lists;
    return lists;
}

} // namespace

std::vector<TaskPtr>& Task::activeTasks()
{
    return schedulerLists().fActive;
}

std::vector<TaskPtr>& Task::freshTasks()
{
    return schedulerLists().fFresh;
}

std::unordered_map<TaskId, TaskPtr>& Task::parkedTasks()
{
    return schedulerLists().fParked;
}

std::multimap<Task::TimePoint, TaskId>& Task::parkedWakeUps()
{
    return schedulerLists().fParkedWakeUps;
}

std::unordered_map<TaskId, TaskPtr>& Task::tasksById()
{
    static std::unordered_map<TaskId, TaskPtr> fTasksById;
    return fTasksById;
}

std::unordered_map<std::string, TaskId>& Task::taskIdByTaskName()
{
    static std::unordered_map<std::string, TaskId> fTaskIdByTaskName;
    return fTaskIdByTaskName;
}

std::unordered_map<std::string, std::vector<TaskPtr>>& Task::queuedTasksByQueueName()
{
    static std::unordered_map<std::string, std::vector<TaskPtr>> fQueuedTasksByQueueName;
    return fQueuedTasksByQueueName;
}

Task::TimePoint Task::deadlineAfter(TimePoint now, OMInt microseconds)
{
    const int64_t maxNanoseconds = std::numeric_limits<int64_t>::max();
    int64_t nowNanoseconds = now.time_since_epoch().count();
    if (microseconds > (maxNanoseconds - nowNanoseconds) / 1000) {
        return TimePoint(std::chrono::nanoseconds(maxNanoseconds));
    }
    return now + std::chrono::nanoseconds(microseconds * 1000);
}

// ----- Registration and names -----

bool Task::registerTask(const TaskPtr& task)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(task);
        auto& fTasksById = tasksById();
        auto iter = fTasksById.find(task->getTaskId());
        SANITY_CHECK(iter == fTasksById.end());
        fTasksById.emplace(task->getTaskId(), task);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Task::deregisterTask(TaskId taskId)
{
    bool retVal = false;
    VTL_TRY
        auto& fTasksById = tasksById();
        auto iter = fTasksById.find(taskId);
        SANITY_CHECK(iter != fTasksById.end());
        fTasksById.erase(iter);
        retVal = true;
    VTL_CATCH
    return retVal;
}

TaskPtr Task::getTaskById(TaskId taskId)
{
    TaskPtr retVal;
    VTL_TRY
        auto& registry = tasksById();
        auto iter = registry.find(taskId);
        if (iter != registry.end()) {
            retVal = iter->second;
        }
    VTL_CATCH
    return retVal;
}

TaskPtr Task::getTaskByName(const std::string& name)
{
    TaskPtr retVal;
    VTL_TRY
        auto& names = taskIdByTaskName();
        auto iter = names.find(name);
        if (iter != names.end()) {
            retVal = getTaskById(iter->second);
        }
    VTL_CATCH
    return retVal;
}

bool Task::setName(const std::string& name)
{
    bool retVal = false;
    VTL_TRY
        auto& names = taskIdByTaskName();
        if (name == fName) {
            // The class name given at construction is not registered, and another task may have
            // taken the name since: the task owns its current name only once it is entered for it.
            if (!name.empty()) {
                names[name] = fTaskId;
            }
            retVal = true;
            break;
        }
        if (!fName.empty()) {
            // Only this task's own entry: a later task may have taken the name over.
            auto iter = names.find(fName);
            if (iter != names.end() && iter->second == fTaskId) {
                names.erase(iter);
            }
            fName.clear();
        }
        if (!name.empty()) {
            names[name] = fTaskId;
            fName = name;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ----- Task tree -----

void Task::registerChildTask(const TaskPtr& childTask)
{
    VTL_TRY
        SANITY_CHECK(childTask);
        fChildTasks[childTask->getTaskId()] = childTask;
        childTask->registerParentTask(shared_from_this());
        if (fOrigin && !childTask->fOrigin) {
            childTask->fOrigin = fOrigin;
        }
        if (fScriptErrors && !childTask->fScriptErrors) {
            childTask->fScriptErrors = fScriptErrors;
        }
    VTL_CATCH
}

void Task::registerParentTask(const TaskPtr& parentTask)
{
    VTL_TRY
        fParentTask = parentTask;
    VTL_CATCH
}

TaskPtr Task::getParentTask() const
{
    TaskPtr retVal;
    VTL_TRY
        retVal = fParentTask.lock();
    VTL_CATCH
    return retVal;
}

void Task::handleChildCompletion(const TaskPtr& childTask)
{
    VTL_TRY
        SANITY_CHECK(childTask);
        auto iter = fChildTasks.find(childTask->getTaskId());
        SANITY_CHECK(iter != fChildTasks.end());
        fChildTasks.erase(iter);
        childTask->registerParentTask(nullptr);
        // A parent that waited for its children may be done now.
        wake();
    VTL_CATCH
}

// ----- Named queues -----

bool Task::startTask(const TaskPtr& task)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(task);
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(task->getName());
        }
        if (gAreSchedulerListsGone) {
            break;
        }
        if (task->fListed == Listed::NONE && ! task->fIsParked) {
            task->fListed = Listed::FRESH;
            freshTasks().push_back(task);
            if (task->fIsStarted) {
                fIsStartedTaskFresh = true;
            }
        } else {
            task->wake();
        }
        // A task started from inside wants its first timeslice without waiting.
        noteReadied();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Task::queueTask(const std::string& queueName, const TaskPtr& task)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(task);
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(task->getName());
        }
        if (queueName.empty()) {
            startTask(task);
            break;
        }
        std::vector<TaskPtr>& queue = queuedTasksByQueueName()[queueName];
        task->fQueueName = queueName;
        queue.push_back(task);
        if (queue.size() == 1) {
            startTask(task);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

TaskPtr Task::getQueueCurrentTask(const std::string& queueName)
{
    TaskPtr retVal;
    VTL_TRY
        SANITY_CHECK(! queueName.empty());
        auto& queues = queuedTasksByQueueName();
        auto iter = queues.find(queueName);
        if (iter != queues.end() && !iter->second.empty()) {
            retVal = iter->second.front();
        }
    VTL_CATCH
    return retVal;
}

// ----- Completion -----

TaskPtr Task::getParentCallNodeAsFunctionForDataReplyTask()
{
    TaskPtr retVal;
    VTL_TRY
        retVal = getCachedParentTaskOfClass<CallNodeAsFunctionForDataReplyTask>(
            fIsParentCallNodeAsFunctionForDataReplyTaskCached, fParentCallNodeAsFunctionForDataReplyTask);
    VTL_CATCH
    return retVal;
}

TaskPtr Task::getParentEvalThenSendMessageTask()
{
    TaskPtr retVal;
    VTL_TRY
        retVal = getCachedParentTaskOfClass<EvalThenSendMessageTask>(fIsParentEvalThenSendMessageTaskCached,
                                                                     fParentEvalThenSendMessageTask);
    VTL_CATCH
    return retVal;
}

TaskPtr Task::getParentHandleDataRequestTask()
{
    TaskPtr retVal;
    VTL_TRY
        retVal = getCachedParentTaskOfClass<HandleDataRequestTask>(fIsParentHandleDataRequestTaskCached,
                                                                   fParentHandleDataRequestTask);
    VTL_CATCH
    return retVal;
}

void Task::completeChildTasks()
{
    while (!fChildTasks.empty()) {
        auto first = fChildTasks.begin();
        TaskId childTaskId = first->first;
        TaskPtr childTask = first->second;
        SANITY_CHECK(childTask);
        // Marked completed before its completion runs, so that the scheduler never runs it again
        // and its completion is not repeated.
        if (!childTask->fIsTaskCompleted) {
            childTask->fIsTaskCompleted = true;
            childTask->handleCompletion();
        }
        // A child whose parent link points elsewhere does not remove itself; this loop must end.
        auto iter = fChildTasks.find(childTaskId);
        if (iter != fChildTasks.end() && iter->second == childTask) {
            fChildTasks.erase(iter);
            if (childTask->getParentTask().get() == this) {
                childTask->registerParentTask(nullptr);
            }
        }
    }
}

void Task::handleCompletion()
{
    // Held to the end: the scheduler's list may hold the last other owner.
    TaskPtr parked;
    VTL_TRY
        if (fIsParked && ! gAreSchedulerListsGone) {
            fIsParked = false;
            auto iter = parkedTasks().find(fTaskId);
            if (iter != parkedTasks().end()) {
                parked = std::move(iter->second);
                parkedTasks().erase(iter);
            }
        }
        // Whoever waits for this task (its parent, the next in its queue, the one that started
        // it) is to see it completed in the next pass.
        noteReadied();
        completeChildTasks();
        TaskPtr parentTask = fParentTask.lock();
        if (parentTask) {
            parentTask->handleChildCompletion(shared_from_this());
        }
        setName("");
        deregisterTask(fTaskId);
        if (!fQueueName.empty()) {
            auto& queues = queuedTasksByQueueName();
            auto iter = queues.find(fQueueName);
            if (iter != queues.end()) {
                std::vector<TaskPtr>& queue = iter->second;
                SANITY_CHECK(! queue.empty());
                TaskPtr thisTaskOnQueueHead = queue.front();
                if (this != thisTaskOnQueueHead.get()) {
                    // Completed while it still waited (its parent completed it): left in the queue,
                    // it would reach the front already completed and hold up every task behind it.
                    std::erase_if(queue, [this](const TaskPtr& queuedTask) { return queuedTask.get() == this; });
                }
                SANITY_CHECK(this == thisTaskOnQueueHead.get());
                queue.erase(queue.begin());
                if (queue.empty()) {
                    queues.erase(iter);
                } else {
                    startTask(queue.front());
                }
            }
        }
    VTL_CATCH
}

void Task::exit()
{
    VTL_TRY
        setIsStayResident(false);
        setIsExitRequested(true);
    VTL_CATCH
}

void Task::sleepUntil(TimePoint wakeUpTime)
{
    VTL_TRY
        setTimesliceCompleted();
        fWakeUpTime = wakeUpTime;
    VTL_CATCH
}

void Task::forceTimesliceCompleted()
{
    VTL_TRY
        setTimesliceCompleted();
        fIsSleepRequested = true;
    VTL_CATCH
}

bool Task::setIsExitRequested(bool isExitRequested)
{
    fIsExitRequested = isExitRequested;
    if (isExitRequested) {
        // The task ends in its next timeslice.
        wake();
        noteReadied();
    }
    return true;
}

bool Task::setIsExplicitCompletionFlagged(bool isExplicitCompletionFlagged)
{
    fIsExplicitCompletionFlagged = isExplicitCompletionFlagged;
    if (isExplicitCompletionFlagged) {
        wake();
    }
    return true;
}

void Task::setIsStayResident(bool isStayResident)
{
    fIsStayResident = isStayResident;
    if (! isStayResident) {
        // An idle task that only stayed for its residence completes in its next timeslice.
        wake();
    }
}

void Task::wake()
{
    if (! fIsParked || gAreSchedulerListsGone) {
        return;
    }
    fIsParked = false;
    TaskPtr self;
    auto& parked = parkedTasks();
    auto iter = parked.find(fTaskId);
    if (iter != parked.end()) {
        self = std::move(iter->second);
        parked.erase(iter);
    } else {
        self = weak_from_this().lock();
    }
    // Still in a list while the pass that parked it runs: it stays there.
    if (self && ! fIsTaskCompleted && fListed == Listed::NONE) {
        fListed = Listed::ACTIVE;
        activeTasks().push_back(self);
    }
    noteReadied();
}

void Task::parkIfWaiting(TimePoint now)
{
    if (fIsParked || gAreSchedulerListsGone || fIsTaskCompleted || ! fIsStarted || fIsRunningTimeslice || fIsExitRequested ||
        fIsTerminateRequested || fIsTimedOut) {
        return;
    }
    TimePoint until = fNoYield;
    bool isWaiting = false;
    if (fWakeUpTime != fNoYield) {
        // Asleep until then.
        isWaiting = fWakeUpTime > now;
        until = fWakeUpTime;
    } else if (fFunctionStateStack.empty() && (! fIsExplicitCompletionNeeded || fIsExplicitCompletionFlagged)) {
        // Nothing to resume: it waits for its children, or stays for its residence.
        isWaiting = ! fChildTasks.empty() || (fIsStayResident && isIdle());
    }
    if (! isWaiting) {
        return;
    }
    if (fTimeoutDeadline != fNoYield) {
        // Its time-out completes it then.
        if (fTimeoutDeadline <= now) {
            return;
        }
        until = earlierOf(until, fTimeoutDeadline);
    }
    fIsParked = true;
    fParkedUntil = until;
    parkedTasks()[fTaskId] = shared_from_this();
    if (until != fNoYield) {
        parkedWakeUps().emplace(until, fTaskId);
    }
}

void Task::wakeDueTasks(TimePoint now)
{
    auto& wakeUps = parkedWakeUps();
    auto& parked = parkedTasks();
    while (! wakeUps.empty() && wakeUps.begin()->first <= now) {
        const TimePoint time = wakeUps.begin()->first;
        const TaskId taskId = wakeUps.begin()->second;
        wakeUps.erase(wakeUps.begin());
        auto iter = parked.find(taskId);
        // An entry of a task woken since, or parked again for another time, is stale.
        if (iter != parked.end() && iter->second && iter->second->fParkedUntil == time) {
            TaskPtr task = iter->second;
            task->wake();
        }
    }
}

bool Task::setIsExplicitCompletionNeeded(bool isExplicitCompletionNeeded)
{
    fIsExplicitCompletionNeeded = isExplicitCompletionNeeded;
    return true;
}

// ----- Function-state stack -----

void Task::lockFunctionState(const OMFunctionStatePtr& state)
{
    VTL_TRY
        fFunctionStateStack.push_back(state);
        ++fFunctionStateDepth;
    VTL_CATCH
}

OMFunctionStatePtr Task::getLockedFunctionState()
{
    OMFunctionStatePtr retVal;
    VTL_TRY
        if (fFunctionStateDepth < fFunctionStateStack.size()) {
            retVal = fFunctionStateStack[fFunctionStateDepth];
            ++fFunctionStateDepth;
        }
    VTL_CATCH
    return retVal;
}

bool Task::releaseFunctionState(const OMFunctionState* state)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(state);
        if (fFunctionStateDepth > 0) {
            --fFunctionStateDepth;
        }
        // A finished frame pops anyway: only a suspending one needs the clock.
        bool isPopping = fIsTimedOut || state->fResumePoint == OMFunctionState::DONE;
        if (!isPopping && fTimeoutDeadline != fNoYield && Clock::now() >= fTimeoutDeadline) {
            fIsTimedOut = true;
            isPopping = true;
        }
        if (isPopping) {
            // The released frame sits at the depth while calls return in nesting order. Frames
            // above it belong to callees that it abandoned and go with it.
            size_t index = fFunctionStateDepth;
            if (index >= fFunctionStateStack.size() || fFunctionStateStack[index].get() != state) {
                // Released out of nesting order: its own frame if it is on the stack, else the last.
                auto found = std::find_if(fFunctionStateStack.rbegin(), fFunctionStateStack.rend(),
                                          [state](const OMFunctionStatePtr& frame) { return frame.get() == state; });
                if (found != fFunctionStateStack.rend()) {
                    index = (size_t)(found.base() - fFunctionStateStack.begin()) - 1;
                } else {
                    index = fFunctionStateStack.empty() ? 0 : fFunctionStateStack.size() - 1;
                }
            }
            fFunctionStateStack.resize(index);
            if (fFunctionStateDepth > index) {
                fFunctionStateDepth = index;
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Task::areNestedFunctionStatesActive() const
{
    return fFunctionStateDepth < fFunctionStateStack.size();
}

void Task::discardStaleFunctionStates()
{
    VTL_TRY
        if (fFunctionStateDepth > 0) {
            --fFunctionStateDepth;
        }
        LOG_ERROR(Utils::stringWithFormat("frame of another function at depth %llu; discarding %llu frames",
                                          (unsigned long long)fFunctionStateDepth,
                                          (unsigned long long)(fFunctionStateStack.size() - fFunctionStateDepth)));
        fFunctionStateStack.resize(fFunctionStateDepth);
    VTL_CATCH
}

// ----- Interaction level and input -----

bool Task::pushInteractionLevel(AsyncIOType level)
{
    bool retVal = false;
    VTL_TRY
        fInteractionLevelStack.push_back(fInteractionLevel);
        fInteractionLevel = level;
        retVal = true;
    VTL_CATCH
    return retVal;
}

AsyncIOType Task::popInteractionLevel()
{
    AsyncIOType retVal = AsyncIOType(0);
    VTL_TRY
        SANITY_CHECK(! fInteractionLevelStack.empty());
        retVal = fInteractionLevel;
        fInteractionLevel = fInteractionLevelStack.back();
        fInteractionLevelStack.pop_back();
    VTL_CATCH
    return retVal;
}

bool Task::usesAsyncIO()
{
    bool retVal = false;
    VTL_TRY
        switch (fInteractionLevel) {
        case AsyncIOType::ASYNC:
            retVal = true;
            break;
        case AsyncIOType::SYNC:
            retVal = false;
            break;
        case AsyncIOType::INHERIT:
            if (std::dynamic_pointer_cast<IOStreamPrompted>(fInputStream)) {
                retVal = true;
            } else if (TaskPtr parentTask = fParentTask.lock()) {
                retVal = parentTask->usesAsyncIO();
            }
            break;
        default:
            LOG_ERROR("unexpected fInteractionLevel");
            break;
        }
    VTL_CATCH
    return retVal;
}

InputStreamPtr Task::getInputStream()
{
    InputStreamPtr retVal;
    VTL_TRY
        if (fInputStream) {
            retVal = fInputStream;
            break;
        }
        if (TaskPtr parentTask = fParentTask.lock()) {
            retVal = parentTask->getInputStream();
            if (retVal) {
                break;
            }
        }
        // The root of a tree of tasks without streams reads the console; its tasks share it.
        fInputStream = IOStreamPrompted::factory(IScriptHost::get().inputStreamFactory(),
                                                 IScriptHost::get().outputStreamFactory());
        retVal = fInputStream;
    VTL_CATCH
    return retVal;
}

IOMNodePtr Task::getRetValNode() const
{
    return fRetValNode;
}

bool Task::updateParsingNestLevel(int step)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(step == 1 || step == -1);
        if (step == 1) {
            ++fParsingNestLevel;
            retVal = true;
            break;
        }
        SANITY_CHECK(step == 1 || fParsingNestLevel > 0);
        --fParsingNestLevel;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ----- Timeslices -----

bool Task::isIdle()
{
    if (fIsTaskCompleted) {
        return true;
    }
    return fIsStarted && fFunctionStateStack.empty() && fChildTasks.empty() &&
           (!fIsExplicitCompletionNeeded || fIsExplicitCompletionFlagged);
}

bool Task::checkDeadlines()
{
    if (fIsTimedOut || fIsTimesliceCompleted) {
        return true;
    }
    if (fTimeoutDeadline == fNoYield && fYieldDeadline == fNoYield) {
        // The deadlines are set at the start of a timeslice only (which resets the count): none
        // can come due before the next one.
        fStepsUntilClockCheck = std::numeric_limits<uint32_t>::max();
        return false;
    }
    // Reading the clock costs as much as a short step: read it only every so many steps, as many
    // as keep the reads a few microseconds apart, so a deadline is noticed within microseconds.
    TimePoint now = Clock::now();
    const auto sinceLastCheck = now - fLastClockCheck;
    if (sinceLastCheck < std::chrono::microseconds(2) && fClockCheckInterval < kMaxClockCheckInterval) {
        fClockCheckInterval *= 2;
    } else if (sinceLastCheck > std::chrono::microseconds(8) && fClockCheckInterval > 1) {
        fClockCheckInterval /= 2;
    }
    fLastClockCheck = now;
    fStepsUntilClockCheck = fClockCheckInterval - 1;
    if (fTimeoutDeadline != fNoYield && now >= fTimeoutDeadline) {
        fIsTimedOut = true;
        return true;
    }
    if (fYieldDeadline != fNoYield && now >= fYieldDeadline) {
        fIsTimesliceCompleted = true;
        fIsPreempted = true;
        return true;
    }
    return false;
}

namespace {

// The timeslices on the C++ stack: between the steps of the outermost one, and after it, no
// caller holds a bare pointer into a value, so containers that only hold one another can go.
thread_local int gTimeslicesRunning = 0;

class TimesliceNesting {
public:
    explicit TimesliceNesting(Task* task) : fOuterTask(gRunningTask)
    {
        ++gTimeslicesRunning;
        gRunningTask = task;
    }
    ~TimesliceNesting()
    {
        --gTimeslicesRunning;
        gRunningTask = fOuterTask;
    }
    TimesliceNesting(const TimesliceNesting&) = delete;
    TimesliceNesting& operator=(const TimesliceNesting&) = delete;

private:
    Task* fOuterTask;
};

} // namespace

bool Task::runTimeslice(OMInt budgetMicroseconds)
{
    bool retVal = false;
    VTL_TRY
        // Completion may drop the last other owner of this task.
        TaskPtr self = weak_from_this().lock();
        fIsRunningTimeslice = true;
        {
            TimesliceNesting nesting(this);
            retVal = runTimeslice_(budgetMicroseconds);
        }
        fLastRunTime = Clock::now();
        fIsRunningTimeslice = false;
        if (gTimeslicesRunning == 0) {
            OMStored::collectCyclesIfDue(fIsTaskCompleted);
        }
    VTL_CATCH
    fIsRunningTimeslice = false;
    return retVal;
}

bool Task::runToCompletion()
{
    bool retVal = false;
    VTL_TRY
        retVal = runTimeslice(-2);
    VTL_CATCH
    return retVal;
}

void Task::runChildTasksDirectly(OMInt availableMicroseconds)
{
    std::vector<TaskPtr> childTasks;
    childTasks.reserve(fChildTasks.size());
    for (const auto& entry : fChildTasks) {
        childTasks.push_back(entry.second);
    }
    size_t childCount = childTasks.size();
    OMInt share = availableMicroseconds / (OMInt)childCount;
    for (const TaskPtr& childTask : childTasks) {
        if (fChildTasks.size() != childCount) {
            break;
        }
        if (childTask) {
            childTask->runTimeslice(share);
        }
    }
}

bool Task::runTimeslice_(OMInt budgetMicroseconds)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fIsTaskCompleted);
        // A task runs only while the runtime it belongs to is there.
        SANITY_CHECK_LINE("ASSIGN failed: '" VTL_INTERNAL_COORDINATOR_TEXT "'", IRuntimeHost::get().makeCoordinator());

        TimePoint now = Clock::now();
        if (!fIsStarted) {
            // The timeout counts from the first timeslice, not from creation.
            if (fTimeoutMicroseconds == -2) {
                fTimeoutDeadline = fNoYield;
            } else if (fTimeoutMicroseconds >= 0) {
                fTimeoutDeadline = deadlineAfter(now, fTimeoutMicroseconds);
            } else {
                OMInt defaultTimeout = IScriptHost::get().getDefaultTimeoutMicroseconds();
                fTimeoutDeadline = defaultTimeout >= 0 ? deadlineAfter(now, defaultTimeout) : fNoYield;
            }
        }
        fYieldDeadline = budgetMicroseconds >= 0 ? deadlineAfter(now, budgetMicroseconds) : fNoYield;
        fWakeUpTime = fNoYield;
        fIsTimesliceCompleted = false;
        fIsSleepRequested = false;
        fIsPreempted = false;
        fClockCheckInterval = 1;
        fStepsUntilClockCheck = 0;
        fLastClockCheck = now;
        const bool isRunToCompletion = budgetMicroseconds == -2;
        // A parent that completes while this task runs (from inside this task's step or a nested
        // pass) completes this task too; its completion has then run already and must not run again.
        bool isCompletedElsewhere = false;

        while (true) {
            if (fIsStarted && fFunctionStateStack.empty() &&
                (!fIsExplicitCompletionNeeded || fIsExplicitCompletionFlagged)) {
                // Nothing to resume.
                fIsTimesliceCompleted = true;
            } else {
                timeslice();
                fIsStarted = true;
                if (gTimeslicesRunning == 1) {
                    OMStored::collectCyclesIfDue(false);
                }
            }
            if (isRunToCompletion) {
                // The rest of the system keeps running while a caller blocks on this task.
                OMInt passMicroseconds = IScriptHost::get().getInternalCoordinatorTimesliceMicroseconds();
                Task* const outerBlockingTask = gBlockingTask;
                gBlockingTask = this;
                const bool isPassRun = runActiveTasks(passMicroseconds);
                gBlockingTask = outerBlockingTask;
                if (!isPassRun && !fChildTasks.empty()) {
                    runChildTasksDirectly(passMicroseconds);
                }
            }
            if (fIsTaskCompleted) {
                isCompletedElsewhere = true;
                fIsTimesliceCompleted = true;
                break;
            }
            if (fTimeoutDeadline != fNoYield && Clock::now() >= fTimeoutDeadline) {
                fIsTimedOut = true;
            }
            if (fIsSleepRequested) {
                OMInt sleepMicroseconds = IScriptHost::get().getEventLoopSleepMicroseconds();
                if (sleepMicroseconds > 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(sleepMicroseconds));
                }
                fIsSleepRequested = false;
            }
            bool isIdleNow = isIdle();
            if (fIsTimedOut || fIsExitRequested) {
                fIsTaskCompleted = true;
            }
            if (isIdleNow && fChildTasks.empty() && (!fIsStayResident || fIsTerminateRequested)) {
                fIsTaskCompleted = true;
            }
            if (fIsTaskCompleted) {
                fIsTimesliceCompleted = true;
                break;
            }
            if (isRunToCompletion && !isIdleNow) {
                if (fWakeUpTime != fNoYield) {
                    // Asleep until then: the others get a pass at least every event-loop sleep.
                    const TimePoint wakeUpTime = fWakeUpTime;
                    fWakeUpTime = fNoYield;
                    const TimePoint passEnd =
                        deadlineAfter(Clock::now(), IScriptHost::get().getEventLoopSleepMicroseconds());
                    std::this_thread::sleep_until(std::min(wakeUpTime, passEnd));
                }
                fIsTimesliceCompleted = false;
                continue;
            }
            if (isIdleNow) {
                fIsTimesliceCompleted = true;
                break;
            }
            if (fIsTimesliceCompleted) {
                break;
            }
        }

        if (fIsTerminateRequested) {
            std::vector<TaskPtr> children;
            for (auto& entry : fChildTasks) {
                if (entry.second) {
                    entry.second->fIsTerminateRequested = true;
                    children.push_back(entry.second);
                }
            }
            for (const TaskPtr& child : children) {
                child->wake();
            }
        }
        if (fIsTaskCompleted && !isCompletedElsewhere) {
            handleCompletion();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

// Counts the scheduler passes on the stack; the outermost pass, when it ends (also by an
// exception), drops the completed and parked tasks from the ready ones and makes the tasks it
// started ready.
class PassNesting {
public:
    PassNesting(int64_t& level, size_t freshCount, void (*cleanUp)(size_t))
        : fLevel(level), fFreshCount(freshCount), fCleanUp(cleanUp)
    {
        ++fLevel;
    }
    ~PassNesting()
    {
        if (--fLevel == 0) {
            fCleanUp(fFreshCount);
        }
    }

private:
    int64_t& fLevel;
    size_t fFreshCount;
    void (*fCleanUp)(size_t);
};

} // namespace

void Task::runInPass(const TaskPtr& task, OMInt& carry, OMInt share, TimePoint start, TimePoint threshold,
                     bool isNested)
{
    OMInt budget = carry + share;
    if (!task || task->fIsTaskCompleted || task->fIsRunningTimeslice || task->fIsParked ||
        (isNested && task->fLastRunTime != fNoYield && task->fLastRunTime >= threshold)) {
        // A skipped task uses none of its share.
        carry = budget;
        return;
    }
    // A task asleep past its time-out runs now, to complete.
    const bool isAsleep = task->fWakeUpTime != fNoYield && task->fWakeUpTime > start && !task->fIsExitRequested &&
                          (task->fTimeoutDeadline == fNoYield || task->fTimeoutDeadline > start);
    if (isAsleep) {
        task->parkIfWaiting(start);
        carry = budget;
        return;
    }
    if (isNested && task->fListed == Listed::FRESH) {
        // Started in a nested pass: it is no task that has not run any more.
        fIsStartedTaskFresh = true;
    }
    TimePoint t0 = Clock::now();
    task->runTimeslice(budget);
    if (task->fIsPreempted && !task->fIsTaskCompleted && task->fWakeUpTime == fNoYield) {
        fHasPendingWork = true;
    }
    const TimePoint t1 = Clock::now();
    OMInt used = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / 1000;
    carry = budget - used >= 0 ? budget - used : 0;
    task->parkIfWaiting(t1);
}

bool Task::runActiveTasks(OMInt& availableMicroseconds)
{
    static int64_t fRunningTaskNestLevel = 0;
    // The first `visited` fresh tasks were this pass's to start.
    void (*const cleanUp)(size_t) = [](size_t visited) {
            std::vector<TaskPtr>& active = activeTasks();
            std::vector<TaskPtr>& fresh = freshTasks();
            std::erase_if(active, [](const TaskPtr& task) {
                const bool isDropped = !task || task->fIsTaskCompleted || task->fIsParked;
                if (isDropped && task) {
                    task->fListed = Listed::NONE;
                }
                return isDropped;
            });
            visited = std::min(visited, fresh.size());
            for (size_t i = 0; i < visited; ++i) {
                const TaskPtr& task = fresh[i];
                if (!task || task->fListed != Listed::FRESH) {
                    continue;
                }
                if (task->fIsTaskCompleted || task->fIsParked) {
                    task->fListed = Listed::NONE;
                } else {
                    task->fListed = Listed::ACTIVE;
                    active.push_back(task);
                }
            }
            fresh.erase(fresh.begin(), fresh.begin() + (std::ptrdiff_t)visited);
            fIsStartedTaskFresh = std::any_of(fresh.begin(), fresh.end(),
                                              [](const TaskPtr& task) { return task && task->fIsStarted; });
        };
    bool retVal = false;
    VTL_TRY
        std::vector<TaskPtr>& tasks = activeTasks();
        const bool isNested = fRunningTaskNestLevel > 0;
        const TimePoint start = Clock::now();
        // The tasks not run yet that this pass may start: all of them in the outermost pass (those
        // started before it); in a nested one, only those the blocked task waits for (its
        // descendants), which the outermost pass will not start again.
        std::vector<TaskPtr> freshRuns;
        if (!isNested) {
            wakeDueTasks(start);
            freshRuns = freshTasks();
        } else {
            // The blocked task's descendants not run yet, and the tasks started again that have run.
            std::unordered_set<const Task*> awaited;
            std::vector<Task*> pending;
            if (gBlockingTask) {
                pending.push_back(gBlockingTask);
            }
            while (!pending.empty()) {
                Task* parent = pending.back();
                pending.pop_back();
                for (const auto& entry : parent->fChildTasks) {
                    if (entry.second) {
                        if (entry.second->fListed == Listed::FRESH) {
                            awaited.insert(entry.second.get());
                        }
                        pending.push_back(entry.second.get());
                    }
                }
            }
            if (!awaited.empty() || fIsStartedTaskFresh) {
                for (const TaskPtr& task : freshTasks()) {
                    if (task && (task->fIsStarted || awaited.count(task.get()) != 0)) {
                        freshRuns.push_back(task);
                    }
                }
            }
        }
        if (tasks.empty() && freshRuns.empty()) {
            if (!isNested) {
                fHasPendingWork = false;
                fIsReadied = false;
                fNotedWakeUpTime = fNoYield;
            }
            retVal = true;
            break;
        }
        SANITY_CHECK(availableMicroseconds >= 0);
        PassNesting nesting(fRunningTaskNestLevel, isNested ? 0 : freshRuns.size(), cleanUp);
        if (!isNested) {
            // Every task gets its turn in this pass: what readied one before it is seen now,
            // and the tasks that still wait on a time of their own note it again.
            fHasPendingWork = false;
            fIsReadied = false;
            fNotedWakeUpTime = fNoYield;
        }

        const OMInt timeslice = IScriptHost::get().getInternalCoordinatorTimesliceMicroseconds();
        const OMInt sleep = IScriptHost::get().getEventLoopSleepMicroseconds();
        const size_t count = tasks.size();
        // Shared among the ready tasks only; however many there are, each gets a share to work in.
        const OMInt share = std::max<OMInt>(availableMicroseconds / (OMInt)(count + freshRuns.size()),
                                            std::max<OMInt>(timeslice / 100, 1));
        const TimePoint threshold = start - std::chrono::nanoseconds((timeslice + sleep) * 1000);
        OMInt carry = 0;

        // The newest first: the tasks not run yet, then the ready ones.
        for (size_t i = freshRuns.size(); i-- > 0;) {
            if (freshRuns[i] && freshRuns[i]->fListed == Listed::FRESH) {
                // Held for the whole timeslice: completion may release the task everywhere else.
                TaskPtr task = freshRuns[i];
                runInPass(task, carry, share, start, threshold, isNested);
            }
        }
        for (size_t i = count; i-- > 0;) {
            if (i >= tasks.size()) {
                continue;
            }
            TaskPtr task = tasks[i];
            runInPass(task, carry, share, start, threshold, isNested);
        }
        availableMicroseconds = carry;
        retVal = true;
    VTL_CATCH
    return retVal;
}

Task::TimePoint Task::getEarliestWakeUpTime()
{
    TimePoint retVal = fNotedWakeUpTime;
    VTL_TRY
        for (const TaskPtr& task : activeTasks()) {
            if (!task || task->fIsTaskCompleted || task->fIsParked) {
                continue;
            }
            retVal = earlierOf(retVal, task->fWakeUpTime);
            // A task that runs out of time completes then, and whoever waits for it goes on.
            if (task->fIsStarted) {
                retVal = earlierOf(retVal, task->fTimeoutDeadline);
            }
        }
        // The parked tasks' earliest time; entries of tasks woken since go first.
        auto& wakeUps = parkedWakeUps();
        auto& parked = parkedTasks();
        while (!wakeUps.empty()) {
            auto iter = parked.find(wakeUps.begin()->second);
            if (iter != parked.end() && iter->second && iter->second->fParkedUntil == wakeUps.begin()->first) {
                retVal = earlierOf(retVal, wakeUps.begin()->first);
                break;
            }
            wakeUps.erase(wakeUps.begin());
        }
    VTL_CATCH
    return retVal;
}

void Task::noteWakeUpTime(TimePoint wakeUpTime)
{
    fNotedWakeUpTime = earlierOf(fNotedWakeUpTime, wakeUpTime);
}

} // namespace Vtl
