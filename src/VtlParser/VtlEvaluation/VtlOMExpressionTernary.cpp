/*
 * Evaluates the two three-operand forms, the ?: expression and if/else, which share one layout:
 * condition, branch for true, branch for false. get_yielding prepares the scope and takes its
 * result from resolve_yielding, which evaluates the condition, picks one branch and evaluates just
 * that one. branchPlainValue then tells a break or a wrapped return from an ordinary value, so
 * that the enclosing code can still react to it. The other methods print, hash, compare and scan
 * the three nodes and rely on all of them being present.
 */
#include "VtlParser/VtlEvaluation/VtlOMExpressionTernary.h"

#include <cstdint>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

namespace {

std::string ternOpText(TernOp ternOp, const char* conditional, const char* ifElse)
{
    switch (ternOp) {
    case TernOp::CONDITIONAL:
        return conditional;
    case TernOp::IF_ELSE:
        return ifElse;
    }
    LOG_ERROR("unexpected ternOp");
    return "??";
}

} // namespace

// All three nodes are required, even for an if without else: toString recognises that form by a
// third node of type Undefined, not by a null pointer.
OMExpressionTernaryPtr OMExpressionTernary::factory(TernOp ternOp, const IOMNodePtr& node1, const IOMNodePtr& node2,
                                                    const IOMNodePtr& node3)
{
    OMExpressionTernaryPtr retVal;
    VTL_TRY
        SANITY_CHECK(node1);
        SANITY_CHECK(node2);
        SANITY_CHECK(node3);
        retVal = std::make_shared<OMExpressionTernary>(ConstructionKey(), ternOp, node1, node2, node3);
    VTL_CATCH
    return retVal;
}

OMExpressionTernary::~OMExpressionTernary() = default;

// toString places the four texts around the nodes: a, b, c become "a ? b : c" or "if (a) {b} else
// {c}".
std::string OMExpressionTernary::ternOpToPrefixStr(TernOp ternOp)
{
    return ternOpText(ternOp, "", "if (");
}

std::string OMExpressionTernary::ternOpToInfix1Str(TernOp ternOp)
{
    return ternOpText(ternOp, " ? ", ") {");
}

std::string OMExpressionTernary::ternOpToInfix2Str(TernOp ternOp)
{
    return ternOpText(ternOp, " : ", "} else {");
}

std::string OMExpressionTernary::ternOpToSuffixStr(TernOp ternOp)
{
    return ternOpText(ternOp, "", "}");
}

