// The bounds both evaluators share, their runs in other scopes and tasks, and what a run leaves
// of the tree it compiled.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "VMSupport.h"

using namespace Vtl;
using namespace VtlTest;

// A value built up to the nesting bound and past it, level by level, by every kind of statement
// and write: both evaluators meet the bound at the same level and fail alike. (A bound lower than
// the default, still far above the levels a program runs without guards, keeps the values short.)
TEST_F(VMTest, AValueGrownToTheNestingBoundFailsAtTheSameLevelInBothEvaluators)
{
    constexpr int bound = 100;
    ASSERT_TRUE(Limits::set(Limit::MAX_NESTING_DEPTH, bound));
    // Each grows x by one level per iteration, `n` times.
    const std::vector<std::string> growths = {
        "x = 1; i = 0; while (i < n) { x = [x]; i++ }; 1",
        "x = 1; i = 0; do { x = [x]; i++ } while (i < n); 1",
        "x = 1; for (i = 0; i < n; i++) { if (i >= 0) { x = [x]; } } 1",
        "x = 1; for (i = 0; i < n; i++) { m = {}; m.k = x; x = m; } 1",
        "x = 1; for (i = 0; i < n; i++) { a = [0]; a[0] = x; x = a; } 1",
        "x = 1; for (i = 0; i < n; i++) { a = []; k = 0; a[k] = x; x = a; } 1",
        "x = 1; for (i = 0; i < n; i++) { a = []; a.push(x); x = a; } 1",
        "x = 1; for (i = 0; i < n; i++) { m = {}; m['k' + 1] = x; x = m; } 1",
        "x = 1; i = 0; while (i < n - 1) { x = [x]; i++ }; for (j = 0; j < 1; j++) { x = [x] }; [i, j]",
        // Calls: the caller's operation goes past the bound as it binds the argument; its mark
        // outlives a suspension inside the body, which counts afresh.
        "function w(v) { return [v]; } x = 1; for (i = 0; i < n; i++) { x = w(x); } 1",
        "function w(v) { var a = [v]; return a; } x = 1; i = 0; while (i < n - 1) { x = [x]; i++ }; r = w(x); [i]",
        // A statement after the one whose call went past the bound is not entered.
        "function w(v) { var a = []; a.push(v); return a; } x = 1; i = 0; while (i < n) { x = w(x); i++ }; 1",
        "function w(v) { return v; } x = 1; i = 0; while (i < n) { x = [w(x)]; i++ }; 1",
    };
    for (const std::string& growth : growths) {
        for (int n = bound - 5; n < bound; ++n) {
            std::string script = growth;
            for (size_t at = script.find(" n"); at != std::string::npos; at = script.find(" n", at + 1)) {
                if (at + 2 == script.size() || ! std::isalnum(static_cast<unsigned char>(script[at + 2]))) {
                    script.replace(at + 1, 1, std::to_string(n));
                }
            }
            expectWhatTheTreeWalkGives(script);
        }
    }
    Limits::reset();
}

// The call-depth bound is one count that both evaluators ask at a call's start: a recursion of
// just the bound's depth runs, one call deeper is refused, straight and stepwise.
TEST_F(VMTest, TheCallDepthBoundIsOneCountInBothEvaluators)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_CALL_DEPTH, 40));
    // f(n) runs n + 1 calls deep; g calls f from one level down.
    const std::string functions = "function f(n) { if (n == 0) return 'end'; return f(n - 1); } "
                                  "function g(n) { return f(n); } ";
    for (const auto& [calls, result, errors] : {
             std::tuple{"f(39)", "\"end\"", ""},
             std::tuple{"f(40)", "\"f(40)\"", "call stack too deep\n"},
             std::tuple{"g(38)", "\"end\"", ""},
             std::tuple{"g(39)", "\"g(39)\"", "call stack too deep\n"},
         }) {
        const std::string script = functions + calls;
        for (const bool isTreeForced : {false, true}) {
            for (const bool isStepwise : {false, true}) {
                const Outcome outcome = evaluate(script, isTreeForced, isStepwise);
                EXPECT_EQ(outcome.result, result) << script << isTreeForced << isStepwise;
                EXPECT_EQ(outcome.scriptErrors, errors) << script << isTreeForced << isStepwise;
            }
        }
    }
    Limits::reset();
}

// Where a check of an assignment's steps fails, both evaluators log the same line, the function
// that logs it included, straight and stepwise.
TEST_F(VMTest, AFailedCheckIsLoggedByTheSameFunctionInBothEvaluators)
{
    const std::string script = "function mk() { var a = [1]; a.push(a); a.push(reference('a')); return a; } "
                               "var t = mk(); t.push(t); x = t[3][0]; t[3].k = 1; t[2] = 0; [x]";
    auto linesOf = [&](bool isTreeForced, bool isStepwise) {
        const Outcome outcome = evaluate(script, isTreeForced, isStepwise);
        std::vector<std::string> lines;
        for (size_t at = 0; at < outcome.logLines.size(); ++at) {
            lines.push_back(outcome.logFunctions.at(at) + " " + outcome.logLines[at]);
        }
        return lines;
    };
    const std::vector<std::string> reference = linesOf(true, false);
    EXPECT_FALSE(reference.empty());
    for (const auto& [isTreeForced, isStepwise] : {std::pair{false, false}, {false, true}, {true, true}}) {
        EXPECT_EQ(linesOf(isTreeForced, isStepwise), reference) << isTreeForced << isStepwise;
    }
}

