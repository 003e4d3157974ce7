// The object-model service and the remote requests end to end in one started coordinator: every
// message goes through the coordinator's queue and routing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MessagingSupport.h"
#include "ServiceOMSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventListener.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlTask/VtlCallNodeAsFunctionForDataReplyTask.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlEvalThenSendMessageTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlRunRemoteScriptTask.h"
#include "VtlTask/VtlSendDataToRemoteTask.h"

using namespace Vtl;
using namespace VtlTest;

namespace {

// Every case starts a coordinator of its own, in a process and folders of its own.
const TempHome gHome;

std::shared_ptr<InternalCoordinator> startedCoordinator()
{
    static bool isStarted = false;
    if (!isStarted) {
        isStarted = true;
        const char* argv[] = {"Vantrel"};
        EXPECT_TRUE(InternalCoordinator::init(1, argv)) << InternalCoordinator::getInitFailureReason();
    }
    return VtlTest::coordinator();
}

// Runs the event loop until the test holds (checked before each pass) or the test's time is up.
template <typename Test>
bool runUntil(Test test)
{
    startedCoordinator()->runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds(), test);
    return test();
}

// Runs the event loop for a while, for what must not happen.
void runFor(OMInt microseconds)
{
    startedCoordinator()->runEventLoop(microseconds, [] { return false; });
}

// A client of the object-model service: a quiet service of this coordinator that keeps what it
// receives.
class ClientService : public virtual Service_abstract {
public:
    static std::shared_ptr<ClientService> make()
    {
        std::shared_ptr<ClientService> client(new ClientService(), ClientService::deleter);
        Object::registerObjectID(client);
        client->attachToParent(startedCoordinator());
        client->createGUID();
        return client;
    }
    static void deleter(ClientService* service) { Service_abstract::deleter(service); }
    bool receiveMessage(ConstIObjectPtr messageObj) override
    {
        received.push_back(readMessage(messageObj));
        return Service_abstract::receiveMessage(messageObj);
    }
    const std::string& getName() const override { return fName; }
    const std::string& getServiceName() const override { return fName; }
    const std::string& typeName() const override { return fName; }

    // Sends a request to the service at the URL and waits for the one reply.
    ReadMessage request(const std::string& url, OpCode opCode, const std::string& payload)
    {
        size_t before = received.size();
        IObjectPtr message =
            Message::factoryFromSenderDestinationAddressOpCodePayloadStr(getAddressObj(), addressFromURL(url), opCode, payload);
        EXPECT_TRUE(startedCoordinator()->queueMessage(message));
        EXPECT_TRUE(runUntil([&] { return received.size() > before; })) << payload;
        return received.size() > before ? received[before] : ReadMessage();
    }

    std::vector<ReadMessage> received;

private:
    ClientService() = default;
    std::string fName = "omclient";
};

} // namespace

