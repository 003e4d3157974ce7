#include "ESSDK/library.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "ESSDK/VtlESDLLServiceOM.h"
#include "ESSDK/VtlOMESDLLScope.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlSleepHandOff.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlOutfitter/VtlHTTPServer.h"
#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlEvalTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"
#include "VtlTest/VtlTest.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

SoServerInterface* VantrelData::fpServerInterface = nullptr;
SoHServer VantrelData::fServer = nullptr;
bool VantrelData::fESDLLInited = false;
std::string VantrelData::fDLLDir;
std::string VantrelData::fScriptDir;
std::string VantrelData::fAppName;
std::shared_ptr<InternalCoordinator> VantrelData::fInternalCoordinator;
std::shared_ptr<ESDLLServiceOM> VantrelData::fService;
std::mutex VantrelData::fLifeMutex;
std::thread VantrelData::fVantrelThread;
int VantrelData::fThreadState = 0;
bool VantrelData::fIsInitialized = false;
std::atomic<bool> VantrelData::fIsThreadEnded{false};
std::atomic<bool> VantrelData::fHasCoordinator{false};
std::atomic<bool> VantrelData::fIsProcessEnding{false};
NamedScopes VantrelData::fNamedScopes(Limit::MAX_HOST_SCOPES);
std::mutex VantrelData::fLogMutex;
std::deque<LogMessage> VantrelData::fLogMessageQueue;
uint64_t VantrelData::fLogMessagesDropped = 0;
std::mutex VantrelData::fMessageMutex;
std::deque<std::pair<std::string, std::string>> VantrelData::fHostMessageQueue;
uint64_t VantrelData::fHostMessagesDropped = 0;

