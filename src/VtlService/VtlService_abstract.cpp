/*
 * Implements the common base of services: a tree in which parents own their children and children
 * point back weakly, an index of children by name, and a cycle that does the work. A child asks to
 * be attached, and its parent files it in one of two tables, chosen by whether the child has a
 * GUID. Changes to the tables also update the name index and mark the cached child list stale. A
 * cycle first fires the queued events and then gives the children their turns. Since lookups use
 * the GUID state too, a GUID may be created only while the child is detached.
 */
#include "VtlService/VtlService_abstract.h"

#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

namespace {

// Coordinators are the roots of service trees: never anybody's child.
bool isCoordinatorObj(const IObject* obj) { return dynamic_cast<const IInternalCoordinator*>(obj) != nullptr; }

// The child of an attach or detach as a service, or null with the reason it is refused in refusal.
std::shared_ptr<const IService> childServiceOrRefusal(const ConstIObjectPtr& childObj, const char* coordinatorRefusal,
                                                      const char*& refusal) {
    std::shared_ptr<const IService> childService;
    if (!childObj) {
        refusal = "no child";
    } else if (isCoordinatorObj(childObj.get())) {
        refusal = coordinatorRefusal;
    } else {
        childService = std::dynamic_pointer_cast<const IService>(childObj);
        if (!childService) {
            refusal = "child is not a service";
        }
    }
    return childService;
}

// The child tables and the name index are hash tables that exist only while they have entries.
template <typename TablePtr>
typename TablePtr::element_type& createdWhenMissing(TablePtr& table)
{
    // A null table pointer thus stands for no entries, and readers such as ownsChild test the
    // pointer before they search.
    if (!table) {
        table.reset(new typename TablePtr::element_type());
        table->max_load_factor(1.0);
    }
    return *table;
}

// Both tables hold owning pointers: a child lives at least as long as it is filed, while it refers
// to its parent only through a weak pointer.
typedef std::unordered_map<GUID, ConstIObjectPtr> RegisteredChildren;
typedef std::unordered_set<ConstIObjectPtr> UnregisteredChildren;

// The registered children are filed by GUID, the unregistered ones by themselves.
const ConstIObjectPtr& childOfEntry(const RegisteredChildren::value_type& entry) { return entry.second; }
const ConstIObjectPtr& childOfEntry(const ConstIObjectPtr& entry) { return entry; }
void insertChild(RegisteredChildren& table, GUID key, const ConstIObjectPtr& childObj) { table.emplace(key, childObj); }
void insertChild(UnregisteredChildren& table, const ConstIObjectPtr&, const ConstIObjectPtr& childObj)
{
    table.insert(childObj);
}

// Files the child under its key in a child table, created by its first entry; isEntered tells
// whether the table changed. False when the key files another object.
template <typename TablePtr, typename Key>
bool enterChild(TablePtr& table, const Key& key, const ConstIObjectPtr& childObj, bool& isEntered)
{
    isEntered = false;
    auto& entries = createdWhenMissing(table);
    auto iter = entries.find(key);
    if (iter != entries.end()) {
        // Filing the same object again is a success with isEntered false, so the caller does not
        // index it twice. In the unregistered set the key is the child itself, so a mismatch can
        // arise only in the GUID map.
        return childOfEntry(*iter).get() == childObj.get();
    }
    isEntered = true;
    insertChild(entries, key, childObj);
    return true;
}

// Takes the child out of a child table, released with its last entry; isRemoved tells whether the
// table changed. A child that is not filed is no failure; false when the key files another
// object. The caller's childObj keeps the child alive until the table is in order again.
template <typename TablePtr, typename Key>
bool removeChild(TablePtr& table, const Key& key, const ConstIObjectPtr& childObj, bool& isRemoved)
{
    isRemoved = false;
    if (!table) {
        return true;
    }
    auto iter = table->find(key);
    if (iter == table->end()) {
        return true;
    }
    if (childOfEntry(*iter).get() != childObj.get()) {
        return false;
    }
    isRemoved = true;
    table->erase(iter);
    if (table->empty()) {
        // Keeps the rule that an empty table is a null pointer; detachAllChildren loops until it
        // sees that null.
        table.reset();
    }
    return true;
}

} // namespace

const std::string Service_abstract::SERVICE_PROTOCOL_SCHEME = "vtl";

