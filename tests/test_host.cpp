// The host library VantrelESDLL_x64R.so, loaded with dlopen as a scripting host loads it, and the
// host program VantrelHost run as a child process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostSupport.h"
#include "TestSupport.h"

using namespace VtlTest;

namespace {

// ESInitialize has to return this text character for character, order included.
// ExportsExactlyTheHostInterface also splits it at the commas and cuts each entry at its first
// underscore, so "post_sss" stands for the exported symbol "post". A change to the list therefore
// affects both tests.
const char* const kFunctionList =
    "vtlAdvanceHostMessageQueue,vtlAdvanceLogMessageQueue,vtlAdvanceScriptQueue,vtlGetHostMessageTargetHost,"
    "vtlGetHostMessage,vtlGetHostMessageQueueSize,vtlGetLogMessage,vtlGetLogMessageQueueSize,vtlGetScript,"
    "vtlGetScriptQueueSize,vtlRegisterLocalHostName_s,vtlReportScriptCompleted_ss,vtlRelayHostMessage_ss,vtlInit_s,"
    "vtlShutdown,disableCurl_b,get_ss,post_sss,addRequestHeader_s,getResponseHeaders,base64decode_s,base64encode_s,"
    "encryptStr_ss,decryptStr_ss,evalVQL_ss,dvkesDir,evalScript_s,clearCurlOpt,setCurlOpt_sa";

// Reads XDG_DATA_HOME on every call, so the folder follows the home in force at that moment. The
// variable must be set, since a std::string cannot be built from a null pointer.
std::string sessionFolder()
{
    return std::string(::getenv("XDG_DATA_HOME")) + "/net.vantrel/SessionData";
}

// Gives bare file names, in whatever order the directory yields them. A missing folder counts as
// no files; without the exists() check the iterator would throw.
std::vector<std::string> pidFiles()
{
    std::vector<std::string> names;
    if (std::filesystem::exists(sessionFolder())) {
        for (const auto& entry : std::filesystem::directory_iterator(sessionFolder())) {
            if (entry.path().extension() == ".pid") {
                names.push_back(entry.path().filename().string());
            }
        }
    }
    return names;
}

// Runs the call on another thread; false when it has not returned within the time (a hang).
bool returnsWithin(const std::function<void()>& body, std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto done = std::async(std::launch::async, body);
    return done.wait_for(limit) == std::future_status::ready;
}

// Each test gets its own home and its own load of the library, already initialized but not
// connected. Tests that need the host connection call connect() themselves.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fLibrary.isLoaded()) << ::dlerror();
        fLibrary.initialize();
    }
    // The runtime stops before the temporary home goes.
    void TearDown() override { fLibrary.call("vtlShutdown"); }

    // Declared before the library, so it is built before the library loads and destroyed after the
    // library object, members being destroyed in reverse order.
    TempHome fHome;
    HostLibrary fLibrary;
};

} // namespace

// Follows one connection through its states: the first connect answers 0, a second one 32, an
// unknown request 32, the first termination 0, and a termination with no connection left 32. The
// repeated initialize calls must all give the same function list.
TEST_F(HostTest, EntryPointsAndTheFunctionList)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("Host/Plugins"));
    // The working folder is changed ahead of the calls below because dvkesDir has to answer with
    // this folder. The comparison uses its canonical form, so a symbolic link in the temporary
    // path does not matter.
    ASSERT_EQ(::chdir(dir.file("Host/Plugins").c_str()), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(fLibrary.initialize(), kFunctionList);
    }
    EXPECT_EQ(fLibrary.version(), 35);
    // Freeing a null pointer must be harmless. There is no result to compare: the test passes this
    // step by not crashing.
    reinterpret_cast<void (*)(void*)>(fLibrary.symbol("ESFreeMem"))(nullptr);
    EXPECT_EQ(fLibrary.connect(), 0);
    EXPECT_EQ(fLibrary.call("dvkesDir"), 0);
    EXPECT_EQ(fLibrary.resultType(), kTypeString);
    EXPECT_EQ(fLibrary.text(), std::filesystem::canonical(dir.file("Host/Plugins")).string());
    // The script folder is the parent: a script there is found by name alone.
    writeFile(dir.file("Host/found.jsx"), "found");
    EXPECT_EQ(fLibrary.call("evalScript", {cellString("found")}), 0);
    EXPECT_EQ(fLibrary.host().scripts.back(), "found");
    // The runtime runs now, so the checks' texts reach the log queue.
    fLibrary.drainLog();
    EXPECT_EQ(fLibrary.connect(), 32);
    EXPECT_TRUE(fLibrary.logContains("SANITY_CHECK failed: '! VantrelData::fESDLLInited' evaluates to false"));
    EXPECT_EQ(fLibrary.clientInterface(7), 32);
    EXPECT_EQ(fLibrary.clientInterface(kSoCClient_term), 0);
    EXPECT_EQ(fLibrary.clientInterface(kSoCClient_term), 32);
}

