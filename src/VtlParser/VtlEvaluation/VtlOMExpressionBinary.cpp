/*
 * Evaluates, assigns through, prints, hashes and compares script operations that have two operand
 * nodes, loops included. An evaluation runs in two layers: resolve_yielding brings the operands to
 * values, or runs the whole loop, and leaves the outcome in an OMExpressionBinaryResolution;
 * get_yielding and set_yielding then apply the operator or do the write. Both layers are step
 * machines that can be suspended at an awaited call and entered again, so their state lives in
 * frames. A `break` or a wrapped return value travels through the resolution's flags until a loop
 * or an outer caller takes it.
 */
#include "VtlParser/VtlEvaluation/VtlOMExpressionBinary.h"

#include <cstdint>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

namespace {

// The fixed texts written before, between and after the two operands. INDEX gives a[b] from an
// empty prefix, "[" and "]". The pointers refer to string literals, so copies of the struct are
// cheap and own nothing.
struct BinOpTexts {
    const char* prefix;
    const char* infix;
    const char* suffix;
};

bool binOpTexts(BinOp binOp, BinOpTexts& texts)
{
    switch (binOp) {
    case BinOp::INDEX:
        texts = {"", "[", "]"};
        return true;
    case BinOp::MULTIPLY:
        texts = {"", " * ", ""};
        return true;
    case BinOp::DIVIDE:
        texts = {"", " / ", ""};
        return true;
    case BinOp::MODULO:
        texts = {"", " % ", ""};
        return true;
    case BinOp::ADD:
        texts = {"", " + ", ""};
        return true;
    case BinOp::SUBTRACT:
        texts = {"", " - ", ""};
        return true;
    case BinOp::SHIFT_LEFT:
        texts = {"", " << ", ""};
        return true;
    case BinOp::SHIFT_RIGHT:
        texts = {"", " >> ", ""};
        return true;
    case BinOp::LT:
        texts = {"", " < ", ""};
        return true;
    case BinOp::LE:
        texts = {"", " <= ", ""};
        return true;
    case BinOp::GT:
        texts = {"", " > ", ""};
        return true;
    case BinOp::GE:
        texts = {"", " >= ", ""};
        return true;
    case BinOp::EQ:
        texts = {"", " == ", ""};
        return true;
    case BinOp::IDENTICAL:
        texts = {"", " === ", ""};
        return true;
    case BinOp::NOT_IDENTICAL:
        texts = {"", " !== ", ""};
        return true;
    case BinOp::NE:
        texts = {"", " != ", ""};
        return true;
    case BinOp::BIT_AND:
        texts = {"", " & ", ""};
        return true;
    case BinOp::BIT_XOR:
        texts = {"", " ^ ", ""};
        return true;
    case BinOp::BIT_OR:
        texts = {"", " | ", ""};
        return true;
    case BinOp::BOOL_AND:
        texts = {"", " && ", ""};
        return true;
    case BinOp::BOOL_OR:
        texts = {"", " || ", ""};
        return true;
    case BinOp::ASSIGN:
        texts = {"", " = ", ""};
        return true;
    case BinOp::COMMA:
        texts = {"", ", ", ""};
        return true;
    case BinOp::SEMICOLON:
        texts = {"", "; ", ""};
        return true;
    case BinOp::WHILE:
        texts = {"while (", ") {", "}"};
        return true;
    case BinOp::DO_WHILE:
        texts = {"do {", "} while (", ")"};
        return true;
    case BinOp::CONDITIONAL:
        break;
    }
    return false;
}

// The member pointer picks which of the three texts is returned: ADD with &BinOpTexts::infix gives
// " + ". On a failed lookup the pointers in texts are still null, and building a string from one
// of them would be undefined, so the function returns before touching them.
std::string binOpText(BinOp binOp, const char* BinOpTexts::*part)
{
    BinOpTexts texts{};
    if (! binOpTexts(binOp, texts)) {
        LOG_ERROR("unexpected binOp");
        return "??";
    }
    return texts.*part;
}

// These two operators run their operands one after the other, so a `break` or return value in the
// one stops the sequence and is passed on instead of being used as an operand.
bool isListOperator(BinOp binOp)
{
    return binOp == BinOp::COMMA || binOp == BinOp::SEMICOLON;
}

// Ends a resolution with a node that must travel on (a wrapped return value or `break`) in place
// of the left operand's value.
void passOn(OMExpressionBinaryResolution& resolution, const IOMNodePtr& node, bool isReturnValue, bool isBreak)
{
    // get_yielding looks at the flags before it applies an operator and returns this very node,
    // still wrapped, so that the enclosing list or loop can recognize it in turn.
    resolution.fResolvedNode1 = node;
    resolution.fIsReturnValue = isReturnValue;
    resolution.fIsBreak = isBreak;
    resolution.fResolvedNode2 = OMStored::undefinedFactory();
}

// Ends a loop's resolution with no value.
void endsWithoutValue(OMExpressionBinaryResolution& resolution)
{
    // With both flags false, get_yielding takes the ordinary way and applies the loop's operator
    // to two undefined operands. A `break` that ended the loop is used up here and does not reach
    // an outer loop.
    resolution.fResolvedNode1 = OMStored::undefinedFactory();
    resolution.fResolvedNode2 = OMStored::undefinedFactory();
    resolution.fIsReturnValue = false;
    resolution.fIsBreak = false;
}

// After a loop's body: false when the loop ends here (an unresolved body fails it, `break` ends
// it without value, a return value travels on).
bool bodyLetsLoopGoOn(OMExpressionBinaryResolution& resolution, const IOMNodePtr& body, ScriptPhase scriptPhase,
                      bool& success)
{
    // success keeps the false it was given, so the resolution fails and get_yielding leaves a null
    // result.
    if (! body->isResolved(scriptPhase)) {
        return false;
    }
    if (body->isKeywordToken(Token::_break)) {
        endsWithoutValue(resolution);
        success = true;
        return false;
    }
    // Unlike `break`, a return value stays wrapped and is flagged, because it has to end the loops
    // and lists further out as well.
    if (body->isWrappedReturnValue()) {
        passOn(resolution, body, true, false);
        success = true;
        return false;
    }
    return true;
}

} // namespace

