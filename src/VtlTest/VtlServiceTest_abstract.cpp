/*
 * Checks a service in layers: the event source checks, the general object checks, then the rules
 * on its parent and GUID.
 */
#include "VtlTest/VtlServiceTest_abstract.h"

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlService/VtlService_abstract.h"

namespace Vtl {

bool ServiceTest_abstract::objectTest(ConstIObjectPtr serviceObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        SANITY_CHECK(EventSourceTest_abstract::objectTest(serviceObj));
        SANITY_CHECK(ObjectTest_abstract::objectTest(serviceObj));
        // Gives null when the object does not implement IService, which the next check turns into
        // a failure.
        std::shared_ptr<const IService> service = std::dynamic_pointer_cast<const IService>(serviceObj);
        SANITY_CHECK(service);
        ConstIObjectPtr parentObj = service->getParentObj();
        // Other service types may have a parent or none.
        if (parentObj && service->typeName() == InternalCoordinator::TYPENAME) {
            LOG_ERROR("internalCoordinator with non-null parentObj");
            break;
        }
        // With the next check, GUID and registration must agree: both present or both absent.
        if (service->getGUID() && !service->isObjectGUIDRegistered()) {
            LOG_ERROR("unregistered object has a GUID");
            break;
        }
        if (!service->getGUID() && service->isObjectGUIDRegistered()) {
            LOG_ERROR("registered object has no GUID");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