// With no children an empty name index is already right, so it starts clean and the first attach
// extends it directly.
Service_abstract::Service_abstract() : fChildServiceObjIndex(0), fChildIndexLookupTablesDirty(false) {}

Service_abstract::~Service_abstract()
{
    fParentObj.reset();
    fUnregisteredChildren.reset();
    fEventsBeingProcessed.clear();
    fChildServiceObjs.clear();
    fChildServices.clear();
    fEventQueue.clear();
}

bool Service_abstract::isThisCoordinator() const { return isCoordinatorObj(this); }

// Needs a shared pointer that already owns this object, so it cannot be used from a constructor or
// destructor.
ConstIObjectPtr Service_abstract::thisObj() const { return shared_from_this(); }

std::shared_ptr<const IService> Service_abstract::liveParentService() const
{
    return std::dynamic_pointer_cast<const IService>(fParentObj.lock());
}

// ---- Tree ------------------------------------------------------------------------------------

bool Service_abstract::attachToParent(ConstIObjectPtr parentObj) const
{
    bool retVal = false;
    VTL_TRY
        if (isThisCoordinator()) {
            retVal = true;
            break;
        }
        std::shared_ptr<const IService> parent = std::dynamic_pointer_cast<const IService>(parentObj);
        if (!parent) {
            // A null parent, or one that is no service, counts as done: nothing is attached and an
            // existing parent is kept.
            retVal = true;
            break;
        }
        ConstIObjectPtr self = thisObj();
        if (parent->ownsChild(self)) {
            retVal = true;
            break;
        }
        // A child is not moved silently: attached to one parent, it must be detached before
        // another will take it.
        if (isChildOwnedByParent()) {
            LOG_ERROR("child of different parent");
            break;
        }
        // Set before the parent's half runs: the parent asks the child whom it belongs to.
        fParentObj = parentObj;
        retVal = parent->attachChildObj(self);
    VTL_CATCH
    return retVal;
}

