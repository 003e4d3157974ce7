#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServiceOMSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlScriptErrors.h"
#include "VtlTask/VtlCallNodeAsFunctionForDataReplyTask.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlHandleDataRequestTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlRunRemoteScriptTask.h"
#include "VtlTask/VtlSendDataToRemoteTask.h"
#include "VtlUtils/VtlLimits.h"

using namespace Vtl;
using namespace VtlTest;

namespace {

// Delivers what the coordinator queues to its receivers in this process, as the coordinator's
// routing does, from the moment it is made.
class Router {
public:
    Router() : fNext(omCoordinator()->getMessageQueue().size()) {}
    // Runs the tasks and delivers what is queued until the condition holds (by the time limit; the
    // caller's own check of the condition then fails); the messages delivered.
    template <typename Condition>
    std::vector<ReadMessage> deliverUntil(Condition condition)
    {
        std::vector<ReadMessage> delivered;
        runTasksUntil([&] {
            while (fNext < omCoordinator()->getMessageQueue().size()) {
                ConstIObjectPtr messageObj = omCoordinator()->getMessageQueue()[fNext++];
                auto message = std::dynamic_pointer_cast<const IMessage>(messageObj);
                ConstIObjectPtr receiverObj = omCoordinator()->resolveAddress(message->getReceiverAddressObj());
                auto receiver = std::dynamic_pointer_cast<IReceiver>(std::const_pointer_cast<IObject>(receiverObj));
                EXPECT_TRUE(receiver);
                if (receiver) {
                    receiver->receiveMessage(messageObj);
                }
                delivered.push_back(readMessage(messageObj));
            }
            return condition();
        });
        return delivered;
    }
    // Only the next message, without running the tasks.
    bool deliverOne()
    {
        if (fNext >= omCoordinator()->getMessageQueue().size()) {
            return false;
        }
        ConstIObjectPtr messageObj = omCoordinator()->getMessageQueue()[fNext++];
        auto message = std::dynamic_pointer_cast<const IMessage>(messageObj);
        auto receiver = std::dynamic_pointer_cast<IReceiver>(
            std::const_pointer_cast<IObject>(omCoordinator()->resolveAddress(message->getReceiverAddressObj())));
        return receiver && receiver->receiveMessage(messageObj);
    }

private:
    size_t fNext;
};

} // namespace

// One counter numbers the remote scripts and the data requests; each request goes out from the
// coordinator in its task's first timeslice.
TEST(RemoteRequests, NumbersAndRequestMessages)
{
    auto coord = omCoordinator();
    QueueWatch watch;
    OMInt first = coord->getClientSequenceNr();
    TaskPtr eval1 = coord->runRemoteScript(nullptr, addressFromURL(sampleTestURL), "", "return 1", OpCode::EVAL, "",
                                           nullptr, -2, nullptr);
    TaskPtr eval2 = coord->runRemoteScript(nullptr, addressFromURL(sampleTestURL), "", "return 2", OpCode::EVAL, "",
                                           nullptr, -2, nullptr);
    TaskPtr data3 = coord->sendDataToRemote(nullptr, addressFromURL(sampleTestURL), "", "payload",
                                            OpCode::DATA_REQUEST, "cb", "", nullptr, -2, nullptr);
    ASSERT_TRUE(eval1 && eval2 && data3);
    EXPECT_EQ(std::dynamic_pointer_cast<RunRemoteScriptTask>(eval1)->getClientSequenceNumber(), first + 1);
    EXPECT_EQ(std::dynamic_pointer_cast<RunRemoteScriptTask>(eval2)->getClientSequenceNumber(), first + 2);
    EXPECT_EQ(std::dynamic_pointer_cast<SendDataToRemoteTask>(data3)->getClientSequenceNumber(), first + 3);
    // Without a callback function a data request waits for nothing.
    EXPECT_TRUE(coord->isWaitingForReply(first + 1));
    EXPECT_FALSE(coord->isWaitingForReply(first + 3));
    runTasksUntil([&] { return data3->getIsTaskCompleted(); });
    std::vector<ReadMessage> sent = watch.taken();
    ASSERT_EQ(sent.size(), 3u);
    for (const ReadMessage& message : sent) {
        EXPECT_EQ(InternalCoordinator::getCoordinatorKey(message.sender),
                  InternalCoordinator::getCoordinatorKey(coord->getAddressObj()));
    }
    const ReadMessage* dataRequest = nullptr;
    const ReadMessage* firstEval = nullptr;
    for (const ReadMessage& message : sent) {
        if (message.opCode == OpCode::DATA_REQUEST) {
            dataRequest = &message;
        } else if (message.opCode == OpCode::EVAL && message.map().getInt("clientSequenceNr") == first + 1) {
            firstEval = &message;
        }
    }
    ASSERT_TRUE(dataRequest && firstEval);
    EXPECT_EQ(dataRequest->map().getInt("clientSequenceNr"), first + 3);
    EXPECT_EQ(dataRequest->map().getAsString("data"), "payload");
    EXPECT_EQ(dataRequest->map().getAsString("callBackID"), "cb");
    EXPECT_EQ(firstEval->map().getAsString("script"), "return 1");
}

