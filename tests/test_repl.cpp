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

#include "TestSupport.h"

namespace {

// Vantrel started on the slave side of a new terminal, as a shell starts it; the test keeps its
// own descriptor of the slave side to look at the terminal's settings afterwards.
class PtyVantrel {
public:
    explicit PtyVantrel(const std::vector<std::string>& args)
    {
        if (openpty(&fMaster, &fSlave, nullptr, nullptr, nullptr) != 0) {
            return;
        }
        tcgetattr(fSlave, &fSettingsBefore);
        fFlagsBefore = fcntl(fSlave, F_GETFL);
        std::vector<std::string> argStrings{VTL_VANTREL_EXE};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : argStrings) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        fPid = fork();
        if (fPid == 0) {
            close(fMaster);
            setsid();
            ioctl(fSlave, TIOCSCTTY, 0);
            dup2(fSlave, 0);
            dup2(fSlave, 1);
            dup2(fSlave, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        fcntl(fMaster, F_SETFL, fcntl(fMaster, F_GETFL) | O_NONBLOCK);
    }

    ~PtyVantrel()
    {
        if (fPid > 0 && !fIsReaped) {
            kill(fPid, SIGKILL);
            waitpid(fPid, nullptr, 0);
        }
        for (int fd : {fMaster, fSlave}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    bool isStarted() const { return fPid > 0; }

    // Collects the terminal's output until what came after `from` holds the text (at most 30 s).
    bool waitFor(const std::string& text, size_t from = 0)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            pump();
            if (fTerminal.size() > from && fTerminal.find(text, from) != std::string::npos) {
                return true;
            }
            struct pollfd fds[1] = {{fMaster, POLLIN, 0}};
            poll(fds, 1, 20);
        }
        return false;
    }

    void type(const std::string& keys) { ::write(fMaster, keys.data(), keys.size()); }

    // The exit status once the process has ended; -1 when it did not end in 30 seconds.
    int wait()
    {
        for (int i = 0; i < 3000; ++i) {
            pump();
            int status = 0;
            if (waitpid(fPid, &status, WNOHANG) == fPid) {
                fIsReaped = true;
                pump();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    const std::string& terminal() const { return fTerminal; }
    int slave() const { return fSlave; }
    const struct termios& settingsBefore() const { return fSettingsBefore; }
    int flagsBefore() const { return fFlagsBefore; }

private:
    void pump()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fMaster, buffer, sizeof buffer)) > 0) {
            fTerminal.append(buffer, (size_t)n);
        }
    }

    int fMaster = -1;
    int fSlave = -1;
    pid_t fPid = -1;
    bool fIsReaped = false;
    struct termios fSettingsBefore {};
    int fFlagsBefore = 0;
    std::string fTerminal;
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

} // namespace
