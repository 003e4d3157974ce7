#ifndef VTL_OBJECT_H
#define VTL_OBJECT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlFactoryTestWrapper.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

class IObject;
class Object;

typedef std::shared_ptr<IObject> IObjectPtr;
typedef std::shared_ptr<const IObject> ConstIObjectPtr;
typedef std::weak_ptr<IObject> WeakIObjectPtr;
typedef std::weak_ptr<const IObject> WeakConstIObjectPtr;

// The argument of every class's static registerDeregisterClass.
enum class RegisterDeregister : int {
    REGISTER = 0,
    DEREGISTER = 1,
};

// The operation code of a message.
enum class OpCode : int32_t {
    NONE = 0,
    TERMINATE = 1,
    PING = 2,
    PING_REPLY = 3,
    LOG_TRACE = 4,
    LOG_NOTE = 5,
    LOG_WARNING = 6,
    LOG_ERROR = 7,
    STD_OUT = 8,
    STD_ERR = 9,
    OPEN_SESSION = 10,
    CLOSE_SESSION = 11,
    EVAL = 12,
    EVAL_FILE = 13,
    EVAL_RESULT = 14,
    DATA_REQUEST = 15,
    DATA_REPLY = 16,
};

// The interface of every runtime object.
class IObject {
public:
    virtual ~IObject() = default;

    virtual GUID createGUID() const = 0;
    virtual bool deregisterObject() = 0;
    virtual bool deregisterObjectGUID() const = 0;
    virtual bool deregisterObjectID() const = 0;
    virtual GUID getGUID() const = 0;
    virtual size_t getID() const = 0;
    virtual size_t hash() const = 0;
    virtual bool isObjectGUIDRegistered() const = 0;
    virtual bool isObjectIDRegistered() const = 0;
    virtual bool registerObjectGUID() const = 0;
    virtual bool test() = 0;
    virtual std::string toString() const = 0;
    virtual const std::string& typeName() const = 0;
    virtual bool operator==(const IObject& other) const = 0;
    virtual bool operator!=(const IObject& other) const = 0;
};

// The base of every runtime object: an optional process-wide id and GUID, the static registries
// of live objects (weak references only) and of class factories by type name.
//
// Every concrete class has a static factory that allocates the instance, hands it to an
// IObjectPtr together with the class's static deleter (which releases what the class owns and
// ends in Object::deleter) and registers it with Object::registerObjectID:
//
//     IObjectPtr obj(new Foo(), Foo::deleter);
//     Object::registerObjectID(obj);
class Object : public virtual IObject, public virtual std::enable_shared_from_this<Object> {
public:
    static const IObjectPtr OBJECT_NULL;

    ~Object() override;

    // Identity and registries.
    static bool registerObjectID(const IObjectPtr& objPtr);
    static IObjectPtr getObjectFromID(size_t id);
    static ConstIObjectPtr getRegisteredObject(GUID guid);
    static size_t getObjectCount();

    GUID createGUID() const override;
    bool deregisterObject() override;
    bool deregisterObjectGUID() const override;
    bool deregisterObjectID() const override;
    GUID getGUID() const override { return fGUID; }
    size_t getID() const override { return fID; }
    size_t hash() const override;
    bool isObjectGUIDRegistered() const override;
    bool isObjectIDRegistered() const override { return fID != 0; }
    bool registerObjectGUID() const override;
    bool test() override;
    std::string toString() const override;
    bool operator==(const IObject& other) const override;
    bool operator!=(const IObject& other) const override;

    // The end of every object's life: takes it out of both registries, then deletes it.
    static void deleter(Object* object);
    // Destroys the registries at shut-down; later registrations and lookups fail, while
    // deregistering succeeds so that objects dying late end cleanly.
    static void deleteClass();

    // Factories by type name.
    static bool registerFactory(const std::string& typeName, FactoryFtnPtr factory);
    static bool deregisterFactory(const std::string& typeName);
    static FactoryWrapperClass getFactory(const std::string& typeName);
    static bool registerDeserializationFactory(const std::string& typeName, DeserializationFactoryFtnPtr factory);
    static bool deregisterDeserializationFactory(const std::string& typeName);
    static DeserializationFactoryWrapperClass getDeserializationFactory(const std::string& typeName);
    static bool registerByNameFactory(const std::string& typeName, ByNameFactoryFtnPtr factory);
    static bool deregisterByNameFactory(const std::string& typeName);
    static ByNameFactoryWrapperClass getByNameFactory(const std::string& typeName);
    static StringList getRegisteredTypeNames();

