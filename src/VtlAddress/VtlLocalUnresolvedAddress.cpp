/*
 * Builds, serializes and resolves addresses made of a coordinator name and an index string, and
 * keeps the process-wide table of coordinator shorthands. A name given to
 * factoryFromCoordinatorNameIndices is first replaced through that table, so the later comparisons
 * with this process's coordinator name work on the full name. Only addresses of this process's
 * coordinator are looked up by resolved(). Shorthands must be defined before the addresses that
 * use them are made, as existing addresses are not adjusted again.
 */
#include "VtlAddress/VtlLocalUnresolvedAddress.h"

#include <unordered_map>

#include "VtlAddress/VtlAddressRouting.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

const std::string LocalUnresolvedAddress::TYPENAME = "LocalUnresolvedAddress";

namespace {

// A lower-cased shorthand to the coordinator name it stands for; kept for the whole process.
AddressDetail::LowerCaseKeyTable& coordinatorByLowercaseShorthand()
{
    // Built on the first call, so a shorthand can be defined or looked up during static
    // initialization elsewhere without meeting an unconstructed table.
    static AddressDetail::LowerCaseKeyTable fCoordinatorByLowercaseShorthand;
    return fCoordinatorByLowercaseShorthand;
}

} // namespace

IObjectPtr LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(const std::string& coordinatorName,
                                                                     const std::string& indices)
{
    IObjectPtr retVal;
    VTL_TRY
        const std::string adjustedCoordinatorName = getAdjustedCoordinatorName(coordinatorName);
        IObjectPtr address(new LocalUnresolvedAddress(adjustedCoordinatorName, indices), LocalUnresolvedAddress::deleter);
        SANITY_CHECK(Object::registerObjectID(address));
        retVal = address;
    VTL_CATCH
    return retVal;
}

// Empty indices together with this coordinator's name are what isInternalCoordinatorAddress tests
// for. The name still passes through the shorthand table on the way.
IObjectPtr LocalUnresolvedAddress::factory()
{
    return factoryFromCoordinatorNameIndices(IRuntimeHost::get().getCoordinatorName(), Utils::EMPTY_STR);
}

// Fills a default address for this process's coordinator from the serializer. The constructor is
// called directly, so the starting name does not go through the shorthands. The address is
// returned only once all its content has been read.
IObjectPtr LocalUnresolvedAddress::factoryFromSerialized(const IObjectPtr& serializerObj)
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr defaultAddress(
            new LocalUnresolvedAddress(IRuntimeHost::get().getCoordinatorName(), Utils::EMPTY_STR),
            LocalUnresolvedAddress::deleter);
        SANITY_CHECK(Object::registerObjectID(defaultAddress));
        ASSIGN_TYPED(LocalUnresolvedAddress, address, defaultAddress);
        SANITY_CHECK(address->serializeDeserializeContent( SerializeDeserialize::DESERIALIZE, serializerObj));
        retVal = address;
    VTL_CATCH
    return retVal;
}

void LocalUnresolvedAddress::deleter(LocalUnresolvedAddress* address)
{
    Object::deleter(address);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(LocalUnresolvedAddress, DeserializationFactory, factoryFromSerialized)

bool LocalUnresolvedAddress::defineShorthand(const std::string& shorthand, const std::string& coordinatorName)
{
    bool retVal = false;
    VTL_TRY
        coordinatorByLowercaseShorthand().define(shorthand, coordinatorName);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The shared empty string serves both as the fallback of the lookup and as the result after a
// failure, so the returned reference does not depend on a local object.
const std::string& LocalUnresolvedAddress::replaceShorthand(const std::string& name)
{
    VTL_TRY
        return coordinatorByLowercaseShorthand().lookup(name, Utils::EMPTY_STR);
    VTL_CATCH
    return Utils::EMPTY_STR;
}

std::string LocalUnresolvedAddress::getAdjustedCoordinatorName(const std::string& name)
{
    VTL_TRY
        const std::string& coordinatorName = replaceShorthand(name);
        // An empty result means that the name is no shorthand, so a shorthand defined with an
        // empty coordinator name acts as if it were undefined. The replacement is done once: with
        // "tc" defined as "TestCoordinator", the name "TC" gives "TestCoordinator", which is not
        // looked up again.
        if (!coordinatorName.empty()) {
            return coordinatorName;
        }
    VTL_CATCH
    return name;
}

VTL_DEFINE_ADDRESS_VALUE_OPERATIONS(LocalUnresolvedAddress, CoordinatorNameAddress_trait, IndexedAddress_trait)

bool LocalUnresolvedAddress::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                                         const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Data_abstract::serializeDeserializeContent(serializeDeserialize, serializerObj));
        // Writing and reading run through these same calls, which keeps the name before the
        // indices in both directions. Changing the order makes data written earlier unreadable.
        SANITY_CHECK(CoordinatorNameAddress_trait::serializeDeserializeContent(serializeDeserialize, serializerObj));
        SANITY_CHECK(IndexedAddress_trait::serializeDeserializeContent(serializeDeserialize, serializerObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string LocalUnresolvedAddress::getAsURL() const
{
    std::string retVal;
    VTL_TRY
        if (isInternalCoordinatorAddress()) {
            retVal = "vtl:////";
            break;
        }
        retVal = "vtl:///" + fCoordinatorName + "/" + fIndices;
    VTL_CATCH
    return retVal;
}

const std::string& LocalUnresolvedAddress::getCoordinatorName() const
{
    return fCoordinatorName;
}

const std::string& LocalUnresolvedAddress::getHostName() const
{
    return IRuntimeHost::get().getLocalHostName();
}

// Both parts are needed: the same name with indices means a service of this coordinator, and empty
// indices with another name mean a different coordinator. The name comparison is case-sensitive.
bool LocalUnresolvedAddress::isInternalCoordinatorAddress() const
{
    return getCoordinatorName() == IRuntimeHost::get().getCoordinatorName() && fIndices.empty();
}

// For another coordinator the address comes back unchanged, so a result that is not null does not
// prove that a service was found.
ConstIObjectPtr LocalUnresolvedAddress::resolved() const
{
    ConstIObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        // A service of another coordinator cannot be resolved here.
        if (getCoordinatorName() != IRuntimeHost::get().getCoordinatorName()) {
            retVal = shared_from_this();
            break;
        }
        retVal = AddressDetail::serviceAddressObj(internalCoordinator->resolveAddress(shared_from_this()));
    VTL_CATCH
    return retVal;
}

GUID LocalUnresolvedAddress::getUpstreamCoordinatorGUID() const
{
    GUID retVal = nullptr;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        // The emptiness test has to come first, since reading element 0 of an empty list is
        // undefined. No indices, or this coordinator's own name as the first index, both give the
        // internal coordinator's GUID without a lookup.
        if (fSplitIndices.empty() || fSplitIndices[0] == IRuntimeHost::get().getCoordinatorName()) {
            retVal = internalCoordinatorGUID;
            break;
        }
        const std::string& coordinatorIndexName = fSplitIndices[0];
        GUID upstreamCoordinatorGUID = nullptr;
        // Siblings are learnt under the host name of this machine's addresses; the line names the
        // lookup of a local coordinator as it always has.
        ASSIGN_AS("upstreamCoordinatorGUID = internalCoordinator->getUpstreamCoordinatorGUID( \"\", coordinatorIndexName);",
                  upstreamCoordinatorGUID,
                  internalCoordinator->getUpstreamCoordinatorGUID(IRuntimeHost::get().getLocalHostName(), coordinatorIndexName));
        retVal = upstreamCoordinatorGUID;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
