#include "VtlService/VtlServicePingTest.h"

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlService/VtlServicePing.h"

namespace Vtl {

const std::string ServicePingTest::TEST_NAME = "ServicePingTest";
const std::string ServicePingTest::CLASS_TYPENAME = "ServicePing";
TestPtr ServicePingTest::fSingleton;

TestPtr ServicePingTest::factory()
{
    VTL_TRY
        if (!fSingleton) {
            fSingleton = TestPtr(new ServicePingTest());
        }
    VTL_CATCH
    return fSingleton;
}

bool ServicePingTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_factory());
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServicePingTest::classTest_verifyTypeNames()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ServicePing::TYPENAME == ServicePingTest::CLASS_TYPENAME);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServicePingTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IService, servicePing, ServicePing::factory());
        ConstIObjectPtr servicePingObj = servicePing;
        SANITY_CHECK(objectTest(servicePingObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServicePingTest::objectTest(ConstIObjectPtr servicePingObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        SANITY_CHECK(ServiceTest_abstract::objectTest(servicePingObj));
        SANITY_CHECK(objectTest_isServicePing(servicePingObj));
        SANITY_CHECK(objectTest_isSingleton(servicePingObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServicePingTest::objectTest_isServicePing(ConstIObjectPtr servicePingObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(std::dynamic_pointer_cast<const IService>(servicePingObj));
        SANITY_CHECK(servicePingObj->typeName() == ServicePing::TYPENAME);
        std::shared_ptr<const ServicePing> servicePing = std::dynamic_pointer_cast<const ServicePing>(servicePingObj);
        SANITY_CHECK(servicePing);
        SANITY_CHECK(servicePing->getName() == "net.vantrel.service." "ping");
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServicePingTest::objectTest_isSingleton(ConstIObjectPtr servicePingObj)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<IService> singleton = std::dynamic_pointer_cast<IService>(ServicePing::factory());
        SANITY_CHECK(singleton.get() == servicePingObj.get());
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        SANITY_CHECK(internalCoordinator->ownsChild(servicePingObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
