#ifndef VTL_HANDLE_DATA_REQUEST_TASK_H
#define VTL_HANDLE_DATA_REQUEST_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlBuiltins/VtlScriptTaskRoles.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// The resident holder of one data-request function, registered under a callback id: it keeps the
// function, the registering script's scope and file path, and is the parent of every call of the
// function. The coordinator makes it stay resident while the registration stands.
class HandleDataRequestTask : public virtual Task, public virtual IHandleDataRequestTask {
public:
    // Registered, not started.
    static TaskPtr factory(const OMScopePtr& scope, const OMStoredPtr& callBackFunction, const std::string& callBackID,
                           const std::string& triggeredByScriptFilePath);

    void timeslice() override;
    ~HandleDataRequestTask() override;

    virtual OMScopePtr getScope() const { return fScope; }
    virtual OMStoredPtr getCallBackFunction() const { return fCallBackFunction; }
    const std::string& getCallBackID() const override { return fCallBackID; }
    virtual const std::string& getTriggeredByScriptFilePath() const { return fTriggeredByScriptFilePath; }
    // Where the registration was made ("name:line" of the registering statement, when the script
    // runs statement by statement): the place of the function's script errors, its tree keeping
    // no lines. Runtime thread only.
    void setRegistrationPlace(const std::string& place) { fRegistrationPlace = place; }
    // That place, else the registering script's path.
    std::string getScriptErrorPlace() const;
    // The place of a script error of a call of the function that the task `running` runs: the
    // line of the function's statement that runs (Task::fStatementLine) in the registering
    // script, when the registration has a place and a statement has a line; else as above.
    std::string getScriptErrorPlace(const Task* running) const;

protected:
    HandleDataRequestTask(const OMScopePtr& scope, const OMStoredPtr& callBackFunction, const std::string& callBackID,
                          const std::string& triggeredByScriptFilePath);

    OMStoredPtr fCallBackFunction;
    std::string fCallBackID;
    OMScopePtr fScope;
    std::string fTriggeredByScriptFilePath;
    std::string fRegistrationPlace;
};

} // namespace Vtl

#endif
