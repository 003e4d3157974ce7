#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ServiceOMSupport.h"
#include "TestSupport.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlLimits.h"

using namespace Vtl;
using namespace VtlTest;

namespace {

// A client of the service: a sample service of this coordinator, with its own address.
IObjectPtr clientAddress(const std::string& name)
{
    return sampleService(name)->getAddressObj();
}

// The one reply the request gives, once the tasks have run.
ReadMessage replyTo(const std::shared_ptr<ServiceOM>& service, const IObjectPtr& sender, OpCode opCode,
                    const std::string& payload)
{
    QueueWatch watch;
    // A request that fails is answered too; whether it failed is for the log.
    sendRequest(service, sender, opCode, payload);
    std::vector<ReadMessage> replies;
    runTasksUntil([&] {
        for (ReadMessage& message : watch.taken()) {
            replies.push_back(message);
        }
        return !replies.empty();
    });
    EXPECT_EQ(replies.size(), 1u) << payload;
    if (replies.empty()) {
        return ReadMessage();
    }
    EXPECT_EQ(replies[0].opCode, OpCode::EVAL_RESULT);
    return replies[0];
}

GUID guidOf(const IObjectPtr& addressObj)
{
    auto address = std::dynamic_pointer_cast<const IGUIDAddress>(addressObj);
    return address ? address->getAddressedGUID() : nullptr;
}

} // namespace

TEST(ServiceOM, TheCoordinatorAttachesSampleTestAndDefault)
{
    auto sampleTest = omService("sample.test");
    auto defaultService = omService("default");
    ASSERT_TRUE(sampleTest);
    ASSERT_TRUE(defaultService);
    EXPECT_EQ(sampleTest->getServiceName(), "net.vantrel.service.objectmodel");
    EXPECT_EQ(sampleTest->typeName(), "ServiceOM");
    OMAccessor sampleScope(sampleTest->getScope());
    EXPECT_EQ(sampleScope.getAsString("abc"), "sampleValue");
    EXPECT_EQ(sampleScope.getAsString("def"), "a");
    EXPECT_TRUE(OMAccessor(defaultService->getScope()).getMapKeys().empty());
    // Each factory call makes another instance; the tree tells same-named ones apart by index.
    auto second = std::dynamic_pointer_cast<ServiceOM>(ServiceOM::factory());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getName(), "default");
    const IObject* first = omCoordinator()->getChildByNameIndex("default", 0).get();
    const IObject* other = omCoordinator()->getChildByNameIndex("default", 1).get();
    ASSERT_TRUE(first && other);
    EXPECT_NE(first, other);
    EXPECT_TRUE(first == static_cast<const IObject*>(second.get()) || other == static_cast<const IObject*>(second.get()));
}

