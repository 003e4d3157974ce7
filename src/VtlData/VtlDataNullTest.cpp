/*
 * Tests that the null data object is a single shared instance with its own type name. classTest
 * runs the type-name check before the factory check and gives true only when both pass. Each of
 * the two takes an object from DataNull::factory and hands it to objectTest, which runs the checks
 * of the base test classes first and then compares the object's address with a new factory result.
 */
#include "VtlData/VtlDataNullTest.h"

#include "VtlData/VtlDataNull.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

VTL_CLASS_TEST_FACTORY(DataNullTest, DataNull)

bool DataNullTest::classTest()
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

bool DataNullTest::classTest_verifyTypeNames()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(DataNull::TYPENAME == DataNullTest::CLASS_TYPENAME);
        ASSIGN_CONST_TYPED(IData, dataNull, DataNull::factory());
        SANITY_CHECK(DataNullTest::objectTest(dataNull));
        ASSIGN_CONST_TYPED(IData, dataNullAlternate, DataNull::factory());
        // Addresses are compared here, since comparing the objects by value could also hold for
        // two separate instances.
        SANITY_CHECK(dataNull.get() == dataNullAlternate.get());
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool DataNullTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IData, dataNull, DataNull::factory());
        ConstIObjectPtr dataNullObj = dataNull;
        SANITY_CHECK(objectTest(dataNullObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool DataNullTest::objectTest(ConstIObjectPtr dataNullObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        SANITY_CHECK(DataTest_abstract::objectTest(dataNullObj));
        SANITY_CHECK(ObjectTest_abstract::objectTest(dataNullObj));
        ASSIGN_CONST_TYPED(IData, dataNull, dataNullObj);
        // The dynamic type is tested besides the name below, because another class could return
        // the same type name.
        SANITY_CHECK(dynamic_cast<const DataNull*>(dataNull.get()));
        SANITY_CHECK(dataNull->typeName() == DataNull::TYPENAME);
        // Every live DataNull is the one singleton.
        ASSIGN_CONST_TYPED(IData, singleton, DataNull::factory());
        SANITY_CHECK(singleton.get() == dataNullObj.get());
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
