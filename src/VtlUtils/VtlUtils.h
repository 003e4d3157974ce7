#ifndef VTL_UTILS_H
#define VTL_UTILS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// constinit for an empty std::string, where the compiler can initialize one as a constant: clang 14
// cannot with libstdc++ 12 (whose feature macro claims it), so there the strings are initialized
// dynamically, as any other static.
#if !defined(__clang__)
#define VTL_CONSTINIT_STRING constinit
#else
#define VTL_CONSTINIT_STRING
#endif

#ifdef _WIN32
// The descriptors the runtime opens are not inherited by the processes it starts.
#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
#endif

namespace Vtl {

typedef std::vector<std::string> StringList;
typedef long long OMInt;  // signed 64-bit
typedef long long OMDate; // seconds since 1 January 1970

// 256 entries by byte value: -1 writes the byte as it is, anything else is the letter written
// after the escape character.
typedef std::array<signed char, 256> CharMap;

namespace UtilsDetail {

// A table that writes bytes[i] as letters[i] after the escape character.
constexpr CharMap makeCharMap(std::string_view bytes, std::string_view letters)
{
    CharMap map{};
    for (signed char& entry : map) {
        entry = -1;
    }
    for (size_t i = 0; i < bytes.size() && i < letters.size(); ++i) {
        map[static_cast<unsigned char>(bytes[i])] = static_cast<signed char>(letters[i]);
    }
    return map;
}

// Letter back to byte. Only valid for tables whose letters are distinct and whose bytes are
// below 0x80 (a byte of 0xFF would read as -1).
constexpr CharMap invertCharMap(const CharMap& map)
{
    CharMap inverse{};
    for (signed char& entry : inverse) {
        entry = -1;
    }
    for (size_t byte = 0; byte < map.size(); ++byte) {
        if (map[byte] != -1) {
            inverse[static_cast<unsigned char>(map[byte])] = static_cast<signed char>(byte);
        }
    }
    return inverse;
}

// True when every letter is used once and every escaped byte can be stored in the inverse.
constexpr bool isInvertible(const CharMap& map)
{
    for (size_t byte = 0; byte < map.size(); ++byte) {
        if (map[byte] == -1) {
            continue;
        }
        if (byte >= 0x80) {
            return false;
        }
        for (size_t other = byte + 1; other < map.size(); ++other) {
            if (map[other] == map[byte]) {
                return false;
            }
        }
    }
    return true;
}

// The whole literal, zero bytes included.
template <size_t N>
constexpr std::string_view bytesOf(const char (&literal)[N])
{
    return std::string_view(literal, N - 1);
}

// The serializer's table: the two quotes as themselves, then 0x00 to 0x1F in order.
inline constexpr std::string_view SERIALIZE_BYTES =
    bytesOf("\"'\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
            "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F");
inline constexpr std::string_view SERIALIZE_LETTERS = bytesOf("\"'zSseETAb<tnVfrOIL1234KYPDRC!UFWX");

// Everything a POSIX shell reads as syntax inside a word; each gets a backslash in front.
inline constexpr std::string_view SHELL_SPECIAL_CHARS = bytesOf("\"' \t!#$&()*;<>?[]^`{|}~");

// The value of a hexadecimal digit of either case, -1 for any other character.
constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace UtilsDetail

// Wire formats: both ends of a pipe and every stored serialized form depend on these tables.
// They are compile-time constants, so no static initialisation order can leave them empty.
inline constexpr CharMap IPC_ESCAPE_CHARS = UtilsDetail::makeCharMap(UtilsDetail::bytesOf("\n\0"), "nz");
inline constexpr CharMap IPC_UNESCAPE_CHARS = UtilsDetail::invertCharMap(IPC_ESCAPE_CHARS);
inline constexpr CharMap SERIALIZE_ESCAPE_CHARS =
    UtilsDetail::makeCharMap(UtilsDetail::SERIALIZE_BYTES, UtilsDetail::SERIALIZE_LETTERS);
inline constexpr CharMap SERIALIZE_UNESCAPE_CHARS = UtilsDetail::invertCharMap(SERIALIZE_ESCAPE_CHARS);
inline constexpr CharMap SHELL_PATH_ESCAPE_CHARS =
    UtilsDetail::makeCharMap(UtilsDetail::SHELL_SPECIAL_CHARS, UtilsDetail::SHELL_SPECIAL_CHARS);

static_assert(UtilsDetail::isInvertible(IPC_ESCAPE_CHARS));
static_assert(UtilsDetail::isInvertible(SERIALIZE_ESCAPE_CHARS));
static_assert(UtilsDetail::SERIALIZE_BYTES.size() == 34 && UtilsDetail::SERIALIZE_LETTERS.size() == 34);

// The line and the column (both from 1) of positions in one text, as lineAndColumn gives them:
// each is counted on from the one before when it lies after it, so that placing every error of
// a parse costs the text's length once, not once per error.
class LineCounter {
public:
    void lineAndColumn(const std::string& text, size_t pos, size_t& line, size_t& column);

private:
    size_t fPos = 0;
    size_t fLine = 1;
    size_t fLineStart = 0;
};

class Utils {
public:
    static const std::string EMPTY_STR;

