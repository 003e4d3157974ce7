#ifndef VTL_ADDRESS_TEST_H
#define VTL_ADDRESS_TEST_H

#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// Checks the address family as a whole against the live coordinator and its null service: the
// factories of every kind, the vtl:// URLs they print and parse (tails included), equality between
// the forms, and what each address resolves to.
class AddressTest : public virtual Test {
public:
    static const std::string TEST_NAME;
    static TestPtr factory();

    const std::string& name() const override { return TEST_NAME; }
    bool test() override;
    virtual bool test_addressConversions();

private:
    AddressTest() = default;

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
