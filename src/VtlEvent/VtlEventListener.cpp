/*
 * Supplies the base handler that marks an event as having reached the root, succeeding only once
 * that report is made.
 */
#include "VtlEvent/VtlEventListener.h"

#include "VtlEvent/VtlEvent.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

bool EventListener::handleEvent(const std::string& handlerName, IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IEvent, event, eventObj);
        event->reportRootListenerWasCalled();
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
