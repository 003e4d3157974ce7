// The self-test framework: what run and runAll report, the registry, the start-up registration,
// and the suite's own tests on this build.

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlIniTest.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlGUIDClassTest.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlTask.h"
#include "VtlTest/VtlBoilerplateTest.h"
#include "VtlTest/VtlTest.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlDirsTest.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtilsTest.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempHome;

namespace {

// A plain test whose body the case decides.
class ScriptedTest : public virtual Test {
public:
    // The body gets the test itself as its argument, so a lambda can report a test type without
    // capturing the test it belongs to.
    ScriptedTest(const std::string& name, std::function<bool(ScriptedTest&)> body)
        : fName(name), fBody(std::move(body))
    {
    }
    const std::string& name() const override { return fName; }
    // The run is counted before the body is called, so a body that throws or returns false still
    // counts as one that was reached.
    bool test() override
    {
        ++fRunCount;
        return fBody(*this);
    }
    // Opens the inherited fTestType to lambdas from outside the class. The bits are OR-ed in, so
    // several reports add up. A body that reports nothing fails its run even if it returns true.
    void report(int32_t bits) { fTestType |= bits; }

    // Tells whether the body was really entered, which the result of run() alone does not show: a
    // nested run() returns true with this still at 0.
    int fRunCount = 0;

private:
    std::string fName;
    std::function<bool(ScriptedTest&)> fBody;
};

// Returns the concrete type rather than TestPtr, so a case can still read fRunCount after it has
// handed the test to the registry.
std::shared_ptr<ScriptedTest> scripted(const std::string& name, std::function<bool(ScriptedTest&)> body)
{
    return std::make_shared<ScriptedTest>(name, std::move(body));
}

// The smallest body that passes. Both halves are needed: the reported type and the true result.
bool passes(ScriptedTest& self)
{
    self.report(Test::REPORT_OTHER_TEST);
    return true;
}

// A class test whose own name and class type name are chosen separately, so that two differently
// named tests can claim one class, or a test can claim none. ClassTest is a virtual base, so a
// class derived further from this one would have to construct it itself.
class NamedClassTest : public virtual ClassTest {
public:
    NamedClassTest(const std::string& testName, const std::string& classTypeName)
        : ClassTest(classTypeName), fName(testName)
    {
    }
    const std::string& name() const override { return fName; }
    bool classTest() override
    {
        fTestType |= REPORT_CLASS_TEST;
        return true;
    }
    // The object is ignored: registration and lookup are what these cases look at, not object
    // checks.
    bool objectTest(ConstIObjectPtr) override
    {
        fTestType |= REPORT_OBJECT_TEST;
        return true;
    }

private:
    std::string fName;
};

// The registry and the factory list are static state shared by all cases in the process. The
// registry is cleared on both sides of a case, and the factory list is reset afterwards, so that
// factories set by one case do not reach the next.
class SelfTestFramework : public ::testing::Test {
protected:
    void SetUp() override { Vtl::Test::clearRegistry(); }
    void TearDown() override
    {
        Vtl::Test::clearRegistry();
        setTestFactoryFtnListForTesting({});
    }
};

// Flattens the outcomes of the last runAll into strings such as "passed Good" or "FAILED Throws",
// so that one comparison checks the results, the names and their order together.
std::vector<std::string> outcomeTexts()
{
    std::vector<std::string> texts;
    for (const TestOutcome& outcome : Vtl::Test::getLastOutcomes()) {
        texts.push_back((outcome.isPassed ? "passed " : "FAILED ") + outcome.name);
    }
    return texts;
}

} // namespace

