// The system-information map, the session-data file that holds its text, the configuration stack
// as a map, and the start-up script.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlDirs.h"

using namespace Vtl;
using VtlTest::coordinator;
using VtlTest::LogCapture;
using VtlTest::TempHome;

namespace {

// Puts a program name in front of the arguments and hands them to init as a C argument vector, so
// {"-F", script} arrives with a count of 3.
bool initWith(std::vector<std::string> args)
{
    std::vector<const char*> argv{"Vantrel"};
    for (const std::string& arg : args) {
        // The pointers borrow from args, which is taken by value and lives until init has
        // returned. No null pointer follows the last one, unlike in the vector that main receives,
        // so the count is the sole limit.
        argv.push_back(arg.c_str());
    }
    return InternalCoordinator::init(static_cast<int>(argv.size()), argv.data());
}

// Every member but "consoleEcho", ascending.
const std::vector<std::string> kSysInfoKeys = {
    "APP_DIR", "APP_PATH", "DESKTOP_DIR", "DOCUMENTS_DIR", "HOME_DIR", "LOG_DIR", "SYSTEMDATA_DIR", "TMP_DIR",
    "USERDATA_DIR", "buildDate", "buildNumber", "buildTime", "coordinatorName", "defaultEngine",
    "defaultTimeoutMicroseconds", "delayQuitMicroseconds", "eventLoopMicroseconds", "eventLoopSleepMicroseconds",
    "ini", "interCoordinatorTestTimeMicroseconds", "internalCoordinatorTimesliceMicroseconds", "isEmbedded",
    "isLinux", "isMac", "isStageVersion", "isWindows", "killStalledPipeMicroseconds", "logFile", "logLevel",
    "maxWaitMessageDropMicroseconds", "maxWaitPipeReappearMicroseconds", "pathSeparator", "pid",
    "pipeFolderPath", "platform", "prompt", "promptContinuation", "quitReflectorEventLoopForTestsMicroseconds",
    "registryURL", "remoteCoordinatorURL", "remoteTimeoutMicroseconds", "scriptFilePath", "sessionDataFolderPath",
    "sessionDataPath", "sleepStalledPipeMicroseconds", "sleepWaitForPipeMicroseconds", "testTimeoutMicroseconds",
    "version",
};

// Copies the keys into plain strings and sorts them, so that a comparison with a literal list does
// not depend on the order in which getMapKeys gives them. Expected lists must be written in
// ascending byte order, capitals before small letters.
std::vector<std::string> sortedKeys(const OMAccessor& map)
{
    StringList keys = map.getMapKeys();
    std::vector<std::string> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

} // namespace

TEST(SysInfo, EveryMemberWithItsTypeAndTheLinuxValues)
{
    TempHome home;
    // Set before the map is built, because the prompt member is checked against this text further
    // down.
    ASSERT_TRUE(InternalCoordinator::setPrompt("> "));
    OMStoredPtr sysInfo = coordinator()->buildSysInfo();
    ASSERT_TRUE(sysInfo);
    OMAccessor info(sysInfo);
    // Comparing the whole list catches an extra member as well as a missing one: whoever adds a
    // member to the map has to add it to kSysInfoKeys too.
    EXPECT_EQ(sortedKeys(info), kSysInfoKeys) << "no console input stream yet: no consoleEcho";

    // The text form lists the members in ascending key order.
    const std::string text = info.stringify();
    // Zero works as the start value because the text opens with a brace, so even the first key
    // stands at a position above 0.
    size_t previous = 0;
    for (const std::string& key : kSysInfoKeys) {
        // The quotes and the colon belong to the search text: without them "prompt" would also be
        // found inside "promptContinuation", and a key could match within a value.
        size_t position = text.find("\"" + key + "\":");
        ASSERT_NE(position, std::string::npos) << key;
        EXPECT_GT(position, previous) << key;
        previous = position;
    }

    EXPECT_EQ(info.getString("platform"), "linux");
    EXPECT_TRUE(info.getBool("isLinux"));
    EXPECT_FALSE(info.getBool("isMac"));
    EXPECT_FALSE(info.getBool("isWindows"));
    EXPECT_FALSE(info.getBool("isStageVersion"));
    EXPECT_FALSE(info.getBool("isEmbedded"));
    EXPECT_EQ(info.getString("pathSeparator"), "/");
    EXPECT_EQ(info.getString("registryURL"), "");
    EXPECT_EQ(info.getString("version"), "0.2.3");
    EXPECT_EQ(info.getInt("buildNumber"), 556);
    EXPECT_EQ(info.getInt("pid"), static_cast<OMInt>(::getpid()));
    EXPECT_EQ(info.getString("coordinatorName"), "net.vantrel.coordinator.main");
    // The directory member ends with a slash, which the path from TempHome lacks.
    EXPECT_EQ(info.getString("HOME_DIR"), home.home() + "/");
    EXPECT_EQ(info.getString("APP_PATH"), Dirs::getAppPath());
    EXPECT_EQ(info.getString("sessionDataPath"), coordinator()->getSessionDataPath());
    EXPECT_EQ(info.getInt("eventLoopSleepMicroseconds"), 9000);
    EXPECT_EQ(info.getInt("defaultTimeoutMicroseconds"), 10000000);
    EXPECT_EQ(info.getType("logLevel"), OMType::Int);
    EXPECT_EQ(info.getType("ini"), OMType::Map);
    EXPECT_EQ(info.getType("isLinux"), OMType::Bool);
    // Every character of a prompt is escaped, and the text is quoted.
    EXPECT_EQ(info.getString("prompt"), "\"\\x3E\\x20\"");
    EXPECT_EQ(info.getString("promptContinuation"), "\"\"");
    // "Jun 15 2024", "Jun 5 2024": single blanks between the three parts.
    const std::string buildDate = info.getString("buildDate");
    // The standard __DATE__ macro pads a one-digit day with a second blank ("Jun  5 2024"); a date
    // in that form fails here.
    EXPECT_EQ(buildDate.find("  "), std::string::npos) << buildDate;
    EXPECT_EQ(std::count(buildDate.begin(), buildDate.end(), ' '), 2) << buildDate;
    // Eight characters are two digits each for hours, minutes and seconds with two colons between
    // them, as in 09:05:07.
    EXPECT_EQ(info.getString("buildTime").size(), 8u);

    // A console input stream adds its echo type.
    ASSERT_TRUE(InternalCoordinator::inputStreamFactory());
    OMAccessor withConsole(coordinator()->buildSysInfo());
    EXPECT_EQ(withConsole.getType("consoleEcho"), OMType::Int);
    EXPECT_EQ(withConsole.getInt("consoleEcho"), 1);
    // Exactly one member more: the input stream must not bring in others.
    EXPECT_EQ(withConsole.getMapKeys().size(), kSysInfoKeys.size() + 1);
}

TEST(SysInfo, ConfigurationStackAsMap)
{
    TempHome home;
    // Without configuration files: only the empty "unresolved" array.
    OMAccessor empty(coordinator()->getConfigStackData());
    EXPECT_EQ(empty.stringify(), "{\"unresolved\":[]}");

    // The first file has two sections, of which the second file repeats just [config]. That shows
    // replacement and survival side by side.
    VtlTest::writeFile(InternalCoordinator::getSysConfigIniPath(),
                       "[config]\nlogLevel=3\nprompt=${HOME_DIR}x\n[config.sib]\nappPath=\"/bin/a\", \"-b\"\n");
    const std::string override = home.home() + "/override.ini";
    VtlTest::writeFile(override, "[config]\nprompt=p2\n");
    InternalCoordinator::buildConfigStack(override);
    // Two entries: the system file is part of the stack although only the override was passed in.
    ASSERT_EQ(InternalCoordinator::getConfigStack().size(), 2u);

    OMAccessor ini(coordinator()->getConfigStackData());
    // The parentheses around the vector are needed: the preprocessor does not treat braces as
    // grouping and would split the macro argument at the commas inside them. The one-element lists
    // below have no comma and do without.
    EXPECT_EQ(sortedKeys(ini), (std::vector<std::string>{"config", "config.sib", "unresolved"}));
    // The later file's section replaces the earlier one's whole.
    OMAccessor config(ini.getOMNode("config"));
    // logLevel=3 from the first file is gone: sections are not merged member by member.
    EXPECT_EQ(sortedKeys(config), std::vector<std::string>{"prompt"});
    EXPECT_EQ(config.getString("prompt"), "p2");
    OMAccessor sibling(ini.getOMNode("config.sib"));
    EXPECT_EQ(sibling.stringify("appPath"), "[\"/bin/a\", \"-b\"]") << "a list of several items is an array";

    OMAccessor unresolved(ini.getOMNode("unresolved"));
    // "unresolved" keeps one map per file in stack order, so what the later file replaced above
    // can still be read here.
    ASSERT_EQ(unresolved.getSize(), 2u);
    // The size_t makes this a lookup by index, as opposed to the lookups by key around it.
    OMAccessor firstFile(unresolved.getOMNode(size_t(0)));
    EXPECT_EQ(OMAccessor(firstFile.getOMNode("config")).getString("prompt"), "\"${HOME_DIR}x\"") << "the raw text";
    // Raw means that ${HOME_DIR} is not filled in and a list stays one string. It is not a byte
    // copy of the file: the items come back quoted, even the prompt that was written without
    // quotes, and the blank after the comma is dropped.
    EXPECT_EQ(OMAccessor(firstFile.getOMNode("config.sib")).getString("appPath"), "\"/bin/a\",\"-b\"");
    OMAccessor secondFile(unresolved.getOMNode(size_t(1)));
    EXPECT_EQ(sortedKeys(secondFile), std::vector<std::string>{"config"});

    // The system-information map carries the same under "ini".
    OMAccessor info(coordinator()->buildSysInfo());
    // Comparing the text forms compares the whole nested tree at once.
    EXPECT_EQ(info.stringify("ini"), ini.stringify());
}

TEST(SessionData, WrittenAtStartUpWithDAndReadsBackToTheMap)
{
    TempHome home;
    ASSERT_TRUE(initWith({"-d"}));
    const std::string path = coordinator()->getSessionDataPath();
    ASSERT_TRUE(VtlTest::pathExists(path));
    struct stat status;
    // lstat does not follow a symbolic link, so a link in place of the file would be judged by its
    // own mode and not by that of its target.
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    // The mask takes in the set-id and sticky bits besides the nine permission bits: the file must
    // be readable and writable for its owner and carry nothing else.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const std::string text = VtlTest::readFile(path);
    // Must stop the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    OMStoredPtr parsed = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(parsed, text));
    OMAccessor readBack(parsed);
    OMAccessor built(coordinator()->buildSysInfo());
    EXPECT_EQ(sortedKeys(readBack), sortedKeys(built));
    EXPECT_EQ(readBack.getInt("pid"), static_cast<OMInt>(::getpid()));
    EXPECT_EQ(readBack.getString("sessionDataPath"), path);
    // The prompt value contains quote characters itself, so it returns unchanged only if the
    // writer's escaping and the parser's unescaping match.
    EXPECT_EQ(readBack.getString("prompt"), built.getString("prompt"));

    // An existing file is left alone; once it is gone the next main-task cycle writes it again.
    EXPECT_FALSE(coordinator()->writeSessionData());
    std::filesystem::remove(path);
    ASSERT_TRUE(coordinator()->runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds(),
                                            [&path]() { return VtlTest::pathExists(path); }));
    EXPECT_TRUE(VtlTest::pathExists(path));
}

