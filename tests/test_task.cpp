/*
 * Drives the task scheduler and the prompted stream through their public calls and some exposed
 * fields, checking results together with the log lines that failed sanity checks leave. Probe
 * tasks are made and registered by a factory, then stepped either directly with `runTimeslice` or
 * through scheduler passes that spend a time budget. The registry of ids, the names and the named
 * queues are reached through static `Task` calls, so they are shared by all tasks in a test, while
 * parent links, interaction levels and function frames belong to one task. A log capture has to
 * exist before the call whose messages it checks. The last test wraps small in-memory streams
 * instead of tasks.
 */
#include <gtest/gtest.h>

#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlTask/VtlTask.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;

namespace {

// Runs scheduler passes until the task has completed (or the time limit has passed).
bool runPassesUntilCompleted(const TaskPtr& task)
{
    // The first lambda is the stop condition and the second the work done between checks. The
    // result tells whether the task completed, so callers that depend on completion assert it.
    return VtlTest::repeatUntil([&] { return task->getIsTaskCompleted(); }, [] {
        // Declared inside the lambda so that each pass starts with the full 10000, whatever the
        // pass before did to its own variable.
        OMInt available = 10000;
        Task::runActiveTasks(available);
    });
}

// An input stream with nothing in it, for the stream tests.
class EmptyInput : public InputStream {
public:
    bool advance() override { return false; }
    bool flush() override { return true; }
    // -1 stands for the end of the input and -2 for no character at the moment; the inherited flag
    // decides between them.
    int getChar() override { return fIsAtEOF ? -1 : -2; }
    size_t getPos() override { return 0; }
    bool setPos(size_t pos) override { return pos == 0; }
};

} // namespace

TEST(TaskRegistry, IdsCountFromOneAndAreNeverReused)
{
    // The exact ids 1 and 2 hold only while no other task has been registered with this counter,
    // so nothing that creates tasks may run ahead of these two lines.
    ProbeTaskPtr first = ProbeTask::make();
    ProbeTaskPtr second = ProbeTask::make();
    EXPECT_EQ(first->getTaskId(), 1u);
    EXPECT_EQ(second->getTaskId(), 2u);
    EXPECT_EQ(Task::getTaskById(1), first);

    // Completes: nothing to do. The first timeslice also makes the coordinator, whose start parses
    // the sample map of an object-model service in tasks of its own.
    first->runTimeslice(1000);
    EXPECT_TRUE(first->getIsTaskCompleted());
    EXPECT_EQ(Task::getTaskById(1), nullptr);
    // Starting the coordinator may have used up ids, so the third id is only known to be above 2.
    // With the coordinator running, the next id must follow directly.
    TaskId third = ProbeTask::make()->getTaskId();
    EXPECT_GT(third, 2u);
    EXPECT_EQ(ProbeTask::make()->getTaskId(), third + 1);
}

TEST(TaskRegistry, RegisterTwiceKeepsTheFirstEntry)
{
    // The factory has already registered the task, which is why the explicit registration below is
    // the second one and is refused.
    ProbeTaskPtr task = ProbeTask::make();
    LogCapture log(1);
    EXPECT_FALSE(Task::registerTask(task));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'iter == fTasksById.end()' evaluates to false"));
    EXPECT_FALSE(Task::registerTask(nullptr));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'task' evaluates to false"));
    EXPECT_EQ(Task::getTaskById(task->getTaskId()), task);

    // The first call removes the entry and the second finds none, so it returns false and logs
    // instead of failing silently.
    EXPECT_TRUE(Task::deregisterTask(task->getTaskId()));
    EXPECT_FALSE(Task::deregisterTask(task->getTaskId()));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'iter != fTasksById.end()' evaluates to false"));
}