namespace {

constexpr char kSeparator = '/';
// A runtime thread has been started in this load of the library; under the sleep mutex.
bool gIsThreadStarted = false;
// This thread is the runtime thread: it holds the sleep mutex, and never waits for the life lock.
thread_local bool tIsRuntimeThread = false;
// This thread is inside the start (the host's answer to "app.name" may call in again).
thread_local bool tIsStarting = false;
// Guards what ESInitialize and ESClientInterface store: the host's interface and server handle,
// fESDLLInited, the folders and the application name. Never held while the host runs a script.
std::mutex gHostInterfaceMutex;

// The host's evaluation entry and server handle, as stored by the connect.
struct HostConnection {
    SoServerInterface* fInterface = nullptr;
    SoHServer fServer = nullptr;
};

HostConnection hostConnection()
{
    std::lock_guard<std::mutex> lock(gHostInterfaceMutex);
    return HostConnection{VantrelData::fpServerInterface, VantrelData::fServer};
}
// The length of one event-loop call of the runtime thread: that of a quiet coordinator's wait, so
// that no call ends a quiet wait early; the stop test and the host's wake end a call at once. A
// stop that comes while the main cycle runs its services (where the stop test is not asked) is
// seen within a call.
OMInt runtimeLoopCallMicroseconds()
{
    return Limits::get(Limit::QUIET_WAIT_MICROSECONDS);
}
// The longest application name that still leaves a default coordinator name within the name rule.
constexpr size_t kMaxAppNamePartLength = 143;

const char* const kFunctionList =
    "vtlAdvanceHostMessageQueue,vtlAdvanceLogMessageQueue,vtlAdvanceScriptQueue,vtlGetHostMessageTargetHost,"
    "vtlGetHostMessage,vtlGetHostMessageQueueSize,vtlGetLogMessage,vtlGetLogMessageQueueSize,vtlGetScript,"
    "vtlGetScriptQueueSize,vtlRegisterLocalHostName_s,vtlReportScriptCompleted_ss,vtlRelayHostMessage_ss,vtlInit_s,"
    "vtlShutdown,disableCurl_b,get_ss,post_sss,addRequestHeader_s,getResponseHeaders,base64decode_s,base64encode_s,"
    "encryptStr_ss,decryptStr_ss,evalVQL_ss,dvkesDir,evalScript_s,clearCurlOpt,setCurlOpt_sa";

std::mutex& sleepMutex()
{
    return *InternalCoordinator::getSleepVantrelMutex();
}

// The sleep mutex for a host call, taken ahead of the runtime's next pass.
class HostLock {
public:
    HostLock() { SleepHandOff::lock(sleepMutex()); }
    ~HostLock()
    {
        if (fIsLocked) {
            SleepHandOff::unlock(sleepMutex());
        }
    }
    void unlock()
    {
        SleepHandOff::unlock(sleepMutex());
        fIsLocked = false;
    }
    void relock()
    {
        SleepHandOff::lock(sleepMutex());
        fIsLocked = true;
    }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

private:
    bool fIsLocked = true;
};

void setResultCount(TaggedData* result, size_t count)
{
    result->data.intval = static_cast<long>(count);
    result->type = kTypeUInteger;
}

// The application name as the part of a coordinator name: lower case, no blanks, and only the
// characters a coordinator name may hold (others become "_"), of bounded length.
std::string appNamePart(const std::string& appName)
{
    std::string part = Utils::toLowerCase(Utils::despace(appName));
    for (char& c : part) {
        const bool isAllowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '_' || c == '$' || c == '.';
        if (!isAllowed) {
            c = '_';
        }
    }
    if (part.size() > kMaxAppNamePartLength) {
        part.resize(kMaxAppNamePartLength);
    }
    return part;
}

// The runtime has been stopped, or its thread has ended: it does not start again in this load of
// the library (the coordinator layer keeps the first runtime thread and its start-up state).
bool isRuntimeStopped()
{
    HostLock lock;
    return gIsThreadStarted && (VantrelData::fThreadState == 2 || VantrelData::fIsThreadEnded.load());
}

// A runtime thread has been started in this load of the library (it may have ended since).
bool isRuntimeThreadStarted()
{
    HostLock lock;
    return gIsThreadStarted;
}

// Waits until the task has completed, with the lock held on return; false (logged) when no runtime
// thread is left to run it.
bool waitForTask(HostLock& lock, const TaskPtr& task)
{
    while (!task->getIsTaskCompleted()) {
        if (!VantrelData::isRuntimeThreadAlive()) {
            LOG_ERROR("the runtime is not running (not started, ended or stopped): the evaluation cannot complete");
            return false;
        }
        const uint64_t seenPassCount = SleepHandOff::getPassCount();
        lock.unlock();
        // Woken at the end of the runtime's next pass; the bound only covers a runtime that ends.
        SleepHandOff::waitForPassAfter(seenPassCount, std::chrono::milliseconds(1));
        lock.relock();
    }
    return true;
}

void quitThreadAtExit()
{
    quitThread();
}

// The runtime thread must be stopped before the library's statics go, at process exit or when the
// library is unloaded, whichever comes first. Exit handlers run newest first, and statics made on
// first use are destroyed in the same order: the handler is registered again once the runtime has
// started and once it has evaluated, after the statics those steps make (each stage once).
enum class ExitStage { START, INITIALIZED, EVALUATED, COUNT };

void registerQuitAtExit(ExitStage stage)
{
    static bool isRegistered[static_cast<int>(ExitStage::COUNT)] = {};
    bool& registered = isRegistered[static_cast<int>(stage)];
    if (!registered) {
        registered = std::atexit(quitThreadAtExit) == 0;
    }
}

// The note on the oldest entry when older ones were dropped at the queue's bound.
std::string withDroppedNote(const std::string& text, uint64_t dropped, const char* what)
{
    if (dropped == 0) {
        return text;
    }
    return Utils::stringWithFormat("[%llu older %s dropped] ", static_cast<unsigned long long>(dropped), what) + text;
}

template <typename Entry>
void appendBounded(std::deque<Entry>& queue, uint64_t& dropped, Entry&& entry)
{
    const size_t maxLength = static_cast<size_t>(Limits::get(Limit::MAX_HOST_QUEUE_LENGTH));
    while (queue.size() >= maxLength && !queue.empty()) {
        queue.pop_front();
        ++dropped;
    }
    queue.push_back(std::forward<Entry>(entry));
}

// Registers or deregisters the host script service's factory, each once.
void registerScriptServiceClass(RegisterDeregister registerDeregister)
{
    static bool isRegistered = false;
    const bool wantsRegistered = registerDeregister == RegisterDeregister::REGISTER;
    if (isRegistered != wantsRegistered && ESDLLServiceOM::registerDeregisterClass(registerDeregister)) {
        isRegistered = wantsRegistered;
    }
}

long noEngine()
{
    LOG_ERROR("no engine");
    return kESErrNoEngine;
}

} // namespace

// --- Library operations ---

// Puts a copy of the text into the result cell; false (logged) when no copy could be made.
bool setResultString(TaggedData* result, const std::string& text)
{
    char* buffer = getNewBuffer(text);
    if (!buffer) {
        return false;
    }
    result->data.string = buffer;
    result->type = kTypeString;
    return true;
}

std::string argString(const TaggedData& arg)
{
    return arg.data.string ? std::string(arg.data.string) : std::string();
}

