#ifndef VTL_OM_EXPRESSION_TERNARY_H
#define VTL_OM_EXPRESSION_TERNARY_H

#include <memory>
#include <string>

#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"

namespace Vtl {

class OMExpressionTernary;
typedef std::shared_ptr<OMExpressionTernary> OMExpressionTernaryPtr;

// What resolve_yielding leaves: the selected branch's value (a break or a returned value still
// as such, so that they travel on).
class OMExpressionTernaryResolution {
public:
    virtual ~OMExpressionTernaryResolution() = default;

    IOMNodePtr fResolvedNode;
};

// The conditional operator (TernOp 2) and the if statement (TernOp 3, an if without else has an
// undefined else-branch). Only the branch that the condition selects is evaluated.
class OMExpressionTernary : public virtual OMExpression {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    // Null (logged) when an operand is null.
    static OMExpressionTernaryPtr factory(TernOp ternOp, const IOMNodePtr& node1, const IOMNodePtr& node2,
                                          const IOMNodePtr& node3);
    // The texts around and between the operands; "??" and an error for an unknown code.
    static std::string ternOpToPrefixStr(TernOp ternOp);
    static std::string ternOpToInfix1Str(TernOp ternOp);
    static std::string ternOpToInfix2Str(TernOp ternOp);
    static std::string ternOpToSuffixStr(TernOp ternOp);
    // The value a taken branch gives (not null): a break gives undefined and a return its value,
    // and then `isPassedOn` says the branch's own node is what the conditional passes on.
    static IOMNodePtr branchPlainValue(const IOMNodePtr& branch, bool& isPassedOn);

    OMExpressionTernary(ConstructionKey, TernOp ternOp, const IOMNodePtr& node1, const IOMNodePtr& node2,
                        const IOMNodePtr& node3)
        : fTernOp(ternOp), fNode1(node1), fNode2(node2), fNode3(node3)
    {
    }
    ~OMExpressionTernary() override;

    using OMExpression::get_yielding;
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) const override;
    int getExpressionType() const override { return EXPRESSION_TYPE_TERNARY; }
    virtual IOMNodePtr getFirstOption() const { return fNode2; }
    virtual IOMNodePtr getSecondOption() const { return fNode3; }
    size_t hash() const override;
    // Evaluates the condition, then only the selected branch. A conditional is never folded at
    // parse time.
    virtual void resolve_yielding(const TaskPtr& task, bool& success, AccessType accessType, const OMScopePtr& scope,
                                  ScriptPhase scriptPhase, OMExpressionTernaryResolution& resolution) const;
    bool scanForLocalVariables(const FunctionSignaturePtr& functionSignature, bool& inLocalSequence) const override;
    // A ternary is never an assignment target.
    void set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) override;
    std::string toString() const override;
    bool operator<(const OMExpression& other) const override;
    bool operator==(const OMExpression& other) const override;


private:
    // The bytecode compiler reads the operator and its operands.
    friend class VMCompiler;

    const TernOp fTernOp;
    const IOMNodePtr fNode1;
    const IOMNodePtr fNode2;
    const IOMNodePtr fNode3;
};

} // namespace Vtl

#endif
