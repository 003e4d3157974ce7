#ifndef VTL_DATA_STRING_TEST_H
#define VTL_DATA_STRING_TEST_H

#include <string>

#include "VtlTest/VtlDataTest_abstract.h"

namespace Vtl {

// Checks text data objects: control characters, a line break and non-ASCII UTF-8 survive
// serialization to text and rebuilding byte for byte.
class DataStringTest : public virtual DataTest_abstract, public virtual ObjectTest_abstract, public virtual ClassTest {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~DataStringTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr obj) override;

    bool classTest_verifyTypeNames();
    bool classTest_verifyStrings();
    bool classTest_factory();

private:
    DataStringTest()
        : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), DataTest_abstract(CLASS_TYPENAME)
    {
    }

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
