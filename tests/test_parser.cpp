/*
 * Drives the parser with short scripts and compares the text of the resulting tree, the logged
 * script errors or, where evaluation is built in, the computed value. A parse fills a node that
 * starts as undefined and stays so on failure. Scripts are parsed whole, fed one character at a
 * time through a prompted stream, or run statement by statement by the console's task, and these
 * ways must agree on the outcome. Error checks read a log that grows during a test, so loops over
 * several cases remember its size before a parse and look only at what was added. Further tests
 * hold the parser to its bounds on nesting and text size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlDataOM.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlParsing/VtlOutputStreamString.h"
#include "VtlTask/VtlParseAndEvalStreamTask.h"
#include "VtlTask/VtlParseTask.h"
#if __has_include("VtlTask/VtlEvalTask.h")
#include "VtlTask/VtlEvalScriptTask.h"
#include "VtlTask/VtlEvalTask.h"
// Set only if the evaluation header can be included; the helper and the tests that run scripts are
// compiled under it, while the parse tests do without.
#define VTL_TEST_HAS_EVALUATION 1
#endif

using namespace Vtl;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;

namespace {

// The fixture's helpers build on each other: treeOf is parse with success expected, parseFed gives
// the same two results as parse for input that arrives slowly, and evalText runs what it has
// parsed.
class ParserTest : public VtlTest::ExpressionTest {
protected:
    // The parse of a whole script: its success and the text of the tree.
    bool parse(const std::string& script, std::string& tree)
    {
        // The parse writes into this node. After a failure its text is still "undefined", which
        // the error tests rely on.
        OMStoredPtr node = OMStored::undefinedFactory();
        const bool ok = ParseTask::call(node, script);
        tree = node->toString();
        return ok;
    }

    // A failed parse is recorded with the script and its errors, but the test goes on with
    // whatever text the node has.
    std::string treeOf(const std::string& script)
    {
        std::string tree;
        EXPECT_TRUE(parse(script, tree)) << script << "\n" << scriptErrors();
        return tree;
    }

    // Parses the script fed one character per timeslice to an asynchronous reader through a
    // prompted stream, as the console gives it; the parse runs at the console's parsing level.
    bool parseFed(const std::string& script, std::string& tree)
    {
        // Both pointers name one stream: the prompted stream reads through rawStream, while raw
        // gives access to feed and setAtEOF.
        InputStreamPtr rawStream = InputStreamString::factory("");
        auto raw = std::dynamic_pointer_cast<InputStreamString>(rawStream);
        InputStreamPtr prompted = IOStreamPrompted::factory(rawStream, OutputStreamString::factory());
        OMStoredPtr node = OMStored::undefinedFactory();
        bool ok = false;
        bool finished = false;
        ProbeTaskPtr task = ProbeTask::make(-2, prompted);
        // With asynchronous input, running out of characters means waiting for more; read
        // synchronously, the first gap would be the end of the script.
        EXPECT_TRUE(task->pushInteractionLevel(AsyncIOType::ASYNC));
        task->updateParsingNestLevel(1);
        task->body = [&](ProbeTask& t) {
            // The body is entered again in later timeslices. A call that leaves states on the
            // stack has only paused and is resumed by the next one; an empty stack means the parse
            // has returned. Without the flag, a further entry would start a second parse into the
            // same node.
            if (!finished) {
                node->parseExpressionList_yielding(t.self(), ok, prompted);
                finished = t.fFunctionStateStack.empty();
            }
        };
        for (char ch : script) {
            EXPECT_TRUE(raw->feed(std::string(1, ch)));
            // Each character must be taken before the next is fed, so every token longer than one
            // character is split between timeslices. The condition also ends the wait if the parse
            // finishes early.
            EXPECT_TRUE(runUntilInputTaken(*task, 100000, [&] { return finished; }));
        }
        // A script may end in a name or number that could still go on, as in "1 + 2 * 3", so the
        // parse can finish only when told that nothing follows.
        raw->setAtEOF();
        EXPECT_TRUE(VtlTest::repeatUntil([&] { return finished; }, [&] { EXPECT_TRUE(task->runTimeslice(100000)); }))
            << script;
        tree = node->toString();
        return ok;
    }

#ifdef VTL_TEST_HAS_EVALUATION
    std::string evalText(const std::string& script)
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script << "\n" << scriptErrors();
        IOMNodePtr result = EvalTask::call(node, OMScope::factory(), HandleReturnValue::UNWRAP);
        // A missing result gets a text of its own, which differs from the "undefined" of a script
        // that yields no value.
        return result ? result->toString() : "<null>";
    }
#endif
};

// Scripts shared by the parse, feeding and evaluation tests. The first gives 2 + 3 = 5. The second
// sets a to 12 and raises it to 13 in each of three rounds, so it ends with 13 and not 15.
const char* const kFunctionScript = "function bla2(x, y) {\n  return x + y;}\na = bla2(2,3)";
const char* const kWhileScript = "x = 3; while (x) { a = 12; ++a; --x; } a";
const char* const kHereDocScript = "x = <<EOT\nhello\nworld\nEOT\nx";

// Constant parts fold while parsing, and one precedence level per operator decides the shape.
TEST_F(ParserTest, operatorsFoldByTheirOwnPrecedenceLevels)
{
    struct Case {
        const char* script;
        const char* tree;
    };
    // Some results differ from the usual rules because no two operators share a level: '*' binds
    // tighter than '/', so 12 / 2 * 3 is 12 / 6 = 2, and '+' tighter than '-', so 10 - 2 + 3 is 10
    // - 5 = 5. A run of '+' goes from left to right: "x" + 1 + 2 gives "x12", but 1 + 2 + "x" adds
    // the numbers first and gives "3x".
    const std::vector<Case> cases = {
        {"1 + 2 * 3", "7"},
        {"(1 + 2) * 3", "9"},
        {"10 - 2 + 3", "5"},
        {"12 / 2 * 3", "2"},
        {"\"x\" + 1 + 2", "\"x12\""},
        {"1 + 2 + \"x\"", "\"3x\""},
        {"!!true", "true"},
        {"-+true", "-1"},
        {"typeof -1.2", "\"number\""},
        {"[1, 'a', [2],]", "[1, \"a\", [2]]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(treeOf(c.script), c.tree) << c.script;
    }
    EXPECT_EQ(scriptErrors(), "");
}

TEST_F(ParserTest, literalFormsParse)
{
    // The line end before the closing EOT is not part of the text, so the value ends with "world".
    EXPECT_EQ(treeOf(kHereDocScript), treeOf("x = \"hello\\nworld\";\nx"));
    OMStoredPtr empty = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(empty, "{  }"));
    // Braces with nothing between them are an empty map, not an empty block.
    EXPECT_EQ(empty->getType(), OMType::Map);
    EXPECT_EQ(empty->getSize(), 0u);
    const std::string map = treeOf("m = {'a':'b','c':'d'}");
    // Keys in single quotes, in double quotes or bare give one and the same tree.
    EXPECT_EQ(treeOf("m = {\"a\":'b',c:'d'}"), map);
    EXPECT_EQ(treeOf("m = {a:'b',c:'d'}"), map);
    // For a repeated key, the last value wins.
    EXPECT_EQ(treeOf("m = {a: 1, a: 2}"), treeOf("m = {a: 2}"));
    OMStoredPtr array = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(array, "[1, 2, \"\\u2192\", 'a\\tb']"));
    ASSERT_EQ(array->getSize(), 4u);
    EXPECT_EQ(array->getOMNode(2)->getString(), "\xE2\x86\x92");
    EXPECT_EQ(array->getOMNode(3)->getString(), "a\tb");
    EXPECT_EQ(scriptErrors(), "");
}

// A comment ends at the end of the input too; an unterminated block comment is an error.
TEST_F(ParserTest, theEndOfInputEndsAComment)
{
    EXPECT_EQ(treeOf("a = 1 // note"), treeOf("a = 1"));
    EXPECT_EQ(treeOf("a = 1 /* note */"), treeOf("a = 1"));
    EXPECT_EQ(treeOf("a = 1 // note\n// more"), treeOf("a = 1"));
    // The stars inside the comment do not end it, and folding goes on across it: 6 / 2 becomes 3.
    EXPECT_EQ(treeOf("a = 6 /* x ** y */ / 2"), treeOf("a = 3"));
    std::string tree;
    EXPECT_FALSE(parse("a = 1 /* note", tree));
    EXPECT_NE(scriptErrors().find("unexpected end of inputStream"), std::string::npos);
}

