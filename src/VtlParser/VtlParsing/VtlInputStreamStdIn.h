#ifndef VTL_INPUT_STREAM_STD_IN_H
#define VTL_INPUT_STREAM_STD_IN_H

#include "VtlParser/VtlParsing/VtlInputStream.h"

namespace Vtl {

// The process's standard input, read with blocking stdio: a read waits until a character comes.
// One instance per process, shared by every user.
class InputStreamStdIn : public virtual InputStream {
public:
    static std::shared_ptr<InputStreamStdIn> factory();

    ~InputStreamStdIn() override;

    bool advance() override;
    bool flush() override;
    int getChar() override;
    size_t getPos() override;
    // Only the current position is accepted: standard input cannot go back.
    bool setPos(size_t pos) override;

protected:
    InputStreamStdIn() = default;

    size_t fCount = 0;
    // -2 when not read yet.
    int fCurChar = -2;

    static std::shared_ptr<InputStreamStdIn> fInputStreamStdIn;
};

typedef std::shared_ptr<InputStreamStdIn> InputStreamStdInPtr;

} // namespace Vtl

#endif
