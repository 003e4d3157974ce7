/*
 * Builds, serializes and resolves addresses given as coordinator name, indices and host name.
 * Whether the host is local steers nearly everything: the factory then returns a
 * LocalUnresolvedAddress, the coordinator name goes through the shorthands, and resolved() goes on
 * to the coordinator instead of returning the address itself. An object of this class can still
 * have a local host, because deserializing bypasses the factory's choice. Apart from the
 * addresses, a process-wide table maps keys to URLs, filled by defineServiceURL and read by
 * replaceURLKey.
 */
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"

#include <unordered_map>

#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlAddressRouting.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

const std::string RemoteUnresolvedAddress::TYPENAME = "RemoteUnresolvedAddress";

namespace {

// A lower-cased key to the URL that stands for it; kept for the whole process.
AddressDetail::LowerCaseKeyTable& serviceURLByLowercaseKey()
{
    // Created on the first call, so the table exists even when a key is defined during the static
    // initialization of another source file.
    static AddressDetail::LowerCaseKeyTable fServiceURLByLowercaseKey;
    return fServiceURLByLowercaseKey;
}

} // namespace

IObjectPtr RemoteUnresolvedAddress::factoryFromCoordinatorNameIndicesHostName(const std::string& coordinatorName,
                                                                              const std::string& indices,
                                                                              const std::string& hostName)
{
    IObjectPtr retVal;
    VTL_TRY
        if (IRuntimeHost::get().isLocalHost(hostName)) {
            retVal = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(coordinatorName, indices);
            break;
        }
        IObjectPtr address(new RemoteUnresolvedAddress(coordinatorName, indices, hostName),
                           RemoteUnresolvedAddress::deleter);
        SANITY_CHECK(Object::registerObjectID(address));
        retVal = address;
    VTL_CATCH
    return retVal;
}

// Empty indices name the coordinator and not one of its services. The call goes through the
// choosing factory, so a local host gives a LocalUnresolvedAddress here.
IObjectPtr RemoteUnresolvedAddress::factory()
{
    return factoryFromCoordinatorNameIndicesHostName(IRuntimeHost::get().getCoordinatorName(), Utils::EMPTY_STR,
                                                     "localhost");
}

IObjectPtr RemoteUnresolvedAddress::factoryFromSerialized(const IObjectPtr& serializerObj)
{
    IObjectPtr retVal;
    VTL_TRY
        // Built directly: what is read stays a remote unresolved address whatever its host.
        IObjectPtr defaultAddress(
            new RemoteUnresolvedAddress(IRuntimeHost::get().getCoordinatorName(), Utils::EMPTY_STR, "localhost"),
            RemoteUnresolvedAddress::deleter);
        SANITY_CHECK(Object::registerObjectID(defaultAddress));
        ASSIGN_TYPED(RemoteUnresolvedAddress, address, defaultAddress);
        // Replaces the placeholder name, indices and host given above. The result is assigned only
        // after this succeeds, so a partly read address is not returned.
        SANITY_CHECK(address->serializeDeserializeContent( SerializeDeserialize::DESERIALIZE, serializerObj));
        retVal = address;
    VTL_CATCH
    return retVal;
}

