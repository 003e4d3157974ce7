// The coordinator's message queue, its routing inside the process and the roads by which
// messages arrive: the own pipe's texts, the host's gateway and the coordinator as a receiver.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlEvent/VtlEventListener.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlUtils/VtlLimits.h"

using namespace Vtl;
using VtlTest::coordinator;
using VtlTest::LogCapture;
using VtlTest::TempHome;

namespace {

// Every case runs in a process of its own, with its own folders.
const TempHome gHome;

const std::string MAIN = "net.vantrel.coordinator.main";
const std::string SIBLING = "net.vantrel.coordinator.sib";

// The coordinator of a test process, with the classes and host names that start-up gives it.
std::shared_ptr<InternalCoordinator> readyCoordinator()
{
    VtlTest::registerMessagingClasses();
    VtlTest::registerLoopBackHostNames();
    return coordinator();
}

std::shared_ptr<IService> sample(const ConstIObjectPtr& parent, const std::string& name)
{
    return std::dynamic_pointer_cast<IService>(
        ServiceSampleForTests::factoryFromParentName(std::const_pointer_cast<IObject>(parent), name));
}

IObjectPtr message(const ConstIObjectPtr& sender, const ConstIObjectPtr& receiver, OpCode opCode,
                   const std::string& payload)
{
    return Message::factoryFromSenderDestinationAddressOpCodePayloadStr(sender, receiver, opCode, payload);
}

IObjectPtr localAddress(const std::string& coordinatorName, const std::string& indices)
{
    return LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(coordinatorName, indices);
}

// Collects the payloads of the messages that the services it listens to receive.
class PayloadCollector : public EventListener {
public:
    bool handleEvent(const std::string& handlerName, IObjectPtr eventObj) override
    {
        auto event = std::dynamic_pointer_cast<IEvent>(eventObj);
        auto received = event ? std::dynamic_pointer_cast<const IMessage>(event->getPayloadObj()) : nullptr;
        if (received) {
            payloads += received->getPayloadStr();
            messages.push_back(received);
        }
        return EventListener::handleEvent(handlerName, eventObj);
    }
    static std::shared_ptr<PayloadCollector> make() { return std::make_shared<PayloadCollector>(); }

    std::string payloads;
    std::vector<std::shared_ptr<const IMessage>> messages;
};

void listen(const std::shared_ptr<IEventSource>& source, const std::shared_ptr<PayloadCollector>& collector)
{
    source->attachDetachEventHandler(AttachDetach::ATTACH, "messageReceived", "1_test", collector);
}

// The serialized text of a message that a sibling coordinator of the given name sends from one
// of its services to this process's main coordinator, made in a copy of this process that has
// that name (and so GUIDs of its own).
std::string siblingMessageText(const std::string& siblingName, OpCode opCode, const std::string& payload)
{
    return VtlTest::runInChild([&]() {
        InternalCoordinator::setName(siblingName);
        readyCoordinator();
        auto service = VtlTest::sampleService("svc");
        return Data_abstract::serializeToStr(message(service, localAddress(MAIN, ""), opCode, payload));
    });
}

std::shared_ptr<const IMessage> deserializedMessage(const std::string& text)
{
    return std::dynamic_pointer_cast<const IMessage>(Data_abstract::deserializeFromStr(text));
}

GUID upstreamGUIDOfSender(const std::string& text)
{
    auto parsed = deserializedMessage(text);
    auto sender = parsed ? std::dynamic_pointer_cast<const IGUIDAddress>(parsed->getSenderAddressObj()) : nullptr;
    return sender ? sender->getUpstreamCoordinatorGUID() : nullptr;
}

// What the installed gateway function was handed.
std::vector<std::pair<std::string, std::string>> gGatewayCalls;

void recordGatewaySend(const std::string& hostName, const std::string& serializedMessage)
{
    gGatewayCalls.emplace_back(hostName, serializedMessage);
}

// A message from a coordinator of another host as the host's gateway hands it in.
std::string remoteMessageText(const ConstIObjectPtr& receiver, OpCode opCode, const std::string& payload)
{
    IObjectPtr sender = RemoteResolvedAddress::factoryFromGUIDs(GUIDClass::randomFactory(), GUIDClass::randomFactory());
    return Data_abstract::serializeToStr(message(sender, receiver, opCode, payload));
}

} // namespace

