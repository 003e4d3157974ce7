/*
 * Checks the object registry, the factory tables, the text and equality helpers, the object
 * self-test and the coordinator singleton. Widget and Token stand for runtime classes: their
 * factories wrap a new object in a shared pointer with a class deleter and then register its id,
 * so that the end of the last owner also ends the registry entry. Most tests hold a LogCapture,
 * and an empty capture is as much a part of the result as an expected message. Registry, factory
 * tables and coordinator flags are static state shared by all objects. Several tests expect the
 * very first id or delete that state altogether, so they need it as it is at program start.
 */
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlDataNull.h"
#include "VtlObject/VtlObject.h"
#include "VtlService/VtlServiceLog.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServicePing.h"
#include "VtlTest/VtlTest.h"

using namespace Vtl;
using VtlTest::LogCapture;

namespace {

// A small runtime class: made by its factory, ended by its deleter.
class Widget : public Object {
public:
    static const std::string TYPENAME;
    // Static, so the count outlives the widgets it counts. Tests that read it set it to zero
    // first.
    static int fDestroyedCount;

    static IObjectPtr factory()
    {
        // The shared pointer must own the object before registration, since registerObjectID takes
        // that pointer. The result of the registration is ignored: a widget whose registration is
        // refused is still returned, with id 0, which AfterDeleteClass relies on.
        IObjectPtr obj(new Widget(), Widget::deleter);
        Object::registerObjectID(obj);
        return obj;
    }
    // Object::deleter does the shared work of removing the registry entries and destroying the
    // object. A widget built without this deleter would not take that path.
    static void deleter(Widget* widget) { Object::deleter(widget); }

    Widget() = default;
    ~Widget() override { ++fDestroyedCount; }
    const std::string& typeName() const override { return TYPENAME; }
};
const std::string Widget::TYPENAME = "Widget";
int Widget::fDestroyedCount = 0;

// A class with a value notion of equality.
class Token : public Object {
public:
    static const std::string TYPENAME;

    static IObjectPtr factoryFromValue(int value)
    {
        // Same order as in Widget::factory: first ownership with the class deleter, then the id.
        IObjectPtr obj(new Token(value), Token::deleter);
        Object::registerObjectID(obj);
        return obj;
    }
    static void deleter(Token* token) { Object::deleter(token); }

    const std::string& typeName() const override { return TYPENAME; }
    // Follows from the value alone, so that two tokens that compare equal also hash equal, as
    // hashed containers require.
    size_t hash() const override { return static_cast<size_t>(fValue); }
    bool operator==(const IObject& other) const override
    {
        // The pointer form of dynamic_cast gives null for another class, so comparing a token with
        // a widget is false and does not throw.
        const Token* token = dynamic_cast<const Token*>(&other);
        return token && token->fValue == fValue;
    }

private:
    // Private, so that tokens come from factoryFromValue and carry its deleter and an id.
    explicit Token(int value) : fValue(value) {}
    int fValue;
};
const std::string Token::TYPENAME = "Token";

IObjectPtr nullFactory()
{
    // Lets a test see what the factory wrapper does when the wrapped function succeeds but gives
    // no object.
    return nullptr;
}

IObjectPtr otherWidgetFactory()
{
    // Makes the same product as Widget::factory from a different address. The address is what
    // tells which of two registrations was kept.
    return Widget::factory();
}

IObjectPtr widgetFromSerializer(const IObjectPtr& serializer)
{
    // A null serializer gives a null object, which the wrapper then reports as "no object".
    return serializer ? Widget::factory() : nullptr;
}

IObjectPtr widgetByName(IObjectPtr parent, const std::string& name)
{
    // Both arguments are ignored; the tests compare this function's address and do not call it.
    return Widget::factory();
}

} // namespace

