#include "VtlLogger/VtlOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace Vtl {

namespace {

// Set by the table of limits (any thread) and by a signal handler: lock-free atomics, so that the
// handler's store is safe.
constinit std::atomic<int64_t> gOutputWaitMilliseconds{DEFAULT_OUTPUT_WAIT_MILLISECONDS};
constinit std::atomic<int64_t> gOutputWriteMilliseconds{DEFAULT_OUTPUT_WRITE_MILLISECONDS};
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

void setOutputWriteMilliseconds(int64_t milliseconds)
{
    gOutputWriteMilliseconds.store(milliseconds, std::memory_order_relaxed);
}

void stopOutputWaits()
{
    gIsOutputWaitStopped.store(true, std::memory_order_relaxed);
}

bool isOutputWaitStopped()
{
    return gIsOutputWaitStopped.load(std::memory_order_relaxed);
}

#ifdef _WIN32
bool writeOutput(int fd, std::string_view text, std::string& problem, OutputWaiting, size_t* writtenCount)
{
    size_t done = 0;
    size_t ignored = 0;
    size_t& written = writtenCount ? *writtenCount : ignored;
    written = 0;
    while (done < text.size()) {
        const unsigned int size = static_cast<unsigned int>(std::min<size_t>(text.size() - done, INT_MAX));
        const int count = ::_write(fd, text.data() + done, size);
        if (count <= 0) {
            problem = count < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        done += static_cast<size_t>(count);
        written = done;
    }
    return true;
}
#else
namespace {

// The bytes written to the pipe and not yet read (FIONREAD on Linux counts them at either end);
// -1 where the system cannot tell.
int64_t unreadBytes(int fd)
{
#ifdef FIONREAD
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) == 0) {
        return count;
    }
#endif
    (void)fd;
    return -1;
}

// Where a write goes without blocking. A descriptor opened non-blocking is written as it is; a
// blocking one (standard output or error as the process got them, shared with the shell and its
// other programs, whose mode is not the runtime's to change) through a socket's MSG_DONTWAIT or a
// description of its own opened non-blocking on the same pipe, terminal or device, closed again
// after this write so that none outlives the descriptor it stands for. Where neither is possible
// (another user's terminal) the write blocks, written only what poll says fits.
class NonBlockingRoute {
public:
    NonBlockingRoute(int fd, const struct stat& status, bool isBlocking) : fFd(fd)
    {
        if (!isBlocking) {
            return;
        }
        if (S_ISSOCK(status.st_mode)) {
            fIsSocket = true;
            return;
        }
#ifdef __linux__
        // On Linux this opens the file anew (elsewhere /dev/fd duplicates the descriptor and would
        // share its mode). A pipe without reader refuses it: the blocking write tells EPIPE.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        fOwnFd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fOwnFd >= 0) {
            fFd = fOwnFd;
            return;
        }
#endif
        fIsBlocking = true;
    }
    ~NonBlockingRoute()
    {
        if (fOwnFd >= 0) {
            ::close(fOwnFd);
        }
    }
    NonBlockingRoute(const NonBlockingRoute&) = delete;
    NonBlockingRoute& operator=(const NonBlockingRoute&) = delete;

    // True when a write may block: only what poll says fits is written, and nothing after a stop.
    bool isBlocking() const { return fIsBlocking; }
    int fd() const { return fFd; }
    ssize_t write(const char* data, size_t size) const
    {
        return fIsSocket ? ::send(fFd, data, size, MSG_DONTWAIT) : ::write(fFd, data, size);
    }

private:
    int fFd;
    int fOwnFd = -1;
    bool fIsSocket = false;
    bool fIsBlocking = false;
};

} // namespace

