#ifndef VTL_SERVICE_OM_SUPPORT_H
#define VTL_SERVICE_OM_SUPPORT_H

// Helpers of the object-model service and remote-request suites: the coordinator with its two
// object-model services, clients that send requests, and the replies read back as maps.

#include <chrono>
#include <memory>
#include <string>
#include <initializer_list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlService/VtlServiceOM.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"

namespace VtlTest {

// The coordinator (made as its start-up makes it, without the process files), listening for the
// replies that come back to it.
inline std::shared_ptr<Vtl::InternalCoordinator> omCoordinator()
{
    static bool isPrepared = false;
    if (!isPrepared) {
        isPrepared = true;
        registerLoopBackHostNames();
        registerMessagingClasses();
        auto coordinator = std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory());
        coordinator->attachDetachEventHandler(Vtl::AttachDetach::ATTACH, "messageReceived", "scriptResults",
                                              coordinator);
    }
    return std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory());
}

inline std::shared_ptr<Vtl::ServiceOM> omService(const std::string& name)
{
    return std::dynamic_pointer_cast<Vtl::ServiceOM>(
        std::const_pointer_cast<Vtl::IObject>(omCoordinator()->getChildByNameIndex(name, 0)));
}

inline Vtl::IObjectPtr addressFromURL(const std::string& url)
{
    std::string tail;
    return Vtl::Address_abstract::factoryFromURL(url, tail);
}

// A reply (or request) read back: its operation code, addresses and payload map.
struct ReadMessage {
    Vtl::OpCode opCode = Vtl::OpCode::NONE;
    Vtl::ConstIObjectPtr sender;
    Vtl::ConstIObjectPtr receiver;
    Vtl::OMStoredPtr payload;
    Vtl::OMAccessor map() const { return Vtl::OMAccessor(payload); }
    bool has(const std::string& key) const { return payload && payload->containsKey(key); }
};

inline ReadMessage readMessage(const Vtl::ConstIObjectPtr& messageObj)
{
    ReadMessage read;
    auto message = std::dynamic_pointer_cast<const Vtl::IMessage>(messageObj);
    if (message) {
        read.opCode = message->getOpCode();
        read.sender = message->getSenderAddressObj();
        read.receiver = message->getReceiverAddressObj();
        read.payload = message->getAsOMNode();
    }
    return read;
}

// The messages queued on the coordinator since a mark.
class QueueWatch {
public:
    QueueWatch() : fMark(omCoordinator()->getMessageQueue().size()) {}
    std::vector<ReadMessage> taken()
    {
        const auto& queue = omCoordinator()->getMessageQueue();
        std::vector<ReadMessage> messages;
        for (size_t i = fMark; i < queue.size(); ++i) {
            messages.push_back(readMessage(queue[i]));
        }
        fMark = queue.size();
        return messages;
    }

private:
    size_t fMark;
};

// Scheduler passes until the test holds or the time limit has passed.
template <typename Test>
bool runTasksUntil(Test test, std::chrono::milliseconds limit = std::chrono::milliseconds(30000))
{
    auto pass = [] {
        Vtl::OMInt budget = 10000;
        Vtl::Task::runActiveTasks(budget);
    };
    return repeatUntil(test, pass, limit);
}

// A few scheduler passes, for what is done within them whatever the build's speed.
inline void runPasses(int passes)
{
    for (int i = 0; i < passes; ++i) {
        Vtl::OMInt budget = 10000;
        Vtl::Task::runActiveTasks(budget);
    }
}

// A request payload as JSON text.
inline std::string requestText(std::initializer_list<std::pair<std::string, std::string>> members)
{
    std::string text = "{";
    for (const auto& [key, value] : members) {
        text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
    }
    return text + "}";
}

inline std::string jsonText(const std::string& text)
{
    return "\"" + text + "\"";
}

// A message from the sender address to the service.
inline bool sendRequest(const std::shared_ptr<Vtl::ServiceOM>& service, const Vtl::IObjectPtr& senderAddress,
                        Vtl::OpCode opCode, const std::string& payloadText)
{
    Vtl::IObjectPtr message = Vtl::Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        senderAddress, service->getAddressObj(), opCode, payloadText);
    return message && service->receiveMessage(message);
}

// A script function value made in a scope of its own, whose map "box" the function writes into
// (its own assignments stay local to each call).
struct ScriptFunction {
    explicit ScriptFunction(const std::string& text) : scope(Vtl::InternalCoordinator::scopeFactory())
    {
        Vtl::OMStoredPtr script = Vtl::OMStored::undefinedFactory();
        EXPECT_TRUE(Vtl::ParseTask::call(script, "box = {}; return " + text));
        function = std::dynamic_pointer_cast<Vtl::OMStored>(
            Vtl::EvalTask::call(script, scope, Vtl::HandleReturnValue::UNWRAP));
        EXPECT_TRUE(function && function->getType() == Vtl::OMType::Function);
    }
    std::string variable(const std::string& name) const
    {
        return Vtl::OMAccessor(Vtl::OMAccessor(scope).getOMNode("box")).getAsString(name);
    }
    Vtl::OMScopePtr scope;
    Vtl::OMStoredPtr function;
};

// The address of the sample service of the coordinator.
inline const std::string sampleTestURL = "vtl:////sample.test";

// A data request "question" to the sample service for the data-request function cb1, whose
// reply goes to the requester's callback.
inline Vtl::TaskPtr askSampleTest(Vtl::InternalCoordinator& coordinator, const ScriptFunction& requesterCallback)
{
    return coordinator.sendDataToRemote(nullptr, addressFromURL(sampleTestURL), "", "question",
                                        Vtl::OpCode::DATA_REQUEST, "cb1", "", requesterCallback.function, -2,
                                        requesterCallback.scope);
}

} // namespace VtlTest

#endif
