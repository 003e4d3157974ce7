// The host script service and the host scope inside one process, built from the host library's
// own sources: what the tasks around a request do, which the library's functions do not show.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ESSDK/VtlESDLLServiceOM.h"
#include "ESSDK/VtlOMESDLLScope.h"
#include "ExpressionSupport.h"
#include "MessagingSupport.h"
#include "ServiceOMSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlEvaluation/VtlVM.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlCallNodeAsFunctionForDataReplyTask.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;

namespace {

// Scheduler passes until the condition holds; false at the deadline.
bool runUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        OMInt budget = 20000;
        Task::runActiveTasks(budget);
    }
    return true;
}

OMStoredPtr functionFrom(const std::string& text, const OMScopePtr& scope)
{
    OMStoredPtr parsed = OMStored::undefinedFactory();
    if (!ParseTask::call(parsed, text)) {
        return nullptr;
    }
    return std::dynamic_pointer_cast<OMStored>(EvalTask::call(parsed, scope, HandleReturnValue::UNWRAP));
}

} // namespace

// A request made by a data-request handler keeps that handler's reply task resident until the
// host answered. However the answer ends (a callback that is no function, a result that does not
// parse, an advance without any report, or a callback that runs), the task completes afterwards:
// nothing stays resident for an entry that was answered or has left the queue.
TEST(HostScriptService, AResidentReplyTaskIsReleasedOnEveryReportAndAdvance)
{
    VtlTest::omCoordinator();
    InternalCoordinator::setScopeFactory(Vtl::scopeFactory);
    std::shared_ptr<ESDLLServiceOM> service = ESDLLServiceOM::getService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(std::dynamic_pointer_cast<OMESDLLScope>(service->getScope()));
    struct Case {
        const char* name;
        const char* callback;
        std::function<void()> answer;
    };
    const std::vector<Case> cases = {
        {"callback no function", "5", [&] { service->reportScriptCompleted("", "1"); }},
        {"result does not parse", "function(r) { 0 }", [&] { service->reportScriptCompleted("", "f(1 2)"); }},
        {"error does not parse", "function(r) { 0 }", [&] { service->reportScriptCompleted("f(1 2)", "1"); }},
        {"advanced without report", "function(r) { 0 }", [&] { EXPECT_TRUE(service->advanceScriptQueue()); }},
        {"answered", "function(r) { 0 }", [&] { service->reportScriptCompleted("", "1"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OMScopePtr scope = InternalCoordinator::scopeFactory();
        ASSERT_TRUE(std::dynamic_pointer_cast<OMESDLLScope>(scope));
        OMStoredPtr handler = functionFrom(std::string("function() { evalExtendScript('x', ") + c.callback + "); 1 }", scope);
        ASSERT_TRUE(handler && handler->getType() == OMType::Function);
        TaskPtr replyTask = CallNodeAsFunctionForDataReplyTask::factory(
            handler, false, nullptr, OMNode::resolvedArgumentListFactory(), scope, "", "vtl:///peer/default", 0, 1,
            nullptr, nullptr);
        ASSERT_TRUE(replyTask);
        Task::startTask(replyTask);
        ASSERT_TRUE(runUntil([&] { return service->getScriptQueueSize() == 1; }));
        EXPECT_EQ(service->getScript(), "x");
        // The function has returned; the task waits for the host.
        for (int pass = 0; pass < 20; ++pass) {
            OMInt budget = 20000;
            Task::runActiveTasks(budget);
        }
        EXPECT_FALSE(replyTask->getIsTaskCompleted());
        c.answer();
        EXPECT_TRUE(runUntil([&] { return replyTask->getIsTaskCompleted(); })) << "the reply task stays resident";
        while (service->getScriptQueueSize() > 0) {
            service->advanceScriptQueue();
        }
    }
}

// The factory registry knows the service's class once it is registered, as it knows every other.
TEST(HostScriptService, TheClassHasAFactoryUnderItsTypeName)
{
    VtlTest::omCoordinator();
    ASSERT_TRUE(ESDLLServiceOM::registerDeregisterClass(RegisterDeregister::REGISTER));
    FactoryWrapperClass factory = Object::getFactory("ESDLLServiceOM");
    ASSERT_FALSE(factory.wrappedFactoryIsNull());
    EXPECT_TRUE(ESDLLServiceOM::registerDeregisterClass(RegisterDeregister::DEREGISTER));
    EXPECT_TRUE(Object::getFactory("ESDLLServiceOM").wrappedFactoryIsNull());
}

namespace {

// What a script left when run in a host scope: its result, its variables, the script errors and
// the scripts it queued for the host.
struct HostRun {
    std::string result;
    std::string variables;
    std::string scriptErrors;
    std::vector<std::string> queued;
};

// Scripts run in scopes that the host library's factory makes, as the library runs them.
class HostScopeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VtlTest::omCoordinator();
        InternalCoordinator::setScopeFactory(Vtl::scopeFactory);
        fWasTreeForced = VM::isTreeForced();
        fErrorLog.emplace(fDir.file("script-errors.log"));
    }
    void TearDown() override
    {
        fErrorLog.reset();
        VM::setTreeForced(fWasTreeForced);
        InternalCoordinator::setScopeFactory(nullptr);
    }
    std::string scriptErrors() const { return fErrorLog->text(); }

    // Stepwise, every timeslice ends at once: every function on the chain suspends after each step.
    // Without the host's factory (isHostScope false) the scopes are plain ones. The factory is
    // registered as deferrable (the library's way: a call may make its scope late) unless
    // isDeferrable is false (every call makes its scope at once).
    HostRun run(const std::string& script, bool isTreeForced, bool isStepwise, bool isHostScope = true,
                bool isDeferrable = true)
    {
        VM::setTreeForced(isTreeForced);
        InternalCoordinator::setScopeFactory(isHostScope ? Vtl::scopeFactory : nullptr, isDeferrable);
        HostRun outcome;
        std::shared_ptr<ESDLLServiceOM> service = ESDLLServiceOM::getService();
        EXPECT_TRUE(service);
        OMScopePtr scope = fIsRootPlain ? OMScope::factory() : InternalCoordinator::scopeFactory();
        EXPECT_EQ(std::dynamic_pointer_cast<OMESDLLScope>(scope) != nullptr, isHostScope && ! fIsRootPlain);
        if (! service || ! scope) {
            return outcome;
        }
        const size_t errorsBefore = scriptErrors().size();
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script;
        IOMNodePtr result = VtlTest::evaluateScript(node, scope, isStepwise);
        outcome.result = result ? result->toString() : "(null)";
        outcome.variables = scope->toString();
        outcome.scriptErrors = scriptErrors().substr(errorsBefore);
        while (service->getScriptQueueSize() > 0) {
            outcome.queued.push_back(service->getScript());
            service->advanceScriptQueue();
        }
        return outcome;
    }

    // The script's own scope a plain one, made before the host's factory (the calls' scopes are
    // still the host's).
    bool fIsRootPlain = false;
    bool fWasTreeForced = false;
    VtlTest::TempDir fDir;
    std::optional<VtlTest::ScriptErrorLog> fErrorLog;
};

} // namespace

// In host scopes, the bytecode's calls give what the tree walk's give, run straight or stepwise:
// bindings, variables written through to callers, and the host function, which a script function
// of its name meets as the tree walk has them meet.
TEST_F(HostScopeTest, CallsGiveWhatTheTreeWalkGives)
{
    for (const char* script : {
             "function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); } fib(12)",
             "function th(a) { return [this, a, arguments]; } r = [th(5), th([1], 2)]; r",
             "function bump(d) { c = c + d; return c; } function run() { var c = 10; bump(1); return c; } "
             "c = 0; r = [run(), c, bump(5)]; r",
             "fs = {f: function (a) { return [this, a, arguments]; }}; r = [fs['f'](5), [fs.f][0]([1], 2)]; r",
             "function ask(s) { r = evalExtendScript(s); return [s, r]; } function twice() { return [ask('a'), "
             "ask('b')]; } twice()",
             "function ask() { s = 'c'; return s.evalExtendScript(); } r = [ask(), ask()]; r",
             "function evalExtendScript(s) { return 'script ' + s; } function ask(s) { return evalExtendScript(s); } "
             "r = [evalExtendScript('d'), ask('e')]; r",
             "evalExtendScript = 5; function ask(s) { return evalExtendScript(s); } r = [ask('f'), evalExtendScript]; r",
             // Parameters and locals that a call keeps until something needs its host scope: a
             // callee reading and writing the caller's, eval, a reference enumerating the scope, and
             // the host function from nested bodies, before and after the scopes are made.
             "function rd() { return [p, q, loc]; } function wr() { p = p + 1; q = 'w'; loc++; return p; } "
             "function host(p, q) { var loc = 5; r1 = rd(); r2 = wr(); return [r1, r2, p, q, loc, rd()]; } "
             "r = [host(1, 'a'), host(2)]; [r, typeof p, typeof loc]",
             "function ev(a, b) { eval('made = a * 2'); eval('b = a + 1'); eval('var own = 3'); return [made, a, b, "
             "own, arguments]; } r = [ev(3), typeof made, typeof own]; r",
             "function inner(x) { return stringify(reference('*', 'selectarray')); } "
             "function outer(a, b) { var l = a + b; return [inner(l), l, stringify(reference('*', 'selectarray'))]; } "
             "r = [outer(1, 2), outer('s', 't')]; r",
             "function in3(s) { return evalExtendScript(s + 3); } function in2(s) { var t = s + 2; return [in3(t), "
             "evalExtendScript(t)]; } function in1(s) { return [in2(s + 1), s.evalExtendScript()]; } r = in1('g'); r",
             "function late(s) { eval('var t = s + 1'); return [evalExtendScript(t), t]; } "
             "function lateIn(s) { var u = stringify(reference('*', 'selectarray')); return [late(s), evalExtendScript(s), u]; } "
             "r = [late('h'), lateIn('i')]; r",
             "function evalExtendScript(s) { return 'script ' + s; } function own(s) { var k = 1; "
             "return [evalExtendScript(s), eval('evalExtendScript(s)'), k]; } r = own('j'); r",
         }) {
        const HostRun reference = run(script, true, false);
        for (const bool isDeferrable : {true, false}) {
            for (const bool isTreeForced : {false, true}) {
                for (const bool isStepwise : {false, true}) {
                    if (isTreeForced && ! isStepwise) {
                        continue;
                    }
                    const HostRun outcome = run(script, isTreeForced, isStepwise, true, isDeferrable);
                    const std::string how = std::string(isTreeForced ? " (tree" : " (bytecode") +
                                            (isStepwise ? ", stepwise" : "") +
                                            (isDeferrable ? ", scopes made late)" : ")");
                    EXPECT_EQ(outcome.result, reference.result) << script << how;
                    EXPECT_EQ(outcome.variables, reference.variables) << script << how;
                    EXPECT_EQ(outcome.scriptErrors, reference.scriptErrors) << script << how;
                    EXPECT_EQ(outcome.queued, reference.queued) << script << how;
                }
            }
        }
    }
}

// Under a plain scope of the script's own, the calls' scopes (made late or at once) are still the
// host's: calls from the bodies meet the host function and script functions of its name as the
// tree walk has them meet, straight or stepwise.
TEST_F(HostScopeTest, UnderAPlainScopeCallsGiveWhatTheTreeWalkGives)
{
    fIsRootPlain = true;
    for (const char* script : {
             "function evalExtendScript(s) { return 'script ' + s; } function ask(s) { return evalExtendScript(s); } "
             "function deeper(s) { var t = s + 1; return [ask(t), evalExtendScript(t)]; } "
             "r = [evalExtendScript('a'), ask('b'), deeper('c')]; r",
             "function ask(s) { return evalExtendScript(s); } r = ask('d'); r",
             "function evalExtendScript() { return 'script ' + this; } function ask(s) { var t = s + 1; "
             "return [s.evalExtendScript(), t.evalExtendScript()]; } r = ['e'.evalExtendScript(), ask('f')]; r",
         }) {
        const HostRun reference = run(script, true, false);
        for (const bool isStepwise : {false, true}) {
            const HostRun outcome = run(script, false, isStepwise);
            EXPECT_EQ(outcome.result, reference.result) << script << isStepwise;
            EXPECT_EQ(outcome.scriptErrors, reference.scriptErrors) << script << isStepwise;
            EXPECT_EQ(outcome.queued, reference.queued) << script << isStepwise;
        }
    }
}

// A call's scope made late (by eval, and by a reference to the scope, in bytecode frames that kept
// their bindings so far) is the host's: the host function is found from it.
TEST_F(HostScopeTest, AScopeMadeLateIsTheHosts)
{
    const std::string script = "function late(s) { var v = 1; eval('v = 2'); return [evalExtendScript(s), v]; } "
                               "function lateRef(s) { var w = 4; var n = length(reference('*', 'selectarray')); "
                               "return [evalExtendScript(s), n]; } "
                               "function nested(s) { var x = 3; return [late(s + x), lateRef(s)]; } "
                               "r = [late('a'), lateRef('b'), nested('c')]; r";
    const HostRun tree = run(script, true, false);
    for (const bool isStepwise : {false, true}) {
        const HostRun outcome = run(script, false, isStepwise);
        EXPECT_EQ(outcome.queued, (std::vector<std::string>{"a", "b", "c3", "c"})) << isStepwise;
        // (Each call looks for a variable of that name first.)
        EXPECT_EQ(outcome.scriptErrors, tree.scriptErrors) << isStepwise;
        EXPECT_EQ(outcome.result, tree.result) << isStepwise;
    }
}

// The host function runs from inside a function body, and a call of its name reaches it through
// the scopes of the calls.
TEST_F(HostScopeTest, TheHostFunctionRunsInsideFunctionBodies)
{
    const std::string script = "function ask(s) { evalExtendScript(s); return 1; } "
                               "function outer() { return ask('in') + ask('again'); } outer()";
    const HostRun tree = run(script, true, false);
    for (const bool isTreeForced : {false, true}) {
        const HostRun outcome = run(script, isTreeForced, false);
        EXPECT_EQ(outcome.result, "2") << isTreeForced;
        EXPECT_EQ(outcome.queued, (std::vector<std::string>{"in", "again"})) << isTreeForced;
        // (Each call looks for a variable of that name first.)
        EXPECT_EQ(outcome.scriptErrors, tree.scriptErrors) << isTreeForced;
    }
}

// The calls in host scopes run as the bytecode's frames, each charged the same share of the
// thread's stack as in plain scopes (the tree walk's steps take the stack itself): a runaway
// recursion ends at the same depth as in plain scopes.
TEST_F(HostScopeTest, CallsRunAsFramesOfTheBytecode)
{
    const std::string script = "function down(n, at) { at[0] = n; return down(n + 1, at); } "
                               "at = [0]; r = down(0, at); at[0]";
    const HostRun plain = run(script, false, false, false);
    const HostRun host = run(script, false, false);
    EXPECT_EQ(plain.scriptErrors, "call stack too deep\n");
    EXPECT_EQ(host.scriptErrors, "call stack too deep\n");
    EXPECT_GT(std::stol(plain.result), 20);
    EXPECT_EQ(host.result, plain.result);
}
