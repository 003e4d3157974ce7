/*
 * Checks that different ways of naming the same object agree: by index list, by coordinator name,
 * by host name and by GUIDs. Addresses are built through the factories or parsed from URL text,
 * then compared with each other, with their expected URL text and with the GUID pairs they resolve
 * to. The first group, about services of this coordinator, yields the reference addresses that
 * later groups are measured against, so it has to run first. Names and GUIDs that match nothing
 * are taken through the same steps to pin down how resolution fails.
 */
#include "VtlAddress/VtlAddressTest.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlService/VtlServiceNull.h"

namespace Vtl {

VTL_TEST_FACTORY(AddressTest)

bool AddressTest::test()
{
    // Starts as false and becomes true only after the check below has completed, so leaving the
    // block early reports failure.
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(test_addressConversions());
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

// The main coordinator's name.
const std::string M = "net.vantrel.coordinator.main";
// A host name that is not local: nothing registers it, and it is never looked up.
const std::string H = "remote.vantrel.test";

// Both GUIDs of the two addresses are the same interned GUIDs.
bool haveSameGUIDs(const std::shared_ptr<const IGUIDAddress>& address, const std::shared_ptr<const IGUIDAddress>& other)
{
    // A null on either side gives false, so a resolution that produced nothing fails the check
    // instead of being dereferenced. Since the GUIDs are interned, comparing the handles is enough
    // and no text is compared. The class of the two addresses plays no part, which lets a result
    // reached through a host name be matched with one reached through an index list.
    return address && other && address->getAddressedGUID() == other->getAddressedGUID() &&
           address->getUpstreamCoordinatorGUID() == other->getUpstreamCoordinatorGUID();
}

std::string U(GUID guid)
{
    // Produces the uppercase dashed form that getAsURL() is expected to write for resolved
    // addresses, so the same helper serves for building a URL to parse and for the text to compare
    // with. A null GUID gives an empty string rather than a dereference.
    return guid ? guid->toString(GUIDStringFormat::UPPERCASE_DASHED) : std::string();
}

} // namespace

// Works through the address forms in turn: index list, coordinator name, GUIDs, local host name,
// foreign host name, and GUIDs through the remote factory. Within a group an address is typically
// compared with itself, parsed back from a URL and resolved. The results are held against
// addressInternalCoordinator1, addressServiceNull1 and their resolved forms from the first group,
// so those variables must stay ahead of the rest.
bool AddressTest::test_addressConversions()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OTHER_TEST;
        // The name of the coordinator in this process, which need not be the main one. Checks
        // built on it hold in whichever coordinator runs the test, while those that rely on an
        // empty coordinator name in a URL, or on the main coordinator's name with a local host,
        // need the condition below.
        const std::string C = InternalCoordinator::getCoordinatorName();
        // Comparisons that hold only where this coordinator is the main one.
        const bool isMainCoordinator = InternalCoordinator::isMainCoordinator();
        // Shared by the URL parses below: each one hands back here the part of the URL that
        // follows the address. Check it straight after the parse it belongs to, before the next
        // parse replaces it.
        std::string addressTail;

        // The checks below expect this instance at index 0 of net.vantrel.service.null and nothing
        // at index 1. Creating another ServiceNull that takes index 1 during the test would make
        // the "NonExisting" addresses resolve and their checks fail.
        ASSIGN_TYPED(ServiceNull, serviceNull, ServiceNull::factory());
        ASSIGN_TYPED(InternalCoordinator, internalCoordinator, InternalCoordinator::factory());
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        GUID serviceNullGUID = nullptr;
        ASSIGN(serviceNullGUID, serviceNull->createGUID());
        GUID randomGUID = nullptr;
        // Stands for a GUID that belongs to no object or coordinator here. It is used below both
        // as the addressed GUID and as the upstream coordinator GUID, to test each half of the
        // pair separately.
        ASSIGN(randomGUID, GUIDClass::randomFactory());
        const GUID coordGUID = internalCoordinatorGUID;
        // Not a null handle: this is the GUID of the ServiceNull instance, under a shorter name
        // for the URL checks.
        const GUID nullGUID = serviceNullGUID;