bool writeOutput(int fd, std::string_view text, std::string& problem, OutputWaiting waiting, size_t* writtenCount)
{
    using Clock = std::chrono::steady_clock;
    // Short enough for a termination signal caught on another thread to end the wait soon.
    constexpr int STEP_MILLISECONDS = 50;
    // Nothing to write: the descriptor is not looked at (a stream's flush writes nothing).
    if (text.empty()) {
        if (writtenCount) {
            *writtenCount = 0;
        }
        return true;
    }
    struct stat status;
    const bool isKnown = ::fstat(fd, &status) == 0;
    const bool isRegular = isKnown && S_ISREG(status.st_mode);
    const bool isPipe = isKnown && S_ISFIFO(status.st_mode);
    // A blocking descriptor (standard output or error as the process got them) waits for its reader
    // without bound, as a write to it always has (a pager waits for its user), but never inside a
    // write: a termination signal, caught on whichever thread, ends the wait within a step.
    const int statusFlags = isRegular ? 0 : ::fcntl(fd, F_GETFL);
    const bool isBlocking = !isRegular && statusFlags >= 0 && (statusFlags & O_NONBLOCK) == 0;
    const NonBlockingRoute route(fd, status, isBlocking && isKnown);
    const std::chrono::milliseconds bound(gOutputWaitMilliseconds.load(std::memory_order_relaxed));
    bool isStarted = false;
    bool isWaiting = false;
    // poll said there was room and the write found none (a terminal's room for a line feed that
    // it expands): the next wait is a step, not poll's immediate answer again.
    bool isRoomClaimed = false;
    Clock::time_point waitStart;
    // The total bound counts from the first wait: a write that never waits never reads the clock.
    bool hasWaited = false;
    Clock::time_point firstWaitStart;
    int64_t unreadAtLastLook = -1;
    size_t ignored = 0;
    size_t& done = writtenCount ? *writtenCount : ignored;
    done = 0;
    while (done < text.size()) {
        const bool isStopped = !isRegular && gIsOutputWaitStopped.load(std::memory_order_relaxed);
        size_t size = text.size() - done;
        bool isWritable = !(isStopped && route.isBlocking());
        if (isWritable && route.isBlocking()) {
            // A pipe with room takes PIPE_BUF bytes without blocking.
            struct pollfd watched = {fd, POLLOUT, 0};
            isWritable = ::poll(&watched, 1, 0) > 0;
            size = std::min<size_t>(size, PIPE_BUF);
        }
        if (isWritable) {
            const ssize_t count = route.write(text.data() + done, size);
            if (count > 0) {
                done += static_cast<size_t>(count);
                isStarted = true;
                // The reader took some: its bound starts again at the next wait.
                isWaiting = false;
                isRoomClaimed = false;
                continue;
            }
            if (count < 0 && errno == EINTR) {
                // The loop looks at the stop before it writes again.
                continue;
            }
            if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                problem = count < 0 ? std::strerror(errno) : "nothing written";
                return false;
            }
        }
        if (isStopped) {
            problem = "not waited for the reader: the process is ending";
            return false;
        }
        // A text not started is not waited for; one started goes on, or a line would stay cut.
        if (waiting == OutputWaiting::NONE && !isStarted) {
            problem = "not written at once, and not waited for";
            return false;
        }
        const Clock::time_point now = Clock::now();
        // What the reader takes counts, not only what write accepts: a pipe frees its room a page
        // at a time, so a reader taking a few bytes a second would otherwise look idle.
        const int64_t unread = isPipe ? unreadBytes(fd) : -1;
        if (!isWaiting || (unread >= 0 && unreadAtLastLook >= 0 && unread < unreadAtLastLook)) {
            isWaiting = true;
            waitStart = now;
        }
        if (!hasWaited) {
            hasWaited = true;
            firstWaitStart = now;
        }
        unreadAtLastLook = unread;
        int64_t step = STEP_MILLISECONDS;
        if (!isBlocking) {
            const std::chrono::milliseconds total(gOutputWriteMilliseconds.load(std::memory_order_relaxed));
            const auto waitLeft = std::chrono::ceil<std::chrono::milliseconds>(waitStart + bound - now).count();
            const auto totalLeft = std::chrono::ceil<std::chrono::milliseconds>(firstWaitStart + total - now).count();
            if (waitLeft <= 0 || totalLeft <= 0) {
                const bool isTotal = totalLeft <= 0;
                problem = isTotal ? OUTPUT_WRITE_WHAT : OUTPUT_WAIT_WHAT;
                problem += " past its limit of ";
                problem += std::to_string(isTotal ? total.count() : bound.count());
                return false;
            }
            step = std::min<int64_t>(std::min<int64_t>(waitLeft, totalLeft), step);
        }
        // Interrupted by a signal, it returns early: the loop looks again.
        struct pollfd watched = {route.fd(), POLLOUT, 0};
        if (isRoomClaimed) {
            ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(step, 10)));
            isRoomClaimed = false;
        } else {
            isRoomClaimed = ::poll(&watched, 1, static_cast<int>(step)) > 0;
        }
    }
    return true;
}
#endif

} // namespace Vtl
