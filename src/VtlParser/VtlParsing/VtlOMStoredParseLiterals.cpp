// The script parser's literal forms, braces and comments.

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
// Literal forms, braces and comments.

Action stringState(ParseFrame& f, const InputStreamPtr& stream)
{
    // Collects the raw text of a quoted string one character per call. The state carries both the
    // kind of quote and whether the previous character was a backslash, so the other kind of quote
    // is plain text.
    const int ch = f.ch;
    const bool isDouble = f.state == S_STRING_DQ || f.state == S_STRING_DQ_ESC;
    // The character after a backslash is taken whatever it is, which keeps an escaped quote from
    // ending the string. This must come before the tests for NUL and the closing quote.
    if (f.state == S_STRING_DQ_ESC || f.state == S_STRING_SQ_ESC) {
        if (ch == -1) {
            return failUnclosed(f, "string");
        }
        f.quotedText += (char)ch;
        stream->advance();
        f.state = isDouble ? S_STRING_DQ : S_STRING_SQ;
        return Action::READ;
    }
    if (ch == -1) {
        return failUnclosed(f, "string");
    }
    if (ch == 0) {
        return fail(f, "unexpected end of string in quoted string");
    }
    if (ch == (isDouble ? '"' : '\'')) {
        OMStoredPtr operand = OMStored::undefinedFactory();
        // Escapes are decoded once, over the whole text. The buffer is then cleared because map
        // keys collect into it too, by appending.
        operand->set(Utils::decodeString(f.quotedText));
        f.quotedText.clear();
        stream->advance();
        return push(f, operand, S_OPERATOR);
    }
    // The backslash stays in the raw text for the decoding. For a\"b the buffer grows as a, a\,
    // a\", a\"b, and the quote after the backslash is read in the escape state.
    if (ch == '\\') {
        f.state = isDouble ? S_STRING_DQ_ESC : S_STRING_SQ_ESC;
    }
    f.quotedText += (char)ch;
    stream->advance();
    return Action::READ;
}

