// Plain data text (what stringify writes and data payloads hold) read straight into value nodes.
// The script parser builds, folds and copies an operand node for every literal of such a text;
// here each value goes into its node at once. The rules are the parser's (blanks, quoting and
// escapes, number literals, the words it reads as values, where a nesting level begins), and any
// text they do not cover plainly (operators, names, comments, written keys, a trailing comma, a
// bracket too many, anything malformed) is left to the parser, so that values, key order and
// script errors stay exactly the parser's.

#include <string>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

bool isBlankChar(int c)
{
    return c == 9 || c == 10 || c == 13 || c == 32;
}

bool isDigitChar(int c)
{
    return c >= '0' && c <= '9';
}

// A container being read: the node it is read into and, for a map, the key of the value being
// read.
struct OpenContainer {
    OMStoredPtr node;
    bool isMap = false;
    std::string key;
};

class DataTextReader {
public:
    explicit DataTextReader(const std::string& text) : fText(text) {}

    int peek() const { return fPos < fText.size() ? static_cast<unsigned char>(fText[fPos]) : -1; }

    void skipBlanks()
    {
        while (isBlankChar(peek())) {
            ++fPos;
        }
    }

    // The text between the quotes at the position, decoded as the parser decodes quoted text
    // (an escaped character is kept with its backslash for the decoding); false for a text that
    // does not end or holds a NUL (the parser treats a NUL differently in keys and values).
    bool readQuoted(std::string& decoded)
    {
        const char quote = fText[fPos];
        const size_t start = ++fPos;
        while (fPos < fText.size()) {
            const char c = fText[fPos];
            if (c == quote) {
                decoded = Utils::decodeString(fText.substr(start, fPos - start));
                ++fPos;
                return true;
            }
            if (c == 0) {
                return false;
            }
            if (c == '\\') {
                ++fPos;
                if (fPos >= fText.size() || fText[fPos] == 0) {
                    return false;
                }
            }
            ++fPos;
        }
        return false;
    }

    // A scalar value at the position into the node; false for anything else.
    bool readScalar(OMStored& node)
    {
        const int c = peek();
        if (c == '"' || c == '\'') {
            std::string decoded;
            return readQuoted(decoded) && node.set(decoded);
        }
        const bool isNegative = c == '-';
        if (isNegative) {
            // The parser reads a minus sign before a number as part of the literal; anything
            // else after it is an operator.
            ++fPos;
        }
        if (isDigitChar(peek())) {
            return node.scanNumberLiteral(fText, fPos, isNegative) && isValueEnd();
        }
        if (isNegative) {
            return false;
        }
        return readWord(node) && isValueEnd();
    }

    // One of the words the parser reads as a value.
    bool readWord(OMStored& node)
    {
        const size_t start = fPos;
        while (fPos < fText.size() &&
               (isDigitChar(peek()) || Utils::isScriptIdentifierChar(fText[fPos], fPos - start))) {
            ++fPos;
        }
        if (fPos == start) {
            return false;
        }
        switch (OMStored::strToToken(fText.substr(start, fPos - start))) {
        case Token::_true:
            return node.set(true);
        case Token::_false:
            return node.set(false);
        case Token::_null:
            return node.setNull();
        case Token::_undefined:
            return node.setUndefined();
        case Token::_NaN:
            return node.setNaN();
        default:
            return false;
        }
    }

    // After a number or a word, the parser looks for an operator: only these end the value plainly.
    bool isValueEnd() const
    {
        const int c = peek();
        return c == -1 || isBlankChar(c) || c == ',' || c == ']' || c == '}';
    }

    bool atEnd() const { return fPos >= fText.size(); }
    void advance() { ++fPos; }

private:
    const std::string& fText;
    size_t fPos = 0;
};

} // namespace

bool OMStored::parseDataText(const std::string& text)
{
    return parseDataText(text, static_cast<uint64_t>(Limits::get(Limit::MAX_PARSE_NESTING)));
}

