#ifndef VTL_GUID_ADDRESS_TRAIT_H
#define VTL_GUID_ADDRESS_TRAIT_H

#include <string>

#include "VtlAddress/VtlAddress_abstract.h"

namespace Vtl {

// The GUID pair of an address: the addressed object's GUID and that of its upstream coordinator.
class GUIDAddress_trait : public virtual IGUIDAddress {
public:
    // A null GUID stands for the coordinator's own GUID. Both stay null when the coordinator
    // cannot be had.
    GUIDAddress_trait(GUID addressedGUID, GUID upstreamCoordinatorGUID);

    GUID getAddressedGUID() const override { return fAddressedGUID; }
    GUID getUpstreamCoordinatorGUID() const override { return fUpstreamCoordinatorGUID; }
    // Two lines, taken as read (null GUIDs included).
    virtual bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                             const IObjectPtr& serializerObj);
    virtual size_t hash() const;
    // The addressed GUID is the coordinator's own.
    virtual bool isInternalCoordinatorAddress() const;
    virtual std::string toString() const;
    // "vtl://", the coordinator's own GUID, "/", the addressed GUID, and "/" and the tail when
    // there is one.
    virtual std::string getGUIDAddressURL(std::string tail) const;
    virtual bool operator==(const IObject& other) const;

protected:
    GUID fAddressedGUID = nullptr;
    GUID fUpstreamCoordinatorGUID = nullptr;
};

} // namespace Vtl

#endif
