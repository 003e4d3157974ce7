/*
 * Serves requests that arrive as messages: opening and closing sessions, evaluating scripts and
 * passing data requests on to registered functions. receiveMessage reads the payload into a
 * Request and picks one handler; findSession ties the request to a session of its opener. A
 * handler answers through sendReply or sendFailure, or leaves the answer to the work it started.
 * The handlers share fSessions and fScope, the parent of the scopes they create. Each handler
 * keeps an isAnswered flag, which must be set before a reply is tried or handed over, so that one
 * request does not get two.
 */
#include "VtlService/VtlServiceOM.h"

#include <utility>
#include <vector>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlTraits/VtlGUIDAddress_trait.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"
#include "VtlParser/VtlParsing/VtlScriptPlace.h"
#include "VtlParser/VtlValues/VtlScriptErrors.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlEvalThenSendMessageTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

const std::string ServiceOM::TYPENAME = "ServiceOM";

namespace {

const std::string& serviceOMName()
{
    static const std::string name = "net.vantrel.service.objectmodel";
    return name;
}

// Sessions never expire and each keeps a scope: the open sessions of one service are bounded, so
// that peers cannot grow the process without limit.

// Deeper than the parser ever nests: a deeper value is not taken for data.

GUID coordinatorGUID(const std::shared_ptr<const IAddress>& address)
{
    // An address without the trait gives null, which findSession takes as unknown and not as a
    // mismatch.
    const GUIDAddress_trait* guidAddress = dynamic_cast<const GUIDAddress_trait*>(address.get());
    return guidAddress ? guidAddress->getUpstreamCoordinatorGUID() : nullptr;
}

// The GUID that a member text names; null when the member is absent, empty or names none.
GUID readGUIDMember(const IOMNodePtr& node, const std::string& name)
{
    if (!node->containsKey(name)) {
        // Further on, null stands for "no session named": an evaluation then runs in a scope of
        // its own, and a close request is refused.
        return nullptr;
    }
    OMAccessor accessor(node);
    std::string text = accessor.getAsString(name);
    if (text.empty()) {
        return nullptr;
    }
    return GUIDClass::factory(text);
}

// The script errors of a peer's script: while it is parsed (isParsed false), placed where the
// parse stands; while it runs (from its tree, which keeps no lines), at its only line, if it has one.
ScriptErrorsPtr peerScriptErrors(const std::string& name, const std::string& script,
                                 const std::shared_ptr<const bool>& isParsed)
{
    // Worked out here because the callback outlives this call and keeps only the number, not the
    // script. As used below, 0 means that there is no single line to name.
    const size_t onlyLine = ScriptPlace::onlyLine(script);
    return std::make_shared<ScriptErrors>([name, onlyLine, isParsed](const char* message) {
        // The flag is shared with handleEval, which flips it after the parse, so one callback
        // serves both phases. The cast gives null when the running task is not a parse, and the
        // plain placement at the end is used.
        const ParseTask* parse = *isParsed ? nullptr : dynamic_cast<const ParseTask*>(Task::getRunningTask());
        if (parse && parse->getPos() > 0) {
            size_t line = 0;
            size_t column = 0;
            parse->getLineAndColumn(line, column);
            return ScriptPlace::place(name, line, column, true, message, parse->getScript(), parse->getPos());
        }
        // A script called "eval" whose only line is 1 gives "eval:1"; one with several lines gives
        // just "eval".
        return onlyLine != 0 ? Utils::stringWithFormat("%s:%zu", name.c_str(), onlyLine) : name;
    });
}

} // namespace

// Filled by receiveMessage and then passed to the handlers as const. The defaults carry meaning: a
// null GUID says that the payload gave no usable one, and the sequence number stays 0 when the
// payload held no integer.
struct ServiceOM::Request {
    std::shared_ptr<const IAddress> senderAddress;
    // Whom an evaluation of the request works for: the origin the message carries (it entered
    // from outside, or work for another coordinator sent it), none for work of this process.
    ConstIObjectPtr origin;
    // Whether senderAddress can be cast to the GUID trait; handleEval tests this before it uses
    // the cast.
    bool hasGUIDTrait = false;
    IOMNodePtr incomingNode;
    GUID clientSessionGUID = nullptr;
    GUID serviceSessionGUID = nullptr;
    OMInt clientSequenceNr = 0;
    OpCode opCode = OpCode::NONE;
};

