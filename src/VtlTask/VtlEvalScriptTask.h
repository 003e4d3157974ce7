#ifndef VTL_EVAL_SCRIPT_TASK_H
#define VTL_EVAL_SCRIPT_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Reads, parses and evaluates a script file in a scope (OMStored::evalScript_yielding); the value
// becomes the task's return-value node.
class EvalScriptTask : public virtual Task {
public:
    // Registered, not started; null (logged) without a node.
    static TaskPtr factory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope, const std::string& scriptFilePath,
                           HandleReturnValue handleReturnValue);
    // Make the task, run it to completion and give the value (null when the evaluation set none).
    static IOMNodePtr call(const OMStoredPtr& wrapped_this, const OMScopePtr& scope, const std::string& scriptFilePath,
                           HandleReturnValue handleReturnValue);

    ~EvalScriptTask() override;

    void timeslice() override;

protected:
    EvalScriptTask(const OMStoredPtr& wrapped_this, const OMScopePtr& scope, const std::string& scriptFilePath,
                   HandleReturnValue handleReturnValue);

    OMStoredPtr fWrapped_this;
    OMScopePtr fScope;
    std::string fScriptFilePath;
    HandleReturnValue fHandleReturnValue;
};

} // namespace Vtl

#endif
