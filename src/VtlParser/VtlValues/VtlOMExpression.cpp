#include "VtlParser/VtlValues/VtlOMExpression.h"

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

OMCompiledCode::~OMCompiledCode() = default;

OMExpression::~OMExpression()
{
    delete fCompiledCode.load(std::memory_order_acquire);
}

const OMCompiledCode* OMExpression::setCompiledCode(std::unique_ptr<OMCompiledCode> code) const
{
    const OMCompiledCode* expected = nullptr;
    if (fCompiledCode.compare_exchange_strong(expected, code.get(), std::memory_order_acq_rel)) {
        return code.release();
    }
    return expected;
}

OMFunctionState::~OMFunctionState() = default;

void OMExpression::get_yielding(const TaskPtr& task, IOMNodePtr& result, const OMScopePtr& scope) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodePtr value;
    };
    VTL_TRY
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
                get_yielding(task, frame->value, AccessType::GET, scope, ScriptPhase::RUN);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
            result = frame->value;
        }
    VTL_CATCH
}

bool OMExpression::canGetAtOnce(const OMScope& scope, AccessType accessType, unsigned depth) const
{
    return false;
}

bool OMExpression::getAtOnce(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                             const OMScopePtr& scope) const
{
    return false;
}

bool OMExpression::canResolveAtOnce(const IOMNodePtr& node, const OMScope& scope, AccessType accessType,
                                    unsigned depth)
{
    if (! node || depth > MAX_AT_ONCE_DEPTH ||
        OMNode::NestingGuard::getDepth() + depth + 1 >= OMNode::maxNestingDepth()) {
        return false;
    }
    // The run recurses as deep as this check and does not stop at the nesting bound's stack
    // reserve: every level it may still go down keeps stack of its own beyond that reserve.
    size_t remaining = 0;
    size_t stackSize = 0;
    if (OMNode::getStackRemaining(remaining, stackSize) &&
        remaining < OMNode::NESTING_STACK_RESERVE + (MAX_AT_ONCE_DEPTH + 2 - depth) * AT_ONCE_STACK_PER_LEVEL) {
        return false;
    }
    switch (node->getType()) {
    case OMType::Expression: {
        const OMExpressionPtr expression = node->getExpression();
        if (! expression) {
            return false;
        }
        // A `return` read at run time is the evaluation of the value it wraps, wrapped again.
        if (accessType == AccessType::GET && expression->getExpressionType() == EXPRESSION_TYPE_UNARY &&
            node->isWrappedReturnValue()) {
            const IOMNodePtr returned = node->unwrapReturnValue();
            return returned && ! returned->isWrappedReturnValue() &&
                   canResolveAtOnce(returned, scope, accessType, depth + 1);
        }
        return expression->canGetAtOnce(scope, accessType, depth + 1);
    }
    case OMType::Array:
    case OMType::Map:
    case OMType::Function:
        // A container literal is rebuilt member by member, a named function defined: steps.
        return false;
    default:
        return true;
    }
}

bool OMExpression::isScalarReadAtOnce(const IOMNodePtr& node, const OMScope& scope)
{
    switch (node->getType()) {
    case OMType::Expression: {
        const OMExpressionPtr expression = node->getExpression();
        return expression && expression->isScalarReadAtOnce(scope);
    }
    case OMType::Array:
    case OMType::Map:
    case OMType::Function:
        return false;
    default:
        return true;
    }
}

void OMExpression::resolveAtOnce(const TaskPtr& task, const IOMNodePtr& node, const OMScopePtr& scope,
                                 AccessType accessType, HandleReturnValue handleReturnValue, IOMNodePtr& result)
{
    // As the steps: one nesting level per operand.
    OMNode::NestingGuard guard;
    if (node->getType() != OMType::Expression) {
        result = node;
        return;
    }
    IOMNodePtr value;
    const OMExpressionPtr expression = node->getExpression();
    if (accessType != AccessType::GET_CREATE && expression->getExpressionType() == EXPRESSION_TYPE_UNARY &&
        node->isWrappedReturnValue()) {
        // As OMStored::eval_yielding: the wrapped value's evaluation, wrapped again on request.
        result = node->unwrapReturnValue();
        if (result->getType() == OMType::Expression &&
            result->getExpression()->getAtOnce(task, value, accessType, scope) && value) {
            result = value;
        }
        if (handleReturnValue == HandleReturnValue::KEEP_WRAPPED) {
            result = result->wrapReturnValue();
        }
        else {
            result = result->unwrapReturnValue();
        }
        return;
    }
    if (! expression->getAtOnce(task, value, accessType, scope)) {
        // Cannot happen after canResolveAtOnce; the node stays unresolved as the steps leave it.
        value = nullptr;
    }
    result = value ? value : node;
    // A run-time read is the node's evaluation, which unwraps on request; a read for writing
    // takes the value as it is.
    if (accessType != AccessType::GET_CREATE && handleReturnValue == HandleReturnValue::UNWRAP &&
        result->isWrappedReturnValue()) {
        result = result->unwrapReturnValue();
    }
}

bool OMExpression::tryGetAtOnce(const TaskPtr& task, const IOMNode& node, AccessType accessType,
                                const OMScopePtr& scope, IOMNodePtr& result)
{
    if (task->areNestedFunctionStatesActive() || OMNode::NestingGuard::isTooDeep() ||
        scope->getType() != OMType::Map) {
        return false;
    }
    const OMExpressionPtr expression = node.getExpression();
    return expression && expression->canGetAtOnce(*scope, accessType, 0) &&
           expression->getAtOnce(task, result, accessType, scope);
}

bool OMExpression::operator!=(const OMExpression& other) const
{
    return ! (*this == other);
}

bool OMExpression::operator<=(const OMExpression& other) const
{
    return *this < other || *this == other;
}

bool OMExpression::operator>(const OMExpression& other) const
{
    if (*this < other) {
        return false;
    }
    return ! (*this == other);
}

bool OMExpression::operator>=(const OMExpression& other) const
{
    return ! (*this < other);
}

} // namespace Vtl
