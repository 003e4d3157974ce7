#ifndef VTL_ACCESS_OM_NODE_READ_ONLY_BY_IDX_TASK_H
#define VTL_ACCESS_OM_NODE_READ_ONLY_BY_IDX_TASK_H

#include <cstddef>
#include <string>

#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs an accessor's read-only member access by index: the blocking form of OMAccessor::accessOMNodeReadOnly to completion.
// The task holds the accessor and the result holder by reference: it lives only inside call(),
// which its caller's variables outlive.
class AccessOMNodeReadOnlyByIdxTask : public virtual Task {
public:
    static TaskPtr factory(const OMAccessor& accessor, size_t idx, IOMNodePtr& result);
    // Makes the task, runs it to completion and gives the access's success.
    static bool call(const OMAccessor& accessor, size_t idx, IOMNodePtr& result);

    ~AccessOMNodeReadOnlyByIdxTask() override;

    void timeslice() override;

protected:
    AccessOMNodeReadOnlyByIdxTask(const OMAccessor& accessor, size_t idx, IOMNodePtr& result);

    const OMAccessor& fAccessor;
    size_t fIdx;
    IOMNodePtr& fResult;
};

} // namespace Vtl

#endif