// Starts the body with no line end held back. Matching of the closing name begins after a line
// end, so it cannot start before the body has read one.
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
    // Reads the second '<', the name, the rest of the header line and then the body, up to a line
    // that begins with the name. Nothing but spaces and tabs may stand between the name and the
    // end of the header line.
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
        // The character that ended the name is not consumed, so the header state examines it next.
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
        // CR LF counts as one line end. After a lone CR the character is left unread and becomes
        // the first of the body.
        if (ch == 10) {
            stream->advance();
        }
        return enterHereDocBody(f);
    default:
        break;
    }
    // S_HEREDOC_BODY
    if (f.pendingLineEnd != 0) {
        // The name closes the text only as a whole word: with the name END, a line starting with
        // ENDING is still text. The line end held back before the name is dropped, so a body of a,
        // LF, END yields just a. The character after the name stays unread for the operator state.
        if (f.matched == f.hereDocName.size() && !isIdentifierChar(ch, f.matched)) {
            OMStoredPtr operand = OMStored::factory(f.hereDocText);
            f.hereDocName.clear();
            f.hereDocText.clear();
            return push(f, operand, S_OPERATOR);
        }
        // Matched characters are counted, not stored, since they can be restored from the name
        // itself.
        if (ch >= 0 && f.matched < f.hereDocName.size() && (char)ch == f.hereDocName[f.matched]) {
            ++f.matched;
            stream->advance();
            return Action::READ;
        }
        // The match failed, so what was held back is text after all. With the name END and a line
        // ENx, the line end and EN are added here, and x is then handled below like any other
        // character.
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
    // A line end is held back until the following characters show whether the closing name comes
    // next.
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
    // Alternates between waiting for an element and waiting for what follows one. A ']' is
    // accepted in both states, so [] and [1,] both close, the latter with one element.
    const int ch = f.ch;
    if (isBlank(ch)) {
        stream->advance();
        return Action::READ;
    }
    if (ch == -1) {
        return failUnclosed(f, "'['");
    }
    if (ch == ']') {
        stream->advance();
        // The frame lets go of the array before pushing it, so the field is free for another
        // container in the same expression.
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
    // Every element gets a fresh node, filled by a nested parse that resumes this frame through
    // the given continuation.
    f.element = OMStored::undefinedFactory();
    return nested(f, f.element, ParseType::ARRAY_ELEMENT, Cont::ARRAY_ELEMENT);
}

Action closeBlock(ParseFrame& f, const InputStreamPtr& stream);

Action braceState(ParseFrame& f, const InputStreamPtr& stream)
{
    // An opening brace may start a map or a block, and that shows only after the first item: a ':'
    // behind it makes a map, anything else but the end of input a block.
    const int ch = f.ch;
    switch (f.state) {
    case S_BRACE:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return failUnclosed(f, "'{'");
        }
        // Empty braces are decided by context: undefined as a body, an empty map elsewhere.
        if (ch == '}') {
            stream->advance();
            return push(f, f.parseType == ParseType::BODY ? OMStored::undefinedFactory() : OMStored::mapFactory(),
                        S_END);
        }
        // Position and line are noted before the nested parse moves the stream on.
        f.savedPosition = stream->getPos();
        f.firstItemLine = readLine(stream);
        f.operand = OMStored::undefinedFactory();
        return nested(f, f.operand, ParseType::ITEM, Cont::BRACE_FIRST);
    case S_BRACE_FIRST:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return failUnclosed(f, "'{'");
        }
        if (ch == ':') {
            // A quoted key was decoded when its text was read; an empty one is a key like any
            // other, as it is after the first.
            if (f.firstItem->getType() == OMType::String) {
                f.key = f.firstItem->getString();
            } else if (f.firstItem->isLValue()) {
                // The name itself is the key and is not evaluated: {a: 1} has the key a, whatever
                // a variable a may hold.
                f.key = f.firstItem->getAsIdentifier();
            } else {
                return fail(f, "invalid property");
            }
            f.firstItem = nullptr;
            f.structure = OMStored::mapFactory();
            stream->advance();
            f.state = S_MAP_VALUE;
            return Action::READ;
        }
        // The character is not consumed here; the block state reads it again as a separator, a
        // closing brace or the start of the next item.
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
    if (f.isItemAfterSeparator) {
        // What follows the ';' is read as the statement, whatever it is, as it was before its
        // blanks were passed: only its line is taken here.
        f.isItemAfterSeparator = false;
        f.itemLine = readLine(stream);
        f.element = OMStored::undefinedFactory();
        return nested(f, f.element, ParseType::ITEM, Cont::BLOCK_ITEM);
    }
    if (ch == -1) {
        return failUnclosed(f, "'{'");
    }
    if (ch == '}') {
        // An empty last item adds undefined as the final statement of the block. The brace stays
        // unread and the flag is cleared first, so meeting the brace again closes the block
        // instead of adding another undefined.
        if (f.lastItemEmpty) {
            f.lastItemEmpty = false;
            return buildBinary(f, BinOp::SEMICOLON, f.block, OMStored::undefinedFactory(), Cont::BLOCK_CLOSED);
        }
        return closeBlock(f, stream);
    }
    // Whatever is not a comma joins as a semicolon, so two statements parted only by blanks are
    // still a sequence. Only the ';' is consumed here; a ',' stays on the stream for the item
    // parse.
    f.separator = ch == ',' ? BinOp::COMMA : BinOp::SEMICOLON;
    f.savedPosition = stream->getPos();
    if (ch == ';') {
        stream->advance();
        // Blanks after the ';' may take several reads, so the flag carries the fact that an item
        // is due across them.
        f.isItemAfterSeparator = true;
        return Action::READ;
    }
    f.itemLine = readLine(stream);
    f.element = OMStored::undefinedFactory();
    return nested(f, f.element, ParseType::ITEM, Cont::BLOCK_ITEM);
}