// Each error text of the parser, provoked by a short script: the parse fails and logs it.
TEST_F(ParserTest, everyParseErrorHasItsText)
{
    struct Case {
        const char* script;
        const char* message;
    };
    // The '#' stands where an expression or name is due, as a character that can begin neither. A
    // null message means that the wording is left open, and only the failure and the closing
    // "parsing failed" are checked.
    const std::vector<Case> cases = {
        {"a ==== 8", "unexpected character"},
        {"f(1, 2", "unexpected end of inputStream"},
        {"a !b", "unexpected character after !"},
        {"else", "unexpected keyword"},
        {"push", "unexpected token"},
        {"(1 + ", "missing operand after operator"},
        {"1 +", "missing operand after operator"},
        {"x = ", "missing operand after operator"},
        {"(1 * )", "missing operand after operator"},
        {"f(1, 2 -)", "missing operand after operator"},
        {"a = 1 ||; b = 2", "missing operand after operator"},
        {"(#)", "parenthesized subexpression parse failed"},
        {"(1 2)", "expected closing ')'"},
        {"f(1 2)", "expected ',' or ')'; argument list parse failed"},
        {"f(#)", "argument parse failed"},
        {"a[#]", "parse error in index value"},
        {"a[-1]", "negative index value"},
        {"a[1 2]", "closing ']' expected"},
        {"a ? # : 1", "invalid first value"},
        {"a ? 1 2", "missing : in ?:"},
        {"a ? 1 : #", "invalid second value"},
        {"\"abc", "unexpected end of inputStream (string opened at line 1)"},
        {"[1 2]", "unexpected character expecting , or ] in array"},
        {"[#]", "parse error in array"},
        {"{a: #}", "parse error in object"},
        {"{a: 1 2}", "unexpected character expecting , or }"},
        {"{1: 2}", "invalid property"},
        {"{a: 1, #: 2}", "invalid character while expecting attribute name"},
        {"{a: 1, b#: 2}", "invalid character in attribute name"},
        {"{ a; # }", "invalid expression in sequence"},
        {"if x", "expected '('"},
        {"if (#) a", "invalid expression in condition"},
        {"if (a) #", "invalid expression"},
        {"do # while (a)", "invalid body in do-while"},
        {"do a; while (a)", "missing while"},
        {"do a while (#)", "invalid condition in do-while"},
        {"for x", "expected '(' in for"},
        {"for (#;;) a", "invalid initialization in for"},
        {"for (;#;) a", "invalid condition in for"},
        {"for (;;#) a", "invalid iteration in for"},
        {"for (;;) #", "invalid expression in 'for' body"},
        {"function #", "expected function name or parameter list"},
        {"function f #", "expected '(' for parameter list"},
        {"function f(#) {}", "cannot parse parameter"},
        {"function f(1) {}", "empty parameter name"},
        {"function f(a b) {}", "expected ')' or ',' in parameter list"},
        {"function f(a) a", "no function scope '{'"},
        {"function f(a) { # }", "invalid scope"},
        {"{1)", "unexpected character in block"},
        {"do {1) while (a)", "unexpected character in block"},
        {"return #", "parse error in return value"},
        {"'a\\0", nullptr},
        {"x = <<EOT\nabc\nEO", "failed to push to operand task"},
        {"x = <<EOT abc\nEOT", nullptr},
    };
    for (const Case& c : cases) {
        // Errors of earlier cases remain in the log; taking only the part added since keeps them
        // from satisfying this case.
        const size_t before = scriptErrors().size();
        std::string tree;
        EXPECT_FALSE(parse(c.script, tree)) << c.script;
        EXPECT_EQ(tree, "undefined") << c.script;
        const std::string errors = scriptErrors().substr(before);
        if (c.message) {
            // The line end belongs to the search, so that a short text such as "unexpected
            // character" is not found inside the longer "unexpected character after !".
            EXPECT_NE(errors.find(std::string(c.message) + "\n"), std::string::npos)
                << c.script << " gave:\n" << errors;
        }
        EXPECT_NE(errors.find("parsing failed"), std::string::npos) << c.script;
    }
}

