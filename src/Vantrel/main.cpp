// The stand-alone coordinator process: starts the coordinator from the command line, runs its
// event loop until it has terminated, and ends it in order.

#include <csignal>
#include <cstdio>
#include <memory>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlTask/VtlTask.h"

namespace {

// Set by the signal handlers, read by the loop: nothing else is safe inside a handler.
volatile std::sig_atomic_t gIsTerminationRequested = 0;

extern "C" void requestTermination(int)
{
    gIsTerminationRequested = 1;
}

void installTerminationHandler(int signalNumber)
{
    struct sigaction action = {};
    action.sa_handler = requestTermination;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
}

// Runs the event loop until the main task has completed; false when the loop fails.
bool runUntilTerminated()
{
    using Vtl::InternalCoordinator;
    std::shared_ptr<InternalCoordinator> coordinator =
        std::dynamic_pointer_cast<InternalCoordinator>(InternalCoordinator::factory());
    if (!coordinator) {
        return false;
    }
    Vtl::TaskPtr mainTask = coordinator->getMainTask();
    while (mainTask && !mainTask->getIsTaskCompleted()) {
        if (gIsTerminationRequested) {
            gIsTerminationRequested = 0;
            coordinator->terminate();
        }
        if (!InternalCoordinator::runEventLoop(InternalCoordinator::getEventLoopMicroseconds())) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    using Vtl::InternalCoordinator;
    // Installed before the command line is read, so that -z can still ignore the interrupt.
    installTerminationHandler(SIGTERM);
    installTerminationHandler(SIGINT);
    InternalCoordinator::attachSleepLockFromVantrelThread();
    int exitCode = 0;
    if (!InternalCoordinator::init(argc, argv)) {
        std::fprintf(stderr, "Vantrel: %s\n", InternalCoordinator::getInitFailureReason().c_str());
        exitCode = 1;
    } else if (InternalCoordinator::isStarted() && !runUntilTerminated()) {
        std::fprintf(stderr, "Vantrel: the event loop failed\n");
        exitCode = 1;
    }
    InternalCoordinator::releaseSleepLockFromVantrelThread();
    // Releases the coordinator (its deleter removes its process-id file) and the class state.
    InternalCoordinator::deleteClass();
    return exitCode;
}
