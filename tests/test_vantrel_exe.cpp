// The stand-alone coordinator `Vantrel`, run as a child process in a temporary home.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProcessStateSupport.h"
#include "TestSupport.h"

using VtlTest::Child;
using VtlTest::TempHome;
using VtlTest::waitForExit;

namespace {

// How a child differs from this process besides its arguments: its current folder, and
// environment variables set ("NAME=value") or removed ("NAME").
struct Surroundings {
    std::string folder;
    std::vector<std::string> environment;
};

// Starts Vantrel with the arguments; its output goes to two files in the temporary home, its
// standard input comes from the file (nothing by default).
Child startVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag,
                   const std::string& inPath = "/dev/null", const Surroundings& surroundings = {})
{
    std::vector<std::string> argStrings{VTL_VANTREL_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    VtlTest::ChildStart start;
    start.inPath = inPath;
    start.environment = VtlTest::environmentWith(surroundings.environment);
    start.folder = surroundings.folder;
    return VtlTest::startChild(argStrings, home.home() + "/" + tag + ".out", home.home() + "/" + tag + ".err", start);
}

int runVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag, std::string& out,
               std::string& err, const std::string& inPath = "/dev/null", const Surroundings& surroundings = {},
               std::chrono::seconds limit = std::chrono::seconds(60))
{
    Child child = startVantrel(home, args, tag, inPath, surroundings);
    if (child.pid == 0) {
        return -2;
    }
    int exitCode = waitForExit(child, limit);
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
    EXPECT_NE(err.find("Vantrel: unknown switch -x"), std::string::npos) << err;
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
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << name << ": said once, in one line: " << err;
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
    VtlTest::repeatUntil([&] { return ::stat(pipePath.c_str(), &status) == 0; }, [] { ::usleep(10000); });
    ASSERT_TRUE(::stat(pipePath.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) << VtlTest::readFile(first.errPath);

    std::string out;
    std::string err;
    EXPECT_EQ(runVantrel(home, {"-n", "test.alpha"}, "second", out, err), 1);
    // One line that says who runs and how to start another beside it.
    EXPECT_EQ(err, "Vantrel: coordinator is already running - terminating this duplicate process (test.alpha is process " +
                       pidText + "; -n NAME starts another coordinator beside it)\n");
    EXPECT_EQ(runVantrel(home, {"-n", "test.alpha", "-v"}, "version", out, err), 0);
    EXPECT_EQ(out, "0.2.3b556\n");

    EXPECT_TRUE(::stat(pipePath.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) << "the live pipe stays";
    EXPECT_EQ(VtlTest::readFile(pidPath), pidText);
    EXPECT_TRUE(isStillRunning(first));

    ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(first, std::chrono::seconds(60)), 0) << VtlTest::readFile(first.errPath);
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
    EXPECT_EQ(waitForExit(child, std::chrono::seconds(60)), 0) << VtlTest::readFile(child.errPath);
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
    EXPECT_EQ(waitForExit(child, std::chrono::seconds(60)), 0);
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
    EXPECT_FALSE(VtlTest::pathExists(home.home() + "/.local/share/net.vantrel/NamedPipes/test.script"))
        << "its pipe went too";
}

// A chain of 100,000 links of any kind is one parse error at its place, and the process ends in
// order (it died of its stack before); the next run is served. A million prefix operators give the
// one error at once: the place is counted on from the last one, not from the script's start.
TEST(VantrelExecutable, ALongChainIsOneParseErrorAtItsPlace)
{
    TempHome home;
    using VtlTest::repeated;
    const std::string script = home.home() + "/chain.vql";
    const std::vector<std::string> chains = {
        "a = {}; a" + repeated(".b", 100000),     "a = [[0]]; a" + repeated("[0]", 100000),
        "f = function() { return f }; f" + repeated("()", 100000), "x = 1; " + repeated("!", 100000) + "x",
        "x = 1; " + repeated("- ", 100000) + "x", "x = 1; " + repeated("~", 100000) + "x",
        "x = 1; " + repeated("typeof ", 100000) + "x", "x = 1; " + repeated("++", 100000) + "x",
        repeated("a = ", 100000) + "1",           "x = 1; x" + repeated(" - x", 100000),
        "x = 1;\n" + repeated("-", 1000000) + "x",
    };
    std::string out;
    std::string err;
    for (const std::string& chain : chains) {
        VtlTest::writeFile(script, "stdOut('ran')\n" + chain + "\n");
        EXPECT_EQ(runVantrel(home, {"-n", "test.chain", "-f", script}, "chain", out, err), 1) << chain.substr(0, 40);
        EXPECT_EQ(out, "");
        const std::string error = ": expression nested too deeply: parse nesting past its limit of 128 (maxParseNesting)";
        const size_t at = err.find(script + ":");
        EXPECT_NE(err.find(error), std::string::npos) << err.substr(0, 2000);
        EXPECT_EQ(err.find(error, err.find(error) + 1), std::string::npos) << "once: " << err.substr(0, 2000);
        EXPECT_EQ(at, 0u) << err.substr(0, 2000);
        EXPECT_NE(err.find("Vantrel: the script " + script + " does not parse"), std::string::npos)
            << err.substr(0, 2000);
    }
    VtlTest::writeFile(script, "1 + 2\n");
    EXPECT_EQ(runVantrel(home, {"-n", "test.chain", "-f", script}, "chain", out, err), 0) << err;
    EXPECT_EQ(out, "3\n");
}

// Another local user lays out the data folder in a folder that all may write: their
// configuration names their start-up script. The program does not use that folder: the script
// of the command line runs, theirs does not.
TEST(VantrelExecutable, ADataFolderOfAnotherUserIsNotUsed)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs to hand a folder to another user";
    }
    TempHome home;
    const std::string shared = home.home() + "/shared";
    const std::string sysConfig = shared + "/net.vantrel/SysConfig";
    std::filesystem::create_directories(sysConfig);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string marker = shared + "/theirs-ran";
    VtlTest::writeFile(sysConfig + "/theirs.vql", "writeFile('" + marker + "', getEnv('HOME'))\n");
    VtlTest::writeFile(sysConfig + "/config.ini", "[config]\nstartupScriptFile=" + sysConfig + "/theirs.vql\n");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(shared + "/net.vantrel")) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 4242, 4242), 0);
    }
    ASSERT_EQ(::chown((shared + "/net.vantrel").c_str(), 4242, 4242), 0);
    const std::string script = home.home() + "/mine.vql";
    VtlTest::writeFile(script, "1 + 2\n");
    std::string out;
    std::string err;
    const int status = runVantrel(home, {"-n", "test.victim", "-f", script}, "victim", out, err, "/dev/null",
                                  {"", {"XDG_DATA_HOME=" + shared}});
    EXPECT_EQ(out, "3\n") << err;
    EXPECT_FALSE(VtlTest::pathExists(marker)) << "their start-up script ran";
    // Said once, in the one line that says why.
    const std::string refusal = "folder " + shared + "/net.vantrel/ belongs to another user (uid 4242) - not used";
    EXPECT_NE(err.find(refusal), std::string::npos) << err;
    EXPECT_EQ(err.find(refusal), err.rfind(refusal)) << err;
    EXPECT_EQ(err.find("SANITY_CHECK"), std::string::npos) << err;
    EXPECT_EQ(status, 0) << err;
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

// ----- The program as a user meets it: one command line each -----

namespace {

// "%H" in a text stands for the temporary home.
std::string inHome(std::string text, const std::string& home)
{
    for (size_t at = text.find("%H"); at != std::string::npos; at = text.find("%H", at + home.size())) {
        text.replace(at, 2, home);
    }
    return text;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    // Files made in the home before the run: name, content.
    std::vector<std::pair<std::string, std::string>> files;
    const char* input;     // standard input
    int exitStatus;
    const char* out;       // standard output, exactly
    const char* err;       // standard error, exactly; nullptr: it holds errContains instead
    std::vector<std::string> errContains;
    std::vector<std::string> environment; // "NAME=value" set, "NAME" removed
    const char* folder;    // the current folder, in the home (nullptr: the test's)
};

} // namespace

