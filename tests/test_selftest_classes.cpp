// The crypto, data, event, message, serializer and address self-tests, each run alone in a
// started coordinator: it passes, logs no error, and leaves the coordinator's objects and the live
// value nodes as it found them. Then what their object checks refuse, and the sample service tree
// of the internal-address test going away also when one of its sub-tests fails.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataNullTest.h"
#include "VtlData/VtlDataOM.h"
#include "VtlData/VtlDataOMTest.h"
#include "VtlData/VtlDataString.h"
#include "VtlData/VtlDataStringTest.h"
#include "VtlEvent/VtlEventTest.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessageTest.h"
#include "VtlObject/VtlObject.h"
#include "VtlOutfitter/VtlCryptoTest.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlSerializer/VtlSimpleSerializerTest.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServiceSampleForTests.h"
#include "VtlTest/VtlTest.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempHome;

namespace {

struct SelfTestCase {
    const char* name;
    TestFactoryFtnPtr factory;
    // Empty: the main coordinator (the default name).
    const char* coordinatorName;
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
    {"RemoteResolvedAddressTest", &RemoteResolvedAddressTest::factory, ""},
    {"RemoteUnresolvedAddressTest", &RemoteUnresolvedAddressTest::factory, ""},
    {"SimpleSerializerTest", &SimpleSerializerTest::factory, ""},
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

std::vector<std::string> errorLines(const LogCapture& capture)
{
    std::vector<std::string> errors;
    for (const VtlTest::LogLine& line : capture.lines()) {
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
    TestPtr test = c.factory();
    ASSERT_TRUE(test);
    EXPECT_EQ(test->name(), std::string(c.name).substr(0, test->name().size()));
    // Twice: a test that leaves something behind fails its second run or moves the counts.
    for (int pass = 1; pass <= 2; ++pass) {
        const size_t objectCount = Object::getObjectCount();
        const OMInt nodeCount = OMStored::getOMStoredCount();
        LogCapture capture(1);
        EXPECT_TRUE(test->run()) << "pass " << pass;
        EXPECT_EQ(errorLines(capture), std::vector<std::string>()) << "pass " << pass;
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