// ---- In-process routing ---------------------------------------------------------------------

// Three pings from a tree of services: the top service answers the coordinator's ping, the
// coordinator answers nothing, so exactly four payloads arrive.
TEST(CoordinatorRouting, PingsThroughTheServiceTreeGiveFourPayloads)
{
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    auto internalCoordinator = coordinator();
    auto top = sample(internalCoordinator, "top");
    auto sub1 = sample(top, "subtest");
    auto sub2 = sample(top, "subtest");
    auto subSub1 = sample(sub1, "subsub1");
    auto subSub2 = sample(sub1, "subsub2");
    ASSERT_TRUE(top && sub1 && sub2 && subSub1 && subSub2);
    IObjectPtr topAddress = top->getAddressObj();
    IObjectPtr sub1Local = localAddress(InternalCoordinator::getCoordinatorName(), "top/0/subtest/0");
    IObjectPtr sub2Remote = RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(
        InternalCoordinator::getCoordinatorName(), "top/0/subtest/1", "localhost");
    IObjectPtr coordinatorAddress = internalCoordinator->getAddressObj();
    ASSERT_TRUE(topAddress && sub1Local && sub2Remote && coordinatorAddress);

    auto collector = PayloadCollector::make();
    listen(top, collector);
    listen(internalCoordinator, collector);
    const std::string payload = "test message";
    ASSERT_TRUE(internalCoordinator->queueMessage(message(coordinatorAddress, topAddress, OpCode::PING, payload)));
    ASSERT_TRUE(internalCoordinator->queueMessage(message(sub1Local, coordinatorAddress, OpCode::PING, payload)));
    ASSERT_TRUE(internalCoordinator->queueMessage(message(sub2Remote, coordinatorAddress, OpCode::PING, payload)));
    const std::string expected = payload + payload + payload + payload;
    ASSERT_TRUE(internalCoordinator->runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds(),
                                                  [&]() { return collector->payloads == expected; }));
    EXPECT_EQ(collector->payloads, expected);
    ASSERT_TRUE(internalCoordinator->runEventLoop(50000, []() { return false; }));
    EXPECT_EQ(collector->payloads, expected);  // nothing answers the coordinator's own receipts
    EXPECT_TRUE(internalCoordinator->getMessageQueue().empty());

    // Nothing that routing made holds on to the services: detached and released, they go.
    collector->messages.clear();
    std::vector<size_t> ids;
    for (const auto& service : {top, sub1, sub2, subSub1, subSub2}) {
        ids.push_back(service->getID());
    }
    top->detachFromParent();
    subSub2.reset();
    subSub1.reset();
    sub2.reset();
    sub1.reset();
    top.reset();
    for (size_t id : ids) {
        EXPECT_FALSE(Object::getObjectFromID(id)) << id;
    }
}

TEST(CoordinatorRouting, AReplyQueuedWhileABatchIsRoutedWaitsForTheNextStep)
{
    auto internalCoordinator = readyCoordinator();
    auto top = sample(internalCoordinator, "top");
    auto collector = PayloadCollector::make();
    listen(internalCoordinator, collector);
    ASSERT_TRUE(internalCoordinator->queueMessage(
        message(internalCoordinator->getAddressObj(), top->getAddressObj(), OpCode::PING, "ping")));
    EXPECT_TRUE(internalCoordinator->processMessageQueues());
    ASSERT_EQ(internalCoordinator->getMessageQueue().size(), 1u);  // the top service's answer
    EXPECT_EQ(collector->payloads, "");
    EXPECT_TRUE(internalCoordinator->processMessageQueues());
    EXPECT_EQ(collector->payloads, "ping");
    EXPECT_TRUE(internalCoordinator->getMessageQueue().empty());
    EXPECT_TRUE(internalCoordinator->isIdle());
}

