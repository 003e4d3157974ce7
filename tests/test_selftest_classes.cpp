// The crypto, data, event, message, serializer, address, standard service, script-language and
// file-system node self-tests, each run alone in a started coordinator: it passes, logs no error,
// and leaves the coordinator's objects and the live value nodes as it found them. Then what their
// object checks refuse, the sample service tree of the internal-address test going away also when
// one of its sub-tests fails, the coordinator test relaying a message for another host without
// anything leaving this machine, and the tests that cross processes with a real reflector process,
// which has ended when they return.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MessagingSupport.h"
#include "ProcessStateSupport.h"
#include "TestSupport.h"
#include "VtlAddress/VtlAddressTest.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlAddress/VtlInternalAddressTest.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalResolvedAddressTest.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddressTest.h"
#include "VtlAddress/VtlRemoteResolvedAddressTest.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddressTest.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlInternalCoordinatorTest.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlCoordinator/VtlSiblingCoordinatorTest.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataNullTest.h"
#include "VtlData/VtlDataOM.h"
#include "VtlData/VtlDataOMTest.h"
#include "VtlData/VtlDataString.h"
#include "VtlData/VtlDataStringTest.h"
#include "VtlEvent/VtlEventListener.h"
#include "VtlEvent/VtlEventTest.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessageTest.h"
#include "VtlObject/VtlObject.h"
#include "VtlOutfitter/VtlCryptoTest.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlSerializer/VtlSimpleSerializerTest.h"
#include "VtlService/VtlServiceLog.h"
#include "VtlService/VtlServiceLogTest.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServiceNullTest.h"
#include "VtlService/VtlServiceOMTest.h"
#include "VtlService/VtlServicePing.h"
#include "VtlService/VtlServicePingTest.h"
#include "VtlService/VtlServiceSampleForTests.h"
#include "VtlService/VtlServiceSampleForTestsTest.h"
#include "VtlTest/VtlOMFileSystemTest.h"
#include "VtlTest/VtlOMTest.h"
#include "VtlTest/VtlTest.h"
#include "VtlUtils/VtlDirs.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempHome;

namespace {

struct SelfTestCase {
    const char* name;
    TestFactoryFtnPtr factory;
    // Empty: the main coordinator (the default name).
    const char* coordinatorName;
    // The one error line the test provokes on purpose (its own check that a call fails), if any.
    const char* provokedError = nullptr;
};

std::ostream& operator<<(std::ostream& stream, const SelfTestCase& c)
{
    return stream << c.name << (c.coordinatorName[0] ? " in " : "") << c.coordinatorName;
}

const SelfTestCase kSelfTestCases[] = {
    {"CryptoTest", &CryptoTest::factory, ""},
    {"AddressTest", &AddressTest::factory, ""},
    // A coordinator that is not the main one skips the main-only comparisons.
    {"AddressTestInASibling", &AddressTest::factory, "net.vantrel.coordinator.selftest"},
    {"DataNullTest", &DataNullTest::factory, ""},
    {"DataOMTest", &DataOMTest::factory, ""},
    {"DataStringTest", &DataStringTest::factory, ""},
    {"EventTest", &EventTest::factory, ""},
    {"InternalAddressTest", &InternalAddressTest::factory, ""},
    {"InternalAddressTestInASibling", &InternalAddressTest::factory, "net.vantrel.coordinator.selftest"},
    {"MessageTest", &MessageTest::factory, ""},
    {"LocalResolvedAddressTest", &LocalResolvedAddressTest::factory, ""},
    {"LocalUnresolvedAddressTest", &LocalUnresolvedAddressTest::factory, ""},
    {"OMFileSystemTest", &OMFileSystemTest::factory, ""},
    // Its reference path whose regular expression does not compile fails the access as the
    // script's mistake (a script error), with no error line in the log.
    {"OMTest", &OMTest::factory, ""},
    {"RemoteResolvedAddressTest", &RemoteResolvedAddressTest::factory, ""},
    {"RemoteUnresolvedAddressTest", &RemoteUnresolvedAddressTest::factory, ""},
    {"SimpleSerializerTest", &SimpleSerializerTest::factory, ""},
    {"ServiceNullTest", &ServiceNullTest::factory, ""},
    {"ServicePingTest", &ServicePingTest::factory, ""},
    {"ServiceLogTest", &ServiceLogTest::factory, ""},
    {"ServiceLogTestInASibling", &ServiceLogTest::factory, "net.vantrel.coordinator.selftest"},
    {"ServiceSampleForTestsTest", &ServiceSampleForTestsTest::factory, ""},
};

// A coordinator started in a private home, ended with the fixture.
class StartedCoordinator : public ::testing::Test {
protected:
    void start(const std::string& coordinatorName = std::string())
    {
        std::vector<const char*> argv = {"Vantrel"};
        if (!coordinatorName.empty()) {
            argv.push_back("-n");
            argv.push_back(coordinatorName.c_str());
        }
        ASSERT_TRUE(InternalCoordinator::init(static_cast<int>(argv.size()), argv.data()));
        fIsStarted = true;
    }
    void TearDown() override
    {
        if (fIsStarted) {
            InternalCoordinator::deleteClass();
        }
    }

