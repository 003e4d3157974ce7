#include "VtlCoordinator/VtlInternalCoordinatorTest.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlService/VtlServiceSampleForTests.h"

namespace Vtl {

namespace {

const std::string GATEWAY_NAME = "net.vantrel.coordinator.gateway";

// True when this coordinator would hand a message for another host to its own gateway sending
// rather than to a sibling: such a message would leave the machine.
bool isSendingToOtherHosts(const InternalCoordinator& internalCoordinator)
{
    return InternalCoordinator::getCoordinatorName() == GATEWAY_NAME ||
           internalCoordinator.getGatewaySendMethod() != nullptr;
}

} // namespace

VTL_CLASS_TEST_FACTORY(InternalCoordinatorTest, InternalCoordinator)

bool InternalCoordinatorTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_factory());
        SANITY_CHECK(classTest_ping());
        SANITY_CHECK(classTest_IPC());
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_CLASS_TEST_VERIFY_TYPE_NAMES(InternalCoordinatorTest, InternalCoordinator)

bool InternalCoordinatorTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        SANITY_CHECK(InternalCoordinatorTest::objectTest(internalCoordinator));
        IObjectPtr internalCoordinatorObjAlternate = InternalCoordinator::factory();
        SANITY_CHECK(internalCoordinator.get() == internalCoordinatorObjAlternate.get());
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinatorTest::classTest_ping()
{
    bool retVal = false;
    IServicePtr topServiceToRemove;
    bool isListeningToCoordinator = false;
    VTL_TRY
        const std::string messageStr = "test message";
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_TYPED(IService, topService, ServiceSampleForTests::factoryFromParentName( internalCoordinator, "top"));
        topServiceToRemove = topService;
        ASSIGN_TYPED(IService, subService1, ServiceSampleForTests::factoryFromParentName( topService, "subtest"));
        ASSIGN_TYPED(IService, subService2, ServiceSampleForTests::factoryFromParentName( topService, "subtest"));
        ASSIGN_TYPED(IService, subSubService1, ServiceSampleForTests::factoryFromParentName( subService1, "subsub1"));
        ASSIGN_TYPED(IService, subSubService2, ServiceSampleForTests::factoryFromParentName( subService1, "subsub2"));
        ASSIGN_TYPED(IAddress, servicePing1Address, topService->getAddressObj());
        ASSIGN_TYPED(IAddress, servicePing2Or3LocalAddress, LocalUnresolvedAddress::factoryFromCoordinatorNameIndices( InternalCoordinator::getCoordinatorName(), "top/0/subtest/0"));
        ASSIGN_TYPED(IAddress, servicePing3Or2RemoteAddress, RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName( InternalCoordinator::getCoordinatorName(), "top/0/subtest/1", "localhost"));
        ASSIGN_TYPED(IAddress, internalCoordinatorAddress, internalCoordinator->getAddressObj());
        ASSIGN_TYPED(IMessage, message1, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( internalCoordinatorAddress, servicePing1Address, OpCode::PING, messageStr));
        ASSIGN_TYPED(IMessage, message2, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( servicePing2Or3LocalAddress, internalCoordinatorAddress, OpCode::PING, messageStr));
        ASSIGN_TYPED(IMessage, message3, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( servicePing3Or2RemoteAddress, internalCoordinatorAddress, OpCode::PING, messageStr));
        ASSIGN_TYPED(IEventListener, thisListener, shared_from_this());
        SANITY_CHECK(topService->attachDetachEventHandler( AttachDetach::ATTACH, "messageReceived", "1_classTest_ping", thisListener));
        SANITY_CHECK(internalCoordinator->attachDetachEventHandler( AttachDetach::ATTACH, "messageReceived", "1_classTest_ping", thisListener));
        isListeningToCoordinator = true;
        fMessageStrReceived.clear();
        SANITY_CHECK(internalCoordinator->queueMessage(message1));
        SANITY_CHECK(internalCoordinator->queueMessage(message2));
        SANITY_CHECK(internalCoordinator->queueMessage(message3));
        SANITY_CHECK(internalCoordinator->runEventLoop( InternalCoordinator::getTestTimeoutMicroseconds(), [messageStr, this, topService]() { bool retVal = fMessageStrReceived == messageStr + messageStr + messageStr + messageStr; return retVal; }));
        SANITY_CHECK(fMessageStrReceived == messageStr + messageStr + messageStr + messageStr);
        isListeningToCoordinator = false;
        SANITY_CHECK(internalCoordinator->attachDetachEventHandler( AttachDetach::DETACH, "messageReceived", "1_classTest_ping"));
        SANITY_CHECK(topService->attachDetachEventHandler( AttachDetach::DETACH, "messageReceived", "1_classTest_ping"));
        size_t servicePing1ID = 0;
        size_t servicePing2ID = 0;
        size_t servicePing3ID = 0;
        size_t servicePing4ID = 0;
        size_t servicePing5ID = 0;
        ASSIGN(servicePing1ID, topService->getID());
        ASSIGN(servicePing2ID, subService1->getID());
        ASSIGN(servicePing3ID, subService2->getID());
        ASSIGN(servicePing4ID, subSubService1->getID());
        ASSIGN(servicePing5ID, subSubService2->getID());
        const size_t numObjectsBefore = Object::getObjectCount();
        topService->detachFromParent();
        topServiceToRemove.reset();
        subSubService2.reset();
        subSubService1.reset();
        subService2.reset();
        subService1.reset();
        topService.reset();
        const size_t numObjectsAfter = Object::getObjectCount();
        SANITY_CHECK(numObjectsBefore - 5 == numObjectsAfter);
        SANITY_CHECK(! Object::getObjectFromID(servicePing1ID));
        SANITY_CHECK(! Object::getObjectFromID(servicePing2ID));
        SANITY_CHECK(! Object::getObjectFromID(servicePing3ID));
        SANITY_CHECK(! Object::getObjectFromID(servicePing4ID));
        SANITY_CHECK(! Object::getObjectFromID(servicePing5ID));
        retVal = true;
    VTL_CATCH
    if (topServiceToRemove) {
        // A failed step must not leave the sample tree under the coordinator (nor this test
        // subscribed to it): later tests count the coordinator's children.
        topServiceToRemove->detachFromParent();
    }
    std::shared_ptr<InternalCoordinator> coordinatorListenedTo =
        std::dynamic_pointer_cast<InternalCoordinator>(InternalCoordinator::factory());
    if (isListeningToCoordinator && coordinatorListenedTo) {
        coordinatorListenedTo->attachDetachEventHandler(AttachDetach::DETACH, "messageReceived", "1_classTest_ping");
    }
    return retVal;
}

