#ifndef VTL_OM_STORED_PARSE_MACHINE_H
#define VTL_OM_STORED_PARSE_MACHINE_H

// The state machine of the script parser, shared by its source files (the operand and operator
// states, the literal forms, the statement forms, and the dispatch with the body); included by
// those only.

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlParsing/VtlInputStream.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionTernary.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace ParseMachine {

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
    PARSE_NUM,      // callTarget->parseNum_yielding(-4, or -5 for a negative literal)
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
    // The tree's depth, bounded with the nesting: the level this frame's nodes start at; for the
    // operand being read, its prefix operators (above all of it) and the depth of the rest (each
    // link of its chain one more, above its deepest part); the depth of each operand read and the
    // deepest level reached.
    size_t treeLevel = 0;
    size_t prefixDepth = 0;
    size_t depth = 0;
    std::vector<size_t> operandDepths;
    size_t reachedLevel = 0;
    size_t subReachedLevel = 0;
    // The bound was passed, here or in a nested part, and said once: the frames around it fail
    // without a line of their own, whatever the depth.
    bool isTooDeepTold = false;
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
    // The number being read takes the minus sign written before it (read as a prefix operator):
    // a negative literal is exact down to the most negative Int, and -0.0 keeps its sign.
    bool isNegativeLiteral = false;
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
    // The lines where a block's first statement and the statement being read start (0:
    // unknown), kept on the block's sequence; a ';' was read and the next statement starts at
    // the next character that is no blank.
    uint32_t firstItemLine = 0;
    uint32_t itemLine = 0;
    bool isItemAfterSeparator = false;
    // The line where the string or brace being read opened (0: unknown), for the message of an
    // input that ends in it.
    size_t openedLine = 0;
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
    std::vector<size_t> workDepths;
    size_t accDepth = 0;
    size_t builtDepth = 0;
    bool isAccSequence = false;
    bool listsReversed = false;
    bool reversedPass = false;
    bool isInPass = false;
    bool passSuccess = true;
    bool foldSuccess = true;
};

inline bool isBlank(int c)
{
    return c == 9 || c == 10 || c == 13 || c == 32;
}

inline bool isSpaceOrTab(int c)
{
    return c == 9 || c == 32;
}

inline bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

inline bool isIdentifierChar(int c, size_t position)
{
    return c >= 0 && c <= 255 && Utils::isScriptIdentifierChar((char)c, position);
}

