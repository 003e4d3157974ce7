#ifndef VTL_OM_ESDLL_SCOPE_H
#define VTL_OM_ESDLL_SCOPE_H

// The evaluation scope of the host library: a plain scope that also knows the function
// evalExtendScript, through which a script asks the host application to run a script of the
// host's own language and, optionally, calls a function back with the host's answer.

#include <map>
#include <memory>
#include <string>

#include "VtlParser/VtlValues/VtlOMScope.h"

namespace Vtl {

class ESDLLServiceOM;
class OMESDLLScope;
typedef std::shared_ptr<OMESDLLScope> OMESDLLScopePtr;

// The functions only a host scope knows.
enum class OpCodeESDLL : int32_t {
    EVAL_EXTEND_SCRIPT = 1,
};

class OMESDLLScope : public virtual OMScope {
public:
    // A root host scope (relation 0).
    static OMESDLLScopePtr factory();
    // A new host scope with that parent and relation; null (logged) on failure.
    static OMESDLLScopePtr factory(const OMScopePtr& parent, ScopeRelationType relation);
    // The host functions by name; filled on first use.
    static const std::map<std::string, OpCodeESDLL>& getFunctionNameMap();
    // The scope itself when it is a host scope, else the nearest host scope among its ancestors,
    // else null.
    static OMESDLLScopePtr getESDLLScope(const OMScopePtr& scope);
    // The host script service as seen from the scope's host scope; null without one.
    static std::shared_ptr<ESDLLServiceOM> getServiceOM(const OMScopePtr& scope);
    // The host functions: found when the name is one and the call was served.
    static void accessFunction_yielding(const TaskPtr& task, bool& found, const IOMNodePtr& thisNode,
                                        const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                                        AccessType accessType, const std::string& name);

    ~OMESDLLScope() override;

    // A call with arguments may name a host function (its first argument is the receiver);
    // everything else is the plain scope's lookup.
    using OMScope::accessOMNodeReadOnlyResolved_yielding;
    void accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                               const std::string& name, IOMNodePtr& omNode) const override;
    // The host functions' names, which such a call answers first.
    bool answersCallItself(const std::string& name) const override;
    // evalExtendScript(script[, callback]) or script.evalExtendScript([callback]): queues the
    // script for the host and returns at once, without a value.
    virtual void ftn_evalExtendScript_yielding(const TaskPtr& task, bool& success, const IOMNodePtr& thisNode,
                                               AccessType accessType,
                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                               const OMScopePtr& scope);
    virtual std::shared_ptr<ESDLLServiceOM> getServiceOM() const;

    // For the factories only.
    OMESDLLScope(ConstructionKey, const OMScopePtr& parent, ScopeRelationType relation);
};

// The scope factory the runtime thread installs in the coordinator: every scope it makes is a
// host scope. Null (logged) on failure.
OMScopePtr scopeFactory(const OMScopePtr& parent, ScopeRelationType relation);

} // namespace Vtl

#endif
