#ifndef VTL_SCRIPT_TASKS_H
#define VTL_SCRIPT_TASKS_H

#include <cstddef>
#include <memory>
#include <string>

#include "VtlParser/VtlValues/VtlIOMNode.h"

namespace Vtl {

class InputStream;
class OMNode;
typedef std::shared_ptr<InputStream> InputStreamPtr;

// The tasks that the object model, the evaluators and the built-ins start: the blocking forms of
// their resumable operations (each runs in a task of its own) and the tasks of the built-ins. The
// task classes sit above, with the other tasks, and install this when the runtime is loaded.
class IScriptTasks {
public:
    virtual ~IScriptTasks() = default;

    // The installed tasks; null when there are none.
    static IScriptTasks* get() { return fInstalled; }
    static void install(IScriptTasks* scriptTasks) { fInstalled = scriptTasks; }

    // As ParseTask::call: parses the script into the node; true when the parse succeeded.
    virtual bool parse(const OMStoredPtr& wrapped_this, const std::string& script) = 0;
    // As ParseTask::check: the script parses (same script errors), keeping no tree;
    // statementCount is the number of statements the parsed sequence would hold.
    virtual bool check(const std::string& script, size_t& statementCount) = 0;
    // As SetAndAccessTask::call: the assignment to the node's member or element, run to completion.
    virtual bool setAndAccess(OMNode& omNode, const std::string& attrName, IOMNodePtr& value) = 0;
    virtual bool setAndAccess(OMNode& omNode, size_t idx, IOMNodePtr& value) = 0;
    // As CallNodeAsFunctionTask::factory and InstrumentScriptStreamTask::factory: registered, not
    // started.
    virtual TaskPtr callNodeAsFunctionTaskFactory(const OMStoredPtr& wrapped_this, bool isMethod,
                                                  const IOMNodePtr& thisNode, const ResolvedArgumentListPtr& arguments,
                                                  const OMScopePtr& scope, const std::string& scriptFilePath) = 0;
    virtual TaskPtr instrumentScriptStreamTaskFactory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope,
                                                      const std::string& instrumentationStatement,
                                                      InputStreamPtr inputStream) = 0;

private:
    static inline IScriptTasks* fInstalled = nullptr;
};

} // namespace Vtl

#endif
