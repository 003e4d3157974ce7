// Values that hold themselves, cycles of containers, the value node's setters and iterators, the
// bounds of one store and the round trips of data through their text.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ExpressionSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlData/VtlDataOM.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlParser/VtlValues/VtlBlockPool.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlLimits.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

class ValueReliability : public VtlTest::ExpressionTest {
protected:
    void TearDown() override
    {
        // A cycle left in a scope that went after its task ended waits for the next run.
        OMStored::collectCycles();
        Limits::reset();
        VtlTest::ExpressionTest::TearDown();
    }

};

// ---------------------------------------------------------------------------------------------
// Containers that hold themselves
// ---------------------------------------------------------------------------------------------

TEST_F(ValueReliability, SelfHoldingContainersBehaveLikeAnyOtherValue)
{
    expectCases({
        {"a = []; a.push(a); b = a.length; b", "1"},
        {"a = []; a.push(a); b = 'len ' + a.length; b", "\"len 1\""},
        {"a = []; a.push(a); n = 0; while (n < 3) n++; n", "3"},
        {"a = []; a.push(a); function f() { return 5; } f()", "5"},
        {"m = {}; m.self = m; m.n = 2; m.self.self.n", "2"},
        {"a = [1]; b = [a]; a.push(b); a[1][0][0]", "1"},
        {"a = []; a.push(a); typeof(a)", "\"object\""},
        {"a = []; a.push(a); s = 0; for (i = 0; i < 4; i++) s += i; s", "6"},
    });
    // Its text form and comparisons keep their bound, with the script error.
    EXPECT_EQ(scriptErrors(), "");
    evalText("a = []; a.push(a); t = stringify(a); 1");
    evalText("a = []; a.push(a); b = []; b.push(b); a == b");
    EXPECT_NE(scriptErrors().find("value nested too deeply"), std::string::npos) << scriptErrors();
}

// Each call leaves a container holding itself; all of it is reclaimed once the task ends, and
// while it runs the garbage stays bounded.
TEST_F(ValueReliability, CyclesOfContainersAreReclaimed)
{
    // The first evaluation makes state that lives as long as the process.
    evalText("function f() { var a = [1]; } f(); 1");
    const OMInt before = OMStored::getOMStoredCount();
    evalText("function f() { var a = []; a.push(a); var m = {}; m.a = [m, a]; } "
             "for (i = 0; i < 3000; i++) f(); 1");
    EXPECT_EQ(OMStored::getOMStoredCount(), before);
    // A cycle still reachable from a variable stays whole.
    OMScopePtr scope = OMScope::factory();
    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(node, "t = {name: 'root'}; c = {up: t}; t.kids = [c]; 1"));
    EXPECT_TRUE(EvalTask::call(node, scope, HandleReturnValue::UNWRAP));
    node = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(node, "t.kids[0].up.name"));
    IOMNodePtr result = EvalTask::call(node, scope, HandleReturnValue::UNWRAP);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->toString(), "\"root\"");
    result.reset();
    node.reset();
    scope.reset();
    OMStored::collectCycles();
    EXPECT_EQ(OMStored::getOMStoredCount(), before);
}

// A match of reference() kept in a variable: the array of matches holds the scope that it walked,
// which holds its variables and its parent scopes, so that the variable closes a cycle through
// them. All of it is reclaimed once the scope is gone.
TEST_F(ValueReliability, KeptReferenceMatchesAreReclaimed)
{
    evalText("function f() { var a = [1]; } f(); 1");
    const std::vector<ScriptCase> cases = {
        {"a = 1; r = reference('*', 'selectarray'); length(r)", "3"},
        {"function f(a) { return reference('*', 'selectarray'); } r = f(1); 'kept'", "\"kept\""},
        {"function f(a) { return reference('*', 'selectarray'); } r = [f(1), f(2)]; 'kept'", "\"kept\""},
        {"function f(a, b) { return [this, arguments, reference('*', 'selectarray')]; } r = [f(1)]; 'kept'",
         "\"kept\""},
        {"function g() { return reference('*', 'selectarray'); } function f() { var q = 4; return g(); } "
         "r = f(); 'kept'",
         "\"kept\""},
        {"function f(a) { var r = reference('*', 'selectarray'); return 'kept'; } f(1)", "\"kept\""},
        {"m = {k: 1}; r = reference(m, '*', 'selectarray'); m.r = r; length(r)", "2"},
    };
    for (const ScriptCase& c : cases) {
        const OMInt before = OMStored::getOMStoredCount();
        EXPECT_EQ(evalText(c.script), c.result) << c.script;
        OMStored::collectCycles();
        EXPECT_EQ(OMStored::getOMStoredCount(), before) << c.script;
    }
}

// ---------------------------------------------------------------------------------------------
// Setters and iterators
// ---------------------------------------------------------------------------------------------