bool toInt32(const TaggedData& arg, int32_t& value)
{
    if (arg.type == kTypeInteger) {
        value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(arg.data.intval)));
        return true;
    }
    if (arg.type != kTypeDouble) {
        return false;
    }
    const double number = std::trunc(arg.data.fltval);
    if (std::isnan(number) || number < static_cast<double>(INT32_MIN) || number > static_cast<double>(INT32_MAX)) {
        LOG_ERROR(Utils::stringWithFormat("number argument outside the 32-bit integer range: %g", arg.data.fltval));
        return false;
    }
    value = static_cast<int32_t>(number);
    return true;
}

char* getNewBuffer(const std::string& text)
{
    char* retVal = nullptr;
    VTL_TRY
        char* buffer = new char[text.size() + 1]();
        std::memcpy(buffer, text.data(), text.size());
        retVal = buffer;
    VTL_CATCH
    return retVal;
}

bool VantrelData::isRuntimeThreadAlive()
{
    return gIsThreadStarted && !fIsThreadEnded.load() && fThreadState != 2;
}

bool isCallUsable(const TaggedData* argv, long argc, const TaggedData* result)
{
    if ((argv || argc == 0) && argc >= 0 && result) {
        return true;
    }
    LOG_ERROR(Utils::stringWithFormat("call refused: %s", !result ? "no result cell" : argc < 0 ? "a negative argument count"
                                                                                            : "no argument list"));
    return false;
}

