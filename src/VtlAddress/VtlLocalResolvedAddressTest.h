#ifndef VTL_LOCAL_RESOLVED_ADDRESS_TEST_H
#define VTL_LOCAL_RESOLVED_ADDRESS_TEST_H

#include <string>

#include "VtlTest/VtlObjectTest_abstract.h"

namespace Vtl {

// Checks local resolved addresses: made from GUID pairs, resolved to the service, and the
// coordinator's own pair.
class LocalResolvedAddressTest : public virtual ObjectTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~LocalResolvedAddressTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr addressObj) override;

    bool classTest_factory();
    bool classTest_factoryFromGUIDs();
    bool classTest_verifyTypeNames();
    bool objectTest_isLocalResolvedAddress(ConstIObjectPtr addressObj);

private:
    LocalResolvedAddressTest() : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME) {}

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
