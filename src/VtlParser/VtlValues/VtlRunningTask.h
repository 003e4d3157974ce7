#ifndef VTL_RUNNING_TASK_H
#define VTL_RUNNING_TASK_H

// The task: the unit of cooperative work that runs the resumable functions of the object model and
// of everything above it. It is declared here, at the lowest level that runs in a task, and
// implemented with the scheduler in VtlTask/VtlTask.cpp; VtlTask/VtlTask.h is its name above.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "VtlUtils/VtlUtils.h"

#if defined(__SANITIZE_ADDRESS__)
#define VTL_FRAME_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VTL_FRAME_POOL_POISONS 1
#endif
#endif
#ifndef VTL_FRAME_POOL_POISONS
#define VTL_FRAME_POOL_POISONS 0
#endif
#if VTL_FRAME_POOL_POISONS
#include <sanitizer/asan_interface.h>
#endif

namespace Vtl {

class Task;
class IObject;
typedef std::shared_ptr<const IObject> ConstIObjectPtr;
class ScriptErrors;
typedef std::shared_ptr<ScriptErrors> ScriptErrorsPtr;
class OMFunctionState;
class InputStream;
class IOMNode;

typedef std::shared_ptr<Task> TaskPtr;
typedef uint64_t TaskId;
typedef std::shared_ptr<OMFunctionState> OMFunctionStatePtr;
typedef std::shared_ptr<InputStream> InputStreamPtr;
typedef std::shared_ptr<IOMNode> IOMNodePtr;

// The memory of a task's resumable-function frames. Frames come and go at every call, last in first
// out, in a few sizes: blocks go back to a free list per size and serve the next frame of that size.
// The lists live as long as the task (so they are bounded by its deepest stack of frames).
class FramePool {
public:
    FramePool() = default;
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    void* allocate(size_t bytes)
    {
        const size_t sizeClass = (bytes + kGranule - 1) / kGranule;
        if (sizeClass < kSizeClasses && fFree[sizeClass]) {
            void* block = fFree[sizeClass];
            unpoison(block, sizeClass * kGranule);
            fFree[sizeClass] = *static_cast<void**>(block);
            return block;
        }
        return ::operator new(sizeClass < kSizeClasses ? sizeClass * kGranule : bytes);
    }
    void deallocate(void* block, size_t bytes) noexcept
    {
        const size_t sizeClass = (bytes + kGranule - 1) / kGranule;
        if (sizeClass < kSizeClasses) {
            *static_cast<void**>(block) = fFree[sizeClass];
            fFree[sizeClass] = block;
            // A stale frame read or written while its block waits in the list is caught by
            // AddressSanitizer as if the block were freed.
            poison(block, sizeClass * kGranule);
        } else {
            ::operator delete(block);
        }
    }

    static constexpr size_t kGranule = 16;
    static constexpr size_t kSizeClasses = 64;

private:
    static void poison(void* block, size_t bytes) noexcept
    {
        (void)block;
        (void)bytes;
#if VTL_FRAME_POOL_POISONS
        __asan_poison_memory_region(block, bytes);
#endif
    }
    static void unpoison(void* block, size_t bytes) noexcept
    {
        (void)block;
        (void)bytes;
#if VTL_FRAME_POOL_POISONS
        __asan_unpoison_memory_region(block, bytes);
#endif
    }

    void* fFree[kSizeClasses] = {};
};

// Allocates frames (with their shared-pointer control block) from a task's FramePool.
template <typename T>
class FrameAllocator {
public:
    typedef T value_type;
    explicit FrameAllocator(FramePool* pool) : fPool(pool) {}
    template <typename U>
    FrameAllocator(const FrameAllocator<U>& other) : fPool(other.fPool)
    {
    }
    T* allocate(size_t n)
    {
        static_assert(alignof(T) <= FramePool::kGranule, "frame alignment above the pool's");
        return static_cast<T*>(fPool->allocate(n * sizeof(T)));
    }
    void deallocate(T* block, size_t n) noexcept { fPool->deallocate(block, n * sizeof(T)); }
    template <typename U>
    bool operator==(const FrameAllocator<U>& other) const
    {
        return fPool == other.fPool;
    }

