#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "ProcessStateSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlMacLinProcess.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::processState;
using VtlTest::TempDir;
using VtlTest::TempHome;

namespace {

// The folder's lock kept by another open description of it (flock tells them apart as it tells two
// processes apart), with the bound set to the given milliseconds; both end with the object.
class LockKeptByAnother {
public:
    LockKeptByAnother(const std::string& folder, long long boundMilliseconds)
        : fIsBoundSet(Limits::set(Limit::MAX_FOLDER_LOCK_WAIT_MILLISECONDS, boundMilliseconds)),
          fDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        fIsHeld = fIsBoundSet && fDescriptor >= 0 && ::flock(fDescriptor, LOCK_EX) == 0;
    }
    ~LockKeptByAnother()
    {
        release();
        Limits::reset();
    }
    LockKeptByAnother(const LockKeptByAnother&) = delete;
    LockKeptByAnother& operator=(const LockKeptByAnother&) = delete;
    bool isHeld() const { return fIsHeld; }
    void release()
    {
        if (fDescriptor >= 0) {
            ::close(fDescriptor);
            fDescriptor = -1;
        }
    }

private:
    bool fIsBoundSet;
    int fDescriptor;
    bool fIsHeld = false;
};

std::string makeScript(const TempDir& dir, const std::string& name, const std::string& body, mode_t mode = 0755)
{
    const std::string path = dir.file(name);
    VtlTest::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), mode);
    return path;
}

const std::string NAME = "net.vantrel.coordinator.test";

// The runtime keeps the folders it found for the life of the process: every case of this program
// shares one home, and each starts with an empty session folder.
void useFreshSessionFolder()
{
    static TempHome home;
    const std::string folder = InternalCoordinator::getSessionDataFolderPath();
    ASSERT_FALSE(folder.empty());
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(entry.path());
    }
}

} // namespace

