#include "VtlService/VtlServicePing.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"

namespace Vtl {

const std::string ServicePing::TYPENAME = "ServicePing";
IObjectPtr ServicePing::fSingletonObj;

namespace {
const std::string& servicePingName() {
    static const std::string name = "net.vantrel.service.ping";
    return name;
}
} // namespace

ServicePing::ServicePing(const std::string& name) : fName(name) {}

ServicePing::~ServicePing() {}

IObjectPtr ServicePing::factory() {
    IObjectPtr retVal;
    VTL_TRY
        if (fSingletonObj) {
            retVal = fSingletonObj;
            break;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        std::shared_ptr<ServicePing> servicePing(new ServicePing(servicePingName()), ServicePing::deleter);
        SANITY_CHECK(Object::registerObjectID(servicePing));
        SANITY_CHECK(servicePing->attachToParent(internalCoordinator));
        fSingletonObj = servicePing;
        retVal = fSingletonObj;
    VTL_CATCH
    return retVal;
}

void ServicePing::deleter(ServicePing* service) { Service_abstract::deleter(service); }

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(ServicePing, Factory, factory)

// Echoes the payload to the sender whatever the operation code, except a reply: a sender address
// comes from the peer, and a message naming another ping service as its sender would otherwise
// make the two answer each other for ever. The coordinator routes the reply later; the message
// factory puts this service's own address in as the sender.
bool ServicePing::receiveMessage(ConstIObjectPtr messageObj) {
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Service_abstract::receiveMessage(messageObj));
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        if (message->getOpCode() == OpCode::PING_REPLY) {
            retVal = true;
            break;
        }
        ASSIGN_CONST_TYPED(IAddress, senderAddress, message->getSenderAddressObj());
        const std::string& messageStrReceived = message->getPayloadStr();
        ASSIGN_CONST_TYPED(IMessage, pingMessage, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( shared_from_this(), senderAddress, OpCode::PING_REPLY, messageStrReceived));
        SANITY_CHECK(internalCoordinator->queueMessage(pingMessage));
        retVal = true;
    VTL_CATCH
    return retVal;
}

const std::string& ServicePing::getName() const { return fName; }

const std::string& ServicePing::getServiceName() const { return servicePingName(); }

const std::string& ServicePing::typeName() const { return TYPENAME; }

} // namespace Vtl
