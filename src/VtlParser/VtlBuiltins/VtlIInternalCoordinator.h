#ifndef VTL_I_INTERNAL_COORDINATOR_H
#define VTL_I_INTERNAL_COORDINATOR_H

#include <memory>
#include <string>

#include "VtlAddress/VtlAddressRouting.h"
#include "VtlObject/VtlCoordinatorAccess.h"
#include "VtlObject/VtlObject.h"

namespace Vtl {

class Task;
class OMScope;
class OMStored;
typedef std::shared_ptr<Task> TaskPtr;
typedef std::shared_ptr<OMScope> OMScopePtr;
typedef std::shared_ptr<OMStored> OMStoredPtr;

// The interface of the process's coordinator: what the built-ins, the tasks and the services ask
// of it (its messaging, its remote requests and its information). It sits at the level of the
// built-ins, the lowest layer that needs it; the coordinator implements it, and
// CoordinatorAccess::as<IInternalCoordinator>() finds the running one.
class IInternalCoordinator : public virtual IAddressRouting {
public:
    // Appends a message to the queue; the main task routes it in a later messaging step.
    virtual bool queueMessage(ConstIObjectPtr messageObj) = 0;
    // Counts one messaging activity, which keeps the event loop's sleep short; true.
    virtual bool reportMessagingActivityInEventLoop() = 0;
    // Accepts termination when it is allowed; the main cycle carries it out.
    virtual bool terminate() = 0;
    // Whether termination is allowed (not in a host's library, whose host ends the runtime).
    virtual bool canTerminate() const = 0;
    // The coordinator's main cycle (run by the main task) and whether it has nothing to do.
    virtual void timeslice_yielding(const TaskPtr& task, bool& done) = 0;
    virtual bool isIdle() const = 0;
    // The running coordinator as one map; null on failure.
    virtual OMStoredPtr buildSysInfo() = 0;

    // Remote scripts and data requests: see the coordinator.
    virtual TaskPtr runRemoteScript(const TaskPtr& parentTask, IObjectPtr targetAddressObj,
                                    const std::string& targetAddressTail, const std::string& scriptStr, OpCode opCode,
                                    const std::string& triggeredByScriptFilePath, const OMStoredPtr& callBackFunction,
                                    OMInt timeoutMicroseconds, const OMScopePtr& scope) = 0;
    virtual void runRemoteScript_yielding(const TaskPtr& task, bool& success) = 0;
    virtual TaskPtr sendDataToRemote(const TaskPtr& parentTask, IObjectPtr targetAddressObj,
                                     const std::string& targetAddressTail, const std::string& data, OpCode opCode,
                                     const std::string& callBackID, const std::string& triggeredByScriptFilePath,
                                     const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds,
                                     const OMScopePtr& scope) = 0;
    virtual void sendDataToRemote_yielding(const TaskPtr& task, bool& success) = 0;
    // False when a data request with this callback and time-out would await its reply without a
    // time-out while as many as may already do: it is refused.
    virtual bool mayAwaitReply(const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds) const = 0;
    virtual bool setDataRequestCallBack(const OMScopePtr& scope, const std::string& callBackID,
                                        const OMStoredPtr& callBackFunction,
                                        const std::string& triggeredByScriptFilePath) = 0;
    virtual bool hasDataRequestCallBack(const std::string& callBackID) const = 0;
    virtual TaskPtr handleDataRequest(const ConstIObjectPtr& senderAddressObj, const std::string& callBackID,
                                      const std::string& data, OMInt serviceSequenceNr, OMInt clientSequenceNr,
                                      GUID serviceSessionGUID, GUID clientSessionGUID) = 0;
};

} // namespace Vtl

#endif
