#ifndef VTL_SIBLING_COORDINATOR_H
#define VTL_SIBLING_COORDINATOR_H

#include <chrono>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "VtlService/VtlService_abstract.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlMacLinProcess.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

class IMessage;
// Held while a message is being sent; the pipes' header (and the platform headers it brings) stays
// out of every file that includes this one.
class WritePipe;

// A coordinator process as seen from inside a coordinator: it has a named pipe and runs in
// timeslices.
class ICoordinator : public virtual IObject, public virtual IAddressable {
public:
    virtual const std::string& getNamedPipePath() const = 0;
    virtual void timeslice_yielding(const TaskPtr& task, bool& retVal) = 0;
};

// Another coordinator process on this machine, reached through its named pipe.
class ISiblingCoordinator : public virtual ICoordinator, public virtual IService {
public:
    virtual const std::string& getCoordinatorName() const = 0;
    virtual bool hasQuit() = 0;
    virtual bool isLaunching() const = 0;
    virtual bool isRunning() = 0;
    virtual bool launchIfNotRunning() = 0;
    virtual bool ping() = 0;
    virtual bool relayOutgoingMessage(ConstIObjectPtr messageObj) = 0;
    virtual bool removeFromPipeFolder() = 0;
    virtual bool requestStop() = 0;
    virtual bool terminate() = 0;
};

// The states of a proxy's send machine.
enum class SiblingState : int32_t {
    IDLE = 0,                    // nothing under way
    SENDING = 1,                 // the oldest message is in the write pipe, not yet drained
    LAUNCHED = 2,                // waiting for the sibling's pipe after a launch
    RUNNING = 3,                 // the sibling runs and has its pipe: messages are written
    INACTIVE = 4,                // unreachable: queued messages are dropped
    INACTIVE_KEEP_MESSAGES = 5,  // unreachable: messages wait until the drop time
};

// The proxy of one sibling coordinator process: a child service of this process's coordinator
// that queues the messages routed to the sibling and, one step per main-task cycle, writes them
// one at a time into the sibling's pipe, launching the sibling first when that is allowed. One
// proxy per sibling name; the registry holds them weakly.
class SiblingCoordinator : public virtual ISiblingCoordinator, public virtual Service_abstract {
public:
    static const std::string TYPENAME;
    // A sibling is retried this often before it is given up (launches) or relaunched (sends).
    static constexpr int32_t MAX_SEND_RETRIES = 3;
    static constexpr int32_t MAX_LAUNCH_RETRIES = 3;
    // Names become file names (pipe, process-id and session files): keep them within NAME_MAX.
    static constexpr size_t MAX_SIBLING_NAME_LENGTH = 200;

    // --- Creation and lookup ---
    // The proxy of that name, made and attached to the coordinator when there is none; null when
    // the parent is not this process's coordinator or the name is no valid sibling name.
    static IObjectPtr factoryFromParentName(IObjectPtr parentObj, const std::string& name);
    static void deleter(SiblingCoordinator* siblingCoordinator);
    static bool registerDeregisterClass(RegisterDeregister registerDeregister);
    // The registered proxy, scanning for siblings first when the name is unknown; null when none.
    static IObjectPtr getSiblingCoordinator(const std::string& name);
    static IObjectPtr getGatewayCoordinator();
    // Gives up every message still waiting for a sibling, for a process that must end now; the
    // names of those siblings with their counts ("2 for a, 1 for b"), empty when none waited.
    static std::string dropPendingMessagesForTermination();
    // Takes back a message that waits in a proxy's queue and is not being written yet; false when
    // no proxy holds it so.
    static bool withdrawQueuedMessage(ConstIObjectPtr messageObj);
    // Takes back every message waiting for that sibling that is not being written yet; how many.
    static size_t withdrawQueuedMessages(const std::string& name);

    // --- Discovery ---
    // Pipe folder + name.
    static std::string getNamedPipePath(const std::string& name);
    // The id in the sibling's process-id file when that process runs; else 0 (a stale file goes).
    static ProcessId getPublishedProcessId(const std::string& name);
    // Identifier characters and ".", not starting with "." or a digit, at most
    // MAX_SIBLING_NAME_LENGTH long: the rule for every coordinator name that becomes a path.
    static bool isValidSiblingName(const std::string& siblingName);
    // Makes sure a proxy of that name exists (nothing for this coordinator's own name).
    static bool registerSibling(const std::string& siblingName);
    static bool scanForActiveSiblings();
    static bool scanForConfigSiblings();
    static bool scanForNamedPipeSiblings();
    static bool scanForSiblings();
    static bool isRunning(const std::string& name);
    static bool hasQuit(const std::string& name);
    // Forgets the scan times and the cached pipe folder, so that the next scans run at once.
    static void resetScanTimes();
    // The names of the proxies kept, most recently used first (the coordinator's instrumentation).
    static StringList getRecentSiblingNames();

    explicit SiblingCoordinator(const std::string& coordinatorName);
    ~SiblingCoordinator() override;

    // --- ICoordinator ---
    const std::string& getNamedPipePath() const override;
    // The service step (events, children), then one step of the send machine.
    void timeslice_yielding(const TaskPtr& task, bool& retVal) override;

    // --- ISiblingCoordinator ---
    const std::string& getCoordinatorName() const override { return fCoordinatorName; }
    bool hasQuit() override;
    bool isLaunching() const override;
    bool isRunning() override;
    // Launches the sibling when it neither runs nor is being launched and this coordinator may
    // launch it; true when it runs, is launching, was started now, or (outside the main
    // coordinator) is another coordinator's business.
    bool launchIfNotRunning() override;
    bool ping() override;
    bool relayOutgoingMessage(ConstIObjectPtr messageObj) override;
    bool removeFromPipeFolder() override { return false; }
    bool requestStop() override { return false; }
    bool terminate() override;