    // "none" to "dataReply"; "?" for a value outside the table.
    static std::string opCodeToString(OpCode opCode);
    // Runs test() on every live registered object; true at once while a self-test body runs.
    static bool testObjectsInIDToObjectMap();
    static size_t hashPtr(const void* ptr) { return reinterpret_cast<size_t>(ptr); }

protected:
    Object() = default;

    // The object's GUID; null until createGUID or registerObjectGUID makes one.
    mutable GUID fGUID = nullptr;
    // The hash cache of the classes with a value hash; Object itself does not use it.
    mutable size_t fHash = 0;
    // 0 while the object is not registered.
    size_t fID = 0;
    // Set while a class test runs on this object, and left set when it failed.
    bool fTestStarted = false;

private:
    typedef std::unordered_map<size_t, WeakIObjectPtr> IDToObjectMap;
    typedef std::unordered_map<GUID, WeakIObjectPtr> GUIDToObjectMap;
    typedef std::unordered_map<std::string, FactoryFtnPtr> FactoryMap;
    typedef std::unordered_map<std::string, DeserializationFactoryFtnPtr> DeserializationFactoryMap;
    typedef std::unordered_map<std::string, ByNameFactoryFtnPtr> ByNameFactoryMap;
    typedef std::unordered_map<std::string, ConstIObjectPtr> PrototypeMap;

    // Allocates the maps on the first use of the class (at the latest), never after deleteClass.
    static void initClass();

    // Plain pointers, constant-initialised: no dependence on the order of static initialisation,
    // and nothing destroyed at exit under objects that die late.
    static size_t fPreviousObjectID;
    static size_t fObjectCount;
    static bool fIsClassInited;
    static IDToObjectMap* fIDToObjectMap;
    static GUIDToObjectMap* fObjectMap;
    static FactoryMap* fFactoryMap;
    static DeserializationFactoryMap* fDeserializationFactoryMap;
    static ByNameFactoryMap* fByNameFactoryMap;
    static PrototypeMap* fPrototypeMap;
};

// For hash maps keyed by a weak reference of a const object (the child index of services).
struct WeakConstIObjectPtr_HashFunctor {
    size_t operator()(const WeakConstIObjectPtr& weakObj) const;
};

struct WeakConstIObjectPtr_EqualFunctor {
    bool operator()(const WeakConstIObjectPtr& first, const WeakConstIObjectPtr& second) const;
};

} // namespace Vtl

namespace Vtl {

// Value equality of an object of class T with another: true for the object itself, false when the
// other is not a T, else what equal says of the two T.
template <class T, class Equal>
bool equalsAs(const T& self, const IObject& other, Equal equal)
{
    const T* otherT = dynamic_cast<const T*>(&other);
    return otherT && (otherT == &self || equal(self, *otherT));
}

} // namespace Vtl

// Defines `bool Class::registerDeregisterClass(RegisterDeregister)`, which enters or removes one
// factory of the class under its TYPENAME: Kind is Factory or DeserializationFactory, factoryFtn
// the static member registered. Failures log the fixed check texts and give false; any other
// argument logs "no registerDeregister".
#define VTL_DEFINE_REGISTER_DEREGISTER_CLASS(Class, Kind, factoryFtn)                 \
    bool Class::registerDeregisterClass(RegisterDeregister registerDeregister)        \
    {                                                                                 \
        bool retVal = false;                                                          \
        VTL_TRY                                                                       \
            if (registerDeregister == RegisterDeregister::REGISTER) {                 \
                SANITY_CHECK(Object::register##Kind( TYPENAME, Class::factoryFtn));   \
            } else if (registerDeregister == RegisterDeregister::DEREGISTER) {        \
                SANITY_CHECK(Object::deregister##Kind(TYPENAME));                     \
            } else {                                                                  \
                LOG_ERROR("no registerDeregister");                                   \
                break;                                                                \
            }                                                                         \
            retVal = true;                                                            \
        VTL_CATCH                                                                     \
        return retVal;                                                                \
    }

#endif
