/*
 * Implements the parts that all expression nodes share. A run-time read goes through the short
 * get_yielding, which forwards to the subclass's evaluation and hands the value back from its
 * frame. The comparisons are built from the subclass's == and <, and compiled code is published
 * through one atomic pointer that the node owns and deletes.
 */
#include "VtlParser/VtlValues/VtlOMExpression.h"

#include "VtlParser/VtlValues/VtlOMNode.h"

namespace Vtl {

OMCompiledCode::~OMCompiledCode() = default;

OMExpression::~OMExpression()
{
    delete fCompiledCode.load(std::memory_order_acquire);
}

const OMCompiledCode* OMExpression::setCompiledCode(std::unique_ptr<OMCompiledCode> code) const
{
    const OMCompiledCode* expected = nullptr;
    // Only the winner releases its code to the node. For a loser, the failed exchange loads the
    // kept pointer into expected, and its own code dies with the unique_ptr.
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
                // Repeated with the same arguments after a suspension.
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
