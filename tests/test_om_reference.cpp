#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "TaskProbe.h"
#include "TestSupport.h"
#include "ValueSupport.h"
#include "VtlParser/VtlValues/VtlScriptErrors.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlMatchNode.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyTask.h"
#include "VtlTask/VtlAccessOMNodeTask.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlGetterTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlSetterTask.h"
#include "VtlUtils/VtlLimits.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;

namespace {

class ReferenceTest : public VtlTest::ValueTest {
protected:
    void TearDown() override
    {
        InternalCoordinator::deleteClass();
        VtlTest::ValueTest::TearDown();
    }
};

// Members whose values are their own names.
void addLeaves(OMAccessor& map, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        map.set(name, name);
    }
}

IOMNodePtr leafMap(std::initializer_list<const char*> names)
{
    OMAccessor map;
    map.setEmptyMap();
    addLeaves(map, names);
    return map.getOMNode();
}

// {"main": {"val1": 12, "val2": "abc"}, "other": {"val1": 99, "val3": "abc",
//  "val5": ["abc5", "def5", "ghi5"], "val6": "text"}}
IOMNodePtr mainOtherTree()
{
    OMAccessor root;
    OMAccessor main;
    main.set("val1", (OMInt)12);
    main.set("val2", "abc");
    OMAccessor other;
    other.set("val1", (OMInt)99);
    other.set("val3", "abc");
    other.set("val6", "text");
    OMAccessor val5;
    val5.set((size_t)0, "abc5");
    val5.set((size_t)1, "def5");
    val5.set((size_t)2, "ghi5");
    IOMNodePtr val5Node = val5.getOMNode();
    other.set("val5", val5Node);
    IOMNodePtr mainNode = main.getOMNode();
    IOMNodePtr otherNode = other.getOMNode();
    root.set("main", mainNode);
    root.set("other", otherNode);
    return root.getOMNode();
}

// The tree of the matcher cases: 38 members in all, "v1" at every level.
IOMNodePtr matcherTree()
{
    OMAccessor root;
    root.set("v1", "v1");
    for (const char* name : {"t1", "t2"}) {
        OMAccessor t;
        t.setEmptyMap();
        addLeaves(t, {"v1", "v2"});
        if (std::string(name) == "t2") {
            addLeaves(t, {"v3"});
        }
        IOMNodePtr t1 = leafMap({"v1", "v2"});
        IOMNodePtr t2 = leafMap({"v1", "v2"});
        t.set("t1", t1);
        t.set("t2", t2);
        IOMNodePtr tNode = t.getOMNode();
        root.set(name, tNode);
    }
    IOMNodePtr t3 = leafMap({"v1", "v2", "v3", "v4"});
    root.set("t3", t3);
    IOMNodePtr t4 = leafMap({"v1", "v2", "bv1", "bv2", "v1c", "v2c", "dv1e", "dv2e", "fv1gg", "fv2gg", "hhv1iii",
                             "hhv2iii"});
    root.set("t4", t4);
    return root.getOMNode();
}

IOMNodePtr read(const IOMNodePtr& root, const std::string& path, ReferenceType referenceType, bool* success = nullptr)
{
    OMAccessor accessor(root);
    IOMNodePtr result;
    bool isRead = AccessOMNodeReadOnlyTask::call(accessor, path, result, referenceType);
    if (success) {
        *success = isRead;
    }
    return result;
}

} // namespace

