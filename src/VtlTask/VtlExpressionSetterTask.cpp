/*
 * Performs an assignment through an expression as a task: factory() builds and registers it, and
 * timeslice() passes the value holder to the expression and collects the outcome in fRetValBool.
 */
#include "VtlTask/VtlExpressionSetterTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

ExpressionSetterTask::ExpressionSetterTask(const OMExpressionPtr& expression, AccessType accessType,
                                           IOMNodePtr& value, const OMScopePtr& scope, ScriptPhase scriptPhase)
    : Task("ExpressionSetterTask", -2, nullptr),
      fExpression(expression),
      fAccessType(accessType),
      fValue(value),
      fScope(scope),
      fScriptPhase(scriptPhase)
{
}

ExpressionSetterTask::~ExpressionSetterTask() = default;

TaskPtr ExpressionSetterTask::factory(const OMExpressionPtr& expression, AccessType accessType, IOMNodePtr& value,
                                      const OMScopePtr& scope, ScriptPhase scriptPhase)
{
    TaskPtr retVal;
    // The expression is not checked here: a null one still gives a registered task, and the check
    // in timeslice() stops it when the task runs.
    VTL_TRY
        retVal = TaskPtr(new ExpressionSetterTask(expression, accessType, value, scope, scriptPhase));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

void ExpressionSetterTask::timeslice()
{
    VTL_TRY
        SANITY_CHECK(fExpression);
        TaskPtr self = shared_from_this();
        fExpression->set_yielding(self, fRetValBool, fValue, fScope, fScriptPhase);
    VTL_CATCH
}

} // namespace Vtl
