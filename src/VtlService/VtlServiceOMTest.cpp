/*
 * Checks ServiceOM by building an instance of its own and by sending EVAL messages whose answers
 * come back as events. Both request tests attach this object to the coordinator's
 * "messageReceived" event under a handler name, queue the message and run the event loop. While
 * the loop runs, handleEvent picks the method by that handler name, and handleEvent_evalResult
 * stores the answer in fValueReceived. The loop's condition reads the same member, so it must be
 * cleared before each wait.
 */
#include "VtlService/VtlServiceOMTest.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlCoordinator/VtlSiblingCoordinatorTest.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlService/VtlServiceOM.h"
#include "VtlTask/VtlParseTask.h"

namespace Vtl {

namespace {

// Must be spelled like the split literals in classTest_sendReflectorRequest, which join to this
// same name: one decides whether this process is the reflector, the others which process is
// addressed.
const std::string REFLECTOR_NAME = "net.vantrel.coordinator.reflector";

} // namespace

VTL_CLASS_TEST_FACTORY(ServiceOMTest, ServiceOM)

bool ServiceOMTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_factory());
        SANITY_CHECK(classTest_sendInternalRequest());
        // Runs last, so a reflector process is involved only after the same request has worked
        // inside this coordinator.
        SANITY_CHECK(classTest_sendReflectorRequest());
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_CLASS_TEST_VERIFY_TYPE_NAMES(ServiceOMTest, ServiceOM)

