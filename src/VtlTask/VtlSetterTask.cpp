/*
 * Lets blocking code perform an assignment that may suspend: call() drives a registered task until
 * set_yielding finishes, then returns the flag it left.
 */
#include "VtlTask/VtlSetterTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

// A timeout of -2 means no deadline, however long the assignment takes.
SetterTask::SetterTask(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& omNode)
    : Task("SetterTask", -2, nullptr),
      fAccessor(accessor),
      fReferenceStr(referenceStr),
      fOMNode(omNode)
{
}

SetterTask::~SetterTask() = default;

TaskPtr SetterTask::factory(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& omNode)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new SetterTask(accessor, referenceStr, omNode));
        // Completion looks the task up by its id to deregister it.
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool SetterTask::call(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& omNode)
{
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(accessor, referenceStr, omNode);
        SANITY_CHECK(task);
        const TaskPtr& setter = task;
        // True only says that the run ended; the assignment may still have failed.
        SANITY_CHECK(setter->runToCompletion());
        retVal = setter->getRetValBool();
    VTL_CATCH
    return retVal;
}

void SetterTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        // Repeated with the same arguments each timeslice; frames kept on the task's
        // function-state stack let it resume.
        fAccessor.set_yielding(self, fRetValBool, fReferenceStr, fOMNode);
    VTL_CATCH
}

} // namespace Vtl
