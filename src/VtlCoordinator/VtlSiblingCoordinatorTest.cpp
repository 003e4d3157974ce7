/*
 * Exercises the sibling coordinator proxy twice: as a bare object for a sibling that is never
 * contacted, and in a full round trip of ping, reply, termination and quit with the reflector
 * process. The reply comes back through the event system: the round trip attaches this test as a
 * listener, then runs the event loop while handleEvent passes the event on and sets fPingReceived,
 * which the waiting loop polls. The methods start from a false result and set it true only after
 * their checks, so a check that fails early leaves false.
 */
#include "VtlCoordinator/VtlSiblingCoordinatorTest.h"

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"

namespace Vtl {

namespace {

// The round trip also spells this name as two adjacent literals, which the language joins into one
// string; both spellings must stay equal, or the cleanup would look up a different proxy from the
// one that was pinged.
const std::string REFLECTOR_NAME = "net.vantrel.coordinator.reflector";

} // namespace

VTL_CLASS_TEST_FACTORY(SiblingCoordinatorTest, SiblingCoordinator)

bool SiblingCoordinatorTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_factory());
        SANITY_CHECK(classTest_testReflector());
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_CLASS_TEST_VERIFY_TYPE_NAMES(SiblingCoordinatorTest, SiblingCoordinator)

bool SiblingCoordinatorTest::classTest_factory()
{
    bool retVal = false;
    // Declared outside the guarded block so that the proxy is still reachable once a failed check
    // has left that block.
    std::shared_ptr<ISiblingCoordinator> siblingToDetach;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_TYPED(ISiblingCoordinator, siblingCoordinator, SiblingCoordinator::factoryFromParentName( internalCoordinator, "net.vantrel.coordinator." "dummysibling"));
        siblingToDetach = siblingCoordinator;
        ConstIObjectPtr siblingCoordinatorObj = siblingCoordinator;
        SANITY_CHECK(objectTest(siblingCoordinatorObj));
        // Cleared before the regular detach, so the cleanup below does not detach the same proxy a
        // second time.
        siblingToDetach.reset();
        SANITY_CHECK(siblingCoordinator->detachFromParent());
        retVal = true;
    VTL_CATCH
    if (siblingToDetach) {
        // The proxy does not stay under the coordinator after a failed check.
        siblingToDetach->detachFromParent();
    }
    return retVal;
}

bool SiblingCoordinatorTest::classTest_testReflector()
{
    bool retVal = false;
    bool isReflectorToStop = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        // Inside the reflector process this test would ping and then terminate its own process, so
        // it counts as passed there.
        if (InternalCoordinator::getCoordinatorName() == REFLECTOR_NAME) {
            // The reflector does not test itself.
            retVal = true;
            break;
        }
        ASSIGN_TYPED(ISiblingCoordinator, reflectorCoordinator, SiblingCoordinator::factoryFromParentName( internalCoordinator, "net.vantrel.coordinator." "reflector"));
        ASSIGN_TYPED(IEventListener, thisListener, shared_from_this());
        // Attached before the ping so that the reply finds its listener. The handler name is the
        // key handleEvent compares, and detaching uses it again.
        SANITY_CHECK(reflectorCoordinator->attachDetachEventHandler( AttachDetach::ATTACH, "messageReceived", "1_testReflector", thisListener));
        // The flag is a member and outlives one run; a reply left over from an earlier run would
        // otherwise end the wait at once.
        fPingReceived = false;
        SANITY_CHECK(reflectorCoordinator->ping());
        // From here on the reflector may have been launched: it is stopped also when a step fails.
        isReflectorToStop = true;
        SANITY_CHECK(internalCoordinator->runEventLoop( InternalCoordinator::getTestTimeoutMicroseconds(), [this]() { return fPingReceived; }));
        SANITY_CHECK(fPingReceived);
        isReflectorToStop = false;
        SANITY_CHECK(reflectorCoordinator->terminate());
        // Until the reflector has quit, within the budget for its ending.
        SANITY_CHECK(internalCoordinator->runEventLoop( InternalCoordinator::getQuitReflectorEventLoopForTestsMicroseconds(), []() { bool retVal = SiblingCoordinator::hasQuit("net.vantrel.coordinator." "reflector"); return retVal; }));
        SANITY_CHECK(SiblingCoordinator::hasQuit("net.vantrel.coordinator." "reflector"));
        SANITY_CHECK(reflectorCoordinator->attachDetachEventHandler( AttachDetach::DETACH, "messageReceived", "1_testReflector"));
        retVal = true;
    VTL_CATCH
    if (isReflectorToStop) {
        // The proxy is looked up by name because the pointer used above went out of scope with the
        // guarded block.
        if (IObjectPtr reflectorObj = SiblingCoordinator::getSiblingCoordinator(REFLECTOR_NAME)) {
            std::dynamic_pointer_cast<IEventSource>(reflectorObj)
                ->attachDetachEventHandler(AttachDetach::DETACH, "messageReceived", "1_testReflector");
        }
        // The result is not needed: the test has already failed and retVal stays false.
        stopReflectorAfterFailure();
    }
    return retVal;
}