TEST(CoordinatorRouting, MessagesForUnknownServicesOrIndicesAreDropped)
{
    auto internalCoordinator = readyCoordinator();
    auto top = sample(internalCoordinator, "top");
    sample(top, "subtest");
    auto collector = PayloadCollector::make();
    listen(top, collector);
    const std::string name = InternalCoordinator::getCoordinatorName();
    for (const std::string indices : {"nosuch/0", "top/0/subtest/1", "top/1", "top/0/subtest/0/deeper/0"}) {
        LogCapture log(3);
        ASSERT_TRUE(internalCoordinator->queueMessage(
            message(internalCoordinator->getAddressObj(), localAddress(name, indices), OpCode::PING, "lost")));
        EXPECT_TRUE(internalCoordinator->processMessageQueues()) << indices;
        EXPECT_TRUE(log.contains("discarding message receiverAddress: vtl:///" + name + "/" + indices)) << indices;
        EXPECT_FALSE(log.contains("SANITY_CHECK failed: 'allOK' evaluates to false")) << indices;
    }
    EXPECT_EQ(collector->payloads, "");
    EXPECT_TRUE(internalCoordinator->getMessageQueue().empty());
}

TEST(CoordinatorRouting, OnlyMessagesAreQueued)
{
    auto internalCoordinator = readyCoordinator();
    LogCapture log;
    EXPECT_FALSE(internalCoordinator->queueMessage(localAddress(MAIN, "")));
    EXPECT_FALSE(internalCoordinator->queueMessage(nullptr));
    EXPECT_EQ(log.count("ASSIGN_CONST_TYPED failed: 'IMessage message = messageObj;'"), 2u);
    EXPECT_TRUE(internalCoordinator->getMessageQueue().empty());
}

// At note level the log tells what was routed where, never what it carried.
TEST(CoordinatorRouting, NoteLevelLogOfARoutedMessageHoldsNoPayload)
{
    auto internalCoordinator = readyCoordinator();
    auto top = sample(internalCoordinator, "top");
    const std::string secret = "password=hunter2";
    {
        LogCapture log(3);
        ASSERT_TRUE(internalCoordinator->queueMessage(
            message(internalCoordinator->getAddressObj(), top->getAddressObj(), OpCode::EVAL, secret)));
        ASSERT_TRUE(internalCoordinator->processMessageQueues());
        ASSERT_TRUE(internalCoordinator->processMessageQueues());  // the answer
        EXPECT_TRUE(log.contains("receiverAddress: "));
        EXPECT_FALSE(log.contains("hunter2"));
    }
    // The same through the gateway, in and out.
    InternalCoordinator::registerLocalHostName("this.example");
    internalCoordinator->setGatewaySendMethod(recordGatewaySend);
    const std::string text = remoteMessageText(
        RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(MAIN, "top/0", "this.example"),
        OpCode::EVAL, secret);
    {
        LogCapture log(3);
        ASSERT_TRUE(internalCoordinator->receiveGatewayMessageStr("peer.example", text));
        ASSERT_TRUE(internalCoordinator->processMessageQueues());
        ASSERT_TRUE(internalCoordinator->processMessageQueues());
        ASSERT_EQ(gGatewayCalls.size(), 1u);
        EXPECT_TRUE(log.contains("original message: opCode 12 from vtl://"));
        EXPECT_TRUE(log.contains("repackaged message: "));
        EXPECT_TRUE(log.contains("gatewaySend to peer.example: "));
        EXPECT_FALSE(log.contains("hunter2"));
    }
    // At trace level the whole texts are logged.
    LogCapture trace(4);
    ASSERT_TRUE(internalCoordinator->receiveGatewayMessageStr("peer.example", text));
    EXPECT_TRUE(trace.contains("hunter2"));
}

