/*
 * Runs a const node's access by name, given a scope and a resolved argument list, and waits for it
 * to end. call() is the way in: it takes a task from factory(), which has registered it, runs it
 * and returns its bool. timeslice() passes the stored inputs on to the node, so the node does the
 * lookup and this class only carries the arguments and the outcome.
 */
#include "VtlTask/VtlAccessOMNodeReadOnlyResolvedByAttrTask.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

AccessOMNodeReadOnlyResolvedByAttrTask::AccessOMNodeReadOnlyResolvedByAttrTask(const OMNode& omNode,
                                                                               const OMScopePtr& scope,
                                                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                                                               const std::string& attrName,
                                                                               IOMNodePtr& result)
    : Task("AccessOMNodeReadOnlyResolvedByAttrTask", -2, nullptr),
      fOMNode(omNode),
      fScope(scope),
      fResolvedArgumentList(resolvedArgumentList),
      fAttrName(attrName),
      fResult(result)
{
}

AccessOMNodeReadOnlyResolvedByAttrTask::~AccessOMNodeReadOnlyResolvedByAttrTask() = default;

TaskPtr AccessOMNodeReadOnlyResolvedByAttrTask::factory(const OMNode& omNode, const OMScopePtr& scope,
                                                        const ResolvedArgumentListPtr& resolvedArgumentList,
                                                        const std::string& attrName, IOMNodePtr& result)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new AccessOMNodeReadOnlyResolvedByAttrTask(omNode, scope, resolvedArgumentList, attrName, result));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

bool AccessOMNodeReadOnlyResolvedByAttrTask::call(const OMNode& omNode, const OMScopePtr& scope,
                                                  const ResolvedArgumentListPtr& resolvedArgumentList,
                                                  const std::string& attrName, IOMNodePtr& result)
{
    bool retVal = false;
    // The order matters here: the pointer is checked before it is used, and the flag is read only
    // after the run, since before that it says nothing about the access.
    VTL_TRY
        TaskPtr task = factory(omNode, scope, resolvedArgumentList, attrName, result);
        SANITY_CHECK(task);
        const TaskPtr& accessOMNodeReadOnlyResolvedByAttr = task;
        SANITY_CHECK(accessOMNodeReadOnlyResolvedByAttr->runToCompletion());
        retVal = accessOMNodeReadOnlyResolvedByAttr->getRetValBool();
    VTL_CATCH
    return retVal;
}

void AccessOMNodeReadOnlyResolvedByAttrTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        // timeslice() keeps no note of how far the access has come: if it is called again it makes
        // the same call with the same arguments. Progress between slices has to be kept outside
        // this method.
        fOMNode.accessOMNodeReadOnlyResolved_yielding(self, fRetValBool, fScope, fResolvedArgumentList, fAttrName, fResult);
    VTL_CATCH
}

} // namespace Vtl
