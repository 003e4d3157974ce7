// The data-structure built-ins.

#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// ---------------------------------------------------------------------------------------------
// Data-structure built-ins
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMExpressionLValueToken::ftn_keys(AccessType, const OMScopePtr&,
                                             OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal;
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        // An array's keys are its indexes as integers, so an array of three elements gives 0, 1, 2
        // and an empty one gives an empty array. The size is read once, before the loop.
        if (thisNode->getType() == OMType::Array) {
            retVal = OMStored::arrayFactory();
            const OMInt count = static_cast<OMInt>(thisNode->getSize());
            for (OMInt i = 0; i < count; ++i) {
                retVal->push(OMStored::factory(i));
            }
        } else if (thisNode->getType() == OMType::Map) {
            retVal = OMStored::arrayFactory();
            // Map keys are pushed as strings, in the order getMapKeys delivers them.
            for (const std::string& key : thisNode->getMapKeys()) {
                retVal->push(OMStored::factory(key));
            }
        } else {
            // A value that is neither array nor map has undefined as its keys, which a script can
            // tell apart from the empty array of an empty container.
            retVal = OMStored::undefinedFactory();
        }
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_size(AccessType, const OMScopePtr&,
                                             OMExpressionLValueResolution& resolution) const
{
    // Stays undefined unless the set below is reached. The accessor decides what size means for
    // each type of value, unlike lengthOf, which handles arrays and strings itself.
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        retVal->set(static_cast<OMInt>(OMAccessor(resolution.getArgNode(0)).getSize()));
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMExpressionLValueToken::ftn_push(AccessType, const OMScopePtr&,
                                             OMExpressionLValueResolution& resolution) const
{
    return pushValue(resolution.getArgNode(0), resolution.getArgNode(1));
}

// Appends value to thisNode and returns the node that was handed to push, so the script gets the
// pushed value and not the array or its new length. The operands arrive already evaluated.
IOMNodePtr OMExpressionLValueToken::pushValue(const IOMNodePtr& thisNode, IOMNodePtr value)
{
    // Undefined when the push fails for want of its operands.
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(thisNode);
        SANITY_CHECK(value);
        // As an assignment: containers and functions are shared, other values copied
        // so that the element and the variable never change together.
        if (! OMExpressionBinary::isSharedOnAssignment(*value)) {
            // Replaces the parameter itself, so the push and the returned result both use the copy
            // and not the caller's variable.
            value = value->clone(SIZE_MAX);
            SANITY_CHECK(value);
        }
        // A full array says so itself.
        const bool isFull = thisNode->getType() == OMType::Array &&
                            thisNode->getSize() >= static_cast<uint64_t>(Limits::get(Limit::MAX_CONTAINER_ELEMENTS));
        // isFull was worked out before this call, so it describes the array as the push found it.
        // It only chooses whether a message is logged here; a full array still ends in the error
        // value below.
        if (! thisNode->push(value)) {
            if (! isFull) {
                OMNode::logScriptError("push failed");
            }
            IOMNodePtr result = OMStored::undefinedFactory();
            // Stored before the error mark is set, so retVal already holds this node if the check
            // on setError fails.
            retVal = result;
            SANITY_CHECK(result->setError());
            break;
        }
        retVal = value;
    VTL_CATCH
    return retVal ? retVal : OMStored::undefinedFactory();
}

IOMNodePtr OMExpressionLValueToken::ftn_pop(AccessType, const OMScopePtr&,
                                            OMExpressionLValueResolution& resolution) const
{
    IOMNodePtr retVal = OMStored::undefinedFactory();
    VTL_TRY
        const IOMNodePtr thisNode = resolution.getArgNode(0);
        SANITY_CHECK(thisNode);
        // A null from pop means there is no value to hand back, and the undefined result set up
        // above is kept.
        IOMNodePtr popped = thisNode->pop();
        if (popped) {
            retVal = popped;
        }
    VTL_CATCH
    return retVal;
}

// Answers directly for arrays and strings. For other types it returns false and leaves result
// untouched, which tells ftn_length_yielding to look for a member instead. A string's length is
// the size of its stored text.
bool OMExpressionLValueToken::lengthOf(const IOMNode& value, IOMNodePtr& result)
{
    if (value.getType() == OMType::Array) {
        result = OMStored::factory(static_cast<OMInt>(value.getSize()));
        return true;
    }
    if (value.getType() == OMType::String) {
        result = OMStored::factory(static_cast<OMInt>(value.getString().size()));
        return true;
    }
    return false;
}

// Runs as numbered steps: step 0 tries lengthOf, MEMBER starts the member access, and
// finished(MEMBER) looks at its outcome. The steps are separate passes of the loop, so whatever a
// later step needs must be kept in the frame's state and not in a local variable.
void OMExpressionLValueToken::ftn_length_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                                  const OMScopePtr& scope,
                                                  OMExpressionLValueResolution& resolution) const
{
    // Step 0 is the entry, so named steps start at 1. The number and its finished() counterpart
    // are both case labels and must stay distinct from the others.
    enum { MEMBER = 1 };
    struct LocalVariableState : public virtual OMFunctionState {
        bool success = false;
        IOMNodePtr value;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame->value = resolution.getArgNode(0);
                SANITY_CHECK(frame->value);
                if (lengthOf(*frame->value, result)) {
                    frame.done();
                    break;
                }
                frame.goTo(MEMBER);
                break;
            // The access type and this call's unresolved argument list are passed on unchanged, so
            // the member is accessed with the arguments the script wrote.
            case MEMBER:
                // Any other value: its member named length.
                frame->value->accessOMNodeUnresolved_yielding(task, frame->success, scope, fUnresolvedArgumentList,
                                                              accessType, "length", result);
                frame.returnedFrom(MEMBER);
                break;
            case OMFunctionState::finished(MEMBER): {
                frame.done();
                if (! frame->success) {
                    // A value without such a member is the script's mistake, as any member is:
                    // the error value, as a missing member gives.
                    OMNode::logScriptError("access to attr length failed");
                    // Replaces whatever the failed access left in result, so the caller sees the
                    // error value and no partial outcome.
                    result = OMStored::undefinedFactory();
                    SANITY_CHECK(result);
                    SANITY_CHECK(result->setError());
                }
                break;
            }
            }
        }
    VTL_CATCH
}