TEST(ObjectRegistry, IdsCountFromOne)
{
    LogCapture capture;
    // Counts are compared with this start value, not with fixed totals, so objects registered
    // earlier do not matter here. The ids below are absolute.
    size_t countBefore = Object::getObjectCount();
    IObjectPtr first = Widget::factory();
    IObjectPtr second = Widget::factory();
    EXPECT_EQ(first->getID(), 1u);
    EXPECT_EQ(second->getID(), 2u);
    EXPECT_TRUE(first->isObjectIDRegistered());
    EXPECT_EQ(Object::getObjectCount(), countBefore + 2);
    EXPECT_EQ(Object::getObjectFromID(1), first);
    EXPECT_EQ(Object::getObjectFromID(2), second);
    EXPECT_EQ(Object::getObjectFromID(3), nullptr);
    EXPECT_TRUE(capture.lines().empty());

    // A second registration is refused and keeps the id.
    EXPECT_FALSE(Object::registerObjectID(first));
    EXPECT_TRUE(capture.contains("already registered"));
    EXPECT_EQ(first->getID(), 1u);
    EXPECT_EQ(Object::getObjectCount(), countBefore + 2);

    capture.clear();
    // A null pointer is refused as well, but by another check than a duplicate, hence the
    // different message.
    EXPECT_FALSE(Object::registerObjectID(nullptr));
    EXPECT_TRUE(capture.contains("ASSIGN_TYPED failed: 'Object obj = objPtr;'"));

    // Ids are never reused.
    second.reset();
    // The entry of id 2 went with its last owner on the line above, yet the next widget gets 3 and
    // not the freed 2.
    EXPECT_EQ(Widget::factory()->getID(), 3u);
}

TEST(ObjectRegistry, EntriesExpireWithTheLastOwner)
{
    LogCapture capture;
    Widget::fDestroyedCount = 0;
    IObjectPtr widget = Widget::factory();
    // A second owner, so that the first reset below must not end the object.
    IObjectPtr copy = widget;
    size_t id = widget->getID();
    GUID guid = widget->createGUID();
    ASSERT_NE(guid, nullptr);
    size_t count = Object::getObjectCount();

    // One of two owners goes; both lookups must still find the object through the other.
    widget.reset();
    EXPECT_EQ(Object::getObjectFromID(id), copy);
    EXPECT_EQ(Object::getRegisteredObject(guid), copy);

    copy.reset();
    // Exactly one destruction shows that the registry holds no owning pointer. If it did, the
    // count would still be 0 here and the entries would stay.
    EXPECT_EQ(Widget::fDestroyedCount, 1);
    EXPECT_EQ(Object::getObjectFromID(id), nullptr);
    EXPECT_EQ(Object::getRegisteredObject(guid), nullptr);
    EXPECT_EQ(Object::getObjectCount(), count - 1);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ObjectRegistry, GUIDOnDemand)
{
    LogCapture capture;
    IObjectPtr widget = Widget::factory();
    // Asking for the GUID does not make one: it stays null, without a message, until createGUID is
    // called.
    EXPECT_EQ(widget->getGUID(), nullptr);
    EXPECT_FALSE(widget->isObjectGUIDRegistered());
    EXPECT_TRUE(capture.lines().empty());

    GUID guid = widget->createGUID();
    ASSERT_NE(guid, nullptr);
    // A second call hands back the same GUID object and makes no new one.
    EXPECT_EQ(widget->createGUID(), guid);
    EXPECT_EQ(widget->getGUID(), guid);
    EXPECT_TRUE(widget->isObjectGUIDRegistered());
    // Registering the GUID again succeeds silently, unlike registerObjectID, which refuses a
    // second call and logs it.
    EXPECT_TRUE(widget->registerObjectGUID());
    EXPECT_EQ(Object::getRegisteredObject(guid), widget);
    EXPECT_NE(Widget::factory()->createGUID(), guid);
    EXPECT_TRUE(capture.lines().empty());

    // A null GUID gives null and a message.
    EXPECT_EQ(Object::getRegisteredObject(nullptr), nullptr);
    EXPECT_TRUE(capture.contains("no guid"));
    EXPECT_EQ(Object::getRegisteredObject(GUIDClass::randomFactory()), nullptr);
}

