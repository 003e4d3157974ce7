#ifndef VTL_INPUT_STREAM_CONSOLE_H
#define VTL_INPUT_STREAM_CONSOLE_H

#include <cstdint>

#include "VtlParser/VtlParsing/VtlInputStream.h"

namespace Vtl {

// The echo code of the console: 1 and 3 let the terminal edit and echo whole lines; every other
// code (0, 2, and -1 for "not set yet") leaves echo off.
typedef int32_t EchoType;

#ifdef _WIN32
// The console's keyboard as InputStreamConsole polls it on Windows; a test puts its own in place.
class ConsoleKeyboard {
public:
    virtual ~ConsoleKeyboard() = default;
    // Whether a key is waiting; never waits itself.
    virtual bool isKeyWaiting() = 0;
    // The next code of the waiting key, not echoed (0 to 255; negative: no more input).
    virtual int readKey() = 0;
};
#endif

// The keyboard of an interactive coordinator, read without ever blocking the runtime thread: a
// terminal on descriptor 0 is switched to non-blocking, character-at-a-time input, and put back
// as it was when the stream goes or the process exits. A descriptor 0 that is no terminal (a
// pipe, a file) is read as it is and never changed. One instance per process.
class InputStreamConsole : public InputStreamForward {
public:
    static std::shared_ptr<InputStreamConsole> factory();

    ~InputStreamConsole() override;

    int getChar() override;
    virtual EchoType getEchoType() const { return fEchoType; }
    // Applies the echo code to the terminal; the code is stored even when the terminal cannot
    // follow. False when descriptor 0 is no terminal or the terminal refuses.
    virtual bool setEchoType(EchoType type);
#ifdef _WIN32
    // The keyboard polled from now on; null puts the system's keyboard back.
    static void setKeyboard(const std::shared_ptr<ConsoleKeyboard>& keyboard);
#endif

protected:
    InputStreamConsole();

    EchoType fEchoType = -1;

    static std::shared_ptr<InputStreamConsole> fInputStreamConsole;
};

typedef std::shared_ptr<InputStreamConsole> InputStreamConsolePtr;

} // namespace Vtl

#endif
