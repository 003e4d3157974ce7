#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"

#include <cstdio>
#include <unistd.h>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

OutputStreamPtr OutputStreamStdOut::fOutputStreamStdOut;

OutputStreamStdOut::~OutputStreamStdOut() = default;

OutputStreamPtr OutputStreamStdOut::factory()
{
    OutputStreamPtr retVal;
    VTL_TRY
        if (!fOutputStreamStdOut) {
            fOutputStreamStdOut = OutputStreamPtr(new OutputStreamStdOut());
        }
        retVal = fOutputStreamStdOut;
    VTL_CATCH
    return retVal;
}

bool OutputStreamStdOut::write(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        if (!isatty(1) || (IScriptHost::get().getReadStdIn() && !IScriptHost::get().getIsInteractive())) {
            fwrite(text.data(), 1, text.size(), stdout);
            retVal = true;
            break;
        }
        // A terminal wraps long lines badly: cut them at line feeds or blanks.
        std::string rest = text;
        while (!rest.empty()) {
            std::string piece = Utils::splitOffSegmentIfNeeded(rest, '\n', 256);
            fwrite(piece.data(), 1, piece.size(), stdout);
            fflush(stdout);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OutputStreamStdOut::flush()
{
    fflush(stdout);
    return true;
}

} // namespace Vtl
