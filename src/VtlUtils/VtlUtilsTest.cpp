/*
 * Runs the string helpers of Utils on fixed inputs and compares the results with expected values
 * written out as literals. One method goes through the helpers group by group, and its result
 * turns true only after the last check, so leaving early reports failure. A text with line feeds,
 * a dash, a quote and a NUL byte is shared by the escaping, replacing and trimming checks, so
 * changing it changes the expected values of all three.
 */
#include "VtlUtils/VtlUtilsTest.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

VTL_TEST_FACTORY(UtilsTest)

// Each check logs the checked expression as written here, so the text of a check is part of its
// vector: keep the spelling (blanks included) when editing.
bool UtilsTest::test()
{
    // Stays false until the statement after the last check, so any earlier way out of the block
    // counts as a failure.
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OTHER_TEST;

        // The width sets the number of digits, so a width of 0 gives no digit at all, not "0".
        SANITY_CHECK(Utils::intToHexString(0,0) == "");
        SANITY_CHECK(Utils::intToHexString(1,4) == "0001");
        SANITY_CHECK(Utils::intToHexString(10,6) == "00000a");
        SANITY_CHECK(Utils::intToHexString(0x12345678,8) == "12345678");
        // The constant does not fit a signed int and arrives as a negative value; the digits
        // expected are those of its 32-bit pattern, without a sign.
        SANITY_CHECK(Utils::intToHexString(0x9ABCDEF0,8) == "9abcdef0");

        // The pattern has to cover the whole text: '?' takes exactly one character, '*' any run of
        // them, the empty one included.
        SANITY_CHECK(Utils::isWildCardMatch("", ""));
        SANITY_CHECK(! Utils::isWildCardMatch("a", ""));
        SANITY_CHECK(! Utils::isWildCardMatch("", "a"));
        SANITY_CHECK(! Utils::isWildCardMatch("", "?"));
        SANITY_CHECK(Utils::isWildCardMatch("", "*"));
        SANITY_CHECK(Utils::isWildCardMatch("a", "a"));
        SANITY_CHECK(Utils::isWildCardMatch("a", "a*"));
        SANITY_CHECK(Utils::isWildCardMatch("a", "*a"));
        SANITY_CHECK(Utils::isWildCardMatch("a", "*a*"));
        SANITY_CHECK(Utils::isWildCardMatch("a", "*a**"));
        SANITY_CHECK(Utils::isWildCardMatch("ab", "*a**b"));
        SANITY_CHECK(Utils::isWildCardMatch("ab", "a*b"));
        SANITY_CHECK(Utils::isWildCardMatch("acb", "a*b"));
        // The star can take nothing and 'c' then matches, but the 'b' is left over, so the match
        // fails.
        SANITY_CHECK(! Utils::isWildCardMatch("acb", "a*c"));
        SANITY_CHECK(Utils::isWildCardMatch("a", "?"));
        SANITY_CHECK(! Utils::isWildCardMatch("a", "a?"));
        SANITY_CHECK(! Utils::isWildCardMatch("a", "?a"));
        SANITY_CHECK(Utils::isWildCardMatch("ba", "?a"));
        SANITY_CHECK(! Utils::isWildCardMatch("a", "?a?"));
        SANITY_CHECK(! Utils::isWildCardMatch("ba", "?a?"));
        SANITY_CHECK(! Utils::isWildCardMatch("ab", "?a?"));
        SANITY_CHECK(! Utils::isWildCardMatch("bca", "?a?"));
        SANITY_CHECK(! Utils::isWildCardMatch("abc", "?a?"));
        SANITY_CHECK(Utils::isWildCardMatch("aac", "?a?"));
        // This pattern needs an 'a' with at least one character after it. In "dsdsaadsdhsja" the
        // last 'a' ends the text but an earlier one serves; in "dsdsdsdhsja" the only 'a' is the
        // last character, so nothing is left for '?'.
        SANITY_CHECK(Utils::isWildCardMatch("ax", "*a?*"));
        SANITY_CHECK(Utils::isWildCardMatch("dsdsaap", "*a?*"));
        SANITY_CHECK(Utils::isWildCardMatch("dsdsaadsdhsja", "*a?*"));
        SANITY_CHECK(! Utils::isWildCardMatch("dsdsdsdhsja", "*a?*"));
        SANITY_CHECK(Utils::isWildCardMatch("baxss", "*a?*"));
        SANITY_CHECK(! Utils::isWildCardMatch("baxss", "a?*"));
        // Several stars share out the text: here they take "b" and "c", while in "aacbbbbba" the
        // first can take nothing and the second all that lies between the second and the last 'a'.
        SANITY_CHECK(Utils::isWildCardMatch("abaca", "a*a*a"));
        SANITY_CHECK(Utils::isWildCardMatch("abbaca", "a*a*a"));
        SANITY_CHECK(Utils::isWildCardMatch("abbbbacbbba", "a*a*a"));
        SANITY_CHECK(Utils::isWildCardMatch("aacbbbbba", "a*a*a"));
        SANITY_CHECK(Utils::isWildCardMatch("test", "test"));
        SANITY_CHECK(! Utils::isWildCardMatch("test", "tost"));
        SANITY_CHECK(!Utils::isWildCardMatch("test", "tos?"));
        SANITY_CHECK(Utils::isWildCardMatch("test", "tes?"));
        SANITY_CHECK(!Utils::isWildCardMatch("test", "tos?*"));
        SANITY_CHECK(Utils::isWildCardMatch("test", "tes?*"));
        SANITY_CHECK(!Utils::isWildCardMatch("test", "tos*"));
        SANITY_CHECK(Utils::isWildCardMatch("test", "tes*"));
        SANITY_CHECK(!Utils::isWildCardMatch("testabc", "tos*"));
        SANITY_CHECK(Utils::isWildCardMatch("testabc", "tes*"));

        SANITY_CHECK(Utils::encodeString("\r\t\n\x11") == "\\r\\t\\n\\x11");
        SANITY_CHECK(Utils::decodeString("\\r\\t\\n\\x11\\u0011") == "\r\t\n\x11\u0011");

        // The code points at the edges of the two-byte and three-byte UTF-8 forms. The closing 'b'
        // is itself a hexadecimal digit, so the decoder must stop after four digits here and after
        // two in the next text.
        const std::string es1 = "a\\u0080\\u07FF\\u0800\\uFFFFb";
        const std::string es2 = "a\\xC2\\x80\\xDF\\xBF\\xE0\\xA0\\x80\\xEF\\xBF\\xBFb";
        const std::string ds1 = Utils::decodeString(es1);
        const std::string ds2 = Utils::decodeString(es2);
        // One byte for 'a', 2 + 2 + 3 + 3 for the four code points and one for 'b'.
        SANITY_CHECK(ds1.size() == 12);
        SANITY_CHECK(ds1 == ds2);
        SANITY_CHECK(Utils::decodeWString(es1) == Utils::decodeWString(es2));
        const std::string encodedWStr = Utils::encodeWString(
            Utils::decodeWString(std::string("\r\t\n") + "\\x11\\x7F\\xC2\\x80\\xDF\\xBF\\xE0\\xA0\\x80\\xEF\\xBF\\xBF" + "abc"));
        SANITY_CHECK(encodedWStr == "\\r\\t\\n\\x11\\x7F\\u0080\\u07FF\\u0800\\uFFFFabc");

        const std::string rightWardsArrow1 = "\\u2192";
        const std::string rightWardsArrow2 = "\\xE2\\x86\\x92";
        SANITY_CHECK(Utils::decodeString(rightWardsArrow1) == Utils::decodeString(rightWardsArrow2));
        SANITY_CHECK(Utils::decodeWString(rightWardsArrow1) == Utils::decodeWString(rightWardsArrow2));
        SANITY_CHECK(Utils::encodeString(Utils::decodeString(rightWardsArrow1)) == "\\xE2\\x86\\x92");
        SANITY_CHECK(Utils::encodeWString(Utils::decodeWString(rightWardsArrow1)) == "\\u2192");

        // Two line feeds, -abc, a double quote, a NUL byte, def.
        const std::string testString("\n\n-abc\"\0def", 11);
        // The length is passed because a literal taken as a C string would end at its NUL byte and
        // leave this pattern empty.
        const std::string zeroD("\0d", 2);
        const std::string trimTestString("-abc\"\0def", 9);
        // The escape character here is the dash, so the dash in the text is doubled and the quote
        // stays as it is; the serializer form below uses the backslash and does the reverse.
        SANITY_CHECK(Utils::escapeIPC(testString) == "-n-n--abc\"-zdef");
        SANITY_CHECK(Utils::unescapeIPC("-n-n--abc\"-zdef") == testString);
        SANITY_CHECK(Utils::escapeSerializer(testString) == "\\n\\n-abc\\\"\\zdef");
        SANITY_CHECK(Utils::unescapeSerializer("\\n\\n-abc\\\"\\zdef") == testString);

        SANITY_CHECK(Utils::isIdentifierName("a"));
        SANITY_CHECK(Utils::isIdentifierName("a$b_9_"));
        SANITY_CHECK(Utils::isIdentifierName("$abc"));
        SANITY_CHECK(! Utils::isIdentifierName(""));
        SANITY_CHECK(! Utils::isIdentifierName("123"));
        SANITY_CHECK(! Utils::isIdentifierName("1a"));
        SANITY_CHECK(! Utils::isIdentifierName("a b"));
        SANITY_CHECK(! Utils::isIdentifierName("a-b"));

        SANITY_CHECK(Utils::isNumeric("0"));
        SANITY_CHECK(Utils::isNumeric("00"));
        SANITY_CHECK(Utils::isNumeric("112"));
        SANITY_CHECK(Utils::isNumeric("11234"));
        SANITY_CHECK(! Utils::isNumeric(""));
        SANITY_CHECK(! Utils::isNumeric("a"));
        SANITY_CHECK(! Utils::isNumeric("1a"));
        SANITY_CHECK(! Utils::isNumeric("1."));
        SANITY_CHECK(! Utils::isNumeric("1,2"));
        SANITY_CHECK(! Utils::isNumeric("1 2"));

        // The same lines with either line end: each text is split without, then with, its empty lines.
        const std::string lfText = "\nabc\rabc\ndef\n\nghi";
        const std::string crLfText = "\r\nabc\r\nabc\r\ndef\r\n\r\nghi";
        bool isRowFailed = false;
        for (const std::string* text : {&lfText, &crLfText}) {
            // A check that fails inside this loop leaves only the loop, so the flag is raised
            // before the checks of a text and lowered after the last one.
            isRowFailed = true;
            StringList segments = Utils::lineStrSplit(*text, false);
            // The size is checked before the elements, so that a short list is not indexed past
            // its end.
            SANITY_CHECK(segments.size() == 4);
            SANITY_CHECK(segments[0] == "abc");
            SANITY_CHECK(segments[1] == "abc");
            SANITY_CHECK(segments[2] == "def");
            SANITY_CHECK(segments[3] == "ghi");
            segments = Utils::lineStrSplit(*text, true);
            SANITY_CHECK(segments.size() == 6);
            SANITY_CHECK(segments[0] == "");
            SANITY_CHECK(segments[1] == "abc");
            SANITY_CHECK(segments[2] == "abc");
            SANITY_CHECK(segments[3] == "def");
            SANITY_CHECK(segments[4] == "");
            SANITY_CHECK(segments[5] == "ghi");
            isRowFailed = false;
        }
        if (isRowFailed) {
            // Leaves the enclosing block that the try macro opens, past the assignment that would
            // report success.
            break;
        }

        SANITY_CHECK(Utils::replaceSubStr(testString, zeroD, "xxx") == "\n\012-abc\"xxxef");
        SANITY_CHECK(Utils::replaceSubStr(testString, "abd", "xxx") == testString);
        // An empty pattern matches nowhere and leaves the text unchanged.
        SANITY_CHECK(Utils::replaceSubStr(testString, "", "xxx") == testString);
        SANITY_CHECK(Utils::replaceSubStr(testString + testString, zeroD, "xxx") == "\n\012-abc\"xxxef\n\012-abc\"xxxef");

        const std::string splitText = "1234\nabc\nabc\n1a12\n";
        StringList split = Utils::strSplit(splitText, '\n', false);
        // The text ends with the separator, so a fifth, empty piece follows the last line feed and
        // is kept.
        SANITY_CHECK(split.size() == 5);
        SANITY_CHECK(split[0] == "1234");
        SANITY_CHECK(split[1] == "abc");
        SANITY_CHECK(split[2] == "abc");
        SANITY_CHECK(split[3] == "1a12");
        SANITY_CHECK(split[4] == "");
        split = Utils::strSplit(splitText, 'a', false);
        SANITY_CHECK(split.size() == 4);
        SANITY_CHECK(split[0] == "1234\n");
        SANITY_CHECK(split[1] == "bc\n");
        SANITY_CHECK(split[2] == "bc\n1");
        SANITY_CHECK(split[3] == "12\n");

        SANITY_CHECK(Utils::trim("  123\t   b\t  ") == "123\t   b");
        SANITY_CHECK(Utils::trim("") == "");
        SANITY_CHECK(Utils::trim(testString) == trimTestString);
        SANITY_CHECK(Utils::trim("abc") == "abc");
        SANITY_CHECK(Utils::trim(" abc") == "abc");
        SANITY_CHECK(Utils::trim("abc ") == "abc");
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