TEST(ObjectRegistry, CreateGUIDOnUnregisteredObject)
{
    LogCapture capture;
    // The factory is bypassed: the deleter is there but no id was registered. The GUID
    // registration finds its object through the id, as the expected message shows, and so it must
    // fail.
    IObjectPtr widget(new Widget(), Widget::deleter);
    GUID guid = widget->createGUID();
    // The GUID is made and returned although its registration failed, so a non-null result does
    // not prove that getRegisteredObject will find the object.
    ASSERT_NE(guid, nullptr);
    EXPECT_TRUE(capture.contains(
        "ASSIGN_TYPED failed: 'IObject nonConstObjPtr = Vtl::Object::getObjectFromID(objPtr->getID());'"));
    EXPECT_TRUE(capture.contains("failed to register"));
    EXPECT_EQ(Object::getRegisteredObject(guid), nullptr);

    capture.clear();
    EXPECT_FALSE(widget->isObjectGUIDRegistered());
    EXPECT_TRUE(capture.contains("object not registered"));

    // The GUID stays: no second attempt, no further message.
    capture.clear();
    EXPECT_EQ(widget->createGUID(), guid);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ObjectRegistry, CreateGUIDWithoutOwningPointer)
{
    LogCapture capture;
    // No shared pointer owns an object on the stack, so registration cannot obtain an owner for
    // it. The failure must end in log lines and not in an exception that leaves createGUID.
    Widget onStack;
    GUID guid = onStack.createGUID();
    EXPECT_NE(guid, nullptr);
    EXPECT_TRUE(capture.contains("throws"));
    EXPECT_TRUE(capture.contains("failed to register"));
    // As with the unregistered widget, the object keeps the GUID whose registration failed.
    EXPECT_EQ(onStack.getGUID(), guid);
}

TEST(ObjectRegistry, DeregisterObjectEarly)
{
    LogCapture capture;
    Widget::fDestroyedCount = 0;
    IObjectPtr widget = Widget::factory();
    size_t id = widget->getID();
    // Kept in a variable because the object forgets its GUID on deregistration, and the lookup
    // below still needs it.
    GUID guid = widget->createGUID();
    size_t count = Object::getObjectCount();

    EXPECT_TRUE(widget->deregisterObject());
    // Id 0 means not registered; real ids start at 1.
    EXPECT_EQ(widget->getID(), 0u);
    EXPECT_EQ(widget->getGUID(), nullptr);
    EXPECT_FALSE(widget->isObjectIDRegistered());
    EXPECT_EQ(Object::getObjectFromID(id), nullptr);
    EXPECT_EQ(Object::getRegisteredObject(guid), nullptr);
    EXPECT_EQ(Object::getObjectCount(), count - 1);

    // The deleter finds nothing left to remove.
    widget.reset();
    // The object itself lives on after deregistration and is destroyed once, when its owner lets
    // go. The count of objects must not drop a second time.
    EXPECT_EQ(Widget::fDestroyedCount, 1);
    EXPECT_EQ(Object::getObjectCount(), count - 1);
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ObjectRegistry, DeregisteringAMissingEntryFails)
{
    LogCapture capture;
    IObjectPtr widget = Widget::factory();
    widget->createGUID();
    size_t count = Object::getObjectCount();
    EXPECT_TRUE(widget->deregisterObjectID());
    EXPECT_TRUE(widget->deregisterObjectGUID());
    // Two entries were removed but the count falls by one: it counts registered ids, and the GUID
    // entry is not part of it.
    EXPECT_EQ(Object::getObjectCount(), count - 1);
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_FALSE(widget->deregisterObjectID());
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'iter != fIDToObjectMap->end()' evaluates to false"));
    EXPECT_FALSE(widget->deregisterObjectGUID());
    EXPECT_TRUE(capture.contains("object not registered"));
    // With both parts already gone the combined call fails too, and its message names the GUID
    // step as the check that stopped it.
    EXPECT_FALSE(widget->deregisterObject());
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'deregisterObjectGUID()' evaluates to false"));
    EXPECT_EQ(Object::getObjectCount(), count - 1);
}

