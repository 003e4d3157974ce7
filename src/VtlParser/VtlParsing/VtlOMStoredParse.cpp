// The script parser of OMStored: a resumable state machine that reads one character per step,
// collects the operands and operators of an expression flat and folds them by precedence at the
// end. Nested constructs are nested parses on fresh nodes. To keep the C++ stack small at every
// nesting level (a resumed parse re-makes the whole chain of nested calls), the body of the
// function only reads characters and makes the calls; the states are handled in the helpers
// (below and in the files beside this one), which ask for a call by filling in the frame.

#include <set>
#include <string>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionSequence.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionTernary.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlParser/VtlParsing/VtlOMStoredParseMachine.h"

namespace Vtl {

namespace ParseMachine {

// ---------------------------------------------------------------------------------------------
// The dispatch of one character, and the continuation after a call.

Action dispatch(ParseFrame& f, const InputStreamPtr& stream)
{
    // f.ch is looked at but not yet consumed: a state that uses the character calls
    // stream->advance(), and one that does not leaves it to be read again, so a state can change
    // f.state and let the next state see the same character.
    const int state = f.state;
    // The value -2 must be tested before any state helper runs, since it is no character. In
    // S_TRAILING the expression is already complete, so finishing here loses nothing.
    if (f.ch == -2) {
        // Nothing yet: wait for it, except after a statement, whose end must not wait for more.
        return state == S_TRAILING ? finishLoop(f) : Action::READ;
    }
    // Outside strings, quoted keys, heredoc bodies, trailing blanks and comments, a slash may open
    // a comment, so it goes to the comment states first. A set isSlashChecked lets the slash
    // through to the state's own helper instead. The range test needs the comment states to stay
    // contiguous in the enumeration, from S_COMMENT_START to S_BLOCK_COMMENT_STAR; a new comment
    // state has to lie between them.
    if (f.ch == '/' && !f.isSlashChecked && state != S_TRAILING && state != S_MAP_KEY_DQ &&
        state != S_MAP_KEY_DQ_ESC && state != S_MAP_KEY_SQ && state != S_MAP_KEY_SQ_ESC &&
        state != S_HEREDOC_BODY && state != S_STRING_DQ && state != S_STRING_DQ_ESC && state != S_STRING_SQ &&
        state != S_STRING_SQ_ESC && (state < S_COMMENT_START || state > S_BLOCK_COMMENT_STAR)) {
        // The interrupted state is kept so that it can be taken up again. In "a / b" the slash
        // arrives in S_OPERATOR, so savedState becomes S_OPERATOR and the character after the
        // slash is the one that S_COMMENT_START sees.
        f.savedState = state;
        f.state = S_COMMENT_START;
        stream->advance();
        return Action::READ;
    }
    // The permission to skip the comment check holds for one character; left set, it would hide
    // the start of a later comment.
    f.isSlashChecked = false;
    switch (state) {
    case S_OPERAND:
        return operandPosition(f, stream);
    case S_PREFIX_PLUS:
    case S_PREFIX_MINUS:
        return prefixState(f, stream);
    case S_IDENTIFIER:
        return identifierState(f, stream);
    case S_NAME:
        return nameState(f, stream);
    case S_ARG:
    case S_ARG_AFTER:
    case S_ARGS_DONE:
        return argumentState(f, stream);
    case S_MEMBER:
    case S_MEMBER_NAME:
    case S_INDEX:
    case S_INDEX_CLOSE:
    case S_PAREN_CLOSE:
        return memberState(f, stream);
    case S_OPERATOR:
        return operatorPosition(f, stream);
    case S_OP_EQ:
    case S_OP_EQEQ:
    case S_OP_GT:
    case S_OP_LT:
    case S_OP_NOT:
    case S_OP_NE:
    case S_OP_AMP:
    case S_OP_BAR:
    case S_OP_PLUS:
    case S_OP_MINUS:
    case S_OP_ASSIGNABLE:
        return operatorCompletion(f, stream);
    case S_TERNARY:
        return ternaryState(f, stream);
    case S_STRING_DQ:
    case S_STRING_DQ_ESC:
    case S_STRING_SQ:
    case S_STRING_SQ_ESC:
        return stringState(f, stream);
    case S_HEREDOC_LT:
    case S_HEREDOC_NAME_START:
    case S_HEREDOC_NAME:
    case S_HEREDOC_HEADER:
    case S_HEREDOC_CR:
    case S_HEREDOC_BODY:
        return hereDocState(f, stream);
    case S_ARRAY_ELEMENT:
    case S_ARRAY_AFTER:
        return arrayState(f, stream);
    case S_BRACE:
    case S_BRACE_FIRST:
    case S_BLOCK:
        return braceState(f, stream);
    case S_MAP_VALUE:
    case S_MAP_AFTER_VALUE:
    case S_MAP_KEY:
    case S_MAP_KEY_WRITTEN:
    case S_MAP_COLON:
    case S_MAP_KEY_DQ:
    case S_MAP_KEY_DQ_ESC:
    case S_MAP_KEY_SQ:
    case S_MAP_KEY_SQ_ESC:
        return mapState(f, stream);
    case S_COMMENT_START:
    case S_LINE_COMMENT:
    case S_BLOCK_COMMENT:
    case S_BLOCK_COMMENT_STAR:
        return commentState(f, stream);
    case S_IF:
    case S_IF_BODY:
    case S_WHILE:
    case S_WHILE_BODY:
        return conditionalStatementState(f, stream);
    case S_DO:
        return doState(f, stream);
    case S_FOR:
    case S_FOR_INIT:
    case S_FOR_CONDITION:
    case S_FOR_ITERATION:
    case S_FOR_BODY:
        return forState(f, stream);
    case S_FUNCTION:
    case S_FUNCTION_NAME:
    case S_FUNCTION_PARAMS:
    case S_PARAM:
    case S_PARAM_AFTER:
    case S_FUNCTION_OPEN:
    case S_FUNCTION_BODY:
        return functionState(f, stream);
    // Blanks after a complete expression are consumed, and the first other character stays in the
    // stream for whoever reads next.
    case S_TRAILING:
        if (isBlank(f.ch)) {
            stream->advance();
            return Action::READ;
        }
        return finishLoop(f);
    default:
        LOG_ERROR("unexpected state in switch");
        return Action::READ;
    }
}

// After a state helper: END and ERROR leave the loop.
Action next(ParseFrame& f, const InputStreamPtr& stream)
{
    // S_END becomes isEnd, which the last step of the parse tests together with foldSuccess.
    // Trailing blanks are taken only when the parse need not stop at the end of the line and input
    // is left; otherwise the loop finishes at once.
    if (f.state == S_END) {
        f.isEnd = true;
        if (!f.stopAtEndOfLine && !stream->atEOF()) {
            f.state = S_TRAILING;
            return Action::READ;
        }
        return finishLoop(f);
    }
    // isEnd is cleared so that the last step can tell a failed read from an expression that was
    // read completely but could not be folded.
    if (f.state == S_ERROR) {
        f.isEnd = false;
        return finishLoop(f);
    }
    return Action::READ;
}

// A continuation that no call asks for.
Action unexpectedContinuation(ParseFrame& f)
{
    LOG_ERROR("unexpected continuation");
    // READ does not read on here: the caller passes a READ through next(), which sees S_ERROR and
    // leaves the loop.
    f.state = S_ERROR;
    return Action::READ;
}

// After the nested parse of an operand: a parenthesized one, an argument, an index, a number, the
// parts of a ternary operation, a return value.
Action afterNestedOperand(ParseFrame& f, bool ok)
{
    switch (f.cont) {
    // The operand stays in f.operand while S_PAREN_CLOSE looks for the closing parenthesis; it is
    // not pushed yet.
    case Cont::PAREN:
        if (!ok) {
            return fail(f, "parenthesized subexpression parse failed");
        }
        f.state = S_PAREN_CLOSE;
        return Action::READ;
    case Cont::ARGUMENT:
        if (!ok) {
            return fail(f, "argument parse failed");
        }
        // The argument now belongs to the list, and f.operand is released so that the next
        // argument cannot be parsed into the same node.
        f.argumentList->push_back(f.operand);
        f.operand = nullptr;
        f.state = S_ARG_AFTER;
        return Action::READ;
    // The type of the parsed index picks the kind of access: a[3] is bound to a position, a["x"]
    // to a name, and a[i] keeps the index expression itself in the node. The new node wraps the
    // previous primary, so a[1][2] is an access on top of a[1], and each index makes the tree
    // deeper. That is why isLinked has the last word.
    case Cont::INDEX: {
        if (!ok) {
            f.operand->setError();
            return fail(f, "parse error in index value");
        }
        OMExpressionLValuePtr node;
        if (f.operand->getType() == OMType::Int) {
            // The sign is tested before the cast to size_t, which would turn -1 into the largest
            // position there is.
            if (f.operand->getInt() < 0) {
                return fail(f, "negative index value");
            }
            node = OMExpressionLValue::factory(f.primary, (size_t)f.operand->getInt(), f.argumentList);
        } else if (f.operand->getType() == OMType::String) {
            node = OMExpressionLValue::factory(f.primary, f.operand->getString(), f.argumentList);
        } else {
            node = OMExpressionLValue::factory(f.primary, f.operand, f.argumentList);
        }
        f.primary = OMStored::factory(OMExpressionPtr(node));
        f.operand = nullptr;
        f.state = S_INDEX_CLOSE;
        return isLinked(f) ? Action::READ : failTooDeep(f);
    }
    case Cont::NUMBER:
        // The flag is cleared before the outcome is looked at, so that neither a good nor a bad
        // number passes its sign on to the next one.
        f.isNegativeLiteral = false;
        if (!ok) {
            return fail(f, "number parse failed");
        }
        return push(f, f.operand, S_OPERATOR);
    // The parts of a ternary arrive in order: the first value in operand2, the colon, then the
    // second value in operand3. The colon is a scan and not a nested parse, but it reports through
    // the same subSuccess and so comes back to this switch.
    case Cont::TERNARY_FIRST:
        if (!ok) {
            return fail(f, "invalid first value");
        }
        return scan(f, Call::PARSE_CHARS, ":", Cont::TERNARY_COLON);
    case Cont::TERNARY_COLON:
        if (!ok) {
            return fail(f, "missing : in ?:");
        }
        f.operand3 = OMStored::undefinedFactory();
        return nested(f, f.operand3, ParseType::ITEM, Cont::TERNARY_SECOND);
    case Cont::TERNARY_SECOND:
        if (!ok) {
            return fail(f, "invalid second value");
        }
        // An empty node takes the place of the condition. The built ternary is pushed like any
        // operand, and afterCall then adds CONDITIONAL as the operator that joins it to what
        // stands on its left: for c ? 1 : 2 the flat lists hold c, CONDITIONAL and the node with 1
        // and 2.
        f.operand = OMStored::undefinedFactory();
        return buildTernary(f, TernOp::CONDITIONAL, f.operand, f.operand2, f.operand3, Cont::TERNARY_BUILT);
    case Cont::RETURN_VALUE:
        if (!ok) {
            f.operand->setError();
            return fail(f, "parse error in return value");
        }
        OMStored::markCodeLiteral(f.operand);
        // S_END makes a return value close the expression: no operator can follow it.
        return push(f, f.operand->wrapReturnValue(), S_END);
    default:
        return unexpectedContinuation(f);
    }
}

// After the nested parse of an element of a literal form: an array's element, the first item in
// braces, a map's value, a block's item.
Action afterNestedElement(ParseFrame& f, const InputStreamPtr& stream, bool ok)
{
    switch (f.cont) {
    case Cont::ARRAY_ELEMENT:
        if (!ok) {
            f.element->setError();
            return fail(f, "parse error in array");
        }
        // The array may refuse an element, and then the whole literal fails rather than losing the
        // element silently.
        if (!f.structure->push(f.element)) {
            return fail(f, nullptr); // the refusal said why
        }
        f.element = nullptr;
        f.state = S_ARRAY_AFTER;
        return Action::READ;
    case Cont::BRACE_FIRST:
        // The first item in braces is parsed as a trial. On success it is put aside in firstItem,
        // and S_BRACE_FIRST goes on from the character after it. A failure here is no error yet,
        // because the text may still be readable as a map.
        if (ok) {
            f.firstItem = f.operand;
            f.operand = nullptr;
            f.state = S_BRACE_FIRST;
            return Action::READ;
        }
        // Not an item: the braces are a map with written keys; read them again from the brace.
        f.structure = OMStored::mapFactory();
        // savedPosition has to be still in the stream's buffer for this, which is why the buffer
        // is discarded only after an outermost parse.
        if (!rewind(stream, f.savedPosition)) {
            return fail(f, "cannot read the map again");
        }
        f.state = S_MAP_KEY;
        return Action::READ;
    case Cont::MAP_VALUE:
        if (!ok) {
            f.element->setError();
            return fail(f, "parse error in object");
        }
        // A repeated key keeps its last value.
        if (f.structure->getMap()->count(f.key) == 0 && !OMStored::hasRoomForElement(f.structure->getSize())) {
            return fail(f, nullptr); // the refusal said why
        }
        (*f.structure->getMap())[f.key] = f.element;
        OMStored::noteMemberStored(f.element);
        // The key is emptied so that the next one does not continue the text of this one.
        f.key.clear();
        f.element = nullptr;
        f.state = S_MAP_AFTER_VALUE;
        return Action::READ;
    case Cont::BLOCK_ITEM:
        if (!ok) {
            return fail(f, "invalid expression in sequence");
        }
        // An item without a value, as between two semicolons, is not joined to the block; it is
        // only remembered in lastItemEmpty.
        if (f.element->getType() == OMType::Undefined) {
            // An empty item that read nothing (a stray ')' or ']') would be read again for ever.
            if (stream->getPos() == f.savedPosition) {
                return fail(f, "unexpected character in block");
            }
            f.lastItemEmpty = true;
            f.state = S_BLOCK;
            return Action::READ;
        }
        f.lastItemEmpty = false;
        // The element joins what the block holds so far, and BLOCK_ITEM_JOINED then puts the
        // result back into f.block. The block thus grows by one build per item.
        return buildBinary(f, f.separator, f.block, f.element, Cont::BLOCK_ITEM_JOINED);
    default:
        return unexpectedContinuation(f);
    }
}

// After a nested parse inside a statement form: the parts of if, while, do-while and for, a
// parameter, a function's first statement.
Action afterNestedStatement(ParseFrame& f, const InputStreamPtr& stream, bool ok)
{
    switch (f.cont) {
    // if and while share this path: both have a condition and a first branch. Both branch nodes
    // are made here, so an if without an else has an empty elseBranch to hand to the builder and
    // not a null one.
    case Cont::IF_CONDITION:
        if (!ok) {
            return fail(f, "invalid expression in condition");
        }
        f.thenBranch = OMStored::undefinedFactory();
        f.elseBranch = OMStored::undefinedFactory();
        return nested(f, f.thenBranch, ParseType::BRANCH, Cont::IF_THEN);
    case Cont::IF_THEN:
        if (!ok) {
            return fail(f, "invalid expression");
        }
        // The state tells the two statements apart, because the continuation is the same:
        // S_IF_BODY goes on to look for else, and otherwise the branch just read is the body of a
        // while.
        if (f.state == S_IF_BODY) {
            return scan(f, Call::PARSE_KEYWORD, "else", Cont::IF_ELSE_KEYWORD);
        }
        return buildBinary(f, BinOp::WHILE, f.condition, f.thenBranch, Cont::WHILE_BUILT);
    case Cont::IF_ELSE_KEYWORD:
        // A missing else is not an error: the scan's failure just means that the if is built with
        // the empty branch.
        if (ok) {
            return nested(f, f.elseBranch, ParseType::BRANCH, Cont::IF_ELSE);
        }
        return buildTernary(f, TernOp::IF_ELSE, f.condition, f.thenBranch, f.elseBranch, Cont::IF_BUILT);
    case Cont::IF_ELSE:
        if (!ok) {
            return fail(f, "invalid expression");
        }
        return buildTernary(f, TernOp::IF_ELSE, f.condition, f.thenBranch, f.elseBranch, Cont::IF_BUILT);
    case Cont::DO_BODY:
        if (!ok) {
            return fail(f, "invalid body in do-while");
        }
        return scan(f, Call::PARSE_KEYWORD, "while", Cont::DO_KEYWORD);
    case Cont::DO_KEYWORD:
        if (!ok) {
            return fail(f, "missing while");
        }
        f.condition = OMStored::undefinedFactory();
        return nested(f, f.condition, ParseType::ITEM, Cont::DO_CONDITION);
    case Cont::DO_CONDITION:
        if (!ok) {
            return fail(f, "invalid condition in do-while");
        }
        // The body was read first but is passed second, in the same order of operands as for
        // WHILE.
        return buildBinary(f, BinOp::DO_WHILE, f.condition, f.body, Cont::DO_BUILT);
    // The three parts in the head of a for share this continuation, and f.state says which one has
    // just been read. It must keep its old value until the tests below are done, and then moves
    // from initialization to condition, iteration and body.
    case Cont::FOR_PART:
        if (!ok) {
            return fail(f, f.state == S_FOR_INIT        ? "invalid initialization in for"
                           : f.state == S_FOR_CONDITION ? "invalid condition in for"
                                                        : "invalid iteration in for");
        }
        // The character that ended the part.
        stream->advance();
        // A missing condition counts as true, so for (;;) becomes a loop with a constant condition
        // rather than one without any.
        if (f.state == S_FOR_CONDITION && f.condition->getType() == OMType::Undefined) {
            f.condition->set(true);
        }
        f.state = f.state == S_FOR_INIT ? S_FOR_CONDITION : f.state == S_FOR_CONDITION ? S_FOR_ITERATION : S_FOR_BODY;
        return Action::READ;
    case Cont::FOR_BODY:
        if (!ok) {
            return fail(f, "invalid expression in 'for' body");
        }
        // A for is rewritten as a while: for (i = 0; i < 3; i++) f(i) turns into i = 0 followed by
        // a while on i < 3 whose body is f(i); i++. With an empty body the iteration becomes the
        // body, and with an empty iteration the body stays as it is.
        if (f.iteration->getType() != OMType::Undefined) {
            if (f.body->getType() == OMType::Undefined) {
                f.body = f.iteration;
            } else {
                return buildBinary(f, BinOp::SEMICOLON, f.body, f.iteration, Cont::FOR_BODY_JOINED);
            }
        }
        return buildBinary(f, BinOp::WHILE, f.condition, f.body, Cont::FOR_LOOP_BUILT);
    case Cont::PARAMETER: {
        if (!ok) {
            return fail(f, "cannot parse parameter");
        }
        // A parameter is parsed as an ordinary operand and then asked for its identifier; an empty
        // answer is refused, so no nameless parameter gets into the signature.
        const std::string name = f.operand->getAsIdentifier();
        if (name.empty()) {
            return fail(f, "empty parameter name");
        }
        f.functionSignature->addParameter(name);
        f.operand = nullptr;
        f.state = S_PARAM_AFTER;
        return Action::READ;
    }
    case Cont::FUNCTION_FIRST_STATEMENT:
        if (!ok) {
            return fail(f, "invalid scope");
        }
        // From here the function's remaining statements are read by the same states as those of a
        // block.
        f.state = S_BLOCK;
        return Action::READ;
    default:
        return unexpectedContinuation(f);
    }
}

Action afterNested(ParseFrame& f, const InputStreamPtr& stream)
{
    // Nested parses and scans both leave their outcome in subSuccess. A continuation must be
    // listed here and in the helper it is sent to: missing in either place, it ends in
    // unexpectedContinuation and fails the parse.
    const bool ok = f.subSuccess;
    switch (f.cont) {
    case Cont::PAREN:
    case Cont::ARGUMENT:
    case Cont::INDEX:
    case Cont::NUMBER:
    case Cont::TERNARY_FIRST:
    case Cont::TERNARY_COLON:
    case Cont::TERNARY_SECOND:
    case Cont::RETURN_VALUE:
        return afterNestedOperand(f, ok);
    case Cont::ARRAY_ELEMENT:
    case Cont::BRACE_FIRST:
    case Cont::MAP_VALUE:
    case Cont::BLOCK_ITEM:
        return afterNestedElement(f, stream, ok);
    case Cont::IF_CONDITION:
    case Cont::IF_THEN:
    case Cont::IF_ELSE_KEYWORD:
    case Cont::IF_ELSE:
    case Cont::DO_BODY:
    case Cont::DO_KEYWORD:
    case Cont::DO_CONDITION:
    case Cont::FOR_PART:
    case Cont::FOR_BODY:
    case Cont::PARAMETER:
    case Cont::FUNCTION_FIRST_STATEMENT:
        return afterNestedStatement(f, stream, ok);
    default:
        return unexpectedContinuation(f);
    }
}

// The lines of a block's statements, on the sequence that joins them: the place of a script
// error of a function that runs apart from its script's text.
static void noteStatementLines(const ParseFrame& f, const IOMNodePtr& block)
{
    const auto sequence = std::dynamic_pointer_cast<OMExpressionSequence>(block->getExpression());
    // Anything but a sequence of at least two statements joined with semicolons is left alone,
    // because there is no element to put a line on.
    if (!sequence || sequence->getBinOp() != BinOp::SEMICOLON || sequence->getNodeCount() < 2) {
        return;
    }
    const size_t count = sequence->getNodeCount();
    sequence->setElementLine(count - 1, f.itemLine);
    if (count == 2) {
        sequence->setElementLine(0, f.firstItemLine);
    }
}

// After a builder: the result is in f.result.
Action afterBuilder(ParseFrame& f, const InputStreamPtr& stream)
{
    // The result is taken out of the frame at once, so that the next builder's outcome cannot be
    // confused with this one. A null result means that the build failed.
    IOMNodePtr result = f.result;
    f.result = nullptr;
    switch (f.cont) {
    case Cont::TERNARY_BUILT:
        if (!result) {
            return fail(f, "failed to register ternary operation");
        }
        f.operand2 = nullptr;
        f.operand3 = nullptr;
        // This push is filled in by hand because it needs its own continuation: TERNARY_PUSHED is
        // what makes afterCall add the CONDITIONAL operator.
        f.nextState = S_OPERATOR;
        f.operand = result;
        f.call = Call::PUSH;
        f.cont = Cont::TERNARY_PUSHED;
        return Action::CALL;
    case Cont::KEYWORD_BUILT:
        if (!result) {
            return fail(f, "failed to register keyword operation");
        }
        // In parse types 0, 6 and 11 more may follow a var, so its push is marked with a negative
        // next state. In the others the declaration ends the expression. The mark works only as
        // long as S_OPERAND is not zero, since it could not be told from the plain state
        // otherwise.
        if (f.callToken == Token::_var) {
            const int parseType = (int)f.parseType;
            if (parseType == 0 || parseType == 6 || parseType == 11) {
                f.operand = result;
                f.call = Call::PUSH;
                f.cont = Cont::PUSHED;
                f.nextState = -S_OPERAND; // a declaration: joined with ; to what follows
                return Action::CALL;
            }
            return push(f, result, S_END);
        }
        return push(f, result, S_OPERAND);
    case Cont::BLOCK_ITEM_JOINED:
        if (!result) {
            return fail(f, "failed to register binary operation");
        }
        noteStatementLines(f, result);
        f.block = result;
        f.element = nullptr;
        f.state = S_BLOCK;
        return Action::READ;
    case Cont::BLOCK_CLOSED:
        if (!result) {
            return fail(f, "failed to register binary operation");
        }
        f.block = result;
        // The joined block must be in f.block before closeBlock runs, as the result is not passed
        // to it.
        return closeBlock(f, stream);
    case Cont::IF_BUILT:
        if (!result) {
            return fail(f, "failed to register ternary operation");
        }
        return push(f, result, S_END);
    case Cont::WHILE_BUILT:
        if (!result) {
            return fail(f, "failed to register binary operation");
        }
        return push(f, result, S_END);
    case Cont::DO_BUILT:
        if (!result) {
            return fail(f, "failed to parse do-while");
        }
        return push(f, result, S_END);
    case Cont::FOR_BODY_JOINED:
        if (!result) {
            return fail(f, "failed to register binary operation");
        }
        f.body = result;
        return buildBinary(f, BinOp::WHILE, f.condition, f.body, Cont::FOR_LOOP_BUILT);
    case Cont::FOR_LOOP_BUILT:
        if (!result) {
            return fail(f, "failed to register binary operation");
        }
        // The builder may answer with an undefined node, and then just the initialization is left
        // of the statement. A loop without an initialization is pushed alone; with both, the
        // initialization is put in front with a semicolon.
        if (result->getType() == OMType::Undefined) {
            return push(f, f.init, S_END);
        }
        if (f.init->getType() == OMType::Undefined) {
            return push(f, result, S_END);
        }
        return buildBinary(f, BinOp::SEMICOLON, f.init, result, Cont::FOR_INIT_JOINED);
    case Cont::FOR_INIT_JOINED:
        if (!result) {
            return fail(f, "failed to register binary operation");
        }
        return push(f, result, S_END);
    // One step of the fold: the result becomes the accumulator for the next operator. A null or an
    // Error is not reported with fail() but noted in passSuccess, and the walk goes on to foldStep
    // either way.
    case Cont::FOLD_BUILT:
        f.acc = result;
        f.accDepth = f.builtDepth;
        f.passSuccess = result && result->getType() != OMType::Error;
        ++f.walkIdx;
        return foldStep(f);
    default:
        LOG_ERROR("unexpected continuation");
        f.state = S_ERROR;
        return Action::READ;
    }
}

Action afterCall(ParseFrame& f, const InputStreamPtr& stream, OMStored& self, bool& parseSuccess)
{
    // The request is copied and wiped before it is handled, because the code below writes the next
    // request into the same fields; wiping them afterwards would erase it. It also drops the
    // frame's references to the nodes of the finished call.
    const Call call = f.call;
    f.call = Call::NONE;
    f.callA = nullptr;
    f.callB = nullptr;
    f.callC = nullptr;
    f.callTarget = nullptr;
    switch (call) {
    case Call::PUSH:
        f.operand = nullptr;
        if (!f.pushSuccess) {
            return fail(f, "failed to push to operand task");
        }
        // operandDepths gets one entry for each operand pushed, so the two lists keep the same
        // order. The entry counts the prefix operators on top of the operand: 2 of them over an
        // operand of depth 1 give 3. Both counters then start from zero for the next operand.
        f.operandDepths.push_back(f.prefixDepth + f.depth);
        f.prefixDepth = 0;
        f.depth = 0;
        // The ternary's operator goes in after its right operand. The lists are flat and kept
        // apart, so this order does no harm, and the parse goes on in S_OPERATOR as after any
        // operand.
        if (f.cont == Cont::TERNARY_PUSHED) {
            pushBinOp(f, BinOp::CONDITIONAL);
            f.state = S_OPERATOR;
            return Action::READ;
        }
        if (f.nextState == -S_OPERAND) {
            // var: the character that ended the word is consumed.
            pushBinOp(f, BinOp::SEMICOLON);
            stream->advance();
            f.state = S_OPERAND;
            return Action::READ;
        }
        f.state = f.nextState;
        return Action::READ;
    case Call::BINARY:
    case Call::TERNARY:
    case Call::KEYWORD:
        return afterBuilder(f, stream);
    case Call::SET_AND_ACCESS:
        if (f.cont == Cont::COMPOUND_COPIED) {
            // The copy of the target is as deep as the target.
            f.depth = f.operandDepths.empty() ? 0 : f.operandDepths.back();
            return push(f, f.operand, S_OPERAND);
        }
        // Cont::STORED: the value is in the node parsed into.
        f.isStored = true;
        if (!isStoreSuccessful(f.subSuccess)) {
            return Action::DONE;
        }
        // An Error value is cleared and the parse counts as failed. The assignment further down is
        // the one place where a parse reports success, so any way out that does not pass through
        // the store leaves it false.
        if (self.getType() == OMType::Error) {
            self.setUndefined();
            return Action::DONE;
        }
        parseSuccess = true;
        return Action::DONE;
    case Call::NESTED_PARSE:
        // The operand is as deep as its deepest part.
        if (f.subReachedLevel == TOO_DEEP) {
            // The nested parse has already found the tree too deep. The mark is handed on, and
            // this parse will in turn return TOO_DEEP to the one around it.
            f.isTooDeepTold = true;
        } else if (f.subReachedLevel > f.treeLevel + f.prefixDepth) {
            // Levels are counted from the root of the tree, depths from this operand. With
            // treeLevel 5, one prefix operator and a reached level of 9, the operand is 9 - 5 - 1
            // = 3 deep. The maximum is taken because one operand can have several nested parts,
            // and the condition above keeps the unsigned difference from wrapping.
            f.depth = std::max(f.depth, f.subReachedLevel - f.treeLevel - f.prefixDepth);
            isTooDeep(f, f.prefixDepth + f.depth);
        }
        return afterNested(f, stream);
    // A scan for characters, a keyword or a number adds no level to the tree, so the depth is left
    // as it is.
    case Call::NONE:
    case Call::PARSE_CHARS:
    case Call::PARSE_KEYWORD:
    case Call::PARSE_NUM:
    default:
        return afterNested(f, stream);
    }
}

} // namespace ParseMachine

using namespace ParseMachine;

// The body reads the characters and makes the calls; everything else is in the helpers above, so
// that this frame, which lies on the C++ stack once per nesting level, stays small.
void OMStored::parseExpression_yielding(const TaskPtr& task, bool& success, const InputStreamPtr& stream,
                                        size_t nestLevel, ParseType parseType, size_t treeLevel,
                                        size_t* reachedTreeLevel)
{
    // Where a resumed parse goes on. READ and CALL each have a second resume point, finished(READ)
    // and finished(CALL), for the time after the call has returned.
    enum Step { START = 0, READ = 1, CALL = 2 };
    VTL_TRY
        ResumableFrame<ParseFrame> frame(task);
        // success is reset on the first entry only; the function is entered again on every resume,
        // with its state in the frame.
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            Action action = Action::DONE;
            ParseFrame& f = *frame;
            switch (frame.resumePoint()) {
            case START:
                SANITY_CHECK(stream);
                // The arguments are copied once. Later entries work from the frame, so it does not
                // matter what the caller's variables hold by then.
                f.nestLevel = nestLevel;
                f.parseType = parseType;
                f.treeLevel = treeLevel;
                f.reachedLevel = treeLevel;
                action = Action::READ;
                break;
            case READ:
                // The character goes into the frame and not into a local variable, because locals
                // do not survive a suspended task.
                stream->getChar_yielding(task, f.ch);
                frame.returnedFrom(READ);
                // The continue is needed: action is still DONE here, and going on to the end of
                // the loop body would finish the parse.
                continue;
            case OMFunctionState::finished(READ):
                action = dispatch(f, stream);
                // Only a READ is checked for S_END and S_ERROR. A CALL has to be made first, and
                // DONE is already the way out.
                if (action == Action::READ) {
                    action = next(f, stream);
                }
                break;
            case CALL:
                // The arguments of each call come from the frame, so a call that is made again
                // after a resume gets the same ones.
                switch (f.call) {
                case Call::NESTED_PARSE: {
                    OMStoredPtr target = std::dynamic_pointer_cast<OMStored>(f.callTarget);
                    SANITY_CHECK(target);
                    // subReachedLevel goes in as the level where the nested tree starts and comes
                    // back as the deepest level reached. Sharing the variable works because the
                    // nested parse copies the starting level in its first step and writes the
                    // result in its last.
                    target->parseExpression_yielding(task, f.subSuccess, stream, f.nestLevel + 1, f.callParseType,
                                                     f.subReachedLevel, &f.subReachedLevel);
                    break;
                }
                case Call::PUSH:
                    pushOperandOnStack_yielding(task, f.pushSuccess, f.operand, f.unOps, f.operands);
                    break;
                case Call::BINARY:
                    registerBinaryOperation_yielding(task, f.result, f.callBinOp, f.callA, f.callB);
                    break;
                case Call::TERNARY:
                    registerTernaryOperation_yielding(task, f.result, f.callTernOp, f.callA, f.callB, f.callC);
                    break;
                case Call::KEYWORD:
                    registerKeywordOperation_yielding(task, f.result, f.callToken);
                    break;
                case Call::PARSE_CHARS:
                    parseChars_yielding(task, f.subSuccess, stream, f.callText);
                    break;
                case Call::PARSE_KEYWORD:
                    parseKeyword_yielding(task, f.subSuccess, stream, f.callText);
                    break;
                case Call::PARSE_NUM: {
                    OMStoredPtr target = std::dynamic_pointer_cast<OMStored>(f.callTarget);
                    SANITY_CHECK(target);
                    target->parseNum_yielding(task, f.subSuccess, stream, f.isNegativeLiteral ? -5 : -4);
                    break;
                }
                case Call::SET_AND_ACCESS:
                    // Without a target the value is stored in this node, the one being parsed
                    // into.
                    if (f.callTarget) {
                        f.callTarget->setAndAccess_yielding(task, f.subSuccess, f.callA);
                    } else {
                        setAndAccess_yielding(task, f.subSuccess, f.callA);
                    }
                    break;
                case Call::NONE:
                default:
                    break;
                }
                frame.returnedFrom(CALL);
                // As after READ, the loop must start again here, or the untouched DONE would end
                // the parse before afterCall has seen the result.
                continue;
            case OMFunctionState::finished(CALL):
                action = afterCall(f, stream, *this, success);
                if (action == Action::READ) {
                    action = next(f, stream);
                }
                break;
            }
            if (action == Action::READ) {
                frame.goTo(READ);
            } else if (action == Action::CALL) {
                frame.goTo(CALL);
            } else {
                if (!f.isStored && f.isEnd && !f.foldSuccess) {
                    // The fold failed: the node holds no half-built value.
                    setUndefined();
                }
                if (reachedTreeLevel) {
                    *reachedTreeLevel = f.isTooDeepTold ? TOO_DEEP : f.reachedLevel;
                }
                // Only the outermost parse may do this: a nested one can lie inside braces whose
                // first item is still on trial, and the enclosing parse would then have to rewind
                // to text that is gone.
                if (f.nestLevel == 0 && stream) {
                    // The statement is over: the stream need not keep what was read before.
                    stream->discardOldBufferData();
                }
                frame.done();
            }
        }
    VTL_CATCH
}

