#include "VtlService/VtlServicePing.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"

namespace Vtl {

const std::string ServicePing::TYPENAME = "ServicePing";
IObjectPtr ServicePing::fSingletonObj;

namespace {
const std::string& servicePingName()
{
    static const std::string name = "net.vantrel.service.ping";
    return name;
}
} // namespace

ServicePing::ServicePing(const std::string& name) : fName(name) {}

ServicePing::~ServicePing() {}

VTL_DEFINE_SINGLETON_SERVICE_FACTORY(ServicePing, servicePing, servicePingName())

void ServicePing::deleter(ServicePing* service) { Service_abstract::deleter(service); }

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(ServicePing, Factory, factory)

namespace {

// Every operation code is answered except a reply: a sender address comes from the peer, and a
// message naming another ping service as its sender would otherwise make the two answer each
// other for ever.
bool answersOpCode(OpCode opCode) { return opCode != OpCode::PING_REPLY; }

} // namespace

VTL_DEFINE_ECHO_RECEIVE_MESSAGE(ServicePing, OpCode::PING_REPLY, answersOpCode)

const std::string& ServicePing::getName() const { return fName; }

const std::string& ServicePing::getServiceName() const { return servicePingName(); }

const std::string& ServicePing::typeName() const { return TYPENAME; }

} // namespace Vtl