TEST(SessionData, NotWrittenWithoutD)
{
    TempHome home;
    ASSERT_TRUE(initWith({}));
    EXPECT_FALSE(VtlTest::pathExists(coordinator()->getSessionDataPath()));
    EXPECT_FALSE(coordinator()->writeSessionData());
    EXPECT_FALSE(VtlTest::pathExists(coordinator()->getSessionDataPath()));
}

TEST(StartupScript, RunsToCompletionInTheCoordinatorScope)
{
    TempHome home;
    const std::string script = home.home() + "/startup.vql";
    VtlTest::writeFile(script, "greeting = \"hello\";\ncount = 2 + 3;\n");
    // Start-up sets the log level from the configuration; the notes need 3.
    VtlTest::writeFile(InternalCoordinator::getSysConfigIniPath(), "[config]\nlogLevel=3\n");
    // The capture has to exist before init, as the script's notes are logged while init runs.
    LogCapture capture;
    ASSERT_TRUE(initWith({"-F", script})) << InternalCoordinator::getInitFailureReason();
    EXPECT_TRUE(capture.contains("startup script task started: " + script));
    // Checked right after init with no event loop run in between: the script has to be finished by
    // the time init returns.
    EXPECT_TRUE(capture.contains("startup script task completed: " + script));
    OMAccessor scope(InternalCoordinator::getCoordinatorScope());
    EXPECT_EQ(scope.getString("greeting"), "hello");
    // 2 + 3 is evaluated by the script, so the scope holds the Int 5 and not the expression's
    // text.
    EXPECT_EQ(scope.getInt("count"), 5);
}

