#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ExpressionSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionKeyword.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionSequence.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionUnary.h"
#include "VtlParser/VtlEvaluation/VtlVM.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlCallNodeAsFunctionTask.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlLimits.h"

using namespace Vtl;
using VtlTest::args;
using VtlTest::arrayOf;
using VtlTest::expr;
using VtlTest::ident;
using VtlTest::LogCapture;
using VtlTest::mapOf;
using VtlTest::num;
using VtlTest::str;

namespace {

IOMNodePtr call(const std::string& name, std::initializer_list<IOMNodePtr> arguments)
{
    return ident(name, nullptr, args(arguments));
}

OMStoredPtr i(OMInt value) { return num(value); }

bool same(const OMExpression& expression, const OMExpression& other) { return expression == other; }

// The node builders, each run in a task of its own as the parser runs them.
IOMNodePtr bin(BinOp op, IOMNodePtr left, const IOMNodePtr& right)
{
    IOMNodePtr result;
    VtlTest::runInTask(
        [&](const TaskPtr& task) { OMNode::registerBinaryOperation_yielding(task, result, op, left, right); });
    return result;
}

IOMNodePtr un(UnOp op, const IOMNodePtr& operand)
{
    IOMNodePtr result;
    VtlTest::runInTask([&](const TaskPtr& task) { OMNode::registerUnaryOperation_yielding(task, result, op, operand); });
    return result;
}

IOMNodePtr keyword(Token token)
{
    IOMNodePtr result;
    VtlTest::runInTask([&](const TaskPtr& task) { OMNode::registerKeywordOperation_yielding(task, result, token); });
    return result;
}

// Statements joined by ";", built as the parser builds them.
IOMNodePtr statements(std::initializer_list<IOMNodePtr> nodes)
{
    IOMNodePtr list;
    for (const IOMNodePtr& node : nodes) {
        list = list ? bin(BinOp::SEMICOLON, list, node) : node;
    }
    return list;
}

IOMNodePtr assign(const std::string& name, const IOMNodePtr& value) { return bin(BinOp::ASSIGN, ident(name), value); }

// A Function value: entry 0 of the parameters is its name.
OMStoredPtr function(const std::string& name, std::initializer_list<const char*> parameters, const IOMNodePtr& body,
                     std::initializer_list<const char*> locals = {})
{
    FunctionSignaturePtr signature = FunctionSignature::factory();
    signature->addParameter(name);
    for (const char* parameter : parameters) {
        signature->addParameter(parameter);
    }
    for (const char* local : locals) {
        signature->addLocalVariable(local);
    }
    OMExpressionPtr expression = body->getExpression();
    if (! expression) {
        // A constant body: `return` it.
        expression = OMExpressionUnary::factory(UnOp::RETURN, body);
    }
    return OMStored::factory(signature, expression);
}

class Evaluation : public VtlTest::ScopedExpressionTest {
protected:
    // Runs the script in an evaluation task; stepwise, every timeslice ends at once, so that
    // every function on the chain suspends after each step and resumes from its frame.
    IOMNodePtr run(const IOMNodePtr& script, bool isStepwise = false)
    {
        EXPECT_TRUE(script);
        if (! script) {
            return nullptr;
        }
        OMStoredPtr root = OMStored::rewrapFactory(*script);
        if (! isStepwise) {
            return EvalTask::call(root, fScope, HandleReturnValue::UNWRAP);
        }
        IOMNodePtr result;
        int entries = 0;
        VtlTest::runInTask([&](const TaskPtr& task) {
            ++entries;
            task->setTimesliceCompleted();
            root->eval_yielding(task, result, fScope, HandleReturnValue::UNWRAP);
        });
        EXPECT_GT(entries, 1);
        return result;
    }
    std::string text(const IOMNodePtr& script)
    {
        IOMNodePtr result = run(script);
        return result ? result->toString() : "(null)";
    }
    // The text of a parsed script's result, evaluated at once or step by step.
    std::string scriptText(const std::string& script, bool isStepwise = false)
    {
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script << "\n" << scriptErrors();
        IOMNodePtr result = run(node, isStepwise);
        return result ? result->toString() : "(null)";
    }
    IOMNodePtr callFunction(const OMStoredPtr& functionNode, bool isMethod, const IOMNodePtr& thisNode,
                            std::initializer_list<IOMNodePtr> arguments)
    {
        ResolvedArgumentListPtr list = OMNode::resolvedArgumentListFactory();
        list->assign(arguments.begin(), arguments.end());
        IOMNodePtr result;
        VtlTest::runInTask([&](const TaskPtr& task) {
            functionNode->callNodeAsFunction_yielding(task, result, isMethod, thisNode, list, fScope);
        });
        return result;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Node builders
// ---------------------------------------------------------------------------------------------

TEST_F(Evaluation, BuildersFoldConstantsAndKeepTheRest)
{
    LogCapture log;
    // Constants fold while parsing, also through a two-element "+" sequence.
    IOMNodePtr product = bin(BinOp::MULTIPLY, i(2), i(3));
    ASSERT_TRUE(product);
    EXPECT_EQ(product->getType(), OMType::Int);
    EXPECT_EQ(product->getInt(), 6);
    IOMNodePtr sum = bin(BinOp::ADD, i(2), i(3));
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->getType(), OMType::Int);
    EXPECT_EQ(sum->getInt(), 5);
    // 2 * x stays a binary node.
    IOMNodePtr scaled = bin(BinOp::MULTIPLY, i(2), ident("x"));
    ASSERT_TRUE(scaled);
    ASSERT_EQ(scaled->getType(), OMType::Expression);
    EXPECT_EQ(scaled->getExpression()->getExpressionType(), OMExpression::EXPRESSION_TYPE_BINARY);
    EXPECT_EQ(scaled->getExpression()->toString(), "2 * \"x\"");

    // a + 1 + 2: one sequence of three, nothing folded; 1 + 2 + a: the constant pair folded first.
    IOMNodePtr chain = bin(BinOp::ADD, bin(BinOp::ADD, ident("a"), i(1)), i(2));
    ASSERT_TRUE(chain && chain->getExpression());
    auto sequence = std::dynamic_pointer_cast<OMExpressionSequence>(chain->getExpression());
    ASSERT_TRUE(sequence);
    EXPECT_EQ(sequence->getNodeCount(), 3u);
    EXPECT_EQ(sequence->toString(), "(\"a\" + 1 + 2)");
    IOMNodePtr folded = bin(BinOp::ADD, bin(BinOp::ADD, i(1), i(2)), ident("a"));
    auto foldedSequence = std::dynamic_pointer_cast<OMExpressionSequence>(folded->getExpression());
    ASSERT_TRUE(foldedSequence);
    EXPECT_EQ(foldedSequence->getNodeCount(), 2u);
    EXPECT_EQ(foldedSequence->getNode(0)->getInt(), 3);

    // a; b; c extends one sequence in place; a, b followed by ; c nests the "," sequence.
    IOMNodePtr ab = bin(BinOp::SEMICOLON, ident("a"), ident("b"));
    auto abSequence = std::dynamic_pointer_cast<OMExpressionSequence>(ab->getExpression());
    IOMNodePtr abc = bin(BinOp::SEMICOLON, ab, ident("c"));
    EXPECT_EQ(abc->getExpression().get(), abSequence.get());
    EXPECT_EQ(abSequence->getNodeCount(), 3u);
    EXPECT_EQ(abc->getExpression()->toString(), "\"a\"; \"b\"; \"c\"");
    IOMNodePtr commaThenSemicolon = bin(BinOp::SEMICOLON, bin(BinOp::COMMA, ident("a"), ident("b")), ident("c"));
    auto outer = std::dynamic_pointer_cast<OMExpressionSequence>(commaThenSemicolon->getExpression());
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->getBinOp(), BinOp::SEMICOLON);
    EXPECT_EQ(outer->getNodeCount(), 2u);

