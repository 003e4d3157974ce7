#ifndef VTL_TEST_EXPRESSION_SUPPORT_H
#define VTL_TEST_EXPRESSION_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TaskProbe.h"
#include "TestSupport.h"
#include "ValueSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

namespace VtlTest {

// Runs one resumable operation to completion in a task of its own.
inline void runInTask(const std::function<void(const Vtl::TaskPtr&)>& operation)
{
    ProbeTaskPtr task = ProbeTask::make();
    task->body = [&](ProbeTask& self) { operation(self.self()); };
    ASSERT_TRUE(task->runToCompletion());
}

// Evaluates a parsed script in a scope, at once or stepwise: every timeslice then ends at once, so
// that every function on the chain (the bytecode run too) suspends after each step and resumes from
// its frame. The task's entries are counted into `entries` when it is given.
inline Vtl::IOMNodePtr evaluateScript(const Vtl::OMStoredPtr& node, const Vtl::OMScopePtr& scope, bool isStepwise,
                                      int* entries = nullptr)
{
    Vtl::IOMNodePtr result;
    if (! isStepwise) {
        return Vtl::EvalTask::call(node, scope, Vtl::HandleReturnValue::UNWRAP);
    }
    runInTask([&](const Vtl::TaskPtr& task) {
        if (entries) {
            ++*entries;
        }
        task->setTimesliceCompleted();
        node->eval_yielding(task, result, scope, Vtl::HandleReturnValue::UNWRAP);
    });
    return result;
}

inline Vtl::OMStoredPtr num(Vtl::OMInt i) { return Vtl::OMStored::factory(i); }
inline Vtl::OMStoredPtr num(double d) { return Vtl::OMStored::factory(d); }
inline Vtl::OMStoredPtr str(const char* s) { return Vtl::OMStored::factory(s); }

inline Vtl::OMStoredPtr arrayOf(std::initializer_list<Vtl::IOMNodePtr> elements)
{
    Vtl::OMStoredPtr array = Vtl::OMStored::arrayFactory();
    for (const Vtl::IOMNodePtr& element : elements) {
        array->push(element);
    }
    return array;
}

inline Vtl::OMStoredPtr mapOf(std::initializer_list<std::pair<std::string, Vtl::IOMNodePtr>> entries)
{
    Vtl::OMStoredPtr map = Vtl::OMStored::mapFactory();
    for (const auto& entry : entries) {
        (*map->getMap())[entry.first] = entry.second;
    }
    return map;
}

// Expression trees built by hand: a node of the expression, a name (a member of the parent, a
// call with arguments), and an argument list.
inline Vtl::IOMNodePtr expr(const Vtl::OMExpressionPtr& expression) { return Vtl::OMStored::factory(expression); }

inline Vtl::IOMNodePtr ident(const std::string& name, const Vtl::IOMNodePtr& parent = nullptr,
                             const Vtl::UnresolvedArgumentListPtr& arguments = nullptr)
{
    return expr(Vtl::OMExpressionLValue::factory(parent, name, arguments));
}

inline Vtl::UnresolvedArgumentListPtr args(std::initializer_list<Vtl::IOMNodePtr> nodes)
{
    Vtl::UnresolvedArgumentListPtr list = Vtl::OMNode::unresolvedArgumentListFactory();
    list->assign(nodes.begin(), nodes.end());
    return list;
}

// The coordinator that tasks need, kept from the first test that makes it to the end of the
// process: deleting its class also ends the object registries for good, so that a coordinator
// deleted after one test could not be made again for the next one in the same process.
class CoordinatorForTheProcess : public ::testing::Environment {
public:
    static void make()
    {
        static const bool isRegistered = [] {
            ::testing::AddGlobalTestEnvironment(new CoordinatorForTheProcess);
            return true;
        }();
        (void)isRegistered;
        Vtl::InternalCoordinator::factory();
    }
    void TearDown() override { Vtl::InternalCoordinator::deleteClass(); }
};

// What one evaluation left: the result, the variables, the script errors and the other log lines.
struct ScriptOutcome {
    std::string result;
    Vtl::OMType type = Vtl::OMType::Undefined;
    std::string variables;
    std::string scriptErrors;
    std::vector<std::string> logLines;
    // The function that logged each line.
    std::vector<std::string> logFunctions;
};

// Value tests that also count script errors: the script-error log goes to a file of the test.
class ExpressionTest : public ValueTest {
protected:
    void SetUp() override
    {
        // Before the count of nodes starts: the coordinator's own nodes outlive the test.
        CoordinatorForTheProcess::make();
        ValueTest::SetUp();
        fErrorLog.emplace(fDir.file("script-errors.log"));
    }
    void TearDown() override
    {
        fErrorLog.reset();
        ValueTest::TearDown();
    }
    std::string scriptErrors() const { return fErrorLog->text(); }
    // Parses the script and gives what the run of the parsed node (by `run`, in the scope) left.
    ScriptOutcome outcomeOf(const std::string& script, const Vtl::OMScopePtr& scope,
                            const std::function<Vtl::IOMNodePtr(const Vtl::OMStoredPtr&)>& run)
    {
        Vtl::OMStoredPtr node = Vtl::OMStored::undefinedFactory();
        EXPECT_TRUE(Vtl::ParseTask::call(node, script)) << script;
        return outcomeOf(node, scope, run);
    }
    // What the run of a node parsed before (by `run`, in the scope) left.
    ScriptOutcome outcomeOf(const Vtl::OMStoredPtr& node, const Vtl::OMScopePtr& scope,
                            const std::function<Vtl::IOMNodePtr(const Vtl::OMStoredPtr&)>& run)
    {
        ScriptOutcome outcome;
        const size_t errorsBefore = scriptErrors().size();
        LogCapture log;
        const Vtl::IOMNodePtr result = run(node);
        outcome.result = result ? result->toString() : "(null)";
        outcome.type = result ? result->getType() : Vtl::OMType::Undefined;
        outcome.variables = scope->toString();
        outcome.scriptErrors = scriptErrors().substr(errorsBefore);
        for (const LogLine& line : log.lines()) {
            outcome.logLines.push_back(line.message);
            outcome.logFunctions.push_back(line.function);
        }
        return outcome;
    }

