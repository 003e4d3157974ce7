#ifndef VTL_MESSAGING_SUPPORT_H
#define VTL_MESSAGING_SUPPORT_H

// Helpers of the messaging suites (serializer, data objects, events, addresses, messages).

#include <string>
#include <vector>

#include "VtlAddress/VtlInternalAddress.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataOM.h"
#include "VtlData/VtlDataString.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventSource.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlSerializer/VtlSimpleSerializer.h"
#include "VtlService/VtlServiceSampleForTests.h"
#include "VtlService/VtlService_abstract.h"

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
    Vtl::Message::registerDeregisterClass(RegisterDeregister::REGISTER);
    Vtl::InternalAddress::registerDeregisterClass(RegisterDeregister::REGISTER);
    Vtl::LocalUnresolvedAddress::registerDeregisterClass(RegisterDeregister::REGISTER);
    Vtl::LocalResolvedAddress::registerDeregisterClass(RegisterDeregister::REGISTER);
    Vtl::RemoteUnresolvedAddress::registerDeregisterClass(RegisterDeregister::REGISTER);
    Vtl::RemoteResolvedAddress::registerDeregisterClass(RegisterDeregister::REGISTER);
}

// This process's coordinator (made when there is none yet).
inline std::shared_ptr<Vtl::InternalCoordinator> coordinator()
{
    return std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory());
}

// The loop-back names that the coordinator's start-up registers as local host names.
inline void registerLoopBackHostNames()
{
    for (const char* name : {"127.0.0.1", "::1", "localhost"}) {
        Vtl::InternalCoordinator::registerLocalHostName(name);
    }
}

// A sample service attached to this process's coordinator, registered by GUID, so that it hands
// out its own LocalResolvedAddress.
inline std::shared_ptr<Vtl::Service_abstract> sampleService(const std::string& name)
{
    auto service = std::dynamic_pointer_cast<Vtl::Service_abstract>(
        Vtl::ServiceSampleForTests::factoryFromParentName(Vtl::InternalCoordinator::factory(), name));
    if (service) {
        service->createGUID();
    }
    return service;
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
