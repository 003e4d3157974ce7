#ifndef VTL_SEND_DATA_TO_REMOTE_TASK_H
#define VTL_SEND_DATA_TO_REMOTE_TASK_H

#include <string>

#include "VtlObject/VtlObject.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Data sent to an object-model service: a data request for a callback registered there (whose
// reply, when a callback function waits for it, the coordinator hands to that function), or,
// from inside a data-request function, the data reply itself. Its first timeslice lets the
// coordinator send the message. Made, numbered and started by the coordinator's sendDataToRemote.
// Its boolean result: sent, or, for a request whose reply is awaited, answered.
class SendDataToRemoteTask : public virtual Task {
public:
    // Registered, not started; null (logged) without a target.
    static TaskPtr factory(IObjectPtr targetAddressObj, const std::string& targetAddressTail,
                           OMInt clientSequenceNumber, const std::string& data, OpCode opCode,
                           const std::string& callBackID, const std::string& triggeredByScriptFilePath,
                           const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds, const OMScopePtr& scope);

    ~SendDataToRemoteTask() override;

    virtual OMStoredPtr getCallBackFunction() const { return fCallBackFunction; }
    virtual const std::string& getCallBackID() const { return fCallBackID; }
    virtual OMInt getClientSequenceNumber() const { return fClientSequenceNumber; }
    virtual const std::string& getData() const { return fData; }
    virtual IObjectPtr getTargetAddressObj() const { return fTargetAddressObj; }
    virtual OpCode getOpCode() const { return fOpCode; }
    virtual OMScopePtr getScope() const { return fScope; }
    virtual const std::string& getTriggeredByScriptFilePath() const { return fTriggeredByScriptFilePath; }
    // The coordinator waits for the reply to this request (without a time-out: isUntimed);
    // runtime thread only, as the two below.
    void setIsReplyAwaited(bool isUntimed);
    // The requests that await their reply without a time-out and have not completed: only the
    // reply, a refusal or the coordinator's end completes them, so their number has a bound.
    // Runtime thread only.
    static size_t getUntimedAwaitedCount() { return fUntimedAwaitedCount; }
    // The reply came: the request was sent and answered.
    void setIsAnswered() { fRetValBool = true; }
    // The target refused the request (no function under its id, say): it ends unanswered. A
    // request that nothing can carry ends unanswered too: false either way.
    void setIsRefused() { fIsRefused = true; }
    bool getIsRefused() const { return fIsRefused; }
    // Where the script stood when it asked ("name:line"; empty: work for a requester, placed by
    // its own errors): a refusal that comes once the script has gone on is placed there.
    void setRequestPlace(const std::string& place) { fRequestPlace = place; }
    const std::string& getRequestPlace() const { return fRequestPlace; }
    void timeslice() override;
    // A task that ends without its reply (timed out) leaves the coordinator's waiting map.
    void handleCompletion() override;

protected:
    SendDataToRemoteTask(IObjectPtr targetAddressObj, const std::string& targetAddressTail, OMInt clientSequenceNumber,
                         const std::string& data, OpCode opCode, const std::string& callBackID,
                         const std::string& triggeredByScriptFilePath, const OMStoredPtr& callBackFunction,
                         OMInt timeoutMicroseconds, const OMScopePtr& scope);

    IObjectPtr fTargetAddressObj;
    std::string fTargetAddressTail;
    OMInt fClientSequenceNumber;
    std::string fData;
    OpCode fOpCode;
    std::string fCallBackID;
    std::string fTriggeredByScriptFilePath;
    OMStoredPtr fCallBackFunction;
    OMScopePtr fScope;
    bool fIsReplyAwaited = false;
    bool fIsUntimedCounted = false;
    bool fIsRefused = false;
    std::string fRequestPlace;

private:
    void stopCountingUntimed();
    static size_t fUntimedAwaitedCount;
};

} // namespace Vtl

#endif
