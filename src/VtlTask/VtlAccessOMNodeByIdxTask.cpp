/*
 * Lets code that wants to wait for the answer make an accessor's access by index. call() has
 * factory() build and register the task, runs it and reads its bool. timeslice() forwards the
 * stored index, access type and result holder to the accessor.
 */
#include "VtlTask/VtlAccessOMNodeByIdxTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

AccessOMNodeByIdxTask::AccessOMNodeByIdxTask(OMAccessor& accessor, AccessType accessType, size_t idx, IOMNodePtr& result)
    : Task("AccessOMNodeByIdxTask", -2, nullptr),
      fAccessor(accessor),
      fAccessType(accessType),
      fIdx(idx),
      fResult(result)
{
}

AccessOMNodeByIdxTask::~AccessOMNodeByIdxTask() = default;

TaskPtr AccessOMNodeByIdxTask::factory(OMAccessor& accessor, AccessType accessType, size_t idx, IOMNodePtr& result)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new AccessOMNodeByIdxTask(accessor, accessType, idx, result));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool AccessOMNodeByIdxTask::call(OMAccessor& accessor, AccessType accessType, size_t idx, IOMNodePtr& result)
{
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(accessor, accessType, idx, result);
        SANITY_CHECK(task);
        const TaskPtr& accessOMNodeByIdx = task;
        SANITY_CHECK(accessOMNodeByIdx->runToCompletion());
        retVal = accessOMNodeByIdx->getRetValBool();
    VTL_CATCH
    return retVal;
}

void AccessOMNodeByIdxTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        // The index goes on as it came: nothing in this class compares it with a size, so a range
        // check is left to the accessor.
        fAccessor.accessOMNode_yielding(self, fRetValBool, fAccessType, fIdx, fResult);
    VTL_CATCH
}

} // namespace Vtl
