// The script parser of OMStored: a resumable state machine that reads one character per step,
// collects the operands and operators of an expression flat and folds them by precedence at the
// end. Nested constructs are nested parses on fresh nodes. To keep the C++ stack small at every
// nesting level (a resumed parse re-makes the whole chain of nested calls), the body of the
// function only reads characters and makes the calls; the states are handled in the helpers
// below, which ask for a call by filling in the frame.

#include <set>
#include <string>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMExpression.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionTernary.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// States of the machine. The numbers are those the comment and here-document rules name.
enum : int {
    S_BRACE_FIRST = 0,
    S_BLOCK = 1,
    S_INDEX_CLOSE = 2,
    S_MAP_AFTER_VALUE = 3,
    S_PARAM_AFTER = 4,
    S_PAREN_CLOSE = 5,
    S_ARRAY_ELEMENT = 6,
    S_ARRAY_AFTER = 7,
    S_MAP_KEY_WRITTEN = 8,
    S_MAP_COLON = 9,
    S_MAP_KEY_DQ = 10,
    S_MAP_KEY_DQ_ESC = 11,
    S_MAP_KEY = 12,
    S_MAP_KEY_SQ = 13,
    S_MAP_KEY_SQ_ESC = 14,
    S_OP_EQ = 15,
    S_OP_EQEQ = 16,
    S_FUNCTION = 17,
    S_OP_GT = 18,
    S_OP_LT = 19,
    S_OP_NOT = 20,
    S_OP_NE = 21,
    S_NAME = 22,
    S_ARG_AFTER = 23,
    S_ARG = 24,
    S_ARGS_DONE = 25,
    S_INDEX = 26,
    S_MEMBER = 27,
    S_MEMBER_NAME = 28,
    S_OPERATOR = 29,
    S_FUNCTION_PARAMS = 30,
    S_OP_AMP = 31,
    S_OP_BAR = 32,
    S_END = 33,
    S_HEREDOC_LT = 34,
    S_HEREDOC_NAME_START = 35,
    S_HEREDOC_NAME = 36,
    S_HEREDOC_HEADER = 37,
    S_HEREDOC_CR = 38,
    S_HEREDOC_BODY = 39,
    S_STRING_DQ = 40,
    S_STRING_DQ_ESC = 41,
    S_FUNCTION_BODY = 42,
    S_FUNCTION_NAME = 43,
    S_IDENTIFIER = 44,
    S_OPERAND = 45,
    S_IF = 46,
    S_IF_BODY = 47,
    S_MAP_VALUE = 48,
    S_BRACE = 49,
    S_PARAM = 50,
    S_FUNCTION_OPEN = 51,
    S_ERROR = 52,
    S_STRING_SQ = 53,
    S_STRING_SQ_ESC = 54,
    S_DO = 55,
    S_WHILE = 56,
    S_WHILE_BODY = 57,
    S_FOR = 58,
    S_FOR_INIT = 59,
    S_FOR_CONDITION = 60,
    S_FOR_ITERATION = 61,
    S_FOR_BODY = 62,
    S_OP_PLUS = 63,
    S_OP_MINUS = 64,
    S_OP_ASSIGNABLE = 65,
    S_PREFIX_PLUS = 66,
    S_PREFIX_MINUS = 67,
    S_COMMENT_START = 69,
    S_LINE_COMMENT = 70,
    S_BLOCK_COMMENT = 71,
    S_BLOCK_COMMENT_STAR = 72,
    S_TERNARY = 73,
    // After END: the blanks after the statement are skipped.
    S_TRAILING = 80,
};

// The calls the body of parseExpression_yielding makes for the state helpers.
enum class Call {
    NONE,
    NESTED_PARSE,   // callTarget->parseExpression_yielding(..., callParseType)
    PUSH,           // pushOperandOnStack_yielding with operand
    BINARY,         // registerBinaryOperation_yielding(callBinOp, callA, callB)
    TERNARY,        // registerTernaryOperation_yielding(callTernOp, callA, callB, callC)
    KEYWORD,        // registerKeywordOperation_yielding(callToken)
    PARSE_CHARS,    // parseChars_yielding(callText)
    PARSE_KEYWORD,  // parseKeyword_yielding(callText)
    PARSE_NUM,      // callTarget->parseNum_yielding(-3)
    SET_AND_ACCESS, // callTarget->setAndAccess_yielding(callA)
};

// Where the machine goes on after a call.
enum class Cont {
    NONE,
    PUSHED,          // go to nextState (END and ERROR included)
    PAREN,
    ARGUMENT,
    INDEX,
    NUMBER,
    TERNARY_FIRST,
    TERNARY_COLON,
    TERNARY_SECOND,
    TERNARY_BUILT,
    TERNARY_PUSHED,
    COMPOUND_COPIED,
    KEYWORD_BUILT,
    RETURN_VALUE,
    ARRAY_ELEMENT,
    BRACE_FIRST,
    MAP_VALUE,
    BLOCK_ITEM,
    BLOCK_ITEM_JOINED,
    BLOCK_CLOSED,
    IF_CONDITION,
    IF_THEN,
    IF_ELSE_KEYWORD,
    IF_ELSE,
    IF_BUILT,
    WHILE_BUILT,
    DO_BODY,
    DO_KEYWORD,
    DO_CONDITION,
    DO_BUILT,
    FOR_PART,
    FOR_BODY,
    FOR_BODY_JOINED,
    FOR_LOOP_BUILT,
    FOR_INIT_JOINED,
    PARAMETER,
    FUNCTION_FIRST_STATEMENT,
    FOLD_BUILT,
    STORED,
};

enum class Action { READ, CALL, DONE };

