#ifndef VTL_SERVICE_ABSTRACT_H
#define VTL_SERVICE_ABSTRACT_H

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "VtlAddress/VtlAddressable.h"
#include "VtlEvent/VtlEventSource.h"
#include "VtlObject/VtlObject.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"

namespace Vtl {

class Task;
typedef std::shared_ptr<Task> TaskPtr;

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

// The base of every service: a node in the process's service tree whose root is the coordinator.
// A parent owns its children (two tables: by GUID for those that have one, a set for the rest) and
// numbers them per name for indexed addresses; a child links back to its parent weakly. Messages
// delivered to a service become the event "messageReceived"; queued events fire in the service
// cycle, which then gives every child its own cycle, last child first.
class Service_abstract : public virtual IService, public virtual ITimeConsumer, public virtual EventSource {
public:
    // Returned by the index operations when there is no index.
    static constexpr size_t NO_CHILD_INDEX = std::numeric_limits<size_t>::max();
    // The URL scheme of every address.
    static const std::string SERVICE_PROTOCOL_SCHEME;

    Service_abstract();
    ~Service_abstract() override;

    IObjectPtr getAddressObj() const override;
    bool isIdle() const override;
    bool isChildOwnedByParent() const override;
    ConstIObjectPtr getParentObj() const override;
    bool detachFromParent() const override;
    bool attachToParent(ConstIObjectPtr parentObj) const override;
    size_t getIndexInNameMap() const override;
    bool attachChildObj(ConstIObjectPtr childObj) const override;
    bool detachChildObj(ConstIObjectPtr childObj) const override;
    size_t getChildIndexInNameMap(ConstIObjectPtr childObj) const override;
    bool ownsChild(ConstIObjectPtr childObj) const override;
    ConstIObjectPtr getChildByNameIndex(const std::string& name, size_t index) const override;
    std::vector<ConstIObjectPtr> getChildren() const override;
    void timeslice_yielding(const TaskPtr& task, bool& success) override;

    virtual bool deleteChildMappingsByNameMap() const;
    virtual bool refreshChildIndexLookupTables() const;
    virtual bool refreshChildIndexInNameMap(ConstIObjectPtr childObj) const;
    GUID createGUID() const override;
    virtual bool attachRegisteredChildObj(ConstIObjectPtr childObj) const;
    virtual bool attachUnregisteredChildObj(ConstIObjectPtr childObj) const;
    bool deregisterObject() override;
    virtual bool detachRegisteredChildObj(ConstIObjectPtr childObj) const;
    virtual bool detachUnregisteredChildObj(ConstIObjectPtr childObj) const;
    virtual size_t getChildCountByName(const std::string& name) const;
    virtual bool isRegisteredChild(ConstIObjectPtr childObj) const;
    virtual bool isUnregisteredChild(ConstIObjectPtr childObj) const;
    virtual bool queueEvent(IObjectPtr eventObj);
    bool receiveMessage(ConstIObjectPtr messageObj) override;

    // The service's part of the end of life: releases the child tables (and so the children
    // this service alone held), then ends the object as an event source.
    static void deleter(Service_abstract* service);

private:
    typedef std::vector<WeakConstIObjectPtr> ChildByNumericalIndex;
    typedef std::unordered_map<WeakConstIObjectPtr, size_t, WeakConstIObjectPtr_HashFunctor,
                               WeakConstIObjectPtr_EqualFunctor>
        NumericalIndexByChild;
    typedef std::pair<std::unique_ptr<ChildByNumericalIndex>, std::unique_ptr<NumericalIndexByChild>>
        ChildMappings;

    bool isThisCoordinator() const;
    ConstIObjectPtr thisObj() const;
    std::shared_ptr<const IService> liveParentService() const;
    // Keep the name index in step with the child tables.
    void indexAttachedChild(const ConstIObjectPtr& childObj) const;
    void unindexDetachedChild(const ConstIObjectPtr& childObj) const;
    // Detaches every child (deregistering): false at the first child that cannot be detached.
    bool detachAllChildren() const;

