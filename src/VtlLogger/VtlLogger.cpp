#include "VtlLogger/VtlLogger.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <set>

#include "VtlLogger/VtlOutputFile.h"
#include "VtlLogger/VtlStandardOutput.h"

namespace Vtl {

std::string formatLogText(const char* format, va_list args)
{
    std::string retVal;
    va_list measureArgs;
    va_copy(measureArgs, args);
    const int length = std::vsnprintf(nullptr, 0, format, measureArgs);
    va_end(measureArgs);
    if (length > 0) {
        retVal.resize(static_cast<size_t>(length));
        std::vsnprintf(retVal.data(), retVal.size() + 1, format, args);
    }
    return retVal;
}

std::string logTimeDateText()
{
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    struct tm local;
    time_t seconds = now.tv_sec;
    ::localtime_r(&seconds, &local);
    char buffer[64];
    size_t length = std::strftime(buffer, sizeof buffer, "%d-%m-%Y %H:%M:%S", &local);
    std::snprintf(buffer + length, sizeof buffer - length, ".%03d", static_cast<int>(now.tv_usec / 1000));
    return buffer;
}

std::atomic<bool> Logger::fIsLoggerDestroyed{false};

namespace {

// The log files said on standard error as not written, by path. The set is guarded by the mutex,
// held only to look a path up.
std::mutex& refusedPathsMutex()
{
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

std::set<std::string>& refusedPaths()
{
    static std::set<std::string>* paths = new std::set<std::string>();
    return *paths;
}

bool isLogFileRefused(const std::string& path)
{
    std::lock_guard<std::mutex> lock(refusedPathsMutex());
    return refusedPaths().count(path) != 0;
}

// The log files whose last line was cut by the bound (its reader took nothing for that long): the
// next line written there first ends it with CUT_MARK, so that no line runs on into another
// unmarked. Guarded by the same mutex as the refused paths.
std::set<std::string>& cutPaths()
{
    static std::set<std::string>* paths = new std::set<std::string>();
    return *paths;
}

const char* const CUT_MARK = " [cut]\n";

bool isLogLineCut(const std::string& path)
{
    std::lock_guard<std::mutex> lock(refusedPathsMutex());
    return cutPaths().count(path) != 0;
}

void noteLogLineCut(const std::string& path, bool isCut)
{
    std::lock_guard<std::mutex> lock(refusedPathsMutex());
    if (isCut) {
        cutPaths().insert(path);
    } else {
        cutPaths().erase(path);
    }
}

// Says on standard error, once per path, that a log file was refused or an entry not written
// whole: its lines cannot say it themselves.
void sayLogFileRefused(const std::string& path, const std::string& problem)
{
    {
        std::lock_guard<std::mutex> lock(refusedPathsMutex());
        if (!refusedPaths().insert(path).second) {
            return;
        }
    }
    std::string line = logTimeDateText() + " " + Logger::PREFIX_ERROR + ": log file ";
    line += escapeLogText(path);
    line += " not written: ";
    line += escapeLogText(problem);
    line += '\n';
    // Nowhere left to say that it failed.
    std::string ignored;
    writeStandardError(line, ignored);
}

#ifdef PIPE_BUF
constexpr size_t kWholePipeWriteBytes = PIPE_BUF;
#else
// Windows: no POSIX pipe there to keep a write whole; the POSIX minimum keeps lines short alike.
constexpr size_t kWholePipeWriteBytes = 512;
#endif

// A pipe keeps a write whole only up to PIPE_BUF bytes: a longer line, written in pieces, could
// take another writer's line inside it. It is cut to fit, marked, so that every line stays whole.
std::string_view pipeSizedLine(int fd, std::string_view line, std::string& cut)
{
    struct stat status;
    if (line.size() <= kWholePipeWriteBytes || ::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        return line;
    }
    const std::string_view mark = CUT_MARK;
    size_t kept = kWholePipeWriteBytes - mark.size();
    // Not inside a UTF-8 sequence.
    while (kept > 0 && (static_cast<unsigned char>(line[kept]) & 0xC0) == 0x80) {
        --kept;
    }
    cut.assign(line.substr(0, kept));
    cut += mark;
    return cut;
}

} // namespace

int openLogFile(const std::string& path)
{
    const OutputFile output = openOutputFile(path, OutputOpening::APPEND, OutputKind::OWN, 0600);
    if (output.fd < 0 && output.error == 0) {
        // The caller may read errno.
        const int error = errno;
        sayLogFileRefused(path, output.problem);
        errno = error;
    }
    return output.fd;
}

bool writeLogEntry(int fd, const std::string& path, std::string_view text)
{
    std::string problem;
    // A pipe once refused is not waited on to start a line; a line started goes whole (a pipe
    // takes a short one whole or not at all) unless its reader stops for the bound within it.
    const OutputWaiting waiting = isLogFileRefused(path) ? OutputWaiting::NONE : OutputWaiting::BOUNDED;
    const bool isAfterCut = isLogLineCut(path);
    std::string marked;
    if (isAfterCut) {
        marked = CUT_MARK;
        marked += text;
        text = marked;
    }
    std::string cut;
    text = pipeSizedLine(fd, text, cut);
    size_t written = 0;
    const bool isWritten = writeOutput(fd, text, problem, waiting, &written);
    const int error = errno;
    if (isWritten || written > 0) {
        noteLogLineCut(path, !isWritten);
    }
    if (isWritten) {
        return true;
    }
    sayLogFileRefused(path, problem);
    errno = error;
    return false;
}

namespace {

std::string formattedText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string retVal = formatLogText(format, args);
    va_end(args);
    return retVal;
}

const std::string EMPTY_PATH;

// Every path text the logger has been given, kept for the life of the process so that a reference
// handed out by getLogFilePath stays valid while another thread sets a new path. Paths come from
// the configuration, so there are few of them.
const std::string* keptPath(const std::string& path)
{
    static std::mutex* mutex = new std::mutex();
    static std::set<std::string>* paths = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(*mutex);
    return &*paths->insert(path).first;
}

const char* levelWord(int level)
{
    switch (level) {
    case Logger::LOG_LEVEL_EXIT: return Logger::PREFIX_EXIT;
    case Logger::LOG_LEVEL_ENTRY: return Logger::PREFIX_ENTRY;
    case Logger::LOG_LEVEL_ERROR: return Logger::PREFIX_ERROR;
    case Logger::LOG_LEVEL_WARNING: return Logger::PREFIX_WARNING;
    case Logger::LOG_LEVEL_NOTE: return Logger::PREFIX_NOTE;
    case Logger::LOG_LEVEL_TRACE: return Logger::PREFIX_TRACE;
    default: return "";
    }
}

// Appends one line in a single write, to the file (made 0600: lines may carry scripts and
// payloads) or to standard error. A file that cannot be opened or written loses the line.
void writeLine(const std::string& path, const std::string& line)
{
    if (path.empty()) {
        std::string problem;
        std::string cut;
        // Nowhere to say that standard error failed.
        writeStandardError(pipeSizedLine(STDERR_FILENO, line, cut), problem);
        return;
    }
    const int fd = openLogFile(path);
    if (fd >= 0) {
        writeLogEntry(fd, path, line);
        ::close(fd);
    }
}

// The length of the well-formed UTF-8 sequence that starts at position (overlong forms, surrogates
// and code points past U+10FFFF are not), or 0 when none starts there.
size_t utf8SequenceLength(std::string_view text, size_t position)
{
    const unsigned char lead = static_cast<unsigned char>(text[position]);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0 || position + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[position + i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
            return 0;
        }
    }
    return length;
}

void appendHexEscape(std::string& out, const char* prefix, unsigned char byte)
{
    static const char* const HEX_DIGITS = "0123456789ABCDEF";
    out += prefix;
    out += HEX_DIGITS[byte >> 4];
    out += HEX_DIGITS[byte & 0x0F];
}

// The operation a C++ signature names, for a reader at the console: "Class::method" without the
// return type, the namespace and the parameters, and a script's built-in function as "name()".
// A text that is no signature (a script's place) comes back as it is.
std::string operationName(const std::string& function)
{
    size_t open = std::string::npos;
    int depth = 0;
    for (size_t i = 0; i < function.size(); ++i) {
        const char c = function[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    if (open == std::string::npos || open == 0 || function.find('/') < open) {
        return function;
    }
    size_t start = open;
    depth = 0;
    while (start > 0) {
        const char c = function[start - 1];
        if (c == '>') {
            ++depth;
        } else if (c == '<' && depth > 0) {
            --depth;
        } else if (c == ' ' && depth == 0) {
            break;
        }
        --start;
    }
    std::string name = function.substr(start, open - start);
    if (name.rfind("Vtl::", 0) == 0) {
        name.erase(0, 5);
    }
    const size_t builtin = name.rfind("::ftn_");
    if (builtin != std::string::npos) {
        return name.substr(builtin + 6) + "()";
    }
    return name.empty() ? function : name;
}

// Ten characters: ten blanks and the digits, of which the last ten are kept.
std::string timingField(long long number)
{
    std::string field(10, ' ');
    if (number >= 0) {
        field += std::to_string(number);
    }
    return field.substr(field.size() - 10);
}

} // namespace

ILoggerPtr Logger::factory()
{
    if (fIsLoggerDestroyed) {
        return nullptr;
    }
    // Made once, whichever thread logs first.
    static ILoggerPtr logger(new Logger());
    return logger;
}

Logger::Logger() : fLogFilePath(&EMPTY_PATH), fTimingLogFilePath(&EMPTY_PATH)
{
}

Logger::~Logger()
{
    fIsLoggerDestroyed = true;
}

void Logger::addLogHook(LogHookFtn hook)
{
    if (hook) {
        std::lock_guard<std::mutex> lock(fLogHooksMutex);
        fLogHooks.push_back(hook);
    }
}

void Logger::setLogFilePath(const std::string& path)
{
    fLogFilePath = keptPath(path);
}

void Logger::setTimingLogFilePath(const std::string& path)
{
    fTimingLogFilePath = keptPath(path);
}

void Logger::logMessage(int level, const std::string& function, const std::string& message)
{
    try {
        std::string line = logTimeDateText();
        line += ' ';
        line += levelWord(level);
        line += ": in";
        if (!function.empty()) {
            line += ' ';
        }
        const std::string& path = *fLogFilePath.load();
        // At the console the line names the operation; a log file keeps the whole signature, and
        // so does the console at the trace level.
        if (path.empty() && fLogLevel < LOG_LEVEL_TRACE) {
            appendControlsEscaped(line, operationName(function), LineBreaks::ESCAPED);
        } else {
            appendControlsEscaped(line, function, LineBreaks::ESCAPED);
        }
        line += ' ';
        appendControlsEscaped(line, message, LineBreaks::ESCAPED);
        line += '\n';
        // A copy: a hook may log, or another thread add a hook, while the hooks run.
        std::vector<LogHookFtn> hooks;
        {
            std::lock_guard<std::mutex> lock(fLogHooksMutex);
            hooks = fLogHooks;
        }
        for (LogHookFtn hook : hooks) {
            hook(level, function, message);
        }
        writeLine(path, line);
    } catch (...) {
        // Logging never throws to its caller.
    }
}

void Logger::logMessage(int level, const char* file, int line, const char* function, const char* message)
{
    logMessage(level, std::string(function ? function : ""), std::string(message ? message : ""));
}

void Logger::logError(const char* file, int line, const char* function, const char* message)
{
    if (fIsRunningTests) {
        logNote(file, line, function, message);
    } else if (fLogLevel >= LOG_LEVEL_ERROR) {
        logMessage(LOG_LEVEL_ERROR, file, line, function, message);
    }
}

void Logger::logWarning(const char* file, int line, const char* function, const char* message)
{
    if (fIsRunningTests) {
        logNote(file, line, function, message);
    } else if (fLogLevel >= LOG_LEVEL_WARNING) {
        logMessage(LOG_LEVEL_WARNING, file, line, function, message);
    }
}

void Logger::logNote(const char* file, int line, const char* function, const char* message)
{
    if (fLogLevel >= LOG_LEVEL_NOTE) {
        logMessage(LOG_LEVEL_NOTE, file, line, function, message);
    }
}

void Logger::logTrace(const char* file, int line, const char* function, const char* message)
{
    if (fLogLevel >= LOG_LEVEL_TRACE) {
        logMessage(LOG_LEVEL_TRACE, file, line, function, message);
    }
}

void Logger::logEntry(const char* file, int line, const char* function)
{
    if (fIsLogEntryExit) {
        logMessage(LOG_LEVEL_ENTRY, file, line, function, "");
    }
}

void Logger::logExit(const char* file, int line, const char* function)
{
    if (fIsLogEntryExit) {
        logMessage(LOG_LEVEL_EXIT, file, line, function, "");
    }
}

void Logger::logTiming(const char* file, int line, const char* function, const char* message, long long first,
                       long long second)
{
    if (fIsLogTiming) {
        logTimingMessage(file, line, function, message, first, second);
    }
}

void Logger::logTimingMessage(const char* file, int line, const char* function, const char* message,
                              long long first, long long second)
{
    try {
        std::string date = logTimeDateText();
        const char* format = first < 0 ? "%s %s %s: in %s: start (%s)\n" : "%s %s %s: in %s: elapsed (%s)\n";
        writeLine(*fTimingLogFilePath.load(),
                  formattedText(format, timingField(second).c_str(), timingField(first).c_str(),
                                          date.c_str(), function ? function : "", message ? message : ""));
    } catch (...) {
        // Logging never throws to its caller.
    }
}

void Logger::setIsLogEntryExit(bool isLogEntryExit)
{
    if (isLogEntryExit) {
        LOG_ERROR("code is not instrumented with entry/exit code. Change ADD_LOG_ENTRY_EXIT_CODE and recompile.");
    }
}

void Logger::setIsLogTiming(bool isLogTiming)
{
    do {
        EXPECTED(! isLogTiming);
    } while (false);
    fIsLogTiming = isLogTiming;
}

// Free functions.

void logError(const char* file, int line, const char* function, const char* message)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->logError(file, line, function, message);
    }
}