// Applies the waiting prefix operators to the operand, one build per round, and then puts the
// result on the operand list. unOps is emptied on the way, so the next operand starts without any.
// When a build gives no node, nothing is pushed and success stays false.
void OMStored::pushOperandOnStack_yielding(const TaskPtr& task, bool& success, IOMNodePtr& operand,
                                           std::vector<UnOp>& unOps, std::vector<IOMNodePtr>& operands)
{
    enum Step { START = 0, APPLY = 1, UNARY = 2 };
    // What must outlive a suspension: the operand as built so far, the builder's result and the
    // operator being applied.
    struct LocalVariableState : public virtual OMFunctionState {
        OMStoredPtr stored;
        IOMNodePtr result;
        UnOp unOp = UnOp::BOOL_NOT;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case START:
                frame->stored = std::dynamic_pointer_cast<OMStored>(operand);
                frame.goTo(APPLY);
                break;
            case APPLY:
                // Null here means either that the operand was no OMStored or that the last unary
                // build failed; both end without success.
                if (!frame->stored) {
                    frame.done();
                    break;
                }
                if (unOps.empty()) {
                    operand = frame->stored;
                    operands.push_back(operand);
                    success = true;
                    frame.done();
                    break;
                }
                // The operator read last applies first.
                frame->unOp = unOps.back();
                unOps.pop_back();
                frame.goTo(UNARY);
                break;
            case UNARY:
                registerUnaryOperation_yielding(task, frame->result, frame->unOp, frame->stored);
                frame.returnedFrom(UNARY);
                break;
            case OMFunctionState::finished(UNARY):
                // The result of one operator is the operand of the next.
                frame->stored = std::dynamic_pointer_cast<OMStored>(frame->result);
                frame->result = nullptr;
                frame.goTo(APPLY);
                break;
            }
        }
    VTL_CATCH
}