TEST_F(ValueReliability, EverySetterReleasesTheOldPayload)
{
    const GUID guid = GUIDClass::randomFactory();
    const std::string longText(100, 'x');
    auto containerNode = [] { return VtlTest::arrayOf({VtlTest::num(OMInt(1)), VtlTest::str("two")}); };
    auto mapNode = [] { return VtlTest::mapOf({{"k", VtlTest::num(OMInt(1))}}); };
    auto textNode = [&] { return OMStored::factory(longText); };
    for (const auto& make : std::vector<std::function<OMStoredPtr()>>{containerNode, mapNode, textNode}) {
        OMStoredPtr node = make();
        ASSERT_TRUE(node->setGUID(guid));
        EXPECT_EQ(node->getType(), OMType::GUID);
        EXPECT_EQ(node->getGUID(), guid);
        EXPECT_EQ(node->getSize(), 0u);
        EXPECT_FALSE(node->getArray());
        EXPECT_FALSE(node->getMap());
        EXPECT_EQ(node->getAsString(), guid->toString());
        // And back to a text: nothing of the old payload shows through.
        ASSERT_TRUE(node->set(std::string("short")));
        EXPECT_EQ(node->getString(), "short");
        node = make();
        ASSERT_TRUE(node->setDate(12345));
        EXPECT_EQ(node->getSize(), 0u);
        EXPECT_FALSE(node->getArray());
        EXPECT_FALSE(node->getMap());
    }
}

// One node takes every kind of content in turn (a long text and its appends, containers,
// permissions beside a container, numbers, a GUID, a short text): at each step the node and its
// copies at every depth read as the content, compare equal and keep the permission; no node is
// left behind.
TEST_F(ValueReliability, ValuesKeepTheirContentThroughEveryChange)
{
    const OMInt nodesBefore = OMStored::getOMStoredCount();
    {
        const std::string longText(40, 'y');
        const GUID guid = GUIDClass::randomFactory();
        const OMStoredPtr freshGUID = OMStored::undefinedFactory();
        ASSERT_TRUE(freshGUID->setGUID(guid));
        auto append = [](const char* tail) {
            return [tail](const OMStoredPtr& n) { return n->binop_add(n, *OMStored::factory(tail)); };
        };
        struct Step {
            const char* what;
            std::function<bool(const OMStoredPtr&)> change;
            std::string text;
            int permission;
        };
        const int all = OMStored::PERMISSION_ALL;
        // (Not read-only: a copy copies the permissions before the members, and would then refuse
        // to store its own member.)
        const int readWrite = OMStored::PERMISSION_READ | OMStored::PERMISSION_WRITE;
        const std::vector<Step> steps = {
            {"long text", [&](const OMStoredPtr& n) { return n->set(longText); }, "\"" + longText + "\"", all},
            {"long text appended", append("zz"), "\"" + longText + "zz\"", all},
            {"map", [](const OMStoredPtr& n) { return n->set(VtlTest::mapOf({{"k", VtlTest::num(OMInt(1))}})->getMap()); },
             "{\"k\":1}", all},
            {"permission beside the map",
             [](const OMStoredPtr& n) { return n->setPermission("k", OMStored::PERMISSION_READ | OMStored::PERMISSION_WRITE); },
             "{\"k\":1}", readWrite},
            {"array after the permission",
             [](const OMStoredPtr& n) {
                 return n->set(VtlTest::arrayOf({VtlTest::num(OMInt(1)), VtlTest::str("two")})->getArray());
             },
             "[1, \"two\"]", readWrite},
            {"number", [](const OMStoredPtr& n) { return n->set(OMInt(7)); }, "7", readWrite},
            {"long text beside the permission", [&](const OMStoredPtr& n) { return n->set(longText); },
             "\"" + longText + "\"", readWrite},
            {"permission gone", [](const OMStoredPtr& n) { return n->setPermission("k", OMStored::PERMISSION_ALL); },
             "\"" + longText + "\"", all},
            {"GUID", [&](const OMStoredPtr& n) { return n->setGUID(guid); }, OMAccessor(freshGUID).stringify(), all},
            {"short text", [](const OMStoredPtr& n) { return n->set(std::string("ab")); }, "\"ab\"", all},
            {"short text appended past the node", append("0123456789"), "\"ab0123456789\"", all},
            {"empty array", [](const OMStoredPtr& n) { return n->setEmptyArray(); }, "[]", all},
            {"float", [](const OMStoredPtr& n) { return n->set(OMFloat(2.5)); }, "2.5", all},
        };
        const OMStoredPtr node = OMStored::undefinedFactory();
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            ASSERT_TRUE(step.change(node));
            const std::vector<IOMNodePtr> copies = {node, node->clone(0), node->clone(SIZE_MAX),
                                                    OMStored::factory(*node)};
            for (const IOMNodePtr& copy : copies) {
                EXPECT_EQ(OMAccessor(copy).stringify(), step.text);
                EXPECT_TRUE(OMAccessor(copy) == OMAccessor(node));
                EXPECT_EQ(copy->getOMStoredPtr()->getPermission("k"), step.permission);
            }
        }
    }
    EXPECT_EQ(OMStored::getOMStoredCount(), nodesBefore);
}

