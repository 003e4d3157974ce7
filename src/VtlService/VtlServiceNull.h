#ifndef VTL_SERVICE_NULL_H
#define VTL_SERVICE_NULL_H

#include "VtlService/VtlService_abstract.h"

namespace Vtl {

// The one service every coordinator always has: a child of the coordinator that only turns the
// messages it receives into "messageReceived" events. Known target and root of test trees.
class ServiceNull : public virtual Service_abstract {
public:
    static const std::string TYPENAME;

    // The singleton, created and attached to the coordinator on the first successful call.
    static IObjectPtr factory();
    static void deleter(ServiceNull* service);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    ServiceNull();
    ~ServiceNull() override;

    bool receiveMessage(ConstIObjectPtr messageObj) override;
    const std::string& getName() const override;
    const std::string& getServiceName() const override;
    const std::string& typeName() const override;

private:
    friend class InternalCoordinator;  // empties the singleton when its class state goes
    static IObjectPtr fSingletonObj;
};

} // namespace Vtl

#endif
