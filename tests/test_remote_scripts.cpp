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

using VtlTest::Child;
using VtlTest::TempHome;
using VtlTest::waitForExit;
using VtlTest::waitForFile;

namespace {

// Vantrel started with the arguments, its output in two files of the home named by the tag.
Child startVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag)
{
    std::vector<std::string> argStrings{VTL_VANTREL_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    return VtlTest::startChild(argStrings, home.home() + "/" + tag + ".out", home.home() + "/" + tag + ".err");
}

// The peer coordinator of that name, started with the arguments (tagged by the name's last part),
// once its process id is published; its pid is 0 when it did not start or publish.
Child startPeer(const TempHome& home, const std::string& name, std::vector<std::string> args = {})
{
    args.insert(args.begin(), {"-n", name});
    Child peer = startVantrel(home, args, name.substr(name.rfind('.') + 1));
    if (peer.pid != 0 && !waitForFile(home.home() + "/.local/share/net.vantrel/SessionData/" + name + ".pid")) {
        ADD_FAILURE() << "no process id of " << name << ": " << VtlTest::readFile(peer.errPath);
        peer.pid = 0;
    }
    return peer;
}

TEST(RemoteScripts, EvalSendDataAndStdOutBetweenTwoProcesses)
{
    TempHome home;
    const std::string peerScript = home.home() + "/peer.vql";
    VtlTest::writeFile(peerScript,
                       "setDataRequestCallBack('test.cb', function(sender, id, data) { sendData('peer got ' + data); });\n"
                       // This one returns its answer instead of sending it.
                       "setDataRequestCallBack('test.ret', function(sender, id, data) { return 'peer returned ' + data; });\n");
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
                       "h = function(reply) { box.returned = reply; };\n"
                       "t = sendData('hi', peer, 'test.ret', 20000, h);\n"
                       "stdOut('E:' + t + ':' + box.returned + '\\n');\n"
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
    EXPECT_NE(out.find("E:true:peer returned hi\n"), std::string::npos) << out;
    EXPECT_NE(out.find("printed for the requester\n"), std::string::npos) << out;
    EXPECT_NE(out.find("D:7\n"), std::string::npos) << out;

    ASSERT_EQ(::kill(peer.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(peer, std::chrono::seconds(60)), 0);
    EXPECT_EQ(VtlTest::readFile(peer.outPath).find("printed for the requester"), std::string::npos);
}

// The line of the text that starts with the prefix and ends with the suffix; "" when none does.
std::string lineWith(const std::string& text, const std::string& prefix, const std::string& suffix)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return line;
        }
        start = end + 1;
    }
    return "";
}

