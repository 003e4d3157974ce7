/*
 * Checks how vtl addresses print as URLs, serialize, compare and resolve, and how the coordinator
 * learns other coordinators from the addresses of message senders. Addresses come either from the
 * factories, which may pick another kind than the one asked for, or from serialized text, which
 * keeps the kind it names; several tests depend on that difference. What an address reports rests
 * on shared state: the coordinator that the fixture makes, the host table, the shorthand maps and
 * the default engine, so a test sets these up before it asks. Captured log text is part of the
 * expectations, both where a failure must be reported and where a lookup must stay silent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#if defined(__SANITIZE_ADDRESS__)
// Declared by hand because the function comes with the address sanitizer's runtime. The
// declaration and its use in memoryInUse() stand under the same condition, since a build without
// the sanitizer would have nothing to link against.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlData/VtlDataString.h"
#include "VtlData/VtlIni.h"
#include "VtlService/VtlServiceSampleForTests.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// The name the coordinator under test must report. SetUp checks it first, because nearly every
// expected URL and text below is built from it.
const std::string OWN = "net.vantrel.coordinator.main";

// Gives each test a coordinator made by its own SetUp, with the GUID that expected texts need, and
// a way to teach that coordinator about others.
class Addresses : public ::testing::Test {
protected:
    // The ASSERTs matter here: a fatal failure in SetUp makes GoogleTest skip the test body, so
    // the tests can use coordinator without checking it again.
    void SetUp() override
    {
        VtlTest::registerMessagingClasses();
        VtlTest::registerLoopBackHostNames();
        coordinatorObj = InternalCoordinator::factory();
        coordinator = std::dynamic_pointer_cast<InternalCoordinator>(coordinatorObj);
        ASSERT_TRUE(coordinator);
        ownGUID = coordinator->createGUID();
        ASSERT_EQ(InternalCoordinator::getCoordinatorName(), OWN);
    }

    // Makes the coordinator learn a coordinator on a host, as a message from one of its services
    // teaches it; returns the coordinator's GUID.
    GUID learnCoordinator(const std::string& hostName, const std::string& coordinatorName)
    {
        // A random GUID per call, so two learnt coordinators in one test stay apart. The sender
        // goes through text because that form carries the coordinator and host names along with
        // the GUIDs: addressed GUID, upstream GUID, coordinator name, host name, one per line.
        GUID upstream = GUIDClass::randomFactory();
        auto sender = std::dynamic_pointer_cast<RemoteResolvedAddress>(
            Data_abstract::deserializeFromStr("RemoteResolvedAddress\n" + dashed(GUIDClass::randomFactory()) + "\n" +
                                              dashed(upstream) + "\n" + coordinatorName + "\n" + hostName + "\n"));
        // EXPECT and not ASSERT: GoogleTest's fatal assertions can only be used in functions
        // returning void, and this one returns the GUID.
        EXPECT_TRUE(sender);
        EXPECT_TRUE(coordinator->registerSenderAddressObj(sender));
        return upstream;
    }

    // The one GUID spelling that URLs, toString() and serialized lines share, so every expected
    // string with a GUID in it goes through here.
    static const std::string& dashed(GUID guid) { return guid->toString(GUIDStringFormat::UPPERCASE_DASHED); }

    // Shares ownership with coordinator below. It is kept in the general type because the tests
    // pass it as a parent and compare resolved pointers with it.
    IObjectPtr coordinatorObj;
    std::shared_ptr<InternalCoordinator> coordinator;
    GUID ownGUID = nullptr;
};

// Null when the object is not of the asked kind. Many callers dereference the result at once, so a
// test should ASSERT first wherever the kind itself is in question.
template <class Kind>
std::shared_ptr<Kind> as(const IObjectPtr& obj)
{
    return std::dynamic_pointer_cast<Kind>(obj);
}

} // namespace

// One table of local addresses, each checked for its getters, its URL, its text and a
// serialization round trip.
TEST_F(Addresses, LocalKinds)
{
    GUID other = GUIDClass::randomFactory();
    struct Case {
        IObjectPtr address;
        const char* typeName;
        std::string url;
        bool internal;
        std::string coordinatorName;
        std::string text;
    };
    const std::vector<Case> cases = {
        {InternalAddress::factory(), "InternalAddress", "vtl:////", true, OWN, "InternalAddress Indices = "},
        {InternalAddress::factoryFromIndices("net.vantrel.service.null"), "InternalAddress",
         "vtl:////net.vantrel.service.null/0", false, OWN, "InternalAddress Indices = net.vantrel.service.null/0"},
        {LocalUnresolvedAddress::factory(), "LocalUnresolvedAddress", "vtl:////", true, OWN,
         "LocalUnresolvedAddress Coordinator = " + OWN + " Indices = "},
        {LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(OWN, "a/1"), "LocalUnresolvedAddress",
         "vtl:///" + OWN + "/a/1", false, OWN, "LocalUnresolvedAddress Coordinator = " + OWN + " Indices = a/1"},
        {LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("SomeCoordinator", "net.vantrel.service.null/0"),
         "LocalUnresolvedAddress", "vtl:///SomeCoordinator/net.vantrel.service.null/0", false, "SomeCoordinator",
         "LocalUnresolvedAddress Coordinator = SomeCoordinator Indices = net.vantrel.service.null/0"},
        {LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("SomeCoordinator", ""), "LocalUnresolvedAddress",
         "vtl:///SomeCoordinator/", false, "SomeCoordinator",
         "LocalUnresolvedAddress Coordinator = SomeCoordinator Indices = "},
        {LocalResolvedAddress::factory(), "LocalResolvedAddress", "vtl:////", true, OWN,
         "LocalResolvedAddress AddressedGUID = " + dashed(ownGUID) + " UpstreamCoordinatorGUID = " + dashed(ownGUID)},
        {LocalResolvedAddress::factoryFromGUIDs(other, nullptr), "LocalResolvedAddress",
         "vtl://" + dashed(ownGUID) + "/" + dashed(other), false, OWN,
         "LocalResolvedAddress AddressedGUID = " + dashed(other) + " UpstreamCoordinatorGUID = " + dashed(ownGUID)},
    };
    for (const Case& testCase : cases) {
        auto address = as<IAddress>(testCase.address);
        // Fatal, because the lines after it dereference the address.
        ASSERT_TRUE(address) << testCase.url;
        EXPECT_EQ(address->typeName(), testCase.typeName);
        EXPECT_EQ(address->getAsURL(), testCase.url);
        EXPECT_EQ(address->isInternalCoordinatorAddress(), testCase.internal) << testCase.url;
        EXPECT_EQ(as<ICoordinatorNameAddress>(testCase.address)->getCoordinatorName(), testCase.coordinatorName);
        EXPECT_EQ(as<IHostNameAddress>(testCase.address)->getHostName(), "localhost");
        EXPECT_EQ(address->toString(), testCase.text);

        // Written and read back: an equal address of the same kind.
        std::string serialized = Data_abstract::serializeToStr(testCase.address);
        IObjectPtr copy = Data_abstract::deserializeFromStr(serialized);
        ASSERT_TRUE(copy) << serialized;
        EXPECT_EQ(copy->typeName(), testCase.typeName);
        EXPECT_TRUE(*copy == *testCase.address) << serialized;
    }

    // Both GUID getters of an internal address name the coordinator for the empty indices.
    auto internal = as<InternalAddress>(InternalAddress::factory());
    // This holds while no default engine is set; with one, the addressed GUID becomes the
    // engine's, as AnAddressWithoutIndicesSelectsTheDefaultEngine shows.
    EXPECT_EQ(internal->getUpstreamCoordinatorGUID(), ownGUID);
    EXPECT_EQ(internal->getAddressedGUID(), ownGUID);
}

// Pins the serialized form line by line: the type name first, then one field per line. Peers and
// stored text depend on that order, so a change here is a change of format. An index without an
// instance number is written with 0, so "a" comes out as "a/0".
TEST_F(Addresses, SerializedContent)
{
    GUID addressed = GUIDClass::randomFactory();
    EXPECT_EQ(Data_abstract::serializeToStr(InternalAddress::factoryFromIndices("a/1")), "InternalAddress\na/1\n");
    EXPECT_EQ(Data_abstract::serializeToStr(LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("C", "a")),
              "LocalUnresolvedAddress\nC\na/0\n");
    EXPECT_EQ(Data_abstract::serializeToStr(LocalResolvedAddress::factoryFromGUIDs(addressed, nullptr)),
              "LocalResolvedAddress\n" + dashed(addressed) + "\n" + dashed(ownGUID) + "\n" + OWN + "\n");
    // A coordinator the coordinator does not know is written as an empty line.
    GUID unknown = GUIDClass::randomFactory();
    EXPECT_EQ(Data_abstract::serializeToStr(LocalResolvedAddress::factoryFromGUIDs(addressed, unknown)),
              "LocalResolvedAddress\n" + dashed(addressed) + "\n" + dashed(unknown) + "\n\n");

    LogCapture capture(1);
    for (const char* kind : {"LocalResolvedAddress", "RemoteResolvedAddress"}) {
        // Cleared on each pass, so that the message logged for the first kind cannot satisfy the
        // check for the second.
        capture.clear();
        // The text stops after the upstream GUID, so the coordinator name line is missing. That
        // differs from an empty line, which is accepted further down.
        EXPECT_EQ(Data_abstract::deserializeFromStr(std::string(kind) + "\n" + dashed(addressed) + "\n" +
                                                    dashed(ownGUID) + "\n"),
                  nullptr);
        EXPECT_TRUE(capture.contains("serializer at end")) << kind;
    }
    // A coordinator name read must be an identifier name.
    EXPECT_EQ(Data_abstract::deserializeFromStr("LocalUnresolvedAddress\n1st\na/0\n"), nullptr);
    // The space makes the name invalid. The empty line after it is the indices, and would be fine
    // by itself.
    EXPECT_EQ(Data_abstract::deserializeFromStr("RemoteUnresolvedAddress\nbad name\n\nfarhost\n"), nullptr);
    EXPECT_TRUE(capture.contains(
        "SANITY_CHECK failed: 'CoordinatorNameAddress_trait::serializeDeserializeContent(serializeDeserialize, "
        "serializerObj)' evaluates to false"));
    // The failure is reported twice, once by the part that reads the name and once by the caller
    // that gives up on the whole address. Both texts quote the checked source expression, so
    // rewording that expression breaks these lines.
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'address->serializeDeserializeContent( "
                                 "SerializeDeserialize::DESERIALIZE, serializerObj)' evaluates to false"));
    // Lines cut short.
    EXPECT_EQ(Data_abstract::deserializeFromStr("InternalAddress\n"), nullptr);
    // The host line is missing here, and likewise in the resolved address after it, where only the
    // coordinator name C follows the GUIDs.
    EXPECT_EQ(Data_abstract::deserializeFromStr("RemoteUnresolvedAddress\nC\na/0\n"), nullptr);
    EXPECT_EQ(Data_abstract::deserializeFromStr("RemoteResolvedAddress\n" + dashed(addressed) + "\n" +
                                                dashed(ownGUID) + "\nC\n"),
              nullptr);
    // Empty GUID lines are taken as read; such an address prints and hashes without failing.
    IObjectPtr nullGUIDs = Data_abstract::deserializeFromStr("LocalResolvedAddress\n\n\n\n");
    // The type name is followed by three empty lines: addressed GUID, upstream GUID and
    // coordinator name.
    ASSERT_TRUE(nullGUIDs);
    capture.clear();
    EXPECT_EQ(as<IAddress>(nullGUIDs)->getAsURL(), "vtl:///");
    EXPECT_NE(nullGUIDs->toString(), "");
    // Called only to see that it copes with null GUIDs; its value does not matter.
    nullGUIDs->hash();
    EXPECT_EQ(as<IAddress>(nullGUIDs)->resolved(), nullptr);
    // The capture was cleared just before the URL was asked for, so this covers printing, hashing
    // and resolving: none of them may log for null GUIDs.
    EXPECT_TRUE(capture.lines().empty());
}

// Equality goes by kind and target, while the hash also depends on the object itself.
TEST_F(Addresses, EqualityHashAndText)
{
    IObjectPtr first = InternalAddress::factoryFromIndices("a/1");
    IObjectPtr second = InternalAddress::factoryFromIndices("a/1");
    EXPECT_TRUE(*first == *second);
    // Two equal addresses may hash differently, so hash() cannot serve as a key for looking up an
    // address by value. The next line asks only that one object's hash stays the same.
    EXPECT_NE(first->hash(), second->hash()) << "the object's identity enters the hash";
    EXPECT_EQ(first->hash(), first->hash());
    EXPECT_FALSE(*first == *InternalAddress::factoryFromIndices("a/2"));
    // Never equal across kinds, even for the same target.
    EXPECT_FALSE(*InternalAddress::factory() == *LocalUnresolvedAddress::factory());
    EXPECT_FALSE(*LocalResolvedAddress::factory() == *RemoteResolvedAddress::factory());
    EXPECT_TRUE(*RemoteResolvedAddress::factory() == *RemoteResolvedAddress::factory());

    IObjectPtr remote = RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName("C", "s/2", "farhost");
    EXPECT_EQ(remote->toString(), "RemoteUnresolvedAddress Coordinator = C Indices = s/2 Hostname = farhost");
    // Once the address object has a GUID of its own, its text shows it after the type name.
    // Equality does not take it into account: the comparison below is with an address that was
    // given none.
    remote->createGUID();
    EXPECT_EQ(remote->toString(), "RemoteUnresolvedAddress[" + dashed(remote->getGUID()) +
                                      "]) Coordinator = C Indices = s/2 Hostname = farhost");
    // Host names compare after the host table's mapping.
    ASSERT_TRUE(InternalCoordinator::registerHostName("farhost", "10.7.7.7"));
    EXPECT_TRUE(*remote == *RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName("C", "s/2", "10.7.7.7"));
    EXPECT_FALSE(*remote == *RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName("C", "s/2", "nearhost"));
}

// Shorthands are looked up without regard to case, and the factory applies them at once: "MAIN"
// gives an address that already reports the full coordinator name.
TEST_F(Addresses, Shorthands)
{
    ASSERT_TRUE(LocalUnresolvedAddress::defineShorthand("Main", "net.vantrel.coordinator.alpha"));
    auto address = as<LocalUnresolvedAddress>(LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("MAIN", ""));
    EXPECT_EQ(address->getCoordinatorName(), "net.vantrel.coordinator.alpha");
    EXPECT_EQ(LocalUnresolvedAddress::replaceShorthand("main"), "net.vantrel.coordinator.alpha");
    // An unknown shorthand gives an empty string here, whereas getAdjustedCoordinatorName below
    // hands back the name unchanged. Callers must pick the one whose miss they can handle.
    EXPECT_EQ(LocalUnresolvedAddress::replaceShorthand("other"), "");
    const std::string name = "other";
    EXPECT_EQ(LocalUnresolvedAddress::getAdjustedCoordinatorName(name), "other");
    // The same key in another case replaces the earlier definition instead of adding a second one.
    ASSERT_TRUE(LocalUnresolvedAddress::defineShorthand("main", "net.vantrel.coordinator.beta"));
    EXPECT_EQ(LocalUnresolvedAddress::getAdjustedCoordinatorName("Main"), "net.vantrel.coordinator.beta");
    // Names read from text are not mapped.
    IObjectPtr read = Data_abstract::deserializeFromStr("LocalUnresolvedAddress\nmain\n\n");
    // "main" still has a definition at this point, so the unchanged name shows that reading skips
    // the map and not that the map is empty.
    ASSERT_TRUE(read);
    EXPECT_EQ(as<ICoordinatorNameAddress>(read)->getCoordinatorName(), "main");
}

// The remote factory decides the kind from the host: a name or address of this machine gives a
// local address, and any other host a remote one.
TEST_F(Addresses, RemoteKindsFallBackToLocalOnLocalHosts)
{
    ASSERT_TRUE(InternalCoordinator::registerLocalHostName("studio"));
    ASSERT_TRUE(LocalUnresolvedAddress::defineShorthand("gw", "net.vantrel.coordinator.gateway"));
    struct Case {
        std::string coordinatorName;
        std::string indices;
        std::string hostName;
        const char* typeName;
        std::string url;
        bool internal;
        std::string coordinatorReported;
    };
    // "Studio" counts as local because "studio" was registered above, again without regard to
    // case. The shorthand "gw" is expanded for a local host but kept as "gw" for farhost. The last
    // row shows that this coordinator's name on another host does not mean this coordinator, so
    // the address is not internal and prints in full.
    const std::vector<Case> cases = {
        {OWN, "", "localhost", "LocalUnresolvedAddress", "vtl:////", true, OWN},
        {OWN, "", "127.0.0.1", "LocalUnresolvedAddress", "vtl:////", true, OWN},
        {OWN, "", "Studio", "LocalUnresolvedAddress", "vtl:////", true, OWN},
        {"SomeCoordinator", "net.vantrel.service.null/0", "localhost", "LocalUnresolvedAddress",
         "vtl:///SomeCoordinator/net.vantrel.service.null/0", false, "SomeCoordinator"},
        {"gw", "", "::1", "LocalUnresolvedAddress", "vtl:///net.vantrel.coordinator.gateway/", false,
         "net.vantrel.coordinator.gateway"},
        {"C", "", "farhost", "RemoteUnresolvedAddress", "vtl://farhost/C/", false, "C"},
        {"gw", "S/2", "farhost", "RemoteUnresolvedAddress", "vtl://farhost/gw/S/2", false, "gw"},
        {OWN, "", "farhost", "RemoteUnresolvedAddress", "vtl://farhost/" + OWN + "/", false, OWN},
    };
    for (const Case& testCase : cases) {
        IObjectPtr obj = RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(
            testCase.coordinatorName, testCase.indices, testCase.hostName);
        auto address = as<IAddress>(obj);
        ASSERT_TRUE(address) << testCase.url;
        EXPECT_EQ(address->typeName(), testCase.typeName) << testCase.url;
        EXPECT_EQ(address->getAsURL(), testCase.url);
        EXPECT_EQ(address->isInternalCoordinatorAddress(), testCase.internal) << testCase.url;
        EXPECT_EQ(as<ICoordinatorNameAddress>(obj)->getCoordinatorName(), testCase.coordinatorReported);
        // Compares pointers: resolved() must return the very same object, not an equal one.
        // Internal addresses are left out because they resolve within this coordinator.
        if (!testCase.internal) {
            // Another coordinator, here or elsewhere: the address itself is what to route by.
            EXPECT_EQ(address->resolved(), obj) << testCase.url;
        }
    }
    // Without arguments the factory means this coordinator on this host, so it too falls back to
    // the local kind.
    EXPECT_EQ(RemoteUnresolvedAddress::factory()->typeName(), "LocalUnresolvedAddress");
}

// Reading builds the kind that the text names, without the factory's fallback, so a remote
// unresolved address for localhost can exist. The rest of the test checks that it still behaves as
// a local one.
TEST_F(Addresses, RemoteUnresolvedReadBackStaysRemote)
{
    IObjectPtr other = Data_abstract::deserializeFromStr("RemoteUnresolvedAddress\ngw\na/1\nlocalhost\n");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->typeName(), "RemoteUnresolvedAddress");
    // Defined after the address was read, and still effective below: for a local host the stored
    // "gw" is mapped when the name is asked for.
    ASSERT_TRUE(LocalUnresolvedAddress::defineShorthand("gw", "net.vantrel.coordinator.gateway"));
    EXPECT_EQ(as<ICoordinatorNameAddress>(other)->getCoordinatorName(), "net.vantrel.coordinator.gateway");
    LogCapture capture(3);
    // Resolving is where the fallback finally happens: the result is a local address, with the
    // shorthand already replaced in its URL.
    ConstIObjectPtr local = as<IAddress>(other)->resolved();
    ASSERT_TRUE(local);
    EXPECT_TRUE(capture.contains("fHostName = localhost"));
    EXPECT_TRUE(capture.contains("resolves to local"));
    EXPECT_EQ(local->typeName(), "LocalUnresolvedAddress");
    // resolved() gives a pointer to const, which as() does not take. The const is cast away for
    // the call and put back by asking for const IAddress.
    EXPECT_EQ(as<const IAddress>(std::const_pointer_cast<IObject>(local))->getAsURL(),
              "vtl:///net.vantrel.coordinator.gateway/a/1");

    IObjectPtr own = Data_abstract::deserializeFromStr("RemoteUnresolvedAddress\n" + OWN + "\n\nlocalhost\n");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->typeName(), "RemoteUnresolvedAddress");
    // The kind stays remote, yet with this coordinator's name, empty indices and a local host the
    // address counts as internal and prints the short form.
    EXPECT_TRUE(as<IAddress>(own)->isInternalCoordinatorAddress());
    EXPECT_EQ(as<IAddress>(own)->getAsURL(), "vtl:////");
    EXPECT_EQ(as<RemoteUnresolvedAddress>(own)->getUpstreamCoordinatorGUID(), ownGUID);
}

// Goes through the cases in order: an object of this coordinator, unknown GUIDs, a sibling
// coordinator on this machine, one on another host, and finally an address whose names were set by
// hand.
TEST_F(Addresses, ResolvedKinds)
{
    auto service = VtlTest::sampleService("sample");
    GUID serviceGUID = service->getGUID();

    // A service of this coordinator resolves to its own address object.
    IObjectPtr byGUID = LocalResolvedAddress::factoryFromGUIDs(serviceGUID, nullptr);
    ConstIObjectPtr resolved = as<IAddress>(byGUID)->resolved();
    ASSERT_TRUE(resolved);
    // resolved() gives an address equal to the one asked, while resolveAddress() in the next line
    // gives the service object itself. The two are easily confused.
    EXPECT_TRUE(*resolved == *byGUID);
    EXPECT_EQ(coordinator->resolveAddress(byGUID), std::dynamic_pointer_cast<const IObject>(service));
    IObjectPtr remoteForm = RemoteResolvedAddress::factory();
    // Unlike RemoteUnresolvedAddress::factory(), this factory keeps the remote kind even for this
    // coordinator.
    EXPECT_EQ(remoteForm->typeName(), "RemoteResolvedAddress");
    EXPECT_EQ(as<IAddress>(remoteForm)->getAsURL(), "vtl:////");
    EXPECT_EQ(as<IHostNameAddress>(remoteForm)->getHostName(), "localhost");
    EXPECT_EQ(as<ICoordinatorNameAddress>(remoteForm)->getCoordinatorName(), OWN);

    // Unknown objects and coordinators resolve to nothing.
    EXPECT_EQ(as<IAddress>(LocalResolvedAddress::factoryFromGUIDs(GUIDClass::randomFactory(), nullptr))->resolved(),
              nullptr);
    GUID unknownCoordinator = GUIDClass::randomFactory();
    IObjectPtr unknown = RemoteResolvedAddress::factoryFromGUIDs(GUIDClass::randomFactory(), unknownCoordinator);
    // The factory gets only GUIDs and has to ask the coordinator for the host. For a coordinator
    // never learnt there is none, so the local kind comes back.
    EXPECT_EQ(unknown->typeName(), "LocalResolvedAddress") << "no host known";
    EXPECT_EQ(as<IAddress>(unknown)->resolved(), nullptr);

    // A coordinator on this machine that the coordinator has learnt.
    GUID sibling = learnCoordinator("localhost", "net.vantrel.coordinator.sibling");
    GUID siblingService = GUIDClass::randomFactory();
    IObjectPtr onSibling = RemoteResolvedAddress::factoryFromGUIDs(siblingService, sibling);
    EXPECT_EQ(onSibling->typeName(), "LocalResolvedAddress");
    // The target lives in another process on this machine, so it cannot be looked up here; the
    // address itself is returned, the same object, as the thing to route by.
    EXPECT_EQ(as<IAddress>(onSibling)->resolved(), onSibling);
    EXPECT_EQ(as<ICoordinatorNameAddress>(onSibling)->getCoordinatorName(), "net.vantrel.coordinator.sibling");
    EXPECT_EQ(as<IAddress>(onSibling)->getAsURL(), "vtl://" + dashed(sibling) + "/" + dashed(siblingService));

    // A coordinator on another host.
    GUID far = learnCoordinator("farhost", "net.vantrel.coordinator.far");
    GUID farService = GUIDClass::randomFactory();
    IObjectPtr onFar = RemoteResolvedAddress::factoryFromGUIDs(farService, far);
    ASSERT_EQ(onFar->typeName(), "RemoteResolvedAddress");
    // No name was passed to the factory; host and coordinator name both come from what
    // learnCoordinator taught the coordinator.
    EXPECT_EQ(as<IHostNameAddress>(onFar)->getHostName(), "farhost");
    EXPECT_EQ(as<ICoordinatorNameAddress>(onFar)->getCoordinatorName(), "net.vantrel.coordinator.far");
    EXPECT_FALSE(as<IAddress>(onFar)->isInternalCoordinatorAddress());
    EXPECT_EQ(as<IAddress>(onFar)->getAsURL(), "vtl://" + dashed(far) + "/" + dashed(farService));
    ConstIObjectPtr farResolved = as<IAddress>(onFar)->resolved();
    ASSERT_TRUE(farResolved);
    // Pointers are compared here and values in the next line: for another host a new address is
    // made, equal to the first. The sibling case above returned the same object.
    EXPECT_NE(farResolved, onFar);
    EXPECT_TRUE(*farResolved == *onFar);
    // Written with the names it learnt; read back equal.
    std::string serialized = Data_abstract::serializeToStr(onFar);
    EXPECT_EQ(serialized, "RemoteResolvedAddress\n" + dashed(farService) + "\n" + dashed(far) +
                              "\nnet.vantrel.coordinator.far\nfarhost\n");
    IObjectPtr copy = Data_abstract::deserializeFromStr(serialized);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy == *onFar);

    // A host set from outside on an address whose coordinator is unknown: resolving asks the
    // factory again, which falls back to the local kind.
    auto unknownRemote = as<RemoteResolvedAddress>(
        Data_abstract::deserializeFromStr("RemoteResolvedAddress\n" + dashed(GUIDClass::randomFactory()) + "\n" +
                                          dashed(unknownCoordinator) + "\n\n\n"));
    ASSERT_TRUE(unknownRemote);
    // The coordinator and host lines were read as empty, and the upstream GUID was never learnt,
    // so there is no route.
    EXPECT_EQ(unknownRemote->resolved(), nullptr) << "no host: nothing to route by";
    ASSERT_TRUE(unknownRemote->setHostName("elsewhere"));
    ConstIObjectPtr viaFactory = unknownRemote->resolved();
    ASSERT_TRUE(viaFactory);
    // Setting a host is enough to turn the null result into an address. Since the coordinator is
    // still unknown to the factory, that address is of the local kind and does not carry
    // "elsewhere" as a remote one would.
    EXPECT_EQ(viaFactory->typeName(), "LocalResolvedAddress");
    ASSERT_TRUE(unknownRemote->setCoordinatorName("net.vantrel.coordinator.named"));
    EXPECT_EQ(unknownRemote->getCoordinatorName(), "net.vantrel.coordinator.named");
}

// Shows which part of an unresolved address selects the upstream coordinator. The placeholder "x"
// is no known coordinator, so a GUID found beside it must come from the first index.
TEST_F(Addresses, UpstreamCoordinatorGUIDs)
{
    GUID sibling = learnCoordinator("localhost", "net.vantrel.coordinator.sibling");
    GUID far = learnCoordinator("farhost", "net.vantrel.coordinator.far");
    auto local = [](const std::string& coordinatorName, const std::string& indices) {
        return as<LocalUnresolvedAddress>(LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(coordinatorName, indices));
    };
    // Found from the first index, not from the coordinator name.
    EXPECT_EQ(local("net.vantrel.coordinator.sibling", "")->getUpstreamCoordinatorGUID(), ownGUID);
    EXPECT_EQ(local("x", OWN + "/0")->getUpstreamCoordinatorGUID(), ownGUID);
    // Siblings are learnt under this host's name, and looked up under it.
    EXPECT_EQ(local("x", "net.vantrel.coordinator.sibling/0")->getUpstreamCoordinatorGUID(), sibling);
    LogCapture capture(1);
    // The first index "svc" is taken for a coordinator name and is not known as one. That the
    // address names this coordinator does not help.
    EXPECT_EQ(local(OWN, "svc/0")->getUpstreamCoordinatorGUID(), nullptr);
    EXPECT_TRUE(capture.contains("ASSIGN failed: 'upstreamCoordinatorGUID = internalCoordinator->"
                                 "getUpstreamCoordinatorGUID( \"\", coordinatorIndexName);'"));

    // Built from text and not by the factory, which would turn the localhost cases into local
    // addresses.
    auto remote = [](const std::string& coordinatorName, const std::string& indices, const std::string& host) {
        return as<RemoteUnresolvedAddress>(Data_abstract::deserializeFromStr(
            "RemoteUnresolvedAddress\n" + coordinatorName + "\n" + indices + "\n" + host + "\n"));
    };
    // With empty indices the remote kind falls back to the coordinator name and finds far. The
    // local kind above gave ownGUID in the same situation, even though it named the sibling.
    EXPECT_EQ(remote("net.vantrel.coordinator.far", "", "farhost")->getUpstreamCoordinatorGUID(), far);
    EXPECT_EQ(remote("x", "net.vantrel.coordinator.far/0", "farhost")->getUpstreamCoordinatorGUID(), far);
    EXPECT_EQ(remote("x", "net.vantrel.coordinator.sibling/0", "localhost")->getUpstreamCoordinatorGUID(), sibling);
    EXPECT_EQ(remote("x", OWN + "/0", "localhost")->getUpstreamCoordinatorGUID(), ownGUID);
    capture.clear();
    EXPECT_EQ(remote("x", "svc/0", "farhost")->getUpstreamCoordinatorGUID(), nullptr);
    EXPECT_TRUE(capture.contains("ASSIGN failed: 'upstreamCoordinatorGUID = internalCoordinator->"
                                 "getUpstreamCoordinatorGUID(fHostName, serviceName);'"));
}

// Follows the coordinator's table of learnt senders: unknown GUIDs, a first sender, the same
// coordinator returning under a new GUID, and bad arguments.
TEST_F(Addresses, CoordinatorLearnsSenders)
{
    EXPECT_EQ(coordinator->getCoordinatorName(ownGUID), OWN);
    EXPECT_EQ(coordinator->getHostName(ownGUID), "localhost");
    EXPECT_EQ(coordinator->getUpstreamCoordinatorGUID("", OWN), ownGUID);
    // An empty host and any casing of localhost mean this machine. The same coordinator name on
    // farhost, in the next line, is a different coordinator.
    EXPECT_EQ(coordinator->getUpstreamCoordinatorGUID("LOCALHOST", OWN), ownGUID);
    EXPECT_EQ(coordinator->getUpstreamCoordinatorGUID("farhost", OWN), nullptr);
    GUID neverSeen = GUIDClass::randomFactory();
    {
        LogCapture capture(4);
        // A miss is an ordinary answer in these lookups, so they must not log.
        EXPECT_EQ(coordinator->getAddressFromGUID(neverSeen), nullptr);
        EXPECT_EQ(coordinator->getCoordinatorName(neverSeen), "");
        EXPECT_FALSE(coordinator->isValidUpstreamCoordinatorGUID(neverSeen));
        EXPECT_TRUE(capture.lines().empty());
    }

    // Senders of this coordinator teach nothing.
    ASSERT_TRUE(coordinator->registerSenderAddressObj(LocalResolvedAddress::factory()));
    // A sender of a coordinator on another host.
    GUID far = GUIDClass::randomFactory();
    GUID farSender = GUIDClass::randomFactory();
    IObjectPtr sender = Data_abstract::deserializeFromStr("RemoteResolvedAddress\n" + dashed(farSender) + "\n" +
                                                          dashed(far) + "\nnet.vantrel.coordinator.far\nfarhost\n");
    ASSERT_TRUE(coordinator->registerSenderAddressObj(sender));
    EXPECT_EQ(coordinator->getCoordinatorName(far), "net.vantrel.coordinator.far");
    EXPECT_EQ(coordinator->getHostName(far), "farhost");
    EXPECT_TRUE(coordinator->isValidUpstreamCoordinatorGUID(far));
    EXPECT_EQ(coordinator->getUpstreamCoordinatorGUID("farhost", "net.vantrel.coordinator.far"), far);
    // Learnt senders are found in two ways: by host and coordinator name, as here, and by the
    // sender's own GUID, as in the next line.
    EXPECT_EQ(coordinator->getSenderGUID("farhost", "net.vantrel.coordinator.far"), farSender);
    ConstIObjectPtr senderAddress = coordinator->getAddressFromGUID(farSender);
    ASSERT_TRUE(senderAddress);
    EXPECT_EQ(senderAddress->typeName(), "RemoteResolvedAddress");
    EXPECT_TRUE(*senderAddress == *sender);

    // The same coordinator back with a new GUID: only the new one keeps names.
    GUID farAgain = GUIDClass::randomFactory();
    // Host and coordinator name stay the same while both GUIDs change, as after a restart of the
    // peer. The pair of names is what identifies the entry, so the new GUIDs replace the old ones,
    // and the old coordinator GUID and old sender address must both be gone.
    GUID farSenderAgain = GUIDClass::randomFactory();
    ASSERT_TRUE(coordinator->registerSenderAddressObj(Data_abstract::deserializeFromStr(
        "RemoteResolvedAddress\n" + dashed(farSenderAgain) + "\n" + dashed(farAgain) +
        "\nnet.vantrel.coordinator.far\nfarhost\n")));
    EXPECT_EQ(coordinator->getUpstreamCoordinatorGUID("farhost", "net.vantrel.coordinator.far"), farAgain);
    EXPECT_EQ(coordinator->getCoordinatorName(far), "");
    EXPECT_EQ(coordinator->getHostName(far), "");
    EXPECT_EQ(coordinator->getAddressFromGUID(farSender), nullptr);
    EXPECT_TRUE(coordinator->getAddressFromGUID(farSenderAgain));

    // A service of this coordinator by its GUID.
    auto service = VtlTest::sampleService("s");
    ASSERT_TRUE(coordinator->registerSenderAddressObj(service->getAddressObj()));

    LogCapture capture(1);
    EXPECT_EQ(coordinator->getHostName(nullptr), "");
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'upstreamCoordinatorGUID' evaluates to false"));
    EXPECT_EQ(coordinator->getUpstreamCoordinatorGUID("h", ""), nullptr);
    // This text and the one expected for getSenderGUID differ only in the space after the
    // exclamation mark. They quote two separate checks as written in the source, so neither can
    // stand in for the other.
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '!coordinatorName.empty()' evaluates to false"));
    EXPECT_EQ(coordinator->getSenderGUID("h", ""), nullptr);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! coordinatorName.empty()' evaluates to false"));
    EXPECT_TRUE(coordinator->registerSenderAddressObj(InternalAddress::factory())) << "this coordinator";
    // Refused although it names this coordinator too: a local unresolved address does not offer
    // IGUIDAddress, as the log line below states. The internal address before it does.
    EXPECT_FALSE(coordinator->registerSenderAddressObj(LocalUnresolvedAddress::factory()));
    EXPECT_TRUE(capture.contains("ASSIGN_CONST_TYPED failed: 'IGUIDAddress senderGUIDAddress = senderAddressObj;'"));
}

// resolveAddress() gives an object only for targets in this process. Null has two meanings, told
// apart by the log: silent for a target elsewhere, and with a message for an argument that is no
// address.
TEST_F(Addresses, ResolvingByNameInThisProcess)
{
    // The coordinator itself; no service tree below it is needed for that.
    EXPECT_EQ(coordinator->resolveAddress(InternalAddress::factory()), std::dynamic_pointer_cast<const IObject>(coordinatorObj));
    EXPECT_EQ(coordinator->resolveAddress(LocalUnresolvedAddress::factory()),
              std::dynamic_pointer_cast<const IObject>(coordinatorObj));
    // Other coordinators and hosts are not in this process: null without a message.
    LogCapture capture(1);
    EXPECT_EQ(coordinator->resolveAddress(LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("Other", "")),
              nullptr);
    EXPECT_EQ(coordinator->resolveAddress(
                  RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(OWN, "", "farhost")),
              nullptr);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(coordinator->resolveAddress(DataString::factoryFromString("x")), nullptr);
    EXPECT_TRUE(capture.contains("ASSIGN_CONST_TYPED failed: 'IHostNameAddress hostNameAddress = addressObj;'"));
}

TEST_F(Addresses, AnAddressWithoutIndicesSelectsTheDefaultEngine)
{
    // Made directly below the coordinator, so its name is the index under which
    // setDefaultEngine("engine") finds it.
    auto engine = std::dynamic_pointer_cast<IService>(ServiceSampleForTests::factoryFromParentName(coordinatorObj, "engine"));
    ASSERT_TRUE(engine);
    ASSERT_TRUE(InternalCoordinator::setDefaultEngine("engine"));
    EXPECT_EQ(InternalCoordinator::getDefaultEngine(), "engine");
    const IObject* engineObj = std::dynamic_pointer_cast<IObject>(engine).get();
    for (const IObjectPtr& address : {InternalAddress::factory(), LocalUnresolvedAddress::factory()}) {
        EXPECT_EQ(coordinator->resolveAddress(address).get(), engineObj) << address->typeName();
        auto resolved = std::dynamic_pointer_cast<const IGUIDAddress>(as<IAddress>(address)->resolved());
        ASSERT_TRUE(resolved) << address->typeName();
        // Resolving by address must agree with resolving to the object: both lead to the engine,
        // here through its GUID.
        EXPECT_EQ(resolved->getAddressedGUID(), engine->createGUID());
    }
    EXPECT_EQ(as<InternalAddress>(InternalAddress::factory())->getAddressedGUID(), engine->createGUID());
    // Explicit indices are walked as given.
    EXPECT_EQ(coordinator->resolveAddress(InternalAddress::factoryFromIndices("engine/1")), nullptr);

    // No default engine: the coordinator itself.
    ASSERT_TRUE(InternalCoordinator::setDefaultEngine(""));
    EXPECT_EQ(coordinator->resolveAddress(InternalAddress::factory()), std::dynamic_pointer_cast<const IObject>(coordinatorObj));
}

// For resolved addresses the upstream GUID is judged first, and only for this coordinator is the
// addressed GUID looked up among the objects of the process.
TEST_F(Addresses, ResolvingByGUIDInThisProcess)
{
    // The coordinator's own GUID names the coordinator.
    EXPECT_EQ(coordinator->resolveAddress(LocalResolvedAddress::factory()),
              std::dynamic_pointer_cast<const IObject>(coordinatorObj));

    LogCapture capture(1);
    // Another coordinator's object is not in this process: null without a message.
    GUID sibling = learnCoordinator("localhost", "net.vantrel.coordinator.sibling");
    // Drops whatever learning the sibling may have logged, so the emptiness check below covers
    // only the lookup.
    capture.clear();
    auto service = VtlTest::sampleService("s");
    // The GUID belongs to a live service of this process, yet the result is null, because the
    // address places it under the sibling.
    EXPECT_EQ(coordinator->resolveAddress(LocalResolvedAddress::factoryFromGUIDs(service->getGUID(), sibling)), nullptr);
    EXPECT_TRUE(capture.lines().empty());

    // A GUID of this coordinator that names no service.
    IObjectPtr notAService = DataString::factoryFromString("x");
    // Gives the string object a GUID, so that the lookup fails on its type and not on an unknown
    // GUID; the expected message names the conversion to IService.
    GUID notAServiceGUID = notAService->createGUID();
    ASSERT_TRUE(notAServiceGUID);
    EXPECT_EQ(coordinator->resolveAddress(LocalResolvedAddress::factoryFromGUIDs(notAServiceGUID, ownGUID)), nullptr);
    EXPECT_TRUE(capture.contains("ASSIGN_CONST_TYPED failed: 'IService service = Object::getRegisteredObject(guid);'"));
    EXPECT_EQ(as<IAddress>(LocalResolvedAddress::factoryFromGUIDs(notAServiceGUID, ownGUID))->resolved(), nullptr);
}

// One call to processAddressSections fills three tables: URL keys, coordinator shorthands and
// hosts. Sections missing from a file are allowed, as the second one shows.
TEST_F(Addresses, AddressSectionsOfTheConfiguration)
{
    Ini ini("[urlMap]\n"
            "Main = vtl:////default\n"
            "empty =\n"
            "[coordinatorMap]\n"
            "gw = net.vantrel.coordinator.gateway\n"
            "[hosts]\n"
            "buildhost = 10.1.2.3\n"
            "studio = 127.0.0.1\n");
    ASSERT_TRUE(InternalCoordinator::processAddressSections(ini));
    EXPECT_EQ(RemoteUnresolvedAddress::replaceURLKey("MAIN"), "vtl:////default");
    // A key with an empty value counts as having no replacement, so the key itself comes back. A
    // shorthand without a replacement gives an empty string instead.
    EXPECT_EQ(RemoteUnresolvedAddress::replaceURLKey("empty"), "empty");
    EXPECT_EQ(LocalUnresolvedAddress::replaceShorthand("GW"), "net.vantrel.coordinator.gateway");
    EXPECT_EQ(InternalCoordinator::getHostAddress("buildhost"), "10.1.2.3");
    EXPECT_TRUE(InternalCoordinator::isLocalHost("studio"));
    EXPECT_FALSE(InternalCoordinator::isLocalHost("buildhost"));

    // A later file redefines entries.
    Ini later("[urlMap]\nmain = vtl:////sample.test\n");
    ASSERT_TRUE(InternalCoordinator::processAddressSections(later));
    EXPECT_EQ(RemoteUnresolvedAddress::replaceURLKey("main"), "vtl:////sample.test");
}

namespace {

// The memory the process holds: the sanitizer's count of live heap bytes where it runs (its
// quarantine keeps freed blocks resident), else the resident size.
size_t memoryInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // The resident size moves in whole pages and includes what the allocator keeps of freed
    // blocks, so limits compared with it need some slack.
    return VtlTest::residentBytes();
#endif
}

} // namespace

// Messages from ever new senders (new GUIDs, new coordinator names) are read, logged to the IPC
// log (off) and their senders learnt: the memory they leave behind stays bounded.
TEST_F(Addresses, FreshSendersLeaveMemoryBounded)
{
    // Turned off so that logIPCMessage() is still called for each message but writes nothing,
    // which keeps the log out of the measurement.
    Message::setLogIPCMessages(false);
    LogCapture capture(0);
    auto receive = [&](size_t number) {
        // Two 16-digit halves make a 32-digit GUID without dashes. The number fills one half of
        // each GUID, the first of the sender and the second of the upstream, so no GUID repeats
        // between messages. For number 1 the sender's halves end in 1 and 1EF0, the upstream's in
        // 1991C and 1.
        const std::string sender = Utils::stringWithFormat("%016zX%016zX", number, number * 7919 + 1);
        const std::string upstream = Utils::stringWithFormat("%016zX%016zX", number * 104729 + 3, number);
        IObjectPtr message = Data_abstract::deserializeFromStr(
            "Message\nRemoteResolvedAddress\n" + sender + "\n" + upstream + "\nnet.vantrel.coordinator.peer" +
            std::to_string(number) + "\nfarhost\nDataNull\n2\nx\n");
        if (message) {
            Message::logIPCMessage(message);
            coordinator->registerSenderAddressObj(std::dynamic_pointer_cast<Message>(message)->getSenderAddressObj());
        }
    };
    const size_t count = 200000;
    // The first 100000 messages fill every bounded table before the first reading. Two batches of
    // 50000 follow, each ending in a reading, so the checks see growth and not the starting cost.
    for (size_t number = 0; number < count / 2; ++number) {
        receive(number);
    }
    const size_t halfway = memoryInUse();
    for (size_t number = count / 2; number < 3 * count / 4; ++number) {
        receive(number);
    }
    const size_t threeQuarters = memoryInUse();
    for (size_t number = 3 * count / 4; number < count; ++number) {
        receive(number);
    }
    // The first limit covers 100000 messages and the second the last 50000. At 870 bytes a message
    // that last batch would add about 43 MB, while 2 MiB allows some 42 bytes each, so even a
    // small leak per message shows.
    const size_t end = memoryInUse();
    // Without bounds each message left about 870 bytes behind (87 MB for the second half).
    EXPECT_LT(end, halfway + 32 * 1024 * 1024) << "halfway " << halfway << ", end " << end;
    // Once the GUIDs that text may intern are used up, nothing grows.
    EXPECT_LT(end, threeQuarters + 2 * 1024 * 1024) << "three quarters " << threeQuarters << ", end " << end;
    // The oldest senders were forgotten.
    EXPECT_EQ(coordinator->getSenderGUID("farhost", "net.vantrel.coordinator.peer0"), nullptr);
}
