// The command line and the configuration stack, each case in a forked copy of the test process
// (the settings are process-wide statics).

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempHome;

namespace {

// Setting name to value, all as text, so that a report can cross from the child process as plain
// lines and be compared without knowing any setting's type.
typedef std::map<std::string, std::string> Fields;

// Puts one space between items: {"-c", "x.ini"} gives "-c x.ini", and an empty list gives "".
// Items that contain spaces can't be told apart in the result.
std::string join(const StringList& items)
{
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : " ") + item;
    }
    return text;
}

// The settings a case looks at, after the command line (with the configuration) was parsed.
Fields parseAndReport(const std::vector<std::string>& args)
{
    // The array holds pointers into the strings of args, so args must outlive the parsing. The
    // program name goes first, as in a real argv.
    std::vector<const char*> argv{"Vantrel"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    // These come before the parsing so that the configuration files and the switches are laid over
    // the defaults.
    InternalCoordinator::initVantrelNodeIniSuffix();
    InternalCoordinator::defaultConfig();
    Fields fields;
    // The outcome is recorded and not asserted: the other fields are read even after a failed
    // parse, and each case decides whether "ok" matters to it.
    fields["ok"] = InternalCoordinator::parseCommandLineArgs(static_cast<int>(argv.size()), argv.data()) ? "1" : "0";
    fields["name"] = InternalCoordinator::getCoordinatorName();
    fields["port"] = std::to_string(InternalCoordinator::getLocalVQLPort());
    fields["remoteTimeout"] = std::to_string(InternalCoordinator::getRemoteTimeoutMicroseconds());
    fields["delayQuit"] = std::to_string(InternalCoordinator::getDelayQuitMicroseconds());
    fields["sleep"] = std::to_string(InternalCoordinator::getEventLoopSleepMicroseconds());
    fields["scriptFile"] = InternalCoordinator::getScriptFilePath();
    fields["startupScript"] = InternalCoordinator::getStartupScriptFilePath();
    fields["runTests"] = InternalCoordinator::getIsRunTests() ? "1" : "0";
    fields["server"] = InternalCoordinator::getIsServer() ? "1" : "0";
    fields["sessionData"] = InternalCoordinator::getIsReportSessionData() ? "1" : "0";
    fields["callBackID"] = InternalCoordinator::getCommandLineCallBackID();
    fields["data"] = InternalCoordinator::getDataRequestData();
    fields["remote"] = InternalCoordinator::getRemoteCoordinatorURL();
    fields["launchArgs"] = join(InternalCoordinator::getLaunchArgs());
    fields["logLevel"] = std::to_string(getLogLevel());
    fields["timeslice"] = std::to_string(InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds());
    fields["echo"] = std::to_string(InternalCoordinator::getConsoleEchoType());
    fields["readStdIn"] = InternalCoordinator::getReadStdIn() ? "1" : "0";
    // Two digits, the plain flag and then the threaded one: -i gives "10", -j gives "01", neither
    // gives "00".
    fields["interactive"] = std::string(InternalCoordinator::getIsInteractive() ? "1" : "0") +
                            (InternalCoordinator::getIsInteractiveThreaded() ? "1" : "0");
    // Level 0 gives the prompt and level 3 the continuation. With "> " and ". " the field reads ">
    // |. ", and with neither set just "|".
    fields["prompt"] = InternalCoordinator::getPrompt(0) + "|" + InternalCoordinator::getPrompt(3);
    // The flag is followed directly by the path: "1/tmp/errors.log" when on, a bare "0" when off
    // with no path.
    fields["scriptErrorLog"] = std::string(OMNode::getLogScriptErrors() ? "1" : "0") + OMNode::getScriptErrorLogFile();
    fields["ipcLog"] = getIsLogIPC() ? "1" : "0";
    // With a null new action, sigaction only reads the current handling of SIGINT and changes
    // nothing.
    struct sigaction current = {};
    ::sigaction(SIGINT, nullptr, &current);
    fields["sigintIgnored"] = current.sa_handler == SIG_IGN ? "1" : "0";
    return fields;
}

// One name=value line per field. A value must hold no line feed, since decode() would take what
// follows it for a line of its own.
std::string encode(const Fields& fields)
{
    std::string text;
    for (const auto& [name, value] : fields) {
        text += name + "=" + value + "\n";
    }
    return text;
}

// The reverse of encode(). It also reads reports that a test puts together by hand, as long as
// they keep to one name=value per line. Empty text gives an empty map, which expectFields() takes
// as a sign that the child failed.
Fields decode(const std::string& text)
{
    Fields fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first equals sign separates, so a value may contain more of them: "data=a=b"
        // gives "data" the value "a=b". Lines without one are skipped.
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return fields;
}

// The child parses and encodes, and only the text comes back to be decoded here. The parent's
// settings are not touched, so one row of a table can't influence the next.
Fields parseInChild(const std::vector<std::string>& args)
{
    return decode(VtlTest::runInChild([&args]() { return encode(parseAndReport(args)); }));
}

// Compares just the fields that expected names, so a case states only what it is about. A failed
// ASSERT leaves this helper but not the caller's loop, so the remaining cases still run.
void expectFields(const Fields& actual, const Fields& expected, const std::string& label)
{
    ASSERT_FALSE(actual.empty()) << label << ": the child failed";
    for (const auto& [name, value] : expected) {
        auto found = actual.find(name);
        ASSERT_NE(found, actual.end()) << label << ": " << name;
        EXPECT_EQ(found->second, value) << label << ": " << name;
    }
}

// The place below the temporary home where the coordinator looks for its system configuration. The
// folder created in writeConfigs() has to match it.
std::string sysConfigPath(const TempHome& home)
{
    return home.home() + "/.local/share/net.vantrel/SysConfig/config.ini";
}

// Writes the system configuration file (none for an empty text) and the -c file (none for an
// empty text); gives the -c arguments.
std::vector<std::string> writeConfigs(const TempHome& home, const std::string& sysText, const std::string& cText)
{
    std::filesystem::create_directories(home.home() + "/.local/share/net.vantrel/SysConfig");
    // The cases of a table share one home, so the file of the case before must go, or a case
    // without system text would still read it. The -c file needs no such step: it is read only
    // when its path is passed.
    std::filesystem::remove(sysConfigPath(home));
    if (!sysText.empty()) {
        VtlTest::writeFile(sysConfigPath(home), sysText);
    }
    if (cText.empty()) {
        return {};
    }
    const std::string cPath = home.home() + "/extra.ini";
    VtlTest::writeFile(cPath, cText);
    return {"-c", cPath};
}

} // namespace