// Both operands are required, also for the loops, where they are condition and body. The pointer
// is assigned only after both checks, so no expression with a missing operand is handed out; the
// other methods rely on that and call their operands directly.
OMExpressionBinaryPtr OMExpressionBinary::factory(BinOp binOp, const IOMNodePtr& node1, const IOMNodePtr& node2)
{
    OMExpressionBinaryPtr retVal;
    VTL_TRY
        SANITY_CHECK(node1);
        SANITY_CHECK(node2);
        retVal = std::make_shared<OMExpressionBinary>(ConstructionKey(), binOp, node1, node2);
    VTL_CATCH
    return retVal;
}

OMExpressionBinary::~OMExpressionBinary() = default;

std::string OMExpressionBinary::binOpToPrefixStr(BinOp binOp)
{
    return binOpText(binOp, &BinOpTexts::prefix);
}

std::string OMExpressionBinary::binOpToInfixStr(BinOp binOp)
{
    return binOpText(binOp, &BinOpTexts::infix);
}

std::string OMExpressionBinary::binOpToSuffixStr(BinOp binOp)
{
    return binOpText(binOp, &BinOpTexts::suffix);
}

// Gives the value an operand stands for: undefined for `break`, the inner value for a wrapped
// return value, otherwise the value itself. The answer refers either to value or to replaced, so
// both of the caller's variables must outlive its use. For a plain value replaced is not touched
// and no shared pointer is copied. value must not be null.
const IOMNodePtr& OMExpressionBinary::operandValue(const IOMNodePtr& value, IOMNodePtr& replaced)
{
    if (value->isKeywordToken(Token::_break)) {
        replaced = OMStored::undefinedFactory();
        return replaced;
    }
    if (value->isWrappedReturnValue()) {
        replaced = value->unwrapReturnValue();
        return replaced;
    }
    return value;
}

// Decides whether an assignment binds the same node or a copy. After b = a with an Array in a,
// both names reach one Array and a change through b shows in a; with a number in a, b gets its own
// node.
bool OMExpressionBinary::isSharedOnAssignment(const IOMNode& value)
{
    switch (value.getType()) {
    case OMType::Array:
    case OMType::Map:
    case OMType::Function:
        return true;
    default:
        // An expression as a value is one that did not resolve, most often the tree's own node:
        // copied (its copy shares the expression), so that a write through the variable or the
        // element never changes the tree that a next run evaluates again.
        return false;
    }
}

// Tells the operators that merely compute a value from two operands from those with handling of
// their own: element access, assignment, lists, loops and the conditional. The default answers
// true, so a new operator with special handling has to be added to the list.
bool OMExpressionBinary::isPlainOperator() const
{
    switch (fBinOp) {
    case BinOp::INDEX:
    case BinOp::ASSIGN:
    case BinOp::COMMA:
    case BinOp::SEMICOLON:
    case BinOp::WHILE:
    case BinOp::DO_WHILE:
    case BinOp::CONDITIONAL:
        return false;
    default:
        return true;
    }
}