// Which coordinator a message leaves for: its own for a local address, the gateway coordinator
// for another host, and from any coordinator but the main one always the main one.
TEST(CoordinatorRouting, MessagesForOtherCoordinatorsLeaveThroughTheRightSibling)
{
    struct Case {
        std::string ownName;
        bool isRemote;
        std::string forwardTo;
        std::string adjusted;
    };
    const std::string dummy = "net.vantrel.coordinator.dummy";
    const std::string gateway = "net.vantrel.coordinator.gateway";
    const Case cases[] = {
        {MAIN, false, dummy, dummy},
        {MAIN, true, gateway, gateway},
        {"net.vantrel.coordinator.other", false, dummy, MAIN},
        {"net.vantrel.coordinator.other", true, gateway, MAIN},
    };
    for (const Case& testCase : cases) {
        const std::string outcome = VtlTest::runInChild([&]() -> std::string {
            InternalCoordinator::setName(testCase.ownName);
            auto internalCoordinator = readyCoordinator();
            IObjectPtr receiver =
                testCase.isRemote
                    ? RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(dummy, "net.vantrel.service.ping/0",
                                                                                         "192.0.2.0")
                    : localAddress(dummy, "net.vantrel.service.ping/0");
            LogCapture log(3);
            internalCoordinator->queueMessage(message(internalCoordinator->getAddressObj(), receiver, OpCode::PING, "x"));
            internalCoordinator->processMessageQueues();
            return std::string(log.contains("forwardToCoordinatorName: " + testCase.forwardTo) ? "to " : "not to ") +
                   (log.contains("adjusted forwardToCoordinatorName: " + testCase.adjusted) ? "adjusted" : "not adjusted");
        });
        EXPECT_EQ(outcome, "to adjusted") << testCase.ownName << (testCase.isRemote ? " remote" : " local");
    }
}

// ---- The gateway ----------------------------------------------------------------------------

TEST(CoordinatorGateway, MessagesForAnotherHostGoToTheGatewayFunctionAsText)
{
    auto internalCoordinator = readyCoordinator();
    auto top = sample(internalCoordinator, "top");
    EXPECT_TRUE(internalCoordinator->setGatewaySendMethod(recordGatewaySend));
    IObjectPtr remote =
        RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(MAIN, "net.vantrel.service.ping/0", "192.0.2.0");
    ASSERT_TRUE(internalCoordinator->queueMessage(message(top, remote, OpCode::PING, "over there")));
    EXPECT_TRUE(internalCoordinator->processMessageQueues());
    ASSERT_EQ(gGatewayCalls.size(), 1u);
    EXPECT_EQ(gGatewayCalls[0].first, "192.0.2.0");
    auto sent = deserializedMessage(gGatewayCalls[0].second);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->getOpCode(), OpCode::PING);
    EXPECT_EQ(sent->getPayloadStr(), "over there");

    // Without a function, gatewaySend does nothing and succeeds.
    EXPECT_TRUE(internalCoordinator->setGatewaySendMethod(nullptr));
    EXPECT_TRUE(internalCoordinator->gatewaySend("192.0.2.0", "text"));
    EXPECT_EQ(gGatewayCalls.size(), 1u);
}

