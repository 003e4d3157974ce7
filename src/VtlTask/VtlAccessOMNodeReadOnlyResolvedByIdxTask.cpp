/*
 * Runs a const node's access by index, given a scope and a resolved argument list, as a task that
 * the caller waits for. factory() builds and registers it, call() runs it and returns its bool,
 * and timeslice() passes the stored inputs to the node.
 */
#include "VtlTask/VtlAccessOMNodeReadOnlyResolvedByIdxTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

// fScope and fResolvedArgumentList bind to the caller's pointer variables and add no owner. A
// temporary pointer given straight to factory() would be gone before a later run, while the
// parameters of call() last until the run is over.
AccessOMNodeReadOnlyResolvedByIdxTask::AccessOMNodeReadOnlyResolvedByIdxTask(const OMNode& omNode,
                                                                             const OMScopePtr& scope,
                                                                             const ResolvedArgumentListPtr& resolvedArgumentList,
                                                                             size_t idx, IOMNodePtr& result)
    : Task("AccessOMNodeReadOnlyResolvedByIdxTask", -2, nullptr),
      fOMNode(omNode),
      fScope(scope),
      fResolvedArgumentList(resolvedArgumentList),
      fIdx(idx),
      fResult(result)
{
}

AccessOMNodeReadOnlyResolvedByIdxTask::~AccessOMNodeReadOnlyResolvedByIdxTask() = default;

TaskPtr AccessOMNodeReadOnlyResolvedByIdxTask::factory(const OMNode& omNode, const OMScopePtr& scope,
                                                       const ResolvedArgumentListPtr& resolvedArgumentList,
                                                       size_t idx, IOMNodePtr& result)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new AccessOMNodeReadOnlyResolvedByIdxTask(omNode, scope, resolvedArgumentList, idx, result));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool AccessOMNodeReadOnlyResolvedByIdxTask::call(const OMNode& omNode, const OMScopePtr& scope,
                                                 const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx,
                                                 IOMNodePtr& result)
{
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(omNode, scope, resolvedArgumentList, idx, result);
        SANITY_CHECK(task);
        const TaskPtr& accessOMNodeReadOnlyResolvedByIdx = task;
        SANITY_CHECK(accessOMNodeReadOnlyResolvedByIdx->runToCompletion());
        // The local pointer still owns the task here, so the flag can be read after the run even
        // if no other owner is left.
        retVal = accessOMNodeReadOnlyResolvedByIdx->getRetValBool();
    VTL_CATCH
    return retVal;
}

void AccessOMNodeReadOnlyResolvedByIdxTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        fOMNode.accessOMNodeReadOnlyResolved_yielding(self, fRetValBool, fScope, fResolvedArgumentList, fIdx, fResult);
    VTL_CATCH
}

} // namespace Vtl
