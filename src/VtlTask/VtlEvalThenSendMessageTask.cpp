/*
 * Evaluates a peer's script under a time budget and queues a reply that tells how it ended. The
 * evaluation is the inherited timeslice(), which leaves its value in fRetValNode; at completion
 * sendReply() turns that value, the timeout and refusal flags and the gathered script errors into
 * a map, and the map into a message. refuse() ends the task early and leaves its reason for that
 * reply. addScriptErrors() and replyNode() are static and need no such task.
 */
#include "VtlTask/VtlEvalThenSendMessageTask.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlValueWork.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

// Task is a virtual base, so the Task initializer below takes the place of the one in EvalTask's
// constructor, and sets the name and the time limit. The limit is multiplied by 1000 on the way:
// 2000 milliseconds are passed as 2000000.
EvalThenSendMessageTask::EvalThenSendMessageTask(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                                                 ConstIObjectPtr senderObj, ConstIObjectPtr destinationAddressObj,
                                                 OMInt serviceSessionSequenceNumber, OMInt clientSequenceNumber,
                                                 GUID serviceSessionGUID, GUID clientSessionGUID, OpCode opCode,
                                                 HandleReturnValue handleReturnValue)
    // A peer's script runs on this process's thread: it gets a time budget, counted from its first
    // timeslice, and past it ends with success false.
    : Task("EvalThenSendMessageTask", Limits::get(Limit::MAX_PEER_EVAL_MILLISECONDS) * 1000, nullptr),
      EvalTask(wrapped_this, scope, handleReturnValue),
      fClientSessionGUID(clientSessionGUID),
      fClientSequenceNumber(clientSequenceNumber),
      fDestinationAddressObj(std::move(destinationAddressObj)),
      fSenderObj(std::move(senderObj)),
      fOpCode(opCode),
      fServiceSessionGUID(serviceSessionGUID),
      fServiceSessionSequenceNumber(serviceSessionSequenceNumber)
{
}

EvalThenSendMessageTask::~EvalThenSendMessageTask() = default;

