/*
 * Routes log lines from one permanently installed hook into the newest live capture, and reads and
 * writes whole files as bytes. Each capture saves the previous capture and log level and puts them
 * back when it ends, so nested captures must end in reverse order of creation.
 */
#include "SharedSupport.h"

#include <fstream>
#include <sstream>

#include "VtlLogger/VtlLogger.h"

namespace VtlTest {

namespace {
LogCapture* gCurrentCapture = nullptr;
bool gHookInstalled = false;
} // namespace

void forwardLine(int level, const std::string& function, const std::string& message)
{
    // With no capture alive the line is dropped, since the hook stays installed.
    if (gCurrentCapture) {
        gCurrentCapture->fLines.push_back({level, function, message});
    }
}

LogCapture::LogCapture(int level) : fPreviousLevel(Vtl::getLogLevel()), fPrevious(gCurrentCapture)
{
    if (!gHookInstalled) {
        gHookInstalled = true;
        Vtl::addLogHook(&forwardLine);
    }
    gCurrentCapture = this;
    Vtl::setLogLevel(level);
}

LogCapture::~LogCapture()
{
    gCurrentCapture = fPrevious;
    Vtl::setLogLevel(fPreviousLevel);
}

bool LogCapture::contains(const std::string& text) const
{
    return count(text) > 0;
}

size_t LogCapture::count(const std::string& text) const
{
    size_t n = 0;
    for (const LogLine& line : fLines) {
        // A line counts once, however often the text occurs in its message.
        if (line.message.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

} // namespace VtlTest