void logWarning(const char* file, int line, const char* function, const char* message)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->logWarning(file, line, function, message);
    }
}

void logNote(const char* file, int line, const char* function, const char* message)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->logNote(file, line, function, message);
    }
}

void logTrace(const char* file, int line, const char* function, const char* message)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->logTrace(file, line, function, message);
    }
}

// A log file holds one entry per line and a terminal obeys the controls it is sent: a line feed
// (or another control character) inside a text that came from a script or a peer would start a
// forged entry or line, move the cursor or retitle the window, so every such text comes here.
void appendControlsEscaped(std::string& out, std::string_view text, LineBreaks lineBreaks)
{
    const bool isKeepingLines = lineBreaks == LineBreaks::KEPT;
    for (size_t position = 0; position < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[position]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
            ++position;
            continue;
        }
        if (byte < 0x80) {
            if (isKeepingLines && (byte == '\n' || byte == '\t')) {
                out += static_cast<char>(byte);
            } else if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\r') {
                out += "\\r";
            } else if (byte == '\t') {
                out += "\\t";
            } else {
                appendHexEscape(out, "\\x", byte);
            }
            ++position;
            continue;
        }
        const size_t length = utf8SequenceLength(text, position);
        if (length == 0) {
            // A byte of no sequence: 0x80 to 0x9F are the C1 controls of an 8-bit terminal.
            if (byte <= 0x9F) {
                appendHexEscape(out, "\\x", byte);
            } else {
                out += static_cast<char>(byte);
            }
            ++position;
            continue;
        }
        const unsigned char next = static_cast<unsigned char>(text[position + 1]);
        if (byte == 0xC2 && next <= 0x9F) {
            appendHexEscape(out, "\\u00", next);
        } else {
            out.append(text.data() + position, length);
        }
        position += length;
    }
}

