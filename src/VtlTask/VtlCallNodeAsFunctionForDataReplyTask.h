#ifndef VTL_CALL_NODE_AS_FUNCTION_FOR_DATA_REPLY_TASK_H
#define VTL_CALL_NODE_AS_FUNCTION_FOR_DATA_REPLY_TASK_H

#include <string>

#include "VtlObject/VtlObject.h"
#include "VtlParser/VtlBuiltins/VtlScriptTaskRoles.h"
#include "VtlTask/VtlCallNodeAsFunctionTask.h"

namespace Vtl {

// One call of a data-request function for one data request. It keeps the identity of the request
// (the sender's URL, the sequence numbers, the session GUIDs), so that sendData inside the function
// can answer it; at completion its result becomes the data-reply map, which goes back to the
// requester as the dataReply when the function returned a value and sent no answer itself.
class CallNodeAsFunctionForDataReplyTask : public virtual CallNodeAsFunctionTask,
                                           public virtual ICallNodeAsFunctionForDataReplyTask {
public:
    // Registered, not started.
    static TaskPtr factory(const OMStoredPtr& wrapped_this, bool isMethod, const IOMNodePtr& thisNode,
                           const ResolvedArgumentListPtr& arguments, const OMScopePtr& scope,
                           const std::string& scriptFilePath, const std::string& senderURL,
                           OMInt serviceSessionSequenceNumber, OMInt clientSequenceNumber, GUID serviceSessionGUID,
                           GUID clientSessionGUID);

    ~CallNodeAsFunctionForDataReplyTask() override;

    virtual OMInt getClientSequenceNumber() const { return fClientSequenceNumber; }
    const std::string& getSenderURL() const override { return fSenderURL; }
    virtual OMInt getServiceSessionSequenceNumber() const { return fServiceSessionSequenceNumber; }
    virtual GUID getServiceSessionGUID() const { return fServiceSessionGUID; }
    virtual GUID getClientSessionGUID() const { return fClientSessionGUID; }
    // An answer to the request went out from inside the function (sendData): none goes at the
    // end. Runtime thread only.
    void setIsAnswered() { fIsAnswered = true; }
    bool getIsAnswered() const { return fIsAnswered; }
    void handleCompletion() override;

protected:
    CallNodeAsFunctionForDataReplyTask(const OMStoredPtr& wrapped_this, bool isMethod, const IOMNodePtr& thisNode,
                                       const ResolvedArgumentListPtr& arguments, const OMScopePtr& scope,
                                       const std::string& scriptFilePath, const std::string& senderURL,
                                       OMInt serviceSessionSequenceNumber, OMInt clientSequenceNumber,
                                       GUID serviceSessionGUID, GUID clientSessionGUID);

    OMInt fClientSequenceNumber;
    GUID fClientSessionGUID;
    std::string fSenderURL;
    GUID fServiceSessionGUID;
    OMInt fServiceSessionSequenceNumber;

private:
    // The function's result becomes the data-reply map; false (logged) when it cannot be built.
    // isDataInMap: the map holds the result as its "data".
    bool setDataReplyMap(bool& isDataInMap);
    // The data-reply map goes to the requester; false (logged) when it cannot be sent.
    bool sendDataReply();
    // The function failed without answering: the requester is told so at once (success false,
    // with the reason: `failure` says how the function ended), rather than left to wait for its
    // time; false (logged) when it cannot be.
    bool sendFailureReply(const std::string& callBackID, const std::string& failure);
    // Either reply goes to the requester, from this coordinator; false (logged) when it cannot.
    bool sendToRequester(OpCode opCode, const IOMNodePtr& payload);

    bool fIsAnswered = false;
};

} // namespace Vtl

#endif
