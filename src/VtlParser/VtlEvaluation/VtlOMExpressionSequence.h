#ifndef VTL_OM_EXPRESSION_SEQUENCE_H
#define VTL_OM_EXPRESSION_SEQUENCE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"

namespace Vtl {

class OMExpressionSequence;
typedef std::shared_ptr<OMExpressionSequence> OMExpressionSequencePtr;

// What resolve_yielding leaves: the elements' values in order.
class OMExpressionSequenceResolution {
public:
    IOMNodeArray fResolvedNodes;
};

// A chain of operands joined by one operator: "," and ";" (the value is the last element's; a
// break or a return ends the chain and travels on) and "+" (a left-to-right sum or
// concatenation). The node builder extends a chain in place while parsing; afterwards the node
// does not change.
class OMExpressionSequence : public virtual OMExpression {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    static OMExpressionSequencePtr factory(BinOp binOp);

    OMExpressionSequence(ConstructionKey, BinOp binOp) : fBinOp(binOp) {}
    ~OMExpressionSequence() override;

    virtual bool appendNode(const IOMNodePtr& node);
    using OMExpression::get_yielding;
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) const override;
    int getExpressionType() const override { return EXPRESSION_TYPE_SEQUENCE; }
    virtual BinOp getBinOp() const { return fBinOp; }
    // Null (logged) when idx is not below the count.
    virtual IOMNodePtr getNode(size_t idx) const;
    virtual size_t getNodeCount() const;
    // The line of the script where the element, a statement of a block, stands (0: unknown); set
    // by the parser as it appends the elements. Running an element makes its line the task's
    // statement line (Task::fStatementLine).
    void setElementLine(size_t idx, uint32_t line);
    uint32_t getElementLine(size_t idx) const { return idx < fElementLines.size() ? fElementLines[idx] : 0; }
    size_t hash() const override;
    // The elements' values in order; false while one cannot be resolved in the phase.
    virtual void resolve_yielding(const TaskPtr& task, bool& success, AccessType accessType, const OMScopePtr& scope,
                                  ScriptPhase scriptPhase, OMExpressionSequenceResolution& resolution) const;
    bool scanForLocalVariables(const FunctionSignaturePtr& functionSignature, bool& inLocalSequence) const override;
    // A sequence is never an assignment target.
    void set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) override;
    bool operator<(const OMExpression& other) const override;
    bool operator==(const OMExpression& other) const override;
    std::string toString() const override;


private:
    // The bytecode compiler reads the chain and runs its fold.
    friend class VMCompiler;
    friend class VM;

    // The chain's value from its elements' values (get_yielding's last step).
    void fold(const IOMNodeArray& resolvedNodes, const OMScopePtr& scope, IOMNodePtr& result) const;

    const BinOp fBinOp;
    IOMNodeArrayPtr fNodeSequence;
    std::vector<uint32_t> fElementLines;
};

} // namespace Vtl

#endif
