/*
 * Keeps the host-name part of an address as the text it was given and maps it only when asked.
 * getHostName asks the runtime host at each call, so a change in the host table shows without
 * rebuilding the address, while serializing and printing use the stored text. Deserializing
 * replaces that text, and later lookups start from the new name.
 */
#include "VtlAddress/VtlTraits/VtlHostNameAddress_trait.h"

#include <functional>

#include "VtlAddress/VtlAddressRouting.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

const std::string& HostNameAddress_trait::getHostName() const
{
    VTL_TRY
        // No host is registered under the empty name; asking would only log the empty name.
        if (fHostName.empty()) {
            break;
        }
        const std::string& hostAddress = IRuntimeHost::get().getHostAddress(fHostName);
        if (!hostAddress.empty()) {
            // This reference comes from the runtime host and not from this object, so the string
            // has to stay alive there after the call.
            return hostAddress;
        }
    VTL_CATCH
    return fHostName;
}

bool HostNameAddress_trait::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                                        const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        if (serializeDeserialize == SerializeDeserialize::SERIALIZE) {
            SANITY_CHECK(serializer->putString(fHostName));
        }
        else if (serializeDeserialize == SerializeDeserialize::DESERIALIZE) {
            // Checked before the read, so that a missing line fails the call and leaves the old
            // name in place.
            SANITY_CHECK(serializer->isStringAvailable());
            fHostName = serializer->getString();
        }
        else {
            LOG_ERROR("no serializeDeserialize");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

size_t HostNameAddress_trait::hash() const
{
    return std::hash<std::string>()(fHostName);
}

std::string HostNameAddress_trait::toString() const
{
    std::string retVal;
    VTL_TRY
        retVal = "Hostname = " + fHostName;
    VTL_CATCH
    return retVal;
}

bool HostNameAddress_trait::operator==(const IObject& other) const
{
    bool retVal = false;
    VTL_TRY
        retVal = equalsAs(*this, other, [](const auto& a, const auto& b) {
            return a.getHostName() == b.getHostName();
        });
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
