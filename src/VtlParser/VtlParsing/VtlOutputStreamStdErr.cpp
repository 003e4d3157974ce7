#include "VtlParser/VtlParsing/VtlOutputStreamStdErr.h"

#include <string>
#include <string_view>
#include <unistd.h>

#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlOutputFile.h"
#include "VtlLogger/VtlStandardOutput.h"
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

namespace {

// Writes to the descriptor of standard error, past stdio, whose retries would block again after a
// termination signal; what standard output holds goes first where the user sees both together. A write given up for the process's end is not the script's failure.
bool writeStdErr(std::string_view text)
{
    std::string problem;
    return writeStandardError(text, problem) || isOutputWaitStopped();
}

} // namespace

bool OutputStreamStdErr::write(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        if (!isStandardErrorTerminal() || (IScriptHost::get().getReadStdIn() && !IScriptHost::get().getIsInteractive())) {
            // As before, a failed write is not the script's: standard error has nowhere to say it.
            writeStdErr(text);
            retVal = true;
            break;
        }
        // A terminal wraps long lines badly: cut them at line feeds or blanks.
        std::string rest = text;
        while (!rest.empty()) {
            std::string piece = Utils::splitOffSegmentIfNeeded(rest, '\n', 256);
            if (!writeStdErr(piece)) {
                break;
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool OutputStreamStdErr::flush()
{
    // Written at once: nothing is held.
    return true;
}

} // namespace Vtl
