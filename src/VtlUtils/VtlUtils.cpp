/*
 * Converts, splits, escapes and formats text, numbers and dates, and finds lines and columns in
 * text. Many bodies run between VTL_TRY and VTL_CATCH: break leaves the block early, an exception
 * ends in the catch, and either way retVal is returned as it stands. Several functions therefore
 * build their result in a local and swap it into retVal last, so that a failure yields the empty
 * default. Encoders have decoders to match: narrow and wide literals share decodeEscapes, while
 * the IPC and serializer forms share escapeAppend and unescape, each with tables of its own.
 */
#include "VtlUtils/VtlUtils.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <cwchar>
#include <string>
#include <type_traits>

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

// Constant-initialised, so it is usable from any other static initialiser.
VTL_CONSTINIT_STRING const std::string Utils::EMPTY_STR;

// The compiler fills these in when it compiles this source, so getBuildTime moves on only when
// this source is compiled again. Being constant-initialised, they can be read from other static
// initialisers.
constinit const char* const Utils::VANTREL_BUILD_DATE = __DATE__;
constinit const char* const Utils::VANTREL_BUILD_TIME = __TIME__;

namespace {

// The same four characters that isBlank tests. The two must stay in step, or trim and despace
// would disagree about what a blank is.
constexpr const char* BLANKS = " \t\n\r";
constexpr const char* HEX_UPPER = "0123456789ABCDEF";
constexpr const char* HEX_LOWER = "0123456789abcdef";

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// ASCII only: the byte-wise text operations must not depend on the process locale.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char flipAscii(char c)
{
    if (c >= 'a' && c <= 'z') {
        // Only lower-case letters go up; the rest goes to lowerAscii, which leaves anything but an
        // upper-case letter as it is.
        return upperAscii(c);
    }
    return lowerAscii(c);
}

// The text with every character, or only its first, put through the mapping.
std::string mappedText(const std::string& text, char (*map)(char), bool isFirstOnly)
{
    std::string retVal;
    VTL_TRY
        retVal = text;
        // The minimum keeps an empty text from being indexed when only the first character is
        // wanted.
        const size_t end = isFirstOnly ? std::min<size_t>(retVal.size(), 1) : retVal.size();
        for (size_t i = 0; i < end; ++i) {
            retVal[i] = map(retVal[i]);
        }
    VTL_CATCH
    return retVal;
}

void appendHexByte(std::string& out, unsigned value)
{
    // Each half is masked to four bits, so anything above the low byte is dropped: 0x1AB appends
    // "AB".
    out += HEX_UPPER[(value >> 4) & 0x0F];
    out += HEX_UPPER[value & 0x0F];
}

// The control characters with a letter of their own in quoted literals: 0x08 to 0x0D.
char namedEscapeLetter(unsigned long c)
{
    // 0 means that there is no such letter, and callers test for it. The wide parameter matters to
    // encodeWString: cut down to a byte, 0x10A would pass for a line feed.
    switch (c) {
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0B: return 'v';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    default: return 0;
    }
}

// The length of a UTF-8 sequence, judged by its first byte alone.
size_t utf8SequenceLength(unsigned char first)
{
    // No byte is refused here: a continuation byte such as 0x85 counts as the start of two bytes,
    // and 0xF0 to 0xFF as the start of four.
    if (first < 0x80) {
        return 1;
    }
    if (first <= 0xDF) {
        return 2;
    }
    if (first <= 0xEF) {
        return 3;
    }
    return 4;
}

// The byte escapes of quoted literals undone; shared by the narrow and the wide decoder.
std::string decodeEscapes(const std::string& text)
{
    // Each turn looks at one character. A backslash leads from Plain to AfterBackslash, which
    // either finishes the escape at once or sets digitsLeft for one of the three digit states;
    // these share value and return to Plain after their last digit.
    enum class State { Plain, AfterBackslash, Hex, Unicode, Octal };
    std::string out;
    out.reserve(text.size());
    std::string pending; // the escape read so far, written back when it turns out not to fit
    State state = State::Plain;
    unsigned long value = 0;
    int digitsLeft = 0;

    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        switch (state) {
        case State::Plain:
            if (c == '\\') {
                pending.assign(1, c);
                state = State::AfterBackslash;
            } else {
                out += c;
            }
            ++i;
            break;
        case State::AfterBackslash:
            // Taken as finished after one letter; the cases for x, u and 0 override this.
            state = State::Plain;
            switch (c) {
            case 'b': out += '\x08'; break;
            case 'f': out += '\x0C'; break;
            case 'n': out += '\x0A'; break;
            case 'r': out += '\x0D'; break;
            case 't': out += '\x09'; break;
            case 'v': out += '\x0B'; break;
            case 'x': state = State::Hex; digitsLeft = 2; break;
            case 'u': state = State::Unicode; digitsLeft = 4; break;
            // The 0 itself is not one of the three digits, so the escape is four characters long
            // after the backslash: \0101 gives 65, the letter A.
            case '0': state = State::Octal; digitsLeft = 3; break;
            // Quotes and the backslash land here too and stand for themselves, which is how the
            // encoders' escaped quotes come back whatever the quote character was.
            default: out += c; break;
            }
            pending += c;
            value = 0;
            ++i;
            break;
        case State::Hex:
        case State::Unicode:
        case State::Octal: {
            // Octal needs a test of its own, since hexDigitValue would let 8, 9 and the letters
            // through.
            const int digit = (state == State::Octal) ? ((c >= '0' && c <= '7') ? c - '0' : -1) : UtilsDetail::hexDigitValue(c);
            if (digit < 0) {
                // Not an escape after all: keep its text and read this character again, so
                // that nothing of the input is lost.
                out += pending;
                state = State::Plain;
                break;
            }
            value = value * (state == State::Octal ? 8 : 16) + static_cast<unsigned long>(digit);
            pending += c;
            ++i;
            if (--digitsLeft == 0) {
                // Only the four-digit form names a character and becomes UTF-8. Hexadecimal and
                // octal escapes give one raw byte, so \xC3\xA9 rebuilds a two-byte sequence, and
                // an octal value above 255 keeps its low eight bits.
                if (state == State::Unicode && value >= 0x80) {
                    out += Utils::UTFToUTF8(value);
                } else {
                    out += static_cast<char>(value & 0xFF);
                }
                state = State::Plain;
            }
            break;
        }
        }
    }
    // An escape still open at the end is dropped.
    return out;
}

