#include "VtlTask/VtlMainTimesliceTask.h"

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"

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
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        internalCoordinator->timeslice_yielding(shared_from_this(), fRetValBool);
        if (InternalCoordinator::isTerminating()) {
            fIsTerminateRequested = true;
        }
    VTL_CATCH
}

bool MainTaskTimesliceTask::isIdle()
{
    bool retVal = false;
    VTL_TRY
        if (!Task::isIdle()) {
            break;
        }
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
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
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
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
