/*
 * Keeps the process-wide registries behind Object: live objects by id and by GUID, and class
 * factories by type name. An object enters the id registry first, through registerObjectID; a GUID
 * comes later and on demand, and its registration finds the object by way of the id. Both object
 * registries hold weak references, so they never keep an object alive, and deleter takes the
 * entries out when the last owner lets go. The entry points that use a map call initClass before
 * it, and after deleteClass they find null maps and have to cope with that. The self-test
 * functions at the end reach a class's check through IObjectTestHost.
 */
#include "VtlObject/VtlObject.h"

#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlObjectTestHost.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

// Constant-initialised, so static initialisers in other files can already use it.
constinit const IObjectPtr Object::OBJECT_NULL;

// The last id given out. It is raised before use, so the first object gets 1 and 0 remains free to
// mean not registered.
size_t Object::fPreviousObjectID = 0;
size_t Object::fObjectCount = 0;
bool Object::fIsClassInited = false;
Object::IDToObjectMap* Object::fIDToObjectMap = nullptr;
Object::GUIDToObjectMap* Object::fObjectMap = nullptr;
Object::FactoryMap* Object::fFactoryMap = nullptr;
Object::DeserializationFactoryMap* Object::fDeserializationFactoryMap = nullptr;
Object::ByNameFactoryMap* Object::fByNameFactoryMap = nullptr;
Object::PrototypeMap* Object::fPrototypeMap = nullptr;

namespace {

// Indexed by the numeric value of OpCode, so the order must follow the enum: EVAL is 12 and finds
// "eval". A new code needs its entry at the same position, and the upper bound in opCodeToString
// must move with it.
const char* const OP_CODE_NAMES[] = {
    "none",    "terminate",    "ping",        "ping_reply", "logTrace",  "logNote",
    "logWarning", "logError",  "stdOut",      "stdErr",     "openSession", "closeSession",
    "eval",    "evalFile",     "evalResult",  "dataRequest", "dataReply",
};

// All six registries are made here, so they share one load factor: at most one entry per bucket on
// average before the map grows.
template <class Map>
Map* newMap()
{
    Map* map = new Map();
    map->max_load_factor(1.0f);
    return map;
}

// Registers a factory of any of the three kinds: the first registration of a name stays.
template <class Map, class Ftn>
bool registerInMap(Map* map, const char* missingMessage, const std::string& typeName, Ftn factory)
{
    // The callers run initClass first, so the map is null only after deleteClass.
    if (!map) {
        LOG_ERROR(missingMessage);
        return false;
    }
    // Checked before the assignment below, which would otherwise silently replace the earlier
    // factory. The three kinds have separate maps, so one type name may appear once in each.
    if (map->find(typeName) != map->end()) {
        LOG_ERROR("duplicate typeName");
        return false;
    }
    (*map)[typeName] = factory;
    return true;
}

template <class Map>
bool deregisterFromMap(Map* map, const std::string& typeName)
{
    if (!map) {
        return true;
    }
    auto iter = map->find(typeName);
    // Removing a name twice, or one that was never registered, is an error, unlike removal after
    // the maps are gone.
    if (iter == map->end()) {
        LOG_ERROR(Utils::stringWithFormat("unregistered typeName %s", typeName.c_str()));
        return false;
    }
    map->erase(iter);
    return true;
}

template <class Wrapper, class Map>
Wrapper lookUpInMap(Map* map, const char* missingMessage, const std::string& typeName)
{
    if (!map) {
        LOG_ERROR(missingMessage);
        return Wrapper();
    }
    auto iter = map->find(typeName);
    // An unknown name gives an empty wrapper without a log entry; only a null map is logged.
    // Callers that need the factory have to report its absence themselves.
    if (iter == map->end()) {
        return Wrapper();
    }
    return Wrapper(iter->second);
}

// Tests the objects one by one, each looked up again by its id: a test may create or end
// objects, which would invalidate an iterator over the registry itself.
bool testObjects(const std::vector<size_t>& ids)
{
    for (size_t id : ids) {
        // An object that ended after the ids were collected gives null here and is passed over,
        // not counted as a failure. The first object that fails ends the round, and objects
        // registered meanwhile are not visited.
        IObjectPtr obj = Object::getObjectFromID(id);
        if (obj && !obj->test()) {
            return false;
        }
    }
    return true;
}

} // namespace

