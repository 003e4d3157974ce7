/*
 * Tests that text objects keep their bytes through serialization and have the right type.
 * classTest runs the type-name check, the round trip and the factory check in that order and stops
 * at the first failure. The factory check passes its object to objectTest, which adds the checks
 * of the base test classes.
 */
#include "VtlData/VtlDataStringTest.h"

#include "VtlData/VtlDataString.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

VTL_CLASS_TEST_FACTORY(DataStringTest, DataString)

bool DataStringTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_verifyStrings());
        SANITY_CHECK(classTest_factory());
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_CLASS_TEST_VERIFY_TYPE_NAMES(DataStringTest, DataString)

bool DataStringTest::classTest_verifyStrings()
{
    bool retVal = false;
    VTL_TRY
        // 14 bytes: "hello", U+0001, CR, LF, the bullet U+2022 and the Thai digit one U+0E51.
        const std::string inputString = std::string("hello") + "\x01" + "\r\n" + "\xE2\x80\xA2" + "\xE0\xB9\x91";
        // The content is written as one string line, so the CR LF inside this text shows whether
        // line breaks are kept apart from the line end of the format.
        IObjectPtr dataObj = DataString::factoryFromString(inputString);
        const std::string serializedStr = Data_abstract::serializeToStr(dataObj);
        IObjectPtr newDataObj = Data_abstract::deserializeFromStr(serializedStr);
        // A failed rebuild gives null, and so does a serialized "DataNull"; both are caught here
        // before the cast.
        SANITY_CHECK(newDataObj);
        DataString* newDataWithString = nullptr;
        ASSIGN(newDataWithString, dynamic_cast<DataString*>(newDataObj.get()));
        // The comparison covers the length as well as the bytes, so a result of 13 or 15 bytes
        // fails too.
        SANITY_CHECK(inputString == newDataWithString->getString());
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool DataStringTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IData, dataString, DataString::factoryFromString("test1223"));
        ConstIObjectPtr dataStringObj = dataString;
        SANITY_CHECK(objectTest(dataStringObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool DataStringTest::objectTest(ConstIObjectPtr dataStringObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        SANITY_CHECK(DataTest_abstract::objectTest(dataStringObj));
        SANITY_CHECK(ObjectTest_abstract::objectTest(dataStringObj));
        ASSIGN_CONST_TYPED(IData, data, dataStringObj);
        // Confirms the real class behind the IData pointer, which the type name alone would not
        // prove.
        SANITY_CHECK(dynamic_cast<const DataString*>(data.get()));
        SANITY_CHECK(data->typeName() == DataString::TYPENAME);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