TEST_F(ValueReliability, IteratorsStayValidWhileTheirContainerChanges)
{
    OMStoredPtr array = VtlTest::arrayOf({VtlTest::num(OMInt(0))});
    IOMNodeIteratorPtr iter = array->getNodeIterator();
    OMInt sum = 0;
    size_t steps = 0;
    for (; !iter->atEnd() && steps < 10000; ++(*iter), ++steps) {
        sum += (**iter)->getInt();
        // Growing the walked array moves its elements (a reallocation) on the first step.
        if (steps == 0) {
            for (OMInt i = 1; i <= 1000; ++i) {
                array->push(VtlTest::num(i));
            }
        }
    }
    EXPECT_EQ(sum, 1000 * 1001 / 2);
    EXPECT_EQ(steps, 1001u);

    OMStoredPtr map = VtlTest::mapOf({{"a", VtlTest::num(OMInt(1))}, {"b", VtlTest::num(OMInt(2))}});
    iter = map->getNodeIterator();
    steps = 0;
    for (; !iter->atEnd() && steps < 10000; ++(*iter), ++steps) {
        IOMNodePtr member = **iter;
        ASSERT_TRUE(member);
        EXPECT_FALSE(iter->getKey().empty());
        if (steps == 0) {
            // Many insertions rehash the map; the member under the iterator goes too.
            map->deleteOMNode(iter->getKey());
            for (int i = 0; i < 1000; ++i) {
                (*map->getMap())["k" + std::to_string(i)] = VtlTest::num(OMInt(i));
            }
        }
    }
    EXPECT_LE(steps, 1002u);
}

// ---------------------------------------------------------------------------------------------
// Bounds
// ---------------------------------------------------------------------------------------------

TEST_F(ValueReliability, ArrayGrowthPerStoreIsBoundedAndQuick)
{
    EXPECT_EQ(Limits::get(Limit::MAX_ARRAY_GROWTH), 1000000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(evalText("a = []; a[9999999] = 1; a.length"), "0");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(scriptErrors().find(Limits::exceededText(Limit::MAX_ARRAY_GROWTH)), std::string::npos)
        << scriptErrors();
    // A long gap within the bound is filled in steps: the task yields while the array grows.
    {
        OMScopePtr scope = OMScope::factory();
        OMStoredPtr program = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(program, "a = []; a[300000] = 1; a.length"));
        TaskPtr task = EvalTask::factory(program, scope, HandleReturnValue::UNWRAP);
        ASSERT_TRUE(task && Task::startTask(task));
        bool isSeenGrowing = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!task->getIsTaskCompleted() && std::chrono::steady_clock::now() < deadline) {
            OMInt budget = 1;
            Task::runActiveTasks(budget);
            IOMNodePtr a = scope->getOMNode("a");
            if (a && a->getSize() > 0 && a->getSize() < 300001) {
                isSeenGrowing = true;
            }
        }
        ASSERT_TRUE(task->getIsTaskCompleted());
        EXPECT_TRUE(isSeenGrowing);
        ASSERT_TRUE(task->getRetValNode());
        EXPECT_EQ(task->getRetValNode()->toString(), "300001");
    }
    // The setting moves the bound.
    ASSERT_TRUE(Limits::set(Limit::MAX_ARRAY_GROWTH, 10));
    expectCases({{"a = []; a[9] = 1; a.length", "10"}, {"b = []; b[10] = 1; b.length", "0"}});
}

// Every bound of the table has its setting key, a default at or above its minimum and a text.
TEST_F(ValueReliability, LimitsComeFromOneTableWithTheirSettings)
{
    std::set<std::string> keys;
    for (int i = 0; i < static_cast<int>(Limit::COUNT); ++i) {
        const LimitInfo& info = Limits::info(static_cast<Limit>(i));
        ASSERT_TRUE(info.key && info.what);
        EXPECT_TRUE(keys.insert(info.key).second) << info.key;
        EXPECT_GE(info.defaultValue, info.minimum) << info.key;
        EXPECT_EQ(Limits::get(static_cast<Limit>(i)), info.defaultValue) << info.key;
        EXPECT_LE(info.defaultValue, info.maximum) << info.key;
        EXPECT_FALSE(Limits::set(static_cast<Limit>(i), info.minimum - 1)) << info.key;
        EXPECT_FALSE(Limits::set(static_cast<Limit>(i), info.maximum + 1)) << info.key;
    }
    EXPECT_EQ(OMNode::maxNestingDepth(), static_cast<unsigned>(Limits::info(Limit::MAX_NESTING_DEPTH).defaultValue));
    // The bounds are read from the table where they apply: a setting moves them.
    const std::string nested = std::string(20, '(') + "1" + std::string(20, ')');
    EXPECT_EQ(evalText(nested), "1");
    ASSERT_TRUE(Limits::set(Limit::MAX_PARSE_NESTING, 8));
    OMStoredPtr node = OMStored::undefinedFactory();
    EXPECT_FALSE(ParseTask::call(node, nested));
    EXPECT_NE(scriptErrors().find("expression nested too deeply"), std::string::npos) << scriptErrors();
    OMStoredPtr deep = OMStored::arrayFactory();
    for (int level = 0; level < 30; ++level) {
        deep = VtlTest::arrayOf({deep});
    }
    EXPECT_FALSE(deep->toString().empty());
    // A text that doubles at each step stops at the limit of string length.
    const char* doubling = "s = 'x'; for (i = 0; i < 11; i++) s += s; t = 'y'; for (i = 0; i < 11; i++) t = t + t; "
                           "s.length + t.length";
    EXPECT_EQ(evalText(doubling), "4096");
    ASSERT_TRUE(Limits::set(Limit::MAX_STRING_LENGTH, 1024));
    evalText(doubling);
    const std::string stringError = Limits::exceededText(Limit::MAX_STRING_LENGTH);
    const std::string errors = scriptErrors();
    EXPECT_NE(errors.find(stringError), std::string::npos) << errors;
    ASSERT_TRUE(Limits::set(Limit::MAX_NESTING_DEPTH, 16));
    EXPECT_TRUE(deep->toString().empty());
    EXPECT_NE(scriptErrors().find("value nested too deeply"), std::string::npos) << scriptErrors();
}

