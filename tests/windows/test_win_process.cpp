/*
 * Checks how Process starts, finds and watches child processes, using a real child program copied
 * into a temporary folder. A launch passes the program, a report path and a mode, "exit" or
 * "stay"; the child writes its arguments to the report, and a test reads it or waits for it as the
 * sign that the child is up. A staying child ends when a stop file appears beside its report, and
 * the test then waits until Process no longer sees it running. The fixture also installs a runtime
 * host, whose session folder is where process-id files are looked up.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlMacLinProcess.h"
#include "VtlUtils/VtlRuntimeHost.h"
#include "WinTestSupport.h"

using namespace Vtl;
using VtlWinTest::LogCapture;
using VtlWinTest::TempDir;

namespace {

// Forms the name of the process-id file, this text plus ".pid", in the session folder.
const std::string NAME = "net.vantrel.coordinator.test";

// The session-data folder that a coordinator would give the process helpers.
class SessionHost : public IRuntimeHost {
public:
    // Registers itself only after fFolder is set. The destructor unregisters it, so no pointer to
    // a destroyed host stays behind.
    explicit SessionHost(const std::string& folder) : fFolder(folder + "\\") { IRuntimeHost::install(this); }
    ~SessionHost() override { IRuntimeHost::install(nullptr); }
    const std::string& getSessionDataFolderPath() const override { return fFolder; }

private:
    std::string fFolder;
};

// A folder of its own with a child program under a name of its own, and what it reported.
class ProcessTest : public ::testing::Test {
protected:
    // The order of the members matters: fSession needs the path of fDir, and the copy needs
    // fChildName, which is ready by the time the body runs. On destruction the host is uninstalled
    // before the folder goes.
    ProcessTest() : fSession(fDir.path()) { fChild = VtlWinTest::copyChildProgram(fDir, fChildName); }

    // Lets a child started with "stay" end, and waits until it has.
    void stopChild(const std::string& report, ProcessId processId)
    {
        VtlWinTest::writeFile(report + ".stop", "");
        // Windows does not delete the file of a running program, so the child must be gone before
        // the fixture removes its folder.
        EXPECT_TRUE(VtlWinTest::waitUntil([&] { return !Process::isRunning(processId, ""); }));
    }

    std::string reportOf(const std::string& report)
    {
        EXPECT_TRUE(VtlWinTest::waitUntil([&] { return VtlWinTest::fileExists(report); }));
        return VtlWinTest::readFile(report);
    }

    TempDir fDir{"vtl proc"};
    SessionHost fSession;
    // The test's own process id keeps searches and counts by name from picking up children of
    // another test process running at the same time.
    std::string fChildName = "vtl_child_" + std::to_string(::GetCurrentProcessId()) + ".exe";
    std::string fChild;
};

// Builds the report in the child's format, byte length, colon, argument: "two words" becomes
// "9:two words" and an empty argument "0:". The lengths reveal lost blanks and merged arguments.
std::string expectedReport(const std::vector<std::string>& arguments)
{
    std::string report;
    for (const std::string& argument : arguments) {
        report += std::to_string(argument.size()) + ":" + argument + "\n";
    }
    return report;
}

} // namespace

// The C runtime of the child splits the command line back into exactly the arguments given:
// blanks, tabs, quotes, backslashes before quotes and at the end, empty arguments.
TEST_F(ProcessTest, ArgumentsReachTheChildUnchanged)
{
    // Backslashes are special to the C runtime only before a quote. Three backslashes and a quote,
    // as in one entry, must travel as seven backslashes and a quote to arrive unchanged.
    const std::vector<std::string> arguments = {
        "plain",
        "two words",
        "",
        "tab\there",
        "say \"hi\"",
        "\"",
        "trailing\\",
        "trailing blank\\",
        "C:\\Program Files\\Vantrel\\",
        "back\\\"slash quote",
        "\\\\server\\share",
        "double\\\\",
        "a\\\\\\\"b",
        "\"\"",
        "ends in quote\"",
    };
    const std::string report = fDir.file("args.txt");
    CmdAndLaunchArgs launchArgs = {fChild, report, "exit"};
    launchArgs.insert(launchArgs.end(), arguments.begin(), arguments.end());

    ProcessId processId = Process::launchProcess(launchArgs, fDir.file("child.pid"));
    ASSERT_NE(processId, 0u);
    EXPECT_EQ(reportOf(report), expectedReport(arguments));
}

TEST_F(ProcessTest, CommandLineQuotesOnlyWhatNeedsIt)
{
    struct Case {
        std::string argument;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"back\\slash", "back\\slash"},
        {"two words", "\"two words\""},
        {"", "\"\""},
        {"end\\", "end\\"},
        {"end blank\\", "\"end blank\\\\\""},
        {"q\"", "\"q\\\"\""},
        {"b\\\"", "\"b\\\\\\\"\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Process::commandLine({"C:\\a b\\p.exe", c.argument}), "\"C:\\a b\\p.exe\" " + c.quoted)
            << c.argument;
    }
}

TEST_F(ProcessTest, SecondLaunchWithTheSameKeyHandsBackTheRunningChild)
{
    const std::string report = fDir.file("reuse.txt");
    const std::string pidFile = fDir.file("child.pid");
    const CmdAndLaunchArgs launchArgs = {fChild, report, "stay", "one"};

    ProcessId first = Process::launchProcess(launchArgs, pidFile);
    ASSERT_NE(first, 0u);
    reportOf(report);
    // Gives the second launch a file that it could wrongly remove or overwrite.
    VtlWinTest::writeFile(pidFile, std::to_string(first));

    EXPECT_EQ(Process::getProcessId(launchArgs), first);
    EXPECT_EQ(Process::launchProcess(launchArgs, pidFile), first);
    // Equal ids alone would not rule out an extra child, so the processes are counted too.
    EXPECT_EQ(VtlWinTest::countProcesses(fChildName), 1);
    // The running child's process-id file is left alone.
    EXPECT_EQ(VtlWinTest::readFile(pidFile), std::to_string(first));

    stopChild(report, first);
    EXPECT_EQ(Process::getProcessId(launchArgs), 0u);
}

// Another order or another letter case of the arguments is another launch.
TEST_F(ProcessTest, OtherArgumentsStartAnotherChild)
{
    const std::string report = fDir.file("a.txt");
    const std::string otherReport = fDir.file("b.txt");
    const std::string thirdReport = fDir.file("c.txt");
    // Each child gets its own report, so that it can be awaited and stopped separately.
    ProcessId first = Process::launchProcess({fChild, report, "stay", "x", "y"}, fDir.file("a.pid"));
    ProcessId second = Process::launchProcess({fChild, otherReport, "stay", "y", "x"}, fDir.file("b.pid"));
    ProcessId third = Process::launchProcess({fChild, thirdReport, "stay", "X", "y"}, fDir.file("c.pid"));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_NE(third, 0u);
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    reportOf(report);
    reportOf(otherReport);
    reportOf(thirdReport);
    // Three living processes also show that the first and third differ, which the comparisons
    // above leave open.
    EXPECT_EQ(VtlWinTest::countProcesses(fChildName), 3);
    stopChild(report, first);
    stopChild(otherReport, second);
    stopChild(thirdReport, third);
}

// Unlike the command line, the key quotes plain elements too. This keeps boundaries visible: the
// single element "a b" and the two elements "a" and "b" give different keys.
TEST_F(ProcessTest, LaunchKeyQuotesEveryElement)
{
    EXPECT_EQ(Process::launchProcessMapKey({"C:\\p.exe", "a b", ""}), "\"C:\\p.exe\" \"a b\" \"\"");
}

TEST_F(ProcessTest, EndedChildIsNotRunningAndItsPidFileGoes)
{
    const std::string report = fDir.file("end.txt");
    ProcessId processId = Process::launchProcess({fChild, report, "stay"}, fDir.file("x.pid"));
    ASSERT_NE(processId, 0u);
    reportOf(report);
    // This is the file that isRunning ties to the coordinator name, apart from the x.pid handed to
    // the launch.
    const std::string pidFile = fDir.file(NAME + ".pid");
    VtlWinTest::writeFile(pidFile, std::to_string(processId));
    EXPECT_TRUE(Process::isRunning(processId, NAME));
    EXPECT_TRUE(VtlWinTest::fileExists(pidFile));

    VtlWinTest::writeFile(report + ".stop", "");
    // The capture must begin before the polling, because the call that first finds the child ended
    // is the one that logs it and removes the file.
    LogCapture capture(3);
    EXPECT_TRUE(VtlWinTest::waitUntil([&] { return !Process::isRunning(processId, NAME); }));
    EXPECT_FALSE(VtlWinTest::fileExists(pidFile));
    EXPECT_TRUE(capture.contains("not running any more processId = " + std::to_string(processId) +
                                 ", coordinatorName = " + NAME));
}

TEST_F(ProcessTest, NoProcessIsNotRunning)
{
    struct Case {
        std::string coordinatorName;
        std::string note;
    };
    const Case cases[] = {
        {NAME, "not running any more processId = 0, coordinatorName = " + NAME},
        {"", "not running any more processId = 0"},
    };
    for (const Case& c : cases) {
        // With an empty coordinator name this is a file called just ".pid", which must survive as
        // well.
        const std::string pidFile = fDir.file(c.coordinatorName + ".pid");
        VtlWinTest::writeFile(pidFile, "1");
        LogCapture capture(3);
        EXPECT_FALSE(Process::isRunning(0, c.coordinatorName));
        // The file names another process: only its owner's end removes it, never the name alone.
        EXPECT_TRUE(VtlWinTest::fileExists(pidFile)) << pidFile;
        EXPECT_TRUE(capture.contains(c.note)) << c.note;
    }
}

TEST_F(ProcessTest, ProcessIdByExecutableNameIgnoresCaseButNotFolders)
{
    const std::string report = fDir.file("name.txt");
    ProcessId processId = Process::launchProcess({fChild, report, "stay"}, fDir.file("n.pid"));
    ASSERT_NE(processId, 0u);
    reportOf(report);

    std::string upperName = fChildName;
    for (char& c : upperName) {
        c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(Process::getProcessId(fChildName), processId);
    EXPECT_EQ(Process::getProcessId(upperName), processId);
    // The search compares bare executable names, so a full path finds nothing even though that
    // very program is running.
    EXPECT_EQ(Process::getProcessId(fChild), 0u);
    EXPECT_EQ(Process::getProcessId(std::string("no_such_program.exe")), 0u);
    stopChild(report, processId);
}

TEST_F(ProcessTest, RefusedLaunches)
{
    LogCapture capture(3);
    EXPECT_EQ(Process::launchProcess({}, fDir.file("e.pid")), 0u);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! launchArgs.empty()' evaluates to false"));
    EXPECT_EQ(Process::launchProcess({fDir.file("missing.exe")}, fDir.file("e.pid")), 0u);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'Dirs::fileExists(processPath)' evaluates to false"));
    // The explicit type selects the search by launch arguments; a string would search by
    // executable name.
    EXPECT_EQ(Process::getProcessId(CmdAndLaunchArgs{}), 0u);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'launchArgs.size() > 0' evaluates to false"));
}

// Runs without the fixture, so it installs no session host; the test process itself serves as the
// running process.
TEST(Process, OwnIdAndInit)
{
    EXPECT_EQ(Process::getMyProcessId(), ::GetCurrentProcessId());
    EXPECT_TRUE(Process::init(true));
    EXPECT_TRUE(Process::isRunning(Process::getMyProcessId(), ""));
}