// The name is trimmed and put in lower case, and both kinds of slash become underscores, so "
// My\Coord/Name " gives my_coord_name.pid. Later calls, with no argument or even with a number,
// still answer 0 but add no second pid file.
TEST_F(HostTest, VtlInitPreparesTheNameAndStartsOnce)
{
    TaggedData name = cellString(" My\\Coord/Name ");
    EXPECT_EQ(fLibrary.call("vtlInit", {name}), 0);
    EXPECT_TRUE(pathExists(sessionFolder() + "/my_coord_name.pid"));
    EXPECT_EQ(fLibrary.call("vtlInit"), 0);
    EXPECT_EQ(fLibrary.call("vtlInit", {cellDouble(1)}), 0);
    EXPECT_EQ(pidFiles().size(), 1u);
}

// The refused names start with a digit, start with a dot, contain a colon, or are empty. All four
// go to the same loaded library, so a refusal must leave the runtime unstarted, which the absence
// of pid files confirms.
TEST_F(HostTest, VtlInitRefusesANameThatCannotBeAFileName)
{
    for (const char* refused : {"9lives", ".hidden", "a:b", ""}) {
        EXPECT_EQ(fLibrary.call("vtlInit", {cellString(refused)}), 20) << refused;
    }
    EXPECT_TRUE(pidFiles().empty());
}

// Without vtlInit the coordinator's name is built from the host's application name and 32 hex
// digits. Spaces are dropped, letters are put in lower case, and slash and colon become
// underscores. An empty application name leaves the part empty, so two dots stand side by side.
// Note that a colon is replaced here, whereas vtlInit refuses it in a name it is given.
TEST(HostStart, DefaultNameFromTheHostsApplicationName)
{
    TempHome home;
    struct Case {
        const char* appName;
        const char* part;
    };
    // Each case in a process of its own: the runtime starts once per load.
    for (const Case& c : {Case{"Host App 2", "hostapp2"}, Case{"Big/Host:App", "big_host_app"}, Case{"", ""}}) {
        // The session folder is emptied first because the cases share one home, and a pid file
        // left by the case before would spoil the count. The application name has to be set before
        // connect() and the first call, after which the pid file is expected.
        std::string outcome = runInChild([&c]() {
            std::filesystem::remove_all(sessionFolder());
            HostLibrary library;
            library.initialize();
            library.host().appName = c.appName;
            library.connect();
            library.call("dvkesDir");
            std::vector<std::string> files = pidFiles();
            // Any count but one returns a text that cannot match the pattern, so the failure
            // message shows how many files there were.
            return files.size() == 1 ? files[0] : std::string("files: ") + std::to_string(files.size());
        });
        // The part goes into the pattern unescaped, which works because the parts hold just
        // letters, digits and underscores. A new case with other characters would need escaping.
        std::regex form(std::string("net\\.vantrel\\.coordinator\\.") + c.part + "\\.[0-9a-f]{32}\\.pid");
        EXPECT_TRUE(std::regex_match(outcome, form)) << c.appName << " gave " << outcome;
    }
}

