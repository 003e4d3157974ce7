#ifndef VTL_INTERNAL_COORDINATOR_H
#define VTL_INTERNAL_COORDINATOR_H

#include <list>
#include <string>
#include <unordered_map>

#include "VtlEvent/VtlEventListener.h"
#include "VtlObject/VtlObject.h"
#include "VtlService/VtlService_abstract.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// The interface of the process's coordinator.
class IInternalCoordinator : public virtual IObject {
};

// The process's coordinator singleton.
class InternalCoordinator : public virtual Service_abstract,
                            public virtual IInternalCoordinator,
                            public virtual EventListener {
public:
    // --- Singleton and lifecycle ---
    static const std::string TYPENAME;

    // The coordinator singleton, made and registered by id on the first call.
    static IObjectPtr factory();
    // Ends the singleton's life: marks the coordinator as shutting down, then ends it as a
    // service (its child tables first).
    static void deleter(InternalCoordinator* internalCoordinator);
    // Drops the singletons of the coordinator, the null data object and the standard services,
    // then the Object class state.
    static void deleteClass();
    static bool isStarted() { return fIsStarted; }
    static bool isShuttingDown() { return fIsShuttingDown; }

    const std::string& typeName() const override { return TYPENAME; }

    // Set by the start-up once the singleton exists; never cleared.
    static bool fIsStarted;
    // Set when the coordinator begins to shut down.
    static bool fIsShuttingDown;

    // --- Folders, session data and node suffix ---
    // The folder of the process-id and session-data files, made on first use.
    static const std::string& getSessionDataFolderPath();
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
    virtual bool isIdle() const;
    // Accepts termination when it is allowed; the main cycle carries it out.
    virtual bool terminate();
    // The coordinator's main cycle, run by the main task for the life of the process; it ends,
    // setting done, only once the coordinator is terminating and idle.
    virtual void timeslice_yielding(const TaskPtr& task, bool& done);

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
    virtual const std::string& getCoordinatorName(GUID upstreamCoordinatorGUID) const;
    virtual const std::string& getHostName(GUID upstreamCoordinatorGUID) const;
    // Both names of the coordinator GUID are known.
    virtual bool isValidUpstreamCoordinatorGUID(GUID upstreamCoordinatorGUID) const;
    // The GUID of the coordinator so named on that host, and the GUID of the last sender seen from
    // it; this coordinator's own GUID for its own name on a local host; null when unknown.
    virtual GUID getUpstreamCoordinatorGUID(const std::string& hostName, const std::string& coordinatorName) const;
    virtual GUID getSenderGUID(const std::string& hostName, const std::string& coordinatorName) const;

    // --- Addresses, URL map and routing ---
    // The object of this process that an address names (walking the service tree by indices, or
    // by the registered GUID), or null.
    virtual ConstIObjectPtr resolveAddress(ConstIObjectPtr addressObj);
    // Learns the coordinator name, host and GUIDs of a sender from another coordinator, so that
    // GUID addresses in replies can be resolved back.
    virtual bool registerSenderAddressObj(ConstIObjectPtr senderAddressObj);
    // The address of a GUID learnt from a sender, or of a service of this coordinator.
    virtual ConstIObjectPtr getAddressFromGUID(GUID guid) const;
    // The coordinator's own address: a LocalResolvedAddress of its GUID, twice.
    virtual IObjectPtr getAddressObj() const;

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
    virtual bool queueMessage(ConstIObjectPtr messageObj);
    // The messages waiting to be routed, oldest first.
    const std::vector<ConstIObjectPtr>& getMessageQueue() const { return fMessageQueue; }
    // Counts one messaging activity, which keeps the event loop's sleep short; true.
    virtual bool reportMessagingActivityInEventLoop();
    static int64_t getEventLoopMessagingActivitiesCount() { return fEventLoopMessagingActivitiesCount; }

private:
    // --- State: singleton and lifecycle ---
    InternalCoordinator() = default;

    static IObjectPtr fSingletonObj;

    // --- State: folders, session data and node suffix ---
    static std::string fSessionDataFolderPath;
    static std::string fVantrelNodeIniSuffix;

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
    // coordinators seen most recently, at most MAX_LEARNT_SENDERS of each.
    static constexpr size_t MAX_LEARNT_SENDERS = 4096;
    class RecentGUIDs {
    public:
        // Marks the GUID as the most recent; the least recent one when that makes one too many
        // (it leaves the list), else null.
        GUID touch(GUID guid);
        void clear();

    private:
        std::list<GUID> fOrder;
        std::unordered_map<GUID, std::list<GUID>::iterator> fPositions;
    };
    RecentGUIDs fRecentSenderGUIDs;
    RecentGUIDs fRecentUpstreamCoordinatorGUIDs;
    void forgetSender(GUID senderGUID);
    void forgetUpstreamCoordinator(GUID upstreamCoordinatorGUID);
    void clearLearntSenders();
    GUID ownOrLearntGUID(const std::unordered_map<std::string, GUID>& guidByHostCoordinatorKey,
                         const std::string& hostName, const std::string& coordinatorName) const;

    // --- State: addresses, URL map and routing ---
    static std::string fDefaultEngine;

    // One step of the walk down the service tree: the child of that name and index.
    static bool resolveIndexStep(ConstIObjectPtr& curObj, const std::string& name, const std::string& indexStr);

    // --- State: services and message queue ---
    std::vector<ConstIObjectPtr> fMessageQueue;
    static int64_t fEventLoopMessagingActivitiesCount;
};

} // namespace Vtl

#endif
