#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlEvaluation/VtlOMCall.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlEvaluation/VtlVM.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptTasks.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

namespace {

// The call depth's bound is one count (Limit::MAX_CALL_DEPTH), the same for both evaluators.
// Besides it, a call of the tree walk is a chain of nested resumable calls on the thread's stack,
// made again at each resume: a call is also refused when less than this share of the stack (at
// least the minimum) is left, so that the body it would run, with its own bounded nesting, still
// fits. (The bytecode's calls are frames of its run, which take no stack: on a default stack the
// count binds first in both.)
constexpr size_t CALL_STACK_RESERVE_MIN = 64 * 1024;
constexpr size_t CALL_STACK_RESERVE_DIVISOR = 8;
// Where the thread's stack cannot be read, a depth that the smallest host stack holds.
constexpr unsigned CALL_DEPTH_FALLBACK = 48;

// The state of a call made without a task (native callers); a task keeps its own.
struct CallDepthState {
    uint32_t depth = 0;
    bool isTooDeep = false;
};
thread_local CallDepthState tTasklessCalls;

// The bound of the call depth, for a new call whose depth (counting it) is `depth`: false (and the
// script error, once) when it would go too deep; isTooDeep then stays set until the outermost call
// ends. `room` is the stack's room read at this depth of the stack.
bool admitsCallWithin(uint32_t depth, bool& isTooDeep, const OMCall::StackRoom& room)
{
    if (isTooDeep) {
        return false;
    }
    if (room.isKnown) {
        isTooDeep = ! room.admits(depth);
    }
    else {
        isTooDeep = depth > std::min<int64_t>(CALL_DEPTH_FALLBACK, Limits::get(Limit::MAX_CALL_DEPTH));
    }
    if (isTooDeep) {
        OMNode::logScriptError("call stack too deep");
    }
    return ! isTooDeep;
}

bool admitsCall(uint32_t depth, bool& isTooDeep)
{
    if (isTooDeep) {
        return false;
    }
    return admitsCallWithin(depth, isTooDeep, OMCall::readStackRoom());
}

// Counts the script calls of one task on the stack. Once a call was refused, every call of that
// task still on the stack ends without value, so that the whole recursion unwinds at once instead
// of each level going on with its next call; the task's outermost call's end clears that. Other
// tasks (a nested scheduler pass runs them on the same stack) keep their own count.
class CallDepthGuard {
public:
    explicit CallDepthGuard(const TaskPtr& task)
        : fDepth(task ? task->fCallDepth : tTasklessCalls.depth),
          fIsTooDeep(task ? task->fIsCallTooDeep : tTasklessCalls.isTooDeep)
    {
        ++fDepth;
    }
    ~CallDepthGuard()
    {
        --fDepth;
        if (fDepth == 0) {
            fIsTooDeep = false;
        }
    }
    CallDepthGuard(const CallDepthGuard&) = delete;
    CallDepthGuard& operator=(const CallDepthGuard&) = delete;

    // For a new call: false (and the script error, once) when it would go too deep.
    bool admitsNewCall() { return admitsCall(fDepth, fIsTooDeep); }
    bool isUnwinding() const { return fIsTooDeep; }
    // A call that suspended while unwinding, resumed: the unwinding goes on.
    void resumeUnwinding() { fIsTooDeep = true; }

private:
    uint32_t& fDepth;
    bool& fIsTooDeep;
};

// What a call scope, a parameter or a new container holds of a caller's value: a copy of a
// scalar or of an expression that did not resolve, so that the callee never changes the caller's
// variable nor the tree; containers and functions themselves.
IOMNodePtr boundValue(const IOMNodePtr& value)
{
    if (! value || OMExpressionBinary::isSharedOnAssignment(*value)) {
        return value;
    }
    return value->clone(SIZE_MAX);
}

} // namespace

