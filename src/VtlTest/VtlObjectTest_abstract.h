#ifndef VTL_OBJECT_TEST_ABSTRACT_H
#define VTL_OBJECT_TEST_ABSTRACT_H

#include <string>

#include "VtlTest/VtlTest.h"

namespace Vtl {

// The checks every registrable object passes: a type name, a registered id, a GUID that finds
// the object again, and a factory for its class.
class ObjectTest_abstract : public virtual ClassTest {
public:
    // Every registered type name has a class test.
    bool classTest() override;
    bool objectTest(ConstIObjectPtr obj) override;

protected:
    explicit ObjectTest_abstract(const std::string& classTypeName) : ClassTest(classTypeName) {}
};

} // namespace Vtl

// The common part of an address class test (Test checks Class): statics, factory, type names, an
// object test that is the base's checks then objectTest_isClass, and the check of the default
// instance. The test writes its classTest and objectTest_isClass itself.
#define VTL_ADDRESS_CLASS_TEST(Test, Class)                                                                            \
    VTL_CLASS_TEST_FACTORY(Test, Class)                                                                                \
    VTL_CLASS_TEST_VERIFY_TYPE_NAMES(Test, Class)                                                                      \
                                                                                                                       \
    bool Test::objectTest(ConstIObjectPtr addressObj)                                                                  \
    {                                                                                                                  \
        bool retVal = false;                                                                                           \
        VTL_TRY                                                                                                        \
            SANITY_CHECK(ObjectTest_abstract::objectTest(addressObj));                                                 \
            SANITY_CHECK(objectTest_is##Class(addressObj));                                                            \
            retVal = true;                                                                                             \
        VTL_CATCH                                                                                                      \
        return retVal;                                                                                                 \
    }                                                                                                                  \
                                                                                                                       \
    bool Test::classTest_factory()                                                                                     \
    {                                                                                                                  \
        bool retVal = false;                                                                                           \
        VTL_TRY                                                                                                        \
            IObjectPtr addressObj;                                                                                     \
            ASSIGN(addressObj, Class::factory());                                                                      \
            SANITY_CHECK(objectTest(addressObj));                                                                      \
            retVal = true;                                                                                             \
        VTL_CATCH                                                                                                      \
        return retVal;                                                                                                 \
    }

#endif