// Results come back as strings, even for arithmetic. A variable lives in the scope named by the
// second argument: x set in "a" is found again in "a" but not in "b". The scope used when that
// argument is no string can also be reached by its name, "defaultScope".
TEST_F(HostTest, EvalVQLInNamedScopes)
{
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("1 + 2 * 3")}), 0);
    EXPECT_EQ(fLibrary.resultType(), kTypeString);
    EXPECT_EQ(fLibrary.text(), "7");
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("x = 5"), cellString("a")}), 0);
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("x"), cellString("a")}), 0);
    EXPECT_EQ(fLibrary.text(), "5");
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("x"), cellString("b")}), 0);
    EXPECT_NE(fLibrary.text(), "5");
    // A second argument that is no string: the default scope.
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("y = 8"), cellDouble(3)}), 0);
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("y"), cellString("defaultScope")}), 0);
    EXPECT_EQ(fLibrary.text(), "8");
}

// Every row must answer 20, and a row with a message must log exactly one line. The first
// evaluation starts the runtime so that the messages reach the log queue, and the drain removes
// what starting up logged; otherwise the line counts would be off.
TEST_F(HostTest, WrongArgumentsAnswer20WithTheirMessage)
{
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("1")}), 0);
    fLibrary.drainLog();
    TaggedData s = cellString("s");
    TaggedData empty = cellString("");
    struct Case {
        const char* function;
        std::vector<TaggedData> args;
        const char* message;  // null: nothing logged
    };
    // The level passed to logMessage must be a double within the 32-bit range: an unsigned integer
    // cell is refused silently, while NaN and 1e12 are refused with a message. The log queue's own
    // readers also refuse without adding a line. The vtlShutdown row must be refused before it
    // stops anything, because the rows after it still need a running log queue.
    const std::vector<Case> cases = {
        {"evalVQL", {s, s, s}, "SANITY_CHECK failed: 'in_argc == 1 || in_argc == 2' evaluates to false"},
        {"evalVQL", {cellDouble(1)}, "SANITY_CHECK failed: 'arg0.type == 4' evaluates to false"},
        {"evalScript", {empty}, "SANITY_CHECK failed: '! scriptNameNoExtension.empty()' evaluates to false"},
        {"evalScript", {}, "SANITY_CHECK failed: 'in_argc == 1 || in_argc == 2' evaluates to false"},
        {"logMessage", {cellDouble(2), s}, "SANITY_CHECK failed: 'in_argc == 3' evaluates to false"},
        {"logMessage", {cellDouble(2), cellDouble(1), s}, "SANITY_CHECK failed: 'arg1.type == 4' evaluates to false"},
        {"logMessage", {cellInteger(2, kTypeUInteger), s, s}, nullptr},
        {"logMessage", {cellDouble(std::nan("")), s, s}, "outside the 32-bit integer range"},
        {"logMessage", {cellDouble(1e12), s, s}, "outside the 32-bit integer range"},
        {"vtlShutdown", {s}, "SANITY_CHECK failed: 'in_argc == 0' evaluates to false"},
        {"vtlRelayHostMessage", {s, cellDouble(1)}, "SANITY_CHECK failed: 'arg1.type == 4' evaluates to false"},
        {"vtlRegisterLocalHostName", {}, "SANITY_CHECK failed: 'in_argc == 1' evaluates to false"},
        {"vtlGetHostMessage", {s}, "SANITY_CHECK failed: 'in_argc == 0' evaluates to false"},
        {"vtlGetLogMessage", {s}, nullptr},
        {"vtlGetLogMessageQueueSize", {s}, nullptr},
    };
    for (const Case& c : cases) {
        // The function takes a pointer to cells it may modify, so it gets a copy and the table
        // stays constant.
        std::vector<TaggedData> argv = c.args;
        TaggedData result{};
        auto function = reinterpret_cast<ESCallableFtn>(fLibrary.symbol(c.function));
        EXPECT_EQ(function(argv.data(), static_cast<long>(argv.size()), &result), 20) << c.function;
        std::vector<std::string> lines = fLibrary.drainLog();
        if (c.message) {
            bool found = false;
            for (const std::string& line : lines) {
                found = found || line.find(c.message) != std::string::npos;
            }
            EXPECT_TRUE(found) << c.function << ": " << c.message;
            EXPECT_EQ(lines.size(), 1u) << c.function;
        } else {
            EXPECT_TRUE(lines.empty()) << c.function << ": " << (lines.empty() ? "" : lines[0]);
        }
    }
    // The script queue is served once the runtime runs.
    EXPECT_EQ(fLibrary.call("vtlGetScriptQueueSize"), 0);
    EXPECT_EQ(fLibrary.resultType(), kTypeUInteger);
}

