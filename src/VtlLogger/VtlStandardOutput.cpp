#include "VtlLogger/VtlStandardOutput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#ifdef __linux__
#include <stdio_ext.h>
#endif
#include <thread>

#include "VtlLogger/VtlOutputFile.h"

namespace Vtl {

namespace {

// What the runtime holds for standard output. Set up by setStandardOutputHeld and then used by
// its thread alone (the owner); other threads find nothing to hand over.
struct HeldOutput {
    std::string text;
    bool isHolding = false;
    std::thread::id owner;
    // The reader of standard output has gone: nothing more can reach it.
    bool isReaderGone = false;
};

// Never destroyed: a flush at exit may come after static destructors.
HeldOutput& heldOutput()
{
    static HeldOutput* held = new HeldOutput();
    return *held;
}

bool isOwner(const HeldOutput& held)
{
    return held.isHolding && held.owner == std::this_thread::get_id();
}

// Standard output and error are one file (`2>&1`), learnt once.
bool isStandardErrorSameFile()
{
    static const bool isSame = [] {
        struct stat output;
        struct stat error;
        return ::fstat(STDOUT_FILENO, &output) == 0 && ::fstat(STDERR_FILENO, &error) == 0 &&
               output.st_dev == error.st_dev && output.st_ino == error.st_ino;
    }();
    return isSame;
}

// Writes the text after what stdio holds, so that the order stays.
bool writeAfterStdio(std::string_view text)
{
    HeldOutput& held = heldOutput();
    // What stdio holds can never reach a reader that has gone, and after the stop would wait.
    if (held.isReaderGone || isOutputWaitStopped()) {
#ifdef __linux__
        __fpurge(stdout);
#elif defined(__APPLE__)
        ::fpurge(stdout);
#endif
        if (held.isReaderGone) {
            errno = EPIPE;
            return false;
        }
    } else if (std::fflush(stdout) != 0) {
        return false;
    }
    std::string problem;
    if (writeOutput(STDOUT_FILENO, text, problem)) {
        return true;
    }
    // A host's reader (a named pipe's) may come back; the program's process ends.
    if (errno == EPIPE && held.isHolding) {
        held.isReaderGone = true;
    }
    return false;
}

bool handOverHeld(HeldOutput& held)
{
    std::string text;
    text.swap(held.text);
    const bool retVal = writeAfterStdio(text);
    // The buffer keeps its room for the next texts.
    text.clear();
    held.text.swap(text);
    return retVal;
}

} // namespace

void setStandardOutputHeld()
{
    HeldOutput& held = heldOutput();
    held.owner = std::this_thread::get_id();
    held.text.reserve(HELD_OUTPUT_BYTES);
    held.isHolding = true;
}

bool isStandardOutputTerminal()
{
    static const bool isTerminal = ::isatty(STDOUT_FILENO) == 1;
    return isTerminal;
}

bool isStandardErrorTerminal()
{
    static const bool isTerminal = ::isatty(STDERR_FILENO) == 1;
    return isTerminal;
}

bool writeStandardOutput(std::string_view text)
{
    HeldOutput& held = heldOutput();
    if (!isOwner(held)) {
        return writeAfterStdio(text);
    }
    if (held.isReaderGone) {
        errno = EPIPE;
        return false;
    }
    held.text += text;
    const bool isDue = isStandardOutputTerminal() ? text.find('\n') != std::string_view::npos
                                                  : held.text.size() >= HELD_OUTPUT_BYTES;
    return !isDue || handOverHeld(held);
}

bool flushStandardOutput()
{
    HeldOutput& held = heldOutput();
    if (isOwner(held) && !held.text.empty()) {
        return handOverHeld(held);
    }
    return writeAfterStdio(std::string_view());
}

bool isStandardOutputPending()
{
    const HeldOutput& held = heldOutput();
    return isOwner(held) && !held.text.empty();
}

bool writeStandardError(std::string_view text, std::string& problem)
{
    HeldOutput& held = heldOutput();
    if (isOwner(held) && !held.text.empty() && (isStandardOutputTerminal() || isStandardErrorSameFile())) {
        handOverHeld(held);
    }
    return writeOutput(STDERR_FILENO, text, problem);
}

} // namespace Vtl
