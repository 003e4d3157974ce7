/*
 * Evaluates, prints, hashes and compares expressions of one operator over one operand. Evaluation
 * has two stages: resolve_yielding brings the operand to a value, then get_yielding hands it to
 * applyTo, which steps increments and decrements in place and leaves the other operators to
 * OMNode::unaryOperation. An operand that is still an expression ends the evaluation with a null
 * result, which tells a caller at parse time to keep the expression. The yielding methods are step
 * machines: what must outlast a suspended call sits in the frame, not in C++ locals. A failed
 * SANITY_CHECK ends a method early with the result set so far.
 */
#include "VtlParser/VtlEvaluation/VtlOMExpressionUnary.h"

#include <cstdint>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

// The private ConstructionKey lets make_shared reach the public constructor while outside code has
// to come through here, and so through the null check.
OMExpressionUnaryPtr OMExpressionUnary::factory(UnOp unOp, const IOMNodePtr& node)
{
    OMExpressionUnaryPtr retVal;
    VTL_TRY
        SANITY_CHECK(node);
        retVal = std::make_shared<OMExpressionUnary>(ConstructionKey(), unOp, node);
    VTL_CATCH
    return retVal;
}

OMExpressionUnary::~OMExpressionUnary() = default;

// The word operators carry their own trailing space, so `typeof` over x prints as `typeof x` and
// not as one word. Without a default in the switch a compiler can warn about a UnOp missing here;
// a value outside the enum drops to the error below.
std::string OMExpressionUnary::unOpToPrefixStr(UnOp unOp)
{
    switch (unOp) {
    case UnOp::PRE_DECREMENT:
        return "--";
    case UnOp::PRE_INCREMENT:
        return "++";
    case UnOp::POST_DECREMENT:
    case UnOp::POST_INCREMENT:
        return "";
    case UnOp::NEGATIVE:
        return "-";
    case UnOp::POSITIVE:
        return "+";
    case UnOp::BOOL_NOT:
        return "! ";
    case UnOp::BIT_NOT:
        return "~ ";
    case UnOp::TYPEOF:
        return "typeof ";
    case UnOp::RETURN:
        return "return ";
    }
    LOG_ERROR("unexpected unOp");
    return "??";
}

// Counterpart of unOpToPrefixStr: for a known operator exactly one of the two texts is non-empty,
// so a new operator has to be entered in both switches.
std::string OMExpressionUnary::unOpToSuffixStr(UnOp unOp)
{
    switch (unOp) {
    case UnOp::POST_DECREMENT:
        return "--";
    case UnOp::POST_INCREMENT:
        return "++";
    case UnOp::PRE_DECREMENT:
    case UnOp::PRE_INCREMENT:
    case UnOp::NEGATIVE:
    case UnOp::POSITIVE:
    case UnOp::BOOL_NOT:
    case UnOp::BIT_NOT:
    case UnOp::TYPEOF:
    case UnOp::RETURN:
        return "";
    }
    LOG_ERROR("unexpected unOp");
    return "??";
}

// Leaves success false both for an operand that is still an expression and after a failed check,
// so success alone does not tell the two apart. The resolution is filled in only together with
// success.
void OMExpressionUnary::resolve_yielding(const TaskPtr& task, bool& success, AccessType accessType,
                                         const OMScopePtr& scope, ScriptPhase scriptPhase,
                                         OMExpressionUnaryResolution& resolution) const
{
    struct LocalVariableState : public virtual OMFunctionState {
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
                SANITY_CHECK(scope);
                // The scope has to be a map before the operand is evaluated in it; a scope of
                // another type is turned into an empty map and loses what it held.
                if (scope->getType() != OMType::Map) {
                    scope->setEmptyMap();
                }
                frame.goTo(1);
                break;
            case 1:
                // The value goes into a frame field because this call may suspend and the method
                // be entered again.
                OMNode::getResolvedNode_yielding(task, frame->resolvedNode, accessType, fNode, scope, scriptPhase,
                                                 HandleReturnValue::UNWRAP);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                const IOMNodePtr& resolvedNode = frame->resolvedNode;
                SANITY_CHECK(resolvedNode);
                // Still an expression: unresolved at parse time, or a break.
                if (resolvedNode->getType() != OMType::Expression) {
                    resolution.fResolvedNode = resolvedNode;
                    success = true;
                }
                frame.done();
                break;
            }
            }
        }
    VTL_CATCH
}

