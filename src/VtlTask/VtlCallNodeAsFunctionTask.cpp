/*
 * Runs one call of a script function as a task. The factory stores the parts of the call and
 * registers the task; each timeslice then hands them to callNodeAsFunction_yielding, which
 * delivers the function's value through fRetValNode.
 */
#include "VtlTask/VtlCallNodeAsFunctionTask.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

// Task is a virtual base, so the Task initializer here counts only when the object is exactly this
// class; the constructor of a derived task must initialize Task itself.
CallNodeAsFunctionTask::CallNodeAsFunctionTask(const OMStoredPtr& wrapped_this, bool isMethod,
                                               const IOMNodePtr& thisNode, const ResolvedArgumentListPtr& arguments,
                                               const OMScopePtr& scope, const std::string& scriptFilePath)
    : Task("CallNodeAsFunctionTask", -2, nullptr),
      fIsMethod(isMethod),
      fArguments(arguments),
      fScope(scope),
      fThisNode(thisNode),
      fScriptFilePath(scriptFilePath),
      fWrapped_this(wrapped_this)
{
}

CallNodeAsFunctionTask::~CallNodeAsFunctionTask() = default;

TaskPtr CallNodeAsFunctionTask::factory(const OMStoredPtr& wrapped_this, bool isMethod, const IOMNodePtr& thisNode,
                                        const ResolvedArgumentListPtr& arguments, const OMScopePtr& scope,
                                        const std::string& scriptFilePath)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new CallNodeAsFunctionTask(wrapped_this, isMethod, thisNode, arguments, scope, scriptFilePath));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

void CallNodeAsFunctionTask::timeslice()
{
    VTL_TRY
        SANITY_CHECK(fScope);
        // Both checks come before the push, so a null scope or node leaves the scope's script
        // paths as they were. fThisNode and fArguments are passed on untested.
        SANITY_CHECK(fWrapped_this);
        TaskPtr self = shared_from_this();
        // Pushed and popped around every timeslice: other tasks run in the same scope between.
        fScope->pushScriptFilePath(fScriptFilePath);
        fWrapped_this->callNodeAsFunction_yielding(self, fRetValNode, fIsMethod, fThisNode, fArguments, fScope);
        fScope->popScriptFilePath();
    VTL_CATCH
}

} // namespace Vtl
