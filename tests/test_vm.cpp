#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TestSupport.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlVM.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// A tree nested `depth` levels: x + 1 + 1 ..., each sum in parentheses of its own.
std::string nestedSum(int depth)
{
    std::string text = "x";
    for (int level = 0; level < depth; ++level) {
        text = "(" + text + " + 1)";
    }
    return text;
}

// `depth` if statements, each the only statement of the one around it.
std::string nestedIfs(int depth)
{
    std::string text = "n += 1";
    for (int level = 0; level < depth; ++level) {
        text = "if (n < 1000) { " + text + " }";
    }
    return "n = 0; " + text + "; n";
}

// What one evaluation left: the result, the variables, the script errors and the other log lines.
struct Outcome {
    std::string result;
    OMType type = OMType::Undefined;
    std::string variables;
    std::string scriptErrors;
    std::vector<std::string> logLines;
};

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

    // Parses and runs a script in a fresh scope, by the evaluator asked for; stepwise, every
    // timeslice ends at once, so that every function on the chain (the bytecode run too) suspends
    // after each step and resumes from its frame.
    Outcome evaluate(const std::string& script, bool isTreeForced, bool isStepwise)
    {
        VM::setTreeForced(isTreeForced);
        Outcome outcome;
        OMScopePtr scope = OMScope::factory();
        const size_t errorsBefore = scriptErrors().size();
        LogCapture log;
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script;
        IOMNodePtr result;
        if (isStepwise) {
            int entries = 0;
            VtlTest::runInTask([&](const TaskPtr& task) {
                ++entries;
                task->setTimesliceCompleted();
                node->eval_yielding(task, result, scope, HandleReturnValue::UNWRAP);
            });
            EXPECT_GT(entries, 1) << script;
        }
        else {
            result = EvalTask::call(node, scope, HandleReturnValue::UNWRAP);
        }
        outcome.result = result ? result->toString() : "(null)";
        outcome.type = result ? result->getType() : OMType::Undefined;
        outcome.variables = scope->toString();
        outcome.scriptErrors = scriptErrors().substr(errorsBefore);
        for (const VtlTest::LogLine& line : log.lines()) {
            outcome.logLines.push_back(line.message);
        }
        return outcome;
    }

    bool fWasTreeForced = false;
};

} // namespace

