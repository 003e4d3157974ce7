#ifndef VTL_SCRIPT_TASK_ROLES_H
#define VTL_SCRIPT_TASK_ROLES_H

#include <string>

#include "VtlObject/VtlObject.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"

namespace Vtl {

// What the built-ins read of the tasks that run them (found among the running task's parents);
// the task classes above implement these.

// The evaluation of a message whose result goes back as a message.
class IEvalThenSendMessageTask {
public:
    virtual ~IEvalThenSendMessageTask() = default;
    virtual ConstIObjectPtr getDestinationAddressObj() const = 0;
};

// The call of a function that answers a data request.
class ICallNodeAsFunctionForDataReplyTask {
public:
    virtual ~ICallNodeAsFunctionForDataReplyTask() = default;
    virtual const std::string& getSenderURL() const = 0;
};

// The registration of a data-request function.
class IHandleDataRequestTask {
public:
    virtual ~IHandleDataRequestTask() = default;
    virtual const std::string& getCallBackID() const = 0;
};

// The rewriting of a script stream into instrumented statements: a task that the built-in keeps
// under a name, feeds and ends.
class IInstrumentScriptStreamTask : public virtual Task {
public:
    // The source holds text that the prompted stream has not taken yet.
    virtual bool isInputPending() = 0;
};

} // namespace Vtl

#endif
