// The coordinator's event loop and the sleep lock of the runtime thread.

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlLocalEndpoint.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlCoordinator/VtlSleepHandOff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataOM.h"
#include "VtlData/VtlDataString.h"
#include "VtlData/VtlIni.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventSource.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlStandardOutput.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlObject/VtlCoordinatorAccess.h"
#include "VtlParser/VtlParsing/VtlInputStreamConsole.h"
#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"
#include "VtlService/VtlServiceLog.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServiceOM.h"
#include "VtlSerializer/VtlSimpleSerializer.h"
#include "VtlService/VtlServicePing.h"
#include "VtlService/VtlServiceSampleForTests.h"
#include "VtlService/VtlService_abstract.h"
#include "VtlTask/VtlEvalScriptTask.h"
#include "VtlTask/VtlMainTimesliceTask.h"
#include "VtlTask/VtlParseAndEvalStreamTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlMacLinProcess.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

std::atomic<int64_t> InternalCoordinator::fEventLoopWaitCounter{0};
std::atomic<int64_t> InternalCoordinator::fEventLoopLastWaitUntil{0};

void InternalCoordinator::wakeEventLoop()
{
    SleepHandOff::wakeRuntime();
}

Task::TimePoint InternalCoordinator::monotonicNow()
{
    if (fMonotonicClockFtn) {
        return fMonotonicClockFtn();
    }
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(Task::Clock::now());
}

bool InternalCoordinator::attachSleepLockFromVantrelThread()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fVantrelThreadIdIsSet || fVantrelThreadId == std::this_thread::get_id());
        if (!fVantrelThreadInitialized) {
            fSleepVantrelMutex.lock();
            fVantrelThreadInitialized = true;
        }
        if (!fVantrelThreadIdIsSet) {
            fVantrelThreadId = std::this_thread::get_id();
            fVantrelThreadIdIsSet = true;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::releaseSleepLockFromVantrelThread()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fVantrelThreadIdIsSet || fVantrelThreadId == std::this_thread::get_id());
        if (fVantrelThreadInitialized) {
            fSleepVantrelMutex.unlock();
            fVantrelThreadInitialized = false;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::runEventLoop(OMInt timesliceMicroseconds)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        SANITY_CHECK(internalCoordinator->runEventLoop( timesliceMicroseconds, []() { return false; }));
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

// Gives the sleep mutex up for the life of the object; it is held again afterwards, also when
// the sleep ends with an exception.
class SleepMutexRelease {
public:
    // Another thread that asked for the mutex gets it before the runtime takes it back.
    explicit SleepMutexRelease(std::mutex& mutex) : fMutex(mutex)
    {
        fMutex.unlock();
        SleepHandOff::passEnded();
    }
    ~SleepMutexRelease()
    {
        SleepHandOff::beforeRelock();
        fMutex.lock();
    }
    SleepMutexRelease(const SleepMutexRelease&) = delete;
    SleepMutexRelease& operator=(const SleepMutexRelease&) = delete;

private:
    std::mutex& fMutex;
};

} // namespace