// An input that ends inside a string or bracket names the line where it opened, lines of
// strings and comments before it counted.
TEST_F(ParserTest, anInputEndingInsideAStringOrBracketNamesWhereItOpened)
{
    struct Case {
        const char* script;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"1\nx = 'abc\n\n", "unexpected end of inputStream (string opened at line 2)"},
        {"x = \"a\\\"b\n", "unexpected end of inputStream (string opened at line 1)"},
        {"a = 'x\ny'\n/* c\n */ s = \"\n", "unexpected end of inputStream (string opened at line 4)"},
        {"f = function() {\n  1\n", "unexpected end of inputStream ('{' opened at line 1)"},
        {"x = 1\nif (x) {\n  2\n", "unexpected end of inputStream ('{' opened at line 2)"},
        {"x = 1\nm = {a: 1,\n b: 2\n", "unexpected end of inputStream ('{' opened at line 2)"},
        {"x = [1,\n 2\n", "unexpected end of inputStream ('[' opened at line 1)"},
        {"a = 'x\ny'\nb = {\n", "unexpected end of inputStream ('{' opened at line 3)"},
    };
    for (const Case& c : cases) {
        // Marks where this case's errors begin in the growing log.
        const size_t before = scriptErrors().size();
        std::string tree;
        EXPECT_FALSE(parse(c.script, tree)) << c.script;
        const std::string errors = scriptErrors().substr(before);
        EXPECT_NE(errors.find(std::string(c.message) + "\n"), std::string::npos) << c.script << " gave:\n" << errors;
    }
}

