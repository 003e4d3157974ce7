#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataOM.h"
#include "VtlData/VtlDataString.h"
#include "VtlData/VtlIni.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventSource.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlParsing/VtlInputStreamConsole.h"
#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlEvaluation/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"
#include "VtlService/VtlServiceLog.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServiceOM.h"
#include "VtlSerializer/VtlSimpleSerializer.h"
#include "VtlService/VtlServicePing.h"
#include "VtlService/VtlServiceSampleForTests.h"
#include "VtlService/VtlService_abstract.h"
#include "VtlTask/VtlEvalScriptTask.h"
#include "VtlTask/VtlMainTimesliceTask.h"
#include "VtlTask/VtlParseAndEvalStreamTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlMacLinProcess.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// The names and paths come first: the singleton is defined after them, so that a coordinator
// released at process exit still finds them alive.
std::string InternalCoordinator::fCoordinatorName = "net.vantrel.coordinator.main";
std::string InternalCoordinator::fPipeFolderPath;
std::string InternalCoordinator::fSessionDataFolderPath;
std::string InternalCoordinator::fSysConfigFolderPath;
std::string InternalCoordinator::fSysConfigIniPath;

// --- Singleton and lifecycle ---
const std::string InternalCoordinator::TYPENAME = "InternalCoordinator";
constinit IObjectPtr InternalCoordinator::fSingletonObj;
bool InternalCoordinator::fIsStarted = false;
bool InternalCoordinator::fIsShuttingDown = false;

bool InternalCoordinator::fIsEmbedded = false;
bool InternalCoordinator::fIsVersionRequested = false;
std::string InternalCoordinator::fInitFailureReason;
bool InternalCoordinator::fIsInitRunning = false;

namespace {

// How many entries of the class table are registered, from the first on.
size_t gRegisteredClassCount = 0;

// A coordinator still alive when the process exits is released before the static objects of the
// other classes go, since its deleter deregisters those classes by their type names.
extern "C" void releaseCoordinatorAtExit()
{
    InternalCoordinator::releaseSingletonAtExit();
}

} // namespace

void InternalCoordinator::recordInitFailure(int level, const std::string& function, const std::string& message)
{
    // The first error of a start-up is the reason it failed; what follows are its consequences.
    if (fIsInitRunning && level == Logger::LOG_LEVEL_ERROR && fInitFailureReason.empty()) {
        fInitFailureReason = message;
    }
}

bool InternalCoordinator::init(int argc, const char* const* argv)
{
    bool retVal = false;
    static bool isFailureHookInstalled = false;
    if (!isFailureHookInstalled) {
        isFailureHookInstalled = true;
        addLogHook(&InternalCoordinator::recordInitFailure);
    }
    fInitFailureReason.clear();
    fIsInitRunning = true;
    VTL_TRY
        initVantrelNodeIniSuffix();
        defaultConfig();
        SANITY_CHECK(Process::init(fIsEmbedded));
        SANITY_CHECK(parseCommandLineArgs(argc, argv));
        // A request for the version is answered by the command line; the coordinator of that name
        // (perhaps running) is left alone.
        if (fIsVersionRequested) {
            retVal = true;
            break;
        }
        // The name becomes the name of the pipe and of the process-id and session files.
        if (!isUsableCoordinatorName(fCoordinatorName)) {
            LOG_ERROR(Utils::stringWithFormat("coordinator name unusable as a file name: '%s' (allowed: letters, digits, "
                                              "'_', '$' and '.', not first, at most 200 characters)",
                                              fCoordinatorName.c_str()));
            break;
        }
        static bool isReleasedAtExit = false;
        if (!isReleasedAtExit) {
            isReleasedAtExit = true;
            std::atexit(releaseCoordinatorAtExit);
        }
        SANITY_CHECK(registerObjectClasses());
        SANITY_CHECK(registerTests());
        IObjectPtr internalCoordinatorObj = factory();
        SANITY_CHECK(internalCoordinatorObj);
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinatorObj->createGUID());
        ASSIGN_TYPED(InternalCoordinator, internalCoordinator, internalCoordinatorObj);
        // A pipe left over by an earlier process of this name goes; a live owner's pipe stays (the
        // duplicate check below then refuses this process).
        if (!isNameOwnedByOtherLiveProcess()) {
            SANITY_CHECK(internalCoordinator->destroyNamedPipe());
        }
        ASSIGN_TYPED(IEventSource, internalCoordinatorSource, internalCoordinator);
        internalCoordinatorSource->attachDetachEventHandler(AttachDetach::ATTACH, "messageReceived", "scriptResults",
                                                            internalCoordinator);
        fIsStarted = true;
        ProcessId myProcessId = Process::getMyProcessId();
        ProcessId publishedProcessId = readPublishedProcessId(fCoordinatorName);
        if (publishedProcessId != 0 && !Process::isRunning(publishedProcessId, fCoordinatorName)) {
            publishedProcessId = 0;
        }
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(Utils::stringWithFormat("processId = %ld", static_cast<long>(publishedProcessId)));
        }
        if (publishedProcessId != 0 && publishedProcessId != myProcessId) {
            fInitFailureReason = "coordinator is already running - terminating this duplicate process";
            LOG_NOTE(fInitFailureReason);
            break;
        }
        publishMyPid();
        internalCoordinator->destroySessionData();
        internalCoordinator->writeSessionData();
        internalCoordinator->fMainTask = MainTaskTimesliceTask::factory();
        SANITY_CHECK(internalCoordinator->fMainTask);
        Task::startTask(internalCoordinator->fMainTask);
        if (!fStartupScriptFilePath.empty()) {
            OMStoredPtr startupScriptNode = OMStored::undefinedFactory();
            OMScopePtr coordinatorScope = getCoordinatorScope();
            SANITY_CHECK(coordinatorScope);
            TaskPtr evalScriptTask = EvalScriptTask::factory(startupScriptNode, coordinatorScope, fStartupScriptFilePath,
                                                             HandleReturnValue::UNWRAP);
            SANITY_CHECK(evalScriptTask);
            LOG_NOTE(Utils::stringWithFormat("startup script task started: %s", fStartupScriptFilePath.c_str()));
            SANITY_CHECK(evalScriptTask->runToCompletion());
            // A script that could not be read, parsed or evaluated leaves no result (its evaluation
            // has logged why); start-up must not report it as run.
            SANITY_CHECK(evalScriptTask->getRetValNode());
            LOG_NOTE(Utils::stringWithFormat("startup script task completed: %s", fStartupScriptFilePath.c_str()));
        }
        internalCoordinator->fIsInitCompleted = true;
        retVal = true;
    VTL_CATCH
    fIsInitRunning = false;
    if (retVal) {
        fInitFailureReason.clear();
    } else if (fInitFailureReason.empty()) {
        fInitFailureReason = "start-up failed";
    }
    return retVal;
}

