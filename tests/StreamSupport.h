#ifndef VTL_TEST_STREAM_SUPPORT_H
#define VTL_TEST_STREAM_SUPPORT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace VtlTest {

// Puts a descriptor (0, 1 or 2) on another file for its lifetime and back afterwards.
class RedirectedFd {
public:
    RedirectedFd(int fd, int replacement) : fFd(fd)
    {
        fflush(nullptr);
        fSaved = dup(fd);
        dup2(replacement, fd);
    }
    ~RedirectedFd()
    {
        fflush(nullptr);
        dup2(fSaved, fFd);
        close(fSaved);
    }
    RedirectedFd(const RedirectedFd&) = delete;
    RedirectedFd& operator=(const RedirectedFd&) = delete;

private:
    int fFd;
    int fSaved;
};

// A pipe whose ends close with the object.
struct Pipe {
    int readFd = -1;
    int writeFd = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            readFd = fds[0];
            writeFd = fds[1];
        }
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (readFd >= 0) {
            close(readFd);
            readFd = -1;
        }
    }
    void closeWrite()
    {
        if (writeFd >= 0) {
            close(writeFd);
            writeFd = -1;
        }
    }
    void write(const std::string& text) const
    {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(writeFd, text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += (size_t)n;
        }
    }
    // Everything until the writer closes, or what is there when the read end is non-blocking.
    std::string readAvailable() const
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(readFd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, (size_t)n);
        }
        return text;
    }
};

} // namespace VtlTest

#endif
