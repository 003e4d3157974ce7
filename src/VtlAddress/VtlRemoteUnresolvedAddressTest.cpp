/*
 * Tests the factory that takes a coordinator name, indices and a host name, once with a foreign
 * host and twice with "localhost". Each address goes through objectTest_isRemoteUnresolvedAddress,
 * which asks for the expected interfaces and a host name, and is then checked for the values
 * particular to its case. The checks run in sequence, and the first failure leaves the method's
 * result false.
 */
#include "VtlAddress/VtlRemoteUnresolvedAddressTest.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

VTL_ADDRESS_CLASS_TEST(RemoteUnresolvedAddressTest, RemoteUnresolvedAddress)

bool RemoteUnresolvedAddressTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_factory());
        SANITY_CHECK(classTest_factoryFromCoordinatorNameIndicesHostName());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The concrete class is not looked at, so the local addresses that the factory makes for
// "localhost" are held to the same rules as the remote ones.
bool RemoteUnresolvedAddressTest::objectTest_isRemoteUnresolvedAddress(ConstIObjectPtr addressObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IAddress, address, addressObj);
        ASSIGN_CONST_TYPED(IData, data, addressObj);
        ASSIGN_CONST_TYPED(IHostNameAddress, hostNameAddress, addressObj);
        ASSIGN_CONST_TYPED(ICoordinatorNameAddress, coordinatorAddress, addressObj);
        ASSIGN_CONST_TYPED(IIndexedAddress, indexedAddress, addressObj);
        // Holds for local addresses too, so they must report a host name although the factory
        // passes them none.
        SANITY_CHECK(! hostNameAddress->getHostName().empty());
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

// A host name that is not local: nothing registers it, and it is never looked up.
const std::string H2 = "remote2.vantrel.test";

} // namespace

bool RemoteUnresolvedAddressTest::classTest_factoryFromCoordinatorNameIndicesHostName()
{
    bool retVal = false;
    VTL_TRY
        const std::string& C = InternalCoordinator::getCoordinatorName();

        // A foreign host keeps the factory on its remote branch, where the three texts are stored
        // as given; the checks below expect them back unchanged.
        ASSIGN_TYPED(IAddress, address,
                     RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName("TestCoordinator",
                                                                                        "SomeService/0/SomeClass/1", H2));
        ASSIGN_TYPED(ICoordinatorNameAddress, coordinatorAddress, address);
        ASSIGN_TYPED(IHostNameAddress, hostNameAddress, address);
        ASSIGN_TYPED(IIndexedAddress, indexedAddress, address);
        SANITY_CHECK(objectTest_isRemoteUnresolvedAddress(address));
        SANITY_CHECK(coordinatorAddress->getCoordinatorName() == "TestCoordinator");
        const StringList& indices = indexedAddress->getSplitIndices();
        // Three slashes separate four parts. The numbers stay text, so they are compared with "0"
        // and "1" as strings.
        SANITY_CHECK(indices.size() == 4);
        SANITY_CHECK(indices[0] == "SomeService");
        SANITY_CHECK(indices[1] == "0");
        SANITY_CHECK(indices[2] == "SomeClass");
        SANITY_CHECK(indices[3] == "1");
        SANITY_CHECK(hostNameAddress->getHostName() == H2);

        // Own coordinator, local host and no indices: together these make the address of the
        // coordinator itself.
        ASSIGN_TYPED(IAddress, address2, RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(C, "", "localhost"));
        SANITY_CHECK(objectTest_isRemoteUnresolvedAddress(address2));
        SANITY_CHECK(address2->isInternalCoordinatorAddress());

        ASSIGN_TYPED(IAddress, address3,
                     RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(C, "net.vantrel.service.null",
                                                                                        "localhost"));
        SANITY_CHECK(objectTest_isRemoteUnresolvedAddress(address3));
        // Differs from address2 only in its index, which is enough to make it the address of a
        // service and no longer that of the coordinator.
        SANITY_CHECK(! address3->isInternalCoordinatorAddress());

        ASSIGN_TYPED(ICoordinatorNameAddress, coordinatorAddress2, address2);
        ASSIGN_TYPED(IHostNameAddress, hostNameAddress2, address2);
        SANITY_CHECK(coordinatorAddress2->getCoordinatorName() == C);
        // Asks whether the name is local instead of comparing it with "localhost", since a local
        // address may report another name for the same host.
        SANITY_CHECK(InternalCoordinator::isLocalHost(hostNameAddress2->getHostName()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