inline bool isLetter(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The final store of a parse must succeed.
inline bool isStoreSuccessful(bool success)
{
    bool retVal = false;
    do {
        SANITY_CHECK(success);
        retVal = true;
    } while (false);
    return retVal;
}

// Failure: the script error, and the machine stops.
inline Action fail(ParseFrame& f, const char* message);
Action next(ParseFrame& f, const InputStreamPtr& stream);

inline Action fail(ParseFrame& f, const char* message)
{
    if (message && !f.isTooDeepTold) {
        OMNode::logScriptError(message);
    }
    f.state = S_ERROR;
    return Action::READ;
}

// The input ended inside what opened on f.openedLine: the message names that line when the
// stream knew it.
inline Action failUnclosed(ParseFrame& f, const char* what)
{
    const size_t line = f.openedLine;
    if (line == 0) {
        return fail(f, "unexpected end of inputStream");
    }
    const std::string message =
        Utils::stringWithFormat("unexpected end of inputStream (%s opened at line %zu)", what, line);
    return fail(f, message.c_str());
}

// The level a nested parse reports when it passed the bound (and said so).
constexpr size_t TOO_DEEP = SIZE_MAX;

// Past the bound of parse nesting, in brackets or along a chain: the one error of the statement.
inline Action failTooDeep(ParseFrame& f)
{
    const std::string message =
        "expression nested too deeply: " + Limits::exceededSettingText(Limit::MAX_PARSE_NESTING);
    const Action action = fail(f, message.c_str());
    f.isTooDeepTold = true;
    return action;
}

// True when a tree `depth` levels below this frame's start passes the bound; the deepest level is
// noted for the frame that called this one.
inline bool isTooDeep(ParseFrame& f, size_t depth)
{
    f.reachedLevel = std::max(f.reachedLevel, f.treeLevel + depth);
    return f.treeLevel + depth > static_cast<uint64_t>(Limits::get(Limit::MAX_PARSE_NESTING));
}

// One more link on the chain of the operand being read; false past the bound.
inline bool isLinked(ParseFrame& f)
{
    ++f.depth;
    return !isTooDeep(f, f.prefixDepth + f.depth);
}

// One more prefix operator before the operand being read; false past the bound.
inline bool isPrefixed(ParseFrame& f)
{
    ++f.prefixDepth;
    return !isTooDeep(f, f.prefixDepth + f.depth);
}

inline Action nested(ParseFrame& f, const IOMNodePtr& target, ParseType parseType, Cont cont)
{
    // A part lies below the operand's prefix operators, beside the rest of it: what is read in
    // parentheses takes the operand's place; an argument's and an index's node is counted where it
    // is made; every other part lies one level below the node it ends in.
    const size_t below = cont == Cont::PAREN || cont == Cont::ARGUMENT || cont == Cont::INDEX ? 0 : 1;
    if (f.nestLevel + 1 > static_cast<uint64_t>(Limits::get(Limit::MAX_PARSE_NESTING)) ||
        isTooDeep(f, f.prefixDepth + below)) {
        return failTooDeep(f);
    }
    f.subReachedLevel = f.treeLevel + f.prefixDepth + below;
    f.call = Call::NESTED_PARSE;
    f.callTarget = target;
    f.callParseType = parseType;
    f.cont = cont;
    return Action::CALL;
}

inline Action push(ParseFrame& f, const IOMNodePtr& node, int nextState)
{
    f.operand = node;
    f.nextState = nextState;
    f.call = Call::PUSH;
    f.cont = Cont::PUSHED;
    return Action::CALL;
}

// The line of the stream's read position; 0 when the stream does not know it.
inline uint32_t readLine(const InputStreamPtr& stream)
{
    size_t line = 0;
    if (const auto prompted = std::dynamic_pointer_cast<IOStreamPrompted>(stream)) {
        size_t column = 0;
        prompted->getLineAndColumn(line, column);
    } else if (stream) {
        line = stream->getLine();
    }
    return line <= UINT32_MAX ? static_cast<uint32_t>(line) : 0;
}

inline Action buildBinary(ParseFrame& f, BinOp binOp, const IOMNodePtr& left, const IOMNodePtr& right, Cont cont)
{
    f.call = Call::BINARY;
    f.callBinOp = binOp;
    f.callA = left;
    f.callB = right;
    f.cont = cont;
    return Action::CALL;
}

inline Action buildTernary(ParseFrame& f, TernOp ternOp, const IOMNodePtr& a, const IOMNodePtr& b, const IOMNodePtr& c,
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

inline Action buildKeyword(ParseFrame& f, Token token)
{
    f.call = Call::KEYWORD;
    f.callToken = token;
    f.cont = Cont::KEYWORD_BUILT;
    return Action::CALL;
}

inline Action scan(ParseFrame& f, Call call, const char* text, Cont cont)
{
    f.call = call;
    f.callText = text;
    f.cont = cont;
    return Action::CALL;
}

inline void pushBinOp(ParseFrame& f, BinOp binOp)
{
    f.binOps.push_back(binOp);
    f.binOpSet.insert(binOp);
}

// A complete statement at top level ends at a line end.
inline bool isLineEndStop(const ParseFrame& f, const InputStreamPtr& stream)
{
    return f.nestLevel == 0 && f.ch >= 0 && stream->isEndOfLineChar(f.ch) &&
           ((f.operands.empty() && f.binOps.empty()) || f.operands.size() == f.binOps.size() + 1);
}

inline bool rewind(const InputStreamPtr& stream, size_t pos)
{
    return stream->setPos(pos);
}

// The states and steps defined in the other source files of the parser.
Action foldStep(ParseFrame& f);
Action finishLoop(ParseFrame& f);
Action operandPosition(ParseFrame& f, const InputStreamPtr& stream);
Action identifierState(ParseFrame& f, const InputStreamPtr& stream);
Action nameState(ParseFrame& f, const InputStreamPtr& stream);
Action argumentState(ParseFrame& f, const InputStreamPtr& stream);
Action memberState(ParseFrame& f, const InputStreamPtr& stream);
Action operatorPosition(ParseFrame& f, const InputStreamPtr& stream);
Action operatorCompletion(ParseFrame& f, const InputStreamPtr& stream);
Action prefixState(ParseFrame& f, const InputStreamPtr& stream);
Action ternaryState(ParseFrame& f, const InputStreamPtr& stream);
Action stringState(ParseFrame& f, const InputStreamPtr& stream);
Action hereDocState(ParseFrame& f, const InputStreamPtr& stream);
Action arrayState(ParseFrame& f, const InputStreamPtr& stream);
Action braceState(ParseFrame& f, const InputStreamPtr& stream);
Action closeBlock(ParseFrame& f, const InputStreamPtr& stream);
Action mapState(ParseFrame& f, const InputStreamPtr& stream);
Action commentState(ParseFrame& f, const InputStreamPtr& stream);
Action conditionalStatementState(ParseFrame& f, const InputStreamPtr& stream);
Action doState(ParseFrame& f, const InputStreamPtr& stream);
Action forState(ParseFrame& f, const InputStreamPtr& stream);
Action functionState(ParseFrame& f, const InputStreamPtr& stream);

} // namespace ParseMachine

} // namespace Vtl

#endif
