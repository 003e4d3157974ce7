#ifndef VTL_WAIT_HANDLE_H
#define VTL_WAIT_HANDLE_H

// What the event loop sleeps on until input arrives or another thread wakes it: descriptors to
// poll on POSIX, waitable objects (events) on Windows.

#ifndef _WIN32
#include <poll.h>
#endif

namespace Vtl {

#ifdef _WIN32
// A HANDLE; named without <windows.h>, whose macros would reach every includer.
typedef void* WaitHandle;
#else
typedef pollfd WaitHandle;
#endif

} // namespace Vtl

#endif
