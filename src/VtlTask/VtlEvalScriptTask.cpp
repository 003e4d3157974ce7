/*
 * Evaluates a script file in a scope as a task, either started by whoever holds the factory's
 * result or driven to its end inside call(). Both ways go through timeslice(), which passes the
 * same stored scope, path and return handling each time and lets the value arrive in fRetValNode.
 */
#include "VtlTask/VtlEvalScriptTask.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

EvalScriptTask::EvalScriptTask(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                               const std::string& scriptFilePath, HandleReturnValue handleReturnValue)
    : Task("EvalScriptTask", -2, nullptr),
      fWrapped_this(wrapped_this),
      fScope(scope),
      fScriptFilePath(scriptFilePath),
      fHandleReturnValue(handleReturnValue)
{
}

EvalScriptTask::~EvalScriptTask() = default;

TaskPtr EvalScriptTask::factory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                                const std::string& scriptFilePath, HandleReturnValue handleReturnValue)
{
    TaskPtr retVal;
    VTL_TRY
        SANITY_CHECK(wrapped_this);
        // The constructor is protected, so std::make_shared could not reach it. timeslice() uses
        // shared_from_this(), which needs the object to be owned by a shared pointer already.
        retVal = TaskPtr(new EvalScriptTask(wrapped_this, scope, scriptFilePath, handleReturnValue));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

IOMNodePtr EvalScriptTask::call(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                                const std::string& scriptFilePath, HandleReturnValue handleReturnValue)
{
    IOMNodePtr retVal;
    VTL_TRY
        TaskPtr task = factory(wrapped_this, scope, scriptFilePath, handleReturnValue);
        // A failed factory or an incomplete run leaves the block before the value is read.
        SANITY_CHECK(task);
        TaskPtr evalScript = task;
        SANITY_CHECK(evalScript->runToCompletion());
        retVal = evalScript->getRetValNode();
    VTL_CATCH
    return retVal;
}

void EvalScriptTask::timeslice()
{
    VTL_TRY
        // A static operation: the node only had to be there for the factory.
        OMStored::evalScript_yielding(shared_from_this(), fRetValNode, fScope, fScriptFilePath, fHandleReturnValue);
    VTL_CATCH
}

} // namespace Vtl
