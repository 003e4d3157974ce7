#ifndef VTL_LOCAL_RESOLVED_ADDRESS_H
#define VTL_LOCAL_RESOLVED_ADDRESS_H

#include <string>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlTraits/VtlGUIDAddress_trait.h"

namespace Vtl {

// An object of a coordinator on this machine, by the object's GUID and its coordinator's GUID.
// Every service's own address is of this kind.
class LocalResolvedAddress : public virtual Address_abstract, public virtual GUIDAddress_trait {
public:
    static const std::string TYPENAME;

    // A null GUID stands for the coordinator's own.
    static IObjectPtr factoryFromGUIDs(GUID addressedGUID, GUID upstreamCoordinatorGUID);
    // The coordinator itself.
    static IObjectPtr factory();
    static IObjectPtr factoryFromSerialized(const IObjectPtr& serializerObj);
    static void deleter(LocalResolvedAddress* address);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    size_t hash() const override;
    std::string toString() const override;
    const std::string& typeName() const override { return TYPENAME; }
    bool operator==(const IObject& other) const override;

    // After the GUIDs, the coordinator name (learnt first when needed).
    bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                     const IObjectPtr& serializerObj) override;
    std::string getAsURL() const override;
    // The name the coordinator knows for the upstream GUID, learnt once.
    const std::string& getCoordinatorName() const override;
    const std::string& getHostName() const override;
    bool isInternalCoordinatorAddress() const override;
    ConstIObjectPtr resolved() const override;

private:
    LocalResolvedAddress(GUID addressedGUID, GUID upstreamCoordinatorGUID)
        : GUIDAddress_trait(addressedGUID, upstreamCoordinatorGUID)
    {
    }

    mutable std::string fCachedCoordinatorName;
};

} // namespace Vtl

#endif
