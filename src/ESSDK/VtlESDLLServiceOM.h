#ifndef VTL_ESDLL_SERVICE_OM_H
#define VTL_ESDLL_SERVICE_OM_H

// The host script service: the queue of scripts that the host application is to run for VQL
// scripts (evalExtendScript), which the host empties through the script-queue functions, and an
// object-model service "ESDLL" that evaluates in a host scope.

#include <memory>
#include <string>
#include <vector>

#include "VtlService/VtlServiceOM.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

class OMStored;
typedef std::shared_ptr<OMStored> OMStoredPtr;

// One request waiting for the host engine.
class PendingScript {
public:
    PendingScript(const TaskPtr& holderTask, const std::string& script, const OMScopePtr& scope,
                  const OMStoredPtr& callback);
    virtual ~PendingScript();

    // The function to call with the host's answer; may be empty.
    OMStoredPtr fCallback;
    // The scope the callback runs in.
    OMScopePtr fScope;
    // The script text for the host.
    std::string fScript;
    // The data-reply task that stays resident until the answer came, or empty.
    TaskPtr fHolderTask;
};

class ESDLLServiceOM : public virtual ServiceOM {
public:
    static const std::string TYPENAME;

    // The one instance, made and attached to the coordinator on the first call; null (logged)
    // when it cannot be made.
    static IObjectPtr factory();
    static std::shared_ptr<ESDLLServiceOM> getService();
    static void deleter(ESDLLServiceOM* service);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);
    // Drops the instance and its queue (with the runtime it belongs to); the host's calls then
    // find no service.
    static void releaseService();

    // The names of the other coordinators (of this host) allowed to have the host run scripts
    // through eval and evalFile requests, from the setting "hostEvalAllowedCoordinators"
    // (comma-separated; none by default).
    static std::vector<std::string> getAllowedEvalCoordinators();

    ~ESDLLServiceOM() override;

    // Removes the oldest entry (its holder task may end); false only when that failed.
    virtual long advanceScriptQueue();
    // Queues a request; false (logged) when it is not queued: no task, or the queue is full.
    virtual bool evalExtendScript(const TaskPtr& task, const std::string& script, const OMScopePtr& scope,
                                  const OMStoredPtr& callback);
    IOMNodePtr evalScriptNode(const IOMNodePtr& scriptNode, const OMScopePtr& scope) override;
    // The oldest entry's script; "" when the queue is empty.
    virtual std::string getScript() const;
    virtual size_t getScriptQueueSize() const;
    // Evaluation requests of other coordinators are refused unless the setting allows them;
    // evalFile runs with the file as the scope's current script file.
    bool receiveMessage(ConstIObjectPtr messageObj) override;
    // The host's outcome for the oldest entry: starts the callback with the parsed result and the
    // parsed error (undefined when the host reported none). The entry stays queued until advanced.
    virtual void reportScriptCompleted(const std::string& error, const std::string& result);
    const std::string& typeName() const override;

protected:
    ESDLLServiceOM();

private:
    // Whether an eval or evalFile request from that sender may run here; a refusal is answered.
    bool isEvalAllowed(const ConstIObjectPtr& messageObj);
    // Whether work for that origin (where the request entered from outside; null: this process)
    // may have the host run scripts: this process, or another coordinator of this host, come
    // through the pipe, that the setting names; the origin's coordinator name when it has one.
    static bool isOriginAllowed(const ConstIObjectPtr& originObj, std::string& senderCoordinatorName);

    std::vector<PendingScript> fScriptQueue;
    static std::shared_ptr<ESDLLServiceOM> fSingleton;
};

} // namespace Vtl

#endif
