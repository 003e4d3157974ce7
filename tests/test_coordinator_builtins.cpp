// The built-ins that reach the coordinator and the tasks: eval, evalScript, exit, quit, yield,
// the console and log output and the information map, in this process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

struct Case {
    const char* script;
    const char* result;
};

class CoordinatorBuiltins : public VtlTest::ExpressionTest {
protected:
    // sysInfo() makes the data folder's Logs folder.
    VtlTest::TempHome fHome;

    // The text of a script's result in the scope (a new one by default); "<null>" when it has no
    // value (a script without one evaluates to itself, an Expression).
    std::string evalText(const std::string& script, OMScopePtr scope = nullptr)
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script << "\n" << scriptErrors();
        IOMNodePtr result = EvalTask::call(node, scope ? scope : OMScope::factory(), HandleReturnValue::UNWRAP);
        return result && result->getType() != OMType::Expression ? result->toString() : "<null>";
    }

    void expectCases(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            EXPECT_EQ(evalText(c.script), c.result) << c.script;
        }
    }
};

// What the body writes to a standard descriptor (1 or 2) while it runs.
std::string captureDescriptor(int fd, const std::function<void()>& body)
{
    VtlTest::TempDir dir;
    const std::string path = dir.file("captured");
    std::fflush(nullptr);
    int saved = ::dup(fd);
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd);
    ::close(file);
    body();
    std::fflush(nullptr);
    ::dup2(saved, fd);
    ::close(saved);
    return VtlTest::readFile(path);
}

TEST_F(CoordinatorBuiltins, EvalRunsTheTextInTheCallersScopeOrInAMap)
{
    expectCases({
        {"eval('1 + 2')", "3"},
        {"x = 1; eval('x = 5'); x", "5"},
        {"m = {}; m.eval('y = 7'); m.y", "7"},
        {"m = {}; eval(m, 'y = 7'); m.y", "7"},
        // Inside, the caller's variables are readable.
        {"z = 3; m = {}; m.eval('w = z + 1'); m.w", "4"},
        // Only a String is a target address: anything else leaves the evaluation here.
        {"eval('2 * 3', 42)", "6"},
        {"eval('2 * 3', '')", "6"},
        // A return ends the evaluated text, not the function that called eval.
        {"function f() { a = eval('return 5'); return a + 1; } f()", "6"},
    });
    OMScopePtr scope = OMScope::factory();
    EXPECT_EQ(evalText("m = {}; m.eval('y = 7'); m.y", scope), "7");
    EXPECT_FALSE(scope->containsKey("y")) << "y stays unset in the caller";
    EXPECT_TRUE(scope->containsKey("m"));
}

TEST_F(CoordinatorBuiltins, EvalFailures)
{
    EXPECT_EQ(evalText("eval('(1')"), "<null>");
    EXPECT_NE(scriptErrors().find("cannot evaluate string"), std::string::npos);
    EXPECT_EQ(evalText("eval()"), "<null>");
    EXPECT_NE(scriptErrors().find("insufficient arguments"), std::string::npos);
}

TEST_F(CoordinatorBuiltins, EvalScriptRunsAFile)
{
    const std::string path = fDir.file("script.vql");
    VtlTest::writeFile(path, "a = 4;\na * 2\n");
    EXPECT_EQ(evalText("evalScript('" + path + "')"), "8");
    EXPECT_EQ(evalText("m = {}; evalScript(m, '" + path + "'); m.a"), "4");
    EXPECT_EQ(evalText("evalScript('/no/such/file')"), "<null>");
    EXPECT_EQ(evalText("evalScript('/no/such/file', 'vtl:////default')"), "<null>");
    std::string errors = scriptErrors();
    size_t first = errors.find("evalScript: script file does not exist");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(errors.find("evalScript: script file does not exist", first + 1), std::string::npos);
    VtlTest::writeFile(path, "(1");
    EXPECT_EQ(evalText("evalScript('" + path + "')"), "<null>");
    EXPECT_NE(scriptErrors().find("evalScript: cannot evaluate string"), std::string::npos);
}

TEST_F(CoordinatorBuiltins, ExitEndsTheRunningTaskAndGivesNoValue)
{
    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(node, "exit()"));
    TaskPtr task = EvalTask::factory(node, OMScope::factory(), HandleReturnValue::UNWRAP);
    ASSERT_TRUE(task);
    task->setIsStayResident(true);
    // As many timeslices as it takes: on a busy machine one may end before exit() has run.
    EXPECT_TRUE(VtlTest::repeatUntil([&] { return task->getIsTaskCompleted(); },
                                     [&] { ASSERT_TRUE(task->runTimeslice(100000)); }))
        << "a resident task completes all the same";
    EXPECT_TRUE(task->getIsExitRequested());
    IOMNodePtr result = task->getRetValNode();
    EXPECT_TRUE(!result || result->getType() == OMType::Expression) << "no value";
}

