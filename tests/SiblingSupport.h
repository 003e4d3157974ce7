#ifndef VTL_SIBLING_SUPPORT_H
#define VTL_SIBLING_SUPPORT_H

// Helpers of the suites and benchmarks in which this process is a coordinator that talks to
// `Vantrel` processes through their pipes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlService/VtlService_abstract.h"

namespace VtlTest {

struct ReceivedMessage {
    Vtl::OpCode opCode;
    std::string payload;
    std::string senderURL;
};

// A service of this process's coordinator that keeps every message it receives, in order.
class RecorderService : public virtual Vtl::Service_abstract {
public:
    static std::shared_ptr<RecorderService> make(const std::string& name)
    {
        std::shared_ptr<RecorderService> recorder(new RecorderService(name), RecorderService::deleter);
        Vtl::Object::registerObjectID(recorder);
        recorder->attachToParent(Vtl::InternalCoordinator::factory());
        // Replies find it by its GUID.
        recorder->createGUID();
        return recorder;
    }
    static void deleter(RecorderService* service) { Vtl::Service_abstract::deleter(service); }

    bool receiveMessage(Vtl::ConstIObjectPtr messageObj) override
    {
        auto message = std::dynamic_pointer_cast<const Vtl::IMessage>(messageObj);
        if (!message) {
            return false;
        }
        auto sender = std::dynamic_pointer_cast<const Vtl::IAddress>(message->getSenderAddressObj());
        received.push_back({message->getOpCode(), message->getPayloadStr(), sender ? sender->getAsURL() : ""});
        return true;
    }
    const std::string& getName() const override { return fName; }
    const std::string& getServiceName() const override
    {
        static const std::string serviceName = "net.vantrel.service.test.recorder";
        return serviceName;
    }
    const std::string& typeName() const override
    {
        static const std::string typeName = "RecorderService";
        return typeName;
    }

    // Queues a message from this service to a service of a coordinator ("" indices: the coordinator).
    bool send(const std::string& coordinatorName, const std::string& indices, Vtl::OpCode opCode,
              const std::string& payload)
    {
        Vtl::IObjectPtr receiver = Vtl::LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(coordinatorName, indices);
        Vtl::IObjectPtr message = Vtl::Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
            shared_from_this(), receiver, opCode, payload);
        auto coordinator = std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory());
        return message && coordinator && coordinator->queueMessage(message);
    }

    size_t count(Vtl::OpCode opCode) const
    {
        size_t n = 0;
        for (const ReceivedMessage& message : received) {
            n += message.opCode == opCode ? 1 : 0;
        }
        return n;
    }

    std::vector<ReceivedMessage> received;

private:
    explicit RecorderService(const std::string& name) : fName(name) {}
    std::string fName;
};

// Runs the coordinator's event loop until the condition holds; false when it does not in time.
inline bool runEventLoopUntil(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        Vtl::InternalCoordinator::runEventLoop(2000);
    }
    return true;
}

} // namespace VtlTest

#endif
