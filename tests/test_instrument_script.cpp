// The script instrumentation task and the parseScript built-in that drives it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlParsing/VtlOutputStreamString.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlInstrumentScriptStreamTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

struct Instrumented {
    std::string output;
    bool success = false;
    bool isCompleted = false;
};

// Feeds the whole text at once, lets the task write everything it can (taking its output after
// every timeslice, as a reader does), then ends the input and runs the task to its end.
Instrumented instrument(const std::string& text, const std::string& statement)
{
    Instrumented result;
    auto input = std::dynamic_pointer_cast<InputStreamString>(InputStreamString::factory(""));
    auto output = std::dynamic_pointer_cast<OutputStreamString>(OutputStreamString::factory());
    InputStreamPtr prompted = IOStreamPrompted::factory(input, output);
    TaskPtr task = InstrumentScriptStreamTask::factory(OMStored::undefinedFactory(), OMScope::factory(), statement,
                                                       prompted);
    EXPECT_TRUE(task);
    if (!task) {
        return result;
    }
    input->feed(text);
    bool isAtEOF = false;
    int timeslices = 0;
    VtlTest::repeatUntil([&] { return task->getIsTaskCompleted(); }, [&] {
        task->runTimeslice(100000);
        result.output += output->getAndClearBuffer();
        // Once the source is used up (the prompted stream may still hold the rest of a line).
        if (!isAtEOF && ++timeslices > 5 && input->getChar() == -2) {
            isAtEOF = input->setAtEOF();
        }
    });
    result.isCompleted = task->getIsTaskCompleted();
    result.success = task->getRetValBool();
    return result;
}

TEST(InstrumentScriptStreamTask, StatementsOnePerLineWithTheInstrumentationAtYieldPoints)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a = 1\nb = 2\n", "a = 1\nb = 2\n"},
        {"a = 1", "a = 1\n"},
        // Without the directive a semicolon is kept and ends nothing.
        {"a = 1; b = 2\n", "a = 1; b = 2\n"},
        {"//@yieldon\na = 1; b = 2;\n", "a = 1\nS\n b = 2\nS\n"},
        {"// @ Yield On\na;b;\n", "a\nS\nb\nS\n"},
        {"//@yieldon\na;\n//@yieldoff\nb;\n", "a\nS\nb;\n"},
        // Any other character between the slashes and the @ makes an ordinary comment.
        {"//x @yieldon\na;b;\n", "a;b;\n"},
        {"/*@yieldon*/a;\n", " a;\n"},
        // Inside brackets a line break goes on as one line feed, without the indentation.
        {"f(a,\n  b)\n", "f(a,\nb)\n"},
        // Parentheses count per brace level; a for header holds no yield points.
        {"//@yieldon\n{ a(); b(); }\n", "{ a()\nS\n b()\nS\n }\n"},
        {"//@yieldon\nfor (i = 0; i < 3; i++) x;\n", "for (i = 0; i < 3; i++) x\nS\n"},
        {"//@yieldon\na;;\n", "a\nS\n\nS\n"},
        // Quoted text is kept; the blank before the quote stays pending and is dropped.
        {"x = \"a;b\" // c\n", "x =\"a;b\"\n"},
        {"x = 'it\\'s' /* c */\n", "x ='it\\'s'\n"},
        {"a = b / c\n", "a = b/ c\n"},
        // A string that meets a line break ends there (the blank still pending before its quote
        // goes to the next statement).
        {"x = \"abc\ny\n", "x =\"abc\n y\n"},
        // A # line and a directive other than the two pass through, behind their statement's code.
        {"a = 1\n#x\n", "a = 1#x\n"},
        {"//@ keep Me\n", "//@ keep Me\n"},
        // A directive that the end of the input cuts off is dropped.
        {"a\n//@yieldon", "a\n"},
    };
    for (const auto& c : cases) {
        Instrumented result = instrument(c.text, "S");
        EXPECT_EQ(result.output, c.expected) << c.text;
        EXPECT_TRUE(result.isCompleted && result.success) << c.text;
    }
    // An empty instrumentation statement adds no line.
    EXPECT_EQ(instrument("//@yieldon\na; b;\n", "").output, "a\n b\n");
}

TEST(InstrumentScriptStreamTask, UnbalancedBracketsWriteNothingOfThePendingStatement)
{
    LogCapture log(1);
    Instrumented result = instrument("a)\nb\n", "S");
    EXPECT_TRUE(result.isCompleted);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(log.count("unbalanced parensCountGlobal"), 1u);
    log.clear();
    result = instrument("x = 1\nf(a\n", "S");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.output, "x = 1\n") << "what was complete before is written";
    EXPECT_EQ(log.count("unbalanced parensCountGlobal"), 1u);
}

