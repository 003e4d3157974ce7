#ifndef VTL_EVENT_H
#define VTL_EVENT_H

#include <chrono>
#include <memory>
#include <string>

#include "VtlData/VtlData_abstract.h"

namespace Vtl {

class IEventSource;

// A named notification with a payload object.
class IEvent : public virtual IData {
public:
    // The do-not-fire-before time has come.
    virtual bool canExecuteNow() const = 0;
    virtual const std::string& getName() const = 0;
    virtual ConstIObjectPtr getPayloadObj() const = 0;
    // Set only by the source that is firing the event.
    virtual bool setEventSource(const IEventSource* eventSource) = 0;
    virtual const IEventSource* getEventSource() const = 0;
    virtual bool reportRootListenerWasCalled() const = 0;
    virtual bool resetRootListenerWasCalled() const = 0;
    // The event may be fired by a queue from now plus the delay on.
    virtual bool setDoNotFireBefore(int delayMicroseconds) = 0;
    virtual bool wasRootListenerCalled() const = 0;
};

typedef std::shared_ptr<IEvent> IEventPtr;

// Serialized content: the name, then the payload object type-prefixed ("DataNull" for none).
// Source, time and mark are not serialized.
class Event : public virtual Data_abstract, public virtual IEvent {
public:
    static const std::string TYPENAME;

    static IObjectPtr factoryFromNamePayload(const std::string& name, ConstIObjectPtr payload);
    static IObjectPtr factoryFromSerialized(const IObjectPtr& serializerObj);
    static void deleter(Event* event);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    size_t hash() const override;
    const std::string& typeName() const override { return TYPENAME; }
    bool operator==(const IObject& other) const override;
    bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                     const IObjectPtr& serializerObj) override;

    bool canExecuteNow() const override;
    const IEventSource* getEventSource() const override { return fEventSource; }
    const std::string& getName() const override { return fName; }
    ConstIObjectPtr getPayloadObj() const override { return fPayloadObj; }
    bool reportRootListenerWasCalled() const override;
    bool resetRootListenerWasCalled() const override;
    bool setEventSource(const IEventSource* eventSource) override;
    bool setDoNotFireBefore(int delayMicroseconds) override;
    bool wasRootListenerCalled() const override { return fRootListenerWasCalled; }

private:
    Event(const std::string& name, ConstIObjectPtr payload);

    std::string fName;
    ConstIObjectPtr fPayloadObj;
    // Not owned; set and cleared by the source around a delivery.
    const IEventSource* fEventSource = nullptr;
    std::chrono::steady_clock::time_point fDoNotFireBefore;
    mutable bool fRootListenerWasCalled = false;
};

} // namespace Vtl

#endif
