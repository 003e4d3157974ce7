// The host script queue (evalExtendScript and the four queue functions), the host scope, the host's
// text functions, and the host script service "ESDLL" as other processes see it: through the built
// library loaded as a scripting host loads it, and through VantrelHost and Vantrel processes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "HostSupport.h"
#include "TestSupport.h"
#include "VtlUtils/VtlUtils.h"

extern char** environ;

using namespace VtlTest;

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

std::string configPath()
{
    return std::string(::getenv("XDG_DATA_HOME")) + "/net.vantrel/SysConfig/config.ini";
}

void writeConfig(const std::string& lines)
{
    std::filesystem::create_directories(std::filesystem::path(configPath()).parent_path());
    writeFile(configPath(), "[config]\n" + lines);
}

bool contains(const std::vector<std::string>& lines, const std::string& needle)
{
    for (const std::string& line : lines) {
        if (line.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class HostScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fLibrary.isLoaded()) << ::dlerror();
        fLibrary.initialize();
    }
    void TearDown() override { fLibrary.call("vtlShutdown"); }

    // Evaluates in the default scope; the text of the result.
    std::string eval(const std::string& script)
    {
        EXPECT_EQ(fLibrary.call("evalVQL", {cellString(script.c_str())}), 0) << script;
        return fLibrary.text();
    }
    // Evaluates until the result is the wanted text (a string result is compared without its
    // quotes): callbacks run on the runtime thread some time after the report that started them.
    bool evaluatesTo(const std::string& script, const std::string& wanted)
    {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = eval(script);
            if (text == wanted || text == "\"" + wanted + "\"") {
                return true;
            }
        }
        ADD_FAILURE() << script << " is " << eval(script) << ", not " << wanted;
        return false;
    }
    size_t queueSize()
    {
        EXPECT_EQ(fLibrary.call("vtlGetScriptQueueSize"), 0);
        EXPECT_EQ(fLibrary.resultType(), kTypeUInteger);
        return static_cast<size_t>(fLibrary.resultInteger());
    }
    std::string script()
    {
        EXPECT_EQ(fLibrary.call("vtlGetScript"), 0);
        EXPECT_EQ(fLibrary.resultType(), kTypeString);
        return fLibrary.text();
    }
    long report(const char* error, const char* result)
    {
        return fLibrary.call("vtlReportScriptCompleted", {cellString(error), cellString(result)});
    }

    TempHome fHome;
    HostLibrary fLibrary;
};

} // namespace

