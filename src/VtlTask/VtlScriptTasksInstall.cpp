// The tasks that the object model, the evaluators and the built-ins start go to them when the
// runtime is loaded.

#include "VtlParser/VtlValues/VtlScriptTasks.h"
#include "VtlTask/VtlCallNodeAsFunctionTask.h"
#include "VtlTask/VtlInstrumentScriptStreamTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlSetAndAccessTask.h"

namespace Vtl {

namespace {

// Forwards each call to the task class that does the work, so that callers need only the
// IScriptTasks interface. The bool methods run a task to its end before they return; the two
// factories hand back a task for the caller to run.
class ScriptTasks : public IScriptTasks {
public:
    bool parse(const OMStoredPtr& wrapped_this, const std::string& script) override
    {
        // Leaves the data text mode at its default, so plain data is read straight into the node
        // and only other text goes through a parse task.
        return ParseTask::call(wrapped_this, script);
    }
    bool check(const std::string& script, size_t& statementCount) override
    {
        return ParseTask::check(script, statementCount);
    }
    bool setAndAccess(OMNode& omNode, const std::string& attrName, IOMNodePtr& value) override
    {
        return SetAndAccessTask::call(omNode, attrName, value);
    }
    bool setAndAccess(OMNode& omNode, size_t idx, IOMNodePtr& value) override
    {
        return SetAndAccessTask::call(omNode, idx, value);
    }
    TaskPtr callNodeAsFunctionTaskFactory(const OMStoredPtr& wrapped_this, bool isMethod, const IOMNodePtr& thisNode,
                                          const ResolvedArgumentListPtr& arguments, const OMScopePtr& scope,
                                          const std::string& scriptFilePath) override
    {
        return CallNodeAsFunctionTask::factory(wrapped_this, isMethod, thisNode, arguments, scope, scriptFilePath);
    }
    TaskPtr instrumentScriptStreamTaskFactory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                                              const std::string& instrumentationStatement,
                                              InputStreamPtr inputStream) override
    {
        return InstrumentScriptStreamTask::factory(wrapped_this, scope, instrumentationStatement, inputStream);
    }
};

// Returns a value only so that the call can initialize a constant at namespace scope.
bool installScriptTasks()
{
    // Never deleted: scripts may still run while the process exits.
    IScriptTasks::install(new ScriptTasks());
    return true;
}

// Its initialization performs the installation during static initialization. The order against
// other source files is not fixed, so their static initializers must not count on the script tasks
// being there.
const bool fAreScriptTasksInstalled = installScriptTasks();

} // namespace

} // namespace Vtl