void OMStored::eval_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                             HandleReturnValue handleReturnValue)
{
    enum { ELEMENT = 1, STORE, FUNCTION, EXPRESSION, NEXT = 10, RETURN_RULE };
    struct LocalVariableState : public virtual OMFunctionState {
        bool isWrappedReturnValue = false;
        OMType type = OMType::Undefined;
        IOMNodePtr source;
        IOMNodeIteratorPtr iterator;
        size_t counter = 0;
        IOMNodePtr element;
        IOMNodePtr value;
        OMExpressionPtr expression;
        std::string functionName;
        IOMNodePtr setRetVal;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                result = shared_from_this();
                if (! scope) {
                    break;
                }
                if (scope->getType() != OMType::Map) {
                    scope->setEmptyMap();
                }
                if (result->isWrappedReturnValue()) {
                    frame->isWrappedReturnValue = true;
                    IOMNodePtr unwrapped = result->unwrapReturnValue();
                    SANITY_CHECK(unwrapped);
                    result = unwrapped;
                }
                frame->type = result->getType();
                switch (frame->type) {
                case OMType::Array:
                case OMType::Map: {
                    frame->source = result;
                    result = frame->type == OMType::Array ? arrayFactory() : mapFactory();
                    SANITY_CHECK(result);
                    frame->iterator = frame->source->getNodeIterator();
                    const IOMNodeIteratorPtr& iterator = frame->iterator;
                    SANITY_CHECK(iterator);
                    frame.goTo(NEXT);
                    break;
                }
                case OMType::Expression:
                    frame->expression = result->getExpression();
                    frame.goTo(frame->expression ? EXPRESSION : RETURN_RULE);
                    break;
                case OMType::Function:
                    frame->functionName = result->getFunctionName();
                    if (! frame->functionName.empty()) {
                        // The scope holds a copy, as a resolved definition's (see resolution).
                        frame->value = result->clone(0);
                    }
                    frame.goTo(frame->functionName.empty() ? RETURN_RULE : FUNCTION);
                    break;
                default:
                    frame.goTo(RETURN_RULE);
                    break;
                }
                break;
            }

            // Containers: a new container of the members' values.
            case NEXT:
                if (frame->iterator->atEnd()) {
                    frame.goTo(RETURN_RULE);
                    break;
                }
                frame->element = **frame->iterator;
                frame->value = nullptr;
                frame.goTo(frame->element ? ELEMENT : STORE);
                break;
            case ELEMENT:
                frame->element->eval_yielding(task, frame->value, scope, HandleReturnValue::UNWRAP);
                frame.returnedFrom(ELEMENT);
                break;
            case OMFunctionState::finished(ELEMENT):
                // The new container owns its scalars: a later change of an element must not
                // reach the script's literal or another variable.
                frame->value = boundValue(frame->value);
                frame.goTo(STORE);
                break;
            case STORE:
                if (! frame->value) {
                    ++(*frame->iterator);
                    frame.goTo(NEXT);
                    break;
                }
                if (frame->type == OMType::Array) {
                    result->set_yielding(task, frame->setRetVal, frame->counter, frame->value);
                }
                else {
                    result->set_yielding(task, frame->setRetVal, frame->iterator->getKey(), frame->value);
                }
                frame.returnedFrom(STORE);
                break;
            case OMFunctionState::finished(STORE):
                ++frame->counter;
                ++(*frame->iterator);
                frame.goTo(NEXT);
                break;

            case EXPRESSION:
                // A root (no run of the bytecode below it) runs as bytecode; a part of a tree that
                // a run handed to the tree walk stays in the tree walk.
                if (VM::takesRoot(*task)) {
                    VM::run_yielding(task, frame->value, *frame->expression, scope);
                }
                else {
                    frame->expression->get_yielding(task, frame->value, AccessType::GET, scope, ScriptPhase::RUN);
                }
                frame.returnedFrom(EXPRESSION);
                break;
            case OMFunctionState::finished(EXPRESSION):
                if (frame->value) {
                    result = frame->value;
                }
                frame.goTo(RETURN_RULE);
                break;

            // A named function declaration defines the function in the scope.
            case FUNCTION:
                scope->set_yielding(task, frame->setRetVal, frame->functionName, frame->value);
                frame.returnedFrom(FUNCTION);
                break;
            case OMFunctionState::finished(FUNCTION): {
                frame.done();
                const IOMNodePtr& setRetVal = frame->setRetVal;
                SANITY_CHECK(setRetVal);
                frame.goTo(RETURN_RULE);
                break;
            }

            case RETURN_RULE:
                frame.done();
                SANITY_CHECK(result);
                if (handleReturnValue == HandleReturnValue::KEEP_WRAPPED) {
                    if (frame->isWrappedReturnValue) {
                        result = result->wrapReturnValue();
                    }
                }
                else {
                    result = result->unwrapReturnValue();
                }
                break;
            }
        }
    VTL_CATCH
}

void OMStored::evalScript_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                                   const std::string& scriptFilePath, HandleReturnValue handleReturnValue)
{
    struct LocalVariableState : public virtual OMFunctionState {
        // The script file stays pushed only while its evaluation runs: when the frame is dropped
        // with it still pushed (the task timed out or was ended), it is popped here.
        ~LocalVariableState() override
        {
            if (pushedScope) {
                pushedScope->popScriptFilePath();
            }
        }
        std::string script;
        OMStoredPtr parsedNode;
        bool parseSuccess = false;
        OMScopePtr pushedScope;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                SANITY_CHECK(scope);
                if (! Dirs::fileExists(scriptFilePath, TrailingPathCharHandling::Check)) {
                    if (getLogLevel() >= 2) {
                        LOG_WARNING(Utils::stringWithFormat("does not exist: %s", scriptFilePath.c_str()));
                    }
                    break;
                }
                frame->script = Dirs::slurpFile(scriptFilePath);
                frame->parsedNode = undefinedFactory();
                SANITY_CHECK(frame->parsedNode);
                SANITY_CHECK(IScriptTasks::get());
                frame->parseSuccess = IScriptTasks::get()->parse(frame->parsedNode, frame->script);
                if (! frame->parseSuccess) {
                    // The parser has reported why, as a script error: no result.
                    break;
                }
                SANITY_CHECK(scope->pushScriptFilePath(scriptFilePath));
                frame->pushedScope = scope;
                frame.goTo(1);
                break;
            }
            case 1:
                frame->parsedNode->eval_yielding(task, result, scope, handleReturnValue);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                frame->pushedScope.reset();
                SANITY_CHECK(scope->popScriptFilePath());
                break;
            }
        }
    VTL_CATCH
}