TEST(CommandLine, SwitchTable)
{
    TempHome home;
    // Relative script paths come back absolute. The tests append the file name directly, so this
    // text has to end with a slash.
    const std::string cwd = Dirs::getCurrentDir();
    // The table also pins down conversions. -o and -w take milliseconds while the getters give
    // microseconds: 1500 becomes 1500000 and 12 becomes 12000. -e 7 falls back to echo 0, whereas
    // the same 7 in a configuration file is kept as it is. The temporary home holds no
    // configuration file, so what a row doesn't set shows the built-in default.
    const struct {
        std::vector<std::string> args;
        Fields expected;
    } cases[] = {
        {{}, {{"ok", "1"}, {"name", "net.vantrel.coordinator.main"}, {"launchArgs", Dirs::getAppPath()}}},
        {{"-n", "my.name", "-l", "80"}, {{"ok", "1"}, {"name", "my.name"}, {"port", "80"}}},
        // The letter is the second character; the next argument is the value, whatever it looks like.
        {{"-nalpha", "-beta"}, {{"ok", "1"}, {"name", "-beta"}}},
        {{"-o", "1500", "-w", "12"}, {{"ok", "1"}, {"remoteTimeout", "1500000"}, {"delayQuit", "12000"}}},
        {{"-l", "-1"}, {{"ok", "0"}}},
        {{"-o", "1.5"}, {{"ok", "0"}}},
        // A switch still waiting for its value at the end is dropped.
        {{"-s", "-n"}, {{"ok", "1"}, {"server", "1"}, {"name", "net.vantrel.coordinator.main"}}},
        {{"-t", "Yes"}, {{"ok", "1"}, {"runTests", "1"}}},
        {{"-t", "maybe"}, {{"ok", "1"}, {"runTests", "0"}}},
        {{"-f", "-", "-F", "start.vql"}, {{"ok", "1"}, {"scriptFile", "-"}, {"startupScript", cwd + "start.vql"}}},
        {{"-f", "script.vql"}, {{"ok", "1"}, {"scriptFile", cwd + "script.vql"}}},
        {{"plain.txt", "-d", "-z"},
         {{"ok", "1"}, {"sessionData", "1"}, {"sigintIgnored", "1"}, {"launchArgs", Dirs::getAppPath() + " plain.txt -d -z"}}},
        {{"-D", "cb.id", "-q", "some data", "-r", "vtl://host/coordinator"},
         {{"ok", "1"}, {"callBackID", "cb.id"}, {"data", "some data"}, {"remote", "vtl://host/coordinator"}}},
        {{"-N", "test"}, {{"ok", "1"}, {"name", "net.vantrel.coordinator.test"}}},
        // The last of a repeated switch counts.
        {{"-l", "1", "-l", "2"}, {{"ok", "1"}, {"port", "2"}}},
        {{"-x"}, {{"ok", "0"}}},
        {{}, {{"echo", "1"}, {"readStdIn", "0"}, {"interactive", "00"}, {"prompt", "|"}}},
        {{"-e", "7"}, {{"ok", "1"}, {"echo", "0"}}},
        {{"-e", "2", "-I", "-p", "> ", "-P", ". "}, {{"echo", "2"}, {"readStdIn", "1"}, {"prompt", "> |. "}}},
        {{"-e", "-1"}, {{"ok", "0"}}},
        {{"-i"}, {{"interactive", "10"}}},
        {{"-j"}, {{"interactive", "01"}}},
    };
    for (const auto& c : cases) {
        // The joined switches name the row in a failure message. For the rows without switches the
        // label is empty.
        std::string label = join(c.args);
        expectFields(parseInChild(c.args), c.expected, label);
    }
}

