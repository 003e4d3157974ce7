// The script parser's operand and operator states: operand position, names, arguments, members,
// operators, and the precedence fold that ends the loop.

#include <set>
#include <string>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionTernary.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlParser/VtlParsing/VtlOMStoredParseMachine.h"

namespace Vtl {

namespace ParseMachine {

// ---------------------------------------------------------------------------------------------
// Leaving the loop and the precedence fold.

Action foldStep(ParseFrame& f);

// Called when the read loop is over. The fold needs exactly one operand more than operators, so
// this step first brings the counts into that shape or gives up; a DONE returned from here means
// no store was asked for. An empty statement has 0 operands and 0 operators, gets one undefined
// operand and passes with counts 1 and 0.
Action finishLoop(ParseFrame& f)
{
    if (f.isEnd && f.operands.size() == f.binOps.size()) {
        // An operator without its right operand ("1 +" at the end, "(1 +)") does not parse; an
        // empty statement, or the ';' that joins a declaration to what follows, ends undefined.
        if (!f.binOps.empty() && f.binOps.back() != BinOp::SEMICOLON) {
            OMNode::logScriptError("missing operand after operator");
            // Clearing isEnd turns the finished read into a failed one, so whoever looks at the
            // frame after DONE does not take the statement for complete.
            f.isEnd = false;
            return Action::DONE;
        }
        f.operands.push_back(OMStored::undefinedFactory());
        // operandDepths runs parallel to operands, and the fold indexes both with the same
        // numbers, so whatever pushes to or pops from one must do so to the other.
        f.operandDepths.push_back(0);
    }
    if (!f.isEnd || f.operands.size() != f.binOps.size() + 1) {
        // An error, or counts that do not agree: nothing of the statement is kept.
        return Action::DONE;
    }
    // The fold's fields live in the frame because foldStep returns to the caller for each node it
    // wants built. They are set once here, before the first step, and must not be reset on
    // re-entry.
    f.foldSuccess = true;
    f.listsReversed = false;
    f.isInPass = false;
    f.level = 2;
    return foldStep(f);
}

// The k-th operand in walking order. With n operators there are n + 1 operands, so a reversed walk
// maps k to n - k: for a = b = 3, n is 2 and k = 0 gives index 2, the 3.
IOMNodePtr walkOperand(const ParseFrame& f, size_t k)
{
    const size_t n = f.workBinOps.size();
    return f.reversedPass ? f.workOperands[n - k] : f.workOperands[k];
}

size_t walkDepth(const ParseFrame& f, size_t k)
{
    const size_t n = f.workBinOps.size();
    return f.reversedPass ? f.workDepths[n - k] : f.workDepths[k];
}

// The node an operator makes lies one level above its deeper operand (a run of `+`, `,` or `;`
// is one flat sequence, counted so all the same); a chain past the bound is refused before it is
// built.
bool isFoldTooDeep(ParseFrame& f, BinOp binOp, size_t rightDepth)
{
    // For 1 + 2 + 3 the first + gives depth 1 and the second max(1, 0 + 1) = 1, while 1 * 2 * 3
    // climbs to 1 and then 2. The call changes builtDepth and isAccSequence, so it belongs exactly
    // once before each node that is built.
    const bool isFlat = binOp == BinOp::ADD || binOp == BinOp::COMMA || binOp == BinOp::SEMICOLON;
    f.builtDepth = isFlat && f.isAccSequence ? std::max(f.accDepth, rightDepth + 1)
                                             : std::max(f.accDepth, rightDepth) + 1;
    f.isAccSequence = isFlat;
    return isTooDeep(f, f.builtDepth);
}

// The operator between walkOperand(k) and walkOperand(k + 1). Reversed with n = 2, k = 0 gives
// index 1, which lies between operands 2 and 1.
BinOp walkBinOp(const ParseFrame& f, size_t k)
{
    const size_t n = f.workBinOps.size();
    return f.reversedPass ? f.workBinOps[n - 1 - k] : f.workBinOps[k];
}

// Folds the flat operand and operator lists into one tree, one pass per precedence level from 2 up
// to SEMICOLON, where a lower BinOp value binds tighter. The order of the BinOp enumerators is
// therefore the precedence table. Each node to build is requested by returning CALL; on re-entry
// isInPass is still set and the walk goes on from the fields in the frame.
Action foldStep(ParseFrame& f)
{
    for (;;) {
        if (f.isInPass) {
            while (f.passSuccess && f.walkIdx < f.workBinOps.size()) {
                const BinOp binOp = walkBinOp(f, f.walkIdx);
                IOMNodePtr right = walkOperand(f, f.walkIdx + 1);
                const size_t rightDepth = walkDepth(f, f.walkIdx + 1);
                // An operator of another level is carried over: the accumulated node and the
                // operator go to the output lists and the right operand becomes the new
                // accumulator. In the MULTIPLY pass over 1 + 2 * 3, the 1 and the + move out, then
                // 2 * 3 is built, which leaves two operands and one operator for a later pass.
                if ((int)binOp != f.level) {
                    f.operands.push_back(f.acc);
                    f.operandDepths.push_back(f.accDepth);
                    f.acc = right;
                    f.accDepth = rightDepth;
                    // The new accumulator is a plain operand of this pass, so a flat run has to
                    // start counting anew from it.
                    f.isAccSequence = false;
                    f.binOps.push_back(binOp);
                    f.passSuccess = true;
                    ++f.walkIdx;
                    continue;
                }
                if (isFoldTooDeep(f, binOp, rightDepth)) {
                    // The returned action is not needed: passSuccess ends the walk, and the code
                    // after it clears the work lists and ends the fold with DONE.
                    failTooDeep(f);
                    f.passSuccess = false;
                    break;
                }
                if (binOp == BinOp::CONDITIONAL) {
                    // The right operand of a CONDITIONAL is a ternary node that serves as a
                    // carrier for the two options. It is unpacked here and the real node is built
                    // with the accumulator as its condition, which is how everything that binds
                    // tighter than ? ends up inside the condition.
                    OMExpressionPtr expression = right ? right->getExpression() : nullptr;
                    auto ternary = std::dynamic_pointer_cast<OMExpressionTernary>(expression);
                    if (!right || right->getType() != OMType::Expression || !ternary) {
                        f.passSuccess = false;
                        break;
                    }
                    return buildTernary(f, TernOp::CONDITIONAL, f.acc, ternary->getFirstOption(),
                                        ternary->getSecondOption(), Cont::FOLD_BUILT);
                }
                if (binOp == BinOp::ASSIGN) {
                    // Walking right to left: the node further left is the target.
                    return buildBinary(f, binOp, right, f.acc, Cont::FOLD_BUILT);
                }
                return buildBinary(f, binOp, f.acc, right, Cont::FOLD_BUILT);
            }
            // A reversed walk pushes its results last one first, so the output lists now stand in
            // the opposite order to the input. The flag lets the next pass choose a direction that
            // makes up for it.
            if (f.reversedPass) {
                f.listsReversed = !f.listsReversed;
            }
            f.foldSuccess = f.passSuccess;
            // On failure the accumulator is dropped and the operand list stays incomplete, which
            // is harmless because foldSuccess stops the loop before another pass could read it.
            if (f.foldSuccess) {
                f.operands.push_back(f.acc);
                f.operandDepths.push_back(f.accDepth);
            }
            f.isInPass = false;
            f.workOperands.clear();
            f.workDepths.clear();
            f.workBinOps.clear();
            f.acc = nullptr;
            ++f.level;
        }
        // Without operators left the tree is complete, so the remaining levels are skipped. This
        // also ends a statement of a single operand before any pass is started.
        if (!f.foldSuccess || f.binOps.empty() || f.level > (int)BinOp::SEMICOLON) {
            break;
        }
        // binOpSet holds each operator pushed during the read and is not reduced by the fold. It
        // spares a pass over the lists for levels that the statement does not use.
        if (f.binOpSet.count((BinOp)f.level) == 0) {
            ++f.level;
            continue;
        }
        // The output of the previous pass becomes the input of this one. The moved-from lists are
        // cleared explicitly, since a moved-from vector has no guaranteed content and the pass
        // appends to them.
        f.workOperands = std::move(f.operands);
        f.workDepths = std::move(f.operandDepths);
        f.workBinOps = std::move(f.binOps);
        f.operands.clear();
        f.operandDepths.clear();
        f.binOps.clear();
        const bool assignPass = f.level == (int)BinOp::ASSIGN;
        // ASSIGN groups from right to left, the other levels from left to right. With the lists in
        // source order the ASSIGN pass walks backwards, so a = b = 3 builds b = 3 first and then
        // assigns that node to a. The lists are then reversed, and the next pass also walks
        // backwards to see source order again.
        f.reversedPass = assignPass != f.listsReversed;
        f.walkIdx = 0;
        f.acc = walkOperand(f, 0);
        f.accDepth = walkDepth(f, 0);
        f.isAccSequence = false;
        f.passSuccess = true;
        f.isInPass = true;
    }
    // Success means a single tree. A failed pass, or operands left over after the last level, ends
    // here without a store.
    if (!f.foldSuccess || f.operands.size() != 1) {
        f.foldSuccess = false;
        return Action::DONE;
    }
    f.call = Call::SET_AND_ACCESS;
    f.callTarget = nullptr; // the node parsed into
    f.callA = f.operands.front();
    f.cont = Cont::STORED;
    return Action::CALL;
}

// ---------------------------------------------------------------------------------------------
// Operand position, names and operators.

namespace {

// What an operand's and an operator's position both take first: the end of the input, a line end
// that ends a statement, and blanks. True when the character was taken so.
bool isEndOrBlankTaken(ParseFrame& f, const InputStreamPtr& stream)
{
    if (f.ch == -1) {
        f.state = S_END;
        return true;
    }
    // This test has to come before the one for blanks, because CR and LF count as blanks too and
    // would be skipped without ending the statement. The line end itself is not consumed;
    // stopAtEndOfLine records why the read stopped.
    if (isLineEndStop(f, stream)) {
        f.stopAtEndOfLine = true;
        f.state = S_END;
        return true;
    }
    if (isBlank(f.ch)) {
        stream->advance();
        return true;
    }
    return false;
}

} // namespace

// Handles one character where an operand may start. READ without an advance hands the same
// character to the state just set, so each branch either consumes the character or leaves it on
// purpose for the next state or the enclosing parse.
Action operandPosition(ParseFrame& f, const InputStreamPtr& stream)
{
    if (isEndOrBlankTaken(f, stream)) {
        return Action::READ;
    }
    const int ch = f.ch;
    switch (ch) {
    case '!':
        f.unOps.push_back(UnOp::BOOL_NOT);
        stream->advance();
        return isPrefixed(f) ? Action::READ : failTooDeep(f);
    case '~':
        f.unOps.push_back(UnOp::BIT_NOT);
        stream->advance();
        return isPrefixed(f) ? Action::READ : failTooDeep(f);
    case '+':
        stream->advance();
        f.state = S_PREFIX_PLUS;
        return Action::READ;
    case '-':
        stream->advance();
        f.state = S_PREFIX_MINUS;
        return Action::READ;
    case '"':
        f.openedLine = stream->getLine();
        stream->advance();
        f.state = S_STRING_DQ;
        return Action::READ;
    case '\'':
        f.openedLine = stream->getLine();
        stream->advance();
        f.state = S_STRING_SQ;
        return Action::READ;
    case '(':
        stream->advance();
        // The nested parse fills this node, which then stands as the primary of a chain, so a
        // member, an index or a call can follow the closing parenthesis as in (a).b.
        f.primary = OMStored::undefinedFactory();
        return nested(f, f.primary, ParseType::EXPRESSION, Cont::PAREN);
    // The closing character stays in the stream for the frame that opened the bracket. If an
    // operator is still waiting for its right operand, as in (1 +), finishLoop reports it.
    case ')':
    case '}':
        f.state = S_END;
        return Action::READ;
    case ',':
        // A comma before the first operand is skipped. Later it ends this parse unconsumed, and
        // finishLoop then decides whether the operator before it may stand without a right
        // operand.
        if (!f.operands.empty()) {
            f.state = S_END;
        } else {
            stream->advance();
        }
        return Action::READ;
    case ';':
        // These three parse types own the semicolon that ends them and consume it. The others
        // leave it to the enclosing frame once they have read an operand, and skip it while they
        // have none.
        if (f.parseType == ParseType::BRANCH || f.parseType == ParseType::FOR_BODY ||
            f.parseType == ParseType::RETURN_VALUE) {
            stream->advance();
            f.state = S_END;
        } else if (!f.operands.empty()) {
            f.state = S_END;
        } else {
            stream->advance();
        }
        return Action::READ;
    case '<':
        stream->advance();
        f.state = S_HEREDOC_LT;
        return Action::READ;
    case '[':
        f.openedLine = stream->getLine();
        stream->advance();
        f.structure = OMStored::undefinedFactory();
        f.structure->setEmptyArray();
        f.state = S_ARRAY_ELEMENT;
        return Action::READ;
    case '{':
        f.openedLine = stream->getLine();
        stream->advance();
        f.state = S_BRACE;
        return Action::READ;
    default:
        break;
    }
    // Digits are tested before identifier characters, so they start a number here. The character
    // is not consumed, because the number parser has to read it itself.
    if (ch == '.' || isDigit(ch)) {
        f.operand = OMStored::undefinedFactory();
        f.isNegativeLiteral = ! f.unOps.empty() && f.unOps.back() == UnOp::NEGATIVE;
        if (f.isNegativeLiteral) {
            // The minus goes into the literal, so it must leave the operator stack or it would be
            // applied twice. Just the innermost operator is taken: in - -5 the second minus joins
            // the number and the first one stays a prefix operator.
            f.unOps.pop_back();
        }
        f.call = Call::PARSE_NUM;
        f.callTarget = f.operand;
        f.cont = Cont::NUMBER;
        return Action::CALL;
    }
    if (isIdentifierChar(ch, 0)) {
        f.identifier.assign(1, (char)ch);
        stream->advance();
        f.state = S_IDENTIFIER;
        return Action::READ;
    }
    return fail(f, "unexpected character");
}

// Collects the word one character per call, then sorts it into name, literal, keyword or built-in.
// The character that ends the word is not consumed, since the following state depends on it.
Action identifierState(ParseFrame& f, const InputStreamPtr& stream)
{
    if (isDigit(f.ch) || isIdentifierChar(f.ch, f.identifier.size())) {
        f.identifier += (char)f.ch;
        stream->advance();
        return Action::READ;
    }
    if (f.identifier.empty()) {
        return fail(f, nullptr);
    }
    f.token = OMStored::strToToken(f.identifier);
    if (f.token == Token::_none) {
        f.state = S_NAME;
        return Action::READ;
    }
    // From here the word lives in the token alone. buildPrimary looks at the token first and then
    // at the identifier, so at most one of them may be pending.
    f.identifier.clear();
    const Token token = f.token;
    const int tokenValue = (int)token;
    switch (token) {
    case Token::_false:
    case Token::_true:
        // The token is cleared wherever it has been fully handled. Left set, it would be picked up
        // by buildPrimary later in the chain: after null[0] the machine is back in S_NAME and
        // would add a bogus name to the indexed value.
        f.token = Token::_none;
        return push(f, OMStored::factory(token == Token::_true), S_OPERATOR);
    case Token::_null:
        f.token = Token::_none;
        return push(f, OMStored::nullFactory(), S_OPERATOR);
    case Token::_undefined:
        f.token = Token::_none;
        return push(f, OMStored::undefinedFactory(), S_OPERATOR);
    case Token::_NaN:
        f.token = Token::_none;
        return push(f, OMStored::nanFactory(), S_OPERATOR);
    case Token::_typeof:
        f.token = Token::_none;
        f.unOps.push_back(UnOp::TYPEOF);
        f.state = S_OPERAND;
        return isPrefixed(f) ? Action::READ : failTooDeep(f);
    case Token::_if:
        f.token = Token::_none;
        f.state = S_IF;
        return Action::READ;
    case Token::_while:
        f.token = Token::_none;
        f.state = S_WHILE;
        return Action::READ;
    case Token::_do:
        f.token = Token::_none;
        f.state = S_DO;
        return Action::READ;
    case Token::_for:
        f.token = Token::_none;
        f.state = S_FOR;
        return Action::READ;
    case Token::_function:
        f.token = Token::_none;
        f.state = S_FUNCTION;
        return Action::READ;
    case Token::_var:
    case Token::_break:
    case Token::_debugger:
        f.token = Token::_none;
        // The local copy is passed because the frame's token has just been cleared.
        return buildKeyword(f, token);
    case Token::_return:
        f.token = Token::_none;
        f.operand = OMStored::undefinedFactory();
        return nested(f, f.operand, ParseType::RETURN_VALUE, Cont::RETURN_VALUE);
    case Token::_else:
        return fail(f, "unexpected keyword");
    default:
        break;
    }
    // These words are refused at the start of an operand only. memberState does no such test, so
    // a.push(1) parses while a bare push(1) fails. The comparison goes by enumerator value and
    // thus depends on the order of Token.
    if (tokenValue == 50 || token == Token::_pop || token == Token::_push || token == Token::_size ||
        tokenValue > (int)Token::_yield) {
        return fail(f, "unexpected token");
    }
    // A built-in function name.
    f.state = S_NAME;
    return Action::READ;
}

// The lvalue of the pending name or token, with the given arguments, one more link of the chain;
// false when there is none.
bool buildPrimary(ParseFrame& f, const UnresolvedArgumentListPtr& arguments, bool callsPrimary)
{
    OMExpressionLValuePtr node;
    // The current primary becomes the left side of the new node. For a.b(1) the first call makes
    // a, the second makes b with its arguments on top of a. In f(1)(2) no name is pending at the
    // second call, so callsPrimary makes a node that calls the result of f(1).
    if (f.token != Token::_none) {
        node = OMExpressionLValue::factory(f.primary, f.token, arguments);
        f.token = Token::_none;
    } else if (!f.identifier.empty()) {
        node = OMExpressionLValue::factory(f.primary, f.identifier, arguments);
        f.identifier.clear();
    } else if (callsPrimary) {
        node = OMExpressionLValue::factory(f.primary, arguments);
    } else {
        return false;
    }
    f.primary = OMStored::factory(OMExpressionPtr(node));
    ++f.depth;
    return true;
}

// The hub of a chain: names, members, closed brackets and finished calls all come back here, and
// the next character decides whether the chain goes on or the operand is complete.
Action nameState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    // Line ends are not skipped here, so a parenthesis on the next line does not turn the name
    // before it into a call.
    if (isSpaceOrTab(ch)) {
        stream->advance();
        return Action::READ;
    }
    // The pending name is left unbuilt while the arguments are read, so that name and arguments
    // end up in one node, made in S_ARGS_DONE.
    if (ch == '(') {
        f.argumentList = OMNode::unresolvedArgumentListFactory();
        stream->advance();
        f.state = S_ARG;
        return Action::READ;
    }
    // buildPrimary returns false when nothing is pending, for example after a closing bracket. The
    // chain has not grown then, and the depth test is skipped.
    if (buildPrimary(f, nullptr, false) && isTooDeep(f, f.prefixDepth + f.depth)) {
        return failTooDeep(f);
    }
    switch (ch) {
    case '.':
        stream->advance();
        f.state = S_MEMBER;
        return Action::READ;
    case '[':
        stream->advance();
        f.state = S_INDEX;
        return Action::READ;
    case ':':
        // In the first option of a ternary the colon ends the operand and stays in the stream for
        // the enclosing frame. In other parse types a colon after a name fails without a message
        // of its own.
        if (f.parseType == ParseType::FIRST_OPTION) {
            IOMNodePtr primary = f.primary;
            f.primary = nullptr;
            return push(f, primary, S_END);
        }
        return fail(f, nullptr);
    default: {
        IOMNodePtr primary = f.primary;
        // The primary is cleared before the push, because the next name would otherwise be built
        // as a member of this operand.
        f.primary = nullptr;
        return push(f, primary, S_OPERATOR);
    }
    }
}

// Reads an argument list, alternating between S_ARG before an argument and S_ARG_AFTER behind it.
// Each argument is a nested parse that leaves its comma or parenthesis for this state.
Action argumentState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (f.state == S_ARG) {
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        // This accepts the empty list f() and, as S_ARG is also entered after a comma, a trailing
        // comma as in f(1,).
        if (ch == ')') {
            stream->advance();
            f.state = S_ARGS_DONE;
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        f.operand = OMStored::undefinedFactory();
        return nested(f, f.operand, ParseType::ARGUMENT, Cont::ARGUMENT);
    }
    if (f.state == S_ARG_AFTER) {
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == ')') {
            stream->advance();
            f.state = S_ARGS_DONE;
            return Action::READ;
        }
        if (ch == ',') {
            stream->advance();
            f.state = S_ARG;
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        return fail(f, "expected ',' or ')'; argument list parse failed");
    }
    // S_ARGS_DONE
    if (isSpaceOrTab(ch)) {
        stream->advance();
        return Action::READ;
    }
    const bool isBuilt = buildPrimary(f, f.argumentList, true);
    // The node has been given its arguments; the frame lets go of the list, and a further call in
    // the chain gets a new one in nameState.
    f.argumentList = nullptr;
    if (isBuilt && isTooDeep(f, f.prefixDepth + f.depth)) {
        return failTooDeep(f);
    }
    f.state = S_NAME;
    return Action::READ;
}

Action memberState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    switch (f.state) {
    case S_MEMBER:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        f.identifier.clear();
        f.state = S_MEMBER_NAME;
        return Action::READ;
    case S_MEMBER_NAME:
        // Digits are accepted at any position, so a member name may start with one, unlike a name
        // in operand position.
        if (isDigit(ch) || isIdentifierChar(ch, f.identifier.size())) {
            f.identifier += (char)ch;
            stream->advance();
            return Action::READ;
        }
        // A keyword after the dot, as in a.if, is kept as a token and goes straight to S_NAME, so
        // it becomes a member and does not start a statement.
        f.token = OMStored::strToToken(f.identifier);
        if (f.token != Token::_none) {
            f.identifier.clear();
        }
        f.state = S_NAME;
        return Action::READ;
    case S_INDEX:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        f.operand = OMStored::undefinedFactory();
        return nested(f, f.operand, ParseType::ITEM, Cont::INDEX);
    case S_INDEX_CLOSE:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == ']') {
            stream->advance();
            // Back in S_NAME with no name pending, so the chain can go on with another index, a
            // member or a call.
            f.state = S_NAME;
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        return fail(f, "closing ']' expected");
    case S_PAREN_CLOSE:
    default:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == ')') {
            stream->advance();
            f.state = S_NAME;
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        return fail(f, "expected closing ')'");
    }
}