    TempHome fHome;
    bool fIsStarted = false;
};

std::vector<std::string> errorLines(const LogCapture& capture, const char* provokedError = nullptr)
{
    std::vector<std::string> errors;
    for (const VtlTest::LogLine& line : capture.lines()) {
        if (provokedError && line.message.find(provokedError) != std::string::npos) {
            continue;
        }
        if (line.level <= Logger::LOG_LEVEL_ERROR) {
            errors.push_back(line.function + ": " + line.message);
        }
    }
    return errors;
}

class SelfTestAlone : public StartedCoordinator, public ::testing::WithParamInterface<SelfTestCase> {};

} // namespace

TEST_P(SelfTestAlone, PassesAndLeavesTheCoordinatorAsItFoundIt)
{
    const SelfTestCase& c = GetParam();
    start(c.coordinatorName);
    EXPECT_EQ(InternalCoordinator::isMainCoordinator(), c.coordinatorName[0] == '\0');
    // The null data object is a process-wide singleton made on first use, which the data and
    // message tests may be the first to ask for; it is not theirs to remove.
    ASSERT_TRUE(DataNull::factory());
    // The runtime makes its log folder when it reads a configuration, which this home has none
    // of; the file-system test walks to that folder.
    ASSERT_FALSE(Dirs::getLogDirPath().empty());
    // The coordinator scope is made on first use, which the script-language test may be.
    ASSERT_TRUE(InternalCoordinator::getCoordinatorScope());
    TestPtr test = c.factory();
    ASSERT_TRUE(test);
    EXPECT_EQ(test->name(), std::string(c.name).substr(0, test->name().size()));
    // Twice: a test that leaves something behind fails its second run or moves the counts.
    for (int pass = 1; pass <= 2; ++pass) {
        const size_t objectCount = Object::getObjectCount();
        const OMInt nodeCount = OMStored::getOMStoredCount();
        LogCapture capture(1);
        EXPECT_TRUE(test->run()) << "pass " << pass;
        EXPECT_EQ(errorLines(capture, c.provokedError), std::vector<std::string>()) << "pass " << pass;
        if (c.provokedError) {
            EXPECT_TRUE(capture.contains(c.provokedError)) << "pass " << pass;
        }
        EXPECT_EQ(Object::getObjectCount(), objectCount) << "pass " << pass;
        EXPECT_EQ(OMStored::getOMStoredCount(), nodeCount) << "pass " << pass;
    }
    const int32_t expectedType = dynamic_cast<ClassTest*>(test.get())
                                     ? Vtl::Test::REPORT_CLASS_TEST | Vtl::Test::REPORT_OBJECT_TEST
                                     : Vtl::Test::REPORT_OTHER_TEST;
    EXPECT_EQ(test->getTestType(), expectedType);
}

INSTANTIATE_TEST_SUITE_P(EachClass, SelfTestAlone, ::testing::ValuesIn(kSelfTestCases),
                         [](const ::testing::TestParamInfo<SelfTestCase>& info) { return std::string(info.param.name); });

namespace {

class SelfTestObjectChecks : public StartedCoordinator {};

} // namespace

