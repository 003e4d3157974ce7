#ifndef VTL_OM_EXPRESSION_LVALUE_HELPERS_H
#define VTL_OM_EXPRESSION_LVALUE_HELPERS_H

// File-local helpers shared by the source files of the lvalue expressions; included by those only.

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"
#include "VtlParser/VtlValues/VtlOMScope.h"

namespace Vtl {

namespace {

inline IOMNodePtr errorNode()
{
    OMStoredPtr retVal = OMStored::undefinedFactory();
    if (retVal) {
        retVal->setError();
    }
    return retVal;
}

inline bool needsScope(const OMScopePtr& scope)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(scope);
        if (scope->getType() != OMType::Map) {
            scope->setEmptyMap();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace

} // namespace Vtl

#endif
