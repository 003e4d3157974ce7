#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"

#include <cerrno>
#include <cstdio>
#ifdef __linux__
#include <stdio_ext.h>
#endif
#include <unistd.h>

#include "VtlLogger/VtlLogger.h"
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
    if (isWritten && !ferror(stdout)) {
        return true;
    }
    const int error = errno;
    // Another failure (a full disk) is this write's: the stream takes the next one.
    clearerr(stdout);
    if (error == EPIPE && !fIsReaderGone) {
        fIsReaderGone = true;
#ifdef __linux__
        // What is held for that reader can never reach it.
        __fpurge(stdout);
#endif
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
        if (!isatty(1) || (IScriptHost::get().getReadStdIn() && !IScriptHost::get().getIsInteractive())) {
            retVal = noteOutcome(fwrite(text.data(), 1, text.size(), stdout) == text.size());
            break;
        }
        // A terminal wraps long lines badly: cut them at line feeds or blanks.
        std::string rest = text;
        retVal = true;
        while (!rest.empty() && retVal && !fIsReaderGone) {
            std::string piece = Utils::splitOffSegmentIfNeeded(rest, '\n', 256);
            retVal = noteOutcome(fwrite(piece.data(), 1, piece.size(), stdout) == piece.size() && fflush(stdout) == 0);
        }
    VTL_CATCH
    return retVal;
}

bool OutputStreamStdOut::flush()
{
    if (fIsReaderGone) {
        return fReaderGoneHandler != nullptr;
    }
    return noteOutcome(fflush(stdout) == 0);
}

} // namespace Vtl