TEST_F(ReferenceTest, SegmentsAndTheirNormalForm)
{
    EXPECT_EQ(OMAccessor::parseReferenceSegments("/other/val5[1]/"), (StringList{"other", "val5", "[1]"}));
    EXPECT_EQ(OMAccessor::parseReferenceSegments("a\\/b/ c "), (StringList{"a/b", "c"}));
    EXPECT_EQ(OMAccessor::parseReferenceSegments("$^v[12]$/x"), (StringList{"$^v[12]$", "x"}));
    EXPECT_EQ(OMAccessor::parseReferenceSegments("!^v[12]$"), (StringList{"!^v", "[12]$"}));
    const std::string path = "//main//val2/";
    std::string::const_iterator position = path.begin();
    EXPECT_EQ(OMAccessor::parseReference(path, position), "main/val2");

    size_t minimum = 0;
    size_t maximum = 0;
    std::string regExp;
    ASSERT_TRUE(OMAccessor::extractRegExpStr("{2,5}^v", minimum, maximum, regExp));
    EXPECT_EQ(minimum, 2u);
    EXPECT_EQ(maximum, 5u);
    EXPECT_EQ(regExp, "^v");
    ASSERT_TRUE(OMAccessor::extractRegExpStr("{}x", minimum, maximum, regExp));
    EXPECT_EQ(minimum, 1u);
    EXPECT_EQ(maximum, 1u);
    ASSERT_TRUE(OMAccessor::extractRegExpStr("*", minimum, maximum, regExp));
    EXPECT_EQ(maximum, SIZE_MAX);
    EXPECT_EQ(regExp, "");

    LogCapture log;
    // A path of as many segments as the limit is read whole; one more is the script's mistake,
    // refused whole (a cut path would reach elsewhere).
    std::string many;
    for (int64_t i = 0; i < Limits::get(Limit::MAX_REFERENCE_SEGMENTS); ++i) {
        many += "a/";
    }
    EXPECT_EQ(OMAccessor::parseReferenceSegments(many).size(), static_cast<size_t>(Limits::get(Limit::MAX_REFERENCE_SEGMENTS)));
    many += "b";
    ScriptErrors tooMany(nullptr);
    {
        ScriptErrors::Capture capture(&tooMany);
        EXPECT_TRUE(OMAccessor::parseReferenceSegments(many).empty());
        EXPECT_EQ(OMAccessor::parseReference(many), nullptr);
    }
    const std::string refusal = Limits::exceededText(Limit::MAX_REFERENCE_SEGMENTS) + " (maxReferenceSegments)\n";
    EXPECT_EQ(tooMany.getText(), refusal + refusal);
    // A malformed segment is the script's mistake: a script error, no error line in the log.
    ScriptErrors told(nullptr);
    {
        ScriptErrors::Capture capture(&told);
        EXPECT_EQ(OMAccessor::parseReference("!"), nullptr);
        EXPECT_EQ(OMAccessor::parseReference(">="), nullptr);
    }
    EXPECT_EQ(told.getText(), "empty inverted segment\nempty comparison segment\n");
    EXPECT_FALSE(log.contains("empty inverted segment"));
    EXPECT_FALSE(log.contains("empty comparison segment"));
}

TEST_F(ReferenceTest, PathsToOneElement)
{
    IOMNodePtr root = mainOtherTree();
    for (const char* path : {"other/val5/1", "/other/val5/1", "/other/val5/1/", "other/val5/[1]", "other/val5[1]",
                             "other/[val5]/[1]", "other/[\"val5\"]/[1]"}) {
        SCOPED_TRACE(path);
        IOMNodePtr result = read(root, path, OM_REF_SELECTOR_FIRST_MATCH);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->getString(), "def5");
    }
    IOMNodePtr val1 = read(root, "main/val1", OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY);
    ASSERT_TRUE(val1);
    EXPECT_EQ(val1->getInt(), 12);
    IOMNodePtr val5 = read(root, "other/val5", OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY);
    ASSERT_TRUE(val5);
    EXPECT_EQ(val5->getType(), OMType::Array);
    EXPECT_EQ(val5, OMAccessor(OMAccessor(root).getOMNode("other")).getOMNode("val5"));
    IOMNodePtr one = read(root, "main/val1", OM_REF_SELECTOR_ARRAY);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->getSize(), 1u);

    IOMNodePtr sixV = read(root, "$.+/$^v.*$", OM_REF_SELECTOR_ARRAY);
    ASSERT_TRUE(sixV);
    EXPECT_EQ(sixV->getSize(), 6u);

    // A plain key is one member name, not a path.
    IOMNodePtr member;
    EXPECT_FALSE(OMAccessor(root).accessOMNodeReadOnly("main/val1", member) && member);
    // The getter task gives what the read left.
    OMAccessor accessor(root);
    IOMNodePtr got = GetterTask::call(accessor, "other/val6", OM_REF_SELECTOR_FIRST_MATCH);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getString(), "text");
    EXPECT_FALSE(root->isDataStructure());
}

