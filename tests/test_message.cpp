/*
 * Checks how messages are built, written to line-based text, read back, compared and logged. The
 * fixture supplies a sender and a receiver address, and each case builds messages from them or
 * from literal serialized text, then inspects the result and the captured log lines. Refusals show
 * up as a null result or a false return, mostly paired with a logged check that names the failed
 * condition. The cases on the message log switch process-wide settings (log file, on or off) and
 * depend on the alias numbering that the process keeps, so they expect to start where no alias has
 * been given out yet.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlData/VtlDataString.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// Used both to build addresses and as literal lines in the expected serialized text, so a change
// here moves both sides together.
const std::string ALPHA = "net.vantrel.coordinator.alpha";
const std::string MAIN = "net.vantrel.coordinator.main";

// Gives each case a registered set of message classes, a coordinator, and two addresses with
// different texts. Both addresses are plain objects shared by the messages of a case.
class Messages : public ::testing::Test {
protected:
    // Registration has to come before any case reads serialized text: once the Message type is
    // deregistered, reading a message gives null. A failed assertion here makes the framework skip
    // the test body.
    void SetUp() override
    {
        VtlTest::registerMessagingClasses();
        VtlTest::registerLoopBackHostNames();
        ASSERT_TRUE(InternalCoordinator::factory());
        // The sender is a coordinator other than this process's, so that both addresses resolve
        // to themselves.
        sender = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(ALPHA, "");
        // The service is given without an instance index. It counts as index 0, so the address
        // equals one built with "net.vantrel.service.ping/0".
        receiver = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("net.vantrel.coordinator.beta",
                                                                           "net.vantrel.service.ping");
    }

    // The sender and receiver stay those of the fixture, so two messages built here differ at most
    // in operation code and payload.
    IObjectPtr message(OpCode opCode, const std::string& payload)
    {
        return Message::factoryFromSenderDestinationAddressOpCodePayloadStr(sender, receiver, opCode, payload);
    }

    // Gives null for a null object or one of another class, so callers assert the result, or
    // already know the type, before using it.
    static std::shared_ptr<Message> asMessage(const IObjectPtr& obj) { return std::dynamic_pointer_cast<Message>(obj); }

    IObjectPtr sender;
    IObjectPtr receiver;
};

} // namespace

TEST_F(Messages, SerializedLineByLineAndRebuilt)
{
    // From the coordinator alpha itself to the ping service of the coordinator main.
    IObjectPtr toMain = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(MAIN, "net.vantrel.service.ping");
    // The payload holds a quote and a tab on purpose: a raw control character could break the
    // one-field-per-line format, so the escaping has to be visible in the result.
    IObjectPtr original = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(sender, toMain, OpCode::PING,
                                                                                       "it's\tok");
    ASSERT_TRUE(original);
    std::string serialized = Data_abstract::serializeToStr(original);
    // One field per line, with nested objects written in place: the type name, three lines for the
    // sender (its index line is empty, as it addresses the coordinator itself), three for the
    // receiver with "/0" filled in, then the code and the escaped payload.
    const std::vector<std::string> expected = {
        "Message",
        "LocalUnresolvedAddress",
        ALPHA,
        "",
        "LocalUnresolvedAddress",
        MAIN,
        "net.vantrel.service.ping/0",
        "2",
        "it\\'s\\tok",
    };
    EXPECT_EQ(VtlTest::splitLines(serialized), expected);
    // The last field also ends in a line feed; a reader needs it, since text lacking just that
    // character is refused.
    EXPECT_EQ(serialized.back(), '\n');

    IObjectPtr copy = Data_abstract::deserializeFromStr(serialized);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy == *original);
    // Compared separately because message equality leaves the operation code out, so the
    // comparison above would pass with a wrong code.
    EXPECT_EQ(asMessage(copy)->getOpCode(), OpCode::PING);
    EXPECT_EQ(asMessage(copy)->getPayloadStr(), "it's\tok");
    EXPECT_TRUE(*asMessage(copy)->getSenderAddressObj() == *sender);

    // No receiver: "DataNull" in its place, and none after reading.
    auto noReceiver = asMessage(Data_abstract::deserializeFromStr(
        "Message\nLocalUnresolvedAddress\n" + ALPHA + "\n\nDataNull\n3\npong\n"));
    ASSERT_TRUE(noReceiver);
    EXPECT_EQ(noReceiver->getReceiverAddressObj(), nullptr);
    // Writing the rebuilt message gives the input text again, which shows that the empty index
    // line and the null receiver both survive the round trip.
    EXPECT_EQ(Data_abstract::serializeToStr(noReceiver),
              "Message\nLocalUnresolvedAddress\n" + ALPHA + "\n\nDataNull\n3\npong\n");
}

TEST_F(Messages, OperationCodeLines)
{
    // Null addresses are accepted when reading, unlike in the factory, which keeps the code line
    // the sole variable in these cases.
    const std::string head = "Message\nDataNull\nDataNull\n";
    struct Case {
        const char* line;
        bool rebuilt;
        int32_t opCode;
    };
    // An empty line reads as 0 and leading zeros are dropped, so "007" gives 7. Signs, spaces and
    // letters are refused. 2147483647 is the largest 32-bit value; 2147483648 has ten digits too
    // but is over the limit, and 4294967298 would become 2 if cut to 32 bits. The 23-digit number
    // already fails the length check of ten digits.
    const std::vector<Case> cases = {
        {"16", true, 16},  {"0", true, 0},     {"", true, 0},         {"99", true, 99},
        {"007", true, 7},  {"-1", false, 0},   {"1a", false, 0},      {"+2", false, 0},
        {" 2", false, 0},
        // Codes that would be written back changed (negative, or cut to 32 bits) are refused.
        {"2147483647", true, 2147483647},  {"2147483648", false, 0}, {"4294967298", false, 0},
        {"99999999999999999999999", false, 0},
    };
    for (const Case& testCase : cases) {
        // A fresh capture per case, so that a refusal logged for an earlier line can't satisfy the
        // check for this one.
        LogCapture capture(1);
        IObjectPtr obj = Data_abstract::deserializeFromStr(head + testCase.line + "\npayload\n");
        EXPECT_EQ(obj != nullptr, testCase.rebuilt) << testCase.line;
        if (obj) {
            EXPECT_EQ(static_cast<int32_t>(asMessage(obj)->getOpCode()), testCase.opCode) << testCase.line;
        }
        else {
            // Two conditions can refuse a line: it isn't numeric, or it is numeric but too long or
            // too large. Either message is accepted here.
            EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'Utils::isNumeric(opCodeStr)' evaluates to false") ||
                        capture.contains("significant.size() <= 10 && Utils::toOMInt(significant) <="))
                << testCase.line;
        }
    }
    LogCapture capture(1);
    EXPECT_EQ(Object::opCodeToString(OpCode::DATA_REPLY), "dataReply");
    EXPECT_EQ(Object::opCodeToString(static_cast<OpCode>(99)), "?");
    EXPECT_TRUE(capture.contains("unknown opCode"));
    // A negative code is written with its sign, and so cannot be read back.
    IObjectPtr negative = message(static_cast<OpCode>(-1), "x");
    std::string serialized = Data_abstract::serializeToStr(negative);
    // Index 7 is the code line: one line of type name and three for each of the two addresses come
    // before it.
    EXPECT_EQ(VtlTest::splitLines(serialized)[7], "-1");
    EXPECT_EQ(Data_abstract::deserializeFromStr(serialized), nullptr);
}

TEST_F(Messages, TruncatedAndMalformedMessagesGiveNull)
{
    // A complete message has nine lines. The assertion makes sure the loop below cuts a text of
    // the expected shape rather than an empty one, for which it would check nothing.
    const std::string full = Data_abstract::serializeToStr(message(OpCode::EVAL, "1+1"));
    ASSERT_EQ(VtlTest::splitLines(full).size(), 9u);
    // Every prefix that ends at a line feed, and every one cut inside a line, is refused.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        LogCapture capture(0);
        EXPECT_EQ(Data_abstract::deserializeFromStr(full.substr(0, cut)), nullptr) << full.substr(0, cut);
    }
    LogCapture capture(1);
    // The address slots take addresses only, refused before anything is built.
    EXPECT_EQ(Data_abstract::deserializeFromStr("Message\nDataString\nnot an address\nDataNull\n12\nx\n"), nullptr);
    EXPECT_TRUE(capture.contains("unexpected type DataString"));
    // A message nested in the sender slot is well formed in itself, so it is the slot's type check
    // that has to refuse it.
    EXPECT_EQ(Data_abstract::deserializeFromStr("Message\nDataNull\nMessage\nDataNull\nDataNull\n1\nx\n2\ny\n"), nullptr);
    EXPECT_TRUE(capture.contains("unexpected type Message"));
    // An unregistered type name and a type that is no address are refused too; for these two the
    // logged text is left open.
    EXPECT_EQ(Data_abstract::deserializeFromStr("Message\nNoSuchAddress\nx\nDataNull\n12\nx\n"), nullptr);
    EXPECT_EQ(Data_abstract::deserializeFromStr("Message\nInternalCoordinator\nDataNull\n12\nx\n"), nullptr);
}

TEST_F(Messages, EqualityIgnoresTheOperationCode)
{
    IObjectPtr ping = message(OpCode::PING, "same");
    // Messages that differ just in their code count as equal, while a different payload or
    // receiver makes them unequal.
    EXPECT_TRUE(*ping == *message(OpCode::EVAL, "same"));
    EXPECT_FALSE(*ping == *message(OpCode::PING, "other"));
    // Addresses are compared by content: these are new objects, and the receiver spells out the
    // "/0" that the fixture's receiver leaves implicit.
    IObjectPtr equalAddresses = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(ALPHA, ""),
        LocalUnresolvedAddress::factoryFromCoordinatorNameIndices("net.vantrel.coordinator.beta",
                                                                  "net.vantrel.service.ping/0"),
        OpCode::PING, "same");
    EXPECT_TRUE(*ping == *equalAddresses);
    IObjectPtr otherReceiver = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        sender, InternalAddress::factory(), OpCode::PING, "same");
    EXPECT_FALSE(*ping == *otherReceiver);
    EXPECT_FALSE(*ping == *DataString::factoryFromString("same"));

    auto changing = asMessage(message(OpCode::PING, "same"));
    LogCapture capture(1);
    // A null receiver can't be set afterwards, although a message read from text may have none.
    // The setter reports the refusal through its return value.
    EXPECT_FALSE(changing->setReceiverAddressObj(nullptr));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'newReceiverAddressObj' evaluates to false"));
    ASSERT_TRUE(changing->setReceiverAddressObj(InternalAddress::factory()));
    // Replacing the receiver takes effect on equality: the changed message now matches one that
    // was built with another internal address object from the start.
    EXPECT_TRUE(*changing == *otherReceiver);
}

TEST_F(Messages, SenderIsAnAddressOrAService)
{
    // A service may be passed in place of an address. The message then carries a resolved address
    // holding the service's GUID, not the service itself.
    auto service = VtlTest::sampleService("s");
    auto fromService = asMessage(Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        service, receiver, OpCode::PING, ""));
    ASSERT_TRUE(fromService);
    ConstIObjectPtr senderAddress = fromService->getSenderAddressObj();
    EXPECT_EQ(senderAddress->typeName(), "LocalResolvedAddress");
    EXPECT_EQ(std::dynamic_pointer_cast<const IGUIDAddress>(senderAddress)->getAddressedGUID(), service->getGUID());

    LogCapture capture(1);
    // A DataString is neither an address nor a service, so no sender address can be derived from
    // it and no message is built.
    EXPECT_EQ(Message::factoryFromSenderDestinationAddressOpCodePayloadStr(DataString::factoryFromString("x"),
                                                                          receiver, OpCode::PING, ""),
              nullptr);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'senderAddress' evaluates to false"));
    EXPECT_EQ(Message::factoryFromSenderDestinationAddressOpCodePayloadStr(sender, nullptr, OpCode::PING, ""), nullptr);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'destinationAddressObj' evaluates to false"));
    EXPECT_EQ(Message::factoryFromSenderDestinationAddressOpCodeOMNode(sender, receiver, OpCode::EVAL, nullptr),
              nullptr);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'messageNode' evaluates to false"));
    // A message with an empty payload can be built; it is the conversion to a value that refuses
    // it, before any parsing.
    EXPECT_EQ(asMessage(message(OpCode::EVAL, ""))->getAsOMNode(), nullptr);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! fPayload.empty()' evaluates to false"));
    // The map is left unclosed, so parsing fails. The returned value is ignored here; what counts
    // is the logged parse failure.
    asMessage(message(OpCode::EVAL, "{a: "))->getAsOMNode();
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'ParseTask::call(retVal, fPayload)' evaluates to false"));
}

TEST_F(Messages, NeedsToLaunchForOpCode)
{
    // Sweeps past both ends of the usual codes, so unknown values have to give false as well. Of
    // the launching codes, 2 is a ping and 12 an eval, while the ping reply, 3, launches nothing.
    for (int32_t value = -2; value <= 40; ++value) {
        bool launches = value == 2 || value == 12 || value == 13 || value == 15;
        EXPECT_EQ(Message::needsToLaunchForOpCode(static_cast<OpCode>(value)), launches) << value;
    }
    EXPECT_FALSE(Message::needsToLaunchForOpCode(static_cast<OpCode>(INT32_MIN)));
    EXPECT_FALSE(Message::needsToLaunchForOpCode(static_cast<OpCode>(INT32_MAX)));
}

TEST_F(Messages, IPCLogAliasesInOrder)
{
    VtlTest::TempDir dir;
    const std::string logPath = dir.file("ipc.log");
    // Path and switch are separate settings, and both are needed for an entry to reach the file.
    Message::setIPCMessagesLogFile(logPath);
    Message::setLogIPCMessages(true);
    const std::string senderText = sender->toString();
    const std::string receiverText = receiver->toString();

    Message::logIPCMessage(message(OpCode::PING, "say \"hi\""));
    std::vector<std::string> lines = VtlTest::splitLines(VtlTest::readFile(logPath));
    ASSERT_EQ(lines.size(), 11u) << VtlTest::readFile(logPath);
    // The first line is a time with exactly six decimals; the anchors rule out further text around
    // it.
    EXPECT_TRUE(::testing::internal::RE::PartialMatch(lines[0], "^[0-9]+\\.[0-9]{6}$")) << lines[0];
    EXPECT_EQ(lines[1], "Message:");
    EXPECT_EQ(lines[3], "    A1 = " + senderText);
    EXPECT_EQ(lines[4], "    A2 = " + receiverText);
    EXPECT_EQ(lines[5], "  opcode = ping(2)");
    EXPECT_EQ(lines[6], "  sender = A1");
    EXPECT_EQ(lines[7], "  receiver = A2");
    EXPECT_EQ(lines[8], "  payload = \"say \\\"hi\\\"\"");
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "");

    // The same addresses (other objects with the same text) keep their aliases.
    Message::logIPCMessage(Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(ALPHA, ""), receiver, OpCode::PING_REPLY, ""));
    lines = VtlTest::splitLines(VtlTest::readFile(logPath));
    // The second entry takes nine lines, not eleven, because known aliases aren't defined again:
    // 11 + 9 = 20. Its code line follows the three heading lines, at 11 + 3 = 14.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[14], "  opcode = ping_reply(3)");
    EXPECT_EQ(lines[15], "  sender = A1");
    EXPECT_EQ(lines[16], "  receiver = A2");

    // Only the user may read the log: it holds whole payloads.
    struct stat status;
    ASSERT_EQ(::stat(logPath.c_str(), &status), 0);
    // The mask drops the file type bits, leaving read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(Messages, IPCLogAliasesForAddressesThatResolveToOthers)
{
    VtlTest::TempDir dir;
    Message::setIPCMessagesLogFile(dir.file("ipc.log"));
    Message::setLogIPCMessages(true);
    // The internal address resolves to nothing here ("-"); a remote unresolved address on this
    // host resolves to a local unresolved address with another text.
    IObjectPtr internal = InternalAddress::factoryFromIndices("x/0");
    // Built from text: coordinator name, service index and host name, one per line.
    IObjectPtr remote = Data_abstract::deserializeFromStr("RemoteUnresolvedAddress\nnet.vantrel.coordinator.beta\n"
                                                          "s/0\nlocalhost\n");
    ASSERT_TRUE(remote);
    LogCapture quiet(0);
    Message::logIPCMessage(Message::factoryFromSenderDestinationAddressOpCodePayloadStr(internal, remote,
                                                                                       OpCode::EVAL, "1"));
    std::vector<std::string> lines = VtlTest::splitLines(VtlTest::readFile(dir.file("ipc.log")));
    ASSERT_GE(lines.size(), 7u);
    // An address whose resolved form has another text gets two definition lines under the same
    // alias, first the original and then the resolved one, so the two addresses fill indices 3 to
    // 6.
    EXPECT_EQ(lines[3], "    A1 = " + internal->toString());
    EXPECT_EQ(lines[4], "    A1 = -");
    EXPECT_EQ(lines[5], "    A2 = " + remote->toString());
    EXPECT_EQ(lines[6], "    A2 = LocalUnresolvedAddress Coordinator = net.vantrel.coordinator.beta Indices = s/0");
}

TEST_F(Messages, IPCLogWithoutAFileGoesToStandardError)
{
    VtlTest::TempDir dir;
    const std::string capturedPath = dir.file("stderr.txt");
    Message::setIPCMessagesLogFile("");
    Message::setLogIPCMessages(true);
    // Built before standard error is redirected, so that output from building it can't end up in
    // the captured file.
    IObjectPtr entry = message(OpCode::EVAL, "1+1");
    // Flushed first, so that text still buffered goes to the real standard error and not into the
    // captured file.
    std::fflush(stderr);
    // Keeps a second descriptor for the real standard error, which is needed to put it back after
    // the entry is written.
    int savedStdErr = ::dup(2);
    ASSERT_GE(savedStdErr, 0);
    int captured = ::open(capturedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(captured, 0);
    ::dup2(captured, 2);
    ::close(captured);
    Message::logIPCMessage(entry);
    // The entry has to leave the buffer while descriptor 2 still points at the file; flushed
    // later, it would go to the restored standard error.
    std::fflush(stderr);
    ::dup2(savedStdErr, 2);
    ::close(savedStdErr);

    const std::string written = VtlTest::readFile(capturedPath);
    EXPECT_NE(written.find("  opcode = eval(12)\n"), std::string::npos) << written;
    const std::string ending = "  payload = \"1+1\"\n\n\n";
    ASSERT_GE(written.size(), ending.size());
    EXPECT_EQ(written.substr(written.size() - ending.size()), ending) << "the entry, then one more line feed";
}

TEST_F(Messages, IPCLogOffOrUnwritable)
{
    VtlTest::TempDir dir;
    Message::setIPCMessagesLogFile(dir.file("ipc.log"));
    Message::setLogIPCMessages(false);
    Message::logIPCMessage(message(OpCode::PING, "x"));
    // With the log off, the file isn't even created.
    EXPECT_NE(::access(dir.file("ipc.log").c_str(), F_OK), 0);
    // No alias is made while the log is off (the process would keep it): the text stands in.
    const std::string entry = message(OpCode::PING, "x")->toString();
    EXPECT_EQ(entry.find("sender = A"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("    A1 = "), std::string::npos) << entry;
    Message::setLogIPCMessages(true);
    // Turning the text into a string is enough to hand out aliases once the log is on; no entry
    // has to be written for it.
    EXPECT_NE(message(OpCode::PING, "x")->toString().find("sender = A1"), std::string::npos);

    // The parent folders don't exist, so the file can't be opened. The entry is dropped without a
    // log line, and the caller isn't told.
    Message::setIPCMessagesLogFile(dir.file("missing/folder/ipc.log"));
    LogCapture capture(1);
    Message::logIPCMessage(message(OpCode::PING, "x"));
    EXPECT_TRUE(capture.lines().empty());
    Message::logIPCMessage(DataString::factoryFromString("x"));
    EXPECT_TRUE(capture.contains("ASSIGN_CONST_TYPED failed: 'IMessage ipcMessage = ipcMessageObj;'"));

    // Without a sender address the entry stops after the date.
    auto noSender = asMessage(Data_abstract::deserializeFromStr("Message\nDataNull\nDataNull\n2\nx\n"));
    ASSERT_TRUE(noSender);
    std::vector<std::string> lines = VtlTest::splitLines(noSender->toString());
    // Just the three heading lines are left, since the alias definitions need the sender first.
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_TRUE(capture.contains("ASSIGN_CONST_TYPED failed: 'IAddress senderAddress = fSenderAddressObj;'"));
    // Without a receiver address it stops after the sender's alias lines.
    capture.clear();
    // The gamma coordinator hasn't been used in this case before, so its alias is defined here:
    // three heading lines plus one definition make four. The alias number is left open.
    auto noReceiver = asMessage(Data_abstract::deserializeFromStr(
        "Message\nLocalUnresolvedAddress\nnet.vantrel.coordinator.gamma\n\nDataNull\n2\nx\n"));
    ASSERT_TRUE(noReceiver);
    lines = VtlTest::splitLines(noReceiver->toString());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].substr(0, 5), "    A");
    EXPECT_TRUE(capture.contains("ASSIGN_CONST_TYPED failed: 'IAddress receiverAddress = fReceiverAddressObj;'"));
}

TEST_F(Messages, Registration)
{
    LogCapture capture(1);
    // The fixture has already registered the class, and a second registration under the same type
    // name is refused.
    EXPECT_FALSE(Message::registerDeregisterClass(RegisterDeregister::REGISTER));
    EXPECT_TRUE(capture.contains(
        "SANITY_CHECK failed: 'Object::registerDeserializationFactory( TYPENAME, Message::factoryFromSerialized)' "
        "evaluates to false"));
    EXPECT_TRUE(Message::registerDeregisterClass(RegisterDeregister::DEREGISTER));
    EXPECT_EQ(Data_abstract::deserializeFromStr("Message\nDataNull\nDataNull\n2\nx\n"), nullptr);
    // The value 7 is cast in from outside the two named choices and has to be refused rather than
    // treated as either of them.
    EXPECT_FALSE(Message::registerDeregisterClass(static_cast<RegisterDeregister>(7)));
    EXPECT_TRUE(capture.contains("no registerDeregister"));
}

// A payload built from a value is the value's stringified text.
TEST_F(Messages, PayloadFromANodeIsItsStringifiedText)
{
    OMAccessor payload;
    // The keys are set in the order a, f, b but come out as a, b, f, and 1e-7 is written as 1e-07.
    // The expected text therefore doesn't depend on the order of these calls.
    payload.set("a", (OMInt)123);
    payload.set("f", 1e-7);
    payload.set("b", "x");
    std::shared_ptr<Message> built = asMessage(
        Message::factoryFromSenderDestinationAddressOpCodeOMNode(sender, receiver, OpCode::EVAL, payload.getOMNode()));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->getPayloadStr(), "{\"a\":123, \"b\":\"x\", \"f\":1e-07}");
    EXPECT_EQ(built->getOpCode(), OpCode::EVAL);
    // The receiver reads the payload back into an equal value.
    OMStoredPtr readBack = built->getAsOMNode();
    ASSERT_TRUE(readBack);
    EXPECT_EQ(readBack->getType(), OMType::Map);
    EXPECT_TRUE(OMAccessor(readBack) == payload);
    // Compared exactly, without a tolerance: the shortened text 1e-07 has to give back the same
    // double.
    EXPECT_EQ(OMAccessor(readBack).getAsNum("f"), 1e-7);
}
