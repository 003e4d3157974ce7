#ifndef VTL_DATA_NULL_TEST_H
#define VTL_DATA_NULL_TEST_H

#include <string>

#include "VtlTest/VtlDataTest_abstract.h"

namespace Vtl {

// Checks the null data object: its type name, that every DataNull is the one singleton, and the
// data object checks (it is not serialized).
class DataNullTest : public virtual DataTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~DataNullTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr obj) override;

    bool classTest_verifyTypeNames();
    bool classTest_factory();

private:
    DataNullTest() : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), DataTest_abstract(CLASS_TYPENAME) {}

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
