/*
 * Evaluates and assigns the parts of a script expression that name a place or a call: identifiers,
 * constant and computed indexes, built-in tokens and calls of computed values. Reading and writing
 * share one path, the get_yielding overload with optionalNewValue, which set_yielding enters with
 * GET_CREATE and the value to store. After the parse phase is ruled out, each form runs
 * resolve_yielding, which evaluates the arguments and then the parent into an
 * OMExpressionLValueResolution, and works from that record. Locals live in frames on the task, so
 * an evaluation can stop with its timeslice and carry on in the next.
 */
#include "VtlParser/VtlOMExpressionLValue.h"

#include <cstdint>
#include <functional>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlOMScope.h"

namespace Vtl {

namespace {

// An undefined value marked as an error. Failed accesses hand it out next to the logged script
// error, so their result differs from the null that stands for "no value", as at parse time.
IOMNodePtr errorNode()
{
    OMStoredPtr retVal = OMStored::undefinedFactory();
    if (retVal) {
        retVal->setError();
    }
    return retVal;
}

// Gives true once there is a scope to work with; a null scope gives false. As a side effect a
// scope of another type is turned into an empty Map, because names are looked up in it as keys.
bool needsScope(const OMScopePtr& scope)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(scope);
        if (scope->getType() != OMType::Map) {
            scope->setEmptyMap();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// What the element steps of both index forms keep: the container, the element reached, and
// whether the access (or the store into the element) succeeded.
struct IndexElementState : public virtual OMFunctionState {
    // Written by the access step and again by the store step, so the outcome of the access has to
    // be judged before the store begins.
    bool success = false;
    IOMNodePtr element;
    // Kept in the frame because a suspended access is called again in a later timeslice and has to
    // reach the same container.
    IOMNodePtr container;
};

// After the element was read or accessed: a failed access is a script error; a reached element is
// the result, and a waiting new value goes on to be stored into it at step `storeStep`.
template <typename State>
void takeElement(ResumableFrame<State>& frame, IOMNodePtr& result, const IOMNodePtr& optionalNewValue, int storeStep)
{
    // A failed access and an empty one differ: failure gives an error node, while success with a
    // null element ends quietly with the result unchanged. The plain reads derive success from the
    // element itself, so for them a missing element is the failure.
    if (! frame->success) {
        OMNode::logScriptError("cannot access index");
        result = errorNode();
        frame.done();
        return;
    }
    if (! frame->element) {
        frame.done();
        return;
    }
    // Set before the store, so that the result and the element being stored into are one and the
    // same node when the store step has finished.
    result = frame->element;
    if (optionalNewValue) {
        frame.goTo(storeStep);
        return;
    }
    frame.done();
}

// After the new value was stored into the element: optionalNewValue names the element.
template <typename State>
void keepStoredElement(ResumableFrame<State>& frame, IOMNodePtr& optionalNewValue)
{
    // Done comes first, so the function ends whether or not the check below passes. After a failed
    // store optionalNewValue is not pointed at the element.
    frame.done();
    // The single-pass loop gives the check something to break out of, since this helper has no
    // switch or try block around it.
    do {
        const bool success = frame->success;
        SANITY_CHECK(success);
        optionalNewValue = frame->element;
    } while (false);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Resolution record
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMExpressionLValueResolution::getArgNode(size_t i) const
{
    IOMNodePtr retVal;
    VTL_TRY
        size_t position = i;
        // Outside a method call the receiver counts as the first argument, so x.f(a, b) gives x, a
        // and b for 0, 1 and 2. In a method call, or without a receiver, the numbers match the
        // list itself: 0 is a and 1 is b.
        if (! fIsMethod && fThisNode) {
            if (i == 0) {
                retVal = fThisNode;
                break;
            }
            position = i - 1;
        }
        // Without a list there is nothing beyond the receiver to hand out. The null that comes
        // back makes the identifier and index forms use the scope in its place.
        if (! fResolvedArgumentList) {
            break;
        }
        // Past the end the caller gets an undefined value and not null: with two arguments and no
        // receiver, 0 and 1 come from the list and 2 or more land here.
        if (position >= fResolvedArgumentList->size()) {
            retVal = OMStored::undefinedFactory();
            break;
        }
        retVal = (*fResolvedArgumentList)[position];
    VTL_CATCH
    return retVal;
}

// A null node is refused and leaves the receiver recorded so far as it was.
void OMExpressionLValueResolution::setThisNode(const IOMNodePtr& thisNode)
{
    VTL_TRY
        SANITY_CHECK(thisNode);
        fThisNode = thisNode;
    VTL_CATCH
}

// ---------------------------------------------------------------------------------------------
// Factories
// ---------------------------------------------------------------------------------------------

OMExpressionLValuePtr OMExpressionLValue::factory(const IOMNodePtr& parent, const UnresolvedArgumentListPtr& arguments)
{
    // The overload picks the kind of node. With nothing but a parent and arguments it is a call of
    // whatever the parent evaluates to; an added size_t, node, string or token makes it a constant
    // index, a computed index, an identifier or a built-in.
    return OMExpressionLValueCall::make(parent, arguments);
}

OMExpressionLValuePtr OMExpressionLValue::factory(const IOMNodePtr& parent, size_t index,
                                                  const UnresolvedArgumentListPtr& arguments)
{
    return OMExpressionLValueIndex::make(parent, index, arguments);
}

OMExpressionLValuePtr OMExpressionLValue::factory(const IOMNodePtr& parent, IOMNodePtr indexExpression,
                                                  const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        SANITY_CHECK(indexExpression);
        // The index expression is tested here, and a null one gives a null node. A missing parent
        // is not noticed until evaluation, when the index and call forms test it as their first
        // step.
        retVal = OMExpressionLValueIndexByExpression::make(parent, indexExpression, arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValuePtr OMExpressionLValue::factory(const IOMNodePtr& parent, const std::string& identifier,
                                                  const UnresolvedArgumentListPtr& arguments)
{
    return OMExpressionLValueStr::make(parent, identifier, arguments);
}

OMExpressionLValuePtr OMExpressionLValue::factory(const IOMNodePtr& parent, Token token,
                                                  const UnresolvedArgumentListPtr& arguments)
{
    return OMExpressionLValueToken::make(parent, token, arguments);
}

OMExpressionLValuePtr OMExpressionLValueCall::make(const IOMNodePtr& parent, const UnresolvedArgumentListPtr& arguments)
{
    // Stays null when the node cannot be constructed, as in the other make functions below, so the
    // caller has to test the pointer.
    OMExpressionLValuePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionLValueCall>(ConstructionKey(), parent, arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValuePtr OMExpressionLValueIndex::make(const IOMNodePtr& parent, size_t index,
                                                    const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionLValueIndex>(ConstructionKey(), parent, index, arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValuePtr OMExpressionLValueIndexByExpression::make(const IOMNodePtr& parent,
                                                                const IOMNodePtr& indexExpression,
                                                                const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionLValueIndexByExpression>(ConstructionKey(), parent, indexExpression,
                                                                       arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValuePtr OMExpressionLValueToken::make(const IOMNodePtr& parent, Token token,
                                                    const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionLValueToken>(ConstructionKey(), parent, token, arguments);
    VTL_CATCH
    return retVal;
}

OMExpressionLValuePtr OMExpressionLValueStr::make(const IOMNodePtr& parent, const std::string& identifier,
                                                  const UnresolvedArgumentListPtr& arguments)
{
    OMExpressionLValuePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionLValueStr>(ConstructionKey(), parent, identifier, arguments);
    VTL_CATCH
    return retVal;
}

// Defined out of line, so that destroying the members these classes hold is compiled here and not
// in each place that includes the header.
OMExpressionLValue::~OMExpressionLValue() = default;
OMExpressionLValueCall::~OMExpressionLValueCall() = default;
OMExpressionLValueIndex::~OMExpressionLValueIndex() = default;
OMExpressionLValueIndexByExpression::~OMExpressionLValueIndexByExpression() = default;
OMExpressionLValueToken::~OMExpressionLValueToken() = default;
OMExpressionLValueStr::~OMExpressionLValueStr() = default;

// ---------------------------------------------------------------------------------------------
// Common operations
// ---------------------------------------------------------------------------------------------

bool OMExpressionLValue::setArgumentList(const UnresolvedArgumentListPtr& unresolvedArgumentList)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(unresolvedArgumentList);
        // Replaces the list without touching a hash that a derived class has already cached, so it
        // has to be called before the first hash(). Null is refused, because no list and an empty
        // list mean different things: the first is a plain name, the second a call without
        // arguments.
        fUnresolvedArgumentList = unresolvedArgumentList;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Evaluates what an access depends on in a fixed order: the arguments, then the parent, then a
// look at the named member to tell whether this is a method call. resolved turns true only where
// all of that succeeded. At parse time, without a scope, or when an argument or the parent has no
// value, it stays false and the callers end with a null result. The resolution record has to live
// in the caller's frame, since it may be filled over several timeslices.
void OMExpressionLValue::resolve_yielding(const TaskPtr& task, bool& resolved, AccessType accessType,
                                          const OMScopePtr& scope, ScriptPhase scriptPhase,
                                          OMExpressionLValueResolution& resolution) const
{
    // Being declared inside the function, this type belongs to it alone, and ResumableFrame
    // recognises the function's own frame on the task by casting to it. The other local states
    // below work the same way.
    struct LocalVariableState : public virtual OMFunctionState {
        bool argumentsResolved = false;
        IOMNodePtr parentValue;
        bool found = false;
        IOMNodePtr member;
        // Points at this very node. A resumed call is made on the same node again, so the pointer
        // holds for as long as the frame does.
        const OMExpressionLValueStr* identifierNode = nullptr;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            resolved = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // The record is the caller's, so a list left in it from before must not be
                // mistaken for the result of this resolution when the function ends early.
                resolution.fResolvedArgumentList = nullptr;
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                if (! needsScope(scope)) {
                    // No next step is chosen here, so nextStep() ends the function with resolved
                    // still false.
                    break;
                }
                // A built-in token that stands alone, with neither parent nor argument list, is
                // not evaluated: its value stays null. With an empty list it counts as a call and
                // goes on.
                if (! fParent && ! fUnresolvedArgumentList && isBuiltinFunctionToken()) {
                    frame.done();
                    break;
                }
                frame.goTo(1);
                break;
            case 1:
                // Arguments are read with GET even when the whole expression is the target of an
                // assignment; only the parent is evaluated with the caller's access type.
                OMNode::resolveArgumentList_yielding(task, resolution.fResolvedArgumentList, AccessType::GET,
                                                     fUnresolvedArgumentList, frame->argumentsResolved, scope,
                                                     scriptPhase);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                if (! frame->argumentsResolved) {
                    frame.done();
                    break;
                }
                // With no parent there is no receiver to find, and the argument list alone
                // completes the resolution.
                if (! fParent) {
                    resolved = true;
                    frame.done();
                    break;
                }
                frame.goTo(2);
                break;
            case 2:
                OMNode::getResolvedNode_yielding(task, frame->parentValue, accessType, fParent, scope, scriptPhase,
                                                 HandleReturnValue::UNWRAP);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2): {
                const IOMNodePtr& parent = frame->parentValue;
                // A parent without a value fails here, and since no next step is chosen the
                // function ends unresolved.
                SANITY_CHECK(parent);
                // The receiver is recorded only after this test, so a caller finds either no
                // receiver at all or one that is resolved in this phase.
                if (! parent->isResolved(scriptPhase)) {
                    frame.done();
                    break;
                }
                resolution.setThisNode(parent);
                // A named member that holds a script function makes a method call.
                frame->identifierNode = dynamic_cast<const OMExpressionLValueStr*>(this);
                // All of these are needed for a method call: an argument list, a name, a Map as
                // receiver and that name among its keys. For s.f(1) with a string s the test
                // fails, and s simply becomes argument 0 in front of the 1.
                if (fUnresolvedArgumentList && frame->identifierNode && parent->getType() == OMType::Map &&
                    parent->containsKey(frame->identifierNode->getIdentifier())) {
                    frame.goTo(3);
                    break;
                }
                resolved = true;
                frame.done();
                break;
            }
            case 3:
                frame->member = nullptr;
                // Neither scope nor arguments are passed, since only the type of the member
                // matters at this point; the call itself is made later by the identifier's
                // get_yielding.
                frame->parentValue->accessOMNodeReadOnlyResolved_yielding(
                    task, frame->found, nullptr, nullptr, frame->identifierNode->getIdentifier(), frame->member);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(3):
                // A member of another type leaves the method flag alone, so getArgNode goes on
                // counting the receiver as argument 0. The resolution has succeeded either way,
                // because the receiver and the arguments are known.
                if (frame->found && frame->member && frame->member->getType() == OMType::Function) {
                    resolution.setIsMethod(true);
                }
                resolved = true;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Plain read by way of the overload that can also store. That overload may write to its last
// parameter, possibly in a later timeslice, so the node to be thrown away sits in the frame and
// not in a local variable.
void OMExpressionLValue::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                      const OMScopePtr& scope, ScriptPhase scriptPhase) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodePtr droppedNewValue;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                get_yielding(task, result, accessType, scope, scriptPhase, frame->droppedNewValue);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Assigns by making an access that carries the new value along. On success value is replaced by
// the node that was reached, so the caller goes on with the target of the assignment and not with
// the node it passed in.
void OMExpressionLValue::set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                                      ScriptPhase scriptPhase)
{
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodePtr targetedNode;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                get_yielding(task, frame->targetedNode, AccessType::GET_CREATE, scope, scriptPhase, value);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                // Done is set before the check, so a missing target, as after a call without
                // value, ends the function with success false and value not pointed at a target.
                frame.done();
                const IOMNodePtr& targetedNode = frame->targetedNode;
                SANITY_CHECK(targetedNode);
                value = targetedNode;
                success = true;
                break;
            }
            }
        }
    VTL_CATCH
}

// Forms that do not override this declare nothing and clear the flag, so names scanned later with
// the same flag are not added as local variables. The identifier form overrides it.
bool OMExpressionLValue::scanForLocalVariables(const FunctionSignaturePtr& functionSignature,
                                               bool& inLocalSequence) const
{
    inLocalSequence = false;
    return true;
}

std::string OMExpressionLValue::argumentListToString() const
{
    std::string retVal;
    VTL_TRY
        if (! fUnresolvedArgumentList) {
            break;
        }
        // An absent list has already ended with empty text, while an empty one gives (), so a name
        // and a call without arguments print differently. Two arguments print as (a, b).
        std::string text = "(";
        bool isFirst = true;
        for (const IOMNodePtr& argument : *fUnresolvedArgumentList) {
            if (! isFirst) {
                text += ", ";
            }
            isFirst = false;
            text += writtenText(argument);
        }
        text += ')';
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

// Shared by the toString methods for parents, index expressions and arguments. A null node gives
// empty text, so the surrounding brackets and commas are still written.
std::string OMExpressionLValue::writtenText(const IOMNodePtr& node)
{
    std::string retVal;
    VTL_TRY
        if (! node) {
            break;
        }
        // As written: a name prints bare (a.b, not "a".b); a value as its literal.
        if (node->getType() == OMType::Expression) {
            OMExpressionPtr expression = node->getExpression();
            SANITY_CHECK(expression);
            retVal = expression->toString();
            break;
        }
        retVal = node->toString();
    VTL_CATCH
    return retVal;
}

// A plain sum, so the order of the arguments does not count: f(1, 2) and f(2, 1) hash alike, and
// telling them apart is left to the comparison. Null entries add nothing, and an absent list gives
// 0 just like an empty one.
size_t OMExpressionLValue::argumentListHash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (! fUnresolvedArgumentList) {
            break;
        }
        uint64_t sum = 0;
        for (const IOMNodePtr& argument : *fUnresolvedArgumentList) {
            if (argument) {
                sum += argument->hash();
            }
        }
        retVal = static_cast<size_t>(sum);
    VTL_CATCH
    return retVal;
}

// An absent list equals only another absent list, so f and f() differ although their list hashes
// are both 0. With two lists, their own == decides. The other node has to be an lvalue as well;
// otherwise the check fails and the answer is false.
bool OMExpressionLValue::compareArgumentListEqual(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const OMExpressionLValue* otherVariable = dynamic_cast<const OMExpressionLValue*>(&other);
        SANITY_CHECK(otherVariable);
        const UnresolvedArgumentListPtr& list = fUnresolvedArgumentList;
        const UnresolvedArgumentListPtr& otherList = otherVariable->fUnresolvedArgumentList;
        if (! list || ! otherList) {
            retVal = ! list && ! otherList;
            break;
        }
        retVal = *list == *otherList;
    VTL_CATCH
    return retVal;
}

// Compares the lists entry by entry by node address, and if one list begins with the whole of the
// other, the shorter comes first: (p) before (p, q). A node with a list sorts before one without,
// and of two without neither is less. The order holds while the nodes live but can change from one
// run to the next, so it suits lookup and not display.
bool OMExpressionLValue::compareArgumentListLess(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const OMExpressionLValue* otherVariable = dynamic_cast<const OMExpressionLValue*>(&other);
        SANITY_CHECK(otherVariable);
        const UnresolvedArgumentListPtr& list = fUnresolvedArgumentList;
        const UnresolvedArgumentListPtr& otherList = otherVariable->fUnresolvedArgumentList;
        if (! list) {
            break;
        }
        if (! otherList) {
            retVal = true;
            break;
        }
        // std::less gives a total order even for pointers to unrelated objects, which the plain <
        // operator does not promise.
        const std::less<const IOMNode*> less;
        const size_t count = std::min(list->size(), otherList->size());
        bool isDecided = false;
        for (size_t i = 0; i < count && ! isDecided; ++i) {
            const IOMNode* node = (*list)[i].get();
            const IOMNode* otherNode = (*otherList)[i].get();
            if (node != otherNode) {
                retVal = less(node, otherNode);
                isDecided = true;
            }
        }
        if (! isDecided) {
            retVal = list->size() < otherList->size();
        }
    VTL_CATCH
    return retVal;
}

// Read-only lookup that needs no task and finishes within the calling step, which is why the GET
// branches use it. isPosition chooses between position and key, and the other of the two is
// ignored. Null means that nothing was found; logging that is left to the caller.
IOMNodePtr OMExpressionLValue::readElement(const IOMNodePtr& container, const OMScopePtr& scope, bool isPosition,
                                           size_t position, const std::string& key)
{
    IOMNodePtr retVal;
    VTL_TRY
        IOMNodePtr element;
        const bool isFound = isPosition ? container->accessOMNodeReadOnlyResolved(scope, nullptr, position, element)
                                        : container->accessOMNodeReadOnlyResolved(scope, nullptr, key, element);
        if (isFound) {
            retVal = element;
        }
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Identifier
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMExpressionLValueStr::readIdentifier(const IOMNodePtr& base, const OMScopePtr& scope) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = readElement(base, scope, false, 0, fIdentifier);
        // A receiver without that member falls back to the variable of the scope chain.
        if (! retVal || retVal->getType() == OMType::Error) {
            retVal = readElement(scope, nullptr, false, 0, fIdentifier);
        }
        // Only a name that gave nothing in either place is logged here. An error node that came
        // from the scope is returned as it is.
        if (! retVal) {
            OMNode::logScriptError("cannot access identifier");
            retVal = errorNode();
        }
    VTL_CATCH
    return retVal;
}

// A name is used in one of three ways. Read without arguments, it is looked up in a single step.
// With another access type and no arguments it is written to the base or, failing that, to the
// scope. With arguments it is tried in turn as a member of the base, a built-in, a function and
// last as the scope's own answer, until one of them gives a value. At parse time the result stays
// null.
void OMExpressionLValueStr::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                         const OMScopePtr& scope, ScriptPhase scriptPhase,
                                         IOMNodePtr& optionalNewValue) const
{
    // The call points double as step numbers, and each has a matching finished() case that runs
    // once the callee's frame is gone. They begin at 1 because 0 is the entry step.
    enum { RESOLVE = 1, WRITE_BASE, WRITE_SCOPE, READ_MEMBER, CALL_BUILTIN, CALL_FUNCTION, READ_SCOPE };
    struct LocalVariableState : public virtual OMFunctionState {
        bool resolved = false;
        OMExpressionLValueResolution resolution;
        IOMNodePtr base;
        bool success = false;
        bool found = false;
        // Goes both ways in the write steps: it enters as the new value and comes back as the node
        // that was reached.
        IOMNodePtr member;
        ResolvedArgumentListPtr accessorArgumentList;
        // Created during the evaluation and owned by the frame, because a built-in that suspends
        // has to be called again on the same node.
        OMExpressionLValuePtr builtinNode;
        IOMNodePtr value;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                SANITY_CHECK(scope);
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE): {
                if (! frame->resolved) {
                    frame.done();
                    break;
                }
                const OMExpressionLValueResolution& resolution = frame->resolution;
                // The search starts at the receiver, else at the first argument, else at the
                // scope. So a.f(x) begins at a and f(x) at x, which lets a member of x answer
                // before a variable of the scope does.
                IOMNodePtr base = resolution.fThisNode;
                if (! base && ! resolution.fIsMethod) {
                    base = resolution.getArgNode(0);
                }
                if (! base) {
                    base = scope;
                }
                frame->base = base;
                // An argument list makes this a call even if it is empty, and the call branch is
                // taken whatever the access type is.
                if (fUnresolvedArgumentList) {
                    frame.goTo(READ_MEMBER);
                    break;
                }
                if (accessType == AccessType::GET) {
                    // Done comes before the check, so a read that was handed a new value ends at
                    // once with a null result.
                    frame.done();
                    SANITY_CHECK(! optionalNewValue);
                    result = readIdentifier(base, scope);
                    break;
                }
                // The pointer is copied into the frame, so that optionalNewValue still names the
                // new value if the base refuses it and the scope is tried next.
                frame->member = optionalNewValue;
                frame.goTo(WRITE_BASE);
                break;
            }
            case WRITE_BASE:
                frame->base->accessOMNodeResolved_yielding(task, frame->success, scope, nullptr, accessType,
                                                           fIdentifier, frame->member);
                frame.returnedFrom(WRITE_BASE);
                break;
            case OMFunctionState::finished(WRITE_BASE):
                if (frame->success) {
                    // The result and the caller's parameter both name the stored node from here
                    // on, which is how set_yielding gets at the target.
                    result = frame->member;
                    optionalNewValue = frame->member;
                    frame.done();
                    break;
                }
                // Set afresh, since the refused write was given frame->member by reference and may
                // have changed it.
                frame->member = optionalNewValue;
                frame.goTo(WRITE_SCOPE);
                break;
            case WRITE_SCOPE:
                scope->accessOMNodeResolved_yielding(task, frame->success, scope, nullptr, accessType, fIdentifier,
                                                     frame->member);
                frame.returnedFrom(WRITE_SCOPE);
                break;
            case OMFunctionState::finished(WRITE_SCOPE):
                frame.done();
                // Only a refusal by the scope is a script error. The refusal by the base before it
                // was just the signal to try here.
                if (! frame->success) {
                    OMNode::logScriptError("cannot access identifier");
                    result = errorNode();
                    break;
                }
                result = frame->member;
                optionalNewValue = frame->member;
                break;
            case READ_MEMBER:
                // The arguments were evaluated once, by the resolution; the same list serves the
                // member lookup and the call.
                frame->accessorArgumentList = frame->resolution.fResolvedArgumentList;
                frame->member = nullptr;
                frame->base->accessOMNodeReadOnlyResolved_yielding(task, frame->found, scope,
                                                                   frame->accessorArgumentList, fIdentifier,
                                                                   frame->member);
                frame.returnedFrom(READ_MEMBER);
                break;
            case OMFunctionState::finished(READ_MEMBER): {
                const IOMNodePtr& member = frame->member;
                const OMType memberType = member ? member->getType() : OMType::Undefined;
                // A finished value, for instance a number found under that name, is the answer as
                // it stands. A function or an expression still has to be called, and a null or
                // error member means that the base did not answer, so all of these go on.
                if (member && memberType != OMType::Function && memberType != OMType::Expression &&
                    memberType != OMType::Error) {
                    result = member;
                    frame.done();
                    break;
                }
                // A member can be an expression that consists of a built-in token. The name then
                // stands for that built-in, and a token node is made to run it; for other
                // expressions and for functions this pointer is null.
                const OMExpressionLValueToken* builtin =
                    member && memberType == OMType::Expression
                        ? dynamic_cast<const OMExpressionLValueToken*>(member->getExpression().get())
                        : nullptr;
                if (builtin) {
                    // The new node gets the parent and the unresolved list of this one, and its
                    // own get_yielding resolves them for the built-in.
                    frame->builtinNode = OMExpressionLValue::factory(fParent, builtin->getToken(),
                                                                     fUnresolvedArgumentList);
                    SANITY_CHECK(frame->builtinNode);
                    frame->builtinNode->setArgumentList(fUnresolvedArgumentList);
                    frame.goTo(CALL_BUILTIN);
                    break;
                }
                frame.goTo(CALL_FUNCTION);
                break;
            }
            case CALL_BUILTIN:
                frame->builtinNode->get_yielding(task, frame->value, accessType, scope, scriptPhase);
                frame.returnedFrom(CALL_BUILTIN);
                break;
            case OMFunctionState::finished(CALL_BUILTIN):
                // Null means that the built-in did not answer, and the name is tried as a function
                // next. An undefined node does count as an answer and ends the search.
                if (frame->value) {
                    result = frame->value;
                    frame.done();
                    break;
                }
                frame.goTo(CALL_FUNCTION);
                break;
            case CALL_FUNCTION:
                // The function of that name: the receiver's member for a method call, else the
                // scope chain's variable.
                OMStored::functionOperation_yielding(task, frame->value, fIdentifier, frame->resolution.fIsMethod,
                                                     frame->resolution.fThisNode,
                                                     frame->resolution.fResolvedArgumentList, scope);
                frame.returnedFrom(CALL_FUNCTION);
                break;
            case OMFunctionState::finished(CALL_FUNCTION):
                // Ends with the function's value, or with null if there is no argument list to put
                // to the scope.
                if (frame->value || ! frame->resolution.fResolvedArgumentList) {
                    result = frame->value;
                    frame.done();
                    break;
                }
                frame.goTo(READ_SCOPE);
                break;
            case READ_SCOPE:
                // No function of that name: the scope's own answer for the name with these
                // arguments.
                frame->value = nullptr;
                scope->accessOMNodeReadOnlyResolved_yielding(task, frame->found, scope,
                                                             frame->resolution.fResolvedArgumentList, fIdentifier,
                                                             frame->value);
                frame.returnedFrom(READ_SCOPE);
                break;
            case OMFunctionState::finished(READ_SCOPE):
                // The last place to ask: if the scope has no value either, the result is null and
                // no script error is logged here.
                result = frame->value;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// While the flag is set, the name is added to the signature as a local variable. The flag itself
// is left as it is, so for names a and b scanned one after the other both are added. Outside a
// local sequence nothing is changed and the answer is true as well.
bool OMExpressionLValueStr::scanForLocalVariables(const FunctionSignaturePtr& functionSignature,
                                                  bool& inLocalSequence) const
{
    bool retVal = true;
    VTL_TRY
        if (! inLocalSequence) {
            break;
        }
        // Tested only when there is a name to add, so a scan outside a local sequence can do
        // without a signature.
        SANITY_CHECK(functionSignature);
        functionSignature->addLocalVariable(fIdentifier);
    VTL_CATCH
    return retVal;
}

std::string OMExpressionLValueStr::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        // The guard spans the nested toString calls made for the parent and the arguments; a tree
        // that is too deep gives empty text.
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        std::string text;
        // A member is written in index form with its name quoted, so a.b(1) prints as a["b"](1). A
        // name without a parent prints bare.
        if (fParent) {
            text = writtenText(fParent);
            text += '[';
            text += Utils::enquoteString(fIdentifier, '"');
            text += ']';
        }
        else {
            text = fIdentifier;
        }
        text += argumentListToString();
        // Asked again after the parent and the arguments have been written. If the answer is yes
        // by now, the partial text is dropped and the caller gets an empty string.
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

// A cached 0 means "not computed yet", so a sum that happens to be 0 is simply computed again. The
// name and the arguments go in, the same parts that operator== looks at. A failed check gives 0
// and caches nothing.
size_t OMExpressionLValueStr::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHashValue != 0) {
            retVal = fHashValue;
            break;
        }
        SANITY_CHECK(! fIdentifier.empty());
        const uint64_t start = std::hash<std::string>()(fIdentifier);
        fHashValue = static_cast<size_t>(start + uint64_t(argumentListHash()) + 2123112u);
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

// The type numbers are compared first, so that a node of another kind is an ordinary false and
// does not run into the failed check behind the cast.
bool OMExpressionLValueStr::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueStr* otherVariable = dynamic_cast<const OMExpressionLValueStr*>(&other);
        SANITY_CHECK(otherVariable);
        retVal = fIdentifier == otherVariable->fIdentifier && compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

// Kinds are ordered by type number, lower first: an identifier, the last of the lvalues at 6,
// sorts after a call at 2 and before a unary expression at 7. Within the kind the name decides,
// and the argument list only breaks a tie between equal names.
bool OMExpressionLValueStr::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        const OMExpressionLValueStr* otherVariable = dynamic_cast<const OMExpressionLValueStr*>(&other);
        SANITY_CHECK(otherVariable);
        if (fIdentifier != otherVariable->fIdentifier) {
            retVal = fIdentifier < otherVariable->fIdentifier;
            break;
        }
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Constant index
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueIndex::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                           const OMScopePtr& scope, ScriptPhase scriptPhase,
                                           IOMNodePtr& optionalNewValue) const
{
    // A read is finished in the step after RESOLVE. ACCESS runs only for the other access types,
    // and STORE only if a new value came along.
    enum { RESOLVE = 1, ACCESS, STORE };
    struct LocalVariableState : public IndexElementState {
        bool resolved = false;
        OMExpressionLValueResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // These checks stand before the test of the phase, so a node without a parent or a
                // call without a scope fails at parse time too. A failed check chooses no next
                // step and ends the call with a null result.
                SANITY_CHECK(fParent);
                SANITY_CHECK(scope);
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE): {
                if (! frame->resolved) {
                    frame.done();
                    break;
                }
                // Argument 0 is the parent's value here. An index node is not an identifier, so
                // resolve_yielding does not mark it as a method call and the receiver keeps its
                // place in front of the arguments.
                IOMNodePtr container = frame->resolution.getArgNode(0);
                frame->container = container ? container : IOMNodePtr(scope);
                if (accessType != AccessType::GET) {
                    // Cleared here and not in ACCESS, because that step may run again after a
                    // suspension while the element is being filled in.
                    frame->element = nullptr;
                    frame.goTo(ACCESS);
                    break;
                }
                frame->element = readElement(frame->container, scope, true, fIndex, std::string());
                // Turns a missing element into a failed access, so reading a[5] where nothing is
                // found logs a script error and gives an error node.
                frame->success = frame->element != nullptr;
                takeElement(frame, result, optionalNewValue, STORE);
                break;
            }
            case ACCESS:
                // Takes the unresolved argument list and may suspend, so its outcome is judged
                // only in the finished step.
                frame->container->accessOMNodeUnresolved_yielding(task, frame->success, scope, fUnresolvedArgumentList,
                                                                  accessType, fIndex, frame->element);
                frame.returnedFrom(ACCESS);
                break;
            case OMFunctionState::finished(ACCESS):
                takeElement(frame, result, optionalNewValue, STORE);
                break;
            case STORE:
                // The value goes into the element node that result already names. optionalNewValue
                // is pointed at that node only after the store has succeeded.
                frame->element->setAndAccess_yielding(task, frame->success, optionalNewValue);
                frame.returnedFrom(STORE);
                break;
            case OMFunctionState::finished(STORE):
                keepStoredElement(frame, optionalNewValue);
                break;
            }
        }
    VTL_CATCH
}

std::string OMExpressionLValueIndex::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        // Without a parent the text stays empty. Index 3 on a with one argument x prints as
        // a[3](x).
        SANITY_CHECK(fParent);
        std::string text = writtenText(fParent);
        text += '[';
        text += std::to_string(fIndex);
        text += ']';
        text += argumentListToString();
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

// Computed once and then kept. Index 3 without arguments gives 3 times 7, plus 0, plus 1112222233,
// which is 1112222254; the sum is formed in 64 bits before it is cut to size_t.
size_t OMExpressionLValueIndex::hash() const
{
    if (fHashValue == 0) {
        fHashValue = static_cast<size_t>(uint64_t(fIndex) * 7u + uint64_t(argumentListHash()) + 1112222233u);
    }
    return fHashValue;
}

bool OMExpressionLValueIndex::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueIndex* otherVariable = dynamic_cast<const OMExpressionLValueIndex*>(&other);
        SANITY_CHECK(otherVariable);
        // The index and the arguments decide, the same parts that go into hash().
        retVal = fIndex == otherVariable->fIndex && compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueIndex::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        const OMExpressionLValueIndex* otherVariable = dynamic_cast<const OMExpressionLValueIndex*>(&other);
        SANITY_CHECK(otherVariable);
        // Compared as numbers, so index 2 sorts before index 10. Equal indexes leave the decision
        // to the argument lists.
        if (fIndex != otherVariable->fIndex) {
            retVal = fIndex < otherVariable->fIndex;
            break;
        }
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Computed index
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueIndexByExpression::get_yielding(const TaskPtr& task, IOMNodePtr& result,
                                                       AccessType accessType, const OMScopePtr& scope,
                                                       ScriptPhase scriptPhase, IOMNodePtr& optionalNewValue) const
{
    // The container is resolved before the index is evaluated, so in a()[b()] the call of a runs
    // first and that of b second.
    enum { RESOLVE = 1, INDEX, ACCESS, STORE };
    // Built on IndexElementState, so that takeElement and keepStoredElement can work on this frame
    // as well as on that of the constant index.
    struct LocalVariableState : public IndexElementState {
        IOMNodePtr indexValue;
        bool isPosition = false;
        size_t position = 0;
        std::string key;
        bool resolved = false;
        OMExpressionLValueResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(fParent);
                SANITY_CHECK(scope);
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE): {
                if (! frame->resolved) {
                    frame.done();
                    break;
                }
                IOMNodePtr container = frame->resolution.getArgNode(0);
                frame->container = container ? container : IOMNodePtr(scope);
                frame.goTo(INDEX);
                break;
            }
            case INDEX:
                // The index expression is evaluated with the caller's access type, as the parent
                // was in the step before.
                OMNode::getResolvedNode_yielding(task, frame->indexValue, accessType, fIndexExpression, scope,
                                                 scriptPhase, HandleReturnValue::UNWRAP);
                frame.returnedFrom(INDEX);
                break;
            case OMFunctionState::finished(INDEX): {
                const IOMNodePtr& indexValue = frame->indexValue;
                // An index that has no value ends the access with a null result and without a
                // script error.
                if (! indexValue) {
                    frame.done();
                    break;
                }
                // An Int of 0 or more selects by position, so 2 gives position 2. A value of
                // another type selects by its text, so the string x gives the key x.
                if (indexValue->getType() == OMType::Int) {
                    const OMInt i = indexValue->getInt();
                    frame->isPosition = i >= 0;
                    frame->position = i >= 0 ? static_cast<size_t>(i) : 0;
                }
                else {
                    frame->key = indexValue->getAsString();
                }
                if (accessType != AccessType::GET) {
                    frame->element = nullptr;
                    frame.goTo(ACCESS);
                    break;
                }
                frame->element = readElement(frame->container, scope, frame->isPosition, frame->position, frame->key);
                frame->success = frame->element != nullptr;
                takeElement(frame, result, optionalNewValue, STORE);
                break;
            }
            case ACCESS:
                // The choice and both values come from the frame, so a call repeated after a
                // suspension takes the same branch with the same index, and the index expression
                // is not evaluated again.
                if (frame->isPosition) {
                    frame->container->accessOMNodeUnresolved_yielding(task, frame->success, scope,
                                                                      fUnresolvedArgumentList, accessType,
                                                                      frame->position, frame->element);
                }
                else {
                    frame->container->accessOMNodeUnresolved_yielding(task, frame->success, scope,
                                                                      fUnresolvedArgumentList, accessType, frame->key,
                                                                      frame->element);
                }
                frame.returnedFrom(ACCESS);
                break;
            case OMFunctionState::finished(ACCESS):
                takeElement(frame, result, optionalNewValue, STORE);
                break;
            case STORE:
                frame->element->setAndAccess_yielding(task, frame->success, optionalNewValue);
                frame.returnedFrom(STORE);
                break;
            case OMFunctionState::finished(STORE):
                keepStoredElement(frame, optionalNewValue);
                break;
            }
        }
    VTL_CATCH
}

std::string OMExpressionLValueIndexByExpression::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(fParent);
        SANITY_CHECK(fIndexExpression);
        std::string text = writtenText(fParent);
        text += '[';
        // A name inside the brackets prints bare: a[b] means indexing by the value of b, while the
        // identifier form prints a["b"] for the member called b.
        text += writtenText(fIndexExpression);
        text += ']';
        text += argumentListToString();
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueIndexByExpression::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHashValue == 0) {
            SANITY_CHECK(fIndexExpression);
            // The product is taken in 64 bits. The index expression enters by its own hash, so
            // nodes that share one index expression get the same share of the sum from it.
            fHashValue = static_cast<size_t>(uint64_t(fIndexExpression->hash()) * 11u + uint64_t(argumentListHash()) +
                                             3443422u);
        }
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueIndexByExpression::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueIndexByExpression* otherVariable =
            dynamic_cast<const OMExpressionLValueIndexByExpression*>(&other);
        SANITY_CHECK(otherVariable);
        // The index expressions are compared as pointers, so being equal here means sharing one
        // and the same index node.
        retVal = fIndexExpression == otherVariable->fIndexExpression && compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueIndexByExpression::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        const OMExpressionLValueIndexByExpression* otherVariable =
            dynamic_cast<const OMExpressionLValueIndexByExpression*>(&other);
        SANITY_CHECK(otherVariable);
        // Different index nodes are ordered by address, in step with the pointer comparison in
        // operator==. The argument lists are compared only if both nodes share the index
        // expression.
        if (fIndexExpression != otherVariable->fIndexExpression) {
            retVal = std::less<const IOMNode*>()(fIndexExpression.get(), otherVariable->fIndexExpression.get());
            break;
        }
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Call of a computed function value
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueCall::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                          const OMScopePtr& scope, ScriptPhase scriptPhase,
                                          IOMNodePtr& optionalNewValue) const
{
    // RESOLVE evaluates the callee and the arguments, CALL runs the function, and STORE is reached
    // only if the call is the target of an assignment.
    enum { RESOLVE = 1, CALL, STORE };
    struct LocalVariableState : public virtual OMFunctionState {
        bool resolved = false;
        OMExpressionLValueResolution resolution;
        bool success = false;
        IOMNodePtr callee;
        // The callee wrapped as an OMStored. It is held in the frame because a suspended call has
        // to be repeated on the same object.
        OMStoredPtr calleeStored;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(fParent);
                // The parent gives the function and the list makes it a call; the list may be
                // empty but has to be there.
                SANITY_CHECK(fUnresolvedArgumentList);
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE): {
                // Done is the default end of this step and only goTo(CALL) replaces it. Every
                // early break and failed check in between thus ends the function.
                frame.done();
                if (! frame->resolved) {
                    break;
                }
                const OMExpressionLValueResolution& resolution = frame->resolution;
                // Argument 0 is the parent's value, since a call node is not an identifier and is
                // therefore not marked as a method call.
                frame->callee = resolution.getArgNode(0);
                // Calling a value that is not a function yields the value itself.
                if (! frame->callee || frame->callee->getType() != OMType::Function) {
                    result = frame->callee;
                    break;
                }
                SANITY_CHECK(resolution.fResolvedArgumentList);
                OMStoredPtr thisNodeOMStored = OMStored::rewrapFactory(*frame->callee);
                SANITY_CHECK(thisNodeOMStored);
                frame->calleeStored = thisNodeOMStored;
                frame.goTo(CALL);
                break;
            }
            case CALL:
                // The function's value goes straight into the caller's result. That reference has
                // to stay valid over several timeslices, which is why callers pass a node that
                // lives in their own frame.
                frame->calleeStored->callNodeAsFunction_yielding(task, result, false, nullptr,
                                                                 frame->resolution.fResolvedArgumentList, scope);
                frame.returnedFrom(CALL);
                break;
            case OMFunctionState::finished(CALL):
                frame.done();
                // For a plain read the value of the call is already in place, and the function
                // ends.
                if (! optionalNewValue) {
                    break;
                }
                // A call without value has nowhere to take the value: the assignment fails.
                if (! result) {
                    OMNode::logScriptError("cannot assign to a call without value");
                    break;
                }
                frame.goTo(STORE);
                break;
            case STORE:
                // Stores into the node that the call returned, so an assignment to f() changes
                // that node and not the function.
                result->setAndAccess_yielding(task, frame->success, optionalNewValue);
                frame.returnedFrom(STORE);
                break;
            case OMFunctionState::finished(STORE): {
                frame.done();
                const bool success = frame->success;
                SANITY_CHECK(success);
                // Switched to the target only after a store that succeeded; the check above leaves
                // the step otherwise.
                optionalNewValue = result;
                break;
            }
            }
        }
    VTL_CATCH
}

