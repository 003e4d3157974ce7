// The event loop, its adaptive sleep and the sleep lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "MessagingSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlParsing/VtlOutputStreamString.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempHome;

namespace {

// The clock the sleep rule reads, moved by the test.
Task::TimePoint gNow{std::chrono::seconds(1000)};

Task::TimePoint testClock()
{
    return gNow;
}

void advance(std::chrono::nanoseconds step)
{
    gNow += step;
}

using VtlTest::coordinator;

// Another thread can take the sleep mutex now.
bool isSleepMutexFree()
{
    bool isFree = false;
    std::thread other([&isFree]() {
        std::mutex* mutex = InternalCoordinator::getSleepVantrelMutex();
        if (mutex->try_lock()) {
            isFree = true;
            mutex->unlock();
        }
    });
    other.join();
    return isFree;
}

} // namespace

TEST(EventLoopSleep, GrowsWithTheQuietTime)
{
    InternalCoordinator::setMonotonicClock(testClock);
    const OMInt base = InternalCoordinator::getEventLoopSleepMicroseconds();
    ASSERT_EQ(base, 9000);
    int64_t& cycles = InternalCoordinator::fTimesliceYieldingLoopStartCounter;

    // Until the main task has started two cycles: no sleep.
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 0);
    cycles = 2;
    // Quiet from the start: the longest sleep.
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 10 * base);

    // An activity: no sleep until two more cycles have started, and for 0.5 ms after that.
    ASSERT_TRUE(coordinator()->reportMessagingActivityInEventLoop());
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 0);
    ++cycles;
    advance(std::chrono::milliseconds(5));
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 0);
    ++cycles;
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 0) << "the fast phase starts";
    advance(std::chrono::microseconds(400));
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 0);
    advance(std::chrono::microseconds(200));
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), base);
    advance(std::chrono::milliseconds(49));
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), base);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 5 * base);
    advance(std::chrono::milliseconds(949));
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 5 * base);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 10 * base);

    // Every activity starts it over.
    coordinator()->reportMessagingActivityInEventLoop();
    coordinator()->reportMessagingActivityInEventLoop();
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 0);
    EXPECT_EQ(InternalCoordinator::getEventLoopMessagingActivitiesCount(), 0);
    cycles += 2;
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), 0);
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask(), base);
    InternalCoordinator::setMonotonicClock(nullptr);
}

TEST(EventLoopSleep, ADeadlineCapsTheSleep)
{
    const Task::TimePoint now{std::chrono::seconds(50)};
    const struct {
        OMInt sleep;
        Task::TimePoint deadline;
        OMInt expected;
    } cases[] = {
        {9000, now + std::chrono::milliseconds(3), 3000},
        {9000, now + std::chrono::milliseconds(20), 9000},
        {9000, now, 0},
        {9000, now - std::chrono::milliseconds(1), 0},
        {9000, Task::fNoYield, 9000},
        {0, now + std::chrono::milliseconds(3), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InternalCoordinator::capSleepToDeadline(c.sleep, c.deadline, now), c.expected);
    }
    InternalCoordinator::setMonotonicClock(testClock);
    EXPECT_FALSE(coordinator()->isTimedOut(Task::fNoYield));
    EXPECT_FALSE(coordinator()->isTimedOut(gNow + std::chrono::nanoseconds(1)));
    EXPECT_FALSE(coordinator()->isTimedOut(gNow));
    EXPECT_TRUE(coordinator()->isTimedOut(gNow - std::chrono::nanoseconds(1)));
    InternalCoordinator::setMonotonicClock(nullptr);
}