TEST(ObjectFactories, RegisterLookUpAndDeregister)
{
    LogCapture capture;
    EXPECT_TRUE(Object::registerFactory(Widget::TYPENAME, Widget::factory));
    EXPECT_TRUE(Object::registerDeserializationFactory(Widget::TYPENAME, widgetFromSerializer));
    EXPECT_TRUE(Object::registerByNameFactory(Widget::TYPENAME, widgetByName));
    EXPECT_TRUE(capture.lines().empty());

    // The first registration stays.
    EXPECT_FALSE(Object::registerFactory(Widget::TYPENAME, otherWidgetFactory));
    // The null factory is not what matters here: the name is already taken, so all three calls end
    // in the "duplicate typeName" message counted below.
    EXPECT_FALSE(Object::registerDeserializationFactory(Widget::TYPENAME, nullptr));
    EXPECT_FALSE(Object::registerByNameFactory(Widget::TYPENAME, nullptr));
    EXPECT_EQ(capture.count("duplicate typeName"), 3u);
    // Comparing addresses proves that Widget::factory was kept; a call could not tell, since
    // otherWidgetFactory makes widgets too.
    EXPECT_EQ(Object::getFactory(Widget::TYPENAME).getWrappedFactory(), &Widget::factory);
    EXPECT_EQ(Object::getDeserializationFactory(Widget::TYPENAME).getWrappedFactory(), &widgetFromSerializer);
    EXPECT_EQ(Object::getByNameFactory(Widget::TYPENAME).getWrappedFactory(), &widgetByName);

    capture.clear();
    IObjectPtr made = Object::getFactory(Widget::TYPENAME).call();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->typeName(), "Widget");
    EXPECT_NE(Object::getDeserializationFactory(Widget::TYPENAME).call(made), nullptr);
    EXPECT_TRUE(capture.lines().empty());
    // A null serializer makes widgetFromSerializer return null. The wrapper passes the null on and
    // logs it.
    EXPECT_EQ(Object::getDeserializationFactory(Widget::TYPENAME).call(nullptr), nullptr);
    EXPECT_TRUE(capture.contains("no object"));

    // An unknown name gives an empty wrapper without a message.
    capture.clear();
    EXPECT_TRUE(Object::getFactory("Nothing").wrappedFactoryIsNull());
    EXPECT_TRUE(Object::getDeserializationFactory("Nothing").wrappedFactoryIsNull());
    EXPECT_TRUE(Object::getByNameFactory("Nothing").wrappedFactoryIsNull());
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_TRUE(Object::deregisterFactory(Widget::TYPENAME));
    EXPECT_TRUE(Object::deregisterDeserializationFactory(Widget::TYPENAME));
    EXPECT_TRUE(Object::deregisterByNameFactory(Widget::TYPENAME));
    EXPECT_TRUE(Object::getFactory(Widget::TYPENAME).wrappedFactoryIsNull());
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_FALSE(Object::deregisterFactory(Widget::TYPENAME));
    EXPECT_FALSE(Object::deregisterDeserializationFactory("Nothing"));
    EXPECT_FALSE(Object::deregisterByNameFactory("Nothing"));
    EXPECT_TRUE(capture.contains("unregistered typeName Widget"));
    // Two and not three, because the failed deregisterFactory call above used the name Widget.
    EXPECT_EQ(capture.count("unregistered typeName Nothing"), 2u);

    // A factory that gives nothing.
    capture.clear();
    EXPECT_TRUE(Object::registerFactory("Empty", nullFactory));
    EXPECT_EQ(Object::getFactory("Empty").call(), nullptr);
    EXPECT_TRUE(capture.contains("no object"));
    // The list is empty although a factory is still registered as "Empty", so these names do not
    // come from the factory table. The message in AfterDeleteClass points to fPrototypeMap
    // instead.
    EXPECT_TRUE(Object::getRegisteredTypeNames().empty());
}