TEST(RemoteRouting, SessionExchangeWithSampleTest)
{
    auto client = ClientService::make();
    LogCapture log(2);
    const std::string clientSession = GUIDClass::randomFactory()->toString(GUIDStringFormat::LOWERCASE);
    const std::string clientSessionReply = GUIDClass::factory(clientSession)->toString();

    ReadMessage opened = client->request(sampleTestURL, OpCode::OPEN_SESSION,
                                         requestText({{"clientSessionId", jsonText(clientSession)}}));
    ASSERT_EQ(opened.opCode, OpCode::EVAL_RESULT);
    EXPECT_TRUE(opened.map().getBool("success"));
    EXPECT_EQ(opened.map().getAsString("clientSessionId"), clientSessionReply);
    const std::string serviceSession = opened.map().getAsString("serviceSessionId");
    ASSERT_EQ(serviceSession.size(), 36u);

    auto eval = [&](int clientSequenceNr) {
        return client->request(sampleTestURL, OpCode::EVAL,
                               requestText({{"clientSessionId", jsonText(clientSession)},
                                            {"serviceSessionId", jsonText(serviceSession)},
                                            {"clientSequenceNr", std::to_string(clientSequenceNr)},
                                            {"script", jsonText("return abc")}}));
    };
    ReadMessage first = eval(7);
    EXPECT_EQ(first.map().getAsString("result"), "sampleValue");
    EXPECT_EQ(first.map().getInt("serviceSequenceNr"), 1);
    EXPECT_EQ(first.map().getInt("clientSequenceNr"), 7);
    EXPECT_EQ(first.map().getAsString("serviceSessionId"), serviceSession);
    EXPECT_EQ(first.map().getAsString("clientSessionId"), clientSessionReply);
    EXPECT_TRUE(first.map().getBool("success"));
    ReadMessage second = eval(8);
    EXPECT_EQ(second.map().getInt("serviceSequenceNr"), 2);
    EXPECT_EQ(second.map().getInt("clientSequenceNr"), 8);

    const std::string closeRequest = requestText(
        {{"clientSessionId", jsonText(clientSession)}, {"serviceSessionId", jsonText(serviceSession)}});
    EXPECT_TRUE(client->request(sampleTestURL, OpCode::CLOSE_SESSION, closeRequest).map().getBool("success"));
    ReadMessage closedAgain = client->request(sampleTestURL, OpCode::CLOSE_SESSION, closeRequest);
    EXPECT_TRUE(closedAgain.has("success"));
    EXPECT_FALSE(closedAgain.map().getBool("success"));

    // The three failures are answered through the routing as well.
    VtlTest::TempDir dir;
    for (const std::string& payload :
         {requestText({{"clientSequenceNr", "3"}, {"script", jsonText("return (")}}),
          requestText({{"clientSequenceNr", "3"}, {"serviceSessionId", jsonText(serviceSession)},
                       {"script", jsonText("return 1")}})}) {
        ReadMessage failed = client->request(sampleTestURL, OpCode::EVAL, payload);
        EXPECT_FALSE(failed.map().getBool("success")) << payload;
        EXPECT_EQ(failed.map().getInt("clientSequenceNr"), 3) << payload;
    }
    ReadMessage missing = client->request(sampleTestURL, OpCode::EVAL_FILE,
                                          requestText({{"clientSequenceNr", "3"}, {"script", jsonText(dir.file("none"))}}));
    EXPECT_FALSE(missing.map().getBool("success"));

    // A reply sent to the service: logged, and nothing comes back.
    size_t before = client->received.size();
    auto service = std::dynamic_pointer_cast<ServiceOM>(
        std::const_pointer_cast<IObject>(startedCoordinator()->getChildByNameIndex("sample.test", 0)));
    ASSERT_TRUE(service);
    size_t queued = startedCoordinator()->getMessageQueue().size();
    EXPECT_TRUE(service->receiveMessage(Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        client->getAddressObj(), service->getAddressObj(), OpCode::EVAL_RESULT, "{\"success\": true}")));
    EXPECT_EQ(startedCoordinator()->getMessageQueue().size(), queued);
    EXPECT_TRUE(log.contains("unhandled opcode"));
    runFor(300000);
    EXPECT_EQ(client->received.size(), before);
}

// A remote eval: the requesting task receives the result; with a callback the function does.
TEST(RemoteRouting, RemoteEvalReachesTheRequestingTask)
{
    auto coordinator = startedCoordinator();
    LogCapture log(1);
    ProbeTaskPtr requester = ProbeTask::make();
    requester->setIsStayResident(true);
    Task::startTask(requester);
    TaskPtr task = coordinator->runRemoteScript(requester, addressFromURL(sampleTestURL), "", "return abc",
                                                OpCode::EVAL, "", nullptr, -2, nullptr);
    ASSERT_TRUE(task);
    task->setIsStayResident(true);
    ASSERT_TRUE(runUntil([&] { return task->getIsTaskCompleted(); }));
    ASSERT_TRUE(task->getRetValNode());
    EXPECT_EQ(task->getRetValNode()->getAsString(), "sampleValue");

    ScriptFunction callback("function(r) { box.got = r }");
    TaskPtr withCallback = coordinator->runRemoteScript(requester, addressFromURL(sampleTestURL), "", "return def",
                                                        OpCode::EVAL, "", callback.function, -2, callback.scope);
    ASSERT_TRUE(runUntil([&] { return withCallback->getIsTaskCompleted(); }));
    EXPECT_EQ(callback.variable("got"), "a");
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
    requester->setIsStayResident(false);
}