TEST_F(HostScriptTest, QueueRoundTripFromAVQLFunctionToItsCallback)
{
    // Before the runtime runs there is no service; the report does not start it.
    EXPECT_EQ(report("", "1"), -33);
    EXPECT_FALSE(std::filesystem::exists(std::string(::getenv("XDG_DATA_HOME")) + "/net.vantrel/SessionData"));
    // The other functions start the runtime first.
    EXPECT_EQ(script(), "");
    // An empty queue.
    EXPECT_EQ(queueSize(), 0u);
    EXPECT_EQ(fLibrary.call("vtlAdvanceScriptQueue"), 0);
    EXPECT_EQ(report("", "1"), 0);
    EXPECT_TRUE(contains(fLibrary.drainLog(), "VERIFY failed: '! fScriptQueue.empty()' evaluates to false"));

    eval("box = {n: 0}; ask = function(s) { evalExtendScript(s, function(r, e) { box.n = box.n + 1; box.r = r; "
         "box.e = e; }); 'asked' }; 1");
    EXPECT_EQ(eval("ask('app.name')"), "\"asked\"");
    EXPECT_EQ(queueSize(), 1u);
    EXPECT_EQ(script(), "app.name");
    EXPECT_EQ(report("", "\"VantrelHost\""), 0);
    EXPECT_TRUE(evaluatesTo("box.n + ':' + box.r + ':' + typeof(box.e)", "1:VantrelHost:undefined"));
    // Reporting does not remove the entry: a second report calls back again.
    EXPECT_EQ(queueSize(), 1u);
    EXPECT_EQ(report("", "{\"a\": [1, 2]}"), 0);
    EXPECT_TRUE(evaluatesTo("box.n + ':' + box.r.a[1]", "2:2"));
    EXPECT_EQ(fLibrary.call("vtlAdvanceScriptQueue"), 0);
    EXPECT_EQ(queueSize(), 0u);

    // Two requests, answered in queue order; an error reaches the callback's second argument.
    eval("ask('first'); ask('second')");
    EXPECT_EQ(queueSize(), 2u);
    EXPECT_EQ(script(), "first");
    EXPECT_EQ(report("\"Error: boom\"", ""), 0);
    EXPECT_TRUE(evaluatesTo("box.n + ':' + box.e + ':' + typeof(box.r)", "3:Error: boom:undefined"));
    EXPECT_EQ(fLibrary.call("vtlAdvanceScriptQueue"), 0);
    EXPECT_EQ(script(), "second");
    // A result that is no VQL starts no callback.
    fLibrary.drainLog();
    EXPECT_EQ(report("", "f(1 2)"), 0);
    EXPECT_TRUE(contains(fLibrary.drainLog(), "ParseTask::call(resultNode, result)"));
    EXPECT_EQ(fLibrary.call("vtlReportScriptCompleted"), 0);
    EXPECT_TRUE(evaluatesTo("box.n + ':' + typeof(box.r)", "4:undefined"));
    EXPECT_EQ(fLibrary.call("vtlAdvanceScriptQueue"), 0);
    EXPECT_EQ(queueSize(), 0u);

    // A callback that is no function, a first argument that is no string (the script is then the
    // second), and no argument at all.
    fLibrary.drainLog();
    eval("f = function() { evalExtendScript('x', 5); evalExtendScript(7, 'y'); evalExtendScript() }; f()");
    EXPECT_TRUE(contains(fLibrary.drainLog(), "SANITY_CHECK failed: '! (*resolvedArgumentList).empty()' evaluates to false"));
    std::vector<std::string> queued;
    while (queueSize() > 0) {
        queued.push_back(script());
        EXPECT_EQ(report("", "1"), 0);
        EXPECT_EQ(fLibrary.call("vtlAdvanceScriptQueue"), 0);
    }
    EXPECT_EQ(queued, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(eval("box.n"), "4");
}

TEST_F(HostScriptTest, QueueFunctionsCheckTheirArguments)
{
    EXPECT_EQ(queueSize(), 0u);
    fLibrary.drainLog();
    TaggedData s = cellString("s");
    struct Case {
        const char* function;
        std::vector<TaggedData> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"vtlGetScriptQueueSize", {s}, "SANITY_CHECK failed: 'in_argc == 0' evaluates to false"},
        {"vtlGetScript", {s}, "SANITY_CHECK failed: 'in_argc == 0' evaluates to false"},
        {"vtlAdvanceScriptQueue", {s}, "SANITY_CHECK failed: 'in_argc == 0' evaluates to false"},
        {"vtlReportScriptCompleted", {s, s, s}, "SANITY_CHECK failed: 'in_argc <= 2' evaluates to false"},
        {"vtlReportScriptCompleted", {cellDouble(1)}, "SANITY_CHECK failed: 'arg0.type == 4' evaluates to false"},
        {"vtlReportScriptCompleted", {s, cellDouble(1)}, "SANITY_CHECK failed: 'arg1.type == 4' evaluates to false"},
    };
    for (const Case& c : cases) {
        std::vector<TaggedData> argv = c.args;
        TaggedData result{};
        auto function = reinterpret_cast<ESCallableFtn>(fLibrary.symbol(c.function));
        EXPECT_EQ(function(argv.data(), static_cast<long>(argv.size()), &result), 20) << c.function;
        std::vector<std::string> lines = fLibrary.drainLog();
        EXPECT_TRUE(contains(lines, c.message)) << c.function << ": " << c.message;
        EXPECT_EQ(lines.size(), 1u) << c.function;
    }
}

