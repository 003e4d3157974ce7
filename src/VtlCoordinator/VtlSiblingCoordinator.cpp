/*
 * Carries messages from this process to other coordinators over named pipes, with one proxy object
 * for each coordinator name. Proxies come from the factory, from the configuration or from names
 * in the pipe folder; a static registry finds them by name and a recency list bounds their number.
 * Relaying a message only queues it: each time slice steps a state machine that looks for the
 * sibling, starts it if needed, opens its pipe, writes the oldest message and erases it once the
 * pipe reports it taken. Whether a sibling lives is read from its published process-id file, and
 * the launch, quit and send states all build on that answer.
 */
#include "VtlCoordinator/VtlSiblingCoordinator.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlData_abstract.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlObject/VtlCoordinatorAccess.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlPipes.h"

namespace Vtl {

const std::string SiblingCoordinator::TYPENAME = "SiblingCoordinator";

// Finds a proxy by name without owning it. An entry can outlive its object, so a lookup has to
// lock the pointer and may get null.
std::unordered_map<std::string, std::weak_ptr<SiblingCoordinator>> SiblingCoordinator::fRegisteredSiblingCoordinators = [] {
    std::unordered_map<std::string, std::weak_ptr<SiblingCoordinator>> registry;
    registry.max_load_factor(1.0);
    return registry;
}();
// Raw pointers, most recently used first. A proxy must leave this list before it is destroyed; the
// deleter and forgetLeastRecentSiblings both see to that.
std::list<SiblingCoordinator*> SiblingCoordinator::fRecentSiblings;
// Process id and name of siblings that terminate() has asked to end, kept so that deregistration
// can wait for them.
std::vector<std::pair<ProcessId, std::string>> SiblingCoordinator::fTerminatedSiblings;
StringList SiblingCoordinator::fCachedNamedPipeDirContents;
// The folder is listed again only when its modification time differs from this value, so setting
// it back to zero leads to a new listing.
time_t SiblingCoordinator::fCachedNamedPipeDirLastModified = 0;
// A default time point is the epoch of the clock, so the first call of each scan finds its check
// due.
Task::TimePoint SiblingCoordinator::fNextActiveSiblingsCheckTime{};
Task::TimePoint SiblingCoordinator::fNextConfigSiblingsCheckTime{};
Task::TimePoint SiblingCoordinator::fNextNamedPipeSiblingsCheckTime{};

namespace {

// These two names are exempt from the limit on proxies. The main coordinator is also the only
// sibling that the other coordinators may launch themselves.
const std::string MAIN_COORDINATOR_NAME = "net.vantrel.coordinator.main";
const std::string GATEWAY_COORDINATOR_NAME = "net.vantrel.coordinator.gateway";

// A proxy holds at most this many messages: a sibling that cannot be reached keeps its messages
// for minutes, and the peers that send them decide how many there are.

bool isNoteLevel() { return getLogLevel() >= Logger::LOG_LEVEL_NOTE; }

// Deadlines made here must be compared with monotonicNow() as well; a reading of the wall clock
// would jump whenever the system time is set.
Task::TimePoint afterMicroseconds(OMInt microseconds)
{
    return InternalCoordinator::monotonicNow() + std::chrono::microseconds(microseconds);
}

// A name that came from outside, printable in one log line.
std::string printableName(const std::string& name)
{
    // Cutting comes before escaping, so the limit counts raw characters: a name of 300 becomes its
    // first 256 plus three dots, 259 in all, and only then is escaped.
    return Utils::escapeSerializer(name.size() > 256 ? name.substr(0, 256) + "..." : name);
}

// The sibling's process-id file is a living coordinator's: its pipe is that coordinator's.
// The name must be a single file name (a valid sibling name or a pipe-folder entry).
bool isPublishedByLiveProcess(const std::string& name)
{
    return InternalCoordinator::readLivePublishedProcessId(name) != 0;
}

} // namespace

// ---- Creation and lookup ----------------------------------------------------------------------

SiblingCoordinator::SiblingCoordinator(const std::string& coordinatorName) : fCoordinatorName(coordinatorName) {}

// Nothing is cleaned up here. Leaving the static tables is the work of deleter(), which the shared
// pointer runs in place of a plain delete.
SiblingCoordinator::~SiblingCoordinator() {}

// Gives the proxy for a name and makes it on first use. A known proxy only moves to the front of
// the recency list; a new one is registered by object id and by name, attached to the internal
// coordinator and then counted against the limit. The result is set last, so a refused name or a
// failed step gives null. The parent has to be the internal coordinator itself.
IObjectPtr SiblingCoordinator::factoryFromParentName(IObjectPtr parentObj, const std::string& name)
{
    IObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        SANITY_CHECK(parentObj == internalCoordinator);
        // The name becomes the path of a pipe and of a process-id file.
        if (!isValidSiblingName(name)) {
            LOG_WARNING(Utils::stringWithFormat("refusing sibling coordinator name %s", printableName(name).c_str()));
            break;
        }
        auto found = fRegisteredSiblingCoordinators.find(name);
        if (found != fRegisteredSiblingCoordinators.end()) {
            std::shared_ptr<SiblingCoordinator> existing = found->second.lock();
            if (existing) {
                existing->touchRecent();
            }
            retVal = existing;
            break;
        }
        if (isNoteLevel()) {
            LOG_NOTE(Utils::stringWithFormat("new sibling coordinator %s", name.c_str()));
        }
        // The custom deleter is bound at creation because the static tables have to be corrected
        // before the object goes.
        std::shared_ptr<SiblingCoordinator> coordinator(new SiblingCoordinator(name), SiblingCoordinator::deleter);
        SANITY_CHECK(Object::registerObjectID(coordinator));
        // The registry entry is weak, so until the proxy is attached to its parent this function's
        // local pointer is what keeps it alive.
        fRegisteredSiblingCoordinators[name] = coordinator;
        SANITY_CHECK(coordinator->attachToParent(parentObj));
        // The new proxy must be in the recency list before the limit is applied below, or the list
        // would be one short of the real number.
        coordinator->touchRecent();
        if (InternalCoordinator::isMainCoordinator()) {
            // A stale pipe goes, so that the sibling makes a new one; a live sibling keeps its own.
            coordinator->deleteNamedPipe();
        }
        // Every name a peer sends from or to makes a proxy: only so many are kept.
        forgetLeastRecentSiblings(coordinator.get());
        retVal = coordinator;
    VTL_CATCH
    return retVal;
}

// Runs when the last shared pointer lets go. It first takes the raw pointer out of the recency
// list, which would otherwise dangle, then removes the registry entry and hands the object to the
// base class.
void SiblingCoordinator::deleter(SiblingCoordinator* siblingCoordinator)
{
    VTL_TRY
        SANITY_CHECK(siblingCoordinator);
        if (siblingCoordinator->fIsInRecentSiblings) {
            fRecentSiblings.erase(siblingCoordinator->fRecentPosition);
            siblingCoordinator->fIsInRecentSiblings = false;
        }
        auto found = fRegisteredSiblingCoordinators.find(siblingCoordinator->fCoordinatorName);
        if (found == fRegisteredSiblingCoordinators.end()) {
            // A forgotten proxy was taken out of the registry by forgetLeastRecentSiblings, so for
            // it a missing entry is expected and no error.
            if (!siblingCoordinator->fIsForgotten) {
                LOG_ERROR("destroying unregistered SiblingCoordinator");
            }
        } else {
            // The entry may already name a newer proxy of the same name.
            std::shared_ptr<SiblingCoordinator> registered = found->second.lock();
            // While this runs, the weak pointer to the dying object has already expired, so an
            // expired entry is taken as its own. An entry that can still be locked to another
            // object belongs to a newer proxy and stays.
            if (!registered || registered.get() == siblingCoordinator) {
                fRegisteredSiblingCoordinators.erase(found);
            }
        }
        Service_abstract::deleter(siblingCoordinator);
    VTL_CATCH
}

// Puts this proxy at the front of the recency list, whether or not it was in it, and so makes it
// the last candidate for being forgotten.
void SiblingCoordinator::touchRecent()
{
    if (fIsInRecentSiblings) {
        // splice relinks the existing node: nothing is allocated, and the positions stored by the
        // other proxies stay valid.
        fRecentSiblings.splice(fRecentSiblings.begin(), fRecentSiblings, fRecentPosition);
    } else {
        fRecentSiblings.push_front(this);
        fIsInRecentSiblings = true;
    }
    // After either branch the first element is this proxy, so the stored position is right for a
    // later erase.
    fRecentPosition = fRecentSiblings.begin();
}

// Drops proxies until the list is within the limit: the least recently used idle one, or the least
// recently used busy one if none is idle. The given proxy, the main coordinator and the gateway
// are passed over. With a limit of 3 and, newest first, D (kept), C busy, B idle and A busy, the
// search from the back notes A as the busy choice, reaches idle B and forgets B, which leaves 3.
void SiblingCoordinator::forgetLeastRecentSiblings(const SiblingCoordinator* kept)
{
    VTL_TRY
        const size_t limit = static_cast<size_t>(Limits::get(Limit::MAX_LEARNT_SIBLINGS));
        while (fRecentSiblings.size() > limit) {
            SiblingCoordinator* victim = nullptr;
            SiblingCoordinator* busyVictim = nullptr;
            // Walks from the least recent end and stops at the first idle proxy; a busy one is
            // only remembered in case no idle one turns up.
            for (auto iter = fRecentSiblings.rbegin(); iter != fRecentSiblings.rend() && !victim; ++iter) {
                SiblingCoordinator* candidate = *iter;
                if (candidate == kept || candidate->fCoordinatorName == MAIN_COORDINATOR_NAME ||
                    candidate->fCoordinatorName == GATEWAY_COORDINATOR_NAME) {
                    continue;
                }
                const bool isBusy = !candidate->fMessageQueue.empty() || candidate->fIsLaunching ||
                                    candidate->fSiblingState == SiblingState::SENDING;
                if (!isBusy) {
                    victim = candidate;
                } else if (!busyVictim) {
                    busyVictim = candidate;
                }
            }
            if (!victim) {
                victim = busyVictim;
            }
            // All that remain are exempt. The list then stays above the limit, as another round
            // would find no candidate either.
            if (!victim) {
                break;
            }
            if (!victim->fMessageQueue.empty()) {
                LOG_WARNING(Utils::stringWithFormat("%s: forgetting sibling %s drops %zu messages",
                                                    Limits::exceededText(Limit::MAX_LEARNT_SIBLINGS).c_str(),
                                                    victim->fCoordinatorName.c_str(), victim->fMessageQueue.size()));
            } else if (isNoteLevel()) {
                LOG_NOTE(Utils::stringWithFormat("forgetting sibling %s", victim->fCoordinatorName.c_str()));
            }
            // Held until it has left every table: the coordinator may have been its last owner.
            std::shared_ptr<SiblingCoordinator> held =
                std::dynamic_pointer_cast<SiblingCoordinator>(victim->shared_from_this());
            // The position is erased and the flag lowered together; with the flag still up, the
            // deleter would erase the same position a second time.
            fRecentSiblings.erase(victim->fRecentPosition);
            victim->fIsInRecentSiblings = false;
            // Tells the deleter that the missing registry entry is intended.
            victim->fIsForgotten = true;
            auto registered = fRegisteredSiblingCoordinators.find(victim->fCoordinatorName);
            // Compares the object and not just the name, so that an entry for another proxy of the
            // same name is left in place.
            if (registered != fRegisteredSiblingCoordinators.end() && registered->second.lock().get() == victim) {
                fRegisteredSiblingCoordinators.erase(registered);
            }
            victim->fMessageQueue.clear();
            victim->releaseWritePipe();
            victim->detachFromParent();
        }
    VTL_CATCH
}

// The names come in the order of the list, most recently used first.
StringList SiblingCoordinator::getRecentSiblingNames()
{
    StringList retVal;
    for (const SiblingCoordinator* sibling : fRecentSiblings) {
        retVal.push_back(sibling->fCoordinatorName);
    }
    return retVal;
}

bool SiblingCoordinator::registerDeregisterClass(RegisterDeregister registerDeregister)
{
    bool retVal = false;
    VTL_TRY
        if (registerDeregister == RegisterDeregister::REGISTER) {
            SANITY_CHECK(Object::registerByNameFactory( TYPENAME, SiblingCoordinator::factoryFromParentName));
        } else if (registerDeregister == RegisterDeregister::DEREGISTER) {
            // Siblings told to end get their bounded wait before the factory is deregistered.
            waitForTerminatedSiblings();
            SANITY_CHECK(Object::deregisterByNameFactory(TYPENAME));
        } else {
            LOG_ERROR("no registerDeregister");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Polls every 5 milliseconds until the siblings that were told to end have gone. One deadline
// covers the whole list: if the first sibling uses it up, the second gets one look and no wait.
void SiblingCoordinator::waitForTerminatedSiblings()
{
    VTL_TRY
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::microseconds(InternalCoordinator::getQuitReflectorEventLoopForTestsMicroseconds());
        for (const auto& [processId, name] : fTerminatedSiblings) {
            while (Process::isRunning(processId, name) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Emptied even if the deadline passed with a process still running, so a later call does
        // not wait for the same ones again.
        fTerminatedSiblings.clear();
    VTL_CATCH
}

// Looks a name up and scans for siblings only if the registry has no entry for it. The result is
// null when the name is still unknown after the scan or when its proxy has gone.
IObjectPtr SiblingCoordinator::getSiblingCoordinator(const std::string& name)
{
    IObjectPtr retVal;
    VTL_TRY
        if (fRegisteredSiblingCoordinators.find(name) == fRegisteredSiblingCoordinators.end()) {
            if (isNoteLevel()) {
                LOG_NOTE("scanning for siblings");
            }
            // Each scan does its work only when its own check time has come, so repeated questions
            // about a missing name stay cheap. The price is that a new sibling may be found only
            // after the interval.
            scanForSiblings();
        }
        // Looked up afresh, because the scan rebuilds the map and would have made an earlier
        // iterator invalid.
        auto found = fRegisteredSiblingCoordinators.find(name);
        if (found != fRegisteredSiblingCoordinators.end()) {
            retVal = found->second.lock();
            break;
        }
        if (isNoteLevel()) {
            LOG_NOTE(Utils::stringWithFormat("cannot find sibling %s", printableName(name).c_str()));
        }
    VTL_CATCH
    return retVal;
}

IObjectPtr SiblingCoordinator::getGatewayCoordinator()
{
    return getSiblingCoordinator(GATEWAY_COORDINATOR_NAME);
}

// ---- Discovery --------------------------------------------------------------------------------

std::string SiblingCoordinator::getNamedPipePath(const std::string& name)
{
    std::string retVal;
    VTL_TRY
        retVal = Dirs::pathInFolder(InternalCoordinator::getPipeFolderPath(), name);
    VTL_CATCH
    return retVal;
}

// Zero stands both for a name that is refused and for a coordinator that is not alive. The name is
// checked first because it becomes part of a file path.
ProcessId SiblingCoordinator::getPublishedProcessId(const std::string& name)
{
    ProcessId retVal = 0;
    VTL_TRY
        if (!isValidSiblingName(name)) {
            LOG_WARNING(Utils::stringWithFormat("no process-id file for the coordinator name %s",
                                                printableName(name).c_str()));
            break;
        }
        // The look deletes the file of a coordinator that has ended.
        retVal = InternalCoordinator::readLivePublishedProcessId(name);
    VTL_CATCH
    return retVal;
}

// Decides which names may become file names. It gives false unless the last test passes, so an
// empty or overlong name and one that isIdentifierName refuses all fail.
bool SiblingCoordinator::isValidSiblingName(const std::string& siblingName)
{
    bool retVal = false;
    VTL_TRY
        VERIFY(! siblingName.empty());
        // The leading dot rules out the folder entries "." and ".." as well as hidden files.
        if (siblingName[0] == '.' || siblingName.size() > MAX_SIBLING_NAME_LENGTH) {
            break;
        }
        retVal = Utils::isIdentifierName(siblingName);
    VTL_CATCH
    return retVal;
}

// True means that the name needs nothing more: it is this process, it has a proxy already, or one
// has just been made. A name that is not valid gives false without a log line, which is left to
// the callers.
bool SiblingCoordinator::registerSibling(const std::string& siblingName)
{
    bool retVal = false;
    VTL_TRY
        if (siblingName == InternalCoordinator::getCoordinatorName()) {
            // This coordinator needs no proxy to itself. The scans must not take its name for a
            // failure, because the main coordinator considers the pipes of failed names for
            // deletion.
            retVal = true;
            break;
        }
        if (!isValidSiblingName(siblingName)) {
            break;
        }
        auto found = fRegisteredSiblingCoordinators.find(siblingName);
        if (found != fRegisteredSiblingCoordinators.end()) {
            std::weak_ptr<SiblingCoordinator> weakPtr = found->second;
            ASSIGN_TYPED(SiblingCoordinator, existingSiblingCoordinator, weakPtr.lock());
            retVal = true;
            break;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        ASSIGN_TYPED(SiblingCoordinator, newSiblingCoordinator, SiblingCoordinator::factoryFromParentName( internalCoordinator, siblingName));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Rebuilds the registry without the entries whose proxies have gone, at most once in each
// interval. Living proxies keep their entries and are not touched.
bool SiblingCoordinator::scanForActiveSiblings()
{
    bool retVal = false;
    VTL_TRY
        Task::TimePoint now = InternalCoordinator::monotonicNow();
        if (now >= fNextActiveSiblingsCheckTime) {
            // A map that was moved from is valid but its contents are unspecified, so it is
            // cleared and given its load factor again before entries go back in.
            auto registered = std::move(fRegisteredSiblingCoordinators);
            fRegisteredSiblingCoordinators.clear();
            fRegisteredSiblingCoordinators.max_load_factor(1.0);
            for (auto& [name, weakPtr] : registered) {
                if (!weakPtr.expired()) {
                    fRegisteredSiblingCoordinators.emplace(name, weakPtr);
                } else if (isNoteLevel()) {
                    LOG_NOTE(Utils::stringWithFormat("discarding %s", name.c_str()));
                }
            }
            fNextActiveSiblingsCheckTime = afterMicroseconds(InternalCoordinator::getScanActiveSiblingsIntervalMicroseconds());
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The main coordinator registers the siblings named in the configuration; every other coordinator
// registers only the main one. A name that fails is logged and does not stop the rest.
bool SiblingCoordinator::scanForConfigSiblings()
{
    bool retVal = false;
    VTL_TRY
        if (InternalCoordinator::monotonicNow() < fNextConfigSiblingsCheckTime) {
            retVal = true;
            break;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        if (!InternalCoordinator::isMainCoordinator()) {
            // Every other coordinator talks to the others through the main coordinator.
            if (!registerSibling(MAIN_COORDINATOR_NAME) && getLogLevel() >= Logger::LOG_LEVEL_WARNING) {
                LOG_WARNING(Utils::stringWithFormat("failed to register sibling %s", MAIN_COORDINATOR_NAME.c_str()));
            }
        } else {
            for (const std::string& siblingName : internalCoordinator->getSiblingsFromConfig()) {
                if (!registerSibling(siblingName) && getLogLevel() >= Logger::LOG_LEVEL_WARNING) {
                    LOG_WARNING(Utils::stringWithFormat("failed to register sibling %s",
                                                        printableName(siblingName).c_str()));
                }
            }
        }
        // Moved on even when names failed, so that a bad configuration entry is reported once in
        // an interval and not at every lookup.
        fNextConfigSiblingsCheckTime = afterMicroseconds(InternalCoordinator::getScanConfigSiblingsIntervalMicroseconds());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Makes a proxy for each valid name in the pipe folder. The listing is cached, but its names are
// registered again at every due scan, so a proxy that was forgotten comes back while its pipe is
// still listed.
bool SiblingCoordinator::scanForNamedPipeSiblings()
{
    bool retVal = false;
    VTL_TRY
        if (InternalCoordinator::monotonicNow() < fNextNamedPipeSiblingsCheckTime) {
            retVal = true;
            break;
        }
        const std::string& pipeFolderPath = InternalCoordinator::getPipeFolderPath();
        time_t lastModified = Dirs::getFileLastModified(pipeFolderPath);
        // The time is compared for being different and not for being later, so a folder time that
        // was set back also causes a new listing.
        if (lastModified != fCachedNamedPipeDirLastModified) {
            fCachedNamedPipeDirLastModified = lastModified;
            fCachedNamedPipeDirContents = Dirs::scanDir(pipeFolderPath);
        }
        for (const std::string& name : fCachedNamedPipeDirContents) {
            if (registerSibling(name)) {
                continue;
            }
            if (getLogLevel() >= Logger::LOG_LEVEL_WARNING) {
                LOG_WARNING(Utils::stringWithFormat("failed to register sibling %s", printableName(name).c_str()));
            }
            // An entry of the folder is a single file name, so its process-id file lies in the
            // session folder; a pipe that a live process publishes is that process's.
            if (InternalCoordinator::isMainCoordinator() && !isPublishedByLiveProcess(name)) {
                // Reached only in the main coordinator, for an entry that could not be registered
                // and that no living process publishes.
                Pipes::deleteNamedPipe(pipeFolderPath + name, TrailingPathCharHandling::Check);
            }
        }
        fNextNamedPipeSiblingsCheckTime =
            afterMicroseconds(InternalCoordinator::getScanNamedPipeSiblingsIntervalMicroseconds());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The order matters: expired entries go first, so that the two scans after it can make a new proxy
// for a name whose old one has gone.
bool SiblingCoordinator::scanForSiblings()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(scanForActiveSiblings());
        SANITY_CHECK(scanForNamedPipeSiblings());
        SANITY_CHECK(scanForConfigSiblings());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Makes all three scans due at once and drops the cached listing, so that the next lookup sees the
// present folder and configuration.
void SiblingCoordinator::resetScanTimes()
{
    fNextActiveSiblingsCheckTime = Task::TimePoint{};
    fNextConfigSiblingsCheckTime = Task::TimePoint{};
    fNextNamedPipeSiblingsCheckTime = Task::TimePoint{};
    fCachedNamedPipeDirLastModified = 0;
    fCachedNamedPipeDirContents.clear();
}

// Asks the proxy first and then the process-id file. The second look also covers a sibling that
// was replaced: if the proxy knows process 100 and the file now says 200, the proxy answers no and
// forgets 100, while the file still gives true.
bool SiblingCoordinator::isRunning(const std::string& name)
{
    bool retVal = false;
    VTL_TRY
        if (name == InternalCoordinator::getCoordinatorName()) {
            retVal = true;
            break;
        }
        std::shared_ptr<SiblingCoordinator> siblingCoordinator =
            std::dynamic_pointer_cast<SiblingCoordinator>(getSiblingCoordinator(name));
        if (siblingCoordinator && siblingCoordinator->isRunning()) {
            retVal = true;
            break;
        }
        retVal = getPublishedProcessId(name) != 0;
    VTL_CATCH
    return retVal;
}

// Unlike isRunning, this looks only in the registry and starts no scan. A name without a living
// proxy counts as having quit, and the own name never does.
bool SiblingCoordinator::hasQuit(const std::string& name)
{
    bool retVal = false;
    VTL_TRY
        if (name == InternalCoordinator::getCoordinatorName()) {
            break;
        }
        auto found = fRegisteredSiblingCoordinators.find(name);
        std::shared_ptr<SiblingCoordinator> siblingCoordinator =
            found == fRegisteredSiblingCoordinators.end() ? nullptr : found->second.lock();
        retVal = !siblingCoordinator || siblingCoordinator->hasQuit();
    VTL_CATCH
    return retVal;
}

// ---- Messages ---------------------------------------------------------------------------------

bool SiblingCoordinator::relayOutgoingMessage(ConstIObjectPtr messageObj)
{
    // Success means queued, not delivered: the send machine writes the message in a later time
    // slice. False is returned when the queue is full, and the message is then not kept.
    bool retVal = false;
    VTL_TRY
        if (isNoteLevel()) {
            notePath("Relaying outgoing message");
        }
        // Use counts from the attempt, so even a message that is refused below keeps this proxy
        // from being forgotten early.
        touchRecent();
        // The coordinator looks first and tells whoever waits for the message; this holds the
        // bound for every other caller.
        if (isMessageQueueFull()) {
            LOG_ERROR(Utils::stringWithFormat("too many messages waiting for sibling %s (%zu): message dropped",
                                              fCoordinatorName.c_str(), fMessageQueue.size()));
            break;
        }
        // Messages are added at the back and sent from the front, which keeps their order for this
        // sibling.
        fMessageQueue.push_back(messageObj);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The limit is the largest number held: with a limit of 3, a queue of 2 still takes one more and a
// queue of 3 is full.
bool SiblingCoordinator::isMessageQueueFull() const
{
    return fMessageQueue.size() >= static_cast<uint64_t>(Limits::get(Limit::MAX_QUEUED_MESSAGES));
}

// Despite its name this only checks the address and passes nothing on. The receiver is resolved
// first, and it must name this coordinator and a host that is local; otherwise the result stays
// false.
bool SiblingCoordinator::relayIncomingMessage(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        ASSIGN_CONST_TYPED(IAddress, receiverAddress, message->getReceiverAddressObj());
        ASSIGN_CONST_TYPED(IAddress, canonicalReceiverAddress, receiverAddress->resolved());
        // Not every kind of address carries a coordinator name, so this cast may give null and the
        // line below has to allow for it.
        std::shared_ptr<const ICoordinatorNameAddress> coordinatorNameAddress =
            std::dynamic_pointer_cast<const ICoordinatorNameAddress>(canonicalReceiverAddress);
        const std::string destinationCoordinator =
            coordinatorNameAddress ? coordinatorNameAddress->getCoordinatorName() : Utils::EMPTY_STR;
        SANITY_CHECK(destinationCoordinator == InternalCoordinator::getCoordinatorName());
        ASSIGN_CONST_TYPED(IHostNameAddress, hostNameAddress, canonicalReceiverAddress);
        SANITY_CHECK(InternalCoordinator::isLocalHost(hostNameAddress->getHostName()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Goes through the internal coordinator's queue and not straight into this proxy's own. True says
// that the ping was queued, not that the sibling has answered.
bool SiblingCoordinator::ping()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IService, selfService, shared_from_this());
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        ASSIGN_CONST_TYPED(IAddress, receiverAddress, LocalUnresolvedAddress::factoryFromCoordinatorNameIndices( fCoordinatorName, "net.vantrel.service.ping"));
        ASSIGN_CONST_TYPED(IMessage, message, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( selfService, receiverAddress, OpCode::PING, Utils::EMPTY_STR));
        SANITY_CHECK(internalCoordinator->queueMessage(message));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Queues a terminate message and notes what hasQuit() must wait for. A running sibling is followed
// by its process id; for one still starting, the id is picked up later; one that is neither has
// nothing to end, and no message is sent.
bool SiblingCoordinator::terminate()
{
    bool retVal = false;
    VTL_TRY
        if (isRunning()) {
            fHasQuit = false;
            if (!fIsLaunching) {
                // The id is noted now because isRunning() sets fProcessId to zero as soon as the
                // sibling has gone.
                fHasQuitProcessId = fProcessId;
                fTerminatedSiblings.emplace_back(fProcessId, fCoordinatorName);
            }
        } else if (fIsLaunching) {
            // No process id is known yet. hasQuit() takes it from the process-id file once the
            // starting sibling has written it.
            fHasQuit = false;
        } else {
            fHasQuit = true;
            retVal = true;
            break;
        }
        ASSIGN_TYPED(IService, selfService, shared_from_this());
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        ASSIGN_CONST_TYPED(IAddress, receiverAddress, LocalUnresolvedAddress::factoryFromCoordinatorNameIndices( fCoordinatorName, Utils::EMPTY_STR));
        ASSIGN_CONST_TYPED(IMessage, message, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( selfService, receiverAddress, OpCode::TERMINATE, Utils::EMPTY_STR));
        SANITY_CHECK(internalCoordinator->queueMessage(message));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ---- Liveness ---------------------------------------------------------------------------------

bool SiblingCoordinator::isLaunching() const
{
    // A launch counts only until a process id is known; from then on isRunning() has the say.
    return fIsLaunching && fProcessId == 0;
}

// Reads the process-id file and brings the proxy's state up to date with it. Success records the
// id, ends the launch and clears what was remembered of failed starts; a file that is missing or
// names another process clears the known id. Asking therefore changes the object.
bool SiblingCoordinator::isRunning()
{
    bool retVal = false;
    VTL_TRY
        const auto realNow = std::chrono::steady_clock::now();
        // The sibling lives while its process-id file is held: a process that got its id since is
        // not taken for it.
        const ProcessId processId = getPublishedProcessId(fCoordinatorName);
        if (fIsLaunching) {
            // Still starting: nothing is changed, so the launch stays under way and the caller
            // goes on waiting.
            if (processId == 0) {
                break;
            }
            // Taken over before the comparison below. If 100 were still known from an earlier run
            // and the new process published 200, the sibling would otherwise be taken for a
            // replaced one.
            fProcessId = processId;
            fIsLaunching = false;
        }
        // Another coordinator under the name: the one known has ended (the next look takes the new one).
        if (processId == 0 || (fProcessId != 0 && processId != fProcessId)) {
            fProcessId = 0;
            break;
        }
        fProcessId = processId;
        // The start has succeeded, so the child's error text and the words of an earlier failed
        // start no longer count. A later failure begins again as the first.
        if (fLaunchedProcessId != 0) {
            Process::forgetLaunchedChildError(fLaunchedProcessId);
        }
        fLaunchedProcessId = 0;
        fFailedStartWords.clear();
        // Counted from the time before the file was read, so a slow look does not lengthen the
        // time its answer is relied on.
        fRunningUntil = realNow + LIVENESS_CHECK_INTERVAL;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool SiblingCoordinator::isStillRunning()
{
    // The send machine asks at every step: a sibling found running is asked again at most every
    // interval, and one that has ended meanwhile fails its next write as well.
    if (!fIsLaunching && fProcessId != 0 && std::chrono::steady_clock::now() < fRunningUntil) {
        return true;
    }
    return isRunning();
}

// Once true the answer stays true until terminate() clears it. Before that, the sibling must have
// given up its process-id file and, if it was launched here, its process must have ended.
bool SiblingCoordinator::hasQuit()
{
    bool retVal = false;
    VTL_TRY
        if (fHasQuit) {
            retVal = true;
            break;
        }
        if (fIsLaunching) {
            ProcessId publishedProcessId = getPublishedProcessId(fCoordinatorName);
            if (publishedProcessId == 0) {
                break;
            }
            // The sibling has come up since the terminate was asked for, so this is the process
            // whose end is awaited.
            fHasQuitProcessId = publishedProcessId;
            fIsLaunching = false;
        }
        // The published id is compared with the one noted, so a new coordinator under the same
        // name does not delay the answer.
        if (fHasQuitProcessId != 0 && getPublishedProcessId(fCoordinatorName) == fHasQuitProcessId) {
            break;
        }
        // A coordinator lets go of its process-id file before it has finished ending: one launched
        // here has quit once its process has ended too.
        if (fHasQuitProcessId != 0 && Process::isLaunchedChildRunning(fHasQuitProcessId)) {
            break;
        }
        // With no id noted, both tests above are passed over and the sibling counts as having
        // quit.
        fHasQuitProcessId = 0;
        fHasQuit = true;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// ---- Launching --------------------------------------------------------------------------------

const StringList& SiblingCoordinator::getLaunchArgs()
{
    // Returned by reference when the lookup fails, so it has to outlive the call.
    static const StringList emptyLaunchArgs;
    VTL_TRY
        if (fIsLaunchArgsValid) {
            return fLaunchArgs;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        // Asked of the internal coordinator once and then kept. The separate flag is needed
        // because an empty list is a valid answer, meaning that the sibling cannot be launched.
        fLaunchArgs = internalCoordinator->getLaunchArgs(fCoordinatorName);
        fIsLaunchArgsValid = true;
        return fLaunchArgs;
    VTL_CATCH
    return emptyLaunchArgs;
}

// True tells the caller to wait for the pipe; it does not promise that a process was started here.
// It is also given for a sibling that runs or is starting, and for one that the main coordinator
// has to launch. False means that there are no launch arguments or that no process came of them.
bool SiblingCoordinator::launchIfNotRunning()
{
    bool retVal = false;
    VTL_TRY
        if (isLaunching() || isRunning()) {
            if (isNoteLevel()) {
                LOG_NOTE("already running or launching");
            }
            retVal = true;
            break;
        }
        // The process started last may still be on its way (a sanitized or loaded start can take
        // longer than the wait for its pipe): a second start would race it and remove the
        // process-id file it may just have written. It is waited for while it lives.
        if (fLaunchedProcessId != 0) {
            // Asked of the child itself: a process that got its id after it ended is not it.
            if (Process::isLaunchedChildRunning(fLaunchedProcessId)) {
                if (isNoteLevel()) {
                    notePath(Utils::stringWithFormat("the process launched (%ld) is still starting",
                                                     static_cast<long>(fLaunchedProcessId)));
                }
                // A pipe wait that timed out has cleared this flag; it is set again so that
                // isLaunching() matches the child that is still on its way.
                fIsLaunching = true;
                retVal = true;
                break;
            }
            fLaunchedProcessId = 0;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        const bool isMain = InternalCoordinator::isMainCoordinator();
        if (!isMain && fCoordinatorName != MAIN_COORDINATOR_NAME) {
            if (isNoteLevel()) {
                LOG_NOTE(Utils::stringWithFormat("We're not main coordinator, so cannot launch: %s", fCoordinatorName.c_str()));
            }
            // The main coordinator launches it; wait for its pipe as after a launch.
            retVal = true;
            break;
        }
        // The name was checked when the proxy was made: the file lies in the session folder.
        const std::string pidFilePath =
            Dirs::pathInFolder(InternalCoordinator::getSessionDataFolderPath(), fCoordinatorName + ".pid");
        const StringList& launchArgs = getLaunchArgs();
        if (launchArgs.empty()) {
            if (isNoteLevel()) {
                LOG_NOTE(Utils::stringWithFormat(isMain ? "Cannot launch - no launchArgs: %s"
                                                        : "Cannot launch main coordinator - no launchArgs: %s",
                                                 fCoordinatorName.c_str()));
            }
            break;
        }
        ProcessId processId = Process::launchProcess(launchArgs, pidFilePath);
        // Kept apart from fProcessId, which is set only when the sibling publishes itself. This id
        // serves to ask whether the child still lives and what it said when it failed.
        fLaunchedProcessId = processId;
        fIsLaunching = processId != 0;
        // A start that gave no process is a refusal: the messages then wait for the sibling.
        retVal = fIsLaunching;
    VTL_CATCH
    return retVal;
}

// Starts the wait for the pipe anew, and has to be called at each launch, or the deadline of the
// previous one would end the new wait early. It cannot fail, so the checks around its calls pass.
bool SiblingCoordinator::resetNamedPipeTimeout()
{
    fPipeCreationTime = afterMicroseconds(InternalCoordinator::getMaxWaitPipeReappearMicroseconds());
    return true;
}

bool SiblingCoordinator::isPipeCreationTimedOut() const
{
    return fPipeCreationTime < InternalCoordinator::monotonicNow();
}

// ---- Accessors --------------------------------------------------------------------------------

const std::string& SiblingCoordinator::getNamedPipePath() const
{
    VTL_TRY
        if (fNamedPipePath.empty()) {
            // Worked out at first use and then kept, since nearly every log line here asks for it.
            // If it could not be worked out it stays empty and is tried again.
            fNamedPipePath = getNamedPipePath(fCoordinatorName);
        }
    VTL_CATCH
    return fNamedPipePath;
}

const std::string& SiblingCoordinator::getServiceName() const
{
    static const std::string serviceName = "net.vantrel.service.sibling";
    return serviceName;
}

// A message that waits or is being written makes the proxy busy; only without one does the base
// class decide.
bool SiblingCoordinator::isIdle() const
{
    bool retVal = false;
    VTL_TRY
        if (!fMessageQueue.empty() || fSiblingState == SiblingState::SENDING) {
            break;
        }
        retVal = Service_abstract::isIdle();
    VTL_CATCH
    return retVal;
}

// Tells whether nothing can be done until the sibling itself appears. Kept messages make isIdle()
// false, but in this state they cannot be sent, so the queue is left out of the question.
bool SiblingCoordinator::isWaitingForTheSibling() const
{
    bool retVal = false;
    VTL_TRY
        if (fSiblingState == SiblingState::INACTIVE_KEEP_MESSAGES) {
            retVal = Service_abstract::isIdle();
            break;
        }
        retVal = isIdle();
    VTL_CATCH
    return retVal;
}

// Tells kept messages that a later start could still deliver from those whose sibling has no
// launch arguments.
bool SiblingCoordinator::isKeepingMessagesForALaunchableSibling()
{
    return fSiblingState == SiblingState::INACTIVE_KEEP_MESSAGES && !fMessageQueue.empty() && !getLaunchArgs().empty();
}

// True means that nothing more is to be done, not that the pipe is gone: it is also returned when
// the lock is taken or the sibling lives. The lock comes before the look at the process id, so
// that look and deletion happen under the same lock.
bool SiblingCoordinator::deleteNamedPipe()
{
    bool retVal = false;
    VTL_TRY
        // A live sibling's pipe may hold messages already written: it is left alone, and so is a
        // pipe that a process reads. Called from the loop: a lock that another process holds is
        // not waited for, and the pipe, which nobody reads, is left to whoever takes the name next.
        FolderLock folderLock(InternalCoordinator::getSessionDataFolderPath(), FolderLockWait::None);
        if (folderLock.isHeldByAnother()) {
            retVal = true;
            break;
        }
        if (getPublishedProcessId(fCoordinatorName) != 0) {
            if (isNoteLevel()) {
                notePath("keeping the pipe of a running sibling");
            }
            retVal = true;
            break;
        }
        // Even without a living owner the pipe goes only if no process reads it.
        Pipes::deleteUnreadNamedPipe(getNamedPipePath(), FolderLockWait::None);
        retVal = true;
    VTL_CATCH
    return retVal;
}

const char* SiblingCoordinator::getSiblingStateName(SiblingState siblingState)
{
    // There is no default case, so that a compiler can warn about a new state without a name. A
    // value outside the enumeration gives the empty text below.
    switch (siblingState) {
    case SiblingState::IDLE:
        return "IDLE";
    case SiblingState::SENDING:
        return "SENDING";
    case SiblingState::LAUNCHED:
        return "LAUNCHED";
    case SiblingState::RUNNING:
        return "RUNNING";
    case SiblingState::INACTIVE:
        return "INACTIVE";
    case SiblingState::INACTIVE_KEEP_MESSAGES:
        return "INACTIVE_KEEP_MESSAGES";
    }
    return "";
}

void SiblingCoordinator::notePath(const std::string& text) const
{
    LOG_NOTE(Utils::stringWithFormat("%s, named pipe path = %s", text.c_str(), getNamedPipePath().c_str()));
}

// ---- The send machine -------------------------------------------------------------------------

void SiblingCoordinator::timeslice_yielding(const TaskPtr& task, bool& retVal)
{
    // The function may be left and entered again between steps, so a value that has to survive a
    // yield lives in this frame and not in a plain local.
    struct LocalVariableState : public virtual OMFunctionState {
        bool result = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        // Only the first entry clears the result; a resumed call goes on from where it stopped.
        if (frame.isFresh()) {
            retVal = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START:
                frame.goTo(1);
                break;
            case 1:
                // The proxy's own events and children first.
                Service_abstract::timeslice_yielding(task, frame->result);
                // Names the step to go on with once the base class has finished. If that call
                // yields, the frame comes back to it before the send machine runs.
                frame.returnedFrom(1);
                break;
            case OMFunctionState::finished(1):
                retVal = frame->result;
                // The base class's result goes in and decides whether anything is sent. What the
                // machine returns is not passed on.
                stepSendMachine(retVal);
                frame.done();
                break;
            }
        }
    VTL_CATCH
}

// Writes a state to the log only when it differs from the last one noted, since the machine passes
// here at every time slice.
void SiblingCoordinator::noteState()
{
    if (static_cast<int32_t>(fSiblingState) == fLastLoggedSiblingState) {
        return;
    }
    fLastLoggedSiblingState = static_cast<int32_t>(fSiblingState);
    if (isNoteLevel()) {
        LOG_NOTE(std::string("siblingState::") + getSiblingStateName(fSiblingState));
    }
}

// Calling this on an empty queue does nothing. Erasing at the front moves the remaining messages
// up, so the next one becomes the head.
void SiblingCoordinator::eraseOldestMessage()
{
    if (!fMessageQueue.empty()) {
        fMessageQueue.erase(fMessageQueue.begin());
    }
}

// Empties the queue of every living proxy and returns a text for the log, such as "2 for alpha, 1
// for beta". The text is empty when no message was waiting.
std::string SiblingCoordinator::dropPendingMessagesForTermination()
{
    std::string retVal;
    VTL_TRY
        std::vector<std::string> names;
        for (const auto& [name, weakSibling] : fRegisteredSiblingCoordinators) {
            std::shared_ptr<SiblingCoordinator> sibling = weakSibling.lock();
            if (sibling && !sibling->fMessageQueue.empty()) {
                names.push_back(name);
            }
        }
        // The registry has no fixed order, so the names are sorted to give the same text for the
        // same queues.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::shared_ptr<SiblingCoordinator> sibling = fRegisteredSiblingCoordinators[name].lock();
            retVal += Utils::stringWithFormat("%s%zu for %s", retVal.empty() ? "" : ", ", sibling->fMessageQueue.size(),
                                              name.c_str());
            sibling->fMessageQueue.clear();
            // A message half written stays so: the reader drops a string that was cut.
            sibling->releaseWritePipe();
            // This state starts no launch. A message queued later is dropped by the send machine
            // unless the sibling is found running.
            sibling->fSiblingState = SiblingState::INACTIVE;
        }
    VTL_CATCH
    return retVal;
}

// Takes one message back from whichever proxy holds it. False means that it is in no queue or that
// its writing has begun, so the caller must then expect it to arrive.
bool SiblingCoordinator::withdrawQueuedMessage(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(messageObj);
        for (const auto& [name, weakSibling] : fRegisteredSiblingCoordinators) {
            std::shared_ptr<SiblingCoordinator> sibling = weakSibling.lock();
            if (!sibling) {
                continue;
            }
            std::vector<ConstIObjectPtr>& queue = sibling->fMessageQueue;
            // The oldest message may be half written into the pipe.
            size_t first = sibling->fSiblingState == SiblingState::SENDING ? 1 : 0;
            for (size_t idx = first; idx < queue.size(); ++idx) {
                // Compares the object itself, so another message with the same content is not
                // taken by mistake.
                if (queue[idx].get() == messageObj.get()) {
                    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(idx));
                    retVal = true;
                    break;
                }
            }
            if (retVal) {
                break;
            }
        }
    VTL_CATCH
    return retVal;
}

// Takes back what waits for one sibling and returns how many messages that were; an unknown name
// gives zero.
size_t SiblingCoordinator::withdrawQueuedMessages(const std::string& name)
{
    size_t retVal = 0;
    VTL_TRY
        auto found = fRegisteredSiblingCoordinators.find(name);
        std::shared_ptr<SiblingCoordinator> sibling =
            found == fRegisteredSiblingCoordinators.end() ? nullptr : found->second.lock();
        if (!sibling) {
            break;
        }
        std::vector<ConstIObjectPtr>& queue = sibling->fMessageQueue;
        // The oldest message may be half written into the pipe.
        const size_t first = sibling->fSiblingState == SiblingState::SENDING && !queue.empty() ? 1 : 0;
        // With three messages in the SENDING state, first is 1, two are taken back and the head
        // stays. The test for an empty queue above keeps this subtraction from wrapping round to a
        // huge number.
        retVal = queue.size() - first;
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(first), queue.end());
    VTL_CATCH
    return retVal;
}

void SiblingCoordinator::dropAllMessages()
{
    if (!fMessageQueue.empty() && getLogLevel() >= Logger::LOG_LEVEL_WARNING) {
        LOG_WARNING(Utils::stringWithFormat("dropping %zu messages for sibling %s", fMessageQueue.size(),
                                            fCoordinatorName.c_str()));
    }
    fMessageQueue.clear();
}

// The messages stay queued until the sibling appears or the time set here runs out. Each switch to
// this state sets a new time.
bool SiblingCoordinator::switchToInactiveKeepMessages()
{
    fSiblingState = SiblingState::INACTIVE_KEEP_MESSAGES;
    fMessageDropTime = afterMicroseconds(InternalCoordinator::getMaxWaitMessageDropMicroseconds());
    return true;
}

void SiblingCoordinator::countFailedSend()
{
    // The head stays for another attempt: the reader drops a string that was cut, so a second
    // copy never arrives. Past the limit it is given up.
    ++fSendRetries;
    // The count has to go past the limit: if it were 3, three failures would keep the message and
    // the fourth would erase it.
    if (fSendRetries > MAX_SEND_RETRIES) {
        if (getLogLevel() >= Logger::LOG_LEVEL_WARNING) {
            LOG_WARNING(Utils::stringWithFormat("giving up a message after %d failed attempts, named pipe path = %s",
                                                fSendRetries, getNamedPipePath().c_str()));
        }
        eraseOldestMessage();
        // The next message starts with its full number of attempts.
        fSendRetries = 0;
    } else if (isNoteLevel()) {
        LOG_NOTE(Utils::stringWithFormat("message kept for another attempt, fSendRetries = %d, named pipe path = %s",
                                         fSendRetries, getNamedPipePath().c_str()));
    }
}

// Ends an attempt to send and decides between success and another try. If the message was the
// fifth written to the pipe, a taken count of 5 or more means that it arrived, and 4 means that it
// was cut off. The callers set the next state themselves.
void SiblingCoordinator::finishSending()
{
    const bool isTaken = fSendingPipe && fSendingPipe->getTakenCount() >= fSendingNumber;
    // Let go only after its count was read. This reference keeps the pipe object readable even
    // when a caller has closed the descriptor just before.
    fSendingPipe.reset();
    if (!isTaken) {
        countFailedSend();
        return;
    }
    if (isNoteLevel()) {
        notePath("the pipe took the message whole");
    }
    eraseOldestMessage();
    fSendRetries = 0;
}

// Zero stands for no open pipe, so a second call does nothing. What the pipe has taken can still
// be read through fSendingPipe.
void SiblingCoordinator::releaseWritePipe()
{
    if (fdNamedPipe != 0) {
        Pipes::closeNamedPipe(fdNamedPipe);
        fdNamedPipe = 0;
    }
}

// Does one round of the state machine for this proxy. The argument is the base class's result, and
// false comes back when the round could not be completed. The head message is checked first, then
// the state picks a step, and some steps lead on to another within the same call.
bool SiblingCoordinator::stepSendMachine(bool retVal)
{
    bool stepOK = false;
    VTL_TRY
        const bool hadMessage = !fMessageQueue.empty();
        std::shared_ptr<const IMessage> message;
        if (hadMessage) {
            ConstIObjectPtr messageObj = fMessageQueue.front();
            message = std::dynamic_pointer_cast<const IMessage>(messageObj);
            if (!message) {
                LOG_ERROR("ASSIGN_CONST_TYPED failed: 'IMessage message = messageObj;'");
                // What is no message would block the queue for good.
                eraseOldestMessage();
                break;
            }
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        // If the base class did not succeed, nothing is sent in this round; the queue and the
        // state stay for the next one.
        SANITY_CHECK(retVal);
        if (internalCoordinator->isHoldingSiblingResponsesForTermination()) {
            if (isNoteLevel()) {
                notePath("busy terminating. Holding back sibling responses until pipe disappears");
            }
            stepOK = true;
            break;
        }
        const bool isMain = InternalCoordinator::isMainCoordinator();
        // The step of the state at hand; some states go on with another step in the same call.
        enum { STEP_INACTIVE_KEEP = 3, STEP_INACTIVE = 4, STEP_RUNNING = 5, STEP_SENDING = 6, STEP_IDLE_LAUNCHED = 7,
               STEP_TAIL = 8, STEP_END = 9 };
        // A state that matches no case below leaves this value, and the round then does nothing.
        int step = STEP_END;
        switch (fSiblingState) {
        case SiblingState::INACTIVE_KEEP_MESSAGES:
            step = STEP_INACTIVE_KEEP;
            break;
        case SiblingState::INACTIVE:
            step = STEP_INACTIVE;
            break;
        case SiblingState::RUNNING:
            step = STEP_RUNNING;
            break;
        case SiblingState::SENDING:
            step = STEP_SENDING;
            break;
        case SiblingState::IDLE:
        case SiblingState::LAUNCHED:
            step = STEP_IDLE_LAUNCHED;
            break;
        }
        bool failed = false;
        // Runs steps until one ends the round. An inactive sibling found alive goes through
        // INACTIVE, RUNNING and the tail in one call, so its first message can be written at once.
        while (step != STEP_END && !failed) {
            switch (step) {
            case STEP_INACTIVE_KEEP:
                noteState();
                if (isRunning()) {
                    if (isNoteLevel()) {
                        notePath("pipe reappeared. Switch from SiblingState::INACTIVE_KEEP_MESSAGES to SiblingState::RUNNING");
                    }
                    // The queue was kept, so the messages can go out through the running state in
                    // this same round.
                    fSiblingState = SiblingState::RUNNING;
                    step = STEP_RUNNING;
                } else if (failRequestsOfFailedStart()) {
                    // The last start, slower than the launches' waits, has ended since.
                    step = STEP_END;
                } else if (fMessageDropTime < InternalCoordinator::monotonicNow()) {
                    if (isNoteLevel()) {
                        notePath("inactive for a long time. Switch from SiblingState::INACTIVE_KEEP_MESSAGES to SiblingState::INACTIVE");
                    }
                    fSiblingState = SiblingState::INACTIVE;
                    dropAllMessages();
                    // The inactive step looks at the sibling once more, so one that has just come
                    // up is noticed without waiting for the next round.
                    step = STEP_INACTIVE;
                } else {
                    step = STEP_TAIL;
                }
                break;
            case STEP_INACTIVE:
                noteState();
                if (isRunning()) {
                    if (isNoteLevel()) {
                        notePath("pipe reappeared. Switch from SiblingState::INACTIVE to SiblingState::RUNNING");
                    }
                    fSiblingState = SiblingState::RUNNING;
                    step = STEP_RUNNING;
                } else {
                    // Repeated in every round, so messages that were queued since the last one do
                    // not pile up for a sibling that is not there.
                    dropAllMessages();
                    step = STEP_TAIL;
                }
                break;
            case STEP_RUNNING:
                noteState();
                if (isStillRunning()) {
                    step = STEP_TAIL;
                    break;
                }
                // Set before the pipe is dealt with: if that fails, the next round starts from
                // IDLE and can launch the sibling.
                fSiblingState = SiblingState::IDLE;
                if (isMain) {
                    if (isNoteLevel()) {
                        notePath("fSiblingState == SiblingState::RUNNING && ! isRunning()");
                    }
                    if (!deleteNamedPipe()) {
                        SANITY_CHECK_FAILED("deleteNamedPipe()");
                        failed = true;
                        break;
                    }
                }
                step = STEP_IDLE_LAUNCHED;
                break;
            case STEP_SENDING:
                noteState();
                handleSending();
                // Nothing more is written in this round. Once the message is taken the state is
                // IDLE, the next round makes it RUNNING, and the one after that writes the
                // following message.
                step = STEP_END;
                break;
            case STEP_IDLE_LAUNCHED:
                noteState();
                handleIdleOrLaunched();
                step = STEP_END;
                break;
            case STEP_TAIL:
                handleRunningTail(hadMessage, message);
                step = STEP_END;
                break;
            }
        }
        stepOK = !failed;
    VTL_CATCH
    return stepOK;
}

// Watches the pipe while the head message drains. The state stays SENDING as long as the pipe is
// open with data in its buffer; every other outcome handled here goes back to IDLE.
bool SiblingCoordinator::handleSending()
{
    bool retVal = false;
    VTL_TRY
        if (fdNamedPipe == 0) {
            // Nothing can drain: try the message again from IDLE.
            fSiblingState = SiblingState::IDLE;
            retVal = true;
            break;
        }
        std::shared_ptr<WritePipe> writePipe = WritePipe::getPipe(fdNamedPipe);
        if (!writePipe) {
            if (isNoteLevel()) {
                LOG_NOTE("siblingState::SENDING canGoIdle because no writePipe");
            }
            // No pipe object belongs to this descriptor any more, so the number is dropped without
            // closing it.
            fdNamedPipe = 0;
            finishSending();
            fSiblingState = SiblingState::IDLE;
            retVal = true;
            break;
        }
        switch (writePipe->getState()) {
        case WritePipeState::Open:
            // An empty buffer ends the wait; finishSending() then checks by count whether the
            // message was really taken.
            if (writePipe->getIsBufferEmpty()) {
                if (isNoteLevel()) {
                    LOG_NOTE("siblingState::SENDING canGoIdle because buffer empty");
                }
                finishSending();
                fSiblingState = SiblingState::IDLE;
            }
            break;
        case WritePipeState::Closed:
            if (isNoteLevel()) {
                LOG_NOTE("siblingState::SENDING canGoIdle because writePipe is closed");
            }
            releaseWritePipe();
            // The reader may have ended after it had the whole message.
            finishSending();
            fSiblingState = SiblingState::IDLE;
            break;
        case WritePipeState::Error:
            if (isNoteLevel()) {
                LOG_NOTE("siblingState::SENDING canGoIdle because error state");
            }
            releaseWritePipe();
            // Without a known id, isStillRunning() cannot answer from its last result, so the next
            // round has to read the process-id file again.
            fProcessId = 0;
            fIsLaunching = false;
            finishSending();
            fSiblingState = SiblingState::IDLE;
            break;
        default:
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Deals with a launched process that ended and said why. True means that it was handled and the
// state is IDLE again; false means that there is no such failure and the caller goes on. If a
// start ends with words X, X is kept and the queue stays for another start; if the next ends with
// X too, the requests fail, while different words Y would replace X and allow one more start.
bool SiblingCoordinator::failRequestsOfFailedStart()
{
    bool retVal = false;
    VTL_TRY
        if (fLaunchedProcessId == 0 || Process::isLaunchedChildRunning(fLaunchedProcessId)) {
            break;
        }
        const std::string said = Process::takeLaunchedChildError(fLaunchedProcessId);
        // Ended in silence (it ran and ended, or was ended): the pipe is waited for as before.
        if (said.empty() || getPublishedProcessId(fCoordinatorName) != 0) {
            break;
        }
        // Cleared so that the next launch starts a new process and does not look at the one that
        // has ended.
        fLaunchedProcessId = 0;
        fIsLaunching = false;
        fSiblingState = SiblingState::IDLE;
        // Once may be a moment's (a start refused beside a coordinator that has ended since): it
        // is started again, and only the same words twice in a row fail the requests.
        if (said != fFailedStartWords) {
            fFailedStartWords = said;
            // The queue is left as it is, so its first message causes the new start from IDLE.
            retVal = true;
            break;
        }
        // Forgotten once acted on, so that a later request again gets two starts before it fails.
        fFailedStartWords.clear();
        // The temporary name built inside this call lives until the whole expression has been
        // evaluated, so the pointer taken from it is valid while the text is formatted.
        const std::string line = Utils::stringWithFormat(
            "cannot start the %s: %s",
            fCoordinatorName == MAIN_COORDINATOR_NAME ? "main coordinator"
                                                      : ("coordinator " + printableName(fCoordinatorName)).c_str(),
            said.c_str());
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        bool isTold = false;
        for (const ConstIObjectPtr& messageObj : fMessageQueue) {
            ConstIMessagePtr message = std::dynamic_pointer_cast<const IMessage>(messageObj);
            // The call stands to the left of the "or" on purpose: with isTold first, the
            // evaluation would stop after the first success and the remaining requests would never
            // be told.
            isTold = (message && internalCoordinator->failOwnRequest(message, line)) || isTold;
        }
        // Nobody of this process waits (forwarded requests): said once where its errors go.
        if (!isTold) {
            LOG_ERROR(line);
        }
        fMessageQueue.clear();
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Handles a proxy without a usable pipe. In IDLE a waiting message leads to a launch; in LAUNCHED
// the pipe is awaited until a deadline, after which the start is repeated or the messages are kept
// for later. Each call takes one of these decisions and leaves the rest to the next round.
bool SiblingCoordinator::handleIdleOrLaunched()
{
    bool retVal = false;
    VTL_TRY
        const bool hasMessage = !fMessageQueue.empty();
        // a. The sibling runs and has its pipe. Between the messages of a busy exchange it is not
        // asked again: one that has ended meanwhile fails its next write as well.
        if (isStillRunning() && Pipes::namedPipeIsActive(getNamedPipePath(), TrailingPathCharHandling::Check)) {
            fLaunchRetries = 0;
            if (isNoteLevel()) {
                notePath(hasMessage ? "has pending message. Switch from SiblingState::IDLE or SiblingState::LAUNCHED to SiblingState::RUNNING"
                                    : "switch from SiblingState::IDLE or SiblingState::LAUNCHED to SiblingState::RUNNING");
            }
            fSiblingState = SiblingState::RUNNING;
            retVal = true;
            break;
        }
        // b. IDLE: launch for a waiting message.
        if (fSiblingState == SiblingState::IDLE) {
            // A sibling is never started for its own sake: without a message the proxy stays in
            // IDLE.
            if (!hasMessage) {
                retVal = true;
                break;
            }
            // A terminate for a sibling that has ended has done its work (the sibling may have
            // quit on it before its pipe reported the message taken): it does not start the
            // sibling again to be delivered once more.
            if (!isLaunching() && !isRunning()) {
                ASSIGN_CONST_TYPED(IMessage, waiting, fMessageQueue.front());
                if (waiting->getOpCode() == OpCode::TERMINATE) {
                    if (isNoteLevel()) {
                        notePath("the sibling has ended: its waiting terminate is erased");
                    }
                    eraseOldestMessage();
                    retVal = true;
                    break;
                }
            }
            if (!launchIfNotRunning()) {
                if (isNoteLevel()) {
                    notePath("Failed launchIfNotRunning(). Switch to SiblingState::INACTIVE_KEEP_MESSAGES because cannot launch");
                }
                switchToInactiveKeepMessages();
                retVal = true;
                break;
            }
            if (isNoteLevel()) {
                LOG_NOTE(Utils::stringWithFormat("After launchIfNotRunning(), switch to SiblingState::LAUNCHED, fLaunchRetries = %d, named pipe path = %s",
                                                 fLaunchRetries, getNamedPipePath().c_str()));
            }
            fSiblingState = SiblingState::LAUNCHED;
            SANITY_CHECK(resetNamedPipeTimeout());
            // Counts starts since the pipe was last found active, which is where the count goes
            // back to zero.
            ++fLaunchRetries;
            retVal = true;
            break;
        }
        // c. LAUNCHED: a start that ended having said why, with no coordinator of the name alive,
        // failed: the requests that wait for it fail with its words (started again, it would fail
        // the same way).
        if (failRequestsOfFailedStart()) {
            retVal = true;
            break;
        }
        // Wait for the pipe until the deadline.
        if (!isPipeCreationTimedOut()) {
            retVal = true;
            break;
        }
        if (isNoteLevel()) {
            notePath("isPipeCreationTimedOut()");
        }
        // Both are cleared so that the question further down takes whatever process the file names
        // now, and so that a new start is not held back by the old launch.
        fIsLaunching = false;
        fProcessId = 0;
        // If the limit were 2, the first launch would make the count 1 and two repeats would make
        // it 3; the next time-out finds 3 above 2 and gives up. That is one start more than the
        // limit.
        if (getLaunchArgs().empty() || fLaunchRetries > MAX_LAUNCH_RETRIES) {
            if (isNoteLevel()) {
                LOG_NOTE(Utils::stringWithFormat("No launchArgs or too many tries. Switch to SiblingState::INACTIVE_KEEP_MESSAGES, fLaunchRetries = %d, named pipe path = %s",
                                                 fLaunchRetries, getNamedPipePath().c_str()));
            }
            switchToInactiveKeepMessages();
            retVal = true;
            break;
        }
        if (isNoteLevel()) {
            notePath("isPipeCreationTimedOut(), retrying");
        }
        if (!hasMessage) {
            if (isNoteLevel()) {
                notePath("no message, switch to SiblingState::IDLE");
            }
            fSiblingState = SiblingState::IDLE;
            retVal = true;
            break;
        }
        if (isNoteLevel()) {
            notePath("message is pending");
        }
        // The sibling has published itself but its pipe is not there yet. It is not started twice;
        // the state stays LAUNCHED and the next round looks again.
        if (isLaunching() || isRunning()) {
            retVal = true;
            break;
        }
        ASSIGN_CONST_TYPED(IMessage, message, fMessageQueue.front());
        // Some messages are not worth another start. Such a head is erased, and whatever follows
        // it gets its own try from IDLE.
        if (!Message::needsToLaunchForOpCode(message->getOpCode())) {
            if (isNoteLevel()) {
                LOG_NOTE(Utils::stringWithFormat("Switching to SiblingState::IDLE. Don't need to launch for opCode = %d, erasing message from queue, named pipe path = %s",
                                                 static_cast<int>(message->getOpCode()), getNamedPipePath().c_str()));
            }
            eraseOldestMessage();
            fSiblingState = SiblingState::IDLE;
            retVal = true;
            break;
        }
        if (!launchIfNotRunning()) {
            if (isNoteLevel()) {
                notePath("switch to SiblingState::INACTIVE_KEEP_MESSAGES because cannot launch");
            }
            switchToInactiveKeepMessages();
            retVal = true;
            break;
        }
        if (isNoteLevel()) {
            LOG_NOTE(Utils::stringWithFormat("switch to SiblingState::LAUNCHED, resetting pipe timeout, fLaunchRetries = %d, named pipe path = %s",
                                             fLaunchRetries, getNamedPipePath().c_str()));
        }
        // The state is LAUNCHED already, so only the deadline and the count are renewed.
        SANITY_CHECK(resetNamedPipeTimeout());
        ++fLaunchRetries;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Sends the head message to a running sibling and closes the pipe when there was nothing to send.
// Both arguments describe the queue as it was at the start of the round.
bool SiblingCoordinator::handleRunningTail(bool hadMessage, const std::shared_ptr<const IMessage>& message)
{
    bool retVal = false;
    VTL_TRY
        // a. Nothing to send: the pipe handle is not kept.
        if (!hadMessage) {
            if (fdNamedPipe != 0) {
                if (isNoteLevel()) {
                    LOG_NOTE(Utils::stringWithFormat("closing pipe %d, named pipe path = %s", fdNamedPipe,
                                                     getNamedPipePath().c_str()));
                }
                releaseWritePipe();
            }
            retVal = true;
            break;
        }
        // b. Kept messages wait.
        if (fSiblingState != SiblingState::RUNNING || fMessageQueue.empty()) {
            // An earlier step of this round may have emptied the queue, so message can be
            // something that was dropped already; it must not be written then.
            retVal = true;
            break;
        }
        // c. Messages wait for a running sibling: the event loop must not sleep.
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN_AS(VTL_INTERNAL_COORDINATOR_TEXT, internalCoordinator, InternalCoordinator::instance());
        SANITY_CHECK(internalCoordinator->reportMessagingActivityInEventLoop());
        // d. Too many failed sends: a new pipe, and a launch when the sibling has gone.
        if (fSendRetries > MAX_SEND_RETRIES) {
            if (isNoteLevel()) {
                notePath("fSendRetries > MAX_SEND_RETRIES");
            }
            // A living sibling keeps its pipe and launchIfNotRunning() agrees at once, so for it
            // this is only a detour through LAUNCHED with a new count of attempts.
            SANITY_CHECK(deleteNamedPipe());
            if (!launchIfNotRunning()) {
                if (isNoteLevel()) {
                    notePath("switch to SiblingState::INACTIVE_KEEP_MESSAGES because cannot launch");
                }
                switchToInactiveKeepMessages();
                retVal = true;
                break;
            }
            if (isNoteLevel()) {
                notePath("switch to SiblingState::LAUNCHED, resetting pipe timeout");
            }
            fSiblingState = SiblingState::LAUNCHED;
            SANITY_CHECK(resetNamedPipeTimeout());
            fSendRetries = 0;
            ++fLaunchRetries;
            retVal = true;
            break;
        }
        // e. Open the pipe, watching the sibling's process.
        if (fdNamedPipe == 0) {
            if (fProcessId != 0) {
                fdNamedPipe = Pipes::openWriteNamedPipe(getNamedPipePath(), fProcessId, fCoordinatorName,
                                                        TrailingPathCharHandling::Check);
                if (isNoteLevel()) {
                    LOG_NOTE(Utils::stringWithFormat("fdNamedPipe was 0; attempting to opening new pipe = %d, named pipe path = %s",
                                                     fdNamedPipe, getNamedPipePath().c_str()));
                }
            }
            if (fdNamedPipe == 0) {
                // Failed opens and writes share this count with messages that were cut off. The
                // head stays queued, and past the limit step d takes over.
                ++fSendRetries;
                if (isNoteLevel()) {
                    LOG_NOTE(Utils::stringWithFormat("fdNamedPipe is 0, fSendRetries = %d, named pipe path = %s",
                                                     fSendRetries, getNamedPipePath().c_str()));
                }
                retVal = true;
                break;
            }
        }
        // f. Write the oldest message; it stays queued until the pipe has taken it.
        const std::string text = Utils::escapeIPC(Data_abstract::serializeToStr(message)) + "\n";
        if (text.size() > static_cast<uint64_t>(Limits::get(Limit::MAX_MESSAGE_SIZE))) {
            // A coordinator reads no longer message (with the same settings): sent, it would be
            // dropped there unanswered.
            ConstIObjectPtr messageObj = fMessageQueue.front();
            // The pointer above keeps the message alive after it has left the queue. The size
            // includes the escaping and the newline: with a limit of 100, an escaped text of 100
            // makes 101 and is dropped.
            eraseOldestMessage();
            internalCoordinator->dropUndeliverableMessage(
                messageObj, Utils::stringWithFormat("message of %zu bytes for sibling %s dropped: %s", text.size(),
                                                    fCoordinatorName.c_str(),
                                                    Limits::exceededText(Limit::MAX_MESSAGE_SIZE).c_str()));
            retVal = true;
            break;
        }
        // The content of a message is logged only at trace level; at note level its size has to
        // do.
        if (getLogLevel() >= Logger::LOG_LEVEL_TRACE) {
            LOG_TRACE(Utils::stringWithFormat("Writing to pipe, message = %s, named pipe path = %s", text.c_str(),
                                              getNamedPipePath().c_str()));
        } else if (isNoteLevel()) {
            LOG_NOTE(Utils::stringWithFormat("Writing to pipe, %zu bytes, named pipe path = %s", text.size(),
                                             getNamedPipePath().c_str()));
        }
        if (!Pipes::writeToNamedPipe(fdNamedPipe, text)) {
            if (isNoteLevel()) {
                notePath("cannot write to pipe, closing pipe.");
            }
            // Closed so that the next attempt opens the pipe afresh. The message has not left the
            // queue and is written again from its beginning.
            releaseWritePipe();
            ++fSendRetries;
            if (isNoteLevel()) {
                LOG_NOTE(Utils::stringWithFormat("fdNamedPipe is now 0, fSendRetries = %d, named pipe path = %s",
                                                 fSendRetries, getNamedPipePath().c_str()));
            }
            retVal = true;
            break;
        }
        if (isNoteLevel()) {
            LOG_NOTE(Utils::stringWithFormat("switch to SiblingState::SENDING, message = %s, named pipe path = %s",
                                             Object::opCodeToString(message->getOpCode()).c_str(),
                                             getNamedPipePath().c_str()));
        }
        // A reference of its own, so that finishSending() can still read the counts after the
        // descriptor was closed.
        fSendingPipe = WritePipe::getPipe(fdNamedPipe);
        // Read after the write, so the count is the number of this very message. Without a pipe
        // object the zero has no effect, as finishSending() takes a missing pipe for a failure.
        fSendingNumber = fSendingPipe ? fSendingPipe->getWrittenCount() : 0;
        // From here on the head may be partly in the pipe, and the functions that withdraw
        // messages leave it alone in this state.
        fSiblingState = SiblingState::SENDING;
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
