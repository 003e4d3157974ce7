#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"

#include <cstdio>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

InputStreamStdInPtr InputStreamStdIn::fInputStreamStdIn;

InputStreamStdIn::~InputStreamStdIn() = default;

InputStreamStdInPtr InputStreamStdIn::factory()
{
    InputStreamStdInPtr retVal;
    VTL_TRY
        if (!fInputStreamStdIn) {
            fInputStreamStdIn = InputStreamStdInPtr(new InputStreamStdIn());
        }
        retVal = fInputStreamStdIn;
    VTL_CATCH
    return retVal;
}

int InputStreamStdIn::getChar()
{
    int retVal = -2;
    VTL_TRY
        if (fIsAtEOF) {
            retVal = -1;
            break;
        }
        SANITY_CHECK(IRuntimeHost::get().makeCoordinator());
        if (IScriptHost::get().isTerminating()) {
            fCurChar = -1;
            fIsAtEOF = true;
            retVal = -1;
            break;
        }
        if (fCurChar == -2) {
            int c = getchar();
            if (c < 0) {
                fCurChar = -1;
                fIsAtEOF = true;
            } else {
                fCurChar = c;
            }
        }
        retVal = fCurChar;
    VTL_CATCH
    return retVal;
}

bool InputStreamStdIn::advance()
{
    bool retVal = false;
    VTL_TRY
        if (fCurChar >= 0) {
            ++fCount;
            fCurChar = -2;
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

bool InputStreamStdIn::flush()
{
    fCurChar = -2;
    return true;
}

size_t InputStreamStdIn::getPos()
{
    return fCount;
}

bool InputStreamStdIn::setPos(size_t pos)
{
    return pos == fCount;
}

} // namespace Vtl