// Calls the parser in the test process itself, with no child in between. The expected messages
// quote the checked source expressions word for word, so renaming success, iter or switchArgs in
// the parser, or rewording those conditions, makes this test fail.
TEST(CommandLine, UnknownSwitchIsLoggedAndFails)
{
    TempHome home;
    LogCapture capture(2);
    const char* argv[] = {"Vantrel", "-x"};
    EXPECT_FALSE(InternalCoordinator::parseCommandLineArgs(2, argv));
    EXPECT_TRUE(capture.contains("Unspecified switch x"));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'success' evaluates to false"));
    EXPECT_TRUE(capture.contains("VERIFY failed: 'processCmdLineArg(iter->first, iter->second)' evaluates to false"));
    EXPECT_FALSE(InternalCoordinator::processCmdLineArg('c', {"file.ini"})) << "consumed by the stack";
    // Calls the handler directly with the wrong number of values: -l needs exactly one and gets
    // none, and -z below takes none and gets one. Both must be refused by the size check.
    EXPECT_FALSE(InternalCoordinator::processCmdLineArg('l', {}));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'switchArgs.size() == 1' evaluates to false"));
    EXPECT_FALSE(InternalCoordinator::processCmdLineArg('z', {"x"}));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'switchArgs.size() == 0' evaluates to false"));
}

