// The stand-alone coordinator `Vantrel`, run as a child process in a temporary home.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

using VtlTest::TempHome;

namespace {

struct Child {
    pid_t pid = 0;
    std::string outPath;
    std::string errPath;
};

// Starts Vantrel with the arguments; its output goes to two files in the temporary home, its
// standard input comes from the file (nothing by default).
Child startVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag,
                   const std::string& inPath = "/dev/null")
{
    Child child;
    child.outPath = home.home() + "/" + tag + ".out";
    child.errPath = home.home() + "/" + tag + ".err";
    std::vector<std::string> argStrings;
    argStrings.push_back(VTL_VANTREL_EXE);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int result = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        child.pid = 0;
    }
    return child;
}

// The exit status, or -1 when the child did not end in time (it is then killed).
int waitForExit(const Child& child, std::chrono::seconds limit = std::chrono::seconds(60))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    return -1;
}

int runVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag, std::string& out,
               std::string& err, const std::string& inPath = "/dev/null")
{
    Child child = startVantrel(home, args, tag, inPath);
    if (child.pid == 0) {
        return -2;
    }
    int exitCode = waitForExit(child);
    out = VtlTest::readFile(child.outPath);
    err = VtlTest::readFile(child.errPath);
    return exitCode;
}

std::string sessionDataFolder(const TempHome& home)
{
    return home.home() + "/.local/share/net.vantrel/SessionData/";
}

// Waits until the file holds the text; false when it does not in time.
bool waitForFileContent(const std::string& path, const std::string& content)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (VtlTest::readFile(path) == content) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool isStillRunning(const Child& child)
{
    return ::waitpid(child.pid, nullptr, WNOHANG) == 0;
}

} // namespace

TEST(VantrelExecutable, VersionAndUnknownSwitch)
{
    TempHome home;
    std::string out;
    std::string err;
    EXPECT_EQ(runVantrel(home, {"-v"}, "version", out, err), 0);
    EXPECT_EQ(out, "0.2.3b556\n");
    EXPECT_NE(runVantrel(home, {"-x"}, "unknown", out, err), 0);
    EXPECT_NE(err.find("Vantrel: Unspecified switch x"), std::string::npos) << err;
    EXPECT_EQ(out, "");
}

TEST(VantrelExecutable, NameThatIsNoFileNameIsRefused)
{
    TempHome home;
    for (const char* name : {"../escape", ".hidden", "a/b", "net vantrel"}) {
        std::string out;
        std::string err;
        EXPECT_EQ(runVantrel(home, {"-n", name}, "badname", out, err), 1) << name;
        EXPECT_NE(err.find("coordinator name unusable as a file name"), std::string::npos) << name << ": " << err;
    }
    EXPECT_FALSE(VtlTest::pathExists(home.home() + "/.local/share/net.vantrel/escape.pid"));
}