// Every line the program writes on standard error is meant for its user: no check texts, no
// C++ signatures, and no ERROR or WARN line in normal use on a fresh home without Desktop or
// Documents.
TEST(VantrelExecutable, CommandLinesGiveTheirOutputAndExitStatus)
{
    const std::string fresh = "HOME=%H/fresh";
    const std::vector<CommandLineCase> cases = {
        {"help", {"-h"}, {}, "", 0, nullptr, "", {}, {}, nullptr},
        {"helpLong", {"--help"}, {}, "", 0, nullptr, "", {}, {}, nullptr},
        {"version on a fresh home", {"-v"}, {}, "", 0, "0.2.3b556\n", "", {}, {fresh, "XDG_DATA_HOME"}, nullptr},
        {"bare path runs as -f", {"%H/x.vql"}, {{"x.vql", "1 + 2\n'a' + 'b'\n"}}, "", 0, "3\nab\n", "", {}, {}, nullptr},
        {"plain path among switches runs as -f", {"-n", "test.plain", "%H/x.vql"}, {{"x.vql", "1 + 2\n"}}, "", 0,
         "3\n", "", {}, {}, nullptr},
        {"switches after the plain path apply too", {"%H/x.vql", "-n", "test.plain", "-e", "0"},
         {{"x.vql", "1 + 2\n"}}, "", 0, "3\n", "", {}, {}, nullptr},
        {"- alone reads the script from standard input", {"-"}, {}, "2 * 3\n", 0, "6\n", "", {}, {}, nullptr},
        {"-f without its argument", {"-f"}, {}, "", 2, "",
         "Vantrel: switch -f needs an argument; usage: Vantrel [switches] [script.vql] (Vantrel -h lists the "
         "switches)\n",
         {}, {}, nullptr},
        {"-e with no number", {"-e", "abc"}, {}, "", 2, "",
         "Vantrel: switch -e needs a number, not 'abc'; usage: Vantrel [switches] [script.vql] (Vantrel -h lists the "
         "switches)\n",
         {}, {}, nullptr},
        {"unknown switch", {"-x", "-f", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}}, "", 2, "",
         "Vantrel: unknown switch -x; usage: Vantrel [switches] [script.vql] (Vantrel -h lists the switches)\n", {},
         {}, nullptr},
        {"unknown long switch", {"--verbose", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}}, "", 2, "",
         "Vantrel: unknown switch --verbose; usage: Vantrel [switches] [script.vql] (Vantrel -h lists the "
         "switches)\n",
         {}, {}, nullptr},
        {"argument left over after the script", {"%H/x.vql", "extra"}, {{"x.vql", "stdOut('ran')\n"}}, "", 2, "",
         "Vantrel: stray argument 'extra'; usage: Vantrel [switches] [script.vql] (Vantrel -h lists the switches)\n",
         {}, {}, nullptr},
        {"plain argument beside -f", {"-f", "%H/x.vql", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}}, "", 2, "",
         nullptr, {"Vantrel: stray argument '%H/x.vql'; usage: Vantrel [switches] [script.vql]"}, {}, nullptr},
        {"-t other than y or n", {"-t", "maybe", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}}, "", 2, "",
         "Vantrel: switch -t needs y or n, not 'maybe'; usage: Vantrel [switches] [script.vql] (Vantrel -h lists the "
         "switches)\n",
         {}, {}, nullptr},
        {"port past the last one", {"-l", "70000", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}}, "", 2, "", nullptr,
         {"Vantrel: switch -l needs a port number up to 65535, not '70000'; usage: "}, {}, nullptr},
        {"script error with its place, the rest runs", {"-f", "%H/x.vql"}, {{"x.vql", "1 + 2\nfoo\n'after'\n"}}, "", 1,
         "3\nerror\nafter\n", "%H/x.vql:2: cannot access identifier foo\n", {}, {}, nullptr},
        {"member stored into a number: an error at its line, the number kept", {"-f", "%H/x.vql"},
         {{"x.vql", "n = 5;\nn.field = 3;\nstdOut(n);\n"}}, "", 1, "5", nullptr,
         {"%H/x.vql:2: cannot access identifier field\n"}, {}, nullptr},
        // A statement over several lines is placed at its end; a function's error at its caller's.
        {"script errors of blocks and functions at their statement's end", {"-f", "%H/x.vql"},
         {{"x.vql", "x = 1;\nwhile (x < 2) {\n  x++;\n  nope(x);\n}\nstdOut('a');\nfunction f(a) {\n  return nope + a;\n};"
                    "\nf(1);\n"}},
         "", 1, "a", "%H/x.vql:6: access to attr nope failed\n%H/x.vql:10: cannot access identifier nope\n", {}, {}, nullptr},
        {"script errors from standard input", {"-f", "-"}, {}, "1\nfoo\n", 1, "1\nerror\n",
         "stdin:2: cannot access identifier foo\n", {}, {}, nullptr},
        {"-I shows its errors too", {"-I"}, {}, "1\n\nfoo\n", 0, "1\nerror\n", "stdin:3: cannot access identifier foo\n", {},
         {}, nullptr},
        {"-I names the token a statement does not parse at", {"-I"}, {}, "1\n  ) + 2\n", 0, "1\n2\n",
         "stdin:2:3: the statement does not parse at ')'\n", {}, {}, nullptr},
        {"-i on a pipe names it too", {"-i"}, {}, "2 +\n  ]\n", 0, nullptr, nullptr,
         {"stdin:2:3: the statement does not parse at ']'\n"}, {}, nullptr},
        {"statement that does not parse: nothing runs", {"-f", "%H/p.vql"},
         {{"p.vql", "stdOut('ran')\na = 1\n  ) + 2\n"}}, "", 1, "", nullptr,
         {"%H/p.vql:3:3: the statement does not parse at ')'\n",
          "Vantrel: the script %H/p.vql does not parse\n"},
         {}, nullptr},
        {"last line that does not parse: nothing runs", {"-f", "%H/t.vql"}, {{"t.vql", "stdOut('ran')\n1 +"}}, "", 1,
         "",
         "%H/t.vql:2:4: missing operand after operator\n"
         "%H/t.vql:2:4: the statement does not parse at the end of the script\n"
         "Vantrel: the script %H/t.vql does not parse\n",
         {}, {}, nullptr},
        {"operator without its operand before ')'", {"-f", "%H/o.vql"}, {{"o.vql", "1\n(2 *)\n"}}, "", 1, "", nullptr,
         {"%H/o.vql:2:5: missing operand after operator\n", "Vantrel: the script %H/o.vql does not parse\n"}, {},
         nullptr},
        {"last statement without a line end is echoed", {"-f", "%H/n.vql"}, {{"n.vql", "4\nx = 5"}}, "", 0, "4\n5\n",
         "", {}, {}, nullptr},
        {"declaration that ends a block still parses", {"-f", "%H/v.vql"},
         {{"v.vql", "f = function() { var a }\ng = function() { var b; b = 2 }\n'ok'\n"}}, "", 0, nullptr, "", {}, {},
         nullptr},
        {"quit() ends the script", {"-f", "%H/q.vql"}, {{"q.vql", "1\nquit()\nstdOut('ran')\n2\n"}}, "", 0, "1\n", "",
         {}, {}, nullptr},
        {"exit() ends the script", {"-f", "%H/q.vql"}, {{"q.vql", "1\nexit(); stdOut('ran')\n2\n"}}, "", 0, "1\n", "",
         {}, {}, nullptr},
        {"quit() from standard input", {"-f", "-"}, {}, "1\nquit()\n2\n", 0, "1\n", "", {}, {}, nullptr},
        {"stdIn() reads the process's input", {"-f", "%H/in.vql"},
         {{"in.vql", "x = stdIn();\n'got ' + x\nstdIn();\n'last'\n"}}, "hello\n", 0, "got hello\n\nlast\n", "", {}, {},
         nullptr},
        {"relative -c is read from the current folder", {"-c", "conf.ini", "-f", "%H/x.vql"},
         {{"conf.ini", "[config]\nlogScriptError = false\n"}, {"x.vql", "foo\n"}}, "", 1, "error\n", "", {}, {},
         "%H"},
        {"missing -c file", {"-c", "%H/missing.ini", "-f", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}}, "", 1, "",
         "Vantrel: configuration file not found: %H/missing.ini\n", {}, {}, nullptr},
        // What the user typed is what each error names.
        {"missing -c file, named as typed", {"-c", "missing.ini", "-f", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}},
         "", 1, "", "Vantrel: configuration file not found: missing.ini\n", {}, {}, "%H"},
        {"missing script file, named as typed", {"-f", "./gone.vql"}, {}, "", 1, "",
         "Vantrel: cannot read the script file ./gone.vql\n", {}, {}, "%H"},
        {"script that does not parse, named as typed to the last line", {"-f", "./pe.vql"}, {{"pe.vql", "1 +"}}, "", 1,
         "",
         "./pe.vql:1:4: missing operand after operator\n"
         "./pe.vql:1:4: the statement does not parse at the end of the script\n"
         "Vantrel: the script ./pe.vql does not parse\n",
         {}, {}, "%H"},
        // A second file for a switch that takes one would silently take the first one's place.
        {"-F given twice", {"-F", "a.vql", "-F", "b.vql", "-f", "%H/x.vql"},
         {{"a.vql", "stdOut('a')\n"}, {"b.vql", "stdOut('b')\n"}, {"x.vql", "stdOut('ran')\n"}}, "", 2, "",
         "Vantrel: switch -F given twice ('a.vql', then 'b.vql'): it takes one file; usage: Vantrel [switches] "
         "[script.vql] (Vantrel -h lists the switches)\n",
         {}, {}, "%H"},
        {"-f given twice", {"-f", "%H/x.vql", "-f", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}}, "", 2, "", nullptr,
         {"Vantrel: switch -f given twice ('%H/x.vql', then '%H/x.vql'): it takes one file; usage: "}, {}, nullptr},
        {"-c given twice", {"-c", "a.ini", "-c", "b.ini", "-f", "%H/x.vql"},
         {{"a.ini", "[config]\n"}, {"b.ini", "[config]\n"}, {"x.vql", "stdOut('ran')\n"}}, "", 2, "", nullptr,
         {"Vantrel: switch -c given twice ('a.ini', then 'b.ini'): it takes one file; usage: "}, {}, "%H"},
        {"unusable name, said once", {"-n", "bad/name", "-f", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}}, "", 1, "",
         "Vantrel: coordinator name unusable as a file name: 'bad/name' (allowed: letters, digits, '_', '$' and '.', "
         "not first, at most 200 characters)\n",
         {}, {}, nullptr},
        // As every file built-in: beside the running script, not in the current folder.
        {"evalScript of a relative path", {"-f", "%H/e.vql"},
         {{"e.vql", "evalScript('inner.vql')\n"}, {"inner.vql", "'inner ' + 1\n"}}, "", 0, "inner 1\n", "", {}, {},
         "%H/fresh"},
        {"logError shows the script's place", {"-f", "%H/l.vql"}, {{"l.vql", "1\nlogError('boom');\n"}}, "", 0, "1\n",
         nullptr, {" ERROR: in %H/l.vql:2 boom\n"}, {}, nullptr},
        {"quiet on a fresh home", {"-f", "%H/s.vql"},
         {{"s.vql", "s = sysInfo();\ndirCreate('%H/made')\ndirCreate('%H/made/')\n'ok'\n"}}, "", 0, "true\ntrue\nok\n",
         "", {}, {fresh, "XDG_DATA_HOME"}, nullptr},
        {"home that is a file", {"-f", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}}, "", 1, "",
         "Vantrel: cannot make the folder %H/x.vql/.local: Not a directory (set HOME or XDG_DATA_HOME to a folder of "
         "yours)\n",
         {}, {"HOME=%H/x.vql", "XDG_DATA_HOME"}, nullptr},
        {"home that is /dev/null", {"-v"}, {}, "", 1, "",
         "Vantrel: cannot make the folder /dev/null/.local: Not a directory (set HOME or XDG_DATA_HOME to a folder "
         "of yours)\n",
         {}, {"HOME=/dev/null", "XDG_DATA_HOME"}, nullptr},
        {"home that is /proc", {"-f", "%H/x.vql"}, {{"x.vql", "stdOut('ran')\n"}}, "", 1, "", nullptr,
         {"Vantrel: cannot make the folder /proc/.local: "}, {"HOME=/proc", "XDG_DATA_HOME"}, nullptr},
        {"start-up script that does not parse: nothing runs", {"-F", "%H/bad.vql"},
         {{"bad.vql", "stdOut('ran')\n1 +"}}, "", 1, "",
         "%H/bad.vql:2:4: missing operand after operator\n"
         "%H/bad.vql:2:4: the statement does not parse at the end of the script\n"
         "Vantrel: the start-up script %H/bad.vql does not parse\n",
         {}, {}, nullptr},
        {"start-up script that cannot be read", {"-F", "%H/missing.vql", "-f", "%H/x.vql"},
         {{"x.vql", "stdOut('ran')\n"}}, "", 1, "", "Vantrel: cannot read the start-up script file %H/missing.vql\n",
         {}, {}, nullptr},
        {"start-up script's run-time error has its place and makes the status 1; the script then sees its names",
         {"-F", "%H/s.vql", "-f", "%H/x.vql"}, {{"s.vql", "a = 1\nnope + 1\nf = function() { 'f' + a }\n"},
         {"x.vql", "f()\n"}}, "", 1, "f1\n", "%H/s.vql:2: cannot access identifier nope\n", {}, {}, nullptr},
        {"start-up script's errors are shown without a script", {"-F", "%H/s.vql"},
         {{"s.vql", "1\nnope + 1\nquit()\n"}}, "", 1, "", "%H/s.vql:2: cannot access identifier nope\n", {}, {}, nullptr},
        {"start-up script without errors leaves the status 0", {"-F", "%H/s.vql", "-f", "%H/x.vql"},
         {{"s.vql", "a = 1\n"}, {"x.vql", "a\n"}}, "", 0, "1\n", "", {}, {}, nullptr},
        {"start-up script's run-time error names the path as typed, as -f does", {"-F", "f3.vql", "-f", "after.vql"},
         {{"f3.vql", "a = 1\nnope + 1\n"}, {"after.vql", "a\nfoo\n"}}, "", 1, "1\nerror\n",
         "f3.vql:2: cannot access identifier nope\nafter.vql:2: cannot access identifier foo\n", {}, {}, "%H"},
        {"start-up script's parse error names the path as typed", {"-F", "bad.vql"},
         {{"bad.vql", "stdOut('ran')\n1 +"}}, "", 1, "",
         "bad.vql:2:4: missing operand after operator\n"
         "bad.vql:2:4: the statement does not parse at the end of the script\n"
         "Vantrel: the start-up script bad.vql does not parse\n",
         {}, {}, "%H"},
        {"start-up script that cannot be read, named as typed", {"-F", "missing.vql"}, {}, "", 1, "",
         "Vantrel: cannot read the start-up script file missing.vql\n", {}, {}, "%H"},
        {"evalScript of a file that does not parse", {"-f", "%H/e.vql"},
         {{"e.vql", "evalScript('%H/bad.vql')\n'after'\n"}, {"bad.vql", "1 +"}}, "", 1, nullptr, nullptr,
         {"missing operand after operator\n", "%H/e.vql:1: evalScript: cannot evaluate string\n"}, {}, nullptr},
        {"members that fail are script errors", {"-f", "%H/m.vql"},
         {{"m.vql", "m = {a: 1}; m.length\nn = 5; n.length\nm.push(1)\nreference('$?^v.*$')\n'after'\n"}},
         "", 1, "error\nerror\nerror\nerror\nafter\n",
         "%H/m.vql:1: access to attr length failed\n"
         "%H/m.vql:2: access to attr length failed\n"
         "%H/m.vql:3: push failed\n"
         "%H/m.vql:4: invalid regular expression '?^v.*$' at 0: quantifier does not follow a repeatable item\n"
         "%H/m.vql:4: cannot access reference\n",
         {}, {}, nullptr},
        {"every built-in that makes a text refuses one past maxStringLength at its line", {"-c", "c.ini", "-f", "%H/s.vql"},
         {{"c.ini", "[config]\nmaxStringLength = 1048576\n"},
          {"s.vql", "s = 'ab\"'; while (length(s) < 600000) s = s + s; s = s + 'x'; length(s)\nenquote(s)\n"
                    "base64encode(s)\nstringify([s, s])\ntoString([s, s])\ntoUpperCase([s, s])\nencrypt(s, 'key')\n"
                    "'k' + [s, s]\nsubstr([s, s], 0, 3)\n'after'\n"}},
         "", 1, "786433\nundefined\nundefined\nundefined\nundefined\nundefined\nundefined\nundefined\n\nafter\n",
         "%H/s.vql:2: string length past its limit of 1048576\n%H/s.vql:3: string length past its limit of 1048576\n"
         "%H/s.vql:4: string length past its limit of 1048576\n%H/s.vql:5: string length past its limit of 1048576\n"
         "%H/s.vql:6: string length past its limit of 1048576\n%H/s.vql:7: string length past its limit of 1048576\n"
         "%H/s.vql:8: string length past its limit of 1048576\n%H/s.vql:9: string length past its limit of 1048576\n",
         {}, {}, "%H"},
        {"string left open names the line it opened on", {"-f", "%H/pe.vql"}, {{"pe.vql", "1\nx = 'abc\n\n"}}, "",
         1, "",
         "%H/pe.vql:4:1: unexpected end of inputStream (string opened at line 2)\n"
         "%H/pe.vql:4:1: the statement does not parse at the end of the script\n"
         "Vantrel: the script %H/pe.vql does not parse\n",
         {}, {}, nullptr},
        {"pending message dropped at the end, one line", {"-f", "%H/e.vql"},
         {{"e.vql", "eval('1+2', 'vtl:///nobody/default', 1000)\n'done'\n"}}, "", 1, "false\ndone\n",
         "%H/e.vql:1: no answer from vtl:///nobody/default within 1000 ms\n"
         "Vantrel: messages not delivered before the end, dropped: 1 for nobody\n",
         {}, {}, nullptr},
    };
    TempHome home;
    int caseNumber = 0;
    for (const CommandLineCase& c : cases) {
        // Each case in a home of its own.
        const std::string h = home.home() + "/case" + std::to_string(++caseNumber);
        std::filesystem::create_directories(h + "/.local/share");
        ::mkdir((h + "/fresh").c_str(), 0700);
        for (const auto& [name, content] : c.files) {
            VtlTest::writeFile(h + "/" + name, inHome(content, h));
        }
        const std::string inPath = h + "/stdin.txt";
        VtlTest::writeFile(inPath, c.input);
        std::vector<std::string> args;
        for (const std::string& arg : c.args) {
            args.push_back(inHome(arg, h));
        }
        Surroundings surroundings;
        surroundings.folder = c.folder ? inHome(c.folder, h) : "";
        surroundings.environment = {"HOME=" + h, "XDG_DATA_HOME=" + h + "/.local/share"};
        for (const std::string& change : c.environment) {
            const std::string name = change.substr(0, change.find('='));
            std::erase_if(surroundings.environment,
                          [&name](const std::string& entry) { return entry.compare(0, name.size() + 1, name + "=") == 0; });
            surroundings.environment.push_back(inHome(change, h));
        }
        std::string out;
        std::string err;
        // The bound catches a process that lingers (it used to stay for minutes).
        const int status = runVantrel(home, args, "case", out, err, inPath, surroundings, std::chrono::seconds(30));
        EXPECT_EQ(status, c.exitStatus) << c.name << "\n" << err;
        if (c.out) {
            EXPECT_EQ(out, c.out) << c.name;
        }
        if (c.err) {
            EXPECT_EQ(err, inHome(c.err, h)) << c.name;
        }
        for (const std::string& part : c.errContains) {
            EXPECT_NE(err.find(inHome(part, h)), std::string::npos) << c.name << ": " << err;
        }
        for (const char* noise : {"SANITY_CHECK", "VERIFY failed", "Vtl::", " WARN "}) {
            EXPECT_EQ(err.find(noise), std::string::npos) << c.name << ": " << err;
        }
        if (std::string(c.name) == "help") {
            EXPECT_EQ(out.rfind("usage: Vantrel", 0), 0u) << out;
            for (const char* line : {"\n  -f path ", "\n  -c path ", "\n  -n name ", "\n  -h, --help "}) {
                EXPECT_NE(out.find(line), std::string::npos) << line;
            }
        }
        if (std::string(c.name) == "quiet on a fresh home") {
            EXPECT_TRUE(VtlTest::pathExists(h + "/made"));
        }
    }
}

