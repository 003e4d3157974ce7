#ifndef VTL_OM_CALL_H
#define VTL_OM_CALL_H

#include <cstddef>
#include <string>
#include <unordered_set>

#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

class Task;

// The parts of a script call (OMStored::callNodeAsFunction_yielding) that the bytecode shares when
// it runs a call as a frame of its own run.
namespace OMCall {

// For a new call, its depth (task.fCallDepth) already counting it: false (and the script error,
// once) when it would go too deep; then every call of the task still running ends without value.
bool admitsNewCall(Task& task);
// A call's end: its depth counted off (the refusal forgotten when the task's last call ends).
void endCall(Task& task);

// The bindings of a call in a plain scope (whose stores never suspend), all at once: the
// parameters from the receiver and the arguments, the local variables, "this" and "arguments";
// setRetVal, currentArgument and argumentsArray keep what the call keeps of them. True when every
// binding was stored. mayTakeArguments: an argument that is its own copy (OMStored::isOwnCopy: only
// the caller's slot holds it, which no script reads again) is bound as its parameter itself, where
// the copy's guard would pass; its other bindings stay copies. mayDefer: "this" and "arguments"
// are kept aside by the scope where it can keep them (OMScope::deferThisAndArguments; the call
// then keeps none of them).
bool bindAtOnce(const TaskPtr& task, const OMScopePtr& callScope, const FunctionSignaturePtr& functionSignature,
                const std::unordered_set<std::string>& localVariables, bool isMethod, const IOMNodePtr& thisNode,
                const IOMNodePtr* arguments, size_t argumentCount, IOMNodePtr& setRetVal, IOMNodePtr& currentArgument,
                OMStoredPtr& argumentsArray, bool mayTakeArguments = false, bool mayDefer = false);

} // namespace OMCall

} // namespace Vtl

#endif
