#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TestSupport.h"
#include "VtlParser/VtlOMScope.h"
#include "VtlParser/VtlOMStored.h"
#include "VtlTask/VtlEvalScriptTask.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

struct Case {
    const char* script;
    const char* result;
};

class Builtins : public VtlTest::ExpressionTest {
protected:
    // The text of a script's result; "<null>" when it has none.
    std::string evalText(const std::string& script)
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script << "\n" << scriptErrors();
        IOMNodePtr result = EvalTask::call(node, OMScope::factory(), HandleReturnValue::UNWRAP);
        return result ? result->toString() : "<null>";
    }

    void expectCases(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            EXPECT_EQ(evalText(c.script), c.result) << c.script;
        }
    }
};

TEST_F(Builtins, KeywordTokensAsCallsAreUnexpectedAndBareNamesGiveNothing)
{
    LogCapture log;
    // Without a value the script's result is the expression as written.
    EXPECT_EQ(evalText("m = {a: 1}; m.null"), "\"m.null\"");
    EXPECT_EQ(log.count("unexpected token"), 1u);
    EXPECT_EQ(evalText("m = {a: 1}; m.true()"), "\"m.true()\"");
    EXPECT_EQ(log.count("unexpected token"), 2u);
    // A built-in's name alone, without receiver and parentheses, does not resolve.
    EXPECT_EQ(evalText("abs"), "\"abs\"");
    EXPECT_EQ(log.count("unexpected token"), 2u);
}

} // namespace

namespace {

TEST_F(Builtins, MathAndStringEdges)
{
    expectCases({
        {"a = 'abcde'; a.substr(1,2)", "\"bc\""},
        {"a = 'abcde'; substr(a, 1, 2)", "\"bc\""},
        {"substr('abcde', 1)", "\"bcde\""},
        {"substr('abcde', 5)", "\"\""},
        {"substr('abcde', -1)", "\"\""},
        {"substr('abcde', -0.5)", "\"abcde\""},
        {"substr('abcde', 1, -1)", "\"bcde\""},
        {"substr('abcde', 1.9, 2.9)", "\"bc\""},
        {"substr('abcde', 1, 1e300)", "\"bcde\""},
        {"substr('abcde', NaN)", "\"\""},
        {"'abcabc'.indexOf('c')", "2"},
        {"indexOf('abcabc', 'c', 3)", "5"},
        {"indexOf('abcabc', 'c', 6)", "2"},
        {"indexOf('abc', 'c', -1)", "2"},
        {"indexOf('abc', 'c', NaN)", "2"},
        {"indexOf('abc', 'c', 1e300)", "2"},
        {"indexOf('abc', '')", "-1"},
        {"indexOf(12345, 3)", "2"},
        {"parseInt(\"0x1A\")", "26"},
        {"parseInt('ff', 16)", "255"},
        {"parseInt('0x1A', 10)", "0"},
        {"parseInt('10', 1)", "10"},
        {"parseInt('10', NaN)", "10"},
        {"parseInt('10', 1e300)", "10"},
        {"parseInt('z', 36)", "35"},
        {"parseFloat('3.5')", "3.500000"},
        {"parseFloat('1e3')", "1000"},
        {"abs(-3)", "3"},
        {"abs(-2.5)", "2.500000"},
        {"abs('x')", "NaN"},
        {"sqr(3)", "9"},
        {"sqrt(16)", "4"},
        {"sqrt(1e300) > 9e149", "true"},
        {"isNaN('12')", "false"},
        {"isNaN(null)", "true"},
        {"toUpperCase('ab1')", "\"AB1\""},
        {"enquote('x', 'ab')", "\"axa\""},
    });
}

TEST_F(Builtins, DataStructureEdges)
{
    expectCases({
        {"keys({b: 1, a: 2, B: 3})", "[\"B\", \"a\", \"b\"]"},
        {"keys([5, 6, 7])", "[0, 1, 2]"},
        {"a = [1, 2, 3]; a.push(4); a.length", "4"},
        {"a = [1, 2]; b = a.pop(); b * 10 + a.length", "21"},
        {"'abc'.size()", "0"},
        {"length('abc')", "3"},
        // push follows assignment: a scalar is copied, a container shared.
        {"x = 1; a = []; a.push(x); x++; a[0]", "1"},
        {"x = [1]; a = []; a.push(x); x.push(2); a[0].length", "2"},
        {"a = { x : 1, y : 2, z : { x : 3, y : 4 } }; reference('a/x', 'selectfirst')", "1"},
        {"a = { x : 1, z : { x : 3 } }; a.reference('z/x', 'selectarray')[0]", "3"},
    });
}

// Member names that are built-ins' names stay readable on maps; calls keep calling the built-in.
TEST_F(Builtins, MapMembersNamedLikeBuiltinsAreRead)
{
    expectCases({
        {"m = {keys: 1, exit: 2}; m.keys + m.exit", "3"},
        {"m = {keys: 1, exit: 2}; r = m.exit; r + 1", "3"},
        {"m = {length: 7}; m.length", "7"},
        {"m = {b: 1, a: 2}; m.keys()", "[\"a\", \"b\"]"},
        {"m = {a: 2}; m.size()", "1"},
    });
}

} // namespace