// The parent's half of attaching. It does not set the child's fParentObj, which attachToParent
// does before calling it.
bool Service_abstract::attachChildObj(ConstIObjectPtr childObj) const
{
    bool retVal = false;
    VTL_TRY
        const char* refusal = nullptr;
        std::shared_ptr<const IService> childService =
            childServiceOrRefusal(childObj, "cannot attach coordinator", refusal);
        if (!childService) {
            LOG_ERROR(refusal);
            break;
        }
        // Under itself or one of its descendants the child would own itself.
        bool isChildSelfOrAncestor = false;
        // Walks from this service up to the root. With A above B above C, attaching A under C
        // visits C, B and then A, and is refused. The break inside leaves only the loop, hence the
        // flag checked afterwards.
        for (ConstIObjectPtr ancestor = shared_from_this(); ancestor;) {
            if (ancestor.get() == childObj.get()) {
                isChildSelfOrAncestor = true;
                break;
            }
            ConstIServicePtr ancestorService = std::dynamic_pointer_cast<const IService>(ancestor);
            ancestor = ancestorService ? ancestorService->getParentObj() : nullptr;
        }
        SANITY_CHECK(! isChildSelfOrAncestor);
        if (ownsChild(childObj)) {
            retVal = true;
            break;
        }
        // When the call comes from attachToParent, the child already points to this service, but
        // the tables do not hold it yet, so the answer is false and filing goes on. True here
        // means that another parent has it.
        if (childService->isChildOwnedByParent()) {
            LOG_ERROR("child of different parent");
            break;
        }
        // ownsChild and detachChildObj choose the table by the same test, so a child's GUID state
        // must not change while it is filed.
        if (childObj->getGUID()) {
            SANITY_CHECK(attachRegisteredChildObj(childObj));
        } else {
            SANITY_CHECK(attachUnregisteredChildObj(childObj));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Service_abstract::attachRegisteredChildObj(ConstIObjectPtr childObj) const
{
    bool retVal = false;
    VTL_TRY
        if (!childObj) {
            LOG_ERROR("no child");
            break;
        }
        if (isCoordinatorObj(childObj.get())) {
            // Unlike attachChildObj, which refuses a coordinator with an error, this reports
            // success and files nothing; detachAllChildren depends on no coordinator being in the
            // tables.
            retVal = true;
            break;
        }
        GUID childGUID = childObj->getGUID();
        if (!childGUID) {
            LOG_ERROR("not registered");
            break;
        }
        bool isEntered = false;
        if (!enterChild(fRegisteredChildByGUID, childGUID, childObj, isEntered)) {
            LOG_ERROR("raw pointer mismatch");
            break;
        }
        if (isEntered) {
            indexAttachedChild(childObj);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Service_abstract::attachUnregisteredChildObj(ConstIObjectPtr childObj) const
{
    bool retVal = false;
    VTL_TRY
        if (!childObj) {
            LOG_ERROR("no child");
            break;
        }
        if (isCoordinatorObj(childObj.get())) {
            retVal = true;
            break;
        }
        if (childObj->getGUID()) {
            LOG_ERROR("child is registered");
            break;
        }
        bool isEntered = false;
        retVal = enterChild(fUnregisteredChildren, childObj, childObj, isEntered);
        if (isEntered) {
            indexAttachedChild(childObj);
        }
    VTL_CATCH
    return retVal;
}

bool Service_abstract::detachFromParent() const
{
    bool retVal = false;
    VTL_TRY
        if (isThisCoordinator()) {
            retVal = true;
            break;
        }
        std::shared_ptr<const IService> parent = liveParentService();
        // Without a live parent the detach fails, whereas a child its parent no longer files,
        // checked next, is already done.
        SANITY_CHECK(parent);
        if (!isChildOwnedByParent()) {
            retVal = true;
            break;
        }
        // Keeps this object alive while the parent gives up its own pointer.
        ConstIObjectPtr thisObj = this->thisObj();
        SANITY_CHECK(parent->ownsChild(thisObj));
        SANITY_CHECK(parent->detachChildObj(thisObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Service_abstract::detachChildObj(ConstIObjectPtr childObj) const
{
    bool retVal = false;
    VTL_TRY
        const char* refusal = nullptr;
        std::shared_ptr<const IService> childService =
            childServiceOrRefusal(childObj, "cannot detach coordinator", refusal);
        if (!childService) {
            LOG_ERROR(refusal);
            break;
        }
        // A child that no live parent files needs no work; past this point some parent has it, and
        // the next check makes sure it is this one.
        if (!childService->isChildOwnedByParent()) {
            retVal = true;
            break;
        }
        if (!ownsChild(childObj)) {
            LOG_ERROR("child of different parent");
            break;
        }
        if (!childObj->getGUID()) {
            SANITY_CHECK(detachUnregisteredChildObj(childObj));
        } else {
            SANITY_CHECK(detachRegisteredChildObj(childObj));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Service_abstract::detachRegisteredChildObj(ConstIObjectPtr childObj) const
{
    bool retVal = false;
    VTL_TRY
        if (!childObj) {
            LOG_ERROR("no child");
            break;
        }
        if (isCoordinatorObj(childObj.get())) {
            retVal = true;
            break;
        }
        GUID childGUID = childObj->getGUID();
        if (!childGUID) {
            LOG_ERROR("child is not registered");
            break;
        }
        bool isRemoved = false;
        if (!removeChild(fRegisteredChildByGUID, childGUID, childObj, isRemoved)) {
            LOG_ERROR("raw pointer mismatch");
            break;
        }
        if (isRemoved) {
            unindexDetachedChild(childObj);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Service_abstract::detachUnregisteredChildObj(ConstIObjectPtr childObj) const
{
    bool retVal = false;
    VTL_TRY
        if (!childObj) {
            LOG_ERROR("no child");
            break;
        }
        if (isCoordinatorObj(childObj.get())) {
            retVal = true;
            break;
        }
        if (childObj->getGUID()) {
            LOG_ERROR("child is registered");
            break;
        }
        bool isRemoved = false;
        retVal = removeChild(fUnregisteredChildren, childObj, childObj, isRemoved);
        if (isRemoved) {
            unindexDetachedChild(childObj);
        }
    VTL_CATCH
    return retVal;
}

bool Service_abstract::ownsChild(ConstIObjectPtr childObj) const
{
    bool retVal = false;
    VTL_TRY
        if (!childObj || (!fRegisteredChildByGUID && !fUnregisteredChildren)) {
            break;
        }
        retVal = childObj->getGUID() ? isRegisteredChild(childObj) : isUnregisteredChild(childObj);
    VTL_CATCH
    return retVal;
}

bool Service_abstract::isRegisteredChild(ConstIObjectPtr childObj) const
{
    bool retVal = false;
    VTL_TRY
        GUID childGUID = childObj ? childObj->getGUID() : nullptr;
        // Asking about an object without a GUID is an error of the caller, not a plain no;
        // ownsChild picks the right method beforehand.
        SANITY_CHECK(childGUID);
        if (!fRegisteredChildByGUID) {
            break;
        }
        retVal = fRegisteredChildByGUID->find(childGUID) != fRegisteredChildByGUID->end();
    VTL_CATCH
    return retVal;
}

bool Service_abstract::isUnregisteredChild(ConstIObjectPtr childObj) const
{
    bool retVal = false;
    VTL_TRY
        if (!childObj) {
            LOG_ERROR("no child");
            break;
        }
        SANITY_CHECK(! childObj->getGUID());
        if (!fUnregisteredChildren) {
            break;
        }
        retVal = fUnregisteredChildren->find(childObj) != fUnregisteredChildren->end();
    VTL_CATCH
    return retVal;
}

bool Service_abstract::isChildOwnedByParent() const
{
    bool retVal = false;
    VTL_TRY
        if (isThisCoordinator()) {
            break;
        }
        std::shared_ptr<const IService> parent = liveParentService();
        if (!parent) {
            break;
        }
        // The parent's tables have the last word, because fParentObj keeps pointing to the former
        // parent after a detach.
        retVal = parent->ownsChild(thisObj());
    VTL_CATCH
    return retVal;
}

ConstIObjectPtr Service_abstract::getParentObj() const
{
    ConstIObjectPtr retVal;
    VTL_TRY
        retVal = fParentObj.lock();
    VTL_CATCH
    return retVal;
}

std::vector<ConstIObjectPtr> Service_abstract::getChildren() const
{
    // The result holds owning copies, so callers may attach or detach children while they go
    // through it. Registered children come first; within each table the order is that of a hash
    // table and must not be relied on.
    std::vector<ConstIObjectPtr> retVal;
    VTL_TRY
        if (fRegisteredChildByGUID) {
            for (const auto& entry : *fRegisteredChildByGUID) {
                retVal.push_back(entry.second);
            }
        }
        if (fUnregisteredChildren) {
            for (const auto& child : *fUnregisteredChildren) {
                retVal.push_back(child);
            }
        }
    VTL_CATCH
    return retVal;
}

// ---- GUID and address ------------------------------------------------------------------------

GUID Service_abstract::createGUID() const
{
    // Leaving the parent and coming back changes the child's place in an up-to-date name index. If
    // two children named x have indexes 0 and 1 and the first gets a GUID here, the second moves
    // to 0 and the first returns as 1.
    GUID retVal = nullptr;
    VTL_TRY
        GUID guid = getGUID();
        if (guid) {
            retVal = guid;
            break;
        }
        bool isCoordinator = isThisCoordinator();
        ConstIObjectPtr parentObj = fParentObj.lock();
        if (!isCoordinator && !parentObj) {
            LOG_ERROR("no parent");
            break;
        }
        // The parent files its children by GUID state: leave its unregistered set first ...
        if (!detachFromParent()) {
            LOG_ERROR("cannot detach");
            break;
        }
        guid = Object::createGUID();
        if (!guid) {
            LOG_ERROR("no guid");
            break;
        }
        retVal = guid;
        if (isCoordinator) {
            break;
        }
        // ... and come back into its registered map.
        if (!attachToParent(parentObj)) {
            LOG_ERROR("cannot attach");
        }
    VTL_CATCH
    return retVal;
}

// Asking for an address can change state: createGUID gives a service its GUID on first use and
// moves it to the parent's registered map.
IObjectPtr Service_abstract::getAddressObj() const
{
    IObjectPtr retVal;
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        // A service without a GUID (one that has no parent) has no address; createGUID has said why.
        GUID guid = createGUID();
        if (!guid) {
            break;
        }
        retVal = LocalResolvedAddress::factoryFromGUIDs(guid, internalCoordinator->createGUID());
    VTL_CATCH
    return retVal;
}

// ---- Name index ------------------------------------------------------------------------------

bool Service_abstract::deleteChildMappingsByNameMap() const
{
    bool retVal = false;
    VTL_TRY
        fChildMappingsByName.reset();
        // Made again, from the child tables, by the next lookup.
        fChildIndexLookupTablesDirty = true;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Service_abstract::refreshChildIndexLookupTables() const
{
    bool retVal = false;
    VTL_TRY
        if (!fChildIndexLookupTablesDirty) {
            retVal = true;
            break;
        }
        fChildMappingsByName.reset();
        fChildIndexLookupTablesDirty = false;
        bool allOK = true;
        // Indexes given by a rebuild follow the tables' order, registered children before
        // unregistered ones, so they can differ from the order of attaching that the step-by-step
        // updates keep.
        if (fRegisteredChildByGUID) {
            for (const auto& entry : *fRegisteredChildByGUID) {
                // The call stands before && so that the remaining children are still indexed after
                // one has failed.
                allOK = refreshChildIndexInNameMap(entry.second) && allOK;
            }
        }
        if (allOK && fUnregisteredChildren) {
            for (const auto& child : *fUnregisteredChildren) {
                allOK = refreshChildIndexInNameMap(child) && allOK;
            }
        }
        SANITY_CHECK(allOK);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Appends the child under its name. It must be filed in a table beforehand, since ownership is
// checked first; indexAttachedChild is therefore called after the child has been entered.
bool Service_abstract::refreshChildIndexInNameMap(ConstIObjectPtr childObj) const
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(this->ownsChild(childObj));
        ASSIGN_CONST_TYPED(IService, childService, childObj);
        const std::string& childName = childService->getName();
        SANITY_CHECK(! childName.empty());
        // Each name has two tables that mirror each other: children by index, and the index by
        // child. Changes must keep both in step.
        ChildMappings& mappings = createdWhenMissing(fChildMappingsByName)[childName];
        if (!mappings.first) {
            mappings.first = std::make_unique<ChildByNumericalIndex>();
        }
        ChildByNumericalIndex* childByNumericalIndex = mappings.first.get();
        NumericalIndexByChild* numericalIndexByChild = &createdWhenMissing(mappings.second);
        SANITY_CHECK(numericalIndexByChild->find(childObj) == numericalIndexByChild->end());
        // The size before the append is the new index: with two children of this name, at 0 and 1,
        // the next gets 2.
        size_t index = childByNumericalIndex->size();
        childByNumericalIndex->push_back(childObj);
        (*numericalIndexByChild)[childObj] = index;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The name index follows each attach and detach, so that a lookup never rebuilds it: a child
// takes the next index of its name, and the later children of its name move down when it goes.
void Service_abstract::indexAttachedChild(const ConstIObjectPtr& childObj) const
{
    fIsChildServicesStale = true;
    if (fChildIndexLookupTablesDirty) {
        return;
    }
    std::shared_ptr<const IService> childService = std::dynamic_pointer_cast<const IService>(childObj);
    if (!childService || childService->getName().empty() || !refreshChildIndexInNameMap(childObj)) {
        // The next lookup rebuilds the index (and says what is wrong with the child).
        fChildIndexLookupTablesDirty = true;
    }
}

void Service_abstract::unindexDetachedChild(const ConstIObjectPtr& childObj) const
{
    fIsChildServicesStale = true;
    if (fChildIndexLookupTablesDirty || !fChildMappingsByName) {
        // Either the next lookup rebuilds the index anyway, or there is none to correct.
        return;
    }
    std::shared_ptr<const IService> childService = std::dynamic_pointer_cast<const IService>(childObj);
    // Relies on the name the child had when it was indexed. If getName now gives another, the
    // entry is not found here or below, and the index is marked for a rebuild.
    auto mappings = childService ? fChildMappingsByName->find(childService->getName()) : fChildMappingsByName->end();
    if (mappings == fChildMappingsByName->end() || !mappings->second.first || !mappings->second.second) {
        fChildIndexLookupTablesDirty = true;
        return;
    }
    ChildByNumericalIndex& childByNumericalIndex = *mappings->second.first;
    NumericalIndexByChild& numericalIndexByChild = *mappings->second.second;
    auto position = numericalIndexByChild.find(childObj);
    if (position == numericalIndexByChild.end()) {
        fChildIndexLookupTablesDirty = true;
        return;
    }
    const size_t index = position->second;
    numericalIndexByChild.erase(position);
    childByNumericalIndex.erase(childByNumericalIndex.begin() + static_cast<std::ptrdiff_t>(index));
    // Example: a, b and c have 0, 1 and 2. Taking out b moves c to position 1 in the vector, and
    // this loop then sets its stored index from 2 to 1.
    for (size_t later = index; later < childByNumericalIndex.size(); ++later) {
        numericalIndexByChild[childByNumericalIndex[later]] = later;
    }
    // A name without children is dropped, so lookups treat it like one never used. The two
    // references above end with this erase.
    if (childByNumericalIndex.empty()) {
        fChildMappingsByName->erase(mappings);
    }
}

ConstIObjectPtr Service_abstract::getChildByNameIndex(const std::string& name, size_t index) const
{
    ConstIObjectPtr retVal;
    VTL_TRY
        if (!fRegisteredChildByGUID && !fUnregisteredChildren) {
            break;
        }
        refreshChildIndexLookupTables();
        if (!fChildMappingsByName) {
            break;
        }
        auto iter = fChildMappingsByName->find(name);
        if (iter == fChildMappingsByName->end() || !iter->second.first) {
            break;
        }
        const ChildByNumericalIndex& childByNumericalIndex = *iter->second.first;
        // An index past the last child gives null, as does an entry whose child has ended, because
        // the vector keeps only weak pointers.
        if (index < childByNumericalIndex.size()) {
            retVal = childByNumericalIndex[index].lock();
        }
    VTL_CATCH
    return retVal;
}

size_t Service_abstract::getChildCountByName(const std::string& name) const
{
    size_t retVal = 0;
    VTL_TRY
        if (!fRegisteredChildByGUID && !fUnregisteredChildren) {
            break;
        }
        refreshChildIndexLookupTables();
        if (!fChildMappingsByName) {
            break;
        }
        auto iter = fChildMappingsByName->find(name);
        if (iter == fChildMappingsByName->end()) {
            break;
        }
        const ChildByNumericalIndex* childByNumericalIndex = iter->second.first.get();
        SANITY_CHECK(childByNumericalIndex);
        retVal = childByNumericalIndex->size();
    VTL_CATCH
    return retVal;
}

size_t Service_abstract::getChildIndexInNameMap(ConstIObjectPtr childObj) const
{
    // A marker is needed because 0 is a valid index, that of the first child of its name.
    size_t retVal = NO_CHILD_INDEX;
    VTL_TRY
        if (!ownsChild(childObj)) {
            break;
        }
        refreshChildIndexLookupTables();
        if (!fChildMappingsByName) {
            break;
        }
        ASSIGN_CONST_TYPED(IService, childService, childObj);
        const std::string& childName = childService->getName();
        SANITY_CHECK(! childName.empty());
        auto iter = fChildMappingsByName->find(childName);
        if (iter == fChildMappingsByName->end()) {
            break;
        }
        const NumericalIndexByChild* numericalIndexByChild = iter->second.second.get();
        SANITY_CHECK(numericalIndexByChild);
        auto childIter = numericalIndexByChild->find(childObj);
        if (childIter != numericalIndexByChild->end()) {
            retVal = childIter->second;
        }
    VTL_CATCH
    return retVal;
}

size_t Service_abstract::getIndexInNameMap() const
{
    size_t retVal = NO_CHILD_INDEX;
    VTL_TRY
        if (isThisCoordinator()) {
            break;
        }
        std::shared_ptr<const IService> parent = liveParentService();
        if (!parent) {
            LOG_ERROR("no parent");
            break;
        }
        retVal = parent->getChildIndexInNameMap(thisObj());
    VTL_CATCH
    return retVal;
}

// ---- Messages and events ---------------------------------------------------------------------

bool Service_abstract::receiveMessage(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IEvent, event, Event::factoryFromNamePayload( "messageReceived", messageObj));
        // The event is fired directly instead of going through queueEvent. Handlers attached to
        // "messageReceived" find the message in the event's payload.
        SANITY_CHECK(this->fireEvent(event));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Service_abstract::queueEvent(IObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IEvent, event, eventObj);
        // Reached only for an object that is an IEvent. It waits here until step 2 of a service
        // cycle takes the queue over.
        fEventQueue.push_back(eventObj);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Looks only at the children: without any, the service counts as idle, and a single busy child
// makes the answer false.
bool Service_abstract::isIdle() const
{
    bool retVal = true;
    VTL_TRY
        for (const ConstIObjectPtr& child : getChildren()) {
            std::shared_ptr<const IService> childService = std::dynamic_pointer_cast<const IService>(child);
            if (childService && !childService->isIdle()) {
                retVal = false;
                break;
            }
        }
    VTL_CATCH
    return retVal;
}

// ---- End of life -----------------------------------------------------------------------------

bool Service_abstract::deregisterObject()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(detachFromParent());
        // Marks the index dirty, so that taking out the children one by one below does not
        // renumber it each time.
        deleteChildMappingsByNameMap();
        bool allOK = detachAllChildren();
        SANITY_CHECK(allOK);
        SANITY_CHECK(Object::deregisterObject());
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Service_abstract::detachAllChildren() const
{
    // removeChild nulls the table with its last entry, which ends the loop. The first entry is
    // fetched anew each time, as the erase makes older iterators to it invalid. A coordinator in
    // the table would never be taken out and the loop would not end.
    while (fRegisteredChildByGUID) {
        ConstIObjectPtr child = fRegisteredChildByGUID->begin()->second;
        if (!detachRegisteredChildObj(child)) {
            LOG_ERROR("failed detachRegisteredChildObj");
            // Going on would fetch the same child again without end.
            return false;
        }
    }
    while (fUnregisteredChildren) {
        ConstIObjectPtr child = *fUnregisteredChildren->begin();
        if (!detachUnregisteredChildObj(child)) {
            LOG_ERROR("failed detachUnregisteredChildObj");
            return false;
        }
    }
    return true;
}

void Service_abstract::deleter(Service_abstract* service)
{
    VTL_TRY
        SANITY_CHECK(service);
        // Release the tables first: a child this service alone held ends here, before its parent.
        std::unique_ptr<std::unordered_map<GUID, ConstIObjectPtr>> registered = std::move(service->fRegisteredChildByGUID);
        std::shared_ptr<std::unordered_set<ConstIObjectPtr>> unregistered = std::move(service->fUnregisteredChildren);
        std::unique_ptr<std::unordered_map<std::string, ChildMappings>> mappings = std::move(service->fChildMappingsByName);
        registered.reset();
        unregistered.reset();
        mappings.reset();
        EventSource::deleter(service);
    VTL_CATCH
}


// ---- The service cycle ----------------------------------------------------------------------

void Service_abstract::timeslice_yielding(const TaskPtr& task, bool& success)
{
    // Values that must outlast a yield are kept in this frame, because the function is left and
    // entered again during one cycle and ordinary locals are lost.
    struct LocalVariableState : public virtual OMFunctionState {
        std::shared_ptr<IService> childService;
        bool childSuccess = false;
        std::shared_ptr<const IEvent> event;
        IObjectPtr eventObj;
        size_t eventPos = 0;
        bool success = false;
    };
    VTL_TRY
        ResumableFrame<LocalVariableState> frame(task);
        // Only the first entry of a cycle resets the results; a resumed one keeps what the
        // children reported so far.
        if (frame.isFresh()) {
            success = false;
            frame->childSuccess = false;
            frame->success = true;
        }
        while (frame.nextStep()) {
            // Steps run 1, 2, then 3 until the events are used up, then 4 and 5 in turn for each
            // child, and 6 at the end.
            switch (frame.resumePoint()) {
            case OMFunctionState::START:
                frame.goTo(1);
                break;
            case 1: {
                // getChildren yields pointers to const, but a child's cycle changes it, so the
                // registry supplies the modifiable object by ID. The list is reused until an
                // attach or detach marks it stale.
                if (fIsChildServicesStale) {
                    fIsChildServicesStale = false;
                    fChildServices.clear();
                    for (const ConstIObjectPtr& child : getChildren()) {
                        fChildServices.push_back(
                            {child, std::dynamic_pointer_cast<IService>(Vtl::Object::getObjectFromID(child->getID()))});
                    }
                }
                // Children attached from here on wait for the next cycle.
                fChildServiceObjs = fChildServices;
                // Step 4 counts down from here: with three children it takes entries 2, 1 and 0.
                // The position is a member, so a service can be in only one cycle at a time.
                fChildServiceObjIndex = fChildServiceObjs.size();
                frame.goTo(2);
                break;
            }
            case 2: {
                if (fEventQueue.empty()) {
                    fEventsBeingProcessed.clear();
                } else {
                    std::shared_ptr<IInternalCoordinator> internalCoordinator;
                    ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
                    SANITY_CHECK(internalCoordinator->reportMessagingActivityInEventLoop());
                    // The whole batch is taken over, so events queued by handlers wait for the
                    // next cycle and cannot keep this one from ending.
                    fEventsBeingProcessed = std::move(fEventQueue);
                    // A moved-from container is valid but its content is unspecified, so it is
                    // emptied explicitly.
                    fEventQueue.clear();
                }
                frame->eventPos = 0;
                frame.goTo(3);
            }
                [[fallthrough]];
            case 3: {
                // Events not yet due go back on the queue, behind anything queued meanwhile.
                size_t& eventPos = frame->eventPos;
                // Example: A is due, B is not, C is due. The first pass fires A; the second puts B
                // back on the queue and fires C; the third finds nothing left and goes on to step
                // 4.
                while (eventPos < fEventsBeingProcessed.size()) {
                    std::shared_ptr<const IEvent> candidate =
                        std::dynamic_pointer_cast<const IEvent>(fEventsBeingProcessed[eventPos]);
                    if (!candidate || candidate->canExecuteNow()) {
                        break;
                    }
                    fEventQueue.push_back(fEventsBeingProcessed[eventPos]);
                    ++eventPos;
                }
                if (eventPos >= fEventsBeingProcessed.size()) {
                    frame.goTo(4);
                    break;
                }
                IObjectPtr eventObj = fEventsBeingProcessed[eventPos];
                ASSIGN_CONST_TYPED(IEvent, event, eventObj);
                frame->eventObj = eventObj;
                frame->event = event;
                ++eventPos;
                // The result is not used, so an event whose firing reports failure stops neither
                // the later events nor the children's turns.
                this->fireEvent(eventObj);
                frame.stay();
                break;
            }
            case 4: {
                IServicePtr nextChildService;
                ConstIObjectPtr childServiceObj;
                // Goes past entries whose child has ended. It stops at a usable service or at a
                // live object that has no service recorded.
                while (!nextChildService && !childServiceObj && fChildServiceObjIndex > 0) {
                    --fChildServiceObjIndex;
                    const ChildEntry& entry = fChildServiceObjs[fChildServiceObjIndex];
                    nextChildService = entry.childService.lock();
                    if (!nextChildService) {
                        childServiceObj = entry.childServiceObj.lock();
                        if (!childServiceObj) {
                            LOG_NOTE("no childServiceObj");
                        }
                    }
                }
                if (childServiceObj) {
                    // A live child that was no service of the registry: unless it has become one,
                    // the cycle ends with an error here.
                    ASSIGN_TYPED(IService, childService, Vtl::Object::getObjectFromID(childServiceObj->getID()));
                    nextChildService = childService;
                }
                if (nextChildService) {
                    frame->childService = nextChildService;
                    frame.goTo(5);
                    break;
                }
            }
                // Every child has had its turn.
                [[fallthrough]];
            // Reached by falling through from step 4, so it must stay directly behind it; nothing
            // jumps to 6.
            case 6: {
                // The next line declares a local named success that hides the parameter, which
                // stays reachable through this reference.
                bool& cycleSuccess = success;
                bool success = frame->success;
                if (success) {
                    cycleSuccess = true;
                }
                // A failed child makes the cycle fail only here, after the others have had their
                // turns; the parameter then still has the false set at the start.
                SANITY_CHECK(success);
                frame.done();
                break;
            }
            case 5:
                // The child runs on the same task and writes its result into the frame, which
                // outlasts a yield within the child.
                frame->childService->timeslice_yielding(task, frame->childSuccess);
                frame.returnedFrom(5);
                break;
            case OMFunctionState::finished(5):
                // Once a child has failed, the value stays false whatever later children report.
                frame->success = frame->success && frame->childSuccess;
                // Gives up the pointer so that the frame does not keep the child alive during
                // other turns.
                frame->childService.reset();
                frame.goTo(4);
                break;
            }
        }
    VTL_CATCH
}

} // namespace Vtl
