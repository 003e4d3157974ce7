#ifndef VTL_MESSAGING_SUPPORT_H
#define VTL_MESSAGING_SUPPORT_H

// Helpers of the messaging suites (serializer, data objects, events, addresses, messages).

#include <string>
#include <vector>

#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataOM.h"
#include "VtlData/VtlDataString.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlSerializer/VtlSimpleSerializer.h"

namespace VtlTest {

// Registers the classes that rebuild serialized objects, as the coordinator's start-up does.
inline void registerMessagingClasses()
{
    using Vtl::RegisterDeregister;
    Vtl::SimpleSerializer::registerDeregisterClass(RegisterDeregister::REGISTER);
    Vtl::DataNull::registerDeregisterClass(RegisterDeregister::REGISTER);
    Vtl::DataString::registerDeregisterClass(RegisterDeregister::REGISTER);
    Vtl::DataOM::registerDeregisterClass(RegisterDeregister::REGISTER);
    Vtl::Event::registerDeregisterClass(RegisterDeregister::REGISTER);
}

// The lines of a text that ends in a line feed; a last line without one is returned as well.
inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

} // namespace VtlTest

#endif
