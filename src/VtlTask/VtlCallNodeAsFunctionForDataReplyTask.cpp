#include "VtlTask/VtlCallNodeAsFunctionForDataReplyTask.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlObject/VtlCoordinatorAccess.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptErrors.h"
#include "VtlTask/VtlEvalThenSendMessageTask.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

CallNodeAsFunctionForDataReplyTask::CallNodeAsFunctionForDataReplyTask(
    const OMStoredPtr& wrapped_this, bool isMethod, const IOMNodePtr& thisNode, const ResolvedArgumentListPtr& arguments,
    const OMScopePtr& scope, const std::string& scriptFilePath, const std::string& senderURL,
    OMInt serviceSessionSequenceNumber, OMInt clientSequenceNumber, GUID serviceSessionGUID, GUID clientSessionGUID)
    // The function runs for a peer on this process's thread, as a peer's script does: within the
    // same time, counted from its first timeslice.
    : Task("CallNodeAsFunctionForDataReplyTask", Limits::get(Limit::MAX_PEER_EVAL_MILLISECONDS) * 1000, nullptr),
      CallNodeAsFunctionTask(wrapped_this, isMethod, thisNode, arguments, scope, scriptFilePath),
      fClientSequenceNumber(clientSequenceNumber),
      fClientSessionGUID(clientSessionGUID),
      fSenderURL(senderURL),
      fServiceSessionGUID(serviceSessionGUID),
      fServiceSessionSequenceNumber(serviceSessionSequenceNumber)
{
}

CallNodeAsFunctionForDataReplyTask::~CallNodeAsFunctionForDataReplyTask() = default;

TaskPtr CallNodeAsFunctionForDataReplyTask::factory(const OMStoredPtr& wrapped_this, bool isMethod,
                                                    const IOMNodePtr& thisNode,
                                                    const ResolvedArgumentListPtr& arguments, const OMScopePtr& scope,
                                                    const std::string& scriptFilePath, const std::string& senderURL,
                                                    OMInt serviceSessionSequenceNumber, OMInt clientSequenceNumber,
                                                    GUID serviceSessionGUID, GUID clientSessionGUID)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new CallNodeAsFunctionForDataReplyTask(wrapped_this, isMethod, thisNode, arguments, scope,
                                                                scriptFilePath, senderURL, serviceSessionSequenceNumber,
                                                                clientSequenceNumber, serviceSessionGUID,
                                                                clientSessionGUID));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

void CallNodeAsFunctionForDataReplyTask::handleCompletion()
{
    bool isDataInMap = false;
    bool hasScriptErrors = false;
    std::string callBackID = "a request";
    VTL_TRY
        std::shared_ptr<IHandleDataRequestTask> holder =
            std::dynamic_pointer_cast<IHandleDataRequestTask>(getParentHandleDataRequestTask());
        if (holder) {
            callBackID = holder->getCallBackID();
        }
        // The function's script errors, logged once, as a peer's evaluation's are; what tasks it
        // leaves behind report later goes where the process's own errors go.
        if (const ScriptErrorsPtr& scriptErrors = getScriptErrors()) {
            scriptErrors->close();
            if (! scriptErrors->isEmpty()) {
                hasScriptErrors = true;
                LOG_ERROR(Utils::stringWithFormat("the data-request function for %s from %s ended with script errors: %s",
                                                  callBackID.c_str(), fSenderURL.c_str(),
                                                  scriptErrors->getSummary().c_str()));
            }
        }
    VTL_CATCH
    // A function that failed has no value to answer with: one that ran out of its time, one that
    // left no value or the error of a failed expression (its returned one), and one whose script
    // error left it only undefined or an expression that did not evaluate (whatever statement
    // failed).
    bool isFailed = fRetValNode == nullptr || fIsTimedOut;
    if (! isFailed) {
        const OMType type = fRetValNode->getType();
        isFailed = type == OMType::Error ||
                   (hasScriptErrors && (type == OMType::Undefined || type == OMType::Expression));
    }
    std::string failure = "ended with a script error";
    VTL_TRY
        if (fIsTimedOut) {
            const std::string exceeded = Limits::exceededText(Limit::MAX_PEER_EVAL_MILLISECONDS);
            LOG_WARNING(Utils::stringWithFormat("the data-request function for %s from %s ended: %s", callBackID.c_str(),
                                                fSenderURL.c_str(), exceeded.c_str()));
            failure = "ended: " + exceeded;
        }
        if (isFailed) {
            fRetValNode = nullptr;
        }
    VTL_CATCH
    VTL_TRY
        setDataReplyMap(isDataInMap);
    VTL_CATCH
    // The task ends whatever became of the map: its parent (the holder of the registration) waits
    // for it, and so does the task registry.
    VTL_TRY
        Task::handleCompletion();
    VTL_CATCH
    // A function that returned its answer instead of sending it: the requester gets it all the
    // same, and a request is answered once.
    VTL_TRY
        if (isDataInMap && ! fIsAnswered) {
            sendDataReply();
        }
        else if (isFailed && ! fIsAnswered && fClientSequenceNumber != 0) {
            sendFailureReply(callBackID, failure);
        }
    VTL_CATCH
}