    // An assignment needs an lvalue on its left; the builder says nothing, the parser reports.
    log.clear();
    EXPECT_EQ(bin(BinOp::ASSIGN, i(7), ident("a")), nullptr);
    EXPECT_EQ(bin(BinOp::ASSIGN, arrayOf({i(1)}), i(7)), nullptr);
    EXPECT_EQ(bin(BinOp::ASSIGN, mapOf({}), i(7)), nullptr);
    EXPECT_TRUE(log.lines().empty());
    IOMNodePtr assignment = assign("x", i(3));
    ASSERT_TRUE(assignment);
    EXPECT_EQ(assignment->getExpression()->toString(), "\"x\" = 3");

    // Unary: a constant `return` folds into a wrapped return value; a minus over an Int folds.
    IOMNodePtr returned = un(UnOp::RETURN, i(4));
    ASSERT_TRUE(returned);
    EXPECT_TRUE(returned->isWrappedReturnValue());
    IOMNodePtr negative = un(UnOp::NEGATIVE, i(4));
    EXPECT_EQ(negative->getInt(), -4);
    EXPECT_EQ(un(UnOp::NEGATIVE, ident("x"))->getType(), OMType::Expression);

    // Keywords are never folded.
    IOMNodePtr breakNode = keyword(Token::_break);
    ASSERT_TRUE(breakNode);
    EXPECT_TRUE(breakNode->isKeyword());
    EXPECT_TRUE(breakNode->isKeywordToken(Token::_break));

    // A loop that never runs folds to undefined; one that would run stays for run time.
    IOMNodePtr neverRuns = bin(BinOp::WHILE, i(0), un(UnOp::PRE_INCREMENT, ident("x")));
    EXPECT_EQ(neverRuns->getType(), OMType::Undefined);
    IOMNodePtr runsForEver = bin(BinOp::WHILE, i(1), i(2));
    EXPECT_EQ(runsForEver->getType(), OMType::Expression);
    EXPECT_EQ(bin(BinOp::DO_WHILE, i(0), i(2))->getType(), OMType::Expression);

    // Ternary and call builders fold what resolves.
    IOMNodePtr choice;
    VtlTest::runInTask([&](const TaskPtr& task) {
        OMNode::registerTernaryOperation_yielding(task, choice, TernOp::IF_ELSE, i(1), i(5), i(6));
    });
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->getInt(), 5);
    IOMNodePtr callNode;
    VtlTest::runInTask([&](const TaskPtr& task) {
        OMNode::registerFunctionOperation_yielding(task, callNode, nullptr, "f", args({i(1)}));
    });
    ASSERT_TRUE(callNode);
    EXPECT_EQ(callNode->getType(), OMType::Expression);
    EXPECT_EQ(callNode->getAsIdentifier(), "f");
    EXPECT_EQ(scriptErrors(), "");
}

// ---------------------------------------------------------------------------------------------
// Binary node
// ---------------------------------------------------------------------------------------------

TEST_F(Evaluation, WhileLoopRunsUntilItsConditionFails)
{
    // x = 3; while (x) { a = 12; ++a; --x; } a
    auto script = [] {
        IOMNodePtr body = statements({assign("a", i(12)), un(UnOp::PRE_INCREMENT, ident("a")),
                                      un(UnOp::PRE_DECREMENT, ident("x"))});
        return statements({assign("x", i(3)), bin(BinOp::WHILE, ident("x"), body), ident("a")});
    };
    IOMNodePtr result = run(script());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getType(), OMType::Int);
    EXPECT_EQ(result->getInt(), 13);
    EXPECT_EQ(variable("x")->getInt(), 0);
    // The same, suspended after every step.
    fScope = OMScope::factory();
    result = run(script(), true);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getInt(), 13);
    EXPECT_EQ(scriptErrors(), "");
}

