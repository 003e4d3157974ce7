#include "VtlCoordinator/VtlSleepHandOff.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/eventfd.h>
#include <unistd.h>
#endif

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
#ifdef _WIN32
    // An event that stays set until the runtime takes the wakes (manual reset): a wake given while
    // the runtime is busy ends its next sleep.
    HANDLE fWakeHandle = nullptr;

    HandOffState() { fWakeHandle = ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~HandOffState()
    {
        if (fWakeHandle) {
            ::CloseHandle(fWakeHandle);
        }
    }
    bool hasWakeHandle() const { return fWakeHandle != nullptr; }
    void signalWake() { ::SetEvent(fWakeHandle); }
    void takeWakes() { ::ResetEvent(fWakeHandle); }
    WaitHandle wakeWaitHandle() const { return fWakeHandle; }
#else
    int fWakeHandle = -1;

    HandOffState() { fWakeHandle = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
    ~HandOffState()
    {
        if (fWakeHandle != -1) {
            ::close(fWakeHandle);
        }
    }
    bool hasWakeHandle() const { return fWakeHandle != -1; }
    void signalWake()
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fWakeHandle, &one, sizeof one);
    }
    // One read empties the counter.
    void takeWakes()
    {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(fWakeHandle, &count, sizeof count);
    }
    WaitHandle wakeWaitHandle() const { return pollfd{fWakeHandle, POLLIN, 0}; }
#endif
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
    if (s.hasWakeHandle()) {
        s.signalWake();
    }
}

void SleepHandOff::addWakeHandle(std::vector<WaitHandle>& handles)
{
    HandOffState& s = state();
    if (s.hasWakeHandle()) {
        handles.push_back(s.wakeWaitHandle());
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
    // Every wake so far is taken; a later one ends the next sleep. (A flag that spared the calls
    // could lose a wake between its test and the taking.)
    if (s.hasWakeHandle()) {
        s.takeWakes();
    }
    if (s.fLockWaiters.load() > 0) {
        std::unique_lock<std::mutex> gate(s.fGateMutex);
        s.fGateChanged.wait_for(gate, kMaxYield, [&s] { return s.fLockWaiters.load() == 0; });
    }
}

} // namespace Vtl
