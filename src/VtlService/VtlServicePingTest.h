#ifndef VTL_SERVICE_PING_TEST_H
#define VTL_SERVICE_PING_TEST_H

#include <string>

#include "VtlTest/VtlServiceTest_abstract.h"

namespace Vtl {

// Checks the ping service: its type name, the service checks, and that it is the one instance,
// hanging directly under the coordinator.
class ServicePingTest : public virtual ServiceTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~ServicePingTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr servicePingObj) override;

    static bool classTest_verifyTypeNames();
    bool classTest_factory();
    static bool objectTest_isServicePing(ConstIObjectPtr servicePingObj);
    static bool objectTest_isSingleton(ConstIObjectPtr servicePingObj);

private:
    ServicePingTest()
        : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), EventSourceTest_abstract(CLASS_TYPENAME),
          ServiceTest_abstract(CLASS_TYPENAME)
    {
    }

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
