# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (the POSIX thread model, which
# std::thread and std::mutex need). Programs it builds run here under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VTL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VTL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VTL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VTL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VTL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VTL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers of the target only (the compiler's, and the prefixes of cross-built
# libraries listed in VTL_WINDOWS_DEPS); programs of the build machine.
set(VTL_WINDOWS_DEPS "" CACHE STRING "Install prefixes of libraries cross-built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VTL_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${VTL_MINGW_TRIPLE} ${VTL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
