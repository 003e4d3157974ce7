/*
 * Holds the two GUIDs of an address, the addressed object's and its upstream coordinator's, and
 * does the work that depends on them: serialization, hashing, equality, text and URL. The
 * constructor asks the internal coordinator for its GUID to fill in what the caller left null.
 * Deserializing later overwrites both fields without that replacement.
 */
#include "VtlAddress/VtlTraits/VtlGUIDAddress_trait.h"

#include "VtlAddress/VtlAddressRouting.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"

namespace Vtl {

namespace {

// Hashes what the handle refers to. Null has nothing to follow and counts as 0.
size_t guidHash(GUID guid)
{
    return guid ? GUIDHash()(guid->get()) : 0;
}

} // namespace

GUIDAddress_trait::GUIDAddress_trait(GUID addressedGUID, GUID upstreamCoordinatorGUID)
{
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        // Each null is replaced on its own: two nulls give the coordinator's own address, and a
        // null upstream alone gives an object of this process's coordinator.
        fAddressedGUID = addressedGUID ? addressedGUID : internalCoordinatorGUID;
        fUpstreamCoordinatorGUID = upstreamCoordinatorGUID ? upstreamCoordinatorGUID : internalCoordinatorGUID;
    VTL_CATCH
}

bool GUIDAddress_trait::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                                    const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        if (serializeDeserialize == SerializeDeserialize::SERIALIZE) {
            SANITY_CHECK(serializer->putGUID(fAddressedGUID));
            SANITY_CHECK(serializer->putGUID(fUpstreamCoordinatorGUID));
        }
        else if (serializeDeserialize == SerializeDeserialize::DESERIALIZE) {
            SANITY_CHECK(serializer->isStringAvailable());
            // The addressed GUID comes first, as it was written. Each read is preceded by its own
            // check that text is left, so input that ends after one GUID fails.
            fAddressedGUID = serializer->getGUID();
            SANITY_CHECK(serializer->isStringAvailable());
            fUpstreamCoordinatorGUID = serializer->getGUID();
        }
        else {
            LOG_ERROR("no serializeDeserialize");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

size_t GUIDAddress_trait::hash() const
{
    // XOR ignores the order, so a swapped pair has the same hash and two equal GUIDs give 0.
    // Equality still tells such addresses apart.
    return guidHash(fAddressedGUID) ^ guidHash(fUpstreamCoordinatorGUID);
}

bool GUIDAddress_trait::isInternalCoordinatorAddress() const
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        // The null test keeps an address without an addressed GUID from ever counting as the
        // coordinator. The upstream GUID plays no part.
        retVal = fAddressedGUID && internalCoordinator->createGUID() == fAddressedGUID;
    VTL_CATCH
    return retVal;
}

std::string GUIDAddress_trait::toString() const
{
    std::string retVal;
    VTL_TRY
        retVal = "AddressedGUID = " + AddressDetail::guidText(fAddressedGUID) + " UpstreamCoordinatorGUID = " +
                 AddressDetail::guidText(fUpstreamCoordinatorGUID);
    VTL_CATCH
    return retVal;
}

std::string GUIDAddress_trait::getGUIDAddressURL(std::string tail) const
{
    std::string retVal;
    VTL_TRY
        std::shared_ptr<IAddressRouting> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IAddressRouting);
        std::string url = "vtl://" + AddressDetail::guidText(internalCoordinator->createGUID()) + "/" + AddressDetail::guidText(fAddressedGUID);
        // The separator is added only together with a tail: "a/b" appends "/a/b", and an empty
        // tail leaves no trailing slash.
        if (!tail.empty()) {
            url += "/" + tail;
        }
        retVal = url;
    VTL_CATCH
    return retVal;
}

bool GUIDAddress_trait::operator==(const IObject& other) const
{
    bool retVal = false;
    VTL_TRY
        retVal = equalsAs(*this, other, [](const auto& a, const auto& b) {
            // Both GUIDs must match, so the same object under a different upstream coordinator is
            // a different address.
            return a.fAddressedGUID == b.fAddressedGUID && a.fUpstreamCoordinatorGUID == b.fUpstreamCoordinatorGUID;
        });
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
