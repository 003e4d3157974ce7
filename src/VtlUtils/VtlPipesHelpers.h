#ifndef VTL_PIPES_HELPERS_H
#define VTL_PIPES_HELPERS_H

// File-local helpers shared by the source files of the pipes; included by those only.

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

namespace {

inline PipeTimePoint pipeNow()
{
    return IRuntimeHost::get().monotonicNow();
}

inline std::chrono::nanoseconds microsecondsSetting(OMInt microseconds)
{
    return std::chrono::microseconds(microseconds);
}

// A pipe string in a log line at note level: its length and its ends; the whole text only at
// trace level.
inline std::string describeString(const std::string& text)
{
    if (getLogLevel() >= 4) {
        return text;
    }
    const size_t endLength = 16;
    if (text.size() <= 2 * endLength) {
        return Utils::stringWithFormat("%zu bytes", text.size());
    }
    std::string head = Utils::escapeIPC(text.substr(0, endLength));
    std::string tail = Utils::escapeIPC(text.substr(text.size() - endLength));
    return Utils::stringWithFormat("%zu bytes, %s...%s", text.size(), head.c_str(), tail.c_str());
}

#ifndef _WIN32
// The folder of a pipe must be a real folder of this user: the pipes are how other processes
// reach this one. An empty answer is fine; otherwise it is the problem.
inline std::string checkPipeFolder(const std::string& namedPipePath, bool& isMissing)
{
    isMissing = false;
    const std::string parentDir = Dirs::removeTrailingSeparator(Dirs::getParentPath(namedPipePath, '/'), '/');
    struct stat status;
    if (parentDir.empty() || ::lstat(parentDir.c_str(), &status) != 0) {
        isMissing = true;
        return "parentDir does not exist";
    }
    if (!S_ISDIR(status.st_mode)) {
        return Utils::stringWithFormat("parentDir %s is not a folder", parentDir.c_str());
    }
    if (status.st_uid != ::geteuid()) {
        return Utils::stringWithFormat("parentDir %s belongs to another user (uid %ld) - not used", parentDir.c_str(),
                                       static_cast<long>(status.st_uid));
    }
    return "";
}

// Opens the FIFO at the path without following a link; an open descriptor of anything else than a
// FIFO of this user is closed again. -1 on failure, with errno set.
inline int openOwnFifo(const std::string& namedPipePath, int flags, std::string& problem)
{
    int handle = ::open(namedPipePath.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return -1;
    }
    struct stat status;
    if (::fstat(handle, &status) != 0 || !S_ISFIFO(status.st_mode) || status.st_uid != ::geteuid()) {
        problem = Utils::stringWithFormat("%s is not a named pipe of this user - not used", namedPipePath.c_str());
        ::close(handle);
        errno = EPERM;
        return -1;
    }
    return handle;
}

#endif

// Tells the coordinator that messaging is active; false when there is none, which its lookup has
// logged.
inline bool reportMessagingActivity()
{
    bool retVal = false;
    VTL_TRY
        retVal = IRuntimeHost::get().reportMessagingActivityInEventLoop();
    VTL_CATCH
    return retVal;
}

inline const char* coordinatorNameCStr()
{
    return IRuntimeHost::get().getCoordinatorName().c_str();
}

// How many bytes one poll takes from a FIFO at most, so that a busy pipe cannot hold the main
// task.
constexpr size_t MAX_POLL_BYTES = 1024 * 1024;
// The size of one read from a FIFO (its default capacity).
constexpr size_t READ_CHUNK_SIZE = 64 * 1024;

} // namespace

} // namespace Vtl

#endif
