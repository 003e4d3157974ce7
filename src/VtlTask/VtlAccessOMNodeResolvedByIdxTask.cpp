/*
 * Runs an access by index on a non-const node, given a scope, a resolved argument list and an
 * access type, and keeps the caller waiting until it is over. The task comes registered from
 * factory(), and call() runs it and returns its bool. timeslice() leaves the access itself to the
 * node.
 */
#include "VtlTask/VtlAccessOMNodeResolvedByIdxTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

AccessOMNodeResolvedByIdxTask::AccessOMNodeResolvedByIdxTask(OMNode& omNode, const OMScopePtr& scope,
                                                             const ResolvedArgumentListPtr& resolvedArgumentList,
                                                             AccessType accessType, size_t idx, IOMNodePtr& result)
    : Task("AccessOMNodeResolvedByIdxTask", -2, nullptr),
      fOMNode(omNode),
      fScope(scope),
      fResolvedArgumentList(resolvedArgumentList),
      fAccessType(accessType),
      fIdx(idx),
      fResult(result)
{
}

AccessOMNodeResolvedByIdxTask::~AccessOMNodeResolvedByIdxTask() = default;

TaskPtr AccessOMNodeResolvedByIdxTask::factory(OMNode& omNode, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                               AccessType accessType, size_t idx, IOMNodePtr& result)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new AccessOMNodeResolvedByIdxTask(omNode, scope, resolvedArgumentList, accessType, idx, result));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool AccessOMNodeResolvedByIdxTask::call(OMNode& omNode, const OMScopePtr& scope,
                                         const ResolvedArgumentListPtr& resolvedArgumentList,
                                         AccessType accessType, size_t idx, IOMNodePtr& result)
{
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(omNode, scope, resolvedArgumentList, accessType, idx, result);
        // An empty pointer from factory() means that no task was built, so this check has to come
        // before the first use of the pointer.
        SANITY_CHECK(task);
        const TaskPtr& accessOMNodeResolvedByIdx = task;
        SANITY_CHECK(accessOMNodeResolvedByIdx->runToCompletion());
        retVal = accessOMNodeResolvedByIdx->getRetValBool();
    VTL_CATCH
    return retVal;
}

void AccessOMNodeResolvedByIdxTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        // The node gets the task's own pointer along with fRetValBool and fResult. The first
        // output tells call() how the access went, the second is for the node found.
        fOMNode.accessOMNodeResolved_yielding(self, fRetValBool, fScope, fResolvedArgumentList, fAccessType, fIdx, fResult);
    VTL_CATCH
}

} // namespace Vtl