// vtlGetLogMessage reads the oldest line without removing it, which is why two reads give the same
// text; vtlAdvanceLogMessageQueue removes it. A newline inside a message is turned into a
// backslash and an n, so one call cannot pass for two log lines. A level with a fraction, 1.9, is
// accepted.
TEST_F(HostTest, LogQueueKeepsLinesInOrderAsOneLineEach)
{
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("1")}), 0);
    fLibrary.drainLog();
    TaggedData function = cellString("f");
    for (const char* text : {"first\nforged ERROR line", "second", "third"}) {
        ASSERT_EQ(fLibrary.call("logMessage", {cellDouble(1.9), function, cellString(text)}), 0);
    }
    ASSERT_EQ(fLibrary.call("vtlGetLogMessageQueueSize"), 0);
    EXPECT_EQ(fLibrary.resultType(), kTypeUInteger);
    EXPECT_EQ(fLibrary.resultInteger(), 3);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(fLibrary.call("vtlGetLogMessage"), 0);
        EXPECT_EQ(fLibrary.text(), "first\\nforged ERROR line");
    }
    ASSERT_EQ(fLibrary.call("vtlAdvanceLogMessageQueue"), 0);
    ASSERT_EQ(fLibrary.call("vtlGetLogMessage"), 0);
    EXPECT_EQ(fLibrary.text(), "second");
    fLibrary.drainLog();
    // Empty: untouched result cell, nothing changes.
    EXPECT_EQ(fLibrary.call("vtlAdvanceLogMessageQueue"), 0);
    EXPECT_EQ(fLibrary.call("vtlGetLogMessage"), 0);
    EXPECT_EQ(fLibrary.resultType(), -1);
    // The host-message queue has no producer: empty, cells untouched.
    EXPECT_EQ(fLibrary.call("vtlGetHostMessageQueueSize"), 0);
    EXPECT_EQ(fLibrary.resultInteger(), 0);
    EXPECT_EQ(fLibrary.call("vtlGetHostMessage"), 0);
    EXPECT_EQ(fLibrary.resultType(), -1);
    EXPECT_EQ(fLibrary.call("vtlRegisterLocalHostName", {cellString("build-server")}), 0);
}

TEST_F(HostTest, LogQueueIsBoundedAndSaysWhatWasDropped)
{
    std::string config = std::string(::getenv("XDG_DATA_HOME")) + "/net.vantrel/SysConfig";
    std::filesystem::create_directories(config);
    // The file is written before the first evaluation so that the limit is in place when the
    // runtime comes up.
    writeFile(config + "/config.ini", "[config]\nmaxHostQueueLength=16\n");
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("1")}), 0);
    // Start-up lines left in the queue would take up room and change both the number dropped and
    // the line found first.
    fLibrary.drainLog();
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) {
        texts.push_back("line " + std::to_string(i));
    }
    for (const std::string& text : texts) {
        ASSERT_EQ(fLibrary.call("logMessage", {cellDouble(1), cellString("f"), cellString(text.c_str())}), 0);
    }
    ASSERT_EQ(fLibrary.call("vtlGetLogMessageQueueSize"), 0);
    EXPECT_EQ(fLibrary.resultInteger(), 16);
    ASSERT_EQ(fLibrary.call("vtlGetLogMessage"), 0);
    EXPECT_EQ(fLibrary.text(), "[4 older log lines dropped] line 4");
    ASSERT_EQ(fLibrary.call("vtlAdvanceLogMessageQueue"), 0);
    ASSERT_EQ(fLibrary.call("vtlGetLogMessage"), 0);
    EXPECT_EQ(fLibrary.text(), "line 5");
}