// result is cleared on the first entry and assigned after a successful resolve, so it stays null
// when the expression has no value in this phase.
void OMExpressionTernary::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                       const OMScopePtr& scope, ScriptPhase scriptPhase) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        bool success = false;
        OMExpressionTernaryResolution resolution;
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
            case OMFunctionState::finished(1):
                if (frame->success) {
                    // The node goes out as it was resolved, with no clone made here, unlike in the
                    // fold of a sequence. A break token or a wrapped return leaves the same way.
                    result = frame->resolution.fResolvedNode;
                }
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Point 1 evaluates the condition and point 2 the chosen branch; each finished(...) step reads
// what the call before it left in the frame. success starts as false and is set at the very end,
// so the early exits need not touch it.
void OMExpressionTernary::resolve_yielding(const TaskPtr& task, bool& success, AccessType accessType,
                                           const OMScopePtr& scope, ScriptPhase scriptPhase,
                                           OMExpressionTernaryResolution& resolution) const
{
    struct LocalVariableState : public virtual OMFunctionState {
        IOMNodePtr condition;
        IOMNodePtr selected;
        IOMNodePtr branchValue;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                // While parsing, a ?: is left unevaluated and success stays false, whereas an
                // if/else goes on to its condition.
                if (scriptPhase == ScriptPhase::PARSE && fTernOp == TernOp::CONDITIONAL) {
                    frame.done();
                    break;
                }
                SANITY_CHECK(scope);
                if (scope->getType() != OMType::Map) {
                    scope->setEmptyMap();
                }
                SANITY_CHECK(fNode1);
                frame.goTo(1);
                break;
            case 1:
                // A return inside the condition only supplies the condition's value.
                OMNode::getResolvedNode_yielding(task, frame->condition, accessType, fNode1, scope, scriptPhase,
                                                 HandleReturnValue::UNWRAP);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                const IOMNodePtr& resolvedCondition = frame->condition;
                SANITY_CHECK(resolvedCondition);
                // Without a resolved condition no branch can be chosen, so neither is evaluated.
                if (! resolvedCondition->isResolved(scriptPhase)) {
                    frame.done();
                    break;
                }
                if (fTernOp != TernOp::CONDITIONAL && fTernOp != TernOp::IF_ELSE) {
                    LOG_ERROR("unexpected ternary operator");
                    frame.done();
                    break;
                }
                // The branch not taken is not evaluated, so its side effects do not happen. The
                // choice goes into the frame because the next resume point reads it from there.
                const IOMNodePtr& resolvedNode = resolvedCondition->getAsBool() ? fNode2 : fNode3;
                SANITY_CHECK(resolvedNode);
                frame->selected = resolvedNode;
                frame.goTo(2);
                break;
            }
            case 2:
                // A return inside the branch stays wrapped, so that it ends the enclosing function.
                OMNode::getResolvedNode_yielding(task, frame->branchValue, accessType, frame->selected, scope,
                                                 scriptPhase, HandleReturnValue::KEEP_WRAPPED);
                frame.returnedFrom(2);
                break;
            case OMFunctionState::finished(2): {
                frame.done();
                const IOMNodePtr& wrappedResolvedNode = frame->branchValue;
                SANITY_CHECK(wrappedResolvedNode);
                bool isPassedOn = false;
                // For "if (a) { return 5; }" branchValue is the wrapper and plainValue the 5
                // inside it. The 5 is tested for being resolved, but the wrapper goes into the
                // resolution, where an enclosing sequence recognises it and stops.
                IOMNodePtr plainValue = branchPlainValue(wrappedResolvedNode, isPassedOn);
                SANITY_CHECK(plainValue);
                if (! plainValue->isResolved(scriptPhase)) {
                    break;
                }
                resolution.fResolvedNode = isPassedOn ? wrappedResolvedNode : plainValue;
                success = true;
                break;
            }
            }
        }
    VTL_CATCH
}

// Ends in its single step with success still false, and value is left as it was.
void OMExpressionTernary::set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                                       ScriptPhase scriptPhase)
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
                LOG_ERROR("setting value on ternary");
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// The caller's flag reaches the condition and is cleared after each of the three nodes. A var
// inside one branch therefore does not make names in the other branch, or after the whole
// expression, count as declared.
bool OMExpressionTernary::scanForLocalVariables(const FunctionSignaturePtr& functionSignature,
                                                bool& inLocalSequence) const
{
    bool retVal = false;
    VTL_TRY
        // Chains of else-if nest here: bounded like every recursion over values.
        OMNode::NestingGuard guard;
        if (OMNode::NestingGuard::isTooDeep()) {
            // Cleared here too, so the caller finds the flag in the same state as after a full
            // scan.
            inLocalSequence = false;
            break;
        }
        SANITY_CHECK(fNode1);
        SANITY_CHECK(fNode2);
        SANITY_CHECK(fNode3);
        for (const IOMNodePtr& node : {fNode1, fNode2, fNode3}) {
            if (OMExpressionPtr expression = node->getExpression()) {
                expression->scanForLocalVariables(functionSignature, inLocalSequence);
            }
            inLocalSequence = false;
        }
        // The results of the nested scans are not collected, so the depth is asked for once more
        // before true is reported.
        if (OMNode::NestingGuard::isTooDeep()) {
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string OMExpressionTernary::toString() const
{
    std::string retVal;
    VTL_TRY
        SANITY_CHECK(fNode1);
        SANITY_CHECK(fNode2);
        SANITY_CHECK(fNode3);
        retVal = ternOpToPrefixStr(fTernOp);
        retVal += fNode1->toString();
        retVal += ternOpToInfix1Str(fTernOp);
        retVal += fNode2->toString();
        // An else branch of type Undefined is left out, which gives "if (a) {b}". A ?: prints its
        // third operand whatever its type, since the form is incomplete without it.
        if (fTernOp != TernOp::IF_ELSE || fNode3->getType() != OMType::Undefined) {
            retVal += ternOpToInfix2Str(fTernOp);
            retVal += fNode3->toString();
        }
        retVal += ternOpToSuffixStr(fTernOp);
    VTL_CATCH
    return retVal;
}

size_t OMExpressionTernary::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(fNode1);
        SANITY_CHECK(fNode2);
        SANITY_CHECK(fNode3);
        if (fHashValue == 0) {
            const uint64_t ternOp = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(fTernOp)));
            // Different multipliers make the position of a node count. With an operator value of 1
            // and node hashes 10, 20, 30 the sum is 10 * 1 + 20 * 3 + 30 * 5 + 1123999 = 1124219;
            // with the branches swapped it is 1124199. The value is cached, and 0 stands for not
            // computed yet.
            fHashValue = static_cast<size_t>(uint64_t(fNode1->hash()) * ternOp + uint64_t(fNode2->hash()) * (ternOp + 2) +
                                             uint64_t(fNode3->hash()) * (ternOp + 4) + 1123999u);
        }
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

