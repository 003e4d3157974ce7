#include "VtlLogger/VtlOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

namespace Vtl {

namespace {

// Set by the table of limits (any thread) and by a signal handler: lock-free atomics, so that the
// handler's store is safe.
constinit std::atomic<int64_t> gOutputWaitMilliseconds{DEFAULT_OUTPUT_WAIT_MILLISECONDS};
constinit std::atomic<bool> gIsOutputWaitStopped{false};
static_assert(std::atomic<bool>::is_always_lock_free, "stopOutputWaits is called in a signal handler");

// The failure of the call that set errno.
OutputFile failed(int fd)
{
    OutputFile retVal;
    retVal.error = errno;
    retVal.problem = std::strerror(retVal.error);
    if (fd >= 0) {
        ::close(fd);
    }
    return retVal;
}

// A refusal; errno tells it as the system would (callers that read errno see a failure).
OutputFile refused(int fd, std::string problem, int error)
{
    OutputFile retVal;
    retVal.problem = std::move(problem);
    if (fd >= 0) {
        ::close(fd);
    }
    errno = error;
    return retVal;
}

std::string otherUserText(long uid)
{
    std::string text = "another user's file (uid ";
    text += std::to_string(uid);
    text += ')';
    return text;
}

} // namespace

#ifdef _WIN32
// No link at the path is followed into another user's files here, and nothing blocks on opening:
// the checks left are the kind of file and, for a regular one, emptying it once it has passed.
OutputFile openOutputFile(const std::string& path, OutputOpening opening, OutputKind kind, int)
{
    const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT |
                      (opening == OutputOpening::APPEND   ? _O_APPEND
                       : opening == OutputOpening::CREATE ? _O_EXCL
                                                          : 0);
    const int fd = ::_open(path.c_str(), flags, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return failed(fd);
    }
    struct _stat64 status;
    if (::_fstat64(fd, &status) != 0) {
        return failed(fd);
    }
    const bool isRegular = (status.st_mode & _S_IFMT) == _S_IFREG;
    if (kind == OutputKind::REGULAR && !isRegular) {
        return refused(fd, "not a regular file", EACCES);
    }
    if (opening == OutputOpening::TRUNCATE && isRegular && ::_chsize(fd, 0) != 0) {
        return failed(fd);
    }
    OutputFile retVal;
    retVal.fd = fd;
    return retVal;
}
#else
OutputFile openOutputFile(const std::string& path, OutputOpening opening, OutputKind kind, int mode)
{
    // Never truncated on opening: a file refused below keeps its content.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                      (opening == OutputOpening::APPEND   ? O_APPEND
                       : opening == OutputOpening::CREATE ? O_EXCL
                                                          : 0);
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    struct stat status;
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            return refused(fd, "a link, not followed", ELOOP);
        }
        if (error == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
            return refused(fd, "a named pipe that nobody reads", ENXIO);
        }
        errno = error;
        return failed(fd);
    }
    if (::fstat(fd, &status) != 0) {
        return failed(fd);
    }
    const bool isRegular = S_ISREG(status.st_mode);
    if (kind == OutputKind::REGULAR && !isRegular) {
        return refused(fd, "not a regular file", EACCES);
    }
    // Files and pipes are made by users; a device only by the system.
    if (kind == OutputKind::OWN && (isRegular || S_ISFIFO(status.st_mode)) && status.st_uid != ::geteuid()) {
        return refused(fd, otherUserText(static_cast<long>(status.st_uid)), EACCES);
    }
    // A pipe or a device keeps its reader from holding a write up without bound (writeOutput).
    const int statusFlags = isRegular ? ::fcntl(fd, F_GETFL) : 0;
    if (statusFlags < 0 || (isRegular && ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0)) {
        return failed(fd);
    }
    if (opening == OutputOpening::TRUNCATE && isRegular && ::ftruncate(fd, 0) != 0) {
        return failed(fd);
    }
    OutputFile retVal;
    retVal.fd = fd;
    return retVal;
}
#endif

void setOutputWaitMilliseconds(int64_t milliseconds)
{
    gOutputWaitMilliseconds.store(milliseconds, std::memory_order_relaxed);
}

void stopOutputWaits()
{
    gIsOutputWaitStopped.store(true, std::memory_order_relaxed);
}

#ifdef _WIN32
bool writeOutput(int fd, std::string_view text, std::string& problem, OutputWaiting)
{
    size_t done = 0;
    while (done < text.size()) {
        const unsigned int size = static_cast<unsigned int>(std::min<size_t>(text.size() - done, INT_MAX));
        const int count = ::_write(fd, text.data() + done, size);
        if (count <= 0) {
            problem = count < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}
#else
bool writeOutput(int fd, std::string_view text, std::string& problem, OutputWaiting waiting)
{
    using Clock = std::chrono::steady_clock;
    // Short enough for a termination signal caught on another thread to end the wait soon.
    constexpr int STEP_MILLISECONDS = 50;
    const std::chrono::milliseconds bound(
        waiting == OutputWaiting::NONE ? 0 : gOutputWaitMilliseconds.load(std::memory_order_relaxed));
    bool isWaiting = false;
    Clock::time_point waitStart;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count > 0) {
            done += static_cast<size_t>(count);
            // The reader took some: its bound starts again at the next wait.
            isWaiting = false;
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            problem = count < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        if (gIsOutputWaitStopped.load(std::memory_order_relaxed)) {
            problem = "not waited for the reader: the process is ending";
            return false;
        }
        const Clock::time_point now = Clock::now();
        if (!isWaiting) {
            isWaiting = true;
            waitStart = now;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(waitStart + bound - now).count();
        if (left <= 0) {
            problem = OUTPUT_WAIT_WHAT;
            problem += " past its limit of ";
            problem += std::to_string(bound.count());
            return false;
        }
        // Interrupted by a signal, it returns early: the loop looks again.
        struct pollfd watched = {fd, POLLOUT, 0};
        ::poll(&watched, 1, static_cast<int>(std::min<int64_t>(left, STEP_MILLISECONDS)));
    }
    return true;
}
#endif

} // namespace Vtl