// A data request reaches the function registered under its id with (sender URL, id, data); the
// answer sent from inside that function reaches the requester's function.
TEST(RemoteRouting, DataRequestAndReply)
{
    auto coordinator = startedCoordinator();
    LogCapture log(1);
    ScriptFunction handler("function(url, id, data) { box.seen = url + \"|\" + id + \"|\" + data; return 1 }");
    ASSERT_TRUE(coordinator->setDataRequestCallBack(handler.scope, "cb1", handler.function, ""));
    ScriptFunction requesterCallback("function(d) { box.reply = d }");
    TaskPtr request = askSampleTest(*coordinator, requesterCallback);
    ASSERT_TRUE(request);
    OMInt number = std::dynamic_pointer_cast<SendDataToRemoteTask>(request)->getClientSequenceNumber();

    // The call of the function, started when the request reached the service.
    std::shared_ptr<CallNodeAsFunctionForDataReplyTask> call;
    ASSERT_TRUE(runUntil([&] {
        for (const TaskPtr& task : ProbeTask::active()) {
            if (auto candidate = std::dynamic_pointer_cast<CallNodeAsFunctionForDataReplyTask>(task)) {
                call = candidate;
            }
        }
        return call != nullptr;
    }));
    EXPECT_EQ(call->getClientSequenceNumber(), number);
    // Inside the function, what the sendData built-in does: answer to the sender URL.
    ProbeTaskPtr answer = ProbeTask::make();
    answer->body = [&](ProbeTask& self) {
        EXPECT_TRUE(coordinator->sendDataToRemote(self.self(), addressFromURL(call->getSenderURL()), "", "answer",
                                                  OpCode::DATA_REPLY, "cb1", "", nullptr, -2, nullptr));
    };
    call->registerChildTask(answer);
    Task::startTask(answer);
    ASSERT_TRUE(runUntil([&] { return request->getIsTaskCompleted() && !requesterCallback.variable("reply").empty(); }));

    std::string coordinatorURL = std::dynamic_pointer_cast<IAddress>(coordinator->getAddressObj())->getAsURL();
    EXPECT_EQ(handler.variable("seen"), coordinatorURL + "|cb1|question");
    EXPECT_EQ(requesterCallback.variable("reply"), "answer");
    EXPECT_FALSE(coordinator->isWaitingForReply(number));
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
}

// A request that times out leaves no waiting entry, and its late reply is dropped with a note.
TEST(RemoteRouting, TimedOutRequestDropsItsLateReply)
{
    auto coordinator = startedCoordinator();
    LogCapture log(3);
    ScriptFunction callback("function(r) { box.got = r }");
    // The evaluation yields for longer than the request waits: its reply comes late by
    // construction, however the passes fall.
    TaskPtr task = coordinator->runRemoteScript(nullptr, addressFromURL(sampleTestURL), "", "yield(2000)\nreturn abc",
                                                OpCode::EVAL, "", callback.function, 500000, callback.scope);
    OMInt number = std::dynamic_pointer_cast<RunRemoteScriptTask>(task)->getClientSequenceNumber();
    // The request has reached the service; its evaluation has not ended yet.
    ASSERT_TRUE(runUntil([&] {
        for (const TaskPtr& active : ProbeTask::active()) {
            if (std::dynamic_pointer_cast<EvalThenSendMessageTask>(active)) {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(runUntil([&] { return task->getIsTaskCompleted(); }));
    EXPECT_FALSE(coordinator->isWaitingForReply(number));
    ASSERT_TRUE(runUntil([&] { return log.contains("late reply dropped"); })) << [&] {
        std::string text;
        for (const LogLine& line : log.lines()) {
            text += line.message + "\n";
        }
        return text;
    }();
    runFor(300000);
    EXPECT_FALSE(log.contains("unmatched clientSessionId"));
    EXPECT_EQ(callback.variable("got"), "");
}
