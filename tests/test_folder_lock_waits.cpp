// The waits for the session and pipe folders' locks, between real processes: starts that come
// together all run, however slow the disk, and a holder that is stopped costs a running coordinator
// nothing but the one line of a start that it refuses.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStateSupport.h"
#include "TestPaths.h"
#include "TestSupport.h"

using VtlTest::Child;
using VtlTest::StoppedHolder;
using VtlTest::TempHome;

namespace {

const std::string MAIN_NAME = "net.vantrel.coordinator.main";

std::string sessionDataFolder(const TempHome& home)
{
    return home.home() + "/.local/share/net.vantrel/SessionData";
}

std::string pipeFolder(const TempHome& home)
{
    return home.home() + "/.local/share/net.vantrel/NamedPipes";
}

void writeBound(const TempHome& home, long milliseconds)
{
    const std::string configFolder = home.home() + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(configFolder);
    VtlTest::writeFile(configFolder + "/config.ini",
                       "[config]\nmaxFolderLockWaitMilliseconds = " + std::to_string(milliseconds) + "\n");
}

// Vantrel with the arguments, run under the programs given before it (none: run itself).
Child startVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag,
                   const std::vector<std::string>& runner = {}, bool isStdinPipe = false,
                   const std::vector<std::string>& environment = {})
{
    std::vector<std::string> argStrings(runner);
    argStrings.push_back(VTL_VANTREL_EXE);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    VtlTest::ChildStart start;
    start.isStdinPipe = isStdinPipe;
    start.environment = VtlTest::environmentWith(environment);
    return VtlTest::startChild(argStrings, home.home() + "/" + tag + ".out", home.home() + "/" + tag + ".err", start);
}

bool waitForPath(const std::string& path)
{
    return VtlTest::repeatUntil([&] { return VtlTest::pathExists(path); },
                                [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
                                std::chrono::milliseconds(60000));
}

bool waitForPublished(const TempHome& home, const std::string& name, pid_t pid)
{
    return VtlTest::repeatUntil(
        [&] { return VtlTest::readFile(sessionDataFolder(home) + "/" + name + ".pid") == std::to_string(pid); },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, std::chrono::milliseconds(60000));
}

// A main coordinator and target.c, each running and published.
void startMainAndTarget(const TempHome& home, Child& mainCoordinator, Child& target)
{
    mainCoordinator = startVantrel(home, {}, "main");
    ASSERT_NE(mainCoordinator.pid, 0);
    ASSERT_TRUE(waitForPublished(home, MAIN_NAME, mainCoordinator.pid)) << VtlTest::readFile(mainCoordinator.errPath);
    target = startVantrel(home, {"-n", "target.c"}, "target");
    ASSERT_NE(target.pid, 0);
    ASSERT_TRUE(waitForPublished(home, "target.c", target.pid)) << VtlTest::readFile(target.errPath);
}

// Ends them as a user would, each in order.
void endMainAndTarget(Child& mainCoordinator, Child& target)
{
    for (Child* coordinator : {&target, &mainCoordinator}) {
        ASSERT_EQ(::kill(coordinator->pid, SIGTERM), 0);
        EXPECT_EQ(VtlTest::waitForExit(*coordinator, std::chrono::seconds(60)), 0)
            << VtlTest::readFile(coordinator->errPath);
    }
}

// strace's path when it is installed and may trace here (a container may forbid it); else empty.
std::string usableStrace()
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/strace";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            TempHome home;
            Child probe = VtlTest::startChild({candidate, "-f", "-qq", "-o", "/dev/null", "/bin/true"},
                                              home.home() + "/probe.out", home.home() + "/probe.err");
            return probe.pid != 0 && VtlTest::waitForExit(probe, std::chrono::seconds(60)) == 0 ? candidate : "";
        }
    }
    return "";
}

// Starts as many scripts at once as asked, under the runner, and expects each to run: its value
// out, nothing on standard error, status 0.
void expectAllRun(const TempHome& home, int count, const std::vector<std::string>& runner,
                  const std::vector<std::string>& environment)
{
    VtlTest::writeFile(home.home() + "/add.vql", "stdOut(1 + 1);\n");
    std::vector<Child> starts;
    for (int number = 0; number < count; ++number) {
        starts.push_back(startVantrel(home, {"-f", home.home() + "/add.vql"}, "start" + std::to_string(number), runner,
                                      false, environment));
        ASSERT_NE(starts.back().pid, 0);
    }
    int refused = 0;
    for (Child& start : starts) {
        const int status = VtlTest::waitForExit(start, std::chrono::seconds(300));
        const std::string err = VtlTest::readFile(start.errPath);
        refused += status != 0 ? 1 : 0;
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(VtlTest::readFile(start.outPath), "2") << err;
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(refused, 0) << "of " << count;
}

// A requester waiting to be told to ask target.c, measured from the word to its end.
std::chrono::milliseconds askAndEnd(Child& requester)
{
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(::write(requester.stdinWrite, "go\n", 3), 3);
    EXPECT_EQ(VtlTest::waitForExit(requester, std::chrono::seconds(120)), 0) << VtlTest::readFile(requester.errPath);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
}

} // namespace

// Twenty starts at once on a disk whose every fsync answers 100 ms late: each waits for the
// session folder's lock while it changes hands, and none is refused.
TEST(FolderLockWaits, StartsAtOnceOnASlowDiskAllRun)
{
    const std::string strace = usableStrace();
    if (strace.empty()) {
        GTEST_SKIP() << "strace is not installed, or may not trace here: the slow disk is made by its fault "
                        "injection (apt-get install strace)";
    }
    TempHome home;
    // The sanitizer's leak check cannot run in a traced process.
    expectAllRun(home, 20,
                 {strace, "-f", "-qq", "-e", "trace=fsync", "-e", "inject=fsync:delay_exit=100000", "-o", "/dev/null"},
                 {"ASAN_OPTIONS=detect_leaks=0"});
}