// Two things are kept apart here: the name a task carries and the entry that maps a name to one
// task. Several tasks can carry the same name, but a lookup gives the one that took it last.
TEST(TaskNames, NameOwnershipAndRenaming)
{
    ProbeTaskPtr a = ProbeTask::make();
    ProbeTaskPtr b = ProbeTask::make();
    // The class name given to the constructor is not registered.
    EXPECT_EQ(Task::getTaskByName("ProbeTask"), nullptr);

    EXPECT_TRUE(a->setName("x"));
    EXPECT_EQ(Task::getTaskByName("x"), a);
    EXPECT_TRUE(a->setName("x")); // unchanged
    EXPECT_EQ(Task::getTaskByName("x"), a);

    // The later task owns the name.
    EXPECT_TRUE(b->setName("x"));
    EXPECT_EQ(Task::getTaskByName("x"), b);
    // Losing the entry does not change the name the earlier task carries.
    EXPECT_EQ(a->getName(), "x");

    // The earlier one renamed or completed leaves the later one's entry alone.
    EXPECT_TRUE(a->setName("y"));
    // Giving up a name may remove the entry only if it still points at the task being renamed.
    // Without that check, renaming `a` from "x" to "y" would erase the entry that `b` now owns.
    EXPECT_EQ(Task::getTaskByName("x"), b);
    EXPECT_EQ(Task::getTaskByName("y"), a);
    // One call does two things: it takes "y" over from `a` and releases "x", which `b` owned until
    // now.
    EXPECT_TRUE(b->setName("y"));
    // With no body to run, one timeslice is enough to complete the task. Completion clears its own
    // name but has to leave the "y" entry, which belongs to `b`.
    a->runTimeslice(1000);
    EXPECT_TRUE(a->getIsTaskCompleted());
    EXPECT_EQ(a->getName(), "");
    EXPECT_EQ(Task::getTaskByName("y"), b);
    EXPECT_EQ(Task::getTaskByName("x"), nullptr); // b gave it up when it took "y"

    // Unnamed task given an empty name: nothing changes.
    ProbeTaskPtr c = ProbeTask::make();
    EXPECT_TRUE(c->setName(""));
    EXPECT_TRUE(c->setName("z"));
    // An empty name takes the entry for "z" away and puts nothing in its place.
    EXPECT_TRUE(c->setName(""));
    EXPECT_EQ(Task::getTaskByName("z"), nullptr);
}

TEST(TaskNames, SetNameWithTheCurrentNameEntersIt)
{
    // The class name given at construction is the task's name but is not registered until the
    // task is named with it.
    ProbeTaskPtr a = ProbeTask::make();
    // Both tasks carry the same class name from the start, so comparing strings cannot tell who
    // owns the entry. A `setName` that returned early on an equal name would fail at the first
    // registration and again when `a` takes the name back.
    ProbeTaskPtr b = ProbeTask::make();
    EXPECT_EQ(Task::getTaskByName("ProbeTask"), nullptr);
    EXPECT_TRUE(a->setName("ProbeTask"));
    EXPECT_EQ(Task::getTaskByName("ProbeTask"), a);
    EXPECT_EQ(a->getName(), "ProbeTask");

    // Named again with the name it still carries, a task takes it back from a later owner.
    EXPECT_TRUE(b->setName("ProbeTask"));
    EXPECT_EQ(Task::getTaskByName("ProbeTask"), b);
    EXPECT_TRUE(a->setName("ProbeTask"));
    EXPECT_EQ(Task::getTaskByName("ProbeTask"), a);
}

TEST(TaskNames, NameOfACompletedTaskIsNotFound)
{
    ProbeTaskPtr a = ProbeTask::make();
    a->setName("gone");
    // The local pointer still holds the task, so the null result below comes from the
    // deregistration and not from the object having been destroyed.
    Task::deregisterTask(a->getTaskId());
    EXPECT_EQ(Task::getTaskByName("gone"), nullptr);
}

TEST(TaskTree, ChildRegistrationAndCompletion)
{
    ProbeTaskPtr parent = ProbeTask::make();
    ProbeTaskPtr child = ProbeTask::make();
    // Registration links both ways, the child to its parent and the parent's list to the child.
    // The completion report must undo both links.
    parent->registerChildTask(child);
    EXPECT_EQ(child->getParentTask(), parent);
    EXPECT_EQ(parent->fChildTasks.size(), 1u);

    parent->handleChildCompletion(child);
    EXPECT_EQ(child->getParentTask(), nullptr);
    EXPECT_TRUE(parent->fChildTasks.empty());

    LogCapture log(1);
    // The child has already left the list, so a repeated report is logged and changes nothing.
    parent->handleChildCompletion(child);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'iter != fChildTasks.end()' evaluates to false"));
    // Both functions check for null with the same message, hence the count of 2 after one call to
    // each.
    parent->registerChildTask(nullptr);
    parent->handleChildCompletion(nullptr);
    EXPECT_EQ(log.count("SANITY_CHECK failed: 'childTask' evaluates to false"), 2u);
}