        // Services of this coordinator by index list.
        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator1, InternalAddress::factoryFromIndices(""));
        SANITY_CHECK(*addressInternalCoordinator1 == *addressInternalCoordinator1);
        // With host, coordinator name and index list all empty, only the scheme and the separating
        // slashes remain.
        SANITY_CHECK(addressInternalCoordinator1->getAsURL() == "vtl:////");

        // A double slash ends the address and starts the tail. Here nothing but empty parts stands
        // before it, so the parse gives the address of a coordinator itself and leaves "tail"
        // over.
        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator1u,
                           Address_abstract::factoryFromURL("vtl://///tail", addressTail));
        SANITY_CHECK(addressTail == "tail");
        if (isMainCoordinator) {
            SANITY_CHECK(*addressInternalCoordinator1u == *addressInternalCoordinator1);
        }
        // Outside the condition on purpose: the text form leaves the coordinator name out whether
        // or not this coordinator is the main one, although equality with the index-list address
        // is expected only in the main one.
        SANITY_CHECK(addressInternalCoordinator1u->getAsURL() == "vtl:////");

        ASSIGN_CONST_TYPED(IGUIDAddress, addressInternalCoordinatorResolved1, addressInternalCoordinator1->resolved());
        SANITY_CHECK(addressInternalCoordinatorResolved1->getAddressedGUID() == internalCoordinatorGUID);
        // A coordinator counts as its own upstream coordinator, so both halves of its GUID pair
        // are the same.
        SANITY_CHECK(addressInternalCoordinatorResolved1->getUpstreamCoordinatorGUID() == internalCoordinatorGUID);

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull1, InternalAddress::factoryFromIndices("net.vantrel.service.null/0"));
        SANITY_CHECK(*addressServiceNull1 == *addressServiceNull1);
        SANITY_CHECK(addressServiceNull1->getAsURL() == "vtl:////net.vantrel.service.null/0");

        // The URL gives no index after the service name, and the result must equal the address
        // made with "/0": a missing index means 0.
        ASSIGN_CONST_TYPED(IAddress, addressServiceNull1u,
                           Address_abstract::factoryFromURL("vtl:////net.vantrel.service.null//tail", addressTail));
        SANITY_CHECK(addressTail == "tail");
        if (isMainCoordinator) {
            SANITY_CHECK(*addressServiceNull1u == *addressServiceNull1);
        }

        ASSIGN_CONST_TYPED(IGUIDAddress, addressServiceNullResolved1g, addressServiceNull1->resolved());
        SANITY_CHECK(addressServiceNullResolved1g->getAddressedGUID() == nullGUID);
        SANITY_CHECK(addressServiceNullResolved1g->getUpstreamCoordinatorGUID() == coordGUID);
        // The same resolved address is kept under two interfaces: IGUIDAddress gives access to the
        // GUIDs, while IAddress is what the comparison with the parsed address below uses.
        ASSIGN_CONST_TYPED(IAddress, addressServiceNullResolved1, addressServiceNullResolved1g);

        // In the GUID form the coordinator comes first and the addressed object second, the
        // reverse of the argument order of factoryFromGUIDs(). A single slash is enough before the
        // tail here, so "tail2/tail3" comes back whole, inner slash included.
        ASSIGN_CONST_TYPED(IAddress, addressServiceNullResolved1u,
                           Address_abstract::factoryFromURL("vtl://" + U(coordGUID) + "/" + U(nullGUID) + "/tail2/tail3",
                                                            addressTail));
        SANITY_CHECK(addressTail == "tail2/tail3");
        SANITY_CHECK(*addressServiceNullResolved1u == *addressServiceNullResolved1);
        SANITY_CHECK(addressServiceNullResolved1u->getAsURL() == "vtl://" + U(coordGUID) + "/" + U(nullGUID));

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService1,
                           InternalAddress::factoryFromIndices("net.vantrel.service.null/1"));
        SANITY_CHECK(*addressNonExistingService1 == *addressNonExistingService1);
        // The coordinator is known but has nothing at index 1, so resolving gives null. Compare
        // the unknown coordinator name further down, where resolving gives back an equal address
        // instead.
        SANITY_CHECK(! addressNonExistingService1->resolved());

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService1u,
                           Address_abstract::factoryFromURL("vtl:////net.vantrel.service.null/1//tail4/tail5", addressTail));
        SANITY_CHECK(addressTail == "tail4/tail5");
        if (isMainCoordinator) {
            SANITY_CHECK(*addressNonExistingService1u == *addressNonExistingService1);
        }

        // By coordinator name and index list on this machine.
        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator2,
                           LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(C, ""));
        SANITY_CHECK(*addressInternalCoordinator2 == *addressInternalCoordinator2);
        ASSIGN_CONST_TYPED(IGUIDAddress, addressInternalCoordinatorResolved2, addressInternalCoordinator2->resolved());
        SANITY_CHECK(haveSameGUIDs(addressInternalCoordinatorResolved2, addressInternalCoordinatorResolved1));

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull2,
                           LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(C, "net.vantrel.service.null/0"));
        SANITY_CHECK(*addressServiceNull2 == *addressServiceNull2);
        // An address made by this factory keeps the coordinator name in its text, even when it is
        // the name of this coordinator. Parsing a URL behaves differently, as the next checks
        // show.
        SANITY_CHECK(addressServiceNull2->getAsURL() == "vtl:///" + C + "/net.vantrel.service.null/0");

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull2u,
                           Address_abstract::factoryFromURL("vtl:///" + C + "/net.vantrel.service.null//tail11/", addressTail));
        SANITY_CHECK(addressTail == "tail11");
        SANITY_CHECK(*addressServiceNull2u == *addressServiceNull1);
        SANITY_CHECK(addressServiceNull2u->getAsURL() == "vtl:////net.vantrel.service.null/0");

        ASSIGN_CONST_TYPED(IGUIDAddress, addressServiceNullResolved2, addressServiceNull2->resolved());
        SANITY_CHECK(haveSameGUIDs(addressServiceNullResolved2, addressServiceNullResolved1g));

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService2,
                           LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(C, "net.vantrel.service.null/1"));
        SANITY_CHECK(*addressNonExistingService2 == *addressNonExistingService2);
        SANITY_CHECK(! addressNonExistingService2->resolved());

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService3,
                           LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("SomeCoordinator",
                                                                                     "net.vantrel.service.null/0"));
        SANITY_CHECK(*addressNonExistingService3 == *addressNonExistingService3);
        SANITY_CHECK(addressNonExistingService3->getAsURL() == "vtl:///SomeCoordinator/net.vantrel.service.null/0");

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService3u,
                           Address_abstract::factoryFromURL("vtl:///SomeCoordinator/net.vantrel.service.null/0//tail111/",
                                                            addressTail));
        SANITY_CHECK(addressTail == "tail111");
        // A name other than this coordinator's own is kept by the parse, so the result equals the
        // address made from that name and not an index-list address.
        SANITY_CHECK(*addressNonExistingService3u == *addressNonExistingService3);

        // Held as IAddress, not IGUIDAddress: no GUID is known for this coordinator name, so the
        // outcome is an address equal to the unresolved one rather than null. Callers therefore
        // cannot take a non-null result as proof that the object was found.
        ASSIGN_CONST_TYPED(IAddress, addressNonExistingServiceResolved3, addressNonExistingService3->resolved());
        SANITY_CHECK(*addressNonExistingServiceResolved3 == *addressNonExistingService3);

        // By GUIDs on this machine.
        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator3,
                           LocalResolvedAddress::factoryFromGUIDs(internalCoordinatorGUID, internalCoordinatorGUID));
        ASSIGN_CONST_TYPED(IGUIDAddress, addressInternalCoordinatorResolved3, addressInternalCoordinator3->resolved());
        SANITY_CHECK(haveSameGUIDs(addressInternalCoordinatorResolved3, addressInternalCoordinatorResolved1));

        // The addressed object is the first argument and its upstream coordinator the second.
        // Swapping them would describe a coordinator that sits under a service.
        ASSIGN_CONST_TYPED(IAddress, addressServiceNull3,
                           LocalResolvedAddress::factoryFromGUIDs(serviceNullGUID, internalCoordinatorGUID));
        SANITY_CHECK(*addressServiceNull3 == *addressServiceNull3);
        ASSIGN_CONST_TYPED(IGUIDAddress, addressServiceNullResolved3, addressServiceNull3->resolved());
        SANITY_CHECK(haveSameGUIDs(addressServiceNullResolved3, addressServiceNullResolved1g));

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService4,
                           LocalResolvedAddress::factoryFromGUIDs(randomGUID, internalCoordinatorGUID));
        SANITY_CHECK(*addressNonExistingService4 == *addressNonExistingService4);
        SANITY_CHECK(! addressNonExistingService4->resolved());

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService5,
                           LocalResolvedAddress::factoryFromGUIDs(internalCoordinatorGUID, randomGUID));
        // The addressed GUID is real, but it is paired with a coordinator GUID that matches
        // nothing. Both halves have to fit, and an unknown coordinator GUID gives null, unlike an
        // unknown coordinator name.
        SANITY_CHECK(! addressNonExistingService5->resolved());

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService6,
                           LocalResolvedAddress::factoryFromGUIDs(serviceNullGUID, randomGUID));
        SANITY_CHECK(! addressNonExistingService6->resolved());

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService7, LocalResolvedAddress::factoryFromGUIDs(randomGUID, randomGUID));
        SANITY_CHECK(! addressNonExistingService7->resolved());

        // By coordinator name, index list and a local host name.
        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator5d,
                           RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(M, "", "localhost"));

        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator5du,
                           Address_abstract::factoryFromURL("vtl://localhost/net.vantrel.coordinator.main//tail121/",
                                                            addressTail));
        SANITY_CHECK(addressTail == "tail121");
        if (isMainCoordinator) {
            SANITY_CHECK(*addressInternalCoordinator5du == *addressInternalCoordinator1u);
        }

        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator5,
                           RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(C, "", "localhost"));
        SANITY_CHECK(*addressInternalCoordinator5 == *addressInternalCoordinator5);

        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator5u,
                           Address_abstract::factoryFromURL("vtl://localhost/" + C + "//tail121/", addressTail));
        SANITY_CHECK(addressTail == "tail121");
        // Needs no condition, because the URL carries this coordinator's own name: host and name
        // are both dropped and the index-list address remains.
        SANITY_CHECK(*addressInternalCoordinator5u == *addressInternalCoordinator1);

        ASSIGN_CONST_TYPED(IGUIDAddress, addressInternalCoordinatorResolved5, addressInternalCoordinator5->resolved());
        SANITY_CHECK(haveSameGUIDs(addressInternalCoordinatorResolved5, addressInternalCoordinatorResolved1));

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull5,
                           RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(
                               C, "net.vantrel.service.null/0", "localhost"));
        SANITY_CHECK(*addressServiceNull5 == *addressServiceNull5);
        ASSIGN_CONST_TYPED(IGUIDAddress, addressServiceNullResolved5, addressServiceNull5->resolved());
        SANITY_CHECK(haveSameGUIDs(addressServiceNullResolved5, addressServiceNullResolved1g));

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull5u,
                           Address_abstract::factoryFromURL("vtl://localhost/" + C + "/net.vantrel.service.null/0//tai91/",
                                                            addressTail));
        SANITY_CHECK(addressTail == "tai91");
        SANITY_CHECK(*addressServiceNull5u == *addressServiceNull1);

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService8,
                           RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(
                               "SomeCoordinator", "net.vantrel.service.null/0", "localhost"));
        ASSIGN_CONST_TYPED(IAddress, addressNonExistingServiceResolved8, addressNonExistingService8->resolved());
        // A local host does not help when the coordinator name is unknown: resolving again gives
        // an address equal to the one it started from.
        SANITY_CHECK(*addressNonExistingServiceResolved8 == *addressNonExistingService8);

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService8u,
                           Address_abstract::factoryFromURL(
                               "vtl://localhost/SomeCoordinator/net.vantrel.service.null/0//ta1i91/", addressTail));
        SANITY_CHECK(addressTail == "ta1i91");
        SANITY_CHECK(*addressNonExistingService8u == *addressNonExistingServiceResolved3);

        // The loopback address must be treated just like "localhost", so this repeats the
        // preceding checks with the host given in numbers.
        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator6,
                           RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(C, "", "127.0.0.1"));
        SANITY_CHECK(*addressInternalCoordinator6 == *addressInternalCoordinator6);
        ASSIGN_CONST_TYPED(IGUIDAddress, addressInternalCoordinatorResolved6, addressInternalCoordinator6->resolved());
        SANITY_CHECK(haveSameGUIDs(addressInternalCoordinatorResolved6, addressInternalCoordinatorResolved1));

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull6,
                           RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(
                               C, "net.vantrel.service.null/0", "127.0.0.1"));
        SANITY_CHECK(*addressServiceNull6 == *addressServiceNull6);

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull6u,
                           Address_abstract::factoryFromURL("vtl://127.0.0.1/" + C + "/net.vantrel.service.null/0//xxx/",
                                                            addressTail));
        SANITY_CHECK(addressTail == "xxx");
        SANITY_CHECK(*addressServiceNull6u == *addressServiceNull1);
        // Shows both reductions at once: the loopback host and this coordinator's own name vanish
        // from the text, leaving just the service and its index.
        SANITY_CHECK(addressServiceNull6u->getAsURL() == "vtl:////net.vantrel.service.null/0");

        ASSIGN_CONST_TYPED(IGUIDAddress, addressServiceNullResolved6, addressServiceNull6->resolved());
        SANITY_CHECK(haveSameGUIDs(addressServiceNullResolved6, addressServiceNullResolved1g));

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService9,
                           RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(
                               "SomeCoordinator", "net.vantrel.service.null/0", "127.0.0.1"));
        SANITY_CHECK(*addressNonExistingService9 == *addressNonExistingService9);

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService9u,
                           Address_abstract::factoryFromURL(
                               "vtl://127.0.0.1/SomeCoordinator/net.vantrel.service.null/0//xxx/", addressTail));
        SANITY_CHECK(addressTail == "xxx");
        SANITY_CHECK(*addressNonExistingService9u == *addressNonExistingServiceResolved3);

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingServiceResolved9, addressNonExistingService9->resolved());
        SANITY_CHECK(*addressNonExistingServiceResolved9 == *addressNonExistingService9);

        // By coordinator name, index list and a host name that is not local.
        ASSIGN_CONST_TYPED(IAddress, addressExternalCoordinator7,
                           RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(M, "", H));
        SANITY_CHECK(*addressExternalCoordinator7 == *addressExternalCoordinator7);
        // A host that is not local stays in the text. The index list is empty, so the URL ends
        // with the slash that would come before it.
        SANITY_CHECK(addressExternalCoordinator7->getAsURL() == "vtl://" + H + "/net.vantrel.coordinator.main/");

        ASSIGN_CONST_TYPED(IAddress, addressExternalCoordinator7u,
                           Address_abstract::factoryFromURL("vtl://" + H + "/net.vantrel.coordinator.main//xtx/", addressTail));
        SANITY_CHECK(addressTail == "xtx");
        SANITY_CHECK(*addressExternalCoordinator7u == *addressExternalCoordinator7);

        ASSIGN_CONST_TYPED(IAddress, addressExternalCoordinatorResolved7, addressExternalCoordinator7->resolved());
        // The coordinator name may well be that of this very process, yet the foreign host keeps
        // the address from being taken as local. Resolving gives an equal address, not null and
        // not the local coordinator.
        SANITY_CHECK(*addressExternalCoordinatorResolved7 == *addressExternalCoordinator7);

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull7,
                           RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(
                               M, "net.vantrel.service.null/0", H));
        SANITY_CHECK(*addressServiceNull7 == *addressServiceNull7);

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull7u,
                           Address_abstract::factoryFromURL(
                               "vtl://" + H + "/net.vantrel.coordinator.main/net.vantrel.service.null//xtx/", addressTail));
        SANITY_CHECK(addressTail == "xtx");
        // The missing index counts as 0 for a foreign host too. No main-coordinator condition is
        // needed, since host and coordinator name are both spelled out in the URL and in the
        // factory call.
        SANITY_CHECK(*addressServiceNull7u == *addressServiceNull7);

        ASSIGN_CONST_TYPED(IAddress, addressServiceNullResolved7, addressServiceNull7->resolved());
        SANITY_CHECK(*addressServiceNullResolved7 == *addressServiceNull7);

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService10,
                           RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(
                               "SomeCoordinator", "net.vantrel.service.null/0", H));
        SANITY_CHECK(*addressNonExistingService10 == *addressNonExistingService10);
        ASSIGN_CONST_TYPED(IAddress, addressNonExistingServiceResolved10, addressNonExistingService10->resolved());
        SANITY_CHECK(*addressNonExistingServiceResolved10 == *addressNonExistingService10);

        // By GUIDs through the remote factory: local kinds, since the coordinator's host is local.
        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator8,
                           RemoteResolvedAddress::factoryFromGUIDs(internalCoordinatorGUID, internalCoordinatorGUID));
        SANITY_CHECK(*addressInternalCoordinator8 == *addressInternalCoordinator8);
        ASSIGN_CONST_TYPED(IGUIDAddress, addressInternalCoordinatorResolved8, addressInternalCoordinator8->resolved());
        // The factory used must not influence the outcome: the same GUID pair resolves to the same
        // GUIDs as through LocalResolvedAddress and through the index list.
        SANITY_CHECK(haveSameGUIDs(addressInternalCoordinatorResolved8, addressInternalCoordinatorResolved1));

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull8,
                           RemoteResolvedAddress::factoryFromGUIDs(serviceNullGUID, internalCoordinatorGUID));
        SANITY_CHECK(*addressServiceNull8 == *addressServiceNull8);
        ASSIGN_CONST_TYPED(IGUIDAddress, addressServiceNullResolved8, addressServiceNull8->resolved());
        SANITY_CHECK(haveSameGUIDs(addressServiceNullResolved8, addressServiceNullResolved1g));

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService11,
                           RemoteResolvedAddress::factoryFromGUIDs(randomGUID, internalCoordinatorGUID));
        SANITY_CHECK(! addressNonExistingService11->resolved());

        ASSIGN_CONST_TYPED(IAddress, addressInternalCoordinator9,
                           RemoteResolvedAddress::factoryFromGUIDs(internalCoordinatorGUID, randomGUID));
        // As with the local factory, a coordinator GUID that matches nothing gives null even
        // though the addressed GUID exists in this process. The two checks that follow complete
        // the combinations of real and random GUIDs.
        SANITY_CHECK(! addressInternalCoordinator9->resolved());

        ASSIGN_CONST_TYPED(IAddress, addressServiceNull9, RemoteResolvedAddress::factoryFromGUIDs(serviceNullGUID, randomGUID));
        SANITY_CHECK(! addressServiceNull9->resolved());

        ASSIGN_CONST_TYPED(IAddress, addressNonExistingService12,
                           RemoteResolvedAddress::factoryFromGUIDs(randomGUID, randomGUID));
        SANITY_CHECK(! addressNonExistingService12->resolved());

        // Last statement of the block, so true is returned only when control has passed through
        // the whole sequence above.
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
