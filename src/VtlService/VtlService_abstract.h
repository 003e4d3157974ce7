#ifndef VTL_SERVICE_ABSTRACT_H
#define VTL_SERVICE_ABSTRACT_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "VtlEvent/VtlEventSource.h"
#include "VtlObject/VtlObject.h"

namespace Vtl {

class Task;
typedef std::shared_ptr<Task> TaskPtr;

// Hands out the object's own address.
class IAddressable {
public:
    virtual ~IAddressable() = default;
    virtual IObjectPtr getAddressObj() const = 0;
};

class IReceiver {
public:
    virtual ~IReceiver() = default;
    virtual bool receiveMessage(ConstIObjectPtr message) = 0;
};

// Runs in the timeslices of a task; resumable.
class ITimeConsumer {
public:
    virtual ~ITimeConsumer() = default;
    virtual void timeslice_yielding(const TaskPtr& task, bool& success) = 0;
};

// A named node in the tree of services whose root is the process's coordinator. Callers that
// hold an object pointer test for a service by casting it to IService.
class IService : public virtual IObject,
                 public virtual IAddressable,
                 public virtual IReceiver,
                 public virtual IEventSource {
public:
    // The service's own address object (a LocalResolvedAddress), or null.
    IObjectPtr getAddressObj() const override = 0;
    // The instance name, under which the parent files the service for lookup by name and index.
    virtual const std::string& getName() const = 0;
    // "net.vantrel.service." followed by the kind.
    virtual const std::string& getServiceName() const = 0;
    virtual bool isIdle() const = 0;
    virtual bool isChildOwnedByParent() const = 0;
    virtual ConstIObjectPtr getParentObj() const = 0;
    virtual bool detachFromParent() const = 0;
    virtual bool attachToParent(ConstIObjectPtr parentObj) const = 0;
    virtual size_t getIndexInNameMap() const = 0;
    virtual bool attachChildObj(ConstIObjectPtr childObj) const = 0;
    virtual bool detachChildObj(ConstIObjectPtr childObj) const = 0;
    virtual size_t getChildIndexInNameMap(ConstIObjectPtr childObj) const = 0;
    virtual bool ownsChild(ConstIObjectPtr childObj) const = 0;
    virtual ConstIObjectPtr getChildByNameIndex(const std::string& name, size_t index) const = 0;
    virtual std::vector<ConstIObjectPtr> getChildren() const = 0;
    virtual void timeslice_yielding(const TaskPtr& task, bool& success) = 0;
};

typedef std::shared_ptr<IService> IServicePtr;
typedef std::shared_ptr<const IService> ConstIServicePtr;

} // namespace Vtl

#endif
