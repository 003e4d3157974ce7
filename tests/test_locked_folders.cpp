#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TestPaths.h"
#include "ProcessStateSupport.h"
#include "TestSupport.h"

using VtlTest::Child;
using VtlTest::TempHome;
using VtlTest::processState;
using VtlTest::StoppedHolder;

namespace {

const std::string MAIN_NAME = "net.vantrel.coordinator.main";
// The folder locks' bound in these tests.
constexpr long BOUND_MILLISECONDS = 1000;

std::string sessionDataFolder(const TempHome& home)
{
    return home.home() + "/.local/share/net.vantrel/SessionData/";
}

std::string pipeFolder(const TempHome& home)
{
    return home.home() + "/.local/share/net.vantrel/NamedPipes/";
}

void writeConfig(const TempHome& home, const std::string& text)
{
    const std::string configFolder = home.home() + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(configFolder);
    VtlTest::writeFile(configFolder + "/config.ini", "[config]\n" + text);
}

Child startVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag,
                   bool isStdinPipe = false)
{
    std::vector<std::string> argStrings{VTL_VANTREL_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    VtlTest::ChildStart start;
    start.isStdinPipe = isStdinPipe;
    start.environment = VtlTest::environmentWith({});
    return VtlTest::startChild(argStrings, home.home() + "/" + tag + ".out", home.home() + "/" + tag + ".err", start);
}

pid_t publishedPid(const TempHome& home, const std::string& name)
{
    const std::string text = VtlTest::readFile(sessionDataFolder(home) + name + ".pid");
    const bool isNumber = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    return isNumber ? static_cast<pid_t>(std::stol(text)) : 0;
}

bool waitForPublished(const TempHome& home, const std::string& name, pid_t pid)
{
    return VtlTest::repeatUntil([&] { return publishedPid(home, name) == pid; },
                                [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
                                std::chrono::milliseconds(60000));
}

// The run of a script to its end, with how long it took.
struct TimedRun {
    pid_t pid = 0;
    int status = -1;
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

TimedRun runScript(const TempHome& home, const std::vector<std::string>& args, const std::string& tag)
{
    TimedRun run;
    const auto start = std::chrono::steady_clock::now();
    Child child = startVantrel(home, args, tag);
    run.pid = child.pid;
    run.status = VtlTest::waitForExit(child, std::chrono::seconds(120));
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    run.out = VtlTest::readFile(child.outPath);
    run.err = VtlTest::readFile(child.errPath);
    return run;
}

std::vector<pid_t> sorted(std::vector<pid_t> pids)
{
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The home of a request for target.c through an on-demand main ("ask.vql"), with target.c started:
// the main started on demand stays until the test has seen it.
Child startAskedTarget(const TempHome& home)
{
    writeConfig(home, "onDemandIdleMicroseconds = 600000000\n");
    VtlTest::writeFile(home.home() + "/ask.vql", "stdOut(eval('1 + 1', 'vtl:///target.c/default', 20000));\n");
    return startVantrel(home, {"-n", "target.c"}, "target");
}

} // namespace

// A process that holds the session folder's lock and is stopped does not stall the coordinators
// that run: a request between them is answered in its usual time, again and again (their loops
// look at their process-id files without the lock). A new start is answered, or ends with one line
// that names the holder, within the bound and its usual time; nothing is removed, and the main
// stays the one main.
TEST(LockedFolders, AStoppedHolderOfTheSessionFolderStallsNoCoordinator)
{
    TempHome home;
    writeConfig(home, "maxFolderLockWaitMilliseconds = " + std::to_string(BOUND_MILLISECONDS) + "\n");
    Child mainCoordinator = startVantrel(home, {}, "main");
    ASSERT_NE(mainCoordinator.pid, 0);
    ASSERT_TRUE(waitForPublished(home, MAIN_NAME, mainCoordinator.pid)) << VtlTest::readFile(mainCoordinator.errPath);
    Child target = startVantrel(home, {"-n", "target.c"}, "target");
    ASSERT_NE(target.pid, 0);
    ASSERT_TRUE(waitForPublished(home, "target.c", target.pid)) << VtlTest::readFile(target.errPath);
    VtlTest::writeFile(home.home() + "/wait-ask.vql",
                       "stdIn();\nstdOut(eval('1 + 1', 'vtl:///target.c/default', 10000));\n");
    VtlTest::writeFile(home.home() + "/add.vql", "stdOut(1 + 1);\n");
    // The first asks before the holder stops and the last after it has gone, to give the usual time;
    // the others while it holds the lock.
    const int requestCount = 5;
    std::vector<Child> requesters;
    for (int number = 0; number < requestCount; ++number) {
        const std::string name = "req" + std::to_string(number) + ".c";
        requesters.push_back(startVantrel(home, {"-n", name, "-f", home.home() + "/wait-ask.vql"}, name, true));
        const Child& requester = requesters.back();
        ASSERT_NE(requester.pid, 0);
        ASSERT_TRUE(waitForPublished(home, name, requester.pid)) << VtlTest::readFile(requester.errPath);
    }
    // The usual time of a start in this home, on this machine now.
    const TimedRun usual = runScript(home, {"-f", home.home() + "/add.vql"}, "usual");
    ASSERT_EQ(usual.status, 0) << usual.err;
    ASSERT_EQ(usual.out, "2");
    const std::vector<pid_t> running = sorted(VtlTest::coordinatorsOfHomes(home.home()));

    // A request between running coordinators, answered, and how long it took.
    auto ask = [&](Child& requester) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(::write(requester.stdinWrite, "go\n", 3), 3);
        const bool isAnswered = VtlTest::repeatUntil([&] { return !VtlTest::readFile(requester.outPath).empty(); },
                                                     [] { ::usleep(1000); }, std::chrono::milliseconds(60000));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        EXPECT_TRUE(isAnswered);
        EXPECT_EQ(VtlTest::waitForExit(requester, std::chrono::seconds(60)), 0) << VtlTest::readFile(requester.errPath);
        EXPECT_EQ(VtlTest::readFile(requester.outPath), "2") << VtlTest::readFile(requester.errPath);
        return took;
    };
    // The usual time of a request, on this machine now (a busy machine at a suite's start can
    // take most of a second for it).
    const auto usualAskBefore = ask(requesters[0]);

    StoppedHolder holder(sessionDataFolder(home));
    ASSERT_TRUE(holder.isHolding());
    std::vector<std::chrono::milliseconds> heldAsks;
    for (int number = 1; number + 1 < requestCount; ++number) {
        heldAsks.push_back(ask(requesters[number]));
    }

    const TimedRun started = runScript(home, {"-f", home.home() + "/add.vql"}, "started");
    const std::string folder = sessionDataFolder(home);
    const std::string lockedLine = "Vantrel: the folder " + folder.substr(0, folder.size() - 1) +
                                   " is locked by another process (process " + std::to_string(holder.pid()) + ")\n";
    if (started.status == 0) {
        EXPECT_EQ(started.out, "2") << started.err;
    } else {
        EXPECT_EQ(started.status, 1);
        EXPECT_EQ(started.err, lockedLine);
        EXPECT_EQ(started.out, "");
    }
    // The usual time of a start is measured again once the holder has gone: on a busy machine it
    // changes from one moment to the next, and the slower of the two is the usual one here.
    holder.release();
    const TimedRun usualAfter = runScript(home, {"-f", home.home() + "/add.vql"}, "usual-after");
    EXPECT_EQ(usualAfter.status, 0) << usualAfter.err;
    // The same for a request: the held lock cost each one nothing beyond a second.
    const auto usualAskAfter = ask(requesters[requestCount - 1]);
    const auto usualAsk = std::max(usualAskBefore, usualAskAfter);
    for (size_t index = 0; index < heldAsks.size(); ++index) {
        SCOPED_TRACE(index + 1);
        EXPECT_LT(heldAsks[index], std::chrono::seconds(1) + 2 * usualAsk)
            << "answered after " << heldAsks[index].count() << " ms, usually in " << usualAskBefore.count()
            << " ms before the hold and " << usualAskAfter.count() << " ms after; the main said: "
            << VtlTest::readFile(mainCoordinator.errPath) << "; target.c said: " << VtlTest::readFile(target.errPath)
            << "; the requester said " << VtlTest::readFile(requesters[index + 1].errPath);
    }
    const std::chrono::milliseconds usualStart = std::max(usual.took, usualAfter.took);
    EXPECT_LT(started.took, std::chrono::milliseconds(BOUND_MILLISECONDS) + 2 * usualStart + std::chrono::seconds(3))
        << "usual " << usual.took.count() << " ms before, " << usualAfter.took.count() << " ms after";

    // It published nothing without the lock.
    for (const auto& entry : std::filesystem::directory_iterator(sessionDataFolder(home))) {
        EXPECT_NE(VtlTest::readFile(entry.path().string()), std::to_string(started.pid)) << entry.path();
    }

    // Nothing was removed: the coordinators that ran still run, under their names, with their pipes,
    // and the main is the one that ran.
    EXPECT_EQ(publishedPid(home, MAIN_NAME), mainCoordinator.pid);
    EXPECT_EQ(publishedPid(home, "target.c"), target.pid);
    EXPECT_TRUE(VtlTest::pathExists(pipeFolder(home) + MAIN_NAME));
    EXPECT_TRUE(VtlTest::pathExists(pipeFolder(home) + "target.c"));
    std::vector<pid_t> stillRunning;
    for (pid_t pid : running) {
        if (pid == mainCoordinator.pid || pid == target.pid) {
            stillRunning.push_back(pid);
        }
    }
    EXPECT_EQ(sorted(VtlTest::coordinatorsOfHomes(home.home())), stillRunning);

    ASSERT_EQ(::kill(target.pid, SIGTERM), 0);
    EXPECT_EQ(VtlTest::waitForExit(target, std::chrono::seconds(60)), 0);
    ASSERT_EQ(::kill(mainCoordinator.pid, SIGTERM), 0);
    EXPECT_EQ(VtlTest::waitForExit(mainCoordinator, std::chrono::seconds(60)), 0);
}

// A main coordinator whose process has ended but is not reaped (its parent does not wait for it,
// as a first process in a container may not) is not alive: its process-id file still names it, and
// the next request starts a new main, which is answered.
TEST(LockedFolders, AMainThatIsAZombieIsFollowedByANewMain)
{
    TempHome home;
    Child target = startAskedTarget(home);
    ASSERT_NE(target.pid, 0);
    ASSERT_TRUE(waitForPublished(home, "target.c", target.pid)) << VtlTest::readFile(target.errPath);
    // The parent that does not reap starts the main; its environment is made before the fork.
    const std::vector<std::string> environment = VtlTest::environmentWith({});
    std::vector<char*> environmentPointers;
    for (const std::string& entry : environment) {
        environmentPointers.push_back(const_cast<char*>(entry.c_str()));
    }
    environmentPointers.push_back(nullptr);
    const std::string program = VTL_VANTREL_EXE;
    VtlTest::UnreapingParent parent([&] {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 0);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        char* const args[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), args, environmentPointers.data());
    });
    const pid_t zombie = parent.child();
    ASSERT_GT(zombie, 0);
    ASSERT_TRUE(waitForPublished(home, MAIN_NAME, zombie));
    ASSERT_EQ(::kill(zombie, SIGKILL), 0);
    ASSERT_TRUE(VtlTest::waitForProcessState(zombie, 'Z'));
    ASSERT_EQ(publishedPid(home, MAIN_NAME), zombie) << "the file still names it";

    // A coordinator of its own name asks: the main it needs is started for it, on demand.
    const TimedRun asked = runScript(home, {"-n", "asker.c", "-f", home.home() + "/ask.vql"}, "asked");
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(asked.out, "2") << asked.err;
    const pid_t next = publishedPid(home, MAIN_NAME);
    EXPECT_NE(next, 0);
    EXPECT_NE(next, zombie);
    EXPECT_EQ(processState(zombie), 'Z') << "still a zombie all along";
    if (next != 0 && next != zombie) {
        EXPECT_EQ(::kill(next, SIGTERM), 0);
    }

    ASSERT_EQ(::kill(target.pid, SIGTERM), 0);
    EXPECT_EQ(VtlTest::waitForExit(target, std::chrono::seconds(60)), 0);
}

