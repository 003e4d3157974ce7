/*
 * Evaluates a chain of operands that share one operator, and gives the chain its text, hash and
 * ordering. get_yielding makes sure the scope is a Map, lets resolve_yielding evaluate the
 * elements one by one into a list, and hands that list to fold, which reduces it to a single
 * value. Both evaluating methods are resumable state machines: what must survive from step to step
 * lives in the frame's LocalVariableState, and a call's outcome is read in the finished(...) step
 * after it. A null fNodeSequence stands for an empty chain, so the pointer is dereferenced after a
 * count or null test.
 */
#include "VtlParser/VtlEvaluation/VtlOMExpressionSequence.h"

#include <cstdint>
#include <functional>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

// ConstructionKey is a private type, so code outside the class and its friends has to come through
// here, while the constructor can stay public as std::make_shared requires.
OMExpressionSequencePtr OMExpressionSequence::factory(BinOp binOp)
{
    OMExpressionSequencePtr retVal;
    VTL_TRY
        retVal = std::make_shared<OMExpressionSequence>(ConstructionKey(), binOp);
    VTL_CATCH
    return retVal;
}

OMExpressionSequence::~OMExpressionSequence() = default;

// The array is created on the first append, so a chain without elements holds none.
bool OMExpressionSequence::appendNode(const IOMNodePtr& node)
{
    bool retVal = false;
    VTL_TRY
        if (! fNodeSequence) {
            fNodeSequence = std::make_shared<IOMNodeArray>();
        }
        fNodeSequence->push_back(node);
        // Zero means "not computed yet". Without this reset hash() would go on returning the value
        // of the shorter chain.
        fHashValue = 0;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The element must have been appended already, because idx is checked against the node count.
void OMExpressionSequence::setElementLine(size_t idx, uint32_t line)
{
    VTL_TRY
        SANITY_CHECK(idx < getNodeCount());
        // The line list may lag behind the nodes. With three nodes and a first call for idx 2 it
        // grows to {0, 0, 0} and then becomes {0, 0, line}.
        if (fElementLines.size() < getNodeCount()) {
            fElementLines.resize(getNodeCount(), 0);
        }
        fElementLines[idx] = line;
    VTL_CATCH
}

size_t OMExpressionSequence::getNodeCount() const
{
    return fNodeSequence ? fNodeSequence->size() : 0;
}

IOMNodePtr OMExpressionSequence::getNode(size_t idx) const
{
    IOMNodePtr retVal;
    VTL_TRY
        if (! fNodeSequence) {
            SANITY_CHECK_FAILED("idx < fNodeSequence->size()");
            // There is no loop or switch around this break: it leaves the block that VTL_TRY
            // opens. The methods below use it the same way for early exits.
            break;
        }
        SANITY_CHECK(idx < fNodeSequence->size());
        retVal = (*fNodeSequence)[idx];
    VTL_CATCH
    return retVal;
}

// Point 0 prepares, point 1 resolves the elements and finished(1) folds them. result is cleared on
// the first entry, so it stays null when an element cannot be resolved in this phase.
void OMExpressionSequence::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                        const OMScopePtr& scope, ScriptPhase scriptPhase) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool success = false;
        OMExpressionSequenceResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // The frame is marked as finished up front, so a path that leaves the switch
                // without goTo ends the evaluation; goTo(1) below schedules the next step instead.
                frame.done();
                SANITY_CHECK(fBinOp != BinOp::ASSIGN);
                // An empty chain has the value undefined and leaves the scope as it was.
                if (getNodeCount() == 0) {
                    result = OMStored::undefinedFactory();
                    break;
                }
                SANITY_CHECK(scope);
                if (scope->getType() != OMType::Map) {
                    scope->setEmptyMap();
                }
                frame.goTo(1);
                break;
            case 1:
                resolve_yielding(task, frame->success, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                frame.done();
                if (! frame->success) {
                    break;
                }
                const IOMNodeArray& resolvedNodes = frame->resolution.fResolvedNodes;
                if (resolvedNodes.empty()) {
                    result = OMStored::undefinedFactory();
                    break;
                }
                fold(resolvedNodes, scope, result);
                break;
            }
            }
        }
    VTL_CATCH
}

