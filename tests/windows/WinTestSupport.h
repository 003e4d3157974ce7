#ifndef VTL_WIN_TEST_SUPPORT_H
#define VTL_WIN_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "SharedSupport.h"

namespace VtlWinTest {

using VtlTest::LogCapture;
using VtlTest::readFile;
using VtlTest::writeFile;

// A fresh folder under the temporary folder, removed with its content when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& nameHint = "vtlwin");
    ~TempDir();
    const std::string& path() const { return fPath; } // no trailing backslash
    std::string file(const std::string& name) const { return fPath + "\\" + name; }

private:
    std::string fPath;
};

bool fileExists(const std::string& path);

// Polls the condition until it holds or the deadline passes; whether it held.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(30000));

// The helper child program (beside the test program), copied under a name of its own into the
// folder, so that no other test's children share its executable name.
std::string copyChildProgram(const TempDir& dir, const std::string& fileName);

// How many running processes have this executable file name (ignoring case).
int countProcesses(const std::string& executableFileName);

} // namespace VtlWinTest

#endif
