/*
 * Keeps handlers under an event name and a handler name, and delivers a fired event to them one
 * after another before returning. Attaching builds the two levels of tables on demand; detaching,
 * and finding that a listener has expired, shrink them again through eraseHandler. Firing walks a
 * copy of one event's handlers, checks each against the live tables with isStillAttached and
 * passes it to deliverToHandler, whose false result ends the walk.
 */
#include "VtlEvent/VtlEventSource.h"

#include <utility>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// Compares ownership instead of locking, so it also works once a listener has expired: two
// pointers match when neither orders before the other. A weak pointer keeps its control block in
// existence, so a newer listener cannot be mistaken for the expired one.
bool isSameListener(const WeakIEventListenerPtr& first, const WeakIEventListenerPtr& second)
{
    return !first.owner_before(second) && !second.owner_before(first);
}

} // namespace

void EventSource::deleter(EventSource* eventSource)
{
    VTL_TRY
        SANITY_CHECK(eventSource);
        eventSource->fEventNameMap.reset();
    VTL_CATCH
    Object::deleter(eventSource);
}

// A detach goes by the two names alone and ignores the listener argument.
bool EventSource::attachDetachEventHandler(AttachDetach attachDetach, const std::string& eventName,
                                           const std::string& handlerName, IEventListenerPtr listener)
{
    bool retVal = false;
    VTL_TRY
        if (attachDetach == AttachDetach::ATTACH) {
            if (!fEventNameMap) {
                fEventNameMap = std::make_shared<EventNameMap>();
                fEventNameMap->max_load_factor(1.0);
            }
            // For a new event name, operator[] inserts a null pointer, which the test below
            // replaces with an empty table.
            EventListenerMapPtr& eventListenerMap = (*fEventNameMap)[eventName];
            if (!eventListenerMap) {
                eventListenerMap = std::make_shared<EventListenerMap>();
                eventListenerMap->max_load_factor(1.0);
            }
            EventListenerMap::iterator eventListenerIter = eventListenerMap->find(handlerName);
            // A handler name is unique within its event: a second attach under it does not replace
            // the first listener.
            SANITY_CHECK(eventListenerIter == eventListenerMap->end());
            (*eventListenerMap)[handlerName] = listener;
        }
        else if (attachDetach == AttachDetach::DETACH) {
            SANITY_CHECK(fEventNameMap);
            EventNameMap::iterator eventNameIter = fEventNameMap->find(eventName);
            SANITY_CHECK(eventNameIter != fEventNameMap->end());
            EventListenerMapPtr eventListenerMap = eventNameIter->second;
            SANITY_CHECK(eventListenerMap);
            EventListenerMap::iterator eventHandlerEntryIter = eventListenerMap->find(handlerName);
            SANITY_CHECK(eventHandlerEntryIter != eventListenerMap->end());
            eraseHandler(eventName, handlerName);
        }
        else {
            LOG_ERROR("no attachDetach");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

void EventSource::eraseHandler(const std::string& eventName, const std::string& handlerName)
{
    if (!fEventNameMap) {
        return;
    }
    EventNameMap::iterator eventNameIter = fEventNameMap->find(eventName);
    if (eventNameIter == fEventNameMap->end()) {
        return;
    }
    if (eventNameIter->second) {
        eventNameIter->second->erase(handlerName);
    }
    // If the only handler of the only event goes, its table is empty, so the event's entry is
    // erased, the outer map is then empty too, and the pointer becomes null.
    if (!eventNameIter->second || eventNameIter->second->empty()) {
        fEventNameMap->erase(eventNameIter);
    }
    if (fEventNameMap->empty()) {
        fEventNameMap.reset();
    }
}

bool EventSource::isStillAttached(const std::string& eventName, const std::string& handlerName,
                                  const WeakIEventListenerPtr& weakListener) const
{
    if (!fEventNameMap) {
        return false;
    }
    EventNameMap::const_iterator eventNameIter = fEventNameMap->find(eventName);
    if (eventNameIter == fEventNameMap->end() || !eventNameIter->second) {
        return false;
    }
    EventListenerMap::const_iterator handlerIter = eventNameIter->second->find(handlerName);
    return handlerIter != eventNameIter->second->end() && isSameListener(handlerIter->second, weakListener);
}

bool EventSource::deliverToHandler(const IEventPtr& event, const IObjectPtr& eventObj, const std::string& handlerName,
                                   const WeakIEventListenerPtr& weakListener)
{
    bool retVal = false;
    VTL_TRY
        IEventListenerPtr eventListener = weakListener.lock();
        // The locked pointer also keeps the listener alive through handleEvent, even if the
        // handler drops the last other owner.
        if (!eventListener) {
            // A listener that is gone cannot take the event; it must not keep the listeners after
            // it from getting theirs, now or later.
            LOG_WARNING(Utils::stringWithFormat("listener gone, handler dropped: %s", handlerName.c_str()));
            eraseHandler(event->getName(), handlerName);
            // True although nothing was delivered, so that fireEvent moves on to the next handler.
            retVal = true;
            break;
        }
        // Cleared for each handler, or the report made through an earlier one would count for this
        // one too.
        event->resetRootListenerWasCalled();
        if (!eventListener->handleEvent(handlerName, eventObj)) {
            LOG_ERROR("handleEvent failed");
            break;
        }
        // Catches an override that returns true without having called its base class's
        // handleEvent.
        SANITY_CHECK(event->wasRootListenerCalled());
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool EventSource::fireEvent(IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IEvent, event, eventObj);
        if (!fEventNameMap) {
            // Having no handlers counts as a successful delivery.
            retVal = true;
            break;
        }
        const std::string eventName = event->getName();
        EventNameMap::iterator eventNameIter = fEventNameMap->find(eventName);
        if (eventNameIter == fEventNameMap->end()) {
            retVal = true;
            break;
        }
        EventListenerMapPtr eventListenerSet = eventNameIter->second;
        SANITY_CHECK(eventListenerSet);
        SANITY_CHECK(event->setEventSource(this));
        // The event outlives its delivery, the source may not: the event forgets it on every way
        // out, a failed or thrown delivery included.
        struct SourceClearer {
            const IEventPtr& fEvent;
            ~SourceClearer()
            {
                if (!fEvent->setEventSource(nullptr)) {
                    SANITY_CHECK_FAILED("event->setEventSource(nullptr)");
                }
            }
        } sourceClearer{event};
        // Handlers may change the tables while they run: deliver from a copy, and only to the
        // handlers that are still attached when their turn comes.
        std::vector<std::pair<std::string, WeakIEventListenerPtr>> handlers(eventListenerSet->begin(),
                                                                           eventListenerSet->end());
        bool delivered = true;
        // The order is that of an unordered_map, so handlers must not rely on the order of
        // attaching.
        for (const auto& handler : handlers) {
            // If the first of handlers A and B detaches B and attaches C, B is skipped, and C,
            // absent from the copy, waits for the next firing.
            if (!isStillAttached(eventName, handler.first, handler.second)) {
                continue;
            }
            if (!deliverToHandler(event, eventObj, handler.first, handler.second)) {
                // The break below leaves only the for loop; the flag carries the failure out to
                // the block around it.
                delivered = false;
                break;
            }
        }
        if (!delivered) {
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
