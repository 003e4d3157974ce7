#ifndef VTL_OUTPUT_STREAM_STD_OUT_H
#define VTL_OUTPUT_STREAM_STD_OUT_H

#include "VtlParser/VtlParsing/VtlOutputStream.h"

namespace Vtl {

// The process's standard output. On a terminal, long texts go out in pieces of at most
// 256 characters, each flushed; to a pipe or a file, or when the coordinator reads standard
// input without being interactive, a text goes out whole. One instance per process.
//
// Once its reader has gone (a pipe closed at the other end: SIGPIPE is ignored, so the write
// fails with EPIPE), the program is told once through its handler, on the thread that wrote: the
// stand-alone coordinator ends as a filter does, and its later writes are dropped. Without a
// handler (a host's standard output is the host's, not the runtime's to end), a write fails.
//
// Written with writeStandardOutput, not stdio: once a termination signal stops the waits
// (stopOutputWaits), a write waiting for a reader that takes nothing gives up, and what it did not
// write is dropped without a script error. Where the program turned holding on
// (setStandardOutputHeld), texts are held and go when due or at flushHeld.
class OutputStreamStdOut : public OutputStream {
public:
    typedef void (*ReaderGoneHandler)();

    static OutputStreamPtr factory();
    // Installed by the program before anything is written.
    static void setReaderGoneHandler(ReaderGoneHandler handler) { fReaderGoneHandler = handler; }
    static bool isReaderGone() { return fIsReaderGone; }

    ~OutputStreamStdOut() override;

    bool flush() override;
    bool write(const std::string& text) override;

    // Hands what is held for standard output to its reader, noting a reader that has gone as a
    // write does: called before the process reads input or waits, and at a script's end.
    static bool flushHeld();

protected:
    OutputStreamStdOut() = default;

    // False when the stream failed; a reader that has gone is noted and told.
    static bool noteOutcome(bool isWritten);

    static OutputStreamPtr fOutputStreamStdOut;
    // Written on the runtime's thread only (the one that writes script output).
    static ReaderGoneHandler fReaderGoneHandler;
    static bool fIsReaderGone;
};

} // namespace Vtl

#endif
