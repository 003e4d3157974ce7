/*
 * Follows a reference string through an accessor with a given access type and waits for the
 * result. call() obtains a registered task from factory(), runs it and returns its bool, while
 * timeslice() hands the stored inputs to the accessor's yielding method.
 */
#include "VtlTask/VtlAccessOMNodeTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

AccessOMNodeTask::AccessOMNodeTask(OMAccessor& accessor, AccessType accessType, const std::string& referenceStr, IOMNodePtr& result, ReferenceType referenceType)
    : Task("AccessOMNodeTask", -2, nullptr),
      fAccessor(accessor),
      fAccessType(accessType),
      fReferenceStr(referenceStr),
      fResult(result),
      fReferenceType(referenceType)
{
}

AccessOMNodeTask::~AccessOMNodeTask() = default;

TaskPtr AccessOMNodeTask::factory(OMAccessor& accessor, AccessType accessType, const std::string& referenceStr, IOMNodePtr& result, ReferenceType referenceType)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new AccessOMNodeTask(accessor, accessType, referenceStr, result, referenceType));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool AccessOMNodeTask::call(OMAccessor& accessor, AccessType accessType, const std::string& referenceStr, IOMNodePtr& result, ReferenceType referenceType)
{
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(accessor, accessType, referenceStr, result, referenceType);
        SANITY_CHECK(task);
        const TaskPtr& accessOMNode = task;
        SANITY_CHECK(accessOMNode->runToCompletion());
        retVal = accessOMNode->getRetValBool();
    VTL_CATCH
    return retVal;
}

void AccessOMNodeTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        // Both the access type and the reference type are passed: fAccessType also goes with the
        // by-name and by-index calls, while fReferenceType belongs to the reference string and
        // marks this form of the call.
        fAccessor.accessOMNode_yielding(self, fRetValBool, fAccessType, fReferenceStr, fResult, fReferenceType);
    VTL_CATCH
}

} // namespace Vtl
