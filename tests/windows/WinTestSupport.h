#ifndef VTL_WIN_TEST_SUPPORT_H
#define VTL_WIN_TEST_SUPPORT_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace VtlWinTest {

struct LogLine {
    int level;
    std::string message;
};

// Collects what the log hook receives while it lives and sets the log level for its lifetime.
class LogCapture {
public:
    explicit LogCapture(int level = 4);
    ~LogCapture();
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;
    const std::vector<LogLine>& lines() const { return fLines; }

private:
    friend void forwardLine(int, const std::string&, const std::string&);
    std::vector<LogLine> fLines;
    int fPreviousLevel;
};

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

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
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
