/*
 * Exercises the tree that services form below the coordinator: who owns a child, how it is found
 * by name, index and GUID, and how a parent's cycle passes time down to its children. The helpers
 * build sample services or a controllable BusyService and run a service's cycle inside a probe
 * task, while a Recorder notes which events fired and in what order. Cycle tests attach the
 * recorder and queue events first, then run timeslices and compare the recorded payloads. A cycle
 * that yields leaves a frame on the task's fFunctionStateStack, so an empty stack is how the tests
 * recognise that it has finished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "MessagingSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlDataString.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventListener.h"
#include "VtlService/VtlServiceLog.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServicePing.h"
#include "VtlService/VtlServiceSampleForTests.h"
#include "VtlService/VtlService_abstract.h"
#include "VtlTask/VtlMainTimesliceTask.h"

using namespace Vtl;
using VtlTest::coordinator;
using VtlTest::LogCapture;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;

namespace {

// The main cycle publishes the process id and the main coordinator's path: every case runs in a
// process of its own, with folders of its own.
const VtlTest::TempHome gHome;

// With a null parent the service exists but hangs nowhere in the tree; the tests use that for the
// "loose" cases. The cast gives null when the factory's object is no IService, which is why
// several tests assert the result before using it.
std::shared_ptr<IService> sample(const IObjectPtr& parent, const std::string& name)
{
    // The parent shares ownership of an attached service, so a caller may drop the returned
    // pointer and the service lives on in the tree.
    return std::dynamic_pointer_cast<IService>(ServiceSampleForTests::factoryFromParentName(parent, name));
}

// A service whose idleness, and whether its cycle succeeds, the test decides.
class BusyService : public virtual Service_abstract {
public:
    // The object has to be held by a shared_ptr before it is registered and attached, because both
    // steps take that pointer. The result of attachToParent is not passed on: a caller gets the
    // service back even if the parent refused it.
    static std::shared_ptr<BusyService> make(const IObjectPtr& parent)
    {
        // The custom deleter replaces a plain delete, so the end of the last owner runs through
        // the service class's own teardown.
        std::shared_ptr<BusyService> service(new BusyService(), BusyService::deleter);
        Object::registerObjectID(service);
        service->attachToParent(parent);
        return service;
    }
    static void deleter(BusyService* service) { Service_abstract::deleter(service); }

    const std::string& getName() const override { return fName; }
    const std::string& getServiceName() const override { return fName; }
    const std::string& typeName() const override { return fName; }
    // The flag can only make the service busy. With fIsIdle true the answer is still the base
    // class's.
    bool isIdle() const override { return fIsIdle && Service_abstract::isIdle(); }
    // A failing cycle returns before the base class is entered, so the service's queued events
    // stay unfired and the caller sees nothing but success set to false.
    void timeslice_yielding(const TaskPtr& task, bool& success) override
    {
        if (fCycleFails) {
            success = false;
            return;
        }
        Service_abstract::timeslice_yielding(task, success);
    }

    // Written directly by the tests, also between two timeslices; isIdle reads it afresh at every
    // call.
    bool fIsIdle = true;
    bool fCycleFails = false;

private:
    // The three name getters return a reference to this string, so it has to be a member that
    // lives as long as the service.
    std::string fName = "busy";
};

// Records the events it is handed, in order.
class Recorder : public EventListener {
public:
    // The name recorded is the one the handler was attached under, such as "1_test", not the
    // event's name. The base class's result is handed back unchanged, so recording does not alter
    // the outcome of the event.
    bool handleEvent(const std::string& handlerName, IObjectPtr eventObj) override
    {
        auto event = std::dynamic_pointer_cast<IEvent>(eventObj);
        names.push_back(handlerName);
        // An object that is no event adds a null payload instead of nothing, which keeps both
        // vectors the same length: entry i of one belongs to entry i of the other.
        payloads.push_back(event ? event->getPayloadObj() : nullptr);
        return EventListener::handleEvent(handlerName, eventObj);
    }
    std::vector<std::string> names;
    std::vector<ConstIObjectPtr> payloads;
};

// A task whose timeslices run one cycle of the service; it has nothing more to do once the cycle
// has finished (its frame is gone).
ProbeTaskPtr cycleTask(const std::shared_ptr<IService>& service, bool& success)
{
    // The caller's success is captured by reference and written in every timeslice that runs the
    // cycle, so that variable must outlive the task's last timeslice.
    ProbeTaskPtr task = ProbeTask::make();
    // The lambda is stored in the task itself. Capturing the shared pointer there would make the
    // task own itself and never be freed, so the raw pointer is captured and self() gives the
    // shared one back when the body runs.
    ProbeTask* raw = task.get();
    task->body = [service, raw, &success](ProbeTask&) { service->timeslice_yielding(raw->self(), success); };
    return task;
}

// One whole cycle in one timeslice without a deadline.
bool runCycle(const std::shared_ptr<IService>& service)
{
    // Starts as false, so a cycle that never reports success counts as failed.
    bool success = false;
    ProbeTaskPtr task = cycleTask(service, success);
    // Evaluated from left to right: the timeslice runs first, then the empty stack shows that the
    // cycle finished instead of yielding, and only then is the success it wrote read.
    return task->runTimeslice(-1) && task->fFunctionStateStack.empty() && success;
}

} // namespace

// ---- Attaching and detaching ----------------------------------------------------------------

TEST(ServiceTree, AttachTwiceAndToASecondParent)
{
    auto internalCoordinator = coordinator();
    auto top1 = sample(internalCoordinator, "top1");
    auto top2 = sample(internalCoordinator, "top2");
    auto child = sample(top1, "child");
    ASSERT_TRUE(top1 && top2 && child);
    EXPECT_TRUE(top1->ownsChild(child));
    EXPECT_EQ(child->getParentObj().get(), top1.get());

    EXPECT_TRUE(child->attachToParent(top1));  // nothing to do
    // A repeated attach must not file the child twice, or it would be counted twice under its
    // name.
    EXPECT_EQ(top1->getChildren().size(), 1u);

    LogCapture log;
    // A child does not move by being attached elsewhere; it has to leave its owner first. The
    // refusal must also leave no trace on either side, hence the checks of both parents and of the
    // child's link below.
    EXPECT_FALSE(child->attachToParent(top2));
    EXPECT_TRUE(log.contains("child of different parent"));
    EXPECT_TRUE(top1->ownsChild(child));
    EXPECT_FALSE(top2->ownsChild(child));
    EXPECT_EQ(child->getParentObj().get(), top1.get());

    // The parent's half refuses a child that another parent owns.
    log.clear();
    EXPECT_FALSE(top2->attachChildObj(child));
    EXPECT_TRUE(log.contains("child of different parent"));
}

TEST(ServiceTree, AttachToNothingOrToAnObjectThatIsNoService)
{
    auto service = sample(nullptr, "loose");
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->getParentObj());
    auto event = Event::factoryFromNamePayload("e", nullptr);
    // True here does not mean that a parent was set. A caller that needs to know has to ask for
    // the parent, as the next two checks do.
    EXPECT_TRUE(service->attachToParent(event));
    EXPECT_FALSE(service->getParentObj());
    EXPECT_FALSE(service->isChildOwnedByParent());
}

TEST(ServiceTree, TheCoordinatorIsNobodysChild)
{
    auto internalCoordinator = coordinator();
    auto service = sample(internalCoordinator, "parent");
    ASSERT_TRUE(service);
    // The child's half of attach and detach succeeds for the coordinator without doing anything,
    // whereas the parent's half below refuses it and logs why.
    EXPECT_TRUE(internalCoordinator->attachToParent(service));
    EXPECT_TRUE(internalCoordinator->detachFromParent());
    EXPECT_FALSE(internalCoordinator->getParentObj());
    EXPECT_FALSE(internalCoordinator->isChildOwnedByParent());

    LogCapture log;
    EXPECT_FALSE(service->attachChildObj(internalCoordinator));
    EXPECT_TRUE(log.contains("cannot attach coordinator"));
    EXPECT_FALSE(service->detachChildObj(internalCoordinator));
    EXPECT_TRUE(log.contains("cannot detach coordinator"));
    EXPECT_TRUE(service->getChildren().empty());
}

TEST(ServiceTree, DetachKeepsTheParentLinkAndReleasesOwnership)
{
    auto internalCoordinator = coordinator();
    auto top = sample(internalCoordinator, "top");
    auto child = sample(top, "child");
    ASSERT_TRUE(child);
    // Ownership and the parent link are separate: detaching removes the child from the parent's
    // tables, but the child still knows its parent. createGUID relies on that link to put a
    // detached child back.
    EXPECT_TRUE(child->detachFromParent());
    EXPECT_FALSE(top->ownsChild(child));
    EXPECT_FALSE(child->isChildOwnedByParent());
    EXPECT_EQ(child->getParentObj().get(), top.get());
    EXPECT_TRUE(child->detachFromParent());  // no longer owned: nothing to do
    EXPECT_TRUE(top->getChildren().empty());

    // Attached again, it is owned again.
    EXPECT_TRUE(child->attachToParent(top));
    EXPECT_TRUE(top->ownsChild(child));

    // The parent's half of a detach.
    EXPECT_TRUE(top->detachChildObj(child));
    EXPECT_FALSE(top->ownsChild(child));
}

TEST(ServiceTree, ANeverAttachedServiceCannotDetach)
{
    auto service = sample(nullptr, "loose");
    LogCapture log;
    // A service that was detached earlier still has its parent link and may detach again with
    // success. This one never had a parent, so the same call is a failed check.
    EXPECT_FALSE(service->detachFromParent());
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'parent' evaluates to false"));

    // Nor can it be deregistered, and it has no GUID, so no address either.
    log.clear();
    // Deregistering detaches first and stops when that fails, so the service can still be found by
    // its ID afterwards.
    EXPECT_FALSE(service->deregisterObject());
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'detachFromParent()' evaluates to false"));
    EXPECT_TRUE(Object::getObjectFromID(service->getID()));
    // Cleared so that the "no parent" message can come only from the address request.
    log.clear();
    EXPECT_FALSE(service->getAddressObj());
    EXPECT_TRUE(log.contains("no parent"));
    EXPECT_FALSE(service->getGUID());
}

// No operation on the child tables takes a null child: they refuse it and keep the tables empty.
TEST(ServiceTree, ANullChildIsRefused)
{
    auto internalCoordinator = coordinator();
    // The separate operations for registered and unregistered children are called through
    // Service_abstract, so the sample is cast to it.
    auto top = std::dynamic_pointer_cast<Service_abstract>(sample(internalCoordinator, "top"));
    ASSERT_TRUE(top);
    const ConstIObjectPtr none;
    LogCapture log;
    EXPECT_FALSE(top->attachChildObj(none));
    EXPECT_FALSE(top->detachChildObj(none));
    EXPECT_FALSE(top->attachRegisteredChildObj(none));
    EXPECT_FALSE(top->attachUnregisteredChildObj(none));
    EXPECT_FALSE(top->detachRegisteredChildObj(none));
    EXPECT_FALSE(top->detachUnregisteredChildObj(none));
    EXPECT_FALSE(top->isUnregisteredChild(none));
    // Seven calls above, one message from each. The count is taken here, before the remaining
    // queries, which are checked for their answers alone.
    EXPECT_EQ(log.count("no child"), 7u);
    EXPECT_FALSE(top->isRegisteredChild(none));
    EXPECT_FALSE(top->ownsChild(none));
    // "Not found" is a value of its own, since index 0 is a valid position.
    EXPECT_EQ(top->getChildIndexInNameMap(none), Service_abstract::NO_CHILD_INDEX);
    EXPECT_TRUE(top->getChildren().empty());
    EXPECT_TRUE(top->isIdle());
}

// A parent files its children by GUID state: getting a GUID moves a child between the tables.
TEST(ServiceTree, GettingAGUIDMovesTheChildToTheRegisteredTable)
{
    auto internalCoordinator = coordinator();
    auto top = sample(internalCoordinator, "top");
    auto child = sample(top, "child");
    auto topImpl = std::dynamic_pointer_cast<Service_abstract>(top);
    ASSERT_TRUE(topImpl && child);
    EXPECT_TRUE(topImpl->isUnregisteredChild(child));

    // Nothing is reattached by hand here: createGUID itself has to refile the child. If the child
    // stayed in its old table, the queries below, which pick the table by GUID state, would no
    // longer find it.
    GUID guid = child->createGUID();
    ASSERT_TRUE(guid);
    // A second call gives back the same GUID, so addresses built on the first one keep their
    // meaning.
    EXPECT_EQ(child->createGUID(), guid);
    EXPECT_TRUE(topImpl->isRegisteredChild(child));
    EXPECT_TRUE(top->ownsChild(child));
    EXPECT_EQ(top->getChildByNameIndex("child", 0).get(), child.get());
    EXPECT_EQ(Object::getRegisteredObject(guid).get(), child.get());

    // Asking a child that has a GUID about the other table is a check failure.
    LogCapture log;
    // Both table queries have a precondition on the child's GUID. Breaking it gives false as well
    // as a log entry, so false alone does not tell "not a child" from "asked about the wrong
    // table".
    EXPECT_FALSE(topImpl->isUnregisteredChild(child));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! childObj->getGUID()' evaluates to false"));
    auto other = sample(top, "other");
    EXPECT_FALSE(topImpl->isRegisteredChild(other));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'childGUID' evaluates to false"));

    // The tables refuse a child in the wrong GUID state.
    log.clear();
    // "other" has no GUID and "child" has one, so each call below offers a table the kind of child
    // it must not hold.
    EXPECT_FALSE(topImpl->attachRegisteredChildObj(other));
    EXPECT_TRUE(log.contains("not registered"));
    EXPECT_FALSE(topImpl->attachUnregisteredChildObj(child));
    EXPECT_TRUE(log.contains("child is registered"));
    EXPECT_FALSE(topImpl->detachRegisteredChildObj(other));
    EXPECT_TRUE(log.contains("child is not registered"));
}

TEST(ServiceTree, CreateGUIDNeedsAParentAndReattachesADetachedService)
{
    auto internalCoordinator = coordinator();
    auto loose = sample(nullptr, "loose");
    {
        // The inner scope ends the log capture before the cases that are meant to succeed.
        LogCapture log;
        EXPECT_FALSE(loose->createGUID());
        EXPECT_TRUE(log.contains("no parent"));
    }
    // The coordinator is the exception to the rule that a GUID needs a parent: it is the root and
    // has none.
    EXPECT_TRUE(internalCoordinator->createGUID());

    auto top = sample(internalCoordinator, "top");
    auto child = sample(top, "child");
    ASSERT_TRUE(child->detachFromParent());
    // The link kept after the detach names the parent, and getting a GUID attaches the child there
    // again. A caller that wants the service to stay detached must therefore not ask it for a new
    // GUID.
    EXPECT_TRUE(child->createGUID());
    EXPECT_TRUE(top->ownsChild(child));
    EXPECT_TRUE(child->isChildOwnedByParent());
}

// ---- Lookup by name and index ---------------------------------------------------------------

TEST(ServiceTree, ChildrenOfOneNameAreNumberedFromZero)
{
    auto internalCoordinator = coordinator();
    auto top = sample(internalCoordinator, "top");
    auto first = sample(top, "subtest");
    auto second = sample(top, "subtest");
    auto other = sample(top, "other");
    auto topImpl = std::dynamic_pointer_cast<Service_abstract>(top);
    ASSERT_TRUE(topImpl && first && second && other);

    EXPECT_EQ(topImpl->getChildCountByName("subtest"), 2u);
    EXPECT_EQ(topImpl->getChildCountByName("other"), 1u);
    EXPECT_EQ(topImpl->getChildCountByName("none"), 0u);
    // Which of two children with the same name gets index 0 is left open, so either order is
    // accepted further down. What counts is that 0 and 1 give two different children and that 2,
    // the count, gives none.
    ConstIObjectPtr at0 = top->getChildByNameIndex("subtest", 0);
    ConstIObjectPtr at1 = top->getChildByNameIndex("subtest", 1);
    ASSERT_TRUE(at0 && at1);
    EXPECT_NE(at0.get(), at1.get());
    EXPECT_TRUE((at0 == first && at1 == second) || (at0 == second && at1 == first));
    EXPECT_FALSE(top->getChildByNameIndex("subtest", 2));
    EXPECT_EQ(top->getChildByNameIndex("other", 0).get(), other.get());
    EXPECT_FALSE(top->getChildByNameIndex("none", 0));

    // The index a child reports is the one it is found under.
    EXPECT_EQ(top->getChildByNameIndex("subtest", first->getIndexInNameMap()).get(), first.get());
    EXPECT_EQ(top->getChildByNameIndex("subtest", second->getIndexInNameMap()).get(), second.get());
    EXPECT_EQ(top->getChildIndexInNameMap(other), 0u);

    // A child that gets a GUID is still found by its name; the other one takes the free index.
    ASSERT_TRUE(second->createGUID());
    // The count spans both tables: "second" now sits among the registered children and "first"
    // among the others, which still makes 2. Indexes may have shifted, so they are asked for again
    // instead of reusing earlier ones.
    EXPECT_EQ(topImpl->getChildCountByName("subtest"), 2u);
    EXPECT_EQ(top->getChildByNameIndex("subtest", second->getIndexInNameMap()).get(), second.get());
    EXPECT_EQ(top->getChildByNameIndex("subtest", first->getIndexInNameMap()).get(), first.get());

    // Leaving renumbers the rest.
    ASSERT_TRUE(second->detachFromParent());
    // From two children, 0 and 1, one remains and has index 0. An index is therefore valid only
    // until the next change among the children of that name and should not be stored.
    EXPECT_EQ(topImpl->getChildCountByName("subtest"), 1u);
    EXPECT_EQ(top->getChildByNameIndex("subtest", 0).get(), first.get());
    EXPECT_FALSE(top->getChildByNameIndex("subtest", 1));
}

TEST(ServiceTree, IndexQuestionsWithoutAnIndex)
{
    auto internalCoordinator = coordinator();
    auto top = sample(internalCoordinator, "top");
    auto stranger = sample(internalCoordinator, "stranger");
    auto loose = sample(nullptr, "loose");
    LogCapture log;
    EXPECT_EQ(top->getChildIndexInNameMap(stranger), Service_abstract::NO_CHILD_INDEX);
    EXPECT_EQ(internalCoordinator->getIndexInNameMap(), Service_abstract::NO_CHILD_INDEX);
    // Checked before the next question, which does log. A service that is simply not a child, and
    // the coordinator without a parent, are normal answers and stay silent.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(loose->getIndexInNameMap(), Service_abstract::NO_CHILD_INDEX);
    EXPECT_TRUE(log.contains("no parent"));
}

// ---- Messages and events --------------------------------------------------------------------

TEST(ServiceEvents, ReceivedMessagesReachTheListenersBeforeReceiveReturns)
{
    auto service = BusyService::make(coordinator());
    auto payload = Event::factoryFromNamePayload("payload", nullptr);
    EXPECT_TRUE(service->receiveMessage(payload));  // no listener: true all the same

    auto recorder = std::make_shared<Recorder>();
    // The first name is the event to listen for, the second identifies this handler and is what
    // the listener is handed when the event fires.
    ASSERT_TRUE(service->attachDetachEventHandler(AttachDetach::ATTACH, "messageReceived", "1_test", recorder));
    EXPECT_TRUE(service->receiveMessage(payload));
    // No cycle has run since the message was received, so the handler must have been called inside
    // receiveMessage and not through the queue.
    ASSERT_EQ(recorder->names.size(), 1u);
    EXPECT_EQ(recorder->names[0], "1_test");
    EXPECT_EQ(recorder->payloads[0].get(), payload.get());
}

TEST(ServiceEvents, OnlyEventsAreQueued)
{
    auto service = std::dynamic_pointer_cast<Service_abstract>(sample(coordinator(), "queue"));
    LogCapture log;
    // The service passes itself as an example of an object that is no event.
    EXPECT_FALSE(service->queueEvent(service));
    EXPECT_TRUE(log.contains("ASSIGN_TYPED failed: 'IEvent event = eventObj;'"));
    EXPECT_TRUE(service->queueEvent(Event::factoryFromNamePayload("tick", nullptr)));
}

// A deferred event waits on the queue cycle after cycle and fires exactly once, when it is due.
TEST(ServiceCycle, DeferredEventFiresOnceWhenDue)
{
    auto internalCoordinator = coordinator();
    auto service = std::dynamic_pointer_cast<Service_abstract>(sample(internalCoordinator, "deferred"));
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(service->attachDetachEventHandler(AttachDetach::ATTACH, "tick", "1_test", recorder));
    auto laterMark = Event::factoryFromNamePayload("later", nullptr);
    auto nowMark = Event::factoryFromNamePayload("now", nullptr);
    auto later = Event::factoryFromNamePayload("tick", laterMark);
    auto now = Event::factoryFromNamePayload("tick", nowMark);
    ASSERT_TRUE(std::dynamic_pointer_cast<IEvent>(later)->setDoNotFireBefore(200000));
    // The deferred event is queued ahead of the due one on purpose: a cycle that stopped at the
    // first event not yet due would leave "now" unfired.
    ASSERT_TRUE(service->queueEvent(later));
    ASSERT_TRUE(service->queueEvent(now));

    // The counter is process-wide and may already have moved, so it is compared with its value
    // just before the cycle instead of with a fixed number.
    int64_t activities = InternalCoordinator::getEventLoopMessagingActivitiesCount();
    ASSERT_TRUE(runCycle(service));
    ASSERT_EQ(recorder->payloads.size(), 1u);  // only the due one
    EXPECT_EQ(recorder->payloads[0].get(), nowMark.get());
    EXPECT_GT(InternalCoordinator::getEventLoopMessagingActivitiesCount(), activities);

    // The cycle above counts as the first.
    int cycles = 1;
    VtlTest::repeatUntil([&] { return recorder->payloads.size() >= 2; }, [&] {
        VtlTest::sleepMicroseconds(1000);
        EXPECT_TRUE(runCycle(service));
        ++cycles;
    });
    // More than 2 means that the event fired in the third cycle or later, so at least the second
    // one found it not yet due and kept it.
    EXPECT_GT(cycles, 2);
    ASSERT_EQ(recorder->payloads.size(), 2u);
    EXPECT_EQ(recorder->payloads[1].get(), laterMark.get());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(runCycle(service));
    }
    EXPECT_EQ(recorder->payloads.size(), 2u);  // fired once, gone from the queue
}

// Children's cycles run last child first, down the whole tree, after the parent's own events.
TEST(ServiceCycle, ChildrenRunLastFirstAfterTheParentsEvents)
{
    auto internalCoordinator = coordinator();
    // The cast gives access to attachDetachEventHandler and queueEvent as Service_abstract offers
    // them.
    auto top = std::dynamic_pointer_cast<Service_abstract>(sample(internalCoordinator, "top"));
    std::vector<std::shared_ptr<Service_abstract>> children;
    for (int i = 0; i < 4; ++i) {
        children.push_back(std::dynamic_pointer_cast<Service_abstract>(sample(top, "child")));
    }
    children[1]->createGUID();  // one in each table
    auto grandChild = std::dynamic_pointer_cast<Service_abstract>(sample(children[2], "grandchild"));

    // Every service's own event fires in its own cycle; the payload tells whose cycle it was.
    auto recorder = std::make_shared<Recorder>();
    std::vector<std::shared_ptr<Service_abstract>> all = children;
    all.push_back(top);
    all.push_back(grandChild);
    for (const auto& service : all) {
        service->attachDetachEventHandler(AttachDetach::ATTACH, "tick", "1_test", recorder);
        // The service is its own event's payload, which lets one shared recorder tell the cycles
        // apart.
        service->queueEvent(Event::factoryFromNamePayload("tick", service));
    }

    ASSERT_TRUE(runCycle(top));

    std::vector<ConstIObjectPtr> expected = {top};
    // The snapshot is read after the cycle. It matches the order the cycle used because no child
    // was added, removed or given a GUID in between.
    std::vector<ConstIObjectPtr> snapshot = top->getChildren();
    for (auto child = snapshot.rbegin(); child != snapshot.rend(); ++child) {
        expected.push_back(*child);
        // A child's whole cycle, its own children included, ends before the next sibling starts.
        // For a snapshot c0, c2, c3, c1 the expected order is top, c1, c3, c2, grandchild, c0.
        if (child->get() == children[2].get()) {
            expected.push_back(grandChild);
        }
    }
    // An assertion, because the loop below indexes both vectors up to this size.
    ASSERT_EQ(recorder->payloads.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recorder->payloads[i].get(), expected[i].get()) << "position " << i;
    }
}

// With no time to spare the cycle yields after each step and picks up where it stopped.
TEST(ServiceCycle, ACycleSpreadOverManyTimeslicesDoesEachStepOnce)
{
    auto internalCoordinator = coordinator();
    auto top = std::dynamic_pointer_cast<Service_abstract>(sample(internalCoordinator, "top"));
    auto recorder = std::make_shared<Recorder>();
    std::vector<std::shared_ptr<Service_abstract>> services = {top};
    for (int i = 0; i < 3; ++i) {
        services.push_back(std::dynamic_pointer_cast<Service_abstract>(sample(top, "child")));
    }
    for (const auto& service : services) {
        service->attachDetachEventHandler(AttachDetach::ATTACH, "tick", "1_test", recorder);
        // Two events for each of the four services make the 8 payloads expected at the end.
        for (int i = 0; i < 2; ++i) {
            service->queueEvent(Event::factoryFromNamePayload("tick", service));
        }
    }
    bool success = false;
    ProbeTaskPtr task = cycleTask(top, success);
    int timeslices = 0;
    // The stack is empty before the first timeslice as well as after the last, so the condition
    // can be tested only once a timeslice has run. The bound of 100 ends the loop if the cycle
    // never finishes.
    do {
        ASSERT_TRUE(task->runTimeslice(0));
        ++timeslices;
    } while (!task->fFunctionStateStack.empty() && timeslices < 100);
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    // The 8 events alone take a step each, and starting the cycle and taking the snapshot of the
    // children come on top, so a cycle that really yields needs more than 8 timeslices.
    EXPECT_GT(timeslices, 8);
    EXPECT_TRUE(success);
    EXPECT_EQ(recorder->payloads.size(), 8u);
    for (const auto& service : services) {
        // A total of 8 could hide one event fired twice and another lost when the cycle resumes,
        // so the events are also counted per service.
        EXPECT_EQ(std::count(recorder->payloads.begin(), recorder->payloads.end(), service), 2);
    }
}

// A child whose cycle fails makes the parent's cycle fail, but the other children still run, and
// the next cycle starts afresh.
TEST(ServiceCycle, AFailingChildFailsTheCycleButNotTheOtherChildren)
{
    auto internalCoordinator = coordinator();
    auto top = std::dynamic_pointer_cast<Service_abstract>(sample(internalCoordinator, "top"));
    auto failing = BusyService::make(top);
    auto before = std::dynamic_pointer_cast<Service_abstract>(sample(top, "before"));
    auto after = std::dynamic_pointer_cast<Service_abstract>(sample(top, "after"));
    failing->fCycleFails = true;
    auto recorder = std::make_shared<Recorder>();
    for (const auto& service : {before, after}) {
        service->attachDetachEventHandler(AttachDetach::ATTACH, "tick", "1_test", recorder);
        service->queueEvent(Event::factoryFromNamePayload("tick", service));
    }

    // Starts as true, so that false afterwards must have been written by the cycle.
    bool success = true;
    ProbeTaskPtr task = cycleTask(top, success);
    LogCapture log;
    ASSERT_TRUE(task->runTimeslice(-1));
    // The failure is reported at the end of a cycle that ran to completion; no frame may stay
    // behind, or the next cycle would resume the failed one.
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_FALSE(success);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'success' evaluates to false"));
    EXPECT_EQ(recorder->payloads.size(), 2u);  // whatever the order, both other children ran

    failing->fCycleFails = false;
    EXPECT_TRUE(runCycle(top));
}

// A child that is no service (only a direct attach of an unregistered child lets one in) ends the
// cycle with an error where the countdown reaches it; without it the next cycle runs every child.
TEST(ServiceCycle, AChildThatIsNoServiceEndsTheCycleWithAnError)
{
    auto internalCoordinator = coordinator();
    auto top = std::dynamic_pointer_cast<Service_abstract>(sample(internalCoordinator, "top"));
    auto other = std::dynamic_pointer_cast<Service_abstract>(sample(top, "other"));
    IObjectPtr notAService = DataString::factoryFromString("no service");
    // The string object has no GUID, so it belongs in the table of unregistered children. This
    // call checks the GUID state but not whether the object is a service.
    ASSERT_TRUE(top->attachUnregisteredChildObj(notAService));
    auto recorder = std::make_shared<Recorder>();
    other->attachDetachEventHandler(AttachDetach::ATTACH, "tick", "1_test", recorder);
    other->queueEvent(Event::factoryFromNamePayload("tick", other));

    bool success = true;
    ProbeTaskPtr task = cycleTask(top, success);
    LogCapture log;
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_TRUE(task->fFunctionStateStack.empty());
    EXPECT_FALSE(success);
    EXPECT_TRUE(log.contains("ASSIGN_TYPED failed: 'IService childService = "
                             "Vtl::Object::getObjectFromID(childServiceObj->getID());'"));
    // This message belongs to a child that ran and failed, after which the cycle goes on. Here the
    // cycle ends at once, so it must be absent.
    EXPECT_FALSE(log.contains("SANITY_CHECK failed: 'success' evaluates to false"));

    ASSERT_TRUE(top->detachUnregisteredChildObj(notAService));
    EXPECT_TRUE(runCycle(top));
    // One event in either order: if the countdown came to "other" first, it fired in the broken
    // cycle; if not, it stayed queued and fired in this one.
    ASSERT_EQ(recorder->payloads.size(), 1u);
    EXPECT_EQ(recorder->payloads[0], other);
}

TEST(ServiceCycle, AChildReleasedDuringTheCycleIsPassedOver)
{
    auto internalCoordinator = coordinator();
    auto top = std::dynamic_pointer_cast<Service_abstract>(sample(internalCoordinator, "top"));
    auto doomed = sample(top, "doomed");
    auto kept = std::dynamic_pointer_cast<Service_abstract>(sample(top, "kept"));
    auto recorder = std::make_shared<Recorder>();
    kept->attachDetachEventHandler(AttachDetach::ATTACH, "tick", "1_test", recorder);
    kept->queueEvent(Event::factoryFromNamePayload("tick", kept));

    bool success = false;
    ProbeTaskPtr task = cycleTask(top, success);
    ASSERT_TRUE(task->runTimeslice(0));  // the cycle starts and yields
    ASSERT_TRUE(task->runTimeslice(0));  // it takes its snapshot of the children and yields
    ASSERT_FALSE(task->fFunctionStateStack.empty());
    // The parent's table and the local pointer are the two owners. Both let go here, while the
    // cycle is suspended with the child still in its snapshot.
    doomed->detachFromParent();
    // Read before the pointer is reset, since the ID is all that is left to ask with afterwards.
    size_t doomedId = doomed->getID();
    doomed.reset();
    // The suspended cycle must not keep a released child alive, so the snapshot cannot be an
    // owner.
    EXPECT_FALSE(Object::getObjectFromID(doomedId));

    LogCapture log;
    ASSERT_TRUE(task->runTimeslice(-1));
    EXPECT_TRUE(log.contains("no childServiceObj"));
    // A child that has gone is logged but is no failure, unlike a child that is not a service.
    EXPECT_TRUE(success);
    EXPECT_EQ(recorder->payloads.size(), 1u);
}

// The coordinator's main cycle gives the whole tree its time, and termination waits for it.
TEST(ServiceCycle, TheMainCycleRunsTheTreeAndWaitsForBusyServices)
{
    auto internalCoordinator = coordinator();
    auto top = std::dynamic_pointer_cast<Service_abstract>(sample(internalCoordinator, "top"));
    auto busy = BusyService::make(top);
    busy->fIsIdle = false;
    auto recorder = std::make_shared<Recorder>();
    // The casts give the three pointers one common type, which the braced list needs.
    for (const std::shared_ptr<Service_abstract>& service :
         {std::static_pointer_cast<Service_abstract>(internalCoordinator), top,
          std::static_pointer_cast<Service_abstract>(busy)}) {
        service->attachDetachEventHandler(AttachDetach::ATTACH, "tick", "1_test", recorder);
        service->queueEvent(Event::factoryFromNamePayload("tick", nullptr));
    }

    TaskPtr mainTask = MainTaskTimesliceTask::factory();
    ASSERT_TRUE(mainTask->runTimeslice(-1));
    // One event each from the coordinator, its child and its grandchild, all fired within a single
    // timeslice of the main task.
    EXPECT_EQ(recorder->names.size(), 3u);

    // True means that termination was accepted, not that it is done: the main task has to go on
    // running until the tree is idle.
    ASSERT_TRUE(internalCoordinator->terminate());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(mainTask->runTimeslice(-1));
    }
    EXPECT_FALSE(mainTask->getIsTaskCompleted());  // a busy service keeps the coordinator running
    busy->fIsIdle = true;
    VtlTest::repeatUntil([&] { return mainTask->getIsTaskCompleted(); },
                         [&] { EXPECT_TRUE(mainTask->runTimeslice(-1)); });
    EXPECT_TRUE(mainTask->getIsTaskCompleted());
}

// ---- Idleness and end of life ---------------------------------------------------------------

TEST(ServiceTree, IdleUnlessSomeServiceBelowIsBusy)
{
    auto internalCoordinator = coordinator();
    auto top = sample(internalCoordinator, "top");
    EXPECT_TRUE(top->isIdle());
    // "middle" is held by its parent alone. It puts the busy service two levels below "top", so
    // the answer has to travel through an idle service.
    auto busy = BusyService::make(sample(top, "middle"));
    EXPECT_TRUE(top->isIdle());
    EXPECT_TRUE(internalCoordinator->isIdle());
    busy->fIsIdle = false;
    EXPECT_FALSE(top->isIdle());
    EXPECT_FALSE(internalCoordinator->isIdle());
}

TEST(ServiceTree, ReleasingTheRootOfADetachedSubtreeEndsEveryServiceInIt)
{
    auto internalCoordinator = coordinator();
    auto top = sample(internalCoordinator, "top");
    // IDs are collected instead of pointers, because a pointer held by the test would keep its
    // service alive and spoil the check.
    std::vector<size_t> ids = {top->getID()};
    {
        auto a = sample(top, "a");
        auto b = sample(top, "b");
        auto aa = sample(a, "aa");
        // Puts one child in the registered table, so that the release is tested for both tables.
        b->createGUID();
        for (const auto& service : {a, b, aa}) {
            ids.push_back(service->getID());
        }
    }
    for (size_t id : ids) {
        EXPECT_TRUE(Object::getObjectFromID(id)) << id;
    }
    // The coordinator is an owner too. Without this detach, resetting the local pointer would free
    // nothing.
    ASSERT_TRUE(top->detachFromParent());
    top.reset();
    for (size_t id : ids) {
        EXPECT_FALSE(Object::getObjectFromID(id)) << id;
    }
}

TEST(ServiceTree, DeregisteringDetachesTheWholeSubtree)
{
    auto internalCoordinator = coordinator();
    auto top = sample(internalCoordinator, "top");
    auto a = sample(top, "a");
    auto b = sample(top, "b");
    GUID guid = b->createGUID();
    // The local pointers keep the three services alive, so the checks below see the effect of
    // deregistering and not of destruction.
    ASSERT_TRUE(top->deregisterObject());
    EXPECT_FALSE(internalCoordinator->ownsChild(top));
    EXPECT_TRUE(top->getChildren().empty());
    EXPECT_FALSE(a->isChildOwnedByParent());
    EXPECT_FALSE(b->isChildOwnedByParent());
    EXPECT_FALSE(top->getGUID());
    // The object still exists, yet a lookup by its ID no longer finds it.
    EXPECT_FALSE(Object::getObjectFromID(top->getID()));
    EXPECT_EQ(Object::getRegisteredObject(guid).get(), b.get());  // the children stay registered
}

// ---- The standard services below the coordinator --------------------------------------------

TEST(StandardServices, NullServiceIsASingletonChildOfTheCoordinator)
{
    auto internalCoordinator = coordinator();
    ASSERT_TRUE(internalCoordinator);
    auto serviceNull = std::dynamic_pointer_cast<IService>(ServiceNull::factory());
    ASSERT_TRUE(serviceNull);
    // The second call must return the existing instance; a new one would show up as another child
    // of the same name.
    EXPECT_EQ(serviceNull.get(), ServiceNull::factory().get());
    EXPECT_TRUE(internalCoordinator->ownsChild(serviceNull));
    EXPECT_EQ(serviceNull->getName(), "net.vantrel.service.null");
    EXPECT_EQ(serviceNull->getServiceName(), "net.vantrel.service.null");
    EXPECT_EQ(serviceNull->typeName(), "ServiceNull");
    EXPECT_EQ(internalCoordinator->getChildByNameIndex("net.vantrel.service.null", 0).get(), serviceNull.get());
    EXPECT_EQ(internalCoordinator->getName(), InternalCoordinator::getCoordinatorName());
    EXPECT_EQ(internalCoordinator->getServiceName(), "net.vantrel.service.coordinator");
}

// Called first in a process, a standard service's factory makes the coordinator, which makes the
// standard services: the tree still holds one instance of each. (One process per case.)
void expectOneInstanceWhenCalledFirst(IObjectPtr (*factory)(), const std::string& name)
{
    // Has to come before coordinator(): once the coordinator exists, its standard services do too,
    // and the nested creation would not be tested.
    IObjectPtr service = factory();
    ASSERT_TRUE(service) << name;
    auto internalCoordinator = coordinator();
    EXPECT_EQ(internalCoordinator->getChildByNameIndex(name, 0).get(), service.get()) << name;
    // Index 1 is where a duplicate would appear, made once by the factory and once by the
    // coordinator it started.
    EXPECT_EQ(internalCoordinator->getChildByNameIndex(name, 1), nullptr) << name << ": a second instance";
    EXPECT_EQ(factory().get(), service.get()) << name;
}

TEST(StandardServices, NullFactoryCalledFirstMakesOneInstance)
{
    expectOneInstanceWhenCalledFirst(ServiceNull::factory, "net.vantrel.service.null");
}

TEST(StandardServices, PingFactoryCalledFirstMakesOneInstance)
{
    expectOneInstanceWhenCalledFirst(ServicePing::factory, "net.vantrel.service.ping");
}

TEST(StandardServices, LogFactoryCalledFirstMakesOneInstance)
{
    expectOneInstanceWhenCalledFirst(ServiceLog::factory, "net.vantrel.service.log");
}

// A service attached under itself, or under one of its descendants, would own itself.
TEST(ServiceTree, AServiceCannotBeAttachedUnderItself)
{
    auto internalCoordinator = coordinator();
    auto top = sample(internalCoordinator, "top");
    auto child = sample(top, "child");
    auto grandChild = sample(child, "grandChild");
    ASSERT_TRUE(top && child && grandChild);
    // Detached first, so that the attempts below cannot be refused merely because the coordinator
    // owns "top". What is left to refuse them is the check for a loop.
    ASSERT_TRUE(top->detachFromParent());
    LogCapture log(1);
    // Three ways to close a loop: under itself, under a descendant through the parent's half, and
    // the same through the child's half. Each must log the check once, which gives the count of 3.
    EXPECT_FALSE(top->attachChildObj(top));
    EXPECT_FALSE(grandChild->attachChildObj(top));
    EXPECT_FALSE(top->attachToParent(grandChild));
    EXPECT_EQ(log.count("SANITY_CHECK failed: '! isChildSelfOrAncestor' evaluates to false"), 3u);
    EXPECT_FALSE(grandChild->ownsChild(top));
    EXPECT_FALSE(top->ownsChild(top));
}

TEST(StandardServices, RegistrationByTypeName)
{
    ASSERT_TRUE(coordinator());
    EXPECT_TRUE(ServiceNull::registerDeregisterClass(RegisterDeregister::REGISTER));
    // The registered factory leads to the same singleton as a direct call and does not make a
    // second one.
    EXPECT_EQ(Object::getFactory("ServiceNull").call().get(), ServiceNull::factory().get());
    EXPECT_TRUE(ServiceNull::registerDeregisterClass(RegisterDeregister::DEREGISTER));
    EXPECT_FALSE(Object::getFactory("ServiceNull").getWrappedFactory());

    EXPECT_TRUE(ServiceSampleForTests::registerDeregisterClass(RegisterDeregister::REGISTER));
    // Registering the sample class succeeds but leaves no factory under its name, so it cannot be
    // made by type name.
    EXPECT_FALSE(Object::getFactory("ServiceSampleForTests").getWrappedFactory());
    EXPECT_TRUE(ServiceSampleForTests::registerDeregisterClass(RegisterDeregister::DEREGISTER));

    LogCapture log;
    // 2 is neither REGISTER nor DEREGISTER. An enum class can still hold it after a cast, so the
    // methods have to refuse it themselves.
    EXPECT_FALSE(ServiceNull::registerDeregisterClass(static_cast<RegisterDeregister>(2)));
    EXPECT_FALSE(ServiceSampleForTests::registerDeregisterClass(static_cast<RegisterDeregister>(2)));
    EXPECT_EQ(log.count("no registerDeregister"), 2u);
}

TEST(StandardServices, ClassTeardownReleasesTheCoordinatorAndItsServices)
{
    // Weak pointers watch without owning. That they have not expired right after the calls shows
    // that something other than the test holds both objects, and deleteClass has to release that
    // hold.
    std::weak_ptr<IObject> internalCoordinator = InternalCoordinator::factory();
    std::weak_ptr<IObject> serviceNull = ServiceNull::factory();
    ASSERT_FALSE(internalCoordinator.expired());
    ASSERT_FALSE(serviceNull.expired());
    InternalCoordinator::deleteClass();
    EXPECT_TRUE(internalCoordinator.expired());
    EXPECT_TRUE(serviceNull.expired());
}