namespace {

// The resume points of OMStored::callNodeAsFunction_yielding.
enum {
    BIND_METHOD_THIS = 1,
    BIND_ARGUMENT,
    BIND_PARAMETER,
    BIND_LOCAL,
    BIND_THIS,
    BIND_ARGUMENTS,
    BODY,
    NEXT_PARAMETER = 10,
    NEXT_LOCAL,
    THIS,
    ARGUMENTS,
    START_BODY,
};

// What a call keeps across its suspensions.
struct CallNodeAsFunctionState : public virtual OMFunctionState {
    OMExpressionPtr expression;
    FunctionSignaturePtr functionSignature;
    OMScopePtr callScope;
    OMStoredPtr argumentsArray;
    size_t argumentPosition = 0;
    bool isThisBound = false;
    size_t parameterPosition = 1;
    std::vector<std::string> localVariables;
    size_t localVariablePosition = 0;
    IOMNodePtr currentArgument;
    IOMNodePtr setRetVal;
    // The call suspended while the task's calls unwound from a refused one.
    bool isUnwinding = false;
    // The caller's operation was past the nesting bound when the body started: the body counts
    // afresh, and a suspension inside it must not lose the caller's mark.
    bool isCallerTooDeep = false;
};

using CallNodeAsFunctionFrame = ResumableFrame<CallNodeAsFunctionState>;

// A plain scope stores every binding at once (its stores never suspend): the bindings of the later
// steps in the same order, with the same checks and the same values left in the frame, in the
// call's first step; the body starts in it too (true when every binding was stored).
bool bindAtOnce(const TaskPtr& task, CallNodeAsFunctionFrame& frame, const OMScopePtr& callScope,
                const FunctionSignaturePtr& functionSignature,
                const std::unordered_set<std::string>& localVariables, bool isMethod, const IOMNodePtr& thisNode,
                const ResolvedArgumentListPtr& resolvedArgumentList, size_t argumentCount)
{
    if (! OMCall::bindAtOnce(task, callScope, functionSignature, localVariables, isMethod, thisNode,
                             argumentCount > 0 ? resolvedArgumentList->data() : nullptr, argumentCount,
                             frame->setRetVal, frame->currentArgument, frame->argumentsArray)) {
        return false;
    }
    frame.goTo(BODY);
    return true;
}

// The first step of a call: the checks, the call scope and the signature, then the bindings: at
// once in a plain scope (true: the body starts in the same step), else one by one in the next steps.
bool startCall(const TaskPtr& task, const OMStored& function, CallNodeAsFunctionFrame& frame,
               CallDepthGuard& callDepthGuard, bool isMethod,
               const IOMNodePtr& thisNode, const ResolvedArgumentListPtr& resolvedArgumentList,
               const OMScopePtr& scope, size_t argumentCount)
{
    bool retVal = false;
    do {
        frame.done();
        SANITY_CHECK(scope);
        if (function.getType() != OMType::Function) {
            break;
        }
        frame->expression = function.getExpression();
        const OMExpressionPtr& expression = frame->expression;
        SANITY_CHECK(expression);
        if (! callDepthGuard.admitsNewCall()) {
            break;
        }
        frame->callScope = IScriptHost::get().scopeFactory(scope, SCOPE_RELATION_READ_WRITE);
        const OMScopePtr& callScope = frame->callScope;
        SANITY_CHECK(callScope);
        frame->functionSignature = function.getFunctionSignature();
        const FunctionSignaturePtr& functionSignature = frame->functionSignature;
        SANITY_CHECK(functionSignature);
        const std::unordered_set<std::string>& localVariables = functionSignature->getLocalVariables();
        const OMScope& callScopeObject = *callScope;
        if (typeid(callScopeObject) != typeid(OMScope)) {
            frame->localVariables.assign(localVariables.begin(), localVariables.end());
            if (isMethod) {
                frame->isThisBound = true;
                if (thisNode) {
                    frame->currentArgument = boundValue(thisNode);
                    frame.goTo(BIND_METHOD_THIS);
                    break;
                }
            }
            frame.goTo(NEXT_PARAMETER);
            break;
        }
        retVal = bindAtOnce(task, frame, callScope, functionSignature, localVariables, isMethod, thisNode,
                            resolvedArgumentList, argumentCount);
    } while (false);
    return retVal;
}

// The value of the next parameter: the receiver, the next argument or undefined.
void nextParameter(CallNodeAsFunctionFrame& frame, const IOMNodePtr& thisNode,
                   const ResolvedArgumentListPtr& resolvedArgumentList, size_t argumentCount)
{
    do {
        const StringList& parameters = frame->functionSignature->getParameterList();
        if (frame->parameterPosition >= parameters.size()) {
            frame.goTo(NEXT_LOCAL);
            break;
        }
        if (! frame->isThisBound) {
            // A receiver written before a function that is not its member is the first
            // parameter.
            frame->isThisBound = true;
            if (thisNode) {
                frame->currentArgument = boundValue(thisNode);
                frame.goTo(BIND_PARAMETER);
                break;
            }
        }
        if (frame->argumentPosition < argumentCount) {
            frame->currentArgument = boundValue((*resolvedArgumentList)[frame->argumentPosition]);
            ++frame->argumentPosition;
            frame.goTo(BIND_ARGUMENT);
            break;
        }
        frame->currentArgument = OMStored::undefinedFactory();
        frame.goTo(BIND_PARAMETER);
        break;
    } while (false);
}

} // namespace

