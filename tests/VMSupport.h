#ifndef VTL_TEST_VM_SUPPORT_H
#define VTL_TEST_VM_SUPPORT_H

// The fixture of the suites that compare the bytecode with the tree walk, and the programs they
// grow to a depth.

#include <cctype>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "ExpressionSupport.h"
#include "TestSupport.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlVM.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

namespace VtlTest {

using namespace Vtl;

// A tree nested `depth` levels: x + 1 + 1 ..., each sum in parentheses of its own.
inline std::string nestedSum(int depth)
{
    std::string text = "x";
    for (int level = 0; level < depth; ++level) {
        text = "(" + text + " + 1)";
    }
    return text;
}

// A program of that many functions of two parameters (each its own factor), called in turns in a
// loop, each by the one before it.
inline std::string manyFunctions(int count)
{
    std::string text;
    for (int at = 0; at < count; ++at) {
        const std::string next = at + 1 < count ? "f" + std::to_string(at + 1) + "(b, a - 1)" : "a";
        text += "function f" + std::to_string(at) + "(a, b) { return a < 1 ? b : " + next + " * " +
                std::to_string(at + 2) + " - b; } ";
    }
    text += "s = 0; for (t = 0; t < 3; ++t) { s += f0(t + 20, t)";
    for (int at = count; at-- > 0;) {
        text += " + f" + std::to_string(at) + "(t, 2)";
    }
    return text + "; } s";
}

// The tree with its innermost `x` replaced by a call.
inline std::string callInTree(std::string tree, const std::string& call)
{
    return tree.replace(tree.find('x'), 1, call);
}

// `depth` if statements, each the only statement of the one around it.
inline std::string nestedIfs(int depth)
{
    std::string text = "n += 1";
    for (int level = 0; level < depth; ++level) {
        text = "if (n < 1000) { " + text + " }";
    }
    return "n = 0; " + text + "; n";
}

// `base` followed by `step` `depth` times: m.a.a.a, a[0][0][0].
inline std::string chain(const std::string& base, const std::string& step, int depth)
{
    std::string text = base;
    for (int level = 0; level < depth; ++level) {
        text += step;
    }
    return text;
}

// Members `depth` levels deep, read, written and compared through chains of constant names and
// indexes: both beyond the levels the bytecode translates and near the nesting bound.
inline std::string deepMembers(int depth)
{
    const std::string members = chain("m", ".a", depth);
    const std::string elements = chain("e", "[0]", depth);
    return "function f() { var m = {}; var c = m; var e = 1; for (i = 0; i < " + std::to_string(depth) +
           "; ++i) { c.a = {}; c = c.a; e = [e]; } c.v = [1]; " + members + ".v[0] += 1; " + members +
           "['w'] = 'x'; " + elements + " = 5; return [" + members + ".v[0], " + members + ".w, " + elements + ", " +
           chain("e", "[0]", depth - 1) + " + 1]; } r = f(); r";
}

using Outcome = VtlTest::ScriptOutcome;

class VMTest : public VtlTest::ExpressionTest {
protected:
    void SetUp() override
    {
        VtlTest::ExpressionTest::SetUp();
        fWasTreeForced = VM::isTreeForced();
    }
    void TearDown() override
    {
        VM::setTreeForced(fWasTreeForced);
        VtlTest::ExpressionTest::TearDown();
    }

    // How a run is given its time: at once to its end; stepwise (every timeslice ends at once, so
    // that every function on the chain, the bytecode run too, suspends after each step and resumes
    // from its frame); in timeslices of the smallest budget (suspended wherever the clock says);
    // in timeslices of the largest budget a coordinator gives.
    enum class Slicing { STRAIGHT, STEPWISE, SMALLEST_TIMESLICE, LARGEST_TIMESLICE };
    static constexpr Slicing kEverySlicing[] = {Slicing::STRAIGHT, Slicing::STEPWISE, Slicing::SMALLEST_TIMESLICE,
                                                Slicing::LARGEST_TIMESLICE};
    static const char* nameOf(Slicing slicing)
    {
        static const char* const names[] = {"straight", "stepwise", "smallest timeslice", "largest timeslice"};
        return names[static_cast<int>(slicing)];
    }

    // Parses and runs a script in a fresh scope, by the evaluator asked for, straight or stepwise.
    Outcome evaluate(const std::string& script, bool isTreeForced, bool isStepwise,
                     const std::function<void(const OMScopePtr&)>& prepare = nullptr)
    {
        return evaluate(script, isTreeForced, isStepwise ? Slicing::STEPWISE : Slicing::STRAIGHT, prepare);
    }