// Expects result to be null on entry, because a null result tells the loop that no value has been
// taken yet. For "+" over 1, 2, 3 the 1 waits in pendingFirst, the 2 makes result 3, and the 3 is
// added into it to give 6. For "," over the same values lastNode moves from 1 to 3, and just the 3
// is cloned after the loop.
void OMExpressionSequence::fold(const IOMNodeArray& resolvedNodes, const OMScopePtr& scope, IOMNodePtr& result) const
{
    VTL_TRY
        // Only the first element is copied; the sum then grows in that copy.
        bool isReturnSeen = false;
        bool isFolded = true;
        // A "," or ";" step copies its right side and drops the fold so far: only the
        // last value is copied, once, after the loop.
        const bool isKeepingLast = fBinOp == BinOp::COMMA || fBinOp == BinOp::SEMICOLON;
        // The elements are read in the list; a value unwrapped here is held beside it.
        const IOMNodePtr* lastNode = nullptr;
        // Declared outside the loop because lastNode may still point at it after the iteration
        // that unwrapped the value has ended.
        IOMNodePtr lastUnwrapped;
        // The wrapper of the last value when it is a returned one: it may carry the copy out.
        const IOMNodePtr* lastWrapper = nullptr;
        const IOMNodePtr* pendingFirst = nullptr;
        IOMNodePtr pendingUnwrapped;
        for (const IOMNodePtr& resolvedNodeRef : resolvedNodes) {
            if (! resolvedNodeRef) {
                SANITY_CHECK_FAILED("resolvedNode");
                isFolded = false;
                break;
            }
            const bool isWrapped = resolvedNodeRef->isWrappedReturnValue();
            IOMNodePtr unwrapped;
            if (isWrapped) {
                unwrapped = resolvedNodeRef->unwrapReturnValue();
                // One returned operand marks the whole chain as returned. This matters for "+"
                // too, where resolve_yielding goes on past a return.
                isReturnSeen = true;
            }
            const IOMNodePtr& resolvedNode = isWrapped ? unwrapped : resolvedNodeRef;
            if (isKeepingLast) {
                if (resolvedNode) {
                    // A later plain value clears the wrapper again, so lastWrapper and lastNode
                    // describe the same element.
                    lastWrapper = isWrapped ? &resolvedNodeRef : nullptr;
                    if (isWrapped) {
                        lastUnwrapped = std::move(unwrapped);
                        lastNode = &lastUnwrapped;
                    }
                    else {
                        lastUnwrapped = nullptr;
                        lastNode = &resolvedNodeRef;
                    }
                    continue;
                }
                // A value that failed to unwrap goes through the fold as before.
                if (lastNode) {
                    // The value kept so far has to become the left operand, since the
                    // binaryOperation call below reads result and not lastNode.
                    result = (*lastNode)->clone(0);
                    lastNode = nullptr;
                    lastUnwrapped = nullptr;
                }
            }
            // Both operands still belong to the list or to pendingUnwrapped, hence KEEP on both
            // sides. From the next element on, the left side is the fold's own result and may be
            // reused.
            if (pendingFirst) {
                // The operator's own copy of its left operand is the copy made here otherwise.
                result = OMNode::binaryOperation(fBinOp, *pendingFirst, NodeReuse::KEEP, resolvedNode, NodeReuse::KEEP,
                                                 scope);
                pendingFirst = nullptr;
                pendingUnwrapped = nullptr;
            }
            else if (! result) {
                // A first number waits for the second element: the sum of the two is then made at once.
                const OMStored* stored = resolvedNode ? resolvedNode->asStored() : nullptr;
                if (stored && stored->isNumber()) {
                    if (isWrapped) {
                        pendingUnwrapped = std::move(unwrapped);
                        pendingFirst = &pendingUnwrapped;
                    }
                    else {
                        pendingFirst = &resolvedNodeRef;
                    }
                }
                else {
                    // The clone is needed because the next step passes result with REUSE, and the
                    // element itself must stay unchanged. A null value leaves result null, so the
                    // next element is treated as the first.
                    result = resolvedNode ? resolvedNode->clone(0) : nullptr;
                }
            }
            else {
                result = OMNode::binaryOperation(fBinOp, result, NodeReuse::REUSE, resolvedNode,
                                                 NodeReuse::KEEP, scope);
            }
        }
        // A lone number met no second element, so its copy is made now.
        if (pendingFirst) {
            result = (*pendingFirst)->clone(0);
        }
        if (lastNode) {
            // A wrapper that only this list holds (made when the return was evaluated) carries
            // the copy out; a parsed `return` is held by its tree as well and is never handed out.
            OMStored* wrapper = isFolded && lastWrapper && lastWrapper->use_count() == 1
                                    ? const_cast<OMStored*>((*lastWrapper)->asStored())
                                    : nullptr;
            if (wrapper && wrapper->carryReturnedCopy(*lastNode)) {
                result = *lastWrapper;
                // The carrier is already a wrapped return value, so the wrapping further down must
                // be skipped.
                break;
            }
            result = (*lastNode)->clone(0);
        }
        if (! isFolded || ! result) {
            break;
        }
        // The values above were cloned or summed in plain form. The wrapper is put back so that
        // the enclosing code still sees a return.
        if (isReturnSeen) {
            IOMNodePtr retVal = result->wrapReturnValue();
            result = retVal;
            SANITY_CHECK(retVal);
        }
        break;
    VTL_CATCH
}