TEST(StartupScript, FromTheConfigurationRelativeToTheWorkingDirectory)
{
    TempHome home;
    // The working directory belongs to the whole process. The relative name in the configuration
    // is resolved against it, and the path reported below is absolute.
    ASSERT_EQ(::chdir(home.home().c_str()), 0);
    VtlTest::writeFile(home.home() + "/fromConfig.vql", "configured = true;");
    VtlTest::writeFile(InternalCoordinator::getSysConfigIniPath(), "[config]\nstartupScriptFile=fromConfig.vql\n");
    ASSERT_TRUE(initWith({})) << InternalCoordinator::getInitFailureReason();
    EXPECT_EQ(InternalCoordinator::getStartupScriptFilePath(), home.home() + "/fromConfig.vql");
    EXPECT_TRUE(OMAccessor(InternalCoordinator::getCoordinatorScope()).getBool("configured"));
}

// A script that cannot be read or parsed fails start-up, after the main task has started, with
// its reason and no check line.
TEST(StartupScript, FailingScriptFailsStartUp)
{
    struct Case {
        const char* label;
        const char* content;  // null: no file
    };
    const Case cases[] = {{"missing file", nullptr}, {"parse error", "x = (1 + ;"}};
    for (const Case& c : cases) {
        // The body reports through its returned string and uses no test macros, because a failure
        // recorded in a child process would not count in the parent.
        const std::string outcome = VtlTest::runInChild([&c]() -> std::string {
            TempHome home;
            const std::string script = home.home() + "/broken.vql";
            if (c.content) {
                VtlTest::writeFile(script, c.content);
            }
            VtlTest::writeFile(InternalCoordinator::getSysConfigIniPath(), "[config]\nlogLevel=3\n");
            LogCapture capture;
            std::string result = initWith({"-F", script}) ? "init true" : "init false";
            if (capture.contains("startup script task started: " + script)) {
                result += ", started";
            }
            if (capture.contains("startup script task completed: " + script)) {
                result += ", completed";
            }
            if (capture.contains("SANITY_CHECK")) {
                result += ", check failed";
            }
            std::string reason = InternalCoordinator::getInitFailureReason();
            // The temporary path differs from run to run, so it is replaced by a fixed word to
            // make the outcome comparable with a literal.
            if (const size_t at = reason.find(script); at != std::string::npos) {
                reason.replace(at, script.size(), "SCRIPT");
            }
            result += ", " + reason;
            // The coordinator is tested first because start-up has failed at this point and there
            // may be none to ask for its main task.
            if (coordinator() && coordinator()->getMainTask()) {
                result += ", main task";
            }
            return result;
        });
        // Checked whole before it runs: a broken script runs nothing; the reason is one line.
        const std::string reason = c.content ? "the start-up script SCRIPT does not parse"
                                             : "cannot read the start-up script file SCRIPT";
        // One comparison also proves what is absent: ", started", ", completed" or ", check
        // failed" would each make the string differ. For the parse error the whole text is "init
        // false, the start-up script SCRIPT does not parse, main task".
        EXPECT_EQ(outcome, "init false, " + reason + ", main task") << c.label;
    }
}

