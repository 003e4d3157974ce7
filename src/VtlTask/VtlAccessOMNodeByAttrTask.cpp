/*
 * Wraps an accessor's access by name in a task and gives its outcome back as a plain bool. call()
 * gets a registered task from factory(), runs it and then reads the flag. timeslice() does the
 * work by passing the task itself, that flag and the caller's result holder to the accessor's
 * yielding method.
 */
#include "VtlTask/VtlAccessOMNodeByAttrTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

// attrName is copied into the task, so timeslice() reads the task's own string and not the
// caller's.
AccessOMNodeByAttrTask::AccessOMNodeByAttrTask(OMAccessor& accessor, AccessType accessType, const std::string& attrName, IOMNodePtr& result)
    : Task("AccessOMNodeByAttrTask", -2, nullptr),
      fAccessor(accessor),
      fAccessType(accessType),
      fAttrName(attrName),
      fResult(result)
{
}

AccessOMNodeByAttrTask::~AccessOMNodeByAttrTask() = default;

TaskPtr AccessOMNodeByAttrTask::factory(OMAccessor& accessor, AccessType accessType, const std::string& attrName, IOMNodePtr& result)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new AccessOMNodeByAttrTask(accessor, accessType, attrName, result));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool AccessOMNodeByAttrTask::call(OMAccessor& accessor, AccessType accessType, const std::string& attrName, IOMNodePtr& result)
{
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(accessor, accessType, attrName, result);
        SANITY_CHECK(task);
        const TaskPtr& accessOMNodeByAttr = task;
        SANITY_CHECK(accessOMNodeByAttr->runToCompletion());
        retVal = accessOMNodeByAttr->getRetValBool();
    VTL_CATCH
    return retVal;
}

void AccessOMNodeByAttrTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        fAccessor.accessOMNode_yielding(self, fRetValBool, fAccessType, fAttrName, fResult);
    VTL_CATCH
}

} // namespace Vtl
