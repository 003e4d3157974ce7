// The remote forms of the coordinator built-ins between two `Vantrel` processes in one temporary
// home: a peer coordinator that answers data requests, and the main coordinator running a script
// file that asks it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

Child startVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag)
{
    Child child;
    child.outPath = home.home() + "/" + tag + ".out";
    child.errPath = home.home() + "/" + tag + ".err";
    std::vector<std::string> argStrings{VTL_VANTREL_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        child.pid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// The exit status; -1 when the child did not end in time (it is then killed).
int waitForExit(const Child& child, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    return -1;
}

bool waitForFile(const std::string& path)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!VtlTest::readFile(path).empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(RemoteScripts, EvalSendDataAndStdOutBetweenTwoProcesses)
{
    TempHome home;
    const std::string peerScript = home.home() + "/peer.vql";
    VtlTest::writeFile(peerScript,
                       "setDataRequestCallBack('test.cb', function(sender, id, data) { sendData('peer got ' + data); });\n");
    Child peer = startVantrel(home, {"-n", "test.peer", "-F", peerScript}, "peer");
    ASSERT_NE(peer.pid, 0);
    ASSERT_TRUE(waitForFile(home.home() + "/.local/share/net.vantrel/SessionData/test.peer.pid"))
        << VtlTest::readFile(peer.errPath);

    const std::string script = home.home() + "/requester.vql";
    VtlTest::writeFile(script,
                       "peer = 'vtl:///test.peer/default';\n"
                       "stdOut('A:' + eval('1 + 2', peer, 20000) + '\\n');\n"
                       // With a function: true at once, the function gets the result later.
                       // The flag comes second: a busy machine may suspend the function between
                       // making box.v and storing into it.
                       "box = {}; f = function(v) { box.v = v; box.done = 1; };\n"
                       "r = eval('40 + 2', peer, f);\n"
                       "yield(20000, function() { return keys(box).length > 1; });\n"
                       "stdOut('B:' + r + ':' + box.v + '\\n');\n"
                       // The peer's function answers the data request.
                       "g = function(reply) { box.reply = reply; };\n"
                       "s = sendData('hello', peer, 'test.cb', 20000, g);\n"
                       "stdOut('C:' + s + ':' + box.reply + '\\n');\n"
                       // Output of the remote script appears here, not at the peer.
                       "e = eval(\"stdOut('printed for the requester\\\\n'); 7\", peer, 20000);\n"
                       "stdOut('D:' + e + '\\n');\n");
    // The requester is the main coordinator, through which every other coordinator's messages leave
    // their process.
    Child requester = startVantrel(home, {"-f", script}, "requester");
    ASSERT_NE(requester.pid, 0);
    EXPECT_EQ(waitForExit(requester, std::chrono::seconds(120)), 0) << VtlTest::readFile(requester.errPath);
    const std::string out = VtlTest::readFile(requester.outPath);
    EXPECT_NE(out.find("A:3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("B:true:42\n"), std::string::npos)
        << out << VtlTest::readFile(requester.errPath) << "--- peer:\n" << VtlTest::readFile(peer.errPath);
    EXPECT_NE(out.find("C:true:peer got hello\n"), std::string::npos) << out;
    EXPECT_NE(out.find("printed for the requester\n"), std::string::npos) << out;
    EXPECT_NE(out.find("D:7\n"), std::string::npos) << out;

    ASSERT_EQ(::kill(peer.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(peer, std::chrono::seconds(60)), 0);
    EXPECT_EQ(VtlTest::readFile(peer.outPath).find("printed for the requester"), std::string::npos);
}

} // namespace
