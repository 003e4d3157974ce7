/*
 * Sends one message to a remote target and tracks whether its reply is awaited. The timeslice lets
 * the coordinator send it; for an awaited reply the boolean result is left to setIsAnswered().
 * Awaited requests without a time-out are also counted in a static total shared by all these
 * tasks, which each task leaves on completion or, at the latest, on destruction.
 */
#include "VtlTask/VtlSendDataToRemoteTask.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"

namespace Vtl {

SendDataToRemoteTask::SendDataToRemoteTask(IObjectPtr targetAddressObj, const std::string& targetAddressTail,
                                           OMInt clientSequenceNumber, const std::string& data, OpCode opCode,
                                           const std::string& callBackID, const std::string& triggeredByScriptFilePath,
                                           const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds,
                                           const OMScopePtr& scope)
    : Task("SendDataToRemoteTask", timeoutMicroseconds, nullptr),
      fTargetAddressObj(std::move(targetAddressObj)),
      fTargetAddressTail(targetAddressTail),
      fClientSequenceNumber(clientSequenceNumber),
      fData(data),
      fOpCode(opCode),
      fCallBackID(callBackID),
      fTriggeredByScriptFilePath(triggeredByScriptFilePath),
      fCallBackFunction(callBackFunction),
      fScope(scope)
{
}

size_t SendDataToRemoteTask::fUntimedAwaitedCount = 0;

SendDataToRemoteTask::~SendDataToRemoteTask()
{
    // Covers a task destroyed without having completed; after a completion this does nothing.
    stopCountingUntimed();
}

// Has to be called before the timeslice that sends, or that timeslice stores the sending as the
// result.
void SendDataToRemoteTask::setIsReplyAwaited(bool isUntimed)
{
    fIsReplyAwaited = true;
    // The flag lets a task count once however often this is called.
    if (isUntimed && !fIsUntimedCounted) {
        fIsUntimedCounted = true;
        ++fUntimedAwaitedCount;
    }
}

// Clearing the flag makes a second call harmless, which keeps the unsigned total from wrapping
// below zero. With two untimed requests the total is 2; when one completes it is 1, and that
// task's destructor leaves it at 1.
void SendDataToRemoteTask::stopCountingUntimed()
{
    if (fIsUntimedCounted) {
        fIsUntimedCounted = false;
        --fUntimedAwaitedCount;
    }
}

TaskPtr SendDataToRemoteTask::factory(IObjectPtr targetAddressObj, const std::string& targetAddressTail,
                                      OMInt clientSequenceNumber, const std::string& data, OpCode opCode,
                                      const std::string& callBackID, const std::string& triggeredByScriptFilePath,
                                      const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds,
                                      const OMScopePtr& scope)
{
    TaskPtr retVal;
    VTL_TRY
        SANITY_CHECK(targetAddressObj);
        retVal = TaskPtr(new SendDataToRemoteTask(std::move(targetAddressObj), targetAddressTail, clientSequenceNumber,
                                                  data, opCode, callBackID, triggeredByScriptFilePath,
                                                  callBackFunction, timeoutMicroseconds, scope));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

void SendDataToRemoteTask::timeslice()
{
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        bool isSent = false;
        internalCoordinator->sendDataToRemote_yielding(shared_from_this(), isSent);
        // A request whose reply is awaited is true once answered, not once sent.
        if (! fIsReplyAwaited) {
            fRetValBool = isSent;
        }
    VTL_CATCH
}

void SendDataToRemoteTask::handleCompletion()
{
    // Done first and outside the guarded block, so the total drops even if retiring the request
    // fails.
    stopCountingUntimed();
    VTL_TRY
        IScriptHost::get().retireRemoteRequestOnCompletion(fClientSequenceNumber, this);
    VTL_CATCH
    Task::handleCompletion();
}

} // namespace Vtl