namespace {

// Marks this thread as inside the start for the mark's life, whatever the way out.
class StartingMark {
public:
    StartingMark() { tIsStarting = true; }
    ~StartingMark() { tIsStarting = false; }
    StartingMark(const StartingMark&) = delete;
    StartingMark& operator=(const StartingMark&) = delete;
};

// Asks the host for its application name, for the default coordinator name; a string answer
// becomes fAppName. No lock of the library is held: the host may hand the evaluation to another
// thread and wait for it while that thread calls the library (which may then start the runtime).
void askAppName()
{
    const HostConnection host = hostConnection();
    if (!host.fInterface || !host.fInterface->eval) {
        return;
    }
    char* script = getNewBuffer("app.name");
    if (!script) {
        return;
    }
    TaggedData answer;
    answer.data.intval = 0;
    answer.type = 0;
    answer.filler = 0;
    host.fInterface->eval(host.fServer, script, &answer);
    ESFreeMem(script);
    if (answer.type == kTypeString && answer.data.string) {
        std::lock_guard<std::mutex> lock(gHostInterfaceMutex);
        VantrelData::fAppName = answer.data.string;
    }
    if (answer.type == kTypeString) {
        ESFreeMem(answer.data.string);
    }
}

// The start proper, under the life lock: steps 3 to 7 when no runtime thread has been started.
// Calls nothing of the host (the application name was asked before the lock).
bool startRuntimeThread(const char* name)
{
    bool retVal = false;
    VTL_TRY
        registerQuitAtExit(ExitStage::START);
        setLogLevel(Logger::LOG_LEVEL_NONE);
        std::string coordinatorName;
        if (name) {
            coordinatorName = name;
        } else {
            std::string appName;
            {
                std::lock_guard<std::mutex> lock(gHostInterfaceMutex);
                appName = VantrelData::fAppName;
            }
            GUID guid = GUIDClass::randomFactory();
            SANITY_CHECK(guid);
            coordinatorName = "net.vantrel.coordinator." + appNamePart(appName) + "." +
                              guid->toString(GUIDStringFormat::LOWERCASE);
        }
        SANITY_CHECK(InternalCoordinator::setName(coordinatorName));
        SANITY_CHECK(InternalCoordinator::setIsEmbedded(false));
        {
            // A stop before any start left nothing to restart.
            HostLock lock;
            VantrelData::fThreadState = 0;
            gIsThreadStarted = true;
        }
        VantrelData::fIsThreadEnded = false;
        VantrelData::fVantrelThread = std::thread(&VantrelData::vantrelThread);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace

bool vantrelInit(const char* name)
{
    bool retVal = false;
    VTL_TRY
        if (VantrelData::fHasCoordinator.load()) {
            retVal = true;
            break;
        }
        // The runtime thread does not start itself, and the host's answer during the start does
        // not start it again: the start's outcome is not known yet.
        if (tIsRuntimeThread || tIsStarting) {
            break;
        }
        // The host's answer comes before the life lock: a host that hands the evaluation to its
        // engine thread, and waits, may have that thread call in (and start the runtime) meanwhile.
        // Each first caller asks for itself rather than wait for another's callback.
        if (!isRuntimeThreadStarted()) {
            StartingMark starting;
            askAppName();
        }
        // Every first caller waits here for the one start and its outcome; the start calls
        // nothing of the host, so the wait never depends on a host thread.
        std::lock_guard<std::mutex> life(VantrelData::fLifeMutex);
        if (VantrelData::fHasCoordinator.load()) {
            retVal = true;
            break;
        }
        if (isRuntimeStopped()) {
            break;
        }
        if (!VantrelData::fVantrelThread.joinable()) {
            bool isStarted = false;
            {
                StartingMark starting;
                isStarted = startRuntimeThread(name);
            }
            if (!isStarted) {
                break;
            }
        }
        // One deadline for the process: a start slower than it leaves later calls one poll each.
        static const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            bool isInitialized = false;
            {
                HostLock lock;
                isInitialized = VantrelData::fIsInitialized;
            }
            if (isInitialized) {
                registerQuitAtExit(ExitStage::INITIALIZED);
                LOG_NOTE("Vantrel ExtendScript DLL inited");
                retVal = true;
                break;
            }
            // A thread that has ended never reports (its failure is logged).
            if (VantrelData::fIsThreadEnded.load() || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
        }
    VTL_CATCH
    return retVal;
}

void quitThread()
{
    VTL_TRY
        if (VantrelData::fIsProcessEnding.load()) {
            // The ended runtime thread may have held the sleep mutex: the thread object only lets go.
            if (VantrelData::fVantrelThread.joinable()) {
                VantrelData::fVantrelThread.detach();
            }
            break;
        }
        if (tIsRuntimeThread) {
            // Asked from a script on the runtime thread, which holds the mutex: the loop ends at the
            // start of its next pass, without waiting first, and the next stop from the host joins it.
            VantrelData::fThreadState = 2;
            SleepHandOff::wakeRuntime();
            break;
        }
        // One stop at a time, never during a start; calls that hold the sleep mutex finish first,
        // and every call after the state below sees the stop.
        std::lock_guard<std::mutex> life(VantrelData::fLifeMutex);
        int previousState = 0;
        {
            HostLock lock;
            previousState = VantrelData::fThreadState;
            VantrelData::fThreadState = 2;
        }
        if (VantrelData::fVantrelThread.joinable()) {
            VantrelData::fVantrelThread.join();
        }
        if (previousState == 2 && !VantrelData::fInternalCoordinator) {
            break;
        }
        // Released under the sleep mutex: a call that still runs holds its own references.
        HostLock lock;
        VantrelData::fNamedScopes.clear();
        if (VantrelData::fInternalCoordinator) {
            VantrelData::fHasCoordinator = false;
            // The service's queue holds tasks and scopes of this runtime: it goes with it.
            VantrelData::fService.reset();
            ESDLLServiceOM::releaseService();
            registerScriptServiceClass(RegisterDeregister::DEREGISTER);
            // Tasks and scopes that outlive the stop may keep the coordinator object: its pipe goes
            // now, not when the next start under its name finds it.
            VantrelData::fInternalCoordinator->destroyNamedPipe();
            VantrelData::fInternalCoordinator.reset();
            InternalCoordinator::deleteClass();
        }
    VTL_CATCH
}

void VantrelData::vantrelThread()
{
    tIsRuntimeThread = true;
    VTL_TRY
        SANITY_CHECK(InternalCoordinator::attachSleepLockFromVantrelThread());
        // Every scope the coordinator makes from now on is a host scope. The factory only makes
        // one, plain but for the calls it answers: a call may make its scope late, or never.
        InternalCoordinator::setScopeFactory(Vtl::scopeFactory, true);
        // The coordinator opens the local VQL endpoint when localVQLPort asks for it.
        HTTPRequest::installLocalEndpoint();
        if (!InternalCoordinator::init(0, nullptr)) {
            // Without a main task the event loop would return at once, for ever, and no task would run.
            LOG_ERROR("the runtime thread ends: the coordinator did not start");
            break;
        }
        InternalCoordinator::setCanTerminate(false);
        static bool isLogHookAdded = false;
        if (!isLogHookAdded) {
            isLogHookAdded = true;
            addLogHook(&VantrelData::externalLogMethod);
            OMNode::setScriptErrorHook(&HostEvaluation::scriptErrorHook);
        }
        ASSIGN(VantrelData::fInternalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        fHasCoordinator = true;
        // The host script service's class is this library's: it joins the factory registry here,
        // where the coordinator's start-up has registered the runtime's classes.
        registerScriptServiceClass(RegisterDeregister::REGISTER);
        IObjectPtr serviceObjectPtr = Vtl::ESDLLServiceOM::factory();
        SANITY_CHECK(serviceObjectPtr);
        ASSIGN_TYPED(Vtl::ESDLLServiceOM, service, serviceObjectPtr);
        fService = service;
        if (InternalCoordinator::getIsRunTests()) {
            LOG_NOTE("Running tests");
            Test::runAll();
        }
        fIsInitialized = true;
        // The loop's own sleep rule decides every wait, as in a quiet coordinator: with nothing to
        // do it waits on its pipes, sockets, timers and the host's wake alone (a call's deadline
        // would cut that wait short). A host call or a stop wakes it; the stop test ends the call.
        // A coordinator that has ended (its main task completed, nothing left) has no pass left to
        // run: the loop would return at once, for ever, holding the sleep mutex.
        const TaskPtr mainTask = fInternalCoordinator->getMainTask();
        while (fThreadState != 2 && mainTask && !(mainTask->getIsTaskCompleted() && mainTask->isIdle())) {
            fThreadState = 1;
            fInternalCoordinator->runEventLoop(runtimeLoopCallMicroseconds(), [] { return fThreadState == 2; });
        }
    VTL_CATCH
    fIsThreadEnded = true;
    InternalCoordinator::releaseSleepLockFromVantrelThread();
    // Waiting host calls see the end at once.
    SleepHandOff::passEnded();
}

bool VantrelData::waitForVQLScript(const std::string& script, const std::string& scopeName, std::string& result)
{
    bool retVal = false;
    result.clear();
    VTL_TRY
        HostLock lock;
        if (!isRuntimeThreadAlive()) {
            LOG_ERROR("the runtime is not running (not started, ended or stopped): the evaluation cannot run");
            break;
        }
        // Internal failures below give an empty result, not a failed call.
        retVal = true;
        OMStoredPtr parsedNode = OMStored::undefinedFactory();
        SANITY_CHECK(parsedNode);
        TaskPtr parseTask = ParseTask::factory(parsedNode, script);
        SANITY_CHECK(parseTask);
        OMScopePtr scope = fNamedScopes.get(scopeName);
        SANITY_CHECK(scope);
        // Ends before the lock (declared after it): under the sleep mutex.
        HostEvaluation evaluation(std::dynamic_pointer_cast<ParseTask>(parseTask));
        Task::startTask(parseTask);
        retVal = false;
        if (!waitForTask(lock, parseTask)) {
            break;
        }
        retVal = true;
        TaskPtr evalTask = EvalTask::factory(parsedNode, scope, HandleReturnValue::UNWRAP);
        SANITY_CHECK(evalTask);
        Task::startTask(evalTask);
        retVal = false;
        if (!waitForTask(lock, evalTask)) {
            break;
        }
        retVal = true;
        IOMNodePtr resultNode = evalTask->getRetValNode();
        if (resultNode) {
            result = resultNode->toString();
        }
        // The runtime objects above go before the lock (declared after it): under the sleep mutex.
        registerQuitAtExit(ExitStage::EVALUATED);
    VTL_CATCH
    return retVal;
}

void VantrelData::externalLogMethod(int level, const std::string& location, const std::string& message)
{
    try {
        std::lock_guard<std::mutex> lock(fLogMutex);
        if (fHasCoordinator.load()) {
            appendBounded(fLogMessageQueue, fLogMessagesDropped, LogMessage(level, location, message));
        }
    } catch (...) {
        // A log line that cannot be queued is still written by the logger.
    }
}

void VantrelData::gatewaySendMethod(const std::string& targetHost, const std::string& message)
{
    try {
        std::lock_guard<std::mutex> lock(fMessageMutex);
        if (fHasCoordinator.load()) {
            appendBounded(fHostMessageQueue, fHostMessagesDropped, std::make_pair(targetHost, message));
        }
    } catch (...) {
    }
}

} // namespace Vtl

using namespace Vtl;

// --- Host entry points ---

const char* ESInitialize()
{
    VTL_TRY
        std::string currentDir = Dirs::getCurrentDir();
        if (!currentDir.empty()) {
            std::lock_guard<std::mutex> lock(gHostInterfaceMutex);
            VantrelData::fDLLDir = currentDir.size() > 1 ? Dirs::removeTrailingSeparator(currentDir, kSeparator) : currentDir;
            VantrelData::fScriptDir = Dirs::getParentPath(currentDir, kSeparator);
        }
    VTL_CATCH
    return kFunctionList;
}

void ESTerminate()
{
    quitThread();
}

long ESGetVersion()
{
    long retVal = 0;
    VTL_TRY
        retVal = static_cast<long>(Utils::VantrelVersionAsUInt32());
    VTL_CATCH
    return retVal;
}

int ESClientInterface(SoCClient_e reason, SoServerInterface* pServerInterface, SoHServer hServer)
{
    int retVal = kESErrClientInterface;
    VTL_TRY
        if (reason == kSoCClient_init) {
            LOG_NOTE("kSoCClient_init");
            std::lock_guard<std::mutex> lock(gHostInterfaceMutex);
            SANITY_CHECK(! VantrelData::fESDLLInited);
            SANITY_CHECK(pServerInterface);
            SANITY_CHECK(hServer);
            SANITY_CHECK(std::atexit(quitThread) == 0);
            VantrelData::fESDLLInited = true;
            VantrelData::fpServerInterface = pServerInterface;
            VantrelData::fServer = hServer;
            // libcurl is loaded, and its global state set up, by the first request
            // (CURLWrapper::functions()), under a lock of its own: most hosts never make one.
            retVal = kESErrOK;
        } else if (reason == kSoCClient_term) {
            quitThread();
            LOG_NOTE("kSoCClient_term");
            {
                std::lock_guard<std::mutex> lock(gHostInterfaceMutex);
                SANITY_CHECK(VantrelData::fESDLLInited);
                VantrelData::fESDLLInited = false;
                VantrelData::fpServerInterface = nullptr;
                VantrelData::fServer = nullptr;
            }
            releaseCurl();
            retVal = kESErrOK;
        } else if (getLogLevel() > 0) {
            LOG_ERROR(Utils::stringWithFormat("invalid kReason %d", static_cast<int>(reason)));
        }
    VTL_CATCH
    return retVal;
}

void* ESMallocMem(size_t byteCount)
{
    void* retVal = nullptr;
    VTL_TRY
        retVal = new char[byteCount];
    VTL_CATCH
    return retVal;
}

void ESFreeMem(void* memory)
{
    delete[] static_cast<char*>(memory);
}

// --- Runtime start and stop ---

long vtlInit(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        if (VantrelData::fHasCoordinator.load()) {
            retVal = kESErrOK;
            break;
        }
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        if (argc != 1 || argv[0].type != kTypeString) {
            break;
        }
        std::string name = Utils::despace(argString(argv[0]));
        name = Utils::replaceSubStr(name, "\\", "_");
        name = Utils::replaceSubStr(name, "/", "_");
        name = Utils::toLowerCase(name);
        // The name becomes the name of the coordinator's pipe and files.
        if (name.empty() || !InternalCoordinator::isUsableCoordinatorName(name)) {
            LOG_ERROR("coordinator name refused: '" + escapeLogText(name) +
                      "' (allowed: letters, digits, '_', '$' and '.', not first, at most 200 characters)");
            break;
        }
        if (isRuntimeStopped()) {
            LOG_ERROR("the runtime has been stopped and does not start again until the library is loaded anew");
            break;
        }
        if (vantrelInit(name.c_str())) {
            retVal = kESErrOK;
        }
    VTL_CATCH
    return retVal;
}

long vtlShutdown(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        quitThread();
        retVal = kESErrOK;
    VTL_CATCH
    return retVal;
}

// --- Evaluation for the host ---

long evalVQL(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 1 || in_argc == 2);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        std::string scopeName = "defaultScope";
        if (in_argc == 2 && argv[1].type == kTypeString) {
            scopeName = argString(argv[1]);
        }
        std::string text;
        if (!VantrelData::waitForVQLScript(argString(arg0), scopeName, text)) {
            break;
        }
        if (setResultString(result, text)) {
            retVal = kESErrOK;
        }
    VTL_CATCH
    return retVal;
}

namespace {

struct CachedScript {
    std::filesystem::file_time_type fModified;
    uintmax_t fSize;
    std::string fText;
};

// The text of the script file: read once, and again whenever its modification time or size changed.
bool readScript(const std::string& scriptPath, std::string& text)
{
    // Host threads may run scripts at the same time.
    static std::mutex cacheMutex;
    static std::unordered_map<std::string, CachedScript> cachedScriptsByPath;
    std::lock_guard<std::mutex> lock(cacheMutex);
    std::error_code error;
    const std::filesystem::path path(scriptPath);
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(path, error);
    if (error) {
        return false;
    }
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        // Not a file (a folder): read as the file functions read it.
        text = Dirs::slurpFile(scriptPath);
        cachedScriptsByPath.erase(scriptPath);
        return true;
    }
    auto found = cachedScriptsByPath.find(scriptPath);
    if (found != cachedScriptsByPath.end() && found->second.fModified == modified && found->second.fSize == size) {
        text = found->second.fText;
        return true;
    }
    text = Dirs::slurpFile(scriptPath);
    cachedScriptsByPath[scriptPath] = CachedScript{modified, size, text};
    return true;
}

} // namespace

