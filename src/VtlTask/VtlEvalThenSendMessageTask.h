#ifndef VTL_EVAL_THEN_SEND_MESSAGE_TASK_H
#define VTL_EVAL_THEN_SEND_MESSAGE_TASK_H

#include "VtlObject/VtlObject.h"
#include "VtlParser/VtlBuiltins/VtlScriptTaskRoles.h"
#include "VtlParser/VtlValues/VtlScriptErrors.h"
#include "VtlTask/VtlEvalTask.h"

namespace Vtl {

// Evaluates the script of an eval or evalFile request and, once the evaluation has completed,
// queues the reply (an evalResult map with the result and the request's numbers and session ids)
// from the service that made the task to the request's sender.
class EvalThenSendMessageTask : public virtual EvalTask, public virtual IEvalThenSendMessageTask {
public:
    // Registered, not started; null (logged) without a node.
    static TaskPtr factory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope, ConstIObjectPtr senderObj,
                           ConstIObjectPtr destinationAddressObj, OMInt serviceSessionSequenceNumber,
                           OMInt clientSequenceNumber, GUID serviceSessionGUID, GUID clientSessionGUID, OpCode opCode,
                           HandleReturnValue handleReturnValue, const std::string& statementWiseScript = "");

    ~EvalThenSendMessageTask() override;

    // Where the reply (and the script's stdOut and stdErr text) goes: the request's sender.
    ConstIObjectPtr getDestinationAddressObj() const override { return fDestinationAddressObj; }
    void handleCompletion() override;
    // The evaluation asked for what its requester may not have: it ends at its next step, and the
    // reply says success false, with the reason as its member "error".
    void refuse(const std::string& reason);
    // Puts the script errors of a peer's script into its reply, as the member "scriptErrors" (their
    // lines, each as a script file's error is written), and logs them once; nothing without any.
    // They are closed: later ones are not the reply's.
    static bool addScriptErrors(const OMStoredPtr& reply, ScriptErrors* scriptErrors,
                                const ConstIObjectPtr& requester);
    // The map of a reply to a client's request: its success, the client's session and number when
    // it sent them (a number of 0 is none), and the reason of a failure as "error" when there is
    // one. Null (logged) when it cannot be made.
    static OMStoredPtr replyNode(bool isSuccess, const GUID& clientSessionGUID, OMInt clientSequenceNr,
                                 const std::string& error);

protected:
    EvalThenSendMessageTask(const OMStoredPtr& wrapped_this, const OMScopePtr& scope, ConstIObjectPtr senderObj,
                            ConstIObjectPtr destinationAddressObj, OMInt serviceSessionSequenceNumber,
                            OMInt clientSequenceNumber, GUID serviceSessionGUID, GUID clientSessionGUID,
                            OpCode opCode, HandleReturnValue handleReturnValue);

    GUID fClientSessionGUID;
    OMInt fClientSequenceNumber;
    ConstIObjectPtr fDestinationAddressObj;
    ConstIObjectPtr fSenderObj;
    OpCode fOpCode;
    GUID fServiceSessionGUID;
    OMInt fServiceSessionSequenceNumber;
    bool fIsRefused = false;
    std::string fRefusalReason;

private:
    // Builds the reply map and queues the reply; false (logged) when that fails.
    bool sendReply();
};

} // namespace Vtl

#endif
