/*
 * Declares the test class for addresses made of a coordinator name, indices and a host name.
 * Class-wide checks start from classTest, and objectTest takes a single address of any origin.
 */
#ifndef VTL_REMOTE_UNRESOLVED_ADDRESS_TEST_H
#define VTL_REMOTE_UNRESOLVED_ADDRESS_TEST_H

#include <string>

#include "VtlTest/VtlObjectTest_abstract.h"

namespace Vtl {

// Checks remote unresolved addresses: coordinator name, index list and host name, local host
// names included.
class RemoteUnresolvedAddressTest : public virtual ObjectTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~RemoteUnresolvedAddressTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr addressObj) override;

    bool classTest_verifyTypeNames();
    bool classTest_factory();
    bool classTest_factoryFromCoordinatorNameIndicesHostName();
    bool objectTest_isRemoteUnresolvedAddress(ConstIObjectPtr addressObj);

private:
    // ClassTest is a virtual base, so this most derived class has to initialize it itself; the
    // private constructor leaves creation to the class's own members, such as factory().
    RemoteUnresolvedAddressTest() : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME) {}

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