// Evaluates the elements from left to right: NEXT picks the one at position, ELEMENT evaluates it,
// and finished(ELEMENT) stores the value and goes back to NEXT. Values are appended to resolution,
// so the caller passes an empty one; after a failure it still holds the values before the failing
// element.
void OMExpressionSequence::resolve_yielding(const TaskPtr& task, bool& success, AccessType accessType,
                                            const OMScopePtr& scope, ScriptPhase scriptPhase,
                                            OMExpressionSequenceResolution& resolution) const
{
    enum { ELEMENT = 1, NEXT = 10 };
    struct LocalVariableState : public virtual OMFunctionState {
        size_t position = 0;
        IOMNodePtr node;
        IOMNodePtr resolvedNode;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.done();
                SANITY_CHECK(fBinOp != BinOp::ASSIGN);
                SANITY_CHECK(scope);
                // Repeated from get_yielding, because this method is public and can be entered
                // without it.
                if (scope->getType() != OMType::Map) {
                    scope->setEmptyMap();
                }
                // Success is assumed from here on and withdrawn at the first unresolved element,
                // so an empty chain succeeds with an empty list.
                success = true;
                frame.goTo(NEXT);
                break;
            case NEXT: {
                frame.done();
                if (frame->position >= getNodeCount()) {
                    break;
                }
                frame->node = (*fNodeSequence)[frame->position];
                const IOMNodePtr& node = frame->node;
                SANITY_CHECK(node);
                // A line of 0 leaves the task's statement line alone, so an element without a
                // known line runs under the last known one.
                if (const uint32_t line = getElementLine(frame->position); line != 0 && task) {
                    task->fStatementLine = line;
                }
                frame.goTo(ELEMENT);
                break;
            }
            case ELEMENT:
                // A return inside the element comes back wrapped, so that it ends the chain.
                OMNode::getResolvedNode_yielding(task, frame->resolvedNode, accessType, frame->node, scope,
                                                 scriptPhase, HandleReturnValue::KEEP_WRAPPED);
                frame.returnedFrom(ELEMENT);
                break;
            case OMFunctionState::finished(ELEMENT): {
                frame.done();
                const IOMNodePtr& resolvedNode = frame->resolvedNode;
                if (! resolvedNode || ! resolvedNode->isResolved(scriptPhase)) {
                    success = false;
                    break;
                }
                if (resolution.fResolvedNodes.empty()) {
                    // One allocation for the whole chain.
                    resolution.fResolvedNodes.reserve(getNodeCount());
                }
                resolution.fResolvedNodes.push_back(resolvedNode);
                // The value was stored before this test, so a break token or a wrapped return is
                // the last entry and fold passes it on. For "a; break; b" the list ends with two
                // entries and b is not evaluated.
                if ((fBinOp == BinOp::COMMA || fBinOp == BinOp::SEMICOLON) &&
                    (resolvedNode->isWrappedReturnValue() || resolvedNode->isKeywordToken(Token::_break))) {
                    break;
                }
                ++frame->position;
                frame.goTo(NEXT);
                break;
            }
            }
        }
    VTL_CATCH
}

