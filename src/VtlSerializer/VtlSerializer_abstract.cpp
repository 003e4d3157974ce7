#include "VtlSerializer/VtlSerializer_abstract.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

IObjectPtr Serializer_abstract::serializerFactory(const std::string& typeName)
{
    IObjectPtr retVal;
    VTL_TRY
        FactoryWrapperClass factory = Object::getFactory(typeName);
        if (factory.wrappedFactoryIsNull()) {
            break;
        }
        retVal = factory.call();
    VTL_CATCH
    return retVal;
}

IObjectPtr Serializer_abstract::defaultSerializerFactory()
{
    return serializerFactory("SimpleSerializer");
}

} // namespace Vtl