struct ParseFrame : public virtual OMFunctionState {
    int state = S_OPERAND;
    int savedState = S_ERROR;
    int ch = -2;
    size_t nestLevel = 0;
    ParseType parseType = ParseType::EXPRESSION;
    std::vector<IOMNodePtr> operands;
    std::vector<BinOp> binOps;
    std::set<BinOp> binOpSet;
    std::vector<UnOp> unOps;
    IOMNodePtr operand;
    IOMNodePtr primary;
    std::string identifier;
    Token token = Token::_none;
    UnresolvedArgumentListPtr argumentList;
    bool subSuccess = false;
    bool pushSuccess = false;
    bool stopAtEndOfLine = false;
    bool isSlashChecked = false;
    bool isEnd = false;
    bool isStored = false;
    IOMNodePtr result;

    // Literal forms, braces and statements.
    IOMNodePtr operand2;
    IOMNodePtr operand3;
    IOMNodePtr condition;
    IOMNodePtr thenBranch;
    IOMNodePtr elseBranch;
    IOMNodePtr init;
    IOMNodePtr iteration;
    IOMNodePtr body;
    IOMNodePtr forPart;
    FunctionSignaturePtr functionSignature;
    bool inLocalSequence = false;
    std::string quotedText;
    std::string key;
    OMStoredPtr structure;
    IOMNodePtr element;
    IOMNodePtr firstItem;
    IOMNodePtr block;
    BinOp separator = BinOp::SEMICOLON;
    bool lastItemEmpty = false;
    size_t savedPosition = 0;
    std::string hereDocName;
    std::string hereDocText;
    char pendingLineEnd = 0;
    size_t matched = 0;

    // The call asked for by a state helper.
    Call call = Call::NONE;
    Cont cont = Cont::NONE;
    int nextState = S_OPERATOR;
    IOMNodePtr callTarget;
    ParseType callParseType = ParseType::EXPRESSION;
    BinOp callBinOp = BinOp::SEMICOLON;
    TernOp callTernOp = TernOp::CONDITIONAL;
    Token callToken = Token::_none;
    const char* callText = "";
    IOMNodePtr callA;
    IOMNodePtr callB;
    IOMNodePtr callC;

    // The precedence fold.
    int level = 2;
    std::vector<IOMNodePtr> workOperands;
    std::vector<BinOp> workBinOps;
    size_t walkIdx = 0;
    IOMNodePtr acc;
    bool listsReversed = false;
    bool reversedPass = false;
    bool isInPass = false;
    bool passSuccess = true;
    bool foldSuccess = true;
};

bool isBlank(int c)
{
    return c == 9 || c == 10 || c == 13 || c == 32;
}

bool isSpaceOrTab(int c)
{
    return c == 9 || c == 32;
}

bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

bool isIdentifierChar(int c, size_t position)
{
    return c >= 0 && c <= 255 && Utils::isScriptIdentifierChar((char)c, position);
}