// A broken statement runs no part of itself: the parse fails as a whole.
TEST_F(ParserTest, aParseErrorKeepsNothingOfTheStatement)
{
    std::string tree;
    EXPECT_FALSE(parse("a !b", tree));
    EXPECT_EQ(tree, "undefined");
    const std::string errors = scriptErrors();
    const size_t unexpected = errors.find("unexpected character after !");
    ASSERT_NE(unexpected, std::string::npos);
    // The search starts at the first message, which proves the order: the cause is logged before
    // the general failure.
    EXPECT_NE(errors.find("parsing failed", unexpected), std::string::npos);
}

TEST_F(ParserTest, statementFormsParse)
{
    EXPECT_NE(treeOf(kWhileScript), "");
    // The name and parameters must be readable in the tree's text, not just accepted.
    const std::string function = treeOf(kFunctionScript);
    EXPECT_NE(function.find("function bla2(x, y)"), std::string::npos) << function;
    EXPECT_NE(treeOf("for (;;) { break; }"), "");
    EXPECT_NE(treeOf("if (a) b = 1; else if (c) b = 2; else b = 3"), "");
    EXPECT_NE(treeOf("do { a = a + 1 } while (a < 3)"), "");
    EXPECT_NE(treeOf("function () {}"), "");
    EXPECT_EQ(scriptErrors(), "");
}

// A function whose body is a single literal is a function returning it.
TEST_F(ParserTest, aFunctionWithALiteralBodyIsAFunction)
{
    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(node, "function f() { 5 }"));
    // The lone literal must not fold the whole function away and leave the number 5 as the tree.
    EXPECT_EQ(node->getType(), OMType::Function) << node->toString();
    EXPECT_EQ(scriptErrors(), "");
}

