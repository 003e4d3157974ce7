#include "VtlParser/VtlOMExpression.h"

namespace Vtl {

OMFunctionState::~OMFunctionState() = default;

} // namespace Vtl