TEST(TaskTree, ParentCompletionCompletesEachChildExactlyOnce)
{
    ProbeTaskPtr parent = ProbeTask::make();
    ProbeTaskPtr child = ProbeTask::make();
    ProbeTaskPtr grandChild = ProbeTask::make();
    // The tasks have no work, so without this flag they would complete in the first pass and there
    // would be no living tree for the parent to take down.
    parent->setIsStayResident(true);
    child->setIsStayResident(true);
    grandChild->setIsStayResident(true);
    parent->registerChildTask(child);
    child->registerChildTask(grandChild);
    child->setName("child");
    // The explicit conversions give the braced list a single element type, and the base pointer is
    // what `startTask` takes.
    for (const TaskPtr& task : {TaskPtr(parent), TaskPtr(child), TaskPtr(grandChild)}) {
        Task::startTask(task);
    }
    std::vector<std::string> order;
    parent->onCompletion = [&](ProbeTask&) { order.push_back("parent"); };
    child->onCompletion = [&](ProbeTask& task) {
        order.push_back("child");
        // The completed flag must already be set when the callback runs, so that code called from
        // there sees the task as finished.
        EXPECT_TRUE(task.getIsTaskCompleted());
    };
    grandChild->onCompletion = [&](ProbeTask&) { order.push_back("grandChild"); };

    LogCapture log(1);
    OMInt available = 10000;
    ASSERT_TRUE(Task::runActiveTasks(available));
    EXPECT_FALSE(parent->getIsTaskCompleted());

    // This only requests the end. The completion itself takes place in a later pass, which is why
    // passes are run before anything is checked.
    parent->exit();
    ASSERT_TRUE(runPassesUntilCompleted(parent));
    // Later passes never run or complete the children again.
    for (int i = 0; i < 3; ++i) {
        available = 10000;
        Task::runActiveTasks(available);
    }
    // Completion works from the bottom up: a task's children are finished before its own callback
    // is called.
    EXPECT_EQ(order, (std::vector<std::string>{"grandChild", "child", "parent"}));
    EXPECT_EQ(child->completionCount, 1);
    EXPECT_EQ(grandChild->completionCount, 1);
    EXPECT_TRUE(child->getIsTaskCompleted());
    EXPECT_TRUE(grandChild->getIsTaskCompleted());
    EXPECT_EQ(child->getParentTask(), nullptr);
    EXPECT_EQ(grandChild->getParentTask(), nullptr);
    EXPECT_EQ(Task::getTaskByName("child"), nullptr);
    EXPECT_EQ(Task::getTaskById(child->getTaskId()), nullptr);
    // The word "failed" is part of each sanity check message, so a count of 0 means that no such
    // check was hit. The first captured line is printed if the test fails.
    EXPECT_EQ(log.count("failed"), 0u) << (log.lines().empty() ? "" : log.lines()[0].message);
    EXPECT_TRUE(ProbeTask::active().empty());
}

TEST(TaskTree, CompletionEndsWithAChildThatBelongsToAnotherParent)
{
    ProbeTaskPtr parent = ProbeTask::make();
    ProbeTaskPtr other = ProbeTask::make();
    ProbeTaskPtr child = ProbeTask::make();
    parent->registerChildTask(child);
    // The child is entered with two parents but can point back to only one. When `parent`
    // completes, the child's own report no longer goes to it, so `parent` must drop the entry
    // itself. A loop that waited for the report to empty the list would not end.
    other->registerChildTask(child); // the child now points at `other`
    parent->setIsExitRequested(true);
    LogCapture log(1);
    parent->runTimeslice(1000);
    EXPECT_TRUE(parent->getIsTaskCompleted());
    EXPECT_TRUE(parent->fChildTasks.empty());
    EXPECT_EQ(child->completionCount, 1);
}

