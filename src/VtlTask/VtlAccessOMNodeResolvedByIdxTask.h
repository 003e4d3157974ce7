#ifndef VTL_ACCESS_OM_NODE_RESOLVED_BY_IDX_TASK_H
#define VTL_ACCESS_OM_NODE_RESOLVED_BY_IDX_TASK_H

// AccessOMNodeResolvedByIdxTask is one of the access tasks of the template.
#include "VtlParser/VtlValues/VtlAccessOMNodeTaskTemplate.h"

#endif
