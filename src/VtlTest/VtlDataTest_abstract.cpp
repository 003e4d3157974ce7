/*
 * Sends a data object through a serializer and back to see that nothing is lost. After the
 * inherited object checks, the object is written to a string stream, rebuilt from that text and
 * compared with its source. One serializer instance does both directions, and writing is ended
 * before reading starts.
 */
#include "VtlTest/VtlDataTest_abstract.h"

#include <sstream>

#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlData_abstract.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSerializer_abstract.h"

namespace Vtl {

bool DataTest_abstract::objectTest(ConstIObjectPtr dataObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        ASSIGN_CONST_TYPED(IData, data, dataObj);
        SANITY_CHECK(ObjectTest_abstract::objectTest(dataObj));
        SANITY_CHECK(dynamic_cast<const Data_abstract*>(data.get()));
        const std::string& objTypeName = data->typeName();
        SANITY_CHECK(! objTypeName.empty());
        DeserializationFactoryWrapperClass deserializationFactory = Object::getDeserializationFactory(objTypeName);
        SANITY_CHECK(! deserializationFactory.wrappedFactoryIsNull());
        if (dynamic_cast<const DataNull*>(data.get())) {
            // Nothing to carry: it is not serialized.
            retVal = true;
            // Leaves the VTL_TRY block with retVal already true, so the round trip below is
            // skipped.
            break;
        }
        ASSIGN_TYPED(ISerializer, serializer, Serializer_abstract::defaultSerializerFactory());
        IObjectPtr serializerObj = std::dynamic_pointer_cast<IObject>(serializer);
        std::ostringstream output;
        SANITY_CHECK(serializer->startSerialize(&output));
        SANITY_CHECK(Data_abstract::serialize(dataObj, serializer));
        serializer->endSerialize();
        const std::string serializedStr = output.str();
        // An empty text would give the rebuild nothing to read, so it is caught here, before the
        // input stream is made.
        SANITY_CHECK(! serializedStr.empty());
        std::istringstream input(serializedStr);
        SANITY_CHECK(serializer->startDeserialize(&input));
        IObjectPtr newDataObj = Data_abstract::factoryFromTypePrefixedSerialized(serializerObj);
        serializer->endDeserialize();
        SANITY_CHECK(newDataObj);
        const IObject* newDataObjPtr = newDataObj.get();
        const IObject* dataObjPtr = dataObj.get();
        // Identity is accepted first, as a rebuild may hand back the same object; otherwise
        // operator== on the pointed-to objects decides.
        SANITY_CHECK(newDataObjPtr == dataObjPtr || *newDataObjPtr == *dataObjPtr);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