// The whole exchange of a client with "sample.test".
TEST(ServiceOM, SessionExchangeWithSampleTest)
{
    LogCapture log(2);
    auto service = omService("sample.test");
    IObjectPtr client = clientAddress("client");
    // The client names its session in lower case without dashes; replies carry the dashed upper case.
    const std::string clientSession = "0123456789abcdef0123456789abcdef";
    const std::string clientSessionReply = "01234567-89AB-CDEF-0123-456789ABCDEF";

    ReadMessage opened = replyTo(service, client, OpCode::OPEN_SESSION,
                                 requestText({{"clientSessionId", jsonText(clientSession)}}));
    ASSERT_TRUE(opened.payload);
    EXPECT_TRUE(opened.map().getBool("success"));
    EXPECT_EQ(opened.map().getAsString("clientSessionId"), clientSessionReply);
    const std::string serviceSession = opened.map().getAsString("serviceSessionId");
    EXPECT_EQ(serviceSession.size(), 36u);
    // From the service's own address back to the client.
    EXPECT_EQ(guidOf(std::const_pointer_cast<IObject>(opened.sender)), guidOf(service->getAddressObj()));
    EXPECT_EQ(guidOf(std::const_pointer_cast<IObject>(opened.receiver)), guidOf(client));

    auto evalInSession = [&](int clientSequenceNr, const std::string& script) {
        return replyTo(service, client, OpCode::EVAL,
                       requestText({{"clientSessionId", jsonText(clientSession)},
                                    {"serviceSessionId", jsonText(serviceSession)},
                                    {"clientSequenceNr", std::to_string(clientSequenceNr)},
                                    {"script", jsonText(script)}}));
    };
    ReadMessage first = evalInSession(7, "return abc");
    ASSERT_TRUE(first.payload);
    EXPECT_EQ(first.map().getAsString("result"), "sampleValue");
    EXPECT_EQ(first.map().getInt("serviceSequenceNr"), 1);
    EXPECT_EQ(first.map().getInt("clientSequenceNr"), 7);
    EXPECT_EQ(first.map().getAsString("serviceSessionId"), serviceSession);
    EXPECT_EQ(first.map().getAsString("clientSessionId"), clientSessionReply);
    EXPECT_TRUE(first.map().getBool("success"));

    // A variable the service scope lacks lives in the session, for the session's later scripts.
    ReadMessage second = evalInSession(8, "sessionVar = 5; return abc");
    EXPECT_EQ(second.map().getInt("serviceSequenceNr"), 2);
    EXPECT_EQ(second.map().getInt("clientSequenceNr"), 8);
    EXPECT_EQ(evalInSession(9, "return sessionVar").map().getInt("result"), 5);
    EXPECT_FALSE(OMAccessor(service->getScope()).getOMNode("sessionVar") &&
                 service->getScope()->containsKey("sessionVar"));

    // Without a session: a scope of its own, no session members, no service number.
    ReadMessage alone = replyTo(service, client, OpCode::EVAL,
                                requestText({{"clientSequenceNr", "10"}, {"script", jsonText("return abc")}}));
    EXPECT_EQ(alone.map().getAsString("result"), "sampleValue");
    EXPECT_EQ(alone.map().getInt("clientSequenceNr"), 10);
    EXPECT_FALSE(alone.has("serviceSequenceNr"));
    EXPECT_FALSE(alone.has("serviceSessionId"));
    EXPECT_FALSE(alone.has("clientSessionId"));
    // The script itself as a String payload.
    EXPECT_EQ(replyTo(service, client, OpCode::EVAL, jsonText("return def")).map().getAsString("result"), "a");

    const std::string closeRequest =
        requestText({{"clientSessionId", jsonText(clientSession)}, {"serviceSessionId", jsonText(serviceSession)}});
    ReadMessage closed = replyTo(service, client, OpCode::CLOSE_SESSION, closeRequest);
    EXPECT_TRUE(closed.map().getBool("success"));
    EXPECT_EQ(closed.map().getAsString("clientSessionId"), clientSessionReply);
    ReadMessage closedAgain = replyTo(service, client, OpCode::CLOSE_SESSION, closeRequest);
    EXPECT_TRUE(closedAgain.has("success"));
    EXPECT_FALSE(closedAgain.map().getBool("success"));
    EXPECT_EQ(closedAgain.map().getAsString("clientSessionId"), clientSessionReply);

    // A reply sent to the service is no request: logged, nothing queued.
    QueueWatch watch;
    log.clear();
    EXPECT_TRUE(sendRequest(service, client, OpCode::EVAL_RESULT, requestText({{"success", "true"}})));
    runPasses(5);
    EXPECT_TRUE(watch.taken().empty());
    EXPECT_TRUE(log.contains("unhandled opcode"));
}

TEST(ServiceOM, SessionsAreApartAndWritesReachTheServiceScope)
{
    auto service = omService("sample.test");
    IObjectPtr client = clientAddress("client");
    std::string first = replyTo(service, client, OpCode::OPEN_SESSION, "{}").map().getAsString("serviceSessionId");
    std::string second = replyTo(service, client, OpCode::OPEN_SESSION, "{}").map().getAsString("serviceSessionId");
    EXPECT_NE(first, second);
    EXPECT_EQ(service->getSessionCount(), 2u);
    auto eval = [&](const std::string& session, const std::string& script) {
        return replyTo(service, client, OpCode::EVAL,
                       requestText({{"serviceSessionId", jsonText(session)}, {"script", jsonText(script)}}));
    };
    eval(first, "onlyFirst = 1; abc = 2");
    EXPECT_NE(eval(second, "return onlyFirst").map().getType("result"), OMType::Int);
    // abc exists in the service scope: relation 2 writes it there, for every client.
    EXPECT_EQ(eval(second, "return abc").map().getInt("result"), 2);
    EXPECT_EQ(OMAccessor(service->getScope()).getInt("abc"), 2);
}

