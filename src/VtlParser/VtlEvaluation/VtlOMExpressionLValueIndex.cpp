// The index lvalues: the constant index and the computed index.

#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValueHelpers.h"

namespace Vtl {

namespace {

// What the element steps of both index forms keep: the container, the element reached, and
// whether the access (or the store into the element) succeeded.
struct IndexElementState : public virtual OMFunctionState {
    // Starts as false, so an access or store that never reports success counts as failed.
    bool success = false;
    // Filled by the read or access step, then used as the target of the store and as the node
    // handed back to the caller.
    IOMNodePtr element;
    // Held in the frame so that the container outlives a suspension in the middle of an access.
    IOMNodePtr container;
};

using Selection = OMExpressionLValueIndexByExpression::Selection;

// After the element was read or accessed: a failed access is a script error; a reached element is
// the result, and a waiting new value goes on to be stored into it at step `storeStep`.
template <typename State>
void takeElement(ResumableFrame<State>& frame, IOMNodePtr& result, const IOMNodePtr& optionalNewValue, int storeStep,
                 const Selection& selection)
{
    // The failure is logged and result becomes a node marked as an error, so the caller can tell
    // it from the null result of an evaluation that merely had nothing to yield.
    if (! frame->success) {
        result = OMExpressionLValueIndexByExpression::accessFailed(selection);
        frame.done();
        return;
    }
    // Success without an element ends quietly: result is left as it was and no store is tried. A
    // plain read cannot come here, since it sets success only when it has an element.
    if (! frame->element) {
        frame.done();
        return;
    }
    // Result is set before the store, so it already names the element when the STORE step runs.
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
    // The frame is ended before the check, so that a failed store cannot lead to another round of
    // the step loop.
    frame.done();
    // The one-pass loop gives the check a block to leave. On failure optionalNewValue keeps the
    // value the caller passed in.
    do {
        const bool success = frame->success;
        SANITY_CHECK(success);
        optionalNewValue = frame->element;
    } while (false);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Constant index
// ---------------------------------------------------------------------------------------------

void OMExpressionLValueIndex::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                           const OMScopePtr& scope, ScriptPhase scriptPhase,
                                           IOMNodePtr& optionalNewValue) const
{
    // RESOLVE finds the container, ACCESS reaches the element in it, and STORE writes a waiting
    // new value. A plain read skips ACCESS.
    enum { RESOLVE = 1, ACCESS, STORE };
    struct LocalVariableState : public IndexElementState {
        bool resolved = false;
        OMExpressionLValueResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        // Only the first entry clears result. A run resumed in STORE must keep the element that
        // takeElement has put there.
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                SANITY_CHECK(fParent);
                // The scope stands in as the container when the resolution gives none, so it must
                // not be null.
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
                // An unresolved parent ends the evaluation with a null result. No index error is
                // logged, because no element was looked for.
                if (! frame->resolved) {
                    frame.done();
                    break;
                }
                IOMNodePtr container = frame->resolution.getArgNode(0);
                // With no argument 0 the index applies to the scope itself. From here on the
                // container is not null, which the access step relies on when it calls through it.
                frame->container = container ? container : IOMNodePtr(scope);
                // Every access type but GET goes through the yielding access, which may suspend
                // and therefore needs a step of its own. The element is cleared first so that no
                // old one can be taken for the outcome.
                if (accessType != AccessType::GET) {
                    frame->element = nullptr;
                    frame.goTo(ACCESS);
                    break;
                }
                // The flag true selects access by position, so fIndex counts and the key argument
                // is only a filler.
                frame->element = readElement(frame->container, scope, true, fIndex, std::string());
                // The direct read has no success flag, so a null element stands for failure. This
                // brings both paths into the form takeElement expects.
                frame->success = frame->element != nullptr;
                // Nothing was suspended here, so the element is taken at once and takeElement
                // picks the next step: the end, or STORE if a new value waits.
                takeElement(frame, result, optionalNewValue, STORE, Selection::atPosition(fIndex));
                break;
            }
            case ACCESS:
                accessAt_yielding(task, frame->success, frame->container, scope, accessType, frame->element);
                frame.returnedFrom(ACCESS);
                break;
            case OMFunctionState::finished(ACCESS):
                takeElement(frame, result, optionalNewValue, STORE, Selection::atPosition(fIndex));
                break;
            case STORE:
                // STORE is entered only from takeElement with a non-null element, so the call
                // through it needs no further test.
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

// Reads the element in one go, without a task or frame. Unlike get_yielding it does not fall back
// to the scope, so the caller has to choose the container. A miss is logged and answered with the
// error node.
IOMNodePtr OMExpressionLValueIndex::readAt(const IOMNodePtr& container, const OMScopePtr& scope) const
{
    IOMNodePtr element = readElement(container, scope, true, fIndex, std::string());
    return element ? element : OMExpressionLValueIndexByExpression::accessFailed(Selection::atPosition(fIndex));
}

// Forwards to the container with the arguments still unresolved. The container must not be null.
// Failure is reported through success alone; logging is left to takeElement.
void OMExpressionLValueIndex::accessAt_yielding(const TaskPtr& task, bool& success, const IOMNodePtr& container,
                                                const OMScopePtr& scope, AccessType accessType,
                                                IOMNodePtr& element) const
{
    container->accessOMNodeUnresolved_yielding(task, success, scope, fUnresolvedArgumentList, accessType, fIndex,
                                               element);
}

std::string OMExpressionLValueIndex::toString() const
{
    std::string retVal;
    VTL_TRY
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(fParent);
        std::string text = writtenText(fParent);
        // With the parent text a and fIndex 3 the text is a[3] at the closing bracket, and the
        // text of the arguments follows.
        text += '[';
        text += std::to_string(fIndex);
        text += ']';
        text += argumentListToString();
        // Nested texts may have run into the nesting limit, so the finished text is given out only
        // if this second test passes; otherwise the string stays empty.
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionLValueIndex::hash() const
{
    if (fHashValue == 0) {
        // The factor 7 spreads neighbouring indexes apart. Index 3 with an argument hash of 0
        // gives 21 + 1112222233 = 1112222254. A cached 0 would only mean that the sum is formed
        // again on the next call.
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
        // The cheap comparison of the positions comes first, so the argument lists are compared
        // only when both indexes are the same.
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
            // The type numbers decide first and the smaller one sorts first. The cast below is
            // then only reached for an object of the same kind.
            retVal = otherType > getExpressionType();
            break;
        }
        const OMExpressionLValueIndex* otherVariable = dynamic_cast<const OMExpressionLValueIndex*>(&other);
        SANITY_CHECK(otherVariable);
        // The position ranks before the arguments: index 2 sorts before index 5 whatever their
        // arguments are. Only equal positions go on to the argument lists.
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

void OMExpressionLValueIndexByExpression::select(const IOMNode& indexValue, Selection& selection)
{
    // Pass a fresh Selection. The text branch sets only the key and leaves isPosition alone, so an
    // object used before for a position would still count as one. An integer 3 gives isPosition
    // true and position 3.
    if (indexValue.getType() == OMType::Int) {
        const OMInt i = indexValue.getInt();
        selection.isPosition = i >= 0;
        selection.position = i >= 0 ? static_cast<size_t>(i) : 0;
    }
    else {
        // A plain text or number is the key as it is (the usual key, made on every access).
        const OMStored* stored = indexValue.asStored();
        // The view does not own its characters, so they are copied into the key before the digits
        // buffer goes out of scope.
        std::string_view text;
        OMStored::Digits digits;
        if (stored && stored->viewPlainText(text, digits)) {
            selection.key.assign(text);
        }
        else {
            // Values without a plain text view take the longer way through their string
            // conversion.
            selection.key = indexValue.getAsString();
        }
    }
}

// The counterpart of readAt for an index already worked out by select. It does not suspend, and a
// miss yields the logged error node, not null.
IOMNodePtr OMExpressionLValueIndexByExpression::readSelected(const IOMNodePtr& container, const OMScopePtr& scope,
                                                             const Selection& selection)
{
    IOMNodePtr element = readElement(container, scope, selection.isPosition, selection.position, selection.key);
    return element ? element : accessFailed(selection);
}

void OMExpressionLValueIndexByExpression::accessSelected_yielding(const TaskPtr& task, bool& success,
                                                                  const IOMNodePtr& container,
                                                                  const OMScopePtr& scope, AccessType accessType,
                                                                  const Selection& selection,
                                                                  IOMNodePtr& element) const
{
    // The two calls differ only in the type of the index argument, which picks access by number or
    // by key. The container must not be null.
    if (selection.isPosition) {
        container->accessOMNodeUnresolved_yielding(task, success, scope, fUnresolvedArgumentList, accessType,
                                                   selection.position, element);
    }
    else {
        container->accessOMNodeUnresolved_yielding(task, success, scope, fUnresolvedArgumentList, accessType,
                                                   selection.key, element);
    }
}

// Shared by both index forms: the constant index wraps its number with Selection::atPosition. Call
// it once per failure, since each call writes a script error.
IOMNodePtr OMExpressionLValueIndexByExpression::accessFailed(const Selection& selection)
{
    // The fixed text first, then the position or the key: in a long script the failing access is
    // found.
    std::string message = "cannot access index ";
    // The quotes tell a key from a position: position 3 ends the message with a bare 3, while a
    // key is shown between single quotes.
    message += selection.isPosition ? std::to_string(selection.position) : "'" + shownName(selection.key) + "'";
    OMNode::logScriptError(message.c_str());
    return errorNode();
}

// Works like the constant form with one more step: the container is resolved first, then the index
// expression is evaluated and turned into a Selection, and only then is the element read or
// accessed.
void OMExpressionLValueIndexByExpression::get_yielding(const TaskPtr& task, IOMNodePtr& result,
                                                       AccessType accessType, const OMScopePtr& scope,
                                                       ScriptPhase scriptPhase, IOMNodePtr& optionalNewValue) const
{
    enum { RESOLVE = 1, INDEX, ACCESS, STORE };
    struct LocalVariableState : public IndexElementState {
        IOMNodePtr indexValue;
        // Kept in the frame because the access may suspend, and because a failure reported
        // afterwards still needs the position or key for its message.
        Selection selection;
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
                // The container is fixed before the index expression runs, so evaluating the index
                // cannot change which container is used.
                frame->container = container ? container : IOMNodePtr(scope);
                frame.goTo(INDEX);
                break;
            }
            case INDEX:
                OMNode::getResolvedNode_yielding(task, frame->indexValue, accessType, fIndexExpression, scope,
                                                 scriptPhase, HandleReturnValue::UNWRAP);
                frame.returnedFrom(INDEX);
                break;
            case OMFunctionState::finished(INDEX): {
                const IOMNodePtr& indexValue = frame->indexValue;
                // An index expression that gives no value ends the evaluation with a null result
                // and without an error message. The test must come before select, which takes the
                // value by reference.
                if (! indexValue) {
                    frame.done();
                    break;
                }
                select(*indexValue, frame->selection);
                // As with the constant index, a plain read is done on the spot, while the other
                // access types take the step that may suspend.
                if (accessType != AccessType::GET) {
                    frame->element = nullptr;
                    frame.goTo(ACCESS);
                    break;
                }
                frame->element = readElement(frame->container, scope, frame->selection.isPosition,
                                             frame->selection.position, frame->selection.key);
                // A null element is the only sign of a failed read, so success is derived from it
                // before takeElement looks at it.
                frame->success = frame->element != nullptr;
                takeElement(frame, result, optionalNewValue, STORE, frame->selection);
                break;
            }
            case ACCESS:
                accessSelected_yielding(task, frame->success, frame->container, scope, accessType, frame->selection,
                                        frame->element);
                frame.returnedFrom(ACCESS);
                break;
            case OMFunctionState::finished(ACCESS):
                // The same Selection that drove the access names the failing index in the error
                // message.
                takeElement(frame, result, optionalNewValue, STORE, frame->selection);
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
        // The index is written as its expression, not as its value: the parent text a and the
        // index text i give a[i].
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
    // Starts at 0 and takes the cached value only at the end, so a missing index expression gives
    // 0 and leaves the cache untouched.
    size_t retVal = 0;
    VTL_TRY
        if (fHashValue == 0) {
            SANITY_CHECK(fIndexExpression);
            // An index hash of 2 and an argument hash of 5 give 22 + 5 + 3443422 = 3443449. The
            // index expression must not change after the first call, because the cached sum would
            // no longer match it.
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
        // The index expressions are compared as pointers, in line with operator<. Two separate
        // nodes with the same text therefore count as different.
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
        if (fIndexExpression != otherVariable->fIndexExpression) {
            // std::less gives a total order even for pointers to unrelated objects, which the
            // built-in operator does not promise. The order follows the addresses, so it can
            // differ from run to run and should not shape any output.
            retVal = std::less<const IOMNode*>()(fIndexExpression.get(), otherVariable->fIndexExpression.get());
            break;
        }
        // Reached only when both share the same index node, so the arguments are the last
        // criterion.
        retVal = compareArgumentListLess(other);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