bool OMCall::admitsNewCall(Task& task)
{
    return admitsCall(task.fCallDepth, task.fIsCallTooDeep);
}

OMCall::StackRoom OMCall::readStackRoom()
{
    StackRoom room;
    size_t remaining = 0;
    size_t stackSize = 0;
    room.isKnown = OMNode::getStackRemaining(remaining, stackSize);
    const size_t reserve = std::max(CALL_STACK_RESERVE_MIN, stackSize / CALL_STACK_RESERVE_DIVISOR);
    if (room.isKnown && remaining >= reserve) {
        room.isAdmitting = true;
        room.admittedDepth =
            static_cast<uint32_t>(std::min<int64_t>(Limits::get(Limit::MAX_CALL_DEPTH), UINT32_MAX));
    }
    return room;
}

bool OMCall::admitsNewCall(Task& task, const StackRoom& room)
{
    return admitsCallWithin(task.fCallDepth, task.fIsCallTooDeep, room);
}

void OMCall::endCall(Task& task)
{
    --task.fCallDepth;
    if (task.fCallDepth == 0) {
        task.fIsCallTooDeep = false;
    }
}

bool OMCall::bindAtOnce(const TaskPtr& task, const OMScopePtr& callScope, const FunctionSignaturePtr& functionSignature,
                        const std::unordered_set<std::string>& localVariables, bool isMethod,
                        const IOMNodePtr& thisNode, const IOMNodePtr* arguments, size_t argumentCount,
                        IOMNodePtr& setRetVal, IOMNodePtr& currentArgument, OMStoredPtr& argumentsArray,
                        bool mayTakeArguments, bool mayDefer)
{
    bool retVal = false;
    do {
        const StringList& parameters = functionSignature->getParameterList();
        bool isBound = true;
        bool isThisBound = false;
        size_t argumentPosition = 0;
        if (isMethod) {
            isThisBound = true;
            if (thisNode) {
                currentArgument = boundValue(thisNode);
                callScope->set_yielding(task, setRetVal, "this", currentArgument);
            }
        }
        for (size_t position = 1; position < parameters.size(); ++position) {
            if (! isThisBound) {
                isThisBound = true;
                if (thisNode) {
                    currentArgument = boundValue(thisNode);
                    callScope->set_yielding(task, setRetVal, parameters[position], currentArgument);
                    continue;
                }
            }
            if (argumentPosition < argumentCount) {
                const IOMNodePtr& argument = arguments[argumentPosition];
                currentArgument = mayTakeArguments && OMStored::isOwnCopy(argument) && OMNode::NestingGuard::isClear(1)
                                      ? argument
                                      : boundValue(argument);
                ++argumentPosition;
                callScope->set_yielding(task, setRetVal, parameters[position], currentArgument);
                isBound = setRetVal != nullptr;
                SANITY_CHECK(setRetVal);
                continue;
            }
            currentArgument = OMStored::undefinedFactory();
            callScope->set_yielding(task, setRetVal, parameters[position], currentArgument);
        }
        if (! isBound) {
            break;
        }
        for (const std::string& localVariable : localVariables) {
            currentArgument = OMStored::undefinedFactory();
            callScope->set_yielding(task, setRetVal, localVariable, currentArgument);
            isBound = setRetVal != nullptr;
            SANITY_CHECK(setRetVal);
        }
        if (! isBound) {
            break;
        }
        if (mayDefer && (thisNode || argumentCount > 0) &&
            callScope->deferThisAndArguments(thisNode ? thisNode : arguments[0], arguments, argumentCount)) {
            setRetVal = nullptr;
            currentArgument = nullptr;
            retVal = true;
            break;
        }
        if (thisNode || argumentCount > 0) {
            currentArgument = boundValue(thisNode ? thisNode : arguments[0]);
            callScope->set_yielding(task, setRetVal, "this", currentArgument);
        }
        if (argumentCount > 0) {
            argumentsArray = OMStored::arrayFactory();
            SANITY_CHECK(argumentsArray);
            for (size_t position = 0; position < argumentCount; ++position) {
                argumentsArray->push(boundValue(arguments[position]));
            }
            callScope->set_yielding(task, setRetVal, "arguments", argumentsArray);
        }
        retVal = true;
    } while (false);
    return retVal;
}