// A child whose step blocks on a call gives its parent time in the nested passes; when the parent
// completes there, it completes the child, whose own timeslice must then not complete it again.
TEST(TaskTree, ChildCompletedByItsParentWhileItRunsCompletesOnce)
{
    ProbeTaskPtr parent = ProbeTask::make();
    ProbeTaskPtr child = ProbeTask::make();
    ProbeTaskPtr next = ProbeTask::make();
    parent->registerChildTask(child);
    Task::startTask(parent);
    // The child is at the front of the queue and gets started, while `next` has to wait. This
    // makes a double completion visible in the queue as well as in the counter.
    ASSERT_TRUE(Task::queueTask("q", child));
    ASSERT_TRUE(Task::queueTask("q", next));
    // The order matters: the parent is asked to exit first, then the nested call runs passes while
    // this body is still on the stack. The parent completes in those passes and takes the child
    // with it, so the child is already completed when control returns here.
    child->body = [&](ProbeTask&) {
        parent->exit();
        ProbeTaskPtr called = ProbeTask::make();
        EXPECT_TRUE(called->runToCompletion());
    };

    LogCapture log(1);
    OMInt available = 10000;
    ASSERT_TRUE(Task::runActiveTasks(available));
    EXPECT_TRUE(parent->getIsTaskCompleted());
    EXPECT_TRUE(child->getIsTaskCompleted());
    EXPECT_EQ(parent->completionCount, 1);
    EXPECT_EQ(child->completionCount, 1);
    // The queue has moved on by exactly one place, and `next` is started but has not completed
    // yet.
    EXPECT_EQ(Task::getQueueCurrentTask("q"), next);
    EXPECT_EQ(log.count("failed"), 0u) << (log.lines().empty() ? "" : log.lines()[0].message);

    available = 10000;
    ASSERT_TRUE(Task::runActiveTasks(available));
    EXPECT_TRUE(next->getIsTaskCompleted());
    EXPECT_EQ(child->completionCount, 1);
    // A single recorded budget shows that `next` was given one timeslice over both passes.
    EXPECT_EQ(next->budgets.size(), 1u);
}

namespace {
// A second task class, for the parent lookups.
class OtherTask : public virtual Task {
public:
    static TaskPtr make()
    {
        // The constructor is private, so `std::make_shared` could not reach it. The shared pointer
        // must exist before the registration, which takes one.
        TaskPtr task(new OtherTask());
        Task::registerTask(task);
        return task;
    }
    // Does nothing, since the class serves only as a link in a parent chain.
    void timeslice() override {}

private:
    // `Task` is a virtual base, so the most derived class constructs it. A class derived from this
    // one would have to call the `Task` constructor itself.
    OtherTask() : Task("OtherTask", -2, nullptr) {}
};
} // namespace

TEST(TaskTree, ParentLookupIsCachedForGood)
{
    ProbeTaskPtr task = ProbeTask::make();
    // The caller keeps both parts of the cache. The flag is needed because a null pointer alone
    // could mean either "not looked up yet" or "looked up and not found". The weak pointer keeps
    // the cache from holding a parent alive.
    bool isCached = false;
    std::weak_ptr<Task> cache;
    EXPECT_EQ(task->cachedParentOfClass<ProbeTask>(isCached, cache), task); // the chain starts at the task
    EXPECT_TRUE(isCached);

    // Nothing found: null for good, even once a parent of that class arrives.
    bool isOtherCached = false;
    std::weak_ptr<Task> otherCache;
    EXPECT_EQ(task->cachedParentOfClass<OtherTask>(isOtherCached, otherCache), nullptr);
    TaskPtr other = OtherTask::make();
    other->registerChildTask(task);
    // `other` is now the parent and would match, but the flag was set by the failed lookup, so the
    // chain is not searched again. Code that looks up a parent must therefore wait until the task
    // is in its tree.
    EXPECT_EQ(task->cachedParentOfClass<OtherTask>(isOtherCached, otherCache), nullptr);

    // A first lookup walks the whole chain.
    ProbeTaskPtr grandChild = ProbeTask::make();
    task->registerChildTask(grandChild);
    bool isGrandChildCached = false;
    std::weak_ptr<Task> grandChildCache;
    // The match is two steps up, from the grandchild over `task` to `other`. Its own fresh flag
    // and pointer are used, so the null cached above has no effect.
    EXPECT_EQ(grandChild->cachedParentOfClass<OtherTask>(isGrandChildCached, grandChildCache), other);
}

