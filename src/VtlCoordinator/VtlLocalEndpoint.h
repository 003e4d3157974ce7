#ifndef VTL_LOCAL_ENDPOINT_H
#define VTL_LOCAL_ENDPOINT_H

#include <vector>

#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlWaitHandle.h"

namespace Vtl {

// A server that the event loop serves besides its tasks (the local VQL endpoint). It lives in a
// layer above the coordinator: the program installs it before the coordinator starts.
class ILocalEndpoint {
public:
    virtual ~ILocalEndpoint() = default;

    // The installed endpoint, or null.
    static ILocalEndpoint* get();
    // Installs the endpoint (null removes it); it lives as long as the process.
    static void install(ILocalEndpoint* endpoint);

    // Opens it on the port; false (logged) when it cannot serve.
    virtual bool open(int port) = 0;
    // Its turn in a pass of the event loop, after the tasks.
    virtual void serve() = 0;
    // Adds the descriptors (Windows: events) whose readiness is work for it, and moves wakeUpTime
    // earlier when a time-out of its own falls before it (Task::fNoYield: none yet). False when it
    // has work now: the loop must not wait.
    virtual bool getWaitHandles(std::vector<WaitHandle>& handles, Task::TimePoint& wakeUpTime) = 0;
    // The runtime ends: every socket is closed and every request dropped.
    virtual void close() = 0;
};

} // namespace Vtl

#endif