TEST(InstrumentScriptStreamTask, ReadsNothingFurtherWhileTheOutputIsNotTaken)
{
    auto input = std::dynamic_pointer_cast<InputStreamString>(InputStreamString::factory("a\nb\nc\n"));
    auto output = std::dynamic_pointer_cast<OutputStreamString>(OutputStreamString::factory());
    TaskPtr task = InstrumentScriptStreamTask::factory(OMStored::undefinedFactory(), OMScope::factory(), "",
                                                       IOStreamPrompted::factory(input, output));
    ASSERT_TRUE(task);
    for (int i = 0; i < 20; ++i) {
        task->runTimeslice(100000);
    }
    EXPECT_EQ(output->getAndClearBuffer(), "a\n") << "one line, then it waits for the reader";
    for (int i = 0; i < 20; ++i) {
        task->runTimeslice(100000);
    }
    EXPECT_EQ(output->getAndClearBuffer(), "b\n");
    EXPECT_FALSE(task->getIsTaskCompleted());
}

TEST(InstrumentScriptStreamTask, ANullNodeMakesNoTask)
{
    LogCapture log(1);
    EXPECT_FALSE(InstrumentScriptStreamTask::factory(nullptr, OMScope::factory(), "S", nullptr));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'wrapped_this' evaluates to false"));
}

// ----- parseScript -----

class ParseScript : public VtlTest::ExpressionTest {
protected:
    std::string evalText(const std::string& script)
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script << "\n" << scriptErrors();
        IOMNodePtr result = EvalTask::call(node, OMScope::factory(), HandleReturnValue::UNWRAP);
        // A script without a value evaluates to itself.
        return result && result->getType() != OMType::Expression ? result->toString() : "<null>";
    }
};

TEST_F(ParseScript, WaitModes)
{
    // noWait: what the task wrote up to the first pass (the first line, unless the task's
    // timeslice ran out before it).
    const std::string noWait = evalText("r = parseScript('s', 'a = 1\\nb = 2\\n'); parseScript('s'); r");
    EXPECT_TRUE(noWait == "\"a = 1\\n\"" || noWait == "\"\"") << noWait;
    // timeOut: passes until the time is over.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(evalText("r = parseScript('s', 'a = 1\\nb = 2\\n', 'timeOut', 100, 50); parseScript('s'); r"),
              "\"a = 1\\nb = 2\\n\"");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    // A time without "timeOut" ends after the first pass.
    start = std::chrono::steady_clock::now();
    evalText("r = parseScript('s', 'a = 1\\nb = 2\\n', 5000); parseScript('s'); r");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    // prompt: until the task has taken everything and asks for more.
    InternalCoordinator::setPrompt("> ");
    InternalCoordinator::setPromptContinuation("... ");
    EXPECT_EQ(evalText("r = parseScript('s', 'a = 1\\nb = 2\\n', 'prompt'); parseScript('s'); r"),
              "\"a = 1\\nb = 2\\n> \"");
    EXPECT_EQ(evalText("r = parseScript('s', 'f(1,\\n', 'prompt'); parseScript('s'); r"), "\"... \"")
        << "inside brackets the continuation prompt";
}

TEST_F(ParseScript, TheNamedTaskLivesAcrossCallsUntilCalledWithoutInput)
{
    // Output written after a call returned comes first in the next call's result.
    EXPECT_EQ(evalText("r1 = parseScript('s', 'a = 1\\nb = 2\\n'); yield(100);"
                       "r2 = parseScript('s', 'c = 3\\n', 'timeOut', 100); parseScript('s');"
                       "(indexOf(r2, 'b = 2') >= 0 || r1 == 'a = 1\\nb = 2\\n') + ':' + r1 + r2"),
              "\"true:a = 1\\nb = 2\\nc = 3\\n\"");
    // An array gives the instrumentation statement of the task the call makes.
    EXPECT_EQ(evalText("r = parseScript('s', ['//@yieldon\\na; b;\\n', 'S'], 'timeOut', 100); parseScript('s'); r"),
              "\"a\\nS\\n b\\nS\\n\"");
    // Without a task of that name nothing is made.
    EXPECT_EQ(evalText("parseScript('none')"), "\"\"");
    EXPECT_FALSE(Task::getTaskByName("none"));
    EXPECT_EQ(evalText("parseScript('', 'x;')"), "<null>");
    EXPECT_EQ(evalText("parseScript(5, 'x;')"), "<null>");
    EXPECT_EQ(evalText("parseScript()"), "<null>");
    EXPECT_NE(scriptErrors().find("insufficient arguments"), std::string::npos);
}

TEST_F(ParseScript, TheCallbackGetsEveryPiece)
{
    // The call waits until the task asks for more (not a time, which a busy machine can use up
    // before the first line); the callbacks are then waited for until they have had all of it.
    InternalCoordinator::setPrompt("> ");
    EXPECT_EQ(evalText("out = []; f = function(p) { out.push(p); };"
                       "joined = function() { all = ''; for (i = 0; i < out.length; i++) { all = all + out[i]; } "
                       "return all; };"
                       "parseScript('s', 'a = 1\\nb = 2\\n', f, 'prompt'); parseScript('s');"
                       "yield(30000, function() { return length(joined()) >= 14; }); all = joined();"
                       "'' + (out.length > 2) + ':' + length(all) + ':' + (indexOf(all, 'a = 1') >= 0)"),
              "\"true:14:true\"")
        << "a call per pass, an empty piece included (the callbacks run as tasks, in the scheduler's order)";
}

} // namespace