// Once resolved, an evaluation goes one of four ways: a write into each element that a reference
// selected, the return of a `break` or return value, an assignment, or a plain call of
// binaryOperation. An assignment can write twice, first through the left expression and then into
// the Array or Map that holds the left node. result stays null when the operands could not be
// resolved.
void OMExpressionBinary::get_yielding(const TaskPtr& task, IOMNodePtr& result, AccessType accessType,
                                      const OMScopePtr& scope, ScriptPhase scriptPhase) const
{
    // The values 1 to 4 are awaited calls, each with its finished(...) point; from 10 on come
    // steps that run without waiting. A new awaited step should stay clear of the second group.
    enum { RESOLVE = 1, REFERENCE_WRITE, LVALUE_WRITE, CONTAINER_WRITE, REFERENCE_NEXT = 10, ASSIGN, CONTAINER };
    struct LocalVariableState : public virtual OMFunctionState {
        bool success = false;
        OMExpressionBinaryResolution resolution;
        OMExpressionPtr expression;
        OMExpressionLValuePtr lValue;
        IOMNodePtr container;
        // SIZE_MAX stands for no index, as an empty key stands for no key.
        size_t index = SIZE_MAX;
        std::string key;
        bool ok = false;
        IOMNodeIteratorPtr iterator;
        IOMNodePtr element;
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
                // A scope of another type is turned into an empty Map before names are looked up
                // in it. startResolution does the same for callers that enter through
                // resolve_yielding directly, as set_yielding does.
                if (scope->getType() != OMType::Map) {
                    scope->setEmptyMap();
                }
                frame.goTo(RESOLVE);
                break;
            case RESOLVE:
                resolve_yielding(task, frame->success, accessType, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(RESOLVE);
                break;
            case OMFunctionState::finished(RESOLVE): {
                frame.done();
                if (! frame->success) {
                    break;
                }
                const OMExpressionBinaryResolution& resolution = frame->resolution;
                // Keeps an operation unfolded while one side is still an expression. takeLeft has
                // already stopped on an unresolved left operand, but takeRight makes no such test,
                // so an operation like 2 + x can get this far while parsing; its result stays
                // null.
                if (scriptPhase == ScriptPhase::PARSE &&
                    ((resolution.fResolvedNode1 && resolution.fResolvedNode1->getType() == OMType::Expression) ||
                     (resolution.fResolvedNode2 && resolution.fResolvedNode2->getType() == OMType::Expression))) {
                    break;
                }
                // The left side resolved to an Array of the selected nodes, and each of them is
                // written in turn. If a reference gives something other than an Array, the
                // assignment goes the ordinary way below.
                if (resolution.fIsReferenceAssignment && resolution.fResolvedNode1 &&
                    resolution.fResolvedNode1->getType() == OMType::Array) {
                    frame->iterator = resolution.fResolvedNode1->getNodeIterator();
                    const IOMNodeIteratorPtr& iterator = frame->iterator;
                    SANITY_CHECK(iterator);
                    frame.goTo(REFERENCE_NEXT);
                    break;
                }
                // Must come before the operator is applied: the node is a signal for the
                // surrounding statements, and binaryOperation would treat it as an operand.
                if (resolution.fIsReturnValue || resolution.fIsBreak) {
                    result = resolution.fResolvedNode1;
                    break;
                }
                if (fBinOp == BinOp::ASSIGN) {
                    frame.goTo(ASSIGN);
                    break;
                }
                // Reached by the operators other than ASSIGN, among them element access, lists
                // that ran to their end and loops that ended without value.
                IOMNodePtr retVal = OMNode::binaryOperation(fBinOp, resolution.fResolvedNode1, NodeReuse::KEEP,
                                                            resolution.fResolvedNode2, NodeReuse::KEEP, scope);
                SANITY_CHECK(retVal);
                result = retVal;
                break;
            }

            // Each element the reference selected takes the value in place.
            case REFERENCE_NEXT:
                // An empty selection ends here at once: nothing is written, and the value of the
                // assignment is still its right side.
                if (frame->iterator->atEnd()) {
                    result = frame->resolution.fResolvedNode2;
                    frame.done();
                    break;
                }
                // Kept in the frame so that a write that was suspended goes on with the same
                // element.
                frame->element = **frame->iterator;
                SANITY_CHECK(frame->element);
                frame.goTo(REFERENCE_WRITE);
                break;
            case REFERENCE_WRITE:
                frame->element->setAndAccess_yielding(task, frame->ok, frame->resolution.fResolvedNode2);
                frame.returnedFrom(REFERENCE_WRITE);
                break;
            case OMFunctionState::finished(REFERENCE_WRITE): {
                const bool success = frame->ok;
                SANITY_CHECK(success);
                // The iterator moves only after the write has completed. With three selected
                // elements the steps NEXT, WRITE and finished run three times, and the fourth NEXT
                // finds the end.
                ++(*frame->iterator);
                frame.goTo(REFERENCE_NEXT);
                break;
            }

            // Picks the first write. A left node that is no expression, or an expression that is
            // not an OMExpressionLValue, has no write of its own and goes straight to CONTAINER.
            case ASSIGN: {
                const IOMNodePtr& retVal = frame->resolution.fResolvedNode2;
                SANITY_CHECK(retVal);
                result = retVal;
                if (fNode1->getType() != OMType::Expression) {
                    frame.goTo(CONTAINER);
                    break;
                }
                frame->expression = fNode1->getExpression();
                const OMExpressionPtr& expression = frame->expression;
                SANITY_CHECK(expression);
                frame->lValue = std::dynamic_pointer_cast<OMExpressionLValue>(expression);
                frame.goTo(frame->lValue ? LVALUE_WRITE : CONTAINER);
                break;
            }
            case LVALUE_WRITE:
                frame->lValue->set_yielding(task, frame->ok, frame->resolution.fResolvedNode2, scope, scriptPhase);
                frame.returnedFrom(LVALUE_WRITE);
                break;
            case OMFunctionState::finished(LVALUE_WRITE):
                // The result is taken from the frame again after the wait. If the write failed,
                // the assignment ends with that value but the container is left alone.
                result = frame->resolution.fResolvedNode2;
                if (! frame->ok) {
                    frame.done();
                    break;
                }
                frame.goTo(CONTAINER);
                break;
            case CONTAINER: {
                // Ending is the default; a goTo below replaces it only when the left node knows
                // its container and its place in it. A left node that is the element at index 2 of
                // an Array makes that Array take the value at 2, and one held in a Map makes the
                // Map take it under its key.
                frame.done();
                const IOMNodePtr& resolvedNode1 = frame->resolution.fResolvedNode1;
                SANITY_CHECK(resolvedNode1);
                frame->container = resolvedNode1->getDataStructureParent();
                if (! frame->container) {
                    break;
                }
                if (frame->container->getType() == OMType::Array) {
                    frame->index = resolvedNode1->getDataStructureIdx();
                    if (frame->index != SIZE_MAX) {
                        frame.goTo(CONTAINER_WRITE);
                    }
                }
                else if (frame->container->getType() == OMType::Map) {
                    frame->key = resolvedNode1->getDataStructureKey();
                    if (! frame->key.empty()) {
                        frame.goTo(CONTAINER_WRITE);
                    }
                }
                break;
            }
            case CONTAINER_WRITE:
                // The container's type is asked again because this step can be entered anew after
                // a suspension; index and key come from the frame, where CONTAINER put them.
                if (frame->container->getType() == OMType::Array) {
                    frame->container->setAndAccess_yielding(task, frame->ok, frame->index,
                                                            frame->resolution.fResolvedNode2);
                }
                else {
                    frame->container->setAndAccess_yielding(task, frame->ok, frame->key,
                                                            frame->resolution.fResolvedNode2);
                }
                frame.returnedFrom(CONTAINER_WRITE);
                break;
            case OMFunctionState::finished(CONTAINER_WRITE): {
                frame.done();
                result = frame->resolution.fResolvedNode2;
                const bool success = frame->ok;
                SANITY_CHECK(success);
                break;
            }
            }
        }
    VTL_CATCH
}

