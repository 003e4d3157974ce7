/*
 * Holds the coordinator name of an address and gives the address kinds their share of
 * serialization, hashing, equality and text for it. The name enters through the constructor or
 * through deserialization, and the two treat a bad name differently: the first keeps it, the
 * second fails.
 */
#include "VtlAddress/VtlTraits/VtlCoordinatorNameAddress_trait.h"

#include <functional>

#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"

namespace Vtl {

CoordinatorNameAddress_trait::CoordinatorNameAddress_trait(const std::string& coordinatorName)
    : fCoordinatorName(coordinatorName)
{
    VTL_TRY
        if (!Utils::isIdentifierName(fCoordinatorName)) {
            LOG_ERROR("invalid coordinator name");
        }
    VTL_CATCH
}

bool CoordinatorNameAddress_trait::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                                               const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        if (serializeDeserialize == SerializeDeserialize::SERIALIZE) {
            SANITY_CHECK(serializer->putString(fCoordinatorName));
        }
        else if (serializeDeserialize == SerializeDeserialize::DESERIALIZE) {
            SANITY_CHECK(serializer->isStringAvailable());
            fCoordinatorName = serializer->getString();
            // Checked after the assignment, so on failure the field already holds the rejected
            // text. The caller has to discard the object when false is returned.
            SANITY_CHECK(Utils::isIdentifierName(fCoordinatorName));
        }
        else {
            LOG_ERROR("no serializeDeserialize");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

size_t CoordinatorNameAddress_trait::hash() const
{
    return std::hash<std::string>()(fCoordinatorName);
}

std::string CoordinatorNameAddress_trait::toString() const
{
    std::string retVal;
    VTL_TRY
        retVal = "Coordinator = " + fCoordinatorName;
    VTL_CATCH
    return retVal;
}

bool CoordinatorNameAddress_trait::operator==(const IObject& other) const
{
    bool retVal = false;
    VTL_TRY
        retVal = equalsAs(*this, other, [](const auto& a, const auto& b) {
            // Compares the stored text exactly, the same text that hash() uses, so equal names
            // have equal hashes. "Main" and "main" are different names.
            return a.fCoordinatorName == b.fCoordinatorName;
        });
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