// The rows show the order of precedence. A section with the coordinator's own name beats a
// matching wildcard section, which beats plain [config], and this rank counts before the order of
// files: 2000 from an own section in the first file stands against 5000 from [config] in the
// second. Between two plain sections the later file wins, and switches go over everything in the
// files.
TEST(Configuration, LayeringObservedThroughTheGetters)
{
    TempHome home;
    // Of two matching wildcards, [config.net.vantrel.*] gives its 4000 although [config.net.*]
    // stands below it in the file. The coordinator's name has to be settled before its sections
    // can be chosen: the short name test becomes net.vantrel.coordinator.test, and only that
    // section supplies port 9. Shorthands match without regard to case, as A is found by a.
    const struct {
        const char* label;
        std::string sysText;
        std::string cText;
        std::vector<std::string> args;
        Fields expected;
    } cases[] = {
        {"no files", "", "", {}, {{"sleep", "9000"}, {"name", "net.vantrel.coordinator.main"}, {"logLevel", "2"}}},
        {"specific over plain",
         "[config]\neventLoopSleepMicroseconds=1000\n[config.net.vantrel.coordinator.main]\neventLoopSleepMicroseconds=2000\n",
         "", {}, {{"sleep", "2000"}}},
        {"another coordinator gets the plain value",
         "[config]\neventLoopSleepMicroseconds=1000\n[config.net.vantrel.coordinator.main]\neventLoopSleepMicroseconds=2000\n",
         "", {"-n", "other.one"}, {{"sleep", "1000"}, {"name", "other.one"}}},
        {"later wildcard wins",
         "[config.net.vantrel.*]\neventLoopSleepMicroseconds=4000\n[config.net.*]\neventLoopSleepMicroseconds=3000\n", "",
         {}, {{"sleep", "4000"}}},
        {"wildcard over plain", "[config]\neventLoopSleepMicroseconds=1000\n[config.net.*]\neventLoopSleepMicroseconds=3000\n",
         "", {}, {{"sleep", "3000"}}},
        {"wildcard matching the section name", "[config*]\neventLoopSleepMicroseconds=3100\n", "", {"-n", "x"},
         {{"sleep", "3100"}}},
        {"second file over the first", "[config]\neventLoopSleepMicroseconds=1000\n",
         "[config]\neventLoopSleepMicroseconds=5000\n", {}, {{"sleep", "5000"}}},
        {"a -c file without the key leaves it alone",
         "[config]\neventLoopSleepMicroseconds=1000\nlogLevel=1\n[config.net.*]\neventLoopSleepMicroseconds=3000\nlogLevel=3\n",
         "[config]\nremoteTimeoutMicroseconds=7\n", {}, {{"sleep", "3000"}, {"logLevel", "3"}, {"remoteTimeout", "7"}}},
        {"the own section of any file over a later plain section",
         "[config.net.vantrel.coordinator.main]\neventLoopSleepMicroseconds=2000\n",
         "[config]\neventLoopSleepMicroseconds=5000\n", {}, {{"sleep", "2000"}}},
        {"shorthand with the full name",
         "[coordinatorMap]\nA=net.vantrel.coordinator.alpha\n[config]\ncoordinatorName=a\n", "", {},
         {{"name", "net.vantrel.coordinator.alpha"}}},
        {"shorthand with a short name", "[coordinatorMap]\na=alpha\n[config]\ncoordinatorName=a\n", "", {},
         {{"name", "net.vantrel.coordinator.alpha"}}},
        {"no shorthand", "[config]\ncoordinatorName=b\n", "", {}, {{"name", "b"}}},
        {"short name", "[config]\ncoordinatorShortName=test\n", "", {}, {{"name", "net.vantrel.coordinator.test"}}},
        {"the name decides the section", "[config]\ncoordinatorShortName=test\n[config.net.vantrel.coordinator.test]\nlocalVQLPort=9\n",
         "", {}, {{"port", "9"}}},
        {"platform keys", "[config]\neventLoopSleepMicroseconds=1000\neventLoopSleepMicroseconds.linux=1500\n"
                          "eventLoopSleepMicroseconds.mac=1700\neventLoopSleepMicroseconds.windows=1800\n",
         "", {}, {{"sleep", "1500"}}},
        {"only another platform's key", "[config]\neventLoopSleepMicroseconds.mac=1700\n", "", {}, {{"sleep", "9000"}}},
        {"switches override the file", "[config]\nlocalVQLPort=81\nremoteTimeoutMicroseconds=5\n", "", {"-l", "80"},
         {{"port", "80"}, {"remoteTimeout", "5"}}},
        {"first item of a list", "[config]\neventLoopSleepMicroseconds=\"1100\",\"1200\"\n", "", {}, {{"sleep", "1100"}}},
        {"not a number keeps the default", "[config]\neventLoopSleepMicroseconds=abc\n", "", {}, {{"sleep", "9000"}}},
        {"placeholders resolve through the stack", "[placeholders]\nBASE=/opt/base\n[config]\nscriptFile=${BASE}/s.vql\n",
         "[config]\nstartupScriptFile=${BASE}/start.vql\n", {},
         {{"scriptFile", "/opt/base/s.vql"}, {"startupScript", "/opt/base/start.vql"}}},
        {"console settings", "[config]\nconsoleEcho=7\nreadStdIn=y\nisInteractive=2\nprompt=\"vql> \"\npromptContinuation=..\n",
         "", {}, {{"echo", "7"}, {"readStdIn", "1"}, {"interactive", "01"}, {"prompt", "vql> |.."}}},
        {"interactive is one character", "[config]\nisInteractive=12\n", "", {"-i"}, {{"interactive", "10"}}},
        {"interactive from the file", "[config]\nisInteractive=12\n", "", {}, {{"interactive", "00"}}},
        {"the switch over the file", "[config]\nisInteractive=1\nconsoleEcho=3\n", "", {"-j", "-e", "0"},
         {{"interactive", "01"}, {"echo", "0"}}},
        {"script-error log with its file", "[config]\nlogScriptError=1\nscriptErrorLogFile=/tmp/errors.log\n", "", {},
         {{"scriptErrorLog", "1/tmp/errors.log"}}},
        {"script-error log without a file is off", "[config]\nlogScriptError=1\n", "", {}, {{"scriptErrorLog", "0"}}},
        {"a -c file that does not exist", "[config]\nlocalVQLPort=3\n", "", {"-c", "/nonexistent/x.ini"}, {{"port", "3"}}},
    };
    for (const auto& c : cases) {
        // Rewrites the files for this case in the parent, before the child is forked to read them.
        std::vector<std::string> args = writeConfigs(home, c.sysText, c.cText);
        // The -c pair goes in front of the case's own switches.
        args.insert(args.end(), c.args.begin(), c.args.end());
        expectFields(parseInChild(args), c.expected, c.label);
    }
}

