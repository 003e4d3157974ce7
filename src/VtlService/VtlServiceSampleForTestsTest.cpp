/*
 * Checks that a ServiceSampleForTests can be made under the internal coordinator and has the right
 * type. classTest_factory creates the instance, hands it to objectTest and then detaches it, so
 * that it does not stay in the coordinator's tree.
 */
#include "VtlService/VtlServiceSampleForTestsTest.h"

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlService/VtlServiceSampleForTests.h"

namespace Vtl {

VTL_CLASS_TEST_FACTORY(ServiceSampleForTestsTest, ServiceSampleForTests)

bool ServiceSampleForTestsTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_factory());
        SANITY_CHECK(classTest_verifyTypeNames());
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_CLASS_TEST_VERIFY_TYPE_NAMES(ServiceSampleForTestsTest, ServiceSampleForTests)

bool ServiceSampleForTestsTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_TYPED(IService, serviceSampleForTests, ServiceSampleForTests::factoryFromParentName( internalCoordinator, "net.vantrel.service." "test.sample"));
        ConstIObjectPtr serviceSampleForTestsObj = serviceSampleForTests;
        SANITY_CHECK(objectTest(serviceSampleForTestsObj));
        // The parent's child table holds an owning pointer, so without this the sample would live
        // on under the coordinator after the test.
        SANITY_CHECK(serviceSampleForTests->detachFromParent());
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceSampleForTestsTest::objectTest(ConstIObjectPtr serviceSampleForTestsObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        // Calls the type check alone, so an object passes here without having a parent or a
        // particular name.
        SANITY_CHECK(ServiceSampleForTestsTest::objectTest_isServiceSampleForTests(serviceSampleForTestsObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceSampleForTestsTest::objectTest_isServiceSampleForTests(ConstIObjectPtr serviceSampleForTestsObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(std::dynamic_pointer_cast<const IService>(serviceSampleForTestsObj));
        // The name and the class are checked separately: an equal name alone would not prove that
        // the object can be cast to ServiceSampleForTests.
        SANITY_CHECK(serviceSampleForTestsObj->typeName() == ServiceSampleForTests::TYPENAME);
        std::shared_ptr<const ServiceSampleForTests> serviceSampleForTests =
            std::dynamic_pointer_cast<const ServiceSampleForTests>(serviceSampleForTestsObj);
        SANITY_CHECK(serviceSampleForTests);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
