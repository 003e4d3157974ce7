/*
 * Turns operators, keywords and function calls met by the parser into nodes of the expression
 * tree. A builder makes an expression from its operand nodes and, except for keywords, runs it
 * once in a scope made for that run; the result is the value this gives, or else an Expression
 * node to be evaluated later. Since an operand may itself be a builder's result, constants fold
 * from the leaves upward. A null result means that nothing was built.
 */
#include <string>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionKeyword.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionSequence.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionTernary.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionUnary.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

namespace {

// The builders mark the scalars they take as operands (OMStored::markCodeLiteral).
// The common end of the builders: wrap the expression in an Expression node and evaluate it once
// at parse time in a scope of its own; a value resolved at parse time replaces the expression.
// Nothing the trial writes into its scope survives it.
void foldExpression_yielding(const TaskPtr& task, IOMNodePtr& result, const OMExpressionPtr& expression)
{
    // The expression node is kept for a trial that gives no value, and the scope has to stay alive
    // while the trial is suspended.
    struct LocalVariableState : public virtual OMFunctionState {
        OMStoredPtr expressionNode;
        IOMNodePtr value;
        OMScopePtr scope;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame->scope = IScriptHost::get().scopeFactory();
                const OMScopePtr& scope = frame->scope;
                SANITY_CHECK(scope);
                frame->expressionNode = OMStored::factory(expression);
                const OMStoredPtr& expressionNode = frame->expressionNode;
                SANITY_CHECK(expressionNode);
                frame.goTo(1);
                break;
            }
            case 1:
                // KEEP_WRAPPED leaves a returned value in its return wrapper. Unwrapped, a folded
                // `return 5` would become a plain 5 and no longer end the function.
                OMNode::getResolvedNode_yielding(task, frame->value, AccessType::GET, frame->expressionNode,
                                                 frame->scope, ScriptPhase::PARSE, HandleReturnValue::KEEP_WRAPPED);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                // Null and a value not resolved for the parse phase are treated alike. For `2 + 3`
                // a trial value of 5 replaces the sum, while `a + 3` with a unknown stays an
                // expression.
                if (! frame->value || ! frame->value->isResolved(ScriptPhase::PARSE)) {
                    frame->value = frame->expressionNode;
                }
                result = frame->value;
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

} // namespace

// ADD, COMMA and SEMICOLON go into a sequence; the other operators become a binary expression,
// ASSIGN only with an lvalue on its left. For `a + b + c` with unresolved names the first call
// makes [a, b] and the second extends it to [a, b, c], where nested binary nodes would grow one
// level deeper with each operator.
void OMNode::registerBinaryOperation_yielding(const TaskPtr& task, IOMNodePtr& result, BinOp binOp,
                                              IOMNodePtr& node1, const IOMNodePtr& node2)
{
    struct LocalVariableState : public virtual OMFunctionState {
        OMExpressionPtr expression;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                // Makes the end the default next step. The goTo(1) calls below override it; a
                // refused assignment leaves with it in force and result still null.
                frame.done();
                OMStored::markCodeLiteral(node1);
                OMStored::markCodeLiteral(node2);
                if (binOp == BinOp::ADD || binOp == BinOp::COMMA || binOp == BinOp::SEMICOLON) {
                    // Only the left operand is examined, which suits chains built from left to
                    // right: in `a + (b + c)` the right side goes in as one item. A left side
                    // already folded to a value is no longer an Expression, so a new sequence
                    // starts from that value.
                    OMExpressionPtr leftExpression =
                        node1 && node1->getType() == OMType::Expression ? node1->getExpression() : nullptr;
                    if (leftExpression &&
                        leftExpression->getExpressionType() == OMExpression::EXPRESSION_TYPE_SEQUENCE) {
                        OMExpressionSequencePtr sequence =
                            std::dynamic_pointer_cast<OMExpressionSequence>(leftExpression);
                        SANITY_CHECK(sequence);
                        // The operator has to match: in `a + b, c` the comma starts a new sequence
                        // with the sum as its first item. Appending c to the existing sequence
                        // would add it to the sum.
                        if (sequence->getBinOp() == binOp) {
                            // The chain grows in place: one flat sequence per chain of one operator.
                            sequence->appendNode(node2);
                            // The sequence just extended is the one inside node1, so node1 must
                            // not be used afterwards as the shorter chain. The fold then tries the
                            // whole chain again, not just the new item.
                            frame->expression = sequence;
                            frame.goTo(1);
                            break;
                        }
                    }
                    OMExpressionSequencePtr sequence = OMExpressionSequence::factory(binOp);
                    SANITY_CHECK(sequence);
                    sequence->appendNode(node1);
                    sequence->appendNode(node2);
                    frame->expression = sequence;
                    frame.goTo(1);
                    break;
                }
                // Assignment needs an lvalue on its left; the parser reports the error.
                if (binOp == BinOp::ASSIGN && (! node1 || ! node1->isLValue())) {
                    break;
                }
                OMExpressionPtr expression = OMExpressionBinary::factory(binOp, node1, node2);
                SANITY_CHECK(expression);
                frame->expression = expression;
                frame.goTo(1);
                break;
            }
            case 1:
                // This step may be entered again when the fold suspends. The expression is
                // therefore built in step 0 and read from the frame; building it here could append
                // node2 twice.
                foldExpression_yielding(task, result, frame->expression);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Runs the expression directly instead of through foldExpression_yielding, so the trial's value is
// tested only for null and not with isResolved. `-5` becomes the value -5; for `-x` with x
// unresolved, get_yielding leaves null and the expression itself is wrapped.
void OMNode::registerUnaryOperation_yielding(const TaskPtr& task, IOMNodePtr& result, UnOp unOp,
                                             const IOMNodePtr& node)
{
    struct LocalVariableState : public virtual OMFunctionState {
        OMExpressionPtr expression;
        OMScopePtr scope;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                OMStored::markCodeLiteral(node);
                OMExpressionPtr expression = OMExpressionUnary::factory(unOp, node);
                SANITY_CHECK(expression);
                frame->expression = expression;
                // get_yielding insists on a scope that is not null and turns it into a map if
                // needed. As this one belongs to the trial alone, that changes nothing for the
                // script.
                frame->scope = IScriptHost::get().scopeFactory();
                const OMScopePtr& scope = frame->scope;
                SANITY_CHECK(scope);
                frame.goTo(1);
                break;
            }
            case 1:
                frame->expression->get_yielding(task, result, AccessType::GET, frame->scope, ScriptPhase::PARSE);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                // Any value the trial gives is kept: a constant `return` folds into a wrapped
                // return value.
                if (! result) {
                    result = OMStored::factory(frame->expression);
                }
                break;
            }
        }
    VTL_CATCH
}

