#ifndef VTL_SERVICE_PING_H
#define VTL_SERVICE_PING_H

#include "VtlService/VtlService_abstract.h"

namespace Vtl {

// Answers every message with a ping_reply carrying the same payload back to the sender; sibling
// coordinators use it to see whether this one is alive.
class ServicePing : public virtual Service_abstract {
public:
    static const std::string TYPENAME;

    // The singleton, created and attached to the coordinator on the first successful call.
    static IObjectPtr factory();
    static void deleter(ServicePing* service);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    explicit ServicePing(const std::string& name);
    ~ServicePing() override;

    bool receiveMessage(ConstIObjectPtr messageObj) override;
    const std::string& getName() const override;
    const std::string& getServiceName() const override;
    const std::string& typeName() const override;

private:
    friend class InternalCoordinator;  // empties the singleton when its class state goes
    static IObjectPtr fSingletonObj;

    std::string fName;
};

} // namespace Vtl

#endif
