#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"

#include <cerrno>
#include <cstdio>

#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlOutputFile.h"
#include "VtlLogger/VtlStandardOutput.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

OutputStreamPtr OutputStreamStdOut::fOutputStreamStdOut;
OutputStreamStdOut::ReaderGoneHandler OutputStreamStdOut::fReaderGoneHandler = nullptr;
bool OutputStreamStdOut::fIsReaderGone = false;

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

bool OutputStreamStdOut::noteOutcome(bool isWritten)
{
    if (isWritten) {
        return true;
    }
    const int error = errno;
    clearerr(stdout);
    if (isOutputWaitStopped()) {
        // A termination signal ended the write: what was not written goes with the process, and
        // the script is not told of a failure of its own.
        return true;
    }
    // Another failure (a full disk) is this write's: the stream takes the next one.
    if (error == EPIPE && !fIsReaderGone) {
        fIsReaderGone = true;
        if (fReaderGoneHandler) {
            fReaderGoneHandler();
        }
    }
    return fIsReaderGone && fReaderGoneHandler;
}

bool OutputStreamStdOut::write(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        if (fIsReaderGone) {
            // The process ends (with a handler) or the host's reader has gone: nothing more goes out.
            retVal = fReaderGoneHandler != nullptr;
            break;
        }
        if (!isStandardOutputTerminal() ||
            (IScriptHost::get().getReadStdIn() && !IScriptHost::get().getIsInteractive())) {
            retVal = noteOutcome(writeStandardOutput(text));
            break;
        }
        // A terminal wraps long lines badly: cut them at line feeds or blanks.
        std::string rest = text;
        retVal = true;
        while (!rest.empty() && retVal && !fIsReaderGone) {
            std::string piece = Utils::splitOffSegmentIfNeeded(rest, '\n', 256);
            retVal = noteOutcome(writeStandardOutput(piece));
        }
    VTL_CATCH
    return retVal;
}

bool OutputStreamStdOut::flush()
{
    if (fIsReaderGone) {
        return fReaderGoneHandler != nullptr;
    }
    // Held output goes when it is due (writeStandardOutput) or at flushHeld's points, not after
    // every text; otherwise it was written at once, and stdio holds only what others printed.
    return noteOutcome(writeStandardOutput(std::string_view()));
}

bool OutputStreamStdOut::flushHeld()
{
    if (fIsReaderGone) {
        return fReaderGoneHandler != nullptr;
    }
    return noteOutcome(flushStandardOutput());
}

} // namespace Vtl