namespace {

// The process id a coordinator published, 0 when none.
pid_t publishedPid(const TempHome& home, const std::string& name)
{
    const std::string text = VtlTest::readFile(sessionDataFolder(home) + name + ".pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// Ends a coordinator that is no child of this process (one launched on demand) and waits until
// it is gone.
void endForeignCoordinator(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) {
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
    }
}

} // namespace

// SIGTERM ends a coordinator within its termination bound even while a message waits for a
// coordinator that is not there (the message is dropped with one line), and while a long script
// is still being read before it runs.
TEST(VantrelExecutable, TerminationSignalEndsTheProcessWithinItsBound)
{
    TempHome home;
    const std::string configFolder = home.home() + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(configFolder);
    VtlTest::writeFile(configFolder + "/config.ini", "[config]\nmaxTerminationMicroseconds = 1000000\n");
    VtlTest::writeFile(home.home() + "/start.vql", "eval('1', 'vtl:///nobody/default', 0)\n");
    // The main coordinator: the message waits in it for "nobody" (another would pass it to main).
    Child waiting = startVantrel(home, {"-F", home.home() + "/start.vql"}, "waiting");
    ASSERT_NE(waiting.pid, 0);
    const std::string pidPath = sessionDataFolder(home) + "net.vantrel.coordinator.main.pid";
    ASSERT_TRUE(waitForFileContent(pidPath, std::to_string(waiting.pid)))
        << VtlTest::readFile(waiting.errPath);
    ASSERT_EQ(::kill(waiting.pid, SIGTERM), 0);
    // Without the bound it stayed until the message's own time ran out, minutes later. Its
    // start-up script ended with a script error: status 1.
    EXPECT_EQ(waitForExit(waiting, std::chrono::seconds(20)), 1);
    // The start-up script's own error comes first, with its place.
    EXPECT_EQ(VtlTest::readFile(waiting.errPath),
              home.home() + "/start.vql:1: no answer from vtl:///nobody/default within 0 ms\n"
                            "Vantrel: messages not delivered before the end, dropped: 1 for nobody\n");
    EXPECT_FALSE(VtlTest::pathExists(pidPath));

    // A script of many megabytes, still being read when the signal comes.
    std::string big;
    while (big.size() < 16 * 1024 * 1024) {
        big += "x = 1 + 2; y = 'text' + x;\n";
    }
    VtlTest::writeFile(home.home() + "/big.vql", big);
    Child reading = startVantrel(home, {"-n", "test.reading", "-f", home.home() + "/big.vql"}, "reading");
    ASSERT_NE(reading.pid, 0);
    ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + "test.reading.pid", std::to_string(reading.pid)));
    ASSERT_EQ(::kill(reading.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(reading, std::chrono::seconds(20)), 128 + SIGTERM);
    EXPECT_EQ(VtlTest::readFile(reading.outPath), "") << "nothing of the script ran";
    EXPECT_NE(VtlTest::readFile(reading.errPath).find("Vantrel: terminated while the script"), std::string::npos)
        << VtlTest::readFile(reading.errPath);
}

