// The script-language and file-system node self-tests against what they must refuse: release
// test scripts in a scratch folder (each run, a failing one reported and failing the test after
// the others ran, the type and "mustFail" rules, no folder at all), and the file-system walk over
// a home with and without ".profile" and a log folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMFileSystem.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlGetterTask.h"
#include "VtlTest/VtlOMFileSystemTest.h"
#include "VtlTest/VtlOMTest.h"
#include "VtlUtils/VtlDirs.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempDir;
using VtlTest::TempHome;

namespace {

// A coordinator started in a private home whose configuration holds the given lines.
class LanguageSelfTest : public ::testing::Test {
protected:
    // Writes the configuration and then starts the coordinator, so files or settings a test needs
    // must be in place before the call. The ASSERT inside returns from this helper alone: after a
    // failed init the test body goes on.
    void start(const std::vector<std::string>& configLines = {})
    {
        const std::string sysConfig = fHome.home() + "/.local/share/net.vantrel/SysConfig";
        std::filesystem::create_directories(sysConfig);
        std::string config = "[config]\n";
        for (const std::string& line : configLines) {
            // Each line lands under the one "[config]" header, so callers pass bare "key=value"
            // pairs.
            config += line + "\n";
        }
        VtlTest::writeFile(sysConfig + "/config.ini", config);
        std::vector<const char*> argv = {"Vantrel"};
        ASSERT_TRUE(InternalCoordinator::init(static_cast<int>(argv.size()), argv.data()));
        fIsStarted = true;
    }
    void TearDown() override
    {
        // TearDown runs even when start() was not called or its init failed, and deleteClass must
        // pair with an init that succeeded. fHome is a member, so it outlives this call and the
        // home is still there while the coordinator goes.
        if (fIsStarted) {
            InternalCoordinator::deleteClass();
        }
    }
    OMTest& omTest() { return dynamic_cast<OMTest&>(*OMTest::factory()); }

    TempHome fHome;
    bool fIsStarted = false;
};

// Picks the messages logged at error level or worse, in the order they were logged. An empty
// result is how the tests state that nothing went wrong.
std::vector<std::string> errorMessages(const LogCapture& capture)
{
    std::vector<std::string> errors;
    for (const VtlTest::LogLine& line : capture.lines()) {
        // A smaller level number is more severe, hence the "<=".
        if (line.level <= Logger::LOG_LEVEL_ERROR) {
            errors.push_back(line.message);
        }
    }
    return errors;
}

// Recovers which scripts ran, and in what order, from the log: "running test script b.vql" gives
// "b.vql".
std::vector<std::string> scriptsRun(const LogCapture& capture)
{
    std::vector<std::string> names;
    const std::string prefix = "running test script ";
    for (const VtlTest::LogLine& line : capture.lines()) {
        // rfind with position 0 can match at the start alone, so a message that merely quotes the
        // prefix further on is not counted.
        if (line.message.rfind(prefix, 0) == 0) {
            names.push_back(line.message.substr(prefix.size()));
        }
    }
    return names;
}

struct ScriptFile {
    const char* name;
    const char* text;
};

// One folder content and what a run over it must give. The files are listed in the order they are
// written, which need not be the order they run in.
struct ScriptsCase {
    const char* name;
    std::vector<ScriptFile> files;
    bool isPassed;
    // The scripts run, in order.
    std::vector<std::string> run;
    // The error lines, in order.
    std::vector<std::string> errors;
};

// Lets GoogleTest print a failing case by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& stream, const ScriptsCase& c)
{
    return stream << c.name;
}

// Takes an assignment, a comparison and a branch to reach the text 'success', so a fault in one of
// them shows as another answer.
const char* const kSuccess = "x = 1; if (x == 1) { 'success' } else { 'wrong' }";

// The first case lists b.vql before a.VQL and expects a.VQL first: scripts run by name, the
// extension matches in either case, and notes.txt is left out. A wrong text is counted and the run
// goes on to the final failedCount check, while a result that is no text ends the run at once, so
// b.vql is missing from that case's run list.
const ScriptsCase kScriptsCases[] = {
    {"AllGiveWhatTheyMust",
     {{"b.vql", kSuccess}, {"a.VQL", "'succ' + 'ess'"}, {"mustFail.vql", "'mustFail'"}, {"notes.txt", "'no'"}},
     true,
     {"a.VQL", "b.vql", "mustFail.vql"},
     {}},
    {"AnotherTextIsReportedAndTheRestStillRun",
     {{"a.vql", "'almost'"}, {"b.vql", "'no'"}, {"c.vql", kSuccess}},
     false,
     {"a.vql", "b.vql", "c.vql"},
     {"script a.vql failed: almost\n", "script b.vql failed: no\n", "SANITY_CHECK failed: 'failedCount == 0' evaluates to false"}},
    {"AScriptGivingNoTextStopsTheRun",
     {{"a.vql", "12"}, {"b.vql", kSuccess}},
     false,
     {"a.vql"},
     {"SANITY_CHECK failed: 'result->getType() == OMType::String' evaluates to false"}},
    {"MustFailMustGiveMustFail",
     {{"mustFail.vql", "'success'"}},
     false,
     {"mustFail.vql"},
     {"SANITY_CHECK failed: 'resultStr == \"mustFail\"' evaluates to false"}},
    {"AnotherCaseOfMustFailIsAnOrdinaryScript",
     {{"MustFail.vql", "'mustFail'"}},
     false,
     {"MustFail.vql"},
     {"script MustFail.vql failed: mustFail\n", "SANITY_CHECK failed: 'failedCount == 0' evaluates to false"}},
    {"AnEmptyFolderPasses", {}, true, {}, {}},
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base next to the one from LanguageSelfTest.
class ReleaseScripts : public LanguageSelfTest, public ::testing::WithParamInterface<ScriptsCase> {};

} // namespace

TEST_P(ReleaseScripts, EachRunsInOrderAndTheTestFailsAfterAll)
{
    const ScriptsCase& c = GetParam();
    TempDir scratch;
    for (const ScriptFile& file : c.files) {
        VtlTest::writeFile(scratch.file(file.name), file.text);
    }
    start({"releaseTestScriptsFolder=" + scratch.path()});
    // The folder is configured without a trailing slash and comes back with one.
    EXPECT_EQ(InternalCoordinator::getReleaseTestScriptsFolder(), scratch.path() + "/");
    // Capturing starts after start(), which keeps the coordinator's own startup messages out of
    // the compared lists.
    LogCapture capture(3);
    EXPECT_EQ(omTest().test_scripts(), c.isPassed);
    EXPECT_EQ(scriptsRun(capture), c.run);
    EXPECT_EQ(errorMessages(capture), c.errors);
}

// GoogleTest builds the test names from these, so each case name must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReleaseScripts, ::testing::ValuesIn(kScriptsCases),
                         [](const ::testing::TestParamInfo<ScriptsCase>& info) { return std::string(info.param.name); });

