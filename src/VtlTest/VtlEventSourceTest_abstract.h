#ifndef VTL_EVENT_SOURCE_TEST_ABSTRACT_H
#define VTL_EVENT_SOURCE_TEST_ABSTRACT_H

#include <string>

#include "VtlEvent/VtlEventListener.h"
#include "VtlTest/VtlObjectTest_abstract.h"

namespace Vtl {

// Checks that an event source delivers: the test subscribes itself to a "DUMMY" event of the
// object, fires one and expects to have received it.
class EventSourceTest_abstract : public virtual EventListener, public virtual ObjectTest_abstract {
public:
    bool objectTest(ConstIObjectPtr eventSourceObj) override;
    bool handleEvent(const std::string& eventHandlerName, IObjectPtr eventObj) override;
    virtual bool handleEvent_objectTest(IObjectPtr eventObj);

protected:
    explicit EventSourceTest_abstract(const std::string& classTypeName)
        : ClassTest(classTypeName), ObjectTest_abstract(classTypeName)
    {
    }

    bool fEventReceived = false;
};

} // namespace Vtl

#endif