// A script (or console) without a name of its own runs beside a running main coordinator under a
// name of its own; with no main running it is the main coordinator.
TEST(VantrelExecutable, ScriptsRunSideBySide)
{
    TempHome home;
    VtlTest::writeFile(home.home() + "/name.vql", "yield(300)\nsysInfo().coordinatorName\n");
    std::string out;
    std::string err;
    EXPECT_EQ(runVantrel(home, {"-f", home.home() + "/name.vql"}, "alone", out, err), 0) << err;
    EXPECT_EQ(out, "yield(300)\nnet.vantrel.coordinator.main\n");

    Child mainCoordinator = startVantrel(home, {}, "main");
    ASSERT_NE(mainCoordinator.pid, 0);
    ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + "net.vantrel.coordinator.main.pid",
                                   std::to_string(mainCoordinator.pid)));
    Child first = startVantrel(home, {"-f", home.home() + "/name.vql"}, "first");
    Child second = startVantrel(home, {"name.vql"}, "second", "/dev/null", {home.home(), {}});
    for (Child child : {first, second}) {
        ASSERT_NE(child.pid, 0);
        EXPECT_EQ(waitForExit(child, std::chrono::seconds(60)), 0) << VtlTest::readFile(child.errPath);
        EXPECT_EQ(VtlTest::readFile(child.outPath),
                  "yield(300)\nnet.vantrel.coordinator.script" + std::to_string(child.pid) + "\n");
        EXPECT_EQ(VtlTest::readFile(child.errPath), "");
    }
    // So does a console (what scripts/run starts without switches).
    const std::string input = home.home() + "/console.vql";
    VtlTest::writeFile(input, "sysInfo().coordinatorName\n");
    Child console = startVantrel(home, {"-I"}, "console", input);
    ASSERT_NE(console.pid, 0);
    EXPECT_EQ(waitForExit(console, std::chrono::seconds(60)), 0) << VtlTest::readFile(console.errPath);
    EXPECT_EQ(VtlTest::readFile(console.outPath), "net.vantrel.coordinator.script" + std::to_string(console.pid) + "\n");
    // An explicit name keeps its refusal of a duplicate.
    EXPECT_EQ(runVantrel(home, {"-n", "net.vantrel.coordinator.main", "-f", home.home() + "/name.vql"}, "named", out,
                         err),
              1);
    EXPECT_NE(err.find("coordinator is already running"), std::string::npos) << err;
    ASSERT_EQ(::kill(mainCoordinator.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(mainCoordinator, std::chrono::seconds(60)), 0);
}

// A coordinator other than main reaches a named one through main, which this very program
// starts on demand when the configuration names no program for it.
TEST(VantrelExecutable, NamedCoordinatorIsReachedThroughMainStartedOnDemand)
{
    TempHome home;
    Child bob = startVantrel(home, {"-n", "bob"}, "bob");
    ASSERT_NE(bob.pid, 0);
    ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + "bob.pid", std::to_string(bob.pid)));
    VtlTest::writeFile(home.home() + "/ask.vql", "eval('1+2', 'vtl:///bob/default', 20000)\n");
    std::string out;
    std::string err;
    EXPECT_EQ(runVantrel(home, {"-n", "alice", "-f", home.home() + "/ask.vql"}, "alice", out, err), 0) << err;
    EXPECT_EQ(out, "3\n");
    EXPECT_EQ(err, "");
    const pid_t mainPid = publishedPid(home, "net.vantrel.coordinator.main");
    ASSERT_NE(mainPid, 0) << "main was started";
    EXPECT_NE(VtlTest::readFile("/proc/" + std::to_string(mainPid) + "/cmdline").find("--on-demand"), std::string::npos)
        << "started as a coordinator on demand";
    // It holds none of alice's output files: a reader of her output is not kept waiting.
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(mainPid) + "/fd/" + std::to_string(fd);
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << link;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    // Nothing more to do for it: it ends by itself once idle for its bound (3 s by default), while
    // bob still runs, and leaves no process-id file behind.
    const bool isEnded = VtlTest::repeatUntil([&] { return ::kill(mainPid, 0) != 0; },
                                              [] { ::usleep(20000); }, std::chrono::milliseconds(60000));
    EXPECT_TRUE(isEnded) << "the main coordinator started on demand is still running";
    endForeignCoordinator(mainPid);
    EXPECT_TRUE(VtlTest::repeatUntil([&] { return publishedPid(home, "net.vantrel.coordinator.main") == 0; },
                                     [] { ::usleep(20000); }));
    EXPECT_TRUE(isStillRunning(bob));
    ASSERT_EQ(::kill(bob.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(bob, std::chrono::seconds(60)), 0);
}

// A main coordinator started on demand ends once it has no work it can do, within its idle bound
// (plus a margin for a busy machine; it used to stay until its kept messages' drop time, 300 s):
// neither a message kept for a coordinator that does not run and has no launch arguments, nor a
// reply that its pipe took whole just before the script that asked for it ended, keeps it.
TEST(VantrelExecutable, MainStartedOnDemandEndsOnceItHasNoWorkLeft)
{
    struct Case {
        const char* name;
        const char* script;
        bool hasBob;
    };
    const Case cases[] = {
        {"an eval for a coordinator that does not run", "eval('40 + 2', 'vtl:///nobody/default', 2000)\n'done'\n",
         false},
        {"a reply to a script whose partner ends right after it", "eval('40 + 2', 'vtl:///bob/default', 20000)\n",
         true},
    };
    const auto idleBound = std::chrono::seconds(1);
    for (const Case& c : cases) {
        TempHome home;
        const std::string configFolder = home.home() + "/.local/share/net.vantrel/SysConfig";
        std::filesystem::create_directories(configFolder);
        VtlTest::writeFile(configFolder + "/config.ini",
                           "[config]\nonDemandIdleMicroseconds = " +
                               std::to_string(std::chrono::microseconds(idleBound).count()) + "\n");
        Child bob;
        if (c.hasBob) {
            bob = startVantrel(home, {"-n", "bob"}, "bob");
            ASSERT_NE(bob.pid, 0);
            ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + "bob.pid", std::to_string(bob.pid)));
        }
        VtlTest::writeFile(home.home() + "/x.vql", c.script);
        Child alice = startVantrel(home, {"-n", "alice", "-f", home.home() + "/x.vql"}, "alice");
        ASSERT_NE(alice.pid, 0);
        // Alice's message starts the main coordinator (it may end before alice does).
        pid_t mainPid = 0;
        VtlTest::repeatUntil([&] { return (mainPid = publishedPid(home, "net.vantrel.coordinator.main")) != 0; },
                             [] { ::usleep(2000); }, std::chrono::milliseconds(60000));
        waitForExit(alice, std::chrono::seconds(60));
        if (c.hasBob) {
            EXPECT_EQ(VtlTest::readFile(alice.outPath), "42\n") << c.name << "\n" << VtlTest::readFile(alice.errPath);
            ASSERT_EQ(::kill(bob.pid, SIGTERM), 0);
        }
        const auto ended = std::chrono::steady_clock::now();
        if (mainPid == 0) {
            ADD_FAILURE() << c.name << ": no main coordinator was started";
            continue;
        }
        const bool isGone = VtlTest::repeatUntil([&] { return ::kill(mainPid, 0) != 0; }, [] { ::usleep(20000); },
                                                 std::chrono::milliseconds(60000));
        const auto lingered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended);
        EXPECT_TRUE(isGone) << c.name << ": the main coordinator is still running";
        EXPECT_LT(lingered, idleBound + std::chrono::seconds(30)) << c.name;
        endForeignCoordinator(mainPid);
        if (c.hasBob) {
            EXPECT_EQ(waitForExit(bob, std::chrono::seconds(60)), 0);
        }
    }
}

