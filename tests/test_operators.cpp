/*
 * Pins down the script language's token numbers and the results of its binary, unary and ternary
 * operators on value nodes. The operator tests are mostly tables: a row holds operands and an
 * expected result, and a loop applies the operator and compares type, type code and text. Results
 * come from OMNode's operations, while failures are read from two other channels, the log held by
 * a LogCapture and the text collected in scriptErrors(). That text grows over a test, so checks on
 * it depend on the order of the steps. Operands passed as KEEP can serve several rows, but a REUSE
 * operand may be overwritten and needs a fresh node or a known value afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TestSupport.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionUnary.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

using namespace Vtl;
using VtlTest::arrayOf;
using VtlTest::LogCapture;
using VtlTest::mapOf;
using VtlTest::num;
using VtlTest::str;

namespace {

// Supplies the scope that the scoped forms of the operations demand; a null scope is refused, as a
// later test shows.
class Operators : public VtlTest::ScopedExpressionTest {
protected:
    // Passes both operands as KEEP, which is why one array or map node can stand in many rows of a
    // table without one row spoiling the next.
    IOMNodePtr binary(BinOp op, const IOMNodePtr& a, const IOMNodePtr& b)
    {
        return OMNode::binaryOperation(op, a, NodeReuse::KEEP, b, NodeReuse::KEEP, fScope);
    }
};

// The literal form of a result: its type and its text.
std::string show(const IOMNodePtr& node)
{
    // A refused operation returns a null pointer, so that case gets a text of its own instead of a
    // crash on the dereference below.
    if (! node) {
        return "<null>";
    }
    // The typeof name alone is too coarse: Int, Float and NaN are all "number". The code separates
    // them, as in "number:5:7" for an Int, "number:6:0.500000" for a Float and "number:13:NaN".
    return std::string(OMNode::getTypeOfStr(node->getType())) + ":" + std::to_string(int(node->getType())) + ":" +
           node->toString();
}

OMStoredPtr undefinedNode() { return OMStored::undefinedFactory(); }
OMStoredPtr nullNode() { return OMStored::nullFactory(); }
OMStoredPtr nanNode() { return OMStored::nanFactory(); }
OMStoredPtr boolNode(bool b) { return OMStored::factory(b); }

} // namespace

// ---------------------------------------------------------------------------------------------
// Token table
// ---------------------------------------------------------------------------------------------

TEST(Tokens, OneTableWithItsGapsBothWays)
{
    // Numbers with no row here, such as 27, 28, 37, 45 and 50, are gaps that must give an empty
    // text. A new token has to take its own row, and moving an existing one to another number
    // fails the loop below.
    const std::map<int, std::string> table = {
        {0, "abs"},        {1, "base64decode"}, {2, "base64encode"}, {3, "break"},
        {4, "createSelfSignedCodeSignCertificate"},  {5, "debugger"},  {6, "decrypt"},
        {7, "dirCreate"},  {8, "dirDelete"},   {9, "dirExists"},    {10, "dirScan"},     {11, "do"},
        {12, "else"},      {13, "encrypt"},    {14, "enquote"},     {15, "eval"},        {16, "evalScript"},
        {17, "exit"},      {18, "false"},      {19, "fileClose"},   {20, "fileDelete"},  {21, "fileExists"},
        {22, "fileOpen"},  {23, "fileRead"},   {24, "fileWrite"},   {25, "for"},         {26, "function"},
        {29, "getEnv"},    {33, "if"},         {34, "indexOf"},     {35, "isNaN"},       {36, "keys"},
        {38, "length"},    {39, "logError"},   {40, "logMessage"},  {41, "logNote"},     {42, "logTrace"},
        {43, "logWarning"}, {44, "NaN"},       {46, "null"},        {47, "output"},      {49, "parentPath"},
        {51, "parseFloat"}, {52, "parseInt"},  {53, "parseScript"}, {54, "pathSegmentFromLeft"},
        {55, "pathSegmentFromRight"}, {56, "pop"}, {57, "push"},    {58, "quit"},        {59, "readFile"},
        {60, "reference"}, {61, "return"},     {62, "scriptFilePath"}, {63, "sendData"},
        {64, "setDataRequestCallBack"}, {67, "size"}, {68, "sqr"},  {69, "sqrt"},        {70, "stdErr"},
        {71, "stdIn"},     {72, "stdOut"},     {73, "stringify"},   {75, "substr"},      {76, "sysInfo"},
        {78, "toLowerCase"}, {79, "toString"}, {80, "toUpperCase"}, {81, "true"},        {82, "typeof"},
        {83, "undefined"}, {84, "var"},        {85, "while"},       {86, "writeFile"},   {87, "yield"},
    };
    // The text of a number is asked first: that alone builds the table.
    EXPECT_EQ(OMStored::tokenToStr(Token::_abs), "abs");
    // Starts below 0 and runs past 87, the highest number in the table, so numbers outside the
    // range are shown to give an empty text as well as the gaps inside it.
    for (int n = -2; n < 95; ++n) {
        const auto found = table.find(n);
        const std::string expected = found == table.end() ? "" : found->second;
        EXPECT_EQ(OMStored::tokenToStr(static_cast<Token>(n)), expected) << n;
        // The way back is asked for table rows alone. A gap's empty text leads to Token::_none,
        // which is 45, and not to the gap's own number.
        if (found != table.end()) {
            EXPECT_EQ(static_cast<int>(OMStored::strToToken(expected)), n) << expected;
        }
    }
    EXPECT_EQ(static_cast<int>(Token::_none), 45);
    EXPECT_EQ(OMStored::tokenToStr(Token::_none), "");
    // Compares addresses, not contents: for a number without a text the function must return a
    // reference to the one shared empty string, so the reference stays valid for the caller.
    EXPECT_EQ(&OMStored::tokenToStr(static_cast<Token>(50)), &Utils::EMPTY_STR);
    EXPECT_EQ(Token::_while, OMStored::strToToken("while"));
    EXPECT_EQ(Token::_yield, static_cast<Token>(87));
    // The lookup wants the exact text. Case counts ("While", and "nan" against "NaN"), a trailing
    // space counts, and "none" is no token text even though Token::_none exists.
    for (const char* text : {"While", "", "nan", "none", "abs "}) {
        EXPECT_EQ(OMStored::strToToken(text), Token::_none) << text;
    }
}

TEST(Tokens, DefiningATakenNumberOrTextIsRefused)
{
    LogCapture log;
    // This lookup goes first so that the attempts below meet a filled table, in which both the
    // number of _abs and the text "abs" are taken.
    EXPECT_EQ(OMStored::strToToken("abs"), Token::_abs);
    EXPECT_FALSE(OMStored::defineToken(Token::_abs, "anything"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fTokenToStrMap.find(token) == fTokenToStrMap.end()' evaluates to false"));
    // Here the number is free and the text is the one already taken, so the second check fires.
    // The empty text for 50 afterwards shows that the refusal left no half-made entry with a
    // number but no way back.
    EXPECT_FALSE(OMStored::defineToken(static_cast<Token>(50), "abs"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fStrToTokenMap.find(tokenStr) == fStrToTokenMap.end()' evaluates to false"));
    EXPECT_EQ(OMStored::tokenToStr(static_cast<Token>(50)), "");
    // A second initialisation stops at its first row.
    EXPECT_FALSE(OMStored::initTokens());
    // The row that fails is the one for "break", so the rows are not defined in order of their
    // numbers; "abs" has the lower number.
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'defineToken(Token::_break, \"break\")' evaluates to false"));
}

// ---------------------------------------------------------------------------------------------
// Value operators
// ---------------------------------------------------------------------------------------------

TEST_F(Operators, BinaryOperatorsAsOneTable)
{
    struct Case {
        const char* name;
        BinOp op;
        IOMNodePtr left;
        IOMNodePtr right;
        // The string must match what show() builds, so a text value carries its quotes, as in
        // string:7:"12".
        const char* expected;  // typeof:code:text
    };
    // Shared by the index rows below; a result that changed this array would upset the rows after
    // it.
    const IOMNodePtr array567 = arrayOf({num(OMInt(5)), num(OMInt(6)), num(OMInt(7))});
    const IOMNodePtr mapX = mapOf({{"x", str("ex")}});
    // 1 + 2 * 3, as the tree the parser makes of it.
    const IOMNodePtr product = binary(BinOp::MULTIPLY, num(OMInt(2)), num(OMInt(3)));
    // Some results need a second look. 2^62 + 2^62 is 2^63, one above the largest Int, so it
    // becomes a Float. 2^53 + 1 plus 0 gives 9007199254740992, the value a double rounds it to,
    // yet typed Int. Division by zero is NaN whatever the dividend, and 6 / 3 comes back as an
    // Int. In the bit rows a Float that is no Int acts like -1: 2.5 & 7 is 7 and 1e300 | 0 is -1.
    // An error operand spreads, but the comma drops its left side, so error , 2 is 2.
    const std::vector<Case> cases = {
        {"1 + 2 * 3", BinOp::ADD, num(OMInt(1)), product, "number:5:7"},
        {"true + true", BinOp::ADD, boolNode(true), boolNode(true), "number:5:2"},
        {"\"a\" + 1.5", BinOp::ADD, str("a"), num(1.5), "string:7:\"a1.500000\""},
        {"1 + \"2\"", BinOp::ADD, num(OMInt(1)), str("2"), "string:7:\"12\""},
        {"\"x\" + null", BinOp::ADD, str("x"), nullNode(), "string:7:\"xnull\""},
        {"\"x\" + [1, 2]", BinOp::ADD, str("x"), arrayOf({num(OMInt(1)), num(OMInt(2))}), "string:7:\"x1,2\""},
        {"2^62 + 2^62", BinOp::ADD, num(OMInt(1) << 62), num(OMInt(1) << 62), "number:6:9223372036854775808.000000"},
        {"2^53 + 1 + 0", BinOp::ADD, num((OMInt(1) << 53) + 1), num(OMInt(0)), "number:5:9007199254740992"},
        {"7 - 10", BinOp::SUBTRACT, num(OMInt(7)), num(OMInt(10)), "number:5:-3"},
        {"1 / 0", BinOp::DIVIDE, num(OMInt(1)), num(OMInt(0)), "number:13:NaN"},
        {"-1 / 0", BinOp::DIVIDE, num(OMInt(-1)), num(OMInt(0)), "number:13:NaN"},
        {"0 / 0", BinOp::DIVIDE, num(OMInt(0)), num(OMInt(0)), "number:13:NaN"},
        {"1 / -0.0", BinOp::DIVIDE, num(OMInt(1)), num(-0.0), "number:13:NaN"},
        {"1 / 2", BinOp::DIVIDE, num(OMInt(1)), num(OMInt(2)), "number:6:0.500000"},
        {"6 / 3", BinOp::DIVIDE, num(OMInt(6)), num(OMInt(3)), "number:5:2"},
        {"1 / NaN", BinOp::DIVIDE, num(OMInt(1)), nanNode(), "number:13:NaN"},
        {"5 % 2", BinOp::MODULO, num(OMInt(5)), num(OMInt(2)), "undefined:1:undefined"},
        {"1 << 2", BinOp::SHIFT_LEFT, num(OMInt(1)), num(OMInt(2)), "undefined:1:undefined"},
        {"8 >> 1", BinOp::SHIFT_RIGHT, num(OMInt(8)), num(OMInt(1)), "undefined:1:undefined"},
        {"6 & 3", BinOp::BIT_AND, num(OMInt(6)), num(OMInt(3)), "number:5:2"},
        {"6 | 3", BinOp::BIT_OR, num(OMInt(6)), num(OMInt(3)), "number:5:7"},
        {"6 ^ 3", BinOp::BIT_XOR, num(OMInt(6)), num(OMInt(3)), "number:5:5"},
        {"2.5 & 7", BinOp::BIT_AND, num(2.5), num(OMInt(7)), "number:5:7"},
        {"1e300 | 0", BinOp::BIT_OR, num(1e300), num(OMInt(0)), "number:5:-1"},
        {"0 & undefined", BinOp::BIT_AND, num(OMInt(0)), undefinedNode(), "number:5:0"},
        {"0 && x", BinOp::BOOL_AND, num(OMInt(0)), str("x"), "boolean:3:false"},
        {"1 || x", BinOp::BOOL_OR, num(OMInt(1)), str("x"), "boolean:3:true"},
        {"1 && \"abc\"", BinOp::BOOL_AND, num(OMInt(1)), str("abc"), "boolean:3:true"},
        {"\"\" || 0", BinOp::BOOL_OR, str(""), num(OMInt(0)), "boolean:3:false"},
        {"error + 1", BinOp::ADD, OMStored::errorFactory(), num(OMInt(1)), "error:11:error"},
        {"1 == error", BinOp::EQ, num(OMInt(1)), OMStored::errorFactory(), "error:11:error"},
        {"error != error", BinOp::NE, OMStored::errorFactory(), OMStored::errorFactory(), "error:11:error"},
        {"error , 2", BinOp::COMMA, OMStored::errorFactory(), num(OMInt(2)), "number:5:2"},
        {"1 ; error", BinOp::SEMICOLON, num(OMInt(1)), OMStored::errorFactory(), "error:11:error"},
        {"a = \"s\"", BinOp::ASSIGN, num(OMInt(1)), str("s"), "string:7:\"s\""},
        {"while", BinOp::WHILE, num(OMInt(1)), num(OMInt(2)), "undefined:1:undefined"},
        {"do-while", BinOp::DO_WHILE, num(OMInt(1)), num(OMInt(2)), "undefined:1:undefined"},
        {"conditional", BinOp::CONDITIONAL, num(OMInt(1)), num(OMInt(2)), "undefined:1:undefined"},
        {"[5,6,7][1]", BinOp::INDEX, array567, num(OMInt(1)), "number:5:6"},
        {"[5,6,7][1.0]", BinOp::INDEX, array567, num(1.0), "number:5:6"},
        {"[5,6,7][3]", BinOp::INDEX, array567, num(OMInt(3)), "error:11:error"},
        {"[5,6,7][-1]", BinOp::INDEX, array567, num(OMInt(-1)), "error:11:error"},
        {"[5,6,7][1.5]", BinOp::INDEX, array567, num(1.5), "error:11:error"},
        {"[5,6,7][1e30]", BinOp::INDEX, array567, num(1e30), "error:11:error"},
        {"[5,6,7][NaN]", BinOp::INDEX, array567, nanNode(), "error:11:error"},
        {"{x}[\"x\"]", BinOp::INDEX, mapX, str("x"), "string:7:\"ex\""},
        {"{x}[\"y\"]", BinOp::INDEX, mapX, str("y"), "error:11:error"},
        {"\"abc\"[0]", BinOp::INDEX, str("abc"), num(OMInt(0)), "error:11:error"},
    };
    for (const Case& c : cases) {
        // One capture for each row, made before the operation, so that the log check at the end of
        // the loop speaks about this row's operator.
        LogCapture log;
        // The rows hold pointers to changeable nodes, so the texts must be taken before the
        // operation; read afterwards they would show a change on both sides of the comparison and
        // hide it.
        const std::string leftBefore = c.left->toString();
        const std::string rightBefore = c.right->toString();
        EXPECT_EQ(show(binary(c.op, c.left, c.right)), c.expected) << c.name;
        // KEEP never changes an operand.
        EXPECT_EQ(c.left->toString(), leftBefore) << c.name;
        EXPECT_EQ(c.right->toString(), rightBefore) << c.name;
        // WHILE and DO_WHILE also give undefined in the table but are left out here, so those two
        // must do it without the log message. Modulo, the shifts and CONDITIONAL must log it.
        const bool isUnexpected = c.op == BinOp::MODULO || c.op == BinOp::SHIFT_LEFT ||
                                  c.op == BinOp::SHIFT_RIGHT || c.op == BinOp::CONDITIONAL;
        EXPECT_EQ(log.contains("unexpected operation"), isUnexpected) << c.name;
    }
    // Script errors pile up over the whole table, so they are searched after the loop. Index 3 is
    // one past the end of [5,6,7], and y is the key that the map does not have.
    EXPECT_NE(scriptErrors().find("access to idx 3 failed"), std::string::npos);
    EXPECT_NE(scriptErrors().find("access to attr y failed"), std::string::npos);
}

TEST_F(Operators, ComparisonsAsOneTable)
{
    struct Case {
        const char* name;
        BinOp op;
        IOMNodePtr left;
        IOMNodePtr right;
        bool expected;
    };
    // Two containers with equal contents but built apart: == goes down into the inner array and
    // says true, while === compares the containers themselves and says false.
    const IOMNodePtr nested1 = arrayOf({num(OMInt(1)), arrayOf({num(OMInt(2)), num(OMInt(3))})});
    const IOMNodePtr nested2 = arrayOf({num(OMInt(1)), arrayOf({num(OMInt(2)), num(OMInt(3))})});
    OMStoredPtr shared = OMStored::undefinedFactory();
    shared->set(IOMNodePtr(nested1));  // b = a: the container is shared
    // The four two-entry maps each isolate one reason. map2 differs from map1 only in order, map3
    // in one value and map4 in one key, so the size cannot decide those comparisons; mapSmall is
    // there for the size.
    const IOMNodePtr map1 = mapOf({{"a", str("b")}, {"c", str("d")}});
    const IOMNodePtr map2 = mapOf({{"c", str("d")}, {"a", str("b")}});
    const IOMNodePtr map3 = mapOf({{"c", str("d")}, {"a", str("x")}});
    const IOMNodePtr map4 = mapOf({{"c", str("d")}, {"e", str("b")}});
    const IOMNodePtr mapSmall = mapOf({{"a", str("b")}});
    // Holds the Int 0 and no GUID. In the last row it is the left operand against a real GUID, and
    // the answer true comes from ordering the two types by code, with Int being 5.
    const IOMNodePtr guidLow = OMStored::factory(OMInt(0));
    // Declared as the interface pointer that the rows need, hence the casts back to OMStored
    // below, where setGUID() is reachable.
    const IOMNodePtr guidA = OMStored::undefinedFactory();
    const IOMNodePtr guidB = OMStored::undefinedFactory();
    const IOMNodePtr guidA2 = OMStored::undefinedFactory();
    // The first 16 digits end in 1 and the rest are all f, while guidB has 2 and then zeros. guidA
    // is lower only if the first half decides; an order that looked at the second half first would
    // turn the result round.
    std::dynamic_pointer_cast<OMStored>(guidA)->setGUID(GUIDClass::factory("00000000-0000-0001-ffff-ffffffffffff"));
    std::dynamic_pointer_cast<OMStored>(guidB)->setGUID(GUIDClass::factory("00000000-0000-0002-0000-000000000000"));
    // The same 32 digits as guidA without the dashes, so === can be true only if both spellings
    // are parsed to one value.
    std::dynamic_pointer_cast<OMStored>(guidA2)->setGUID(GUIDClass::factory("0000000000000001ffffffffffffffff"));
    // Equality does not convert: 2 == "2" and 1 == true are false, with null == undefined as the
    // exception. A number against a text is ordered as text, so 2 < "10" is false because "2"
    // sorts after "1", and 5 < "abc" is true. true < 0 follows the type codes, 3 before 5. The
    // "\xff" row needs bytes compared as unsigned, since a signed 0xff is negative and would sort
    // before "a". NaN makes != and !== true and the other comparisons false, and it also makes two
    // arrays that contain it unequal.
    const std::vector<Case> cases = {
        {"1 < 2", BinOp::LT, num(OMInt(1)), num(OMInt(2)), true},
        {"1 <= 2", BinOp::LE, num(OMInt(1)), num(OMInt(2)), true},
        {"1 != 2", BinOp::NE, num(OMInt(1)), num(OMInt(2)), true},
        {"1 > 2", BinOp::GT, num(OMInt(1)), num(OMInt(2)), false},
        {"1 >= 2", BinOp::GE, num(OMInt(1)), num(OMInt(2)), false},
        {"1 == 2", BinOp::EQ, num(OMInt(1)), num(OMInt(2)), false},
        {"3 <= 3", BinOp::LE, num(OMInt(3)), num(OMInt(3)), true},
        {"3 >= 3", BinOp::GE, num(OMInt(3)), num(OMInt(3)), true},
        {"3 == 3", BinOp::EQ, num(OMInt(3)), num(OMInt(3)), true},
        {"3 < 3", BinOp::LT, num(OMInt(3)), num(OMInt(3)), false},
        {"3 > 3", BinOp::GT, num(OMInt(3)), num(OMInt(3)), false},
        {"3 != 3", BinOp::NE, num(OMInt(3)), num(OMInt(3)), false},
        {"2 < 2.5", BinOp::LT, num(OMInt(2)), num(2.5), true},
        {"NaN == NaN", BinOp::EQ, nanNode(), nanNode(), false},
        {"NaN < 1", BinOp::LT, nanNode(), num(OMInt(1)), false},
        {"NaN >= NaN", BinOp::GE, nanNode(), nanNode(), false},
        {"NaN <= NaN", BinOp::LE, nanNode(), nanNode(), false},
        {"NaN != NaN", BinOp::NE, nanNode(), nanNode(), true},
        {"NaN !== NaN", BinOp::NOT_IDENTICAL, nanNode(), nanNode(), true},
        {"NaN != 1", BinOp::NE, nanNode(), num(OMInt(1)), true},
        {"null == undefined", BinOp::EQ, nullNode(), undefinedNode(), true},
        {"null === undefined", BinOp::IDENTICAL, nullNode(), undefinedNode(), false},
        {"undefined === undefined", BinOp::IDENTICAL, undefinedNode(), undefinedNode(), true},
        {"null >= undefined", BinOp::GE, nullNode(), undefinedNode(), true},
        {"null > undefined", BinOp::GT, nullNode(), undefinedNode(), false},
        {"0 == null", BinOp::EQ, num(OMInt(0)), nullNode(), false},
        {"1 == true", BinOp::EQ, num(OMInt(1)), boolNode(true), false},
        {"1 == 1.5", BinOp::EQ, num(OMInt(1)), num(1.5), false},
        {"2 == \"2\"", BinOp::EQ, num(OMInt(2)), str("2"), false},
        {"1 != \"1\"", BinOp::NE, num(OMInt(1)), str("1"), true},
        {"0.0 === -0.0", BinOp::IDENTICAL, num(0.5 - 0.5), num(std::copysign(0.0, -1.0)), true},
        {"2 < \"10\"", BinOp::LT, num(OMInt(2)), str("10"), false},
        {"\"2\" < 10", BinOp::LT, str("2"), num(OMInt(10)), false},
        {"\"abc\" < 5", BinOp::LT, str("abc"), num(OMInt(5)), false},
        {"5 < \"abc\"", BinOp::LT, num(OMInt(5)), str("abc"), true},
        {"\"abc\" >= 5", BinOp::GE, str("abc"), num(OMInt(5)), true},
        {"5 >= \"abc\"", BinOp::GE, num(OMInt(5)), str("abc"), false},
        {"\"a\" < \"\\xff\"", BinOp::LT, str("a"), str("\xff"), true},
        {"\"ab\" < \"abc\"", BinOp::LT, str("ab"), str("abc"), true},
        {"true < 0", BinOp::LT, boolNode(true), num(OMInt(0)), true},
        {"undefined < null", BinOp::LT, undefinedNode(), nullNode(), true},
        {"false < true", BinOp::LT, boolNode(false), boolNode(true), true},
        {"true < true", BinOp::LT, boolNode(true), boolNode(true), false},
        {"[1,[2,3]] == [1,[2,3]]", BinOp::EQ, nested1, nested2, true},
        {"[1,[2,3]] === [1,[2,3]]", BinOp::IDENTICAL, nested1, nested2, false},
        {"a === a", BinOp::IDENTICAL, nested1, nested1, true},
        {"a === b after b = a", BinOp::IDENTICAL, nested1, shared, true},
        {"[] == []", BinOp::EQ, arrayOf({}), arrayOf({}), true},
        {"[1] == [1, 2]", BinOp::EQ, arrayOf({num(OMInt(1))}), arrayOf({num(OMInt(1)), num(OMInt(2))}), false},
        {"[NaN] == [NaN]", BinOp::EQ, arrayOf({nanNode()}), arrayOf({nanNode()}), false},
        {"maps in any key order", BinOp::EQ, map1, map2, true},
        {"maps with another value", BinOp::EQ, map1, map3, false},
        {"maps with another key", BinOp::EQ, map1, map4, false},
        {"maps of different sizes", BinOp::EQ, map1, mapSmall, false},
        {"map == array", BinOp::EQ, map1, nested1, false},
        {"map !== equal map", BinOp::NOT_IDENTICAL, map1, map2, true},
        {"GUID order low < high", BinOp::LT, guidA, guidB, true},
        {"GUID order high > low", BinOp::GT, guidB, guidA, true},
        {"GUIDs from one text ===", BinOp::IDENTICAL, guidA, guidA2, true},
        {"GUID < number by type code", BinOp::LT, guidLow, guidA, true},
    };
    for (const Case& c : cases) {
        IOMNodePtr result = binary(c.op, c.left, c.right);
        // Stops the test on a null result, because the next two lines dereference it.
        ASSERT_TRUE(result) << c.name;
        // The rows must give a real Bool node; an undefined result, as two arrays get for <, would
        // otherwise not be told apart from false.
        EXPECT_EQ(result->getType(), OMType::Bool) << c.name;
        EXPECT_EQ(result->getBool(), c.expected) << c.name;
    }
    // The boolean forms answer the same, and false where there is no answer.
    EXPECT_TRUE(map1->cmpOp_EQ(*map2));
    EXPECT_FALSE(map1->cmpOp_NE(*map2));
    EXPECT_TRUE(guidB->cmpOp_GT(*guidA));
    EXPECT_TRUE(guidA->cmpOp_LT(*guidB));
    // NaN is checked through both boolean forms because here one is the opposite of the other,
    // which does not hold for a comparison that is cut off at the nesting bound.
    EXPECT_FALSE(nanNode()->cmpOp_EQ(*nanNode()));
    EXPECT_TRUE(nanNode()->cmpOp_NE(*nanNode()));
    shared->setUndefined();
}

// Over two numbers the operators that the evaluators call (with a scope) give what the general
// operation gives, in every type, value and sign: Int and Float mixed (a whole Float is no Int),
// Int overflow, infinities, a Float holding NaN; a reused operand becomes the result in both, a
// kept one stays as it was.
TEST_F(Operators, NumberOperatorsGiveWhatTheGeneralOperationGives)
{
    // Sets the double straight into the node, which gives a Float even for the whole value 3.0 and
    // for NaN. The NaN case thereby differs from the node that nanFactory() makes, whose type code
    // is 13.
    auto floatHolding = [](double d) {
        OMStoredPtr node = OMStored::undefinedFactory();
        node->set(d);
        return node;
    };
    // Functions and not nodes, since a REUSE operand is overwritten and each combination needs
    // fresh ones. The values sit at edges: 2^53 + 1 is the first whole number a double cannot
    // hold, and INT64_MAX and INT64_MIN overflow with a small step. A failure message gives
    // positions in this list, counted from 0.
    const std::vector<std::function<OMStoredPtr()>> operands = {
        [] { return num(OMInt(0)); },
        [] { return num(OMInt(3)); },
        [] { return num(OMInt(-7)); },
        [] { return num((OMInt(1) << 53) + 1); },
        [] { return num(OMInt(INT64_MAX)); },
        [] { return num(OMInt(INT64_MIN)); },
        [&] { return floatHolding(3.0); },
        [] { return num(0.5); },
        [] { return num(-0.0); },
        [] { return num(1e300); },
        [] { return num(-HUGE_VAL); },
        [&] { return floatHolding(NAN); },
    };
    const std::vector<BinOp> ops = {BinOp::ADD, BinOp::SUBTRACT, BinOp::MULTIPLY, BinOp::DIVIDE,
                                    BinOp::LT,  BinOp::LE,       BinOp::GT,       BinOp::GE,
                                    BinOp::EQ,  BinOp::NE,       BinOp::IDENTICAL, BinOp::NOT_IDENTICAL};
    // Keep both, reuse the left, reuse the right. With 12 operators and 12 operands on each side
    // this makes 12 * 12 * 12 * 3 = 5184 combinations.
    const std::vector<std::pair<NodeReuse, NodeReuse>> reuses = {{NodeReuse::KEEP, NodeReuse::KEEP},
                                                                 {NodeReuse::REUSE, NodeReuse::KEEP},
                                                                 {NodeReuse::KEEP, NodeReuse::REUSE}};
    // Taken while the list holds just functions, so no operand node is counted yet and the loops
    // have to bring the count back to this number.
    const OMInt nodesBefore = OMStored::getOMStoredCount();
    for (BinOp op : ops) {
        for (size_t i = 0; i < operands.size(); ++i) {
            for (size_t j = 0; j < operands.size(); ++j) {
                for (const auto& [reuse1, reuse2] : reuses) {
                    // Spells out the operator's number, the left and right positions in the
                    // operand list and then the two reuse values run together, enough to rebuild a
                    // failing combination.
                    const std::string name = std::to_string(int(op)) + " " + std::to_string(i) + " " +
                                             std::to_string(j) + " " + std::to_string(int(reuse1)) +
                                             std::to_string(int(reuse2));
                    OMStoredPtr left = operands[i]();
                    OMStoredPtr right = operands[j]();
                    // The second pair is built the same way but separately, since either call may
                    // write its result into its own operand.
                    OMStoredPtr generalLeft = operands[i]();
                    OMStoredPtr generalRight = operands[j]();
                    const IOMNodePtr result = OMNode::binaryOperation(op, left, reuse1, right, reuse2, fScope);
                    // The form that takes references and no scope is the yardstick for the call
                    // above, which takes pointers and a scope.
                    const IOMNodePtr general =
                        OMNode::binaryOperation(op, *generalLeft, reuse1, *generalRight, reuse2);
                    EXPECT_EQ(show(result), show(general)) << name;
                    EXPECT_EQ(show(left), show(generalLeft)) << name;
                    EXPECT_EQ(show(right), show(generalRight)) << name;
                    // Equal texts would not reveal which node came back. These two checks demand
                    // that the result is the left or right operand itself in exactly the cases
                    // where the general form also returns its own.
                    EXPECT_EQ(result == left, general == generalLeft) << name;
                    EXPECT_EQ(result == right, general == generalRight) << name;
                }
            }
        }
    }
    // The nodes of a combination are released when its loop body ends, so a higher count here
    // means that some operation still holds one.
    EXPECT_EQ(OMStored::getOMStoredCount(), nodesBefore);
    EXPECT_EQ(scriptErrors(), "");
}

// At the nesting bound the number operators, the copy of a number and the test of a number's
// resolved state do what the general steps do there: the same results and script errors.
TEST_F(Operators, NumberOperationsAtTheNestingBoundReportAsTheGeneralSteps)
{
    struct Case {
        BinOp op;
        NodeReuse reuse1;
    };
    const unsigned bound = OMNode::maxNestingDepth();
    // The step from bound - 1 to bound is where the copy of a plain number starts to fail, so the
    // three values cover both sides of the edge.
    for (const unsigned levels : {bound - 2, bound - 1, bound}) {
        for (const Case& c : {Case{BinOp::ADD, NodeReuse::KEEP}, Case{BinOp::LE, NodeReuse::KEEP},
                              Case{BinOp::EQ, NodeReuse::REUSE}, Case{BinOp::SUBTRACT, NodeReuse::REUSE}}) {
            const std::string name = std::to_string(levels) + " " + std::to_string(int(c.op));
            // The script errors are not cleared between rounds, so each round remembers where its
            // own part begins.
            const size_t errorsBefore = scriptErrors().size();
            IOMNodePtr result;
            {
                LogCapture log;
                // Makes the call run as if this many levels were already in use. The block ends
                // straight after it, which restores the depth before show() calls toString(); that
                // call could otherwise meet the bound itself.
                OMNode::NestingGuard::Shift shift(levels);
                result = OMNode::binaryOperation(c.op, num(OMInt(4)), c.reuse1, num(2.5), NodeReuse::KEEP, fScope);
            }
            const std::string errors = scriptErrors().substr(errorsBefore);
            IOMNodePtr general;
            {
                LogCapture log;
                OMNode::NestingGuard::Shift shift(levels);
                general = OMNode::binaryOperation(c.op, *num(OMInt(4)), c.reuse1, *num(2.5), NodeReuse::KEEP);
            }
            EXPECT_EQ(show(result), show(general)) << name;
            // What follows the first call's errors belongs to the second call. If 10 characters
            // were there before and the first call added 24, the second part starts at 34, and the
            // two parts must be equal.
            EXPECT_EQ(errors, scriptErrors().substr(errorsBefore + errors.size())) << name;
        }
        const size_t errorsBefore = scriptErrors().size();
        bool isResolved = false;
        IOMNodePtr copy;
        {
            LogCapture log;
            OMNode::NestingGuard::Shift shift(levels);
            // The depth test and the copy below run in separate shifted blocks, so each starts
            // from the same level and each reports its own error.
            isResolved = num(OMInt(1))->isResolved(ScriptPhase::RUN);
        }
        {
            LogCapture log;
            OMNode::NestingGuard::Shift shift(levels);
            copy = num(OMInt(1))->clone(0);
        }
        // Holds at all three levels: past the bound the question is reported as too deep, yet a
        // plain number still counts as resolved.
        EXPECT_TRUE(isResolved);
        const bool isPastTheBound = levels == bound;
        EXPECT_EQ(show(copy), isPastTheBound ? "undefined:1:undefined" : "number:5:1") << levels;
        // At the bound two messages are expected, one from isResolved() and one from clone(). One
        // level lower neither call reports anything.
        EXPECT_EQ(scriptErrors().substr(errorsBefore),
                  isPastTheBound ? "value nested too deeply\nvalue nested too deeply\n" : "")
            << levels;
    }
}

TEST_F(Operators, ArraysMapsAndFunctionsHaveNoOrder)
{
    LogCapture log;
    const IOMNodePtr a = arrayOf({num(OMInt(1))});
    const IOMNodePtr b = arrayOf({num(OMInt(2))});
    // The node form can answer undefined and logs the reason. The boolean forms below have no
    // third value, so for operands without an order they answer false in both directions.
    EXPECT_EQ(show(binary(BinOp::LT, a, b)), "undefined:1:undefined");
    EXPECT_TRUE(log.contains("unexpected type"));
    EXPECT_FALSE(a->cmpOp_LT(*b));
    EXPECT_FALSE(mapOf({})->cmpOp_GT(*mapOf({})));
}

TEST_F(Operators, ReuseLetsATemporaryBecomeTheResult)
{
    LogCapture log;
    OMStoredPtr left = num(OMInt(40));
    OMStoredPtr right = num(OMInt(2));
    IOMNodePtr result = OMNode::binaryOperation(BinOp::ADD, left, NodeReuse::REUSE, right, NodeReuse::KEEP, fScope);
    // Pointer equality proves that the sum was written into the left operand and no new node was
    // made: 40 + 2 leaves 42 in left.
    EXPECT_EQ(result.get(), left.get());
    EXPECT_EQ(left->getInt(), 42);
    // left now holds 42 and is kept, so 42 - 2 = 40 lands in right. The product further down
    // relies on that value: 6 * 40 = 240.
    result = OMNode::binaryOperation(BinOp::SUBTRACT, left, NodeReuse::KEEP, right, NodeReuse::REUSE, fScope);
    EXPECT_EQ(result.get(), right.get());
    EXPECT_EQ(right->getInt(), 40);
    // A member of a data structure is never overwritten.
    OMStoredPtr structure = arrayOf({});
    // Must come before the element is set, so that the element is tied to this structure as its
    // parent; that parent is what the reuse check looks at.
    structure->setIsDataStructure(true);
    IOMNodePtr member;
    // The assignment inside the argument keeps a handle on the very node that goes into the array,
    // which the calls below then try to overwrite.
    structure->setSync(size_t(0), member = num(OMInt(1)));
    ASSERT_TRUE(member && member->getDataStructureParent());
    // A refused reuse gives a null pointer and not an error value, so a caller has to test the
    // result before using it.
    EXPECT_FALSE(OMNode::binaryOperation(BinOp::ADD, member, NodeReuse::REUSE, right, NodeReuse::KEEP, fScope));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! node1Stored->getDataStructureParent()' evaluates to false"));
    // The first comparison is false simply because 1 is not 40, so || goes on to the second. There
    // member is the reusable second operand, the check refuses it, and the boolean form turns the
    // refusal into false.
    EXPECT_FALSE(member->cmpOp_EQ(*right) || right->cmpOp_EQ(*member, NodeReuse::REUSE));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! node2Stored->getDataStructureParent()' evaluates to false"));
    EXPECT_EQ(member->getInt(), 1);
    // The copy forms leave both operands alone.
    EXPECT_EQ(OMNode::binaryOperation(BinOp::MULTIPLY, *num(OMInt(6)), *right)->getInt(), 240);
    EXPECT_EQ(right->getInt(), 40);
    // Missing operands and scope are checks.
    EXPECT_FALSE(OMNode::binaryOperation(BinOp::ADD, nullptr, NodeReuse::KEEP, right, NodeReuse::KEEP, fScope));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'node1' evaluates to false"));
    EXPECT_FALSE(OMNode::binaryOperation(BinOp::ADD, right, NodeReuse::KEEP, right, NodeReuse::KEEP, nullptr));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'scope' evaluates to false"));
    structure->setIsDataStructure(false);
}

// A text that is its own result takes the other operand's text in place (a number's digits and
// a text read where they are): numbers of every size, texts that outgrow the node, the text
// itself, a copy that shares its text, and values converted as before.
TEST_F(Operators, TextAppendedInPlace)
{
    struct Case {
        const char* name;
        const char* left;
        IOMNodePtr right;  // null: the left operand itself
        const char* expected;
    };
    // Kept in a variable because it serves twice: as a right operand that must come through the
    // table unchanged, and afterwards as the text that is appended to itself by way of a copy.
    const OMStoredPtr shared = str("abcdefghijklmn");
    // The smallest Int has no positive counterpart in 64 bits, so its digits cannot be had by
    // simply negating it. In the rows with a null right side the source text is also the target:
    // "ab" must give "abab", so the append has to work from the original length and must not read
    // storage that growing the text has given up.
    const std::vector<Case> cases = {
        {"text + Int", "k", num(OMInt(12)), "k12"},
        {"text + negative Int", "k", num(OMInt(-7)), "k-7"},
        {"text + smallest Int", "k", num(std::numeric_limits<OMInt>::min()), "k-9223372036854775808"},
        {"full node + Int", "k1234567890", num(OMInt(5)), "k12345678905"},
        {"text + text", "k", str("ey"), "key"},
        {"text + long text", "k", shared, "kabcdefghijklmn"},
        {"short text + itself", "ab", nullptr, "abab"},
        {"text + itself past the node", "abcdefgh", nullptr, "abcdefghabcdefgh"},
        {"long text + itself", "abcdefghijklmn", nullptr, "abcdefghijklmnabcdefghijklmn"},
        {"text + Float", "x", num(1.5), "x1.500000"},
        {"text + true", "x", boolNode(true), "xtrue"},
        {"text + array", "x", arrayOf({num(OMInt(1)), str("y")}), "x1,y"},
    };
    for (const Case& c : cases) {
        const OMStoredPtr left = str(c.left);
        // A null entry puts the same node on both sides, reusable on the left and to be kept on
        // the right; the reuse wins and the node changes.
        const IOMNodePtr right = c.right ? c.right : left;
        const IOMNodePtr result = OMNode::binaryOperation(BinOp::ADD, left, NodeReuse::REUSE, right, NodeReuse::KEEP,
                                                          fScope);
        // Shows that the text was extended inside the left node; a new node with the right text
        // would fail here.
        EXPECT_EQ(result.get(), left.get()) << c.name;
        EXPECT_EQ(left->getString(), c.expected) << c.name;
    }
    EXPECT_EQ(shared->getString(), "abcdefghijklmn");
    // A copy that shares the text sees its own value after an append to the other.
    const OMStoredPtr copy = OMStored::cloneFactory(*shared, 0);
    // The return value can be dropped because shared is itself the result. It grows from 14 to 28
    // characters, and the copy must still read the old 14, so the append may not write into text
    // that both nodes use.
    OMNode::binaryOperation(BinOp::ADD, shared, NodeReuse::REUSE, copy, NodeReuse::KEEP, fScope);
    EXPECT_EQ(shared->getString(), "abcdefghijklmnabcdefghijklmn");
    EXPECT_EQ(copy->getString(), "abcdefghijklmn");
}

TEST_F(Operators, UnaryOperatorsAndIncrements)
{
    struct Case {
        UnOp op;
        IOMNodePtr operand;
        const char* expected;
    };
    // -false is the Int 0 and not a negative zero. ~2.5 is 0, in line with the binary bit
    // operators, where such a Float acts like -1 and ~(-1) is 0. An empty text is falsy, an array
    // with an element is truthy, and typeof null is "object". RETURN in this form hands the value
    // on without a wrapper.
    const std::vector<Case> cases = {
        {UnOp::NEGATIVE, boolNode(true), "number:5:-1"},
        {UnOp::NEGATIVE, boolNode(false), "number:5:0"},
        {UnOp::POSITIVE, str("12"), "number:5:12"},
        {UnOp::POSITIVE, boolNode(true), "number:5:1"},
        {UnOp::BOOL_NOT, str(""), "boolean:3:true"},
        {UnOp::BOOL_NOT, arrayOf({num(OMInt(1))}), "boolean:3:false"},
        {UnOp::BIT_NOT, num(OMInt(0)), "number:5:-1"},
        {UnOp::BIT_NOT, num(2.5), "number:5:0"},
        {UnOp::TYPEOF, num(-1.2), "string:7:\"number\""},
        {UnOp::TYPEOF, nullNode(), "string:7:\"object\""},
        {UnOp::RETURN, num(OMInt(3)), "number:5:3"},
    };
    for (const Case& c : cases) {
        // This form takes no scope. The operand is kept, so the result has to be a separate value
        // to compare.
        OMStoredPtr result = OMNode::unaryOperation(c.op, *c.operand, NodeReuse::KEEP);
        EXPECT_EQ(show(result), c.expected) << int(c.op);
    }
    // "a" + typeof -1.2
    EXPECT_EQ(show(binary(BinOp::ADD, str("a"), OMNode::unaryOperation(UnOp::TYPEOF, *num(-1.2)))),
              "string:7:\"anumber\"");
    // The increments are not value operations.
    {
        LogCapture log;
        EXPECT_EQ(show(OMNode::unaryOperation(UnOp::PRE_INCREMENT, *num(OMInt(1)), NodeReuse::KEEP)),
                  "undefined:1:undefined");
        EXPECT_TRUE(log.contains("invalid unOp"));
    }
    // In place on the operand: ++true is 2, 1.5 + 1 stays a Float, a text that is no number is NaN.
    struct Step {
        IOMNodePtr operand;
        // A pointer to the member function lets one loop run the prefix and postfix forms. They
        // write the value of the expression into the argument and report success through the bool.
        bool (OMNode::*operation)(const OMStoredPtr&);
        // The value of the expression. For the postfix forms it is the operand as it was,
        // unconverted: "abc" stays a text here although the operand itself turns into NaN.
        const char* result;
        const char* after;
    };
    const std::vector<Step> steps = {
        {boolNode(true), &OMNode::unop_pre_increment, "number:5:2", "number:5:2"},
        {boolNode(false), &OMNode::unop_pre_decrement, "number:5:-1", "number:5:-1"},
        {num(1.5), &OMNode::unop_pre_increment, "number:6:2.500000", "number:6:2.500000"},
        {str("abc"), &OMNode::unop_post_increment, "string:7:\"abc\"", "number:13:NaN"},
        {num(OMInt(5)), &OMNode::unop_post_increment, "number:5:5", "number:5:6"},
        {num(OMInt(5)), &OMNode::unop_post_decrement, "number:5:5", "number:5:4"},
    };
    for (const Step& s : steps) {
        OMStoredPtr result = OMStored::undefinedFactory();
        OMStoredPtr operand = std::dynamic_pointer_cast<OMStored>(s.operand);
        // The parentheses around the member access are required, because a call binds more tightly
        // than the .* operator.
        EXPECT_TRUE(((*operand).*s.operation)(result));
        EXPECT_EQ(show(result), s.result);
        EXPECT_EQ(show(operand), s.after);
    }
    LogCapture log;
    EXPECT_FALSE(num(OMInt(1))->unop_pre_increment(nullptr));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'result' evaluates to false"));
}

TEST_F(Operators, ReturnWrapsOnceAndTernaryPicksTheOperandItself)
{
    OMStoredPtr value = num(OMInt(42));
    // The scoped form of RETURN puts a wrapper round the value. value itself stays unmarked, and
    // unwrapping gives back that same node and not a copy.
    IOMNodePtr wrapped = OMNode::unaryOperation(UnOp::RETURN, value, fScope, NodeReuse::KEEP);
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(wrapped->isWrappedReturnValue());
    EXPECT_FALSE(value->isWrappedReturnValue());
    EXPECT_EQ(wrapped->unwrapReturnValue().get(), value.get());
    // An already wrapped node comes back as it is, through the operation and through
    // wrapReturnValue(). That is why the double layer below has to be put together from an
    // expression node directly.
    EXPECT_EQ(OMNode::unaryOperation(UnOp::RETURN, wrapped, fScope, NodeReuse::KEEP).get(), wrapped.get());
    EXPECT_EQ(wrapped->wrapReturnValue().get(), wrapped.get());
    // Two layers come off at once.
    IOMNodePtr twice = OMStored::factory(OMExpressionPtr(OMExpressionUnary::factory(UnOp::RETURN, wrapped)));
    EXPECT_EQ(twice->unwrapReturnValue().get(), value.get());
    // Unwrapping a node that was not wrapped returns the node itself, so a caller need not ask
    // first.
    EXPECT_EQ(value->unwrapReturnValue().get(), value.get());

    const IOMNodePtr yes = str("yes");
    const IOMNodePtr no = str("no");
    // The falsy conditions: empty text, Int and Float zero, NaN, null and undefined. Comparing
    // pointers shows that the chosen operand itself is returned.
    for (const IOMNodePtr& condition : {IOMNodePtr(str("")), IOMNodePtr(num(OMInt(0))), IOMNodePtr(num(0.0)),
                                        IOMNodePtr(nanNode()), IOMNodePtr(nullNode()), IOMNodePtr(undefinedNode())}) {
        EXPECT_EQ(OMNode::ternaryOperation(TernOp::CONDITIONAL, condition, yes, no, fScope).get(), no.get());
    }
    // Empty containers are truthy, unlike the empty text above, and IF_ELSE picks its operand the
    // same way as CONDITIONAL.
    EXPECT_EQ(OMNode::ternaryOperation(TernOp::IF_ELSE, arrayOf({}), yes, no, fScope).get(), yes.get());
    EXPECT_EQ(OMNode::ternaryOperation(TernOp::CONDITIONAL, mapOf({}), yes, no, fScope).get(), yes.get());
    LogCapture log;
    // A number that ternaryOperation() does not handle gives undefined and a log entry, not one of
    // the two operands, even though the condition is truthy.
    EXPECT_EQ(show(OMNode::ternaryOperation(static_cast<TernOp>(4), yes, yes, no, fScope)), "undefined:1:undefined");
    EXPECT_TRUE(log.contains("unexpected ternary operation"));
}

// Nested values and trees: comparisons stop at the nesting bound with a script error, on the
// host's smallest stack, instead of exhausting it.
TEST_F(Operators, DeepComparisonsStopAtTheBound)
{
    // Wraps from the inside out in a loop, so building does not recurse. Even steps add a map and
    // odd steps an array, so depth 2 gives [{"k": 0}] and a comparison has to pass through both
    // container kinds.
    auto chain = [](unsigned depth) {
        OMStoredPtr root = num(OMInt(0));
        for (unsigned i = 0; i < depth; ++i) {
            root = (i % 2) ? arrayOf({root}) : mapOf({{"k", root}});
        }
        return root;
    };
    // Stacks NEGATIVE expressions round a 0 without evaluating them, so the operations below have
    // to descend through expression nodes instead of containers.
    auto unaryChain = [](unsigned depth) {
        IOMNodePtr root = num(OMInt(0));
        for (unsigned i = 0; i < depth; ++i) {
            root = OMStored::factory(OMExpressionPtr(OMExpressionUnary::factory(UnOp::NEGATIVE, root)));
        }
        return root;
    };
    // Half the bound leaves room for what a comparison spends besides the nesting of the value
    // itself, so this pair must compare without any error.
    const IOMNodePtr fits1 = chain(OMNode::maxNestingDepth() / 2);
    const IOMNodePtr fits2 = chain(OMNode::maxNestingDepth() / 2);
    // The test depends on 4000 being more than maxNestingDepth(); if the bound is raised above it,
    // these chains have to grow too.
    const IOMNodePtr deep1 = chain(4000);
    const IOMNodePtr deep2 = chain(4000);
    const IOMNodePtr tree1 = unaryChain(4000);
    const IOMNodePtr tree2 = unaryChain(4000);
    // The chains are built and released outside the lambda, so the small stack carries just the
    // operations under test.
    VtlTest::runOnHostSizedStack([&] {
        EXPECT_TRUE(fits1->cmpOp_EQ(*fits2));
        // Has to stand before the deep comparisons, which add their errors to the same text.
        EXPECT_EQ(scriptErrors(), "");
        EXPECT_FALSE(deep1->cmpOp_EQ(*deep2));
        // Once the bound is hit there is no answer, so == and != are both false for the same pair;
        // neither may be worked out as the opposite of the other here.
        EXPECT_FALSE(deep1->cmpOp_NE(*deep2));
        EXPECT_FALSE(tree1->cmpOp_EQ(*tree2));
        EXPECT_FALSE(tree1->cmpOp_LT(*tree2));
        // Past the bound the other recursive operations also give a neutral value: an empty text,
        // and 0 for the hash.
        EXPECT_EQ(tree1->toString(), "");
        EXPECT_EQ(tree1->hash(), 0u);
    });
    EXPECT_NE(scriptErrors().find("value nested too deeply"), std::string::npos);
    // Afterwards the operations work again.
    EXPECT_TRUE(num(OMInt(1))->cmpOp_EQ(*num(OMInt(1))));
}
