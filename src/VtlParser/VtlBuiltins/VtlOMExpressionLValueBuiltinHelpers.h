#ifndef VTL_OM_EXPRESSION_LVALUE_BUILTIN_HELPERS_H
#define VTL_OM_EXPRESSION_LVALUE_BUILTIN_HELPERS_H

// File-local helpers shared by the source files of the built-in groups; included by those only.

#include <cmath>

#include "VtlParser/VtlEvaluation/VtlOMExpressionLValue.h"

namespace Vtl {

namespace {

// A number used as a count, an index or a radix: truncated toward zero; false for NaN and values
// the integer does not hold.
inline bool truncatedOMInt(OMFloat d, OMInt& i)
{
    return ! std::isnan(d) && OMNode::toExactOMInt(std::trunc(d), i);
}

} // namespace

} // namespace Vtl

#endif
