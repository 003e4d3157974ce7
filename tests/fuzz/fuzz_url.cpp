// vtl:// URLs as scripts and peers give them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    const std::string url(reinterpret_cast<const char*>(data), size);
    std::string tail;
    Vtl::IObjectPtr address = Vtl::Address_abstract::factoryFromURL(url, tail);
    if (!address) {
        return 0;
    }
    // One rule both ways: what the parser accepts prints back to an equal address, and its
    // serialized form reads back too.
    const std::string printed = std::dynamic_pointer_cast<Vtl::IAddress>(address)->getAsURL();
    std::string printedTail;
    Vtl::IObjectPtr again = Vtl::Address_abstract::factoryFromURL(printed, printedTail);
    if (!again || !(*again == *address)) {
        VtlFuzz::fail("a parsed URL does not print back to an equal address");
    }
    Vtl::IObjectPtr copy = Vtl::Data_abstract::deserializeFromStr(Vtl::Data_abstract::serializeToStr(address));
    if (!copy || !(*copy == *address)) {
        VtlFuzz::fail("a parsed address does not read back from its serialized form");
    }
    return 0;
}