// A main coordinator's process-id file left behind (after a crash and a reboot, say) that names a
// process of another program, running or ended but not reaped, is no main's: the next request
// starts a new main and is answered through it, and the other program is left alone.
TEST(LockedFolders, AMainProcessIdFileThatNamesAnotherProgramIsNoMain)
{
    for (const bool isZombie : {false, true}) {
        SCOPED_TRACE(isZombie ? "a zombie" : "a running sleep");
        TempHome home;
        Child target = startAskedTarget(home);
        ASSERT_NE(target.pid, 0);
        ASSERT_TRUE(waitForPublished(home, "target.c", target.pid)) << VtlTest::readFile(target.errPath);
        VtlTest::UnreapingParent other([isZombie] {
            if (!isZombie) {
                ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
            }
        });
        const pid_t named = other.child();
        ASSERT_GT(named, 0);
        ASSERT_TRUE(VtlTest::waitForProcessState(named, isZombie ? 'Z' : 'S'));
        VtlTest::writeFile(sessionDataFolder(home) + MAIN_NAME + ".pid", std::to_string(named));

        const TimedRun asked = runScript(home, {"-n", "asker.c", "-f", home.home() + "/ask.vql"}, "asked");
        EXPECT_EQ(asked.status, 0) << asked.err;
        EXPECT_EQ(asked.out, "2") << asked.err;
        EXPECT_EQ(asked.err, "");
        const pid_t next = publishedPid(home, MAIN_NAME);
        EXPECT_NE(next, 0);
        EXPECT_NE(next, named);
        EXPECT_EQ(processState(named), isZombie ? 'Z' : 'S') << "the other program is left as it was";
        if (next != 0 && next != named) {
            EXPECT_EQ(::kill(next, SIGTERM), 0);
        }
        ASSERT_EQ(::kill(target.pid, SIGTERM), 0);
        EXPECT_EQ(VtlTest::waitForExit(target, std::chrono::seconds(60)), 0);
    }
}

