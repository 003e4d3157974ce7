#ifndef VTL_OM_EXPRESSION_UNARY_H
#define VTL_OM_EXPRESSION_UNARY_H

#include <memory>
#include <string>

#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"

namespace Vtl {

class OMExpressionUnary;
typedef std::shared_ptr<OMExpressionUnary> OMExpressionUnaryPtr;

// What resolve_yielding leaves: the operand's value.
class OMExpressionUnaryResolution {
public:
    virtual ~OMExpressionUnaryResolution() = default;

    IOMNodePtr fResolvedNode;
};

// A prefix or postfix operator over one operand. With `return` (UnOp 11) it is also the wrapper in
// which a returned value travels up the tree until a function call unwraps it.
class OMExpressionUnary : public virtual OMExpression {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    // Null (logged) when the operand is null; the operator is not checked.
    static OMExpressionUnaryPtr factory(UnOp unOp, const IOMNodePtr& node);
    // The operator's text before and after the operand; "??" and an error for an unknown code.
    static std::string unOpToPrefixStr(UnOp unOp);
    static std::string unOpToSuffixStr(UnOp unOp);

    OMExpressionUnary(ConstructionKey, UnOp unOp, const IOMNodePtr& node) : fUnOp(unOp), fNode(node) {}
    ~OMExpressionUnary() override;

    using OMExpression::get_yielding;
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) const override;
    int getExpressionType() const override { return EXPRESSION_TYPE_UNARY; }
    virtual UnOp getOperation() const { return fUnOp; }
    virtual IOMNodePtr getNode() const { return fNode; }
    const IOMNodePtr& getNodeRef() const { return fNode; }
    // Only for a return wrapper that nothing else holds (see OMStored::carryReturnedCopy).
    void replaceReturnedNode(const IOMNodePtr& node) { fNode = node; }
    size_t hash() const override;
    // The operand's value (a returned value unwrapped); false while it is still an expression.
    virtual void resolve_yielding(const TaskPtr& task, bool& success, AccessType accessType, const OMScopePtr& scope,
                                  ScriptPhase scriptPhase, OMExpressionUnaryResolution& resolution) const;
    bool scanForLocalVariables(const FunctionSignaturePtr& functionSignature, bool& inLocalSequence) const override;
    void set_yielding(const TaskPtr& task, bool& isSet, IOMNodePtr& value, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) override;
    bool operator<(const OMExpression& other) const override;
    bool operator==(const OMExpression& other) const override;
    std::string toString() const override;


private:
    // The bytecode compiler reads the operand and applies the operator.
    friend class VMCompiler;
    friend class VM;

    // The operator applied to the resolved operand: increments and decrements in place on the
    // operand's stored node, every other operator through the value operations. A spare (a plain
    // scalar that only the caller holds, taken when used) may hold the copy of an increment's value.
    IOMNodePtr applyTo(const IOMNodePtr& resolvedNode, const OMScopePtr& scope, IOMNodePtr* spare = nullptr) const;

    const UnOp fUnOp;
    IOMNodePtr fNode;
};

} // namespace Vtl

#endif
