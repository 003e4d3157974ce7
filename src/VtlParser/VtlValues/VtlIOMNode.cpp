#include "VtlParser/VtlValues/VtlIOMNode.h"

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

FunctionSignaturePtr FunctionSignature::factory()
{
    FunctionSignaturePtr retVal;
    VTL_TRY
        retVal.reset(new FunctionSignature());
    VTL_CATCH
    return retVal;
}

FunctionSignature::~FunctionSignature() = default;

bool FunctionSignature::addLocalVariable(const std::string& localVariable)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! localVariable.empty());
        fLocalVariables.insert(localVariable);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool FunctionSignature::addParameter(const std::string& parameter)
{
    bool retVal = false;
    VTL_TRY
        // Only entry 0, the function's own name, may be empty.
        SANITY_CHECK(fParameterList.empty() || ! parameter.empty());
        fParameterList.push_back(parameter);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
