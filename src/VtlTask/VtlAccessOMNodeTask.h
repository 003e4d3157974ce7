#ifndef VTL_ACCESS_OM_NODE_TASK_H
#define VTL_ACCESS_OM_NODE_TASK_H

// AccessOMNodeTask is one of the access tasks of the template.
#include "VtlParser/VtlValues/VtlAccessOMNodeTaskTemplate.h"

#endif