bool ServiceOMTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr omNode = OMStored::undefinedFactory();
        SANITY_CHECK(omNode);
        bool success = ParseTask::call(omNode, "{ a: 1, b: 'abc', c: { d: 2, e: 'xyz'}}");
        SANITY_CHECK(success);
        OMScopePtr scope = InternalCoordinator::scopeFactory();
        if (scope) {
            scope->setTo(*omNode, SIZE_MAX);
        }
        ASSIGN_TYPED(IService, serviceOM, ServiceOM::factoryFromNameOMScope( "sample.dummy", scope));
        ConstIObjectPtr serviceOMObj = serviceOM;
        SANITY_CHECK(objectTest(serviceOMObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceOMTest::classTest_sendInternalRequest()
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_TYPED(IAddress, addressSampleOM, LocalUnresolvedAddress::factoryFromCoordinatorNameIndices( InternalCoordinator::getCoordinatorName(), "sample.test"));
        OMStoredPtr messageNode = OMStored::undefinedFactory();
        SANITY_CHECK(messageNode);
        // The request carries the source text as a plain string node, while the answer is expected
        // as a map with a "result" entry.
        messageNode->set(std::string("return abc"));
        ASSIGN_TYPED(IMessage, message, Message::factoryFromSenderDestinationAddressOpCodeOMNode( internalCoordinator, addressSampleOM, OpCode::EVAL, messageNode));
        ASSIGN_TYPED(IEventListener, thisListener, shared_from_this());
        // The handler name is the key for two things: handleEvent compares it to choose a method,
        // and the DETACH call below names the handler by it.
        SANITY_CHECK(internalCoordinator->attachDetachEventHandler( AttachDetach::ATTACH, "messageReceived", "1_ServiceOM_InternalTest", thisListener));
        SANITY_CHECK(internalCoordinator->queueMessage(message));
        fValueReceived.clear();
        // The condition ends the wait as soon as the answer is in; otherwise the time limit does,
        // and the check after the loop tells the two apart.
        SANITY_CHECK(internalCoordinator->runEventLoop( InternalCoordinator::getInterCoordinatorTestTimeMicroseconds(), [this]() { bool retVal = fValueReceived == "sampleValue"; return retVal; }));
        SANITY_CHECK(fValueReceived == "sampleValue");
        SANITY_CHECK(internalCoordinator->attachDetachEventHandler( AttachDetach::DETACH, "messageReceived", "1_ServiceOM_InternalTest"));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceOMTest::classTest_sendReflectorRequest()
{
    bool retVal = false;
    bool isReflectorToStop = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        if (InternalCoordinator::getCoordinatorName() == REFLECTOR_NAME) {
            // The reflector does not test itself.
            retVal = true;
            // Leaves the block with isReflectorToStop still false, so the clean-up at the end is
            // passed over.
            break;
        }
        ASSIGN_TYPED(ISiblingCoordinator, reflectorCoordinator, SiblingCoordinator::factoryFromParentName( internalCoordinator, "net.vantrel.coordinator." "reflector"));
        ASSIGN_TYPED(IEventListener, thisListener, shared_from_this());
        // The address differs from that of the internal test only in its coordinator name;
        // "sample.test" and the expression are the same.
        ASSIGN_TYPED(IAddress, addressSampleOM, LocalUnresolvedAddress::factoryFromCoordinatorNameIndices( reflectorCoordinator->getCoordinatorName(), "sample.test"));
        OMStoredPtr messageNode = OMStored::undefinedFactory();
        SANITY_CHECK(messageNode);
        messageNode->set(std::string("return abc"));
        ASSIGN_TYPED(IMessage, message, Message::factoryFromSenderDestinationAddressOpCodeOMNode( internalCoordinator, addressSampleOM, OpCode::EVAL, messageNode));
        internalCoordinator->attachDetachEventHandler(AttachDetach::ATTACH, "messageReceived", "1_ServiceOM_ReflectorTest",
                                                      thisListener);
        SANITY_CHECK(internalCoordinator->queueMessage(message));
        // From here on the reflector may have been launched: it is stopped also when a step fails.
        isReflectorToStop = true;
        // After classTest_sendInternalRequest the member still holds "sampleValue". Left in place,
        // it would meet the loop's condition at once, with no answer from the reflector.
        fValueReceived.clear();
        SANITY_CHECK(internalCoordinator->runEventLoop( InternalCoordinator::getTestTimeoutMicroseconds(), [this]() { bool retVal = fValueReceived == "sampleValue"; return retVal; }));
        SANITY_CHECK(fValueReceived == "sampleValue");
        // The answer has come, so from here on terminate ends the reflector and the clean-up after
        // the block is not used.
        isReflectorToStop = false;
        SANITY_CHECK(reflectorCoordinator->terminate());
        // Until the reflector has quit, within the budget for its ending.
        SANITY_CHECK(internalCoordinator->runEventLoop( InternalCoordinator::getQuitReflectorEventLoopForTestsMicroseconds(), []() { bool retVal = SiblingCoordinator::hasQuit("net.vantrel.coordinator." "reflector"); return retVal; }));
        // Asked again because the loop can also end by running out of time.
        SANITY_CHECK(SiblingCoordinator::hasQuit("net.vantrel.coordinator." "reflector"));
        SANITY_CHECK(internalCoordinator->attachDetachEventHandler( AttachDetach::DETACH, "messageReceived", "1_ServiceOM_ReflectorTest"));
        retVal = true;
    VTL_CATCH
    if (isReflectorToStop) {
        // Reached only when a check failed between queueing the message and the expected answer;
        // the result stays false.
        SiblingCoordinatorTest::stopReflectorAfterFailure();
    }
    return retVal;
}

bool ServiceOMTest::objectTest(ConstIObjectPtr serviceOMObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        SANITY_CHECK(ServiceTest_abstract::objectTest(serviceOMObj));
        SANITY_CHECK(objectTest_isServiceOM(serviceOMObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceOMTest::objectTest_isServiceOM(ConstIObjectPtr serviceOMObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(std::dynamic_pointer_cast<const IService>(serviceOMObj));
        SANITY_CHECK(serviceOMObj->typeName() == ServiceOM::TYPENAME);
        std::shared_ptr<const ServiceOM> serviceOM = std::dynamic_pointer_cast<const ServiceOM>(serviceOMObj);
        SANITY_CHECK(serviceOM);
        // This is the fixed name of the service kind and not that of the instance, which
        // classTest_factory calls "sample.dummy".
        SANITY_CHECK(serviceOM->getServiceName() == "net.vantrel.service." "objectmodel");
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceOMTest::handleEvent(const std::string& eventHandlerName, IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ServiceTest_abstract::handleEvent(eventHandlerName, eventObj));
        if (eventHandlerName == "1_ServiceOM_InternalTest") {
            retVal = handleEvent_internalRequest(eventObj);
        } else if (eventHandlerName == "1_ServiceOM_ReflectorTest") {
            retVal = handleEvent_reflectorRequest(eventObj);
        } else {
            // Events under other handler names need nothing more than the base class has done, and
            // are no failure.
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

bool ServiceOMTest::handleEvent_internalRequest(IObjectPtr eventObj)
{
    return handleEvent_evalResult(eventObj);
}

bool ServiceOMTest::handleEvent_reflectorRequest(IObjectPtr eventObj)
{
    return handleEvent_evalResult(eventObj);
}

bool ServiceOMTest::handleEvent_evalResult(IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IEvent, event, eventObj);
        ASSIGN_CONST_TYPED(IMessage, message, event->getPayloadObj());
        if (message->getOpCode() != OpCode::EVAL_RESULT) {
            // Messages with another operation code are passed over as handled, so the loop goes on
            // waiting for the answer.
            retVal = true;
            break;
        }
        OMStoredPtr messageNode = message->getAsOMNode();
        SANITY_CHECK(messageNode);
        OMAccessor messageNodeAccessor(messageNode);
        SANITY_CHECK(messageNodeAccessor.getType() == OMType::Map);
        // This is what the waiting loop's condition compares, so storing it ends the wait when the
        // value is the expected one.
        fValueReceived = messageNodeAccessor.getString("result");
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
