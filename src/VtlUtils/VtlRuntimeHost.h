#ifndef VTL_RUNTIME_HOST_H
#define VTL_RUNTIME_HOST_H

#include <chrono>
#include <string>

#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// What the lowest layers (pipes, process helpers, objects, configuration files, addresses) need
// of the process's coordinator, which sits far above them: its name and folders, its settings,
// its clock, the host-name tables and the event loop's "activity" signal. The coordinator installs
// its implementation when the runtime is loaded; a program of the lower layers alone gets the
// plain answers of this base class.
class IRuntimeHost {
public:
    typedef std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds> TimePoint;

    virtual ~IRuntimeHost() = default;

    // The installed host, else the plain one.
    static IRuntimeHost& get();
    // Installs the host (null: back to the plain one). The host lives as long as the process.
    static void install(IRuntimeHost* host);

    virtual const std::string& getCoordinatorName() const;
    virtual const std::string& getSessionDataFolderPath() const;
    // "." and the lower-cased node name, or empty: the key suffix of node-specific settings.
    virtual const std::string& getVantrelNodeIniSuffix() const;
    virtual TimePoint monotonicNow() const;

    virtual OMInt getKillStalledPipeMicroseconds() const;
    virtual OMInt getSleepStalledPipeMicroseconds() const;
    virtual OMInt getSleepWaitForPipeMicroseconds() const;

    // The name that stands for this machine in addresses, and the host-name tables.
    virtual const std::string& getLocalHostName() const;
    virtual bool isLocalHost(const std::string& hostName) const;
    virtual const std::string& getHostAddress(const std::string& hostName) const;

    // Messages moved: the event loop shortens its sleep. Makes the coordinator when there is none.
    virtual bool reportMessagingActivityInEventLoop();
    // Makes the coordinator when there is none: false when it cannot be made (it is going).
    // Without a coordinator in the program there is nothing to make: true.
    virtual bool makeCoordinator();
    // The coordinator (made when there is none) has started and is not shutting down.
    virtual bool isCoordinatorRunning();
};

} // namespace Vtl

#endif
