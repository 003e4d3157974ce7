/*
 * Receives log messages as a service and passes their text to up to three outputs: standard error,
 * a file and a shared string. receiveMessage maps the operation code to a level and compares it
 * with fLogLevel; logMessage then writes to each output that is switched on. The setters change
 * the settings for the messages that follow, and pushState and popState save and restore them as a
 * set, last saved first restored.
 */
#include "VtlService/VtlServiceLog.h"

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlStandardOutput.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Vtl {

const std::string ServiceLog::TYPENAME = "ServiceLog";
IObjectPtr ServiceLog::fSingletonObj;

ServiceLog::ServiceLog() : fLogToConsole(false), fLogLevel(0) {}

ServiceLog::~ServiceLog() {}

VTL_DEFINE_SINGLETON_SERVICE_FACTORY(ServiceLog, serviceLog)

void ServiceLog::deleter(ServiceLog* service) { Service_abstract::deleter(service); }

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(ServiceLog, Factory, factory)

namespace {

// The logger's level of a log operation code, or 0 for any other code.
int logLevelOfOpCode(OpCode opCode)
{
    // The codes are mapped one by one, so a new log operation code needs a case here or
    // receiveMessage reports it as unexpected.
    switch (opCode) {
    case OpCode::LOG_TRACE:
        return Logger::LOG_LEVEL_TRACE;
    case OpCode::LOG_NOTE:
        return Logger::LOG_LEVEL_NOTE;
    case OpCode::LOG_WARNING:
        return Logger::LOG_LEVEL_WARNING;
    case OpCode::LOG_ERROR:
        return Logger::LOG_LEVEL_ERROR;
    default:
        return 0;
    }
}

} // namespace

bool ServiceLog::receiveMessage(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(Service_abstract::receiveMessage(messageObj));
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        ASSIGN_CONST_TYPED(IAddress, senderAddress, message->getSenderAddressObj());
        const std::string& text = message->getPayloadStr();
        int level = logLevelOfOpCode(message->getOpCode());
        if (level == 0) {
            LOG_ERROR("unexpected opcode");
        } else if (fLogLevel >= level) {
            logMessage(text);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Does no level check of its own: a direct call writes whatever fLogLevel is.
bool ServiceLog::logMessage(const std::string& text) const
{
    bool retVal = false;
    VTL_TRY
        // The messages come from other processes: one line each at the console and in the file,
        // their control characters escaped.
        const std::string line = escapeLogText(text);
        if (fLogToConsole) {
            // The problem text is not looked at, so a failed console write does not change the
            // result.
            std::string problem;
            writeStandardError(line + '\n', problem);
        }
        if (!fLogFilePath.empty()) {
            // The file receives whole log messages of other processes: a new one is made readable
            // and writable by this user only.
            const int logFd = openLogFile(fLogFilePath);
            if (logFd < 0) {
                // The text the log readers know.
                SANITY_CHECK_FAILED("::fopen_s(&logFile, fLogFilePath.c_str(), \"a\") == 0");
                break;
            }
            // An entry not written whole is said once on standard error (writeLogEntry).
            writeLogEntry(logFd, fLogFilePath, line + '\n');
            ::close(logFd);
        }
        if (fLogString) {
            // Gets the raw text, so a payload with a line feed inside spans two lines here but one
            // in the file.
            fLogString->append(text);
            fLogString->push_back('\n');
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Saves a copy and leaves the current settings in force. The saved string pointer refers to the
// same string, so text appended after the push is still there after the pop.
bool ServiceLog::pushState()
{
    bool retVal = false;
    VTL_TRY
        ServiceLogState state;
        state.fLogString = fLogString;
        state.fLogFilePath = fLogFilePath;
        state.fLogToConsole = fLogToConsole;
        state.fLogLevel = fLogLevel;
        fStateStack.push_back(std::move(state));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceLog::popState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fStateStack.empty());
        ServiceLogState& state = fStateStack.back();
        fLogToConsole = state.fLogToConsole;
        fLogFilePath = state.fLogFilePath;
        fLogString = state.fLogString;
        fLogLevel = state.fLogLevel;
        // Comes last because state refers to the element that this removes.
        fStateStack.pop_back();
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Saved states stay on the stack, so a caller can push, reset, choose its own settings and later
// pop back to the earlier ones.
bool ServiceLog::resetState()
{
    fLogToConsole = false;
    fLogFilePath.clear();
    fLogString.reset();
    fLogLevel = 0;
    return true;
}

// Only stores the path; a file that cannot be opened shows up at the next message written. An
// empty path turns the file output off.
bool ServiceLog::setLogFile(const std::string& path)
{
    bool retVal = false;
    VTL_TRY
        fLogFilePath = path;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ServiceLog::setLogLevel(int level)
{
    fLogLevel = level;
    return true;
}

// Null turns this output off. The caller keeps its share of the string and sees the text as it is
// appended.
bool ServiceLog::setLogString(std::shared_ptr<std::string> logString)
{
    fLogString = std::move(logString);
    return true;
}

bool ServiceLog::setLogToConsole(bool logToConsole)
{
    fLogToConsole = logToConsole;
    return true;
}

const std::string& ServiceLog::getLogFilePath() const { return fLogFilePath; }

int ServiceLog::getLogLevel() const { return fLogLevel; }

std::shared_ptr<std::string> ServiceLog::getLogString() const { return fLogString; }

bool ServiceLog::getLogToConsole() const { return fLogToConsole; }

const std::string& ServiceLog::getName() const
{
    // Static, so the returned reference stays valid after the call.
    static const std::string name = "net.vantrel.service.log";
    return name;
}

const std::string& ServiceLog::getServiceName() const
{
    static const std::string serviceName = "net.vantrel.service.log";
    return serviceName;
}

const std::string& ServiceLog::typeName() const { return TYPENAME; }

} // namespace Vtl
