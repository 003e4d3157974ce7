/*
 * Drives the coordinator from the task loop: each timeslice hands this task to the coordinator and
 * afterwards looks at the script host's terminating state. Ending takes two steps: exit() only
 * tells the coordinator to terminate, and a later timeslice that sees the host terminating
 * requests this task's own termination.
 */
#include "VtlTask/VtlMainTimesliceTask.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlBuiltins/VtlIInternalCoordinator.h"
#include "VtlParser/VtlValues/VtlScriptHost.h"

namespace Vtl {

MainTaskTimesliceTask::MainTaskTimesliceTask() : Task("MainTaskTimesliceTask", -2, nullptr)
{
}

MainTaskTimesliceTask::~MainTaskTimesliceTask() = default;

TaskPtr MainTaskTimesliceTask::factory()
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new MainTaskTimesliceTask());
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

void MainTaskTimesliceTask::timeslice()
{
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        internalCoordinator->timeslice_yielding(shared_from_this(), fRetValBool);
        // Checked after the coordinator's slice, so the slice that starts the termination can
        // already mark this task.
        if (IScriptHost::get().isTerminating()) {
            fIsTerminateRequested = true;
        }
    VTL_CATCH
}

bool MainTaskTimesliceTask::isIdle()
{
    bool retVal = false;
    VTL_TRY
        if (!Task::isIdle()) {
            // Leaves the VTL_TRY block with retVal still false; a failure likewise reports not
            // idle.
            break;
        }
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        if (!internalCoordinator->isIdle()) {
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

void MainTaskTimesliceTask::exit()
{
    VTL_TRY
        std::shared_ptr<IInternalCoordinator> internalCoordinator;
        ASSIGN_INTERNAL_COORDINATOR(IInternalCoordinator);
        internalCoordinator->terminate();
    VTL_CATCH
}

void MainTaskTimesliceTask::handleCompletion()
{
    VTL_TRY
        Task::handleCompletion();
    VTL_CATCH
}

} // namespace Vtl
