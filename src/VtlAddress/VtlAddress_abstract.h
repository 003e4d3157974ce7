#ifndef VTL_ADDRESS_ABSTRACT_H
#define VTL_ADDRESS_ABSTRACT_H

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "VtlData/VtlData_abstract.h"
#include "VtlObject/VtlObject.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// Names a service or another object of the system wherever it lives.
class IAddress : public virtual IObject {
public:
    // The vtl:// form, which parses back into an address of the same target.
    virtual std::string getAsURL() const = 0;
    // The address designates this process's coordinator itself.
    virtual bool isInternalCoordinatorAddress() const = 0;
    // The address to route by: a service of this process's coordinator gives its own address
    // object; a target outside this process gives the address itself or a more specific one;
    // null when the target is known not to exist.
    virtual ConstIObjectPtr resolved() const = 0;
};

typedef std::shared_ptr<IAddress> IAddressPtr;
typedef std::shared_ptr<const IAddress> ConstIAddressPtr;

// The coordinator that holds the target.
class ICoordinatorNameAddress {
public:
    virtual ~ICoordinatorNameAddress() = default;
    virtual const std::string& getCoordinatorName() const = 0;
};

// The host that the coordinator of the target runs on.
class IHostNameAddress {
public:
    virtual ~IHostNameAddress() = default;
    virtual const std::string& getHostName() const = 0;
};

// The target by GUIDs: its own, and that of the coordinator that holds it.
class IGUIDAddress {
public:
    virtual ~IGUIDAddress() = default;
    virtual GUID getAddressedGUID() const = 0;
    virtual GUID getUpstreamCoordinatorGUID() const = 0;
};

// The target by a path of service names, each followed by its number among the children of that
// name ("name/0/name/1").
class IIndexedAddress {
public:
    virtual ~IIndexedAddress() = default;
    virtual const std::string& getIndices() const = 0;
    virtual const StringList& getSplitIndices() const = 0;
};

// The common base of the five address kinds.
class Address_abstract : public virtual IAddress,
                         public virtual ICoordinatorNameAddress,
                         public virtual IHostNameAddress,
                         public virtual Data_abstract {
public:
    // A new address of the kind a vtl:// URL names, after the URL map has replaced a key; what
    // follows the address goes to tail (also when the result is null). Null when the text is
    // not an address URL.
    static IObjectPtr factoryFromURL(const std::string& url, std::string& tail);

protected:
    Address_abstract() = default;
};

namespace AddressDetail {

// The upper-case dashed text of a GUID, or the empty text for a null GUID (read from an empty
// line, or left by a missing coordinator).
const std::string& guidText(GUID guid);

// The address to route to a target found here: the service's own address object when obj is a
// service, else null.
ConstIObjectPtr serviceAddressObj(const ConstIObjectPtr& obj);

// A process-wide table keyed by lower-cased names (the coordinator shorthands, the URL map).
class LowerCaseKeyTable {
public:
    void define(const std::string& key, const std::string& value);
    // The value of the key in any case, or fallback when the key is not defined.
    const std::string& lookup(const std::string& key, const std::string& fallback) const;

private:
    std::unordered_map<std::string, std::string> fValueByLowerCaseKey;
};

// The traits' shares of a kind's hash, text and equality, trait by trait in the order of the
// kind's bases. The calls are qualified: every kind overrides these names, so a virtual call
// would come back to the kind's own operation.
template <class... Traits, class Kind>
size_t traitsHash(const Kind& address)
{
    // The cast names the pack outside the qualified name, where every compiler sees it.
    return (size_t(0) ^ ... ^ static_cast<const Traits&>(address).Traits::hash());
}

template <class... Traits, class Kind>
std::string traitsText(const Kind& address)
{
    std::string text;
    ((text += ' ', text += static_cast<const Traits&>(address).Traits::toString()), ...);
    return text;
}

template <class... Traits, class Kind>
bool traitsEqual(const Kind& address, const IObject& other)
{
    return (static_cast<const Traits&>(address).Traits::operator==(other) && ...);
}

} // namespace AddressDetail

} // namespace Vtl

// Defines hash, toString and operator== of an address kind from its traits, listed in the order
// of its bases: the hash mixes the type name, the object's identity and the traits' hashes (cached
// in fHash); the text is Object's followed by each trait's; equality asks for the same kind and
// equal traits. A macro, so that each operation logs under its own kind's name.
#define VTL_DEFINE_ADDRESS_VALUE_OPERATIONS(Class, ...)                                                   \
    size_t Class::hash() const                                                                           \
    {                                                                                                    \
        size_t retVal = 0;                                                                               \
        VTL_TRY                                                                                          \
            if (fHash == 0) {                                                                            \
                fHash = std::hash<std::string>()(TYPENAME) ^ Object::hash() ^                            \
                        AddressDetail::traitsHash<__VA_ARGS__>(*this);                                   \
            }                                                                                            \
            retVal = fHash;                                                                              \
        VTL_CATCH                                                                                        \
        return retVal;                                                                                   \
    }                                                                                                    \
                                                                                                         \
    std::string Class::toString() const                                                                  \
    {                                                                                                    \
        std::string retVal;                                                                              \
        VTL_TRY                                                                                          \
            retVal = Object::toString() + AddressDetail::traitsText<__VA_ARGS__>(*this);                 \
        VTL_CATCH                                                                                        \
        return retVal;                                                                                   \
    }                                                                                                    \
                                                                                                         \
    bool Class::operator==(const IObject& other) const                                                   \
    {                                                                                                    \
        bool retVal = false;                                                                             \
        VTL_TRY                                                                                          \
            retVal = equalsAs(*this, other, [&other](const Class& self, const Class&) {                  \
                return AddressDetail::traitsEqual<__VA_ARGS__>(self, other);                             \
            });                                                                                          \
        VTL_CATCH                                                                                        \
        return retVal;                                                                                   \
    }

#endif