TEST(ObjectFactories, AfterDeleteClass)
{
    LogCapture capture;
    Widget::fDestroyedCount = 0;
    EXPECT_TRUE(Object::registerFactory(Widget::TYPENAME, Widget::factory));
    // Made before the class state goes and ended after it, so its deleter has to cope with tables
    // that no longer exist.
    IObjectPtr survivor = Widget::factory();
    survivor->createGUID();
    IObjectPtr coordinator = InternalCoordinator::factory();
    ASSERT_NE(coordinator, nullptr);
    GUID coordinatorGUID = coordinator->createGUID();
    EXPECT_FALSE(InternalCoordinator::isShuttingDown());
    // The test gives up its own reference so that the singleton's is the last one when deleteClass
    // runs.
    coordinator.reset();
    EXPECT_TRUE(capture.lines().empty());

    InternalCoordinator::deleteClass();
    // The coordinator singleton was the last owner of the coordinator.
    EXPECT_TRUE(InternalCoordinator::isShuttingDown());

    // After deleteClass, deregistering succeeds without a message, even for the two tables in
    // which this test registered nothing. Code that cleans up late can therefore call it in any
    // order.
    EXPECT_TRUE(Object::deregisterFactory(Widget::TYPENAME));
    EXPECT_TRUE(Object::deregisterDeserializationFactory(Widget::TYPENAME));
    EXPECT_TRUE(Object::deregisterByNameFactory(Widget::TYPENAME));
    EXPECT_TRUE(capture.lines().empty());

    EXPECT_TRUE(Object::getFactory(Widget::TYPENAME).wrappedFactoryIsNull());
    EXPECT_TRUE(capture.contains("no fFactoryMap"));
    EXPECT_TRUE(Object::getDeserializationFactory(Widget::TYPENAME).wrappedFactoryIsNull());
    EXPECT_TRUE(capture.contains("no fDeserializationFactoryMap"));
    EXPECT_TRUE(Object::getByNameFactory(Widget::TYPENAME).wrappedFactoryIsNull());
    EXPECT_TRUE(capture.contains("no fByNameFactoryMap"));
    EXPECT_FALSE(Object::registerFactory(Widget::TYPENAME, Widget::factory));
    // One message comes from the getFactory call above and one from the refused registerFactory.
    EXPECT_EQ(capture.count("no fFactoryMap"), 2u);
    EXPECT_TRUE(Object::getRegisteredTypeNames().empty());
    EXPECT_TRUE(capture.contains("no fPrototypeMap"));

    capture.clear();
    IObjectPtr late = Widget::factory();
    // The factory still gives a widget, but without a table there is no id to hand out.
    EXPECT_EQ(late->getID(), 0u);
    EXPECT_TRUE(capture.contains("no fIDToObjectMap"));
    EXPECT_EQ(Object::getObjectFromID(survivor->getID()), nullptr);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'fIDToObjectMap' evaluates to false"));
    EXPECT_EQ(Object::getRegisteredObject(coordinatorGUID), nullptr);
    EXPECT_TRUE(capture.contains("no fObjectMap"));
    EXPECT_FALSE(late->isObjectGUIDRegistered());
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'fObjectMap' evaluates to false"));
    // With no table to walk, the self-test reports failure and not an empty success.
    EXPECT_FALSE(Object::testObjectsInIDToObjectMap());

    // Objects that die now end cleanly: notes, no errors.
    capture.clear();
    survivor.reset();
    late.reset();
    // Both late objects are really destroyed: missing tables must not make the deleter give up
    // early.
    EXPECT_EQ(Widget::fDestroyedCount, 2);
    for (const VtlTest::LogLine& line : capture.lines()) {
        EXPECT_EQ(line.level, 3) << line.message;
    }
    EXPECT_TRUE(capture.contains("no fIDToObjectMap"));
    EXPECT_TRUE(capture.contains("no fObjectMap"));
}

TEST(ObjectText, OpCodeToString)
{
    LogCapture capture;
    // The position in this table is the code's number, so the order matters: index 2 is "ping" and
    // index 16 is "dataReply".
    const char* names[] = {"none",   "terminate",   "ping",         "ping_reply", "logTrace", "logNote",
                           "logWarning", "logError", "stdOut",      "stdErr",     "openSession",
                           "closeSession", "eval",   "evalFile",    "evalResult", "dataRequest", "dataReply"};
    for (int32_t code = 0; code <= 16; ++code) {
        EXPECT_EQ(Object::opCodeToString(static_cast<OpCode>(code)), names[code]);
    }
    // Ties the last enumerator itself to the end of the table, which the loop over plain numbers
    // does not.
    EXPECT_EQ(Object::opCodeToString(OpCode::DATA_REPLY), "dataReply");
    EXPECT_TRUE(capture.lines().empty());
    // 17 is the first value past the table and -1 lies before it, so both ends of the range are
    // checked. Each bad code gives "?" and one message.
    EXPECT_EQ(Object::opCodeToString(static_cast<OpCode>(17)), "?");
    EXPECT_EQ(capture.count("unknown opCode"), 1u);
    EXPECT_EQ(Object::opCodeToString(static_cast<OpCode>(-1)), "?");
    EXPECT_EQ(capture.count("unknown opCode"), 2u);
}