void OMCall::BoundSlots::box(size_t at)
{
    values[at] = OMStored::scalarFactory(scalars[at]);
    scalarBits = static_cast<uint8_t>(scalarBits & ~(1u << at));
    if (values[at]) {
        OMStored::noteMemberStored(values[at]);
    }
}

bool OMCall::bindIntoSlots(BoundSlots& slots, const FunctionSignature& functionSignature,
                           const std::unordered_set<std::string>& localVariables, bool isMethod,
                           const IOMNodePtr& thisNode, const IOMNodePtr* arguments, size_t argumentCount,
                           const OMStored::Scalar* scalars)
{
    const StringList& parameters = functionSignature.getParameterList();
    const size_t variableCount = (parameters.empty() ? 0 : parameters.size() - 1) + localVariables.size();
    slots.clear();
    if (isMethod || variableCount > BoundSlots::MAX_VARIABLES || argumentCount > BoundSlots::MAX_ARGUMENTS) {
        return false;
    }
    // A variable in its slot: each name once, and none of those bound apart.
    auto keep = [&slots](const std::string& name, IOMNodePtr value) {
        const bool isApart = name.size() == 4 ? name == "this" : name.size() == 9 && name == "arguments";
        if (isApart || slots.position(name) < slots.count || ! value || ! value->asStored() ||
            ! OMStored::isScalarType(value->getType())) {
            return false;
        }
        slots.names[slots.count] = &name;
        slots.values[slots.count] = std::move(value);
        ++slots.count;
        return true;
    };
    // A value held without a node is kept so: it is its own copy (where the copy's guard passes).
    // (Its nesting bound is the argument copy's, which every such argument takes below: a binding
    // that would fail here fails there.)
    auto keepScalar = [&slots](const std::string& name, const OMStored::Scalar& value) {
        const bool isApart = name.size() == 4 ? name == "this" : name.size() == 9 && name == "arguments";
        if (isApart || slots.position(name) < slots.count) {
            return false;
        }
        slots.names[slots.count] = &name;
        slots.scalars[slots.count] = value;
        if (value.type != OMType::Undefined) {
            slots.scalarBits = static_cast<uint8_t>(slots.scalarBits | (1u << slots.count));
        }
        ++slots.count;
        return true;
    };
    auto heldScalar = [arguments, scalars](size_t position) {
        return scalars && ! arguments[position] && OMStored::isHeld(scalars[position]) ? &scalars[position] : nullptr;
    };
    // A parameter without argument and a local variable start undefined, held without a node too.
    static constexpr OMStored::Scalar UNDEFINED{OMType::Undefined, 0};
    // The values bindAtOnce binds, in its order.
    bool isKept = true;
    bool isThisBound = false;
    size_t argumentPosition = 0;
    for (size_t position = 1; isKept && position < parameters.size(); ++position) {
        if (! isThisBound) {
            isThisBound = true;
            if (thisNode) {
                isKept = keep(parameters[position], boundValue(thisNode));
                continue;
            }
        }
        if (argumentPosition < argumentCount) {
            const IOMNodePtr& argument = arguments[argumentPosition];
            if (const OMStored::Scalar* scalar = heldScalar(argumentPosition)) {
                ++argumentPosition;
                isKept = keepScalar(parameters[position], *scalar);
                continue;
            }
            ++argumentPosition;
            // A plain Bool, Int or Float in a node is held as its value (as its copy would hold it).
            const OMStored* stored = argument ? argument->asStored() : nullptr;
            OMStored::Scalar value;
            if (stored && typeid(*stored) == typeid(OMStored) && stored->scalarOperand(value, true)) {
                isKept = keepScalar(parameters[position], value);
                continue;
            }
            isKept = keep(parameters[position], OMStored::isOwnCopy(argument) && OMNode::NestingGuard::isClear(1)
                                                    ? argument
                                                    : boundValue(argument));
            continue;
        }
        isKept = keepScalar(parameters[position], UNDEFINED);
    }
    for (auto local = localVariables.begin(); isKept && local != localVariables.end(); ++local) {
        isKept = keepScalar(*local, UNDEFINED);
    }
    slots.hasThis = thisNode || argumentCount > 0;
    slots.argumentCount = static_cast<uint8_t>(argumentCount);
    if (isKept && slots.hasThis) {
        for (size_t position = 0; isKept && position < argumentCount; ++position) {
            const OMStored::Scalar* scalar = heldScalar(position);
            isKept = scalar ? OMStored::takeScalarCopy(*scalar, slots.argumentCopies[position])
                            : OMStored::takeScalarCopy(arguments[position], slots.argumentCopies[position]);
        }
        // ("this" is the receiver, else a copy of the first argument.)
        if (isKept && thisNode) {
            isKept = OMStored::takeScalarCopy(thisNode, slots.thisCopy);
        }
        else if (isKept) {
            slots.thisCopy = slots.argumentCopies[0];
        }
    }
    if (! isKept) {
        slots.clear();
        return false;
    }
    // As their stores into the scope note them.
    for (size_t at = 0; at < slots.count; ++at) {
        if (slots.values[at]) {
            OMStored::noteMemberStored(slots.values[at]);
        }
    }
    return true;
}

