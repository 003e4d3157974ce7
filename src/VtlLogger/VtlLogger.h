#ifndef VTL_LOGGER_H
#define VTL_LOGGER_H

#include <atomic>
#include <cstdarg>
#include <exception>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Vtl {

// A hook sees every written line before it reaches its destination.
typedef void (*LogHookFtn)(int level, const std::string& function, const std::string& message);

class ILogger {
public:
    virtual ~ILogger() = default;

    virtual void addLogHook(LogHookFtn hook) = 0;
    virtual int getLogLevel() const = 0;
    virtual bool getIsLogIPC() const = 0;
    virtual bool getIsLogScriptError() const = 0;
    virtual bool getIsLogSink() const = 0;
    virtual bool getIsLogTiming() const = 0;
    virtual const std::string& getLogFilePath() const = 0;
    virtual const std::string& getTimingLogFilePath() const = 0;
    virtual void logEntry(const char* file, int line, const char* function) = 0;
    virtual void logError(const char* file, int line, const char* function, const char* message) = 0;
    virtual void logExit(const char* file, int line, const char* function) = 0;
    virtual void logMessage(int level, const std::string& function, const std::string& message) = 0;
    virtual void logMessage(int level, const char* file, int line, const char* function, const char* message) = 0;
    virtual void logNote(const char* file, int line, const char* function, const char* message) = 0;
    virtual void logTiming(const char* file, int line, const char* function, const char* message,
                           long long first, long long second) = 0;
    virtual void logTimingMessage(const char* file, int line, const char* function, const char* message,
                                  long long first, long long second) = 0;
    virtual void logTrace(const char* file, int line, const char* function, const char* message) = 0;
    virtual void logWarning(const char* file, int line, const char* function, const char* message) = 0;
    virtual void setLogFilePath(const std::string& path) = 0;
    virtual void setLogLevel(int level) = 0;
    virtual void setIsLogEntryExit(bool isLogEntryExit) = 0;
    virtual void setIsLogIPC(bool isLogIPC) = 0;
    virtual void setIsLogScriptError(bool isLogScriptError) = 0;
    virtual void setIsLogSink(bool isLogSink) = 0;
    virtual void setIsLogTiming(bool isLogTiming) = 0;
    virtual void setIsRunningTests(bool isRunningTests) = 0;
    virtual void setTimingLogFilePath(const std::string& path) = 0;
};

typedef std::shared_ptr<ILogger> ILoggerPtr;

class Logger : public virtual ILogger {
public:
    static constexpr int LOG_LEVEL_NONE = 0;
    static constexpr int LOG_LEVEL_ERROR = 1;
    static constexpr int LOG_LEVEL_WARNING = 2;
    static constexpr int LOG_LEVEL_NOTE = 3;
    static constexpr int LOG_LEVEL_TRACE = 4;
    static constexpr int LOG_LEVEL_ENTRY = -1;
    static constexpr int LOG_LEVEL_EXIT = -2;

    static constexpr const char* PREFIX_EXIT = "<<<  EXIT";
    static constexpr const char* PREFIX_ENTRY = "ENTRY >>>";
    static constexpr const char* PREFIX_ERROR = "ERROR";
    static constexpr const char* PREFIX_WARNING = "WARN ";
    static constexpr const char* PREFIX_NOTE = "NOTE ";
    static constexpr const char* PREFIX_TRACE = "TRACE";

    // The singleton; null once it has been destroyed at process exit.
    static ILoggerPtr factory();

    ~Logger() override;

