#ifndef VTL_ACCESS_OM_NODE_READ_ONLY_RESOLVED_BY_ATTR_TASK_H
#define VTL_ACCESS_OM_NODE_READ_ONLY_RESOLVED_BY_ATTR_TASK_H

// AccessOMNodeReadOnlyResolvedByAttrTask is one of the access tasks of the template.
#include "VtlParser/VtlValues/VtlAccessOMNodeTaskTemplate.h"

#endif