// A remote eval of "sample.test" in this process: the requesting task receives the result.
TEST(RemoteRequests, RemoteEvalReachesTheRequestingTask)
{
    LogCapture log(1);
    auto coord = omCoordinator();
    Router router;
    ProbeTaskPtr requester = ProbeTask::make();
    requester->setIsStayResident(true);
    Task::startTask(requester);
    TaskPtr task = coord->runRemoteScript(requester, addressFromURL(sampleTestURL), "", "return abc + \"!\"",
                                          OpCode::EVAL, "", nullptr, -2, nullptr);
    ASSERT_TRUE(task);
    // The waiting eval keeps its task, as the eval built-in does.
    task->setIsStayResident(true);
    OMInt number = std::dynamic_pointer_cast<RunRemoteScriptTask>(task)->getClientSequenceNumber();
    std::vector<ReadMessage> delivered = router.deliverUntil([&] { return !coord->isWaitingForReply(number); });
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].opCode, OpCode::EVAL_RESULT);
    EXPECT_EQ(delivered[1].map().getInt("clientSequenceNr"), number);
    runTasksUntil([&] { return task->getIsTaskCompleted(); });
    EXPECT_TRUE(task->getIsTaskCompleted());
    ASSERT_TRUE(task->getRetValNode());
    EXPECT_EQ(task->getRetValNode()->getAsString(), "sampleValue!");
    EXPECT_FALSE(coord->isWaitingForReply(number));
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;

    // With a callback function the result goes to the function.
    ScriptFunction callback("function(r) { box.got = r }");
    TaskPtr withCallback = coord->runRemoteScript(requester, addressFromURL(sampleTestURL), "", "return def",
                                                  OpCode::EVAL, "", callback.function, -2, callback.scope);
    router.deliverUntil([&] { return withCallback->getIsTaskCompleted(); });
    EXPECT_TRUE(withCallback->getIsTaskCompleted());
    EXPECT_EQ(callback.variable("got"), "a");
    requester->setIsStayResident(false);
}

// A data request reaches the function registered under its id with (sender URL, id, data); the
// answer sent from inside that function reaches the requester's function.
TEST(RemoteRequests, DataRequestAndReply)
{
    LogCapture log(1);
    auto coord = omCoordinator();
    Router router;
    ScriptFunction handler("function(url, id, data) { box.seen = url + \"|\" + id + \"|\" + data; return 1 }");
    ASSERT_TRUE(coord->setDataRequestCallBack(handler.scope, "cb1", handler.function, "handler.vql"));
    ScriptFunction requesterCallback("function(d) { box.reply = d }");
    TaskPtr request = askSampleTest(*coord, requesterCallback);
    ASSERT_TRUE(request);
    OMInt number = std::dynamic_pointer_cast<SendDataToRemoteTask>(request)->getClientSequenceNumber();
    EXPECT_TRUE(coord->isWaitingForReply(number));

    // The request goes out and reaches the service, which starts the call of the function.
    size_t queued = coord->getMessageQueue().size();
    runTasksUntil([&] { return coord->getMessageQueue().size() > queued; });
    ASSERT_TRUE(router.deliverOne());
    std::shared_ptr<CallNodeAsFunctionForDataReplyTask> call;
    for (const TaskPtr& task : ProbeTask::active()) {
        if (auto candidate = std::dynamic_pointer_cast<CallNodeAsFunctionForDataReplyTask>(task)) {
            call = candidate;
        }
    }
    ASSERT_TRUE(call);
    EXPECT_EQ(call->getClientSequenceNumber(), number);
    EXPECT_TRUE(std::dynamic_pointer_cast<HandleDataRequestTask>(call->getParentTask()));
    // What the sendData built-in does inside the function: answer to the sender URL.
    ProbeTaskPtr answer = ProbeTask::make();
    answer->body = [&](ProbeTask& self) {
        TaskPtr reply = coord->sendDataToRemote(self.self(), addressFromURL(call->getSenderURL()), "", "answer",
                                                OpCode::DATA_REPLY, "cb1", "", nullptr, -2, nullptr);
        EXPECT_TRUE(reply);
    };
    call->registerChildTask(answer);
    Task::startTask(answer);
    router.deliverUntil([&] { return request->getIsTaskCompleted(); });

    std::string coordinatorURL = std::dynamic_pointer_cast<IAddress>(coord->getAddressObj())->getAsURL();
    EXPECT_EQ(handler.variable("seen"), coordinatorURL + "|cb1|question");
    EXPECT_EQ(requesterCallback.variable("reply"), "answer");
    EXPECT_TRUE(request->getIsTaskCompleted());
    EXPECT_FALSE(coord->isWaitingForReply(number));
    // The call left the data-reply map as its result.
    ASSERT_TRUE(call->getRetValNode());
    EXPECT_EQ(OMAccessor(call->getRetValNode()).getInt("clientSequenceNr"), number);
    EXPECT_EQ(OMAccessor(call->getRetValNode()).getInt("data"), 1);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
}

