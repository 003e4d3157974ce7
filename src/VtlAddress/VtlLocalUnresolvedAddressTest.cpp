/*
 * Tests addresses built from a coordinator name and an index string. classTest runs the class
 * checks in turn, and the check of the factory passes each address it makes to
 * objectTest_isLocalUnresolvedAddress before looking at its name, indices and kind. No address is
 * resolved here, so the coordinator and service names used need not exist.
 */
#include "VtlAddress/VtlLocalUnresolvedAddressTest.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

VTL_ADDRESS_CLASS_TEST(LocalUnresolvedAddressTest, LocalUnresolvedAddress)

bool LocalUnresolvedAddressTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_factory());
        SANITY_CHECK(classTest_factoryFromCoordinatorNameIndices());
        SANITY_CHECK(classTest_verifyTypeNames());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Most of the typed assignments serve only to show that the object offers the interface. The host
// name is the one value read, and it must be exactly "localhost", so the check depends on the
// local host name that the runtime host reports.
bool LocalUnresolvedAddressTest::objectTest_isLocalUnresolvedAddress(ConstIObjectPtr addressObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IAddress, address, addressObj);
        ASSIGN_CONST_TYPED(IData, data, addressObj);
        ASSIGN_CONST_TYPED(IHostNameAddress, hostNameAddress, addressObj);
        ASSIGN_CONST_TYPED(ICoordinatorNameAddress, coordinatorAddress, addressObj);
        ASSIGN_CONST_TYPED(IIndexedAddress, indexedAddress, addressObj);
        SANITY_CHECK(hostNameAddress->getHostName() == "localhost");
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool LocalUnresolvedAddressTest::classTest_factoryFromCoordinatorNameIndices()
{
    bool retVal = false;
    VTL_TRY
        const std::string& C = InternalCoordinator::getCoordinatorName();

        // The index string splits at the slashes into four parts, and the numbers stay strings.
        // The name must come back unchanged, which holds only while no shorthand is defined for
        // it.
        ASSIGN_TYPED(IAddress, address,
                     LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("TestCoordinator", "SomeService/0/SomeClass/1"));
        ASSIGN_TYPED(ICoordinatorNameAddress, coordinatorAddress, address);
        ASSIGN_TYPED(IHostNameAddress, hostNameAddress, address);
        ASSIGN_TYPED(IIndexedAddress, indexedAddress, address);
        SANITY_CHECK(objectTest_isLocalUnresolvedAddress(address));
        SANITY_CHECK(coordinatorAddress->getCoordinatorName() == "TestCoordinator");
        const StringList& indices = indexedAddress->getSplitIndices();
        SANITY_CHECK(indices.size() == 4);
        SANITY_CHECK(indices[0] == "SomeService");
        SANITY_CHECK(indices[1] == "0");
        SANITY_CHECK(indices[2] == "SomeClass");
        SANITY_CHECK(indices[3] == "1");
        SANITY_CHECK(hostNameAddress->getHostName() == "localhost");

        // This coordinator's name with no indices is the address of the coordinator itself.
        ASSIGN_TYPED(IAddress, address2, LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(C, ""));
        SANITY_CHECK(objectTest_isLocalUnresolvedAddress(address2));
        SANITY_CHECK(address2->isInternalCoordinatorAddress());

        // One index is enough to turn the same coordinator name into the address of a service, so
        // only the indices separate this case from the one before.
        ASSIGN_TYPED(IAddress, address3, LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(C, "net.vantrel.service.null"));
        SANITY_CHECK(objectTest_isLocalUnresolvedAddress(address3));
        SANITY_CHECK(! address3->isInternalCoordinatorAddress());

        ASSIGN_TYPED(ICoordinatorNameAddress, coordinatorAddress2, address2);
        SANITY_CHECK(coordinatorAddress2->getCoordinatorName() == C);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