TEST_F(ReferenceTest, BadPathsFailAndLeaveNoResult)
{
    IOMNodePtr root = mainOtherTree();
    LogCapture log;
    bool success = true;
    const uint64_t scriptErrorsBefore = OMNode::getScriptErrorCount();
    EXPECT_EQ(read(root, "main/$?^v.*$", OM_REF_SELECTOR_ARRAY, &success), nullptr);
    EXPECT_FALSE(success);
    // The pattern is the script's mistake: one script error, no error line in the log.
    EXPECT_FALSE(log.contains("invalid regular expression"));
    EXPECT_EQ(OMNode::getScriptErrorCount(), scriptErrorsBefore + 1);
    // A name segment that meets an array fails, an index that meets a map too.
    EXPECT_EQ(read(root, "other/val5/x", OM_REF_SELECTOR_ARRAY, &success), nullptr);
    EXPECT_FALSE(success);
    EXPECT_EQ(read(root, "main/0", OM_REF_SELECTOR_ARRAY, &success), nullptr);
    EXPECT_FALSE(success);
    // A path through a number ends without a match and succeeds.
    IOMNodePtr result = read(root, "main/val1/x", OM_REF_SELECTOR_ARRAY, &success);
    EXPECT_TRUE(success);
    EXPECT_FALSE(root->isDataStructure());
}

