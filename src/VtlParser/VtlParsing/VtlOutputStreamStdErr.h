#ifndef VTL_OUTPUT_STREAM_STD_ERR_H
#define VTL_OUTPUT_STREAM_STD_ERR_H

#include "VtlParser/VtlParsing/VtlOutputStream.h"

namespace Vtl {

// The process's standard error. On a terminal, long texts go out in pieces of at most
// 256 characters, each flushed; to a pipe or a file, or when the coordinator reads standard
// input without being interactive, a text goes out whole. One instance per process.
class OutputStreamStdErr : public OutputStream {
public:
    static OutputStreamPtr factory();

    ~OutputStreamStdErr() override;

    bool flush() override;
    bool write(const std::string& text) override;

protected:
    OutputStreamStdErr() = default;

    static OutputStreamPtr fOutputStreamStdErr;
};

} // namespace Vtl

#endif
