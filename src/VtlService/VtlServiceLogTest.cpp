/*
 * Runs the log service through its class checks and through one real message, and reads the result
 * back from a string. classTest calls the checks in turn and reports success only when it reaches
 * the last line of its block. The members that the header declares and that have no body here come
 * from the two macros. The logging check borrows the process's own log service, so it pushes the
 * service's state first and pops it on each way out.
 */
#include "VtlService/VtlServiceLogTest.h"

#include <memory>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlService/VtlServiceLog.h"

namespace Vtl {

VTL_CLASS_TEST_FACTORY(ServiceLogTest, ServiceLog)

bool ServiceLogTest::classTest()
{
    bool retVal = false;
    VTL_TRY
        fTestType |= REPORT_CLASS_TEST;
        SANITY_CHECK(classTest_verifyTypeNames());
        SANITY_CHECK(classTest_factory());
        SANITY_CHECK(classTest_messageLogging());
        retVal = true;
    VTL_CATCH
    return retVal;
}

VTL_SINGLETON_SERVICE_TEST_CHECKS(ServiceLogTest, ServiceLog, serviceLog)

bool ServiceLogTest::classTest_messageLogging()
{
    bool retVal = false;
    // Set only once pushState has succeeded; while it is set, a state is still waiting to be
    // popped.
    std::shared_ptr<ServiceLog> pushedServiceLog;
    VTL_TRY
        ASSIGN_TYPED(ServiceLog, serviceLog, ServiceLog::factory());
        SANITY_CHECK(serviceLog->pushState());
        pushedServiceLog = serviceLog;
        SANITY_CHECK(serviceLog->resetState());
        // The message below is a LOG_TRACE one, so the level has to let trace output through.
        serviceLog->setLogLevel(Logger::LOG_LEVEL_TRACE);
        std::shared_ptr<std::string> logStr = std::make_shared<std::string>();
        SANITY_CHECK(serviceLog->setLogString(logStr));
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        ASSIGN_TYPED(IAddress, internalCoordinatorAddress, internalCoordinator->getAddressObj());
        ASSIGN_TYPED(IAddress, serviceLogAddress, InternalAddress::factoryFromIndices("net.vantrel.service." "log"));
        ASSIGN_TYPED(IMessage, logMessage, Message::factoryFromSenderDestinationAddressOpCodePayloadStr( internalCoordinatorAddress, serviceLogAddress, OpCode::LOG_TRACE, "testlog"));
        SANITY_CHECK(internalCoordinator->queueMessage(logMessage));
        // The loop ends when the text has arrived or the timeout is over. The payload is
        // "testlog"; the newline is added on the way to the string.
        SANITY_CHECK(internalCoordinator->runEventLoop( InternalCoordinator::getTestTimeoutMicroseconds(), [logStr]() { bool retVal = *logStr == "testlog\n"; return retVal; }));
        // Cleared before the pop, so that a failing pop is not repeated after the block.
        pushedServiceLog.reset();
        SANITY_CHECK(serviceLog->popState());
        SANITY_CHECK(*logStr == "testlog\n");
        retVal = true;
    VTL_CATCH
    // A failed step must not leave the process's log without its console, file and level.
    if (pushedServiceLog) {
        pushedServiceLog->popState();
    }
    return retVal;
}

bool ServiceLogTest::objectTest_isServiceLog(ConstIObjectPtr serviceLogObj)
{
    bool retVal = false;
    VTL_TRY
        ASSIGN_CONST_TYPED(IService, serviceLog, serviceLogObj);
        // The type name is only a string, so the cast below checks the real type as well.
        SANITY_CHECK(serviceLogObj->typeName() == ServiceLog::TYPENAME);
        std::shared_ptr<const ServiceLog> log = std::dynamic_pointer_cast<const ServiceLog>(serviceLogObj);
        SANITY_CHECK(log);
        SANITY_CHECK(log->getName() == "net.vantrel.service." "log");
        SANITY_CHECK(log->getServiceName() == "net.vantrel.service." "log");
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
