/*
 * Looks a name up through a const accessor and waits for the answer. The task that factory() makes
 * and registers carries the name and the caller's result holder. timeslice() passes both to the
 * accessor, and call() returns the bool left on the task once the run has ended.
 */
#include "VtlTask/VtlAccessOMNodeReadOnlyByAttrTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

AccessOMNodeReadOnlyByAttrTask::AccessOMNodeReadOnlyByAttrTask(const OMAccessor& accessor, const std::string& attrName, IOMNodePtr& result)
    : Task("AccessOMNodeReadOnlyByAttrTask", -2, nullptr),
      fAccessor(accessor),
      fAttrName(attrName),
      fResult(result)
{
}

AccessOMNodeReadOnlyByAttrTask::~AccessOMNodeReadOnlyByAttrTask() = default;

TaskPtr AccessOMNodeReadOnlyByAttrTask::factory(const OMAccessor& accessor, const std::string& attrName, IOMNodePtr& result)
{
    TaskPtr retVal;
    // Plain new, since the constructor is protected and std::make_shared could not reach it.
    VTL_TRY
        retVal = TaskPtr(new AccessOMNodeReadOnlyByAttrTask(accessor, attrName, result));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool AccessOMNodeReadOnlyByAttrTask::call(const OMAccessor& accessor, const std::string& attrName, IOMNodePtr& result)
{
    // False until the flag has been read, so a run cut short reports failure.
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(accessor, attrName, result);
        SANITY_CHECK(task);
        const TaskPtr& accessOMNodeReadOnlyByAttr = task;
        SANITY_CHECK(accessOMNodeReadOnlyByAttr->runToCompletion());
        retVal = accessOMNodeReadOnlyByAttr->getRetValBool();
    VTL_CATCH
    return retVal;
}

void AccessOMNodeReadOnlyByAttrTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        fAccessor.accessOMNodeReadOnly_yielding(self, fRetValBool, fAttrName, fResult);
    VTL_CATCH
}

} // namespace Vtl
