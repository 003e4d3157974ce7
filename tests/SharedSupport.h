#ifndef VTL_SHARED_SUPPORT_H
#define VTL_SHARED_SUPPORT_H

#include <cstddef>
#include <string>
#include <vector>

// The helpers the Linux and the Windows test programs share.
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

// The file's bytes, empty when it cannot be read.
std::string readFile(const std::string& path);
// Replaces the file's content with these bytes.
void writeFile(const std::string& path, const std::string& content);

} // namespace VtlTest

#endif
