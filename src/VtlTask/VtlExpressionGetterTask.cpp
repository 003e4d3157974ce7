/*
 * Evaluates an expression by wrapping it in a task. The factories build and register the task,
 * call() runs it to completion, and timeslice() hands the work to the expression, which writes its
 * value into fRetValNode, where call() picks it up. The two-argument overloads fill in GET and
 * phase 1.
 */
#include "VtlTask/VtlExpressionGetterTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

ExpressionGetterTask::ExpressionGetterTask(const OMExpressionPtr& expression, AccessType accessType,
                                           const OMScopePtr& scope, ScriptPhase scriptPhase)
    : Task("ExpressionGetterTask", -2, nullptr),
      fExpression(expression),
      fAccessType(accessType),
      fScope(scope),
      fScriptPhase(scriptPhase)
{
}

ExpressionGetterTask::~ExpressionGetterTask() = default;

TaskPtr ExpressionGetterTask::factory(const OMExpressionPtr& expression, AccessType accessType,
                                      const OMScopePtr& scope, ScriptPhase scriptPhase)
{
    TaskPtr retVal;
    VTL_TRY
        const OMExpressionPtr& wrapped_this = expression;
        // timeslice() dereferences the expression without a check of its own, so a null one has to
        // be stopped here, before a task exists.
        SANITY_CHECK(wrapped_this);
        retVal = TaskPtr(new ExpressionGetterTask(expression, accessType, scope, scriptPhase));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

TaskPtr ExpressionGetterTask::factory(const OMExpressionPtr& expression, const OMScopePtr& scope)
{
    return factory(expression, AccessType::GET, scope, ScriptPhase(1));
}

IOMNodePtr ExpressionGetterTask::call(const OMExpressionPtr& expression, AccessType accessType,
                                      const OMScopePtr& scope, ScriptPhase scriptPhase)
{
    IOMNodePtr retVal;
    VTL_TRY
        TaskPtr task = factory(expression, accessType, scope, scriptPhase);
        SANITY_CHECK(task);
        // Task is a virtual base, from which C++ allows no static downcast, so the cast has to be
        // dynamic.
        std::shared_ptr<ExpressionGetterTask> getter = std::dynamic_pointer_cast<ExpressionGetterTask>(task);
        SANITY_CHECK(getter);
        SANITY_CHECK(getter->runToCompletion());
        // The node exactly as the evaluation left it; getRetValNode() would make a Bool of none.
        retVal = getter->fRetValNode;
    VTL_CATCH
    return retVal;
}

IOMNodePtr ExpressionGetterTask::call(const OMExpressionPtr& expression, const OMScopePtr& scope)
{
    return call(expression, AccessType::GET, scope, ScriptPhase(1));
}

void ExpressionGetterTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        // The out-parameter is a member, not a local, so the value is still there for call() after
        // this function has returned.
        fExpression->get_yielding(self, fRetValNode, fAccessType, fScope, fScriptPhase);
    VTL_CATCH
}

} // namespace Vtl
