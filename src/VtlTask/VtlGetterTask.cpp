/*
 * Reads a reference path from an accessor by way of a task: call() has factory() build and
 * register it, runs it to completion and returns the node that timeslice() had the accessor write
 * into fRetValNode.
 */
#include "VtlTask/VtlGetterTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

GetterTask::GetterTask(OMAccessor& accessor, const std::string& referenceStr, ReferenceType referenceType)
    : Task("GetterTask", -2, nullptr), fAccessor(accessor), fReferenceStr(referenceStr), fReferenceType(referenceType)
{
}

GetterTask::~GetterTask() = default;

TaskPtr GetterTask::factory(OMAccessor& accessor, const std::string& referenceStr, ReferenceType referenceType,
                            IOMNodePtr& result)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new GetterTask(accessor, referenceStr, referenceType));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

IOMNodePtr GetterTask::call(OMAccessor& accessor, const std::string& referenceStr, ReferenceType referenceType)
{
    IOMNodePtr retVal;
    VTL_TRY
        IOMNodePtr result;
        TaskPtr task = factory(accessor, referenceStr, referenceType, result);
        SANITY_CHECK(task);
        const TaskPtr& getter = task;
        SANITY_CHECK(getter->runToCompletion());
        ASSIGN_TYPED(GetterTask, getterTask, getter);
        retVal = getterTask->fRetValNode;
    VTL_CATCH
    return retVal;
}

void GetterTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        // The path is the task's own copy, but the accessor is a plain reference, so it must stay
        // alive for as long as the task can run.
        fAccessor.get_yielding(self, fRetValNode, fReferenceStr, fReferenceType);
    VTL_CATCH
}

} // namespace Vtl
