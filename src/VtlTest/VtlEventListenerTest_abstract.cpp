/*
 * Accepts an object only when it casts to IEventListener and its implementation also derives from
 * EventListener, so a class that implements just the interface is refused; a null pointer fails at
 * the first check.
 */
#include "VtlTest/VtlEventListenerTest_abstract.h"

#include "VtlEvent/VtlEventListener.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

bool EventListenerTest_abstract::objectTest(ConstIObjectPtr obj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        std::shared_ptr<const IEventListener> eventListener = std::dynamic_pointer_cast<const IEventListener>(obj);
        SANITY_CHECK(eventListener);
        std::shared_ptr<const IEventListener> eventListenerObj = eventListener;
        SANITY_CHECK(dynamic_cast<const EventListener*>(eventListenerObj.get()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