    static constexpr const char* VANTREL_VERSION = "0.2.3";
    static constexpr int VANTREL_BUILD_NUMBER = 556;
    // The library's own build date and time ("Jun 15 2024", "22:05:00"), set where it is compiled.
    static const char* const VANTREL_BUILD_DATE;
    static const char* const VANTREL_BUILD_TIME;

    // Formatting and version. The format must be the program's own text, never outside input.
#ifdef __MINGW32__
    // mingw-w64's C++ library formats with its own C99 printf (%zu, %lld), not the system's.
    static std::string stringWithFormat(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
    static std::string stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif
    static uint32_t VantrelVersionAsUInt32();

    // Trimming and case (blanks: space, tab, line feed, carriage return; ASCII letters only).
    static std::string trim(const std::string& text);
    static std::string despace(const std::string& text);
    static std::string toLowerCase(const std::string& text);
    static std::string toUpperCase(const std::string& text);
    static std::string firstLetterToLowerCase(const std::string& text);
    static std::string firstLetterToUpperCase(const std::string& text);
    static std::string firstLetterFlipCase(const std::string& text);

    // Tests and searches.
    static bool startsWith(const std::string& text, const std::string& prefix);
    static bool endsWith(const std::string& text, const std::string& suffix);
    static bool isNumeric(const std::string& text);
    static bool isIdentifierName(const std::string& text);
    static bool isIdentifierChar(char c, size_t position);
    static bool isScriptIdentifierChar(char c, size_t position);
    static bool isWildCardMatch(const std::string& text, const std::string& pattern);
    static std::string replaceSubStr(const std::string& text, const std::string& pattern,
                                     const std::string& replacement);
    // The line and the column (both from 1) of a position in a text; a position past the end
    // counts as the end.
    static void lineAndColumn(const std::string& text, size_t pos, size_t& line, size_t& column);

    // Splitting and joining.
    static StringList strSplit(const std::string& text, char separator, bool dropEmpty);
    static StringList lineStrSplit(const std::string& text, bool keepEmpty);
    static std::string strJoin(const StringList& list, char separator);
    static std::string splitOffSegmentIfNeeded(std::string& text, char separator, size_t maxLength);

    // Numbers.
    // A whole decimal number (blanks around it, a sign, digits only) that fits: false for any
    // other text, value untouched.
    static bool readOMInt(const std::string& text, OMInt& value);
    // readOMInt's value, 0 for any other text.
    static OMInt toOMInt(const std::string& text);
    static size_t toSize_t(const std::string& text);
    static bool toBool(const std::string& text);
    static std::string intToHexString(int value, size_t width);

    // Dates and times.
    static std::string getCurTimeDateStr();
    static int64_t getNanoSecondTimestamp();
#ifdef _WIN32
    // The calling thread's stack: its lowest address and its reserved size; false when unknown.
    static bool getThreadStack(uintptr_t& low, size_t& size);
#endif
    static OMDate convertToOMDate(int year, int month, int day, int hour, int minute, int second);
    static bool convertFromOMDate(const OMDate& date, int& year, int& month, int& day, int& hour, int& minute,
                                  int& second);
    static OMDate getBuildTime();

    // Diagnostics.
    static std::string debugDump(const void* data, size_t length);

    // Escaping and character encodings.
    static std::string escape(const std::string& text, char escapeChar, const CharMap& charMap);
    // The escaped text appended to out: long texts can be escaped piece by piece.
    static void escapeAppend(std::string& out, std::string_view text, char escapeChar, const CharMap& charMap);
    static std::string unescape(const std::string& text, char escapeChar, const CharMap& charMap);
    static std::string escapeIPC(const std::string& text);
    static std::string unescapeIPC(const std::string& text);
    static std::string escapeSerializer(const std::string& text);
    static void escapeSerializerAppend(std::string& out, std::string_view text);
    static std::string unescapeSerializer(const std::string& text);
    static std::string escapeShellPath(const std::string& text);
    static std::string encodeString(const std::string& text, char quoteChar = '"', bool encodeAll = false);
    static std::string decodeString(const std::string& text);
    static std::string enquoteString(const std::string& text, char quoteChar);
    static std::string dequoteString(const std::string& text);
    static std::string encodeWString(const std::wstring& text, char quoteChar = '"');
    static std::wstring decodeWString(const std::string& text);
    static std::string UTFToUTF8(unsigned long codePoint);
    // Reduces utf8Length by the bytes of the sequence used.
    static unsigned long UTF8ToUTF(const char* bytes, size_t& utf8Length);
};

} // namespace Vtl

#endif