// Every program gives by the bytecode what the tree walk gives (result, variables, script errors
// and log lines, in order), run straight or suspended after every step.
TEST_F(VMTest, EveryProgramGivesWhatTheTreeWalkGives)
{
    const std::vector<std::string> scripts = {
        // The programs of the benchmarks, made small.
        "function fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); } fib(10)",
        "s = 0; for (i = 0; i < 50; ++i) { s += i; } s",
        "m = {}; for (i = 0; i < 20; ++i) { m['k' + i] = i; } t = 0; for (i = 0; i < 20; ++i) { t += m['k' + i]; } t",
        "a = []; for (i = 0; i < 20; ++i) { a.push(i); } t = 0; for (i = 0; i < 20; ++i) { t += a[i]; } t",
        "s = ''; for (i = 0; i < 20; ++i) { s += 'x'; } length(s)",
        "data = []; for (i = 0; i < 5; ++i) { data.push({id: i, name: 'item ' + i, price: i * 0.25, ok: true, "
        "tags: [i, 'k' + i]}); } stringify(data)",
        // Lists: the last value, a break or a return ending them, "+" chains, empty statements.
        "1; 2; 3",
        "a = 1, b = 2, a + b",
        "x = 'a' + 1 + 2 + [3]; y = 1 + 2 + 'a'; [x, y]",
        "i = 0; while (true) { i++; if (i > 3) break; } i",
        "function f(n) { for (k = 0; k < 10; ++k) { if (k == n) { return k * 2; } } return -1; } r = [f(3), f(20)]; r",
        "function g() { 1; return; 2 } g()",
        "function h() { } h()",
        "break; 7",
        // Dynamic scoping: a callee reads and writes its caller's locals; var hides them.
        "function inner() { x = x + 1; return y; } function outer() { var x = 1; var y = 'in'; inner(); return x; } "
        "x = 10; r = [outer(), x]; r",
        "function a() { return arguments; } r = [a(1, 'two'), a()]; r",
        "function p(q) { q = 5; return q; } v = 1; r = [p(v), v]; r",
        // Containers shared, scalars copied.
        "m = {k: 1}; n = m; m.k = 2; t = m; t = 3; [m, n, t]",
        "a = [1, 2]; b = a; b[0] = 9; c = a[0]; c = 4; [a, b, c]",
        // Errors, each logged once and in order.
        "e = {}; a = 'x' - 1; b = e * 2; c = e < 3; d = 'q' * 'r'; [a, b, c, d]",
        "x = 1; y = x + q; z = q; w = x; u += 1; n = missing++; [x, y, w]",
        "nofunction(1); 2",
        // eval creates variables in the caller's scope; do-while, the conditional and if/else.
        "function e1() { eval('made = 4'); return made; } r = [e1(), made]; r",
        "n = 0; do { n += 2; } while (n < 7); n",
        "x = 3; y = x > 2 ? 'big' : 'small'; z = 0; if (x < 2) { z = 1 } else { z = 2 }; [y, z]",
        "function k(x) { x > 0 ? x : -x } x = 3; y = k(-4) + x; [y, k(2)]",
        "function sign(x) { return x > 0 ? (x > 5 ? 'big' : 'small') : 'neg'; } r = [sign(1), sign(9), sign(-1)]; r",
        "i = 0; while (true) { if (i > 4) { break; } else { i++; } } i",
        "s = 0; for (i = 0; i < 3; ++i) { for (j = 0; j < 10; ++j) { if (j > i) break; s += j; } } s",
        "n = 0; do { n++; if (n == 3) break; } while (true); n",
        "while (u) { 1; } v = 2; do { v--; } while (w); [v]",
        "function first(a) { for (i = 0; i < 5; ++i) { if (a[i] > 2) { return i; } } } r = [first([1, 3]), first([1])]; r",
        "if (1) { 2 } else { 3 }",
        "function f() { if (0) { return 1; } } f()",
        // Prefix and postfix operators as statements, conditions and returned values.
        "x = 5; x++; ++x; x--; if (!0) { x = -x; } r = [x, typeof x, ~x]; r",
        "function neg(v) { return -v; } function notv(v) { return !v; } function ty(v) { return typeof v; } "
        "r = [neg(3), notv(0), neg('a'), ty([]), ty(neg)]; r",
        "q = 'str'; q++; missing++; m = {k: 1}; m++; -m; [q, m]",
        "a = [1]; for (i = 0; i < 3; ++i) { a.push(i); i++; } a",
        // Assignments: new and existing variables, members, elements, shared and copied values,
        // values of every kind, a chain, and a store whose value changes its own target.
        "x = 1; x = 'two'; y = x; y = [x]; z = y; z[0] = 3; m = {}; m.k = z; m['j'] = 4; m.k[0] = 5; [x, y, z, m]",
        "a = b = c = 7; b = 8; [a, b, c]",
        "f = function (v) { return v + 1; }; g = f; n = null; u = undefined; [g(1), n, u]",
        "function setx() { x = 9; return 1; } x = 0; x = setx() + x; x",
        "a = [[1], [2]]; e = a[1]; e[0] = 7; e = 5; [a, e]",
        // Keywords: var declares, break travels, debugger writes its note.
        "function v() { var a = 1, b = 2; debugger; return a + b; } r = [v(), a]; r",
        "i = 0; while (true) { i++; if (i > 2) { break; } } debugger; i",
        // Deep trees: the translated levels and the tree walk's own levels together.
        "x = 1; for (i = 0; i < 2; ++i) { y = " + nestedSum(100) + "; } y",
        nestedIfs(20),
        nestedIfs(40),
        "i = 1; c = i; j = i++; k = ++i; l = i--; m = --i; [i, c, j, k, l, m, typeof m]",
        // Plain variables read from the scope chain: a callee's own, its caller's, the global
        // ones, a function held in a variable, a container read and written through, a name
        // that is missing, and names the scopes do not hold as variables.
        "x = 1; y = 'y'; function s() { var x = 2; return [x, y, q]; } function t() { var y = 3; return s(); } "
        "r = [t(), s(), x, y]; r",
        "function f() { return g; } function g() { return 1; } h = f(); [typeof h, h(), typeof g]",
        "m = {a: [1]}; function rd() { return m; } r = rd(); r.a[0] = 2; c = m.a; c = 5; [m, r, c, -m, !nothere]",
        "function me() { return [typeof this, typeof arguments, arguments]; } r = me(1); r",
        // Variables looked up for writing: the scope's own, its caller's, a container member, a
        // variable that holds a container, one made by the write.
        "function w() { x = x + 5; var y = 1; y += 2; for (k = 0; k < 3; ++k) { y *= 2; x++; } return y; } "
        "x = 1; r = [w(), x, k]; r",
        "m = {a: 1}; a = [1]; m.a += 1; for (k = 0; k < 3; ++k) { m.a *= 2; a[0] += k; b = a; b[0]++; } [m, a, b]",
        "for (k = 0; k < 3; ++k) { fresh += k; other = k; } [fresh, other]",
        // Element reads: in range, out of range, negative, a Float or String index, a literal
        // index, a missing key, a string indexed, containers shared between variables, an
        // element that is a container, arrays that grow while read, a variable that is no array.
        "a = [1, 'b', [3]]; i = 0; j = 5; k = -1; f = 1.0; s = '1'; r = [a[i], a[j], a[k], a[f], a[s], a[2], a[7]]; r",
        "m = {k: 1}; key = 'k'; no = 'x'; i = 0; r = [m[key], m[no], m[i], m['k']]; r",
        "s = 'abc'; i = 1; n = 7; r = [s[i], s[n], s[0]]; r",
        "a = [1, 2]; b = a; i = 1; b[i] = 5; c = a[i]; c = 9; e = [[0]]; i = 0; x = e[i]; x[i] = 4; [a, b, c, e, x]",
        "a = []; t = 0; for (i = 0; i < 6; ++i) { a.push(i * 2); t += a[i] + length(a); a[i] = -a[i]; } [a, t]",
        "a = 3; u = undefined; n = null; i = 0; r = [a[i], u[i], n[i], nothere[i]]; r",
        "function at(v, i) { return v[i]; } a = [4, 5]; r = [at(a, 1), at(a, 2), at('xy', 0), at({}, 0)]; r",
        // Computed keys and indexes, read and written: a key with side effects runs as often as
        // the tree walk runs it (once for a read, again for each write), missing keys, keys of
        // other types, negative, out-of-range and Float indexes, strings indexed.
        "c = 0; function k() { c++; return 'a' + c; } m = {}; m[k()] = 1; m[k()] += 2; x = m[k()]; [m, c, x]",
        "c = 0; function at() { c++; return c - 1; } a = [5, 6, 7]; a[at()] = 9; r = [a[at()], a[at() + 5]]; [a, r, c]",
        "m = {a: 1}; i = 1; r = [m['a' + ''], m['b' + i], m[i], m[i - 1], m[1.5], m[true]]; m[i] = 2; m[2.5] = 3; "
        "[m, r]",
        "a = [1, 2]; i = 1; r = [a['' + i], a['x' + i], a[i - 3], a[i + 0.5], a[i * 9]]; a['1'] = 'one'; "
        "a[i + 2] = 'gap'; a[i - 2] = 'neg'; a[0.5] = 'half'; [a, r]",
        "s = 'abc'; i = 1; r = [s[i + 1], s[i - 2], s[i + 9], s['' + i]]; s[i + 0] = 'x'; [s, r]",
        "m = {}; m[nokey + 'a'] = 1; m[undefined] = 2; x = m[nothere + 1]; [m, x, nokey]",
        "u = 5; n = null; i = 0; u[i + 1] = 1; n[i + 1] = 2; nothere[i + 1] = 3; r = [u[i + 1], n['a' + i]]; "
        "[u, n, r]",
        // Nested containers, read and written through, and aliases that share them.
        "m = {a: {b: [1, 2]}}; k = 'a'; j = 1; m[k]['b'][j] = 5; m[k]['c' + j] = [j]; x = m[k]['b'][j - 1]; "
        "m[k]['c1'][0] += 10; [m, x]",
        "a = [[0, 0], [0, 0]]; for (i = 0; i < 2; ++i) { for (j = 0; j < 2; ++j) { a[i][j] = i * 2 + j; } } "
        "b = a; c = a[1]; b[1][0] = 'b'; c[1] = 'c'; d = a[0]; d = 4; [a, b, c, d]",
        "a = [1, 2]; b = a; i = 0; b[i] = {k: 1}; e = a[i]; e.k = 2; f = a[i + 1]; f = 9; v = [3]; a[i + 1] = v; "
        "v[0] = 4; [a, b, e, f, v]",
        "m = {}; x = (m['a' + 1] = 5); y = (m['b' + 1] = [1]); x = 6; y[0] = 2; [m, x, y]",
        // Elements looked up for writing outside an assignment (a loop's condition evaluated again,
        // which makes them), stepped in place, and an array grown far by one write (in steps).
        "a = [0]; i = 0; while (a[i + 0] < 3) { a[0] += 1; } m = {}; j = 0; do { j++; } while (m['k' + j] && j < 3); "
        "[a, m, j]",
        "n = 0; while ((n++, n < 3)) { } s = ''; j = 0; while (length('' + j + s) < 4) { s += 'x'; } "
        "while ((s + n).length < 6) { s += 'y'; } [n, s]",
        "a = [1, 2]; m = {k1: 5}; i = 1; a[i]++; ++a[i - 1]; m['k' + i]--; r = [a[i]++, --m['k' + i]]; [a, m, r]",
        "a = []; i = 20000; a[i] = 1; a[i + 1] = 2; [length(a), a[i], a[i - 1]]",
        // A write into a container while going over it, and a write whose value changes the target.
        "a = [1, 2, 3]; for (i = 0; i < length(a); ++i) { if (i < 3) { a.push(a[i] * 10); } a[i] += 1; } a",
        "m = {}; i = 0; m['k' + i] = (i = 5); a = [0, 0]; j = 0; a[j] = (j = 1); [m, a, i, j]",
        // push: scalars copied, containers shared, several arguments, none, on non-arrays.
        "a = []; v = 1; w = [1]; a.push(v); a.push(w); v = 2; w.push(3); x = a.push('s'); x = 'changed'; [a, v, w, x]",
        "a = [0]; c = 0; function n() { c++; return c; } r = [a.push(n(), n()), a.push(), a.push(nothere)]; [a, r, c]",
        "m = {}; s = 'str'; i = 3; r = [m.push(1), s.push(1), i.push(1), nothere.push(1)]; [m, s, r]",
        "a = [1]; b = a; b.push(2); p = [a.push([a[0]]), length(a)]; a[2][0] = 5; [a, b, p]",
        // Containers of a caller, of a parameter and of a local, written and read in a function.
        "function fill(a, n) { var m = {}; for (k = 0; k < n; ++k) { a[k] = k * k; a.push(-k); m['k' + k] = a[k]; "
        "g['c' + k] = a.length; } return [m, a.length]; } g = {}; x = [9]; r = fill(x, 3); [x, r, g]",
        // Lengths of arrays, strings and maps.
        "a = [1, 2, 3]; t = 0; for (i = 0; i < a.length; ++i) { t += a[i]; } for (j = 0; j < length(a); ++j) { "
        "a.push(j); if (j > 5) break; } m = {}; k = 0; while (k < m.length) { k++; } n = {}; "
        "while (length(n) < 1 && k < 3) { k++; } [t, a, m, n, k]",
        "a = [1, 2, 3]; s = 'four'; m = {k: 1}; l = {length: 7}; n = 5; r = [a.length, s.length, m.length, "
        "l.length, n.length, length(a), length(s), length(m)]; r",
        "s = 'abc'; a = [1]; r = [length(s + 'd'), length(nothere), length(a.push(2)), (a.length + s.length) * 2, "
        "{length: 'own'}.length, length({a: 1}), length(a[0] + 'xy'), nothere.length]; r",
        // Names read again and again in a loop while what they name changes: a caller's variable
        // that var and eval in the callee's loop write or declare, one written through the link,
        // the same instructions running in the scopes of a recursion, a variable that turns into a
        // container and back, one that eval makes in the middle of the loop.
        "x = 'out'; function f() { var r = []; for (var k = 0; k < 4; ++k) { r.push(x); x; "
        "if (k == 1) { eval('var x = 5'); } } return r; } q = [f(), x]; q",
        "y = 'out'; function g() { var r = []; for (var k = 0; k < 4; ++k) { r.push(y + k); "
        "if (k == 1) { var y = 'in'; } } return r; } q = [g(), y]; q",
        "z = 1; function h() { var r = []; for (var k = 0; k < 4; ++k) { r.push(z); if (k == 1) { eval('z = 2'); } "
        "if (k == 2) { eval('var z = 3'); } } return r; } q = [h(), z]; q",
        "v = 'caller'; function rd() { var r = []; for (var k = 0; k < 3; ++k) { r.push(v); v = k; } return r; } "
        "function ro() { return rd(); } q = [ro(), v]; q",
        "function rec(n) { var t = 0; for (var k = 0; k < 3; ++k) { t += n; if (n > 0 && k == 1) { t += rec(n - 1); } "
        "} return t; } r = [rec(3), rec(0)]; r",
        "function down(n) { var v = n; for (var k = 0; k < 2; ++k) { w += v; if (n > 0) { down(n - 1); } } } "
        "w = 0; down(3); w",
        "s = 0; for (i = 0; i < 6; ++i) { s += i; if (i == 2) { s = [s]; } if (i == 3) { s = s[0]; } t = s; } [s, t]",
        "for (i = 0; i < 4; ++i) { if (i == 2) { eval('later = 5'); } u = later; } [u, later]",
    };
    for (const std::string& script : scripts) {
        const Outcome reference = evaluate(script, true, false);
        for (const bool isTreeForced : {false, true}) {
            for (const bool isStepwise : {false, true}) {
                if (isTreeForced && ! isStepwise) {
                    continue;
                }
                const Outcome outcome = evaluate(script, isTreeForced, isStepwise);
                const std::string how = std::string(isTreeForced ? " (tree" : " (bytecode") +
                                        (isStepwise ? ", stepwise)" : ")");
                EXPECT_EQ(outcome.result, reference.result) << script << how;
                EXPECT_EQ(outcome.type, reference.type) << script << how;
                EXPECT_EQ(outcome.variables, reference.variables) << script << how;
                EXPECT_EQ(outcome.scriptErrors, reference.scriptErrors) << script << how;
                EXPECT_EQ(outcome.logLines, reference.logLines) << script << how;
            }
        }
    }
}