// A text that "+" makes past the bound of a string's length is the same script error in both
// evaluators, whether the texts are short or long.
TEST_F(VMTest, ATextPastTheLengthBoundFailsAsInTheTreeWalk)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_STRING_LENGTH, 1024));
    for (const std::string script :
         {"s = 'x'; for (i = 0; i < 10; ++i) { s += s; } r = []; for (i = 0; i < 3; ++i) { r.push(s + 'k' + i); } "
          "[length(s), r]",
          "s = 'x'; for (i = 0; i < 10; ++i) { s = s + s; } t = 'k' + 1; u = s + t; v = t + s; [length(s), u, v]"}) {
        expectWhatTheTreeWalkGives(script);
    }
    Limits::reset();
}

// A variable that the script may only read is written by neither evaluator, in a loop too (where
// the bytecode stores numbers in place), with the same script errors.
TEST_F(VMTest, AReadOnlyVariableIsWrittenByNeitherEvaluator)
{
    const auto readOnly = [](const OMScopePtr& scope) {
        IOMNodePtr value = OMStored::factory(OMInt(1));
        ASSERT_TRUE(scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("v"), value));
        ASSERT_TRUE(scope->setPermission("v", OMStored::PERMISSION_READ));
    };
    for (const std::string script : {"s = 0; for (i = 0; i < 3; ++i) { v += 1; v = v + i; s += v; } [v, s]",
                                     "for (i = 0; i < 3; ++i) { v = i; } v",
                                     "r = []; for (i = 0; i < 3; ++i) { v = v + 1; r.push(v < i, i + v); } [v, r]"}) {
        expectWhatTheTreeWalkGives(script, readOnly);
        EXPECT_EQ(evaluate(script, false, false, readOnly).variables.find("\"v\": 1") != std::string::npos, true)
            << script;
    }
}

// A map from the host with a member the script may only read, and an array holding such a map: every
// way a script copies, passes, returns or changes them gives by the bytecode what the tree walk
// gives, with the same refused writes.
TEST_F(VMTest, AMapWithAReadOnlyMemberIsCopiedAlikeByBothEvaluators)
{
    const auto readOnlyMember = [](const OMScopePtr& scope) {
        OMStoredPtr map = OMStored::mapFactory();
        IOMNodePtr keep = OMStored::factory(OMInt(1));
        IOMNodePtr locked = OMStored::factory(OMInt(2));
        ASSERT_TRUE(map->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("keep"), keep));
        ASSERT_TRUE(map->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("locked"), locked));
        ASSERT_TRUE(map->setPermission("locked", OMStored::PERMISSION_READ | 4));
        IOMNodePtr mapNode = map;
        ASSERT_TRUE(scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("m"), mapNode));
        IOMNodePtr array = OMStored::arrayFactory();
        IOMNodePtr element = OMStored::cloneFactory(*map, 0);
        ASSERT_TRUE(array->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("0"), element));
        ASSERT_TRUE(scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("a"), array));
    };
    for (const std::string script : {
             "c = m; c.locked = 9; c.keep = 8; c.added = 7; [c, m]",
             "c = [m, {inner: m}]; c[0].locked = 9; [c, m]",
             "function f(p) { p.locked = 9; p.keep = 5; return p; } c = f(m); [c, m, f(m).locked]",
             "function g() { var q = m; q.locked = 3; return [q, {q: q}]; } r = g(); [r, g()[1].q.locked]",
             "c = a; c[0].locked = 9; d = a[0]; d.locked = 6; [c, d, a]",
             "function h(x) { return x[0]; } e = h(a); e.locked = 4; [e, a, h([m])]",
             "n = {}; n.x = m; n.x.locked = 9; n.y = a; [n, n.x.locked, n.y[0].locked]",
             "[keys(m), keys(a[0]), m.locked + 1, a[0].locked, length(m)]",
         }) {
        expectWhatTheTreeWalkGives(script, readOnlyMember);
    }
}

