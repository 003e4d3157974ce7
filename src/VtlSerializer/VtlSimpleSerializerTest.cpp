/*
 * Runs the object checks on a serializer made by its own factory. classTest verifies the type
 * names, then classTest_factory creates an instance and hands it to objectTest, which can also be
 * given an existing object. A failed check leaves the result false, and that passes up through the
 * calling test.
 */
#include "VtlSerializer/VtlSimpleSerializerTest.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSimpleSerializer.h"

namespace Vtl {

VTL_CLASS_TEST_FACTORY(SimpleSerializerTest, SimpleSerializer)

bool SimpleSerializerTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_factory());
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_CLASS_TEST_VERIFY_TYPE_NAMES(SimpleSerializerTest, SimpleSerializer)

bool SimpleSerializerTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, SimpleSerializer::factory());
        // objectTest takes a pointer to const, so it can call only const members such as typeName.
        ConstIObjectPtr serializerObj = serializer;
        SANITY_CHECK(objectTest(serializerObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool SimpleSerializerTest::objectTest(ConstIObjectPtr simpleSerializerObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        // As an object only: nothing is written or read.
        SANITY_CHECK(ObjectTest_abstract::objectTest(simpleSerializerObj));
        std::shared_ptr<const ISerializer> serializer = std::dynamic_pointer_cast<const ISerializer>(simpleSerializerObj);
        SANITY_CHECK(serializer);
        // The interface cast above would accept another serializer class too; this one pins down
        // the concrete class.
        SANITY_CHECK(dynamic_cast<const SimpleSerializer*>(simpleSerializerObj.get()));
        SANITY_CHECK(serializer->typeName() == SimpleSerializer::TYPENAME);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
