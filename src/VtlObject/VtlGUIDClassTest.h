#ifndef VTL_GUID_CLASS_TEST_H
#define VTL_GUID_CLASS_TEST_H

#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// Checks the interned identifiers: hashing, text forms, parsing, ordering and random values.
class GUIDTest : public virtual Test {
public:
    static const std::string TEST_NAME;
    static TestPtr factory();

    const std::string& name() const override { return TEST_NAME; }
    bool test() override;

private:
    GUIDTest() = default;

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
