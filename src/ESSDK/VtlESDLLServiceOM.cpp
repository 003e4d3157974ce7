#include "ESSDK/VtlESDLLServiceOM.h"

#include "ESSDK/VtlOMESDLLScope.h"
#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlExternalOrigin.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlCallNodeAsFunctionTask.h"
#include "VtlTask/VtlEvalThenSendMessageTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

const std::string ESDLLServiceOM::TYPENAME = "ESDLLServiceOM";
std::shared_ptr<ESDLLServiceOM> ESDLLServiceOM::fSingleton;

namespace {

const char* const kAllowedEvalCoordinatorsKey = "hostEvalAllowedCoordinators";

// Pushes a script file onto the scope's stack for the handling of one message, and pops it on
// every way out.
class ScriptFilePathPush {
public:
    explicit ScriptFilePathPush(const OMScopePtr& scope) : fScope(scope) {}
    ~ScriptFilePathPush()
    {
        if (fIsPushed && !fScope->popScriptFilePath()) {
            SANITY_CHECK_FAILED("fScope->popScriptFilePath()");
        }
    }
    void pushed() { fIsPushed = true; }
    ScriptFilePathPush(const ScriptFilePathPush&) = delete;
    ScriptFilePathPush& operator=(const ScriptFilePathPush&) = delete;

private:
    OMScopePtr fScope;
    bool fIsPushed = false;
};

// The sender named where the origin's message entered, for the log.
std::string originText(const ConstIObjectPtr& originObj)
{
    const ExternalOrigin* origin = dynamic_cast<const ExternalOrigin*>(originObj.get());
    return origin ? origin->getSenderURL() : std::string("another coordinator");
}

// Why a peer's script is not run by the host: the log says it, and so does the peer's reply.
std::string refusalReason()
{
    return Utils::stringWithFormat("the host runs scripts of other coordinators only when the setting %s names them",
                                   kAllowedEvalCoordinatorsKey);
}

} // namespace

PendingScript::PendingScript(const TaskPtr& holderTask, const std::string& script, const OMScopePtr& scope,
                             const OMStoredPtr& callback)
    : fCallback(callback), fScope(scope), fScript(script), fHolderTask(holderTask)
{
}

PendingScript::~PendingScript() = default;

ESDLLServiceOM::ESDLLServiceOM() : ServiceOM("ESDLL", nullptr) {}

ESDLLServiceOM::~ESDLLServiceOM() = default;

