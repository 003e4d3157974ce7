#ifndef VTL_TEST_SUPPORT_H
#define VTL_TEST_SUPPORT_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace VtlTest {

struct LogLine {
    int level;
    std::string function;
    std::string message;
};

// Collects what the log hooks receive while it lives (hooks cannot be removed, so one
// process-wide hook forwards to the newest capture). Sets the log level for its lifetime.
class LogCapture {
public:
    explicit LogCapture(int level = 4);
    ~LogCapture();
    const std::vector<LogLine>& lines() const { return fLines; }
    // True when some line's message contains the text.
    bool contains(const std::string& text) const;
    // How many lines' messages contain the text.
    size_t count(const std::string& text) const;
    void clear() { fLines.clear(); }

private:
    friend void forwardLine(int, const std::string&, const std::string&);
    std::vector<LogLine> fLines;
    int fPreviousLevel;
    LogCapture* fPrevious;
};

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return fPath; }  // no trailing slash
    std::string file(const std::string& name) const { return fPath + "/" + name; }

private:
    std::string fPath;
};

// Points HOME, XDG_DATA_HOME and TMPDIR at a fresh temporary folder for the life of the process'
// test: construct it before the first call that caches a folder.
class TempHome {
public:
    TempHome();
    const std::string& home() const { return fDir.path(); }

private:
    TempDir fDir;
};

// Runs the function on a new thread with a stack of the given size (a host's thread may have no
// more than 512 KiB) and waits for it.
void runOnSmallStack(const std::function<void()>& function, size_t stackSize = 512 * 1024);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// Something (a file, folder, link or pipe) is at the path; links are not followed.
bool pathExists(const std::string& path);

// Runs the body in a forked copy of this process, so that it starts from the statics the test has
// now and leaves them untouched, and gives back the text the body returned ("child failed" when
// the child did not end normally).
std::string runInChild(const std::function<std::string()>& body);

// Runs the openssl command-line tool (no shell) with standard input from a file (or nothing) and
// standard output into a file; its exit status, or -1 when it could not run.
int runOpenssl(const std::vector<std::string>& args, const std::string& inPath, const std::string& outPath);

} // namespace VtlTest

#endif