TEST(SleepLock, BelongsToTheFirstThreadThatAttaches)
{
    LogCapture capture(2);
    EXPECT_TRUE(isSleepMutexFree());
    // Without a main task the loop has nothing to run and takes nothing.
    ASSERT_TRUE(coordinator());
    EXPECT_TRUE(InternalCoordinator::runEventLoop(1000));
    EXPECT_TRUE(isSleepMutexFree());

    ASSERT_TRUE(InternalCoordinator::attachSleepLockFromVantrelThread());
    EXPECT_TRUE(InternalCoordinator::attachSleepLockFromVantrelThread()) << "again: nothing more";
    EXPECT_FALSE(isSleepMutexFree());
    bool otherAttached = true;
    std::thread other([&otherAttached]() { otherAttached = InternalCoordinator::attachSleepLockFromVantrelThread(); });
    other.join();
    EXPECT_FALSE(otherAttached);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! fVantrelThreadIdIsSet || fVantrelThreadId == "
                                 "std::this_thread::get_id()' evaluates to false"));

    ASSERT_TRUE(InternalCoordinator::releaseSleepLockFromVantrelThread());
    EXPECT_TRUE(isSleepMutexFree());
    EXPECT_TRUE(InternalCoordinator::releaseSleepLockFromVantrelThread());
}

TEST(EventLoop, RunsUntilTheMainTaskCompletes)
{
    TempHome home;
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    std::shared_ptr<InternalCoordinator> internalCoordinator = coordinator();
    TaskPtr mainTask = internalCoordinator->getMainTask();
    ASSERT_TRUE(mainTask);
    ASSERT_TRUE(InternalCoordinator::attachSleepLockFromVantrelThread());

    const int64_t cyclesBefore = InternalCoordinator::fTimesliceYieldingLoopStartCounter;
    EXPECT_TRUE(InternalCoordinator::runEventLoop(30000));
    EXPECT_FALSE(mainTask->getIsTaskCompleted());
    EXPECT_GT(InternalCoordinator::fTimesliceYieldingLoopStartCounter, cyclesBefore) << "the main task ran";
    EXPECT_FALSE(isSleepMutexFree()) << "held again when the loop returns";

    // Another thread gets in while the loop sleeps between passes.
    std::atomic<bool> otherGotIn = false;
    std::thread other([&otherGotIn]() {
        std::lock_guard<std::mutex> lock(*InternalCoordinator::getSleepVantrelMutex());
        otherGotIn = true;
    });
    VtlTest::repeatUntil([&] { return otherGotIn.load(); },
                         [] { EXPECT_TRUE(InternalCoordinator::runEventLoop(50000)); });
    EXPECT_TRUE(otherGotIn);
    if (!otherGotIn) {
        InternalCoordinator::releaseSleepLockFromVantrelThread();
    }
    other.join();
    ASSERT_TRUE(InternalCoordinator::attachSleepLockFromVantrelThread());

    // Without a deadline the loop ends once termination has completed the main task.
    ASSERT_TRUE(internalCoordinator->terminate());
    EXPECT_TRUE(InternalCoordinator::runEventLoop(-1));
    EXPECT_TRUE(mainTask->getIsTaskCompleted());
    EXPECT_TRUE(InternalCoordinator::runEventLoop(-1)) << "at once from then on";
    EXPECT_TRUE(InternalCoordinator::runEventLoopUntilNoMoreSubTasks(-1));
    EXPECT_TRUE(InternalCoordinator::releaseSleepLockFromVantrelThread());
}

TEST(EventLoop, OtherThreadIsRefused)
{
    TempHome home;
    LogCapture capture(2);
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    ASSERT_TRUE(InternalCoordinator::runEventLoop(1000)) << "the first caller becomes the runtime thread";
    bool otherRan = true;
    std::thread other([&otherRan]() { otherRan = InternalCoordinator::runEventLoop(1000); });
    other.join();
    EXPECT_FALSE(otherRan);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'attachSleepLockFromVantrelThread()' evaluates to false"));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'internalCoordinator->runEventLoop( timesliceMicroseconds, "
                                 "[]() { return false; })' evaluates to false"));
    InternalCoordinator::releaseSleepLockFromVantrelThread();
}

