#include "VtlCoordinator/VtlSleepHandOff.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

namespace Vtl {

namespace {

// Bounds the runtime's wait for an announced thread.
constexpr std::chrono::milliseconds kMaxYield{10};

struct HandOffState {
    std::mutex fGateMutex;
    std::condition_variable fGateChanged;
    std::atomic<int32_t> fLockWaiters{0};
    std::atomic<int32_t> fPassWaiters{0};
    std::atomic<uint64_t> fPassCount{0};
    int fWakeHandle = -1;

    HandOffState() { fWakeHandle = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
    ~HandOffState()
    {
        if (fWakeHandle != -1) {
            ::close(fWakeHandle);
        }
    }
};

// Made on first use, by the first call of a host or of the event loop; a host stops the runtime
// thread before the statics go (its exit handler is registered after this first use), and a library
// that is unloaded gives its descriptor back.
HandOffState& state()
{
    static HandOffState handOffState;
    return handOffState;
}

void notifyGate(HandOffState& s)
{
    // Taking the gate mutex orders the notification after a waiter's test of its condition.
    { std::lock_guard<std::mutex> gate(s.fGateMutex); }
    s.fGateChanged.notify_all();
}

} // namespace

void SleepHandOff::lock(std::mutex& sleepMutex)
{
    HandOffState& s = state();
    s.fLockWaiters.fetch_add(1);
    sleepMutex.lock();
    if (s.fLockWaiters.fetch_sub(1) == 1) {
        notifyGate(s);
    }
}

void SleepHandOff::unlock(std::mutex& sleepMutex)
{
    sleepMutex.unlock();
    wakeRuntime();
}

uint64_t SleepHandOff::getPassCount()
{
    return state().fPassCount.load();
}

bool SleepHandOff::waitForPassAfter(uint64_t seenPassCount, std::chrono::microseconds limit)
{
    HandOffState& s = state();
    std::unique_lock<std::mutex> gate(s.fGateMutex);
    s.fPassWaiters.fetch_add(1);
    bool retVal = s.fGateChanged.wait_for(gate, limit, [&s, seenPassCount] { return s.fPassCount.load() != seenPassCount; });
    s.fPassWaiters.fetch_sub(1);
    return retVal;
}

void SleepHandOff::wakeRuntime()
{
    HandOffState& s = state();
    if (s.fWakeHandle != -1) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(s.fWakeHandle, &one, sizeof one);
    }
}

void SleepHandOff::addWakeHandle(std::vector<pollfd>& handles)
{
    HandOffState& s = state();
    if (s.fWakeHandle != -1) {
        handles.push_back(pollfd{s.fWakeHandle, POLLIN, 0});
    }
}

void SleepHandOff::passEnded()
{
    HandOffState& s = state();
    s.fPassCount.fetch_add(1);
    if (s.fPassWaiters.load() > 0) {
        notifyGate(s);
    }
}

void SleepHandOff::beforeRelock()
{
    HandOffState& s = state();
    // Every wake so far is taken (one read empties the counter); a later one ends the next sleep.
    // (A flag that spared the calls could lose a wake between its test and the read.)
    if (s.fWakeHandle != -1) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(s.fWakeHandle, &count, sizeof count);
    }
    if (s.fLockWaiters.load() > 0) {
        std::unique_lock<std::mutex> gate(s.fGateMutex);
        s.fGateChanged.wait_for(gate, kMaxYield, [&s] { return s.fLockWaiters.load() == 0; });
    }
}

} // namespace Vtl