// A function's body that counts how often its text is written.
class CountedText : public VtlTest::TextExpression {
public:
    CountedText(std::string text, size_t& written) : TextExpression(std::move(text)), fWritten(written) {}
    std::string toString() const override
    {
        ++fWritten;
        return TextExpression::toString();
    }

private:
    size_t& fWritten;
};

// Joining a text with a container whose text form is longer than any string allowed stops
// writing that form once it has passed the limit of string length, with the script error: a map
// whose keys hold its own text would otherwise need memory and time that double at every step.
TEST_F(ValueReliability, JoiningAContainerStopsWritingItPastTheStringLength)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_STRING_LENGTH, 1024));
    const std::string stringError = Limits::exceededText(Limit::MAX_STRING_LENGTH);
    size_t written = 0;
    OMStoredPtr array = OMStored::arrayFactory();
    OMStoredPtr map = OMStored::mapFactory();
    for (int i = 0; i < 1000; ++i) {
        array->push(OMStored::factory(FunctionSignature::factory(),
                                      std::make_shared<CountedText>(std::string(100, 'x'), written)));
        IOMNodePtr member = OMStored::factory(FunctionSignature::factory(),
                                              std::make_shared<CountedText>(std::string(100, 'y'), written));
        ASSERT_TRUE(map->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "k" + std::to_string(i), member));
    }
    for (const char* script : {"s = 'k' + a; 1", "s = a + 'k'; 1", "s = 'k'; s += a; 1", "s = 'k' + m; 1",
                               "s = 'k' + [1, [a]]; 1", "s = 'k' + {b: m}; 1"}) {
        written = 0;
        const size_t errorsBefore = scriptErrors().size();
        OMScopePtr scope = OMScope::factory();
        IOMNodePtr arrayVariable = array;
        IOMNodePtr mapVariable = map;
        ASSERT_TRUE(scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("a"), arrayVariable));
        ASSERT_TRUE(scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("m"), mapVariable));
        OMStoredPtr node = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(node, script)) << script;
        EXPECT_TRUE(EvalTask::call(node, scope, HandleReturnValue::UNWRAP)) << script;
        EXPECT_LE(written, 12u) << script;
        EXPECT_NE(scriptErrors().find(stringError, errorsBefore), std::string::npos) << script;
    }
    // The map that keys itself by its own text: each statement more than doubles its text.
    const std::string selfKeyed = "m = {}; for (i = 0; i < 60; ++i) { m['k' + m] = i; } length(keys(m))";
    const size_t errorsBefore = scriptErrors().size();
    EXPECT_EQ(evalText(selfKeyed), "7");
    EXPECT_NE(scriptErrors().find(stringError, errorsBefore), std::string::npos);
    // Other text forms are written whole within the limit, and refused past it.
    written = 0;
    ASSERT_TRUE(Limits::set(Limit::MAX_STRING_LENGTH, 1 << 20));
    EXPECT_GT(array->toString().size(), 100000u);
    EXPECT_EQ(written, 1000u);
    ASSERT_TRUE(Limits::set(Limit::MAX_STRING_LENGTH, 1024));
    EXPECT_EQ(array->toString(), "");
}

namespace {

// The script errors written since `before`, one per line.
size_t linesSince(const std::string& text, size_t before)
{
    return static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(before), text.end(), '\n'));
}

} // namespace

