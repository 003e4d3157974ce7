#ifndef VTL_DATA_O_M_TEST_H
#define VTL_DATA_O_M_TEST_H

#include <string>

#include "VtlTest/VtlDataTest_abstract.h"

namespace Vtl {

// Checks script values as data objects: relaxed JSON text with unquoted keys is read, its members
// read back typed, and the value survives serialization.
class DataOMTest : public virtual DataTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~DataOMTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr obj) override;

    bool classTest_verifyTypeNames();
    bool classTest_factory();

private:
    DataOMTest() : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), DataTest_abstract(CLASS_TYPENAME) {}

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