TEST_F(Evaluation, BreakEndsOnlyTheInnerLoopAndReturnLeavesEveryLoop)
{
    // i = 0; n = 0; while (i < 3) { ++i; while (1) { ++n; break; ++n; } } n
    IOMNodePtr inner = bin(BinOp::WHILE, i(1),
                           statements({un(UnOp::PRE_INCREMENT, ident("n")), keyword(Token::_break),
                                       un(UnOp::PRE_INCREMENT, ident("n"))}));
    IOMNodePtr outer =
        bin(BinOp::WHILE, bin(BinOp::LT, ident("i"), i(3)), statements({un(UnOp::PRE_INCREMENT, ident("i")), inner}));
    IOMNodePtr result = run(statements({assign("i", i(0)), assign("n", i(0)), outer, ident("n")}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getInt(), 3);
    EXPECT_EQ(variable("i")->getInt(), 3);
    // A loop ended by break has the value undefined.
    EXPECT_EQ(text(inner), "undefined");

    // function f() { while (1) { while (1) { return 7; } } } f()
    IOMNodePtr nested = bin(BinOp::WHILE, i(1), bin(BinOp::WHILE, i(1), un(UnOp::RETURN, ident("seven"))));
    define("seven", i(7));
    define("f", function("f", {}, nested));
    result = run(call("f", {}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getType(), OMType::Int);
    EXPECT_EQ(result->getInt(), 7);

    // a=10; return 'a'; a=20 inside a function: the third statement never runs.
    define("g", function("g", {}, statements({assign("a", i(10)), un(UnOp::RETURN, str("a")), assign("a", i(20))})));
    define("a", i(0));
    result = run(call("g", {}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->toString(), "\"a\"");
    EXPECT_EQ(variable("a")->getInt(), 10);
    EXPECT_EQ(scriptErrors(), "");
}

// A loop keeps its state in the task's frames: it runs across timeslices, and the task's timeout
// ends it.
TEST_F(Evaluation, EndlessLoopEndsWithItsTasksTimeout)
{
    define("n", i(0));
    OMStoredPtr loop = OMStored::rewrapFactory(*bin(BinOp::WHILE, i(1), un(UnOp::PRE_INCREMENT, ident("n"))));
    // A timeout far beyond the test's waits: the loop is ended by setting its deadline, once it has
    // been seen to run on in a later timeslice (a short timeout could pass, on a busy machine,
    // before the loop's first step).
    VtlTest::ProbeTaskPtr task = VtlTest::ProbeTask::make(600 * 1000 * 1000);
    IOMNodePtr result;
    task->body = [&](VtlTest::ProbeTask& self) { loop->eval_yielding(self.self(), result, fScope, HandleReturnValue::UNWRAP); };
    auto runUntilBeyond = [&](OMInt count) {
        return VtlTest::repeatUntil([&] { return variable("n")->getInt() > count || task->getIsTaskCompleted(); },
                                    [&] { task->runTimeslice(1000); });
    };
    ASSERT_TRUE(runUntilBeyond(0));
    const OMInt counted = variable("n")->getInt();
    ASSERT_TRUE(runUntilBeyond(counted));
    EXPECT_FALSE(task->getIsTaskCompleted()) << "the loop went on where it was";
    task->fTimeoutDeadline = Task::Clock::now();
    task->runToCompletion();
    EXPECT_TRUE(task->getIsTaskCompleted());
    EXPECT_TRUE(task->getIsTimedOut());
}

// The body runs before the condition is first evaluated: a false condition runs it once and is
// evaluated once, and a condition may name a variable that the body sets first.
TEST_F(Evaluation, DoWhileRunsItsBodyFirst)
{
    // c = 0; b = 0; do { ++b } while ((++c, 0)); [b, c]
    IOMNodePtr condition = bin(BinOp::COMMA, un(UnOp::PRE_INCREMENT, ident("c")), i(0));
    IOMNodePtr loop = bin(BinOp::DO_WHILE, condition, un(UnOp::PRE_INCREMENT, ident("b")));
    EXPECT_EQ(loop->getExpression()->toString(),
              "do {" + un(UnOp::PRE_INCREMENT, ident("b"))->toString() +
                  "} while (" + condition->toString() + ")");
    run(statements({assign("c", i(0)), assign("b", i(0)), loop}));
    EXPECT_EQ(variable("b")->getInt(), 1);
    EXPECT_EQ(variable("c")->getInt(), 1);

    // do { ++y; } while (y < 3): y is first set by the body; no "cannot access identifier".
    define("y", i(0));
    IOMNodePtr counting = bin(BinOp::DO_WHILE, bin(BinOp::LT, ident("y"), i(3)), un(UnOp::PRE_INCREMENT, ident("y")));
    run(counting);
    EXPECT_EQ(variable("y")->getInt(), 3);
    IOMNodePtr firstSetInBody =
        bin(BinOp::DO_WHILE, bin(BinOp::LT, ident("fresh"), i(0)), assign("fresh", i(1)));
    EXPECT_EQ(text(firstSetInBody), "undefined");
    EXPECT_EQ(variable("fresh")->getInt(), 1);
    EXPECT_EQ(scriptErrors(), "");
}

TEST_F(Evaluation, OperatorsEvaluateBothOperandsLeftFirst)
{
    // (a = 1, 0) && (b = 2, 1): both sides run.
    IOMNodePtr both = bin(BinOp::BOOL_AND, bin(BinOp::COMMA, assign("a", i(1)), i(0)),
                          bin(BinOp::COMMA, assign("b", i(2)), i(1)));
    EXPECT_EQ(text(both), "false");
    EXPECT_EQ(variable("a")->getInt(), 1);
    EXPECT_EQ(variable("b")->getInt(), 2);
    // a = 12; b = a*x; c = a + b*b with x never set: b and c NaN, the script an Error.
    fScope = OMScope::factory();
    IOMNodePtr result = run(statements({assign("a", i(12)), assign("b", bin(BinOp::MULTIPLY, ident("a"), ident("x"))),
                                        assign("c", bin(BinOp::ADD, ident("a"),
                                                        bin(BinOp::MULTIPLY, ident("b"), ident("b"))))}));
    ASSERT_TRUE(result);
    EXPECT_EQ(variable("a")->getInt(), 12);
    // Reading the unknown x gives an Error value, which the operators pass on.
    EXPECT_EQ(variable("b")->getType(), OMType::Error);
    EXPECT_EQ(variable("c")->getType(), OMType::Error);
    EXPECT_EQ(result->getType(), OMType::Error);
    EXPECT_EQ(scriptErrors(), "cannot access identifier x\n");
}

// Every value but arrays, maps, functions and expressions is copied on assignment.
TEST_F(Evaluation, AssignmentCopiesScalarsAndSharesContainers)
{
    struct Case {
        const char* name;
        IOMNodePtr value;
        bool isShared;
    };
    const OMStoredPtr date = OMStored::dateFactory(1700000000);
    for (const Case& c : {Case{"null", OMStored::nullFactory(), false}, Case{"undefined", OMStored::undefinedFactory(), false},
                          Case{"NaN", OMStored::nanFactory(), false}, Case{"date", date, false},
                          Case{"error", OMStored::errorFactory(), false}, Case{"int", i(1), false},
                          Case{"string", str("s"), false}, Case{"array", arrayOf({i(1)}), true},
                          Case{"map", mapOf({{"k", i(1)}}), true},
                          Case{"function", function("", {}, i(1)), true}}) {
        fScope = OMScope::factory();
        define("y", c.value);
        run(assign("x", ident("y")));
        const IOMNodePtr x = variable("x");
        const IOMNodePtr y = variable("y");
        ASSERT_TRUE(x && y) << c.name;
        EXPECT_EQ(x->toString(), y->toString()) << c.name;
        if (c.isShared) {
            EXPECT_EQ(x->getOMStoredPtr()->getArray(), y->getOMStoredPtr()->getArray()) << c.name;
            EXPECT_EQ(x->getOMStoredPtr()->getMap(), y->getOMStoredPtr()->getMap()) << c.name;
            EXPECT_EQ(x->getExpression(), y->getExpression()) << c.name;
        }
        else {
            EXPECT_NE(x.get(), y.get()) << c.name;
        }
    }
    // y = null; x = y; x++ leaves y null.
    fScope = OMScope::factory();
    run(statements({assign("y", OMStored::nullFactory()), assign("x", ident("y")),
                    un(UnOp::POST_INCREMENT, ident("x"))}));
    EXPECT_EQ(variable("y")->getType(), OMType::Null);
    // a = [5, 6, 7]; b = a; a[1] = 99; b[1]++: the array is one.
    fScope = OMScope::factory();
    define("a", arrayOf({i(5), i(6), i(7)}));
    run(statements({assign("b", ident("a")), un(UnOp::POST_INCREMENT, expr(OMExpressionLValue::factory(ident("b"), size_t(1), nullptr)))}));
    EXPECT_EQ(variable("a")->toString(), "[5, 7, 7]");
    // function g() { a = [1]; a[0]++; return a[0] }: each call starts from the literal as written.
    const IOMNodePtr first = expr(OMExpressionLValue::factory(ident("a"), size_t(0), nullptr));
    define("g", function("g", {},
                         statements({assign("a", arrayOf({i(1)})), un(UnOp::POST_INCREMENT, first),
                                     un(UnOp::RETURN, first)}),
                         {"a"}));
    EXPECT_EQ(text(call("g", {})), "2");
    EXPECT_EQ(text(call("g", {})), "2");
}

// Member stores, reads and pushes that suspend after every step end as a run in one go does: the
// access steps that keep no frame of their own are made again the same way on every resume.
TEST_F(Evaluation, ContainerAccessesResumeAfterEveryStep)
{
    auto element = [](const char* container, const IOMNodePtr& index) {
        return expr(OMExpressionLValue::factory(ident(container), index, nullptr));
    };
    // m = {}; a = []; m['k'] = 1; m['k'] = 2; a[2] = 'x'; a['1'] = 5; a.push('p'); m['k']++; a['3']
    auto script = [&] {
        return statements({assign("m", mapOf({})), assign("a", arrayOf({})),
                           bin(BinOp::ASSIGN, element("m", str("k")), i(1)),
                           bin(BinOp::ASSIGN, element("m", str("k")), i(2)),
                           bin(BinOp::ASSIGN, element("a", i(2)), str("x")),
                           bin(BinOp::ASSIGN, element("a", str("1")), i(5)),
                           expr(OMExpressionLValue::factory(ident("a"), Token::_push, args({str("p")}))),
                           un(UnOp::POST_INCREMENT, element("m", str("k"))), element("a", str("3"))});
    };
    for (const bool isStepwise : {false, true}) {
        fScope = OMScope::factory();
        const IOMNodePtr result = run(script(), isStepwise);
        ASSERT_TRUE(result) << isStepwise;
        EXPECT_EQ(result->getString(), "p") << isStepwise;
        const IOMNodePtr m = variable("m");
        const IOMNodePtr a = variable("a");
        ASSERT_TRUE(m && a) << isStepwise;
        EXPECT_EQ(m->getSize(), 1u) << isStepwise;
        EXPECT_EQ(m->getOMNode("k")->getInt(), 3) << isStepwise;
        ASSERT_EQ(a->getSize(), 4u) << isStepwise;
        EXPECT_EQ(a->getOMNode(size_t(0))->getType(), OMType::Undefined) << isStepwise;
        EXPECT_EQ(a->getOMNode(size_t(1))->getInt(), 5) << isStepwise;
        EXPECT_EQ(a->getOMNode(size_t(2))->getString(), "x") << isStepwise;
        EXPECT_EQ(scriptErrors(), "") << isStepwise;
    }
}

// ---------------------------------------------------------------------------------------------
// Sequence node
// ---------------------------------------------------------------------------------------------

TEST_F(Evaluation, SumsFoldLeftToRight)
{
    EXPECT_EQ(bin(BinOp::ADD, bin(BinOp::ADD, str("x"), i(1)), i(2))->toString(), "\"x12\"");
    EXPECT_EQ(bin(BinOp::ADD, bin(BinOp::ADD, i(1), i(2)), str("x"))->toString(), "\"3x\"");
    define("s", str("x"));
    define("one", i(1));
    EXPECT_EQ(text(bin(BinOp::ADD, bin(BinOp::ADD, ident("s"), i(1)), i(2))), "\"x12\"");
    EXPECT_EQ(text(bin(BinOp::ADD, bin(BinOp::ADD, i(1), i(2)), ident("s"))), "\"3x\"");
    IOMNodePtr six = run(bin(BinOp::ADD, bin(BinOp::ADD, ident("one"), i(2)), i(3)));
    ASSERT_TRUE(six);
    EXPECT_EQ(six->getType(), OMType::Int);
    EXPECT_EQ(six->getInt(), 6);
    // The variables are operands, never the accumulator.
    EXPECT_EQ(variable("s")->toString(), "\"x\"");
    EXPECT_EQ(variable("one")->getInt(), 1);
    // An Error operand makes the sum an Error; an Error statement does not end a list's value.
    define("e", OMStored::errorFactory());
    EXPECT_EQ(run(bin(BinOp::ADD, ident("one"), ident("e")))->getType(), OMType::Error);
    EXPECT_EQ(text(bin(BinOp::SEMICOLON, ident("e"), ident("one"))), "1");
}

// A list's value is a copy of its last statement's value, whatever the statements before it gave
// (containers, strings, a return); straight or suspended after every step.
TEST_F(Evaluation, StatementListsGiveACopyOfTheirLastValue)
{
    struct Case {
        const char* script;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"1; 2; 3", "3"},
        {"a = [1]; a.push(2); m = {k: a}; s = 'abcdefghijklmnopqrstuvwxyz'; s += '1'; length(a)", "2"},
        {"x = 1, y = x + 1, y + 1", "3"},
        {"x = 0; while (x < 3) { ++x; [x]; 'x' + x } x", "3"},
        {"function f() { [1]; return 'r'; 3 } f()", "\"r\""},
        {"function g() { a = [7]; a } b = g(); b[0] = 8; g()[0] + b[0]", "15"},
        {"a = [1, 2]; a; 'x'; a", "[1, 2]"},
    };
    for (bool isStepwise : {false, true}) {
        for (const Case& c : cases) {
            fScope = OMScope::factory();
            EXPECT_EQ(scriptText(c.script, isStepwise), c.result) << c.script;
        }
    }
    // The value is not the variable itself: changing it leaves the variable as it was.
    fScope = OMScope::factory();
    OMStoredPtr script = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(script, "x = 5; s = 'abcdefghijklmnopqrstuvwxyz'; s += '1'; x"));
    IOMNodePtr result = run(script);
    ASSERT_TRUE(result);
    EXPECT_NE(result.get(), variable("x").get());
    result->set(OMInt(6));
    EXPECT_EQ(variable("x")->getInt(), 5);
    EXPECT_EQ(scriptErrors(), "");
}

// A returned value leaves the function in one wrapper, made when the return ran: the value
// handed out is a copy, never a literal of the function's code nor the variable it named.
TEST_F(Evaluation, ReturnedValuesAreCopiesOfWhatTheyReturn)
{
    struct Case {
        const char* script;
        const char* again;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"function f() { return 5; } f()", "f()", "5"},
        {"function f() { 1; return 'r'; } f()", "f()", "\"r\""},
        {"x = 5; function f() { return x; } f()", "x", "5"},
        {"x = 5; function f() { if (x > 1) { return x; } return 0; } f()", "x", "5"},
        {"x = 5; function g() { return x; } function f() { return g(); } f()", "x", "5"},
        {"function f(n) { if (n < 2) return n; return f(n - 1) + f(n - 2); } f(7)", "f(7)", "13"},
        {"function f() { while (true) { return 5; } } f()", "f()", "5"},
        {"function f() { var v = 5; return v; } f()", "f()", "5"},
    };
    for (bool isStepwise : {false, true}) {
        for (const Case& c : cases) {
            fScope = OMScope::factory();
            OMStoredPtr script = OMStored::undefinedFactory();
            ASSERT_TRUE(ParseTask::call(script, c.script)) << c.script;
            IOMNodePtr result = run(script, isStepwise);
            ASSERT_TRUE(result) << c.script;
            EXPECT_EQ(result->toString(), c.result) << c.script << " " << isStepwise;
            EXPECT_FALSE(result->isWrappedReturnValue()) << c.script;
            // Changing the value handed out changes nothing the script still sees.
            result->set(OMInt(99));
            EXPECT_EQ(scriptText(c.again), c.result) << c.script << " " << isStepwise;
            EXPECT_EQ(scriptErrors(), "") << c.script;
        }
    }
}

