// The identifier lvalue: reads and stores by name, at once or through the scopes.

#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValueHelpers.h"

namespace Vtl {

// ---------------------------------------------------------------------------------------------
// Identifier
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMExpressionLValueStr::readIdentifier(const IOMNodePtr& base, const OMScopePtr& scope) const
{
    IOMNodePtr retVal;
    VTL_TRY
        // A plain variable of plain scopes is read at once, without a task of its own.
        const bool isScopeRead = base.get() == static_cast<const IOMNode*>(scope.get());
        if (! isScopeRead || ! scope->readVariableAtOnce(fIdentifier, retVal)) {
            retVal = readElement(base, scope, false, 0, fIdentifier);
        }
        // A receiver without that member falls back to the variable of the scope chain.
        if (! retVal || retVal->getType() == OMType::Error) {
            if (! scope->readVariableAtOnce(fIdentifier, retVal)) {
                retVal = readElement(scope, nullptr, false, 0, fIdentifier);
            }
        }
        if (! retVal) {
            // A receiver that is itself a failed access has had its error: the name read from it
            // fails with it, and the statement's error is not written a second time.
            const bool isFailedReceiver = ! isScopeRead && base && base->getType() == OMType::Error;
            retVal = isFailedReceiver ? base : accessFailed(fIdentifier);
        }
    VTL_CATCH
    return retVal;
}

void OMExpressionLValueStr::accessIdentifier_yielding(const TaskPtr& task, bool& success, const IOMNodePtr& base,
                                                      const OMScopePtr& scope, AccessType accessType,
                                                      IOMNodePtr& member) const
{
    base->accessOMNodeResolved_yielding(task, success, scope, nullptr, accessType, fIdentifier, member);
}

IOMNodePtr OMExpressionLValueStr::accessFailed(const std::string& name)
{
    // The fixed text first, then the name: in a long script the failing name is found.
    OMNode::logScriptError(("cannot access identifier " + shownName(name)).c_str());
    return errorNode();
}

bool OMExpressionLValueStr::isScopeAskedAfter(const IOMNodePtr& base, const OMScopePtr& scope)
{
    return base.get() == static_cast<const IOMNode*>(scope.get());
}

bool OMExpressionLValueStr::isStoredAtOnce(const OMScope& scope, const std::string& name)
{
    return OMNode::NestingGuard::getDepth() + 2 < OMNode::maxNestingDepth() && scope.isOwnVariableStoredAtOnce(name);
}

IOMNodePtr OMExpressionLValueStr::storeAtOnce(const TaskPtr& task, const OMScopePtr& scope, const std::string& name,
                                              AccessType accessType, const IOMNodePtr& newValue)
{
    bool success = false;
    IOMNodePtr member = newValue;
    scope->accessOMNodeResolved_yielding(task, success, scope, nullptr, accessType, name, member);
    if (! success) {
        // As the steps: the scope, which is also the base here, is asked a second time.
        member = newValue;
        scope->accessOMNodeResolved_yielding(task, success, scope, nullptr, accessType, name, member);
    }
    if (! success) {
        return accessFailed(name);
    }
    return member;
}

namespace {

// The resume points of OMExpressionLValueStr::get_yielding.
enum {
    RESOLVE = 1,
    WRITE_BASE,
    WRITE_SCOPE,
    READ_MEMBER,
    CALL_BUILTIN,
    CALL_FUNCTION,
    READ_SCOPE,
    CALL_FOUND,
    TAKE_RECEIVER,
    METHOD_MEMBER,
};

} // namespace

// What a read of an identifier keeps across its suspensions.
struct OMExpressionLValueStr::GetState : public virtual OMFunctionState {
    bool resolved = false;
    bool argumentsResolved = false;
    OMExpressionLValueResolution resolution;
    IOMNodePtr base;
    bool success = false;
    bool found = false;
    IOMNodePtr member;
    ResolvedArgumentListPtr accessorArgumentList;
    // The arguments as the scope's own answer for the name gets them (made once: the scope's
    // answer may suspend).
    ResolvedArgumentListPtr scopeArgumentList;
    OMExpressionLValuePtr builtinNode;
    OMStoredPtr function;
    IOMNodePtr value;
    const std::string* memberName = nullptr;
};

namespace {

// The arguments of a call as the scope's own answer for its name gets them: as the resolution
// numbers the positions (getArgNode), the receiver of a call that is no method call first, where a
// scope that answers the call itself takes its this node, then the written arguments.
ResolvedArgumentListPtr scopeArgumentsOf(const OMExpressionLValueResolution& resolution)
{
    if (! resolution.fThisNode || resolution.fIsMethod || ! resolution.fResolvedArgumentList) {
        return resolution.fResolvedArgumentList;
    }
    ResolvedArgumentListPtr retVal = OMNode::resolvedArgumentListFactory();
    retVal->reserve(resolution.fResolvedArgumentList->size() + 1);
    retVal->push_back(resolution.fThisNode);
    retVal->insert(retVal->end(), resolution.fResolvedArgumentList->begin(), resolution.fResolvedArgumentList->end());
    return retVal;
}

} // namespace

bool OMExpressionLValueStr::startGet(ResumableFrame<GetState>& frame, const OMScopePtr& scope,
                                     ScriptPhase scriptPhase, bool isCallWithoutReceiver) const
{
    bool retVal = false;
    do {
        if (scriptPhase == ScriptPhase::PARSE) {
            frame.done();
            break;
        }
        SANITY_CHECK(scope);
        if (isCallWithoutReceiver) {
            // Its resolution is the evaluation of the arguments: done below as
            // resolve_yielding does it, without a frame of its own.
            frame.done();
            frame->resolution.fResolvedArgumentList = nullptr;
            if (! needsScope(scope)) {
                break;
            }
        }
        frame.goTo(RESOLVE);
        retVal = fUnresolvedArgumentList != nullptr;
    } while (false);
    return retVal;
}

bool OMExpressionLValueStr::takeResolution(ResumableFrame<GetState>& frame, IOMNodePtr& result,
                                           AccessType accessType, const OMScopePtr& scope,
                                           IOMNodePtr& optionalNewValue, bool isCallWithoutReceiver) const
{
    bool retVal = false;
    do {
        if (isCallWithoutReceiver) {
            frame->resolved = frame->argumentsResolved;
        }
        if (! frame->resolved) {
            frame.done();
            break;
        }
        const OMExpressionLValueResolution& resolution = frame->resolution;
        IOMNodePtr base = resolution.fThisNode;
        if (! base && ! resolution.fIsMethod) {
            base = resolution.getArgNode(0);
        }
        if (! base) {
            base = scope;
        }
        frame->base = base;
        if (! fUnresolvedArgumentList) {
            if (accessType == AccessType::GET) {
                frame.done();
                SANITY_CHECK(! optionalNewValue);
                result = readIdentifier(base, scope);
                break;
            }
            frame->member = optionalNewValue;
            frame.goTo(WRITE_BASE);
            break;
        }
        frame.goTo(READ_MEMBER);
        retVal = true;
    } while (false);
    return retVal;
}

bool OMExpressionLValueStr::takeMember(ResumableFrame<GetState>& frame, IOMNodePtr& result) const
{
    bool retVal = false;
    do {
        // The steps above may have run in this step: a failed check below must end the
        // call, not repeat the step.
        frame.done();
        const IOMNodePtr& member = frame->member;
        const OMType memberType = member ? member->getType() : OMType::Undefined;
        if (member && memberType != OMType::Function && memberType != OMType::Expression &&
            memberType != OMType::Error) {
            result = member;
            frame.done();
            break;
        }
        const OMExpressionLValueToken* builtin =
            member && memberType == OMType::Expression
                ? dynamic_cast<const OMExpressionLValueToken*>(member->getExpression().get())
                : nullptr;
        if (builtin) {
            frame->builtinNode = OMExpressionLValue::factory(fParent, builtin->getToken(),
                                                             fUnresolvedArgumentList);
            SANITY_CHECK(frame->builtinNode);
            frame->builtinNode->setArgumentList(fUnresolvedArgumentList);
            frame.goTo(CALL_BUILTIN);
            break;
        }
        frame.goTo(CALL_FUNCTION);
        retVal = true;
    } while (false);
    return retVal;
}

void OMExpressionLValueStr::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                         const OMScopePtr& scope, ScriptPhase scriptPhase,
                                         IOMNodePtr& optionalNewValue) const
{
    VTL_TRY
        const bool isCallWithoutReceiver = fUnresolvedArgumentList && ! fParent && scriptPhase == ScriptPhase::RUN;
        ResumableFrame<GetState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        runSteps(task, frame, result, accessType, scope, scriptPhase, optionalNewValue, isCallWithoutReceiver);
    VTL_CATCH
}

