#ifndef VTL_MESSAGE_TEST_H
#define VTL_MESSAGE_TEST_H

#include <string>

#include "VtlTest/VtlObjectTest_abstract.h"

namespace Vtl {

// Checks messages: a service as sender, any object as receiver, and the object checks.
class MessageTest : public virtual ObjectTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~MessageTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr obj) override;

    bool classTest_verifyTypeNames();
    bool classTest_factory();

private:
    MessageTest() : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME) {}

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