TEST(TaskQueues, NamedQueueRunsItsTasksInOrder)
{
    ProbeTaskPtr first = ProbeTask::make();
    ProbeTaskPtr second = ProbeTask::make();
    ProbeTaskPtr third = ProbeTask::make();
    std::vector<int> ran;
    first->body = [&](ProbeTask&) { ran.push_back(1); };
    second->body = [&](ProbeTask&) { ran.push_back(2); };
    third->body = [&](ProbeTask&) { ran.push_back(3); };

    EXPECT_TRUE(Task::queueTask("q", first));
    EXPECT_TRUE(Task::queueTask("q", second));
    EXPECT_TRUE(Task::queueTask("q", third));
    EXPECT_EQ(Task::getQueueCurrentTask("q"), first);
    // Queued tasks wait outside the active list until their turn, so they use no scheduler time.
    EXPECT_EQ(ProbeTask::active().size(), 1u); // only the front task is started
    EXPECT_EQ(second->getQueueName(), "q");

    OMInt available = 10000;
    // A pass does not go on to complete the task it has just started, so three tasks need three
    // passes. The budget is set again before each one.
    Task::runActiveTasks(available); // first runs and completes; second is started
    EXPECT_EQ(Task::getQueueCurrentTask("q"), second);
    available = 10000;
    Task::runActiveTasks(available);
    available = 10000;
    Task::runActiveTasks(available);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Task::getQueueCurrentTask("q"), nullptr); // the queue is gone
    // The task keeps the queue name it was given, even after the queue itself has been removed.
    EXPECT_EQ(third->getQueueName(), "q");
}

TEST(TaskQueues, WaitingTaskCompletedByItsParentLeavesTheQueue)
{
    ProbeTaskPtr first = ProbeTask::make();
    ProbeTaskPtr waiting = ProbeTask::make();
    ProbeTaskPtr last = ProbeTask::make();
    ProbeTaskPtr parent = ProbeTask::make();
    parent->registerChildTask(waiting);
    // Keeps the first task at the front: its body ends each timeslice without completing the task,
    // and the explicit flag is not set until later in the test. The other two stay behind it
    // meanwhile.
    first->setIsExplicitCompletionNeeded(true);
    first->body = [](ProbeTask& self) { self.setTimesliceCompleted(); };
    ASSERT_TRUE(Task::queueTask("q", first));
    ASSERT_TRUE(Task::queueTask("q", waiting));
    ASSERT_TRUE(Task::queueTask("q", last));

    LogCapture log(1);
    parent->exit();
    parent->runTimeslice(1000); // completes the waiting child, which is not at the queue's front
    EXPECT_TRUE(waiting->getIsTaskCompleted());
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'this == thisTaskOnQueueHead.get()' evaluates to false"));
    // A task that leaves from the middle must not advance the queue, so the front task remains the
    // same.
    EXPECT_EQ(Task::getQueueCurrentTask("q"), first);

    // When the front task completes, the task behind the completed one is started.
    first->setIsExplicitCompletionFlagged(true);
    runPassesUntilCompleted(last);
    EXPECT_TRUE(first->getIsTaskCompleted());
    EXPECT_TRUE(last->getIsTaskCompleted());
    // No recorded budget means that the task was completed without having been given a timeslice.
    EXPECT_TRUE(waiting->budgets.empty());
    EXPECT_EQ(Task::getQueueCurrentTask("q"), nullptr);
}

