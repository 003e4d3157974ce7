#ifndef VTL_ACCESS_OM_NODE_RESOLVED_BY_IDX_TASK_H
#define VTL_ACCESS_OM_NODE_RESOLVED_BY_IDX_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs a node's resolved member access by index to completion: the blocking form of
// OMNode::accessOMNodeResolved.
// The task holds the node, the scope, the arguments and the result holder by reference: it lives
// only inside call(), which its caller's variables outlive.
class AccessOMNodeResolvedByIdxTask : public virtual Task {
public:
    static TaskPtr factory(OMNode& omNode, const OMScopePtr& scope,
                           const ResolvedArgumentListPtr& resolvedArgumentList, AccessType accessType, size_t idx,
                           IOMNodePtr& result);
    // Makes the task, runs it to completion and gives the access's success.
    static bool call(OMNode& omNode, const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                     AccessType accessType, size_t idx, IOMNodePtr& result);

    ~AccessOMNodeResolvedByIdxTask() override;

    void timeslice() override;

protected:
    AccessOMNodeResolvedByIdxTask(OMNode& omNode, const OMScopePtr& scope,
                                  const ResolvedArgumentListPtr& resolvedArgumentList, AccessType accessType,
                                  size_t idx, IOMNodePtr& result);

    OMNode& fOMNode;
    const OMScopePtr& fScope;
    const ResolvedArgumentListPtr& fResolvedArgumentList;
    AccessType fAccessType;
    size_t fIdx;
    IOMNodePtr& fResult;
};

} // namespace Vtl

#endif