bool isLetter(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The final store of a parse must succeed.
bool isStoreSuccessful(bool success)
{
    bool retVal = false;
    do {
        SANITY_CHECK(success);
        retVal = true;
    } while (false);
    return retVal;
}

// Failure: the script error, and the machine stops.
Action fail(ParseFrame& f, const char* message);
Action next(ParseFrame& f, const InputStreamPtr& stream);

Action fail(ParseFrame& f, const char* message)
{
    if (message) {
        OMNode::logScriptError(message);
    }
    f.state = S_ERROR;
    return Action::READ;
}

Action nested(ParseFrame& f, const IOMNodePtr& target, ParseType parseType, Cont cont)
{
    if (f.nestLevel + 1 > OMStored::MAX_PARSE_NESTING) {
        return fail(f, "expression nested too deeply");
    }
    f.call = Call::NESTED_PARSE;
    f.callTarget = target;
    f.callParseType = parseType;
    f.cont = cont;
    return Action::CALL;
}

Action push(ParseFrame& f, const IOMNodePtr& node, int nextState)
{
    f.operand = node;
    f.nextState = nextState;
    f.call = Call::PUSH;
    f.cont = Cont::PUSHED;
    return Action::CALL;
}

Action buildBinary(ParseFrame& f, BinOp binOp, const IOMNodePtr& left, const IOMNodePtr& right, Cont cont)
{
    f.call = Call::BINARY;
    f.callBinOp = binOp;
    f.callA = left;
    f.callB = right;
    f.cont = cont;
    return Action::CALL;
}

Action buildTernary(ParseFrame& f, TernOp ternOp, const IOMNodePtr& a, const IOMNodePtr& b, const IOMNodePtr& c,
                    Cont cont)
{
    f.call = Call::TERNARY;
    f.callTernOp = ternOp;
    f.callA = a;
    f.callB = b;
    f.callC = c;
    f.cont = cont;
    return Action::CALL;
}

Action buildKeyword(ParseFrame& f, Token token)
{
    f.call = Call::KEYWORD;
    f.callToken = token;
    f.cont = Cont::KEYWORD_BUILT;
    return Action::CALL;
}

Action scan(ParseFrame& f, Call call, const char* text, Cont cont)
{
    f.call = call;
    f.callText = text;
    f.cont = cont;
    return Action::CALL;
}

void pushBinOp(ParseFrame& f, BinOp binOp)
{
    f.binOps.push_back(binOp);
    f.binOpSet.insert(binOp);
}

// A complete statement at top level ends at a line end.
bool isLineEndStop(const ParseFrame& f, const InputStreamPtr& stream)
{
    return f.nestLevel == 0 && f.ch >= 0 && stream->isEndOfLineChar(f.ch) &&
           ((f.operands.empty() && f.binOps.empty()) || f.operands.size() == f.binOps.size() + 1);
}

bool rewind(const InputStreamPtr& stream, size_t pos)
{
    return stream->setPos(pos);
}

// ---------------------------------------------------------------------------------------------
// Leaving the loop and the precedence fold.

Action foldStep(ParseFrame& f);

Action finishLoop(ParseFrame& f)
{
    if (f.isEnd && f.operands.size() == f.binOps.size()) {
        f.operands.push_back(OMStored::undefinedFactory());
    }
    if (!f.isEnd || f.operands.size() != f.binOps.size() + 1) {
        // An error, or counts that do not agree: nothing of the statement is kept.
        return Action::DONE;
    }
    f.foldSuccess = true;
    f.listsReversed = false;
    f.isInPass = false;
    f.level = 2;
    return foldStep(f);
}

IOMNodePtr walkOperand(const ParseFrame& f, size_t k)
{
    const size_t n = f.workBinOps.size();
    return f.reversedPass ? f.workOperands[n - k] : f.workOperands[k];
}

BinOp walkBinOp(const ParseFrame& f, size_t k)
{
    const size_t n = f.workBinOps.size();
    return f.reversedPass ? f.workBinOps[n - 1 - k] : f.workBinOps[k];
}

Action foldStep(ParseFrame& f)
{
    for (;;) {
        if (f.isInPass) {
            while (f.passSuccess && f.walkIdx < f.workBinOps.size()) {
                const BinOp binOp = walkBinOp(f, f.walkIdx);
                IOMNodePtr right = walkOperand(f, f.walkIdx + 1);
                if ((int)binOp != f.level) {
                    f.operands.push_back(f.acc);
                    f.acc = right;
                    f.binOps.push_back(binOp);
                    f.passSuccess = true;
                    ++f.walkIdx;
                    continue;
                }
                if (binOp == BinOp::CONDITIONAL) {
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
            if (f.reversedPass) {
                f.listsReversed = !f.listsReversed;
            }
            f.foldSuccess = f.passSuccess;
            if (f.foldSuccess) {
                f.operands.push_back(f.acc);
            }
            f.isInPass = false;
            f.workOperands.clear();
            f.workBinOps.clear();
            f.acc = nullptr;
            ++f.level;
        }
        if (!f.foldSuccess || f.binOps.empty() || f.level > (int)BinOp::SEMICOLON) {
            break;
        }
        if (f.binOpSet.count((BinOp)f.level) == 0) {
            ++f.level;
            continue;
        }
        f.workOperands = std::move(f.operands);
        f.workBinOps = std::move(f.binOps);
        f.operands.clear();
        f.binOps.clear();
        const bool assignPass = f.level == (int)BinOp::ASSIGN;
        f.reversedPass = assignPass != f.listsReversed;
        f.walkIdx = 0;
        f.acc = walkOperand(f, 0);
        f.passSuccess = true;
        f.isInPass = true;
    }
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

Action operandPosition(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (ch == -1) {
        f.state = S_END;
        return Action::READ;
    }
    if (isLineEndStop(f, stream)) {
        f.stopAtEndOfLine = true;
        f.state = S_END;
        return Action::READ;
    }
    if (isBlank(ch)) {
        stream->advance();
        return Action::READ;
    }
    switch (ch) {
    case '!':
        f.unOps.push_back(UnOp::BOOL_NOT);
        stream->advance();
        return Action::READ;
    case '~':
        f.unOps.push_back(UnOp::BIT_NOT);
        stream->advance();
        return Action::READ;
    case '+':
        stream->advance();
        f.state = S_PREFIX_PLUS;
        return Action::READ;
    case '-':
        stream->advance();
        f.state = S_PREFIX_MINUS;
        return Action::READ;
    case '"':
        stream->advance();
        f.state = S_STRING_DQ;
        return Action::READ;
    case '\'':
        stream->advance();
        f.state = S_STRING_SQ;
        return Action::READ;
    case '(':
        stream->advance();
        f.primary = OMStored::undefinedFactory();
        return nested(f, f.primary, ParseType::EXPRESSION, Cont::PAREN);
    case ')':
    case '}':
        f.state = S_END;
        return Action::READ;
    case ',':
        if (!f.operands.empty()) {
            f.state = S_END;
        } else {
            stream->advance();
        }
        return Action::READ;
    case ';':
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
        stream->advance();
        f.structure = OMStored::undefinedFactory();
        f.structure->setEmptyArray();
        f.state = S_ARRAY_ELEMENT;
        return Action::READ;
    case '{':
        stream->advance();
        f.state = S_BRACE;
        return Action::READ;
    default:
        break;
    }
    if (ch == '.' || isDigit(ch)) {
        f.operand = OMStored::undefinedFactory();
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
    f.identifier.clear();
    const Token token = f.token;
    const int tokenValue = (int)token;
    switch (token) {
    case Token::_false:
    case Token::_true:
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
        return Action::READ;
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
    if (tokenValue == 50 || token == Token::_pop || token == Token::_push || token == Token::_size ||
        tokenValue > (int)Token::_yield) {
        return fail(f, "unexpected token");
    }
    // A built-in function name.
    f.state = S_NAME;
    return Action::READ;
}

// The lvalue of the pending name or token, with the given arguments; false when there is none.
bool buildPrimary(ParseFrame& f, const UnresolvedArgumentListPtr& arguments, bool callsPrimary)
{
    OMExpressionLValuePtr node;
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
    return true;
}

Action nameState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (isSpaceOrTab(ch)) {
        stream->advance();
        return Action::READ;
    }
    if (ch == '(') {
        f.argumentList = OMNode::unresolvedArgumentListFactory();
        stream->advance();
        f.state = S_ARG;
        return Action::READ;
    }
    buildPrimary(f, nullptr, false);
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
        if (f.parseType == ParseType::FIRST_OPTION) {
            IOMNodePtr primary = f.primary;
            f.primary = nullptr;
            return push(f, primary, S_END);
        }
        return fail(f, nullptr);
    default: {
        IOMNodePtr primary = f.primary;
        f.primary = nullptr;
        return push(f, primary, S_OPERATOR);
    }
    }
}

Action argumentState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (f.state == S_ARG) {
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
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
    buildPrimary(f, f.argumentList, true);
    f.argumentList = nullptr;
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
        if (isDigit(ch) || isIdentifierChar(ch, f.identifier.size())) {
            f.identifier += (char)ch;
            stream->advance();
            return Action::READ;
        }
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

Action operatorPosition(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (ch == -1) {
        f.state = S_END;
        return Action::READ;
    }
    if (isLineEndStop(f, stream)) {
        f.stopAtEndOfLine = true;
        f.state = S_END;
        return Action::READ;
    }
    if (isBlank(ch)) {
        stream->advance();
        return Action::READ;
    }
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
        if (f.operands.empty()) {
            return fail(f, nullptr);
        }
        f.primary = f.operands.back();
        f.operands.pop_back();
        stream->advance();
        f.state = ch == '.' ? S_MEMBER : S_INDEX;
        return Action::READ;
    case ',': {
        const int parseType = (int)f.parseType;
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
        if (ch == (isPlus ? '+' : '-') && !f.operands.empty()) {
            IOMNodePtr last = f.operands.back();
            f.operands.pop_back();
            f.unOps.push_back(isPlus ? UnOp::POST_INCREMENT : UnOp::POST_DECREMENT);
            stream->advance();
            return push(f, last, S_OPERATOR);
        }
        pushBinOp(f, isPlus ? BinOp::ADD : BinOp::SUBTRACT);
        f.state = S_OP_ASSIGNABLE;
        return Action::READ;
    }
    case S_OP_ASSIGNABLE:
    default:
        if (ch == '=' && !f.operands.empty() && !f.binOps.empty()) {
            // a op= b becomes a = (copy of a) op b.
            const BinOp binOp = f.binOps.back();
            f.binOps.pop_back();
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
    if (f.ch == (isPlus ? '+' : '-')) {
        f.unOps.push_back(isPlus ? UnOp::PRE_INCREMENT : UnOp::PRE_DECREMENT);
        stream->advance();
    } else {
        f.unOps.push_back(isPlus ? UnOp::POSITIVE : UnOp::NEGATIVE);
    }
    f.state = S_OPERAND;
    return Action::READ;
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
    return nested(f, f.operand2, ParseType::FIRST_OPTION, Cont::TERNARY_FIRST);
}

// ---------------------------------------------------------------------------------------------
// Literal forms, braces and comments.

Action stringState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    const bool isDouble = f.state == S_STRING_DQ || f.state == S_STRING_DQ_ESC;
    if (f.state == S_STRING_DQ_ESC || f.state == S_STRING_SQ_ESC) {
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        f.quotedText += (char)ch;
        stream->advance();
        f.state = isDouble ? S_STRING_DQ : S_STRING_SQ;
        return Action::READ;
    }
    if (ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    if (ch == 0) {
        return fail(f, "unexpected end of string in quoted string");
    }
    if (ch == (isDouble ? '"' : '\'')) {
        OMStoredPtr operand = OMStored::undefinedFactory();
        operand->set(Utils::decodeString(f.quotedText));
        f.quotedText.clear();
        stream->advance();
        return push(f, operand, S_OPERATOR);
    }
    if (ch == '\\') {
        f.state = isDouble ? S_STRING_DQ_ESC : S_STRING_SQ_ESC;
    }
    f.quotedText += (char)ch;
    stream->advance();
    return Action::READ;
}

Action enterHereDocBody(ParseFrame& f)
{
    f.state = S_HEREDOC_BODY;
    f.hereDocText.clear();
    f.pendingLineEnd = 0;
    f.matched = 0;
    return Action::READ;
}

Action hereDocState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    switch (f.state) {
    case S_HEREDOC_LT:
        if (ch == '<') {
            stream->advance();
            f.state = S_HEREDOC_NAME_START;
            return Action::READ;
        }
        return fail(f, "unexpected character");
    case S_HEREDOC_NAME_START:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        if (isIdentifierChar(ch, 0)) {
            f.hereDocName.assign(1, (char)ch);
            stream->advance();
            f.state = S_HEREDOC_NAME;
            return Action::READ;
        }
        return fail(f, nullptr);
    case S_HEREDOC_NAME:
        if (isIdentifierChar(ch, f.hereDocName.size())) {
            f.hereDocName += (char)ch;
            stream->advance();
            return Action::READ;
        }
        f.state = S_HEREDOC_HEADER;
        return Action::READ;
    case S_HEREDOC_HEADER:
        if (f.hereDocName.empty()) {
            return fail(f, nullptr);
        }
        if (isSpaceOrTab(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == 10) {
            stream->advance();
            return enterHereDocBody(f);
        }
        if (ch == 13) {
            stream->advance();
            f.state = S_HEREDOC_CR;
            return Action::READ;
        }
        return fail(f, nullptr);
    case S_HEREDOC_CR:
        if (ch == 10) {
            stream->advance();
        }
        return enterHereDocBody(f);
    default:
        break;
    }
    // S_HEREDOC_BODY
    if (f.pendingLineEnd != 0) {
        if (f.matched == f.hereDocName.size() && !isIdentifierChar(ch, f.matched)) {
            OMStoredPtr operand = OMStored::factory(f.hereDocText);
            f.hereDocName.clear();
            f.hereDocText.clear();
            return push(f, operand, S_OPERATOR);
        }
        if (ch >= 0 && f.matched < f.hereDocName.size() && (char)ch == f.hereDocName[f.matched]) {
            ++f.matched;
            stream->advance();
            return Action::READ;
        }
        f.hereDocText += f.pendingLineEnd;
        f.hereDocText += f.hereDocName.substr(0, f.matched);
        f.pendingLineEnd = 0;
        f.matched = 0;
    }
    if (ch < 0) {
        // Unfinished: the text ended before the closing name.
        f.hereDocName.clear();
        return fail(f, "failed to push to operand task");
    }
    if (ch == 10 || ch == 13) {
        f.pendingLineEnd = (char)ch;
    } else {
        f.hereDocText += (char)ch;
    }
    stream->advance();
    return Action::READ;
}

Action arrayState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (isBlank(ch)) {
        stream->advance();
        return Action::READ;
    }
    if (ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    if (ch == ']') {
        stream->advance();
        OMStoredPtr structure = f.structure;
        f.structure = nullptr;
        return push(f, structure, S_OPERATOR);
    }
    if (f.state == S_ARRAY_AFTER) {
        if (ch == ',') {
            stream->advance();
            f.state = S_ARRAY_ELEMENT;
            return Action::READ;
        }
        return fail(f, "unexpected character expecting , or ] in array");
    }
    f.element = OMStored::undefinedFactory();
    return nested(f, f.element, ParseType::ARRAY_ELEMENT, Cont::ARRAY_ELEMENT);
}

Action closeBlock(ParseFrame& f, const InputStreamPtr& stream);

Action braceState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    switch (f.state) {
    case S_BRACE:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        if (ch == '}') {
            stream->advance();
            return push(f, f.parseType == ParseType::BODY ? OMStored::undefinedFactory() : OMStored::mapFactory(),
                        S_END);
        }
        f.savedPosition = stream->getPos();
        f.operand = OMStored::undefinedFactory();
        return nested(f, f.operand, ParseType::ITEM, Cont::BRACE_FIRST);
    case S_BRACE_FIRST:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        if (ch == ':') {
            if (f.firstItem->getType() == OMType::String) {
                f.key = Utils::decodeString(f.firstItem->getString());
            } else if (f.firstItem->isLValue()) {
                f.key = f.firstItem->getAsIdentifier();
            } else {
                return fail(f, "invalid property");
            }
            if (f.key.empty()) {
                return fail(f, "empty property name");
            }
            f.firstItem = nullptr;
            f.structure = OMStored::mapFactory();
            stream->advance();
            f.state = S_MAP_VALUE;
            return Action::READ;
        }
        f.block = f.firstItem;
        f.firstItem = nullptr;
        f.state = S_BLOCK;
        return Action::READ;
    default:
        break;
    }
    // S_BLOCK
    if (isBlank(ch)) {
        stream->advance();
        return Action::READ;
    }
    if (ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    if (ch == '}') {
        if (f.lastItemEmpty) {
            f.lastItemEmpty = false;
            return buildBinary(f, BinOp::SEMICOLON, f.block, OMStored::undefinedFactory(), Cont::BLOCK_CLOSED);
        }
        return closeBlock(f, stream);
    }
    f.separator = ch == ',' ? BinOp::COMMA : BinOp::SEMICOLON;
    f.savedPosition = stream->getPos();
    if (ch == ';') {
        stream->advance();
    }
    f.element = OMStored::undefinedFactory();
    return nested(f, f.element, ParseType::ITEM, Cont::BLOCK_ITEM);
}

// At the closing brace of a block: a function body when a signature is pending, else a statement.
Action closeBlock(ParseFrame& f, const InputStreamPtr& stream)
{
    if (!f.functionSignature) {
        stream->advance();
        IOMNodePtr block = f.block;
        f.block = nullptr;
        return push(f, block, S_END);
    }
    OMExpressionPtr expression = f.block ? f.block->getExpression() : nullptr;
    if (!expression && f.block) {
        // A body of one literal statement returns that value.
        OMStoredPtr wrapped = f.block->wrapReturnValue();
        expression = wrapped ? wrapped->getExpression() : nullptr;
    }
    do {
        SANITY_CHECK(expression);
        const FunctionSignaturePtr& functionSignature = f.functionSignature;
        bool& inLocalSequence = f.inLocalSequence;
        inLocalSequence = false;
        SANITY_CHECK(expression->scanForLocalVariables(functionSignature, inLocalSequence));
        f.primary = OMStored::factory(f.functionSignature, expression);
        f.functionSignature = nullptr;
        f.block = nullptr;
        stream->advance();
        f.state = S_NAME;
        return Action::READ;
    } while (false);
    f.isEnd = false;
    return Action::DONE;
}

Action mapState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    switch (f.state) {
    case S_MAP_VALUE:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        f.element = OMStored::undefinedFactory();
        return nested(f, f.element, ParseType::MAP_VALUE, Cont::MAP_VALUE);
    case S_MAP_AFTER_VALUE:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        if (ch == ',') {
            stream->advance();
            f.state = S_MAP_KEY;
            return Action::READ;
        }
        if (ch == '}') {
            stream->advance();
            OMStoredPtr structure = f.structure;
            f.structure = nullptr;
            return push(f, structure, S_OPERATOR);
        }
        return fail(f, "unexpected character expecting , or }");
    case S_MAP_KEY:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == '"' || ch == '\'') {
            stream->advance();
            f.state = ch == '"' ? S_MAP_KEY_DQ : S_MAP_KEY_SQ;
            return Action::READ;
        }
        if (ch == '}') {
            stream->advance();
            OMStoredPtr structure = f.structure;
            f.structure = nullptr;
            return push(f, structure, S_END);
        }
        if (isLetter(ch) || ch == '_' || ch == '%') {
            f.quotedText += (char)ch;
            stream->advance();
            f.state = S_MAP_KEY_WRITTEN;
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        return fail(f, "invalid character while expecting attribute name");
    case S_MAP_KEY_WRITTEN:
        if (isLetter(ch) || isDigit(ch) || ch == '_' || ch == '%') {
            f.quotedText += (char)ch;
            stream->advance();
            return Action::READ;
        }
        if (ch == ':' || isBlank(ch)) {
            f.key = f.quotedText;
            f.quotedText.clear();
            stream->advance();
            f.state = ch == ':' ? S_MAP_VALUE : S_MAP_COLON;
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        return fail(f, "invalid character in attribute name");
    case S_MAP_COLON:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == ':') {
            stream->advance();
            f.state = S_MAP_VALUE;
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        return fail(f, nullptr);
    default:
        break;
    }
    // Quoted keys.
    const bool isDouble = f.state == S_MAP_KEY_DQ || f.state == S_MAP_KEY_DQ_ESC;
    if (ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    if (f.state == S_MAP_KEY_DQ_ESC || f.state == S_MAP_KEY_SQ_ESC) {
        f.quotedText += (char)ch;
        stream->advance();
        f.state = isDouble ? S_MAP_KEY_DQ : S_MAP_KEY_SQ;
        return Action::READ;
    }
    if (ch == '\\') {
        f.quotedText += (char)ch;
        stream->advance();
        f.state = isDouble ? S_MAP_KEY_DQ_ESC : S_MAP_KEY_SQ_ESC;
        return Action::READ;
    }
    if (ch == (isDouble ? '"' : '\'')) {
        f.key = Utils::decodeString(f.quotedText);
        f.quotedText.clear();
        stream->advance();
        f.state = S_MAP_COLON;
        return Action::READ;
    }
    f.quotedText += (char)ch;
    stream->advance();
    return Action::READ;
}

Action commentState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    switch (f.state) {
    case S_COMMENT_START:
        if (ch == '*') {
            stream->advance();
            f.state = S_BLOCK_COMMENT;
            return Action::READ;
        }
        if (ch == '/') {
            stream->advance();
            f.state = S_LINE_COMMENT;
            return Action::READ;
        }
        // A slash that starts no comment: read it again in the saved state.
        if (!rewind(stream, stream->getPos() - 1)) {
            return fail(f, "cannot read the '/' again");
        }
        f.isSlashChecked = true;
        f.state = f.savedState;
        f.savedState = S_ERROR;
        return Action::READ;
    case S_LINE_COMMENT:
        if (ch == -1) {
            // The end of input ends the comment; the saved state sees it.
            f.state = f.savedState;
            f.savedState = S_ERROR;
            return Action::READ;
        }
        stream->advance();
        if (ch == 10 || ch == 13 || ch == 0) {
            f.state = f.savedState;
            f.savedState = S_ERROR;
        }
        return Action::READ;
    case S_BLOCK_COMMENT:
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        if (ch == 0) {
            f.state = f.savedState;
            return Action::READ;
        }
        stream->advance();
        if (ch == '*') {
            f.state = S_BLOCK_COMMENT_STAR;
        }
        return Action::READ;
    case S_BLOCK_COMMENT_STAR:
    default:
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        if (ch == 0) {
            f.state = f.savedState;
            return Action::READ;
        }
        stream->advance();
        if (ch == '/') {
            f.state = f.savedState;
        } else if (ch != '*') {
            f.state = S_BLOCK_COMMENT;
        }
        return Action::READ;
    }
}

// ---------------------------------------------------------------------------------------------
// Statement forms.

Action conditionalStatementState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (f.state == S_IF || f.state == S_WHILE) {
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        if (ch != '(') {
            return fail(f, "expected '('");
        }
        f.state = f.state == S_IF ? S_IF_BODY : S_WHILE_BODY;
        return Action::READ;
    }
    f.condition = OMStored::undefinedFactory();
    return nested(f, f.condition, ParseType::ITEM, Cont::IF_CONDITION);
}

Action doState(ParseFrame& f, const InputStreamPtr& stream)
{
    if (isBlank(f.ch)) {
        stream->advance();
        return Action::READ;
    }
    if (f.ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    f.body = OMStored::undefinedFactory();
    return nested(f, f.body, ParseType::BODY, Cont::DO_BODY);
}

Action forState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (isBlank(ch)) {
        stream->advance();
        return Action::READ;
    }
    if (ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    switch (f.state) {
    case S_FOR:
        if (ch != '(') {
            return fail(f, "expected '(' in for");
        }
        stream->advance();
        f.state = S_FOR_INIT;
        return Action::READ;
    case S_FOR_BODY:
        f.body = OMStored::undefinedFactory();
        return nested(f, f.body, ParseType::FOR_BODY, Cont::FOR_BODY);
    default:
        break;
    }
    f.forPart = OMStored::undefinedFactory();
    if (f.state == S_FOR_INIT) {
        f.init = f.forPart;
    } else if (f.state == S_FOR_CONDITION) {
        f.condition = f.forPart;
    } else {
        f.iteration = f.forPart;
    }
    if (ch == ';' && f.state != S_FOR_ITERATION) {
        f.subSuccess = true;
        f.call = Call::NONE;
        f.cont = Cont::FOR_PART;
        return Action::CALL;
    }
    if (ch == ')' && f.state == S_FOR_ITERATION) {
        f.subSuccess = true;
        f.call = Call::NONE;
        f.cont = Cont::FOR_PART;
        return Action::CALL;
    }
    return nested(f, f.forPart, ParseType::FOR_HEADER, Cont::FOR_PART);
}

Action functionState(ParseFrame& f, const InputStreamPtr& stream)
{
    const int ch = f.ch;
    if (f.state == S_FUNCTION_NAME) {
        if (isDigit(ch) || isIdentifierChar(ch, f.identifier.size())) {
            f.identifier += (char)ch;
            stream->advance();
            return Action::READ;
        }
        f.state = S_FUNCTION_PARAMS;
        return Action::READ;
    }
    if (f.state == S_PARAM_AFTER) {
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == ')' || ch == ',') {
            stream->advance();
            f.state = ch == ')' ? S_FUNCTION_OPEN : S_PARAM;
            return Action::READ;
        }
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        return fail(f, "expected ')' or ',' in parameter list");
    }
    if (isBlank(ch)) {
        stream->advance();
        return Action::READ;
    }
    if (ch == -1) {
        return fail(f, "unexpected end of inputStream");
    }
    switch (f.state) {
    case S_FUNCTION:
        if (isIdentifierChar(ch, 0)) {
            f.identifier.assign(1, (char)ch);
            stream->advance();
            f.state = S_FUNCTION_NAME;
            return Action::READ;
        }
        if (ch == '(') {
            f.state = S_FUNCTION_PARAMS;
            return Action::READ;
        }
        return fail(f, "expected function name or parameter list");
    case S_FUNCTION_PARAMS:
        if (ch != '(') {
            return fail(f, "expected '(' for parameter list");
        }
        do {
            const FunctionSignaturePtr& functionSignature = f.functionSignature;
            SANITY_CHECK(! functionSignature);
            f.functionSignature = FunctionSignature::factory();
            SANITY_CHECK(f.functionSignature);
            f.functionSignature->addParameter(f.identifier);
            f.identifier.clear();
            stream->advance();
            f.state = S_PARAM;
            return Action::READ;
        } while (false);
        f.isEnd = false;
        return Action::DONE;
    case S_PARAM:
        if (ch == ')') {
            stream->advance();
            f.state = S_FUNCTION_OPEN;
            return Action::READ;
        }
        f.operand = OMStored::undefinedFactory();
        return nested(f, f.operand, ParseType::PARAMETER, Cont::PARAMETER);
    case S_FUNCTION_OPEN:
        if (ch != '{') {
            return fail(f, "no function scope '{'");
        }
        stream->advance();
        f.state = S_FUNCTION_BODY;
        return Action::READ;
    case S_FUNCTION_BODY:
    default:
        if (ch == '}') {
            OMStoredPtr block = OMStored::undefinedFactory()->wrapReturnValue();
            OMExpressionPtr expression = block ? block->getExpression() : nullptr;
            do {
                SANITY_CHECK(expression);
                f.primary = OMStored::factory(f.functionSignature, expression);
                f.functionSignature = nullptr;
                stream->advance();
                f.state = S_NAME;
                return Action::READ;
            } while (false);
            f.isEnd = false;
            return Action::DONE;
        }
        f.block = OMStored::undefinedFactory();
        return nested(f, f.block, ParseType::BODY, Cont::FUNCTION_FIRST_STATEMENT);
    }
}

// ---------------------------------------------------------------------------------------------
// The dispatch of one character, and the continuation after a call.

Action dispatch(ParseFrame& f, const InputStreamPtr& stream)
{
    const int state = f.state;
    if (f.ch == -2) {
        // Nothing yet: wait for it, except after a statement, whose end must not wait for more.
        return state == S_TRAILING ? finishLoop(f) : Action::READ;
    }
    if (f.ch == '/' && !f.isSlashChecked && state != S_TRAILING && state != S_MAP_KEY_DQ &&
        state != S_MAP_KEY_DQ_ESC && state != S_MAP_KEY_SQ && state != S_MAP_KEY_SQ_ESC &&
        state != S_HEREDOC_BODY && state != S_STRING_DQ && state != S_STRING_DQ_ESC && state != S_STRING_SQ &&
        state != S_STRING_SQ_ESC && (state < S_COMMENT_START || state > S_BLOCK_COMMENT_STAR)) {
        f.savedState = state;
        f.state = S_COMMENT_START;
        stream->advance();
        return Action::READ;
    }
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
    if (f.state == S_END) {
        f.isEnd = true;
        if (!f.stopAtEndOfLine && !stream->atEOF()) {
            f.state = S_TRAILING;
            return Action::READ;
        }
        return finishLoop(f);
    }
    if (f.state == S_ERROR) {
        f.isEnd = false;
        return finishLoop(f);
    }
    return Action::READ;
}

Action afterNested(ParseFrame& f, const InputStreamPtr& stream)
{
    const bool ok = f.subSuccess;
    switch (f.cont) {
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
        f.argumentList->push_back(f.operand);
        f.operand = nullptr;
        f.state = S_ARG_AFTER;
        return Action::READ;
    case Cont::INDEX: {
        if (!ok) {
            f.operand->setError();
            return fail(f, "parse error in index value");
        }
        OMExpressionLValuePtr node;
        if (f.operand->getType() == OMType::Int) {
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
        return Action::READ;
    }
    case Cont::NUMBER:
        if (!ok) {
            return fail(f, "number parse failed");
        }
        return push(f, f.operand, S_OPERATOR);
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
        f.operand = OMStored::undefinedFactory();
        return buildTernary(f, TernOp::CONDITIONAL, f.operand, f.operand2, f.operand3, Cont::TERNARY_BUILT);
    case Cont::RETURN_VALUE:
        if (!ok) {
            f.operand->setError();
            return fail(f, "parse error in return value");
        }
        return push(f, f.operand->wrapReturnValue(), S_END);
    case Cont::ARRAY_ELEMENT:
        if (!ok) {
            f.element->setError();
            return fail(f, "parse error in array");
        }
        f.structure->push(f.element);
        f.element = nullptr;
        f.state = S_ARRAY_AFTER;
        return Action::READ;
    case Cont::BRACE_FIRST:
        if (ok) {
            f.firstItem = f.operand;
            f.operand = nullptr;
            f.state = S_BRACE_FIRST;
            return Action::READ;
        }
        // Not an item: the braces are a map with written keys; read them again from the brace.
        f.structure = OMStored::mapFactory();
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
        (*f.structure->getMap())[f.key] = f.element;
        OMStored::noteMemberStored(f.element);
        f.key.clear();
        f.element = nullptr;
        f.state = S_MAP_AFTER_VALUE;
        return Action::READ;
    case Cont::BLOCK_ITEM:
        if (!ok) {
            return fail(f, "invalid expression in sequence");
        }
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
        return buildBinary(f, f.separator, f.block, f.element, Cont::BLOCK_ITEM_JOINED);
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
        if (f.state == S_IF_BODY) {
            return scan(f, Call::PARSE_KEYWORD, "else", Cont::IF_ELSE_KEYWORD);
        }
        return buildBinary(f, BinOp::WHILE, f.condition, f.thenBranch, Cont::WHILE_BUILT);
    case Cont::IF_ELSE_KEYWORD:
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
        return buildBinary(f, BinOp::DO_WHILE, f.condition, f.body, Cont::DO_BUILT);
    case Cont::FOR_PART:
        if (!ok) {
            return fail(f, f.state == S_FOR_INIT        ? "invalid initialization in for"
                           : f.state == S_FOR_CONDITION ? "invalid condition in for"
                                                        : "invalid iteration in for");
        }
        // The character that ended the part.
        stream->advance();
        if (f.state == S_FOR_CONDITION && f.condition->getType() == OMType::Undefined) {
            f.condition->set(true);
        }
        f.state = f.state == S_FOR_INIT ? S_FOR_CONDITION : f.state == S_FOR_CONDITION ? S_FOR_ITERATION : S_FOR_BODY;
        return Action::READ;
    case Cont::FOR_BODY:
        if (!ok) {
            return fail(f, "invalid expression in 'for' body");
        }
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
        f.state = S_BLOCK;
        return Action::READ;
    default:
        LOG_ERROR("unexpected continuation");
        f.state = S_ERROR;
        return Action::READ;
    }
}

// After a builder: the result is in f.result.
Action afterBuilder(ParseFrame& f, const InputStreamPtr& stream)
{
    IOMNodePtr result = f.result;
    f.result = nullptr;
    switch (f.cont) {
    case Cont::TERNARY_BUILT:
        if (!result) {
            return fail(f, "failed to register ternary operation");
        }
        f.operand2 = nullptr;
        f.operand3 = nullptr;
        f.nextState = S_OPERATOR;
        f.operand = result;
        f.call = Call::PUSH;
        f.cont = Cont::TERNARY_PUSHED;
        return Action::CALL;
    case Cont::KEYWORD_BUILT:
        if (!result) {
            return fail(f, "failed to register keyword operation");
        }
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
        f.block = result;
        f.element = nullptr;
        f.state = S_BLOCK;
        return Action::READ;
    case Cont::BLOCK_CLOSED:
        if (!result) {
            return fail(f, "failed to register binary operation");
        }
        f.block = result;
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
    case Cont::FOLD_BUILT:
        f.acc = result;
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
            return push(f, f.operand, S_OPERAND);
        }
        // Cont::STORED: the value is in the node parsed into.
        f.isStored = true;
        if (!isStoreSuccessful(f.subSuccess)) {
            return Action::DONE;
        }
        if (self.getType() == OMType::Error) {
            self.setUndefined();
            return Action::DONE;
        }
        parseSuccess = true;
        return Action::DONE;
    case Call::NONE:
    case Call::NESTED_PARSE:
    case Call::PARSE_CHARS:
    case Call::PARSE_KEYWORD:
    case Call::PARSE_NUM:
    default:
        return afterNested(f, stream);
    }
}

} // namespace

// The body reads the characters and makes the calls; everything else is in the helpers above, so
// that this frame, which lies on the C++ stack once per nesting level, stays small.
void OMStored::parseExpression_yielding(const TaskPtr& task, bool& success, const InputStreamPtr& stream,
                                        size_t nestLevel, ParseType parseType)
{
    enum Step { START = 0, READ = 1, CALL = 2 };
    VTL_TRY
        ResumableFrame<ParseFrame> frame(task);
        if (frame.isFresh()) {
            success = false;
        }
        while (frame.nextStep()) {
            Action action = Action::DONE;
            ParseFrame& f = *frame;
            switch (frame.resumePoint()) {
            case START:
                SANITY_CHECK(stream);
                f.nestLevel = nestLevel;
                f.parseType = parseType;
                action = Action::READ;
                break;
            case READ:
                stream->getChar_yielding(task, f.ch);
                frame.returnedFrom(READ);
                continue;
            case OMFunctionState::finished(READ):
                action = dispatch(f, stream);
                if (action == Action::READ) {
                    action = next(f, stream);
                }
                break;
            case CALL:
                switch (f.call) {
                case Call::NESTED_PARSE: {
                    OMStoredPtr target = std::dynamic_pointer_cast<OMStored>(f.callTarget);
                    SANITY_CHECK(target);
                    target->parseExpression_yielding(task, f.subSuccess, stream, f.nestLevel + 1, f.callParseType);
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
                    target->parseNum_yielding(task, f.subSuccess, stream, -3);
                    break;
                }
                case Call::SET_AND_ACCESS:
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
                if (f.nestLevel == 0 && stream) {
                    // The statement is over: the stream need not keep what was read before.
                    stream->discardOldBufferData();
                }
                frame.done();
            }
        }
    VTL_CATCH
}

void OMStored::pushOperandOnStack_yielding(const TaskPtr& task, bool& success, IOMNodePtr& operand,
                                           std::vector<UnOp>& unOps, std::vector<IOMNodePtr>& operands)
{
    enum Step { START = 0, APPLY = 1, UNARY = 2 };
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
    enum Step { START = 0, LOOP = 1, PARSE = 2, JOIN = 3, STORE = 4 };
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
                if (!frame->isParsed) {
                    logScriptError("parsing failed");
                    setUndefined();
                    frame.done();
                    break;
                }
                if (!stream->atEOF() && stream->getPos() == frame->pos) {
                    // A character that no statement takes (a stray ')' or '}').
                    stream->advance();
                }
                ++frame->statementCount;
                if (!frame->list) {
                    frame->list = cloneFactory(*this, 0);
                    frame.goTo(LOOP);
                    break;
                }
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
                if (frame->statementCount <= 1) {
                    success = true;
                    frame.done();
                    break;
                }
                setAndAccess_yielding(task, frame->isParsed, frame->list);
                frame.returnedFrom(STORE);
                break;
            case OMFunctionState::finished(STORE):
                success = isStoreSuccessful(frame->isParsed);
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

} // namespace Vtl
