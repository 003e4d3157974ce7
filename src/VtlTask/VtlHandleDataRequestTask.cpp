#include "VtlTask/VtlHandleDataRequestTask.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"

namespace Vtl {

HandleDataRequestTask::HandleDataRequestTask(const OMScopePtr& scope, const OMStoredPtr& callBackFunction,
                                             const std::string& callBackID,
                                             const std::string& triggeredByScriptFilePath)
    : Task("HandleDataRequestTask", -2, nullptr),
      fCallBackFunction(callBackFunction),
      fCallBackID(callBackID),
      fScope(scope),
      fTriggeredByScriptFilePath(triggeredByScriptFilePath)
{
}

HandleDataRequestTask::~HandleDataRequestTask() = default;

TaskPtr HandleDataRequestTask::factory(const OMScopePtr& scope, const OMStoredPtr& callBackFunction,
                                       const std::string& callBackID, const std::string& triggeredByScriptFilePath)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new HandleDataRequestTask(scope, callBackFunction, callBackID, triggeredByScriptFilePath));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

std::string HandleDataRequestTask::getScriptErrorPlace() const
{
    // The place of a parse error is a whole line of its own: not one for a call made later.
    if (! fRegistrationPlace.empty() && fRegistrationPlace.back() != '\n') {
        return fRegistrationPlace;
    }
    return fTriggeredByScriptFilePath;
}

void HandleDataRequestTask::timeslice()
{
    VTL_TRY
        // Nothing to do: the task holds the registration and parents the calls of its function.
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
    VTL_CATCH
}

} // namespace Vtl
