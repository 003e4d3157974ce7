#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataTextSupport.h"
#include "ExpressionSupport.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlLimits.h"

using namespace Vtl;

namespace {

class DataTextTest : public VtlTest::ExpressionTest {
protected:
    // The reading of the text and the script errors it logged.
    VtlTest::TextReading read(const std::string& text, ParseTask::DataText dataText, std::string& errors)
    {
        const size_t before = scriptErrors().size();
        VtlTest::TextReading reading = VtlTest::readText(text, dataText);
        errors = scriptErrors().substr(before);
        return reading;
    }

    // Read directly and by the parser: the same success, value and script errors; isPlain says
    // whether the direct reading takes the text itself.
    void expectSameReading(const std::string& text, bool isPlain)
    {
        std::string parserErrors;
        std::string directErrors;
        const VtlTest::TextReading parsed = read(text, ParseTask::DataText::PARSE, parserErrors);
        const VtlTest::TextReading direct = read(text, ParseTask::DataText::READ_DIRECTLY, directErrors);
        EXPECT_EQ(parsed.isParsed, direct.isParsed) << text;
        EXPECT_EQ(parsed.value, direct.value) << text;
        EXPECT_EQ(parserErrors, directErrors) << text;
        OMStoredPtr node = OMStored::undefinedFactory();
        EXPECT_EQ(node->parseDataText(text), isPlain) << text;
        if (isPlain) {
            EXPECT_TRUE(parsed.isParsed) << text;
            EXPECT_EQ(VtlTest::describeExactly(node), parsed.value) << text;
        } else {
            // Left to the parser: the node is as it was.
            EXPECT_EQ(node->getType(), OMType::Undefined) << text;
        }
    }
};

struct DataTextCase {
    const char* text;
    bool isPlain;
};

TEST_F(DataTextTest, PlainDataReadDirectlyGivesWhatTheParserGives)
{
    const std::vector<DataTextCase> cases = {
        // Scalars, the words read as values, number rules (whole numbers are Int, exact down to
        // the most negative Int; -0.0 keeps its sign; past the Int range a Float).
        {"1", true},
        {"2.5", true},
        {"1.0", true},
        {"1e17", true},
        {"1.5e-3", true},
        {"1e", true},
        {"0x1F", true},
        {"0x", true},
        {"-0", true},
        {"-0.0", true},
        {"-9223372036854775808", true},
        {"-9223372036854775807", true},
        {"-9007199254740993", true},
        {"9223372036854775807", true},
        {"9223372036854775808", true},
        {"-9223372036854775809", true},
        {"123456789012345678901234567890", true},
        {"true", true},
        {"false", true},
        {"null", true},
        {"undefined", true},
        {"NaN", true},
        // Quoted text and escapes, both quotes.
        {"\"a\\\"b\\n\\u2192\\x41\"", true},
        {"'it\\'s'", true},
        {"\"\xc3\xa9\"", true},
        {"\"\"", true},
        // Containers: key order, repeated and empty keys, keys with escapes, nesting, blanks.
        {"[1, 2.5, \"a\", 'b', true, false, null, undefined, NaN]", true},
        {"{\"b\": 1, \"a\": 2, \"c\": {\"z\": [], \"y\": {}}}", true},
        {"{\"a\": 1, \"a\": 2}", true},
        {"{\"\\\\\\\\\": 1}", true},
        {"{\"\": 2, \"a\": 1}", true},
        {"{\"a\": 1, \"\": 2}", true},
        {"{'q': 'x', \"a\\\"b\": -1}", true},
        {"[[[]], {}, [[], [1, [2, [3]]]]]", true},
        {"  [1]  \n\n", true},
        {"\t{ \"k\" \n : \n [ ] \r\n}\n", true},
        {"[{\"id\":0,\"name\":\"item 0\",\"ok\":true,\"price\":0,\"tags\":[0,\"k0\"]}]", true},
        // Anything else is the parser's: its value or its error.
        {"[1,]", false},
        {"{\"a\": 1,}", false},
        {"[1,,2]", false},
        {"[1 + 2]", false},
        {"{a: 1}", false},
        {"{\"a\": 1, b: 2}", false},
        {"[1, // comment\n 2]", false},
        {"[1, /* comment */ 2]", false},
        {"\"a\" + \"b\"", false},
        {"- 5", false},
        {"-.5", false},
        {".5", false},
        {"-true", false},
        {"\n[1]", false},
        {"1\n2", false},
        {"[1] [2]", false},
        {"1, 2", false},
        {"[1", false},
        {"{\"a\" 1}", false},
        {"{\"a\":}", false},
        {"{\"a\"}", false},
        {"\"abc", false},
        {"[x]", false},
        {"[true.x]", false},
        {"[\"s\"[0]]", false},
        {"[1.5.3]", false},
        {"[1x]", false},
        {"Infinity", false},
        {"function", false},
        {"", false},
        {"   ", false},
        {"[\"a\\", false},
    };
    for (const DataTextCase& c : cases) {
        expectSameReading(c.text, c.isPlain);
    }
    // A NUL inside quotes (a key and a value) is left to the parser, which treats them apart.
    expectSameReading(std::string("{\"a\0b\": \"c\0d\"}", 14), false);
    expectSameReading(std::string("[\"a\0\"]", 6), false);
}

TEST_F(DataTextTest, NestingUpToTheLimitIsPlainAndDeeperIsTheParsersError)
{
    const size_t limit = static_cast<size_t>(Limits::get(Limit::MAX_PARSE_NESTING));
    const auto nested = [](size_t depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    expectSameReading(nested(limit, "1"), true);
    expectSameReading(nested(limit + 1, ""), true);
    expectSameReading(nested(limit + 1, "1"), false);
    expectSameReading("{\"a\": " + nested(limit - 1, "1") + "}", true);
    expectSameReading("{\"a\": " + nested(limit, "1") + "}", false);
    std::string errors;
    read(nested(limit + 1, "1"), ParseTask::DataText::READ_DIRECTLY, errors);
    EXPECT_NE(errors.find("expression nested too deeply"), std::string::npos) << errors;
}

} // namespace
