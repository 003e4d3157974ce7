#ifndef VTL_INTERNAL_COORDINATOR_TEST_H
#define VTL_INTERNAL_COORDINATOR_TEST_H

#include <string>

#include "VtlTest/VtlServiceTest_abstract.h"

namespace Vtl {

// Checks the process's coordinator: that it is the registered singleton, pings through a small
// tree of sample services (which goes away again), and the relaying of messages towards other
// coordinators. The message for another host is only relayed: it is taken back from the proxy
// before anything is written, so that nothing leaves this machine.
class InternalCoordinatorTest : public virtual ServiceTest_abstract {
public:
    static const std::string TEST_NAME;
    static const std::string CLASS_TYPENAME;
    static TestPtr factory();

    ~InternalCoordinatorTest() override = default;
    const std::string& name() const override { return TEST_NAME; }
    bool classTest() override;
    bool objectTest(ConstIObjectPtr internalCoordinatorObj) override;
    bool handleEvent(const std::string& eventHandlerName, IObjectPtr eventObj) override;
    virtual bool handleEvent_classTest_ping(IObjectPtr eventObj);
    virtual bool handleEvent_classTest_IPC(IObjectPtr eventObj);

    bool classTest_verifyTypeNames();
    bool classTest_factory();
    bool classTest_ping();
    bool classTest_IPC();
    bool objectTest_isInternalCoordinator(ConstIObjectPtr internalCoordinatorObj);

private:
    InternalCoordinatorTest()
        : ClassTest(CLASS_TYPENAME), ObjectTest_abstract(CLASS_TYPENAME), EventSourceTest_abstract(CLASS_TYPENAME),
          ServiceTest_abstract(CLASS_TYPENAME)
    {
    }

    // The payloads collected by the handlers.
    std::string fMessageStrReceived;

    static TestPtr fSingleton;
};

} // namespace Vtl

#endif