TEST(ObjectText, ToStringAndIdentity)
{
    IObjectPtr widget = Widget::factory();
    // Without a GUID the text is the type name alone, and asking for the text does not create a
    // GUID.
    EXPECT_EQ(widget->toString(), "Widget");
    EXPECT_EQ(widget->getGUID(), nullptr);

    GUID guid = widget->createGUID();
    std::string text = widget->toString();
    EXPECT_EQ(text, "Widget[" + guid->toString(GUIDStringFormat::UPPERCASE_DASHED) + "])");
    // Checks the shape on its own: upper-case hex digits in groups of 8, 4, 4, 4 and 12, joined by
    // dashes.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(Widget\[[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\]\))")));

    IObjectPtr other = Widget::factory();
    EXPECT_TRUE(*widget == *widget);
    EXPECT_FALSE(*widget == *other);
    EXPECT_TRUE(*widget != *other);
    EXPECT_FALSE(*widget != *widget);
    EXPECT_NE(widget->hash(), other->hash());
    // The default hash comes from the object's address as an Object pointer, hence the cast from
    // the interface pointer.
    EXPECT_EQ(widget->hash(), Object::hashPtr(dynamic_cast<const Object*>(widget.get())));

    // != asks the other object's ==.
    IObjectPtr seven = Token::factoryFromValue(7);
    IObjectPtr sevenAgain = Token::factoryFromValue(7);
    EXPECT_TRUE(*seven == *sevenAgain);
    EXPECT_FALSE(*seven != *sevenAgain);
    // Token's == is asked with a widget; its cast gives null, so == is false and != is true.
    EXPECT_TRUE(*widget != *seven);
}

TEST(ObjectText, WeakReferenceFunctors)
{
    WeakConstIObjectPtr_HashFunctor hash;
    WeakConstIObjectPtr_EqualFunctor equal;
    IObjectPtr widget = Widget::factory();
    IObjectPtr seven = Token::factoryFromValue(7);
    IObjectPtr sevenAgain = Token::factoryFromValue(7);
    IObjectPtr eight = Token::factoryFromValue(8);
    // Two separate weak references to one object that ends with the block below, so both are
    // expired when they are compared.
    WeakConstIObjectPtr expired;
    WeakConstIObjectPtr expiredToo;
    {
        IObjectPtr shortLived = Widget::factory();
        expired = shortLived;
        expiredToo = shortLived;
    }
    EXPECT_EQ(hash(widget), widget->hash());
    EXPECT_EQ(hash(seven), 7u);
    // An expired reference can no longer reach its object's hash and falls back to 0.
    EXPECT_EQ(hash(expired), 0u);
    EXPECT_TRUE(equal(widget, widget));
    EXPECT_TRUE(equal(seven, sevenAgain));
    EXPECT_FALSE(equal(seven, eight));
    EXPECT_FALSE(equal(widget, seven));
    // An expired reference equals nothing, not even another one that pointed to the same object.
    // Such a key cannot be found again in a hashed container by lookup.
    EXPECT_FALSE(equal(expired, expiredToo));
    EXPECT_FALSE(equal(expired, widget));
    EXPECT_FALSE(equal(widget, expired));
}

namespace {

// A class test that counts its object checks and gives a set result.
class WidgetClassTest : public ClassTest {
public:
    explicit WidgetClassTest(const std::string& classTypeName) : ClassTest(classTypeName) {}
    const std::string& name() const override { return fName; }
    bool classTest() override { return true; }
    bool objectTest(ConstIObjectPtr obj) override
    {
        ++fCalls;
        // Keeps an owning pointer, so the object tested last stays alive until the next call or
        // the end of this class test.
        fLastObject = obj;
        // Adds 200 registry entries from inside a walk over the registry. The flag is cleared so
        // that this happens in one call and not for each object.
        if (fMakeObjects) {
            for (int i = 0; i < 200; ++i) {
                fMade.push_back(Widget::factory());
            }
            fMakeObjects = false;
        }
        if (fVictim) {
            // Drops a reference in the middle of the walk; where it was the last one, the entry
            // vanishes under the walk.
            fVictim.reset();
        }
        return fResult;
    }