std::string escapeLogText(const std::string& text)
{
    std::string escaped;
    appendControlsEscaped(escaped, text, LineBreaks::ESCAPED);
    return escaped;
}

void logMessage(int level, const std::string& function, const std::string& message)
{
    ILoggerPtr logger = Logger::factory();
    if (logger && logger->getLogLevel() >= level) {
        logger->logMessage(level, function, message);
    }
}

void logEntry(const char* file, int line, const char* function)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->logEntry(file, line, function);
    }
}

void logExit(const char* file, int line, const char* function)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->logExit(file, line, function);
    }
}

void logTiming(const char* file, int line, const char* function, const char* message, long long first,
               long long second)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->logTiming(file, line, function, message, first, second);
    }
}

void logThrows(const char* file, int line, const char* function, const char* what)
{
    if (getLogLevel() > 0) {
        logError(file, line, function, formattedText("throws %s", what).c_str());
    }
}

int getLogLevel()
{
    ILoggerPtr logger = Logger::factory();
    return logger ? logger->getLogLevel() : 0;
}

void setLogLevel(int level)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->setLogLevel(level);
    }
}

const std::string& getLogFilePath()
{
    ILoggerPtr logger = Logger::factory();
    return logger ? logger->getLogFilePath() : EMPTY_PATH;
}

