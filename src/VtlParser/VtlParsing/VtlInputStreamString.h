#ifndef VTL_INPUT_STREAM_STRING_H
#define VTL_INPUT_STREAM_STRING_H

#include <string>

#include "VtlParser/VtlParsing/VtlInputStream.h"

namespace Vtl {

// A text held in memory, to which more text can be fed while it is read. The characters before
// the read position can be discarded; positions keep counting them.
class InputStreamString : public virtual InputStream {
public:
    static InputStreamPtr factory(const std::string& text);
    // A text that is all there is: its end is the end of the input at once, whether the task
    // reading it waits for input or not (a task that reads asynchronously would otherwise wait for
    // more text at its end).
    static InputStreamPtr wholeTextFactory(const std::string& text);

    ~InputStreamString() override;

    bool advance() override;
    bool discardOldBufferData() override;
    // Appends text; true. Text fed after the end was reached is never read.
    virtual bool feed(std::string text);
    bool flush() override;
    int getChar() override;
    size_t getPos() override;
    bool setPos(size_t pos) override;
    size_t getLine() override;

protected:
    explicit InputStreamString(const std::string& text);

    std::string fText;
    size_t fPos = 0;
    // Characters dropped before fText.
    size_t fDiscardedCount = 0;
    // The line of fPos, kept as the position moves.
    size_t fLine = 1;
    // The first character of fText that a position may still name; those before it are
    // discarded but not yet dropped.
    size_t fHeldFrom = 0;
    bool fIsWholeText = false;
};

typedef std::shared_ptr<InputStreamString> InputStreamStringPtr;

} // namespace Vtl

#endif