TEST_F(HostScriptTest, TheQueueIsBoundedByItsSetting)
{
    writeConfig("maxHostScriptQueueLength=3\n");
    ASSERT_EQ(queueSize(), 0u);
    fLibrary.drainLog();
    // Each callback keeps its answer under a key of its own: the callbacks run as tasks that share
    // the runtime's time, so one may be paused between reading and writing a shared counter.
    eval("box = {a1: 0, a2: 0, a3: 0}; ask = function(s) { evalExtendScript(s, function(r) { box['a' + r] = r; }) }; 1");
    for (const char* request : {"ask('1')", "ask('2')", "ask('3')"}) {
        eval(request);
    }
    EXPECT_TRUE(fLibrary.drainLog().empty());
    // Past the bound the call fails at once, as a call of an unknown function does, with one line.
    EXPECT_NE(eval("ask('4')"), "undefined");
    std::vector<std::string> lines = fLibrary.drainLog();
    EXPECT_TRUE(contains(lines, "host script queue entries past its limit of 3")) << (lines.empty() ? "" : lines[0]);
    EXPECT_EQ(queueSize(), 3u);
    int answered = 0;
    while (queueSize() > 0) {
        const std::string text = script();
        EXPECT_NE(text, "4");
        EXPECT_EQ(report("", text.c_str()), 0);
        EXPECT_EQ(fLibrary.call("vtlAdvanceScriptQueue"), 0);
        ++answered;
    }
    EXPECT_EQ(answered, 3);
    EXPECT_TRUE(evaluatesTo("box.a1 + box.a2 + box.a3", "6"));
    // Room again.
    eval("ask('5')");
    EXPECT_EQ(queueSize(), 1u);
}

// The receiver form: the text before the dot is the script and the first argument the callback;
// a receiver that is no text leaves the script to the first argument; a map whose member of that
// name is a function gets that function called instead.
TEST_F(HostScriptTest, TheReceiverFormQueuesItsReceiverAsTheScript)
{
    ASSERT_EQ(queueSize(), 0u);
    fLibrary.drainLog();
    eval("box = {n: 0, m: 0}; f = function() { 'app.name'.evalExtendScript(function(r) { box.n = box.n + 1; "
         "box.r = r; }); s = 'app.version'; s.evalExtendScript(); n = 7; n.evalExtendScript('seven'); "
         "m = {evalExtendScript: function(x) { box.m = x; return 1 }}; m.evalExtendScript('own') }; f()");
    std::vector<std::string> lines = fLibrary.drainLog();
    EXPECT_TRUE(lines.empty()) << lines.front();
    std::vector<std::string> queued;
    while (queueSize() > 0) {
        queued.push_back(script());
        EXPECT_EQ(report("", "\"VantrelHost\""), 0);
        EXPECT_EQ(fLibrary.call("vtlAdvanceScriptQueue"), 0);
    }
    EXPECT_EQ(queued, (std::vector<std::string>{"app.name", "app.version", "seven"}));
    EXPECT_TRUE(evaluatesTo("box.n + ':' + box.r + ':' + box.m", "1:VantrelHost:own"));
}

// Parse-time folding evaluates constant sub-expressions in scratch scopes that the host's scope
// factory makes, so they are host scopes: it must never queue a script for the host. Only what
// runs queues, once per run.
TEST_F(HostScriptTest, ParsingNeverQueuesAScriptForTheHost)
{
    ASSERT_EQ(queueSize(), 0u);
    const std::vector<std::string> parsedOnly = {
        "v = 1 + evalExtendScript('a')",
        "v = -evalExtendScript('b')",
        "v = evalExtendScript('c') ? 1 : 2",
        "v = [evalExtendScript('d'), {k: evalExtendScript('e')}]",
        "v = 'f'.evalExtendScript() + 1",
        "g = function() { return 2 * evalExtendScript('g') + evalExtendScript('h', 1) }; 1",
        "if (false) { evalExtendScript('i') }; 1",
        "false && evalExtendScript('j')",
    };
    for (const std::string& script : parsedOnly) {
        eval(script);
        EXPECT_EQ(queueSize(), 0u) << script;
    }
    eval("once = function() { return 1 + evalExtendScript('x' + (1 + 1)) * 2 }; once()");
    EXPECT_EQ(queueSize(), 1u);
    EXPECT_EQ(script(), "x2");
}

// --- Through processes ---

namespace {

// Starts a program with its output in files of the home; with keepStdin its standard input is a
// pipe that stays open until closeStdin. The host program unloads the library, whose process-long
// tables would then count as leaks.
Child startProgram(const std::string& home, const std::vector<std::string>& args, const std::string& tag,
                   bool keepStdin = false)
{
    ChildStart start;
    start.isStdinPipe = keepStdin;
    start.environment = environmentWith({"ASAN_OPTIONS=detect_leaks=0"});
    return VtlTest::startChild(args, home + "/" + tag + ".out", home + "/" + tag + ".err", start);
}

// The host program run to its end (the self-tests take their time under the sanitizers).
HostRun runToEnd(const TempHome& home, const std::vector<std::string>& args)
{
    return VtlTest::runHost(home, args, "/dev/null", std::chrono::seconds(120));
}

} // namespace