// Without a coordinator the loops fail, naming the coordinator as every layer's lookup does.
TEST(EventLoop, WithoutACoordinatorTheLoopsNameTheLookup)
{
    InternalCoordinator::deleteClass();
    LogCapture capture(1);
    EXPECT_FALSE(InternalCoordinator::runEventLoop(1000));
    EXPECT_FALSE(InternalCoordinator::runEventLoopUntilNoMoreSubTasks(1000));
    EXPECT_EQ(capture.count("ASSIGN failed: 'internalCoordinator = std::dynamic_pointer_cast<Vtl::InternalCoordinator>("
                            "Vtl::InternalCoordinator::factory());'"),
              2u);
}

// The loop waits between passes only when every task waits: a script that computes through many
// passes never makes it wait (nor does the quiet time on the pipes), while a task asleep until a
// time does, and wakeEventLoop ends such a wait at once, from another thread.
TEST(EventLoop, WaitsOnlyWhenEveryTaskWaits)
{
    TempHome home;
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    ASSERT_TRUE(InternalCoordinator::attachSleepLockFromVantrelThread());
    std::shared_ptr<InternalCoordinator> internalCoordinator = coordinator();
    // Quiet pipes first: the sleep rule has reached its long sleeps.
    ASSERT_TRUE(InternalCoordinator::runEventLoop(50000));

    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(node, "i = 0; while (i < 60000) { i = i + 1; } i"));
    TaskPtr busy = EvalTask::factory(node, OMScope::factory(), HandleReturnValue::UNWRAP);
    ASSERT_TRUE(busy);
    ASSERT_TRUE(Task::startTask(busy));
    const int64_t waitsBefore = InternalCoordinator::fEventLoopWaitCounter.load();
    const int64_t cyclesBefore = InternalCoordinator::fTimesliceYieldingLoopEndCounter;
    // Asked at the start of every pass: the waits counted before a pass that finds the script still
    // running happened while it had work (the one after its last pass does not count).
    int64_t waitsWhileBusy = waitsBefore;
    ASSERT_TRUE(internalCoordinator->runEventLoop(120000000, [&] {
        if (!busy->getIsTaskCompleted()) {
            waitsWhileBusy = InternalCoordinator::fEventLoopWaitCounter.load();
        }
        return busy->getIsTaskCompleted();
    }));
    ASSERT_TRUE(busy->getIsTaskCompleted());
    ASSERT_TRUE(busy->getRetValNode());
    EXPECT_EQ(busy->getRetValNode()->getAsString(), "60000");
    EXPECT_GT(InternalCoordinator::fTimesliceYieldingLoopEndCounter - cyclesBefore, 2) << "it took several passes";
    EXPECT_EQ(waitsWhileBusy, waitsBefore) << "no wait while the script had work";

    // Now every task waits: the loop waits, and a wake from another thread ends the wait long
    // before the sleep that the quiet time has reached.
    std::atomic<bool> isWoken = false;
    const int64_t waitsIdle = InternalCoordinator::fEventLoopWaitCounter.load();
    std::thread waker([&] {
        // Once the loop waits.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (InternalCoordinator::fEventLoopWaitCounter.load() == waitsIdle && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        isWoken = true;
        InternalCoordinator::wakeEventLoop();
    });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(internalCoordinator->runEventLoop(120000000, [&] { return isWoken.load(); }));
    const auto waited = std::chrono::steady_clock::now() - start;
    waker.join();
    EXPECT_GT(InternalCoordinator::fEventLoopWaitCounter.load(), waitsIdle);
    EXPECT_LT(waited, std::chrono::microseconds(10 * InternalCoordinator::getEventLoopSleepMicroseconds()))
        << "the wake ended the wait";
    EXPECT_TRUE(InternalCoordinator::releaseSleepLockFromVantrelThread());
}