void setLogFilePath(const std::string& path)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->setLogFilePath(path);
    }
}

const std::string& getTimingLogFilePath()
{
    ILoggerPtr logger = Logger::factory();
    return logger ? logger->getTimingLogFilePath() : EMPTY_PATH;
}

void setTimingLogFilePath(const std::string& path)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->setTimingLogFilePath(path);
    }
}

#define VTL_LOGGER_SWITCH(Name)                               \
    bool getIs##Name()                                        \
    {                                                         \
        ILoggerPtr logger = Logger::factory();                \
        return logger && logger->getIs##Name();               \
    }                                                         \
    void setIs##Name(bool value)                              \
    {                                                         \
        if (ILoggerPtr logger = Logger::factory()) {          \
            logger->setIs##Name(value);                       \
        }                                                     \
    }

VTL_LOGGER_SWITCH(LogIPC)
VTL_LOGGER_SWITCH(LogScriptError)
VTL_LOGGER_SWITCH(LogSink)
VTL_LOGGER_SWITCH(LogTiming)
#undef VTL_LOGGER_SWITCH

void setIsRunningTests(bool isRunningTests)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->setIsRunningTests(isRunningTests);
    }
}

void setIsLogEntryExit(bool isLogEntryExit)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->setIsLogEntryExit(isLogEntryExit);
    }
}

void addLogHook(LogHookFtn hook)
{
    if (ILoggerPtr logger = Logger::factory()) {
        logger->addLogHook(hook);
    }
}

} // namespace Vtl