ServiceOM::ServiceOM(const std::string& name, const OMScopePtr& scope) : fScope(scope), fName(name)
{
    fSessions.max_load_factor(1.0f);
}

ServiceOM::~ServiceOM() {}

void ServiceOM::deleter(ServiceOM* service) { Service_abstract::deleter(service); }

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(ServiceOM, Factory, factory)

IObjectPtr ServiceOM::factory()
{
    IObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        OMScopePtr scope = IScriptHost::get().scopeFactory();
        retVal = factoryFromNameOMScope("default", scope);
    VTL_CATCH
    return retVal;
}

IObjectPtr ServiceOM::factoryFromNameOMScope(const std::string& name, const OMScopePtr& scope)
{
    IObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        // The macro is given only the interface, so it fills the local variable by its name;
        // renaming internalCoordinator breaks it.
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        OMScopePtr serviceScope = scope ? scope : IScriptHost::get().scopeFactory();
        // The constructor is protected, which rules out std::make_shared, and the pointer needs
        // the class's own deleter.
        std::shared_ptr<ServiceOM> serviceOM(new ServiceOM(name, serviceScope), ServiceOM::deleter);
        SANITY_CHECK(Object::registerObjectID(serviceOM));
        SANITY_CHECK(serviceOM->attachToParent(internalCoordinator));
        // Set after both steps, so a service that was registered but not attached is not handed
        // out.
        retVal = serviceOM;
    VTL_CATCH
    return retVal;
}

bool ServiceOM::isDataNode(const IOMNodePtr& node)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(node);
        // An explicit stack: the depth of a peer's value must not decide the depth of recursion.
        std::vector<std::pair<IOMNodePtr, size_t>> pending{{node, 0}};
        bool isData = true;
        while (isData && !pending.empty()) {
            // Copied out, because pop_back destroys the element and a reference to it would
            // dangle.
            auto [current, depth] = pending.back();
            pending.pop_back();
            if (!current) {
                // A null child counts as data; a null root has already failed the check above.
                continue;
            }
            OMType type = current->getType();
            // The root has depth 0 and each child one more than its parent: in [[1]] the 1 is at
            // depth 2. A node exactly at the limit still passes, one level deeper ends the walk.
            if (type == OMType::Expression || type == OMType::Function || depth > static_cast<uint64_t>(Limits::get(Limit::MAX_DATA_DEPTH))) {
                isData = false;
                break;
            }
            if (type != OMType::Map && type != OMType::Array) {
                continue;
            }
            OMStoredPtr stored = std::dynamic_pointer_cast<OMStored>(current);
            // A container that is no OMStored cannot be looked into, so it is refused and not
            // assumed to hold data.
            if (!stored) {
                isData = false;
                break;
            }
            if (IOMNodeMapPtr map = stored->getMap()) {
                for (const auto& entry : *map) {
                    pending.emplace_back(entry.second, depth + 1);
                }
            }
            if (IOMNodeArrayPtr array = stored->getArray()) {
                for (const IOMNodePtr& element : *array) {
                    pending.emplace_back(element, depth + 1);
                }
            }
        }
        // The breaks above leave only the loop, so the verdict arrives here. A failure before this
        // line leaves false: a value that could not be checked is not taken for data.
        retVal = isData;
    VTL_CATCH
    return retVal;
}