    FramePool* fPool;
};

// How a task reads input that is not there yet: asynchronously (end the timeslice, poll again)
// or synchronously (treat it as the end of the input). 0 is only the failure of popInteractionLevel.
enum class AsyncIOType : int32_t { INHERIT = 1, ASYNC = 2, SYNC = 3 };

// The unit of cooperative work. A task class does its work in timeslice(), normally by calling one
// resumable (_yielding) operation that keeps its locals in frames on the task's function-state
// stack (see VtlParser/VtlValues/VtlOMExpression.h); the scheduler hands out the time in
// runActiveTasks. Tasks run on the runtime thread only; the registries below are plain statics of
// that thread.
class Task : public virtual std::enable_shared_from_this<Task> {
public:
    // Monotonic-clock time points in nanoseconds; fNoYield (zero) means "no deadline".
    typedef std::chrono::steady_clock Clock;
    typedef std::chrono::time_point<Clock, std::chrono::nanoseconds> TimePoint;
    static constexpr TimePoint fNoYield{};

    // The timeslice loop; run through runTimeslice. Declared first: it holds the first slot.
    virtual bool runTimeslice_(OMInt budgetMicroseconds);
    virtual ~Task();

    virtual bool areNestedFunctionStatesActive() const;
    virtual void exit();
    virtual void forceTimesliceCompleted();
    virtual InputStreamPtr getInputStream();
    virtual bool getIsExitRequested() const { return fIsExitRequested; }
    virtual bool getIsRunningTimeslice() const { return fIsRunningTimeslice; }
    virtual bool getIsTaskCompleted() const { return fIsTaskCompleted; }
    // The task's time limit ran out (it completes then).
    virtual bool getIsTimedOut() const { return fIsTimedOut; }
    virtual bool getIsWaitingForInput() const { return fIsWaitingForInput; }
    virtual const std::string& getName() const { return fName; }
    virtual TaskPtr getParentTask() const;
    // The nearest task of that class on the chain from this task up through its parents (itself
    // included), or null. Decided on the first call and kept.
    virtual TaskPtr getParentCallNodeAsFunctionForDataReplyTask();
    virtual TaskPtr getParentEvalThenSendMessageTask();
    virtual TaskPtr getParentHandleDataRequestTask();
    virtual uint64_t getParsingNestLevel() const { return fParsingNestLevel; }
    virtual const std::string& getQueueName() const { return fQueueName; }
    virtual IOMNodePtr getRetValNode() const;
    virtual bool getRetValBool() const { return fRetValBool; }
    virtual TaskId getTaskId() const { return fTaskId; }
    virtual void handleChildCompletion(const TaskPtr& childTask);
    virtual void handleCompletion();
    virtual bool isIdle();
    // Asked after every step of every resumable function: the usual answer (nothing flagged, the
    // clock not due yet) is given inline, the clock is read out of line.
    bool isTryingToYield()
    {
        if (fStepsUntilClockCheck > 0 && ! fIsTimedOut && ! fIsTimesliceCompleted) {
            --fStepsUntilClockCheck;
            return false;
        }
        return checkDeadlines();
    }
    // After a step that did much work at once (a bulk fill): the next isTryingToYield reads the
    // clock, since the steps counted before a clock read are meant to be short ones.
    void readClockAtNextStep() { fStepsUntilClockCheck = 0; }
    // Asked inside one long step (a walk of a large value, see ValueWork): true once the task's
    // time limit has passed, which then counts as reached, as it would between steps.
    bool isPastTimeLimit()
    {
        if (! fIsTimedOut && fTimeoutDeadline != fNoYield && Clock::now() >= fTimeoutDeadline) {
            fIsTimedOut = true;
        }
        return fIsTimedOut;
    }
    virtual AsyncIOType popInteractionLevel();
    virtual bool pushInteractionLevel(AsyncIOType level);
    virtual bool releaseFunctionState(const OMFunctionState* state);
    virtual bool runTimeslice(OMInt budgetMicroseconds);
    virtual bool runToCompletion();
    virtual void registerChildTask(const TaskPtr& childTask);
    virtual void registerParentTask(const TaskPtr& parentTask);
    virtual bool setIsExitRequested(bool isExitRequested);
    virtual bool setIsExplicitCompletionFlagged(bool isExplicitCompletionFlagged);
    virtual bool setIsExplicitCompletionNeeded(bool isExplicitCompletionNeeded);
    virtual void setIsStayResident(bool isStayResident);
    virtual void setIsWaitingForInput(bool isWaitingForInput) { fIsWaitingForInput = isWaitingForInput; }
    virtual bool setName(const std::string& name);
    virtual void setRetValNode(const IOMNodePtr& retValNode) { fRetValNode = retValNode; }
    // The task's time limit, counted from its first timeslice (negative: the default; -2: none);
    // set before it starts.
    void setTimeoutMicroseconds(OMInt timeoutMicroseconds) { fTimeoutMicroseconds = timeoutMicroseconds; }
    virtual void setTimesliceCompleted() { fIsTimesliceCompleted = true; }
    // Ends the timeslice, and the scheduler leaves the task alone until the time (a wait that
    // holds no thread); the task's next timeslice, whenever it comes, clears it.
    virtual void sleepUntil(TimePoint wakeUpTime);
    virtual TimePoint getWakeUpTime() const { return fWakeUpTime; }
    // One step of the task class's work.
    virtual void timeslice() = 0;
    virtual bool updateParsingNestLevel(int step);
    virtual bool usesAsyncIO();

