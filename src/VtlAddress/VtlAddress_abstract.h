#ifndef VTL_ADDRESS_ABSTRACT_H
#define VTL_ADDRESS_ABSTRACT_H

#include <memory>
#include <string>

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

} // namespace Vtl

#endif
