/*
 * Tests the expression nodes of the evaluator: keywords, unary and ternary operators, and the
 * lvalue forms for names, members, indexes, built-ins and calls. A test builds a small tree by
 * hand, wraps it in a value node and usually hands it to evaluate or assign, which run the
 * yielding calls inside a task against the fixture's scope. A null result means that the node gave
 * no value, whereas a failed name or index lookup at run time gives an Error value and a script
 * error. Evaluating with ScriptPhase::PARSE shows whether a node folds to a constant before the
 * script runs. Expected texts, hash formulas and sort orders are written out here, so changing one
 * of them in the nodes means changing it here too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TestSupport.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionKeyword.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionTernary.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionUnary.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"

using namespace Vtl;
using VtlTest::args;
using VtlTest::arrayOf;
using VtlTest::expr;
using VtlTest::ident;
using VtlTest::LogCapture;
using VtlTest::mapOf;
using VtlTest::num;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;
using VtlTest::str;

namespace {

// Expressions compare as expressions: two objects of one derived class compared directly give
// C++20 a reversed candidate of the same rank (clang warns of the ambiguity).
const OMExpression& asExpression(const OMExpression& expression)
{
    return expression;
}


// The operator node comes back wrapped as a value node, so the result can itself be the operand of
// another unary. The nesting tests build their trees that way, from the innermost operator
// outwards.
IOMNodePtr unary(UnOp op, const IOMNodePtr& operand) { return expr(OMExpressionUnary::factory(op, operand)); }

// Builds a function value with one parameter and a lone keyword node as its body. Evaluating a
// keyword gives null, so calling this function gives no value, which CallsOfComputedValues relies
// on.
IOMNodePtr functionValue(const char* name)
{
    FunctionSignaturePtr signature = FunctionSignature::factory();
    signature->addParameter(name);
    return OMStored::factory(signature, OMExpressionPtr(OMExpressionKeyword::factory(Token::_var)));
}

// A value of type Int that is not a stored node (as the file-system node is not).
class ForeignInt : public virtual OMNode {
public:
    static std::shared_ptr<ForeignInt> make() { return std::shared_ptr<ForeignInt>(new ForeignInt()); }
    OMType getType() const override { return OMType::Int; }
    // The negation test expects -7 from this value, so the two numbers have to change together.
    OMInt getInt() const override { return 7; }
    IOMNodeIteratorPtr getNodeIterator() const override { return nullptr; }
};

// Adds two task-driven helpers to the scoped fixture. Both fall back on fScope, the scope that
// define and variable work on when no other is named, so a test can prepare a variable, run an
// expression and then look at the variable again.
class Expressions : public VtlTest::ScopedExpressionTest {
protected:
    // Evaluates the tree held by the node in a task. Stepwise, the timeslice ends before every
    // entry, so every function on the chain suspends after each step and resumes its frame.
    IOMNodePtr evaluate(const IOMNodePtr& node, AccessType accessType = AccessType::GET, bool isStepwise = false,
                        ScriptPhase phase = ScriptPhase::RUN, const OMScopePtr& scope = nullptr)
    {
        // Declared outside the lambda because the task may enter the lambda several times before
        // the evaluation is complete. It starts as null, so an expression that sets nothing is
        // seen as giving no value.
        IOMNodePtr result;
        OMExpressionPtr expression = node->getExpression();
        // ASSERT_TRUE can only be used in a function returning void, so the failure is recorded
        // with EXPECT_TRUE and the function leaves by hand before the null expression would be
        // dereferenced.
        EXPECT_TRUE(expression);
        if (! expression) {
            return nullptr;
        }
        const OMScopePtr& evaluationScope = scope ? scope : fScope;
        int entries = 0;
        VtlTest::runInTask([&](const TaskPtr& task) {
            ++entries;
            if (isStepwise) {
                task->setTimesliceCompleted();
            }
            expression->get_yielding(task, result, accessType, evaluationScope, phase);
        });
        // Guards the stepwise mode itself. If the evaluation finished in a single entry, nothing
        // was suspended and resumed, and a test asking for stepwise execution would pass without
        // having exercised it.
        if (isStepwise) {
            EXPECT_GT(entries, 1);
        }
        return result;
    }
    // Runs the write form of the target's expression at run time and returns whether it succeeded.
    // The value is passed by reference because the write may replace it: after a successful
    // member, index or name assignment the tests find the stored node itself in it.
    bool assign(const IOMNodePtr& target, IOMNodePtr& value)
    {
        bool success = false;
        VtlTest::runInTask([&](const TaskPtr& task) {
            target->getExpression()->set_yielding(task, success, value, fScope, ScriptPhase::RUN);
        });
        return success;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Keyword node
// ---------------------------------------------------------------------------------------------

TEST_F(Expressions, KeywordHasNoValueAndDebuggerNotesOnlyAtRunTime)
{
    LogCapture log(3);
    const IOMNodePtr debugger = expr(OMExpressionKeyword::factory(Token::_debugger));
    // At parse time the keyword must leave no trace in the log, since folding would otherwise
    // report a debugger statement that the script has not reached.
    EXPECT_EQ(evaluate(debugger, AccessType::GET, false, ScriptPhase::PARSE), nullptr);
    EXPECT_EQ(log.count("debugger triggered"), 0u);
    // Two run-time evaluations must give two notes, so the count below goes from 0 to 2. The break
    // evaluated afterwards has no value either, but it must leave the count at 2.
    EXPECT_EQ(evaluate(debugger), nullptr);
    EXPECT_EQ(evaluate(debugger), nullptr);
    EXPECT_EQ(log.count("debugger triggered"), 2u);
    EXPECT_EQ(evaluate(expr(OMExpressionKeyword::factory(Token::_break))), nullptr);
    EXPECT_EQ(log.count("debugger triggered"), 2u);

    // The run-time read form: no value is a null result; a value comes through.
    IOMNodePtr result = num(OMInt(1));
    const IOMNodePtr two = num(OMInt(2));
    // The same node serves as condition and as both branches. The condition 2 counts as true, and
    // comparing pointers later shows that the branch node itself comes through and not a copy.
    const OMExpressionPtr choice = OMExpressionTernary::factory(TernOp::IF_ELSE, two, two, two);
    // The result still holds the number 1 here, so finding null afterwards proves that the call
    // cleared it and did not just leave it alone.
    VtlTest::runInTask([&](const TaskPtr& task) { debugger->getExpression()->get_yielding(task, result, fScope); });
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(log.count("debugger triggered"), 3u);
    VtlTest::runInTask([&](const TaskPtr& task) { choice->get_yielding(task, result, fScope); });
    EXPECT_EQ(result.get(), two.get());

    IOMNodePtr value = num(OMInt(1));
    // A keyword cannot be an assignment target: the write reports failure, logs it and leaves the
    // caller's value at 1.
    EXPECT_FALSE(assign(debugger, value));
    EXPECT_TRUE(log.contains("setting value on keyword"));
    EXPECT_EQ(value->getInt(), 1);
}

TEST_F(Expressions, KeywordTextHashAndOrder)
{
    const OMExpressionKeywordPtr breakNode = OMExpressionKeyword::factory(Token::_break);
    const OMExpressionKeywordPtr breakNode2 = OMExpressionKeyword::factory(Token::_break);
    const OMExpressionKeywordPtr debugger = OMExpressionKeyword::factory(Token::_debugger);
    EXPECT_EQ(breakNode->toString(), "break");
    EXPECT_EQ(debugger->toString(), "debugger");
    EXPECT_EQ(OMExpressionKeyword::factory(Token::_var)->toString(), "var");
    EXPECT_EQ(OMExpressionKeyword::factory(static_cast<Token>(50))->toString(), "");
    // The product is 983495757 and the sum 983728079. Both fit in 32 bits, so the unsigned
    // arithmetic does not wrap before the conversion to size_t.
    EXPECT_EQ(breakNode->hash(), size_t(3u * 327831919u + 232322u));
    EXPECT_EQ(breakNode->hash(), breakNode2->hash());
    EXPECT_TRUE(asExpression(*breakNode) == asExpression(*breakNode2));
    // The derived comparisons on two equal nodes.
    EXPECT_TRUE(*breakNode <= *breakNode2);
    EXPECT_FALSE(*breakNode > *breakNode2);
    EXPECT_TRUE(*breakNode >= *breakNode2);
    EXPECT_FALSE(asExpression(*breakNode) != asExpression(*breakNode2));
    // Two keywords sort by their token, break before debugger. The second line checks the same
    // order from the other side, because the comparison operators must agree with each other.
    EXPECT_TRUE(*breakNode < *debugger);
    EXPECT_TRUE(*debugger > *breakNode);
    // A keyword sorts before every other kind.
    const OMExpressionUnaryPtr negative = OMExpressionUnary::factory(UnOp::NEGATIVE, num(OMInt(1)));
    EXPECT_TRUE(*breakNode < *negative);
    EXPECT_FALSE(*negative < *breakNode);
    EXPECT_FALSE(static_cast<const OMExpression&>(*breakNode) == *negative);
    // A keyword leaves the declaring flag as it was, so a declaration being scanned goes on past
    // it. Unary and ternary nodes clear the flag instead, as their own tests check.
    bool declaring = true;
    EXPECT_TRUE(breakNode->scanForLocalVariables(FunctionSignature::factory(), declaring));
    EXPECT_TRUE(declaring);
    // Value nodes recognise it.
    EXPECT_TRUE(expr(breakNode)->isKeywordToken(Token::_break));
    EXPECT_FALSE(expr(breakNode)->isKeywordToken(Token::_var));
    // A plain number must answer false here, so callers can ask a value node about a keyword
    // without first finding out whether it holds an expression.
    EXPECT_FALSE(num(OMInt(3))->isKeywordToken(Token::_break));
}

// ---------------------------------------------------------------------------------------------
// Unary node
// ---------------------------------------------------------------------------------------------

TEST_F(Expressions, UnaryOverLiteralsFoldsAtParseTime)
{
    struct Case {
        std::vector<UnOp> ops;  // outermost first
        IOMNodePtr operand;
        const char* expected;
    };
    // The operators are listed as they would be written. For minus, plus over true, the plus runs
    // first and turns true into 1, then the minus gives -1. The same pair over false ends in 0,
    // and its text must be \"0\" without a sign.
    const std::vector<Case> cases = {
        {{UnOp::NEGATIVE, UnOp::POSITIVE}, OMStored::factory(true), "-1"},
        {{UnOp::POSITIVE, UnOp::NEGATIVE}, OMStored::factory(true), "-1"},
        {{UnOp::NEGATIVE, UnOp::POSITIVE}, OMStored::factory(false), "0"},
        {{UnOp::PRE_INCREMENT}, OMStored::factory(true), "2"},
        {{UnOp::PRE_INCREMENT}, OMStored::factory(false), "1"},
        {{UnOp::PRE_DECREMENT}, OMStored::factory(true), "0"},
        {{UnOp::PRE_DECREMENT}, OMStored::factory(false), "-1"},
        {{UnOp::BOOL_NOT, UnOp::BOOL_NOT}, OMStored::factory(true), "true"},
        {{UnOp::BOOL_NOT, UnOp::BOOL_NOT, UnOp::BOOL_NOT}, OMStored::factory(true), "false"},
        {{UnOp::TYPEOF}, OMStored::factory(OMInt(1)), "\"number\""},
    };
    for (const Case& c : cases) {
        // Innermost first, each level folded as the parser's node builder does.
        IOMNodePtr value = c.operand;
        // Walks the list backwards because the last operator stands next to the operand. Each
        // result becomes the operand of the next operator out, so the level above sees a constant
        // and can fold as well.
        for (auto op = c.ops.rbegin(); op != c.ops.rend(); ++op) {
            value = evaluate(unary(*op, value), AccessType::GET, false, ScriptPhase::PARSE);
            // A null would mean that this level did not fold, and the next round would then build
            // a unary node on a missing operand, which the factory refuses.
            ASSERT_TRUE(value);
        }
        // The text of a string value includes its quotes, hence the escaped quotes in the typeof
        // case.
        EXPECT_EQ(value->toString(), c.expected);
    }
}

TEST_F(Expressions, IncrementsChangeTheVariableInPlace)
{
    // The field value is what the expression yields and after is what the variable holds
    // afterwards. They differ for the postfix forms: x++ on 5 yields 5 and leaves 6, while ++x
    // yields 6 and leaves 6.
    struct Case {
        UnOp op;
        OMInt value;
        OMInt after;
    };
    for (const Case& c : {Case{UnOp::POST_INCREMENT, 5, 6}, Case{UnOp::PRE_INCREMENT, 6, 6},
                          Case{UnOp::POST_DECREMENT, 5, 4}, Case{UnOp::PRE_DECREMENT, 4, 4}}) {
        // Defined again in each round so that every operator starts from 5 and not from what the
        // previous one left behind.
        define("x", num(OMInt(5)));
        define("y", variable("x"));  // y shares nothing with x: a number is copied
        // The operand is reached for writing, as an assignment target is.
        const IOMNodePtr result = evaluate(unary(c.op, ident("x")), AccessType::GET_CREATE, true);
        ASSERT_TRUE(result);
        // Read after the variable has changed. If a postfix operator handed out the variable's own
        // node instead of the old value, this would show 6 or 4 where 5 is expected.
        EXPECT_EQ(result->getInt(), c.value);
        EXPECT_EQ(variable("x")->getInt(), c.after);
    }
    // After a = 12; b = a; ++a: a is 13 and b stays 12.
    define("a", num(OMInt(12)));
    // Built from the content of a's node and not from the pointer. The increment writes into a's
    // node, so a b that shared that node would become 13 along with it.
    define("b", OMStored::factory(*variable("a")));
    evaluate(unary(UnOp::PRE_INCREMENT, ident("a")), AccessType::GET_CREATE);
    EXPECT_EQ(variable("a")->getInt(), 13);
    EXPECT_EQ(variable("b")->getInt(), 12);
    EXPECT_EQ(scriptErrors(), "");
}

TEST_F(Expressions, IncrementOfAValueThatIsNotStoredGivesNoValue)
{
    // ForeignInt reports the type Int, yet it is not a stored node that could be changed in place.
    // The operator must therefore not conclude from the type alone that it can write; it gives no
    // value and raises a script error.
    EXPECT_EQ(evaluate(unary(UnOp::POST_INCREMENT, ForeignInt::make())), nullptr);
    EXPECT_EQ(scriptErrors(), "cannot increment or decrement this value\n");
    // The other operators work on a copy.
    const IOMNodePtr negative = evaluate(unary(UnOp::NEGATIVE, ForeignInt::make()));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->getInt(), -7);
}

TEST_F(Expressions, UnaryOperandStillAnExpressionGivesNoValue)
{
    // An operand that cannot be resolved yet keeps the node from being folded.
    EXPECT_EQ(evaluate(unary(UnOp::NEGATIVE, ident("x")), AccessType::GET, false, ScriptPhase::PARSE), nullptr);
    // A break as operand is no value either.
    EXPECT_EQ(evaluate(unary(UnOp::NEGATIVE, expr(OMExpressionKeyword::factory(Token::_break)))), nullptr);
    // return wraps its operand's value once.
    const IOMNodePtr wrapped = evaluate(unary(UnOp::RETURN, num(OMInt(4))));
    // The value comes back marked as a return value, so that enclosing code can tell it from an
    // ordinary result. One unwrapping must be enough to reach the 4, and the wrapped node must
    // count as resolved at run time.
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(wrapped->isWrappedReturnValue());
    EXPECT_EQ(wrapped->unwrapReturnValue()->getInt(), 4);
    EXPECT_TRUE(wrapped->isResolved(ScriptPhase::RUN));
}

TEST_F(Expressions, AssignmentThroughAUnaryNodeWritesTheOperatorsResult)
{
    define("x", num(OMInt(5)));
    // The target is the operator's result over the variable, a copy: the variable keeps its value.
    IOMNodePtr value = num(OMInt(9));
    // The assignment reports success although x stays at 5, because what was written to is the
    // temporary result of the plus operator.
    ASSERT_TRUE(assign(unary(UnOp::POSITIVE, ident("x")), value));
    EXPECT_EQ(value->getInt(), 9);
    EXPECT_EQ(variable("x")->getInt(), 5);
    // An operand that stays an expression ends the assignment silently.
    LogCapture log;
    value = num(OMInt(1));
    // The inner negation finds a break as its operand and gives no value, so the outer operand is
    // still an expression when the write needs a target. That is an expected outcome and not
    // misuse, which is why the log must hold no SANITY_CHECK.
    EXPECT_FALSE(assign(unary(UnOp::NEGATIVE, unary(UnOp::NEGATIVE, expr(OMExpressionKeyword::factory(Token::_break)))),
                        value));
    EXPECT_FALSE(log.contains("SANITY_CHECK"));
}

TEST_F(Expressions, UnaryTextHashAndOrder)
{
    LogCapture log;
    const OMStoredPtr five = num(OMInt(5));
    // The operand appears in quotes because a value node that holds an expression prints the
    // expression's text as a string. The number 5 in the following cases prints bare.
    EXPECT_EQ(OMExpressionUnary::factory(UnOp::POST_INCREMENT, ident("x"))->toString(), "\"x\"++");
    EXPECT_EQ(OMExpressionUnary::factory(UnOp::BOOL_NOT, five)->toString(), "! 5");
    EXPECT_EQ(OMExpressionUnary::factory(UnOp::TYPEOF, five)->toString(), "typeof 5");
    EXPECT_EQ(OMExpressionUnary::factory(UnOp::RETURN, five)->toString(), "return 5");
    // An operator value outside the known ones still prints its operand, between two question-mark
    // pairs. The two log messages expected below match those two pairs.
    EXPECT_EQ(OMExpressionUnary::factory(static_cast<UnOp>(12), five)->toString(), "??5??");
    EXPECT_EQ(log.count("unexpected unOp"), 2u);
    // The factory refuses a missing operand by returning null and logging the failed check, so a
    // unary node never exists without an operand.
    EXPECT_FALSE(OMExpressionUnary::factory(UnOp::NEGATIVE, nullptr));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'node' evaluates to false"));

    const OMExpressionUnaryPtr negative = OMExpressionUnary::factory(UnOp::NEGATIVE, five);
    // An Int hashes to its own value, so h is the hash of the operand 5. The formula gives 30 xor
    // 5, which is 27, and with the constant added 32837837216. That exceeds 32 bits, so the
    // arithmetic has to be done in uint64_t.
    const uint64_t h = 5;
    EXPECT_EQ(negative->hash(), size_t(((h * 6) ^ h) + 32837837189u));
    const OMExpressionUnaryPtr negativeAgain = OMExpressionUnary::factory(UnOp::NEGATIVE, num(OMInt(5)));
    const OMExpressionUnaryPtr positive = OMExpressionUnary::factory(UnOp::POSITIVE, num(OMInt(5)));
    // The two operands are separate nodes that both hold 5, so equality here must come from the
    // operator and the operand's value, not from node identity.
    EXPECT_TRUE(asExpression(*negative) == asExpression(*negativeAgain));
    EXPECT_FALSE(asExpression(*negative) == asExpression(*positive));
    // With equal operands the operator decides, negative before positive. With equal operators the
    // operand decides, 5 before 6. A unary node also sorts before a ternary one, whatever the
    // operands are here.
    EXPECT_TRUE(*negative < *positive);
    EXPECT_FALSE(*positive < *negative);
    EXPECT_TRUE(*negative < *OMExpressionUnary::factory(UnOp::NEGATIVE, num(OMInt(6))));
    EXPECT_TRUE(*negative < *OMExpressionTernary::factory(TernOp::IF_ELSE, five, five, five));
    // The scan succeeds but switches the flag off: names that follow an operator no longer count
    // as being declared.
    bool declaring = true;
    EXPECT_TRUE(negative->scanForLocalVariables(FunctionSignature::factory(), declaring));
    EXPECT_FALSE(declaring);
}

// ---------------------------------------------------------------------------------------------
// Ternary node
// ---------------------------------------------------------------------------------------------

TEST_F(Expressions, TernaryEvaluatesOnlyTheSelectedBranch)
{
    define("a", num(OMInt(0)));
    define("b", num(OMInt(0)));
    // The three rounds select a, b and a again, so a must end at 2 and b at 1. Evaluating both
    // branches would leave 3 in each. The stepwise run also shows that resuming a suspended branch
    // does not increment a second time.
    for (const bool condition : {true, false, true}) {
        const IOMNodePtr node =
            expr(OMExpressionTernary::factory(TernOp::IF_ELSE, OMStored::factory(condition),
                                              unary(UnOp::PRE_INCREMENT, ident("a")),
                                              unary(UnOp::PRE_INCREMENT, ident("b"))));
        const IOMNodePtr result = evaluate(node, AccessType::GET_CREATE, true);
        ASSERT_TRUE(result);
    }
    EXPECT_EQ(variable("a")->getInt(), 2);
    EXPECT_EQ(variable("b")->getInt(), 1);

    // Conditions that select the second option, and empty containers that select the first.
    const IOMNodePtr yes = str("yes");
    const IOMNodePtr no = str("no");
    // The elements are converted explicitly because a braced list in a range-based for needs one
    // common type. The first six values count as false and must select no; the empty array and the
    // empty map count as true and must select yes.
    for (const IOMNodePtr& condition : {IOMNodePtr(str("")), IOMNodePtr(num(OMInt(0))), IOMNodePtr(num(0.0)),
                                        IOMNodePtr(OMStored::nanFactory()), IOMNodePtr(OMStored::nullFactory()),
                                        IOMNodePtr(OMStored::undefinedFactory()), IOMNodePtr(arrayOf({})),
                                        IOMNodePtr(mapOf({}))}) {
        const IOMNodePtr result = evaluate(expr(OMExpressionTernary::factory(TernOp::CONDITIONAL, condition, yes, no)));
        ASSERT_TRUE(result);
        const bool isContainer = condition->getType() == OMType::Array || condition->getType() == OMType::Map;
        // Compares pointers: the selected branch is passed on as the same node, not as a copy with
        // equal text.
        EXPECT_EQ(result.get(), isContainer ? yes.get() : no.get()) << condition->toString();
    }
    // An if without else whose condition is false is undefined.
    const IOMNodePtr ifOnly = expr(OMExpressionTernary::factory(TernOp::IF_ELSE, OMStored::factory(false), yes,
                                                                OMStored::undefinedFactory()));
    // The missing else is represented by an undefined value, so the result is a real node of type
    // Undefined. Null would mean something else, namely that the expression gave no value.
    EXPECT_EQ(evaluate(ifOnly)->getType(), OMType::Undefined);
}

TEST_F(Expressions, TernaryPassesBreakAndReturnOn)
{
    const IOMNodePtr breakNode = expr(OMExpressionKeyword::factory(Token::_break));
    const IOMNodePtr returned = num(OMInt(9))->wrapReturnValue();
    const IOMNodePtr other = num(OMInt(1));
    // As a branch, a break reaches the caller as the keyword node itself, so that an enclosing
    // loop can react to it. As the operand of a unary operator the same keyword gives null.
    IOMNodePtr result = evaluate(expr(OMExpressionTernary::factory(TernOp::IF_ELSE, OMStored::factory(true),
                                                                   breakNode, other)));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isKeywordToken(Token::_break));
    // The false condition selects the last operand. The value must still be wrapped after the
    // stepwise run, because unwrapping it here would turn a return into an ordinary result.
    result = evaluate(expr(OMExpressionTernary::factory(TernOp::IF_ELSE, OMStored::factory(false), other, returned)),
                      AccessType::GET, true);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->isWrappedReturnValue());
    EXPECT_EQ(result->unwrapReturnValue()->getInt(), 9);
}

TEST_F(Expressions, TernaryFoldingAtParseTime)
{
    const IOMNodePtr seven = num(OMInt(7));
    // An if with a constant condition and branch folds; a conditional never does.
    EXPECT_EQ(evaluate(expr(OMExpressionTernary::factory(TernOp::IF_ELSE, OMStored::factory(true), seven,
                                                         OMStored::undefinedFactory())),
                       AccessType::GET, false, ScriptPhase::PARSE)
                  .get(),
              seven.get());
    EXPECT_EQ(evaluate(expr(OMExpressionTernary::factory(TernOp::CONDITIONAL, OMStored::factory(true), seven, seven)),
                       AccessType::GET, false, ScriptPhase::PARSE),
              nullptr);
    // An unresolved condition keeps the node.
    EXPECT_EQ(evaluate(expr(OMExpressionTernary::factory(TernOp::IF_ELSE, ident("c"), seven, seven)),
                       AccessType::GET, false, ScriptPhase::PARSE),
              nullptr);
    LogCapture log;
    // This runs in the default RUN phase, so the null comes from the operator value that matches
    // no case and not from a refusal to fold.
    EXPECT_EQ(evaluate(expr(OMExpressionTernary::factory(static_cast<TernOp>(5), seven, seven, seven))), nullptr);
    EXPECT_TRUE(log.contains("unexpected ternary operator"));
    IOMNodePtr value = num(OMInt(1));
    EXPECT_FALSE(assign(expr(OMExpressionTernary::factory(TernOp::IF_ELSE, seven, seven, seven)), value));
    EXPECT_TRUE(log.contains("setting value on ternary"));
    // All three operands have to be present. An if without else passes an undefined value and not
    // a null pointer, since the factory answers null with a failed check naming the missing
    // operand.
    EXPECT_FALSE(OMExpressionTernary::factory(TernOp::IF_ELSE, seven, nullptr, seven));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'node2' evaluates to false"));
}

TEST_F(Expressions, TernaryTextHashAndComparisons)
{
    LogCapture log;
    const IOMNodePtr one = num(OMInt(1));
    const IOMNodePtr two = num(OMInt(2));
    EXPECT_EQ(OMExpressionTernary::factory(TernOp::CONDITIONAL, ident("c"), one, two)->toString(), "\"c\" ? 1 : 2");
    EXPECT_EQ(OMExpressionTernary::factory(TernOp::IF_ELSE, ident("c"), one, two)->toString(),
              "if (\"c\") {1} else {2}");
    // An undefined last operand is read as a missing else, so the text leaves that part out.
    EXPECT_EQ(OMExpressionTernary::factory(TernOp::IF_ELSE, ident("c"), one, OMStored::undefinedFactory())->toString(),
              "if (\"c\") {1}");
    EXPECT_EQ(OMExpressionTernary::factory(static_cast<TernOp>(7), one, one, two)->toString(), "??1??1??2??");
    // One message for each of the four question-mark pairs in the text above.
    EXPECT_EQ(log.count("unexpected ternOp"), 4u);

    const OMExpressionTernaryPtr t1 = OMExpressionTernary::factory(TernOp::CONDITIONAL, one, one, two);
    const OMExpressionTernaryPtr t2 = OMExpressionTernary::factory(TernOp::CONDITIONAL, num(OMInt(1)), num(OMInt(1)),
                                                                   num(OMInt(2)));
    // Each operand's hash has its own factor, so swapping operands changes the sum. For the
    // operands 1, 1 and 2 this is 2 + 4 + 12 + 1123999, which makes 1124017.
    const uint64_t expected = 1u * 2u + 1u * 4u + 2u * 6u + 1123999u;
    EXPECT_EQ(t1->hash(), size_t(expected));
    EXPECT_TRUE(asExpression(*t1) == asExpression(*t2));
    // Equal nodes must not sort before each other in either direction, or a sorted container would
    // treat them as two different keys.
    EXPECT_FALSE(*t1 < *t2);
    EXPECT_FALSE(*t2 < *t1);
    const OMExpressionTernaryPtr t3 = OMExpressionTernary::factory(TernOp::CONDITIONAL, one, one, num(OMInt(3)));
    // The first two operands are equal here, so the order rests on the last one, 2 before 3.
    // Further down, equal operands leave the decision to the operator, with CONDITIONAL first.
    EXPECT_TRUE(*t1 < *t3);
    EXPECT_FALSE(*t3 < *t1);
    EXPECT_TRUE(*t1 < *OMExpressionTernary::factory(TernOp::IF_ELSE, one, one, two));

    // Declarations are scanned in the three operands; the flag ends false.
    FunctionSignaturePtr signature = FunctionSignature::factory();
    signature->addParameter("");
    bool declaring = true;
    // The identifier v is the condition and is scanned while the flag is still on, so it is
    // registered as a local variable. By the time w is scanned the flag is off, so w is only a use
    // of a name and must not be registered.
    EXPECT_TRUE(OMExpressionTernary::factory(TernOp::IF_ELSE, ident("v"), ident("w"), two)
                    ->scanForLocalVariables(signature, declaring));
    EXPECT_FALSE(declaring);
    EXPECT_EQ(signature->getLocalVariables().count("v"), 1u);
    EXPECT_EQ(signature->getLocalVariables().count("w"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Lvalue nodes
// ---------------------------------------------------------------------------------------------

TEST_F(Expressions, IdentifierReadsFollowTheScopeChain)
{
    define("x", num(OMInt(1)));
    define("shadowed", num(OMInt(2)));
    // The read relation lets lookups continue into fScope, while the scope created with
    // SCOPE_RELATION_NONE stops them at its own variables.
    const OMScopePtr reading = OMScope::factory(fScope, SCOPE_RELATION_READ);
    const OMScopePtr sealed = OMScope::factory(fScope, SCOPE_RELATION_NONE);
    define("shadowed", num(OMInt(3)), reading);
    const OMScopePtr grandchild = OMScope::factory(reading, SCOPE_RELATION_READ_WRITE);

    struct Case {
        const char* name;
        OMScopePtr scope;
        const char* expected;
    };
    // From the grandchild, x is found two levels up in fScope, and shadowed stops at the nearer
    // definition with 3 while fScope itself still answers 2. The sealed scope does not find x
    // although its parent holds it.
    for (const Case& c : {Case{"x", fScope, "1"}, Case{"x", reading, "1"}, Case{"x", grandchild, "1"},
                          Case{"shadowed", grandchild, "3"}, Case{"shadowed", fScope, "2"},
                          Case{"x", sealed, "error"}, Case{"nowhere", grandchild, "error"}}) {
        const IOMNodePtr result = evaluate(ident(c.name), AccessType::GET, true, ScriptPhase::RUN, c.scope);
        // A name that is not found gives an Error value whose text is error, not null, so this
        // assertion also holds for the two failing cases.
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->toString(), c.expected) << c.name;
    }
    EXPECT_EQ(scriptErrors(), "cannot access identifier x\ncannot access identifier nowhere\n");
    // A read is the variable's own node, not a copy.
    EXPECT_EQ(evaluate(ident("x")).get(), variable("x").get());
    // At parse time nothing resolves.
    EXPECT_EQ(evaluate(ident("x"), AccessType::GET, false, ScriptPhase::PARSE), nullptr);
}

namespace {

// A scope class of its own that answers one name itself, as a host's scope may.
class ComputedScope : public OMScope {
public:
    // A named constructor is needed because the constructor is protected. For the same reason it
    // calls new directly, as std::make_shared could not reach that constructor.
    static OMScopePtr make(const OMScopePtr& parent, ScopeRelationType relation)
    {
        return OMScopePtr(new ComputedScope(parent, relation));
    }
    // Answers its two special names at once, setting both the node and the success flag, and
    // leaves other names to the base class. The base class then searches this scope's own
    // variables and its parents.
    void accessOMNodeReadOnlyResolved_yielding(const TaskPtr& task, bool& success, const OMScopePtr& scope,
                                               const ResolvedArgumentListPtr& resolvedArgumentList,
                                               const std::string& name, IOMNodePtr& omNode) const override
    {
        if (name == "computed") {
            omNode = num(OMInt(42));
            success = true;
            return;
        }
        // Without a function set, the name is treated like an ordinary one and goes on to the base
        // class lookup.
        if (name == "computedFunction" && fFunction) {
            omNode = fFunction;
            success = true;
            return;
        }
        OMScope::accessOMNodeReadOnlyResolved_yielding(task, success, scope, resolvedArgumentList, name, omNode);
    }

    // The value of "computedFunction", when set.
    static IOMNodePtr fFunction;

protected:
    // OMStored is initialised here as well as OMScope because it is a virtual base, and C++ has
    // the most derived class construct virtual bases. A class derived from this one would have to
    // do the same.
    ComputedScope(const OMScopePtr& parent, ScopeRelationType relation)
        : OMStored(ConstructionKey()), OMScope(parent, relation)
    {
    }
};

IOMNodePtr ComputedScope::fFunction;

} // namespace

// Plain scopes are read directly; a scope of another class anywhere on the chain is still asked.
TEST_F(Expressions, IdentifierReadsAskScopesOfOtherClasses)
{
    const OMScopePtr computed = ComputedScope::make(fScope, SCOPE_RELATION_READ);
    define("x", num(OMInt(1)));
    define("y", num(OMInt(2)), computed);
    // An ordinary scope placed below the special one. A lookup starting here has to notice on its
    // way up that one of its parents overrides the lookup, and call that override.
    const OMScopePtr child = OMScope::factory(computed, SCOPE_RELATION_READ_WRITE);
    struct Case {
        const char* name;
        OMScopePtr scope;
        const char* expected;
    };
    // The cases cover the special name asked directly and through the child, a variable stored in
    // the special scope itself, and x, which lies beyond it in fScope. Each is read in one go and
    // stepwise, since both paths must give the same answer.
    for (const Case& c : {Case{"computed", computed, "42"}, Case{"computed", child, "42"}, Case{"y", child, "2"},
                          Case{"x", child, "1"}}) {
        for (const bool isStepwise : {false, true}) {
            const IOMNodePtr result = evaluate(ident(c.name), AccessType::GET, isStepwise, ScriptPhase::RUN, c.scope);
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->toString(), c.expected) << c.name;
        }
    }
    // A call looks its function up the same way: one that only such a scope answers is found.
    OMStoredPtr definition = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(definition, "function twice(v) { return v + v; }"));
    // The function is defined in a scope unrelated to the chain under test. An ordinary lookup
    // from child cannot find it there, so a successful call proves that the override supplied it.
    const OMScopePtr defining = OMScope::factory();
    ASSERT_TRUE(EvalTask::call(definition, defining, HandleReturnValue::UNWRAP));
    ComputedScope::fFunction = defining->getOMNode("twice");
    ASSERT_TRUE(ComputedScope::fFunction);
    for (const bool isStepwise : {false, true}) {
        // The call evaluates 21 + 21, so the expected text is again 42, this time computed by the
        // script function and not returned by the scope.
        const IOMNodePtr result = evaluate(ident("computedFunction", nullptr, args({num(OMInt(21))})), AccessType::GET,
                                           isStepwise, ScriptPhase::RUN, child);
        ASSERT_TRUE(result) << isStepwise;
        EXPECT_EQ(result->toString(), "42") << isStepwise;
    }
    // The member is static and outlives this test. Clearing it releases the function and keeps
    // other uses of the class from answering the name.
    ComputedScope::fFunction = nullptr;
    EXPECT_EQ(scriptErrors(), "");
}

TEST_F(Expressions, MemberReadAndWrite)
{
    const OMStoredPtr a = mapOf({{"b", num(OMInt(5))}});
    define("a", a);
    define("c", str("from scope"));
    // a.b read, with the receiver as a value.
    IOMNodePtr result = evaluate(ident("b", a));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getInt(), 5);
    // A receiver without the member falls back to the scope's variable of that name.
    result = evaluate(ident("c", a));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getString(), "from scope");
    result = evaluate(ident("d", a));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getType(), OMType::Error);
    EXPECT_EQ(scriptErrors(), "cannot access identifier d\n");

    // a.b = 7 and a.n = 8 through the variable a: the map itself changes.
    IOMNodePtr value = num(OMInt(7));
    // Here the receiver is the name a and has to be evaluated first. The checks read the original
    // map object, so they hold only if the write reached that map and not a copy of it.
    ASSERT_TRUE(assign(ident("b", ident("a")), value));
    EXPECT_EQ(a->getOMNode("b")->getInt(), 7);
    // After the write, value points to the node now stored in the map. Code that goes on to change
    // value would therefore change the member too.
    EXPECT_EQ(value.get(), a->getOMNode("b").get());
    value = num(OMInt(8));
    ASSERT_TRUE(assign(ident("n", ident("a")), value));
    EXPECT_EQ(a->getOMNode("n")->getInt(), 8);
    // A plain name is written into the scope.
    value = str("new");
    // No variable of this name exists yet, so the assignment has to create it in the scope.
    ASSERT_TRUE(assign(ident("fresh"), value));
    EXPECT_EQ(variable("fresh")->getString(), "new");
    EXPECT_EQ(value.get(), variable("fresh").get());
    // A read refuses a new value.
    LogCapture log;
    IOMNodePtr notAllowed = num(OMInt(1));
    IOMNodePtr readResult;
    VtlTest::runInTask([&](const TaskPtr& task) {
        // The cast reaches the form of get_yielding with an extra argument for a new value, which
        // belongs to the lvalue class. Combining that argument with plain GET is contradictory and
        // must be refused without a result.
        std::dynamic_pointer_cast<OMExpressionLValue>(ident("x")->getExpression())
            ->get_yielding(task, readResult, AccessType::GET, fScope, ScriptPhase::RUN, notAllowed);
    });
    EXPECT_EQ(readResult, nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! optionalNewValue' evaluates to false"));
    a->setUndefined();
}

TEST_F(Expressions, ConstantAndComputedIndexes)
{
    const OMStoredPtr list = arrayOf({num(OMInt(10)), num(OMInt(11)), num(OMInt(12))});
    const OMStoredPtr map = mapOf({{"2", str("two")}, {"", str("empty")}});
    define("a", list);
    define("m", map);
    define("i", num(OMInt(1)));
    // a[2] read, and past the end.
    IOMNodePtr result = evaluate(expr(OMExpressionLValue::factory(list, size_t(2), nullptr)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getInt(), 12);
    // Reading past the end gives an Error value and a script error. Writing past the end, further
    // down, grows the array instead.
    result = evaluate(expr(OMExpressionLValue::factory(list, size_t(5), nullptr)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getType(), OMType::Error);
    EXPECT_EQ(scriptErrors(), "cannot access index 5\n");
    // A computed Int selects a position, its text selects a key, a negative Int the empty key.
    struct Case {
        IOMNodePtr container;
        IOMNodePtr index;
        const char* expected;
    };
    // The number 2.0 fails on the map although the key \"2\" exists, because a floating-point
    // index is not turned into that text. The Int -4 cannot be a position and finds the entry
    // stored under the empty key.
    for (const Case& c : {Case{list, num(OMInt(2)), "12"}, Case{map, str("2"), "\"two\""},
                          Case{map, num(OMInt(-4)), "\"empty\""}, Case{map, num(2.0), "error"}}) {
        result = evaluate(expr(OMExpressionLValue::factory(c.container, c.index, nullptr)));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->toString(), c.expected);
    }
    // a[2] = 99 and a[i] = 98 write the elements of the variable's array in place.
    IOMNodePtr value = num(OMInt(99));
    // The index is constant but the container is a name, so a is resolved first. Checking list
    // afterwards shows that the variable's own array was changed.
    ASSERT_TRUE(assign(expr(OMExpressionLValue::factory(ident("a"), size_t(2), nullptr)), value));
    EXPECT_EQ(list->getOMNode(size_t(2))->getInt(), 99);
    value = num(OMInt(98));
    // Both parts are expressions here: i evaluates to 1, so the second element becomes 98.
    ASSERT_TRUE(assign(expr(OMExpressionLValue::factory(ident("a"), ident("i"), nullptr)), value));
    EXPECT_EQ(list->getOMNode(size_t(1))->getInt(), 98);
    EXPECT_EQ(value.get(), list->getOMNode(size_t(1)).get());
    // Writing past the end grows the array.
    value = num(OMInt(5));
    // The array has three elements, at 0 to 2. Writing at 4 makes the size 5 and fills the skipped
    // position 3 with an undefined value.
    ASSERT_TRUE(assign(expr(OMExpressionLValue::factory(ident("a"), size_t(4), nullptr)), value));
    EXPECT_EQ(list->getSize(), 5u);
    EXPECT_EQ(list->getOMNode(size_t(3))->getType(), OMType::Undefined);
    // A missing parent is a check.
    LogCapture log;
    // A missing parent is accepted by the factory and reported only on evaluation. A missing index
    // expression is refused by the factory itself, so no node is created.
    EXPECT_EQ(evaluate(expr(OMExpressionLValue::factory(nullptr, size_t(0), nullptr))), nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fParent' evaluates to false"));
    EXPECT_FALSE(OMExpressionLValue::factory(list, IOMNodePtr(), nullptr));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'indexExpression' evaluates to false"));
}

TEST_F(Expressions, ResolutionArgumentsAndMethodCalls)
{
    const IOMNodePtr f = functionValue("f");
    const OMStoredPtr receiver = mapOf({{"f", f}, {"plain", num(OMInt(4))}});
    const UnresolvedArgumentListPtr written = args({num(OMInt(1)), str("two")});

    struct Case {
        const char* name;
        bool isMethod;
    };
    for (const Case& c : {Case{"f", true}, Case{"plain", false}, Case{"missing", false}}) {
        OMExpressionLValuePtr node = OMExpressionLValue::factory(receiver, c.name, written);
        // A fresh object for each case, so the method flag, receiver and arguments of one name
        // cannot leak into the next.
        OMExpressionLValueResolution resolution;
        bool resolved = false;
        VtlTest::runInTask([&](const TaskPtr& task) {
            // Runs only the resolution step. It succeeds for all three names, including the
            // missing one, and evaluates the two arguments each time; only the member that holds a
            // function sets the method flag.
            node->resolve_yielding(task, resolved, AccessType::GET_CREATE, fScope, ScriptPhase::RUN, resolution);
        });
        ASSERT_TRUE(resolved) << c.name;
        EXPECT_EQ(resolution.getIsMethod(), c.isMethod) << c.name;
        ASSERT_TRUE(resolution.getThisNode());
        EXPECT_EQ(resolution.getThisNode()->getType(), OMType::Map);
        ASSERT_TRUE(resolution.fResolvedArgumentList);
        ASSERT_EQ(resolution.fResolvedArgumentList->size(), 2u);
        EXPECT_EQ(resolution.fResolvedArgumentList->at(0)->getInt(), 1);
    }

    // Argument positions: the receiver is argument 0 unless the call is a method call.
    OMExpressionLValueResolution resolution;
    resolution.setThisNode(receiver);
    resolution.fResolvedArgumentList = OMNode::resolvedArgumentListFactory();
    resolution.fResolvedArgumentList->push_back(num(OMInt(1)));
    // With the receiver at position 0, the written argument 1 moves to position 1, and position 2
    // lies past the list and reads as undefined. In a method call the receiver is not counted, so
    // position 0 is already the written argument.
    EXPECT_EQ(resolution.getArgNode(0).get(), receiver.get());
    EXPECT_EQ(resolution.getArgNode(1)->getInt(), 1);
    EXPECT_EQ(resolution.getArgNode(2)->getType(), OMType::Undefined);
    resolution.setIsMethod(true);
    EXPECT_EQ(resolution.getArgNode(0)->getInt(), 1);
    resolution.setIsMethod(false);
    resolution.fResolvedArgumentList.reset();
    // Without any argument list, position 1 gives null and not an undefined value. Position 0 is
    // the receiver and does not depend on the list.
    EXPECT_EQ(resolution.getArgNode(1), nullptr);
    EXPECT_EQ(resolution.getArgNode(0).get(), receiver.get());
    LogCapture log;
    resolution.setThisNode(nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'thisNode' evaluates to false"));
    // The refused null must leave the earlier receiver in place.
    EXPECT_EQ(resolution.getThisNode().get(), receiver.get());

    // A built-in name without receiver and without parentheses does not resolve.
    EXPECT_EQ(evaluate(expr(OMExpressionLValue::factory(nullptr, Token::_length, nullptr))), nullptr);
    // A keyword token in a built-in call node names no built-in.
    EXPECT_EQ(evaluate(expr(OMExpressionLValue::factory(receiver, Token::_null, nullptr))), nullptr);
    EXPECT_TRUE(log.contains("unexpected token"));
    receiver->setUndefined();
}

TEST_F(Expressions, CallsOfComputedValues)
{
    LogCapture log;
    // Calling a value that is not a function yields the value, without a script error.
    const IOMNodePtr five = num(OMInt(5));
    IOMNodePtr result = evaluate(expr(OMExpressionLValue::factory(five, args({num(OMInt(1))}))));
    EXPECT_EQ(result.get(), five.get());
    EXPECT_EQ(scriptErrors(), "");
    // A call needs a callee and an argument list.
    EXPECT_EQ(evaluate(expr(OMExpressionLValue::factory(five, UnresolvedArgumentListPtr()))), nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fUnresolvedArgumentList' evaluates to false"));
    EXPECT_EQ(evaluate(expr(OMExpressionLValue::factory(IOMNodePtr(), args({})))), nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fParent' evaluates to false"));
    // A function whose body gives no value gives the call none; nothing breaks.
    define("f", functionValue("f"));
    // The body of f is a keyword without a value, so the call gives null. No Error value is put in
    // its place.
    EXPECT_EQ(evaluate(ident("f", nullptr, args({num(OMInt(1))}))), nullptr);
    // Assigning to a call that gave no node: a script error, and no value.
    IOMNodePtr value = num(OMInt(1));
    // The function has to be called before there is anything to assign to. It gives no node, so
    // the write fails with a script error in addition to the failed check in the log.
    EXPECT_FALSE(assign(expr(OMExpressionLValue::factory(functionValue("g"), args({}))), value));
    EXPECT_EQ(scriptErrors(), "cannot assign to a call without value\n");
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'targetedNode' evaluates to false"));
}

TEST_F(Expressions, LValueTextsAndHashes)
{
    const IOMNodePtr one = num(OMInt(1));
    const IOMNodePtr two = num(OMInt(2));
    struct Case {
        OMExpressionLValuePtr node;
        const char* text;
        size_t hash;
    };
    // Kept in a variable because the expected hashes below are built from the hash of this index
    // node.
    const IOMNodePtr i = ident("i");
    const OMExpressionLValuePtr strNode = OMExpressionLValue::factory(nullptr, "f", args({one, two}));
    // Argument hashes are added up, so f(1, 2) adds 1 + 2 = 3 to the hash of its name. The
    // receiver adds nothing: s.length and \"abc\".length both give 114111657. Inside these texts
    // an identifier prints bare, as in a[i], while a string keeps its quotes.
    const std::vector<Case> cases = {
        {OMExpressionLValue::factory(ident("a"), "b", nullptr), "a[\"b\"]", std::hash<std::string>()("b") + 2123112u},
        {OMExpressionLValue::factory(ident("s"), Token::_length, nullptr), "s.length", 112118899u + 38u * 52441u},
        {OMExpressionLValue::factory(nullptr, Token::_abs, args({one})), "abs(1)", 112118899u + 1u},
        {strNode, "f(1, 2)", std::hash<std::string>()("f") + 3u + 2123112u},
        {OMExpressionLValue::factory(nullptr, "g", args({})), "g()", std::hash<std::string>()("g") + 2123112u},
        {OMExpressionLValue::factory(ident("a"), size_t(2), nullptr), "a[2]", 2u * 7u + 1112222233u},
        {OMExpressionLValue::factory(ident("a"), i, nullptr), "a[i]", size_t(i->hash() * 11u + 3443422u)},
        {OMExpressionLValue::factory(ident("f"), args({two})), "f(2)", 1632612u + 2u + 1112222233u},
        {OMExpressionLValue::factory(nullptr, "h", args({i, str("t")})), "h(i, \"t\")",
         std::hash<std::string>()("h") + i->hash() + str("t")->hash() + 2123112u},
        {OMExpressionLValue::factory(str("abc"), Token::_length, nullptr), "\"abc\".length",
         112118899u + 38u * 52441u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.node->toString(), c.text);
        EXPECT_EQ(c.node->hash(), c.hash) << c.text;
        EXPECT_EQ(c.node->hash(), c.hash) << c.text;  // cached
    }
    // The same node prints without quotes on its own and with them when wrapped in a value node.
    EXPECT_EQ(expr(strNode)->toString(), "\"f(1, 2)\"");

    LogCapture log;
    // The factory accepts an empty name, the token _none and an index without parent. The checks
    // fire only when the node is hashed or printed, which then gives 0 or an empty text.
    EXPECT_EQ(OMExpressionLValue::factory(nullptr, "", nullptr)->hash(), 0u);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: '! fIdentifier.empty()' evaluates to false"));
    EXPECT_EQ(OMExpressionLValue::factory(nullptr, Token::_none, nullptr)->hash(), 0u);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fToken != Token::_none' evaluates to false"));
    EXPECT_EQ(OMExpressionLValue::factory(nullptr, size_t(1), nullptr)->toString(), "");
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fParent' evaluates to false"));
}

TEST_F(Expressions, LValueEqualityAndOrder)
{
    const IOMNodePtr one = num(OMInt(1));
    const UnresolvedArgumentListPtr list = args({one});
    // The parent is neither compared nor hashed.
    const OMExpressionLValuePtr ab = OMExpressionLValue::factory(ident("a"), "b", nullptr);
    const OMExpressionLValuePtr cb = OMExpressionLValue::factory(ident("c"), "b", nullptr);
    EXPECT_TRUE(*ab == *cb);
    EXPECT_EQ(ab->hash(), cb->hash());
    // A computed index compares by the very index-expression node.
    const IOMNodePtr i = ident("i");
    // The pointer ab is set, so the conditional yields a null parent and both sides differ in
    // nothing. What makes them equal is that they share the node i; the next line uses a second
    // node for the same name and must find them unequal.
    EXPECT_TRUE(*OMExpressionLValue::factory(nullptr, i, nullptr) == *OMExpressionLValue::factory(ab ? nullptr : i, i, nullptr));
    EXPECT_FALSE(*OMExpressionLValue::factory(nullptr, i, nullptr) == *OMExpressionLValue::factory(nullptr, ident("i"), nullptr));
    // Argument lists by node identity; no list orders after a list.
    const OMExpressionLValuePtr withList = OMExpressionLValue::factory(nullptr, "f", list);
    const OMExpressionLValuePtr sameList = OMExpressionLValue::factory(nullptr, "f", list);
    const OMExpressionLValuePtr equalList = OMExpressionLValue::factory(nullptr, "f", args({num(OMInt(1))}));
    const OMExpressionLValuePtr noList = OMExpressionLValue::factory(nullptr, "f", nullptr);
    EXPECT_TRUE(*withList == *sameList);
    EXPECT_FALSE(*withList == *equalList);
    // The two lists hold equal numbers in different nodes. Which one comes first is not fixed, so
    // the test only demands that one of them does.
    EXPECT_TRUE(*withList < *equalList || *equalList < *withList);
    EXPECT_FALSE(*withList == *noList);
    EXPECT_TRUE(*withList < *noList);
    EXPECT_FALSE(*noList < *withList);
    EXPECT_TRUE(*noList == *OMExpressionLValue::factory(nullptr, "f", nullptr));
    const OMExpressionLValuePtr shorter = OMExpressionLValue::factory(nullptr, "f", args({}));
    // An empty list sorts before a list with one element, whereas a missing list sorts after both.
    EXPECT_TRUE(*shorter < *withList);
    // Own fields, then kinds by their type codes (Call 2 ... Str 6).
    EXPECT_TRUE(*OMExpressionLValue::factory(nullptr, "a", nullptr) < *OMExpressionLValue::factory(nullptr, "ab", nullptr));
    EXPECT_TRUE(*OMExpressionLValue::factory(one, size_t(1), nullptr) < *OMExpressionLValue::factory(one, size_t(2), nullptr));
    EXPECT_TRUE(*OMExpressionLValue::factory(nullptr, Token::_abs, nullptr) <
                *OMExpressionLValue::factory(nullptr, Token::_length, nullptr));
    // When the kinds differ, the kind decides: the call of a computed value comes first, then the
    // constant index, then the name. Lvalue nodes as a whole come before unary nodes.
    EXPECT_TRUE(*OMExpressionLValue::factory(one, list) < *OMExpressionLValue::factory(one, size_t(0), nullptr));
    EXPECT_TRUE(*OMExpressionLValue::factory(one, size_t(0), nullptr) < *noList);
    EXPECT_TRUE(*noList < *OMExpressionUnary::factory(UnOp::NEGATIVE, one));
    EXPECT_FALSE(*noList == *OMExpressionLValue::factory(nullptr, Token::_abs, nullptr));
    // Identifier expressions in values compare structurally.
    EXPECT_TRUE(ident("x")->cmpOp_EQ(*ident("x")));
    EXPECT_TRUE(ident("x")->cmpOp_LT(*ident("y")));

    // Declarations: an identifier registers itself, every other kind ends the declaration.
    FunctionSignaturePtr signature = FunctionSignature::factory();
    bool declaring = true;
    EXPECT_TRUE(noList->scanForLocalVariables(signature, declaring));
    EXPECT_TRUE(declaring);
    EXPECT_EQ(signature->getLocalVariables().count("f"), 1u);
    EXPECT_TRUE(OMExpressionLValue::factory(one, size_t(0), nullptr)->scanForLocalVariables(signature, declaring));
    EXPECT_FALSE(declaring);
    EXPECT_TRUE(OMExpressionLValue::factory(nullptr, "g", nullptr)->scanForLocalVariables(signature, declaring));
    EXPECT_EQ(signature->getLocalVariables().count("g"), 0u);
    // setArgumentList refuses a null list.
    LogCapture log;
    EXPECT_FALSE(noList->setArgumentList(nullptr));
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'unresolvedArgumentList' evaluates to false"));
    // This changes noList in place, so it has to stay after the comparisons above that need the
    // node without a list.
    EXPECT_TRUE(noList->setArgumentList(list));
    EXPECT_TRUE(*noList == *withList);
}

// Long receiver chains print and hash within the nesting bound on the host's smallest stack.
TEST_F(Expressions, DeepLValueChainsStopAtTheBound)
{
    // Gives 3000 member accesses on top of a. Building the chain does not recurse, as each round
    // only puts one more node around the previous one.
    IOMNodePtr chain = ident("a");
    for (int i = 0; i < 3000; ++i) {
        chain = ident("m", chain);
    }
    VtlTest::runOnHostSizedStack([&] {
        // Printing has to descend through the receivers and gives up with an empty text, not with
        // a shortened one. Hashing ignores the receiver and so works at this depth.
        EXPECT_EQ(chain->toString(), "");
        EXPECT_NE(chain->hash(), 0u);  // the parent is not part of the hash
    });
    EXPECT_NE(scriptErrors().find("value nested too deeply"), std::string::npos);
}

// Evaluating a deep tree recurses once per level through the resolution, which stops at the
// nesting bound with a script error; the host's smallest stack holds the levels below it.
TEST_F(Expressions, DeepTreesEvaluateWithinTheBound)
{
    // With x at 0 the alternating operators cycle through four values: not 0 is true, its negation
    // is -1, not -1 is false, and its negation is 0 again.
    define("x", num(OMInt(0)));
    auto negations = [](unsigned depth) {
        IOMNodePtr root = ident("x");
        for (unsigned i = 0; i < depth; ++i) {
            root = unary(i % 2 ? UnOp::NEGATIVE : UnOp::BOOL_NOT, root);
        }
        return root;
    };
    // Ten levels below the bound, so this tree must still evaluate without a script error. The one
    // with 5000 levels must fail in a controlled way.
    const IOMNodePtr fits = negations(OMNode::maxNestingDepth() - 10);
    const IOMNodePtr tooDeep = negations(5000);
    IOMNodePtr ifChain = num(OMInt(1));
    // The nesting lies in the else operand. This tree is only scanned for declarations, never
    // evaluated.
    for (int i = 0; i < 5000; ++i) {
        ifChain = expr(OMExpressionTernary::factory(TernOp::IF_ELSE, ident("x"), ident("v"), ifChain));
    }
    // The trees are built and released here: releasing recurses once per level.
    VtlTest::runOnHostSizedStack([&] {
        EXPECT_TRUE(evaluate(fits, AccessType::GET_CREATE));
        // Null is expected here because x cannot be resolved at parse time, not because of the
        // depth. The empty error text on the next line confirms that, and it has to be read before
        // the deeper tree raises errors.
        EXPECT_EQ(evaluate(fits, AccessType::GET, false, ScriptPhase::PARSE), nullptr);
        EXPECT_EQ(scriptErrors(), "");
        EXPECT_EQ(evaluate(tooDeep, AccessType::GET_CREATE), nullptr);
        EXPECT_EQ(evaluate(tooDeep, AccessType::GET, false, ScriptPhase::PARSE), nullptr);
        bool declaring = true;
        // The scan reports the excessive depth through its return value, in contrast to the
        // shallow scans in the other tests, which return true.
        EXPECT_FALSE(ifChain->getExpression()->scanForLocalVariables(FunctionSignature::factory(), declaring));
    });
    EXPECT_NE(scriptErrors().find("value nested too deeply"), std::string::npos);
}