// Arrays and maps are shared when assigned: 60 doublings hold 61 containers on 2^60 paths. A walk
// of them is bounded by what it makes: equality decides each pair of containers once, and a text
// stops at the limit of string length with one script error, the value undefined.
TEST_F(ValueReliability, SharedValuesAreWalkedByWhatTheWalkMakes)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_STRING_LENGTH, 1 << 20));
    const std::string stringError = Limits::exceededText(Limit::MAX_STRING_LENGTH);
    const std::string shared = "a = [1]; b = [1]; c = [2]; m = {k: 1}; n = {k: 1}; "
                               "for (i = 0; i < 60; i++) { a = [a, a]; b = [b, b]; c = [c, c]; "
                               "m = {k: m, l: m}; n = {k: n, l: n} } ";
    struct Case {
        const char* script;
        const char* result;
        bool isTextRefused;
    };
    const std::vector<Case> cases = {
        {"a == b", "true", false},
        {"a != b", "false", false},
        {"a == c", "false", false},
        {"[a, c] == [b, c]", "true", false},
        {"m == n", "true", false},
        {"m != n", "false", false},
        {"a == m", "false", false},
        {"stringify(a)", "undefined", true},
        {"toString(m)", "undefined", true},
        {"enquote(a)", "undefined", true},
        {"toUpperCase(m)", "undefined", true},
        {"base64encode(a)", "undefined", true},
        {"t = 'x' + a; t", "undefined", true},
        {"t = 'x'; t += m; t", "undefined", true},
        {"length(keys(m))", "2", false},
    };
    for (const Case& c : cases) {
        LogCapture capture(1);
        const size_t before = scriptErrors().size();
        EXPECT_EQ(evalText(shared + c.script), c.result) << c.script;
        const std::string errors = scriptErrors();
        EXPECT_EQ(linesSince(errors, before), c.isTextRefused ? 1u : 0u) << c.script << "\n" << errors.substr(before);
        if (c.isTextRefused) {
            EXPECT_NE(errors.find(stringError, before), std::string::npos) << c.script;
        }
        EXPECT_TRUE(capture.lines().empty()) << c.script << ": " << capture.lines().front().message;
    }
}

// A value that holds itself has no end: comparing it passes the nesting bound, which is one script
// error for the statement, with no check line of the levels it passed through.
TEST_F(ValueReliability, ComparingSelfHoldingValuesGivesOneScriptError)
{
    const std::string selfHolding = "m = {}; m.self = m; n = {}; n.self = n; a = []; a.push(a); b = []; b.push(b); ";
    for (const char* script : {"m == n", "m != n", "a == b", "[a] != [b]", "{x: m} == {x: n}"}) {
        LogCapture capture(1);
        const size_t before = scriptErrors().size();
        evalText(selfHolding + script);
        const std::string errors = scriptErrors();
        EXPECT_EQ(linesSince(errors, before), 1u) << script << "\n" << errors.substr(before);
        EXPECT_NE(errors.find("value nested too deeply", before), std::string::npos) << script;
        EXPECT_TRUE(capture.lines().empty()) << script << ": " << capture.lines().front().message;
    }
}

// A walk that only its time would end (a text allowed to grow far) ends inside the one call once
// its task's time limit has passed, as a loop ends between its steps.
TEST_F(ValueReliability, ALongWalkEndsAtItsTasksTimeLimit)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_STRING_LENGTH, Limits::info(Limit::MAX_STRING_LENGTH).maximum));
    OMScopePtr scope = OMScope::factory();
    OMStoredPtr made = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(made, "a = [1]; for (i = 0; i < 60; i++) a = [a, a]; 1"));
    ASSERT_TRUE(EvalTask::call(made, scope, HandleReturnValue::UNWRAP));
    for (const char* script : {"t = toString(a); 'after'", "t = stringify(a); 'after'"}) {
        OMStoredPtr program = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(program, script));
        VtlTest::ProbeTaskPtr task = VtlTest::ProbeTask::make(200 * 1000);
        IOMNodePtr result;
        task->body = [&](VtlTest::ProbeTask& self) {
            program->eval_yielding(self.self(), result, scope, HandleReturnValue::UNWRAP);
        };
        task->runToCompletion();
        EXPECT_TRUE(task->getIsTaskCompleted()) << script;
        EXPECT_TRUE(task->getIsTimedOut()) << script;
        const IOMNodePtr text = scope->getOMNode("t");
        EXPECT_FALSE(text && text->getType() == OMType::String) << script;
    }
}