TEST(TaskQueues, EmptyNameStartsAtOnceAndNullIsRefused)
{
    ProbeTaskPtr task = ProbeTask::make();
    // False here means "not queued", not "refused": the task is started at once, as the active
    // list shows. For a null task the same result means that nothing was started.
    EXPECT_FALSE(Task::queueTask("", task));
    EXPECT_EQ(ProbeTask::active().size(), 1u);
    EXPECT_EQ(task->getQueueName(), "");

    LogCapture log(1);
    EXPECT_FALSE(Task::queueTask("q", nullptr));
    EXPECT_FALSE(Task::startTask(nullptr));
    EXPECT_EQ(log.count("SANITY_CHECK failed: 'task' evaluates to false"), 2u);
    EXPECT_EQ(Task::getQueueCurrentTask(""), nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! queueName.empty()' evaluates to false"));
    // An unknown name is an ordinary null result, unlike the empty name, which is logged.
    EXPECT_EQ(Task::getQueueCurrentTask("none"), nullptr);
}

TEST(TaskQueues, StartAndQueueLogTheTaskNameAsANote)
{
    ProbeTaskPtr task = ProbeTask::make(-2, nullptr, "NotedTask");
    // The same call is captured at two levels. The name shows up at level 3 and not at level 2,
    // which places the message at level 3.
    LogCapture log(3);
    Task::startTask(task);
    EXPECT_TRUE(log.contains("NotedTask"));
    log.clear();
    LogCapture quiet(2);
    Task::startTask(task);
    EXPECT_FALSE(quiet.contains("NotedTask"));
}

TEST(TaskInteraction, InteractionLevelDecidesAsyncInput)
{
    ProbeTaskPtr plain = ProbeTask::make();
    EXPECT_FALSE(plain->usesAsyncIO()); // level 1, no prompted stream, no parent

    // Only the prompted wrapper makes a task asynchronous by default. The bare `EmptyInput` given
    // to `plainInput` further down does not.
    InputStreamPtr prompted = IOStreamPrompted::factory(std::make_shared<EmptyInput>(), nullptr);
    ProbeTaskPtr console = ProbeTask::make(-2, prompted);
    EXPECT_TRUE(console->usesAsyncIO());
    ProbeTaskPtr child = ProbeTask::make();
    console->registerChildTask(child);
    EXPECT_TRUE(child->usesAsyncIO()); // inherited from the parent
    EXPECT_EQ(child->getInputStream(), prompted);
    // The stream is looked up through the parent on demand. Storing it in the child would leave a
    // stale pointer if the child were moved to another parent.
    EXPECT_EQ(child->fInputStream, nullptr); // the parent's stream is not stored

    ProbeTaskPtr plainInput = ProbeTask::make(-2, std::make_shared<EmptyInput>());
    EXPECT_FALSE(plainInput->usesAsyncIO());

    // Each push saves the current level and sets the new one, and each pop returns the level being
    // left. The child goes from INHERIT to SYNC to ASYNC; the pops then return ASYNC and SYNC and
    // end at INHERIT again.
    EXPECT_TRUE(child->pushInteractionLevel(AsyncIOType::SYNC));
    EXPECT_FALSE(child->usesAsyncIO());
    EXPECT_TRUE(child->pushInteractionLevel(AsyncIOType::ASYNC));
    EXPECT_TRUE(plain->pushInteractionLevel(AsyncIOType::ASYNC));
    EXPECT_TRUE(plain->usesAsyncIO());
    EXPECT_EQ(child->popInteractionLevel(), AsyncIOType::ASYNC);
    EXPECT_EQ(child->popInteractionLevel(), AsyncIOType::SYNC);
    EXPECT_EQ(child->fInteractionLevel, AsyncIOType::INHERIT);

    LogCapture log(1);
    // With nothing saved, a pop returns the zero value and leaves the current level as it was.
    EXPECT_EQ(child->popInteractionLevel(), AsyncIOType(0));
    EXPECT_EQ(child->fInteractionLevel, AsyncIOType::INHERIT);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! fInteractionLevelStack.empty()' evaluates to false"));
    // A value outside the known levels counts as synchronous, even though the parent would supply
    // asynchronous input.
    child->pushInteractionLevel(AsyncIOType(7));
    EXPECT_FALSE(child->usesAsyncIO());
    EXPECT_TRUE(log.contains("unexpected fInteractionLevel"));
}

TEST(TaskInteraction, ParsingNestLevel)
{
    ProbeTaskPtr task = ProbeTask::make();
    LogCapture log(1);
    struct Case {
        int step;
        bool result;
        uint64_t level;
        const char* message;
    };
    // The rows build on each other, so their order matters: the level goes 0, 1, 2, 1, 0 and then
    // stays at 0 through the refused steps. A step of -1 at level 0 must be refused because the
    // level is unsigned and would wrap to a huge number. A null message means that nothing may be
    // logged.
    const Case cases[] = {
        {1, true, 1, nullptr},
        {1, true, 2, nullptr},
        {-1, true, 1, nullptr},
        {-1, true, 0, nullptr},
        {-1, false, 0, "SANITY_CHECK failed: 'step == 1 || fParsingNestLevel > 0' evaluates to false"},
        {2, false, 0, "SANITY_CHECK failed: 'step == 1 || step == -1' evaluates to false"},
        {0, false, 0, "SANITY_CHECK failed: 'step == 1 || step == -1' evaluates to false"},
    };
    for (const Case& c : cases) {
        // Clears the lines of the row before, so that a message can only come from this step.
        log.clear();
        EXPECT_EQ(task->updateParsingNestLevel(c.step), c.result) << c.step;
        EXPECT_EQ(task->getParsingNestLevel(), c.level) << c.step;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.step;
        } else {
            EXPECT_TRUE(log.lines().empty()) << c.step;
        }
    }
}

