/*
 * Tests InternalAddress against the live coordinator, using a small tree of sample services
 * attached under the null service. classTest builds the tree, runs the sub-tests that resolve
 * addresses into it, and removes it again while checking that its objects are really gone. The
 * member pointers to the services are shared by all these steps, so building must come first and
 * removal last. When a step fails, classTest itself takes the tree down.
 */
#include "VtlAddress/VtlInternalAddressTest.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServiceSampleForTests.h"

namespace Vtl {

VTL_CLASS_TEST_FACTORY(InternalAddressTest, InternalAddress)

bool InternalAddressTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        // The sub-tests on indices and GUIDs resolve paths below "top", so the tree has to stand
        // before they run.
        SANITY_CHECK(makeTestServiceHierarchy());
        SANITY_CHECK(classTest_factory());
        SANITY_CHECK(classTest_factoryFromIndices());
        SANITY_CHECK(classTest_GUIDs());
        SANITY_CHECK(classTest_singletons());
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(removeTestServiceHierarchy());
        retVal = true;
    VTL_CATCH
    if (!retVal) {
        // A failed sub-test must not leave its sample services attached under the null service:
        // later tests count the coordinator's objects and services.
        if (fTopService) {
            // Detaching comes before the resets because the null service would otherwise keep the
            // tree alive after the members let go. The pointer is null if building failed before
            // "top" was made, or if removal had already got past its resets.
            fTopService->detachFromParent();
        }
        fSubSubService1.reset();
        fSubSubService2.reset();
        fSubService1.reset();
        fTopService.reset();
        fSubService2.reset();
        fServiceNull.reset();
    }
    return retVal;
}

