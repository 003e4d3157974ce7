/*
 * Pins down how OMAccessor reads, writes and prints value nodes, and how that text survives a trip
 * through the parser and through serialized data objects. Setters called on an accessor build or
 * change a node tree, which is then checked through typed getters, through stringify (the wire
 * form) and through toString (the display form). Later tests feed the wire text back in, either to
 * the number scanner or to DataOM, and compare type, value, text or hash. Accessors made from the
 * same node share it, so a write through one is seen through the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "ValueSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlDataOM.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

class OMAccessorTest : public VtlTest::ValueTest {
protected:
    // The coordinator is deleted before the base fixture is torn down, so it goes while the base
    // fixture's state is still in place.
    void TearDown() override
    {
        InternalCoordinator::deleteClass();
        VtlTest::ValueTest::TearDown();
    }
};

// Goes through the OMFloat setter so that a whole number such as 111.0 is held as a Float and not
// as an Int.
OMStoredPtr floatNode(OMFloat d)
{
    OMStoredPtr node = OMStored::undefinedFactory();
    node->set(d);
    return node;
}

} // namespace

TEST_F(OMAccessorTest, DefaultAccessorGivesEveryDefault)
{
    // With no node behind it, the plain number getter yields NaN, while the lookup of a missing
    // name yields 0.0.
    OMAccessor accessor;
    EXPECT_EQ(accessor.getType(), OMType::Undefined);
    EXPECT_FALSE(accessor.getBool());
    EXPECT_EQ(accessor.getString(), "");
    EXPECT_EQ(accessor.getSize(), 0u);
    EXPECT_EQ(accessor.hash(), 1122323u);
    EXPECT_EQ(accessor.typeOf(), "error");
    EXPECT_EQ(accessor.stringify(), "undefined");
    EXPECT_EQ(accessor.toString(), "undefined");
    EXPECT_TRUE(accessor == OMAccessor());
    EXPECT_TRUE(std::isnan(accessor.getAsNum()));
    EXPECT_EQ(accessor.getAsNum("missing"), 0.0);
    EXPECT_EQ(accessor.getGUID(), nullptr);
    LogCapture log;
    EXPECT_EQ(accessor.getAsBits(), -1);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fOMNode' evaluates to false"));
}

// The wire form and the display form of every kind of value.
TEST_F(OMAccessorTest, StringifyAndToStringTable)
{
    struct Case {
        const char* name;
        IOMNodePtr node;
        std::string stringified;
        std::string displayed;
    };
    OMStoredPtr map = OMStored::mapFactory();
    // A temporary accessor is enough, since it writes into the map it was given. "b" goes in
    // before "a", so the expected text can only come out right if members are printed in key
    // order.
    OMAccessor(map).set("b", (OMInt)2);
    OMAccessor(map).set("a", (OMInt)1);
    OMStoredPtr nested = OMStored::mapFactory();
    OMAccessor(nested).set("b1", true);
    // The middle element is a null pointer, not a null value: stringify keeps its place as null,
    // while toString drops it, which shifts "a" up to second position.
    OMStoredPtr withGap = OMStored::factory(std::make_shared<IOMNodeArray>(
        IOMNodeArray{OMStored::factory((OMInt)1), nullptr, OMStored::factory("a")}));
    GUID guid = GUIDClass::factory(std::string("0123456789abcdef0123456789ABCDEF"));
    OMStoredPtr guidNode = OMStored::undefinedFactory();
    guidNode->setGUID(guid);
    const std::string guidText = "\"01234567-89AB-CDEF-0123-456789ABCDEF\"";
    // The two forms differ by design of the table: the wire form puts a space after commas, the
    // display form does not but pads array brackets, which leaves two spaces in an empty array.
    // Display floats have six decimals, so 1e-7 shows as 0.000000, while the wire form keeps the
    // value. Infinity is written as 1e999, a literal too large for a double. The NUL case passes
    // length 3 because the string would otherwise end after "B".
    const Case cases[] = {
        {"map in key order", map, "{\"a\":1, \"b\":2}", "{\"a\":1,\"b\":2}"},
        {"bool member", nested, "{\"b1\":true}", "{\"b1\":true}"},
        {"array with a missing element", withGap, "[1, null, \"a\"]", "[ 1,\"a\" ]"},
        {"empty array", OMStored::arrayFactory(), "[]", "[  ]"},
        {"empty map", OMStored::mapFactory(), "{}", "{}"},
        {"int", OMStored::factory((OMInt)-5), "-5", "-5"},
        {"whole float", floatNode(111.0), "111.00000000000000000", "111.000000"},
        {"tiny float", floatNode(1e-7), "1e-07", "0.000000"},
        {"fraction", floatNode(0.1), "0.1", "0.100000"},
        {"huge float", floatNode(1e300), "1e+300", Utils::stringWithFormat("%f", 1e300)},
        {"infinity", floatNode(INFINITY), "1e999", "inf"},
        {"minus infinity", floatNode(-INFINITY), "-1e999", "-inf"},
        {"string escapes", OMStored::factory(std::string("q\"b\\\n\x7f\xc3")), "\"q\\\"b\\\\\\n\\x7F\\xC3\"",
         "\"q\\\"b\\\\\\n\\x7F\\xC3\""},
        {"string with a NUL", OMStored::factory(std::string("B\0a", 3)), "\"B\\x00a\"", "\"B\\x00a\""},
        {"null", OMStored::nullFactory(), "null", "null"},
        {"error", OMStored::errorFactory(), "error", "error"},
        {"NaN", OMStored::nanFactory(), "NaN", "NaN"},
        {"GUID", guidNode, guidText, guidText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OMAccessor accessor(c.node);
        EXPECT_EQ(accessor.stringify(), c.stringified);
        EXPECT_EQ(accessor.toString(), c.displayed);
    }
    // A Float that holds a NaN is written so that it reads back as one.
    OMStoredPtr nanFloat = floatNode(NAN);
    EXPECT_EQ(OMAccessor(nanFloat).stringify(), "NaN");
}

TEST_F(OMAccessorTest, SettersCreateTheContainerOfTheirForm)
{
    // The first write on an accessor without a node decides what is created: a name makes a Map,
    // an index an Array, and a bare value a scalar.
    OMAccessor byName;
    EXPECT_TRUE(byName.set("b1", true));
    EXPECT_EQ(byName.getType(), OMType::Map);
    EXPECT_EQ(byName.getType("b1"), OMType::Bool);
    EXPECT_EQ(byName.getSize(), 1u);
    EXPECT_EQ(byName.stringify(), "{\"b1\":true}");
    EXPECT_TRUE(byName.set("s", "text"));
    EXPECT_EQ(byName.getString("s"), "text");
    EXPECT_EQ(byName.stringify("s"), "\"text\"");

    OMAccessor byIndex;
    // Writing index 2 first fills slots 0 and 1 with undefined values, which print differently
    // from the null pointer element in the table above. The size_t cast marks the number as an
    // index.
    EXPECT_TRUE(byIndex.set((size_t)2, (OMInt)7));
    EXPECT_EQ(byIndex.getType(), OMType::Array);
    EXPECT_EQ(byIndex.stringify(), "[undefined, undefined, 7]");
    EXPECT_EQ(byIndex.getAsBits((size_t)99), -1);
    EXPECT_EQ(byIndex.getAsBits("missing"), 0);
    EXPECT_EQ(byIndex.getInt((size_t)2), 7);

    OMAccessor node;
    EXPECT_TRUE(node.set(true));
    EXPECT_EQ(node.stringify(), "true");
    // Replaces the scalar true with a map, so the named writes that follow have a container to go
    // into.
    EXPECT_TRUE(node.setEmptyMap());
    EXPECT_TRUE(node.setNull("n"));
    EXPECT_TRUE(node.setEmptyArray("a"));
    EXPECT_EQ(node.stringify(), "{\"a\":[], \"n\":null}");
    EXPECT_EQ(node.typeOf(), "object");
}

TEST_F(OMAccessorTest, MemberSetterStoresACopy)
{
    OMStoredPtr value = OMStored::factory((OMInt)5);
    OMAccessor accessor;
    ASSERT_TRUE(accessor.set("x", IOMNodePtr(value)));
    IOMNodePtr member = accessor.getOMNode("x");
    ASSERT_NE(member, nullptr);
    EXPECT_NE(member, IOMNodePtr(value));
    // Changing the stored member must leave the original at 5, which shows that the two nodes are
    // separate and not merely two pointers to one value.
    member->set((OMInt)6);
    EXPECT_EQ(value->getInt(), 5);

    OMAccessor five(value);
    OMAccessor otherFive(OMStored::factory((OMInt)5));
    EXPECT_TRUE(five == otherFive);
    EXPECT_FALSE(five == OMAccessor());
}

// Values may hold themselves: the text forms stop at the nesting bound, on the host's stack.
TEST_F(OMAccessorTest, SelfHoldingValueGivesAnEmptyTextWithoutCrash)
{
    OMStoredPtr map = OMStored::mapFactory();
    IOMNodePtr self = map;
    // The link is made on the node itself because the accessor's named setter stores a copy, and a
    // copy would not close the loop.
    ASSERT_TRUE(map->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "self", self));
    // Both strings start non-empty, so the final checks can pass only if the calls really assigned
    // an empty text.
    std::string stringified = "x";
    std::string displayed = "x";
    VtlTest::runOnHostSizedStack([&] {
        stringified = OMAccessor(map).stringify();
        displayed = OMAccessor(map).toString();
    });
    EXPECT_EQ(stringified, "");
    EXPECT_EQ(displayed, "");
    // Breaks the loop; otherwise the map's reference to itself would keep it alive after the test.
    map->clear();
}

TEST_F(OMAccessorTest, DataOMAndMessagePayloadCarryTheStringifiedText)
{
    VtlTest::registerMessagingClasses();
    OMAccessor accessor;
    accessor.set("a", (OMInt)123);
    accessor.set("b", "x");
    IObjectPtr data = DataOM::factoryFromOMNode(accessor.getOMNode());
    ASSERT_NE(data, nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(Data_abstract::serializeToStr(data).rfind("DataOM\n", 0), 0u);
    EXPECT_EQ(std::dynamic_pointer_cast<DataOM>(data)->stringify(), "{\"a\":123, \"b\":\"x\"}");
    // Same members in the opposite order: equality and hash must not depend on the order of
    // insertion.
    OMAccessor same;
    same.set("b", "x");
    same.set("a", (OMInt)123);
    IObjectPtr equal = DataOM::factoryFromOMNode(same.getOMNode());
    EXPECT_TRUE(*data == *equal);
    EXPECT_EQ(data->hash(), equal->hash());
}

// The wire text of a Float reads back through the script's number scanner to the very same
// double, and a whole Float never reads as an Int literal.
TEST_F(OMAccessorTest, FloatTextReadsBackExactly)
{
    // Covers whole numbers, fractions without an exact binary form, the smallest subnormal and the
    // largest finite double. 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so the
    // literal is already rounded to 9007199254740992.
    const OMFloat values[] = {111.0, 1e-7, 0.1, 1.0 / 3.0, 2.5e-308, 4.9e-324, 1.7976931348623157e308, 123456789.125,
                              9007199254740993.0, 1e16, 1e17, 1e22, 6.02214076e23, INFINITY};
    for (OMFloat d : values) {
        const std::string text = OMAccessor::floatToText(d);
        SCOPED_TRACE(text);
        // A point or an exponent is what keeps the text from reading as an Int; infinity passes
        // through the "e" in 1e999.
        EXPECT_NE(text.find_first_of(".e"), std::string::npos);
        OMStoredPtr readBack = OMStored::undefinedFactory();
        ASSERT_TRUE(readBack->parseNum(text, -1));
        EXPECT_EQ(readBack->getAsNum(), d);
        const std::string negative = OMAccessor::floatToText(-d);
        EXPECT_EQ(negative, "-" + text);
    }
    EXPECT_EQ(OMAccessor::floatToText(NAN), "NaN");
}

// What stringify writes, the parser reads back into an equal value with the same text.
TEST_F(OMAccessorTest, StringifiedTextReadsBackEqual)
{
    VtlTest::registerMessagingClasses();
    OMAccessor nested;
    nested.set("list", OMStored::arrayFactory());
    // The setter stored a copy of the empty array, so the list has to be fetched back from the map
    // before it is filled; writes through this accessor then land inside nested.
    OMAccessor list(nested.getOMNode("list"));
    list.set((size_t)0, (OMInt)1);
    list.set((size_t)1, 0.5);
    list.set((size_t)2, 1e-7);
    list.setNull((size_t)3);
    list.set((size_t)4, std::string("q\"\\\n\v\x01\x7f\xc3\xa9"));
    nested.set("inf", (OMFloat)INFINITY);
    nested.set("minusInf", (OMFloat)-INFINITY);
    nested.set("yes", true);
    // 2^53 + 1 would come back as 9007199254740992 if an Int were read through a double, so this
    // member catches a loss of precision.
    nested.set("big", (OMInt)9007199254740993LL);
    nested.set("negative", (OMInt)-9007199254740992LL);
    nested.setEmptyMap("empty");
    const IOMNodePtr values[] = {
        nested.getOMNode(), OMStored::factory(0.1), OMStored::factory(-2.5e-300), OMStored::factory("plain"),
        OMStored::arrayFactory(), OMStored::nullFactory(),
    };
    for (const IOMNodePtr& value : values) {
        const std::string text = OMAccessor(value).stringify();
        SCOPED_TRACE(text);
        IObjectPtr data = DataOM::factoryFromJSONStr(text);
        ASSERT_TRUE(data);
        IOMNodePtr readBack = std::dynamic_pointer_cast<DataOM>(data)->getOMNode();
        ASSERT_TRUE(readBack);
        EXPECT_EQ(OMAccessor(readBack).stringify(), text);
        EXPECT_TRUE(OMAccessor(readBack) == OMAccessor(value));
        // Through the serialized form of a data object as well.
        IObjectPtr rebuilt = Data_abstract::deserializeFromStr(Data_abstract::serializeToStr(data));
        ASSERT_TRUE(rebuilt);
        EXPECT_TRUE(*rebuilt == *data);
    }
    // NaN reads back as NaN (which equals nothing, itself included).
    IObjectPtr nan = DataOM::factoryFromJSONStr("[" + OMAccessor(floatNode(NAN)).stringify() + "]");
    ASSERT_TRUE(nan);
    // Checked by type, since comparing NaN values for equality would fail even after a correct
    // read.
    EXPECT_EQ(OMAccessor(std::dynamic_pointer_cast<DataOM>(nan)->getOMNode()).getType((size_t)0), OMType::NaN);
    // A whole Float reads back as the same Float; a GUID comes back as its quoted text.
    IObjectPtr whole = DataOM::factoryFromJSONStr(OMAccessor(OMStored::factory(111.0)).stringify());
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::dynamic_pointer_cast<DataOM>(whole)->getOMNode()->getType(), OMType::Float);
    EXPECT_EQ(std::dynamic_pointer_cast<DataOM>(whole)->getOMNode()->getAsNum(), 111.0);
    GUID guid = GUIDClass::factory(std::string("0123456789abcdef0123456789ABCDEF"));
    OMStoredPtr guidNode = OMStored::undefinedFactory();
    guidNode->setGUID(guid);
    IObjectPtr guidData = DataOM::factoryFromJSONStr(OMAccessor(guidNode).stringify());
    ASSERT_TRUE(guidData);
    EXPECT_EQ(std::dynamic_pointer_cast<DataOM>(guidData)->getOMNode()->getAsString(),
              "01234567-89AB-CDEF-0123-456789ABCDEF");
}

TEST_F(OMAccessorTest, DataOMFromTextRebuildsEqual)
{
    VtlTest::registerMessagingClasses();
    // Keys may come in without quotes; the text written back has them quoted.
    IObjectPtr data = DataOM::factoryFromJSONStr("{a:123,b:\"x\"}");
    ASSERT_TRUE(data);
    EXPECT_EQ(std::dynamic_pointer_cast<DataOM>(data)->stringify(), "{\"a\":123, \"b\":\"x\"}");
    IObjectPtr rebuilt = Data_abstract::deserializeFromStr(Data_abstract::serializeToStr(data));
    ASSERT_TRUE(rebuilt);
    // Ensures a new object was built, so the equality below compares contents and not one object
    // with itself.
    EXPECT_NE(rebuilt, data);
    EXPECT_TRUE(*rebuilt == *data);
    EXPECT_EQ(rebuilt->hash(), data->hash());
}