TEST(TaskRetVal, ResultNodeAndBool)
{
    ProbeTaskPtr task = ProbeTask::make();
    EXPECT_FALSE(task->getRetValBool());
    EXPECT_EQ(task->getRetValNode(), nullptr);
    task->fRetValBool = true;
    EXPECT_TRUE(task->getRetValBool());
}

// Follows a stack of frames and a separate depth that counts the frames currently entered. A
// suspended call leaves its frame on the stack but lowers the depth, so a stack larger than the
// depth means there are frames waiting to be resumed.
TEST(TaskFunctionStates, LockFindAndRelease)
{
    ProbeTaskPtr task = ProbeTask::make();
    auto outer = std::make_shared<OMFunctionState>();
    auto inner = std::make_shared<OMFunctionState>();

    EXPECT_EQ(task->getLockedFunctionState(), nullptr); // fresh call
    task->lockFunctionState(outer);
    task->lockFunctionState(inner);
    EXPECT_EQ(task->fFunctionStateDepth, 2u);
    EXPECT_FALSE(task->areNestedFunctionStatesActive());

    // Unfinished frames stay, the depth goes back to 0.
    inner->fResumePoint = 3;
    outer->fResumePoint = 1;
    // The inner frame is unfinished, so the stack stays at 2 while the depth falls to 1. That
    // difference is what makes nested states active.
    EXPECT_TRUE(task->releaseFunctionState(inner.get()));
    EXPECT_TRUE(task->areNestedFunctionStatesActive());
    EXPECT_TRUE(task->releaseFunctionState(outer.get()));
    EXPECT_EQ(task->fFunctionStateDepth, 0u);
    EXPECT_EQ(task->fFunctionStateStack.size(), 2u);

    // Resumed in the same order.
    EXPECT_EQ(task->getLockedFunctionState(), outer);
    EXPECT_TRUE(task->areNestedFunctionStatesActive());
    EXPECT_EQ(task->getLockedFunctionState(), inner);
    EXPECT_FALSE(task->areNestedFunctionStatesActive());

    // A finished frame pops.
    inner->fResumePoint = OMFunctionState::DONE;
    // A finished frame leaves the stack as well as lowering the depth, so both are now 1.
    EXPECT_TRUE(task->releaseFunctionState(inner.get()));
    EXPECT_EQ(task->fFunctionStateStack.size(), 1u);

    // A null frame keeps the depth.
    LogCapture log(1);
    EXPECT_FALSE(task->releaseFunctionState(nullptr));
    EXPECT_EQ(task->fFunctionStateDepth, 1u);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'state' evaluates to false"));

    // After the timeout deadline an unfinished frame pops too, and the task counts as timed out.
    task->fTimeoutDeadline = Task::Clock::now() - std::chrono::milliseconds(1);
    EXPECT_TRUE(task->releaseFunctionState(outer.get()));
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_EQ(task->fFunctionStateDepth, 0u);
    EXPECT_TRUE(task->fIsTimedOut);
}

TEST(TaskFunctionStates, FinishedFrameTakesAbandonedCalleeFramesAlong)
{
    ProbeTaskPtr task = ProbeTask::make();
    auto caller = std::make_shared<OMFunctionState>();
    auto callee = std::make_shared<OMFunctionState>();
    task->lockFunctionState(caller);
    task->lockFunctionState(callee);
    callee->fResumePoint = 2;
    // Leaves two frames on the stack at depth 1.
    task->releaseFunctionState(callee.get()); // the callee suspends
    caller->fResumePoint = OMFunctionState::DONE;
    // Removing just one frame would leave the callee's at the bottom of the stack, where the next
    // fresh call would wrongly resume it. Both have to go.
    task->releaseFunctionState(caller.get()); // the caller gives up on it
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_EQ(task->fFunctionStateDepth, 0u);
}

