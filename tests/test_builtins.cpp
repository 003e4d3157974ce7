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