void OMExpressionLValueStr::callResolved_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                                                  const ResolvedArgumentListPtr& resolvedArgumentList,
                                                  bool isAllResolved, bool isAfterCall,
                                                  const IOMNodePtr& receiver, AccessType accessType) const
{
    VTL_TRY
        SANITY_CHECK(fUnresolvedArgumentList && (fParent != nullptr) == (receiver != nullptr));
        ResumableFrame<GetState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
            frame->resolution.fResolvedArgumentList = resolvedArgumentList;
            frame->argumentsResolved = isAllResolved;
            frame->base = receiver;
            // (After a call the bytecode made itself: a method call, or a name that no scope answers
            // itself, so the list goes to the scope as it is.)
            frame.goTo(isAfterCall ? READ_SCOPE : receiver ? TAKE_RECEIVER : OMFunctionState::finished(RESOLVE));
        }
        IOMNodePtr noNewValue;
        runSteps(task, frame, result, accessType, scope, ScriptPhase::RUN, noNewValue, ! receiver);
    VTL_CATCH
}

void OMExpressionLValueStr::runSteps(const TaskPtr& task, ResumableFrame<GetState>& frame, IOMNodePtr& result,
                                     AccessType accessType, const OMScopePtr& scope, ScriptPhase scriptPhase,
                                     IOMNodePtr& optionalNewValue, bool isCallWithoutReceiver) const
{
    while (frame.nextStep()) {
        switch (frame.resumePoint()) {
        case 0:
            if (! startGet(frame, scope, scriptPhase, isCallWithoutReceiver)) {
                break;
            }
            // A call's steps that finish at once run on in the same step.
            [[fallthrough]];
        case RESOLVE:
            if (isCallWithoutReceiver) {
                OMNode::resolveArgumentList_yielding(task, frame->resolution.fResolvedArgumentList, AccessType::GET,
                                                     fUnresolvedArgumentList, frame->argumentsResolved, scope,
                                                     scriptPhase);
            }
            else {
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
            }
            frame.returnedFrom(RESOLVE);
            if (frame.resumePoint() != OMFunctionState::finished(RESOLVE)) {
                break;
            }
            [[fallthrough]];
        case OMFunctionState::finished(RESOLVE):
            if (! takeResolution(frame, result, accessType, scope, optionalNewValue, isCallWithoutReceiver)) {
                break;
            }
            [[fallthrough]];
        case READ_MEMBER:
            // The arguments were evaluated once, by the resolution; the same list serves the
            // member lookup and the call.
            frame->accessorArgumentList = frame->resolution.fResolvedArgumentList;
            frame->member = nullptr;
            frame->base->accessOMNodeReadOnlyResolved_yielding(task, frame->found, scope,
                                                               frame->accessorArgumentList, fIdentifier,
                                                               frame->member);
            frame.returnedFrom(READ_MEMBER);
            if (frame.resumePoint() != OMFunctionState::finished(READ_MEMBER)) {
                break;
            }
            [[fallthrough]];
        case OMFunctionState::finished(READ_MEMBER):
            if (! takeMember(frame, result)) {
                break;
            }
            [[fallthrough]];
        case CALL_FUNCTION:
            // The function of that name: the receiver's member for a method call, else the
            // scope chain's variable. Where the lookup cannot suspend it is done here and the
            // function called from this frame.
            if (! OMStored::findFunctionAtOnce(fIdentifier, frame->resolution.fIsMethod,
                                               frame->resolution.fThisNode, scope, frame->function)) {
                OMStored::functionOperation_yielding(task, frame->value, fIdentifier, frame->resolution.fIsMethod,
                                                     frame->resolution.fThisNode,
                                                     frame->resolution.fResolvedArgumentList, scope);
                frame.returnedFrom(CALL_FUNCTION);
                break;
            }
            frame->value = nullptr;
            if (! frame->function) {
                frame.goTo(OMFunctionState::finished(CALL_FUNCTION));
                break;
            }
            frame.goTo(CALL_FOUND);
            [[fallthrough]];
        case CALL_FOUND:
            frame->function->callNodeAsFunction_yielding(task, frame->value, frame->resolution.fIsMethod,
                                                         frame->resolution.fThisNode,
                                                         frame->resolution.fResolvedArgumentList, scope);
            frame.returnedFrom(CALL_FOUND);
            if (frame.resumePoint() != OMFunctionState::finished(CALL_FOUND)) {
                break;
            }
            [[fallthrough]];
        case OMFunctionState::finished(CALL_FOUND):
        case OMFunctionState::finished(CALL_FUNCTION):
            // A call refused as too deep, and every call under which it was made, ends without
            // value at once: asking each scope of the chain for the name again would make the
            // unwinding of a runaway recursion take time in the square of its depth.
            if (frame->value || ! frame->resolution.fResolvedArgumentList || (task && task->fIsCallTooDeep)) {
                result = frame->value;
                frame.done();
                break;
            }
            frame.goTo(READ_SCOPE);
            break;
        case TAKE_RECEIVER:
            // The receiver that the caller evaluated and tested, taken as the resolution takes it.
            if (! takeReceiver(frame->base, scriptPhase, frame->resolution, frame->memberName, true)) {
                frame.done();
                break;
            }
            if (frame->memberName) {
                frame.goTo(METHOD_MEMBER);
                break;
            }
            frame->resolved = true;
            frame.goTo(OMFunctionState::finished(RESOLVE));
            break;
        case METHOD_MEMBER:
            frame->member = nullptr;
            frame->base->accessOMNodeReadOnlyResolved_yielding(task, frame->found, nullptr, nullptr,
                                                               *frame->memberName, frame->member);
            frame.returnedFrom(METHOD_MEMBER);
            break;
        case OMFunctionState::finished(METHOD_MEMBER):
            takeMethodMember(frame->found, frame->member, frame->resolution);
            frame->resolved = true;
            frame.goTo(OMFunctionState::finished(RESOLVE));
            break;
        case READ_SCOPE:
            // No function of that name: the scope's own answer for the name with these
            // arguments.
            frame->value = nullptr;
            if (! frame->scopeArgumentList) {
                frame->scopeArgumentList = scopeArgumentsOf(frame->resolution);
            }
            scope->accessOMNodeReadOnlyResolved_yielding(task, frame->found, scope, frame->scopeArgumentList,
                                                         fIdentifier, frame->value);
            frame.returnedFrom(READ_SCOPE);
            break;
        case OMFunctionState::finished(READ_SCOPE):
            result = frame->value;
            frame.done();
            break;
        case CALL_BUILTIN:
            frame->builtinNode->get_yielding(task, frame->value, accessType, scope, scriptPhase);
            frame.returnedFrom(CALL_BUILTIN);
            break;
        case OMFunctionState::finished(CALL_BUILTIN):
            if (frame->value) {
                result = frame->value;
                frame.done();
                break;
            }
            frame.goTo(CALL_FUNCTION);
            break;
        case WRITE_BASE:
            accessIdentifier_yielding(task, frame->success, frame->base, scope, accessType, frame->member);
            frame.returnedFrom(WRITE_BASE);
            break;
        case OMFunctionState::finished(WRITE_BASE):
            if (frame->success) {
                result = frame->member;
                optionalNewValue = frame->member;
                frame.done();
                break;
            }
            if (! isScopeAskedAfter(frame->base, scope)) {
                frame.done();
                result = accessFailed(fIdentifier);
                break;
            }
            frame->member = optionalNewValue;
            frame.goTo(WRITE_SCOPE);
            break;
        case WRITE_SCOPE:
            accessIdentifier_yielding(task, frame->success, scope, scope, accessType, frame->member);
            frame.returnedFrom(WRITE_SCOPE);
            break;
        case OMFunctionState::finished(WRITE_SCOPE):
            frame.done();
            if (! frame->success) {
                result = accessFailed(fIdentifier);
                break;
            }
            result = frame->member;
            optionalNewValue = frame->member;
            break;
        }
    }
}

