#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "TestSupport.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlUtils.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

std::string bytes(std::initializer_list<int> values)
{
    std::string text;
    for (int v : values) {
        text += static_cast<char>(v);
    }
    return text;
}

std::string allBytes()
{
    std::string text;
    for (int b = 0; b < 256; ++b) {
        text += static_cast<char>(b);
    }
    return text;
}

// Byte strings that stress the escapes: every byte, escape characters in runs and at the ends.
std::vector<std::string> stressTexts()
{
    const std::string every = allBytes();
    std::vector<std::string> texts = {"",    "-",   "--", "\\", "\\\\", std::string(1, '\0'), "-n",
                                      "\\n", "a-",  "a\\", "-z-", std::string(3, '\n'), every,
                                      std::string(every.rbegin(), every.rend())};
    std::mt19937 random(12345);
    for (int i = 0; i < 200; ++i) {
        std::string text(random() % 40, '\0');
        for (char& c : text) {
            c = static_cast<char>(random() % 256);
        }
        texts.push_back(text);
    }
    return texts;
}

// The self-test's text: two line feeds, -abc, a double quote, a zero byte, def.
const std::string TEST_STRING = bytes({0x0A, 0x0A, '-', 'a', 'b', 'c', '"', 0x00, 'd', 'e', 'f'});

} // namespace

// The serializer table, written out byte by byte as the wire format fixes it.
TEST(EscapeTables, SerializerEscapesEveryByteAsTheWireFormatSays)
{
    const std::string controlLetters = "zSseETAb<tnVfrOIL1234KYPDRC!UFWX";
    std::map<int, std::string> expected;
    for (int b = 0; b < 0x20; ++b) {
        expected[b] = std::string("\\") + controlLetters[b];
    }
    expected['"'] = "\\\"";
    expected['\''] = "\\'";
    expected['\\'] = "\\\\";
    int escaped = 0;
    for (int b = 0; b < 256; ++b) {
        const std::string text(1, static_cast<char>(b));
        const std::string want = expected.count(b) ? expected[b] : text;
        EXPECT_EQ(Utils::escapeSerializer(text), want) << "byte " << b;
        EXPECT_EQ(Utils::unescapeSerializer(want), text) << "byte " << b;
        if (SERIALIZE_ESCAPE_CHARS[b] != -1) {
            ++escaped;
            EXPECT_EQ(SERIALIZE_UNESCAPE_CHARS[static_cast<unsigned char>(SERIALIZE_ESCAPE_CHARS[b])], b);
        }
    }
    EXPECT_EQ(escaped, 34); // the backslash comes from the escape-character rule, not the table
    EXPECT_EQ(SERIALIZE_ESCAPE_CHARS['\\'], -1);
}

TEST(EscapeTables, IpcEscapesOnlyLineFeedZeroAndMinus)
{
    for (int b = 0; b < 256; ++b) {
        const std::string text(1, static_cast<char>(b));
        const std::string want = b == '\n' ? std::string("-n")
                                 : b == 0   ? std::string("-z")
                                 : b == '-' ? std::string("--")
                                            : text;
        EXPECT_EQ(Utils::escapeIPC(text), want) << "byte " << b;
        EXPECT_EQ(Utils::unescapeIPC(want), text) << "byte " << b;
    }
    EXPECT_EQ(IPC_UNESCAPE_CHARS['n'], '\n');
    EXPECT_EQ(IPC_UNESCAPE_CHARS['z'], 0);
    EXPECT_EQ(IPC_UNESCAPE_CHARS['-'], -1);
}

// The tables are compile-time constants: usable before any static initialiser has run.
TEST(EscapeTables, AreCompileTimeConstants)
{
    static_assert(IPC_ESCAPE_CHARS['\n'] == 'n');
    static_assert(SERIALIZE_ESCAPE_CHARS[0x1B] == '!');
    static_assert(SERIALIZE_UNESCAPE_CHARS['<'] == 0x08);
    static_assert(SHELL_PATH_ESCAPE_CHARS[' '] == ' ');
    SUCCEED();
}

