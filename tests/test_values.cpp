/*
 * Pins down how value nodes (OMStored) behave by building them through their factories, changing
 * or copying them, and comparing type, value, text, hash and permissions with fixed expectations.
 * Small helpers build arrays, maps and functions straight from element nodes, so a test can later
 * ask whether a copy shares a node or container with its source. Refused operations are checked
 * twice: by the returned value and by the message a LogCapture picks up. Later tests add a second
 * fixture with a script-error log in a temporary folder, needed for values that contain themselves
 * or nest too deeply. The live-node count, the script-error switch and the log path are state
 * outside the single node, so tests read a baseline first or put the setting back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "TestSupport.h"
#include "ValueSupport.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TextExpression;

namespace {

// Adds nothing to its base; it gives the tests their suite name and is the base that
// SelfContaining extends.
class Values : public VtlTest::ValueTest {};

// Puts the given pointers themselves into the new array, without copying the nodes. Tests depend
// on this: after arrayOf({inner}) a comparison with inner tells whether a copy made a new element
// node.
OMStoredPtr arrayOf(std::initializer_list<IOMNodePtr> elements)
{
    OMStoredPtr array = OMStored::arrayFactory();
    for (const IOMNodePtr& element : elements) {
        array->getArray()->push_back(element);
    }
    return array;
}

// Writes straight into the map's container, so no member permission is involved, and a key given
// twice keeps the later entry.
OMStoredPtr mapOf(std::initializer_list<std::pair<std::string, IOMNodePtr>> entries)
{
    OMStoredPtr map = OMStored::mapFactory();
    for (const auto& entry : entries) {
        (*map->getMap())[entry.first] = entry.second;
    }
    return map;
}

// The first name is the function's own name and the rest are its parameters: {"f", "x", "y"} with
// body "B" reads as function f(x, y){B}. A first name of "" makes an anonymous function.
OMStoredPtr functionOf(std::initializer_list<std::string> names, const std::string& body)
{
    FunctionSignaturePtr signature = FunctionSignature::factory();
    for (const std::string& name : names) {
        signature->addParameter(name);
    }
    return OMStored::factory(signature, TextExpression::make(body));
}

// Gives the bit pattern the hash test expects for a Float. The bytes go through memcpy because
// reading a double through an integer pointer is undefined behaviour; for 1.0 the result is
// 0x3FF0000000000000.
size_t floatBits(double d)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof(bits));
    return static_cast<size_t>(bits);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Types and the numeric store rule
// ---------------------------------------------------------------------------------------------

TEST_F(Values, TypeOfTextsAndScalars)
{
    struct Case {
        OMType type;
        const char* typeOf;
        bool isScalar;
    };
    // Null, Date, Array and Map share the text "object", and Int, Float and NaN share "number", so
    // the text cannot replace getType. Note that NaN is a "number" but no scalar, while Error is a
    // scalar.
    const Case cases[] = {
        {OMType::Undefined, "undefined", false}, {OMType::Null, "object", false},
        {OMType::Bool, "boolean", true},         {OMType::Date, "object", false},
        {OMType::Int, "number", true},           {OMType::Float, "number", true},
        {OMType::String, "string", true},        {OMType::Array, "object", false},
        {OMType::Map, "object", false},          {OMType::Expression, "expression", false},
        {OMType::Error, "error", true},          {OMType::Function, "function", false},
        {OMType::NaN, "number", false},          {OMType::GUID, "GUID", true},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(OMNode::getTypeOfStr(c.type), c.typeOf) << static_cast<int>(c.type);
    }
    // The raw numbers 0 and 15 give "error", the same text as OMType::Error, so the text alone
    // does not tell them from an Error node.
    EXPECT_STREQ(OMNode::getTypeOfStr(static_cast<OMType>(0)), "error");
    EXPECT_STREQ(OMNode::getTypeOfStr(static_cast<OMType>(15)), "error");

    // isScalar over real nodes of every type.
    const std::pair<OMStoredPtr, bool> nodes[] = {
        {OMStored::undefinedFactory(), false},
        {OMStored::nullFactory(), false},
        {OMStored::factory(true), true},
        {OMStored::dateFactory(0), false},
        {OMStored::factory(OMInt(1)), true},
        {OMStored::factory(1.5), true},
        {OMStored::factory("s"), true},
        {OMStored::arrayFactory(), false},
        {OMStored::mapFactory(), false},
        {OMStored::factory(TextExpression::make("x")), false},
        {OMStored::errorFactory(), true},
        {functionOf({"f"}, "b"), false},
        {OMStored::nanFactory(), false},
    };
    for (const auto& node : nodes) {
        EXPECT_EQ(node.first->isScalar(), node.second) << static_cast<int>(node.first->getType());
    }
    // A GUID node is made in two steps, an undefined node and then setGUID, which is why it stands
    // outside the table.
    OMStoredPtr guid = OMStored::undefinedFactory();
    ASSERT_TRUE(guid->setGUID(GUIDClass::factory(TRawGUID{1, 2})));
    EXPECT_TRUE(guid->isScalar());
}

// setNum picks the type from the value: a whole number that fits OMInt becomes Int, another number
// stays Float, and not-a-number gets the type NaN.
TEST_F(Values, SetNumStoresWholeNumbersAsInt)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        OMType type;
        OMInt asInt;
    };
    // Being whole is not enough: 1e300 has no fraction but does not fit, so it stays Float. The
    // range is lopsided, since the smallest OMInt is -2^63 and the largest is 2^63 - 1; hence
    // -9223372036854775808.0 becomes Int and its positive twin does not. 9007199254740992 is 2^53
    // and must arrive unchanged.
    const Case cases[] = {
        {4.0, OMType::Int, 4},
        {-0.0, OMType::Int, 0},
        {0.5, OMType::Float, 0},
        {-3.0, OMType::Int, -3},
        {1e300, OMType::Float, 0},
        {inf, OMType::Float, 0},
        {-inf, OMType::Float, 0},
        {NAN, OMType::NaN, 0},
        {9223372036854775808.0, OMType::Float, 0},  // 2^63: just outside
        {-9223372036854775808.0, OMType::Int, std::numeric_limits<OMInt>::min()},
        {9007199254740992.0, OMType::Int, 9007199254740992LL},
    };
    for (const Case& c : cases) {
        OMStoredPtr node = OMStored::undefinedFactory();
        ASSERT_TRUE(node->setNum(c.value)) << c.value;
        EXPECT_EQ(node->getType(), c.type) << c.value;
        // getInt does not convert: it gives 0 for a Float or NaN node, so the last column is 0 in
        // those rows even for 0.5 or 1e300.
        EXPECT_EQ(node->getInt(), c.asInt) << c.value;
        // The double is compared for Float rows alone; a NaN would fail here, as it is not equal
        // to itself.
        if (c.type == OMType::Float) {
            EXPECT_EQ(node->getFloat(), c.value);
        }
    }
    EXPECT_TRUE(std::signbit(-0.0));  // the Int 0 above came from a negative zero
}

// ---------------------------------------------------------------------------------------------
// Nodes, factories, setters and getters
// ---------------------------------------------------------------------------------------------

TEST_F(Values, NewNodeIsUndefinedAndCounted)
{
    // The count covers nodes beyond this test, so it is compared with a value read beforehand and
    // not with fixed numbers. The inner block ends the node's life before the last check, which
    // shows that destruction counts down again.
    const OMInt before = OMStored::getOMStoredCount();
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_EQ(OMStored::getOMStoredCount(), before + 1);
        EXPECT_EQ(node->getType(), OMType::Undefined);
        EXPECT_EQ(node->getSize(), 0u);
        EXPECT_EQ(node->getString(), "");
        EXPECT_EQ(node->getExpression(), nullptr);
    }
    EXPECT_EQ(OMStored::getOMStoredCount(), before);
}

TEST_F(Values, FactoriesAndTypedGetters)
{
    EXPECT_EQ(OMStored::factory(NAN)->getType(), OMType::NaN);
    // There are two forms of not-a-number. The factory turns NAN into type NaN, while set(OMFloat)
    // keeps type Float with a NaN inside. They differ later on: the first is false as a bool and
    // the second true, and toString gives "NaN" for one and "nan" for the other.
    OMStoredPtr floatNaN = OMStored::undefinedFactory();
    ASSERT_TRUE(floatNaN->set(OMFloat(NAN)));
    EXPECT_EQ(floatNaN->getType(), OMType::Float);
    EXPECT_TRUE(std::isnan(floatNaN->getFloat()));

    OMStoredPtr b = OMStored::factory(true);
    OMStoredPtr i = OMStored::factory(OMInt(-7));
    // Dates are seconds counted from the start of 1970, so 86400 is exactly one day later.
    OMStoredPtr d = OMStored::dateFactory(86400);
    OMStoredPtr s = OMStored::factory(std::string("text"));
    EXPECT_TRUE(b->getBool());
    EXPECT_EQ(i->getInt(), -7);
    EXPECT_EQ(d->getDate(), 86400);
    EXPECT_EQ(s->getString(), "text");
    // Getters of another type give the neutral value.
    EXPECT_FALSE(i->getBool());
    EXPECT_EQ(b->getInt(), 0);
    EXPECT_EQ(s->getFloat(), 0.0);
    EXPECT_EQ(i->getDate(), 0);
    EXPECT_EQ(i->getString(), "");

    // A typed setter replaces the whole value.
    ASSERT_TRUE(s->set(OMInt(3)));
    // The old text must be gone, not just hidden behind the new type: a getter for the former type
    // gives its neutral value again.
    EXPECT_EQ(s->getString(), "");
    EXPECT_EQ(s->getInt(), 3);

    // The container is held, not copied.
    IOMNodeArrayPtr vector = std::make_shared<IOMNodeArray>();
    OMStoredPtr array = OMStored::factory(vector);
    array->getArray()->push_back(OMStored::factory(OMInt(1)));
    EXPECT_EQ(vector->size(), 1u);
    EXPECT_EQ(array->getSize(), 1u);
}

// A null container is refused before anything is changed, so the node still holds 5 at the end.
// The logged message quotes the checked expression, which ties these tests to the parameter names
// 'array' and 'map' in the setters.
TEST_F(Values, ContainerSettersRefuseNull)
{
    LogCapture log;
    OMStoredPtr node = OMStored::factory(OMInt(5));
    EXPECT_FALSE(node->set(IOMNodeArrayPtr()));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'array' evaluates to false"));
    EXPECT_FALSE(node->set(IOMNodeMapPtr()));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'map' evaluates to false"));
    EXPECT_EQ(node->getInt(), 5);
}

TEST_F(Values, GUIDValues)
{
    OMStoredPtr node = OMStored::undefinedFactory();
    // A null GUID is stored as the shared GUID_NULL object. The node is then of type GUID and
    // getGUID gives a non-null pointer, while a String that is no GUID gives nullptr below.
    ASSERT_TRUE(node->setGUID(nullptr));
    EXPECT_EQ(node->getType(), OMType::GUID);
    EXPECT_EQ(node->getGUID(), &GUIDClass::GUID_NULL);

    // A String that reads as a GUID gives it from getGUID.
    GUID guid = GUIDClass::factory(TRawGUID{0x1234, 0xABCD});
    OMStoredPtr text = OMStored::factory(guid->toString(GUIDStringFormat::UPPERCASE_DASHED));
    // GUIDs are compared as pointers, so this holds only if reading the text leads back to the
    // same object that the factory gave for these raw values.
    EXPECT_EQ(text->getGUID(), guid);
    EXPECT_EQ(OMStored::factory("not a guid")->getGUID(), nullptr);
}

// Also fixes the permission numbers: 7 is everything, 6 lacks the read bit (1), and 5, used
// further down, lacks the write bit (2).
TEST_F(Values, MapKeysInByteOrderAndPermissions)
{
    OMStoredPtr map = mapOf({{"b", OMStored::factory(OMInt(1))},
                             {"a", OMStored::factory(OMInt(2))},
                             {"B", OMStored::factory(OMInt(3))}});
    // Order is by byte value, not alphabet: 'B' is 0x42, 'a' 0x61 and 'b' 0x62. A node that is no
    // map has no keys, and asking is not an error.
    EXPECT_EQ(map->getMapKeys(), (StringList{"B", "a", "b"}));
    EXPECT_TRUE(OMStored::arrayFactory()->getMapKeys().empty());

    // A member whose permission was never set reports 7. Setting 7 explicitly further down must
    // look the same from outside.
    EXPECT_EQ(map->getPermission("a"), 7);
    ASSERT_TRUE(map->setPermission("a", 6));
    EXPECT_EQ(map->getPermission("a"), 6);
    ASSERT_TRUE(map->setPermission("a", 7));
    EXPECT_EQ(map->getPermission("a"), 7);

    // A member without PERMISSION_READ reads as an Error node through the iterator.
    ASSERT_TRUE(map->setPermission("b", 6));
    // The iterator does not skip the unreadable member; it still gives the key, with an Error node
    // in place of the value. The stored values are Ints, so an Error can come only from the
    // permission, and counting to 1 proves that the loop met it.
    int errors = 0;
    for (IOMNodeIteratorPtr it = map->getNodeIterator(); ! it->atEnd(); ++(*it)) {
        if ((**it)->getType() == OMType::Error) {
            EXPECT_EQ(it->getKey(), "b");
            ++errors;
        }
    }
    EXPECT_EQ(errors, 1);
}

TEST_F(Values, IteratorOverArrayAndScalar)
{
    OMStoredPtr array = arrayOf({OMStored::factory(OMInt(10)), OMStored::factory(OMInt(11))});
    IOMNodeIteratorPtr it = array->getNodeIterator();
    ASSERT_FALSE(it->atEnd());
    // The postfix form returns a separate iterator that stays at index 0 while the original moves
    // to 1. If both shared one position, the two following checks would read 11.
    IOMNodeIteratorPtr before = (*it)++;
    EXPECT_EQ(before->getIdx(), 0u);
    EXPECT_EQ((**before)->getInt(), 10);
    // An array position has its index as text for a key, so that arrays and maps can be walked by
    // the same code.
    EXPECT_EQ(it->getKey(), "1");
    EXPECT_EQ((**it)->getInt(), 11);
    ++(*it);
    EXPECT_TRUE(it->atEnd());

    // A scalar has nothing to walk: the iterator starts at its end and has no index, shown as
    // SIZE_MAX. The test drops its only pointer to the node with this statement, so the iterator
    // must answer without its caller keeping the node.
    IOMNodeIteratorPtr scalar = OMStored::factory("s")->getNodeIterator();
    EXPECT_TRUE(scalar->atEnd());
    EXPECT_EQ(scalar->getIdx(), SIZE_MAX);

    // The walk stays valid when the node lets go of its container.
    IOMNodeIteratorPtr held = array->getNodeIterator();
    ASSERT_TRUE(array->setUndefined());
    // setUndefined gave up the node's hold on the container, so reading 10 here needs the iterator
    // to share ownership of what it walks.
    EXPECT_EQ((**held)->getInt(), 10);
}

// The signature's first entry is the function name and may be empty; an empty name after it is
// refused. Parameters form a list that keeps duplicates, since position matters, while local
// variables behave as a set.
TEST_F(Values, FunctionSignature)
{
    LogCapture log;
    FunctionSignaturePtr signature = FunctionSignature::factory();
    EXPECT_TRUE(signature->addParameter(""));  // anonymous function
    EXPECT_FALSE(signature->addParameter(""));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fParameterList.empty() || ! parameter.empty()' evaluates to false"));
    EXPECT_TRUE(signature->addParameter("x"));
    EXPECT_TRUE(signature->addParameter("x"));  // duplicates are allowed
    // The three entries are "", "x" and "x"; the refused second "" left no trace.
    EXPECT_EQ(signature->getParameterList().size(), 3u);
    EXPECT_FALSE(signature->addLocalVariable(""));
    EXPECT_TRUE(signature->addLocalVariable("v"));
    EXPECT_TRUE(signature->addLocalVariable("v"));
    // Adding "v" twice reports success both times but stores it once, and the refused empty name
    // is not stored.
    EXPECT_EQ(signature->getLocalVariables().size(), 1u);

    EXPECT_EQ(functionOf({"f", "a"}, "b")->getFunctionName(), "f");
    // Asking a node that is no function for its name gives "", the same answer as for an anonymous
    // function, so the type must be checked to tell the two apart.
    EXPECT_EQ(OMStored::factory(OMInt(1))->getFunctionName(), "");
}

// Code that was handed a plain reference can get back the owning pointer. It must be the very same
// node, not a copy, because changes made through it have to reach the original.
TEST_F(Values, RewrapAndOwnPointer)
{
    OMStoredPtr node = OMStored::factory(OMInt(1));
    IOMNode& asInterface = *node;
    EXPECT_EQ(OMStored::rewrapFactory(asInterface), node);
    const IOMNode& asConst = *node;
    EXPECT_EQ(OMStored::rewrapFactory(asConst).get(), node.get());
    EXPECT_EQ(node->getOMStoredPtr(), node);
}

// ---------------------------------------------------------------------------------------------
// Copies
// ---------------------------------------------------------------------------------------------

TEST_F(Values, CloneDepthSharesOrCopiesContainers)
{
    // The depth of a copy counts container levels. 0 shares the outer array, 1 makes a new outer
    // array with new element nodes that share their own containers, and SIZE_MAX copies all the
    // way down.
    OMStoredPtr inner = arrayOf({OMStored::factory(OMInt(2))});
    OMStoredPtr outer = arrayOf({OMStored::factory(OMInt(1)), inner});

    OMStoredPtr shared = OMStored::cloneFactory(*outer, 0);
    EXPECT_EQ(shared->getArray(), outer->getArray());
    // The push goes through the copy, yet the source grows from 2 to 3 elements: both nodes hold
    // one vector.
    shared->getArray()->push_back(OMStored::factory(OMInt(3)));
    EXPECT_EQ(outer->getSize(), 3u);
    // Takes the shared element off again, as the checks below expect the array to have two
    // elements.
    outer->getArray()->pop_back();

    OMStoredPtr oneLevel = OMStored::cloneFactory(*outer, 1);
    EXPECT_NE(oneLevel->getArray(), outer->getArray());
    ASSERT_EQ(oneLevel->getSize(), 2u);
    IOMNodePtr copiedInner = (*oneLevel->getArray())[1];
    EXPECT_NE(copiedInner, inner);                                      // a new element node ...
    EXPECT_EQ(copiedInner->getOMStoredPtr()->getArray(), inner->getArray());  // ... sharing its array

    OMStoredPtr deep = OMStored::cloneFactory(outer, SIZE_MAX);
    IOMNodePtr deepInner = (*deep->getArray())[1];
    // The inner array, shared at depth 1, is now a separate one, though the text of both values
    // stays equal.
    EXPECT_NE(deepInner->getOMStoredPtr()->getArray(), inner->getArray());
    EXPECT_EQ(deep->toString(), outer->toString());

    // Function signatures and bodies are always shared.
    OMStoredPtr function = functionOf({"f"}, "body");
    OMStoredPtr functionCopy = OMStored::cloneFactory(*function, SIZE_MAX);
    EXPECT_EQ(functionCopy->getFunctionSignature(), function->getFunctionSignature());
    EXPECT_EQ(functionCopy->getExpression(), function->getExpression());
}

// A deep copy of a container that holds an empty element pointer fails, naming the element: the
// array's as read from the iterator, the map's as the value it copies from.
TEST_F(Values, ACopyWithAnEmptyElementFailsNamingIt)
{
    LogCapture log;
    IOMNodeArrayPtr vector = std::make_shared<IOMNodeArray>();
    vector->push_back(OMStored::factory(OMInt(1)));
    vector->push_back(nullptr);
    OMStoredPtr array = OMStored::factory(vector);
    OMStoredPtr arrayCopy = OMStored::undefinedFactory();
    // Depth 1 is needed to make the copy read its elements; at depth 0 it would share the
    // container, empty pointer and all.
    EXPECT_FALSE(arrayCopy->setTo(*array, 1));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '*(*arrayIterator)' evaluates to false"));

    IOMNodeMapPtr map = std::make_shared<IOMNodeMap>();
    (*map)["a"] = nullptr;
    OMStoredPtr mapNode = OMStored::factory(map);
    OMStoredPtr mapCopy = OMStored::undefinedFactory();
    EXPECT_FALSE(mapCopy->setTo(*mapNode, 1));
    // Both failures land in the same capture, which works because the two messages quote different
    // expressions: the one from the array cannot satisfy this check.
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'copyFrom' evaluates to false"));
}

TEST_F(Values, DataStructureCopiesGetFreshParentLinks)
{
    OMStoredPtr array = arrayOf({OMStored::factory(OMInt(1)), OMStored::factory(OMInt(2))});
    // Marking the array links its elements to it at once; the second element is asked as a sample.
    ASSERT_TRUE(array->setIsDataStructure(true));
    EXPECT_EQ((*array->getArray())[1]->getDataStructureParent(), array);

    // An element has one parent link. If the copy shared the container, its elements would point
    // to the original array, so a data structure gets new elements even where another array would
    // be shared.
    OMStoredPtr copy = OMStored::cloneFactory(*array, 0);  // depth 0, still rebuilt
    EXPECT_TRUE(copy->isDataStructure());
    EXPECT_NE(copy->getArray(), array->getArray());
    for (const IOMNodePtr& element : *copy->getArray()) {
        EXPECT_EQ(element->getDataStructureParent(), copy);
    }
    // The originals keep their own links.
    EXPECT_EQ((*array->getArray())[0]->getDataStructureParent(), array);
}

// A GUID has to pass through the three ways of copying used here: a clone, an assignment onto an
// existing node, and the copy of an element inside an array.
TEST_F(Values, GUIDSurvivesCloneAndAssignment)
{
    GUID guid = GUIDClass::factory(TRawGUID{7, 9});
    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(node->setGUID(guid));

    LogCapture log;
    OMStoredPtr clone = OMStored::cloneFactory(*node, SIZE_MAX);
    EXPECT_EQ(clone->getType(), OMType::GUID);
    EXPECT_EQ(clone->getGUID(), guid);

    OMStoredPtr assigned = OMStored::factory(OMInt(1));
    // set with a node returns the target itself, so that calls can be chained, while setTo reports
    // success as a bool.
    EXPECT_EQ(assigned->set(*node), assigned);
    EXPECT_EQ(assigned->getGUID(), guid);

    OMStoredPtr inArray = OMStored::cloneFactory(*arrayOf({node}), 1);
    EXPECT_EQ((*inArray->getArray())[0]->getGUID(), guid);
    // Right values are not enough: a copy that went through a failed check on the way would leave
    // a line here.
    EXPECT_TRUE(log.lines().empty());
}

// Assigning a node to itself must not clear the value before reading it. An empty pointer is no
// error for set but makes the node undefined.
TEST_F(Values, SetToSelfAndAssignmentEdges)
{
    OMStoredPtr node = OMStored::factory(OMInt(4));
    EXPECT_TRUE(node->setTo(*node, 0));
    EXPECT_EQ(node->set(*node), node);
    EXPECT_EQ(node->getInt(), 4);
    EXPECT_EQ(node->set(IOMNodePtr()), node);
    EXPECT_EQ(node->getType(), OMType::Undefined);

    // A source held only by this node's own container survives being copied in.
    OMStoredPtr holder = arrayOf({arrayOf({OMStored::factory(OMInt(8))})});
    // A reference does not keep the element alive; it belongs to the array that setTo is about to
    // replace. The source's content must therefore be secured before the old container is let go.
    // The value goes from [[8]] to [8].
    IOMNode& onlyElement = *(*holder->getArray())[0];
    ASSERT_TRUE(holder->setTo(onlyElement, 1));
    EXPECT_EQ(holder->toString(), "[8]");
}

TEST_F(Values, ScalarCopiesStayApartFromTheirSource)
{
    GUID guid = GUIDClass::factory(TRawGUID{3, 5});
    OMStoredPtr appended = OMStored::factory("a string longer than the inline size");
    // Result and left operand are the same node here, so the "!" is added in place. This gives a
    // string that was grown after its creation, as a further kind of source.
    ASSERT_TRUE(appended->binop_add(appended, *OMStored::factory("!")));
    // The rows hold functions, not nodes, because the loop overwrites its source and so needs one
    // of its own. The string lengths sit on both sides of a change of storage: 11 characters still
    // fit inside the node, 12 do not.
    const std::vector<std::pair<const char*, std::function<OMStoredPtr()>>> sources = {
        {"undefined", [] { return OMStored::undefinedFactory(); }},
        {"null", [] { return OMStored::nullFactory(); }},
        {"NaN", [] { return OMStored::nanFactory(); }},
        {"error", [] { return OMStored::errorFactory(); }},
        {"bool", [] { return OMStored::factory(true); }},
        {"date", [] { return OMStored::dateFactory(1234567); }},
        {"int", [] { return OMStored::factory(OMInt(-42)); }},
        {"float", [] { return OMStored::factory(OMFloat(2.5)); }},
        {"GUID", [guid] {
             OMStoredPtr node = OMStored::undefinedFactory();
             node->setGUID(guid);
             return node;
         }},
        {"empty string", [] { return OMStored::factory(""); }},
        {"short string", [] { return OMStored::factory("abc"); }},
        {"string of the inline size", [] { return OMStored::factory(std::string(11, 'i')); }},
        {"string one past the inline size", [] { return OMStored::factory(std::string(12, 'o')); }},
        {"string of 16 characters", [] { return OMStored::factory(std::string(16, 's')); }},
        {"string of 17 characters", [] { return OMStored::factory(std::string(17, 'e')); }},
        {"long string", [] { return OMStored::factory(std::string(100, 'x')); }},
        {"appended string", [appended] { return OMStored::cloneFactory(*appended, 0); }},
        {"data-structure int", [] {
             OMStoredPtr node = OMStored::factory(OMInt(6));
             node->setIsDataStructure(true);
             return node;
         }},
        {"int with permissions", [] {
             OMStoredPtr node = OMStored::factory(OMInt(8));
             node->setPermission("k", OMStored::PERMISSION_READ);
             return node;
         }},
        {"int with permissions taken back", [] {
             // Restricts and then restores the permission. The copy must report full permission
             // again, as if none had been set.
             OMStoredPtr node = OMStored::factory(OMInt(9));
             node->setPermission("k", OMStored::PERMISSION_READ);
             node->setPermission("k", OMStored::PERMISSION_ALL);
             return node;
         }},
    };
    LogCapture log;
    for (const auto& [name, make] : sources) {
        SCOPED_TRACE(name);
        OMStoredPtr source = make();
        const std::string text = source->toString();
        const OMType type = source->getType();
        // Permissions belong to the node and are kept by key, so even a scalar can be asked about
        // "k".
        const int permission = source->getPermission("k");

        // A new copy, and a copy over a scalar that had permissions and a data-structure link.
        OMStoredPtr copy = OMStored::cloneFactory(*source, 0);
        OMStoredPtr parent = arrayOf({});
        // This target starts with an old text, a permission of 5 and a parent link. The order
        // matters: all three must be in place before setTo, which is to replace the first two and
        // keep the third.
        OMStoredPtr assigned = OMStored::factory("old");
        ASSERT_TRUE(assigned->setPermission("k", 5));
        ASSERT_TRUE(assigned->setDataStructureParent(parent, "0"));
        ASSERT_TRUE(assigned->setTo(*source, 0));
        for (const OMStoredPtr& target : {copy, assigned}) {
            EXPECT_NE(target, source);
            // The checks run for both targets, so a new clone and an overwritten node have to end
            // up alike apart from the parent link.
            EXPECT_EQ(target->getType(), type);
            EXPECT_EQ(target->toString(), text);
            EXPECT_EQ(target->hash(), source->hash());
            EXPECT_EQ(target->isDataStructure(), source->isDataStructure());
            EXPECT_EQ(target->getPermission("k"), permission);
        }
        // The parent link tells where a node sits and is no part of its value: the clone has none,
        // and the overwritten node keeps its own.
        EXPECT_EQ(copy->getDataStructureParent(), nullptr);
        EXPECT_EQ(assigned->getDataStructureParent(), parent);

        // Changing a copy leaves the source and the other copy; changing the source leaves both.
        ASSERT_TRUE(copy->set(OMInt(1)));
        EXPECT_EQ(source->toString(), text);
        EXPECT_EQ(assigned->toString(), text);
        // Appending is the riskier change for strings, because a long text might be shared between
        // copies; the source must not see the added "+".
        if (type == OMType::String) {
            ASSERT_TRUE(assigned->binop_add(assigned, *OMStored::factory("+")));
            EXPECT_EQ(source->toString(), text);
        }
        ASSERT_TRUE(source->set("changed"));
        EXPECT_EQ(copy->getInt(), 1);
        // toString puts strings in quotes, so the expected text is cut before its closing quote
        // and ended anew: "abc" becomes "abc+", quotes included. Other types were not appended to
        // and keep their text.
        EXPECT_EQ(assigned->toString(), type == OMType::String ? text.substr(0, text.size() - 1) + "+\"" : text);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Values, ANodeHoldsOnlyWhatItsTypeNeeds)
{
    // A container or a long string lives outside the node, in one slot for all three; every
    // change of type must give up what the old value held and read nothing of it. A node that
    // has permissions keeps that slot in them: the same steps when they were set at the start,
    // and when they were set over a container the node already held.
    LogCapture log;
    // The rounds differ in when the node gets a permission: not at all, while it holds a string,
    // or while it holds an array.
    enum class PermissionsSet { never, atStart, overTheArray };
    for (PermissionsSet permissionsSet : {PermissionsSet::never, PermissionsSet::atStart, PermissionsSet::overTheArray}) {
        SCOPED_TRACE(static_cast<int>(permissionsSet));
        // 40 characters are well past the inline size, so this text occupies the outside slot that
        // the array and map use later.
        const std::string text(40, 't');
        OMStoredPtr node = OMStored::factory(text);
        if (permissionsSet == PermissionsSet::atStart) {
            ASSERT_TRUE(node->setPermission("k", OMStored::PERMISSION_READ));
            EXPECT_EQ(node->getString(), text);
        }
        // Taken before the node changes, this copy stays on the old text through the whole round
        // and shows whether giving up the string damaged a shared one.
        OMStoredPtr copy = OMStored::cloneFactory(*node, 0);
        OMStoredPtr element = OMStored::factory(OMInt(7));
        ASSERT_TRUE(node->set(std::make_shared<IOMNodeArray>(IOMNodeArray{element})));
        if (permissionsSet == PermissionsSet::overTheArray) {
            ASSERT_TRUE(node->setPermission("k", OMStored::PERMISSION_READ));
        }
        EXPECT_EQ(node->getSize(), 1u);
        EXPECT_EQ(node->getString(), "");
        EXPECT_EQ(node->getMap(), nullptr);
        EXPECT_EQ(copy->getString(), text);
        // This extra pointer keeps the array alive after the node moves on. The later size check
        // of 1 then shows that the node let go of the container and did not empty it.
        IOMNodeArrayPtr array = node->getArray();
        ASSERT_TRUE(array);
        EXPECT_EQ(array->at(0), element);
        // A copy at depth 0 shares the container whichever way the node holds it.
        EXPECT_EQ(OMStored::cloneFactory(*node, 0)->getArray(), array);
        EXPECT_EQ(node->getPermission("k"),
                  permissionsSet == PermissionsSet::never ? OMStored::PERMISSION_ALL : OMStored::PERMISSION_READ);
        ASSERT_TRUE(node->setEmptyMap());
        EXPECT_EQ(node->getArray(), nullptr);
        EXPECT_EQ(node->getSize(), 0u);
        EXPECT_EQ(array->size(), 1u);
        ASSERT_TRUE(node->set(std::string(20, 'u')));
        EXPECT_EQ(node->getMap(), nullptr);
        EXPECT_EQ(node->getArray(), nullptr);
        EXPECT_EQ(node->getString(), std::string(20, 'u'));
        // The source array is a temporary, so after this line the node must hold the container on
        // its own. The source has no permissions either, and a copy takes over that state, so the
        // node's restriction on "k" ends here.
        ASSERT_TRUE(node->setTo(*arrayOf({element}), 0));
        EXPECT_EQ(node->getString(), "");
        EXPECT_EQ(node->getSize(), 1u);
        // Brings back the string from the start of the round. In the atStart round the copy was
        // made after the permission was set, so that restriction returns as well.
        ASSERT_TRUE(node->setTo(*copy, 0));
        EXPECT_EQ(node->getArray(), nullptr);
        // Node and copy have just been given the same long text. The append must reach the node
        // alone, which the next two checks compare.
        ASSERT_TRUE(node->binop_add(node, *OMStored::factory("!")));
        EXPECT_EQ(node->getString(), text + "!");
        EXPECT_EQ(copy->getString(), text);
        ASSERT_TRUE(node->set(OMInt(3)));
        EXPECT_EQ(node->getString(), "");
        EXPECT_EQ(node->getInt(), 3);
        EXPECT_EQ(node->getArray(), nullptr);
        EXPECT_EQ(node->getMap(), nullptr);
        EXPECT_EQ(copy->getString(), text);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Values, CopySkipsMembersWithoutWritePermission)
{
    OMStoredPtr map = mapOf({{"keep", OMStored::factory(OMInt(1))}, {"locked", OMStored::factory(OMInt(2))}});
    // 5 is everything without the write bit. The copy builds a new map and writes its members into
    // it, so the source's missing write permission keeps "locked" out, with one log line.
    ASSERT_TRUE(map->setPermission("locked", 5));
    LogCapture log;
    OMStoredPtr copy = OMStored::cloneFactory(*map, 1);
    EXPECT_EQ(copy->getType(), OMType::Map);
    EXPECT_EQ(copy->getMapKeys(), StringList{"keep"});
    EXPECT_EQ(log.count("not permitted -- need PERMISSION_WRITE"), 1u);
    // The copy takes the source's permissions, and a copy of a source without any leaves none.
    EXPECT_EQ(copy->getPermission("locked"), 5);
    // The restriction on "locked" must not outlive the value it came with. A source without
    // permissions clears it, first with an empty map and further down with a scalar.
    ASSERT_TRUE(copy->setTo(*OMStored::mapFactory(), 1));
    EXPECT_EQ(copy->getPermission("locked"), OMStored::PERMISSION_ALL);
    ASSERT_TRUE(copy->setPermission("locked", 5));
    ASSERT_TRUE(copy->setTo(*OMStored::factory(OMInt(1)), 0));
    EXPECT_EQ(copy->getPermission("locked"), OMStored::PERMISSION_ALL);
}

// A member without write permission is left out wherever a copy rebuilds its map, at any depth,
// and kept wherever the copy shares the map; arrays have no permissions.
TEST_F(Values, CopiesLeaveOutMembersWithoutWritePermissionOnlyWhereTheyRebuild)
{
    // Builds two members, one of them without write permission (read 1 plus 4 makes 5). The locked
    // name is a parameter so that a case can lock the member "inner" and keep "locked" for another
    // level. EXPECT is used because the ASSERT macros cannot stand in a function that returns a
    // value.
    const auto lockedMap = [](const std::string& locked) {
        OMStoredPtr map = mapOf({{"keep", OMStored::factory(OMInt(1))}, {locked, OMStored::factory(OMInt(2))}});
        EXPECT_TRUE(map->setPermission(locked, OMStored::PERMISSION_READ | 4));
        return map;
    };
    // As a data structure the same map is rebuilt even at depth 0, so it loses its locked member
    // where the plain map keeps it.
    const auto dataStructure = [&] {
        OMStoredPtr map = lockedMap("locked");
        EXPECT_TRUE(map->setIsDataStructure(true));
        return map;
    };
    // text is what the copy must read as, and leftOut is how many members were dropped, counted by
    // their log lines. The source is a function so that the case builds its own value.
    struct Case {
        const char* what;
        std::function<OMStoredPtr()> source;
        size_t depth;
        const char* text;
        size_t leftOut;
    };
    // The rows come in pairs around the depth at which sharing turns into rebuilding. For the
    // nested map, depth 1 rebuilds the outer map and shares the inner one with "locked" still
    // inside; depth 2 rebuilds the inner map too and drops it.
    const std::vector<Case> cases = {
        {"map shared", [&] { return lockedMap("locked"); }, 0, "{ \"keep\": 1, \"locked\": 2 }", 0},
        {"map rebuilt", [&] { return lockedMap("locked"); }, 1, "{ \"keep\": 1 }", 1},
        {"map copied whole", [&] { return lockedMap("locked"); }, SIZE_MAX, "{ \"keep\": 1 }", 1},
        {"data structure at depth 0", dataStructure, 0, "{ \"keep\": 1 }", 1},
        {"array of the map, map shared", [&] { return arrayOf({lockedMap("locked")}); }, 1,
         "[{ \"keep\": 1, \"locked\": 2 }]", 0},
        {"array of the map copied whole", [&] { return arrayOf({lockedMap("locked")}); }, SIZE_MAX,
         "[{ \"keep\": 1 }]", 1},
        {"nested map, inner shared", [&] { return mapOf({{"inner", lockedMap("locked")}}); }, 1,
         "{ \"inner\": { \"keep\": 1, \"locked\": 2 } }", 0},
        {"nested map, inner rebuilt", [&] { return mapOf({{"inner", lockedMap("locked")}}); }, 2,
         "{ \"inner\": { \"keep\": 1 } }", 1},
        {"read-only container", [&] { return lockedMap("inner"); }, 1, "{ \"keep\": 1 }", 1},
        {"read-only container copied whole",
         [&] {
             // Two locks at two levels: the outer map refuses "inner", and the map placed under
             // "keep" refuses "locked". A full copy drops both, hence the count of 2. The SET
             // succeeds because "keep" itself is writable.
             OMStoredPtr outer = lockedMap("inner");
             IOMNodePtr inner = lockedMap("locked");
             EXPECT_TRUE(outer->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("keep"), inner));
             return outer;
         },
         SIZE_MAX, "{ \"keep\": { \"keep\": 1 } }", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OMStoredPtr source = c.source();
        // Read before the copy, to show afterwards that leaving out a member did not remove it
        // from the source.
        const std::string before = source->toString();
        LogCapture log;
        OMStoredPtr copy = OMStored::cloneFactory(*source, c.depth);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->toString(), c.text);
        EXPECT_EQ(log.count("not permitted -- need PERMISSION_WRITE"), c.leftOut);
        EXPECT_EQ(source->toString(), before);
        // The copy keeps the source's permissions: what the source refuses, the copy refuses too.
        for (const std::string key : {"keep", "locked", "inner"}) {
            // This covers a member that was left out: its restriction is copied although the
            // member is not. Keys a map does not have are compared too, and then both sides give
            // the default.
            EXPECT_EQ(copy->getPermission(key), source->getPermission(key)) << key;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Conversions and text forms
// ---------------------------------------------------------------------------------------------

TEST_F(Values, AsBoolAsBitsAsGUID)
{
    // A string counts by its length, not its content, so "0" is true and "" is false. An array is
    // true even when empty.
    EXPECT_TRUE(OMStored::factory("0")->getAsBool());
    EXPECT_FALSE(OMStored::factory("")->getAsBool());
    EXPECT_TRUE(OMStored::arrayFactory()->getAsBool());
    EXPECT_FALSE(OMStored::nanFactory()->getAsBool());
    EXPECT_FALSE(OMStored::nullFactory()->getAsBool());
    EXPECT_TRUE(OMStored::factory(OMFloat(NAN))->getAsBool() == false);  // the factory gives the NaN value
    OMStoredPtr floatNaN = OMStored::undefinedFactory();
    floatNaN->set(OMFloat(NAN));
    // Unlike the NaN type checked above, a Float that holds NaN counts as true.
    EXPECT_TRUE(floatNaN->getAsBool());

    // Every double that is no exact 64-bit integer gives all bits set, never undefined behaviour.
    const std::pair<double, OMInt> bits[] = {
        {2.5, -1}, {7.0, 7}, {-3.0, -3}, {1e300, -1}, {-1e300, -1},
        {std::numeric_limits<double>::infinity(), -1}, {9223372036854775808.0, -1},
        {-9223372036854775808.0, std::numeric_limits<OMInt>::min()},
    };
    // The factory keeps 7.0 as a Float, unlike setNum, so these rows do go through the conversion
    // from double. The limits match those of setNum: -2^63 converts exactly, 2^63 gives -1.
    for (const auto& c : bits) {
        EXPECT_EQ(OMStored::factory(c.first)->getAsBits(), c.second) << c.first;
    }
    EXPECT_EQ(OMStored::nanFactory()->getAsBits(), -1);
    EXPECT_EQ(floatNaN->getAsBits(), -1);
    EXPECT_EQ(OMStored::factory(true)->getAsBits(), 1);

    // The integer fills the lower 64 bits of the GUID and the upper half stays zero, so 255 shows
    // up as the final FF.
    EXPECT_EQ(OMStored::factory(OMInt(255))->getAsGUID()->toString(GUIDStringFormat::UPPERCASE_DASHED),
              "00000000-0000-0000-0000-0000000000FF");
    // 2.5 is no exact integer, so its bits are -1, and the lower half of the GUID is therefore all
    // ones.
    EXPECT_EQ(OMStored::factory(2.5)->getAsGUID(), GUIDClass::factory(TRawGUID{0, ~0ULL}));
    EXPECT_EQ(OMStored::nullFactory()->getAsGUID(), nullptr);
    GUID guid = GUIDClass::factory(TRawGUID{3, 4});
    EXPECT_EQ(OMStored::factory(guid->toString())->getAsGUID(), guid);
}

TEST_F(Values, TextFormsOfEveryType)
{
    OMStoredPtr guidNode = OMStored::undefinedFactory();
    guidNode->setGUID(GUIDClass::factory(TRawGUID{0, 255}));
    OMStoredPtr floatNaN = OMStored::undefinedFactory();
    floatNaN->set(OMFloat(NAN));

    // asString is the plain text a script would see, text the quoted and escaped form. Keeping
    // both in one row shows where they part: a string a"b stays as it is in the first and becomes
    // "a\"b" in the second.
    struct Case {
        const char* name;
        OMStoredPtr node;
        std::string asString;
        std::string text;
    };
    // Arrays differ most: getAsString joins elements with commas and drops inner brackets, so [1,
    // [2, 3]] gives 1,2,3 and an empty array gives "". Maps and dates read the same in both forms,
    // and strings inside a map stay quoted. Floats have six decimals, and bytes outside printable
    // ASCII are escaped one by one in toString, so the three-byte arrow becomes three \x groups.
    const Case cases[] = {
        {"undefined", OMStored::undefinedFactory(), "undefined", "undefined"},
        {"null", OMStored::nullFactory(), "null", "null"},
        {"true", OMStored::factory(true), "true", "true"},
        {"false", OMStored::factory(false), "false", "false"},
        {"int", OMStored::factory(OMInt(-3)), "-3", "-3"},
        {"float", OMStored::factory(0.5), "0.500000", "0.500000"},
        {"float 0.1", OMStored::factory(0.1), "0.100000", "0.100000"},
        {"float 1e20", OMStored::factory(1e20), "100000000000000000000.000000", "100000000000000000000.000000"},
        {"float inf", OMStored::factory(-std::numeric_limits<double>::infinity()), "-inf", "-inf"},
        {"float nan", floatNaN, "NaN", "nan"},
        {"string", OMStored::factory("a\"b"), "a\"b", "\"a\\\"b\""},
        {"arrow", OMStored::factory("\xE2\x86\x92"), "\xE2\x86\x92", "\"\\xE2\\x86\\x92\""},
        {"controls", OMStored::factory("\t\n\\\x01"), "\t\n\\\x01", "\"\\t\\n\\\\\\x01\""},
        {"date 0", OMStored::dateFactory(0), "\"Thu Jan  1 00:00:00 1970\"", "\"Thu Jan  1 00:00:00 1970\""},
        {"date", OMStored::dateFactory(1700000000), "\"Tue Nov 14 22:13:20 2023\"",
         "\"Tue Nov 14 22:13:20 2023\""},
        {"date before", OMStored::dateFactory(-1), "\"Wed Dec 31 23:59:59 1969\"",
         "\"Wed Dec 31 23:59:59 1969\""},
        {"empty array", OMStored::arrayFactory(), "", "[]"},
        {"empty map", OMStored::mapFactory(), "{  }", "{  }"},
        {"nested array",
         arrayOf({OMStored::factory(OMInt(1)), arrayOf({OMStored::factory(OMInt(2)), OMStored::factory(OMInt(3))})}),
         "1,2,3", "[1, [2, 3]]"},
        {"array", arrayOf({OMStored::factory("x"), OMStored::factory(2.5)}), "x,2.500000", "[\"x\", 2.500000]"},
        {"map", mapOf({{"b", OMStored::factory(OMInt(1))},
                       {"a", arrayOf({OMStored::factory("x"), OMStored::factory(2.5)})}}),
         "{ \"a\": [\"x\", 2.500000], \"b\": 1 }", "{ \"a\": [\"x\", 2.500000], \"b\": 1 }"},
        {"map in array", arrayOf({mapOf({{"k", OMStored::nullFactory()}})}), "{ \"k\": null }",
         "[{ \"k\": null }]"},
        {"expression", OMStored::factory(TextExpression::make("a + 1")), "a + 1", "\"a + 1\""},
        {"error", OMStored::errorFactory(), "error", "error"},
        {"function", functionOf({"f", "x", "y"}, "B"), "function f(x, y){B}", "\"function f(x, y){B}\""},
        {"anonymous", functionOf({""}, "B"), "function(){B}", "\"function(){B}\""},
        {"nan", OMStored::nanFactory(), "NaN", "NaN"},
        {"guid", guidNode, "00000000-0000-0000-0000-0000000000FF", "\"00000000-0000-0000-0000-0000000000FF\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.node->getAsString(), c.asString) << c.name;
        EXPECT_EQ(c.node->toString(), c.text) << c.name;
    }
}

TEST_F(Values, DatesOutsideTheCalendarGiveNoText)
{
    // Five-digit years still read; a date that no calendar time holds gives "" after a failed check.
    EXPECT_EQ(OMStored::dateFactory(253402300800LL)->toString(), "\"Sat Jan  1 00:00:00 10000\"");
    LogCapture log;
    // The largest OMDate lies in a year of roughly 292 billion, more than an int year field can
    // hold, so there is no calendar time to print. The caller gets "" and not a crash.
    EXPECT_EQ(OMStored::dateFactory(std::numeric_limits<OMDate>::max())->toString(), "");
    EXPECT_TRUE(log.contains("SANITY_CHECK failed"));
}

TEST_F(Values, HashOfEveryType)
{
    OMStoredPtr guidNode = OMStored::undefinedFactory();
    GUID guid = GUIDClass::factory(TRawGUID{5, 6});
    guidNode->setGUID(guid);
    OMStoredPtr a = OMStored::factory("a");
    OMStoredPtr one = OMStored::factory(OMInt(1));
    // std::hash may give other numbers with another standard library, so expectations that involve
    // text are computed here, while the constants mixed in are fixed.
    const size_t hA = std::hash<std::string>()("a");

    struct Case {
        const char* name;
        OMStoredPtr node;
        size_t hash;
    };
    // An array starts from 9997 and xors in index plus element hash: ["a", 1] gives 9997 ^ (0 +
    // hA) ^ (1 + 1). A map starts from 9996 and xors in key hash plus value hash. A Float hashes
    // as its bits, but -0.0, whose sign bit is set, must still give 0, as it compares equal to
    // 0.0.
    const Case cases[] = {
        {"undefined", OMStored::undefinedFactory(), 9999},
        {"null", OMStored::nullFactory(), 9998},
        {"true", OMStored::factory(true), 12345},
        {"false", OMStored::factory(false), 98765},
        {"date", OMStored::dateFactory(77), 77},
        {"int", OMStored::factory(OMInt(-1)), SIZE_MAX},
        {"zero", OMStored::factory(0.0), 0},
        {"negative zero", OMStored::factory(-0.0), 0},
        {"float", OMStored::factory(1.0), floatBits(1.0)},
        {"string", a, hA},
        {"array", arrayOf({a, one}), size_t(9997) ^ (0 + hA) ^ (1 + 1)},
        {"map", mapOf({{"k", one}}), size_t(9996) ^ (std::hash<std::string>()("k") + 1)},
        {"expression", OMStored::factory(TextExpression::make("e")), std::hash<std::string>()("e") + 12121},
        {"error", OMStored::errorFactory(), 1232532227},
        {"function", functionOf({"f"}, "e"),
         std::hash<std::string>()("e") + std::hash<std::string>()("f") + 81871},
        {"nan", OMStored::nanFactory(), 8998},
        {"guid", guidNode, GUIDHash()(guid->get())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.node->hash(), c.hash) << c.name;
    }
    // Maps do not depend on the order of their entries; Int 1 and Float 1.0 differ.
    OMStoredPtr m1 = mapOf({{"x", one}, {"y", a}});
    OMStoredPtr m2 = mapOf({{"y", a}, {"x", one}});
    // Xor gives the same result in either order, and a map adds no position, so equal entries are
    // enough for equal hashes.
    EXPECT_EQ(m1->hash(), m2->hash());
    EXPECT_NE(one->hash(), OMStored::factory(1.0)->hash());
    // Here the index makes the difference: swapping the elements turns (0 + 1) ^ (1 + hA) into (0
    // + hA) ^ (1 + 1).
    EXPECT_NE(arrayOf({one, a})->hash(), arrayOf({a, one})->hash());
}

// ---------------------------------------------------------------------------------------------
// Values that contain themselves, and deep nesting
// ---------------------------------------------------------------------------------------------

class SelfContaining : public Values {
protected:
    // The base is set up first, then the error log is opened inside this fixture's own temporary
    // folder, so that a test starts with an empty log and a count of 0.
    void SetUp() override
    {
        Values::SetUp();
        fErrorLog.emplace(fDir.file("script-errors.log"));
    }
    // Undoes SetUp in reverse: the log goes first, while the base fixture and the folder with the
    // log file still exist.
    void TearDown() override
    {
        fErrorLog.reset();
        Values::TearDown();
    }
    // Counts how often the nesting message occurs in the log file, by searching on from one
    // character past the last hit. The count is a running total for the test, so later checks
    // expect the sum so far.
    size_t scriptErrorCount() const
    {
        const std::string text = fErrorLog->text();
        size_t count = 0;
        for (size_t pos = text.find("value nested too deeply"); pos != std::string::npos;
             pos = text.find("value nested too deeply", pos + 1)) {
            ++count;
        }
        return count;
    }

    // Declared before the log because members are destroyed in reverse order: the folder must
    // outlast the log file inside it.
    VtlTest::TempDir fDir;
    // Optional so that the log can be opened in SetUp, after the base is ready, and closed in
    // TearDown, not with the fixture's construction and destruction.
    std::optional<VtlTest::ScriptErrorLog> fErrorLog;
};

TEST_F(SelfContaining, EndsWithScriptErrorNotCrash)
{
    // The nesting bound has to stop the recursion before the stack runs out, so the work runs on a
    // stack of the size a host gives, not on the test runner's own.
    VtlTest::runOnHostSizedStack([&] {
        // Twice itself: without the bound the work would also grow exponentially.
        OMStoredPtr a = OMStored::arrayFactory();
        a->getArray()->push_back(a);
        a->getArray()->push_back(a);
        OMStoredPtr m = OMStored::mapFactory();
        (*m->getMap())["self"] = m;

        EXPECT_EQ(a->toString(), "");
        EXPECT_EQ(a->getAsString(), "");
        EXPECT_EQ(m->toString(), "");
        EXPECT_EQ(m->getAsString(), "");
        // Four text calls, four messages: the error is reported once per call, not once per level
        // or branch, although the array branches twice at each level.
        EXPECT_EQ(scriptErrorCount(), 4u);

        // A hash reads a few levels of containers only: it ends without an error, and values
        // that hold themselves alike hash alike.
        OMStoredPtr b = OMStored::arrayFactory();
        b->getArray()->push_back(b);
        b->getArray()->push_back(b);
        OMStoredPtr n = OMStored::mapFactory();
        (*n->getMap())["self"] = n;
        EXPECT_EQ(a->hash(), b->hash());
        EXPECT_EQ(m->hash(), n->hash());
        // Both values hold nothing but themselves, so the difference has to come from how arrays
        // and maps are hashed.
        EXPECT_NE(a->hash(), m->hash());
        EXPECT_EQ(scriptErrorCount(), 4u);

        OMStoredPtr clone = OMStored::cloneFactory(*a, SIZE_MAX);
        ASSERT_TRUE(clone);
        // A failed deep copy still returns a node, but an undefined one and not a half-built
        // array. It adds the fifth error; the map copy below adds none.
        EXPECT_EQ(clone->getType(), OMType::Undefined);
        OMStoredPtr mapClone = OMStored::cloneFactory(*m, 1);  // one level: shares below, fine
        EXPECT_EQ(mapClone->getType(), OMType::Map);
        EXPECT_EQ(scriptErrorCount(), 5u);

        // Operations after the failure work again.
        EXPECT_EQ(OMStored::factory(OMInt(3))->toString(), "3");
        // Break the cycles so that the nodes can go.
        a->setUndefined();
        m->setUndefined();
        b->setUndefined();
        n->setUndefined();
    });
}

TEST_F(SelfContaining, NestingBoundOnHostSizedStack)
{
    VtlTest::runOnHostSizedStack([&] {
        // Wraps one Int in the given number of containers, starting with a map and taking turns
        // with arrays: chain(2) is [{ "k": 0 }]. Both kinds of recursion are thus exercised on the
        // way down.
        auto chain = [](unsigned depth) {
            OMStoredPtr root = OMStored::factory(OMInt(0));
            for (unsigned i = 0; i < depth; ++i) {
                root = (i % 2) ? arrayOf({root}) : mapOf({{"k", root}});
            }
            return root;
        };
        // Within the bound every form works and the copy is whole.
        OMStoredPtr fits = chain(OMNode::maxNestingDepth() - 1);
        EXPECT_FALSE(fits->toString().empty());
        EXPECT_FALSE(fits->getAsString().empty());
        EXPECT_NE(fits->hash(), 0u);
        OMStoredPtr copy = OMStored::cloneFactory(*fits, SIZE_MAX);
        EXPECT_EQ(copy->hash(), fits->hash());
        EXPECT_EQ(scriptErrorCount(), 0u);

        OMStoredPtr tooDeep = chain(OMNode::maxNestingDepth() + 5);
        EXPECT_EQ(tooDeep->toString(), "");
        EXPECT_EQ(OMStored::cloneFactory(*tooDeep, SIZE_MAX)->getType(), OMType::Undefined);
        // One message from the text and one from the copy; the earlier value within the bound had
        // left the count at 0.
        EXPECT_EQ(scriptErrorCount(), 2u);
        // A hash reads only the top levels, so depth does not bound it: no error, alike for alike.
        EXPECT_EQ(tooDeep->hash(), chain(OMNode::maxNestingDepth() + 5)->hash());
        EXPECT_EQ(scriptErrorCount(), 2u);
    });
}

TEST_F(SelfContaining, ScriptErrorLogSwitches)
{
    OMNode::logScriptError("first");
    // The switch belongs to the class, not to a node, so it stays off for whatever runs next until
    // it is turned on again. No ASSERT stands in between that could leave the test early.
    OMNode::setLogScriptErrors(false);
    OMNode::logScriptError("second");
    OMNode::setLogScriptErrors(true);
    // The message sent while logging was off is lost, not kept back for later. A logged message
    // ends with a newline.
    EXPECT_EQ(fErrorLog->text(), "first\n");
    // A path that cannot be opened drops the message; the caller goes on.
    OMNode::setScriptErrorLogFile(fDir.file("missing/folder/log"));
    // The folders in the path were not created, so opening the file fails; the test passes if this
    // call simply returns.
    OMNode::logScriptError("dropped");
}