namespace {

// Requesters that ask at once through a main that cannot publish its process id: each ends with
// its one line, and no main is left running (one that ran without being found would be started
// again by each).
void expectOneLineEachAndNoMain(const TempHome& home, const std::string& expectedLine)
{
    VtlTest::writeFile(home.home() + "/ask.vql", "stdOut(eval('1 + 1', 'vtl:///net.vantrel.coordinator.main/default', 20000));\n");
    std::vector<Child> requesters;
    for (int number = 0; number < 4; ++number) {
        const std::string name = "req" + std::to_string(number);
        requesters.push_back(startVantrel(home, {"-n", name, "-f", home.home() + "/ask.vql"}, name));
        ASSERT_NE(requesters.back().pid, 0);
    }
    for (Child& requester : requesters) {
        EXPECT_NE(VtlTest::waitForExit(requester, std::chrono::seconds(60)), 0);
        const std::string err = VtlTest::readFile(requester.errPath);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(expectedLine), std::string::npos) << err;
        // The evaluation gave no value.
        EXPECT_EQ(VtlTest::readFile(requester.outPath), "false");
    }
    EXPECT_EQ(VtlTest::coordinatorsOfHomes(home.home()), std::vector<pid_t>{});
}

} // namespace

// A main whose process-id file cannot be written (a folder in its place) ends at once, in one line
// that names the file and the reason; the requester that started it says so once and fails.
TEST(LockedFolders, AMainThatCannotPublishItsProcessIdEndsAtOnce)
{
    TempHome home;
    writeConfig(home, "onDemandIdleMicroseconds = 600000000\n");
    const std::string pidPath = sessionDataFolder(home) + MAIN_NAME + ".pid";
    std::filesystem::create_directories(pidPath);
    expectOneLineEachAndNoMain(home, "cannot start the main coordinator: cannot publish the process id: cannot write " +
                                         pidPath + ": Is a directory");
    // Started by itself, it says the same in its one line.
    const TimedRun started = runScript(home, {}, "started");
    EXPECT_EQ(started.status, 1);
    EXPECT_EQ(started.err, "Vantrel: cannot publish the process id: cannot write " + pidPath + ": Is a directory\n");
}