long evalScript(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 1 || in_argc == 2);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        std::string scriptNameNoExtension = argString(arg0);
        SANITY_CHECK(! scriptNameNoExtension.empty());
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(gHostInterfaceMutex);
            folder = VantrelData::fScriptDir;
        }
        if (in_argc == 2 && argv[1].type == kTypeString) {
            folder = argString(argv[1]) + kSeparator;
        }
        static const char* const extensions[] = {"jsx", "js"};
        std::string scriptPath;
        for (const char* extension : extensions) {
            scriptPath = Dirs::dirExists(folder)
                             ? Dirs::resolveRelativePath(folder, scriptNameNoExtension + "." + extension, kSeparator)
                             : std::string();
            if (!scriptPath.empty() && Dirs::fileExists(scriptPath)) {
                break;
            }
            scriptPath.clear();
        }
        if (scriptPath.empty()) {
            // One line that names what was looked for, where: the host's user mends the name or the folder.
            LOG_ERROR(Utils::stringWithFormat("no script file %s.jsx or %s.js in %s", scriptNameNoExtension.c_str(),
                                              scriptNameNoExtension.c_str(),
                                              folder.empty() ? "the library's script folder (none)" : folder.c_str()));
            break;
        }
        std::string text;
        SANITY_CHECK(readScript(scriptPath, text));
        if (text.empty()) {
            result->type = kTypeNone;
            retVal = kESErrOK;
            break;
        }
        const HostConnection host = hostConnection();
        SANITY_CHECK(host.fInterface && host.fInterface->eval);
        std::string scriptDir = Dirs::getParentPath(scriptPath, kSeparator);
        if (!scriptDir.empty()) {
            std::error_code ignored;
            std::filesystem::current_path(scriptDir, ignored);
        }
        char* buffer = getNewBuffer(text);
        SANITY_CHECK(buffer);
        char* start = buffer;
        if (text.size() >= 3 && std::memcmp(buffer, "\xEF\xBB\xBF", 3) == 0) {
            start += 3;
        }
        retVal = host.fInterface->eval(host.fServer, start, result);
        ESFreeMem(buffer);
    VTL_CATCH
    return retVal;
}