// Puts three different failures between two passing tests: a false result, a missing test type and
// an exception. The passing test at the end shows that the loop gets past each of them.
TEST_F(SelfTestFramework, EveryKindOfFailureFailsRunAllAndIsNamedInTheSummary)
{
    auto good = scripted("Good", passes);
    auto failing = scripted("FailingBody", [](ScriptedTest& self) {
        self.report(Vtl::Test::REPORT_OTHER_TEST);
        return false;
    });
    // Returns true on purpose, so the missing test type is the only thing that can fail it.
    auto untyped = scripted("NoTestType", [](ScriptedTest&) { return true; });
    auto throwing = scripted("Throws", [](ScriptedTest& self) -> bool {
        // The type is reported before the throw, which leaves the exception as the only reason for
        // the failure.
        self.report(Vtl::Test::REPORT_OTHER_TEST);
        throw std::runtime_error("body broke");
    });
    auto last = scripted("Last", passes);
    for (const TestPtr& test : std::vector<TestPtr>{good, failing, untyped, throwing, last}) {
        ASSERT_TRUE(Vtl::Test::registerTest(test));
    }
    LogCapture capture(1);
    EXPECT_FALSE(Vtl::Test::runAll());
    EXPECT_EQ(outcomeTexts(), (std::vector<std::string>{"passed Good", "FAILED FailingBody", "FAILED NoTestType",
                                                        "FAILED Throws", "passed Last"}));
    EXPECT_EQ(last->fRunCount, 1) << "a failure does not stop the suite";
    EXPECT_FALSE(Vtl::Test::isRunningTests()) << "the nesting counter is back at 0 after an exception";
    EXPECT_TRUE(capture.contains("test failed FailingBody"));
    EXPECT_TRUE(capture.contains("fTestType not set. Missing REPORT_OTHER_TEST, REPORT_CLASS_TEST or "
                                 "REPORT_OBJECT_TEST statement"));
    EXPECT_TRUE(capture.contains("throws body broke"));
    // Good and Last make the 2 passed. The failed names follow in the order of registration, and
    // the count of 1 rules out a summary that is written twice.
    EXPECT_EQ(capture.count("self-tests: 2 passed, 3 failed: FailingBody, NoTestType, Throws"), 1u);
}

TEST_F(SelfTestFramework, RunReportsTheBodyAndNestedRunsDoNothing)
{
    struct Case {
        const char* label;
        std::function<bool(ScriptedTest&)> body;
        bool expected;
    };
    // Stays unregistered and is reached only through the nested run() below, so its run count
    // belongs to that call alone.
    std::shared_ptr<ScriptedTest> inner = scripted("Inner", passes);
    // Both flags start at the opposite of what is expected, so a nested call that never took place
    // would show up as a failure.
    bool nestedRunAll = true;
    bool nestedRun = false;
    const Case cases[] = {
        {"passing body", passes, true},
        {"failing body", [](ScriptedTest& self) { self.report(Vtl::Test::REPORT_OTHER_TEST); return false; }, false},
        {"throwing body", [](ScriptedTest&) -> bool { throw std::runtime_error("x"); }, false},
        {"nested calls",
         [&](ScriptedTest& self) {
             // The outer test needs its own type: neither the nested runAll nor the nested run
             // reports one for it, and without it the case could not return true.
             self.report(Vtl::Test::REPORT_OTHER_TEST);
             nestedRunAll = Vtl::Test::runAll();
             nestedRun = inner->run();
             return true;
         },
         true},
    };
    for (const Case& c : cases) {
        LogCapture capture(1);
        auto test = scripted(c.label, c.body);
        EXPECT_EQ(test->run(), c.expected) << c.label;
        // Asked after each case because the bodies leave run() in different ways: by a result, by
        // an exception, and after nested calls.
        EXPECT_FALSE(Vtl::Test::isRunningTests()) << c.label;
    }
    EXPECT_FALSE(nestedRunAll) << "runAll inside a body runs nothing and fails";
    EXPECT_TRUE(nestedRun) << "run inside a body is a no-op";
    // The body of Inner would also have returned true, so only the zero shows that the nested
    // result did not come from it.
    EXPECT_EQ(inner->fRunCount, 0);
}

