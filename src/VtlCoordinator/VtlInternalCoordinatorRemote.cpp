#include "VtlCoordinator/VtlInternalCoordinator.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptErrors.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlService/VtlServiceOM.h"
#include "VtlTask/VtlCallNodeAsFunctionForDataReplyTask.h"
#include "VtlTask/VtlCallNodeAsFunctionTask.h"
#include "VtlTask/VtlHandleDataRequestTask.h"
#include "VtlTask/VtlRunRemoteScriptTask.h"
#include "VtlTask/VtlSendDataToRemoteTask.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlUtils/VtlLimits.h"

// The client side of remote scripts and data requests (numbering, sending, matching the replies)
// and the server side of data requests (the registered data-request functions).

namespace Vtl {

namespace {

bool isFunctionNode(const OMStoredPtr& node)
{
    return node && node->getType() == OMType::Function;
}

// A task given this time-out has none (as the task reads it at its start).
bool isWithoutTimeout(OMInt timeoutMicroseconds)
{
    return timeoutMicroseconds == -2 ||
           (timeoutMicroseconds < 0 && IScriptHost::get().getDefaultTimeoutMicroseconds() < 0);
}

// The client sequence number of a reply map; 0 when it has none (or not as an Int).
OMInt readClientSequenceNr(const OMStoredPtr& messageNode)
{
    OMAccessor messageNodeAccessor(messageNode);
    if (messageNode->getType() != OMType::Map || !messageNode->containsKey("clientSequenceNr") ||
        messageNodeAccessor.getType("clientSequenceNr") != OMType::Int) {
        return 0;
    }
    return messageNodeAccessor.getInt("clientSequenceNr");
}

// The reply says the request was refused or failed.
bool isFailureReply(const OMStoredPtr& messageNode)
{
    OMAccessor messageNodeAccessor(messageNode);
    return messageNode->getType() == OMType::Map && messageNode->containsKey("success") &&
           messageNodeAccessor.getType("success") == OMType::Bool && !messageNodeAccessor.getBool("success");
}

// The GUID of the object an address stands for, once resolved in this process; null when it is not
// an object of this process.
GUID resolvedAddressedGUID(const std::shared_ptr<const IAddress>& address)
{
    ConstIObjectPtr resolvedObj = address->resolved();
    const IGUIDAddress* guidAddress = dynamic_cast<const IGUIDAddress*>(resolvedObj.get());
    return guidAddress ? guidAddress->getAddressedGUID() : nullptr;
}

} // namespace

std::string InternalCoordinator::getCoordinatorKey(const ConstIObjectPtr& addressObj)
{
    std::string retVal;
    VTL_TRY
        std::string hostName;
        std::string coordinatorName;
        if (const IHostNameAddress* hostNameAddress = dynamic_cast<const IHostNameAddress*>(addressObj.get())) {
            hostName = Utils::toLowerCase(hostNameAddress->getHostName());
        }
        if (hostName.empty() || isLocalHost(hostName)) {
            hostName.clear();
        }
        if (const ICoordinatorNameAddress* nameAddress = dynamic_cast<const ICoordinatorNameAddress*>(addressObj.get())) {
            coordinatorName = nameAddress->getCoordinatorName();
        }
        // A coordinator not known by name stays apart from every other by its GUID: taken for
        // this one, a peer that names none would open and use this process's sessions.
        const IGUIDAddress* guidAddress = dynamic_cast<const IGUIDAddress*>(addressObj.get());
        if (coordinatorName.empty() && guidAddress && guidAddress->getUpstreamCoordinatorGUID()) {
            coordinatorName = AddressDetail::guidText(guidAddress->getUpstreamCoordinatorGUID());
        }
        retVal = hostName + "|" + coordinatorName;
    VTL_CATCH
    return retVal;
}

TaskPtr InternalCoordinator::runRemoteScript(const TaskPtr& parentTask, IObjectPtr targetAddressObj,
                                             const std::string& targetAddressTail, const std::string& scriptStr,
                                             OpCode opCode, const std::string& triggeredByScriptFilePath,
                                             const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds,
                                             const OMScopePtr& scope)
{
    TaskPtr retVal;
    VTL_TRY
        OMInt clientSequenceNr = ++fClientSequenceNr;
        TaskPtr runRemoteScriptTask =
            RunRemoteScriptTask::factory(std::move(targetAddressObj), targetAddressTail, clientSequenceNr, scriptStr,
                                         opCode, triggeredByScriptFilePath, callBackFunction, timeoutMicroseconds, scope);
        SANITY_CHECK(runRemoteScriptTask);
        fRunRemoteScriptTasks[clientSequenceNr] = runRemoteScriptTask;
        if (isFunctionNode(callBackFunction)) {
            runRemoteScriptTask->setIsStayResident(true);
        }
        if (parentTask) {
            parentTask->registerChildTask(runRemoteScriptTask);
        }
        Task::startTask(runRemoteScriptTask);
        retVal = runRemoteScriptTask;
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::runRemoteScript_yielding(const TaskPtr& task, bool& success)
{
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START: {
                std::shared_ptr<RunRemoteScriptTask> runRemoteScriptTask =
                    std::dynamic_pointer_cast<RunRemoteScriptTask>(task);
                SANITY_CHECK(runRemoteScriptTask);
                OMStoredPtr messageNode = OMStored::mapFactory();
                SANITY_CHECK(messageNode);
                OMAccessor messageNodeAccessor(messageNode);
                SANITY_CHECK(messageNodeAccessor.set("clientSequenceNr", runRemoteScriptTask->getClientSequenceNumber()));
                SANITY_CHECK(messageNodeAccessor.set("script", runRemoteScriptTask->getScriptStr()));
                IObjectPtr targetAddressObj = runRemoteScriptTask->getTargetAddressObj();
                ASSIGN_CONST_TYPED(IAddress, targetAddress, targetAddressObj);
                ASSIGN_TYPED(IMessage, message, Message::factoryFromSenderDestinationAddressOpCodeOMNode( shared_from_this(), targetAddress, runRemoteScriptTask->getOpCode(), messageNode));
                SANITY_CHECK(queueMessage(message));
                success = true;
                frame.done();
                break;
            }
            }
        }
    VTL_CATCH
}

