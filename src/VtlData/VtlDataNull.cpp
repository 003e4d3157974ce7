/*
 * Supplies the object that stands for null in serialized data: one shared instance, made on first
 * request and carrying no content of its own, so reading and writing go no further than the base
 * class.
 */
#include "VtlData/VtlDataNull.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"

namespace Vtl {

const std::string DataNull::TYPENAME = "DataNull";
// Constant initialization sets the pointer to null before any dynamic initializer runs, so an
// instance made during start-up is not overwritten later.
constinit IObjectPtr DataNull::fSingletonObj;

IObjectPtr DataNull::newDataNull()
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr dataNull(new DataNull(), DataNull::deleter);
        // When registration fails, the result stays null and the local pointer frees the object
        // through the deleter.
        SANITY_CHECK(Object::registerObjectID(dataNull));
        retVal = dataNull;
    VTL_CATCH
    return retVal;
}

IObjectPtr DataNull::factory()
{
    IObjectPtr retVal;
    VTL_TRY
        if (!fSingletonObj) {
            // A failed creation leaves the pointer null, so the next call tries again.
            fSingletonObj = newDataNull();
        }
        retVal = fSingletonObj;
    VTL_CATCH
    return retVal;
}

// Reads nothing, and gives the singleton, which the reader of a type-prefixed object turns into null.
VTL_DEFINE_FACTORY_FROM_SERIALIZED(DataNull, dataNull, factory(), newDataNull())

void DataNull::deleter(DataNull* dataNull)
{
    Object::deleter(dataNull);
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(DataNull, DeserializationFactory, factoryFromSerialized)

bool DataNull::serializeDeserializeContent(SerializeDeserialize serializeDeserialize, const IObjectPtr& serializerObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, serializerObj);
        SANITY_CHECK(Data_abstract::serializeDeserializeContent(serializeDeserialize, serializerObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