TEST_F(SelfTestObjectChecks, EachClassTestRefusesAnObjectOfAnotherClass)
{
    start();
    const std::string C = InternalCoordinator::getCoordinatorName();
    IObjectPtr dataString = DataString::factoryFromString("text");
    IObjectPtr dataOM = DataOM::factoryFromJSONStr("{a:1}");
    IObjectPtr remoteAddress =
        RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(C, "", "remote.vantrel.test");
    IObjectPtr localResolvedAddress = LocalResolvedAddress::factory();
    IObjectPtr localUnresolvedAddress = LocalUnresolvedAddress::factory();
    IObjectPtr serviceNull = ServiceNull::factory();
    IObjectPtr servicePing = ServicePing::factory();
    struct Case {
        TestFactoryFtnPtr factory;
        IObjectPtr object;
        const char* message;
    };
    const Case cases[] = {
        {&DataNullTest::factory, dataString,
         "SANITY_CHECK failed: 'dynamic_cast<const DataNull*>(dataNull.get())' evaluates to false"},
        {&DataStringTest::factory, dataOM,
         "SANITY_CHECK failed: 'dynamic_cast<const DataString*>(data.get())' evaluates to false"},
        {&DataOMTest::factory, dataString, "ASSIGN_CONST_TYPED failed: 'DataOM dataOMStored = dataOMStoredObj;'"},
        {&EventTest::factory, dataString, "SANITY_CHECK failed: 'event' evaluates to false"},
        {&MessageTest::factory, dataString, "SANITY_CHECK failed: 'message' evaluates to false"},
        {&SimpleSerializerTest::factory, dataString, "SANITY_CHECK failed: 'serializer' evaluates to false"},
        {&InternalAddressTest::factory, localResolvedAddress,
         "ASSIGN_CONST_TYPED failed: 'IIndexedAddress indexedAddress = addressObj;'"},
        {&LocalUnresolvedAddressTest::factory, remoteAddress,
         "SANITY_CHECK failed: 'hostNameAddress->getHostName() == \"localhost\"' evaluates to false"},
        {&LocalResolvedAddressTest::factory, localUnresolvedAddress,
         "ASSIGN_CONST_TYPED failed: 'IGUIDAddress guidAddress = addressObj;'"},
        {&RemoteUnresolvedAddressTest::factory, localResolvedAddress,
         "ASSIGN_CONST_TYPED failed: 'IIndexedAddress indexedAddress = addressObj;'"},
        {&RemoteResolvedAddressTest::factory, localUnresolvedAddress,
         "ASSIGN_CONST_TYPED failed: 'IGUIDAddress guidAddress = addressObj;'"},
        {&ServiceNullTest::factory, servicePing,
         "SANITY_CHECK failed: 'serviceNullObj->typeName() == ServiceNull::TYPENAME' evaluates to false"},
        {&ServicePingTest::factory, serviceNull,
         "SANITY_CHECK failed: 'servicePingObj->typeName() == ServicePing::TYPENAME' evaluates to false"},
        {&ServiceLogTest::factory, serviceNull,
         "SANITY_CHECK failed: 'serviceLogObj->typeName() == ServiceLog::TYPENAME' evaluates to false"},
        {&ServiceSampleForTestsTest::factory, dataString,
         "SANITY_CHECK failed: 'std::dynamic_pointer_cast<const IService>(serviceSampleForTestsObj)' evaluates to false"},
        {&ServiceOMTest::factory, serviceNull,
         "SANITY_CHECK failed: 'serviceOMObj->typeName() == ServiceOM::TYPENAME' evaluates to false"},
        {&InternalCoordinatorTest::factory, serviceNull,
         "SANITY_CHECK failed: 'internalCoordinatorObj->typeName() == InternalCoordinator::TYPENAME' evaluates to false"},
        {&SiblingCoordinatorTest::factory, serviceNull,
         "ASSIGN_CONST_TYPED failed: 'ICoordinator siblingCoordinator = siblingCoordinatorObj;'"},
    };
    for (const Case& c : cases) {
        ClassTestPtr classTest = std::dynamic_pointer_cast<ClassTest>(c.factory());
        ASSERT_TRUE(classTest && c.object);
        LogCapture capture(1);
        EXPECT_FALSE(classTest->objectTest(c.object)) << classTest->name();
        EXPECT_TRUE(capture.contains(c.message)) << classTest->name();
    }
}