// A string grown by appending keeps its text shared with its copies: no copy, holder or caller
// may see an append made through another.
TEST_F(Evaluation, AppendingToAStringLeavesEveryCopyAsItWas)
{
    // The same value made six ways: appended to a long string, set in one go, grown past the
    // size kept in the node (11 characters) from below it and from exactly that size, and grown
    // from 15 and 16 characters.
    const std::vector<std::string> starts = {
        "s = 'abcdefghijklmnopqrstuvwxyz'; s += '1'; ",
        "s = 'abcdefghijklmnopqrstuvwxyz1'; ",
        "s = 'abcdefghij'; s += 'klmnopqrstuvwxyz1'; ",
        "s = 'abcdefghijk'; s += 'lmnopqrstuvwxyz1'; ",
        "s = 'abcdefghijklmno'; s += 'pqrstuvwxyz1'; ",
        "s = 'abcdefghijklmnop'; s += 'qrstuvwxyz1'; ",
    };
    const std::string l = "abcdefghijklmnopqrstuvwxyz1";
    struct Case {
        const char* script;
        std::string result;
    };
    const std::vector<Case> cases = {
        // Another variable, then both appending.
        {"t = s; s += '2'; t += '3'; s + '|' + t", l + "2|" + l + "3"},
        // Sums starting with the variable leave it as it was.
        {"t = s + '2'; u = s + '3'; s + '|' + t + '|' + u", l + "|" + l + "2|" + l + "3"},
        // A map member and an array element.
        {"m = {}; m.a = s; a = []; a.push(s); s += '2'; m.a += '3'; m.a + '|' + a[0] + '|' + s",
         l + "3|" + l + "|" + l + "2"},
        // An argument appended to in the function, and a value a function returned.
        {"function f(v) { v += 'q'; return v; } r = f(s); s + '|' + r", l + "|" + l + "q"},
        {"function g() { return s; } u = g(); s += '2'; u + '|' + s", l + "|" + l + "2"},
        // A write through a reference, and a value read through one.
        {"t = s; reference('s') += '2'; s + '|' + t", l + "2|" + l},
        {"r = reference('s'); s += '2'; r + '|' + s", l + "|" + l + "2"},
        // The copy that appended last is gone: the one left appends after its own end.
        {"t = s; t += '2'; t = 0; s += '3'; s", l + "3"},
        // Appending to itself.
        {"s += s; s", l + l},
    };
    for (bool isStepwise : {false, true}) {
        for (const std::string& start : starts) {
            for (const Case& c : cases) {
                fScope = OMScope::factory();
                EXPECT_EQ(scriptText(start + c.script, isStepwise), "\"" + c.result + "\"") << start + c.script;
            }
        }
    }
    // A string built step by step in a loop.
    fScope = OMScope::factory();
    EXPECT_EQ(scriptText("s = ''; for (i = 0; i < 300; ++i) { s += 'x'; } t = s; s += 'y'; length(t) + length(s)"),
              "601");
}

