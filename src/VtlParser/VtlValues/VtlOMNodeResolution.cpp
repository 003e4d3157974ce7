// The resolution of a node and its return values, and the predicates of the resolution.

#include "VtlParser/VtlValues/VtlOMNode.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

// ---------------------------------------------------------------------------------------------
// Resolution and return values
// ---------------------------------------------------------------------------------------------

// A rebuilt container owns its scalars: a member that resolved to itself is a literal of the
// parsed script (or a variable's node), which a later change of the element must not reach.
// Containers and functions stay shared, as assignment shares them; an expression that did not
// resolve is the tree's own node, copied as a scalar. A value that only
// the caller's pointer holds (a computed one: a sum, a call's result) is already its own copy and
// is stored as it is: the caller gives up its pointer, so nothing else can reach the element.
IOMNodePtr OMNode::rebuiltMember(IOMNodePtr& value)
{
    if (! value || OMStored::isOwnCopy(value)) {
        return std::move(value);
    }
    switch (value->getType()) {
    case OMType::Array:
    case OMType::Map:
    case OMType::Function:
        return value;
    default:
        return value->clone(SIZE_MAX);
    }
}

void OMNode::getResolvedNode_yielding(const TaskPtr& task, IOMNodePtr& resolved, AccessType accessType,
                                      const IOMNodePtr& node, const OMScopePtr& scope, ScriptPhase scriptPhase,
                                      HandleReturnValue handleReturnValue)
{
    // Call points: 1 an array element, 2 a map member, 3 storing that member, 4 defining a named
    // function, 5 an expression's value, 6 an expression's evaluation. Steps 10 and 11 head the
    // array and map walks.
    struct LocalVariableState : public virtual OMFunctionState {
        OMExpressionPtr expression;
        std::string functionName;
        std::string key;
        IOMNodeIteratorPtr iterator;
        IOMNodePtr member;
        IOMNodePtr value;
        IOMNodePtr setRetVal;
    };
    VTL_TRY
        // Containers nested in containers recurse here: bounded like every value recursion.
        NestingGuard guard;
        // The common cases need no frame of their own: a scalar resolves to itself at once, and
        // an expression run at run time is its evaluation (whose own frame then waits here when
        // it suspends). A frame of this function already waiting takes the full path.
        if (task && scope && node && !NestingGuard::isTooDeep() &&
            !ResumableFrame<LocalVariableState>::isWaiting(*task)) {
            const OMType type = node->getType();
            if (type == OMType::Expression && scriptPhase == ScriptPhase::RUN &&
                accessType != AccessType::GET_CREATE) {
                node->eval_yielding(task, resolved, scope, handleReturnValue);
                break;
            }
            if (type != OMType::Array && type != OMType::Map && type != OMType::Function &&
                type != OMType::Expression) {
                resolved = node;
                break;
            }
        }
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            resolved = nullptr;
        }
        while (frame.nextStep()) {
            if (NestingGuard::isTooDeep()) {
                frame.done();
                break;
            }
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                resolved = node;
                const IOMNodePtr& retVal = resolved;
                SANITY_CHECK(retVal);
                if (!scope) {
                    break;
                }
                switch (node->getType()) {
                case OMType::Array:
                    resolved = OMStored::arrayFactory();
                    frame->iterator = node->getNodeIterator();
                    if (frame->iterator) {
                        frame.goTo(10);
                    }
                    break;
                case OMType::Map:
                    resolved = OMStored::mapFactory();
                    frame->iterator = node->getNodeIterator();
                    if (frame->iterator) {
                        frame.goTo(11);
                    }
                    break;
                case OMType::Function:
                    // Resolving a named function defines it in the scope.
                    frame->functionName = node->getFunctionName();
                    if (!frame->functionName.empty()) {
                        // The scope holds a copy: an in-place change of the variable (++f) must
                        // not change the tree that defines it again on its next run.
                        frame->value = node->clone(0);
                        frame.goTo(4);
                    }
                    break;
                case OMType::Expression: {
                    if (scriptPhase == ScriptPhase::RUN && accessType != AccessType::GET_CREATE) {
                        frame.goTo(6);
                        break;
                    }
                    frame->expression = node->getExpression();
                    const OMExpressionPtr& expression = frame->expression;
                    SANITY_CHECK(expression);
                    frame.goTo(5);
                    break;
                }
                default:
                    break;
                }
                break;
            }
            case 10:
                if (frame->iterator->atEnd()) {
                    frame.done();
                    break;
                }
                frame->member = **frame->iterator;
                frame.goTo(1);
                break;
            case 1:
                getResolvedNode_yielding(task, frame->value, accessType, frame->member, scope, scriptPhase,
                                         HandleReturnValue::UNWRAP);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                resolved->push(rebuiltMember(frame->value));
                ++(*frame->iterator);
                frame.goTo(10);
                break;
            case 11:
                if (frame->iterator->atEnd()) {
                    frame.done();
                    break;
                }
                frame->member = **frame->iterator;
                frame->key = frame->iterator->getKey();
                frame.goTo(2);
                break;
            case 2:
                getResolvedNode_yielding(task, frame->value, accessType, frame->member, scope, scriptPhase,
                                         HandleReturnValue::UNWRAP);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                frame.goTo(3);
                break;
            case 3:
                frame->value = rebuiltMember(frame->value);
                resolved->set_yielding(task, frame->setRetVal, frame->key, frame->value);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(3):
                ++(*frame->iterator);
                frame.goTo(11);
                break;
            case 4:
                scope->set_yielding(task, frame->setRetVal, frame->functionName, frame->value);
                frame.returnedFrom(4);
                break;
            case OMFunctionState::finished(4): {
                frame.done();
                const IOMNodePtr& setRetVal = frame->setRetVal;
                SANITY_CHECK(setRetVal);
                break;
            }
            case 5:
                frame->expression->get_yielding(task, frame->value, accessType, scope, scriptPhase);
                frame.returnedFrom(5);
                break;
            case OMFunctionState::finished(5):
                frame.done();
                // No value: the expression cannot be resolved yet and stays.
                if (frame->value) {
                    resolved = frame->value;
                }
                break;
            case 6:
                node->eval_yielding(task, frame->value, scope, handleReturnValue);
                frame.returnedFrom(6);
                break;
            case OMFunctionState::finished(6): {
                frame.done();
                resolved = frame->value;
                const IOMNodePtr& retVal = resolved;
                SANITY_CHECK(retVal);
                break;
            }
            }
        }
    VTL_CATCH
}

