#ifndef VTL_LOCAL_UNRESOLVED_ADDRESS_H
#define VTL_LOCAL_UNRESOLVED_ADDRESS_H

#include <string>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlTraits/VtlCoordinatorNameAddress_trait.h"
#include "VtlAddress/VtlTraits/VtlIndexedAddress_trait.h"

namespace Vtl {

// A service of a named coordinator on this machine, by its indices. The class also keeps the
// coordinator shorthands, short names that stand for full coordinator names.
class LocalUnresolvedAddress : public virtual Address_abstract,
                               public virtual CoordinatorNameAddress_trait,
                               public virtual IndexedAddress_trait {
public:
    static const std::string TYPENAME;

    // The coordinator name goes through the shorthands.
    static IObjectPtr factoryFromCoordinatorNameIndices(const std::string& coordinatorName, const std::string& indices);
    // This process's coordinator.
    static IObjectPtr factory();
    static IObjectPtr factoryFromSerialized(const IObjectPtr& serializerObj);
    static void deleter(LocalUnresolvedAddress* address);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    // Sets (or replaces) the coordinator name of a shorthand, which is lower-cased.
    static bool defineShorthand(const std::string& shorthand, const std::string& coordinatorName);
    // The coordinator name of the lower-cased name; the empty string when it is no shorthand.
    static const std::string& replaceShorthand(const std::string& name);
    // The coordinator name of a shorthand, else the name itself; a copy, so that the result of a
    // temporary argument can be kept.
    static std::string getAdjustedCoordinatorName(const std::string& name);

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

    // From the first index (the first service name), not from the coordinator name.
    virtual GUID getUpstreamCoordinatorGUID() const;

private:
    LocalUnresolvedAddress(const std::string& coordinatorName, const std::string& indices)
        : CoordinatorNameAddress_trait(coordinatorName), IndexedAddress_trait(indices)
    {
    }
};

} // namespace Vtl

#endif