// Handles one character after a complete operand. Operators whose meaning depends on the next
// character get a state of their own and are pushed there; the ones pushed at once can still turn
// into a compound assignment in S_OP_ASSIGNABLE.
Action operatorPosition(ParseFrame& f, const InputStreamPtr& stream)
{
    if (isEndOrBlankTaken(f, stream)) {
        return Action::READ;
    }
    const int ch = f.ch;
    switch (ch) {
    case '*':
        pushBinOp(f, BinOp::MULTIPLY);
        stream->advance();
        f.state = S_OP_ASSIGNABLE;
        return Action::READ;
    case '/':
        pushBinOp(f, BinOp::DIVIDE);
        stream->advance();
        f.state = S_OP_ASSIGNABLE;
        return Action::READ;
    case '^':
        pushBinOp(f, BinOp::BIT_XOR);
        stream->advance();
        f.state = S_OP_ASSIGNABLE;
        return Action::READ;
    case '+':
        stream->advance();
        f.state = S_OP_PLUS;
        return Action::READ;
    case '-':
        stream->advance();
        f.state = S_OP_MINUS;
        return Action::READ;
    case '<':
        stream->advance();
        f.state = S_OP_LT;
        return Action::READ;
    case '>':
        stream->advance();
        f.state = S_OP_GT;
        return Action::READ;
    case '=':
        stream->advance();
        f.state = S_OP_EQ;
        return Action::READ;
    case '!':
        stream->advance();
        f.state = S_OP_NOT;
        return Action::READ;
    case '&':
        stream->advance();
        f.state = S_OP_AMP;
        return Action::READ;
    case '|':
        stream->advance();
        f.state = S_OP_BAR;
        return Action::READ;
    case '?':
        stream->advance();
        f.state = S_TERNARY;
        return Action::READ;
    case '.':
    case '[':
        // Reached when the operand was already pushed, such as a literal or a name followed by a
        // line break inside brackets. The last operand is taken back with its depth and becomes
        // the primary again, so the chain grows on it and not on the whole expression: in 1 +
        // "ab".size the member belongs to the string.
        if (f.operands.empty()) {
            return fail(f, nullptr);
        }
        f.primary = f.operands.back();
        f.operands.pop_back();
        f.depth = f.operandDepths.back();
        f.prefixDepth = 0;
        f.operandDepths.pop_back();
        stream->advance();
        f.state = ch == '.' ? S_MEMBER : S_INDEX;
        return Action::READ;
    case ',': {
        const int parseType = (int)f.parseType;
        // For these parse types a comma separates parts and stays in the stream for the enclosing
        // frame; for the group below it is an operator of the expression. Both tests use
        // enumerator values, so a change to the order of ParseType has to be carried over here.
        if ((parseType >= 1 && parseType <= 5) || (parseType >= 7 && parseType <= 9)) {
            if (f.operands.empty()) {
                stream->advance();
            } else {
                f.state = S_END;
            }
            return Action::READ;
        }
        if (parseType == 0 || parseType == 6 || parseType == 11) {
            pushBinOp(f, BinOp::COMMA);
            stream->advance();
            f.state = S_OPERAND;
            return Action::READ;
        }
        LOG_ERROR("unexpected parseType");
        f.state = S_ERROR;
        return Action::READ;
    }
    case ';':
        if (f.parseType == ParseType::BRANCH || f.parseType == ParseType::FOR_BODY ||
            f.parseType == ParseType::RETURN_VALUE) {
            stream->advance();
            f.state = S_END;
        } else if (f.operands.empty()) {
            stream->advance();
        } else {
            f.state = S_END;
        }
        return Action::READ;
    default:
        // A character that is no operator, such as a closing bracket or a colon, ends this parse
        // unconsumed. The enclosing frame decides whether it fits.
        f.state = S_END;
        return Action::READ;
    }
}