// The number operators, ++ and -- on variables and members, and the compound assignments give
// their known values by both evaluators: Int overflow into Float, Int and Float mixed, text with
// numbers, comparisons with null, undefined and NaN.
TEST_F(VMTest, NumberOperatorsGiveTheirKnownValues)
{
    const std::vector<KnownResult> cases = {
        {"a = 9223372036854775807; b = a + 1; c = a - 1; d = 4611686018427387904 * 2; e = 9007199254740993 + 0; "
         "[b, c, d, e, typeof b]",
         "[9223372036854775808.000000, 9223372036854775808.000000, 9223372036854775808.000000, 9007199254740992, "
         "\"number\"]"},
        {"x = 2; y = 2.0; z = 2.5; [x == y, x != y, x < y, x > y, x <= y, x >= y, x === y, x !== y, x < z, z > x, "
         "z >= z, 2.5 + 1, 7 / 2, 6 / 3, 1 / 0, 0 / 0, 0.1 + 0.2, 3 * 1.5, 1 - 1.5, typeof y]",
         "[true, false, false, false, true, true, true, false, true, true, true, 3.500000, 3.500000, 2, NaN, NaN, "
         "0.300000, 4.500000, -0.500000, \"number\"]"},
        {"s = 'a' + 1 + 2.5; t = 1 + 2 + 'a'; u = '3' - 1; v = '3' * '4'; w = '10' < 9; x = 9 < '10'; "
         "[s, t, u, v, w, x]",
         "[\"a12.500000\", \"3a\", 2, 12, false, false]"},
        {"n = null; u = undefined; q = 0 / 0; [n == u, n < 1, u < 1, 1 < n, 1 > u, q < 1, q == q, q != q, 1 > q, "
         "1 <= q, n == 0, u + 1, n + 1, q + 1, n >= 0]",
         "[true, true, true, false, true, false, false, true, false, false, false, NaN, NaN, NaN, false]"},
        {"i = 5; a = i++; b = i; c = ++i; d = i--; e = --i; f = 1.5; f++; g = -0.5; ++g; h = 9223372036854775807; "
         "h++; k = true; k++; [a, b, c, d, e, i, f, g, h, k]",
         "[5, 6, 7, 7, 5, 5, 2.500000, 0.500000, 9223372036854775808.000000, 2]"},
        {"x = 10; x += 5; x -= 3; x *= 2; x /= 4; y = 'a'; y += 1; z = 1; z += 'b'; w = 7; w /= 0; v = 1; "
         "v += 0.5; v -= 0.5; [x, y, z, w, v, typeof v]",
         "[6, \"a1\", \"1b\", NaN, 1, \"number\"]"},
        {"t = true; f = false; [t + t, t - 2, f * 3, t / 2, 1 / f, t < 2, f < t, t < f, t == 1, t > 0, t >= 9, "
         "t <= 2.5, -t, !1.5, !0, ~t, ~2.5, t++, t, f--, f]",
         "[2, -1, 0, 0.500000, NaN, true, true, false, false, false, false, true, -1, false, true, -2, 0, true, 2, "
         "false, -1]"},
        {"a = [1, 2.5]; m = {k: 3}; a[0] += 1; a[1]++; m.k *= 2; m.k--; r = a[0] < a[1]; j = 0; "
         "for (i = 0; i < 5; i++) { j += i * 2; } [a, m, r, i, j]",
         "[[2, 3.500000], { \"k\": 5 }, true, 5, 20]"},
    };
    expectKnownResults(cases);
}

// A function defined in a body is the scope's own copy: changing the variable in place (++k)
// leaves the tree that defines it on the next call as it was.
TEST_F(VMTest, AFunctionDefinedInABodyIsDefinedAgainAsWrittenOnEveryCall)
{
    const std::vector<KnownResult> cases = {
        {"function g() { function k() { 1 }; ++k; return k; } r = [g(), g(), g()]; r", "[NaN, NaN, NaN]"},
        {"function g() { function k() { return 1; }; v = k(); k--; return [v, k]; } r = [g(), g()]; r",
         "[[1, NaN], [1, NaN]]"},
    };
    expectKnownResults(cases);
}

// ++ and -- on a literal of the code (reached through a conditional or a return) give what they
// would give on a copy of it and leave the code as written: every call gives the same result.
// Variables, arguments and elements still change in place.
TEST_F(VMTest, IncrementingALiteralOfTheCodeLeavesTheCodeAsWritten)
{
    const std::vector<KnownResult> cases = {
        {"function p() { a = 1; return ++(a ? 1 : 2); } r = [p(), p(), p()]; r", "[2, 2, 2]"},
        {"function q() { a = 0; return --(a ? 1 : 2); } r = [q(), q(), q()]; r", "[1, 1, 1]"},
        {"function n() { return ++(return 1); } r = [n(), n(), n()]; r", "[2, 2, 2]"},
        {"function y() { c = 1; return (c ? 1 : 2)++; } r = [y(), y(), y()]; r", "[1, 1, 1]"},
        {"function w() { return -((true ? 1 : 2)++); } r = [w(), w(), w()]; r", "[-1, -1, -1]"},
        {"function g() { -++; return 1; } x = 1; c = x + g() + x; d = x + g() + x; [c, d]", "[0, 0]"},
        {"function h() { a = 1; return ++(a ? 1.5 : 'b'); } r = [h(), h()]; r", "[2.500000, 2.500000]"},
        {"function k() { a = 1; return (a ? 'b' : 2)--; } r = [k(), k()]; r", "[\"b\", \"b\"]"},
        {"function o() { a = 1; return ++(a || 1); } r = [o(), o()]; r", "[2, 2]"},
        {"function s() { return ++([1, 2][0]); } r = [s(), s()]; r", "[2, 2]"},
        {"function e() { 5 } function z() { return ++e(); } r = [z(), z(), e()++, e()--, e()]; r", "[6, 6, 5, 5, 5]"},
        {"function f(v) { v++; return v; } r = [f(1), f(1)]; r", "[2, 2]"},
        {"a = [1]; a[0]++; ++a[0]; a", "[3]"},
        {"function t() { a = 1; return ++(a, 1); } r = [t(), t(), ++1]; r", "[2, 2, 2]"},
        {"x = 1; y = 2; c = 1; ++(c ? x : y); (c ? y : x)--; [x, y]", "[2, 1]"},
    };
    expectKnownResults(cases);
}

