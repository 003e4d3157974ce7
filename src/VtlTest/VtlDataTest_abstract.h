#ifndef VTL_DATA_TEST_ABSTRACT_H
#define VTL_DATA_TEST_ABSTRACT_H

#include <string>

#include "VtlTest/VtlObjectTest_abstract.h"

namespace Vtl {

// The object checks, then a serialize and rebuild round trip that must give an equal object.
class DataTest_abstract : public virtual ObjectTest_abstract {
public:
    bool objectTest(ConstIObjectPtr dataObj) override;

protected:
    explicit DataTest_abstract(const std::string& classTypeName)
        : ClassTest(classTypeName), ObjectTest_abstract(classTypeName)
    {
    }
};

} // namespace Vtl

#endif