    // Whom the task works for: null for this process (a host call, the console, a local script),
    // otherwise the address of the other coordinator whose request started the work. A task made
    // while another runs, and a child, take the origin of that task; the gates of what only this
    // process may do (the host's own language) ask it.
    const ConstIObjectPtr& getOrigin() const { return fOrigin; }
    void setOrigin(const ConstIObjectPtr& origin) { fOrigin = origin; }
    // The origin of the task whose timeslice runs now (the innermost); null outside any.
    static ConstIObjectPtr getRunningTaskOrigin();
    // The task whose timeslice runs now (the innermost); null outside any.
    static Task* getRunningTask();

    // Where the script errors of the task's work are kept for its requester (see ScriptErrors);
    // null: they go where the process's own go. Passed on as the origin is.
    const ScriptErrorsPtr& getScriptErrors() const { return fScriptErrors; }
    void setScriptErrors(const ScriptErrorsPtr& scriptErrors) { fScriptErrors = scriptErrors; }

    // The script calls of this task on the C++ stack, and whether one was refused as too deep
    // (then every call of the task still on the stack ends without value, until its outermost
    // call ends). Kept per task: a nested scheduler pass runs other tasks on the same stack.
    uint32_t fCallDepth = 0;
    bool fIsCallTooDeep = false;
    // The bytecode runs of this task on the C++ stack: an evaluation that starts inside one is a
    // part of its tree, which the run compiled or left to the tree walk; only roots start a run.
    uint32_t fVMRunDepth = 0;
    // The script calls that bytecode runs of this task on the C++ stack hold as frames of their
    // own (counted in fCallDepth too): each stands for the stack the tree walk's call would take.
    uint32_t fVMCallFrames = 0;
    // The line of the block statement that runs now, as its script was parsed (0: none has run):
    // the place of a script error of a function that runs apart from its script's text (a
    // data-request function), whose tree keeps no position.
    uint32_t fStatementLine = 0;

    // The Task side of the resumable-function protocol.
    void lockFunctionState(const OMFunctionStatePtr& state);
    OMFunctionStatePtr getLockedFunctionState();