// An array or a map holds at most its bound of elements, however it grows: past it, a script
// error, and the container stays as it was.
TEST_F(ValueReliability, ContainersHoldAtMostTheirElementBound)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_CONTAINER_ELEMENTS, 16));
    const std::string elementError = Limits::exceededText(Limit::MAX_CONTAINER_ELEMENTS);
    const std::vector<ScriptCase> cases = {
        {"a = []; for (i = 0; i < 16; i++) a.push(i); r = a.push(16); [a.length, typeof(r)]", "[16, \"error\"]"},
        {"m = {}; for (i = 0; i < 16; i++) m['k' + i] = i; m.more = 1; m.k3 = 'kept'; [length(keys(m)), m.k3]",
         "[16, \"kept\"]"},
        {"a = []; a[15] = 1; b = []; b[16] = 1; [a.length, b.length]", "[16, 0]"},
    };
    for (const ScriptCase& c : cases) {
        const size_t before = scriptErrors().size();
        EXPECT_EQ(evalText(c.script), c.result) << c.script;
        EXPECT_NE(scriptErrors().find(elementError, before), std::string::npos) << c.script;
    }
    // Written data (a peer's too) is read into containers under the same bound.
    std::string elements = "1";
    std::string entries = "'k0': 0";
    for (int i = 1; i < 17; ++i) {
        elements += ", 1";
        entries += ", 'k" + std::to_string(i) + "': 0";
    }
    for (const std::string& text : {"[" + elements + "]", "{" + entries + "}", "[[" + elements + "]]"}) {
        const size_t before = scriptErrors().size();
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_FALSE(ParseTask::call(node, text)) << text;
        EXPECT_NE(scriptErrors().find(elementError, before), std::string::npos) << text;
    }
    ASSERT_TRUE(Limits::set(Limit::MAX_CONTAINER_ELEMENTS, 17));
    OMStoredPtr node = OMStored::undefinedFactory();
    EXPECT_TRUE(ParseTask::call(node, "[" + elements + "]"));
}

// A write from deep in a chain of calls lands where the name is found up the chain, wherever that
// is: at the root, in a caller's local between, in the writer's own scope when it is nowhere, below
// a link that lets no write through, and below a variable that may only be read.
TEST_F(ValueReliability, WritesFarUpAChainOfCallsLandWhereTheNameIs)
{
    const std::vector<ScriptCase> cases = {
        {"x = 0; function f(n) { if (n > 0) return f(n - 1); x = 5; return x; } r = f(100); [r, x]", "[5, 5]"},
        {"x = 0; function f(n) { x = x + 1; if (n > 0) f(n - 1); return x; } r = f(50); [r, x]", "[51, 51]"},
        {"x = 0; function g(n) { if (n > 0) return g(n - 1); x++; x += 2; x = x * 2; return x; } "
         "r = [g(40), g(3)]; [r, x]",
         "[[6, 18], 18]"},
        {"x = 'root'; function g(n) { if (n > 0) return g(n - 1); x = 'set'; return 1; } "
         "function f() { var x = 'mid'; g(20); return x; } r = f(); [r, x]",
         "[\"set\", \"root\"]"},
        {"function g(n) { if (n > 0) return g(n - 1); y = 7; return y; } "
         "function f() { var y = 1; var r = g(30); return [r, y]; } q = f(); [q, y]",
         "[[7, 7], error]"},
        {"function g(n) { if (n > 0) { g(n - 1); } else { z = 3; } return 1; } g(10); [z]", "[error]"},
        {"x = 0; function g(n) { if (n > 0) return g(n - 1); x = 7; return 1; } m = {}; eval('g(5)', m); [x, m]",
         "[7, {  }]"},
    };
    expectCases(cases);
    // A variable of the root that may only be read: the write is refused there and lands in the
    // outermost call's scope.
    for (const char* script : {"function g(n) { if (n > 0) return g(n - 1); v = 9; return v; } "
                               "function f() { var r = g(20); return [r, v]; } q = f(); [q, v]"}) {
        OMScopePtr scope = OMScope::factory();
        IOMNodePtr value = OMStored::factory(OMInt(1));
        ASSERT_TRUE(scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("v"), value));
        ASSERT_TRUE(scope->setPermission("v", OMStored::PERMISSION_READ));
        OMStoredPtr node = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(node, script)) << script;
        IOMNodePtr result = EvalTask::call(node, scope, HandleReturnValue::UNWRAP);
        ASSERT_TRUE(result) << script;
        EXPECT_EQ(result->toString(), "[[9, 9], 1]") << script;
    }
}

// eval parses its text in a task of its own, which gives the other started tasks a pass on the
// same stack: a runaway recursion there ends that task's calls, not those of the task that called
// eval.
TEST_F(ValueReliability, EachTaskHasItsOwnCallDepth)
{
    std::string outer;
    VtlTest::runOnHostSizedStack([&] {
        OMStoredPtr runaway = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(runaway, "function g(n) { return g(n + 1); } g(0); 'runaway done'"));
        TaskPtr other = EvalTask::factory(runaway, OMScope::factory(), HandleReturnValue::UNWRAP);
        ASSERT_TRUE(other);
        ASSERT_TRUE(Task::startTask(other));
        OMStoredPtr caller = OMStored::undefinedFactory();
        ASSERT_TRUE(ParseTask::call(caller, "function f() { eval('1'); return 7; } "
                                            "function h() { return f() + 1; } h()"));
        IOMNodePtr result = EvalTask::call(caller, OMScope::factory(), HandleReturnValue::UNWRAP);
        outer = result ? result->toString() : "<null>";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!other->getIsTaskCompleted() && std::chrono::steady_clock::now() < deadline) {
            OMInt budget = 10000;
            Task::runActiveTasks(budget);
        }
        EXPECT_TRUE(other->getIsTaskCompleted());
    });
    EXPECT_EQ(outer, "8");
    EXPECT_NE(scriptErrors().find("call stack too deep"), std::string::npos);
}

