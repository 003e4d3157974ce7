#include <gtest/gtest.h>

#include <algorithm>

#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;
using VtlTest::sleepMicroseconds;

namespace {

typedef std::chrono::steady_clock Clock;

OMInt microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Counts its steps in `steps` and finishes after `total` of them (never, for a negative total).
void countSteps_yielding(const TaskPtr& task, int& steps, int total)
{
    struct LocalVariableState : public virtual OMFunctionState {};
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            ++steps;
            if (total >= 0 && steps >= total) {
                frame.done();
            } else {
                frame.stay();
            }
        }
    VTL_CATCH
}

bool isActive(const TaskPtr& task)
{
    const auto& active = ProbeTask::active();
    return std::find(active.begin(), active.end(), task) != active.end();
}

} // namespace

TEST(Scheduler, EmptyListAndNegativeBudget)
{
    OMInt available = 1234;
    EXPECT_TRUE(Task::runActiveTasks(available));
    EXPECT_EQ(available, 1234);

    ProbeTaskPtr task = ProbeTask::make();
    Task::startTask(task);
    LogCapture log(1);
    available = -1;
    EXPECT_FALSE(Task::runActiveTasks(available));
    EXPECT_EQ(available, -1);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'availableMicroseconds >= 0' evaluates to false"));
    EXPECT_TRUE(task->budgets.empty());

    // The failed pass left the nesting as it was: the next pass is an outermost one again.
    available = 10000;
    EXPECT_TRUE(Task::runActiveTasks(available));
    EXPECT_TRUE(task->getIsTaskCompleted());
    EXPECT_FALSE(isActive(task));
}

// A, B, C started in this order; 10,000 µs to share. C takes 1,000, B overruns, A takes 500.
TEST(Scheduler, SharesNewestFirstAndCarriesTheRestOn)
{
    // Made now, not by the first measured timeslice: the coordinator's start parses the sample map
    // of an object-model service.
    InternalCoordinator::factory();
    bool withinBounds = false;
    for (int attempt = 0; attempt < 5 && !withinBounds; ++attempt) {
        ProbeTaskPtr a = ProbeTask::make();
        ProbeTaskPtr b = ProbeTask::make();
        ProbeTaskPtr c = ProbeTask::make();
        OMInt measuredA = 0;
        OMInt measuredC = 0;
        a->body = [&](ProbeTask&) {
            auto start = Clock::now();
            sleepMicroseconds(500);
            measuredA = microsecondsSince(start);
        };
        b->body = [&](ProbeTask&) { sleepMicroseconds(6000); };
        c->body = [&](ProbeTask&) {
            auto start = Clock::now();
            sleepMicroseconds(1000);
            measuredC = microsecondsSince(start);
        };
        Task::startTask(a);
        Task::startTask(b);
        Task::startTask(c);

        OMInt available = 10000;
        ASSERT_TRUE(Task::runActiveTasks(available));
        ASSERT_EQ(c->budgets.size(), 1u);
        ASSERT_EQ(b->budgets.size(), 1u);
        ASSERT_EQ(a->budgets.size(), 1u);
        EXPECT_EQ(c->budgets[0], 3333); // the remainder of the division is not handed out
        EXPECT_EQ(a->budgets[0], 3333); // B overran: its excess is taken from nobody
        // B gets its share and what C left; the pass returns what A left. Under load C or A may
        // overrun their share, which leaves nothing to carry on.
        EXPECT_GE(b->budgets[0], 3333);
        EXPECT_LE(b->budgets[0], std::max<OMInt>(3333, 6666 - measuredC));
        EXPECT_LE(available, std::max<OMInt>(0, 3333 - measuredA));
        EXPECT_GE(available, 0);
        withinBounds = b->budgets[0] >= 6666 - measuredC - 1500 && available >= 3333 - measuredA - 1500;
        EXPECT_TRUE(ProbeTask::active().empty());
    }
    EXPECT_TRUE(withinBounds) << "scheduler overhead above 1.5 ms in every attempt";
}