bool InternalCoordinatorTest::classTest_IPC()
{
    bool retVal = false;
    IServicePtr dummyToDetach;
    bool isListeningToRelayed = false;
    bool isListeningToNotRelayed = false;
    VTL_TRY
        const std::string messageStr = "test message";
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_TYPED(IAddress, internalCoordinatorAddress, internalCoordinator->getAddressObj());
        ASSIGN_TYPED(IAddress, someLocalAddress, LocalUnresolvedAddress::factoryFromCoordinatorNameIndices( "net.vantrel.coordinator." "dummy", "net.vantrel.service." "ping" "/0"));
        ASSIGN_TYPED(IMessage, localMessage, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( internalCoordinatorAddress, someLocalAddress, OpCode::PING, messageStr));
        ASSIGN_TYPED(IAddress, someRemoteAddress, RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName( "net.vantrel.coordinator." "dummy", "net.vantrel.service." "ping" "/0", "192.0.2.0"));
        ASSIGN_TYPED(IMessage, remoteMessage, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( internalCoordinatorAddress, someRemoteAddress, OpCode::PING, messageStr));
        ASSIGN_TYPED(ISiblingCoordinator, dummyCoordinator, SiblingCoordinator::factoryFromParentName( internalCoordinator, "net.vantrel.coordinator." "dummy"));
        dummyToDetach = dummyCoordinator;
        ASSIGN_TYPED(IEventListener, thisListener, shared_from_this());
        SANITY_CHECK(internalCoordinator->attachDetachEventHandler( AttachDetach::ATTACH, "messageRelayed", "2_classTest_IPC", thisListener));
        isListeningToRelayed = true;
        SANITY_CHECK(internalCoordinator->attachDetachEventHandler( AttachDetach::ATTACH, "messageNotRelayed", "2_classTest_IPC", thisListener));
        isListeningToNotRelayed = true;
        fMessageStrReceived.clear();
        SANITY_CHECK(internalCoordinator->queueMessage(localMessage));
        // A coordinator that sends to other hosts itself would send this one out: it is relayed
        // only where a sibling takes it (and the handler takes it back from there).
        const bool isRemoteRelayed = !isSendingToOtherHosts(*internalCoordinator);
        if (isRemoteRelayed) {
            SANITY_CHECK(internalCoordinator->queueMessage(remoteMessage));
        }
        const std::string desiredResultStr = isRemoteRelayed ? messageStr + messageStr : messageStr;
        SANITY_CHECK(internalCoordinator->runEventLoop( InternalCoordinator::getTestTimeoutMicroseconds(), [desiredResultStr, this]() { bool retVal = fMessageStrReceived == desiredResultStr; return retVal; }));
        SANITY_CHECK(fMessageStrReceived == desiredResultStr);
        isListeningToNotRelayed = false;
        SANITY_CHECK(internalCoordinator->attachDetachEventHandler( AttachDetach::DETACH, "messageNotRelayed", "2_classTest_IPC"));
        isListeningToRelayed = false;
        SANITY_CHECK(internalCoordinator->attachDetachEventHandler( AttachDetach::DETACH, "messageRelayed", "2_classTest_IPC"));
        dummyToDetach.reset();
        SANITY_CHECK(dummyCoordinator->detachFromParent());
        retVal = true;
    VTL_CATCH
    // Nor may a failed step leave this test listening for relays, or the dummy's proxy behind.
    std::shared_ptr<InternalCoordinator> coordinatorListenedTo =
        std::dynamic_pointer_cast<InternalCoordinator>(InternalCoordinator::factory());
    if (isListeningToNotRelayed && coordinatorListenedTo) {
        coordinatorListenedTo->attachDetachEventHandler(AttachDetach::DETACH, "messageNotRelayed", "2_classTest_IPC");
    }
    if (isListeningToRelayed && coordinatorListenedTo) {
        coordinatorListenedTo->attachDetachEventHandler(AttachDetach::DETACH, "messageRelayed", "2_classTest_IPC");
    }
    if (dummyToDetach) {
        dummyToDetach->detachFromParent();
    }
    return retVal;
}