TEST(Process, LaunchedProgramGetsItsArgumentsAndThePidFileGoesFirst)
{
    TempDir dir;
    const std::string out = dir.file("out");
    const std::string helper = makeScript(dir, "helper", "printf '%s|%s|%s' \"$0\" \"$1\" \"$2\" > \"$1\"\n");
    const std::string pidFile = dir.file("sibling.pid");
    VtlTest::writeFile(pidFile, std::to_string(VtlTest::endedProcessId()));
    LogCapture capture(3);

    ProcessId pid = Process::launchProcess({helper, out, "two words"}, pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(Dirs::exists(pidFile));
    EXPECT_TRUE(capture.contains("processPath = " + helper));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(VtlTest::readFile(out), helper + "|" + out + "|two words");
}

TEST(Process, ProgramThatCannotBeExecutedEndsWithStatus127)
{
    TempDir dir;
    const std::string notExecutable = makeScript(dir, "plain", "exit 0\n", 0644);
    ProcessId pid = Process::launchProcess({notExecutable}, dir.file("x.pid"));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(Process, MissingProgramOrEmptyListStartsNothing)
{
    TempDir dir;
    const std::string pidFile = dir.file("sibling.pid");
    VtlTest::writeFile(pidFile, std::to_string(VtlTest::endedProcessId()));
    LogCapture capture(2);

    EXPECT_EQ(Process::launchProcess({}, pidFile), 0);
    EXPECT_TRUE(capture.contains("VERIFY failed: '! launchArgs.empty()' evaluates to false"));
    EXPECT_TRUE(Dirs::exists(pidFile)) << "an empty list deletes nothing";

    EXPECT_EQ(Process::launchProcess({dir.file("missing"), "arg"}, pidFile), 0);
    EXPECT_TRUE(capture.contains("does not exist: processPath = " + dir.file("missing")));
    EXPECT_FALSE(Dirs::exists(pidFile));
}

TEST(Process, ThisProcessRunsAndKeepsItsPidFile)
{
    useFreshSessionFolder();
    const std::string pidFile = InternalCoordinator::getSessionDataFolderPath() + NAME + ".pid";
    VtlTest::writeFile(pidFile, std::to_string(Process::getMyProcessId()));
    EXPECT_EQ(Process::getMyProcessId(), ::getpid());
    EXPECT_TRUE(Process::isRunning(Process::getMyProcessId(), NAME));
    EXPECT_TRUE(Dirs::exists(pidFile));
}

TEST(Process, EndedChildIsNotRunningWhetherReapedOrNot)
{
    useFreshSessionFolder();
    TempDir dir;
    const std::string folder = InternalCoordinator::getSessionDataFolderPath();
    const std::string quick = makeScript(dir, "quick", "exit 3\n");
    LogCapture capture(3);

    // Ended but not yet reaped: a zombie still takes signal 0.
    ProcessId unreaped = Process::launchProcess({quick}, dir.file("a.pid"));
    ASSERT_GT(unreaped, 0);
    ASSERT_TRUE(VtlTest::waitForProcessState(unreaped, 'Z'));
    ASSERT_EQ(::kill(unreaped, 0), 0);
    VtlTest::writeFile(folder + NAME + ".pid", std::to_string(unreaped));
    EXPECT_FALSE(Process::isRunning(unreaped, NAME));
    EXPECT_FALSE(Dirs::exists(folder + NAME + ".pid"));
    EXPECT_TRUE(capture.contains("not running any more processId = " + std::to_string(unreaped) +
                                 ", coordinatorName = " + NAME));
    errno = 0;
    EXPECT_EQ(::waitpid(unreaped, nullptr, WNOHANG), -1) << "isRunning reaped it";
    EXPECT_EQ(errno, ECHILD);

    // Reaped already; with an empty name the file looked for is ".pid".
    ProcessId reaped = Process::launchProcess({quick}, dir.file("b.pid"));
    ASSERT_GT(reaped, 0);
    ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
    VtlTest::writeFile(folder + ".pid", std::to_string(reaped));
    capture.clear();
    EXPECT_FALSE(Process::isRunning(reaped, ""));
    EXPECT_FALSE(Dirs::exists(folder + ".pid"));
    EXPECT_TRUE(capture.contains("not running any more processId = " + std::to_string(reaped)));
    EXPECT_FALSE(capture.contains("coordinatorName"));
}

TEST(Process, RunningChildIsLeftAlone)
{
    useFreshSessionFolder();
    TempDir dir;
    const std::string sleeper = makeScript(dir, "sleeper", "exec sleep 30\n");
    ProcessId pid = Process::launchProcess({sleeper}, dir.file("s.pid"));
    ASSERT_GT(pid, 0);
    const std::string pidFile = InternalCoordinator::getSessionDataFolderPath() + NAME + ".pid";
    VtlTest::writeFile(pidFile, std::to_string(pid));
    EXPECT_TRUE(Process::isRunning(pid, NAME));
    EXPECT_TRUE(Dirs::exists(pidFile));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// A process-id file goes only while it names the process found ended: by then the name may be
// another live process's (a new main coordinator), whose file stays, also when a launch is about
// to start one more.
TEST(Process, AProcessIdFileGoesOnlyWhileItNamesTheEndedProcess)
{
    useFreshSessionFolder();
    TempDir dir;
    const std::string pidFile = InternalCoordinator::getSessionDataFolderPath() + NAME + ".pid";
    const ProcessId ended = VtlTest::endedProcessId();
    const std::string live = std::to_string(Process::getMyProcessId());
    struct Case {
        const char* name;
        std::string content;
        bool isRemoved;
    };
    const Case cases[] = {
        {"names the ended process", std::to_string(ended), true},
        {"names it with a line end", std::to_string(ended) + "\n", true},
        {"names a live process", live, false},
        {"names no process", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VtlTest::writeFile(pidFile, c.content);
        EXPECT_FALSE(Process::isRunning(ended, NAME));
        EXPECT_EQ(Dirs::exists(pidFile), !c.isRemoved);
        VtlTest::writeFile(pidFile, c.content);
        EXPECT_EQ(Process::removeProcessIdFile(pidFile, ended), c.isRemoved);
        EXPECT_EQ(Dirs::exists(pidFile), !c.isRemoved);
    }
    // A launch keeps a live owner's file (one it holds); its own process's file is removed by it
    // only, and with it its lock.
    const std::string quick = makeScript(dir, "quick", "exit 0\n");
    PreparedProcessIdFile prepared(InternalCoordinator::getSessionDataFolderPath());
    std::string problem;
    ASSERT_TRUE(prepared.publish(NAME + ".pid", problem)) << problem;
    EXPECT_EQ(Process::readLiveProcessIdFile(pidFile), Process::getMyProcessId());
    ProcessId pid = Process::launchProcess({quick}, pidFile);
    ASSERT_GT(pid, 0);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(VtlTest::readFile(pidFile), live);
    EXPECT_FALSE(Process::removeProcessIdFile(pidFile, pid));
    EXPECT_TRUE(Process::removeProcessIdFile(pidFile, Process::getMyProcessId()));
    EXPECT_FALSE(Dirs::exists(pidFile));
    // A file that names this process but that it does not hold is nobody's.
    VtlTest::writeFile(pidFile, live);
    EXPECT_EQ(Process::readLiveProcessIdFile(pidFile), 0);
}

// A coordinator lives while it holds its process-id file, whatever the id it names does: once it
// has ended (killed, and a zombie still) its file is nobody's and goes, and so does a file that
// names a running process of another program. Whether a process runs keeps its own answer.
TEST(Process, ACoordinatorLivesWhileItHoldsItsProcessIdFile)
{
    useFreshSessionFolder();
    const std::string folder = InternalCoordinator::getSessionDataFolderPath();
    const std::string pidFile = folder + NAME + ".pid";
    int published[2];
    ASSERT_EQ(::pipe(published), 0);
    VtlTest::UnreapingParent parent([&] {
        ::close(published[0]);
        PreparedProcessIdFile prepared(folder);
        std::string problem;
        const char done = prepared.publish(NAME + ".pid", problem) ? 'y' : 'n';
        (void)!::write(published[1], &done, 1);
        for (;;) {
            ::pause();
        }
    });
    ::close(published[1]);
    char done = 0;
    ASSERT_EQ(::read(published[0], &done, 1), 1);
    ::close(published[0]);
    ASSERT_EQ(done, 'y');
    const pid_t coordinator = parent.child();
    EXPECT_EQ(Process::readLiveProcessIdFile(pidFile), coordinator);
    EXPECT_EQ(VtlTest::readFile(pidFile), std::to_string(coordinator));
    EXPECT_FALSE(Process::removeProcessIdFile(pidFile, coordinator)) << "a living coordinator's file stays";

    ASSERT_EQ(::kill(coordinator, SIGKILL), 0);
    ASSERT_TRUE(VtlTest::waitForProcessState(coordinator, 'Z'));
    EXPECT_EQ(Process::readLiveProcessIdFile(pidFile), 0);
    EXPECT_FALSE(Dirs::exists(pidFile)) << "an ended coordinator's file goes";

    TempDir dir;
    const std::string sleeper = makeScript(dir, "sleeper", "exec sleep 30\n");
    const ProcessId other = Process::launchProcess({sleeper}, dir.file("s.pid"));
    ASSERT_GT(other, 0);
    VtlTest::writeFile(pidFile, std::to_string(other));
    EXPECT_EQ(Process::readLiveProcessIdFile(pidFile), 0);
    EXPECT_FALSE(Dirs::exists(pidFile)) << "no coordinator holds it";
    EXPECT_TRUE(Process::isRunning(other, NAME));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// A lock that another process keeps (one that is stopped, say) holds nobody past its bound: the
// file is then kept, since nothing is removed without the lock, and the process goes on.
TEST(Process, AFolderLockKeptByAnotherIsWaitedForWithinItsBound)
{
    useFreshSessionFolder();
    const std::string folder = InternalCoordinator::getSessionDataFolderPath();
    const std::string pidFile = folder + NAME + ".pid";
    const std::string ended = std::to_string(VtlTest::endedProcessId());
    VtlTest::writeFile(pidFile, ended);
    LockKeptByAnother other(folder, 100);
    ASSERT_TRUE(other.isHeld());
    LogCapture capture(2);
    auto removal = std::async(std::launch::async, [&] { return Process::removeProcessIdFile(pidFile, std::stoi(ended)); });
    const bool isBack = removal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    other.release();
    ASSERT_TRUE(isBack) << "still waiting for the lock";
    EXPECT_FALSE(removal.get());
    EXPECT_EQ(VtlTest::readFile(pidFile), ended) << "kept: nothing goes without the lock";
    EXPECT_TRUE(capture.contains("is held by another process: folder lock wait in milliseconds past its limit of 100"));
    // Once it is free, the file of the ended process goes.
    EXPECT_TRUE(Process::removeProcessIdFile(pidFile, std::stoi(ended)));
    EXPECT_FALSE(Dirs::exists(pidFile));
}

// A launched child is known by its own end, not by its id: a process that is not a child this
// runtime launched (one that may have got the id of a child that ended) is never taken for it.
TEST(Process, ALaunchedChildIsKnownByItsEndNotByItsId)
{
    TempDir dir;
    // Reaped here first (a host), then by the system.
    for (bool isEmbedded : {true, false}) {
        SCOPED_TRACE(isEmbedded);
        ASSERT_TRUE(Process::init(isEmbedded));
        const std::string sleeper = makeScript(dir, "sleeper", "exec sleep 30\n");
        ProcessId child = Process::launchProcess({sleeper}, dir.file("s.pid"));
        ASSERT_GT(child, 0);
        EXPECT_TRUE(Process::isLaunchedChildRunning(child));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        EXPECT_TRUE(VtlTest::repeatUntil([&] { return !Process::isLaunchedChildRunning(child); },
                                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }));
        EXPECT_FALSE(Process::isLaunchedChildRunning(child)) << "an ended child stays ended";
        // Live processes that this runtime did not launch.
        EXPECT_FALSE(Process::isLaunchedChildRunning(Process::getMyProcessId()));
        pid_t other = ::fork();
        if (other == 0) {
            ::pause();
            ::_exit(0);
        }
        ASSERT_GT(other, 0);
        EXPECT_TRUE(Process::isRunning(other, ""));
        EXPECT_FALSE(Process::isLaunchedChildRunning(other));
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
    }
    ::signal(SIGCHLD, SIG_DFL);
}

TEST(Process, IdsThatNameNoSingleProcess)
{
    useFreshSessionFolder();
    const std::string pidFile = InternalCoordinator::getSessionDataFolderPath() + NAME + ".pid";
    LogCapture capture(2);
    EXPECT_FALSE(Process::isRunning(0, NAME));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'processId != 0' evaluates to false"));

    // -1 would ask about every process this user may signal.
    VtlTest::writeFile(pidFile, "-1");
    EXPECT_FALSE(Process::isRunning(-1, NAME));
    EXPECT_FALSE(Dirs::exists(pidFile));
}

TEST(Process, ChildrenLeaveNoZombiesOutsideAHost)
{
    TempDir dir;
    // The other cases of this process reap their children themselves.
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &previous), 0);
    struct Restore {
        const struct sigaction& fPrevious;
        ~Restore() { ::sigaction(SIGCHLD, &fPrevious, nullptr); }
    } restore{previous};
    ASSERT_TRUE(Process::init(false));
    const std::string quick = makeScript(dir, "quick", "exit 0\n");
    ProcessId pid = Process::launchProcess({quick}, dir.file("q.pid"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(VtlTest::waitForProcessState(pid, 0)) << "the system reaps it";

    // A write to a pipe without reader fails instead of ending the process.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

TEST(Process, EmbeddedRuntimeLeavesChildrenToTheHost)
{
    TempDir dir;
    ASSERT_TRUE(Process::init(true));
    const std::string quick = makeScript(dir, "quick", "exit 0\n");
    ProcessId pid = Process::launchProcess({quick}, dir.file("q.pid"));
    ASSERT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid) << "the exit status is still there to collect";
}

// The host application's own children are the host's to reap: asking whether one runs leaves its
// exit status to the host.
TEST(Process, HostChildrenAreNotReaped)
{
    useFreshSessionFolder();
    LogCapture capture(0);
    pid_t hostChild = ::fork();
    if (hostChild == 0) {
        ::_exit(7);
    }
    ASSERT_GT(hostChild, 0);
    ASSERT_TRUE(VtlTest::waitForProcessState(hostChild, 'Z'));
    Process::isRunning(hostChild, NAME);
    int status = 0;
    ASSERT_EQ(::waitpid(hostChild, &status, 0), hostChild) << "the host lost its child's exit status";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

// The long-lived child gets standard input, output and error, and none of the host's other files
// or sockets.
TEST(Process, LaunchedChildInheritsNoOtherDescriptors)
{
    useFreshSessionFolder();
    TempDir dir;
    // Opened without close-on-exec, as a host's file or listening socket may be.
    int inheritable = ::open(dir.file("held").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(inheritable, 3);
    const std::string out = dir.file("out");
    const std::string probe = makeScript(
        dir, "probe", "if [ -e /proc/self/fd/" + std::to_string(inheritable) + " ]; then echo open > \"$1\"; else echo closed > \"$1\"; fi\n");
    ProcessId pid = Process::launchProcess({probe, out}, dir.file("p.pid"));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(VtlTest::readFile(out), "closed\n");
    ::close(inheritable);
}

// A coordinator that a test starts with its temporary home ends with that home (a failed assertion
// returns from the test, so the home ends then too): the suite leaves no process behind.
TEST(TestHomes, ACoordinatorStartedInATestHomeEndsWithIt)
{
    ProcessId pid = 0;
    {
        TempHome home;
        pid = Process::launchProcess({VTL_VANTREL_EXE, "-n", "net.vantrel.coordinator.leftover"}, home.home() + "/x.pid");
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (VtlTest::coordinatorsOfHomes(home.home()).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(VtlTest::coordinatorsOfHomes(home.home()), std::vector<pid_t>{static_cast<pid_t>(pid)});
    }
    const char state = processState(pid);
    EXPECT_TRUE(state == 0 || state == 'Z') << "process " << pid << " still runs in state " << state;
    ::waitpid(pid, nullptr, WNOHANG);
}

// A holder that keeps a folder's lock past the bound costs that bound once: while it still holds
// the lock, later calls only try it; a lock of the loop (no wait) never waits. Who holds it is
// told where the system knows. Once the lock is free it is taken again.
TEST(Process, AFolderLockHolderCostsTheBoundOnce)
{
    useFreshSessionFolder();
    const std::string folder = InternalCoordinator::getSessionDataFolderPath();
    const std::string pidFile = folder + NAME + ".pid";
    const ProcessId ended = VtlTest::endedProcessId();
    VtlTest::writeFile(pidFile, std::to_string(ended));
    const auto bound = std::chrono::milliseconds(1000);
    LockKeptByAnother other(folder, bound.count());
    ASSERT_TRUE(other.isHeld());
    LogCapture capture(2);
    auto timed = [](const std::function<void()>& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - start;
    };
    const auto first = timed([&] { EXPECT_FALSE(Process::removeProcessIdFile(pidFile, ended)); });
    EXPECT_GE(first, bound);
    const auto second = timed([&] { EXPECT_FALSE(Process::removeProcessIdFile(pidFile, ended)); });
    EXPECT_LT(second, bound) << "the bound was paid again for the same holder";
    const auto third = timed([&] {
        FolderLock lock(folder);
        EXPECT_FALSE(lock.isLocked());
        EXPECT_TRUE(lock.isHeldByAnother());
        EXPECT_EQ(lock.describeHeldByAnother(), "the folder " + folder.substr(0, folder.size() - 1) +
                                                    " is locked by another process (process " +
                                                    std::to_string(::getpid()) + ")");
    });
    EXPECT_LT(third, bound) << "the bound was paid again for the same holder";
    const auto untried = timed([&] { EXPECT_TRUE(FolderLock(folder, FolderLockWait::None).isHeldByAnother()); });
    EXPECT_LT(untried, bound) << "a lock that is not waited for was waited for";
    EXPECT_EQ(capture.count("is held by another process: folder lock wait in milliseconds past its limit of 1000"), 1u);
    EXPECT_EQ(VtlTest::readFile(pidFile), std::to_string(ended)) << "kept: nothing goes without the lock";

    other.release();
    EXPECT_TRUE(Process::removeProcessIdFile(pidFile, ended, FolderLockWait::None));
    EXPECT_FALSE(Dirs::exists(pidFile));
}

// A process that has ended but that its parent has not reaped (a zombie) is not running, and a
// process-id file that names it goes.
TEST(Process, AZombieOfAnotherParentIsNotRunning)
{
    useFreshSessionFolder();
    const std::string pidFile = InternalCoordinator::getSessionDataFolderPath() + NAME + ".pid";
    // The child's child ends; the child (its parent) does not reap it.
    VtlTest::UnreapingParent parent([] { ::_exit(0); });
    const pid_t zombie = parent.child();
    ASSERT_GT(zombie, 0);
    ASSERT_TRUE(VtlTest::waitForProcessState(zombie, 'Z'));
    ASSERT_EQ(::kill(zombie, 0), 0) << "a zombie still takes signal 0";
    VtlTest::writeFile(pidFile, std::to_string(zombie));
    EXPECT_FALSE(Process::isRunning(zombie, NAME));
    EXPECT_FALSE(Dirs::exists(pidFile));
    EXPECT_EQ(processState(zombie), 'Z') << "it was not ours to reap";
}