TEST_F(ReferenceTest, AReadPastNullAndUndefinedFindsNothingThereAndGoesOn)
{
    // Null and undefined members beside the one that holds the name (as a folder entry's
    // "contents" beside its "fileList"): the read skips them instead of failing as a whole.
    OMAccessor root;
    root.setNull("a");
    root.setUndefined("b");
    root.setEmptyMap("c");
    OMAccessor(root.getOMNode("c")).set("x", (OMInt)7);
    IOMNodePtr rootNode = root.getOMNode();
    const struct {
        const char* path;
        size_t matchCount;
    } cases[] = {{"$.+/x", 1}, {"{,3}.+/x", 1}, {"a/x", 0}, {"b/0", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bool success = false;
        IOMNodePtr result = read(rootNode, c.path, OM_REF_SELECTOR_ARRAY, &success);
        EXPECT_TRUE(success);
        EXPECT_EQ(result ? result->getSize() : 0u, c.matchCount);
    }
    // A write still builds on them.
    OMAccessor accessor(rootNode);
    IOMNodePtr value = OMStored::factory((OMInt)1);
    ASSERT_TRUE(SetterTask::call(accessor, "a/y", value));
    EXPECT_EQ(root.stringify("a"), "{\"y\":1}");
}

TEST_F(ReferenceTest, SetCreatesTheStructureOfThePath)
{
    IOMNodePtr root = mainOtherTree();
    OMAccessor accessor(root);
    IOMNodePtr value = OMStored::factory((OMInt)1122);
    ASSERT_TRUE(SetterTask::call(accessor, "main/val99", value));
    IOMNodePtr val99 = read(root, "main/val99", OM_REF_SELECTOR_FIRST_MATCH);
    ASSERT_TRUE(val99);
    EXPECT_EQ(val99->getInt(), 1122);

    IOMNodePtr leaf = OMStored::factory("leaf");
    ASSERT_TRUE(SetterTask::call(accessor, "main/val98[1]/vvv/www[2]/ttt", leaf));
    EXPECT_EQ(OMAccessor(OMAccessor(root).getOMNode("main")).stringify("val98"),
              "[undefined, {\"vvv\":{\"www\":[undefined, undefined, {\"ttt\":\"leaf\"}]}}]");
    // Sharing after the access: an assignment into the tree is not copied.
    EXPECT_FALSE(root->isDataStructure());

    // An index past what an array may grow by is refused, quickly.
    LogCapture log;
    IOMNodePtr huge = OMStored::factory((OMInt)1);
    EXPECT_FALSE(SetterTask::call(accessor, "main/big[99999999999]", huge));
    EXPECT_FALSE(SetterTask::call(accessor, "main/big2/999999999999999999999999", huge));
}

// One write through a pattern adds at most maxArrayGrowth elements in all, over every array the
// pattern reaches (each array's own bound alone would let a write grow each of them by as much).
TEST_F(ReferenceTest, AWriteThroughAPatternGrowsItsArraysByTheBoundInAll)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_ARRAY_GROWTH, 10));
    const struct {
        const char* path;
        bool isWritten;
        size_t elements; // in a, b and c together afterwards
    } cases[] = {{"$.+/2", true, 9}, {"$.+/3", false, 8}, {"$.+/6", false, 7}, {"a/9", true, 10}, {"a/10", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        OMAccessor root;
        for (const char* name : {"a", "b", "c"}) {
            root.setEmptyArray(name);
        }
        ScriptErrors errors(nullptr);
        bool isWritten = false;
        {
            ScriptErrors::Capture capture(&errors);
            OMAccessor accessor(root.getOMNode());
            IOMNodePtr value = OMStored::factory((OMInt)1);
            isWritten = SetterTask::call(accessor, c.path, value);
        }
        EXPECT_EQ(isWritten, c.isWritten);
        size_t elements = 0;
        for (const char* name : {"a", "b", "c"}) {
            elements += root.getOMNode(name)->getSize();
        }
        EXPECT_EQ(elements, c.elements);
        EXPECT_EQ(errors.getText().find(Limits::exceededText(Limit::MAX_ARRAY_GROWTH)) != std::string::npos,
                  !c.isWritten)
            << errors.getText();
    }
    Limits::reset();
}

TEST_F(ReferenceTest, MatcherCounts)
{
    IOMNodePtr root = matcherTree();
    struct Case {
        const char* path;
        size_t count;
    };
    const Case cases[] = {
        {"+.+/v1", 8},           {"*.+/v1", 9},           {"/*.*/<=v2", 34},          {"/*.*/+.+", 38},
        {"{2,}^t/v1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        bool success = false;
        IOMNodePtr result = read(root, c.path, OM_REF_SELECTOR_ARRAY, &success);
        EXPECT_TRUE(success);
        ASSERT_TRUE(result);
        EXPECT_EQ(c.count == 0 ? (result->getType() == OMType::Undefined ? 0u : result->getSize()) : result->getSize(),
                  c.count);
    }
    const Case counted[] = {
        {"count()/*.*/$v1", 14}, {"count()/*.*/<=v2", 34}, {"count()/*.*/!=xxx", 38},
        {"count()/$.*/<=v2", 21}, {"count()/$.*/+.+", 33},
    };
    for (const Case& c : counted) {
        SCOPED_TRACE(c.path);
        IOMNodePtr result = read(root, c.path, OM_REF_SELECTOR_FIRST_MATCH);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->getInt(), (OMInt)c.count);
    }
    // A comparison and its inversion split the 38 members between them, equal keys included.
    for (const char* comparison : {"<", "<=", ">", ">=", "="}) {
        SCOPED_TRACE(comparison);
        IOMNodePtr matched = read(root, std::string("count()/*.*/") + comparison + "v2", OM_REF_SELECTOR_FIRST_MATCH);
        IOMNodePtr others = read(root, std::string("count()/*.*/!") + comparison + "v2", OM_REF_SELECTOR_FIRST_MATCH);
        ASSERT_TRUE(matched && others);
        EXPECT_GT(matched->getInt(), 0);
        EXPECT_GT(others->getInt(), 0);
        EXPECT_EQ(matched->getInt() + others->getInt(), 38);
    }
    IOMNodePtr selected = read(root, "select()/$.+/v1", OM_REF_SELECTOR_FIRST_MATCH);
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->getSize(), 4u);

    OMAccessor accessor(root);
    IOMNodePtr seven = OMStored::factory((OMInt)7);
    ASSERT_TRUE(SetterTask::call(accessor, "{}^t[1234]$/*.*/v1", seven));
    IOMNodePtr sevens = read(root, "*.*/v1", OM_REF_SELECTOR_ARRAY);
    ASSERT_TRUE(sevens);
    size_t sevenCount = 0;
    for (size_t idx = 0; idx < sevens->getSize(); ++idx) {
        sevenCount += OMAccessor(sevens).getInt(idx) == 7 ? 1 : 0;
    }
    EXPECT_EQ(sevenCount, 8u);
}

