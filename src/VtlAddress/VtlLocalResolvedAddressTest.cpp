/*
 * Tests addresses built from GUID pairs, using the internal coordinator and the null service as
 * known objects. classTest runs the class checks in turn. The check of the GUID factory passes
 * both addresses it makes to objectTest_isLocalResolvedAddress for the interface and host name
 * checks, then tests how each one resolves or is classified.
 */
#include "VtlAddress/VtlLocalResolvedAddressTest.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlService/VtlServiceNull.h"

namespace Vtl {

VTL_ADDRESS_CLASS_TEST(LocalResolvedAddressTest, LocalResolvedAddress)

bool LocalResolvedAddressTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_factory());
        SANITY_CHECK(classTest_factoryFromGUIDs());
        SANITY_CHECK(classTest_verifyTypeNames());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The typed assignments are themselves the checks: address, data and guidAddress are not used
// afterwards, only shown to be obtainable from the object.
bool LocalResolvedAddressTest::objectTest_isLocalResolvedAddress(ConstIObjectPtr addressObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IAddress, address, addressObj);
        ASSIGN_CONST_TYPED(IData, data, addressObj);
        ASSIGN_CONST_TYPED(IGUIDAddress, guidAddress, addressObj);
        ASSIGN_CONST_TYPED(IHostNameAddress, hostNameAddress, addressObj);
        SANITY_CHECK(hostNameAddress->getHostName() == "localhost");
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool LocalResolvedAddressTest::classTest_factoryFromGUIDs()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(InternalCoordinator, internalCoordinator, InternalCoordinator::factory());
        ASSIGN_TYPED(IService, serviceNull, ServiceNull::factory());
        GUID serviceNullGUID = nullptr;
        ASSIGN(serviceNullGUID, serviceNull->createGUID());

        ASSIGN_TYPED(IAddress, address, LocalResolvedAddress::factoryFromGUIDs(serviceNullGUID, internalCoordinator->createGUID()));
        SANITY_CHECK(objectTest_isLocalResolvedAddress(address));
        ASSIGN_TYPED(IHostNameAddress, hostNameAddress, address);
        SANITY_CHECK(hostNameAddress->getHostName() == "localhost");

        // Resolving must lead back to the very service whose GUID went into the address, so the
        // two pointers are compared.
        ASSIGN_CONST_TYPED(IService, resolvedService, internalCoordinator->resolveAddress(address));
        SANITY_CHECK(resolvedService == serviceNull);

        // The coordinator's GUID in both places addresses the coordinator itself. The earlier
        // address has the same coordinator GUID but names the service, so it must not count as a
        // coordinator address.
        ASSIGN_TYPED(IAddress, coordinatorAddresss,
                     LocalResolvedAddress::factoryFromGUIDs(internalCoordinator->createGUID(), internalCoordinator->createGUID()));
        SANITY_CHECK(objectTest_isLocalResolvedAddress(coordinatorAddresss));
        SANITY_CHECK(coordinatorAddresss->isInternalCoordinatorAddress());
        SANITY_CHECK(! address->isInternalCoordinatorAddress());
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