bool InternalCoordinator::isNameOwnedByOtherLiveProcess()
{
    bool retVal = false;
    VTL_TRY
        ProcessId publishedProcessId = readPublishedProcessId(fCoordinatorName);
        retVal = publishedProcessId != 0 && publishedProcessId != Process::getMyProcessId() &&
                 Process::isRunning(publishedProcessId, fCoordinatorName);
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::isUsableCoordinatorName(const std::string& name)
{
    // The own name follows the rule of every coordinator name that becomes a path, so that its
    // siblings can reach it.
    return !name.empty() && SiblingCoordinator::isValidSiblingName(name);
}

IObjectPtr InternalCoordinator::factory()
{
    IObjectPtr retVal;
    VTL_TRY
        if (fSingletonObj) {
            retVal = fSingletonObj;
            break;
        }
        IObjectPtr internalCoordinatorObj(new InternalCoordinator(), InternalCoordinator::deleter);
        SANITY_CHECK(Object::registerObjectID(internalCoordinatorObj));
        fSingletonObj = internalCoordinatorObj;
        // The standard services attach themselves to the coordinator they find stored above.
        ServiceNull::factory();
        ServicePing::factory();
        ServiceLog::factory();
        // The object-model services: "sample.test" over a scope holding a sample map, and
        // "default" over an empty one.
        OMStoredPtr sampleOMNode = OMStored::undefinedFactory();
        SANITY_CHECK(sampleOMNode);
        SANITY_CHECK(ParseTask::call(sampleOMNode, "{abc: \"sampleValue\", def: \"a\"}"));
        OMScopePtr sampleOMScope = OMScope::factory();
        SANITY_CHECK(sampleOMScope);
        SANITY_CHECK(sampleOMScope->setTo(*sampleOMNode, SIZE_MAX));
        SANITY_CHECK(ServiceOM::factoryFromNameOMScope("sample.test", sampleOMScope));
        OMScopePtr defaultOMScope = OMScope::factory();
        SANITY_CHECK(defaultOMScope);
        SANITY_CHECK(ServiceOM::factoryFromNameOMScope("default", defaultOMScope));
        retVal = fSingletonObj;
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::deleter(InternalCoordinator* internalCoordinator)
{
    VTL_TRY
        SANITY_CHECK(internalCoordinator);
        fIsShuttingDown = true;
        if (!internalCoordinator->fMessageQueue.empty()) {
            LOG_WARNING("message queue not empty");
            internalCoordinator->fMessageQueue.clear();
        }
        internalCoordinator->clearLearntSenders();
        // The coordinator ends: its name is free again.
        unpublishMyPid();
        SANITY_CHECK(internalCoordinator->deregisterPendingTasks());
        SANITY_CHECK(deregisterObjectClasses());
        Service_abstract::deleter(internalCoordinator);
    VTL_CATCH
}

void InternalCoordinator::releaseSingletonAtExit()
{
    VTL_TRY
        fSingletonObj.reset();
    VTL_CATCH
}

void InternalCoordinator::deleteClass()
{
    VTL_TRY
        fCoordinatorScope.reset();
        fSingletonObj.reset();
        DataNull::fSingletonObj.reset();
        ServiceNull::fSingletonObj.reset();
        ServiceLog::fSingletonObj.reset();
        ServicePing::fSingletonObj.reset();
        Object::deleteClass();
    VTL_CATCH
}

bool InternalCoordinator::deregisterPendingTasks()
{
    bool retVal = false;
    VTL_TRY
        for (auto& [callBackID, task] : fDataRequestHandlers) {
            task->setIsStayResident(false);
        }
        fDataRequestHandlers.clear();
        for (auto& [sequenceNr, task] : fSendDataToRemoteTasks) {
            task->setIsStayResident(false);
        }
        fSendDataToRemoteTasks.clear();
        for (auto& [sequenceNr, task] : fRunRemoteScriptTasks) {
            task->setIsStayResident(false);
        }
        fRunRemoteScriptTasks.clear();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::deregisterObject()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(destroyNamedPipe());
        SANITY_CHECK(destroySessionData());
        unpublishMyPid();
        fMessageQueue.clear();
        clearLearntSenders();
        SANITY_CHECK(deregisterPendingTasks());
        SANITY_CHECK(Service_abstract::deregisterObject());
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_DEFINE_REGISTER_DEREGISTER_CLASS(InternalCoordinator, Factory, factory)

namespace {

typedef bool (*RegisterDeregisterFtn)(RegisterDeregister);

// The classes of the factory registry.
const RegisterDeregisterFtn gClassRegisterDeregisterFtnList[] = {
    DataNull::registerDeregisterClass,
    DataString::registerDeregisterClass,
    DataOM::registerDeregisterClass,
    Event::registerDeregisterClass,
    InternalAddress::registerDeregisterClass,
    InternalCoordinator::registerDeregisterClass,
    Message::registerDeregisterClass,
    LocalResolvedAddress::registerDeregisterClass,
    LocalUnresolvedAddress::registerDeregisterClass,
    ServiceLog::registerDeregisterClass,
    ServiceNull::registerDeregisterClass,
    ServiceOM::registerDeregisterClass,
    ServicePing::registerDeregisterClass,
    ServiceSampleForTests::registerDeregisterClass,
    SiblingCoordinator::registerDeregisterClass,
    SimpleSerializer::registerDeregisterClass,
    RemoteResolvedAddress::registerDeregisterClass,
    RemoteUnresolvedAddress::registerDeregisterClass,
};

} // namespace

bool InternalCoordinator::registerObjectClasses()
{
    bool retVal = false;
    VTL_TRY
        bool allRegistered = true;
        for (size_t i = gRegisteredClassCount; i < std::size(gClassRegisterDeregisterFtnList); ++i) {
            if (!gClassRegisterDeregisterFtnList[i](RegisterDeregister::REGISTER)) {
                LOG_ERROR("failed to register class");
                allRegistered = false;
                break;
            }
            gRegisteredClassCount = i + 1;
        }
        retVal = allRegistered;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::deregisterObjectClasses()
{
    bool retVal = false;
    VTL_TRY
        // Only what was registered is deregistered: a coordinator made without start-up has
        // registered nothing.
        bool allDeregistered = true;
        size_t count = gRegisteredClassCount;
        for (size_t i = 0; i < count; ++i) {
            if (!gClassRegisterDeregisterFtnList[i](RegisterDeregister::DEREGISTER)) {
                LOG_ERROR("failed to de-register class");
                allDeregistered = false;
                break;
            }
            --gRegisteredClassCount;
        }
        retVal = allDeregistered;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::registerTests()
{
    return true;
}

bool InternalCoordinator::deregisterTests()
{
    return true;
}

bool InternalCoordinator::defaultConfig()
{
    bool retVal = false;
    VTL_TRY
        setLogLevel(Logger::LOG_LEVEL_WARNING);
        setIsLogEntryExit(false);
        setIsLogTiming(false);
        setIsLogScriptError(false);
        setIsLogIPC(false);
        setIsLogSink(false);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::setName(const std::string& name)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! InternalCoordinator::fIsStarted);
        fCoordinatorName = name;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::setIsEmbedded(bool isEmbedded)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! InternalCoordinator::fIsStarted);
        fIsEmbedded = isEmbedded;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// --- Scopes ---
constinit OMScopePtr InternalCoordinator::fCoordinatorScope;
ScopeFactoryFtn InternalCoordinator::fScopeFactory = nullptr;

OMScopePtr InternalCoordinator::scopeFactory(const OMScopePtr& parent, ScopeRelationType relation)
{
    OMScopePtr retVal;
    VTL_TRY
        OMScopePtr parentScope = parent;
        if (!parentScope) {
            parentScope = fCoordinatorScope;
            relation = SCOPE_RELATION_READ;
        }
        retVal = fScopeFactory ? fScopeFactory(parentScope, relation) : OMScope::factory(parentScope, relation);
    VTL_CATCH
    return retVal;
}

OMScopePtr InternalCoordinator::scopeFactory()
{
    return scopeFactory(nullptr, SCOPE_RELATION_NONE);
}

void InternalCoordinator::setScopeFactory(ScopeFactoryFtn scopeFactoryFtn)
{
    fScopeFactory = scopeFactoryFtn;
}

OMScopePtr InternalCoordinator::getCoordinatorScope()
{
    VTL_TRY
        if (!fCoordinatorScope) {
            fCoordinatorScope = scopeFactory();
        }
    VTL_CATCH
    return fCoordinatorScope;
}

// --- Folders, session data and node suffix ---
std::string InternalCoordinator::fVantrelNodeIniSuffix;

bool InternalCoordinator::fIsUpdateSessionData = false;
int32_t InternalCoordinator::fIsMainCoordinator = 0;

namespace {

// The process-id file of this process was written by it.
bool gIsMyPidPublished = false;

// Makes the folder private to this user (0700) when it is missing, and accepts an existing one
// only when it is a real folder (no symbolic link) of this user; a folder of ours that others may
// enter is closed to them.
bool makePrivateFolder(const std::string& folderPath, std::string& problem)
{
    const std::string path = Dirs::removeTrailingSeparator(folderPath, Dirs::PATH_SEPARATOR);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = Utils::stringWithFormat("cannot create folder %s: %s", folderPath.c_str(), ::strerror(errno));
        return false;
    }
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        problem = Utils::stringWithFormat("not a folder: %s", folderPath.c_str());
        return false;
    }
    if (status.st_uid != ::geteuid()) {
        problem = Utils::stringWithFormat("folder %s belongs to another user (uid %ld) - not used", folderPath.c_str(),
                                          static_cast<long>(status.st_uid));
        return false;
    }
    if ((status.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        problem = Utils::stringWithFormat("cannot make folder %s private: %s", folderPath.c_str(), ::strerror(errno));
        return false;
    }
    return true;
}

// Replaces the file in one of the coordinator's folders with the text, atomically: the text goes
// into a new temporary file (0600, created exclusively, never through a symbolic link) that is
// then renamed over the old one. The folder must be a real folder of this user.
bool writePrivateFile(const std::string& folderPath, const std::string& fileName, const std::string& text,
                      std::string& problem)
{
    int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        problem = Utils::stringWithFormat("cannot open folder %s: %s", folderPath.c_str(), ::strerror(errno));
        return false;
    }
    bool isWritten = false;
    std::string temporaryName;
    do {
        struct stat status;
        if (::fstat(folder, &status) != 0 || status.st_uid != ::geteuid()) {
            problem = Utils::stringWithFormat("folder %s belongs to another user - not written", folderPath.c_str());
            break;
        }
        int file = -1;
        for (int attempt = 0; attempt < 16 && file < 0; ++attempt) {
            temporaryName = Utils::stringWithFormat(".%s.%ld.%d.tmp", fileName.c_str(),
                                                    static_cast<long>(::getpid()), attempt);
            file = ::openat(folder, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (file < 0 && errno != EEXIST) {
                break;
            }
        }
        if (file < 0) {
            problem = Utils::stringWithFormat("cannot create a file in %s: %s", folderPath.c_str(), ::strerror(errno));
            temporaryName.clear();
            break;
        }
        size_t done = 0;
        while (done < text.size()) {
            ssize_t count = ::write(file, text.data() + done, text.size() - done);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            done += static_cast<size_t>(count);
        }
        bool isClosed = ::close(file) == 0;
        if (done != text.size() || !isClosed) {
            problem = Utils::stringWithFormat("cannot write %s%s: %s", folderPath.c_str(), fileName.c_str(),
                                              ::strerror(errno));
            break;
        }
        if (::renameat(folder, temporaryName.c_str(), folder, fileName.c_str()) != 0) {
            problem = Utils::stringWithFormat("cannot replace %s%s: %s", folderPath.c_str(), fileName.c_str(),
                                              ::strerror(errno));
            break;
        }
        temporaryName.clear();
        isWritten = true;
    } while (false);
    if (!temporaryName.empty()) {
        ::unlinkat(folder, temporaryName.c_str(), 0);
    }
    ::close(folder);
    return isWritten;
}

} // namespace

const std::string& InternalCoordinator::privateFolderPath(std::string& cache, const char* folderName,
                                                          const char* cacheName)
{
    VTL_TRY
        if (!cache.empty()) {
            break;
        }
        const std::string& userDataPath = Dirs::getUserDataPath();
        const std::string vantrelFolderPath = userDataPath + "net.vantrel" + Dirs::PATH_SEPARATOR;
        cache = vantrelFolderPath + folderName + Dirs::PATH_SEPARATOR;
        std::string problem;
        bool isMade = !userDataPath.empty() && Dirs::mkDir(userDataPath, DirRecurse::RECURSE) &&
                      makePrivateFolder(vantrelFolderPath, problem) && makePrivateFolder(cache, problem);
        if (!problem.empty()) {
            LOG_ERROR(problem);
        }
        if (!isMade) {
            LOG_ERROR(Utils::stringWithFormat(
                "SANITY_CHECK failed: 'Dirs::mkDir(%s, DirRecurse::RECURSE)' evaluates to false", cacheName));
            break;
        }
        if (!Dirs::dirExists(cache)) {
            LOG_ERROR(Utils::stringWithFormat("SANITY_CHECK failed: 'Dirs::dirExists(%s)' evaluates to false", cacheName));
        }
    VTL_CATCH
    return cache;
}

const std::string& InternalCoordinator::getPipeFolderPath()
{
    return privateFolderPath(fPipeFolderPath, "NamedPipes", "fPipeFolderPath");
}

const std::string& InternalCoordinator::getSessionDataFolderPath()
{
    return privateFolderPath(fSessionDataFolderPath, "SessionData", "fSessionDataFolderPath");
}

const std::string& InternalCoordinator::getSysConfigFolderPath()
{
    return privateFolderPath(fSysConfigFolderPath, "SysConfig", "fSysConfigFolderPath");
}

const std::string& InternalCoordinator::getSysConfigIniPath()
{
    VTL_TRY
        if (fSysConfigIniPath.empty()) {
            fSysConfigIniPath = getSysConfigFolderPath() + "config.ini";
        }
    VTL_CATCH
    return fSysConfigIniPath;
}

std::string InternalCoordinator::getMyPidFilePath()
{
    std::string retVal;
    VTL_TRY
        retVal = getSessionDataFolderPath() + fCoordinatorName + ".pid";
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::publishMyPid()
{
    bool retVal = false;
    VTL_TRY
        std::string problem;
        if (!writePrivateFile(getSessionDataFolderPath(), fCoordinatorName + ".pid",
                              Utils::stringWithFormat("%ld", static_cast<long>(Process::getMyProcessId())), problem)) {
            LOG_ERROR(Utils::stringWithFormat("cannot publish the process id: %s", problem.c_str()));
            break;
        }
        gIsMyPidPublished = true;
        retVal = true;
    VTL_CATCH
    return retVal;
}

ProcessId InternalCoordinator::readPublishedProcessId(const std::string& coordinatorName)
{
    ProcessId retVal = 0;
    VTL_TRY
        const std::string pidFilePath = getSessionDataFolderPath() + coordinatorName + ".pid";
        if (!Dirs::fileExists(pidFilePath)) {
            break;
        }
        OMInt processId = Utils::toOMInt(Utils::trim(Dirs::slurpFile(pidFilePath)));
        // Anything that is no process id of this system reads as none.
        if (processId > 0 && processId <= std::numeric_limits<ProcessId>::max()) {
            retVal = static_cast<ProcessId>(processId);
        }
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::verifyMyPublishedPid()
{
    bool retVal = false;
    VTL_TRY
        ProcessId publishedProcessId = readPublishedProcessId(fCoordinatorName);
        // Only another live process in the file is a takeover; a missing or empty file is restored.
        retVal = publishedProcessId == 0 || publishedProcessId == Process::getMyProcessId() ||
                 !Process::isRunning(publishedProcessId, fCoordinatorName);
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::restoreMyPid()
{
    bool retVal = false;
    VTL_TRY
        if (readPublishedProcessId(fCoordinatorName) == 0) {
            publishMyPid();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::unpublishMyPid()
{
    bool retVal = false;
    VTL_TRY
        if (!gIsMyPidPublished) {
            retVal = true;
            break;
        }
        gIsMyPidPublished = false;
        // A file that another process has taken over is its file now.
        if (readPublishedProcessId(fCoordinatorName) == Process::getMyProcessId()) {
            Dirs::deleteFile(getMyPidFilePath());
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::publishMainCoordinatorPath()
{
    bool retVal = false;
    VTL_TRY
        const std::string& sysConfigFolderPath = getSysConfigFolderPath();
        const std::string recordName = "mainPath.txt";
        std::string mainPath;
        if (isMainCoordinator()) {
            mainPath = Dirs::getAppPath();
            // The main cycle asks every time: a record that holds the path already stays.
            if (Dirs::fileExists(sysConfigFolderPath + recordName) &&
                Dirs::slurpFile(sysConfigFolderPath + recordName) == mainPath) {
                retVal = true;
                break;
            }
        } else {
            if (Dirs::fileExists(sysConfigFolderPath + recordName)) {
                retVal = true;
                break;
            }
            std::shared_ptr<InternalCoordinator> internalCoordinator;
            ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
            const StringList& appPath =
                internalCoordinator->getResolvedEntryListFromConfigStack("net.vantrel.coordinator.main", "config", "appPath");
            if (!appPath.empty() && Dirs::fileExists(appPath[0])) {
                mainPath = appPath[0];
            } else {
                const StringList& binaries = internalCoordinator->getResolvedEntryListFromConfigStack(
                    "net.vantrel.coordinator.main", "placeholders", "VANTREL_BINARIES");
                if (!binaries.empty() && Dirs::fileExists(binaries[0] + "Vantrel")) {
                    mainPath = binaries[0] + "Vantrel";
                }
            }
            if (mainPath.empty()) {
                break;
            }
        }
        std::string problem;
        if (!writePrivateFile(sysConfigFolderPath, recordName, mainPath, problem)) {
            LOG_ERROR(problem);
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

const std::string& InternalCoordinator::getSessionDataPath() const
{
    VTL_TRY
        if (fSessionDataPath.empty()) {
            fSessionDataPath = getSessionDataFolderPath() + fCoordinatorName + "." + "json";
        }
    VTL_CATCH
    return fSessionDataPath;
}

bool InternalCoordinator::writeSessionDataText(const std::string& text)
{
    bool retVal = false;
    VTL_TRY
        if (!fIsUpdateSessionData) {
            break;
        }
        // An existing file is never overwritten.
        if (Dirs::exists(getSessionDataPath())) {
            break;
        }
        std::string problem;
        if (!writePrivateFile(getSessionDataFolderPath(), fCoordinatorName + ".json", text, problem)) {
            LOG_ERROR(problem);
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::destroySessionData()
{
    bool retVal = false;
    VTL_TRY
        const std::string& sessionDataPath = getSessionDataPath();
        if (Dirs::fileExists(sessionDataPath)) {
            Dirs::deleteFile(sessionDataPath);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::setIsReportSessionData(bool isUpdateSessionData)
{
    fIsUpdateSessionData = isUpdateSessionData;
    return true;
}

bool InternalCoordinator::writeSessionData()
{
    bool retVal = false;
    VTL_TRY
        // Checked before the map is built: the main cycle asks every time.
        if (!fIsUpdateSessionData || Dirs::exists(getSessionDataPath())) {
            break;
        }
        OMStoredPtr sysInfo = buildSysInfo();
        if (!sysInfo) {
            break;
        }
        retVal = writeSessionDataText(OMAccessor(sysInfo).stringify());
    VTL_CATCH
    return retVal;
}

namespace {

// The build date as "Jun 15 2024": the compiler pads a one-digit day with a blank.
std::string buildDateText()
{
    std::string date = __DATE__;
    if (date.size() > 4 && date[4] == ' ') {
        date.erase(4, 1);
    }
    return date;
}

// A prompt as a quoted literal with every character escaped.
std::string quotedPrompt(const std::string& prompt)
{
    return "\"" + Utils::encodeString(prompt, '"', true) + "\"";
}

} // namespace

OMStoredPtr InternalCoordinator::buildSysInfo()
{
    OMStoredPtr retVal;
    VTL_TRY
        OMStoredPtr sysInfo = OMStored::mapFactory();
        SANITY_CHECK(sysInfo);
        OMAccessor accessor(sysInfo);
        bool isComplete = true;
        InputStreamConsolePtr inputStreamConsole = std::dynamic_pointer_cast<InputStreamConsole>(fInputStream);
        if (inputStreamConsole) {
            isComplete &= accessor.set("consoleEcho", static_cast<OMInt>(inputStreamConsole->getEchoType()));
        }
        isComplete &= accessor.set("logFile", getLogFilePath());
        isComplete &= accessor.set("logLevel", static_cast<OMInt>(getLogLevel()));
        isComplete &= accessor.set("defaultEngine", fDefaultEngine);
        const std::pair<const char*, OMInt> times[] = {
            {"delayQuitMicroseconds", fDelayQuitMicroseconds},
            {"eventLoopMicroseconds", fEventLoopMicroseconds},
            {"quitReflectorEventLoopForTestsMicroseconds", fQuitReflectorEventLoopForTestsMicroseconds},
            {"eventLoopSleepMicroseconds", fEventLoopSleepMicroseconds},
            {"interCoordinatorTestTimeMicroseconds", fInterCoordinatorTestTimeMicroseconds},
            {"maxWaitMessageDropMicroseconds", fMaxWaitMessageDropMicroseconds},
            {"maxWaitPipeReappearMicroseconds", fMaxWaitPipeReappearMicroseconds},
            {"remoteTimeoutMicroseconds", fRemoteTimeoutMicroseconds},
            {"sleepWaitForPipeMicroseconds", fSleepWaitForPipeMicroseconds},
            {"sleepStalledPipeMicroseconds", fSleepStalledPipeMicroseconds},
            {"killStalledPipeMicroseconds", fKillStalledPipeMicroseconds},
            {"defaultTimeoutMicroseconds", fDefaultTimeoutMicroseconds},
            {"testTimeoutMicroseconds", fTestTimeoutMicroseconds},
            {"internalCoordinatorTimesliceMicroseconds", fInternalCoordinatorTimesliceMicroseconds},
        };
        for (const auto& [key, microseconds] : times) {
            isComplete &= accessor.set(key, microseconds);
        }
        isComplete &= accessor.set("coordinatorName", getName());
        const std::pair<const char*, const std::string&> folders[] = {
            {"APP_DIR", Dirs::getAppDirPath()},
            {"APP_PATH", Dirs::getAppPath()},
            {"DESKTOP_DIR", Dirs::getDesktopPath()},
            {"DOCUMENTS_DIR", Dirs::getDocumentsPath()},
            {"HOME_DIR", Dirs::getHomePath()},
            {"LOG_DIR", Dirs::getLogDirPath()},
            {"SYSTEMDATA_DIR", Dirs::getSystemDataPath()},
            {"TMP_DIR", Dirs::getTmpPath()},
            {"USERDATA_DIR", Dirs::getUserDataPath()},
        };
        for (const auto& [key, path] : folders) {
            isComplete &= accessor.set(key, path);
        }
        isComplete &= accessor.set("prompt", quotedPrompt(fPrompt));
        isComplete &= accessor.set("promptContinuation", quotedPrompt(fPromptContinuation));
        // No certificate registry service exists for this build.
        isComplete &= accessor.set("registryURL", std::string());
        OMStoredPtr configStackData = getConfigStackData();
        SANITY_CHECK(configStackData);
        IOMNodePtr iniNode = configStackData;
        isComplete &= accessor.set("ini", iniNode);
        isComplete &= accessor.set("isStageVersion", false);
        isComplete &= accessor.set("buildDate", buildDateText());
        isComplete &= accessor.set("buildTime", std::string(__TIME__));
        isComplete &= accessor.set("isEmbedded", fIsEmbedded);
        isComplete &= accessor.set("pathSeparator", std::string(1, Dirs::PATH_SEPARATOR));
        isComplete &= accessor.set("pipeFolderPath", getPipeFolderPath());
        isComplete &= accessor.set("platform", std::string("linux"));
        isComplete &= accessor.set("pid", static_cast<OMInt>(Process::getMyProcessId()));
        isComplete &= accessor.set("remoteCoordinatorURL", fRemoteCoordinatorURL);
        isComplete &= accessor.set("scriptFilePath", fScriptFilePath);
        isComplete &= accessor.set("sessionDataFolderPath", getSessionDataFolderPath());
        isComplete &= accessor.set("sessionDataPath", getSessionDataPath());
        isComplete &= accessor.set("version", std::string("0.2.3"));
        isComplete &= accessor.set("buildNumber", static_cast<OMInt>(556));
        isComplete &= accessor.set("isMac", false);
        isComplete &= accessor.set("isLinux", true);
        isComplete &= accessor.set("isWindows", false);
        SANITY_CHECK(isComplete);
        retVal = sysInfo;
    VTL_CATCH
    return retVal;
}

const std::string& InternalCoordinator::getVantrelNodeIniSuffix()
{
    return fVantrelNodeIniSuffix;
}

std::string InternalCoordinator::initVantrelNodeIniSuffix()
{
    std::string retVal;
    VTL_TRY
        fVantrelNodeIniSuffix.clear();
        const char* nodeName = ::getenv("VANTREL_CONFIG_NODE_NAME");
        if (!nodeName) {
            break;
        }
        // The loop-back names are compared as written, before lower-casing.
        std::string name = nodeName;
        if (name.empty() || name == "localhost" || name == "127.0.0.1" || name == "::1") {
            break;
        }
        std::string lowerCaseName = Utils::toLowerCase(name);
        fVantrelNodeIniSuffix = "." + lowerCaseName;
        // Addresses naming this node by its node name are addresses of this host.
        registerLocalHostName(lowerCaseName);
        retVal = lowerCaseName;
    VTL_CATCH
    return retVal;
}

// --- Scheduling settings, termination and main cycle ---
OMInt InternalCoordinator::fInternalCoordinatorTimesliceMicroseconds = 10000;
OMInt InternalCoordinator::fEventLoopSleepMicroseconds = 9000;
OMInt InternalCoordinator::fDefaultTimeoutMicroseconds = 10000000;

OMInt InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds()
{
    return fInternalCoordinatorTimesliceMicroseconds;
}

OMInt InternalCoordinator::getEventLoopSleepMicroseconds()
{
    return fEventLoopSleepMicroseconds;
}

OMInt InternalCoordinator::getDefaultTimeoutMicroseconds()
{
    return fDefaultTimeoutMicroseconds;
}

// --- Names, GUIDs and host names ---

const std::string InternalCoordinator::fCoordinatorHostNameStr = "localhost";

const std::string& InternalCoordinator::getCoordinatorName()
{
    return fCoordinatorName;
}

GUID InternalCoordinator::RecentGUIDs::touch(GUID guid)
{
    auto position = fPositions.find(guid);
    if (position != fPositions.end()) {
        fOrder.splice(fOrder.begin(), fOrder, position->second);
        return nullptr;
    }
    fOrder.push_front(guid);
    fPositions.emplace(guid, fOrder.begin());
    if (fOrder.size() <= MAX_LEARNT_SENDERS) {
        return nullptr;
    }
    GUID leastRecent = fOrder.back();
    fPositions.erase(leastRecent);
    fOrder.pop_back();
    return leastRecent;
}

void InternalCoordinator::RecentGUIDs::clear()
{
    fOrder.clear();
    fPositions.clear();
}

void InternalCoordinator::forgetSender(GUID senderGUID)
{
    auto upstream = fUpstreamCoordinatorGUIDByGUID.find(senderGUID);
    if (upstream == fUpstreamCoordinatorGUIDByGUID.end()) {
        return;
    }
    auto hostName = fHostNameByCoordinatorGUID.find(upstream->second);
    auto coordinatorName = fCoordinatorNameByGUID.find(upstream->second);
    if (hostName != fHostNameByCoordinatorGUID.end() && coordinatorName != fCoordinatorNameByGUID.end()) {
        auto sender = fSenderGUIDByHostCoordinatorKey.find(hostName->second + "|" + coordinatorName->second);
        if (sender != fSenderGUIDByHostCoordinatorKey.end() && sender->second == senderGUID) {
            fSenderGUIDByHostCoordinatorKey.erase(sender);
        }
    }
    fUpstreamCoordinatorGUIDByGUID.erase(upstream);
}

void InternalCoordinator::forgetUpstreamCoordinator(GUID upstreamCoordinatorGUID)
{
    auto hostName = fHostNameByCoordinatorGUID.find(upstreamCoordinatorGUID);
    auto coordinatorName = fCoordinatorNameByGUID.find(upstreamCoordinatorGUID);
    if (hostName != fHostNameByCoordinatorGUID.end() && coordinatorName != fCoordinatorNameByGUID.end()) {
        const std::string hostCoordinatorKey = hostName->second + "|" + coordinatorName->second;
        auto coordinator = fCoordinatorGUIDByHostCoordinatorKey.find(hostCoordinatorKey);
        if (coordinator != fCoordinatorGUIDByHostCoordinatorKey.end() && coordinator->second == upstreamCoordinatorGUID) {
            fCoordinatorGUIDByHostCoordinatorKey.erase(coordinator);
            fSenderGUIDByHostCoordinatorKey.erase(hostCoordinatorKey);
        }
    }
    if (coordinatorName != fCoordinatorNameByGUID.end()) {
        fCoordinatorNameByGUID.erase(coordinatorName);
    }
    if (hostName != fHostNameByCoordinatorGUID.end()) {
        fHostNameByCoordinatorGUID.erase(hostName);
    }
}

void InternalCoordinator::clearLearntSenders()
{
    fRecentSenderGUIDs.clear();
    fRecentUpstreamCoordinatorGUIDs.clear();
    fUpstreamCoordinatorGUIDByGUID.clear();
    fHostNameByCoordinatorGUID.clear();
    fCoordinatorNameByGUID.clear();
    fSenderGUIDByHostCoordinatorKey.clear();
    fCoordinatorGUIDByHostCoordinatorKey.clear();
}

namespace {

typedef std::unordered_set<std::string> LowerCaseHostNameSet;
// A lower-cased host name or address to the lower-cased addresses or names it has.
typedef std::unordered_map<std::string, std::set<std::string>> LowerCaseHostMap;

// Names and addresses that mean this host.
LowerCaseHostNameSet& lowerCaseLocalHostNameSet()
{
    static LowerCaseHostNameSet fLowerCaseLocalHostNameSet(0);
    return fLowerCaseLocalHostNameSet;
}

LowerCaseHostMap& hostsByLowerCaseName()
{
    static LowerCaseHostMap fHostsByLowerCaseName(0);
    return fHostsByLowerCaseName;
}

LowerCaseHostMap& hostsByLowerCaseAddress()
{
    static LowerCaseHostMap fHostsByLowerCaseAddress(0);
    return fHostsByLowerCaseAddress;
}

bool isLoopBackName(const std::string& lowerCaseName)
{
    return lowerCaseName == "127.0.0.1" || lowerCaseName == "::1" || lowerCaseName == "localhost";
}

} // namespace

bool InternalCoordinator::registerHostName(const std::string& hostName, const std::string& ipAddress)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! ipAddress.empty());
        LowerCaseHostNameSet& localHostNames = lowerCaseLocalHostNameSet();
        LowerCaseHostMap& hostsByName = hostsByLowerCaseName();
        LowerCaseHostMap& hostsByAddress = hostsByLowerCaseAddress();
        std::string name = Utils::toLowerCase(hostName);
        std::string address = Utils::toLowerCase(ipAddress);
        // An address that is itself a host name stands for that host's address.
        LowerCaseHostMap::const_iterator addressAsNameIter = hostsByName.find(address);
        if (addressAsNameIter != hostsByName.end() && !addressAsNameIter->second.empty()) {
            const std::set<std::string>& addresses = addressAsNameIter->second;
            address = addresses.count("127.0.0.1") ? std::string("127.0.0.1") : *addresses.begin();
        }
        bool isLocal = isLoopBackName(name) || isLoopBackName(address) || localHostNames.count(address) ||
                       localHostNames.count(name);
        std::set<std::string>& addressesOfName = hostsByName[name];
        std::set<std::string>& namesOfAddress = hostsByAddress[address];
        bool added = addressesOfName.insert(address).second;
        added = namesOfAddress.insert(name).second || added;
        if (isLocal || addressesOfName.count("127.0.0.1") || namesOfAddress.count("127.0.0.1")) {
            std::vector<std::string> newLocalHostNames(namesOfAddress.begin(), namesOfAddress.end());
            newLocalHostNames.insert(newLocalHostNames.end(), addressesOfName.begin(), addressesOfName.end());
            for (const std::string& localHostName : newLocalHostNames) {
                if (localHostNames.insert(localHostName).second && getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                    LOG_NOTE(Utils::stringWithFormat("register as localHostName: %s", localHostName.c_str()));
                }
            }
        }
        if (added && getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(Utils::stringWithFormat("register %s -> %s", hostName.c_str(), ipAddress.c_str()));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::registerLocalHostName(const std::string& hostName)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(registerHostName(hostName, "127.0.0.1"));
        retVal = true;
    VTL_CATCH
    return retVal;
}

const std::string& InternalCoordinator::getHostAddress(const std::string& hostName)
{
    VTL_TRY
        SANITY_CHECK(! hostName.empty());
        const LowerCaseHostMap& hostsByName = hostsByLowerCaseName();
        LowerCaseHostMap::const_iterator hostIter = hostsByName.find(Utils::toLowerCase(hostName));
        if (hostIter == hostsByName.end()) {
            break;
        }
        const std::set<std::string>& addressSet = hostIter->second;
        std::set<std::string>::const_iterator iter = addressSet.begin();
        SANITY_CHECK(iter != addressSet.end());
        return *iter;
    VTL_CATCH
    return Utils::EMPTY_STR;
}

bool InternalCoordinator::isLocalHost(const std::string& hostName)
{
    bool retVal = false;
    VTL_TRY
        retVal = lowerCaseLocalHostNameSet().count(Utils::toLowerCase(hostName)) != 0;
    VTL_CATCH
    return retVal;
}
const std::string& InternalCoordinator::getCoordinatorName(GUID upstreamCoordinatorGUID) const
{
    VTL_TRY
        SANITY_CHECK(upstreamCoordinatorGUID);
        const InternalCoordinator* internalCoordinator = this;
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        if (upstreamCoordinatorGUID == internalCoordinatorGUID) {
            return fCoordinatorName;
        }
        std::unordered_map<GUID, std::string>::const_iterator iter = fCoordinatorNameByGUID.find(upstreamCoordinatorGUID);
        if (iter != fCoordinatorNameByGUID.end()) {
            return iter->second;
        }
    VTL_CATCH
    return Utils::EMPTY_STR;
}

const std::string& InternalCoordinator::getHostName(GUID upstreamCoordinatorGUID) const
{
    VTL_TRY
        SANITY_CHECK(upstreamCoordinatorGUID);
        const InternalCoordinator* internalCoordinator = this;
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        if (upstreamCoordinatorGUID == internalCoordinatorGUID) {
            return fCoordinatorHostNameStr;
        }
        std::unordered_map<GUID, std::string>::const_iterator iter =
            fHostNameByCoordinatorGUID.find(upstreamCoordinatorGUID);
        if (iter != fHostNameByCoordinatorGUID.end()) {
            return iter->second;
        }
    VTL_CATCH
    return Utils::EMPTY_STR;
}

bool InternalCoordinator::isValidUpstreamCoordinatorGUID(GUID upstreamCoordinatorGUID) const
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(upstreamCoordinatorGUID);
        retVal = !getHostName(upstreamCoordinatorGUID).empty() && !getCoordinatorName(upstreamCoordinatorGUID).empty();
    VTL_CATCH
    return retVal;
}

// This coordinator's own GUID when the name is its own on this host, else what the table learnt
// for the host and coordinator, or null.
GUID InternalCoordinator::ownOrLearntGUID(const std::unordered_map<std::string, GUID>& guidByHostCoordinatorKey,
                                          const std::string& hostName, const std::string& coordinatorName) const
{
    if (coordinatorName == fCoordinatorName && (hostName.empty() || isLocalHost(hostName))) {
        return createGUID();
    }
    auto iter = guidByHostCoordinatorKey.find(hostName + "|" + coordinatorName);
    return iter != guidByHostCoordinatorKey.end() ? iter->second : nullptr;
}

GUID InternalCoordinator::getUpstreamCoordinatorGUID(const std::string& hostName, const std::string& coordinatorName) const
{
    GUID retVal = nullptr;
    VTL_TRY
        SANITY_CHECK(!coordinatorName.empty());
        retVal = ownOrLearntGUID(fCoordinatorGUIDByHostCoordinatorKey, hostName, coordinatorName);
    VTL_CATCH
    return retVal;
}

GUID InternalCoordinator::getSenderGUID(const std::string& hostName, const std::string& coordinatorName) const
{
    GUID retVal = nullptr;
    VTL_TRY
        SANITY_CHECK(! coordinatorName.empty());
        retVal = ownOrLearntGUID(fSenderGUIDByHostCoordinatorKey, hostName, coordinatorName);
    VTL_CATCH
    return retVal;
}

// --- Addresses, URL map and routing ---

std::string InternalCoordinator::fDefaultEngine;

bool InternalCoordinator::setDefaultEngine(const std::string& defaultEngine)
{
    bool retVal = false;
    VTL_TRY
        fDefaultEngine = defaultEngine;
        retVal = true;
    VTL_CATCH
    return retVal;
}

const std::string& InternalCoordinator::getDefaultEngine()
{
    return fDefaultEngine;
}

bool InternalCoordinator::resolveIndexStep(ConstIObjectPtr& curObj, const std::string& name, const std::string& indexStr)
{
    bool retVal = false;
    VTL_TRY
        ConstIServicePtr curService = std::dynamic_pointer_cast<const IService>(curObj);
        SANITY_CHECK(curService);
        SANITY_CHECK(Utils::isNumeric(indexStr));
        curObj = curService->getChildByNameIndex(name, Utils::toSize_t(indexStr));
        retVal = true;
    VTL_CATCH
    return retVal;
}

ConstIObjectPtr InternalCoordinator::resolveAddress(ConstIObjectPtr addressObj)
{
    ConstIObjectPtr retVal;
    VTL_TRY
        ASSIGN_CONST_TYPED(IHostNameAddress, hostNameAddress, addressObj);
        if (!isLocalHost(hostNameAddress->getHostName())) {
            break;
        }
        ASSIGN_CONST_TYPED(ICoordinatorNameAddress, coordinatorAddress, addressObj);
        if (coordinatorAddress->getCoordinatorName() != fCoordinatorName) {
            break;
        }
        std::shared_ptr<const IIndexedAddress> indexedAddress = std::dynamic_pointer_cast<const IIndexedAddress>(addressObj);
        if (indexedAddress) {
            StringList indices = indexedAddress->getSplitIndices();
            if (indices.empty() && !fDefaultEngine.empty()) {
                indices.push_back(fDefaultEngine);
            }
            // From the coordinator down, a service name and its index at a time; an index left
            // out after the last name counts as 0.
            ConstIObjectPtr curObj = shared_from_this();
            bool walked = true;
            for (size_t position = 0; curObj && position < indices.size(); position += 2) {
                const std::string indexStr = position + 1 < indices.size() ? indices[position + 1] : std::string("0");
                if (!resolveIndexStep(curObj, indices[position], indexStr)) {
                    walked = false;
                    break;
                }
            }
            if (walked) {
                retVal = curObj;
            }
            break;
        }
        ASSIGN_CONST_TYPED(IGUIDAddress, guidAddress, addressObj);
        if (guidAddress->getUpstreamCoordinatorGUID() != createGUID()) {
            break;
        }
        GUID guid = guidAddress->getAddressedGUID();
        SANITY_CHECK(guid);
        ASSIGN_CONST_TYPED(IService, service, Object::getRegisteredObject(guid));
        retVal = service;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::registerSenderAddressObj(ConstIObjectPtr senderAddressObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IGUIDAddress, senderGUIDAddress, senderAddressObj);
        GUID upstreamCoordinatorGUID = nullptr;
        ASSIGN(upstreamCoordinatorGUID, senderGUIDAddress->getUpstreamCoordinatorGUID());
        // Nothing is learnt about the senders of this coordinator.
        if (upstreamCoordinatorGUID == createGUID()) {
            retVal = true;
            break;
        }
        GUID senderGUID = nullptr;
        ASSIGN(senderGUID, senderGUIDAddress->getAddressedGUID());
        ASSIGN_CONST_TYPED(IHostNameAddress, senderHostNameAddress, senderAddressObj);
        ASSIGN_CONST_TYPED(IAddress, senderAddress, senderAddressObj);
        const std::string hostName = senderHostNameAddress->getHostName();
        std::shared_ptr<const ICoordinatorNameAddress> senderCoordinatorNameAddress =
            std::dynamic_pointer_cast<const ICoordinatorNameAddress>(senderAddress);
        const std::string coordinatorName =
            senderCoordinatorNameAddress ? senderCoordinatorNameAddress->getCoordinatorName() : std::string();
        // A GUID keeps what was learnt of it first: a sender that claims another's GUID with
        // another coordinator, name or host would otherwise redirect the replies meant for it.
        std::string conflict = conflictingRegistration(senderGUID, upstreamCoordinatorGUID, hostName, coordinatorName);
        if (!conflict.empty()) {
            LOG_WARNING(Utils::stringWithFormat("conflicting sender registration of %s ignored, the first one is kept: %s",
                                                senderAddress->getAsURL().c_str(), conflict.c_str()));
            retVal = true;
            break;
        }
        fUpstreamCoordinatorGUIDByGUID[senderGUID] = upstreamCoordinatorGUID;
        fHostNameByCoordinatorGUID[upstreamCoordinatorGUID] = hostName;
        if (GUID leastRecentSender = fRecentSenderGUIDs.touch(senderGUID)) {
            forgetSender(leastRecentSender);
        }
        if (GUID leastRecentCoordinator = fRecentUpstreamCoordinatorGUIDs.touch(upstreamCoordinatorGUID)) {
            forgetUpstreamCoordinator(leastRecentCoordinator);
        }
        if (coordinatorName.empty()) {
            retVal = true;
            break;
        }
        // A coordinator that comes back under its name with new GUIDs replaces the old entries.
        const std::string hostCoordinatorKey = hostName + "|" + coordinatorName;
        std::unordered_map<std::string, GUID>::iterator senderIter = fSenderGUIDByHostCoordinatorKey.find(hostCoordinatorKey);
        if (senderIter != fSenderGUIDByHostCoordinatorKey.end() && senderIter->second != senderGUID) {
            fUpstreamCoordinatorGUIDByGUID.erase(senderIter->second);
            fSenderGUIDByHostCoordinatorKey.erase(senderIter);
            senderIter = fSenderGUIDByHostCoordinatorKey.end();
        }
        if (senderIter == fSenderGUIDByHostCoordinatorKey.end()) {
            fSenderGUIDByHostCoordinatorKey[hostCoordinatorKey] = senderGUID;
        }
        std::unordered_map<std::string, GUID>::iterator coordinatorIter =
            fCoordinatorGUIDByHostCoordinatorKey.find(hostCoordinatorKey);
        if (coordinatorIter != fCoordinatorGUIDByHostCoordinatorKey.end() &&
            coordinatorIter->second != upstreamCoordinatorGUID) {
            fHostNameByCoordinatorGUID.erase(coordinatorIter->second);
            fCoordinatorNameByGUID.erase(coordinatorIter->second);
            fCoordinatorGUIDByHostCoordinatorKey.erase(coordinatorIter);
            coordinatorIter = fCoordinatorGUIDByHostCoordinatorKey.end();
        }
        if (coordinatorIter == fCoordinatorGUIDByHostCoordinatorKey.end()) {
            fCoordinatorNameByGUID[upstreamCoordinatorGUID] = coordinatorName;
            fCoordinatorGUIDByHostCoordinatorKey[hostCoordinatorKey] = upstreamCoordinatorGUID;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string InternalCoordinator::conflictingRegistration(GUID senderGUID, GUID upstreamCoordinatorGUID,
                                                         const std::string& hostName,
                                                         const std::string& coordinatorName) const
{
    auto upstream = fUpstreamCoordinatorGUIDByGUID.find(senderGUID);
    if (upstream != fUpstreamCoordinatorGUIDByGUID.end() && upstream->second != upstreamCoordinatorGUID) {
        return "the sender GUID belongs to another coordinator";
    }
    auto knownHostName = fHostNameByCoordinatorGUID.find(upstreamCoordinatorGUID);
    if (knownHostName != fHostNameByCoordinatorGUID.end() && knownHostName->second != hostName) {
        return Utils::stringWithFormat("the coordinator GUID belongs to host '%s'", knownHostName->second.c_str());
    }
    auto knownCoordinatorName = fCoordinatorNameByGUID.find(upstreamCoordinatorGUID);
    if (!coordinatorName.empty() && knownCoordinatorName != fCoordinatorNameByGUID.end() &&
        knownCoordinatorName->second != coordinatorName) {
        return Utils::stringWithFormat("the coordinator GUID belongs to coordinator '%s'",
                                       knownCoordinatorName->second.c_str());
    }
    return std::string();
}

ConstIObjectPtr InternalCoordinator::getAddressFromGUID(GUID guid) const
{
    ConstIObjectPtr retVal;
    VTL_TRY
        SANITY_CHECK(guid);
        std::unordered_map<GUID, GUID>::const_iterator iter = fUpstreamCoordinatorGUIDByGUID.find(guid);
        if (iter == fUpstreamCoordinatorGUIDByGUID.end()) {
            break;
        }
        GUID upstreamCoordinatorGUID = nullptr;
        ASSIGN(upstreamCoordinatorGUID, iter->second);
        const InternalCoordinator* internalCoordinator = this;
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        if (upstreamCoordinatorGUID != internalCoordinatorGUID) {
            IObjectPtr remoteResolvedAddress;
            ASSIGN(remoteResolvedAddress, RemoteResolvedAddress::factoryFromGUIDs( guid, upstreamCoordinatorGUID));
            retVal = remoteResolvedAddress;
            break;
        }
        ASSIGN_CONST_TYPED(IService, service, Object::getRegisteredObject(guid));
        retVal = service->getAddressObj();
    VTL_CATCH
    return retVal;
}

IObjectPtr InternalCoordinator::getAddressObj() const
{
    IObjectPtr retVal;
    VTL_TRY
        GUID internalCoordinatorGUID = createGUID();
        retVal = LocalResolvedAddress::factoryFromGUIDs(internalCoordinatorGUID, internalCoordinatorGUID);
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::processAddressSections(const Ini& ini)
{
    bool retVal = false;
    VTL_TRY
        for (const std::string& key : ini.getEntryNames("urlMap")) {
            const std::string url = ini.getResolvedEntry("urlMap", key, std::string());
            if (!url.empty()) {
                RemoteUnresolvedAddress::defineServiceURL(key, url);
            }
        }
        for (const std::string& key : ini.getEntryNames("coordinatorMap")) {
            const std::string coordinatorName = ini.getResolvedEntry("coordinatorMap", key, std::string());
            if (!coordinatorName.empty()) {
                LocalUnresolvedAddress::defineShorthand(key, coordinatorName);
            }
        }
        for (const std::string& key : ini.getEntryNames("hosts")) {
            registerHostName(key, ini.getResolvedEntry("hosts", key, std::string()));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// --- Console: prompts, modes and streams ---
std::string InternalCoordinator::fPrompt;
std::string InternalCoordinator::fPromptContinuation;
bool InternalCoordinator::fReadStdIn = false;
bool InternalCoordinator::fIsInteractive = false;
bool InternalCoordinator::fIsInteractiveThreaded = false;
EchoType InternalCoordinator::fConsoleEchoType = 1;
std::string InternalCoordinator::fScriptFilePath;
InputStreamPtr InternalCoordinator::fInputStream;
OutputStreamPtr InternalCoordinator::fOutputStream;
TaskPtr InternalCoordinator::fPromptTask;
std::weak_ptr<Task> InternalCoordinator::fConsoleTask;

InputStreamPtr InternalCoordinator::inputStreamFactory()
{
    InputStreamPtr retVal;
    VTL_TRY
        if (!fInputStream) {
            if (fReadStdIn) {
                fInputStream = InputStreamStdIn::factory();
            } else {
                InputStreamConsolePtr inputStreamConsole = InputStreamConsole::factory();
                SANITY_CHECK(inputStreamConsole);
                inputStreamConsole->setEchoType(fConsoleEchoType);
                fInputStream = inputStreamConsole;
            }
        }
        retVal = fInputStream;
    VTL_CATCH
    return retVal;
}

OutputStreamPtr InternalCoordinator::outputStreamFactory()
{
    OutputStreamPtr retVal;
    VTL_TRY
        if (!fOutputStream) {
            fOutputStream = OutputStreamStdOut::factory();
        }
        retVal = fOutputStream;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::startConsole()
{
    bool retVal = false;
    VTL_TRY
        // No stream of its own: the task reads the coordinator's console input stream.
        TaskPtr consoleTask =
            ParseAndEvalStreamTask::factory(OMStored::undefinedFactory(), getCoordinatorScope(), InputStreamPtr(), nullptr);
        if (!consoleTask) {
            break;
        }
        Task::startTask(consoleTask);
        fConsoleTask = consoleTask;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::canPrompt()
{
    bool retVal = false;
    VTL_TRY
        retVal = !fPromptTask || fPromptTask->getIsWaitingForInput();
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::setPromptTask(const TaskPtr& task)
{
    fPromptTask = task;
}

const std::string& InternalCoordinator::getPrompt(uint64_t level)
{
    return level == 0 ? fPrompt : fPromptContinuation;
}

const std::string& InternalCoordinator::getPrompt()
{
    return fPrompt;
}

const std::string& InternalCoordinator::getPromptContinuation()
{
    return fPromptContinuation;
}

bool InternalCoordinator::setPrompt(const std::string& prompt)
{
    bool retVal = false;
    VTL_TRY
        fPrompt = prompt;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::setPromptContinuation(const std::string& promptContinuation)
{
    bool retVal = false;
    VTL_TRY
        fPromptContinuation = promptContinuation;
        retVal = true;
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::setReadStdIn(bool readStdIn)
{
    fReadStdIn = readStdIn;
}

bool InternalCoordinator::getReadStdIn()
{
    return fReadStdIn;
}

bool InternalCoordinator::setIsInteractive(bool isInteractive)
{
    fIsInteractive = isInteractive;
    return true;
}

bool InternalCoordinator::getIsInteractive()
{
    return fIsInteractive;
}

bool InternalCoordinator::setIsInteractiveThreaded(bool isInteractiveThreaded)
{
    fIsInteractiveThreaded = isInteractiveThreaded;
    return true;
}

bool InternalCoordinator::getIsInteractiveThreaded()
{
    return fIsInteractiveThreaded;
}

bool InternalCoordinator::setConsoleEchoType(EchoType consoleEchoType)
{
    fConsoleEchoType = consoleEchoType;
    return true;
}

EchoType InternalCoordinator::getConsoleEchoType()
{
    return fConsoleEchoType;
}

bool InternalCoordinator::setScriptFilePath(const std::string& scriptFilePath)
{
    bool retVal = false;
    VTL_TRY
        fScriptFilePath = scriptFilePath;
        retVal = true;
    VTL_CATCH
    return retVal;
}

const std::string& InternalCoordinator::getScriptFilePath()
{
    return fScriptFilePath;
}

// --- Services and message queue ---
int64_t InternalCoordinator::fEventLoopMessagingActivitiesCount = 0;

const std::string& InternalCoordinator::getName() const
{
    return fCoordinatorName;
}

const std::string& InternalCoordinator::getServiceName() const
{
    static const std::string serviceName = "net.vantrel.service.coordinator";
    return serviceName;
}

bool InternalCoordinator::reportMessagingActivityInEventLoop()
{
    ++fEventLoopMessagingActivitiesCount;
    return true;
}

// --- Command line ---
StringList InternalCoordinator::fCmdAndLaunchArgs;

namespace {

const std::string SWITCHES_WITH_ARGUMENT = "cDFNPeflnopqrtw";
const std::string SWITCHES_WITHOUT_ARGUMENT = "Idijsvz";

bool takesArgument(int letter)
{
    return letter > 0 && letter < 256 && SWITCHES_WITH_ARGUMENT.find(static_cast<char>(letter)) != std::string::npos;
}

bool takesNoArgument(int letter)
{
    return letter > 0 && letter < 256 && SWITCHES_WITHOUT_ARGUMENT.find(static_cast<char>(letter)) != std::string::npos;
}

} // namespace

bool InternalCoordinator::parseCommandLineArgs(int argc, const char* const* argv)
{
    bool retVal = false;
    VTL_TRY
        std::string cmdLine = Dirs::getAppPath();
        std::map<int, StringList> switches;
        if (argc != 0) {
            SANITY_CHECK(argv);
            fCmdAndLaunchArgs.clear();
            fCmdAndLaunchArgs.push_back(Dirs::getAppPath());
            int waitingLetter = 0;
            for (int i = 1; i < argc; ++i) {
                const std::string arg = argv[i] ? argv[i] : "";
                cmdLine += " ";
                cmdLine += arg;
                fCmdAndLaunchArgs.push_back(arg);
                if (waitingLetter != 0) {
                    switches[waitingLetter] = StringList{arg};
                    waitingLetter = 0;
                    continue;
                }
                if (arg.size() < 2 || arg[0] != '-') {
                    continue;
                }
                int letter = static_cast<unsigned char>(arg[1]);
                if (takesArgument(letter)) {
                    waitingLetter = letter;
                    continue;
                }
                if (!takesNoArgument(letter)) {
                    LOG_ERROR(Utils::stringWithFormat("Unspecified switch %c", letter));
                }
                switches[letter] = StringList();
            }
        }
        std::map<int, StringList>::iterator coordinatorNameIter = switches.find('n');
        if (coordinatorNameIter != switches.end()) {
            VERIFY(processCmdLineArg('n', coordinatorNameIter->second));
            switches.erase(coordinatorNameIter);
        }
        coordinatorNameIter = switches.find('N');
        if (coordinatorNameIter != switches.end()) {
            VERIFY(processCmdLineArg('N', coordinatorNameIter->second));
            switches.erase(coordinatorNameIter);
        }
        std::string cmdLineConfigPath;
        std::map<int, StringList>::iterator configIter = switches.find('c');
        if (configIter != switches.end()) {
            if (!configIter->second.empty()) {
                cmdLineConfigPath = configIter->second[0];
            }
            switches.erase(configIter);
        }
        const std::string configPath = buildConfigStack(cmdLineConfigPath);
        SANITY_CHECK(processConfigStack());
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(Utils::stringWithFormat("coordinator name: %s", fCoordinatorName.c_str()));
            LOG_NOTE(Utils::stringWithFormat("config file: %s", configPath.c_str()));
        }
        bool allApplied = true;
        for (std::map<int, StringList>::iterator iter = switches.begin(); iter != switches.end(); ++iter) {
            if (!processCmdLineArg(iter->first, iter->second)) {
                LOG_ERROR("VERIFY failed: 'processCmdLineArg(iter->first, iter->second)' evaluates to false");
                allApplied = false;
                break;
            }
        }
        if (!allApplied) {
            break;
        }
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(Utils::stringWithFormat("fReadStdIn = %d", getReadStdIn() ? 1 : 0));
            LOG_NOTE(Utils::stringWithFormat("fIsInteractive = %d", getIsInteractive() ? 1 : 0));
            LOG_NOTE(Utils::stringWithFormat("fIsInteractiveThreaded = %d", getIsInteractiveThreaded() ? 1 : 0));
            LOG_NOTE(Utils::stringWithFormat("cmdLine: %s", cmdLine.c_str()));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::processCmdLineArg(int letter, const StringList& switchArgs)
{
    bool retVal = false;
    VTL_TRY
        // The checks stand before the switch statement: a failed check leaves the whole operation.
        if (takesArgument(letter)) {
            SANITY_CHECK(switchArgs.size() == 1);
        }
        if (letter == 'e' || letter == 'l' || letter == 'o' || letter == 'w') {
            SANITY_CHECK(switchArgs.size() == 1 && Utils::isNumeric(switchArgs[0]));
        }
        if (letter == 'z') {
            SANITY_CHECK(switchArgs.size() == 0);
        }
        bool success = true;
        switch (letter) {
        case 'D':
            fCommandLineCallBackID = switchArgs[0];
            break;
        case 'd':
            fIsUpdateSessionData = true;
            break;
        case 'e': {
            // Echo codes above 3 mean nothing to the console: no echo instead.
            OMInt echoType = Utils::toOMInt(switchArgs[0]);
            setConsoleEchoType(static_cast<EchoType>(echoType < 4 ? echoType : 0));
            break;
        }
        case 'F':
            fStartupScriptFilePath = Dirs::fullPath(switchArgs[0], Dirs::PATH_SEPARATOR);
            break;
        case 'f':
            fScriptFilePath = switchArgs[0] == "-" ? switchArgs[0] : Dirs::fullPath(switchArgs[0], Dirs::PATH_SEPARATOR);
            break;
        case 'I':
            setReadStdIn(true);
            break;
        case 'i':
            setIsInteractive(true);
            setIsInteractiveThreaded(false);
            break;
        case 'j':
            setIsInteractive(false);
            setIsInteractiveThreaded(true);
            break;
        case 'l':
            fLocalVQLPort = Utils::toOMInt(switchArgs[0]);
            break;
        case 'N':
            fCoordinatorShortName = switchArgs[0];
            break;
        case 'n':
            fCoordinatorName = switchArgs[0];
            break;
        case 'o':
            fRemoteTimeoutMicroseconds = Utils::toOMInt(switchArgs[0]) * 1000;
            break;
        case 'P':
            setPromptContinuation(switchArgs[0]);
            break;
        case 'p':
            setPrompt(switchArgs[0]);
            break;
        case 'q':
            fDataRequestData = switchArgs[0];
            break;
        case 'r':
            fRemoteCoordinatorURL = switchArgs[0];
            break;
        case 's':
            fIsServer = true;
            break;
        case 't': {
            std::string answer = Utils::toLowerCase(switchArgs[0].substr(0, 1));
            if (answer == "y") {
                fIsRunTests = true;
                if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                    LOG_NOTE("startup tests: on");
                }
            } else if (answer == "n") {
                fIsRunTests = false;
                if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                    LOG_NOTE("startup tests: off");
                }
            }
            break;
        }
        case 'v':
            ::fputs(Utils::stringWithFormat("%sb%d\n", Utils::VANTREL_VERSION, Utils::VANTREL_BUILD_NUMBER).c_str(), stdout);
            ::fflush(stdout);
            fIsTerminating = true;
            fIsVersionRequested = true;
            break;
        case 'w':
            fDelayQuitMicroseconds = Utils::toOMInt(switchArgs[0]) * 1000;
            break;
        case 'z':
            ::signal(SIGINT, SIG_IGN);
            break;
        default:
            success = false;
            break;
        }
        SANITY_CHECK(success);
        retVal = true;
    VTL_CATCH
    return retVal;
}

const StringList& InternalCoordinator::getLaunchArgs()
{
    return fCmdAndLaunchArgs;
}

// --- Configuration stack and settings ---
std::vector<IniPtr> InternalCoordinator::fConfigStack;
std::unordered_map<std::string, StringList> InternalCoordinator::fCachedLaunchArgs(0);
std::string InternalCoordinator::fCoordinatorShortName;
OMInt InternalCoordinator::fDelayQuitMicroseconds = 2000000;
OMInt InternalCoordinator::fEventLoopMicroseconds = 20000;
OMInt InternalCoordinator::fQuitReflectorEventLoopForTestsMicroseconds = 2000000;
OMInt InternalCoordinator::fInterCoordinatorTestTimeMicroseconds = 7000000;
bool InternalCoordinator::fIsRunTests = false;
bool InternalCoordinator::fIsServer = false;
OMInt InternalCoordinator::fLocalVQLPort = 0;
OMInt InternalCoordinator::fMaxWaitMessageDropMicroseconds = 300000000;
OMInt InternalCoordinator::fMaxWaitPipeReappearMicroseconds = 1000000;
std::string InternalCoordinator::fRemoteCoordinatorURL;
OMInt InternalCoordinator::fRemoteTimeoutMicroseconds = 2000000;
OMInt InternalCoordinator::fScanActiveSiblingsIntervalMicroseconds = 100000;
OMInt InternalCoordinator::fScanConfigSiblingsIntervalMicroseconds = 5000000;
OMInt InternalCoordinator::fScanNamedPipeSiblingsIntervalMicroseconds = 100000;
std::string InternalCoordinator::fStartupScriptFilePath;
OMInt InternalCoordinator::fSleepStalledPipeMicroseconds = 1000;
OMInt InternalCoordinator::fKillStalledPipeMicroseconds = 5000000;
OMInt InternalCoordinator::fSleepWaitForPipeMicroseconds = 1000000;
OMInt InternalCoordinator::fTestTimeoutMicroseconds = 10000000;
std::string InternalCoordinator::fCommandLineCallBackID = "net.vantrel.callbackid.commandline.default";
std::string InternalCoordinator::fDataRequestData;

std::string InternalCoordinator::buildConfigStack(const std::string& cmdLineConfigPath)
{
    std::string retVal;
    VTL_TRY
        fConfigStack.clear();
        fCachedLaunchArgs.clear();
        IniPtr lastIni;
        const std::string sysConfigIniPath = getSysConfigIniPath();
        retVal = sysConfigIniPath;
        if (Dirs::fileExists(sysConfigIniPath)) {
            IniPtr ini = Dirs::readIni(sysConfigIniPath);
            if (ini) {
                setConfigPlaceholders(ini);
                fConfigStack.push_back(ini);
                lastIni = ini;
            }
        }
        if (cmdLineConfigPath.empty()) {
            break;
        }
        const std::string configPath =
            Dirs::resolvePartialFilePath(cmdLineConfigPath, DirRecurse::RECURSE, Dirs::PATH_SEPARATOR);
        retVal = configPath;
        if (configPath.empty() || !Dirs::fileExists(configPath)) {
            break;
        }
        IniPtr ini = Dirs::readIni(configPath);
        if (!ini) {
            break;
        }
        setConfigPlaceholders(ini);
        fConfigStack.push_back(ini);
        if (lastIni) {
            ini->setParent(lastIni);
        }
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::setConfigPlaceholders(const IniPtr& ini)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(ini);
        // A well-known folder that this user lacks (a desktop, say) is logged by its getter, but
        // it is no reason for a start-up to fail.
        const bool wasInitRunning = fIsInitRunning;
        fIsInitRunning = false;
        ini->definePlaceholder("APP_PATH", Dirs::getAppPath());
        ini->definePlaceholder("APP_DIR", Dirs::getAppDirPath());
        ini->definePlaceholder("DESKTOP_DIR", Dirs::getDesktopPath());
        ini->definePlaceholder("DOCUMENTS_DIR", Dirs::getDocumentsPath());
        ini->definePlaceholder("HOME_DIR", Dirs::getHomePath());
        ini->definePlaceholder("LOG_DIR", Dirs::getLogDirPath());
        ini->definePlaceholder("SYSTEMDATA_DIR", Dirs::getSystemDataPath());
        ini->definePlaceholder("TMP_DIR", Dirs::getTmpPath());
        ini->definePlaceholder("USERDATA_DIR", Dirs::getUserDataPath());
        fIsInitRunning = wasInitRunning;
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string InternalCoordinator::getEntryFromConfigStack(const std::string& section, const std::string& key,
                                                         const std::string& defaultValue)
{
    std::string retVal = defaultValue;
    VTL_TRY
        const std::string specific = section + "." + fCoordinatorName;
        std::string result = defaultValue;
        // A file gives only the keys it holds itself: asking it for one it lacks would answer from
        // the file below it and undo what that file's wildcard sections decided. The value's
        // placeholders still resolve through the whole chain.
        auto applyOwnEntry = [&key, &result](const IniPtr& ini, const std::string& sectionName) {
            if (ini->getEntryCount(sectionName, key) > 0) {
                result = ini->getResolvedEntry(sectionName, key, result);
            }
        };
        // File by file: the plain section, then the matching wildcard sections in byte order.
        for (const IniPtr& ini : fConfigStack) {
            StringList wildCardSections;
            for (const std::string& sectionName : ini->getSectionNames()) {
                if (sectionName == specific) {
                    continue;
                }
                if (sectionName == section) {
                    applyOwnEntry(ini, section);
                } else if (Utils::isWildCardMatch(specific, sectionName) || Utils::isWildCardMatch(section, sectionName)) {
                    wildCardSections.push_back(sectionName);
                }
            }
            std::sort(wildCardSections.begin(), wildCardSections.end());
            for (const std::string& wildCardSection : wildCardSections) {
                applyOwnEntry(ini, wildCardSection);
            }
        }
        // The coordinator's own section of any file wins over every plain and wildcard value; a
        // later file's over an earlier one's.
        for (const IniPtr& ini : fConfigStack) {
            applyOwnEntry(ini, specific);
        }
        retVal = result;
    VTL_CATCH
    return retVal;
}

const StringList& InternalCoordinator::getResolvedEntryListFromConfigStack(const std::string& coordinatorName,
                                                                           const std::string& section,
                                                                           const std::string& key) const
{
    static const StringList emptyList;
    VTL_TRY
        const std::string specific = section + "." + coordinatorName;
        const StringList* result = &emptyList;
        for (const IniPtr& ini : fConfigStack) {
            const StringList* list = &ini->getResolvedEntryList(specific, key);
            if (list->empty()) {
                list = &ini->getResolvedEntryList(section, key);
            }
            if (!list->empty()) {
                result = list;
            }
        }
        return *result;
    VTL_CATCH
    return emptyList;
}

bool InternalCoordinator::processConfigStack()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(registerLocalHostName("127.0.0.1"));
        SANITY_CHECK(registerLocalHostName("::1"));
        SANITY_CHECK(registerLocalHostName("localhost"));
        for (const IniPtr& ini : fConfigStack) {
            processAddressSections(*ini);
        }
        SANITY_CHECK(processConfigSettings());
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

std::string boolText(bool value)
{
    return value ? "1" : "0";
}

std::string intText(OMInt value)
{
    return Utils::stringWithFormat("%lld", static_cast<long long>(value));
}

OMInt readInt(const char* key, OMInt current)
{
    return Utils::toOMInt(InternalCoordinator::getEntryFromConfigStack("config", key, intText(current)));
}

bool readBool(const char* key, bool current)
{
    return Utils::toBool(InternalCoordinator::getEntryFromConfigStack("config", key, boolText(current)));
}

std::string readPath(const char* key, const std::string& current)
{
    std::string value = InternalCoordinator::getEntryFromConfigStack("config", key, current);
    if (!value.empty()) {
        value = Dirs::fullPath(Dirs::cleanupMixedSeparators(value, Dirs::PATH_SEPARATOR), Dirs::PATH_SEPARATOR);
    }
    return value;
}

// Each limit of the table from its setting; a value below the limit's minimum is refused with a
// warning and the limit keeps what it had.
void applyLimitSettings()
{
    for (int32_t i = 0; i < static_cast<int32_t>(Limit::COUNT); ++i) {
        const Limit limit = static_cast<Limit>(i);
        const std::string configured = InternalCoordinator::getEntryFromConfigStack("config", Limits::info(limit).key, "");
        if (configured.empty()) {
            continue;
        }
        if (!Limits::set(limit, Utils::toOMInt(configured))) {
            LOG_WARNING(Utils::stringWithFormat("setting %s=%s refused: below its minimum of %lld", Limits::info(limit).key,
                                                configured.c_str(), static_cast<long long>(Limits::info(limit).minimum)));
        }
    }
}

} // namespace

bool InternalCoordinator::processConfigSettings()
{
    bool retVal = false;
    VTL_TRY
        const std::string prefix = "net.vantrel.coordinator.";
        std::string value = getEntryFromConfigStack("config", "coordinatorName", fCoordinatorName);
        if (!value.empty()) {
            fCoordinatorName = value;
        }
        std::string shorthandName = LocalUnresolvedAddress::replaceShorthand(fCoordinatorName);
        if (!shorthandName.empty()) {
            fCoordinatorName = Utils::startsWith(shorthandName, prefix) ? shorthandName : prefix + shorthandName;
        }
        value = getEntryFromConfigStack("config", "coordinatorShortName", fCoordinatorShortName);
        if (!value.empty()) {
            shorthandName = LocalUnresolvedAddress::replaceShorthand(value);
            if (!shorthandName.empty()) {
                value = shorthandName;
            }
            fCoordinatorName = Utils::startsWith(value, prefix) ? value : prefix + value;
        }
        setDefaultEngine(getEntryFromConfigStack("config", "defaultEngine", fDefaultEngine));
        fDelayQuitMicroseconds = readInt("delayQuitMicroseconds", fDelayQuitMicroseconds);
        fEventLoopMicroseconds = readInt("eventLoopMicroseconds", fEventLoopMicroseconds);
        fQuitReflectorEventLoopForTestsMicroseconds =
            readInt("quitReflectorEventLoopForTestsMicroseconds", fQuitReflectorEventLoopForTestsMicroseconds);
        fEventLoopSleepMicroseconds = readInt("eventLoopSleepMicroseconds", fEventLoopSleepMicroseconds);
        fInterCoordinatorTestTimeMicroseconds =
            readInt("interCoordinatorTestTimeMicroseconds", fInterCoordinatorTestTimeMicroseconds);
        const std::string ipcMessageLogFile = getEntryFromConfigStack("config", "ipcMessageLogFile", "");
        const std::string interactive = getEntryFromConfigStack(
            "config", "isInteractive", getIsInteractive() ? "1" : (getIsInteractiveThreaded() ? "2" : "0"));
        // One character: "1" interactive, "2" threaded, anything else neither.
        setIsInteractive(interactive == "1");
        setIsInteractiveThreaded(interactive == "2");
        setReadStdIn(readBool("readStdIn", getReadStdIn()));
        fIsRunTests = readBool("runTests", fIsRunTests);
        fIsServer = readBool("isServer", fIsServer);
        fLocalVQLPort = readInt("localVQLPort", fLocalVQLPort);
        fIsUpdateSessionData = readBool("updateSessionData", fIsUpdateSessionData);
        setIsLogEntryExit(readBool("logEntryExit", false));
        const std::string logFile = getEntryFromConfigStack("config", "logFile", "");
        if (!logFile.empty()) {
            setLogFilePath(logFile);
        }
        setLogLevel(static_cast<int32_t>(readInt("logLevel", getLogLevel())));
        setIsLogIPC(readBool("logIPC", getIsLogIPC()));
        setIsLogSink(readBool("isLogSink", getIsLogSink()));
        setIsLogScriptError(readBool("logScriptError", getIsLogScriptError()));
        setIsLogTiming(readBool("logTiming", getIsLogTiming()));
        fMaxWaitMessageDropMicroseconds = readInt("maxWaitMessageDropMicroseconds", fMaxWaitMessageDropMicroseconds);
        fMaxWaitPipeReappearMicroseconds = readInt("maxWaitPipeReappearMicroseconds", fMaxWaitPipeReappearMicroseconds);
        fRemoteCoordinatorURL = getEntryFromConfigStack("config", "remoteCoordinator", fRemoteCoordinatorURL);
        fRemoteTimeoutMicroseconds = readInt("remoteTimeoutMicroseconds", fRemoteTimeoutMicroseconds);
        fScanActiveSiblingsIntervalMicroseconds =
            readInt("scanActiveSiblingsIntervalMicroseconds", fScanActiveSiblingsIntervalMicroseconds);
        fScanConfigSiblingsIntervalMicroseconds =
            readInt("scanConfigSiblingsIntervalMicroseconds", fScanConfigSiblingsIntervalMicroseconds);
        fScanNamedPipeSiblingsIntervalMicroseconds =
            readInt("scanNamedPipeSiblingsIntervalMicroseconds", fScanNamedPipeSiblingsIntervalMicroseconds);
        const std::string scriptErrorLogFile = getEntryFromConfigStack("config", "scriptErrorLogFile", "");
        setPrompt(getEntryFromConfigStack("config", "prompt", getPrompt()));
        setPromptContinuation(getEntryFromConfigStack("config", "promptContinuation", getPromptContinuation()));
        fScriptFilePath = readPath("scriptFile", fScriptFilePath);
        fStartupScriptFilePath = readPath("startupScriptFile", fStartupScriptFilePath);
        fSleepStalledPipeMicroseconds = readInt("sleepStalledPipeMicroseconds", fSleepStalledPipeMicroseconds);
        fKillStalledPipeMicroseconds = readInt("killStalledPipeMicroseconds", fKillStalledPipeMicroseconds);
        fSleepWaitForPipeMicroseconds = readInt("sleepWaitForPipeMicroseconds", fSleepWaitForPipeMicroseconds);
        fDefaultTimeoutMicroseconds = readInt("defaultTimeoutMicroseconds", fDefaultTimeoutMicroseconds);
        fTestTimeoutMicroseconds = readInt("testTimeoutMicroseconds", fTestTimeoutMicroseconds);
        fInternalCoordinatorTimesliceMicroseconds =
            readInt("internalCoordinatorTimesliceMicroseconds", fInternalCoordinatorTimesliceMicroseconds);
        setConsoleEchoType(static_cast<EchoType>(readInt("consoleEcho", getConsoleEchoType())));
        const std::string timingLogFile = getEntryFromConfigStack("config", "timingLogFile", "");
        if (getIsLogIPC() && !ipcMessageLogFile.empty()) {
            Message::setLogIPCMessages(true);
            Message::setIPCMessagesLogFile(ipcMessageLogFile);
        } else {
            Message::setLogIPCMessages(false);
        }
        if (getIsLogScriptError() && !scriptErrorLogFile.empty()) {
            OMNode::setLogScriptErrors(true);
            OMNode::setScriptErrorLogFile(scriptErrorLogFile);
        } else {
            OMNode::setLogScriptErrors(false);
        }
        if (getIsLogTiming() && !timingLogFile.empty()) {
            setTimingLogFilePath(timingLogFile);
        }
        applyLimitSettings();
        retVal = true;
    VTL_CATCH
    return retVal;
}

const StringList& InternalCoordinator::getLaunchArgs(const std::string& coordinatorName) const
{
    static const StringList emptyList;
    VTL_TRY
        SANITY_CHECK(! coordinatorName.empty());
        if (coordinatorName == fCoordinatorName) {
            return fCmdAndLaunchArgs;
        }
        std::unordered_map<std::string, StringList>::const_iterator cached = fCachedLaunchArgs.find(coordinatorName);
        if (cached != fCachedLaunchArgs.end()) {
            return cached->second;
        }
        const StringList& launchArgs = getResolvedEntryListFromConfigStack(coordinatorName, "config", "appPath");
        // Not cached: a later configuration of the name is still seen.
        if (launchArgs.empty()) {
            return emptyList;
        }
        return fCachedLaunchArgs[coordinatorName] = launchArgs;
    VTL_CATCH
    return emptyList;
}

OMStoredPtr InternalCoordinator::getConfigStackData() const
{
    OMStoredPtr retVal;
    VTL_TRY
        OMStoredPtr result = OMStored::mapFactory();
        SANITY_CHECK(result);
        IOMNodePtr unresolved = OMStored::arrayFactory();
        SANITY_CHECK(unresolved);
        OMAccessor resultAccessor(result);
        OMAccessor unresolvedAccessor(unresolved);
        bool isComplete = true;
        for (size_t fileIdx = 0; fileIdx < fConfigStack.size(); ++fileIdx) {
            const Ini& ini = *fConfigStack[fileIdx];
            IOMNodePtr fileMap = OMStored::mapFactory();
            OMAccessor fileAccessor(fileMap);
            for (const std::string& section : ini.getSectionNames()) {
                IOMNodePtr resolvedSection = OMStored::mapFactory();
                IOMNodePtr unresolvedSection = OMStored::mapFactory();
                OMAccessor resolvedAccessor(resolvedSection);
                OMAccessor unresolvedSectionAccessor(unresolvedSection);
                for (const std::string& key : ini.getEntryNames(section)) {
                    isComplete &= unresolvedSectionAccessor.set(key, ini.getRawEntry(section, key, std::string()));
                    const StringList& items = ini.getResolvedEntryList(section, key);
                    if (items.size() == 1) {
                        isComplete &= resolvedAccessor.set(key, items[0]);
                    } else if (items.empty()) {
                        isComplete &= resolvedAccessor.set(key, std::string());
                    } else {
                        IOMNodePtr itemArray = OMStored::arrayFactory();
                        OMAccessor itemAccessor(itemArray);
                        for (size_t itemIdx = 0; itemIdx < items.size(); ++itemIdx) {
                            isComplete &= itemAccessor.set(itemIdx, items[itemIdx]);
                        }
                        isComplete &= resolvedAccessor.set(key, itemArray);
                    }
                }
                isComplete &= fileAccessor.set(section, unresolvedSection);
                // A section of a later file replaces that of an earlier one.
                isComplete &= resultAccessor.set(section, resolvedSection);
            }
            isComplete &= unresolvedAccessor.set(fileIdx, fileMap);
        }
        isComplete &= resultAccessor.set("unresolved", unresolved);
        SANITY_CHECK(isComplete);
        retVal = result;
    VTL_CATCH
    return retVal;
}

StringList InternalCoordinator::getSiblingsFromConfig() const
{
    StringList retVal;
    VTL_TRY
        const std::string prefix = "config.";
        StringList result;
        std::unordered_set<std::string> seen;
        for (const IniPtr& ini : fConfigStack) {
            for (const std::string& sectionName : ini->getSectionNames()) {
                if (!Utils::startsWith(sectionName, prefix) || sectionName.find_first_of("*?") != std::string::npos) {
                    continue;
                }
                if (Utils::toBool(ini->getEntry(sectionName, "disabled", "0"))) {
                    continue;
                }
                std::string name = sectionName.substr(prefix.size());
                if (seen.insert(name).second) {
                    result.push_back(name);
                }
            }
            if (!result.empty()) {
                break;
            }
        }
        retVal = std::move(result);
    VTL_CATCH
    return retVal;
}

// --- Event loop and sleep lock ---
constinit std::mutex InternalCoordinator::fSleepVantrelMutex;
std::thread::id InternalCoordinator::fVantrelThreadId;
bool InternalCoordinator::fVantrelThreadIdIsSet = false;
bool InternalCoordinator::fVantrelThreadInitialized = false;
InternalCoordinator::MonotonicClockFtn InternalCoordinator::fMonotonicClockFtn = nullptr;
int64_t InternalCoordinator::fTimesliceYieldingLoopStartCounter = 0;
int64_t InternalCoordinator::fTimesliceYieldingLoopEndCounter = 0;

Task::TimePoint InternalCoordinator::monotonicNow()
{
    if (fMonotonicClockFtn) {
        return fMonotonicClockFtn();
    }
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(Task::Clock::now());
}

bool InternalCoordinator::attachSleepLockFromVantrelThread()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fVantrelThreadIdIsSet || fVantrelThreadId == std::this_thread::get_id());
        if (!fVantrelThreadInitialized) {
            fSleepVantrelMutex.lock();
            fVantrelThreadInitialized = true;
        }
        if (!fVantrelThreadIdIsSet) {
            fVantrelThreadId = std::this_thread::get_id();
            fVantrelThreadIdIsSet = true;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::releaseSleepLockFromVantrelThread()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fVantrelThreadIdIsSet || fVantrelThreadId == std::this_thread::get_id());
        if (fVantrelThreadInitialized) {
            fSleepVantrelMutex.unlock();
            fVantrelThreadInitialized = false;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::runEventLoop(OMInt timesliceMicroseconds)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        SANITY_CHECK(internalCoordinator->runEventLoop( timesliceMicroseconds, []() { return false; }));
        retVal = true;
    VTL_CATCH
    return retVal;
}

namespace {

// Gives the sleep mutex up for the life of the object; it is held again afterwards, also when
// the sleep ends with an exception.
class SleepMutexRelease {
public:
    explicit SleepMutexRelease(std::mutex& mutex) : fMutex(mutex) { fMutex.unlock(); }
    ~SleepMutexRelease() { fMutex.lock(); }
    SleepMutexRelease(const SleepMutexRelease&) = delete;
    SleepMutexRelease& operator=(const SleepMutexRelease&) = delete;

private:
    std::mutex& fMutex;
};

} // namespace

bool InternalCoordinator::runEventLoop(OMInt microseconds, const std::function<bool()>& stopTest)
{
    bool retVal = false;
    VTL_TRY
        if (!fMainTask || (fMainTask->getIsTaskCompleted() && fMainTask->isIdle())) {
            retVal = true;
            break;
        }
        SANITY_CHECK(attachSleepLockFromVantrelThread());
        Task::TimePoint deadline = Task::fNoYield;
        if (microseconds >= 0) {
            deadline = monotonicNow() + std::chrono::microseconds(microseconds);
        }
        const OMInt passMicroseconds = fInternalCoordinatorTimesliceMicroseconds;
        std::vector<pollfd> inputWaitHandles;
        while (!isTimedOut(deadline)) {
            // The stop test is not asked while the main cycle waits inside its services step.
            if (!fIsRunningServicesTimeslice && stopTest()) {
                break;
            }
            OMInt availableMicroseconds = passMicroseconds;
            Task::runActiveTasks(availableMicroseconds);
            if (fMainTask->getIsTaskCompleted()) {
                break;
            }
            OMInt sleepMicroseconds = getEventLoopSleepMicrosecondsForMainTask();
            // A task asleep until a time (yield) is woken on time, not at the end of a long sleep.
            sleepMicroseconds = capSleepToDeadline(sleepMicroseconds, Task::getEarliestWakeUpTime(), Task::Clock::now());
            // A message arriving on a pipe ends the sleep: a peer's round trip is not paced by it.
            if (!Pipes::getInputWaitHandles(inputWaitHandles)) {
                sleepMicroseconds = 0;
            }
            SleepMutexRelease release(fSleepVantrelMutex);
            sleepMicroseconds = capSleepToDeadline(sleepMicroseconds, deadline, monotonicNow());
            Pipes::waitForInput(inputWaitHandles, sleepMicroseconds);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::runEventLoopUntilNoMoreSubTasks(OMInt timesliceMicroseconds)
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        bool hasRun = false;
        // At least one whole pass runs before an idle main task can end the loop.
        SANITY_CHECK(internalCoordinator->runEventLoop( timesliceMicroseconds, [&hasRun, internalCoordinator]() { bool mustRun = ! hasRun; hasRun = true; bool canTerminate = ! mustRun && internalCoordinator->fMainTask->isIdle(); return canTerminate; }));
        retVal = true;
    VTL_CATCH
    return retVal;
}

OMInt InternalCoordinator::getEventLoopSleepMicrosecondsForMainTask()
{
    static Task::TimePoint fastUntil{};
    static Task::TimePoint slowdownAfter{};
    static Task::TimePoint slowdownMoreAfter{};
    static bool isInitialFastMode = false;
    static int64_t timesliceYieldingLoopStartCounterWhenStartingFastMode = 0;
    OMInt retVal = 0;
    VTL_TRY
        const Task::TimePoint now = monotonicNow();
        const OMInt baseMicroseconds = fEventLoopSleepMicroseconds;
        if (fEventLoopMessagingActivitiesCount != 0) {
            fEventLoopMessagingActivitiesCount = 0;
            timesliceYieldingLoopStartCounterWhenStartingFastMode = fTimesliceYieldingLoopStartCounter;
            isInitialFastMode = true;
            break;
        }
        // No sleep until the main task has started two cycles since the last activity.
        if (fTimesliceYieldingLoopStartCounter - timesliceYieldingLoopStartCounterWhenStartingFastMode < 2) {
            break;
        }
        if (isInitialFastMode) {
            isInitialFastMode = false;
            fastUntil = now + std::chrono::nanoseconds(500000);
            slowdownAfter = now + std::chrono::nanoseconds(50000000);
            slowdownMoreAfter = now + std::chrono::nanoseconds(1000000000);
        } else if (slowdownMoreAfter < now) {
            retVal = 10 * baseMicroseconds;
            break;
        } else if (slowdownAfter < now) {
            retVal = 5 * baseMicroseconds;
            break;
        }
        retVal = fastUntil < now ? baseMicroseconds : 0;
    VTL_CATCH
    return retVal;
}

OMInt InternalCoordinator::capSleepToDeadline(OMInt sleepMicroseconds, Task::TimePoint deadline, Task::TimePoint now)
{
    if (sleepMicroseconds <= 0 || deadline == Task::fNoYield) {
        return sleepMicroseconds;
    }
    if (deadline <= now) {
        return 0;
    }
    OMInt leftMicroseconds = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    return std::min(sleepMicroseconds, leftMicroseconds);
}

bool InternalCoordinator::isTimedOut(Task::TimePoint point)
{
    if (point == Task::fNoYield) {
        return false;
    }
    return point < monotonicNow();
}

} // namespace Vtl
