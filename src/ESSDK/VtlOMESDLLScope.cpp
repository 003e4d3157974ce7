/*
 * Lets a VQL script hand a script to the host application through an ordinary function call. A
 * call enters at accessOMNodeReadOnlyResolved_yielding, which splits the receiver from the
 * arguments; accessFunction_yielding then looks the name up and passes the call to the scope of
 * the script service, where ftn_evalExtendScript_yielding queues the request. Other names, and
 * host calls that were not served, go on to the plain scope. Both dispatch methods can be entered
 * again for the same call, so what must last between steps lives in a frame of the task. The
 * scopes add no fields of their own; the queue belongs to the service.
 */
#include "ESSDK/VtlOMESDLLScope.h"

#include "ESSDK/VtlESDLLServiceOM.h"
#include "ESSDK/library.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

// OMStored is a virtual base, so the most derived class has to construct it here, whatever
// OMScope's own initializer says.
OMESDLLScope::OMESDLLScope(ConstructionKey, const OMScopePtr& parent, ScopeRelationType relation)
    : OMStored(ConstructionKey()), OMScope(parent, relation)
{
    // Its lookups and stores are a plain scope's but for the calls of the host functions.
    setPlainButCalls();
}

OMESDLLScope::~OMESDLLScope() = default;

OMESDLLScopePtr OMESDLLScope::factory()
{
    return factory(nullptr, SCOPE_RELATION_NONE);
}

