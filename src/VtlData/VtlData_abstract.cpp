/*
 * Writes data objects as a type-name line followed by their content, and rebuilds them by looking
 * up a factory under that name. The string functions set up a default serializer over a text
 * buffer and delegate to the same type-prefixed path that nested objects use. Reading ends in
 * deserializeTypePrefixed, whose result separates an absent object from a failure; the simpler
 * readers reduce both to null.
 */
#include "VtlData/VtlData_abstract.h"

#include <istream>
#include <ostream>

#include "VtlData/VtlDataNull.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

bool Data_abstract::serialize(ConstIObjectPtr obj, const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        ConstIDataPtr adjustedData = std::dynamic_pointer_cast<const IData>(obj);
        // The cast gives null both for an absent object and for one that is not an IData. Writing
        // DataNull in its place keeps a type-name line in the stream, so a reader does not take
        // the next line for this object.
        if (!adjustedData) {
            ASSIGN(adjustedData, std::dynamic_pointer_cast<const IData>(DataNull::factory()));
        }
        SANITY_CHECK(adjustedData->serialize(serializerObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Data_abstract::serialize(const IObjectPtr& serializerObj) const
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        SANITY_CHECK(serializer->putString(typeName()));
        // The content operation is not const: take the object's own owning pointer.
        ASSIGN_TYPED(Data_abstract, data, Vtl::Object::getObjectFromID(shared_from_this()->getID()));
        // The lookup above goes through the object ID, so an object must be owned by a shared
        // pointer and registered before it can be serialized.
        SANITY_CHECK(data->serializeDeserializeContent( SerializeDeserialize::SERIALIZE, serializer));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The base class has no content of its own and succeeds in both directions, so derived classes can
// call it first.
bool Data_abstract::serializeDeserializeContent(SerializeDeserialize serializeDeserialize,
                                                const IObjectPtr& serializerObj)
{
    return true;
}

std::string Data_abstract::serializeToStr(ConstIObjectPtr obj)
{
    std::string retVal;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, Serializer_abstract::defaultSerializerFactory());
        // Text, buffer and stream are declared in this order because each uses the one before it;
        // they are destroyed in reverse.
        std::string text;
        SerializerStringOutputBuffer outputBuffer(text);
        std::ostream outputStream(&outputBuffer);
        SANITY_CHECK(serializer->startSerialize(&outputStream));
        bool serialized = serialize(obj, serializer);
        // The serializer is ended even after a failed write; the result is judged only afterwards.
        serializer->endSerialize();
        // A text cut short by a failed write would read back as a different object.
        SANITY_CHECK(serialized);
        retVal = std::move(text);
    VTL_CATCH
    return retVal;
}

IObjectPtr Data_abstract::deserializeFromStr(const std::string& str)
{
    IObjectPtr retVal;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, Serializer_abstract::defaultSerializerFactory());
        // The buffer must outlive the stream that reads from it, so it is declared first.
        SerializerStringInputBuffer inputBuffer(str);
        std::istream inputStream(&inputBuffer);
        SANITY_CHECK(serializer->startDeserialize(&inputStream));
        IObjectPtr obj = factoryFromTypePrefixedSerialized(serializer);
        // Text left over is logged, but does not undo the object read before it.
        serializer->endDeserialize();
        retVal = obj;
    VTL_CATCH
    return retVal;
}

IObjectPtr Data_abstract::factoryFromTypePrefixedSerialized(const IObjectPtr& serializerObj)
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr obj;
        if (!deserializeTypePrefixed(serializerObj, obj)) {
            break;
        }
        retVal = obj;
    VTL_CATCH
    return retVal;
}

bool Data_abstract::deserializeTypePrefixed(const IObjectPtr& serializerObj, IObjectPtr& obj,
                                            bool (*acceptTypeName)(const std::string& typeName))
{
    bool retVal = false;
    // Cleared first, so a caller that reuses its pointer does not keep an old object after a
    // failure or a "DataNull".
    obj.reset();
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        SANITY_CHECK(! serializer->atEnd());
        SANITY_CHECK(serializer->isStringAvailable());
        std::string typeName = serializer->getString();
        // "DataNull" passes whatever the filter says, because an absent object is allowed in a
        // restricted slot too.
        if (acceptTypeName && typeName != DataNull::TYPENAME && !acceptTypeName(typeName)) {
            LOG_ERROR(Utils::stringWithFormat("unexpected type %s", typeName.c_str()));
            break;
        }
        // Only classes made to be rebuilt from text are: the type name comes from outside, and
        // must not choose which other objects (services, the coordinator) get created.
        DeserializationFactoryWrapperClass factory = Object::getDeserializationFactory(typeName);
        if (factory.wrappedFactoryIsNull()) {
            if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                LOG_NOTE(Utils::stringWithFormat("wrapped deserialization factory for %s is null", typeName.c_str()));
            }
            break;
        }
        IObjectPtr result = factory.call(serializerObj);
        if (!result) {
            break;
        }
        // For a "DataNull" line the factory returns the singleton, obj stays null and the result
        // is true. A type without a factory also leaves obj null, but gives false.
        if (result != DataNull::factory()) {
            obj = result;
        }
        retVal = true;
    VTL_CATCH
    if (!retVal) {
        // Logged above (or in the nested rebuild): the levels above add nothing.
        DeserializationFactoryWrapperClass::setRebuildFailureReported();
    }
    return retVal;
}

} // namespace Vtl
