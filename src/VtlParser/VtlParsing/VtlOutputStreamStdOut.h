#ifndef VTL_OUTPUT_STREAM_STD_OUT_H
#define VTL_OUTPUT_STREAM_STD_OUT_H

#include "VtlParser/VtlParsing/VtlOutputStream.h"

namespace Vtl {

// The process's standard output. On a terminal, long texts go out in pieces of at most
// 256 characters, each flushed; to a pipe or a file, or when the coordinator reads standard
// input without being interactive, a text goes out whole. One instance per process.
class OutputStreamStdOut : public OutputStream {
public:
    static OutputStreamPtr factory();

    ~OutputStreamStdOut() override;

    bool flush() override;
    bool write(const std::string& text) override;

protected:
    OutputStreamStdOut() = default;

    static OutputStreamPtr fOutputStreamStdOut;
};

} // namespace Vtl

#endif
