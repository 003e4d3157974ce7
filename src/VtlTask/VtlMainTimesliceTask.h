#ifndef VTL_MAIN_TIMESLICE_TASK_H
#define VTL_MAIN_TIMESLICE_TASK_H

#include "VtlTask/VtlTask.h"

namespace Vtl {

// The coordinator's main task: runs the coordinator's main cycle in its timeslices for the life of
// the process. It completes only once the coordinator has been told to terminate and is idle, and
// its completion ends the event loop.
class MainTaskTimesliceTask : public virtual Task {
public:
    // Registered, neither started nor named.
    static TaskPtr factory();

    ~MainTaskTimesliceTask() override;

    // Asks the coordinator to terminate; the task ends later, through termination.
    void exit() override;
    void handleCompletion() override;
    // Idle when the task itself and the coordinator are; other tasks play no part.
    bool isIdle() override;
    void timeslice() override;

protected:
    MainTaskTimesliceTask();
};

} // namespace Vtl

#endif