bool CallNodeAsFunctionForDataReplyTask::sendFailureReply(const std::string& callBackID, const std::string& failure)
{
    bool retVal = false;
    VTL_TRY
        // As a refused request is answered: its number ends the requester's wait. The function's
        // own errors stay in this process's log: its script is not the requester's to read.
        const std::string error = "the function for " + callBackID + " " + failure;
        OMStoredPtr failure =
            EvalThenSendMessageTask::replyNode(false, fClientSessionGUID, fClientSequenceNumber, error);
        SANITY_CHECK(failure);
        retVal = sendToRequester(OpCode::EVAL_RESULT, failure);
    VTL_CATCH
    return retVal;
}

bool CallNodeAsFunctionForDataReplyTask::sendDataReply()
{
    return sendToRequester(OpCode::DATA_REPLY, fRetValNode);
}

bool CallNodeAsFunctionForDataReplyTask::sendToRequester(OpCode opCode, const IOMNodePtr& payload)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        std::string tail;
        IObjectPtr requesterAddress = Address_abstract::factoryFromURL(fSenderURL, tail);
        SANITY_CHECK(requesterAddress);
        // From the coordinator, as an answer sent by sendData from inside the function is.
        ASSIGN_CONST_TYPED(IMessage, reply, Message::factoryFromSenderDestinationAddressOpCodeOMNode( CoordinatorAccess::object(), requesterAddress, opCode, payload));
        SANITY_CHECK(internalCoordinator->queueMessage(reply));
        fIsAnswered = true;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool CallNodeAsFunctionForDataReplyTask::setDataReplyMap(bool& isDataInMap)
{
    bool retVal = false;
    isDataInMap = false;
    VTL_TRY
        OMStoredPtr messageRetVal = OMStored::mapFactory();
        SANITY_CHECK(messageRetVal);
        OMAccessor messageRetValAccessor(messageRetVal);
        bool isIdentified = false;
        if (fServiceSessionSequenceNumber != 0) {
            SANITY_CHECK(messageRetValAccessor.set("serviceSequenceNr", fServiceSessionSequenceNumber));
            isIdentified = true;
        }
        if (fClientSequenceNumber != 0) {
            SANITY_CHECK(messageRetValAccessor.set("clientSequenceNr", fClientSequenceNumber));
            isIdentified = true;
        }
        if (fServiceSessionGUID) {
            SANITY_CHECK(messageRetValAccessor.set("serviceSessionId", fServiceSessionGUID->toString(GUIDStringFormat::UPPERCASE_DASHED)));
            isIdentified = true;
        }
        if (fClientSessionGUID) {
            SANITY_CHECK(messageRetValAccessor.set("clientSessionId", fClientSessionGUID->toString(GUIDStringFormat::UPPERCASE_DASHED)));
            isIdentified = true;
        }
        const bool isData = fRetValNode && isIdentified;
        if (isData) {
            SANITY_CHECK(messageRetValAccessor.set("data", fRetValNode));
        }
        fRetValNode = messageRetVal;
        isDataInMap = isData;
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
