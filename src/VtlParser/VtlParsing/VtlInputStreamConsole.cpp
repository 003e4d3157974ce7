#include "VtlParser/VtlParsing/VtlInputStreamConsole.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#ifdef _WIN32
#include <conio.h>
#else
#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlStandardOutput.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlUtils/VtlRuntimeHost.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

#ifdef _WIN32
namespace {

// The console's keyboard: polled, read without echo.
class SystemConsoleKeyboard : public ConsoleKeyboard {
public:
    bool isKeyWaiting() override { return ::_kbhit() != 0; }
    int readKey() override { return ::_getch(); }
};

std::shared_ptr<ConsoleKeyboard>& installedKeyboard()
{
    static std::shared_ptr<ConsoleKeyboard> keyboard = std::make_shared<SystemConsoleKeyboard>();
    return keyboard;
}

} // namespace

void InputStreamConsole::setKeyboard(const std::shared_ptr<ConsoleKeyboard>& keyboard)
{
    installedKeyboard() = keyboard ? keyboard : std::make_shared<SystemConsoleKeyboard>();
}
#else
namespace {

// Descriptor 0 as it was before the console changed it. Its open file description is shared with
// the processes around this one (the shell that started it): the terminal settings and the
// non-blocking flag must both go back, or the shell's own reads fail.
struct SavedTerminal {
    bool isSaved = false;
    struct termios termios {};
    int statusFlags = 0;
};

SavedTerminal gSavedTerminal;
bool gIsExitHandlerRegistered = false;

void restoreTerminal()
{
    if (!gSavedTerminal.isSaved) {
        return;
    }
    gSavedTerminal.isSaved = false;
    tcsetattr(0, TCSANOW, &gSavedTerminal.termios);
    fcntl(0, F_SETFL, gSavedTerminal.statusFlags);
}

extern "C" void restoreTerminalAtExit()
{
    restoreTerminal();
}

// Whether descriptor 0's terminal hands over each key as it comes, not whole lines.
bool isOutOfLineMode()
{
    struct termios settings;
    return tcgetattr(0, &settings) == 0 && (settings.c_lflag & ICANON) == 0;
}

} // namespace
#endif

InputStreamConsolePtr InputStreamConsole::fInputStreamConsole;

#ifdef _WIN32
// The Windows console needs no mode switch: the keyboard is polled and read without echo.
InputStreamConsole::InputStreamConsole() = default;

InputStreamConsole::~InputStreamConsole() = default;
#else
InputStreamConsole::InputStreamConsole()
{
    VTL_TRY
        struct termios termios;
        int result = tcgetattr(0, &termios);
        if (result != 0 && errno == ENOTTY) {
            // A pipe or a file: select and read never block on it as it is; it stays untouched.
            break;
        }
        VERIFY(result == 0);
        int f = fcntl(0, F_GETFL);
        VERIFY(f != -1);
        gSavedTerminal.termios = termios;
        gSavedTerminal.statusFlags = f;
        gSavedTerminal.isSaved = true;
        if (!gIsExitHandlerRegistered) {
            gIsExitHandlerRegistered = atexit(restoreTerminalAtExit) == 0;
        }
        f = fcntl(0, F_SETFL, f | O_NONBLOCK);
        VERIFY(f != -1);

        termios.c_lflag &= ~(ICANON | ECHO);
        if (fEchoType == 1 || fEchoType == 3) {
            termios.c_lflag |= ECHO;
        }
        termios.c_cc[VMIN] = 0;
        termios.c_cc[VTIME] = 0;
        VERIFY(tcsetattr(0, TCSANOW, &termios) == 0);

        if (IScriptHost::get().getIsInteractive() && !IScriptHost::get().getReadStdIn() &&
            IScriptHost::get().getScriptFilePath().empty()) {
            // After what standard output holds: stdio's text goes first at the next flush.
            flushStandardOutput();
            printf("Interactive Vantrel version %sb%d (x64, built at %s %s) started\n", Utils::VANTREL_VERSION,
                   Utils::VANTREL_BUILD_NUMBER, Utils::VANTREL_BUILD_DATE, Utils::VANTREL_BUILD_TIME);
        }
    VTL_CATCH
}

