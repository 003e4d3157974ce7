#ifndef VTL_SERVICE_TEST_ABSTRACT_H
#define VTL_SERVICE_TEST_ABSTRACT_H

#include <string>

#include "VtlTest/VtlEventSourceTest_abstract.h"

namespace Vtl {

// The event-source and object checks, then those of a node of the service tree: the coordinator
// has no parent, and a GUID is set exactly when one is registered.
class ServiceTest_abstract : public virtual EventSourceTest_abstract, public virtual ObjectTest_abstract {
public:
    bool objectTest(ConstIObjectPtr serviceObj) override;

protected:
    explicit ServiceTest_abstract(const std::string& classTypeName)
        : ClassTest(classTypeName), ObjectTest_abstract(classTypeName), EventSourceTest_abstract(classTypeName)
    {
    }
};

} // namespace Vtl

#endif
