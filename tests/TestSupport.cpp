/*
 * Gives tests temporary folders and homes, runs child processes and threads under set conditions,
 * and finds and ends coordinators that still run in a test home. A static initializer moves HOME
 * to a suite folder before main; TempHome then puts a folder of its own in its place and, when
 * destroyed, ends the coordinators started there and restores the variables. Children go through
 * startChild, then waitForExit, then a read of their output files, as runHost does. The
 * environment is process-wide, so helpers that read it see whatever TempHome is in force.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <thread>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMNode.h"

extern char** environ;

namespace VtlTest {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vtltest-XXXXXX").string();
    // mkdtemp replaces the six X in the string's own buffer, so the pattern becomes the real path
    // of the new folder.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    fPath = pattern;
}

TempDir::TempDir(const std::string& parent)
{
    std::filesystem::create_directories(parent);
    std::string pattern = parent + "/vtltest-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    fPath = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
}

std::string suiteHomesFolder()
{
#ifdef VTL_TEST_HOMES_DIR
    return VTL_TEST_HOMES_DIR;
#else
    return (std::filesystem::temp_directory_path() / "vtltest-homes").string();
#endif
}

std::string sharedHomeFolder()
{
    return suiteHomesFolder() + "/no-home-of-its-own";
}

namespace {

// Before any test runs, the home of every test program is one folder of the suite, and the XDG
// folders follow it (as on an account that sets none, so that a child given another HOME has its
// folders there): a test that reaches the data folder without a TempHome writes there, never into
// the home of whoever runs the suite, and the suite's last check finds what it wrote.
[[maybe_unused]] const bool gIsRunnersHomeAvoided = [] {
    const std::string home = sharedHomeFolder();
    std::error_code ignored;
    std::filesystem::create_directories(home, ignored);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        ::unsetenv(name);
    }
    return true;
}();

} // namespace

namespace {

std::string readProcFile(pid_t pid, const char* name)
{
    // Files under /proc report size 0, so the content is streamed to its end. A process that has
    // gone, or may not be read, gives an empty string.
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool isCoordinatorProgram(pid_t pid)
{
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminating zero, so the returned length sets the string's size. A link
    // that cannot be read makes the answer false.
    ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
        return false;
    }
    std::string exe(target, static_cast<size_t>(length));
    // Linux adds this suffix to the link once the program file has been removed or replaced;
    // "/bin/Vantrel (deleted)" must still be recognised as "Vantrel".
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
        exe.resize(exe.size() - deleted.size());
    }
    const std::string name = exe.substr(exe.rfind('/') + 1);
    return name == "Vantrel" || name == "VantrelHost";
}

// Ended and reaped, or a zombie that is not ours to reap.
bool isGone(pid_t pid)
{
    // waitpid returns the pid only for an ended child of this process, and reaps it. For any other
    // process it fails, and /proc decides: no stat file means gone.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        return true;
    }
    const std::string stat = readProcFile(pid, "stat");
    if (stat.empty()) {
        return true;
    }
    // The program name stands in parentheses and may itself contain one, so the last ")" is
    // searched. In "42 (Vantrel) Z 1" it is at index 11, and the state letter two further on, at
    // 13.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

} // namespace

// Finds coordinators by the HOME in the environment they were started with, as /proc shows it.
// Given one home it finds that home's coordinators; given a parent folder, those of the homes
// below it.
std::vector<pid_t> coordinatorsOfHomes(const std::string& homeOrFolder)
{
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return pids;
    }
    const std::string prefix = "HOME=" + homeOrFolder;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are numbers to their last character are processes: "self" gives 0, and
        // "12x" leaves end on the x. This process is left out, so that endProcesses() never
        // signals the test program through this list.
        if (pid <= 0 || *end != '\0' || pid == ::getpid() || !isCoordinatorProgram(static_cast<pid_t>(pid))) {
            continue;
        }
        const std::string environment = readProcFile(static_cast<pid_t>(pid), "environ");
        for (size_t start = 0; start < environment.size();) {
            size_t stop = environment.find('\0', start);
            if (stop == std::string::npos) {
                stop = environment.size();
            }
            const std::string variable = environment.substr(start, stop - start);
            // The match must end at the value's end or at a slash: for "/t/a", both "HOME=/t/a"
            // and "HOME=/t/a/x" match, but "HOME=/t/ab" does not.
            if (variable.compare(0, prefix.size(), prefix) == 0 &&
                (variable.size() == prefix.size() || variable[prefix.size()] == '/')) {
                if (!isGone(static_cast<pid_t>(pid))) {
                    pids.push_back(static_cast<pid_t>(pid));
                }
                break;
            }
            start = stop + 1;
        }
    }
    ::closedir(proc);
    return pids;
}

void endProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds grace)
{
    // All are asked to end before any is waited for, so they shut down side by side within one
    // shared grace period.
    for (pid_t pid : pids) {
        ::kill(pid, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (pid_t pid : pids) {
        while (!isGone(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Whatever outlived the grace period is killed, with up to 5 seconds of its own to
        // disappear. The limit keeps a process that cannot be ended from hanging the tests.
        if (!isGone(pid)) {
            ::kill(pid, SIGKILL);
            const auto killDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!isGone(pid) && std::chrono::steady_clock::now() < killDeadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
}

// The body runs before the members are destroyed, so the coordinators are ended while their home
// folder still exists and cannot write into it during its removal.
TempHome::~TempHome()
{
    endProcesses(coordinatorsOfHomes(home()));
    for (const SavedVariable& saved : fSaved) {
        if (saved.fWasSet) {
            ::setenv(saved.fName, saved.fValue.c_str(), 1);
        } else {
            ::unsetenv(saved.fName);
        }
    }
}

TempHome::TempHome() : fDir(suiteHomesFolder())
{
    for (const char* name : {"HOME", "XDG_DATA_HOME", "TMPDIR"}) {
        const char* value = ::getenv(name);
        // Unset and empty are kept apart, because the destructor must unset the one and set the
        // other back to an empty string.
        fSaved.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
    ::setenv("HOME", fDir.path().c_str(), 1);
    std::string data = fDir.path() + "/.local/share";
    std::filesystem::create_directories(data);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    std::string tmp = fDir.path() + "/tmp";
    std::filesystem::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
}

// The old settings are read in the initializer list, before the body overwrites them; the
// destructor puts them back.
ScriptErrorLog::ScriptErrorLog(const std::string& path)
    : fPath(path), fWasLogging(Vtl::OMNode::getLogScriptErrors()), fPreviousPath(Vtl::OMNode::getScriptErrorLogFile())
{
    Vtl::OMNode::setLogScriptErrors(true);
    Vtl::OMNode::setScriptErrorLogFile(fPath);
}

ScriptErrorLog::~ScriptErrorLog()
{
    Vtl::OMNode::setLogScriptErrors(fWasLogging);
    Vtl::OMNode::setScriptErrorLogFile(fPreviousPath);
}

bool pathExists(const std::string& path)
{
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // missing.
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// O_NONBLOCK lets the open return although no writer is there yet. A path that already exists
// makes mkfifo fail and gives -1.
int openFifoReader(const std::string& path)
{
    return ::mkfifo(path.c_str(), 0600) == 0 ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
}

struct PipeWatch::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool isFinished = false; // guarded by the mutex
    // Set once the deadline has passed and the watcher could open the pipe, which means that it
    // had to step in.
    std::atomic<bool> isOpened{false};
    std::thread watcher;
};

PipeWatch::PipeWatch(const std::string& fifoPath, std::chrono::milliseconds deadline, bool isReaderWatched)
    : fState(new State)
{
    // The thread works on the State by reference. That holds because the destructor calls
    // finish(), which joins the thread before the members go.
    State& state = *fState;
    state.watcher = std::thread([&state, fifoPath, deadline, isReaderWatched]() {
        std::unique_lock<std::mutex> lock(state.mutex);
        // The flag is tested before the first wait too, so a finish() that came before the thread
        // got here is not missed.
        if (state.changed.wait_for(lock, deadline, [&state]() { return state.isFinished; })) {
            return;
        }
        // A reader waiting in its open counts as the pipe's reader, so the writing end opens; it
        // closes at once, so that the reader's reads end rather than wait for text.
        int fd = ::open(fifoPath.c_str(), (isReaderWatched ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
        // A non-blocking open for writing fails when no reader has the FIFO open, so a watched
        // reader sets this only if it is still there. An open for reading succeeds without a
        // writer.
        state.isOpened = fd >= 0;
        if (fd >= 0 && isReaderWatched) {
            ::close(fd);
            fd = -1;
        }
        // Drained, so that the writer never waits on a full pipe either.
        char buffer[4096];
        // This wait doubles as the pause between drains. It releases the mutex, so finish() can
        // set the flag, and its notification ends the pause early.
        while (!state.changed.wait_for(lock, std::chrono::milliseconds(10), [&state]() { return state.isFinished; })) {
            while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
}

PipeWatch::~PipeWatch()
{
    finish();
}

// True when the watcher never had to open the pipe. The flag is set under the mutex, but the mutex
// is released before the join, as the watcher needs it to wake. Further calls skip the join and
// give the same answer.
bool PipeWatch::finish()
{
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        fState->isFinished = true;
    }
    fState->changed.notify_all();
    if (fState->watcher.joinable()) {
        fState->watcher.join();
    }
    return !fState->isOpened;
}

// The child is reaped before its number is returned, so the number does not even name a zombie.
pid_t endedProcessId()
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return pid;
}

HeldPidFile::HeldPidFile(const std::string& path, pid_t pid)
{
    // A new file, as a coordinator publishes it: the lock of the one it replaces stays with that.
    ::unlink(path.c_str());
    writeFile(path, std::to_string(pid));
    // The lock belongs to this open file description and lasts until it is closed. It is taken
    // without waiting; if that fails, -1 marks that nothing is held.
    fDescriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fDescriptor >= 0 && ::flock(fDescriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(fDescriptor);
        fDescriptor = -1;
    }
}

// Closing the descriptor releases the lock, but the file stays with its pid in it.
HeldPidFile::~HeldPidFile()
{
    if (fDescriptor >= 0) {
        ::close(fDescriptor);
    }
}

// Runs the body in a forked copy, so what it changes in memory does not reach the test, and sends
// its text back through a pipe. The child leaves by _exit, which skips exit handlers and static
// destructors inherited from the test program.
std::string runInChild(const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        return "child failed";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text = body();
        size_t done = 0;
        while (done < text.size()) {
            ssize_t count = ::write(fds[1], text.data() + done, text.size() - done);
            if (count <= 0) {
                break;
            }
            done += static_cast<size_t>(count);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t count;
    // The reading comes before waitpid: a child with more text than the pipe holds would otherwise
    // block in write while the parent waits for its end. Closing the parent's writing end above is
    // what lets this loop see the end.
    while ((count = ::read(fds[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(count));
    }
    ::close(fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed";
    }
    return text;
}

// The function is passed by address rather than copied, which is valid because the join keeps this
// call, and so the reference, alive until the thread has ended.
void runOnSmallStack(const std::function<void()>& function, size_t stackSize)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, stackSize) != 0) {
        throw std::runtime_error("cannot set the stack size");
    }
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    int result = pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&function));
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        throw std::runtime_error("cannot start the thread");
    }
    pthread_join(thread, nullptr);
}

Child startChild(std::vector<std::string> args, const std::string& outPath, const std::string& errPath,
                 const ChildStart& start)
{
    Child child;
    child.outPath = outPath;
    child.errPath = errPath;
    // argv points into args, the function's own copy, so the strings must stay unchanged until the
    // spawn. The null pointer ends the list, as exec requires.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = start.environment;
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both ends close on exec, while the duplicate on descriptor 0 stays open. The child thus
    // holds no writing end of its own, which would keep it from ever seeing the end of its input.
    if (start.isStdinPipe && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, start.inPath.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in order, so relative input and output paths are resolved in the parent's
    // folder, before the change. A relative program path is looked up after it.
    if (!start.folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, start.folder.c_str());
    }
    // An empty environment in start means that the child inherits this process's current one, not
    // that it gets none.
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(),
                    start.environment.empty() ? environ : envp.data()) != 0) {
        child.pid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the reading end and passes the writing end to the Child, where closeStdin()
    // closes it.
    if (pipeFds[0] >= 0) {
        ::close(pipeFds[0]);
        child.stdinWrite = pipeFds[1];
    }
    return child;
}

void closeStdin(Child& child)
{
    if (child.stdinWrite >= 0) {
        ::close(child.stdinWrite);
        child.stdinWrite = -1;
    }
}

// Closes the input first, so that a child reading to its end can finish. An exit gives its status,
// a signal 128 plus its number (SIGTERM, 15, gives 143). At the limit the child is killed and
// reaped, and the result is -1.
int waitForExit(Child& child, std::chrono::seconds limit)
{
    closeStdin(child);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    return -1;
}

// An empty file counts as not there yet. The first content seen ends the wait, so the writer may
// still be adding to it.
bool waitForFile(const std::string& path, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readFile(path).empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A change "NAME=value" replaces or adds the variable; a bare "NAME" removes it. With "A=1" and
// "B", the environment "A=0", "B=2", "C=3" becomes "C=3", "A=1".
std::vector<std::string> environmentWith(const std::vector<std::string>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool isChanged = false;
        for (const std::string& change : changes) {
            const std::string name = change.substr(0, change.find('='));
            // The "=" is part of the comparison, so a change to HOME leaves a variable such as
            // HOMEPAGE alone.
            isChanged = isChanged || text.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!isChanged) {
            result.push_back(text);
        }
    }
    for (const std::string& change : changes) {
        if (change.find('=') != std::string::npos) {
            result.push_back(change);
        }
    }
    return result;
}

// Looks the program up in PATH and waits without a time limit. An empty path stands for /dev/null,
// and the error output goes where the test's own goes. A failed start or an end by a signal gives
// -1.
int runOpenssl(const std::vector<std::string>& args, const std::string& inPath, const std::string& outPath)
{
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.empty() ? "/dev/null" : inPath.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The second number in statm is the resident size in pages: 1500 pages of 4096 bytes give 6144000.
// If it cannot be read, the result is 0.
size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The home argument only places the output files; the child takes HOME from the current
// environment, so that TempHome must be the one in force.
HostRun runHost(const TempHome& home, const std::vector<std::string>& args, const std::string& inPath,
                std::chrono::seconds limit)
{
    HostRun run;
    std::vector<std::string> argStrings{VTL_HOST_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    ChildStart start;
    start.inPath = inPath;
    // The library keeps a few tables for the life of the process by design; unloading it at the end
    // (as the host program does) leaves them to the leak checker.
    start.environment = environmentWith({"ASAN_OPTIONS=detect_leaks=0"});
    Child child = startChild(argStrings, home.home() + "/host.out", home.home() + "/host.err", start);
    // A pid of 0 marks a failed start and must not reach waitForExit(), since waitpid and kill
    // take 0 as the caller's whole process group.
    if (child.pid == 0) {
        return run;
    }
    run.status = waitForExit(child, limit);
    run.out = readFile(child.outPath);
    run.err = readFile(child.errPath);
    return run;
}

} // namespace VtlTest