// An expression's text holds its operands' texts once: quoting them again at every level made
// the text grow with the power of the depth.
TEST_F(ValueReliability, ExpressionTextGrowsLinearly)
{
    for (size_t pluses : {4u, 40u, 120u}) {
        const std::string source = "a" + std::string(pluses, '+');
        auto data = std::dynamic_pointer_cast<DataOM>(DataOM::factoryFromJSONStr(source));
        ASSERT_TRUE(data) << source;
        ASSERT_EQ(data->getOMNode()->getType(), OMType::Expression);
        EXPECT_EQ(data->getOMNode()->toString(), "\"" + source + "\"");
    }
    // A script of nested calls and operators renders to about its own length.
    std::string script = "x";
    for (int level = 0; level < 40; ++level) {
        script = "f" + std::to_string(level) + "(-" + script + ", y + 1) * 2";
    }
    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(node, script));
    EXPECT_LT(node->toString().size(), 4 * script.size()) << node->toString().substr(0, 200);
}

// ---------------------------------------------------------------------------------------------
// Data round trips
// ---------------------------------------------------------------------------------------------

struct RoundTrip {
    const char* text;
    const char* written;  // the stringified form, which must read back to the same
    OMType type;
};

IOMNodePtr readData(const std::string& text)
{
    IObjectPtr obj = DataOM::factoryFromJSONStr(text);
    auto* dataOM = dynamic_cast<DataOM*>(obj.get());
    return dataOM ? dataOM->getOMNode() : nullptr;
}

std::string writeData(const IOMNodePtr& node)
{
    IObjectPtr obj = DataOM::factoryFromOMNode(node);
    auto* dataOM = dynamic_cast<DataOM*>(obj.get());
    return dataOM ? dataOM->stringify() : "<none>";
}

TEST_F(ValueReliability, DataReadsBackFromItsOwnText)
{
    const std::vector<RoundTrip> cases = {
        {R"({"\\\\":1})", R"({"\\\\":1})", OMType::Map},
        {R"({"\\":1,"a\\b":2})", R"({"\\":1, "a\\b":2})", OMType::Map},
        {R"({"":2,"a":1})", R"({"":2, "a":1})", OMType::Map},
        {R"({"a":1,"":2})", R"({"":2, "a":1})", OMType::Map},
        {R"({"":{"":[]}})", R"({"":{"":[]}})", OMType::Map},
        {"-9007199254740993", "-9007199254740993", OMType::Int},
        {"-9223372036854775807", "-9223372036854775807", OMType::Int},
        {"-9223372036854775808", "-9223372036854775808", OMType::Int},
        {"9223372036854775807", "9223372036854775807", OMType::Int},
        // A whole number is an Int however it is written: the language compares Int and Float as
        // different types, so a literal 2.0 must equal 2.
        {"0.0", "0", OMType::Int},
        {"-0.0", "0", OMType::Int},
        {"1e17", "100000000000000000", OMType::Int},
        {"2.5e-1", "0.25", OMType::Float},
        {"[1.0,-2.0,3]", "[1, -2, 3]", OMType::Array},
    };
    for (const RoundTrip& c : cases) {
        IOMNodePtr node = readData(c.text);
        ASSERT_TRUE(node) << c.text;
        EXPECT_EQ(node->getType(), c.type) << c.text;
        const std::string written = writeData(node);
        EXPECT_EQ(written, c.written) << c.text;
        IOMNodePtr again = readData(written);
        ASSERT_TRUE(again) << written;
        EXPECT_EQ(again->getType(), node->getType()) << written;
        EXPECT_EQ(writeData(again), written);
    }
    IOMNodePtr int64Min = readData("-9223372036854775808");
    ASSERT_TRUE(int64Min);
    EXPECT_EQ(int64Min->getInt(), std::numeric_limits<OMInt>::min());
    EXPECT_EQ(readData("-9007199254740993")->getInt(), -9007199254740993LL);
}

// A whole Float, which a host or a peer may hold, reads back from its text as the same Float,
// -0.0 with its sign; the literals a script writes keep reading as before (2.0 is the Int 2).
TEST_F(ValueReliability, WholeFloatsReadBackAsFloats)
{
    const OMFloat values[] = {0.0, -0.0, 1.0, -2.0, 3.0, 1e17, -1e17, 123456789.0, 9007199254740992.0,
                              9007199254740994.0, 4611686018427387904.0, -9223372036854775808.0,
                              9223372036854775808.0, 1e19, 1e300};
    for (OMFloat d : values) {
        OMAccessor accessor;
        ASSERT_TRUE(accessor.set(d));
        const std::string written = writeData(accessor.getOMNode());
        SCOPED_TRACE(written);
        IOMNodePtr again = readData(written);
        ASSERT_TRUE(again);
        ASSERT_EQ(again->getType(), OMType::Float);
        EXPECT_EQ(again->getFloat(), d);
        EXPECT_EQ(std::signbit(again->getFloat()), std::signbit(d));
        EXPECT_EQ(writeData(again), written);
        // Inside containers too, and through the parser of scripts.
        IOMNodePtr array = readData("[" + written + "]");
        ASSERT_TRUE(array);
        ASSERT_EQ(array->getSize(), 1u);
        EXPECT_EQ(array->getOMNode((size_t)0)->getType(), OMType::Float);
        EXPECT_EQ(evalText("typeof(" + written + ") + ':' + (" + written + " == " + written + ")"), "\"number:true\"");
    }
    EXPECT_EQ(writeData(readData("[2.0, -0.0, 0.0, 1e17]")), "[2, 0, 0, 100000000000000000]");
    EXPECT_EQ(evalText("1.0 == 1"), "true");
}

