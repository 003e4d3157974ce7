/*
 * Holds a string as a data object whose serialized content is that string. Objects are created by
 * factoryFromString, which attaches the deleter and registers the object ID; rebuilding creates a
 * placeholder the same way and lets serializeDeserializeContent replace its text. Hash and
 * equality both work on fString, so equal strings hash alike when first hashed.
 */
#include "VtlData/VtlDataString.h"

#include <functional>

#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

const std::string DataString::TYPENAME = "DataString";

IObjectPtr DataString::factoryFromString(const std::string& str)
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr dataString(new DataString(str), DataString::deleter);
        SANITY_CHECK(Object::registerObjectID(dataString));
        retVal = dataString;
    VTL_CATCH
    return retVal;
}

// The placeholder goes through the normal factory, so a rebuilt object has the same deleter and ID
// registration as a new one. If its content cannot be read, the result is null and not the
// placeholder.
VTL_DEFINE_FACTORY_FROM_SERIALIZED(DataString, dataString, dataString, factoryFromString(Utils::EMPTY_STR))

void DataString::deleter(DataString* dataString)
{
    Object::deleter(dataString);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(DataString, DeserializationFactory, factoryFromSerialized)

bool DataString::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                             const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        // The base content comes first in both directions, so that lines are read in the order in
        // which they were written.
        SANITY_CHECK(Data_abstract::serializeDeserializeContent(serializeDeserialize, serializerObj));
        if (serializeDeserialize == SerializeDeserialize::SERIALIZE) {
            SANITY_CHECK(serializer->putString(fString));
        }
        else if (serializeDeserialize == SerializeDeserialize::DESERIALIZE) {
            SANITY_CHECK(! serializer->atEnd());
            // A line cut off before its line feed is not the string that was written.
            SANITY_CHECK(serializer->isStringAvailable());
            fString = serializer->getString();
        }
        else {
            LOG_ERROR("no serializeDeserialize");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

size_t DataString::hash() const
{
    size_t retVal = 0;
    VTL_TRY
        if (fHash == 0) {
            // The type name is mixed in so that other data classes holding the same text tend to
            // hash differently. A stored 0 stands for a hash not yet computed.
            fHash = std::hash<std::string>()(TYPENAME) ^ std::hash<std::string>()(fString);
        }
        retVal = fHash;
    VTL_CATCH
    return retVal;
}

std::string DataString::toString() const
{
    std::string retVal;
    VTL_TRY
        retVal = Object::toString() + " String = " + Utils::enquoteString(fString, '"');
    VTL_CATCH
    return retVal;
}

bool DataString::operator==(const IObject& other) const
{
    bool retVal = false;
    VTL_TRY
        retVal = equalsAs(*this, other, [](const DataString& a, const DataString& b) { return a.fString == b.fString; });
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
