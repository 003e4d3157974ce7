/*
 * Builds the nodes that name a readable, writable or callable value, and evaluates the receiver
 * and arguments they share. The kind of selector passed to the factory (none, index, index
 * expression, identifier, token) picks the node class. Reads and assignments both end in the
 * class's own six-argument get_yielding; an assignment differs by asking for GET_CREATE and
 * passing its value in the new-value slot. resolve_yielding fills an OMExpressionLValueResolution,
 * arguments first and receiver second, which is then asked by position. A _yielding method can
 * suspend in a callee and be entered again, so what must survive lives in the frame's state, not
 * in C++ locals.
 */
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValueHelpers.h"

namespace Vtl {

// ---------------------------------------------------------------------------------------------
// Resolution record
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMExpressionLValueResolution::getArgNode(size_t i) const
{
    // Leaving the block early with `break` returns this value as it stands, which is null until a
    // branch sets it.
    IOMNodePtr retVal;
    VTL_TRY
        size_t position = i;
        // Outside a method call the receiver takes position 0 and moves the written arguments up
        // by one. For s.f(a), i = 0 gives s and i = 1 gives list entry 0, which is a. In a method
        // call i = 0 gives a directly, and the receiver is reached through getThisNode.
        if (! fIsMethod && fThisNode) {
            if (i == 0) {
                retVal = fThisNode;
                break;
            }
            position = i - 1;
        }
        if (! fResolvedArgumentList) {
            break;
        }
        // A call with too few arguments reads as undefined, not null: with one written argument
        // and no receiver, position 1 already gives an undefined node.
        if (position >= fResolvedArgumentList->size()) {
            retVal = OMStored::undefinedFactory();
            break;
        }
        retVal = (*fResolvedArgumentList)[position];
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueResolution::getArgumentCount() const
{
    size_t count = fResolvedArgumentList ? fResolvedArgumentList->size() : 0;
    // The same condition as the shift in getArgNode, so s.f(a, b) counts 3 arguments, or 2 as a
    // method call. The two must change together; counting the receiver without shifting for it
    // would make the last position come back undefined.
    if (fThisNode && ! fIsMethod) {
        ++count;
    }
    return count;
}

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
    // The null check for the index expression stands here and not in make, so code that calls make
    // directly must pass a non-null expression itself.
    VTL_TRY
        SANITY_CHECK(indexExpression);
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

// The constructor is public because std::make_shared has to call it, but it takes a
// ConstructionKey, which is private to the class. Nodes are therefore created through make and
// owned by a shared_ptr from the start. The other make methods follow the same pattern.
OMExpressionLValuePtr OMExpressionLValueCall::make(const IOMNodePtr& parent, const UnresolvedArgumentListPtr& arguments)
{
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
    // Gives an already built node a new argument list, after which hasArgumentList is true and a
    // plain name has become a call. A null list is refused and the old one stays, so a call cannot
    // be turned back into a plain name this way.
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(unresolvedArgumentList);
        fUnresolvedArgumentList = unresolvedArgumentList;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Runs in steps: 1 evaluates the arguments, 2 the receiver, 3 reads the named member that tells a
// method call. After a callee that finished, the frame moves on to finished(n); after one that
// suspended, this method is called again and the same step repeats the call. The caller owns
// `resolution` and must pass the same object on each re-entry, because the argument list is filled
// in across suspensions.
void OMExpressionLValue::resolve_yielding(const TaskPtr& task, bool& resolved, AccessType accessType,
                                          const OMScopePtr& scope, ScriptPhase scriptPhase,
                                          OMExpressionLValueResolution& resolution) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool argumentsResolved = false;
        IOMNodePtr parentValue;
        bool found = false;
        IOMNodePtr member;
        // Points at the identifier stored in this node, so it stays valid as long as the node
        // does. Null means that step 3 is skipped.
        const std::string* memberName = nullptr;
    };
    VTL_TRY
        // Without receiver and arguments there is nothing to evaluate: the steps below finish at
        // once, so they run here without a frame.
        if (! fParent && ! fUnresolvedArgumentList && scriptPhase == ScriptPhase::RUN && task &&
            ! ResumableFrame<LocalVariableState>::isWaiting(*task)) {
            // Taken only when no frame of this method is waiting on the task; a waiting one has to
            // be resumed through the steps below.
            resolved = false;
            resolution.fResolvedArgumentList = nullptr;
            // A lone name such as x resolves; a lone built-in token does not, the same answer that
            // step 0 gives below.
            resolved = needsScope(scope) && ! isBuiltinFunctionToken();
            break;
        }
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            resolved = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // Drops a list left from an earlier use of the same resolution object, so that an
                // early exit does not leave old arguments to be read.
                resolution.fResolvedArgumentList = nullptr;
                // Nothing is evaluated at parse time; `resolved` keeps the false set on the fresh
                // entry.
                if (scriptPhase == ScriptPhase::PARSE) {
                    frame.done();
                    break;
                }
                if (! needsScope(scope)) {
                    break;
                }
                if (! fParent && ! fUnresolvedArgumentList && isBuiltinFunctionToken()) {
                    frame.done();
                    break;
                }
                frame.goTo(1);
                break;
            // Arguments come before the receiver: in g().f(h()), h runs first and then g. Swapping
            // steps 1 and 2 would change the order of side effects that a script can observe.
            case 1:
                OMNode::resolveArgumentList_yielding(task, resolution.fResolvedArgumentList, AccessType::GET,
                                                     fUnresolvedArgumentList, frame->argumentsResolved, scope,
                                                     scriptPhase);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                // Arguments that do not resolve end the work here, before the receiver is
                // evaluated, so the receiver's side effects do not happen either.
                if (! frame->argumentsResolved) {
                    frame.done();
                    break;
                }
                // A call such as f(1) ends here. No this node is set, so position 0 is the first
                // written argument.
                if (! fParent) {
                    resolved = true;
                    frame.done();
                    break;
                }
                frame.goTo(2);
                break;
            // The receiver is fetched with the caller's access type, unlike the arguments, which
            // are read with GET. With GET_CREATE the receiver is itself accessed for writing.
            case 2:
                OMNode::getResolvedNode_yielding(task, frame->parentValue, accessType, fParent, scope, scriptPhase,
                                                 HandleReturnValue::UNWRAP);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2):
                if (! takeReceiver(frame->parentValue, scriptPhase, resolution, frame->memberName)) {
                    frame.done();
                    break;
                }
                if (frame->memberName) {
                    frame.goTo(3);
                    break;
                }
                resolved = true;
                frame.done();
                break;
            case 3:
                frame->member = nullptr;
                frame->parentValue->accessOMNodeReadOnlyResolved_yielding(task, frame->found, nullptr, nullptr,
                                                                          *frame->memberName, frame->member);
                frame.returnedFrom(3);
                break;
            case OMFunctionState::finished(3):
                // The lookup decides only whether this is a method call. A member that is missing
                // or is no script function still leaves the lvalue resolved, with the receiver as
                // argument 0.
                takeMethodMember(frame->found, frame->member, resolution);
                resolved = true;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

bool OMExpressionLValue::takeReceiver(const IOMNodePtr& parent, ScriptPhase scriptPhase,
                                      OMExpressionLValueResolution& resolution, const std::string*& memberName,
                                      bool isTested) const
{
    bool retVal = false;
    VTL_TRY
        memberName = nullptr;
        if (! isTested && ! isReceiverResolved(parent, scriptPhase)) {
            break;
        }
        // Still needed when isTested skips the test above, which would have refused a null
        // receiver; the type test below dereferences it.
        SANITY_CHECK(parent);
        resolution.setThisNode(parent);
        // A named member that holds a script function makes a method call.
        const auto* identifier = fUnresolvedArgumentList && parent->getType() == OMType::Map
                                     ? dynamic_cast<const OMExpressionLValueStr*>(this)
                                     : nullptr;
        // For m.f(1) on a map m that holds f, memberName points at "f". For m.f without arguments,
        // or when the receiver is an array, it stays null and the method still returns true. The
        // cast above has to be dynamic because the classes inherit virtually, which rules out a
        // static_cast down.
        if (identifier && parent->containsKey(identifier->getIdentifier())) {
            memberName = &identifier->getIdentifier();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValue::isReceiverResolved(const IOMNodePtr& parent, ScriptPhase scriptPhase)
{
    // False has two causes: a null receiver, which the check reports, and a receiver that is there
    // but not resolved in this phase.
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(parent);
        retVal = parent->isResolved(scriptPhase);
    VTL_CATCH
    return retVal;
}

std::string OMExpressionLValue::shownName(const std::string& name)
{
    // The limit counts bytes of the raw name, before escaping, so the shown text can be longer
    // than 64. A name of 64 bytes appears whole; one of 65 appears as its first 64, with the dots
    // after the encoded part.
    static constexpr size_t SHOWN_NAME_BYTES = 64;
    if (name.size() <= SHOWN_NAME_BYTES) {
        return Utils::encodeString(name, '\'');
    }
    return Utils::encodeString(name.substr(0, SHOWN_NAME_BYTES), '\'') + "...";
}

bool OMExpressionLValue::isTargetAccessed(const IOMNodePtr& targetedNode)
{
    // Tests for null and nothing else: a node of whatever type passes, an Error node included.
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(targetedNode);
        retVal = true;
    VTL_CATCH
    return retVal;
}

void OMExpressionLValue::takeMethodMember(bool isFound, const IOMNodePtr& member,
                                          OMExpressionLValueResolution& resolution)
{
    // The flag is set here but not cleared otherwise, so this relies on a resolution whose
    // fIsMethod is still false. Setting it moves the positions: in m.f(1), position 0 changes from
    // m to 1.
    if (isFound && member && member->getType() == OMType::Function) {
        resolution.setIsMethod(true);
    }
}

void OMExpressionLValue::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                      const OMScopePtr& scope, ScriptPhase scriptPhase) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        // Starts null, so the call below is a plain read that stores nothing. It sits in the frame
        // because a callee that resumes must find the same slot, with whatever it wrote there
        // before it suspended.
        IOMNodePtr droppedNewValue;
    };
    VTL_TRY
        // An identifier writes the new-value slot only as its last step and reads it only while
        // nothing has written it, so a slot of this call serves as well as one kept in a frame:
        // the identifier's own frame is then the only one.
        if (getExpressionType() == EXPRESSION_TYPE_LVALUE_LAST) {
            IOMNodePtr droppedNewValue;
            get_yielding(task, result, accessType, scope, scriptPhase, droppedNewValue);
            break;
        }
        ResumableFrame<LocalVariableState> frame(task);
        // Only the first entry resets the result; a re-entry after a suspension must not wipe what
        // the callee has already stored.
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
                // `value` goes in as the node to store and may be overwritten by the callee, while
                // the node accessed comes back separately in the frame. The caller has to keep
                // `value` alive and unchanged while this is suspended.
                get_yielding(task, frame->targetedNode, AccessType::GET_CREATE, scope, scriptPhase, value);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                // The state is still read after done(), so the frame must keep it until this
                // method leaves its block.
                frame.done();
                const IOMNodePtr& targetedNode = frame->targetedNode;
                // On this path success stays false and `value` holds whatever the get left in it.
                if (! isTargetAccessed(targetedNode)) {
                    break;
                }
                value = targetedNode;
                success = true;
                break;
            }
            }
        }
    VTL_CATCH
}