// A script that fails at its target: the requester's eval raises a script error for each of the
// target's, naming the target, where the requester's own errors go (and its exit status says so);
// the target logs them once at error level, a statement that does not parse being the script's
// error, not an internal one. A script that succeeds there is answered as ever.
TEST(RemoteScripts, TheTargetsScriptErrorsReachTheRequester)
{
    TempHome home;
    Child peer = startPeer(home, "test.bob");
    ASSERT_NE(peer.pid, 0);

    const std::string script = home.home() + "/requester.vql";
    VtlTest::writeFile(script,
                       "bob = 'vtl:///test.bob/default';\n"
                       "stdOut('A:' + eval('1 +', bob, 20000) + '\\n');\n"
                       "stdOut('B:' + eval('nope(1)', bob, 20000) + '\\n');\n"
                       "stdOut('C:' + eval('1 + 2', bob, 20000) + '\\n');\n");
    Child requester = startVantrel(home, {"-f", script}, "requester");
    ASSERT_NE(requester.pid, 0);
    EXPECT_EQ(waitForExit(requester, std::chrono::seconds(120)), 1) << VtlTest::readFile(requester.errPath);
    const std::string out = VtlTest::readFile(requester.outPath);
    EXPECT_NE(out.find("A:undefined\n"), std::string::npos) << out;
    EXPECT_NE(out.find("B:nope(1)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("C:3\n"), std::string::npos) << out;
    const std::string err = VtlTest::readFile(requester.errPath);
    struct Raised {
        std::string place;
        std::string error;
    };
    const std::vector<Raised> raised = {
        {script + ":2: ", " eval:1:4: missing operand after operator"},
        {script + ":2: ", " eval:1:4: the statement does not parse at the end of the script"},
        {script + ":3: ", " eval:1: access to attr nope failed"},
    };
    for (const Raised& r : raised) {
        const std::string line = lineWith(err, r.place + "vtl:///test.bob/default", r.error);
        EXPECT_FALSE(line.empty()) << r.error << "\n" << err;
    }

    ASSERT_EQ(::kill(peer.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(peer, std::chrono::seconds(60)), 0);
    const std::string log = VtlTest::readFile(peer.errPath);
    for (const std::string& logged :
         {std::string("ended with script errors: eval:1:4: missing operand after operator; eval:1:4: the statement "
                      "does not parse at the end of the script\n"),
          std::string("ended with script errors: eval:1: access to attr nope failed\n")}) {
        const size_t at = log.find(logged);
        ASSERT_NE(at, std::string::npos) << logged << log;
        EXPECT_EQ(log.find(logged, at + 1), std::string::npos) << "logged once: " << logged << log;
        EXPECT_NE(log.rfind("ERROR", at), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("SANITY_CHECK"), std::string::npos) << log;
}

// A peer's values that hold one array on 2^60 paths: compared, the answer comes at once; their
// text stops at the target's maxStringLength, as a script error that reaches the requester, and an
// answer whose own text would pass it is refused with that reason. The target answers the next eval.
TEST(RemoteScripts, SharedValuesAtTheTargetAreAnsweredWithinItsBounds)
{
    TempHome home;
    const std::string config = home.home() + "/bob.ini";
    VtlTest::writeFile(config, "[config]\nmaxStringLength = 1048576\n");
    Child peer = startPeer(home, "test.bob", {"-c", config});
    ASSERT_NE(peer.pid, 0);

    const std::string script = home.home() + "/requester.vql";
    VtlTest::writeFile(script,
                       "bob = 'vtl:///test.bob/default';\n"
                       "made = 'a = [1]; b = [1]; for (i = 0; i < 60; i++) { a = [a, a]; b = [b, b] }; ';\n"
                       "stdOut('A:' + eval(made + 'a == b', bob, 60000) + '\\n');\n"
                       "stdOut('B:' + eval(made + 'typeof(stringify(a))', bob, 60000) + '\\n');\n"
                       "stdOut('C:' + typeof(eval(made + 'a', bob, 60000)) + '\\n');\n"
                       "stdOut('D:' + eval('1 + 2', bob, 60000) + '\\n');\n");
    Child requester = startVantrel(home, {"-f", script}, "requester");
    ASSERT_NE(requester.pid, 0);
    EXPECT_EQ(waitForExit(requester, std::chrono::seconds(120)), 1) << VtlTest::readFile(requester.errPath);
    const std::string out = VtlTest::readFile(requester.outPath);
    const std::string err = VtlTest::readFile(requester.errPath);
    EXPECT_NE(out.find("A:true\n"), std::string::npos) << out << err;
    EXPECT_NE(out.find("B:undefined\n"), std::string::npos) << out << err;
    EXPECT_NE(out.find("C:undefined\n"), std::string::npos) << out << err;
    EXPECT_NE(out.find("D:3\n"), std::string::npos) << out << err;
    EXPECT_FALSE(lineWith(err, script + ":4: ", "string length past its limit of 1048576").empty()) << err;
    EXPECT_FALSE(lineWith(err, script + ":5: ", "string length past its limit of 1048576").empty()) << err;

    ASSERT_EQ(::kill(peer.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(peer, std::chrono::seconds(60)), 0);
    const std::string log = VtlTest::readFile(peer.errPath);
    EXPECT_EQ(log.find("SANITY_CHECK"), std::string::npos) << log;
    EXPECT_EQ(log.find("ASSIGN"), std::string::npos) << log;
}

// Data requests that fail say so on both sides. At the requester each is false and a script error
// of the line that asked, and the exit status says so: one that the target refuses (no function
// under its id) ends at once, its time far beyond the test's wait; one that gets no answer in its
// time names the id, the target and the time. At the target: the unknown id in one line naming
// the id (its control character escaped) and the sender, and the script error of a function that
// failed, placed where the function was registered. No internal check fails on either side.
TEST(RemoteScripts, FailedDataRequestsAreScriptErrors)
{
    TempHome home;
    const std::string ready = home.home() + "/bob.ready";
    const std::string bobScript = home.home() + "/bob.vql";
    VtlTest::writeFile(bobScript,
                       "setDataRequestCallBack('test.bad', function(sender, id, data) { x = nope(1); return 'after ' + data });\n"
                       // Answers nothing while the requester waits.
                       "setDataRequestCallBack('test.mute', function(sender, id, data) { yield(600000, function() { return false; }) });\n"
                       // Fails without a value to answer with.
                       "setDataRequestCallBack('test.fails', function(sender, id, data) { return nope(7) });\n"
                       "writeFile('" + ready + "', 'ready');\n"
                       "yield(600000, function() { return false; });\n");
    // Run statement by statement, the script gives its registrations their lines.
    Child bob = startVantrel(home, {"-n", "test.bob", "-f", bobScript}, "bob");
    ASSERT_NE(bob.pid, 0);
    ASSERT_TRUE(waitForFile(ready)) << VtlTest::readFile(bob.errPath);

    const std::string script = home.home() + "/requester.vql";
    VtlTest::writeFile(script,
                       "b = 'vtl:///test.bob/default';\n"
                       "r = sendData('alice', b, 'no\\x1bsuch', function(a) { stdOut('called\\n') }, 600000);\n"
                       "stdOut('A:' + r + '\\n');\n"
                       "stdOut('B:' + sendData('alice', b, 'test.mute', 300) + '\\n');\n"
                       "stdOut('C:' + sendData('alice', b, 'test.bad', function(a) { stdOut('D:' + a + '\\n') }, 20000) + '\\n');\n"
                       "stdOut('E:' + sendData('alice', b, 'test.fails', 600000) + '\\n');\n"
                       "g = function() { a = 1; return nope(8) };\n"
                       "g();\n");
    Child requester = startVantrel(home, {"-f", script}, "requester");
    ASSERT_NE(requester.pid, 0);
    EXPECT_EQ(waitForExit(requester, std::chrono::seconds(120)), 1) << VtlTest::readFile(requester.errPath);
    const std::string out = VtlTest::readFile(requester.outPath);
    EXPECT_NE(out.find("A:false\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("called"), std::string::npos) << out;
    EXPECT_NE(out.find("B:false\n"), std::string::npos) << out;
    // A function that failed still answers with what it returned.
    EXPECT_NE(out.find("D:after alice\n"), std::string::npos) << out;
    EXPECT_NE(out.find("C:true\n"), std::string::npos) << out;
    // A function that failed without a value answers at once that it failed (the requester would
    // otherwise wait its whole time, here longer than the test's).
    EXPECT_NE(out.find("E:false\n"), std::string::npos) << out;
    const std::string err = VtlTest::readFile(requester.errPath);
    for (const std::string& line :
         {script + ":2: data request no\\x1Bsuch refused by vtl:///test.bob/default/0\n",
          script + ":4: no answer to data request test.mute from vtl:///test.bob/default within 300 ms\n",
          script + ":6: data request test.fails refused by vtl:///test.bob/default/0: the function for test.fails "
                   "ended with a script error\n",
          script + ":8: access to attr nope failed\n"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }

    ASSERT_EQ(::kill(bob.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(bob, std::chrono::seconds(60)), 143);
    const std::string log = VtlTest::readFile(bob.errPath);
    const std::string refused = "request refused: data request for the unknown id \"no\\x1Bsuch\" from vtl://";
    const size_t at = log.find(refused);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(refused, at + 1), std::string::npos) << "one line: " << log;
    EXPECT_NE(log.find("the data-request function for test.bad from vtl://"), std::string::npos) << log;
    EXPECT_NE(log.find(" ended with script errors: " + bobScript + ":1: access to attr nope failed\n"), std::string::npos)
        << log;
    for (const std::string& text : {err, log}) {
        EXPECT_EQ(text.find("SANITY_CHECK"), std::string::npos) << text;
        EXPECT_EQ(text.find("EXPECTED"), std::string::npos) << text;
    }
}

// A data-request function that ends with a script error and no value to answer with is refused to
// the asker, whatever statement failed (the returned expression, or another with no return after
// it), and its error is logged once at the target; one that runs past the peer evaluation time
// (configured small) is ended there and refused with that reason, and the target answers the next
// request. A failed function that still returns a value answers with it (tested above).
TEST(RemoteScripts, FailedAndOverlongDataRequestFunctionsAreRefused)
{
    TempHome home;
    const std::string ready = home.home() + "/bob.ready";
    const std::string bobScript = home.home() + "/bob.vql";
    const std::string bobConfig = home.home() + "/bob.ini";
    VtlTest::writeFile(bobConfig, "[config]\nmaxPeerEvalMilliseconds = 1000\n");
    VtlTest::writeFile(bobScript,
                       "setDataRequestCallBack('test.expr', function(sender, id, data) { x = 1; return missingInCallback + x });\n"
                       "setDataRequestCallBack('test.stmt', function(sender, id, data) { x = nope.deeper; });\n"
                       "setDataRequestCallBack('test.loop', function(sender, id, data) { while (true) { } });\n"
                       "setDataRequestCallBack('test.ok', function(sender, id, data) { return 'ok ' + data });\n"
                       "writeFile('" + ready + "', 'ready');\n"
                       "yield(600000, function() { return false; });\n");
    Child bob = startVantrel(home, {"-n", "test.bob", "-c", bobConfig, "-f", bobScript}, "bob");
    ASSERT_NE(bob.pid, 0);
    ASSERT_TRUE(waitForFile(ready)) << VtlTest::readFile(bob.errPath);

    const std::string script = home.home() + "/requester.vql";
    // Each waits far longer than the test: only a refusal ends it in time.
    VtlTest::writeFile(script,
                       "b = 'vtl:///test.bob/default';\n"
                       "stdOut('A:' + sendData('alice', b, 'test.expr', function(a) { stdOut('called\\n') }, 600000) + '\\n');\n"
                       "stdOut('B:' + sendData('alice', b, 'test.stmt', function(a) { stdOut('called\\n') }, 600000) + '\\n');\n"
                       "stdOut('C:' + sendData('alice', b, 'test.loop', 600000) + '\\n');\n"
                       "stdOut('D:' + sendData('alice', b, 'test.ok', function(a) { stdOut('E:' + a + '\\n') }, 600000) + '\\n');\n");
    Child requester = startVantrel(home, {"-f", script}, "requester");
    ASSERT_NE(requester.pid, 0);
    EXPECT_EQ(waitForExit(requester, std::chrono::seconds(120)), 1) << VtlTest::readFile(requester.errPath);
    const std::string out = VtlTest::readFile(requester.outPath);
    for (const char* line : {"A:false\n", "B:false\n", "C:false\n", "D:true\n", "E:ok alice\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    EXPECT_EQ(out.find("called"), std::string::npos) << out;
    const std::string err = VtlTest::readFile(requester.errPath);
    const std::string refused = " refused by vtl:///test.bob/default/0: the function for ";
    for (const std::string& line :
         {script + ":2: data request test.expr" + refused + "test.expr ended with a script error\n",
          script + ":3: data request test.stmt" + refused + "test.stmt ended with a script error\n",
          script + ":4: data request test.loop" + refused +
              "test.loop ended: peer evaluation time in milliseconds past its limit of 1000\n"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    EXPECT_EQ(err.find("not data"), std::string::npos) << err;

    ASSERT_EQ(::kill(bob.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(bob, std::chrono::seconds(60)), 143);
    const std::string log = VtlTest::readFile(bob.errPath);
    for (const std::string& id : {"test.expr", "test.stmt"}) {
        const std::string failed = "the data-request function for " + id + " from vtl://";
        const size_t at = log.find(failed);
        ASSERT_NE(at, std::string::npos) << failed << log;
        EXPECT_EQ(log.find(failed, at + 1), std::string::npos) << "logged once: " << failed << log;
        // Its one error once: the summary names each error once, and nothing else repeats it.
        const size_t errorsAt = log.find("ended with script errors: ", at);
        ASSERT_NE(errorsAt, std::string::npos) << log;
        const std::string summary = log.substr(errorsAt, log.find('\n', errorsAt) - errorsAt);
        EXPECT_EQ(summary.find(';'), std::string::npos) << summary;
    }
    EXPECT_NE(log.find("the data-request function for test.loop from vtl://"), std::string::npos) << log;
    for (const std::string& text : {err, log}) {
        EXPECT_EQ(text.find("SANITY_CHECK"), std::string::npos) << text;
    }
}

// A script that asks many times without yielding (each request a task that the scheduler starts
// later) goes on: the tasks' first timeslices do not nest one another until the stack runs out,
// in Vantrel and on a host's thread alike.
TEST(RemoteScripts, TwentyThousandRequestsWithoutAYield)
{
    TempHome home;
    const std::string loop = "n = 0; for (i = 0; i < 20000; i++) { sendData('x', 'vtl:///test.nobody/default', 'id'); n++ }";
    const std::string script = home.home() + "/many.vql";
    VtlTest::writeFile(script, loop + "\nstdOut('went on ' + n + '\\n');\n");
    Child many = startVantrel(home, {"-f", script}, "many");
    ASSERT_NE(many.pid, 0);
    EXPECT_EQ(waitForExit(many, std::chrono::seconds(300)), 0) << VtlTest::readFile(many.errPath);
    EXPECT_EQ(VtlTest::readFile(many.outPath), "went on 20000\n") << VtlTest::readFile(many.errPath);

    // The host library, with no main coordinator to reach, refuses each request: the script goes
    // on all the same and gives its value (status 1 for the refusals).
    VtlTest::HostRun host = VtlTest::runHost(home, {"-e", loop + "; n"}, "/dev/null", std::chrono::seconds(300));
    EXPECT_EQ(host.out, "20000\n") << host.err.substr(0, 2000);
    EXPECT_EQ(host.status, 1) << host.err.substr(0, 2000);
    EXPECT_EQ(host.err.find("Sanitizer"), std::string::npos) << host.err.substr(0, 2000);
}

} // namespace

namespace {

// Where the errors of data requests are placed, each case through `Vantrel` itself: a request
// that the target refuses while the script that asked has gone on to wait in a later `yield`
// is placed at the line of its `sendData`, not at the line that runs when the refusal comes; an
// error in a data-request function registered over several lines is placed at the line of the
// function's statement that failed, not where the registration ends, in a start-up script
// named as typed (`-F bob.vql`) as in a script of -f.
TEST(RemoteScripts, DataRequestErrorsArePlacedWhereTheyWereMade)
{
    TempHome home;
    const std::string ready = home.home() + "/bob.ready";
    VtlTest::writeFile(home.home() + "/bob.vql",
                       "x = 1;\n"
                       "setDataRequestCallBack('test.bad', function(sender, id, data) {\n"
                       "  y = nope(1);\n"
                       "  return 'after ' + data\n"
                       "});\n"
                       "setDataRequestCallBack('test.later', function(sender, id, data) {\n"
                       "  a = 1;\n"
                       "  b = nope(2); return 'later ' + data;\n"
                       "});\n"
                       "writeFile('" + ready + "', 'ready');\n");
    VtlTest::ChildStart inHome;
    inHome.folder = home.home();
    Child bob = VtlTest::startChild({VTL_VANTREL_EXE, "-n", "test.bob", "-F", "bob.vql"}, home.home() + "/bob.out",
                                    home.home() + "/bob.err", inHome);
    ASSERT_NE(bob.pid, 0);
    ASSERT_TRUE(waitForFile(ready)) << VtlTest::readFile(bob.errPath);

    struct Case {
        const char* what;
        std::string script;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        // The eval's answer comes after the refusal (the target answers in order): the yield
        // ends only once the refusal is in.
        {"a refusal that comes during a later yield",
         "b = 'vtl:///test.bob/default'; box = {};\n"
         "r = sendData('alice', b, 'test.none', function(a) { stdOut('called\\n') });\n"
         "e = eval('1', b, function(v) { box.done = 1; });\n"
         "yield(60000, function() { return keys(box).length > 0; });\n"
         "stdOut('A:' + r + '\\n');\n",
         "A:true\n", "%S:2: data request test.none refused by vtl:///test.bob/default/0\n"},
        {"a refusal waited for",
         "b = 'vtl:///test.bob/default';\n"
         "\n"
         "r = sendData('alice', b, 'test.none', function(a) { }, 600000);\n"
         "stdOut('A:' + r + '\\n');\n",
         "A:false\n", "%S:3: data request test.none refused by vtl:///test.bob/default/0\n"},
    };
    int caseNumber = 0;
    for (const Case& c : cases) {
        const std::string script = home.home() + "/ask" + std::to_string(++caseNumber) + ".vql";
        VtlTest::writeFile(script, c.script);
        Child requester = startVantrel(home, {"-f", script}, "ask" + std::to_string(caseNumber));
        ASSERT_NE(requester.pid, 0);
        EXPECT_EQ(waitForExit(requester, std::chrono::seconds(120)), 1) << c.what << VtlTest::readFile(requester.errPath);
        EXPECT_EQ(VtlTest::readFile(requester.outPath), c.out) << c.what;
        std::string err = c.err;
        err.replace(err.find("%S"), 2, script);
        EXPECT_EQ(VtlTest::readFile(requester.errPath), err) << c.what;
    }

    // The functions' errors, asked for by requests that wait for their answers; the script's own
    // function (its errors are its own: status 1) is asked by the script itself.
    const std::string script = home.home() + "/ask.vql";
    VtlTest::writeFile(script,
                       "b = 'vtl:///test.bob/default'; out = function(a) { stdOut(a + '\\n') };\n"
                       "sendData('alice', b, 'test.bad', out, 20000);\n"
                       "sendData('carol', b, 'test.later', out, 20000);\n"
                       "setDataRequestCallBack('test.own', function(sender, id, data) {\n"
                       "  c = 1;\n"
                       "  d = nope(3);\n"
                       "  return 'own ' + data;\n"
                       "});\n"
                       "sendData('dave', 'vtl:////default', 'test.own', out, 20000);\n");
    Child requester = startVantrel(home, {"-f", script}, "ask");
    ASSERT_NE(requester.pid, 0);
    EXPECT_EQ(waitForExit(requester, std::chrono::seconds(120)), 1) << VtlTest::readFile(requester.errPath);
    EXPECT_EQ(VtlTest::readFile(requester.outPath), "after alice\nlater carol\nown dave\n");
    const std::string err = VtlTest::readFile(requester.errPath);
    EXPECT_NE(err.find(" ended with script errors: " + script + ":6: access to attr nope failed\n"), std::string::npos)
        << err;

    ASSERT_EQ(::kill(bob.pid, SIGTERM), 0);
    // Its start-up script ran without an error: the status of a coordinator ended in order.
    EXPECT_EQ(waitForExit(bob, std::chrono::seconds(60)), 0);
    const std::string log = VtlTest::readFile(bob.errPath);
    for (const char* logged : {" ended with script errors: bob.vql:3: access to attr nope failed\n",
                               " ended with script errors: bob.vql:8: access to attr nope failed\n"}) {
        EXPECT_NE(log.find(logged), std::string::npos) << logged << "\n" << log;
    }
}

} // namespace