// A host whose call scopes are not plain ones: calls take the tree walk's steps after their
// arguments (the bytecode makes no frames for them), with the same outcome.
TEST_F(VMTest, CallsInScopesOfAnotherKindGiveWhatTheTreeWalkGives)
{
    class OtherScope : public OMScope {
    public:
        OtherScope(const OMScopePtr& parent, ScopeRelationType relation)
            : OMStored(ConstructionKey()), OMScope(parent, relation)
        {
        }
    };
    class OtherScopeHost : public IScriptHost {
    public:
        OMScopePtr scopeFactory(const OMScopePtr& parent, ScopeRelationType relation) override
        {
            return parent ? std::make_shared<OtherScope>(parent, relation) : IScriptHost::scopeFactory(parent, relation);
        }
        OMScopePtr scopeFactory() override { return IScriptHost::scopeFactory(); }
    };
    static OtherScopeHost host;
    IScriptHost& previous = IScriptHost::get();
    IScriptHost::install(&host);
    for (const char* script : {
             "function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); } fib(8)",
             "function th(a) { return [this, a, arguments]; } r = [th(5), th([1], 2)]; r",
             "function bump(d) { c = c + d; return c; } function run() { var c = 10; bump(1); return c; } "
             "c = 0; r = [run(), c, bump(5)]; r",
             "fs = {f: function (a) { return [this, a, arguments]; }}; r = [fs['f'](5), [fs.f][0]([1], 2)]; r",
         }) {
        expectWhatTheTreeWalkGives(script);
    }
    IScriptHost::install(&previous);
}

// A host whose factory does not say it is plain makes the scope of every call the bytecode runs,
// as many as for the tree walk's calls.
TEST_F(VMTest, AHostScopeFactoryMakesTheScopeOfEveryCall)
{
    class CountingHost : public IScriptHost {
    public:
        size_t made = 0;
        OMScopePtr scopeFactory(const OMScopePtr& parent, ScopeRelationType relation) override
        {
            ++made;
            return IScriptHost::scopeFactory(parent, relation);
        }
        OMScopePtr scopeFactory() override { return IScriptHost::scopeFactory(); }
    };
    static CountingHost host;
    IScriptHost& previous = IScriptHost::get();
    IScriptHost::install(&host);
    const std::string script = "function f(n) { return n + 1; } function g(a, b) { return f(a) + f(b); } "
                               "r = [f(1), g(2, 3)]; r";
    host.made = 0;
    const Outcome tree = evaluate(script, true, false);
    const size_t madeByTree = host.made;
    host.made = 0;
    const Outcome bytecode = evaluate(script, false, false);
    IScriptHost::install(&previous);
    EXPECT_EQ(bytecode.result, tree.result);
    EXPECT_GE(madeByTree, 4u);
    EXPECT_EQ(host.made, madeByTree);
}

// A runaway recursion of calls run as frames of the bytecode ends at the bound of the call depth as
// the tree walk's does: one script error, every call still running ending without value, also
// where the run suspends while the calls unwind (each call then ended without value, logging a
// failure, or went on with its body and recursed again: twice per level took exponential time).
TEST_F(VMTest, ARunawayRecursionEndsAtTheCallDepthBoundAsInTheTreeWalk)
{
    // By name with arguments, without arguments, through methods (the receiver's member and a
    // function called with a receiver that does not hold it) and through a computed callee.
    for (const char* script : {
             "function down(n, at) { at[0] = n; return down(n + 1, at); } "
             "function probe() { at = [0]; r = down(0, at); return [r, at[0] > 20]; } probe()",
             "function down() { at[0]++; return down(); } function probe() { at = [0]; r = down(); "
             "return [r, at[0] > 20]; } probe()",
             "function down(n) { if (n < 0) return n; return down(n + 1); } function probe() { r = down(0); "
             "return [r]; } probe()",
             // (Each call still running after the refusal ends at a return of its parameter.)
             "function down(n) { if (n < 0) return n; down(n + 1); return n; } function probe() { "
             "r = down(0 + 0); return [r]; } probe()",
             "function probe() { m = {n: 0, down: function (k) { this.n++; return this.down(k + 1); }}; "
             "r = m.down(0); return [r, m.n > 20]; } probe()",
             "function down(a) { a[0]++; return a.down(); } function probe() { at = [0]; r = at.down(); "
             "return [r, at[0] > 20]; } probe()",
             "function probe() { fs = [function (a) { a[0]++; return fs[0](a); }]; at = [0]; r = fs[0](at); "
             "return [r, at[0] > 20]; } probe()",
             // Two calls per level, the first of them runaway, at the root.
             "function fib(n) { if (n < 2) return n; return fib(n - 0) + fib(n - 2); } fib(25)",
         }) {
        // (On a host's stack: a stepwise run enters every call still running again on each step.)
        auto evaluateOnHostStack = [&](bool isTreeForced, bool isStepwise) {
            Outcome outcome;
            VtlTest::runOnSmallStack([&] { outcome = evaluate(script, isTreeForced, isStepwise); });
            return outcome;
        };
        const Outcome reference = evaluateOnHostStack(true, false);
        EXPECT_EQ(reference.scriptErrors, "call stack too deep\n") << script;
        EXPECT_TRUE(reference.logLines.empty()) << script;
        for (const auto& [isTreeForced, isStepwise] : {std::pair{false, false}, {false, true}, {true, true}}) {
            const Outcome outcome = evaluateOnHostStack(isTreeForced, isStepwise);
            EXPECT_EQ(outcome.result, reference.result) << script << isTreeForced << isStepwise;
            EXPECT_EQ(outcome.variables, reference.variables) << script << isTreeForced << isStepwise;
            EXPECT_EQ(outcome.scriptErrors, reference.scriptErrors) << script << isTreeForced << isStepwise;
            EXPECT_EQ(outcome.logLines, reference.logLines) << script << isTreeForced << isStepwise;
        }
    }
}