TEST(Escaping, SelfTestVectors)
{
    const std::string ipc = "-n-n--abc\"-zdef";
    const std::string serialized = "\\n\\n-abc\\\"\\zdef";
    EXPECT_EQ(Utils::escapeIPC(TEST_STRING), ipc);
    EXPECT_EQ(Utils::unescapeIPC(ipc), TEST_STRING);
    EXPECT_EQ(Utils::escapeSerializer(TEST_STRING), serialized);
    EXPECT_EQ(Utils::unescapeSerializer(serialized), TEST_STRING);
}

TEST(Escaping, RoundTripsOfEveryByteString)
{
    for (const std::string& text : stressTexts()) {
        const std::string ipc = Utils::escapeIPC(text);
        EXPECT_EQ(ipc.find('\n'), std::string::npos);
        EXPECT_EQ(ipc.find('\0'), std::string::npos);
        EXPECT_EQ(Utils::unescapeIPC(ipc), text);

        // One serialized field is one line: no control character, no bare quote.
        const std::string serialized = Utils::escapeSerializer(text);
        for (size_t i = 0; i < serialized.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(serialized[i]);
            ASSERT_GE(c, 0x20) << "at " << i;
            if (c == '\\') {
                ++i;
            } else {
                ASSERT_NE(c, '"');
                ASSERT_NE(c, '\'');
            }
        }
        EXPECT_EQ(Utils::unescapeSerializer(serialized), text);
    }
}

TEST(Escaping, GeneralUnescapeEdges)
{
    struct Row {
        std::string in;
        std::string serializer;
        std::string ipc;
    };
    const std::vector<Row> rows = {
        {"\\q", "q", "\\q"},          // unknown letter stands for itself
        {"abc\\", "abc", "abc\\"},    // escape character at the end is dropped
        {"abc-", "abc-", "abc"},
        {"\\\\\\", "\\", "\\\\\\"},
        {"-n\\n", "-n\n", std::string("\n\\n")},
        {"---", "---", "-"},
        {"-x", "-x", "x"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::unescapeSerializer(row.in), row.serializer) << row.in;
        EXPECT_EQ(Utils::unescapeIPC(row.in), row.ipc) << row.in;
    }
}

TEST(Escaping, GeneralEscaperTakesAnyTableAndEscapeCharacter)
{
    constexpr CharMap map = UtilsDetail::makeCharMap("ab", "AB");
    EXPECT_EQ(Utils::escape("xa%by", '%', map), "x%A%%%By");
    EXPECT_EQ(Utils::unescape("x%A%%%By%", '%', UtilsDetail::invertCharMap(map)), "xa%by");
}

