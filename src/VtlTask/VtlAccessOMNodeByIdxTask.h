#ifndef VTL_ACCESS_OM_NODE_BY_IDX_TASK_H
#define VTL_ACCESS_OM_NODE_BY_IDX_TASK_H

#include <cstddef>
#include <string>

#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs an accessor's member access by index: the blocking form of OMAccessor::accessOMNode to completion.
// The task holds the accessor and the result holder by reference: it lives only inside call(),
// which its caller's variables outlive.
class AccessOMNodeByIdxTask : public virtual Task {
public:
    static TaskPtr factory(OMAccessor& accessor, AccessType accessType, size_t idx, IOMNodePtr& result);
    // Makes the task, runs it to completion and gives the access's success.
    static bool call(OMAccessor& accessor, AccessType accessType, size_t idx, IOMNodePtr& result);

    ~AccessOMNodeByIdxTask() override;

    void timeslice() override;

protected:
    AccessOMNodeByIdxTask(OMAccessor& accessor, AccessType accessType, size_t idx, IOMNodePtr& result);

    OMAccessor& fAccessor;
    AccessType fAccessType;
    size_t fIdx;
    IOMNodePtr& fResult;
};

} // namespace Vtl

#endif