bool OMCall::bindScalarsIntoSlots(BoundSlots& slots, const std::string* const* names, const OMStored::Scalar* scalars,
                                  size_t count)
{
    slots.clear();
    if (count > BoundSlots::MAX_VARIABLES || count > BoundSlots::MAX_ARGUMENTS) {
        return false;
    }
    for (size_t at = 0; at < count; ++at) {
        if (! OMStored::takeScalarCopy(scalars[at], slots.argumentCopies[at])) {
            return false;
        }
        slots.names[at] = names[at];
        slots.scalars[at] = scalars[at];
    }
    slots.count = static_cast<uint8_t>(count);
    slots.scalarBits = static_cast<uint8_t>((1u << count) - 1);
    slots.hasThis = count > 0;
    slots.argumentCount = static_cast<uint8_t>(count);
    if (count > 0) {
        slots.thisCopy = slots.argumentCopies[0];
    }
    return true;
}

bool OMCall::storeSlots(const TaskPtr& task, const OMScopePtr& callScope, BoundSlots& slots)
{
    bool retVal = false;
    VTL_TRY
        IOMNodePtr setRetVal;
        for (size_t at = 0; at < slots.count; ++at) {
            if (! slots.values[at]) {
                slots.box(at);
            }
            callScope->set_yielding(task, setRetVal, *slots.names[at], slots.values[at]);
            if (! setRetVal) {
                SANITY_CHECK_FAILED("setRetVal");
            }
        }
        slots.clear();
        if (! slots.hasThis || callScope->deferThisAndArguments(slots.thisCopy, slots.argumentCopies, slots.argumentCount)) {
            retVal = true;
            break;
        }
        // A scope that keeps nothing aside stores them as bindAtOnce does.
        callScope->set_yielding(task, setRetVal, "this", OMStored::scalarCopyFactory(slots.thisCopy));
        if (slots.argumentCount > 0) {
            OMStoredPtr argumentsArray = OMStored::arrayFactory();
            SANITY_CHECK(argumentsArray);
            for (size_t position = 0; position < slots.argumentCount; ++position) {
                argumentsArray->push(OMStored::scalarCopyFactory(slots.argumentCopies[position]));
            }
            callScope->set_yielding(task, setRetVal, "arguments", argumentsArray);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

void OMStored::callNodeAsFunction_yielding(const TaskPtr& task, IOMNodePtr& retVal, bool isMethod,
                                           const IOMNodePtr& thisNode,
                                           const ResolvedArgumentListPtr& resolvedArgumentList,
                                           const OMScopePtr& scope)
{
    VTL_TRY
        CallDepthGuard callDepthGuard(task);
        CallNodeAsFunctionFrame frame(task);
        if (frame.isFresh()) {
            retVal = nullptr;
        }
        else if (frame->isUnwinding) {
            callDepthGuard.resumeUnwinding();
        }
        const size_t argumentCount = resolvedArgumentList ? resolvedArgumentList->size() : 0;
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                if (! startCall(task, *this, frame, callDepthGuard, isMethod, thisNode, resolvedArgumentList, scope,
                                argumentCount)) {
                    break;
                }
                [[fallthrough]];
            case BODY: {
                // The body counts its nesting afresh: the depth of calls is bounded above. The
                // caller's mark is kept in the frame (its own frames, resumed, do not set it again).
                if (frame->isCallerTooDeep) {
                    NestingGuard::resumeTooDeep();
                }
                else {
                    frame->isCallerTooDeep = NestingGuard::isTooDeep();
                }
                NestingGuard::Restart nestingRestart;
                VM::run_yielding(task, retVal, *frame->expression, frame->callScope);
                frame.returnedFrom(BODY);
                if (frame.resumePoint() != OMFunctionState::finished(BODY)) {
                    break;
                }
            }
                // A body that finished in its first entry ends the call in the same step.
                [[fallthrough]];
            case OMFunctionState::finished(BODY):
                frame.done();
                if (callDepthGuard.isUnwinding()) {
                    retVal = nullptr;
                    break;
                }
                if (! retVal) {
                    // The body failed: its script error was reported where it happened.
                    break;
                }
                // A `return` inside the function ends here.
                retVal = retVal->unwrapReturnValue();
                SANITY_CHECK(retVal);
                break;
            case BIND_METHOD_THIS:
                frame->callScope->set_yielding(task, frame->setRetVal, "this", frame->currentArgument);
                frame.returnedFrom(BIND_METHOD_THIS);
                break;
            case OMFunctionState::finished(BIND_METHOD_THIS):
                frame.goTo(NEXT_PARAMETER);
                break;

            // Parameters: entry 0 of the list is the function's own name.
            case NEXT_PARAMETER:
                nextParameter(frame, thisNode, resolvedArgumentList, argumentCount);
                break;
            case BIND_ARGUMENT:
                frame->callScope->set_yielding(task, frame->setRetVal,
                                               frame->functionSignature->getParameterList()[frame->parameterPosition],
                                               frame->currentArgument);
                frame.returnedFrom(BIND_ARGUMENT);
                break;
            case OMFunctionState::finished(BIND_ARGUMENT): {
                frame.done();
                const IOMNodePtr& setRetVal = frame->setRetVal;
                SANITY_CHECK(setRetVal);
                ++frame->parameterPosition;
                frame.goTo(NEXT_PARAMETER);
                break;
            }
            case BIND_PARAMETER:
                frame->callScope->set_yielding(task, frame->setRetVal,
                                               frame->functionSignature->getParameterList()[frame->parameterPosition],
                                               frame->currentArgument);
                frame.returnedFrom(BIND_PARAMETER);
                break;
            case OMFunctionState::finished(BIND_PARAMETER):
                ++frame->parameterPosition;
                frame.goTo(NEXT_PARAMETER);
                break;

            // Local variables live in the call scope and hide the caller's of the same name.
            case NEXT_LOCAL:
                if (frame->localVariablePosition >= frame->localVariables.size()) {
                    frame.goTo(THIS);
                    break;
                }
                frame->currentArgument = undefinedFactory();
                frame.goTo(BIND_LOCAL);
                break;
            case BIND_LOCAL:
                frame->callScope->set_yielding(task, frame->setRetVal,
                                               frame->localVariables[frame->localVariablePosition],
                                               frame->currentArgument);
                frame.returnedFrom(BIND_LOCAL);
                break;
            case OMFunctionState::finished(BIND_LOCAL): {
                frame.done();
                const IOMNodePtr& setRetVal = frame->setRetVal;
                SANITY_CHECK(setRetVal);
                ++frame->localVariablePosition;
                frame.goTo(NEXT_LOCAL);
                break;
            }

            case THIS:
                if (thisNode) {
                    frame->currentArgument = boundValue(thisNode);
                }
                else if (argumentCount > 0) {
                    frame->currentArgument = boundValue((*resolvedArgumentList)[0]);
                }
                else {
                    frame.goTo(ARGUMENTS);
                    break;
                }
                frame.goTo(BIND_THIS);
                break;
            case BIND_THIS:
                frame->callScope->set_yielding(task, frame->setRetVal, "this", frame->currentArgument);
                frame.returnedFrom(BIND_THIS);
                break;
            case OMFunctionState::finished(BIND_THIS):
                frame.goTo(ARGUMENTS);
                break;

            case ARGUMENTS:
                if (argumentCount == 0) {
                    frame.goTo(START_BODY);
                    break;
                }
                frame->argumentsArray = arrayFactory();
                SANITY_CHECK(frame->argumentsArray);
                for (const IOMNodePtr& argument : *resolvedArgumentList) {
                    frame->argumentsArray->push(boundValue(argument));
                }
                frame.goTo(BIND_ARGUMENTS);
                break;
            case BIND_ARGUMENTS:
                frame->callScope->set_yielding(task, frame->setRetVal, "arguments", frame->argumentsArray);
                frame.returnedFrom(BIND_ARGUMENTS);
                break;
            case OMFunctionState::finished(BIND_ARGUMENTS):
                frame.goTo(START_BODY);
                break;

            case START_BODY:
                // No value is made here: the body's evaluation sets retVal on its first entry.
                frame.done();
                frame.goTo(BODY);
                break;
            }
        }
        // A suspension leaves the stack, which ends the count of its calls: the call goes on
        // unwinding when it resumes, rather than going on with its body.
        if (frame.resumePoint() != OMFunctionState::DONE) {
            frame->isUnwinding = callDepthGuard.isUnwinding();
        }
    VTL_CATCH
}

