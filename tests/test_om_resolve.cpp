#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TestSupport.h"
#include "ValueSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlExpressionGetterTask.h"
#include "VtlTask/VtlExpressionSetterTask.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::runInTask;

namespace {

// The expression "name + 1": its value is the variable's number plus one, or none while the
// scope does not hold the variable; assigning to it stores into the variable. The expression
// kinds of the language are built elsewhere; this one is just enough to drive the resolution.
class PlusOne : public OMExpression {
public:
    explicit PlusOne(std::string name) : fName(std::move(name)) {}
    static OMStoredPtr node(const std::string& name) { return OMStored::factory(OMExpressionPtr(new PlusOne(name))); }

    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) const override
    {
        ++fGets;
        fLastAccessType = accessType;
        result = nullptr;
        if (scope && scope->containsKey(fName)) {
            result = OMStored::factory(scope->getOMNode(fName)->getInt() + 1);
        }
    }
    void set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) override
    {
        success = scope && scope->setSync(fName, value) != nullptr;
    }
    int getExpressionType() const override { return EXPRESSION_TYPE_BINARY; }
    bool scanForLocalVariables(const FunctionSignaturePtr&, bool&) const override { return true; }
    std::string toString() const override { return fName + " + 1"; }
    size_t hash() const override { return std::hash<std::string>()(fName); }
    bool operator==(const OMExpression& other) const override { return toString() == other.toString(); }
    bool operator<(const OMExpression& other) const override { return toString() < other.toString(); }

    static int fGets;
    static AccessType fLastAccessType;

private:
    std::string fName;
};
int PlusOne::fGets = 0;
AccessType PlusOne::fLastAccessType = AccessType::GET;

class OMResolveTest : public VtlTest::ValueTest {
protected:
    void SetUp() override
    {
        VtlTest::ValueTest::SetUp();
        fScope = OMScope::factory();
        fScope->getMap()->emplace("a", OMStored::factory((OMInt)2));
    }
    void TearDown() override
    {
        fScope.reset();
        InternalCoordinator::deleteClass();
        VtlTest::ValueTest::TearDown();
    }

    IOMNodePtr resolve(const IOMNodePtr& node, const OMScopePtr& scope, ScriptPhase phase,
                       AccessType accessType = AccessType::GET)
    {
        IOMNodePtr resolved;
        runInTask([&](const TaskPtr& task) {
            OMNode::getResolvedNode_yielding(task, resolved, accessType, node, scope, phase, HandleReturnValue::UNWRAP);
        });
        return resolved;
    }

    OMScopePtr fScope;
};

} // namespace

TEST_F(OMResolveTest, WithoutAScopeANodeIsItsOwnResolution)
{
    OMStoredPtr array = OMStored::arrayFactory();
    array->push(PlusOne::node("a"));
    EXPECT_EQ(resolve(array, nullptr, ScriptPhase::PARSE), array);
    IOMNodePtr expression = PlusOne::node("a");
    EXPECT_EQ(resolve(expression, nullptr, ScriptPhase::RUN), expression);
    EXPECT_EQ(PlusOne::fGets, 0);
}

TEST_F(OMResolveTest, ContainersAreRebuiltFromTheirResolvedMembers)
{
    IOMNodePtr one = OMStored::factory((OMInt)1);
    OMStoredPtr array = OMStored::arrayFactory();
    array->push(one);
    array->push(PlusOne::node("a"));
    IOMNodePtr resolved = resolve(array, fScope, ScriptPhase::PARSE);
    ASSERT_NE(resolved, nullptr);
    ASSERT_NE(resolved, array);
    ASSERT_EQ(resolved->getSize(), 2u);
    // A rebuilt container owns its scalars: a change of its element never reaches the literal.
    EXPECT_NE(resolved->getOMNode((size_t)0), one);
    EXPECT_EQ(resolved->getOMNode((size_t)0)->getInt(), 1);
    EXPECT_EQ(resolved->getOMNode((size_t)1)->getInt(), 3);
    // The resolved array is new; the original still holds the expression.
    EXPECT_EQ(array->getOMNode((size_t)1)->getType(), OMType::Expression);

    OMStoredPtr map = OMStored::mapFactory();
    map->getMap()->emplace("v", one);
    map->getMap()->emplace("e", PlusOne::node("a"));
    IOMNodePtr resolvedMap = resolve(map, fScope, ScriptPhase::PARSE);
    ASSERT_NE(resolvedMap, map);
    EXPECT_EQ(resolvedMap->getMapKeys(), (StringList{"e", "v"}));
    EXPECT_NE(resolvedMap->getOMNode("v"), one);
    EXPECT_EQ(resolvedMap->getOMNode("v")->getInt(), 1);
    EXPECT_EQ(resolvedMap->getOMNode("e")->getInt(), 3);
}

