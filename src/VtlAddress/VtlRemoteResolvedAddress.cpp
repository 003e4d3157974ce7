/*
 * Builds, serializes and resolves addresses that are given as a pair of GUIDs. factoryFromGUIDs
 * picks between this class and LocalResolvedAddress by asking the internal coordinator for the
 * upstream coordinator's host, while deserializing builds this class directly and leaves the
 * choice to a later resolved(). The host name is a cache with three sources: a lookup on first
 * need, the serialized text, or the setter. Serializing goes through the name getters, so a host
 * name not yet learnt is looked up before it is written.
 */
#include "VtlAddress/VtlRemoteResolvedAddress.h"

#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlAddressRouting.h"
#include "VtlAddress/VtlAddressable.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

const std::string RemoteResolvedAddress::TYPENAME = "RemoteResolvedAddress";

IObjectPtr RemoteResolvedAddress::newAddress(GUID addressedGUID, GUID upstreamCoordinatorGUID)
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr address(new RemoteResolvedAddress(addressedGUID, upstreamCoordinatorGUID),
                           RemoteResolvedAddress::deleter);
        SANITY_CHECK(Object::registerObjectID(address));
        retVal = address;
    VTL_CATCH
    return retVal;
}

IObjectPtr RemoteResolvedAddress::factoryFromGUIDs(GUID addressedGUID, GUID upstreamCoordinatorGUID)
{
    IObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        // Tested before the lookup, so the coordinator is not asked about a null GUID. The
        // constructor then puts the internal coordinator's own GUID in the place of the null.
        if (!upstreamCoordinatorGUID) {
            retVal = newAddress(addressedGUID, upstreamCoordinatorGUID);
            break;
        }
        const std::string& hostName = internalCoordinator->getHostName(upstreamCoordinatorGUID);
        // Only a known host that is not local gives a remote address. An empty name, meaning that
        // the coordinator gave no host, falls through to the local factory just as a local host
        // does.
        if (!hostName.empty() && !IRuntimeHost::get().isLocalHost(hostName)) {
            retVal = newAddress(addressedGUID, upstreamCoordinatorGUID);
            break;
        }
        retVal = LocalResolvedAddress::factoryFromGUIDs(addressedGUID, upstreamCoordinatorGUID);
        SANITY_CHECK(retVal);
    VTL_CATCH
    return retVal;
}

IObjectPtr RemoteResolvedAddress::factory()
{
    return factoryFromGUIDs(nullptr, nullptr);
}

IObjectPtr RemoteResolvedAddress::factoryFromSerialized(const IObjectPtr& serializerObj)
{
    IObjectPtr retVal;
    VTL_TRY
        ASSIGN_TYPED(RemoteResolvedAddress, address, newAddress(nullptr, nullptr));
        SANITY_CHECK(address->serializeDeserializeContent( SerializeDeserialize::DESERIALIZE, serializerObj));
        retVal = address;
    VTL_CATCH
    return retVal;
}

void RemoteResolvedAddress::deleter(RemoteResolvedAddress* address)
{
    Object::deleter(address);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(RemoteResolvedAddress, DeserializationFactory, factoryFromSerialized)

VTL_DEFINE_ADDRESS_VALUE_OPERATIONS(RemoteResolvedAddress, GUIDAddress_trait)

bool RemoteResolvedAddress::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                                        const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        SANITY_CHECK(Data_abstract::serializeDeserializeContent(serializeDeserialize, serializerObj));
        SANITY_CHECK(GUIDAddress_trait::serializeDeserializeContent(serializeDeserialize, serializerObj));
        if (serializeDeserialize == SerializeDeserialize::SERIALIZE) {
            // The reading branch must take the two names in this same order, after the GUIDs,
            // because both are plain strings and a swap would go unnoticed.
            SANITY_CHECK(serializer->putString(getCoordinatorName()));
            SANITY_CHECK(serializer->putString(getHostName()));
        }
        else {
            if (serializer->atEnd()) {
                LOG_ERROR("serializer at end");
                break;
            }
            SANITY_CHECK(serializer->isStringAvailable());
            fCachedCoordinatorName = serializer->getString();
            SANITY_CHECK(serializer->isStringAvailable());
            fCachedHostName = serializer->getString();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_DEFINE_RESOLVED_ADDRESS_OPERATIONS(RemoteResolvedAddress)

const std::string& RemoteResolvedAddress::getHostName() const
{
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        // An empty cache means not learnt yet, so a lookup that gives no name is tried again on
        // the next call. This process's own GUID is answered by the runtime host, without asking
        // the coordinator for a host name.
        if (fCachedHostName.empty() && fUpstreamCoordinatorGUID) {
            if (fUpstreamCoordinatorGUID == internalCoordinator->createGUID()) {
                fCachedHostName = IRuntimeHost::get().getLocalHostName();
            }
            else {
                fCachedHostName = internalCoordinator->getHostName(fUpstreamCoordinatorGUID);
            }
        }
        return fCachedHostName;
    VTL_CATCH
    return Utils::EMPTY_STR;
}

ConstIObjectPtr RemoteResolvedAddress::resolved() const
{
    ConstIObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        const std::string hostName = getHostName();
        if (hostName.empty()) {
            break;
        }
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(Utils::stringWithFormat("hostName = %s", hostName.c_str()));
        }
        // The factory receives only the GUIDs and asks the coordinator for the host again; the
        // name cached here is not passed on.
        if (!IRuntimeHost::get().isLocalHost(hostName)) {
            retVal = RemoteResolvedAddress::factoryFromGUIDs(fAddressedGUID, fUpstreamCoordinatorGUID);
            break;
        }
        LOG_NOTE("resolves to local");
        // Null when no object is registered under the GUID, and also when the registered object is
        // not an IAddressable.
        std::shared_ptr<const IAddressable> service = std::dynamic_pointer_cast<const IAddressable>(
            fAddressedGUID ? Object::getRegisteredObject(fAddressedGUID) : nullptr);
        // Under this process's own coordinator the service's own address is the answer, and the
        // result stays null when no such service is registered.
        if (fUpstreamCoordinatorGUID == internalCoordinator->createGUID()) {
            if (service) {
                retVal = service->getAddressObj();
            }
            break;
        }
        // A service of this process cannot belong to another coordinator.
        if (service) {
            break;
        }
        // The host is local but the coordinator is another one, and the GUID is not a service
        // here: the address cannot be narrowed further and stands for itself.
        retVal = shared_from_this();
    VTL_CATCH
    return retVal;
}

bool RemoteResolvedAddress::setCoordinatorName(const std::string& coordinatorName)
{
    bool retVal = false;
    VTL_TRY
        fCachedCoordinatorName = coordinatorName;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// A non-empty name stops getHostName from looking one up; setting an empty name makes the next
// call look it up again.
bool RemoteResolvedAddress::setHostName(const std::string& hostName)
{
    bool retVal = false;
    VTL_TRY
        fCachedHostName = hostName;
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