namespace {

// The loop's own record of its waits as a run of it sees them: the stop test is asked at the start
// of every pass, after the wait that preceded it, so each wait is seen once, with its number.
class WaitRecord {
public:
    // The latest end that any wait numbered above `after` and up to `upTo` could have had.
    Task::TimePoint latestEndBetween(int64_t after, int64_t upTo) const
    {
        Task::TimePoint latest{};
        for (const auto& [number, end] : fEnds) {
            if (number > after && number <= upTo && end > latest) {
                latest = end;
            }
        }
        return latest;
    }
    // Called at the start of every pass.
    void look()
    {
        const int64_t number = InternalCoordinator::fEventLoopWaitCounter.load();
        if (number != fLastNumber) {
            fLastNumber = number;
            fEnds.emplace_back(number, Task::TimePoint(std::chrono::nanoseconds(InternalCoordinator::fEventLoopLastWaitUntil.load())));
        }
    }

private:
    int64_t fLastNumber = InternalCoordinator::fEventLoopWaitCounter.load();
    std::vector<std::pair<int64_t, Task::TimePoint>> fEnds;
};

// One pass: the most a wait may last between a task being readied and its next timeslice.
std::chrono::microseconds onePass()
{
    return std::chrono::microseconds(InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds());
}

// A task that waits (ends every timeslice without work) until the test lets it complete.
VtlTest::ProbeTaskPtr waitingTask(const char* name)
{
    VtlTest::ProbeTaskPtr task = VtlTest::ProbeTask::make(-2, nullptr, name);
    task->setIsExplicitCompletionNeeded(true);
    task->body = [](VtlTest::ProbeTask& self) { self.setTimesliceCompleted(); };
    return task;
}

struct Readiness;

// A task that waits until the condition holds, then notes that it saw it and completes.
VtlTest::ProbeTaskPtr taskWaitingFor(const char* name, std::function<bool()> isReady, Readiness& readiness);

// When a task is readied: the time and the number of the loop's waits so far; and when the readied
// task next had its timeslice, that number again.
struct Readiness {
    Task::TimePoint readiedAt{};
    int64_t waitsAtReady = -1;
    int64_t waitsAtTimeslice = -1;
    void ready()
    {
        readiedAt = Task::Clock::now();
        waitsAtReady = InternalCoordinator::fEventLoopWaitCounter.load();
    }
    void seen()
    {
        if (waitsAtTimeslice < 0) {
            waitsAtTimeslice = InternalCoordinator::fEventLoopWaitCounter.load();
        }
    }
};

VtlTest::ProbeTaskPtr taskWaitingFor(const char* name, std::function<bool()> isReady, Readiness& readiness)
{
    VtlTest::ProbeTaskPtr task = waitingTask(name);
    task->body = [isReady, &readiness](VtlTest::ProbeTask& self) {
        if (isReady()) {
            readiness.seen();
            self.setIsExplicitCompletionFlagged(true);
        }
        self.setTimesliceCompleted();
    };
    return task;
}

// A quiet coordinator, its loop in its long waits.
class EventLoopReadiness : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
        ASSERT_TRUE(InternalCoordinator::attachSleepLockFromVantrelThread());
        // Past the first second without messages the sleep rule gives its longest sleeps, and a
        // quiet coordinator waits on its pipes alone.
        const auto quietFrom = InternalCoordinator::getLastMessagingActivityTime() + std::chrono::milliseconds(1100);
        ASSERT_TRUE(coordinator()->runEventLoop(60000000, [&] { return InternalCoordinator::monotonicNow() > quietFrom; }));
    }
    void TearDown() override { InternalCoordinator::releaseSleepLockFromVantrelThread(); }

    // Runs the loop until the readied task has had its timeslice; every wait between its readying
    // and that timeslice ended within one pass (counting from the time it was readied).
    void expectNoLongWait(const Readiness& readiness, const std::string& what)
    {
        WaitRecord record;
        ASSERT_TRUE(coordinator()->runEventLoop(60000000, [&] {
            record.look();
            return readiness.waitsAtTimeslice >= 0;
        }));
        ASSERT_GE(readiness.waitsAtTimeslice, 0) << what << ": the readied task had no timeslice";
        const Task::TimePoint latestEnd = record.latestEndBetween(readiness.waitsAtReady, readiness.waitsAtTimeslice);
        EXPECT_LE(latestEnd, readiness.readiedAt + onePass())
            << what << ": a wait of the loop went on past one pass after the task was readied, by "
            << std::chrono::duration_cast<std::chrono::milliseconds>(latestEnd - readiness.readiedAt).count() << " ms";
    }

    TempHome home;
};

} // namespace