// After a shutdown, the other ways to stop must still answer normally, and later calls must answer
// 20 promptly instead of waiting for a runtime that is gone. The same load cannot start again, not
// even under a new name; ReloadingTheLibraryStartsAFreshRuntime shows what does allow a new start.
TEST_F(HostTest, StopRoadsEndEveryWaitAndRefuseARestart)
{
    // Needed for the termination request further down: without a connection it would answer 32,
    // not 0.
    ASSERT_EQ(fLibrary.connect(), 0);
    ASSERT_EQ(fLibrary.call("vtlInit", {cellString("stop.roads")}), 0);
    ASSERT_TRUE(pathExists(sessionFolder() + "/stop.roads.pid"));
    const std::string pipe = std::string(::getenv("XDG_DATA_HOME")) + "/net.vantrel/NamedPipes/stop.roads";
    ASSERT_TRUE(pathExists(pipe));
    EXPECT_EQ(fLibrary.call("vtlShutdown"), 0);
    EXPECT_FALSE(pathExists(sessionFolder() + "/stop.roads.pid"));
    // The coordinator's own pipe goes with it, not at the next start under its name.
    EXPECT_FALSE(pathExists(pipe));
    EXPECT_EQ(fLibrary.call("vtlShutdown"), 0);
    fLibrary.terminate();
    EXPECT_EQ(fLibrary.clientInterface(kSoCClient_term), 0);
    long code = 0;
    EXPECT_TRUE(returnsWithin([&] { code = fLibrary.call("evalVQL", {cellString("1")}); }));
    EXPECT_EQ(code, 20);
    EXPECT_EQ(fLibrary.call("vtlInit", {cellString("stop.again")}), 20);
    EXPECT_FALSE(pathExists(sessionFolder() + "/stop.again.pid"));
}

// The pid file names the parent process, which is alive and is not this one. The refused start
// must neither hang nor touch that file, so its content is compared at the end. Later calls find
// no runtime and answer 20 as well.
TEST_F(HostTest, ARuntimeThatCannotStartEndsAndNoCallWaitsForIt)
{
    // Another live coordinator holds the name: the coordinator refuses to start as a duplicate.
    std::filesystem::create_directories(sessionFolder());
    HeldPidFile held(sessionFolder() + "/held.name.pid", ::getppid());
    ASSERT_TRUE(held.isHeld());
    long code = 0;
    EXPECT_TRUE(returnsWithin([&] { code = fLibrary.call("vtlInit", {cellString("held.name")}); }));
    EXPECT_EQ(code, 20);
    EXPECT_TRUE(returnsWithin([&] { code = fLibrary.call("evalVQL", {cellString("1")}); }));
    EXPECT_EQ(code, 20);
    EXPECT_EQ(readFile(sessionFolder() + "/held.name.pid"), std::to_string(::getppid()));
}