// The one escape of a script's or a peer's text for a terminal or a log: every C0 and C1 control
// becomes visible text, in one line unless its line breaks are kept; other text stays as it is.
TEST(ControlEscape, TableOfCases)
{
    struct Row {
        std::string in;
        std::string oneLine;    // LineBreaks::ESCAPED (escapeLogText)
        std::string lines;      // LineBreaks::KEPT
    };
    const std::vector<Row> rows = {
        {"plain text", "plain text", "plain text"},
        {"", "", ""},
        {"a\nb\tc", "a\\nb\\tc", "a\nb\tc"},
        {"a\rb", "a\\rb", "a\\rb"},
        {bytes({0x00, 0x07, 0x08, 0x1B, 0x1F, 0x7F}), "\\x00\\x07\\x08\\x1B\\x1F\\x7F",
         "\\x00\\x07\\x08\\x1B\\x1F\\x7F"},
        // A terminal's title, the screen cleared: the sequences stay text.
        {"\x1B]0;owned\x07\x1B[2J", "\\x1B]0;owned\\x07\\x1B[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
        // C1 controls as UTF-8: U+0080, U+009B (CSI), U+009F; U+00A0 and above are text.
        {"\xC2\x80\xC2\x9B" "2J\xC2\x9F\xC2\xA0", "\\u0080\\u009B2J\\u009F\xC2\xA0",
         "\\u0080\\u009B2J\\u009F\xC2\xA0"},
        // C1 controls as single bytes outside any UTF-8 sequence; 0xA0 and up alone are kept.
        {bytes({'a', 0x80, 0x9B, 0x9F, 0xA0, 0xFF}), "a\\x80\\x9B\\x9F\xA0\xFF", "a\\x80\\x9B\\x9F\xA0\xFF"},
        // A sequence cut short or malformed is no sequence: its bytes 0x80 to 0x9F are escaped.
        {"\xC2", "\xC2", "\xC2"},
        {"\xC2\n", "\xC2\\n", "\xC2\n"},
        {"\xE0\x9B\x80", "\xE0\\x9B\\x80", "\xE0\\x9B\\x80"},   // overlong
        {"\xED\xA0\x80", "\xED\xA0\\x80", "\xED\xA0\\x80"},      // a surrogate
        {"\xC0\x9B", "\xC0\\x9B", "\xC0\\x9B"},
        // Well-formed UTF-8 whose continuation bytes lie in 0x80 to 0x9F is text.
        {"\xE2\x86\x92 \xF0\x9F\x98\x80 \xC3\xA9", "\xE2\x86\x92 \xF0\x9F\x98\x80 \xC3\xA9",
         "\xE2\x86\x92 \xF0\x9F\x98\x80 \xC3\xA9"},
        // A backslash is text: the escapes are for a reader, not to be read back.
        {"a\\nb", "a\\nb", "a\\nb"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(escapeLogText(row.in), row.oneLine) << Utils::encodeString(row.in);
        std::string lines = "kept ";
        appendControlsEscaped(lines, row.in, LineBreaks::KEPT);
        EXPECT_EQ(lines, "kept " + row.lines) << Utils::encodeString(row.in);
    }
}

// Whatever the bytes, the one-line escape holds no C0 control, no DEL and no C1 control.
TEST(ControlEscape, NoControlSurvivesAnyByteString)
{
    for (const std::string& text : stressTexts()) {
        const std::string escaped = escapeLogText(text);
        for (size_t i = 0; i < escaped.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(escaped[i]);
            ASSERT_TRUE(c >= 0x20 && c != 0x7F) << Utils::encodeString(text);
            if (c >= 0x80 && c <= 0x9F) {
                // Only as a continuation byte of a sequence begun by a byte above 0xC2 (C2 80 to
                // C2 9F are the C1 controls).
                size_t lead = i;
                while (lead > 0 && static_cast<unsigned char>(escaped[lead]) >= 0x80 &&
                       static_cast<unsigned char>(escaped[lead]) <= 0xBF) {
                    --lead;
                }
                ASSERT_GT(static_cast<unsigned char>(escaped[lead]), 0xC2) << Utils::encodeString(text);
                ASSERT_LT(i - lead, 4u) << Utils::encodeString(text);
            }
        }
    }
}

TEST(ShellPath, EscapesBlanksQuotesAndEverySpecialCharacter)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/Apps/My App's \"x\".app", "/Apps/My\\ App\\'s\\ \\\"x\\\".app"},
        {"a\\b", "a\\\\b"},
        {"$(id);`id`|&", "\\$\\(id\\)\\;\\`id\\`\\|\\&"},
        {"a\nb", "a'\n'b"},
        {"plain/path-1.0_x", "plain/path-1.0_x"},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(Utils::escapeShellPath(in), out);
    }
}

// The real shell must read every escaped path back as exactly one word equal to the path.
TEST(ShellPath, ShellReadsTheEscapedPathBackUnchanged)
{
    const std::vector<std::string> paths = {
        "/Apps/My App.app", "it's", "say \"hi\"", "$(echo pwned)", "`echo pwned`", "a;echo pwned",
        "a|b", "a&b", "x\ny", "~root", "*", "a\\b", "tab\there", "!bang", "{a,b}", "[ab]?",
        "#hash", "a>b<c", "$HOME", "a^b", "two  spaces", "\n", "-n",
    };
    for (const std::string& path : paths) {
        const std::string command = "printf '%s|' " + Utils::escapeShellPath(path);
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[256];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        EXPECT_EQ(::pclose(pipe), 0) << path;
        EXPECT_EQ(output, path + "|") << "command: " << command;
    }
}

