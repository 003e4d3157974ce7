#ifndef VTL_EVENT_LISTENER_H
#define VTL_EVENT_LISTENER_H

#include <memory>
#include <string>

#include "VtlObject/VtlObject.h"

namespace Vtl {

class IEventListener {
public:
    virtual ~IEventListener() = default;
    virtual bool handleEvent(const std::string& handlerName, IObjectPtr eventObj) = 0;
};

typedef std::shared_ptr<IEventListener> IEventListenerPtr;
typedef std::weak_ptr<IEventListener> WeakIEventListenerPtr;

// The root of every listener hierarchy. Each override of handleEvent returns the result of its
// base class's handleEvent, so that every call chain ends here and marks the event as seen; the
// source stops a delivery whose handler did not get here.
class EventListener : public virtual IEventListener {
public:
    bool handleEvent(const std::string& handlerName, IObjectPtr eventObj) override;
};

} // namespace Vtl

#endif
