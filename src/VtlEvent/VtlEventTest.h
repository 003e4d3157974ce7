#ifndef VTL_EVENT_TEST_H
#define VTL_EVENT_TEST_H

#include <string>

#include "VtlTest/VtlDataTest_abstract.h"

namespace Vtl {

// Checks events: any non-empty name, a data object as payload, and the object checks (events are
// not serialized by the suite).
class EventTest : public virtual DataTest_abstract, public virtual ObjectTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~EventTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr obj) override;

    bool classTest_verifyTypeNames();
    bool classTest_factory();

private:
    EventTest() : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), DataTest_abstract(CLASS_TYPENAME) {}

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
