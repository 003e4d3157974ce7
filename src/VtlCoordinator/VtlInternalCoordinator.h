#ifndef VTL_INTERNAL_COORDINATOR_H
#define VTL_INTERNAL_COORDINATOR_H

#include <cstdio>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "VtlEvent/VtlEventListener.h"
#include "VtlObject/VtlObject.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"
#include "VtlParser/VtlParsing/VtlInputStream.h"
#include "VtlParser/VtlParsing/VtlInputStreamConsole.h"
#include "VtlParser/VtlParsing/VtlOutputStream.h"
#include "VtlService/VtlService_abstract.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlMacLinProcess.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

class Ini;
typedef std::shared_ptr<Ini> IniPtr;

class OMScope;
typedef std::shared_ptr<OMScope> OMScopePtr;
class OMStored;
typedef std::shared_ptr<OMStored> OMStoredPtr;
class IMessage;
typedef std::shared_ptr<const IMessage> ConstIMessagePtr;
enum ScopeRelationType : int32_t;
// Makes a scope with that parent and relation; installed by a host that evaluates in scopes of
// its own class.
typedef OMScopePtr (*ScopeFactoryFtn)(const OMScopePtr& parent, ScopeRelationType relation);

// The process's coordinator singleton.
class InternalCoordinator : public virtual Service_abstract,
                            public virtual IInternalCoordinator,
                            public virtual EventListener {
public:
    // --- Singleton and lifecycle ---
    static const std::string TYPENAME;

    // The coordinator singleton, made and registered by id on the first call.
    static IObjectPtr factory();
    // Installs the coordinator's side of the lower layers' interfaces (the runtime host, the
    // script host, the coordinator access); done when the runtime is loaded. True.
    static bool installLowerLayerHosts();
    // The singleton as its class (made on the first call); null when it cannot be made.
    // The cast is remembered for the object it was made for (a weak pointer to the same owner is
    // the same object): the cycle asks for the singleton many times.
    static std::shared_ptr<InternalCoordinator> instance()
    {
        IObjectPtr obj = factory();
        if (!obj) {
            return nullptr;
        }
        thread_local std::weak_ptr<IObject> castObj;
        thread_local std::weak_ptr<InternalCoordinator> castResult;
        if (!castObj.owner_before(obj) && !obj.owner_before(castObj)) {
            if (std::shared_ptr<InternalCoordinator> cached = castResult.lock()) {
                return cached;
            }
        }
        std::shared_ptr<InternalCoordinator> retVal = std::dynamic_pointer_cast<InternalCoordinator>(obj);
        castObj = obj;
        castResult = retVal;
        return retVal;
    }
    // Ends the singleton's life: marks the coordinator as shutting down, then ends it as a
    // service (its child tables first).
    static void deleter(InternalCoordinator* internalCoordinator);
    // Drops the singletons of the coordinator, the null data object and the standard services,
    // then the Object class state.
    static void deleteClass();
    // Releases the singleton (once init has run, also when the process exits).
    static void releaseSingletonAtExit();
    static bool isStarted() { return fIsStarted; }
    static bool isShuttingDown() { return fIsShuttingDown; }

    // The start-up of the process's coordinator: node suffix, logger defaults, process layer,
    // command line and configuration, class registration, the singleton, the duplicate check, the
    // process-id file and the main task. False, with the reason logged, when a step fails; what
    // earlier steps did stays done.
    static bool init(int argc, const char* const* argv);
    // A message of this process that a sibling proxy drops (the line says why): the request it
    // carries ends now, refused with the line to whoever waits; with nobody waiting, the line is
    // logged as an error.
    void dropUndeliverableMessage(const ConstIObjectPtr& messageObj, const std::string& line);
    // The first error that made the last init fail (or the duplicate note); empty after success.
    static const std::string& getInitFailureReason() { return fInitFailureReason; }
    // The program tells the user why init failed (the stand-alone program, in one line of its
    // own): a failure that init finds in what the user gave (an unusable name) is then only kept
    // as the reason, not also logged.
    static void setIsInitFailureToldByCaller(bool isTold) { fIsInitFailureToldByCaller = isTold; }
    // The command line asked only for the version (-v): init stopped after printing it.
    static bool isVersionRequested() { return fIsVersionRequested; }

    static bool registerDeregisterClass(RegisterDeregister registerDeregister);
    // Register or deregister every class of the runtime's factory registry, stopping at the
    // first failure.
    static bool registerObjectClasses();
    static bool deregisterObjectClasses();
    // Registers the self-test suite in its fixed order; false when a test could not be made or
    // registered. Defined beside the suite's table of factories (VtlTest), which knows the tests.
    static bool registerTests();
    // Nothing to undo: the registered tests stay for the life of the process.
    static bool deregisterTests();
    // Logger defaults: warnings, every optional log off.
    static bool defaultConfig();

    // Before start-up only: the coordinator name, and whether a host application embeds the
    // runtime.
    static bool setName(const std::string& name);
    static bool setIsEmbedded(bool isEmbedded);
    static bool getIsEmbedded() { return fIsEmbedded; }
    // A coordinator name is used as a file name: identifier characters and ".", not starting with
    // "." or a digit and of bounded length (the rule of every coordinator name that becomes a path).
    static bool isUsableCoordinatorName(const std::string& name);

    // Drops the pending remote-request and data-request tasks (they may end now).
    virtual bool deregisterPendingTasks();
    // Removes the own pipe, the session data and the own process-id file, empties the queue and
    // the learnt senders, then deregisters the coordinator as a service.
    bool deregisterObject() override;
    // The main task (made by init).
    virtual TaskPtr getMainTask() const { return fMainTask; }

    const std::string& typeName() const override { return TYPENAME; }

    // Set by the start-up once the singleton exists; never cleared.
    static bool fIsStarted;
    // Set when the coordinator begins to shut down.
    static bool fIsShuttingDown;

    // --- Scopes ---
    // A scope from the installed factory, else a plain OMScope. Without a parent it becomes a
    // relation-1 child of the coordinator scope (a root while there is none yet).
    static OMScopePtr scopeFactory(const OMScopePtr& parent, ScopeRelationType relation);
    // scopeFactory(null, 0): a relation-1 child of the coordinator scope.
    static OMScopePtr scopeFactory();
    // isDeferrable: the factory does nothing but make a scope that is plain for variables (see
    // IScriptHost::isScopeFactoryDeferrable).
    static void setScopeFactory(ScopeFactoryFtn scopeFactoryFtn, bool isDeferrable = false);
    // No factory installed: a scope with a parent is OMScope::factory's.
    static bool isScopeFactoryPlain() { return fScopeFactory == nullptr; }
    static bool isScopeFactoryDeferrable() { return fScopeFactory == nullptr || fIsScopeFactoryDeferrable; }
    // The scope of the start-up script and the console, made once through scopeFactory().
    static OMScopePtr getCoordinatorScope();

    // --- Folders, session data and node suffix ---
    // The folders below "net.vantrel" in the user-data folder, made (private to the user) on first
    // use. A folder that cannot be made, or that is not this user's private folder, is not used:
    // it is logged once and its path is empty from then on, so nothing is read from it or
    // written into it (no configuration, endpoint files, process id or pipes there).
    static const std::string& getPipeFolderPath();
    // The folder of the process-id and session-data files.
    static const std::string& getSessionDataFolderPath();
    static const std::string& getSysConfigFolderPath();
    // The system configuration file "config.ini" in the SysConfig folder; empty when the folder
    // is refused.
    static const std::string& getSysConfigIniPath();

    // The own process-id file: session-data folder + coordinator name + ".pid".
    static std::string getMyPidFilePath();
    // Writes this process's id into its process-id file (replacing it atomically); false, logged,
    // when it cannot be written.
    static bool publishMyPid();
    // Gives the prepared file (written and locked before the caller took the session folder's
    // lock) the name of this coordinator's process-id file; false with the problem, said by the
    // caller (none without a session folder).
    static bool publishMyPid(PreparedProcessIdFile& prepared, std::string& problem);
    // Started on demand: writes "<name>.ondemand" beside the published process-id file (outside
    // the session folder's lock: the file is synced to the disk).
    static void publishHowIEnd();
    // False only when the process-id file is another live coordinator's (a takeover); a missing,
    // empty or stale file is for restoreMyPid to put back.
    virtual bool verifyMyPublishedPid();
    // Publishes the process id again when no live coordinator's file bears the name; a failure is
    // logged once, until the file is published again.
    static bool restoreMyPid();
    // Removes the own process-id file when it still names this process.
    static bool unpublishMyPid();
    // Started on demand by another coordinator: it ends by itself once it has had no message for
    // onDemandIdleMicroseconds, and its published process id says so (beside it, in
    // "<name>.ondemand": its process id and that bound), for a second process that it refuses.
    static void setIsStartedOnDemand(bool isStartedOnDemand) { fIsStartedOnDemand = isStartedOnDemand; }
    // The refusal's words on how the running coordinator of that process id ends ("" when it
    // runs until told to terminate).
    static std::string describeEndOf(ProcessId processId);
    // The id recorded in the coordinator's process-id file; 0 when there is none or it is no
    // number.
    static ProcessId readPublishedProcessId(const std::string& coordinatorName);
    // The id in the coordinator's process-id file while that coordinator lives, else 0 (a file left
    // by one that has ended goes).
    static ProcessId readLivePublishedProcessId(const std::string& coordinatorName);
    // "mainPath.txt" in the SysConfig folder: the program that runs the main coordinator.
    static bool publishMainCoordinatorPath();

    // session-data folder + coordinator name + ".json".
    virtual const std::string& getSessionDataPath() const;
    // Writes the session-data text when session data is wanted and no file exists yet.
    virtual bool writeSessionDataText(const std::string& text);
    // Writes the text form of buildSysInfo() through writeSessionDataText.
    virtual bool writeSessionData();
    // The running coordinator as one map: name, folders, settings, configuration stack, build and
    // platform; null on failure.
    OMStoredPtr buildSysInfo() override;
    virtual bool destroySessionData();
    static bool setIsReportSessionData(bool isUpdateSessionData);
    static bool getIsReportSessionData() { return fIsUpdateSessionData; }

    // The own named pipe: pipe folder + coordinator name (the name at the first call).
    virtual const std::string& getNamedPipePath() const;
    // Removes the own pipe file when it exists (from where it lies while withdrawn, see
    // mayEndWhenIdle), and one that an earlier process of this name left withdrawn. As the
    // coordinator ends: a folder's lock that a stopped process holds is not waited for, and what
    // it guards is left to the next start-up of this name.
    virtual bool destroyNamedPipe();
    // A start-up's clean-up of the pipes that an earlier process of this name left, each folder's
    // lock waited for within its bound; empty, or why the start-up cannot go on (the one line
    // that names the process that kept a folder's lock).
    std::string removeLeftoverPipes();
    // "." and the lower-cased node name, or empty: the key suffix of node-specific settings.
    static const std::string& getVantrelNodeIniSuffix();
    // Start-up: sets the node suffix from VANTREL_CONFIG_NODE_NAME, registers the lower-cased
    // node name as a local host name and returns it, empty when there is none (the loop-back
    // names do not count as node names).
    static std::string initVantrelNodeIniSuffix();

    // --- Scheduling settings, termination and main cycle ---
    // The budget of one scheduler pass of the event loop (and of a nested pass), in microseconds.
    static OMInt getInternalCoordinatorTimesliceMicroseconds();
    // The base sleep of the event loop between passes, in microseconds.
    static OMInt getEventLoopSleepMicroseconds();
    // The timeout of a task created with a negative timeout other than -2; negative: none.
    static OMInt getDefaultTimeoutMicroseconds();

    // True once termination has been accepted, and when there is no coordinator.
    static bool isTerminating();
    static bool isTerminatingAndIdle();
    static bool setCanTerminate(bool canTerminate);
    bool isIdle() const override;
    // Accepts termination when it is allowed; the main cycle carries it out.
    bool terminate() override;
    bool canTerminate() const override { return fCanTerminate; }
    // The coordinator's main cycle, run by the main task for the life of the process; it ends,
    // setting done, only once the coordinator is terminating and idle.
    void timeslice_yielding(const TaskPtr& task, bool& done) override;

    // --- Command line ---
    // Records the command line, applies -n and -N, reads the configuration stack (with the -c
    // file), then applies the other switches, so that they override the configuration.
    static bool parseCommandLineArgs(int argc, const char* const* argv);
    // Applies one switch with its arguments.
    static bool processCmdLineArg(int letter, const StringList& switchArgs);
    // The program that runs the main coordinator when the configuration names none ("appPath"
    // of the main coordinator), with its arguments; empty (the default) launches nothing then.
    static void setDefaultMainLaunchArgs(const StringList& launchArgs) { fDefaultMainLaunchArgs = launchArgs; }
    // The switch of this letter takes the next argument as its own.
    static bool isSwitchWithArgument(int letter);
    // What is wrong with a command line's switches, in one line for its user (a letter outside
    // the table, a missing argument, a number that is none, a -t other than y or n, an argument
    // that is neither a switch nor a switch's value); empty when nothing is.
    static std::string getCommandLineProblem(int argc, const char* const* argv);
    // This process's own command line: the executable's path, then argv[1] onwards.
    static const StringList& getLaunchArgs();

    // --- Configuration stack and settings ---
    // Builds the stack afresh: the system configuration file, then the file of -c (an empty
    // path: none) on top of it. The path that was considered last.
    static std::string buildConfigStack(const std::string& cmdLineConfigPath);
    static const std::vector<IniPtr>& getConfigStack() { return fConfigStack; }
    // Defines the standard folder placeholders in one file of the stack.
    static bool setConfigPlaceholders(const IniPtr& ini);
    // Applies the stack to the address tables and the settings.
    static bool processConfigStack();
    // The layered value of a key: file by file, the plain section, then the matching wildcard
    // sections, then the section of this coordinator; each file gives only what it defines itself.
    static std::string getEntryFromConfigStack(const std::string& section, const std::string& key,
                                               const std::string& defaultValue);
    // The items of the key from the coordinator's section, else the plain section, of the last
    // file that has either.
    const StringList& getResolvedEntryListFromConfigStack(const std::string& coordinatorName,
                                                          const std::string& section, const std::string& key) const;
    // The command line that starts the named coordinator (its "appPath"), empty when none.
    virtual const StringList& getLaunchArgs(const std::string& coordinatorName) const;
    // The enabled coordinator sections of the first file that has any.
    virtual StringList getSiblingsFromConfig() const;
    // The stack as a map: each section with its resolved values (a later file's section over an
    // earlier one's), and under "unresolved" an array with each file's raw texts.
    virtual OMStoredPtr getConfigStackData() const;

    static const std::string& getCoordinatorShortName() { return fCoordinatorShortName; }
    static OMInt getDelayQuitMicroseconds() { return fDelayQuitMicroseconds; }
    static OMInt getEventLoopMicroseconds() { return fEventLoopMicroseconds; }
    static OMInt getQuitReflectorEventLoopForTestsMicroseconds() { return fQuitReflectorEventLoopForTestsMicroseconds; }
    static OMInt getInterCoordinatorTestTimeMicroseconds() { return fInterCoordinatorTestTimeMicroseconds; }
#ifdef _WIN32
    // The Windows pipe wait setting: read from the configuration and shown by sysInfo, on Windows only.
    static OMInt getInterCoordinatorPipeWaitTimeMicroseconds() { return fInterCoordinatorPipeWaitTimeMicroseconds; }
#endif
    static bool getIsRunTests() { return fIsRunTests; }
    static bool getIsServer() { return fIsServer; }
    static OMInt getLocalVQLPort() { return fLocalVQLPort; }
    static OMInt getMaxWaitMessageDropMicroseconds() { return fMaxWaitMessageDropMicroseconds; }
    static OMInt getMaxWaitPipeReappearMicroseconds() { return fMaxWaitPipeReappearMicroseconds; }
    static const std::string& getRemoteCoordinatorURL() { return fRemoteCoordinatorURL; }
    static OMInt getRemoteTimeoutMicroseconds() { return fRemoteTimeoutMicroseconds; }
    static OMInt getScanActiveSiblingsIntervalMicroseconds() { return fScanActiveSiblingsIntervalMicroseconds; }
    static OMInt getScanConfigSiblingsIntervalMicroseconds() { return fScanConfigSiblingsIntervalMicroseconds; }
    static OMInt getScanNamedPipeSiblingsIntervalMicroseconds() { return fScanNamedPipeSiblingsIntervalMicroseconds; }
    static const std::string& getStartupScriptFilePath() { return fStartupScriptFilePath; }
    // Whether a statement of the start-up script ended with a script error: the process's exit
    // status says so, as it does for a script of -f.
    static bool getIsStartupScriptFailed() { return fIsStartupScriptFailed; }
    // The folder of the release test scripts that the script-language self-test runs (setting
    // "releaseTestScriptsFolder"; default: the folder shipped with this build's sources), with a
    // trailing separator.
    static const std::string& getReleaseTestScriptsFolder() { return fReleaseTestScriptsFolder; }
    static const std::string& getDefaultReleaseTestScriptsFolder();
    static OMInt getSleepStalledPipeMicroseconds() { return fSleepStalledPipeMicroseconds; }
    static OMInt getKillStalledPipeMicroseconds() { return fKillStalledPipeMicroseconds; }
    static OMInt getSleepWaitForPipeMicroseconds() { return fSleepWaitForPipeMicroseconds; }
    static OMInt getTestTimeoutMicroseconds() { return fTestTimeoutMicroseconds; }
    static const std::string& getCommandLineCallBackID() { return fCommandLineCallBackID; }
    static const std::string& getDataRequestData() { return fDataRequestData; }

    // --- Event loop and sleep lock ---
    // The runtime thread holds the sleep mutex except while it sleeps between passes; any other
    // thread locks it before it touches runtime objects. The first thread that attaches is the
    // runtime thread for good; attaching again there does nothing.
    static bool attachSleepLockFromVantrelThread();
    static bool releaseSleepLockFromVantrelThread();
    static std::mutex* getSleepVantrelMutex() { return &fSleepVantrelMutex; }
    // Passes of the scheduler until the deadline (negative microseconds: none) or until the main
    // task completes, with an adaptive sleep between passes.
    static bool runEventLoop(OMInt microseconds);
    // The same, also stopping when the stop test says so at the start of a pass.
    bool runEventLoop(OMInt microseconds, const std::function<bool()>& stopTest);
    // The same, stopping once the main task is idle after at least one whole pass.
    static bool runEventLoopUntilNoMoreSubTasks(OMInt microseconds);
    // The sleep after this pass: 0 while messages flow, then growing with the quiet time.
    static OMInt getEventLoopSleepMicrosecondsForMainTask();
    // Ends the event loop's wait between passes at once (or the next one, when it is not
    // waiting). Any thread may call it, and a signal handler once the loop has run.
    static void wakeEventLoop();
    // How often the event loop has waited between passes (a wait with a timeout above zero).
    static std::atomic<int64_t> fEventLoopWaitCounter;
    // The latest time the last of those waits could have lasted to (its timeout), in nanoseconds
    // of Task::Clock.
    static std::atomic<int64_t> fEventLoopLastWaitUntil;
    // The sleep that is left of S before the deadline (Task::fNoYield: none).
    static OMInt capSleepToDeadline(OMInt sleepMicroseconds, Task::TimePoint deadline, Task::TimePoint now);
    // Nothing for the loop to poll: no console, no message waiting or being sent, not terminating.
    // Messages that a sibling proxy keeps for a sibling that does not run wait for that sibling
    // (or their drop time), not for this process: they leave the coordinator quiet.
    bool isQuiet() const;
    // Quiet, and no kept message waits for a sibling that may still come (one with launch
    // arguments): a coordinator started on demand has no work it can do and may end.
    bool hasNoWorkLeft() const;
    // The point lies in the past; never for Task::fNoYield.
    virtual bool isTimedOut(Task::TimePoint point);
    // The monotonic clock of the event loop; a test may put its own in place (null: the real one).
    typedef Task::TimePoint (*MonotonicClockFtn)();
    static void setMonotonicClock(MonotonicClockFtn clockFtn) { fMonotonicClockFtn = clockFtn; }
    static Task::TimePoint monotonicNow();

    // Counted by the main cycle when it starts and when it finishes a cycle.
    static int64_t fTimesliceYieldingLoopStartCounter;
    static int64_t fTimesliceYieldingLoopEndCounter;
    // Counted each time the main cycle has checked the files it publishes (its process-id file,
    // the main coordinator's program path), which it does at most every LIVENESS_CHECK_INTERVAL.
    static int64_t fPublishedFilesCheckCounter;
    // This is the main coordinator "net.vantrel.coordinator.main" (decided once).
    static bool isMainCoordinator();

    // --- Names, GUIDs and host names ---
    // This process's coordinator name.
    static const std::string& getCoordinatorName();

    // Enters a host name and its address in the host table (both lower-cased); the names and
    // addresses that turn out to mean this host become local host names.
    static bool registerHostName(const std::string& hostName, const std::string& ipAddress);
    // registerHostName(hostName, "127.0.0.1").
    static bool registerLocalHostName(const std::string& hostName);
    // The first address registered for the host name; the empty string for an unknown name.
    static const std::string& getHostAddress(const std::string& hostName);
    // The host name means this host.
    static bool isLocalHost(const std::string& hostName);

    // The host name that the addresses of this coordinator report.
    static const std::string fCoordinatorHostNameStr;

    // What the coordinator knows of a coordinator GUID: its name and its host (this coordinator's
    // own for its own GUID; learnt from senders for others); empty when unknown.
    const std::string& getCoordinatorName(GUID upstreamCoordinatorGUID) const override;
    const std::string& getHostName(GUID upstreamCoordinatorGUID) const override;
    // Both names of the coordinator GUID are known.
    virtual bool isValidUpstreamCoordinatorGUID(GUID upstreamCoordinatorGUID) const;
    // The GUID of the coordinator so named on that host, and the GUID of the last sender seen from
    // it; this coordinator's own GUID for its own name on a local host; null when unknown.
    GUID getUpstreamCoordinatorGUID(const std::string& hostName, const std::string& coordinatorName) const override;
    virtual GUID getSenderGUID(const std::string& hostName, const std::string& coordinatorName) const;

    // --- Addresses, URL map and routing ---
    // The object of this process that an address names (walking the service tree by indices, or
    // by the registered GUID), or null.
    ConstIObjectPtr resolveAddress(ConstIObjectPtr addressObj) override;
    // Learns the coordinator name, host and GUIDs of a sender from another coordinator, so that
    // GUID addresses in replies can be resolved back.
    virtual bool registerSenderAddressObj(ConstIObjectPtr senderAddressObj);
    // The address of a GUID learnt from a sender, or of a service of this coordinator.
    virtual ConstIObjectPtr getAddressFromGUID(GUID guid) const;
    // The coordinator's own address: a LocalResolvedAddress of its GUID, twice.
    IObjectPtr getAddressObj() const override;

    // The service name that an indexed address without indices selects; empty: the coordinator.
    // True.
    static bool setDefaultEngine(const std::string& defaultEngine);
    static const std::string& getDefaultEngine();

    // Applies the address sections of one configuration file: every non-empty entry of
    // "urlMap" to the URL map, every non-empty entry of "coordinatorMap" to the coordinator
    // shorthands, and every entry of "hosts" to the host table. Later files redefine entries.
    static bool processAddressSections(const class Ini& ini);

    // --- Services and message queue ---
    // The coordinator is the root of the service tree: it has no parent and is nobody's child.
    // Its name is the coordinator name.
    const std::string& getName() const override;
    // "net.vantrel.service.coordinator".
    const std::string& getServiceName() const override;

    // Appends a message to the queue; the main task routes it in a later messaging step.
    bool queueMessage(ConstIObjectPtr messageObj) override;
    // The messages waiting to be routed, oldest first.
    const std::vector<ConstIObjectPtr>& getMessageQueue() const { return fMessageQueue; }
    // Counts one messaging activity, which keeps the event loop's sleep short; true.
    bool reportMessagingActivityInEventLoop() override;
    static int64_t getEventLoopMessagingActivitiesCount() { return fEventLoopMessagingActivitiesCount; }
    // When the last messaging activity was reported (the start-up, before any).
    static Task::TimePoint getLastMessagingActivityTime() { return fLastMessagingActivityTime; }

    // --- Messaging: main cycle, own pipe, routing and receive paths ---
    // The function that carries messages to other hosts: host name, serialized message.
    typedef void (*GatewaySendMethod)(const std::string& hostName, const std::string& serializedMessage);

    // One messaging step of the main cycle: the pipe transport, the own pipe's reader (once
    // start-up has completed) and the message queue. Their failures are warnings; true unless an
    // exception was caught.
    virtual bool handleMessagingTimeslice();
    // The own pipe's reader: opens the pipe (and so creates it again when it has gone), hands at
    // most one whole message text on to receiveMessageStr, and destroys the pipe once the
    // coordinator terminates and nothing is left half read.
    virtual bool monitorNamedPipe();
    // While terminating, as long as the own pipe exists: the sibling proxies hold back what they
    // would send, since an answer could still arrive.
    virtual bool isHoldingSiblingResponsesForTermination() const;
    // The end of a coordinator that is idle beyond its bound (isIdle, as its program judges it),
    // taken so that no message sent to it is lost. Its pipe is first withdrawn from the pipe folder
    // (into the session-data folder), so that no process can open it any more, while those that
    // hold it open can still write; it may end once none of them holds it and nothing is left in
    // it, or once it has waited that long (patience) for them to let go. When it is no longer idle
    // meanwhile (a message came) the pipe is put back and it carries on: it handles the message
    // and relays the replies through its pipe, and is idle again only after its whole bound. True:
    // it may end now. Where a pipe cannot be withdrawn (Windows), it may end at once.
    bool mayEndWhenIdle(bool isIdle, std::chrono::microseconds patience);
    // The own pipe is withdrawn by mayEndWhenIdle: its end is being watched.
    bool isOwnPipeWithdrawn() const { return fIsOwnPipeWithdrawn; }
    // Where the own pipe lies while it is withdrawn: session-data folder + name + ".pipe".
    std::string getWithdrawnPipePath() const;
    // Routes every queued message; what is queued meanwhile waits for the next messaging step.
    // False when any of them failed (the others are routed all the same).
    virtual bool processMessageQueues();
    // Routes one message: to the proxy of another coordinator, to the gateway function for another
    // host, or to the receiver in this process. A receiver that cannot be resolved drops it.
    bool relayMessage(ConstIObjectPtr messageObj);
    // The coordinator as a receiver: "messageReceived" first, then a terminate request (only from
    // a sender on this host) or the output of a peer (stdOut, stdErr).
    bool receiveMessage(ConstIObjectPtr messageObj) override;
    // A message text read from the own pipe: a sender claiming this coordinator's name is refused,
    // and with a warning one that carries a GUID of this process or claims this host without a
    // coordinator name; the sender is learnt and the message queued, marked as come from outside.
    virtual bool receiveMessageStr(const std::string& messageStr);
    // A message text that the host hands in from another host: accepted only for a host name
    // that already means this host, never a terminate request nor a sender that carries a GUID of
    // this process; repackaged with local addresses and queued, marked as come from another host.
    virtual bool receiveGatewayMessageStr(const std::string& senderHostName, const std::string& messageStr);
    // Hands a serialized message to the installed gateway function; true, also without one.
    virtual bool gatewaySend(const std::string& hostName, const std::string& messageStr);
    // Installs the gateway function (null removes it); true.
    virtual bool setGatewaySendMethod(GatewaySendMethod gatewaySendMethod);
    GatewaySendMethod getGatewaySendMethod() const { return fGatewaySendMethod; }
    // Writes a peer's output text: escaped to a terminal, where control characters (but line
    // feed and tab) would act on it; in pieces with flushing when the console is interactive.
    static bool writePeerOutput(FILE* stream, const std::string& text);

    // --- Console: prompts, modes and streams ---
    // The console's input stream, made on the first call and kept: standard input read as a plain
    // stream when getReadStdIn(), otherwise the console stream with the configured echo code.
    static InputStreamPtr inputStreamFactory();
    // The console's output stream, made on the first call and kept: standard output.
    static OutputStreamPtr outputStreamFactory();
    // A prompt may be shown now: no task has claimed the prompt, or that task waits for input.
    static bool canPrompt();
    // The task whose waiting for input allows a prompt; null: any time.
    static void setPromptTask(const TaskPtr& task);
    // Starts the console: statements read from the console input stream, evaluated in the
    // coordinator scope.
    virtual bool startConsole();
    // The prompt for level 0 (between statements), the continuation prompt for deeper levels.
    static const std::string& getPrompt(uint64_t level);
    static const std::string& getPrompt();
    static const std::string& getPromptContinuation();
    static bool setPrompt(const std::string& prompt);
    static bool setPromptContinuation(const std::string& promptContinuation);
    // Standard input is read as a plain, blocking stream instead of the console.
    static void setReadStdIn(bool readStdIn = true);
    static bool getReadStdIn();
    static bool setIsInteractive(bool isInteractive);
    static bool getIsInteractive();
    static bool setIsInteractiveThreaded(bool isInteractiveThreaded);
    static bool getIsInteractiveThreaded();
    // The echo code that the console stream gets when it is made.
    static bool setConsoleEchoType(EchoType consoleEchoType);
    static EchoType getConsoleEchoType();
    // The script file to run; empty when none.
    static bool setScriptFilePath(const std::string& scriptFilePath);
    static const std::string& getScriptFilePath();

    // --- Remote scripts and data requests (VtlInternalCoordinatorRemote.cpp) ---
    // Sends a script for evaluation to the target (usually another coordinator's object-model
    // service) under the next client sequence number: the started RunRemoteScriptTask, which waits
    // for the result (stay resident with a callback function, which is then called with it).
    TaskPtr runRemoteScript(const TaskPtr& parentTask, IObjectPtr targetAddressObj,
                                    const std::string& targetAddressTail, const std::string& scriptStr, OpCode opCode,
                                    const std::string& triggeredByScriptFilePath, const OMStoredPtr& callBackFunction,
                            OMInt timeoutMicroseconds, const OMScopePtr& scope) override;
    // The request task's step: queues its request message; one call.
    void runRemoteScript_yielding(const TaskPtr& task, bool& success) override;
    // Sends data to a callback registered at the target; inside a data-request function under the
    // number of the request being answered. With a callback function or a time to wait, the task
    // waits for the reply.
    TaskPtr sendDataToRemote(const TaskPtr& parentTask, IObjectPtr targetAddressObj,
                                     const std::string& targetAddressTail, const std::string& data, OpCode opCode,
                                     const std::string& callBackID, const std::string& triggeredByScriptFilePath,
                                     const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds,
                             const OMScopePtr& scope) override;
    void sendDataToRemote_yielding(const TaskPtr& task, bool& success) override;
    bool mayAwaitReply(const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds) const override;
    // Registers a function for the data requests of that callback id (any other value withdraws
    // the registration).
    bool setDataRequestCallBack(const OMScopePtr& scope, const std::string& callBackID,
                                        const OMStoredPtr& callBackFunction,
                                const std::string& triggeredByScriptFilePath) override;
    // A function is registered for the data requests of that callback id.
    bool hasDataRequestCallBack(const std::string& callBackID) const override;
    // Calls the function registered for the callback id with (sender URL, callback id, data) in a
    // new task under the registration's holder; that task, or null (none registered: the service
    // refuses such a request before it comes here).
    TaskPtr handleDataRequest(const ConstIObjectPtr& senderAddressObj, const std::string& callBackID,
                                      const std::string& data, OMInt serviceSequenceNr, OMInt clientSequenceNr,
                              GUID serviceSessionGUID, GUID clientSessionGUID) override;
    // "scriptResults": the replies (evalResult, dataReply) that come back to the coordinator.
    bool handleEvent(const std::string& handlerName, IObjectPtr eventObj) override;
    virtual bool handleEventScriptResults(const ConstIMessagePtr& message);
    virtual bool handleEventDataResults(const ConstIMessagePtr& message);
    // A request task that completes (also by its timeout) leaves the waiting maps; a reply that
    // comes for it later is dropped. True.
    virtual bool retireRemoteRequest(OMInt clientSequenceNr, const Task* task);
    // The same, from the completing task itself, on the coordinator if there is one; what throws
    // goes on to the task's own catch.
    static void retireRemoteRequestOnCompletion(OMInt clientSequenceNr, const Task* task);
    // The coordinator an address belongs to, as its host (empty for this machine) and its
    // coordinator name (its coordinator GUID when it names none: never this coordinator's name
    // in its place), "|" between them.
    static std::string getCoordinatorKey(const ConstIObjectPtr& addressObj);
    // A request under this number waits for its reply.
    bool isWaitingForReply(OMInt clientSequenceNr) const;
    // The last client sequence number handed out.
    OMInt getClientSequenceNr() const { return fClientSequenceNr; }

    // --- Console task ---
    // The task that the last startConsole started, while it lives; null before and after.
    static TaskPtr getConsoleTask() { return fConsoleTask.lock(); }

    // Ends the request of this process that the message carries at once, without a value, the
    // line raised where the requesting script's errors go; false when nobody waits for it.
    bool failOwnRequest(const ConstIMessagePtr& message, const std::string& line);

private:
    static std::weak_ptr<Task> fConsoleTask;

    // --- State: remote scripts and data requests ---
    OMInt fClientSequenceNr = 0;
    // The numbers of requests that no longer wait (newest kept, up to the limit of remembered requests):
    // true when a reply is still expected (the request timed out: its reply is dropped with a
    // note), false when none is (data sent without a callback function: its reply is ignored).
    std::map<OMInt, bool> fRetiredRequests;
    void retireRequestNumber(OMInt clientSequenceNr, bool isReplyExpected);
    // A reply without a waiting request: true when it is to be dropped quietly or with a note,
    // false (logged) when its number was never handed out.
    bool dropUnwaitedReply(OMInt clientSequenceNr);
    // The reply's sender is the coordinator the request went to, and with isFromTargetService, in
    // this process, the very service.
    bool isReplyFromTarget(const ConstIMessagePtr& message, const IObjectPtr& targetAddressObj,
                           bool isFromTargetService) const;

    // --- State: singleton and lifecycle ---
    InternalCoordinator() = default;

    static IObjectPtr fSingletonObj;
    static bool fIsEmbedded;
    static bool fIsVersionRequested;
    // The command line runs a script or a console (-f, -I, -i): script errors are shown by default.
    static bool fIsScriptOnCommandLine;
    // A script or console run (-f, -i, -I) named neither on the command line nor by the
    // configuration: it runs beside a main coordinator that is there, under a name of its own.
    static bool fMayRunBesideMain;
    static bool fIsStartedOnDemand;
    static StringList fDefaultMainLaunchArgs;
    static std::string fInitFailureReason;
    static bool fIsInitFailureToldByCaller;
    static bool fIsInitRunning;
    static void recordInitFailure(int level, const std::string& function, const std::string& message);
    // The own pipe is left alone while another live process publishes this name.
    static bool isNameOwnedByOtherLiveProcess();
    // Runs the start-up script (-F, startupScriptFile) in the coordinator's scope; false, with the
    // failure's reason, when it cannot be read or does not parse (its errors are shown).
    static bool runStartupScript();

    TaskPtr fMainTask;
    // Set as the last step of a successful init.
    bool fIsInitCompleted = false;
    // The main cycle is inside its services step.
    bool fIsRunningServicesTimeslice = false;
    mutable std::string fOwnNamedPipePath;
    mutable std::string fSessionDataPath;
    // Pending remote requests and data-request handlers.
    std::unordered_map<std::string, TaskPtr> fDataRequestHandlers;
    std::unordered_map<int64_t, TaskPtr> fSendDataToRemoteTasks;
    std::unordered_map<int64_t, TaskPtr> fRunRemoteScriptTasks;

    // --- State: scopes ---
    static OMScopePtr fCoordinatorScope;
    static ScopeFactoryFtn fScopeFactory;
    static bool fIsScopeFactoryDeferrable;

    // --- State: folders, session data and node suffix ---
    static std::string fPipeFolderPath;
    static std::string fSessionDataFolderPath;
    static std::string fSysConfigFolderPath;
    static std::string fSysConfigIniPath;
    static std::string fVantrelNodeIniSuffix;
    static bool fIsUpdateSessionData;
    static int32_t fIsMainCoordinator;

    // Makes the folder below "net.vantrel" (private to the user) and caches its path.
    static const std::string& privateFolderPath(std::string& cache, const char* folderName, const char* cacheName);

    // --- State: command line and configuration ---
    static StringList fCmdAndLaunchArgs;
    static std::vector<IniPtr> fConfigStack;
    static std::unordered_map<std::string, StringList> fCachedLaunchArgs;
    static std::string fCoordinatorShortName;
    static OMInt fDelayQuitMicroseconds;
    static OMInt fEventLoopMicroseconds;
    static OMInt fQuitReflectorEventLoopForTestsMicroseconds;
    static OMInt fInterCoordinatorTestTimeMicroseconds;
#ifdef _WIN32
    static OMInt fInterCoordinatorPipeWaitTimeMicroseconds;
#endif
    static bool fIsRunTests;
    static bool fIsServer;
    static OMInt fLocalVQLPort;
    static OMInt fMaxWaitMessageDropMicroseconds;
    static OMInt fMaxWaitPipeReappearMicroseconds;
    static std::string fRemoteCoordinatorURL;
    static OMInt fRemoteTimeoutMicroseconds;
    static OMInt fScanActiveSiblingsIntervalMicroseconds;
    static OMInt fScanConfigSiblingsIntervalMicroseconds;
    static OMInt fScanNamedPipeSiblingsIntervalMicroseconds;
    static std::string fStartupScriptFilePath;
    // The start-up script's path as the user typed it (-F) or the configuration wrote it: the
    // name its errors are placed under.
    static std::string fStartupScriptName;
    static bool fIsStartupScriptFailed;
    static std::string fReleaseTestScriptsFolder;
    static OMInt fSleepStalledPipeMicroseconds;
    static OMInt fKillStalledPipeMicroseconds;
    static OMInt fSleepWaitForPipeMicroseconds;
    static OMInt fTestTimeoutMicroseconds;
    static std::string fCommandLineCallBackID;
    static std::string fDataRequestData;
    // Reads the settings of the section "config", in their order.
    static bool processConfigSettings();

    // --- State: event loop and sleep lock ---
    static std::mutex fSleepVantrelMutex;
    static std::thread::id fVantrelThreadId;
    static bool fVantrelThreadIdIsSet;
    static bool fVantrelThreadInitialized;
    static MonotonicClockFtn fMonotonicClockFtn;

    // --- State: scheduling settings, termination and main cycle ---
    // Settings: their defaults until the configuration sets them.
    static OMInt fInternalCoordinatorTimesliceMicroseconds;
    static OMInt fEventLoopSleepMicroseconds;
    static OMInt fDefaultTimeoutMicroseconds;

    static bool fIsTerminating;
    static bool fCanTerminate;

    // --- State: names, GUIDs and host names ---
    // The host tables (local host names, host name to addresses, address to host names) are
    // function-local statics of the source file.
    static std::string fCoordinatorName;

    // Learnt from senders of other coordinators: the host-and-coordinator keys are the host name,
    // "|" and the coordinator name.
    std::unordered_map<GUID, GUID> fUpstreamCoordinatorGUIDByGUID;
    std::unordered_map<GUID, std::string> fHostNameByCoordinatorGUID;
    std::unordered_map<GUID, std::string> fCoordinatorNameByGUID;
    std::unordered_map<std::string, GUID> fSenderGUIDByHostCoordinatorKey;
    std::unordered_map<std::string, GUID> fCoordinatorGUIDByHostCoordinatorKey;
    // Every message from a new sender would add entries: the tables keep the senders and the
    // coordinators seen most recently, up to the limit of learnt senders of each.
    class RecentGUIDs {
    public:
        // Marks the GUID as the most recent; the least recent one when that makes one too many
        // (it leaves the list), else null.
        GUID touch(GUID guid);
        void clear();
        bool contains(GUID guid) const { return fPositions.count(guid) != 0; }

    private:
        std::list<GUID> fOrder;
        std::unordered_map<GUID, std::list<GUID>::iterator> fPositions;
    };
    RecentGUIDs fRecentSenderGUIDs;
    RecentGUIDs fRecentUpstreamCoordinatorGUIDs;
    // Why the registration of such a sender would change what is known of its GUIDs; empty when
    // it agrees with it.
    std::string conflictingRegistration(GUID senderGUID, GUID upstreamCoordinatorGUID, const std::string& hostName,
                                        const std::string& coordinatorName) const;
    void forgetSender(GUID senderGUID);
    void forgetUpstreamCoordinator(GUID upstreamCoordinatorGUID);
    void clearLearntSenders();
    GUID ownOrLearntGUID(const std::unordered_map<std::string, GUID>& guidByHostCoordinatorKey,
                         const std::string& hostName, const std::string& coordinatorName) const;

    // --- State: addresses, URL map and routing ---
    static std::string fDefaultEngine;

    // One step of the walk down the service tree: the child of that name and index.
    static bool resolveIndexStep(ConstIObjectPtr& curObj, const std::string& name, const std::string& indexStr);

    // --- State: console ---
    // Settings: their defaults until the command line or the configuration sets them.
    static std::string fPrompt;
    static std::string fPromptContinuation;
    static bool fReadStdIn;
    static bool fIsInteractive;
    static bool fIsInteractiveThreaded;
    static EchoType fConsoleEchoType;
    static std::string fScriptFilePath;

    static InputStreamPtr fInputStream;
    static OutputStreamPtr fOutputStream;
    static TaskPtr fPromptTask;

    // --- State: services and message queue ---
    std::vector<ConstIObjectPtr> fMessageQueue;
    static int64_t fEventLoopMessagingActivitiesCount;
    static Task::TimePoint fLastMessagingActivityTime;

    // --- State: messaging ---
    // Handle of the own pipe opened for reading; 0: not open.
    int32_t fNamedPipeHandle = 0;
    // The own pipe is withdrawn (see mayEndWhenIdle), since then.
    bool fIsOwnPipeWithdrawn = false;
    Task::TimePoint fOwnPipeWithdrawnAt{};
    // When the presence of the open own pipe and the published files are next checked (real clock).
    std::chrono::steady_clock::time_point fNextOwnPipeCheckTime{};
    std::chrono::steady_clock::time_point fNextPublishedFilesCheckTime{};
    // Text taken from the own pipe and not yet handed on.
    std::string fInString;
    GatewaySendMethod fGatewaySendMethod = nullptr;
    // Above 0 while processMessageQueues routes a batch.
    static int32_t fIsProcessingMessageQueue;

    // The steps of the pipe transport. Each logs its own failure.
    // Gives every pipe its turn.
    bool pollNamedPipes();
    // Removes the FIFOs of this name that no process reads, at the pipe's path and withdrawn,
    // unless a live process owns the name; each folder's lock waited for as said. heldByAnother
    // gets the line of a lock that another process kept, and what it guards stays.
    bool removeUnreadPipes(FolderLockWait wait, std::string& heldByAnother);
    // Opens the own pipe for reading into fNamedPipeHandle; false when it cannot be opened.
    bool openOwnReadPipe();
    // Closes fNamedPipeHandle; the caller clears it.
    bool closeOwnReadPipe();
    // Replaces fInString with the next text of the own pipe; readComplete: it ended at the
    // line feed that separates message texts.
    bool readOwnPipe(bool& readComplete);
    static bool areReadPipesIdle();
    static bool areWritePipesIdle();

    // The steps of the sibling proxies. Each logs its own failure.
    bool scanForActiveSiblings();
    bool scanForNamedPipeSiblings();
    bool scanForConfigSiblings();
    // Hands the message to the proxy of the named coordinator (made when missing), which sends it
    // through that coordinator's pipe.
    bool relayToSibling(ConstIObjectPtr messageObj, const std::string& forwardToCoordinatorName);
    // A request of this process that leaves through the main coordinator when none runs and this
    // process has no command to start one: it would wait its whole time for nothing, so it fails
    // now, its requester told why and how a main coordinator can be had. True when so failed.
    bool failRequestNoMainCarries(const ConstIObjectPtr& messageObj, const std::string& forwardToCoordinatorName);
};

} // namespace Vtl

#endif
