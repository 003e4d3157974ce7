#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

IOMNodePtr errorNode()
{
    OMStoredPtr retVal = OMStored::undefinedFactory();
    if (retVal) {
        retVal->setError();
    }
    return retVal;
}

bool needsScope(const OMScopePtr& scope)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(scope);
        if (scope->getType() != OMType::Map) {
            scope->setEmptyMap();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// What the element steps of both index forms keep: the container, the element reached, and
// whether the access (or the store into the element) succeeded.
struct IndexElementState : public virtual OMFunctionState {
    bool success = false;
    IOMNodePtr element;
    IOMNodePtr container;
};

// After the element was read or accessed: a failed access is a script error; a reached element is
// the result, and a waiting new value goes on to be stored into it at step `storeStep`.
template <typename State>
void takeElement(ResumableFrame<State>& frame, IOMNodePtr& result, const IOMNodePtr& optionalNewValue, int storeStep)
{
    if (! frame->success) {
        OMNode::logScriptError("cannot access index");
        result = errorNode();
        frame.done();
        return;
    }
    if (! frame->element) {
        frame.done();
        return;
    }
    result = frame->element;
    if (optionalNewValue) {
        frame.goTo(storeStep);
        return;
    }
    frame.done();
}

// After the new value was stored into the element: optionalNewValue names the element.
template <typename State>
void keepStoredElement(ResumableFrame<State>& frame, IOMNodePtr& optionalNewValue)
{
    frame.done();
    do {
        const bool success = frame->success;
        SANITY_CHECK(success);
        optionalNewValue = frame->element;
    } while (false);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Resolution record
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMExpressionLValueResolution::getArgNode(size_t i) const
{
    IOMNodePtr retVal;
    VTL_TRY
        size_t position = i;
        if (! fIsMethod && fThisNode) {
            if (i == 0) {
                retVal = fThisNode;
                break;
            }
            position = i - 1;
        }
        if (! fResolvedArgumentList) {
            break;
        }
        if (position >= fResolvedArgumentList->size()) {
            retVal = OMStored::undefinedFactory();
            break;
        }
        retVal = (*fResolvedArgumentList)[position];
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueResolution::getArgumentCount() const
{
    size_t count = fResolvedArgumentList ? fResolvedArgumentList->size() : 0;
    if (fThisNode && ! fIsMethod) {
        ++count;
    }
    return count;
}

void OMExpressionLValueResolution::setThisNode(const IOMNodePtr& thisNode)
{
    VTL_TRY
        SANITY_CHECK(thisNode);
        fThisNode = thisNode;
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// Factories
// ---------------------------------------------------------------------------------------------

OMExpressionLValuePtr OMExpressionLValue::factory(const IOMNodePtr& parent, const UnresolvedArgumentListPtr& arguments)
{
    return OMExpressionLValueCall::make(parent, arguments);
}

OMExpressionLValuePtr OMExpressionLValue::factory(const IOMNodePtr& parent, size_t index,
                                                  const UnresolvedArgumentListPtr& arguments)
{
    return OMExpressionLValueIndex::make(parent, index, arguments);
}

OMExpressionLValuePtr OMExpressionLValue::factory(const IOMNodePtr& parent, IOMNodePtr indexExpression,
                                                  const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        SANITY_CHECK(indexExpression);
        retVal = OMExpressionLValueIndexByExpression::make(parent, indexExpression, arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValuePtr OMExpressionLValue::factory(const IOMNodePtr& parent, const std::string& identifier,
                                                  const UnresolvedArgumentListPtr& arguments)
{
    return OMExpressionLValueStr::make(parent, identifier, arguments);
}

OMExpressionLValuePtr OMExpressionLValue::factory(const IOMNodePtr& parent, Token token,
                                                  const UnresolvedArgumentListPtr& arguments)
{
    return OMExpressionLValueToken::make(parent, token, arguments);
}

OMExpressionLValuePtr OMExpressionLValueCall::make(const IOMNodePtr& parent, const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionLValueCall>(ConstructionKey(), parent, arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValuePtr OMExpressionLValueIndex::make(const IOMNodePtr& parent, size_t index,
                                                    const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionLValueIndex>(ConstructionKey(), parent, index, arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValuePtr OMExpressionLValueIndexByExpression::make(const IOMNodePtr& parent,
                                                                const IOMNodePtr& indexExpression,
                                                                const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionLValueIndexByExpression>(ConstructionKey(), parent, indexExpression,
                                                                       arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValuePtr OMExpressionLValueToken::make(const IOMNodePtr& parent, Token token,
                                                    const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionLValueToken>(ConstructionKey(), parent, token, arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValuePtr OMExpressionLValueStr::make(const IOMNodePtr& parent, const std::string& identifier,
                                                  const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionLValueStr>(ConstructionKey(), parent, identifier, arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValue::~OMExpressionLValue() = default;
OMExpressionLValueCall::~OMExpressionLValueCall() = default;
OMExpressionLValueIndex::~OMExpressionLValueIndex() = default;
OMExpressionLValueIndexByExpression::~OMExpressionLValueIndexByExpression() = default;
OMExpressionLValueToken::~OMExpressionLValueToken() = default;
OMExpressionLValueStr::~OMExpressionLValueStr() = default;

// ---------------------------------------------------------------------------------------------
// Common operations
// ---------------------------------------------------------------------------------------------

bool OMExpressionLValue::setArgumentList(const UnresolvedArgumentListPtr& unresolvedArgumentList)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(unresolvedArgumentList);
        fUnresolvedArgumentList = unresolvedArgumentList;
        retVal = true;
    VTL_CATCH
    return retVal;
}

void OMExpressionLValue::resolve_yielding(const TaskPtr& task, bool& resolved, AccessType accessType,
                                          const OMScopePtr& scope, ScriptPhase scriptPhase,
                                          OMExpressionLValueResolution& resolution) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool argumentsResolved = false;
        IOMNodePtr parentValue;
        bool found = false;
        IOMNodePtr member;
        const OMExpressionLValueStr* identifierNode = nullptr;
    };
    VTL_TRY
        // Without receiver and arguments there is nothing to evaluate: the steps below finish at
        // once, so they run here without a frame.
        if (! fParent && ! fUnresolvedArgumentList && scriptPhase == ScriptPhase::RUN && task &&
            ! ResumableFrame<LocalVariableState>::isWaiting(*task)) {
            resolved = false;
            resolution.fResolvedArgumentList = nullptr;
            resolved = needsScope(scope) && ! isBuiltinFunctionToken();
            break;
        }
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            resolved = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                resolution.fResolvedArgumentList = nullptr;
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                if (! needsScope(scope)) {
                    break;
                }
                if (! fParent && ! fUnresolvedArgumentList && isBuiltinFunctionToken()) {
                    frame.done();
                    break;
                }
                frame.goTo(1);
                break;
            case 1:
                OMNode::resolveArgumentList_yielding(task, resolution.fResolvedArgumentList, AccessType::GET,
                                                     fUnresolvedArgumentList, frame->argumentsResolved, scope,
                                                     scriptPhase);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                if (! frame->argumentsResolved) {
                    frame.done();
                    break;
                }
                if (! fParent) {
                    resolved = true;
                    frame.done();
                    break;
                }
                frame.goTo(2);
                break;
            case 2:
                OMNode::getResolvedNode_yielding(task, frame->parentValue, accessType, fParent, scope, scriptPhase,
                                                 HandleReturnValue::UNWRAP);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2): {
                const IOMNodePtr& parent = frame->parentValue;
                SANITY_CHECK(parent);
                if (! parent->isResolved(scriptPhase)) {
                    frame.done();
                    break;
                }
                resolution.setThisNode(parent);
                // A named member that holds a script function makes a method call.
                if (fUnresolvedArgumentList && parent->getType() == OMType::Map) {
                    frame->identifierNode = dynamic_cast<const OMExpressionLValueStr*>(this);
                }
                if (frame->identifierNode && parent->containsKey(frame->identifierNode->getIdentifier())) {
                    frame.goTo(3);
                    break;
                }
                resolved = true;
                frame.done();
                break;
            }
            case 3:
                frame->member = nullptr;
                frame->parentValue->accessOMNodeReadOnlyResolved_yielding(
                    task, frame->found, nullptr, nullptr, frame->identifierNode->getIdentifier(), frame->member);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(3):
                if (frame->found && frame->member && frame->member->getType() == OMType::Function) {
                    resolution.setIsMethod(true);
                }
                resolved = true;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMExpressionLValue::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                      const OMScopePtr& scope, ScriptPhase scriptPhase) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodePtr droppedNewValue;
    };
    VTL_TRY
        // An identifier writes the new-value slot only as its last step and reads it only while
        // nothing has written it, so a slot of this call serves as well as one kept in a frame:
        // the identifier's own frame is then the only one.
        if (getExpressionType() == EXPRESSION_TYPE_LVALUE_LAST) {
            IOMNodePtr droppedNewValue;
            get_yielding(task, result, accessType, scope, scriptPhase, droppedNewValue);
            break;
        }
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                get_yielding(task, result, accessType, scope, scriptPhase, frame->droppedNewValue);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMExpressionLValue::set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                                      ScriptPhase scriptPhase)
{
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodePtr targetedNode;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                get_yielding(task, frame->targetedNode, AccessType::GET_CREATE, scope, scriptPhase, value);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                frame.done();
                const IOMNodePtr& targetedNode = frame->targetedNode;
                SANITY_CHECK(targetedNode);
                value = targetedNode;
                success = true;
                break;
            }
            }
        }
    VTL_CATCH
}

bool OMExpressionLValue::scanForLocalVariables(const FunctionSignaturePtr& functionSignature,
                                               bool& inLocalSequence) const
{
    inLocalSequence = false;
    return true;
}

std::string OMExpressionLValue::argumentListToString() const
{
    std::string retVal;
    VTL_TRY
        if (! fUnresolvedArgumentList) {
            break;
        }
        std::string text = "(";
        bool isFirst = true;
        for (const IOMNodePtr& argument : *fUnresolvedArgumentList) {
            if (! isFirst) {
                text += ", ";
            }
            isFirst = false;
            text += writtenText(argument);
        }
        text += ')';
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

std::string OMExpressionLValue::writtenText(const IOMNodePtr& node)
{
    std::string retVal;
    VTL_TRY
        if (! node) {
            break;
        }
        // As written: a name prints bare (a.b, not "a".b); a value as its literal.
        if (node->getType() == OMType::Expression) {
            OMExpressionPtr expression = node->getExpression();
            SANITY_CHECK(expression);
            retVal = expression->toString();
            break;
        }
        retVal = node->toString();
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValue::argumentListHash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (! fUnresolvedArgumentList) {
            break;
        }
        uint64_t sum = 0;
        for (const IOMNodePtr& argument : *fUnresolvedArgumentList) {
            if (argument) {
                sum += argument->hash();
            }
        }
        retVal = static_cast<size_t>(sum);
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValue::compareArgumentListEqual(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const OMExpressionLValue* otherVariable = dynamic_cast<const OMExpressionLValue*>(&other);
        SANITY_CHECK(otherVariable);
        const UnresolvedArgumentListPtr& list = fUnresolvedArgumentList;
        const UnresolvedArgumentListPtr& otherList = otherVariable->fUnresolvedArgumentList;
        if (! list || ! otherList) {
            retVal = ! list && ! otherList;
            break;
        }
        retVal = *list == *otherList;
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValue::compareArgumentListLess(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const OMExpressionLValue* otherVariable = dynamic_cast<const OMExpressionLValue*>(&other);
        SANITY_CHECK(otherVariable);
        const UnresolvedArgumentListPtr& list = fUnresolvedArgumentList;
        const UnresolvedArgumentListPtr& otherList = otherVariable->fUnresolvedArgumentList;
        if (! list) {
            break;
        }
        if (! otherList) {
            retVal = true;
            break;
        }
        const std::less<const IOMNode*> less;
        const size_t count = std::min(list->size(), otherList->size());
        bool isDecided = false;
        for (size_t i = 0; i < count && ! isDecided; ++i) {
            const IOMNode* node = (*list)[i].get();
            const IOMNode* otherNode = (*otherList)[i].get();
            if (node != otherNode) {
                retVal = less(node, otherNode);
                isDecided = true;
            }
        }
        if (! isDecided) {
            retVal = list->size() < otherList->size();
        }
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValue::readElement(const IOMNodePtr& container, const OMScopePtr& scope, bool isPosition,
                                           size_t position, const std::string& key)
{
    IOMNodePtr retVal;
    VTL_TRY
        IOMNodePtr element;
        const bool isFound = isPosition ? container->accessOMNodeReadOnlyResolved(scope, nullptr, position, element)
                                        : container->accessOMNodeReadOnlyResolved(scope, nullptr, key, element);
        if (isFound) {
            retVal = element;
        }
    VTL_CATCH
    return retVal;
}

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
            OMNode::logScriptError("cannot access identifier");
            retVal = errorNode();
        }
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueStr::isStoredAtOnce(const OMScope& scope, const std::string& name)
{
    return OMNode::NestingGuard::getDepth() + 2 < OMNode::MAX_NESTING_DEPTH && scope.isOwnVariableStoredAtOnce(name);
}

bool OMExpressionLValueStr::canGetAtOnce(const OMScope& scope, AccessType accessType, unsigned depth) const
{
    if (fParent || fUnresolvedArgumentList) {
        return false;
    }
    if (accessType == AccessType::GET_CREATE) {
        return isStoredAtOnce(scope, fIdentifier);
    }
    IOMNodePtr variable;
    return accessType == AccessType::GET && scope.readVariableAtOnce(fIdentifier, variable) && variable;
}

bool OMExpressionLValueStr::isScalarReadAtOnce(const OMScope& scope) const
{
    // At-once work never stores a shared value into a variable, so a scalar read now stays one.
    IOMNodePtr variable;
    return ! fParent && ! fUnresolvedArgumentList && scope.readVariableAtOnce(fIdentifier, variable) && variable &&
           ! OMExpressionBinary::isSharedOnAssignment(*variable);
}

bool OMExpressionLValueStr::getAtOnce(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                      const OMScopePtr& scope) const
{
    result = nullptr;
    if (accessType == AccessType::GET) {
        result = readIdentifier(scope, scope);
        return true;
    }
    // The steps' lookup for writing: the scope's store of no new value hands back the variable.
    result = storeAtOnce(task, scope, fIdentifier, accessType, nullptr);
    return true;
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
        OMNode::logScriptError("cannot access identifier");
        return errorNode();
    }
    return member;
}

void OMExpressionLValueStr::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                         const OMScopePtr& scope, ScriptPhase scriptPhase,
                                         IOMNodePtr& optionalNewValue) const
{
    enum {
        RESOLVE = 1,
        WRITE_BASE,
        WRITE_SCOPE,
        READ_MEMBER,
        CALL_BUILTIN,
        CALL_FUNCTION,
        READ_SCOPE,
        CALL_FOUND,
    };
    struct LocalVariableState : public virtual OMFunctionState {
        bool resolved = false;
        bool argumentsResolved = false;
        OMExpressionLValueResolution resolution;
        IOMNodePtr base;
        bool success = false;
        bool found = false;
        IOMNodePtr member;
        ResolvedArgumentListPtr accessorArgumentList;
        OMExpressionLValuePtr builtinNode;
        OMStoredPtr function;
        IOMNodePtr value;
    };
    VTL_TRY
        const bool isCallWithoutReceiver = fUnresolvedArgumentList && ! fParent && scriptPhase == ScriptPhase::RUN;
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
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
                if (! fUnresolvedArgumentList) {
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
            case OMFunctionState::finished(RESOLVE): {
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
            case OMFunctionState::finished(READ_MEMBER): {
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
                if (frame->value || ! frame->resolution.fResolvedArgumentList) {
                    result = frame->value;
                    frame.done();
                    break;
                }
                frame.goTo(READ_SCOPE);
                break;
            case READ_SCOPE:
                // No function of that name: the scope's own answer for the name with these
                // arguments.
                frame->value = nullptr;
                scope->accessOMNodeReadOnlyResolved_yielding(task, frame->found, scope,
                                                             frame->resolution.fResolvedArgumentList, fIdentifier,
                                                             frame->value);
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
                frame->base->accessOMNodeResolved_yielding(task, frame->success, scope, nullptr, accessType,
                                                           fIdentifier, frame->member);
                frame.returnedFrom(WRITE_BASE);
                break;
            case OMFunctionState::finished(WRITE_BASE):
                if (frame->success) {
                    result = frame->member;
                    optionalNewValue = frame->member;
                    frame.done();
                    break;
                }
                frame->member = optionalNewValue;
                frame.goTo(WRITE_SCOPE);
                break;
            case WRITE_SCOPE:
                scope->accessOMNodeResolved_yielding(task, frame->success, scope, nullptr, accessType, fIdentifier,
                                                     frame->member);
                frame.returnedFrom(WRITE_SCOPE);
                break;
            case OMFunctionState::finished(WRITE_SCOPE):
                frame.done();
                if (! frame->success) {
                    OMNode::logScriptError("cannot access identifier");
                    result = errorNode();
                    break;
                }
                result = frame->member;
                optionalNewValue = frame->member;
                break;
            }
        }
    VTL_CATCH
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

// ---------------------------------------------------------------------------------------------
// Constant index
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueIndex::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                           const OMScopePtr& scope, ScriptPhase scriptPhase,
                                           IOMNodePtr& optionalNewValue) const
{
    enum { RESOLVE = 1, ACCESS, STORE };
    struct LocalVariableState : public IndexElementState {
        bool resolved = false;
        OMExpressionLValueResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(fParent);
                SANITY_CHECK(scope);
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE): {
                if (! frame->resolved) {
                    frame.done();
                    break;
                }
                IOMNodePtr container = frame->resolution.getArgNode(0);
                frame->container = container ? container : IOMNodePtr(scope);
                if (accessType != AccessType::GET) {
                    frame->element = nullptr;
                    frame.goTo(ACCESS);
                    break;
                }
                frame->element = readElement(frame->container, scope, true, fIndex, std::string());
                frame->success = frame->element != nullptr;
                takeElement(frame, result, optionalNewValue, STORE);
                break;
            }
            case ACCESS:
                frame->container->accessOMNodeUnresolved_yielding(task, frame->success, scope, fUnresolvedArgumentList,
                                                                  accessType, fIndex, frame->element);
                frame.returnedFrom(ACCESS);
                break;
            case OMFunctionState::finished(ACCESS):
                takeElement(frame, result, optionalNewValue, STORE);
                break;
            case STORE:
                frame->element->setAndAccess_yielding(task, frame->success, optionalNewValue);
                frame.returnedFrom(STORE);
                break;
            case OMFunctionState::finished(STORE):
                keepStoredElement(frame, optionalNewValue);
                break;
            }
        }
    VTL_CATCH
}

std::string OMExpressionLValueIndex::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(fParent);
        std::string text = writtenText(fParent);
        text += '[';
        text += std::to_string(fIndex);
        text += ']';
        text += argumentListToString();
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueIndex::hash() const
{
    if (fHashValue == 0) {
        fHashValue = static_cast<size_t>(uint64_t(fIndex) * 7u + uint64_t(argumentListHash()) + 1112222233u);
    }
    return fHashValue;
}

bool OMExpressionLValueIndex::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueIndex* otherVariable = dynamic_cast<const OMExpressionLValueIndex*>(&other);
        SANITY_CHECK(otherVariable);
        retVal = fIndex == otherVariable->fIndex && compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueIndex::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        const OMExpressionLValueIndex* otherVariable = dynamic_cast<const OMExpressionLValueIndex*>(&other);
        SANITY_CHECK(otherVariable);
        if (fIndex != otherVariable->fIndex) {
            retVal = fIndex < otherVariable->fIndex;
            break;
        }
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Computed index
// ---------------------------------------------------------------------------------------------

bool OMExpressionLValueIndexByExpression::canGetAtOnce(const OMScope& scope, AccessType accessType,
                                                       unsigned depth) const
{
    // The element read of a value of the plain class is immediate (a value of another class may
    // run a task of its own for it). At-once work stores only scalars of that class, so the
    // variable's value stays one.
    if (accessType != AccessType::GET || fUnresolvedArgumentList || ! fParent ||
        fParent->getType() != OMType::Expression) {
        return false;
    }
    const OMExpressionPtr parent = fParent->getExpression();
    const std::string* name = parent ? parent->getPlainIdentifier() : nullptr;
    IOMNodePtr container;
    return name && scope.readVariableAtOnce(*name, container) && container &&
           typeid(*container) == typeid(OMStored) && canResolveAtOnce(fIndexExpression, scope, accessType, depth);
}

bool OMExpressionLValueIndexByExpression::isScalarReadAtOnce(const OMScope& scope) const
{
    // At-once work stores only scalars, into variables and members alike, so a container that
    // holds only scalars keeps doing so, and a variable that stops holding it holds a scalar,
    // whose element read is a scalar or an error value: the answer stays true while it runs.
    const OMExpressionPtr parent = fParent && fParent->getType() == OMType::Expression ? fParent->getExpression()
                                                                                        : nullptr;
    const std::string* name = parent ? parent->getPlainIdentifier() : nullptr;
    IOMNodePtr container;
    if (! name || ! scope.readVariableAtOnce(*name, container) || ! container ||
        typeid(*container) != typeid(OMStored) || ! OMExpression::isScalarReadAtOnce(fIndexExpression, scope)) {
        return false;
    }
    const OMStored* stored = container->asStored();
    return stored && stored->isRecordedAllScalars();
}

bool OMExpressionLValueIndexByExpression::getAtOnce(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                                    const OMScopePtr& scope) const
{
    // The steps of resolve_yielding and get_yielding for a read, in their order.
    result = nullptr;
    IOMNodePtr container;
    resolveAtOnce(task, fParent, scope, accessType, HandleReturnValue::UNWRAP, container);
    if (! container->isResolved(ScriptPhase::RUN)) {
        return true;
    }
    IOMNodePtr indexValue;
    resolveAtOnce(task, fIndexExpression, scope, accessType, HandleReturnValue::UNWRAP, indexValue);
    bool isPosition = false;
    size_t position = 0;
    std::string key;
    if (indexValue->getType() == OMType::Int) {
        const OMInt i = indexValue->getInt();
        isPosition = i >= 0;
        position = i >= 0 ? static_cast<size_t>(i) : 0;
    }
    else {
        key = indexValue->getAsString();
    }
    result = readElement(container, scope, isPosition, position, key);
    if (! result) {
        OMNode::logScriptError("cannot access index");
        result = errorNode();
    }
    return true;
}

void OMExpressionLValueIndexByExpression::get_yielding(const TaskPtr& task, IOMNodePtr& result,
                                                       AccessType accessType, const OMScopePtr& scope,
                                                       ScriptPhase scriptPhase, IOMNodePtr& optionalNewValue) const
{
    enum { RESOLVE = 1, INDEX, ACCESS, STORE };
    struct LocalVariableState : public IndexElementState {
        IOMNodePtr indexValue;
        bool isPosition = false;
        size_t position = 0;
        std::string key;
        bool resolved = false;
        OMExpressionLValueResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(fParent);
                SANITY_CHECK(scope);
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE): {
                if (! frame->resolved) {
                    frame.done();
                    break;
                }
                IOMNodePtr container = frame->resolution.getArgNode(0);
                frame->container = container ? container : IOMNodePtr(scope);
                frame.goTo(INDEX);
                break;
            }
            case INDEX:
                OMNode::getResolvedNode_yielding(task, frame->indexValue, accessType, fIndexExpression, scope,
                                                 scriptPhase, HandleReturnValue::UNWRAP);
                frame.returnedFrom(INDEX);
                break;
            case OMFunctionState::finished(INDEX): {
                const IOMNodePtr& indexValue = frame->indexValue;
                if (! indexValue) {
                    frame.done();
                    break;
                }
                if (indexValue->getType() == OMType::Int) {
                    const OMInt i = indexValue->getInt();
                    frame->isPosition = i >= 0;
                    frame->position = i >= 0 ? static_cast<size_t>(i) : 0;
                }
                else {
                    frame->key = indexValue->getAsString();
                }
                if (accessType != AccessType::GET) {
                    frame->element = nullptr;
                    frame.goTo(ACCESS);
                    break;
                }
                frame->element = readElement(frame->container, scope, frame->isPosition, frame->position, frame->key);
                frame->success = frame->element != nullptr;
                takeElement(frame, result, optionalNewValue, STORE);
                break;
            }
            case ACCESS:
                if (frame->isPosition) {
                    frame->container->accessOMNodeUnresolved_yielding(task, frame->success, scope,
                                                                      fUnresolvedArgumentList, accessType,
                                                                      frame->position, frame->element);
                }
                else {
                    frame->container->accessOMNodeUnresolved_yielding(task, frame->success, scope,
                                                                      fUnresolvedArgumentList, accessType, frame->key,
                                                                      frame->element);
                }
                frame.returnedFrom(ACCESS);
                break;
            case OMFunctionState::finished(ACCESS):
                takeElement(frame, result, optionalNewValue, STORE);
                break;
            case STORE:
                frame->element->setAndAccess_yielding(task, frame->success, optionalNewValue);
                frame.returnedFrom(STORE);
                break;
            case OMFunctionState::finished(STORE):
                keepStoredElement(frame, optionalNewValue);
                break;
            }
        }
    VTL_CATCH
}

std::string OMExpressionLValueIndexByExpression::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(fParent);
        SANITY_CHECK(fIndexExpression);
        std::string text = writtenText(fParent);
        text += '[';
        text += writtenText(fIndexExpression);
        text += ']';
        text += argumentListToString();
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueIndexByExpression::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHashValue == 0) {
            SANITY_CHECK(fIndexExpression);
            fHashValue = static_cast<size_t>(uint64_t(fIndexExpression->hash()) * 11u + uint64_t(argumentListHash()) +
                                             3443422u);
        }
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueIndexByExpression::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueIndexByExpression* otherVariable =
            dynamic_cast<const OMExpressionLValueIndexByExpression*>(&other);
        SANITY_CHECK(otherVariable);
        retVal = fIndexExpression == otherVariable->fIndexExpression && compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueIndexByExpression::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        const OMExpressionLValueIndexByExpression* otherVariable =
            dynamic_cast<const OMExpressionLValueIndexByExpression*>(&other);
        SANITY_CHECK(otherVariable);
        if (fIndexExpression != otherVariable->fIndexExpression) {
            retVal = std::less<const IOMNode*>()(fIndexExpression.get(), otherVariable->fIndexExpression.get());
            break;
        }
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Call of a computed function value
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueCall::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                          const OMScopePtr& scope, ScriptPhase scriptPhase,
                                          IOMNodePtr& optionalNewValue) const
{
    enum { RESOLVE = 1, CALL, STORE };
    struct LocalVariableState : public virtual OMFunctionState {
        bool resolved = false;
        OMExpressionLValueResolution resolution;
        bool success = false;
        IOMNodePtr callee;
        OMStoredPtr calleeStored;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(fParent);
                SANITY_CHECK(fUnresolvedArgumentList);
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE): {
                frame.done();
                if (! frame->resolved) {
                    break;
                }
                const OMExpressionLValueResolution& resolution = frame->resolution;
                frame->callee = resolution.getArgNode(0);
                // Calling a value that is not a function yields the value itself.
                if (! frame->callee || frame->callee->getType() != OMType::Function) {
                    result = frame->callee;
                    break;
                }
                SANITY_CHECK(resolution.fResolvedArgumentList);
                OMStoredPtr thisNodeOMStored = OMStored::rewrapFactory(*frame->callee);
                SANITY_CHECK(thisNodeOMStored);
                frame->calleeStored = thisNodeOMStored;
                frame.goTo(CALL);
                break;
            }
            case CALL:
                frame->calleeStored->callNodeAsFunction_yielding(task, result, false, nullptr,
                                                                 frame->resolution.fResolvedArgumentList, scope);
                frame.returnedFrom(CALL);
                break;
            case OMFunctionState::finished(CALL):
                frame.done();
                if (! optionalNewValue) {
                    break;
                }
                // A call without value has nowhere to take the value: the assignment fails.
                if (! result) {
                    OMNode::logScriptError("cannot assign to a call without value");
                    break;
                }
                frame.goTo(STORE);
                break;
            case STORE:
                result->setAndAccess_yielding(task, frame->success, optionalNewValue);
                frame.returnedFrom(STORE);
                break;
            case OMFunctionState::finished(STORE): {
                frame.done();
                const bool success = frame->success;
                SANITY_CHECK(success);
                optionalNewValue = result;
                break;
            }
            }
        }
    VTL_CATCH
}

std::string OMExpressionLValueCall::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(fParent);
        std::string text = writtenText(fParent);
        text += argumentListToString();
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueCall::hash() const
{
    if (fHashValue == 0) {
        fHashValue = static_cast<size_t>(1632612u + uint64_t(argumentListHash()) + 1112222233u);
    }
    return fHashValue;
}

bool OMExpressionLValueCall::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueCall* otherVariable = dynamic_cast<const OMExpressionLValueCall*>(&other);
        SANITY_CHECK(otherVariable);
        retVal = compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueCall::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        SANITY_CHECK(dynamic_cast<const OMExpressionLValueCall*>(&other));
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Built-in call
// ---------------------------------------------------------------------------------------------

namespace {

// The keywords, no token and the numbers without text name no built-in function.
bool namesBuiltin(Token token)
{
    switch (token) {
    case Token::_break:
    case Token::_debugger:
    case Token::_do:
    case Token::_else:
    case Token::_false:
    case Token::_for:
    case Token::_function:
    case Token::_if:
    case Token::_NaN:
    case Token::_null:
    case Token::_return:
    case Token::_true:
    case Token::_typeof:
    case Token::_undefined:
    case Token::_var:
    case Token::_while:
    case Token::_none:
        return false;
    default:
        return ! OMStored::tokenToStr(token).empty();
    }
}

} // namespace

void OMExpressionLValueToken::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                           const OMScopePtr& scope, ScriptPhase scriptPhase,
                                           IOMNodePtr& optionalNewValue) const
{
    enum { RESOLVE = 1, BUILTIN = 2 };
    struct LocalVariableState : public virtual OMFunctionState {
        bool resolved = false;
        OMExpressionLValueResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // A built-in call is never folded at parse time.
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE):
                frame.done();
                if (! frame->resolved) {
                    break;
                }
                // A member written without parentheses on a Map that holds that key reads the
                // member, so that data keys named like built-ins stay readable (m.keys, data.exit).
                if (! fUnresolvedArgumentList && ! optionalNewValue && fParent && frame->resolution.fThisNode &&
                    frame->resolution.fThisNode->getType() == OMType::Map && namesBuiltin(fToken)) {
                    const std::string key = OMStored::tokenToStr(fToken);
                    if (frame->resolution.fThisNode->containsKey(key)) {
                        result = readElement(frame->resolution.fThisNode, scope, false, 0, key);
                        break;
                    }
                }
                // A plain built-in runs within this step; a yielding one is awaited, and since the
                // token is fixed the same built-in is called again on every resumption.
                switch (fToken) {
                case Token::_abs:
                    result = ftn_abs(accessType, scope, frame->resolution);
                    break;
                case Token::_base64decode:
                    result = ftn_base64decode(accessType, scope, frame->resolution);
                    break;
                case Token::_base64encode:
                    result = ftn_base64encode(accessType, scope, frame->resolution);
                    break;
                case Token::_createSelfSignedCodeSignCertificate:
                    result = ftn_createSelfSignedCodeSignCertificate(accessType, scope, frame->resolution);
                    break;
                case Token::_decrypt:
                    result = ftn_decrypt(accessType, scope, frame->resolution);
                    break;
                case Token::_dirCreate:
                    result = ftn_dirCreate(accessType, scope, frame->resolution);
                    break;
                case Token::_dirDelete:
                    result = ftn_dirDelete(accessType, scope, frame->resolution);
                    break;
                case Token::_dirExists:
                    result = ftn_dirExists(accessType, scope, frame->resolution);
                    break;
                case Token::_dirScan:
                    result = ftn_dirScan(accessType, scope, frame->resolution);
                    break;
                case Token::_encrypt:
                    result = ftn_encrypt(accessType, scope, frame->resolution);
                    break;
                case Token::_enquote:
                    result = ftn_enquote(accessType, scope, frame->resolution);
                    break;
                case Token::_fileClose:
                    result = ftn_fileClose(accessType, scope, frame->resolution);
                    break;
                case Token::_fileDelete:
                    result = ftn_fileDelete(accessType, scope, frame->resolution);
                    break;
                case Token::_fileExists:
                    result = ftn_fileExists(accessType, scope, frame->resolution);
                    break;
                case Token::_fileOpen:
                    result = ftn_fileOpen(accessType, scope, frame->resolution);
                    break;
                case Token::_fileRead:
                    result = ftn_fileRead(accessType, scope, frame->resolution);
                    break;
                case Token::_fileWrite:
                    result = ftn_fileWrite(accessType, scope, frame->resolution);
                    break;
                case Token::_getEnv:
                    result = ftn_getEnv(accessType, scope, frame->resolution);
                    break;
                case Token::_indexOf:
                    result = ftn_indexOf(accessType, scope, frame->resolution);
                    break;
                case Token::_isNaN:
                    result = ftn_isNaN(accessType, scope, frame->resolution);
                    break;
                case Token::_keys:
                    result = ftn_keys(accessType, scope, frame->resolution);
                    break;
                case Token::_logError:
                    result = ftn_logError(accessType, scope, frame->resolution);
                    break;
                case Token::_logMessage:
                    result = ftn_logMessage(accessType, scope, frame->resolution);
                    break;
                case Token::_logNote:
                    result = ftn_logNote(accessType, scope, frame->resolution);
                    break;
                case Token::_logTrace:
                    result = ftn_logTrace(accessType, scope, frame->resolution);
                    break;
                case Token::_logWarning:
                    result = ftn_logWarning(accessType, scope, frame->resolution);
                    break;
                case Token::_parentPath:
                    result = ftn_parentPath(accessType, scope, frame->resolution);
                    break;
                case Token::_parseFloat:
                    result = ftn_parseFloat(accessType, scope, frame->resolution);
                    break;
                case Token::_parseInt:
                    result = ftn_parseInt(accessType, scope, frame->resolution);
                    break;
                case Token::_pathSegmentFromLeft:
                    result = ftn_pathSegmentFromLeft(accessType, scope, frame->resolution);
                    break;
                case Token::_pathSegmentFromRight:
                    result = ftn_pathSegmentFromRight(accessType, scope, frame->resolution);
                    break;
                case Token::_pop:
                    result = ftn_pop(accessType, scope, frame->resolution);
                    break;
                case Token::_push:
                    result = ftn_push(accessType, scope, frame->resolution);
                    break;
                case Token::_quit:
                    result = ftn_quit(accessType, scope, frame->resolution);
                    break;
                case Token::_readFile:
                    result = ftn_readFile(accessType, scope, frame->resolution);
                    break;
                case Token::_scriptFilePath:
                    result = ftn_scriptFilePath(accessType, scope, frame->resolution);
                    break;
                case Token::_setDataRequestCallBack:
                    result = ftn_setDataRequestCallBack(accessType, scope, frame->resolution);
                    break;
                case Token::_size:
                    result = ftn_size(accessType, scope, frame->resolution);
                    break;
                case Token::_sqr:
                    result = ftn_sqr(accessType, scope, frame->resolution);
                    break;
                case Token::_sqrt:
                    result = ftn_sqrt(accessType, scope, frame->resolution);
                    break;
                case Token::_stringify:
                    result = ftn_stringify(accessType, scope, frame->resolution);
                    break;
                case Token::_substr:
                    result = ftn_substr(accessType, scope, frame->resolution);
                    break;
                case Token::_sysInfo:
                    result = ftn_sysInfo(accessType, scope, frame->resolution);
                    break;
                case Token::_toLowerCase:
                    result = ftn_toLowerCase(accessType, scope, frame->resolution);
                    break;
                case Token::_toString:
                    result = ftn_toString(accessType, scope, frame->resolution);
                    break;
                case Token::_toUpperCase:
                    result = ftn_toUpperCase(accessType, scope, frame->resolution);
                    break;
                case Token::_writeFile:
                    result = ftn_writeFile(accessType, scope, frame->resolution);
                    break;
                case Token::_eval:
                case Token::_evalScript:
                case Token::_exit:
                case Token::_length:
                case Token::_sendData:
                case Token::_stdErr:
                case Token::_stdIn:
                case Token::_stdOut:
                case Token::_yield:
                case Token::_parseScript:
                case Token::_output:
                case Token::_reference:
                    frame.goTo(BUILTIN);
                    break;
                default:
                    // The keywords, no token, the numbers without text and every number above the
                    // table.
                    LOG_ERROR("unexpected token");
                    break;
                }
                break;
            case BUILTIN:
                switch (fToken) {
                case Token::_eval:
                    ftn_eval_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_evalScript:
                    ftn_evalScript_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_exit:
                    ftn_exit_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_length:
                    ftn_length_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_sendData:
                    ftn_sendData_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_stdErr:
                    ftn_stdErr_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_stdIn:
                    ftn_stdIn_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_stdOut:
                    ftn_stdOut_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_yield:
                    ftn_yield_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_parseScript:
                    ftn_parseScript_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_output:
                    ftn_output_yielding(task, result, accessType, scope, frame->resolution, nullptr);
                    break;
                case Token::_reference:
                    ftn_reference_yielding(task, result, accessType, scope, frame->resolution, optionalNewValue);
                    break;
                default:
                    break;
                }
                frame.returnedFrom(BUILTIN);
                break;
            case OMFunctionState::finished(BUILTIN):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

std::string OMExpressionLValueToken::toString() const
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
            text += '.';
        }
        text += OMStored::tokenToStr(fToken);
        text += argumentListToString();
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueToken::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHashValue != 0) {
            retVal = fHashValue;
            break;
        }
        SANITY_CHECK(fToken != Token::_none);
        // The product is taken in 32 bits (wrapping) and widened with its sign.
        const uint32_t product = static_cast<uint32_t>(static_cast<int32_t>(fToken)) * 52441u;
        const uint64_t widened = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(product)));
        fHashValue = static_cast<size_t>(112118899u + uint64_t(argumentListHash()) + widened);
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueToken::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueToken* otherVariable = dynamic_cast<const OMExpressionLValueToken*>(&other);
        SANITY_CHECK(otherVariable);
        retVal = fToken == otherVariable->fToken && compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueToken::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        const OMExpressionLValueToken* otherVariable = dynamic_cast<const OMExpressionLValueToken*>(&other);
        SANITY_CHECK(otherVariable);
        if (fToken != otherVariable->fToken) {
            retVal = static_cast<int32_t>(fToken) < static_cast<int32_t>(otherVariable->fToken);
            break;
        }
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}


