/*
 * Implements the address of a service held by this process's own coordinator, identified by
 * nothing but its indices. Host and coordinator names come from the runtime host, while the GUIDs
 * and the resolved address are asked of the internal coordinator on each call, so the answers
 * follow the current service tree. Empty indices stand for the coordinator itself.
 */
#include "VtlAddress/VtlInternalAddress.h"

#include "VtlAddress/VtlAddressRouting.h"
#include "VtlAddress/VtlAddressable.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

const std::string InternalAddress::TYPENAME = "InternalAddress";

// The target need not exist: the indices are not looked up until the address is resolved.
IObjectPtr InternalAddress::factoryFromIndices(const std::string& indices)
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr address(new InternalAddress(indices), InternalAddress::deleter);
        SANITY_CHECK(Object::registerObjectID(address));
        retVal = address;
    VTL_CATCH
    return retVal;
}

IObjectPtr InternalAddress::factory()
{
    IObjectPtr retVal;
    VTL_TRY
        retVal = factoryFromIndices(Utils::EMPTY_STR);
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

// Starts from an address with empty indices and lets the content overwrite them; the result is set
// only after the whole content was read.
IObjectPtr InternalAddress::factoryFromSerialized(const IObjectPtr& serializerObj)
{
    IObjectPtr retVal;
    VTL_TRY
        ASSIGN_TYPED(InternalAddress, address, factoryFromIndices(Utils::EMPTY_STR));
        SANITY_CHECK(address->serializeDeserializeContent( SerializeDeserialize::DESERIALIZE, serializerObj));
        retVal = address;
    VTL_CATCH
    return retVal;
}

void InternalAddress::deleter(InternalAddress* address)
{
    Object::deleter(address);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(InternalAddress, DeserializationFactory, factoryFromSerialized)

VTL_DEFINE_ADDRESS_VALUE_OPERATIONS(InternalAddress, IndexedAddress_trait)

bool InternalAddress::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                                  const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Data_abstract::serializeDeserializeContent(serializeDeserialize, serializerObj));
        // One function both writes and reads, so this order is part of the serialized format: the
        // base's content first, then the indices.
        SANITY_CHECK(IndexedAddress_trait::serializeDeserializeContent(serializeDeserialize, serializerObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Two of the four slashes follow the scheme, the third ends an empty host and the fourth an empty
// coordinator name. scanURL reads the rest as indices, and factoryFromURL takes both empty names
// as this process.
std::string InternalAddress::getAsURL() const
{
    std::string retVal;
    VTL_TRY
        retVal = "vtl:////" + fIndices;
    VTL_CATCH
    return retVal;
}

const std::string& InternalAddress::getCoordinatorName() const
{
    return IRuntimeHost::get().getCoordinatorName();
}

const std::string& InternalAddress::getHostName() const
{
    return IRuntimeHost::get().getLocalHostName();
}

bool InternalAddress::isInternalCoordinatorAddress() const
{
    return fIndices.empty();
}

ConstIObjectPtr InternalAddress::resolved() const
{
    ConstIObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        std::shared_ptr<const IAddressable> service =
            std::dynamic_pointer_cast<const IAddressable>(internalCoordinator->resolveAddress(shared_from_this()));
        // A missing target is an ordinary outcome and gives null, whereas a service without an
        // address object fails the check below.
        if (!service) {
            break;
        }
        retVal = service->getAddressObj();
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

GUID InternalAddress::getAddressedGUID() const
{
    GUID retVal = nullptr;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        ASSIGN_CONST_TYPED(IObject, resolvedAddress, internalCoordinator->resolveAddress(shared_from_this()));
        // resolveAddress hands out a const object, but createGUID is called on a non-const one, so
        // the same object is fetched again by its ID. Despite its name, resolvedAddress is the
        // designated object and not an address.
        ASSIGN_TYPED(IObject, nonConstResolvedAddress, Vtl::Object::getObjectFromID(resolvedAddress->getID()));
        // The designated service gets its GUID on demand.
        retVal = nonConstResolvedAddress->createGUID();
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

// The same for every InternalAddress, whatever its indices.
GUID InternalAddress::getUpstreamCoordinatorGUID() const
{
    GUID retVal = nullptr;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        retVal = internalCoordinatorGUID;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
