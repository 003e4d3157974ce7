#ifndef VTL_ACCESS_OM_NODE_READ_ONLY_RESOLVED_BY_ATTR_TASK_H
#define VTL_ACCESS_OM_NODE_READ_ONLY_RESOLVED_BY_ATTR_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs a node's read-only member access by name to completion: the blocking form of
// OMNode::accessOMNodeReadOnlyResolved.
// The task holds the node, the scope, the arguments and the result holder by reference: it lives
// only inside call(), which its caller's variables outlive.
class AccessOMNodeReadOnlyResolvedByAttrTask : public virtual Task {
public:
    static TaskPtr factory(const OMNode& omNode, const OMScopePtr& scope,
                           const ResolvedArgumentListPtr& resolvedArgumentList, const std::string& attrName,
                           IOMNodePtr& result);
    // Makes the task, runs it to completion and gives the access's success.
    static bool call(const OMNode& omNode, const OMScopePtr& scope,
                     const ResolvedArgumentListPtr& resolvedArgumentList, const std::string& attrName,
                     IOMNodePtr& result);

    ~AccessOMNodeReadOnlyResolvedByAttrTask() override;

    void timeslice() override;

protected:
    AccessOMNodeReadOnlyResolvedByAttrTask(const OMNode& omNode, const OMScopePtr& scope,
                                           const ResolvedArgumentListPtr& resolvedArgumentList,
                                           const std::string& attrName, IOMNodePtr& result);

    const OMNode& fOMNode;
    const OMScopePtr& fScope;
    const ResolvedArgumentListPtr& fResolvedArgumentList;
    std::string fAttrName;
    IOMNodePtr& fResult;
};

} // namespace Vtl

#endif