// The second character of an operator; `two` is the operator when it is `second`, `one` otherwise.
Action completeOperator(ParseFrame& f, const InputStreamPtr& stream, int second, BinOp two, BinOp one,
                        int twoState = S_OPERAND)
{
    if (f.ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    if (f.ch == second) {
        pushBinOp(f, two);
        stream->advance();
        f.state = twoState;
        return Action::READ;
    }
    // The character read belongs to the right operand and is not consumed: in a<b the b is still
    // in the stream when S_OPERAND is entered.
    pushBinOp(f, one);
    f.state = S_OPERAND;
    return Action::READ;
}

Action operatorCompletion(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    switch (f.state) {
    case S_OP_EQ:
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        if (ch == '=') {
            stream->advance();
            f.state = S_OP_EQEQ;
            return Action::READ;
        }
        // A single = is settled by the character after it. Two go on to S_OP_EQEQ, where a third
        // one makes IDENTICAL out of EQ.
        pushBinOp(f, BinOp::ASSIGN);
        f.state = S_OPERAND;
        return Action::READ;
    case S_OP_EQEQ:
        return completeOperator(f, stream, '=', BinOp::IDENTICAL, BinOp::EQ);
    case S_OP_GT:
        return completeOperator(f, stream, '=', BinOp::GE, BinOp::GT);
    case S_OP_LT:
        return completeOperator(f, stream, '=', BinOp::LE, BinOp::LT);
    case S_OP_NOT:
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        if (ch == '=') {
            stream->advance();
            f.state = S_OP_NE;
            return Action::READ;
        }
        // After an operand an exclamation mark can only begin != or !==; negation is a prefix and
        // is read in operandPosition.
        return fail(f, "unexpected character after !");
    case S_OP_NE:
        return completeOperator(f, stream, '=', BinOp::NOT_IDENTICAL, BinOp::NE);
    case S_OP_AMP:
        return completeOperator(f, stream, '&', BinOp::BOOL_AND, BinOp::BIT_AND, S_OP_ASSIGNABLE);
    case S_OP_BAR:
        return completeOperator(f, stream, '|', BinOp::BOOL_OR, BinOp::BIT_OR, S_OP_ASSIGNABLE);
    case S_OP_PLUS:
    case S_OP_MINUS: {
        const bool isPlus = f.state == S_OP_PLUS;
        // A doubled sign directly after an operand is the postfix form: the operand is taken back,
        // gets the operator and is pushed again. With a blank between, as in a + +b, the first
        // sign is binary and the second is read as a prefix.
        if (ch == (isPlus ? '+' : '-') && !f.operands.empty()) {
            IOMNodePtr last = f.operands.back();
            f.operands.pop_back();
            f.depth = f.operandDepths.back();
            f.prefixDepth = 0;
            f.operandDepths.pop_back();
            f.unOps.push_back(isPlus ? UnOp::POST_INCREMENT : UnOp::POST_DECREMENT);
            stream->advance();
            if (!isLinked(f)) {
                return failTooDeep(f);
            }
            return push(f, last, S_OPERATOR);
        }
        pushBinOp(f, isPlus ? BinOp::ADD : BinOp::SUBTRACT);
        f.state = S_OP_ASSIGNABLE;
        return Action::READ;
    }
    case S_OP_ASSIGNABLE:
    default:
        // The = must follow the operator at once; after a blank it reaches operandPosition, which
        // refuses it.
        if (ch == '=' && !f.operands.empty() && !f.binOps.empty()) {
            // a op= b becomes a = (copy of a) op b.
            const BinOp binOp = f.binOps.back();
            f.binOps.pop_back();
            // ASSIGN goes in before the operator and a stays in the list as the target. For a += b
            // the operators become ASSIGN, ADD, and once the copy and b are pushed the operands
            // are a, copy, b, which folds to a = copy + b.
            pushBinOp(f, BinOp::ASSIGN);
            pushBinOp(f, binOp);
            stream->advance();
            f.operand = OMStored::undefinedFactory();
            f.call = Call::SET_AND_ACCESS;
            f.callTarget = f.operand;
            f.callA = f.operands.back();
            f.cont = Cont::COMPOUND_COPIED;
            return Action::CALL;
        }
        f.state = S_OPERAND;
        return Action::READ;
    }
}

Action prefixState(ParseFrame& f, const InputStreamPtr& stream)
{
    const bool isPlus = f.state == S_PREFIX_PLUS;
    // Only the same sign directly behind the first makes an increment or decrement, so --a is one
    // operator and - -a is two. Any other character is left for S_OPERAND.
    if (f.ch == (isPlus ? '+' : '-')) {
        f.unOps.push_back(isPlus ? UnOp::PRE_INCREMENT : UnOp::PRE_DECREMENT);
        stream->advance();
    } else {
        f.unOps.push_back(isPlus ? UnOp::POSITIVE : UnOp::NEGATIVE);
    }
    f.state = S_OPERAND;
    return isPrefixed(f) ? Action::READ : failTooDeep(f);
}

Action ternaryState(ParseFrame& f, const InputStreamPtr& stream)
{
    if (isBlank(f.ch)) {
        stream->advance();
        return Action::READ;
    }
    if (f.ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    f.operand2 = OMStored::undefinedFactory();
    // Asks for the part between ? and the colon. FIRST_OPTION is what lets nameState stop at the
    // colon when the option ends in a name.
    return nested(f, f.operand2, ParseType::FIRST_OPTION, Cont::TERNARY_FIRST);
}

} // namespace ParseMachine

} // namespace Vtl
