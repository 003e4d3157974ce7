#include <gtest/gtest.h>

#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlTask/VtlMainTimesliceTask.h"
#include "VtlTask/VtlTask.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;

namespace {

// The main cycle publishes the process id and the main coordinator's path: every case runs in a
// process of its own, with folders of its own.
const VtlTest::TempHome gHome;

void runPasses(int count)
{
    for (int i = 0; i < count; ++i) {
        OMInt available = InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds();
        Task::runActiveTasks(available);
    }
}

std::shared_ptr<InternalCoordinator> coordinator()
{
    return std::dynamic_pointer_cast<InternalCoordinator>(InternalCoordinator::factory());
}

// The main task, started, with a task beside it that never finishes.
class MainTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(coordinator());
        mainTask = MainTaskTimesliceTask::factory();
        ASSERT_TRUE(mainTask);
        ASSERT_TRUE(Task::startTask(mainTask));
        busy = ProbeTask::make();
        busy->setIsExplicitCompletionNeeded(true);
        busy->body = [](ProbeTask& self) { self.setTimesliceCompleted(); };
        Task::startTask(busy);
    }

    TaskPtr mainTask;
    ProbeTaskPtr busy;
};

} // namespace

TEST(CoordinatorSettings, DefaultsAndTerminationWithoutACoordinator)
{
    EXPECT_EQ(InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds(), 10000);
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicroseconds(), 9000);
    EXPECT_EQ(InternalCoordinator::getDefaultTimeoutMicroseconds(), 10000000);
    // No coordinator yet: counts as terminating, and as done.
    EXPECT_TRUE(InternalCoordinator::isTerminating());
    EXPECT_TRUE(InternalCoordinator::isTerminatingAndIdle());
    ASSERT_TRUE(coordinator());
    EXPECT_FALSE(InternalCoordinator::isTerminating());
    EXPECT_FALSE(InternalCoordinator::isTerminatingAndIdle());
    EXPECT_TRUE(coordinator()->isIdle());
}

TEST_F(MainTaskTest, RunsTheCycleAndNeverCompletesWhileTheCoordinatorRuns)
{
    EXPECT_EQ(mainTask->getName(), "MainTaskTimesliceTask");
    EXPECT_EQ(Task::getTaskById(mainTask->getTaskId()), mainTask);
    EXPECT_EQ(Task::getTaskByName("MainTaskTimesliceTask"), nullptr);
    runPasses(5);
    EXPECT_FALSE(mainTask->getIsTaskCompleted());
    EXPECT_FALSE(mainTask->isIdle()); // the cycle keeps its frame
    EXPECT_FALSE(mainTask->getRetValBool());
    // One cycle per timeslice: every pass gave the task one timeslice and it ended it.
    EXPECT_EQ(busy->budgets.size(), 5u);
}

TEST_F(MainTaskTest, TerminationCompletesItWhateverOtherTasksStillDo)
{
    runPasses(2);
    LogCapture log(3);
    ASSERT_TRUE(coordinator()->terminate());
    EXPECT_TRUE(log.contains("terminate()"));
    EXPECT_TRUE(InternalCoordinator::isTerminating());
    int passes = 0;
    while (!mainTask->getIsTaskCompleted() && passes < 10) {
        runPasses(1);
        ++passes;
    }
    EXPECT_TRUE(mainTask->getIsTaskCompleted());
    EXPECT_LE(passes, 2);
    EXPECT_TRUE(mainTask->getRetValBool());
    EXPECT_TRUE(log.contains("fIsTerminating and isIdle"));
    EXPECT_EQ(Task::getTaskById(mainTask->getTaskId()), nullptr);
    EXPECT_FALSE(busy->getIsTaskCompleted());
}

TEST_F(MainTaskTest, ExitTerminatesTheCoordinator)
{
    runPasses(1);
    mainTask->exit();
    EXPECT_TRUE(InternalCoordinator::isTerminating());
    EXPECT_FALSE(mainTask->getIsExitRequested());
    EXPECT_FALSE(mainTask->getIsTaskCompleted());
    runPasses(2);
    EXPECT_TRUE(mainTask->getIsTaskCompleted());
}

TEST_F(MainTaskTest, CoordinatorThatMayNotTerminateKeepsRunning)
{
    InternalCoordinator::setCanTerminate(false);
    LogCapture log(1);
    EXPECT_FALSE(coordinator()->terminate());
    EXPECT_TRUE(log.contains("cannot terminate - fCanTerminate is false"));
    mainTask->exit();
    EXPECT_EQ(log.count("cannot terminate - fCanTerminate is false"), 2u);
    runPasses(5);
    EXPECT_FALSE(InternalCoordinator::isTerminating());
    EXPECT_FALSE(mainTask->getIsTaskCompleted());
    EXPECT_FALSE(mainTask->getRetValBool());
}

TEST_F(MainTaskTest, CycleEndsOnlyWhenTerminatingAndIdle)
{
    // Called straight from a task of our own: one cycle per call, ending the timeslice each time.
    ProbeTaskPtr host = ProbeTask::make();
    bool done = true;
    host->body = [&](ProbeTask& self) { coordinator()->timeslice_yielding(self.self(), done); };
    host->runTimeslice(-1);
    EXPECT_FALSE(done); // reset by the fresh call
    EXPECT_EQ(host->fFunctionStateStack.size(), 1u);
    EXPECT_TRUE(host->fIsTimesliceCompleted);
    host->runTimeslice(-1);
    EXPECT_FALSE(done);
    coordinator()->terminate();
    host->runTimeslice(-1);
    EXPECT_TRUE(done);
    EXPECT_TRUE(host->fFunctionStateStack.empty());
    EXPECT_TRUE(host->getIsTaskCompleted());
}