bool ServiceOM::receiveMessage(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    // Declared outside the block so that the failure reply after it can still use what was read by
    // then, above all the sender.
    Request request;
    bool isAnswered = false;
    VTL_TRY
        SANITY_CHECK(Service_abstract::receiveMessage(messageObj));
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        ASSIGN_CONST_TYPED(IAddress, senderAddress, message->getSenderAddressObj());
        // Stored before the payload is touched, since without a sender no failure can be answered.
        request.senderAddress = senderAddress;
        const Message* ownMessage = dynamic_cast<const Message*>(message.get());
        request.origin = ownMessage ? ownMessage->getOrigin() : nullptr;
        request.hasGUIDTrait = dynamic_cast<const GUIDAddress_trait*>(senderAddress.get()) != nullptr;
        request.opCode = message->getOpCode();
        // The switch below depends on this list: its default case takes what is left to be a data
        // request. A new opcode therefore needs a case there as well as an entry here.
        if (request.opCode != OpCode::OPEN_SESSION && request.opCode != OpCode::CLOSE_SESSION &&
            request.opCode != OpCode::EVAL && request.opCode != OpCode::EVAL_FILE &&
            request.opCode != OpCode::DATA_REQUEST) {
            // Replies included: answering them could make two services answer each other for ever.
            LOG_ERROR("unhandled opcode");
            isAnswered = true;
            retVal = true;
            // No loop surrounds this line, so the break leaves the VTL_TRY block; the handlers use
            // the same form to end early.
            break;
        }
        IOMNodePtr incomingNode = message->getAsOMNode();
        SANITY_CHECK(incomingNode);
        // The whole payload is checked before a member of it is read, so the handlers start from a
        // value without expressions or functions.
        if (!isDataNode(incomingNode)) {
            isAnswered = sendFailure(request, "request payload is not data");
            retVal = isAnswered;
            break;
        }
        request.incomingNode = incomingNode;
        // A payload of another type, such as a bare script string, carries no ids: it runs without
        // a session, and its reply has a null client session id.
        if (incomingNode->getType() == OMType::Map) {
            request.clientSessionGUID = readGUIDMember(incomingNode, "clientSessionId");
            request.serviceSessionGUID = readGUIDMember(incomingNode, "serviceSessionId");
            OMAccessor incomingNodeAccessor(incomingNode);
            // A number of another type is ignored and leaves 0. The value is echoed to the client:
            // a refused evaluation that came with 7 is answered with 7.
            if (incomingNode->containsKey("clientSequenceNr") &&
                incomingNodeAccessor.getType("clientSequenceNr") == OMType::Int) {
                request.clientSequenceNr = incomingNodeAccessor.getInt("clientSequenceNr");
            }
        }
        switch (request.opCode) {
        case OpCode::OPEN_SESSION:
            retVal = handleOpenSession(request);
            break;
        case OpCode::CLOSE_SESSION:
            retVal = handleCloseSession(request);
            break;
        case OpCode::EVAL:
        case OpCode::EVAL_FILE:
            retVal = handleEval(request);
            break;
        default:
            retVal = handleDataRequest(request);
            break;
        }
        // Each handler answers its own request, refusals included.
        isAnswered = true;
    VTL_CATCH
    if (!retVal && !isAnswered && request.senderAddress) {
        // A failure (logged where it was found) still ends the client's wait.
        sendFailure(request, Utils::EMPTY_STR);
    }
    return retVal;
}

bool ServiceOM::findSession(const Request& request, ServiceOMSession*& session, std::string& reason)
{
    // Cleared first, because true with a null session is the normal result for a request that
    // names none. Callers have to look at the pointer as well as at the result.
    session = nullptr;
    if (!request.serviceSessionGUID) {
        return true;
    }
    // The map hashes the GUID's pointer and not its text, so the lookup relies on GUIDClass giving
    // the same object for the same GUID.
    auto iter = fSessions.find(request.serviceSessionGUID);
    if (iter == fSessions.end()) {
        reason = "unknown session";
        return false;
    }
    GUID senderCoordinatorGUID = coordinatorGUID(request.senderAddress);
    // The key has to match in every case. The GUIDs decide only when both sides have one: opener A
    // and sender B are refused, while a null on either side leaves the decision to the key.
    bool isOpener = iter->second.fOpenerKey == IScriptHost::get().getCoordinatorKey(request.senderAddress) &&
                    (!iter->second.fOpenerCoordinatorGUID || !senderCoordinatorGUID ||
                     iter->second.fOpenerCoordinatorGUID == senderCoordinatorGUID);
    if (!isOpener) {
        reason = "session refused to a sender that did not open it";
        return false;
    }
    // Points into fSessions. Inserting other sessions does not move the element, but erasing this
    // one ends the pointer's validity.
    session = &iter->second;
    return true;
}