bool SiblingCoordinatorTest::stopReflectorAfterFailure()
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        std::shared_ptr<SiblingCoordinator> reflector =
            std::dynamic_pointer_cast<SiblingCoordinator>(SiblingCoordinator::getSiblingCoordinator(REFLECTOR_NAME));
        // Without a proxy nothing here can hold messages for the reflector or launch it, so there
        // is nothing to stop.
        if (!reflector) {
            retVal = true;
            break;
        }
        // Each of the two waits below gets this budget in full, so together they can take up to
        // twice as long.
        const OMInt budget = InternalCoordinator::getQuitReflectorEventLoopForTestsMicroseconds();
        // What is still queued here reaches the proxy within a pass or two.
        internalCoordinator->runEventLoop(budget, [internalCoordinator]() {
            return internalCoordinator->getMessageQueue().empty();
        });
        // Comes after the wait above, since only messages that have reached the proxy's queue can
        // be withdrawn, and one left there could launch the reflector again.
        SiblingCoordinator::withdrawQueuedMessages(REFLECTOR_NAME);
        // Launching is asked separately because a process just started may not count as running
        // yet, and would be left behind.
        if (!reflector->isLaunching() && !reflector->isRunning()) {
            retVal = true;
            break;
        }
        SANITY_CHECK(reflector->terminate());
        internalCoordinator->runEventLoop(budget, []() { return SiblingCoordinator::hasQuit(REFLECTOR_NAME); });
        // The outcome of the wait is judged here by the reflector's state, not by what the event
        // loop returned.
        SANITY_CHECK(SiblingCoordinator::hasQuit(REFLECTOR_NAME));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool SiblingCoordinatorTest::handleEvent(const std::string& eventHandlerName, IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ServiceTest_abstract::handleEvent(eventHandlerName, eventObj));
        // Events under any other handler name need nothing beyond the base class and count as
        // handled.
        retVal = eventHandlerName == "1_testReflector" ? handleEvent_classTest_reflector(eventObj) : true;
    VTL_CATCH
    return retVal;
}

bool SiblingCoordinatorTest::handleEvent_classTest_reflector(IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_TYPED(IEvent, event, eventObj);
        if (event->getName() == "messageReceived") {
            // The payload is cast only for this event name, as other events need not carry a
            // message.
            ASSIGN_CONST_TYPED(IMessage, message, event->getPayloadObj());
            fPingReceived = message->getOpCode() == OpCode::PING_REPLY;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool SiblingCoordinatorTest::objectTest(ConstIObjectPtr siblingCoordinatorObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        SANITY_CHECK(ObjectTest_abstract::objectTest(siblingCoordinatorObj));
        ASSIGN_CONST_TYPED(ICoordinator, siblingCoordinator, siblingCoordinatorObj);
        SANITY_CHECK(siblingCoordinatorObj->typeName() == SiblingCoordinator::TYPENAME);
        // The type name is just a string that a class reports; the cast proves the real class. It
        // has to be dynamic because the interface is a virtual base, from which static_cast cannot
        // go down.
        SANITY_CHECK(dynamic_cast<const SiblingCoordinator*>(siblingCoordinator.get()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