// Fed one character per timeslice through the console's stream, a script parses to the same
// tree as its whole text; a map whose first key and its ':' stand on different lines included.
TEST_F(ParserTest, aParseFedCharacterByCharacterGivesTheSameTree)
{
    // Between them the scripts cut through operators such as "-=" and "++", the here-document
    // mark, strings, comments and a conditional, each of which needs the character that follows.
    const std::vector<std::string> scripts = {
        "1 + 2 * 3",
        "a = 12; b = a*a; c = a + b*b",
        kWhileScript,
        kFunctionScript,
        kHereDocScript,
        "m = { a\n: 1, 'b': [1, 2,\n 3] }\nm.a",
        "x = 10; x -= 1; y = x > 3 ? 'big' : 'small' // done",
        "for (i = 0; i < 3; ++i) { s = s + i; /* sum */ }",
    };
    for (const std::string& script : scripts) {
        std::string whole;
        // The whole parse comes first and must succeed; otherwise two failures could agree on
        // "undefined" and pass as equal.
        ASSERT_TRUE(parse(script, whole)) << script << "\n" << scriptErrors();
        std::string fed;
        EXPECT_TRUE(parseFed(script, fed)) << script << "\n" << scriptErrors();
        EXPECT_EQ(fed, whole) << script;
    }
    EXPECT_EQ(scriptErrors(), "");
}

// The console: each statement's value is echoed after it, unless a ';' ends it; the last one also
// when no line end follows it.
TEST_F(ParserTest, theDriverEchoesEachResultUnlessASemicolonEndsTheStatement)
{
    // What is echoed and what is last can differ: in the third case 4 * 5 is silenced by its ';',
    // yet 20 is still the last result.
    struct Case {
        const char* input;
        const char* echoed;
        const char* last;
    };
    // In the first case 3 is echoed, 20 is not, then ab and 7 follow. The echo writes a string
    // without the quotes that toString() puts around it.
    const std::vector<Case> cases = {
        {"1 + 2\n4 * 5;\n'a' + 'b'\n{ a\n: 7 }.a\n", "3\nab\n7\n", "7"},
        {"1 + 2\n{ a\n: 7 }.a", "3\n7\n", "7"},
        {"1 + 2\n4 * 5;", "3\n", "20"},
    };
    for (const Case& c : cases) {
        InputStreamPtr input = InputStreamString::factory(c.input);
        OutputStreamPtr output = OutputStreamString::factory();
        InputStreamPtr prompted = IOStreamPrompted::factory(input, output);
        IOMNodePtr lastResult;
        OMStoredPtr node = OMStored::undefinedFactory();
        TaskPtr task = ParseAndEvalStreamTask::factory(node, OMScope::factory(), prompted, &lastResult);
        ASSERT_TRUE(task);
        // Read synchronously: the end of the text is the end of the input.
        ASSERT_TRUE(task->pushInteractionLevel(AsyncIOType::SYNC));
        ASSERT_TRUE(task->runToCompletion());
        auto text = std::dynamic_pointer_cast<OutputStreamString>(output);
        ASSERT_TRUE(text);
        // The prompted stream was given this same output, so the comparison also shows that
        // nothing but the echoed values was written to it.
        EXPECT_EQ(text->getAndClearBuffer(), c.echoed) << c.input;
        ASSERT_TRUE(lastResult) << c.input;
        EXPECT_EQ(lastResult->toString(), c.last) << c.input;
    }
    EXPECT_EQ(scriptErrors(), "");
}

TEST_F(ParserTest, aStatementWithAParseErrorDoesNotRunAtTheConsole)
{
    // The second line is valid, so its echo shows that the console recovers after the error and
    // goes on with the next statement.
    InputStreamPtr input = InputStreamString::factory("a !b\n5\n");
    OutputStreamPtr output = OutputStreamString::factory();
    InputStreamPtr prompted = IOStreamPrompted::factory(input, output);
    IOMNodePtr lastResult;
    TaskPtr task = ParseAndEvalStreamTask::factory(OMStored::undefinedFactory(), OMScope::factory(), prompted,
                                                   &lastResult);
    ASSERT_TRUE(task->pushInteractionLevel(AsyncIOType::SYNC));
    ASSERT_TRUE(task->runToCompletion());
    auto text = std::dynamic_pointer_cast<OutputStreamString>(output);
    EXPECT_EQ(text->getAndClearBuffer(), "5\n");
    EXPECT_NE(scriptErrors().find("unexpected character after !"), std::string::npos);
}

