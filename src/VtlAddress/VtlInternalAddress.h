#ifndef VTL_INTERNAL_ADDRESS_H
#define VTL_INTERNAL_ADDRESS_H

#include <string>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlTraits/VtlIndexedAddress_trait.h"

namespace Vtl {

// A service of this process's coordinator, by its indices; no indices: the coordinator itself.
class InternalAddress : public virtual Address_abstract,
                        public virtual IGUIDAddress,
                        public virtual IndexedAddress_trait {
public:
    static const std::string TYPENAME;

    static IObjectPtr factoryFromIndices(const std::string& indices);
    // The coordinator itself.
    static IObjectPtr factory();
    static IObjectPtr factoryFromSerialized(const IObjectPtr& serializerObj);
    static void deleter(InternalAddress* address);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    size_t hash() const override;
    std::string toString() const override;
    const std::string& typeName() const override { return TYPENAME; }
    bool operator==(const IObject& other) const override;

    bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                     const IObjectPtr& serializerObj) override;
    std::string getAsURL() const override;
    const std::string& getCoordinatorName() const override;
    const std::string& getHostName() const override;
    bool isInternalCoordinatorAddress() const override;
    ConstIObjectPtr resolved() const override;

    // The GUID of the service the address designates, made on demand.
    GUID getAddressedGUID() const override;
    // The coordinator's own GUID.
    GUID getUpstreamCoordinatorGUID() const override;

private:
    explicit InternalAddress(const std::string& indices) : IndexedAddress_trait(indices) {}
};

} // namespace Vtl

#endif
