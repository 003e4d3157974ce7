/*
 * Defaults for output sinks: flush succeeds because nothing is buffered here.
 */
#include "VtlParser/VtlOutputStream.h"

namespace Vtl {

OutputStream::~OutputStream() = default;

bool OutputStream::flush()
{
    return true;
}

} // namespace Vtl