TEST(HostScriptProgram, VantrelHostRunsTheQueuedScriptsInItsEngine)
{
    TempHome home;
    struct Case {
        const char* script;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"function f() { evalExtendScript(\"app.name\", function(r) { stdOut('got ' + r + '\\n'); }) } f(); 0",
         "0\ngot VantrelHost\n"},
        {"function f() { evalExtendScript(\"({a: 1, b: ['x', true]})\", function(r) { stdOut(r.b[0] + r.a + r.b[1] + "
         "'\\n'); }) } f(); 0",
         "0\nx1true\n"},
        {"function f() { evalExtendScript(\"throw new Error('boom')\", function(r, e) { stdOut(typeof(r) + ' ' + e + "
         "'\\n'); }) } f(); 0",
         "0\nundefined Error: boom\n"},
        // A callback that asks again is served too.
        {"function f() { evalExtendScript('1 + 1', function(r) { evalExtendScript('' + r + ' * 3', function(q) { "
         "stdOut(q + '\\n'); }) }) } f(); 0",
         "0\n6\n"},
    };
    for (const Case& c : cases) {
        HostRun run = runToEnd(home, {"-e", c.script});
        EXPECT_EQ(run.status, 0) << c.script << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << c.script << "\n" << run.err;
    }
}

// A call past the bound of the host script queue is the script's error at its line, so the run
// ends with the status 1 (it used to be a log line only, and the status 0).
TEST(HostScriptProgram, ACallPastTheQueueBoundIsAScriptError)
{
    TempHome home;
    writeConfig("maxHostScriptQueueLength=2\n");
    const HostRun run =
        runToEnd(home, {"-e", "function f() {\n  for (i = 0; i < 3; i++) { evalExtendScript('1') }\n}\nf(); 'after'"});
    EXPECT_EQ(run.status, 1) << run.err;
    // One line, the script's error (its place is the evaluated text's).
    const std::string said = "host script queue entries past its limit of 2: evalExtendScript refused (the host does "
                             "not take its scripts)\n";
    EXPECT_EQ(run.err.rfind("evalVQL:", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(": " + said), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "\"after\"\n");
}

// Another coordinator's evaluation request to the host script service would make the host
// application run whatever script it names: refused unless the configuration names that
// coordinator.
TEST(HostScriptProgram, EvalFromAnotherVantrelProcessIsRefusedUnlessAllowed)
{
    struct Case {
        const char* config;
        bool isServed;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"hostEvalAllowedCoordinators=some.other, net.vantrel.coordinator.main\n", true},
    };
    TempHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        writeConfig(c.config);
        Child host = startProgram(home.home(), {VTL_HOST_EXE, "-n", "test.host"}, "host", true);
        ASSERT_NE(host.pid, 0);
        ASSERT_TRUE(waitForFile(home.home() + "/.local/share/net.vantrel/SessionData/test.host.pid"))
            << readFile(host.errPath);
        const std::string script = home.home() + "/requester.vql";
        writeFile(script, "stdOut('A:' + eval('40 + 2', 'vtl:///test.host/ESDLL', 20000) + '\\n');\n"
                          "stdOut('B:' + eval('1 + 2', 'vtl:///test.host/default', 20000) + '\\n');\n");
        Child requester = startProgram(home.home(), {VTL_VANTREL_EXE, "-f", script}, "requester");
        ASSERT_NE(requester.pid, 0);
        // A refusal is a script error of the requester, which is told why.
        EXPECT_EQ(waitForExit(requester, std::chrono::seconds(120)), c.isServed ? 0 : 1) << readFile(requester.errPath);
        EXPECT_EQ(waitForExit(host, std::chrono::seconds(120)), 0);
        const std::string out = readFile(requester.outPath);
        const std::string hostErr = readFile(host.errPath);
        // The other object-model services answer either way.
        EXPECT_NE(out.find("B:3\n"), std::string::npos) << out << readFile(requester.errPath);
        if (c.isServed) {
            EXPECT_NE(out.find("A:42\n"), std::string::npos) << out << readFile(requester.errPath) << hostErr;
            EXPECT_EQ(hostErr.find("refused"), std::string::npos) << hostErr;
        } else {
            EXPECT_EQ(out.find("A:42"), std::string::npos) << out;
            EXPECT_NE(out.find("A:"), std::string::npos) << out;
            EXPECT_NE(hostErr.find("(net.vantrel.coordinator.main) refused"), std::string::npos) << hostErr;
            EXPECT_NE(readFile(requester.errPath)
                          .find(" refused: the host runs scripts of other coordinators only when the setting "
                                "hostEvalAllowedCoordinators names them\n"),
                      std::string::npos)
                << readFile(requester.errPath);
            EXPECT_EQ(readFile(requester.errPath).rfind(script + ":1: vtl:///test.host/ESDLL", 0), 0u)
                << readFile(requester.errPath);
        }
    }
    // Requests from the host's own process are served without any setting.
    writeConfig("");
    HostRun own = runToEnd(home, {"-n", "self.host", "-e", "eval('40 + 2', 'vtl:///self.host/ESDLL', 20000)"});
    EXPECT_EQ(own.out, "42\n") << own.err;
}

