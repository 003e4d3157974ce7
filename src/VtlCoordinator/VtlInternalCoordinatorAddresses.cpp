// The coordinator's names, GUIDs and host names, and its addresses, URL map and routing.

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

const std::string& InternalCoordinator::getCoordinatorName()
{
    return fCoordinatorName;
}

// Marks a GUID as the most recently used and returns the one that must now be forgotten, or null
// if there is none. The caller has to drop that GUID's table entries itself. With a limit of 2,
// touching A, B, A, C leaves the order C, A and returns B, since the second touch of A moved it
// ahead of B.
GUID InternalCoordinator::RecentGUIDs::touch(GUID guid)
{
    auto position = fPositions.find(guid);
    if (position != fPositions.end()) {
        // Splicing moves the list node without invalidating its iterator, so the position kept in
        // fPositions stays right and needs no update.
        fOrder.splice(fOrder.begin(), fOrder, position->second);
        return nullptr;
    }
    fOrder.push_front(guid);
    fPositions.emplace(guid, fOrder.begin());
    if (fOrder.size() <= static_cast<uint64_t>(Limits::get(Limit::MAX_LEARNT_SENDERS))) {
        return nullptr;
    }
    // Copied before pop_back() destroys the element. A call adds at most one GUID, so it also
    // evicts at most one.
    GUID leastRecent = fOrder.back();
    fPositions.erase(leastRecent);
    fOrder.pop_back();
    return leastRecent;
}

// Both containers must be emptied together: fPositions holds iterators into fOrder, and a leftover
// one would make the next touch() splice from a node that no longer exists.
void InternalCoordinator::RecentGUIDs::clear()
{
    fOrder.clear();
    fPositions.clear();
}

// Drops what registerSenderAddressObj() stored for one sender, once the recency list has evicted
// it. The entries of its coordinator stay, since they have a recency list of their own.
void InternalCoordinator::forgetSender(GUID senderGUID)
{
    auto upstream = fUpstreamCoordinatorGUIDByGUID.find(senderGUID);
    // A sender replaced by a newer one under the same name has already lost this entry but stays
    // in the recency list, so its later eviction ends here with nothing to do.
    if (upstream == fUpstreamCoordinatorGUIDByGUID.end()) {
        return;
    }
    // The name key has to be rebuilt from the coordinator's host and name. If either is unknown,
    // because the coordinator sent no name or was forgotten first, no key can be built and only
    // the GUID entry is removed.
    auto hostName = fHostNameByCoordinatorGUID.find(upstream->second);
    auto coordinatorName = fCoordinatorNameByGUID.find(upstream->second);
    if (hostName != fHostNameByCoordinatorGUID.end() && coordinatorName != fCoordinatorNameByGUID.end()) {
        auto sender = fSenderGUIDByHostCoordinatorKey.find(hostName->second + "|" + coordinatorName->second);
        // The key may meanwhile belong to a newer sender of the same host and coordinator;
        // comparing the GUID keeps that newer entry in place.
        if (sender != fSenderGUIDByHostCoordinatorKey.end() && sender->second == senderGUID) {
            fSenderGUIDByHostCoordinatorKey.erase(sender);
        }
    }
    fUpstreamCoordinatorGUIDByGUID.erase(upstream);
}

