// The call of a computed function value.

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

namespace Vtl {

// ---------------------------------------------------------------------------------------------
// Call of a computed function value
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueCall::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                          const OMScopePtr& scope, ScriptPhase scriptPhase,
                                          IOMNodePtr& optionalNewValue) const
{
    // Step numbers start at 1 because 0 is the entry step of a fresh frame. Each yielding step has
    // a second label, finished(step), under which the loop goes on once the awaited call has
    // returned.
    enum { RESOLVE = 1, CALL, STORE };
    // Whatever a later step needs lives in the frame, because plain locals are lost when the task
    // is suspended between two steps.
    struct LocalVariableState : public virtual OMFunctionState {
        bool resolved = false;
        OMExpressionLValueResolution resolution;
        bool success = false;
        IOMNodePtr callee;
        OMStoredPtr calleeStored;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        // A resumed run passes here again. Clearing result then would drop the value the callee
        // returned, which the STORE step still needs.
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(fParent);
                SANITY_CHECK(fUnresolvedArgumentList);
                // While parsing nothing is evaluated or called, and result stays null.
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
                // done() comes first, so each break below ends the evaluation. Only the path that
                // reaches goTo(CALL) replaces that end with another step.
                frame.done();
                if (! frame->resolved) {
                    break;
                }
                const OMExpressionLValueResolution& resolution = frame->resolution;
                // Argument 0 of the resolution is the value to be called. It may be null, which
                // the next test treats like a value that is not a function.
                frame->callee = resolution.getArgNode(0);
                // Calling a value that is not a function yields the value itself.
                if (! frame->callee || frame->callee->getType() != OMType::Function) {
                    result = frame->callee;
                    break;
                }
                SANITY_CHECK(resolution.fResolvedArgumentList);
                OMStoredPtr thisNodeOMStored = OMStored::rewrapFactory(*frame->callee);
                SANITY_CHECK(thisNodeOMStored);
                // The frame keeps the rewrapped callee alive while the function body runs,
                // possibly over several suspensions.
                frame->calleeStored = thisNodeOMStored;
                frame.goTo(CALL);
                break;
            }
            case CALL:
                frame->calleeStored->callNodeAsFunction_yielding(task, result, false, nullptr,
                                                                 frame->resolution.fResolvedArgumentList, scope);
                frame.returnedFrom(CALL);
                break;
            case OMFunctionState::finished(CALL):
                frame.done();
                // Without a waiting new value this is a plain call, and what the function returned
                // is already in result.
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
                // The assignment goes into the node the function returned. Result must not be null
                // here, which the step before has made sure of.
                result->setAndAccess_yielding(task, frame->success, optionalNewValue);
                frame.returnedFrom(STORE);
                break;
            case OMFunctionState::finished(STORE): {
                frame.done();
                const bool success = frame->success;
                SANITY_CHECK(success);
                // The caller gets back the node that took the value, in place of the value it
                // passed in.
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
        std::string text = writtenText(fParent);
        text += argumentListToString();
        // The second test comes after the nested texts were built. If the nesting limit was
        // reached on the way, the text may lack parts, so an empty string is returned and not a
        // partial one.
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueCall::hash() const
{
    if (fHashValue == 0) {
        // The sum is formed in 64 bits and then cut to size_t. With an argument hash of 5 it is
        // 1632612 + 5 + 1112222233 = 1113854850. A stored 0 means not computed yet.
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
        // The types are equal at this point, so the argument list decides. Objects that compare
        // equal here also need equal hashes, so keep this in step with hash().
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
            // Different kinds of expression are ordered by type number, the smaller one first:
            // type 4 against type 7 gives true, and the reverse gives false. This keeps the order
            // consistent in both directions.
            retVal = otherType > getExpressionType();
            break;
        }
        SANITY_CHECK(dynamic_cast<const OMExpressionLValueCall*>(&other));
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