// A session serves only the coordinator that opened it.
TEST(ServiceOM, SessionRefusedToAnotherSender)
{
    LogCapture log(2);
    auto service = omService("sample.test");
    IObjectPtr opener = clientAddress("opener");
    // Another coordinator on this machine.
    IObjectPtr intruder = addressFromURL("vtl://localhost/net.vantrel.coordinator.other/client");
    ASSERT_TRUE(intruder);
    std::string session = replyTo(service, opener, OpCode::OPEN_SESSION, "{}").map().getAsString("serviceSessionId");
    ASSERT_FALSE(session.empty());

    ReadMessage refused = replyTo(service, intruder, OpCode::EVAL,
                                  requestText({{"serviceSessionId", jsonText(session)},
                                               {"clientSequenceNr", "4"},
                                               {"script", jsonText("return abc")}}));
    EXPECT_FALSE(refused.map().getBool("success"));
    EXPECT_EQ(refused.map().getInt("clientSequenceNr"), 4);
    EXPECT_FALSE(refused.has("result"));
    EXPECT_TRUE(log.contains("session refused to a sender that did not open it"));
    ReadMessage notClosed = replyTo(service, intruder, OpCode::CLOSE_SESSION,
                                    requestText({{"serviceSessionId", jsonText(session)}}));
    EXPECT_FALSE(notClosed.map().getBool("success"));
    EXPECT_EQ(service->getSessionCount(), 1u);

    // The opener's session is untouched: its first evaluation still has number 1.
    ReadMessage own = replyTo(service, opener, OpCode::EVAL,
                              requestText({{"serviceSessionId", jsonText(session)}, {"script", jsonText("return abc")}}));
    EXPECT_TRUE(own.map().getBool("success"));
    EXPECT_EQ(own.map().getInt("serviceSequenceNr"), 1);
}

// Every request that is refused or fails is answered, so that no client waits for ever.
TEST(ServiceOM, RefusedAndFailedRequestsAnswerSuccessFalse)
{
    LogCapture log(1);
    auto service = omService("default");
    IObjectPtr client = clientAddress("client");
    VtlTest::TempDir dir;
    writeFile(dir.file("six.vql"), "return 6 * 7");
    const std::string unknownSession = GUIDClass::randomFactory()->toString();
    struct Case {
        OpCode opCode;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {OpCode::EVAL, requestText({{"clientSequenceNr", "3"}, {"script", jsonText("return (1 + ")}})},
        {OpCode::EVAL, requestText({{"clientSequenceNr", "3"}, {"serviceSessionId", jsonText(unknownSession)},
                                    {"script", jsonText("return 1")}})},
        {OpCode::EVAL_FILE, requestText({{"clientSequenceNr", "3"}, {"script", jsonText(dir.file("missing.vql"))}})},
        {OpCode::EVAL_FILE, std::string("{\"clientSequenceNr\": 3}")},
        {OpCode::EVAL, std::string("{\"clientSequenceNr\": 3}")},
        {OpCode::DATA_REQUEST, requestText({{"clientSequenceNr", "3"}, {"data", jsonText("x")}})},
        {OpCode::DATA_REQUEST, requestText({{"clientSequenceNr", "3"}, {"callBackID", jsonText("nobody")}})},
        {OpCode::DATA_REQUEST, requestText({{"clientSequenceNr", "3"}, {"serviceSessionId", jsonText(unknownSession)},
                                            {"callBackID", jsonText("nobody")}})},
    };
    for (const Case& c : cases) {
        ReadMessage reply = replyTo(service, client, c.opCode, c.payload);
        ASSERT_TRUE(reply.payload) << c.payload;
        EXPECT_TRUE(reply.has("success")) << c.payload;
        EXPECT_FALSE(reply.map().getBool("success")) << c.payload;
        EXPECT_EQ(reply.map().getInt("clientSequenceNr"), 3) << c.payload;
    }
    EXPECT_TRUE(log.contains("no callBackID"));
    // The file that exists is evaluated.
    ReadMessage fromFile = replyTo(service, client, OpCode::EVAL_FILE, jsonText(dir.file("six.vql")));
    EXPECT_TRUE(fromFile.map().getBool("success"));
    EXPECT_EQ(fromFile.map().getInt("result"), 42);
}

