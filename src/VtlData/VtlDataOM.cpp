/*
 * Holds a script value as a data object and converts it to and from one line of JSON text. Both
 * text factories go through parseJSONStr and then factoryFromOMNode, while writing goes through
 * contentText and stringifyNode; the conversions themselves are done by the object that
 * IOMText::get returns. Hash, equality and serialization share contentText, so objects that write
 * the same line compare equal and hash alike when first hashed. Display text takes a separate path
 * through nodeToString.
 */
#include "VtlData/VtlDataOM.h"

#include <functional>

#include "VtlData/VtlOMText.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

const std::string DataOM::TYPENAME = "DataOM";

IObjectPtr DataOM::factoryFromOMNode(IOMNodePtr omNode)
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr dataOM(new DataOM(omNode), DataOM::deleter);
        // Registration has to follow the creation of the owning pointer; Data_abstract::serialize
        // later finds the object again through its ID.
        SANITY_CHECK(Object::registerObjectID(dataOM));
        retVal = dataOM;
    VTL_CATCH
    return retVal;
}

IObjectPtr DataOM::factoryFromJSONStr(const std::string& jsonString)
{
    IObjectPtr retVal;
    VTL_TRY
        IOMNodePtr omNode = parseJSONStr(jsonString);
        // Without this exit a failed parse would reach factoryFromOMNode, which accepts a null
        // node, and bad text would come back as a valid object that serializes as "null".
        if (!omNode) {
            break;
        }
        retVal = factoryFromOMNode(omNode);
    VTL_CATCH
    return retVal;
}

IObjectPtr DataOM::factoryFromSerialized(const IObjectPtr& serializerObj)
{
    IObjectPtr retVal;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        SANITY_CHECK(serializer->isStringAvailable());
        std::string jsonString = serializer->getString();
        IOMNodePtr omNode = parseJSONStr(jsonString);
        if (!omNode) {
            break;
        }
        retVal = factoryFromOMNode(omNode);
    VTL_CATCH
    return retVal;
}

void DataOM::deleter(DataOM* dataOM)
{
    Object::deleter(dataOM);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(DataOM, DeserializationFactory, factoryFromSerialized)

bool DataOM::serializeDeserializeContent(SerializeDeserialize serializeDeserialize, const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        if (serializeDeserialize == SerializeDeserialize::SERIALIZE) {
            std::string jsonString;
            if (!contentText(jsonString)) {
                break;
            }
            SANITY_CHECK(serializer->putString(jsonString));
        }
        else if (serializeDeserialize == SerializeDeserialize::DESERIALIZE) {
            SANITY_CHECK(serializer->isStringAvailable());
            std::string jsonString = serializer->getString();
            // A failed parse keeps the old node.
            IOMNodePtr omNode = parseJSONStr(jsonString);
            if (!omNode) {
                break;
            }
            fOMNode = omNode;
        }
        else {
            LOG_ERROR("unexpected serializeDeserialize");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

size_t DataOM::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHash == 0) {
            // Of the text that equality compares.
            std::string text;
            // When the node has no text, contentText leaves the string empty, and the hash is then
            // made from the type name and an empty text. A stored hash of 0 means that none has
            // been computed yet.
            contentText(text);
            fHash = std::hash<std::string>()(TYPENAME) ^ std::hash<std::string>()(text);
        }
        retVal = fHash;
    VTL_CATCH
    return retVal;
}

std::string DataOM::toString() const
{
    std::string retVal;
    VTL_TRY
        if (!fOMNode) {
            retVal = Object::toString() + " OM = nullptr";
            break;
        }
        retVal = Object::toString() + " OM = " + Utils::enquoteString(nodeToString(fOMNode), '"');
    VTL_CATCH
    return retVal;
}

bool DataOM::operator==(const IObject& other) const
{
    bool retVal = false;
    VTL_TRY
        // The same data is the same text: what the wire carries, so that every object equals its
        // own copy read back (a NaN, which equals no value, included).
        retVal = equalsAs(*this, other, [](const DataOM& a, const DataOM& b) {
            // An object whose node has no text still equals itself this way, whereas the
            // comparison below would fail for it. Sharing a node also saves two conversions.
            if (a.fOMNode == b.fOMNode) {
                return true;
            }
            std::string text;
            std::string otherText;
            return a.contentText(text) && b.contentText(otherText) && text == otherText;
        });
    VTL_CATCH
    return retVal;
}

std::string DataOM::stringify() const
{
    std::string retVal;
    VTL_TRY
        if (!fOMNode) {
            break;
        }
        std::string jsonString;
        if (!stringifyNode(fOMNode, jsonString)) {
            break;
        }
        retVal = jsonString;
    VTL_CATCH
    return retVal;
}

IOMNodePtr DataOM::parseJSONStr(const std::string& jsonString)
{
    IOMNodePtr retVal;
    VTL_TRY
        IOMText* omText = IOMText::get();
        SANITY_CHECK(omText);
        // The parser fills an existing value, so an undefined one is created first. If parsing
        // fails, asNode is not reached and the result stays null.
        OMStoredPtr omNode = omText->undefinedFactory();
        SANITY_CHECK(omNode);
        SANITY_CHECK_AS("ParseTask::call(omNode, jsonString)", omText->parseInto(omNode, jsonString));
        retVal = omText->asNode(omNode);
    VTL_CATCH
    return retVal;
}

bool DataOM::stringifyNode(const IOMNodePtr& omNode, std::string& jsonString)
{
    bool retVal = false;
    VTL_TRY
        IOMText* omText = IOMText::get();
        SANITY_CHECK(omText);
        std::string text = omText->stringify(omNode);
        // Every value has a text: an empty one means the conversion failed (and said why).
        if (text.empty()) {
            break;
        }
        // The output is assigned only on success, so the caller's string keeps its old value on
        // failure; hash relies on that.
        jsonString = text;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool DataOM::contentText(std::string& jsonString) const
{
    // An object without a node writes "null" and therefore equals one whose node has the text
    // "null". stringify differs here: it gives an empty string when there is no node.
    if (!fOMNode) {
        jsonString = "null";
        return true;
    }
    return stringifyNode(fOMNode, jsonString);
}

std::string DataOM::nodeToString(const IOMNodePtr& omNode)
{
    // Without a text converter the display text is just empty; this is not treated as an error.
    return IOMText::get() ? IOMText::get()->toString(omNode) : std::string();
}

} // namespace Vtl