InputStreamConsole::~InputStreamConsole()
{
    restoreTerminal();
}
#endif

InputStreamConsolePtr InputStreamConsole::factory()
{
    InputStreamConsolePtr retVal;
    VTL_TRY
        if (!fInputStreamConsole) {
            fInputStreamConsole = InputStreamConsolePtr(new InputStreamConsole());
        }
        retVal = fInputStreamConsole;
    VTL_CATCH
    return retVal;
}

#ifdef _WIN32
int InputStreamConsole::getChar()
{
    int retVal = -2;
    VTL_TRY
        if (fIsAtEOF) {
            retVal = -1;
            break;
        }
        SANITY_CHECK(IRuntimeHost::get().makeCoordinator());
        if (IScriptHost::get().isTerminating()) {
            fHeldChar = -1;
            fIsAtEOF = true;
            retVal = -1;
            break;
        }
        if (fHeldChar != -2) {
            retVal = fHeldChar;
            break;
        }
        // Never waits: without a key there is nothing yet. A key of two codes (a lead code, then
        // the key's code) gives two characters.
        ConsoleKeyboard& keyboard = *installedKeyboard();
        if (!keyboard.isKeyWaiting()) {
            fHeldChar = -2;
            break;
        }
        int c = keyboard.readKey();
        if (c < 0) {
            fHeldChar = -1;
            fIsAtEOF = true;
            retVal = -1;
            break;
        }
        fHeldChar = c & 0xFF;
        retVal = fHeldChar;
    VTL_CATCH
    return retVal;
}
#else
int InputStreamConsole::getChar()
{
    int retVal = -2;
    VTL_TRY
        if (fIsAtEOF) {
            retVal = -1;
            break;
        }
        SANITY_CHECK(IRuntimeHost::get().makeCoordinator());
        if (IScriptHost::get().isTerminating()) {
            fHeldChar = -1;
            fIsAtEOF = true;
            retVal = -1;
            break;
        }
        if (fHeldChar != -2) {
            retVal = fHeldChar;
            break;
        }
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(0, &readSet);
        struct timeval timeout = {0, 0};
        int ready = select(1, &readSet, nullptr, nullptr, &timeout);
        if (ready < 0) {
            fHeldChar = -2;
            VERIFY(errno == EINTR);
            break;
        }
        if (ready == 0 || !FD_ISSET(0, &readSet)) {
            fHeldChar = -2;
            break;
        }
        unsigned char c = 0;
        ssize_t count = read(0, &c, 1);
        if (count < 0) {
            fHeldChar = -2;
            VERIFY(errno == EAGAIN);
            break;
        }
        // Out of the terminal's line mode (the echo settings that show nothing), its end-of-input
        // key (Ctrl-D) arrives as a byte: it ends the input as the line mode's does.
        if (count == 0 || (gSavedTerminal.isSaved && c == gSavedTerminal.termios.c_cc[VEOF] &&
                           c != _POSIX_VDISABLE && isOutOfLineMode())) {
            fHeldChar = -1;
            fIsAtEOF = true;
            retVal = -1;
            break;
        }
        fHeldChar = c;
        retVal = c;
    VTL_CATCH
    return retVal;
}
#endif

#ifdef _WIN32
// Characters read on Windows are never echoed: the type is only kept.
bool InputStreamConsole::setEchoType(EchoType type)
{
    if (type != fEchoType) {
        fEchoType = type;
    }
    return true;
}
#else
bool InputStreamConsole::setEchoType(EchoType type)
{
    bool retVal = false;
    VTL_TRY
        if (type == fEchoType) {
            retVal = true;
            break;
        }
        fEchoType = type;
        struct termios termios;
        int result = tcgetattr(0, &termios);
        if (result != 0 && errno == ENOTTY) {
            break;
        }
        VERIFY(result == 0);
        if (type == 1 || type == 3) {
            // The terminal edits and echoes whole lines itself and delivers them on Return.
            termios.c_lflag |= ICANON | ECHO;
            termios.c_lflag &= ~ECHOCTL;
        } else {
            termios.c_lflag &= ~ECHO;
        }
        VERIFY(tcsetattr(0, TCSANOW, &termios) == 0);
        retVal = true;
    VTL_CATCH
    return retVal;
}
#endif

} // namespace Vtl
