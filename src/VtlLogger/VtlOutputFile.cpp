#include "VtlLogger/VtlOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <utility>

namespace Vtl {

namespace {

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
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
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

} // namespace Vtl
