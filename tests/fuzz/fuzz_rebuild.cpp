// Serialized objects and messages as peers write them into the pipes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "VtlData/VtlDataOM.h"
#include "VtlEvent/VtlEvent.h"

namespace {

// Whether every DataOM in the object, through the payloads of events nested in events, holds
// data only (see holdsOnlyData: code read from a DataOM's text does not round-trip).
bool holdsOnlyDataThroughout(const Vtl::ConstIObjectPtr& obj, int depth = 0)
{
    if (!obj || depth > 64) {
        return true;
    }
    if (auto dataOM = std::dynamic_pointer_cast<const Vtl::DataOM>(obj)) {
        return VtlFuzz::holdsOnlyData(dataOM->getOMNode());
    }
    if (auto event = std::dynamic_pointer_cast<const Vtl::IEvent>(obj)) {
        return holdsOnlyDataThroughout(event->getPayloadObj(), depth + 1);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Vtl::IObjectPtr obj = Vtl::Data_abstract::deserializeFromStr(text);
    if (obj) {
        // What was read writes back to a text that reads back as an equal object.
        const std::string written = Vtl::Data_abstract::serializeToStr(obj);
        Vtl::IObjectPtr again = Vtl::Data_abstract::deserializeFromStr(written);
        // Only data round-trips: every DataOM, also one in an event's payload, must hold data.
        auto dataOM = std::dynamic_pointer_cast<Vtl::DataOM>(obj);
        auto event = std::dynamic_pointer_cast<Vtl::IEvent>(obj);
        auto payloadOM = event ? std::dynamic_pointer_cast<const Vtl::DataOM>(event->getPayloadObj()) : nullptr;
        const bool isData = holdsOnlyDataThroughout(obj);
        if (isData && !again) {
            VtlFuzz::fail("a rebuilt object does not read back from its own serialized form");
        }
        // Data comes back as the same data, type included (a NaN is the same NaN, though it
        // equals no value); every other object compares equal.
        auto againOM = std::dynamic_pointer_cast<Vtl::DataOM>(again);
        auto againEvent = std::dynamic_pointer_cast<Vtl::IEvent>(again);
        auto againPayloadOM =
            againEvent ? std::dynamic_pointer_cast<const Vtl::DataOM>(againEvent->getPayloadObj()) : nullptr;
        if (isData && dataOM) {
            if (!againOM || !VtlFuzz::sameData(dataOM->getOMNode(), againOM->getOMNode())) {
                VtlFuzz::fail("data does not read back from its own serialized form as the same data");
            }
        } else if (isData && payloadOM) {
            if (!againPayloadOM || !VtlFuzz::sameData(payloadOM->getOMNode(), againPayloadOM->getOMNode()) ||
                Vtl::Data_abstract::serializeToStr(again) != written) {
                VtlFuzz::fail("an event's data does not read back from its own serialized form");
            }
        } else if (isData && !(*again == *obj)) {
            VtlFuzz::fail("a rebuilt object does not read back from its own serialized form");
        }
        if (auto message = std::dynamic_pointer_cast<Vtl::Message>(obj)) {
            Vtl::Message::logIPCMessage(message);
            auto coordinator = std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory());
            coordinator->registerSenderAddressObj(message->getSenderAddressObj());
        }
    }
    return 0;
}
