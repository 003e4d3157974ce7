#ifndef VTL_UTILS_TEST_H
#define VTL_UTILS_TEST_H

#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// Checks the string, escape, hexadecimal and wildcard helpers of Utils against fixed vectors.
class UtilsTest : public virtual Test {
public:
    static const std::string TEST_NAME;
    static TestPtr factory();

    const std::string& name() const override { return TEST_NAME; }
    bool test() override;

private:
    UtilsTest() = default;

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