namespace {

// The resume points of OMExpressionBinary::resolve_yielding.
enum { LEFT = 1, RIGHT, BODY, CONDITION, TEST = 10 };

} // namespace

// What a resolution of a binary operation keeps across its suspensions.
struct OMExpressionBinary::ResolveState : public virtual OMFunctionState {
    // GET_CREATE for the left side of an assignment at run time, otherwise what the caller asked
    // for.
    AccessType leftAccessType = AccessType::GET;
    IOMNodePtr resolvedNode1;
    IOMNodePtr resolvedNode2;
    // What takeLeft or the later evaluation of a loop's condition found in resolvedNode1; testLoop
    // reads both flags to turn the node into a plain value.
    bool isBreak1 = false;
    bool isReturnValue1 = false;
    bool isBreak2 = false;
    bool isReturnValue2 = false;
    // Set for the first pass of a do-while, whose condition has not been evaluated yet; testLoop
    // clears it.
    bool isTestSkipped = false;
    bool condition = false;
};

// Prepares a resolution and picks its first step: TEST for a do-while, LEFT for the rest. It runs
// at resume point 0 only, so the reset of the caller's resolution cannot wipe values gathered
// before a suspension.
void OMExpressionBinary::startResolution(ResumableFrame<ResolveState>& frame, AccessType accessType,
                                         const OMScopePtr& scope, ScriptPhase scriptPhase,
                                         OMExpressionBinaryResolution& resolution) const
{
    // The body runs once; the loop form gives break a place to leave to, as in the other step
    // functions below.
    do {
        SANITY_CHECK(scope);
        if (scope->getType() != OMType::Map) {
            scope->setEmptyMap();
        }
        resolution = OMExpressionBinaryResolution();
        SANITY_CHECK(fNode1);
        if (fBinOp == BinOp::DO_WHILE) {
            // Folding would run the body at parse time: a do-while always waits for run time.
            if (scriptPhase == ScriptPhase::PARSE) {
                frame.done();
                break;
            }
            // The body runs first; the condition is first evaluated after it.
            frame->isTestSkipped = true;
            frame.goTo(TEST);
            break;
        }
        frame->leftAccessType = accessType;
        // For x = 1 with no x yet, the left side has to be created before it can be written, hence
        // GET_CREATE. While parsing, the caller's access type is kept. A reference on the left is
        // also flagged, so that get_yielding writes to the selected elements and not to the Array
        // that lists them.
        if (scriptPhase == ScriptPhase::RUN && fBinOp == BinOp::ASSIGN && fNode1->isLValue()) {
            OMExpressionPtr expression1 = fNode1->getExpression();
            SANITY_CHECK(expression1);
            const OMExpressionLValueToken* token = dynamic_cast<const OMExpressionLValueToken*>(expression1.get());
            if (token && token->getToken() == Token::_reference) {
                resolution.fIsReferenceAssignment = true;
            }
            frame->leftAccessType = AccessType::GET_CREATE;
        }
        frame.goTo(LEFT);
        break;
    } while (false);
}

