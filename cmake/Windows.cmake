# The Windows build, made with the mingw-w64 toolchain file: the lowest layers as a static library
# and the test programs of the Windows bodies, which run under wine64; with the cross-built
# libraries (VTL_WINDOWS_DEPS) the layers above them, and with libcurl among those the library a
# scripting host loads, VantrelESDLL_x64R.dll, and its tests.

# The programs and the library carry the compiler's runtime (libstdc++, libgcc, winpthread), so
# that they load without DLLs of the compiler beside them.
add_link_options(-static)

find_package(Threads REQUIRED)

set(VTL_WINDOWS_SOURCE_GLOBS
    src/VtlLogger/*.cpp
    src/VtlUtils/*.cpp)
set(VTL_WINDOWS_SOURCES)
foreach(pattern ${VTL_WINDOWS_SOURCE_GLOBS})
  file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${pattern})
  list(APPEND VTL_WINDOWS_SOURCES ${found})
endforeach()
# The POSIX bodies.
list(FILTER VTL_WINDOWS_SOURCES EXCLUDE REGEX "/VtlMacLinProcess\\.cpp$")
# The self-tests beside their classes belong with the self-test framework, a higher layer.
list(FILTER VTL_WINDOWS_SOURCES EXCLUDE REGEX "Test\\.cpp$")

add_library(vantrel_windows STATIC ${VTL_WINDOWS_SOURCES})
target_include_directories(vantrel_windows PUBLIC ${PROJECT_SOURCE_DIR}/src)
# Windows 10 and later; the ANSI forms of the platform calls are named explicitly.
# localtime_r and gmtime_r come with the POSIX thread-safe functions of mingw-w64.
target_compile_definitions(vantrel_windows PUBLIC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                                                  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
target_link_libraries(vantrel_windows PUBLIC Threads::Threads shell32 advapi32)
vtl_runtime_pch(vantrel_windows)

# The console's Windows body is compiled; the layers it links with (streams, tasks, values) come
# to Windows with the library.
add_library(vantrel_windows_console OBJECT ${PROJECT_SOURCE_DIR}/src/VtlParser/VtlParsing/VtlInputStreamConsole.cpp)
target_link_libraries(vantrel_windows_console PRIVATE vantrel_windows)

# With OpenSSL and PCRE2 cross-built (scripts/windows-deps gives their prefixes in
# VTL_WINDOWS_DEPS), every layer below the coordinator is built too, with the crypto utilities.
# What was found in other prefixes (an older build of a library) is looked for again.
if(NOT "${VTL_WINDOWS_DEPS}" STREQUAL "${VTL_WINDOWS_DEPS_SEARCHED}")
  foreach(found OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY VTL_PCRE2_INCLUDE VTL_PCRE2_LIBRARY
                ZLIB_INCLUDE_DIR ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG CURL_DIR benchmark_DIR)
    unset(${found} CACHE)
  endforeach()
  set(VTL_WINDOWS_DEPS_SEARCHED "${VTL_WINDOWS_DEPS}" CACHE INTERNAL "")
endif()
if(VTL_WINDOWS_DEPS)
  set(OPENSSL_USE_STATIC_LIBS ON)
  find_package(OpenSSL 3 REQUIRED)
  find_path(VTL_PCRE2_INCLUDE pcre2.h REQUIRED)
  find_library(VTL_PCRE2_LIBRARY pcre2-8 REQUIRED)
  file(GLOB_RECURSE VTL_WINDOWS_RUNTIME_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
  list(FILTER VTL_WINDOWS_RUNTIME_SOURCES EXCLUDE REGEX
       "/src/(Vantrel|VantrelHost|ESSDK|VtlCoordinator|VtlOutfitter|VtlTest|VtlLogger|VtlUtils)/")
  list(FILTER VTL_WINDOWS_RUNTIME_SOURCES EXCLUDE REGEX "Test\\.cpp$")
  # Of the layer above, the crypto utilities that the built-ins call (HTTP comes with the library).
  list(APPEND VTL_WINDOWS_RUNTIME_SOURCES ${PROJECT_SOURCE_DIR}/src/VtlOutfitter/VtlCrypto.cpp
       ${PROJECT_SOURCE_DIR}/src/VtlOutfitter/VtlScriptCryptoInstall.cpp)
  add_library(vantrel_windows_runtime STATIC ${VTL_WINDOWS_RUNTIME_SOURCES})
  target_compile_definitions(vantrel_windows_runtime PUBLIC PCRE2_CODE_UNIT_WIDTH=8 PCRE2_STATIC)
  target_include_directories(vantrel_windows_runtime PUBLIC ${VTL_PCRE2_INCLUDE})
  target_link_libraries(vantrel_windows_runtime PUBLIC vantrel_windows OpenSSL::Crypto ${VTL_PCRE2_LIBRARY}
                                                       bcrypt ws2_32 crypt32)
  vtl_runtime_pch(vantrel_windows_runtime)
endif()

# With libcurl cross-built too, the whole runtime and the library a scripting host loads.
if(VTL_WINDOWS_DEPS)
  find_package(CURL CONFIG QUIET)
endif()
if(TARGET CURL::libcurl)
  file(GLOB_RECURSE VTL_WINDOWS_LIBRARY_SOURCES CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/VtlCoordinator/*.cpp ${PROJECT_SOURCE_DIR}/src/VtlOutfitter/*.cpp
       ${PROJECT_SOURCE_DIR}/src/VtlTest/*.cpp)
  # The classes' self-tests of every layer.
  file(GLOB_RECURSE VTL_WINDOWS_SELF_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*Test.cpp)
  list(APPEND VTL_WINDOWS_LIBRARY_SOURCES ${VTL_WINDOWS_SELF_TEST_SOURCES})
  list(FILTER VTL_WINDOWS_LIBRARY_SOURCES EXCLUDE REGEX "/src/(Vantrel|VantrelHost|ESSDK)/")
  list(REMOVE_ITEM VTL_WINDOWS_LIBRARY_SOURCES ${PROJECT_SOURCE_DIR}/src/VtlOutfitter/VtlCrypto.cpp
       ${PROJECT_SOURCE_DIR}/src/VtlOutfitter/VtlScriptCryptoInstall.cpp)
  list(REMOVE_DUPLICATES VTL_WINDOWS_LIBRARY_SOURCES)
  add_library(vantrel_windows_upper STATIC ${VTL_WINDOWS_LIBRARY_SOURCES})
  target_link_libraries(vantrel_windows_upper PUBLIC vantrel_windows_runtime OpenSSL::SSL CURL::libcurl)
  vtl_runtime_pch(vantrel_windows_upper)

  # The library exports what the Linux library's version script names, and nothing else: the
  # module-definition file is made from that script.
  set(VTL_ESSDK_EXPORTS ${PROJECT_SOURCE_DIR}/src/ESSDK/exports.map)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VTL_ESSDK_EXPORTS})
  file(READ ${VTL_ESSDK_EXPORTS} exports_text)
  string(REGEX REPLACE "/\\*.*\\*/" "" exports_text "${exports_text}")
  string(REGEX MATCH "global:([^}]*)local:" exports_text "${exports_text}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" exports_names "${CMAKE_MATCH_1}")
  list(JOIN exports_names "\n  " exports_lines)
  list(JOIN exports_names "," VTL_ESSDK_EXPORT_NAMES)
  set(VTL_ESSDK_DEF ${CMAKE_BINARY_DIR}/VantrelESDLL_x64R.def)
  file(CONFIGURE OUTPUT ${VTL_ESSDK_DEF} CONTENT "LIBRARY VantrelESDLL_x64R\nEXPORTS\n  ${exports_lines}\n")

  # The layers install their implementations of the lower layers' interfaces when the library is
  # loaded: every object goes in, referenced or not.
  file(GLOB VTL_ESSDK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/ESSDK/*.cpp)
  add_library(VantrelESDLL_x64R SHARED ${VTL_ESSDK_SOURCES} ${VTL_ESSDK_DEF} $<TARGET_OBJECTS:vantrel_windows>
              $<TARGET_OBJECTS:vantrel_windows_runtime> $<TARGET_OBJECTS:vantrel_windows_upper>)
  set_target_properties(VantrelESDLL_x64R PROPERTIES PREFIX "")
  target_link_libraries(VantrelESDLL_x64R PRIVATE vantrel_windows_upper)

  # The stand-alone coordinator: the main coordinator a library launches on demand, and the
  # reflector of the self-tests.
  add_executable(Vantrel ${PROJECT_SOURCE_DIR}/src/Vantrel/main.cpp $<TARGET_OBJECTS:vantrel_windows>
                 $<TARGET_OBJECTS:vantrel_windows_runtime> $<TARGET_OBJECTS:vantrel_windows_upper>)
  target_link_libraries(Vantrel PRIVATE vantrel_windows_upper)
  set_target_properties(Vantrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:VantrelESDLL_x64R>)
endif()

if(VTL_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()

# The Windows benchmarks, when Google Benchmark is among the cross-built libraries
# (scripts/windows-deps benchmark); scripts/bench-windows runs them under wine64.
find_package(benchmark CONFIG QUIET)
if(benchmark_FOUND)
  add_executable(bench_win_pipes ${PROJECT_SOURCE_DIR}/bench/windows/bench_win_pipes.cpp)
  target_link_libraries(bench_win_pipes PRIVATE vantrel_windows benchmark::benchmark)
endif()