// Whatever readies a task from inside the process makes the loop's next pass come at once: the
// readied task does not sit out the loop's wait, however quiet the process is. The task that
// readies it sleeps on (a wait of the loop's own that must not count), and the readied task runs
// before it in every pass, so that it sees the readying only in a later pass.
TEST_F(EventLoopReadiness, ATaskReadiedFromInsideRunsInTheNextPass)
{
    struct Case {
        const char* name;
        // Makes the readied task (started after the readier) and what readies it.
        std::function<TaskPtr(Readiness&, std::function<void()>& readyIt)> make;
    };
    const Case cases[] = {
        {"text fed to a stream the task reads",
         [](Readiness& readiness, std::function<void()>& readyIt) {
             auto input = std::dynamic_pointer_cast<InputStreamString>(InputStreamString::factory(""));
             readyIt = [input] { input->feed("x"); };
             return taskWaitingFor("reader", [input] { return input->getChar() >= 0; }, readiness);
         }},
        {"its output taken by the reader",
         [](Readiness& readiness, std::function<void()>& readyIt) {
             auto output = std::dynamic_pointer_cast<OutputStreamString>(OutputStreamString::factory());
             output->write("line\n");
             readyIt = [output] { output->getAndClearBuffer(); };
             return taskWaitingFor("writer", [output] { return output->isDrained(); }, readiness);
         }},
        {"a task started",
         [](Readiness& readiness, std::function<void()>& readyIt) {
             VtlTest::ProbeTaskPtr started = VtlTest::ProbeTask::make(-2, nullptr, "started");
             started->body = [&readiness](VtlTest::ProbeTask&) { readiness.seen(); };
             readyIt = [started] { Task::startTask(started); };
             // Started by the readier: nothing to start now.
             return nullptr;
         }},
        {"its child completes",
         [](Readiness& readiness, std::function<void()>& readyIt) {
             VtlTest::ProbeTaskPtr child = waitingTask("child");
             VtlTest::ProbeTaskPtr parent =
                 taskWaitingFor("parent", [child] { return child->getIsTaskCompleted(); }, readiness);
             parent->registerChildTask(child);
             Task::startTask(child);
             readyIt = [child] { child->exit(); };
             return parent;
         }},
        {"asked to exit",
         [](Readiness& readiness, std::function<void()>& readyIt) {
             VtlTest::ProbeTaskPtr resident = waitingTask("resident");
             resident->setIsStayResident(true);
             resident->onCompletion = [&readiness](VtlTest::ProbeTask&) { readiness.seen(); };
             readyIt = [resident] { resident->exit(); };
             return resident;
         }},
    };
    for (const Case& c : cases) {
        Readiness readiness;
        std::function<void()> readyIt;
        // The readier: asleep for a while, then it readies the other task and sleeps on.
        VtlTest::ProbeTaskPtr readier = waitingTask("readier");
        readier->body = [&readiness, &readyIt](VtlTest::ProbeTask& self) {
            if (readiness.waitsAtReady < 0 && self.timesliceCount == 1) {
                self.sleepUntil(Task::Clock::now() + std::chrono::milliseconds(30));
                return;
            }
            if (readiness.waitsAtReady < 0) {
                readyIt();
                readiness.ready();
            }
            self.sleepUntil(Task::Clock::now() + std::chrono::hours(1));
        };
        ASSERT_TRUE(Task::startTask(readier));
        TaskPtr readied = c.make(readiness, readyIt);
        if (readied) {
            ASSERT_TRUE(Task::startTask(readied));
        }
        expectNoLongWait(readiness, c.name);
        readier->setIsExplicitCompletionFlagged(true);
        readier->exit();
        ASSERT_TRUE(coordinator()->runEventLoop(60000000, [&] { return readier->getIsTaskCompleted(); }));
    }
}