// The first run-time evaluation compiles the tree and keeps the code on its root; the tree's text,
// hash and equality stay as they were, and the next run takes the same code. Forced to the tree
// walk, nothing is compiled.
TEST_F(VMTest, TheFirstRunCompilesTheTreeOnceAndLeavesItAsItWas)
{
    for (const bool isTreeForced : {false, true}) {
        VM::setTreeForced(isTreeForced);
        OMStoredPtr node = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(node, "s = 0; for (i = 0; i < 3; ++i) { s += i; } s"));
        OMStoredPtr twin = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(twin, "s = 0; for (i = 0; i < 3; ++i) { s += i; } s"));
        const OMExpressionPtr expression = node->getExpression();
        ASSERT_TRUE(expression);
        EXPECT_EQ(expression->getCompiledCode(), nullptr);
        const std::string text = node->toString();
        const size_t hash = expression->hash();
        const bool isEqualToTwin = *expression == *twin->getExpression();
        const bool isBeforeTwin = *expression < *twin->getExpression();

        OMScopePtr scope = OMScope::factory();
        IOMNodePtr result = EvalTask::call(node, scope, HandleReturnValue::UNWRAP);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->toString(), "3");
        const OMCompiledCode* code = expression->getCompiledCode();
        EXPECT_EQ(code != nullptr, ! isTreeForced);
        EXPECT_EQ(node->toString(), text);
        EXPECT_EQ(expression->hash(), hash);
        EXPECT_EQ(*expression == *twin->getExpression(), isEqualToTwin);
        EXPECT_EQ(*expression < *twin->getExpression(), isBeforeTwin);

        result = EvalTask::call(node, scope, HandleReturnValue::UNWRAP);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->toString(), "3");
        EXPECT_EQ(expression->getCompiledCode(), code);
    }
    EXPECT_EQ(scriptErrors(), "");
}

// A function's body is a root of its own: compiled on its first call, kept for the next ones.
TEST_F(VMTest, AFunctionBodyIsCompiledOnItsFirstCall)
{
    VM::setTreeForced(false);
    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(node, "function f(n) { var t = n; t += 1; return t; } r = [f(1), f(2)]; r"));
    OMScopePtr scope = OMScope::factory();
    IOMNodePtr result = EvalTask::call(node, scope, HandleReturnValue::UNWRAP);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->toString(), "[2, 3]");
    IOMNodePtr function;
    ASSERT_TRUE(scope->readVariableAtOnce("f", function));
    ASSERT_TRUE(function);
    ASSERT_TRUE(function->getExpression());
    EXPECT_NE(function->getExpression()->getCompiledCode(), nullptr);
    EXPECT_EQ(scriptErrors(), "");
}

namespace {

// Runs the tasks a timeslice each, in turn, until every one has completed: the turns it took.
int runInTurns(const std::vector<VtlTest::ProbeTaskPtr>& tasks)
{
    int turns = 0;
    for (bool isPending = true; isPending && turns < 100000; ++turns) {
        isPending = false;
        for (const VtlTest::ProbeTaskPtr& task : tasks) {
            if (! task->getIsTaskCompleted()) {
                task->runTimeslice(0);
                isPending = isPending || ! task->getIsTaskCompleted();
            }
        }
    }
    EXPECT_LT(turns, 100000);
    return turns;
}

} // namespace

// Two tasks running the same trees (the same programs) in two scopes, in turns of one step each: a
// run's names are found in its own scope, whatever the other run found.
TEST_F(VMTest, TwoTasksRunTheSameTreesInTurns)
{
    const std::string definition =
        "function f(w) { var t = 0; for (var k = 0; k < 6; ++k) { t += k * w + base; } return t; }";
    const std::string call = "r = 0; for (j = 0; j < 3; ++j) { r += f(w); } r";
    for (const bool isTreeForced : {false, true}) {
        VM::setTreeForced(isTreeForced);
        OMScopePtr global = OMScope::factory();
        OMStoredPtr definitionNode = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(definitionNode, definition));
        EvalTask::call(definitionNode, global, HandleReturnValue::UNWRAP);
        OMStoredPtr callNode = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(callNode, call));
        struct Run {
            OMScopePtr scope;
            VtlTest::ProbeTaskPtr task;
            IOMNodePtr result;
        };
        std::vector<Run> runs(2);
        for (size_t which = 0; which < runs.size(); ++which) {
            Run& run = runs[which];
            run.scope = OMScope::factory(global, SCOPE_RELATION_READ);
            IOMNodePtr w = OMStored::factory(OMInt(which == 0 ? 1 : 10));
            IOMNodePtr base = OMStored::factory(OMInt(which == 0 ? 0 : 100));
            ASSERT_TRUE(run.scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("w"), w));
            ASSERT_TRUE(run.scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("base"), base));
            run.task = VtlTest::ProbeTask::make();
            run.task->body = [&run, &callNode](VtlTest::ProbeTask& self) {
                self.setTimesliceCompleted();
                callNode->eval_yielding(self.self(), run.result, run.scope, HandleReturnValue::UNWRAP);
            };
        }
        EXPECT_GT(runInTurns({runs[0].task, runs[1].task}), 10);
        // 3 calls of sum(k * w + base) over k = 0..5.
        ASSERT_TRUE(runs[0].result && runs[1].result);
        EXPECT_EQ(runs[0].result->toString(), "45");
        EXPECT_EQ(runs[1].result->toString(), "2250");
    }
}

