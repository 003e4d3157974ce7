/*
 * Keeps the indices of an address in two forms, the text and its list of items, and one routine
 * brings both to pairs of name and number. The constructor and deserialization store the text
 * first and then pass both fields to splitIndices, which may lengthen the text while it fills the
 * list. Serializing, hashing, comparing and printing use the text alone, so code that changes the
 * text has to split it again to keep the list in step.
 */
#include "VtlAddress/VtlTraits/VtlIndexedAddress_trait.h"

#include <functional>

#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"

namespace Vtl {

IndexedAddress_trait::IndexedAddress_trait(const std::string& indices) : fIndices(indices)
{
    splitIndices(fIndices, fSplitIndices);
}

// For "a/1/b" the items are a, 1 and b; three is odd, so the list becomes a, 1, b, 0 and the
// caller's text "a/1/b/0". An even text stays as it is.
void IndexedAddress_trait::splitIndices(std::string& indices, StringList& splitIndices)
{
    VTL_TRY
        if (indices.empty()) {
            // On deserialization the list may still hold the items of the previous text.
            splitIndices.clear();
            break;
        }
        splitIndices = Utils::strSplit(indices, '/', false);
        for (size_t position = 1; position < splitIndices.size(); ++position) {
            const std::string& item = splitIndices[position];
            if (position % 2 == 1) {
                if (!Utils::isNumeric(item)) {
                    LOG_ERROR("invalid index number");
                }
            }
            else if (!Utils::isIdentifierName(item)) {
                LOG_ERROR("invalid index name");
            }
        }
        if (splitIndices.size() % 2 == 1) {
            splitIndices.push_back("0");
            indices += "/0";
        }
    VTL_CATCH
}

bool IndexedAddress_trait::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                                       const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        if (serializeDeserialize == SerializeDeserialize::SERIALIZE) {
            SANITY_CHECK(serializer->putString(fIndices));
        }
        else if (serializeDeserialize == SerializeDeserialize::DESERIALIZE) {
            SANITY_CHECK(serializer->isStringAvailable());
            fIndices = serializer->getString();
            splitIndices(fIndices, fSplitIndices);
        }
        else {
            LOG_ERROR("no serializeDeserialize");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

size_t IndexedAddress_trait::hash() const
{
    return std::hash<std::string>()(fIndices);
}

std::string IndexedAddress_trait::toString() const
{
    std::string retVal;
    VTL_TRY
        retVal = "Indices = " + fIndices;
    VTL_CATCH
    return retVal;
}

bool IndexedAddress_trait::operator==(const IObject& other) const
{
    bool retVal = false;
    VTL_TRY
        retVal = equalsAs(*this, other, [](const auto& a, const auto& b) {
            // Addresses built from "a" and "a/0" compare equal, since both keep the text "a/0".
            return a.fIndices == b.fIndices;
        });
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
