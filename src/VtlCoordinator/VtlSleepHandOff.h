#ifndef VTL_SLEEP_HAND_OFF_H
#define VTL_SLEEP_HAND_OFF_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "VtlUtils/VtlWaitHandle.h"

namespace Vtl {

// The hand-off of the sleep mutex between the runtime thread and another thread (the host's).
// std::mutex is not fair: a runtime thread that gives the mutex up and takes it back at once, as it
// does between busy passes, can keep a waiting thread out for good. Here a thread that wants the
// mutex says so and wakes the runtime from its sleep; the runtime, before it takes the mutex back,
// lets every announced thread go first. A thread that waits for the runtime's work is woken at the
// end of the next pass instead of polling.
class SleepHandOff {
public:
    // --- Other threads ---
    // Locks the mutex ahead of the runtime's next pass.
    static void lock(std::mutex& sleepMutex);
    // Unlocks it and ends the runtime's sleep, so that work handed over runs at once.
    static void unlock(std::mutex& sleepMutex);
    // The number of passes that have ended; read it while holding the mutex, then wait for a later one.
    static uint64_t getPassCount();
    // Waits until a pass after seenPassCount has ended, at most for the time given; true when one has.
    static bool waitForPassAfter(uint64_t seenPassCount, std::chrono::microseconds limit);
    // Ends the runtime's current sleep (work was handed to it).
    static void wakeRuntime();

    // --- The runtime thread ---
    // Adds the descriptor (Windows: the event) that wakeRuntime makes ready to the handles the sleep
    // waits on.
    static void addWakeHandle(std::vector<WaitHandle>& handles);
    // Right after the runtime gave the mutex up for its sleep: counts the pass, wakes the waiters.
    static void passEnded();
    // Right before the runtime takes the mutex back: lets announced threads have it first (each
    // wait is bounded, so a thread that announced itself and went elsewhere cannot stall the runtime).
    static void beforeRelock();

    // RAII form of lock for other threads.
    class Guard {
    public:
        explicit Guard(std::mutex& sleepMutex) : fMutex(sleepMutex) { lock(fMutex); }
        ~Guard() { unlock(fMutex); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        std::mutex& fMutex;
    };
};

} // namespace Vtl

#endif
