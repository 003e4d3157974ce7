#ifndef VTL_ACCESS_OM_NODE_READ_ONLY_TASK_H
#define VTL_ACCESS_OM_NODE_READ_ONLY_TASK_H

#include <cstddef>
#include <string>

#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs a read-only reference-path access of an accessor to completion.
// The task holds the accessor and the result holder by reference: it lives only inside call(),
// which its caller's variables outlive.
class AccessOMNodeReadOnlyTask : public virtual Task {
public:
    static TaskPtr factory(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& result, ReferenceType referenceType);
    // Makes the task, runs it to completion and gives the access's success.
    static bool call(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& result, ReferenceType referenceType);

    ~AccessOMNodeReadOnlyTask() override;

    void timeslice() override;

protected:
    AccessOMNodeReadOnlyTask(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& result, ReferenceType referenceType);

    OMAccessor& fAccessor;
    std::string fReferenceStr;
    IOMNodePtr& fResult;
    ReferenceType fReferenceType;
};

} // namespace Vtl

#endif
