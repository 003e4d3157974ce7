#ifndef VTL_TEST_PROCESS_STATE_SUPPORT_H
#define VTL_TEST_PROCESS_STATE_SUPPORT_H

// What the system says of a process's state, a parent that never reaps its child, and a stopped
// holder of a folder's lock: the fixtures of the tests that tell a zombie from a live process and
// a stopped process from one that goes on.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace VtlTest {

// The one-letter state of a process from /proc ('R', 'S', 'T', 'Z', ...), or 0 when there is none.
inline char processState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return 0;
    }
    // "pid (name) state ...": the name may hold ')' itself, the fields after it never do.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Whether the process comes to that state (0: gone) within a minute.
inline bool waitForProcessState(pid_t pid, char state)
{
    return repeatUntil([&] { return processState(pid) == state; },
                       [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
                       std::chrono::milliseconds(60000));
}

// A process that starts one child and never reaps it, as a first process in a container may not:
// the child runs `child` (which ends or replaces the process; it must not return), and once it has
// ended it stays a zombie while this object lives. The parent is killed and reaped with the object.
class UnreapingParent {
public:
    template <typename ChildBody>
    explicit UnreapingParent(ChildBody child)
    {
        int told[2];
        if (::pipe(told) != 0) {
            return;
        }
        fParent = ::fork();
        if (fParent == 0) {
            ::close(told[0]);
            ::signal(SIGCHLD, SIG_DFL);
            const pid_t childPid = ::fork();
            if (childPid == 0) {
                ::close(told[1]);
                child();
                ::_exit(127);
            }
            (void)!::write(told[1], &childPid, sizeof childPid);
            for (;;) {
                ::pause();
            }
        }
        ::close(told[1]);
        if (fParent > 0 && ::read(told[0], &fChild, sizeof fChild) != static_cast<ssize_t>(sizeof fChild)) {
            fChild = 0;
        }
        ::close(told[0]);
    }
    ~UnreapingParent()
    {
        if (fParent > 0) {
            ::kill(fParent, SIGKILL);
            ::waitpid(fParent, nullptr, 0);
        }
    }
    UnreapingParent(const UnreapingParent&) = delete;
    UnreapingParent& operator=(const UnreapingParent&) = delete;
    // The child's id; 0 when it could not be started.
    pid_t child() const { return fChild; }

private:
    pid_t fParent = -1;
    pid_t fChild = 0;
};

// A process of the user that takes the folder's lock and stops itself (a terminal's stop key, a
// debugger) with the lock held; it is ended with the test.
class StoppedHolder {
public:
    explicit StoppedHolder(const std::string& folder)
    {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        fPid = ::fork();
        if (fPid == 0) {
            ::close(ready[0]);
            const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            if (descriptor < 0 || ::flock(descriptor, LOCK_EX) != 0) {
                ::_exit(1);
            }
            (void)!::write(ready[1], "x", 1);
            ::raise(SIGSTOP);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char byte = 0;
        fIsHolding = fPid > 0 && ::read(ready[0], &byte, 1) == 1 && waitForProcessState(fPid, 'T');
        ::close(ready[0]);
    }
    ~StoppedHolder() { release(); }
    // Ends the holder, which frees its lock.
    void release()
    {
        if (fPid > 0) {
            ::kill(fPid, SIGKILL);
            ::waitpid(fPid, nullptr, 0);
            fPid = 0;
        }
    }
    pid_t pid() const { return fPid; }
    bool isHolding() const { return fIsHolding; }
    StoppedHolder(const StoppedHolder&) = delete;
    StoppedHolder& operator=(const StoppedHolder&) = delete;

private:
    pid_t fPid = 0;
    bool fIsHolding = false;
};

} // namespace VtlTest

#endif
