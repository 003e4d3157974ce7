/*
 * Gives the null service its identity and leaves its behaviour to Service_abstract: messages and
 * deletion are passed straight on, and both name getters return the same string.
 */
#include "VtlService/VtlServiceNull.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

const std::string ServiceNull::TYPENAME = "ServiceNull";
IObjectPtr ServiceNull::fSingletonObj;

namespace {
const std::string& serviceNullName()
{
    // Built on the first call, so the name is ready whatever the order in which source files
    // initialise their statics.
    static const std::string name = "net.vantrel.service.null";
    return name;
}
} // namespace

ServiceNull::ServiceNull() {}

ServiceNull::~ServiceNull() {}

VTL_DEFINE_SINGLETON_SERVICE_FACTORY(ServiceNull, serviceNull)

void ServiceNull::deleter(ServiceNull* service) { Service_abstract::deleter(service); }

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(ServiceNull, Factory, factory)

// Nothing beyond the event every service fires.
bool ServiceNull::receiveMessage(ConstIObjectPtr messageObj) { return Service_abstract::receiveMessage(messageObj); }

const std::string& ServiceNull::getName() const { return serviceNullName(); }

const std::string& ServiceNull::getServiceName() const { return serviceNullName(); }

const std::string& ServiceNull::typeName() const { return TYPENAME; }

} // namespace Vtl