// A message from another host is repackaged with addresses of this host, and the answer finds
// its way back through the gateway.
TEST(CoordinatorGateway, ARemoteRequestIsDeliveredAndAnsweredThroughTheGateway)
{
    auto internalCoordinator = readyCoordinator();
    auto top = sample(internalCoordinator, "top");
    auto collector = PayloadCollector::make();
    listen(top, collector);
    internalCoordinator->setGatewaySendMethod(recordGatewaySend);
    IObjectPtr receiver = RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(MAIN, "top/0", "LocalHost");
    const std::string text = remoteMessageText(receiver, OpCode::PING, "hello");
    ASSERT_TRUE(internalCoordinator->receiveGatewayMessageStr("peer.example", text));
    ASSERT_EQ(internalCoordinator->getMessageQueue().size(), 1u);
    auto repackaged = std::dynamic_pointer_cast<const IMessage>(internalCoordinator->getMessageQueue()[0]);
    ASSERT_TRUE(repackaged);
    EXPECT_TRUE(std::dynamic_pointer_cast<const RemoteResolvedAddress>(repackaged->getSenderAddressObj()));
    EXPECT_TRUE(std::dynamic_pointer_cast<const LocalUnresolvedAddress>(repackaged->getReceiverAddressObj()));
    GUID peerGUID = upstreamGUIDOfSender(text);
    EXPECT_EQ(internalCoordinator->getHostName(peerGUID), "peer.example");

    ASSERT_TRUE(internalCoordinator->processMessageQueues());
    EXPECT_EQ(collector->payloads, "hello");
    ASSERT_TRUE(internalCoordinator->processMessageQueues());
    ASSERT_EQ(gGatewayCalls.size(), 1u);
    EXPECT_EQ(gGatewayCalls[0].first, "peer.example");
    auto answer = deserializedMessage(gGatewayCalls[0].second);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getPayloadStr(), "hello");
}

// Another host does not decide which names mean this host: a message for a name that is not
// already local is dropped, and the name stays foreign.
TEST(CoordinatorGateway, AMessageForAHostNameThatIsNotLocalIsDropped)
{
    auto internalCoordinator = readyCoordinator();
    IObjectPtr receiver = RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(MAIN, "", "victim.example");
    LogCapture log(2);
    EXPECT_FALSE(internalCoordinator->receiveGatewayMessageStr("peer.example", remoteMessageText(receiver, OpCode::PING, "x")));
    EXPECT_TRUE(log.contains("for host victim.example, which is no name of this host - dropped"));
    EXPECT_FALSE(InternalCoordinator::isLocalHost("victim.example"));
    EXPECT_TRUE(internalCoordinator->getMessageQueue().empty());

    // Once the host itself registers the name, the message is taken.
    InternalCoordinator::registerLocalHostName("victim.example");
    EXPECT_TRUE(internalCoordinator->receiveGatewayMessageStr("peer.example", remoteMessageText(receiver, OpCode::PING, "x")));
    EXPECT_EQ(internalCoordinator->getMessageQueue().size(), 1u);
}

// A peer that sends through the gateway under new GUIDs, or under one sender GUID and a new
// coordinator GUID each time, costs bounded memory: what is learnt of senders keeps the most
// recent ones only, and a new coordinator's message is taken however long the flood went on.
TEST(CoordinatorGateway, AFloodOfNewGUIDsCostsBoundedTablesAndLocksNobodyOut)
{
    auto internalCoordinator = readyCoordinator();
    internalCoordinator->setGatewaySendMethod(nullptr);
    ASSERT_TRUE(Limits::set(Limit::MAX_LEARNT_SENDERS, 16));
    ASSERT_TRUE(Limits::set(Limit::MAX_TEXT_INTERNED_GUIDS, 1024));
    IObjectPtr receiver = RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(MAIN, "", "LocalHost");
    const size_t internedBefore = GUIDClass::getTextInternedCount();
    GUID fixedSender = GUIDClass::randomFactory();
    LogCapture quiet(1);
    for (int i = 0; i < 3000; ++i) {
        IObjectPtr sender = RemoteResolvedAddress::factoryFromGUIDs(i % 2 ? fixedSender : GUIDClass::randomFactory(),
                                                                    GUIDClass::randomFactory());
        internalCoordinator->receiveGatewayMessageStr(
            "peer.example", Data_abstract::serializeToStr(message(sender, receiver, OpCode::PING, "x")));
        ASSERT_TRUE(internalCoordinator->processMessageQueues());
    }
    EXPECT_LT(GUIDClass::getTextInternedCount(), internedBefore + 100u);
    // A coordinator never seen before is heard and learnt.
    const std::string text = remoteMessageText(receiver, OpCode::PING, "new");
    EXPECT_TRUE(internalCoordinator->receiveGatewayMessageStr("other.example", text));
    EXPECT_EQ(internalCoordinator->getHostName(upstreamGUIDOfSender(text)), "other.example");
    EXPECT_EQ(internalCoordinator->getMessageQueue().size(), 1u);
    EXPECT_TRUE(internalCoordinator->processMessageQueues());
    Limits::reset();
}

