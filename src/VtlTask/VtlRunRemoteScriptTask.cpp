/*
 * Carries one script request from sending to result. The timeslice passes the task to the
 * coordinator, which sends it; handleEventScriptResults() later receives the result node, starts
 * the callback as a child task if there is one, and releases this task from staying resident. On
 * completion the request is retired under its client sequence number, whether or not a result
 * came.
 */
#include "VtlTask/VtlRunRemoteScriptTask.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlCallNodeAsFunctionTask.h"

namespace Vtl {

RunRemoteScriptTask::RunRemoteScriptTask(IObjectPtr targetAddressObj, const std::string& targetAddressTail,
                                         OMInt clientSequenceNumber, const std::string& scriptStr, OpCode opCode,
                                         const std::string& triggeredByScriptFilePath,
                                         const OMStoredPtr& callBackFunction, OMInt timeoutMicroseconds,
                                         const OMScopePtr& scope)
    : Task("RunRemoteScriptTask", timeoutMicroseconds, nullptr),
      fTargetAddressTail(targetAddressTail),
      fCallBackFunction(callBackFunction),
      fClientSequenceNumber(clientSequenceNumber),
      fOpCode(opCode),
      fScope(scope),
      fTriggeredByScriptFilePath(triggeredByScriptFilePath),
      fScriptStr(scriptStr),
      fTargetAddressObj(std::move(targetAddressObj))
{
}

RunRemoteScriptTask::~RunRemoteScriptTask() = default;

TaskPtr RunRemoteScriptTask::factory(IObjectPtr targetAddressObj, const std::string& targetAddressTail,
                                     OMInt clientSequenceNumber, const std::string& scriptStr, OpCode opCode,
                                     const std::string& triggeredByScriptFilePath, const OMStoredPtr& callBackFunction,
                                     OMInt timeoutMicroseconds, const OMScopePtr& scope)
{
    TaskPtr retVal;
    VTL_TRY
        SANITY_CHECK(targetAddressObj);
        // The target is moved from here, so the null check has to come before this statement.
        retVal = TaskPtr(new RunRemoteScriptTask(std::move(targetAddressObj), targetAddressTail, clientSequenceNumber,
                                                 scriptStr, opCode, triggeredByScriptFilePath, callBackFunction,
                                                 timeoutMicroseconds, scope));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

void RunRemoteScriptTask::timeslice()
{
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        bool success = false;
        internalCoordinator->runRemoteScript_yielding(shared_from_this(), success);
    VTL_CATCH
}

// Returns true when the result was taken, with or without a callback to run. A null result, or a
// callback task that could not be made, gives false and leaves the resident setting as it was.
bool RunRemoteScriptTask::handleEventScriptResults(const OMStoredPtr& resultNode)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(resultNode);
        // A callback node of another type than Function is treated like a missing one: the result
        // is accepted and nothing is called.
        if (fCallBackFunction && fCallBackFunction->getType() == OMType::Function) {
            ResolvedArgumentListPtr arguments = OMNode::resolvedArgumentListFactory();
            SANITY_CHECK(arguments);
            arguments->push_back(resultNode);
            // The callback runs as a plain function, not as a method, so it has no this node; its
            // single argument is the result node.
            TaskPtr callTask = CallNodeAsFunctionTask::factory(fCallBackFunction, false, nullptr, arguments, fScope,
                                                               fTriggeredByScriptFilePath);
            SANITY_CHECK(callTask);
            std::shared_ptr<IInternalCoordinator> internalCoordinator;
            ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
            // The callback becomes a child before residence is lifted and before it starts, so
            // this task already knows of it when it is no longer held by the wait for a reply.
            registerChildTask(callTask);
            setIsStayResident(false);
            Task::startTask(callTask);
            retVal = true;
            break;
        }
        setIsStayResident(false);
        retVal = true;
    VTL_CATCH
    return retVal;
}

void RunRemoteScriptTask::handleCompletion()
{
    // Only the retiring is guarded: the base completion follows the block, so it runs even when
    // retiring fails.
    VTL_TRY
        IScriptHost::get().retireRemoteRequestOnCompletion(fClientSequenceNumber, this);
    VTL_CATCH
    Task::handleCompletion();
}

} // namespace Vtl