TEST_F(Evaluation, SequenceTextOrderAndRefusals)
{
    LogCapture log;
    const IOMNodePtr a = ident("a");
    const IOMNodePtr b = ident("b");
    OMExpressionSequencePtr sum = OMExpressionSequence::factory(BinOp::ADD);
    OMExpressionSequencePtr sameSum = OMExpressionSequence::factory(BinOp::ADD);
    OMExpressionSequencePtr list = OMExpressionSequence::factory(BinOp::SEMICOLON);
    for (const IOMNodePtr& node : {a, b}) {
        sum->appendNode(node);
        sameSum->appendNode(node);
        list->appendNode(node);
    }
    EXPECT_EQ(sum->toString(), "(\"a\" + \"b\")");
    EXPECT_EQ(list->toString(), "\"a\"; \"b\"");
    EXPECT_TRUE(same(*sum, *sameSum));
    EXPECT_FALSE(*sum < *sameSum);
    const size_t hashBefore = sameSum->hash();
    sameSum->appendNode(a);
    EXPECT_NE(sameSum->hash(), hashBefore);
    EXPECT_TRUE(*sum < *sameSum);  // a proper prefix is less
    EXPECT_FALSE(same(*sum, *sameSum));
    EXPECT_TRUE(*sum < *list);     // ordered by operator
    EXPECT_EQ(sum->getNode(2), nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'idx < fNodeSequence->size()' evaluates to false"));
    // var x prints with a blank.
    OMExpressionSequencePtr declaration = OMExpressionSequence::factory(BinOp::SEMICOLON);
    declaration->appendNode(keyword(Token::_var));
    declaration->appendNode(ident("x"));
    EXPECT_EQ(declaration->toString(), "\"var\" \"x\"");
    // A sequence is never an assignment target; an empty sequence is undefined.
    IOMNodePtr value = i(1);
    bool success = true;
    VtlTest::runInTask([&](const TaskPtr& task) { list->set_yielding(task, success, value, fScope, ScriptPhase::RUN); });
    EXPECT_FALSE(success);
    EXPECT_TRUE(log.contains("setting value on sequence"));
    EXPECT_EQ(text(expr(OMExpressionSequence::factory(BinOp::SEMICOLON))), "undefined");
}

TEST_F(Evaluation, BinaryTextHashAndOrder)
{
    LogCapture log;
    const IOMNodePtr x = ident("x");
    OMExpressionBinaryPtr lt = OMExpressionBinary::factory(BinOp::LT, x, i(3));
    OMExpressionBinaryPtr sameLt = OMExpressionBinary::factory(BinOp::LT, ident("x"), i(3));
    OMExpressionBinaryPtr le = OMExpressionBinary::factory(BinOp::LE, x, i(3));
    EXPECT_EQ(lt->toString(), "\"x\" < 3");
    EXPECT_EQ(OMExpressionBinary::factory(BinOp::INDEX, x, i(3))->toString(), "\"x\"[3]");
    EXPECT_EQ(OMExpressionBinary::factory(BinOp::BIT_OR, x, i(3))->toString(), "\"x\" | 3");
    EXPECT_EQ(OMExpressionBinary::factory(BinOp::WHILE, x, i(3))->toString(), "while (\"x\") {3}");
    EXPECT_TRUE(same(*lt, *sameLt));
    EXPECT_EQ(lt->hash(), sameLt->hash());
    EXPECT_TRUE(*lt < *le);
    EXPECT_FALSE(*le < *lt);
    EXPECT_EQ(OMExpressionBinary::factory(BinOp(27), x, i(3))->toString(), "??\"x\"??3??");
    EXPECT_TRUE(log.contains("unexpected binOp"));
    EXPECT_EQ(OMExpressionBinary::factory(BinOp::LT, nullptr, i(3)), nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'node1' evaluates to false"));
    // var x = 1 declares x.
    FunctionSignaturePtr signature = FunctionSignature::factory();
    bool declaring = true;
    OMExpressionBinary::factory(BinOp::ASSIGN, x, i(1))->scanForLocalVariables(signature, declaring);
    EXPECT_EQ(signature->getLocalVariables().count("x"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Evaluation and calls
// ---------------------------------------------------------------------------------------------

TEST_F(Evaluation, LiteralsWithExpressionsEvaluateIntoNewContainers)
{
    define("x", i(1));
    const OMStoredPtr array = arrayOf({ident("x"), i(2), arrayOf({ident("x")})});
    IOMNodePtr result = run(array);
    ASSERT_TRUE(result);
    EXPECT_NE(result.get(), array.get());
    EXPECT_EQ(result->toString(), "[1, 2, [1]]");
    // The new container holds its own scalars.
    EXPECT_NE(result->getOMNode(size_t(0)).get(), variable("x").get());
    const OMStoredPtr map = mapOf({{"k", ident("x")}});
    result = run(map);
    ASSERT_TRUE(result);
    EXPECT_NE(result.get(), map.get());
    EXPECT_EQ(result->getOMNode("k")->getInt(), 1);

    // A named function defines a copy of itself (sharing its signature and body, so that an
    // in-place change of the variable leaves the tree as it was); an anonymous one is only its
    // own value.
    const OMStoredPtr named = function("h", {}, i(1));
    EXPECT_EQ(run(named).get(), named.get());
    ASSERT_TRUE(variable("h"));
    EXPECT_NE(variable("h").get(), named.get());
    EXPECT_EQ(variable("h")->getExpression(), named->getExpression());
    EXPECT_EQ(variable("h")->getFunctionSignature(), named->getFunctionSignature());
    const OMStoredPtr anonymous = function("", {}, i(1));
    EXPECT_EQ(run(anonymous).get(), anonymous.get());
    // Without a scope the node is its own value.
    IOMNodePtr unevaluated;
    VtlTest::runInTask([&](const TaskPtr& task) { array->eval_yielding(task, unevaluated, nullptr, HandleReturnValue::UNWRAP); });
    EXPECT_EQ(unevaluated.get(), array.get());
    // A wrapped return value stays wrapped when asked to.
    IOMNodePtr wrapped;
    OMStoredPtr returned = i(5)->wrapReturnValue();
    VtlTest::runInTask([&](const TaskPtr& task) { returned->eval_yielding(task, wrapped, fScope, HandleReturnValue::KEEP_WRAPPED); });
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(wrapped->isWrappedReturnValue());
    EXPECT_EQ(run(returned)->getInt(), 5);
}

// A literal's members computed at run time (sums, texts, calls' results) and those naming a
// variable or written as constants: whichever way the element came in, reading it back gives a
// copy, and a later change of the element or of that copy never reaches the other (nor the
// variable, nor the literal's next evaluation), while a second name for the container shares it.
TEST_F(Evaluation, LiteralMembersAreApartFromTheirReadBackCopies)
{
    struct Case {
        const char* script;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"x = 1; a = [x + 1]; b = a[0]; b++; [a, b]", "[[2], 3]"},
        {"x = 1; a = [x + 1]; b = a[0]; a[0]++; [a, b]", "[[3], 2]"},
        {"x = 1; a = [x + 1, x * 2.5]; c = a; c[0]++; b = a[1]; b += 1; [a, c, b]", "[[3, 2.500000], [3, 2.500000], 3.500000]"},
        {"x = 1; m = {k: 'v' + x, n: -x}; s = m.k; s += '!'; m.n--; [m.k, m.n, s]", "[\"v1\", -2, \"v1!\"]"},
        {"x = 1; m = {k: 'a longer text than a node keeps: ' + x}; s = m.k; m.k += '!'; [m.k, s]",
         "[\"a longer text than a node keeps: 1!\", \"a longer text than a node keeps: 1\"]"},
        {"function f() { return 7; } a = [f(), f()]; b = a[0]; a[0]++; b--; [a, b]", "[[8, 7], 6]"},
        {"x = 2; a = [[x * 3], {k: x - 1}]; b = a[0][0]; c = a[1].k; b--; a[1].k++; [a, b, c]",
         "[[[6], { \"k\": 2 }], 5, 1]"},
        {"x = 1; a = [x, true, 'k']; a[0]++; a[1] = false; a[2] += 'z'; [a, x]", "[[2, false, \"kz\"], 1]"},
        {"x = 1; a = [x + 1]; x++; b = a[0]; [a, b, x]", "[[2], 2, 2]"},
        {"function g(n) { a = [n + 1, 'k']; a[0]++; a[1] += n; return a; } p = g(1); q = g(1); p[0]++; [p, q]",
         "[[4, \"k1\"], [3, \"k1\"]]"},
        {"r = []; for (i = 0; i < 3; ++i) { a = [i * 2]; r.push(a[0]); a[0] = -1; } r", "[0, 2, 4]"},
    };
    for (bool isStepwise : {false, true}) {
        for (const Case& c : cases) {
            fScope = OMScope::factory();
            EXPECT_EQ(scriptText(c.script, isStepwise), c.result) << c.script << " " << isStepwise;
            EXPECT_EQ(scriptErrors(), "") << c.script;
        }
    }
}

TEST_F(Evaluation, CallsBindReceiverArgumentsThisAndArguments)
{
    // function f(a, b) { return [a, b, this, arguments] }
    const OMStoredPtr f =
        function("f", {"a", "b"}, un(UnOp::RETURN, arrayOf({ident("a"), ident("b"), ident("this"), ident("arguments")})));
    const OMStoredPtr receiver = mapOf({{"f", f}});
    struct Case {
        const char* name;
        bool isMethod;
        IOMNodePtr thisNode;
        std::vector<IOMNodePtr> arguments;
        const char* expected;
    };
    for (const Case& c : {
             Case{"one argument", false, nullptr, {i(1)}, "[1, undefined, 1, [1]]"},
             Case{"three arguments", false, nullptr, {i(1), i(2), i(3)}, "[1, 2, 1, [1, 2, 3]]"},
             Case{"no arguments", false, nullptr, {}, "[undefined, undefined, error, error]"},
             Case{"method", true, receiver, {i(5)}, "method"},
             Case{"receiver first", false, i(9), {i(5)}, "[9, 5, 9, [5]]"},
         }) {
        ResolvedArgumentListPtr list = OMNode::resolvedArgumentListFactory();
        list->assign(c.arguments.begin(), c.arguments.end());
        IOMNodePtr result;
        VtlTest::runInTask([&](const TaskPtr& task) {
            f->callNodeAsFunction_yielding(task, result, c.isMethod, c.thisNode, list, fScope);
        });
        ASSERT_TRUE(result) << c.name;
        if (c.isMethod) {
            // The receiver is "this", not an argument.
            EXPECT_EQ(result->getOMNode(size_t(0))->getInt(), 5);
            EXPECT_EQ(result->getOMNode(size_t(1))->getType(), OMType::Undefined);
            EXPECT_EQ(result->getOMNode(size_t(2))->getOMStoredPtr()->getMap(), receiver->getMap());
            EXPECT_EQ(result->getOMNode(size_t(3))->toString(), "[5]");
            continue;
        }
        EXPECT_EQ(result->toString(), c.expected) << c.name;
    }
    // The call scope is gone with the call.
    EXPECT_FALSE(fScope->containsKey("a"));
    EXPECT_FALSE(fScope->containsKey("this"));
    // A node that is not a function gives nothing, silently.
    LogCapture log;
    EXPECT_EQ(callFunction(i(3), false, nullptr, {}), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

namespace {

// A call scope of another class, as a host may install: every store of a variable first suspends
// its task once and stores on the next entry, like a store that waits for something.
class SuspendingScope : public OMScope {
public:
    static int fSuspensions;
    static OMScopePtr factory(const OMScopePtr& parent, ScopeRelationType relation)
    {
        return OMScopePtr(new SuspendingScope(parent, relation));
    }
    using OMScope::set_yielding;
    void set_yielding(const TaskPtr& task, IOMNodePtr& omNode, const std::string& attr,
                      const IOMNodePtr& value) override
    {
        struct LocalVariableState : public virtual OMFunctionState {};
        VTL_TRY
            ResumableFrame<LocalVariableState> frame(task);
            while (frame.nextStep()) {
                switch (frame.resumePoint()) {
                case 0:
                    ++fSuspensions;
                    task->setTimesliceCompleted();
                    frame.goTo(1);
                    break;
                case 1:
                    frame.done();
                    OMScope::set_yielding(task, omNode, attr, value);
                    break;
                }
            }
        VTL_CATCH
    }

protected:
    SuspendingScope(const OMScopePtr& parent, ScopeRelationType relation)
        : OMStored(ConstructionKey()), OMScope(parent, relation)
    {
    }
};
int SuspendingScope::fSuspensions = 0;

} // namespace

// Plain call scopes bind parameters, this and arguments at once; a call scope of another class
// binds them in steps that may suspend, and the call resumes to the same values.
TEST_F(Evaluation, CallScopesOfAnotherClassBindInResumableSteps)
{
    struct FactoryReset {
        ~FactoryReset() { InternalCoordinator::setScopeFactory(nullptr); }
    } factoryReset;
    const std::string script = "function f(a, b, c) { var d; d = a; return [a, b, c, d, this, arguments]; } f(1, 'x')";
    const std::string expected = "[1, \"x\", undefined, 1, 1, [1, \"x\"]]";
    EXPECT_EQ(scriptText(script), expected);
    EXPECT_EQ(scriptText(script, true), expected);
    InternalCoordinator::setScopeFactory(&SuspendingScope::factory);
    for (const bool isStepwise : {false, true}) {
        SuspendingScope::fSuspensions = 0;
        EXPECT_EQ(scriptText(script, isStepwise), expected) << isStepwise;
        // At least a, b, c, d, this and arguments, each stored after a suspension.
        EXPECT_GE(SuspendingScope::fSuspensions, 6) << isStepwise;
    }
    EXPECT_EQ(scriptErrors(), "");
}

TEST_F(Evaluation, CallsByNameAndOfComputedValues)
{
    // function add(a, b) { return a + b } add(1, 2); a call of a computed function value.
    const OMStoredPtr add = function("add", {"a", "b"}, un(UnOp::RETURN, bin(BinOp::ADD, ident("a"), ident("b"))));
    define("add", add);
    EXPECT_EQ(text(call("add", {i(1), i(2)})), "3");
    EXPECT_EQ(text(expr(OMExpressionLValue::factory(ident("add"), args({i(3), i(4)})))), "7");
    // A method: m.get() reads its receiver through this.
    const OMStoredPtr m = mapOf({{"v", i(42)}, {"get", function("get", {}, un(UnOp::RETURN, ident("v", ident("this"))))}});
    define("m", m);
    EXPECT_EQ(text(ident("get", ident("m"), args({}))), "42");
    // Assigning to a call's value writes into the node it gave.
    define("box", mapOf({{"k", i(1)}}));
    define("getK", function("getK", {}, un(UnOp::RETURN, ident("k", ident("box")))));
    IOMNodePtr target = expr(OMExpressionLValue::factory(ident("getK"), args({})));
    run(bin(BinOp::ASSIGN, target, i(5)));
    EXPECT_EQ(variable("box")->getOMNode("k")->getInt(), 5);
    EXPECT_EQ(scriptErrors(), "");
}

TEST_F(Evaluation, CallsCopyScalarArgumentsAndShareContainers)
{
    // function inc(p) { ++p; } x = 1; inc(x); x
    define("inc", function("inc", {"p"}, un(UnOp::PRE_INCREMENT, ident("p"))));
    define("x", i(1));
    run(call("inc", {ident("x")}));
    EXPECT_EQ(variable("x")->getInt(), 1);
    // function setK(p) { p.k = 9 } m = {k: 1}; setK(m); m.k
    define("setK", function("setK", {"p"}, bin(BinOp::ASSIGN, ident("k", ident("p")), i(9))));
    define("m", mapOf({{"k", i(1)}}));
    run(call("setK", {ident("m")}));
    EXPECT_EQ(variable("m")->getOMNode("k")->getInt(), 9);
    // Locals start undefined in every call and hide the caller's variable:
    // function g() { var v, w; w = typeof v; v = 3; return w }
    define("v", i(5));
    define("g", function("g", {},
                         statements({assign("w", un(UnOp::TYPEOF, ident("v"))), assign("v", i(3)),
                                     un(UnOp::RETURN, ident("w"))}),
                         {"v", "w"}));
    EXPECT_EQ(text(call("g", {})), "\"undefined\"");
    EXPECT_EQ(text(call("g", {})), "\"undefined\"");
    EXPECT_EQ(variable("v")->getInt(), 5);
    // Without local declaration an assignment reaches the caller's variable.
    define("setV", function("setV", {}, assign("v", i(6))));
    run(call("setV", {}));
    EXPECT_EQ(variable("v")->getInt(), 6);
}

// function f(n) { d = n; return f(n + 1); } f(0): the recursion ends at the call-depth bound (one
// count for both evaluators), with one script error, and leaves nothing behind; the tree walk's
// calls, each a chain of nested C++ calls, also end where the thread's stack keeps its reserve.
TEST_F(Evaluation, RunawayRecursionEndsWithinTheStack)
{
    // function f(n, depth) { depth[0] = n; return f(n + 1, depth); } f(0, [0]): the depth goes
    // into an array passed down (a write to a global variable climbs the chain of call scopes,
    // which is bounded on its own).
    const IOMNodePtr depthSlot = expr(OMExpressionLValue::factory(ident("depth"), size_t(0), nullptr));
    const OMStoredPtr f = function(
        "f", {"n", "depth"},
        statements({bin(BinOp::ASSIGN, depthSlot, ident("n")),
                    un(UnOp::RETURN, call("f", {bin(BinOp::ADD, ident("n"), i(1)), ident("depth")}))}));
    auto depthReached = [&](size_t stackSize) {
        fScope = OMScope::factory();
        define("f", f);
        define("depth", arrayOf({i(0)}));
        IOMNodePtr result;
        VtlTest::runOnSmallStack([&] { result = run(call("f", {i(0), ident("depth")})); }, stackSize);
        EXPECT_EQ(fScope->getMapKeys().size(), 2u);
        EXPECT_EQ(fScope->getCurScriptFilePath(), "");
        return variable("depth")->getOMNode(size_t(0))->getInt();
    };
    const OMInt small = depthReached(512 * 1024);
    EXPECT_EQ(scriptErrors(), "call stack too deep\n");
    const OMInt large = depthReached(8 * 1024 * 1024);
    std::printf("recursion depth: %lld on 512 KiB, %lld on 8 MiB\n", (long long)small, (long long)large);
    // (n counts from 0: the deepest call ran n + 1 deep.)
    const OMInt deepest = Limits::get(Limit::MAX_CALL_DEPTH) - 1;
    EXPECT_GE(small, 20);
    EXPECT_LE(small, deepest);
    if (VM::isTreeForced()) {
        EXPECT_TRUE(large == deepest || large > 10 * small) << large;
    }
    else {
        // The bytecode's calls take no stack: the count alone bounds them, on either stack.
        EXPECT_EQ(small, deepest);
        EXPECT_EQ(large, deepest);
    }
    EXPECT_EQ(scriptErrors(), "call stack too deep\ncall stack too deep\n");
}

// Near the end of the stack a call may still start; a deeply nested expression in its body then
// stops at the stack too, instead of overflowing it.
TEST_F(Evaluation, DeepBodiesNearTheEndOfTheStackStop)
{
    IOMNodePtr nested = ident("n");
    for (unsigned level = 0; level < OMNode::maxNestingDepth() - 16; ++level) {
        nested = expr(OMExpressionUnary::factory(level % 2 ? UnOp::NEGATIVE : UnOp::BOOL_NOT, nested));
    }
    // function f(n) { v = <nested>; return f(n + 1); } f(0)
    define("f", function("f", {"n"},
                         statements({assign("v", nested),
                                     un(UnOp::RETURN, call("f", {bin(BinOp::ADD, ident("n"), i(1))}))}),
                         {"v"}));
    VtlTest::runOnHostSizedStack([&] { run(call("f", {i(0)})); });
    const std::string errors = scriptErrors();
    EXPECT_TRUE(errors.find("call stack too deep") != std::string::npos ||
                errors.find("value nested too deeply") != std::string::npos)
        << errors;
    EXPECT_EQ(fScope->getMapKeys().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Script files and tasks
// ---------------------------------------------------------------------------------------------

TEST_F(Evaluation, MissingScriptFileGivesNoResult)
{
    LogCapture log(2);
    const std::string path = fDir.file("missing.vql");
    IOMNodePtr result = i(1);
    VtlTest::runInTask([&](const TaskPtr& task) {
        OMStored::evalScript_yielding(task, result, fScope, path, HandleReturnValue::UNWRAP);
    });
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(log.contains("does not exist: " + path));
    EXPECT_EQ(fScope->getCurScriptFilePath(), "");
}

TEST_F(Evaluation, EvalAndCallTasks)
{
    LogCapture log;
    EXPECT_EQ(EvalTask::factory(nullptr, fScope, HandleReturnValue::UNWRAP), nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'wrapped_this' evaluates to false"));
    EXPECT_EQ(EvalTask::call(nullptr, fScope, HandleReturnValue::UNWRAP), nullptr);
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'task' evaluates to false"));
    define("x", i(4));
    IOMNodePtr result = EvalTask::call(OMStored::rewrapFactory(*ident("x")), fScope, HandleReturnValue::UNWRAP);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getInt(), 4);

    // The call task runs the function with the caller's script file pushed, and pops it again.
    const OMStoredPtr f = function("f", {"a"}, un(UnOp::RETURN, bin(BinOp::MULTIPLY, ident("a"), i(2))));
    ResolvedArgumentListPtr list = OMNode::resolvedArgumentListFactory();
    list->push_back(i(21));
    TaskPtr task = CallNodeAsFunctionTask::factory(f, false, nullptr, list, fScope, fDir.file("caller.vql"));
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->runToCompletion());
    ASSERT_TRUE(task->getRetValNode());
    EXPECT_EQ(task->getRetValNode()->getInt(), 42);
    EXPECT_EQ(fScope->getCurScriptFilePath(), "");
    // Without a scope it completes at once without a value.
    TaskPtr noScope = CallNodeAsFunctionTask::factory(f, false, nullptr, list, nullptr, "");
    ASSERT_TRUE(noScope);
    ASSERT_TRUE(noScope->runToCompletion());
    EXPECT_TRUE(log.contains("SANITY_CHECK failed: 'fScope' evaluates to false"));
}

// ---------------------------------------------------------------------------------------------
// Plain scopes' shortcuts
// ---------------------------------------------------------------------------------------------

namespace {

// A scope class of its own that changes nothing: every read and store through it takes the
// steps (only plain scopes are read and written without them), so it shows what the steps give.
class SteppedScope : public OMScope {
public:
    static OMScopePtr make() { return OMScopePtr(new SteppedScope()); }

protected:
    SteppedScope() : OMStored(ConstructionKey()), OMScope(nullptr, SCOPE_RELATION_NONE) {}
};

using Outcome = VtlTest::ScriptOutcome;

// A tree nested `depth` levels: x + 1 + 1 ..., each sum in parentheses of its own.
std::string nestedSum(int depth)
{
    std::string text = "x";
    for (int level = 0; level < depth; ++level) {
        text = "(" + text + " + 1)";
    }
    return text;
}

} // namespace

// Every program gives the same result, variables and log lines whether its reads and stores take
// the shortcuts of a plain scope (straight or suspended after every step) or all go by the steps
// (a scope of another class).
TEST_F(Evaluation, PlainScopeShortcutsGiveWhatTheStepsGive)
{
    const std::vector<std::string> scripts = {
        // The loop of the benchmark, and operators of every kind.
        "s = 0; for (i = 0; i < 50; ++i) { s += i; } s",
        "x = 7; y = x + 2 * 3 - 4 / 2; z = x < y && y >= 2 || !x; [y, z, x != y, x <= y, x > y, x == 7.0]",
        "x = 7; y = 3; w = ~x ^ (x * 8) | y & 7; v = -x; [w, v]",
        "x = 7; [x === 7, x !== '7']",
        "x = 7; t = typeof x; t",
        "f = 1.5; g = f * 2; h = 'a' + f + 1 + 2; k = 1 + 2 + 'a'; [f, g, h, k]",
        // ++ and -- change the variable's own node; a copy made before stays as it was.
        "i = 1; c = i; j = i++; k = ++i; l = i--; m = --i; [i, c, j, k, l, m]",
        "s = 'ab'; for (i = 0; i < 5; ++i) { s += i; } t = s; s += 'z'; t += 'y'; [s, t]",
        // Type errors, undefined variables and an Error operand, each logged once.
        "e = {}; a = 'x' - 1; b = e * 2; c = e < 3; d = 'q' * 'r'; [a, b, c, d]",
        "x = 1; y = x + q; z = q; w = x; [x, y, w]",
        "x = 1; u += 1; x++; n = missing++; [x, u]",
        "i = 0; while (j < 2) { j = 5; } i",
        "e = 1 / 0; f = e + 1; [e, f]",
        // Reads and writes through references.
        "a = 5; r = reference('a'); s = r + 1; r += 2; [a, s, r]",
        "a = 5; reference('a') = 9; b = a + 1; [a, b]",
        // Containers shared by two variables, their members, and variables that are members.
        "m = {k: 1}; n = m; m.k = 2; x = n.k + 1; t = m; t = 3; [m, n, t, x]",
        "d = {a: {b: 1}}; x = d.a; x = 5; y = x + 1; [d, x, y]",
        "a = [1, 2, 3]; b = a; s = 0; for (i = 0; i < 3; ++i) { s += a[i]; b[i] = s; } [a, s]",
        "m = {}; for (i = 0; i < 4; ++i) { m['k' + i] = i * i; } t = 0; for (i = 0; i < 4; ++i) { t += m['k' + i]; } "
        "[m, t]",
        "a = []; b = a; c = 1; a = c; [a, b, c]",
        // Index reads: missing elements and keys, negative and text indexes, a scalar indexed.
        "a = [1, [2]]; m = {q: 1}; s = 'abc'; k = 'q'; n = -1; x = a[5]; y = a[n]; z = a['1']; w = m[k]; v = m['r']; "
        "u = s[1]; t = a[1][0]; r = m[k + 'x']; [x, y, z, w, v, u, t, r]",
        // Element reads summed or stored, of containers that hold only scalars and of ones with a
        // member container (from the start, or stored between two loops).
        "a = [1, 2, 3]; t = 0; for (i = 0; i < 3; ++i) { t += a[i]; } b = [1, [2], 3]; u = 0; "
        "for (i = 0; i < 3; ++i) { u += b[i]; } [t, u]",
        "a = [1, 2, 'x']; t = 0; for (i = 0; i < 4; ++i) { t = a[i]; } a[1] = [7]; c = a; "
        "for (i = 0; i < 3; ++i) { t = a[i]; } a[1][0] = 8; [t, a, c]",
        "m = {k0: 1, k1: 2}; t = 0; for (i = 0; i < 3; ++i) { t += m['k' + i]; } m.k1 = {q: 1}; "
        "for (i = 0; i < 2; ++i) { t = m['k' + i]; } t.q = 5; [t, m]",
        "a = [1, 2]; t = 0; for (i = 0; i < 2; ++i) { t += a[i]; a = 3; } [t, a]",
        // A container read into a variable inside a body that otherwise only stores scalars.
        "m = {k: 1}; t = 0; n = 0; for (i = 0; i < 2; ++i) { t = m; n += 1; } m.k = 2; [t, n]",
        // The conditional and if/else, loops with break and return.
        "x = 3; y = x > 2 ? 'big' : 'small'; z = 0; if (x < 2) { z = 1 } else { z = 2 }; [y, z]",
        "i = 0; while (true) { i++; if (i > 3) break; } i",
        "function f(n) { var t = 0; for (k = 0; k < n; ++k) { t += k; } return t; } f(10) + f(3)",
        "function g(n) { if (n < 2) return n; return g(n - 1) + g(n - 2); } g(10)",
        "n = 0; do { n += 2; } while (n < 7); n",
        "function h(x) { if (x > 1) return 5; if (x) return 'one'; return x + 1; } a = h(2); b = h(1); c = h(0); "
        "[a, b, c]",
        "function k(x) { x > 0 ? x : -x } x = 3; y = k(-4) + x; [y, k(2)]",
        // Deep trees, nested past the levels that the bytecode translates.
        "x = 1; y = " + nestedSum(30) + "; z = " + nestedSum(120) + "; [y, z]",
    };
    // Runs one script in a fresh scope and collects what it left.
    auto evaluate = [&](const std::string& script, const OMScopePtr& scope, bool isStepwise) {
        fScope = scope;
        return outcomeOf(script, scope, [&](const OMStoredPtr& node) { return run(node, isStepwise); });
    };
    for (const std::string& script : scripts) {
        const Outcome stepped = evaluate(script, SteppedScope::make(), false);
        for (const bool isStepwise : {false, true}) {
            const Outcome plain = evaluate(script, OMScope::factory(), isStepwise);
            EXPECT_EQ(plain.result, stepped.result) << script << (isStepwise ? " (stepwise)" : "");
            EXPECT_EQ(plain.type, stepped.type) << script;
            EXPECT_EQ(plain.variables, stepped.variables) << script;
            EXPECT_EQ(plain.scriptErrors, stepped.scriptErrors) << script;
            EXPECT_EQ(plain.logLines, stepped.logLines) << script;
        }
    }
}

// A loop yields between its iterations: suspended after every step, it resumes where it stopped,
// each iteration in a timeslice of its own at least.
TEST_F(Evaluation, ALoopYieldsBetweenIterations)
{
    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(node, "s = 0; i = 0; while (i < 200) { s += i; ++i; } [s, i]"));
    IOMNodePtr result;
    int entries = 0;
    VtlTest::runInTask([&](const TaskPtr& task) {
        ++entries;
        task->setTimesliceCompleted();
        node->eval_yielding(task, result, fScope, HandleReturnValue::UNWRAP);
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->toString(), "[19900, 200]");
    EXPECT_GE(entries, 200);
    EXPECT_EQ(scriptErrors(), "");
}

// A variable whose node is also a member of a data structure: a store into the variable writes
// the member too (a step of its own), so that store never takes the plain scope's shortcut; nor
// does the store of a value read from such a variable.
TEST_F(Evaluation, StoresIntoContainerMembersAreLeftToTheSteps)
{
    auto evaluate = [&](const OMScopePtr& scope, const char* script) {
        fScope = scope;
        OMStoredPtr structure = OMStored::arrayFactory();
        EXPECT_TRUE(structure->setIsDataStructure(true));
        IOMNodePtr member = OMStored::factory(OMInt(1));
        EXPECT_TRUE(structure->accessOMNodeResolved(nullptr, nullptr, AccessType::SET, size_t(0), member));
        EXPECT_EQ(member->getDataStructureParent(), structure);
        define("m", member);
        define("other", OMStored::factory(OMInt(0)));
        define("a", structure);
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_TRUE(ParseTask::call(node, script)) << script;
        const IOMNodePtr result = run(node);
        return (result ? result->toString() : "(null)") + " " + fScope->toString();
    };
    for (const char* script : {"m = 5; [a, m]", "m += 2; m = m + 1; [a, m]", "s = 0; for (i = 0; i < 3; ++i) { m = i; } a",
                               "other = m; other = 7; [a, m, other]"}) {
        EXPECT_EQ(evaluate(OMScope::factory(), script), evaluate(SteppedScope::make(), script)) << script;
    }
    EXPECT_EQ(scriptErrors(), "");
}
