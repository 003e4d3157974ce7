/*
 * Turns URL texts into address objects and addresses back into URLs, and checks the kind, names,
 * indices and tail that come out. The fixture registers classes and loop-back host names first and
 * then gets the coordinator, which parsing depends on: a URL that leaves the coordinator name
 * empty means this one. Name forms run as table rows through one shared check, while GUID forms
 * have their own checks, since the host known for a GUID decides the kind of address. The
 * round-trip tests join both directions by printing an address, parsing the text and comparing the
 * two objects.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlAddress/VtlAddress_abstract.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// The name expected wherever a URL leaves the coordinator out; written into a URL, it leads to the
// same internal address.
const std::string OWN = "net.vantrel.coordinator.main";

class URLs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both registrations come before the coordinator is requested, so that it starts with them
        // in place.
        VtlTest::registerMessagingClasses();
        VtlTest::registerLoopBackHostNames();
        coordinator = VtlTest::coordinator();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use the
        // coordinator without checking it again.
        ASSERT_TRUE(coordinator);
        ownGUID = coordinator->createGUID();
    }

    // The coordinator learns a coordinator on another host.
    GUID learnFarCoordinator()
    {
        // Returned to the caller, who puts it in the host position of a URL to reach the learned
        // coordinator.
        GUID far = GUIDClass::randomFactory();
        // The serialized text holds the type name and then one field per line: a throwaway GUID,
        // the GUID of the far coordinator, its name and its host. EXPECT is used because ASSERT
        // would return without a value, which a function returning a GUID cannot do.
        EXPECT_TRUE(coordinator->registerSenderAddressObj(Data_abstract::deserializeFromStr(
            "RemoteResolvedAddress\n" + dashed(GUIDClass::randomFactory()) + "\n" + dashed(far) +
            "\nnet.vantrel.coordinator.far\nfarhost\n")));
        return far;
    }

    static const std::string& dashed(GUID guid) { return guid->toString(GUIDStringFormat::UPPERCASE_DASHED); }

    std::shared_ptr<InternalCoordinator> coordinator;
    GUID ownGUID = nullptr;
};

// One row of a parser table: the input URL, then what must come out of it. With a null typeName
// only the tail is compared, and the other texts are ignored.
struct Expected {
    std::string url;
    const char* typeName; // nullptr: no address
    std::string coordinator;
    std::string indices;
    std::string host;
    std::string tail;
};

// Parses one URL and compares the result with its row. A fatal failure leaves only this function,
// so a loop over a table goes on with the next row.
void expectParsed(const Expected& expected)
{
    // Adds the URL to each failure message below, which otherwise would not tell which row failed.
    SCOPED_TRACE(expected.url);
    // Starts with a wrong value, so that a parser which leaves the tail untouched fails even on
    // rows that expect an empty one.
    std::string tail = "stale";
    IObjectPtr address = Address_abstract::factoryFromURL(expected.url, tail);
    EXPECT_EQ(tail, expected.tail);
    if (!expected.typeName) {
        EXPECT_EQ(address, nullptr);
        return;
    }
    ASSERT_TRUE(address);
    EXPECT_EQ(address->typeName(), expected.typeName);
    // The cast result is used at once, so a row may only name address types that offer both the
    // coordinator name and the host name.
    EXPECT_EQ(std::dynamic_pointer_cast<ICoordinatorNameAddress>(address)->getCoordinatorName(), expected.coordinator);
    EXPECT_EQ(std::dynamic_pointer_cast<IHostNameAddress>(address)->getHostName(), expected.host);
    // Indices are compared only if the address type has them; for other types the row's indices
    // have no effect.
    auto indexed = std::dynamic_pointer_cast<IIndexedAddress>(address);
    if (indexed) {
        EXPECT_EQ(indexed->getIndices(), expected.indices);
    }
}

} // namespace

TEST_F(URLs, NameForms)
{
    // Dots do not separate items: the whole name counts as one, so it is completed to the pair
    // ending in "/0".
    const std::string S = "net.vantrel.service.null";
    const std::vector<Expected> table = {
        // The coordinator itself.
        {"vtl:////", "InternalAddress", OWN, "", "localhost", ""},
        {"vtl", "InternalAddress", OWN, "", "localhost", ""},
        {"vtl:", "InternalAddress", OWN, "", "localhost", ""},
        {"vtl://///tail", "InternalAddress", OWN, "", "localhost", "tail"},
        {"vtl://localhost/" + OWN + "//tail", "InternalAddress", OWN, "", "localhost", "tail"},
        // Services of this coordinator: an odd count of items is completed with index 0.
        {"vtl:////" + S + "//tail", "InternalAddress", OWN, S + "/0", "localhost", "tail"},
        {"vtl:////" + S + "/1//tail4/tail5", "InternalAddress", OWN, S + "/1", "localhost", "tail4/tail5"},
        {"vtl:////default", "InternalAddress", OWN, "default/0", "localhost", ""},
        {"vtl:////a/1//b///c/", "InternalAddress", OWN, "a/1", "localhost", "b/c"},
        {" \t\r\nvtl:////a", "InternalAddress", OWN, "a/0", "localhost", ""},
        // Other coordinators on this machine.
        {"vtl:///SomeCoordinator/" + S + "/0//tail111/", "LocalUnresolvedAddress", "SomeCoordinator", S + "/0",
         "localhost", "tail111"},
        {"vtl://localhost/SomeCoordinator/" + S + "/0//ta1i91/", "LocalUnresolvedAddress", "SomeCoordinator",
         S + "/0", "localhost", "ta1i91"},
        {"vtl://127.0.0.1/SomeCoordinator/" + S + "/0//xxx/", "LocalUnresolvedAddress", "SomeCoordinator", S + "/0",
         "localhost", "xxx"},
        {"vtl:localhost/SomeCoordinator/a", "LocalUnresolvedAddress", "SomeCoordinator", "a/0", "localhost", ""},
        {"vtl://localhost/Net.Vantrel.Coordinator.Main/a", "LocalUnresolvedAddress",
         "Net.Vantrel.Coordinator.Main", "a/0", "localhost", ""},
        // Other hosts.
        {"vtl://farhost/C/S/2//x", "RemoteUnresolvedAddress", "C", "S/2", "farhost", "x"},
        {"vtl://farhost///x", "RemoteUnresolvedAddress", OWN, "", "farhost", "x"},
        {"vtl://farhost", "RemoteUnresolvedAddress", OWN, "", "farhost", ""},
        {"vtl://farhost//x", "RemoteUnresolvedAddress", OWN, "x/0", "farhost", ""},
        {"vtl:// localhost/C", "RemoteUnresolvedAddress", "C", "", " localhost", ""},
        // Not address URLs: null without a message, the tail as scanned.
        {"VTL:////a", nullptr, "", "", "", ""},
        {"vtl2:////a", nullptr, "", "", "", ""},
        {"/vtl:////a", nullptr, "", "", "", "a"},
        {"http://x/y//t", nullptr, "", "", "", "t"},
        {"", nullptr, "", "", "", ""},
    };
    LogCapture capture(1);
    for (const Expected& expected : table) {
        expectParsed(expected);
    }
    // One capture spans the whole table, so neither the accepted nor the refused rows may log
    // anything.
    EXPECT_TRUE(capture.lines().empty());
}

// With a GUID as host, the next item is the addressed GUID and the tail follows after a single
// slash, unlike the name forms, which need "//" before it.
TEST_F(URLs, GUIDForms)
{
    GUID upstream = GUIDClass::randomFactory();
    GUID addressed = GUIDClass::randomFactory();
    std::string tail;

    IObjectPtr address = Address_abstract::factoryFromURL("vtl://" + dashed(upstream) + "/" + dashed(addressed) +
                                                              "/tail2/tail3",
                                                          tail);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->typeName(), "LocalResolvedAddress") << "no host known for the upstream GUID";
    // GUIDs are compared as pointers here and below, so a GUID read from text must be the very
    // object made earlier for the same value.
    EXPECT_EQ(std::dynamic_pointer_cast<IGUIDAddress>(address)->getAddressedGUID(), addressed);
    EXPECT_EQ(std::dynamic_pointer_cast<IGUIDAddress>(address)->getUpstreamCoordinatorGUID(), upstream);
    EXPECT_EQ(tail, "tail2/tail3");

    // Any GUID text: compact (one without "/", which would end the host), undashed.
    GUID compactable = GUIDClass::randomFactory();
    while (compactable->toCompactStr().find('/') != std::string::npos) {
        compactable = GUIDClass::randomFactory();
    }
    // The checks further down keep using this GUID as upstream, so it replaces the first one for
    // the rest of the test.
    upstream = compactable;
    address = Address_abstract::factoryFromURL("vtl://" + upstream->toCompactStr() + "/" +
                                                   addressed->toString(GUIDStringFormat::LOWERCASE),
                                               tail);
    ASSERT_TRUE(address);
    EXPECT_EQ(std::dynamic_pointer_cast<IGUIDAddress>(address)->getAddressedGUID(), addressed);
    EXPECT_EQ(std::dynamic_pointer_cast<IGUIDAddress>(address)->getUpstreamCoordinatorGUID(), upstream);

    // The URL form stays the same as in the first case; only the learned address with a host makes
    // the parser choose the remote kind.
    GUID far = learnFarCoordinator();
    address = Address_abstract::factoryFromURL("vtl://" + dashed(far) + "/" + dashed(addressed), tail);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->typeName(), "RemoteResolvedAddress");
    EXPECT_EQ(tail, "");

    // An empty addressed GUID text, and one without hexadecimal digits, give the zero GUID.
    address = Address_abstract::factoryFromURL("vtl://" + dashed(upstream) + "/", tail);
    ASSERT_TRUE(address);
    EXPECT_EQ(std::dynamic_pointer_cast<IGUIDAddress>(address)->getAddressedGUID(), &GUIDClass::GUID_NULL);
    // The host has 22 letters, the length of a compact GUID, and so is read as one rather than as
    // a host name. The addressed part "x" has no hexadecimal digit and falls to the zero GUID.
    address = Address_abstract::factoryFromURL("vtl://abcdefghijklmnopqrstuv/x", tail);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->typeName(), "LocalResolvedAddress");
    EXPECT_EQ(std::dynamic_pointer_cast<IGUIDAddress>(address)->getAddressedGUID(), &GUIDClass::GUID_NULL);
    EXPECT_EQ(std::dynamic_pointer_cast<IGUIDAddress>(address)->getUpstreamCoordinatorGUID(),
              GUIDClass::factory22("abcdefghijklmnopqrstuv"));

    // A GUID text at the end would be a host name that prints as the GUID form: refused.
    {
        LogCapture refused(1);
        EXPECT_EQ(Address_abstract::factoryFromURL("vtl://" + dashed(upstream), tail), nullptr);
        EXPECT_TRUE(refused.contains("VERIFY failed: '! GUIDClass::isGUIDStr(scanned.host)' evaluates to false"));
    }

    // 22 characters outside the compact alphabet are no GUID.
    LogCapture capture(1);
    // The host part is a valid compact GUID; the fault lies in "-" and "!" at the end of the
    // addressed part. The tail is scanned all the same and comes back as "t".
    EXPECT_EQ(Address_abstract::factoryFromURL("vtl://abcdefghijklmnopqrstuv/abcdefghijklmnopqrst-!/t", tail), nullptr);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'guid' evaluates to false"));
    EXPECT_EQ(tail, "t");
}

// The map is looked up with the whole text, ignoring case, before it is read as a URL.
TEST_F(URLs, URLMapReplacesWholeKeys)
{
    ASSERT_TRUE(RemoteUnresolvedAddress::defineServiceURL("Main", "vtl:////default"));
    for (const char* key : {"MAIN", "Main", "main"}) {
        expectParsed({key, "InternalAddress", OWN, "default/0", "localhost", ""});
    }
    // A blank in front is enough to miss the key, although the parser does skip leading white
    // space before "vtl:".
    expectParsed({" main", nullptr, "", "", "", ""});
    expectParsed({"main/x", nullptr, "", "", "", ""});
    // A key that differs only in case replaces the old entry instead of adding a second one.
    ASSERT_TRUE(RemoteUnresolvedAddress::defineServiceURL("MAIN", "vtl://farhost/C"));
    expectParsed({"main", "RemoteUnresolvedAddress", "C", "", "farhost", ""});
}

TEST_F(URLs, PrintedURLsParseBack)
{
    // Needed for the last entry of the list: its upstream GUID must have a known host, or the
    // printed URL would read back as the local kind.
    GUID far = learnFarCoordinator();
    const std::vector<IObjectPtr> sameKind = {
        InternalAddress::factory(),
        InternalAddress::factoryFromIndices("net.vantrel.service.null/1"),
        LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("SomeCoordinator", "a/1"),
        LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("SomeCoordinator", ""),
        RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName("C", "S/2", "farhost"),
        RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(OWN, "", "farhost"),
        LocalResolvedAddress::factoryFromGUIDs(GUIDClass::randomFactory(), nullptr),
        RemoteResolvedAddress::factoryFromGUIDs(GUIDClass::randomFactory(), far),
    };
    for (const IObjectPtr& address : sameKind) {
        std::string url = std::dynamic_pointer_cast<IAddress>(address)->getAsURL();
        std::string tail = "stale";
        IObjectPtr parsed = Address_abstract::factoryFromURL(url, tail);
        ASSERT_TRUE(parsed) << url;
        EXPECT_EQ(parsed->typeName(), address->typeName()) << url;
        // Compares the objects by value, since the parsed address is a new object and the pointers
        // differ.
        EXPECT_TRUE(*parsed == *address) << url;
        EXPECT_EQ(tail, "") << url;
    }
    // This coordinator named by another kind comes back as an internal address.
    const std::vector<std::pair<IObjectPtr, std::string>> internal = {
        {LocalUnresolvedAddress::factory(), ""},
        {LocalResolvedAddress::factory(), ""},
        {RemoteResolvedAddress::factory(), ""},
        {RemoteUnresolvedAddress::factory(), ""},
        {LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(OWN, "a/1"), "a/1"},
    };
    // The kind changes on the way, so the parsed address is not compared with the original, only
    // its type and indices.
    for (const auto& [address, indices] : internal) {
        std::string tail;
        IObjectPtr parsed = Address_abstract::factoryFromURL(std::dynamic_pointer_cast<IAddress>(address)->getAsURL(), tail);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->typeName(), "InternalAddress");
        EXPECT_EQ(std::dynamic_pointer_cast<IIndexedAddress>(parsed)->getIndices(), indices);
    }
}

// One rule both ways: whatever the parser accepts prints as a URL that reads back as an equal
// address; what could not print back is refused.
TEST_F(URLs, ParsedURLsPrintBackToThemselves)
{
    learnFarCoordinator();
    const std::vector<std::string> texts = {
        "vtl://abcdefghijklmnopqrstuv",     "vtl:///1C/x",          "vtl:///-x/y",
        "vtl://farhost/C/S/1",              "vtl:///SomeCoordinator/a/1", "vtl:////net.vantrel.service.null/2",
        "vtl://farhost",                    "vtl://abcdefghijklmnopqrstuv/x", "vtl://farhost//",
        "vtl://a-b/c d/e",                  "vtl://" + std::string(22, 'A') + "/" + std::string(22, 'B'),
    };
    // Three of these carry the coordinator names "1C", "-x" and "c d"; the first is a lone GUID
    // text in the host position.
    const std::vector<std::string> refused = {"vtl://abcdefghijklmnopqrstuv", "vtl:///1C/x", "vtl:///-x/y",
                                              "vtl://a-b/c d/e"};
    for (const std::string& text : texts) {
        LogCapture capture(0);
        std::string tail;
        IObjectPtr parsed = Address_abstract::factoryFromURL(text, tail);
        bool isRefused = std::find(refused.begin(), refused.end(), text) != refused.end();
        // Compares both ways: an accepted text that should be refused fails, and so does a refused
        // one that should be accepted.
        EXPECT_EQ(parsed == nullptr, isRefused) << text;
        if (!parsed) {
            continue;
        }
        const std::string url = std::dynamic_pointer_cast<IAddress>(parsed)->getAsURL();
        IObjectPtr again = Address_abstract::factoryFromURL(url, tail);
        ASSERT_TRUE(again) << text << " printed as " << url;
        // The comparison is with the first parsed address and not with the text, because several
        // spellings can stand for one address.
        EXPECT_TRUE(*again == *parsed) << text << " printed as " << url;
        // The serialized form reads back too.
        IObjectPtr copy = Data_abstract::deserializeFromStr(Data_abstract::serializeToStr(parsed));
        ASSERT_TRUE(copy) << text;
        EXPECT_TRUE(*copy == *parsed) << text;
    }
}

// The URL map and the shorthand table hand back copies: a temporary's result may be kept.
TEST_F(URLs, MappedNamesAreCopies)
{
    // Binding to a reference is the point of the test. A returned copy lives as long as the
    // reference, while a reference to the argument would dangle once this statement ends.
    const std::string& url = RemoteUnresolvedAddress::replaceURLKey(std::string("not-a-key-") + "x");
    EXPECT_EQ(url, "not-a-key-x");
    const std::string& name = LocalUnresolvedAddress::getAdjustedCoordinatorName(std::string("plain") + "Name");
    EXPECT_EQ(name, "plainName");
}

TEST_F(URLs, WithoutTheCoordinatorNothingIsParsed)
{
    // Only the class's own coordinator goes away; the fixture still holds its pointer, so the
    // parser must notice the loss through the factory.
    InternalCoordinator::deleteClass();
    LogCapture capture(1);
    std::string tail;
    EXPECT_EQ(Address_abstract::factoryFromURL("vtl:////a//t", tail), nullptr);
    // The tail is filled in although no address results, so scanning the text does not need the
    // coordinator.
    EXPECT_EQ(tail, "t");
    EXPECT_TRUE(capture.contains("ASSIGN failed: 'internalCoordinator = std::dynamic_pointer_cast<Vtl::InternalCoordinator>("
                                 "Vtl::InternalCoordinator::factory());'"));
}