bool InternalCoordinatorTest::handleEvent(const std::string& eventHandlerName, IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ServiceTest_abstract::handleEvent(eventHandlerName, eventObj));
        if (eventHandlerName == "1_classTest_ping") {
            retVal = handleEvent_classTest_ping(eventObj);
        } else if (eventHandlerName == "2_classTest_IPC") {
            retVal = handleEvent_classTest_IPC(eventObj);
        } else {
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

bool InternalCoordinatorTest::handleEvent_classTest_ping(IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IEvent, event, eventObj);
        if (event->getName() == "messageReceived") {
            ASSIGN_CONST_TYPED(IMessage, message, event->getPayloadObj());
            fMessageStrReceived += message->getPayloadStr();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinatorTest::handleEvent_classTest_IPC(IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IEvent, event, eventObj);
        if (event->getName() == "messageRelayed" || event->getName() == "messageNotRelayed") {
            ASSIGN_CONST_TYPED(IMessage, message, event->getPayloadObj());
            if (message->getPayloadStr() == "test message") {
                std::shared_ptr<const IHostNameAddress> receiverHostNameAddress =
                    std::dynamic_pointer_cast<const IHostNameAddress>(message->getReceiverAddressObj());
                // The message for another host stops at the proxy that took it: nothing of this
                // test is to reach a gateway, let alone that host.
                if (event->getName() == "messageRelayed" && receiverHostNameAddress &&
                    !InternalCoordinator::isLocalHost(receiverHostNameAddress->getHostName()) &&
                    !SiblingCoordinator::withdrawQueuedMessage(message)) {
                    LOG_ERROR("the message for another host could not be taken back from the proxy");
                    break;
                }
                fMessageStrReceived += message->getPayloadStr();
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinatorTest::objectTest(ConstIObjectPtr internalCoordinatorObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        SANITY_CHECK(ServiceTest_abstract::objectTest(internalCoordinatorObj));
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        SANITY_CHECK(objectTest_isInternalCoordinator(internalCoordinatorObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinatorTest::objectTest_isInternalCoordinator(ConstIObjectPtr internalCoordinatorObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(internalCoordinatorObj->typeName() == InternalCoordinator::TYPENAME);
        SANITY_CHECK(dynamic_cast<const InternalCoordinator*>(internalCoordinatorObj.get()));
        ASSIGN_CONST_TYPED(IInternalCoordinator, singleton, InternalCoordinator::factory());
        SANITY_CHECK(singleton.get() == internalCoordinatorObj.get());
        GUID coordinatorGUID = nullptr;
        ASSIGN(coordinatorGUID, singleton->createGUID());
        ASSIGN_CONST_TYPED(IObject, registeredCoordinator, Object::getRegisteredObject(coordinatorGUID));
        SANITY_CHECK(registeredCoordinator.get() == internalCoordinatorObj.get());
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
