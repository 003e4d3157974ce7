#ifndef VTL_SERVICE_LOG_TEST_H
#define VTL_SERVICE_LOG_TEST_H

#include <string>

#include "VtlTest/VtlServiceTest_abstract.h"

namespace Vtl {

// Checks the log service: its type name, the service checks, that it is the one instance under
// the coordinator, and one trace message sent to it through the coordinator landing in its log
// string.
class ServiceLogTest : public virtual ServiceTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~ServiceLogTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr serviceLogObj) override;

    static bool classTest_verifyTypeNames();
    bool classTest_factory();
    static bool objectTest_isServiceLog(ConstIObjectPtr serviceLogObj);
    static bool objectTest_isSingleton(ConstIObjectPtr serviceLogObj);
    static bool classTest_messageLogging();

private:
    ServiceLogTest()
        : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), EventSourceTest_abstract(CLASS_TYPENAME),
          ServiceTest_abstract(CLASS_TYPENAME)
    {
    }

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