TEST(Scheduler, CompletedTaskIsSkippedAndItsSharePassesOn)
{
    ProbeTaskPtr a = ProbeTask::make();
    ProbeTaskPtr b = ProbeTask::make();
    ProbeTaskPtr c = ProbeTask::make();
    c->runTimeslice(1000);
    ASSERT_TRUE(c->getIsTaskCompleted());
    c->budgets.clear();
    // When A starts tells how long B's timeslice, the scheduler's own work included, took.
    Clock::time_point passStart;
    OMInt aStartedAfter = 0;
    a->body = [&](ProbeTask&) { aStartedAfter = microsecondsSince(passStart); };
    Task::startTask(a);
    Task::startTask(b);
    Task::startTask(c);

    OMInt available = 10000;
    passStart = Clock::now();
    ASSERT_TRUE(Task::runActiveTasks(available));
    EXPECT_TRUE(c->budgets.empty());
    ASSERT_EQ(b->budgets.size(), 1u);
    EXPECT_EQ(b->budgets[0], 6666);
    ASSERT_EQ(a->budgets.size(), 1u);
    EXPECT_LE(a->budgets[0], 9999); // B's unused time flows on to A
    EXPECT_GE(a->budgets[0], 3333);
    // Under load B's timeslice may take its whole share, which leaves A nothing more.
    if (aStartedAfter < 6000) {
        EXPECT_GT(a->budgets[0], 3333);
    }
}

TEST(Scheduler, TaskStartedDuringAPassRunsFromTheNextPass)
{
    ProbeTaskPtr late = ProbeTask::make();
    ProbeTaskPtr starter = ProbeTask::make();
    starter->body = [&](ProbeTask&) { Task::startTask(late); };
    Task::startTask(starter);

    OMInt available = 10000;
    Task::runActiveTasks(available);
    EXPECT_EQ(late->budgets.size(), 0u);
    EXPECT_TRUE(isActive(late));
    available = 10000;
    Task::runActiveTasks(available);
    EXPECT_EQ(late->budgets.size(), 1u);
    EXPECT_TRUE(late->getIsTaskCompleted());
}

// A blocking call inside a timeslice runs nested passes: only tasks idle for longer than one
// timeslice plus one sleep (19 ms) get time there, and of the tasks that have not run, only those
// the blocked call waits for (its children); nothing leaves the list before the outermost pass
// ends.
TEST(Scheduler, NestedPassesRunOnlyLongIdleTasks)
{
    ASSERT_EQ(InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds() +
                  InternalCoordinator::getEventLoopSleepMicroseconds(),
              19000);
    bool isInsideBlockingCall = false;
    std::vector<std::string> ranInside;
    auto recordInside = [&](const char* name) {
        return [&, name](ProbeTask&) {
            if (isInsideBlockingCall) {
                ranInside.push_back(name);
            }
        };
    };

    ProbeTaskPtr longIdle = ProbeTask::make();
    ProbeTaskPtr recent = ProbeTask::make();
    ProbeTaskPtr never = ProbeTask::make();
    ProbeTaskPtr finisher = ProbeTask::make(); // completes in its first timeslice
    for (const ProbeTaskPtr& task : {longIdle, recent, never}) {
        task->setIsStayResident(true);
    }
    longIdle->onRunTimeslice = recordInside("longIdle");
    recent->onRunTimeslice = recordInside("recent");
    never->onRunTimeslice = recordInside("never");
    finisher->onRunTimeslice = recordInside("finisher");

    longIdle->runTimeslice(1000);
    sleepMicroseconds(25000);
    recent->runTimeslice(1000);
    Task::startTask(longIdle);
    Task::startTask(recent);
    Task::startTask(never);
    Task::startTask(finisher);

    std::weak_ptr<Task> finisherRef = finisher;
    bool finisherStillListed = false;
    int nestedSteps = 0;
    ProbeTaskPtr blocker = ProbeTask::make();
    blocker->onRunTimeslice = recordInside("blocker");
    blocker->body = [&](ProbeTask&) {
        ProbeTaskPtr called = ProbeTask::make();
        called->body = [&](ProbeTask&) { ++nestedSteps; };
        TaskPtr awaited = finisherRef.lock();
        ASSERT_TRUE(awaited);
        called->registerChildTask(awaited);
        isInsideBlockingCall = true;
        EXPECT_TRUE(called->runToCompletion());
        isInsideBlockingCall = false;
        EXPECT_TRUE(called->getIsTaskCompleted());
        TaskPtr completed = finisherRef.lock();
        ASSERT_TRUE(completed);
        EXPECT_TRUE(completed->getIsTaskCompleted());
        finisherStillListed = isActive(completed);
    };
    Task::startTask(blocker); // newest: runs first

    finisher.reset();
    OMInt available = 10000;
    ASSERT_TRUE(Task::runActiveTasks(available));

    EXPECT_EQ(nestedSteps, 1);
    std::sort(ranInside.begin(), ranInside.end());
    EXPECT_EQ(ranInside, (std::vector<std::string>{"finisher", "longIdle"}));
    EXPECT_TRUE(finisherStillListed);
    EXPECT_TRUE(finisherRef.expired()); // dropped once the outermost pass ended
    // The outer pass ran everyone else as usual; longIdle, idle and resident since its run inside,
    // waits parked.
    EXPECT_EQ(recent->budgets.size(), 2u);
    EXPECT_EQ(longIdle->budgets.size(), 2u);
    EXPECT_TRUE(longIdle->fIsParked);
    EXPECT_EQ(never->budgets.size(), 1u);
    for (const ProbeTaskPtr& task : {longIdle, recent, never}) {
        task->setIsStayResident(false);
    }
}

