#ifndef VTL_OUTPUT_STREAM_STRING_H
#define VTL_OUTPUT_STREAM_STRING_H

#include <string>

#include "VtlParser/VtlParsing/VtlInputStream.h"
#include "VtlParser/VtlParsing/VtlOutputStream.h"

namespace Vtl {

// An in-memory text that a writer fills and a reader drains: an output stream and, through its
// input part, an input stream at once. The input part's end mark says that nothing more will be
// written. Positions keep counting the characters dropped after they were read.
class OutputStreamString : public OutputStream, public virtual InputStream {
public:
    static OutputStreamPtr factory();

    ~OutputStreamString() override;

    bool flush() override;
    bool write(const std::string& text) override;
    bool advance() override;
    bool atEOF() override;
    bool discardOldBufferData() override;
    // The text not yet dropped, which is then emptied.
    virtual std::string getAndClearBuffer();
    virtual const std::string& getBuffer() const { return fText; }
    int getChar() override;
    // Everything written has been read.
    virtual bool isDrained() const;
    // Nothing more will be written.
    virtual bool setInputAtEOF();
    size_t getPos() override;
    bool setPos(size_t pos) override;

protected:
    OutputStreamString() = default;

    std::string fText;
    size_t fDiscardedCount = 0;
    size_t fPos = 0;
};

typedef std::shared_ptr<OutputStreamString> OutputStreamStringPtr;

} // namespace Vtl

#endif
