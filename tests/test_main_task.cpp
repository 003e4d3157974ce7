#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MessagingSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlEvent/VtlEventListener.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlTask/VtlMainTimesliceTask.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlDirs.h"

using namespace Vtl;
using VtlTest::coordinator;
using VtlTest::LogCapture;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;

namespace {

// The main cycle publishes the process id and the main coordinator's path: every case runs in a
// process of its own, with folders of its own.
const VtlTest::TempHome gHome;

// Starts the coordinator as a process does, with the given switches.
bool startCoordinator(const std::vector<std::string>& args = {})
{
    std::vector<const char*> argv{"Vantrel"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    return InternalCoordinator::init(static_cast<int>(argv.size()), argv.data());
}

std::string pidFilePath()
{
    return InternalCoordinator::getMyPidFilePath();
}

// Runs the event loop until the main cycle has finished that many more cycles (or the main task
// has completed, or the test's time is up).
void runCycles(int64_t count)
{
    const int64_t until = InternalCoordinator::fTimesliceYieldingLoopEndCounter + count;
    auto internalCoordinator = VtlTest::coordinator();
    internalCoordinator->runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds(), [until]() {
        return InternalCoordinator::fTimesliceYieldingLoopEndCounter >= until;
    });
}

// Runs the main cycle until it has checked its published files `count` more times (it checks them
// at most every LIVENESS_CHECK_INTERVAL); two checks make sure that a whole one began after a
// change the test made.
void runFileChecks(int64_t count)
{
    const int64_t until = InternalCoordinator::fPublishedFilesCheckCounter + count;
    auto internalCoordinator = VtlTest::coordinator();
    internalCoordinator->runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds(), [until]() {
        return InternalCoordinator::fPublishedFilesCheckCounter >= until;
    });
}

// Where the first log line containing the text is; the number of lines when there is none.
size_t positionOf(const LogCapture& log, const std::string& text)
{
    const std::vector<VtlTest::LogLine>& lines = log.lines();
    auto found = std::find_if(lines.begin(), lines.end(),
                              [&](const VtlTest::LogLine& line) { return line.message.find(text) != std::string::npos; });
    return static_cast<size_t>(found - lines.begin());
}

size_t lastPositionOf(const LogCapture& log, const std::string& text)
{
    const std::vector<VtlTest::LogLine>& lines = log.lines();
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].message.find(text) != std::string::npos) {
            return i;
        }
    }
    return lines.size();
}

// Counts the messages that the services it listens to receive.
class ReceiptCounter : public EventListener {
public:
    bool handleEvent(const std::string& handlerName, IObjectPtr eventObj) override
    {
        ++count;
        return EventListener::handleEvent(handlerName, eventObj);
    }
    int count = 0;
};