// A console below another task only ends itself when told to exit.
TEST_F(ParserTest, aConsoleWithAParentOnlyEndsItself)
{
    ProbeTaskPtr parent = ProbeTask::make();
    TaskPtr console = ParseAndEvalStreamTask::factory(OMStored::undefinedFactory(), OMScope::factory(),
                                                      InputStreamString::factory("1"), nullptr);
    ASSERT_TRUE(console);
    // The link to the parent has to be made before exit() is called, as the test is about the
    // request not travelling upwards.
    parent->registerChildTask(console);
    console->exit();
    EXPECT_TRUE(console->getIsExitRequested());
    EXPECT_FALSE(parent->getIsExitRequested());
    // Without a node to fill, the factory gives no task, and the call below reports failure
    // instead of parsing.
    EXPECT_FALSE(ParseAndEvalStreamTask::factory(nullptr, OMScope::factory(), nullptr, nullptr));
    EXPECT_FALSE(ParseTask::call(nullptr, "1"));
    // Neither task was run to its end here, so both are taken out of the registry by hand, the
    // child first.
    Task::deregisterTask(console->getTaskId());
    Task::deregisterTask(parent->getTaskId());
}

// Wraps the text in depth pairs of parentheses: nested(2, "a") is "((a))".
std::string nested(size_t depth, const std::string& inner)
{
    return std::string(depth, '(') + inner + std::string(depth, ')');
}

// Nesting is bounded: the deepest accepted script parses (and evaluates) on a host-sized stack,
// one level more is a clear parse error.
TEST_F(ParserTest, nestingDeeperThanTheBoundIsAParseError)
{
    // The bound is read from the limits, so the test follows a changed setting instead of
    // repeating its number.
    const size_t bound = static_cast<size_t>(Limits::get(Limit::MAX_PARSE_NESTING));
    VtlTest::runOnHostSizedStack([&]() {
        std::string tree;
        EXPECT_TRUE(parse(nested(bound, "-a"), tree));
        // Four brackets fewer leave room for the levels used by the constructs around and inside
        // them.
        EXPECT_TRUE(parse("a = [" + nested(bound - 4, "{ b: f(-x) }") + "]", tree)) << scriptErrors();
#ifdef VTL_TEST_HAS_EVALUATION
        // Parentheses leave the value alone, so however deep the nesting, the result is that of -x
        // with x = 2.
        EXPECT_EQ(evalText("x = 2; " + nested(bound - 1, "-x")), "-2");
#endif
        EXPECT_FALSE(parse(nested(bound + 1, "a"), tree));
        // Brackets that are opened and never closed must be stopped by the bound too, well before
        // the input ends.
        EXPECT_FALSE(parse(std::string(5000, '[') + "1", tree));
    });
    EXPECT_NE(scriptErrors().find("expression nested too deeply"), std::string::npos);
}

