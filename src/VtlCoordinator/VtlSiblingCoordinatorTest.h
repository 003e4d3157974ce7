#ifndef VTL_SIBLING_COORDINATOR_TEST_H
#define VTL_SIBLING_COORDINATOR_TEST_H

#include <string>

#include "VtlTest/VtlServiceTest_abstract.h"

namespace Vtl {

// Checks the proxies of sibling coordinator processes: one for a process that does not exist,
// and the reflector process, which is pinged (and so launched when it is not running), answers,
// and is then told to end and awaited until it has quit.
class SiblingCoordinatorTest : public virtual ServiceTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~SiblingCoordinatorTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr siblingCoordinatorObj) override;
    bool handleEvent(const std::string& eventHandlerName, IObjectPtr eventObj) override;
    virtual bool handleEvent_classTest_reflector(IObjectPtr eventObj);

    bool classTest_verifyTypeNames();
    bool classTest_factory();
    bool classTest_testReflector();

    // After a failed step of a test that may have launched the reflector: what this process still
    // has for it is taken back (nothing launches it later), and a reflector launched or running is
    // told to end and awaited within the budget for its ending; false when it has not quit.
    static bool stopReflectorAfterFailure();

private:
    SiblingCoordinatorTest()
        : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), EventSourceTest_abstract(CLASS_TYPENAME),
          ServiceTest_abstract(CLASS_TYPENAME)
    {
    }

    // The reflector's answer to the ping has arrived.
    bool fPingReceived = false;

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
