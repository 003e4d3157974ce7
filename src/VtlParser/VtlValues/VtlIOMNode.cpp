#include "VtlParser/VtlValues/VtlIOMNode.h"

#include <atomic>

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

uint64_t IOMNodeMap::nextIdentity()
{
    // Maps are made on more than one thread (data read off the runtime thread): an atomic count.
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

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
