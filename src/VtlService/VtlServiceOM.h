#ifndef VTL_SERVICE_OM_H
#define VTL_SERVICE_OM_H

#include <string>
#include <unordered_map>

#include "VtlObject/VtlObject.h"
#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlService/VtlService_abstract.h"

namespace Vtl {

class ScriptErrors;

class OMScope;
typedef std::shared_ptr<OMScope> OMScopePtr;

// One open session: the scope that keeps the client's variables between evaluations, the number
// the next evaluation or data request of the session carries, and the coordinator that opened it
// (the only sender whose requests the session serves).
struct ServiceOMSession {
    OMScopePtr fScope;
    int64_t fSequenceNumber = 1;
    // The opener's host (lower case) and coordinator name, "|" between them.
    std::string fOpenerKey;
    // The opener's coordinator GUID when its address carried one, else null.
    GUID fOpenerCoordinatorGUID = nullptr;
};

// The object-model service "net.vantrel.service.objectmodel": runs VQL for other coordinators (and
// any other sender of a message) through the session protocol: openSession and closeSession give a
// client a scope of its own; eval and evalFile run a script in a task that answers with an
// evalResult; a data request goes to the function a script of this coordinator registered under a
// callback id. Several instances, told apart by their names, hang below the coordinator.
class ServiceOM : public virtual Service_abstract {
public:
    static const std::string TYPENAME;

    // A new instance named "default" with a fresh child of the coordinator scope.
    static IObjectPtr factory();
    // A new instance with that name and scope (a fresh child of the coordinator scope when null),
    // attached to the coordinator; null on failure.
    static IObjectPtr factoryFromNameOMScope(const std::string& name, const OMScopePtr& scope);
    static void deleter(ServiceOM* service);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    // The node holds data only: no expression or function anywhere in it (requests and replies
    // from peers are read with the script parser, which would also accept code).
    static bool isDataNode(const IOMNodePtr& node);

    ~ServiceOM() override;

    bool receiveMessage(ConstIObjectPtr messageObj) override;
    // The parsed script, or null when it does not parse.
    virtual IOMNodePtr parseScript(const std::string& script);
    // Evaluates a parsed script to completion; a node that is no expression is its own result.
    virtual IOMNodePtr evalScriptNode(const IOMNodePtr& scriptNode, const OMScopePtr& scope);
    const std::string& getName() const override;
    virtual OMScopePtr getScope() const;
    const std::string& getServiceName() const override;
    // Sessions already open keep their scopes.
    virtual bool setScope(const OMScopePtr& scope);
    const std::string& typeName() const override;

    // The number of open sessions.
    size_t getSessionCount() const { return fSessions.size(); }

protected:
    ServiceOM(const std::string& name, const OMScopePtr& scope);

    // The scope the service evaluates in (sessions get children of it).
    OMScopePtr fScope;

private:
    struct GUIDPointerHash {
        size_t operator()(const GUID& guid) const { return std::hash<const void*>()(guid.get()); }
    };

    // What one request carries, as read from its payload and its sender.
    struct Request;

    bool handleOpenSession(const Request& request);
    bool handleCloseSession(const Request& request);
    bool handleEval(const Request& request);
    bool handleDataRequest(const Request& request);
    // Queues an evalResult with the reply map to the request's sender.
    bool sendReply(const Request& request, const OMStoredPtr& replyMap);
    // The reply map of a request that succeeded: success true, with the client's session id.
    static OMStoredPtr successReplyMap(const Request& request);
    // Answers a request that is refused or failed: success false, with the client's session id and
    // number, so that the client's waiting request ends, and the script's errors when it has any.
    bool sendFailure(const Request& request, const std::string& reason, ScriptErrors* scriptErrors = nullptr);
    // The session the request names, when it is open and the request comes from its opener.
    // False (with reason set) when the request names a session it may not use.
    bool findSession(const Request& request, ServiceOMSession*& session, std::string& reason);

    std::string fName;
    std::unordered_map<GUID, ServiceOMSession, GUIDPointerHash> fSessions;
};

} // namespace Vtl

#endif