bool OMExpressionLValue::scanForLocalVariables(const FunctionSignaturePtr& functionSignature,
                                               bool& inLocalSequence) const
{
    // The answer for lvalues that declare nothing, such as a[0]: the run of declarations ends, and
    // the signature is left untouched. OMExpressionLValueStr overrides this to register its name.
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
        // Built in a local and moved out only when complete, so a failure midway gives an empty
        // string and not half a list.
        std::string text = "(";
        bool isFirst = true;
        for (const IOMNodePtr& argument : *fUnresolvedArgumentList) {
            if (! isFirst) {
                text += ", ";
            }
            isFirst = false;
            // A null argument gives empty text but keeps its separators, so a, null, b prints as
            // "(a, , b)".
            text += writtenText(argument);
        }
        text += ')';
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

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

size_t OMExpressionLValue::argumentListHash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (! fUnresolvedArgumentList) {
            break;
        }
        // Addition ignores order, so f(a, b) and f(b, a) hash alike, and null arguments add
        // nothing. A missing list and an empty one both give 0 although they compare unequal. That
        // is allowed: equal lists must have equal hashes, not the other way round. Overflow merely
        // wraps, since the sum is unsigned.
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

bool OMExpressionLValue::compareArgumentListEqual(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const OMExpressionLValue* otherVariable = dynamic_cast<const OMExpressionLValue*>(&other);
        // The other expression has to be an lvalue too; for anything else the check fails and the
        // answer stays false.
        SANITY_CHECK(otherVariable);
        const UnresolvedArgumentListPtr& list = fUnresolvedArgumentList;
        const UnresolvedArgumentListPtr& otherList = otherVariable->fUnresolvedArgumentList;
        // A missing list equals only another missing one, which keeps f and f() apart.
        if (! list || ! otherList) {
            retVal = ! list && ! otherList;
            break;
        }
        retVal = *list == *otherList;
    VTL_CATCH
    return retVal;
}

bool OMExpressionLValue::compareArgumentListLess(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const OMExpressionLValue* otherVariable = dynamic_cast<const OMExpressionLValue*>(&other);
        SANITY_CHECK(otherVariable);
        const UnresolvedArgumentListPtr& list = fUnresolvedArgumentList;
        const UnresolvedArgumentListPtr& otherList = otherVariable->fUnresolvedArgumentList;
        // A node without a list sorts after every node with one, so f() comes before f. When both
        // lack a list, neither is less, which agrees with compareArgumentListEqual.
        if (! list) {
            break;
        }
        if (! otherList) {
            retVal = true;
            break;
        }
        // std::less gives a total order even for pointers to unrelated objects, which the built-in
        // < does not guarantee. The order follows addresses, so it can differ from one run to the
        // next.
        const std::less<const IOMNode*> less;
        const size_t count = std::min(list->size(), otherList->size());
        bool isDecided = false;
        for (size_t i = 0; i < count && ! isDecided; ++i) {
            const IOMNode* node = (*list)[i].get();
            const IOMNode* otherNode = (*otherList)[i].get();
            // The first position whose nodes differ decides, whatever the lengths: if p has the
            // lower address, [p, r] comes before [q].
            if (node != otherNode) {
                retVal = less(node, otherNode);
                isDecided = true;
            }
        }
        // Here one list is a prefix of the other and the shorter comes first: [p] before [p, q].
        // Lists of equal length are the same list, and the result is false.
        if (! isDecided) {
            retVal = list->size() < otherList->size();
        }
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValue::readElement(const IOMNodePtr& container, const OMScopePtr& scope, bool isPosition,
                                           size_t position, const std::string& key)
{
    IOMNodePtr retVal;
    VTL_TRY
        IOMNodePtr element;
        // isPosition picks the overload and the other selector is ignored, so callers may pass a
        // dummy for it. The container is dereferenced without a test and must not be null.
        const bool isFound = isPosition ? container->accessOMNodeReadOnlyResolved(scope, nullptr, position, element)
                                        : container->accessOMNodeReadOnlyResolved(scope, nullptr, key, element);
        // The element is handed on only when the access reports success, so anything a failed
        // access left in it does not reach the caller.
        if (isFound) {
            retVal = element;
        }
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