// For `-5` the operand resolves to 5 and applyTo gives -5. For `-x` at parse time, with x
// unresolved, success stays false and result stays null.
void OMExpressionUnary::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                     const OMScopePtr& scope, ScriptPhase scriptPhase) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool success = false;
        OMExpressionUnaryResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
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
                // Ending the frame first means that the early break below also ends the loop.
                frame.done();
                if (! frame->success) {
                    break;
                }
                const OMExpressionUnaryResolution& resolution = frame->resolution;
                SANITY_CHECK(resolution.fResolvedNode);
                // No spare is passed, so an increment or decrement puts its result in a newly made
                // node.
                result = applyTo(resolution.fResolvedNode, scope);
                break;
            }
            }
        }
    VTL_CATCH
}

// For the in-place operators the result is a node apart from the variable: with x at 5, `x++`
// returns 5 and `++x` returns 6, and x ends at 6 both times. Null comes back when the operand
// cannot be stepped or a check fails. The breaks outside the switch leave the VTL_TRY block and go
// on to the return.
IOMNodePtr OMExpressionUnary::applyTo(const IOMNodePtr& resolvedNode, const OMScopePtr& scope, IOMNodePtr* spare) const
{
    IOMNodePtr retVal;
    VTL_TRY
        const bool isInPlace = fUnOp == UnOp::PRE_DECREMENT || fUnOp == UnOp::PRE_INCREMENT ||
                               fUnOp == UnOp::POST_DECREMENT || fUnOp == UnOp::POST_INCREMENT;
        if (! isInPlace) {
            retVal = OMNode::unaryOperation(fUnOp, resolvedNode, scope, NodeReuse::KEEP);
            SANITY_CHECK(retVal);
            break;
        }
        // Only a stored value can change in place (a variable, an element).
        // The node is held here, so its stored form may change (asStored replaces the cast).
        OMStored* valueStored = resolvedNode ? const_cast<OMStored*>(resolvedNode->asStored()) : nullptr;
        // A null operand and a value without a stored form both end here, with a script error and
        // a null result.
        if (! valueStored) {
            OMNode::logScriptError("cannot increment or decrement this value");
            break;
        }
        // A literal of the code stays as written: the step is taken on a copy.
        OMStoredPtr literalCopy;
        // literalCopy is declared outside this branch because valueStored then points into it
        // without owning it. For `5++` the copy becomes 6, the result is 5 and the literal is
        // still 5 when the same code runs again.
        if (valueStored->isCodeLiteral()) {
            literalCopy = OMStored::cloneFactory(resolvedNode, 0);
            SANITY_CHECK(literalCopy);
            valueStored = literalCopy.get();
        }
        // A number that carries nothing beyond its value, away from the nesting bound (the copy's
        // guard would pass): what the operations below do, without their general steps.
        const bool isPlainNumber =
            valueStored->isNumber() && valueStored->isPlainValue() && OMNode::NestingGuard::isClear(1);
        OMStoredPtr tempNode;
        // The spare's old content is overwritten, so it is taken only if isOwnCopy accepts it;
        // another holder would see its value change. The new pointer shares ownership with the
        // spare but points to its stored form.
        if (isPlainNumber && spare && OMStored::isOwnCopy(*spare)) {
            OMStored* reused = const_cast<OMStored*>((*spare)->asStored());
            tempNode = OMStoredPtr(std::move(*spare), reused);
        }
        else {
            tempNode = OMStored::undefinedFactory();
        }
        SANITY_CHECK(tempNode);
        if (isPlainNumber) {
            const bool isPre = fUnOp == UnOp::PRE_DECREMENT || fUnOp == UnOp::PRE_INCREMENT;
            const bool isIncrement = fUnOp == UnOp::PRE_INCREMENT || fUnOp == UnOp::POST_INCREMENT;
            // The order of copying and stepping is the whole difference between the two forms.
            // With `--` on 2.5 the variable ends at 1.5 either way, while tempNode holds 2.5 for
            // the postfix form and 1.5 for the prefix form.
            if (! isPre) {
                tempNode->copyNumber(*valueStored);
            }
            const OMFloat before = valueStored->getNumber();
            valueStored->setNumber(isIncrement ? before + 1.0 : before - 1.0);
            if (isPre) {
                tempNode->copyNumber(*valueStored);
            }
            retVal = tempNode;
            break;
        }
        // Handles what isPlainNumber ruled out: the stored value changes itself and writes the
        // expression's result into tempNode. Only the four in-place operators get this far, so
        // default stands for POST_INCREMENT; an operator added to isInPlace needs a case of its
        // own.
        switch (fUnOp) {
        case UnOp::PRE_DECREMENT:
            SANITY_CHECK(valueStored->unop_pre_decrement(tempNode));
            retVal = tempNode;
            break;
        case UnOp::PRE_INCREMENT:
            SANITY_CHECK(valueStored->unop_pre_increment(tempNode));
            retVal = tempNode;
            break;
        case UnOp::POST_DECREMENT:
            SANITY_CHECK(valueStored->unop_post_decrement(tempNode));
            retVal = tempNode;
            break;
        default:
            SANITY_CHECK(valueStored->unop_post_increment(tempNode));
            retVal = tempNode;
            break;
        }
    VTL_CATCH
    return retVal;
}