// A function that returns its answer instead of sending it answers all the same; one that sends
// its answer answers once, with what it sent, whatever it returns.
TEST(RemoteRequests, ADataRequestIsAnsweredOnceBySentOrReturnedData)
{
    LogCapture log(1);
    auto coord = omCoordinator();
    Router router;
    struct Case {
        const char* handler;
        const char* reply;
    };
    const Case cases[] = {
        {"function(url, id, data) { return 'returned ' + data }", "returned question"},
        {"function(url, id, data) { sendData('sent ' + data); return 'returned ' + data }", "sent question"},
        {"function(url, id, data) { sendData('sent ' + data) }", "sent question"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler);
        ScriptFunction handler(c.handler);
        ASSERT_TRUE(coord->setDataRequestCallBack(handler.scope, "cb1", handler.function, ""));
        ScriptFunction requesterCallback("function(d) { box.reply = d }");
        TaskPtr request = askSampleTest(*coord, requesterCallback);
        ASSERT_TRUE(request);
        OMInt number = std::dynamic_pointer_cast<SendDataToRemoteTask>(request)->getClientSequenceNumber();
        // Until the request is answered and the call of the function has ended (whatever it queued
        // by then is delivered).
        auto isCallRunning = [] {
            for (const TaskPtr& task : ProbeTask::active()) {
                if (std::dynamic_pointer_cast<CallNodeAsFunctionForDataReplyTask>(task) && !task->getIsTaskCompleted()) {
                    return true;
                }
            }
            return false;
        };
        std::vector<ReadMessage> delivered =
            router.deliverUntil([&] { return request->getIsTaskCompleted() && !isCallRunning(); });
        size_t replies = 0;
        for (const ReadMessage& message : delivered) {
            if (message.opCode == OpCode::DATA_REPLY && message.map().getInt("clientSequenceNr") == number) {
                ++replies;
            }
        }
        EXPECT_EQ(replies, 1u);
        EXPECT_EQ(requesterCallback.variable("reply"), c.reply);
        EXPECT_FALSE(coord->isWaitingForReply(number));
    }
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
}

// A request that times out leaves no waiting entry; its late reply is dropped with a note.
TEST(RemoteRequests, TimedOutRequestDropsItsLateReply)
{
    LogCapture log(3);
    auto coord = omCoordinator();
    Router router;
    ScriptFunction callback("function(r) { box.got = r }");
    TaskPtr task = coord->runRemoteScript(nullptr, addressFromURL(sampleTestURL), "", "return abc", OpCode::EVAL, "",
                                          callback.function, 1000, callback.scope);
    OMInt number = std::dynamic_pointer_cast<RunRemoteScriptTask>(task)->getClientSequenceNumber();
    // The request goes out, but no reply comes before the timeout.
    runTasksUntil([&] { return task->getIsTaskCompleted(); });
    ASSERT_TRUE(task->getIsTaskCompleted());
    EXPECT_FALSE(coord->isWaitingForReply(number));
    std::vector<ReadMessage> delivered = router.deliverUntil([&] { return log.contains("late reply dropped"); });
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].map().getInt("clientSequenceNr"), number);
    EXPECT_TRUE(log.contains("late reply dropped"));
    EXPECT_FALSE(log.contains("unmatched clientSessionId"));
    EXPECT_EQ(callback.variable("got"), "");
    EXPECT_FALSE(task->getRetValNode() && task->getRetValNode()->getAsString() == "sampleValue");
}