    // A script and the text of its result.
    struct ScriptCase {
        const char* script;
        const char* result;
    };
    // The text of a script's result, run in a scope of its own; "<null>" when it has none.
    std::string evalText(const std::string& script)
    {
        Vtl::OMStoredPtr node = Vtl::OMStored::undefinedFactory();
        EXPECT_TRUE(Vtl::ParseTask::call(node, script)) << script << "\n" << scriptErrors();
        Vtl::IOMNodePtr result = Vtl::EvalTask::call(node, Vtl::OMScope::factory(), Vtl::HandleReturnValue::UNWRAP);
        return result ? result->toString() : "<null>";
    }
    void expectCases(const std::vector<ScriptCase>& cases)
    {
        for (const ScriptCase& c : cases) {
            EXPECT_EQ(evalText(c.script), c.result) << c.script;
        }
    }

    TempDir fDir;
    std::optional<ScriptErrorLog> fErrorLog;
};

// Expression tests whose scripts share one scope, made fresh for every test.
class ScopedExpressionTest : public ExpressionTest {
protected:
    void SetUp() override
    {
        ExpressionTest::SetUp();
        fScope = Vtl::OMScope::factory();
    }
    void TearDown() override
    {
        fScope.reset();
        ExpressionTest::TearDown();
    }
    // Sets the variable in the scope given, else in the test's scope.
    void define(const std::string& name, const Vtl::IOMNodePtr& value, const Vtl::OMScopePtr& scope = nullptr)
    {
        Vtl::IOMNodePtr member = value;
        ASSERT_TRUE((scope ? scope : fScope)
                        ->accessOMNodeResolved(nullptr, nullptr, Vtl::AccessType::SET, name, member));
    }
    Vtl::IOMNodePtr variable(const std::string& name) { return fScope->getOMNode(name); }

    Vtl::OMScopePtr fScope;
};

} // namespace VtlTest

#endif