TEST_F(OMResolveTest, AnExpressionWithoutAValueStaysUnresolved)
{
    IOMNodePtr expression = PlusOne::node("missing");
    EXPECT_EQ(resolve(expression, fScope, ScriptPhase::PARSE), expression);
    EXPECT_FALSE(expression->isResolved(ScriptPhase::PARSE));
    // GET_CREATE at run time asks the expression too, with the access type.
    IOMNodePtr value = resolve(PlusOne::node("a"), fScope, ScriptPhase::RUN, AccessType::GET_CREATE);
    EXPECT_EQ(value->getInt(), 3);
    EXPECT_EQ(PlusOne::fLastAccessType, AccessType::GET_CREATE);
}

TEST_F(OMResolveTest, NamedFunctionsAreDefinedInTheScope)
{
    FunctionSignaturePtr signature = FunctionSignature::factory();
    ASSERT_TRUE(signature->addParameter("f"));
    IOMNodePtr function = OMStored::factory(signature, VtlTest::TextExpression::make("body"));
    EXPECT_EQ(resolve(function, fScope, ScriptPhase::RUN), function);
    // The scope holds a copy sharing the signature and the body.
    const IOMNodePtr defined = fScope->getOMNode("f");
    ASSERT_TRUE(defined);
    EXPECT_NE(defined, function);
    EXPECT_EQ(defined->getExpression(), function->getExpression());
    EXPECT_EQ(defined->getFunctionSignature(), signature);

    FunctionSignaturePtr anonymousSignature = FunctionSignature::factory();
    ASSERT_TRUE(anonymousSignature->addParameter(""));
    IOMNodePtr anonymous = OMStored::factory(anonymousSignature, VtlTest::TextExpression::make("body"));
    EXPECT_EQ(resolve(anonymous, fScope, ScriptPhase::RUN), anonymous);
    EXPECT_EQ(fScope->getSize(), 2u);
}