TaskPtr InternalCoordinator::sendDataToRemote(const TaskPtr& parentTask, IObjectPtr targetAddressObj,
                                              const std::string& targetAddressTail, const std::string& data,
                                              OpCode opCode, const std::string& callBackID,
                                              const std::string& triggeredByScriptFilePath,
                                              const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds,
                                              const OMScopePtr& scope)
{
    TaskPtr retVal;
    VTL_TRY
        // Inside a data-request function an answer goes under the number of the request it
        // answers; a request made there is a request of this process, numbered as any other.
        std::shared_ptr<CallNodeAsFunctionForDataReplyTask> dataReplyTask;
        if (parentTask && opCode == OpCode::DATA_REPLY) {
            dataReplyTask = std::dynamic_pointer_cast<CallNodeAsFunctionForDataReplyTask>(
                parentTask->getParentCallNodeAsFunctionForDataReplyTask());
        }
        OMInt clientSequenceNr = dataReplyTask ? dataReplyTask->getClientSequenceNumber() : ++fClientSequenceNr;
        if (dataReplyTask) {
            // The function's own answer: its return value is not sent as a second one.
            dataReplyTask->setIsAnswered();
        }
        TaskPtr sendDataToRemoteTask = SendDataToRemoteTask::factory(
            std::move(targetAddressObj), targetAddressTail, clientSequenceNr, data, opCode, callBackID,
            triggeredByScriptFilePath, callBackFunction, timeoutMicroseconds, scope);
        ASSIGN_TYPED(SendDataToRemoteTask, sendDataTask, sendDataToRemoteTask);
        if (opCode == OpCode::DATA_REQUEST && !ScriptErrors::current()) {
            // Asked by this process's own script: the line that asked, for a refusal that comes
            // while a later statement runs.
            sendDataTask->setRequestPlace(OMNode::getScriptPlace());
        }
        // A request waits for its reply when a function takes the reply or the script waits for
        // it (a time to wait): until then, it is neither sent and answered nor refused.
        if (opCode == OpCode::DATA_REQUEST && (isFunctionNode(callBackFunction) || timeoutMicroseconds > 0)) {
            fSendDataToRemoteTasks[clientSequenceNr] = sendDataToRemoteTask;
            sendDataTask->setIsReplyAwaited(isWithoutTimeout(timeoutMicroseconds));
            sendDataToRemoteTask->setIsStayResident(true);
        } else if (!dataReplyTask) {
            // Nobody waits for the reply to this request: it is ignored when it comes.
            retireRequestNumber(clientSequenceNr, false);
        }
        if (parentTask) {
            parentTask->registerChildTask(sendDataToRemoteTask);
        }
        Task::startTask(sendDataToRemoteTask);
        retVal = sendDataToRemoteTask;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::mayAwaitReply(const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds) const
{
    return !isFunctionNode(callBackFunction) || !isWithoutTimeout(timeoutMicroseconds) ||
           SendDataToRemoteTask::getUntimedAwaitedCount() <
               static_cast<uint64_t>(Limits::get(Limit::MAX_REQUESTS_WITHOUT_TIMEOUT));
}

void InternalCoordinator::sendDataToRemote_yielding(const TaskPtr& task, bool& success)
{
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START: {
                std::shared_ptr<SendDataToRemoteTask> sendDataToRemoteTask =
                    std::dynamic_pointer_cast<SendDataToRemoteTask>(task);
                SANITY_CHECK(sendDataToRemoteTask);
                ASSIGN_CONST_TYPED(IAddress, targetAddress, sendDataToRemoteTask->getTargetAddressObj());
                OMStoredPtr messageNode = OMStored::mapFactory();
                SANITY_CHECK(messageNode);
                OMAccessor messageNodeAccessor(messageNode);
                SANITY_CHECK(messageNodeAccessor.set("clientSequenceNr", sendDataToRemoteTask->getClientSequenceNumber()));
                SANITY_CHECK(messageNodeAccessor.set("data", sendDataToRemoteTask->getData()));
                SANITY_CHECK(messageNodeAccessor.set("callBackID", sendDataToRemoteTask->getCallBackID()));
                ASSIGN_TYPED(IMessage, message, Message::factoryFromSenderDestinationAddressOpCodeOMNode( shared_from_this(), targetAddress, sendDataToRemoteTask->getOpCode(), messageNode));
                SANITY_CHECK(queueMessage(message));
                success = true;
                frame.done();
                break;
            }
            }
        }
    VTL_CATCH
}