long logMessage(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 3);
        int32_t level = 0;
        if (!toInt32(argv[0], level)) {
            break;
        }
        const TaggedData& arg1 = argv[1];
        SANITY_CHECK(arg1.type == 4);
        const TaggedData& arg2 = argv[2];
        SANITY_CHECK(arg2.type == 4);
        // The host's text stays one line in the log and in the host's log queue.
        Vtl::logMessage(level, escapeLogText(argString(arg1)), escapeLogText(argString(arg2)));
        retVal = kESErrOK;
    VTL_CATCH
    return retVal;
}

long dvkesDir(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(gHostInterfaceMutex);
            folder = VantrelData::fDLLDir;
        }
        if (setResultString(result, folder)) {
            retVal = kESErrOK;
        }
    VTL_CATCH
    return retVal;
}

// --- The host's log queue ---

long vtlGetLogMessage(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrOK;
    try {
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            return kESErrBadArgument;
        }
        if (argc != 0) {
            return kESErrBadArgument;
        }
        if (!VantrelData::fHasCoordinator.load()) {
            return kESErrOK;
        }
        std::string text;
        bool hasEntry = false;
        {
            std::lock_guard<std::mutex> lock(VantrelData::fLogMutex);
            if (!VantrelData::fLogMessageQueue.empty()) {
                hasEntry = true;
                text = withDroppedNote(VantrelData::fLogMessageQueue.front().fMessage, VantrelData::fLogMessagesDropped,
                                       "log lines");
            }
        }
        // Outside the queue's mutex: a failure here logs, and logging queues.
        if (hasEntry && !setResultString(result, text)) {
            retVal = kESErrBadArgument;
        }
    } catch (...) {
    }
    return retVal;
}

