// The self-test runner: its counts are honest whatever the suite or the program running it does,
// it runs the real suite in Vantrel, and it leaves no coordinator behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStateSupport.h"
#include "TestSupport.h"
#include "VantrelHost/VtlSelfTestRunner.h"
#include "VtlTest/VtlTest.h"

using VantrelHost::SelfTestOutcome;
using VantrelHost::SelfTestRun;
using VantrelHost::SelfTestRunnerOptions;

namespace {

// What a run printed, and its result.
struct RunnerResult {
    // Neither 0 nor 1, the two values the tests expect, so a result that was never filled in
    // cannot pass for a real one.
    int exitCode = -1;
    std::vector<std::string> lines;
};

// Runs the runner with its output going to temporary files and returns the printed lines. The
// runs, both streams, the temporary folder and the time limit are overwritten here; whatever else
// the caller set in options is kept.
RunnerResult runRunner(const std::vector<SelfTestRun>& runs, const std::string& tmpFolder,
                       SelfTestRunnerOptions options = SelfTestRunnerOptions())
{
    RunnerResult result;
    // Files from tmpfile have no name to clean up and vanish when closed.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    options.runs = runs;
    options.out = out;
    options.err = err;
    options.tmpFolder = tmpFolder;
    options.childTimeLimitSeconds = 120;
    result.exitCode = VantrelHost::runSelfTests(options);
    // The runner's writing left the position at the end, so reading has to go back to the start
    // first.
    std::rewind(out);
    char buffer[4096];
    std::string text;
    // fgets returns at most 4095 characters at a time. Appending the pieces and splitting
    // afterwards keeps longer lines whole.
    while (std::fgets(buffer, sizeof(buffer), out)) {
        text += buffer;
    }
    std::fclose(out);
    std::fclose(err);
    std::istringstream lines(text);
    std::string line;
    // getline yields no extra empty line after the final line break, so lines.back() is the last
    // line printed.
    while (std::getline(lines, line)) {
        result.lines.push_back(line);
    }
    return result;
}

// Compares the start of a line, so callers may leave out a changing tail such as " [first]" or a
// process number.
bool hasLine(const RunnerResult& result, const std::string& prefix)
{
    for (const std::string& line : result.lines) {
        if (line.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The counts the last line gives, which must be the lines above it counted.
void expectConsistentCounts(const RunnerResult& result, size_t expectedFailed)
{
    // back() on an empty vector is undefined, so the check ends here when nothing was printed.
    ASSERT_FALSE(result.lines.empty());
    size_t passed = 0;
    size_t failed = 0;
    // Leaves out the last line, which holds the counts. Writing i + 1 on the left avoids the
    // wrap-around that size() - 1 would give for an empty list.
    for (size_t i = 0; i + 1 < result.lines.size(); ++i) {
        passed += result.lines[i].rfind("passed ", 0) == 0 ? 1 : 0;
        failed += result.lines[i].rfind("FAILED ", 0) == 0 ? 1 : 0;
    }
    // With "passed A", "FAILED B" and "passed C" above it, the last line must read "2 passed, 1
    // failed".
    EXPECT_EQ(result.lines.back(), std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
    EXPECT_EQ(failed, expectedFailed);
    EXPECT_EQ(result.exitCode, expectedFailed > 0 ? 1 : 0);
}

// A test whose two ways to fail are set separately: the body's result, and whether it says what
// kind of test it was.
class ScriptedTest : public virtual Vtl::Test {
public:
    ScriptedTest(const std::string& name, bool reportsType, bool result)
        : fName(name), fReportsType(reportsType), fResult(result)
    {
    }
    const std::string& name() const override { return fName; }
    bool test() override
    {
        if (fReportsType) {
            // Without this bit the run counts as failed even when the body returns true, as the
            // "NoTestType" entry shows.
            fTestType |= REPORT_OTHER_TEST;
        }
        return fResult;
    }

private:
    std::string fName;
    bool fReportsType;
    bool fResult;
};

// A registry of three tests: one that passes, one whose body fails, one that reports no test type.
void registerGoodFailingAndUntypedTests()
{
    // The registry is shared by the whole process, so leftovers of another test would change the
    // expected lines. The tests that call this clear it again at their end.
    Vtl::Test::clearRegistry();
    // ASSERT leaves just this function, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(Vtl::Test::registerTest(std::make_shared<ScriptedTest>("Good", true, true)));
    ASSERT_TRUE(Vtl::Test::registerTest(std::make_shared<ScriptedTest>("FailingBody", true, false)));
    ASSERT_TRUE(Vtl::Test::registerTest(std::make_shared<ScriptedTest>("NoTestType", false, true)));
}

// Runs the registered tests in this process and copies their outcomes into the form the runner
// takes.
bool runRegisteredSuite(std::vector<SelfTestOutcome>& outcomes)
{
    Vtl::Test::runAll();
    for (const Vtl::TestOutcome& outcome : Vtl::Test::getLastOutcomes()) {
        outcomes.push_back({outcome.name, outcome.isPassed});
    }
    // True says that the suite ran to its end. Failed tests are told through the outcomes, not
    // through this value.
    return true;
}

// Lets a small shell script play the program that runs the suite. The label "sh" turns up in the
// runner's own failure lines, such as "FAILED sh: no result".
SelfTestRun shellRun(const std::string& script)
{
    SelfTestRun run;
    run.label = "sh";
    run.command = {"/bin/sh", "-c", script};
    return run;
}

} // namespace

TEST(SelfTestRunner, AFailingBodyAndAMissingTestTypeCountAsFailed)
{
    VtlTest::TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(registerGoodFailingAndUntypedTests());
    SelfTestRun run;
    run.label = "in process";
    std::string homeSeen;
    // The callback runs while the runner has its private home in place, so this is the moment to
    // note HOME. The value is kept outside the lambda to check afterwards that the folder is gone.
    run.runInProcess = [&homeSeen](std::vector<SelfTestOutcome>& outcomes) {
        homeSeen = std::getenv("HOME");
        return runRegisteredSuite(outcomes);
    };
    // An unset HOME is treated as empty, here and in the comparison below, because a std::string
    // must not be built from null.
    const std::string homeBefore = std::getenv("HOME") ? std::getenv("HOME") : "";
    RunnerResult result = runRunner({run}, tmp.path());
    // With a single run the test names carry no label; the bracketed label is seen where two runs
    // are told apart.
    EXPECT_EQ(result.lines, (std::vector<std::string>{"passed Good", "FAILED FailingBody", "FAILED NoTestType",
                                                      "1 passed, 2 failed"}));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(homeSeen.rfind(tmp.path() + "/vtl-selftest-", 0), 0u) << homeSeen;
    EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", homeBefore) << "the variables are put back";
    EXPECT_FALSE(VtlTest::pathExists(homeSeen)) << "the private home is removed";
    Vtl::Test::clearRegistry();
}

TEST(SelfTestRunner, RunsTheSuiteInVantrelTwiceInOneHomeWithARealReflector)
{
    VtlTest::TempDir tmp;
    SelfTestRunnerOptions options;
    options.reflectorProgram = VTL_VANTREL_EXE;
    // The second run starts in the home the first one left, so state that survives a run and
    // upsets the next shows up here.
    options.isHomeShared = true;
    // As on a loaded machine: the waits end as soon as what they wait for has come.
    options.budgetFactor = 6;
    std::vector<SelfTestRun> runs;
    for (const char* label : {"first", "second"}) {
        SelfTestRun run;
        run.label = label;
        run.command = {VTL_VANTREL_EXE};
        runs.push_back(run);
    }
    RunnerResult result = runRunner(runs, tmp.path(), options);
    expectConsistentCounts(result, 0);
    for (const char* label : {"first", "second"}) {
        // The counts alone would also add up if a test had dropped out of the suite, so each name
        // is looked for under both labels, as in "passed CryptoTest [first]".
        for (const char* name :
             {"CryptoTest", "AddressTest", "BoilerplateTest", "BoilerplateClassTest", "DataNullTest", "DataOMTest",
              "DataStringTest", "EventTest", "DirsTest", "GUIDTest", "IniTest", "InternalAddressTest",
              "InternalCoordinatorTest", "MessageTest", "LocalResolvedAddressTest", "LocalUnresolvedAddressTest",
              "ServiceLogTest", "ServiceNullTest", "ServiceOMTest", "ServicePingTest", "ServiceSampleForTestsTest",
              "RemoteResolvedAddressTest", "RemoteUnresolvedAddressTest", "SiblingCoordinatorTest",
              "SimpleSerializerTest", "UtilsTest"}) {
            EXPECT_TRUE(hasLine(result, std::string("passed ") + name + " [" + label + "]")) << name << " " << label;
        }
    }
}

TEST(SelfTestRunner, TheReflectorsProgramMustBeWrittenAsItIs)
{
    VtlTest::TempDir tmp;
    // One program for each reason to refuse: a relative path, a dollar sign, a double quote and a
    // backslash.
    for (const char* program : {"Vantrel", "/opt/$HOME/Vantrel", "/opt/\"x\"/Vantrel", "/opt/a\\b/Vantrel"}) {
        SelfTestRunnerOptions options;
        options.reflectorProgram = program;
        // The script reports a clean pass, so the exit code of 1 can come from nothing but the
        // refused path.
        RunnerResult result = runRunner({shellRun("printf 'passed A\\n1 passed, 0 failed\\n'")}, tmp.path(), options);
        EXPECT_EQ(result.exitCode, 1) << program;
        EXPECT_TRUE(hasLine(result, "FAILED sh: the reflector's program must be an absolute path without '\"', '\\' "
                                    "or '$'"))
            << program;
    }
}

TEST(SelfTestRunner, AFailureInsideVantrelFailsTheRun)
{
    VtlTest::TempDir tmp;
    SelfTestRunnerOptions options;
    options.reflectorProgram = VTL_VANTREL_EXE;
    // Without the desktop folder the folder test fails.
    RunnerResult result = runRunner({shellRun(std::string("rmdir \"$HOME/Desktop\" && exec '") + VTL_VANTREL_EXE + "'")},
                                    tmp.path(), options);
    // The shell removes the folder and then becomes Vantrel through exec. The "&&" matters: if the
    // folder could not be removed, Vantrel would not start and this would not pass as the expected
    // single failure.
    expectConsistentCounts(result, 1);
    EXPECT_TRUE(hasLine(result, "FAILED DirsTest"));
    // Shows that the suite went on after the failed test.
    EXPECT_TRUE(hasLine(result, "passed UtilsTest"));
}

TEST(SelfTestRunner, TheScriptLanguageTestFailsOnAReleaseScriptThatGivesAnotherAnswer)
{
    VtlTest::TempDir tmp;
    VtlTest::TempDir scripts;
    struct Case {
        const char* label;
        const char* answer;
        // Counts failed tests of the suite, not failed scripts: the scripts all run inside OMTest,
        // so one bad script makes 1.
        size_t failedCount;
    };
    const Case cases[] = {
        {"every script gives success", "'success'", 0},
        {"one script gives another text", "'not quite'", 1},
        {"one script gives a number", "42", 1},
    };
    // The folders are shared by the cases and the script files are rewritten each time; b.vql is
    // the one that differs. The shell appends to config.ini with ">>", so the settings already in
    // it stay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        VtlTest::writeFile(scripts.file("a.vql"), "'succ' + 'ess'");
        VtlTest::writeFile(scripts.file("b.vql"), c.answer);
        VtlTest::writeFile(scripts.file("mustFail.vql"), "'mustFail'");
        // The folder comes from the home's configuration, as a user would set it.
        const std::string script = std::string("printf '[config]\\nreleaseTestScriptsFolder=%s\\n' '") + scripts.path() +
                                   "' >> \"$XDG_DATA_HOME/net.vantrel/SysConfig/config.ini\" && exec '" + VTL_VANTREL_EXE +
                                   "'";
        // The whole suite runs, with the reflector its cross-process tests launch.
        SelfTestRunnerOptions options;
        options.reflectorProgram = VTL_VANTREL_EXE;
        RunnerResult result = runRunner({shellRun(script)}, tmp.path(), options);
        expectConsistentCounts(result, c.failedCount);
        // A wrong text and a number take different paths inside OMTest, but both must end as this
        // one failed test.
        EXPECT_TRUE(hasLine(result, c.failedCount ? "FAILED OMTest" : "passed OMTest"));
        EXPECT_TRUE(hasLine(result, "passed OMFileSystemTest"));
        EXPECT_TRUE(hasLine(result, "passed UtilsTest"));
    }
}

TEST(SelfTestRunner, WhatTheProgramRunningTheSuiteSaysMustAddUp)
{
    VtlTest::TempDir tmp;
    struct Case {
        const char* label;
        const char* script;
        const char* failedLine;
    };
    // In each case one part of the report contradicts another. "passed A" followed by "2 passed, 0
    // failed" claims two passes but shows one, so it counts as no result. "0 passed, 0 failed"
    // does add up and is still refused, since a suite that ran nothing proves nothing.
    const Case cases[] = {
        {"success with a bad exit status", "printf 'passed A\\n1 passed, 0 failed\\n'; exit 3", "FAILED sh: exit status 3"},
        {"no counts line", "printf 'passed A\\n'", "FAILED sh: no result"},
        {"counts that do not match the lines", "printf 'passed A\\n2 passed, 0 failed\\n'", "FAILED sh: no result"},
        {"failures with exit status 0", "printf 'FAILED A\\n0 passed, 1 failed\\n'", "FAILED sh: exit status 0"},
        {"nothing ran", "printf '0 passed, 0 failed\\n'", "FAILED sh: no test ran"},
        {"the program is missing", nullptr, "FAILED sh: /no/such/program did not start"},
    };
    for (const Case& c : cases) {
        // The null script marks the missing program and is replaced by "" because a std::string
        // cannot be made from null.
        SelfTestRun run = shellRun(c.script ? c.script : "");
        if (!c.script) {
            // The label stays "sh", which is why the expected line reads "FAILED sh:
            // /no/such/program did not start".
            run.command = {"/no/such/program"};
        }
        RunnerResult result = runRunner({run}, tmp.path());
        EXPECT_EQ(result.exitCode, 1) << c.label;
        EXPECT_TRUE(hasLine(result, c.failedLine)) << c.label;
        ASSERT_FALSE(result.lines.empty());
        // Whatever goes wrong, the output still ends with the counts line.
        EXPECT_NE(result.lines.back().find(" passed, "), std::string::npos) << c.label;
    }
}

namespace {

// Gone, or a zombie about to be reaped by whoever adopted it.
bool hasEnded(pid_t pid)
{
    // The state is 0 when there is no such process. A zombie keeps its entry in the process table
    // but runs no more code, so waiting for the entry to vanish could take longer than needed.
    const char state = VtlTest::processState(pid);
    return state == 0 || state == 'Z';
}

} // namespace

TEST(SelfTestRunner, ACoordinatorLeftRunningIsStoppedAndFailsTheRun)
{
    VtlTest::TempDir tmp;
    // The shell stores the id of the background coordinator here, as the runner's result does not
    // carry it. It then waits up to 600 times 0.1 s, about a minute, until the coordinator's own
    // pid file has content, so that the runner can find it under the name test.left when the shell
    // ends.
    const std::string pidRecord = tmp.file("left.pid");
    // A coordinator started in the background (tests off) that outlives the program that reported.
    const std::string script = std::string("'") + VTL_VANTREL_EXE + "' -t n -n test.left </dev/null >/dev/null 2>&1 &\n" +
                               "echo $! > '" + pidRecord + "'\n" +
                               "pidFile=\"$XDG_DATA_HOME/net.vantrel/SessionData/test.left.pid\"\n"
                               "i=0; while [ ! -s \"$pidFile\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                               "printf 'passed A\\n1 passed, 0 failed\\n'\n";
    RunnerResult result = runRunner({shellRun(script)}, tmp.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(hasLine(result, "FAILED sh: coordinator left running: test.left"));
    const pid_t pid = static_cast<pid_t>(std::stol(VtlTest::readFile(pidRecord)));
    // The process is no child of this test, so waitpid cannot be used; its state is polled every
    // 20 ms for at most 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!hasEnded(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(hasEnded(pid));
    // Cleans up after a failed expectation, so a broken runner does not leave a coordinator behind
    // on the machine.
    if (!hasEnded(pid)) {
        ::kill(pid, SIGKILL);
    }
}

TEST(SelfTestRunner, OutputLinesAreReadBack)
{
    struct Case {
        const char* text;
        bool isComplete;
        size_t outcomeCount;
    };
    // Other lines between the results are skipped, but the counts line must match to its end, so
    // "trailing" spoils it. In the fourth case the line is well formed and disagrees with the one
    // FAILED line above it. The outcomes read so far are handed back even when the output is
    // judged incomplete.
    const Case cases[] = {
        {"passed A\nFAILED B\n1 passed, 1 failed\n", true, 2},
        {"noise\npassed A\nlog line\n1 passed, 0 failed\n", true, 1},
        {"passed A\n1 passed, 0 failed trailing\n", false, 1},
        {"FAILED B\n1 passed, 0 failed\n", false, 1},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // A new list for each case, so that outcomes of an earlier text cannot add to the size
        // checked here.
        std::vector<SelfTestOutcome> outcomes;
        EXPECT_EQ(VantrelHost::parseSelfTestOutput(c.text, outcomes), c.isComplete) << c.text;
        EXPECT_EQ(outcomes.size(), c.outcomeCount) << c.text;
    }
}

TEST(SelfTestRunner, TheRuntimesLogNamesEveryTestOfARun)
{
    VtlTest::TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(registerGoodFailingAndUntypedTests());
    SelfTestRun run;
    run.label = "library";
    // As a program that loads the runtime reads it: from the log lines alone.
    run.runInProcess = [](std::vector<SelfTestOutcome>& outcomes) {
        // Declared outside the inner block, because the text must outlive the capture that
        // supplies it.
        std::string logText;
        {
            // The block ends the capture before the text is parsed, so it holds the lines of the
            // suite's run and nothing later.
            VtlTest::LogCapture capture(3);
            Vtl::Test::runAll();
            for (const VtlTest::LogLine& line : capture.lines()) {
                // Puts a time, a level and the function's name in front of each message, as in a
                // written log, so the parser has to find the message behind them.
                logText += "14-12-2026 10:00:00.000 LEVEL: in " + line.function + " " + line.message + "\n";
            }
        }
        return VantrelHost::parseSelfTestLog(logText, outcomes);
    };
    RunnerResult result = runRunner({run}, tmp.path());
    EXPECT_EQ(result.lines, (std::vector<std::string>{"passed Good", "FAILED FailingBody", "FAILED NoTestType",
                                                      "1 passed, 2 failed"}));
    EXPECT_EQ(result.exitCode, 1);
    Vtl::Test::clearRegistry();

    struct Case {
        const char* text;
        bool isComplete;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"x self-tests: 2 passed, 0 failed\n", true, {"test 1 (name not logged)", "test 2 (name not logged)"}},
        {"x self-test passed: A\nx self-tests: 2 passed, 1 failed: B\n", false, {"A", "B"}},
        {"x self-test passed: A\n", false, {}},
        {"x self-tests: 0 passed, 2 failed: B, C\n", true, {"B", "C"}},
    };
    for (const Case& c : cases) {
        std::vector<SelfTestOutcome> outcomes;
        EXPECT_EQ(VantrelHost::parseSelfTestLog(c.text, outcomes), c.isComplete) << c.text;
        std::vector<std::string> names;
        for (const SelfTestOutcome& outcome : outcomes) {
            names.push_back(outcome.name);
        }
        // Compares the order as well as the names.
        EXPECT_EQ(names, c.names) << c.text;
    }
}

namespace {

// Live processes (zombies aside) whose home lies under the folder.
std::vector<pid_t> processesWithHomeUnder(const std::string& folder)
{
    std::vector<pid_t> found;
    // The closing slash keeps a neighbour with a longer name out: for "/tmp/a" the home
    // "/tmp/ab/x" does not match.
    const std::string wanted = "HOME=" + folder + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Processes are the entries of /proc named by digits alone; the others, such as "self" or
        // "meminfo", would make stol throw or are no process of their own.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::string environment = VtlTest::readFile(entry.path().string() + "/environ");
        // The environment is a row of entries separated by NUL bytes, so HOME is either the first
        // entry or follows a NUL. Without that test a variable whose name merely ends in HOME
        // would match. '\0' is a char here on purpose: as a string literal it would add nothing.
        if (!hasEnded(pid) && (environment.rfind(wanted, 0) == 0 || environment.find('\0' + wanted) != std::string::npos)) {
            found.push_back(pid);
        }
    }
    return found;
}

} // namespace

TEST(SelfTestRunner, AReflectorLaunchedByAFailingTestIsNotLeftRunning)
{
    VtlTest::TempDir tmp;
    struct Case {
        const char* label;
        // A configuration line with the time the suite may spend on ending a reflector: 60000000
        // microseconds are a minute, 1 is practically none.
        const char* quitBudget;
        // The suite itself has stopped what it launched.
        bool isStoppedBySuite;
    };
    const Case cases[] = {
        // The failing test takes back what it sent, tells a launched reflector to end and waits
        // until it has.
        {"stopped by the failing test", "quitReflectorEventLoopForTestsMicroseconds=60000000", true},
        // No time to wait for anything: whatever is left, the runner finds and stops.
        {"no time to stop it", "quitReflectorEventLoopForTestsMicroseconds=1", false},
    };
    for (const Case& c : cases) {
        // The list given as configLines starts with its own section header, and the two settings
        // after it belong to that section, so their order matters.
        SelfTestRunnerOptions options;
        options.reflectorProgram = VTL_VANTREL_EXE;
        // Waits too short for any answer: the tests that launch the reflector fail after launching it.
        options.configLines = {"[config.net.vantrel.coordinator.main]", "testTimeoutMicroseconds=1", c.quitBudget};
        SelfTestRun run;
        run.label = "Vantrel";
        run.command = {VTL_VANTREL_EXE};
        RunnerResult result = runRunner({run}, tmp.path(), options);
        EXPECT_EQ(result.exitCode, 1) << c.label;
        // These two failures show that the case was really set up: with a wait of 1 microsecond
        // the tests that need an answer from a reflector cannot pass.
        EXPECT_TRUE(hasLine(result, "FAILED ServiceOMTest")) << c.label;
        EXPECT_TRUE(hasLine(result, "FAILED SiblingCoordinatorTest")) << c.label;
        // When there was no time to stop anything, the runner may or may not find something left,
        // depending on timing, so the two lines are checked in the first case alone.
        if (c.isStoppedBySuite) {
            EXPECT_FALSE(hasLine(result, "FAILED Vantrel: coordinator left running")) << c.label;
            EXPECT_FALSE(hasLine(result, "FAILED Vantrel: process left running")) << c.label;
        }
        // Holds in both cases, whoever did the stopping. The runner makes its homes inside tmp, so
        // a search below that folder finds what was started in them.
        EXPECT_EQ(processesWithHomeUnder(tmp.path()), std::vector<pid_t>()) << c.label << ": every coordinator has ended";
        // Searches again and kills what is left, so that a failure here does not disturb the next
        // case.
        for (pid_t pid : processesWithHomeUnder(tmp.path())) {
            ::kill(pid, SIGKILL);
        }
    }
}

TEST(SelfTestRunner, AProcessOfTheHomeThatPublishedNothingIsStoppedToo)
{
    VtlTest::TempDir tmp;
    // The sleep of 300 seconds is longer than the 30 seconds waited below, so if it has ended by
    // then, it was stopped and did not just run out.
    const std::string pidRecord = tmp.file("left.pid");
    // A coordinator launched just before the program ended has not published its id yet. The
    // program ends once its child runs sleep (on a loaded machine the forked shell may not have
    // reached the exec when the program ends).
    const std::string script = "sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > '" + pidRecord +
                               "'\nwhile [ \"$(cat /proc/$!/comm)\" != sleep ]; do :; done\n"
                               "printf 'passed A\\n1 passed, 0 failed\\n'\n";
    RunnerResult result = runRunner({shellRun(script)}, tmp.path());
    EXPECT_EQ(result.exitCode, 1);
    const pid_t pid = static_cast<pid_t>(std::stol(VtlTest::readFile(pidRecord)));
    // The line gives the process's name and id. The name is "sleep" and not that of the shell
    // because the script waits for the exec before it reports.
    EXPECT_TRUE(hasLine(result, "FAILED sh: process left running in the home: sleep (process " + std::to_string(pid) + ")"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!hasEnded(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(hasEnded(pid));
    if (!hasEnded(pid)) {
        ::kill(pid, SIGKILL);
    }
}

TEST(SelfTestRunner, AProcessLaunchedByOneBeingStoppedIsStoppedToo)
{
    VtlTest::TempDir tmp;
    // Created by the background shell after its trap is set, and awaited by the main script.
    // Without it the request to end could arrive before the trap and nothing more would be
    // launched. That shell sleeps in the background and uses wait, since a signal interrupts wait
    // at once, while a trap would be held back until a foreground sleep had finished.
    const std::string readyRecord = tmp.file("ready");
    // Written from inside the trap, so it exists only if the process was asked to end with TERM.
    const std::string laterRecord = tmp.file("later.pid");
    // A process left behind that, asked to end, launches another before it ends (as a coordinator
    // that ends may launch a sibling to deliver what it still holds).
    const std::string script = "( trap 'sleep 300 </dev/null >/dev/null 2>&1 & echo $! > \"" + laterRecord +
                               "\"; exit 0' TERM\n"
                               "  : > '" + readyRecord + "'\n"
                               "  sleep 300 </dev/null >/dev/null 2>&1 & wait $! ) </dev/null >/dev/null 2>&1 &\n"
                               "while [ ! -e '" + readyRecord + "' ]; do sleep 0.01; done\n"
                               "printf 'passed A\\n1 passed, 0 failed\\n'\n";
    RunnerResult result = runRunner({shellRun(script)}, tmp.path());
    EXPECT_EQ(result.exitCode, 1);
    // Stops the test before stol, which throws on empty text, and proves that the trap has run.
    ASSERT_FALSE(VtlTest::readFile(laterRecord).empty());
    const pid_t later = static_cast<pid_t>(std::stol(VtlTest::readFile(laterRecord)));
    // Named as it was when found: the shell that launches it may not have reached the exec yet.
    const std::string prefix = "FAILED sh: process left running in the home: ";
    // The process id is what identifies the late process; the name between prefix and suffix is
    // left open.
    const std::string suffix = " (process " + std::to_string(later) + ")";
    bool isNamed = false;
    for (const std::string& line : result.lines) {
        // The size check comes first because line.size() - suffix.size() is unsigned and would
        // wrap for a short line. It also keeps the prefix and the suffix from overlapping.
        isNamed = isNamed || (line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + suffix.size() &&
                              line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0);
    }
    EXPECT_TRUE(isNamed) << ::testing::PrintToString(result.lines);
    // The runner has returned: nothing it found is still running, however late it came.
    EXPECT_TRUE(hasEnded(later));
    // Covers the first process and its own sleep too, not just the one launched last. Unlike the
    // tests above there is no waiting here: all must be over when the runner returns.
    EXPECT_EQ(processesWithHomeUnder(tmp.path()), std::vector<pid_t>());
    for (pid_t pid : processesWithHomeUnder(tmp.path())) {
        ::kill(pid, SIGKILL);
    }
}
