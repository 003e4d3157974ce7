#ifndef VTL_OBJECT_TEST_ABSTRACT_H
#define VTL_OBJECT_TEST_ABSTRACT_H

#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// The checks every registrable object passes: a type name, a registered id, a GUID that finds
// the object again, and a factory for its class.
class ObjectTest_abstract : public virtual ClassTest {
public:
    // Every registered type name has a class test.
    bool classTest() override;
    bool objectTest(ConstIObjectPtr obj) override;

protected:
    explicit ObjectTest_abstract(const std::string& classTypeName) : ClassTest(classTypeName) {}
};

} // namespace Vtl

#endif