void runPasses(int count)
{
    for (int i = 0; i < count; ++i) {
        OMInt available = InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds();
        Task::runActiveTasks(available);
    }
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
    // A cycle under way when termination was accepted may need a few more timeslices on a busy
    // machine; no new cycle starts.
    const int64_t cyclesBefore = InternalCoordinator::fTimesliceYieldingLoopStartCounter;
    VtlTest::repeatUntil([&] { return mainTask->getIsTaskCompleted(); }, [] { runPasses(1); });
    EXPECT_TRUE(mainTask->getIsTaskCompleted());
    EXPECT_EQ(InternalCoordinator::fTimesliceYieldingLoopStartCounter, cyclesBefore);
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
    const int64_t cyclesBefore = InternalCoordinator::fTimesliceYieldingLoopStartCounter;
    VtlTest::repeatUntil([&] { return mainTask->getIsTaskCompleted(); }, [] { runPasses(1); });
    EXPECT_TRUE(mainTask->getIsTaskCompleted());
    EXPECT_EQ(InternalCoordinator::fTimesliceYieldingLoopStartCounter, cyclesBefore);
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

// ---- The cycle of a started coordinator -----------------------------------------------------

// Terminating: queued messages are still routed, the own pipe goes, then the coordinator is idle,
// the main task completes and the event loop returns, from then on at once.
TEST(MainCycle, TerminationRunsThroughItsStatesInOrder)
{
    ASSERT_TRUE(startCoordinator());
    auto internalCoordinator = coordinator();
    const std::string& pipePath = internalCoordinator->getNamedPipePath();
    ASSERT_EQ(::mkfifo(pipePath.c_str(), 0600), 0);  // the own pipe, as the transport makes it
    auto top = VtlTest::sampleService("top");
    auto counter = std::make_shared<ReceiptCounter>();
    internalCoordinator->attachDetachEventHandler(AttachDetach::ATTACH, "messageReceived", "1_test", counter);

    // Running.
    runCycles(2);
    EXPECT_FALSE(InternalCoordinator::isTerminating());
    EXPECT_FALSE(internalCoordinator->isHoldingSiblingResponsesForTermination());
    EXPECT_TRUE(VtlTest::pathExists(pipePath));
    EXPECT_TRUE(internalCoordinator->isIdle());

    // Terminating, with a message queued whose answer is queued in turn.
    LogCapture log(3);
    ASSERT_TRUE(internalCoordinator->terminate());
    ASSERT_TRUE(internalCoordinator->queueMessage(Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        internalCoordinator->getAddressObj(), top->getAddressObj(), OpCode::PING, "still routed")));
    EXPECT_TRUE(internalCoordinator->isHoldingSiblingResponsesForTermination());
    EXPECT_FALSE(internalCoordinator->isIdle());
    EXPECT_TRUE(log.contains("fIsTerminating but not idle because ! fMessageQueue.empty()"));
    EXPECT_TRUE(log.contains("fIsTerminating but not idle because isHoldingSiblingResponsesForTermination()"));

    const int64_t cyclesBefore = InternalCoordinator::fTimesliceYieldingLoopStartCounter;
    ASSERT_TRUE(InternalCoordinator::runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds()));
    TaskPtr mainTask = internalCoordinator->getMainTask();
    ASSERT_TRUE(mainTask);
    EXPECT_TRUE(mainTask->getIsTaskCompleted());
    EXPECT_EQ(counter->count, 1);  // the answer of the top service
    EXPECT_FALSE(VtlTest::pathExists(pipePath));
    EXPECT_FALSE(internalCoordinator->isHoldingSiblingResponsesForTermination());
    EXPECT_TRUE(internalCoordinator->getMessageQueue().empty());

    // The states, in order: terminate accepted, pipe destroyed, the last message routed, idle.
    const size_t terminated = positionOf(log, "terminate()");
    const size_t destroying = positionOf(log, "busy terminating. Destroy input named pipe " + pipePath);
    // The own pipe is open when termination begins, so the reader destroys it right after its
    // last read; the registry notes it going.
    const size_t destroyed = positionOf(log, "removing pipe by path " + pipePath);
    const size_t lastRouted = lastPositionOf(log, "receiverAddress: ");
    const size_t idle = positionOf(log, "fIsTerminating and isIdle");
    EXPECT_LT(terminated, destroying);
    EXPECT_LT(destroying, destroyed);
    EXPECT_LT(destroyed, idle);
    EXPECT_LT(lastRouted, idle);
    EXPECT_LT(idle, log.lines().size());

    // The event loop of a coordinator that has ended runs no further cycle.
    const int64_t cyclesAtEnd = InternalCoordinator::fTimesliceYieldingLoopStartCounter;
    EXPECT_GT(cyclesAtEnd, cyclesBefore);
    ASSERT_TRUE(InternalCoordinator::runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds()));
    EXPECT_EQ(InternalCoordinator::fTimesliceYieldingLoopStartCounter, cyclesAtEnd);
}

// Every coordinator puts back a missing process-id file; only the main coordinator checks that the
// file still names it, and ends when another live coordinator has taken its name over.
TEST(MainCycle, PublishedProcessIdIsRestoredAndTakeoverEndsTheMainCoordinator)
{
    struct Case {
        std::vector<std::string> args;
        bool isMain;
    };
    for (const Case& testCase : {Case{{}, true}, Case{{"-n", "net.vantrel.coordinator.other"}, false}}) {
        const std::string outcome = VtlTest::runInChild([&]() -> std::string {
            if (!startCoordinator(testCase.args)) {
                return "start failed";
            }
            std::string result;
            runFileChecks(1);
            // Missing: restored, and no takeover.
            ::unlink(pidFilePath().c_str());
            runFileChecks(2);
            result += VtlTest::readFile(pidFilePath()) == std::to_string(::getpid()) ? "restored " : "missing ";
            result += InternalCoordinator::isTerminating() ? "terminating " : "running ";
            // Another live coordinator's file in its place.
            VtlTest::HeldPidFile other(pidFilePath(), ::getppid());
            if (!other.isHeld()) {
                return "not held";
            }
            LogCapture log(1);
            runFileChecks(2);
            result += InternalCoordinator::isTerminating() ? "terminating" : "running";
            if (log.contains("published pid has changed; another coordinator node has taken over. Terminating")) {
                result += " takeover";
            }
            return result;
        });
        if (testCase.isMain) {
            EXPECT_EQ(outcome, "restored running terminating takeover");
        } else {
            EXPECT_EQ(outcome, "restored running running");
        }
    }
}

TEST(MainCycle, MainCoordinatorPublishesThePathOfItsProgram)
{
    ASSERT_TRUE(startCoordinator());
    const std::string recordPath = InternalCoordinator::getSysConfigFolderPath() + "mainPath.txt";
    ::unlink(recordPath.c_str());
    runFileChecks(2);
    EXPECT_EQ(VtlTest::readFile(recordPath), Dirs::getAppPath());
}
