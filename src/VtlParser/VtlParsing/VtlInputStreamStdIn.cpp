#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"

#include <cstdio>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"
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
            fHeldChar = -1;
            fIsAtEOF = true;
            retVal = -1;
            break;
        }
        if (fHeldChar == -2) {
            // The reader of standard output sees what was written before the process waits for
            // input (stdio's own buffer of standard input needs no wait).
#ifdef __GLIBC__
            const bool isReadWaiting = stdin->_IO_read_ptr >= stdin->_IO_read_end;
#else
            const bool isReadWaiting = true;
#endif
            if (isReadWaiting) {
                OutputStreamStdOut::flushHeld();
            }
            // Its reader has gone: nothing read could be answered, and the process ends.
            if (OutputStreamStdOut::isReaderGone()) {
                fHeldChar = -1;
                fIsAtEOF = true;
                retVal = -1;
                break;
            }
            int c = getchar();
            if (c < 0) {
                fHeldChar = -1;
                fIsAtEOF = true;
            } else {
                fHeldChar = c;
            }
        }
        retVal = fHeldChar;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
