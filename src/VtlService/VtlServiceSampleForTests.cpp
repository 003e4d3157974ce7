#include "VtlService/VtlServiceSampleForTests.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"

namespace Vtl {

const std::string ServiceSampleForTests::TYPENAME = "ServiceSampleForTests";

ServiceSampleForTests::ServiceSampleForTests(const std::string& name) : fName(name) {}

ServiceSampleForTests::~ServiceSampleForTests() {}

IObjectPtr ServiceSampleForTests::factoryFromParentName(IObjectPtr parentObj, const std::string& name) {
    IObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<ServiceSampleForTests> serviceSampleForTests(new ServiceSampleForTests(name),
                                                                     ServiceSampleForTests::deleter);
        SANITY_CHECK(Object::registerObjectID(serviceSampleForTests));
        SANITY_CHECK(serviceSampleForTests->attachToParent(parentObj));
        retVal = serviceSampleForTests;
    VTL_CATCH
    return retVal;
}

void ServiceSampleForTests::deleter(ServiceSampleForTests* service) { Service_abstract::deleter(service); }

bool ServiceSampleForTests::registerDeregisterClass(RegisterDeregister registerDeregister) {
    bool retVal = false;
    VTL_TRY
        if (registerDeregister != RegisterDeregister::REGISTER &&
            registerDeregister != RegisterDeregister::DEREGISTER) {
            LOG_ERROR("no registerDeregister");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceSampleForTests::receiveMessage(ConstIObjectPtr messageObj) {
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Service_abstract::receiveMessage(messageObj));
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        ASSIGN_CONST_TYPED(IAddress, senderAddress, message->getSenderAddressObj());
        const std::string& messageStrReceived = message->getPayloadStr();
        ASSIGN_CONST_TYPED(IMessage, pingMessage, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( shared_from_this(), senderAddress, OpCode::PING, messageStrReceived));
        SANITY_CHECK(internalCoordinator->queueMessage(pingMessage));
        retVal = true;
    VTL_CATCH
    return retVal;
}

const std::string& ServiceSampleForTests::getName() const { return fName; }

const std::string& ServiceSampleForTests::getServiceName() const {
    static const std::string serviceName = "net.vantrel.service.test.sample";
    return serviceName;
}

const std::string& ServiceSampleForTests::typeName() const { return TYPENAME; }

} // namespace Vtl