// SetUp has cleared the registry, so runAll finds nothing to do. That counts as success, with no
// outcomes and not even a summary line.
TEST_F(SelfTestFramework, AnEmptySuitePassesSilently)
{
    LogCapture capture(4);
    EXPECT_TRUE(Vtl::Test::runAll());
    EXPECT_TRUE(Vtl::Test::getLastOutcomes().empty());
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(SelfTestFramework, RegistrationRefusesAnEmptyClassTypeNameAndKeepsTheLastOfOneName)
{
    LogCapture capture(1);
    auto unnamed = std::make_shared<NamedClassTest>("Unnamed", "");
    EXPECT_FALSE(Vtl::Test::registerTest(unnamed));
    EXPECT_TRUE(capture.contains("classTypeName is empty"));
    EXPECT_FALSE(Vtl::Test::registerTest(nullptr));
    // Neither refused registration left an entry: not the test with the empty class type name, and
    // not the null pointer.
    EXPECT_TRUE(Vtl::Test::getTests().empty());

    // Two tests with different names claim the class type name "Thing". The second registration is
    // accepted, not refused as a duplicate.
    auto first = std::make_shared<NamedClassTest>("First", "Thing");
    auto second = std::make_shared<NamedClassTest>("Second", "Thing");
    ASSERT_TRUE(Vtl::Test::registerTest(first));
    ASSERT_TRUE(Vtl::Test::registerTest(second));
    // The two views differ here: the list of tests keeps both, while the lookup by class type name
    // gives the one registered last.
    EXPECT_EQ(Vtl::Test::getTests().size(), 2u);
    EXPECT_EQ(ClassTest::getClassTest("Thing"), second);
    // Emptied so that the line looked for next can only come from the failed lookup, which returns
    // null and logs.
    capture.clear();
    EXPECT_FALSE(ClassTest::getClassTest("NoSuchClass"));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'iter != fClassTests.end()' evaluates to false"));
}

namespace {

// Factories are plain function pointers and cannot capture anything, so they hand out whatever
// these globals hold. A case has to fill them before it calls registerTests.
TestPtr gGood;
TestPtr gUnnamed;
TestPtr gAfter;
TestPtr goodFactory() { return gGood; }
// Stands for a factory that yields no test, which ends the registration loop.
TestPtr missingFactory() { return nullptr; }
TestPtr unnamedFactory() { return gUnnamed; }
TestPtr afterFactory() { return gAfter; }

} // namespace

// Both cases make registerTests return false, but they differ in how far it gets. After a null
// test the loop ends and "After" is not registered. After a refused registration it goes on, so
// "After" is there, and the failure is reported at the end.
TEST_F(SelfTestFramework, RegisterTestsReportsAMissingFactoryAndABrokenRegistration)
{
    gGood = scripted("Good", passes);
    gUnnamed = std::make_shared<NamedClassTest>("Unnamed", "");
    gAfter = scripted("After", passes);
    struct Case {
        const char* label;
        std::vector<TestFactoryFtnPtr> factories;
        std::vector<std::string> registered;
        const char* message;
    };
    const Case cases[] = {
        {"missing factory stops the loop", {&goodFactory, &missingFactory, &afterFactory}, {"Good"}, "no test"},
        {"broken registration goes on",
         {&goodFactory, &unnamedFactory, &afterFactory},
         {"Good", "After"},
         "SANITY_CHECK failed: 'allOK' evaluates to false"},
    };
    for (const Case& c : cases) {
        // Both cases register the same gGood, so without this the second would also find the entry
        // left by the first.
        Vtl::Test::clearRegistry();
        LogCapture capture(1);
        setTestFactoryFtnListForTesting(c.factories);
        EXPECT_FALSE(InternalCoordinator::registerTests()) << c.label;
        EXPECT_TRUE(capture.contains(c.message)) << c.label;
        std::vector<std::string> names;
        for (const TestPtr& test : Vtl::Test::getTests()) {
            names.push_back(test->name());
        }
        EXPECT_EQ(names, c.registered) << c.label;
    }
}

TEST_F(SelfTestFramework, TheRegistryHoldsTheBuiltTestsInTheirOrder)
{
    ASSERT_TRUE(InternalCoordinator::registerTests());
    std::vector<std::string> names;
    for (const TestPtr& test : Vtl::Test::getTests()) {
        names.push_back(test->name());
    }
    // The comparison is exact, including the order. Adding, removing or moving a built test means
    // changing this list, and a change in number also means changing the count of 28 in the case
    // that runs the whole suite.
    EXPECT_EQ(names, (std::vector<std::string>{"CryptoTest", "AddressTest", "BoilerplateTest", "BoilerplateClassTest",
                                               "DataNullTest", "DataOMTest", "DataStringTest", "EventTest", "DirsTest",
                                               "GUIDTest", "IniTest", "InternalAddressTest", "InternalCoordinatorTest",
                                               "MessageTest", "LocalResolvedAddressTest", "LocalUnresolvedAddressTest",
                                               "OMFileSystemTest", "OMTest", "ServiceLogTest", "ServiceNullTest",
                                               "ServiceOMTest", "ServicePingTest", "ServiceSampleForTestsTest",
                                               "RemoteResolvedAddressTest", "RemoteUnresolvedAddressTest",
                                               "SiblingCoordinatorTest",
                                               "SimpleSerializerTest", "UtilsTest"}));
    // Compares pointers: the lookup by class type name has to give the very instance that the
    // factory hands out, not an equal one.
    EXPECT_EQ(ClassTest::getClassTest("Boilerplate"), BoilerplateClassTest::factory());
    EXPECT_EQ(UtilsTest::factory(), UtilsTest::factory()) << "one instance per test class";
}

TEST_F(SelfTestFramework, ABrokenRegistrationStopsOnlyAStartUpThatRunsTheTests)
{
    TempHome home;
    struct Case {
        const char* label;
        std::vector<const char*> argv;
        bool isStarted;
    };
    const Case cases[] = {
        {"tests off", {"Vantrel"}, true},
        {"tests on", {"Vantrel", "-t", "y"}, false},
    };
    for (const Case& c : cases) {
        // The start-up runs in a child process, so a refused or half-done start leaves no state
        // here. Only the returned text comes back.
        std::string result = VtlTest::runInChild([&c]() {
            LogCapture capture(1);
            setTestFactoryFtnListForTesting({&missingFactory});
            bool isStarted = InternalCoordinator::init(static_cast<int>(c.argv.size()), c.argv.data());
            // One character for the start, one for the log line, then the failure reason. A start
            // that went on with a logged failure begins with "1L", a refused one with "0L"
            // followed by its reason.
            std::string text = std::string(isStarted ? "1" : "0") + (capture.contains("no test") ? "L" : "-") +
                               InternalCoordinator::getInitFailureReason();
            InternalCoordinator::deleteClass();
            return text;
        });
        // Guards the two index accesses below, should the child give back less than its two flags.
        ASSERT_GE(result.size(), 2u) << c.label;
        EXPECT_EQ(result[0] == '1', c.isStarted) << c.label << ": " << result;
        EXPECT_EQ(result[1], 'L') << c.label << ": the failed registration is logged";
        if (!c.isStarted) {
            EXPECT_NE(result.find("no test"), std::string::npos) << result;
        }
    }
}

namespace {

// A home with every folder the folder test looks for.
void makeUserFolders(const TempHome& home)
{
    std::filesystem::create_directories(home.home() + "/Desktop");
    std::filesystem::create_directories(home.home() + "/Documents");
}

// Either end of the folder test's FIFO still open.
bool isTestFifoOpen(const TempHome& home)
{
    // Has to match the path that the folder test builds. The coordinator's name is part of it, so
    // both callers ask before deleteClass.
    const std::string path =
        home.home() + "/tmp/dummyDir_123/dummyDir_456/" + InternalCoordinator::getCoordinatorName() + "_Pipe";
    return ReadPipe::getPipe(path) || WritePipe::getPipe(path);
}

} // namespace

TEST_F(SelfTestFramework, TheSuitePassesOnThisBuild)
{
    TempHome home;
    makeUserFolders(home);
    // The reflector process that the cross-process tests launch; long waits for a loaded machine
    // (each ends as soon as what it waits for has come).
    const std::string reflector = "net.vantrel.coordinator.reflector";
    std::filesystem::create_directories(home.home() + "/.local/share/net.vantrel/SysConfig");
    // The waits are in microseconds: 60000000 is 60 seconds and 30000000 is 30. The appPath entry
    // gives the program and its arguments; "-n" sets the reflector's name and "-t" "n" keeps the
    // launched process from running the self-tests itself.
    VtlTest::writeFile(home.home() + "/.local/share/net.vantrel/SysConfig/config.ini",
                       "[config]\ntestTimeoutMicroseconds=60000000\nquitReflectorEventLoopForTestsMicroseconds=30000000\n"
                       "maxWaitPipeReappearMicroseconds=30000000\n[config." + reflector + "]\nappPath=\"" + VTL_VANTREL_EXE +
                       "\",\"-n\",\"" + reflector + "\",\"-t\",\"n\"\n");
    LogCapture capture(1);
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    // A process-wide singleton made on first use, not by any one test.
    ASSERT_TRUE(DataNull::factory());
    std::shared_ptr<IService> coordinator = std::dynamic_pointer_cast<IService>(InternalCoordinator::factory());
    ASSERT_TRUE(coordinator);
    // Remembered so that the children added by the suite can be told from those that were there at
    // the start.
    const std::vector<ConstIObjectPtr> childrenBefore = coordinator->getChildren();
    // So is the coordinator scope, which the release scripts run under.
    ASSERT_TRUE(InternalCoordinator::getCoordinatorScope());
    // The runtime makes its log folder when it reads a configuration (this home has none); the
    // file-system test walks to it.
    ASSERT_FALSE(Dirs::getLogDirPath().empty());
    // Both baselines are taken only after the singleton, the scope and the log folder exist. Taken
    // earlier, their first use during the suite would look like something left behind.
    const size_t objectCount = Object::getObjectCount();
    const OMInt nodeCount = OMStored::getOMStoredCount();
    EXPECT_TRUE(Vtl::Test::runAll());
    // What stays by design: the object-model test's throw-away service, and the proxies of the
    // reflector and of the gateway (which took the message for another host). Without them the
    // suite leaves the coordinator's objects and the value nodes as it found them.
    std::vector<std::string> newChildren;
    for (const ConstIObjectPtr& child : coordinator->getChildren()) {
        // Children are matched by pointer, not by name, so a new service with a known name would
        // still count as new.
        if (std::find(childrenBefore.begin(), childrenBefore.end(), child) == childrenBefore.end()) {
            std::shared_ptr<const IService> service = std::dynamic_pointer_cast<const IService>(child);
            ASSERT_TRUE(service);
            newChildren.push_back(service->getName());
            // The expected leftovers must go before the objects are counted, or they would raise
            // the count. The loop's own references to them also end before that comparison.
            service->detachFromParent();
        }
    }
    // Sorted so that the comparison does not depend on the order in which the tests added them.
    std::sort(newChildren.begin(), newChildren.end());
    EXPECT_EQ(newChildren, (std::vector<std::string>{"net.vantrel.coordinator.gateway", reflector, "sample.dummy"}));
    EXPECT_EQ(Object::getObjectCount(), objectCount) << "the suite leaves the coordinator's objects as it found them";
    EXPECT_EQ(OMStored::getOMStoredCount(), nodeCount) << "and no value node behind";
    std::vector<std::string> expected;
    // Built from the same factory list that start-up registers, so the suite must have run each
    // test once, in list order, and passed it.
    for (const TestFactoryFtnPtr factory : gTestFactoryFtnList) {
        expected.push_back("passed " + factory()->name());
    }
    // The fixed number keeps the next comparison from passing on two lists that are both too short
    // or empty.
    EXPECT_EQ(outcomeTexts().size(), 28u);
    EXPECT_EQ(outcomeTexts(), expected);
    EXPECT_EQ(SiblingCoordinator::getPublishedProcessId(reflector), 0) << "the reflector has ended";
    EXPECT_FALSE(VtlTest::pathExists(home.home() + "/tmp/dummyDir_123")) << "the folder test cleans up";
    EXPECT_FALSE(isTestFifoOpen(home)) << "the folder test closes its FIFO";
    InternalCoordinator::deleteClass();
}

TEST_F(SelfTestFramework, TheFolderTestFailsOnAMissingFolderAndALeftoverIsNoFailure)
{
    TempHome home;
    // Desktop is left out on purpose, which makes it the folder that the first run misses.
    std::filesystem::create_directories(home.home() + "/Documents");
    // Left over by an interrupted run.
    std::filesystem::create_directories(home.home() + "/tmp/dummyDir_123/dummyDir_456/deeper");
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    // The same instance runs twice, so the second run also shows that a failure leaves nothing in
    // the test that would spoil the next one.
    TestPtr dirsTest = DirsTest::factory();
    {
        LogCapture capture(1);
        EXPECT_FALSE(dirsTest->run());
        EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'Dirs::exists(desktopPath)' evaluates to false"));
        EXPECT_TRUE(capture.contains("test failed DirsTest"));
    }
    std::filesystem::create_directories(home.home() + "/Desktop");
    LogCapture capture(1);
    EXPECT_TRUE(dirsTest->run()) << "the leftover folder is removed first";
    InternalCoordinator::deleteClass();
}

TEST_F(SelfTestFramework, AFifoReadThatDoesNotCompleteFailsTheFolderTestAndClosesItsHandles)
{
    TempHome home;
    makeUserFolders(home);
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    // No time at all for the text to arrive.
    DirsTest::setFifoReadTimeLimit(std::chrono::milliseconds(0));
    {
        LogCapture capture(1);
        EXPECT_FALSE(DirsTest::factory()->run());
        EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'readComplete' evaluates to false"));
        EXPECT_FALSE(isTestFifoOpen(home)) << "a failed pass closes the FIFO's handles";
    }
    // The limit is set through a static method and outlives the failed run, so it has to be raised
    // again: with 0 milliseconds the run below would fail the same way.
    DirsTest::setFifoReadTimeLimit(std::chrono::milliseconds(1000));
    LogCapture capture(1);
    EXPECT_TRUE(DirsTest::factory()->run()) << "the next run starts from what the failed one left";
    InternalCoordinator::deleteClass();
}