void ESDLLServiceOM::deleter(ESDLLServiceOM* service)
{
    Service_abstract::deleter(service);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(ESDLLServiceOM, Factory, factory)

IObjectPtr ESDLLServiceOM::factory()
{
    IObjectPtr retVal;
    VTL_TRY
        if (fSingleton) {
            retVal = fSingleton;
            break;
        }
        OMScopePtr scope = OMESDLLScope::factory();
        SANITY_CHECK(scope);
        std::shared_ptr<ESDLLServiceOM> newService(new ESDLLServiceOM(), ESDLLServiceOM::deleter);
        newService->setScope(scope);
        IObjectPtr serviceOMObj = newService;
        SANITY_CHECK(Object::registerObjectID(serviceOMObj));
        ASSIGN_TYPED(ESDLLServiceOM, service, serviceOMObj);
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        std::shared_ptr<ESDLLServiceOM> serviceOM = service;
        SANITY_CHECK(serviceOM->attachToParent(internalCoordinator));
        fSingleton = service;
        retVal = service;
    VTL_CATCH
    return retVal;
}

std::shared_ptr<ESDLLServiceOM> ESDLLServiceOM::getService()
{
    VTL_TRY
        ASSIGN_TYPED(ESDLLServiceOM, retVal, factory());
        return retVal;
    VTL_CATCH
    return nullptr;
}

void ESDLLServiceOM::releaseService()
{
    VTL_TRY
        if (fSingleton) {
            for (PendingScript& pending : fSingleton->fScriptQueue) {
                if (pending.fHolderTask) {
                    pending.fHolderTask->setIsStayResident(false);
                }
            }
            fSingleton->fScriptQueue.clear();
        }
        fSingleton.reset();
    VTL_CATCH
}

std::vector<std::string> ESDLLServiceOM::getAllowedEvalCoordinators()
{
    std::vector<std::string> retVal;
    VTL_TRY
        const std::string setting = InternalCoordinator::getEntryFromConfigStack("config", kAllowedEvalCoordinatorsKey, "");
        size_t start = 0;
        while (start <= setting.size()) {
            size_t end = setting.find(',', start);
            if (end == std::string::npos) {
                end = setting.size();
            }
            const std::string name = Utils::toLowerCase(Utils::trim(setting.substr(start, end - start)));
            if (! name.empty()) {
                retVal.push_back(name);
            }
            start = end + 1;
        }
    VTL_CATCH
    return retVal;
}

bool ESDLLServiceOM::evalExtendScript(const TaskPtr& task, const std::string& script, const OMScopePtr& scope,
                                      const OMStoredPtr& callback)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(task);
        // The gate of the host's own language, whatever service or scope asks: work of this
        // process, or of a coordinator the setting names.
        std::string originCoordinatorName;
        if (! isOriginAllowed(task->getOrigin(), originCoordinatorName)) {
            LOG_WARNING(Utils::stringWithFormat("evalExtendScript for %s%s refused: %s",
                                                originText(task->getOrigin()).c_str(),
                                                originCoordinatorName.empty() ? "" : (" (" + originCoordinatorName + ")").c_str(),
                                                refusalReason().c_str()));
            // The requester's evaluation ends here, and its reply says so and why.
            if (auto evaluation = std::dynamic_pointer_cast<EvalThenSendMessageTask>(task->getParentEvalThenSendMessageTask())) {
                evaluation->refuse("evalExtendScript refused: " + refusalReason());
            }
            task->setTimesliceCompleted();
            task->exit();
            break;
        }
        // A host that never empties the queue must not grow the process without end.
        // The refusal is the calling script's error, at its line, as a requester's failure is.
        if (fScriptQueue.size() >= static_cast<size_t>(Limits::get(Limit::MAX_HOST_SCRIPT_QUEUE_LENGTH))) {
            OMNode::logScriptError((Limits::exceededText(Limit::MAX_HOST_SCRIPT_QUEUE_LENGTH) +
                                    ": evalExtendScript refused (the host does not take its scripts)")
                                       .c_str());
            break;
        }
        TaskPtr holderTask = task->getParentCallNodeAsFunctionForDataReplyTask();
        fScriptQueue.emplace_back(holderTask, script, scope, callback);
        // The data reply waits until the host has answered.
        if (holderTask) {
            holderTask->setIsStayResident(true);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string ESDLLServiceOM::getScript() const
{
    return fScriptQueue.empty() ? std::string() : fScriptQueue.front().fScript;
}

size_t ESDLLServiceOM::getScriptQueueSize() const
{
    return fScriptQueue.size();
}

long ESDLLServiceOM::advanceScriptQueue()
{
    long retVal = false;
    VTL_TRY
        if (! fScriptQueue.empty()) {
            TaskPtr holderTask = fScriptQueue.front().fHolderTask;
            fScriptQueue.erase(fScriptQueue.begin());
            // Nothing stays resident for an entry that has left the queue.
            if (holderTask) {
                holderTask->setIsStayResident(false);
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

void ESDLLServiceOM::reportScriptCompleted(const std::string& error, const std::string& result)
{
    TaskPtr holderTask;
    VTL_TRY
        VERIFY(! fScriptQueue.empty());
        const PendingScript pending = fScriptQueue.front();
        holderTask = pending.fHolderTask;
        if (! pending.fCallback || pending.fCallback->getType() != OMType::Function) {
            break;
        }
        if (! pending.fScope) {
            break;
        }
        // A text that is no plain data is parsed by a task, with passes of the other tasks while
        // it runs, here on the host's thread: the caller holds the sleep mutex, which the runtime
        // thread gives up only between its passes and no task gives up, so these passes run
        // between the runtime thread's, never beside them.
        OMStoredPtr errorNode = OMStored::undefinedFactory();
        SANITY_CHECK(errorNode);
        SANITY_CHECK(ParseTask::call(errorNode, error));
        OMStoredPtr resultNode = OMStored::undefinedFactory();
        SANITY_CHECK(resultNode);
        SANITY_CHECK(ParseTask::call(resultNode, result));
        ResolvedArgumentListPtr arguments = OMNode::resolvedArgumentListFactory();
        SANITY_CHECK(arguments);
        // The error goes second: a callback of one parameter sees the result alone, and one of two
        // can tell a host script that failed from one that gave nothing.
        arguments->push_back(resultNode);
        arguments->push_back(errorNode);
        TaskPtr callbackTask =
            CallNodeAsFunctionTask::factory(pending.fCallback, false, nullptr, arguments, pending.fScope, "");
        SANITY_CHECK(callbackTask);
        // The holder completes only after the callback.
        if (holderTask) {
            holderTask->registerChildTask(callbackTask);
        }
        Task::startTask(callbackTask);
    VTL_CATCH
    // The host has answered: whatever became of the callback, the holder no longer waits.
    if (holderTask) {
        holderTask->setIsStayResident(false);
        fScriptQueue.front().fHolderTask = nullptr;
    }
}

IOMNodePtr ESDLLServiceOM::evalScriptNode(const IOMNodePtr& scriptNode, const OMScopePtr& scope)
{
    IOMNodePtr retVal;
    VTL_TRY
        ASSIGN_TYPED(OMESDLLScope, serviceScope, fScope);
        retVal = ServiceOM::evalScriptNode(scriptNode, scope);
    VTL_CATCH
    return retVal;
}

bool ESDLLServiceOM::isOriginAllowed(const ConstIObjectPtr& originObj, std::string& senderCoordinatorName)
{
    bool retVal = false;
    senderCoordinatorName.clear();
    VTL_TRY
        // No message from outside asked for this work: it is this process's own.
        if (! originObj) {
            retVal = true;
            break;
        }
        // Another coordinator of this host, come through the pipe, by the name the coordinator
        // learnt with its GUID. What entered through the gateway, or names another host, comes
        // from another host and is never allowed; the sender address alone never makes work this
        // process's own.
        const ExternalOrigin* origin = dynamic_cast<const ExternalOrigin*>(originObj.get());
        if (! origin || origin->getRoad() != EntryRoad::PIPE) {
            break;
        }
        const IGUIDAddress* sender = dynamic_cast<const IGUIDAddress*>(origin->getSenderAddressObj().get());
        const GUID upstreamCoordinatorGUID = sender ? sender->getUpstreamCoordinatorGUID() : nullptr;
        std::shared_ptr<InternalCoordinator> coordinator =
            std::dynamic_pointer_cast<InternalCoordinator>(InternalCoordinator::factory());
        if (! coordinator || ! upstreamCoordinatorGUID || upstreamCoordinatorGUID == coordinator->getGUID()) {
            break;
        }
        const std::string& hostName = coordinator->getHostName(upstreamCoordinatorGUID);
        if (! hostName.empty() && ! InternalCoordinator::isLocalHost(hostName)) {
            break;
        }
        senderCoordinatorName = Utils::toLowerCase(coordinator->getCoordinatorName(upstreamCoordinatorGUID));
        for (const std::string& name : getAllowedEvalCoordinators()) {
            if (! senderCoordinatorName.empty() && senderCoordinatorName == name) {
                retVal = true;
            }
        }
    VTL_CATCH
    return retVal;
}

bool ESDLLServiceOM::isEvalAllowed(const ConstIObjectPtr& messageObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        ConstIObjectPtr senderObj = message->getSenderAddressObj();
        // Whom the request is for is where it entered: marked then, and carried by the work for
        // it, including requests that work sends from this process.
        const Message* ownMessage = dynamic_cast<const Message*>(message.get());
        const ConstIObjectPtr originObj = ownMessage ? ownMessage->getOrigin() : nullptr;
        std::string senderCoordinatorName;
        if (isOriginAllowed(originObj, senderCoordinatorName)) {
            retVal = true;
            break;
        }
        const std::string reason = refusalReason();
        LOG_WARNING(Utils::stringWithFormat("%s request from %s%s refused: %s",
                                            Object::opCodeToString(message->getOpCode()).c_str(),
                                            originText(originObj).c_str(),
                                            senderCoordinatorName.empty() ? "" : (" (" + senderCoordinatorName + ")").c_str(),
                                            reason.c_str()));
        // The answer ends the client's wait now rather than at its timeout, and tells it why.
        GUID clientSessionGUID;
        OMInt clientSequenceNr = 0;
        IOMNodePtr incomingNode = message->getAsOMNode();
        if (incomingNode && incomingNode->getType() == OMType::Map) {
            OMAccessor incoming(incomingNode);
            if (incomingNode->containsKey("clientSessionId")) {
                clientSessionGUID = GUIDClass::factory(incoming.getAsString("clientSessionId"));
            }
            if (incomingNode->containsKey("clientSequenceNr") && incoming.getType("clientSequenceNr") == OMType::Int) {
                clientSequenceNr = incoming.getInt("clientSequenceNr");
            }
        }
        OMStoredPtr replyNode =
            EvalThenSendMessageTask::replyNode(false, clientSessionGUID, clientSequenceNr, "refused: " + reason);
        SANITY_CHECK(replyNode);
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_CONST_TYPED(IMessage, replyMessage, Message::factoryFromSenderDestinationAddressOpCodeOMNode( shared_from_this(), senderObj, OpCode::EVAL_RESULT, replyNode));
        SANITY_CHECK(internalCoordinator->queueMessage(replyMessage));
    VTL_CATCH
    return retVal;
}

bool ESDLLServiceOM::receiveMessage(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        const OpCode opCode = message->getOpCode();
        if (opCode == OpCode::EVAL || opCode == OpCode::EVAL_FILE) {
            if (! isEvalAllowed(messageObj)) {
                // Refused and answered; listeners still see the message.
                retVal = Service_abstract::receiveMessage(messageObj);
                break;
            }
        }
        ScriptFilePathPush scriptFilePathPush(fScope);
        if (opCode == OpCode::EVAL_FILE) {
            OMStoredPtr messageOM = message->getAsOMNode();
            SANITY_CHECK(messageOM);
            std::string scriptFilePath;
            if (messageOM->getType() == OMType::Map && messageOM->containsKey("script")) {
                scriptFilePath = OMAccessor(messageOM).getAsString("script");
            } else if (messageOM->getType() == OMType::String) {
                scriptFilePath = messageOM->getAsString();
            } else {
                LOG_ERROR("no script file path");
                break;
            }
            SANITY_CHECK(fScope);
            SANITY_CHECK(fScope->pushScriptFilePath(scriptFilePath));
            scriptFilePathPush.pushed();
        }
        SANITY_CHECK(ServiceOM::receiveMessage(messageObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

const std::string& ESDLLServiceOM::typeName() const
{
    return TYPENAME;
}

} // namespace Vtl