bool InternalCoordinator::setDataRequestCallBack(const OMScopePtr& scope, const std::string& callBackID,
                                                 const OMStoredPtr& callBackFunction,
                                                 const std::string& triggeredByScriptFilePath)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! callBackID.empty());
        SANITY_CHECK(callBackFunction);
        auto iter = fDataRequestHandlers.find(callBackID);
        if (isFunctionNode(callBackFunction)) {
            TaskPtr handleDataRequestTask =
                HandleDataRequestTask::factory(scope, callBackFunction, callBackID, triggeredByScriptFilePath);
            SANITY_CHECK(handleDataRequestTask);
            if (iter != fDataRequestHandlers.end() && iter->second) {
                // The holder of the earlier registration would otherwise stay resident for ever.
                iter->second->setIsStayResident(false);
            }
            ASSIGN_TYPED(HandleDataRequestTask, holder, handleDataRequestTask);
            // The place of this process's script (a start-up script's errors are written at once,
            // placed by their own place); work for a peer has places of its own.
            const ScriptErrors* errors = ScriptErrors::current();
            holder->setRegistrationPlace(!errors                ? OMNode::getScriptPlace()
                                         : errors->isWritten() ? errors->place(nullptr)
                                                               : std::string());
            fDataRequestHandlers[callBackID] = handleDataRequestTask;
            handleDataRequestTask->setIsStayResident(true);
            Task::startTask(handleDataRequestTask);
        } else if (iter != fDataRequestHandlers.end()) {
            TaskPtr handleDataRequestTask = iter->second;
            fDataRequestHandlers.erase(iter);
            if (handleDataRequestTask) {
                handleDataRequestTask->setIsStayResident(false);
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::hasDataRequestCallBack(const std::string& callBackID) const
{
    return fDataRequestHandlers.count(callBackID) != 0;
}

TaskPtr InternalCoordinator::handleDataRequest(const ConstIObjectPtr& senderAddressObj, const std::string& callBackID,
                                               const std::string& data, OMInt serviceSequenceNr,
                                               OMInt clientSequenceNr, GUID serviceSessionGUID,
                                               GUID clientSessionGUID)
{
    TaskPtr retVal;
    VTL_TRY
        auto iter = fDataRequestHandlers.find(callBackID);
        if (iter == fDataRequestHandlers.end()) {
            break;
        }
        ASSIGN_CONST_TYPED(IAddress, senderAddress, senderAddressObj);
        TaskPtr task = iter->second;
        ASSIGN_TYPED(HandleDataRequestTask, handleDataRequestTask, task);
        OMStoredPtr callBackFunction = handleDataRequestTask->getCallBackFunction();
        if (!isFunctionNode(callBackFunction)) {
            if (getLogLevel() >= Logger::LOG_LEVEL_WARNING) {
                LOG_WARNING(Utils::stringWithFormat("callBackID not associated with a function: %s", callBackID.c_str()));
            }
            break;
        }
        OMScopePtr scope = handleDataRequestTask->getScope();
        SANITY_CHECK(scope);
        OMScopePtr handlerScope = scopeFactory(scope, SCOPE_RELATION_READ_WRITE);
        SANITY_CHECK(handlerScope);
        std::string senderURL = senderAddress->getAsURL();
        ResolvedArgumentListPtr arguments = OMNode::resolvedArgumentListFactory();
        SANITY_CHECK(arguments);
        arguments->push_back(OMStored::factory(senderURL));
        arguments->push_back(OMStored::factory(callBackID));
        arguments->push_back(OMStored::factory(data));
        TaskPtr callNodeAsFunctionTask = CallNodeAsFunctionForDataReplyTask::factory(
            callBackFunction, false, nullptr, arguments, handlerScope,
            handleDataRequestTask->getTriggeredByScriptFilePath(), senderURL, serviceSequenceNr, clientSequenceNr,
            serviceSessionGUID, clientSessionGUID);
        SANITY_CHECK(callNodeAsFunctionTask);
        // The function's script errors are logged here once it ends, each placed at the line of
        // the function's statement in the script that registered it, whatever task or reply was
        // under way when it was called.
        std::weak_ptr<HandleDataRequestTask> weakHolder = handleDataRequestTask;
        const std::string place = handleDataRequestTask->getScriptErrorPlace();
        callNodeAsFunctionTask->setScriptErrors(std::make_shared<ScriptErrors>([weakHolder, place](const char*) {
            const std::shared_ptr<HandleDataRequestTask> holder = weakHolder.lock();
            return holder ? holder->getScriptErrorPlace(Task::getRunningTask()) : place;
        }));
        handleDataRequestTask->registerChildTask(callNodeAsFunctionTask);
        Task::startTask(callNodeAsFunctionTask);
        retVal = callNodeAsFunctionTask;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::handleEvent(const std::string& eventHandlerName, IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(EventListener::handleEvent(eventHandlerName, eventObj));
        if (eventHandlerName != "scriptResults") {
            retVal = true;
            break;
        }
        ASSIGN_TYPED(IEvent, event, eventObj);
        ASSIGN_CONST_TYPED(IMessage, message, event->getPayloadObj());
        switch (message->getOpCode()) {
        case OpCode::EVAL_RESULT:
            SANITY_CHECK(handleEventScriptResults(message));
            break;
        case OpCode::DATA_REPLY:
            SANITY_CHECK(handleEventDataResults(message));
            break;
        default:
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

// A line of the target's text as a script error of the script that asked: named after the target
// and marked as what it says, so that it cannot pass for a line of this process; cut to the length
// a refusal's text has and its control characters escaped, so that it stays that one line and
// cannot act on the terminal.
void raiseTargetLine(const std::string& targetURL, const std::string& text)
{
    const std::string line = escapeLogText(text.substr(0, 512));
    OMNode::logScriptError(Utils::stringWithFormat("%s says: %s", targetURL.c_str(), line.c_str()).c_str());
}

// Raises the lines of a target's script errors as script errors of the script that asked, each
// one raised as raiseTargetLine does: as many as the target keeps.
void raiseTargetScriptErrors(const std::string& targetURL, const std::string& text)
{
    const size_t maxLines = static_cast<size_t>(Limits::get(Limit::MAX_KEPT_SCRIPT_ERRORS)) + 1;
    size_t raised = 0;
    size_t start = 0;
    while (start < text.size() && raised < maxLines) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, std::min<size_t>(end - start, 512));
        start = end + 1;
        if (Utils::trim(line).empty()) {
            continue;
        }
        raiseTargetLine(targetURL, line);
        ++raised;
    }
}

// A data request that its target refused (no function registered under its id, say) is a script
// error of the script that asked, where its errors go, with the target's reason when it gave one.
void raiseDataRequestRefused(const SendDataToRemoteTask& task, const OMStoredPtr& messageNode)
{
    std::shared_ptr<const IAddress> target = std::dynamic_pointer_cast<const IAddress>(task.getTargetAddressObj());
    std::string text = Utils::stringWithFormat("data request %s refused by %s", task.getCallBackID().c_str(),
                                               target ? target->getAsURL().c_str() : "its target");
    if (messageNode->containsKey("error") && OMAccessor(messageNode).getType("error") == OMType::String) {
        text += ": " + OMAccessor(messageNode).getAsString("error").substr(0, 512);
    }
    // Work for a requester keeps it for its reply; a script whose errors are written places it
    // itself; else it is placed at the sendData that asked.
    ScriptErrors::Capture capture(task.getScriptErrors().get());
    OMNode::logScriptErrorAt(task.getRequestPlace(), escapeLogText(text).c_str());
}

} // namespace

bool InternalCoordinator::handleEventScriptResults(const ConstIMessagePtr& message)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr messageNode = message->getAsOMNode();
        SANITY_CHECK(messageNode);
        OMInt clientSequenceNr = readClientSequenceNr(messageNode);
        bool isFailure = isFailureReply(messageNode);
        IOMNodePtr resultNode;
        if (messageNode->getType() == OMType::Map && messageNode->containsKey("result")) {
            resultNode = OMAccessor(messageNode).getOMNode("result");
            if (!ServiceOM::isDataNode(resultNode)) {
                // Code from a peer is never handed to a script, which would evaluate it here.
                LOG_WARNING("evalResult: the result is not data and is replaced by undefined");
                resultNode = OMStored::undefinedFactory();
            }
        } else if (isFailure) {
            // A refused or failed request: the waiting task ends without a value.
            resultNode = OMStored::undefinedFactory();
        }
        ASSIGN_TYPED(OMStored, result, resultNode);
        auto iter = fRunRemoteScriptTasks.find(clientSequenceNr);
        if (iter == fRunRemoteScriptTasks.end()) {
            auto dataIter = fSendDataToRemoteTasks.find(clientSequenceNr);
            if (isFailure && dataIter != fSendDataToRemoteTasks.end()) {
                // The target refused a data request: the request ends instead of waiting for a
                // reply that will not come.
                std::shared_ptr<SendDataToRemoteTask> sendDataToRemoteTask =
                    std::dynamic_pointer_cast<SendDataToRemoteTask>(dataIter->second);
                if (sendDataToRemoteTask && isReplyFromTarget(message, sendDataToRemoteTask->getTargetAddressObj(), false)) {
                    fSendDataToRemoteTasks.erase(dataIter);
                    retireRequestNumber(clientSequenceNr, true);
                    sendDataToRemoteTask->setIsRefused();
                    sendDataToRemoteTask->setIsStayResident(false);
                    raiseDataRequestRefused(*sendDataToRemoteTask, messageNode);
                    retVal = true;
                    break;
                }
            }
            retVal = dropUnwaitedReply(clientSequenceNr);
            break;
        }
        TaskPtr task = iter->second;
        ASSIGN_TYPED(RunRemoteScriptTask, runRemoteScriptTask, task);
        if (!isReplyFromTarget(message, runRemoteScriptTask->getTargetAddressObj(), true)) {
            // A number is easy to guess: only the target may answer under it.
            LOG_WARNING(Utils::stringWithFormat("evalResult for request %lld dropped: not sent by the request's target",
                                                static_cast<long long>(clientSequenceNr)));
            retVal = true;
            break;
        }
        fRunRemoteScriptTasks.erase(iter);
        retireRequestNumber(clientSequenceNr, true);
        std::shared_ptr<const IAddress> target =
            std::dynamic_pointer_cast<const IAddress>(runRemoteScriptTask->getTargetAddressObj());
        const std::string targetURL = target ? target->getAsURL() : "the target";
        // What the target says goes where the errors of the script that asked go.
        ScriptErrors::Capture capture(runRemoteScriptTask->getScriptErrors().get());
        if (isFailure && messageNode->getType() == OMType::Map && messageNode->containsKey("error") &&
            OMAccessor(messageNode).getType("error") == OMType::String) {
            // The target said why it refused: the requesting script's user is told, where its
            // errors are shown.
            raiseTargetLine(targetURL, OMAccessor(messageNode).getAsString("error"));
        }
        if (messageNode->getType() == OMType::Map && messageNode->containsKey("scriptErrors") &&
            OMAccessor(messageNode).getType("scriptErrors") == OMType::String) {
            // The target's script ended with script errors: each is the requesting script's too.
            raiseTargetScriptErrors(targetURL, OMAccessor(messageNode).getAsString("scriptErrors"));
        }
        runRemoteScriptTask->setRetValNode(result);
        SANITY_CHECK(runRemoteScriptTask->handleEventScriptResults(result));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::handleEventDataResults(const ConstIMessagePtr& message)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr messageNode = message->getAsOMNode();
        SANITY_CHECK(messageNode);
        OMAccessor messageNodeAccessor(messageNode);
        SANITY_CHECK(messageNodeAccessor.getType() == OMType::Map);
        OMInt clientSequenceNr = readClientSequenceNr(messageNode);
        auto iter = fSendDataToRemoteTasks.find(clientSequenceNr);
        if (iter == fSendDataToRemoteTasks.end()) {
            retVal = dropUnwaitedReply(clientSequenceNr);
            break;
        }
        TaskPtr task = iter->second;
        ASSIGN_TYPED(SendDataToRemoteTask, sendDataToRemoteTask, task);
        if (!isReplyFromTarget(message, sendDataToRemoteTask->getTargetAddressObj(), false)) {
            LOG_WARNING(Utils::stringWithFormat("dataReply for request %lld dropped: not sent by the request's target",
                                                static_cast<long long>(clientSequenceNr)));
            retVal = true;
            break;
        }
        fSendDataToRemoteTasks.erase(iter);
        retireRequestNumber(clientSequenceNr, true);
        sendDataToRemoteTask->setIsAnswered();
        sendDataToRemoteTask->setIsStayResident(false);
        OMScopePtr scope = sendDataToRemoteTask->getScope();
        SANITY_CHECK(scope);
        // A reply without data (a peer's) answers with undefined.
        IOMNodePtr resultNode;
        if (messageNode->containsKey("data")) {
            resultNode = messageNodeAccessor.getOMNode("data");
        }
        if (!resultNode || !ServiceOM::isDataNode(resultNode)) {
            LOG_WARNING("dataReply: the data is not data and is replaced by undefined");
            resultNode = OMStored::undefinedFactory();
        }
        OMStoredPtr callBackFunction = sendDataToRemoteTask->getCallBackFunction();
        if (isFunctionNode(callBackFunction)) {
            ResolvedArgumentListPtr arguments = OMNode::resolvedArgumentListFactory();
            SANITY_CHECK(arguments);
            arguments->push_back(resultNode);
            TaskPtr callNodeAsFunctionTask = CallNodeAsFunctionTask::factory(
                callBackFunction, false, nullptr, arguments, scope, sendDataToRemoteTask->getTriggeredByScriptFilePath());
            SANITY_CHECK(callNodeAsFunctionTask);
            sendDataToRemoteTask->registerChildTask(callNodeAsFunctionTask);
            Task::startTask(callNodeAsFunctionTask);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::failOwnRequest(const ConstIMessagePtr& message, const std::string& line)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr messageNode = message->getAsOMNode();
        SANITY_CHECK(messageNode);
        const OMInt clientSequenceNr = readClientSequenceNr(messageNode);
        TaskPtr task;
        if (auto scriptIter = fRunRemoteScriptTasks.find(clientSequenceNr); scriptIter != fRunRemoteScriptTasks.end()) {
            task = scriptIter->second;
            fRunRemoteScriptTasks.erase(scriptIter);
        } else if (auto dataIter = fSendDataToRemoteTasks.find(clientSequenceNr); dataIter != fSendDataToRemoteTasks.end()) {
            task = dataIter->second;
            fSendDataToRemoteTasks.erase(dataIter);
        }
        if (!task) {
            break;
        }
        // No reply can come: a late one under the number would be a stranger's.
        retireRequestNumber(clientSequenceNr, false);
        {
            ScriptErrors::Capture capture(task->getScriptErrors().get());
            // A data request's script may have gone on (no time to wait): the error is placed at
            // the sendData that asked.
            std::shared_ptr<SendDataToRemoteTask> sendDataTask = std::dynamic_pointer_cast<SendDataToRemoteTask>(task);
            if (sendDataTask) {
                sendDataTask->setIsRefused();
            }
            OMNode::logScriptErrorAt(sendDataTask ? sendDataTask->getRequestPlace() : std::string(), line.c_str());
        }
        // It completes without a value: the evaluation or sendData that waits gives false.
        task->setIsStayResident(false);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::retireRemoteRequest(OMInt clientSequenceNr, const Task* task)
{
    bool retVal = false;
    VTL_TRY
        auto scriptIter = fRunRemoteScriptTasks.find(clientSequenceNr);
        if (scriptIter != fRunRemoteScriptTasks.end() && scriptIter->second.get() == task) {
            fRunRemoteScriptTasks.erase(scriptIter);
            retireRequestNumber(clientSequenceNr, true);
        }
        auto dataIter = fSendDataToRemoteTasks.find(clientSequenceNr);
        if (dataIter != fSendDataToRemoteTasks.end() && dataIter->second.get() == task) {
            fSendDataToRemoteTasks.erase(dataIter);
            retireRequestNumber(clientSequenceNr, true);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::retireRemoteRequestOnCompletion(OMInt clientSequenceNr, const Task* task)
{
    std::shared_ptr<InternalCoordinator> internalCoordinator =
        InternalCoordinator::instance();
    if (internalCoordinator) {
        internalCoordinator->retireRemoteRequest(clientSequenceNr, task);
    }
}

bool InternalCoordinator::isWaitingForReply(OMInt clientSequenceNr) const
{
    return fRunRemoteScriptTasks.count(clientSequenceNr) != 0 || fSendDataToRemoteTasks.count(clientSequenceNr) != 0;
}

void InternalCoordinator::retireRequestNumber(OMInt clientSequenceNr, bool isReplyExpected)
{
    fRetiredRequests[clientSequenceNr] = isReplyExpected;
    while (fRetiredRequests.size() > static_cast<uint64_t>(Limits::get(Limit::MAX_REMEMBERED_REQUESTS))) {
        fRetiredRequests.erase(fRetiredRequests.begin());
    }
}

bool InternalCoordinator::dropUnwaitedReply(OMInt clientSequenceNr)
{
    bool retVal = false;
    VTL_TRY
        // A reply without a number (the immediate replies of a session) matches nothing by design.
        if (clientSequenceNr == 0) {
            retVal = true;
            break;
        }
        auto iter = fRetiredRequests.find(clientSequenceNr);
        bool isOwnNumber = clientSequenceNr > 0 && clientSequenceNr <= fClientSequenceNr;
        if (iter != fRetiredRequests.end() && !iter->second) {
            retVal = true;
            break;
        }
        if (iter != fRetiredRequests.end() || isOwnNumber) {
            LOG_NOTE(Utils::stringWithFormat("late reply dropped: request %lld no longer waits",
                                             static_cast<long long>(clientSequenceNr)));
            retVal = true;
            break;
        }
        LOG_ERROR("unmatched clientSessionId");
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::isReplyFromTarget(const ConstIMessagePtr& message, const IObjectPtr& targetAddressObj,
                                            bool isFromTargetService) const
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<const IAddress> targetAddress = std::dynamic_pointer_cast<const IAddress>(targetAddressObj);
        std::shared_ptr<const IAddress> senderAddress =
            std::dynamic_pointer_cast<const IAddress>(message->getSenderAddressObj());
        if (!targetAddress || !senderAddress) {
            break;
        }
        std::string targetKey = getCoordinatorKey(targetAddress);
        if (targetKey != getCoordinatorKey(senderAddress)) {
            break;
        }
        if (!isFromTargetService || targetKey != getCoordinatorKey(getAddressObj())) {
            // Another coordinator: its services are not known here, the coordinator is. A data
            // reply comes from the coordinator whose function answered.
            retVal = true;
            break;
        }
        // In this process: the very service the request went to.
        GUID targetGUID = resolvedAddressedGUID(targetAddress);
        retVal = targetGUID && targetGUID == resolvedAddressedGUID(senderAddress);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