// One thread's evaluation loops until another evaluation in the same scope sets stop. Were host
// calls queued behind the running evaluation, the flag could not be set and the loop would not
// end.
TEST_F(HostTest, HostCallsGetThroughWhileAnEvaluationKeepsTheRuntimeBusy)
{
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("stop = 0"), cellString("busy")}), 0);
    // A second host thread's evaluation runs until this thread's call sets the flag: it ends only
    // when host calls get through while the runtime is busy.
    auto evalVQL = reinterpret_cast<ESCallableFtn>(fLibrary.symbol("evalVQL"));
    // The second thread calls through plain function pointers and keeps its own result cell,
    // because fLibrary holds the result of its latest call and this thread is using it.
    auto freeMem = reinterpret_cast<void (*)(void*)>(fLibrary.symbol("ESFreeMem"));
    std::string busyResult;
    auto busy = std::async(std::launch::async, [&] {
        TaggedData args[2] = {cellString("n = 0; while (stop == 0) { ++n; } stop"), cellString("busy")};
        TaggedData result{};
        if (evalVQL(args, 2, &result) == 0 && result.type == kTypeString) {
            // The string belongs to the library's allocator, so it is copied first and then given
            // back through ESFreeMem.
            busyResult = result.data.string;
            freeMem(result.data.string);
        }
    });
    // Until the loop has run (its counter grows).
    std::string seen = "0";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The variable n reads as "undefined" before the other thread's first statement has run and as
    // "0" before the first pass of the loop. Any other value proves the loop is turning.
    while (seen == "0" || seen == "undefined") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        ASSERT_EQ(fLibrary.call("evalVQL", {cellString("n"), cellString("busy")}), 0);
        seen = fLibrary.text();
    }
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(fLibrary.call("evalVQL", {cellString("6 * 7")}), 0);
        EXPECT_EQ(fLibrary.text(), "42");
    }
    // A wait of zero just asks for the state. Still unfinished means the five evaluations above
    // were answered during the loop, not after it.
    EXPECT_EQ(busy.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_EQ(fLibrary.call("evalVQL", {cellString("stop = 2"), cellString("busy")}), 0);
    ASSERT_EQ(busy.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The value 2 can come only from the assignment above. Reading busyResult is free of a race
    // because the future was ready first, which orders the other thread's write before this read.
    EXPECT_EQ(busyResult, "2");
}

// Within one load a stopped runtime stays stopped, so the second "4" shows that unloading really
// discarded that state. The termination calls come before close() because a thread still running
// the library's code would crash once that code is unmapped.
TEST(HostStart, ReloadingTheLibraryStartsAFreshRuntime)
{
    TempHome home;
    // In a child: unloading leaves the library's process-long tables to the leak checker.
    std::string outcome = runInChild([]() {
        std::string texts;
        for (int load = 0; load < 2; ++load) {
            HostLibrary library;
            library.initialize();
            library.connect();
            library.call("evalVQL", {cellString("2 + 2")});
            texts += library.text() + ",";
            library.clientInterface(kSoCClient_term);
            library.terminate();
            texts += library.close() ? "unloaded;" : "still loaded;";
        }
        return texts;
    });
    EXPECT_EQ(outcome, "4,unloaded;4,unloaded;");
}

TEST(HostStart, ExitWithARunningRuntimeEndsCleanly)
{
    TempHome home;
    // The exit handlers registered at connect and at start stop the runtime thread before the
    // library's statics go.
    std::string outcome = runInChild([]() {
        // A further fork lets std::exit run the exit handlers in a process whose status can be
        // collected here.
        pid_t pid = ::fork();
        if (pid == 0) {
            HostLibrary library;
            library.initialize();
            library.connect();
            library.call("evalVQL", {cellString("1")});
            // std::exit does not destroy local objects, so the library is still loaded and its
            // runtime still running when the handlers start. Status 7 means the evaluation worked
            // and the exit went through; 1 means the evaluation failed.
            std::exit(library.text() == "1" ? 7 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A death by signal is reported as 128 plus its number, so a segmentation fault, signal
        // 11, would show as "139".
        return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    });
    EXPECT_EQ(outcome, "7");
}

// Adds what evalScript tests need: a connected host to receive the scripts, a running runtime so
// that messages reach the log queue, and empty records of both, since the tests compare exact
// counts and lists.
class HostScriptTest : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        fLibrary.connect();
        ASSERT_EQ(fLibrary.call("evalVQL", {cellString("1")}), 0);
        fLibrary.drainLog();
        fLibrary.host().scripts.clear();
    }
    // Returns evalScript's own code. The argument cells point at text owned by name and folder,
    // which outlive the call.
    long run(const std::string& name, const std::string& folder)
    {
        return fLibrary.call("evalScript", {cellString(name.c_str()), cellString(folder.c_str())});
    }
    TempDir fDir;
};

// With both files present the .jsx one wins, and .js serves when it is alone. With neither, the
// answer is 20, nothing reaches the host, and the log names both files tried and the folder.
TEST_F(HostScriptTest, FindsJsxThenJs)
{
    writeFile(fDir.file("tool.jsx"), "jsx text");
    writeFile(fDir.file("tool.js"), "js text");
    writeFile(fDir.file("only.js"), "only js");
    struct Case {
        const char* name;
        long code;
        const char* script;  // what reached the host; null: nothing
    };
    for (const Case& c : {Case{"tool", 0, "jsx text"}, Case{"only", 0, "only js"}, Case{"none", 20, nullptr}}) {
        fLibrary.host().scripts.clear();
        EXPECT_EQ(run(c.name, fDir.path()), c.code) << c.name;
        if (c.script) {
            ASSERT_EQ(fLibrary.host().scripts.size(), 1u);
            EXPECT_EQ(fLibrary.host().scripts[0], c.script);
        } else {
            EXPECT_TRUE(fLibrary.host().scripts.empty());
            EXPECT_TRUE(fLibrary.logContains("no script file none.jsx or none.js in " + fDir.path()));
        }
    }
}

// An empty script succeeds without reaching the host and leaves the working folder alone. A script
// with text loses its leading byte order mark, and its folder becomes the working folder and stays
// so after the call.
TEST_F(HostScriptTest, EmptyScriptBomAndTheCurrentFolder)
{
    std::filesystem::create_directories(fDir.file("sub"));
    writeFile(fDir.file("sub/empty.jsx"), "");
    // A hex escape takes in every hex digit that follows it. The script starts with "v", which is
    // none, so \xBF ends where it should; a text starting with a to f or a digit would need a
    // split literal.
    writeFile(fDir.file("sub/bom.jsx"), "\xEF\xBB\xBFvar a = 1;");
    // A known starting folder, so that both "unchanged" after the empty script and "changed" after
    // the other can be told.
    ASSERT_EQ(::chdir("/"), 0);
    EXPECT_EQ(run("empty", fDir.file("sub")), 0);
    EXPECT_EQ(fLibrary.resultType(), kTypeNone);
    EXPECT_TRUE(fLibrary.host().scripts.empty());
    EXPECT_EQ(std::filesystem::current_path(), "/");
    EXPECT_EQ(run("bom", fDir.file("sub")), 0);
    ASSERT_EQ(fLibrary.host().scripts.size(), 1u);
    EXPECT_EQ(fLibrary.host().scripts[0], "var a = 1;");
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(fDir.file("sub")));
    // The host's return code comes back unchanged.
    fLibrary.host().answerCode = 9;
    EXPECT_EQ(run("bom", fDir.file("sub")), 9);
}