// The console reads statements from the coordinator's input stream (here standard input, a pipe)
// and evaluates them in the coordinator scope.
TEST(Console, EvaluatesStandardInputInTheCoordinatorScope)
{
    const std::string outcome = VtlTest::runInChild([]() -> std::string {
        TempHome home;
        int fds[2];
        if (::pipe(fds) != 0) {
            return "no pipe";
        }
        const std::string input = "fromConsole = 6 + 1;\n";
        // The few bytes fit into the pipe's buffer, so the write returns although nobody reads
        // yet. The write end is closed next, which gives the reader an end of input after this one
        // statement; the read end then becomes descriptor 0.
        if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            return "no write";
        }
        ::close(fds[1]);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        // Set before init, when descriptor 0 already refers to the pipe.
        InternalCoordinator::setReadStdIn(true);
        if (!initWith({})) {
            return "init failed";
        }
        if (!coordinator()->startConsole()) {
            return "console not started";
        }
        OMAccessor scope(InternalCoordinator::getCoordinatorScope());
        // The statement is evaluated by the event loop and not by startConsole itself, so the loop
        // is run in slices of 10000 microseconds (10 ms) until the variable has appeared in the
        // scope as an Int.
        VtlTest::repeatUntil([&] { return scope.getType("fromConsole") == OMType::Int; },
                             [] { InternalCoordinator::runEventLoop(10000); });
        return "fromConsole=" + std::to_string(scope.getInt("fromConsole"));
    });
    EXPECT_EQ(outcome, "fromConsole=7");
}
