/*
 * Builds, serializes and resolves addresses made of two GUIDs, one for the addressed object and
 * one for its coordinator. The other two factories go through factoryFromGUIDs, which registers
 * the new address before handing it out. Serializing adds the coordinator name after the GUIDs, so
 * a reader receives both together. resolved() compares the stored coordinator GUID with that of
 * the internal coordinator to choose its answer.
 */
#include "VtlAddress/VtlLocalResolvedAddress.h"

#include "VtlAddress/VtlAddressRouting.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

const std::string LocalResolvedAddress::TYPENAME = "LocalResolvedAddress";

IObjectPtr LocalResolvedAddress::factoryFromGUIDs(GUID addressedGUID, GUID upstreamCoordinatorGUID)
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr address(new LocalResolvedAddress(addressedGUID, upstreamCoordinatorGUID),
                           LocalResolvedAddress::deleter);
        SANITY_CHECK(Object::registerObjectID(address));
        // Set only after registration has succeeded. If that fails, null is returned and the local
        // pointer releases the address through the deleter.
        retVal = address;
    VTL_CATCH
    return retVal;
}

IObjectPtr LocalResolvedAddress::factory()
{
    IObjectPtr retVal;
    VTL_TRY
        retVal = factoryFromGUIDs(nullptr, nullptr);
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

// Starts from an address with two null GUIDs and fills its content from the serializer. A read
// that fails part way returns null, not the half-filled address.
IObjectPtr LocalResolvedAddress::factoryFromSerialized(const IObjectPtr& serializerObj)
{
    IObjectPtr retVal;
    VTL_TRY
        ASSIGN_TYPED(LocalResolvedAddress, address, factoryFromGUIDs(nullptr, nullptr));
        SANITY_CHECK(address->serializeDeserializeContent( SerializeDeserialize::DESERIALIZE, serializerObj));
        retVal = address;
    VTL_CATCH
    return retVal;
}

void LocalResolvedAddress::deleter(LocalResolvedAddress* address)
{
    Object::deleter(address);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(LocalResolvedAddress, DeserializationFactory, factoryFromSerialized)

VTL_DEFINE_ADDRESS_VALUE_OPERATIONS(LocalResolvedAddress, GUIDAddress_trait)

bool LocalResolvedAddress::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                                       const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        SANITY_CHECK(Data_abstract::serializeDeserializeContent(serializeDeserialize, serializerObj));
        SANITY_CHECK(GUIDAddress_trait::serializeDeserializeContent(serializeDeserialize, serializerObj));
        if (serializeDeserialize == SerializeDeserialize::SERIALIZE) {
            SANITY_CHECK(serializer->putString(getCoordinatorName()));
        }
        else {
            // A stream that ends after the GUIDs is logged and gives false, because the break
            // leaves the block before retVal is set.
            if (serializer->atEnd()) {
                LOG_ERROR("serializer at end");
                break;
            }
            SANITY_CHECK(serializer->isStringAvailable());
            fCachedCoordinatorName = serializer->getString();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_DEFINE_RESOLVED_ADDRESS_OPERATIONS(LocalResolvedAddress)

const std::string& LocalResolvedAddress::getHostName() const
{
    return IRuntimeHost::get().getLocalHostName();
}

// Has three outcomes: for the internal coordinator's own GUID, the service address of the
// registered object; for another coordinator whose host name is known, this address itself;
// otherwise null.
ConstIObjectPtr LocalResolvedAddress::resolved() const
{
    ConstIObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        if (fUpstreamCoordinatorGUID == internalCoordinatorGUID) {
            // A null addressed GUID skips the registry lookup and passes null on to
            // serviceAddressObj.
            retVal = AddressDetail::serviceAddressObj(fAddressedGUID ? Object::getRegisteredObject(fAddressedGUID)
                                                                     : nullptr);
            break;
        }
        // Another coordinator on this machine: routable when its host is known.
        if (!fUpstreamCoordinatorGUID || internalCoordinator->getHostName(fUpstreamCoordinatorGUID).empty()) {
            break;
        }
        retVal = shared_from_this();
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
