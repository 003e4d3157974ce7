#ifndef VTL_EXPRESSION_SETTER_TASK_H
#define VTL_EXPRESSION_SETTER_TASK_H

#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Assigns the value in the holder through an expression (an lvalue) in a scope
// (OMExpression::set_yielding). Whoever makes it runs it (runToCompletion or startTask) and reads
// getRetValBool() afterwards. The expression and the scope are shared; the value holder is a
// reference and must outlive the task.
class ExpressionSetterTask : public virtual Task {
public:
    static TaskPtr factory(const OMExpressionPtr& expression, AccessType accessType, IOMNodePtr& value,
                           const OMScopePtr& scope, ScriptPhase scriptPhase);

    ~ExpressionSetterTask() override;

    void timeslice() override;

protected:
    ExpressionSetterTask(const OMExpressionPtr& expression, AccessType accessType, IOMNodePtr& value,
                         const OMScopePtr& scope, ScriptPhase scriptPhase);

    OMExpressionPtr fExpression;
    // Recorded only: the assignment takes no access type.
    AccessType fAccessType;
    IOMNodePtr& fValue;
    OMScopePtr fScope;
    ScriptPhase fScriptPhase;
};

} // namespace Vtl

#endif