// A loop suspended between its iterations while another task, in the same scope, replaces the
// value the loop adds to, makes new variables (the scope's map changes) and then ends the loop:
// every iteration reads and writes the variables as they are then.
TEST_F(VMTest, ALoopSeesTheScopeAsAnotherTaskLeftItBetweenItsSteps)
{
    const std::string loop = "s = 0; n = 0; while (go) { s += 1; 2; n++; } [typeof s, n > 0]";
    const std::string other = "for (k = 0; k < 40; ++k) { c = k; } s = 'x'; for (k = 0; k < 40; ++k) { "
                              "fresh = k; } made = 1; go = 0; s";
    for (const bool isTreeForced : {false, true}) {
        SCOPED_TRACE(isTreeForced ? "tree" : "bytecode");
        VM::setTreeForced(isTreeForced);
        const OMScopePtr scope = OMScope::factory();
        IOMNodePtr go = OMStored::factory(OMInt(1));
        ASSERT_TRUE(scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("go"), go));
        struct Run {
            OMStoredPtr node = OMStored::undefinedFactory();
            VtlTest::ProbeTaskPtr task;
            IOMNodePtr result;
        };
        std::vector<Run> runs(2);
        for (size_t which = 0; which < runs.size(); ++which) {
            Run& run = runs[which];
            ASSERT_TRUE(ParseTask::call(run.node, which == 0 ? loop : other));
            run.task = VtlTest::ProbeTask::make();
            run.task->body = [&run, &scope](VtlTest::ProbeTask& self) {
                self.setTimesliceCompleted();
                run.node->eval_yielding(self.self(), run.result, scope, HandleReturnValue::UNWRAP);
            };
        }
        EXPECT_GT(runInTurns({runs[0].task, runs[1].task}), 10);
        ASSERT_TRUE(runs[0].result && runs[1].result);
        EXPECT_EQ(runs[0].result->toString(), "[\"string\", true]");
        // The text the loop went on adding to: "x", then a "1" for each later iteration.
        const std::string text = scope->getMap()->at("s")->getString();
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.front(), 'x');
        EXPECT_EQ(text.find_first_not_of('1', 1), std::string::npos) << text;
        EXPECT_GT(text.size(), 1u);
        EXPECT_EQ(scope->getMap()->at("made")->toString(), "1");
    }
}

// A loop that reads a variable of the parent scope, which a write in a scope that only reads its
// parent's variables hides from the middle of the loop on: every evaluator reads the new one.
TEST_F(VMTest, AParentsVariableHiddenInTheMiddleOfALoopIsReadFromTheChild)
{
    const std::string script =
        "r = []; for (k = 0; k < 4; ++k) { r.push(x + k); if (k == 1) { x = 'in'; } if (k == 2) { y = x; } } r";
    for (const bool isTreeForced : {false, true}) {
        for (const bool isStepwise : {false, true}) {
            SCOPED_TRACE(std::string(isTreeForced ? "tree" : "bytecode") + (isStepwise ? ", stepwise" : ""));
            VM::setTreeForced(isTreeForced);
            const OMScopePtr parent = OMScope::factory();
            IOMNodePtr x = OMStored::factory("out");
            ASSERT_TRUE(parent->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("x"), x));
            const OMScopePtr child = OMScope::factory(parent, SCOPE_RELATION_READ);
            OMStoredPtr node = OMStored::undefinedFactory();
            ASSERT_TRUE(ParseTask::call(node, script));
            IOMNodePtr result = VtlTest::evaluateScript(node, child, isStepwise);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->toString(), "[\"out0\", \"out1\", \"in2\", \"in3\"]");
            EXPECT_EQ(parent->getMap()->at("x")->getString(), "out");
            EXPECT_EQ(child->getMap()->at("y")->getString(), "in");
        }
    }
}

// Near the nesting bound (the least one allowed) the bytecode takes none of its shortcuts past the
// guards; its programs still give what the tree walk gives.
TEST_F(VMTest, ProgramsNearTheNestingBoundGiveWhatTheTreeWalkGives)
{
    const std::vector<std::string> scripts = {
        "s = 0; for (i = 0; i < 20; ++i) { s += i; } s",
        "for (i = 0; i < 3; ++i) { s = i; m = {k: 0}; m.k = s; t = [s]; t[0] = i * 2; u = m; u = i; } [s, m, t, u]",
        "a = []; for (i = 0; i < 5; ++i) { a.push(i); } t = 0; for (i = 0; i < 5; ++i) { t += a[i]; } [t, a]",
        "function f(n) { if (n < 2) return n; return f(n - 1) + f(n - 2); } f(6)",
        "x = 'a'; for (i = 0; i < 3; ++i) { x = x + i; y = x; } [x, y, {k: [1, {j: [2, [3, [4, [5]]]]}]}]",
        "function f(x) { var y = x; return [y, [y, {k: [y, [y + 1]]}], {m: {n: [y, return [y]]}}]; } "
        "function g(n) { var i = 0; while ((return i) < n) { i++; } return [i, [i]]; } r = [f(1), f(2), g(3)]; r",
        "function g(v) { 0; { 1; if (v) { return v; } } return [v, {k: v}]; } a = [g(2), g(0)]; a[0]++; x = 1; "
        "function h() { if (x) { 0; return x; } } function k() { if (x) { return x; } } h()++; k()++; [a, x]",
    };
    ASSERT_TRUE(Limits::set(Limit::MAX_NESTING_DEPTH, 16));
    for (const std::string& script : scripts) {
        expectWhatTheTreeWalkGivesRunAlike(script);
    }
    Limits::reset();
}

