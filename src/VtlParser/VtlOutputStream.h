#ifndef VTL_OUTPUT_STREAM_H
#define VTL_OUTPUT_STREAM_H

#include <memory>
#include <string>

namespace Vtl {

// A sink for script output and console prompts.
class OutputStream {
public:
    virtual ~OutputStream();

    virtual bool flush();
    virtual bool write(const std::string& text) = 0;
};

typedef std::shared_ptr<OutputStream> OutputStreamPtr;

} // namespace Vtl

#endif