// Looks at the left value and chooses what follows. An unresolved one ends the resolution with
// success still false. Loops of the WHILE kind go on to the test with the value as their
// condition; the remaining operators evaluate the right operand, whatever the left value is.
void OMExpressionBinary::takeLeft(ResumableFrame<ResolveState>& frame, bool& success, ScriptPhase scriptPhase,
                                  OMExpressionBinaryResolution& resolution) const
{
    do {
        frame.done();
        const IOMNodePtr& resolvedNode1 = frame->resolvedNode1;
        SANITY_CHECK(resolvedNode1);
        if (! resolvedNode1->isResolved(scriptPhase)) {
            break;
        }
        frame->isReturnValue1 = resolvedNode1->isWrappedReturnValue();
        frame->isBreak1 = resolvedNode1->isKeywordToken(Token::_break);
        frame->condition = true;
        // In a list whose left statement returns 5, the wrapped 5 becomes the outcome and the
        // right statement is not run.
        if (isListOperator(fBinOp) && (frame->isBreak1 || frame->isReturnValue1)) {
            passOn(resolution, resolvedNode1, frame->isReturnValue1, frame->isBreak1);
            success = true;
            break;
        }
        // The body must wait for the test; sending it through RIGHT would run it once even when
        // the condition is false.
        if (fBinOp == BinOp::WHILE) {
            frame.goTo(TEST);
            break;
        }
        SANITY_CHECK(fNode2);
        frame.goTo(RIGHT);
        break;
    } while (false);
}