TEST(CoordinatorGateway, BadTextsAreRefused)
{
    auto internalCoordinator = readyCoordinator();
    LogCapture log;
    EXPECT_FALSE(internalCoordinator->receiveGatewayMessageStr("peer.example", "no message"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'messageObj' evaluates to false"));
    EXPECT_FALSE(internalCoordinator->receiveGatewayMessageStr("peer.example",
                                                               Data_abstract::serializeToStr(localAddress(MAIN, ""))));
    EXPECT_TRUE(log.contains("ASSIGN_CONST_TYPED failed: 'IMessage message = messageObj;'"));
    EXPECT_TRUE(internalCoordinator->getMessageQueue().empty());
}

// ---- Terminate requests ---------------------------------------------------------------------

TEST(CoordinatorTerminateMessage, FromAServiceOfThisHostItIsAccepted)
{
    auto internalCoordinator = readyCoordinator();
    auto top = sample(internalCoordinator, "top");
    LogCapture log(3);
    EXPECT_TRUE(internalCoordinator->receiveMessage(
        message(top, internalCoordinator->getAddressObj(), OpCode::TERMINATE, "")));
    EXPECT_TRUE(log.contains("terminate requested"));
    EXPECT_TRUE(InternalCoordinator::isTerminating());
}

TEST(CoordinatorTerminateMessage, RefusedWhileTheCoordinatorMayNotTerminate)
{
    auto internalCoordinator = readyCoordinator();
    auto top = sample(internalCoordinator, "top");
    InternalCoordinator::setCanTerminate(false);
    LogCapture log(1);
    EXPECT_FALSE(internalCoordinator->receiveMessage(
        message(top, internalCoordinator->getAddressObj(), OpCode::TERMINATE, "")));
    EXPECT_TRUE(log.contains("cannot terminate - fCanTerminate is false"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'terminate()' evaluates to false"));
    EXPECT_FALSE(InternalCoordinator::isTerminating());
}

// Neither through the gateway nor repackaged by a gateway sibling can another host end this
// coordinator.
TEST(CoordinatorTerminateMessage, FromAnotherHostItIsRefused)
{
    auto internalCoordinator = readyCoordinator();
    LogCapture log(2);
    IObjectPtr receiver = RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(MAIN, "", "localhost");
    EXPECT_FALSE(internalCoordinator->receiveGatewayMessageStr("peer.example",
                                                               remoteMessageText(receiver, OpCode::TERMINATE, "")));
    EXPECT_TRUE(log.contains("gateway message from peer.example: terminate refused"));
    EXPECT_TRUE(internalCoordinator->getMessageQueue().empty());

    // The same message as it would have been repackaged: its sender is on the other host.
    ASSERT_TRUE(internalCoordinator->receiveGatewayMessageStr("peer.example",
                                                              remoteMessageText(receiver, OpCode::PING, "")));
    auto repackaged = std::dynamic_pointer_cast<const IMessage>(internalCoordinator->getMessageQueue().at(0));
    ASSERT_TRUE(repackaged);
    EXPECT_FALSE(internalCoordinator->receiveMessage(
        message(repackaged->getSenderAddressObj(), internalCoordinator->getAddressObj(), OpCode::TERMINATE, "")));
    EXPECT_TRUE(log.contains("terminate refused: the sender vtl://"));
    EXPECT_FALSE(InternalCoordinator::isTerminating());
}

// ---- Texts from the own pipe ----------------------------------------------------------------

TEST(CoordinatorPipeText, ASiblingsMessageIsLearntQueuedAndDelivered)
{
    const std::string text = siblingMessageText(SIBLING, OpCode::PING, "from the sibling");
    ASSERT_NE(text, "child failed");
    auto internalCoordinator = readyCoordinator();
    auto collector = PayloadCollector::make();
    listen(internalCoordinator, collector);
    ASSERT_TRUE(internalCoordinator->receiveMessageStr(text));
    ASSERT_EQ(internalCoordinator->getMessageQueue().size(), 1u);
    GUID siblingGUID = upstreamGUIDOfSender(text);
    ASSERT_TRUE(siblingGUID);
    EXPECT_EQ(internalCoordinator->getCoordinatorName(siblingGUID), SIBLING);
    EXPECT_EQ(internalCoordinator->getHostName(siblingGUID), "localhost");
    EXPECT_EQ(internalCoordinator->getUpstreamCoordinatorGUID("localhost", SIBLING), siblingGUID);
    // An address that names the sibling by its first index finds it under this host's name.
    auto byIndex = std::dynamic_pointer_cast<const LocalUnresolvedAddress>(localAddress(SIBLING, SIBLING + "/0"));
    ASSERT_TRUE(byIndex);
    EXPECT_EQ(byIndex->getUpstreamCoordinatorGUID(), siblingGUID);

    ASSERT_TRUE(internalCoordinator->processMessageQueues());
    EXPECT_EQ(collector->payloads, "from the sibling");
}

TEST(CoordinatorPipeText, AMessageClaimingThisCoordinatorsNameIsRefused)
{
    const std::string text = siblingMessageText(MAIN, OpCode::PING, "spoofed");
    ASSERT_NE(text, "child failed");
    auto internalCoordinator = readyCoordinator();
    LogCapture log;
    EXPECT_FALSE(internalCoordinator->receiveMessageStr(text));
    EXPECT_TRUE(log.contains(
        "SANITY_CHECK failed: 'coordinatorNameAddress->getCoordinatorName() != fCoordinatorName' evaluates to false"));
    EXPECT_TRUE(internalCoordinator->getMessageQueue().empty());
    log.clear();
    EXPECT_FALSE(internalCoordinator->receiveMessageStr("garbage"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'ipcMessageObj' evaluates to false"));
}

// A second sender that claims the GUIDs of the first with another name does not take over the
// replies meant for the first: the first registration stays, with a warning.
TEST(CoordinatorPipeText, AConflictingSenderRegistrationKeepsTheFirstEntry)
{
    const std::string text = siblingMessageText(SIBLING, OpCode::PING, "first");
    ASSERT_NE(text, "child failed");
    std::string impostor = text;
    for (size_t at; (at = impostor.find(SIBLING)) != std::string::npos;) {
        impostor.replace(at, SIBLING.size(), "net.vantrel.coordinator.impostor");
    }
    ASSERT_NE(impostor, text);
    const std::string restarted = siblingMessageText(SIBLING, OpCode::PING, "again");
    auto internalCoordinator = readyCoordinator();
    GUID siblingGUID = upstreamGUIDOfSender(text);
    ASSERT_TRUE(internalCoordinator->receiveMessageStr(text));
    LogCapture log(2);
    EXPECT_TRUE(internalCoordinator->receiveMessageStr(impostor));
    EXPECT_TRUE(log.contains("conflicting sender registration of "));
    EXPECT_TRUE(log.contains("the coordinator GUID belongs to coordinator '" + SIBLING + "'"));
    EXPECT_EQ(internalCoordinator->getCoordinatorName(siblingGUID), SIBLING);
    EXPECT_EQ(internalCoordinator->getUpstreamCoordinatorGUID("localhost", SIBLING), siblingGUID);
    EXPECT_FALSE(internalCoordinator->getUpstreamCoordinatorGUID("localhost", "net.vantrel.coordinator.impostor"));

    // A coordinator that comes back under its name with new GUIDs replaces its old entries.
    GUID restartedGUID = upstreamGUIDOfSender(restarted);
    ASSERT_TRUE(restartedGUID && restartedGUID != siblingGUID);
    ASSERT_TRUE(internalCoordinator->receiveMessageStr(restarted));
    EXPECT_EQ(internalCoordinator->getCoordinatorName(restartedGUID), SIBLING);
    EXPECT_EQ(internalCoordinator->getCoordinatorName(siblingGUID), "");
}

// ---- Output of a peer -----------------------------------------------------------------------

namespace {

// Runs the body with standard output on the given descriptor and gives what arrived at the
// reading end.
std::string stdOutThrough(int writeFd, int readFd, const std::function<void()>& body)
{
    ::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(writeFd, STDOUT_FILENO);
    body();
    ::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string received;
    char buffer[1024];
    struct pollfd ready = {readFd, POLLIN, 0};
    while (::poll(&ready, 1, 200) > 0 && (ready.revents & POLLIN)) {
        ssize_t count = ::read(readFd, buffer, sizeof(buffer));
        if (count <= 0) {
            break;
        }
        received.append(buffer, static_cast<size_t>(count));
    }
    return received;
}

} // namespace

// A peer's text reaches a terminal with its control characters escaped, a pipe unchanged.
TEST(CoordinatorPeerOutput, ControlCharactersAreEscapedOnlyForATerminal)
{
    auto internalCoordinator = readyCoordinator();
    auto top = sample(internalCoordinator, "top");
    // A VQL string: red text, a carriage return, a C1 control (U+009B) and a tab.
    const std::string payload = "\"A\\x1b[31mB\\rC\\u009bD\\tE\\n\"";
    auto sendStdOut = [&]() {
        ASSERT_TRUE(internalCoordinator->receiveMessage(
            message(top, internalCoordinator->getAddressObj(), OpCode::STD_OUT, payload)));
    };

    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw;
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
    EXPECT_EQ(stdOutThrough(slave, master, sendStdOut), "A\\x1B[31mB\\rC\\u009BD\tE\n");
    ::close(slave);
    ::close(master);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(stdOutThrough(fds[1], fds[0], sendStdOut), "A\x1b[31mB\rC\xc2\x9b" "D\tE\n");
    ::close(fds[0]);
    ::close(fds[1]);

    // A payload that is no value prints nothing.
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(stdOutThrough(fds[1], fds[0], [&]() {
                  internalCoordinator->receiveMessage(
                      message(top, internalCoordinator->getAddressObj(), OpCode::STD_OUT, "undefined"));
              }),
              "");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(CoordinatorPeerOutput, LongTextReachesAnInteractiveTerminalInPieces)
{
    InternalCoordinator::setIsInteractive(true);
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += "word" + std::to_string(i) + " ";
    }
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw;
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    std::string received = stdOutThrough(slave, master, [&]() {
        FILE* stream = ::fdopen(::dup(STDOUT_FILENO), "w");
        ASSERT_TRUE(InternalCoordinator::writePeerOutput(stream, text));
        ::fclose(stream);
    });
    ::close(slave);
    ::close(master);
    // Broken at blanks into lines of at most 256 bytes; nothing lost.
    std::vector<std::string> lines = VtlTest::splitLines(received);
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size() + 1, 256u);
        joined += line;
    }
    EXPECT_EQ(joined, text);
}