    static bool registerTask(const TaskPtr& task);
    static bool deregisterTask(TaskId taskId);
    static TaskPtr getTaskById(TaskId taskId);
    static TaskPtr getTaskByName(const std::string& name);
    static bool startTask(const TaskPtr& task);
    static bool queueTask(const std::string& queueName, const TaskPtr& task);
    static TaskPtr getQueueCurrentTask(const std::string& queueName);
    // One scheduler pass: shares the budget among the started tasks, newest first; on return the
    // budget holds what the pass did not use.
    // A pass visits the ready tasks only: a task that waits (for a child, for the end of its
    // residence, for a time) is parked until what it waits for happens. A nested pass (one run by
    // a task that blocks its caller) starts no task that has not run, unless the blocked task waits
    // for it (its descendant), so the C++ stack never grows with the number of tasks.
    static bool runActiveTasks(OMInt& availableMicroseconds);
    // The earliest time at which a started task becomes ready by the clock alone: the end of a
    // sleep, a task's time-out, or a deadline noted by noteWakeUpTime; fNoYield when none.
    static TimePoint getEarliestWakeUpTime();
    // A task waits on the clock for something of its own (a deadline it polls for): the event
    // loop's wait ends by then. Noted anew in every pass the task waits (the outermost pass
    // forgets the notes at its start).
    static void noteWakeUpTime(TimePoint wakeUpTime);
    // Something inside the process made a waiting task ready (text fed to a stream it reads, a
    // drained output, a task started or completed, a termination step): the event loop's next
    // pass runs at once. What happens between passes is seen by the next pass anyway; what
    // happens during one is kept for the loop's choice of wait.
    static void noteReadied() { fIsReadied = true; }
    static bool isReadied() { return fIsReadied; }
    // The last outermost pass left a task with work: one whose timeslice ended because its share
    // of the time ran out (not one that waits for input, a child, a reply or a time).
    static bool hasPendingWork() { return fHasPendingWork; }

protected:
    Task(const char* name, long long timeoutMicroseconds, InputStreamPtr inputStream);

    // The nearest task on the chain from this task up through its parents whose class is T or
    // derives from it. The first call decides for good: later calls return the cached answer.
    template <typename T>
    TaskPtr getCachedParentTaskOfClass(bool& isCached, std::weak_ptr<Task>& cache);

    // The process-wide registries (made on first use, so that no static initialisation order matters).
    static std::vector<TaskPtr>& activeTasks();
    static std::unordered_map<TaskId, TaskPtr>& tasksById();
    static std::unordered_map<std::string, TaskId>& taskIdByTaskName();
    static std::unordered_map<std::string, std::vector<TaskPtr>>& queuedTasksByQueueName();
    // The scheduler's lists: tasks started and not yet visited by an outermost pass (fresh), the
    // ready ones every pass visits (active), and the waiting ones no pass visits (parked, with the
    // times at which the clock alone readies some of them).
    static std::vector<TaskPtr>& freshTasks();
    static std::unordered_map<TaskId, TaskPtr>& parkedTasks();
    static std::multimap<TimePoint, TaskId>& parkedWakeUps();