bool ServiceOM::handleOpenSession(const Request& request)
{
    bool retVal = false;
    bool isAnswered = false;
    VTL_TRY
        if (fSessions.size() >= static_cast<uint64_t>(Limits::get(Limit::MAX_OPEN_SESSIONS))) {
            // Counted before the insert: with a limit of 3, the third session opens while two are
            // present, and a fourth request is refused.
            isAnswered = true;
            retVal = sendFailure(request, "too many open sessions");
            break;
        }
        GUID serviceSessionGUID = nullptr;
        ASSIGN(serviceSessionGUID, GUIDClass::randomFactory());
        ServiceOMSession session;
        session.fScope = IScriptHost::get().scopeFactory(fScope, SCOPE_RELATION_READ_WRITE);
        SANITY_CHECK(session.fScope);
        // These two values are what findSession compares later, so both places must derive them in
        // the same way.
        session.fOpenerKey = IScriptHost::get().getCoordinatorKey(request.senderAddress);
        session.fOpenerCoordinatorGUID = coordinatorGUID(request.senderAddress);
        OMStoredPtr outgoingMessageNode = successReplyMap(request);
        if (!outgoingMessageNode) {
            // Leaves with retVal and isAnswered both false, which the code after the block turns
            // into a failure reply.
            break;
        }
        OMAccessor outgoingMessageNodeAccessor(outgoingMessageNode);
        SANITY_CHECK(outgoingMessageNodeAccessor.set("serviceSessionId", serviceSessionGUID->toString(GUIDStringFormat::UPPERCASE_DASHED)));
        // Stored only when the reply is complete, so that a failure up to here leaves no open
        // session whose id no client has learned.
        fSessions[serviceSessionGUID] = session;
        // Set before the send: if queueing fails, no second reply is attempted.
        isAnswered = true;
        retVal = sendReply(request, outgoingMessageNode);
    VTL_CATCH
    if (!retVal && !isAnswered) {
        sendFailure(request, Utils::EMPTY_STR);
    }
    return retVal;
}

bool ServiceOM::handleCloseSession(const Request& request)
{
    bool retVal = false;
    bool isAnswered = false;
    VTL_TRY
        ServiceOMSession* session = nullptr;
        std::string reason;
        // Without an id findSession is not called and reason stays empty, so that refusal is sent
        // without a warning in the log.
        if (!request.serviceSessionGUID || !findSession(request, session, reason) || !session) {
            // The shape of every refusal: a session that is not open, or not the sender's.
            isAnswered = true;
            retVal = sendFailure(request, reason);
            break;
        }
        // Erased before the reply is built, so the session is closed even when the reply fails.
        // The session pointer dangles from here on and must not be used.
        fSessions.erase(request.serviceSessionGUID);
        OMStoredPtr outgoingMessageNode = successReplyMap(request);
        if (!outgoingMessageNode) {
            break;
        }
        isAnswered = true;
        retVal = sendReply(request, outgoingMessageNode);
    VTL_CATCH
    if (!retVal && !isAnswered) {
        sendFailure(request, Utils::EMPTY_STR);
    }
    return retVal;
}

