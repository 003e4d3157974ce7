#ifndef VTL_ADDRESS_ROUTING_H
#define VTL_ADDRESS_ROUTING_H

#include <memory>
#include <string>

#include "VtlObject/VtlCoordinatorAccess.h"
#include "VtlObject/VtlObject.h"

namespace Vtl {

// What an address needs of the coordinator that routes it: the names it has learnt for
// coordinator GUIDs and the object of this process that an address names. The running
// coordinator implements it; CoordinatorAccess::as<IAddressRouting>() finds it.
class IAddressRouting : public virtual IObject {
public:
    // What the coordinator knows of a coordinator GUID: its name and its host; empty when unknown.
    virtual const std::string& getCoordinatorName(GUID upstreamCoordinatorGUID) const = 0;
    virtual const std::string& getHostName(GUID upstreamCoordinatorGUID) const = 0;
    // The GUID of the coordinator so named on that host; null when unknown.
    virtual GUID getUpstreamCoordinatorGUID(const std::string& hostName,
                                            const std::string& coordinatorName) const = 0;
    // The object of this process that an address names, or null.
    virtual ConstIObjectPtr resolveAddress(ConstIObjectPtr addressObj) = 0;
};

} // namespace Vtl

#endif
