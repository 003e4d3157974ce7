#ifndef VTL_REMOTE_RESOLVED_ADDRESS_H
#define VTL_REMOTE_RESOLVED_ADDRESS_H

#include <string>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlTraits/VtlGUIDAddress_trait.h"

namespace Vtl {

// An object of a coordinator on another host, by the object's GUID and its coordinator's GUID;
// the coordinator's name and host are learnt from this process's coordinator.
class RemoteResolvedAddress : public virtual Address_abstract, public virtual GUIDAddress_trait {
public:
    static const std::string TYPENAME;

    // A remote resolved address when the coordinator knows a host for the upstream GUID that is
    // not local (or the upstream GUID is null: this coordinator); else a LocalResolvedAddress.
    static IObjectPtr factoryFromGUIDs(GUID addressedGUID, GUID upstreamCoordinatorGUID);
    // The coordinator itself, as a remote resolved address.
    static IObjectPtr factory();
    static IObjectPtr factoryFromSerialized(const IObjectPtr& serializerObj);
    static void deleter(RemoteResolvedAddress* address);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    size_t hash() const override;
    std::string toString() const override;
    const std::string& typeName() const override { return TYPENAME; }
    bool operator==(const IObject& other) const override;

    // After the GUIDs, the coordinator name and the host name (learnt first when needed).
    bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                     const IObjectPtr& serializerObj) override;
    std::string getAsURL() const override;
    const std::string& getCoordinatorName() const override;
    const std::string& getHostName() const override;
    bool isInternalCoordinatorAddress() const override;
    ConstIObjectPtr resolved() const override;

    virtual bool setCoordinatorName(const std::string& coordinatorName);
    virtual bool setHostName(const std::string& hostName);

private:
    RemoteResolvedAddress(GUID addressedGUID, GUID upstreamCoordinatorGUID)
        : GUIDAddress_trait(addressedGUID, upstreamCoordinatorGUID)
    {
    }

    static IObjectPtr newAddress(GUID addressedGUID, GUID upstreamCoordinatorGUID);

    mutable std::string fCachedCoordinatorName;
    mutable std::string fCachedHostName;
};

} // namespace Vtl

#endif