TEST_F(OMResolveTest, ArgumentListsResolveInOrder)
{
    UnresolvedArgumentListPtr unresolved = OMNode::unresolvedArgumentListFactory();
    unresolved->push_back(OMStored::factory("first"));
    unresolved->push_back(PlusOne::node("a"));
    unresolved->push_back(OMStored::factory((OMInt)7));
    ResolvedArgumentListPtr resolved;
    bool isAllResolved = false;
    runInTask([&](const TaskPtr& task) {
        OMNode::resolveArgumentList_yielding(task, resolved, AccessType::GET, unresolved, isAllResolved, fScope,
                                             ScriptPhase::PARSE);
    });
    ASSERT_NE(resolved, nullptr);
    ASSERT_EQ(resolved->size(), 3u);
    EXPECT_EQ((*resolved)[0]->getString(), "first");
    EXPECT_EQ((*resolved)[1]->getInt(), 3);
    EXPECT_EQ((*resolved)[2]->getInt(), 7);
    EXPECT_TRUE(isAllResolved);

    // An argument that cannot be resolved yet.
    unresolved->push_back(PlusOne::node("missing"));
    runInTask([&](const TaskPtr& task) {
        OMNode::resolveArgumentList_yielding(task, resolved, AccessType::GET, unresolved, isAllResolved, fScope,
                                             ScriptPhase::PARSE);
    });
    EXPECT_EQ(resolved->size(), 4u);
    EXPECT_FALSE(isAllResolved);

    // No list: the resolved list stays as it was.
    ResolvedArgumentListPtr kept = resolved;
    runInTask([&](const TaskPtr& task) {
        OMNode::resolveArgumentList_yielding(task, resolved, AccessType::GET, nullptr, isAllResolved, fScope,
                                             ScriptPhase::RUN);
    });
    EXPECT_EQ(resolved, kept);
    EXPECT_TRUE(isAllResolved);

    // A null argument stops the list after the ones before it.
    UnresolvedArgumentListPtr withNull = OMNode::unresolvedArgumentListFactory();
    withNull->push_back(OMStored::factory((OMInt)1));
    withNull->push_back(nullptr);
    withNull->push_back(OMStored::factory((OMInt)3));
    LogCapture log(1);
    runInTask([&](const TaskPtr& task) {
        OMNode::resolveArgumentList_yielding(task, resolved, AccessType::GET, withNull, isAllResolved, fScope,
                                             ScriptPhase::RUN);
    });
    EXPECT_EQ(resolved->size(), 1u);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'retVal' evaluates to false"));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'value' evaluates to false"));
}

TEST_F(OMResolveTest, AnUnresolvedArgumentSkipsTheAccess)
{
    OMStoredPtr map = OMStored::mapFactory();
    UnresolvedArgumentListPtr arguments = OMNode::unresolvedArgumentListFactory();
    arguments->push_back(PlusOne::node("missing"));
    IOMNodePtr kept = OMStored::factory("kept");
    IOMNodePtr result = kept;
    bool success = true;
    runInTask([&](const TaskPtr& task) {
        map->accessOMNodeUnresolved_yielding(task, success, fScope, arguments, AccessType::GET_CREATE, "x", result);
    });
    // The expression gives no value at run time and stays itself, which is not a finished value.
    EXPECT_FALSE(success);
    EXPECT_EQ(result, kept);
    EXPECT_EQ(map->getSize(), 0u);
}

TEST_F(OMResolveTest, DeeplyNestedContainersStopWithAScriptError)
{
    VtlTest::TempDir dir;
    VtlTest::ScriptErrorLog errorLog(dir.file("errors.log"));
    OMStoredPtr outer = OMStored::arrayFactory();
    OMStoredPtr inner = outer;
    for (int i = 0; i < 5000; ++i) {
        OMStoredPtr next = OMStored::arrayFactory();
        inner->push(next);
        inner = next;
    }
    VtlTest::runOnHostSizedStack([&] {
        IOMNodePtr resolved = resolve(outer, fScope, ScriptPhase::RUN);
        EXPECT_NE(resolved, nullptr);
    });
    EXPECT_NE(errorLog.text().find("value nested too deeply"), std::string::npos);
    // Release the chain from the inside out, so that no destructor recursion runs deep either.
    while (outer->getSize() > 0) {
        IOMNodePtr next = outer->pop();
        outer = std::dynamic_pointer_cast<OMStored>(next);
    }
}

