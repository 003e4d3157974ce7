#ifndef VTL_OM_EXPRESSION_BINARY_H
#define VTL_OM_EXPRESSION_BINARY_H

#include <memory>
#include <string>

#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"

namespace Vtl {

class OMExpressionBinary;
typedef std::shared_ptr<OMExpressionBinary> OMExpressionBinaryPtr;

// What resolve_yielding leaves for get_yielding and set_yielding.
class OMExpressionBinaryResolution {
public:
    virtual ~OMExpressionBinaryResolution() = default;

    // An assignment whose left side is a call of the built-in `reference`.
    bool fIsReferenceAssignment = false;
    // The left operand's value, or the value that ends a loop or a `,`/`;` chain.
    IOMNodePtr fResolvedNode1;
    // fResolvedNode1 is a wrapped return value, or the `break` keyword, that must travel on.
    bool fIsReturnValue = false;
    bool fIsBreak = false;
    IOMNodePtr fResolvedNode2;
};

// Every binary operator that is not folded into a sequence: indexing, arithmetic, shifts,
// comparisons, bit and boolean operators (both operands always evaluated), assignment, and the
// loops `while` (fNode1 the condition, fNode2 the body) and do-while.
class OMExpressionBinary : public virtual OMExpression {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    // Null (logged) when an operand is null; the operator is not checked.
    static OMExpressionBinaryPtr factory(BinOp binOp, const IOMNodePtr& node1, const IOMNodePtr& node2);
    // The texts before, between and after the operands; "??" and an error for an unknown code.
    static std::string binOpToPrefixStr(BinOp binOp);
    static std::string binOpToInfixStr(BinOp binOp);
    static std::string binOpToSuffixStr(BinOp binOp);

    OMExpressionBinary(ConstructionKey, BinOp binOp, const IOMNodePtr& node1, const IOMNodePtr& node2)
        : fBinOp(binOp), fNode1(node1), fNode2(node2)
    {
    }
    ~OMExpressionBinary() override;

    using OMExpression::get_yielding;
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) const override;
    int getExpressionType() const override { return EXPRESSION_TYPE_BINARY; }
    size_t hash() const override;
    // Both operands' values, or the outcome of a loop; false while an operand cannot be resolved
    // in the phase.
    virtual void resolve_yielding(const TaskPtr& task, bool& success, AccessType accessType, const OMScopePtr& scope,
                                  ScriptPhase scriptPhase, OMExpressionBinaryResolution& resolution) const;
    bool scanForLocalVariables(const FunctionSignaturePtr& functionSignature, bool& inLocalSequence) const override;
    // Assignment to the operator's result, such as an index expression.
    void set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) override;
    std::string toString() const override;
    bool operator<(const OMExpression& other) const override;
    bool operator==(const OMExpression& other) const override;

    // An assignment copies every value but the containers and functions, which stay shared; calls
    // bind their arguments by the same rule.
    static bool isSharedOnAssignment(const IOMNode& value);

    // An operand's value as an operator takes it: `break` gives undefined, a return value the
    // value it carries (null when it carries none), anything else itself. A value put in its place
    // is held in `replaced`; an unchanged one is not copied.
    static const IOMNodePtr& operandValue(const IOMNodePtr& value, IOMNodePtr& replaced);

private:
    // The bytecode compiler reads the operator and its operands.
    friend class VMCompiler;
    friend class VM;

    // Whether the operator is computed from its two operands' values (OMNode::binaryOperation):
    // not an assignment, a list, a loop, an index or a conditional.
    bool isPlainOperator() const;

    // The longer steps of resolve_yielding.
    struct ResolveState;
    // The first step: the scope, the access of the left operand, or a do-while's first test.
    void startResolution(ResumableFrame<ResolveState>& frame, AccessType accessType, const OMScopePtr& scope,
                         ScriptPhase scriptPhase, OMExpressionBinaryResolution& resolution) const;
    // After the left operand: a list's break or return passes on, a loop tests, else the right operand.
    void takeLeft(ResumableFrame<ResolveState>& frame, bool& success, ScriptPhase scriptPhase,
                  OMExpressionBinaryResolution& resolution) const;
    // After the right operand: the two operands of the operation, the right one copied for an assignment.
    void takeRight(ResumableFrame<ResolveState>& frame, bool& success, OMExpressionBinaryResolution& resolution) const;
    // A loop's test: ends the loop or starts the body's steps.
    void testLoop(ResumableFrame<ResolveState>& frame, bool& success, ScriptPhase scriptPhase,
                  OMExpressionBinaryResolution& resolution) const;

    const BinOp fBinOp;
    const IOMNodePtr fNode1;
    const IOMNodePtr fNode2;
};

} // namespace Vtl

#endif
