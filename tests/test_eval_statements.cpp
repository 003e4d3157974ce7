/*
 * Checks that evaluating a long script one statement at a time matches evaluating its complete
 * parse tree. A helper pads a script past the size where statement-wise evaluation applies; two
 * runners then evaluate the same text, each in a new scope, and return comparable texts of the
 * result, the variables and the newly logged errors. The remaining tests cover when statement-wise
 * evaluation is refused: on a parse failure, on a short text and on a single statement.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataTextSupport.h"
#include "ExpressionSupport.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;

namespace {

// A long eval text runs statement by statement; what it gives, the variables it leaves and the
// script errors it logs are what the whole text's tree gives.
class EvalStatementsTest : public VtlTest::ExpressionTest {
protected:
    struct Outcome {
        std::string result;
        std::string variables;
        std::string errors;
    };

    // The script made long enough to be run statement by statement: a comment after it.
    static std::string longText(const std::string& script)
    {
        // The padding adds 71,680 characters but no statement, so the script's value and variables
        // stay the same.
        return script + "\n// " + std::string(70 * 1024, 'c') + "\n";
    }

    Outcome wholeTree(const std::string& text)
    {
        // The error log keeps growing across runs, so its size now marks where this run's messages
        // start.
        const size_t before = scriptErrors().size();
        OMScopePtr scope = OMScope::factory();
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, text)) << text.substr(0, 200);
        IOMNodePtr result = EvalTask::call(node, scope, HandleReturnValue::UNWRAP);
        return Outcome{VtlTest::describeExactly(result), VtlTest::describeExactly(scope),
                       scriptErrors().substr(before)};
    }

    // isStepwise: every timeslice ends at once, so that each step suspends and resumes from its
    // frame; isAsync: the task reads its input asynchronously, as the console's and -f's do.
    Outcome statementWise(const std::string& text, bool isStepwise, bool isAsync = false)
    {
        const size_t before = scriptErrors().size();
        // Starts as false so that the check below proves the call set it.
        bool isParsed = false;
        EXPECT_TRUE(OMStored::isEvaluatedStatementWise(text, isParsed)) << text.substr(0, 200);
        EXPECT_TRUE(isParsed);
        OMScopePtr scope = OMScope::factory();
        OMStoredPtr node = OMStored::undefinedFactory();
        IOMNodePtr result;
        // A deadline: a wait for more text past the end of the script would never end.
        VtlTest::ProbeTaskPtr task = VtlTest::ProbeTask::make(60 * 1000 * 1000);
        if (isAsync) {
            EXPECT_TRUE(task->pushInteractionLevel(AsyncIOType::ASYNC));
        }
        // The lambda holds references to this function's locals, so the task must finish before
        // the function returns.
        task->body = [&](VtlTest::ProbeTask& self) {
            if (isStepwise) {
                // Set before evaluation starts, and again on every entry, so that the evaluator
                // always finds its timeslice already over.
                self.setTimesliceCompleted();
            }
            node->evalStatements_yielding(self.self(), result, scope, text);
        };
        EXPECT_TRUE(task->runToCompletion());
        // A task that times out is completed too, so completion alone doesn't show that the script
        // reached its end.
        EXPECT_FALSE(task->fIsTimedOut) << text.substr(0, 200);
        return Outcome{VtlTest::describeExactly(result), VtlTest::describeExactly(scope),
                       scriptErrors().substr(before)};
    }
};

TEST_F(EvalStatementsTest, StatementByStatementGivesWhatTheWholeTreeGives)
{
    const std::vector<std::string> scripts = {
        "x = 1; y = x + 1; y * 2",
        "a = [1]; a.push(2); m = {k: a}; s = 'abc'; s += '1'; a.length",
        "x = 0; while (x < 3) { ++x } x",
        "function f(n) { return n * 2 }\nf(4)",
        "var v = 3\nv + 1",
        "1; 2; 3",
        "a = [1, 2]; a; 'x'; a",
        "m = {b: 1}; m",
        "a = 1; return a + 1; a = 5",
        "a = 1; return [a]; a = 5",
        "b = 1; break; b = 2",
        "u = 1; undefinedName + 1; u = 2",
        "z = 1; z(); z = 2",
        "q = [1, 2]; q[5]; q = 3",
        "\n\nk = 1\n\nk + 1\n",
        "s = 'a'; s.length\n;;\ns",
        "t = 1\n)\nt + 1",
        "f = function() { return 5 }; g = f; g()",
        "n = null; n.x; n = 1",
        "i = 0; do { i += 2 } while (i < 5); for (j = 0; j < 3; ++j) { i += j } i",
    };
    for (const std::string& script : scripts) {
        const std::string text = longText(script);
        // One whole-tree run serves as the reference for three statement-wise runs; for the first
        // script that means the value 4, with x at 1 and y at 2.
        const Outcome expected = wholeTree(text);
        for (int way = 0; way < 3; ++way) {
            // Way 0 runs straight through, way 1 suspends after each step and way 2 reads
            // asynchronously; stepping and asynchronous reading are not combined.
            const Outcome outcome = statementWise(text, way == 1, way == 2);
            const char* wayName = way == 0 ? "" : way == 1 ? " (stepwise)" : " (asynchronous reader)";
            EXPECT_EQ(outcome.result, expected.result) << script << wayName;
            EXPECT_EQ(outcome.variables, expected.variables) << script << wayName;
            EXPECT_EQ(outcome.errors, expected.errors) << script << wayName;
        }
    }
}

TEST_F(EvalStatementsTest, ALongTextThatDoesNotParseRunsNothingAndLogsAsTheParse)
{
    const std::string text = longText("x = 1; y = (2 +; x = 3");
    size_t before = scriptErrors().size();
    OMStoredPtr node = OMStored::undefinedFactory();
    EXPECT_FALSE(ParseTask::call(node, text));
    const std::string parseErrors = scriptErrors().substr(before);
    // Taken again so that the second slice leaves out the messages of the parse above.
    before = scriptErrors().size();
    bool isParsed = true;
    // False alone is ambiguous, since short texts that parse well give it too; isParsed tells the
    // two cases apart.
    EXPECT_FALSE(OMStored::isEvaluatedStatementWise(text, isParsed));
    EXPECT_FALSE(isParsed);
    EXPECT_EQ(scriptErrors().substr(before), parseErrors);
    // Without this, the comparison above would also hold if neither call had logged anything.
    EXPECT_NE(parseErrors, "");
}

TEST_F(EvalStatementsTest, ShortTextsAndSingleStatementsAreParsedWhole)
{
    bool isParsed = false;
    EXPECT_FALSE(OMStored::isEvaluatedStatementWise("x = 1; y = 2", isParsed));
    EXPECT_TRUE(isParsed);
    // Long enough through its trailing blanks, but with one statement there is nothing to split.
    EXPECT_FALSE(OMStored::isEvaluatedStatementWise("x = 1" + std::string(70 * 1024, ' '), isParsed));
    EXPECT_TRUE(isParsed);
}

} // namespace
