#include "VtlEvent/VtlEventTest.h"

#include "VtlData/VtlDataString.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlLogger/VtlLogger.h"

namespace Vtl {

VTL_CLASS_TEST_FACTORY(EventTest, Event)

bool EventTest::classTest()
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

VTL_CLASS_TEST_VERIFY_TYPE_NAMES(EventTest, Event)

bool EventTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_TYPED(IData, dataString, DataString::factoryFromString("test1223"));
        ConstIObjectPtr dataStringObj = dataString;
        // An ordinary event with the four-letter name "null", not the null data object.
        ASSIGN_TYPED(IEvent, event, Event::factoryFromNamePayload("null", dataStringObj));
        ConstIObjectPtr eventObj = event;
        SANITY_CHECK(objectTest(eventObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool EventTest::objectTest(ConstIObjectPtr eventObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        // Events are not serialized and rebuilt by the suite: no data round trip here.
        SANITY_CHECK(ObjectTest_abstract::objectTest(eventObj));
        std::shared_ptr<const IEvent> event = std::dynamic_pointer_cast<const IEvent>(eventObj);
        SANITY_CHECK(event);
        SANITY_CHECK(dynamic_cast<const Event*>(eventObj.get()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