TEST_F(CoordinatorBuiltins, QuitTerminatesTheCoordinator)
{
    ASSERT_TRUE(InternalCoordinator::factory());
    ASSERT_FALSE(InternalCoordinator::isTerminating());
    EXPECT_EQ(evalText("quit()"), "undefined");
    EXPECT_TRUE(InternalCoordinator::isTerminating());
}

TEST_F(CoordinatorBuiltins, QuitIsRefusedWhereTerminationIsNotAllowed)
{
    LogCapture log(1);
    ASSERT_TRUE(InternalCoordinator::factory());
    InternalCoordinator::setCanTerminate(false);
    EXPECT_EQ(evalText("quit()"), "<null>");
    EXPECT_FALSE(InternalCoordinator::isTerminating());
    // One line that tells the script's user why, not the coordinator's checks.
    EXPECT_NE(scriptErrors().find("quit() refused: this runtime ends with the program that loaded it"),
              std::string::npos);
    EXPECT_FALSE(log.contains("fCanTerminate"));
    EXPECT_FALSE(log.contains("SANITY_CHECK"));
    InternalCoordinator::setCanTerminate(true);
}

TEST_F(CoordinatorBuiltins, LogBuiltinsWriteAtTheirLevelAndGiveTheirArgument)
{
    LogCapture log(4);
    const struct {
        const char* script;
        int level;
        const char* message;
    } cases[] = {
        {"logError('e1')", 1, "e1"},
        {"logWarning('w1')", 2, "w1"},
        {"logNote('n1')", 3, "n1"},
        {"logTrace('t1')", 4, "t1"},
        {"logNote(12)", 3, "12"},
    };
    Vtl::setIsRunningTests(false);
    for (const auto& c : cases) {
        log.clear();
        evalText(c.script);
        bool found = false;
        for (const VtlTest::LogLine& line : log.lines()) {
            if (line.message == c.message) {
                found = true;
                EXPECT_EQ(line.level, c.level) << c.script;
                EXPECT_NE(line.function.find("OMExpressionLValueToken::ftn_log"), std::string::npos) << line.function;
            }
        }
        EXPECT_TRUE(found) << c.script;
    }
    expectCases({
        {"logNote('a') + logTrace('b')", "\"ab\""},
        {"logWarning(1 + 2) * 2", "6"},
        {"logMessage(2, 'myFunction', 'message text')", "\"message text\""},
    });
    log.clear();
    evalText("logMessage(2.5, 5, 'm')");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, 0) << "a Float level reads as 0";
    EXPECT_EQ(log.lines()[0].function, "") << "a number is no function name";
    EXPECT_EQ(log.lines()[0].message, "m");
}

