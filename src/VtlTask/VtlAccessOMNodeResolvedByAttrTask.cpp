/*
 * Runs an access by name on a node that may be changed, given a scope, a resolved argument list
 * and an access type, and waits for it to end. call() takes a registered task from factory(), runs
 * it and returns its bool. timeslice() passes the stored inputs to the node together with the
 * places for the outcome.
 */
#include "VtlTask/VtlAccessOMNodeResolvedByAttrTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

// The node comes in as a non-const reference, unlike in AccessOMNodeReadOnlyResolvedByAttrTask,
// and the access type travels with it. A const node therefore cannot be given to this task.
AccessOMNodeResolvedByAttrTask::AccessOMNodeResolvedByAttrTask(OMNode& omNode, const OMScopePtr& scope,
                                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                                               AccessType accessType, const std::string& attrName,
                                                               IOMNodePtr& result)
    : Task("AccessOMNodeResolvedByAttrTask", -2, nullptr),
      fOMNode(omNode),
      fScope(scope),
      fResolvedArgumentList(resolvedArgumentList),
      fAccessType(accessType),
      fAttrName(attrName),
      fResult(result)
{
}

AccessOMNodeResolvedByAttrTask::~AccessOMNodeResolvedByAttrTask() = default;

TaskPtr AccessOMNodeResolvedByAttrTask::factory(OMNode& omNode, const OMScopePtr& scope,
                                                const ResolvedArgumentListPtr& resolvedArgumentList,
                                                AccessType accessType, const std::string& attrName,
                                                IOMNodePtr& result)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new AccessOMNodeResolvedByAttrTask(omNode, scope, resolvedArgumentList, accessType, attrName, result));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool AccessOMNodeResolvedByAttrTask::call(OMNode& omNode, const OMScopePtr& scope,
                                          const ResolvedArgumentListPtr& resolvedArgumentList,
                                          AccessType accessType, const std::string& attrName, IOMNodePtr& result)
{
    // False stands until getRetValBool() has been read, so a task that was not made or did not
    // finish is not taken for a successful access.
    bool retVal = false;
    VTL_TRY
        TaskPtr task = factory(omNode, scope, resolvedArgumentList, accessType, attrName, result);
        SANITY_CHECK(task);
        const TaskPtr& accessOMNodeResolvedByAttr = task;
        SANITY_CHECK(accessOMNodeResolvedByAttr->runToCompletion());
        retVal = accessOMNodeResolvedByAttr->getRetValBool();
    VTL_CATCH
    return retVal;
}

void AccessOMNodeResolvedByAttrTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        fOMNode.accessOMNodeResolved_yielding(self, fRetValBool, fScope, fResolvedArgumentList, fAccessType, fAttrName, fResult);
    VTL_CATCH
}

} // namespace Vtl