TEST_F(OMResolveTest, ExpressionTasks)
{
    OMExpressionPtr expression(new PlusOne("a"));
    IOMNodePtr shortForm = ExpressionGetterTask::call(expression, fScope);
    IOMNodePtr longForm = ExpressionGetterTask::call(expression, AccessType::GET, fScope, ScriptPhase::RUN);
    ASSERT_NE(shortForm, nullptr);
    EXPECT_EQ(shortForm->getInt(), 3);
    EXPECT_EQ(longForm->getInt(), 3);
    // No value: a null node, not a Bool.
    EXPECT_EQ(ExpressionGetterTask::call(OMExpressionPtr(new PlusOne("missing")), fScope), nullptr);

    LogCapture log(1);
    EXPECT_EQ(ExpressionGetterTask::factory(nullptr, fScope), nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'wrapped_this' evaluates to false"));
    EXPECT_EQ(ExpressionGetterTask::call(nullptr, fScope), nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'task' evaluates to false"));

    IOMNodePtr value = OMStored::factory((OMInt)10);
    TaskPtr setter = ExpressionSetterTask::factory(expression, AccessType::SET, value, fScope, ScriptPhase::RUN);
    ASSERT_NE(setter, nullptr);
    EXPECT_EQ(setter->getName(), "ExpressionSetterTask");
    ASSERT_TRUE(setter->runToCompletion());
    EXPECT_TRUE(setter->getRetValBool());
    EXPECT_EQ(fScope->getOMNode("a")->getInt(), 10);
}

// A container remembers that its members were all scalars; each way a member, or the members
// of a shared array, can stop being one must be seen by the next check.
TEST(OMResolvedState, ContainersSeeMembersChangeAfterACheck)
{
    auto function = [] {
        return OMStored::factory(FunctionSignature::factory(), VtlTest::TextExpression::make("body"));
    };
    // A member set in place.
    OMStoredPtr array = OMStored::arrayFactory();
    OMStoredPtr element = OMStored::factory(OMInt(1));
    ASSERT_TRUE(array->push(element));
    EXPECT_TRUE(array->isResolved(ScriptPhase::PARSE));
    EXPECT_TRUE(array->isResolved(ScriptPhase::PARSE));
    ASSERT_TRUE(element->set(FunctionSignature::factory(), VtlTest::TextExpression::make("body")));
    EXPECT_FALSE(array->isResolved(ScriptPhase::PARSE));
    EXPECT_TRUE(array->isResolved(ScriptPhase::RUN));
    ASSERT_TRUE(element->set(OMInt(2)));
    EXPECT_TRUE(array->isResolved(ScriptPhase::PARSE));

    // A member pushed through another node that shares the array.
    OMStoredPtr sharing = OMStored::undefinedFactory();
    ASSERT_TRUE(sharing->setTo(*array, 0));
    EXPECT_TRUE(array->isResolved(ScriptPhase::PARSE));
    ASSERT_TRUE(sharing->push(function()));
    EXPECT_FALSE(array->isResolved(ScriptPhase::PARSE));

    // A checked container that becomes a copy of one holding a function.
    OMStoredPtr target = OMStored::arrayFactory();
    ASSERT_TRUE(target->push(OMStored::factory(OMInt(1))));
    EXPECT_TRUE(target->isResolved(ScriptPhase::PARSE));
    ASSERT_TRUE(target->setTo(*array, 0));
    EXPECT_FALSE(target->isResolved(ScriptPhase::PARSE));

    // A member of a map built outside and adopted.
    auto members = std::make_shared<IOMNodeMap>();
    OMStoredPtr member = OMStored::factory(OMInt(1));
    (*members)["a"] = member;
    OMStoredPtr map = OMStored::factory(members);
    EXPECT_TRUE(map->isResolved(ScriptPhase::PARSE));
    ASSERT_TRUE(member->set(FunctionSignature::factory(), VtlTest::TextExpression::make("body")));
    EXPECT_FALSE(map->isResolved(ScriptPhase::PARSE));
}

// Containers of containers remember that they are plain too: a change anywhere below a checked
// container, and a deeper value stored below it (near the nesting bound), must be seen by its
// next check.
TEST(OMResolvedState, NestedContainersSeeADeepChangeAfterACheck)
{
    auto function = [] {
        return OMStored::factory(FunctionSignature::factory(), VtlTest::TextExpression::make("body"));
    };
    // outer [ middle { "inner": inner [ leaf ] } ], checked.
    OMStoredPtr outer, middle, inner, leaf;
    auto build = [&] {
        leaf = OMStored::factory(OMInt(1));
        inner = OMStored::arrayFactory();
        ASSERT_TRUE(inner->push(leaf));
        middle = OMStored::mapFactory();
        IOMNodePtr member = inner;
        ASSERT_TRUE(middle->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "inner", member));
        outer = OMStored::arrayFactory();
        ASSERT_TRUE(outer->push(middle));
        EXPECT_TRUE(outer->isResolved(ScriptPhase::PARSE));
        EXPECT_TRUE(outer->isResolved(ScriptPhase::PARSE));
    };

    // The deepest member turns into a function.
    build();
    ASSERT_TRUE(leaf->set(FunctionSignature::factory(), VtlTest::TextExpression::make("body")));
    EXPECT_FALSE(outer->isResolved(ScriptPhase::PARSE));
    EXPECT_TRUE(outer->isResolved(ScriptPhase::RUN));

    // A function pushed into the inner array, and one stored into the middle map.
    build();
    ASSERT_TRUE(inner->push(function()));
    EXPECT_FALSE(outer->isResolved(ScriptPhase::PARSE));
    build();
    IOMNodePtr stored = function();
    ASSERT_TRUE(middle->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "f", stored));
    EXPECT_FALSE(outer->isResolved(ScriptPhase::PARSE));

    // A plain container pushed into the inner array, then a function pushed into it.
    build();
    OMStoredPtr plain = OMStored::arrayFactory();
    ASSERT_TRUE(plain->push(OMStored::factory(OMInt(2))));
    EXPECT_TRUE(plain->isResolved(ScriptPhase::PARSE));
    ASSERT_TRUE(inner->push(plain));
    EXPECT_TRUE(outer->isResolved(ScriptPhase::PARSE));
    ASSERT_TRUE(plain->push(function()));
    EXPECT_FALSE(outer->isResolved(ScriptPhase::PARSE));

    // A checked chain of 20 nested arrays stored below a checked container: from 246 levels deep
    // a scan of the whole passes the bound of 256, though the container alone was far from it.
    auto chainOf = [](int levels) {
        OMStoredPtr chain = OMStored::arrayFactory();
        EXPECT_TRUE(chain->push(OMStored::factory(OMInt(1))));
        for (int level = 1; level < levels; ++level) {
            OMStoredPtr next = OMStored::arrayFactory();
            EXPECT_TRUE(next->push(chain));
            chain = next;
        }
        EXPECT_TRUE(chain->isResolved(ScriptPhase::PARSE));
        return chain;
    };
    auto isResolvedAtDepth = [](const OMStoredPtr& node, unsigned depth) {
        std::vector<std::unique_ptr<OMNode::NestingGuard>> guards;
        for (unsigned level = 0; level < depth; ++level) {
            guards.push_back(std::make_unique<OMNode::NestingGuard>());
        }
        return node->isResolved(ScriptPhase::RUN);
    };
    const unsigned depth = OMNode::maxNestingDepth() - 10;
    // Below a member that some container holds.
    build();
    EXPECT_TRUE(isResolvedAtDepth(outer, depth));
    ASSERT_TRUE(inner->push(chainOf(20)));
    EXPECT_FALSE(isResolvedAtDepth(outer, depth));
    EXPECT_TRUE(outer->isResolved(ScriptPhase::RUN));
    // Through a node that shares the inner array and that no container holds.
    build();
    OMStoredPtr sharing = OMStored::undefinedFactory();
    ASSERT_TRUE(sharing->setTo(*inner, 0));
    EXPECT_TRUE(isResolvedAtDepth(outer, depth));
    ASSERT_TRUE(sharing->push(chainOf(20)));
    EXPECT_FALSE(isResolvedAtDepth(outer, depth));
    // Into a container that no container holds.
    OMStoredPtr holder = OMStored::arrayFactory();
    ASSERT_TRUE(holder->push(OMStored::factory(OMInt(1))));
    EXPECT_TRUE(isResolvedAtDepth(holder, depth));
    ASSERT_TRUE(holder->push(chainOf(20)));
    EXPECT_FALSE(isResolvedAtDepth(holder, depth));
    EXPECT_TRUE(holder->isResolved(ScriptPhase::RUN));
}
