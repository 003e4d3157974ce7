#include "VtlCoordinator/VtlInternalCoordinator.h"

#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlIni.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlOMExpression.h"
#include "VtlService/VtlServiceLog.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServicePing.h"
#include "VtlService/VtlService_abstract.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlDirs.h"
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
        // The standard services attach themselves to the coordinator they find stored above.
        ServiceNull::factory();
        ServicePing::factory();
        ServiceLog::factory();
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
        Service_abstract::deleter(internalCoordinator);
    VTL_CATCH
}

void InternalCoordinator::deleteClass()
{
    VTL_TRY
        fSingletonObj.reset();
        DataNull::fSingletonObj.reset();
        ServiceNull::fSingletonObj.reset();
        ServiceLog::fSingletonObj.reset();
        ServicePing::fSingletonObj.reset();
        Object::deleteClass();
    VTL_CATCH
}

// --- Folders, session data and node suffix ---
VTL_CONSTINIT_STRING std::string InternalCoordinator::fSessionDataFolderPath;
VTL_CONSTINIT_STRING std::string InternalCoordinator::fVantrelNodeIniSuffix;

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
        bool isMessageQueueEmpty = fMessageQueue.empty();
        bool areServicesIdle = Service_abstract::isIdle();
        retVal = isMessageQueueEmpty && areServicesIdle;
        if (fIsTerminating && getLogLevel() >= Logger::LOG_LEVEL_NOTE) {
            if (retVal) {
                LOG_NOTE("fIsTerminating and isIdle");
            }
            if (!isMessageQueueEmpty) {
                LOG_NOTE("fIsTerminating but not idle because ! fMessageQueue.empty()");
            }
            if (!areServicesIdle) {
                LOG_NOTE("fIsTerminating but not idle because inherited ! Service_abstract::isIdle()");
            }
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
                frame.goTo(6);
                break;
            case 6:
                // The services: the coordinator's queued events and its child services.
                Service_abstract::timeslice_yielding(task, frame->result);
                frame.returnedFrom(6);
                break;
            case OMFunctionState::finished(6): {
                bool result = frame->result;
                EXPECTED(result);
                frame.goTo(9);
                break;
            }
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

// --- Names, GUIDs and host names ---

std::string InternalCoordinator::fCoordinatorName = "net.vantrel.coordinator.main";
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

bool InternalCoordinator::queueMessage(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IMessage, message, messageObj);
        fMessageQueue.push_back(messageObj);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::reportMessagingActivityInEventLoop()
{
    ++fEventLoopMessagingActivitiesCount;
    return true;
}

} // namespace Vtl