// Removes a coordinator's host, its name and the keys leading to it. The key is made of host and
// name, so the key entries have to go before the two names they are built from.
void InternalCoordinator::forgetUpstreamCoordinator(GUID upstreamCoordinatorGUID)
{
    auto hostName = fHostNameByCoordinatorGUID.find(upstreamCoordinatorGUID);
    auto coordinatorName = fCoordinatorNameByGUID.find(upstreamCoordinatorGUID);
    if (hostName != fHostNameByCoordinatorGUID.end() && coordinatorName != fCoordinatorNameByGUID.end()) {
        const std::string hostCoordinatorKey = hostName->second + "|" + coordinatorName->second;
        auto coordinator = fCoordinatorGUIDByHostCoordinatorKey.find(hostCoordinatorKey);
        // Only the coordinator that still owns the key may remove it. If another GUID has taken
        // over "host|name", both key entries describe the newer coordinator and must survive.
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

// Empties the recency lists and the tables as one unit. A table left filled while its list is
// empty would hold entries that are no longer counted against the limit. It also ends the
// protection of known GUIDs: the next registration of a GUID counts as its first.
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
    // Created on first use and shared by the whole process, so a name registered through one
    // coordinator is local for all of them. It starts empty: even "localhost" is unknown until it
    // is registered.
    static LowerCaseHostNameSet fLowerCaseLocalHostNameSet(0);
    return fLowerCaseLocalHostNameSet;
}

// Forward direction, from name to addresses. registerHostName() fills it together with
// hostsByLowerCaseAddress(), and each pair must be in both. Entries are added but not removed,
// which lets getHostAddress() hand out references into it.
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

// What the table keeps for a coordinator's GUID, the coordinator's own for its own GUID; empty for
// one it does not know.
const std::string& nameByCoordinatorGUID(const InternalCoordinator& coordinator, GUID upstreamCoordinatorGUID,
                                         const std::string& ownName,
                                         const std::unordered_map<GUID, std::string>& nameByGUID)
{
    VTL_TRY
        SANITY_CHECK(upstreamCoordinatorGUID);
        const InternalCoordinator* internalCoordinator = &coordinator;
        GUID internalCoordinatorGUID = nullptr;
        // The comparison needs createGUID() to give the same value at each call, since that value
        // is this coordinator's identity and is not looked up in the table.
        ASSIGN(internalCoordinatorGUID, internalCoordinator->createGUID());
        if (upstreamCoordinatorGUID == internalCoordinatorGUID) {
            return ownName;
        }
        std::unordered_map<GUID, std::string>::const_iterator iter = nameByGUID.find(upstreamCoordinatorGUID);
        if (iter != nameByGUID.end()) {
            // This is a reference into the map, so it is good only until the coordinator is
            // forgotten or replaced. Callers that keep the name longer need a copy.
            return iter->second;
        }
    VTL_CATCH
    return Utils::EMPTY_STR;
}

bool isLoopBackName(const std::string& lowerCaseName)
{
    return lowerCaseName == "127.0.0.1" || lowerCaseName == "::1" || lowerCaseName == "localhost";
}

} // namespace