// The same on a full disk (a small file system of a private mount namespace, filled up): no
// process can publish its id there, and each says so in one line.
TEST(LockedFolders, NoProcessIdCanBePublishedOnAFullDisk)
{
    TempHome home;
    if (std::system("unshare -rm true > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace can be made here";
    }
    const std::string data = home.home() + "/.local/share";
    std::filesystem::create_directories(data);
    const std::string script = home.home() + "/full-disk";
    // The folders and the configuration are made before the disk is filled.
    VtlTest::writeFile(script, "#!/bin/sh\nset -e\nmount -t tmpfs -o size=256k tmpfs '" + data +
                                   "'\nmkdir -p '" + data + "/net.vantrel/SessionData' '" + data +
                                   "/net.vantrel/NamedPipes' '" + data + "/net.vantrel/SysConfig' '" + data +
                                   "/net.vantrel/Logs'\nchmod -R 700 '" + data + "/net.vantrel'\n"
                                   "printf '[config]\\nonDemandIdleMicroseconds = 600000000\\n' > '" + data +
                                   "/net.vantrel/SysConfig/config.ini'\ndd if=/dev/zero of='" + data +
                                   "/fill' bs=4k 2> /dev/null || true\nexec \"$@\"\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    const std::string ask = home.home() + "/ask.vql";
    VtlTest::writeFile(ask, "stdOut(eval('1 + 1', 'vtl:///net.vantrel.coordinator.main/default', 20000));\n");
    std::vector<Child> requesters;
    // Each requester in a namespace of its own, on a full file system of its own: its own id
    // cannot be published either.
    for (int number = 0; number < 4; ++number) {
        const std::string name = "req" + std::to_string(number);
        VtlTest::ChildStart start;
        start.environment = VtlTest::environmentWith({});
        requesters.push_back(VtlTest::startChild({"/usr/bin/unshare", "-rm", script, VTL_VANTREL_EXE, "-n", name, "-f", ask},
                                                 home.home() + "/" + name + ".out", home.home() + "/" + name + ".err",
                                                 start));
        ASSERT_NE(requesters.back().pid, 0);
    }
    for (Child& requester : requesters) {
        EXPECT_EQ(VtlTest::waitForExit(requester, std::chrono::seconds(60)), 1);
        const std::string err = VtlTest::readFile(requester.errPath);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("cannot publish the process id: cannot write "), std::string::npos) << err;
        EXPECT_NE(err.find(": No space left on device"), std::string::npos) << err;
    }
    EXPECT_EQ(VtlTest::coordinatorsOfHomes(home.home()), std::vector<pid_t>{});
}
