/*
 * Evaluates an already parsed node in a scope as a task. timeslice() takes one of two ways, the
 * node's own evaluation or a statement-by-statement run of a stored script, and both deliver into
 * fRetValNode, which call() reads once the task has run to its end.
 */
#include "VtlTask/VtlEvalTask.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

EvalTask::EvalTask(const OMStoredPtr& wrapped_this, const OMScopePtr& scope, HandleReturnValue handleReturnValue)
    : Task("EvalTask", -2, nullptr), fWrapped_this(wrapped_this), fScope(scope), fHandleReturnValue(handleReturnValue)
{
}

EvalTask::~EvalTask() = default;

TaskPtr EvalTask::factory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                          HandleReturnValue handleReturnValue)
{
    TaskPtr retVal;
    VTL_TRY
        SANITY_CHECK(wrapped_this);
        retVal = TaskPtr(new EvalTask(wrapped_this, scope, handleReturnValue));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

IOMNodePtr EvalTask::call(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                          HandleReturnValue handleReturnValue)
{
    IOMNodePtr retVal;
    VTL_TRY
        TaskPtr task = factory(wrapped_this, scope, handleReturnValue);
        SANITY_CHECK(task);
        // Task is a virtual base, and static_cast cannot go down from one, hence the dynamic cast.
        std::shared_ptr<EvalTask> eval = std::dynamic_pointer_cast<EvalTask>(task);
        SANITY_CHECK(eval);
        SANITY_CHECK(eval->runToCompletion());
        // The node exactly as the evaluation left it; getRetValNode() would make a Bool of none.
        retVal = eval->fRetValNode;
    VTL_CATCH
    return retVal;
}

void EvalTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        // The text stays empty in tasks made by this class's own factory; a derived factory can
        // set it. fHandleReturnValue plays no part in the statement-wise run.
        if (!fStatementWiseScript.empty()) {
            fWrapped_this->evalStatements_yielding(self, fRetValNode, fScope, fStatementWiseScript);
        } else {
            fWrapped_this->eval_yielding(self, fRetValNode, fScope, fHandleReturnValue);
        }
    VTL_CATCH
}

} // namespace Vtl