    void addLogHook(LogHookFtn hook) override;
    int getLogLevel() const override { return fLogLevel; }
    bool getIsLogIPC() const override { return fIsLogIPC; }
    bool getIsLogScriptError() const override { return fIsLogScriptError; }
    bool getIsLogSink() const override { return fIsLogSink; }
    bool getIsLogTiming() const override { return fIsLogTiming; }
    const std::string& getLogFilePath() const override { return *fLogFilePath.load(); }
    const std::string& getTimingLogFilePath() const override { return *fTimingLogFilePath.load(); }
    void logEntry(const char* file, int line, const char* function) override;
    void logError(const char* file, int line, const char* function, const char* message) override;
    void logExit(const char* file, int line, const char* function) override;
    void logMessage(int level, const std::string& function, const std::string& message) override;
    void logMessage(int level, const char* file, int line, const char* function, const char* message) override;
    void logNote(const char* file, int line, const char* function, const char* message) override;
    void logTiming(const char* file, int line, const char* function, const char* message, long long first,
                   long long second) override;
    void logTimingMessage(const char* file, int line, const char* function, const char* message, long long first,
                          long long second) override;
    void logTrace(const char* file, int line, const char* function, const char* message) override;
    void logWarning(const char* file, int line, const char* function, const char* message) override;
    void setLogFilePath(const std::string& path) override;
    void setLogLevel(int level) override { fLogLevel = level; }
    void setIsLogEntryExit(bool isLogEntryExit) override;
    void setIsLogIPC(bool isLogIPC) override { fIsLogIPC = isLogIPC; }
    void setIsLogScriptError(bool isLogScriptError) override { fIsLogScriptError = isLogScriptError; }
    void setIsLogSink(bool isLogSink) override { fIsLogSink = isLogSink; }
    void setIsLogTiming(bool isLogTiming) override;
    void setIsRunningTests(bool isRunningTests) override { fIsRunningTests = isRunningTests; }
    void setTimingLogFilePath(const std::string& path) override;

private:
    Logger();

    // The host's thread logs while the runtime thread changes the settings: the levels and
    // switches are atomics, a path is an immutable text that stays valid once handed out, and
    // the hooks are guarded by a mutex.
    std::atomic<int> fLogLevel{0};
    std::atomic<bool> fIsLogEntryExit{false};
    std::atomic<const std::string*> fLogFilePath;
    std::atomic<bool> fIsLogIPC{false};
    std::atomic<bool> fIsLogScriptError{false};
    std::atomic<bool> fIsLogSink{false};
    std::atomic<bool> fIsLogTiming{false};
    std::atomic<bool> fIsRunningTests{false};
    std::atomic<const std::string*> fTimingLogFilePath;
    mutable std::mutex fLogHooksMutex;
    std::vector<LogHookFtn> fLogHooks;

    static std::atomic<bool> fIsLoggerDestroyed;
};

// The logger's own text helpers (it sits below every other layer); Utils hands them on as
// stringWithFormat and getCurTimeDateStr.
std::string formatLogText(const char* format, va_list args);
// The local time as "dd-mm-yyyy hh:mm:ss.mmm".
std::string logTimeDateText();
// Opens a log file for appending one entry: made readable and writable by this user alone (logs
// carry scripts and payloads), never reached through a link, never waited on (a named pipe that
// nobody reads), and only when it is this user's. -1 when it cannot be opened; a file refused for
// any of these is said once per path on standard error.
int openLogFile(const std::string& path);
// Writes one entry to the log file at the path that openLogFile opened (the caller closes it). A
// named pipe's reader is waited for within maxOutputWaitMilliseconds (writeOutput); an entry not
// written whole is said as a refusal is, once per path, and a log file said so is not waited on
// again to start an entry: no log line holds the process up for longer than one bound. An entry
// reaches a pipe whole or not at all, but for one whose reader stopped within it for the bound:
// the next entry there starts by ending that one with " [cut]".
bool writeLogEntry(int fd, const std::string& path, std::string_view text);

// The free functions find the singleton and do nothing once it is gone.
void logError(const char* file, int line, const char* function, const char* message);
void logWarning(const char* file, int line, const char* function, const char* message);
void logNote(const char* file, int line, const char* function, const char* message);
void logTrace(const char* file, int line, const char* function, const char* message);
void logMessage(int level, const std::string& function, const std::string& message);
void logEntry(const char* file, int line, const char* function);
void logExit(const char* file, int line, const char* function);
void logTiming(const char* file, int line, const char* function, const char* message, long long first,
               long long second);
