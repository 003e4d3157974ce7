/*
 * Checks how console input and output behave on a plain descriptor and on a real terminal. The
 * first tests swap descriptor 0 inside the test process and call the console directly. The
 * pseudo-terminal tests start a child whose environment names a scenario; main hands it to
 * runScenario, which drives the console and writes what it saw to a result descriptor. The parent
 * meanwhile types keys, waits for those reports and inspects the terminal. Report texts and
 * markers are spelled out on both sides, so a change to one needs the same change to the other.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "MessagingSupport.h"
#include "StreamSupport.h"
#include "TaskProbe.h"
#include "PtyChild.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlParsing/VtlInputStreamConsole.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"
#include "VtlUtils/VtlUtils.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::Pipe;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;
using VtlTest::RedirectedFd;

namespace {

// ----- Standard input that is not a terminal: read as it is, never changed -----

TEST(ConsoleNotATerminal, aPipeIsReadWithoutChangingItsFlags)
{
    Pipe pipe;
    RedirectedFd redirected(0, pipe.readFd);
    // File status flags belong to the open file description, which duplicated descriptors share.
    // The flags are therefore read after the redirection, and the pipe's own descriptor is checked
    // too: a change made through descriptor 0 would outlive the console.
    const int flagsBefore = fcntl(0, F_GETFL);
    LogCapture log(4);
    InternalCoordinator::setIsInteractive(true);
    InputStreamConsolePtr console = InputStreamConsole::factory();
    ASSERT_TRUE(console);
    EXPECT_EQ(console, InputStreamConsole::factory());
    EXPECT_EQ(fcntl(0, F_GETFL), flagsBefore);
    EXPECT_EQ(fcntl(pipe.readFd, F_GETFL) & O_NONBLOCK, 0);

    // The two negative results differ: -2 says that nothing has arrived yet though more may come,
    // -1 that the input has ended.
    EXPECT_EQ(console->getChar(), -2);
    // The second byte is negative where char is signed. It has to come back as 233, not -23, so
    // that input bytes never mix with the negative results.
    pipe.write("k\xe9");
    EXPECT_EQ(console->getChar(), 'k');
    EXPECT_EQ(console->getChar(), 'k'); // held, not read again
    EXPECT_TRUE(console->advance());
    EXPECT_EQ(console->getChar(), 0xe9);
    EXPECT_TRUE(console->flush()); // drops the held key
    EXPECT_FALSE(console->advance());
    EXPECT_EQ(console->getChar(), -2);
    // One advance has succeeded, so the position is 1; the flushed key did not count. Setting the
    // current position is accepted, going back is refused.
    EXPECT_TRUE(console->setPos(console->getPos()));
    EXPECT_FALSE(console->setPos(console->getPos() - 1));
    EXPECT_EQ(console->getPos(), 1u);

    // The call reports failure yet the new type is kept, which is why asking for the same type
    // again succeeds.
    EXPECT_FALSE(console->setEchoType(1)); // no terminal to follow it
    EXPECT_EQ(console->getEchoType(), 1);
    EXPECT_TRUE(console->setEchoType(1));

    // With the last write end closed, a read finds the end of input instead of an empty pipe, and
    // asking again gives the same answer.
    pipe.closeWrite();
    EXPECT_EQ(console->getChar(), -1);
    EXPECT_TRUE(console->atEOF());
    EXPECT_EQ(console->getChar(), -1);
    EXPECT_EQ(fcntl(0, F_GETFL), flagsBefore);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
}

TEST(ConsoleNotATerminal, devNullEndsAtOnce)
{
    int devNull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devNull, 0);
    RedirectedFd redirected(0, devNull);
    const int flagsBefore = fcntl(0, F_GETFL);
    InputStreamConsolePtr console = InputStreamConsole::factory();
    EXPECT_EQ(console->getChar(), -1);
    EXPECT_EQ(fcntl(0, F_GETFL), flagsBefore);
    close(devNull);
}

TEST(ConsoleNotATerminal, aTerminatingCoordinatorEndsTheInput)
{
    Pipe pipe;
    RedirectedFd redirected(0, pipe.readFd);
    // The waiting byte makes the result telling: without the termination getChar would return 'x',
    // and an empty open pipe would give -2, so -1 has to come from the terminated coordinator.
    pipe.write("x");
    auto coordinator = VtlTest::coordinator();
    ASSERT_TRUE(coordinator && coordinator->terminate());
    InputStreamConsolePtr console = InputStreamConsole::factory();
    EXPECT_EQ(console->getChar(), -1);
    EXPECT_TRUE(console->atEOF());
}

// ----- A real pseudo-terminal -----
//
// The test program starts itself again on the terminal's slave side (see main below) to play a
// scenario, and reports through a pipe. The parent keeps its own descriptor of the slave side
// open: the same open file description as the child's descriptor 0, like a shell's.

// The child that plays one scenario.
class ScenarioChild : public VtlTest::PtyChild {
public:
    // On Linux /proc/self/exe names the running program, so the child is this same binary wherever
    // it was built. The two variable names must match those that main reads.
    explicit ScenarioChild(const char* scenario)
        : PtyChild({"/proc/self/exe"}, {{"VTL_CONSOLE_SCENARIO", scenario}}, "VTL_CONSOLE_RESULT_FD",
                   std::chrono::seconds(10))
    {
    }
};

TEST(ConsolePty, keysArriveWithoutReturnAndTheTerminalIsPutBackAtExit)
{
    ScenarioChild child("keys");
    ASSERT_TRUE(child.isStarted());
    // The state line is sent before "ready", so once "ready" is here the state can be checked
    // without another wait.
    ASSERT_TRUE(child.waitForReport("ready\n")) << child.report() << child.terminal();
    EXPECT_NE(child.report().find("nonblock=1 icanon=0 echo=0 vmin=0\n"), std::string::npos) << child.report();
    EXPECT_NE(child.terminal().find(Utils::stringWithFormat("Interactive Vantrel version 0.2.3b556 (x64, built at %s %s) started",
                                                            Utils::VANTREL_BUILD_DATE, Utils::VANTREL_BUILD_TIME)),
              std::string::npos)
        << child.terminal();
    // While the child runs, the shared description is non-blocking: the fault a shell would see.
    EXPECT_NE(fcntl(child.slave(), F_GETFL) & O_NONBLOCK, 0);

    child.type("k");
    // The code of 'k' is 107. It shows up twice because getChar holds a key until advance is
    // called, and it arrives although no return was typed.
    ASSERT_TRUE(child.waitForReport("key=107 again=107\n")) << child.report();
    ASSERT_TRUE(child.waitForReport("echo1=1 icanon=1 echo=1 echoctl=0\n")) << child.report();
    // The settings are put back as the child exits, so the comparisons below must come after this
    // wait.
    EXPECT_EQ(child.wait(), 0) << child.terminal();

    struct termios after;
    ASSERT_EQ(tcgetattr(child.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, child.settingsBefore().c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], child.settingsBefore().c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], child.settingsBefore().c_cc[VTIME]);
    EXPECT_EQ(fcntl(child.slave(), F_GETFL), child.flagsBefore());
    EXPECT_EQ(fcntl(child.slave(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ConsolePty, thePromptedConsoleShowsThePromptOnceAndEditsTheLine)
{
    ScenarioChild child("prompt");
    ASSERT_TRUE(child.isStarted());
    // The prompt comes once the console is in its own mode and has found nothing typed yet.
    ASSERT_TRUE(child.waitFor("> ")) << child.report() << child.terminal();
    child.type("ab");
    child.type("\x7f");
    child.type("c\r");
    ASSERT_TRUE(child.waitForReport("end\n")) << child.report() << child.terminal();
    // The keys a, b, delete, c and return leave "ac": the delete takes back the b, and the return
    // ends the line as a line feed, which the child reports as a backslash and an n.
    EXPECT_NE(child.report().find("line=ac\\n\n"), std::string::npos) << child.report();
    EXPECT_EQ(child.wait(), 0);
    // The exact match rules out both a second prompt and any echo of the typed keys.
    EXPECT_EQ(child.terminal(), "> ");
}

TEST(ConsolePty, standardOutputOnATerminalGoesOutInPiecesOfAtMost256)
{
    ScenarioChild child("stdout");
    ASSERT_TRUE(child.isStarted());
    ASSERT_TRUE(child.waitFor("<E2>")) << child.terminal();
    EXPECT_EQ(child.wait(), 0);
    const std::string& out = child.terminal();
    size_t s1 = out.find("<S1>"), e1 = out.find("<E1>"), s2 = out.find("<S2>"), e2 = out.find("<E2>");
    ASSERT_TRUE(s1 != std::string::npos && e1 != std::string::npos && s2 != std::string::npos);
    // The 4 is the length of a marker such as <S1>.
    std::string pieces = out.substr(s1 + 4, e1 - s1 - 4);
    // The terminal turns each line feed into a carriage return and a line feed.
    StringList lines = Utils::strSplit(Utils::replaceSubStr(pieces, "\r\n", "\n"), '\n', false);
    EXPECT_GT(lines.size(), 4u);
    std::string joined;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 256u);
        joined += line;
    }
    // The text is 600 + 1 + 700 = 1301 characters, which needs at least six pieces of 256. It
    // holds no line feed of its own, so joining the split lines must give it back exactly, with
    // its space.
    const std::string text = std::string(600, 'a') + " " + std::string(700, 'b');
    EXPECT_EQ(joined, text);
    // Reading standard input without being interactive: one piece, even on a terminal.
    EXPECT_EQ(out.substr(s2 + 4, e2 - s2 - 4), text);
}

// ----- The child side -----

void report(int fd, const std::string& text)
{
    ::write(fd, text.data(), text.size());
}

// Each mask test is compared with 0 to report 0 or 1 instead of the raw bit, whose value depends
// on the platform.
std::string terminalState()
{
    struct termios settings;
    tcgetattr(0, &settings);
    return Utils::stringWithFormat("nonblock=%d icanon=%d echo=%d vmin=%d\n", (fcntl(0, F_GETFL) & O_NONBLOCK) != 0,
                                   (settings.c_lflag & ICANON) != 0, (settings.c_lflag & ECHO) != 0,
                                   (int)settings.c_cc[VMIN]);
}

// Polls the console as the event loop does, for at most ten seconds.
int waitForKey(InputStream& console)
{
    // A result of -2 means that the time ran out without a key; the end of input, -1, stops the
    // wait as well.
    int c = -2;
    VtlTest::repeatUntil([&] { return (c = console.getChar()) != -2; },
                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, std::chrono::seconds(10));
    return c;
}

// The result becomes the child's exit code: 0 when the scenario was played, 2 when no prompted
// console could be made, 3 for an unknown name.
int runScenario(const std::string& scenario, int fd)
{
    InternalCoordinator::factory();
    if (scenario == "keys") {
        InternalCoordinator::setIsInteractive(true);
        fflush(stdout);
        InputStreamConsolePtr console = InputStreamConsole::factory();
        // Text still buffered for the terminal goes out before "ready" is reported, because the
        // parent looks for the start message as soon as it has read that.
        fflush(stdout);
        report(fd, terminalState());
        report(fd, "ready\n");
        int key = waitForKey(*console);
        int again = console->getChar();
        console->advance();
        report(fd, Utils::stringWithFormat("key=%d again=%d\n", key, again));
        bool echoSet = console->setEchoType(1);
        struct termios settings;
        tcgetattr(0, &settings);
        report(fd, Utils::stringWithFormat("echo1=%d icanon=%d echo=%d echoctl=%d\n", echoSet,
                                           (settings.c_lflag & ICANON) != 0, (settings.c_lflag & ECHO) != 0,
                                           (settings.c_lflag & ECHOCTL) != 0));
        return 0;
    }
    if (scenario == "prompt") {
        InternalCoordinator::setPrompt("> ");
        InternalCoordinator::setConsoleEchoType(0);
        auto prompted = std::dynamic_pointer_cast<IOStreamPrompted>(IOStreamPrompted::factory(nullptr, nullptr));
        if (!prompted) {
            return 2;
        }
        ProbeTaskPtr task = ProbeTask::make(-2, prompted);
        std::string line;
        // The body refers to line and prompted by reference, so both must outlive the task's last
        // timeslice. The read yields while no full line is there, and the loop keeps resuming the
        // task until it completes or the time is up.
        task->body = [&](ProbeTask& t) { prompted->readLine_yielding(t.self(), line); };
        VtlTest::repeatUntil([&] { return task->getIsTaskCompleted(); }, [&] { task->runTimeslice(10000); },
                             std::chrono::seconds(10));
        // Line ends inside the text are escaped, so the real line feeds in the report only
        // separate its parts.
        report(fd, "line=" + Utils::replaceSubStr(Utils::replaceSubStr(line, "\n", "\\n"), "\r", "\\r") + "\nend\n");
        return 0;
    }
    if (scenario == "stdout") {
        const std::string text = std::string(600, 'a') + " " + std::string(700, 'b');
        OutputStreamPtr stdOut = OutputStreamStdOut::factory();
        fputs("<S1>", stdout);
        fflush(stdout);
        stdOut->write(text);
        fputs("<E1>", stdout);
        // The same text is written before and after this switch, so a difference between the two
        // marked stretches comes from it.
        InternalCoordinator::setReadStdIn(true);
        fputs("<S2>", stdout);
        stdOut->write(text);
        fputs("<E2>", stdout);
        fflush(stdout);
        return 0;
    }
    return 3;
}

} // namespace

// A scenario child plays its scenario and ends, with the console's exit handler; otherwise the
// tests run.
int main(int argc, char** argv)
{
    const char* scenario = getenv("VTL_CONSOLE_SCENARIO");
    const char* resultFd = getenv("VTL_CONSOLE_RESULT_FD");
    // Both variables are needed to act as a child. Returning from main, instead of leaving by
    // _exit, is what lets exit handlers run.
    if (scenario && resultFd) {
        return runScenario(scenario, atoi(resultFd));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
