/*
 * Exercises chained variable scopes through googletest: which scope a read, a write or a creating
 * read of a name ends up in, and what happens along the chain. Most tests build a parent and child
 * with OMScope::factory, seed the scopes' maps directly, make one access at the child, and then
 * compare node pointers to see whose entry was used. Two small scope subclasses stand in for
 * scopes a host program might supply. The later tests turn to the bookkeeping beneath lookups: map
 * versions and identities, the name caches that depend on them, the reuse of ended scopes' maps,
 * and call bindings whose storing is put off. The coordinator's scope and factory are shared by
 * the whole process, so the fixture clears them after each test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "TaskProbe.h"
#include "TestSupport.h"
#include "ValueSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;

namespace {

class OMScopeTest : public VtlTest::ValueTest {
protected:
    // The coordinator's factory and scope outlive a single test, so both are dropped here. Without
    // this, a test that installs its own factory would leave later tests with scopes of that
    // class. The base class is torn down last, after the coordinator has let go of its scope.
    void TearDown() override
    {
        InternalCoordinator::setScopeFactory(nullptr);
        InternalCoordinator::deleteClass();
        VtlTest::ValueTest::TearDown();
    }
};

// Gives a new node on each call, so tests can compare pointers: two nodes holding the same number
// are still unequal, which tells a stored node from a copy of it.
IOMNodePtr intNode(OMInt i)
{
    return OMStored::factory(i);
}

// The variable as the scope's own map holds it, or null.
IOMNodePtr ownVariable(const OMScopePtr& scope, const std::string& name)
{
    // Uses find and not operator[], since the latter would add an entry for a missing name and so
    // change the map under test.
    auto found = scope->getMap()->find(name);
    return found == scope->getMap()->end() ? nullptr : found->second;
}

} // namespace

TEST_F(OMScopeTest, NewScopesAreEmptyMapsWithTheirParentAndRelation)
{
    OMScopePtr root = OMScope::factory();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getType(), OMType::Map);
    EXPECT_EQ(root->getSize(), 0u);
    EXPECT_EQ(root->getParentScope(), nullptr);
    EXPECT_EQ(root->getParentScopeRelationType(), SCOPE_RELATION_NONE);
    OMScopePtr child = OMScope::factory(root, SCOPE_RELATION_READ_WRITE);
    EXPECT_EQ(child->getParentScope(), root);
    EXPECT_EQ(child->getParentScopeRelationType(), SCOPE_RELATION_READ_WRITE);
    // With no path pushed on the child or on its parent, the current path is an empty string.
    EXPECT_EQ(child->getCurScriptFilePath(), "");
}

TEST_F(OMScopeTest, ScriptFileStackIsAbsoluteAndSeenFromChildren)
{
    VtlTest::TempDir dir;
    // The working directory belongs to the whole process, so it is saved here and restored as soon
    // as the relative path has been pushed.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    OMScopePtr root = OMScope::factory();
    OMScopePtr child = OMScope::factory(root, SCOPE_RELATION_NONE);
    // The relative name is pushed while the temporary directory is current, but read only after
    // leaving it. The full path can come back only if it was made absolute at the time of the
    // push, not at the time of the read.
    EXPECT_TRUE(root->pushScriptFilePath("a.vql"));
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(root->getCurScriptFilePath(), dir.file("a.vql"));
    // Whatever the relation, a scope without a path of its own reports its ancestors'.
    EXPECT_EQ(child->getCurScriptFilePath(), dir.file("a.vql"));
    // A path that is already absolute is kept as it stands, and from here on the child's own path
    // hides the one inherited from the root.
    EXPECT_TRUE(child->pushScriptFilePath("/x/b.vql"));
    EXPECT_EQ(child->getCurScriptFilePath(), "/x/b.vql");
    // Each scope pops only its own stack. Once both are empty, the child finds no path on itself
    // or on its ancestors and reports the empty string again.
    EXPECT_TRUE(child->popScriptFilePath());
    EXPECT_TRUE(root->popScriptFilePath());
    EXPECT_EQ(child->getCurScriptFilePath(), "");

    LogCapture log(1);
    // Popping an empty stack is reported by a false result and a log entry, which is why the
    // capture has to exist before this call.
    EXPECT_FALSE(root->popScriptFilePath());
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! fScriptFileStack.empty()' evaluates to false"));
}

// Reads, SET and GET_CREATE of x at a child whose parent defines x, for each relation.
TEST_F(OMScopeTest, RelationsDecideReadsAndWritesAcrossTheLink)
{
    // Where x is expected after the access. PARENTS means that the result is the parent's own node
    // and that nothing was stored in the child; NEW_IN_CHILD means that the child got an entry
    // that hides the parent's; PARENT_REPLACED means that the write went through the link and the
    // parent's entry now holds the new node.
    enum Where { NOT_FOUND, PARENTS, NEW_IN_CHILD, PARENT_REPLACED };
    struct Case {
        ScopeRelationType relation;
        AccessType accessType;
        bool expectedSuccess;
        Where expected;
    };
    // Plain reads cross both the read and the read-write link, while the two writing kinds cross
    // only the read-write one. So GET_CREATE over a read link makes a new variable in the child,
    // although a GET over the same link would have found the parent's x.
    const Case cases[] = {
        {SCOPE_RELATION_NONE, AccessType::GET, false, NOT_FOUND},
        {SCOPE_RELATION_READ, AccessType::GET, true, PARENTS},
        {SCOPE_RELATION_READ_WRITE, AccessType::GET, true, PARENTS},
        {SCOPE_RELATION_NONE, AccessType::SET, true, NEW_IN_CHILD},
        {SCOPE_RELATION_READ, AccessType::SET, true, NEW_IN_CHILD},
        {SCOPE_RELATION_READ_WRITE, AccessType::SET, true, PARENT_REPLACED},
        {SCOPE_RELATION_NONE, AccessType::GET_CREATE, true, NEW_IN_CHILD},
        {SCOPE_RELATION_READ, AccessType::GET_CREATE, true, NEW_IN_CHILD},
        {SCOPE_RELATION_READ_WRITE, AccessType::GET_CREATE, true, PARENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "relation " << c.relation << ", access " << (int)c.accessType);
        // Both scopes are made anew for each case, because the writing cases change them.
        OMScopePtr parent = OMScope::factory();
        IOMNodePtr parentsX = intNode(1);
        parent->getMap()->emplace("x", parentsX);
        OMScopePtr child = OMScope::factory(parent, c.relation);
        // Only SET brings a value. The other kinds start with a null result, so whatever node is
        // found in it afterwards was put there by the lookup. The separate copy in out lets the
        // original pointer be compared even if the call changes its argument.
        IOMNodePtr value = c.accessType == AccessType::SET ? intNode(2) : nullptr;
        IOMNodePtr out = value;
        EXPECT_EQ(child->accessOMNodeResolved(nullptr, nullptr, c.accessType, "x", out), c.expectedSuccess);
        switch (c.expected) {
        case NOT_FOUND:
            EXPECT_EQ(ownVariable(child, "x"), nullptr);
            break;
        case PARENTS:
            EXPECT_EQ(out, parentsX);
            EXPECT_EQ(ownVariable(child, "x"), nullptr);
            EXPECT_EQ(ownVariable(parent, "x"), parentsX);
            break;
        case NEW_IN_CHILD:
            // Has to stop the test when the child has no x: with a null result as well, the next
            // comparison would hold between two nulls and prove nothing.
            ASSERT_NE(ownVariable(child, "x"), nullptr);
            EXPECT_EQ(ownVariable(child, "x"), out);
            EXPECT_NE(out, parentsX);
            EXPECT_EQ(ownVariable(parent, "x"), parentsX);
            // The pointer check alone would miss a write into the parent's existing node, so its
            // number is checked too: after a SET of 2 over a read link, the parent must still hold
            // 1.
            EXPECT_EQ(parentsX->getInt(), 1);
            break;
        case PARENT_REPLACED:
            EXPECT_EQ(ownVariable(child, "x"), nullptr);
            // The comparison is by pointer: the parent's entry holds the very node that was passed
            // in, not a copy of it, and the old node with 1 is out of the map.
            EXPECT_EQ(ownVariable(parent, "x"), value);
            EXPECT_EQ(out, value);
            break;
        }
    }
}

TEST_F(OMScopeTest, UnknownNamesAreWrittenInTheScopeItself)
{
    OMScopePtr parent = OMScope::factory();
    OMScopePtr child = OMScope::factory(parent, SCOPE_RELATION_READ_WRITE);
    IOMNodePtr out;
    EXPECT_FALSE(child->accessOMNodeResolved(nullptr, nullptr, AccessType::GET, "y", out));
    // The read-write link would let this reach the parent, but no scope above holds y. The new
    // variable is then made where the access began, with an undefined value, and the result is the
    // stored node itself.
    EXPECT_TRUE(child->accessOMNodeResolved(nullptr, nullptr, AccessType::GET_CREATE, "y", out));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->getType(), OMType::Undefined);
    EXPECT_EQ(ownVariable(child, "y"), out);
    IOMNodePtr value = intNode(3);
    EXPECT_TRUE(child->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "z", value));
    EXPECT_EQ(ownVariable(child, "z"), value);
    // Neither the created y nor the stored z may have leaked upward.
    EXPECT_EQ(parent->getSize(), 0u);
}

TEST_F(OMScopeTest, WritesClimbOnlyThroughReadWriteLinks)
{
    // root <-2- middle <-2- leaf: the write reaches the root.
    OMScopePtr root = OMScope::factory();
    root->getMap()->emplace("x", intNode(1));
    OMScopePtr middle = OMScope::factory(root, SCOPE_RELATION_READ_WRITE);
    OMScopePtr leaf = OMScope::factory(middle, SCOPE_RELATION_READ_WRITE);
    IOMNodePtr value = intNode(2);
    EXPECT_TRUE(leaf->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "x", value));
    EXPECT_EQ(ownVariable(root, "x"), value);
    // The scopes passed on the way up get no entry of their own; otherwise they would hide the
    // root's new value from later reads.
    EXPECT_EQ(middle->getSize(), 0u);
    EXPECT_EQ(leaf->getSize(), 0u);

    // root <-1- middle <-2- leaf: the middle sees x only through its read link, so the write lands
    // in the middle and the root keeps its x.
    OMScopePtr readMiddle = OMScope::factory(root, SCOPE_RELATION_READ);
    OMScopePtr readLeaf = OMScope::factory(readMiddle, SCOPE_RELATION_READ_WRITE);
    IOMNodePtr other = intNode(3);
    EXPECT_TRUE(readLeaf->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "x", other));
    // From the leaf the write may climb one link and no further: the root's x stays at 2 from the
    // first half of the test, and the middle scope now holds 3.
    EXPECT_EQ(ownVariable(readMiddle, "x"), other);
    EXPECT_EQ(ownVariable(root, "x"), value);
    EXPECT_EQ(readLeaf->getSize(), 0u);
    // And reads through both links see the nearest definition.
    IOMNodePtr read;
    // The read finds 3 in the middle scope and stops there, although the root further up still has
    // an x.
    EXPECT_TRUE(readLeaf->accessOMNodeResolved(nullptr, nullptr, AccessType::GET, "x", read));
    EXPECT_EQ(read, other);
}

TEST_F(OMScopeTest, AWriteThatTheAncestorRefusesEndsHere)
{
    OMScopePtr parent = OMScope::factory();
    IOMNodePtr locked = intNode(1);
    parent->getMap()->emplace("x", locked);
    // The permission is set on the parent for the name x, so it is the parent's store that gets
    // refused, not the climb to it.
    ASSERT_TRUE(parent->setPermission("x", OMStored::PERMISSION_READ));
    OMScopePtr child = OMScope::factory(parent, SCOPE_RELATION_READ_WRITE);
    LogCapture log(1);
    IOMNodePtr value = intNode(2);
    // Still succeeds: the refusal is logged, and the value is then stored in the child. After that
    // the child reads its own 2 while the parent keeps 1, so a refused write over a read-write
    // link leaves two variables of the same name.
    EXPECT_TRUE(child->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "x", value));
    EXPECT_TRUE(log.contains("not permitted - need PERMISSION_WRITE"));
    EXPECT_EQ(ownVariable(parent, "x"), locked);
    EXPECT_EQ(ownVariable(child, "x"), value);
}

// The coordinator's scopes: the coordinator scope is a relation-1 child of nothing, made once;
// parent-less requests become relation-1 children of it; an installed factory makes them all.
namespace {

// A scope that differs from the plain one only in its type and in being counted, so a test can
// tell whether the installed factory was really used.
class CountingScope : public OMScope {
public:
    // Lives for the whole process and is not reset by the fixture. CoordinatorScopeFactory expects
    // exact totals, so another test making scopes of this class would upset them.
    static int fMade;
    static OMScopePtr factory(const OMScopePtr& parent, ScopeRelationType relation)
    {
        // The constructor is protected, so the new expression stands inside the class, where it
        // has access; std::make_shared would not have it. Counting here covers every scope handed
        // out by this factory.
        ++fMade;
        return OMScopePtr(new CountingScope(parent, relation));
    }

protected:
    // OMStored is a virtual base, so the most derived class has to initialise it itself; the
    // initialiser that OMScope gives for it is ignored when a CountingScope is built.
    CountingScope(const OMScopePtr& parent, ScopeRelationType relation)
        : OMStored(ConstructionKey()), OMScope(parent, relation)
    {
    }
};
int CountingScope::fMade = 0;

} // namespace

TEST_F(OMScopeTest, CoordinatorScopeFactory)
{
    // Requested before this test installs a factory or asks for the coordinator scope: the result
    // has no parent but already carries the read relation.
    OMScopePtr early = InternalCoordinator::scopeFactory();
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->getParentScope(), nullptr);
    EXPECT_EQ(early->getParentScopeRelationType(), SCOPE_RELATION_READ);

    InternalCoordinator::setScopeFactory(&CountingScope::factory);
    OMScopePtr coordinatorScope = InternalCoordinator::getCoordinatorScope();
    ASSERT_NE(coordinatorScope, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<CountingScope>(coordinatorScope), nullptr);
    EXPECT_EQ(coordinatorScope->getParentScopeRelationType(), SCOPE_RELATION_READ);
    // A second request returns the same object and does not go through the factory again, so the
    // count stays at 1.
    EXPECT_EQ(InternalCoordinator::getCoordinatorScope(), coordinatorScope);
    EXPECT_EQ(CountingScope::fMade, 1);

    // With a null parent the requested read-write relation is not honoured: the scope is linked to
    // the coordinator scope for reading only, so its writes cannot climb into the scope that all
    // such requests share.
    OMScopePtr child = InternalCoordinator::scopeFactory(nullptr, SCOPE_RELATION_READ_WRITE);
    EXPECT_EQ(child->getParentScope(), coordinatorScope);
    EXPECT_EQ(child->getParentScopeRelationType(), SCOPE_RELATION_READ);
    // With a parent given, both the parent and the relation are taken as requested.
    OMScopePtr grandChild = InternalCoordinator::scopeFactory(child, SCOPE_RELATION_READ_WRITE);
    EXPECT_EQ(grandChild->getParentScope(), child);
    EXPECT_EQ(grandChild->getParentScopeRelationType(), SCOPE_RELATION_READ_WRITE);
    // Three in all: the coordinator scope, the child and the grandchild. The early scope is not
    // among them, as it was made before this factory was installed.
    EXPECT_EQ(CountingScope::fMade, 3);
}

// A scope class that answers one name itself, with or without arguments, as a host's scope of
// built-in names may: reads climb past plain scopes in place but ask this one as a whole.
namespace {

class AnsweringScope : public OMScope {
public:
    // Returns the derived type rather than OMScopePtr, so that tests can get at the answer node
    // and the counter without a cast.
    static std::shared_ptr<AnsweringScope> make(const OMScopePtr& parent, ScopeRelationType relation)
    {
        return std::shared_ptr<AnsweringScope>(new AnsweringScope(parent, relation));
    }
    using OMScope::accessOMNodeResolved_yielding;
    // Answers the one name before any map or parent is looked at, whatever the access type and
    // arguments, and leaves all other names to the base class, which goes on up the chain.
    // Declaring this override hides the base's other overloads of the same name, hence the using
    // declaration above it.
    void accessOMNodeResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                       const ResolvedArgumentListPtr& resolvedArgumentList, AccessType accessType,
                                       const std::string& name, IOMNodePtr& omNode) override
    {
        if (name == "answer") {
            ++fAsked;
            success = true;
            omNode = fAnswer;
            return;
        }
        OMScope::accessOMNodeResolved_yielding(task, success, scope, resolvedArgumentList, accessType, name, omNode);
    }

    // One node for the scope's whole life, so a test can compare the result by pointer and know
    // that it came from here.
    IOMNodePtr fAnswer = OMStored::factory(OMInt(42));
    // Counts only questions for "answer"; lookups of other names pass through this scope without
    // being counted.
    int fAsked = 0;

protected:
    AnsweringScope(const OMScopePtr& parent, ScopeRelationType relation)
        : OMStored(ConstructionKey()), OMScope(parent, relation)
    {
    }
};

} // namespace

TEST_F(OMScopeTest, ReadsClimbPastPlainScopesAndAskOtherScopeClasses)
{
    // root {x: 1} <-2- answering <-2- plain {x: 2} <-2- plain <-2- leaf, and a leaf cut off by a
    // relation-0 link: the chain of a recursion whose caller's scope is of another class.
    OMScopePtr root = OMScope::factory();
    const IOMNodePtr rootsX = intNode(1);
    root->getMap()->emplace("x", rootsX);
    root->getMap()->emplace("y", intNode(3));
    std::shared_ptr<AnsweringScope> answering = AnsweringScope::make(root, SCOPE_RELATION_READ_WRITE);
    OMScopePtr shadowing = OMScope::factory(answering, SCOPE_RELATION_READ_WRITE);
    const IOMNodePtr shadowingX = intNode(2);
    shadowing->getMap()->emplace("x", shadowingX);
    // The scope between shadowing and leaf has no variable of its own and is kept alive only by
    // the leaf's parent link.
    OMScopePtr leaf = OMScope::factory(OMScope::factory(shadowing, SCOPE_RELATION_READ_WRITE), SCOPE_RELATION_READ_WRITE);
    // The last link is read-write, but the one above it has no relation. The lookup can therefore
    // reach the unnamed middle scope, finds nothing there and must not go on to the root's x.
    OMScopePtr cutOff = OMScope::factory(OMScope::factory(root, SCOPE_RELATION_NONE), SCOPE_RELATION_READ_WRITE);

    ResolvedArgumentListPtr arguments = OMNode::resolvedArgumentListFactory();
    arguments->push_back(intNode(7));
    struct Case {
        const char* what;
        OMScopePtr from;
        bool withArguments;
        const char* name;
        IOMNodePtr expected; // null: not found
        int asked;           // how often the answering scope was asked by then
    };
    // The expected counts add up over the rows (0, 0, 1, 2, 2, 2), so the order of the cases
    // matters: a new row that asks for "answer" raises the number in all rows after it.
    const Case cases[] = {
        {"the nearest definition", leaf, false, "x", shadowingX, 0},
        {"past the other class to the root", leaf, false, "y", root->getOMNode("y"), 0},
        {"the other class's own answer", leaf, false, "answer", answering->fAnswer, 1},
        {"a lookup with arguments answered by the other class", leaf, true, "answer", answering->fAnswer, 2},
        {"stored variables answer no lookup with arguments", leaf, true, "x", nullptr, 2},
        {"a relation-0 link ends the climb", cutOff, false, "x", nullptr, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with a node that no case expects. When the name is not found, the lookup has to
        // set the result to null itself; leaving it untouched would fail the comparison below.
        IOMNodePtr found = intNode(-1);
        const bool isFound =
            c.from->accessOMNodeReadOnlyResolved(nullptr, c.withArguments ? arguments : nullptr, c.name, found);
        EXPECT_EQ(isFound, c.expected != nullptr);
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(answering->fAsked, c.asked);
    }
}

// A resolution that suspends between its steps resumes to the same result as one that does not.
TEST_F(OMScopeTest, ASuspendedResolutionResumesToTheSameResult)
{
    // Builds the same three-scope chain each time it is called, so the sliced write starts from a
    // root that still holds 1 and not from the result of the first run.
    auto makeChain = [](OMScopePtr& root, OMScopePtr& leaf) {
        root = OMScope::factory();
        root->getMap()->emplace("x", intNode(1));
        OMScopePtr middle = OMScope::factory(root, SCOPE_RELATION_READ_WRITE);
        leaf = OMScope::factory(middle, SCOPE_RELATION_READ_WRITE);
    };
    // Uninterrupted.
    OMScopePtr root, leaf;
    makeChain(root, leaf);
    IOMNodePtr value = intNode(2);
    // With a null task the resolution runs to its end within this call, which gives the result
    // that the sliced run has to match.
    ASSERT_TRUE(leaf->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "x", value));
    ASSERT_EQ(ownVariable(root, "x"), value);

    // One step per timeslice.
    OMScopePtr slicedRoot, slicedLeaf;
    makeChain(slicedRoot, slicedLeaf);
    IOMNodePtr slicedValue = intNode(2);
    bool success = false;
    ProbeTaskPtr task = ProbeTask::make();
    // The body captures by reference, so the chain, the value and the success flag are declared
    // before the task and outlive it.
    task->body = [&](ProbeTask& self) {
        slicedLeaf->accessOMNodeResolved_yielding(self.self(), success, nullptr, nullptr, AccessType::SET, "x",
                                                  slicedValue);
    };
    int timeslices = 0;
    // The bound makes a resolution that never completes fail the test instead of hanging it.
    while (!task->getIsTaskCompleted() && timeslices < 1000) {
        ASSERT_TRUE(task->runTimeslice(0));
        ++timeslices;
    }
    EXPECT_TRUE(task->getIsTaskCompleted());
    // Shows that the resolution really was interrupted. If it finished in a slice or two, the
    // checks below would merely repeat the uninterrupted run.
    EXPECT_GT(task->timesliceCount, 3);
    EXPECT_TRUE(success);
    EXPECT_EQ(ownVariable(slicedRoot, "x"), slicedValue);
    EXPECT_EQ(slicedLeaf->getSize(), 0u);
    // A finished resolution must have removed every state it saved while suspended; a leftover
    // would be taken up by whatever the task runs next.
    EXPECT_TRUE(task->fFunctionStateStack.empty());
}

// Script functions call each other in scopes chained to the caller's: a deep recursion makes a
// long chain, which reads climb without stack and writes climb within a bound.
TEST_F(OMScopeTest, LongChainsOfScopesStayWithinTheHostStack)
{
    // The root with x = 1 is at the front and the leaf at the back. The length counts links, so
    // 5000 gives 5001 scopes.
    auto makeChain = [](ScopeRelationType relation, int length) {
        std::vector<OMScopePtr> chain{OMScope::factory()};
        chain.front()->getMap()->emplace("x", intNode(1));
        for (int i = 0; i < length; ++i) {
            chain.push_back(OMScope::factory(chain.back(), relation));
        }
        return chain;
    };
    // The vector holds every scope as well as the parent links do, so each pop from the back frees
    // just one scope while its parent is still held. Freeing the root's entry first would leave
    // the chain hanging on the leaf and unwind it link by link through nested destructors.
    auto release = [](std::vector<OMScopePtr>& chain) {
        while (!chain.empty()) {
            chain.pop_back(); // leaf first: no deep destructor recursion
        }
    };
    VtlTest::TempDir dir;
    // Declared after the directory that contains its file, so that it is destroyed before the
    // directory is.
    VtlTest::ScriptErrorLog errorLog(dir.file("errors.log"));

    std::vector<OMScopePtr> readChain = makeChain(SCOPE_RELATION_READ, 5000);
    bool isRead = false;
    // The result is carried out of the function in a flag and checked outside, on the normal
    // stack. The read has to climb all 5000 links to reach x, as no scope in between holds it.
    VtlTest::runOnHostSizedStack([&] {
        IOMNodePtr read;
        isRead = readChain.back()->accessOMNodeResolved(nullptr, nullptr, AccessType::GET, "x", read);
    });
    EXPECT_TRUE(isRead);
    release(readChain);

    // A write over 200 read-write links is within the bound and must reach the root.
    std::vector<OMScopePtr> shortChain = makeChain(SCOPE_RELATION_READ_WRITE, 200);
    IOMNodePtr value = intNode(2);
    bool isWritten = false;
    VtlTest::runOnHostSizedStack([&] {
        isWritten = shortChain.back()->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "x", value);
    });
    EXPECT_TRUE(isWritten);
    EXPECT_EQ(ownVariable(shortChain.front(), "x"), value);
    release(shortChain);
    // Has to come before the overlong write below, which puts an error into this same log on
    // purpose.
    EXPECT_EQ(errorLog.text(), "");

    std::vector<OMScopePtr> longChain = makeChain(SCOPE_RELATION_READ_WRITE, 5000);
    VtlTest::runOnHostSizedStack([&] {
        IOMNodePtr other = intNode(3);
        // The flag is still true from the shorter chain, so the false expected below can come only
        // from this call.
        isWritten = longChain.back()->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "x", other);
    });
    EXPECT_FALSE(isWritten);
    // Giving up on depth is unlike a refusal by permission: the value is not stored at the leaf
    // instead. The write fails as a whole, the root keeps its 1, and the script error log says
    // why.
    EXPECT_EQ(longChain.back()->getSize(), 0u);
    EXPECT_EQ(ownVariable(longChain.front(), "x")->getInt(), 1);
    EXPECT_NE(errorLog.text().find("value nested too deeply"), std::string::npos);
    release(longChain);
}

namespace {

// Every change of a map's entries raises its version, and only such a change: the VM's name cache
// relies on both (a missed raise reads a stale entry, a needless one costs a lookup).
TEST(IOMNodeMapVersion, EveryChangeOfTheEntriesRaisesTheVersion)
{
    struct Case {
        const char* name;
        std::function<void(IOMNodeMap&)> operation;
        bool isChange;
    };
    const IOMNodePtr value = OMStored::factory(OMInt(7));
    // What counts is the set of entries, not their values. Putting a new node under "held" leaves
    // the entry in place, so a cached pointer to it stays good and reads the new value. Assigning
    // a copy of the map to itself does count, even though names and values come out equal, because
    // the old entries are replaced.
    const std::vector<Case> cases = {
        {"operator[] of a new name", [&](IOMNodeMap& m) { m["new"] = value; }, true},
        {"operator[] of a held name", [&](IOMNodeMap& m) { m["held"] = value; }, false},
        {"try_emplace of a new name", [&](IOMNodeMap& m) { m.try_emplace("new", value); }, true},
        {"try_emplace of a held name", [&](IOMNodeMap& m) { m.try_emplace("held", value); }, false},
        {"emplace of a new name", [&](IOMNodeMap& m) { m.emplace("new", value); }, true},
        {"emplace of a held name", [&](IOMNodeMap& m) { m.emplace("held", value); }, false},
        {"insert of a new name", [&](IOMNodeMap& m) { m.insert({"new", value}); }, true},
        {"insert of a held name", [&](IOMNodeMap& m) { m.insert({"held", value}); }, false},
        {"insert_or_assign of a new name", [&](IOMNodeMap& m) { m.insert_or_assign("new", value); }, true},
        {"insert_or_assign of a held name", [&](IOMNodeMap& m) { m.insert_or_assign("held", value); }, false},
        {"erase of a held name", [](IOMNodeMap& m) { m.erase("held"); }, true},
        {"erase of a missing name", [](IOMNodeMap& m) { m.erase("missing"); }, false},
        {"erase at a position", [](IOMNodeMap& m) { m.erase(m.find("held")); }, true},
        {"clear", [](IOMNodeMap& m) { m.clear(); }, true},
        {"swap", [](IOMNodeMap& m) { IOMNodeMap other; m.swap(other); }, true},
        {"copy assignment", [](IOMNodeMap& m) { m = IOMNodeMap(m); }, true},
        {"move assignment", [](IOMNodeMap& m) { IOMNodeMap other(m); m = std::move(other); }, true},
        {"moved from", [](IOMNodeMap& m) { IOMNodeMap other(std::move(m)); }, true},
        {"a value replaced in its entry", [&](IOMNodeMap& m) { m.find("held")->second = value; }, false},
        {"at", [&](IOMNodeMap& m) { m.at("held") = value; }, false},
        {"reserve", [](IOMNodeMap& m) { m.reserve(1000); }, false},
        {"reads", [](IOMNodeMap& m) { (void)m.count("held"); (void)m.size(); (void)(m.begin() == m.end()); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IOMNodeMap map{{"held", OMStored::factory(OMInt(1))}, {"other", OMStored::factory(OMInt(2))}};
        // The identity belongs to the map object and must survive every operation, including
        // assignment, swap and being moved from. A cache can thus tell another map by its identity
        // and a changed one by its version.
        const uint64_t identity = map.getIdentity();
        const uint64_t version = map.getVersion();
        c.operation(map);
        EXPECT_EQ(map.getIdentity(), identity);
        // Only a difference is asked for, not a step of one, so an operation may raise the version
        // more than once.
        EXPECT_EQ(map.getVersion() != version, c.isChange);
    }
}

TEST(IOMNodeMapVersion, CopiesAndMovesAreOtherMaps)
{
    IOMNodeMap map{{"a", OMStored::factory(OMInt(1))}};
    const IOMNodeMap copy(map);
    // The source is used again after the move on purpose, but only for its identity, which a
    // moved-from map keeps. The target gets the entry yet not the identity; otherwise a cache
    // filled from the one could be taken as valid for the other.
    IOMNodeMap moved(std::move(map));
    EXPECT_NE(copy.getIdentity(), map.getIdentity());
    EXPECT_NE(moved.getIdentity(), map.getIdentity());
    EXPECT_NE(moved.getIdentity(), copy.getIdentity());
    EXPECT_EQ(moved.size(), 1u);
}

// The map operations of a map node reach the payload only through the map's own members.
TEST_F(OMScopeTest, EveryChangeOfAMapNodesMembersRaisesItsMapsVersion)
{
    const ProbeTaskPtr task = ProbeTask::make();
    struct Case {
        const char* name;
        std::function<void(const OMStoredPtr&)> operation;
        bool isChange;
    };
    // The creating read counts as a change because it adds an entry for the missing name, while
    // the plain read of a missing name must leave no trace in the map.
    const std::vector<Case> cases = {
        {"store of a new member",
         [&](const OMStoredPtr& node) {
             IOMNodePtr member = OMStored::factory(OMInt(3));
             node->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("new"), member);
         },
         true},
        {"store of a held member",
         [&](const OMStoredPtr& node) {
             IOMNodePtr member = OMStored::factory(OMInt(3));
             node->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("held"), member);
         },
         false},
        {"creating read of a new member",
         [&](const OMStoredPtr& node) {
             IOMNodePtr member;
             node->accessOMNodeResolved(nullptr, nullptr, AccessType::GET_CREATE, std::string("new"), member);
         },
         true},
        {"read of a missing member",
         [&](const OMStoredPtr& node) {
             IOMNodePtr member;
             node->accessOMNodeResolved(nullptr, nullptr, AccessType::GET, std::string("missing"), member);
         },
         false},
        {"delete of a member", [](const OMStoredPtr& node) { node->deleteOMNode(std::string("held")); }, true},
        {"set_yielding of a new member",
         [&](const OMStoredPtr& node) {
             IOMNodePtr result;
             node->set_yielding(task, result, std::string("new"), OMStored::factory(OMInt(4)));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IOMNodeMapPtr map = std::make_shared<IOMNodeMap>();
        (*map)["held"] = OMStored::factory(OMInt(1));
        const OMStoredPtr node = OMStored::factory(map);
        // The node has to share this very map. Had it copied the map, the version read below
        // through the local pointer would never move, and the cases would say nothing about the
        // node.
        ASSERT_EQ(node->getMap(), map);
        // Taken only after "held" has been put in, since that insertion raises the version as
        // well.
        const uint64_t version = map->getVersion();
        c.operation(node);
        EXPECT_EQ(map->getVersion() != version, c.isChange);
    }
}

} // namespace

namespace {

// A read through a name cache gives what the read without one gives, whatever changed in the
// scopes between two reads: each case reads twice through one cache, changing the chain between.
TEST_F(OMScopeTest, ReadsThroughANameCacheFollowEveryChangeOfTheChain)
{
    struct Case {
        const char* name;
        // The name is "v"; the parent holds v = 1, the child (relation 2) holds w = 2 and, when
        // isOwn, v = 3.
        bool isOwn;
        std::function<void(const OMScopePtr& parent, const OMScopePtr& child)> change;
    };
    // A SET that starts at the given scope. Over the child's read-write link it would write the
    // parent's v unless the child has its own, so cases that need a new v in the child go to its
    // map directly.
    auto store = [](const OMScopePtr& scope, const char* name, OMInt value) {
        IOMNodePtr node = OMStored::factory(value);
        EXPECT_TRUE(scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string(name), node));
    };
    // No expected values are listed, as the uncached read serves as the reference. In the hiding
    // case, for example, the cache has been filled from the parent's v = 1; then the child gets v
    // = 4, and a cache that checked only the parent's map would still return 1.
    const std::vector<Case> cases = {
        {"nothing", false, [](const OMScopePtr&, const OMScopePtr&) {}},
        {"nothing, own", true, [](const OMScopePtr&, const OMScopePtr&) {}},
        {"the variable made in the child, hiding the parent's", false,
         [&](const OMScopePtr&, const OMScopePtr& child) { (*child->getMap())["v"] = OMStored::factory(OMInt(4)); }},
        {"another variable made in the child", false,
         [&](const OMScopePtr&, const OMScopePtr& child) { store(child, "u", 5); }},
        {"the parent's variable deleted", false,
         [](const OMScopePtr& parent, const OMScopePtr&) { parent->deleteOMNode(std::string("v")); }},
        {"the parent's variable written", false, [&](const OMScopePtr& parent, const OMScopePtr&) { store(parent, "v", 6); }},
        {"the parent's variable replaced in its entry", false,
         [](const OMScopePtr& parent, const OMScopePtr&) {
             // Changes the node without touching the set of entries, so the map's version stays
             // the same. The cached read must still return 7, which works only if the cache leads
             // to the entry and not to the node it held.
             parent->getMap()->find("v")->second = OMStored::factory(OMInt(7));
         }},
        {"the parent's map replaced", false,
         [](const OMScopePtr& parent, const OMScopePtr&) {
             // The new map holds the same name but is another object with another identity, so an
             // entry pointer into the old map must not be used any more.
             auto map = std::make_shared<IOMNodeMap>();
             (*map)["v"] = OMStored::factory(OMInt(8));
             parent->set(map);
         }},
        {"the own variable deleted", true,
         [](const OMScopePtr&, const OMScopePtr& child) { child->deleteOMNode(std::string("v")); }},
        {"the own variable written", true, [&](const OMScopePtr&, const OMScopePtr& child) { store(child, "v", 9); }},
        {"the own map emptied", true, [](const OMScopePtr&, const OMScopePtr& child) { child->getMap()->clear(); }},
        {"the own map replaced by an empty one", true,
         [](const OMScopePtr&, const OMScopePtr& child) { child->setEmptyMap(); }},
        {"the own map replaced by a copy", true,
         [](const OMScopePtr&, const OMScopePtr& child) { child->set(std::make_shared<IOMNodeMap>(*child->getMap())); }},
        {"the child no map", true, [](const OMScopePtr&, const OMScopePtr& child) { child->setNull(); }},
        {"the own variable's value null", true,
         [](const OMScopePtr&, const OMScopePtr& child) { child->getMap()->find("v")->second = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OMScopePtr parent = OMScope::factory();
        const OMScopePtr child = OMScope::factory(parent, SCOPE_RELATION_READ_WRITE);
        store(parent, "v", 1);
        store(child, "w", 2);
        if (c.isOwn) {
            // Made in the child itself (a store would write the parent's).
            (*child->getMap())["v"] = OMStored::factory(OMInt(3));
        }
        ScopeNameCache cache;
        IOMNodePtr cached;
        IOMNodePtr plain;
        // This first read fills the cache. The check on its entry below makes sure of that, as the
        // comparisons after the change would be pointless with a cache that had never held
        // anything.
        ASSERT_TRUE(child->readVariableAtOnce("v", cached, &cache));
        ASSERT_TRUE(child->readVariableAtOnce("v", plain));
        EXPECT_EQ(cached, plain);
        EXPECT_NE(cache.entry, nullptr);
        c.change(parent, child);
        const bool isCachedRead = child->readVariableAtOnce("v", cached, &cache);
        const bool isPlainRead = child->readVariableAtOnce("v", plain);
        EXPECT_EQ(isCachedRead, isPlainRead);
        EXPECT_EQ(cached, plain);
        // The cache read once more, now holding what the second read found.
        EXPECT_EQ(child->readVariableAtOnce("v", cached, &cache), isPlainRead);
        EXPECT_EQ(cached, plain);
        // The own variable for writing, the same way.
        const IOMNodePtr* ownPlain = child->ownVariableStoredAtOnce("v");
        ScopeNameCache ownCache;
        EXPECT_EQ(child->ownVariableStoredAtOnce("v", &ownCache), ownPlain);
        EXPECT_EQ(child->ownVariableStoredAtOnce("v", &ownCache), ownPlain);
    }
}

// Permissions and data-structure links are no part of a scope's map: the cached lookup for
// writing reads them each time.
TEST_F(OMScopeTest, TheCachedOwnVariableForWritingFollowsPermissionsAndLinks)
{
    const OMScopePtr scope = OMScope::factory();
    IOMNodePtr value = OMStored::factory(OMInt(1));
    ASSERT_TRUE(scope->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("v"), value));
    ScopeNameCache cache;
    // Fills the cache while writing is still permitted, so the refusal below has to come from a
    // check made in spite of a filled cache.
    ASSERT_NE(scope->ownVariableStoredAtOnce("v", &cache), nullptr);
    ASSERT_TRUE(scope->setPermission("v", OMStored::PERMISSION_READ));
    EXPECT_EQ(scope->ownVariableStoredAtOnce("v", &cache), nullptr);
    // A refused store returns false and leaves the variable at 1, so the caller must look at the
    // result before taking the value as written.
    EXPECT_FALSE(scope->storeOwnVariableAtOnce("v", OMStored::factory(OMInt(2)), cache));
    EXPECT_EQ(scope->getMap()->find("v")->second->getInt(), 1);
    // Once the permission is back, the same cache object serves again; the refusal in between has
    // not spoiled it.
    ASSERT_TRUE(scope->setPermission("v", OMStored::PERMISSION_ALL));
    ASSERT_NE(scope->ownVariableStoredAtOnce("v", &cache), nullptr);
    EXPECT_TRUE(scope->storeOwnVariableAtOnce("v", OMStored::factory(OMInt(3)), cache));
    EXPECT_EQ(scope->getMap()->find("v")->second->getInt(), 3);
}

} // namespace

namespace {

// The entries of a map in the order it walks them.
std::vector<std::string> walkOrder(const IOMNodeMap& map)
{
    std::vector<std::string> names;
    for (const auto& entry : map) {
        names.push_back(entry.first);
    }
    return names;
}

// A scope made after others ended, where the maps of ended scopes are reused, is new in every
// respect, whatever the ended ones held: empty, its own parent, a map that no cache takes for an
// ended one's, and entries walked in the order a new map walks them (a scope's variables can be
// walked by scripts).
TEST_F(OMScopeTest, AScopeMadeAfterOthersEndedIsNewInEveryRespect)
{
    // Goes from an empty scope to forty names, so the walking order is compared for small maps and
    // for ones that have had to grow.
    for (const size_t count : {0u, 1u, 3u, 11u, 12u, 13u, 14u, 40u}) {
        SCOPED_TRACE(count);
        const OMScopePtr parent = OMScope::factory();
        const OMScopePtr otherParent = OMScope::factory();
        // Declared before the reuse object that is given it, and therefore destroyed after it.
        std::vector<IOMNodeMapPtr> spareMaps;
        OMScope::MapReuse reuse(spareMaps);
        ScopeNameCache cache;
        // The addresses are kept only to be compared. The maps may be gone or emptied by then, so
        // these pointers must not be followed.
        std::vector<std::pair<const IOMNodeMap*, uint64_t>> endedMaps;
        for (size_t ended = 0; ended < 3; ++ended) {
            const OMScopePtr scope = OMScope::factory(otherParent, SCOPE_RELATION_READ);
            // Other names in another order than the new scope's below.
            for (size_t i = count + ended; i-- > 0;) {
                (*scope->getMap())["e" + std::to_string(i)] = intNode(1);
            }
            (*scope->getMap())["seen"] = intNode(2);
            IOMNodePtr seen;
            // One cache serves all rounds, so after the loop it still refers to an entry of a
            // scope that has ended.
            ASSERT_TRUE(scope->readVariableAtOnce("seen", seen, &cache));
            ASSERT_NE(seen, nullptr);
            endedMaps.emplace_back(scope->getMap().get(), scope->getMap()->getIdentity());
        }
        const OMScopePtr scope = OMScope::factory(parent, SCOPE_RELATION_READ_WRITE);
        EXPECT_TRUE(scope->getMap()->empty());
        EXPECT_EQ(scope->getParentScope(), parent);
        EXPECT_EQ(scope->getParentScopeRelationType(), SCOPE_RELATION_READ_WRITE);
        for (const auto& [map, identity] : endedMaps) {
            // A new scope may get the map of an ended one at the same address, but then its
            // identity must be another. Address and identity both matching would let a stale cache
            // pass as valid.
            EXPECT_FALSE(scope->getMap().get() == map && scope->getMap()->getIdentity() == identity);
        }
        IOMNodePtr seen = intNode(0);
        // True with a null node means that the lookup was settled and there is no such variable.
        // The stale cache must not bring back the 2 of an ended scope, and the result must be set
        // to null over the node it started with.
        EXPECT_TRUE(scope->readVariableAtOnce("seen", seen, &cache));
        EXPECT_EQ(seen, nullptr);
        IOMNodeMap fresh;
        for (size_t i = 0; i < count; ++i) {
            const std::string name = "v" + std::to_string(i * 7);
            fresh[name] = intNode(1);
            (*scope->getMap())[name] = intNode(1);
            // Compared after each insertion and not just at the end, so a reused map that grows at
            // another moment than a new one is caught at the name where the two part.
            EXPECT_EQ(walkOrder(*scope->getMap()), walkOrder(fresh));
        }
    }
}

// A call scope's "this" and "arguments" kept aside are stored, with the values and in the order
// that storing them at once gives, before anything sees the map without them; a lookup of
// another name leaves them aside.
TEST_F(OMScopeTest, BindingsKeptAsideAreStoredBeforeAnythingSeesTheMap)
{
    const ProbeTaskPtr task = ProbeTask::make();
    const std::vector<IOMNodePtr> arguments = {intNode(4), OMStored::factory(2.5), OMStored::factory(true),
                                               OMStored::factory("short")};
    // Bound as OMCall::bindAtOnce binds them: the parameters, then the rest at once or aside.
    auto bind = [&](bool isKeptAside) {
        const OMScopePtr scope = OMScope::factory(OMScope::factory(), SCOPE_RELATION_READ_WRITE);
        IOMNodePtr set;
        scope->set_yielding(task, set, "a", arguments[0]->clone(SIZE_MAX));
        scope->set_yielding(task, set, "b", arguments[1]->clone(SIZE_MAX));
        if (isKeptAside) {
            EXPECT_TRUE(scope->deferThisAndArguments(arguments[0], arguments.data(), arguments.size()));
            return scope;
        }
        scope->set_yielding(task, set, "this", arguments[0]->clone(SIZE_MAX));
        OMStoredPtr array = OMStored::arrayFactory();
        for (const IOMNodePtr& argument : arguments) {
            array->push(argument->clone(SIZE_MAX));
        }
        scope->set_yielding(task, set, "arguments", array);
        return scope;
    };
    // Writes the entries in walking order as name=value, so one comparison of strings covers
    // names, values and order.
    auto described = [](const OMScopePtr& scope) {
        std::string text;
        for (const auto& entry : *scope->getMap()) {
            text += entry.first + "=" + OMAccessor(entry.second).getAsString() + ";";
        }
        return text;
    };
    struct Case {
        const char* name;
        std::function<void(const OMScopePtr&)> observe;
    };
    // The counts of 4 are a, b, "this" and "arguments". Each observer reaches the scope in a
    // different way, and any of them that bypassed the storing would see only the two parameters.
    const std::vector<Case> cases = {
        {"this looked up", [](const OMScopePtr& s) { IOMNodePtr v; EXPECT_TRUE(s->readVariableAtOnce("this", v)); }},
        {"arguments looked up", [](const OMScopePtr& s) { EXPECT_NE(s->getVariables("arguments"), nullptr); }},
        {"this looked up for writing", [](const OMScopePtr& s) { EXPECT_NE(s->ownVariableStoredAtOnce("this"), nullptr); }},
        {"the names listed", [](const OMScopePtr& s) { EXPECT_EQ(s->getMapKeys().size(), 4u); }},
        {"the map taken", [](const OMScopePtr& s) { EXPECT_EQ(s->getMap()->size(), 4u); }},
        {"a new variable stored",
         [](const OMScopePtr& s) {
             IOMNodePtr value = intNode(9);
             EXPECT_TRUE(s->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, std::string("z"), value));
         }},
        {"the scope copied", [](const OMScopePtr& s) { EXPECT_EQ(s->clone(SIZE_MAX)->getSize(), 4u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OMScopePtr reference = bind(false);
        const OMScopePtr scope = bind(true);
        IOMNodePtr other;
        // Has to come before the observer: the lookup of "a" must not cause the storing, and
        // getVariablesAsIs shows the map as it is with just a and b, where getMap would store the
        // other two first.
        EXPECT_TRUE(scope->readVariableAtOnce("a", other));
        EXPECT_EQ(scope->getVariablesAsIs()->size(), 2u);
        c.observe(scope);
        // The reference goes through the same access, because an observer may change the scope
        // itself: storing z leaves five entries in both.
        c.observe(reference);
        EXPECT_EQ(described(scope), described(reference));
        EXPECT_EQ(walkOrder(*scope->getMap()), walkOrder(*reference->getMap()));
    }
    // A value that is no plain scalar held in its node, or too many of them, is not kept aside.
    const OMScopePtr scope = OMScope::factory();
    const IOMNodePtr container = OMStored::arrayFactory();
    const IOMNodePtr longText = OMStored::factory(std::string(40, 'x'));
    EXPECT_FALSE(scope->deferThisAndArguments(container, nullptr, 0));
    EXPECT_FALSE(scope->deferThisAndArguments(longText, nullptr, 0));
    EXPECT_FALSE(scope->deferThisAndArguments(arguments[0], &container, 1));
    const std::vector<IOMNodePtr> many(5, intNode(1));
    // Five arguments are refused, while the four bound above are accepted. A false result tells
    // the caller to store the bindings at once itself.
    EXPECT_FALSE(scope->deferThisAndArguments(many[0], many.data(), many.size()));
    // Refused calls must leave nothing behind; had one of them kept part of its bindings, taking
    // the map here would store them and it would not be empty.
    EXPECT_TRUE(scope->getMap()->empty());
}

} // namespace