// Two names that differ only in case must not share a cache entry, and a rewritten file must be
// read again. The comparison covers the whole list of scripts the host received, so an old text
// served from the cache would show.
TEST_F(HostScriptTest, CacheFollowsTheExactPathAndTheFilesChanges)
{
    writeFile(fDir.file("Tool.jsx"), "upper");
    writeFile(fDir.file("tool.jsx"), "lower");
    EXPECT_EQ(run("Tool", fDir.path()), 0);
    EXPECT_EQ(run("tool", fDir.path()), 0);
    writeFile(fDir.file("tool.jsx"), "changed");
    // A later modification time, whatever the clock's resolution.
    struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
    // Moves the modification time ten seconds ahead and leaves the access time as it is.
    ASSERT_EQ(::utimensat(AT_FDCWD, fDir.file("tool.jsx").c_str(), times, 0), 0);
    EXPECT_EQ(run("tool", fDir.path()), 0);
    EXPECT_EQ(fLibrary.host().scripts, (std::vector<std::string>{"upper", "lower", "changed"}));
}

// Checks in both directions: no exported symbol may fall outside the allowed set, and a chosen set
// of names must be present. A new entry point has to be in the function list or in the set below,
// and in the last list to have its presence checked.
TEST_F(HostTest, ExportsExactlyTheHostInterface)
{
    // Names the function list does not supply: the interface's own entry points, and logMessage,
    // which hosts can call though the list leaves it out.
    std::set<std::string> allowed = {"ESInitialize", "ESTerminate", "ESGetVersion", "ESClientInterface", "ESMallocMem",
                                     "ESFreeMem", "logMessage", "disableCurl"};
    std::string list = kFunctionList;
    for (size_t start = 0; start < list.size();) {
        // For the last entry find() gives npos, and min() turns that into the end of the list;
        // start then passes the size and the loop ends.
        size_t end = std::min(list.find(',', start), list.size());
        std::string entry = list.substr(start, end - start);
        allowed.insert(entry == "disableCurl_b" ? "disable" : entry.substr(0, entry.find('_')));
        start = end + 1;
    }
    std::set<std::string> exported;
    // The dynamic symbol table is what a host can look up, and --defined-only leaves out the
    // symbols the library merely imports.
    FILE* nm = ::popen((std::string("nm -D --defined-only ") + VTL_HOST_LIBRARY).c_str(), "r");
    ASSERT_TRUE(nm);
    char line[1024];
    while (std::fgets(line, sizeof line, nm)) {
        std::string text = line;
        // The symbol name is the last column of nm's output, and the newline kept by fgets is cut
        // off after it.
        std::string name = text.substr(text.rfind(' ') + 1);
        name.erase(name.find_last_not_of("\n") + 1);
        exported.insert(name);
    }
    ASSERT_EQ(::pclose(nm), 0);
    for (const std::string& name : exported) {
        EXPECT_TRUE(allowed.count(name)) << "exported beyond the host interface: " << name;
    }
    for (const char* name : {"ESInitialize", "ESTerminate", "ESGetVersion", "ESClientInterface", "ESMallocMem",
                             "ESFreeMem", "logMessage", "evalVQL", "evalScript", "dvkesDir", "vtlInit", "vtlShutdown",
                             "vtlGetLogMessage", "vtlGetLogMessageQueueSize", "vtlAdvanceLogMessageQueue",
                             "vtlGetHostMessage", "vtlRelayHostMessage", "vtlGetScript", "vtlReportScriptCompleted"}) {
        EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
    }
}

