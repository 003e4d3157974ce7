/*
 * Reads by index through a const accessor, holding the caller until the task has run. factory()
 * builds and registers the task, call() runs it and picks up its bool, and timeslice() hands the
 * index and the caller's result holder to the accessor.
 */
#include "VtlTask/VtlAccessOMNodeReadOnlyByIdxTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

AccessOMNodeReadOnlyByIdxTask::AccessOMNodeReadOnlyByIdxTask(const OMAccessor& accessor, size_t idx, IOMNodePtr& result)
    : Task("AccessOMNodeReadOnlyByIdxTask", -2, nullptr),
      fAccessor(accessor),
      fIdx(idx),
      fResult(result)
{
}

AccessOMNodeReadOnlyByIdxTask::~AccessOMNodeReadOnlyByIdxTask() = default;

TaskPtr AccessOMNodeReadOnlyByIdxTask::factory(const OMAccessor& accessor, size_t idx, IOMNodePtr& result)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new AccessOMNodeReadOnlyByIdxTask(accessor, idx, result));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool AccessOMNodeReadOnlyByIdxTask::call(const OMAccessor& accessor, size_t idx, IOMNodePtr& result)
{
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(accessor, idx, result);
        SANITY_CHECK(task);
        const TaskPtr& accessOMNodeReadOnlyByIdx = task;
        SANITY_CHECK(accessOMNodeReadOnlyByIdx->runToCompletion());
        retVal = accessOMNodeReadOnlyByIdx->getRetValBool();
    VTL_CATCH
    return retVal;
}

void AccessOMNodeReadOnlyByIdxTask::timeslice()
{
    // shared_from_this() works only on an object that a shared pointer already owns. factory()
    // sees to that by wrapping the new task at once.
    VTL_TRY
        TaskPtr self = shared_from_this();
        fAccessor.accessOMNodeReadOnly_yielding(self, fRetValBool, fIdx, fResult);
    VTL_CATCH
}

} // namespace Vtl