// While a coordinator started on demand is still there, a second one of its name is refused with
// its process id and how it ends: by itself, once no message has come to it for its idle bound.
TEST(VantrelExecutable, RefusalSaysThatACoordinatorStartedOnDemandEndsByItself)
{
    TempHome home;
    const std::string configFolder = home.home() + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(configFolder);
    VtlTest::writeFile(configFolder + "/config.ini", "[config]\nonDemandIdleMicroseconds = 600000000\n");
    Child onDemand = startVantrel(home, {"--on-demand"}, "ondemand");
    ASSERT_NE(onDemand.pid, 0);
    ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + "net.vantrel.coordinator.main.pid",
                                   std::to_string(onDemand.pid)));
    std::string out;
    std::string err;
    EXPECT_EQ(runVantrel(home, {}, "second", out, err), 1);
    EXPECT_EQ(err, "Vantrel: coordinator is already running - terminating this duplicate process "
                   "(net.vantrel.coordinator.main is process " + std::to_string(onDemand.pid) +
                       ", started on demand: it ends by itself once no message has come to it for 600.0 s; -n NAME "
                       "starts another coordinator beside it)\n");
    ASSERT_EQ(::kill(onDemand.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(onDemand, std::chrono::seconds(60)), 0);
    EXPECT_FALSE(VtlTest::pathExists(sessionDataFolder(home) + "net.vantrel.coordinator.main.ondemand"))
        << "its record goes with it";
}

// Requests that reach a main coordinator started on demand about when its idle bound (3 s) runs
// out are all answered: it ends only once no request can reach it any more, and one that came
// keeps it until the reply has passed through it; a request that finds it gone starts another.
// Each requester, started beforehand, sends its request at its pause after the previous answer
// (the scenario: 2.8 to 3.4 s) and must get the answer, not the error of its time-out (10 s).
TEST(VantrelExecutable, EveryRequestAroundTheIdleEndOfAMainStartedOnDemandIsAnswered)
{
    TempHome home;
    Child target = startVantrel(home, {"-n", "target.c"}, "target");
    ASSERT_NE(target.pid, 0);
    ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + "target.c.pid", std::to_string(target.pid)));
    VtlTest::writeFile(home.home() + "/one.vql",
                       "stdIn();\nstdOut(eval('1 + 1', 'vtl:///target.c/default', 10000));\n");
    const int count = 20;
    // Each waits for its line on standard input once it runs; the next one starts while one asks.
    auto startRequester = [&](int number) {
        const std::string name = "req" + std::to_string(number) + ".c";
        VtlTest::ChildStart start;
        start.isStdinPipe = true;
        start.environment = VtlTest::environmentWith({});
        return VtlTest::startChild({VTL_VANTREL_EXE, "-n", name, "-f", home.home() + "/one.vql"},
                                   home.home() + "/" + name + ".out", home.home() + "/" + name + ".err", start);
    };
    Child requester = startRequester(1);
    std::chrono::steady_clock::time_point answered;
    for (int number = 1; number <= count; ++number) {
        SCOPED_TRACE(number);
        ASSERT_NE(requester.pid, 0);
        if (number > 1) {
            std::this_thread::sleep_until(answered + std::chrono::milliseconds(2800 + 600 * (number - 2) / (count - 2)));
        }
        const std::string name = "req" + std::to_string(number) + ".c";
        ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + name + ".pid", std::to_string(requester.pid)))
            << VtlTest::readFile(requester.errPath);
        ASSERT_EQ(::write(requester.stdinWrite, "go\n", 3), 3);
        Child asking = requester;
        if (number < count) {
            requester = startRequester(number + 1);
        }
        // The answer, or the error of its time-out.
        const bool isAnswered = VtlTest::repeatUntil(
            [&] { return !VtlTest::readFile(asking.outPath).empty() || !VtlTest::readFile(asking.errPath).empty(); },
            [] { ::usleep(2000); }, std::chrono::milliseconds(60000));
        answered = std::chrono::steady_clock::now();
        EXPECT_TRUE(isAnswered);
        EXPECT_EQ(waitForExit(asking, std::chrono::seconds(60)), 0) << VtlTest::readFile(asking.errPath);
        EXPECT_EQ(VtlTest::readFile(asking.outPath), "2");
        EXPECT_EQ(VtlTest::readFile(asking.errPath), "");
    }
    endForeignCoordinator(publishedPid(home, "net.vantrel.coordinator.main"));
    ASSERT_EQ(::kill(target.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(target, std::chrono::seconds(60)), 0);
}

