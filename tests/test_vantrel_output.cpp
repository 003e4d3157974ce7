// How `Vantrel` (and VantrelHost) write standard output, standard error and log lines, seen from
// outside: child processes whose outputs are terminals, pipes and files that the test holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PtyChild.h"
#include "TestSupport.h"

using VtlTest::TempHome;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts the program with the descriptors as its standard input, output and error, in this
// process's environment (its temporary home) and with the extra variables.
pid_t startWith(std::vector<std::string> args, int in, int out, int err,
                const std::vector<std::string>& extraEnvironment = {})
{
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = VtlTest::environmentWith(extraEnvironment);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = 0;
    const int result = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : 0;
}

// The exit status (128 plus the signal for one that ended it) once the child has ended, and the
// time it took from `from`; -1 when it did not end by the limit (it is then killed).
int reap(pid_t pid, Clock::time_point from, Clock::duration& took, std::chrono::seconds limit)
{
    int status = 0;
    pid_t ended = 0;
    VtlTest::repeatUntil([&] { return (ended = ::waitpid(pid, &status, WNOHANG)) == pid; },
                         [] { ::usleep(2000); }, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    took = Clock::now() - from;
    if (ended != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int reap(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60))
{
    Clock::duration took;
    return reap(pid, Clock::now(), took, limit);
}

// Reads from the descriptor until the text holds the wanted part; false past the limit or at the
// end of the input.
bool readUntil(int fd, std::string& text, const std::string& wanted, std::chrono::seconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (text.find(wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        struct pollfd entry = {fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) {
            return false;
        }
        text.append(buffer, static_cast<size_t>(count));
    }
    return true;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

void writeConfig(const TempHome& home, const std::string& settings)
{
    const std::string folder = home.home() + "/.local/share/net.vantrel/SysConfig";
    std::filesystem::create_directories(folder);
    VtlTest::writeFile(folder + "/config.ini", "[config]\n" + settings);
}

} // namespace

// SIGTERM and SIGINT end Vantrel within a second, with 143 and 130, while it logs to a standard
// error that is a terminal nobody reads (an SSH session whose network stalled): a terminal says it
// has room when it has less than a line, and a blocking write of the line would then wait, with
// the signal already handled on another thread. Ten times each, as the fault came in 4 of 10; a
// socket nobody reads too, and VantrelHost.
TEST(VantrelOutput, SignalEndsTheProcessWhileStandardErrorIsATerminalNobodyReads)
{
    TempHome home;
    const std::string line = "line = 'x'; for (i = 0; i < 10; i++) line += line; ";
    const std::string logging = line + "while (true) { logError(line) }\n";
    const std::string printing = line + "line += '\\n'; while (true) { stdErr(line) }\n";
    const std::string scriptPath = home.home() + "/logging.vql";
    const std::string printPath = home.home() + "/printing.vql";
    VtlTest::writeFile(scriptPath, logging);
    VtlTest::writeFile(printPath, printing);
    struct Case {
        std::vector<std::string> args;
        int signalNumber;
        bool isSocket;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 10; ++i) {
        for (int signalNumber : {SIGTERM, SIGINT}) {
            cases.push_back(
                {{VTL_VANTREL_EXE, "-n", "test.stalled", "-f", i % 2 ? printPath : scriptPath}, signalNumber, false});
        }
    }
    cases.push_back({{VTL_VANTREL_EXE, "-n", "test.stalled", "-f", scriptPath}, SIGTERM, true});
    // The host's own log lines wait in its queue: its script prints.
    cases.push_back({{VTL_HOST_EXE, "-e", printing}, SIGTERM, false});
    cases.push_back({{VTL_HOST_EXE, "-e", printing}, SIGINT, true});
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("run " + std::to_string(i) + ": " + c.args[0] + " " + c.args.back().substr(0, 60) + ", signal " +
                     std::to_string(c.signalNumber) + (c.isSocket ? ", a socket" : ", a terminal"));
        // The test's end, never read, and the child's.
        int ends[2] = {-1, -1};
        if (c.isSocket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        } else {
            ASSERT_EQ(::openpty(&ends[0], &ends[1], nullptr, nullptr, nullptr), 0);
            ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
            ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
        }
        const pid_t pid = startWith(c.args, devNull, devNull, ends[1], {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_NE(pid, 0);
        // Full: what waits on the test's side stops growing.
        int held = -1;
        int stillCount = 0;
        const bool isFull = VtlTest::repeatUntil(
            [&] {
                int now = 0;
                ::ioctl(ends[0], FIONREAD, &now);
                stillCount = now > 0 && now == held ? stillCount + 1 : 0;
                held = now;
                return stillCount >= 20;
            },
            [] { ::usleep(10000); });
        EXPECT_TRUE(isFull) << held << " bytes wait to be read";
        const auto signalled = Clock::now();
        ASSERT_EQ(::kill(pid, c.signalNumber), 0);
        Clock::duration took;
        const int status = reap(pid, signalled, took, std::chrono::seconds(10));
        ::close(ends[0]);
        ::close(ends[1]);
        EXPECT_EQ(status, 128 + c.signalNumber) << "-1: still running 10 s after the signal";
        EXPECT_LT(took, std::chrono::seconds(1))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    ::close(devNull);
}

// Two coordinators logging lines of 8 KiB to one named pipe: a pipe keeps a write whole only up to
// PIPE_BUF bytes, so each line is cut to that (marked " [cut]") and none holds the other's inside
// it, while the reader is slow enough for the pipe to fill.
TEST(VantrelOutput, LongLogLinesOfTwoProcessesSharingAPipeStayWhole)
{
    TempHome home;
    const std::string fifo = home.home() + "/log.fifo";
    const int reader = VtlTest::openFifoReader(fifo);
    ASSERT_GE(reader, 0);
    writeConfig(home, "logFile = " + fifo + "\n");
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    const int lineCount = 200;
    std::vector<pid_t> pids;
    for (const char* letter : {"Q", "Z"}) {
        const std::string script = home.home() + "/" + letter + ".vql";
        VtlTest::writeFile(script, std::string("line = '") + letter + "'; for (i = 0; i < 13; i++) line += line; " +
                                       "for (i = 0; i < " + std::to_string(lineCount) + "; i++) logError(line)\n");
        pids.push_back(startWith({VTL_VANTREL_EXE, "-n", std::string("test.log") + letter, "-f", script}, devNull,
                                 devNull, devNull, {"ASAN_OPTIONS=detect_leaks=0"}));
        ASSERT_NE(pids.back(), 0);
    }
    // Slowly, a page at a time, until both writers have ended and the pipe is empty.
    std::string text;
    size_t endedCount = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
        char buffer[4096];
        const ssize_t count = ::read(reader, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<size_t>(count));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        for (pid_t& pid : pids) {
            if (pid != 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = 0;
                ++endedCount;
            }
        }
        if (endedCount == pids.size()) {
            break;
        }
        struct pollfd entry = {reader, POLLIN, 0};
        ::poll(&entry, 1, 20);
    }
    for (pid_t pid : pids) {
        if (pid != 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ::close(reader);
    ::close(devNull);
    ASSERT_EQ(endedCount, pids.size());
    const std::vector<std::string> lines = linesOf(text);
    EXPECT_EQ(lines.size(), static_cast<size_t>(2 * lineCount));
    const std::regex whole("[0-9-]+ [0-9:.]+ ERROR: in .*[^QZ](Q+|Z+) \\[cut\\]");
    size_t mixedCount = 0;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size() + 1, static_cast<size_t>(PIPE_BUF));
        if (!std::regex_match(line, whole)) {
            ++mixedCount;
        }
    }
    EXPECT_EQ(mixedCount, 0u) << "lines that hold another, or are not whole";
}

// Standard output is held, but where the user sees it interleaved with standard error (a terminal,
// or one file for both: `2>&1`) what it holds goes out before each text of standard error, a
// script error or a log line.
TEST(VantrelOutput, OutputAndErrorKeepTheirOrderWhereTheUserSeesBoth)
{
    TempHome home;
    const std::string script = home.home() + "/order.vql";
    VtlTest::writeFile(script, "stdOut('<1>'); stdErr('<2>\\n'); stdOut('<3>\\n'); stdErr('<4>'); stdOut('<5>\\n');\n"
                               "logError('<6>'); stdOut('<7>'); nope()\n");
    const std::vector<std::string> tokens = {"<1><2>", "<3>", "<4>", "<5>", "<6>", "<7>", "order.vql:2"};
    const auto expectInOrder = [&](const std::string& seen) {
        size_t position = 0;
        for (const std::string& token : tokens) {
            const size_t found = seen.find(token, position);
            EXPECT_NE(found, std::string::npos) << token << " after " << position << " in\n" << seen;
            position = found == std::string::npos ? position : found + token.size();
        }
    };
    {
        SCOPED_TRACE("a terminal");
        VtlTest::PtyChild child({VTL_VANTREL_EXE, "-n", "test.order", "-f", script},
                                {{"HOME", home.home()}, {"XDG_DATA_HOME", home.home() + "/.local/share"}}, nullptr,
                                std::chrono::seconds(60));
        ASSERT_TRUE(child.isStarted());
        EXPECT_EQ(child.wait(), 1);
        expectInOrder(child.terminal());
    }
    {
        SCOPED_TRACE("one file for both");
        const std::string outPath = home.home() + "/both.txt";
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(out, 0);
        const pid_t pid = startWith({VTL_VANTREL_EXE, "-n", "test.order", "-f", script}, devNull, out, out);
        ::close(out);
        ::close(devNull);
        ASSERT_NE(pid, 0);
        EXPECT_EQ(reap(pid), 1);
        expectInOrder(VtlTest::readFile(outPath));
    }
}

// Standard output held in a pipe reaches its reader before the process waits: before stdIn reads
// (the reader answers only once it has seen the question) and while the script waits in yield.
TEST(VantrelOutput, HeldOutputReachesAPipeBeforeTheProcessWaits)
{
    TempHome home;
    struct Case {
        const char* what;
        std::string script;
        std::string answer; // written to standard input once the question was read
        std::string after;  // read after the answer
    };
    const Case cases[] = {
        {"stdIn", "stdOut('question\\n'); a = stdIn(); stdOut('got ' + a + '\\n')\n", "yes\n", "got yes"},
        {"yield", "stdOut('question\\n'); yield(600000, function() { return false })\n", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = home.home() + "/wait.vql";
        VtlTest::writeFile(script, c.script);
        int inFds[2];
        int outFds[2];
        ASSERT_EQ(::pipe2(inFds, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(outFds, O_CLOEXEC), 0);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = startWith({VTL_VANTREL_EXE, "-n", "test.wait", "-f", script}, inFds[0], outFds[1], devNull);
        ::close(inFds[0]);
        ::close(outFds[1]);
        ::close(devNull);
        ASSERT_NE(pid, 0);
        std::string text;
        EXPECT_TRUE(readUntil(outFds[0], text, "question\n", std::chrono::seconds(30))) << text;
        if (!c.answer.empty()) {
            ASSERT_EQ(::write(inFds[1], c.answer.data(), c.answer.size()), static_cast<ssize_t>(c.answer.size()));
            EXPECT_TRUE(readUntil(outFds[0], text, c.after, std::chrono::seconds(30))) << text;
        }
        ::close(inFds[1]);
        ::kill(pid, SIGTERM);
        reap(pid);
        ::close(outFds[0]);
    }
}

// Nothing held is lost when the script ends, well or by a script error: every line reaches a
// file, in order.
TEST(VantrelOutput, NothingHeldIsLostAtTheEndOrAtAScriptError)
{
    TempHome home;
    const int lineCount = 100000;
    const std::string loop = "for (i = 0; i < " + std::to_string(lineCount) + "; i++) stdOut(i + '\\n');";
    struct Case {
        const char* what;
        std::string script;
        int status;
    };
    const Case cases[] = {
        {"end", loop + " 'end'\n", 0},
        {"script error", loop + " nope()\n", 1},
    };
    std::string expected;
    for (int i = 0; i < lineCount; ++i) {
        expected += std::to_string(i) + "\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = home.home() + "/lines.vql";
        VtlTest::writeFile(script, c.script);
        const std::string outPath = home.home() + "/lines.txt";
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t pid = startWith({VTL_VANTREL_EXE, "-n", "test.lines", "-f", script}, devNull, out, devNull);
        ::close(out);
        ::close(devNull);
        ASSERT_NE(pid, 0);
        EXPECT_EQ(reap(pid), c.status);
        const std::string text = VtlTest::readFile(outPath);
        // Not EXPECT_EQ: its report of the difference of two long texts takes minutes.
        const size_t same = static_cast<size_t>(
            std::mismatch(expected.begin(), expected.end(), text.begin(), text.end()).first - expected.begin());
        EXPECT_EQ(same, expected.size()) << text.size() << " bytes written, the same as expected up to there";
    }
}