// Each link of a chain (a prefix or postfix operator, a member, an index, a call, an assignment,
// an operator folded onto the one before) is a level of the tree, bounded as brackets are: a chain
// of 100,000 links is one clear error on a host-sized stack, where its tree's release ran out of
// stack before; a chain within the bound parses and runs, and a run of `+` stays flat at any length.
TEST_F(ParserTest, everyLinkOfAChainCountsAgainstTheNestingBound)
{
    const size_t bound = static_cast<size_t>(Limits::get(Limit::MAX_PARSE_NESTING));
    using VtlTest::repeated;
    // The chain: head, `count` links, tail, and what closes the brackets the links opened (left
    // open in the long chain: its error comes first).
    struct Case {
        const char* head;
        const char* link;
        const char* tail;
        const char* close;
    };
    // The blank in "- " matters: without it, a row of minus signs would be read as "--" operators.
    // Links such as "(1).b" and "!a.b[" hold several constructs at once, and the last column
    // closes what "-(" and "!a.b[" open.
    const std::vector<Case> cases = {
        {"a", ".b", "", ""},     {"a", "[0]", "", ""},    {"f", "()", "", ""},      {"a", "(1).b", "", ""},
        {"", "!", "x", ""},      {"", "- ", "x", ""},     {"", "~", "x", ""},       {"", "typeof ", "x", ""},
        {"", "++", "x", ""},     {"x", "++", "", ""},     {"", "a = ", "1", ""},    {"x", " - x", "", ""},
        {"x", " * x", "", ""},   {"x", " && x", "", ""},  {"", "-(", "x", ")"},     {"", "!a.b[", "1", "]"},
    };
    // The complete expected text, so that the comparison below also fails on any additional error
    // line.
    const std::string tooDeep = "expression nested too deeply: " + Limits::exceededText(Limit::MAX_PARSE_NESTING) +
                                " (maxParseNesting)\n";
    VtlTest::runOnHostSizedStack([&]() {
        std::string tree;
        for (const Case& c : cases) {
            // A link can cost more than one level: "!a.b[" has a prefix operator, a member and an
            // index. At three levels for each, a quarter of the bound in links uses three quarters
            // of it and still fits.
            const size_t shallow = bound / 4;
            EXPECT_TRUE(parse(c.head + repeated(c.link, shallow) + c.tail + repeated(c.close, shallow), tree))
                << c.link << "\n" << scriptErrors();
            const size_t errorsBefore = scriptErrors().size();
            EXPECT_FALSE(parse(c.head + repeated(c.link, 100000) + c.tail, tree)) << c.link;
            // Equality, not a search: giving up at the bound must not add an error for each level
            // already open.
            EXPECT_EQ(scriptErrors().substr(errorsBefore), tooDeep + "parsing failed\n") << c.link;
        }
        EXPECT_TRUE(parse("x" + repeated(" + x", 100000), tree));
#ifdef VTL_TEST_HAS_EVALUATION
        // Each minus flips the sign, so the expected 1 depends on bound / 2 being even.
        EXPECT_EQ(evalText("x = 1; " + repeated("- ", bound / 2) + "x"), "1");
        // The 2 passes from right to left through every assignment. The map in b has to exist
        // first, so that there is something to hold c.
        EXPECT_EQ(evalText("a = {b: {}}; " + repeated("a.b.c = ", bound / 2) + "2; a.b.c"), "2");
#endif
    });
}

// A script long enough to need many timeslices parses the same as in one piece.
TEST_F(ParserTest, aLongScriptParsesAcrossTimeslices)
{
    std::string script;
    // The constant parts fold: statement 2999 joins 'value 2999' and 2999 into "value 29992999",
    // whose presence shows that the last statement was reached.
    for (int i = 0; i < 3000; ++i) {
        script += "a" + std::to_string(i) + " = 'value " + std::to_string(i) + "' + " + std::to_string(i) + ";\n";
    }
    std::string tree = treeOf(script);
    EXPECT_NE(tree.find("value 29992999"), std::string::npos);
    // Only statement 0 gives "value 00", as no other number starts with a zero. Equal first and
    // last finds mean that it was not parsed twice.
    EXPECT_EQ(tree.find("value 00"), tree.rfind("value 00"));
}

TEST_F(ParserTest, dataOMReadsItsJSONTextBack)
{
    IObjectPtr object = DataOM::factoryFromJSONStr("null");
    auto dataOM = std::dynamic_pointer_cast<DataOM>(object);
    ASSERT_TRUE(dataOM);
    // The text null gives a node of type Null, which is not the same as having no node.
    ASSERT_TRUE(dataOM->getOMNode());
    EXPECT_EQ(dataOM->getOMNode()->getType(), OMType::Null);
    auto map = std::dynamic_pointer_cast<DataOM>(DataOM::factoryFromJSONStr("{\"a\": [1, 2.5, \"x\"], \"b\": true}"));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->getOMNode()->getType(), OMType::Map);
    // Text that breaks off inside a map gives a null pointer, not a half-filled object.
    EXPECT_FALSE(DataOM::factoryFromJSONStr("{\"a\": "));
}