void RemoteUnresolvedAddress::deleter(RemoteUnresolvedAddress* address)
{
    Object::deleter(address);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(RemoteUnresolvedAddress, DeserializationFactory, factoryFromSerialized)

bool RemoteUnresolvedAddress::defineServiceURL(const std::string& key, const std::string& url)
{
    bool retVal = false;
    VTL_TRY
        serviceURLByLowercaseKey().define(key, url);
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string RemoteUnresolvedAddress::replaceURLKey(const std::string& url)
{
    VTL_TRY
        return serviceURLByLowercaseKey().lookup(url, url);
    VTL_CATCH
    return url;
}

VTL_DEFINE_ADDRESS_VALUE_OPERATIONS(RemoteUnresolvedAddress, CoordinatorNameAddress_trait,
                                     IndexedAddress_trait, HostNameAddress_trait)

bool RemoteUnresolvedAddress::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                                          const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Data_abstract::serializeDeserializeContent(serializeDeserialize, serializerObj));
        SANITY_CHECK(CoordinatorNameAddress_trait::serializeDeserializeContent(serializeDeserialize, serializerObj));
        SANITY_CHECK(IndexedAddress_trait::serializeDeserializeContent(serializeDeserialize, serializerObj));
        SANITY_CHECK(HostNameAddress_trait::serializeDeserializeContent(serializeDeserialize, serializerObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string RemoteUnresolvedAddress::getAsURL() const
{
    std::string retVal;
    VTL_TRY
        if (isInternalCoordinatorAddress()) {
            retVal = "vtl:////";
            break;
        }
        retVal = "vtl://" + fHostName + "/" + fCoordinatorName + "/" + fIndices;
    VTL_CATCH
    return retVal;
}

const std::string& RemoteUnresolvedAddress::getCoordinatorName() const
{
    VTL_TRY
        if (IRuntimeHost::get().isLocalHost(fHostName)) {
            // The shorthand table's entry, or the name itself: both outlive the call.
            const std::string& coordinatorName = LocalUnresolvedAddress::replaceShorthand(fCoordinatorName);
            // An empty replacement is not used; the stored name is returned instead.
            if (!coordinatorName.empty()) {
                return coordinatorName;
            }
        }
    VTL_CATCH
    return fCoordinatorName;
}

const std::string& RemoteUnresolvedAddress::getHostName() const
{
    return HostNameAddress_trait::getHostName();
}

// The name is compared after shorthand replacement, so a shorthand for this process's coordinator
// counts as well. With any index the address names something below the coordinator and the result
// is false.
bool RemoteUnresolvedAddress::isInternalCoordinatorAddress() const
{
    return IRuntimeHost::get().isLocalHost(fHostName) &&
           getCoordinatorName() == IRuntimeHost::get().getCoordinatorName() && fIndices.empty();
}

ConstIObjectPtr RemoteUnresolvedAddress::resolved() const
{
    ConstIObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(Utils::stringWithFormat("fHostName = %s", fHostName.c_str()));
        }
        if (!IRuntimeHost::get().isLocalHost(fHostName)) {
            // A host elsewhere cannot be resolved further in this process, so the address is its
            // own result.
            retVal = shared_from_this();
            break;
        }
        LOG_NOTE("resolves to local");
        const std::string coordinatorName = getCoordinatorName();
        if (coordinatorName != IRuntimeHost::get().getCoordinatorName()) {
            // Another coordinator on this host: the host name has done its work and is dropped,
            // and the replaced coordinator name is passed on.
            retVal = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(coordinatorName, fIndices);
            break;
        }
        // Reached only for a local host and this process's own coordinator, so resolveAddress is
        // asked only about addresses that are its own.
        retVal = AddressDetail::serviceAddressObj(internalCoordinator->resolveAddress(shared_from_this()));
    VTL_CATCH
    return retVal;
}

GUID RemoteUnresolvedAddress::getUpstreamCoordinatorGUID() const
{
    GUID retVal = nullptr;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        // Without indices the address names the coordinator itself.
        const std::string serviceName = fSplitIndices.empty() ? getCoordinatorName() : fSplitIndices[0];
        // This process's coordinator answers with its own GUID directly; other combinations of
        // host and service name are looked up by the coordinator.
        if (IRuntimeHost::get().isLocalHost(fHostName) && serviceName == IRuntimeHost::get().getCoordinatorName()) {
            retVal = internalCoordinator->createGUID();
            break;
        }
        GUID upstreamCoordinatorGUID = nullptr;
        ASSIGN(upstreamCoordinatorGUID, internalCoordinator->getUpstreamCoordinatorGUID(fHostName, serviceName));
        retVal = upstreamCoordinatorGUID;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