// Replies are matched by number and sender: only the request's target may answer.
TEST(RemoteRequests, ReplyFromAnotherSenderIsNotMatched)
{
    LogCapture log(2);
    auto coord = omCoordinator();
    TaskPtr task = coord->runRemoteScript(nullptr, addressFromURL(sampleTestURL), "", "return abc", OpCode::EVAL, "",
                                          nullptr, -2, nullptr);
    task->setIsStayResident(true);
    OMInt number = std::dynamic_pointer_cast<RunRemoteScriptTask>(task)->getClientSequenceNumber();
    const std::string forged = "{\"clientSequenceNr\": " + std::to_string(number) + ", \"result\": \"forged\", \"success\": true}";
    for (const std::string& senderURL : {std::string("vtl:////default"), std::string("vtl://localhost/net.vantrel.coordinator.other/sample.test")}) {
        IObjectPtr reply = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
            addressFromURL(senderURL), coord->getAddressObj(), OpCode::EVAL_RESULT, forged);
        ASSERT_TRUE(coord->receiveMessage(reply));
        EXPECT_TRUE(coord->isWaitingForReply(number)) << senderURL;
    }
    EXPECT_EQ(log.count("not sent by the request's target"), 2u);
    // The target's own reply is taken.
    IObjectPtr reply = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        omService("sample.test")->getAddressObj(), coord->getAddressObj(), OpCode::EVAL_RESULT,
        "{\"clientSequenceNr\": " + std::to_string(number) + ", \"result\": \"real\", \"success\": true}");
    ASSERT_TRUE(coord->receiveMessage(reply));
    EXPECT_FALSE(coord->isWaitingForReply(number));
    EXPECT_EQ(task->getRetValNode()->getAsString(), "real");
}

// The target's script errors, the reply's member "scriptErrors", are raised for the requesting
// script: each line once, named after the target, its control characters escaped, at most one
// line of a refusal's length, and no more than this side keeps (the text is the peer's).
TEST(RemoteRequests, TheTargetsScriptErrorsAreRaisedForTheRequester)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_KEPT_SCRIPT_ERRORS, 3));
    auto coord = omCoordinator();
    IObjectPtr targetObj = addressFromURL(sampleTestURL);
    auto target = std::dynamic_pointer_cast<const IAddress>(targetObj);
    ASSERT_TRUE(target);
    TaskPtr task = coord->runRemoteScript(nullptr, targetObj, "", "return abc", OpCode::EVAL, "", nullptr, -2, nullptr);
    ASSERT_TRUE(task);
    task->setIsStayResident(true);
    // Where the requesting script's errors go: kept here, as for a request to the local endpoint.
    auto raised = std::make_shared<ScriptErrors>(nullptr);
    task->setScriptErrors(raised);
    const OMInt number = std::dynamic_pointer_cast<RunRemoteScriptTask>(task)->getClientSequenceNumber();
    const std::string longLine = "eval:3: " + std::string(600, 'x');
    OMStoredPtr payload = OMStored::mapFactory();
    OMAccessor accessor(payload);
    ASSERT_TRUE(accessor.set("clientSequenceNr", number));
    ASSERT_TRUE(accessor.set("result", "value"));
    ASSERT_TRUE(accessor.set("success", true));
    ASSERT_TRUE(accessor.set("scriptErrors", "eval:1: first\a\r\neval:2: second\n\n" + longLine +
                                                 "\neval:4: fourth\neval:5: fifth\n"));
    IObjectPtr reply = Message::factoryFromSenderDestinationAddressOpCodeOMNode(
        omService("sample.test"), coord->getAddressObj(), OpCode::EVAL_RESULT, payload);
    ASSERT_TRUE(coord->receiveMessage(reply));
    EXPECT_FALSE(coord->isWaitingForReply(number));
    ASSERT_TRUE(task->getRetValNode());
    EXPECT_EQ(task->getRetValNode()->getAsString(), "value");
    const std::string url = target->getAsURL();
    const std::vector<std::string> expected = {
        url + " says: eval:1: first\\x07\\r",
        url + " says: eval:2: second",
        (url + " says: " + longLine.substr(0, 512)).substr(0, 512),
    };
    EXPECT_EQ(raised->getLines(), expected);
    EXPECT_EQ(raised->getDroppedCount(), 1u) << "the fourth line is past the bound, the fifth is not raised";
    task->setIsStayResident(false);
    Limits::reset();
}