bool ServiceOM::handleEval(const Request& request)
{
    bool retVal = false;
    bool isAnswered = false;
    VTL_TRY
        const IOMNodePtr& incomingNode = request.incomingNode;
        std::string text;
        // Two payload shapes are accepted: a bare string is the text itself, a map holds it under
        // "script". Anything else leaves the text empty and is refused below.
        if (incomingNode->getType() == OMType::String) {
            text = incomingNode->getAsString();
        } else if (incomingNode->getType() == OMType::Map && incomingNode->containsKey("script")) {
            text = OMAccessor(incomingNode).getAsString("script");
        }
        std::string script;
        // For EVAL_FILE the text is a path, and the script is the content of that file.
        if (request.opCode == OpCode::EVAL_FILE) {
            if (text.empty() || !Dirs::fileExists(text, TrailingPathCharHandling::Check)) {
                isAnswered = true;
                retVal = sendFailure(request, Utils::stringWithFormat("does not exist: %s", text.c_str()));
                break;
            }
            script = Dirs::slurpFile(text);
        } else {
            script = text;
        }
        // Catches an empty file as well as a payload without a script.
        if (script.empty()) {
            isAnswered = true;
            retVal = sendFailure(request, "no script to evaluate");
            break;
        }
        ServiceOMSession* openSession = nullptr;
        std::string reason;
        // Checked before the parse, so a request that may not use its session costs no parsing.
        if (!findSession(request, openSession, reason)) {
            isAnswered = true;
            retVal = sendFailure(request, reason);
            break;
        }
        // A session counts from 1, so its first evaluation carries 1 and its second 2; a request
        // outside a session carries 0.
        OMInt sequenceNumber = openSession ? openSession->fSequenceNumber : 0;
        // The script's errors are its requester's: they go back with the reply.
        auto isScriptParsed = std::make_shared<bool>(false);
        // Errors are labelled with the path for a file and with "eval" for a script sent as text.
        ScriptErrorsPtr scriptErrors = peerScriptErrors(
            request.opCode == OpCode::EVAL_FILE ? text : std::string("eval"), script, isScriptParsed);
        SANITY_CHECK(scriptErrors);
        // A long script of several statements runs statement by statement once the whole of it is
        // known to parse: parsed whole into one tree, it took tens of times its size.
        bool isParsed = true;
        bool isStatementWise = false;
        IOMNodePtr scriptNode;
        {
            // Bound to this block, so that the capture covers the parse alone; the task is given
            // the same scriptErrors for the run.
            ScriptErrors::Capture capture(scriptErrors.get());
            // Also sets isParsed, which leaves three outcomes: an undefined placeholder when the
            // script runs by statement, a tree from parseScript, or null when it is already known
            // not to parse.
            isStatementWise = OMStored::isEvaluatedStatementWise(script, isParsed);
            scriptNode = isStatementWise ? IOMNodePtr(OMStored::undefinedFactory())
                         : isParsed      ? parseScript(script)
                                         : nullptr;
        }
        // A parse from now on is one the script does (of a text it evaluates), not its own.
        *isScriptParsed = true;
        if (!scriptNode) {
            // A script that does not parse gives no value to answer with, only its errors.
            isAnswered = true;
            retVal = sendFailure(request, Utils::EMPTY_STR, scriptErrors.get());
            break;
        }
        OMScopePtr scope;
        if (openSession) {
            scope = openSession->fScope;
        } else {
            // A scope for this request only.
            ServiceOMSession session;
            // The local session is a mere holder; its scope lives on through the shared pointer
            // copied below.
            session.fScope = IScriptHost::get().scopeFactory(fScope, SCOPE_RELATION_READ_WRITE);
            SANITY_CHECK(session.fScope);
            scope = session.fScope;
        }
        // A sender address with the trait has to name both GUIDs, or the request fails. The cast
        // needs no null test, since hasGUIDTrait came from the same cast on the same address.
        if (request.hasGUIDTrait) {
            const GUIDAddress_trait* guidAddress = dynamic_cast<const GUIDAddress_trait*>(request.senderAddress.get());
            GUID upstreamCoordinatorGUID = guidAddress->getUpstreamCoordinatorGUID();
            GUID senderGUID = guidAddress->getAddressedGUID();
            SANITY_CHECK(upstreamCoordinatorGUID);
            SANITY_CHECK(senderGUID);
        }
        ASSIGN_TYPED(OMStored, scriptOMNode, scriptNode);
        // The session id goes along only when a session was found. The script text goes along only
        // for a run by statement, where the node is a placeholder; otherwise the tree is what runs
        // and the text is empty.
        TaskPtr evalThenSendMessageTask = EvalThenSendMessageTask::factory(
            scriptOMNode, scope, shared_from_this(), request.senderAddress, sequenceNumber, request.clientSequenceNr,
            openSession ? request.serviceSessionGUID : nullptr, request.clientSessionGUID, OpCode::EVAL_RESULT,
            HandleReturnValue::UNWRAP, isStatementWise ? script : std::string());
        SANITY_CHECK(evalThenSendMessageTask);
        // Origin and errors are set before the start, so that both are in place when the task
        // first runs.
        evalThenSendMessageTask->setOrigin(request.origin);
        evalThenSendMessageTask->setScriptErrors(scriptErrors);
        if (openSession) {
            // Advanced only once the task exists, so a failed creation uses up no number.
            ++openSession->fSequenceNumber;
        }
        // The task answers when the evaluation has completed.
        isAnswered = true;
        SANITY_CHECK(Task::startTask(evalThenSendMessageTask));
        retVal = true;
    VTL_CATCH
    if (!retVal && !isAnswered) {
        sendFailure(request, Utils::EMPTY_STR);
    }
    return retVal;
}