TEST_F(SelfTestObjectChecks, LiveObjectsAreCheckedByTheTestOfTheirClass)
{
    start();
    ASSERT_TRUE(InternalCoordinator::registerTests());
    const IObjectPtr objects[] = {
        DataString::factoryFromString("text"),
        DataOM::factoryFromJSONStr("{a:1}"),
        InternalAddress::factoryFromIndices("net.vantrel.service.null/0"),
        LocalUnresolvedAddress::factory(),
        LocalResolvedAddress::factory(),
        ServiceNull::factory(),
        ServicePing::factory(),
        ServiceLog::factory(),
        InternalCoordinator::factory(),
    };
    for (const IObjectPtr& object : objects) {
        ASSERT_TRUE(object);
        ClassTestPtr classTest = ClassTest::getClassTest(object->typeName());
        ASSERT_TRUE(classTest) << object->typeName();
        LogCapture capture(1);
        EXPECT_TRUE(object->test()) << object->typeName();
        EXPECT_EQ(errorLines(capture), std::vector<std::string>()) << object->typeName();
        EXPECT_NE(classTest->getTestType() & Vtl::Test::REPORT_OBJECT_TEST, 0) << object->typeName();
    }
}

TEST_F(SelfTestObjectChecks, TheSampleTreeGoesAlsoWhenASubTestFails)
{
    start();
    // A service named "top" already under the null service, with a GUID, so that it comes first
    // among the children of that name: the test's own "top" gets index 1, its index lists reach
    // nothing, and a sub-test fails after the tree was made.
    IObjectPtr earlierTop = ServiceSampleForTests::factoryFromParentName(ServiceNull::factory(), "top");
    ASSERT_TRUE(earlierTop && earlierTop->createGUID());
    const size_t objectCount = Object::getObjectCount();
    TestPtr test = InternalAddressTest::factory();
    {
        LogCapture capture(1);
        EXPECT_FALSE(test->run());
        EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'classTest_factoryFromIndices()' evaluates to false"));
        EXPECT_TRUE(capture.contains("test failed InternalAddressTest"));
    }
    EXPECT_EQ(Object::getObjectCount(), objectCount) << "the five sample services are gone";
    std::dynamic_pointer_cast<IService>(earlierTop)->detachFromParent();
    earlierTop.reset();
    LogCapture capture(1);
    EXPECT_TRUE(test->run()) << "the next run starts from a clean tree";
}