// A peer's evaluation runs on this process's thread for at most the configured time: one that would
// never end is stopped and answered with success false, and the service answers the next one.
TEST(ServiceOM, PeerEvaluationEndsAfterItsTimeBudget)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_PEER_EVAL_MILLISECONDS, 300));
    LogCapture log(2);
    auto service = omService("default");
    IObjectPtr client = clientAddress("client");
    QueueWatch watch;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendRequest(service, client, OpCode::EVAL,
                            requestText({{"clientSequenceNr", "9"}, {"script", jsonText("while (true) { }")}})));
    std::vector<ReadMessage> replies;
    // Well past the budget, so that only a budget that is not kept fails.
    const auto deadline = start + std::chrono::seconds(60);
    while (replies.empty() && std::chrono::steady_clock::now() < deadline) {
        OMInt budget = 10000;
        Task::runActiveTasks(budget);
        for (ReadMessage& message : watch.taken()) {
            replies.push_back(message);
        }
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(replies[0].opCode, OpCode::EVAL_RESULT);
    EXPECT_FALSE(replies[0].map().getBool("success"));
    EXPECT_EQ(replies[0].map().getInt("clientSequenceNr"), 9);
    // The requester is told why, not only handed an undefined value.
    EXPECT_EQ(replies[0].map().getAsString("error"),
              "the evaluation ended: peer evaluation time in milliseconds past its limit of 300");
    EXPECT_TRUE(log.contains("a peer's evaluation ended: peer evaluation time in milliseconds past its limit of 300"));
    ReadMessage next = replyTo(service, client, OpCode::EVAL, jsonText("return 6 * 7"));
    EXPECT_TRUE(next.map().getBool("success"));
    EXPECT_EQ(next.map().getInt("result"), 42);
}