// Stores the pair in both directions, then works out whether it makes further names local. Names
// are compared in lower case. Registering a known pair again changes neither map and still returns
// true.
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
        // Using [] creates an empty set for a new name or address; the inserts below fill both
        // sets at once, so no empty set stays behind.
        std::set<std::string>& addressesOfName = hostsByName[name];
        std::set<std::string>& namesOfAddress = hostsByAddress[address];
        bool added = addressesOfName.insert(address).second;
        // The insert stands left of the || so that it runs in any case. With the operands swapped,
        // a new address would short-circuit the expression and the reverse map would miss the
        // name.
        added = namesOfAddress.insert(name).second || added;
        if (isLocal || addressesOfName.count("127.0.0.1") || namesOfAddress.count("127.0.0.1")) {
            std::vector<std::string> newLocalHostNames(namesOfAddress.begin(), namesOfAddress.end());
            newLocalHostNames.insert(newLocalHostNames.end(), addressesOfName.begin(), addressesOfName.end());
            for (const std::string& localHostName : newLocalHostNames) {
                // The insert comes first in the condition because it must happen whatever the log
                // level is; only the note depends on the level and on the name being new.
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

// Pairing the name with the loopback address is what makes it local, as registerHostName() treats
// a pair with a loopback side as this host.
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

// Ignores case and accepts names as well as addresses. It only consults what registerHostName()
// collected and asks no resolver.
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
    return nameByCoordinatorGUID(*this, upstreamCoordinatorGUID, fCoordinatorName, fCoordinatorNameByGUID);
}

// Works like getCoordinatorName() with a GUID, but falls back to this coordinator's own host name
// and reads the host table.
const std::string& InternalCoordinator::getHostName(GUID upstreamCoordinatorGUID) const
{
    return nameByCoordinatorGUID(*this, upstreamCoordinatorGUID, fCoordinatorHostNameStr, fHostNameByCoordinatorGUID);
}

// Both names must be known. A coordinator that was learnt without a name has a host entry only and
// is therefore not valid here.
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
    // An empty host name means this host and needs its own test, since isLocalHost() looks it up
    // like any other name. The coordinator name alone is not enough: the same name on another host
    // is a different coordinator and goes to the table.
    if (coordinatorName == fCoordinatorName && (hostName.empty() || isLocalHost(hostName))) {
        return createGUID();
    }
    // Unlike the host check above, the key is case-sensitive, so the host must be spelled as it
    // was when the sender was registered.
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

// For this coordinator's own name the result is the coordinator's GUID itself, so it is its own
// sender, in line with getAddressObj(). For others it is the sender last learnt under that host
// and name.
GUID InternalCoordinator::getSenderGUID(const std::string& hostName, const std::string& coordinatorName) const
{
    GUID retVal = nullptr;
    VTL_TRY
        SANITY_CHECK(! coordinatorName.empty());
        retVal = ownOrLearntGUID(fSenderGUIDByHostCoordinatorKey, hostName, coordinatorName);
    VTL_CATCH
    return retVal;
}

// The name is used by resolveAddress() when an address has no indices. An empty string turns that
// default off, and such an address then means the coordinator itself.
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

// Replaces curObj with its child of the given name and index. It returns false if curObj is not a
// service or the index is not numeric, leaving curObj as it was. A null child still counts as
// success, so the caller has to test curObj.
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

// Turns an address into the object it names within this coordinator, or null if host or
// coordinator name belong elsewhere. An indexed address is walked from the coordinator down; other
// addresses are looked up by GUID.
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
            // The default engine is added as a name without an index, so the walk below takes its
            // child number 0.
            if (indices.empty() && !fDefaultEngine.empty()) {
                indices.push_back(fDefaultEngine);
            }
            // From the coordinator down, a service name and its index at a time; an index left
            // out after the last name counts as 0.
            ConstIObjectPtr curObj = shared_from_this();
            // Tells a failed step from a finished walk. After a failure curObj still holds the
            // last service reached, and without this flag that parent would be returned as if it
            // were the target.
            bool walked = true;
            // For the indices "a", "2", "b" the first round takes child 2 of "a" and the second
            // takes child 0 of "b" within it. A null child ends the loop too, and then null is the
            // result.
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
            // An indexed address ends here whether or not the walk succeeded; it does not fall
            // back to the GUID lookup.
            break;
        }
        ASSIGN_CONST_TYPED(IGUIDAddress, guidAddress, addressObj);
        // The object registry is asked only for GUIDs of this coordinator.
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