bool OMStored::parseDataText(const std::string& text, uint64_t maxNesting)
{
    bool retVal = false;
    VTL_TRY
        DataTextReader reader(text);
        // Before the first value of a script a line end ends an empty statement.
        while (reader.peek() == ' ' || reader.peek() == '\t') {
            reader.advance();
        }
        const int first = reader.peek();
        if (first != '[' && first != '{' && first != '"' && first != '\'' && first != '-' && !isDigitChar(first) &&
            !Utils::isScriptIdentifierChar(static_cast<char>(first), 0)) {
            break;
        }
        std::vector<OpenContainer> open;
        OMStoredPtr root = undefinedFactory();
        SANITY_CHECK(root);
        OMStoredPtr node = root;
        bool isPlain = true;
        while (isPlain) {
            // A value into node, at nesting level open.size().
            bool isComplete = false;
            const int c = reader.peek();
            if (c == '[' || c == '{') {
                const bool isMap = c == '{';
                reader.advance();
                reader.skipBlanks();
                if (reader.peek() == (isMap ? '}' : ']')) {
                    reader.advance();
                    isPlain = isMap ? node->setEmptyMap() : node->setEmptyArray();
                    isComplete = true;
                } else if (open.size() + 1 > maxNesting) {
                    // The parser's error for it.
                    isPlain = false;
                } else {
                    isPlain = isMap ? node->setEmptyMap() : node->setEmptyArray();
                    open.push_back(OpenContainer{node, isMap, std::string()});
                    if (isMap) {
                        const int quote = reader.peek();
                        isPlain = isPlain && (quote == '"' || quote == '\'') && reader.readQuoted(open.back().key);
                        reader.skipBlanks();
                        isPlain = isPlain && reader.peek() == ':';
                        reader.advance();
                        reader.skipBlanks();
                    }
                    node = undefinedFactory();
                    SANITY_CHECK(node);
                }
            } else {
                isPlain = reader.readScalar(*node);
                isComplete = true;
            }
            // Each complete value goes into its container; a container closed by it is complete
            // in its turn.
            while (isPlain && isComplete) {
                reader.skipBlanks();
                if (open.empty()) {
                    isPlain = reader.atEnd();
                    retVal = isPlain;
                    break;
                }
                OpenContainer& container = open.back();
                // A full container is left to the parser, which refuses the element.
                const bool isFull =
                    container.node->getSize() >= static_cast<uint64_t>(Limits::get(Limit::MAX_CONTAINER_ELEMENTS));
                if (container.isMap) {
                    const IOMNodeMapPtr map = container.node->getMap();
                    isPlain = !isFull || map->count(container.key) > 0;
                    if (!isPlain) {
                        break;
                    }
                    // A repeated key keeps its last value.
                    (*map)[container.key] = node;
                    noteMemberStored(node);
                } else {
                    isPlain = !isFull && container.node->push(node);
                }
                const int next = reader.peek();
                reader.advance();
                if (next == (container.isMap ? '}' : ']')) {
                    node = container.node;
                    open.pop_back();
                    continue;
                }
                isPlain = isPlain && next == ',';
                reader.skipBlanks();
                if (isPlain && container.isMap) {
                    const int quote = reader.peek();
                    isPlain = (quote == '"' || quote == '\'') && reader.readQuoted(container.key);
                    reader.skipBlanks();
                    isPlain = isPlain && reader.peek() == ':';
                    reader.advance();
                    reader.skipBlanks();
                }
                // A closing bracket after the comma is left to the parser.
                const int after = reader.peek();
                isPlain = isPlain && after != ']' && after != '}';
                node = undefinedFactory();
                SANITY_CHECK(node);
                isComplete = false;
            }
            if (retVal) {
                break;
            }
        }
        if (!retVal) {
            break;
        }
        // As the parser stores the value of a statement into the node parsed into.
        retVal = setTo(*root, 0);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