// Completes the resolution of an operator that is no loop. In a list a `break` or return value on
// the right is passed on as it is; elsewhere it becomes a plain operand, undefined or the
// unwrapped value, before it is stored.
void OMExpressionBinary::takeRight(ResumableFrame<ResolveState>& frame, bool& success,
                                   OMExpressionBinaryResolution& resolution) const
{
    do {
        frame.done();
        IOMNodePtr resolvedNode2 = frame->resolvedNode2;
        SANITY_CHECK(resolvedNode2);
        frame->isReturnValue2 = resolvedNode2->isWrappedReturnValue();
        frame->isBreak2 = resolvedNode2->isKeywordToken(Token::_break);
        if (isListOperator(fBinOp) && (frame->isBreak2 || frame->isReturnValue2)) {
            passOn(resolution, resolvedNode2, frame->isReturnValue2, frame->isBreak2);
            success = true;
            break;
        }
        if (frame->isBreak2) {
            resolvedNode2 = OMStored::undefinedFactory();
        }
        else if (frame->isReturnValue2) {
            resolvedNode2 = resolvedNode2->unwrapReturnValue();
        }
        SANITY_CHECK(resolvedNode2);
        // A literal of the script is never handed out itself; of the computed values only
        // containers, functions and expressions are shared, every other value is copied
        // so that two variables never change together.
        if (fBinOp == BinOp::ASSIGN && (resolvedNode2 == fNode2 || ! isSharedOnAssignment(*resolvedNode2))) {
            resolvedNode2 = resolvedNode2->clone(SIZE_MAX);
            SANITY_CHECK(resolvedNode2);
        }
        resolution.fResolvedNode1 = frame->resolvedNode1;
        resolution.fResolvedNode2 = resolvedNode2;
        resolution.fIsReturnValue = false;
        resolution.fIsBreak = false;
        success = true;
        break;
    } while (false);
}

// Decides before each pass whether the body runs. The condition comes from takeLeft for the first
// test of a while loop and from the CONDITION step for later ones. Ending without goTo(BODY) means
// a finished loop when success is true, and an unresolved one when it is false.
void OMExpressionBinary::testLoop(ResumableFrame<ResolveState>& frame, bool& success, ScriptPhase scriptPhase,
                                  OMExpressionBinaryResolution& resolution) const
{
    do {
        frame.done();
        if (frame->isTestSkipped) {
            frame->isTestSkipped = false;
            frame->condition = true;
        }
        else {
            IOMNodePtr resolvedNode1 = frame->resolvedNode1;
            // A condition is used as a plain value, so the wrapping has to come off before
            // isResolved and getAsBool look at it; `break` counts as undefined.
            if (frame->isBreak1) {
                resolvedNode1 = OMStored::undefinedFactory();
            }
            else if (frame->isReturnValue1 && resolvedNode1) {
                resolvedNode1 = resolvedNode1->unwrapReturnValue();
            }
            SANITY_CHECK(resolvedNode1);
            // A condition that cannot be decided yet (parse time) leaves the loop unfolded.
            if (! resolvedNode1->isResolved(scriptPhase)) {
                break;
            }
            frame->condition = resolvedNode1->getAsBool();
        }
        if (! frame->condition) {
            // At parse time as well, a while loop whose condition is already known to be false is
            // complete here, without its body having been touched.
            endsWithoutValue(resolution);
            success = true;
            break;
        }
        // Folding a loop that runs could run for ever while parsing: only a loop that
        // never runs folds.
        if (scriptPhase == ScriptPhase::PARSE) {
            break;
        }
        SANITY_CHECK(fNode2);
        frame.goTo(BODY);
        break;
    } while (false);
}