// Checks the callback id, then the session, then the registration, and hands the request to the
// coordinator only when all three hold. It sends replies itself only for refusals and failures.
bool ServiceOM::handleDataRequest(const Request& request)
{
    bool retVal = false;
    bool isAnswered = false;
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        const IOMNodePtr& incomingNode = request.incomingNode;
        std::string callBackID;
        std::string data;
        if (incomingNode->getType() == OMType::Map) {
            OMAccessor incomingNodeAccessor(incomingNode);
            if (incomingNode->containsKey("callBackID")) {
                callBackID = incomingNodeAccessor.getAsString("callBackID");
            }
            // Missing data is no error: the function then gets an empty string. Only callBackID is
            // required.
            if (incomingNode->containsKey("data")) {
                data = incomingNodeAccessor.getAsString("data");
            }
        }
        if (callBackID.empty()) {
            LOG_ERROR("no callBackID");
            isAnswered = true;
            sendFailure(request, Utils::EMPTY_STR);
            // True although a failure was sent, because the message counts as handled. The empty
            // reason keeps sendFailure from logging a second time.
            retVal = true;
            break;
        }
        ServiceOMSession* session = nullptr;
        std::string reason;
        if (!findSession(request, session, reason)) {
            isAnswered = true;
            retVal = sendFailure(request, reason);
            break;
        }
        if (!internalCoordinator->hasDataRequestCallBack(callBackID)) {
            // The requester's mistake, or a registration withdrawn: its wait ends now, and the
            // log says which id and whose.
            isAnswered = true;
            retVal = sendFailure(request, Utils::stringWithFormat("data request for the unknown id \"%s\" from %s",
                                                                  callBackID.c_str(),
                                                                  request.senderAddress->getAsURL().c_str()));
            break;
        }
        // The counter is shared with evaluations: after an evaluation that carried 1, a data
        // request of the same session carries 2.
        OMInt sequenceNumber = session ? session->fSequenceNumber : 0;
        TaskPtr handleDataRequestTask = internalCoordinator->handleDataRequest(
            request.senderAddress, callBackID, data, sequenceNumber, request.clientSequenceNr,
            session ? request.serviceSessionGUID : nullptr, request.clientSessionGUID);
        SANITY_CHECK(handleDataRequestTask);
        if (session) {
            ++session->fSequenceNumber;
        }
        // The registered function answers with a data reply of its own.
        isAnswered = true;
        retVal = true;
    VTL_CATCH
    if (!retVal && !isAnswered) {
        sendFailure(request, Utils::EMPTY_STR);
    }
    return retVal;
}

