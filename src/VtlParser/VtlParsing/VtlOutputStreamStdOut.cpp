#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#ifdef __linux__
#include <stdio_ext.h>
#endif
#include <unistd.h>

#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlOutputFile.h"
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

namespace {

// Writes to the descriptor of standard output, past stdio (whose retries would block again after a
// termination signal); what stdio holds for it goes first, so that the order stays.
bool writeStdOut(std::string_view text)
{
    if (!flushStandardOutput()) {
        return false;
    }
    std::string problem;
    return writeOutput(STDOUT_FILENO, text, problem);
}

} // namespace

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
            retVal = noteOutcome(writeStdOut(text));
            break;
        }
        // A terminal wraps long lines badly: cut them at line feeds or blanks.
        std::string rest = text;
        retVal = true;
        while (!rest.empty() && retVal && !fIsReaderGone) {
            std::string piece = Utils::splitOffSegmentIfNeeded(rest, '\n', 256);
            retVal = noteOutcome(writeStdOut(piece));
        }
    VTL_CATCH
    return retVal;
}

bool OutputStreamStdOut::flush()
{
    if (fIsReaderGone) {
        return fReaderGoneHandler != nullptr;
    }
    // Everything this stream writes is written at once; stdio holds what others printed.
    return noteOutcome(writeStdOut(std::string_view()));
}

} // namespace Vtl