TaskPtr EvalThenSendMessageTask::factory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                                         ConstIObjectPtr senderObj, ConstIObjectPtr destinationAddressObj,
                                         OMInt serviceSessionSequenceNumber, OMInt clientSequenceNumber,
                                         GUID serviceSessionGUID, GUID clientSessionGUID, OpCode opCode,
                                         HandleReturnValue handleReturnValue, const std::string& statementWiseScript)
{
    TaskPtr retVal;
    VTL_TRY
        SANITY_CHECK(wrapped_this);
        retVal = TaskPtr(new EvalThenSendMessageTask(wrapped_this, scope, std::move(senderObj),
                                                     std::move(destinationAddressObj), serviceSessionSequenceNumber,
                                                     clientSequenceNumber, serviceSessionGUID, clientSessionGUID,
                                                     opCode, handleReturnValue));
        // The script goes in before registration, so the first timeslice already finds it and
        // takes the statement-wise way. An empty text leaves the node's own evaluation in force.
        if (!statementWiseScript.empty()) {
            auto eval = std::dynamic_pointer_cast<EvalThenSendMessageTask>(retVal);
            SANITY_CHECK(eval);
            eval->fStatementWiseScript = statementWiseScript;
        }
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

void EvalThenSendMessageTask::handleCompletion()
{
    VTL_TRY
        Task::handleCompletion();
        sendReply();
    VTL_CATCH
}

void EvalThenSendMessageTask::refuse(const std::string& reason)
{
    // Flag and reason are stored before exit(), because sendReply() reads both at completion. The
    // flag also outweighs a value that the script has already produced.
    fIsRefused = true;
    fRefusalReason = reason;
    setTimesliceCompleted();
    exit();
}

bool EvalThenSendMessageTask::addScriptErrors(const OMStoredPtr& reply, ScriptErrors* scriptErrors,
                                              const ConstIObjectPtr& requester)
{
    bool retVal = false;
    VTL_TRY
        if (!scriptErrors) {
            // Having no collector is not a failure: break leaves the VTL_TRY block with true, and
            // the reply stays as it was.
            retVal = true;
            break;
        }
        // This reply carries them: what is reported later goes where the process's own go.
        scriptErrors->close();
        if (scriptErrors->isEmpty()) {
            retVal = true;
            break;
        }
        // A null requester and one that is not an IAddress both give null here, and the log line
        // then says "a peer".
        const IAddress* address = dynamic_cast<const IAddress*>(requester.get());
        LOG_ERROR(Utils::stringWithFormat("the script of %s ended with script errors: %s",
                                          address ? address->getAsURL().c_str() : "a peer",
                                          scriptErrors->getSummary().c_str()));
        SANITY_CHECK(OMAccessor(reply).set("scriptErrors", scriptErrors->getText()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// With a GUID, number 7 and error "x" the map holds success, clientSessionId, clientSequenceNr and
// error; with no GUID, number 0 and an empty error it holds success alone.
OMStoredPtr EvalThenSendMessageTask::replyNode(bool isSuccess, const GUID& clientSessionGUID, OMInt clientSequenceNr,
                                               const std::string& error)
{
    OMStoredPtr retVal;
    VTL_TRY
        OMStoredPtr replyNode = OMStored::mapFactory();
        SANITY_CHECK(replyNode);
        OMAccessor reply(replyNode);
        SANITY_CHECK(reply.set("success", isSuccess));
        if (clientSessionGUID) {
            SANITY_CHECK(reply.set("clientSessionId", clientSessionGUID->toString(GUIDStringFormat::UPPERCASE_DASHED)));
        }
        // The client's number, so that its waiting request ends now (a failure: rather than at its
        // timeout).
        if (clientSequenceNr != 0) {
            SANITY_CHECK(reply.set("clientSequenceNr", clientSequenceNr));
        }
        if (!error.empty()) {
            SANITY_CHECK(reply.set("error", error));
        }
        // Handed out only after the sets above have succeeded, so the caller gets a finished map
        // or null, not a partly filled one.
        retVal = replyNode;
    VTL_CATCH
    return retVal;
}

bool EvalThenSendMessageTask::sendReply()
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        OMStoredPtr messageNode = OMStored::mapFactory();
        SANITY_CHECK(messageNode);
        OMAccessor messageNodeAccessor(messageNode);
        // A number of 0 or an unset GUID is left out of the map, so the receiver finds a missing
        // member rather than a zero.
        if (fServiceSessionSequenceNumber != 0) {
            SANITY_CHECK(messageNodeAccessor.set("serviceSequenceNr", fServiceSessionSequenceNumber));
        }
        if (fClientSequenceNumber != 0) {
            SANITY_CHECK(messageNodeAccessor.set("clientSequenceNr", fClientSequenceNumber));
        }
        if (fServiceSessionGUID) {
            SANITY_CHECK(messageNodeAccessor.set("serviceSessionId", fServiceSessionGUID->toString(GUIDStringFormat::UPPERCASE_DASHED)));
        }
        if (fClientSessionGUID) {
            SANITY_CHECK(messageNodeAccessor.set("clientSessionId", fClientSessionGUID->toString(GUIDStringFormat::UPPERCASE_DASHED)));
        }
        // The member holds the result node itself; an evaluation that left none, or ran out of
        // time, gives an undefined member and success false. One that was ended here says why, so
        // that the requester's user is told rather than handed an undefined value.
        bool isSuccess = fRetValNode != nullptr && !fIsTimedOut && !fIsRefused;
        std::string error;
        // The refusal is tested first, so a task both refused and timed out reports the refusal's
        // reason. An evaluation that merely left no node gets success false without an "error".
        if (fIsRefused) {
            error = fRefusalReason;
        } else if (fIsTimedOut) {
            const std::string exceeded = Limits::exceededText(Limit::MAX_PEER_EVAL_MILLISECONDS);
            LOG_WARNING("a peer's evaluation ended: " + exceeded);
            error = "the evaluation ended: " + exceeded;
        }
        // A script that ran out of time may still have left a node in fRetValNode; isSuccess is
        // then false and undefined goes out in its place.
        IOMNodePtr resultNode = isSuccess ? fRetValNode : IOMNodePtr(OMStored::undefinedFactory());
        SANITY_CHECK_AS("messageNodeAccessor.set(\"result\", fRetValNode)", messageNodeAccessor.set("result", resultNode));
        SANITY_CHECK(messageNodeAccessor.set("success", isSuccess));
        if (!error.empty()) {
            SANITY_CHECK(messageNodeAccessor.set("error", error));
        }
        // The errors join the map before the message is made, so the second attempt below, which
        // reuses the map, carries them too.
        SANITY_CHECK(addScriptErrors(messageNode, fScriptErrors.get(), fDestinationAddressObj));
        // The answer's text is bounded as every text is: one past a bound is not sent, and the
        // requester is told why instead.
        IObjectPtr made;
        std::string stopReason;
        {
            // The work lives only in this inner block, and the stop reason is taken while it still
            // exists; the second attempt is made after it has gone.
            ValueWork work;
            made = Message::factoryFromSenderDestinationAddressOpCodeOMNode(fSenderObj, fDestinationAddressObj, fOpCode,
                                                                           messageNode);
            stopReason = made ? std::string() : ValueWork::takeStopReason();
        }
        // The second attempt changes only result, success and error. The sequence numbers and
        // session ids stay in the map, so the requester can still match the reply to its request.
        // A message that failed without a stop reason gets no second attempt.
        if (!made && !stopReason.empty()) {
            LOG_WARNING("a peer's answer has no text: " + stopReason);
            SANITY_CHECK(messageNodeAccessor.set("result", OMStored::undefinedFactory()));
            SANITY_CHECK(messageNodeAccessor.set("success", false));
            SANITY_CHECK(messageNodeAccessor.set("error", "the answer's text: " + stopReason));
            made = Message::factoryFromSenderDestinationAddressOpCodeOMNode(fSenderObj, fDestinationAddressObj, fOpCode,
                                                                           messageNode);
        }
        ASSIGN_CONST_TYPED(IMessage, resultMessage, made);
        SANITY_CHECK(internalCoordinator->queueMessage(resultMessage));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