// A hostile target's text, in the reason of a refusal (the member "error") or in its script errors,
// reaches the requester's terminal and logs only escaped: no control of C0 or C1 acts there, and no
// line starts with what the target wrote, so none can pass for a line of the requester. The same
// whether the requesting script's errors are kept (for its own requester) or written out.
TEST(RemoteRequests, APeersTextArrivesEscapedAndMarkedAsThePeers)
{
    // The window retitled, the screen cleared, a line of the requester's own made up, a C1 CSI.
    const std::string hostile = "\x1B]0;owned\a\x1B[2J\rgood\nscript.vql:9: forged\xC2\x9B" "31m";
    const std::string first = "\\x1B]0;owned\\x07\\x1B[2J\\rgood";
    const std::string second = "script.vql:9: forged\\u009B31m";
    struct Case {
        const char* member;
        bool isKept;
    };
    for (const Case& c : {Case{"error", true}, Case{"error", false}, Case{"scriptErrors", true},
                          Case{"scriptErrors", false}}) {
        SCOPED_TRACE(std::string(c.member) + (c.isKept ? ", kept" : ", written out"));
        TempDir dir;
        ScriptErrorLog errorLog(dir.file("script-errors.log"));
        auto coord = omCoordinator();
        IObjectPtr targetObj = addressFromURL(sampleTestURL);
        const std::string url = std::dynamic_pointer_cast<const IAddress>(targetObj)->getAsURL();
        TaskPtr task =
            coord->runRemoteScript(nullptr, targetObj, "", "return abc", OpCode::EVAL, "", nullptr, -2, nullptr);
        ASSERT_TRUE(task);
        task->setIsStayResident(true);
        auto kept = std::make_shared<ScriptErrors>(nullptr);
        if (c.isKept) {
            task->setScriptErrors(kept);
        }
        const OMInt number = std::dynamic_pointer_cast<RunRemoteScriptTask>(task)->getClientSequenceNumber();
        OMStoredPtr payload = OMStored::mapFactory();
        OMAccessor accessor(payload);
        ASSERT_TRUE(accessor.set("clientSequenceNr", number));
        const bool isRefusal = std::string(c.member) == "error";
        ASSERT_TRUE(accessor.set("success", !isRefusal));
        if (!isRefusal) {
            ASSERT_TRUE(accessor.set("result", "value"));
        }
        ASSERT_TRUE(accessor.set(c.member, hostile));
        IObjectPtr reply = Message::factoryFromSenderDestinationAddressOpCodeOMNode(
            omService("sample.test"), coord->getAddressObj(), OpCode::EVAL_RESULT, payload);
        ASSERT_TRUE(coord->receiveMessage(reply));
        EXPECT_FALSE(coord->isWaitingForReply(number));
        // The refusal's reason is one line; script errors are lines, each marked.
        const std::vector<std::string> expected =
            isRefusal ? std::vector<std::string>{url + " says: " + first + "\\n" + second}
                      : std::vector<std::string>{url + " says: " + first, url + " says: " + second};
        if (c.isKept) {
            EXPECT_EQ(kept->getLines(), expected);
            EXPECT_EQ(errorLog.text(), "");
        } else {
            std::string written;
            for (const std::string& line : expected) {
                written += line + "\n";
            }
            EXPECT_EQ(errorLog.text(), written);
        }
        task->setIsStayResident(false);
    }
}

// Replies that nobody waits for: the number 0 and data sent without a callback function are
// quiet; a number never handed out is an error.
TEST(RemoteRequests, UnwaitedReplies)
{
    auto coord = omCoordinator();
    TaskPtr unwaited = coord->sendDataToRemote(nullptr, addressFromURL(sampleTestURL), "", "x", OpCode::DATA_REQUEST,
                                               "cb", "", nullptr, -2, nullptr);
    OMInt number = std::dynamic_pointer_cast<SendDataToRemoteTask>(unwaited)->getClientSequenceNumber();
    IObjectPtr target = omService("sample.test")->getAddressObj();
    auto reply = [&](OpCode opCode, const std::string& payload) {
        return coord->receiveMessage(
            Message::factoryFromSenderDestinationAddressOpCodePayloadStr(target, coord->getAddressObj(), opCode, payload));
    };
    {
        LogCapture log(4);
        EXPECT_TRUE(reply(OpCode::DATA_REPLY, "{\"clientSequenceNr\": " + std::to_string(number) + ", \"data\": 1}"));
        EXPECT_TRUE(reply(OpCode::EVAL_RESULT, "{\"success\": true, \"serviceSessionId\": \"x\", \"result\": 1}"));
        EXPECT_TRUE(reply(OpCode::DATA_REPLY, "{\"data\": 1}"));
        for (const LogLine& line : log.lines()) {
            EXPECT_LT(line.level, 0) << line.message;
        }
    }
    LogCapture log(1);
    EXPECT_TRUE(reply(OpCode::EVAL_RESULT, "{\"clientSequenceNr\": 99999, \"result\": 1}"));
    EXPECT_TRUE(log.contains("unmatched clientSessionId"));
}