namespace {

const std::string REFLECTOR = "net.vantrel.coordinator.reflector";

std::string vantrelFolder(const TempHome& home)
{
    return home.home() + "/.local/share/net.vantrel/";
}

// Writes the home's configuration; the waits are long so that a loaded machine passes (each ends
// as soon as what it waits for has come).
void writeConfig(const TempHome& home, const std::string& extra)
{
    std::filesystem::create_directories(vantrelFolder(home) + "SysConfig");
    VtlTest::writeFile(vantrelFolder(home) + "SysConfig/config.ini",
                       "[config]\ntestTimeoutMicroseconds=60000000\ninterCoordinatorTestTimeMicroseconds=60000000\n"
                       "quitReflectorEventLoopForTestsMicroseconds=30000000\nmaxWaitPipeReappearMicroseconds=30000000\n" +
                           extra);
}

size_t openSocketCount()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        count += !error && target.string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Processes other than this one that run with the home (only ours can).
std::vector<pid_t> processesInHome(const TempHome& home)
{
    std::vector<pid_t> found;
    const std::string wanted = "HOME=" + home.home();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stol(name) == ::getpid()) {
            continue;
        }
        const std::string environment = VtlTest::readFile(entry.path().string() + "/environ");
        const char state = VtlTest::processState(static_cast<pid_t>(std::stol(name)));
        if (state != 0 && state != 'Z' && environment.find(wanted + '\0') != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

std::vector<std::string> gGatewaySends;

void recordGatewaySend(const std::string& hostName, const std::string&)
{
    gGatewaySends.push_back(hostName);
}

struct RelayCase {
    const char* label;
    const char* coordinatorName;
    bool hasGatewaySendMethod;
};

std::ostream& operator<<(std::ostream& stream, const RelayCase& c)
{
    return stream << c.label;
}

class CoordinatorSelfTestRelay : public StartedCoordinator, public ::testing::WithParamInterface<RelayCase> {};

} // namespace

TEST_P(CoordinatorSelfTestRelay, TheMessageForAnotherHostIsRelayedButNeverLeaves)
{
    const RelayCase& c = GetParam();
    start(c.coordinatorName);
    std::shared_ptr<InternalCoordinator> coordinator =
        VtlTest::coordinator();
    ASSERT_TRUE(coordinator);
    gGatewaySends.clear();
    if (c.hasGatewaySendMethod) {
        coordinator->setGatewaySendMethod(recordGatewaySend);
    }
    const size_t socketsBefore = openSocketCount();
    TestPtr test = InternalCoordinatorTest::factory();
    for (int pass = 1; pass <= 2; ++pass) {
        LogCapture capture(1);
        EXPECT_TRUE(test->run()) << "pass " << pass;
        EXPECT_EQ(errorLines(capture), std::vector<std::string>()) << "pass " << pass;
        // Whatever took the message for another host holds nothing for it: the gateway's proxy
        // nothing at all, the main coordinator's proxy (in a coordinator that is not the main
        // one) only the message of each pass for the dummy coordinator, which waits there.
        const bool isMain = InternalCoordinator::isMainCoordinator();
        std::shared_ptr<SiblingCoordinator> proxy = std::dynamic_pointer_cast<SiblingCoordinator>(
            SiblingCoordinator::getSiblingCoordinator(isMain ? "net.vantrel.coordinator.gateway"
                                                             : "net.vantrel.coordinator.main"));
        if (proxy) {
            EXPECT_EQ(proxy->getMessageQueueSize(), isMain ? 0u : static_cast<size_t>(pass)) << "pass " << pass;
        }
        // The proxies get their turns: nothing is written or launched for the message later.
        InternalCoordinator::runEventLoop(100000);
    }
    EXPECT_EQ(gGatewaySends, std::vector<std::string>()) << "nothing was handed to a gateway's sending";
    EXPECT_EQ(openSocketCount(), socketsBefore);
    EXPECT_EQ(processesInHome(fHome), std::vector<pid_t>()) << "nothing was launched";
    EXPECT_EQ(test->getTestType(), Vtl::Test::REPORT_CLASS_TEST | Vtl::Test::REPORT_OBJECT_TEST);
    coordinator->setGatewaySendMethod(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    EachRole, CoordinatorSelfTestRelay,
    ::testing::Values(RelayCase{"Main", "", false}, RelayCase{"NotTheMain", "net.vantrel.coordinator.selftest", false},
                      RelayCase{"Gateway", "net.vantrel.coordinator.gateway", false},
                      RelayCase{"GatewayThatSends", "net.vantrel.coordinator.gateway", true},
                      RelayCase{"MainThatSendsToOtherHosts", "", true}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.label); });

namespace {

struct ReflectorCase {
    const char* name;
    TestFactoryFtnPtr factory;
};

std::ostream& operator<<(std::ostream& stream, const ReflectorCase& c)
{
    return stream << c.name;
}

class SelfTestWithReflector : public StartedCoordinator, public ::testing::WithParamInterface<ReflectorCase> {
protected:
    void TearDown() override
    {
        for (pid_t pid : processesInHome(fHome)) {
            ::kill(pid, SIGKILL);
        }
        StartedCoordinator::TearDown();
    }
};

} // namespace

TEST_P(SelfTestWithReflector, PassesTwiceAndTheReflectorHasEndedWhenItReturns)
{
    const ReflectorCase& c = GetParam();
    writeConfig(fHome, "[config." + REFLECTOR + "]\nappPath=\"" + VTL_VANTREL_EXE + "\",\"-n\",\"" + REFLECTOR +
                           "\",\"-t\",\"n\"\n");
    start();
    TestPtr test = c.factory();
    ASSERT_TRUE(test);
    // Twice: the second run launches a new reflector where the first one has gone.
    for (int pass = 1; pass <= 2; ++pass) {
        LogCapture capture(1);
        EXPECT_TRUE(test->run()) << "pass " << pass;
        EXPECT_EQ(errorLines(capture), std::vector<std::string>()) << "pass " << pass;
        // At once: the test waited until the reflector had quit.
        EXPECT_EQ(processesInHome(fHome), std::vector<pid_t>()) << "pass " << pass;
        EXPECT_EQ(SiblingCoordinator::getPublishedProcessId(REFLECTOR), 0) << "pass " << pass;
    }
}

INSTANTIATE_TEST_SUITE_P(EachClass, SelfTestWithReflector,
                         ::testing::Values(ReflectorCase{"ServiceOMTest", &ServiceOMTest::factory},
                                           ReflectorCase{"SiblingCoordinatorTest", &SiblingCoordinatorTest::factory}),
                         [](const ::testing::TestParamInfo<ReflectorCase>& info) { return std::string(info.param.name); });

TEST_F(SelfTestWithReflector, TheReflectorItselfSendsNothing)
{
    start(REFLECTOR);
    for (TestFactoryFtnPtr factory : {&ServiceOMTest::factory, &SiblingCoordinatorTest::factory}) {
        TestPtr test = factory();
        LogCapture capture(1);
        EXPECT_TRUE(test->run()) << test->name();
        EXPECT_EQ(errorLines(capture), std::vector<std::string>()) << test->name();
    }
    EXPECT_EQ(processesInHome(fHome), std::vector<pid_t>());
}

TEST_F(SelfTestWithReflector, WithoutAReflectorTheTestsFailAndLaunchNothing)
{
    // Short waits: nothing is going to answer.
    std::filesystem::create_directories(vantrelFolder(fHome) + "SysConfig");
    VtlTest::writeFile(vantrelFolder(fHome) + "SysConfig/config.ini",
                       "[config]\ntestTimeoutMicroseconds=300000\nquitReflectorEventLoopForTestsMicroseconds=300000\n");
    start();
    struct Case {
        TestFactoryFtnPtr factory;
        const char* message;
    };
    const Case cases[] = {
        {&ServiceOMTest::factory, "SANITY_CHECK failed: 'fValueReceived == \"sampleValue\"' evaluates to false"},
        {&SiblingCoordinatorTest::factory, "SANITY_CHECK failed: 'fPingReceived' evaluates to false"},
    };
    for (const Case& c : cases) {
        TestPtr test = c.factory();
        LogCapture capture(1);
        EXPECT_FALSE(test->run()) << test->name();
        EXPECT_TRUE(capture.contains(c.message)) << test->name();
    }
    EXPECT_EQ(processesInHome(fHome), std::vector<pid_t>());
}

TEST_F(SelfTestObjectChecks, TheCoordinatorTestLeavesNothingBehindWhenASubTestFails)
{
    start();
    std::shared_ptr<InternalCoordinator> coordinator =
        VtlTest::coordinator();
    ASSERT_TRUE(coordinator);
    // A handler name already taken on the coordinator makes the sub-test fail at its attach step,
    // after its sample tree or its dummy proxy was made; the other listener's handler must stay.
    struct Case {
        const char* eventName;
        const char* handlerName;
        const char* message;
    };
    const Case cases[] = {
        {"messageReceived", "1_classTest_ping",
         "SANITY_CHECK failed: 'internalCoordinator->attachDetachEventHandler( AttachDetach::ATTACH, \"messageReceived\", "
         "\"1_classTest_ping\", thisListener)' evaluates to false"},
        {"messageNotRelayed", "2_classTest_IPC",
         "SANITY_CHECK failed: 'internalCoordinator->attachDetachEventHandler( AttachDetach::ATTACH, \"messageNotRelayed\", "
         "\"2_classTest_IPC\", thisListener)' evaluates to false"},
    };
    TestPtr test = InternalCoordinatorTest::factory();
    for (const Case& c : cases) {
        auto otherListener = std::make_shared<EventListener>();
        ASSERT_TRUE(coordinator->attachDetachEventHandler(AttachDetach::ATTACH, c.eventName, c.handlerName, otherListener));
        const size_t objectCount = Object::getObjectCount();
        const size_t childCount = coordinator->getChildren().size();
        {
            LogCapture capture(1);
            EXPECT_FALSE(test->run()) << c.handlerName;
            EXPECT_TRUE(capture.contains(c.message)) << c.handlerName;
        }
        EXPECT_EQ(Object::getObjectCount(), objectCount) << c.handlerName;
        EXPECT_EQ(coordinator->getChildren().size(), childCount) << c.handlerName;
        EXPECT_FALSE(coordinator->attachDetachEventHandler(AttachDetach::ATTACH, c.eventName, c.handlerName, otherListener))
            << c.handlerName << ": the other listener's handler is still there";
        ASSERT_TRUE(coordinator->attachDetachEventHandler(AttachDetach::DETACH, c.eventName, c.handlerName));
        LogCapture capture(1);
        EXPECT_TRUE(test->run()) << c.handlerName << ": the next run starts clean";
    }
}