// A value nested too deeply (a container that holds itself, searched by reference) fails the
// whole operand it happened in, up to the root's, as in the tree walk; the bytecode and the tree
// walk agree run straight and run stepwise (where a suspension ends the operand's guards).
TEST_F(VMTest, ANestingTooDeepFailsItsOperandAsInTheTreeWalk)
{
    const std::vector<std::string> scripts = {
        "a = {}; a.$ = a; reference('v') = []",
        "a = {}; a.$ = a; x = reference('v'); x",
        "a = {}; a.$ = a; reference('v') = [1]; 7",
        "function f() { a = {}; a.$ = a; y = reference('v'); return [y, 1]; } r = [f(), 2]; r",
        "a = {}; a.$ = a; s = 0; for (i = 0; i < 3; ++i) { s += i; if (i == 1) { q = reference('v'); } } [s, q]",
        "function f() { a = {}; a.$ = a; y = 0; return [[reference('v'), 1], [2, {k: 3}], 4]; } r = [f(), 2]; r",
    };
    for (const std::string& script : scripts) {
        expectWhatTheTreeWalkGivesRunAlike(script);
    }
}


// A call that does not resolve stands for itself, the tree's own node: a container that took it
// and a write to that element must not change the tree, which a next run (a function called
// again, a loop, a host's queued script) evaluates again.
TEST_F(VMTest, ATreeRunAgainGivesWhatItsFirstRunGave)
{
    const char* const scripts[] = {
        "var a = [missing(1)]; a[0] = 0; a",
        "a = [1]; a.push(missing(1)); a[1] = 0; a",
        "m = {k: missing(1)}; m.k = 0; m",
        "function f(p) { var r = [p]; r[0] = 2; return r; } f(missing(1))",
        "function mk() { var a = [1]; a.push(missing('a')); return a; } var t = mk(); t[1].k = 1; t[1] = 0; [t]",
    };
    for (const char* script : scripts) {
        for (const bool isTreeForced : {false, true}) {
            for (const Slicing slicing : kEverySlicing) {
                OMStoredPtr node = OMStored::undefinedFactory();
                ASSERT_TRUE(ParseTask::call(node, script));
                const std::string text = node->toString();
                const std::string how = std::string(isTreeForced ? " (tree, " : " (bytecode, ") + nameOf(slicing) + ")";
                const Outcome first = evaluate(node, isTreeForced, slicing);
                EXPECT_EQ(node->toString(), text) << script << how;
                EXPECT_NE(first.scriptErrors.find("access to attr missing failed"), std::string::npos) << script << how;
                const Outcome second = evaluate(node, isTreeForced, slicing);
                EXPECT_EQ(node->toString(), text) << script << how;
                EXPECT_EQ(second.result, first.result) << script << how;
                EXPECT_EQ(second.variables, first.variables) << script << how;
                EXPECT_EQ(second.scriptErrors, first.scriptErrors) << script << how;
                EXPECT_EQ(second.logLines, first.logLines) << script << how;
            }
        }
    }
}

// Where an operand passed the nesting bound, the operands of its operation that follow it are not
// entered (the tree walk's resolution refuses to start): they have no value, and an operation
// among them logs nothing of its own. The first operand of each shape passes the bound: a call
// whose argument is nested past it (`w` returns a container, `s` a scalar, which the operation
// takes as resolved and goes on), a literal holding the value, a comparison of it.
TEST_F(VMTest, AnOperandAfterOnePastTheNestingBoundIsNotEntered)
{
    constexpr int bound = 100;
    ASSERT_TRUE(Limits::set(Limit::MAX_NESTING_DEPTH, bound));
    const std::vector<std::string> shapes = {
        // Operators, conditionals and loops.
        "y = s(x) * -i", "y = s(x) == -i", "y = s(x) && -i", "y = s(x) ? -i : i", "if (s(x)) { y = -i }",
        "do { y = s(x) } while (-i > 0)", "for (k = 0; k < 1 && s(x); k++) { y = -i }", "y = s(x)[-i]",
        // An index resolved for writing whose call passed the bound is the call itself.
        "m = {}; m[s(x)] = -i", "m = {}; m[w(x)] = -i",
        // Arguments of script functions and of built-ins.
        "y = g(s(x), -i)", "y = g(1, s(x), -i)", "y = [].concat(s(x), -i)",
        // Lists and literals.
        "y = w(x); y = -i", "y = (w(x), -i)", "y = w(x) + -i", "y = [w(x), -i]", "y = {a: w(x), b: -i}",
        // Literals and comparisons, where the element's key and the operation are nested as the
        // tree walk nests them.
        "y = g([x], -i)", "y = g(1, [x], -x[0])", "y = [1, 2][[x]] + -i", "y = {}; y[[x]] = y[-i]",
        "y = [[x]].concat([-i])", "y = [-i].push(s(x))", "y = [-i].push(w(x))",
        "y = (x == x) * -i", "y = (x == x) ? -i : i", "y = [(x == x), -i]", "y = g(-i, (x == x))",
        // A write that evaluates its target's container again: the container is not entered.
        "m = {a: {}}; m.a.b = s(x); y = -i", "m = {a: [0]}; m.a[0] = g(1, [x]); y = -i",
        "m = [{}]; k = 0; m[k].b = (x == x); y = -i", "m = [[0]]; m[0][0] = w(x); y = -i",
    };
    for (const std::string& shape : shapes) {
        for (const int n : {bound - 4, bound - 2}) {
            expectWhatTheTreeWalkGives("function w(v) { return [v]; } function s(v) { return 1; } "
                                       "function g(a, b) { return b; } x = 1; i = 0; while (i < " +
                                       std::to_string(n) + ") { " + shape + "; x = [x]; i++ }; [i, y]");
        }
    }
    Limits::reset();
}