TEST_F(CoordinatorBuiltins, ALineFeedInALoggedMessageForgesNoLine)
{
    LogCapture capture(3);
    const std::string logFile = fDir.file("main.log");
    Vtl::setLogFilePath(logFile);
    evalText("logNote('first\\n13-12-2026 00:00:00.000 ERROR: in forged line')");
    evalText("logMessage(3, 'f\\nx', 'a\\rb\\tc')");
    Vtl::setLogFilePath("");
    const std::string text = VtlTest::readFile(logFile);
    size_t lineFeeds = 0;
    for (char c : text) {
        lineFeeds += c == '\n' ? 1 : 0;
    }
    EXPECT_EQ(lineFeeds, 2u) << text;
    EXPECT_NE(text.find("first\\n13-12-2026 00:00:00.000 ERROR: in forged line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("in f\\nx a\\rb\\tc\n"), std::string::npos) << text;
}

TEST_F(CoordinatorBuiltins, SysInfo)
{
    expectCases({
        {"sysInfo().isLinux", "true"},
        {"sysInfo().isMac || sysInfo().isWindows", "false"},
        {"sysInfo('platform')", "\"linux\""},
        {"sysInfo('pathSeparator')", "\"/\""},
        {"sysInfo('version')", "\"0.2.3\""},
        {"sysInfo('noSuchKey')", "<null>"},
        // A new map on every call.
        {"a = sysInfo(); a.version = 'x'; sysInfo().version", "\"0.2.3\""},
    });
}

TEST_F(CoordinatorBuiltins, ConsoleOutputWritesTheTextAndGivesTheArgument)
{
    std::string result;
    EXPECT_EQ(captureDescriptor(1, [&]() { result = evalText("stdOut('a'); stdOut(12); output([1, 2])"); }), "a121,2");
    EXPECT_EQ(result, "[1, 2]");
    EXPECT_EQ(captureDescriptor(2, [&]() { result = evalText("stdErr('e\\n')"); }), "e\n");
    EXPECT_EQ(result, "\"e\\n\"");
    EXPECT_EQ(captureDescriptor(1, [&]() { result = evalText("stdOut()"); }), "undefined");
}

// ----- yield, with the event loop of a started coordinator -----

// Sleeps 10 ms at a time until it is ended.
void napRepeatedly_yielding(const TaskPtr& task)
{
    struct LocalVariableState : public virtual OMFunctionState {};
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            task->sleepUntil(Task::Clock::now() + std::chrono::milliseconds(10));
            frame.stay();
        }
    VTL_CATCH
}

class Yield : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
        ASSERT_TRUE(InternalCoordinator::attachSleepLockFromVantrelThread());
    }
    void TearDown() override
    {
        InternalCoordinator::releaseSleepLockFromVantrelThread();
        InternalCoordinator::deleteClass();
    }

    // A started task that evaluates the script; it counts its timeslices.
    VtlTest::ProbeTaskPtr startScript(const std::string& script)
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script));
        VtlTest::ProbeTaskPtr task = VtlTest::ProbeTask::make();
        OMScopePtr scope = OMScope::factory();
        task->body = [node, scope, this](VtlTest::ProbeTask& self) {
            node->eval_yielding(self.self(), fResult, scope, HandleReturnValue::UNWRAP);
        };
        Task::startTask(task);
        return task;
    }

    // Runs the event loop until the task has completed (at most ten seconds); the time it took.
    std::chrono::milliseconds runUntilCompleted(const TaskPtr& task)
    {
        auto start = std::chrono::steady_clock::now();
        while (!task->getIsTaskCompleted() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            EXPECT_TRUE(InternalCoordinator::runEventLoop(5000));
        }
        EXPECT_TRUE(task->getIsTaskCompleted());
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    VtlTest::TempHome fHome;
    IOMNodePtr fResult;
};

TEST_F(Yield, WaitsWhileOtherTasksRunAndTheThreadSleeps)
{
    // Another task that keeps running meanwhile: it wakes every 10 ms (an idle one would wait
    // parked, visited by no pass).
    VtlTest::ProbeTaskPtr other = VtlTest::ProbeTask::make();
    other->body = [](VtlTest::ProbeTask& self) { napRepeatedly_yielding(self.self()); };
    Task::startTask(other);

    VtlTest::ProbeTaskPtr script = startScript("yield(300); 7");
    const size_t otherRunsBefore = other->budgets.size();
    const std::clock_t cpuStart = std::clock();
    std::chrono::milliseconds took = runUntilCompleted(script);
    const double cpuMilliseconds = 1000.0 * double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    // It woke after its time, not before.
    EXPECT_GE(took.count(), 300);
    ASSERT_TRUE(fResult);
    EXPECT_EQ(fResult->getInt(), 7);
    EXPECT_GT(other->budgets.size(), otherRunsBefore) << "the other task ran during the wait";
    // Asleep until it is due: the thread's CPU time stays far below the wait (a loop that polled
    // the wait would use the whole of it). How many timeslices that took depends on the load.
    EXPECT_LT(cpuMilliseconds, took.count() / 2.0) << "the thread slept";
    other->exit();
}

TEST_F(Yield, AConditionFunctionEndsTheWaitWhenItGivesTrue)
{
    VtlTest::ProbeTaskPtr script =
        startScript("n = 0; f = function() { n = n + 1; return n >= 3; }; yield(5000, f); n");
    std::chrono::milliseconds took = runUntilCompleted(script);
    EXPECT_LT(took.count(), 5000);
    ASSERT_TRUE(fResult);
    EXPECT_EQ(fResult->getInt(), 3);

    // Only a Bool true counts: an Int 1 waits the whole time.
    script = startScript("n = 0; f = function() { n = n + 1; return 1; }; yield(200, f); n");
    took = runUntilCompleted(script);
    EXPECT_GE(took.count(), 200);
    ASSERT_TRUE(fResult);
    EXPECT_GT(fResult->getInt(), 1);
}

TEST_F(Yield, ShortAndOddWaitsLastAMillisecond)
{
    for (const char* script : {"yield(0)", "yield(-5)", "yield(2.5)", "yield('100')", "yield()"}) {
        VtlTest::ProbeTaskPtr task = startScript(script);
        auto start = std::chrono::steady_clock::now();
        runUntilCompleted(task);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1)) << script;
        EXPECT_TRUE(!fResult || fResult->getType() == OMType::Expression) << script << ": no value";
    }
}