namespace {

// The named pipe of the main coordinator (at its path or withdrawn beside its process-id file) that
// the process reads, empty when none: what makes it the main coordinator for its peers.
std::string mainPipeRead(pid_t pid)
{
    const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
    // The process may end while its folder is read: an error ends the look, it does not throw.
    std::error_code error;
    for (std::filesystem::directory_iterator it(fdFolder, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        std::error_code linkError;
        const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (linkError || target.find("net.vantrel.coordinator.main") == std::string::npos) {
            continue;
        }
        // Only a FIFO: the main's process-id file bears the same name, and coordinators read it
        // in their loops.
        struct stat status;
        if (::stat(entry.path().c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) {
            continue;
        }
        const std::string info =
            VtlTest::readFile("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        const size_t at = info.find("flags:");
        if (at != std::string::npos && (std::stoul(info.substr(at + 6), nullptr, 8) & O_ACCMODE) == O_RDONLY) {
            return target;
        }
    }
    return std::string();
}

// Watches the main coordinator on a thread of its own: the processes started as a main (on
// demand) in the home, and its process-id file. A main reads its pipe only while the file names
// it (it publishes before it opens its pipe, and closes the pipe before it unpublishes), so a
// process that read a main pipe before and after a look at the file that did not name it was a
// main beside another, or a live main whose file someone else removed: such moments are kept.
class MainWatch {
public:
    MainWatch(const std::string& home, const std::string& pidPath)
        : fThread([this, home, pidPath] {
              std::set<pid_t> known;
              auto nextScan = std::chrono::steady_clock::now();
              while (!fIsStopped) {
                  if (std::chrono::steady_clock::now() >= nextScan) {
                      nextScan = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
                      for (pid_t pid : VtlTest::coordinatorsOfHomes(home)) {
                          if (VtlTest::readFile("/proc/" + std::to_string(pid) + "/cmdline").find("--on-demand") !=
                              std::string::npos) {
                              known.insert(pid);
                          }
                      }
                  }
                  auto readers = [&] {
                      std::map<pid_t, std::string> mains;
                      for (pid_t pid : known) {
                          std::string path = mainPipeRead(pid);
                          if (!path.empty()) {
                              mains[pid] = path;
                          }
                      }
                      return mains;
                  };
                  const std::map<pid_t, std::string> before = readers();
                  const std::string text = VtlTest::readFile(pidPath);
                  const std::map<pid_t, std::string> after = readers();
                  const pid_t named = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos
                                          ? static_cast<pid_t>(std::stol(text))
                                          : 0;
                  if (named != 0) {
                      known.insert(named);
                  }
                  for (const auto& [pid, path] : before) {
                      if (after.count(pid) != 0 && pid != named) {
                          // What each process was then, to tell a second main from a moment of
                          // a start-up or an end.
                          const char namedState = named != 0 ? VtlTest::processState(named) : '-';
                          std::lock_guard<std::mutex> lock(fMutex);
                          fFindings.push_back(std::to_string(pid) + " read a main pipe (" + path + ", then " +
                                              after.at(pid) + ") while the file named " +
                                              (text.empty() ? std::string("nothing") : text) + " (state " +
                                              std::string(1, namedState ? namedState : '?') + ")");
                      }
                  }
                  for (auto it = known.begin(); it != known.end();) {
                      it = ::kill(*it, 0) != 0 ? known.erase(it) : std::next(it);
                  }
                  ::usleep(1000);
              }
          })
    {
    }
    ~MainWatch() { stop(); }
    void stop()
    {
        fIsStopped = true;
        if (fThread.joinable()) {
            fThread.join();
        }
    }
    std::vector<std::string> findings()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fFindings;
    }

private:
    std::atomic<bool> fIsStopped{false};
    std::mutex fMutex;
    std::vector<std::string> fFindings;
    std::thread fThread;
};

} // namespace

// Stops the process at a moment when it holds neither folder lock (the session folder's, then the
// pipe folder's, in the processes' order): quiet, not stopped in the middle of what the locks guard.
void stopOutsideTheFolderLocks(const TempHome& home, pid_t pid)
{
    const std::string folders[] = {sessionDataFolder(home), home.home() + "/.local/share/net.vantrel/NamedPipes"};
    std::vector<int> held;
    for (const std::string& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << folder;
        ASSERT_EQ(::flock(fd, LOCK_EX), 0) << folder;
        held.push_back(fd);
    }
    EXPECT_EQ(::kill(pid, SIGSTOP), 0);
    for (int fd : held) {
        ::close(fd);
    }
}

// The end of a main coordinator started on demand, followed at once by many requests: the one that
// finds no main starts the next, and every request is answered. The coordinator asked (target.c)
// last replied through the main that has ended; its proxy still holds that process's id. Nothing
// removes what a live main owns (its process-id file, its pipe), so at no moment do two mains read
// a main pipe. Each cycle: a request starts the main; once that main has ended by itself, ten
// waiting requesters are released at once and ten more 40 ms apart; target.c runs on once the
// next main has started.
TEST(VantrelExecutable, ManyRequestsRightAfterTheEndOfAMainStartedOnDemandAreAllAnswered)
{
    TempHome home;
    const std::string configFolder = home.home() + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(configFolder);
    VtlTest::writeFile(configFolder + "/config.ini", "[config]\nonDemandIdleMicroseconds = 500000\n");
    const std::string mainName = "net.vantrel.coordinator.main";
    Child target = startVantrel(home, {"-n", "target.c"}, "target");
    ASSERT_NE(target.pid, 0);
    ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + "target.c.pid", std::to_string(target.pid)));
    // A request's time holds the next main's start, during which target.c is kept stopped: on a
    // loaded machine that start alone can take seconds. A lost request is never answered.
    VtlTest::writeFile(home.home() + "/ask.vql", "stdOut(eval('1 + 1', 'vtl:///target.c/default', 30000));\n");
    VtlTest::writeFile(home.home() + "/wait-ask.vql",
                       "stdIn();\nstdOut(eval('1 + 1', 'vtl:///target.c/default', 30000));\n");
    MainWatch watch(home.home(), sessionDataFolder(home) + mainName + ".pid");
    const int cycles = 2;
    const int atOnce = 10;
    const int inTail = 10;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE(cycle);
        // The requesters of this cycle run, each waiting for its line.
        std::vector<Child> requesters;
        for (int number = 0; number < atOnce + inTail; ++number) {
            const std::string name = "req" + std::to_string(cycle) + "x" + std::to_string(number) + ".c";
            VtlTest::ChildStart start;
            start.isStdinPipe = true;
            start.environment = VtlTest::environmentWith({});
            requesters.push_back(VtlTest::startChild({VTL_VANTREL_EXE, "-n", name, "-f", home.home() + "/wait-ask.vql"},
                                                     home.home() + "/" + name + ".out",
                                                     home.home() + "/" + name + ".err", start));
            ASSERT_NE(requesters.back().pid, 0);
        }
        for (size_t i = 0; i < requesters.size(); ++i) {
            const std::string name = "req" + std::to_string(cycle) + "x" + std::to_string(i) + ".c";
            ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + name + ".pid", std::to_string(requesters[i].pid)))
                << VtlTest::readFile(requesters[i].errPath);
        }
        // A request starts the main coordinator (or finds the last cycle's still there), and target.c
        // replies through it. target.c is then quiet (it would sleep through it anyway) until the
        // next main has started: its proxy still knows the main that has ended when the requests
        // come.
        Child first = startVantrel(home, {"-n", "first" + std::to_string(cycle) + ".c", "-f", home.home() + "/ask.vql"},
                                   "first" + std::to_string(cycle));
        ASSERT_NE(first.pid, 0);
        pid_t ended = 0;
        const bool isAnswered = VtlTest::repeatUntil(
            [&] {
                const pid_t published = publishedPid(home, mainName);
                ended = published != 0 ? published : ended;
                return !VtlTest::readFile(first.outPath).empty();
            },
            [] { ::usleep(500); }, std::chrono::milliseconds(60000));
        stopOutsideTheFolderLocks(home, target.pid);
        struct Resume {
            pid_t pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{target.pid};
        EXPECT_TRUE(isAnswered);
        EXPECT_EQ(waitForExit(first, std::chrono::seconds(60)), 0) << VtlTest::readFile(first.errPath);
        ASSERT_EQ(VtlTest::readFile(first.outPath), "2");
        ASSERT_NE(ended, 0);
        // It ends by itself; the requests go the moment it has.
        ASSERT_TRUE(VtlTest::repeatUntil([&] { return ::kill(ended, 0) != 0; }, [] { ::usleep(500); },
                                         std::chrono::milliseconds(60000)));
        for (int number = 0; number < atOnce + inTail; ++number) {
            if (number >= atOnce) {
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
            ASSERT_EQ(::write(requesters[number].stdinWrite, "go\n", 3), 3);
        }
        const bool isNextMainStarted = VtlTest::repeatUntil(
            [&] {
                const pid_t next = publishedPid(home, mainName);
                return next != 0 && next != ended;
            },
            [] { ::usleep(1000); }, std::chrono::milliseconds(60000));
        EXPECT_TRUE(isNextMainStarted);
        ::kill(target.pid, SIGCONT);
        for (Child& requester : requesters) {
            EXPECT_EQ(waitForExit(requester, std::chrono::seconds(60)), 0) << VtlTest::readFile(requester.errPath);
            EXPECT_EQ(VtlTest::readFile(requester.outPath), "2") << VtlTest::readFile(requester.errPath);
        }
    }
    watch.stop();
    EXPECT_TRUE(watch.findings().empty()) << ::testing::PrintToString(watch.findings());
    endForeignCoordinator(publishedPid(home, mainName));
    ASSERT_EQ(::kill(target.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(target, std::chrono::seconds(60)), 0);
}

// A main coordinator that a requester launched and that ended at once, whose process id another
// process (a `sleep`) then got, does not stop the next launch: the requester knows its child by the
// child's end, not by a process of that id, and starts the main again. Arranged in a private pid
// namespace, where the next id can be chosen: the first start stops the requester, records its own
// id and ends; the id goes to the `sleep`; then the requester goes on.
TEST(VantrelExecutable, AnIdReusedAfterALaunchedMainEndedDoesNotStopTheNextLaunch)
{
    TempHome home;
    if (std::system("unshare -Urpf --mount-proc true > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private pid namespace can be made here";
    }
    const std::string h = home.home();
    const std::string launch = h + "/launch-main";
    VtlTest::writeFile(launch, "#!/bin/sh\nif [ ! -e '" + h + "/first' ]; then\n  : > '" + h +
                                   "/first'\n  kill -STOP $PPID\n  until grep -q '^State:[[:space:]]*T' /proc/$PPID/status; "
                                   "do :; done\n  echo $$ > '" + h + "/firstpid'\n  exit 0\nfi\nexec '" +
                                   VTL_VANTREL_EXE + "' -n net.vantrel.coordinator.main --on-demand\n");
    const std::string configFolder = h + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(configFolder);
    VtlTest::writeFile(configFolder + "/config.ini",
                       "[config.net.vantrel.coordinator.main]\nappPath=\"" + launch + "\"\n");
    VtlTest::writeFile(h + "/ask.vql", "eval('1 + 1', 'vtl:///net.vantrel.coordinator.main/default', 20000)\n");
    const std::string arrange = h + "/arrange";
    VtlTest::writeFile(arrange, "#!/bin/sh\ncd '" + h + "'\n'" + VTL_VANTREL_EXE +
                                    "' -n asker -f ask.vql > asker.out 2> asker.err &\nasker=$!\n"
                                    "until [ -s firstpid ]; do sleep 0.01; done\nfirst=$(cat firstpid)\n"
                                    "while [ -e /proc/$first ]; do sleep 0.01; done\n"
                                    "echo $((first - 1)) > /proc/sys/kernel/ns_last_pid\n"
                                    "sleep 120 &\necho $! > sleeperpid\nkill -CONT $asker\nwait $asker\n"
                                    "echo $? > asker.status\n");
    ASSERT_EQ(::chmod(launch.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(arrange.c_str(), 0700), 0);
    Child child = VtlTest::startChild({"/usr/bin/unshare", "-Urpf", "--mount-proc", arrange}, h + "/arrange.out",
                                      h + "/arrange.err");
    ASSERT_NE(child.pid, 0);
    EXPECT_EQ(waitForExit(child, std::chrono::seconds(120)), 0) << VtlTest::readFile(child.errPath);
    ASSERT_EQ(VtlTest::readFile(h + "/sleeperpid"), VtlTest::readFile(h + "/firstpid"))
        << "the ended main's id did not go to the sleep";
    EXPECT_EQ(VtlTest::readFile(h + "/asker.out"), "2\n") << VtlTest::readFile(h + "/asker.err");
    EXPECT_EQ(VtlTest::readFile(h + "/asker.status"), "0\n");
}

// A script or console ended by a signal tells its shell so: 128 plus the signal. A plain
// coordinator told to terminate ends well (status 0, above).
TEST(VantrelExecutable, ScriptEndedByASignalExitsWithTheShellsStatus)
{
    struct Case {
        std::vector<std::string> args;
        int signalNumber;
    };
    TempHome home;
    VtlTest::writeFile(home.home() + "/long.vql", "stdOut('started\\n');\nyield(120000)\n'never'\n");
    const std::vector<Case> cases = {
        {{"-f", home.home() + "/long.vql"}, SIGTERM},
        {{"-f", home.home() + "/long.vql"}, SIGINT},
        {{"-n", "test.signalled", "-f", home.home() + "/long.vql"}, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signalNumber);
        Child child = startVantrel(home, c.args, "signalled");
        ASSERT_NE(child.pid, 0);
        ASSERT_TRUE(VtlTest::repeatUntil([&] { return VtlTest::readFile(child.outPath).find("started") == 0; },
                                         [] { ::usleep(10000); }))
            << VtlTest::readFile(child.errPath);
        ASSERT_EQ(::kill(child.pid, c.signalNumber), 0);
        EXPECT_EQ(waitForExit(child, std::chrono::seconds(30)), 128 + c.signalNumber) << VtlTest::readFile(child.errPath);
        EXPECT_EQ(VtlTest::readFile(child.outPath), "started\n") << "the rest did not run";
    }
}

// Reads from the descriptor until the text holds the wanted part; false past the deadline or at
// the end of the input.
bool readUntil(int fd, std::string& text, const std::string& wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find(wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd entry = {fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count <= 0) {
            return false;
        }
        text.append(buffer, static_cast<size_t>(count));
    }
    return true;
}

// Standard output read by a filter that ends early (`Vantrel -f script.vql | head -2`): once its
// reader has gone, a script that would never end, or a console waiting for more, ends with the
// status of a process ended by SIGPIPE, without a word.
TEST(VantrelExecutable, OutputWhoseReaderHasGoneEndsTheScriptAsAFilterDoes)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // Written to its standard input after the reader went (a console's next statement).
        std::string nextInput;
    };
    TempHome home;
    VtlTest::writeFile(home.home() + "/endless.vql", "i = 0;\nwhile (true) { stdOut('line ' + i + '\\n'); i++ }\n");
    const std::vector<Case> cases = {
        {"script", {"-f", home.home() + "/endless.vql"}, ""},
        {"console", {"-I"}, "'never'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child opens the pipe for writing once this process has it open for reading.
        const std::string fifoPath = home.home() + "/out.fifo";
        ::unlink(fifoPath.c_str());
        ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);
        const int reader = ::open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::vector<std::string> args{VTL_VANTREL_EXE, "-n", "test.filter"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        VtlTest::ChildStart start;
        start.isStdinPipe = true;
        Child child = VtlTest::startChild(args, fifoPath, home.home() + "/filter.err", start);
        ASSERT_NE(child.pid, 0);
        std::string text;
        if (c.nextInput.empty()) {
            EXPECT_TRUE(readUntil(reader, text, "line 0\nline 1\n")) << text;
        } else {
            const std::string statement = "'first'\n";
            ASSERT_EQ(::write(child.stdinWrite, statement.data(), statement.size()), static_cast<ssize_t>(statement.size()));
            EXPECT_TRUE(readUntil(reader, text, "first\n")) << text;
        }
        ::close(reader);
        if (!c.nextInput.empty()) {
            ASSERT_EQ(::write(child.stdinWrite, c.nextInput.data(), c.nextInput.size()),
                      static_cast<ssize_t>(c.nextInput.size()));
        }
        // The console's input stays open: only the failed write can end it.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pid_t ended = 0;
        while ((ended = ::waitpid(child.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended != child.pid) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
        }
        VtlTest::closeStdin(child);
        ASSERT_EQ(ended, child.pid) << "still running after its reader went";
        EXPECT_TRUE(WIFEXITED(status)) << "ended in order, not by the signal";
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 141);
        EXPECT_EQ(VtlTest::readFile(home.home() + "/filter.err"), "");
    }
}

namespace {

// Whether the named pipe is full, the writer waiting for this reader; false when it is not by the
// deadline.
bool waitUntilPipeIsFull(int reader)
{
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    return capacity > 0 && VtlTest::repeatUntil(
                               [&] {
                                   int held = 0;
                                   return ::ioctl(reader, FIONREAD, &held) == 0 && held >= capacity;
                               },
                               [] { ::usleep(10000); });
}

// Reads what the pipe holds, until its writer has gone.
void drainPipe(int reader)
{
    char buffer[65536];
    while (::read(reader, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

// A reader that holds a named pipe open and takes nothing holds no write for longer than
// maxOutputWaitMilliseconds: writeFile, fileWrite and a log line give up with the path named. And
// one SIGTERM ends the coordinator in order while such a write waits (it used to wait for the
// reader until a second signal killed it).
TEST(VantrelExecutable, WriteToAPipeNobodyReadsEndsWithinItsBoundOrOnASignal)
{
    TempHome home;
    const std::string fifo = home.home() + "/fifo";
    const int reader = VtlTest::openFifoReader(fifo);
    ASSERT_GE(reader, 0);
    const std::string configFolder = home.home() + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(configFolder);
    const std::string scriptPath = home.home() + "/write.vql";
    const std::string pidPath = sessionDataFolder(home) + "net.vantrel.coordinator.main.pid";
    // A text of 1 MiB, far more than the pipe holds.
    const std::string mebibyte = "s = 'x'; for (i = 0; i < 20; i++) s += s;\n";
    struct Case {
        const char* what;
        std::string script;
        std::string settings;
        std::string said; // on standard error, before the reason
    };
    const Case cases[] = {
        {"writeFile", mebibyte + "writeFile('" + fifo + "', s)\n", "", "cannot write " + fifo + ": "},
        {"fileWrite", mebibyte + "f = fileOpen('" + fifo + "', 'w'); fileWrite(f, s)\n", "",
         "cannot write " + fifo + ": "},
        // A log line is cut to what a pipe keeps whole (PIPE_BUF): more of them fill it.
        {"log line", mebibyte + "for (i = 0; i < 40; i++) logError(s)\n", "logFile = " + fifo + "\n",
         "log file " + fifo + " not written: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VtlTest::writeFile(scriptPath, c.script);
        VtlTest::writeFile(configFolder + "/config.ini", "[config]\nmaxOutputWaitMilliseconds = 200\n" + c.settings);
        std::string out;
        std::string err;
        runVantrel(home, {"-f", scriptPath}, "bounded", out, err);
        EXPECT_NE(err.find(c.said + "wait for the reader in milliseconds past its limit of 200"), std::string::npos)
            << err;
        drainPipe(reader);

        // The bound is far longer than the wait for the end here: only the signal ends the write.
        VtlTest::writeFile(configFolder + "/config.ini", "[config]\nmaxOutputWaitMilliseconds = 600000\n" + c.settings);
        Child child = startVantrel(home, {"-f", scriptPath}, "signalled");
        ASSERT_NE(child.pid, 0);
        ASSERT_TRUE(waitUntilPipeIsFull(reader)) << VtlTest::readFile(child.errPath);
        ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
        EXPECT_EQ(waitForExit(child, std::chrono::seconds(20)), 128 + SIGTERM) << VtlTest::readFile(child.errPath);
        EXPECT_FALSE(VtlTest::pathExists(pidPath)) << "ended in order";
        drainPipe(reader);
    }
    ::close(reader);
}

// A bound on a write counts what its reader takes, not what write accepts (a pipe frees its room
// a page at a time): a reader that takes 20 bytes a second for longer than the bound, and then
// reads fast, gets the whole text, without a script error.
TEST(VantrelExecutable, SlowReaderOfAPipeGetsTheWholeText)
{
    TempHome home;
    const std::string fifo = home.home() + "/slow.fifo";
    const int reader = VtlTest::openFifoReader(fifo);
    ASSERT_GE(reader, 0);
    const std::string configFolder = home.home() + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(configFolder);
    const int64_t boundMilliseconds = 10000;
    VtlTest::writeFile(configFolder + "/config.ini",
                       "[config]\nmaxOutputWaitMilliseconds = " + std::to_string(boundMilliseconds) + "\n");
    const size_t size = 256 * 1024;
    VtlTest::writeFile(home.home() + "/slow.vql",
                       "s = 'x'; for (i = 0; i < 18; i++) s += s;\nwriteFile('" + fifo + "', s)\n");
    Child child = startVantrel(home, {"-n", "test.slow", "-f", home.home() + "/slow.vql"}, "slow");
    ASSERT_NE(child.pid, 0);
    int held = 0;
    ASSERT_TRUE(VtlTest::repeatUntil([&] { return ::ioctl(reader, FIONREAD, &held) == 0 && held > 0; },
                                     [] { ::usleep(10000); }))
        << VtlTest::readFile(child.errPath);
    size_t taken = 0;
    char buffer[65536];
    // Slowly for longer than the bound, at the reader's own pace.
    const auto slowEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMilliseconds + 4000);
    while (std::chrono::steady_clock::now() < slowEnd) {
        const ssize_t count = ::read(reader, buffer, 20);
        taken += count > 0 ? static_cast<size_t>(count) : 0;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_LT(taken, size_t(4096)) << "the reader took less than a page in all that time";
    // Then fast, until the writer has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd entry = {reader, POLLIN, 0};
        ::poll(&entry, 1, 100);
        const ssize_t count = ::read(reader, buffer, sizeof buffer);
        if (count == 0) {
            break;
        }
        taken += count > 0 ? static_cast<size_t>(count) : 0;
    }
    ::close(reader);
    EXPECT_EQ(waitForExit(child, std::chrono::seconds(30)), 0) << VtlTest::readFile(child.errPath);
    EXPECT_EQ(taken, size);
    // Without the script error of a write given up ("cannot write file").
    EXPECT_EQ(VtlTest::readFile(child.errPath), "");
}

// SIGTERM and SIGINT end Vantrel and VantrelHost within a second whatever their standard output
// and error do: here one of them is a named pipe whose reader holds it open, full, and never reads
// (a paused pager). What was not yet written goes with the end; the status is 128 plus the signal.
TEST(VantrelExecutable, SignalEndsTheProcessWhateverItsOutputDoes)
{
    TempHome home;
    const std::string fifo = home.home() + "/out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string mebibyte = "s = 'x'; for (i = 0; i < 20; i++) s += s; ";
    VtlTest::writeFile(home.home() + "/out.vql", mebibyte + "stdOut(s)\n'never'\n");
    VtlTest::writeFile(home.home() + "/err.vql", mebibyte + "stdErr(s)\n'never'\n");
    struct Case {
        const char* what;
        bool isHost;
        bool isStdErr;
        int signalNumber;
    };
    const Case cases[] = {
        {"Vantrel, standard output", false, false, SIGTERM},
        {"Vantrel, standard output", false, false, SIGINT},
        {"Vantrel, standard error", false, true, SIGTERM},
        {"Vantrel, standard error", false, true, SIGINT},
        {"VantrelHost, standard output", true, false, SIGTERM},
        {"VantrelHost, standard error", true, true, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(c.signalNumber));
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const std::string script = home.home() + (c.isStdErr ? "/err.vql" : "/out.vql");
        std::vector<std::string> args;
        if (c.isHost) {
            args = {VTL_HOST_EXE, "-e", VtlTest::readFile(script)};
        } else {
            args = {VTL_VANTREL_EXE, "-n", "test.signalled", "-f", script};
        }
        VtlTest::ChildStart start;
        start.environment = VtlTest::environmentWith({"ASAN_OPTIONS=detect_leaks=0"});
        const std::string other = home.home() + "/other.txt";
        Child child = VtlTest::startChild(args, c.isStdErr ? other : fifo, c.isStdErr ? fifo : other, start);
        ASSERT_NE(child.pid, 0);
        const bool isFull = waitUntilPipeIsFull(reader);
        EXPECT_TRUE(isFull) << VtlTest::readFile(other);
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(child.pid, c.signalNumber), 0);
        // Reaped as soon as it ends: the time is the end's, not this wait's steps.
        int status = 0;
        pid_t ended = 0;
        VtlTest::repeatUntil([&] { return (ended = ::waitpid(child.pid, &status, WNOHANG)) == child.pid; },
                             [] { ::usleep(2000); }, std::chrono::milliseconds(10000));
        const auto took = std::chrono::steady_clock::now() - signalled;
        if (ended != child.pid) {
            ::kill(child.pid, SIGKILL);
            ::waitpid(child.pid, nullptr, 0);
        }
        ::close(reader);
        EXPECT_EQ(ended, child.pid) << "still running after the signal";
        if (ended != child.pid) {
            continue;
        }
        EXPECT_LT(took, std::chrono::seconds(1))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), 128 + c.signalNumber)
            << VtlTest::readFile(other);
    }
}

// Two scripts started in the same instant with no main coordinator: one becomes main, the other
// runs beside it under a name of its own; neither is refused. Their lives overlap by
// construction: each writes the name it took and then waits until the test lets both go, so that
// whichever starts late still finds the other running. Never are two main coordinators at once:
// from the first start to the release, every look at the main's process-id file finds none or
// the same one of the two. Several pairs, since the instant is a race.
TEST(VantrelExecutable, TwoScriptsStartedAtOnceBothRun)
{
    TempHome home;
    const std::string mainName = "net.vantrel.coordinator.main";
    const std::string goPath = home.home() + "/go";
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ::unlink(goPath.c_str());
        std::vector<Child> children;
        std::vector<std::string> namePaths;
        for (const std::string tag : {"first", "second"}) {
            namePaths.push_back(home.home() + "/" + tag + ".name");
            ::unlink(namePaths.back().c_str());
            VtlTest::writeFile(home.home() + "/" + tag + ".vql",
                               "writeFile('" + namePaths.back() + "', sysInfo().coordinatorName);\n"
                               "while (!fileExists('" + goPath + "')) { yield(10) };\n"
                               "sysInfo().coordinatorName\n");
        }
        children.push_back(startVantrel(home, {"-f", home.home() + "/first.vql"}, "first"));
        children.push_back(startVantrel(home, {"-f", home.home() + "/second.vql"}, "second"));
        ASSERT_NE(children[0].pid, 0);
        ASSERT_NE(children[1].pid, 0);
        // The name each child took, once it has written it whole: the main's, or its own.
        auto takenName = [&](size_t i) {
            const std::string name = VtlTest::readFile(namePaths[i]);
            const std::string ownName = "net.vantrel.coordinator.script" + std::to_string(children[i].pid);
            return name == mainName || name == ownName ? name : std::string();
        };
        std::vector<pid_t> mainsSeen;
        auto lookAtMain = [&] {
            const pid_t mainPid = publishedPid(home, mainName);
            if (mainPid != 0 && (mainsSeen.empty() || mainsSeen.back() != mainPid)) {
                mainsSeen.push_back(mainPid);
            }
        };
        const bool isBothNamed = VtlTest::repeatUntil(
            [&] {
                lookAtMain();
                return !takenName(0).empty() && !takenName(1).empty();
            },
            [] { ::usleep(1000); }, std::chrono::milliseconds(60000));
        // Both now run, waiting for the release: a last look while they surely overlap.
        lookAtMain();
        VtlTest::writeFile(goPath, "go");
        EXPECT_TRUE(isBothNamed) << VtlTest::readFile(children[0].errPath) << VtlTest::readFile(children[1].errPath);
        EXPECT_EQ(mainsSeen.size(), 1U) << "main process ids seen in turn: " << ::testing::PrintToString(mainsSeen);
        int mainCount = 0;
        for (size_t i = 0; i < children.size(); ++i) {
            Child& child = children[i];
            const std::string name = takenName(i);
            EXPECT_EQ(waitForExit(child, std::chrono::seconds(60)), 0) << VtlTest::readFile(child.errPath);
            EXPECT_EQ(VtlTest::readFile(child.outPath), name + "\n") << "the name it kept";
            EXPECT_EQ(VtlTest::readFile(child.errPath), "");
            if (name == mainName) {
                ++mainCount;
                EXPECT_EQ(mainsSeen, std::vector<pid_t>{child.pid}) << "the main one is the one that published";
            }
        }
        EXPECT_EQ(mainCount, 1);
        EXPECT_EQ(publishedPid(home, mainName), 0) << "the main one ended in order";
    }
}

namespace {

// The times this process has given the processor up of its own accord (each wait of its loop).
long voluntarySwitches(pid_t pid)
{
    const std::string status = VtlTest::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 24));
}

} // namespace