// The child inherits the environment variable, and the key's suffix is matched in lower case:
// NodeA finds eventLoopSleepMicroseconds.nodea. Its 1600 goes before the platform key's 1500,
// which in turn would go before the plain 1000.
TEST(Configuration, NodeSpecificKeysComeFirst)
{
    TempHome home;
    ::setenv("VANTREL_CONFIG_NODE_NAME", "NodeA", 1);
    writeConfigs(home,
                 "[config]\neventLoopSleepMicroseconds=1000\neventLoopSleepMicroseconds.linux=1500\n"
                 "eventLoopSleepMicroseconds.nodea=1600\n",
                 "");
    expectFields(parseInChild({}), {{"sleep", "1600"}}, "node suffix");
}

TEST(Configuration, SiblingsAndLaunchArguments)
{
    TempHome home;
    // The first file has plain, named, disabled and wildcard sections, and the second adds one
    // more named section. That makes it visible which kinds count as siblings and from which file
    // they are taken.
    std::vector<std::string> args = writeConfigs(
        home,
        "[config]\nappPath=\"/usr/bin/vantrel\",\"-x\"\n[config.a]\nlocalVQLPort=1\n[config.b]\nappPath=\"/opt/b\",\"-n\",\"b\"\n"
        "[config.off]\ndisabled=t\n[config.yes]\ndisabled=yes\n[config.*]\nlocalVQLPort=2\n",
        "[config.c]\nlocalVQLPort=3\n");
    // A switch that only serves to show up in the coordinator's own launch arguments below.
    args.push_back("-s");
    std::string report = VtlTest::runInChild([&args]() {
        std::vector<const char*> argv{"Vantrel"};
        for (const std::string& arg : args) {
            argv.push_back(arg.c_str());
        }
        // The capture has to be made inside the child: what is logged there stays in the child's
        // memory, so the result is passed back as a field of the report.
        LogCapture capture(2);
        InternalCoordinator::parseCommandLineArgs(static_cast<int>(argv.size()), argv.data());
        auto coordinator = VtlTest::coordinator();
        std::string text = "siblings=" + join(coordinator->getSiblingsFromConfig()) + "\n";
        text += "b=" + join(coordinator->getLaunchArgs("b")) + "\n";
        text += "unconfigured=" + join(coordinator->getLaunchArgs("x")) + "\n";
        text += "own=" + join(coordinator->getLaunchArgs(InternalCoordinator::getCoordinatorName())) + "\n";
        text += "empty=" + std::to_string(coordinator->getLaunchArgs("").size()) + "\n";
        // Has to follow the call with the empty name, since that call is what logs the message.
        text += "emptyLogged=" +
                std::string(capture.contains("SANITY_CHECK failed: '! coordinatorName.empty()' evaluates to false") ? "1"
                                                                                                                  : "0") +
                "\n";
        return text;
    });
    Fields fields = decode(report);
    // The section off is left out because of disabled=t, but yes stays, as the word "yes" doesn't
    // disable a section, although -t accepts "Yes" as true. The wildcard section is a pattern and
    // names no coordinator.
    EXPECT_EQ(fields["siblings"], "a b yes") << "only the first file that names enabled sections";
    // The quoted list items become separate arguments, and the section's own appPath replaces the
    // plain one as a whole.
    EXPECT_EQ(fields["b"], "/opt/b -n b");
    EXPECT_EQ(fields["unconfigured"], "/usr/bin/vantrel -x") << "the plain appPath serves every coordinator";
    // For its own name the coordinator gives the arguments it was really started with, led by the
    // path of the running program, and not the configured appPath.
    EXPECT_EQ(fields["own"], Dirs::getAppPath() + " -c " + home.home() + "/extra.ini -s");
    EXPECT_EQ(fields["empty"], "0");
    EXPECT_EQ(fields["emptyLogged"], "1");
}

