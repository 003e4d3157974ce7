#include "VtlTask/VtlCallNodeAsFunctionForDataReplyTask.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlObject/VtlGUIDClass.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMStored.h"

namespace Vtl {

CallNodeAsFunctionForDataReplyTask::CallNodeAsFunctionForDataReplyTask(
    const OMStoredPtr& wrapped_this, bool isMethod, const IOMNodePtr& thisNode, const ResolvedArgumentListPtr& arguments,
    const OMScopePtr& scope, const std::string& scriptFilePath, const std::string& senderURL,
    OMInt serviceSessionSequenceNumber, OMInt clientSequenceNumber, GUID serviceSessionGUID, GUID clientSessionGUID)
    : Task("CallNodeAsFunctionForDataReplyTask", -2, nullptr),
      CallNodeAsFunctionTask(wrapped_this, isMethod, thisNode, arguments, scope, scriptFilePath),
      fClientSequenceNumber(clientSequenceNumber),
      fClientSessionGUID(clientSessionGUID),
      fSenderURL(senderURL),
      fServiceSessionGUID(serviceSessionGUID),
      fServiceSessionSequenceNumber(serviceSessionSequenceNumber)
{
}

CallNodeAsFunctionForDataReplyTask::~CallNodeAsFunctionForDataReplyTask() = default;

TaskPtr CallNodeAsFunctionForDataReplyTask::factory(const OMStoredPtr& wrapped_this, bool isMethod,
                                                    const IOMNodePtr& thisNode,
                                                    const ResolvedArgumentListPtr& arguments, const OMScopePtr& scope,
                                                    const std::string& scriptFilePath, const std::string& senderURL,
                                                    OMInt serviceSessionSequenceNumber, OMInt clientSequenceNumber,
                                                    GUID serviceSessionGUID, GUID clientSessionGUID)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new CallNodeAsFunctionForDataReplyTask(wrapped_this, isMethod, thisNode, arguments, scope,
                                                                scriptFilePath, senderURL, serviceSessionSequenceNumber,
                                                                clientSequenceNumber, serviceSessionGUID,
                                                                clientSessionGUID));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

void CallNodeAsFunctionForDataReplyTask::handleCompletion()
{
    VTL_TRY
        setDataReplyMap();
    VTL_CATCH
    // The task ends whatever became of the map: its parent (the holder of the registration) waits
    // for it, and so does the task registry.
    VTL_TRY
        Task::handleCompletion();
    VTL_CATCH
}

bool CallNodeAsFunctionForDataReplyTask::setDataReplyMap()
{
    bool retVal = false;
    VTL_TRY
        OMStoredPtr messageRetVal = OMStored::mapFactory();
        SANITY_CHECK(messageRetVal);
        OMAccessor messageRetValAccessor(messageRetVal);
        bool isIdentified = false;
        if (fServiceSessionSequenceNumber != 0) {
            SANITY_CHECK(messageRetValAccessor.set("serviceSequenceNr", fServiceSessionSequenceNumber));
            isIdentified = true;
        }
        if (fClientSequenceNumber != 0) {
            SANITY_CHECK(messageRetValAccessor.set("clientSequenceNr", fClientSequenceNumber));
            isIdentified = true;
        }
        if (fServiceSessionGUID) {
            SANITY_CHECK(messageRetValAccessor.set("serviceSessionId", fServiceSessionGUID->toString(GUIDStringFormat::UPPERCASE_DASHED)));
            isIdentified = true;
        }
        if (fClientSessionGUID) {
            SANITY_CHECK(messageRetValAccessor.set("clientSessionId", fClientSessionGUID->toString(GUIDStringFormat::UPPERCASE_DASHED)));
            isIdentified = true;
        }
        if (fRetValNode && isIdentified) {
            SANITY_CHECK(messageRetValAccessor.set("data", fRetValNode));
        }
        fRetValNode = messageRetVal;
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