TEST(PromptedStream, PlainInputAndOutputOperations)
{
    class LineInput : public InputStream {
    public:
        explicit LineInput(std::string text) : fText(std::move(text)) {}
        bool advance() override { return fPos < fText.size() ? (++fPos, true) : false; }
        bool flush() override { return true; }
        // The cast keeps bytes above 127 positive, so that they cannot be mistaken for the -1 and
        // -2 markers.
        int getChar() override { return fPos < fText.size() ? (unsigned char)fText[fPos] : (fIsAtEOF ? -1 : -2); }
        size_t getPos() override { return fPos; }
        bool setPos(size_t pos) override { return false; }
        std::string fText;
        size_t fPos = 0;
    };
    class Collector : public OutputStream {
    public:
        bool write(const std::string& text) override { fText += text; return true; }
        std::string fText;
    };
    auto input = std::make_shared<LineInput>("ab");
    auto output = std::make_shared<Collector>();
    InputStreamPtr stream = IOStreamPrompted::factory(input, output);
    auto prompted = std::dynamic_pointer_cast<IOStreamPrompted>(stream);
    ASSERT_TRUE(prompted);
    EXPECT_EQ(prompted->getNestedInputStream(), input);
    EXPECT_EQ(prompted->getNestedOutputStream(), output);

    EXPECT_EQ(stream->getChar(), 'a'); // straight from the nested stream
    // The false result does not mean that nothing moved: the nested stream has gone from 'a' to
    // 'b', as the next character shows.
    EXPECT_FALSE(stream->advance());   // no current line: the nested stream advances
    EXPECT_EQ(stream->getChar(), 'b');
    // Positions refer to the prompted stream's own current line, so this is 0 although the nested
    // stream is at 1.
    EXPECT_EQ(stream->getPos(), 0u);
    EXPECT_FALSE(stream->setPos(0)); // nothing within the current line
    EXPECT_FALSE(stream->atEOF());
    input->setAtEOF();
    // Moves the nested stream past 'b', from 1 to 2, so that only the end marker is left to read.
    stream->advance();
    EXPECT_TRUE(stream->atEOF());
    EXPECT_EQ(stream->getChar(), -1);

    EXPECT_TRUE(prompted->write("out"));
    EXPECT_EQ(output->fText, "out");
    EXPECT_TRUE(prompted->flush());

    // The factory puts the coordinator's streams in place of null ones.
    InputStreamPtr console = IOStreamPrompted::factory(nullptr, nullptr);
    auto consolePrompted = std::dynamic_pointer_cast<IOStreamPrompted>(console);
    ASSERT_TRUE(consolePrompted);
    // Comparing pointers works because the coordinator's factories hand out the same stream object
    // on each call.
    EXPECT_EQ(consolePrompted->getNestedInputStream(), InternalCoordinator::inputStreamFactory());
    EXPECT_EQ(consolePrompted->getNestedOutputStream(), InternalCoordinator::outputStreamFactory());

    // Without nested streams (only a derived class can make one).
    struct BarePrompted : public IOStreamPrompted {
        // Calls the base constructor directly and so bypasses the factory, which would have
        // replaced the null streams.
        BarePrompted() : IOStreamPrompted(nullptr, nullptr) {}
    };
    InputStreamPtr bare = std::make_shared<BarePrompted>();
    LogCapture log(1);
    EXPECT_EQ(bare->getChar(), -1);
    EXPECT_FALSE(bare->atEOF());
    EXPECT_EQ(bare->getPos(), 0u);
    // One message each from `getChar`, `atEOF` and `getPos`, all of which fall back to a fixed
    // result.
    EXPECT_EQ(log.count("SANITY_CHECK failed: 'fNestedInputStream' evaluates to false"), 3u);
    EXPECT_FALSE(std::dynamic_pointer_cast<IOStreamPrompted>(bare)->write("x"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fNestedOutputStream' evaluates to false"));
    EXPECT_TRUE(bare->isEndOfLineChar(10));
    EXPECT_TRUE(bare->isEndOfLineChar(13));
    // The end marker is not a line end, so code that looks for the end of a line must test for -1
    // separately.
    EXPECT_FALSE(bare->isEndOfLineChar(-1));
    EXPECT_FALSE(bare->isEndOfLineChar(' '));
}
