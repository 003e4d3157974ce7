/*
 * Holds one process-wide pointer to the installed host; get returns that host, or a plain one
 * built on the first call. install only swaps the pointer, so references handed out earlier still
 * refer to the previous host. Apart from the clock, the plain host answers with constants.
 */
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

namespace {

IRuntimeHost* fInstalledHost = nullptr;

} // namespace

IRuntimeHost& IRuntimeHost::get()
{
    // Never deleted: the layers may still ask while the process exits.
    static IRuntimeHost* fPlainHost = new IRuntimeHost();
    return fInstalledHost ? *fInstalledHost : *fPlainHost;
}

void IRuntimeHost::install(IRuntimeHost* host)
{
    fInstalledHost = host;
}

const std::string& IRuntimeHost::getCoordinatorName() const
{
    return Utils::EMPTY_STR;
}

const std::string& IRuntimeHost::getSessionDataFolderPath() const
{
    return Utils::EMPTY_STR;
}

const std::string& IRuntimeHost::getVantrelNodeIniSuffix() const
{
    return Utils::EMPTY_STR;
}

IRuntimeHost::TimePoint IRuntimeHost::monotonicNow() const
{
    // The cast fixes the resolution at nanoseconds, whatever period the library's steady clock
    // has, so the result matches TimePoint.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
}

// Without a coordinator there is no configuration: the pipes wait as they would by default.
OMInt IRuntimeHost::getKillStalledPipeMicroseconds() const
{
    return 5000000;
}

OMInt IRuntimeHost::getSleepStalledPipeMicroseconds() const
{
    return 1000;
}

OMInt IRuntimeHost::getSleepWaitForPipeMicroseconds() const
{
    return 1000000;
}

const std::string& IRuntimeHost::getLocalHostName() const
{
    static const std::string fLocalHostName = "localhost";
    return fLocalHostName;
}

bool IRuntimeHost::isLocalHost(const std::string& hostName) const
{
    return hostName == getLocalHostName();
}

const std::string& IRuntimeHost::getHostAddress(const std::string& hostName) const
{
    // The same empty answer for every name, getLocalHostName's included: the plain host keeps no
    // table.
    return Utils::EMPTY_STR;
}

bool IRuntimeHost::reportMessagingActivityInEventLoop()
{
    return true;
}

bool IRuntimeHost::makeCoordinator()
{
    return true;
}

bool IRuntimeHost::isCoordinatorRunning()
{
    return false;
}

} // namespace Vtl