    mutable std::vector<IObjectPtr> fEventQueue;
    // A child and, when the id registry gives it as a service, that service (else empty: the
    // cycle that reaches such a child ends with an error).
    struct ChildEntry {
        std::weak_ptr<const IObject> childServiceObj;
        std::weak_ptr<IService> childService;
    };
    // The children of this cycle, last first; taken from fChildServices when a cycle starts.
    mutable std::vector<ChildEntry> fChildServiceObjs;
    // The children as services, made again only after an attach or a detach: the cycle runs
    // often, and finding each child's service anew each time cost most of an idle cycle.
    mutable std::vector<ChildEntry> fChildServices;
    mutable bool fIsChildServicesStale = true;
    mutable size_t fChildServiceObjIndex;
    mutable std::vector<IObjectPtr> fEventsBeingProcessed;
    mutable bool fChildIndexLookupTablesDirty;
    mutable std::unique_ptr<std::unordered_map<GUID, ConstIObjectPtr>> fRegisteredChildByGUID;
    mutable std::shared_ptr<std::unordered_set<ConstIObjectPtr>> fUnregisteredChildren;
    mutable WeakConstIObjectPtr fParentObj;
    mutable std::unique_ptr<std::unordered_map<std::string, ChildMappings>> fChildMappingsByName;
};

} // namespace Vtl

// Defines `IObjectPtr Class::factory()` of a service with one instance per process: the instance
// held in Class::fSingletonObj, made on the first successful call as `new Class(args)`, entered in
// the id registry and attached to the coordinator. `var` names the new instance in the check texts,
// e.g. "SANITY_CHECK failed: 'var->attachToParent(internalCoordinator)' evaluates to false". The
// file that uses it includes the coordinator's header.
#define VTL_DEFINE_SINGLETON_SERVICE_FACTORY(Class, var, ...)                                 \
    IObjectPtr Class::factory()                                                               \
    {                                                                                         \
        IObjectPtr retVal;                                                                    \
        VTL_TRY                                                                               \
            if (fSingletonObj) {                                                              \
                retVal = fSingletonObj;                                                       \
                break;                                                                        \
            }                                                                                 \
            std::shared_ptr<IInternalCoordinator> internalCoordinator;                        \
            ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);                                \
            /* Making the coordinator makes the standard services, this one among them. */     \
            if (fSingletonObj) {                                                              \
                retVal = fSingletonObj;                                                       \
                break;                                                                        \
            }                                                                                 \
            std::shared_ptr<Class> var(new Class(__VA_ARGS__), Class::deleter);               \
            SANITY_CHECK(Object::registerObjectID(var));                                      \
            SANITY_CHECK(var->attachToParent(internalCoordinator));                           \
            fSingletonObj = var;                                                              \
            retVal = fSingletonObj;                                                           \
        VTL_CATCH                                                                             \
        return retVal;                                                                        \
    }

// Defines `bool Class::receiveMessage(ConstIObjectPtr)` of a service that echoes: after the base
// version has fired "messageReceived", a message whose operation code isAnswered(opCode) accepts
// goes back to its sender address with the operation code replyOpCode and the same payload,
// queued on the coordinator, which routes it later. The message factory puts the service's own
// address in as the sender. The file that uses it includes the headers of the coordinator, the
// messages and the addresses.
#define VTL_DEFINE_ECHO_RECEIVE_MESSAGE(Class, replyOpCode, isAnswered)                       \
    bool Class::receiveMessage(ConstIObjectPtr messageObj)                                    \
    {                                                                                         \
        bool retVal = false;                                                                  \
        VTL_TRY                                                                               \
            SANITY_CHECK(Service_abstract::receiveMessage(messageObj));                       \
            std::shared_ptr<IInternalCoordinator> internalCoordinator;                        \
            ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);                                \
            ASSIGN_CONST_TYPED(IMessage, message, messageObj);                                \
            if (!isAnswered(message->getOpCode())) {                                          \
                retVal = true;                                                                \
                break;                                                                        \
            }                                                                                 \
            ASSIGN_CONST_TYPED(IAddress, senderAddress, message->getSenderAddressObj());      \
            const std::string& messageStrReceived = message->getPayloadStr();                 \
            ASSIGN_CONST_TYPED(IMessage, pingMessage, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( shared_from_this(), senderAddress, replyOpCode, messageStrReceived)); \
            SANITY_CHECK(internalCoordinator->queueMessage(pingMessage));                     \
            retVal = true;                                                                    \
        VTL_CATCH                                                                             \
        return retVal;                                                                        \
    }

#endif
