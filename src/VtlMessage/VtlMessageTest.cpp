/*
 * Exercises Message from its type names up to a finished object. classTest() checks the names,
 * then classTest_factory() builds one message and hands it to objectTest(), which applies the
 * shared object checks before the message-specific ones. Each method sets its result to true only
 * as its last step, so leaving early reports failure.
 */
#include "VtlMessage/VtlMessageTest.h"

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlDataNull.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"

namespace Vtl {

VTL_CLASS_TEST_FACTORY(MessageTest, Message)

bool MessageTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        // The flag is added with OR because objectTest() later adds its own to the same field.
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_factory());
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_CLASS_TEST_VERIFY_TYPE_NAMES(MessageTest, Message)

bool MessageTest::classTest_factory()
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_TYPED(IData, dataNull, DataNull::factory());
        // The sender is a service, so the message takes its address; the receiver is no address.
        ASSIGN_TYPED(IMessage, message, Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
                                            internalCoordinator, dataNull, OpCode::NONE, "test1223"));
        ConstIObjectPtr messageObj = message;
        SANITY_CHECK(objectTest(messageObj));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool MessageTest::objectTest(ConstIObjectPtr messageObj)
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_OBJECT_TEST;
        // Messages are not serialized and rebuilt by the suite.
        SANITY_CHECK(ObjectTest_abstract::objectTest(messageObj));
        // The cast gives null for an object that is no IMessage, which the next check rejects.
        std::shared_ptr<const IMessage> message = std::dynamic_pointer_cast<const IMessage>(messageObj);
        SANITY_CHECK(message);
        // Another implementation of IMessage would pass the cast above but fail here.
        SANITY_CHECK(dynamic_cast<const Message*>(message.get()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
