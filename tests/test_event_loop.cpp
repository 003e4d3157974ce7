// The event loop, its adaptive sleep and the sleep lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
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
