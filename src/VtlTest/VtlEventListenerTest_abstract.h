#ifndef VTL_EVENT_LISTENER_TEST_ABSTRACT_H
#define VTL_EVENT_LISTENER_TEST_ABSTRACT_H

#include "VtlTest/VtlTest.h"

namespace Vtl {

// Checks that an object is an event listener on the common listener root.
class EventListenerTest_abstract : public virtual Test {
public:
    virtual bool objectTest(ConstIObjectPtr obj);
};

} // namespace Vtl

#endif