// A numeric setting that is not a whole number, or lies outside its range, is refused in one line
// that names the setting, its value and its range; the limit keeps its default (junk used to read
// as 0, which two limits took silently; a value past the range overflowed). A numeric setting
// outside the table refuses a text that is no number alike.
TEST(Configuration, SettingsThatAreNoWholeNumberOrOutsideTheirRangeAreRefusedInOneLine)
{
    TempHome home;
    struct Case {
        Limit limit;
        const char* value;
        // The part of the message that differs: text that can't be read as a whole number, or a
        // number that was read but lies beyond the limits.
        const char* reason;
    };
    // The twenty-digit value doesn't fit in 64 bits, so it counts as no whole number, while
    // 4294967296 is read correctly and fails on the range alone. "1e30" and "0x10" show that
    // exponents and hexadecimal are not accepted.
    const std::vector<Case> cases = {
        {Limit::MAX_NESTING_DEPTH, "1e30", "not a whole number in"},
        {Limit::MAX_PARSE_NESTING, "abc", "not a whole number in"},
        {Limit::MAX_CALL_DEPTH, "0x10", "not a whole number in"},
        {Limit::MAX_DATA_DEPTH, "1,000", "not a whole number in"},
        {Limit::MAX_TERMINATION_MICROSECONDS, "soon", "not a whole number in"},
        {Limit::MAX_PEER_EVAL_MILLISECONDS, "99999999999999999999", "not a whole number in"},
        {Limit::MAX_LOCAL_VQL_SHUTDOWN_MICROSECONDS, "-1", "outside"},
        {Limit::MAX_REBUILD_DEPTH, "4294967296", "outside"},
        {Limit::MAX_LOCAL_VQL_IDLE_MICROSECONDS, "9300000000000000", "outside"},
    };
    // Two settings besides the table: a valid 7, to show that refusals around it don't stop it
    // from being taken, and 12abc, which must not be read as 12.
    std::string configText = "[config]\nmaxKeptScriptErrors = 7\neventLoopSleepMicroseconds = 12abc\n";
    for (const Case& c : cases) {
        // The key comes from the limit's own description, so the file follows if a setting is
        // renamed.
        configText += std::string(Limits::info(c.limit).key) + " = " + c.value + "\n";
    }
    writeConfigs(home, configText, "");
    const std::string report = VtlTest::runInChild([&cases]() {
        // Must exist before the parsing, because that is when the refusals are logged.
        LogCapture capture(2);
        const Fields fields = parseAndReport({});
        // Collects every deviation instead of stopping at the first, so that one run shows them
        // all in the parent's comparison.
        std::string text;
        for (const Case& c : cases) {
            const LimitInfo& info = Limits::info(c.limit);
            if (Limits::get(c.limit) != info.defaultValue) {
                text += std::string(info.key) + " is " + std::to_string(Limits::get(c.limit)) + "\n";
            }
            // Built from the same description the limit uses, so a changed range or default needs
            // no change here. The casts match %lld.
            const std::string line = Utils::stringWithFormat(
                "setting %s=%s refused: %s its range of %lld to %lld (%lld stays)", info.key, c.value, c.reason,
                static_cast<long long>(info.minimum), static_cast<long long>(info.maximum),
                static_cast<long long>(info.defaultValue));
            // Exactly once: a setting refused silently fails here, and so does one reported again
            // on a second reading.
            if (capture.count(line) != 1) {
                text += "not said once: " + line + "\n";
            }
        }
        if (Limits::get(Limit::MAX_KEPT_SCRIPT_ERRORS) != 7) {
            text += "a valid setting was not taken\n";
        }
        const std::string sleepLine = "setting eventLoopSleepMicroseconds=12abc refused: not a whole number (9000 stays)";
        if (capture.count(sleepLine) != 1 || fields.at("sleep") != "9000") {
            text += "not said once, or not kept: " + sleepLine + "\n";
        }
        // One refusal for each table row and one for the sleep setting, ten with the nine rows. A
        // larger count means that some other setting, such as the valid 7, was refused too.
        if (capture.count(" refused: ") != cases.size() + 1) {
            text += std::to_string(capture.count(" refused: ")) + " refusals\n";
        }
        // Success is a word and not empty text, so a child that failed and returned nothing can't
        // pass for one that found no deviation.
        return text.empty() ? std::string("held") : text;
    });
    EXPECT_EQ(report, "held");
}

