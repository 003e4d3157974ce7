// The coordinator's side of the narrow interfaces that the lower layers declare: it installs them
// when the runtime is loaded, so that they reach the coordinator without knowing it.

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlObject/VtlCoordinatorAccess.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

namespace {

// Holds no state of its own: the methods forward to static members of InternalCoordinator, and the
// two that first fetch the instance return false when they cannot get it.
class CoordinatorRuntimeHost : public IRuntimeHost {
public:
    const std::string& getCoordinatorName() const override { return InternalCoordinator::getCoordinatorName(); }
    const std::string& getSessionDataFolderPath() const override
    {
        return InternalCoordinator::getSessionDataFolderPath();
    }
    const std::string& getVantrelNodeIniSuffix() const override
    {
        return InternalCoordinator::getVantrelNodeIniSuffix();
    }
    TimePoint monotonicNow() const override { return InternalCoordinator::monotonicNow(); }
    OMInt getKillStalledPipeMicroseconds() const override
    {
        return InternalCoordinator::getKillStalledPipeMicroseconds();
    }
    OMInt getSleepStalledPipeMicroseconds() const override
    {
        return InternalCoordinator::getSleepStalledPipeMicroseconds();
    }
    OMInt getSleepWaitForPipeMicroseconds() const override
    {
        return InternalCoordinator::getSleepWaitForPipeMicroseconds();
    }
    const std::string& getLocalHostName() const override { return InternalCoordinator::fCoordinatorHostNameStr; }
    bool isLocalHost(const std::string& hostName) const override { return InternalCoordinator::isLocalHost(hostName); }
    const std::string& getHostAddress(const std::string& hostName) const override
    {
        // An empty result means that the table has no address for the name; HostNameAddress_trait
        // then falls back to the name itself. It also hands the returned reference on to its own
        // callers, so this must not become a reference to a temporary.
        return InternalCoordinator::getHostAddress(hostName);
    }
    bool reportMessagingActivityInEventLoop() override
    {
        bool retVal = false;
        VTL_TRY
            std::shared_ptr<InternalCoordinator> internalCoordinator;
            ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
            // Raises the activity count and sets the time of the last activity to now, which
            // restarts the coordinator's quiet time.
            retVal = internalCoordinator->reportMessagingActivityInEventLoop();
        VTL_CATCH
        return retVal;
    }
    // Returns true for a coordinator that exists already, since factory() hands out the stored
    // singleton. Making one is not starting it: factory() leaves fIsStarted alone, and init() sets
    // it.
    bool makeCoordinator() override { return InternalCoordinator::factory() != nullptr; }
    bool isCoordinatorRunning() override
    {
        bool retVal = false;
        VTL_TRY
            std::shared_ptr<InternalCoordinator> internalCoordinator;
            ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
            // init() sets fIsStarted before it publishes the process id and runs the startup
            // script, so a true result does not mean that start-up has completed. The deleter sets
            // fIsShuttingDown before it clears the queue and the pending tasks.
            retVal = InternalCoordinator::isStarted() && !InternalCoordinator::isShuttingDown();
        VTL_CATCH
        return retVal;
    }
};

// Gives the script layer its scopes, streams, prompts and time settings by forwarding to
// InternalCoordinator, again without state of its own.
class CoordinatorScriptHost : public IScriptHost {
public:
    OMScopePtr scopeFactory(const OMScopePtr& parent, ScopeRelationType relation) override
    {
        // With a null parent the new scope hangs under the coordinator's scope, and the relation
        // passed in is replaced by SCOPE_RELATION_READ. A factory set through setScopeFactory
        // takes the place of OMScope::factory.
        return InternalCoordinator::scopeFactory(parent, relation);
    }
    // Same as a null parent above, so the scope gets the read relation and not
    // SCOPE_RELATION_NONE.
    OMScopePtr scopeFactory() override { return InternalCoordinator::scopeFactory(); }
    bool isScopeFactoryPlain() override { return InternalCoordinator::isScopeFactoryPlain(); }
    bool isScopeFactoryDeferrable() override { return InternalCoordinator::isScopeFactoryDeferrable(); }
    InputStreamPtr inputStreamFactory() override { return InternalCoordinator::inputStreamFactory(); }
    OutputStreamPtr outputStreamFactory() override { return InternalCoordinator::outputStreamFactory(); }
    bool canPrompt() override { return InternalCoordinator::canPrompt(); }
    const std::string& getPrompt(uint64_t level) override { return InternalCoordinator::getPrompt(level); }
    bool getReadStdIn() override { return InternalCoordinator::getReadStdIn(); }
    bool getIsInteractive() override { return InternalCoordinator::getIsInteractive(); }
    const std::string& getScriptFilePath() override { return InternalCoordinator::getScriptFilePath(); }
    bool isTerminating() override { return InternalCoordinator::isTerminating(); }
    OMInt getDefaultTimeoutMicroseconds() override { return InternalCoordinator::getDefaultTimeoutMicroseconds(); }
    OMInt getInternalCoordinatorTimesliceMicroseconds() override
    {
        return InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds();
    }
    // The setting starts at 9000, just under the timeslice's 10000: 9 ms of sleep against a slice
    // of 10 ms.
    OMInt getEventLoopSleepMicroseconds() override { return InternalCoordinator::getEventLoopSleepMicroseconds(); }
    std::string getCoordinatorKey(const ConstIObjectPtr& addressObj) override
    {
        return InternalCoordinator::getCoordinatorKey(addressObj);
    }
    void retireRemoteRequestOnCompletion(OMInt clientSequenceNr, const Task* task) override
    {
        InternalCoordinator::retireRemoteRequestOnCompletion(clientSequenceNr, task);
    }
};

// At load time, so that the lower layers see the coordinator before anyone makes it.
const bool fAreCoordinatorHostsInstalled = InternalCoordinator::installLowerLayerHosts();

} // namespace

// Runs at load time and again from init(). The function-local statics are built on the first call
// only, so a repeated call installs the same two objects.
bool InternalCoordinator::installLowerLayerHosts()
{
    // Never deleted: the lower layers may still ask while the process exits.
    static CoordinatorRuntimeHost* fRuntimeHost = new CoordinatorRuntimeHost();
    static CoordinatorScriptHost* fScriptHost = new CoordinatorScriptHost();
    IRuntimeHost::install(fRuntimeHost);
    IScriptHost::install(fScriptHost);
    // Passes the function and does not call it, so installing makes no coordinator; the first call
    // of factory() does, and later calls return the stored one.
    CoordinatorAccess::install(&InternalCoordinator::factory);
    return true;
}

} // namespace Vtl
