#ifndef VTL_CALL_NODE_AS_FUNCTION_TASK_H
#define VTL_CALL_NODE_AS_FUNCTION_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Calls a script function with a receiver and arguments (callbacks, data-request handlers),
// with the script file of the code that asked for the call as the scope's current script file;
// the function's value becomes the task's return-value node. Started by its user.
class CallNodeAsFunctionTask : public virtual Task {
public:
    // Registered, not started; the arguments are tested when the task runs.
    static TaskPtr factory(const OMStoredPtr& wrapped_this, bool isMethod, const IOMNodePtr& thisNode,
                           const ResolvedArgumentListPtr& arguments, const OMScopePtr& scope,
                           const std::string& scriptFilePath);

    ~CallNodeAsFunctionTask() override;

    void timeslice() override;

protected:
    // Also the base of the tasks that build on the call.
    CallNodeAsFunctionTask(const OMStoredPtr& wrapped_this, bool isMethod, const IOMNodePtr& thisNode,
                           const ResolvedArgumentListPtr& arguments, const OMScopePtr& scope,
                           const std::string& scriptFilePath);

    bool fIsMethod;
    ResolvedArgumentListPtr fArguments;
    OMScopePtr fScope;
    IOMNodePtr fThisNode;
    std::string fScriptFilePath;
    OMStoredPtr fWrapped_this;
};

} // namespace Vtl

#endif