std::string OMExpressionLValueCall::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(fParent);
        // The list follows the parent's text directly, so calling a[0] with x prints as a[0](x).
        std::string text = writtenText(fParent);
        text += argumentListToString();
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

// Only the arguments vary between calls: without any, the sum is 1632612 + 0 + 1112222233 =
// 1113854845.
size_t OMExpressionLValueCall::hash() const
{
    if (fHashValue == 0) {
        fHashValue = static_cast<size_t>(1632612u + uint64_t(argumentListHash()) + 1112222233u);
    }
    return fHashValue;
}

bool OMExpressionLValueCall::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueCall* otherVariable = dynamic_cast<const OMExpressionLValueCall*>(&other);
        SANITY_CHECK(otherVariable);
        // The argument list alone decides, as it does in hash().
        retVal = compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueCall::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        // The cast serves only as a check that the type number told the truth; its pointer is not
        // needed, as the list comparison casts for itself.
        SANITY_CHECK(dynamic_cast<const OMExpressionLValueCall*>(&other));
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Built-in call
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueToken::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                           const OMScopePtr& scope, ScriptPhase scriptPhase,
                                           IOMNodePtr& optionalNewValue) const
{
    // RESOLVE prepares the receiver and the arguments; BUILTIN is a call point used only by the
    // built-ins that may suspend.
    enum { RESOLVE = 1, BUILTIN = 2 };
    struct LocalVariableState : public virtual OMFunctionState {
        bool resolved = false;
        // Passed to the built-ins by reference. It lives in the frame so that one that suspends
        // finds the same receiver and arguments when it is called again.
        OMExpressionLValueResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // A built-in call is never folded at parse time.
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->resolved, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE):
                // Done stands for unresolved calls and for the plain built-ins, whose result is
                // complete after this step. The yielding group further down replaces it by
                // goTo(BUILTIN).
                frame.done();
                if (! frame->resolved) {
                    break;
                }
                // A plain built-in runs within this step; a yielding one is awaited, and since the
                // token is fixed the same built-in is called again on every resumption.
                switch (fToken) {
                // A break in these cases leaves only the inner switch; the one behind that switch
                // then ends the step.
                case Token::_abs:
                    result = ftn_abs(accessType, scope, frame->resolution);
                    break;
                case Token::_base64decode:
                    result = ftn_base64decode(accessType, scope, frame->resolution);
                    break;
                case Token::_base64encode:
                    result = ftn_base64encode(accessType, scope, frame->resolution);
                    break;
                case Token::_createSelfSignedCodeSignCertificate:
                    result = ftn_createSelfSignedCodeSignCertificate(accessType, scope, frame->resolution);
                    break;
                case Token::_decrypt:
                    result = ftn_decrypt(accessType, scope, frame->resolution);
                    break;
                case Token::_dirCreate:
                    result = ftn_dirCreate(accessType, scope, frame->resolution);
                    break;
                case Token::_dirDelete:
                    result = ftn_dirDelete(accessType, scope, frame->resolution);
                    break;
                case Token::_dirExists:
                    result = ftn_dirExists(accessType, scope, frame->resolution);
                    break;
                case Token::_dirScan:
                    result = ftn_dirScan(accessType, scope, frame->resolution);
                    break;
                case Token::_encrypt:
                    result = ftn_encrypt(accessType, scope, frame->resolution);
                    break;
                case Token::_enquote:
                    result = ftn_enquote(accessType, scope, frame->resolution);
                    break;
                case Token::_fileClose:
                    result = ftn_fileClose(accessType, scope, frame->resolution);
                    break;
                case Token::_fileDelete:
                    result = ftn_fileDelete(accessType, scope, frame->resolution);
                    break;
                case Token::_fileExists:
                    result = ftn_fileExists(accessType, scope, frame->resolution);
                    break;
                case Token::_fileOpen:
                    result = ftn_fileOpen(accessType, scope, frame->resolution);
                    break;
                case Token::_fileRead:
                    result = ftn_fileRead(accessType, scope, frame->resolution);
                    break;
                case Token::_fileWrite:
                    result = ftn_fileWrite(accessType, scope, frame->resolution);
                    break;
                case Token::_getEnv:
                    result = ftn_getEnv(accessType, scope, frame->resolution);
                    break;
                case Token::_indexOf:
                    result = ftn_indexOf(accessType, scope, frame->resolution);
                    break;
                case Token::_isNaN:
                    result = ftn_isNaN(accessType, scope, frame->resolution);
                    break;
                case Token::_keys:
                    result = ftn_keys(accessType, scope, frame->resolution);
                    break;
                case Token::_logError:
                    result = ftn_logError(accessType, scope, frame->resolution);
                    break;
                case Token::_logMessage:
                    result = ftn_logMessage(accessType, scope, frame->resolution);
                    break;
                case Token::_logNote:
                    result = ftn_logNote(accessType, scope, frame->resolution);
                    break;
                case Token::_logTrace:
                    result = ftn_logTrace(accessType, scope, frame->resolution);
                    break;
                case Token::_logWarning:
                    result = ftn_logWarning(accessType, scope, frame->resolution);
                    break;
                case Token::_parentPath:
                    result = ftn_parentPath(accessType, scope, frame->resolution);
                    break;
                case Token::_parseFloat:
                    result = ftn_parseFloat(accessType, scope, frame->resolution);
                    break;
                case Token::_parseInt:
                    result = ftn_parseInt(accessType, scope, frame->resolution);
                    break;
                case Token::_pathSegmentFromLeft:
                    result = ftn_pathSegmentFromLeft(accessType, scope, frame->resolution);
                    break;
                case Token::_pathSegmentFromRight:
                    result = ftn_pathSegmentFromRight(accessType, scope, frame->resolution);
                    break;
                case Token::_pop:
                    result = ftn_pop(accessType, scope, frame->resolution);
                    break;
                case Token::_push:
                    result = ftn_push(accessType, scope, frame->resolution);
                    break;
                case Token::_quit:
                    result = ftn_quit(accessType, scope, frame->resolution);
                    break;
                case Token::_readFile:
                    result = ftn_readFile(accessType, scope, frame->resolution);
                    break;
                case Token::_scriptFilePath:
                    result = ftn_scriptFilePath(accessType, scope, frame->resolution);
                    break;
                case Token::_setDataRequestCallBack:
                    result = ftn_setDataRequestCallBack(accessType, scope, frame->resolution);
                    break;
                case Token::_size:
                    result = ftn_size(accessType, scope, frame->resolution);
                    break;
                case Token::_sqr:
                    result = ftn_sqr(accessType, scope, frame->resolution);
                    break;
                case Token::_sqrt:
                    result = ftn_sqrt(accessType, scope, frame->resolution);
                    break;
                case Token::_stringify:
                    result = ftn_stringify(accessType, scope, frame->resolution);
                    break;
                case Token::_substr:
                    result = ftn_substr(accessType, scope, frame->resolution);
                    break;
                case Token::_sysInfo:
                    result = ftn_sysInfo(accessType, scope, frame->resolution);
                    break;
                case Token::_toLowerCase:
                    result = ftn_toLowerCase(accessType, scope, frame->resolution);
                    break;
                case Token::_toString:
                    result = ftn_toString(accessType, scope, frame->resolution);
                    break;
                case Token::_toUpperCase:
                    result = ftn_toUpperCase(accessType, scope, frame->resolution);
                    break;
                case Token::_writeFile:
                    result = ftn_writeFile(accessType, scope, frame->resolution);
                    break;
                // This group has to match the cases of the BUILTIN step. A token listed here but
                // not there would reach the default branch, push no frame and finish with a null
                // result.
                case Token::_eval:
                case Token::_evalScript:
                case Token::_exit:
                case Token::_length:
                case Token::_sendData:
                case Token::_stdErr:
                case Token::_stdIn:
                case Token::_stdOut:
                case Token::_yield:
                case Token::_parseScript:
                case Token::_output:
                case Token::_reference:
                    frame.goTo(BUILTIN);
                    break;
                default:
                    // The keywords, no token, the numbers without text and every number above the
                    // table.
                    LOG_ERROR("unexpected token");
                    break;
                }
                break;
            case BUILTIN:
                switch (fToken) {
                case Token::_eval:
                    ftn_eval_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_evalScript:
                    ftn_evalScript_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_exit:
                    ftn_exit_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_length:
                    ftn_length_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_sendData:
                    ftn_sendData_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_stdErr:
                    ftn_stdErr_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_stdIn:
                    ftn_stdIn_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_stdOut:
                    ftn_stdOut_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_yield:
                    ftn_yield_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_parseScript:
                    ftn_parseScript_yielding(task, result, accessType, scope, frame->resolution);
                    break;
                case Token::_output:
                    // The last argument is the output stream, and none is named from here.
                    ftn_output_yielding(task, result, accessType, scope, frame->resolution, nullptr);
                    break;
                case Token::_reference:
                    // The one built-in that is handed the new value of an assignment; the others
                    // are called without it.
                    ftn_reference_yielding(task, result, accessType, scope, frame->resolution, optionalNewValue);
                    break;
                default:
                    break;
                }
                // Judges by the task's frames whether the built-in has suspended. One that pushed
                // no frame counts as finished after the first call.
                frame.returnedFrom(BUILTIN);
                break;
            case OMFunctionState::finished(BUILTIN):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

std::string OMExpressionLValueToken::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        std::string text;
        // A built-in prints its parent, a dot and the name of its token, where the identifier form
        // uses brackets and quotes. The two can thus be told apart in the text.
        if (fParent) {
            text = writtenText(fParent);
            text += '.';
        }
        text += OMStored::tokenToStr(fToken);
        text += argumentListToString();
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueToken::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHashValue != 0) {
            retVal = fHashValue;
            break;
        }
        // A node without a token has no hash to offer: the check fails, and 0 is returned without
        // being cached.
        SANITY_CHECK(fToken != Token::_none);
        // The product is taken in 32 bits (wrapping) and widened with its sign.
        const uint32_t product = static_cast<uint32_t>(static_cast<int32_t>(fToken)) * 52441u;
        const uint64_t widened = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(product)));
        fHashValue = static_cast<size_t>(112118899u + uint64_t(argumentListHash()) + widened);
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueToken::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != getExpressionType()) {
            break;
        }
        const OMExpressionLValueToken* otherVariable = dynamic_cast<const OMExpressionLValueToken*>(&other);
        SANITY_CHECK(otherVariable);
        // Token and arguments decide, the same parts that hash() adds up.
        retVal = fToken == otherVariable->fToken && compareArgumentListEqual(other);
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValueToken::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != getExpressionType()) {
            retVal = otherType > getExpressionType();
            break;
        }
        const OMExpressionLValueToken* otherVariable = dynamic_cast<const OMExpressionLValueToken*>(&other);
        SANITY_CHECK(otherVariable);
        // Tokens are ordered by their number, so the order follows the enumeration and not the
        // spelling of the names.
        if (fToken != otherVariable->fToken) {
            retVal = static_cast<int32_t>(fToken) < static_cast<int32_t>(otherVariable->fToken);
            break;
        }
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}


