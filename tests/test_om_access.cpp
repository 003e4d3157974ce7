/*
 * Checks how members of value nodes are read, created, stored and removed, by index and by key. In
 * accessOMNodeResolved the last argument works in both directions: it brings the node to store and
 * takes away the member found, while the return value tells success. The yielding forms write
 * their result through a reference and need a task, which runInTask supplies; the access task
 * classes wrap the same accesses in tasks of their own. Once setIsDataStructure is on, members
 * also carry a link to their parent, from which key, index and selector are worked out. BareNode
 * shows what the base class does for a node kind that has no members.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ExpressionSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "ValueSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlAccessOMNodeByAttrTask.h"
#include "VtlTask/VtlAccessOMNodeByIdxTask.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyByAttrTask.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyByIdxTask.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyResolvedByAttrTask.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyResolvedByIdxTask.h"
#include "VtlTask/VtlAccessOMNodeReadOnlyTask.h"
#include "VtlTask/VtlAccessOMNodeResolvedByAttrTask.h"
#include "VtlTask/VtlAccessOMNodeResolvedByIdxTask.h"
#include "VtlTask/VtlAccessOMNodeTask.h"
#include "VtlTask/VtlSetAndAccessTask.h"

using namespace Vtl;
using VtlTest::arrayOf;
using VtlTest::LogCapture;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;
using VtlTest::runInTask;

namespace {

class OMAccessTest : public VtlTest::ValueTest {
protected:
    void TearDown() override
    {
        // The coordinator's class state is deleted before the base fixture tears down its own
        // part.
        InternalCoordinator::deleteClass();
        VtlTest::ValueTest::TearDown();
    }
};

// A node kind that keeps every default of the base.
class BareNode : public virtual OMNode {
public:
    // A plain shared pointer without a class deleter or id registration, enough for a node that is
    // reached through its pointers alone.
    static std::shared_ptr<BareNode> make() { return std::shared_ptr<BareNode>(new BareNode()); }
    // The one override. It returns null and not an iterator at its end, so a caller may not use
    // the result unchecked.
    IOMNodeIteratorPtr getNodeIterator() const override { return nullptr; }
};

} // namespace

// One table over the access types on arrays and maps; every case starts from a fresh container.
TEST_F(OMAccessTest, AccessTypesOnArraysAndMaps)
{
    // Selects which overload of accessOMNodeResolved a case calls; the unused one of idx and attr
    // is a filler.
    enum class Key { IDX, ATTR };
    struct Case {
        const char* name;
        std::function<OMStoredPtr()> makeContainer;
        AccessType accessType;
        Key keyKind;
        size_t idx;
        const char* attr;
        // When false the call gets a null node, which is how GET and GET_CREATE are called, and
        // also a SET that brings nothing.
        bool isNodeGiven;
        bool expectedSuccess;
        // The size after the call. For refused accesses it shows that nothing was added.
        size_t expectedSize;
        // The result: null, the given node, or an existing member (by index or key).
        std::function<void(const OMStoredPtr& container, const IOMNodePtr& given, const IOMNodePtr& result)> check;
    };
    auto isNull = [](const OMStoredPtr&, const IOMNodePtr&, const IOMNodePtr& result) { EXPECT_EQ(result, nullptr); };
    auto isGiven = [](const OMStoredPtr&, const IOMNodePtr& given, const IOMNodePtr& result) {
        EXPECT_EQ(result, given);
    };
    // GET_CREATE hands out a real node of type Undefined, not null, so the caller can fill it in
    // place.
    auto isUndefinedMember = [](const OMStoredPtr&, const IOMNodePtr&, const IOMNodePtr& result) {
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->getType(), OMType::Undefined);
    };
    auto emptyArray = [] { return OMStored::arrayFactory(); };
    auto emptyMap = [] { return OMStored::mapFactory(); };
    auto mapWithX = [] {
        OMStoredPtr map = OMStored::mapFactory();
        IOMNodePtr member = OMStored::factory((OMInt)7);
        // Written straight into the underlying map, past the access functions, so that the case
        // does not depend on the code it tests.
        map->getMap()->emplace("x", member);
        return map;
    };
    auto isExistingX = [](const OMStoredPtr& container, const IOMNodePtr&, const IOMNodePtr& result) {
        ASSERT_NE(result, nullptr);
        // Pointer equality: the result must be the member itself and not a copy of it.
        EXPECT_EQ(result, container->getMap()->at("x"));
        EXPECT_EQ(result->getInt(), 7);
    };
    // An index past the end grows the array: SET at 3 of an empty one fills 0 to 2 and leaves size
    // 4. A key on an array counts as an index if all of it is a number, so "2" gives size 3 and
    // "2x" is refused. SET without a node returns the existing member unchanged, and an index on a
    // map or a key on a string is refused.
    const Case cases[] = {
        {"SET idx 3 of []", emptyArray, AccessType::SET, Key::IDX, 3, "", true, true, 4, isGiven},
        {"GET idx 3 of []", emptyArray, AccessType::GET, Key::IDX, 3, "", false, false, 0, isNull},
        {"GET_CREATE idx 1 of []", emptyArray, AccessType::GET_CREATE, Key::IDX, 1, "", false, true, 2,
         isUndefinedMember},
        {"SET key 2 of []", emptyArray, AccessType::SET, Key::ATTR, 0, "2", true, true, 3, isGiven},
        {"SET key 2x of []", emptyArray, AccessType::SET, Key::ATTR, 0, "2x", true, false, 0, isNull},
        {"GET key 0 of []", emptyArray, AccessType::GET, Key::ATTR, 0, "0", false, false, 0, isNull},
        {"GET x of {}", emptyMap, AccessType::GET, Key::ATTR, 0, "x", false, false, 0, isNull},
        {"GET_CREATE x of {}", emptyMap, AccessType::GET_CREATE, Key::ATTR, 0, "x", false, true, 1, isUndefinedMember},
        {"SET x of {}", emptyMap, AccessType::SET, Key::ATTR, 0, "x", true, true, 1, isGiven},
        {"SET x of {x} without node", mapWithX, AccessType::SET, Key::ATTR, 0, "x", false, true, 1, isExistingX},
        {"GET x of {x}", mapWithX, AccessType::GET, Key::ATTR, 0, "x", false, true, 1, isExistingX},
        {"SET idx 0 of {}", emptyMap, AccessType::SET, Key::IDX, 0, "", true, false, 0, isNull},
        {"SET x of a string", [] { return OMStored::factory("s"); }, AccessType::SET, Key::ATTR, 0, "x", true, false,
         0, isNull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OMStoredPtr container = c.makeContainer();
        IOMNodePtr given = c.isNodeGiven ? IOMNodePtr(OMStored::factory("given")) : nullptr;
        // Starts as the given node, so the refused SET cases also prove that the call resets the
        // result to null.
        IOMNodePtr result = given;
        bool success = c.keyKind == Key::IDX
                           ? container->accessOMNodeResolved(nullptr, nullptr, c.accessType, c.idx, result)
                           : container->accessOMNodeResolved(nullptr, nullptr, c.accessType, c.attr, result);
        EXPECT_EQ(success, c.expectedSuccess);
        EXPECT_EQ(container->getSize(), c.expectedSize);
        c.check(container, given, result);
    }
}

TEST_F(OMAccessTest, GapFillingMakesDistinctUndefinedNodesLinkedInAStructure)
{
    OMStoredPtr array = OMStored::arrayFactory();
    // Switched on while the array is empty; members stored from here on are linked as they arrive.
    ASSERT_TRUE(array->setIsDataStructure(true));
    IOMNodePtr value = OMStored::factory((OMInt)1);
    // A second handle, because the call replaces it with the node that was really stored, while
    // value still names the original.
    IOMNodePtr stored = value;
    ASSERT_TRUE(array->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, (size_t)3, stored));
    ASSERT_EQ(array->getSize(), 4u);
    const IOMNodeArray& elements = *array->getArray();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(elements[i]->getType(), OMType::Undefined);
        EXPECT_EQ(elements[i]->getDataStructureParent(), array);
        // Compares each pair once. If the gap were filled with one shared node, setting one
        // element later would change its neighbours as well.
        for (size_t j = i + 1; j < 4; ++j) {
            EXPECT_NE(elements[i], elements[j]);
        }
    }
    EXPECT_EQ(elements[1]->getDataStructureKey(), "1");
    // A plain node stored into a structure is stored as a copy that carries the link.
    EXPECT_EQ(elements[3], stored);
    EXPECT_NE(stored, value);
    EXPECT_EQ(value->getDataStructureParent(), nullptr);
    EXPECT_EQ(elements[3]->getInt(), 1);
    // The link knows the position in both forms: as the index 3 here and as the text "1" for the
    // element above.
    EXPECT_EQ(elements[3]->getDataStructureIdx(), 3u);
}

// A huge index (from a script or a peer's message) must not decide how much memory a store takes.
TEST_F(OMAccessTest, HugeIndexStoreIsRefusedAndChangesNothing)
{
    VtlTest::TempDir dir;
    VtlTest::ScriptErrorLog errorLog(dir.file("scriptErrors.log"));

    OMStoredPtr array = arrayOf({OMStored::factory((OMInt)1)});
    // One step past the growth limit, a number far beyond it, and SIZE_MAX, for which idx + 1
    // wraps round to 0. A check on the computed size alone would let that last one through.
    const size_t huge[] = {static_cast<size_t>(Limits::get(Limit::MAX_ARRAY_GROWTH)) + 1, (size_t)1000000000000ULL, SIZE_MAX};
    for (size_t idx : huge) {
        SCOPED_TRACE(idx);
        IOMNodePtr value = OMStored::factory((OMInt)2);
        EXPECT_FALSE(array->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, idx, value));
        IOMNodePtr created;
        // Creating by access grows the array just as a store does, so it has to obey the same
        // limit.
        EXPECT_FALSE(array->accessOMNodeResolved(nullptr, nullptr, AccessType::GET_CREATE, idx, created));
        EXPECT_EQ(array->getSize(), 1u);
    }
    IOMNodePtr value = OMStored::factory((OMInt)2);
    // The same limit through a key. Twenty nines exceed the largest 64-bit number,
    // 18446744073709551615, so the text must be refused and not wrap to some small index.
    EXPECT_FALSE(array->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "99999999999999999999", value));
    IOMNodePtr setResult;
    // The yielding store reaches the array by another way; it too must refuse, leave the result
    // null and write its reason to the script error log.
    runInTask([&](const TaskPtr& task) { array->set_yielding(task, setResult, (size_t)1000000000000ULL, value); });
    EXPECT_EQ(setResult, nullptr);
    EXPECT_EQ(array->getSize(), 1u);
    EXPECT_NE(errorLog.text().find("too far beyond the end"), std::string::npos);

    // The largest growth allowed still works (and is undone).
    IOMNodePtr last = OMStored::factory((OMInt)3);
    EXPECT_TRUE(array->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, (size_t)1000, last));
    // From one element to 1001 is a growth of 1000.
    EXPECT_EQ(array->getSize(), 1001u);
}

TEST_F(OMAccessTest, ArgumentListsAreRefused)
{
    // The list is empty, yet its presence alone makes a stored container refuse the access.
    ResolvedArgumentListPtr arguments = OMNode::resolvedArgumentListFactory();
    ASSERT_NE(arguments, nullptr);
    OMStoredPtr map = OMStored::mapFactory();
    OMStoredPtr array = OMStored::arrayFactory();
    IOMNodePtr result = OMStored::factory("in");
    EXPECT_FALSE(map->accessOMNodeResolved(nullptr, arguments, AccessType::SET, "x", result));
    EXPECT_EQ(result, nullptr);
    // Filled again because the refusal above set it to null; otherwise the next check would prove
    // nothing.
    result = OMStored::factory("in");
    EXPECT_FALSE(array->accessOMNodeResolved(nullptr, arguments, AccessType::GET_CREATE, (size_t)0, result));
    EXPECT_EQ(result, nullptr);
    EXPECT_FALSE(map->accessOMNodeReadOnlyResolved(nullptr, arguments, "x", result));
    // The refused SET and GET_CREATE have left no half-made member behind.
    EXPECT_EQ(map->getSize(), 0u);
    EXPECT_EQ(array->getSize(), 0u);
}

TEST_F(OMAccessTest, WritePermissionRefusesStoresWithTheirTexts)
{
    OMStoredPtr map = OMStored::mapFactory();
    IOMNodePtr original = OMStored::factory((OMInt)1);
    map->getMap()->emplace("locked", original);
    // Read alone, without the write bit, makes the member read-only.
    ASSERT_TRUE(map->setPermission("locked", OMStored::PERMISSION_READ));

    LogCapture log(1);
    IOMNodePtr value = OMStored::factory((OMInt)2);
    EXPECT_FALSE(map->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "locked", value));
    // This text has one dash and the one of set_yielding below has two, so each count belongs to
    // one path.
    EXPECT_EQ(log.count("not permitted - need PERMISSION_WRITE"), 1u);
    IOMNodePtr created;
    // GET_CREATE needs the write permission even where the member exists and nothing would have to
    // be created.
    EXPECT_FALSE(map->accessOMNodeResolved(nullptr, nullptr, AccessType::GET_CREATE, "locked", created));

    IOMNodePtr setResult = OMStored::factory("untouched");
    runInTask([&](const TaskPtr& task) { map->set_yielding(task, setResult, "locked", value); });
    EXPECT_EQ(log.count("not permitted -- need PERMISSION_WRITE"), 1u);
    // A refused set_yielding does not touch the result, so a caller must not take a non-null
    // result for success.
    EXPECT_EQ(setResult->getString(), "untouched");
    EXPECT_EQ(map->getMap()->at("locked"), original);

    // Reading ignores the write bit.
    IOMNodePtr read;
    EXPECT_TRUE(map->accessOMNodeReadOnlyResolved(nullptr, nullptr, "locked", read));
    EXPECT_EQ(read, original);
}

TEST_F(OMAccessTest, IteratorHonoursReadPermission)
{
    OMStoredPtr map = OMStored::mapFactory();
    map->getMap()->emplace("open", OMStored::factory((OMInt)1));
    map->getMap()->emplace("hidden", OMStored::factory((OMInt)2));
    // The mask leaves out PERMISSION_READ, so the member exists but may not be read.
    ASSERT_TRUE(map->setPermission("hidden", OMStored::PERMISSION_WRITE | 4));
    int seen = 0;
    for (IOMNodeIteratorPtr it = map->getNodeIterator(); !it->atEnd(); ++(*it)) {
        IOMNodePtr member = **it;
        ASSERT_NE(member, nullptr);
        if (it->getKey() == "hidden") {
            // The walk does not skip a member that may not be read: its key is visible and an
            // Error node takes the place of its value.
            EXPECT_EQ(member->getType(), OMType::Error);
        } else {
            EXPECT_EQ(member->getInt(), 1);
        }
        ++seen;
    }
    EXPECT_EQ(seen, 2);
}

TEST_F(OMAccessTest, SetYieldingStoresTheValueItselfAndChecksTheType)
{
    OMStoredPtr map = OMStored::mapFactory();
    OMStoredPtr array = OMStored::arrayFactory();
    IOMNodePtr value = OMStored::factory("v");
    IOMNodePtr mapResult, arrayResult;
    runInTask([&](const TaskPtr& task) {
        map->set_yielding(task, mapResult, "k", value);
        array->set_yielding(task, arrayResult, (size_t)2, value);
    });
    // Pointer equality again: outside a data structure the container shares the caller's node, so
    // later changes to value show in both containers.
    EXPECT_EQ(mapResult, value);
    EXPECT_EQ(map->getMap()->at("k"), value);
    EXPECT_EQ(arrayResult, value);
    ASSERT_EQ(array->getSize(), 3u);
    EXPECT_EQ((*array->getArray())[2], value);
    // The yielding store fills the gap in front of index 2 in the same way as the resolved one.
    EXPECT_EQ((*array->getArray())[0]->getType(), OMType::Undefined);

    LogCapture log(1);
    IOMNodePtr wrong;
    // Each overload insists on its own container type: a key on an array and an index on a map
    // both fail a check and leave the result null.
    runInTask([&](const TaskPtr& task) { array->set_yielding(task, wrong, "k", value); });
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fType == OMType::Map' evaluates to false"));
    runInTask([&](const TaskPtr& task) { map->set_yielding(task, wrong, (size_t)0, value); });
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fType == OMType::Array' evaluates to false"));
    EXPECT_EQ(wrong, nullptr);
}

TEST_F(OMAccessTest, PushPopAndDelete)
{
    OMStoredPtr array = arrayOf({OMStored::factory((OMInt)1), OMStored::factory((OMInt)2), OMStored::factory((OMInt)3)});
    // Deleting past the end counts as success and changes nothing; the caller wanted the element
    // gone and it is.
    EXPECT_TRUE(array->deleteOMNode((size_t)10));
    EXPECT_EQ(array->getSize(), 3u);
    EXPECT_TRUE(array->deleteOMNode((size_t)0));
    ASSERT_EQ(array->getSize(), 2u);
    // The later elements move down, so what was at 1 is now at 0.
    EXPECT_EQ((*array->getArray())[0]->getInt(), 2);
    EXPECT_EQ(array->pop()->getInt(), 3);
    EXPECT_EQ(array->pop()->getInt(), 2);
    // An empty array gives an Undefined node and not null, so the result can be used without a
    // check, but it does not tell an empty array from a stored Undefined.
    IOMNodePtr fromEmpty = array->pop();
    ASSERT_NE(fromEmpty, nullptr);
    EXPECT_EQ(fromEmpty->getType(), OMType::Undefined);
    EXPECT_EQ(array->getSize(), 0u);

    OMStoredPtr map = OMStored::mapFactory();
    map->getMap()->emplace("a", OMStored::factory((OMInt)1));
    // A missing key is success, as with an index past the end.
    EXPECT_TRUE(map->deleteOMNode("missing"));
    EXPECT_TRUE(map->deleteOMNode("a"));
    EXPECT_EQ(map->getSize(), 0u);
    // The wrong kind of key is a failure, unlike a missing member.
    EXPECT_FALSE(map->deleteOMNode((size_t)0));
    EXPECT_FALSE(array->deleteOMNode("a"));
    EXPECT_FALSE(map->push(OMStored::factory((OMInt)1)));
    // A map refuses push, while pop gives the same Undefined node as an empty array.
    EXPECT_EQ(map->pop()->getType(), OMType::Undefined);
}

TEST_F(OMAccessTest, ContainsKeyAndGetOMNode)
{
    OMStoredPtr array = arrayOf({OMStored::factory((OMInt)1), OMStored::factory((OMInt)2), OMStored::factory((OMInt)3)});
    EXPECT_TRUE(array->containsKey((size_t)2));
    EXPECT_FALSE(array->containsKey((size_t)3));
    // containsKey does not read a numeric text as an index, although accessOMNodeResolved accepts
    // the key "2" on an array.
    EXPECT_FALSE(array->containsKey("0"));
    OMStoredPtr map = OMStored::mapFactory();
    map->getMap()->emplace("a", OMStored::factory((OMInt)1));
    EXPECT_TRUE(map->containsKey("a"));
    EXPECT_FALSE(map->containsKey("b"));
    EXPECT_FALSE(map->containsKey((size_t)0));

    VtlTest::TempDir dir;
    VtlTest::ScriptErrorLog errorLog(dir.file("scriptErrors.log"));
    EXPECT_EQ(map->getOMNode("a")->getInt(), 1);
    IOMNodePtr missing = map->getOMNode("nope");
    ASSERT_NE(missing, nullptr);
    // getOMNode turns a failed access into an Error node and a line in the script error log, so
    // callers test the type and not for null.
    EXPECT_EQ(missing->getType(), OMType::Error);
    IOMNodePtr missingIdx = array->getOMNode((size_t)7);
    EXPECT_EQ(missingIdx->getType(), OMType::Error);
    const std::string errors = errorLog.text();
    EXPECT_NE(errors.find("access to attr nope failed"), std::string::npos);
    EXPECT_NE(errors.find("access to idx 7 failed"), std::string::npos);
}

TEST_F(OMAccessTest, SetAndAccessAndSyncForms)
{
    OMStoredPtr target = OMStored::factory("old");
    IOMNodePtr source = OMStored::factory((OMInt)5);
    bool success = false;
    // Goes in as the source and comes back as the target, so a separate handle keeps source
    // intact.
    IOMNodePtr holder = source;
    runInTask([&](const TaskPtr& task) { target->setAndAccess_yielding(task, success, holder); });
    EXPECT_TRUE(success);
    EXPECT_EQ(holder, target);
    // The target node took over the value and stayed the same node, so others that hold it see 5
    // as well.
    EXPECT_EQ(target->getInt(), 5);

    // The node itself: nothing happens and nothing is logged.
    LogCapture log(1);
    // Source and target are the same node: this reports no success but also logs nothing, unlike
    // the self-stores below.
    holder = target;
    runInTask([&](const TaskPtr& task) { target->setAndAccess_yielding(task, success, holder); });
    EXPECT_FALSE(success);
    EXPECT_TRUE(log.lines().empty());

    OMStoredPtr map = OMStored::mapFactory();
    IOMNodePtr none;
    runInTask([&](const TaskPtr& task) { map->setAndAccess_yielding(task, success, "k", none); });
    EXPECT_FALSE(success);
    // A store by key needs a node to store; null is caught by a check before the map is touched.
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fromOMNode' evaluates to false"));

    log.clear();
    IOMNodePtr self = map;
    // Storing a container in itself would make a cycle of owning pointers, so these forms refuse
    // it and return null.
    EXPECT_EQ(map->setSync("k", self), nullptr);
    EXPECT_EQ(map->setSyncToCloned("k", map), nullptr);
    std::shared_ptr<BareNode> bare = BareNode::make();
    IOMNodePtr result;
    runInTask([&](const TaskPtr& task) { bare->set_yielding(task, result, "k", bare); });
    // One each from setSync, setSyncToCloned and the bare node's set_yielding.
    EXPECT_EQ(log.count("SANITY_CHECK failed: 'this != fromOMNode.get()' evaluates to false"), 3u);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(map->getSize(), 0u);

    // setSync stores the node itself; setSyncToCloned a copy, so that later changes stay apart.
    IOMNodePtr value = OMStored::factory((OMInt)1);
    // The two forms return different things: setSync the container, setSyncToCloned the new
    // member.
    EXPECT_EQ(map->setSync("a", value), map);
    EXPECT_EQ(map->getMap()->at("a"), value);
    IOMNodePtr scalar = OMStored::factory((OMInt)2);
    IOMNodePtr member = map->setSyncToCloned("b", scalar);
    ASSERT_NE(member, nullptr);
    EXPECT_NE(member, scalar);
    EXPECT_EQ(map->getMap()->at("b"), member);
    // Changes the source after the store; the member must still hold 2, which proves that it was
    // copied.
    scalar->set((OMInt)3);
    EXPECT_EQ(member->getInt(), 2);
    OMStoredPtr array = OMStored::arrayFactory();
    IOMNodePtr element = OMStored::factory((OMInt)4);
    EXPECT_EQ(array->setSync((size_t)1, element), array);
    // The store at index 1 of an empty array has filled index 0, and the next line replaces that
    // filler.
    EXPECT_EQ(array->getSize(), 2u);
    EXPECT_NE(array->setSyncToCloned((size_t)0, element), element);

    // The base's set_yielding stores a depth-0 copy (here through a SET that the bare node
    // refuses); a stored map's stores the value itself.
    runInTask([&](const TaskPtr& task) { bare->set_yielding(task, result, "c", scalar); });
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result, scalar);
    // The scalar was set to 3 above, and the copy carries that value.
    EXPECT_EQ(result->getInt(), 3);
    // The bare node refuses the inner SET, which is logged, and yet the result holds the copy.
    // Here too a non-null result does not mean that something was stored.
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'success' evaluates to false"));
    runInTask([&](const TaskPtr& task) { map->set_yielding(task, result, "c", scalar); });
    EXPECT_EQ(result, scalar);
    EXPECT_EQ(map->getMap()->at("c"), scalar);
}

TEST_F(OMAccessTest, LinksAreRepairedAfterMovesAndRemovals)
{
    OMStoredPtr array = OMStored::arrayFactory();
    ASSERT_TRUE(array->setIsDataStructure(true));
    for (OMInt i = 0; i < 3; ++i) {
        IOMNodePtr value = OMStored::factory(i);
        ASSERT_TRUE(array->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, (size_t)i, value));
    }
    // Taken from the array, because a structure stores linked copies and not the nodes passed in.
    // These pointers also keep the removed element alive for the checks below.
    IOMNodePtr first = (*array->getArray())[0];
    IOMNodePtr last = (*array->getArray())[2];
    EXPECT_EQ(first->getDataStructureKey(), "0");
    EXPECT_EQ(last->getDataStructureIdx(), 2u);

    // Moved: the element at 0 goes, so the last one is at 1 now. Its cached index 2 lies past the
    // end: that check fails first (a script error), then the search finds it.
    VtlTest::TempDir dir;
    {
        // Its scope ends before the file is read below.
        VtlTest::ScriptErrorLog errorLog(dir.file("errors.log"));
        ASSERT_TRUE(array->deleteOMNode((size_t)0));
        // The position is looked up again when asked for, not when the neighbour is deleted. This
        // first query repairs the cached index from 2 to 1, and the key query after it agrees.
        EXPECT_EQ(last->getDataStructureIdx(), 1u);
        EXPECT_EQ(last->getDataStructureKey(), "1");
    }
    EXPECT_NE(VtlTest::readFile(dir.file("errors.log")).find("access to idx 2 failed"), std::string::npos);
    // Removed: no position, and the link is gone.
    EXPECT_EQ(first->getDataStructureIdx(), SIZE_MAX);
    // Follows the failed position query above. A node that its parent no longer holds has no
    // parent, and its key is an empty string.
    EXPECT_EQ(first->getDataStructureParent(), nullptr);
    EXPECT_EQ(first->getDataStructureKey(), "");

    // A map member renamed behind its back is found under its new key.
    OMStoredPtr map = OMStored::mapFactory();
    ASSERT_TRUE(map->setIsDataStructure(true));
    IOMNodePtr member = OMStored::factory((OMInt)9);
    ASSERT_TRUE(map->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "old", member));
    EXPECT_EQ(member->getDataStructureKey(), "old");
    (*map->getMap())["new"] = member;
    // Removes the old entry behind the back of the link, which still has "old" cached until the
    // next query.
    map->getMap()->erase("old");
    EXPECT_EQ(member->getDataStructureKey(), "new");
    // A member of a map has a key but no index, and SIZE_MAX stands for that.
    EXPECT_EQ(member->getDataStructureIdx(), SIZE_MAX);

    // clear() leaves a member outside every structure.
    EXPECT_TRUE(member->clear());
    EXPECT_EQ(member->getType(), OMType::Undefined);
    EXPECT_FALSE(member->isDataStructure());
    EXPECT_EQ(member->getDataStructureParent(), nullptr);
}

TEST_F(OMAccessTest, StoringAMemberOfAnotherStructureStoresALinkedCopy)
{
    OMStoredPtr other = OMStored::mapFactory();
    ASSERT_TRUE(other->setIsDataStructure(true));
    IOMNodePtr member = OMStored::factory((OMInt)1);
    ASSERT_TRUE(other->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "m", member));
    ASSERT_EQ(member->getDataStructureParent(), other);

    OMStoredPtr map = OMStored::mapFactory();
    ASSERT_TRUE(map->setIsDataStructure(true));
    // A separate handle again, as the call exchanges it for the copy.
    IOMNodePtr stored = member;
    ASSERT_TRUE(map->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "n", stored));
    // A node has one parent link. Storing it in a second structure without a copy would tear it
    // out of the first one.
    EXPECT_NE(stored, member);
    EXPECT_EQ(stored->getDataStructureParent(), map);
    EXPECT_EQ(member->getDataStructureParent(), other);

    // Switching a structure on copies a member that is linked elsewhere.
    OMStoredPtr plain = OMStored::mapFactory();
    // A plain map may share the node without trouble, since it keeps no links.
    plain->getMap()->emplace("shared", member);
    ASSERT_TRUE(plain->setIsDataStructure(true));
    // Read after the switch: the entry under "shared" was replaced by a linked copy, so pointers
    // fetched from a map before the switch may no longer be its members.
    IOMNodePtr copy = plain->getMap()->at("shared");
    EXPECT_NE(copy, member);
    EXPECT_EQ(copy->getDataStructureParent(), plain);
    EXPECT_EQ(other->getMap()->at("m"), member);
    EXPECT_EQ(member->getDataStructureParent(), other);
}

TEST_F(OMAccessTest, DefaultsOfANodeKindWithoutMembers)
{
    std::shared_ptr<BareNode> bare = BareNode::make();
    IOMNodePtr result;
    EXPECT_FALSE(bare->accessOMNodeResolved(nullptr, nullptr, AccessType::GET, "a", result));
    ASSERT_NE(result, nullptr);
    // The base answers a refused GET with an Error node, whereas a stored container leaves null.
    EXPECT_EQ(result->getType(), OMType::Error);
    result = nullptr;
    EXPECT_FALSE(bare->accessOMNodeResolved(nullptr, nullptr, AccessType::GET_CREATE, (size_t)0, result));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getType(), OMType::Error);
    IOMNodePtr kept = OMStored::factory("kept");
    result = kept;
    EXPECT_FALSE(bare->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, "a", result));
    // A refused SET keeps the given node in the base, where a stored container sets it to null.
    // Code that works on both kinds has to go by the return value.
    EXPECT_EQ(result, kept);

    LogCapture log(1);
    IOMNodePtr popped = bare->pop();
    ASSERT_NE(popped, nullptr);
    EXPECT_EQ(popped->getType(), OMType::Undefined);
    // The base's pop gives a usable Undefined node, but logs that the operation is not
    // implemented.
    EXPECT_TRUE(log.contains("unimplemented pop()"));
    EXPECT_FALSE(bare->push(kept));
    EXPECT_FALSE(bare->deleteOMNode((size_t)0));
    EXPECT_FALSE(bare->deleteOMNode("a"));
    EXPECT_FALSE(bare->containsKey("a"));

    IOMNodePtr evaluated;
    runInTask([&](const TaskPtr& task) { bare->eval_yielding(task, evaluated, nullptr, HandleReturnValue::UNWRAP); });
    // A kind without its own evaluation evaluates to itself, even without a context.
    EXPECT_EQ(evaluated, bare);
}

TEST_F(OMAccessTest, ANodeKindWithoutMembersKeepsItsLinkUntilItGoes)
{
    // Such a kind keeps its link outside the node: it must follow the node's own life, also for
    // a node made later at the same address.
    OMStoredPtr parent = arrayOf({});
    // Repeats so that the allocator has the chance to give a new node the address of the one that
    // just went.
    for (int round = 0; round < 3; ++round) {
        std::shared_ptr<BareNode> bare = BareNode::make();
        // In the second and third round this fails if the link of an earlier node at this address
        // was left behind.
        EXPECT_EQ(bare->getDataStructureParent(), nullptr);
        EXPECT_FALSE(bare->isDataStructure());
        // The parent array is empty, so the link is recorded as given, without asking the parent
        // whether it holds the node.
        ASSERT_TRUE(bare->setDataStructureParent(parent, "0"));
        EXPECT_EQ(bare->getDataStructureParent(), parent);
        EXPECT_TRUE(bare->isDataStructure());
        std::shared_ptr<BareNode> other = BareNode::make();
        // The link belongs to one node and does not show on another of the same kind.
        EXPECT_EQ(other->getDataStructureParent(), nullptr);
        EXPECT_FALSE(other->isDataStructure());
        EXPECT_TRUE(bare->clear());
        EXPECT_EQ(bare->getDataStructureParent(), nullptr);
        EXPECT_FALSE(bare->isDataStructure());
        // Linked again on purpose, so that the node ends the round with a live link that its end
        // has to remove.
        ASSERT_TRUE(bare->setDataStructureParent(parent, "0"));
    }
}

TEST_F(OMAccessTest, TheSideTableOfLinksIsFreedWithItsLastLink)
{
    // Every load of the host library has a table of its own: one left behind would stay for
    // good at each unload. A node that goes after its last link (at exit, after the library's
    // stop) must find an empty table, not freed memory.
    EXPECT_FALSE(OMNode::isSideLinkTableAllocated());
    OMStoredPtr parent = arrayOf({});
    // The second round shows that the table can be made again after it was freed.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::shared_ptr<BareNode>> linked;
        for (int i = 0; i < 3; ++i) {
            linked.push_back(BareNode::make());
            ASSERT_TRUE(linked.back()->setDataStructureParent(parent, std::to_string(i)));
        }
        EXPECT_TRUE(OMNode::isSideLinkTableAllocated());
        linked.pop_back();
        // Of three links one went with its node and one is cut here, so one is left and the table
        // must stay.
        linked.front()->setDataStructureParent(nullptr, "");
        EXPECT_TRUE(OMNode::isSideLinkTableAllocated());
        // After the pop this is the second node; the removal of its neighbours' entries has not
        // disturbed its own.
        EXPECT_EQ(linked.back()->getDataStructureParent(), parent);
        linked.clear();
        EXPECT_FALSE(OMNode::isSideLinkTableAllocated());
        {
            // Making, asking and ending a node without a link must work with no table, and must
            // not create one.
            std::shared_ptr<BareNode> later = BareNode::make();
            EXPECT_EQ(later->getDataStructureParent(), nullptr);
            EXPECT_FALSE(later->isDataStructure());
        }
        EXPECT_FALSE(OMNode::isSideLinkTableAllocated());
    }
}

TEST_F(OMAccessTest, ReadOnlyUnresolvedAccessRefusesArgumentLists)
{
    OMStoredPtr map = OMStored::mapFactory();
    map->getMap()->emplace("a", OMStored::factory((OMInt)1));
    LogCapture log(1);
    // Starts as true so that the false below is proof that the call wrote it.
    bool success = true;
    IOMNodePtr result;
    // Empty but not null: the check looks at the pointer, so a caller without arguments has to
    // pass null.
    UnresolvedArgumentListPtr empty = OMNode::unresolvedArgumentListFactory();
    runInTask([&](const TaskPtr& task) {
        map->accessOMNodeReadOnlyUnresolved_yielding(task, success, nullptr, empty, "a", result);
    });
    EXPECT_FALSE(success);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! unresolvedArgumentList' evaluates to false"));
    runInTask([&](const TaskPtr& task) {
        map->accessOMNodeReadOnlyUnresolved_yielding(task, success, nullptr, nullptr, "a", result);
    });
    EXPECT_TRUE(success);
    EXPECT_EQ(result->getInt(), 1);
    // The unresolved access without arguments is the resolved one.
    IOMNodePtr created;
    runInTask([&](const TaskPtr& task) {
        map->accessOMNodeUnresolved_yielding(task, success, nullptr, nullptr, AccessType::GET_CREATE, "b", created);
    });
    EXPECT_TRUE(success);
    // "a" was there and "b" was created by the access.
    EXPECT_EQ(map->getSize(), 2u);
}

TEST_F(OMAccessTest, AccessTasksRunToCompletionAndLeaveTheRegistry)
{
    OMStoredPtr map = OMStored::mapFactory();
    IOMNodePtr member;
    // The static call makes the task, runs it to its end and hands back its success, so no task is
    // needed around it.
    EXPECT_TRUE(AccessOMNodeResolvedByAttrTask::call(*map, nullptr, nullptr, AccessType::GET_CREATE, "m", member));
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(map->getMap()->at("m"), member);
    IOMNodePtr read;
    EXPECT_FALSE(AccessOMNodeReadOnlyResolvedByIdxTask::call(*map, nullptr, nullptr, (size_t)0, read));
    EXPECT_EQ(read, nullptr);
    // The tasks of the calls are gone; the ids count on.
    ProbeTaskPtr probe = ProbeTask::make();
    const TaskId probeId = probe->getTaskId();
    // Two calls ran before, so the probe has at least id 3. This also keeps the subtractions below
    // from reaching under 1.
    EXPECT_GE(probeId, 3u);
    EXPECT_EQ(Task::getTaskById(probeId - 1), nullptr);
    EXPECT_EQ(Task::getTaskById(probeId - 2), nullptr);

    IOMNodePtr value = OMStored::factory((OMInt)4);
    // Three overloads: store by key, store by index, and assignment to the node as a whole. The
    // last two tasks are made for their names and are not run.
    TaskPtr byName = SetAndAccessTask::factory(*map, "n", value);
    TaskPtr byIdx = SetAndAccessTask::factory(*map, (size_t)0, value);
    TaskPtr whole = SetAndAccessTask::factory(*map, value);
    EXPECT_EQ(byName->getName(), "SetAndAccessTask");
    EXPECT_EQ(byIdx->getName(), "SetAndAccessTask");
    // The whole-node form goes by a different name from the two member forms.
    EXPECT_EQ(whole->getName(), "SetAndAccessTaskType");
    ASSERT_TRUE(byName->runToCompletion());
    // runToCompletion tells that the task ended, and getRetValBool whether the store worked. Both
    // have to be asked.
    EXPECT_TRUE(byName->getRetValBool());
    EXPECT_EQ(map->getMap()->at("n"), value);

    OMStoredPtr target = OMStored::undefinedFactory();
    IOMNodePtr source = OMStored::factory("copied");
    EXPECT_TRUE(SetAndAccessTask::call(*target, source));
    EXPECT_EQ(target->getString(), "copied");
    // The source handle now points to the target, just as in setAndAccess_yielding.
    EXPECT_EQ(source, target);
}

// Each access task names itself in the line of a run that does not complete.
TEST(AccessTaskTexts, EachTaskNamesItsOwnRunInItsCheckLine)
{
    // Each pair holds a task class's check line and the variable name expected in it; a line
    // copied from another task without changing the name fails here.
    const std::pair<std::string, std::string> cases[] = {
        {AccessOMNodeTask::checkLine(), "accessOMNode"},
        {AccessOMNodeReadOnlyTask::checkLine(), "accessOMNodeReadOnly"},
        {AccessOMNodeByAttrTask::checkLine(), "accessOMNodeByAttr"},
        {AccessOMNodeByIdxTask::checkLine(), "accessOMNodeByIdx"},
        {AccessOMNodeReadOnlyByAttrTask::checkLine(), "accessOMNodeReadOnlyByAttr"},
        {AccessOMNodeReadOnlyByIdxTask::checkLine(), "accessOMNodeReadOnlyByIdx"},
        {AccessOMNodeResolvedByAttrTask::checkLine(), "accessOMNodeResolvedByAttr"},
        {AccessOMNodeResolvedByIdxTask::checkLine(), "accessOMNodeResolvedByIdx"},
        {AccessOMNodeReadOnlyResolvedByAttrTask::checkLine(), "accessOMNodeReadOnlyResolvedByAttr"},
        {AccessOMNodeReadOnlyResolvedByIdxTask::checkLine(), "accessOMNodeReadOnlyResolvedByIdx"},
    };
    for (const auto& [line, variable] : cases) {
        // The class is the same throughout and the name alone varies, for example
        // "accessOMNode->runToCompletion()" for the first pair.
        EXPECT_EQ(line, "SANITY_CHECK failed: '" + variable + "->runToCompletion()' evaluates to false");
    }
}

TEST_F(OMAccessTest, SelectorsNameThePathFromTheRoot)
{
    OMStoredPtr root = OMStored::mapFactory();
    OMAccessor rootAccessor(root);
    ASSERT_TRUE(rootAccessor.setEmptyMap("other"));
    OMAccessor other(rootAccessor.getOMNode("other"));
    ASSERT_TRUE(other.setEmptyArray("val5"));
    OMAccessor val5(other.getOMNode("val5"));
    ASSERT_TRUE(val5.set((size_t)0, "abc5") && val5.set((size_t)1, "def5"));
    OMStoredPtr list = OMStored::arrayFactory();
    OMAccessor listAccessor(list);
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(listAccessor.set(i, (OMInt)i));
    }
    // Switched on after the tree is complete: the links must reach every level below, or the path
    // "/other/val5/1" could not be built.
    ASSERT_TRUE(root->setIsDataStructure(true));
    ASSERT_TRUE(list->setIsDataStructure(true));
    const struct {
        const char* what;
        IOMNodePtr node;
        const char* selector;
    } cases[] = {
        {"the root", root, ""},
        {"a member of the root", rootAccessor.getOMNode("other"), "/other"},
        {"an element two levels down", val5.getOMNode((size_t)1), "/other/val5/1"},
        {"an element of a root array", listAccessor.getOMNode((size_t)3), "/3"},
        {"a value outside any structure", OMStored::factory((OMInt)1), ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.node) << c.what;
        // The walk goes up through the parent links and puts "/" before each key or index. A node
        // without a parent has nothing to add, so a root and a loose value both give an empty
        // text.
        EXPECT_EQ(c.node->getSelector(), c.selector) << c.what;
    }
}

TEST_F(OMAccessTest, TheSelectorOfAStructureThatHoldsItselfEnds)
{
    OMStoredPtr loop = OMStored::arrayFactory();
    // The array now owns itself, so it would not be freed when the local pointer goes.
    ASSERT_TRUE(loop->push(loop));
    loop->setIsDataStructure(true);
    // Its own parent, at every level: the walk up stops at the nesting limit.
    ASSERT_EQ(loop->getDataStructureParent(), loop);
    // When the limit is reached the partial path is dropped and the selector is empty, the same
    // answer as for a root.
    EXPECT_EQ(loop->getSelector(), "");
    // The cycle is broken by hand so that the node goes.
    ASSERT_TRUE(loop->setEmptyArray());
}