long vtlGetLogMessageQueueSize(TaggedData* argv, long argc, TaggedData* result)
{
    try {
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            return kESErrBadArgument;
        }
        if (argc != 0) {
            return kESErrBadArgument;
        }
        if (!VantrelData::fHasCoordinator.load()) {
            return kESErrOK;
        }
        std::lock_guard<std::mutex> lock(VantrelData::fLogMutex);
        setResultCount(result, VantrelData::fLogMessageQueue.size());
    } catch (...) {
    }
    return kESErrOK;
}

long vtlAdvanceLogMessageQueue(TaggedData* argv, long argc, TaggedData* result)
{
    try {
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            return kESErrBadArgument;
        }
        if (argc != 0) {
            return kESErrBadArgument;
        }
        if (!VantrelData::fHasCoordinator.load()) {
            return kESErrOK;
        }
        std::lock_guard<std::mutex> lock(VantrelData::fLogMutex);
        if (!VantrelData::fLogMessageQueue.empty()) {
            VantrelData::fLogMessageQueue.pop_front();
            VantrelData::fLogMessagesDropped = 0;
        }
    } catch (...) {
    }
    return kESErrOK;
}

// --- The host-message queue ---

long vtlGetHostMessage(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        retVal = kESErrOK;
        std::string text;
        bool hasEntry = false;
        {
            std::lock_guard<std::mutex> lock(VantrelData::fMessageMutex);
            if (VantrelData::fHasCoordinator.load() && !VantrelData::fHostMessageQueue.empty()) {
                hasEntry = true;
                text = withDroppedNote(VantrelData::fHostMessageQueue.front().second, VantrelData::fHostMessagesDropped,
                                       "host messages");
            }
        }
        if (hasEntry) {
            setResultString(result, text);
        }
    VTL_CATCH
    return retVal;
}

