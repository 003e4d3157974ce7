/*
 * Follows a reference string through an accessor for reading and waits for the result. call()
 * obtains a registered task from factory(), runs it and returns its bool. timeslice() gives the
 * accessor the string, its reference type and the caller's result holder.
 */
#include "VtlTask/VtlAccessOMNodeReadOnlyTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

AccessOMNodeReadOnlyTask::AccessOMNodeReadOnlyTask(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& result, ReferenceType referenceType)
    : Task("AccessOMNodeReadOnlyTask", -2, nullptr),
      fAccessor(accessor),
      fReferenceStr(referenceStr),
      fResult(result),
      fReferenceType(referenceType)
{
}

AccessOMNodeReadOnlyTask::~AccessOMNodeReadOnlyTask() = default;

TaskPtr AccessOMNodeReadOnlyTask::factory(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& result, ReferenceType referenceType)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new AccessOMNodeReadOnlyTask(accessor, referenceStr, result, referenceType));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool AccessOMNodeReadOnlyTask::call(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& result, ReferenceType referenceType)
{
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(accessor, referenceStr, result, referenceType);
        SANITY_CHECK(task);
        const TaskPtr& accessOMNodeReadOnly = task;
        SANITY_CHECK(accessOMNodeReadOnly->runToCompletion());
        retVal = accessOMNodeReadOnly->getRetValBool();
    VTL_CATCH
    return retVal;
}

void AccessOMNodeReadOnlyTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        // The trailing fReferenceType is what sets this call apart from the by-name one in
        // AccessOMNodeReadOnlyByAttrTask, which otherwise passes the same kinds of arguments.
        // Dropping it could select that other access and still compile.
        fAccessor.accessOMNodeReadOnly_yielding(self, fRetValBool, fReferenceStr, fResult, fReferenceType);
    VTL_CATCH
}

} // namespace Vtl