void OMStored::parseExpressionList_yielding(const TaskPtr& task, bool& success, const InputStreamPtr& stream)
{
    // Without a counter the statements are kept and joined in this node.
    parseStatements_yielding(task, success, stream, nullptr);
}

void OMStored::checkExpressionList_yielding(const TaskPtr& task, bool& success, const InputStreamPtr& stream,
                                            size_t& statementCount)
{
    // The count is added to statementCount and never reset, so the caller has to start it at a
    // known value.
    parseStatements_yielding(task, success, stream, &statementCount);
}

// Parses statement after statement into this same node until the stream ends. Since each parse
// overwrites the node, finished statements are copied into a separate list, which is stored back
// into the node at the end. With keptCount the statements are counted and dropped instead.
void OMStored::parseStatements_yielding(const TaskPtr& task, bool& success, const InputStreamPtr& stream,
                                        size_t* keptCount)
{
    enum Step { START = 0, LOOP = 1, PARSE = 2, JOIN = 3, STORE = 4 };
    // The state between two suspensions. pos is where the current statement began, list holds the
    // statements joined so far, and isParsed serves first for the parse and later for the final
    // store.
    struct LocalVariableState : public virtual OMFunctionState {
        size_t statementCount = 0;
        size_t pos = 0;
        bool isParsed = true;
        IOMNodePtr list;
        IOMNodePtr statement;
        IOMNodePtr result;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case START:
                SANITY_CHECK(stream);
                frame.goTo(LOOP);
                break;
            case LOOP:
                // An empty stream goes straight to STORE and succeeds with no statement at all.
                if (stream->atEOF()) {
                    frame.goTo(STORE);
                    break;
                }
                frame->pos = stream->getPos();
                frame.goTo(PARSE);
                break;
            case PARSE:
                parseExpression_yielding(task, frame->isParsed, stream, 0, ParseType::EXPRESSION);
                frame.returnedFrom(PARSE);
                break;
            case OMFunctionState::finished(PARSE):
                // One bad statement discards everything: the node is cleared, the list goes with
                // the frame, and success keeps its false.
                if (!frame->isParsed) {
                    logScriptError("parsing failed");
                    setUndefined();
                    frame.done();
                    break;
                }
                // Every round has to move the stream forward, or the loop would parse the same
                // place for ever.
                if (!stream->atEOF() && stream->getPos() == frame->pos) {
                    // A character that no statement takes (a stray ')' or '}').
                    stream->advance();
                }
                // Empty statements are counted too, and the test in STORE depends on it.
                ++frame->statementCount;
                if (keptCount) {
                    // A check keeps no statement, only the count of those the list would hold:
                    // the first one and every later one that is not empty.
                    if (frame->statementCount == 1 || getType() != OMType::Undefined) {
                        ++*keptCount;
                    }
                    setUndefined();
                    frame.goTo(LOOP);
                    break;
                }
                // The first statement starts the list even when it is empty, so the later ones
                // have something to be joined to.
                if (!frame->list) {
                    frame->list = cloneFactory(*this, 0);
                    frame.goTo(LOOP);
                    break;
                }
                // Later empty statements add nothing to the list.
                if (getType() == OMType::Undefined) {
                    frame.goTo(LOOP);
                    break;
                }
                frame->statement = cloneFactory(*this, 0);
                frame.goTo(JOIN);
                break;
            case JOIN:
                registerBinaryOperation_yielding(task, frame->result, BinOp::SEMICOLON, frame->list, frame->statement);
                frame.returnedFrom(JOIN);
                break;
            case OMFunctionState::finished(JOIN):
                // A failed join ends the loop with success still false.
                if (!frame->result) {
                    frame.done();
                    break;
                }
                frame->list = frame->result;
                frame->result = nullptr;
                frame->statement = nullptr;
                frame.goTo(LOOP);
                break;
            case STORE:
                // After a single statement the node already holds it. After two or more it holds
                // the last one parsed, so the list must be stored back: when a statement is
                // followed by an empty one, the node is undefined and the first statement is found
                // only in the list.
                if (frame->statementCount <= 1 || keptCount) {
                    success = true;
                    frame.done();
                    break;
                }
                setAndAccess_yielding(task, frame->isParsed, frame->list);
                frame.returnedFrom(STORE);
                break;
            case OMFunctionState::finished(STORE):
                // The store's raw outcome goes through isStoreSuccessful, as it does at the end of
                // a single parse.
                success = isStoreSuccessful(frame->isParsed);
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

} // namespace Vtl
