#ifndef VTL_INI_TEST_H
#define VTL_INI_TEST_H

#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// Checks the configuration reader on two texts: parsing, lookups, printing and editing, and
// placeholders with platform keys, cycles and quoting.
class IniTest : public virtual Test {
public:
    static const std::string TEST_NAME;
    static TestPtr factory();

    const std::string& name() const override { return TEST_NAME; }
    bool test() override;
    virtual bool generalTest();
    virtual bool placeHolderTest();

private:
    IniTest() = default;

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
