#ifndef VTL_REMOTE_RESOLVED_ADDRESS_TEST_H
#define VTL_REMOTE_RESOLVED_ADDRESS_TEST_H

#include <string>

#include "VtlTest/VtlObjectTest_abstract.h"

namespace Vtl {

// Checks remote resolved addresses: made from GUID pairs (local ones for this coordinator's GUIDs),
// and a host name wherever the upstream coordinator is known.
class RemoteResolvedAddressTest : public virtual ObjectTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~RemoteResolvedAddressTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr addressObj) override;

    bool classTest_verifyTypeNames();
    bool classTest_factory();
    bool classTest_factoryFromGUIDs();
    bool objectTest_isRemoteResolvedAddress(ConstIObjectPtr addressObj);

private:
    RemoteResolvedAddressTest() : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME) {}

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