TEST(QuotedLiterals, EncodeString)
{
    struct Row {
        std::string in;
        char quote;
        bool all;
        std::string out;
    };
    const std::vector<Row> rows = {
        {bytes({0x0D, 0x09, 0x0A, 0x11}), '"', false, "\\r\\t\\n\\x11"},
        {bytes({0x08, 0x0B, 0x0C}), '"', false, "\\b\\v\\f"},
        {"a\\b", '"', false, "a\\\\b"},
        {"say \"x\" 'y'", '"', false, "say \\\"x\\\" 'y'"},
        {"say \"x\" 'y'", '\'', false, "say \"x\" \\'y\\'"},
        {"\xE2\x86\x92", '"', false, "\\xE2\\x86\\x92"},
        {bytes({0x00, 0x1F, 0x7F, 0x80, 0xFF}), '"', false, "\\x00\\x1F\\x7F\\x80\\xFF"},
        {"Ab1 \t\\\"", '"', true, "\\x41\\x62\\x31\\x20\\t\\\\\\\""},
        {"", '"', false, ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Utils::encodeString(row.in, row.quote, row.all), row.out) << row.out;
    }
    // The self-test's one-argument form uses the double quote without encodeAll.
    EXPECT_EQ(Utils::encodeString("\"\xE2"), "\\\"\\xE2");
}

TEST(QuotedLiterals, DecodeString)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"\\r\\t\\n\\x11\\u0011", bytes({0x0D, 0x09, 0x0A, 0x11, 0x11})},
        {"\\b\\f\\v", bytes({0x08, 0x0C, 0x0B})},
        {"a\\u0080\\u07FF\\u0800\\uFFFFb",
         bytes({'a', 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF, 'b'})},
        {"a\\xC2\\x80\\xdf\\xbF\\xE0\\xA0\\x80\\xEF\\xBF\\xBFb",
         bytes({'a', 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF, 'b'})},
        {"\\u2192", "\xE2\x86\x92"},
        {"\\u0000x", std::string("\0x", 2)},
        {"\\0101\\0000\\0377", std::string("A\0\xFF", 3)},
        {"\\\\ \\q \\\" \\'", "\\ q \" '"},
        // An escape that meets a character not its own keeps its text; that character is read again.
        {"\\x4g", "\\x4g"},
        {"\\xg1", "\\xg1"},
        {"\\u12G4", "\\u12G4"},
        {"\\018", "\\018"},
        {"\\x4\\n", "\\x4\n"},
        {"\\0\\x41", "\\0A"},
        // An escape still open at the end is dropped.
        {"abc\\", "abc"},
        {"abc\\x4", "abc"},
        {"abc\\u12", "abc"},
        {"", ""},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(Utils::decodeString(in), out) << in;
    }
}

TEST(QuotedLiterals, EncodeThenDecodeGivesEveryByteBack)
{
    for (const std::string& text : stressTexts()) {
        EXPECT_EQ(Utils::decodeString(Utils::encodeString(text, '"', false)), text);
        EXPECT_EQ(Utils::decodeString(Utils::encodeString(text, '\'', true)), text);
        EXPECT_EQ(Utils::dequoteString(Utils::enquoteString(text, '"')), text);
    }
}

TEST(QuotedLiterals, EnquoteAndDequote)
{
    EXPECT_EQ(Utils::enquoteString("a\tb\"c", '"'), "\"a\\tb\\\"c\"");
    EXPECT_EQ(Utils::enquoteString("it's", '\''), "'it\\'s'");
    EXPECT_EQ(Utils::enquoteString("", '"'), "\"\"");

    const std::vector<std::pair<std::string, std::string>> rows = {
        {"\"a\\tb\"", "a\tb"},
        {"'x'", "x"},
        {"|a\\nb|", "a\nb"}, // any equal pair of end characters
        {"\"\"", ""},
        {"\"", "\""},
        {"x", "x"},
        {"", ""},
        {"\"abc'", "\"abc'"},
        {"ab\\n", "ab\\n"}, // not enclosed: left as it is, escapes included
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(Utils::dequoteString(in), out) << in;
    }
}

