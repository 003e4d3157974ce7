#ifndef VTL_EVAL_TASK_H
#define VTL_EVAL_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Evaluates a parsed node in a scope (OMStored::eval_yielding); the value becomes the task's
// return-value node.
class EvalTask : public virtual Task {
public:
    // Registered, not started; null (logged) without a node.
    static TaskPtr factory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                           HandleReturnValue handleReturnValue);
    // Make the task, run it to completion and give the value (null when the evaluation set none).
    static IOMNodePtr call(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                           HandleReturnValue handleReturnValue);

    ~EvalTask() override;

    void timeslice() override;

protected:
    EvalTask(const OMStoredPtr& wrapped_this, const OMScopePtr& scope, HandleReturnValue handleReturnValue);

    OMStoredPtr fWrapped_this;
    OMScopePtr fScope;
    HandleReturnValue fHandleReturnValue;
    // When set: the checked script, run statement by statement into the node
    // (OMStored::evalStatements_yielding) instead of the node's evaluation.
    std::string fStatementWiseScript;
};

} // namespace Vtl

#endif
