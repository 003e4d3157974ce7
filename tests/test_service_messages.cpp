/*
 * Exercises the coordinator with its standard services: who replies to a message, how replies and
 * messages are queued, and how addresses lead to services in the tree. Requests are handed
 * directly to a service with receiveMessage(), and its reply is then looked up at the back of the
 * coordinator's queue, where it waits for routing. The resolution tests turn a URL or a pair of
 * GUIDs into an address and let the coordinator walk its children to the service. All tests reach
 * the coordinator through one helper, which registers the loop-back host names first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventListener.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlService/VtlServiceLog.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServicePing.h"
#include "VtlService/VtlServiceSampleForTests.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// The coordinator, with the loop-back names that its start-up makes local host names.
std::shared_ptr<InternalCoordinator> coordinator()
{
    // The static flag limits the host name registration to one run per process, however often the
    // tests ask for the coordinator.
    static bool isPrepared = false;
    if (!isPrepared) {
        isPrepared = true;
        VtlTest::registerLoopBackHostNames();
    }
    return VtlTest::coordinator();
}

std::shared_ptr<IService> sample(const IObjectPtr& parent, const std::string& name)
{
    // The factory places the new service under the parent with the given name; the cast gives the
    // interface that the tests call.
    return std::dynamic_pointer_cast<IService>(ServiceSampleForTests::factoryFromParentName(parent, name));
}

// The object an address URL names in this process, or null.
ConstIObjectPtr resolveURL(const std::string& url)
{
    // The factory needs a place for its second result, which is not used here.
    std::string tail;
    IObjectPtr address = Address_abstract::factoryFromURL(url, tail);
    // A URL that gives no address ends here with null, so a null result can mean a bad URL as well
    // as a service that was not found.
    if (!address) {
        return nullptr;
    }
    return coordinator()->resolveAddress(address);
}

// The address a URL resolves to, as the router sees it.
ConstIObjectPtr resolvedAddressOf(const std::string& url)
{
    std::string tail;
    auto address = std::dynamic_pointer_cast<IAddress>(Address_abstract::factoryFromURL(url, tail));
    // Returns an address object, whereas resolveURL() returns the service itself.
    return address ? address->resolved() : nullptr;
}

// Counts the messages a service receives.
class Counter : public EventListener {
public:
    bool handleEvent(const std::string& handlerName, IObjectPtr eventObj) override
    {
        ++count;
        // Passing the event on keeps the base class's handling and its return value, so counting
        // does not change how the event runs.
        return EventListener::handleEvent(handlerName, eventObj);
    }
    int count = 0;
};

// A sender: a sample service under the coordinator, with its own address.
struct Sender {
    // Members are initialized in the order they are declared. The service must stay declared
    // before the address, which is taken from it.
    Sender() : service(sample(coordinator(), "sender")), address(service->getAddressObj()) {}
    std::shared_ptr<IService> service;
    IObjectPtr address;
};

// The reply must be one message back to the sender, from the replying service's own address.
void expectEcho(const std::shared_ptr<IService>& service, OpCode expectedOpCode, const std::string& payload)
{
    // An ASSERT in this helper returns from the helper only; the calling test goes on.
    Sender sender;
    ASSERT_TRUE(sender.address);
    auto request = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(sender.address, service->getAddressObj(),
                                                                                 OpCode::PING, payload);
    ASSERT_TRUE(request);
    // Replies are not routed during the test and stay in the queue, so the check is on growth by
    // one. A second call in the same test starts at 1 and expects 2.
    size_t queued = coordinator()->getMessageQueue().size();
    ASSERT_TRUE(service->receiveMessage(request));
    const auto& queue = coordinator()->getMessageQueue();
    ASSERT_EQ(queue.size(), queued + 1);
    auto reply = std::dynamic_pointer_cast<const IMessage>(queue.back());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getOpCode(), expectedOpCode);
    EXPECT_EQ(reply->getPayloadStr(), payload);
    // Compares pointers: the reply is addressed with the very address object that the request
    // carried as its sender.
    EXPECT_EQ(reply->getReceiverAddressObj().get(), sender.address.get());
    auto from = std::dynamic_pointer_cast<const IGUIDAddress>(reply->getSenderAddressObj());
    ASSERT_TRUE(from);
    EXPECT_EQ(from->getAddressedGUID(), service->getGUID());
    EXPECT_EQ(from->getUpstreamCoordinatorGUID(), coordinator()->createGUID());
    // Two null GUIDs would also compare equal above, so this makes sure that there is one.
    EXPECT_TRUE(from->getAddressedGUID());
}

} // namespace

// ---- The coordinator and its standard services ----------------------------------------------

TEST(StandardServices, TheCoordinatorComesWithNullPingAndLog)
{
    auto internalCoordinator = coordinator();
    ASSERT_TRUE(internalCoordinator);
    auto serviceNull = ServiceNull::factory();
    auto servicePing = ServicePing::factory();
    auto serviceLog = ServiceLog::factory();
    // The three factories return services that already hang below the coordinator; fetching them
    // adds no further children, as the count of five below confirms.
    for (const auto& service : {serviceNull, servicePing, serviceLog}) {
        ASSERT_TRUE(service);
        EXPECT_TRUE(internalCoordinator->ownsChild(service)) << service->typeName();
    }
    // And the two object-model services.
    EXPECT_EQ(internalCoordinator->getChildren().size(), 5u);
    // These two children are found by name and index: with null, ping and log they make up the
    // five.
    EXPECT_TRUE(internalCoordinator->getChildByNameIndex("sample.test", 0));
    EXPECT_TRUE(internalCoordinator->getChildByNameIndex("default", 0));
    EXPECT_EQ(servicePing.get(), ServicePing::factory().get());
    auto ping = std::dynamic_pointer_cast<IService>(servicePing);
    EXPECT_EQ(ping->getName(), "net.vantrel.service.ping");
    EXPECT_EQ(ping->getServiceName(), "net.vantrel.service.ping");
    EXPECT_EQ(ping->typeName(), "ServicePing");
    // Comes after the count because each call adds a child. The service name belongs to the class,
    // while "s" is only the name of this instance.
    EXPECT_EQ(sample(internalCoordinator, "s")->getServiceName(), "net.vantrel.service.test.sample");
    EXPECT_EQ(sample(internalCoordinator, "s")->typeName(), "ServiceSampleForTests");
    EXPECT_TRUE(ServicePing::registerDeregisterClass(RegisterDeregister::REGISTER));
    // Calling the registered factory by type name gives the existing singleton, not a second
    // service.
    EXPECT_EQ(Object::getFactory("ServicePing").call().get(), servicePing.get());
    EXPECT_TRUE(ServiceLog::registerDeregisterClass(RegisterDeregister::REGISTER));
    EXPECT_EQ(Object::getFactory("ServiceLog").call().get(), serviceLog.get());
}

// ---- Echo services --------------------------------------------------------------------------

TEST(ServicePing, RepliesToTheSenderWithPingReplyAndThePayload)
{
    auto servicePing = std::dynamic_pointer_cast<IService>(ServicePing::factory());
    ASSERT_TRUE(servicePing);
    // The GUID is made on demand. A service without one cannot yet be found by GUID; answering a
    // message needs an own sender address and so creates it.
    EXPECT_FALSE(servicePing->getGUID());  // the first reply gives it one
    expectEcho(servicePing, OpCode::PING_REPLY, "test message");
    ASSERT_TRUE(servicePing->getGUID());
    // The check for registered children is reached through the abstract base class, so the
    // coordinator is cast to it.
    auto coordinatorImpl = std::dynamic_pointer_cast<Service_abstract>(coordinator());
    EXPECT_TRUE(coordinatorImpl->isRegisteredChild(servicePing));
    // An empty payload is still answered, and comes back empty.
    expectEcho(servicePing, OpCode::PING_REPLY, "");
}

// Whatever the operation code, the answer is the same; only a reply is never answered, so two
// ping services cannot echo each other for ever.
TEST(ServicePing, AnswersEveryOperationCodeButAReply)
{
    auto servicePing = std::dynamic_pointer_cast<IService>(ServicePing::factory());
    Sender sender;
    for (OpCode opCode : {OpCode::NONE, OpCode::PING_REPLY, OpCode::PING, OpCode::EVAL, OpCode::LOG_ERROR}) {
        auto request = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
            sender.address, servicePing->getAddressObj(), opCode, "x");
        // The result is true for the reply as well: it is accepted, just not answered.
        ASSERT_TRUE(servicePing->receiveMessage(request));
    }
    const auto& queue = coordinator()->getMessageQueue();
    // Five messages go in and the PING_REPLY among them is skipped, which leaves four replies.
    // This count relies on the queue being empty when the test starts.
    ASSERT_EQ(queue.size(), 4u);
    for (const auto& queued : queue) {
        EXPECT_EQ(std::dynamic_pointer_cast<const IMessage>(queued)->getOpCode(), OpCode::PING_REPLY);
    }
}

TEST(ServicePing, NoReplyWithoutAnAddressToSendItTo)
{
    auto servicePing = std::dynamic_pointer_cast<IService>(ServicePing::factory());
    LogCapture log;
    // An event is an object but not a message, so the typed assignment fails before any reply is
    // built.
    EXPECT_FALSE(servicePing->receiveMessage(Event::factoryFromNamePayload("not a message", nullptr)));
    EXPECT_TRUE(log.contains("ASSIGN_CONST_TYPED failed: 'IMessage message = messageObj;'"));
    EXPECT_TRUE(coordinator()->getMessageQueue().empty());
}

TEST(ServiceSampleForTests, RepliesWithPingFromItsOwnAddress)
{
    auto internalCoordinator = coordinator();
    auto top = sample(internalCoordinator, "top");
    auto service = sample(top, "subtest");
    ASSERT_TRUE(service);
    // The service sits one level below "top", yet its reply must still name the coordinator, not
    // its parent, as upstream. It answers with PING where the ping service uses PING_REPLY.
    expectEcho(service, OpCode::PING, "sample payload");
}

TEST(ServiceNull, ReceivesWithoutReplying)
{
    auto serviceNull = std::dynamic_pointer_cast<IService>(ServiceNull::factory());
    auto counter = std::make_shared<Counter>();
    // The service sends nothing back, so a handler on its "messageReceived" event is the way to
    // see that the message arrived.
    ASSERT_TRUE(serviceNull->attachDetachEventHandler(AttachDetach::ATTACH, "messageReceived", "1_test", counter));
    Sender sender;
    auto request = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        sender.address, serviceNull->getAddressObj(), OpCode::PING, "into the void");
    EXPECT_TRUE(serviceNull->receiveMessage(request));
    EXPECT_EQ(counter->count, 1);
    EXPECT_TRUE(coordinator()->getMessageQueue().empty());
}

// ---- The coordinator's message queue --------------------------------------------------------

TEST(CoordinatorQueue, QueuesMessagesOnlyInOrder)
{
    // The coordinator makes its pipe folder in the data folder.
    VtlTest::TempHome home;
    auto internalCoordinator = coordinator();
    Sender sender;
    auto first = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(sender.address, sender.address,
                                                                               OpCode::PING, "1");
    auto second = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(sender.address, sender.address,
                                                                                OpCode::PING, "2");
    EXPECT_TRUE(internalCoordinator->isIdle());
    EXPECT_TRUE(internalCoordinator->queueMessage(first));
    EXPECT_TRUE(internalCoordinator->queueMessage(second));
    ASSERT_EQ(internalCoordinator->getMessageQueue().size(), 2u);
    // The queue holds the same objects that were passed in, oldest at the front.
    EXPECT_EQ(internalCoordinator->getMessageQueue()[0].get(), first.get());
    EXPECT_EQ(internalCoordinator->getMessageQueue()[1].get(), second.get());
    EXPECT_FALSE(internalCoordinator->isIdle());  // queued messages wait for routing

    LogCapture log;
    // An address is not a message, so it is refused and the two waiting messages stay untouched.
    EXPECT_FALSE(internalCoordinator->queueMessage(sender.address));
    EXPECT_TRUE(log.contains("ASSIGN_CONST_TYPED failed: 'IMessage message = messageObj;'"));
    EXPECT_EQ(internalCoordinator->getMessageQueue().size(), 2u);
}

// Shutting down drops messages still waiting for routing, with a warning.
TEST(CoordinatorQueue, ShutDownDropsWaitingMessages)
{
    // A weak pointer watches the message without keeping it alive.
    std::weak_ptr<const IObject> waiting;
    {
        // The inner block releases the test's own pointers to the message and the coordinator.
        // Were they still held, the message could not expire below even if the queue let go of it.
        auto internalCoordinator = coordinator();
        Sender sender;
        auto message = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(sender.address, sender.address,
                                                                                    OpCode::PING, "late");
        ASSERT_TRUE(internalCoordinator->queueMessage(message));
        waiting = message;
    }
    LogCapture log(2);
    InternalCoordinator::deleteClass();
    // One warning is expected for the shutdown.
    EXPECT_EQ(log.count("message queue not empty"), 1u);
    EXPECT_TRUE(waiting.expired());
}

// ---- Resolving addresses through the tree ---------------------------------------------------

TEST(ServiceResolution, IndexedURLsWalkTheTree)
{
    auto internalCoordinator = coordinator();
    auto serviceNull = ServiceNull::factory();
    auto top = sample(internalCoordinator, "top");
    auto first = sample(top, "subtest");
    auto second = sample(top, "subtest");
    // The tree is now top, below it two services that share the name "subtest", and "deep" below
    // the second of them.
    auto deep = sample(second, "deep");

    EXPECT_EQ(resolveURL("vtl:////net.vantrel.service.null").get(), serviceNull.get());
    // A name without an index means index 0, so this URL and the one above name the same service.
    // Index 1 finds nothing, as there is only one service of that name.
    EXPECT_EQ(resolveURL("vtl:////net.vantrel.service.null/0").get(), serviceNull.get());
    EXPECT_FALSE(resolveURL("vtl:////net.vantrel.service.null/1"));
    // An empty path names the coordinator itself.
    EXPECT_EQ(resolveURL("vtl:////").get(), internalCoordinator.get());

    ConstIObjectPtr at0 = resolveURL("vtl:////top/0/subtest/0");
    ConstIObjectPtr at1 = resolveURL("vtl:////top/0/subtest/1");
    ASSERT_TRUE(at0 && at1);
    EXPECT_NE(at0.get(), at1.get());
    // Which of the two gets index 0 is left open; the checks ask only that both are found and that
    // they differ.
    EXPECT_TRUE(at0 == first || at0 == second);
    EXPECT_TRUE(at1 == first || at1 == second);
    EXPECT_FALSE(resolveURL("vtl:////top/0/subtest/2"));
    std::string deepURL = "vtl:////top/0/subtest/" + std::to_string(second->getIndexInNameMap()) + "/deep";
    EXPECT_EQ(resolveURL(deepURL).get(), deep.get());

    // The same through an address of this coordinator by name.
    IObjectPtr byName = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(
        InternalCoordinator::getCoordinatorName(), "net.vantrel.service.null/0");
    EXPECT_EQ(internalCoordinator->resolveAddress(byName).get(), serviceNull.get());
    // Another coordinator's services are not found here.
    IObjectPtr elsewhere = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("SomeCoordinator",
                                                                                     "net.vantrel.service.null/0");
    // The path is the same as before, so only the other coordinator name makes this fail.
    EXPECT_FALSE(internalCoordinator->resolveAddress(elsewhere));
}

// An address resolves to the address object of the service it names: the router's view.
TEST(ServiceResolution, ResolvedAddressIsTheServicesOwnAddress)
{
    auto internalCoordinator = coordinator();
    auto serviceNull = std::dynamic_pointer_cast<IService>(ServiceNull::factory());
    auto resolved = std::dynamic_pointer_cast<const IGUIDAddress>(resolvedAddressOf("vtl:////net.vantrel.service.null"));
    ASSERT_TRUE(resolved);
    // Ensures that the comparison below is not between two nulls; the GUID is also needed for the
    // lookup further down.
    ASSERT_TRUE(serviceNull->getGUID());
    EXPECT_EQ(resolved->getAddressedGUID(), serviceNull->getGUID());
    EXPECT_EQ(resolved->getUpstreamCoordinatorGUID(), internalCoordinator->createGUID());
    // A service that does not exist gives null here, not an unresolved address.
    EXPECT_FALSE(resolvedAddressOf("vtl:////net.vantrel.service.null/1"));

    // By GUID, through the object registry.
    IObjectPtr byGUID = LocalResolvedAddress::factoryFromGUIDs(serviceNull->getGUID(), internalCoordinator->createGUID());
    // This lookup needs no names or indices: the service's GUID together with the coordinator's is
    // enough.
    EXPECT_EQ(internalCoordinator->resolveAddress(byGUID).get(), serviceNull.get());
}

TEST(ServiceResolution, AnIndexThatIsNotANumberFails)
{
    // Fetches the coordinator before the capture begins, so that its start-up messages stay out of
    // the log being checked.
    ASSERT_TRUE(coordinator());
    LogCapture log;
    // "first" stands where an index belongs. It is not taken as a child name or as index 0: the
    // lookup fails and logs the reason.
    EXPECT_FALSE(resolveURL("vtl:////net.vantrel.service.null/first"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'Utils::isNumeric(indexStr)' evaluates to false"));
}