TEST(Utf8, CodePointToBytesAndBack)
{
    const std::vector<std::pair<unsigned long, std::string>> rows = {
        {0x00, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x2192, "\xE2\x86\x92"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [codePoint, utf8] : rows) {
        EXPECT_EQ(Utils::UTFToUTF8(codePoint), utf8) << std::hex << codePoint;
        const std::string withTail = utf8 + "tail";
        size_t remaining = withTail.size();
        EXPECT_EQ(Utils::UTF8ToUTF(withTail.data(), remaining), codePoint) << std::hex << codePoint;
        EXPECT_EQ(remaining, 4u) << std::hex << codePoint;
    }
}

TEST(Utf8, SequenceCutOffByTheEndGivesZeroAndUsesTheRest)
{
    const std::string cut = "\xE2\x86";
    size_t remaining = cut.size();
    EXPECT_EQ(Utils::UTF8ToUTF(cut.data(), remaining), 0u);
    EXPECT_EQ(remaining, 0u);
}

TEST(Utf8, NothingLeftIsACheckFailure)
{
    LogCapture capture(1);
    size_t remaining = 0;
    EXPECT_EQ(Utils::UTF8ToUTF("x", remaining), 0u);
    EXPECT_EQ(remaining, 0u);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].message, "SANITY_CHECK failed: 'utf8Length > 0' evaluates to false");
}

TEST(WideStrings, SelfTestVectors)
{
    const std::string es1 = "a\\u0080\\u07FF\\u0800\\uFFFFb";
    const std::string es2 = "a\\xC2\\x80\\xDF\\xBF\\xE0\\xA0\\x80\\xEF\\xBF\\xBFb";
    const std::wstring expected = {L'a', 0x80, 0x7FF, 0x800, 0xFFFF, L'b'};
    EXPECT_EQ(Utils::decodeWString(es1), expected);
    EXPECT_EQ(Utils::decodeWString(es2), expected);

    const std::string mixed = "\r\t\n\\x11\\x7F\\xC2\\x80\\xDF\\xBF\\xE0\\xA0\\x80\\xEF\\xBF\\xBFabc";
    EXPECT_EQ(Utils::encodeWString(Utils::decodeWString(mixed), '"'),
              "\\r\\t\\n\\x11\\x7F\\u0080\\u07FF\\u0800\\uFFFFabc");

    EXPECT_EQ(Utils::decodeWString("\\u2192"), std::wstring(1, 0x2192));
    EXPECT_EQ(Utils::decodeWString("\\xE2\\x86\\x92"), std::wstring(1, 0x2192));
    EXPECT_EQ(Utils::encodeWString(Utils::decodeWString("\\u2192")), "\\u2192");
}

TEST(WideStrings, EncodeWString)
{
    const std::vector<std::pair<std::wstring, std::string>> rows = {
        {L"\b\t\n\v\f\r", "\\b\\t\\n\\v\\f\\r"},
        {L"say \"x\"", "say \\\"x\\\""},
        {std::wstring{0x01, 0x1F, 0x7F}, "\\x01\\x1F\\x7F"},
        {std::wstring{0xE9, 0xABCD}, "\\u00E9\\uABCD"},
        // A backslash is doubled and a code point beyond 0xFFFF goes as its UTF-8 bytes, so that
        // decoding gives the text back.
        {L"a\\nb", "a\\\\nb"},
        {std::wstring{0x1F600}, "\\xF0\\x9F\\x98\\x80"},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(Utils::encodeWString(in, '"'), out) << out;
    }
    EXPECT_EQ(Utils::encodeWString(L"it's", '\''), "it\\'s");
}

TEST(WideStrings, EncodeThenDecodeGivesTheTextBack)
{
    std::wstring text;
    for (wchar_t c = 0; c < 0x300; ++c) {
        text += c;
    }
    text += std::wstring{0x2192, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF, L'\\', L'"'};
    EXPECT_EQ(Utils::decodeWString(Utils::encodeWString(text, '"')), text);
}

TEST(WideStrings, DecodeWStringEdges)
{
    // Four-byte sequences fit the 32-bit wchar_t of this platform.
    EXPECT_EQ(Utils::decodeWString("\xF0\x9F\x98\x80!"), (std::wstring{0x1F600, L'!'}));
    // A sequence cut off by the end of the text gives no character at all.
    EXPECT_EQ(Utils::decodeWString("ab\\xE2\\x86"), L"ab");
    EXPECT_EQ(Utils::decodeWString(""), L"");
    EXPECT_EQ(Utils::decodeWString("\\u0000"), std::wstring(1, L'\0'));
}
