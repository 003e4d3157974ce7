#ifndef VTL_SERVICE_LOG_H
#define VTL_SERVICE_LOG_H

#include "VtlService/VtlService_abstract.h"

#include <memory>
#include <string>
#include <vector>

namespace Vtl {

// One saved set of the log service's settings; the string is shared, not copied.
struct ServiceLogState {
    std::shared_ptr<std::string> fLogString;
    std::string fLogFilePath;
    bool fLogToConsole = false;
    int fLogLevel = 0;
};

// Writes the payloads of logTrace, logNote, logWarning and logError messages that pass its level
// to standard error, a file and a shared string, bare (no time, no place), one per line: to standard
// error and the file with their control characters escaped (see escapeLogText), to the string as
// they came. Independent of the logger.
// With its initial settings it writes nothing.
class ServiceLog : public virtual Service_abstract {
public:
    static const std::string TYPENAME;

    // The singleton, created and attached to the coordinator on the first successful call.
    static IObjectPtr factory();
    static void deleter(ServiceLog* service);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);

    ServiceLog();
    ~ServiceLog() override;

    bool receiveMessage(ConstIObjectPtr messageObj) override;
    const std::string& getName() const override;
    const std::string& getServiceName() const override;
    const std::string& typeName() const override;
    virtual const std::string& getLogFilePath() const;
    virtual int getLogLevel() const;
    virtual std::shared_ptr<std::string> getLogString() const;
    virtual bool getLogToConsole() const;
    virtual bool logMessage(const std::string& text) const;
    virtual bool popState();
    virtual bool pushState();
    virtual bool resetState();
    virtual bool setLogFile(const std::string& path);
    virtual bool setLogLevel(int level);
    virtual bool setLogString(std::shared_ptr<std::string> logString);
    virtual bool setLogToConsole(bool logToConsole);

private:
    friend class InternalCoordinator;  // empties the singleton when its class state goes
    static IObjectPtr fSingletonObj;

    std::vector<ServiceLogState> fStateStack;
    std::shared_ptr<std::string> fLogString;
    std::string fLogFilePath;
    bool fLogToConsole;
    int fLogLevel;
};

} // namespace Vtl

#endif
