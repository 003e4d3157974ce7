#ifndef VTL_SERVICE_OM_TEST_H
#define VTL_SERVICE_OM_TEST_H

#include <string>

#include "VtlEvent/VtlEventListener.h"
#include "VtlTest/VtlServiceTest_abstract.h"

namespace Vtl {

// Checks the object-model service: a throw-away instance of its own, then one evaluation request
// to the "sample.test" instance of this coordinator and the same one to that of the reflector
// process, whose answers it receives as a listener of the coordinator; the reflector is then told
// to end and awaited.
class ServiceOMTest : public virtual ServiceTest_abstract, public virtual IEventListener {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~ServiceOMTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr serviceOMObj) override;
    virtual bool handleEvent_internalRequest(IObjectPtr eventObj);
    virtual bool handleEvent_reflectorRequest(IObjectPtr eventObj);
    bool handleEvent(const std::string& eventHandlerName, IObjectPtr eventObj) override;

    static bool classTest_verifyTypeNames();
    bool classTest_factory();
    bool classTest_sendInternalRequest();
    bool classTest_sendReflectorRequest();
    static bool objectTest_isServiceOM(ConstIObjectPtr serviceOMObj);

private:
    ServiceOMTest()
        : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), EventSourceTest_abstract(CLASS_TYPENAME),
          ServiceTest_abstract(CLASS_TYPENAME)
    {
    }

    bool handleEvent_evalResult(IObjectPtr eventObj);

    // The "result" member of the last evaluation answer seen.
    std::string fValueReceived;

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