// --- The host program ---

TEST(HostProgram, EvaluatesCallsAndRunsJavaScript)
{
    TempHome home;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    writeFile(home.home() + "/tool.jsx", "app.name + ':' + vantrel.evalVQL('1 + 2')");
    writeFile(home.home() + "/lines.txt", "x = 4\nx * 2\n");
    const std::vector<Case> cases = {
        {{"-e", "1 + 2"}, "3\n"},
        {{"-e", "y = 6", "-s", "mine"}, "6\n"},
        {{"-c", "evalVQL", "2 * 3"}, "0\n4 6\n"},
        {{"-c", "vtlShutdown", "extra"}, "20\n0 \n"},
        {{"-j", home.home() + "/tool.jsx"}, "VantrelHost:3\n"},
    };
    for (const Case& c : cases) {
        HostRun run = runHost(home, c.args);
        // The message prints the first two arguments, so each case must have at least two.
        EXPECT_EQ(run.out, c.out) << c.args[0] << " " << c.args[1] << "\n" << run.err;
    }
    // Without arguments the program evaluates its input line by line in one lasting scope: x is
    // set to 4 on the first line and doubled to 8 on the second.
    HostRun interactive = runHost(home, {}, home.home() + "/lines.txt");
    EXPECT_EQ(interactive.status, 0);
    EXPECT_EQ(interactive.out, "4\n8\n");
}
