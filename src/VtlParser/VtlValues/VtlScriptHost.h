#ifndef VTL_SCRIPT_HOST_H
#define VTL_SCRIPT_HOST_H

#include <memory>
#include <string>

#include "VtlUtils/VtlUtils.h"

namespace Vtl {

class InputStream;
class OutputStream;
class OMScope;
class Task;
typedef std::shared_ptr<InputStream> InputStreamPtr;
typedef std::shared_ptr<OutputStream> OutputStreamPtr;
typedef std::shared_ptr<OMScope> OMScopePtr;
enum ScopeRelationType : int32_t;

// What scripts, their streams and their tasks need of the process's coordinator: the scopes it
// hands out, the console, the prompt, its scheduling settings and whether it is terminating. The
// coordinator installs its implementation when the runtime is loaded; a program without one gets
// the plain answers of this base class (plain scopes, no console, the default settings).
class IScriptHost {
public:
    virtual ~IScriptHost() = default;

    // The installed host, else the plain one.
    static IScriptHost& get();
    // Installs the host (null: back to the plain one). The host lives as long as the process.
    static void install(IScriptHost* host);

    // A scope with that parent and relation; without a parent, a child of the coordinator scope.
    virtual OMScopePtr scopeFactory(const OMScopePtr& parent, ScopeRelationType relation);
    virtual OMScopePtr scopeFactory();
    // Whether scopeFactory(parent, relation) with a parent is OMScope::factory(parent, relation)
    // alone, with no other effect: a caller may then make the scope later, or never when nothing
    // needs it (the bytecode's call frames). A host that does not know answers false.
    virtual bool isScopeFactoryPlain();
    // Whether scopeFactory(parent, relation) with a parent has no other effect than making a scope
    // that is plain for variables (OMScope::isPlainForVariables): a caller may then make it later
    // with scopeFactory, or never when nothing needs it. True where isScopeFactoryPlain is.
    virtual bool isScopeFactoryDeferrable();

    // The console's streams; null without a console.
    virtual InputStreamPtr inputStreamFactory();
    virtual OutputStreamPtr outputStreamFactory();
    virtual bool canPrompt();
    virtual const std::string& getPrompt(uint64_t level);
    virtual bool getReadStdIn();
    virtual bool getIsInteractive();
    virtual const std::string& getScriptFilePath();

    virtual bool isTerminating();

    // The scheduling settings, in microseconds.
    virtual OMInt getDefaultTimeoutMicroseconds();
    virtual OMInt getInternalCoordinatorTimesliceMicroseconds();
    virtual OMInt getEventLoopSleepMicroseconds();

    // The coordinator an address belongs to, as its host (empty for this machine) and its
    // coordinator name, "|" between them.
    virtual std::string getCoordinatorKey(const std::shared_ptr<const class IObject>& addressObj);
    // A remote request task completes: the coordinator, if there is one, stops waiting for it.
    virtual void retireRemoteRequestOnCompletion(OMInt clientSequenceNr, const Task* task);
};

} // namespace Vtl

#endif