// Tasks whose first timeslice blocks (a write that runs a task to completion) do not nest one
// another: the nested pass of each starts none of the others, which have not run, so the depth of
// nested timeslices stays one however many there are (it grew with each task, until the stack
// ran out).
TEST(Scheduler, BlockingFirstTimeslicesDoNotNestOneAnother)
{
    int depth = 0;
    int deepest = 0;
    std::vector<ProbeTaskPtr> tasks;
    for (int i = 0; i < 500; ++i) {
        ProbeTaskPtr task = ProbeTask::make();
        task->body = [&](ProbeTask&) {
            deepest = std::max(deepest, ++depth);
            EXPECT_TRUE(ProbeTask::make()->runToCompletion());
            --depth;
        };
        Task::startTask(task);
        tasks.push_back(task);
    }
    ASSERT_TRUE(VtlTest::repeatUntil([&] { return tasks.back()->getIsTaskCompleted() && tasks.front()->getIsTaskCompleted(); },
                                     [] {
                                         OMInt available = 10000;
                                         Task::runActiveTasks(available);
                                     }));
    for (const ProbeTaskPtr& task : tasks) {
        EXPECT_TRUE(task->getIsTaskCompleted());
    }
    EXPECT_EQ(deepest, 1);
}

namespace {

// Asleep until the time, once: then done.
void sleepOnce_yielding(const TaskPtr& task, Task::TimePoint wakeUpTime)
{
    struct LocalVariableState : public virtual OMFunctionState {};
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START:
                task->sleepUntil(wakeUpTime);
                frame.goTo(1);
                break;
            default:
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

} // namespace

// A pass visits the ready tasks only. Tasks that wait (resident and idle, for a child, asleep, for
// a time-out) are parked after their timeslice and visited no more until what they wait for
// happens: the end of the residence, an exit, a child's completion, the time. However many wait,
// a ready task gets the time of the pass, and however many are ready, each gets some.
TEST(Scheduler, WaitingTasksAreParkedUntilWhatTheyWaitForHappens)
{
    std::vector<ProbeTaskPtr> waiting;
    for (int i = 0; i < 20000; ++i) {
        ProbeTaskPtr task = ProbeTask::make();
        task->setIsStayResident(true);
        Task::startTask(task);
        waiting.push_back(task);
    }
    OMInt available = 10000;
    ASSERT_TRUE(Task::runActiveTasks(available));
    OMInt smallest = 10000;
    for (const ProbeTaskPtr& task : waiting) {
        ASSERT_EQ(task->budgets.size(), 1u);
        smallest = std::min(smallest, task->budgets[0]);
        ASSERT_TRUE(task->fIsParked);
    }
    EXPECT_GT(smallest, 0); // 10,000 µs among 20,000 tasks: the share does not fall to 0
    EXPECT_TRUE(ProbeTask::ready().empty());

    // A ready task among them gets the whole pass.
    ProbeTaskPtr busy = ProbeTask::make();
    int busySteps = 0;
    busy->body = [&](ProbeTask& self) { countSteps_yielding(self.self(), busySteps, -1); };
    Task::startTask(busy);
    available = 10000;
    ASSERT_TRUE(Task::runActiveTasks(available));
    ASSERT_EQ(busy->budgets.size(), 1u);
    EXPECT_EQ(busy->budgets[0], 10000);
    for (const ProbeTaskPtr& task : waiting) {
        ASSERT_EQ(task->budgets.size(), 1u) << "a parked task was visited";
    }
    busy->exit();

    // What each waits for wakes it.
    const auto runPasses = [] {
        OMInt budget = 10000;
        Task::runActiveTasks(budget);
    };
    waiting[0]->setIsStayResident(false);
    waiting[1]->exit();
    ProbeTaskPtr parent = ProbeTask::make();
    parent->registerChildTask(waiting[2]);
    Task::startTask(parent);
    runPasses();
    EXPECT_TRUE(parent->fIsParked); // waits for its child
    waiting[2]->setIsStayResident(false);
    ProbeTaskPtr timed = ProbeTask::make(30000);
    timed->setIsStayResident(true);
    ProbeTaskPtr sleeper = ProbeTask::make();
    const Task::TimePoint wakeUpTime = Task::Clock::now() + std::chrono::milliseconds(40);
    Task::TimePoint wokenAt{};
    sleeper->body = [&](ProbeTask& self) {
        if (self.timesliceCount > 1) {
            wokenAt = Task::Clock::now();
        }
        sleepOnce_yielding(self.self(), wakeUpTime);
    };
    Task::startTask(timed);
    Task::startTask(sleeper);
    runPasses();
    EXPECT_TRUE(sleeper->fIsParked);
    EXPECT_TRUE(timed->fIsParked);
    EXPECT_LE(Task::getEarliestWakeUpTime(), wakeUpTime);
    ASSERT_TRUE(VtlTest::repeatUntil(
        [&] {
            return waiting[0]->getIsTaskCompleted() && waiting[1]->getIsTaskCompleted() &&
                   parent->getIsTaskCompleted() && timed->getIsTaskCompleted() && sleeper->getIsTaskCompleted();
        },
        runPasses));
    EXPECT_TRUE(timed->getIsTimedOut());
    EXPECT_GE(wokenAt, wakeUpTime);
    EXPECT_EQ(sleeper->timesliceCount, 2);
    for (size_t i = 3; i < waiting.size(); ++i) {
        ASSERT_EQ(waiting[i]->budgets.size(), 1u);
        waiting[i]->setIsStayResident(false);
    }
    runPasses();
    for (const ProbeTaskPtr& task : waiting) {
        ASSERT_TRUE(task->getIsTaskCompleted());
    }
}

TEST(SchedulerTimeouts, TimeoutCountsFromTheFirstTimeslice)
{
    struct Case {
        OMInt timeout;
        OMInt expectedMicroseconds; // -1: no deadline
    };
    const Case cases[] = {{-2, -1}, {-1, 10000000}, {-5, 10000000}, {2000000, 2000000}};
    for (const Case& c : cases) {
        ProbeTaskPtr task = ProbeTask::make(c.timeout);
        task->setIsStayResident(true);
        sleepMicroseconds(2000); // creation does not start the clock
        Task::TimePoint before = Task::Clock::now();
        task->runTimeslice(1000);
        ASSERT_FALSE(task->getIsTaskCompleted()) << c.timeout;
        if (c.expectedMicroseconds < 0) {
            EXPECT_EQ(task->fTimeoutDeadline, Task::fNoYield) << c.timeout;
        } else {
            auto offset = std::chrono::duration_cast<std::chrono::microseconds>(task->fTimeoutDeadline - before).count();
            EXPECT_GE(offset, c.expectedMicroseconds) << c.timeout;
            EXPECT_LT(offset, c.expectedMicroseconds + 1000000) << c.timeout;
        }
        // Later timeslices keep the deadline.
        Task::TimePoint deadline = task->fTimeoutDeadline;
        task->runTimeslice(1000);
        EXPECT_EQ(task->fTimeoutDeadline, deadline);
    }
}

TEST(SchedulerTimeouts, TimeoutZeroEndsTheTaskAfterOneStep)
{
    ProbeTaskPtr task = ProbeTask::make(0);
    int steps = 0;
    task->body = [&](ProbeTask& self) { countSteps_yielding(self.self(), steps, -1); };
    EXPECT_TRUE(task->runTimeslice(10000));
    EXPECT_EQ(steps, 1);
    EXPECT_TRUE(task->fIsTimedOut);
    EXPECT_TRUE(task->getIsTaskCompleted());
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_EQ(task->fFunctionStateDepth, 0u);
}

TEST(SchedulerTimeouts, TimedOutTaskCompletesInThatTimeslice)
{
    ProbeTaskPtr task = ProbeTask::make(20000);
    int steps = 0;
    task->body = [&](ProbeTask& self) {
        sleepMicroseconds(1000);
        countSteps_yielding(self.self(), steps, -1);
    };
    auto start = Clock::now();
    EXPECT_TRUE(task->runToCompletion());
    EXPECT_GE(microsecondsSince(start), 20000);
    EXPECT_TRUE(task->getIsTaskCompleted());
    EXPECT_TRUE(task->fIsTimedOut);
    EXPECT_TRUE(task->fFunctionStateStack.empty());
}

TEST(SchedulerBudgets, BudgetZeroRunsOneStepPerTimeslice)
{
    ProbeTaskPtr task = ProbeTask::make();
    int steps = 0;
    task->body = [&](ProbeTask& self) { countSteps_yielding(self.self(), steps, 3); };
    for (int expected = 1; expected <= 3; ++expected) {
        EXPECT_TRUE(task->runTimeslice(0));
        EXPECT_EQ(steps, expected);
        EXPECT_TRUE(task->fIsTimesliceCompleted);
    }
    EXPECT_TRUE(task->getIsTaskCompleted());
}

TEST(SchedulerBudgets, NegativeBudgetHasNoDeadlineButKeepsTheExitRules)
{
    ProbeTaskPtr runner = ProbeTask::make();
    int steps = 0;
    runner->body = [&](ProbeTask& self) { countSteps_yielding(self.self(), steps, 50); };
    EXPECT_TRUE(runner->runTimeslice(-1));
    EXPECT_EQ(runner->fYieldDeadline, Task::fNoYield);
    EXPECT_EQ(steps, 50);
    EXPECT_TRUE(runner->getIsTaskCompleted());

    // A task that waits ends its timeslice itself.
    ProbeTaskPtr waiter = ProbeTask::make();
    waiter->setIsExplicitCompletionNeeded(true);
    waiter->body = [](ProbeTask& self) { self.setTimesliceCompleted(); };
    EXPECT_TRUE(waiter->runTimeslice(-1));
    EXPECT_EQ(waiter->timesliceCount, 1);
    EXPECT_FALSE(waiter->getIsTaskCompleted());
}

TEST(SchedulerBudgets, ForcedEndOfTimesliceSleepsOnce)
{
    ProbeTaskPtr task = ProbeTask::make();
    task->setIsExplicitCompletionNeeded(true);
    task->body = [](ProbeTask& self) { self.forceTimesliceCompleted(); };
    auto start = Clock::now();
    EXPECT_TRUE(task->runTimeslice(1000));
    EXPECT_GE(microsecondsSince(start), InternalCoordinator::getEventLoopSleepMicroseconds());
    EXPECT_EQ(task->timesliceCount, 1);
    EXPECT_FALSE(task->getIsTaskCompleted());
}

TEST(SchedulerCompletion, ExplicitCompletionStayResidentExitAndTerminate)
{
    // Explicit completion: not idle until it is flagged.
    ProbeTaskPtr explicitTask = ProbeTask::make();
    EXPECT_FALSE(explicitTask->isIdle()); // never idle before its first timeslice
    explicitTask->setIsExplicitCompletionNeeded(true);
    bool flagNow = false;
    explicitTask->body = [&](ProbeTask& self) {
        self.setTimesliceCompleted();
        if (flagNow) {
            self.setIsExplicitCompletionFlagged(true);
        }
    };
    explicitTask->runTimeslice(1000);
    EXPECT_FALSE(explicitTask->isIdle());
    flagNow = true;
    explicitTask->runTimeslice(1000);
    EXPECT_TRUE(explicitTask->getIsTaskCompleted());

    // Stay-resident: idle but kept; exit() completes it after its next step.
    ProbeTaskPtr resident = ProbeTask::make();
    resident->setIsStayResident(true);
    resident->runTimeslice(1000);
    resident->runTimeslice(1000);
    EXPECT_TRUE(resident->isIdle());
    EXPECT_FALSE(resident->getIsTaskCompleted());
    EXPECT_EQ(resident->timesliceCount, 1); // nothing to resume: timeslice() is not called again
    resident->exit();
    EXPECT_FALSE(resident->fIsStayResident);
    EXPECT_TRUE(resident->getIsExitRequested());
    resident->runTimeslice(1000);
    EXPECT_TRUE(resident->getIsTaskCompleted());

    // A terminate request reaches the children; each completes once idle and childless.
    ProbeTaskPtr parent = ProbeTask::make();
    ProbeTaskPtr child = ProbeTask::make();
    parent->setIsStayResident(true);
    child->setIsStayResident(true);
    parent->registerChildTask(child);
    parent->runTimeslice(1000);
    child->runTimeslice(1000);
    EXPECT_FALSE(parent->isIdle()); // a child keeps it busy
    parent->fIsTerminateRequested = true;
    parent->runTimeslice(1000);
    EXPECT_FALSE(parent->getIsTaskCompleted());
    EXPECT_TRUE(child->fIsTerminateRequested);
    child->runTimeslice(1000);
    EXPECT_TRUE(child->getIsTaskCompleted());
    EXPECT_TRUE(parent->fChildTasks.empty());
    parent->runTimeslice(1000);
    EXPECT_TRUE(parent->getIsTaskCompleted());
    EXPECT_EQ(parent->completionCount, 1);

    LogCapture log(1);
    EXPECT_FALSE(parent->runTimeslice(1000));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! fIsTaskCompleted' evaluates to false"));
    EXPECT_EQ(parent->completionCount, 1);
}

TEST(SchedulerCompletion, RunToCompletionRunsTheTaskAndItsStartedChildren)
{
    ProbeTaskPtr parent = ProbeTask::make();
    ProbeTaskPtr child = ProbeTask::make();
    int childSteps = 0;
    child->body = [&](ProbeTask& self) { countSteps_yielding(self.self(), childSteps, 3); };
    parent->body = [&](ProbeTask& self) {
        if (self.timesliceCount == 1) {
            self.registerChildTask(child);
            Task::startTask(child);
        }
    };
    EXPECT_TRUE(parent->runToCompletion());
    EXPECT_TRUE(parent->getIsTaskCompleted());
    EXPECT_TRUE(child->getIsTaskCompleted());
    EXPECT_EQ(childSteps, 3);
    EXPECT_FALSE(child->budgets.empty());
    EXPECT_EQ(child->budgets[0], InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds());
}

// A script busy in a loop of ten million iterations does not hold the runtime thread: the scheduler
// ends its timeslices, so another task keeps getting its own. Bounded by time, not by the loop,
// which need not finish (under the sanitizers it would take minutes).
TEST(SchedulerFairness, TenMillionIterationLoopLeavesTimeslicesToAnotherTask)
{
    OMStoredPtr program = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(program, "n = 0; for (i = 0; i < 10000000; ++i) { n += i; } n"));
    OMScopePtr scope = OMScope::factory();
    IOMNodePtr result;
    ProbeTaskPtr loop = ProbeTask::make(-2, nullptr, "Loop");
    loop->body = [&](ProbeTask& self) { program->eval_yielding(self.self(), result, scope, HandleReturnValue::UNWRAP); };
    int otherSteps = 0;
    ProbeTaskPtr other = ProbeTask::make(-2, nullptr, "Other");
    other->body = [&](ProbeTask& self) { countSteps_yielding(self.self(), otherSteps, -1); };
    Task::startTask(loop);
    Task::startTask(other);

    // Event-loop passes of the coordinator's timeslice for one second, and at least ten of them
    // (on a loaded machine a second may hold fewer; a minute bounds the wait).
    const OMInt timeslice = InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds();
    const Clock::time_point start = Clock::now();
    int passes = 0;
    while ((microsecondsSince(start) < 1000000 || passes < 10) && microsecondsSince(start) < 60000000) {
        OMInt available = timeslice;
        ASSERT_TRUE(Task::runActiveTasks(available));
        ++passes;
    }
    // Every pass gave the other task its timeslice, also those in which the loop ran (nested
    // passes inside the loop's evaluation may give it more).
    EXPECT_GE(passes, 10);
    EXPECT_GE(other->timesliceCount, passes);
    EXPECT_GE(otherSteps, passes);
    EXPECT_GE(loop->timesliceCount, passes - 1);
    if (!loop->getIsTaskCompleted()) {
        EXPECT_FALSE(loop->fFunctionStateStack.empty()); // suspended mid-loop
    }

    loop->exit();
    other->exit();
    OMInt available = timeslice;
    ASSERT_TRUE(Task::runActiveTasks(available));
    EXPECT_TRUE(loop->getIsTaskCompleted());
    EXPECT_TRUE(other->getIsTaskCompleted());
}
