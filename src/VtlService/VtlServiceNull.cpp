#include "VtlService/VtlServiceNull.h"

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

const std::string ServiceNull::TYPENAME = "ServiceNull";
IObjectPtr ServiceNull::fSingletonObj;

namespace {
const std::string& serviceNullName() {
    static const std::string name = "net.vantrel.service.null";
    return name;
}
} // namespace

ServiceNull::ServiceNull() {}

ServiceNull::~ServiceNull() {}

IObjectPtr ServiceNull::factory() {
    IObjectPtr retVal;
    VTL_TRY
        if (fSingletonObj) {
            retVal = fSingletonObj;
            break;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        std::shared_ptr<ServiceNull> serviceNull(new ServiceNull(), ServiceNull::deleter);
        SANITY_CHECK(Object::registerObjectID(serviceNull));
        SANITY_CHECK(serviceNull->attachToParent(internalCoordinator));
        fSingletonObj = serviceNull;
        retVal = fSingletonObj;
    VTL_CATCH
    return retVal;
}

void ServiceNull::deleter(ServiceNull* service) { Service_abstract::deleter(service); }

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(ServiceNull, Factory, factory)

// Nothing beyond the event every service fires.
bool ServiceNull::receiveMessage(ConstIObjectPtr messageObj) { return Service_abstract::receiveMessage(messageObj); }

const std::string& ServiceNull::getName() const { return serviceNullName(); }

const std::string& ServiceNull::getServiceName() const { return serviceNullName(); }

const std::string& ServiceNull::typeName() const { return TYPENAME; }

} // namespace Vtl