int getLogLevel();
void setLogLevel(int level);
const std::string& getLogFilePath();
void setLogFilePath(const std::string& path);
const std::string& getTimingLogFilePath();
void setTimingLogFilePath(const std::string& path);
bool getIsLogIPC();
void setIsLogIPC(bool isLogIPC);
bool getIsLogScriptError();
void setIsLogScriptError(bool isLogScriptError);
bool getIsLogSink();
void setIsLogSink(bool isLogSink);
bool getIsLogTiming();
void setIsLogTiming(bool isLogTiming);
void setIsRunningTests(bool isRunningTests);
void setIsLogEntryExit(bool isLogEntryExit);
void addLogHook(LogHookFtn hook);
// Whether line feeds and tabs stay as they are (a peer's output, which is lines of text) or are
// escaped (a log line, a peer's message quoted in a line of this process).
enum class LineBreaks { ESCAPED, KEPT };
// The one escape of a text that may come from a script or a peer, on its way to a terminal or a
// log: the C0 controls and DEL become \n, \r, \t or \xHH, the C1 controls (U+0080 to U+009F)
// \u0080 to \u009F, and a byte 0x80 to 0x9F that is part of no UTF-8 sequence \xHH (an 8-bit
// terminal would obey it). Every other byte, well-formed UTF-8 included, is kept.
void appendControlsEscaped(std::string& out, std::string_view text, LineBreaks lineBreaks);
// The text as one log line (appendControlsEscaped, line breaks escaped).
std::string escapeLogText(const std::string& text);

namespace LogDetail {
inline const char* cstr(const char* text) { return text; }
inline const char* cstr(const std::string& text) { return text.c_str(); }
} // namespace LogDetail

} // namespace Vtl

// Log at a level from the current function; the message is a C string or a std::string.
// Format messages with Utils::stringWithFormat and test getLogLevel() first when that is costly.
#define LOG_ERROR(message) ::Vtl::logError(__FILE__, __LINE__, __PRETTY_FUNCTION__, ::Vtl::LogDetail::cstr(message))
#define LOG_WARNING(message) \
    ::Vtl::logWarning(__FILE__, __LINE__, __PRETTY_FUNCTION__, ::Vtl::LogDetail::cstr(message))
#define LOG_NOTE(message) ::Vtl::logNote(__FILE__, __LINE__, __PRETTY_FUNCTION__, ::Vtl::LogDetail::cstr(message))
#define LOG_TRACE(message) ::Vtl::logTrace(__FILE__, __LINE__, __PRETTY_FUNCTION__, ::Vtl::LogDetail::cstr(message))

// ---------------------------------------------------------------------------------------------
// Checks and the exception idiom.
//
// Every public operation keeps its body between VTL_TRY and VTL_CATCH, with the failure value
// set before and the success value set as the body's last step:
//
//     bool Foo::bar() {
//         bool retVal = false;
//         VTL_TRY
//             SANITY_CHECK(fMap);
//             ASSIGN_TYPED(Object, obj, objPtr);
//             ...
//             retVal = true;
//         VTL_CATCH
//         return retVal;
//     }
//
// A failed check logs its fixed text (prefix, the checked text after macro expansion in single
// quotes, "evaluates to false" for expressions) and leaves the block with `break`, so a check
// written inside a loop of the body only leaves that loop: put such loops in a function of their
// own. An exception that escapes the body is logged as "throws %s".
// ---------------------------------------------------------------------------------------------

#define VTL_STRINGIFY_(...) #__VA_ARGS__
#define VTL_STRINGIFY(...) VTL_STRINGIFY_(__VA_ARGS__)

#define VTL_TRY \
    do {        \
        try {
#define VTL_CATCH                                                                    \
    }                                                                                \
    catch (const std::exception& vtlException) {                                     \
        ::Vtl::logThrows(__FILE__, __LINE__, __PRETTY_FUNCTION__, vtlException.what()); \
    }                                                                                \
    catch (...) {                                                                    \
        ::Vtl::logThrows(__FILE__, __LINE__, __PRETTY_FUNCTION__, "unknown exception");  \
    }                                                                                \
    }                                                                                \
    while (false);

// The fixed text of a failed check of `text`.
#define VTL_CHECK_TEXT_(prefix, text) prefix " failed: '" text "' evaluates to false"

#define VTL_CHECK_(prefix, ...)                                                                   \
    if (!(__VA_ARGS__)) {                                                                         \
        ::Vtl::logError(__FILE__, __LINE__, __PRETTY_FUNCTION__,                                  \
                        VTL_CHECK_TEXT_(prefix, VTL_STRINGIFY(__VA_ARGS__)));                     \
        break;                                                                                    \
    }