bool OMExpressionLValueStr::scanForLocalVariables(const FunctionSignaturePtr& functionSignature,
                                                  bool& inLocalSequence) const
{
    bool retVal = true;
    VTL_TRY
        if (! inLocalSequence) {
            break;
        }
        SANITY_CHECK(functionSignature);
        functionSignature->addLocalVariable(fIdentifier);
    VTL_CATCH
    return retVal;
}

std::string OMExpressionLValueStr::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        std::string text;
        if (fParent) {
            text = writtenText(fParent);
            text += '[';
            text += Utils::enquoteString(fIdentifier, '"');
            text += ']';
        }
        else {
            text = fIdentifier;
        }
        text += argumentListToString();
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueStr::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHashValue != 0) {
            retVal = fHashValue;
            break;
        }
        SANITY_CHECK(! fIdentifier.empty());
        const uint64_t start = std::hash<std::string>()(fIdentifier);
        fHashValue = static_cast<size_t>(start + uint64_t(argumentListHash()) + 2123112u);
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueStr::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueStr* otherVariable = dynamic_cast<const OMExpressionLValueStr*>(&other);
        SANITY_CHECK(otherVariable);
        retVal = fIdentifier == otherVariable->fIdentifier && compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueStr::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        const OMExpressionLValueStr* otherVariable = dynamic_cast<const OMExpressionLValueStr*>(&other);
        SANITY_CHECK(otherVariable);
        if (fIdentifier != otherVariable->fIdentifier) {
            retVal = fIdentifier < otherVariable->fIdentifier;
            break;
        }
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

// The name a node holds when it is a plain identifier (here, where identifiers are known).
std::string OMNode::getAsIdentifier() const
{
    std::string retVal;
    VTL_TRY
        if (getType() != OMType::Expression) {
            break;
        }
        OMExpressionPtr expression = getExpression();
        SANITY_CHECK(expression);
        const OMExpressionLValueStr* identifier = dynamic_cast<const OMExpressionLValueStr*>(expression.get());
        if (! identifier || identifier->getParent()) {
            break;
        }
        retVal = identifier->getIdentifier();
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