bool OMStored::findFunctionAtOnce(const std::string& functionName, bool isMethod, const IOMNodePtr& thisNode,
                                  const OMScopePtr& scope, OMStoredPtr& function)
{
    bool retVal = false;
    VTL_TRY
        function = nullptr;
        if ((isMethod && thisNode) || ! scope) {
            break;
        }
        IOMNodePtr found;
        if (! scope->readVariableAtOnce(functionName, found)) {
            break;
        }
        if (! found) {
            retVal = true;
            if (scope->answersCallItself(functionName)) {
                // A host's own function: no variable, the caller's lookup with the arguments finds it.
                break;
            }
            logScriptError(Utils::stringWithFormat("access to attr %s failed", functionName.c_str()).c_str());
            break;
        }
        if (found->getType() == OMType::Error) {
            retVal = true;
            break;
        }
        function = rewrapFactory(*found);
        retVal = function != nullptr;
    VTL_CATCH
    return retVal;
}

void OMStored::functionOperation_yielding(const TaskPtr& task, IOMNodePtr& retVal, const std::string& functionName,
                                          bool isMethod, const IOMNodePtr& thisNode,
                                          const ResolvedArgumentListPtr& resolvedArgumentList,
                                          const OMScopePtr& scope)
{
    // The function is looked up in this task (a lookup of its own would make a task per call):
    // the receiver's member for a method, else the scope chain's variable.
    enum { LOOKUP_MEMBER = 1, LOOKUP_SCOPE, CALL };
    struct LocalVariableState : public virtual OMFunctionState {
        bool isFound = false;
        IOMNodePtr found;
        OMStoredPtr functionNode;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            retVal = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(scope);
                if (findFunctionAtOnce(functionName, isMethod, thisNode, scope, frame->functionNode)) {
                    if (frame->functionNode) {
                        frame.goTo(CALL);
                    } else {
                        frame.done();
                    }
                    break;
                }
                frame.goTo(isMethod && thisNode ? LOOKUP_MEMBER : LOOKUP_SCOPE);
                break;
            case LOOKUP_MEMBER:
                thisNode->accessOMNodeReadOnlyResolved_yielding(task, frame->isFound, nullptr, nullptr, functionName,
                                                                frame->found);
                frame.returnedFrom(LOOKUP_MEMBER);
                break;
            case LOOKUP_SCOPE:
                scope->accessOMNodeReadOnlyResolved_yielding(task, frame->isFound, nullptr, nullptr, functionName,
                                                             frame->found);
                frame.returnedFrom(LOOKUP_SCOPE);
                break;
            case OMFunctionState::finished(LOOKUP_MEMBER):
            case OMFunctionState::finished(LOOKUP_SCOPE): {
                const bool isMemberLookup = frame.resumePoint() == OMFunctionState::finished(LOOKUP_MEMBER);
                frame.done();
                if (! frame->isFound) {
                    logScriptError(Utils::stringWithFormat("access to attr %s failed", functionName.c_str()).c_str());
                    frame->found = nullptr;
                }
                const IOMNodePtr& found = frame->found;
                if (! found || found->getType() == OMType::Error) {
                    if (isMemberLookup) {
                        frame.goTo(LOOKUP_SCOPE);
                    }
                    break;
                }
                OMStoredPtr functionNodeOMStored = rewrapFactory(*found);
                SANITY_CHECK(functionNodeOMStored);
                frame->functionNode = functionNodeOMStored;
                frame.goTo(CALL);
                break;
            }
            case CALL:
                frame->functionNode->callNodeAsFunction_yielding(task, retVal, isMethod, thisNode,
                                                                 resolvedArgumentList, scope);
                frame.returnedFrom(CALL);
                break;
            case OMFunctionState::finished(CALL):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMStored::functionOperation_yielding(const TaskPtr& task, IOMNodePtr& retVal, Token token, bool isMethod,
                                          const IOMNodePtr& thisNode,
                                          const ResolvedArgumentListPtr& resolvedArgumentList,
                                          const OMScopePtr& scope)
{
    struct LocalVariableState : public virtual OMFunctionState {
        std::string functionName;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            retVal = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                frame->functionName = tokenToStr(token);
                const std::string& functionName = frame->functionName;
                SANITY_CHECK(! functionName.empty());
                SANITY_CHECK(scope);
                frame.goTo(1);
                break;
            }
            case 1:
                functionOperation_yielding(task, retVal, frame->functionName, isMethod, thisNode,
                                           resolvedArgumentList, scope);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

} // namespace Vtl
