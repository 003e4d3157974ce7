/*
 * Drives functions that can stop in the middle of a call chain and pick up in a later timeslice,
 * and checks the order of their steps, their results and the frames left on the task. Control
 * starts in a probe task's body, which calls the outermost function again in each timeslice; the
 * frames kept in fFunctionStateStack lead it back down to the step where it stopped. A shared
 * Script steers the chain outer, middle, inner and records a trace of what ran. Later tests
 * replace the chain with small lambdas to look at returning, mismatched frames and a null task.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlTask/VtlTask.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;

namespace {

// What the chain below should do, and what it did.
struct Script {
    std::vector<std::string> trace;
    // Steps are numbered 0 to 3, so -1 matches none of them and leaves the suspension switched
    // off; the same holds for the throwing step.
    int suspendAtInnerStep = -1;  // the inner function ends the timeslice at this step
    int throwAtInnerStep = -1;    // ... or throws there
    bool isInnerEndless = false;  // ... or never finishes
    bool isMiddleAllowed = true;  // the middle function's check
    bool isInnerCatching = true;  // the inner function catches its exceptions
};

// Records the step before acting on it, so a step that throws still shows in the trace. Suspending
// only marks the timeslice as completed: the caller still finishes its current step and moves its
// resume point on.
void innerSteps(const TaskPtr& task, int step, Script& script)
{
    script.trace.push_back("inner:" + std::to_string(step));
    if (step == script.throwAtInnerStep) {
        throw std::runtime_error("boom");
    }
    if (step == script.suspendAtInnerStep) {
        task->setTimesliceCompleted();
    }
}

// Three steps of its own, no calls.
void inner_yielding(const TaskPtr& task, int& result, Script& script)
{
    // Whatever must survive a suspension lives in this struct, because plain locals are lost when
    // the function returns at the end of a timeslice.
    struct LocalVariableState : public virtual OMFunctionState {
        int value = 0;
    };
    // The steps sit in a lambda so that the same code can run either inside the catching macros or
    // bare, with its exceptions passing to the caller.
    auto body = [&]() {
        ResumableFrame<LocalVariableState> frame(task);
        // The result is reset on the first entry only; a re-entry after a suspension must not wipe
        // what the call has already produced.
        if (frame.isFresh()) {
            result = 0;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
            case 1:
            case 2:
                innerSteps(task, frame.resumePoint(), script);
                frame->value += 1;
                if (script.isInnerEndless) {
                    // The resume point stays at 0, so an endless run adds "inner:0" to the trace
                    // again and again.
                    frame.stay();
                } else {
                    frame.goTo(frame.resumePoint() + 1);
                }
                break;
            case 3:
                innerSteps(task, 3, script);
                // Three earlier steps each added 1 to the value, so a full run gives 3 + 1 = 4.
                // The count comes from the frame and is therefore right even if the steps ran in
                // different timeslices.
                result = frame->value + 1;
                frame.done();
                break;
            }
        }
    };
    if (!script.isInnerCatching) {
        body();
        return;
    }
    VTL_TRY
        body();
    VTL_CATCH
}

// Calls the inner function from a step of its own and uses its result in a separate, later step,
// so that the result is read only once the call is really over.
void middle_yielding(const TaskPtr& task, int& result, Script& script)
{
    struct LocalVariableState : public virtual OMFunctionState {
        int innerResult = 0;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = 0;
        }
        // Held in a local of this name because the failed check logs its expression as text, and a
        // test looks for 'allowed' in that message.
        const bool allowed = script.isMiddleAllowed;
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                script.trace.push_back("middle:0");
                SANITY_CHECK(allowed);
                frame.goTo(1);
                break;
            case 1:
                // This step runs again after each suspension of the inner function, and the
                // repeated call is what re-enters it. The result goes into this function's frame,
                // so it lasts until the step that reads it.
                inner_yielding(task, frame->innerResult, script);
                // If the callee is merely suspended, the resume point remains at the call; once
                // the callee has finished, control moves to finished(1).
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                script.trace.push_back("middle:after");
                // With the inner result of 4 this gives 40; after an inner function that caught
                // its own exception it gives 0.
                result = frame->innerResult * 10;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Sets the result to -1 on a fresh call, a value the last step does not produce in these tests, so
// a result of -1 shows that the chain was cut short.
void outer_yielding(const TaskPtr& task, int& result, Script& script)
{
    struct LocalVariableState : public virtual OMFunctionState {
        int middleResult = 0;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = -1;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                script.trace.push_back("outer:0");
                frame.goTo(1);
                break;
            case 1:
                middle_yielding(task, frame->middleResult, script);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                script.trace.push_back("outer:after");
                result = frame->middleResult + 1;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// The task's body holds references to the script and the result, so both must outlive the task.
// The body runs once per timeslice and always enters the chain from the top.
ProbeTaskPtr chainTask(Script& script, int& result, OMInt timeout = -2)
{
    ProbeTaskPtr task = ProbeTask::make(timeout);
    task->body = [&](ProbeTask& self) { outer_yielding(self.self(), result, script); };
    return task;
}

} // namespace

TEST(Resumable, ChainSuspendedByTheYieldDeadlineResumesWithoutRepeatingAStep)
{
    Script script;
    // Starts at a value the chain never writes, so the check for -1 after the first timeslice
    // proves that the reset took place.
    int result = 99;
    ProbeTaskPtr task = chainTask(script, result);
    int timeslices = 0;
    std::vector<size_t> stackSizes;
    // The limit of 20 makes a chain that stops progressing fail instead of looping forever.
    while (!task->getIsTaskCompleted() && timeslices < 20) {
        ASSERT_TRUE(task->runTimeslice(0)); // one step per timeslice
        ++timeslices;
        stackSizes.push_back(task->fFunctionStateStack.size());
        // The depth goes back to zero between timeslices although the frames remain, since the
        // next entry walks the stack again from its bottom.
        EXPECT_EQ(task->fFunctionStateDepth, 0u);
        if (timeslices == 1) {
            EXPECT_EQ(result, -1); // reset by the fresh call, kept on re-entry
        }
    }
    const std::vector<std::string> expected = {"outer:0", "middle:0", "inner:0", "inner:1", "inner:2",
                                               "inner:3", "middle:after", "outer:after"};
    EXPECT_EQ(script.trace, expected);
    EXPECT_EQ(timeslices, 8);
    // The stack grows by one frame as each function is first entered, stays at 3 while the inner
    // one steps, and shrinks by one as each function finishes.
    EXPECT_EQ(stackSizes, (std::vector<size_t>{1, 2, 3, 3, 3, 2, 1, 0}));
    // Inner 3 + 1 = 4, middle 4 * 10 = 40, outer 40 + 1 = 41.
    EXPECT_EQ(result, 41);
    EXPECT_TRUE(task->getIsTaskCompleted());
}

TEST(Resumable, ChainSuspendedAtTheInnermostLevelResumesThere)
{
    Script script;
    script.suspendAtInnerStep = 1;
    int result = 0;
    ProbeTaskPtr task = chainTask(script, result);

    ASSERT_TRUE(task->runTimeslice(-1));
    // The step that asked for the suspension is complete, so the second timeslice goes on with
    // inner:2 and does not repeat inner:1.
    EXPECT_EQ(script.trace, (std::vector<std::string>{"outer:0", "middle:0", "inner:0", "inner:1"}));
    EXPECT_EQ(task->fFunctionStateStack.size(), 3u);
    EXPECT_EQ(task->fFunctionStateDepth, 0u);
    EXPECT_FALSE(task->getIsTaskCompleted());

    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_EQ(script.trace, (std::vector<std::string>{"outer:0", "middle:0", "inner:0", "inner:1", "inner:2",
                                                      "inner:3", "middle:after", "outer:after"}));
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_TRUE(task->getIsTaskCompleted());
    EXPECT_EQ(result, 41);
}

TEST(Resumable, TimeoutUnwindsTheWholeChainAndRunsNothingAfterTheInterruptedCalls)
{
    Script script;
    script.isInnerEndless = true;
    int result = 0;
    // A timeout far beyond the test's waits, its deadline set once the endless call has run a few
    // steps: a short timeout could pass, on a busy machine, before the chain was entered.
    ProbeTaskPtr task = chainTask(script, result, 600 * 1000 * 1000);
    // Four entries mean outer:0, middle:0 and at least two rounds of the endless step, so all
    // three functions are on the stack when the deadline is moved.
    ASSERT_TRUE(VtlTest::repeatUntil([&] { return script.trace.size() >= 4 || task->getIsTaskCompleted(); },
                                     [&] { task->runTimeslice(1000); }));
    EXPECT_FALSE(task->getIsTaskCompleted());
    // Moving the deadline to the present makes the timeout due at the next check, without any
    // waiting.
    task->fTimeoutDeadline = Task::Clock::now();
    ASSERT_TRUE(task->runToCompletion());
    EXPECT_TRUE(task->fIsTimedOut);
    EXPECT_TRUE(task->getIsTaskCompleted());
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_EQ(task->fFunctionStateDepth, 0u);
    ASSERT_GE(script.trace.size(), 4u);
    EXPECT_EQ(script.trace[0], "outer:0");
    EXPECT_EQ(script.trace[1], "middle:0");
    // How many rounds ran depends on the machine's speed, so the entries are checked for their
    // content and not for their number.
    for (size_t i = 2; i < script.trace.size(); ++i) {
        EXPECT_EQ(script.trace[i], "inner:0");
    }
    EXPECT_EQ(result, -1); // nothing after an interrupted call ran
}

TEST(Resumable, TimeoutWhileSuspendedUnwindsOnTheNextEntry)
{
    Script script;
    script.suspendAtInnerStep = 1;
    int result = 0;
    ProbeTaskPtr task = chainTask(script, result, 50000);
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_EQ(task->fFunctionStateStack.size(), 3u);
    // Sleeps longer than the timeout of 50000, so the deadline passes while the three frames are
    // parked between timeslices.
    VtlTest::sleepMicroseconds(60000);
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_TRUE(task->getIsTaskCompleted());
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_EQ(task->fFunctionStateDepth, 0u);
    // The innermost function does its next step before it asks; then everything unwinds.
    EXPECT_EQ(script.trace, (std::vector<std::string>{"outer:0", "middle:0", "inner:0", "inner:1", "inner:2"}));
    EXPECT_EQ(result, -1);
}

// The example of two call points: the first callee needs two timeslices, the second finishes at once.
TEST(Resumable, CalleeThatFinishesMovesTheCallerOnInTheSameStep)
{
    struct Log {
        std::vector<std::string> events;
    } log;
    auto callee = [](const TaskPtr& task, int& value, int suspensions, Log& log) {
        struct LocalVariableState : public virtual OMFunctionState {
            int remaining = 0;
        };
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            // Set on a fresh entry only; setting it again on re-entry would make the callee
            // suspend forever.
            frame->remaining = suspensions;
        }
        while (frame.nextStep()) {
            // With one suspension, the first entry sees 1 and suspends, leaving 0; the next entry
            // sees 0 and finishes. With none, the callee finishes at its first step.
            if (frame->remaining-- > 0) {
                log.events.push_back("callee suspends");
                task->setTimesliceCompleted();
                frame.stay();
            } else {
                log.events.push_back("callee finishes");
                value = 7;
                frame.done();
            }
        }
    };
    auto caller = [&](const TaskPtr& task) {
        struct LocalVariableState : public virtual OMFunctionState {
            int a = 0;
            int b = 0;
        };
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                callee(task, frame->a, 1, log);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                log.events.push_back("after A");
                frame.goTo(2);
                break;
            case 2:
                callee(task, frame->b, 0, log);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                log.events.push_back("after B");
                frame.done();
                break;
            }
        }
    };
    ProbeTaskPtr task = ProbeTask::make();
    task->body = [&](ProbeTask& self) { caller(self.self()); };
    task->runTimeslice(-1);
    EXPECT_EQ(log.events, (std::vector<std::string>{"callee suspends"}));
    EXPECT_EQ(task->fFunctionStateStack.size(), 2u);
    task->runTimeslice(-1);
    // A single timeslice carries the caller from the end of the first callee through the whole
    // second call, because a finished callee does not end the timeslice.
    EXPECT_EQ(log.events, (std::vector<std::string>{"callee suspends", "callee finishes", "after A",
                                                    "callee finishes", "after B"}));
    EXPECT_TRUE(task->getIsTaskCompleted());
    EXPECT_EQ(task->timesliceCount, 2);
}

TEST(Resumable, ExceptionInAStepDropsTheFramesAndTheCallerGoesOn)
{
    // Caught inside the inner function.
    Script caught;
    caught.throwAtInnerStep = 1;
    int result = 0;
    ProbeTaskPtr task = chainTask(caught, result);
    LogCapture log(1);
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_TRUE(log.contains("throws boom"));
    // The inner function ends at the throw but handles it itself, so to the middle function the
    // call looks finished and "middle:after" still runs.
    EXPECT_EQ(caught.trace, (std::vector<std::string>{"outer:0", "middle:0", "inner:0", "inner:1", "middle:after",
                                                      "outer:after"}));
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_EQ(task->fFunctionStateDepth, 0u);
    EXPECT_TRUE(task->getIsTaskCompleted());

    // Escaping the inner function: its caller catches it, after both frames went.
    Script escaping;
    escaping.throwAtInnerStep = 2;
    escaping.suspendAtInnerStep = 1;
    escaping.isInnerCatching = false;
    ProbeTaskPtr second = chainTask(escaping, result);
    ASSERT_TRUE(second->runTimeslice(-1)); // suspends at inner:1
    EXPECT_EQ(second->fFunctionStateStack.size(), 3u);
    // Clears the first chain's message, so the next match can only come from the second chain.
    log.clear();
    ASSERT_TRUE(second->runTimeslice(-1));
    EXPECT_TRUE(log.contains("throws boom"));
    // Here the exception also ends the middle function, whose own catch stops it; "middle:after"
    // is therefore missing, while the outer function sees a finished call and goes on.
    EXPECT_EQ(escaping.trace, (std::vector<std::string>{"outer:0", "middle:0", "inner:0", "inner:1", "inner:2",
                                                        "outer:after"}));
    EXPECT_TRUE(second->fFunctionStateStack.empty());
    EXPECT_EQ(second->fFunctionStateDepth, 0u);
    EXPECT_TRUE(second->getIsTaskCompleted());
}

TEST(Resumable, ExceptionThatLeavesTheTimesliceLeavesAnEmptyStack)
{
    Script script;
    script.throwAtInnerStep = 0;
    script.isInnerCatching = false;
    int result = 0;
    ProbeTaskPtr task = ProbeTask::make();
    // Straight into the inner function: nothing catches before the timeslice runner.
    task->body = [&](ProbeTask& self) { inner_yielding(self.self(), result, script); };
    LogCapture log(1);
    // An exception that reaches the runner is logged and reported as false, and the task is not
    // completed by it.
    EXPECT_FALSE(task->runTimeslice(-1));
    EXPECT_TRUE(log.contains("throws boom"));
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_EQ(task->fFunctionStateDepth, 0u);
    EXPECT_FALSE(task->getIsRunningTimeslice());
    // The next call starts afresh: no frame of the failed call is taken again.
    script.throwAtInnerStep = -1;
    EXPECT_TRUE(task->runTimeslice(-1));
    // The first "inner:0" belongs to the failed call; the second shows that the new call began at
    // step 0 with a new frame.
    EXPECT_EQ(script.trace, (std::vector<std::string>{"inner:0", "inner:0", "inner:1", "inner:2", "inner:3"}));
    EXPECT_TRUE(task->getIsTaskCompleted());
}

TEST(Resumable, FailedCheckInAStepEndsTheFunction)
{
    Script script;
    script.isMiddleAllowed = false;
    int result = 0;
    ProbeTaskPtr task = chainTask(script, result);
    LogCapture log(1);
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'allowed' evaluates to false"));
    // The middle function stops at its check, before calling the inner one, and the outer function
    // treats the call as returned.
    EXPECT_EQ(script.trace, (std::vector<std::string>{"outer:0", "middle:0", "outer:after"}));
    EXPECT_EQ(result, 1); // the middle function's result stayed at its reset value
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_TRUE(task->getIsTaskCompleted());
}

TEST(Resumable, CallThatFindsAnotherFunctionsFrameStartsAfresh)
{
    // The caller calls one callee, which suspends, and on re-entry another one.
    bool callSecond = false;
    int firstSteps = 0;
    int secondSteps = 0;
    auto first = [&](const TaskPtr& task) {
        struct LocalVariableState : public virtual OMFunctionState {};
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            ++firstSteps;
            task->setTimesliceCompleted();
            frame.stay();
        }
    };
    auto second = [&](const TaskPtr& task) {
        struct LocalVariableState : public virtual OMFunctionState {
            // A value other than zero, so reading 5 back shows that the function got a newly built
            // state of its own type.
            int marker = 5;
        };
        ResumableFrame<LocalVariableState> frame(task);
        EXPECT_TRUE(frame.isFresh());
        EXPECT_EQ(frame->marker, 5);
        while (frame.nextStep()) {
            ++secondSteps;
            frame.done();
        }
    };
    auto caller = [&](const TaskPtr& task) {
        struct LocalVariableState : public virtual OMFunctionState {};
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                if (callSecond) {
                    second(task);
                } else {
                    first(task);
                }
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    };
    ProbeTaskPtr task = ProbeTask::make();
    task->body = [&](ProbeTask& self) { caller(self.self()); };
    task->runTimeslice(-1);
    EXPECT_EQ(task->fFunctionStateStack.size(), 2u);
    // On re-entry the caller is still at its call step, but that step now calls a different
    // function, while the first callee's frame lies on the stack at depth 1.
    callSecond = true;
    LogCapture log(1);
    task->runTimeslice(-1);
    EXPECT_TRUE(log.contains("frame of another function at depth 1"));
    EXPECT_EQ(firstSteps, 1);
    EXPECT_EQ(secondSteps, 1);
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_EQ(task->fFunctionStateDepth, 0u);
    EXPECT_TRUE(task->getIsTaskCompleted());
}

TEST(Resumable, NullTaskRunsNothing)
{
    struct LocalVariableState : public virtual OMFunctionState {};
    LogCapture log(1);
    int steps = 0;
    {
        // Without a task the frame still counts as fresh, but its resume point is DONE and
        // nextStep refuses at once, so the loop body never runs.
        ResumableFrame<LocalVariableState> frame(nullptr);
        EXPECT_TRUE(frame.isFresh());
        while (frame.nextStep()) {
            ++steps;
        }
        EXPECT_EQ(frame.resumePoint(), OMFunctionState::DONE);
    }
    EXPECT_EQ(steps, 0);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'task' evaluates to false"));
}