TEST_F(ReferenceTest, FunctionSegmentsAndRanges)
{
    OMAccessor accessor(mainOtherTree());
    IOMNodePtr value = OMStored::factory((OMInt)1122);
    ASSERT_TRUE(SetterTask::call(accessor, "main/val99", value));
    IOMNodePtr array = OMStored::arrayFactory();
    ASSERT_TRUE(SetterTask::call(accessor, "main/val98", array));
    IOMNodePtr root = accessor.getOMNode();

    IOMNodePtr names = read(root, "main/name()/{}.*", OM_REF_SELECTOR_FIRST_MATCH);
    ASSERT_TRUE(names);
    EXPECT_EQ(OMAccessor(names).stringify(), "[\"val1\", \"val2\", \"val98\", \"val99\"]");
    for (const char* path : {"main/count()/val1", "['main']/count()/val1"}) {
        IOMNodePtr count = read(root, path, OM_REF_SELECTOR_FIRST_MATCH);
        ASSERT_TRUE(count) << path;
        EXPECT_EQ(count->getInt(), 1) << path;
    }
    IOMNodePtr two = read(root, "main/count()/*^v.*1$", OM_REF_SELECTOR_FIRST_MATCH);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->getInt(), 2);
    IOMNodePtr twoNames = read(root, "main/name()/*^v.*1$", OM_REF_SELECTOR_FIRST_MATCH);
    ASSERT_TRUE(twoNames);
    EXPECT_EQ(OMAccessor(twoNames).stringify(), "[\"main\", \"val1\"]");
    IOMNodePtr counted = OMStored::factory((OMInt)1);
    EXPECT_FALSE(SetterTask::call(accessor, "main/count()", counted));

    OMAccessor many;
    for (size_t idx = 0; idx < 38; ++idx) {
        many.set(idx, (OMInt)idx);
    }
    IOMNodePtr range = read(many.getOMNode(), "/[2-5]", OM_REF_SELECTOR_ARRAY);
    ASSERT_TRUE(range);
    EXPECT_EQ(OMAccessor(range).stringify(), "[2, 3, 4, 5]");
    IOMNodePtr all = read(many.getOMNode(), "[]", OM_REF_SELECTOR_ARRAY);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->getSize(), 38u);
}