TEST_F(Yield, RunToCompletionSleepsToo)
{
    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(node, "yield(200); 5"));
    const std::clock_t cpuStart = std::clock();
    auto start = std::chrono::steady_clock::now();
    IOMNodePtr result = EvalTask::call(node, OMScope::factory(), HandleReturnValue::UNWRAP);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const double cpuMilliseconds = 1000.0 * double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getInt(), 5);
    EXPECT_GE(took.count(), 200);
    EXPECT_LT(cpuMilliseconds, took.count() / 2.0);
}

} // namespace

namespace {

// ----- The remote forms, against this coordinator's own object-model service -----

class RemoteBuiltins : public Yield {
protected:
    // Evaluates the script to its end in a scope the test keeps; the result's text.
    std::string runScript(const std::string& script)
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script;
        VtlTest::ProbeTaskPtr task = VtlTest::ProbeTask::make();
        task->body = [node, this](VtlTest::ProbeTask& self) {
            node->eval_yielding(self.self(), fResult, fScope, HandleReturnValue::UNWRAP);
        };
        Task::startTask(task);
        runUntilCompleted(task);
        return fResult && fResult->getType() != OMType::Expression ? fResult->toString() : "<null>";
    }

    // A variable of the kept scope, as text.
    std::string variable(const std::string& name)
    {
        IOMNodePtr node = OMAccessor(fScope).getOMNode(name);
        return node ? node->toString() : "<none>";
    }

    OMScopePtr fScope = OMScope::factory();
};

TEST_F(RemoteBuiltins, EvalWaitsForTheResultOrHandsItToTheCallback)
{
    LogCapture log(1);
    EXPECT_EQ(runScript("eval('1 + 2', 'vtl:////default')"), "3");
    EXPECT_EQ(runScript("x = 'file'; evalScript('/no/such/file', 'vtl:////default')"), "<null>");
    // Not an address: the request goes to this coordinator itself, which evaluates nothing, so
    // the wait ends with the time limit and the task's (false) result.
    EXPECT_EQ(runScript("eval('6 * 7', 'not an address', 300)"), "false");
    // With a function and no other option: true at once, the function gets the result later.
    EXPECT_EQ(runScript("box = {}; f = function(v) { box.v = v; }; r = eval('40 + 2', 'vtl:////default', f);"
                        "[r, keys(box).length]"),
              "[true, 0]");
    EXPECT_EQ(variable("box"), "{ \"v\": 42 }") << "called once the remote task had its result";
    // A Bool decides: false sends without waiting.
    EXPECT_EQ(runScript("eval('1', 'vtl:////default', false)"), "true");
    // A timeout waits, and still hands the result to the function.
    EXPECT_EQ(runScript("box = {}; f = function(v) { box.v = v; }; eval('5', 'vtl:////default', f, 5000)"), "5");
    EXPECT_EQ(variable("box"), "{ \"v\": 5 }");
    const std::string file = fHome.home() + "/remote.vql";
    VtlTest::writeFile(file, "a = 20; a + 1\n");
    EXPECT_EQ(runScript("evalScript('" + file + "', 'vtl:////default')"), "21");
}

TEST_F(RemoteBuiltins, StdOutInARemoteEvaluationGoesBackToTheRequester)
{
    std::string result;
    const std::string printed =
        captureDescriptor(1, [&]() { result = runScript("eval(\"stdOut('remote text'); 5\", 'vtl:////default')"); });
    EXPECT_EQ(result, "5");
    EXPECT_NE(printed.find("remote text"), std::string::npos) << printed;
}

TEST_F(RemoteBuiltins, SendDataIsAnsweredByTheRegisteredFunction)
{
    // The answer goes to the callback function; sendData gives true once it has arrived.
    EXPECT_EQ(runScript("setDataRequestCallBack('test.cb', function(sender, id, data) { sendData('got ' + data + ' for ' + id); });"
                        "box = {}; g = function(reply) { box.reply = reply; };"
                        "r = sendData('hello', 'vtl:////default', 'test.cb', 5000, g);"
                        "setDataRequestCallBack('test.cb'); [r, box.reply]"),
              "[true, \"got hello for test.cb\"]");
    // Without waiting: true at once.
    EXPECT_EQ(runScript("sendData('hello', 'vtl:////default', 'test.none')"), "true");
    // A reply that does not come within the time: false.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runScript("sendData('hello', 'vtl:///test.nobody/default', 'test.cb', 300, function(r) { })"), "false");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(runScript("sendData()"), "<null>");
    EXPECT_EQ(runScript("setDataRequestCallBack('')"), "undefined");
}

} // namespace
