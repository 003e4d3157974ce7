/*
 * Tests four address traits on their own: coordinator name, host name, index path and GUID pair.
 * Values pass through construction, getters, toString and hash, then through a simple serializer
 * over string streams, with written() and read() as the two halves of that round trip. Equality
 * takes the other side as an object, so those checks use Holder, which joins a trait to Object.
 * The host table and the coordinator sit behind static calls of InternalCoordinator, so
 * registering a name or deleting the class changes what the statements after it see.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlAddress/VtlTraits/VtlCoordinatorNameAddress_trait.h"
#include "VtlAddress/VtlTraits/VtlGUIDAddress_trait.h"
#include "VtlAddress/VtlTraits/VtlHostNameAddress_trait.h"
#include "VtlAddress/VtlTraits/VtlIndexedAddress_trait.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlSerializer/VtlSimpleSerializer.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// An object carrying one trait, as an address kind carries it; the trait's own operations are
// called by their qualified names, as the kinds call them.
template <class Trait>
class Holder : public Object, public Trait {
public:
    // The object comes back registered and shared; registration takes the shared pointer, so it
    // has to follow the construction of that pointer.
    template <class... Args>
    static std::shared_ptr<Holder> make(Args... args)
    {
        // The private constructor rules out std::make_shared, and the lambda passes the object to
        // Object::deleter in place of a plain delete.
        std::shared_ptr<Holder> holder(new Holder(args...), [](Holder* obj) { Object::deleter(obj); });
        Object::registerObjectID(holder);
        return holder;
    }
    const std::string& typeName() const override
    {
        // A function-local static keeps the returned reference valid after the call. The text is
        // the same for every trait, so it does not tell two kinds of Holder apart.
        static const std::string TYPENAME = "Holder";
        return TYPENAME;
    }

private:
    // Arguments are taken by value with their deduced types, so a nullptr given to make() arrives
    // as std::nullptr_t and still converts to the trait's GUID parameter.
    template <class... Args>
    explicit Holder(Args... args) : Trait(args...)
    {
    }
};

// Distinct object types, one per trait, make it possible to compare an object with a valid one
// that lacks the trait in question.
typedef Holder<CoordinatorNameAddress_trait> NameHolder;
typedef Holder<HostNameAddress_trait> HostHolder;
typedef Holder<IndexedAddress_trait> IndexHolder;
typedef Holder<GUIDAddress_trait> GUIDHolder;

// Writes a trait's content with a fresh serializer.
template <class Trait>
std::string written(Trait& trait)
{
    // Two views of one serializer are needed: the interface for starting and ending, and the
    // object pointer that the content operation expects and casts itself.
    IObjectPtr serializerObj = SimpleSerializer::factory();
    auto serializer = std::dynamic_pointer_cast<ISerializer>(serializerObj);
    std::ostringstream output;
    serializer->startSerialize(&output);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and this
    // function returns a string.
    EXPECT_TRUE(trait.Trait::serializeDeserializeContent(SerializeDeserialize::SERIALIZE, serializerObj));
    serializer->endSerialize();
    return output.str();
}

// Reads a trait's content from the text; the result of the content operation.
template <class Trait>
bool read(Trait& trait, const std::string& text)
{
    IObjectPtr serializerObj = SimpleSerializer::factory();
    auto serializer = std::dynamic_pointer_cast<ISerializer>(serializerObj);
    // The serializer gets the stream's address, so the stream has to live until the content
    // operation has returned.
    std::istringstream input(text);
    serializer->startDeserialize(&input);
    // The result is handed back unchecked because callers test refused texts as well as accepted
    // ones.
    return trait.Trait::serializeDeserializeContent(SerializeDeserialize::DESERIALIZE, serializerObj);
}

// The GUID that a GUIDAddress_trait puts in place of a null argument. The expectations in
// GUIDPairs rest on repeated calls giving the same one, whatever the name createGUID suggests.
GUID coordinatorGUID()
{
    return InternalCoordinator::factory()->createGUID();
}

// Dereferences guid, so it needs a non-null one; the test with null GUIDs spells out its expected
// text instead.
const std::string& dashed(GUID guid)
{
    return guid->toString(GUIDStringFormat::UPPERCASE_DASHED);
}

} // namespace

// Construction keeps an invalid name and reports it, whereas reading one also stores it but
// returns false. Both paths use the same cases.
TEST(AddressTraits, CoordinatorNames)
{
    struct Case {
        const char* name;
        // False means two things at once: the constructor logs a complaint and the later read
        // fails.
        bool valid;
    };
    // A letter, a dollar sign or a dot may start a name. Digits are accepted further on, as in
    // "$a_9_", but not in front, as in "1abc"; blanks, dashes, slashes and an empty name are
    // refused.
    const std::vector<Case> cases = {
        {"net.vantrel.coordinator.main", true}, {"a", true}, {"$a_9_", true}, {".a", true},
        {"SomeCoordinator", true},             {"", false}, {"1abc", false}, {"a b", false},
        {"a-b", false},                        {"a/b", false},
    };
    for (const Case& testCase : cases) {
        // Made anew per case, so a complaint about one name cannot satisfy the check for the next.
        LogCapture capture(1);
        CoordinatorNameAddress_trait trait(testCase.name);
        EXPECT_EQ(trait.getCoordinatorName(), testCase.name) << "kept either way";
        EXPECT_EQ(capture.contains("invalid coordinator name"), !testCase.valid) << testCase.name;
        EXPECT_EQ(trait.CoordinatorNameAddress_trait::toString(), std::string("Coordinator = ") + testCase.name);
        EXPECT_EQ(trait.CoordinatorNameAddress_trait::hash(), std::hash<std::string>()(testCase.name));

        // Written as one line; read back only when it is an identifier name.
        std::string text = written(trait);
        // The starting name differs from all the cases, so finding the case's name afterwards
        // proves that the read replaced it, even where the read returned false.
        CoordinatorNameAddress_trait copy("placeholder");
        // Drops what construction logged, leaving the messages of the read.
        capture.clear();
        EXPECT_EQ(read(copy, text), testCase.valid) << testCase.name;
        EXPECT_EQ(copy.getCoordinatorName(), testCase.name);
        EXPECT_EQ(capture.contains("SANITY_CHECK failed: 'Utils::isIdentifierName(fCoordinatorName)' evaluates to false"),
                  !testCase.valid);
    }

    auto first = NameHolder::make("net.vantrel.coordinator.main");
    auto same = NameHolder::make("net.vantrel.coordinator.main");
    // Differs from the first name in one capital letter, enough to make the two unequal.
    auto other = NameHolder::make("net.vantrel.coordinator.Main");
    // An object without a coordinator name: the comparison has to answer false for it rather than
    // fail.
    auto noName = HostHolder::make("localhost");
    EXPECT_TRUE(first->CoordinatorNameAddress_trait::operator==(*same));
    EXPECT_TRUE(first->CoordinatorNameAddress_trait::operator==(*first));
    EXPECT_FALSE(first->CoordinatorNameAddress_trait::operator==(*other)) << "byte for byte";
    EXPECT_FALSE(first->CoordinatorNameAddress_trait::operator==(*noName)) << "no such trait";
}

// Segments alternate between name and number. An odd count is completed with "/0": "a//b" splits
// into "a", "" and "b", so it becomes "a//b/0" with four segments. An empty text stays empty.
TEST(AddressTraits, SplitIndices)
{
    struct Case {
        const char* indices;
        const char* completed;
        StringList split;
        // Part of the message expected in the log; the text is completed and split even where
        // there is one.
        const char* error; // nullptr: none
    };
    // The first segment is exempt from the name rule, so "1st/2" passes while the "2b" of
    // "a/1/2b/3" is reported. A trailing slash opens an empty name: "a/1/" has three segments and
    // grows to "a/1//0". Leading zeros are kept, as "007" shows.
    const std::vector<Case> cases = {
        {"", "", {}, nullptr},
        {"net.vantrel.service.null", "net.vantrel.service.null/0", {"net.vantrel.service.null", "0"}, nullptr},
        {"net.vantrel.service.null/0/top/0/subtest/1",
         "net.vantrel.service.null/0/top/0/subtest/1",
         {"net.vantrel.service.null", "0", "top", "0", "subtest", "1"},
         nullptr},
        {"a/b", "a/b", {"a", "b"}, "invalid index number"},
        {"a//b", "a//b/0", {"a", "", "b", "0"}, "invalid index number"},
        {"a/1/", "a/1//0", {"a", "1", "", "0"}, "invalid index name"},
        {"a/1/2b/3", "a/1/2b/3", {"a", "1", "2b", "3"}, "invalid index name"},
        {"a/-1", "a/-1", {"a", "-1"}, "invalid index number"},
        {"a/007/b", "a/007/b/0", {"a", "007", "b", "0"}, nullptr},
        {"1st/2", "1st/2", {"1st", "2"}, nullptr},
        {"/", "/", {"", ""}, "invalid index number"},
    };
    for (const Case& testCase : cases) {
        LogCapture capture(1);
        // splitIndices completes the text in place, so it needs a modifiable copy of the case's
        // literal.
        std::string indices = testCase.indices;
        // The leftover entry shows that the output list is replaced, not appended to.
        StringList split = {"stale"};
        IndexedAddress_trait::splitIndices(indices, split);
        EXPECT_EQ(indices, testCase.completed) << testCase.indices;
        EXPECT_EQ(split, testCase.split) << testCase.indices;
        if (testCase.error) {
            EXPECT_TRUE(capture.contains(testCase.error)) << testCase.indices;
        }
        else {
            // Without an expected error the log has to be empty altogether, so an unforeseen
            // message fails the case too.
            EXPECT_TRUE(capture.lines().empty()) << testCase.indices;
        }

        // The trait completes its text the same way, on construction and when it reads one.
        IndexedAddress_trait trait(testCase.indices);
        EXPECT_EQ(trait.getIndices(), testCase.completed);
        EXPECT_EQ(trait.getSplitIndices(), testCase.split);
        EXPECT_EQ(trait.IndexedAddress_trait::toString(), std::string("Indices = ") + testCase.completed);
        IndexedAddress_trait copy("x/1");
        // The read succeeds for the malformed cases as well: bad segments are reported but do not
        // make it fail, unlike an invalid coordinator name.
        ASSERT_TRUE(read(copy, written(trait)));
        EXPECT_EQ(copy.getIndices(), testCase.completed);
        EXPECT_EQ(copy.getSplitIndices(), testCase.split);
    }

    // The loop feeds back text that is already complete; a bare "a" is needed to see the
    // completion happen during the read.
    IndexedAddress_trait copy("x/1");
    ASSERT_TRUE(read(copy, "a\n"));
    EXPECT_EQ(copy.getIndices(), "a/0");

    auto first = IndexHolder::make("a/1");
    EXPECT_TRUE(first->IndexedAddress_trait::operator==(*IndexHolder::make("a/1")));
    // The trailing slash counts: "a/1/" is completed to "a/1//0", which differs from "a/1".
    EXPECT_TRUE(first->IndexedAddress_trait::operator==(*IndexHolder::make("a/1/")) == false);
    EXPECT_TRUE(IndexHolder::make("a")->IndexedAddress_trait::operator==(*IndexHolder::make("a/0")))
        << "compared after completion";
}

// The trait stores the name as given and looks it up when asked. getHostName reports the address
// from the table, while toString, hash and the written text use the stored spelling.
TEST(AddressTraits, HostNamesThroughTheHostTable)
{
    ASSERT_TRUE(InternalCoordinator::registerHostName("BuildHost", "10.1.2.3"));
    struct Case {
        const char* hostName;
        const char* reported;
    };
    // Lookup ignores case, so both spellings find the entry made for "BuildHost". A name without
    // an entry, an address or an empty text is reported unchanged.
    const std::vector<Case> cases = {
        {"buildhost", "10.1.2.3"}, {"BUILDHOST", "10.1.2.3"}, {"10.1.2.3", "10.1.2.3"},
        {"otherhost", "otherhost"}, {"", ""},
    };
    for (const Case& testCase : cases) {
        LogCapture capture(1);
        HostNameAddress_trait trait(testCase.hostName);
        EXPECT_EQ(trait.getHostName(), testCase.reported) << testCase.hostName;
        EXPECT_EQ(trait.HostNameAddress_trait::toString(), std::string("Hostname = ") + testCase.hostName);
        EXPECT_EQ(trait.HostNameAddress_trait::hash(), std::hash<std::string>()(testCase.hostName));
        EXPECT_EQ(written(trait), std::string(testCase.hostName) + "\n") << "the name as stored";
        EXPECT_TRUE(capture.lines().empty()) << testCase.hostName;
    }

    auto byName = HostHolder::make("buildhost");
    auto byAddress = HostHolder::make("10.1.2.3");
    auto other = HostHolder::make("otherhost");
    EXPECT_TRUE(byName->HostNameAddress_trait::operator==(*byAddress));
    EXPECT_TRUE(byAddress->HostNameAddress_trait::operator==(*byName));
    EXPECT_NE(byName->HostNameAddress_trait::hash(), byAddress->HostNameAddress_trait::hash());
    EXPECT_FALSE(byName->HostNameAddress_trait::operator==(*other));

    HostNameAddress_trait copy("x");
    // Blanks and capitals pass, since a host name read from text is not checked. It has no table
    // entry, so getHostName gives it back as it is.
    ASSERT_TRUE(read(copy, "Any Text At All\n"));
    EXPECT_EQ(copy.getHostName(), "Any Text At All") << "taken as read";
}

TEST(AddressTraits, HostTable)
{
    LogCapture capture(3);
    // Depends on a table in which no loop-back name has been registered yet.
    EXPECT_FALSE(InternalCoordinator::isLocalHost("localhost")) << "the start-up registers the loop-back names";
    for (const char* name : {"127.0.0.1", "::1", "localhost"}) {
        ASSERT_TRUE(InternalCoordinator::registerLocalHostName(name));
    }
    EXPECT_TRUE(InternalCoordinator::isLocalHost("LocalHost"));
    EXPECT_TRUE(InternalCoordinator::isLocalHost("::1"));
    // The capitals find the entry registered as "localhost", and its address is the numeric one.
    EXPECT_EQ(InternalCoordinator::getHostAddress("LOCALHOST"), "127.0.0.1");

    // A name with the address 127.0.0.1 is local; so is a second name given the first as address.
    ASSERT_TRUE(InternalCoordinator::registerHostName("Studio", "127.0.0.1"));
    EXPECT_TRUE(capture.contains("register Studio -> 127.0.0.1"));
    // The first message keeps the spelling given, this one shows the lower-case form under which
    // the name is stored.
    EXPECT_TRUE(capture.contains("register as localHostName: studio"));
    EXPECT_TRUE(InternalCoordinator::isLocalHost("STUDIO"));
    ASSERT_TRUE(InternalCoordinator::registerHostName("studio-alias", "studio"));
    EXPECT_EQ(InternalCoordinator::getHostAddress("studio-alias"), "127.0.0.1");
    EXPECT_TRUE(InternalCoordinator::isLocalHost("studio-alias"));

    // A host elsewhere; registering the same pair again adds nothing.
    ASSERT_TRUE(InternalCoordinator::registerHostName("farhost", "10.9.9.9"));
    EXPECT_FALSE(InternalCoordinator::isLocalHost("farhost"));
    EXPECT_FALSE(InternalCoordinator::isLocalHost("10.9.9.9"));
    // Needed so that messages from the earlier registrations cannot be mistaken for one from the
    // repeated pair.
    capture.clear();
    ASSERT_TRUE(InternalCoordinator::registerHostName("FarHost", "10.9.9.9"));
    EXPECT_FALSE(capture.contains("register FarHost"));
    // A second address of a host: the lookup gives the first of its addresses.
    ASSERT_TRUE(InternalCoordinator::registerHostName("farhost", "10.0.0.1"));
    EXPECT_EQ(InternalCoordinator::getHostAddress("farhost"), "10.0.0.1");

    EXPECT_EQ(InternalCoordinator::getHostAddress("nowhere"), "");
    capture.clear();
    EXPECT_FALSE(InternalCoordinator::registerHostName("noaddress", ""));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! ipAddress.empty()' evaluates to false"));
    // An unknown and an empty name both give an empty address, so the log is what shows that the
    // empty one was rejected as an argument.
    EXPECT_EQ(InternalCoordinator::getHostAddress(""), "");
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! hostName.empty()' evaluates to false"));
}

TEST(AddressTraits, GUIDPairs)
{
    GUID own = coordinatorGUID();
    ASSERT_TRUE(own);
    GUID addressed = GUIDClass::randomFactory();
    GUID upstream = GUIDClass::randomFactory();
    // The two Arg members go into the constructor; the other three are what the trait has to
    // report afterwards.
    struct Case {
        GUID addressedArg;
        GUID upstreamArg;
        GUID addressed;
        GUID upstream;
        bool internal;
    };
    // A null argument is replaced by the coordinator's own GUID, independently for the two
    // positions. Whether the address is internal depends on the addressed GUID alone: the third
    // row has a foreign upstream and still counts as internal.
    const std::vector<Case> cases = {
        {nullptr, nullptr, own, own, true},
        {addressed, nullptr, addressed, own, false},
        {nullptr, upstream, own, upstream, true},
        {addressed, upstream, addressed, upstream, false},
    };
    for (const Case& testCase : cases) {
        GUIDAddress_trait trait(testCase.addressedArg, testCase.upstreamArg);
        EXPECT_EQ(trait.getAddressedGUID(), testCase.addressed);
        EXPECT_EQ(trait.getUpstreamCoordinatorGUID(), testCase.upstream);
        EXPECT_EQ(trait.GUIDAddress_trait::isInternalCoordinatorAddress(), testCase.internal);
        // The hash is the XOR of the two GUID hashes, so the first row, with the same GUID twice,
        // gives 0.
        EXPECT_EQ(trait.GUIDAddress_trait::hash(),
                  GUIDHash()(testCase.addressed->get()) ^ GUIDHash()(testCase.upstream->get()));
        EXPECT_EQ(trait.GUIDAddress_trait::toString(),
                  "AddressedGUID = " + dashed(testCase.addressed) + " UpstreamCoordinatorGUID = " +
                      dashed(testCase.upstream));
        std::string text = written(trait);
        EXPECT_EQ(text, dashed(testCase.addressed) + "\n" + dashed(testCase.upstream) + "\n");
        // Starts from two unrelated GUIDs, so a match afterwards can come from nothing but the
        // text.
        GUIDAddress_trait copy(GUIDClass::randomFactory(), GUIDClass::randomFactory());
        ASSERT_TRUE(read(copy, text));
        EXPECT_EQ(copy.getAddressedGUID(), testCase.addressed) << "the same interned GUID";
        EXPECT_EQ(copy.getUpstreamCoordinatorGUID(), testCase.upstream);
    }

    auto ownPair = GUIDHolder::make(nullptr, nullptr);
    EXPECT_TRUE(ownPair->GUIDAddress_trait::operator==(*GUIDHolder::make(own, own)));
    // The addressed GUIDs agree here; a different upstream is enough to make the pair unequal.
    EXPECT_FALSE(ownPair->GUIDAddress_trait::operator==(*GUIDHolder::make(own, upstream)));
    EXPECT_FALSE(ownPair->GUIDAddress_trait::operator==(*NameHolder::make("a")));

    GUIDAddress_trait trait(addressed, upstream);
    // The URL begins with the GUID of the running coordinator, not with the trait's upstream. An
    // empty tail adds no trailing slash.
    EXPECT_EQ(trait.getGUIDAddressURL(""), "vtl://" + dashed(own) + "/" + dashed(addressed));
    EXPECT_EQ(trait.getGUIDAddressURL("a/b"), "vtl://" + dashed(own) + "/" + dashed(addressed) + "/a/b");
}

TEST(AddressTraits, GUIDLinesMayBeEmptyButNotMissing)
{
    LogCapture capture(1);
    GUIDAddress_trait trait(nullptr, nullptr);
    // Empty lines stand for null GUIDs. The constructor had replaced its nulls with the
    // coordinator's GUID, so the nulls found below show that reading makes no such replacement.
    ASSERT_TRUE(read(trait, "\n\n"));
    EXPECT_EQ(trait.getAddressedGUID(), nullptr);
    EXPECT_EQ(trait.getUpstreamCoordinatorGUID(), nullptr);
    EXPECT_EQ(trait.GUIDAddress_trait::hash(), 0u);
    EXPECT_EQ(trait.GUIDAddress_trait::toString(), "AddressedGUID =  UpstreamCoordinatorGUID = ");
    // A null addressed GUID does not count as the coordinator's own.
    EXPECT_FALSE(trait.GUIDAddress_trait::isInternalCoordinatorAddress());
    EXPECT_EQ(written(trait), "\n\n");
    EXPECT_TRUE(capture.lines().empty());

    GUID guid = GUIDClass::randomFactory();
    // One line instead of two, a second line without its line feed, and no text at all: a line
    // counts as available only once it is terminated.
    for (std::string text : {dashed(guid) + "\n", dashed(guid) + "\n" + dashed(guid), std::string()}) {
        GUIDAddress_trait copy(nullptr, nullptr);
        capture.clear();
        EXPECT_FALSE(read(copy, text)) << text;
        EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'serializer->isStringAvailable()' evaluates to false"));
    }
    // These traits read a single line, so a missing or unterminated one is enough to make them
    // fail.
    for (std::string text : {std::string(), std::string("no line feed")}) {
        IndexedAddress_trait indices("a/0");
        CoordinatorNameAddress_trait name("a");
        HostNameAddress_trait host("h");
        EXPECT_FALSE(read(indices, text));
        EXPECT_FALSE(read(name, text));
        EXPECT_FALSE(read(host, text));
    }
}

TEST(AddressTraits, WithoutTheCoordinatorTheGUIDsStayNull)
{
    // Has to come before the trait is built, because the constructor asks for the coordinator to
    // obtain its own GUID.
    InternalCoordinator::deleteClass();
    LogCapture capture(1);
    // The upstream argument is a real GUID, yet it is dropped as well: without a coordinator the
    // constructor leaves both members null.
    GUIDAddress_trait trait(nullptr, GUIDClass::randomFactory());
    EXPECT_EQ(trait.getAddressedGUID(), nullptr);
    EXPECT_EQ(trait.getUpstreamCoordinatorGUID(), nullptr);
    EXPECT_TRUE(capture.contains("ASSIGN failed: 'internalCoordinator = std::dynamic_pointer_cast<Vtl::InternalCoordinator>("
                                 "Vtl::InternalCoordinator::factory());'"));
    EXPECT_FALSE(trait.GUIDAddress_trait::isInternalCoordinatorAddress());
    // The URL needs the coordinator's GUID for its first part; without one the result is empty,
    // whatever the tail.
    EXPECT_EQ(trait.getGUIDAddressURL("tail"), "");
}

// Each trait refuses anything but a serializer, and a direction it does not know.
TEST(AddressTraits, ContentNeedsASerializerAndADirection)
{
    // A valid object of the wrong type, so it is the cast to the serializer interface that fails
    // and not a null check.
    IObjectPtr notASerializer = NameHolder::make("a");
    IObjectPtr serializerObj = SimpleSerializer::factory();
    // A value outside the two directions, to reach the branch that handles neither.
    const SerializeDeserialize unknown = static_cast<SerializeDeserialize>(2);
    CoordinatorNameAddress_trait name("a");
    HostNameAddress_trait host("h");
    IndexedAddress_trait indices("a/0");
    GUIDAddress_trait guids(nullptr, nullptr);
    // The traits have no common type to loop over, so lambdas with one signature wrap them. They
    // capture by reference, which holds because the traits are declared earlier in the same scope.
    // A failure prints the index: 0 name, 1 host, 2 indices, 3 GUIDs.
    const std::vector<std::function<bool(SerializeDeserialize, const IObjectPtr&)>> contents = {
        [&](SerializeDeserialize mode, const IObjectPtr& obj) {
            return name.CoordinatorNameAddress_trait::serializeDeserializeContent(mode, obj);
        },
        [&](SerializeDeserialize mode, const IObjectPtr& obj) {
            return host.HostNameAddress_trait::serializeDeserializeContent(mode, obj);
        },
        [&](SerializeDeserialize mode, const IObjectPtr& obj) {
            return indices.IndexedAddress_trait::serializeDeserializeContent(mode, obj);
        },
        [&](SerializeDeserialize mode, const IObjectPtr& obj) {
            return guids.GUIDAddress_trait::serializeDeserializeContent(mode, obj);
        },
    };
    for (size_t i = 0; i < contents.size(); ++i) {
        LogCapture capture(1);
        EXPECT_FALSE(contents[i](SerializeDeserialize::SERIALIZE, notASerializer)) << i;
        EXPECT_FALSE(contents[i](SerializeDeserialize::DESERIALIZE, notASerializer)) << i;
        // One message per call, and the two directions make two.
        EXPECT_EQ(capture.count("ASSIGN_TYPED failed: 'ISerializer serializer = serializerObj;'"), 2u) << i;
        capture.clear();
        EXPECT_FALSE(contents[i](unknown, serializerObj)) << i;
        EXPECT_TRUE(capture.contains("no serializeDeserialize")) << i;
    }
}