// Runs the general object checks first, then those on the interfaces of an address.
bool InternalAddressTest::objectTest(ConstIObjectPtr addressObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ObjectTest_abstract::objectTest(addressObj));
        SANITY_CHECK(objectTest_isInternalAddress(addressObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The casts are the test: each one asks whether the object offers that interface, and the
// variables are not used afterwards. No target is looked up, so it also suits an address whose
// service does not exist.
bool InternalAddressTest::objectTest_isInternalAddress(ConstIObjectPtr addressObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IAddress, address, addressObj);
        ASSIGN_CONST_TYPED(IIndexedAddress, indexedAddress, addressObj);
        ASSIGN_CONST_TYPED(IGUIDAddress, guidAddress, addressObj);
        ASSIGN_CONST_TYPED(ICoordinatorNameAddress, coordinatorAddress, addressObj);
        ASSIGN_CONST_TYPED(IHostNameAddress, hostNameAddress, addressObj);
        ASSIGN_CONST_TYPED(IData, data, addressObj);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Gives 0 for a null pointer, so that IDs can be collected without testing each member first.
size_t InternalAddressTest::getTestServiceID(const IServicePtr& service)
{
    return service ? service->getID() : 0;
}

// Builds "top" under the null service, two children named "subtest" under "top", and "subsub1" and
// "subsub2" under the first of these. That makes five sample services, a number
// removeTestServiceHierarchy relies on, so adding one here means changing the count there.
bool InternalAddressTest::makeTestServiceHierarchy()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(InternalCoordinator, internalCoordinator, InternalCoordinator::factory());
        ASSIGN_TYPED(IService, serviceNull, ServiceNull::factory());
        fServiceNull = serviceNull;
        ASSIGN(fTopService, std::dynamic_pointer_cast<IService>(ServiceSampleForTests::factoryFromParentName(fServiceNull, "top")));
        ASSIGN(fSubService1, std::dynamic_pointer_cast<IService>(ServiceSampleForTests::factoryFromParentName(fTopService, "subtest")));
        // A second child of the same name: index 1 of "subtest".
        ASSIGN(fSubService2, std::dynamic_pointer_cast<IService>(ServiceSampleForTests::factoryFromParentName(fTopService, "subtest")));
        ASSIGN(fSubSubService1,
               std::dynamic_pointer_cast<IService>(ServiceSampleForTests::factoryFromParentName(fSubService1, "subsub1")));
        // Both lowest services hang under fSubService1, so fSubService2 stays without children.
        ASSIGN(fSubSubService2,
               std::dynamic_pointer_cast<IService>(ServiceSampleForTests::factoryFromParentName(fSubService1, "subsub2")));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The address with empty indices goes through the full objectTest, while the addresses made from
// indices get only the interface checks.
bool InternalAddressTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        IObjectPtr addressObj;
        ASSIGN(addressObj, InternalAddress::factory());
        SANITY_CHECK(objectTest(addressObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Covers three addresses that differ only in their last number: 0 and 1 designate the two
// "subtest" children, and 2 lies past the end. It checks how the path is split, which names the
// address reports and what each address resolves to.
bool InternalAddressTest::classTest_factoryFromIndices()
{
    bool retVal = false;
    VTL_TRY
        IObjectPtr addressObj1;
        ASSIGN(addressObj1, InternalAddress::factoryFromIndices("net.vantrel.service.null/0/top/0/subtest/0"));
        IObjectPtr addressObj2;
        ASSIGN(addressObj2, InternalAddress::factoryFromIndices("net.vantrel.service.null/0/top/0/subtest/1"));
        IObjectPtr addressObj3;
        // Creating this address succeeds although "top" has only two children named "subtest"; the
        // missing service shows only when it is resolved.
        ASSIGN(addressObj3, InternalAddress::factoryFromIndices("net.vantrel.service.null/0/top/0/subtest/2"));
        SANITY_CHECK(objectTest_isInternalAddress(addressObj1));
        SANITY_CHECK(objectTest_isInternalAddress(addressObj2));
        SANITY_CHECK(objectTest_isInternalAddress(addressObj3));

        ASSIGN_TYPED(IIndexedAddress, indexedAddress1, addressObj1);
        ASSIGN_TYPED(ICoordinatorNameAddress, coordinatorAddress1, addressObj1);
        ASSIGN_TYPED(IHostNameAddress, hostNameAddress1, addressObj1);
        const StringList& indices = indexedAddress1->getSplitIndices();
        // Three names with a number after each make six parts, and the numbers stay text.
        SANITY_CHECK(indices.size() == 6);
        SANITY_CHECK(indices[0] == "net.vantrel.service.null");
        SANITY_CHECK(indices[1] == "0");
        SANITY_CHECK(indices[2] == "top");
        SANITY_CHECK(indices[3] == "0");
        SANITY_CHECK(indices[4] == "subtest");
        SANITY_CHECK(indices[5] == "0");
        SANITY_CHECK(coordinatorAddress1->getCoordinatorName() == InternalCoordinator::getCoordinatorName());
        // Compared with a fixed text, so the runtime host must report its local host name in
        // exactly this form.
        SANITY_CHECK(hostNameAddress1->getHostName() == "localhost");

        ASSIGN_TYPED(InternalCoordinator, internalCoordinator, InternalCoordinator::factory());
        ASSIGN_CONST_TYPED(IService, resolvedService1, internalCoordinator->resolveAddress(addressObj1));
        ASSIGN_CONST_TYPED(IService, resolvedService2, internalCoordinator->resolveAddress(addressObj2));
        // Kept in a plain pointer because null is the expected result here.
        ConstIObjectPtr resolvedService3 = internalCoordinator->resolveAddress(addressObj3);
        SANITY_CHECK(! resolvedService3);
        // Which of the two children of one name holds index 0 is not fixed.
        if (resolvedService1 == fSubService1) {
            // Whichever child index 0 gave, index 1 must give the other, so two indices that led
            // to the same service would fail the test.
            SANITY_CHECK(resolvedService2 == fSubService2);
        } else if (resolvedService1 == fSubService2) {
            SANITY_CHECK(resolvedService2 == fSubService1);
        } else {
            LOG_ERROR("unexpected resolved service");
            // Leaves with retVal still false, so the sub-test fails.
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Keeps three GUIDs apart: that of the coordinator, that of the addressed service and that of the
// address object itself.
bool InternalAddressTest::classTest_GUIDs()
{
    bool retVal = false;
    VTL_TRY
        IObjectPtr addressObj;
        // Either "subtest" child will do in this test, since the check at the end accepts both.
        ASSIGN(addressObj, InternalAddress::factoryFromIndices("net.vantrel.service.null/0/top/0/subtest/1"));
        ASSIGN_TYPED(IGUIDAddress, guidAddress, addressObj);
        ASSIGN_TYPED(IData, data, addressObj);

        ASSIGN_TYPED(InternalCoordinator, internalCoordinator, InternalCoordinator::factory());
        GUID internalCoordinatorGUID = nullptr;
        // The comparisons below call for the coordinator's GUID again through the addresses, so
        // they hold only if repeated createGUID calls on one object yield the same GUID.
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        ASSIGN_TYPED(IGUIDAddress, internalCoordinatorAddress, internalCoordinator->getAddressObj());
        // The coordinator's own address designates the coordinator, so its addressed GUID is the
        // coordinator's GUID; the service address shares that value only as its upstream GUID.
        SANITY_CHECK(internalCoordinatorAddress->getAddressedGUID() == internalCoordinatorGUID);
        SANITY_CHECK(guidAddress->getUpstreamCoordinatorGUID() == internalCoordinatorGUID);
        SANITY_CHECK(guidAddress->getAddressedGUID() != internalCoordinatorGUID);
        // The address object's own GUID is neither the coordinator's nor the addressed service's.
        SANITY_CHECK(data->createGUID() != internalCoordinatorGUID);
        SANITY_CHECK(data->createGUID() != guidAddress->getAddressedGUID());

        ConstIObjectPtr resolvedService;
        ASSIGN(resolvedService, internalCoordinator->resolveAddress(addressObj));
        // The null tests keep an unset member from counting as a match.
        SANITY_CHECK((fSubService1 && resolvedService == fSubService1) || (fSubService2 && resolvedService == fSubService2));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Reaches the null service in three ways, by its name alone, by its name with "/0" and through
// ServiceNull::factory, and expects the same object each time.
bool InternalAddressTest::classTest_singletons()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(InternalCoordinator, internalCoordinator, InternalCoordinator::factory());
        // A last name without a number means index 0.
        ASSIGN_TYPED(IIndexedAddress, serviceNull1AddressObj, InternalAddress::factoryFromIndices("net.vantrel.service.null"));
        // The address is held by its IIndexedAddress interface, which is not an IObject, so it is
        // cast back before it is resolved.
        ASSIGN_CONST_TYPED(IService, serviceNull1,
                           internalCoordinator->resolveAddress(std::dynamic_pointer_cast<IObject>(serviceNull1AddressObj)));
        ASSIGN_TYPED(IIndexedAddress, serviceNull2AddressObj, InternalAddress::factoryFromIndices("net.vantrel.service.null/0"));
        ASSIGN_CONST_TYPED(IService, serviceNull2,
                           internalCoordinator->resolveAddress(std::dynamic_pointer_cast<IObject>(serviceNull2AddressObj)));
        SANITY_CHECK(serviceNull1->typeName() == ServiceNull::TYPENAME);
        ASSIGN_TYPED(IService, serviceNull, ServiceNull::factory());
        // These compare the objects themselves, so a second ServiceNull of the same type would not
        // pass.
        SANITY_CHECK(serviceNull == serviceNull1);
        SANITY_CHECK(serviceNull == serviceNull2);
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_CLASS_TEST_VERIFY_TYPE_NAMES(InternalAddressTest, InternalAddress)

bool InternalAddressTest::removeTestServiceHierarchy()
{
    bool retVal = false;
    VTL_TRY
        const size_t topServiceID = getTestServiceID(fTopService);
        const size_t subService1ID = getTestServiceID(fSubService1);
        const size_t subService2ID = getTestServiceID(fSubService2);
        const size_t subSubService1ID = getTestServiceID(fSubSubService1);
        const size_t subSubService2ID = getTestServiceID(fSubSubService2);
        // Counts the objects of the whole process, so nothing else may create or destroy one
        // before the second count is taken.
        const size_t numObjectsBefore = Object::getObjectCount();
        // The top service leaves the null service and takes its subtree with it.
        SANITY_CHECK(fTopService->detachFromParent());
        // Each member shares ownership of its service, so one left set would keep that service in
        // the second count.
        fSubSubService1.reset();
        fSubSubService2.reset();
        fSubService1.reset();
        fTopService.reset();
        fSubService2.reset();
        fServiceNull.reset();
        const size_t numObjectsAfter = Object::getObjectCount();
        // The five sample services are gone; the null service, held by the coordinator, is not.
        SANITY_CHECK(numObjectsBefore - 5 == numObjectsAfter);
        // The count alone could come out right by chance, for instance if one service stayed while
        // an unrelated object went away, so each ID is looked up as well.
        SANITY_CHECK(! Object::getObjectFromID(topServiceID));
        SANITY_CHECK(! Object::getObjectFromID(subService1ID));
        SANITY_CHECK(! Object::getObjectFromID(subService2ID));
        SANITY_CHECK(! Object::getObjectFromID(subSubService1ID));
        SANITY_CHECK(! Object::getObjectFromID(subSubService2ID));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
