/*
 * Checks event delivery by attaching listeners to a minimal source, firing events and looking at
 * three things: the returned flag, what the listeners recorded, and the captured log. The fixture
 * makes a new source for each test and gives attach, detach and event the same default event name,
 * so a test names an event only when it needs a second one. Listeners can return failure, skip the
 * base class handler or run an action in the middle of a delivery, which is how the re-entrant
 * cases are built. The expected log texts quote conditions and variable names from the event code,
 * so renaming those breaks tests here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlData/VtlDataString.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventListener.h"
#include "VtlEvent/VtlEventSource.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// The smallest concrete source: sources are the services and coordinators of the runtime.
class Source : public EventSource {
public:
    static std::shared_ptr<Source> make()
    {
        // The deleter is handed over together with the pointer, so the last owner to let go runs
        // Source::deleter instead of a plain delete.
        std::shared_ptr<Source> source(new Source(), Source::deleter);
        Object::registerObjectID(source);
        return source;
    }
    static void deleter(Source* source) { EventSource::deleter(source); }
    const std::string& typeName() const override
    {
        // Static, because the method returns a reference that must outlive the call.
        static const std::string TYPENAME = "Source";
        return TYPENAME;
    }
};

// Records what it sees; what it does besides is up to the test.
class Listener : public EventListener {
public:
    // The call is recorded before the action runs, so it counts even if the action detaches this
    // handler. With reachRoot set, the base handler is called before result is looked at, so a
    // listener told to fail still reaches the root. With reachRoot cleared, result is returned
    // without the base ever being called.
    bool handleEvent(const std::string& handlerName, IObjectPtr eventObj) override
    {
        auto event = std::dynamic_pointer_cast<IEvent>(eventObj);
        seen.push_back(handlerName);
        sourceSeen = event ? event->getEventSource() : nullptr;
        if (action) {
            action();
        }
        if (!reachRoot) {
            return result;
        }
        return EventListener::handleEvent(handlerName, eventObj) && result;
    }

    std::vector<std::string> seen;
    // Non-owning: the tests compare this address and never dereference it. It stays null if the
    // object received was not an event.
    const IEventSource* sourceSeen = nullptr;
    std::function<void()> action;
    // Clearing this while result stays true gives a handler that reports success although the
    // event never reached the root listener.
    bool reachRoot = true;
    bool result = true;
};

class Events : public ::testing::Test {
protected:
    void SetUp() override
    {
        VtlTest::registerMessagingClasses();
        source = Source::make();
    }

    // Builds a new event on each call, so a test that wants to inspect an event after delivery
    // must keep the pointer it fired.
    IObjectPtr event(const std::string& name = "messageReceived")
    {
        return Event::factoryFromNamePayload(name, DataString::factoryFromString("payload"));
    }

    bool attach(const std::string& handlerName, const std::shared_ptr<Listener>& listener,
                const std::string& eventName = "messageReceived")
    {
        return source->attachDetachEventHandler(AttachDetach::ATTACH, eventName, handlerName, listener);
    }

    // Passes no listener, because event name and handler name are enough to find the entry.
    bool detach(const std::string& handlerName, const std::string& eventName = "messageReceived")
    {
        return source->attachDetachEventHandler(AttachDetach::DETACH, eventName, handlerName, nullptr);
    }

    std::shared_ptr<Source> source;
};

} // namespace

TEST_F(Events, FireWithoutHandlersSucceedsAndLeavesNoSource)
{
    IObjectPtr firedEvent = event();
    EXPECT_TRUE(source->fireEvent(firedEvent));
    EXPECT_EQ(std::dynamic_pointer_cast<IEvent>(firedEvent)->getEventSource(), nullptr);
    auto listener = std::make_shared<Listener>();
    // The source now has a handler table, but nothing under the fired name. This differs from the
    // first fire, when nothing was attached at all.
    ASSERT_TRUE(attach("h", listener, "other"));
    EXPECT_TRUE(source->fireEvent(firedEvent));
    EXPECT_TRUE(listener->seen.empty());

    LogCapture capture(1);
    // A DataString is an IObject, so this compiles, but it is not an IEvent and the typed
    // assignment inside fireEvent fails.
    EXPECT_FALSE(source->fireEvent(DataString::factoryFromString("not an event")));
    EXPECT_TRUE(capture.contains("ASSIGN_TYPED failed: 'IEvent event = eventObj;'"));
}

TEST_F(Events, EveryHandlerOfTheNameGetsTheEventFromItsSource)
{
    auto first = std::make_shared<Listener>();
    auto second = std::make_shared<Listener>();
    ASSERT_TRUE(attach("1_first", first));
    ASSERT_TRUE(attach("2_second", second));
    IObjectPtr firedEvent = event();
    EXPECT_TRUE(source->fireEvent(firedEvent));
    EXPECT_EQ(first->seen, std::vector<std::string>{"1_first"});
    EXPECT_EQ(second->seen, std::vector<std::string>{"2_second"});
    // The listener noted the source during the delivery. Afterwards the event itself has none, as
    // checked below.
    EXPECT_EQ(first->sourceSeen, source.get());
    auto firedIEvent = std::dynamic_pointer_cast<IEvent>(firedEvent);
    EXPECT_EQ(firedIEvent->getEventSource(), nullptr);
    EXPECT_TRUE(firedIEvent->wasRootListenerCalled());

    // The same listener under two handler names gets it twice.
    ASSERT_TRUE(attach("3_again", first));
    EXPECT_TRUE(source->fireEvent(event()));
    // One call from the first fire, then two from the second, under 1_first and 3_again.
    EXPECT_EQ(first->seen.size(), 3u);
}

TEST_F(Events, AttachAndDetachByHandlerName)
{
    auto first = std::make_shared<Listener>();
    auto second = std::make_shared<Listener>();
    LogCapture capture(1);
    ASSERT_TRUE(attach("h", first));
    EXPECT_FALSE(attach("h", second));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'eventListenerIter == eventListenerMap->end()' evaluates to false"));
    // Handler names need to be unique only within one event name, so the same "h" is accepted
    // here.
    EXPECT_TRUE(attach("h", second, "messageRelayed"));
    EXPECT_TRUE(source->fireEvent(event()));
    EXPECT_EQ(first->seen.size(), 1u) << "the first listener stays";
    EXPECT_TRUE(second->seen.empty());

    EXPECT_FALSE(detach("nobody"));
    EXPECT_TRUE(capture.contains(
        "SANITY_CHECK failed: 'eventHandlerEntryIter != eventListenerMap->end()' evaluates to false"));
    // The event name is looked up before the handler name, so an unknown event fails on a
    // different check than an unknown handler did above.
    EXPECT_FALSE(detach("h", "neverAttached"));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'eventNameIter != fEventNameMap->end()' evaluates to false"));
    EXPECT_TRUE(detach("h"));
    EXPECT_TRUE(source->fireEvent(event()));
    EXPECT_EQ(first->seen.size(), 1u);
    EXPECT_TRUE(detach("h", "messageRelayed"));
    // The last handler is gone: the source has no tables left.
    EXPECT_FALSE(detach("h"));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'fEventNameMap' evaluates to false"));
    // Attaching works again afterwards.
    EXPECT_TRUE(attach("h", second));
    EXPECT_TRUE(source->fireEvent(event()));
    // One, because messageRelayed was never fired while this listener was attached to it.
    EXPECT_EQ(second->seen.size(), 1u);

    EXPECT_FALSE(source->attachDetachEventHandler(static_cast<AttachDetach>(2), "e", "h", nullptr));
    EXPECT_TRUE(capture.contains("no attachDetach"));
}

TEST_F(Events, FailingHandlerStopsTheDelivery)
{
    // Covers two ways to fail: first a handler that returns false, then one that returns true
    // without having called the base handler.
    auto failing = std::make_shared<Listener>();
    failing->result = false;
    ASSERT_TRUE(attach("h", failing));
    LogCapture capture(1);
    IObjectPtr firedEvent = event();
    EXPECT_FALSE(source->fireEvent(firedEvent));
    EXPECT_TRUE(capture.contains("handleEvent failed"));
    // The event does not keep the source after a delivery that ended early: the source may go.
    EXPECT_EQ(std::dynamic_pointer_cast<IEvent>(firedEvent)->getEventSource(), nullptr);
    source.reset();
    EXPECT_EQ(std::dynamic_pointer_cast<IEvent>(firedEvent)->getEventSource(), nullptr);
    source = Source::make();
    // The new source starts without handlers, so the listener has to be attached again.
    ASSERT_TRUE(attach("h", failing));

    failing->result = true;
    failing->reachRoot = false;
    capture.clear();
    EXPECT_FALSE(source->fireEvent(event()));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'event->wasRootListenerCalled()' evaluates to false"));
}

// A listener that is gone is dropped; the others still get the event, now and later.
TEST_F(Events, ExpiredListenerIsDroppedAndDeliveryGoesOn)
{
    auto living = std::make_shared<Listener>();
    auto dying = std::make_shared<Listener>();
    ASSERT_TRUE(attach("living", living));
    ASSERT_TRUE(attach("dying", dying));
    ASSERT_TRUE(attach("alone", dying, "lonely"));
    // Attaching did not make the source an owner, so this destroys the listener and leaves two
    // dead entries, "dying" and "alone".
    dying.reset();

    LogCapture capture(2);
    EXPECT_TRUE(source->fireEvent(event()));
    EXPECT_EQ(living->seen.size(), 1u);
    EXPECT_TRUE(capture.contains("listener gone, handler dropped: dying"));
    EXPECT_TRUE(source->fireEvent(event()));
    EXPECT_EQ(living->seen.size(), 2u);
    EXPECT_EQ(capture.count("handler dropped"), 1u) << "dropped once";
    // Firing has already removed the entry, so there is nothing left to detach.
    EXPECT_FALSE(detach("dying"));

    // The last handler of the last event gone: the tables go too.
    EXPECT_TRUE(detach("living"));
    // Firing drops "alone", the last entry, and still succeeds although nobody received the event.
    EXPECT_TRUE(source->fireEvent(event("lonely")));
    EXPECT_FALSE(detach("alone", "lonely"));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'fEventNameMap' evaluates to false"));

    // A null listener counts as gone.
    ASSERT_TRUE(source->attachDetachEventHandler(AttachDetach::ATTACH, "messageReceived", "null", nullptr));
    EXPECT_TRUE(source->fireEvent(event()));
}

TEST_F(Events, HandlersMayDetachWhileTheEventIsDelivered)
{
    auto first = std::make_shared<Listener>();
    auto second = std::make_shared<Listener>();
    // Each one detaches both: whichever comes first, the other must not see the event.
    auto detachBoth = [this]() {
        detach("first");
        detach("second");
    };
    first->action = detachBoth;
    second->action = detachBoth;
    ASSERT_TRUE(attach("first", first));
    ASSERT_TRUE(attach("second", second));
    LogCapture capture(1);
    EXPECT_TRUE(source->fireEvent(event()));
    // The sum is checked because the test does not rely on which handler comes first.
    EXPECT_EQ(first->seen.size() + second->seen.size(), 1u);
    EXPECT_TRUE(source->fireEvent(event()));
    EXPECT_EQ(first->seen.size() + second->seen.size(), 1u);

    // A handler that detaches itself, and one that destroys another listener: whichever comes
    // first, the delivery goes on and succeeds.
    auto self = std::make_shared<Listener>();
    self->action = [this]() { EXPECT_TRUE(detach("self")); };
    // The extra level of pointer lets the killer's action drop the victim's only lasting owner in
    // the middle of a delivery.
    auto victimHolder = std::make_shared<std::shared_ptr<Listener>>(std::make_shared<Listener>());
    std::weak_ptr<Listener> weakVictim = *victimHolder;
    auto killer = std::make_shared<Listener>();
    killer->action = [victimHolder]() { victimHolder->reset(); };
    ASSERT_TRUE(attach("self", self));
    ASSERT_TRUE(attach("victim", *victimHolder));
    ASSERT_TRUE(attach("killer", killer));
    EXPECT_TRUE(source->fireEvent(event()));
    EXPECT_TRUE(weakVictim.expired());
    EXPECT_EQ(self->seen.size(), 1u);
    EXPECT_EQ(killer->seen.size(), 1u);
    EXPECT_TRUE(source->fireEvent(event()));
    EXPECT_EQ(self->seen.size(), 1u);
    // The killer is still attached and is called again; resetting the empty holder a second time
    // does nothing.
    EXPECT_EQ(killer->seen.size(), 2u);

    // Re-attaching during delivery: the new entry may or may not see this event, but the
    // delivery stays sound.
    auto other = std::make_shared<Listener>();
    // Capturing the shared pointer in the listener's own action would make it own itself and never
    // be freed.
    std::weak_ptr<Listener> weakOther = other;
    other->action = [this, weakOther]() {
        detach("other");
        attach("other", weakOther.lock());
    };
    ASSERT_TRUE(attach("other", other));
    EXPECT_TRUE(source->fireEvent(event()));
    EXPECT_GE(other->seen.size(), 1u);
}

TEST_F(Events, HandlerMayFireFurtherEvents)
{
    auto inner = std::make_shared<Listener>();
    auto outer = std::make_shared<Listener>();
    // Fires on the same source while the outer delivery is still running.
    outer->action = [this]() { EXPECT_TRUE(source->fireEvent(event("inner"))); };
    ASSERT_TRUE(attach("outer", outer));
    ASSERT_TRUE(attach("inner", inner, "inner"));
    EXPECT_TRUE(source->fireEvent(event()));
    EXPECT_EQ(inner->seen.size(), 1u);
    // The same event can be fired again, by the same or another source.
    IObjectPtr again = event();
    EXPECT_TRUE(source->fireEvent(again));
    auto otherSource = Source::make();
    EXPECT_TRUE(otherSource->fireEvent(again));
    // One call from the first event and one from the second; otherSource has no handlers and adds
    // none.
    EXPECT_EQ(outer->seen.size(), 2u);
}

TEST_F(Events, DoNotFireBefore)
{
    auto delayed = std::dynamic_pointer_cast<Event>(event());
    EXPECT_TRUE(delayed->canExecuteNow());
    ASSERT_TRUE(delayed->setDoNotFireBefore(1000000));
    EXPECT_FALSE(delayed->canExecuteNow());
    // A later call replaces the earlier time, even with a shorter one. The value fits
    // microseconds: 20000 is 20 ms, which has passed after the 30 ms sleep.
    ASSERT_TRUE(delayed->setDoNotFireBefore(20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(delayed->canExecuteNow());
    // A negative delay counts as already due.
    ASSERT_TRUE(delayed->setDoNotFireBefore(-5));
    EXPECT_TRUE(delayed->canExecuteNow());
    // The source delivers at once whatever the time.
    auto listener = std::make_shared<Listener>();
    ASSERT_TRUE(attach("h", listener));
    delayed->setDoNotFireBefore(1000000);
    EXPECT_TRUE(source->fireEvent(delayed));
    EXPECT_EQ(listener->seen.size(), 1u);
}

TEST_F(Events, EqualityAndHash)
{
    IObjectPtr payload = DataString::factoryFromString("same");
    IObjectPtr first = Event::factoryFromNamePayload("a", payload);
    // A separate payload object with the same text, so equality and hash must go by content and
    // not by address.
    IObjectPtr equalPayload = Event::factoryFromNamePayload("a", DataString::factoryFromString("same"));
    IObjectPtr otherName = Event::factoryFromNamePayload("b", payload);
    IObjectPtr noPayload = Event::factoryFromNamePayload("a", nullptr);
    EXPECT_TRUE(*first == *equalPayload);
    EXPECT_EQ(first->hash(), equalPayload->hash());
    EXPECT_FALSE(*first == *otherName);
    EXPECT_FALSE(*first == *noPayload);
    // Compared in both directions, so that a missing payload is handled on either side.
    EXPECT_FALSE(*noPayload == *first);
    EXPECT_TRUE(*noPayload == *Event::factoryFromNamePayload("a", nullptr));
    EXPECT_FALSE(*first == *payload);
}

TEST_F(Events, RootListenerNeedsAnEvent)
{
    EventListener root;
    LogCapture capture(1);
    EXPECT_FALSE(root.handleEvent("h", DataString::factoryFromString("x")));
    EXPECT_TRUE(capture.contains("ASSIGN_TYPED failed: 'IEvent event = eventObj;'"));
    IObjectPtr anEvent = event();
    // Called directly, without any source: the base handler alone succeeds and marks the event as
    // having reached the root.
    EXPECT_TRUE(root.handleEvent("h", anEvent));
    EXPECT_TRUE(std::dynamic_pointer_cast<IEvent>(anEvent)->wasRootListenerCalled());
}