// At the closing brace of a block: a function body when a signature is pending, else a statement.
Action closeBlock(ParseFrame& f, const InputStreamPtr& stream)
{
    // Without a signature the block is an ordinary operand, and the expression ends with its
    // brace.
    if (!f.functionSignature) {
        stream->advance();
        IOMNodePtr block = f.block;
        f.block = nullptr;
        return push(f, block, S_END);
    }
    OMExpressionPtr expression = f.block ? f.block->getExpression() : nullptr;
    if (!expression && f.block) {
        // A body of one literal statement returns that value.
        OMStored::markCodeLiteral(f.block);
        OMStoredPtr wrapped = f.block->wrapReturnValue();
        expression = wrapped ? wrapped->getExpression() : nullptr;
    }
    // A failed check leaves this one-pass loop and ends the frame below with isEnd false, the
    // brace still unread.
    do {
        SANITY_CHECK(expression);
        const FunctionSignaturePtr& functionSignature = f.functionSignature;
        bool& inLocalSequence = f.inLocalSequence;
        inLocalSequence = false;
        // The body is scanned against the signature before both go into the function value, and
        // the frame drops them only once that value is built.
        SANITY_CHECK(expression->scanForLocalVariables(functionSignature, inLocalSequence));
        f.primary = OMStored::factory(f.functionSignature, expression);
        f.functionSignature = nullptr;
        f.block = nullptr;
        stream->advance();
        // The function becomes the primary of the name state and is not pushed as an operand here.
        f.state = S_NAME;
        return Action::READ;
    } while (false);
    f.isEnd = false;
    return Action::DONE;
}

Action mapState(ParseFrame& f, const InputStreamPtr& stream)
{
    // Runs in a circle: value, separator, key, colon, value. The first key was already taken by
    // the brace state, so a map enters at its value.
    const int ch = f.ch;
    switch (f.state) {
    case S_MAP_VALUE:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return failUnclosed(f, "'{'");
        }
        f.element = OMStored::undefinedFactory();
        return nested(f, f.element, ParseType::MAP_VALUE, Cont::MAP_VALUE);
    case S_MAP_AFTER_VALUE:
        if (isBlank(ch)) {
            stream->advance();
            return Action::READ;
        }
        if (ch == -1) {
            return failUnclosed(f, "'{'");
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
        // Reached after a comma, so a trailing one is accepted: {a: 1,} closes with one entry.
        if (ch == '}') {
            stream->advance();
            OMStoredPtr structure = f.structure;
            f.structure = nullptr;
            return push(f, structure, S_END);
        }
        // A written key may not begin with a digit but may contain them later: a1 is read, 1a is
        // refused. Appending relies on the buffer being empty, which is why each finished string
        // or key clears it.
        if (isLetter(ch) || ch == '_' || ch == '%') {
            f.quotedText += (char)ch;
            stream->advance();
            f.state = S_MAP_KEY_WRITTEN;
            return Action::READ;
        }
        if (ch == -1) {
            return failUnclosed(f, "'{'");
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
            // The character that ended the key is consumed either way. A ':' therefore leads
            // straight to the value, while after a blank the colon is still to come.
            f.state = ch == ':' ? S_MAP_VALUE : S_MAP_COLON;
            return Action::READ;
        }
        if (ch == -1) {
            return failUnclosed(f, "'{'");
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
            return failUnclosed(f, "'{'");
        }
        return fail(f, nullptr);
    default:
        break;
    }
    // Quoted keys.
    const bool isDouble = f.state == S_MAP_KEY_DQ || f.state == S_MAP_KEY_DQ_ESC;
    // Tested ahead of the escape states, so that an end of input right after a backslash is also
    // reported as an unclosed brace and not stored as a character.
    if (ch == -1) {
        return failUnclosed(f, "'{'");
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
        // Decoded by the same function as string values, so a key and a string written alike give
        // the same text.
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
    // Entered with the first slash already consumed and savedState holding the state it
    // interrupted. Leaving a comment restores that state, so one can stand wherever the
    // interrupted state allows it.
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
        // Tells the restored state that this slash was already examined; without the mark, reading
        // it again would lead back here.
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
        // The character that ends the comment is consumed with it. With CR LF the comment ends at
        // the CR, and the LF goes to the restored state.
        if (ch == 10 || ch == 13 || ch == 0) {
            f.state = f.savedState;
            f.savedState = S_ERROR;
        }
        return Action::READ;
    case S_BLOCK_COMMENT:
        if (ch == -1) {
            return fail(f, "unexpected end of inputStream");
        }
        // Unlike in a line comment, the NUL is left unread, so the restored state meets it.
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

} // namespace ParseMachine

} // namespace Vtl
