#ifndef VTL_EXPRESSION_GETTER_TASK_H
#define VTL_EXPRESSION_GETTER_TASK_H

#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Evaluates an expression in a scope (OMExpression::get_yielding); the value becomes the task's
// return-value node. The task shares the expression and the scope, so it may also be started on
// the scheduler and outlive its maker.
class ExpressionGetterTask : public virtual Task {
public:
    static TaskPtr factory(const OMExpressionPtr& expression, AccessType accessType, const OMScopePtr& scope,
                           ScriptPhase scriptPhase);
    // GET at run time.
    static TaskPtr factory(const OMExpressionPtr& expression, const OMScopePtr& scope);
    // Make the task, run it to completion and give the value (null when none came).
    static IOMNodePtr call(const OMExpressionPtr& expression, AccessType accessType, const OMScopePtr& scope,
                           ScriptPhase scriptPhase);
    static IOMNodePtr call(const OMExpressionPtr& expression, const OMScopePtr& scope);

    ~ExpressionGetterTask() override;

    void timeslice() override;

protected:
    ExpressionGetterTask(const OMExpressionPtr& expression, AccessType accessType, const OMScopePtr& scope,
                         ScriptPhase scriptPhase);

    OMExpressionPtr fExpression;
    AccessType fAccessType;
    OMScopePtr fScope;
    ScriptPhase fScriptPhase;
};

} // namespace Vtl

#endif
