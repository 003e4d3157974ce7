#ifndef VTL_TEST_PATHS_H
#define VTL_TEST_PATHS_H

// The paths of this build that the tests need: included in every test source by the build, and
// defined in one source the build writes (test_paths.cpp in the build folder). No test object
// carries a path of its own, so that a compiler cache fills the same objects for a clone in
// another folder.
namespace VtlTest {
extern const char* const kVantrelExe;
extern const char* const kHostLibrary;
extern const char* const kHostExe;
extern const char* const kSourceDir;
extern const char* const kTestBinaryDir;
extern const char* const kTestHomesDir;
} // namespace VtlTest

#define VTL_VANTREL_EXE (::VtlTest::kVantrelExe)
#define VTL_HOST_LIBRARY (::VtlTest::kHostLibrary)
#define VTL_HOST_EXE (::VtlTest::kHostExe)
#define VTL_SOURCE_DIR (::VtlTest::kSourceDir)
#define VTL_TEST_BINARY_DIR (::VtlTest::kTestBinaryDir)
#define VTL_TEST_HOMES_DIR (::VtlTest::kTestHomesDir)

#endif