    std::string fName = "WidgetClassTest";
    int fCalls = 0;
    // What objectTest answers. Setting it to false makes the next check fail.
    bool fResult = true;
    bool fMakeObjects = false;
    IObjectPtr fVictim;
    ConstIObjectPtr fLastObject;
    // Owns the widgets made during a walk, so their entries stay registered after the call.
    std::vector<IObjectPtr> fMade;
};

class ObjectSelfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        widgetTest = std::make_shared<WidgetClassTest>(Widget::TYPENAME);
        // The fixture keeps its own pointer to the registered class test, so that a case can steer
        // it and read its counters.
        ClassTest::registerClassTest(widgetTest);
        // Set directly, without starting a coordinator: test() skips its work until this flag is
        // true.
        InternalCoordinator::fIsStarted = true;
    }
    void TearDown() override { InternalCoordinator::fIsStarted = false; }

    std::shared_ptr<WidgetClassTest> widgetTest;
};

} // namespace

TEST(ObjectSelfTestOff, NotStartedCoordinatorSkipsTheTest)
{
    LogCapture capture;
    IObjectPtr widget = Widget::factory();
    EXPECT_FALSE(InternalCoordinator::isStarted());
    // True here means skipped, not passed.
    EXPECT_TRUE(widget->test());
    // No class test was looked for.
    EXPECT_TRUE(capture.lines().empty());
    // The coordinator singleton was made for the question and is kept.
    IObjectPtr coordinator = InternalCoordinator::factory();
    ASSERT_NE(coordinator, nullptr);
    EXPECT_EQ(coordinator->typeName(), "InternalCoordinator");
    EXPECT_EQ(InternalCoordinator::factory(), coordinator);
    EXPECT_EQ(Object::getObjectFromID(coordinator->getID()), coordinator);
}

TEST_F(ObjectSelfTest, PassingTestRunsEachTime)
{
    LogCapture capture;
    IObjectPtr widget = Widget::factory();
    EXPECT_TRUE(widget->test());
    EXPECT_EQ(widgetTest->fCalls, 1);
    EXPECT_EQ(widgetTest->fLastObject, widget);
    EXPECT_TRUE(widget->test());
    EXPECT_EQ(widgetTest->fCalls, 2);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ObjectSelfTest, FailedTestIsNotRepeated)
{
    LogCapture capture;
    IObjectPtr widget = Widget::factory();
    widgetTest->fResult = false;
    EXPECT_FALSE(widget->test());
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'classTest->objectTest(shared_from_this())' evaluates to false"));
    // The failed object stays marked, so the second call returns true without running the class
    // test. A true result is therefore no proof that the object passed.
    EXPECT_TRUE(widget->test());
    EXPECT_EQ(widgetTest->fCalls, 1);
}

TEST_F(ObjectSelfTest, MissingClassTest)
{
    LogCapture capture;
    // The fixture registers a class test for Widget but none for Token.
    IObjectPtr token = Token::factoryFromValue(1);
    EXPECT_FALSE(token->test());
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'iter != fClassTests.end()' evaluates to false"));
    EXPECT_TRUE(capture.contains(
        "ASSIGN_TYPED failed: 'ClassTest classTest = ClassTest::getClassTest(objectTypeName);'"));
    // The object stays marked: no second lookup.
    capture.clear();
    EXPECT_TRUE(token->test());
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ObjectSelfTest, ShuttingDownSkipsTheTest)
{
    IObjectPtr widget = Widget::factory();
    InternalCoordinator::fIsShuttingDown = true;
    EXPECT_TRUE(widget->test());
    EXPECT_EQ(widgetTest->fCalls, 0);
    // Put back by hand, as TearDown resets the started flag alone.
    InternalCoordinator::fIsShuttingDown = false;
}