// The nodes are compared through their own cmpOp_NE, not by address as in a sequence, so
// separately built expressions can be equal. The first differing pair ends the comparison.
bool OMExpressionTernary::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != EXPRESSION_TYPE_TERNARY) {
            break;
        }
        const OMExpressionTernary* otherTernary = dynamic_cast<const OMExpressionTernary*>(&other);
        SANITY_CHECK(otherTernary);
        if (fTernOp != otherTernary->fTernOp) {
            break;
        }
        SANITY_CHECK(fNode1 && fNode2 && fNode3);
        SANITY_CHECK(otherTernary->fNode1 && otherTernary->fNode2 && otherTernary->fNode3);
        retVal = ! fNode1->cmpOp_NE(*otherTernary->fNode1, NodeReuse::KEEP) &&
                 ! fNode2->cmpOp_NE(*otherTernary->fNode2, NodeReuse::KEEP) &&
                 ! fNode3->cmpOp_NE(*otherTernary->fNode3, NodeReuse::KEEP);
    VTL_CATCH
    return retVal;
}

// Orders by expression type, then operator, then condition, true branch and false branch.
bool OMExpressionTernary::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != EXPRESSION_TYPE_TERNARY) {
            retVal = otherType > EXPRESSION_TYPE_TERNARY;
            break;
        }
        const OMExpressionTernary* otherTernary = dynamic_cast<const OMExpressionTernary*>(&other);
        SANITY_CHECK(otherTernary);
        if (fTernOp != otherTernary->fTernOp) {
            retVal = static_cast<int32_t>(fTernOp) < static_cast<int32_t>(otherTernary->fTernOp);
            break;
        }
        SANITY_CHECK(fNode1 && fNode2 && fNode3);
        SANITY_CHECK(otherTernary->fNode1 && otherTernary->fNode2 && otherTernary->fNode3);
        const IOMNodePtr nodes[] = {fNode1, fNode2, fNode3};
        const IOMNodePtr otherNodes[] = {otherTernary->fNode1, otherTernary->fNode2, otherTernary->fNode3};
        // The first pair that differs decides. For (1, 5, 0) against (1, 7, 0) the first pair
        // ties, and 5 < 7 makes the result true. A greater node ends the loop with false, and so
        // do three ties.
        for (int i = 0; i < 3; ++i) {
            if (nodes[i]->cmpOp_LT(*otherNodes[i], NodeReuse::KEEP)) {
                retVal = true;
                break;
            }
            if (nodes[i]->cmpOp_GT(*otherNodes[i], NodeReuse::KEEP)) {
                break;
            }
        }
    VTL_CATCH
    return retVal;
}

// Gives the value to test for being resolved, while isPassedOn tells the caller to hand on the
// branch node itself instead of that value. branch must not be null, as it is dereferenced at
// once.
IOMNodePtr OMExpressionTernary::branchPlainValue(const IOMNodePtr& branch, bool& isPassedOn)
{
    isPassedOn = false;
    // A break has no value of its own, so undefined is returned for the test and the token itself
    // travels on.
    if (branch->isKeywordToken(Token::_break)) {
        isPassedOn = true;
        return OMStored::undefinedFactory();
    }
    if (branch->isWrappedReturnValue()) {
        isPassedOn = true;
        return branch->unwrapReturnValue();
    }
    // An ordinary value is its own plain value, and isPassedOn stays false.
    return branch;
}

} // namespace Vtl
