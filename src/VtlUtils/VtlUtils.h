#ifndef VTL_UTILS_H
#define VTL_UTILS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vtl {

typedef std::vector<std::string> StringList;
typedef long long OMInt;  // signed 64-bit
typedef long long OMDate; // seconds since 1 January 1970

// 256 entries by byte value: -1 writes the byte as it is, anything else is the letter written
// after the escape character.
typedef signed char CharMap[256];

// Wire formats: both ends of a pipe and every stored serialized form depend on these tables.
extern const CharMap& IPC_ESCAPE_CHARS;
extern const CharMap& IPC_UNESCAPE_CHARS;
extern const CharMap& SERIALIZE_ESCAPE_CHARS;
extern const CharMap& SERIALIZE_UNESCAPE_CHARS;
extern const CharMap& SHELL_PATH_ESCAPE_CHARS;

class Utils {
public:
    static const std::string EMPTY_STR;

    static constexpr const char* VANTREL_VERSION = "0.2.3";
    static constexpr int VANTREL_BUILD_NUMBER = 556;
    static constexpr const char* VANTREL_BUILD_DATE = __DATE__;
    static constexpr const char* VANTREL_BUILD_TIME = __TIME__;

    // Formatting and version.
    static std::string stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static uint32_t VantrelVersionAsUInt32();

    // Trimming and case.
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

    // Splitting and joining.
    static StringList strSplit(const std::string& text, char separator, bool dropEmpty);
    static StringList lineStrSplit(const std::string& text, bool keepEmpty);
    static std::string strJoin(const StringList& list, char separator);
    static std::string splitOffSegmentIfNeeded(std::string& text, char separator, size_t maxLength);

    // Numbers.
    static OMInt toOMInt(const std::string& text);
    static size_t toSize_t(const std::string& text);
    static bool toBool(const std::string& text);
    static std::string intToHexString(int value, size_t width);

    // Dates and times.
    static std::string getCurTimeDateStr();
    static int64_t getNanoSecondTimestamp();
    static OMDate convertToOMDate(int year, int month, int day, int hour, int minute, int second);
    static bool convertFromOMDate(const OMDate& date, int& year, int& month, int& day, int& hour, int& minute,
                                  int& second);
    static OMDate getBuildTime();

    // Diagnostics.
    static std::string debugDump(const void* data, size_t length);

    // Escaping and character encodings.
    static std::string escape(const std::string& text, char escapeChar, const CharMap& charMap);
    static std::string unescape(const std::string& text, char escapeChar, const CharMap& charMap);
    static std::string escapeIPC(const std::string& text);
    static std::string unescapeIPC(const std::string& text);
    static std::string escapeSerializer(const std::string& text);
    static std::string unescapeSerializer(const std::string& text);
    static std::string escapeShellPath(const std::string& text);
    static std::string encodeString(const std::string& text, char quoteChar, bool encodeAll);
    static std::string decodeString(const std::string& text);
    static std::string enquoteString(const std::string& text, char quoteChar);
    static std::string dequoteString(const std::string& text);
    static std::string encodeWString(const std::wstring& text, char quoteChar);
    static std::wstring decodeWString(const std::string& text);
    static std::string UTFToUTF8(unsigned long codePoint);
    static unsigned long UTF8ToUTF(const char* bytes, size_t& remaining);
};

} // namespace Vtl

#endif
