/*
 * Evaluates a script's operators over value nodes: arithmetic, bits, logic, indexing, typeof,
 * equality and order, and the wrapper that marks a returned value. The pointer-based binary entry
 * points try numberOperation first and fall back to the general binaryOperation, which picks or
 * clones a result node and dispatches to a method of the left operand. Such a method reports
 * success and writes its answer into a result node that may be an operand itself, so operands are
 * read before the result is written. A failed operator becomes Undefined at the dispatch. The
 * order comparisons are built from "less" and "equal", and nested walks share the bounds kept by
 * ValueWork and NestingGuard.
 */
#include <optional>
#include <string>
#include <typeinfo>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionKeyword.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionUnary.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlValueWork.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

namespace {

// The expression as a unary node, or null. Return wrappers are looked for after every step of a
// script, so this asks the node's kind before any run-time type search; a node of exactly that
// class is reached from its address alone.
const OMExpressionUnary* unaryOf(const OMExpression* expression)
{
    // Null has to be ruled out first: both the kind query and the typeid below dereference the
    // pointer.
    if (! expression || expression->getExpressionType() != OMExpression::EXPRESSION_TYPE_UNARY) {
        return nullptr;
    }
    // The cast to const void* gives the address of the complete object. When the dynamic type is
    // exactly OMExpressionUnary, that address is the unary node itself, so the static_cast is
    // valid; for a derived class it need not be, so that case takes the ordinary dynamic_cast.
    const OMExpressionUnary* unary = typeid(*expression) == typeid(OMExpressionUnary)
                                         ? static_cast<const OMExpressionUnary*>(dynamic_cast<const void*>(expression))
                                         : dynamic_cast<const OMExpressionUnary*>(expression);
    return unary;
}

// Undefined and Null are the one pair of different types that binop_compare_eq holds equal. It
// asks this before its test for differing types, which would otherwise answer false.
bool isUndefinedOrNull(OMType type)
{
    return type == OMType::Undefined || type == OMType::Null;
}

// NaN is a type of its own and is not a number here. binop_compare_lt uses this to order an Int
// against a Float by value instead of by type.
bool isNumber(OMType type)
{
    return type == OMType::Int || type == OMType::Float;
}

// A comparison made inside another, whose failure fails the outer one. A failure that a bound of
// the walk explains (see ValueWork: nested too deeply, out of time) was said once, where the bound
// was passed; only another is a fault, logged as the check would log it.
#define INNER_COMPARISON(...)                                  \
    if (!(__VA_ARGS__)) {                                      \
        if (! ValueWork::isStopped()) {                        \
            SANITY_CHECK_FAILED(VTL_STRINGIFY(__VA_ARGS__));   \
        }                                                      \
        break;                                                 \
    }

// The storage of a stored container, which lives as long as the values compared; null for any
// other node, whose pairs are not kept.
const void* containerStorage(const IOMNode& node)
{
    const OMStored* stored = node.asStored();
    if (! stored) {
        return nullptr;
    }
    // The address stands for the contents: two nodes that share one container give the same
    // address. That is what lets binop_compare_eq recognise a pair it has already found equal.
    if (stored->getType() == OMType::Array) {
        return stored->getArray().get();
    }
    return stored->getType() == OMType::Map ? static_cast<const void*>(stored->getMap().get()) : nullptr;
}

// One pair of elements; false when the comparison failed.
bool elementsEqual(const IOMNodePtr& child, const IOMNodePtr& otherChild, bool& isEqual)
{
    // A break inside the VTL_TRY block leaves the block, as a failed check does, so retVal stays
    // false unless the last line is reached. The methods below follow the same pattern.
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(child);
        SANITY_CHECK(otherChild);
        // The element compared as it is (no copy, which would pass the nesting bound a level
        // early), its answer in a node of its own.
        OMStoredPtr element = OMStored::rewrapFactory(*child);
        SANITY_CHECK(element);
        OMStoredPtr answer = OMStored::undefinedFactory();
        SANITY_CHECK(answer);
        INNER_COMPARISON(element->binop_compare_eq(answer, *otherChild));
        // Written only after the comparison has succeeded. On failure the caller's flag keeps its
        // old value, so the return value must be looked at before isEqual.
        isEqual = answer->getBool();
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Arrays element by element in step; maps entry by entry of the left one, where a key the right
// map lacks gives its Error node, equal to nothing. The first unequal pair ends the walk.
bool containersEqual(IOMNode& left, IOMNode& otherNode, bool isMap, bool& isEqual)
{
    bool retVal = false;
    VTL_TRY
        isEqual = false;
        // Different sizes are a valid answer, not a failure: [1, 2] against [1, 2, 3] returns true
        // with isEqual false. For maps the equal size also means that finding each left key on the
        // right is enough; no pass over the right map is needed.
        if (left.getSize() != otherNode.getSize()) {
            retVal = true;
            break;
        }
        IOMNodeIteratorPtr iter = left.getNodeIterator();
        SANITY_CHECK(iter);
        IOMNodeIteratorPtr otherIter;
        // Only arrays are walked in step. Map entries are looked up by key, so their order does
        // not matter: {a: 1, b: 2} equals {b: 2, a: 1}.
        if (! isMap) {
            otherIter = otherNode.getNodeIterator();
            SANITY_CHECK(otherIter);
        }
        bool isAllEqual = true;
        // A break inside the loop leaves only the loop, and a failed pair leaves isAllEqual at
        // true. Without this flag a walk that was cut short would be reported as equal.
        bool isFailed = false;
        for (; ! iter->atEnd() && (isMap || ! otherIter->atEnd()) && isAllEqual; ++(*iter)) {
            // The step is asked for first, so once the walk may not go on, no further element is
            // compared.
            isFailed = ! ValueWork::step() ||
                       ! elementsEqual(**iter, isMap ? otherNode.getOMNode(iter->getKey()) : **otherIter, isAllEqual);
            if (isFailed) {
                break;
            }
            if (! isMap) {
                ++(*otherIter);
            }
        }
        if (isFailed) {
            break;
        }
        isEqual = isAllEqual;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Arithmetic and comparisons of two Int or Float operands, as the general path gives them, with
// the result made or stored directly: false (nothing done) for anything else. The general path
// copies the left operand into the result, so a kept left operand must carry nothing beyond its
// value, and a reused operand must be free of any link; its guards (the copy's, the comparisons')
// must be ones that pass. A spare node (a plain scalar only the caller holds) takes the place of
// the node the result is made in.
// (Inlined into both callers: it is most of the work of an operator over numbers.)
[[gnu::always_inline]] inline bool numberOperation(BinOp binOp, const IOMNodePtr& node1, NodeReuse reuse1,
                                                   const IOMNodePtr& node2, NodeReuse reuse2, IOMNodePtr& retVal,
                                                   IOMNodePtr* spare = nullptr)
{
    // The const is cast away because a reused operand is also the place where the answer is
    // written. Both pointers are null for nodes that are not stored, which the test below checks
    // before it uses them.
    OMStored* left = const_cast<OMStored*>(node1->asStored());
    OMStored* right = const_cast<OMStored*>(node2->asStored());
    OMStored::Scalar leftValue;
    OMStored::Scalar rightValue;
    OMStored::Scalar answer;
    // (The operation itself is the bytecode's over plain data; only a comparison gives a Bool.)
    if (! left || ! right || ! left->isNumber() || ! right->isNumber() || ! left->scalarOperand(leftValue, false) ||
        ! right->scalarOperand(rightValue, false) || ! OMStored::scalarOperation(binOp, leftValue, rightValue, answer)) {
        // Neither operand has been written at this point, so the caller can run the general path
        // on the same nodes.
        return false;
    }
    const bool isComparison = answer.type == OMType::Bool;
    OMStored* target = nullptr;
    // The left operand is preferred over the right one, in the same order as in the general path,
    // so both paths hand back the same node when an operand is reused.
    if (reuse1 == NodeReuse::REUSE) {
        target = left;
    }
    else if (reuse2 == NodeReuse::REUSE) {
        target = right;
    }
    // With no reused operand it is the left one that is tested, since the general path would clone
    // it, and anything it carries besides its value would go along into the result.
    if (! (target ? target : left)->isPlainValue()) {
        return false;
    }
    // Equality nests its identity test inside its own guard.
    const unsigned levels = isComparison ? 2u : (target ? 0u : 1u);
    // Two levels for a comparison, because the guard of binop_compare_eq encloses that of
    // binop_compare_identical; one level for the clone of a kept left operand; none for arithmetic
    // in a reused node. If that depth is not free, the general path runs and meets its own guards.
    if (levels > 0 && ! OMNode::NestingGuard::isClear(levels)) {
        return false;
    }
    // At most one of these two ends up holding the target: made for a new node, reused for the
    // caller's spare. If both stay empty, the target is an operand that the caller already holds.
    OMStoredPtr made;
    IOMNodePtr reused;
    if (! target && spare) {
        // The spare is taken only after all the tests that can send the work back to the general
        // path, so a false return never costs the caller its node.
        reused = std::move(*spare);
        target = const_cast<OMStored*>(reused->asStored());
    }
    else if (! target) {
        made = OMStored::undefinedFactory();
        if (! made) {
            return false;
        }
        target = made.get();
    }
    // Both operand values were read into local scalars above, so overwriting an operand's node
    // here cannot disturb the calculation. For 2 + 3 with a reusable left operand, the node that
    // held 2 now holds 5.
    target->setNumberScalar(answer);
    if (made) {
        retVal = std::move(made);
    }
    else if (reused) {
        retVal = std::move(reused);
    }
    else {
        retVal = target == left ? node1 : node2;
    }
    return true;
}

bool expressionsEqual(const OMExpressionPtr& expression, const OMExpressionPtr& otherExpression)
{
    // A missing expression equals only another missing one. Two present ones are compared by
    // content, not by address, and that comparison can come back to the node comparisons in this
    // namespace. A bool cannot tell "unequal" from "given up", so callers ask the bounds again
    // afterwards.
    if (! expression || ! otherExpression) {
        return expression == otherExpression;
    }
    return *expression == *otherExpression;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

IOMNodePtr OMNode::binaryOperation(BinOp binOp, IOMNode& node1, NodeReuse reuse1, IOMNode& node2, NodeReuse reuse2)
{
    // The general path. Under reuse retVal and an operand are the same node, so an operator method
    // must not write its result while it still has an operand to read.
    IOMNodePtr retVal;
    VTL_TRY
        if (binOp == BinOp::COMMA || binOp == BinOp::SEMICOLON) {
            // The sequence operators give a copy of the right operand and ignore the left one.
            // They stand before the Error test, so an Error on the left is dropped here and not
            // passed on.
            retVal = node2.clone(0);
            break;
        }
        if (node1.getType() == OMType::Error || node2.getType() == OMType::Error) {
            // From here on one Error operand makes the whole result an Error, comparisons and
            // assignment included. The Error tests in the comparison methods still matter, because
            // elementsEqual calls binop_compare_eq directly for nested elements.
            retVal = OMStored::errorFactory();
            break;
        }
        OMStoredPtr node1Stored = OMStored::rewrapFactory(node1);
        SANITY_CHECK(node1Stored);
        OMStoredPtr node2Stored = OMStored::rewrapFactory(node2);
        SANITY_CHECK(node2Stored);
        if (reuse1 == NodeReuse::REUSE) {
            // A node that belongs to a data structure may not be reused, since writing the answer
            // into it would change an element of that structure.
            SANITY_CHECK(! node1Stored->getDataStructureParent());
            retVal = node1Stored;
        }
        else if (reuse2 == NodeReuse::REUSE) {
            SANITY_CHECK(! node2Stored->getDataStructureParent());
            retVal = node2Stored;
        }
        else {
            // With both operands kept, the answer is written into a copy of the left one, and
            // node1 and node2 keep their values.
            retVal = OMStored::cloneFactory(node1, 0);
        }
        SANITY_CHECK(retVal);
        bool success = true;
        switch (binOp) {
        case BinOp::ASSIGN:
            // The value of an assignment is that of the right operand. If the left node is kept,
            // retVal is only its copy, so this line does not change the left node itself.
            success = static_cast<bool>(retVal->set(node2));
            break;
        case BinOp::WHILE:
        case BinOp::DO_WHILE:
            // The loop operators have no value to compute from two operands, so they count as
            // failed and give Undefined.
            success = false;
            break;
        case BinOp::INDEX:
            success = node1Stored->binop_index(retVal, node2);
            break;
        case BinOp::MULTIPLY:
            success = node1Stored->binop_multiply(retVal, node2);
            break;
        case BinOp::DIVIDE:
            success = node1Stored->binop_divide(retVal, node2);
            break;
        case BinOp::ADD:
            success = node1Stored->binop_add(retVal, node2);
            break;
        case BinOp::SUBTRACT:
            success = node1Stored->binop_subtract(retVal, node2);
            break;
        case BinOp::LT:
            success = node1Stored->binop_compare_lt(retVal, node2);
            break;
        case BinOp::LE:
            success = node1Stored->binop_compare_le(retVal, node2);
            break;
        case BinOp::GT:
            success = node1Stored->binop_compare_gt(retVal, node2);
            break;
        case BinOp::GE:
            success = node1Stored->binop_compare_ge(retVal, node2);
            break;
        case BinOp::EQ:
            success = node1Stored->binop_compare_eq(retVal, node2);
            break;
        case BinOp::IDENTICAL:
            success = node1Stored->binop_compare_identical(retVal, node2);
            break;
        case BinOp::NOT_IDENTICAL:
            success = node1Stored->binop_compare_not_identical(retVal, node2);
            break;
        case BinOp::NE:
            success = node1Stored->binop_compare_ne(retVal, node2);
            break;
        case BinOp::BIT_AND:
            success = node1Stored->binop_bit_and(retVal, node2);
            break;
        case BinOp::BIT_XOR:
            success = node1Stored->binop_bit_xor(retVal, node2);
            break;
        case BinOp::BIT_OR:
            success = node1Stored->binop_bit_or(retVal, node2);
            break;
        case BinOp::BOOL_AND:
            success = node1Stored->binop_bool_and(retVal, node2);
            break;
        case BinOp::BOOL_OR:
            success = node1Stored->binop_bool_or(retVal, node2);
            break;
        default:
            LOG_ERROR("unexpected operation");
            success = false;
            break;
        }
        if (! success) {
            // A failed operator still gives a node, and whatever it held, such as the copy of the
            // left operand, is replaced by Undefined. A null return is left for checks that failed
            // before the dispatch.
            retVal->setUndefined();
        }
    VTL_CATCH
    return retVal;
}

// Tries the direct number path and turns to the general one only when that declines. The scope
// must be present but takes no part in the result.
IOMNodePtr OMNode::binaryOperation(BinOp binOp, const IOMNodePtr& node1, NodeReuse reuse1, const IOMNodePtr& node2,
                                   NodeReuse reuse2, const OMScopePtr& scope)
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(node1);
        SANITY_CHECK(node2);
        SANITY_CHECK(scope);
        if (numberOperation(binOp, node1, reuse1, node2, reuse2, retVal)) {
            break;
        }
        retVal = binaryOperation(binOp, *node1, reuse1, *node2, reuse2);
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

void OMNode::binaryOperationInto(BinOp binOp, const IOMNodePtr& node1, const IOMNodePtr& node2,
                                 const OMScopePtr& scope, IOMNodePtr& result)
{
    // The old node of result is kept as a spare when the caller alone holds it as a plain scalar.
    // A loop that stores number after number into one result can thus go on using a single node.
    IOMNodePtr spare;
    if (result) {
        if (OMStored::isOwnCopy(result)) {
            spare = std::move(result);
        }
        // Cleared before any work is done, so a failed check leaves null in result and not the
        // value of an earlier operation.
        result = nullptr;
    }
    VTL_TRY
        SANITY_CHECK(node1);
        SANITY_CHECK(node2);
        SANITY_CHECK(scope);
        // Both operands are kept, so the answer goes into the spare or, without one, into a new
        // node. If the general path has to run, the spare goes unused and is released on return.
        if (numberOperation(binOp, node1, NodeReuse::KEEP, node2, NodeReuse::KEEP, result, spare ? &spare : nullptr)) {
            break;
        }
        result = binaryOperation(binOp, *node1, NodeReuse::KEEP, *node2, NodeReuse::KEEP);
        SANITY_CHECK(result);
    VTL_CATCH
}

// The operands are const, so the work is done on stored nodes made from them here. As these belong
// to this call alone, both are passed as reusable and no further clone is needed.
IOMNodePtr OMNode::binaryOperation(BinOp binOp, const IOMNode& node1, const IOMNode& node2)
{
    IOMNodePtr retVal;
    VTL_TRY
        OMStoredPtr node1Stored = OMStored::factory(node1);
        SANITY_CHECK(node1Stored);
        OMStoredPtr node2Stored = OMStored::factory(node2);
        SANITY_CHECK(node2Stored);
        retVal = binaryOperation(binOp, *node1Stored, NodeReuse::REUSE, *node2Stored, NodeReuse::REUSE);
    VTL_CATCH
    return retVal;
}

// Follows the binary general path: the result is the operand's own node under reuse or else a
// clone of it, and an operator that fails turns it into Undefined.
OMStoredPtr OMNode::unaryOperation(UnOp unOp, IOMNode& node, NodeReuse reuse)
{
    OMStoredPtr retVal;
    VTL_TRY
        OMStoredPtr nodeStored = OMStored::rewrapFactory(node);
        SANITY_CHECK(nodeStored);
        if (reuse == NodeReuse::REUSE) {
            SANITY_CHECK(! nodeStored->getDataStructureParent());
            retVal = nodeStored;
        }
        else {
            retVal = OMStored::cloneFactory(node, 0);
        }
        SANITY_CHECK(retVal);
        bool success = true;
        switch (unOp) {
        case UnOp::NEGATIVE:
            success = nodeStored->unop_negative(retVal);
            break;
        case UnOp::POSITIVE:
            success = nodeStored->unop_positive(retVal);
            break;
        case UnOp::BOOL_NOT:
            success = nodeStored->unop_bool_not(retVal);
            break;
        case UnOp::BIT_NOT:
            success = nodeStored->unop_bit_not(retVal);
            break;
        case UnOp::TYPEOF:
            success = nodeStored->unop_typeof(retVal);
            break;
        // The operand or its clone is passed on unchanged. The wrapper for a return is made by the
        // overload that takes a scope, which does not come here for this operator.
        case UnOp::RETURN:
            break;
        default:
            // The increments and decrements work on the operand's own node, not here.
            LOG_ERROR("invalid unOp");
            success = false;
            break;
        }
        if (! success) {
            retVal->setUndefined();
        }
    VTL_CATCH
    return retVal;
}

IOMNodePtr OMNode::unaryOperation(UnOp unOp, const IOMNodePtr& node, const OMScopePtr& scope, NodeReuse reuse)
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(node);
        SANITY_CHECK(scope);
        if (unOp == UnOp::RETURN) {
            // A value that already carries the return wrapper is handed on as it is, so a return
            // passed on through several levels does not gain a second wrapper. The reuse argument
            // plays no part here.
            retVal = node->isWrappedReturnValue() ? node : IOMNodePtr(node->wrapReturnValue());
        }
        else {
            retVal = unaryOperation(unOp, *node, reuse);
        }
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

// Works on a stored node made from the const operand, which is therefore free to be overwritten
// with the result.
OMStoredPtr OMNode::unaryOperation(UnOp unOp, const IOMNode& node)
{
    OMStoredPtr retVal;
    VTL_TRY
        OMStoredPtr nodeStored = OMStored::factory(node);
        SANITY_CHECK(nodeStored);
        retVal = unaryOperation(unOp, *nodeStored, NodeReuse::REUSE);
    VTL_CATCH
    return retVal;
}

// Both branches come in as nodes, and the chosen one is returned itself, not copied: the caller
// shares it with whoever else holds it.
IOMNodePtr OMNode::ternaryOperation(TernOp ternOp, const IOMNodePtr& node1, const IOMNodePtr& node2,
                                    const IOMNodePtr& node3, const OMScopePtr& scope)
{
    IOMNodePtr retVal;
    VTL_TRY
        SANITY_CHECK(node1);
        SANITY_CHECK(node2);
        SANITY_CHECK(node3);
        SANITY_CHECK(scope);
        // An operator other than the two conditional ones is logged and gives this Undefined node,
        // so the caller does not get null for it.
        retVal = OMStored::undefinedFactory();
        SANITY_CHECK(retVal);
        if (ternOp == TernOp::CONDITIONAL || ternOp == TernOp::IF_ELSE) {
            retVal = node1->getAsBool() ? node2 : node3;
            break;
        }
        LOG_ERROR("unexpected ternary operation");
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic, bit and logical operations
// ---------------------------------------------------------------------------------------------

bool OMNode::binop_add(const IOMNodePtr& result, IOMNode& other)
{
    // One String operand is enough to make this a concatenation: the String "1" plus the Int 2
    // gives "12". Without a String, both sides are converted to numbers and added.
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        SANITY_CHECK(result);
        if (getType() == OMType::String || otherNode->getType() == OMType::String) {
            const uint64_t maxLength = static_cast<uint64_t>(Limits::get(Limit::MAX_STRING_LENGTH));
            // A container's text may be far longer than its value: its walk stops at the bound
            // (and says so), and the sum is not made.
            ValueWork work;
            const std::string left = getAsString();
            const std::string right = otherNode->getAsString();
            // Once the walk has been stopped, the texts may be incomplete, so they must not be
            // joined. The addition fails and the dispatch makes it Undefined.
            if (ValueWork::isStopped()) {
                break;
            }
            // A text that doubles at each step must not take all memory.
            if (left.size() + right.size() > maxLength) {
                // The length is tested before the joined text is built. A sum of exactly the
                // maximum is still allowed; one byte more is refused, with the limit reported as a
                // script error.
                logScriptError(Limits::exceededText(Limit::MAX_STRING_LENGTH).c_str());
                break;
            }
            SANITY_CHECK_AS("result->set(getAsString() + otherNode->getAsString())", result->set(left + right));
        }
        else {
            SANITY_CHECK(result->setNum(getAsNum() + otherNode->getAsNum()));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_subtract(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        SANITY_CHECK(result);
        // There is no text case as there is for addition: even two Strings are converted and
        // subtracted as numbers.
        SANITY_CHECK(result->setNum(getAsNum() - otherNode->getAsNum()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_multiply(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        SANITY_CHECK(result);
        SANITY_CHECK(result->setNum(getAsNum() * otherNode->getAsNum()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_divide(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        SANITY_CHECK(result);
        const OMFloat dOther = otherNode->getAsNum();
        // A zero divisor gives NaN for any dividend, so 1 / 0 is not an infinity. Negative zero
        // compares equal to 0.0 and takes this way too.
        if (dOther == 0.0) {
            SANITY_CHECK(result->setNaN());
        }
        else {
            SANITY_CHECK(result->setNum(getAsNum() / dOther));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_bit_and(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        SANITY_CHECK(result);
        const OMInt iVal = getAsBits();
        // Zero on the left settles the answer, so the right operand is not converted. Otherwise
        // both are combined bit by bit: 6 & 3 gives 2.
        if (iVal == 0) {
            SANITY_CHECK(result->set((OMInt) 0));
        }
        else {
            const OMInt iOtherVal = otherNode->getAsBits();
            SANITY_CHECK(result->set(iVal & iOtherVal));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_bit_or(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        SANITY_CHECK(result);
        const OMInt iVal = getAsBits();
        // In -1 all bits are set, so nothing on the right can change the answer and its conversion
        // is skipped. Otherwise 6 | 3 gives 7.
        if (iVal == -1) {
            SANITY_CHECK(result->set((OMInt)-1));
        }
        else {
            const OMInt iOtherVal = otherNode->getAsBits();
            SANITY_CHECK(result->set(iVal | iOtherVal));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_bit_xor(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        SANITY_CHECK(result);
        // No value on the left settles an exclusive or, so both operands are always converted: 6 ^
        // 3 gives 5.
        const OMInt iVal = getAsBits();
        const OMInt iOtherVal = otherNode->getAsBits();
        SANITY_CHECK(result->set(iVal ^ iOtherVal));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_bool_and(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        SANITY_CHECK(result);
        // The result is a Bool and never one of the operands. When the left side is false, only
        // the right side's conversion to Bool is saved here.
        if (! getAsBool()) {
            SANITY_CHECK(result->set(false));
        }
        else {
            SANITY_CHECK(result->set(otherNode->getAsBool()));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_bool_or(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        SANITY_CHECK(result);
        // The mirror image of the logical and: a true left side settles the answer, and otherwise
        // the right side's truth value becomes the result.
        if (getAsBool()) {
            SANITY_CHECK(result->set(true));
        }
        else {
            SANITY_CHECK(result->set(otherNode->getAsBool()));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// A whole number of 0 or more selects by position; anything else by its text as key. A whole
// Float too large for a position selects by key as well (never an undefined conversion).
bool OMNode::binop_index(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        SANITY_CHECK(result);
        bool isPosition = false;
        OMInt iValue = 0;
        // Only the type Int or Float can mean a position. A String "2" stays a key, and so does a
        // negative Int: -1 looks for the key "-1".
        if (otherNode->getType() == OMType::Int) {
            iValue = otherNode->getInt();
            isPosition = iValue >= 0;
        }
        else if (otherNode->getType() == OMType::Float) {
            isPosition = toExactOMInt(otherNode->getFloat(), iValue) && iValue >= 0;
        }
        if (isPosition) {
            // The element is fetched before result is written. This order matters when result is
            // the indexed container's own node, because the write replaces the container.
            SANITY_CHECK(result->set(getOMNode((size_t) iValue)));
        }
        else {
            SANITY_CHECK(result->set(getOMNode(otherNode->getAsString())));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::unop_negative(const OMStoredPtr& result)
{
    // The number is read from this node before result is written, so result may be this same node,
    // as it is when unaryOperation reuses its operand.
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        SANITY_CHECK(result->setNum(- getAsNum()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::unop_positive(const OMStoredPtr& result)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        // Not a plain copy: the operand is converted, so the result is numeric even for a String.
        SANITY_CHECK(result->setNum(getAsNum()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::unop_bool_not(const OMStoredPtr& result)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        SANITY_CHECK(result->set(! getAsBool()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::unop_bit_not(const OMStoredPtr& result)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        // Flips each bit of the integer form: ~5 gives -6.
        SANITY_CHECK(result->set(~ getAsBits()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::unop_typeof(const OMStoredPtr& result)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        const int32_t code = static_cast<int32_t>(getType());
        // Codes 1 to 14 are the accepted types. Any other is logged, and although a text is still
        // stored, the check further down makes the operator fail, so unaryOperation replaces that
        // text with Undefined.
        const bool success = code >= 1 && code <= 14;
        if (! success) {
            LOG_ERROR("unexpected type");
        }
        const std::string typeOf = getTypeOfStr(getType());
        SANITY_CHECK(result->set(typeOf));
        SANITY_CHECK(success);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Changes this node first and then copies it, so both hold the new value: from 5, the node and the
// result become 6.
bool OMNode::unop_pre_increment(const OMStoredPtr& result)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        SANITY_CHECK(setNum(getAsNum() + 1.0));
        SANITY_CHECK(result->set(*this));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// As the pre-increment, one down: the node is changed first and the result shows the changed
// value.
bool OMNode::unop_pre_decrement(const OMStoredPtr& result)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        SANITY_CHECK(setNum(getAsNum() - 1.0));
        SANITY_CHECK(result->set(*this));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Copies first and changes afterwards: from 5, the result is 5 and the node becomes 6. The result
// must be a different node, or the second write would replace the old value. The copy is not
// converted to a number; only the node is.
bool OMNode::unop_post_increment(const OMStoredPtr& result)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        SANITY_CHECK(result->set(*this));
        SANITY_CHECK(setNum(getAsNum() + 1.0));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Result takes the old value before the node is lowered, so here too it must be a node other than
// this one.
bool OMNode::unop_post_decrement(const OMStoredPtr& result)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        SANITY_CHECK(result->set(*this));
        SANITY_CHECK(setNum(getAsNum() - 1.0));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Comparisons
//
// Equality and order recurse through nested arrays and maps and through expression trees; the
// nesting guard bounds that recursion, and past the bound every level fails, so the outermost
// comparison gives no answer.
// ---------------------------------------------------------------------------------------------

bool OMNode::binop_compare_eq(const IOMNodePtr& result, IOMNode& other)
{
    // The answer is settled by type as far as possible, and only containers and expressions go on
    // to a walk. A false return means there is no answer; "unequal" is a true return with false in
    // result.
    bool retVal = false;
    VTL_TRY
        NestingGuard guard;
        if (NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(result);
        const OMType type = getType();
        const OMType otherType = other.getType();
        // NaN and Error are equal to nothing, not even to themselves. This must come before the
        // tests on types, where two NaN operands would pass as the same type.
        if (type == OMType::NaN || type == OMType::Error || otherType == OMType::NaN || otherType == OMType::Error) {
            SANITY_CHECK(result->set(false));
            retVal = true;
            break;
        }
        if (isUndefinedOrNull(type) && isUndefinedOrNull(otherType)) {
            SANITY_CHECK(result->set(true));
            retVal = true;
            break;
        }
        if (type != otherType) {
            SANITY_CHECK(result->set(false));
            retVal = true;
            break;
        }
        if (type != OMType::Array && type != OMType::Map && type != OMType::Expression) {
            // Two scalars or functions of one type are equal exactly when they are identical. This
            // call opens a second nesting level, which is why numberOperation asks for two.
            retVal = binop_compare_identical(result, other);
            break;
        }
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        // Shared containers are met again and again (a value may hold one container on 2^n paths):
        // each pair is compared once in a walk, and the walk stops at its bounds.
        ValueWork work;
        bool isEqual = false;
        // Expressions have no container storage, and without a left address the right one is not
        // asked for. A null otherStorage therefore means that the pair is neither looked up nor
        // recorded.
        const void* storage = type == OMType::Expression ? nullptr : containerStorage(*this);
        const void* otherStorage = storage ? containerStorage(*otherNode) : nullptr;
        if (otherStorage && ValueWork::isKnownEqual(storage, otherStorage)) {
            isEqual = true;
        }
        else if (type == OMType::Array || type == OMType::Map) {
            if (! containersEqual(*this, *otherNode, type == OMType::Map, isEqual)) {
                break;
            }
        }
        else {
            isEqual = expressionsEqual(getExpression(), otherNode->getExpression());
        }
        // expressionsEqual can return false just because a bound ended the walk inside it. Storing
        // that would pass off a comparison that was given up as a real "unequal".
        if (ValueWork::isStopped()) {
            break;
        }
        // (Unequal ends every comparison around it: only equal pairs are met again.)
        if (isEqual && otherStorage) {
            ValueWork::noteEqual(storage, otherStorage);
        }
        SANITY_CHECK(result->set(isEqual));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_compare_identical(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        NestingGuard guard;
        if (NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(result);
        const OMType type = getType();
        const OMType otherType = other.getType();
        if (type == OMType::NaN || type == OMType::Error || otherType == OMType::NaN || otherType == OMType::Error ||
            type != otherType) {
            SANITY_CHECK(result->set(false));
            retVal = true;
            break;
        }
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        // Containers and functions are identified by the storage they point to, so two nodes that
        // share one array are identical, while two separate arrays [1] and [1] are not, though
        // they are equal. Nodes that are not stored fall back to being the very same object.
        const OMStored* thisStored = asStored();
        const OMStored* otherStored = other.asStored();
        bool isIdentical = false;
        bool isKnownType = true;
        switch (type) {
        case OMType::Undefined:
        case OMType::Null:
            isIdentical = true;
            break;
        case OMType::Bool:
            isIdentical = getBool() == otherNode->getBool();
            break;
        case OMType::Date:
            isIdentical = getDate() == otherNode->getDate();
            break;
        case OMType::Int:
            isIdentical = getInt() == otherNode->getInt();
            break;
        case OMType::Float:
            isIdentical = getFloat() == otherNode->getFloat();
            break;
        case OMType::String:
            isIdentical = getString() == otherNode->getString();
            break;
        case OMType::GUID:
            isIdentical = getGUID() == otherNode->getGUID();
            break;
        case OMType::Array:
            isIdentical = thisStored && otherStored ? thisStored->getArray() == otherStored->getArray() : this == &other;
            break;
        case OMType::Map:
            isIdentical = thisStored && otherStored ? thisStored->getMap() == otherStored->getMap() : this == &other;
            break;
        case OMType::Expression:
            // Unlike a Function, which is compared by the pointer it holds, an Expression is
            // compared by content.
            isIdentical = expressionsEqual(getExpression(), otherNode->getExpression());
            break;
        case OMType::Function:
            isIdentical = thisStored && otherStored ? thisStored->getExpression() == otherStored->getExpression()
                                                    : this == &other;
            break;
        default:
            isKnownType = false;
            break;
        }
        // A break in the switch leaves only the switch, so an unknown type is carried out in a
        // flag and ends the method here, before anything is stored.
        if (! isKnownType) {
            LOG_ERROR("unexpected type");
            break;
        }
        // Asked a second time because comparing expressions may have gone past the bound since the
        // first test. Its false would then be no answer.
        if (NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(result->set(isIdentical));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_compare_ne(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        if (getType() == OMType::NaN && other.getType() == OMType::NaN) {
            SANITY_CHECK(result->set(true));
            retVal = true;
            break;
        }
        // Opened around the inner comparison so that its walk belongs to this one.
        // INNER_COMPARISON can then still ask, after the inner call has returned, whether a bound
        // stopped it.
        ValueWork work;
        INNER_COMPARISON(binop_compare_eq(result, other));
        // The answer for equality already stands in result and is turned round in place.
        SANITY_CHECK(result->set(! result->getAsBool()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_compare_not_identical(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        if (getType() == OMType::NaN && other.getType() == OMType::NaN) {
            SANITY_CHECK(result->set(true));
            retVal = true;
            break;
        }
        SANITY_CHECK(binop_compare_identical(result, other));
        // Turned round in place from the identity answer. Operands of different types are not
        // identical, so they end up as true here.
        SANITY_CHECK(result->set(! result->getAsBool()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_compare_lt(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        NestingGuard guard;
        if (NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(result);
        const OMType type = getType();
        const OMType otherType = other.getType();
        // NaN and Error are less than nothing, and nothing is less than them. Operators built on
        // this method have to allow for a false that does not mean "greater or equal".
        if (type == OMType::NaN || otherType == OMType::NaN || type == OMType::Error || otherType == OMType::Error) {
            SANITY_CHECK(result->set(false));
            retVal = true;
            break;
        }
        OMStoredPtr otherNode = OMStored::rewrapFactory(other);
        SANITY_CHECK(otherNode);
        bool isLess = false;
        if (type == OMType::String || otherType == OMType::String) {
            // Byte-wise as unsigned bytes; a non-String right operand counts as the empty text.
            ValueWork work;
            const std::string text = getAsString();
            if (ValueWork::isStopped()) {
                break;
            }
            // One String operand makes this a comparison of texts, not of numbers: "10" is less
            // than "9" because the byte for 1 comes before the byte for 9.
            isLess = text < otherNode->getString();
        }
        else if (isNumber(type) && isNumber(otherType)) {
            isLess = getAsNum() < otherNode->getAsNum();
        }
        else if (type != otherType) {
            // Values of different types are ordered by their type codes alone; what they hold does
            // not matter.
            isLess = static_cast<int32_t>(type) < static_cast<int32_t>(otherType);
        }
        else {
            bool isOrdered = true;
            switch (type) {
            case OMType::Undefined:
            case OMType::Null:
                break;
            case OMType::Bool:
                // False comes before true, and that is the one case where a Bool is less than
                // another.
                isLess = ! getBool() && otherNode->getBool();
                break;
            case OMType::Date:
                isLess = getDate() < otherNode->getDate();
                break;
            case OMType::Expression: {
                OMExpressionPtr expression = getExpression();
                OMExpressionPtr otherExpression = otherNode->getExpression();
                // A missing expression on either side gives "not less" instead of a failure.
                isLess = expression && otherExpression && *expression < *otherExpression;
                break;
            }
            case OMType::GUID: {
                GUID guid = getGUID();
                GUID otherGUID = otherNode->getGUID();
                // Set to false before the two checks: a failed check breaks out of the switch
                // only, and the test after the switch must then still see that there is no order.
                isOrdered = false;
                SANITY_CHECK(guid);
                SANITY_CHECK(otherGUID);
                isOrdered = true;
                const TRawGUID raw = guid->get();
                const TRawGUID otherRaw = otherGUID->get();
                // The high half decides, and the low half counts only when the high halves are the
                // same: (1, 9) is less than (2, 0), and (2, 0) is less than (2, 1).
                isLess = raw.fHigh < otherRaw.fHigh || (raw.fHigh == otherRaw.fHigh && raw.fLow < otherRaw.fLow);
                break;
            }
            default:
                LOG_ERROR("unexpected type");
                isOrdered = false;
                break;
            }
            if (! isOrdered) {
                break;
            }
        }
        // Ordering two expressions can nest further comparisons, so the bound is asked again
        // before isLess is taken as an answer.
        if (NestingGuard::isTooDeep()) {
            break;
        }
        SANITY_CHECK(result->set(isLess));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_compare_gt(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        // NaN must be settled first. This method answers "neither less nor equal", and with NaN
        // both parts are false, which would come out as true.
        if (getType() == OMType::NaN || other.getType() == OMType::NaN) {
            SANITY_CHECK(result->set(false));
            retVal = true;
            break;
        }
        // The first answer goes into a node of its own, because result may be an operand's node
        // and the equality test below still has to read both operands.
        OMStoredPtr tempNode = OMStored::undefinedFactory();
        SANITY_CHECK(tempNode);
        ValueWork work;
        INNER_COMPARISON(binop_compare_lt(tempNode, other));
        if (tempNode->getBool()) {
            SANITY_CHECK(result->set(false));
            retVal = true;
            break;
        }
        INNER_COMPARISON(binop_compare_eq(result, other));
        // Reached only when the left side is not less, so "greater" is now simply "not equal". For
        // 3 > 2: less is false, equal is false, the result is true.
        SANITY_CHECK(result->set(! result->getAsBool()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_compare_ge(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        // As for "greater", NaN is settled first: the answer is the reverse of "less", which would
        // otherwise make a comparison with NaN true.
        if (getType() == OMType::NaN || other.getType() == OMType::NaN) {
            SANITY_CHECK(result->set(false));
            retVal = true;
            break;
        }
        ValueWork work;
        // The answer may go straight into result, since no operand is read after this.
        INNER_COMPARISON(binop_compare_lt(result, other));
        SANITY_CHECK(result->set(! result->getAsBool()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OMNode::binop_compare_le(const IOMNodePtr& result, IOMNode& other)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(result);
        // A separate node keeps the operands intact for the equality test. No NaN test is needed
        // here, as NaN gives false for both "less" and "equal".
        OMStoredPtr tempNode = OMStored::undefinedFactory();
        SANITY_CHECK(tempNode);
        ValueWork work;
        INNER_COMPARISON(binop_compare_lt(tempNode, other));
        if (tempNode->getBool()) {
            SANITY_CHECK(result->set(true));
            retVal = true;
            break;
        }
        // The left side is not less, so equality alone decides, and its answer is already the
        // final one in result.
        INNER_COMPARISON(binop_compare_eq(result, other));
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

// The four comparisons as a plain bool: the operator's Bool result.
bool compareAsBool(BinOp binOp, IOMNode& node, IOMNode& other, NodeReuse reuse)
{
    // The left node is always kept; reuse concerns the right one only, whose node may hold the
    // answer afterwards. If the operation gives no node, the return is false, for NE as well, so a
    // false from NE does not prove that the values are equal.
    bool retVal = false;
    VTL_TRY
        IOMNodePtr tempNode = OMNode::binaryOperation(binOp, node, NodeReuse::KEEP, other, reuse);
        SANITY_CHECK(tempNode);
        retVal = tempNode->getBool();
    VTL_CATCH
    return retVal;
}

} // namespace

bool OMNode::cmpOp_EQ(IOMNode& other, NodeReuse reuse)
{
    return compareAsBool(BinOp::EQ, *this, other, reuse);
}

bool OMNode::cmpOp_NE(IOMNode& other, NodeReuse reuse)
{
    return compareAsBool(BinOp::NE, *this, other, reuse);
}

bool OMNode::cmpOp_GT(IOMNode& other, NodeReuse reuse)
{
    return compareAsBool(BinOp::GT, *this, other, reuse);
}

bool OMNode::cmpOp_LT(IOMNode& other, NodeReuse reuse)
{
    return compareAsBool(BinOp::LT, *this, other, reuse);
}

// ---------------------------------------------------------------------------------------------
// Predicates of expression values
// ---------------------------------------------------------------------------------------------

bool OMNode::isKeywordToken(Token token) const
{
    bool retVal = false;
    VTL_TRY
        if (getType() != OMType::Expression) {
            break;
        }
        const OMExpressionPtr expression = getExpression();
        if (! expression || expression->getExpressionType() != OMExpression::EXPRESSION_TYPE_KEYWORD) {
            break;
        }
        // The kind is tested before this cast, so the run-time type search is made only for
        // keyword expressions.
        const OMExpressionKeyword* keyword = dynamic_cast<const OMExpressionKeyword*>(expression.get());
        retVal = keyword && keyword->getToken() == token;
    VTL_CATCH
    return retVal;
}

bool OMNode::isWrappedReturnValue() const
{
    bool retVal = false;
    VTL_TRY
        if (getType() != OMType::Expression) {
            break;
        }
        const OMExpressionUnary* unary = unaryOf(getExpression().get());
        retVal = unary && unary->getOperation() == UnOp::RETURN;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Return values
// ---------------------------------------------------------------------------------------------

bool OMStored::isWrappedReturnValue() const
{
    if (fType != OMType::Expression) {
        return false;
    }
    // The expression is read in place from the extras, without copying a shared pointer. An
    // Expression node without extras has none and is not a wrapper.
    const OMExpressionUnary* unary = unaryOf(fHasExtras ? extrasIfAny()->expression.get() : nullptr);
    return unary && unary->getOperation() == UnOp::RETURN;
}

bool OMStored::isKeywordToken(Token token) const
{
    // Asked of every evaluated value: only an expression can be a keyword.
    return fType == OMType::Expression && OMNode::isKeywordToken(token);
}

namespace {

// A value that a return carries out of a statement list as it is when nothing else holds it.
bool isReturnedAsIs(OMType type, bool hasExtras)
{
    // Only these three scalar types qualify; a String, a date or a container is copied even when
    // nobody else holds it.
    return ! hasExtras && (type == OMType::Int || type == OMType::Float || type == OMType::Bool);
}

} // namespace

// Makes this return wrapper carry a copy of value that nothing else shares. True means the wrapper
// now holds such a node, or already did; false means the wrapper was left as it was. The wrapper
// and its expression must each have a single owner, since replacing the node would otherwise show
// in another holder's value.
bool OMStored::carryReturnedCopy(const IOMNodePtr& value)
{
    if (! value || ! isWrappedReturnValue() || weak_from_this().use_count() != 1 ||
        extrasIfAny()->expression.use_count() != 1) {
        return false;
    }
    OMExpressionUnary* unary = const_cast<OMExpressionUnary*>(unaryOf(extrasIfAny()->expression.get()));
    if (! unary) {
        return false;
    }
    // Held by `value` and this wrapper alone, with nothing beyond its type and value: a copy
    // would be the same in every respect.
    const OMStored* stored = value->asStored();
    // A count of two is the caller's pointer plus the wrapper's reference, but only if the wrapper
    // really holds this node, so the addresses are compared as well. One more holder could change
    // the node later, and a copy is made then.
    if (stored && value.use_count() == 2 && unary->getNodeRef().get() == stored &&
        isReturnedAsIs(stored->fType, stored->fHasExtras)) {
        return true;
    }
    IOMNodePtr copy = value->clone(0);
    if (! copy) {
        return false;
    }
    unary->replaceReturnedNode(copy);
    return true;
}

// Gives the value as it stands after being copied once for each fold, leaving out copies that
// would make no difference. With no folds the value comes back untouched.
IOMNodePtr OMStored::returnedCopy(IOMNodePtr value, uint32_t folds)
{
    for (uint32_t fold = 0; fold < folds && value; ++fold) {
        // (The count of the wrapper and of the fold's own hold, as carryReturnedCopy reads it.)
        const OMStored* stored = value->asStored();
        // A count of one is this function's own parameter. For an Int 7 held elsewhere and three
        // folds, the first fold clones it, and the other two find the fresh clone unshared and
        // skip it.
        if (stored && value.use_count() == 1 && isReturnedAsIs(stored->fType, stored->fHasExtras)) {
            continue;
        }
        // The fold copies again where the wrapper could not take the copy.
        IOMNodePtr copy = value->clone(0);
        // A failed clone is tried once more. If that fails too, value becomes null, which ends the
        // loop and is returned.
        value = copy ? std::move(copy) : value->clone(0);
    }
    return value;
}

OMStoredPtr OMNode::wrapReturnValue()
{
    OMStoredPtr retVal;
    VTL_TRY
        OMStoredPtr thisStored = OMStored::rewrapFactory(*this);
        SANITY_CHECK(thisStored);
        // Wrapping twice has no effect: a node that is already a return wrapper is given back
        // without a further layer.
        if (isWrappedReturnValue()) {
            retVal = thisStored;
            break;
        }
        OMExpressionUnaryPtr wrappedExpression = OMExpressionUnary::factory(UnOp::RETURN, thisStored);
        if (! wrappedExpression) {
            // Set before the check below ends the block, so when no wrapper can be made the caller
            // receives the bare value and not null.
            retVal = thisStored;
        }
        SANITY_CHECK(wrappedExpression);
        retVal = OMStored::factory(OMExpressionPtr(wrappedExpression));
    VTL_CATCH
    return retVal;
}

// Removes return wrappers until a plain value is left; a node without one gives itself. The node
// must be owned by a shared pointer, as shared_from_this requires.
IOMNodePtr OMNode::unwrapReturnValue()
{
    IOMNodePtr retVal;
    VTL_TRY
        retVal = shared_from_this();
        while (retVal->isWrappedReturnValue()) {
            // Held in a local for the length of the pass: assigning to retVal can release the
            // wrapper node, and the expression that unary points into must outlive that.
            const OMExpressionPtr expression = retVal->getExpression();
            const OMExpressionUnary* unary = unaryOf(expression.get());
            retVal = unary ? unary->getNode() : nullptr;
            // The loop condition dereferences retVal, so a wrapper without a node has to leave the
            // loop here; the check after the loop then reports it.
            if (! retVal) {
                break;
            }
        }
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