    std::unordered_map<TaskId, TaskPtr> fChildTasks;
    // Declared before the stack: the frames go back to the pool before it goes.
    FramePool fFramePool;
    std::vector<OMFunctionStatePtr> fFunctionStateStack;
    bool fIsParentCallNodeAsFunctionForDataReplyTaskCached = false;
    bool fIsParentEvalThenSendMessageTaskCached = false;
    bool fIsParentHandleDataRequestTaskCached = false;
    InputStreamPtr fInputStream;
    bool fIsWaitingForInput = true;
    AsyncIOType fInteractionLevel = AsyncIOType::INHERIT;
    std::vector<AsyncIOType> fInteractionLevelStack;
    bool fIsExitRequested = false;
    bool fIsExplicitCompletionFlagged = false;
    bool fIsExplicitCompletionNeeded = false;
    bool fIsRunningTimeslice = false;
    // Where the scheduler keeps the task (see freshTasks); parked tasks are in none of the two
    // lists, or are still in one until the outermost pass ends.
    enum class Listed : uint8_t { NONE, FRESH, ACTIVE };
    Listed fListed = Listed::NONE;
    bool fIsParked = false;
    // The time at which a parked task is readied by the clock (fNoYield: none).
    TimePoint fParkedUntil{};
    TimePoint fLastRunTime{};
    bool fIsStayResident = false;
    bool fIsTaskCompleted = false;
    bool fIsStarted = false;
    bool fIsTimedOut = false;
    bool fIsTerminateRequested = false;
    bool fIsTimesliceCompleted = false;
    bool fIsSleepRequested = false;
    // The timeslice ended at its yield deadline, with work left.
    bool fIsPreempted = false;
    uint64_t fFunctionStateDepth = 0;
    std::string fName;
    std::weak_ptr<Task> fParentTask;
    std::weak_ptr<Task> fParentCallNodeAsFunctionForDataReplyTask;
    std::weak_ptr<Task> fParentEvalThenSendMessageTask;
    std::weak_ptr<Task> fParentHandleDataRequestTask;
    uint64_t fParsingNestLevel = 0;
    std::string fQueueName;
    bool fRetValBool = false;
    IOMNodePtr fRetValNode;
    TaskId fTaskId;
    TimePoint fTimeoutDeadline{};
    OMInt fTimeoutMicroseconds;
    TimePoint fYieldDeadline{};
    // isTryingToYield reads the clock every fClockCheckInterval steps (1 .. kMaxClockCheckInterval,
    // adapted to the steps' length; back to 1 at every timeslice).
    static constexpr uint32_t kMaxClockCheckInterval = 128;
    uint32_t fClockCheckInterval = 1;
    uint32_t fStepsUntilClockCheck = 0;
    TimePoint fLastClockCheck{};
    TimePoint fWakeUpTime{};
    ConstIObjectPtr fOrigin;
    ScriptErrorsPtr fScriptErrors;

    static TaskId fLastTaskId;
    // A task in the fresh list has run already (started again, or by a nested pass): nested passes
    // look through that list.
    static bool fIsStartedTaskFresh;
    static bool fHasPendingWork;
    static bool fIsReadied;
    static TimePoint fNotedWakeUpTime;

private:
    template <typename>
    friend class ResumableFrame;

    // A resumed call found another function's frame at its depth: the chain of calls changed shape
    // since it suspended, so the frames from that depth up belong to no live call any more.
    void discardStaleFunctionStates();
    bool checkDeadlines();
    // Step 1 of the completion: completes every child exactly once and empties fChildTasks.
    void completeChildTasks();
    // Run-to-completion without a scheduler pass: the children share the time directly.
    void runChildTasksDirectly(OMInt availableMicroseconds);
    // After a timeslice in a pass: a task that now waits only for something that wakes it (a
    // child's completion, a change of its flags, a time) leaves the ready tasks.
    void parkIfWaiting(TimePoint now);
    // Back among the ready tasks (a parked task whose wait may be over); the loop runs a pass.
    void wake();
    // Wakes the parked tasks whose time has come.
    static void wakeDueTasks(TimePoint now);
    // The task's share of one pass, and the timeslice it takes from it.
    static void runInPass(const TaskPtr& task, OMInt& carry, OMInt share, TimePoint start, TimePoint threshold,
                          bool isNested);
    // now + microseconds, kept from overflowing; negative budgets are the caller's business.
    static TimePoint deadlineAfter(TimePoint now, OMInt microseconds);
};

template <typename T>
TaskPtr Task::getCachedParentTaskOfClass(bool& isCached, std::weak_ptr<Task>& cache)
{
    if (!isCached) {
        isCached = true;
        TaskPtr found;
        for (TaskPtr task = weak_from_this().lock(); task; task = task->getParentTask()) {
            if (std::dynamic_pointer_cast<T>(task)) {
                found = task;
                break;
            }
        }
        cache = found;
    }
    return cache.lock();
}

} // namespace Vtl

#endif