// Runs the steps that the helpers above choose. Most operators go through LEFT and RIGHT. A while
// loop goes LEFT, TEST and then BODY, CONDITION, TEST for each pass; a do-while enters at TEST. A
// while loop with two passes thus evaluates its condition three times, once in LEFT and twice in
// CONDITION. success is cleared on a fresh start only and turns true where an outcome has been
// stored.
void OMExpressionBinary::resolve_yielding(const TaskPtr& task, bool& success, AccessType accessType,
                                          const OMScopePtr& scope, ScriptPhase scriptPhase,
                                          OMExpressionBinaryResolution& resolution) const
{
    VTL_TRY
        ResumableFrame<ResolveState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                startResolution(frame, accessType, scope, scriptPhase, resolution);
                break;
            case LEFT:
                // KEEP_WRAPPED leaves a return value recognizable for takeLeft; unwrapped here, it
                // would look like an ordinary value and the list would go on to its next
                // statement. The right operand and the loop body are resolved the same way for the
                // same reason.
                OMNode::getResolvedNode_yielding(task, frame->resolvedNode1, frame->leftAccessType, fNode1, scope,
                                                 scriptPhase, HandleReturnValue::KEEP_WRAPPED);
                frame.returnedFrom(LEFT);
                break;
            case OMFunctionState::finished(LEFT):
                takeLeft(frame, success, scriptPhase, resolution);
                break;
            case RIGHT:
                OMNode::getResolvedNode_yielding(task, frame->resolvedNode2, accessType, fNode2, scope, scriptPhase,
                                                 HandleReturnValue::KEEP_WRAPPED);
                frame.returnedFrom(RIGHT);
                break;
            case OMFunctionState::finished(RIGHT):
                takeRight(frame, success, resolution);
                break;

            // The loops: fNode1 is the condition, fNode2 the body.
            case TEST:
                testLoop(frame, success, scriptPhase, resolution);
                break;
            case BODY:
                OMNode::getResolvedNode_yielding(task, frame->resolvedNode2, accessType, fNode2, scope, scriptPhase,
                                                 HandleReturnValue::KEEP_WRAPPED);
                frame.returnedFrom(BODY);
                break;
            case OMFunctionState::finished(BODY): {
                frame.done();
                const IOMNodePtr& resolvedNode2 = frame->resolvedNode2;
                SANITY_CHECK(resolvedNode2);
                // When the loop goes on, the value of the body is dropped; the next pass
                // overwrites it.
                if (bodyLetsLoopGoOn(resolution, resolvedNode2, scriptPhase, success)) {
                    frame.goTo(CONDITION);
                }
                break;
            }
            case CONDITION:
                // Later evaluations of the condition ask for the unwrapped value, unlike the first
                // one in LEFT.
                OMNode::getResolvedNode_yielding(task, frame->resolvedNode1, AccessType::GET_CREATE, fNode1, scope,
                                                 scriptPhase, HandleReturnValue::UNWRAP);
                frame.returnedFrom(CONDITION);
                break;
            case OMFunctionState::finished(CONDITION): {
                frame.done();
                const IOMNodePtr& resolvedNode1 = frame->resolvedNode1;
                SANITY_CHECK(resolvedNode1);
                // Both flags are written anew each time, since testLoop would otherwise apply
                // those left by the first evaluation to this value.
                frame->isReturnValue1 = resolvedNode1->isWrappedReturnValue();
                frame->isBreak1 = resolvedNode1->isKeywordToken(Token::_break);
                frame.goTo(TEST);
                break;
            }
            }
        }
    VTL_CATCH
}

// Assigns through an operation: the operator is applied to the resolved operands, and the node it
// gives takes the value in place. On success value is replaced by that node, so the caller goes on
// with what was written and not with what it passed in. On failure value stays as it was.
void OMExpressionBinary::set_yielding(const TaskPtr& task, bool& success, IOMNodePtr& value, const OMScopePtr& scope,
                                      ScriptPhase scriptPhase)
{
    struct LocalVariableState : public virtual OMFunctionState {
        OMExpressionBinaryResolution resolution;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case 0:
                frame.goTo(1);
                break;
            case 1:
                resolve_yielding(task, success, AccessType::GET_CREATE, scope, scriptPhase, frame->resolution);
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1): {
                frame.done();
                if (! success) {
                    break;
                }
                // resolve_yielding has just set success to true for the operands alone; it is
                // taken back until the write is done, so that a failed check below is not reported
                // as a successful assignment.
                success = false;
                SANITY_CHECK(value);
                IOMNodePtr lValue = OMNode::binaryOperation(fBinOp, frame->resolution.fResolvedNode1, NodeReuse::KEEP,
                                                            frame->resolution.fResolvedNode2, NodeReuse::KEEP, scope);
                SANITY_CHECK(lValue);
                // The write itself happens inside the check, so removing the check would remove
                // the assignment.
                SANITY_CHECK(lValue->set(*value));
                value = lValue;
                success = true;
                break;
            }
            }
        }
    VTL_CATCH
}

// Collects the names assigned in an unbroken run of assignments. inLocalSequence is the caller's
// flag and carries over between expressions: with a = 1, b = 2, a + b, c = 3 scanned in turn under
// one flag, a and b are added, the sum clears the flag, and c is left out. The return value is
// true in all of these cases.
bool OMExpressionBinary::scanForLocalVariables(const FunctionSignaturePtr& functionSignature,
                                               bool& inLocalSequence) const
{
    bool retVal = true;
    VTL_TRY
        if (fBinOp != BinOp::ASSIGN) {
            inLocalSequence = false;
            break;
        }
        if (! inLocalSequence) {
            break;
        }
        SANITY_CHECK(functionSignature);
        SANITY_CHECK(fNode1);
        const std::string identifier = fNode1->getAsIdentifier();
        // A left side that is no plain name gives an empty identifier; it adds nothing but does
        // not end the run either.
        if (! identifier.empty()) {
            functionSignature->addLocalVariable(identifier);
        }
    VTL_CATCH
    return retVal;
}

