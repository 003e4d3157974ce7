#ifndef VTL_EVENT_SOURCE_H
#define VTL_EVENT_SOURCE_H

#include <memory>
#include <string>
#include <unordered_map>

#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventListener.h"
#include "VtlObject/VtlObject.h"

namespace Vtl {

enum class AttachDetach : int {
    ATTACH = 0,
    DETACH = 1,
};

class IEventSource : public virtual IObject {
public:
    // Hands the event at once to every handler attached under its name.
    virtual bool fireEvent(IObjectPtr eventObj) = 0;
    virtual bool attachDetachEventHandler(AttachDetach attachDetach, const std::string& eventName,
                                          const std::string& handlerName, IEventListenerPtr listener = nullptr) = 0;
};

// Keeps, per event name, a set of named handlers. The source does not keep its listeners alive.
class EventSource : public virtual IEventSource, public virtual Object {
public:
    // Handler name to listener.
    typedef std::unordered_map<std::string, WeakIEventListenerPtr> EventListenerMap;
    typedef std::shared_ptr<EventListenerMap> EventListenerMapPtr;
    // Event name to its handlers.
    typedef std::unordered_map<std::string, EventListenerMapPtr> EventNameMap;
    typedef std::shared_ptr<EventNameMap> EventNameMapPtr;

    // Empties the handler tables, then ends the object as Object::deleter does.
    static void deleter(EventSource* eventSource);

    bool fireEvent(IObjectPtr eventObj) override;
    bool attachDetachEventHandler(AttachDetach attachDetach, const std::string& eventName,
                                  const std::string& handlerName, IEventListenerPtr listener = nullptr) override;

protected:
    EventSource() = default;

private:
    // Hands the event to one handler; false stops the delivery.
    bool deliverToHandler(const IEventPtr& event, const IObjectPtr& eventObj, const std::string& handlerName,
                          const WeakIEventListenerPtr& weakListener);
    // Whether the handler is still attached to the event with this same listener: a handler may
    // attach and detach handlers while an event is being delivered.
    bool isStillAttached(const std::string& eventName, const std::string& handlerName,
                         const WeakIEventListenerPtr& weakListener) const;
    // Erases a handler entry, then the tables that become empty.
    void eraseHandler(const std::string& eventName, const std::string& handlerName);

    // Null until the first attach and again once the last handler is detached.
    EventNameMapPtr fEventNameMap;
};

} // namespace Vtl

#endif
