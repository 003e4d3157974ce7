#ifndef VTL_ADDRESSABLE_H
#define VTL_ADDRESSABLE_H

#include "VtlObject/VtlObject.h"

namespace Vtl {

// Hands out the object's own address.
class IAddressable {
public:
    virtual ~IAddressable() = default;
    virtual IObjectPtr getAddressObj() const = 0;
};

} // namespace Vtl

#endif
