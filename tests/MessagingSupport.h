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

// The loop-back names that the coordinator's start-up registers as local host names.
inline void registerLoopBackHostNames()
{
    for (const char* name : {"127.0.0.1", "::1", "localhost"}) {
        Vtl::InternalCoordinator::registerLocalHostName(name);
    }
}

// A service of this process as the address classes see one: registered by GUID, handing out
// its own LocalResolvedAddress. (The service base is not part of the runtime yet.)
class TestService : public Vtl::EventSource, public virtual Vtl::IService {
public:
    static std::shared_ptr<TestService> make(const std::string& name)
    {
        std::shared_ptr<TestService> service(new TestService(name), [](TestService* obj) { EventSource::deleter(obj); });
        Vtl::Object::registerObjectID(service);
        service->createGUID();
        return service;
    }

    const std::string& typeName() const override
    {
        static const std::string TYPENAME = "TestService";
        return TYPENAME;
    }
    Vtl::IObjectPtr getAddressObj() const override
    {
        return Vtl::LocalResolvedAddress::factoryFromGUIDs(createGUID(), nullptr);
    }
    const std::string& getName() const override { return fName; }
    const std::string& getServiceName() const override
    {
        static const std::string SERVICE_NAME = "net.vantrel.service.test";
        return SERVICE_NAME;
    }
    bool isIdle() const override { return true; }
    bool isChildOwnedByParent() const override { return false; }
    Vtl::ConstIObjectPtr getParentObj() const override { return nullptr; }
    bool detachFromParent() const override { return true; }
    bool attachToParent(Vtl::ConstIObjectPtr) const override { return false; }
    size_t getIndexInNameMap() const override { return static_cast<size_t>(-1); }
    bool attachChildObj(Vtl::ConstIObjectPtr) const override { return false; }
    bool detachChildObj(Vtl::ConstIObjectPtr) const override { return false; }
    size_t getChildIndexInNameMap(Vtl::ConstIObjectPtr) const override { return static_cast<size_t>(-1); }
    bool ownsChild(Vtl::ConstIObjectPtr) const override { return false; }
    Vtl::ConstIObjectPtr getChildByNameIndex(const std::string&, size_t) const override { return nullptr; }
    std::vector<Vtl::ConstIObjectPtr> getChildren() const override { return {}; }
    void timeslice_yielding(const Vtl::TaskPtr&, bool& success) override { success = true; }
    bool receiveMessage(Vtl::ConstIObjectPtr) override { return true; }

private:
    explicit TestService(const std::string& name) : fName(name) {}
    std::string fName;
};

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