// ---------------------------------------------------------------------------------------------
// The frame pool
// ---------------------------------------------------------------------------------------------

// Freed frames are reused in every build (the sanitizer build checks the pooled path), and a
// frame read after it went back to the pool is caught there.
TEST(FramePoolChecks, FreedFramesAreReusedAndGuarded)
{
    FramePool pool;
    void* first = pool.allocate(48);
    pool.deallocate(first, 48);
    void* second = pool.allocate(40);
    EXPECT_EQ(first, second);
    pool.deallocate(second, 40);
#if VTL_FRAME_POOL_POISONS
    EXPECT_DEATH(
        {
            volatile char* stale = static_cast<char*>(second) + 16;
            *stale = 1;
        },
        "use-after-poison");
#endif
}

// ---------------------------------------------------------------------------------------------
// The block pool
// ---------------------------------------------------------------------------------------------

// Each test uses a size of its own, so that no other object shares its pool.
template <size_t Size>
std::vector<char*> takeBlocks(size_t count)
{
    std::vector<char*> blocks;
    for (size_t i = 0; i < count; ++i) {
        blocks.push_back(static_cast<char*>(BlockPool<Size>::allocate()));
    }
    return blocks;
}

// Blocks over several slabs are distinct, aligned and keep what is written into them; freed ones
// serve the next blocks before any new slab is cut.
TEST(BlockPoolChecks, BlocksAreDistinctAndFreedOnesServeFirst)
{
    using Pool = BlockPool<88>;
    constexpr size_t perSlab = Pool::SLAB_BYTES / Pool::BLOCK_BYTES;
    std::vector<char*> blocks = takeBlocks<88>(perSlab * 2 + 5);
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % 8, 0u);
        std::memset(blocks[i], static_cast<int>(i & 0xff), 88);
    }
    const std::set<char*> distinct(blocks.begin(), blocks.end());
    ASSERT_EQ(distinct.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (size_t b = 0; b < 88; ++b) {
            ASSERT_EQ(static_cast<unsigned char>(blocks[i][b]), i & 0xff) << "block " << i << " byte " << b;
        }
    }
    const size_t slabs = Pool::getSlabCount();
    for (char* block : blocks) {
        Pool::deallocate(block);
    }
    // (The short list may still hold blocks cut for it and never used: they may come first.)
    std::vector<char*> again = takeBlocks<88>(blocks.size());
    EXPECT_EQ(std::set<char*>(again.begin(), again.end()).size(), again.size());
    EXPECT_GE(static_cast<size_t>(std::count_if(again.begin(), again.end(),
                                                [&distinct](char* block) { return distinct.count(block) == 1; })),
              again.size() - Pool::CACHE_BLOCKS);
    EXPECT_EQ(Pool::getSlabCount(), slabs);
    for (char* block : again) {
        Pool::deallocate(block);
    }
#if VTL_FRAME_POOL_POISONS
    EXPECT_DEATH(
        {
            volatile char* stale = again.front() + 16;
            *stale = 1;
        },
        "use-after-poison");
#endif
}

// Blocks freed on a thread beyond what its short list holds serve the other threads: a fresh
// thread's blocks are they, and no slab is cut for them.
TEST(BlockPoolChecks, BlocksFreedOnOneThreadServeTheOthers)
{
    using Pool = BlockPool<232>;
    constexpr size_t count = Pool::CACHE_BLOCKS + 3 * Pool::BATCH_BLOCKS;
    std::vector<char*> blocks;
    std::thread maker([&blocks] { blocks = takeBlocks<232>(count); });
    maker.join();
    const size_t slabs = Pool::getSlabCount();
    std::thread freer([&blocks] {
        for (char* block : blocks) {
            Pool::deallocate(block);
        }
    });
    freer.join();
    std::vector<char*> again;
    std::thread taker([&again] { again = takeBlocks<232>(count - Pool::CACHE_BLOCKS); });
    taker.join();
    const std::set<char*> freed(blocks.begin(), blocks.end());
    for (char* block : again) {
        EXPECT_EQ(freed.count(block), 1u);
    }
    EXPECT_EQ(std::set<char*>(again.begin(), again.end()).size(), again.size());
    EXPECT_EQ(Pool::getSlabCount(), slabs);
}

} // namespace