// a.vql runs first and overwrites "shared". If that reached the coordinator's scope or the next
// script, b.vql would answer 'changed' instead of 'success' and its error line would show that
// value.
TEST_F(LanguageSelfTest, AScriptReadsTheCoordinatorScopeButKeepsItsOwnAssignments)
{
    TempDir scratch;
    VtlTest::writeFile(scratch.file("a.vql"), "shared = 'changed'; 'success'");
    VtlTest::writeFile(scratch.file("b.vql"), "if (shared == 'kept') { 'success' } else { shared }");
    start({"releaseTestScriptsFolder=" + scratch.path()});
    // The scope belongs to the started coordinator, so the value is set after start() and before
    // the scripts run.
    OMAccessor(InternalCoordinator::getCoordinatorScope()).set("shared", "kept");
    LogCapture capture(1);
    EXPECT_TRUE(omTest().test_scripts());
    EXPECT_EQ(errorMessages(capture), std::vector<std::string>());
    EXPECT_EQ(OMAccessor(InternalCoordinator::getCoordinatorScope()).getString("shared"), "kept");
}

TEST_F(LanguageSelfTest, NoFolderRunsNothingAndPasses)
{
    // Nothing creates this folder, which makes it differ from the empty but existing folder of the
    // AnEmptyFolderPasses case.
    start({"releaseTestScriptsFolder=" + fHome.home() + "/missing"});
    LogCapture capture(4);
    EXPECT_TRUE(omTest().test_scripts());
    EXPECT_EQ(scriptsRun(capture), std::vector<std::string>());
}

TEST_F(LanguageSelfTest, TheShippedScriptsAreTheDefaultAndAllPass)
{
    // No configuration line is given, so the folder in use must be the default one.
    start();
    ASSERT_FALSE(InternalCoordinator::getDefaultReleaseTestScriptsFolder().empty());
    EXPECT_EQ(InternalCoordinator::getReleaseTestScriptsFolder(), InternalCoordinator::getDefaultReleaseTestScriptsFolder());
    LogCapture capture(3);
    EXPECT_TRUE(omTest().test_scripts());
    EXPECT_EQ(errorMessages(capture), std::vector<std::string>());
    const std::vector<std::string> run = scriptsRun(capture);
    // A lower bound, so adding scripts does not break the test, while a folder that is found but
    // nearly empty does.
    EXPECT_GE(run.size(), 8u);
    EXPECT_NE(std::find(run.begin(), run.end(), "mustFail.vql"), run.end());
}

