#ifndef VTL_SELF_TEST_RUNNER_H
#define VTL_SELF_TEST_RUNNER_H

// Runs the runtime's own self-test suite in a private temporary home and reports it in a form a
// CI log can read: one line per test ("passed NAME" or "FAILED NAME"), then "N passed, M failed"
// alone on a line. Stand-alone (POSIX and the C++ library only), so that a program that loads the
// runtime as a shared library can use it without linking the runtime.
//
// A program that runs the suite (Vantrel with runTests on) writes the same lines on its standard
// output and ends with status 1 when a test failed.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace VantrelHost {

struct SelfTestOutcome {
    std::string name;
    bool isPassed = false;
};

// One run of the suite. With a command, the command runs as a child process in the private home
// and its standard output is read for the lines above. Without one, runInProcess runs the suite
// in this process while HOME, XDG_DATA_HOME and TMPDIR name the private home (the runtime must
// not have looked its folders up before), and gives the outcomes; false when the suite did not
// run at all.
struct SelfTestRun {
    std::string label;
    std::vector<std::string> command;
    std::function<bool(std::vector<SelfTestOutcome>& outcomes)> runInProcess;
};

struct SelfTestRunnerOptions {
    std::vector<SelfTestRun> runs;
    // Further lines of the section "config" of the home's configuration (runTests=1 is always
    // there); "logLevel=3" makes the runtime log a line for each test that passed.
    std::vector<std::string> configLines;
    // The program launched as the reflector coordinator, which the cross-process self-tests ask
    // and then tell to end. Written into the configuration as the launch command line of that
    // coordinator (its "appPath"): the program by absolute path, then "-n",
    // "net.vantrel.coordinator.reflector", "-t", "n" (a reflector started from a configuration
    // that turns the suite on must not run the suite itself). Empty: no reflector is configured,
    // and those tests fail after their waits.
    std::string reflectorProgram;
    // The self-tests' waits for traffic (testTimeoutMicroseconds, interCoordinatorTestTime-
    // Microseconds, quitReflectorEventLoopForTestsMicroseconds) are their defaults times this;
    // raise it on a loaded machine. A wait ends as soon as what it waits for has come.
    int budgetFactor = 1;
    // All runs in one home, made before the first and removed after the last: what one run
    // leaves there must not break the next.
    bool isHomeShared = false;
    // A child still running after this long is killed and its run fails.
    int childTimeLimitSeconds = 600;
    // Folder under which the private homes are made; empty: $TMPDIR, else /tmp.
    std::string tmpFolder;
    FILE* out = stdout;
    // The child's standard error is shown here when its run failed.
    FILE* err = stderr;
};

// Runs each run in a home of its own (made, filled with the folders and the configuration the
// suite needs, and removed afterwards), prints the per-test lines and the counts, and checks that
// no coordinator process published in that home is left running (one left is stopped and counts
// as a failure), nor any other process running with that home, also one launched while another
// was being stopped: it returns once all of them have ended. 0 when every test passed, 1
// otherwise.
int runSelfTests(const SelfTestRunnerOptions& options);

// The lines, shared by the programs that print them and the runner that reads them.
std::string selfTestOutcomeLine(const SelfTestOutcome& outcome);
std::string selfTestCountsLine(size_t passedCount, size_t failedCount);
// Reads the lines of a run's output; false when the counts line is missing or does not match
// the per-test lines.
bool parseSelfTestOutput(const std::string& text, std::vector<SelfTestOutcome>& outcomes);
// Reads the runtime's log lines of a run of the suite (the summary "self-tests: N passed, M
// failed: NAMES" and, at the note level, "self-test passed: NAME"): the failed tests by name, the
// passed ones by name when their lines are there, else as one entry per passed test. False when
// the summary is missing or the named passes do not add up to its count.
bool parseSelfTestLog(const std::string& logText, std::vector<SelfTestOutcome>& outcomes);

} // namespace VantrelHost

#endif