// Twenty-five starts at once, three times over: none is refused.
TEST(FolderLockWaits, ManyStartsAtOnceAllRun)
{
    TempHome home;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        expectAllRun(home, 25, {}, {});
    }
}

// A running coordinator whose pipe is removed while a stopped process holds the pipe folder's lock
// cannot put it back then; it runs on, says so once (naming the holder), and answers once the
// holder has gone.
TEST(FolderLockWaits, ARunningCoordinatorOutlastsAStoppedHolderOfThePipeFolder)
{
    TempHome home;
    writeBound(home, 1000);
    Child mainCoordinator;
    Child target;
    ASSERT_NO_FATAL_FAILURE(startMainAndTarget(home, mainCoordinator, target));
    const std::string pipePath = pipeFolder(home) + "/target.c";
    ASSERT_TRUE(waitForPath(pipePath));

    StoppedHolder holder(pipeFolder(home));
    ASSERT_TRUE(holder.isHolding());
    ASSERT_EQ(::unlink(pipePath.c_str()), 0);
    // It has found its pipe gone and the lock kept past the bound.
    ASSERT_TRUE(VtlTest::repeatUntil([&] { return !VtlTest::readFile(target.errPath).empty(); },
                                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); },
                                     std::chrono::milliseconds(60000)));
    const bool hasEnded = VtlTest::repeatUntil([&] { return ::waitpid(target.pid, nullptr, WNOHANG) != 0; },
                                               [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); },
                                               std::chrono::milliseconds(5000));
    ASSERT_FALSE(hasEnded) << VtlTest::readFile(target.errPath);
    const std::string said = VtlTest::readFile(target.errPath);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("held by another process"), std::string::npos) << said;
    EXPECT_NE(said.find("(process " + std::to_string(holder.pid()) + ")"), std::string::npos) << said;

    holder.release();
    ASSERT_TRUE(waitForPath(pipePath)) << "the pipe is put back";
    VtlTest::writeFile(home.home() + "/ask.vql", "stdOut(eval('1 + 1', 'vtl:///target.c/default', 30000));\n");
    Child asker = startVantrel(home, {"-n", "asker.c", "-f", home.home() + "/ask.vql"}, "asker");
    ASSERT_NE(asker.pid, 0);
    EXPECT_EQ(VtlTest::waitForExit(asker, std::chrono::seconds(120)), 0) << VtlTest::readFile(asker.errPath);
    EXPECT_EQ(VtlTest::readFile(asker.outPath), "2") << VtlTest::readFile(asker.errPath);
    EXPECT_EQ(VtlTest::readFile(target.errPath), said) << "nothing more said";

    endMainAndTarget(mainCoordinator, target);
}

// A stopped holder of either folder's lock: a requester that runs asks and ends in its usual time,
// saying nothing (its end waits for no lock: what it cannot remove is left to the next start); a
// new start is refused in one line that names the stopped process.
TEST(FolderLockWaits, AStoppedHolderOfEitherFolderDelaysNoRequesterAndRefusesAStartInOneLine)
{
    // Long, so that a requester that waited for it could not pass for one that did not.
    constexpr long BOUND_MILLISECONDS = 6000;
    struct Case {
        const char* what;
        std::string (*folder)(const TempHome&);
    };
    for (const Case& held : {Case{"the session folder", sessionDataFolder}, Case{"the pipe folder", pipeFolder}}) {
        SCOPED_TRACE(held.what);
        TempHome home;
        writeBound(home, BOUND_MILLISECONDS);
        Child mainCoordinator;
        Child target;
        ASSERT_NO_FATAL_FAILURE(startMainAndTarget(home, mainCoordinator, target));
        VtlTest::writeFile(home.home() + "/wait-ask.vql",
                           "stdIn();\nstdOut(eval('1 + 1', 'vtl:///target.c/default', 30000));\n");
        VtlTest::writeFile(home.home() + "/add.vql", "stdOut(1 + 1);\n");
        std::vector<Child> requesters;
        for (const std::string name : {"usual.c", "held.c"}) {
            requesters.push_back(
                startVantrel(home, {"-n", name, "-f", home.home() + "/wait-ask.vql"}, name, {}, true));
            ASSERT_NE(requesters.back().pid, 0);
            ASSERT_TRUE(waitForPublished(home, name, requesters.back().pid))
                << VtlTest::readFile(requesters.back().errPath);
        }
        const std::chrono::milliseconds usual = askAndEnd(requesters[0]);

        StoppedHolder holder(held.folder(home));
        ASSERT_TRUE(holder.isHolding());
        const std::chrono::milliseconds took = askAndEnd(requesters[1]);
        EXPECT_EQ(VtlTest::readFile(requesters[1].outPath), "2");
        EXPECT_EQ(VtlTest::readFile(requesters[1].errPath), "");
        EXPECT_LT(took, 2 * usual + std::chrono::seconds(2)) << "usually " << usual.count() << " ms";

        Child started = startVantrel(home, {"-f", home.home() + "/add.vql"}, "started");
        ASSERT_NE(started.pid, 0);
        EXPECT_EQ(VtlTest::waitForExit(started, std::chrono::seconds(120)), 1);
        EXPECT_EQ(VtlTest::readFile(started.errPath), "Vantrel: the folder " + held.folder(home) +
                                                          " is locked by another process (process " +
                                                          std::to_string(holder.pid()) + ")\n");
        EXPECT_EQ(VtlTest::readFile(started.outPath), "");

        holder.release();
        endMainAndTarget(mainCoordinator, target);
    }
}