namespace {

struct HomeCase {
    const char* name;
    // Content of ~/.profile; null: none.
    const char* profile;
    bool hasLogFolder;
    bool isPassed;
    // Text the log must contain, or null where no error may be logged at all.
    const char* error;
};

std::ostream& operator<<(std::ostream& stream, const HomeCase& c)
{
    return stream << c.name;
}

// The first profile holds quotes, a dollar sign, line breaks and non-ASCII text, the characters
// most likely to be damaged on the way through a node's text form.
const HomeCase kHomeCases[] = {
    {"AProfileIsReadWhole", "export PATH=\"$HOME/bin:$PATH\"\n# \xE2\x86\x92 and more\n", true, true, nullptr},
    {"AnEmptyProfilePasses", "", true, true, nullptr},
    {"NoProfilePasses", nullptr, true, true, nullptr},
    {"WithoutTheLogFolderTheWalkFails", nullptr, false, false, "SANITY_CHECK failed: 'logsFileNode' evaluates to false"},
};

class FileSystemWalk : public LanguageSelfTest, public ::testing::WithParamInterface<HomeCase> {};

} // namespace

TEST_P(FileSystemWalk, ReadsTheHomeEntriesAndReleasesEveryNode)
{
    const HomeCase& c = GetParam();
    // Null leaves the file out, while "" still creates an empty one; the two are separate cases.
    if (c.profile) {
        VtlTest::writeFile(fHome.home() + "/.profile", c.profile);
    }
    // Gives the walk a folder with nothing in it beside the regular file.
    std::filesystem::create_directories(fHome.home() + "/folderOnly");
    start();
    const std::string logFolder = fHome.home() + "/.local/share/net.vantrel/Logs";
    if (!c.hasLogFolder) {
        // Removed after start(), because starting creates the folder, as the assertion below
        // confirms for the other cases.
        std::filesystem::remove_all(logFolder);
    }
    ASSERT_EQ(std::filesystem::is_directory(logFolder), c.hasLogFolder);
    TestPtr test = OMFileSystemTest::factory();
    // Both counts are taken once the coordinator is up and the test object exists, so a difference
    // at the end comes from the walk itself.
    const int64_t fileSystemCount = OMFileSystem::getOMFileSystemCount();
    const OMInt nodeCount = OMStored::getOMStoredCount();
    LogCapture capture(1);
    EXPECT_EQ(test->run(), c.isPassed);
    EXPECT_EQ(capture.contains("test failed OMFileSystemTest"), !c.isPassed);
    if (c.error) {
        EXPECT_TRUE(capture.contains(c.error));
    } else {
        EXPECT_EQ(errorMessages(capture), std::vector<std::string>());
    }
    // Checked for the failing case too: a walk that stops early must still release the nodes it
    // made.
    EXPECT_EQ(OMFileSystem::getOMFileSystemCount(), fileSystemCount);
    EXPECT_EQ(OMStored::getOMStoredCount(), nodeCount);
}

INSTANTIATE_TEST_SUITE_P(Homes, FileSystemWalk, ::testing::ValuesIn(kHomeCases),
                         [](const ::testing::TestParamInfo<HomeCase>& info) { return std::string(info.param.name); });

TEST_F(LanguageSelfTest, TheEntryTextHoldsTheProfileContents)
{
    // What the walk relies on: the entry's members and its text form.
    const std::string contents = "line one\nline two\n";
    VtlTest::writeFile(fHome.home() + "/.profile", contents);
    start();
    IOMNodePtr home = OMFileSystem::factoryFromFilePath(Dirs::getHomePath());
    ASSERT_TRUE(home);
    OMAccessor homeAccessor(home);
    // The path goes through the folder's "fileList" member to the entry with that name.
    IOMNodePtr profile = GetterTask::call(homeAccessor, "fileList/.profile", OM_REF_SELECTOR_FIRST_MATCH);
    ASSERT_TRUE(profile);
    OMAccessor profileAccessor(profile);
    EXPECT_TRUE(profileAccessor.getBool("isFile"));
    // The size is in bytes: two lines of 8 characters and their line breaks make 18.
    EXPECT_EQ(profileAccessor.getInt("fileSize"), (OMInt) contents.size());
    EXPECT_EQ(profileAccessor.getString("contents"), contents);
    // The text form escapes line breaks, so the search is for a backslash followed by "n", not for
    // a real line break.
    EXPECT_NE(profileAccessor.stringify().find("line one\\nline two"), std::string::npos);
}