// Looks up a node by a reference text and, if optionalNewValue is set on entry, assigns to it.
// Step 0 reads the arguments, ACCESS finds the node, and ASSIGN runs only when there is a new
// value. The accessor, text and selector sit in the frame because ACCESS uses them in a later pass
// than the one that fills them.
void OMExpressionLValueToken::ftn_reference_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                                     const OMScopePtr& scope,
                                                     OMExpressionLValueResolution& resolution,
                                                     IOMNodePtr& optionalNewValue) const
{
    enum { ACCESS = 1, ASSIGN = 2 };
    struct LocalVariableState : public virtual OMFunctionState {
        OMAccessor accessor;
        std::string referenceStr;
        ReferenceType selector = OM_REF_SELECTOR_SINGLE_ELEMENT_OR_ARRAY;
        bool success = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                // Marks the frame finished first, so the early break for missing arguments ends
                // the loop; the goTo at the end of this step overrides it when there is work to
                // do.
                frame.done();
                const size_t count = resolution.getArgumentCount();
                if (count == 0) {
                    OMNode::logScriptError("insufficient arguments");
                    break;
                }
                SANITY_CHECK(scope);
                const IOMNodePtr first = resolution.getArgNode(0);
                SANITY_CHECK(first);
                IOMNodePtr start = scope;
                size_t next = 0;
                // A leading array or map becomes the place where the lookup starts and shifts the
                // other arguments by one. With "a.b" alone, next is 0 and the lookup starts at the
                // scope; with a map, "x" and "selectfirst", next is 1, the text is argument 1 and
                // the selector argument 2.
                if (first->getType() == OMType::Array || first->getType() == OMType::Map) {
                    start = first;
                    next = 1;
                }
                if (next < count) {
                    frame->referenceStr = OMAccessor(resolution.getArgNode(next)).getAsString();
                    if (next + 1 < count) {
                        const IOMNodePtr selectorNode = resolution.getArgNode(next + 1);
                        // The selector is optional: a value that is not a string, or a string
                        // other than the two below, keeps the default of single element or array.
                        if (selectorNode && selectorNode->getType() == OMType::String) {
                            const std::string selector = selectorNode->getString();
                            if (selector == "selectarray") {
                                frame->selector = OM_REF_SELECTOR_ARRAY;
                            } else if (selector == "selectfirst") {
                                frame->selector = OM_REF_SELECTOR_FIRST_MATCH;
                            }
                        }
                    }
                }
                frame->accessor = OMAccessor(start);
                // The calling scope is set even when the lookup starts at a container, so start
                // and scope can be two different nodes.
                frame->accessor.setAccessorScope(scope);
                frame.goTo(ACCESS);
                break;
            }
            case ACCESS:
                frame->accessor.accessOMNode_yielding(task, frame->success, accessType, frame->referenceStr, result,
                                                      frame->selector);
                frame.returnedFrom(ACCESS);
                break;
            case OMFunctionState::finished(ACCESS): {
                frame.done();
                if (! frame->success) {
                    OMNode::logScriptError("cannot access reference");
                    result = OMStored::undefinedFactory();
                    result->setError();
                    break;
                }
                const IOMNodePtr retVal = result;
                // Guards the dereference of result in the ASSIGN step.
                SANITY_CHECK(retVal);
                // No new value means a plain read: the found node is also handed back through
                // optionalNewValue, and the frame stays finished, so nothing is assigned.
                if (! optionalNewValue) {
                    optionalNewValue = result;
                    break;
                }
                frame.goTo(ASSIGN);
                break;
            }
            case ASSIGN:
                // Assigns through the node that ACCESS found, which is why result must not be
                // replaced between the two steps.
                result->setAndAccess_yielding(task, frame->success, optionalNewValue);
                frame.returnedFrom(ASSIGN);
                break;
            case OMFunctionState::finished(ASSIGN): {
                frame.done();
                const bool success = frame->success;
                SANITY_CHECK(success);
                // The caller's new value is exchanged for the node assigned to, so after an
                // assignment, as after a read, both output parameters refer to the same node.
                optionalNewValue = result;
                break;
            }
            }
        }
    VTL_CATCH
}

} // namespace Vtl