// Learns from a sender's address how to reach it later by GUID or by host and coordinator name. It
// returns true also when it stores nothing, for this coordinator's own senders or after a
// conflict, so true does not mean that the sender was recorded.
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
        // The check comes before the first write and before touch(), so a refused registration
        // neither changes an entry nor refreshes or evicts a GUID.
        if (!conflict.empty()) {
            LOG_WARNING(Utils::stringWithFormat("conflicting sender registration of %s ignored, the first one is kept: %s",
                                                senderAddress->getAsURL().c_str(), conflict.c_str()));
            retVal = true;
            break;
        }
        fUpstreamCoordinatorGUIDByGUID[senderGUID] = upstreamCoordinatorGUID;
        fHostNameByCoordinatorGUID[upstreamCoordinatorGUID] = hostName;
        // The recency update follows the writes, and the sender just stored is at the front of the
        // list, so with room for at least one it is an older sender that gets evicted.
        if (GUID leastRecentSender = fRecentSenderGUIDs.touch(senderGUID)) {
            forgetSender(leastRecentSender);
        }
        if (GUID leastRecentCoordinator = fRecentUpstreamCoordinatorGUIDs.touch(upstreamCoordinatorGUID)) {
            forgetUpstreamCoordinator(leastRecentCoordinator);
        }
        // Without a name there is no key to store. The sender can still be found by its GUID, but
        // not through getSenderGUID() or getUpstreamCoordinatorGUID().
        if (coordinatorName.empty()) {
            retVal = true;
            break;
        }
        // A coordinator that comes back under its name with new GUIDs replaces the old entries.
        const std::string hostCoordinatorKey = hostName + "|" + coordinatorName;
        std::unordered_map<std::string, GUID>::iterator senderIter = fSenderGUIDByHostCoordinatorKey.find(hostCoordinatorKey);
        // Say "h|c" led to sender S1 of coordinator C1, and now S2 of C2 registers. S1 is dropped
        // here and the key goes to S2; the block below does the same for C1 and C2.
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
            // The iterator supplies the old GUID, so the entries stored under that GUID have to be
            // erased before the key entry itself is.
            fHostNameByCoordinatorGUID.erase(coordinatorIter->second);
            fCoordinatorNameByGUID.erase(coordinatorIter->second);
            fCoordinatorGUIDByHostCoordinatorKey.erase(coordinatorIter);
            coordinatorIter = fCoordinatorGUIDByHostCoordinatorKey.end();
        }
        // Name and key are written together, so a key that already leads to this GUID means its
        // name is stored as well.
        if (coordinatorIter == fCoordinatorGUIDByHostCoordinatorKey.end()) {
            fCoordinatorNameByGUID[upstreamCoordinatorGUID] = coordinatorName;
            fCoordinatorGUIDByHostCoordinatorKey[hostCoordinatorKey] = upstreamCoordinatorGUID;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Returns the reason for a refusal, as text for the log, or an empty string if the registration
// may go ahead. It compares only with what is still remembered: once a GUID has been evicted or
// cleared, it may be bound anew.
std::string InternalCoordinator::conflictingRegistration(GUID senderGUID, GUID upstreamCoordinatorGUID,
                                                         const std::string& hostName,
                                                         const std::string& coordinatorName) const
{
    auto upstream = fUpstreamCoordinatorGUIDByGUID.find(senderGUID);
    if (upstream != fUpstreamCoordinatorGUIDByGUID.end() && upstream->second != upstreamCoordinatorGUID) {
        return "the sender GUID belongs to another coordinator";
    }
    auto knownHostName = fHostNameByCoordinatorGUID.find(upstreamCoordinatorGUID);
    // The host name is compared exactly, so the same host in a different spelling counts as a
    // conflict.
    if (knownHostName != fHostNameByCoordinatorGUID.end() && knownHostName->second != hostName) {
        return Utils::stringWithFormat("the coordinator GUID belongs to host '%s'", knownHostName->second.c_str());
    }
    auto knownCoordinatorName = fCoordinatorNameByGUID.find(upstreamCoordinatorGUID);
    // A missing name is no conflict on either side: a coordinator first seen without a name can
    // supply it later, and a known one may leave it out.
    if (!coordinatorName.empty() && knownCoordinatorName != fCoordinatorNameByGUID.end() &&
        knownCoordinatorName->second != coordinatorName) {
        return Utils::stringWithFormat("the coordinator GUID belongs to coordinator '%s'",
                                       knownCoordinatorName->second.c_str());
    }
    return std::string();
}

// Builds an address for a GUID learnt by registerSenderAddressObj(). A GUID that was not learnt,
// or has been forgotten since, gives null.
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
        // An object of another coordinator is not looked up in the local registry; its address is
        // made from the two GUIDs alone.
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

// The coordinator's GUID is passed twice, because the coordinator is both the addressed object and
// the coordinator it belongs to.
IObjectPtr InternalCoordinator::getAddressObj() const
{
    IObjectPtr retVal;
    VTL_TRY
        GUID internalCoordinatorGUID = createGUID();
        retVal = LocalResolvedAddress::factoryFromGUIDs(internalCoordinatorGUID, internalCoordinatorGUID);
    VTL_CATCH
    return retVal;
}

// Feeds three ini sections into the address tables. Entries of urlMap and coordinatorMap without a
// value are skipped, so they do not define an empty URL or shorthand.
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
        // The order of the entries matters if one uses another's name as its address, since
        // registerHostName() resolves only names it already knows. Its result is not checked, so
        // an entry that returns false does not stop the ones after it.
        for (const std::string& key : ini.getEntryNames("hosts")) {
            registerHostName(key, ini.getResolvedEntry("hosts", key, std::string()));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
