#ifndef VTL_INTERNAL_ADDRESS_TEST_H
#define VTL_INTERNAL_ADDRESS_TEST_H

#include <string>

#include "VtlTest/VtlObjectTest_abstract.h"
#include "VtlService/VtlService_abstract.h"

namespace Vtl {

// Checks internal addresses: by index list against a small tree of sample services built under the
// null service (and removed again), their GUIDs, and the null service reached by either form.
class InternalAddressTest : public virtual ObjectTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~InternalAddressTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr addressObj) override;

    bool makeTestServiceHierarchy();
    bool classTest_factory();
    bool classTest_factoryFromIndices();
    bool classTest_GUIDs();
    bool classTest_singletons();
    bool classTest_verifyTypeNames();
    bool removeTestServiceHierarchy();
    bool objectTest_isInternalAddress(ConstIObjectPtr addressObj);
    static size_t getTestServiceID(const IServicePtr& service);

private:
    InternalAddressTest() : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME) {}

    // The sample service tree, held only between makeTestServiceHierarchy and
    // removeTestServiceHierarchy.
    IServicePtr fServiceNull;
    IServicePtr fTopService;
    IServicePtr fSubService1;
    IServicePtr fSubService2;
    IServicePtr fSubSubService1;
    IServicePtr fSubSubService2;

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