// A data request the target refuses ends the request instead of leaving it to wait: unanswered
// (false), the target's one line naming the id and the sender, no internal check failing.
TEST(RemoteRequests, RefusedDataRequestEnds)
{
    LogCapture log(4);
    auto coord = omCoordinator();
    Router router;
    ScriptFunction callback("function(d) { box.reply = d }");
    TaskPtr request = coord->sendDataToRemote(nullptr, addressFromURL(sampleTestURL), "", "x", OpCode::DATA_REQUEST,
                                              "nobody", "", callback.function, -2, callback.scope);
    OMInt number = std::dynamic_pointer_cast<SendDataToRemoteTask>(request)->getClientSequenceNumber();
    router.deliverUntil([&] { return request->getIsTaskCompleted(); });
    EXPECT_TRUE(request->getIsTaskCompleted());
    EXPECT_FALSE(coord->isWaitingForReply(number));
    EXPECT_TRUE(std::dynamic_pointer_cast<SendDataToRemoteTask>(request)->getIsRefused());
    EXPECT_FALSE(request->getRetValBool());
    const std::string sender = std::dynamic_pointer_cast<const IAddress>(coord->getAddressObj())->getAsURL();
    EXPECT_TRUE(log.contains("request refused: data request for the unknown id \"nobody\" from " + sender));
    for (const LogLine& line : log.lines()) {
        EXPECT_EQ(line.message.find("SANITY_CHECK"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("EXPECTED"), std::string::npos) << line.message;
    }
    EXPECT_EQ(callback.variable("reply"), "");
}

// Registrations: a new function replaces the holder (which then ends), another value withdraws it.
TEST(RemoteRequests, DataRequestCallBackRegistration)
{
    auto coord = omCoordinator();
    ScriptFunction first("function(u, i, d) { return 1 }");
    ScriptFunction second("function(u, i, d) { return 2 }");
    {
        LogCapture log(1);
        EXPECT_FALSE(coord->setDataRequestCallBack(first.scope, "", first.function, ""));
        EXPECT_FALSE(coord->setDataRequestCallBack(first.scope, "id", nullptr, ""));
        EXPECT_TRUE(log.contains("'! callBackID.empty()'"));
        EXPECT_TRUE(log.contains("'callBackFunction'"));
    }
    ASSERT_TRUE(coord->setDataRequestCallBack(first.scope, "id", first.function, ""));
    IObjectPtr sender = coord->getAddressObj();
    TaskPtr firstCall = coord->handleDataRequest(sender, "id", "d", 0, 0, nullptr, nullptr);
    ASSERT_TRUE(firstCall);
    TaskPtr firstHolder = firstCall->getParentTask();
    ASSERT_TRUE(coord->setDataRequestCallBack(second.scope, "id", second.function, ""));
    runTasksUntil([&] { return firstHolder->getIsTaskCompleted(); });
    EXPECT_TRUE(firstHolder->getIsTaskCompleted());
    TaskPtr secondCall = coord->handleDataRequest(sender, "id", "d", 0, 0, nullptr, nullptr);
    ASSERT_TRUE(secondCall);
    runTasksUntil([&] { return secondCall->getIsTaskCompleted(); });
    // No number and no session: the reply map stays empty whatever the function gave.
    EXPECT_TRUE(OMAccessor(secondCall->getRetValNode()).getMapKeys().empty());

    EXPECT_TRUE(coord->hasDataRequestCallBack("id"));
    ASSERT_TRUE(coord->setDataRequestCallBack(second.scope, "id", OMStored::factory(true), ""));
    EXPECT_FALSE(coord->hasDataRequestCallBack("id"));
    EXPECT_FALSE(coord->handleDataRequest(sender, "id", "d", 0, 0, nullptr, nullptr));
}
