// The built-ins that reach the coordinator and the tasks: evaluation of further scripts (here or in
// another coordinator), task control, data exchange, console and log output, the information map
// and incremental scripts.

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"
#include "VtlParser/VtlBuiltins/VtlOMExpressionLValueBuiltinHelpers.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptTasks.h"
#include "VtlParser/VtlBuiltins/VtlScriptTaskRoles.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdErr.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"
#include "VtlParser/VtlParsing/VtlOutputStreamString.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

namespace {

// The frame of eval and evalScript: `script` holds the script text of eval and the file path of
// evalScript.
struct EvalFrame : public virtual OMFunctionState {
    size_t argumentCount = 0;
    size_t argumentIndex = 0;
    OMStoredPtr callbackFunction;
    std::string callerScriptPath;
    std::shared_ptr<IInternalCoordinator> coordinator;
    bool waitForResult = false;
    OMStoredPtr parsedTree;
    bool parseSucceeded = false;
    // A long text of several statements: run statement by statement (see
    // OMStored::evalStatements_yielding).
    bool isStatementWise = false;
    TaskPtr remoteTask;
    std::string script;
    IObjectPtr targetAddress;
    std::string targetAddressText;
    OMScopePtr evaluationScope;
    OMInt timeoutMicroseconds = -2;
    std::string addressTail;
    IOMNodePtr fileResult;
};

// The first step that eval and evalScript share: the coordinator, the scope the script runs in,
// the script argument and the target address. False when the built-in ends here.
bool readEvalArguments(EvalFrame& frame, const OMScopePtr& scope, OMExpressionLValueResolution& resolution)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator =
            CoordinatorAccess::as<IInternalCoordinator>();
        SANITY_CHECK(internalCoordinator);
        SANITY_CHECK(scope);
        frame.coordinator = internalCoordinator;
        frame.evaluationScope = scope;
        frame.argumentCount = resolution.getArgumentCount();
        if (frame.argumentCount == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        IOMNodePtr evalIntoNode = resolution.getArgNode(0);
        if (evalIntoNode && evalIntoNode->getType() == OMType::Map) {
            // The script's new variables land in the map; reads that miss fall through to the
            // caller's scope.
            frame.argumentIndex = 1;
            OMScopePtr thisScope = IScriptHost::get().scopeFactory(scope, SCOPE_RELATION_READ);
            SANITY_CHECK(thisScope);
            SANITY_CHECK(thisScope->set(evalIntoNode));
            frame.evaluationScope = thisScope;
        }
        frame.script = OMAccessor(resolution.getArgNode(frame.argumentIndex)).getAsString();
        ++frame.argumentIndex;
        if (frame.argumentIndex < frame.argumentCount) {
            IOMNodePtr targetNode = resolution.getArgNode(frame.argumentIndex);
            if (targetNode && targetNode->getType() == OMType::String) {
                frame.targetAddressText = targetNode->getString();
                ++frame.argumentIndex;
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// A script's milliseconds as the microseconds of a task's time limit, kept from overflowing.
OMInt millisecondsToMicroseconds(OMInt milliseconds)
{
    const OMInt bound = std::numeric_limits<OMInt>::max() / 1000;
    return std::clamp<OMInt>(milliseconds, -bound, bound) * 1000;
}

// The remote branch of eval and evalScript: reads the options, sends the request through the
// coordinator and tells whether to wait for the result. False when the built-in ends here.
bool startRemoteEvaluation(const TaskPtr& task, EvalFrame& frame, const OMScopePtr& scope,
                           OMExpressionLValueResolution& resolution, OpCode opCode)
{
    bool retVal = false;
    VTL_TRY
        bool hasInt = false;
        bool hasFunction = false;
        bool hasBool = false;
        bool boolOption = false;
        for (size_t i = frame.argumentIndex; i < frame.argumentCount; ++i) {
            IOMNodePtr option = resolution.getArgNode(i);
            if (! option) {
                continue;
            }
            switch (option->getType()) {
            case OMType::Int:
                hasInt = true;
                frame.timeoutMicroseconds = millisecondsToMicroseconds(option->getInt());
                break;
            case OMType::Function:
                hasFunction = true;
                frame.callbackFunction = OMStored::rewrapFactory(*option);
                break;
            case OMType::Bool:
                hasBool = true;
                boolOption = option->getBool();
                break;
            default:
                break;
            }
        }
        frame.waitForResult = hasBool ? boolOption : (hasInt || ! hasFunction);
        frame.targetAddress = Address_abstract::factoryFromURL(frame.targetAddressText, frame.addressTail);
        if (! frame.targetAddress) {
            // Neither a URL nor a key of the URL map: this coordinator's own address.
            frame.targetAddress = InternalAddress::factoryFromIndices("");
        }
        frame.callerScriptPath = scope->getCurScriptFilePath();
        std::shared_ptr<IInternalCoordinator> internalCoordinator = frame.coordinator;
        SANITY_CHECK(internalCoordinator);
        TaskPtr runRemoteScriptTask = internalCoordinator->runRemoteScript(
            task, frame.targetAddress, frame.addressTail, frame.script, opCode, frame.callerScriptPath,
            frame.callbackFunction, frame.timeoutMicroseconds, scope);
        SANITY_CHECK(runRemoteScriptTask);
        frame.remoteTask = runRemoteScriptTask;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// After the request went out: true when the built-in waits for the result, its request task
// staying resident until then; otherwise the built-in returns true at once.
bool waitsForRemoteResult(EvalFrame& frame, IOMNodePtr& result)
{
    if (! frame.waitForResult) {
        result = OMStored::factory(true);
        return false;
    }
    frame.remoteTask->setIsStayResident(true);
    return true;
}

// A log line that a script writes: where a program runs a named script, the line shows the
// script's place (name and line) in place of this function's signature.
void logFromScript(void (*logFunction)(const char*, int, const char*, const char*), const char* signature,
                   const std::string& message)
{
    const std::string place = OMNode::getScriptPlace();
    logFunction(__FILE__, __LINE__, place.empty() ? signature : place.c_str(), message.c_str());
}

// The builtins that log their one argument at a level: its text logged, the argument the result.
IOMNodePtr logArgumentFromScript(void (*logFunction)(const char*, int, const char*, const char*),
                                 const char* signature, OMExpressionLValueResolution& resolution)
{
    IOMNodePtr retVal;
    VTL_TRY
        IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        logFromScript(logFunction, signature, OMAccessor(thisNode).getAsString());
        retVal = thisNode;
    VTL_CATCH
    return retVal;
}

// The value of a completed remote request: its return-value node, else its boolean result. A
// request that got no answer in its time is a script error that names its target.
IOMNodePtr remoteResult(const TaskPtr& remoteTask, const EvalFrame& frame)
{
    IOMNodePtr retVal = remoteTask->getRetValNode();
    if (! retVal && remoteTask->getIsTimedOut()) {
        OMNode::logScriptError(Utils::stringWithFormat("no answer from %s within %lld ms", frame.targetAddressText.c_str(),
                                                       static_cast<long long>(frame.timeoutMicroseconds / 1000))
                                   .c_str());
    }
    if (! retVal) {
        retVal = OMStored::factory(remoteTask->getRetValBool());
    }
    return retVal;
}

// The monotonic clock's now plus the milliseconds, kept from overflowing.
Task::TimePoint afterMilliseconds(Task::TimePoint now, OMInt milliseconds)
{
    const int64_t maxNanoseconds = std::numeric_limits<int64_t>::max();
    const int64_t nowNanoseconds = now.time_since_epoch().count();
    if (milliseconds > (maxNanoseconds - nowNanoseconds) / 1000000) {
        return Task::TimePoint(std::chrono::nanoseconds(maxNanoseconds));
    }
    return now + std::chrono::nanoseconds(milliseconds * 1000000);
}

long long wholeSeconds(Task::TimePoint point)
{
    return static_cast<long long>(point.time_since_epoch().count() / 1000000000);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Evaluation and task control
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueToken::ftn_eval_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType,
                                                const OMScopePtr& scope,
                                                OMExpressionLValueResolution& resolution) const
{
    enum { EVAL = 1, WAIT_REMOTE = 2 };
    VTL_TRY
        ResumableFrame<EvalFrame> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START:
                frame.done();
                if (! readEvalArguments(*frame, scope, resolution)) {
                    break;
                }
                if (! frame->targetAddressText.empty()) {
                    if (startRemoteEvaluation(task, *frame, scope, resolution, OpCode::EVAL) &&
                        waitsForRemoteResult(*frame, result)) {
                        frame.goTo(WAIT_REMOTE);
                    }
                    break;
                }
                frame->parsedTree = OMStored::undefinedFactory();
                SANITY_CHECK(IScriptTasks::get());
                frame->isStatementWise = OMStored::isEvaluatedStatementWise(frame->script, frame->parseSucceeded);
                if (frame->parseSucceeded && ! frame->isStatementWise) {
                    frame->parseSucceeded = IScriptTasks::get()->parse(frame->parsedTree, frame->script);
                }
                if (! frame->parseSucceeded) {
                    OMNode::logScriptError("cannot evaluate string");
                    break;
                }
                frame.goTo(EVAL);
                break;
            case EVAL:
                // A `return` in the text ends the text, not the function that called eval.
                if (frame->isStatementWise) {
                    frame->parsedTree->evalStatements_yielding(task, result, frame->evaluationScope, frame->script);
                }
                else {
                    frame->parsedTree->eval_yielding(task, result, frame->evaluationScope, HandleReturnValue::UNWRAP);
                }
                frame.returnedFrom(EVAL);
                break;
            case OMFunctionState::finished(EVAL):
                frame.done();
                break;
            case WAIT_REMOTE:
                // The scheduler runs the request and the message handling meanwhile.
                if (! frame->remoteTask->getIsTaskCompleted()) {
                    task->setTimesliceCompleted();
                    frame.stay();
                    break;
                }
                result = remoteResult(frame->remoteTask, *frame);
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_evalScript_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType,
                                                      const OMScopePtr& scope,
                                                      OMExpressionLValueResolution& resolution) const
{
    enum { EVAL_FILE = 1, WAIT_REMOTE = 2 };
    VTL_TRY
        ResumableFrame<EvalFrame> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START:
                frame.done();
                if (! readEvalArguments(*frame, scope, resolution)) {
                    break;
                }
                // A relative path is found as the file built-ins find theirs; a peer given the
                // path reads that same file.
                frame->script = scriptPath(scope, frame->script);
                if (! Dirs::fileExists(frame->script, TrailingPathCharHandling::Check)) {
                    OMNode::logScriptError("evalScript: script file does not exist");
                    break;
                }
                if (! frame->targetAddressText.empty()) {
                    // The receiving coordinator reads the file.
                    if (startRemoteEvaluation(task, *frame, scope, resolution, OpCode::EVAL_FILE) &&
                        waitsForRemoteResult(*frame, result)) {
                        frame.goTo(WAIT_REMOTE);
                    }
                    break;
                }
                frame.goTo(EVAL_FILE);
                break;
            case EVAL_FILE:
                OMStored::evalScript_yielding(task, frame->fileResult, frame->evaluationScope, frame->script,
                                              HandleReturnValue::UNWRAP);
                frame.returnedFrom(EVAL_FILE);
                break;
            case OMFunctionState::finished(EVAL_FILE):
                frame.done();
                if (! frame->fileResult) {
                    OMNode::logScriptError("evalScript: cannot evaluate string");
                    break;
                }
                result = frame->fileResult;
                break;
            case WAIT_REMOTE:
                if (! frame->remoteTask->getIsTaskCompleted()) {
                    task->setTimesliceCompleted();
                    frame.stay();
                    break;
                }
                result = remoteResult(frame->remoteTask, *frame);
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_exit_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType,
                                                const OMScopePtr&, OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = nullptr;
        SANITY_CHECK(task);
        // The task completes when its run loop next looks at the mark; the evaluation under way
        // is not cut short here.
        task->exit();
    VTL_CATCH
}

IOMNodePtr OMExpressionLValueToken::ftn_quit(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        if (!internalCoordinator->canTerminate()) {
            // A script's mistake, told to the script's user in one line: the program that loaded
            // the runtime ends it.
            OMNode::logScriptError("quit() refused: this runtime ends with the program that loaded it");
            break;
        }
        SANITY_CHECK(internalCoordinator->terminate());
        retVal = OMStored::undefinedFactory();
    VTL_CATCH
    return retVal;
}

void OMExpressionLValueToken::ftn_yield_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType,
                                                 const OMScopePtr& scope,
                                                 OMExpressionLValueResolution& resolution) const
{
    enum { TIME_CHECK = 1, CONDITION = 2 };
    struct LocalVariableState : public virtual OMFunctionState {
        ResolvedArgumentListPtr conditionArguments;
        IOMNodePtr conditionResult;
        Task::TimePoint wakeUpTime{};
        OMStoredPtr conditionFunction;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START: {
                frame.done();
                frame->conditionResult = OMStored::undefinedFactory();
                IOMNodePtr timeoutNode = resolution.getArgNode(0);
                SANITY_CHECK(timeoutNode);
                // Only an Int counts; a wait is at least a millisecond.
                OMInt milliseconds = timeoutNode->getType() == OMType::Int ? timeoutNode->getInt() : 0;
                milliseconds = std::max<OMInt>(milliseconds, 1);
                frame->wakeUpTime = afterMilliseconds(Task::Clock::now(), milliseconds);
                if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                    LOG_NOTE(Utils::stringWithFormat("init: yieldUntil = %lld", wholeSeconds(frame->wakeUpTime)));
                }
                IOMNodePtr conditionNode = resolution.getArgNode(1);
                if (conditionNode && conditionNode->getType() == OMType::Function) {
                    frame->conditionFunction = OMStored::rewrapFactory(*conditionNode);
                }
                frame.goTo(TIME_CHECK);
                break;
            }
            case TIME_CHECK: {
                const Task::TimePoint now = Task::Clock::now();
                if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                    LOG_NOTE(Utils::stringWithFormat("now = %lld", wholeSeconds(now)));
                }
                if (now >= frame->wakeUpTime) {
                    frame.done();
                    break;
                }
                if (! frame->conditionFunction) {
                    // The task sleeps until it is due; the thread serves the others meanwhile.
                    task->sleepUntil(frame->wakeUpTime);
                    frame.stay();
                    break;
                }
                frame->conditionArguments = OMNode::resolvedArgumentListFactory();
                frame.goTo(CONDITION);
                break;
            }
            case CONDITION:
                frame->conditionFunction->callNodeAsFunction_yielding(task, frame->conditionResult, false, nullptr,
                                                                      frame->conditionArguments, scope);
                frame.returnedFrom(CONDITION);
                break;
            case OMFunctionState::finished(CONDITION): {
                const IOMNodePtr& conditionResult = frame->conditionResult;
                if (conditionResult && conditionResult->getType() == OMType::Bool && conditionResult->getBool()) {
                    frame.done();
                    break;
                }
                // The condition is asked again after the event loop's sleep, or when the wait is due.
                const Task::TimePoint nextCall =
                    Task::TimePoint(Task::Clock::now()) +
                    std::chrono::microseconds(std::max<OMInt>(IScriptHost::get().getEventLoopSleepMicroseconds(), 1));
                task->sleepUntil(std::min(frame->wakeUpTime, nextCall));
                frame.goTo(TIME_CHECK);
                break;
            }
            }
        }
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// Console and log output, the information map
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueToken::ftn_stdOut_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                                  const OMScopePtr& scope,
                                                  OMExpressionLValueResolution& resolution) const
{
    enum { WRITE = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START:
                frame.goTo(WRITE);
                break;
            case WRITE:
                ftn_stdErrOrOut_yielding(task, result, accessType, scope, OpCode::STD_OUT, resolution);
                frame.returnedFrom(WRITE);
                break;
            case OMFunctionState::finished(WRITE):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_stdErr_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                                  const OMScopePtr& scope,
                                                  OMExpressionLValueResolution& resolution) const
{
    enum { WRITE = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START:
                frame.goTo(WRITE);
                break;
            case WRITE:
                ftn_stdErrOrOut_yielding(task, result, accessType, scope, OpCode::STD_ERR, resolution);
                frame.returnedFrom(WRITE);
                break;
            case OMFunctionState::finished(WRITE):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_stdErrOrOut_yielding(const TaskPtr& task, IOMNodePtr& result,
                                                       AccessType accessType, const OMScopePtr& scope, OpCode opCode,
                                                       OMExpressionLValueResolution& resolution) const
{
    enum { OUTPUT = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodePtr thisNode;
        std::string text;
        OutputStreamPtr stream;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = OMStored::undefinedFactory();
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START: {
                frame.done();
                IOMNodePtr thisNode = resolution.getArgNode(0);
                SANITY_CHECK(thisNode);
                frame->thisNode = thisNode;
                frame->text = OMAccessor(thisNode).getAsString();
                result = thisNode;
                // A script that runs for a client of the object-model service writes to that client.
                std::shared_ptr<IEvalThenSendMessageTask> evalThenSendMessageTask =
                    std::dynamic_pointer_cast<IEvalThenSendMessageTask>(task->getParentEvalThenSendMessageTask());
                ConstIObjectPtr targetAddressObj =
                    evalThenSendMessageTask ? evalThenSendMessageTask->getDestinationAddressObj() : nullptr;
                if (targetAddressObj) {
                    ASSIGN_CONST_TYPED(IAddress, targetAddress, targetAddressObj);
                    std::shared_ptr<IInternalCoordinator> internalCoordinator;
                    ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
                    IOMNodePtr payloadNode = OMStored::factory(frame->text);
                    IObjectPtr message;
                    ASSIGN(message, Message::factoryFromSenderDestinationAddressOpCodeOMNode(internalCoordinator, targetAddress,
                                                                                            opCode, payloadNode));
                    SANITY_CHECK(internalCoordinator->queueMessage(message));
                    break;
                }
                frame->stream =
                    opCode == OpCode::STD_ERR ? OutputStreamStdErr::factory() : OutputStreamStdOut::factory();
                frame.goTo(OUTPUT);
                break;
            }
            case OUTPUT:
                ftn_output_yielding(task, result, accessType, scope, resolution, frame->stream);
                frame.returnedFrom(OUTPUT);
                break;
            case OMFunctionState::finished(OUTPUT):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_output_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType,
                                                  const OMScopePtr&, OMExpressionLValueResolution& resolution,
                                                  OutputStreamPtr stream) const
{
    enum { WRITE = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        OutputStreamPtr outputStream;
        bool success = false;
        IOMNodePtr thisNode;
        std::string text;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START: {
                frame.done();
                frame->outputStream = stream ? stream : OutputStreamStdOut::factory();
                IOMNodePtr thisNode = resolution.getArgNode(0);
                SANITY_CHECK(thisNode && frame->outputStream);
                frame->thisNode = thisNode;
                frame->text = OMAccessor(thisNode).getAsString();
                frame.goTo(WRITE);
                break;
            }
            case WRITE:
                frame->outputStream->write_yielding(task, frame->success, frame->text);
                frame.returnedFrom(WRITE);
                break;
            case OMFunctionState::finished(WRITE): {
                frame.done();
                // The stream is gone (a standard output whose reader has gone in a host): the
                // script is told, where its output went nowhere.
                if (!frame->success) {
                    OMNode::logScriptError("the output could not be written");
                    break;
                }
                result = frame->thisNode;
                break;
            }
            }
        }
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_stdIn_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType,
                                                 const OMScopePtr&, OMExpressionLValueResolution& resolution) const
{
    enum { READ_LINE = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        IOStreamPromptedPtr ioStream;
        IOMNodePtr promptOverride;
        IOMNodePtr promptContinuationOverride;
        std::string line;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START: {
                frame.done();
                SANITY_CHECK(task);
                IOStreamPromptedPtr ioStream = std::dynamic_pointer_cast<IOStreamPrompted>(task->getInputStream());
                if (! ioStream || ! ioStream->isUserInput()) {
                    // Serves this one call, over the coordinator's console streams (also when
                    // the task reads a script file: that is not the user's input).
                    ioStream = std::dynamic_pointer_cast<IOStreamPrompted>(IOStreamPrompted::factory(nullptr, nullptr));
                }
                SANITY_CHECK(ioStream);
                frame->ioStream = ioStream;
                frame->promptOverride = resolution.getArgNode(0);
                frame->promptContinuationOverride = resolution.getArgNode(1);
                if (frame->promptOverride) {
                    ioStream->setPromptOverride(frame->promptOverride);
                }
                if (frame->promptContinuationOverride) {
                    ioStream->setPromptContinuationOverride(frame->promptContinuationOverride);
                }
                task->pushInteractionLevel(AsyncIOType::ASYNC);
                frame.goTo(READ_LINE);
                break;
            }
            case READ_LINE:
                frame->ioStream->readLine_yielding(task, frame->line);
                frame.returnedFrom(READ_LINE);
                break;
            case OMFunctionState::finished(READ_LINE):
                frame.done();
                task->popInteractionLevel();
                frame->ioStream->setPromptOverride(nullptr);
                frame->ioStream->setPromptContinuationOverride(nullptr);
                result = OMStored::factory(frame->line);
                break;
            }
        }
    VTL_CATCH
}

IOMNodePtr OMExpressionLValueToken::ftn_logError(AccessType, const OMScopePtr&,
                                                 OMExpressionLValueResolution& resolution) const
{
    return logArgumentFromScript(&Vtl::logError, __PRETTY_FUNCTION__, resolution);
}

IOMNodePtr OMExpressionLValueToken::ftn_logWarning(AccessType, const OMScopePtr&,
                                                   OMExpressionLValueResolution& resolution) const
{
    return logArgumentFromScript(&Vtl::logWarning, __PRETTY_FUNCTION__, resolution);
}

IOMNodePtr OMExpressionLValueToken::ftn_logNote(AccessType, const OMScopePtr&,
                                                OMExpressionLValueResolution& resolution) const
{
    return logArgumentFromScript(&Vtl::logNote, __PRETTY_FUNCTION__, resolution);
}

IOMNodePtr OMExpressionLValueToken::ftn_logTrace(AccessType, const OMScopePtr&,
                                                 OMExpressionLValueResolution& resolution) const
{
    return logArgumentFromScript(&Vtl::logTrace, __PRETTY_FUNCTION__, resolution);
}

IOMNodePtr OMExpressionLValueToken::ftn_logMessage(AccessType, const OMScopePtr&,
                                                   OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal;
    VTL_TRY
        IOMNodePtr levelNode = resolution.getArgNode(0);
        SANITY_CHECK(levelNode);
        IOMNodePtr functionNameNode = resolution.getArgNode(1);
        SANITY_CHECK(functionNameNode);
        IOMNodePtr messageNode = resolution.getArgNode(2);
        SANITY_CHECK(messageNode);
        // Only an Int is a level and only a String a text: a Float level reads as 0.
        const OMInt level = levelNode->getType() == OMType::Int ? levelNode->getInt() : 0;
        const int clampedLevel = static_cast<int>(std::clamp<OMInt>(level, std::numeric_limits<int>::min(),
                                                                    std::numeric_limits<int>::max()));
        const std::string functionName =
            functionNameNode->getType() == OMType::String ? functionNameNode->getString() : std::string();
        const std::string message = messageNode->getType() == OMType::String ? messageNode->getString() : std::string();
        Vtl::logMessage(clampedLevel, functionName, message);
        retVal = messageNode;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_sysInfo(AccessType, const OMScopePtr& scope,
                                                OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(scope);
        IOMNodePtr keyNode;
        if (resolution.getArgumentCount() != 0) {
            keyNode = resolution.getArgNode(0);
        }
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        OMStoredPtr sysInfo;
        ASSIGN(sysInfo, internalCoordinator->buildSysInfo());
        if (! keyNode) {
            retVal = sysInfo;
            break;
        }
        retVal = OMAccessor(sysInfo).getOMNode(OMAccessor(keyNode).getString());
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Data exchange
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueToken::ftn_sendData_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType,
                                                    const OMScopePtr& scope,
                                                    OMExpressionLValueResolution& resolution) const
{
    enum { WAIT = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        size_t argumentCount = 0;
        std::shared_ptr<IInternalCoordinator> coordinator;
        OMStoredPtr callbackFunction;
        TaskPtr sendDataToRemoteTask;
        OMInt timeoutMicroseconds = -2;
        std::string callBackID;
        std::string targetAddressText;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
            frame->timeoutMicroseconds = -2;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START: {
                frame.done();
                std::shared_ptr<IInternalCoordinator> internalCoordinator =
                    CoordinatorAccess::as<IInternalCoordinator>();
                SANITY_CHECK(internalCoordinator);
                SANITY_CHECK(scope);
                frame->coordinator = internalCoordinator;
                frame->argumentCount = resolution.getArgumentCount();
                if (frame->argumentCount == 0) {
                    OMNode::logScriptError("insufficient arguments");
                    break;
                }
                IOMNodePtr dataNode = resolution.getArgNode(0);
                if (! dataNode) {
                    OMNode::logScriptError("invalid data");
                    break;
                }
                const std::string data = dataNode->getAsString();
                std::string callBackID;
                std::string targetAddressText;
                OpCode opCode = OpCode::DATA_REQUEST;
                std::shared_ptr<ICallNodeAsFunctionForDataReplyTask> replyTask =
                    std::dynamic_pointer_cast<ICallNodeAsFunctionForDataReplyTask>(
                        task->getParentCallNodeAsFunctionForDataReplyTask());
                std::shared_ptr<IHandleDataRequestTask> handlerTask =
                    std::dynamic_pointer_cast<IHandleDataRequestTask>(task->getParentHandleDataRequestTask());
                if (replyTask && handlerTask && frame->argumentCount == 1) {
                    // Answering the data request that this function runs for.
                    callBackID = handlerTask->getCallBackID();
                    if (callBackID.empty()) {
                        OMNode::logScriptError("empty callBack ID");
                        break;
                    }
                    targetAddressText = replyTask->getSenderURL();
                    opCode = OpCode::DATA_REPLY;
                } else {
                    // The options by type: an Int is the time to wait, the first non-empty String
                    // the target, later Strings the callback id, a Function the reply's callback.
                    for (size_t i = 1; i < frame->argumentCount; ++i) {
                        IOMNodePtr option = resolution.getArgNode(i);
                        if (! option) {
                            continue;
                        }
                        switch (option->getType()) {
                        case OMType::Int:
                            frame->timeoutMicroseconds = millisecondsToMicroseconds(option->getInt());
                            break;
                        case OMType::String:
                            if (targetAddressText.empty()) {
                                targetAddressText = option->getAsString();
                            } else {
                                callBackID = option->getAsString();
                            }
                            break;
                        case OMType::Function:
                            frame->callbackFunction = OMStored::rewrapFactory(*option);
                            break;
                        default:
                            break;
                        }
                    }
                    if (targetAddressText.empty()) {
                        targetAddressText = "vtl:////default";
                    }
                    if (callBackID.empty()) {
                        callBackID = "net.vantrel.callbackid.commandline.default";
                    }
                }
                // A request whose reply a function awaits without a time-out waits until it comes:
                // their number has a bound.
                if (opCode == OpCode::DATA_REQUEST &&
                    ! internalCoordinator->mayAwaitReply(frame->callbackFunction, frame->timeoutMicroseconds)) {
                    OMNode::logScriptError(
                        ("sendData: " + Limits::exceededText(Limit::MAX_REQUESTS_WITHOUT_TIMEOUT)).c_str());
                    result = OMStored::factory(false);
                    break;
                }
                frame->callBackID = callBackID;
                frame->targetAddressText = targetAddressText;
                std::string remainder;
                IObjectPtr targetAddress = Address_abstract::factoryFromURL(targetAddressText, remainder);
                if (! targetAddress) {
                    OMNode::logScriptError("invalid target address");
                    break;
                }
                TaskPtr sendDataToRemoteTask = internalCoordinator->sendDataToRemote(
                    task, targetAddress, remainder, data, opCode, callBackID, scope->getCurScriptFilePath(),
                    frame->callbackFunction, frame->timeoutMicroseconds, scope);
                SANITY_CHECK(sendDataToRemoteTask);
                frame->sendDataToRemoteTask = sendDataToRemoteTask;
                if (frame->timeoutMicroseconds <= 0) {
                    // The message goes out in the send task's own timeslice; a reply, if any, goes
                    // only to the callback function.
                    if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                        LOG_NOTE("timeoutMicroseconds <= 0");
                    }
                    result = OMStored::factory(true);
                    break;
                }
                if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                    LOG_NOTE("sendDataToRemoteTask start waiting");
                }
                frame.goTo(WAIT);
                break;
            }
            case WAIT:
                if (! frame->sendDataToRemoteTask->getIsTaskCompleted()) {
                    task->setTimesliceCompleted();
                    frame.stay();
                    break;
                }
                if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                    LOG_NOTE("sendDataToRemoteTask completed");
                }
                // Sent and answered within the time: true. Refused: false, the refusal reported
                // where it came in. No answer in the time: false and a script error, as for eval.
                if (frame->sendDataToRemoteTask->getIsTimedOut() && ! frame->sendDataToRemoteTask->getRetValBool()) {
                    OMNode::logScriptError(
                        escapeLogText(Utils::stringWithFormat("no answer to data request %s from %s within %lld ms",
                                                              frame->callBackID.c_str(),
                                                              frame->targetAddressText.c_str(),
                                                              static_cast<long long>(frame->timeoutMicroseconds / 1000)))
                            .c_str());
                }
                result = OMStored::factory(frame->sendDataToRemoteTask->getRetValBool());
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

IOMNodePtr OMExpressionLValueToken::ftn_setDataRequestCallBack(AccessType, const OMScopePtr& scope,
                                                               OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t argumentCount = resolution.getArgumentCount();
        if (argumentCount == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        IOMNodePtr callBackIDNode = resolution.getArgNode(0);
        if (! callBackIDNode) {
            OMNode::logScriptError("invalid callBack ID");
            break;
        }
        const std::string callBackID = callBackIDNode->getAsString();
        if (callBackID.empty()) {
            OMNode::logScriptError("empty callBack ID");
            break;
        }
        // Anything but a function unregisters the id.
        OMStoredPtr callBackFunction =
            argumentCount >= 2 ? std::dynamic_pointer_cast<OMStored>(resolution.getArgNode(1)) : OMStored::undefinedFactory();
        if (callBackFunction && callBackFunction->getType() != OMType::Function &&
            callBackFunction->getType() != OMType::Undefined) {
            callBackFunction = OMStored::undefinedFactory();
        }
        const std::string scriptPath = scope ? scope->getCurScriptFilePath() : std::string();
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        internalCoordinator->setDataRequestCallBack(scope, callBackID, callBackFunction, scriptPath);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Incremental scripts
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueToken::ftn_parseScript_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType,
                                                       const OMScopePtr& scope,
                                                       OMExpressionLValueResolution& resolution) const
{
    enum { COLLECT = 1 };
    enum WaitMode { NO_WAIT = 0, TIME_OUT = 1, PROMPT = 2 };
    struct LocalVariableState : public virtual OMFunctionState {
        OMStoredPtr callbackFunction;
        std::string collected;
        std::shared_ptr<InputStreamString> inputBuffer;
        std::shared_ptr<IInstrumentScriptStreamTask> namedTask;
        IOStreamPromptedPtr ioStream;
        std::shared_ptr<OutputStreamString> outputBuffer;
        std::string piece;
        bool noInput = true;
        int waitMode = NO_WAIT;
        Task::TimePoint deadline{};
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START: {
                frame.done();
                SANITY_CHECK(scope);
                const size_t argumentCount = resolution.getArgumentCount();
                if (argumentCount == 0) {
                    OMNode::logScriptError("insufficient arguments");
                    break;
                }
                IOMNodePtr nameNode = resolution.getArgNode(0);
                if (! nameNode || nameNode->getType() != OMType::String || nameNode->getString().empty()) {
                    break;
                }
                const std::string name = nameNode->getString();
                // The input: a String, or an Array of the input and the instrumentation statement
                // of a task that this call makes.
                std::string text;
                std::string instrumentationStatement;
                IOMNodePtr inputNode = argumentCount >= 2 ? resolution.getArgNode(1) : nullptr;
                const OMType inputType = inputNode ? inputNode->getType() : OMType::Undefined;
                frame->noInput = inputType == OMType::Undefined;
                if (inputType == OMType::String) {
                    text = inputNode->getString();
                } else if (inputType == OMType::Array) {
                    frame->noInput = inputNode->getSize() == 0;
                    OMAccessor inputAccessor(inputNode);
                    if (inputAccessor.getType(static_cast<size_t>(0)) == OMType::String) {
                        text = inputAccessor.getString(static_cast<size_t>(0));
                    }
                    if (inputAccessor.getType(static_cast<size_t>(1)) == OMType::String) {
                        instrumentationStatement = inputAccessor.getString(static_cast<size_t>(1));
                    }
                }
                frame->namedTask = std::dynamic_pointer_cast<IInstrumentScriptStreamTask>(Task::getTaskByName(name));
                if (frame->namedTask && ! frame->noInput) {
                    IOStreamPromptedPtr ioStream =
                        std::dynamic_pointer_cast<IOStreamPrompted>(frame->namedTask->getInputStream());
                    SANITY_CHECK(ioStream);
                    std::shared_ptr<InputStreamString> inputStreamString =
                        std::dynamic_pointer_cast<InputStreamString>(ioStream->getNestedInputStream());
                    SANITY_CHECK(inputStreamString);
                    std::shared_ptr<OutputStreamString> outputStreamString =
                        std::dynamic_pointer_cast<OutputStreamString>(ioStream->getNestedOutputStream());
                    SANITY_CHECK(outputStreamString);
                    frame->ioStream = ioStream;
                    frame->inputBuffer = inputStreamString;
                    frame->outputBuffer = outputStreamString;
                } else if (frame->namedTask) {
                    frame->namedTask->exit();
                } else if (! frame->noInput) {
                    std::shared_ptr<InputStreamString> inputStreamString =
                        std::dynamic_pointer_cast<InputStreamString>(InputStreamString::factory(""));
                    SANITY_CHECK(inputStreamString);
                    std::shared_ptr<OutputStreamString> outputStreamString =
                        std::dynamic_pointer_cast<OutputStreamString>(OutputStreamString::factory());
                    SANITY_CHECK(outputStreamString);
                    IOStreamPromptedPtr ioStream = std::dynamic_pointer_cast<IOStreamPrompted>(
                        IOStreamPrompted::factory(inputStreamString, outputStreamString));
                    SANITY_CHECK(ioStream);
                    OMStoredPtr node = OMStored::undefinedFactory();
                    SANITY_CHECK(node);
                    OMScopePtr parserScope = IScriptHost::get().scopeFactory(scope, SCOPE_RELATION_READ_WRITE);
                    SANITY_CHECK(parserScope);
                    SANITY_CHECK(IScriptTasks::get());
                    std::shared_ptr<IInstrumentScriptStreamTask> instrumentScriptStreamTask =
                        std::dynamic_pointer_cast<IInstrumentScriptStreamTask>(
                            IScriptTasks::get()->instrumentScriptStreamTaskFactory(
                                node, parserScope, instrumentationStatement, ioStream));
                    SANITY_CHECK(instrumentScriptStreamTask);
                    instrumentScriptStreamTask->setName(name);
                    task->registerChildTask(instrumentScriptStreamTask);
                    Task::startTask(instrumentScriptStreamTask);
                    frame->namedTask = instrumentScriptStreamTask;
                    frame->ioStream = ioStream;
                    frame->inputBuffer = inputStreamString;
                    frame->outputBuffer = outputStreamString;
                }
                if (! frame->noInput && ! text.empty()) {
                    frame->inputBuffer->feed(text);
                }
                frame->deadline = Task::Clock::now();
                for (size_t i = 2; i < argumentCount; ++i) {
                    IOMNodePtr option = resolution.getArgNode(i);
                    if (! option) {
                        continue;
                    }
                    switch (option->getType()) {
                    case OMType::Int:
                        if (option->getInt() >= 0) {
                            frame->deadline = afterMilliseconds(frame->deadline, option->getInt());
                        }
                        break;
                    case OMType::String: {
                        const std::string mode = option->getString();
                        if (mode == "noWait") {
                            frame->waitMode = NO_WAIT;
                        } else if (mode == "timeOut") {
                            frame->waitMode = TIME_OUT;
                        } else if (mode == "prompt") {
                            frame->waitMode = PROMPT;
                        }
                        break;
                    }
                    case OMType::Function: {
                        OMStoredPtr callBackFunction = std::dynamic_pointer_cast<OMStored>(option);
                        EXPECTED(callBackFunction);
                        if (callBackFunction) {
                            frame->callbackFunction = callBackFunction;
                        }
                        break;
                    }
                    default:
                        break;
                    }
                }
                if (frame->noInput) {
                    result = OMStored::factory(frame->collected);
                    break;
                }
                // What the task wrote since the previous call, then the task runs.
                frame->piece = frame->outputBuffer->getAndClearBuffer();
                task->setTimesliceCompleted();
                frame.goTo(COLLECT);
                break;
            }
            case COLLECT: {
                frame->piece += frame->outputBuffer->getAndClearBuffer();
                frame->collected += frame->piece;
                if (frame->callbackFunction) {
                    ResolvedArgumentListPtr arguments = OMNode::resolvedArgumentListFactory();
                    arguments->push_back(OMStored::factory(frame->piece));
                    SANITY_CHECK(IScriptTasks::get());
                    TaskPtr callbackTask = IScriptTasks::get()->callNodeAsFunctionTaskFactory(
                        frame->callbackFunction, false, nullptr, arguments, scope, scope->getCurScriptFilePath());
                    SANITY_CHECK(callbackTask);
                    task->registerChildTask(callbackTask);
                    Task::startTask(callbackTask);
                }
                frame->piece.clear();
                bool isWaiting = false;
                if (frame->waitMode == TIME_OUT) {
                    isWaiting = Task::Clock::now() <= frame->deadline;
                } else if (frame->waitMode == PROMPT) {
                    isWaiting = frame->collected.empty() || ! frame->ioStream->hasBeenPrompted() ||
                                frame->namedTask->isInputPending();
                }
                if (isWaiting) {
                    if (frame->waitMode == TIME_OUT) {
                        // The wait ends with the time, however quiet the process is meanwhile.
                        Task::noteWakeUpTime(frame->deadline + std::chrono::nanoseconds(1));
                    }
                    task->setTimesliceCompleted();
                    frame.stay();
                    break;
                }
                result = OMStored::factory(frame->collected);
                frame.done();
                break;
            }
            }
        }
    VTL_CATCH
}

} // namespace Vtl