// ---------------------------------------------------------------------------------------------
// Built-in functions not yet provided: a script error and an undefined result.
// ---------------------------------------------------------------------------------------------

namespace {

// The undefined node matters to the caller: the identifier form takes a null from a built-in as
// "no answer" and goes on to call a function of the same name, while an undefined node ends its
// search.
IOMNodePtr notImplemented()
{
    OMNode::logScriptError("not implemented");
    return OMStored::undefinedFactory();
}

} // namespace

// Nothing is read from the parameters, which is why they have no names. The arguments were
// evaluated by resolve_yielding before this call, so their side effects have already taken place.
IOMNodePtr OMExpressionLValueToken::ftn_abs(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_dirCreate(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_dirDelete(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_dirExists(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_dirScan(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_enquote(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileClose(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileDelete(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileExists(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileOpen(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileRead(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_fileWrite(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_getEnv(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_indexOf(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_isNaN(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_keys(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_logError(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_logMessage(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_logNote(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_logTrace(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_logWarning(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_parentPath(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_parseFloat(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_parseInt(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_pathSegmentFromLeft(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_pathSegmentFromRight(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_pop(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_push(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

// Does not stop anything: after the logged error the script goes on with an undefined value.
IOMNodePtr OMExpressionLValueToken::ftn_quit(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_readFile(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_scriptFilePath(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_setDataRequestCallBack(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_size(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_sqr(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_sqrt(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_stringify(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_substr(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_sysInfo(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_toLowerCase(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_toString(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_toUpperCase(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_writeFile(AccessType, const OMScopePtr&, OMExpressionLValueResolution&) const
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = notImplemented();
    VTL_CATCH
    return retVal;
}

// Pushes no frame on the task, so returnedFrom(BUILTIN) treats it as finished after one call. The
// same goes for the other yielding built-ins below.
void OMExpressionLValueToken::ftn_eval_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_evalScript_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_exit_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_length_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_sendData_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_stdErr_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_stdIn_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_stdOut_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

// Returns at once and does not ask the task to give up its timeslice.
void OMExpressionLValueToken::ftn_yield_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_parseScript_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_output_yielding(const TaskPtr&, IOMNodePtr& result, AccessType, const OMScopePtr&,
                                                  OMExpressionLValueResolution&, OutputStreamPtr) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

// The last parameter is the new value of an assignment. It is left untouched, so the caller still
// finds its own value there.
void OMExpressionLValueToken::ftn_reference_yielding(const TaskPtr&, IOMNodePtr& result, AccessType,
                                                     const OMScopePtr&, OMExpressionLValueResolution&,
                                                     IOMNodePtr&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

void OMExpressionLValueToken::ftn_stdErrOrOut_yielding(const TaskPtr&, IOMNodePtr& result, AccessType,
                                                       const OMScopePtr&, OpCode, OMExpressionLValueResolution&) const
{
    VTL_TRY
        result = notImplemented();
    VTL_CATCH
}

} // namespace Vtl