// A task's time-out completes it on time: the loop's waits end by it, however quiet the process.
TEST_F(EventLoopReadiness, ATaskThatTimesOutCompletesWithinAPassOfItsTimeOut)
{
    VtlTest::ProbeTaskPtr waiting = VtlTest::ProbeTask::make(50000, nullptr, "waiting");
    waiting->setIsExplicitCompletionNeeded(true);
    Readiness readiness;
    waiting->body = [&readiness](VtlTest::ProbeTask& self) {
        if (readiness.waitsAtReady < 0) {
            readiness.readiedAt = self.fTimeoutDeadline;
            readiness.waitsAtReady = InternalCoordinator::fEventLoopWaitCounter.load();
        }
        self.setTimesliceCompleted();
    };
    waiting->onCompletion = [&readiness](VtlTest::ProbeTask&) { readiness.seen(); };
    ASSERT_TRUE(Task::startTask(waiting));
    expectNoLongWait(readiness, "time-out");
    EXPECT_TRUE(waiting->getIsTimedOut());
}

// The end of termination runs pass after pass: no wait of the loop lasts past one pass from the
// request to the main task's completion, and the loop returns at once when it has completed.
TEST_F(EventLoopReadiness, TerminationCompletesTheMainTaskWithoutALongWait)
{
    TaskPtr mainTask = coordinator()->getMainTask();
    Readiness readiness;
    readiness.ready();
    ASSERT_TRUE(coordinator()->terminate());
    WaitRecord record;
    ASSERT_TRUE(coordinator()->runEventLoop(60000000, [&] {
        record.look();
        return false;
    }));
    ASSERT_TRUE(mainTask->getIsTaskCompleted());
    const int64_t waitsAtEnd = InternalCoordinator::fEventLoopWaitCounter.load();
    EXPECT_LE(record.latestEndBetween(readiness.waitsAtReady, waitsAtEnd), readiness.readiedAt + onePass())
        << "a wait of the loop went on past one pass after the request to terminate";
    // Any wait after the last pass would have been seen by none: the counter shows it.
    EXPECT_TRUE(coordinator()->runEventLoop(60000000, [] { return false; }));
    EXPECT_EQ(InternalCoordinator::fEventLoopWaitCounter.load(), waitsAtEnd) << "no wait after the main task completed";
}

// parseScript with "timeOut" gathers what its task writes until the time is over: the task, fed
// by the call and readied again whenever the caller takes its output, gets its passes meanwhile,
// and the caller wakes at its time however quiet the process is.
TEST_F(EventLoopReadiness, ParseScriptWithATimeOutGetsEveryStatementFedBeforeIt)
{
    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(
        node, "out = parseScript(\"job\", [\"//@yieldon\\na = 1;b = (2;\\n3); // note\\nc = 4\\n\", \"mark()\"], "
              "\"timeOut\", 400); parseScript(\"job\"); out"));
    TaskPtr caller = EvalTask::factory(node, OMScope::factory(), HandleReturnValue::UNWRAP);
    ASSERT_TRUE(caller);
    ASSERT_TRUE(Task::startTask(caller));
    ASSERT_TRUE(coordinator()->runEventLoop(60000000, [&] { return caller->getIsTaskCompleted(); }));
    ASSERT_TRUE(caller->getRetValNode());
    const std::string out = caller->getRetValNode()->getAsString();
    for (const char* statement : {"a = 1", "b = (2;\n3)", "c = 4"}) {
        EXPECT_NE(out.find(statement), std::string::npos) << statement << " is missing from:\n" << out;
    }
}