// The maps come into being with the first use of the class, whatever the order of static
// initialisation of the files that use it.
void Object::initClass()
{
    if (fIsClassInited) {
        return;
    }
    // Never reset, not even by deleteClass, which is what keeps the maps from being allocated a
    // second time.
    fIsClassInited = true;
    fIDToObjectMap = newMap<IDToObjectMap>();
    fObjectMap = newMap<GUIDToObjectMap>();
    fFactoryMap = newMap<FactoryMap>();
    fDeserializationFactoryMap = newMap<DeserializationFactoryMap>();
    fByNameFactoryMap = newMap<ByNameFactoryMap>();
    fPrototypeMap = newMap<PrototypeMap>();
}

// Does not touch the registries; that is the work of deleter. An object ended by a plain delete
// would leave its entries and its count behind.
Object::~Object() = default;

bool Object::registerObjectID(const IObjectPtr& objPtr)
{
    bool retVal = false;
    VTL_TRY
        initClass();
        if (!fIDToObjectMap) {
            LOG_ERROR("no fIDToObjectMap");
            break;
        }
        ASSIGN_TYPED(Object, obj, objPtr);
        // An object keeps one id while registered. Only deregisterObject sets the field back to 0,
        // after which the object can be registered again under a new id.
        if (obj->fID != 0) {
            LOG_ERROR("already registered");
            break;
        }
        // Ids only go up and are not reused: when object 1 ends while 2 lives, the next one gets
        // 3. An old id therefore finds nothing rather than a different object.
        ++fPreviousObjectID;
        ++fObjectCount;
        obj->fID = fPreviousObjectID;
        (*fIDToObjectMap)[obj->fID] = objPtr;
        retVal = true;
    VTL_CATCH
    return retVal;
}

IObjectPtr Object::getObjectFromID(size_t id)
{
    IObjectPtr retVal;
    VTL_TRY
        initClass();
        SANITY_CHECK(fIDToObjectMap);
        auto iter = fIDToObjectMap->find(id);
        if (iter != fIDToObjectMap->end()) {
            // Gives null when the object is already ending, even if its entry is still in the map.
            retVal = iter->second.lock();
        }
    VTL_CATCH
    return retVal;
}

ConstIObjectPtr Object::getRegisteredObject(GUID guid)
{
    ConstIObjectPtr retVal;
    VTL_TRY
        initClass();
        if (!fObjectMap) {
            LOG_ERROR("no fObjectMap");
            break;
        }
        if (!guid) {
            LOG_ERROR("no guid");
            break;
        }
        auto iter = fObjectMap->find(guid);
        if (iter != fObjectMap->end()) {
            retVal = iter->second.lock();
        }
    VTL_CATCH
    return retVal;
}

size_t Object::getObjectCount()
{
    initClass();
    return fObjectCount;
}

// Returns the existing GUID or makes one on first use. A failed registration is logged, but the
// GUID made on the way is still returned, so a non-null result does not prove that
// getRegisteredObject will find the object.
GUID Object::createGUID() const
{
    GUID retVal = nullptr;
    VTL_TRY
        if (!fGUID && !registerObjectGUID()) {
            LOG_ERROR("failed to register");
        }
        retVal = fGUID;
    VTL_CATCH
    return retVal;
}