// Patterns and keys come from scripts and peers: a pattern built to backtrack without end and a
// key of a megabyte end quickly, with a script error or a result, on the host's stack.
TEST_F(ReferenceTest, HostilePatternsAndKeysAreBounded)
{
    OMAccessor tree;
    tree.set(std::string(30, 'a') + "!", (OMInt)1);
    tree.set(std::string(1 << 20, 'a'), (OMInt)2);
    IOMNodePtr root = tree.getOMNode();
    LogCapture log;
    ScriptErrors errors(nullptr);
    const auto start = std::chrono::steady_clock::now();
    VtlTest::runOnHostSizedStack([&] {
        ScriptErrors::Capture capture(&errors);
        for (const char* path : {"$^(a+)+$", "$^(a|aa)*$", "$^(a|b)*$", "$(((((((((((((((((((((((((((((((((((((((("
                                                                       "((((((((((((((((((((((((((((a))))))))))))))"
                                                                       "))))))))))))))))))))))))))))))))))))))))))))"
                                                                       "))))))))))"}) {
            bool success = true;
            IOMNodePtr result = read(root, path, OM_REF_SELECTOR_ARRAY, &success);
            EXPECT_TRUE(success || result == nullptr) << path;
        }
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Each refusal is one script error that names the limit and its setting, and no log line.
    const std::string steps = "regular expression '^(a+)+$' not matched: " +
                              Limits::exceededSettingText(Limit::MAX_REGEXP_MATCH_STEPS) + "\n";
    const std::string told = errors.getText();
    EXPECT_NE(told.find(steps), std::string::npos) << told;
    EXPECT_EQ(told.find(steps, told.find(steps) + 1), std::string::npos) << told;
    EXPECT_NE(told.find(Limits::exceededSettingText(Limit::MAX_REGEXP_PARENS_NESTING)), std::string::npos) << told;
    EXPECT_FALSE(log.contains("not matched"));
    // The bounds are the table's: a setting moves them.
    ASSERT_TRUE(Limits::set(Limit::MAX_REGEXP_PARENS_NESTING, 2));
    ScriptErrors shallow(nullptr);
    {
        ScriptErrors::Capture capture(&shallow);
        EXPECT_EQ(read(root, "$(((a)))", OM_REF_SELECTOR_ARRAY), nullptr);
    }
    EXPECT_NE(shallow.getText().find(Limits::exceededSettingText(Limit::MAX_REGEXP_PARENS_NESTING)), std::string::npos)
        << shallow.getText();
    Limits::reset();
}

// A value that holds itself: a repeated segment stops at the nesting bound.
TEST_F(ReferenceTest, SelfHoldingTreeEndsAtTheNestingBound)
{
    OMStoredPtr map = OMStored::mapFactory();
    IOMNodePtr self = map;
    ASSERT_TRUE(map->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "self", self));
    bool success = true;
    VtlTest::runOnHostSizedStack([&] { read(map, "*.*/x", OM_REF_SELECTOR_ARRAY, &success); });
    EXPECT_FALSE(success);
    map->clear();
}

// A reference access whose task times out in the middle of the traversal still puts the root's
// data-structure flag back, so later assignments into the tree share instead of copying.
TEST_F(ReferenceTest, TimedOutAccessRestoresTheDataStructureFlag)
{
    OMAccessor tree;
    for (int i = 0; i < 300; ++i) {
        IOMNodePtr leaves = leafMap({"v1", "v2", "v3"});
        tree.set("m" + std::to_string(i), leaves);
    }
    IOMNodePtr root = tree.getOMNode();
    for (AccessType accessType : {AccessType::GET, AccessType::GET_CREATE}) {
        ProbeTaskPtr task = ProbeTask::make(60000000);
        bool success = false;
        IOMNodePtr result;
        OMAccessor accessor(root);
        task->body = [&](ProbeTask& self) {
            accessor.accessOMNode_yielding(self.self(), success, accessType, "*.*/v1", result, OM_REF_SELECTOR_ARRAY);
        };
        // Short timeslices until the traversal is under way and suspended...
        VtlTest::repeatUntil([&] { return root->isDataStructure(); }, [&] { task->runTimeslice(20); });
        ASSERT_TRUE(root->isDataStructure());
        ASSERT_FALSE(task->fFunctionStateStack.empty());
        // ...then the timeout falls while it is suspended.
        task->fTimeoutDeadline = std::chrono::steady_clock::now();
        task->runTimeslice(20);
        ASSERT_TRUE(task->fIsTimedOut);
        EXPECT_TRUE(task->fFunctionStateStack.empty());
        EXPECT_FALSE(root->isDataStructure());
    }
}

// A function segment called for several nodes of one traversal gathers anew each time: a node
// that an earlier call counted is counted again by the next.
TEST_F(ReferenceTest, EachFunctionCallGathersAnew)
{
    OMAccessor b;
    b.set("v1", (OMInt)1);
    OMAccessor a;
    IOMNodePtr bNode = b.getOMNode();
    a.set("b", bNode);
    OMAccessor root;
    IOMNodePtr aNode = a.getOMNode();
    root.set("a", aNode);
    IOMNodePtr counts = read(root.getOMNode(), "*.*/count()/*.*/$^v1$", OM_REF_SELECTOR_ARRAY);
    ASSERT_TRUE(counts);
    EXPECT_EQ(OMAccessor(counts).stringify(), "[1, 1, 1]");
}

namespace {

// Defines a script function in the scope by evaluating its text there.
void define(const OMScopePtr& scope, const std::string& functionText)
{
    OMStoredPtr script = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(script, functionText));
    EvalTask::call(script, scope, HandleReturnValue::UNWRAP);
}

IOMNodePtr readInScope(const IOMNodePtr& root, const OMScopePtr& scope, const std::string& path, bool* success)
{
    OMAccessor accessor(root);
    accessor.setAccessorScope(scope);
    IOMNodePtr result;
    *success = AccessOMNodeReadOnlyTask::call(accessor, path, result, OM_REF_SELECTOR_ARRAY);
    return result;
}

} // namespace

