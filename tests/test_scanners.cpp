/*
 * Checks how OMStored scans numbers, keywords and fixed characters from a stream, and how it
 * converts strings and computes powers. The table tests put a text in a string stream, scan it
 * through an undefined node, compare the outcome, then drain the stream, so the place where a scan
 * stops counts as much as its result. Scanners whose names end in _yielding need a task to keep
 * their place in, so runScanner() gives them a probe task and runs it to completion. The last test
 * feeds numbers one character at a time and expects what a whole read and a plain read give.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "TaskProbe.h"
#include "TestSupport.h"
#include "ValueSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

using namespace Vtl;
using VtlTest::ProbeTask;
using VtlTest::ProbeTaskPtr;

namespace {

class Scanners : public VtlTest::ValueTest {
protected:
    // The coordinator, made by the first timeslice of a task, keeps the values of its object-model
    // services for the life of the process: it is made before the count starts.
    void SetUp() override
    {
        Vtl::InternalCoordinator::factory();
        VtlTest::ValueTest::SetUp();
    }
};

// What the stream still holds.
std::string rest(const InputStreamPtr& stream)
{
    std::string text;
    // getChar() only peeks, so the loop must advance by itself; a negative value marks the end,
    // which is why c stays an int until it is appended. The stream is empty afterwards, so this
    // comes last in a case.
    for (int c = stream->getChar(); c >= 0; c = stream->getChar()) {
        text += static_cast<char>(c);
        stream->advance();
    }
    return text;
}

// FLOAT_NAN is a node of type Float that holds a not-a-number double, as "0x" gives; NAN_VALUE is
// a node of the separate type NaN, as "abc" gives.
enum class Kind { INT, FLOAT, FLOAT_NAN, NAN_VALUE };

struct NumCase {
    const char* text;
    // A positive value is a real base. A negative one selects a grammar, named above its rows in
    // the table: "1e3" is 1000 under -3, but under -2 it is 1 and leaves "e3".
    int radix;
    Kind kind;
    OMInt intValue;
    double floatValue;
    // Text that gives no number is not always left whole: "abc" stays as it was, while "- 5" loses
    // its sign and leaves " 5".
    const char* unread;
};

// A failed ASSERT leaves only this function, so a getter is not called on a node of the wrong
// type, and the calling test still goes on to compare the unread text.
void expectNumber(const OMStored& node, const NumCase& c)
{
    const std::string where = std::string("\"") + c.text + "\" radix " + std::to_string(c.radix);
    switch (c.kind) {
    case Kind::INT:
        ASSERT_EQ(node.getType(), OMType::Int) << where;
        EXPECT_EQ(node.getInt(), c.intValue) << where;
        break;
    case Kind::FLOAT:
        ASSERT_EQ(node.getType(), OMType::Float) << where;
        // Exact equality without a tolerance: a result one step away from the correctly rounded
        // double fails.
        EXPECT_EQ(node.getFloat(), c.floatValue) << where;
        break;
    case Kind::FLOAT_NAN:
        ASSERT_EQ(node.getType(), OMType::Float) << where;
        // NaN is unequal even to itself, so EXPECT_EQ could not be used here.
        EXPECT_TRUE(std::isnan(node.getFloat())) << where;
        break;
    case Kind::NAN_VALUE:
        EXPECT_EQ(node.getType(), OMType::NaN) << where;
        break;
    }
}

const double INF = std::numeric_limits<double>::infinity();

// The value decides the type, not the spelling: "1.5e1" is 15 and so an Int, while "5e19" is whole
// but beyond the 64-bit range and so a Float. "9007199254740993" is 2^53 + 1, which a double
// cannot hold, so going through a double would lose the last digit. Eighteen hex F digits are 2^72
// - 1, which rounds to 2^72. 2^63 is one too many for a positive Int, yet with radix -5, which
// negates, it is exactly LLONG_MIN.
const NumCase NUM_CASES[] = {
    // Numeric literals and string conversion.
    {"+123", -3, Kind::INT, 123, 0, ""},
    {"-123E5", -3, Kind::INT, -12300000, 0, ""},
    {"1e3", -3, Kind::INT, 1000, 0, ""},
    {"1.5e1", -3, Kind::INT, 15, 0, ""},
    {"2.0", -3, Kind::INT, 2, 0, ""},
    {"0.1e1", -3, Kind::INT, 1, 0, ""},
    {"2.50", -3, Kind::FLOAT, 0, 2.5, ""},
    {"-.45", -3, Kind::FLOAT, 0, -0.45, ""},
    {".5", -3, Kind::FLOAT, 0, 0.5, ""},
    {".e5", -3, Kind::INT, 0, 0, ""},
    {"0x1F", -3, Kind::INT, 31, 0, ""},
    {"0X1f", -3, Kind::INT, 31, 0, ""},
    {"0x;", -3, Kind::FLOAT_NAN, 0, 0, ";"},
    {"0x", -3, Kind::FLOAT_NAN, 0, 0, ""},
    {"007", -3, Kind::INT, 7, 0, ""},
    {"5a", -3, Kind::INT, 5, 0, "a"},
    {"- 5", -3, Kind::NAN_VALUE, 0, 0, " 5"},
    {"", -3, Kind::NAN_VALUE, 0, 0, ""},
    {"abc", -3, Kind::NAN_VALUE, 0, 0, "abc"},
    {"  42 rest", -3, Kind::INT, 42, 0, " rest"},
    {"1e3x", -3, Kind::INT, 1000, 0, "x"},
    // Correctly rounded floating candidates.
    {"0.3", -3, Kind::FLOAT, 0, 0.3, ""},
    {"0.1", -3, Kind::FLOAT, 0, 0.1, ""},
    {"1e-70", -3, Kind::FLOAT, 0, 1e-70, ""},
    {"123.456e-2", -3, Kind::FLOAT, 0, 1.23456, ""},
    {"0.000001", -3, Kind::FLOAT, 0, 1e-6, ""},
    {"2.2250738585072014e-308", -3, Kind::FLOAT, 0, 2.2250738585072014e-308, ""},
    // Large exponents and long digit runs: no division by zero, no endless power, no overflow.
    {"1e400", -3, Kind::FLOAT, 0, INF, ""},
    {"-1e400", -3, Kind::FLOAT, 0, -INF, ""},
    {"1e64", -3, Kind::FLOAT, 0, 1e64, ""},
    {"5e19", -3, Kind::FLOAT, 0, 5e19, ""},
    {"1e18", -3, Kind::INT, 1000000000000000000LL, 0, ""},
    {"1e99999999999999", -3, Kind::FLOAT, 0, INF, ""},
    {"1e-2147483648", -3, Kind::INT, 0, 0, ""},
    {"99999999999999999999", -3, Kind::FLOAT, 0, 1e20, ""},
    {"9223372036854775807", -3, Kind::INT, LLONG_MAX, 0, ""},
    {"9007199254740993", -3, Kind::INT, 9007199254740993LL, 0, ""},
    {"123456789012345678901234567890e-10", -3, Kind::FLOAT, 0, 12345678901234567890.0, ""},
    {"0xFFFFFFFFFFFFFFFFFF", -3, Kind::FLOAT, 0, 4722366482869645213696.0, ""},
    // Literals of the script and data texts: a whole number is an Int however it is written (the
    // language compares Int and Float as different types), and a literal after a minus sign is
    // exact down to the most negative Int.
    {"2.0", -4, Kind::INT, 2, 0, ""},
    {"1e17", -4, Kind::INT, 100000000000000000LL, 0, ""},
    {"0.1e1", -4, Kind::INT, 1, 0, ""},
    {"42", -4, Kind::INT, 42, 0, ""},
    {"0x1F", -4, Kind::INT, 31, 0, ""},
    {"9223372036854775808", -4, Kind::FLOAT, 0, 9223372036854775808.0, ""},
    {"9223372036854775808", -5, Kind::INT, LLONG_MIN, 0, ""},
    {"9223372036854775807", -5, Kind::INT, -LLONG_MAX, 0, ""},
    {"9007199254740993", -5, Kind::INT, -9007199254740993LL, 0, ""},
    {"2.5", -5, Kind::FLOAT, 0, -2.5, ""},
    {"3", -5, Kind::INT, -3, 0, ""},
    // parseInt without a radix.
    {"1.5", -2, Kind::INT, 1, 0, ".5"},
    {".5", -2, Kind::NAN_VALUE, 0, 0, ".5"},
    {"0x10", -2, Kind::INT, 16, 0, ""},
    {"1e3", -2, Kind::INT, 1, 0, "e3"},
    // parseFloat.
    {"0x10", -1, Kind::INT, 0, 0, "x10"},
    {"1.25", -1, Kind::FLOAT, 0, 1.25, ""},
    {"+123", -1, Kind::INT, 123, 0, ""},
    // parseInt with a radix.
    {"ff", 16, Kind::INT, 255, 0, ""},
    {"f", 16, Kind::INT, 15, 0, ""},
    {"1g", 16, Kind::INT, 1, 0, "g"},
    {"12g", 16, Kind::INT, 18, 0, "g"},
    {"0x1f", 16, Kind::INT, 31, 0, ""},
    {"0x", 16, Kind::FLOAT_NAN, 0, 0, ""},
    {"17", 8, Kind::INT, 15, 0, ""},
    {"19", 8, Kind::INT, 1, 0, "9"},
    {"9", 8, Kind::NAN_VALUE, 0, 0, "9"},
    {"007", 8, Kind::INT, 7, 0, ""},
    {"0x1", 8, Kind::INT, 0, 0, "x1"},
    {"zz", 36, Kind::INT, 1295, 0, ""},
    {"Z!", 36, Kind::INT, 35, 0, "!"},
    {"-10", 36, Kind::INT, -36, 0, ""},
};

} // namespace

TEST_F(Scanners, ParseNumTable)
{
    for (const NumCase& c : NUM_CASES) {
        InputStreamPtr stream = InputStreamString::factory(c.text);
        OMStoredPtr node = OMStored::undefinedFactory();
        // True is expected for the NaN rows as well, so the return value does not tell whether a
        // number was found; the node's type does.
        ASSERT_TRUE(node->parseNum(stream, c.radix)) << c.text;
        expectNumber(*node, c);
        EXPECT_EQ(rest(stream), c.unread) << c.text << " radix " << c.radix;
    }
}

TEST_F(Scanners, LongDigitRunsAndStreamAtItsEnd)
{
    // One node serves all the reads below, so each must replace the type and value left by the one
    // before.
    OMStoredPtr node = OMStored::undefinedFactory();
    ASSERT_TRUE(node->parseNum(std::string(5000, '7'), -3));
    EXPECT_EQ(node->getType(), OMType::Float);
    // 5000 sevens are about 7.8e4999, far above the largest double of about 1.8e308.
    EXPECT_EQ(node->getFloat(), INF);
    // More digits than a double can tell apart, and leading fraction zeros that only shift.
    ASSERT_TRUE(node->parseNum("1." + std::string(1000, '0') + "1", -3));
    // The last digit is too small to change the double, which is 1.0, but the number written is
    // not whole, so it stays a Float where "2.0" becomes an Int.
    EXPECT_EQ(node->getType(), OMType::Float);
    EXPECT_EQ(node->getFloat(), 1.0);
    ASSERT_TRUE(node->parseNum("0." + std::string(1200, '0') + "5e1201", -3));
    // The 5 stands at place 1201 after the point, and the exponent 1201 moves it back to exactly
    // 5. With 1200 in the next read it stops one place short, at 0.5.
    EXPECT_EQ(node->getType(), OMType::Int);
    EXPECT_EQ(node->getInt(), 5);
    ASSERT_TRUE(node->parseNum("0." + std::string(1200, '0') + "5e1200", -3));
    EXPECT_EQ(node->getType(), OMType::Float);
    EXPECT_EQ(node->getFloat(), 0.5);

    // Past the 64-bit range other radices still give the magnitude.
    ASSERT_TRUE(node->parseNum("zzzzzzzzzzzzzzzzzz", 36));
    EXPECT_EQ(node->getType(), OMType::Float);
    // Eighteen z digits are 36^18 - 1. The check is relative and allows for rounding, unlike the
    // exact ones for decimal text.
    EXPECT_NEAR(node->getFloat() / 1.0314424798490535e28, 1.0, 1e-12);

    InputStreamPtr ended = InputStreamString::factory("12");
    // Marking the end before the scan hides the two digits still in the stream, so no number is
    // found.
    ended->setAtEOF();
    ASSERT_TRUE(node->parseNum(ended, -3));
    EXPECT_EQ(node->getType(), OMType::NaN);
}

// Conversion is lenient: it skips leading blanks, accepts hex and ignores what follows the number,
// so "12abc" is 12 where JavaScript's Number() gives NaN.
TEST_F(Scanners, StringConversionReadsANumber)
{
    EXPECT_EQ(OMStored::factory("12")->getAsNum(), 12.0);
    EXPECT_EQ(OMStored::factory("0x1F")->getAsNum(), 31.0);
    EXPECT_EQ(OMStored::factory("12abc")->getAsNum(), 12.0);
    EXPECT_EQ(OMStored::factory(" -2.5")->getAsNum(), -2.5);
    EXPECT_TRUE(std::isnan(OMStored::factory("abc")->getAsNum()));
    EXPECT_TRUE(std::isnan(OMStored::factory("")->getAsNum()));
    EXPECT_EQ(OMStored::factory("8")->getAsBits(), 8);
    // A fraction is not cut down to 2: the result is -1.
    EXPECT_EQ(OMStored::factory("2.5")->getAsBits(), -1);
    EXPECT_EQ(OMStored::factory(true)->getAsNum(), 1.0);
    EXPECT_TRUE(std::isnan(OMStored::nullFactory()->getAsNum()));
}

TEST_F(Scanners, Pow)
{
    EXPECT_EQ(OMStored::pow(2.0, 10), 1024.0);
    EXPECT_EQ(OMStored::pow(2.0, -1), 0.5);
    EXPECT_EQ(OMStored::pow(3.0, 1), 3.0);
    EXPECT_EQ(OMStored::pow(7.0, 0), 1.0);
    EXPECT_EQ(OMStored::pow(0.0, 3), 0.0);
    // Differs from std::pow, which gives 1 for a zero exponent and infinity for 0 to the power -2.
    EXPECT_TRUE(std::isnan(OMStored::pow(0.0, 0)));
    EXPECT_TRUE(std::isnan(OMStored::pow(0.0, -2)));
    // The most negative exponent ends.
    EXPECT_EQ(OMStored::pow(10.0, INT_MIN), 0.0);
    // INT_MIN has no positive counterpart in an int, so the exponent cannot simply be negated.
    // Base 1 also shows that a huge negative exponent does not just mean 0.
    EXPECT_EQ(OMStored::pow(1.0, INT_MIN), 1.0);
}

namespace {

// Runs one resumable scanner call in a task of its own until it has finished.
bool runScanner(const std::function<void(const TaskPtr&)>& call)
{
    ProbeTaskPtr task = ProbeTask::make();
    // A scanner that suspends is entered again through this same call, so the call must pass the
    // same objects every time. Capturing by reference holds because the task runs to its end
    // before this function returns.
    task->body = [&](ProbeTask& t) { call(t.self()); };
    return task->runToCompletion();
}

} // namespace

TEST_F(Scanners, KeywordScanner)
{
    struct Case {
        const char* text;
        bool matched;
        const char* unread;
    };
    // Leading blanks are skipped, but the character after the word must not continue an
    // identifier, so '_' and '1' refuse the match while '{' allows it. A refusal gives back
    // everything, blanks and matched letters included.
    const Case cases[] = {
        {"else{", true, "{"},
        {"  else (x)", true, " (x)"},
        {"   else", true, ""},
        {"elsewhere", false, "elsewhere"},
        {"  else_", false, "  else_"},
        {"  else1", false, "  else1"},
        {"  elz", false, "  elz"},
        {"el se", false, "el se"},
    };
    OMStoredPtr node = OMStored::undefinedFactory();
    for (const Case& c : cases) {
        InputStreamPtr stream = InputStreamString::factory(c.text);
        // Starts as the opposite of the expected answer, so a scanner that never sets the flag
        // fails the case.
        bool matched = ! c.matched;
        ASSERT_TRUE(runScanner([&](const TaskPtr& task) { node->parseKeyword_yielding(task, matched, stream, "else"); }));
        EXPECT_EQ(matched, c.matched) << c.text;
        EXPECT_EQ(rest(stream), c.unread) << c.text;
    }
}

TEST_F(Scanners, CharsScanner)
{
    struct Case {
        const char* text;
        const char* chars;
        bool matched;
        const char* unread;
    };
    // Unlike a keyword, the characters may be followed directly by a letter: "===x" matches and
    // leaves "x". A partial match such as " ==x" is put back together with its blank.
    const Case cases[] = {
        {"  :", ":", true, ""},
        {"  ;", ":", false, "  ;"},
        {"\t\r\n ===x", "===", true, "x"},
        {" ==x", "===", false, " ==x"},
        {"  abc", "", true, "abc"},
        {"", ":", false, ""},
    };
    OMStoredPtr node = OMStored::undefinedFactory();
    for (const Case& c : cases) {
        InputStreamPtr stream = InputStreamString::factory(c.text);
        bool matched = ! c.matched;
        ASSERT_TRUE(runScanner([&](const TaskPtr& task) { node->parseChars_yielding(task, matched, stream, c.chars); }));
        EXPECT_EQ(matched, c.matched) << c.text;
        EXPECT_EQ(rest(stream), c.unread) << c.text;
    }
}

TEST_F(Scanners, ResumableNumberMatchesTheWholeRead)
{
    // Some texts carry a character that ends the number, such as ';' or 'a'; "42", "ff" and "0x"
    // do not, and can end only with the input.
    const std::pair<const char*, int> inputs[] = {
        {"-123.5e2;", -3}, {"0x1F;", -3}, {"12abc", -3}, {"0.3 ", -3}, {"42", -3}, {"ff", 16}, {"0x", -3},
    };
    for (const auto& input : inputs) {
        const std::string text = input.first;
        const int radix = input.second;

        // The whole text at once, read by a task that is not asynchronous.
        InputStreamPtr whole = InputStreamString::factory(text);
        OMStoredPtr wholeNode = OMStored::undefinedFactory();
        bool wholeDone = false;
        ASSERT_TRUE(runScanner([&](const TaskPtr& task) { wholeNode->parseNum_yielding(task, wholeDone, whole, radix); }));
        ASSERT_TRUE(wholeDone) << text;

        // One character per timeslice to an asynchronous reader.
        InputStreamPtr fedStream = InputStreamString::factory("");
        auto fed = std::dynamic_pointer_cast<InputStreamString>(fedStream);
        ASSERT_TRUE(fed);
        OMStoredPtr fedNode = OMStored::undefinedFactory();
        bool fedDone = false;
        ProbeTaskPtr task = ProbeTask::make();
        // At this level running out of characters means that more may come, so the reader waits.
        // The whole read above has no such level and takes the end of its text as the end of the
        // number.
        ASSERT_TRUE(task->pushInteractionLevel(AsyncIOType::ASYNC));
        task->body = [&](ProbeTask& t) {
            // The body may run again after the number is complete; without this test another scan
            // would start and overwrite the node.
            if (! fedDone) {
                fedNode->parseNum_yielding(t.self(), fedDone, fedStream, radix);
            }
        };
        for (char ch : text) {
            ASSERT_TRUE(fed->feed(std::string(1, ch)));
            // The character has to be taken before the next step, above all before setAtEOF(),
            // which would hide it if still unread.
            ASSERT_TRUE(runUntilInputTaken(*task, 1000, [&] { return fedDone; }));
            if (fedDone) {
                // For "12abc" the 'a' ends the number, so 'b' and 'c' are never fed; the positions
                // compared below still agree, since neither reader goes past the 12.
                break;
            }
        }
        // Tells a reader still waiting after "42" that no further digit will come, so it can
        // finish.
        fed->setAtEOF();
        VtlTest::repeatUntil([&] { return fedDone; }, [&] { EXPECT_TRUE(task->runTimeslice(1000)); });
        ASSERT_TRUE(fedDone) << text;
        EXPECT_EQ(fedNode->getType(), wholeNode->getType()) << text;
        // Comparing as text also works for "0x", whose NaN would not equal itself as a double.
        EXPECT_EQ(fedNode->toString(), wholeNode->toString()) << text;
        EXPECT_EQ(fedStream->getPos(), whole->getPos()) << text;

        // And the plain read agrees.
        OMStoredPtr plainNode = OMStored::undefinedFactory();
        ASSERT_TRUE(plainNode->parseNum(text, radix));
        EXPECT_EQ(plainNode->toString(), wholeNode->toString()) << text;
    }
}
