#include "VtlSerializer/VtlSimpleSerializerTest.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSimpleSerializer.h"

namespace Vtl {

const std::string SimpleSerializerTest::TEST_NAME = "SimpleSerializerTest";
const std::string SimpleSerializerTest::CLASS_TYPENAME = "SimpleSerializer";
TestPtr SimpleSerializerTest::fSingleton;

TestPtr SimpleSerializerTest::factory()
{
    VTL_TRY
        if (!fSingleton) {
            fSingleton = TestPtr(new SimpleSerializerTest());
        }
    VTL_CATCH
    return fSingleton;
}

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

bool SimpleSerializerTest::classTest_verifyTypeNames()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(SimpleSerializer::TYPENAME == SimpleSerializerTest::CLASS_TYPENAME);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool SimpleSerializerTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(ISerializer, serializer, SimpleSerializer::factory());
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
        SANITY_CHECK(dynamic_cast<const SimpleSerializer*>(simpleSerializerObj.get()));
        SANITY_CHECK(serializer->typeName() == SimpleSerializer::TYPENAME);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