// An internal invariant; fails the operation.
#define SANITY_CHECK(...) VTL_CHECK_("SANITY_CHECK", __VA_ARGS__)
// A condition of outside input or of the system; fails the operation.
#define VERIFY(...) VTL_CHECK_("VERIFY", __VA_ARGS__)
// Only warns; the operation goes on.
#define EXPECTED(...)                                                                        \
    if (!(__VA_ARGS__)) {                                                                    \
        ::Vtl::logWarning(__FILE__, __LINE__, __PRETTY_FUNCTION__,                           \
                          VTL_CHECK_TEXT_("EXPECTED", VTL_STRINGIFY(__VA_ARGS__)));           \
    }
// A check whose failure had to go on otherwise than by leaving the block: the text names the
// checked expression as SANITY_CHECK or VERIFY would, so the line is the same wherever the same
// check fails.
#define SANITY_CHECK_FAILED(text) LOG_ERROR(VTL_CHECK_TEXT_("SANITY_CHECK", text))
#define VERIFY_FAILED(text) LOG_ERROR(VTL_CHECK_TEXT_("VERIFY", text))

// The same checks with the text given: for a check whose expression goes through an interface of
// a lower layer (IOMText, IRuntimeHost, ...), so that its line names the operation the reader
// knows, e.g. SANITY_CHECK_AS("ParseTask::call(omNode, jsonString)", omText->parseInto(...)).
#define SANITY_CHECK_AS(text, ...) SANITY_CHECK_LINE(VTL_CHECK_TEXT_("SANITY_CHECK", text), __VA_ARGS__)
#define VERIFY_AS(text, ...) SANITY_CHECK_LINE(VTL_CHECK_TEXT_("VERIFY", text), __VA_ARGS__)
// The whole line given, for a text made at compile time from a template's argument.
#define SANITY_CHECK_LINE(line, ...)                                                   \
    if (!(__VA_ARGS__)) {                                                              \
        ::Vtl::logError(__FILE__, __LINE__, __PRETTY_FUNCTION__, line);                \
        break;                                                                         \
    }
// `var = expr;` logging "ASSIGN failed: '<text>'" when the result is null.
#define ASSIGN_AS(text, var, ...)                                                                 \
    var = (__VA_ARGS__);                                                                          \
    if (!(var)) {                                                                                 \
        ::Vtl::logError(__FILE__, __LINE__, __PRETTY_FUNCTION__, "ASSIGN failed: '" text "'");    \
        break;                                                                                    \
    }

// `var = expr;` that fails the operation when the result is null.
#define ASSIGN(var, ...)                                                                          \
    var = (__VA_ARGS__);                                                                          \
    if (!(var)) {                                                                                 \
        ::Vtl::logError(__FILE__, __LINE__, __PRETTY_FUNCTION__,                                  \
                        "ASSIGN failed: '" VTL_STRINGIFY(var) " = " VTL_STRINGIFY(__VA_ARGS__) ";'"); \
        break;                                                                                    \
    }

// Declares `std::shared_ptr<Type> var`, cast from expr; fails the operation when that gives null.
#define ASSIGN_TYPED(Type, var, ...)                                                         \
    std::shared_ptr<Type> var = std::dynamic_pointer_cast<Type>(__VA_ARGS__);                \
    if (!(var)) {                                                                            \
        ::Vtl::logError(__FILE__, __LINE__, __PRETTY_FUNCTION__,                             \
                        "ASSIGN_TYPED failed: '" VTL_STRINGIFY(Type) " " VTL_STRINGIFY(var) " = " \
                        VTL_STRINGIFY(__VA_ARGS__) ";'");                                    \
        break;                                                                               \
    }

// As ASSIGN_TYPED, declaring `std::shared_ptr<const Type> var`.
#define ASSIGN_CONST_TYPED(Type, var, ...)                                                         \
    std::shared_ptr<const Type> var = std::dynamic_pointer_cast<const Type>(__VA_ARGS__);          \
    if (!(var)) {                                                                                  \
        ::Vtl::logError(__FILE__, __LINE__, __PRETTY_FUNCTION__,                                   \
                        "ASSIGN_CONST_TYPED failed: '" VTL_STRINGIFY(Type) " " VTL_STRINGIFY(var) " = " \
                        VTL_STRINGIFY(__VA_ARGS__) ";'");                                          \
        break;                                                                                     \
    }

namespace Vtl {
// "throws %s", logged at the error level when the log level is above 0.
void logThrows(const char* file, int line, const char* function, const char* what);
} // namespace Vtl

#endif
