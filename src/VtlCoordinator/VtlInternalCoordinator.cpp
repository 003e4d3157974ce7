#include "VtlCoordinator/VtlInternalCoordinator.h"

#include <cstdlib>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlParser/VtlOMExpression.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// --- Singleton and lifecycle ---
const std::string InternalCoordinator::TYPENAME = "InternalCoordinator";
constinit IObjectPtr InternalCoordinator::fSingletonObj;
bool InternalCoordinator::fIsStarted = false;
bool InternalCoordinator::fIsShuttingDown = false;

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
        retVal = fSingletonObj;
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::deleter(InternalCoordinator* internalCoordinator)
{
    VTL_TRY
        SANITY_CHECK(internalCoordinator);
        fIsShuttingDown = true;
        Object::deleter(internalCoordinator);
    VTL_CATCH
}

void InternalCoordinator::deleteClass()
{
    VTL_TRY
        fSingletonObj.reset();
        Object::deleteClass();
    VTL_CATCH
}
// --- end of singleton and lifecycle ---

// --- Folders, session data and node suffix ---
constinit std::string InternalCoordinator::fSessionDataFolderPath;
constinit std::string InternalCoordinator::fVantrelNodeIniSuffix;

const std::string& InternalCoordinator::getSessionDataFolderPath()
{
    VTL_TRY
        if (fSessionDataFolderPath.empty()) {
            fSessionDataFolderPath = Dirs::getUserDataPath() + "net.vantrel" + Dirs::PATH_SEPARATOR + "SessionData" +
                                     Dirs::PATH_SEPARATOR;
            if (!Dirs::dirExists(fSessionDataFolderPath)) {
                SANITY_CHECK(Dirs::mkDir(fSessionDataFolderPath, DirRecurse::RECURSE));
                SANITY_CHECK(Dirs::dirExists(fSessionDataFolderPath));
            }
        }
    VTL_CATCH
    return fSessionDataFolderPath;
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
        retVal = lowerCaseName;
    VTL_CATCH
    return retVal;
}
// --- end of folders, session data and node suffix ---

// --- Scheduling settings, termination and main cycle ---
OMInt InternalCoordinator::fInternalCoordinatorTimesliceMicroseconds = 10000;
OMInt InternalCoordinator::fEventLoopSleepMicroseconds = 9000;
OMInt InternalCoordinator::fDefaultTimeoutMicroseconds = 10000000;
bool InternalCoordinator::fIsTerminating = false;
bool InternalCoordinator::fCanTerminate = true;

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

bool InternalCoordinator::isTerminating()
{
    return fIsTerminating || !fSingletonObj;
}

bool InternalCoordinator::isTerminatingAndIdle()
{
    bool retVal = false;
    VTL_TRY
        if (!fSingletonObj) {
            retVal = true;
            break;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        retVal = fIsTerminating && internalCoordinator->isIdle();
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::setCanTerminate(bool canTerminate)
{
    fCanTerminate = canTerminate;
    return true;
}

bool InternalCoordinator::isIdle() const
{
    bool retVal = false;
    VTL_TRY
        retVal = true;
        if (fIsTerminating && getLogLevel() >= Logger::LOG_LEVEL_NOTE && retVal) {
            LOG_NOTE("fIsTerminating and isIdle");
        }
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::terminate()
{
    bool retVal = false;
    VTL_TRY
        if (getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            LOG_NOTE("terminate()");
        }
        if (!fCanTerminate) {
            LOG_ERROR("cannot terminate - fCanTerminate is false");
            break;
        }
        fIsTerminating = true;
        retVal = true;
    VTL_CATCH
    return retVal;
}

void InternalCoordinator::timeslice_yielding(const TaskPtr& task, bool& done)
{
    // The steps keep their numbers; the cycle's work comes between step 1 and step 9.
    struct LocalVariableState : public virtual OMFunctionState {
        bool result = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        if (frame.isFresh()) {
            done = false;
        }
        while (frame.nextStep()) {
            switch (frame.resumePoint()) {
            case OMFunctionState::START:
                frame.goTo(1);
                break;
            case 1:
                if (isTerminatingAndIdle()) {
                    done = true;
                    frame.done();
                    break;
                }
                frame.goTo(9);
                break;
            case 9:
                // Every cycle ends its timeslice here: one timeslice runs at most one cycle.
                task->setTimesliceCompleted();
                frame.goTo(10);
                break;
            case 10:
                frame.goTo(1);
                break;
            }
        }
    VTL_CATCH
}
// --- end of scheduling settings, termination and main cycle ---

// --- Names, GUIDs and host names ---
} // namespace Vtl

#include <set>
#include <unordered_map>
#include <unordered_set>

namespace Vtl {

std::string InternalCoordinator::fCoordinatorName = "net.vantrel.coordinator.main";
const std::string InternalCoordinator::fCoordinatorHostNameStr = "localhost";

const std::string& InternalCoordinator::getCoordinatorName()
{
    return fCoordinatorName;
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
// --- end of names, GUIDs and host names ---

// --- Addresses, URL map and routing ---
// --- end of addresses, URL map and routing ---

// --- Services and message queue ---
// --- end of services and message queue ---

} // namespace Vtl
