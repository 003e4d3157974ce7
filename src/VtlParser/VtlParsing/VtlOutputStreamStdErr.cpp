#include "VtlParser/VtlParsing/VtlOutputStreamStdErr.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

OutputStreamPtr OutputStreamStdErr::fOutputStreamStdErr;

OutputStreamStdErr::~OutputStreamStdErr() = default;

OutputStreamPtr OutputStreamStdErr::factory()
{
    OutputStreamPtr retVal;
    VTL_TRY
        if (!fOutputStreamStdErr) {
            fOutputStreamStdErr = OutputStreamPtr(new OutputStreamStdErr());
        }
        retVal = fOutputStreamStdErr;
    VTL_CATCH
    return retVal;
}

bool OutputStreamStdErr::write(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        if (!isatty(2) || (IScriptHost::get().getReadStdIn() && !IScriptHost::get().getIsInteractive())) {
            fwrite(text.data(), 1, text.size(), stderr);
            retVal = true;
            break;
        }
        // A terminal wraps long lines badly: cut them at line feeds or blanks.
        std::string rest = text;
        while (!rest.empty()) {
            std::string piece = Utils::splitOffSegmentIfNeeded(rest, '\n', 256);
            fwrite(piece.data(), 1, piece.size(), stderr);
            fflush(stderr);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OutputStreamStdErr::flush()
{
    bool retVal = false;
    VTL_TRY
        std::cerr.flush();
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