OMDate buildTimeFrom(const std::string& dateText, const std::string& timeText)
{
    OMDate retVal = 0;
    VTL_TRY
        StringList dateParts = Utils::strSplit(dateText, ' ', true);
        // Holds for days below ten too: __DATE__ pads those with a second space, and the empty
        // part this makes is dropped by the split.
        SANITY_CHECK(dateParts.size() == 3);
        const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
        const size_t found = dateParts[0].size() == 3 ? months.find(dateParts[0]) : std::string::npos;
        // A hit counts only where a month begins: "Mar" is found at 6 and gives 3, while "anF" is
        // found at 1 and gives 0, which the next check refuses.
        const int monthPos = (found == std::string::npos || found % 3 != 0) ? 0 : static_cast<int>(found / 3 + 1);
        SANITY_CHECK(monthPos);
        StringList timeParts = Utils::strSplit(timeText, ':', false);
        SANITY_CHECK(timeParts.size() == 3);
        // Taken as local time in the zone of the machine that runs the program. Day and month
        // change places here, since __DATE__ puts the month first.
        retVal = Utils::convertToOMDate(static_cast<int>(Utils::toOMInt(dateParts[2])), monthPos,
                                        static_cast<int>(Utils::toOMInt(dateParts[1])),
                                        static_cast<int>(Utils::toOMInt(timeParts[0])),
                                        static_cast<int>(Utils::toOMInt(timeParts[1])),
                                        static_cast<int>(Utils::toOMInt(timeParts[2])));
    VTL_CATCH
    return retVal;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Formatting and version

std::string Utils::stringWithFormat(const char* format, ...)
{
    std::string retVal;
    va_list args;
    // The matching va_end stands after VTL_CATCH, so it also runs when the formatting throws.
    va_start(args, format);
    VTL_TRY
        retVal = formatLogText(format, args);
    VTL_CATCH
    va_end(args);
    return retVal;
}

// Packed once, on the first call, and kept in a static for later ones.
uint32_t Utils::VantrelVersionAsUInt32()
{
    uint32_t retVal = 0;
    VTL_TRY
        static const uint32_t version = [] {
            uint32_t packed = 0;
            for (const char* c = VANTREL_VERSION; *c; ++c) {
                if (isDigit(*c)) {
                    // Each digit takes four bits and other characters are skipped, so "1.20.3"
                    // would give 0x1203. Eight digits fill the result; more would push the first
                    // ones out.
                    packed = (packed << 4) | static_cast<uint32_t>(*c - '0');
                }
            }
            return packed;
        }();
        retVal = version;
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Trimming and case

std::string Utils::trim(const std::string& text)
{
    std::string retVal;
    VTL_TRY
        const size_t first = text.find_first_not_of(BLANKS);
        // A text of blanks alone has no such character and stays empty. Otherwise a last one
        // exists as well, at or after the first, so the length below cannot wrap: "  ab " gives
        // first 2, last 3 and length 2.
        if (first != std::string::npos) {
            retVal = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
        }
    VTL_CATCH
    return retVal;
}

// Goes on from where the previous call stopped, so rising positions in one text cost a single
// scan. Between calls the text before fPos must stay the same, since those characters are not read
// again; a smaller position starts over.
void LineCounter::lineAndColumn(const std::string& text, size_t pos, size_t& line, size_t& column)
{
    // A position beyond the end is taken as the end, which keeps the loop inside the text.
    pos = std::min(pos, text.size());
    if (pos < fPos) {
        *this = LineCounter();
    }
    for (size_t i = fPos; i < pos; ++i) {
        if (text[i] == '\n') {
            ++fLine;
            fLineStart = i + 1;
        }
    }
    fPos = pos;
    line = fLine;
    // Columns count bytes from 1. In "ab\ncd" position 4 finds fLineStart at 3 and gives column 2;
    // the line feed at 2 still belongs to the line it ends, as its column 3.
    column = pos - fLineStart + 1;
}

void Utils::lineAndColumn(const std::string& text, size_t pos, size_t& line, size_t& column)
{
    // A fresh counter scans from the beginning each time. With many positions in one text, keeping
    // a LineCounter avoids the repeated scans.
    LineCounter().lineAndColumn(text, pos, line, column);
}

std::string Utils::despace(const std::string& text)
{
    std::string retVal;
    VTL_TRY
        retVal.reserve(text.size());
        for (char c : text) {
            if (!isBlank(c)) {
                retVal += c;
            }
        }
    VTL_CATCH
    return retVal;
}

std::string Utils::toLowerCase(const std::string& text)
{
    return mappedText(text, &lowerAscii, false);
}

std::string Utils::toUpperCase(const std::string& text)
{
    return mappedText(text, &upperAscii, false);
}

std::string Utils::firstLetterToLowerCase(const std::string& text)
{
    return mappedText(text, &lowerAscii, true);
}

std::string Utils::firstLetterToUpperCase(const std::string& text)
{
    return mappedText(text, &upperAscii, true);
}

std::string Utils::firstLetterFlipCase(const std::string& text)
{
    return mappedText(text, &flipAscii, true);
}

// ---------------------------------------------------------------------------------------------
// Tests and searches

bool Utils::startsWith(const std::string& text, const std::string& prefix)
{
    bool retVal = false;
    VTL_TRY
        retVal = text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
    VTL_CATCH
    return retVal;
}

bool Utils::endsWith(const std::string& text, const std::string& suffix)
{
    bool retVal = false;
    // The size test has to come first: for a suffix longer than the text the subtraction would
    // wrap. An empty suffix matches any text.
    VTL_TRY
        retVal = text.size() >= suffix.size() &&
                 text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    VTL_CATCH
    return retVal;
}

// Digits only, so a sign, a blank or a point makes it false, and so does an empty text.
// parseWholeNumber and toSize_t rely on this after taking off the sign themselves.
bool Utils::isNumeric(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        if (text.empty()) {
            break;
        }
        retVal = true;
        for (char c : text) {
            if (!isDigit(c)) {
                retVal = false;
                // Ends only the loop, whereas the break for an empty text leaves the whole block.
                break;
            }
        }
    VTL_CATCH
    return retVal;
}

bool Utils::isIdentifierName(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        if (text.empty()) {
            break;
        }
        retVal = true;
        for (size_t i = 0; i < text.size(); ++i) {
            // The index goes along because a digit is refused at position 0 only: "a1" passes and
            // "1a" does not.
            if (!isIdentifierChar(text[i], i)) {
                retVal = false;
                break;
            }
        }
    VTL_CATCH
    return retVal;
}

// The dot is accepted at any position, the first included. isScriptIdentifierChar is the same test
// without the dot.
bool Utils::isIdentifierChar(char c, size_t position)
{
    return isAsciiLetter(c) || c == '$' || c == '_' || c == '.' || (position != 0 && isDigit(c));
}

bool Utils::isScriptIdentifierChar(char c, size_t position)
{
    return isAsciiLetter(c) || c == '$' || c == '_' || (position != 0 && isDigit(c));
}

// The whole text has to match, not a part of it. A star stands for any run of bytes, an empty one
// too, and a question mark for exactly one byte.
bool Utils::isWildCardMatch(const std::string& text, const std::string& pattern)
{
    bool retVal = false;
    VTL_TRY
        // Only the most recent "*" ever needs to take more characters: when it cannot make the
        // rest match, no earlier "*" can either. So one saved position is enough.
        size_t t = 0;
        size_t p = 0;
        size_t starP = std::string::npos;
        size_t starT = 0;
        bool failed = false;
        while (t < text.size()) {
            // Tested before the literal comparison, so a star in the pattern stays a wildcard even
            // where the text has a star as well. It begins by taking nothing.
            if (p < pattern.size() && pattern[p] == '*') {
                starP = p++;
                starT = t;
            } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
                ++p;
                ++t;
            } else if (starP != std::string::npos) {
                // The star takes one character more and the rest is tried again. With "abcbd"
                // against "a*bd" the first b fits but c is not d, so the star grows over b and c
                // until "bd" lines up.
                p = starP + 1;
                t = ++starT;
            } else {
                failed = true;
                break;
            }
        }
        if (failed) {
            break;
        }
        // The text is used up, so only stars, which may stand for nothing, can still be passed:
        // "ab" matches "ab**" but not "ab?".
        while (p < pattern.size() && pattern[p] == '*') {
            ++p;
        }
        retVal = p == pattern.size();
    VTL_CATCH
    return retVal;
}

std::string Utils::replaceSubStr(const std::string& text, const std::string& pattern,
                                 const std::string& replacement)
{
    std::string retVal;
    VTL_TRY
        if (pattern.empty()) {
            // An empty pattern would be found at start again and again without moving on, and the
            // loop below would not end.
            retVal = text;
            break;
        }
        size_t start = 0;
        // The search goes on behind the match in the source text, so a replacement is not searched
        // itself and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
        for (size_t found; (found = text.find(pattern, start)) != std::string::npos;
             start = found + pattern.size()) {
            retVal.append(text, start, found - start);
            retVal += replacement;
        }
        retVal.append(text, start, std::string::npos);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Splitting and joining

StringList Utils::strSplit(const std::string& text, char separator, bool dropEmpty)
{
    StringList retVal;
    VTL_TRY
        StringList items;
        std::string item;
        for (char c : text) {
            if (c != separator) {
                item += c;
                continue;
            }
            // Without dropEmpty, neighbouring separators give an empty item between them.
            if (!dropEmpty || !item.empty()) {
                items.push_back(item);
            }
            item.clear();
        }
        // The last item has no separator behind it and is added here. With dropEmpty an empty one
        // is left out only if others were found: "a," gives just "a", but ",," and an empty text
        // each give one empty item.
        if (!(dropEmpty && item.empty() && !items.empty())) {
            items.push_back(item);
        }
        retVal.swap(items);
    VTL_CATCH
    return retVal;
}

StringList Utils::lineStrSplit(const std::string& text, bool keepEmpty)
{
    StringList retVal;
    VTL_TRY
        StringList lines;
        std::string line;
        // A CR LF pair ends one line: the LF after a CR only ends a line that has text.
        bool afterLineFeed = true;
        // Both flags start as true, so that a break at the very beginning ends an empty line,
        // whichever of the two characters it is.
        bool afterCarriageReturn = true;
        auto endLine = [&] {
            if (!line.empty() || keepEmpty) {
                lines.push_back(line);
            }
            line.clear();
        };
        for (char c : text) {
            if (c == '\n') {
                // With keepEmpty, "a\r\n\r\nb" gives "a", an empty line and "b": each CR ends its
                // line and clears afterLineFeed, so the LF right behind it adds nothing.
                if (!line.empty() || afterLineFeed) {
                    endLine();
                }
                afterLineFeed = true;
            } else if (c == '\r') {
                // An LF leaves afterCarriageReturn as it was. That lets the CR of a second CR LF
                // pair end an empty line, while a CR right after text and an LF counts as part of
                // the same break.
                if (!line.empty() || afterCarriageReturn) {
                    endLine();
                }
                afterLineFeed = false;
                afterCarriageReturn = true;
            } else {
                line += c;
                afterLineFeed = false;
                afterCarriageReturn = false;
            }
        }
        // Text behind the last break is a line too. A text that ends with a break gets no empty
        // line here, even with keepEmpty.
        if (!line.empty()) {
            lines.push_back(line);
        }
        retVal.swap(lines);
    VTL_CATCH
    return retVal;
}

std::string Utils::strJoin(const StringList& list, char separator)
{
    std::string retVal;
    VTL_TRY
        for (const std::string& item : list) {
            retVal += item;
            // The separator follows each item, the last one included: "a" and "b" with a comma
            // give "a,b,". A zero separator joins the items directly.
            if (separator != 0) {
                retVal += separator;
            }
        }
    VTL_CATCH
    return retVal;
}

// Takes the first piece off text and leaves the remainder there, so a caller can repeat the call
// until text is empty. A piece has at most maxLength bytes, an added separator included. A text
// shorter than maxLength goes out whole, as does any text when maxLength is below 2.
std::string Utils::splitOffSegmentIfNeeded(std::string& text, char separator, size_t maxLength)
{
    std::string retVal;
    VTL_TRY
        if (maxLength < 2 || text.size() < maxLength) {
            retVal.swap(text);
            text.clear();
            break;
        }
        // A break at the very first position would give an empty piece and no progress.
        size_t cut = maxLength - 1;
        bool atSeparator = false;
        // Looks backwards for the latest break, which makes the piece as long as possible.
        // Starting at maxLength - 1 leaves room for the separator that may be added.
        for (size_t p = maxLength - 1; p > 0; --p) {
            if (text[p] == separator || isBlank(text[p])) {
                cut = p;
                atSeparator = text[p] == separator;
                break;
            }
        }
        std::string piece = text.substr(0, cut);
        if (!atSeparator && !piece.empty()) {
            piece += separator;
        }
        // The character at the cut stays at the head of the remainder. With maxLength 5 and a
        // slash, "abc/def" gives "abc" and leaves "/def", while "abcdefg" has no break, gives
        // "abcd/" and leaves "efg".
        text.erase(0, cut);
        retVal.swap(piece);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Numbers

namespace {

enum class WholeNumber { READ, NOT_A_NUMBER, OUT_OF_RANGE };

// A whole decimal number (blanks around it, a sign, digits only) and whether it fits an OMInt.
WholeNumber parseWholeNumber(const std::string& text, OMInt& value)
{
    // value is written only when the result is READ; toOMInt counts on that to keep its 0.
    const std::string trimmed = Utils::trim(text);
    if (trimmed.empty()) {
        return WholeNumber::NOT_A_NUMBER;
    }
    const bool negative = trimmed[0] == '-';
    const size_t start = (trimmed[0] == '-' || trimmed[0] == '+') ? 1 : 0;
    const std::string digits = trimmed.substr(start);
    // This also refuses a lone sign, whose digits are empty, and a second sign as in "+-5".
    if (!Utils::isNumeric(digits)) {
        return WholeNumber::NOT_A_NUMBER;
    }
    // Read as unsigned, so the most negative value (whose magnitude has no positive counterpart)
    // is read too.
    const size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    // Leading zeros do not count towards the size. An unsigned 64-bit number has at most twenty
    // digits, so more than that cannot fit.
    if (digits.size() - first > 20) {
        return WholeNumber::OUT_OF_RANGE;
    }
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like an overflow.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, 10);
    // Negative numbers reach one further than positive ones: 9223372036854775808 is accepted with
    // a minus sign only.
    const unsigned long long limit = negative ? 1ULL << 63 : (1ULL << 63) - 1;
    if (errno == ERANGE || magnitude > limit) {
        return WholeNumber::OUT_OF_RANGE;
    }
    // The subtraction is done unsigned, where wrapping is defined; negating 2 to the power of 63
    // as a signed number would overflow.
    value = negative ? static_cast<OMInt>(0ULL - magnitude) : static_cast<OMInt>(magnitude);
    return WholeNumber::READ;
}

} // namespace

// Tells a failure from a real 0, which toOMInt cannot do. On failure value keeps what the caller
// had in it.
bool Utils::readOMInt(const std::string& text, OMInt& value)
{
    bool retVal = false;
    VTL_TRY
        retVal = parseWholeNumber(text, value) == WholeNumber::READ;
    VTL_CATCH
    return retVal;
}

// Text that is not a number gives 0 without an exception.
OMInt Utils::toOMInt(const std::string& text)
{
    OMInt retVal = 0;
    VTL_TRY
        // Out of range throws, which the catch-all turns into 0.
        if (parseWholeNumber(text, retVal) == WholeNumber::OUT_OF_RANGE) {
            throw std::out_of_range("toOMInt");
        }
    VTL_CATCH
    return retVal;
}

// SIZE_MAX stands for failure: empty text, anything but digits after an optional plus, or a number
// too large, for which stoull throws.
size_t Utils::toSize_t(const std::string& text)
{
    size_t retVal = SIZE_MAX;
    VTL_TRY
        const std::string trimmed = trim(text);
        if (trimmed.empty()) {
            break;
        }
        // A minus sign is left in place so that the digit test refuses it; stoull would accept it
        // and wrap the value round.
        const std::string digits = trimmed.substr(trimmed[0] == '+' ? 1 : 0);
        if (!isNumeric(digits)) {
            break;
        }
        const unsigned long long value = std::stoull(digits);
        // Matters only where size_t is narrower than unsigned long long.
        if (value > SIZE_MAX) {
            break;
        }
        retVal = static_cast<size_t>(value);
    VTL_CATCH
    return retVal;
}

bool Utils::toBool(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        const std::string lowered = toLowerCase(text);
        if (lowered == "true" || lowered == "t" || lowered == "y") {
            retVal = true;
        } else if (lowered == "false" || lowered == "f" || lowered == "n") {
            retVal = false;
        } else {
            // Anything but the words above counts as a number: "2" and "-1" are true, and text
            // that is not a number, such as "yes", is false because toOMInt gives 0.
            retVal = toOMInt(text) != 0;
        }
    VTL_CATCH
    return retVal;
}

// Gives exactly width lower-case digits: 26 is "001a" with width 4 and "a" with width 1, the
// higher digits being cut off.
std::string Utils::intToHexString(int value, size_t width)
{
    std::string retVal;
    VTL_TRY
        // Sign-extended, so a negative value fills any width with its two's-complement digits.
        const int64_t wide = value;
        std::string digits(width, '0');
        for (size_t i = 0; i < width; ++i) {
            // Shifting a 64-bit value by 64 or more is undefined, so the shift stops at 63. Only
            // copies of the sign are left there, which makes each digit beyond the sixteenth 0 or
            // f.
            const unsigned shift = static_cast<unsigned>(std::min<size_t>(i * 4, 63));
            digits[width - 1 - i] = HEX_LOWER[(wide >> shift) & 0x0F];
        }
        retVal.swap(digits);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Dates and times

std::string Utils::getCurTimeDateStr()
{
    std::string retVal;
    VTL_TRY
        retVal = logTimeDateText();
    VTL_CATCH
    return retVal;
}

// A steady clock, unrelated to the time of day. The value starts again at 0 after 3599999999999,
// so the difference of two readings is negative when the hour turned over between them.
int64_t Utils::getNanoSecondTimestamp()
{
    int64_t retVal = 0;
    VTL_TRY
        constexpr int64_t ONE_HOUR_NS = 3600LL * 1000 * 1000 * 1000;
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        retVal = now % ONE_HOUR_NS;
    VTL_CATCH
    return retVal;
}

#ifdef _WIN32
bool Utils::getThreadStack(uintptr_t& low, size_t& size)
{
    ULONG_PTR lowLimit = 0;
    ULONG_PTR highLimit = 0;
    ::GetCurrentThreadStackLimits(&lowLimit, &highLimit);
    // Both outputs are written only after this test, so they keep their old values when the result
    // is false.
    if (lowLimit == 0 || highLimit <= lowLimit) {
        return false;
    }
    low = static_cast<uintptr_t>(lowLimit);
    size = static_cast<size_t>(highLimit - lowLimit);
    return true;
}
#endif

// Years from 1901 on are full years; smaller ones already count from 1900, so 99 and 1999 mean the
// same. mktime carries parts outside their usual range, which turns 32 January into 1 February. -1
// stands for failure, from mktime and from a caught exception alike.
OMDate Utils::convertToOMDate(int year, int month, int day, int hour, int minute, int second)
{
    OMDate retVal = -1;
    VTL_TRY
        // In 64 bits: a part at the edge of the int range must not overflow on the way.
        const int64_t tmYear = year < 1901 ? int64_t{year} : int64_t{year} - 1900;
        const int64_t tmMonth = int64_t{month} - 1;
        SANITY_CHECK(tmYear >= INT_MIN && tmYear <= INT_MAX && tmMonth >= INT_MIN && tmMonth <= INT_MAX);
        struct tm tm = {};
        tm.tm_year = static_cast<int>(tmYear);
        tm.tm_mon = static_cast<int>(tmMonth);
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        // Local time as it is on that date: summer dates are in daylight saving time.
        tm.tm_isdst = -1;
        retVal = static_cast<OMDate>(std::mktime(&tm));
    VTL_CATCH
    return retVal;
}

// The parts are in UTC, as the gmtime functions give them. They are written only after the checks
// have passed, so a failure leaves the caller's values alone.
bool Utils::convertFromOMDate(const OMDate& date, int& year, int& month, int& day, int& hour, int& minute,
                              int& second)
{
    bool retVal = false;
    VTL_TRY
        const time_t time = static_cast<time_t>(date);
        struct tm tm = {};
#ifdef _WIN32
        SANITY_CHECK_AS("0 == ::gmtime_s(&tm, &date)", 0 == ::gmtime_s(&tm, &time));
#else
        SANITY_CHECK(::gmtime_r(&time, &tm));
#endif
        // Added in 64 bits, because a tm_year near the top of the int range would overflow with
        // 1900 on top.
        const int64_t fullYear = int64_t{tm.tm_year} + 1900;
        SANITY_CHECK(fullYear <= INT_MAX);
        year = static_cast<int>(fullYear);
        month = tm.tm_mon + 1;
        day = tm.tm_mday;
        hour = tm.tm_hour;
        minute = tm.tm_min;
        second = tm.tm_sec;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// 0 when the two texts cannot be taken apart, since buildTimeFrom then keeps its starting value.
OMDate Utils::getBuildTime()
{
    OMDate retVal = 0;
    VTL_TRY
        retVal = buildTimeFrom(VANTREL_BUILD_DATE, VANTREL_BUILD_TIME);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics

std::string Utils::debugDump(const void* data, size_t length)
{
    std::string retVal;
    VTL_TRY
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        std::string dump = stringWithFormat("dump length = %zu\n", length);
        // Each row shows 16 bytes, first as hexadecimal digits without gaps and then as text. 18
        // bytes give two rows, the second with 14 places filled by blanks so that its text column
        // lines up.
        for (size_t offset = 0; offset < length; offset += 16) {
            for (size_t i = 0; i < 16; ++i) {
                if (offset + i < length) {
                    appendHexByte(dump, bytes[offset + i]);
                } else {
                    dump += "  ";
                }
            }
            dump += "  ";
            for (size_t i = 0; i < 16; ++i) {
                if (offset + i < length) {
                    const unsigned char b = bytes[offset + i];
                    // Other bytes become a dot, so a line feed in the data cannot break the row.
                    dump += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
                } else {
                    dump += ' ';
                }
            }
            dump += '\n';
        }
        retVal.swap(dump);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Escaping

std::string Utils::escape(const std::string& text, char escapeChar, const CharMap& charMap)
{
    std::string retVal;
    VTL_TRY
        retVal.reserve(text.size() + text.size() / 8 + 8);
        escapeAppend(retVal, text, escapeChar, charMap);
    VTL_CATCH
    return retVal;
}

// charMap gives for each byte the letter to write behind escapeChar, or -1 for a byte that stays
// as it is. What out already holds is kept. text must not point into out, whose buffer may move as
// it grows.
void Utils::escapeAppend(std::string& out, std::string_view text, char escapeChar, const CharMap& charMap)
{
    VTL_TRY
        // One lookup per byte: the table with the escape character in it (written as itself
        // unless the table says otherwise).
        CharMap table = charMap;
        // The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes where
        // char is signed. The entry is changed in the copy, so the caller's table stays as it was.
        signed char& escapeEntry = table[static_cast<unsigned char>(escapeChar)];
        if (escapeEntry == -1) {
            escapeEntry = static_cast<signed char>(escapeChar);
        }
        // Runs of bytes that stay as they are are copied whole.
        const char* const data = text.data();
        const size_t size = text.size();
        size_t runStart = 0;
        for (size_t i = 0; i < size; ++i) {
            const signed char entry = table[static_cast<unsigned char>(data[i])];
            if (entry == -1) {
                continue;
            }
            // The run may be empty when two escaped bytes are neighbours. With '-' and a table
            // without entries, "a-b" is written as the run "a", the pair "--" and the final run
            // "b".
            out.append(data + runStart, i - runStart);
            const char pair[2] = {escapeChar, static_cast<char>(entry)};
            out.append(pair, 2);
            runStart = i + 1;
        }
        out.append(data + runStart, size - runStart);
    VTL_CATCH
}

std::string Utils::unescape(const std::string& text, char escapeChar, const CharMap& charMap)
{
    std::string retVal;
    VTL_TRY
        const char* const data = text.data();
        const size_t size = text.size();
        retVal.reserve(size);
        size_t position = 0;
        while (position < size) {
            // Jumps straight to the next escape character, so the text in between is copied in one
            // piece.
            const void* found = std::memchr(data + position, escapeChar, size - position);
            const size_t escapeAt = found ? static_cast<size_t>(static_cast<const char*>(found) - data) : size;
            retVal.append(data + position, escapeAt - position);
            if (escapeAt + 1 >= size) {
                // No escape left, or one at the very end, which stands for nothing.
                break;
            }
            // A letter without an entry, the escape character included, stands for itself.
            const char c = data[escapeAt + 1];
            const signed char entry = charMap[static_cast<unsigned char>(c)];
            retVal += (entry == -1) ? c : static_cast<char>(entry);
            // Steps over both characters, so an escape character that was itself escaped is not
            // read as the start of the next escape.
            position = escapeAt + 2;
        }
    VTL_CATCH
    return retVal;
}

// The escape character has to be the same here and in unescapeIPC, and the two tables have to
// mirror each other, or text would not come back unchanged.
std::string Utils::escapeIPC(const std::string& text)
{
    return escape(text, '-', IPC_ESCAPE_CHARS);
}

std::string Utils::unescapeIPC(const std::string& text)
{
    return unescape(text, '-', IPC_UNESCAPE_CHARS);
}

std::string Utils::escapeSerializer(const std::string& text)
{
    return escape(text, '\\', SERIALIZE_ESCAPE_CHARS);
}

// Writes the same form as escapeSerializer straight into out, which spares a caller that builds a
// longer text the string in between.
void Utils::escapeSerializerAppend(std::string& out, std::string_view text)
{
    escapeAppend(out, text, '\\', SERIALIZE_ESCAPE_CHARS);
}


std::string Utils::unescapeSerializer(const std::string& text)
{
    return unescape(text, '\\', SERIALIZE_UNESCAPE_CHARS);
}

std::string Utils::escapeShellPath(const std::string& text)
{
    std::string retVal;
    VTL_TRY
        // A backslash before a line feed would only continue the line, so a line feed is
        // quoted instead; everything else the shell reads as syntax gets a backslash.
        size_t start = 0;
        for (size_t found; (found = text.find('\n', start)) != std::string::npos; start = found + 1) {
            retVal += escape(text.substr(start, found - start), '\\', SHELL_PATH_ESCAPE_CHARS);
            // The single quotes enclose the line feed alone; the pieces on both sides stay
            // unquoted, where their backslashes work.
            retVal += "'\n'";
        }
        // The piece behind the last line feed, or the whole text when there is none. An empty text
        // gives an empty result, not a pair of quotes.
        retVal += escape(text.substr(start), '\\', SHELL_PATH_ESCAPE_CHARS);
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Quoted literals

std::string Utils::encodeString(const std::string& text, char quoteChar, bool encodeAll)
{
    std::string retVal;
    VTL_TRY
        retVal.reserve(text.size() + 8);
        for (char c : text) {
            const unsigned char b = static_cast<unsigned char>(c);
            const char letter = namedEscapeLetter(b);
            // Comes first, so these six characters keep their short form even with encodeAll.
            if (letter) {
                retVal += '\\';
                retVal += letter;
            } else if (c == '\\') {
                retVal += "\\\\";
            } else if (c == quoteChar) {
                retVal += '\\';
                retVal += c;
            } else if (encodeAll || b < 0x20 || b >= 0x7F) {
                // Bytes from 0x7F up come here too, so the result is printable ASCII. There are
                // always two digits because the decoder reads exactly two: byte 0x01 before the
                // character 2 gives \x012 and is read back as those two.
                retVal += "\\x";
                appendHexByte(retVal, b);
            } else {
                retVal += c;
            }
        }
    VTL_CATCH
    return retVal;
}

// Needs no quote character, since any escaped quote stands for itself. The outer quotes are not
// taken off here; dequoteString does that first.
std::string Utils::decodeString(const std::string& text)
{
    std::string retVal;
    VTL_TRY
        retVal = decodeEscapes(text);
    VTL_CATCH
    return retVal;
}

std::string Utils::enquoteString(const std::string& text, char quoteChar)
{
    std::string retVal;
    VTL_TRY
        std::string quoted(1, quoteChar);
        quoted += encodeString(text, quoteChar, false);
        quoted += quoteChar;
        retVal.swap(quoted);
    VTL_CATCH
    return retVal;
}

std::string Utils::dequoteString(const std::string& text)
{
    std::string retVal;
    VTL_TRY
        if (text.size() >= 2 && text.front() == text.back()) {
            // The ends only have to be equal; which character they are is not checked. The size
            // test matters for a single character, which is its own first and last.
            retVal = decodeString(text.substr(1, text.size() - 2));
        } else {
            // Text without such a pair is returned as it is, with its escapes still in place.
            retVal = text;
        }
    VTL_CATCH
    return retVal;
}

// ---------------------------------------------------------------------------------------------
// Wide strings and UTF-8

std::string Utils::encodeWString(const std::wstring& text, char quoteChar)
{
    std::string retVal;
    VTL_TRY
        retVal.reserve(text.size() + 8);
        for (wchar_t wc : text) {
            // Made unsigned first: where wchar_t is signed, a negative value would otherwise be
            // widened into a huge number.
            const unsigned long c = static_cast<std::make_unsigned_t<wchar_t>>(wc);
            const char letter = namedEscapeLetter(c);
            if (letter) {
                retVal += '\\';
                retVal += letter;
            } else if (c == static_cast<unsigned char>(quoteChar)) {
                retVal += '\\';
                retVal += quoteChar;
            } else if (c == '\\') {
                // Doubled, or decoding would read it as the start of an escape.
                retVal += "\\\\";
            } else if (c < 0x20 || c == 0x7F) {
                retVal += "\\x";
                appendHexByte(retVal, static_cast<unsigned>(c));
            } else if (c < 0x80) {
                retVal += static_cast<char>(c);
            } else if (c <= 0xFFFF) {
                // Used from 0x80 on, not just above 0xFF, because decodeWString reads \x escapes
                // as UTF-8 bytes: a single \xE9 would be taken as the start of three bytes. The
                // four digits are fixed, as the decoder expects.
                retVal += "\\u";
                appendHexByte(retVal, static_cast<unsigned>(c >> 8));
                appendHexByte(retVal, static_cast<unsigned>(c & 0xFF));
            } else {
                // Beyond four hexadecimal digits: the UTF-8 bytes, which decode back to c.
                for (char byte : UTFToUTF8(c)) {
                    // Reached only where wchar_t has more than 16 bits. 0x1F600 becomes
                    // \xF0\x9F\x98\x80.
                    retVal += "\\x";
                    appendHexByte(retVal, static_cast<unsigned char>(byte));
                }
            }
        }
    VTL_CATCH
    return retVal;
}

// Works in two steps: the escapes are turned into UTF-8 bytes first, then the bytes into
// characters. That is why one character may be spread over several \x escapes.
std::wstring Utils::decodeWString(const std::string& text)
{
    std::wstring retVal;
    VTL_TRY
        const std::string bytes = decodeEscapes(text);
        const char* next = bytes.data();
        size_t remaining = bytes.size();
        while (remaining > 0) {
            // A sequence cut off by the end of the text stands for no character.
            if (utf8SequenceLength(static_cast<unsigned char>(*next)) > remaining) {
                break;
            }
            const size_t before = remaining;
            const unsigned long codePoint = UTF8ToUTF(next, remaining);
            // With a 16-bit wchar_t this ends the text at the first character above 0xFFFF; those
            // before it are kept.
            if (codePoint > static_cast<unsigned long>(WCHAR_MAX)) {
                LOG_ERROR("UTF char does not fit in wchar_t");
                break;
            }
            retVal += static_cast<wchar_t>(codePoint);
            // UTF8ToUTF lowers remaining by the bytes it used, and next moves by the same number.
            // The length test above makes sure that it uses at least one, so the loop advances.
            next += before - remaining;
        }
    VTL_CATCH
    return retVal;
}

std::string Utils::UTFToUTF8(unsigned long codePoint)
{
    std::string retVal;
    VTL_TRY
        if (codePoint < 0x80) {
            retVal += static_cast<char>(codePoint);
        } else if (codePoint < 0x800) {
            // The upper five bits go into the first byte and the lower six into the second: 0xE9
            // gives C3 A9.
            retVal += static_cast<char>(0xC0 | (codePoint >> 6));
            retVal += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else if (codePoint <= 0xFFFF) {
            // Four, six and six bits: 0x20AC gives E2 82 AC.
            retVal += static_cast<char>(0xE0 | (codePoint >> 12));
            retVal += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            retVal += static_cast<char>(0x80 | (codePoint & 0x3F));
        } else {
            // Three bits and three times six, 21 in all; the mask drops any higher ones so that
            // they cannot spoil the marker bits of the first byte.
            retVal += static_cast<char>(0xF0 | ((codePoint >> 18) & 0x07));
            retVal += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
            retVal += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            retVal += static_cast<char>(0x80 | (codePoint & 0x3F));
        }
    VTL_CATCH
    return retVal;
}

// utf8Length holds the bytes available on entry and the bytes left over on return. A sequence
// longer than what is available gives 0 and sets it to 0, which ends a caller's loop.
unsigned long Utils::UTF8ToUTF(const char* bytes, size_t& utf8Length)
{
    unsigned long retVal = 0;
    VTL_TRY
        SANITY_CHECK(utf8Length > 0);
        const unsigned char first = static_cast<unsigned char>(bytes[0]);
        const size_t length = utf8SequenceLength(first);
        if (length > utf8Length) {
            utf8Length = 0;
            break;
        }
        // Indexed by the sequence length, so entry 0 is only a filler. Each mask removes the
        // marker bits that tell the length.
        static constexpr unsigned char FIRST_BYTE_MASK[] = {0, 0xFF, 0x1F, 0x0F, 0x07};
        unsigned long codePoint = first & FIRST_BYTE_MASK[length];
        for (size_t i = 1; i < length; ++i) {
            // Takes the low six bits of each further byte without looking at its upper two. For C3
            // A9 the first byte leaves 3, and 3 shifted by six with 0x29 added gives 0xE9.
            codePoint = (codePoint << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
        }
        utf8Length -= length;
        retVal = codePoint;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
