#ifndef VTL_HOST_NAME_ADDRESS_TRAIT_H
#define VTL_HOST_NAME_ADDRESS_TRAIT_H

#include <string>

#include "VtlAddress/VtlAddress_abstract.h"

namespace Vtl {

// The host-name part of an address.
class HostNameAddress_trait : public virtual IHostNameAddress {
public:
    explicit HostNameAddress_trait(const std::string& hostName) : fHostName(hostName) {}

    // The address that the coordinator's host table has for the name, else the name itself.
    const std::string& getHostName() const override;
    // One line, taken as read.
    virtual bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                             const IObjectPtr& serializerObj);
    // Of the name as stored.
    virtual size_t hash() const;
    virtual std::string toString() const;
    // Compares the host names after the host-table mapping.
    virtual bool operator==(const IObject& other) const;

protected:
    std::string fHostName;
};

} // namespace Vtl

#endif
