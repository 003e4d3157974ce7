#ifndef VTL_PTY_CHILD_H
#define VTL_PTY_CHILD_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace VtlTest {

// A program started on the slave side of a new pseudo-terminal, as a shell starts one. The test
// keeps its own descriptor of the slave side (the same open file description as the child's
// descriptor 0) to look at the terminal's settings afterwards. With a report variable, the child
// also gets the writing end of a pipe to report on, its number in that environment variable.
// Every wait ends by the time limit.
class PtyChild {
public:
    PtyChild(std::vector<std::string> argStrings, std::vector<std::pair<std::string, std::string>> environment,
             const char* reportFdVariable, std::chrono::seconds timeLimit)
        : fTimeLimit(timeLimit)
    {
        if (openpty(&fMaster, &fSlave, nullptr, nullptr, nullptr) != 0) {
            return;
        }
        tcgetattr(fSlave, &fSettingsBefore);
        fFlagsBefore = fcntl(fSlave, F_GETFL);
        int fds[2] = {-1, -1};
        if (reportFdVariable) {
            if (pipe(fds) != 0) {
                return;
            }
            fReportFd = fds[0];
        }
        std::vector<char*> argv;
        for (std::string& arg : argStrings) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        fPid = fork();
        if (fPid == 0) {
            close(fMaster);
            if (reportFdVariable) {
                close(fds[0]);
            }
            setsid();
            ioctl(fSlave, TIOCSCTTY, 0);
            dup2(fSlave, 0);
            dup2(fSlave, 1);
            dup2(fSlave, 2);
            for (const auto& [name, value] : environment) {
                setenv(name.c_str(), value.c_str(), 1);
            }
            if (reportFdVariable) {
                setenv(reportFdVariable, std::to_string(fds[1]).c_str(), 1);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (reportFdVariable) {
            close(fds[1]);
            fcntl(fReportFd, F_SETFL, fcntl(fReportFd, F_GETFL) | O_NONBLOCK);
        }
        fcntl(fMaster, F_SETFL, fcntl(fMaster, F_GETFL) | O_NONBLOCK);
    }

    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    ~PtyChild()
    {
        if (fPid > 0 && !fIsReaped) {
            kill(fPid, SIGKILL);
            waitpid(fPid, nullptr, 0);
        }
        for (int fd : {fMaster, fSlave, fReportFd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    bool isStarted() const { return fPid > 0; }

    // Collects what the child writes until the terminal's output after `from` holds the text.
    bool waitFor(const std::string& text, size_t from = 0)
    {
        return waitUntilFound([&] { return fTerminal.size() > from && fTerminal.find(text, from) != std::string::npos; });
    }

    // Collects what the child writes until its report holds the text.
    bool waitForReport(const std::string& text)
    {
        return waitUntilFound([&] { return fReport.find(text) != std::string::npos; });
    }

    void type(const std::string& keys) { ::write(fMaster, keys.data(), keys.size()); }

    // The child's exit status once it has ended; -1 when it did not end in the time limit.
    int wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + fTimeLimit;
        while (std::chrono::steady_clock::now() < deadline) {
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
    const std::string& report() const { return fReport; }
    int slave() const { return fSlave; }
    const struct termios& settingsBefore() const { return fSettingsBefore; }
    int flagsBefore() const { return fFlagsBefore; }

private:
    template <typename Found>
    bool waitUntilFound(Found isFound)
    {
        const auto deadline = std::chrono::steady_clock::now() + fTimeLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            pump();
            if (isFound()) {
                return true;
            }
            // A negative descriptor (no report pipe) is passed over.
            struct pollfd fds[2] = {{fMaster, POLLIN, 0}, {fReportFd, POLLIN, 0}};
            poll(fds, 2, 20);
        }
        return false;
    }

    void pump()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fMaster, buffer, sizeof buffer)) > 0) {
            fTerminal.append(buffer, (size_t)n);
        }
        while (fReportFd >= 0 && (n = read(fReportFd, buffer, sizeof buffer)) > 0) {
            fReport.append(buffer, (size_t)n);
        }
    }

    std::chrono::seconds fTimeLimit;
    int fMaster = -1;
    int fSlave = -1;
    int fReportFd = -1;
    pid_t fPid = -1;
    bool fIsReaped = false;
    struct termios fSettingsBefore {};
    int fFlagsBefore = 0;
    std::string fTerminal;
    std::string fReport;
};

} // namespace VtlTest

#endif