// A configuration line longer than its bound is not read (a 250 MiB line cost 3 GB): one line
// names the file and the line, and the rest of the file is read.
TEST(Configuration, ALineLongerThanItsBoundIsRefusedAndTheRestIsRead)
{
    TempHome home;
    // The file doesn't set maxConfigLineBytes, so the default is the bound in force while it is
    // read.
    const size_t bound = static_cast<size_t>(Limits::info(Limit::MAX_CONFIG_LINE_BYTES).defaultValue);
    writeConfigs(home,
                 "[config]\nlocalVQLPort=5\r\nremoteCoordinator=vtl://" + std::string(bound, 'h') +
                     "\neventLoopSleepMicroseconds=1234\n",
                 "");
    const std::string expected = sysConfigPath(home) + " line 3 refused: configuration line length past its limit of " +
                                 std::to_string(bound) + " (maxConfigLineBytes)";
    const Fields fields = decode(VtlTest::runInChild([&expected]() {
        LogCapture capture(2);
        Fields reported = parseAndReport({});
        // Adds the count to the report as a field, since the capture can't be reached from the
        // parent.
        reported["refusals"] = std::to_string(capture.count(expected));
        return encode(reported);
    }));
    // The port stands before the refused line and the sleep time after it, so together they show
    // that only that line is lost. The remote address stays empty and is not cut to the bound.
    expectFields(fields, {{"refusals", "1"}, {"remote", ""}, {"port", "5"}, {"sleep", "1234"}}, "a long line");
}