bool Object::registerObjectGUID() const
{
    bool retVal = false;
    VTL_TRY
        initClass();
        SANITY_CHECK(fObjectMap);
        if (fGUID) {
            retVal = true;
            break;
        }
        // The GUID stays on the object even when the registration below fails.
        fGUID = GUIDClass::randomFactory();
        SANITY_CHECK(fGUID);
        // Needs an object already owned by a shared_ptr. In a const method this yields only a
        // const pointer, while the map stores references to non-const objects, so the non-const
        // one is fetched from the id registry. The object must therefore have been given its id
        // before its GUID.
        std::shared_ptr<const Object> objPtr = shared_from_this();
        ASSIGN_TYPED(IObject, nonConstObjPtr, Vtl::Object::getObjectFromID(objPtr->getID()));
        (*fObjectMap)[fGUID] = nonConstObjPtr;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Erases the entry and lowers the count but leaves fID as it is, since the method is const.
// deregisterObject clears the field afterwards; deleter need not, as the object is about to go.
bool Object::deregisterObjectID() const
{
    bool retVal = false;
    VTL_TRY
        initClass();
        if (!fIDToObjectMap) {
            LOG_NOTE("no fIDToObjectMap");
            retVal = true;
            break;
        }
        // Nothing was registered, so there is nothing to undo and this counts as success.
        if (fID == 0) {
            retVal = true;
            break;
        }
        auto iter = fIDToObjectMap->find(fID);
        SANITY_CHECK(iter != fIDToObjectMap->end());
        fIDToObjectMap->erase(iter);
        --fObjectCount;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Object::deregisterObjectGUID() const
{
    bool retVal = false;
    VTL_TRY
        initClass();
        if (!fObjectMap) {
            LOG_NOTE("no fObjectMap");
            retVal = true;
            break;
        }
        if (!fGUID) {
            retVal = true;
            break;
        }
        auto iter = fObjectMap->find(fGUID);
        // The object carries a GUID that the map does not know, for instance because its
        // registration failed half way.
        if (iter == fObjectMap->end()) {
            LOG_ERROR("object not registered");
            break;
        }
        fObjectMap->erase(iter);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Takes a living object out of both registries and clears the two fields, so that deleter later
// finds nothing left to deregister.
bool Object::deregisterObject()
{
    bool retVal = false;
    VTL_TRY
        if (fGUID) {
            SANITY_CHECK(deregisterObjectGUID());
            fGUID = nullptr;
        }
        if (fID != 0) {
            SANITY_CHECK(deregisterObjectID());
            fID = 0;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Object::isObjectGUIDRegistered() const
{
    bool retVal = false;
    VTL_TRY
        initClass();
        SANITY_CHECK(fObjectMap);
        // Having no GUID is an ordinary false; having one that is not in the map is logged as an
        // error.
        if (!fGUID) {
            break;
        }
        if (fObjectMap->find(fGUID) == fObjectMap->end()) {
            LOG_ERROR("object not registered");
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The address serves as the hash, matching operator==, which compares identity. A class that
// overrides == with a value comparison must override this too, or equal objects would land in
// different buckets.
size_t Object::hash() const
{
    return hashPtr(static_cast<const Object*>(this));
}

// The results of the deregistering calls are ignored, because the object has to be deleted
// whatever they say. By the time a shared_ptr calls this, no owner is left, so a lookup meanwhile
// gets null from lock(). The virtual destructor lets the delete through an Object pointer destroy
// the derived parts as well.
void Object::deleter(Object* object)
{
    VTL_TRY
        SANITY_CHECK(object);
        if (object->fID != 0) {
            object->deregisterObjectID();
        }
        if (object->fGUID) {
            object->deregisterObjectGUID();
        }
    VTL_CATCH
    // No registry reaches the object any more.
    delete object;
}

void Object::deleteClass()
{
    // Running initClass first sets its flag even if the class was never used, so no later call can
    // allocate the maps again.
    VTL_TRY
        initClass();
        delete fIDToObjectMap;
        fIDToObjectMap = nullptr;
        delete fObjectMap;
        fObjectMap = nullptr;
        delete fFactoryMap;
        fFactoryMap = nullptr;
        delete fDeserializationFactoryMap;
        fDeserializationFactoryMap = nullptr;
        delete fByNameFactoryMap;
        fByNameFactoryMap = nullptr;
        // The only registry with owning pointers, so objects may end during this delete. The id
        // and GUID maps are already null by then, and deregistering such an object returns true
        // early instead of working on a deleted map.
        delete fPrototypeMap;
        fPrototypeMap = nullptr;
    VTL_CATCH
}

bool Object::registerFactory(const std::string& typeName, FactoryFtnPtr factory)
{
    bool retVal = false;
    VTL_TRY
        initClass();
        retVal = registerInMap(fFactoryMap, "no fFactoryMap", typeName, factory);
    VTL_CATCH
    return retVal;
}

bool Object::deregisterFactory(const std::string& typeName)
{
    bool retVal = false;
    VTL_TRY
        initClass();
        retVal = deregisterFromMap(fFactoryMap, typeName);
    VTL_CATCH
    return retVal;
}

FactoryWrapperClass Object::getFactory(const std::string& typeName)
{
    FactoryWrapperClass retVal;
    VTL_TRY
        initClass();
        retVal = lookUpInMap<FactoryWrapperClass>(fFactoryMap, "no fFactoryMap", typeName);
    VTL_CATCH
    return retVal;
}

bool Object::registerDeserializationFactory(const std::string& typeName, DeserializationFactoryFtnPtr factory)
{
    bool retVal = false;
    VTL_TRY
        initClass();
        retVal = registerInMap(fDeserializationFactoryMap, "no fDeserializationFactoryMap", typeName, factory);
    VTL_CATCH
    return retVal;
}

bool Object::deregisterDeserializationFactory(const std::string& typeName)
{
    bool retVal = false;
    VTL_TRY
        initClass();
        retVal = deregisterFromMap(fDeserializationFactoryMap, typeName);
    VTL_CATCH
    return retVal;
}

DeserializationFactoryWrapperClass Object::getDeserializationFactory(const std::string& typeName)
{
    DeserializationFactoryWrapperClass retVal;
    VTL_TRY
        initClass();
        retVal = lookUpInMap<DeserializationFactoryWrapperClass>(fDeserializationFactoryMap,
                                                                 "no fDeserializationFactoryMap", typeName);
    VTL_CATCH
    return retVal;
}

bool Object::registerByNameFactory(const std::string& typeName, ByNameFactoryFtnPtr factory)
{
    bool retVal = false;
    VTL_TRY
        initClass();
        retVal = registerInMap(fByNameFactoryMap, "no fByNameFactoryMap", typeName, factory);
    VTL_CATCH
    return retVal;
}

bool Object::deregisterByNameFactory(const std::string& typeName)
{
    bool retVal = false;
    VTL_TRY
        initClass();
        retVal = deregisterFromMap(fByNameFactoryMap, typeName);
    VTL_CATCH
    return retVal;
}

ByNameFactoryWrapperClass Object::getByNameFactory(const std::string& typeName)
{
    ByNameFactoryWrapperClass retVal;
    VTL_TRY
        initClass();
        retVal = lookUpInMap<ByNameFactoryWrapperClass>(fByNameFactoryMap, "no fByNameFactoryMap", typeName);
    VTL_CATCH
    return retVal;
}

StringList Object::getRegisteredTypeNames()
{
    StringList retVal;
    VTL_TRY
        initClass();
        if (!fPrototypeMap) {
            LOG_ERROR("no fPrototypeMap");
            break;
        }
        for (const auto& entry : *fPrototypeMap) {
            retVal.push_back(entry.first);
        }
    VTL_CATCH
    return retVal;
}

// An enum class can hold any int32_t, so the value is checked against both ends before it indexes
// the table: 16 gives "dataReply", while 17 and -1 are logged and give "?".
std::string Object::opCodeToString(OpCode opCode)
{
    std::string retVal = "?";
    VTL_TRY
        int32_t value = static_cast<int32_t>(opCode);
        // Negative values are as unknown as those above the table.
        if (value < 0 || value > static_cast<int32_t>(OpCode::DATA_REPLY)) {
            LOG_ERROR("unknown opCode");
            break;
        }
        retVal = OP_CODE_NAMES[value];
    VTL_CATCH
    return retVal;
}

bool Object::testObjectsInIDToObjectMap()
{
    bool retVal = false;
    VTL_TRY
        initClass();
        SANITY_CHECK(fIDToObjectMap);
        if (IObjectTestHost::get() && IObjectTestHost::get()->isRunningTests()) {
            retVal = true;
            break;
        }
        // Only the ids are copied, so the list does not keep any object alive while the tests run.
        std::vector<size_t> ids;
        ids.reserve(fIDToObjectMap->size());
        for (const auto& entry : *fIDToObjectMap) {
            ids.push_back(entry.first);
        }
        retVal = testObjects(ids);
    VTL_CATCH
    return retVal;
}

// Finds the check for the object's type name and runs it on this object. True can also mean that
// nothing was checked, as the two early exits show.
bool Object::test()
{
    bool retVal = false;
    VTL_TRY
        if (fTestStarted) {
            retVal = true;
            break;
        }
        // Without a running coordinator the object check is skipped and counts as passed.
        if (!IRuntimeHost::get().isCoordinatorRunning()) {
            retVal = true;
            break;
        }
        fTestStarted = true;
        const std::string& objectTypeName = typeName();
        IObjectTestHost* objectTestHost = IObjectTestHost::get();
        SANITY_CHECK(objectTestHost);
        // A class without a test is logged by the lookup.
        std::shared_ptr<IObjectTest> classTest = objectTestHost->getClassTest(objectTypeName);
        if (!classTest) {
            break;
        }
        SANITY_CHECK(classTest->objectTest(shared_from_this()));
        fTestStarted = false;
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string Object::toString() const
{
    std::string retVal;
    VTL_TRY
        retVal = typeName();
        if (fGUID) {
            retVal += "[";
            retVal += fGUID->toString(GUIDStringFormat::UPPERCASE_DASHED);
            retVal += "])";
        }
    VTL_CATCH
    return retVal;
}

bool Object::operator==(const IObject& other) const
{
    bool retVal = false;
    // Identity, not value: an object equals only itself. Anything that is not an Object casts to
    // null and so compares unequal.
    VTL_TRY
        retVal = dynamic_cast<const Object*>(&other) == this;
    VTL_CATCH
    return retVal;
}

bool Object::operator!=(const IObject& other) const
{
    bool retVal = false;
    // Calls the operator== of the other object, with the operands swapped. A class that overrides
    // == must keep it symmetric, or == and != could both hold for the same pair.
    VTL_TRY
        retVal = !(other == *this);
    VTL_CATCH
    return retVal;
}

// An expired reference hashes to 0 and not to the value it had while its object lived, so the hash
// of a key changes when its object ends. Entries have to be removed while the object is still
// alive.
size_t WeakConstIObjectPtr_HashFunctor::operator()(const WeakConstIObjectPtr& weakObj) const
{
    size_t retVal = 0;
    VTL_TRY
        ConstIObjectPtr obj = weakObj.lock();
        if (obj) {
            retVal = obj->hash();
        }
    VTL_CATCH
    return retVal;
}

// An expired reference equals nothing, not even itself, so a lookup by key cannot find its entry.
bool WeakConstIObjectPtr_EqualFunctor::operator()(const WeakConstIObjectPtr& first,
                                                 const WeakConstIObjectPtr& second) const
{
    bool retVal = false;
    VTL_TRY
        ConstIObjectPtr firstObj = first.lock();
        ConstIObjectPtr secondObj = second.lock();
        if (!firstObj || !secondObj) {
            break;
        }
        // The same pointer settles it without a virtual call; otherwise the operator== of the
        // first object decides, which in some classes may compare values.
        retVal = firstObj == secondObj || *firstObj == *secondObj;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