// GUIDs made from text are limited while they are held, not for the process's life: one peer that
// sends more distinct session ids than the limit leaves another peer's session ids working, and
// the GUIDs its requests brought go with the requests.
TEST(ServiceOM, OnePeersFloodOfSessionIdsLeavesOtherPeersTheirs)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_TEXT_INTERNED_GUIDS, Limits::info(Limit::MAX_TEXT_INTERNED_GUIDS).minimum));
    auto service = omService("default");
    IObjectPtr flooder = clientAddress("flooder");
    IObjectPtr other = clientAddress("other");
    // One request first, so that what every request leaves (the senders learnt) is counted.
    EXPECT_TRUE(replyTo(service, flooder, OpCode::EVAL, jsonText("return 1")).map().getBool("success"));
    EXPECT_TRUE(replyTo(service, other, OpCode::EVAL, jsonText("return 1")).map().getBool("success"));
    const size_t textGUIDsBefore = GUIDClass::getTextInternedCount();
    const int64_t flood = Limits::get(Limit::MAX_TEXT_INTERNED_GUIDS) + 64;
    auto sessionIdText = [](uint64_t peer, int64_t i) {
        char text[40];
        std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(peer),
                      static_cast<unsigned long long>(i));
        return std::string(text);
    };
    // The form replies carry: upper case, dashed 8-4-4-4-12.
    auto dashedText = [](std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" + text.substr(16, 4) + "-" +
               text.substr(20);
    };
    for (int64_t i = 0; i < flood; ++i) {
        ReadMessage reply = replyTo(service, flooder, OpCode::EVAL,
                                    requestText({{"clientSessionId", jsonText(sessionIdText(0xf100d, i))},
                                                 {"clientSequenceNr", "1"},
                                                 {"script", jsonText("return 2")}}));
        ASSERT_TRUE(reply.map().getBool("success")) << i;
        ASSERT_EQ(reply.map().getAsString("clientSessionId"), dashedText(sessionIdText(0xf100d, i))) << i;
    }
    EXPECT_LE(GUIDClass::getTextInternedCount(), textGUIDsBefore) << "the flood's GUIDs went with its requests";
    // The other peer opens a session with an id of its own, works in it and closes it.
    const std::string otherSession = sessionIdText(0x07e4, 1);
    ReadMessage opened =
        replyTo(service, other, OpCode::OPEN_SESSION, requestText({{"clientSessionId", jsonText(otherSession)}}));
    ASSERT_TRUE(opened.map().getBool("success"));
    EXPECT_EQ(opened.map().getAsString("clientSessionId"), dashedText(otherSession));
    const std::string serviceSession = opened.map().getAsString("serviceSessionId");
    ReadMessage evaluated = replyTo(service, other, OpCode::EVAL,
                                    requestText({{"clientSessionId", jsonText(otherSession)},
                                                 {"serviceSessionId", jsonText(serviceSession)},
                                                 {"script", jsonText("return 6 * 7")}}));
    EXPECT_EQ(evaluated.map().getInt("result"), 42);
    ReadMessage closed = replyTo(service, other, OpCode::CLOSE_SESSION,
                                 requestText({{"clientSessionId", jsonText(otherSession)},
                                              {"serviceSessionId", jsonText(serviceSession)}}));
    EXPECT_TRUE(closed.map().getBool("success"));
    EXPECT_LE(GUIDClass::getTextInternedCount(), textGUIDsBefore);
    Limits::reset();
}

// Requests are read as data: code in a payload is refused, never evaluated.
TEST(ServiceOM, PayloadThatIsNotDataIsRefused)
{
    LogCapture log(2);
    auto service = omService("default");
    IObjectPtr client = clientAddress("client");
    for (const std::string& payload : {std::string("{\"script\": touched = 1}"), std::string("touched = 1"),
                                       std::string("{\"script\": \"return 1\", \"x\": [function() { touched = 1 }]}")}) {
        ReadMessage reply = replyTo(service, client, OpCode::EVAL, payload);
        EXPECT_FALSE(reply.map().getBool("success")) << payload;
    }
    EXPECT_FALSE(service->getScope()->containsKey("touched"));
    EXPECT_TRUE(log.contains("request payload is not data"));
    // Data of every kind is accepted.
    IOMNodePtr data = OMStored::undefinedFactory();
    ASSERT_TRUE(ParseTask::call(std::dynamic_pointer_cast<OMStored>(data),
                                "{\"a\": [1, 2.5, \"s\", null, true, {\"b\": -3}], \"c\": {}}"));
    EXPECT_TRUE(ServiceOM::isDataNode(data));
}

// evalScriptNode: expressions are evaluated in the scope, values are their own result.
TEST(ServiceOM, ParseScriptAndEvalScriptNode)
{
    auto service = omService("sample.test");
    OMScopePtr scope = InternalCoordinator::scopeFactory(service->getScope(), SCOPE_RELATION_READ_WRITE);
    IOMNodePtr script = service->parseScript("return abc + \"!\"");
    ASSERT_TRUE(script);
    IOMNodePtr result = service->evalScriptNode(script, scope);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->getAsString(), "sampleValue!");
    IOMNodePtr literal = service->parseScript("17");
    ASSERT_TRUE(literal);
    EXPECT_EQ(service->evalScriptNode(literal, scope), literal);
    EXPECT_FALSE(service->evalScriptNode(nullptr, scope));
    EXPECT_FALSE(service->evalScriptNode(literal, nullptr));
    LogCapture log(1);
    EXPECT_FALSE(service->parseScript("return (1 +"));
}