// With a scope, a function segment asks the script function of its name first whether to
// descend ("ignore" phase: the node's container and key) and then computes the node from the
// matches ("process" phase). For the built-in names that function is only a hook: without one
// they count, name and select as without a scope.
TEST_F(ReferenceTest, ScriptFunctionSegments)
{
    IOMNodePtr root = matcherTree();
    OMScopePtr scope = OMScope::factory();
    bool success = true;
    LogCapture log;
    EXPECT_EQ(readInScope(root, scope, "pick()/*.*/$v1", &success), nullptr);
    EXPECT_FALSE(success);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'result' evaluates to false"));
    log.clear();
    IOMNodePtr counted = readInScope(root, scope, "count()/*.*/$v1", &success);
    EXPECT_TRUE(success);
    ASSERT_TRUE(counted);
    EXPECT_EQ(OMAccessor(counted).stringify(), "[14]");
    IOMNodePtr selected = readInScope(root, scope, "select()/$.+/v1", &success);
    EXPECT_TRUE(success);
    ASSERT_TRUE(selected);
    EXPECT_EQ(OMAccessor(selected).getOMNode((size_t)0)->getSize(), 4u);
    EXPECT_TRUE(log.lines().empty());

    define(scope, "function count(phase, container, key) { return true; }");
    IOMNodePtr vetoed = readInScope(root, scope, "count()/*.*/$v1", &success);
    EXPECT_TRUE(success);
    ASSERT_TRUE(vetoed);
    EXPECT_EQ(OMAccessor(vetoed).stringify(), "[0]");

    define(scope, "function pick(phase, a, b) { if (phase == \"ignore\") return b == \"t2\"; return a; }");
    IOMNodePtr picked = readInScope(root, scope, "$^t/pick()/$^v1$", &success);
    EXPECT_TRUE(success);
    ASSERT_TRUE(picked);
    EXPECT_EQ(OMAccessor(picked).stringify(), "[[\"v1\"], [\"v1\"], [\"v1\"]]");
    scope->clear();
}
