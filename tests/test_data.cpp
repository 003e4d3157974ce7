/*
 * Checks that data objects survive being written as text and rebuilt, and that bad input yields
 * null with the expected log lines. An object is written as its type name on one line followed by
 * its content lines, and a payload is written the same way inside its event. Reading looks the
 * type name up among the registered deserialization factories, so the result depends on registry
 * state that is shared between tests and that some of them change. Since null can mean either a
 * valid DataNull or a failure, many tests also inspect the captured log.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataOM.h"
#include "VtlData/VtlDataString.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlSerializer/VtlSimpleSerializer.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

class Data : public ::testing::Test {
protected:
    // Registration is repeated before each test because the registry outlives the fixture: one
    // test below ends with SimpleSerializer deregistered, and without that class nothing can be
    // written or read.
    void SetUp() override { VtlTest::registerMessagingClasses(); }
};

} // namespace

TEST_F(Data, NothingIsWrittenAsDataNullAndReadsBackAsNull)
{
    // The argument is the highest level number kept, and lower numbers are more severe: the note
    // about a null factory shows up in captures at 3 but not at 2.
    LogCapture capture(4);
    EXPECT_EQ(Data_abstract::serializeToStr(nullptr), "DataNull\n");
    // A serializer is an object but not a data object.
    EXPECT_EQ(Data_abstract::serializeToStr(SimpleSerializer::factory()), "DataNull\n");
    EXPECT_EQ(Data_abstract::deserializeFromStr("DataNull\n"), nullptr);
    // Null is the right result here but also what a failure returns. The absence of level 1 lines,
    // where failures are logged, tells the two apart.
    for (const VtlTest::LogLine& line : capture.lines()) {
        EXPECT_GT(line.level, 1) << line.message;
    }
    // Always the one instance.
    EXPECT_EQ(DataNull::factory(), DataNull::factory());
}

TEST_F(Data, DataStringRoundTripsAnyBytes)
{
    // The explicit lengths matter for the text with a NUL: built from a plain literal, "a\0b"
    // would end after the first character.
    const std::vector<std::string> texts = {
        "",
        "plain",
        std::string("\x01\r\n", 3),
        std::string("a\0b", 3),
        "\r\n\r\n",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "it's \"quoted\"\t\\",
    };
    for (const std::string& text : texts) {
        IObjectPtr original = DataString::factoryFromString(text);
        std::string serialized = Data_abstract::serializeToStr(original);
        std::vector<std::string> lines = VtlTest::splitLines(serialized);
        // Two lines whatever the text holds: line breaks inside it must be escaped, or the reader
        // would take the rest of the text for another line. The empty text still gets its own,
        // empty line.
        ASSERT_EQ(lines.size(), 2u) << serialized;
        EXPECT_EQ(lines[0], "DataString");
        IObjectPtr copy = Data_abstract::deserializeFromStr(serialized);
        ASSERT_TRUE(copy) << serialized;
        // The pointers must differ first, or the value comparison below would only compare an
        // object with itself.
        EXPECT_NE(copy, original);
        EXPECT_TRUE(*copy == *original);
        EXPECT_EQ(std::dynamic_pointer_cast<DataString>(copy)->getString(), text);
    }
}

TEST_F(Data, EventWithPayloadRoundTrips)
{
    IObjectPtr payload = DataString::factoryFromString("it's\tok");
    IObjectPtr event = Event::factoryFromNamePayload("messageReceived", payload);
    std::string serialized = Data_abstract::serializeToStr(event);
    // Four lines: the event's type and name, then the payload's type and text. The quote and the
    // tab each become a backslash and a character, so the text stays on one line.
    EXPECT_EQ(serialized, "Event\nmessageReceived\nDataString\nit\\'s\\tok\n");
    IObjectPtr copy = Data_abstract::deserializeFromStr(serialized);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy == *event);
    auto copyEvent = std::dynamic_pointer_cast<Event>(copy);
    // The source and the listener flag are not among the written lines, so a rebuilt event starts
    // with their defaults.
    EXPECT_EQ(copyEvent->getEventSource(), nullptr);
    EXPECT_FALSE(copyEvent->wasRootListenerCalled());

    // An event within an event, and one without a payload.
    IObjectPtr outer = Event::factoryFromNamePayload("outer", event);
    IObjectPtr outerCopy = Data_abstract::deserializeFromStr(Data_abstract::serializeToStr(outer));
    ASSERT_TRUE(outerCopy);
    EXPECT_TRUE(*outerCopy == *outer);
    IObjectPtr bare = Event::factoryFromNamePayload("bare", nullptr);
    EXPECT_EQ(Data_abstract::serializeToStr(bare), "Event\nbare\nDataNull\n");
    // The DataNull line stands for the missing payload and comes back as a null pointer, not as a
    // DataNull object.
    IObjectPtr bareCopy = Data_abstract::deserializeFromStr("Event\nbare\nDataNull\n");
    ASSERT_TRUE(bareCopy);
    EXPECT_EQ(std::dynamic_pointer_cast<Event>(bareCopy)->getPayloadObj(), nullptr);
}

// Input cut short or malformed gives null, never a half-built object.
TEST_F(Data, TruncatedAndMalformedInputGivesNull)
{
    struct Case {
        const char* text;
        const char* message; // a message that must be logged
    };
    // The two common messages mark different cuts. With nothing left to read, atEnd fails, as
    // after "DataString\n"; with characters left but no closing newline, isStringAvailable fails,
    // as in "DataString". DataOM reports isStringAvailable even when nothing is left. The quoted
    // part of each message is the checked expression itself, so rewording such a check in the code
    // under test means changing the text here.
    const std::vector<Case> cases = {
        {"", "SANITY_CHECK failed: '! serializer->atEnd()' evaluates to false"},
        {"DataString", "SANITY_CHECK failed: 'serializer->isStringAvailable()' evaluates to false"},
        {"DataString\n", "SANITY_CHECK failed: '! serializer->atEnd()' evaluates to false"},
        {"DataString\ncut off", "SANITY_CHECK failed: 'serializer->isStringAvailable()' evaluates to false"},
        {"DataNull", "SANITY_CHECK failed: 'serializer->isStringAvailable()' evaluates to false"},
        {"Event\n", "SANITY_CHECK failed: '! serializer->atEnd()' evaluates to false"},
        {"Event\nname", "SANITY_CHECK failed: 'serializer->isStringAvailable()' evaluates to false"},
        {"Event\n\nDataNull\n", "SANITY_CHECK failed: '! fName.empty()' evaluates to false"},
        // A nested object's failure is logged where it is found, and once.
        {"Event\nname\n", "SANITY_CHECK failed: '! serializer->atEnd()' evaluates to false"},
        {"Event\nname\nDataString\n", "SANITY_CHECK failed: '! serializer->atEnd()' evaluates to false"},
        {"Event\nname\nDataString\ncut", "SANITY_CHECK failed: 'serializer->isStringAvailable()' evaluates to false"},
        {"Event\nname\nEvent\ninner\n", "SANITY_CHECK failed: '! serializer->atEnd()' evaluates to false"},
        {"Event\nname\nNoSuchType\n", "wrapped deserialization factory for NoSuchType is null"},
        {"DataOM\n", "SANITY_CHECK failed: 'serializer->isStringAvailable()' evaluates to false"},
        {"DataOM\nnull", "SANITY_CHECK failed: 'serializer->isStringAvailable()' evaluates to false"},
    };
    for (const Case& testCase : cases) {
        // A capture per case keeps a message logged for an earlier text from satisfying a later
        // one. Level 3 is needed for the null factory note.
        LogCapture capture(3);
        EXPECT_EQ(Data_abstract::deserializeFromStr(testCase.text), nullptr) << testCase.text;
        EXPECT_TRUE(capture.contains(testCase.message)) << testCase.text;
    }
    LogCapture capture(3);
    EXPECT_EQ(Data_abstract::deserializeFromStr("DataString\n"), nullptr);
    EXPECT_TRUE(capture.contains("cannot deserialize"));
    EXPECT_TRUE(capture.contains("no object"));
}

// A type name from outside chooses only among the classes made to be rebuilt from text.
// Peer text decides how deep objects nest: messages in a message's address slots, events in an
// event's payload. On a host thread's 512 KiB stack a deep text fails with one error, no crash.
TEST_F(Data, DeeplyNestedInputFailsOnceOnASmallStack)
{
    std::string messages;
    for (int i = 0; i < 1000; ++i) {
        messages += "Message\n";
    }
    std::string events;
    // At 8 bytes a level this makes 160000 bytes of text, so an unlimited recursive reader would
    // need 20000 nested calls.
    for (int i = 0; i < 20000; ++i) {
        events += "Event\nn\n";
    }
    std::string legalDepth;
    // Twenty events and the DataString inside them make 21 nested objects, below the limit of 32,
    // so this text must be rebuilt even on the small stack.
    for (int i = 0; i < 20; ++i) {
        legalDepth += "Event\nn\n";
    }
    legalDepth += "DataString\nx\n";
    struct Case {
        // Points at the strings built above, which must outlive the table.
        const std::string* text;
        bool rebuilt;
        const char* message;
    };
    // The nested messages fail on their type, before depth comes into play, because an address
    // slot does not accept a Message. The events are legal payloads, so only the depth limit stops
    // them.
    const std::vector<Case> cases = {
        {&messages, false, "unexpected type Message"},
        {&events, false, "objects nested deeper than 32"},
        {&legalDepth, true, nullptr},
    };
    for (const Case& testCase : cases) {
        LogCapture capture(1);
        IObjectPtr obj;
        // The result is handed out through the captured reference and read right after the call,
        // so the work on the small stack must have finished by the time runOnSmallStack returns.
        VtlTest::runOnSmallStack([&] { obj = Data_abstract::deserializeFromStr(*testCase.text); });
        EXPECT_EQ(obj != nullptr, testCase.rebuilt) << testCase.text->substr(0, 20);
        if (testCase.message) {
            EXPECT_TRUE(capture.contains(testCase.message));
            // The failure and at most "not at inputStream.eof()" for the text left over.
            EXPECT_LE(capture.lines().size(), 2u);
        }
    }
}

// A malformed object deep inside others is reported where it is found; the levels that pass the
// failure on add nothing, and the next rebuild starts with a clean slate.
TEST_F(Data, FailureInsideNestedObjectsIsLoggedOnce)
{
    std::string text;
    // Thirty events plus the DataString stay within the depth limit of 32, so the failure comes
    // from the missing content line and not from the nesting.
    for (int i = 0; i < 30; ++i) {
        text += "Event\nn\n";
    }
    text += "DataString\n";
    LogCapture capture(1);
    EXPECT_EQ(Data_abstract::deserializeFromStr(text), nullptr);
    EXPECT_EQ(capture.count("SANITY_CHECK failed: '! serializer->atEnd()' evaluates to false"), 1u);
    EXPECT_EQ(capture.count("cannot deserialize"), 1u);
    EXPECT_EQ(capture.count("no object"), 1u);
    // One line for the failed check, one for the object that could not be rebuilt and one from the
    // outermost call. If each level reported the failure again, there would be some thirty more.
    EXPECT_EQ(capture.lines().size(), 3u);
    // Without clearing, the lines of the first failure would satisfy the checks on the second,
    // which show that reporting is not still suppressed.
    capture.clear();
    EXPECT_EQ(Data_abstract::deserializeFromStr("DataString\n"), nullptr);
    EXPECT_TRUE(capture.contains("cannot deserialize"));
    EXPECT_TRUE(capture.contains("no object"));
}

TEST_F(Data, TypeNamesWithoutDeserializationFactoryGiveNull)
{
    for (const char* text : {"NoSuchType\ncontent\n", "SimpleSerializer\n", "InternalCoordinator\n"}) {
        LogCapture capture(3);
        // An unchanged count shows that no object of the named class was left behind, and that the
        // serializer used for reading is gone too.
        size_t objectCount = Object::getObjectCount();
        EXPECT_EQ(Data_abstract::deserializeFromStr(text), nullptr) << text;
        EXPECT_EQ(Object::getObjectCount(), objectCount) << text;
        std::string name = VtlTest::splitLines(text)[0];
        EXPECT_TRUE(capture.contains("wrapped deserialization factory for " + name + " is null")) << text;
    }
    // The content lines of a type that cannot be rebuilt stay unread.
    LogCapture leftOver(1);
    EXPECT_EQ(Data_abstract::deserializeFromStr("NoSuchType\ncontent\n"), nullptr);
    EXPECT_TRUE(leftOver.contains("not at inputStream.eof()"));
    // An ordinary factory is not enough: deserialization factories are registered separately, so
    // the class can now be created by name but still not rebuilt from text.
    ASSERT_TRUE(Object::registerFactory("InternalCoordinator", InternalCoordinator::factory));
    EXPECT_EQ(Data_abstract::deserializeFromStr("InternalCoordinator\n"), nullptr);
    // At the warning level the note is not written.
    LogCapture quiet(2);
    EXPECT_EQ(Data_abstract::deserializeFromStr("NoSuchType\n"), nullptr);
    EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(Data, TextLeftAfterTheObjectIsLoggedButDoesNotFail)
{
    LogCapture capture(1);
    // The object takes the lines "DataString" and "abc"; "extra" stays unread.
    IObjectPtr obj = Data_abstract::deserializeFromStr("DataString\nabc\nextra\n");
    ASSERT_TRUE(obj);
    EXPECT_EQ(std::dynamic_pointer_cast<DataString>(obj)->getString(), "abc");
    EXPECT_TRUE(capture.contains("not at inputStream.eof()"));
}

TEST_F(Data, FailedWriteGivesNoText)
{
    LogCapture capture(1);
    // An event without a name cannot be written: no part of it may come out.
    IObjectPtr unnamed = Event::factoryFromNamePayload("", DataString::factoryFromString("x"));
    // An empty result means failure. It cannot be confused with writing a null object, which gives
    // "DataNull\n".
    EXPECT_EQ(Data_abstract::serializeToStr(unnamed), "");
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! fName.empty()' evaluates to false"));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'serialized' evaluates to false"));
    // Nested in another event, the outer write fails too.
    IObjectPtr outer = Event::factoryFromNamePayload("outer", unnamed);
    EXPECT_EQ(Data_abstract::serializeToStr(outer), "");
}

TEST_F(Data, WithoutTheSerializerClassNothingIsWrittenOrRead)
{
    // The class stays deregistered when this test ends; the next test relies on SetUp to bring it
    // back.
    ASSERT_TRUE(SimpleSerializer::registerDeregisterClass(RegisterDeregister::DEREGISTER));
    LogCapture capture(1);
    EXPECT_EQ(Data_abstract::serializeToStr(DataString::factoryFromString("x")), "");
    EXPECT_EQ(Data_abstract::deserializeFromStr("DataString\nx\n"), nullptr);
    // One failure for the write and one for the read, since both directions get their serializer
    // from the default factory. The message quotes the assignment's source text, so it must follow
    // any change to that statement.
    EXPECT_EQ(capture.count("ASSIGN_TYPED failed: 'ISerializer serializer = "
                            "Serializer_abstract::defaultSerializerFactory();'"),
              2u);
}

TEST_F(Data, ObjectMadeOutsideItsFactoryIsNotWritten)
{
    // Only the registry hands out the owning pointer the content operation needs.
    IObjectPtr obj = DataString::factoryFromString("x");
    // The object leaves the registry but stays alive through obj. Writing looks it up again by its
    // ID, finds nothing and gives up.
    ASSERT_TRUE(obj->deregisterObject());
    LogCapture capture(1);
    EXPECT_EQ(Data_abstract::serializeToStr(obj), "");
    EXPECT_TRUE(capture.contains("ASSIGN_TYPED failed: 'Data_abstract data = "
                                 "Vtl::Object::getObjectFromID(shared_from_this()->getID());'"));
}

TEST_F(Data, DataStringValue)
{
    IObjectPtr first = DataString::factoryFromString("same");
    IObjectPtr second = DataString::factoryFromString("same");
    IObjectPtr other = DataString::factoryFromString("other");
    EXPECT_TRUE(*first == *second);
    EXPECT_FALSE(*first == *other);
    EXPECT_TRUE(*first != *other);
    // Comparing with an object of another type is allowed and simply gives false.
    EXPECT_FALSE(*first == *DataNull::factory());
    EXPECT_EQ(first->hash(), second->hash());
    // Differing hashes are not required of unequal objects in general; this holds for these two
    // texts.
    EXPECT_NE(first->hash(), other->hash());
    EXPECT_EQ(first->toString(), "DataString String = \"same\"");
    first->createGUID();
    EXPECT_EQ(first->toString(),
              "DataString[" + first->getGUID()->toString(GUIDStringFormat::UPPERCASE_DASHED) + "]) String = \"same\"");
}

TEST_F(Data, DataOMWithoutNode)
{
    IObjectPtr first = DataOM::factoryFromOMNode(nullptr);
    IObjectPtr second = DataOM::factoryFromOMNode(nullptr);
    EXPECT_EQ(Data_abstract::serializeToStr(first), "DataOM\nnull\n");
    EXPECT_TRUE(*first == *second);
    // Both objects carry the content line "null", so only their types keep them apart.
    EXPECT_FALSE(*first == *DataString::factoryFromString("null"));
    EXPECT_EQ(first->hash(), second->hash());
    EXPECT_NE(first->hash(), 0u);
    EXPECT_EQ(first->toString(), "DataOM OM = nullptr");
    // Without a node, stringify gives an empty string, while the serialized form needs the word
    // null to fill its line.
    EXPECT_EQ(std::dynamic_pointer_cast<DataOM>(first)->stringify(), "");
    EXPECT_EQ(std::dynamic_pointer_cast<DataOM>(first)->getOMNode(), nullptr);
}

// A data object equals its own copy through the wire form, whatever value it holds: two of them
// are equal when they carry the same data text (a NaN, held as the NaN value or in a Float, is
// one text and so one data, at any depth), and equal ones hash alike.
TEST_F(Data, DataOMEqualsItsOwnRoundTrip)
{
    // NaN does not equal itself as a number, so comparing values would make these objects differ
    // from their own copies. That is why equality goes by the data text.
    const std::string nanText = "[NaN, {\"a\":NaN}]";
    // The remaining entries strain the text form: a third has no finite decimal expansion, so the
    // digits written must read back to a value that writes the same digits, and the string needs
    // its quote and newline escaped.
    const struct {
        const char* name;
        IOMNodePtr node;
    } cases[] = {
        {"NaN", OMStored::nanFactory()},
        {"Float NaN", [] {
             OMStoredPtr node = OMStored::undefinedFactory();
             node->set((OMFloat)NAN);
             return IOMNodePtr(node);
         }()},
        {"NaN inside", DataOM::factoryFromJSONStr(nanText) ? std::dynamic_pointer_cast<DataOM>(
                                                                  DataOM::factoryFromJSONStr(nanText))
                                                                  ->getOMNode()
                                                            : nullptr},
        {"minus zero", OMStored::factory((OMFloat)-0.0)},
        {"a third", OMStored::factory(1.0 / 3.0)},
        {"text", OMStored::factory("q\"\n")},
        {"null", OMStored::nullFactory()},
        {"undefined", OMStored::undefinedFactory()},
        {"no node", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IObjectPtr data = DataOM::factoryFromOMNode(c.node);
        ASSERT_TRUE(data);
        IObjectPtr copy = Data_abstract::deserializeFromStr(Data_abstract::serializeToStr(data));
        ASSERT_TRUE(copy);
        EXPECT_TRUE(*copy == *data);
        // Equality is checked from both sides because each operand's own operator does the
        // comparing.
        EXPECT_TRUE(*data == *copy);
        EXPECT_EQ(copy->hash(), data->hash());
        // In an event's payload too.
        IObjectPtr event = Event::factoryFromNamePayload("messageReceived", data);
        // The event's equality must reach the payload by value, since the copy holds a different
        // DataOM object.
        IObjectPtr eventCopy = Data_abstract::deserializeFromStr(Data_abstract::serializeToStr(event));
        ASSERT_TRUE(eventCopy);
        EXPECT_TRUE(*eventCopy == *event);
    }
    // Other data stays other data.
    const struct {
        // Near misses that a loose comparison could merge: NaN and a number, arrays of different
        // length, the number 1 and the string "1", null and undefined, and objects differing only
        // in a key.
        const char* text;
        const char* otherText;
    } unequal[] = {
        {"NaN", "1"}, {"[NaN]", "[NaN, NaN]"}, {"{a: NaN}", "{a: 1}"}, {"1", "\"1\""}, {"null", "undefined"},
        {"{a: 1}", "{b: 1}"},
    };
    for (const auto& c : unequal) {
        SCOPED_TRACE(c.text);
        IObjectPtr data = DataOM::factoryFromJSONStr(c.text);
        IObjectPtr other = DataOM::factoryFromJSONStr(c.otherText);
        ASSERT_TRUE(data && other);
        EXPECT_FALSE(*data == *other);
    }
}

// A text that does not parse is logged by the parse, under the name callers know it by.
TEST_F(Data, DataOMFromTextThatDoesNotParse)
{
    LogCapture capture(1);
    // The text ends before the value of a. The return value is ignored here; only the log line is
    // under test.
    DataOM::factoryFromJSONStr("{a: ");
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'ParseTask::call(omNode, jsonString)' evaluates to false"));
}

TEST_F(Data, RegistrationByTypeName)
{
    LogCapture capture(1);
    // SetUp has registered the class already, so a second registration must be refused and leave
    // the first one in force.
    EXPECT_FALSE(DataString::registerDeregisterClass(RegisterDeregister::REGISTER));
    EXPECT_TRUE(capture.contains("duplicate typeName"));
    EXPECT_TRUE(DataString::registerDeregisterClass(RegisterDeregister::DEREGISTER));
    EXPECT_EQ(Data_abstract::deserializeFromStr("DataString\nx\n"), nullptr);
    EXPECT_FALSE(DataString::registerDeregisterClass(RegisterDeregister::DEREGISTER));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'Object::deregisterDeserializationFactory(TYPENAME)' evaluates to false"));
    // Registering again restores the state in which the test began, and the read below proves that
    // the factory is back.
    EXPECT_TRUE(DataString::registerDeregisterClass(RegisterDeregister::REGISTER));
    EXPECT_TRUE(Data_abstract::deserializeFromStr("DataString\nx\n"));
}

// The content operations refuse anything but a serializer, and a direction they do not know.
TEST_F(Data, ContentOperationsNeedASerializerAndADirection)
{
    const std::string notASerializer = "ASSIGN_TYPED failed: 'ISerializer serializer = serializerObj;'";
    IObjectPtr serializerObj = SimpleSerializer::factory();
    // A value that is neither SERIALIZE nor DESERIALIZE, to reach the branch for unknown
    // directions.
    const SerializeDeserialize unknown = static_cast<SerializeDeserialize>(2);
    struct Case {
        IObjectPtr obj;
        const char* unknownDirection; // nullptr: nothing to read or write, so any direction succeeds
    };
    const std::vector<Case> cases = {
        {DataNull::factory(), nullptr},
        {DataString::factoryFromString("x"), "no serializeDeserialize"},
        {DataOM::factoryFromOMNode(nullptr), "unexpected serializeDeserialize"},
        {Event::factoryFromNamePayload("e", nullptr), "no serializeDeserialize"},
    };
    for (const Case& testCase : cases) {
        auto data = std::dynamic_pointer_cast<IData>(testCase.obj);
        ASSERT_TRUE(data);
        const std::string& name = testCase.obj->typeName();
        for (SerializeDeserialize mode : {SerializeDeserialize::SERIALIZE, SerializeDeserialize::DESERIALIZE}) {
            LogCapture capture(1);
            // The data object is passed as its own serializer: a valid object of the wrong kind.
            // Even DataNull, which has no content to handle, must refuse it.
            EXPECT_FALSE(data->serializeDeserializeContent(mode, testCase.obj)) << name;
            EXPECT_TRUE(capture.contains(notASerializer)) << name;
        }
        LogCapture capture(1);
        EXPECT_FALSE(data->serialize(testCase.obj)) << name;
        EXPECT_TRUE(capture.contains(notASerializer)) << name;
        // The same capture goes on to the next check, so the refusal just logged is dropped first.
        capture.clear();
        // The expected result is true only for DataNull, whose table entry has no message; the
        // other three must fail.
        EXPECT_EQ(data->serializeDeserializeContent(unknown, serializerObj), testCase.unknownDirection == nullptr) << name;
        if (testCase.unknownDirection) {
            EXPECT_TRUE(capture.contains(testCase.unknownDirection)) << name;
        }
    }

    LogCapture capture(1);
    // Here the first argument is the data and the second the would-be serializer, so the data's
    // own refusal has to travel up through the static function.
    EXPECT_FALSE(Data_abstract::serialize(DataString::factoryFromString("x"), DataNull::factory()));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'adjustedData->serialize(serializerObj)' evaluates to false"));
    capture.clear();
    // Null alone would prove little, as reading a DataNull also gives null. The log line below
    // shows that the argument was refused.
    EXPECT_EQ(Data_abstract::factoryFromTypePrefixedSerialized(DataNull::factory()), nullptr);
    EXPECT_TRUE(capture.contains(notASerializer));
}
