#ifndef VTL_INPUT_STREAM_STD_IN_H
#define VTL_INPUT_STREAM_STD_IN_H

#include "VtlParser/VtlParsing/VtlInputStream.h"

namespace Vtl {

// The process's standard input, read with blocking stdio: a read waits until a character comes.
// One instance per process, shared by every user.
class InputStreamStdIn : public InputStreamForward {
public:
    static std::shared_ptr<InputStreamStdIn> factory();

    ~InputStreamStdIn() override;

    int getChar() override;

protected:
    InputStreamStdIn() = default;

    static std::shared_ptr<InputStreamStdIn> fInputStreamStdIn;
};

typedef std::shared_ptr<InputStreamStdIn> InputStreamStdInPtr;

} // namespace Vtl

#endif