void OMNode::resolveArgumentList_yielding(const TaskPtr& task, ResolvedArgumentListPtr& resolvedArgumentList,
                                          AccessType accessType,
                                          const UnresolvedArgumentListPtr& unresolvedArgumentList,
                                          bool& isAllResolved, const OMScopePtr& scope, ScriptPhase scriptPhase)
{
    struct LocalVariableState : public virtual OMFunctionState {
        size_t position = 0;
        IOMNodePtr value;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            isAllResolved = true;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.done();
                if (!unresolvedArgumentList) {
                    break;
                }
                resolvedArgumentList = resolvedArgumentListFactory();
                SANITY_CHECK(resolvedArgumentList);
                resolvedArgumentList->reserve(unresolvedArgumentList->size());
                frame.goTo(10);
                // Each argument is one step: its evaluation starts in the step that reaches it.
                [[fallthrough]];
            case 10:
                if (frame->position >= unresolvedArgumentList->size()) {
                    frame.done();
                    break;
                }
                frame.goTo(1);
                [[fallthrough]];
            case 1:
                getResolvedNode_yielding(task, frame->value, accessType, (*unresolvedArgumentList)[frame->position],
                                         scope, scriptPhase, HandleReturnValue::UNWRAP);
                frame.returnedFrom(1);
                if (frame.resumePoint() != OMFunctionState::finished(1)) {
                    break;
                }
                [[fallthrough]];
            case OMFunctionState::finished(1): {
                frame.done();
                const IOMNodePtr& value = frame->value;
                SANITY_CHECK(value);
                isAllResolved = isAllResolved && value->isResolved(scriptPhase);
                resolvedArgumentList->push_back(value);
                ++frame->position;
                frame.goTo(10);
                break;
            }
            }
        }
    VTL_CATCH
}

void OMNode::eval_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope,
                           HandleReturnValue handleReturnValue)
{
    VTL_TRY
        // A plain value evaluates to itself.
        result = nullptr;
        result = shared_from_this();
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// Predicates of the resolution
// ---------------------------------------------------------------------------------------------

bool OMNode::isKeyword() const
{
    bool retVal = false;
    VTL_TRY
        if (getType() != OMType::Expression) {
            break;
        }
        OMExpressionPtr expression = getExpression();
        SANITY_CHECK(expression);
        retVal = expression->getExpressionType() == OMExpression::EXPRESSION_TYPE_KEYWORD;
    VTL_CATCH
    return retVal;
}

bool OMNode::isLValue() const
{
    bool retVal = false;
    VTL_TRY
        if (getType() != OMType::Expression) {
            break;
        }
        OMExpressionPtr expression = getExpression();
        SANITY_CHECK(expression);
        const int expressionType = expression->getExpressionType();
        retVal = expressionType >= OMExpression::EXPRESSION_TYPE_LVALUE_FIRST &&
                 expressionType <= OMExpression::EXPRESSION_TYPE_LVALUE_LAST;
    VTL_CATCH
    return retVal;
}

bool OMNode::isResolved(ScriptPhase scriptPhase) const
{
    bool retVal = true;
    VTL_TRY
        NestingGuard guard;
        switch (getType()) {
        case OMType::Array:
        case OMType::Map: {
            if (NestingGuard::isTooDeep()) {
                retVal = false;
                break;
            }
            IOMNodeIteratorPtr iter = getNodeIterator();
            SANITY_CHECK(iter);
            for (; !iter->atEnd(); ++(*iter)) {
                IOMNodePtr member = **iter;
                if (member && !member->isResolved(scriptPhase)) {
                    retVal = false;
                    break;
                }
            }
            break;
        }
        case OMType::Function:
            retVal = scriptPhase == ScriptPhase::RUN;
            break;
        case OMType::Expression:
            // A returned value travels wrapped in an expression; it counts as resolved too once
            // the return node exists.
            retVal = scriptPhase == ScriptPhase::RUN && (isKeyword() || isWrappedReturnValue() || isLValue());
            break;
        default:
            break;
        }
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
