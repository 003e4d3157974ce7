// Serialized objects and messages as peers write them into the pipes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "VtlData/VtlDataOM.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Vtl::IObjectPtr obj = Vtl::Data_abstract::deserializeFromStr(text);
    if (obj) {
        // What was read writes back to a text that reads back as an equal object.
        const std::string written = Vtl::Data_abstract::serializeToStr(obj);
        Vtl::IObjectPtr again = Vtl::Data_abstract::deserializeFromStr(written);
        // Only data round-trips (see holdsOnlyData): code read from a DataOM's text does not.
        auto dataOM = std::dynamic_pointer_cast<Vtl::DataOM>(obj);
        const bool isData = !dataOM || VtlFuzz::holdsOnlyData(dataOM->getOMNode());
        if (isData && (!again || !(*again == *obj))) {
            VtlFuzz::fail("a rebuilt object does not read back from its own serialized form");
        }
        // Data comes back as the same data, type included.
        auto againOM = std::dynamic_pointer_cast<Vtl::DataOM>(again);
        if (dataOM && isData && (!againOM || !VtlFuzz::sameData(dataOM->getOMNode(), againOM->getOMNode()))) {
            VtlFuzz::fail("data does not read back from its own serialized form as the same data");
        }
        if (auto message = std::dynamic_pointer_cast<Vtl::Message>(obj)) {
            Vtl::Message::logIPCMessage(message);
            auto coordinator = std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory());
            coordinator->registerSenderAddressObj(message->getSenderAddressObj());
        }
    }
    return 0;
}
