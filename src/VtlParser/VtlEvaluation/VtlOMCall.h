#ifndef VTL_OM_CALL_H
#define VTL_OM_CALL_H

#include <cstddef>
#include <cstdint>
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
// The bound of the call depth as read here: the count (Limit::MAX_CALL_DEPTH) where the thread's
// stack keeps its reserve at this depth. The bytecode's call frames take no stack of their own:
// for all the calls that one step of a run starts (at one depth of the stack) it is read once.
struct StackRoom {
    bool isKnown = false;
    // When isAdmitting: a task whose calls have not gone too deep (Task::fIsCallTooDeep) is
    // admitted a new call while its depth, the call counted, is at most this.
    bool isAdmitting = false;
    uint32_t admittedDepth = 0;
    // The bound's test, where the room is known.
    bool admits(uint32_t callDepth) const { return isAdmitting && callDepth <= admittedDepth; }
};
StackRoom readStackRoom();
// admitsNewCall with the room read at this depth of the stack before.
bool admitsNewCall(Task& task, const StackRoom& room);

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

// The bindings of a call kept by the caller instead of a scope (the bytecode's call frames, whose
// scope is made only when something needs it): each variable's name and value in the order
// bindAtOnce stores them, and "this" and "arguments" as plain data.
struct BoundSlots {
    static constexpr size_t MAX_VARIABLES = 4;
    static constexpr size_t MAX_ARGUMENTS = 4;
    uint8_t count = 0;
    // Whether "this" (and, with arguments, "arguments") is bound at all.
    bool hasThis = false;
    uint8_t argumentCount = 0;
    const std::string* names[MAX_VARIABLES] = {};
    IOMNodePtr values[MAX_VARIABLES];
    // A variable whose node is null is held without one, its value in `scalars` (a scalar
    // argument, a scalar stored since, or the undefined value of a local variable or a parameter
    // without argument); it gets its node when anything but the bytecode's own reads and stores
    // asks for the variable. A bit for each such variable whose value is defined.
    uint8_t scalarBits = 0;
    OMStored::Scalar scalars[MAX_VARIABLES];
    OMStored::ScalarCopy thisCopy;
    OMStored::ScalarCopy argumentCopies[MAX_ARGUMENTS];

    // The position of the variable of that name, else count.
    size_t position(const std::string& name) const
    {
        size_t at = 0;
        while (at < count && names[at] != &name && *names[at] != name) {
            ++at;
        }
        return at;
    }
    // The variable of that name (with its node), else null.
    IOMNodePtr* find(const std::string& name)
    {
        const size_t at = position(name);
        if (at == count) {
            return nullptr;
        }
        if (! values[at]) [[unlikely]] {
            box(at);
        }
        return &values[at];
    }
    // The variable's value becomes its node (noted stored, as the bindings note theirs).
    void box(size_t at);
    void clear()
    {
        for (size_t at = 0; at < count; ++at) {
            values[at] = nullptr;
        }
        count = 0;
        scalarBits = 0;
    }
};
// The bindings bindAtOnce(..., mayTakeArguments true, mayDefer true) would store into a fresh plain
// scope, with the same values (each variable's noted stored), kept in `slots`: true. False, and
// nothing kept or noted, where they cannot be so kept: a method's call, more variables or arguments
// than the slots hold, a name bound twice or named "this" or "arguments", a value that is not a
// plain scalar.
// An argument whose node is null and whose `scalars` entry has a type (a value held without a node,
// see OMStored::Scalar; `scalars` may be null) is bound as that value, kept without a node; so is
// the undefined value of a local variable or a parameter without argument.
bool bindIntoSlots(BoundSlots& slots, const FunctionSignature& functionSignature,
                   const std::unordered_set<std::string>& localVariables, bool isMethod, const IOMNodePtr& thisNode,
                   const IOMNodePtr* arguments, size_t argumentCount, const OMStored::Scalar* scalars = nullptr);
// bindIntoSlots for a function whose bindings are its parameters alone (`names`, as the slots of an
// earlier binding named them), each given an argument held without a node, no more arguments than
// parameters, no receiver: the same slots, the same result.
bool bindScalarsIntoSlots(BoundSlots& slots, const std::string* const* names, const OMStored::Scalar* scalars,
                          size_t count);
// Those bindings stored into the call's fresh scope as bindAtOnce stores them; the slots are left
// empty. True when every binding was stored.
bool storeSlots(const TaskPtr& task, const OMScopePtr& callScope, BoundSlots& slots);

} // namespace OMCall

} // namespace Vtl

#endif