// A running coordinator keeps its pipe and its process-id file when a second process of its name
// is refused, and when `Vantrel -v` asks for the version; SIGTERM ends it with its file removed.
TEST(VantrelExecutable, DuplicateIsRefusedAndLeavesTheRunningCoordinatorAlone)
{
    TempHome home;
    Child first = startVantrel(home, {"-n", "test.alpha"}, "first");
    ASSERT_NE(first.pid, 0);
    const std::string pidPath = sessionDataFolder(home) + "test.alpha.pid";
    const std::string pidText = std::to_string(first.pid);
    ASSERT_TRUE(waitForFileContent(pidPath, pidText)) << VtlTest::readFile(first.errPath);
    // The live coordinator's own pipe, made by its first cycles.
    const std::string pipePath = home.home() + "/.local/share/net.vantrel/NamedPipes/test.alpha";
    struct stat status;
    for (int attempt = 0; attempt < 1000 && ::stat(pipePath.c_str(), &status) != 0; ++attempt) {
        ::usleep(10000);
    }
    ASSERT_TRUE(::stat(pipePath.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) << VtlTest::readFile(first.errPath);

    std::string out;
    std::string err;
    EXPECT_EQ(runVantrel(home, {"-n", "test.alpha"}, "second", out, err), 1);
    EXPECT_NE(err.find("Vantrel: coordinator is already running - terminating this duplicate process"),
              std::string::npos)
        << err;
    EXPECT_EQ(runVantrel(home, {"-n", "test.alpha", "-v"}, "version", out, err), 0);
    EXPECT_EQ(out, "0.2.3b556\n");

    EXPECT_TRUE(::stat(pipePath.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) << "the live pipe stays";
    EXPECT_EQ(VtlTest::readFile(pidPath), pidText);
    EXPECT_TRUE(isStillRunning(first));

    ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(first), 0) << VtlTest::readFile(first.errPath);
    EXPECT_FALSE(VtlTest::pathExists(pidPath));
}

TEST(VantrelExecutable, MainCoordinatorPublishesItsPidAndEndsOnInterrupt)
{
    TempHome home;
    Child child = startVantrel(home, {}, "main");
    ASSERT_NE(child.pid, 0);
    const std::string pidPath = sessionDataFolder(home) + "net.vantrel.coordinator.main.pid";
    ASSERT_TRUE(waitForFileContent(pidPath, std::to_string(child.pid))) << VtlTest::readFile(child.errPath);
    struct stat status;
    ASSERT_EQ(::lstat(pidPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(sessionDataFolder(home).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    EXPECT_EQ(waitForExit(child), 0) << VtlTest::readFile(child.errPath);
    EXPECT_FALSE(VtlTest::pathExists(pidPath));
    EXPECT_EQ(VtlTest::readFile(child.errPath), "");
}

TEST(VantrelExecutable, InterruptIsIgnoredWithZ)
{
    TempHome home;
    Child child = startVantrel(home, {"-z", "-n", "test.z"}, "z");
    ASSERT_NE(child.pid, 0);
    ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + "test.z.pid", std::to_string(child.pid)));
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(isStillRunning(child));
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(child), 0);
}

// ----- Scripts: -f, -f -, -I and -i over a pipe -----

TEST(VantrelExecutable, ScriptFileRunsWithEachValueEchoedAndEnds)
{
    TempHome home;
    const std::string script = home.home() + "/script.vql";
    VtlTest::writeFile(script, "1 + 2\nx = 'a' + 'b'\nx;\ny = eval('2 * 21')\nm = {}; m.eval('q = 7'); m.q\n");
    std::string out;
    std::string err;
    EXPECT_EQ(runVantrel(home, {"-n", "test.script", "-f", script}, "script", out, err), 0) << err;
    // A statement ended by ";" runs without an echo.
    EXPECT_EQ(out, "3\nab\n42\n7\n");

    // The same from standard input.
    EXPECT_EQ(runVantrel(home, {"-n", "test.script", "-f", "-"}, "stdin", out, err, script), 0) << err;
    EXPECT_EQ(out, "3\nab\n42\n7\n");
}

TEST(VantrelExecutable, ScriptThatCannotBeReadOrDoesNotParseRunsNothing)
{
    TempHome home;
    const std::string script = home.home() + "/broken.vql";
    VtlTest::writeFile(script, "stdOut('ran')\n(1\n");
    std::string out;
    std::string err;
    EXPECT_EQ(runVantrel(home, {"-n", "test.script", "-f", script}, "broken", out, err), 1);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("Vantrel: the script " + script + " does not parse"), std::string::npos) << err;

    EXPECT_EQ(runVantrel(home, {"-n", "test.script", "-f", home.home() + "/missing.vql"}, "missing", out, err), 1);
    EXPECT_NE(err.find("Vantrel: cannot read the script file " + home.home() + "/missing.vql"), std::string::npos)
        << err;
    EXPECT_FALSE(VtlTest::pathExists(sessionDataFolder(home) + "test.script.pid")) << "ended in order";
}

TEST(VantrelExecutable, ConsoleOverAPipeOrStandardInputEndsWithItsInput)
{
    TempHome home;
    const std::string input = home.home() + "/input.vql";
    VtlTest::writeFile(input, "3 * 4\nstdOut('out:')\n");
    std::string out;
    std::string err;
    // -I: standard input read as a plain stream.
    EXPECT_EQ(runVantrel(home, {"-n", "test.console", "-I"}, "stdin", out, err, input), 0) << err;
    EXPECT_EQ(out, "12\nout:out:\n");
    // -i on a pipe: the console stream reads it without a terminal (and shows no prompt, since
    // the input is always there before one is due).
    EXPECT_EQ(runVantrel(home, {"-n", "test.console", "-i", "-p", "$ "}, "pipe", out, err, input), 0) << err;
    EXPECT_NE(out.find("12\nout:out:\n"), std::string::npos) << out;
    // quit() ends the process (whatever the console reads meanwhile).
    VtlTest::writeFile(input, "1\nquit()\n");
    EXPECT_EQ(runVantrel(home, {"-n", "test.console", "-I"}, "quit", out, err, input), 0) << err;
    EXPECT_EQ(out.substr(0, 2), "1\n") << out;
}
