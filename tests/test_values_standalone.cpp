// Linked with the layers below the coordinator only (vantrel_core): values, the object model, the
// parser, the evaluators, tasks and services run without a coordinator in the program, and the
// places that reach up to it get the plain answers of the interfaces they declare.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TaskProbe.h"
#include "TestSupport.h"
#include "ValueSupport.h"
#include "VtlData/VtlDataOM.h"
#include "VtlObject/VtlCoordinatorAccess.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlRuntimeHost.h"

using namespace Vtl;

namespace {

class Standalone : public VtlTest::ValueTest {
protected:
    void SetUp() override
    {
        ValueTest::SetUp();
        fErrorLog.emplace(fDir.file("script-errors.log"));
        fScope = IScriptHost::get().scopeFactory();
    }
    void TearDown() override
    {
        fScope = nullptr;
        fErrorLog.reset();
        ValueTest::TearDown();
    }

    // The text of the script's result, evaluated at once or with every timeslice ended after one
    // step (every resumable function then suspends and resumes from its frame).
    std::string run(const std::string& script, bool isStepwise)
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script << "\n" << fErrorLog->text();
        IOMNodePtr result;
        if (! isStepwise) {
            result = EvalTask::call(node, fScope, HandleReturnValue::UNWRAP);
        } else {
            VtlTest::ProbeTaskPtr task = VtlTest::ProbeTask::make();
            task->body = [&](VtlTest::ProbeTask& self) {
                self.setTimesliceCompleted();
                node->eval_yielding(self.self(), result, fScope, HandleReturnValue::UNWRAP);
            };
            EXPECT_TRUE(task->runToCompletion()) << script;
        }
        return result ? result->toString() : "(null)";
    }

    VtlTest::TempDir fDir;
    std::optional<VtlTest::ScriptErrorLog> fErrorLog;
    OMScopePtr fScope;
};

struct ScriptCase {
    const char* script;
    const char* expected;
};

// Each reaches a part that used to include the coordinator: scopes for calls and blocks, member
// and index access through their tasks, stores that copy, conversions and the text forms.
const std::vector<ScriptCase> kScripts = {
    {"1 + 2 * 3", "7"},
    {"s = 'ab'; s += 'c'; s", "\"abc\""},
    {"m = {a: {b: [1, 2, 3]}}; m.a.b[2]", "3"},
    {"m = {}; m.x = 4; m.y = m.x * 2; m.x + m.y", "12"},
    {"a = [1, 2]; a[3] = 9; a.length", "4"},
    {"f = function(x) { return x * x; }; f(7)", "49"},
    {"t = 0; i = 0; while (i < 10) { t += i; ++i; } t", "45"},
    {"n = 5; n > 3 ? 'big' : 'small'", "\"big\""},
};

TEST_F(Standalone, ScriptsRunWithoutACoordinator)
{
    for (bool isStepwise : {false, true}) {
        for (const ScriptCase& c : kScripts) {
            EXPECT_EQ(run(c.script, isStepwise), c.expected) << c.script << (isStepwise ? " (stepwise)" : "");
        }
    }
    EXPECT_EQ(fErrorLog->text(), "");
}

// Nothing in this program can make a coordinator: the lower layers get the plain answers.
TEST_F(Standalone, TheLowerLayersGetThePlainAnswers)
{
    EXPECT_EQ(CoordinatorAccess::object(), nullptr);
    EXPECT_EQ(IRuntimeHost::get().getCoordinatorName(), "");
    EXPECT_FALSE(IRuntimeHost::get().isCoordinatorRunning());
    EXPECT_TRUE(IRuntimeHost::get().isLocalHost("localhost"));
    EXPECT_FALSE(IRuntimeHost::get().isLocalHost("farhost"));
    EXPECT_EQ(IScriptHost::get().inputStreamFactory(), nullptr);
    // A scope without a parent is a root; with one, the relation holds.
    OMScopePtr child = IScriptHost::get().scopeFactory(fScope, SCOPE_RELATION_READ_WRITE);
    ASSERT_TRUE(child);
    EXPECT_EQ(run("x = 1; { y = x + 1; } y", false), "2");
}

// Data objects read and write their object-model payloads through the interface that the parse
// task installs: a round trip, equality and hash agree.
TEST_F(Standalone, DataObjectsReadAndWriteTheirPayloads)
{
    IObjectPtr first = DataOM::factoryFromJSONStr("{a: [1, 'two'], b: {c: true}}");
    IObjectPtr second = DataOM::factoryFromJSONStr("{b: {c: true}, a: [1, 'two']}");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    auto firstData = std::dynamic_pointer_cast<DataOM>(first);
    ASSERT_TRUE(firstData);
    IObjectPtr again = DataOM::factoryFromJSONStr(firstData->stringify());
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == *first);
    EXPECT_EQ(again->hash(), first->hash());
    EXPECT_TRUE(*second == *first);
}

// The crypto built-ins live above: without them a call is a script error, not a crash.
TEST_F(Standalone, CryptoBuiltinsFailWithoutTheUtilities)
{
    VtlTest::LogCapture capture(1);
    EXPECT_EQ(run("x = base64encode('abc'); x", false), "undefined");
    EXPECT_TRUE(capture.contains("no cryptographic utilities in this program"));
    EXPECT_NE(fErrorLog->text().find("base64encode failed"), std::string::npos);
}

} // namespace
