/*
 * Checks the string, number, date and dump helpers, mostly with tables that hold an input and the
 * result expected for it. Each loop adds its row's input to the failure message, so that a single
 * failing row can be found. Where a helper refuses its input, the test checks the neutral return
 * value and, in several cases, the message caught by a log capture. Date tests set the time zone
 * of the process before they convert anything, because local time enters the conversion.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "TestSupport.h"
#include "VtlUtils/VtlUtils.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// Dates are compared in UTC; each test case runs in its own process.
void useUtc()
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

} // namespace

// The length is checked as well as the text: a result that kept the terminating zero of the C
// buffer would have 4 characters instead of 3.
TEST(Format, ResultHoldsExactlyTheFormattedCharacters)
{
    const std::string three = Utils::stringWithFormat("%s", "abc");
    EXPECT_EQ(three.size(), 3u);
    EXPECT_EQ(three, "abc");
    // In "%05.1f" the 5 is the whole width with the point: 3.14159 rounds to "3.1" and is filled
    // with zeros to "003.1".
    EXPECT_EQ(Utils::stringWithFormat("%d-%05.1f-%x-%c", -12, 3.14159, 255, 'z'), "-12-003.1-ff-z");
    EXPECT_EQ(Utils::stringWithFormat("%s", ""), "");

    // With the two brackets the result has 5002 characters, so a short fixed buffer would cut it.
    const std::string longText(5000, 'q');
    const std::string formatted = Utils::stringWithFormat("<%s>", longText.c_str());
    EXPECT_EQ(formatted, "<" + longText + ">");

    // Outside text goes in as an argument: its % signs stay as they are.
    EXPECT_EQ(Utils::stringWithFormat("%s", "100% %s %n"), "100% %s %n");
}

TEST(Version, PackedOneDigitPerNibble)
{
    // Each part of "0.2.3" takes four bits: 0, 2 and 3 give 0x023. The second call must return the
    // same value as the first.
    EXPECT_EQ(Utils::VantrelVersionAsUInt32(), 0x023u);
    EXPECT_EQ(Utils::VantrelVersionAsUInt32(), 0x023u);
    EXPECT_STREQ(Utils::VANTREL_VERSION, "0.2.3");
    EXPECT_EQ(Utils::VANTREL_BUILD_NUMBER, 556);
    EXPECT_EQ(Utils::stringWithFormat("%sb%d\n", Utils::VANTREL_VERSION, Utils::VANTREL_BUILD_NUMBER), "0.2.3b556\n");
    EXPECT_TRUE(Utils::EMPTY_STR.empty());
}

// Blank, tab, carriage return and line feed count as white space, but the vertical tab does not.
// Case changes touch ASCII letters only, so the bytes of accented letters stay as they are. The
// first-letter helpers look at the first character alone: with a blank in front, nothing changes.
TEST(TrimAndCase, Table)
{
    struct Row {
        std::string in, trimmed, despaced, lower, upper, firstLower, firstUpper, flipped;
    };
    const std::vector<Row> rows = {
        {"  123\t   b\t  ", "123\t   b", "123b", "  123\t   b\t  ", "  123\t   B\t  ", "  123\t   b\t  ",
         "  123\t   b\t  ", "  123\t   b\t  "},
        {"", "", "", "", "", "", "", ""},
        {" \r\n\t", "", "", " \r\n\t", " \r\n\t", " \r\n\t", " \r\n\t", " \r\n\t"},
        {"\vAbC\x01", "\vAbC\x01", "\vAbC\x01", "\vabc\x01", "\vABC\x01", "\vAbC\x01", "\vAbC\x01", "\vAbC\x01"},
        {"hello World", "hello World", "helloWorld", "hello world", "HELLO WORLD", "hello World", "Hello World",
         "Hello World"},
        {"Xy", "Xy", "Xy", "xy", "XY", "xy", "Xy", "xy"},
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9",
         "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(Utils::trim(row.in), row.trimmed);
        EXPECT_EQ(Utils::despace(row.in), row.despaced);
        EXPECT_EQ(Utils::toLowerCase(row.in), row.lower);
        EXPECT_EQ(Utils::toUpperCase(row.in), row.upper);
        EXPECT_EQ(Utils::firstLetterToLowerCase(row.in), row.firstLower);
        EXPECT_EQ(Utils::firstLetterToUpperCase(row.in), row.firstUpper);
        EXPECT_EQ(Utils::firstLetterFlipCase(row.in), row.flipped);
    }
}

// An empty affix fits any text, even an empty one, and an affix longer than the text does not fit.
TEST(Tests, StartsWithEndsWith)
{
    struct Row {
        std::string text, affix;
        bool starts, ends;
    };
    // The last row has a zero byte in both strings, hence the explicit lengths. The comparison
    // must go by length: the text starts with "a" and the zero byte, but ends with the zero byte
    // and "b".
    const std::vector<Row> rows = {
        {"abc", "", true, true},      {"", "", true, true},        {"", "a", false, false},
        {"abc", "ab", true, false},   {"abc", "bc", false, true},  {"abc", "abc", true, true},
        {"abc", "abcd", false, false}, {std::string("a\0b", 3), std::string("a\0", 2), true, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::startsWith(row.text, row.affix), row.starts) << row.text << " / " << row.affix;
        EXPECT_EQ(Utils::endsWith(row.text, row.affix), row.ends) << row.text << " / " << row.affix;
    }
}

// Only the digits 0 to 9 count, and at least one is needed. Signs, points and blanks make the text
// not numeric, although the number readers below accept a sign and outer blanks.
TEST(Tests, IsNumeric)
{
    for (const char* yes : {"0", "00", "112", "11234", "0123456789"}) {
        EXPECT_TRUE(Utils::isNumeric(yes)) << yes;
    }
    for (const char* no : {"", "a", "1a", "1.", "1,2", "1 2", "-1", "+1", " 1", "\xD9\xA1"}) {
        EXPECT_FALSE(Utils::isNumeric(no)) << no;
    }
}

// Names may hold letters, digits, "$", "_" and dots, but may not begin with a digit; a leading dot
// is allowed.
TEST(Tests, IdentifierNamesAndCharacters)
{
    for (const char* yes : {"a", "a$b_9_", "$abc", ".a", "net.vantrel.coordinator.main", "_", "Z9"}) {
        EXPECT_TRUE(Utils::isIdentifierName(yes)) << yes;
    }
    for (const char* no : {"", "123", "1a", "a b", "a-b", "a\xC3\xA9", "a/b"}) {
        EXPECT_FALSE(Utils::isIdentifierName(no)) << no;
    }

    // Whether a character fits depends on its position: "7" is refused at 0 and allowed at 1. The
    // script variant differs in these rows only in refusing the dot.
    struct Row {
        char c;
        size_t position;
        bool identifier, script;
    };
    const std::vector<Row> rows = {
        {'a', 0, true, true},  {'Z', 3, true, true},   {'$', 0, true, true},   {'_', 0, true, true},
        {'.', 0, true, false}, {'.', 2, true, false},  {'7', 0, false, false}, {'7', 1, true, true},
        {'-', 1, false, false}, {' ', 1, false, false}, {'\xC3', 1, false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::isIdentifierChar(row.c, row.position), row.identifier) << row.c << row.position;
        EXPECT_EQ(Utils::isScriptIdentifierChar(row.c, row.position), row.script) << row.c << row.position;
    }
}

// The pattern must cover the whole text: "?" stands for exactly one character and "*" for any run,
// including none. For "mississippi" and "m*iss*ppi" the first star takes nothing, the second takes
// "issi", and "ppi" matches the end.
TEST(Tests, WildCardMatch)
{
    struct Row {
        const char* text;
        const char* pattern;
        bool match;
    };
    const std::vector<Row> rows = {
        {"", "", true},
        {"a", "", false},
        {"", "a", false},
        {"", "?", false},
        {"", "*", true},
        {"a", "a", true},
        {"a", "a*", true},
        {"a", "*a", true},
        {"a", "*a*", true},
        {"a", "*a**", true},
        {"ab", "*a**b", true},
        {"ab", "a*b", true},
        {"acb", "a*b", true},
        {"acb", "a*c", false},
        {"a", "?", true},
        {"a", "a?", false},
        {"a", "?a", false},
        {"ba", "?a", true},
        {"a", "?a?", false},
        {"ba", "?a?", false},
        {"ab", "?a?", false},
        {"bca", "?a?", false},
        {"abc", "?a?", false},
        {"aac", "?a?", true},
        {"ax", "*a?*", true},
        {"dsdsaap", "*a?*", true},
        {"dsdsaadsdhsja", "*a?*", true},
        {"dsdsdsdhsja", "*a?*", false},
        {"baxss", "*a?*", true},
        {"baxss", "a?*", false},
        {"abaca", "a*a*a", true},
        {"abbaca", "a*a*a", true},
        {"abbbbacbbba", "a*a*a", true},
        {"aacbbbbba", "a*a*a", true},
        {"test", "test", true},
        {"test", "tost", false},
        {"test", "tos?", false},
        {"test", "tes?", true},
        {"test", "tos?*", false},
        {"test", "tes?*", true},
        {"test", "tos*", false},
        {"test", "tes*", true},
        {"testabc", "tos*", false},
        {"testabc", "tes*", true},
        // Beyond the self-test: case, backtracking over several stars, no escape character.
        {"Test", "test", false},
        {"config.net.vantrel.x", "config.*", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*b", true},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*a*a*b", false},
        {"a*b", "a\\*b", false},
        {"*", "?", true},
    };
    // The long rows of "a" guard against a matcher that tries every split for every star: without
    // a "b" at the end it would go through a huge number of combinations before giving up.
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::isWildCardMatch(row.text, row.pattern), row.match)
            << "\"" << row.text << "\", \"" << row.pattern << "\"";
    }
}

// Matches are taken from left to right without overlap: "aaa" with "aa" replaced by "b" gives
// "ba". Replaced text is not searched again, so replacing "ab" by "abab" ends. An empty pattern
// changes nothing.
TEST(Tests, ReplaceSubStr)
{
    // The length is given because the text holds a zero byte; without it the string would end
    // after the quotation mark, at 7 characters.
    const std::string testString("\n\n-abc\"\0def", 11);
    struct Row {
        std::string text, pattern, replacement, result;
    };
    const std::vector<Row> rows = {
        {testString, std::string("\0d", 2), "xxx", "\n\n-abc\"xxxef"},
        {testString, "abd", "xxx", testString},
        {testString, "", "xxx", testString},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"abab", "ab", "abab", "abababab"},
        {"xyz", "xyz", "", ""},
        {"", "a", "b", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::replaceSubStr(row.text, row.pattern, row.replacement), row.result) << row.text;
    }
}

// Without dropping, the item count is the number of separators plus one. Dropping removes the
// empty items but leaves at least one item, so both "" and "," give a list with one empty string.
TEST(Splitting, StrSplit)
{
    struct Row {
        std::string text;
        char separator;
        bool dropEmpty;
        StringList items;
    };
    const std::vector<Row> rows = {
        {"1234\nabc\nabc\n1a12\n", '\n', false, {"1234", "abc", "abc", "1a12", ""}},
        {"1234\nabc\nabc\n1a12\n", '\n', true, {"1234", "abc", "abc", "1a12"}},
        {"", ',', false, {""}},
        {"", ',', true, {""}},
        {",", ',', false, {"", ""}},
        {",", ',', true, {""}},
        {"a,,b", ',', false, {"a", "", "b"}},
        {"a,,b", ',', true, {"a", "b"}},
        {",a", ',', true, {"a"}},
        {"Jun  5 2024", ' ', true, {"Jun", "5", "2024"}},
        {"a/b", '/', false, {"a", "b"}},
        {"abc", ',', false, {"abc"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::strSplit(row.text, row.separator, row.dropEmpty), row.items)
            << row.text << " drop " << row.dropEmpty;
    }
}

// A carriage return, a line feed and the pair of both each end one line: "a\r\n\nb" has two breaks
// and so one empty line between. Unlike strSplit, a break at the end opens no further line, and an
// empty text gives an empty list.
TEST(Splitting, LineStrSplit)
{
    struct Row {
        std::string text;
        bool keepEmpty;
        StringList lines;
    };
    const std::vector<Row> rows = {
        {"\nabc\rabc\ndef\n\nghi", false, {"abc", "abc", "def", "ghi"}},
        {"\nabc\rabc\ndef\n\nghi", true, {"", "abc", "abc", "def", "", "ghi"}},
        {"\r\nabc\r\nabc\r\ndef\r\n\r\nghi", false, {"abc", "abc", "def", "ghi"}},
        {"\r\nabc\r\nabc\r\ndef\r\n\r\nghi", true, {"", "abc", "abc", "def", "", "ghi"}},
        {"", true, {}},
        {"abc\n", true, {"abc"}},
        {"abc\n\n", true, {"abc", ""}},
        {"a\r\rb", true, {"a", "", "b"}},
        {"a\r\n\nb", true, {"a", "", "b"}},
        {"a\tb", false, {"a\tb"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::lineStrSplit(row.text, row.keepEmpty), row.lines) << Utils::encodeString(row.text);
    }
}

TEST(Splitting, StrJoin)
{
    // The separator follows each item, the last one too: "a,", "b," and a lone "," for the empty
    // item make "a,b,,".
    EXPECT_EQ(Utils::strJoin({"a", "b", ""}, ','), "a,b,,");
    // A separator of 0 means none, so no zero byte gets into the result.
    EXPECT_EQ(Utils::strJoin({"a", "b"}, 0), "ab");
    EXPECT_EQ(Utils::strJoin({}, ','), "");
}

// The piece is returned and the rest stays in the text passed in. A text shorter than maxLength
// comes back whole, as does any text when maxLength is 0 or 1.
TEST(Splitting, SplitOffSegmentIfNeeded)
{
    struct Row {
        std::string text;
        char separator;
        size_t maxLength;
        std::string piece, rest;
    };
    // A forced cut leaves room for the separator: "abcdefgh" with limit 5 gives four characters
    // plus a line feed. At a blank or tab the separator is added too, and the blank stays at the
    // start of the rest. At the separator itself nothing is added, since the rest already begins
    // with it.
    const std::vector<Row> rows = {
        {"short", '\n', 10, "short", ""},
        {"anything", '\n', 1, "anything", ""},
        {"anything", '\n', 0, "anything", ""},
        {"", '\n', 4, "", ""},
        {"abcd", '\n', 4, "abc\n", "d"}, // exactly maxLength is cut
        {"ab\ncdef", '\n', 5, "ab", "\ncdef"},
        {"ab cdef", '\n', 5, "ab\n", " cdef"},
        {"a\tbcdef", '\n', 5, "a\n", "\tbcdef"},
        {"ab\nc def", '\n', 6, "ab\nc\n", " def"}, // the nearest break wins
        {"\nabcdef", '\n', 5, "\nabc\n", "def"}, // a break at position 0 does not count
        {"abcdefgh", '\n', 5, "abcd\n", "efgh"},
        {"abcdef|gh", '|', 8, "abcdef", "|gh"},
    };
    for (const Row& row : rows) {
        // The call shortens its argument, so it works on a copy and the row stays whole for the
        // messages.
        std::string text = row.text;
        EXPECT_EQ(Utils::splitOffSegmentIfNeeded(text, row.separator, row.maxLength), row.piece)
            << Utils::encodeString(row.text);
        EXPECT_EQ(text, row.rest) << Utils::encodeString(row.text);
    }
}

// The output streams loop until the text is used up: every piece fits and no byte is lost.
TEST(Splitting, SplitOffSegmentLoopKeepsEveryByte)
{
    std::string source;
    for (int i = 0; i < 3000; ++i) {
        // Because 7 and 9 have no common factor, the index reaches all nine characters, so blanks,
        // tabs and line feeds turn up in the text again and again.
        source += static_cast<char>("ab c\nxyz\t"[i * 7 % 9]);
        // Six runs of 600 letters, longer than two pieces of 256, make cuts without any blank or
        // line feed nearby necessary.
        if (i % 500 == 0) {
            source += std::string(600, 'w');
        }
    }
    std::string text = source;
    std::string rebuilt;
    int pieces = 0;
    while (!text.empty()) {
        const size_t before = text.size();
        std::string piece = Utils::splitOffSegmentIfNeeded(text, '\n', 256);
        ASSERT_LE(piece.size(), 256u);
        // The text must shrink in each round; otherwise this loop would not end.
        ASSERT_LT(text.size(), before);
        // Undoes the added separator, so that the pieces can be joined to the source. If the rest
        // begins with a line feed, the cut was made there and nothing was added; the last piece
        // has nothing added either.
        if (!text.empty() && piece.back() == '\n' && text.front() != '\n') {
            piece.pop_back(); // the line feed added at a forced or blank break
        }
        rebuilt += piece;
        ++pieces;
    }
    EXPECT_EQ(rebuilt, source);
    // The source has 3000 + 3600 = 6600 bytes, so pieces of at most 256 bytes must number well
    // over ten; this shows that the loop really split the text.
    EXPECT_GT(pieces, 10);
}

// Each text goes through all three readers. A text that cannot be read gives 0 as OMInt, SIZE_MAX
// as size_t and false as bool.
TEST(Numbers, ToOMIntToSizeTToBool)
{
    struct Row {
        std::string text;
        OMInt omInt;
        size_t sizeT;
        bool boolean;
    };
    // Outer white space is trimmed from numbers, and one sign is allowed, but a negative number is
    // a failure for size_t. For bool, "true", "t" and "y" count in any case; other texts are true
    // only if they read as an OMInt other than 0. So 18446744073709551614 fits size_t and is still
    // false.
    const std::vector<Row> rows = {
        {" -5 ", -5, SIZE_MAX, true},
        {"+5", 5, 5, true},
        {"5x", 0, SIZE_MAX, false},
        {"-1", -1, SIZE_MAX, true},
        {"", 0, SIZE_MAX, false},
        {"  ", 0, SIZE_MAX, false},
        {"-", 0, SIZE_MAX, false},
        {"+-1", 0, SIZE_MAX, false},
        {"0042", 42, 42, true},
        {"\t17\r\n", 17, 17, true},
        {"1 2", 0, SIZE_MAX, false},
        {"9223372036854775807", INT64_MAX, 9223372036854775807ULL, true},
        {"-9223372036854775807", -INT64_MAX, SIZE_MAX, true},
        {"-9223372036854775808", INT64_MIN, SIZE_MAX, true},
        {"18446744073709551614", 0, 18446744073709551614ULL, false},
        {"Yes", 0, SIZE_MAX, false},
        {"2", 2, 2, true},
        {"0", 0, 0, false},
        {"TRUE", 0, SIZE_MAX, true},
        {"t", 0, SIZE_MAX, true},
        {"Y", 0, SIZE_MAX, true},
        {"False", 0, SIZE_MAX, false},
        {"n", 0, SIZE_MAX, false},
        {" true", 0, SIZE_MAX, false}, // toBool does not trim the words
        {" 3 ", 3, 3, true},           // but its number fallback does
    };
    LogCapture capture(1);
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::toOMInt(row.text), row.omInt) << row.text;
        EXPECT_EQ(Utils::toSize_t(row.text), row.sizeT) << row.text;
        EXPECT_EQ(Utils::toBool(row.text), row.boolean) << row.text;
    }
}

TEST(Numbers, OutOfRangeIsCaughtAndGivesTheNeutralValue)
{
    LogCapture capture(1);
    // One more than the largest OMInt, and below one less than the smallest; the exception must
    // end inside the reader and be logged.
    EXPECT_EQ(Utils::toOMInt("9223372036854775808"), 0);
    EXPECT_EQ(capture.count("throws "), 1u);
    EXPECT_EQ(Utils::toOMInt("-9223372036854775809"), 0);
    // The capture keeps its lines until it is cleared, so the count covers both failures so far.
    EXPECT_EQ(capture.count("throws "), 2u);
    capture.clear();
    // This is 2 to the power of 64, one beyond the largest 64-bit size_t.
    EXPECT_EQ(Utils::toSize_t("18446744073709551616"), SIZE_MAX);
    EXPECT_EQ(capture.count("throws "), 1u);
    // The number fallback fails in the same way and yields 0, which reads as false, with no
    // exception reaching the caller.
    EXPECT_FALSE(Utils::toBool("99999999999999999999"));
}

// The result has exactly as many digits as the width says. Higher digits are cut, so 0x1ABC at
// width 2 gives "bc", and width 0 gives an empty text. Missing digits are filled with 0, or with f
// for negative values, even beyond the 16 digits of a 64-bit number.
TEST(Numbers, IntToHexString)
{
    struct Row {
        int value;
        size_t width;
        std::string hex;
    };
    const std::vector<Row> rows = {
        {0, 0, ""},
        {1, 4, "0001"},
        {10, 6, "00000a"},
        {0x12345678, 8, "12345678"},
        {static_cast<int>(0x9ABCDEF0), 8, "9abcdef0"},
        {0x1ABC, 2, "bc"},
        {255, 2, "ff"},
        {-1, 4, "ffff"},
        {-1, 12, "ffffffffffff"},
        {-2, 10, "fffffffffe"},
        {0x7FFFFFFF, 10, "007fffffff"},
        {5, 20, "00000000000000000005"},
        {-1, 20, "ffffffffffffffffffff"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::intToHexString(row.value, row.width), row.hex) << row.value << " " << row.width;
    }
}

TEST(Dates, CurrentTimeText)
{
    // The time differs on each run, so only the shape is checked: two digits, two digits and a
    // four-digit year, then the time with milliseconds.
    EXPECT_TRUE(std::regex_match(Utils::getCurTimeDateStr(),
                                 std::regex(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3})")));
}

// The stamp starts again at 0 after each hour, so the second may be smaller than the first. The
// test therefore checks the range of each and not their order.
TEST(Dates, NanoSecondTimestampRunsModuloOneHour)
{
    const int64_t first = Utils::getNanoSecondTimestamp();
    const int64_t second = Utils::getNanoSecondTimestamp();
    for (int64_t stamp : {first, second}) {
        EXPECT_GE(stamp, 0);
        // One hour in nanoseconds is 3.6 million million, too much for 32 bits; the LL makes the
        // whole product 64 bits wide.
        EXPECT_LT(stamp, 3600LL * 1000 * 1000 * 1000);
    }
}

TEST(Dates, ConvertToAndFromOMDate)
{
    // Must come before the conversions: convertToOMDate reads its parts as local time, so the
    // fixed numbers in the table hold only in UTC.
    useUtc();
    struct Row {
        int year, month, day, hour, minute, second;
        OMDate date;
    };
    // The dates are seconds since 1970 began, which makes the second row 0. The third row is a
    // leap day one second before midnight, where a wrong day count would show.
    const std::vector<Row> rows = {
        {2024, 3, 5, 14, 7, 9, 1709647629},
        {1970, 1, 1, 0, 0, 0, 0},
        {2000, 2, 29, 23, 59, 59, 951868799},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::convertToOMDate(row.year, row.month, row.day, row.hour, row.minute, row.second), row.date);
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        // Goes back from the date to its parts, so each row proves both directions with the same
        // numbers.
        ASSERT_TRUE(Utils::convertFromOMDate(row.date, year, month, day, hour, minute, second));
        EXPECT_EQ(std::vector<int>({year, month, day, hour, minute, second}),
                  std::vector<int>({row.year, row.month, row.day, row.hour, row.minute, row.second}));
    }
    // A year below 1901 already counts from 1900.
    EXPECT_EQ(Utils::convertToOMDate(124, 3, 5, 14, 7, 9), 1709647629);
    // Year 70 stands for 1900 + 70 = 1970, the start of the count.
    EXPECT_EQ(Utils::convertToOMDate(70, 1, 1, 0, 0, 0), 0);
}

// Local time as it is on the date: in summer the clocks are one hour further ahead.
TEST(Dates, ConvertToOMDateKeepsDaylightSavingTime)
{
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // Noon in January is one hour ahead of UTC, noon in July two. A conversion that assumed
    // standard time for the whole year would be 3600 seconds too high for July.
    EXPECT_EQ(Utils::convertToOMDate(2024, 1, 15, 12, 0, 0), 1705316400); // 11:00 UTC
    EXPECT_EQ(Utils::convertToOMDate(2024, 7, 1, 12, 0, 0), 1719828000);  // 10:00 UTC
    // Puts the zone back to the one the other date tests work in.
    useUtc();
}

// Parts at the edges of the int range fail instead of overflowing on the way.
TEST(Dates, PartsOutOfRangeFail)
{
    useUtc();
    LogCapture capture(1);
    // Months count from 0 in the tm structure, so subtracting 1 from INT_MIN would overflow; the
    // month has to be checked before that step. The result -1 marks the failure.
    EXPECT_EQ(Utils::convertToOMDate(2024, INT_MIN, 1, 0, 0, 0), -1);
    EXPECT_EQ(capture.count("SANITY_CHECK failed"), 1u);
    // Within the range of tm_year, but a full year beyond the range of int.
    const OMDate farFuture = (static_cast<OMDate>(INT_MAX) + 500 - 1970) * 31556952;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The date lies about INT_MAX + 500 years after year 0. Counted from 1900, as tm_year does,
    // the year still fits an int, so gmtime_r succeeds and only adding 1900 back would overflow.
    EXPECT_FALSE(Utils::convertFromOMDate(farFuture, year, month, day, hour, minute, second));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'fullYear <= "));
}

TEST(Dates, ConvertFromOMDateFailsForAnUnrepresentableDate)
{
    LogCapture capture(1);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // So many seconds lead to a year that even tm_year cannot hold, so here gmtime_r itself fails,
    // one step earlier than in the test above.
    EXPECT_FALSE(Utils::convertFromOMDate(LLONG_MAX, year, month, day, hour, minute, second));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '::gmtime_r(&time, &tm)' evaluates to false"));
}

TEST(Dates, BuildTimeReadsTheCompilerTexts)
{
    useUtc();
    const OMDate built = Utils::getBuildTime();
    // A failed conversion gives -1, and the comparisons below would mean nothing then, so the test
    // stops here.
    ASSERT_GT(built, 0);
    // The compiler's texts are the build machine's local time, read here as UTC.
    EXPECT_LE(built, static_cast<OMDate>(std::time(nullptr)) + 86400);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    ASSERT_TRUE(Utils::convertFromOMDate(built, year, month, day, hour, minute, second));
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string date = Utils::VANTREL_BUILD_DATE;
    // These two checks stop the test before a wrong month could index outside the table of twelve
    // names.
    ASSERT_GE(month, 1);
    ASSERT_LE(month, 12);
    EXPECT_EQ(date.substr(0, 3), MONTHS[month - 1]);
    // The compiler pads a one-digit day with a blank: in "Jun  5 2024" the two characters at 4 are
    // " 5", which toOMInt trims and reads as 5. The year starts at 7.
    EXPECT_EQ(Utils::toOMInt(date.substr(4, 2)), day);
    EXPECT_EQ(Utils::toOMInt(date.substr(7)), year);
    EXPECT_EQ(Utils::stringWithFormat("%02d:%02d:%02d", hour, minute, second), Utils::VANTREL_BUILD_TIME);
}

TEST(Diagnostics, DebugDump)
{
    // The literal is split before "0123", because the digits would otherwise be taken as part of
    // the \xFF escape. The length is given since the data holds a zero byte: 12 letters and signs,
    // a line feed, three special bytes and four digits make 20.
    const std::string data("Hello, dump!\n\x00\x7F\xFF" "0123", 20);
    // Each row shows 16 bytes as hexadecimal digits and then as text, with a dot for a byte that
    // cannot be printed. The last row has only 4 bytes: their 8 digits are padded with 24 blanks
    // to 32, and the text to 16 characters, so that the columns line up.
    const std::string expected = "dump length = 20\n"
                                 "48656C6C6F2C2064756D70210A007FFF  Hello, dump!....\n"
                                 "30313233" + std::string(24, ' ') + "  0123            \n";
    EXPECT_EQ(Utils::debugDump(data.data(), 20), expected);
    // With length 0 the null pointer is not read, and only the heading line comes out.
    EXPECT_EQ(Utils::debugDump(nullptr, 0), "dump length = 0\n");
}