OMESDLLScopePtr OMESDLLScope::factory(const OMScopePtr& parent, ScopeRelationType relation)
{
    // Declared outside the guarded block, so that a failure inside still returns, with a null
    // pointer.
    OMESDLLScopePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMESDLLScope>(ConstructionKey(), parent, relation);
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

OMScopePtr scopeFactory(const OMScopePtr& parent, ScopeRelationType relation)
{
    OMScopePtr retVal;
    VTL_TRY
        retVal = OMESDLLScope::factory(parent, relation);
    VTL_CATCH
    return retVal;
}

// A new function needs an entry here and also a branch in accessFunction_yielding, which refuses
// every operation code but EVAL_EXTEND_SCRIPT.
const std::map<std::string, OpCodeESDLL>& OMESDLLScope::getFunctionNameMap()
{
    static const std::map<std::string, OpCodeESDLL> fFunctionNameToOpCodeMap = {
        {"evalExtendScript", OpCodeESDLL::EVAL_EXTEND_SCRIPT},
    };
    return fFunctionNameToOpCodeMap;
}

bool OMESDLLScope::answersCallItself(const std::string& name) const
{
    // Asked at every call by name: the few names compared one by one (by length first) cost less
    // than a search of the map.
    for (const auto& entry : getFunctionNameMap()) {
        if (entry.first == name) {
            return true;
        }
    }
    return false;
}

OMESDLLScopePtr OMESDLLScope::getESDLLScope(const OMScopePtr& scope)
{
    // A loop, not a recursion: the chain of a deep recursion of script functions is long.
    for (OMScopePtr current = scope; current; current = current->getParentScope()) {
        // The cast has to be dynamic: OMScope is a virtual base, from which a static cast down is
        // not possible.
        if (OMESDLLScopePtr esScope = std::dynamic_pointer_cast<OMESDLLScope>(current)) {
            return esScope;
        }
    }
    return nullptr;
}

std::shared_ptr<ESDLLServiceOM> OMESDLLScope::getServiceOM(const OMScopePtr& scope)
{
    OMESDLLScopePtr esScope = getESDLLScope(scope);
    // Goes through the virtual member, so a class derived from the host scope can supply another
    // service.
    return esScope ? esScope->getServiceOM() : nullptr;
}

std::shared_ptr<ESDLLServiceOM> OMESDLLScope::getServiceOM() const
{
    return VantrelData::getService();
}

void OMESDLLScope::accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                                         const ResolvedArgumentListPtr& resolvedArgumentList,
                                                         const std::string& name, IOMNodePtr& omNode) const
{
    // Labels of the switch below: 0 is the fresh start, and finished(n) is where the call goes on
    // once step n has returned.
    enum { HOST_FUNCTION = 2, BASE = 3 };
    struct LocalVariableState : public virtual OMFunctionState {
        // The nested calls write their outcome here by reference; a plain local would be lost when
        // the method is left and entered again.
        bool localFound = false;
        IOMNodePtr thisNode;
        ResolvedArgumentListPtr arguments;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        // Only the first entry resets the outcome; later entries continue the same call.
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // Variable reads, and calls of names that are no host function, are the plain
                // scope's.
                if (! resolvedArgumentList || getFunctionNameMap().count(name) == 0) {
                    frame.goTo(BASE);
                    break;
                }
                frame->arguments = resolvedArgumentList;
                if (! resolvedArgumentList->empty()) {
                    // For a list of receiver, "app.name" and fn, thisNode becomes the receiver and
                    // arguments becomes "app.name" and fn. An empty list is passed on as it is,
                    // with a null thisNode.
                    frame->thisNode = resolvedArgumentList->front();
                    // The tail goes into a new list because the caller's list must stay whole: the
                    // BASE step still passes it on with the receiver in front.
                    frame->arguments = OMNode::resolvedArgumentListFactory();
                    SANITY_CHECK(frame->arguments);
                    frame->arguments->assign(resolvedArgumentList->begin() + 1, resolvedArgumentList->end());
                }
                frame.goTo(HOST_FUNCTION);
                break;
            case HOST_FUNCTION:
                accessFunction_yielding(task, frame->localFound, frame->thisNode, scope, frame->arguments,
                                        AccessType::GET, name);
                frame.returnedFrom(HOST_FUNCTION);
                break;
            case OMFunctionState::finished(HOST_FUNCTION):
                if (frame->localFound) {
                    // The host's answer comes later, through the callback: the call itself has
                    // the undefined value (a call without any value counts as failed).
                    omNode = OMStored::undefinedFactory();
                    success = omNode != nullptr;
                    frame.done();
                    break;
                }
                // Not served, for instance because the queue is full: the plain scope gets the
                // whole call, and its outcome becomes the result.
                frame.goTo(BASE);
                break;
            case BASE:
                OMScope::accessOMNodeReadOnlyResolved_yielding(task, frame->localFound, scope, resolvedArgumentList, name,
                                                               omNode);
                frame.returnedFrom(BASE);
                break;
            case OMFunctionState::finished(BASE):
                success = frame->localFound;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMESDLLScope::accessFunction_yielding(const TaskPtr& task, bool& found, const IOMNodePtr& thisNode,
                                           const OMScopePtr& scope, const ResolvedArgumentListPtr& resolvedArgumentList,
                                           AccessType accessType, const std::string& name)
{
    enum { BUILTIN = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        OMESDLLScopePtr esScope;
        bool success = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            found = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                // Marks the call as finished in advance, so that each early break below ends it
                // with found still false; goTo(BUILTIN) replaces this once everything is in place.
                frame.done();
                SANITY_CHECK(resolvedArgumentList);
                const std::map<std::string, OpCodeESDLL>* functionNameToOpCodeMap = &getFunctionNameMap();
                SANITY_CHECK(functionNameToOpCodeMap);
                auto entry = functionNameToOpCodeMap->find(name);
                if (entry == functionNameToOpCodeMap->end()) {
                    break;
                }
                std::shared_ptr<ESDLLServiceOM> service = ESDLLServiceOM::getService();
                SANITY_CHECK(service);
                // Relies on the service's scope being a host scope, the kind scopeFactory makes.
                ASSIGN_TYPED(OMESDLLScope, esScope, service->getScope());
                // Reached only if the name map gains an operation that is not dispatched here.
                if (entry->second != OpCodeESDLL::EVAL_EXTEND_SCRIPT) {
                    LOG_ERROR("unexpected opCode");
                    break;
                }
                frame->esScope = esScope;
                frame.goTo(BUILTIN);
                break;
            }
            case BUILTIN:
                // An operation of the service's scope, with the scope of the call as its argument.
                frame->esScope->ftn_evalExtendScript_yielding(task, frame->success, thisNode, accessType,
                                                              resolvedArgumentList, scope);
                frame.returnedFrom(BUILTIN);
                break;
            case OMFunctionState::finished(BUILTIN):
                found = frame->success;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

void OMESDLLScope::ftn_evalExtendScript_yielding(const TaskPtr& task, bool& success, const IOMNodePtr& thisNode,
                                                 AccessType accessType,
                                                 const ResolvedArgumentListPtr& resolvedArgumentList,
                                                 const OMScopePtr& scope)
{
    // Queuing never waits: the call completes in one step, without a frame.
    success = false;
    VTL_TRY
        SANITY_CHECK(resolvedArgumentList);
        // The callback will run in this scope, so a request without one is not queued.
        SANITY_CHECK(scope);
        IOMNodePtr scriptNode;
        IOMNodePtr callbackArgument;
        // A string receiver is the script itself, and the first argument is then the callback:
        // "app.name".evalExtendScript(fn). With any other receiver the arguments are script and
        // callback: evalExtendScript("app.name", fn). In "a".evalExtendScript("b", fn) the script
        // is "a", "b" stands in the callback's place and fn is not looked at.
        if (thisNode && thisNode->getType() == OMType::String) {
            scriptNode = thisNode;
            callbackArgument = resolvedArgumentList->empty() ? nullptr : (*resolvedArgumentList)[0];
        } else {
            SANITY_CHECK(! (*resolvedArgumentList).empty());
            scriptNode = (*resolvedArgumentList)[0];
            callbackArgument = resolvedArgumentList->size() > 1 ? (*resolvedArgumentList)[1] : nullptr;
        }
        OMStoredPtr callback;
        // An argument that is no function is ignored rather than refused: the script is still
        // queued, but nothing is called with the answer.
        if (callbackArgument && callbackArgument->getType() == OMType::Function) {
            callback = OMStored::rewrapFactory(*callbackArgument);
        }
        SANITY_CHECK(scriptNode);
        const std::string script = scriptNode->getAsString();
        std::shared_ptr<ESDLLServiceOM> service = ESDLLServiceOM::getService();
        SANITY_CHECK(service);
        // A request the service refused (logged there) fails the call, as a call of an unknown
        // function fails; no callback is left waiting.
        if (! service->evalExtendScript(task, script, scope, callback)) {
            break;
        }
        // Success means queued, not run: the host fetches the text later through vtlGetScript and
        // reports the outcome through vtlReportScriptCompleted.
        success = true;
    VTL_CATCH
}

} // namespace Vtl