// Writes through the operator: the operand is resolved with GET_CREATE, the operator is applied,
// and the node this gives receives the value. isSet turns true only after the write has succeeded;
// an operand that is still an expression leaves it false.
void OMExpressionUnary::set_yielding(const TaskPtr& task, bool& isSet, IOMNodePtr& value, const OMScopePtr& scope,
                                     ScriptPhase scriptPhase)
{
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodePtr lValue;
        IOMNodePtr target;
        bool success = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            isSet = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                OMNode::getResolvedNode_yielding(task, frame->lValue, AccessType::GET_CREATE, fNode, scope,
                                                 scriptPhase, HandleReturnValue::UNWRAP);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                IOMNodePtr lValue = frame->lValue;
                SANITY_CHECK(lValue);
                if (lValue->getType() == OMType::Expression) {
                    frame.done();
                    break;
                }
                lValue = OMNode::unaryOperation(fUnOp, lValue, scope, NodeReuse::KEEP);
                SANITY_CHECK(lValue);
                // Step 2 may suspend and needs the same node on re-entry; working it out again
                // there would apply the operator twice.
                frame->target = lValue;
                frame.goTo(2);
                break;
            }
            case 2:
                frame->target->setAndAccess_yielding(task, frame->success, value);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2): {
                frame.done();
                const bool success = frame->success;
                SANITY_CHECK(success);
                isSet = true;
                break;
            }
            }
        }
    VTL_CATCH
}

// Does not descend into the operand: whatever that contains, inLocalSequence becomes false and the
// scan returns true.
bool OMExpressionUnary::scanForLocalVariables(const FunctionSignaturePtr& functionSignature,
                                              bool& inLocalSequence) const
{
    inLocalSequence = false;
    return true;
}

// Adds no parentheses, so any grouping in the text has to come from the operand's own toString.
std::string OMExpressionUnary::toString() const
{
    std::string retVal;
    VTL_TRY
        SANITY_CHECK(fNode);
        retVal = unOpToPrefixStr(fUnOp) + fNode->toString() + unOpToSuffixStr(fUnOp);
    VTL_CATCH
    return retVal;
}

// Computed on first use and kept in fHashValue, where 0 means not computed yet. For `return` (code
// 11) over an operand with hash 5: 55 ^ 5 = 50, plus the constant gives 32837837239. The
// arithmetic is unsigned, so overflow wraps.
size_t OMExpressionUnary::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(fNode);
        if (fHashValue == 0) {
            const uint64_t h = fNode->hash();
            const uint64_t unOp = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(fUnOp)));
            fHashValue = static_cast<size_t>(((h * unOp) ^ h) + 32837837189u);
        }
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

// The operators are compared before the operands, so `-x` and `+x` differ without a look at x.
bool OMExpressionUnary::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != EXPRESSION_TYPE_UNARY) {
            break;
        }
        // OMExpression is a virtual base, from which static_cast cannot go down, hence the
        // dynamic_cast although the type was just checked.
        const OMExpressionUnary* otherUnary = dynamic_cast<const OMExpressionUnary*>(&other);
        SANITY_CHECK(otherUnary);
        if (fUnOp != otherUnary->fUnOp) {
            break;
        }
        SANITY_CHECK(fNode);
        SANITY_CHECK(otherUnary->fNode);
        retVal = fNode->cmpOp_EQ(*otherUnary->fNode, NodeReuse::KEEP);
    VTL_CATCH
    return retVal;
}

// Orders by expression type, then operator code, then operand; a later key counts only when the
// earlier ones tie. A unary expression sorts before one whose type number is higher.
bool OMExpressionUnary::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != EXPRESSION_TYPE_UNARY) {
            retVal = otherType > EXPRESSION_TYPE_UNARY;
            break;
        }
        const OMExpressionUnary* otherUnary = dynamic_cast<const OMExpressionUnary*>(&other);
        SANITY_CHECK(otherUnary);
        if (fUnOp != otherUnary->fUnOp) {
            retVal = static_cast<int32_t>(fUnOp) < static_cast<int32_t>(otherUnary->fUnOp);
            break;
        }
        SANITY_CHECK(fNode);
        SANITY_CHECK(otherUnary->fNode);
        retVal = fNode->cmpOp_LT(*otherUnary->fNode, NodeReuse::KEEP);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
