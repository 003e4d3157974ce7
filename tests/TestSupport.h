#ifndef VTL_TEST_SUPPORT_H
#define VTL_TEST_SUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SharedSupport.h"

namespace VtlTest {

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    // A fresh folder inside the given one (made when missing).
    explicit TempDir(const std::string& parent);
    ~TempDir();
    const std::string& path() const { return fPath; }  // no trailing slash
    std::string file(const std::string& name) const { return fPath + "/" + name; }

private:
    std::string fPath;
};

// Points HOME, XDG_DATA_HOME and TMPDIR at a fresh temporary folder for the life of the process'
// test: construct it before the first call that caches a folder. The folder lies under the suite's
// folder of homes; when the test ends, also by a failed assertion, every coordinator process that
// runs with this home (a sibling the test launched) is ended by its process id.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string& home() const { return fDir.path(); }

private:
    // What the variables were before, put back at the end: later tests of this process must not
    // find them naming a folder that is gone.
    struct SavedVariable {
        const char* fName;
        bool fWasSet;
        std::string fValue;
    };
    std::vector<SavedVariable> fSaved;
    TempDir fDir;
};

// Script errors are logged into the file while it lives; then the switch and the file it found
// are put back.
class ScriptErrorLog {
public:
    explicit ScriptErrorLog(const std::string& path);
    ~ScriptErrorLog();
    ScriptErrorLog(const ScriptErrorLog&) = delete;
    ScriptErrorLog& operator=(const ScriptErrorLog&) = delete;
    // What has been logged so far.
    std::string text() const { return readFile(fPath); }

private:
    std::string fPath;
    bool fWasLogging;
    std::string fPreviousPath;
};

// The folder under which every TempHome of this suite lies.
std::string suiteHomesFolder();
// HOME of every test program until a TempHome gives it one of its own: it stays empty (the
// suite's last check looks), so that no test writes into the home of whoever runs the suite.
std::string sharedHomeFolder();
// The ids of the coordinator processes (the Vantrel and VantrelHost programs) whose HOME is the
// folder or lies under it, this process excluded.
std::vector<pid_t> coordinatorsOfHomes(const std::string& homeOrFolder);
// Ends the processes: SIGTERM, then SIGKILL to those still there after the grace time. Children
// of this process are reaped.
void endProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

// A program started with its output in two files.
struct Child {
    pid_t pid = 0; // 0 when it did not start
    int stdinWrite = -1; // the writing end of its standard input, when that is a pipe
    std::string outPath;
    std::string errPath;
};

// How a child starts besides its arguments: its standard input from the file, or (isStdinPipe) a
// pipe that stays open until closeStdin; its environment ("NAME=value" entries; this process's
// when empty) and its current folder (this process's when empty).
struct ChildStart {
    std::string inPath = "/dev/null";
    bool isStdinPipe = false;
    std::vector<std::string> environment;
    std::string folder;
};

// Starts the program (the first argument, a path) with its output in the two files.
Child startChild(std::vector<std::string> args, const std::string& outPath, const std::string& errPath,
                 const ChildStart& start = {});
void closeStdin(Child& child);
// The exit status, its standard input closed first; -1 when the child did not end by the limit
// (it is then killed).
int waitForExit(Child& child, std::chrono::seconds limit);
// Whether the file has some content by the limit.
bool waitForFile(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60));
// This process's environment with the changes: variables set ("NAME=value") or removed ("NAME").
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

// The piece written count times in a row (long chains, floods).
inline std::string repeated(const std::string& piece, size_t count)
{
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// A run of the host program (VantrelHost) to its end, its standard input read from the file; one
// still running at the limit is ended.
struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
};
HostRun runHost(const TempHome& home, const std::vector<std::string>& args, const std::string& inPath = "/dev/null",
                std::chrono::seconds limit = std::chrono::seconds(60));

// Repeats the step until the condition holds; whether it holds by the limit. A test waits for a
// condition, never for a number of passes or a sleep: builds of other speeds run through those
// before (or long after) what they stand for has happened.
template <typename Condition, typename Step>
bool repeatUntil(Condition condition, Step step, std::chrono::milliseconds limit = std::chrono::milliseconds(30000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        step();
    }
    return true;
}

// The process's resident memory in bytes.
size_t residentBytes();

// Runs the function on a new thread with a stack of the given size (a host's thread may have no
// more than 512 KiB) and waits for it.
void runOnSmallStack(const std::function<void()>& function, size_t stackSize = 512 * 1024);

// Something (a file, folder, link or pipe) is at the path; links are not followed.
bool pathExists(const std::string& path);

// Makes a named pipe at the path and opens its reading end without waiting for a writer (not
// inherited); the descriptor, or -1 when either failed.
int openFifoReader(const std::string& path);

// Watches a call that must not wait on opening the named pipe at the path (for writing, or with
// isReaderWatched for reading): when the call has not returned by the deadline (finish not called),
// the pipe's other end is opened (and a written pipe drained) until finish, so that the call
// returns and the test can fail rather than hang.
class PipeWatch {
public:
    PipeWatch(const std::string& fifoPath, std::chrono::milliseconds deadline, bool isReaderWatched = false);
    ~PipeWatch();
    PipeWatch(const PipeWatch&) = delete;
    PipeWatch& operator=(const PipeWatch&) = delete;
    // Ends the watch; true when the call returned by the deadline, without the pipe opened.
    bool finish();

private:
    struct State;
    std::unique_ptr<State> fState;
};

// The id of a process that has ended and been reaped: it names no process now.
pid_t endedProcessId();

// A process-id file as a living coordinator keeps it: it names the process and its lock is held
// while the object lives (a file that nobody holds is a coordinator's that has ended).
class HeldPidFile {
public:
    HeldPidFile(const std::string& path, pid_t pid);
    ~HeldPidFile();
    HeldPidFile(const HeldPidFile&) = delete;
    HeldPidFile& operator=(const HeldPidFile&) = delete;
    bool isHeld() const { return fDescriptor >= 0; }

private:
    int fDescriptor = -1;
};

// Runs the body in a forked copy of this process, so that it starts from the statics the test has
// now and leaves them untouched, and gives back the text the body returned ("child failed" when
// the child did not end normally).
std::string runInChild(const std::function<std::string()>& body);

// Runs the openssl command-line tool (no shell) with standard input from a file (or nothing) and
// standard output into a file; its exit status, or -1 when it could not run.
int runOpenssl(const std::vector<std::string>& args, const std::string& inPath, const std::string& outPath);

} // namespace VtlTest

#endif