bool ServiceOM::sendReply(const Request& request, const OMStoredPtr& replyMap)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        const std::shared_ptr<const IAddress>& senderAddress = request.senderAddress;
        IOMNodePtr outgoingMessageNode = replyMap;
        // The service itself is the sender, and shared_from_this needs it to be owned by a
        // shared_ptr, as the factory arranges. Open, close and failure replies go out as
        // EVAL_RESULT too, so the opcode does not tell them apart.
        ASSIGN_CONST_TYPED(IMessage, resultMessage, Message::factoryFromSenderDestinationAddressOpCodeOMNode( shared_from_this(), senderAddress, OpCode::EVAL_RESULT, outgoingMessageNode ));
        // The message is only queued here, so true does not mean that the client has received it.
        SANITY_CHECK(internalCoordinator->queueMessage(resultMessage));
        retVal = true;
    VTL_CATCH
    return retVal;
}

OMStoredPtr ServiceOM::successReplyMap(const Request& request)
{
    // The sequence number is 0 here, while sendFailure returns the client's own; this map answers
    // open and close requests.
    return EvalThenSendMessageTask::replyNode(true, request.clientSessionGUID, 0, Utils::EMPTY_STR);
}

bool ServiceOM::sendFailure(const Request& request, const std::string& reason, ScriptErrors* scriptErrors)
{
    bool retVal = false;
    VTL_TRY
        if (!reason.empty()) {
            // The reason goes to the log alone; the reply node below is built with an empty string
            // in its place.
            LOG_WARNING(Utils::stringWithFormat("request refused: %s", reason.c_str()));
        }
        OMStoredPtr outgoingMessageNode = EvalThenSendMessageTask::replyNode(
            false, request.clientSessionGUID, request.clientSequenceNr, Utils::EMPTY_STR);
        SANITY_CHECK(outgoingMessageNode);
        // Called even when scriptErrors is null, which is the default, so addScriptErrors has to
        // accept null.
        SANITY_CHECK(EvalThenSendMessageTask::addScriptErrors(outgoingMessageNode, scriptErrors, request.senderAddress));
        retVal = sendReply(request, outgoingMessageNode);
    VTL_CATCH
    return retVal;
}

IOMNodePtr ServiceOM::parseScript(const std::string& script)
{
    IOMNodePtr retVal;
    VTL_TRY
        OMStoredPtr scriptNode = OMStored::undefinedFactory();
        SANITY_CHECK(scriptNode);
        // A script that does not parse is the script's fault, reported as its script errors.
        if (ParseTask::call(scriptNode, script)) {
            // The parse fills the node made above, which is handed out only on success, so a
            // caller does not get a partly built tree.
            retVal = scriptNode;
        }
    VTL_CATCH
    return retVal;
}

IOMNodePtr ServiceOM::evalScriptNode(const IOMNodePtr& scriptNode, const OMScopePtr& scope)
{
    IOMNodePtr retVal;
    VTL_TRY
        if (!scriptNode || !scope) {
            // A missing script or scope gives null, the same result as a failed evaluation.
            break;
        }
        if (scriptNode->getType() != OMType::Expression) {
            retVal = scriptNode;
            break;
        }
        ASSIGN_TYPED(OMStored, scriptOMNode, scriptNode);
        // Waits for the value, unlike handleEval, which starts a task and returns before the
        // script has finished.
        retVal = EvalTask::call(scriptOMNode, scope, HandleReturnValue::UNWRAP);
    VTL_CATCH
    return retVal;
}

const std::string& ServiceOM::getName() const { return fName; }

OMScopePtr ServiceOM::getScope() const { return fScope; }

const std::string& ServiceOM::getServiceName() const { return serviceOMName(); }

bool ServiceOM::setScope(const OMScopePtr& scope)
{
    // Takes effect with the next session opened and the next evaluation outside a session, which
    // both create their scope as a child of this one.
    fScope = scope;
    return true;
}

const std::string& ServiceOM::typeName() const { return TYPENAME; }

} // namespace Vtl
