#ifndef VTL_ACCESS_OM_NODE_READ_ONLY_RESOLVED_BY_IDX_TASK_H
#define VTL_ACCESS_OM_NODE_READ_ONLY_RESOLVED_BY_IDX_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs a node's read-only member access by index to completion: the blocking form of
// OMNode::accessOMNodeReadOnlyResolved.
// The task holds the node, the scope, the arguments and the result holder by reference: it lives
// only inside call(), which its caller's variables outlive.
class AccessOMNodeReadOnlyResolvedByIdxTask : public virtual Task {
public:
    static TaskPtr factory(const OMNode& omNode, const OMScopePtr& scope,
                           const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx, IOMNodePtr& result);
    // Makes the task, runs it to completion and gives the access's success.
    static bool call(const OMNode& omNode, const OMScopePtr& scope,
                     const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx, IOMNodePtr& result);

    ~AccessOMNodeReadOnlyResolvedByIdxTask() override;

    void timeslice() override;

protected:
    AccessOMNodeReadOnlyResolvedByIdxTask(const OMNode& omNode, const OMScopePtr& scope,
                                          const ResolvedArgumentListPtr& resolvedArgumentList, size_t idx,
                                          IOMNodePtr& result);

    const OMNode& fOMNode;
    const OMScopePtr& fScope;
    const ResolvedArgumentListPtr& fResolvedArgumentList;
    size_t fIdx;
    IOMNodePtr& fResult;
};

} // namespace Vtl

#endif