    Outcome evaluate(const std::string& script, bool isTreeForced, Slicing slicing,
                     const std::function<void(const OMScopePtr&)>& prepare = nullptr)
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script;
        return evaluate(node, isTreeForced, slicing, prepare);
    }

    // Runs a parsed tree in a fresh scope: the same tree may be run again.
    Outcome evaluate(const OMStoredPtr& parsed, bool isTreeForced, Slicing slicing,
                     const std::function<void(const OMScopePtr&)>& prepare = nullptr)
    {
        const std::string script = parsed->toString();
        VM::setTreeForced(isTreeForced);
        OMScopePtr scope = OMScope::factory();
        if (prepare) {
            prepare(scope);
        }
        return outcomeOf(parsed, scope, [&](const OMStoredPtr& node) {
            if (slicing == Slicing::STRAIGHT || slicing == Slicing::STEPWISE) {
                const bool isStepwise = slicing == Slicing::STEPWISE;
                int entries = 0;
                IOMNodePtr result = VtlTest::evaluateScript(node, scope, isStepwise, &entries);
                if (isStepwise) {
                    EXPECT_GT(entries, 1) << script;
                }
                return result;
            }
            // The budgets of the smallest and the largest timeslice a coordinator gives.
            const OMInt budget = slicing == Slicing::SMALLEST_TIMESLICE ? 1 : 100000;
            IOMNodePtr result;
            VtlTest::ProbeTaskPtr task = VtlTest::ProbeTask::make();
            task->body = [&](VtlTest::ProbeTask& self) {
                node->eval_yielding(self.self(), result, scope, HandleReturnValue::UNWRAP);
            };
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (! task->getIsTaskCompleted() && std::chrono::steady_clock::now() < giveUp) {
                task->runTimeslice(budget);
            }
            EXPECT_TRUE(task->getIsTaskCompleted()) << script << " (" << nameOf(slicing) << ")";
            return result;
        });
    }

    struct KnownResult {
        const char* script;
        const char* result;
    };

    // Each script gives its result, without script errors, in both evaluators, straight and
    // suspended after every step.
    void expectKnownResults(const std::vector<KnownResult>& cases)
    {
        for (const KnownResult& c : cases) {
            for (const bool isTreeForced : {false, true}) {
                for (const bool isStepwise : {false, true}) {
                    const Outcome outcome = evaluate(c.script, isTreeForced, isStepwise);
                    EXPECT_EQ(outcome.result, c.result) << c.script << (isTreeForced ? " (tree" : " (bytecode")
                                                        << (isStepwise ? ", stepwise)" : ")");
                    EXPECT_EQ(outcome.scriptErrors, "") << c.script;
                }
            }
        }
    }

    // The script gives by the bytecode what it gives by the tree walk (run straight), run straight,
    // stepwise and in timeslices of either extreme, and so by the tree walk.
    void expectWhatTheTreeWalkGives(const std::string& script,
                                    const std::function<void(const OMScopePtr&)>& prepare = nullptr)
    {
        const Outcome reference = evaluate(script, true, Slicing::STRAIGHT, prepare);
        for (const bool isTreeForced : {false, true}) {
            for (const Slicing slicing : kEverySlicing) {
                if (isTreeForced && slicing == Slicing::STRAIGHT) {
                    continue;
                }
                const Outcome outcome = evaluate(script, isTreeForced, slicing, prepare);
                const std::string how = std::string(isTreeForced ? " (tree, " : " (bytecode, ") + nameOf(slicing) + ")";
                EXPECT_EQ(outcome.result, reference.result) << script << how;
                EXPECT_EQ(outcome.type, reference.type) << script << how;
                EXPECT_EQ(outcome.variables, reference.variables) << script << how;
                EXPECT_EQ(outcome.scriptErrors, reference.scriptErrors) << script << how;
                EXPECT_EQ(outcome.logLines, reference.logLines) << script << how;
            }
        }
    }

    // The script gives by the bytecode what it gives by the tree walk, both run straight, and both
    // run stepwise (where a run may differ from the straight one, as near the nesting bound).
    void expectWhatTheTreeWalkGivesRunAlike(const std::string& script)
    {
        for (const bool isStepwise : {false, true}) {
            const Outcome tree = evaluate(script, true, isStepwise);
            const Outcome bytecode = evaluate(script, false, isStepwise);
            const std::string how = isStepwise ? " (stepwise)" : "";
            EXPECT_EQ(bytecode.result, tree.result) << script << how;
            EXPECT_EQ(bytecode.variables, tree.variables) << script << how;
            EXPECT_EQ(bytecode.scriptErrors, tree.scriptErrors) << script << how;
            EXPECT_EQ(bytecode.logLines, tree.logLines) << script << how;
        }
    }

    bool fWasTreeForced = false;
};


} // namespace VtlTest

#endif
