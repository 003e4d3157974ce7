/*
 * Holds the out-of-line virtual destructors of the expression and frame base classes.
 */
#include "VtlParser/VtlOMExpression.h"

namespace Vtl {

OMExpression::~OMExpression() = default;

OMFunctionState::~OMFunctionState() = default;

} // namespace Vtl
