// The interactive console of `Vantrel -i`, on a real pseudo-terminal.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "PtyChild.h"
#include "TestSupport.h"

namespace {

// Vantrel started on the terminal with the arguments, as a shell starts it.
class PtyVantrel : public VtlTest::PtyChild {
public:
    explicit PtyVantrel(const std::vector<std::string>& args)
        : PtyChild(withProgram(args), {}, nullptr, std::chrono::seconds(30))
    {
    }

private:
    static std::vector<std::string> withProgram(const std::vector<std::string>& args)
    {
        std::vector<std::string> argStrings{VTL_VANTREL_EXE};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        return argStrings;
    }
};

void expectTerminalPutBack(const PtyVantrel& vantrel)
{
    struct termios after;
    ASSERT_EQ(tcgetattr(vantrel.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, vantrel.settingsBefore().c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], vantrel.settingsBefore().c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], vantrel.settingsBefore().c_cc[VTIME]);
    EXPECT_EQ(fcntl(vantrel.slave(), F_GETFL), vantrel.flagsBefore());
}

TEST(Repl, EchoesResultsPromptsForMoreInsideABraceAndQuits)
{
    VtlTest::TempHome home;
    PtyVantrel vantrel({"-i", "-n", "test.repl"});
    ASSERT_TRUE(vantrel.isStarted());
    ASSERT_TRUE(vantrel.waitFor("Interactive Vantrel version 0.2.3b556")) << vantrel.terminal();
    ASSERT_TRUE(vantrel.waitFor("> ")) << vantrel.terminal();

    size_t mark = vantrel.terminal().size();
    vantrel.type("1+2\r");
    // The terminal echoes the keys; the console the value, and prompts again.
    ASSERT_TRUE(vantrel.waitFor("1+2\r\n3\r\n> ", mark)) << vantrel.terminal();

    mark = vantrel.terminal().size();
    vantrel.type("x = { a:\r");
    ASSERT_TRUE(vantrel.waitFor("\r\n... ", mark)) << "a continuation prompt inside the open brace: "
                                                   << vantrel.terminal();
    mark = vantrel.terminal().size();
    vantrel.type("41 };\r");
    ASSERT_TRUE(vantrel.waitFor("> ", mark)) << vantrel.terminal();
    mark = vantrel.terminal().size();
    vantrel.type("x.a + 1\r");
    ASSERT_TRUE(vantrel.waitFor("\r\n42\r\n", mark)) << vantrel.terminal();

    vantrel.type("quit()\r");
    EXPECT_EQ(vantrel.wait(), 0) << vantrel.terminal();
    expectTerminalPutBack(vantrel);
}

// Ctrl-D ends the console whatever its echo: the terminal's line mode ends the input itself (1
// and 3); in the settings that show nothing the key arrives as a byte, which ends it too.
TEST(Repl, CtrlDEndsTheConsoleWhateverItsEcho)
{
    VtlTest::TempHome home;
    for (const char* echo : {"1", "0", "2", "5"}) {
        SCOPED_TRACE(std::string("-e ") + echo);
        PtyVantrel vantrel({"-i", "-e", echo, "-n", std::string("test.repl.e") + echo});
        ASSERT_TRUE(vantrel.isStarted());
        ASSERT_TRUE(vantrel.waitFor("> ")) << vantrel.terminal();
        size_t mark = vantrel.terminal().size();
        vantrel.type("1+2\r");
        ASSERT_TRUE(vantrel.waitFor("3\r\n> ", mark)) << vantrel.terminal();
        vantrel.type("\x04");
        EXPECT_EQ(vantrel.wait(), 0) << vantrel.terminal();
        expectTerminalPutBack(vantrel);
    }
}

} // namespace
