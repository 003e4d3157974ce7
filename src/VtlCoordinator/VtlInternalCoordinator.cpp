#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlLocalEndpoint.h"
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
#include "VtlParser/VtlValues/VtlOMExpression.h"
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
bool InternalCoordinator::fIsScriptOnCommandLine = false;
bool InternalCoordinator::fMayRunBesideMain = false;
bool InternalCoordinator::fIsStartedOnDemand = false;
StringList InternalCoordinator::fDefaultMainLaunchArgs;
std::string InternalCoordinator::fInitFailureReason;
bool InternalCoordinator::fIsInitFailureToldByCaller = false;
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

namespace {

const std::string MAIN_COORDINATOR_NAME = "net.vantrel.coordinator.main";

} // namespace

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
        // Done at load time already; named here so that a program linked with the static
        // library carries the hosts.
        installLowerLayerHosts();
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
            const std::string reason = Utils::stringWithFormat(
                "coordinator name unusable as a file name: '%s' (allowed: letters, digits, '_', '$' and '.', not "
                "first, at most 200 characters)",
                fCoordinatorName.c_str());
            if (fIsInitFailureToldByCaller) {
                fInitFailureReason = reason;
            } else {
                LOG_ERROR(reason);
            }
            break;
        }
        static bool isReleasedAtExit = false;
        if (!isReleasedAtExit) {
            isReleasedAtExit = true;
            std::atexit(releaseCoordinatorAtExit);
        }
        SANITY_CHECK(registerObjectClasses());
        // The suite is registered at every start-up; a broken registration stops only a start-up
        // that is to run it (registerTests has logged what failed).
        const bool isTestsRegistered = registerTests();
        if (!isTestsRegistered && fIsRunTests) {
            SANITY_CHECK_FAILED("registerTests()");
            break;
        }
        IObjectPtr internalCoordinatorObj = factory();
        SANITY_CHECK(internalCoordinatorObj);
        GUID internalCoordinatorGUID = nullptr;
        ASSIGN(internalCoordinatorGUID, internalCoordinatorObj->createGUID());
        ASSIGN_TYPED(InternalCoordinator, internalCoordinator, internalCoordinatorObj);
        // Written, locked and on the disk before the session folder's lock is taken, which covers
        // the look at the name and the rename only.
        PreparedProcessIdFile myPidFile(getSessionDataFolderPath());
        // Pipes left by an earlier process of this name go first, each under its own folder's
        // lock and never under the session folder's (a live owner's pipe stays, and the duplicate
        // check below then refuses this process).
        const std::string pipesLocked = internalCoordinator->removeLeftoverPipes();
        if (!pipesLocked.empty()) {
            fInitFailureReason = pipesLocked;
            break;
        }
        // Held while the start-up looks whether its name is taken and publishes its process id: of
        // two processes that start at once under one name, the second sees the first one's file.
        FolderLock sessionFolderLock(getSessionDataFolderPath(), FolderLockWait::WithinBoundToldByCaller);
        // Neither the name nor the pipe is taken without it: the user is told who holds it.
        if (sessionFolderLock.isHeldByAnother()) {
            fInitFailureReason = sessionFolderLock.describeHeldByAnother();
            break;
        }
        // A script or console run that took the main coordinator's name while none ran runs beside
        // the one that has started since, under a name of its own (as it would had it come later).
        if (fMayRunBesideMain && fCoordinatorName == MAIN_COORDINATOR_NAME && isNameOwnedByOtherLiveProcess()) {
            fCoordinatorName = Utils::stringWithFormat("net.vantrel.coordinator.script%ld",
                                                       static_cast<long>(Process::getMyProcessId()));
            fIsMainCoordinator = 0;
            internalCoordinator->fOwnNamedPipePath.clear();
            internalCoordinator->fSessionDataPath.clear();
            if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
                LOG_NOTE(Utils::stringWithFormat("coordinator name: %s", fCoordinatorName.c_str()));
            }
        }
        ASSIGN_TYPED(IEventSource, internalCoordinatorSource, internalCoordinator);
        internalCoordinatorSource->attachDetachEventHandler(AttachDetach::ATTACH, "messageReceived", "scriptResults",
                                                            internalCoordinator);
        fIsStarted = true;
        ProcessId myProcessId = Process::getMyProcessId();
        const ProcessId publishedProcessId = readLivePublishedProcessId(fCoordinatorName);
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE(Utils::stringWithFormat("processId = %ld", static_cast<long>(publishedProcessId)));
        }
        if (publishedProcessId != 0 && publishedProcessId != myProcessId) {
            LOG_NOTE("coordinator is already running - terminating this duplicate process");
            // The user is told who runs and how to start another beside it.
            fInitFailureReason = Utils::stringWithFormat(
                "coordinator is already running - terminating this duplicate process (%s is process %ld%s; "
                "-n NAME starts another coordinator beside it)",
                fCoordinatorName.c_str(), static_cast<long>(publishedProcessId),
                describeEndOf(publishedProcessId).c_str());
            break;
        }
        // A coordinator that others cannot find would be started again by each of them.
        std::string problem;
        if (!publishMyPid(myPidFile, problem) && !problem.empty()) {
            fInitFailureReason = Utils::stringWithFormat("cannot publish the process id: %s", problem.c_str());
            break;
        }
        sessionFolderLock.release();
        publishHowIEnd();
        internalCoordinator->destroySessionData();
        internalCoordinator->writeSessionData();
        // A coordinator's quiet time counts from its start.
        fLastMessagingActivityTime = monotonicNow();
        internalCoordinator->fMainTask = MainTaskTimesliceTask::factory();
        SANITY_CHECK(internalCoordinator->fMainTask);
        Task::startTask(internalCoordinator->fMainTask);
        if (!fStartupScriptFilePath.empty() && !runStartupScript()) {
            break;
        }
        // The local VQL endpoint opens only when asked for; a port that cannot be served is an
        // error of the endpoint, not of the coordinator's start-up.
        if (fLocalVQLPort > 0) {
            ILocalEndpoint* endpoint = ILocalEndpoint::get();
            if (!endpoint) {
                LOG_WARNING(Utils::stringWithFormat("localVQLPort=%lld: this program has no local VQL endpoint",
                                                    static_cast<long long>(fLocalVQLPort)));
            } else if (fLocalVQLPort > 65535 || !endpoint->open(static_cast<int>(fLocalVQLPort))) {
                LOG_ERROR(Utils::stringWithFormat("the local VQL endpoint is not open on port %lld",
                                                  static_cast<long long>(fLocalVQLPort)));
            }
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
        const ProcessId publishedProcessId = readLivePublishedProcessId(fCoordinatorName);
        retVal = publishedProcessId != 0 && publishedProcessId != Process::getMyProcessId();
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
        if (ILocalEndpoint* endpoint = ILocalEndpoint::get()) {
            endpoint->close();
        }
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
bool InternalCoordinator::fIsScopeFactoryDeferrable = false;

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

void InternalCoordinator::setScopeFactory(ScopeFactoryFtn scopeFactoryFtn, bool isDeferrable)
{
    fScopeFactory = scopeFactoryFtn;
    fIsScopeFactoryDeferrable = scopeFactoryFtn != nullptr && isDeferrable;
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

// --- Addresses, URL map and routing ---

std::string InternalCoordinator::fDefaultEngine;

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

// --- Services and message queue ---
int64_t InternalCoordinator::fEventLoopMessagingActivitiesCount = 0;
Task::TimePoint InternalCoordinator::fLastMessagingActivityTime = InternalCoordinator::monotonicNow();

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
    fLastMessagingActivityTime = monotonicNow();
    return true;
}

// --- Command line ---
StringList InternalCoordinator::fCmdAndLaunchArgs;

// --- Configuration stack and settings ---
std::vector<IniPtr> InternalCoordinator::fConfigStack;
std::unordered_map<std::string, StringList> InternalCoordinator::fCachedLaunchArgs(0);
std::string InternalCoordinator::fCoordinatorShortName;
OMInt InternalCoordinator::fDelayQuitMicroseconds = 2000000;
OMInt InternalCoordinator::fEventLoopMicroseconds = 20000;
OMInt InternalCoordinator::fQuitReflectorEventLoopForTestsMicroseconds = 2000000;
OMInt InternalCoordinator::fInterCoordinatorTestTimeMicroseconds = 7000000;
#ifdef _WIN32
OMInt InternalCoordinator::fInterCoordinatorPipeWaitTimeMicroseconds = 7000000;
#endif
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
std::string InternalCoordinator::fStartupScriptName;
bool InternalCoordinator::fIsStartupScriptFailed = false;
std::string InternalCoordinator::fReleaseTestScriptsFolder = InternalCoordinator::getDefaultReleaseTestScriptsFolder();
OMInt InternalCoordinator::fSleepStalledPipeMicroseconds = 1000;
OMInt InternalCoordinator::fKillStalledPipeMicroseconds = 5000000;
OMInt InternalCoordinator::fSleepWaitForPipeMicroseconds = 1000000;
OMInt InternalCoordinator::fTestTimeoutMicroseconds = 10000000;
std::string InternalCoordinator::fCommandLineCallBackID = "net.vantrel.callbackid.commandline.default";
std::string InternalCoordinator::fDataRequestData;

// --- Event loop and sleep lock ---
#ifdef _WIN32
// The mutex of winpthreads is set up by a call: it is made with the other statics there.
std::mutex InternalCoordinator::fSleepVantrelMutex;
#else
constinit std::mutex InternalCoordinator::fSleepVantrelMutex;
#endif
std::thread::id InternalCoordinator::fVantrelThreadId;
bool InternalCoordinator::fVantrelThreadIdIsSet = false;
bool InternalCoordinator::fVantrelThreadInitialized = false;
InternalCoordinator::MonotonicClockFtn InternalCoordinator::fMonotonicClockFtn = nullptr;
int64_t InternalCoordinator::fTimesliceYieldingLoopStartCounter = 0;
int64_t InternalCoordinator::fPublishedFilesCheckCounter = 0;
int64_t InternalCoordinator::fTimesliceYieldingLoopEndCounter = 0;

} // namespace Vtl
