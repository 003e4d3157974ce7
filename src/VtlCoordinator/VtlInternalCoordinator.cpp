#include "VtlCoordinator/VtlInternalCoordinator.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// --- Singleton and lifecycle ---
const std::string InternalCoordinator::TYPENAME = "InternalCoordinator";
constinit IObjectPtr InternalCoordinator::fSingletonObj;
bool InternalCoordinator::fIsStarted = false;
bool InternalCoordinator::fIsShuttingDown = false;

IObjectPtr InternalCoordinator::factory()
{
    IObjectPtr retVal;
    VTL_TRY
        if (fSingletonObj) {
            retVal = fSingletonObj;
            break;
        }
        IObjectPtr internalCoordinatorObj(new InternalCoordinator(), InternalCoordinator::deleter);
        SANITY_CHECK(Object::registerObjectID(internalCoordinatorObj));
        fSingletonObj = internalCoordinatorObj;
        retVal = fSingletonObj;
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::deleter(InternalCoordinator* internalCoordinator)
{
    VTL_TRY
        SANITY_CHECK(internalCoordinator);
        fIsShuttingDown = true;
        Object::deleter(internalCoordinator);
    VTL_CATCH
}

void InternalCoordinator::deleteClass()
{
    VTL_TRY
        fSingletonObj.reset();
        Object::deleteClass();
    VTL_CATCH
}
// --- end of singleton and lifecycle ---

// --- Folders, session data and node suffix ---
// --- end of folders, session data and node suffix ---

// --- Scheduling settings, termination and main cycle ---
// --- end of scheduling settings, termination and main cycle ---

// --- Names, GUIDs and host names ---
// --- end of names, GUIDs and host names ---

// --- Addresses, URL map and routing ---
// --- end of addresses, URL map and routing ---

// --- Services and message queue ---
// --- end of services and message queue ---

} // namespace Vtl
