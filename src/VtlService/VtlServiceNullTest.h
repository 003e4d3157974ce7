#ifndef VTL_SERVICE_NULL_TEST_H
#define VTL_SERVICE_NULL_TEST_H

#include <string>

#include "VtlTest/VtlServiceTest_abstract.h"

namespace Vtl {

// Checks the null service: its type name, the service checks, and that it is the one instance,
// hanging directly under the coordinator.
class ServiceNullTest : public virtual ServiceTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~ServiceNullTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr serviceNullObj) override;

    static bool classTest_verifyTypeNames();
    bool classTest_factory();
    static bool objectTest_isServiceNull(ConstIObjectPtr serviceNullObj);
    static bool objectTest_isSingleton(ConstIObjectPtr serviceNullObj);

private:
    ServiceNullTest()
        : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), EventSourceTest_abstract(CLASS_TYPENAME),
          ServiceTest_abstract(CLASS_TYPENAME)
    {
    }

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
