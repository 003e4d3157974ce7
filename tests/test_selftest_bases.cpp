// The shared bases of the class self-tests on live runtime objects: the object checks, the
// serialize-and-rebuild round trip, event delivery and the service-tree checks.

#include <gtest/gtest.h>

#include <string>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataString.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlTest/VtlDataTest_abstract.h"
#include "VtlTest/VtlEventListenerTest_abstract.h"
#include "VtlTest/VtlServiceTest_abstract.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempHome;

namespace {

// Makes the shared data checks usable for a class type name chosen by the case, and counts the
// calls to tell whether Object::test reached this very instance.
class DataCheck : public virtual DataTest_abstract {
public:
    // The bases are virtual, so this most derived class has to construct ClassTest and
    // ObjectTest_abstract itself; what DataTest_abstract would pass to them is not used.
    explicit DataCheck(const std::string& classTypeName)
        : ClassTest(classTypeName), ObjectTest_abstract(classTypeName), DataTest_abstract(classTypeName)
    {
    }
    const std::string& name() const override { return fName; }
    bool objectTest(ConstIObjectPtr obj) override
    {
        ++fObjectTestCount;
        return DataTest_abstract::objectTest(obj);
    }

    int fObjectTestCount = 0;

private:
    std::string fName = "DataCheck";
};

// Gives the cases access to the inherited event flag, through which the service checks show
// whether their test event arrived.
class ServiceCheck : public virtual ServiceTest_abstract {
public:
    explicit ServiceCheck(const std::string& classTypeName)
        : ClassTest(classTypeName), ObjectTest_abstract(classTypeName), EventSourceTest_abstract(classTypeName),
          ServiceTest_abstract(classTypeName)
    {
    }
    const std::string& name() const override { return fName; }
    bool isEventReceived() const { return fEventReceived; }
    void setEventReceived(bool isReceived) { fEventReceived = isReceived; }

private:
    std::string fName = "ServiceCheck";
};

class ListenerCheck : public virtual EventListenerTest_abstract {
public:
    const std::string& name() const override { return fName; }
    // Only objectTest is called on this class here, so the body has nothing to check.
    bool test() override { return true; }

private:
    std::string fName = "ListenerCheck";
};

// The temporary home is a member and exists before SetUp starts the coordinator, so the start
// already runs in it. It is declared before the coordinator pointer and is therefore destroyed
// after it.
class SelfTestBases : public ::testing::Test {
protected:
    void SetUp() override
    {
        Vtl::Test::clearRegistry();
        ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
        fCoordinator = VtlTest::coordinator();
        ASSERT_TRUE(fCoordinator);
    }
    void TearDown() override
    {
        // The fixture gives up its own reference first, so that it does not keep the coordinator
        // alive across deleteClass.
        fCoordinator.reset();
        InternalCoordinator::deleteClass();
        Vtl::Test::clearRegistry();
    }

    TempHome fHome;
    std::shared_ptr<InternalCoordinator> fCoordinator;
};

} // namespace

TEST_F(SelfTestBases, DataChecksPassOnLiveObjectsAndObjectTestReachesTheRegisteredTest)
{
    // Has to be registered under the type name of the object below, because Object::test finds its
    // class test through the registry.
    auto check = std::make_shared<DataCheck>("DataString");
    ASSERT_TRUE(Vtl::Test::registerTest(check));
    // The explicit length is needed because a plain C string would end at the NUL in the middle.
    // The 35 bytes are the 34 characters up to the final L and the literal's own closing NUL.
    IObjectPtr text = DataString::factoryFromString(std::string("line one\nwith \"quotes\" and \0 a NUL", 35));
    ASSERT_TRUE(text);
    LogCapture capture(1);
    EXPECT_TRUE(text->test()) << "Object::test runs the class test's object checks";
    EXPECT_EQ(check->fObjectTestCount, 1);
    // Masked to the one bit, so other types that the check may have reported do not matter.
    EXPECT_EQ(check->getTestType() & Vtl::Test::REPORT_OBJECT_TEST, Vtl::Test::REPORT_OBJECT_TEST);

    text->createGUID();
    EXPECT_TRUE(check->objectTest(text)) << "an object with a GUID is found again through it";

    auto nullCheck = std::make_shared<DataCheck>("DataNull");
    EXPECT_TRUE(nullCheck->objectTest(DataNull::factory()));
    // Covers all the checks so far, which must pass without logging. It therefore has to stand
    // before the refusals below, which do log.
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_FALSE(check->objectTest(nullptr));
    EXPECT_TRUE(capture.contains("ASSIGN_CONST_TYPED failed: 'IData data = dataObj;'"));
    // Both refusals log an ASSIGN_CONST_TYPED line, so without this the second check could be
    // satisfied by the first one's line.
    capture.clear();
    EXPECT_FALSE(check->objectTest(fCoordinator)) << "a coordinator is no data object";
    EXPECT_TRUE(capture.contains("ASSIGN_CONST_TYPED failed"));
}

