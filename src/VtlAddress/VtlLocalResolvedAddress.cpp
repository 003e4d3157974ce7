#include "VtlAddress/VtlLocalResolvedAddress.h"

#include <functional>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"
#include "VtlService/VtlService_abstract.h"

namespace Vtl {

const std::string LocalResolvedAddress::TYPENAME = "LocalResolvedAddress";

namespace {

const std::string& guidText(GUID guid)
{
    return guid ? guid->toString(GUIDStringFormat::UPPERCASE_DASHED) : Utils::EMPTY_STR;
}

} // namespace

IObjectPtr LocalResolvedAddress::factoryFromGUIDs(GUID addressedGUID, GUID upstreamCoordinatorGUID)
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr address(new LocalResolvedAddress(addressedGUID, upstreamCoordinatorGUID),
                           LocalResolvedAddress::deleter);
        SANITY_CHECK(Object::registerObjectID(address));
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

std::string LocalResolvedAddress::getAsURL() const
{
    std::string retVal;
    VTL_TRY
        if (isInternalCoordinatorAddress()) {
            retVal = "vtl:////";
            break;
        }
        retVal = "vtl://" + guidText(fUpstreamCoordinatorGUID) + "/" + guidText(fAddressedGUID);
    VTL_CATCH
    return retVal;
}

const std::string& LocalResolvedAddress::getCoordinatorName() const
{
    VTL_TRY
        if (!fCachedCoordinatorName.empty() || !fUpstreamCoordinatorGUID) {
            break;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        // Stays empty, and is asked for again, while the coordinator knows no name.
        fCachedCoordinatorName = internalCoordinator->getCoordinatorName(fUpstreamCoordinatorGUID);
    VTL_CATCH
    return fCachedCoordinatorName;
}

const std::string& LocalResolvedAddress::getHostName() const
{
    return InternalCoordinator::fCoordinatorHostNameStr;
}

bool LocalResolvedAddress::isInternalCoordinatorAddress() const
{
    return GUIDAddress_trait::isInternalCoordinatorAddress();
}

ConstIObjectPtr LocalResolvedAddress::resolved() const
{
    ConstIObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        if (fUpstreamCoordinatorGUID == internalCoordinatorGUID) {
            ConstIServicePtr service = std::dynamic_pointer_cast<const IService>(
                fAddressedGUID ? Object::getRegisteredObject(fAddressedGUID) : nullptr);
            if (service) {
                retVal = service->getAddressObj();
            }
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