// Serves the conditional operator and the `if` statement, told apart by ternOp. An `if` without
// else has to pass an undefined node as node3: a null pointer makes the factory return null, and
// then result stays null too.
void OMNode::registerTernaryOperation_yielding(const TaskPtr& task, IOMNodePtr& result, TernOp ternOp,
                                               const IOMNodePtr& node1, const IOMNodePtr& node2,
                                               const IOMNodePtr& node3)
{
    struct LocalVariableState : public virtual OMFunctionState {
        OMExpressionPtr expression;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                OMStored::markCodeLiteral(node1);
                OMStored::markCodeLiteral(node2);
                OMStored::markCodeLiteral(node3);
                OMExpressionPtr expression = OMExpressionTernary::factory(ternOp, node1, node2, node3);
                SANITY_CHECK(expression);
                frame->expression = expression;
                frame.goTo(1);
                break;
            }
            case 1:
                // A conditional does not resolve at parse time, so the fold hands back the
                // Expression node even for a constant condition. Constants inside the branches may
                // already have been folded when those nodes were built.
                foldExpression_yielding(task, result, frame->expression);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// No trial run takes place: the keyword's expression is stored as it is, and its effect is left to
// a later evaluation.
void OMNode::registerKeywordOperation_yielding(const TaskPtr& task, IOMNodePtr& result, Token token)
{
    // Empty because no call below can suspend; ResumableFrame still takes a state type.
    struct LocalVariableState : public virtual OMFunctionState {
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                OMExpressionPtr expression = OMExpressionKeyword::factory(token);
                SANITY_CHECK(expression);
                // The node is filled in a local and handed over last. If it does not accept the
                // expression, result stays null and the undefined node does not get out as if it
                // were a value.
                OMStoredPtr retVal = OMStored::undefinedFactory();
                SANITY_CHECK(retVal);
                SANITY_CHECK(retVal->set(expression));
                result = retVal;
                break;
            }
            }
        }
    VTL_CATCH
}

// Builds a call by name and tries it at once, as the operator builders do. The argument list goes
// to the factory as it came; unlike operands, nothing in it is marked as a code literal here.
void OMNode::registerFunctionOperation_yielding(const TaskPtr& task, IOMNodePtr& result, const IOMNodePtr& parent,
                                                const std::string& functionName,
                                                const UnresolvedArgumentListPtr& unresolvedArgumentList)
{
    struct LocalVariableState : public virtual OMFunctionState {
        OMExpressionPtr expression;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                OMExpressionPtr expression = OMExpressionLValue::factory(parent, functionName, unresolvedArgumentList);
                SANITY_CHECK(expression);
                frame->expression = expression;
                frame.goTo(1);
                break;
            }
            case 1:
                // A value that counts as resolved here replaces the call for good. A function
                // whose value depends on run time therefore must not resolve in
                // ScriptPhase::PARSE, or its first value would be frozen into the code.
                foldExpression_yielding(task, result, frame->expression);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Takes the same steps as the overload with a function name and differs only in the
// OMExpressionLValue::factory overload it picks, so a change to one usually belongs in the other.
void OMNode::registerFunctionOperation_yielding(const TaskPtr& task, IOMNodePtr& result, const IOMNodePtr& parent,
                                                Token token, const UnresolvedArgumentListPtr& unresolvedArgumentList)
{
    struct LocalVariableState : public virtual OMFunctionState {
        OMExpressionPtr expression;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            result = nullptr;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0: {
                frame.done();
                OMExpressionPtr expression = OMExpressionLValue::factory(parent, token, unresolvedArgumentList);
                // A null from the factory stops the method before goTo(1), so the fold is not
                // started without an expression.
                SANITY_CHECK(expression);
                frame->expression = expression;
                frame.goTo(1);
                break;
            }
            case 1:
                foldExpression_yielding(task, result, frame->expression);
                frame.returnedFrom(1);
                break;
            // The fold has already written result; this step only closes the frame.
            case OMFunctionState::finished(1):
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

} // namespace Vtl