bool InternalCoordinator::runEventLoop(OMInt microseconds, const std::function<bool()>& stopTest)
{
    bool retVal = false;
    VTL_TRY
        if (!fMainTask || (fMainTask->getIsTaskCompleted() && fMainTask->isIdle())) {
            retVal = true;
            break;
        }
        SANITY_CHECK(attachSleepLockFromVantrelThread());
        Task::TimePoint deadline = Task::fNoYield;
        if (microseconds >= 0) {
            deadline = monotonicNow() + std::chrono::microseconds(microseconds);
        }
        const OMInt passMicroseconds = fInternalCoordinatorTimesliceMicroseconds;
        std::vector<WaitHandle> inputWaitHandles;
        while (!isTimedOut(deadline)) {
            // The stop test is not asked while the main cycle waits inside its services step.
            if (!fIsRunningServicesTimeslice && stopTest()) {
                break;
            }
            OMInt availableMicroseconds = passMicroseconds;
            Task::runActiveTasks(availableMicroseconds);
            // The endpoint has its turn in every pass, the last one too: a request answered by
            // the pass that completes the main task still gets its answer.
            ILocalEndpoint* endpoint = ILocalEndpoint::get();
            if (endpoint) {
                endpoint->serve();
            }
            if (fMainTask->getIsTaskCompleted()) {
                break;
            }
            OMInt sleepMicroseconds = getEventLoopSleepMicrosecondsForMainTask();
            // The loop waits only when every task waits: a task that used its whole share, one
            // that something in the process readied during the pass, or a message queued for
            // routing, is work for the next pass at once.
            if (Task::hasPendingWork() || Task::isReadied() || !fMessageQueue.empty()) {
                sleepMicroseconds = 0;
            } else if (sleepMicroseconds > 0 && sleepMicroseconds >= 10 * fEventLoopSleepMicroseconds && isQuiet()) {
                // Long quiet: nothing is left to poll, so the loop waits on its pipes, sockets and
                // timers alone and a quiet process costs no processor time. Its pipes, sockets, the
                // tasks' wake-up times and a host's call end that wait earlier.
                sleepMicroseconds = std::max<OMInt>(sleepMicroseconds, Limits::get(Limit::QUIET_WAIT_MICROSECONDS));
            }
            // A task that waits on the clock (a sleep, a time-out, a deadline it noted) is woken
            // on time, not at the end of a long sleep.
            sleepMicroseconds = capSleepToDeadline(sleepMicroseconds, Task::getEarliestWakeUpTime(), Task::Clock::now());
            // A message arriving on a pipe ends the sleep: a peer's round trip is not paced by it.
            if (!Pipes::getInputWaitHandles(inputWaitHandles)) {
                sleepMicroseconds = 0;
            }
            // So does a local endpoint's socket that is ready, and its own time-outs.
            Task::TimePoint endpointWakeUpTime = Task::fNoYield;
            if (endpoint && !endpoint->getWaitHandles(inputWaitHandles, endpointWakeUpTime)) {
                sleepMicroseconds = 0;
            }
            sleepMicroseconds = capSleepToDeadline(sleepMicroseconds, endpointWakeUpTime, Task::Clock::now());
            // What standard output holds reaches its reader before the process waits.
            if (sleepMicroseconds > 0 && isStandardOutputPending()) {
                OutputStreamStdOut::flushHeld();
            }
            // A host request (wakeEventLoop) ends the sleep.
            SleepHandOff::addWakeHandle(inputWaitHandles);
            SleepMutexRelease release(fSleepVantrelMutex);
            sleepMicroseconds = capSleepToDeadline(sleepMicroseconds, deadline, monotonicNow());
            if (sleepMicroseconds > 0) {
                const Task::TimePoint waitUntil = Task::Clock::now() + std::chrono::microseconds(sleepMicroseconds);
                fEventLoopLastWaitUntil = waitUntil.time_since_epoch().count();
                ++fEventLoopWaitCounter;
                Pipes::waitForInput(inputWaitHandles, sleepMicroseconds);
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::runEventLoopUntilNoMoreSubTasks(OMInt timesliceMicroseconds)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        bool hasRun = false;
        // At least one whole pass runs before an idle main task can end the loop.
        SANITY_CHECK(internalCoordinator->runEventLoop( timesliceMicroseconds, [&hasRun, internalCoordinator]() { bool mustRun = ! hasRun; hasRun = true; bool canTerminate = ! mustRun && internalCoordinator->fMainTask->isIdle(); return canTerminate; }));
        retVal = true;
    VTL_CATCH
    return retVal;
}

OMInt InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask()
{
    static Task::TimePoint fastUntil{};
    static Task::TimePoint slowdownAfter{};
    static Task::TimePoint slowdownMoreAfter{};
    static bool isInitialFastMode = false;
    static int64_t timesliceYieldingLoopStartCounterWhenStartingFastMode = 0;
    OMInt retVal = 0;
    VTL_TRY
        const Task::TimePoint now = monotonicNow();
        const OMInt baseMicroseconds = fEventLoopSleepMicroseconds;
        if (fEventLoopMessagingActivitiesCount != 0) {
            fEventLoopMessagingActivitiesCount = 0;
            timesliceYieldingLoopStartCounterWhenStartingFastMode = fTimesliceYieldingLoopStartCounter;
            isInitialFastMode = true;
            break;
        }
        // No sleep until the main task has started two cycles since the last activity.
        if (fTimesliceYieldingLoopStartCounter - timesliceYieldingLoopStartCounterWhenStartingFastMode < 2) {
            break;
        }
        if (isInitialFastMode) {
            isInitialFastMode = false;
            fastUntil = now + std::chrono::nanoseconds(500000);
            slowdownAfter = now + std::chrono::nanoseconds(50000000);
            slowdownMoreAfter = now + std::chrono::nanoseconds(1000000000);
        } else if (slowdownMoreAfter < now) {
            retVal = 10 * baseMicroseconds;
            break;
        } else if (slowdownAfter < now) {
            retVal = 5 * baseMicroseconds;
            break;
        }
        retVal = fastUntil < now ? baseMicroseconds : 0;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::isQuiet() const
{
    bool retVal = false;
    VTL_TRY
        // A console polls its input stream; its user is not to wait for the next pass.
        if (fInputStream || fIsTerminating || fIsProcessingMessageQueue > 0 || !fMessageQueue.empty()) {
            break;
        }
        retVal = true;
        for (const ConstIObjectPtr& child : getChildren()) {
            auto sibling = std::dynamic_pointer_cast<const SiblingCoordinator>(child);
            auto service = std::dynamic_pointer_cast<const IService>(child);
            if (sibling ? !sibling->isWaitingForTheSibling() : (service && !service->isIdle())) {
                retVal = false;
                break;
            }
        }
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::hasNoWorkLeft() const
{
    bool retVal = false;
    VTL_TRY
        if (!isQuiet()) {
            break;
        }
        retVal = true;
        for (const ConstIObjectPtr& child : getChildren()) {
            auto sibling = std::dynamic_pointer_cast<SiblingCoordinator>(std::const_pointer_cast<IObject>(child));
            if (sibling && sibling->isKeepingMessagesForALaunchableSibling()) {
                retVal = false;
                break;
            }
        }
    VTL_CATCH
    return retVal;
}

OMInt InternalCoordinator::capSleepToDeadline(OMInt sleepMicroseconds, Task::TimePoint deadline, Task::TimePoint now)
{
    if (sleepMicroseconds <= 0 || deadline == Task::fNoYield) {
        return sleepMicroseconds;
    }
    if (deadline <= now) {
        return 0;
    }
    OMInt leftMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    return std::min(sleepMicroseconds, leftMicroseconds);
}

bool InternalCoordinator::isTimedOut(Task::TimePoint point)
{
    if (point == Task::fNoYield) {
        return false;
    }
    return point < monotonicNow();
}

} // namespace Vtl
