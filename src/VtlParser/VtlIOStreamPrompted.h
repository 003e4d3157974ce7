#ifndef VTL_IO_STREAM_PROMPTED_H
#define VTL_IO_STREAM_PROMPTED_H

#include <string>

#include "VtlParser/VtlInputStream.h"
#include "VtlParser/VtlOutputStream.h"

namespace Vtl {

// The console over a raw input stream and an output stream: it takes the input a whole line at a
// time and hands the line to its reader character by character, and writes to the output stream.
// A task that reads through one of these reads asynchronously.
class IOStreamPrompted : public OutputStream, public virtual InputStream {
public:
    static InputStreamPtr factory(InputStreamPtr input, OutputStreamPtr output);

    ~IOStreamPrompted() override;

    bool flush() override;
    bool write(const std::string& text) override;
    bool advance() override;
    bool atEOF() override;
    int getChar() override;
    virtual InputStreamPtr getNestedInputStream() const { return fNestedInputStream; }
    virtual OutputStreamPtr getNestedOutputStream() const { return fNestedOutputStream; }
    size_t getPos() override;
    bool setPos(size_t pos) override;

protected:
    IOStreamPrompted(InputStreamPtr input, OutputStreamPtr output);

    // True from the start of a line until its first character arrives.
    bool fIsLineStart = false;
    // A prompt has been shown for the current line.
    bool fIsPrompted = false;
    std::string fLine;
    size_t fLinePos = 0;
    // The characters of all earlier lines.
    size_t fEarlierLinesLength = 0;
    InputStreamPtr fNestedInputStream;
    OutputStreamPtr fNestedOutputStream;
};

} // namespace Vtl

#endif