// Ends in its first step with success still false, and value is not touched.
void OMExpressionSequence::set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value,
                                        const OMScopePtr& scope, ScriptPhase scriptPhase)
{
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                LOG_ERROR("setting value on sequence");
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// inLocalSequence travels from element to element, and nested expressions read and may change it.
// The first element sees the caller's value, which lets a "," list nested after var go on
// declaring.
bool OMExpressionSequence::scanForLocalVariables(const FunctionSignaturePtr& functionSignature,
                                                 bool& inLocalSequence) const
{
    bool retVal = false;
    VTL_TRY
        retVal = true;
        if (getNodeCount() == 0) {
            break;
        }
        size_t i = 0;
        bool isVarSeen = false;
        for (const IOMNodePtr& node : *fNodeSequence) {
            // After `var` exactly one further element declares; a "," list keeps declaring.
            if (fBinOp != BinOp::COMMA) {
                // i counts the elements since the last var, or since the start if there was none.
                // In a ";" chain of var, x, y the var resets i, x arrives with 1 and keeps the
                // flag, and y arrives with 2 and clears it.
                if ((isVarSeen && i > 1) || (! isVarSeen && i > 0)) {
                    inLocalSequence = false;
                }
            }
            if (node && node->isKeywordToken(Token::_var)) {
                inLocalSequence = true;
                isVarSeen = true;
                i = 0;
            }
            else if (node) {
                OMExpressionPtr expression = node->getExpression();
                if (expression) {
                    expression->scanForLocalVariables(functionSignature, inLocalSequence);
                }
            }
            ++i;
        }
    VTL_CATCH
    return retVal;
}

std::string OMExpressionSequence::toString() const
{
    std::string retVal;
    VTL_TRY
        std::string text = OMExpressionBinary::binOpToPrefixStr(fBinOp);
        const size_t count = getNodeCount();
        bool isAfterVar = false;
        for (size_t i = 0; i < count; ++i) {
            const IOMNodePtr& node = (*fNodeSequence)[i];
            if (i > 0) {
                // var is an element of its own in the chain, so a space has to follow it where the
                // operator would otherwise split it from the name it declares.
                text += isAfterVar ? " " : OMExpressionBinary::binOpToInfixStr(fBinOp);
            }
            SANITY_CHECK(node);
            text += node->toString();
            isAfterVar = node->isKeywordToken(Token::_var);
            retVal = text;
        }
        text += OMExpressionBinary::binOpToSuffixStr(fBinOp);
        // Parentheses keep the grouping when a sum is printed inside a larger expression. A single
        // element needs none.
        if (count >= 2 && fBinOp != BinOp::ASSIGN && fBinOp != BinOp::COMMA && fBinOp != BinOp::SEMICOLON) {
            text = "(" + text + ")";
        }
        retVal = text;
    VTL_CATCH
    return retVal;
}

// The element hashes are summed, so their order does not count: a chain and its reversal share a
// hash, and operator== has to tell them apart. For an operator value of 2 and no elements the
// result is 2 * 938561 + 11873 = 1888995.
size_t OMExpressionSequence::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHashValue == 0) {
            uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(fBinOp))) * 938561u;
            for (size_t i = 0; i < getNodeCount(); ++i) {
                const IOMNodePtr& node = (*fNodeSequence)[i];
                if (node) {
                    h += node->hash();
                }
            }
            fHashValue = static_cast<size_t>(h + 11873u);
        }
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

// Elements are compared as shared pointers: two chains are equal when they hold the same node
// objects in the same order. Separately built nodes with equal content do not match.
bool OMExpressionSequence::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != EXPRESSION_TYPE_SEQUENCE) {
            break;
        }
        const OMExpressionSequence* otherSequence = dynamic_cast<const OMExpressionSequence*>(&other);
        SANITY_CHECK(otherSequence);
        if (fBinOp != otherSequence->fBinOp) {
            break;
        }
        const size_t count = getNodeCount();
        if (count != otherSequence->getNodeCount()) {
            break;
        }
        retVal = true;
        // For two empty chains the loop body does not run, so arrays that were not created are not
        // dereferenced.
        for (size_t i = 0; i < count; ++i) {
            if ((*fNodeSequence)[i] != (*otherSequence->fNodeSequence)[i]) {
                retVal = false;
                break;
            }
        }
    VTL_CATCH
    return retVal;
}

// Orders by expression type, then operator, then elements, then length. Elements are ordered by
// address, in line with the identity test in operator==, so the order holds within one run of the
// program.
bool OMExpressionSequence::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != EXPRESSION_TYPE_SEQUENCE) {
            retVal = otherType > EXPRESSION_TYPE_SEQUENCE;
            break;
        }
        const OMExpressionSequence* otherSequence = dynamic_cast<const OMExpressionSequence*>(&other);
        SANITY_CHECK(otherSequence);
        if (fBinOp != otherSequence->fBinOp) {
            retVal = static_cast<int32_t>(fBinOp) < static_cast<int32_t>(otherSequence->fBinOp);
            break;
        }
        const size_t count = getNodeCount();
        const size_t otherCount = otherSequence->getNodeCount();
        // Handled apart because an empty chain may have no array. It sorts before a non-empty one,
        // and of two empty chains neither is less.
        if (count == 0 || otherCount == 0) {
            retVal = count == 0 && otherCount != 0;
            break;
        }
        // std::less gives a total order even for pointers to unrelated objects, which the built-in
        // < does not promise.
        std::less<const IOMNode*> less;
        bool isDecided = false;
        for (size_t i = 0; i < count && i < otherCount; ++i) {
            const IOMNode* node = (*fNodeSequence)[i].get();
            const IOMNode* otherNode = (*otherSequence->fNodeSequence)[i].get();
            if (node != otherNode) {
                retVal = less(node, otherNode);
                isDecided = true;
                break;
            }
        }
        // The common part is identical here, so the shorter chain comes first: {x, y} sorts before
        // {x, y, z}.
        if (! isDecided) {
            retVal = count < otherCount;
        }
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