// A coordinator with nothing to do waits on its pipes and timers instead of polling: once quiet,
// it wakes about once a second (it used to wake fifty times), and a message still reaches it at
// once.
TEST(VantrelExecutable, QuietCoordinatorWaitsRatherThanPolls)
{
    TempHome home;
    Child quiet = startVantrel(home, {"-n", "test.quiet"}, "quiet");
    ASSERT_NE(quiet.pid, 0);
    ASSERT_TRUE(waitForFileContent(sessionDataFolder(home) + "test.quiet.pid", std::to_string(quiet.pid)));
    // Its sleep grows over its first second of quiet.
    const auto quietFrom = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    VtlTest::repeatUntil([&] { return std::chrono::steady_clock::now() >= quietFrom; }, [] { ::usleep(50000); });
    const long before = voluntarySwitches(quiet.pid);
    const auto windowEnd = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    VtlTest::repeatUntil([&] { return std::chrono::steady_clock::now() >= windowEnd; }, [] { ::usleep(50000); });
    const long wakes = voluntarySwitches(quiet.pid) - before;
    ASSERT_GE(before, 0);
    EXPECT_LT(wakes, 40) << "woke " << wakes << " times in 4 s";

    // The wait does not delay its work: a script's request is answered at once.
    VtlTest::writeFile(home.home() + "/ask.vql", "eval('6 * 7', 'vtl:///test.quiet/default', 20000)\n");
    std::string out;
    std::string err;
    EXPECT_EQ(runVantrel(home, {"-n", "test.asking", "-f", home.home() + "/ask.vql"}, "ask", out, err), 0) << err;
    EXPECT_EQ(out, "42\n");
    endForeignCoordinator(publishedPid(home, "net.vantrel.coordinator.main"));
    ASSERT_EQ(::kill(quiet.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(quiet, std::chrono::seconds(60)), 0);
}

// `-t y` runs the suite in the home as it is; where that home lacks what some tests need, the
// user is pointed to the runner that prepares a private home (which passes).
TEST(VantrelExecutable, SelfTestsInAFreshHomePointToThePreparedRunner)
{
    TempHome home;
    const std::string configFolder = home.home() + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(configFolder);
    // Short waits for the reflector that this home does not configure.
    VtlTest::writeFile(configFolder + "/config.ini",
                       "[config]\ntestTimeoutMicroseconds=2000000\ninterCoordinatorTestTimeMicroseconds=1000000\n");
    std::string out;
    std::string err;
    EXPECT_EQ(runVantrel(home, {"-t", "y"}, "selftest", out, err, "/dev/null", {}, std::chrono::seconds(120)), 1);
    EXPECT_NE(out.find("FAILED DirsTest\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" passed, "), std::string::npos) << out;
    EXPECT_NE(err.find("Vantrel: some self-tests need folders and a reflector coordinator that this home may lack; "
                       "VantrelHost --self-test runs the suite in a private home that has them\n"),
              std::string::npos)
        << err;
}
