#ifndef VTL_SERVICE_SAMPLE_FOR_TESTS_TEST_H
#define VTL_SERVICE_SAMPLE_FOR_TESTS_TEST_H

#include <string>

#include "VtlTest/VtlServiceTest_abstract.h"

namespace Vtl {

// Checks the test-only sample service: an instance of its own under the coordinator, checked and
// detached again, and its type name.
class ServiceSampleForTestsTest : public virtual ServiceTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~ServiceSampleForTestsTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr serviceSampleForTestsObj) override;

    static bool classTest_verifyTypeNames();
    bool classTest_factory();
    static bool objectTest_isServiceSampleForTests(ConstIObjectPtr serviceSampleForTestsObj);

private:
    ServiceSampleForTestsTest()
        : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), EventSourceTest_abstract(CLASS_TYPENAME),
          ServiceTest_abstract(CLASS_TYPENAME)
    {
    }

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
