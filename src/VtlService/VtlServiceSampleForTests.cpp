/*
 * Gives tests an echo service built on Service_abstract. The factory makes the object, registers
 * it and attaches it to the given parent; messages that reach it are then answered by the
 * receiveMessage that the echo macro defines, with the filter above it letting every operation
 * code through.
 */
#include "VtlService/VtlServiceSampleForTests.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"

namespace Vtl {

const std::string ServiceSampleForTests::TYPENAME = "ServiceSampleForTests";

ServiceSampleForTests::ServiceSampleForTests(const std::string& name) : fName(name) {}

ServiceSampleForTests::~ServiceSampleForTests() {}

IObjectPtr ServiceSampleForTests::factoryFromParentName(IObjectPtr parentObj, const std::string& name)
{
    IObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<ServiceSampleForTests> serviceSampleForTests(new ServiceSampleForTests(name),
                                                                     ServiceSampleForTests::deleter);
        // Comes before attaching, since the parent's service cycle looks its children up by ID
        // through Object::getObjectFromID.
        SANITY_CHECK(Object::registerObjectID(serviceSampleForTests));
        SANITY_CHECK(serviceSampleForTests->attachToParent(parentObj));
        // Set only when both steps worked; after a failure the caller gets null and the local
        // pointer releases the object through deleter.
        retVal = serviceSampleForTests;
    VTL_CATCH
    return retVal;
}

void ServiceSampleForTests::deleter(ServiceSampleForTests* service) { Service_abstract::deleter(service); }

bool ServiceSampleForTests::registerDeregisterClass(RegisterDeregister registerDeregister)
{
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

namespace {

// Answers everything, replies included.
bool answersOpCode(OpCode) { return true; }

} // namespace

VTL_DEFINE_ECHO_RECEIVE_MESSAGE(ServiceSampleForTests, OpCode::PING, answersOpCode)

const std::string& ServiceSampleForTests::getName() const { return fName; }

const std::string& ServiceSampleForTests::getServiceName() const
{
    static const std::string serviceName = "net.vantrel.service.test.sample";
    return serviceName;
}

const std::string& ServiceSampleForTests::typeName() const { return TYPENAME; }

} // namespace Vtl
