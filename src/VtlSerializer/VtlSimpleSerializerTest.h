#ifndef VTL_SIMPLE_SERIALIZER_TEST_H
#define VTL_SIMPLE_SERIALIZER_TEST_H

#include <string>

#include "VtlTest/VtlObjectTest_abstract.h"

namespace Vtl {

// Checks the line serializer as an object: its type name and the object checks.
class SimpleSerializerTest : public virtual ObjectTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~SimpleSerializerTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr obj) override;

    bool classTest_verifyTypeNames();
    bool classTest_factory();

private:
    SimpleSerializerTest() : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME) {}

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