TEST_F(SelfTestBases, TheClassCheckPassesWithNoRegisteredTypeNames)
{
    // Used directly and not registered; the registry is still empty from SetUp.
    auto check = std::make_shared<DataCheck>("DataString");
    LogCapture capture(1);
    EXPECT_TRUE(check->classTest());
    EXPECT_EQ(check->getTestType() & Vtl::Test::REPORT_CLASS_TEST, Vtl::Test::REPORT_CLASS_TEST);
}

TEST_F(SelfTestBases, ServiceChecksDeliverAnEventAndCheckTheTree)
{
    IObjectPtr nullService = ServiceNull::factory();
    ASSERT_TRUE(nullService);
    for (const IObjectPtr& service : {IObjectPtr(fCoordinator), nullService}) {
        // A new check for each service, so that the received flag starts out false and cannot
        // carry over from the coordinator to the null service.
        auto check = std::make_shared<ServiceCheck>(service->typeName());
        LogCapture capture(1);
        EXPECT_TRUE(check->objectTest(service)) << service->typeName();
        EXPECT_TRUE(check->isEventReceived()) << service->typeName();
        EXPECT_TRUE(capture.lines().empty()) << service->typeName();
    }
    auto check = std::make_shared<ServiceCheck>("ServiceNull");
    LogCapture capture(1);
    EXPECT_FALSE(check->objectTest(DataString::factoryFromString("not a service")));
    // The refusal comes before any event is delivered, so the flag is still at its initial value.
    EXPECT_FALSE(check->isEventReceived());
}

TEST_F(SelfTestBases, OnlyTheTestsOwnHandlerNameTouchesTheReceivedFlag)
{
    auto check = std::make_shared<ServiceCheck>("ServiceNull");
    // Both events have a null payload and differ only in name, so the name alone decides how the
    // handler treats them.
    IObjectPtr dummy = Event::factoryFromNamePayload("DUMMY", ConstIObjectPtr());
    IObjectPtr other = Event::factoryFromNamePayload("OTHER", ConstIObjectPtr());
    LogCapture capture(1);
    // A foreign handler name is accepted and ignored, even with the right event: the result is
    // true and the flag stays false.
    EXPECT_TRUE(check->handleEvent("someoneElse", dummy));
    EXPECT_FALSE(check->isEventReceived());
    // With the test's own handler name the event must be "DUMMY". Any doubt about the flag is
    // settled by the order: it is still false here, and only the matching pair that follows sets
    // it.
    EXPECT_FALSE(check->handleEvent("1_EventSource_Test", other));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'event->getName() == \"DUMMY\"' evaluates to false"));
    EXPECT_FALSE(check->isEventReceived());
    EXPECT_TRUE(check->handleEvent("1_EventSource_Test", dummy));
    EXPECT_TRUE(check->isEventReceived());
}

TEST_F(SelfTestBases, TheListenerCheckTellsListenersFromOtherObjects)
{
    // A local object is enough, since objectTest is called directly and nothing looks the check up
    // in the registry.
    ListenerCheck check;
    LogCapture capture(1);
    EXPECT_TRUE(check.objectTest(fCoordinator)) << "the coordinator listens to its own events";
    EXPECT_FALSE(check.objectTest(DataString::factoryFromString("x")));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'eventListener' evaluates to false"));
}
