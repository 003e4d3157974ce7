#ifndef VTL_TASK_H
#define VTL_TASK_H

// The task and its scheduler: declared with the object model, which runs in tasks.
#include "VtlParser/VtlValues/VtlRunningTask.h"

#endif
