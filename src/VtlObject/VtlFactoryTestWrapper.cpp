#include "VtlObject/VtlFactoryTestWrapper.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlObject.h"

namespace Vtl {

IObjectPtr FactoryWrapperClass::call() const
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr obj;
        if (fFactory) {
            obj = fFactory();
        }
        if (!obj) {
            LOG_ERROR("no object");
            break;
        }
        retVal = obj;
    VTL_CATCH
    return retVal;
}

IObjectPtr DeserializationFactoryWrapperClass::call(IObjectPtr serializer) const
{
    IObjectPtr retVal;
    VTL_TRY
        IObjectPtr obj;
        if (fFactory) {
            obj = fFactory(serializer);
        }
        if (!obj) {
            LOG_ERROR("no object");
            break;
        }
        retVal = obj;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