// Joins the operator's three texts with the operands' own. A do-while with the condition x < 3 and
// the body x = x + 1 prints as do {x = x + 1} while (x < 3); without the swap below, condition and
// body would change places.
std::string OMExpressionBinary::toString() const
{
    std::string retVal;
    VTL_TRY
        SANITY_CHECK(fNode1);
        SANITY_CHECK(fNode2);
        // The do-while prints its body (fNode2) first.
        const IOMNodePtr& first = fBinOp == BinOp::DO_WHILE ? fNode2 : fNode1;
        const IOMNodePtr& second = fBinOp == BinOp::DO_WHILE ? fNode1 : fNode2;
        retVal = binOpToPrefixStr(fBinOp) + first->toString() + binOpToInfixStr(fBinOp) + second->toString() +
                 binOpToSuffixStr(fBinOp);
    VTL_CATCH
    return retVal;
}

// Kept after the first call, with 0 standing for not computed yet, so the operands must not change
// afterwards. Equal expressions must give equal hashes, so only what operator== compares goes in:
// the operator and the two operands.
size_t OMExpressionBinary::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(fNode1);
        SANITY_CHECK(fNode2);
        if (fHashValue == 0) {
            const uint64_t h1 = fNode1->hash();
            const uint64_t h2 = fNode2->hash();
            const uint64_t binOp = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(fBinOp)));
            // The operands get different factors so that their order counts. With operator number
            // 3 and operand hashes 10 and 20 the sum is 30 + 100 + 1123999 = 1124129; swapped it
            // is 60 + 50 + 1123999 = 1124109. The arithmetic is unsigned, so an overflow wraps.
            fHashValue = static_cast<size_t>(h1 * binOp + h2 * (binOp + 2) + 1123999u);
        }
        retVal = fHashValue;
    VTL_CATCH
    return retVal;
}

// Compares the structure and not the computed value: 1 + 2 and 2 + 1 differ because the operands
// are compared side by side. The cheap tests of type and operator come first and spare the walk
// down the operands.
bool OMExpressionBinary::operator==(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        if (other.getExpressionType() != EXPRESSION_TYPE_BINARY) {
            break;
        }
        const OMExpressionBinary* otherBinary = dynamic_cast<const OMExpressionBinary*>(&other);
        SANITY_CHECK(otherBinary);
        if (fBinOp != otherBinary->fBinOp) {
            break;
        }
        SANITY_CHECK(fNode1 && fNode2 && otherBinary->fNode1 && otherBinary->fNode2);
        retVal = ! fNode1->cmpOp_NE(*otherBinary->fNode1, NodeReuse::KEEP) &&
                 ! fNode2->cmpOp_NE(*otherBinary->fNode2, NodeReuse::KEEP);
    VTL_CATCH
    return retVal;
}

// Orders by expression type, then operator number, then left operand, then right operand, each
// deciding only when those before it are equal.
bool OMExpressionBinary::operator<(const OMExpression& other) const
{
    bool retVal = false;
    VTL_TRY
        const int otherType = other.getExpressionType();
        if (otherType != EXPRESSION_TYPE_BINARY) {
            retVal = otherType > EXPRESSION_TYPE_BINARY;
            break;
        }
        const OMExpressionBinary* otherBinary = dynamic_cast<const OMExpressionBinary*>(&other);
        SANITY_CHECK(otherBinary);
        if (fBinOp != otherBinary->fBinOp) {
            retVal = static_cast<int32_t>(fBinOp) < static_cast<int32_t>(otherBinary->fBinOp);
            break;
        }
        SANITY_CHECK(fNode1 && fNode2 && otherBinary->fNode1 && otherBinary->fNode2);
        if (fNode1->cmpOp_LT(*otherBinary->fNode1, NodeReuse::KEEP)) {
            retVal = true;
            break;
        }
        // Neither less nor greater means that the left operands are equal, and only then may the
        // right ones decide. For the operands 1, 5 against 1, 7 the right side gives true; for 2,
        // 0 against 1, 9 this test ends with false, although 0 is less than 9.
        if (fNode1->cmpOp_GT(*otherBinary->fNode1, NodeReuse::KEEP)) {
            break;
        }
        retVal = fNode2->cmpOp_LT(*otherBinary->fNode2, NodeReuse::KEEP);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