TEST_F(ObjectSelfTest, AllRegisteredObjects)
{
    LogCapture capture;
    // The coordinator is a registered object too, so the walk reaches it and needs a class test
    // for its type.
    IObjectPtr coordinator = InternalCoordinator::factory();
    std::vector<IObjectPtr> widgets;
    for (int i = 0; i < 5; ++i) {
        widgets.push_back(Widget::factory());
    }
    // The fifth widget dies at once and its entry with it, so the walk below meets four.
    widgets.pop_back();
    // The coordinator has no class test yet: pass it by a test that accepts anything.
    auto coordinatorTest = std::make_shared<WidgetClassTest>(InternalCoordinator::TYPENAME);
    ClassTest::registerClassTest(coordinatorTest);
    // Nor have the standard services that the coordinator makes with itself.
    for (const char* typeName : {"ServiceNull", "ServicePing", "ServiceLog", "ServiceOM"}) {
        ClassTest::registerClassTest(std::make_shared<WidgetClassTest>(typeName));
    }
    EXPECT_TRUE(Object::testObjectsInIDToObjectMap());
    EXPECT_EQ(widgetTest->fCalls, 4);
    EXPECT_EQ(coordinatorTest->fCalls, 1);

    // Objects made and ended by a test during the walk do not disturb it.
    widgetTest->fMakeObjects = true;
    widgetTest->fVictim = widgets.back();
    widgets.pop_back();
    EXPECT_TRUE(Object::testObjectsInIDToObjectMap());
    // After the 4 calls of the first walk, the second adds 3 if the victim dies before its turn,
    // or 4 if the walk reaches it. The total is thus 7 or 8, and the 200 new widgets are not
    // visited in the same walk.
    EXPECT_GE(widgetTest->fCalls, 7);
    EXPECT_LE(widgetTest->fCalls, 8);
    EXPECT_TRUE(capture.lines().empty());

    // The first failure ends the walk.
    widgetTest->fResult = false;
    int before = widgetTest->fCalls;
    EXPECT_FALSE(Object::testObjectsInIDToObjectMap());
    // Over 200 widgets are registered by now, yet a single further call is made.
    EXPECT_EQ(widgetTest->fCalls, before + 1);
}

TEST(InternalCoordinatorSingleton, OneObjectRegisteredById)
{
    LogCapture capture;
    IObjectPtr coordinator = InternalCoordinator::factory();
    ASSERT_NE(coordinator, nullptr);
    // The coordinator takes its id before the services it makes with itself, so it is the first
    // registered object.
    EXPECT_EQ(coordinator->getID(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<IInternalCoordinator>(coordinator), nullptr);
    EXPECT_EQ(InternalCoordinator::factory(), coordinator);
    EXPECT_FALSE(InternalCoordinator::isShuttingDown());

    // The singleton holds it until the class is deleted; then the last owner ends it.
    std::weak_ptr<IObject> weak = coordinator;
    coordinator.reset();
    EXPECT_FALSE(weak.expired());
    InternalCoordinator::deleteClass();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(InternalCoordinator::isShuttingDown());
    EXPECT_TRUE(capture.lines().empty());
}

TEST(InternalCoordinatorSingleton, DeleteClassDropsEverySingleton)
{
    LogCapture capture;
    IObjectPtr coordinator = InternalCoordinator::factory();
    ASSERT_NE(coordinator, nullptr);
    // The vector holds weak references: the factories' returned pointers die with this statement,
    // and what keeps the objects alive afterwards are the singletons themselves.
    std::vector<std::weak_ptr<IObject>> singletons = {DataNull::factory(), ServiceNull::factory(),
                                                      ServicePing::factory(), ServiceLog::factory()};
    for (const auto& singleton : singletons) {
        ASSERT_FALSE(singleton.expired());
    }
    // Released first, so that a reference held by the test cannot keep anything alive past
    // deleteClass.
    coordinator.reset();

    InternalCoordinator::deleteClass();
    for (size_t i = 0; i < singletons.size(); ++i) {
        EXPECT_TRUE(singletons[i].expired()) << i;
    }
    EXPECT_EQ(DataNull::fSingletonObj, nullptr);
    EXPECT_TRUE(capture.lines().empty());

    // Once the class state is gone no coordinator can be had any more.
    EXPECT_EQ(InternalCoordinator::factory(), nullptr);
    EXPECT_TRUE(capture.contains("no fIDToObjectMap"));
}
