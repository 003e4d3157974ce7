#ifndef VTL_OM_EXPRESSION_KEYWORD_H
#define VTL_OM_EXPRESSION_KEYWORD_H

#include <memory>
#include <string>

#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

class OMExpressionKeyword;
typedef std::shared_ptr<OMExpressionKeyword> OMExpressionKeywordPtr;

// A statement keyword standing alone (break, debugger, var). It has no value; the nodes around it
// act on it: a sequence stops at break, a loop ends, var starts declarations. debugger writes a
// note each time it is evaluated at run time.
class OMExpressionKeyword : public virtual OMExpression {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    static OMExpressionKeywordPtr factory(Token token);

    OMExpressionKeyword(ConstructionKey, Token token) : fToken(token) {}
    ~OMExpressionKeyword() override;

    using OMExpression::get_yielding;
    void get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) const override;
    int getExpressionType() const override { return EXPRESSION_TYPE_KEYWORD; }
    virtual Token getToken() const { return fToken; }
    // The note that `debugger` writes when it runs (both evaluators write it here).
    static void noteDebugger();
    size_t hash() const override;
    bool scanForLocalVariables(const FunctionSignaturePtr& functionSignature, bool& inLocalSequence) const override;
    // A keyword is never an assignment target.
    void set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                      ScriptPhase scriptPhase) override;
    bool operator<(const OMExpression& other) const override;
    bool operator==(const OMExpression& other) const override;
    std::string toString() const override;

private:
    const Token fToken;
};

} // namespace Vtl

#endif