    // --- Own ---
    // Removes the sibling's pipe file, unless its process-id file names a live process.
    virtual bool deleteNamedPipe();
    virtual bool resetNamedPipeTimeout();
    virtual bool isPipeCreationTimedOut() const;
    const std::string& getName() const override { return fCoordinatorName; }
    const std::string& getServiceName() const override;
    virtual const StringList& getLaunchArgs();
    bool isIdle() const override;
    // Idle, or keeping messages for a sibling that does not run (INACTIVE_KEEP_MESSAGES): then
    // only the sibling's own start or the messages' drop time moves it on.
    bool isWaitingForTheSibling() const;
    // Keeping messages for a sibling that has launch arguments (it may still be started).
    bool isKeepingMessagesForALaunchableSibling();
    virtual bool relayIncomingMessage(ConstIObjectPtr messageObj);
    const std::string& typeName() const override { return TYPENAME; }

    // For the coordinator's tests and its instrumentation.
    SiblingState getSiblingState() const { return fSiblingState; }
    size_t getMessageQueueSize() const { return fMessageQueue.size(); }
    // As many messages wait as may (maxQueuedMessages): the next one is dropped.
    bool isMessageQueueFull() const;
    int32_t getLaunchRetries() const { return fLaunchRetries; }
    int32_t getSendRetries() const { return fSendRetries; }
    static const char* getSiblingStateName(SiblingState siblingState);

private:
    // isRunning, or true without asking when it was found running less than
    // LIVENESS_CHECK_INTERVAL ago.
    bool isStillRunning();
    // One step of the send machine.
    bool stepSendMachine(bool retVal);
    // The steps of the machine by state.
    bool handleSending();
    bool handleIdleOrLaunched();
    // The launched sibling ended having said why, and no coordinator of its name lives: it is
    // started again, and when the start fails with the same words again, the requests waiting
    // for it fail with them ("cannot start the main coordinator: ...") and the queue is emptied;
    // true when either was done.
    bool failRequestsOfFailedStart();
    // The common tail of RUNNING, INACTIVE and INACTIVE_KEEP_MESSAGES: write the oldest message.
    bool handleRunningTail(bool hadMessage, const std::shared_ptr<const IMessage>& message);
    bool switchToInactiveKeepMessages();
    // One more failed attempt to hand the oldest message over; past the limit it is given up.
    void countFailedSend();
    // The oldest message left SENDING: sent when the pipe took it whole (whatever became of the
    // pipe since), else a failed attempt.
    void finishSending();
    void releaseWritePipe();
    void eraseOldestMessage();
    void dropAllMessages();
    void noteState();
    // A note that ends in "named pipe path = %s", with the proxy's pipe path appended.
    void notePath(const std::string& text) const;
    // Marks the proxy as the most recently used one.
    void touchRecent();
    // Past the limit of learnt siblings, the least recently used proxies leave the coordinator
    // (an idle one before one with messages waiting); never the main or the gateway coordinator's
    // nor the one kept.
    static void forgetLeastRecentSiblings(const SiblingCoordinator* kept);

    std::string fCoordinatorName;
    std::vector<ConstIObjectPtr> fMessageQueue;
    SiblingState fSiblingState = SiblingState::IDLE;
    int32_t fLastLoggedSiblingState = 6;
    int32_t fdNamedPipe = 0;
    // While SENDING: the pipe the oldest message was written to (held: a pipe that closes leaves
    // the registry) and its number among the strings written there.
    std::shared_ptr<WritePipe> fSendingPipe;
    uint64_t fSendingNumber = 0;
    mutable std::string fNamedPipePath;
    ProcessId fProcessId = 0;
    // Until then (real clock) a sibling found running counts as running without asking again.
    std::chrono::steady_clock::time_point fRunningUntil{};
    bool fIsLaunching = false;
    // The process this proxy started, until the sibling is found running: while it lives it is
    // not started again.
    ProcessId fLaunchedProcessId = 0;
    // What the last start that failed said, while no start has gone well since.
    std::string fFailedStartWords;
    int32_t fLaunchRetries = 0;
    int32_t fSendRetries = 0;
    Task::TimePoint fMessageDropTime{};
    Task::TimePoint fPipeCreationTime{};
    StringList fLaunchArgs;
    bool fIsLaunchArgsValid = false;
    bool fHasQuit = true;
    ProcessId fHasQuitProcessId = 0;
    // The proxy's place in fRecentSiblings; valid while fIsInRecentSiblings.
    std::list<SiblingCoordinator*>::iterator fRecentPosition;
    bool fIsInRecentSiblings = false;
    // Left the registry and the tree past the limit of learnt siblings.
    bool fIsForgotten = false;

    static std::unordered_map<std::string, std::weak_ptr<SiblingCoordinator>> fRegisteredSiblingCoordinators;
    // The registered proxies, most recently used first.
    static std::list<SiblingCoordinator*> fRecentSiblings;
    // The processes this runtime asked to terminate: its stop waits for them (bounded), so that
    // none outlives the runtime that ended it.
    static std::vector<std::pair<ProcessId, std::string>> fTerminatedSiblings;
    static void waitForTerminatedSiblings();
    static StringList fCachedNamedPipeDirContents;
    static time_t fCachedNamedPipeDirLastModified;
    static Task::TimePoint fNextActiveSiblingsCheckTime;
    static Task::TimePoint fNextConfigSiblingsCheckTime;
    static Task::TimePoint fNextNamedPipeSiblingsCheckTime;
};

} // namespace Vtl

#endif
