#include "VtlParser/VtlInputStream.h"

namespace Vtl {

InputStream::~InputStream() = default;

bool InputStream::atEOF()
{
    return fIsAtEOF;
}

bool InputStream::discardOldBufferData()
{
    return true;
}

bool InputStream::isEndOfLineChar(int c)
{
    return c == 13 || c == 10;
}

bool InputStream::setAtEOF()
{
    fIsAtEOF = true;
    return true;
}

} // namespace Vtl
