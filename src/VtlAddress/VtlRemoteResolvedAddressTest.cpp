/*
 * Tests the GUID-pair factory with GUIDs of this process and checks what the resulting addresses
 * report. classTest runs the type name and default factory checks first, then
 * classTest_factoryFromGUIDs, which passes each address it makes to
 * objectTest_isRemoteResolvedAddress. A failed step ends the run with false, because retVal turns
 * true only at the end of each method.
 */
#include "VtlAddress/VtlRemoteResolvedAddressTest.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlService/VtlServiceNull.h"

namespace Vtl {

VTL_ADDRESS_CLASS_TEST(RemoteResolvedAddressTest, RemoteResolvedAddress)

bool RemoteResolvedAddressTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_factory());
        SANITY_CHECK(classTest_factoryFromGUIDs());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Works through interfaces only and never names the concrete class, so the LocalResolvedAddress
// objects that the factory may return can pass it too.
bool RemoteResolvedAddressTest::objectTest_isRemoteResolvedAddress(ConstIObjectPtr addressObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IAddress, address, addressObj);
        ASSIGN_CONST_TYPED(IData, data, addressObj);
        ASSIGN_CONST_TYPED(IGUIDAddress, guidAddress, addressObj);
        ASSIGN_CONST_TYPED(IHostNameAddress, hostNameAddress, addressObj);
        ASSIGN_TYPED(InternalCoordinator, internalCoordinator, InternalCoordinator::factory());
        // A null upstream GUID names no coordinator: nothing more is required, and the coordinator
        // is not asked (it would log a failed check for it).
        GUID upstreamCoordinatorGUID = guidAddress->getUpstreamCoordinatorGUID();
        // A GUID that the coordinator does not recognise is accepted without a host name, since
        // there is nothing to learn the name from.
        if (upstreamCoordinatorGUID && internalCoordinator->isValidUpstreamCoordinatorGUID(upstreamCoordinatorGUID)) {
            SANITY_CHECK(! hostNameAddress->getHostName().empty());
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool RemoteResolvedAddressTest::classTest_factoryFromGUIDs()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(InternalCoordinator, internalCoordinator, InternalCoordinator::factory());
        // The service object is held until the end of the block, so it outlives the checks made on
        // its address.
        ASSIGN_TYPED(IService, serviceNull, ServiceNull::factory());
        GUID serviceNullGUID = nullptr;
        ASSIGN(serviceNullGUID, serviceNull->createGUID());

        // This coordinator's host is local, so the remote factory gives local resolved addresses.
        ASSIGN_TYPED(IAddress, address, RemoteResolvedAddress::factoryFromGUIDs(serviceNullGUID, internalCoordinator->createGUID()));
        SANITY_CHECK(objectTest_isRemoteResolvedAddress(address));

        // Addressed and upstream GUID are the same here, which makes this the address of the
        // coordinator itself.
        ASSIGN_TYPED(IAddress, coordinatorAddresss,
                     RemoteResolvedAddress::factoryFromGUIDs(internalCoordinator->createGUID(), internalCoordinator->createGUID()));
        SANITY_CHECK(objectTest_isRemoteResolvedAddress(coordinatorAddresss));
        SANITY_CHECK(coordinatorAddresss->isInternalCoordinatorAddress());
        // Both addresses share the upstream GUID and differ only in the addressed one, so this
        // pair of checks shows that the addressed GUID decides.
        SANITY_CHECK(! address->isInternalCoordinatorAddress());
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