// A literal whose member went past the nesting bound (here a copy of a container that holds
// itself) ends with the members taken before it: the member is not copied again into it.
TEST_F(VMTest, ALiteralEndsWhereAMemberPassedTheNestingBound)
{
    expectWhatTheTreeWalkGives("function mk() { var a = [1]; a.push(a); a.push(reference('a')); return a; } "
                               "var t = mk(); t.push(0); t.push(t); r = [t.length, typeof t[3]]; t[2] = 0; r");
    // The script's containers and the copies cut short at the bound hold one another: the
    // collector's, which a task's end leaves to its next run while the scope still held them.
    OMStored::collectCycles();
}

// A write whose value passed the nesting bound (a copy of a container that holds itself) does not
// evaluate its target's container again: the target has none.
TEST_F(VMTest, AWriteAfterAValuePastTheNestingBoundDoesNotEnterItsContainer)
{
    for (const char* write : {"a.a.f = reference('a')", "a.a.f = g(reference('a'))", "a[1].x = reference('a')",
                              "a.a[0] = reference('a')", "k = 1; a[k][k] = reference('a')",
                              "a.a.f = [reference('a')]", "a.a.f = 1 + reference('a')"}) {
        expectWhatTheTreeWalkGives(std::string("function mk() { var a = [1]; a.push(a); ") + write +
                                   "; return a; } var t = mk(); [t.length, typeof t[1]]");
    }
    // As above: the script's containers hold one another.
    OMStored::collectCycles();
}

// A receiver evaluated after arguments whose evaluation passed the nesting bound is not entered:
// the call has no receiver (the check of it logs that), and a push does not happen.
TEST_F(VMTest, AReceiverAfterAnArgumentPastTheNestingBoundIsNotEntered)
{
    expectWhatTheTreeWalkGives("function mk() { var a = [1]; a.push(a); a.a.push(reference('a')); return a; } "
                               "var t = mk(); t.push(0); r = [t.length, typeof t[3]]; t[2] = 0; r");
    // As above: the script's containers hold one another.
    OMStored::collectCycles();
}


// An unknown name's error names it after the fixed text, read or called, at the top or in a
// function, in both evaluators alike.
TEST_F(VMTest, AnUnknownIdentifiersErrorNamesIt)
{
    struct Case {
        const char* script;
        const char* errors;
    };
    for (const Case& c : {Case{"missingName + 1", "cannot access identifier missingName\n"},
                          Case{"f = function(a) { return a + later }; f(1)", "cannot access identifier later\n"},
                          Case{"x = 1; y = x + nope; y", "cannot access identifier nope\n"}}) {
        for (const bool isTreeForced : {false, true}) {
            const Outcome outcome = evaluate(c.script, isTreeForced, false);
            EXPECT_EQ(outcome.scriptErrors, c.errors) << c.script << (isTreeForced ? " (tree)" : " (bytecode)");
        }
        expectWhatTheTreeWalkGives(c.script);
    }
}

// A member stored into a value that has no members is a script error naming the member, and
// nothing is stored (not in the value, not in a variable of the member's name); a missing element's
// error names its position or its key (escaped, a long one cut), in both evaluators alike. (An
// assignment's target is accessed by its resolution and by its write: its error may come twice.)
TEST_F(VMTest, AFailedMemberStoreOrElementAccessIsAnErrorNamingIt)
{
    struct Case {
        const char* script;
        const char* error;
    };
    const std::string longKey(70, 'k');
    const std::string longKeyScript = "m = {}; k = '" + longKey + "'; m[k]";
    const std::string longKeyError = "cannot access index '" + longKey.substr(0, 64) + "...'";
    for (const Case& c : {Case{"n = 5; n.field = 3", "cannot access identifier field"},
                          Case{"u.field = 2", "cannot access identifier field"},
                          Case{"f = function() { s = 'a'; s.field = 1; return s }; x = f()",
                               "cannot access identifier field"},
                          Case{"m = {}; m.a.field = 1", "cannot access identifier field"},
                          Case{"n = 5; k = 'k'; n[k] = 1", "cannot access index 'k'"},
                          Case{"m = {a: 1}; k = 'nokey'; m[k] + 1", "cannot access index 'nokey'"},
                          Case{"m = {a: 1}; k = 'no\\nkey'; m[k]", "cannot access index 'no\\nkey'"},
                          Case{"m = {a: 1}; m['no\\nkey']", "cannot access identifier no\\nkey"},
                          Case{"a = [1]; a[5]", "cannot access index 5"},
                          Case{"a = [1]; i = 3; a[i]", "cannot access index 3"},
                          Case{longKeyScript.c_str(), longKeyError.c_str()}}) {
        for (const bool isTreeForced : {false, true}) {
            const Outcome outcome = evaluate(c.script, isTreeForced, false);
            const std::string how = std::string(c.script) + (isTreeForced ? " (tree)" : " (bytecode)");
            std::istringstream errors(outcome.scriptErrors);
            int count = 0;
            for (std::string line; std::getline(errors, line); ++count) {
                EXPECT_EQ(line, c.error) << how;
            }
            EXPECT_GE(count, 1) << how;
            EXPECT_EQ(outcome.variables.find("\"field\""), std::string::npos) << how << ": " << outcome.variables;
        }
        expectWhatTheTreeWalkGives(c.script);
    }
}
