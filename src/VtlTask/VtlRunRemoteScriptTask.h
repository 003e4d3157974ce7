#ifndef VTL_RUN_REMOTE_SCRIPT_TASK_H
#define VTL_RUN_REMOTE_SCRIPT_TASK_H

#include <string>

#include "VtlObject/VtlObject.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// A script sent to an object-model service (usually in another coordinator) for evaluation: its
// first timeslice lets the coordinator send the eval request; the coordinator hands it the result
// of the matching evalResult. Made, numbered and started by the coordinator's runRemoteScript.
class RunRemoteScriptTask : public virtual Task {
public:
    // Registered, not started; null (logged) without a target.
    static TaskPtr factory(IObjectPtr targetAddressObj, const std::string& targetAddressTail,
                           OMInt clientSequenceNumber, const std::string& scriptStr, OpCode opCode,
                           const std::string& triggeredByScriptFilePath, const OMStoredPtr& callBackFunction,
                           OMInt timeoutMicroseconds, const OMScopePtr& scope);

    ~RunRemoteScriptTask() override;

    virtual OMInt getClientSequenceNumber() const { return fClientSequenceNumber; }
    virtual OpCode getOpCode() const { return fOpCode; }
    virtual bool getRetVal() const { return fRetValBool; }
    virtual const std::string& getScriptStr() const { return fScriptStr; }
    virtual IObjectPtr getTargetAddressObj() const { return fTargetAddressObj; }
    // The result has arrived (already set as the task's return-value node): calls the callback
    // function with it when there is one, and lets the task complete.
    virtual bool handleEventScriptResults(const OMStoredPtr& resultNode);
    void timeslice() override;
    // A task that ends without its reply (timed out, or nobody waited) leaves the coordinator's
    // waiting map, so that a reply arriving later finds nothing to call.
    void handleCompletion() override;

protected:
    RunRemoteScriptTask(IObjectPtr targetAddressObj, const std::string& targetAddressTail, OMInt clientSequenceNumber,
                        const std::string& scriptStr, OpCode opCode, const std::string& triggeredByScriptFilePath,
                        const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds, const OMScopePtr& scope);

    std::string fTargetAddressTail;
    OMStoredPtr fCallBackFunction;
    OMInt fClientSequenceNumber;
    OpCode fOpCode;
    OMScopePtr fScope;
    std::string fTriggeredByScriptFilePath;
    std::string fScriptStr;
    IObjectPtr fTargetAddressObj;
};

} // namespace Vtl

#endif
