#include "VtlService/VtlServiceNullTest.h"

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlService/VtlServiceNull.h"

namespace Vtl {

const std::string ServiceNullTest::TEST_NAME = "ServiceNullTest";
const std::string ServiceNullTest::CLASS_TYPENAME = "ServiceNull";
TestPtr ServiceNullTest::fSingleton;

TestPtr ServiceNullTest::factory()
{
    VTL_TRY
        if (!fSingleton) {
            fSingleton = TestPtr(new ServiceNullTest());
        }
    VTL_CATCH
    return fSingleton;
}

bool ServiceNullTest::classTest()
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

bool ServiceNullTest::classTest_verifyTypeNames()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ServiceNull::TYPENAME == ServiceNullTest::CLASS_TYPENAME);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceNullTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IService, serviceNull, ServiceNull::factory());
        ConstIObjectPtr serviceNullObj = serviceNull;
        SANITY_CHECK(objectTest(serviceNullObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceNullTest::objectTest(ConstIObjectPtr serviceNullObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        SANITY_CHECK(ServiceTest_abstract::objectTest(serviceNullObj));
        SANITY_CHECK(objectTest_isServiceNull(serviceNullObj));
        SANITY_CHECK(objectTest_isSingleton(serviceNullObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceNullTest::objectTest_isServiceNull(ConstIObjectPtr serviceNullObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(std::dynamic_pointer_cast<const IService>(serviceNullObj));
        SANITY_CHECK(serviceNullObj->typeName() == ServiceNull::TYPENAME);
        std::shared_ptr<const ServiceNull> serviceNull = std::dynamic_pointer_cast<const ServiceNull>(serviceNullObj);
        SANITY_CHECK(serviceNull);
        SANITY_CHECK(serviceNull->getName() == "net.vantrel.service." "null");
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceNullTest::objectTest_isSingleton(ConstIObjectPtr serviceNullObj)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<IService> singleton = std::dynamic_pointer_cast<IService>(ServiceNull::factory());
        SANITY_CHECK(singleton.get() == serviceNullObj.get());
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        SANITY_CHECK(internalCoordinator->ownsChild(serviceNullObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