// The number operators, ++ and -- on variables and members, and the compound assignments give
// their known values by both evaluators: Int overflow into Float, Int and Float mixed, text with
// numbers, comparisons with null, undefined and NaN.
TEST_F(VMTest, NumberOperatorsGiveTheirKnownValues)
{
    struct Case {
        const char* script;
        const char* result;
    };
    const std::vector<Case> cases = {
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
        {"a = [1, 2.5]; m = {k: 3}; a[0] += 1; a[1]++; m.k *= 2; m.k--; r = a[0] < a[1]; j = 0; "
         "for (i = 0; i < 5; i++) { j += i * 2; } [a, m, r, i, j]",
         "[[2, 3.500000], { \"k\": 5 }, true, 5, 20]"},
    };
    for (const Case& c : cases) {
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
        int turns = 0;
        while (! runs[0].task->getIsTaskCompleted() || ! runs[1].task->getIsTaskCompleted()) {
            for (Run& run : runs) {
                if (! run.task->getIsTaskCompleted()) {
                    run.task->runTimeslice(0);
                }
            }
            ASSERT_LT(++turns, 100000);
        }
        EXPECT_GT(turns, 10);
        // 3 calls of sum(k * w + base) over k = 0..5.
        ASSERT_TRUE(runs[0].result && runs[1].result);
        EXPECT_EQ(runs[0].result->toString(), "45");
        EXPECT_EQ(runs[1].result->toString(), "2250");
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
            IOMNodePtr result;
            if (isStepwise) {
                VtlTest::runInTask([&](const TaskPtr& task) {
                    task->setTimesliceCompleted();
                    node->eval_yielding(task, result, child, HandleReturnValue::UNWRAP);
                });
            }
            else {
                result = EvalTask::call(node, child, HandleReturnValue::UNWRAP);
            }
            ASSERT_TRUE(result);
            EXPECT_EQ(result->toString(), "[\"out0\", \"out1\", \"in2\", \"in3\"]");
            EXPECT_EQ(parent->getMap()->at("x")->getString(), "out");
            EXPECT_EQ(child->getMap()->at("y")->getString(), "in");
        }
    }
}