TEST(HostScriptProgram, SelfTestRunsTheSuiteInVantrelAndInTheLibrary)
{
    TempHome home;
    HostRun run = runToEnd(home, {"--self-test", "--vantrel", VTL_VANTREL_EXE});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("passed UtilsTest [Vantrel]\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("passed UtilsTest [library]\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" passed, 0 failed\n"), std::string::npos) << run.out;
    // A run that passed leaves no log behind in TMPDIR (the home's) and says nothing more.
    EXPECT_EQ(run.err, "");
    const auto selfTestLogs = [&home]() {
        std::vector<std::string> logs;
        for (const auto& entry : std::filesystem::directory_iterator(home.home() + "/tmp")) {
            if (entry.path().filename().string().rfind("vantrel-selftest-", 0) == 0) {
                logs.push_back(entry.path().string());
            }
        }
        return logs;
    };
    EXPECT_EQ(selfTestLogs(), std::vector<std::string>{});
    // A run that cannot report fails the whole, with the exit status 1.
    HostRun failed = runToEnd(home, {"--self-test", "--vantrel", "/bin/false"});
    EXPECT_EQ(failed.status, 1) << failed.out;
    // The log of a failed run is kept, in TMPDIR, and the last line on standard error (after the
    // failed process's own) names it.
    const std::string logNote = "\nVantrelHost: a self-test failed; the runtime's log of the self-tests is kept in ";
    const size_t noteAt = failed.err.rfind(logNote);
    ASSERT_NE(noteAt, std::string::npos) << failed.err;
    const size_t pathAt = noteAt + logNote.size();
    ASSERT_EQ(failed.err.find('\n', pathAt), failed.err.size() - 1) << failed.err;
    const std::string logPath = failed.err.substr(pathAt, failed.err.size() - pathAt - 1);
    EXPECT_EQ(selfTestLogs(), std::vector<std::string>{logPath}) << "in TMPDIR";
    EXPECT_NE(VtlTest::readFile(logPath).find("self-test passed: UtilsTest"), std::string::npos) << logPath;
    EXPECT_NE(failed.out.find("FAILED Vantrel: no result (exit status 1) [Vantrel]\n"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("passed UtilsTest [library]\n"), std::string::npos) << failed.out;
    // (The reflector of that run is /bin/false too: the cross-process tests fail as well.)
    EXPECT_EQ(failed.out.find(" passed, 0 failed\n"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find(" failed\n"), std::string::npos) << failed.out;
}

// --- Text functions, with the openssl command line as the independent oracle ---

namespace {

std::string hexOf(const std::string& bytes, size_t width)
{
    std::string padded = bytes.substr(0, width);
    padded.resize(width, '\0');
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : padded) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The openssl command line. The runtime of the library loaded here has its children reaped for it,
// so the tool's exit status cannot be read: its output is the verdict.
class Openssl {
public:
    explicit Openssl(const TempDir& dir) : fIn(dir.file("in")), fOut(dir.file("out")) {}
    std::string run(const std::vector<std::string>& args, const std::string& input)
    {
        writeFile(fIn, input);
        writeFile(fOut, "");
        std::vector<std::string> copies{"openssl"};
        copies.insert(copies.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, fIn.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, fOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned == 0) {
            // With the children reaped elsewhere this returns (ECHILD) once the tool has ended.
            ::waitpid(pid, nullptr, 0);
        }
        return readFile(fOut);
    }
    std::string base64(const std::string& bytes) { return run({"base64", "-A"}, bytes); }
    std::string unbase64(const std::string& text) { return run({"base64", "-d", "-A"}, text); }
    std::string aes(bool isEncrypting, const std::string& bytes, const std::string& key, const std::string& iv)
    {
        return run({"enc", isEncrypting ? "-e" : "-d", "-aes-256-cfb", "-K", hexOf(key, 32), "-iv", hexOf(iv, 16),
                    "-nosalt"},
                   bytes);
    }

private:
    std::string fIn;
    std::string fOut;
};

} // namespace

TEST_F(HostScriptTest, TextFunctionsAgreeWithOpenssl)
{
    TempDir dir;
    Openssl openssl(dir);
    const std::string binary("a\0b\x01\xff\"\\\n", 8);
    struct Case {
        std::string hostText;   // as the host passes it
        std::string plain;      // what it stands for
    };
    const std::vector<Case> cases = {
        {"\"abc\"", "abc"},
        {"abc", "abc"},
        {"abca", "bc"},
        {"'it''s'", "it''s"},
        {Vtl::Utils::enquoteString(binary, '"'), binary},
        {Vtl::Utils::enquoteString("caf\xc3\xa9 \xe2\x82\xac", '"'), "caf\xc3\xa9 \xe2\x82\xac"},
        {"\"" + std::string(300, 'x') + "\"", std::string(300, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostText);
        ASSERT_EQ(fLibrary.call("base64encode", {cellString(c.hostText.c_str())}), 0);
        const std::string encoded = fLibrary.text();
        EXPECT_EQ(encoded, openssl.base64(c.plain));
        ASSERT_EQ(fLibrary.call("base64decode", {cellString(encoded.c_str())}), 0);
        EXPECT_EQ(fLibrary.text(), Vtl::Utils::enquoteString(openssl.unbase64(encoded), '"'));
        EXPECT_EQ(Vtl::Utils::dequoteString(fLibrary.text()), c.plain);

        struct KeyCase {
            std::vector<std::string> args;  // key and IV as the host passes them
            std::string key;
            std::string iv;
        };
        const std::vector<KeyCase> keyCases = {
            {{"\"secret\""}, "secret", "secret"},
            {{"secret"}, "secret", "secret"},
            {{"\"" + std::string(40, 'k') + "\"", "\"an iv of more than 16\""}, std::string(40, 'k'),
             "an iv of more than 16"},
            {{"\"k\"", "\"\""}, "k", "k"},
        };
        for (const KeyCase& k : keyCases) {
            std::vector<TaggedData> args{cellString(c.hostText.c_str())};
            for (const std::string& arg : k.args) {
                args.push_back(cellString(arg.c_str()));
            }
            TaggedData result{};
            auto encrypt = reinterpret_cast<ESCallableFtn>(fLibrary.symbol("encryptStr"));
            ASSERT_EQ(encrypt(args.data(), static_cast<long>(args.size()), &result), 0);
            const std::string encrypted = result.data.string;
            reinterpret_cast<void (*)(void*)>(fLibrary.symbol("ESFreeMem"))(result.data.string);
            // Base64 of the salted format, itself Base64 of AES-256-CFB over 32 hex digits and the text.
            const std::string salted = openssl.aes(false, openssl.unbase64(openssl.unbase64(encrypted)), k.key, k.iv);
            ASSERT_GE(salted.size(), 32u);
            EXPECT_EQ(salted.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
            EXPECT_EQ(salted.substr(32), c.plain);
            // And back: the library decrypts what openssl made, bare or quoted.
            const std::string made =
                openssl.base64(openssl.base64(openssl.aes(true, "0123456789abcdef0123456789abcdef" + c.plain, k.key, k.iv)));
            for (const std::string& form : {made, "\"" + made + "\""}) {
                args[0] = cellString(form.c_str());
                auto decrypt = reinterpret_cast<ESCallableFtn>(fLibrary.symbol("decryptStr"));
                ASSERT_EQ(decrypt(args.data(), static_cast<long>(args.size()), &result), 0);
                EXPECT_EQ(std::string(result.data.string), Vtl::Utils::enquoteString(c.plain, '"'));
                reinterpret_cast<void (*)(void*)>(fLibrary.symbol("ESFreeMem"))(result.data.string);
            }
        }
    }
    // Two encryptions of one text differ (a fresh salt each time).
    ASSERT_EQ(fLibrary.call("encryptStr", {cellString("\"same\""), cellString("\"k\"")}), 0);
    const std::string first = fLibrary.text();
    ASSERT_EQ(fLibrary.call("encryptStr", {cellString("\"same\""), cellString("\"k\"")}), 0);
    EXPECT_NE(fLibrary.text(), first);
}

TEST_F(HostScriptTest, TextFunctionFailuresAnswer20WithOneLine)
{
    TempDir dir;
    Openssl openssl(dir);
    ASSERT_EQ(fLibrary.call("base64encode", {cellString("\"x\"")}), 0);
    fLibrary.drainLog();
    // Decodes, but to fewer than the 32 bytes of a salt.
    const std::string shortSalted = openssl.base64(openssl.base64("0123456789"));
    TaggedData k = cellString("\"k\"");
    struct Case {
        const char* function;
        std::vector<TaggedData> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"base64encode", {cellString("")}, "SANITY_CHECK failed: '! quotedPlainText.empty()' evaluates to false"},
        {"base64encode", {cellString("\"\"")}, "SANITY_CHECK failed: '! base64.empty()' evaluates to false"},
        {"base64encode", {cellDouble(1)}, "SANITY_CHECK failed: 'arg0.type == 4' evaluates to false"},
        {"base64encode", {k, k}, "SANITY_CHECK failed: 'in_argc == 1' evaluates to false"},
        {"base64decode", {cellString("YWJ")}, "(in_encoded.size() & 0x03) == 0"},
        {"base64decode", {cellString("YW!j")}, "VERIFY failed: 'decodedLength == (int) decoded.size()' evaluates to false"},
        {"base64decode", {cellString("")}, "SANITY_CHECK failed: '! base64.empty()' evaluates to false"},
        {"encryptStr", {k}, "SANITY_CHECK failed: 'in_argc == 2 || in_argc == 3' evaluates to false"},
        {"encryptStr", {k, cellString("")}, "SANITY_CHECK failed: '! quotedKey.empty()' evaluates to false"},
        {"encryptStr", {k, k, cellDouble(1)}, "SANITY_CHECK failed: 'arg2.type == 4' evaluates to false"},
        // An empty key (with the key also as IV, or an empty IV that the key stands in for) would
        // be the all-zero key: refused as decryption refuses it.
        {"encryptStr", {cellString("\"top secret payroll\""), cellString("\"\"")},
         "SANITY_CHECK failed: '! in_aesKey.empty()' evaluates to false"},
        {"encryptStr", {cellString("\"top secret payroll\""), cellString("\"\""), cellString("\"\"")},
         "SANITY_CHECK failed: '! in_aesKey.empty()' evaluates to false"},
        {"decryptStr", {cellString("YWJjZA=="), cellString("\"\"")},
         "SANITY_CHECK failed: '! in_aesKey.empty()' evaluates to false"},
        {"decryptStr", {cellString("abc"), k}, "(in_encoded.size() & 0x03) == 0"},
        {"decryptStr", {cellString(shortSalted.c_str()), k}, "saltedString.size() >= 32"},
        {"decryptStr", {cellString(""), k}, "SANITY_CHECK failed: '! quotedEncryptedBase64.empty()' evaluates to false"},
        {"decryptStr", {k, cellDouble(2)}, "SANITY_CHECK failed: 'arg1.type == 4' evaluates to false"},
    };
    for (const Case& c : cases) {
        std::vector<TaggedData> argv = c.args;
        TaggedData result{};
        auto function = reinterpret_cast<ESCallableFtn>(fLibrary.symbol(c.function));
        EXPECT_EQ(function(argv.data(), static_cast<long>(argv.size()), &result), 20) << c.function << " " << c.message;
        EXPECT_NE(result.type, kTypeString) << c.function << " " << c.message;
        std::vector<std::string> lines = fLibrary.drainLog();
        EXPECT_TRUE(contains(lines, c.message)) << c.function << ": " << c.message << " / "
                                                << (lines.empty() ? "" : lines[0]);
        EXPECT_EQ(lines.size(), 1u) << c.function << ": " << c.message;
    }
}
