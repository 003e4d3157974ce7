/*
 * Checks the line format of the simple serializer: strings and GUIDs go to an output stream as one
 * line per item, and a second serializer reads them back from an input stream in the same order. A
 * start call must hand over the stream before items are put or fetched, and an end call finishes
 * the run. The tests also cover the edges: a last line without a line feed, unread input, null
 * GUIDs, failed streams and a class that is not registered.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlSerializer/VtlSimpleSerializer.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

class Serializer : public ::testing::Test {
protected:
    void SetUp() override
    {
        VtlTest::registerMessagingClasses();
        // Looks the class up by its registered name, so the registration above has to come first.
        serializerObj = Serializer_abstract::defaultSerializerFactory();
        serializer = std::dynamic_pointer_cast<SimpleSerializer>(serializerObj);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // pointer without checking it.
        ASSERT_TRUE(serializer);
    }

    // A fresh serializer reading the text.
    std::shared_ptr<SimpleSerializer> reader(std::istringstream& input)
    {
        auto obj = std::dynamic_pointer_cast<SimpleSerializer>(SimpleSerializer::factory());
        // ASSERT_TRUE cannot be used here because the function returns a value. The serializer is
        // given only the stream's address, so the caller's stream must outlive it.
        EXPECT_TRUE(obj->startDeserialize(&input));
        return obj;
    }

    // Both pointers share one object: this one is what the factory returned, the other gives
    // access to the concrete class.
    IObjectPtr serializerObj;
    std::shared_ptr<SimpleSerializer> serializer;
};

} // namespace

TEST_F(Serializer, ItemsAreLinesAndReadBackInOrder)
{
    std::ostringstream output;
    ASSERT_TRUE(serializer->startSerialize(&output));
    ASSERT_TRUE(serializer->putString("a"));
    ASSERT_TRUE(serializer->putString(""));
    ASSERT_TRUE(serializer->putString("a\nb"));
    ASSERT_TRUE(serializer->endSerialize());
    // "a" becomes a line, the empty string a bare line feed, and the line feed inside "a\nb" the
    // two characters backslash and n. Three items thus give exactly three lines.
    EXPECT_EQ(output.str(), "a\n\na\\nb\n");

    std::istringstream input(output.str());
    auto in = reader(input);
    EXPECT_FALSE(in->atEnd());
    EXPECT_EQ(in->getString(), "a");
    EXPECT_EQ(in->getString(), "");
    EXPECT_EQ(in->getString(), "a\nb");
    EXPECT_TRUE(in->atEnd());
    EXPECT_TRUE(in->endDeserialize());
}

TEST_F(Serializer, AnyByteRoundTripsAndNoLineHoldsCROrLF)
{
    // The explicit lengths matter where a text holds a zero byte: without the 10, "nul\0inside"
    // would end after three characters.
    const std::vector<std::string> texts = {
        std::string("\x01\r\n", 3),
        std::string("nul\0inside", 10),
        "it's a \"quote\" and a back\\slash",
        "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 utf-8",
        std::string("\x1f\x7f\x80\xff", 4),
        "trailing backslash\\",
    };
    std::ostringstream output;
    ASSERT_TRUE(serializer->startSerialize(&output));
    for (const std::string& text : texts) {
        ASSERT_TRUE(serializer->putString(text));
    }
    serializer->endSerialize();

    std::vector<std::string> lines = VtlTest::splitLines(output.str());
    // Equal counts show that no item put a raw line feed into its line, so the loop below looks
    // only for carriage returns.
    ASSERT_EQ(lines.size(), texts.size());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
    EXPECT_EQ(lines[2], "it\\'s a \\\"quote\\\" and a back\\\\slash");
    EXPECT_EQ(lines[3], texts[3]) << "bytes from 0x80 up pass unchanged";

    std::istringstream input(output.str());
    auto in = reader(input);
    for (const std::string& text : texts) {
        EXPECT_EQ(in->getString(), text);
    }
    EXPECT_TRUE(in->endDeserialize());
}

TEST_F(Serializer, LineWithoutLineFeedIsNeverDelivered)
{
    std::istringstream input("abc");
    auto in = reader(input);
    EXPECT_FALSE(in->atEnd());
    // Looking for a string reads the stream to its end, finds no line feed and reports nothing.
    // That is why atEnd() turns from false to true although no text was delivered.
    EXPECT_FALSE(in->isStringAvailable());
    EXPECT_EQ(in->getString(), "");
    EXPECT_TRUE(in->atEnd());
    EXPECT_EQ(in->getRawString(), "") << "the partial line stays held back";
}

TEST_F(Serializer, LookAheadIsNotCountedByAtEnd)
{
    std::istringstream input("line\n");
    auto in = reader(input);
    EXPECT_TRUE(in->isStringAvailable());
    // isStringAvailable() has already taken the line out of the stream, so atEnd() is true while
    // one item is still waiting. A read loop that mixes the two calls must not stop on atEnd()
    // alone.
    EXPECT_TRUE(in->atEnd());
    EXPECT_EQ(in->getRawString(), "line");
    EXPECT_FALSE(in->isStringAvailable());
}

TEST_F(Serializer, TextLeftOverFailsEndDeserialize)
{
    LogCapture capture(1);
    std::istringstream input("one\ntwo\n");
    auto in = reader(input);
    EXPECT_EQ(in->getString(), "one");
    // "two" has not been read, so ending here reports failure instead of dropping it silently.
    EXPECT_FALSE(in->endDeserialize());
    EXPECT_TRUE(capture.contains("not at inputStream.eof()"));
}

TEST_F(Serializer, GUIDItems)
{
    GUID guid = GUIDClass::randomFactory();
    std::ostringstream output;
    serializer->startSerialize(&output);
    ASSERT_TRUE(serializer->putGUID(guid));
    ASSERT_TRUE(serializer->putGUID(nullptr));
    serializer->endSerialize();
    // A null GUID is written as an empty line, which keeps its place among the items.
    EXPECT_EQ(output.str(), guid->toString(GUIDStringFormat::UPPERCASE_DASHED) + "\n\n");

    // The added third line holds only letters outside the hex range.
    std::istringstream input(output.str() + "qrstuvwxyz\n");
    auto in = reader(input);
    EXPECT_EQ(in->getGUID(), guid) << "interned: the same pointer";
    EXPECT_EQ(in->getGUID(), nullptr);
    EXPECT_EQ(in->getGUID(), &GUIDClass::GUID_NULL) << "no hex digit reads as the zero GUID";
    // A null result stands for a written null as well as for the end of input, so it does not tell
    // the two apart.
    EXPECT_EQ(in->getGUID(), nullptr) << "past the end";
}

TEST_F(Serializer, StreamsAreSetOnceAndRequired)
{
    LogCapture capture(1);
    // No stream has been set yet, so each call falls back to a failure value and the write is
    // logged.
    EXPECT_FALSE(serializer->putString("x"));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'fpOutputStream' evaluates to false"));
    EXPECT_TRUE(capture.contains("failed to write str"));
    EXPECT_FALSE(serializer->isStringAvailable());
    EXPECT_TRUE(serializer->atEnd()) << "no input stream counts as the end";
    EXPECT_FALSE(serializer->endDeserialize());
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'inputStream' evaluates to false"));

    std::ostringstream first, second;
    EXPECT_FALSE(serializer->startSerialize(nullptr));
    EXPECT_TRUE(serializer->startSerialize(&first));
    // The second start is refused and the first stream stays in use, as "kept" landing in it
    // shows.
    EXPECT_FALSE(serializer->startSerialize(&second));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! fpOutputStream' evaluates to false"));
    serializer->putString("kept");
    EXPECT_EQ(first.str(), "kept\n");
    EXPECT_EQ(second.str(), "");

    std::istringstream firstInput("first\n"), secondInput("second\n");
    EXPECT_FALSE(serializer->startDeserialize(nullptr));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'inputStream' evaluates to false"));
    // Input and output are separate streams: reading can start on a serializer that is still open
    // for writing.
    EXPECT_TRUE(serializer->startDeserialize(&firstInput));
    EXPECT_FALSE(serializer->startDeserialize(&secondInput));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! fpInputStream' evaluates to false"));
    EXPECT_EQ(serializer->getString(), "first");
    EXPECT_TRUE(serializer->endDeserialize());
}

TEST_F(Serializer, FailedStreamIsAFailedWrite)
{
    LogCapture capture(1);
    std::ostringstream output;
    // The bad bit is set before the start, and the failure shows up in the put calls.
    output.setstate(std::ios::badbit);
    serializer->startSerialize(&output);
    EXPECT_FALSE(serializer->putString("lost"));
    EXPECT_FALSE(serializer->putGUID(GUIDClass::randomFactory()));
    EXPECT_TRUE(capture.contains("failed to write guid"));
}

TEST_F(Serializer, FactoriesByTypeName)
{
    EXPECT_EQ(Serializer_abstract::serializerFactory("NoSuchSerializer"), nullptr);
    IObjectPtr obj = Serializer_abstract::defaultSerializerFactory();
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->typeName(), "SimpleSerializer");
    EXPECT_NE(obj->getID(), 0u);

    LogCapture capture(1);
    // The fixture has registered the class already, and a second registration under the same type
    // name is refused.
    EXPECT_FALSE(SimpleSerializer::registerDeregisterClass(RegisterDeregister::REGISTER));
    EXPECT_TRUE(capture.contains(
        "SANITY_CHECK failed: 'Object::registerFactory( TYPENAME, SimpleSerializer::factory)' evaluates to false"));
    EXPECT_TRUE(SimpleSerializer::registerDeregisterClass(RegisterDeregister::DEREGISTER));
    // Without the registered factory the default serializer cannot be made, and the result is
    // null.
    EXPECT_EQ(Serializer_abstract::defaultSerializerFactory(), nullptr);
    // The cast forces a value that is neither of the two requests, to reach the branch that logs
    // it.
    EXPECT_FALSE(SimpleSerializer::registerDeregisterClass(static_cast<RegisterDeregister>(2)));
    EXPECT_TRUE(capture.contains("no registerDeregister"));
}
