/*
 * Supplies the checks that tests of services have in common: a base class that joins the
 * event-source and the object checks, and two macros that write out the member functions of a
 * concrete test class. In the expansion of the second macro, classTest checks the type names and
 * then runs classTest_factory, which hands the factory's service to objectTest; that runs the base
 * class's checks first, then the service's own, then the singleton check. The second macro expands
 * the first, so a test uses one of them. Each generated check starts from false and gives true
 * only once its last step has passed.
 */
#ifndef VTL_SERVICE_TEST_ABSTRACT_H
#define VTL_SERVICE_TEST_ABSTRACT_H

#include <string>

#include "VtlTest/VtlEventSourceTest_abstract.h"

namespace Vtl {

// The event-source and object checks, then those of a node of the service tree: the coordinator
// has no parent, and a GUID is set exactly when one is registered.
class ServiceTest_abstract : public virtual EventSourceTest_abstract, public virtual ObjectTest_abstract {
public:
    // Overrides the object check that ClassTest leaves pure. A concrete test made with the macros
    // overrides it again and calls this version by its qualified name, so these checks come first
    // and a false from here keeps the service's own check and the singleton check from running. A
    // check added here therefore reaches every service test that calls this version. The service's
    // own check gets its name by pasting: with Foo as the Service argument the test class must
    // declare objectTest_isFoo, besides classTest_factory, objectTest and objectTest_isSingleton.
    bool objectTest(ConstIObjectPtr serviceObj) override;

protected:
    // ClassTest and the two named bases are virtual bases, so the most derived class constructs
    // them and the initialisers written here are passed over when a concrete test is built. That
    // test must name ClassTest in its own initialiser list, with the same class type name for all
    // three; ClassTest has no default constructor, so leaving it out does not compile. The order
    // of the list has no effect: virtual bases are built in the order of the inheritance graph,
    // before this class itself.
    explicit ServiceTest_abstract(const std::string& classTypeName)
        : ClassTest(classTypeName), ObjectTest_abstract(classTypeName), EventSourceTest_abstract(classTypeName)
    {
    }
};

} // namespace Vtl

// The checks shared by the tests of the singleton services (Test checks Service; service names the
// test's variables): the type names, the service the factory gives, and the object test: the service
// checks, objectTest_isService (which each test writes), then that the service is the one instance,
// hanging directly under the coordinator. Macros, not templates, because a failed check logs the
// checked text and the function as written: each test must still name its own classes and variables
// there. The expanding file includes the coordinator's and the service's headers.
#define VTL_SINGLETON_SERVICE_TEST_CHECKS(Test, Service, service)                                                      \
    VTL_CLASS_TEST_VERIFY_TYPE_NAMES(Test, Service)                                                                    \
                                                                                                                       \
    bool Test::classTest_factory()                                                                                     \
    {                                                                                                                  \
        bool retVal = false;                                                                                           \
        VTL_TRY                                                                                                        \
            ASSIGN_TYPED(IService, service, Service::factory());                                                       \
            ConstIObjectPtr service##Obj = service;                                                                    \
            SANITY_CHECK(objectTest(service##Obj));                                                                    \
            retVal = true;                                                                                             \
        VTL_CATCH                                                                                                      \
        return retVal;                                                                                                 \
    }                                                                                                                  \
                                                                                                                       \
    bool Test::objectTest(ConstIObjectPtr service##Obj)                                                                \
    {                                                                                                                  \
        bool retVal = false;                                                                                           \
        VTL_TRY                                                                                                        \
            fTestType |= REPORT_OBJECT_TEST;                                                                           \
            SANITY_CHECK(ServiceTest_abstract::objectTest(service##Obj));                                              \
            SANITY_CHECK(objectTest_is##Service(service##Obj));                                                        \
            SANITY_CHECK(objectTest_isSingleton(service##Obj));                                                        \
            retVal = true;                                                                                             \
        VTL_CATCH                                                                                                      \
        return retVal;                                                                                                 \
    }                                                                                                                  \
                                                                                                                       \
    bool Test::objectTest_isSingleton(ConstIObjectPtr service##Obj)                                                    \
    {                                                                                                                  \
        bool retVal = false;                                                                                           \
        VTL_TRY                                                                                                        \
            std::shared_ptr<IService> singleton = std::dynamic_pointer_cast<IService>(Service::factory());             \
            SANITY_CHECK(singleton.get() == service##Obj.get());                                                       \
            std::shared_ptr<InternalCoordinator> internalCoordinator;                                                  \
            ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory())); \
            SANITY_CHECK(internalCoordinator->ownsChild(service##Obj));                                                \
            retVal = true;                                                                                             \
        VTL_CATCH                                                                                                      \
        return retVal;                                                                                                 \
    }

// The whole test of a singleton service that has nothing of its own to check but its fixed name,
// whose last part is name (the null and the ping service).
#define VTL_SINGLETON_SERVICE_TEST(Test, Service, service, name)                                                       \
    VTL_CLASS_TEST_FACTORY(Test, Service)                                                                              \
                                                                                                                       \
    bool Test::classTest()                                                                                             \
    {                                                                                                                  \
        bool retVal = false;                                                                                           \
        VTL_TRY                                                                                                        \
            fTestType |= REPORT_CLASS_TEST;                                                                            \
            SANITY_CHECK(classTest_verifyTypeNames());                                                                 \
            SANITY_CHECK(classTest_factory());                                                                         \
            retVal = true;                                                                                             \
        VTL_CATCH                                                                                                      \
        return retVal;                                                                                                 \
    }                                                                                                                  \
                                                                                                                       \
    VTL_SINGLETON_SERVICE_TEST_CHECKS(Test, Service, service)                                                          \
                                                                                                                       \
    bool Test::objectTest_is##Service(ConstIObjectPtr service##Obj)                                                    \
    {                                                                                                                  \
        bool retVal = false;                                                                                           \
        VTL_TRY                                                                                                        \
            SANITY_CHECK(std::dynamic_pointer_cast<const IService>(service##Obj));                                     \
            SANITY_CHECK(service##Obj->typeName() == Service::TYPENAME);                                               \
            std::shared_ptr<const Service> service = std::dynamic_pointer_cast<const Service>(service##Obj);           \
            SANITY_CHECK(service);                                                                                     \
            SANITY_CHECK(service->getName() == "net.vantrel.service." name);                                           \
            retVal = true;                                                                                             \
        VTL_CATCH                                                                                                      \
        return retVal;                                                                                                 \
    }

#endif