// ---------------------------------------------------------------------------------------------
// Built-in helpers
// ---------------------------------------------------------------------------------------------

namespace {

// A number used as a count, an index or a radix: truncated toward zero; false for NaN and values
// the integer does not hold.
bool truncatedOMInt(OMFloat d, OMInt& i)
{
    return ! std::isnan(d) && OMNode::toExactOMInt(std::trunc(d), i);
}

// A whole number that fits a signed 64-bit integer is stored as an Int, everything else as a Float.
void setNumber(const IOMNodePtr& node, OMFloat value)
{
    OMInt whole = 0;
    if (OMNode::toExactOMInt(value, whole)) {
        node->set(whole);
    } else {
        node->set(value);
    }
}

// substr's positions: a negative, NaN or too large value counts as past every text.
size_t substrPosition(OMFloat d)
{
    OMInt i = 0;
    if (! truncatedOMInt(d, i) || i < 0) {
        return SIZE_MAX;
    }
    return static_cast<size_t>(i);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Math and string built-ins
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMExpressionLValueToken::ftn_abs(AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        const OMFloat x = OMAccessor(thisNode).getAsNum();
        if (std::isnan(x)) {
            retVal->setNaN();
            break;
        }
        setNumber(retVal, x < 0 ? -x : x + 0.0);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_sqr(AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        const OMFloat x = OMAccessor(thisNode).getAsNum();
        if (std::isnan(x)) {
            retVal->setNaN();
            break;
        }
        setNumber(retVal, x * x);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_sqrt(AccessType, const OMScopePtr&,
                                             OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        const OMFloat x = OMAccessor(thisNode).getAsNum();
        if (std::isnan(x)) {
            retVal->setNaN();
            break;
        }
        const OMFloat root = std::sqrt(x);
        OMInt nearest = 0;
        if (OMNode::toExactOMInt(std::trunc(root + 0.5), nearest) &&
            static_cast<OMFloat>(nearest) * static_cast<OMFloat>(nearest) == x) {
            retVal->set(nearest);
        } else {
            retVal->set(root);
        }
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_isNaN(AccessType, const OMScopePtr&,
                                              OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        bool isNaN = true;
        switch (thisNode->getType()) {
        case OMType::Int:
            isNaN = false;
            break;
        case OMType::Float:
            isNaN = std::isnan(thisNode->getFloat());
            break;
        case OMType::String:
            isNaN = std::isnan(OMAccessor(thisNode).getAsNum());
            break;
        default:
            break;
        }
        retVal->set(isNaN);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_parseFloat(AccessType, const OMScopePtr&,
                                                   OMExpressionLValueResolution& resolution) const
{
    OMStoredPtr retVal = OMStored::nanFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        if (count > 1) {
            OMNode::logScriptError("too many arguments");
            break;
        }
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        retVal->parseNum(OMAccessor(thisNode).getAsString(), -1);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_parseInt(AccessType, const OMScopePtr&,
                                                 OMExpressionLValueResolution& resolution) const
{
    OMStoredPtr retVal = OMStored::nanFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        int radix = -2;
        if (count >= 2) {
            const IOMNodePtr radixNode = resolution.getArgNode(1);
            SANITY_CHECK(radixNode);
            OMInt r = 0;
            radix = truncatedOMInt(OMAccessor(radixNode).getAsNum(), r) && r >= 2 && r <= INT32_MAX
                        ? static_cast<int>(r)
                        : 10;
        }
        retVal->parseNum(OMAccessor(thisNode).getAsString(), radix);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_indexOf(AccessType, const OMScopePtr&,
                                                OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count <= 1) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        const IOMNodePtr needleNode = resolution.getArgNode(1);
        SANITY_CHECK(needleNode);
        const std::string hay = OMAccessor(thisNode).getAsString();
        const std::string needle = OMAccessor(needleNode).getAsString();
        if (hay.empty() || needle.empty()) {
            retVal->set(static_cast<OMInt>(-1));
            break;
        }
        size_t start = 0;
        if (count == 3) {
            const IOMNodePtr fromPosNode = resolution.getArgNode(2);
            SANITY_CHECK(fromPosNode);
            OMInt p = 0;
            if (truncatedOMInt(OMAccessor(fromPosNode).getAsNum(), p) && p >= 0 &&
                static_cast<size_t>(p) < hay.size()) {
                start = static_cast<size_t>(p);
            }
        }
        const size_t found = hay.find(needle, start);
        retVal->set(found == std::string::npos ? static_cast<OMInt>(-1) : static_cast<OMInt>(found));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_substr(AccessType, const OMScopePtr&,
                                               OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        const std::string text = OMAccessor(thisNode).getAsString();
        if (count < 2) {
            retVal->set(text);
            break;
        }
        const IOMNodePtr fromNode = resolution.getArgNode(1);
        SANITY_CHECK(fromNode);
        const size_t from = substrPosition(OMAccessor(fromNode).getAsNum());
        size_t length = SIZE_MAX;
        if (count >= 3) {
            const IOMNodePtr lengthNode = resolution.getArgNode(2);
            SANITY_CHECK(lengthNode);
            length = substrPosition(OMAccessor(lengthNode).getAsNum());
        }
        if (from >= text.size()) {
            retVal->set(std::string());
            break;
        }
        retVal->set(text.substr(from, std::min(length, text.size() - from)));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_toLowerCase(AccessType, const OMScopePtr&,
                                                    OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        retVal->set(Utils::toLowerCase(OMAccessor(thisNode).getAsString()));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_toUpperCase(AccessType, const OMScopePtr&,
                                                    OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        retVal->set(Utils::toUpperCase(OMAccessor(thisNode).getAsString()));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_enquote(AccessType, const OMScopePtr&,
                                                OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        char quoteChar = '"';
        if (count >= 2) {
            const IOMNodePtr quoteCharNode = resolution.getArgNode(1);
            SANITY_CHECK(quoteCharNode);
            const std::string quote = OMAccessor(quoteCharNode).getAsString();
            if (! quote.empty()) {
                quoteChar = quote[0];
            }
        }
        retVal->set(Utils::enquoteString(OMAccessor(thisNode).getAsString(), quoteChar));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_toString(AccessType, const OMScopePtr&,
                                                 OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        retVal->set(thisNode->toString());
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_stringify(AccessType, const OMScopePtr&,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        retVal->set(OMAccessor(thisNode).stringify());
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Data-structure built-ins
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMExpressionLValueToken::ftn_keys(AccessType, const OMScopePtr&,
                                             OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal;
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        if (thisNode->getType() == OMType::Array) {
            retVal = OMStored::arrayFactory();
            const OMInt count = static_cast<OMInt>(thisNode->getSize());
            for (OMInt i = 0; i < count; ++i) {
                retVal->push(OMStored::factory(i));
            }
        } else if (thisNode->getType() == OMType::Map) {
            retVal = OMStored::arrayFactory();
            for (const std::string& key : thisNode->getMapKeys()) {
                retVal->push(OMStored::factory(key));
            }
        } else {
            retVal = OMStored::undefinedFactory();
        }
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_size(AccessType, const OMScopePtr&,
                                             OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        retVal->set(static_cast<OMInt>(OMAccessor(resolution.getArgNode(0)).getSize()));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_push(AccessType, const OMScopePtr&,
                                             OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        IOMNodePtr value = resolution.getArgNode(1);
        SANITY_CHECK(value);
        // As an assignment: containers, functions and expressions are shared, other values copied
        // so that the element and the variable never change together.
        if (! OMExpressionBinary::isSharedOnAssignment(*value)) {
            value = value->clone(SIZE_MAX);
            SANITY_CHECK(value);
        }
        if (! thisNode->push(value)) {
            OMNode::logScriptError("push failed");
            SANITY_CHECK(retVal->setError());
            break;
        }
        retVal = value;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_pop(AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        IOMNodePtr popped = thisNode->pop();
        if (popped) {
            retVal = popped;
        }
    VTL_CATCH
    return retVal;
}

void OMExpressionLValueToken::ftn_length_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                                  const OMScopePtr& scope,
                                                  OMExpressionLValueResolution& resolution) const
{
    enum { MEMBER = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        bool success = false;
        IOMNodePtr value;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame->value = resolution.getArgNode(0);
                SANITY_CHECK(frame->value);
                if (frame->value->getType() == OMType::Array) {
                    result = OMStored::factory(static_cast<OMInt>(frame->value->getSize()));
                    frame.done();
                    break;
                }
                if (frame->value->getType() == OMType::String) {
                    result = OMStored::factory(static_cast<OMInt>(frame->value->getString().size()));
                    frame.done();
                    break;
                }
                frame.goTo(MEMBER);
                break;
            case MEMBER:
                // Any other value: its member named length.
                frame->value->accessOMNodeUnresolved_yielding(task, frame->success, scope, fUnresolvedArgumentList,
                                                              accessType, "length", result);
                frame.returnedFrom(MEMBER);
                break;
            case OMFunctionState::finished(MEMBER): {
                frame.done();
                const bool success = frame->success;
                SANITY_CHECK(success);
                break;
            }
            }
        }
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_reference_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                                     const OMScopePtr& scope,
                                                     OMExpressionLValueResolution& resolution,
                                                     IOMNodePtr& optionalNewValue) const
{
    enum { ACCESS = 1, ASSIGN = 2 };
    struct LocalVariableState : public virtual OMFunctionState {
        OMAccessor accessor;
        std::string referenceStr;
        ReferenceType selector = OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY;
        bool success = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                const size_t count = resolution.getArgumentCount();
                if (count == 0) {
                    OMNode::logScriptError("insufficient arguments");
                    break;
                }
                SANITY_CHECK(scope);
                const IOMNodePtr first = resolution.getArgNode(0);
                SANITY_CHECK(first);
                IOMNodePtr start = scope;
                size_t next = 0;
                if (first->getType() == OMType::Array || first->getType() == OMType::Map) {
                    start = first;
                    next = 1;
                }
                if (next < count) {
                    frame->referenceStr = OMAccessor(resolution.getArgNode(next)).getAsString();
                    if (next + 1 < count) {
                        const IOMNodePtr selectorNode = resolution.getArgNode(next + 1);
                        if (selectorNode && selectorNode->getType() == OMType::String) {
                            const std::string selector = selectorNode->getString();
                            if (selector == "selectarray") {
                                frame->selector = OM_REF_SELECTOR_ARRAY;
                            } else if (selector == "selectfirst") {
                                frame->selector = OM_REF_SELECTOR_FIRST_MATCH;
                            }
                        }
                    }
                }
                frame->accessor = OMAccessor(start);
                frame->accessor.setAccessorScope(scope);
                frame.goTo(ACCESS);
                break;
            }
            case ACCESS:
                frame->accessor.accessOMNode_yielding(task, frame->success, accessType, frame->referenceStr, result,
                                                      frame->selector);
                frame.returnedFrom(ACCESS);
                break;
            case OMFunctionState::finished(ACCESS): {
                frame.done();
                if (! frame->success) {
                    OMNode::logScriptError("cannot access reference");
                    result = OMStored::undefinedFactory();
                    result->setError();
                    break;
                }
                const IOMNodePtr retVal = result;
                SANITY_CHECK(retVal);
                if (! optionalNewValue) {
                    optionalNewValue = result;
                    break;
                }
                frame.goTo(ASSIGN);
                break;
            }
            case ASSIGN:
                result->setAndAccess_yielding(task, frame->success, optionalNewValue);
                frame.returnedFrom(ASSIGN);
                break;
            case OMFunctionState::finished(ASSIGN): {
                frame.done();
                const bool success = frame->success;
                SANITY_CHECK(success);
                optionalNewValue = result;
                break;
            }
            }
        }
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// Opened files
// ---------------------------------------------------------------------------------------------

int64_t OpenedFile::fLastFileId = 0;

std::unordered_map<int64_t, OpenedFilePtr>& OpenedFile::openedFiles()
{
    static std::unordered_map<int64_t, OpenedFilePtr> table;
    return table;
}

OpenedFile::~OpenedFile()
{
    VTL_TRY
        if (fStdFile) {
            ::fclose(fStdFile);
            fStdFile = nullptr;
            LOG_NOTE(Utils::stringWithFormat("closed %s", fFilePath.c_str()));
        }
    VTL_CATCH
}

OpenedFilePtr OpenedFile::open(const std::string& path, FileMode mode)
{
    OpenedFilePtr retVal;
    VTL_TRY
        const char* modeChar = mode == FILE_MODE_READ    ? "r"
                               : mode == FILE_MODE_WRITE  ? "w"
                               : mode == FILE_MODE_APPEND ? "a"
                                                          : nullptr;
        SANITY_CHECK(modeChar);
        FILE* file = ::fopen(path.c_str(), modeChar);
        SANITY_CHECK(file);
        LOG_NOTE(Utils::stringWithFormat("opened %s", path.c_str()));
        ++fLastFileId;
        retVal = std::make_shared<OpenedFile>(path, mode, file, fLastFileId);
        openedFiles()[fLastFileId] = retVal;
    VTL_CATCH
    return retVal;
}

OpenedFilePtr OpenedFile::getFile(int64_t fileId)
{
    OpenedFilePtr retVal;
    VTL_TRY
        SANITY_CHECK(fileId);
        const auto iter = openedFiles().find(fileId);
        SANITY_CHECK(iter != openedFiles().end());
        retVal = iter->second;
    VTL_CATCH
    return retVal;
}

bool OpenedFile::close()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fStdFile);
        SANITY_CHECK(fFileId);
        const auto iter = openedFiles().find(fFileId);
        SANITY_CHECK(iter != openedFiles().end());
        LOG_NOTE(Utils::stringWithFormat("closed %s", fFilePath.c_str()));
        // The caller holds its own reference, so dropping the table's keeps this object alive.
        openedFiles().erase(iter);
        fFileId = 0;
        ::fclose(fStdFile);
        fStdFile = nullptr;
        fMode = FILE_MODE_NONE;
        retVal = true;
    VTL_CATCH
    return retVal;
}

void OpenedFile::closeAll()
{
    VTL_TRY
        for (auto& entry : openedFiles()) {
            OpenedFile& file = *entry.second;
            if (file.fStdFile) {
                ::fclose(file.fStdFile);
                LOG_NOTE(Utils::stringWithFormat("closed %s", file.fFilePath.c_str()));
                file.fStdFile = nullptr;
            }
        }
        openedFiles().clear();
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// File and directory built-ins
// ---------------------------------------------------------------------------------------------

namespace {

// The open file that a script's id names; reports the script error and gives null otherwise.
OpenedFilePtr scriptFile(const IOMNodePtr& idNode)
{
    OMInt fileId = 0;
    if (! truncatedOMInt(OMAccessor(idNode).getAsNum(), fileId) || fileId < 1) {
        OMNode::logScriptError("fileId <= 0");
        return nullptr;
    }
    OpenedFilePtr file = OpenedFile::getFile(fileId);
    if (! file) {
        OMNode::logScriptError("file not open");
    }
    return file;
}

// The folder of the script file that the scope runs, empty when it runs none.
std::string scriptFolder(const OMScopePtr& scope)
{
    return scope ? Dirs::getParentPath(scope->getCurScriptFilePath()) : std::string();
}

} // namespace

IOMNodePtr OMExpressionLValueToken::ftn_fileOpen(AccessType, const OMScopePtr&,
                                                 OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const std::string path = OMAccessor(resolution.getArgNode(0)).getAsString();
        FileMode mode = FILE_MODE_READ;
        if (count >= 2) {
            const std::string modeText = Utils::toLowerCase(Utils::despace(OMAccessor(resolution.getArgNode(1)).getAsString()));
            const char first = modeText.empty() ? '\0' : modeText[0];
            mode = first == 'r' ? FILE_MODE_READ : first == 'w' ? FILE_MODE_WRITE : first == 'a' ? FILE_MODE_APPEND
                                                                                                  : FILE_MODE_NONE;
        }
        const OpenedFilePtr file = OpenedFile::open(path, mode);
        if (! file) {
            OMNode::logScriptError(mode == FILE_MODE_NONE ? "unexpected file mode" : "cannot open file");
            break;
        }
        retVal->set(static_cast<OMInt>(file->getFileId()));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileRead(AccessType, const OMScopePtr&,
                                                 OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const OpenedFilePtr file = scriptFile(resolution.getArgNode(0));
        if (! file) {
            break;
        }
        OMInt limit = 0;
        std::string delimiter;
        if (count >= 2) {
            const IOMNodePtr limitNode = resolution.getArgNode(1);
            SANITY_CHECK(limitNode);
            OMAccessor accessor(limitNode);
            if (! truncatedOMInt(accessor.getAsNum(), limit) || limit < 1) {
                limit = 0;
                delimiter = accessor.getAsString();
            }
        }
        if (file->getMode() != FILE_MODE_READ) {
            OMNode::logScriptError("file not opened for read");
            break;
        }
        FILE* stream = file->getStdFile();
        std::string text;
        int ch = 0;
        while ((limit == 0 || static_cast<OMInt>(text.size()) < limit) && (ch = ::fgetc(stream)) != EOF) {
            text.push_back(static_cast<char>(ch));
            if (! delimiter.empty() && text.size() >= delimiter.size() &&
                text.compare(text.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
                break;
            }
        }
        retVal->set(text);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileWrite(AccessType, const OMScopePtr&,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        if (resolution.getArgumentCount() < 2) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const OpenedFilePtr file = scriptFile(resolution.getArgNode(0));
        if (! file) {
            break;
        }
        const std::string text = OMAccessor(resolution.getArgNode(1)).getAsString();
        if (file->getMode() != FILE_MODE_WRITE && file->getMode() != FILE_MODE_APPEND) {
            OMNode::logScriptError("file not opened for writing");
            break;
        }
        // An empty text is written completely by writing nothing.
        const bool isWritten = text.empty() || ::fwrite(text.data(), text.size(), 1, file->getStdFile()) == 1;
        retVal->set(static_cast<OMInt>(isWritten ? 1 : 0));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileClose(AccessType, const OMScopePtr&,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const OpenedFilePtr file = scriptFile(resolution.getArgNode(0));
        if (! file) {
            break;
        }
        SANITY_CHECK(file->close());
        retVal->set(true);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileDelete(AccessType, const OMScopePtr&,
                                                   OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        retVal->set(Dirs::deleteFile(OMAccessor(resolution.getArgNode(0)).getAsString()));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileExists(AccessType, const OMScopePtr&,
                                                   OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        retVal->set(Dirs::fileExists(OMAccessor(resolution.getArgNode(0)).getAsString(),
                                     TrailingPathCharHandling::Check));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_dirCreate(AccessType, const OMScopePtr&,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        retVal->set(Dirs::mkDir(OMAccessor(resolution.getArgNode(0)).getAsString(), DirRecurse::RECURSE,
                                Dirs::PATH_SEPARATOR));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_dirDelete(AccessType, const OMScopePtr&,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr recurseNode = resolution.getArgNode(1);
        const bool isRecursive = recurseNode && recurseNode->getType() == OMType::Bool && recurseNode->getBool();
        retVal->set(Dirs::rmDir(OMAccessor(resolution.getArgNode(0)).getAsString(),
                                isRecursive ? DirRecurse::RECURSE : DirRecurse::DONT_RECURSE, Dirs::PATH_SEPARATOR));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_dirExists(AccessType, const OMScopePtr&,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        retVal->set(Dirs::dirExists(OMAccessor(resolution.getArgNode(0)).getAsString(),
                                    TrailingPathCharHandling::Check));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_dirScan(AccessType, const OMScopePtr&,
                                                OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const std::string path = OMAccessor(resolution.getArgNode(0)).getAsString();
        IOMNodePtr names = OMStored::arrayFactory();
        for (const std::string& name : Dirs::scanDir(path)) {
            names->push(OMStored::factory(name));
        }
        retVal = names;
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_getEnv(AccessType, const OMScopePtr&,
                                               OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const char* value = ::getenv(OMAccessor(resolution.getArgNode(0)).getAsString().c_str());
        retVal->set(std::string(value ? value : ""));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_parentPath(AccessType, const OMScopePtr&,
                                                   OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        retVal->set(Dirs::getParentPath(OMAccessor(resolution.getArgNode(0)).getAsString(), Dirs::PATH_SEPARATOR));
    VTL_CATCH
    return retVal;
}

namespace {

IOMNodePtr pathSegment(OMExpressionLValueResolution& resolution, bool isFromLeft)
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const size_t count = resolution.getArgumentCount();
        if (count == 0) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        const std::string path = OMAccessor(resolution.getArgNode(0)).getAsString();
        OMInt index = 0;
        if (count >= 2 && ! truncatedOMInt(OMAccessor(resolution.getArgNode(1)).getAsNum(), index)) {
            index = -1;
        }
        char separator = '\0';
        if (count >= 3) {
            const std::string text = OMAccessor(resolution.getArgNode(2)).getAsString();
            separator = text.empty() ? '\0' : text[0];
        }
        if (index < 0) {
            retVal->set(std::string());
            break;
        }
        const size_t position = static_cast<size_t>(index);
        retVal->set(isFromLeft ? Dirs::getPathSegmentFromLeft(path, position, separator)
                               : Dirs::getPathSegmentFromRight(path, position, separator));
    VTL_CATCH
    return retVal;
}

} // namespace

IOMNodePtr OMExpressionLValueToken::ftn_pathSegmentFromLeft(AccessType, const OMScopePtr&,
                                                            OMExpressionLValueResolution& resolution) const
{
    return pathSegment(resolution, true);
}

IOMNodePtr OMExpressionLValueToken::ftn_pathSegmentFromRight(AccessType, const OMScopePtr&,
                                                             OMExpressionLValueResolution& resolution) const
{
    return pathSegment(resolution, false);
}

IOMNodePtr OMExpressionLValueToken::ftn_readFile(AccessType, const OMScopePtr& scope,
                                                 OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        std::string path = OMAccessor(resolution.getArgNode(0)).getAsString();
        const std::string script = scope ? scope->getCurScriptFilePath() : std::string();
        LOG_NOTE(Utils::stringWithFormat("curScriptFilePath %s", script.c_str()));
        if (! script.empty()) {
            const std::string absoluteScript = Dirs::resolveRelativePath(Dirs::getCurrentDir(), script);
            if (Dirs::fileExists(absoluteScript, TrailingPathCharHandling::Check)) {
                path = Dirs::resolveRelativePath(Dirs::getParentPath(absoluteScript), path);
            }
        }
        LOG_NOTE(Utils::stringWithFormat("reading %s", path.c_str()));
        retVal->set(Dirs::slurpFile(path));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_writeFile(AccessType, const OMScopePtr& scope,
                                                  OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        if (resolution.getArgumentCount() < 2) {
            OMNode::logScriptError("insufficient arguments");
            break;
        }
        std::string path = OMAccessor(resolution.getArgNode(0)).getAsString();
        const std::string text = OMAccessor(resolution.getArgNode(1)).getAsString();
        if (scope && ! scope->getCurScriptFilePath().empty()) {
            path = Dirs::resolveRelativePath(scriptFolder(scope), path);
        }
        if (path.empty() || ! Dirs::writeFile(path, text)) {
            OMNode::logScriptError("cannot write file");
            retVal->set(false);
            break;
        }
        retVal->set(text);
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_scriptFilePath(AccessType, const OMScopePtr& scope,
                                                       OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(scope);
        retVal = OMStored::factory(scope->getCurScriptFilePath());
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
