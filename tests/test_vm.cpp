#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VMSupport.h"

using namespace Vtl;
using namespace VtlTest;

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
        // Blocks of one statement and the last values of lists: returns and breaks passing through
        // them, nested, a container or a read as the last value, an element that fails.
        "function f(n) { if (n) { return n; } else { 7 } } "
        "function w(n) { while (true) { if (n > 0) { return n; } else { n++; } } } r = [f(0), f(2), w(-1)]; r",
        "i = 0; while (true) { { i++; { if (i > 2) { break; } } } } i",
        "s = 0; for (i = 0; i < 5; ++i) { { s += i; }; } s",
        // Operators over two variables (or a variable and a literal) read in a loop, whose values
        // change kind between the iterations; in a call's scope that is a map.
        "a = 1; b = 2; r = []; for (k = 0; k < 8; ++k) { r.push(a < b, a + b, a == b, 1 < a, b + 'z', k * b); "
        "if (k == 1) { a = 'x'; } if (k == 2) { b = 2.5; } if (k == 3) { a = true; } if (k == 5) { a = 7; b = 'y'; } "
        "if (k == 6) { b = 3; } } r",
        "function g(n) { t = 0; for (j = 0; j < n; ++j) { t += j * n; if (j > n - 2) { t = t + arguments[0]; } } "
        "return t; } r = [g(4), g(0)]; r",
        // Loops whose variables change kind mid-loop, are made, deleted or written through
        // `reference` meanwhile, and loops in a recursion's bodies; operators over literals and
        // parameters of each kind.
        "s = 0; f = 0; r = []; for (i = 0; i < 7; ++i) { s += i; r.push(i * 2, i < 3, -i); if (i == 2) { s = 'a'; } "
        "if (i == 3) { i = 3.5; } if (i == 4.5) { s = [1]; } if (i == 5.5 && ! f) { f = 1; i = true; } } [s, r, i]",
        "t = 0; for (i = 0; i < 6; ++i) { t += i; if (i == 2) { eval('u = 5'); } if (i == 4) { eval('delete t'); "
        "t = 100; } u = u + t; } [t, u, i]",
        "s = 0; for (i = 0; i < 4; ++i) { s += i; reference('s') = s * 2; reference('i') = i + 0.5; } [s, i]",
        "function d(n) { var t = 0; for (k = 0; k < 3; ++k) { t += k + n; } return n > 0 ? d(n - 1) + t : t; } "
        "r = [d(20), k]; r",
        "function f(n, x) { return [n + 1, 2 * n, n < 2.5, true + n, 'a' + n, n + 'b', x + 1, 1 + x, x < 2]; } "
        "r = [f(1, 'x'), f(2.5, [1]), f(true, null), f(-0.5, 3)]; r",
        "function c() { v = [1]; 'a'; v } u = c(); u[0] = 2; w = (a = 1, b = [3], b); w[0] = 4; [u, c(), w, b]",
        "function h() { 1; 2; return; } function k() { a = (1, 2); if (a) { 3; return 4 } else { 5 } } "
        "r = [h(), k()]; r",
        "x = 1; y = nothing(); z = 2; q = (1, nothing(), 3); [x, y, z, q]",
        // Pairs of reads ("+" chains of two): of each kind of value, a name that is missing, in a loop.
        "k = 'k'; i = 2; a = [3]; n = null; b = true; "
        "r = [k + i, i + k, i + i, a + i, i + a, k + k, b + i, n + i, i + missing, missing + k]; r",
        "m = {}; for (i = 0; i < 4; ++i) { k = 'k' + i; m[k] = i + 0.5; t = k + i; u = t + t; } [m, t, u]",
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
        // Stores repeated by a loop: plain names beside members, elements and containers as targets,
        // a caller's variable and a local one written from a called function.
        "for (i = 0; i < 3; ++i) { s = i; m = {k: 0}; m.k = s; t = [s]; t[0] = i * 2; u = m; u = i; w = 'x' + i; } "
        "[s, m, t, u, w]",
        "function f() { var v = 0; for (j = 0; j < 3; ++j) { v = v + j; g = v; h = [v]; } return v; } g = -1; "
        "r = [f(), g, h, j]; r",
        // Keywords: var declares, break travels, debugger writes its note.
        "function v() { var a = 1, b = 2; debugger; return a + b; } r = [v(), a]; r",
        "i = 0; while (true) { i++; if (i > 2) { break; } } debugger; i",
        "debugger; x = 1; for (i = 0; i < 2; ++i) { debugger; } function d() { debugger; return 4; } "
        "r = [d(), 5]; if (x) debugger; [r, x]",
        // Array and map literals: members with side effects run once each and in order, nested
        // literals, containers held shared and scalars copied (seen through later writes on both
        // sides), a fresh literal per iteration, members that fail or hold the target's old
        // value, literals looked up for writing (a loop's condition evaluated again).
        "c = 0; function n() { c++; return c; } a = [n(), n() * 10, {k: n(), j: [n(), 'x' + n()]}, []]; "
        "m = {z: n(), a: n(), e: {}}; [a, m, c]",
        "x = 1; s = 'str'; inner = [1]; m = {k: 2}; a = [x, s, inner, m, [inner, {m: m}], x + 1]; x = 5; s += '!'; "
        "inner.push(2); m.k = 3; a[0]++; a[1] += '?'; a[2].push(9); a[4][1].m.j = 4; a[5]--; [a, x, s, inner, m]",
        "r = []; for (i = 0; i < 3; ++i) { e = [i, {v: i, w: [i]}]; r.push(e); e[0] = -1; e[1].w.push(i); } "
        "r[0][1].v = 'changed'; q = []; k = 0; while (k < 2) { q.push({}); q[k].n = k; k++; } [r, q]",
        "a = [1]; a = [a, a[0] + 1, a]; a[0].push(5); m = {k: 'v'}; m = {old: m, k: m.k + '!'}; m.old.k = 'w'; "
        "f = function (v) { return [v, {v: v}]; }; p = f(2); p[1].v++; [a, m, p, f(3)]",
        "e = {}; a = [nothere, 'x' - 1, e * 2, {k: nothere2.k, j: e < 3}, [missing++]]; [a, nothere, missing]",
        "i = 0; while (length([i, i + 1, {k: i}]) > i && i < 3) { i++; } n = 0; do { n++; } while ([n, {m: n}][0] < 3); "
        "[i, n]",
        "function mk(n) { return {n: n, list: [n, n * 2], f: function () { return 1; }}; } a = mk(1); b = mk(1); "
        "a.list.push(3); b.n = 'b'; [a, b, mk(2).list, typeof a.f]",
        // Functions defined as statements, as values, inside functions and loops, again under
        // the same name, and held in literals.
        "function outer() { function inner(x) { return x * 2; } return inner(3); } r = [outer(), typeof inner]; r",
        "for (i = 0; i < 3; ++i) { function f() { return i; } g = function () { return i * 10; }; } "
        "r = [f(), g(), typeof f]; r",
        "function a() { return 1; } b = a; function a() { return 2; } r = [a(), b(), a == b]; r",
        "h = [function () { return 5; }, function named() { return 6; }]; r = [h[0](), typeof named, named()]; r",
        // Assignments through `reference`: a variable, a member, the elements an array of matches
        // selects (each taking the value in place), aliases written through both names, paths
        // that select nothing.
        "v = 1; reference('v') = [1, 2]; w = v; w.push(3); reference('w') = 'text'; [v, w]",
        "a = {x: 1, z: {x: 3, p: {x: 8}}}; b = a; a.reference('*.+/x') = 9; c = b.z.x; c = 0; b.z.p.x++; [a, b, c]",
        "m = {p: [1, 2], q: 3}; r = reference('m/p'); reference('m/p') = 'set'; m.reference('q') = [5]; m.q[0] = 6; "
        "[m, r]",
        "a = {x: 1, y: {x: 2}}; b = a; r = (b.reference('*/x', 'selectarray') = 7); a.y.x += 1; "
        "reference('a/x') = 'z'; [a, b, r]",
        "reference('nothere/deeper') = 1; reference() = 2; x = (reference('q') = 3); [x, q]",
        // Deep trees: the translated levels and the tree walk's own levels together.
        "x = 1; for (i = 0; i < 2; ++i) { y = " + nestedSum(100) + "; } y",
        nestedIfs(20),
        nestedIfs(40),
        // Calls from deep in the root's tree into bodies with deep trees of their own, and back.
        "x = 1; function f(n) { if (n == 0) return " + nestedSum(80) + "; return " + nestedSum(40) +
            " + f(n - 1); } y = " + callInTree(nestedSum(90), "f(4)") + "; [x, y, " + callInTree(nestedSum(60), "f(2)") +
            "]",
        "i = 1; c = i; j = i++; k = ++i; l = i--; m = --i; [i, c, j, k, l, m, typeof m]",
        // Plain variables read from the scope chain: a callee's own, its caller's, the global
        // ones, a function held in a variable, a container read and written through, a name
        // that is missing, and names the scopes do not hold as variables.
        "x = 1; y = 'y'; function s() { var x = 2; return [x, y, q]; } function t() { var y = 3; return s(); } "
        "r = [t(), s(), x, y]; r",
        "function f() { return g; } function g() { return 1; } h = f(); [typeof h, h(), typeof g]",
        "m = {a: [1]}; function rd() { return m; } r = rd(); r.a[0] = 2; c = m.a; c = 5; [m, r, c, -m, !nothere]",
        "function me() { return [typeof this, typeof arguments, arguments]; } r = me(1); r",
        // A parameter or local returned as it was bound or stored, then changed in place by the
        // caller, passed on again, stored, or returned through further calls; and one whose
        // call's scope was made (its bindings read by name).
        "function id(n) { return n; } a = id(1 + 1); b = id(a); a++; b += 10; c = [id(a * 2), id(b)]; c[0]++; "
        "d = id(2.5 - 1); d *= 2; [a, b, c, d, id(c[1]), id(true), id(1 < 2) == true]",
        "function id(n) { return n; } function twice(n) { return id(id(n)); } x = twice(3 + 4); x++; "
        "y = twice(x - 1); y--; [x, y, twice(x) * 2, twice(twice(5 + 0))]",
        "function inc(n) { n++; return n; } function loc(n) { var k = n + 1; k += 1; return k; } x = inc(1 + 0); "
        "y = inc(x); x--; z = loc(y * 1); z++; w = [loc(z - 1), inc(inc(z + 0))]; w[1]++; [x, y, z, w]",
        "function args(n) { a = arguments; return n; } function self(n) { t = this; return n; } r = args(5 - 1); "
        "r++; s = self(r + 0); s++; [r, s, args(s * 1), self(2.5 + 0)]",
        "function pair(n, m) { if (n > m) return n; return m; } p = pair(1 + 1, 3 + 0); p++; q = pair(p * 1, 1 - 1); "
        "q++; [p, q, pair(q + 0, q + 0)]",
        // A call's own parameters and locals read by their place among its bindings, known once for
        // each function in a run: the same names in other places, a name that is only a caller's
        // parameter, a function defined again with other parameters, eval adding a variable that
        // shadows a parameter, a parameter named twice, recursion, more functions than a run
        // keeps such places for.
        "function p(a, b) { return a - b; } function q(b, a) { return a - b + (a < b); } "
        "r = [p(5, 2), q(5, 2), p(q(1, 9), 3), q(p(1, 9), 3)]; r",
        "function outer(k) { var j = k * 2; return inner(j - 1) + k; } function inner(i) { return k * 10 + i - j; } "
        "k = 100; j = 1; r = [outer(2), outer(3), inner(1)]; r",
        "function f(a) { return a + 1; } x = f(1); function f(b, a) { return a * 10 + b; } r = [x, f(1, 2), f(3)]; r",
        "function sh(n) { var m = n + 1; eval('var n = 7'); return n + m; } function sp(n, n) { return n - 1; } "
        "r = [sh(1), sh(2), sp(5, 9), sp(4)]; r",
        "function rc(n) { var h = n - 1; return n < 2 ? n : rc(h) + rc(n - 2) + n * (n > 3); } rc(9)",
        manyFunctions(10),
        // A function of parameters alone bound from scalar arguments at one call site, then with
        // fewer or more arguments, a text or a container among them, a local of its own; defined
        // again with its parameters in another order between calls at that site.
        "function p2(a, b) { a++; return [a, b, this, arguments]; } function lo(a) { var t = a; return t + a; } r = []; "
        "for (i = 0; i < 3; ++i) { r.push(p2(i, i + 0.5)); r.push(p2(i)); r.push(p2(i, 'x' + i)); "
        "r.push(p2(i * 1, true, 3)); r.push(p2([i], i)); r.push(lo(i * 2)); } r",
        "function q(a, b) { return a - b; } r = []; for (i = 0; i < 4; ++i) { r.push(q(i * 3, i + 1)); "
        "if (i == 1) { eval('function q(b, a) { return [a, b]; }'); } } [r, q(1, 2)]",
        // A function that replaces itself while it runs (by a value, by another function, by eval's
        // definition), its body running on; and so past the functions a run keeps entries for.
        "function s1(n) { s1 = 5; return n + 1; } function s2(n) { s2 = function (m) { return m * 2; }; "
        "return [n, s2(n)]; } function s3(n) { eval('function s3(m) { return -m; }'); return n + s3(n); } "
        "r = [s1(1), s1, s2(3), s2(3), s3(4), s3(4)]; r",
        manyFunctions(9) + "; h = function (a, b) { h = 'gone'; return [a + b, h]; }; [h(1, 2), h]",
        // Returns that end a call where their value is made: a parameter, the sum of two calls'
        // values (numbers of each kind, texts, a call that fails or gives no value), in a body's
        // branches and at the root.
        "function two(a, b) { return a + b; } function sum(n) { return two(n, 1) + two(n, 2); } "
        "function pick(n) { if (n) return n; return 'none'; } function none() { } function part(n) { "
        "return two(n, 1) + none(); } function bad(n) { return two(n, 1) + nothere(n); } "
        "r = [sum(1), sum(1.5), sum('x'), sum(true), pick(3), pick(0), pick(false), part(2), bad(1), sum(1e308)]; r",
        "function one(n) { return n; } return one(1) + one(2)",
        // The callee's name bound by a caller: a parameter holding another function, a local, a
        // function that eval defines in the frame under the root function's name, recursion
        // through it.
        "function f(x) { return 'root ' + x; } function c(f) { return f(1); } function e() { return f(2); } "
        "function d() { var f = function (x) { return 'local ' + x; }; return e(); } "
        "function g(n) { if (n > 1) { eval('function f(x) { return x * 100; }'); } return n > 0 ? f(n) + g(n - 1) : f(0); } "
        "r = [c(function (y) { return y * 3; }), d(), f(0), g(3), f(5)]; r",
        // Calls of the root's functions from several places of one body and of the root, the
        // functions replaced between them, one name shadowed by a caller's local at one place.
        "function t(x) { return 't' + x; } function u(x) { return 'u' + x; } function a1() { return [t(1), u(1), t(2)]; } "
        "function a2() { var t = function (x) { return 'a2 ' + x; }; return [t(2), a1(), u(2)]; } r = [a1(), a2()]; "
        "t = function (x) { return 'new ' + x; }; r.push(a1(), a2(), t(3)); u = 5; r.push(a1(), a2(), u(4)); r",
        // A call's locals and parameters held without nodes: stored, stepped and summed in loops
        // (values of each kind, undefined ones, kinds that change between iterations), and
        // then seen by what makes the call's scope: eval, a callee reading and writing them
        // through the scope chain, reference(), arguments, a loop that suspends between steps,
        // recursion. An assignment's value used as a value: the variable itself in the tree walk.
        "function f(n) { var s = 0; for (var i = 0; i < n; ++i) { s += i; } return s; } r = [f(10), f(0), f(2.5)]; r",
        "function k(n) { var v = 1; var r = []; for (var i = 0; i < 6; ++i) { v += i; if (i == 1) { v = 'text'; } "
        "if (i == 2) { v = [v]; } if (i == 3) { r.push(v); v = 2.5; } if (i == 4) { v = true; } r.push(v); } "
        "v++; return [v, r, n]; } k(1)",
        "function s(a, b) { var c = 1; var d; a++; ++a; b--; --b; c += a; c -= 0.5; c *= b; a = a * 2; d++; b = -b; "
        "return [a, b, c, d]; } function t(a) { var e; e += 1; var t = true; t++; var q = 0 / 0; q++; a++; "
        "return [e, t, q, a]; } r = [s(1, 2), s(1.5, true), s(), s('a', null), t('x'), t(2.5)]; r",
        "function u(n) { var i = n; var r = [i++, ++i, i--, --i, n--, --n, n++, ++n]; r.push(i, n); return r; } "
        "r = [u(1), u(0.5), u(false), u(true)]; r",
        "function ev(n) { var s = 0; for (var i = 0; i < n; ++i) { s += i; if (i == 2) { eval('s = s * 100; i++'); } } "
        "return [s, i, eval('s + n')]; } r = [ev(5), ev(1)]; r",
        "function inner() { t = t + 1; return s; } function outer(n) { var s = 0; var t = 10; for (var i = 0; i < n; ++i) "
        "{ s += i; if (i == 1) { s = s + inner(); } } return [s, t, inner()]; } s = 'root'; t = 0; r = [outer(3), s, t]; r",
        "function rf(n) { var s = 1; for (var i = 0; i < 3; ++i) { s += i; if (i == 1) { reference('s') = s * 10; "
        "reference('n') = 'n' + i; } } return [s, n, i]; } r = [rf(1), rf(2)]; r",
        "function a1(a) { a = 5; return arguments[0]; } function a2(a) { arguments[0] = 5; return a; } "
        "function a3(a, b) { a++; b += 1; var c = a; return [a, b, c, arguments, this]; } "
        "r = [a1(1), a2(1), a3(1, 2), a3(3)]; r",
        "function sl(n) { var s = 0; for (var i = 0; i < n; ++i) { s += i; if (i == 0 || i == 3 || i == 6) { r.push(peek()); } } "
        "return s; } function peek() { return [s, i]; } r = []; x = sl(7); [x, r]",
        "function rec(n) { var s = n; var i = 0; for (; i < n; ++i) { s += i; } if (n > 0) { s += rec(n - 1); } "
        "return s; } r = [rec(6), rec(0)]; r",
        "function av(n) { var s = 0; var t = (s = n + 1); var w = [s = 2, s += 3, s++]; u = s = 7; return [s, t, w, u, "
        "(s = 8) + 1, s]; } function rv(n) { var s; return s = n * 2; } r = [av(1), rv(3)]; r",
        "function pv(n) { var s = 1; (s = 5)++; var t = 1; (t += 2)--; return [s, t]; } pv(0)",
        "function lb(n) { var s = n; s += 1; return s; } function lk(n) { var i = 0; while (true) { i += 1; ++i; "
        "if (i > n) { i--; break; } } return i; } function lf(n) { var t = n; t++; (1, nothere()); t = 2; t } "
        "r = [lb(1), lk(2), lf(3), lb('a')]; r",
        "function wl(n) { var s = 1; while (n > 0) n = n - 1; for (var i = 0; i < 3; ++i) s = s * 2; "
        "do { s = s + 0.5; } while (s < 10); while (i < 5) i = (i == 4 ? 'end' : i + 1); return [n, s, i]; } "
        "r = [wl(3), wl(-1), wl(true)]; r",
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
        // Keys made of a text and a number or a text (read in place): negative and large numbers,
        // Floats and other values (converted as before), a number key beside its text, texts that
        // outgrow the node, a text joined to itself and to its own copies.
        "m = {}; n = -3; big = 9007199254740993; for (i = 0; i < 3; ++i) { m['k' + i] = i; m['k' + (i + n)] = 'v' + i; "
        "m[i] = 'int'; m['' + i] += 'text'; m['k' + big + i] = [i]; } r = [m['k' + 2], m['k' + -1], m['k' + 7], "
        "m['k9007199254740993' + 0][0], m[1], m['1'], m['k' + 1.5], m['k' + true + null + undefined]]; [m, r]",
        "a = 'k12345678'; b = a + 9; c = a + 90; d = b + b; e = d; d += 1; f = e + ''; g = 'ab'; g += g; h = g + g; "
        "g += h + -7; m = {}; m[h + h] = 1; m[h + h] += 1; x = m[g]; [a, b, c, d, e, f, g, h, m, x, length(d)]",
        "m = {}; s = 'k'; for (i = 0; i < 3; ++i) { m[s + i] = {v: i}; w = m[s + i]; w.v += 10; "
        "m[s + s + i] = m[s + i]; } m['kk1'].v = 'shared'; [m, m['k' + 9], m[s + 'x']]",
        // A write whose target's lookup reads only plain values: the element it found is the one
        // the write reaches, unless its lookup or value resolved, logged, failed or named one of
        // the variables it read; new keys and existing ones, arrays grown by the lookup, values of
        // every kind, containers shared.
        "m = {}; n = m; k = 'k'; w = [1]; a = []; s = 'abc'; for (i = 0; i < 3; ++i) { m['k' + i] = i; "
        "m['k' + i] = 'again'; m[k + i] = w; m[k] = k; m['m'] = i; m['x' + i] = nothere; m[i] = 'int'; "
        "m[1.5 + i] = 'float'; a[i + 2] = i; a[i] = 'lit'; s['k' + i] = 1; u['k' + i] = 2; } w.push(2); "
        "n['k0'] = 'shared'; [m, n, a, s, w]",
        "function f(m, k) { var j = 1; m[k + j] = j; m['k' + j] = k; m[k] = m; return m; } g = {}; r = f(g, 'k'); "
        "h = []; h[30000 + 0] = 'far'; [length(h), r.k1, typeof g.k, r.k1 === g.k1]",
        "m = {}; a = [1, 2]; for (i = 0; i < 2; ++i) { m[a + i] = i; m['k' + a] = a; m['a' + 'b' + i] = i; "
        "m[m + i] = 'map'; } a.push(3); m",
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
        // Calls as frames of the run: recursion, mutual recursion, too few and too many
        // arguments, `arguments` and `this` (the first argument, whatever it holds), locals by
        // var, a callee's reads and writes of its caller's variables, a return from inside loops,
        // calls nested in arguments, built-ins mixed in, a function that replaces itself, names
        // that hold no function.
        "function fact(n) { return n < 2 ? 1 : n * fact(n - 1); } function sum(n) { if (n == 0) return 0; "
        "return n + sum(n - 1); } r = [fact(10), sum(30)]; r",
        "function ev(n) { return n == 0 ? true : od(n - 1); } function od(n) { return n == 0 ? false : ev(n - 1); } "
        "r = [ev(10), od(7), ev(3)]; r",
        "function two(a, b) { return [a, b, arguments, typeof b]; } r = [two(1), two(1, 2, 3), two('x', [2])]; r",
        "function th(a) { return [this, a, arguments]; } m = {th: 1}; r = [th(5), th([1]), th(m), th(m, 2), th(th)]; r",
        "function lv(n) { var t = n * 2; var u; if (n > 0) { t += lv(n - 1); } u = t; return u; } t = 'outer'; "
        "u = 1; r = [lv(3), t, u]; r",
        "function bump(d) { c = c + d; return c; } function run() { var c = 10; bump(1); bump(2); return c; } "
        "c = 0; r = [run(), c, bump(5), c]; r",
        "function find(a, v) { for (i = 0; i < length(a); ++i) { j = 0; while (true) { if (a[i] == v) return i; "
        "if (++j > 2) break; } } return -1; } r = [find([3, 4, 5], 5), find([1], 9), i]; r",
        "function add(a, b) { return a + b; } function one(x) { return 1; } r = [add(add(1, 2), add(3, add(4, 5))), "
        "add(one(0), one(add(1, 1)))]; r",
        "function len2(s) { return length(s) * 2; } function wrap(v) { return stringify([len2(v), v]); } "
        "r = [len2('abc'), length([len2('a')]), wrap('xy'), wrap([1, 2])]; r",
        "function once(x) { once = 5; return x; } r = [once(1), once]; r",
        "v = 3; function idf(x) { return x; } r = [v(1), idf(nothere), typeof idf(idf), idf(idf)(2)]; r",
        "function g(n) { n = n + 1; return; } function k(n) { } x = 1; r = [g(x), k(x), x]; r",
        "function deep(n) { if (n == 0) { return 0; } for (i = 0; i < 2; ++i) { } return 1 + deep(n - 1); } "
        "r = deep(60); r",
        // A call's parameter, `this` and each element of `arguments` are distinct copies of a
        // scalar argument, whether it is a variable, a member or a value computed for the call:
        // each written in turn and all read back, in recursion, with a receiver; and the values
        // returned, variables and members, are copies too.
        "function wr(a) { a = a * 10; a++; return [a, arguments[0], this, arguments]; } v = 2; "
        "r = [wr(v), wr(v + 1), wr(v * 1, v), wr(-v), v]; r",
        "function wa(a, b) { arguments[0] = 'set'; b += 1; arguments[1]++; return [a, b, this, arguments]; } "
        "x = 1; r = [wa(x + 1, x - 1), wa(x, 5), wa('s' + x, x + 0.5), x]; r",
        "function wt(a) { this = 'me'; return [a, this, arguments[0]]; } r = [wt(3 * 3), wt('a' + 'b')]; r",
        "function ra(n) { if (n <= 0) return [this, arguments]; var r = ra(n - 1); arguments[0] += 100; n--; "
        "return [n, this, arguments, r]; } ra(3)",
        "m = {k: 1, a: [2, 3]}; function mem(a, b) { a = a + 1; b++; return [a, b, this, arguments]; } "
        "r = [mem(m.k, m.a[0]), mem(m.a[1] * 2, m['k']), mem(m.a, m.k + 0), m]; r",
        "m = {k: 1, f: function (a) { a++; this.k += a; return [a, this.k, arguments]; }}; "
        "r = [m.f(m.k + 1), m.f(m.k), m['f'](7 - 1)]; [r, m]",
        "function rv(n) { var t = n + 1; return t; } function rm(o) { return o.k; } function re(a) { return a[0]; } "
        "function id(n) { return n; } m = {k: 5}; a = [7]; x = rv(1); y = rm(m); z = re(a); p = id(3 + 4); "
        "q = id(p); y++; z += 1; x = x * 3; q++; [x, y, z, p, q, m, a]",
        "function z(a) { a = 'w'; arguments[0] = 'v'; return 1; } r = []; for (i = 0; i < 3; ++i) { "
        "r.push(z(i + 1) + i); r.push(z(i)); } [r, i]",
        // `this` and `arguments` of a call whose values are scalars of every kind, or not (a
        // container, a long text, more arguments than the call keeps aside), seen through every
        // way a script has: read, written in place and replaced, passed on, looked up by eval in
        // the callee and in a callee below it (which sees them through the scope chain), the
        // scope's variables walked by reference() (their order too) before and after eval made
        // one (its matches returned as text: a match kept in a variable holds the scope), named as a
        // callee, with a receiver and in methods, with too few and too many arguments.
        "function sc(a, b, c, d) { return [this, arguments, typeof this, typeof arguments]; } r = [sc(1), sc(2.5, true), "
        "sc(null, undefined), sc(0 / 0, 'short', 'a text much longer than a short one'), sc(false, 1, 2, 3), "
        "sc(1, 2, 3, 4, 5), sc(-1.5), sc([1], 2), sc(1, [2]), sc({k: 1}), sc('x')]; r",
        "function ev(a) { return [eval('this'), eval('arguments'), eval('arguments[0] + this'), a]; } "
        "r = [ev(3), ev('x', 2), ev(), ev(true, null, 1.5)]; r",
        "function inner() { return [this, arguments]; } function inner1(x) { return [this, arguments, x]; } "
        "function outer(a) { return [inner(), inner1(7), eval('inner()'), eval('inner1(8)')]; } "
        "r = [outer(1), outer(2, 3), outer()]; r",
        "function peek() { return [eval('this'), typeof arguments]; } function mid(a) { var v = peek(); a++; "
        "return [v, a, peek(), this]; } r = [mid(4), mid(4.5, 'q'), mid()]; r",
        "function wr(a) { this = this + 1; arguments = 'gone'; return [this, arguments, a]; } "
        "function inc(a) { ++this; this++; arguments[0]++; arguments.push(a); return [this, arguments, a]; } "
        "r = [wr(1), wr(2, 3), inc(5), inc(0.5, 'z')]; r",
        "function id(x, y) { y.push(x); return [x, y, this, arguments]; } function pass(a) { return id(this, arguments); } "
        "function pass2(a, b) { return [id(this + 1, [b]), this, arguments]; } r = [pass(4, 5), pass2(1, 2)]; r",
        "function en(a, b) { var loc = 2; return stringify(reference('*', 'selectarray')); } "
        "function mk(a) { eval('var own = 3'); eval('other = 4'); return [stringify(reference('*', 'selectarray')), "
        "arguments]; } "
        "function rt(a) { return [reference('this'), reference('arguments/0'), reference('arguments')]; } "
        "r = [en(1, 'b'), en(), en(1, 2, 3), mk(9), mk(), rt(3), rt(2.5, 1)]; r",
        "function ca(a) { return arguments(1); } function ct(a) { return this(a); } r = [ca(2), ct(3), ca()]; r",
        "function g(a, b) { return [a, b, this, arguments]; } s = 5; t = 'str'; u = 1.5; "
        "r = [s.g(1), t.g(), u.g(true, 2), s.g(1, 2, 3, 4), [1].g(2)]; r",
        "m = {k: 1, f: function (x) { return [this.k, x, arguments, eval('this.k')]; }}; n = {f: m.f, k: 2}; "
        "r = [m.f(2), m.f(2.5, 'z'), n.f(), n.f(null)]; r",
        "function dr(n) { if (n == 0) return []; var r = dr(n - 1); r.push(arguments[0] + this); "
        "if (n == 2) { r.push(eval('arguments')); } return r; } dr(5)",
        "function lp(n) { var t = 0; for (var i = 0; i < n; ++i) { t += i; } return [t, this, arguments]; } "
        "r = []; for (j = 0; j < 5; ++j) { r.push(lp(j)); } r",
        // Parameters and locals held by the call's frame until something needs its scope: a callee
        // reading and writing them, eval and built-ins, a reference enumerating the scope, a function
        // defined inside, a value that is not a scalar stored into one, deep reads past them,
        // loops that end steps inside nested calls, and the calls whose bindings a frame cannot hold.
        "function rd() { return [p, q, loc]; } function wr() { p = p + 1; q = 'w'; loc++; return p; } "
        "function host(p, q) { var loc = 5; r1 = rd(); r2 = wr(); return [r1, r2, p, q, loc, rd()]; } "
        "r = [host(1, 'a'), host(2)]; [r, typeof p, typeof loc]",
        "function ev(a, b) { eval('made = a * 2'); eval('b = a + 1'); eval('var own = 3'); return [made, a, b, own, "
        "arguments]; } r = [ev(3), typeof made, typeof own]; r",
        "function inner(x) { return stringify(reference('*', 'selectarray')); } "
        "function outer(a, b) { var l = a + b; return [inner(l), l, stringify(reference('*', 'selectarray'))]; } "
        "r = [outer(1, 2), outer('s', 't')]; r",
        "function bi(s, n) { return [length(s), stringify([s, n]), typeof n, s + n]; } r = [bi('abc', 2), bi('', null)]; r",
        "function nc(a) { a = [a, 1]; a.push(2); var m = {}; m.k = a; return [a, m]; } "
        "function ns(a) { var b = a; b = {k: b}; a++; return [a, b]; } r = [nc(1), nc('x'), ns(4)]; r",
        "g = 10; h = 1; function d(n, x) { if (n == 0) return [x, g, h, typeof n]; return d(n - 1, x + g); } "
        "function sh(g) { return [d(2, g), g]; } r = [d(5, 0), d(0), sh(7), g]; r",
        "function lo(n) { var s = 0; for (var i = 0; i < n; ++i) { s += i; } return s; } "
        "function mid(a, b) { var t = lo(a) + lo(b); a = t; return [a, b, t, lo(2)]; } r = [mid(3, 4), mid(0, 2)]; r",
        "function mk(a) { function add(b) { return a + b; } return add(2); } r = [mk(1), mk('s'), typeof add]; r",
        "function dup(a, a) { return [a, arguments]; } function many(a, b, c, d, e) { var f = 6; return [a, e, f, "
        "arguments]; } function five(a, b, c, d, e) { return [a, e]; } "
        "r = [dup(1, 2), many(1, 2, 3, 4, 5), five(1, 2, 3, 4, 5, 6), many()]; r",
        "function ap(f, x) { return f(x) + f(x + 1); } function sq(v) { return v * v; } "
        "r = [ap(sq, 2), ap(function (z) { return z + 1; }, 5)]; r",
        "function cnt(n) { if (n <= 0) return 0; var k = n; k = k - 1; return 1 + cnt(k); } "
        "function ta(a) { return [this, typeof arguments, a]; } r = [cnt(6), ta(1.5), ta(true), ta(), ta(null)]; r",
        // Constant indexes and names: reads, writes and compound assignments, nested.
        "m = {a: 1, b: 'x', c: [1, 2]}; a = [10, 20, 30]; [m.a, m['b'], m.c[1], a[0], a[2], m.c.length, m.c]",
        "m = {}; m.a = 1; m['b'] = 'x'; a = [1]; a[0] = 5; a[3] = 7; o = {}; o.list = []; o.list[2] = 'z'; "
        "r = (m.c = 3) + (a[1] = 4); [m, a, o, r]",
        "m = {k: 1, s: 'a'}; a = [1, 2.5]; m.k += 1; m['s'] += 'b'; a[0]++; ++a[1]; a[0] *= 3; m.k--; "
        "r = [m.k++, --a[0], m['s'] + a[1]]; [m, a, r]",
        "m = {a: {b: {c: 1}}}; m.a.b.c = 2; m.a.x = {}; m.a.x.y = 3; o = {list: [1, [2, 3], 4]}; o.list[1][0] = 9; "
        "r = o.list[2]; o.list[1][1] += 10; n = {}; n.p = {}; n.p.q = []; n.p.q[0] = {}; n.p.q[0].z = 'deep'; "
        "[m, o, r, m.a.b.c, n, n.p.q[0].z]",
        // Missing members, members of non-containers, numeric-looking keys, empty containers.
        "m = {a: 1}; x = 5; a = [1]; r = [m.nothere, m.x, m['x'], m.a, nothere.k, nothere[0], m.nothere.deeper, "
        "a[4], a.k, a['0']]; [r, m, a]",
        "nothere.k = 1; nothere2[0] = 2; m = {}; m.a.b = 3; m.c[0] = 4; [nothere, nothere2, m]",
        "s = 'str'; n = 5; t = true; u = null; r = [s.k, n.k, s[0], n[0], t.x, u.x, u[0], s['length'], n['0']]; "
        "s.k = 1; n[0] = 2; t.x = 3; [r, s, n, t]",
        "m = {}; m['0'] = 'zero'; m['1'] = 'one'; m[0] = 'int'; m['01'] = 'lead'; a = [1, 2]; a['0'] = 5; "
        "a['x'] = 1; a['1'] += 1; r = [m['0'], m[0], m['01'], m[1], m['1'], a[0], a['0'], a['1'], a[1]]; [m, a, r]",
        "a = []; s = ''; t = 'abc'; m = {}; r = [a[0], s[0], t[0], t[2], t[5], m[0], m['']]; a[0] = 1; m[0] = 2; "
        "t[0] = 'x'; [r, a, m, t]",
        // Aliasing: containers shared, scalars copied, through members and elements.
        "a = [1, 2]; b = a; b[0] = 9; m = {l: a}; m.l[1] = 8; c = m.l; c.push(3); x = {}; y = x; y.k = 1; "
        "z = m.l[0]; z = 100; v = {n: 1}; w = v.n; w++; v.n += 5; [a, b, m, x, y, z, v, w]",
        "m = {}; k = [1]; m.k = k; k.push(2); n = m.k; n[0] = 'changed'; p = {q: {r: 1}}; s = p.q; s.r = 2; "
        "t = p.q.r; t = 3; u = [[0]]; w = u[0]; w[0] = 5; m.k = 'scalar'; [m, k, n, p, s, t, u, w]",
        // In functions and loops (the condition evaluated again for writing), as methods' members.
        "function f(o) { o.count += 1; o.items[0] = o.count; return o.items[0]; } o = {count: 0, items: [0]}; "
        "r = 0; for (i = 0; i < 5; ++i) { r += f(o); } m = {n: 0, a: [0]}; while (m.n < 3) { m.n++; } "
        "while (m.a[0] < 2) { m.a[0] += 1; } do { m.n--; } while (m['n'] > 1); [o, r, m]",
        "function mk() { return {a: [1, 2], b: {c: 'd'}}; } r = [mk().a, mk().a[1], mk().b.c, mk().b['c']]; "
        "function g(p) { if (p.a[0]) { return p.a[0]; } return p.b; } r2 = [r, g({a: [3]}), g({a: [0], b: 'bee'})]; r2",
        "m = {k: 2, f: function(x) { return x + this.k; }}; g = m.f; r = [m.f(1), m['f'](2), g(3)]; [r, m.k]",
        "m = {a: [{b: [1, {c: 2}]}]}; m.a[0].b[1].c *= 10; m.a[0].b[0] -= 1; r = m.a[0]['b'][1]['c']; "
        "m.a[0].b[2] = m.a[0].b[1]; m.a[0].b[2].c = 'shared'; [m, r]",
        "r = [nothere.a, m.b.c.d, a[9], s[1].x]; m = {}; a = []; s = ''; r2 = [m.b.c, a[9].x, s[1][0]]; [r, r2]",
        deepMembers(40),
        deepMembers(120),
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
        // Built-in calls: their arguments and receivers evaluated once each, in the order of the
        // tree walk (arguments first), in both forms (receiver or first argument).
        "n = []; function c(v) { n.push(v); return v; } r = [abs(c(-3)), c('a,b').indexOf(c(',')), "
        "c([3, 1]).pop(), substr(c('hello'), c(1), c(2)), c('hey').substr(c(1)), keys(c({a: 1, b: 2})), "
        "c({z: 0}).keys(), sqrt(c(16)), toUpperCase(c('q') + c('r'))]; [r, n]",
        "function f(a) { var t = []; for (var k = 0; k < 3; ++k) { t.push(abs(a - k)); t.push(toString(k) + 'x'); "
        "t.push([k, 'y'].stringify()); } return t; } r = [f(1), f(-1)]; r",
        // Built-ins that fail: wrong types, missing or unresolved arguments and receivers (the call
        // then has no value), extra arguments, bare names without parentheses.
        "q = 7; r = [abs('x'), substr(5), keys(3), toUpperCase({}), sqrt([1]), q.pop()]; r",
        "r = [abs(1, 2, 3), indexOf('a')]; r",
        "r = [indexOf()]; r",
        "n = 0; function c(v) { n++; return v; } r = [abs(nothere), abs(c(1), nothere, c(2)), nothere.keys(), "
        "stringify(1 - {}), c(nothere).substr(c(1)), nothere.toUpperCase(c(1))]; [r, n]",
        "x = keys; y = stringify; r = [typeof x, typeof y, abs, x]; r",
        // stringify of nested data, and of values that share containers.
        "a = [1, 'two', 3.5]; m = {a: a, b: {c: [true, null, undefined, {}, []], d: 'q\"x'}, e: a}; "
        "r = [stringify(m), m.stringify(), stringify([m, [a, [a]]]), stringify('s'), stringify(1)]; r",
        // Map members named like built-ins are the members (read, written, called as built-ins when
        // written with parentheses); other values get the built-in.
        "m = {keys: 'mine', length: 3, push: 'p', stringify: 1}; r = [m.keys, m.length, m.push, m.stringify, "
        "m.keys(), keys(m), m.abs, length(m)]; m.keys = 'new'; m.pop = 2; [r, m]",
        "m = {}; a = [1]; r = [m.keys, a.keys, 'str'.toUpperCase, m.keys()]; m.keys = 1; r2 = m.keys; [r, r2, m]",
        // eval: variables made in the caller's scope, results, script errors inside, evaluation
        // that runs loops (suspending in the stepwise runs) and calls.
        "r = [eval('x = 1; x + 1'), x, eval('1 +'), eval(5), eval('for (j = 0; j < 4; ++j) { s = j * 2; } s'), j]; r",
        "function f(p) { eval('var loc = p * 2'); eval('glob = loc + 1'); return [loc, eval('loc + glob')]; } "
        "r = [f(1), f(5), glob, typeof loc]; r",
        "function g(n) { return n < 1 ? 0 : n + g(n - 1); } t = []; for (i = 0; i < 3; ++i) { "
        "t.push(eval('g(' + i + ' + 2)')); } t",
        // reference read as a value, and written through.
        "a = [1, 2]; x = 5; r = [reference(x), reference(a[0]), reference(nothere)]; reference(a) = 7; [r, a, x]",
        // Returns of values that are not expressions: scalars, undefined, functions, literals of
        // computed members (scalars copied, containers shared, named functions defined), nested
        // literals, from functions, loops and branches, kept wrapped through the enclosing lists.
        "function z() { return 0; } function u() { return undefined; } function s() { return 'txt'; } "
        "function n() { return null; } a = z(); a++; r = [z(), a, u(), s(), n(), typeof u()]; r",
        "function pair(a, b) { return [a, b]; } function rec(k, v) { return {k: k, v: v, n: 1}; } x = 1; "
        "p = pair(x, [x]); p[0] = 5; p[1].push(2); q = rec('a', p); q.v[0] = 'shared'; r = [p, q, x, pair()]; r",
        "function f(n) { for (var i = 0; i < 5; ++i) { if (i == n) { return [i, i * 2, 'at ' + i]; } } "
        "return {none: n}; } r = [f(2), f(9), f(0)]; r",
        "function g(x) { if (x) { return [x, {}]; } else { return [[x], [1, [2]], {m: {k: x}}]; } } r = [g(1), g(0)]; r",
        "function h() { return function named(y) { return y * 3; }; } function k() { return [function(q) { return q; }, "
        "function kept() { return 7; }]; } r = [h()(2), named(3), k()[0](4), kept()]; r",
        "i = 0; while (true) { i++; if (i > 2) { return [i, 'out']; } } ",
        "function w() { var t = 1; while (t < 100) { t *= 3; if (t > 20) return {t: t, big: true}; } return 0; } "
        "r = [w(), w()]; r",
        "function c(v) { calls.push(v); return v; } function m() { return [c(1), c('two'), {a: c(3)}]; } "
        "calls = []; r = [m(), calls]; r",
        // Returns without a value (`return;` returns undefined): in functions, loops, branches,
        // methods, at the top level and inside eval.
        "function g(n) { for (var k = 0; k < 5; ++k) { if (k == n) { return; } t = k; } return; } "
        "t = -1; r = [g(2), t, typeof g(0), g(9), t]; r",
        "m = {n: 0, stop: function () { this.n++; return; }}; function w() { while (true) { m.stop(); "
        "if (m.n > 2) return; } } r = [w(), m.n, m.stop(), m.n]; r",
        "x = 1; if (x) { return; } x = 2",
        "i = 0; while (true) { i++; if (i > 2) { return; } } ",
        "r = [eval('1; return; 2'), eval('return;'), eval('for (k = 0; k < 3; ++k) { if (k == 1) return; } 5'), k]; r",
        // A return whose operand is a return (one return), returns as members of a returned
        // literal, and returns read for writing: a loop's condition evaluated again, a member's
        // container and an element's index looked up for writing, and other operators read for
        // writing (as the loop's condition evaluated again looks its operands up).
        "function g() { return (return 5); } function h(v) { x = 1; return return [v, x]; } r = [g(), h(2)]; r",
        "function g(v) { x = 1; if (v) { return [1, [return 2], {k: [return v]}, return [v, [x]]]; } return x; } "
        "r = [g(3), g(0)]; r",
        "function g(n) { var i = 0; while (return n) { i++; if (i > 2) break; } return i; } "
        "function h(n) { var i = 0; do { i++; } while ((return i) < n); return i; } r = [g(1), g(0), h(3)]; r",
        "function g() { m = {}; (return m).k = 1; n = {}; n[return 'k'] = 2; return [m, n]; } r = g(); r",
        "n = 0; while ((n++, n < 3)) { } m = 5; do { m--; } while (-m < -2 && !(--m < 0)); a = [0]; i = 0; "
        "while (a[i++] < 1) { a[0]++; i = 0; } [n, m, a, i]",
        // Returns of nested literals: members evaluated once each and in order, scalars copied and
        // containers shared (seen through later writes), named functions defined, from loops,
        // nested calls, methods, branches, at the top level and inside eval.
        "function f(x) { return [x, [x, {k: x, l: [x + 1]}], {}, {m: {n: [x]}}]; } a = f(1); b = f(1); "
        "a[1][1].l.push(3); b[1][0] = 'b'; r = [a, b, f(2)[3].m.n]; r",
        "c = 0; function n() { c++; return c; } function f() { return {a: n(), b: [n(), {c: n()}, [n(), [n()]]], "
        "d: n()}; } r = [f(), c]; r",
        "inner = [1]; m = {k: 2}; function f() { s = 'str'; return [[inner, m], {i: inner, s: s}, [s]]; } p = f(); "
        "p[0][0].push(2); p[1].i.push(3); p[1].s += '!'; p[2][0] = 'x'; m.k = 3; [p, inner, m, s]",
        "function f(n) { for (var i = 0; i < 5; ++i) { if (i == n) { return [[i], {at: [i, i * 2]}]; } } "
        "return {none: {n: [n]}}; } r = [f(2), f(9)]; r",
        "function g(x) { if (x) { return [x, [function named(y) { return y * 3; }, function (q) { return q; }]]; } "
        "return {f: {h: function kept() { return 7; }}}; } r = [g(1)[1][1](4), named(3), g(0).f.h(), kept()]; r",
        "function inner(v) { return [v, [v * 2]]; } function outer(v) { return [inner(v), {o: inner(v + 1)}]; } "
        "m = {k: 5, mk: function (d) { return {k: [this.k, [d]], again: [this.mk2()]}; }, "
        "mk2: function () { return [[this.k]]; }}; r = [outer(1), m.mk(2)]; r",
        "x = 1; for (i = 0; i < 3; ++i) { if (i == 2) { return [i, [x, {i: [i]}]]; } } ",
        "r = [eval('x = 2; return [x, [x + 1, {y: [x]}]]'), eval('if (1) { return {a: {b: 1}}; } 5'), x]; r",
        "function f() { return [1, [nothere, 'x' - 1], {k: {j: nothere2.k}}, [missing++]]; } r = [f(), missing]; r",
        // A call's empty argument slots are no arguments.
        "function f(a, b, c) { return [a, b, c, arguments]; } m = {f: function (a, b) { return [a, b, this.k]; }, "
        "k: 1}; r = [f(1,,2), f(,2), f(1,), f(,), m.f(3,,4), abs(-1,,2), [5].push(,6)]; r",
        // A loop of the root that calls a function with loops of its own: each frame's names are
        // cached by its own program.
        "function f(a, b, c, d) { var t = 0; for (var k = 0; k < 3; ++k) { t += a + b + c + d + k; } return t; } "
        "s = 0; for (i = 0; i < 3; ++i) { s += f(i, 1, 2, 3); } s",
        // Loops whose operators and stores need no new node (a comparison or a sum made in the
        // node of the iteration before, a number stored in the variable's own node, the last value
        // of a list taken as it is), and where they must make one: a variable that something else
        // holds (an operand still to be added, an assignment's value, the arguments, a container),
        // Int overflow into Float, Int and Float mixed, NaN, text, a caller's variable.
        "s = 9223372036854775805; f = 9007199254740990; for (i = 0; i < 4; ++i) { s += 1; f = f + 1; } "
        "[s, f, typeof s]",
        "s = 0; t = 1; for (i = 0; i < 5; ++i) { s += 0.5; t = t * 1.5; u = t - s; v = 2.5 + i; } [s, t, u, v]",
        "s = 1; n = 0 / 0; c = 0; for (i = 0; i < 4; ++i) { s = s / 0 + i; if (n < i) { c += 100; } "
        "if (i < n + 1) { c += 1; } c += i <= 2; } [s, n, c]",
        "s = 0; for (i = 0; i < 4; ++i) { s += 'a'; t = i; t = 'b' + t; t = i * 2; u = 'x'; u = i + 1; } [s, t, u]",
        "s = 1; r = []; for (i = 0; i < 4; ++i) { t = s + (s += i); r.push(t); q = (s += 1); q++; w = [s, s += 1]; "
        "x = (s = s + 1) + s; } [s, t, q, w, x, r]",
        "function f(x) { for (k = 0; k < 3; ++k) { x += 1; } return [x, arguments]; } r = f(5); r",
        "g = 1; function inc() { for (k = 0; k < 3; ++k) { g += k; g = g * 2; } return g; } r = [inc(), g]; r",
        "m = {v: 1}; a = [2]; for (i = 0; i < 3; ++i) { v = m.v; v += i; m.v += v; e = a[0]; e = e + i; a[0] = e; "
        "a.push(e); } [m, a, v, e]",
        "b = 0; for (i = 0; i < 6; ++i) { c = i < 3; b += c ? 1 : 0; d = (i, i + 1); x = i > 2 && i < 5; y = c; } "
        "[b, c, d, x, y]",
        "i = 0; s = 0; while (i < 3.5) { s += i; i = i + 0.5; } j = 0; while (j < '3') { j++; } k = 10; "
        "do { k -= 3; } while (k > 0.5); [i, s, j, k]",
        "function sum(n) { var t = 0; for (var k = 0; k < n; ++k) { t += k; } return t; } r = 0; "
        "for (i = 0; i < 4; ++i) { r = r + sum(i); } [r, sum(5)]",
        "r = []; for (i = 0; i < 9; ++i) { a = i++; b = (1, ++i); c = --i; r.push([a, b, c, i--]); d = (i, ++i); "
        "e = [i++, ++i, (i, i)]; f = i; f++; } [r, d, e, f, i]",
        "m = {}; r = []; for (i = 0; i < 5; ++i) { k = 'key' + i; m[k] = i; m['k' + i + 'x'] = 'v' + (i * 1.5); "
        "r.push(true + i, null + i, 'a text too long to be kept in the node ' + i, 'q' - i, [i] + 'z'); s = 'p' + i; "
        "s += 'q'; t = s + s; } [m, r, s, t, k]",
        "function up(n) { var k = 0; while (k < n) { ++k; if (k > 2) { return k++ + up(n - 1); } } return k; } "
        "r = []; for (i = 0; i < 4; ++i) { r.push(up(i)); } r",
        // Operators over every pair of Bool, Int and Float values at the edges (Int overflow into
        // Float, Int and Float mixed, zero divisors), beside values they do not take at once (text,
        // null, undefined, NaN, a container), each repeated by a loop so that its result is made in
        // the node of the iteration before, whatever type that held.
        "v = [true, false, 0, 1, -3, 2.5, -0.5, 9223372036854775807, -9223372036854775807, 9007199254740993, 'a', "
        "'2', null, undefined, 0 / 0, [1]]; r = []; for (i = 0; i < 16; ++i) { for (j = 0; j < 16; ++j) { "
        "a = v[i]; b = v[j]; r.push([a + b, a - b, a * b, a / b]); } } r",
        "v = [true, false, 0, 1, -3, 2.5, 1.5, 9223372036854775807, 9223372036854775806, 'a', '1', null, undefined, "
        "0 / 0]; r = []; for (i = 0; i < 14; ++i) { for (j = 0; j < 14; ++j) { a = v[i]; b = v[j]; "
        "r.push([a < b, a <= b, a > b, a >= b, a == b, a != b, a === b, a !== b]); } } r",
        "v = [true, false, 0, 7, -2.5, 9223372036854775807, -9223372036854775807, 'a', '3', null, undefined, "
        "0 / 0]; r = []; for (i = 0; i < 12; ++i) { a = v[i]; b = a; c = a; d = a; "
        "r.push([-a, +a, !a, ~a, typeof a, a++, a, ++b, b, c--, c, --d, d, typeof d]); } r",
        "r = []; for (i = 0; i < 8; ++i) { v = i < 3 ? 'a text longer than a node keeps ' + i : (i < 5 ? i * 0.5 : i > 6); "
        "w = v + 1; x = (i > 2) + (i > 4); y = i == 3; z = -v; q = !v; u = v; u++; r.push([w, x, y, z, q, u]); } "
        "[r, v, w, x, y, z, q, u]",
        "s = true; t = 0.5; n = -9223372036854775807; for (i = 0; i < 6; ++i) { s += true; t *= -3; n -= 1; "
        "d = i / (i - 3); e = -i / 0; f = (i - 3) / -2; b = i > 2 == true; } [s, t, n, d, e, f, b]",
        // Conditions of branches made of one operator, over values it takes at once or not (at the
        // same place in turn), in a function called again and again and in a loop, with ++ and --
        // between them (which take the node a condition was made in).
        "function pick(a, b) { if (a < b) { return a - b ? 'less' : 'zero'; } return a * b ? (a == b ? 'same' : 'more') "
        ": 'none'; } v = [1, 2, 0, 2.5, true, false, 'a', '3', null, undefined, 0 / 0, [1], -1]; r = []; c = 0; "
        "for (i = 0; i < 13; ++i) { for (j = 0; j < 13; ++j) { r.push(pick(v[i], v[j])); if (v[i] - v[j]) { c++; } "
        "else { c--; } k = v[j] >= 1 ? ++c : c--; } } [r, c, k]",
        "function f(x, y) { return [x + y, x - y, x * y, x / y, x < y, x == y, -x, !y, x++, --y, x, y]; } "
        "r = [f(1, 2), f(true, false), f(2.5, true), f(9223372036854775807, -1), f(0, 0), f('a', 1), f(null, 1)]; r",
        // Calls without arguments: recursion, `this` and `arguments` unbound, a function held in a
        // variable, names that hold no function or nothing.
        "c = 0; function down() { c++; if (c < 20) { return down() + 1; } return 0; } "
        "function bare() { return [typeof this, typeof arguments]; } f = function () { return c * 2; }; v = 3; "
        "r = [down(), c, bare(), f(), v(), nothere(), typeof nothere()]; r",
        // Methods: `this` is the receiver (a container shared, so the method writes the caller's),
        // a receiver that is itself a call, a method read into a variable and called bare.
        "m = {k: 2, get: function () { return this.k; }, add: function (x) { this.k += x; return this; }, "
        "me: function () { return [this.k, arguments]; }}; g = m.get; "
        "r = [m.get(), m.add(3).get(), m.k, m.me(), m.me(1, 'b'), m['get'](), g()]; [r, m]",
        // The arguments are evaluated before the receiver, each once; the receiver once; an
        // argument that does not resolve leaves the receiver unevaluated.
        "log = []; function arg(v) { log.push('a' + v); return v; } "
        "function mk() { log.push('r'); return {f: function (x, y) { return [x, y]; }, v: length(log)}; } "
        "r = [mk().f(arg(1), arg(2)), mk().v, mk().g(arg(3)), mk().f(nothere), mk().f()]; [r, log]",
        // A receiver written before a function that is not its member: the first parameter, and
        // `this`; receivers that are no maps.
        "function first(a) { return a; } function two(a, b) { return [a, b, this, arguments]; } s = 'str'; n = 5; "
        "a = [1, 2]; r = [s.first(), n.two(7), a.two(), a.first(9), s.nothere(1), a.length, a.two(a.length)]; r",
        // A member that holds no function, and a missing member: the scope chain's function of
        // that name, called with the receiver first, else none.
        "m = {x: 5, s: 'str', a: [1], k2: null}; function x(v, w) { return ['scope x', v, w]; } "
        "function k2(p) { return typeof p; } r = [m.x(1), m.s(), m.a(2), m.k2(), m.nothere(), m.nothere(1, 2)]; "
        "[r, m]",
        // Nested receivers, by name and by key, and a missing one in the middle of the chain.
        "o = {inner: {g: function (a, b) { return a + b + this.z; }, z: 10, deeper: {h: function () { "
        "return [this.w, typeof this.h]; }, w: 'w'}}}; r = [o.inner.g(1, 2), o.inner.deeper.h(), o['inner'].g(3, 4), "
        "o.inner['deeper'].h(), o.inner.nothere.g(1), o.nothere.h()]; r",
        // The callee's name found by a caller's frame: a function made there after its bindings,
        // a local, a parameter, one that eval made; the root's function replaced in a recursion.
        "function g() { return 'root g'; } function inner() { return [g(), h(), typeof k]; } "
        "function mid(f) { h = function () { return 'mid h'; }; var g = function () { return 'mid g'; }; "
        "return [inner(), f(1), deeper()]; } function deeper() { eval('k = function () { return 1; }'); "
        "return [k(), h(), g()]; } function inc(x) { return x + 1; } r = [mid(inc), typeof h, g()]; "
        "function rr(n) { if (n == 0) { g = function () { return 'new g'; }; return g(); } "
        "return [g(), rr(n - 1), g()]; } q = [r, rr(3), g()]; q",
        // Methods whose bodies suspend (their loops end a step), call other methods and recurse.
        "m = {n: 0, run: function (k) { var t = 0; for (var i = 0; i < k; ++i) { t += i; this.n++; } return t; }, "
        "twice: function (k) { return this.run(k) + this.run(k); }, fact: function (n) { "
        "return n < 2 ? 1 : n * this.fact(n - 1); }, ev: function () { eval('made = this.n'); return made; }}; "
        "r = [m.run(4), m.twice(3), m.n, m.fact(8), m.ev(), made]; r",
        // Operands read at once (a name or a literal each, operators, "+" chains of up to four, an
        // assignment's target), and where a read is not a plain scalar or not there, so that the
        // operands take their own steps: undefined, text, containers, functions, a value that
        // another variable holds, Int overflow into Float, a Float, NaN.
        "s = 0; t = 0; u = ''; for (i = 0; i < 5; ++i) { s = s + i; t = i + s + 1 + t; u = u + i + 'x'; c = i < s; "
        "d = s >= i; e = i == 2; f = 'p' + i; g = i + 0.5 + s; } [s, t, u, c, d, e, f, g]",
        "s = 9223372036854775800; f = 1.5; for (i = 0; i < 5; ++i) { s = s + i; f = f + i; g = f < s; h = i - f; "
        "k = s - i; } [s, f, g, h, k, typeof s]",
        "r = []; for (i = 0; i < 4; ++i) { r.push(nothere < i, i < nothere, i + nothere, nothere + i + 1, "
        "undefined + i, null < i, i + 1 + 2 + 3 + 4, (i, 1, 2)); i; nothere; } [r, nothere]",
        "a = [1]; m = {k: 1}; fn = function () { return 1; }; s = 'q'; r = []; for (i = 0; i < 3; ++i) { "
        "r.push(a + i, i + a, m + i, a < i, fn + i, s + i + s, s < i, i + a + m); } [r, a, m, s]",
        "s = 0; t = 0; for (i = 0; i < 4; ++i) { t = s; s = s + 1; u = s; s += i; v = [s, t, u]; } [s, t, u, v]",
        "q = 0 / 0; x = 0; for (i = 0; i < 3; ++i) { x = x + q; y = q < i; z = i < q; w = q + i + q; } [x, y, z, w]",
        // A loop's variables changed by eval inside it: made text, a container, a function's local, gone.
        "s = 0; r = []; for (i = 0; i < 6; ++i) { s = s + i; r.push(s < i, i + s); "
        "if (i == 1) { eval('s = \"t\"'); } if (i == 3) { eval('s = [1]'); } if (i == 4) { eval('s = 2'); } } [s, r]",
        "function f() { var t = 0; for (var k = 0; k < 5; ++k) { t = t + k; if (k == 2) { eval('var t = \"e\"'); } "
        "if (k == 3) { eval('k = k + 0.5'); } } return [t, k]; } r = [f(), typeof t, typeof k]; r",
        "x = 1; r = []; for (i = 0; i < 4; ++i) { r.push(x + i, x < i); if (i == 1) { eval('delete x'); } "
        "if (i == 2) { eval('x = undefined'); } } [r, typeof x]",
        "a = [1]; m = {}; s = 'x'; b = true; f = 2.5; r = []; for (i = 0; i < 3; ++i) { r.push(++a, m++, ++s, s--, "
        "++b, f++, --f, ++nothere, -i, !i, typeof s); } [r, a, m, s, b, f]",
        // Computed callees: the arguments evaluated before the callee, each once; the callee once;
        // an argument that does not resolve leaves the callee unevaluated; no `this` but the first
        // argument.
        "log = []; function arg(v) { log.push('a' + v); return v; } function pick(k) { log.push('c' + k); "
        "return k == 1 ? function (x, y) { return [x, y, typeof this, arguments]; } : k; } "
        "r = [pick(1)(arg(1), arg(2)), pick(2)(arg(3)), pick(1)(), pick(1)(nothere, arg(5)), pick(nothere)(arg(4)), "
        "pick(1)(arg(6))(arg(7))]; [r, log]",
        // Callees that are no functions, missing members and elements, by key, index and ternary.
        "m = {f: function (a) { return a * 2; }, v: 5, s: 'str', a: [function () { return 'in array'; }]}; "
        "h = [function () { return 'h0'; }, 3]; c = 0; "
        "r = [m['f'](2), m['v'](1), m['s'](), m['nothere'](1), h[0](), h[1](), h[5](), m.a[0](), nothere(1)(2), "
        "(1 + 2)(4), h[c++](c), (c > 0 ? m.f : h[0])(c++), (c > 9 ? m.f : h[0])(c), c, m.v(1)(2)]; r",
        // Methods read out and called through a computed callee: `this` is the first argument.
        "m = {k: 2, get: function () { return [typeof this, this]; }, me: function (x) { return this; }}; "
        "g = [m.get, m.me]; r = [m['get'](), g[0](), g[0](7), (true ? m.get : 0)(m), g[1](), g[1](m)['k'], "
        "m['me'](1), [m][0].get()]; r",
        // Recursion through computed callees, and the callee reading and writing its caller's locals.
        "fs = {}; fs['fact'] = function (n) { return n < 2 ? 1 : n * fs['fact'](n - 1); }; "
        "t = [function (n) { return n == 0 ? 0 : n + t[0](n - 1); }]; "
        "function outer() { var x = 'outer x'; return [get[0](), x]; } get = [function () { x = x + '!'; return x; }]; "
        "x = 'root'; r = [fs['fact'](10), t[0](40), outer(), x, get[0]()]; r",
        // Built-ins reached through a computed callee, and callees that are their results.
        "a = [1, 2]; r = [a['length'](), a['push'](3), 'abc'['length'](), abs(-2)(1), a.pop()(), "
        "length('abc')(1), a['pop'](), a, keys({q: 1})[0](2)]; r",
        // Suspension in the callee expression (a loop in it) and in the body, and a computed callee
        // in a loop, whose argument fails in one iteration.
        "function slow(k) { var t = 0; for (var i = 0; i < k; ++i) { t += i; } "
        "return function (x) { var s = 0; for (var j = 0; j < x; ++j) { s += j; } return [t, s, x]; }; } "
        "r = [slow(4)(5), slow(2)(slow(3)(2)[1]), [slow][0](3)(3)]; "
        "fs = [function (a, b) { return [a, b]; }, 3, function () { return arguments; }]; q = []; "
        "for (i = 0; i < 3; ++i) { q.push(fs[i](i, i == 1 ? nothere : i)); } [r, q]",
        // Calls read for writing: members and elements written through a call's value, by name, as
        // a method, through a computed callee, with a computed index; each call made once; a call
        // whose body suspends; a callee that is no function; a missing function.
        "log = []; m = {k: {}}; function get() { log.push('g'); return m; } function arr() { log.push('a'); "
        "return [m.k]; } function k() { log.push('k'); return 'idx'; } function mk() { return {a: 1}; } "
        "function slow() { for (var i = 0; i < 3; ++i) { log.push(i); } return m; } "
        "o = {f: function () { log.push('o'); return this; }}; fs = [get]; c = 0; "
        "get().x = 1; get()['y'] = 2; get().y += 2; arr()[0].z = 3; o.f().w = 4; fs[0]().v = 5; fs[c++]().u = 6; "
        "get().k.n = 1; get().k.n++; m[k()] = 1; m[k()] += 2; mk().b = 2; slow().s = 9; nothere().q = 7; "
        "fs[0]()(1).p = 8; o['f']().t = [get().x]; r = [m, o, log, c]; r",
        // Conditionals read for writing: the branch taken written through, a condition that
        // fails, a branch that is no container, nested conditionals, one inside a function whose
        // branch returns.
        "a = {}; b = {}; c = 0; (c ? a : b).k = 1; (c + 1 ? a : b).k = 2; (nothere ? a : b).j = 3; "
        "(c ? a : 5).m = 4; (c ? a : (c ? a : b)).n = 5; (true ? a : b)['q'] += 1; "
        "function g(x) { (x ? a : b).z = x; return [x ? a : b]; } r = [g(1), g(0), a, b, c]; r",
        // Assignments read for writing: written through, a target that is no lvalue, a value
        // that is no container, one incremented, loop conditions that assign.
        "a = {}; b = {}; (x = a).k = 1; (y = [b])[0].j = 2; (z = (q = a)).q = 3; (w = 5).m = 4; (a.s = {}).t = 5; "
        "(a['u'] = {}).v = 6; (a.n = 1)++; (a.p = nothere).e = 1; t = 0; while ((t = t + 1) < 3) { } d = 0; "
        "do { } while ((d += 1) < 4 && (e = d)); r = [a, b, x, y, z, w, t, d, e]; r",
        // Returns that end their call from statement lists, branches, blocks and loops: the value
        // of each kind changed in place through the call's value afterwards shows whether the
        // call gave the variable's own node or a copy (as many copies as lists the return ends).
        "function r0() { return v; } function r1() { 0; return v; } function r2() { { 0; return v; } } "
        "function r3() { if (v) { 0; return v; } 1 } function r4() { while (true) { { 5; return v; } } } "
        "function r5() { 0; { 1; { 2; return v; } } } function r6() { if (v) return v; 1 } "
        "function r7() { do { if (1) { return v; } else { 2 } } while (1); } function r8() { return (0, v); } "
        "function r9() { if (v) { return v; } } fs = [r0, r1, r2, r3, r4, r5, r6, r7, r8, r9]; out = []; "
        "for (t = 0; t < 5; ++t) { w = []; for (j = 0; j < length(fs); ++j) { v = [1, 2.5, true, 0, 'ab'][t]; "
        "fs[j]()++; w.push(v); } out.push(w); } v = 1; r0()++; r1()++; r6()++; r9()++; out.push(v); out",
        "function c0() { return v; } function c1() { 0; return v; } function c2() { if (v) { { 1; return v; } } } "
        "function c3() { while (1) { 0; return v; } } v = [1]; c0().push(0); c1().push(1); c2().push(2); "
        "c3().push(3); a = v; v = {}; c0().k0 = 0; c1().k1 = 1; c2().k2 = 2; c3().k3 = 3; x = c1(); x.j = 4; "
        "y = c2(); y = 5; [a, v, x, y]",
        "function lit(n) { 0; if (n) { return [n, {k: n}]; } return {n: [n]}; } p = lit(1); p[1].k = 5; q = lit(0); "
        "q.n.push(1); lit(2)[0] = 3; [p, q, lit(2), lit(0)]",
        // Returns of what is no plain value: nothing, undefined, null, a function (named or not),
        // a call's value, a break, a return read in place, values that fail.
        "function u0() { return; } function u1() { 1; return; } function u2(x) { if (x) { return; } return undefined; } "
        "function u3() { 0; return null; } function fn() { 0; return function (a) { return a * 2; }; } "
        "function nm() { if (1) { 1; return function inner(b) { return b + 1; }; } } function cl(n) { 0; return u3(); } "
        "function br() { 0; return break; } function rr(n) { 0; return (return n + 1); } "
        "r = [u0(), u1(), u2(1), u2(0), u3(), fn()(3), nm()(4), typeof inner, cl(), br(), rr(1)]; r",
        "function e1() { 0; return 'x' - 1; } function e2(m) { if (m) { return m * 2; } } function e3() { 1; return nothere; } "
        "function e4() { 0; return nothere(); } function e5(m) { 0; { return m.k.j; } } "
        "r = [e1(), e2({}), e3(), e4(), e5({}), e5(1)]; r",
        // An if without else gives undefined when its condition is false, its branch's value
        // else; as a function's last statement, in a list, at the top level.
        "function g(x) { if (x) 5 } function h(x) { 0; if (x) { 'yes' } } function k(x) { if (x) { 1; 'two' } 3; } "
        "r = [g(1), g(0), h(1), h(0), k(1), k(0)]; z = 0; if (z) 3; r",
        "x = 2; if (x > 5) { 'big' }",
        "x = 2; 1; if (x > 1) { 'small' }",
        // Returns at the top level end the run with their value; a return inside a top-level loop,
        // a branch, a block.
        "x = 1; if (x) { return x + 1; } 5",
        "for (i = 0; i < 5; ++i) { if (i == 3) return i; } 9",
        "s = 'ab'; { 0; { return s; } } 1",
        "return [1, {k: 2}]; 3",
        // Returns in methods: `this`'s members returned as they are from a body that is one
        // statement, copied from one that is a list.
        "o = {k: 1, s: function () { return this.k; }, c: function () { 0; return this.k; }, "
        "i: function (x) { if (x) { return this.k; } 0; return [x, this.k]; }}; o.c()++; a = o.k; o.i(1)++; "
        "b = o.i(0); b[1]++; c = o.k; o.s()++; [a, b, c, o.k]",
        "function args(a) { 0; if (a) { return arguments; } return [this, a]; } m = {f: args, n: 1}; "
        "r = [args(1, 2), args(0), m.f(3), m.f(0)]; r[0].push(9); r[3][0].k = 1; t = m.f(0)[0].n; [r[0], r[2], m.k, t]",
        // Recursion whose calls return from branches, blocks and lists, and returns read inside
        // expressions of the caller.
        "function f1(n) { if (n < 2) { return n; } return f1(n - 1) + f1(n - 2); } "
        "function f2(n) { if (n < 2) return n; else { 0; return f2(n - 1) * 2; } } "
        "function f3(n) { while (n > 0) { if (n > 4) { return f3(n - 1) + 1; } n--; } return 0; } "
        "r = [f1(12), f2(6), f3(9), [f1(3), {k: f2(3)}], f1(4) + f2(2) * f3(3)]; r",
        "function lp(a) { for (i = 0; i < length(a); ++i) { if (a[i] > 1) { return a[i]; } } return a; } x = [1, 5]; "
        "y = lp(x); lp(x) += 1; lp([0]).push(7); z = lp(x); [x, y, z, i]",
        // A map keyed by its own text: the key evaluated for creating and again for writing.
        "m = {}; for (i = 0; i < 3; ++i) { m['k' + m] = i; } s = ''; s += [m]; r = [keys(m), length(s)]; r",
        // Values that operators compute, held without a node until something needs one: the
        // result of the run, conditions of branches and loops, operands of further operators, the
        // last values of lists and branches, values returned through folds and handed back by
        // calls, stored into variables (in place and not) and containers, handed to built-ins and
        // bound as arguments, `this` and `arguments`; Int and Float kept apart, whole results as
        // Int, overflow to Float, NaN, division by zero, truth values in arithmetic.
        "1 + 2",
        "x = 2; -x * 1.5",
        "r = [1 / 0, 0 / 0, -1 / 0, 1 / 0 + 1, 0.5 + 0.5, 1.5 - 0.5 === 1, 1 === 1.0 + 0, 2.5 * 2 == 5, "
        "9223372036854775807 + 1, -9223372036854775807 - 2, 3 / 2, 4 / 2, true + true, -true, !(true + 1), "
        "!(1 - 1), +(0.5 * 2), (1 < 2) + 1, (1 < 2) == true, (0 / 0) == (0 / 0), typeof (0 / 0), typeof (4 / 2)]; r",
        "x = 3; if (x * 2 - 6) { a = 1 } else { a = 2 } b = x - 3 ? 'y' : 'n'; c = 0; while (c * 2 < 7) { c++; } "
        "d = 0; do { d += 0.5; } while (d * d < 2); e = !(x - 3) ? -x : x; [a, b, c, d, e]",
        "function h(n) { return n > 0 ? n * 2 : -n; } function k(n) { for (;;) { if (n) { return n + 1; } n = 1.5; } } "
        "function w(n) { while (true) { return n * 2; } } function l(n) { 0; { return n - 1; } } "
        "r = [h(3), h(-2), h(0), k(0), k(2), w(2.5), l(1), h(1) + k(1) * w(1) - l(3)]; r",
        "a = (1 + 1, 2 * 3); b = (x = 2, x + 1); c = (x * 2, x - 5); d = [(1 < 2, 3 > 4), (x, -x)]; [a, b, c, d, x]",
        "function one() { return 1 + 0; } function half() { return 1 / 2; } r = [one() + one() + 'x', "
        "half() + half(), one() - half(), 'y' + one() * 2, one() < half(), [one() + one()]]; r",
        "s = 0; t = 0; for (i = 0; i < 5; ++i) { s = s + i; t = s * 2; u = -t; v = i / 2; w = v + v; } "
        "m = {k: 1}; e = m.k; e = e + 1; a = [1]; f = a[0]; f = f * 3; g = 1; h = g; g = g + 1; "
        "[s, t, u, v, w, m, e, a, f, g, h]",
        "a = []; a.push(1 + 1, 2 < 3, -(0.5 * 2), 1 / 0); m = {n: 2 * 3}; m.k = 5 - 1; m['j'] = m.n / 4; "
        "a[0] = a[0] * 10; r = [length(1 + 22), stringify(1 / 4), a, m, typeof (1 + 1)]; r",
        "function args() { return [this, arguments]; } "
        "function p(a, b) { a = a * 2; b++; return [a, b, this, arguments]; } "
        "r = [args(1 + 1, 2 * 3), args(1 < 2), p(1 + 2, 0.5 * 3), p(-1, !1), args(0 / 0)]; r",
        "i = 0; x = i++ + 1; y = -(i--); z = !(++i); f = 1.5; f++; g = -f; b = true; b++; n = !b; "
        "[i, x, y, z, f, g, b, n]",
        // A variable read as an operand while the other operand, an assignment or a callee changes
        // it: each read sees what the tree walk's read sees.
        "x = 1; a = x + (x = 5); x = 1; b = x + x++; x = 1; c = x++ + x; x = 1; d = (x = 3) + x; x = 1; "
        "e = x * (x += 2); "
        "[a, b, c, d, e, x]",
        "function g() { x++; return 1; } function s() { x = 10; return 2; } x = 1; a = x + g(); b = x * 1 + g() + x; "
        "c = s() + x; x = 1; d = x + s(); [a, b, c, d, x]",
        "function f(v) { x = 10; v++; return v + x; } function q(v) { x = x + v; return x; } x = 1; a = f(x); b = x; "
        "x = 1; c = q(x) + x; x = 2; d = [q(x + 1), x]; [a, b, c, d, x]",
        "function inc() { n++; return n; } n = 0; r = [n + inc(), inc() + n, n - inc() * 2, n]; "
        "k = 0; while (k + inc() < 10) { k++; } [r, n, k]",
        // Parameters bound from such values and held so by the call: read as operands, by name from
        // a callee, by eval and reference(), changed in place, copied, passed on, returned.
        "function f(n) { return g() + n * 2; } function g() { return n * 10; } r = [f(1 + 1), f(0.5 * 3), f(1 < 2)]; r",
        "function f(n) { n++; m = n + n; n += 1.5; return [m, n, -n, n - 1, arguments, this]; } "
        "r = [f(2 * 2), f(!0)]; r",
        "function f(a, b) { t = a; t++; return [eval('a + b'), a * b, t, a, length(reference('*', 'selectarray'))]; } "
        "r = [f(1 + 1, 0.5 * 3), f(1 / 0, 0 / 0)]; r",
        "function f(n, m) { return n < m ? f(n + 1, m) : [n, m - n, this, arguments]; } function id(v) { return v; } "
        "x = id(3 - 1); x++; r = [f(0, 2 + 1), f(1.5 + 0, 2), x, id(id(4 * 2)) + 1]; r",
        // Sums of two call results held without nodes: scalars of each kind, beside a string, an
        // array, a NaN, a failing call, an operand changed by the other call.
        "function v(x) { return x; } function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); } "
        "r = [fib(6), v(1) + v(2.5), v(true) + v(1), v(9223372036854775807) + v(1), v(1) + v(0 / 0), "
        "v(1 / 0) - v(1 / 0), v(2) * v(3), v(1) + v('a'), v('a') + v(1), v(1) + v([2]), v(1 < 2) + v(1 > 2)]; r",
        "function v(x) { return x; } function g() { n = n * 2; return n; } n = 3; "
        "r = [v(n + 0) + g(), g() + v(n + 0), v(1) + nothere(), nothere() + v(1), n]; r",
        "function pick(n, m) { if (n < m) return n; { return m; } } function lp(n) { while (n) { return n; } } "
        "function nest(n) { if (n > 0) { for (;;) { return n; } } return -n; } a = pick(1 + 1, 3 * 1); a++; "
        "r = [a, pick(5 - 1, 0.5 * 2), lp(2 * 3), lp(1 - 1), nest(2 + 0), nest(0 - 2), pick(1 < 2, 2 < 1)]; r",
        "function f() { for (i = 0; i < 3; ++i) { i * 2; } } function g(n) { while (n > 0) { n - 1; n--; } } "
        "r = 0; for (i = 0; i < 4; ++i) { r + i; } x = 0; while (x < 3) { x++; x * 0.5; } y = 0; "
        "do { -y; } while (++y < 2); "
        "[r, x, y, i, f(), g(2 + 1), 1 < 2]",
        // Lists whose first statement reads at once (a loop's body, a block, a conditional's
        // condition) entered from their start, and literal statements taken as the one before the
        // next: a break, a return, a failed statement or the end after them; `for` with missing
        // parts, bodies of one literal, nested loops, loops entered by do-while's jump.
        "s = 0; for (i = 0; i < 4; ++i) { s += i; 5; 'x'; } t = 0; for (; t < 3;) { t += 2; } "
        "for (j = 0; ; ++j) { 7; if (j > 2) break; } k = 0; for (; ; ) { k++; 1; if (k > 3) { 2; break; } } [s, t, j, k]",
        "for (i = 0; i < 3; ++i) 1; a = i; for (i = 0; i < 3; ++i) { 2 } b = i; for (i = 0; i < 2; ) { ; i++; } "
        "while (true) { 4; break; } n = 0; do { n += 2; 3; } while (n < 5); [a, b, i, n]",
        "function f() { for (i = 0; i < 3; ++i) { 'lit'; if (i == 1) { return 'r' + i; } 2; } } "
        "function g() { 1; 2.5; return; } function h(n) { while (n < 9) { n += 4; 'x'; } } "
        "function k() { for (;;) { 7; return 3; } } r = [f(), g(), h(1), k()]; r",
        "s = 0; for (i = 0; i < 3; ++i) { for (j = 0; j < 3; ++j) { s += j; 0; } 1; s *= 2; null; } "
        "x = 0; y = 0; while (x < 4) { x < 2 ? y++ : y--; x++; if (x + y > 3) { 8; } else { 9; } } [s, x, y]",
        "s = 0; for (i = 0; i < 3; ++i) { s += i; 'x'; s - nothere; true; s = s + missing2; 4; } [s, i]",
        "t = 0; for (i = 0; i < 5; ++i) { t += i; 1; if (i == 1) { eval('delete t'); t = 'a'; } "
        "if (i == 2) { eval('u = 3'); } u = i; 2; } [t, u, i]",
        // Pairs of two variables (or a variable and a number) in a loop whose values change kind:
        // texts, NaN, Bool, arrays, the largest Int.
        "a = 1; b = 2.5; r = []; for (i = 0; i < 6; ++i) { r.push(a + b, a + 1, true + a); x = a + b; "
        "if (i == 1) { a = 'x'; } if (i == 2) { b = 0 / 0; } if (i == 3) { a = true; b = [1]; } "
        "if (i == 4) { b = 9223372036854775807; a = 1; } } [r, x]",
        // Prefix and postfix operators on a variable in a loop whose value changes kind: Float,
        // Bool, text, NaN, array, the largest Int; a variable that a return left wrapped.
        "x = 1; r = []; for (i = 0; i < 8; ++i) { ++x; r.push(-x, !x, ~x, x++, --x, typeof x); "
        "if (i == 1) { x = 2.5; } if (i == 2) { x = true; } if (i == 3) { x = 'a'; } if (i == 4) { x = 0 / 0; } "
        "if (i == 5) { x = [1]; } if (i == 6) { x = 9223372036854775807; } } [r, x]",
        "function f() { for (k = 0; k < 3; ++k) { if (k == 1) { return k; } } } v = f(); w = 0; "
        "for (j = 0; j < 3; ++j) { v++; --w; } [v, w]",
        // Texts made by "+" short enough to be held without a node, and just too long: 10, 11 and
        // 12 bytes, multibyte characters at the bound, an empty text, NUL bytes.
        "e = '\\u00e9'; z = ''; n = 'a\\x00b'; r = []; for (i = 8; i < 11; ++i) { r.push('abcdefghi' + i, "
        "'abcdefghij' + i, 'abcd' + e + e + e, e + e + e + e + e + i, 'abcdefghi' + e, z + z, z + i, n + i, "
        "n + n, length(n + i), typeof('k' + i), length('abcdefghi' + i)); } r",
        // Such texts as keys of a map, written and read; compared; tested; in ++, - and !.
        "m = {}; for (i = 0; i < 12; ++i) { m['k' + i] = i; m['key-long-' + i] = -i; } t = 0; "
        "for (i = 0; i < 12; ++i) { t += m['k' + i] * 100 + m['key-long-' + i]; } [m, t, m['k' + 99]]",
        "r = []; z = ''; for (i = 0; i < 3; ++i) { r.push('k' + i == 'k1', 'k' + i < 'k1', 'k' + i != 'k' + 1, "
        "'k' + i === 'k1', ('k' + i) ? 1 : 2, (z + z) ? 3 : 4, ! ('k' + i), - ('1' + i), + ('' + i)); "
        "if (z + z) { r.push('no'); } while (z + i == 'x') { } u = 'k' + i; u++; r.push(u); } r",
        // A number of each kind after a text; texts after numbers and Bools.
        "x = [1, -1, 2.5, 0 / 0, -0.0, 0.1 + 0.2, 1e21, -9223372036854775807, true, null, [1], {a: 1}]; "
        "r = []; for (j = 0; j < length(x); ++j) { v = x[j]; r.push('v' + v, 'v=' + v + 'z', v + 'w', "
        "('' + v) + v); } r",
        // Held without a node, then stored into variables, containers, members and parameters, each
        // a copy that changes alone; passed on, returned, as "this" and "arguments".
        "a = 'k' + 1; b = a; b += 'x'; c = []; c.push('k' + 2); d = c[0]; d += 'y'; m = {}; m.x = 'q' + 3; "
        "e = m.x; e += '!'; c[1] = 'p' + 4; c[1] += '?'; function f(p) { p += 'z'; return p; } g = 'w' + 4; "
        "function h(s, t) { return [s + t, arguments, this, s]; } function k(i) { return 'r' + i; } "
        "r = [a, b, c, d, m, e, f('k' + 5), f(g), g, h('a' + 1, 'b' + 2), h('c' + 3, 4), k(1) + k(2), k(3)]; r",
        // A push of a value that holds itself through a reference: the copy goes too deep and
        // fails, wherever the timeslice ends while its levels unwind (the last store breaks the
        // cycle).
        "function mk() { var a = [1]; a.push(a); a.push(reference('a')); return a; } var t = mk(); t.push(t); "
        "r = [t.length, typeof t[3]]; t[2] = 0; r",
        // A runaway recursion, refused at the call-depth bound and unwound.
        "function f(n) { return f(n + 1); } r = f(0); 1",
        "function f(n) { if (n == 0) return 0; return f(n - 1); } r = [f(3000), f(20)]; r",
        // A value one level short of the nesting bound given one more level in a loop whose tree
        // lies one level deeper than the loop that built it.
        "x = 1; i = 0; while (i < 252) { x = [x]; i++ }; for (j = 0; j < 1; j++) { x = [x] }; 1",
        // A return read after a nesting too deep in its list (the text parses as a call, a block
        // and statements; found by fuzzing): it has no value, and fails its list.
        "functi/n mk() { var a = [1]; a.push(a); a.push(reference('a')); return a; } var t = mk(); t.push(t); "
        "x = t[3][0]; t[3].k = 1; t[2] = 0; [x]",
        "f(); { a = [1]; a.push(a); a.push(reference('a')); return a; } 5",
    };
    for (const std::string& script : scripts) {
        expectWhatTheTreeWalkGives(script);
    }
}