// Each level of an expression quotes its operand's text again, so the text doubles with the depth:
// read from a peer, "a" followed by sixty "++" must not make a text of an exabyte.
TEST_F(ParserTest, deeplyNestedExpressionTextIsBounded)
{
    auto shallow = std::dynamic_pointer_cast<DataOM>(DataOM::factoryFromJSONStr("a++++"));
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->getOMNode()->toString(), "\"a++++\"");
    // 120 plus signs are sixty "++" operators, each one level; doubling sixty times would multiply
    // the text by 2 to the power of 60.
    auto deep = std::dynamic_pointer_cast<DataOM>(DataOM::factoryFromJSONStr("a" + std::string(120, '+')));
    ASSERT_TRUE(deep);
    ASSERT_EQ(deep->getOMNode()->getType(), OMType::Expression);
    const std::string text = deep->getOMNode()->toString();
    // The factor leaves some room above the limit, since the point is that the size stays near it
    // and does not double with each level.
    EXPECT_LT(text.size(), 4u * static_cast<size_t>(Limits::get(Limit::MAX_EXPRESSION_TEXT)));
}

#ifdef VTL_TEST_HAS_EVALUATION
TEST_F(ParserTest, scriptsEvaluateToTheirResults)
{
    struct Case {
        const char* script;
        const char* result;
    };
    // The longest calculation gives b = 12 * 12 = 144 and c = 12 + 144 * 144 = 20748. In the last
    // case the parse fails, the node stays undefined and evaluating it gives just that.
    const std::vector<Case> cases = {
        {"1 + 2 * 3", "7"},
        {"10 - 2 + 3", "5"},
        {"12 / 2 * 3", "2"},
        {"\"x\" + 1 + 2", "\"x12\""},
        {"1 + 2 + \"x\"", "\"3x\""},
        {kWhileScript, "13"},
        {kFunctionScript, "5"},
        {kHereDocScript, "\"hello\\nworld\""},
        {"a = 12; b = a*a; c = a + b*b", "20748"},
        {"x = 5; x -= 1; x", "4"},
        {"function f() { 5 }\nf()", "5"},
        {"a ==== 8", "undefined"},
    };
    for (const Case& c : cases) {
        OMStoredPtr node = OMStored::undefinedFactory();
        // The outcome of the parse is not checked, because the last case is meant to fail.
        ParseTask::call(node, c.script);
        IOMNodePtr result = EvalTask::call(node, OMScope::factory(), HandleReturnValue::UNWRAP);
        EXPECT_EQ(result ? result->toString() : "<null>", c.result) << c.script;
    }
    const std::string errors = scriptErrors();
    // With the line end in the search, only the plain message matches, not one that goes on after
    // "character".
    const size_t unexpected = errors.find("unexpected character\n");
    ASSERT_NE(unexpected, std::string::npos);
    EXPECT_NE(errors.find("parsing failed", unexpected), std::string::npos);
}

// A script file runs in the scope with its own path as the current script file.
TEST_F(ParserTest, aScriptFileIsReadParsedAndEvaluated)
{
    const std::string path = fDir.file("script.vql");
    // The comment behind the last statement must not swallow it: twice(21) still gives 42.
    VtlTest::writeFile(path, "function twice(v) {\n  return v * 2;\n}\nresult = twice(21) // done\n");
    const OMScopePtr scope = OMScope::factory();
    IOMNodePtr result = EvalScriptTask::call(OMStored::undefinedFactory(), scope, path, HandleReturnValue::UNWRAP);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->toString(), "42");
    // A file that is not there gives a null result, and a null node, as below, gives no task at
    // all.
    EXPECT_FALSE(EvalScriptTask::call(OMStored::undefinedFactory(), scope, fDir.file("missing.vql"),
                                      HandleReturnValue::UNWRAP));
    EXPECT_FALSE(EvalScriptTask::factory(nullptr, scope, path, HandleReturnValue::UNWRAP));
}
#endif

} // namespace