long vtlGetHostMessageTargetHost(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        retVal = kESErrOK;
        if (!VantrelData::fHasCoordinator.load()) {
            break;
        }
        std::string targetHost;
        bool hasEntry = false;
        {
            std::lock_guard<std::mutex> lock(VantrelData::fMessageMutex);
            if (!VantrelData::fHostMessageQueue.empty()) {
                hasEntry = true;
                targetHost = VantrelData::fHostMessageQueue.front().first;
            }
        }
        if (hasEntry) {
            setResultString(result, targetHost);
        }
    VTL_CATCH
    return retVal;
}

long vtlGetHostMessageQueueSize(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        retVal = kESErrOK;
        if (!VantrelData::fHasCoordinator.load()) {
            break;
        }
        std::lock_guard<std::mutex> lock(VantrelData::fMessageMutex);
        setResultCount(result, VantrelData::fHostMessageQueue.size());
    VTL_CATCH
    return retVal;
}

long vtlAdvanceHostMessageQueue(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        retVal = kESErrOK;
        if (!VantrelData::fHasCoordinator.load()) {
            break;
        }
        std::lock_guard<std::mutex> lock(VantrelData::fMessageMutex);
        if (!VantrelData::fHostMessageQueue.empty()) {
            VantrelData::fHostMessageQueue.pop_front();
            VantrelData::fHostMessagesDropped = 0;
        }
    VTL_CATCH
    return retVal;
}

long vtlRegisterLocalHostName(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 1);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        retVal = kESErrOK;
        if (!VantrelData::fHasCoordinator.load()) {
            break;
        }
        HostLock lock;
        if (VantrelData::fInternalCoordinator && VantrelData::fThreadState != 2) {
            InternalCoordinator::registerLocalHostName(argString(arg0));
        }
    VTL_CATCH
    return retVal;
}

long vtlRelayHostMessage(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 2);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        const TaggedData& arg1 = argv[1];
        SANITY_CHECK(arg1.type == 4);
        retVal = kESErrOK;
        if (!VantrelData::fHasCoordinator.load()) {
            break;
        }
        HostLock lock;
        if (VantrelData::fInternalCoordinator && VantrelData::fThreadState != 2) {
            VantrelData::fInternalCoordinator->receiveGatewayMessageStr(argString(arg0), argString(arg1));
        }
    VTL_CATCH
    return retVal;
}

// --- The script queue: served by the host script service ---

long vtlGetScript(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        std::string script;
        {
            HostLock lock;
            if (!VantrelData::fService || VantrelData::fThreadState == 2) {
                retVal = noEngine();
                break;
            }
            script = VantrelData::fService->getScript();
        }
        if (setResultString(result, script)) {
            retVal = kESErrOK;
        }
    VTL_CATCH
    return retVal;
}

long vtlGetScriptQueueSize(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        HostLock lock;
        if (!VantrelData::fService || VantrelData::fThreadState == 2) {
            retVal = noEngine();
            break;
        }
        setResultCount(result, VantrelData::fService->getScriptQueueSize());
        retVal = kESErrOK;
    VTL_CATCH
    return retVal;
}

long vtlAdvanceScriptQueue(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        HostLock lock;
        if (!VantrelData::fService || VantrelData::fThreadState == 2) {
            retVal = noEngine();
            break;
        }
        SANITY_CHECK(VantrelData::fService->advanceScriptQueue());
        retVal = kESErrOK;
    VTL_CATCH
    return retVal;
}

long vtlReportScriptCompleted(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc <= 2);
        std::string error;
        std::string resultText;
        if (in_argc >= 1) {
            const TaggedData& arg0 = argv[0];
            SANITY_CHECK(arg0.type == 4);
            error = argString(arg0);
        }
        if (in_argc >= 2) {
            const TaggedData& arg1 = argv[1];
            SANITY_CHECK(arg1.type == 4);
            resultText = argString(arg1);
        }
        HostLock lock;
        if (!VantrelData::fService || VantrelData::fThreadState == 2) {
            retVal = noEngine();
            break;
        }
        VantrelData::fService->reportScriptCompleted(error, resultText);
        retVal = kESErrOK;
    VTL_CATCH
    return retVal;
}
