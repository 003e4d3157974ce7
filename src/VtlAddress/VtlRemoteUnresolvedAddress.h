#ifndef VTL_REMOTE_UNRESOLVED_ADDRESS_H
#define VTL_REMOTE_UNRESOLVED_ADDRESS_H

#include <string>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlTraits/VtlCoordinatorNameAddress_trait.h"
#include "VtlAddress/VtlTraits/VtlHostNameAddress_trait.h"
#include "VtlAddress/VtlTraits/VtlIndexedAddress_trait.h"

namespace Vtl {

// A service of a named coordinator on a named host. The class also keeps the URL map that is
// applied before URLs are parsed.
class RemoteUnresolvedAddress : public virtual Address_abstract,
                                public virtual CoordinatorNameAddress_trait,
                                public virtual IndexedAddress_trait,
                                public virtual HostNameAddress_trait {
public:
    static const std::string TYPENAME;

    // A local host gives a LocalUnresolvedAddress (the shorthands apply); any other host a
    // remote unresolved address holding the three texts unchanged.
    static IObjectPtr factoryFromCoordinatorNameIndicesHostName(const std::string& coordinatorName,
                                                                const std::string& indices,
                                                                const std::string& hostName);
    // This process's coordinator on "localhost".
    static IObjectPtr factory();
    static IObjectPtr factoryFromSerialized(const IObjectPtr& serializerObj);
    static void deleter(RemoteUnresolvedAddress* address);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    // Sets (or replaces) the URL of a key, which is lower-cased.
    static bool defineServiceURL(const std::string& key, const std::string& url);
    // The URL of the whole lower-cased text when it is a key, else the text itself; a copy, so
    // that the result of a temporary argument can be kept.
    static std::string replaceURLKey(const std::string& url);

    size_t hash() const override;
    std::string toString() const override;
    const std::string& typeName() const override { return TYPENAME; }
    bool operator==(const IObject& other) const override;

    bool serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                     const IObjectPtr& serializerObj) override;
    std::string getAsURL() const override;
    // Through the shorthands when the host is local.
    const std::string& getCoordinatorName() const override;
    const std::string& getHostName() const override;
    bool isInternalCoordinatorAddress() const override;
    ConstIObjectPtr resolved() const override;

    // From the host name and the first index (the coordinator name when there are no indices).
    virtual GUID getUpstreamCoordinatorGUID() const;

private:
    RemoteUnresolvedAddress(const std::string& coordinatorName, const std::string& indices, const std::string& hostName)
        : CoordinatorNameAddress_trait(coordinatorName), IndexedAddress_trait(indices), HostNameAddress_trait(hostName)
    {
    }
};

} // namespace Vtl

#endif
