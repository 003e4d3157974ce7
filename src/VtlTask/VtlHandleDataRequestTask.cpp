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

std::string HandleDataRequestTask::getScriptErrorPlace(const Task* running) const
{
    std::string retVal;
    VTL_TRY
        retVal = getScriptErrorPlace();
        // The registration's place is "name:line": the name with the statement's line instead.
        const size_t colon = retVal == fRegistrationPlace ? retVal.rfind(':') : std::string::npos;
        if (! running || running->fStatementLine == 0 || colon == std::string::npos || colon + 1 == retVal.size() ||
            retVal.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
            break;
        }
        retVal = retVal.substr(0, colon + 1) + std::to_string(running->fStatementLine);
    VTL_CATCH
    return retVal;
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
