/*
 * Proves delivery by making the test itself the listener: objectTest attaches this object under a
 * fixed handler name, fires an event and detaches again. The event comes back through handleEvent,
 * which forwards it to handleEvent_objectTest, and that sets the fEventReceived flag read at the
 * end. The test object must be owned by a shared_ptr, because it subscribes itself with
 * shared_from_this().
 */
#include "VtlTest/VtlEventSourceTest_abstract.h"

#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventSource.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

namespace {

const char* const DUMMY_EVENT_NAME = "DUMMY";
const char* const TEST_HANDLER_NAME = "1_EventSource_Test";

} // namespace

bool EventSourceTest_abstract::objectTest(ConstIObjectPtr eventSourceObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        SANITY_CHECK(eventSourceObj);
        ASSIGN_TYPED(EventSource, eventSource, Vtl::Object::getObjectFromID(eventSourceObj->getID()));
        ASSIGN_TYPED(IEventListener, thisListener, shared_from_this());
        eventSource->attachDetachEventHandler(AttachDetach::ATTACH, DUMMY_EVENT_NAME, TEST_HANDLER_NAME, thisListener);
        // Cleared before firing, so that a delivery from an earlier run cannot satisfy this one.
        fEventReceived = false;
        IObjectPtr eventObj = Event::factoryFromNamePayload(DUMMY_EVENT_NAME, ConstIObjectPtr());
        SANITY_CHECK(eventSource->fireEvent(eventObj));
        eventSource->attachDetachEventHandler(AttachDetach::DETACH, DUMMY_EVENT_NAME, TEST_HANDLER_NAME,
                                              IEventListenerPtr());
        SANITY_CHECK(fEventReceived);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool EventSourceTest_abstract::handleEvent(const std::string& eventHandlerName, IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(EventListener::handleEvent(eventHandlerName, eventObj));
        // Other handler names succeed unexamined, so just the handler attached by objectTest() can
        // set the flag.
        retVal = eventHandlerName == TEST_HANDLER_NAME ? handleEvent_objectTest(eventObj) : true;
    VTL_CATCH
    return retVal;
}

bool EventSourceTest_abstract::handleEvent_objectTest(IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IEvent, event, eventObj);
        SANITY_CHECK(event->getName() == "DUMMY");
        fEventReceived = true;
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
