// The Windows library's entry point. At process exit the system ends every other thread before it
// unloads the library and runs the library's exit handlers: those must then not wait for the
// runtime thread, nor for a mutex that it may have held.

#include <windows.h>

#include "ESSDK/library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // A non-null reserved argument: the process ends (rather than the library being unloaded).
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        Vtl::VantrelData::fIsProcessEnding = true;
    }
    return TRUE;
}
