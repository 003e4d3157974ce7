/*
 * Declares the test class for addresses given by coordinator name and indices; classTest covers
 * the class, objectTest a given address.
 */
#ifndef VTL_LOCAL_UNRESOLVED_ADDRESS_TEST_H
#define VTL_LOCAL_UNRESOLVED_ADDRESS_TEST_H

#include <string>

#include "VtlTest/VtlObjectTest_abstract.h"

namespace Vtl {

// Checks local unresolved addresses: coordinator name, index list, local host name, and the
// coordinator's own address.
class LocalUnresolvedAddressTest : public virtual ObjectTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~LocalUnresolvedAddressTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr addressObj) override;

    bool classTest_factory();
    bool classTest_factoryFromCoordinatorNameIndices();
    bool classTest_verifyTypeNames();
    bool objectTest_isLocalUnresolvedAddress(ConstIObjectPtr addressObj);

private:
    // ClassTest is a virtual base, so this most derived class must initialize it itself.
    // CLASS_TYPENAME has to be constructed before the first instance is made.
    LocalUnresolvedAddressTest() : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME) {}

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
