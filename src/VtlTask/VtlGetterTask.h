#ifndef VTL_GETTER_TASK_H
#define VTL_GETTER_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs an accessor's read of a reference path to completion; the node read comes back as the
// task's node result. The accessor is held by reference: the task lives only inside call().
class GetterTask : public virtual Task {
public:
    // The holder is not kept: the node comes back through the task.
    static TaskPtr factory(OMAccessor& accessor, const std::string& referenceStr, ReferenceType referenceType,
                           IOMNodePtr& result);
    // The node exactly as the read left it: null when it wrote none.
    static IOMNodePtr call(OMAccessor& accessor, const std::string& referenceStr, ReferenceType referenceType);

    ~GetterTask() override;

    void timeslice() override;

protected:
    GetterTask(OMAccessor& accessor, const std::string& referenceStr, ReferenceType referenceType);

    OMAccessor& fAccessor;
    std::string fReferenceStr;
    ReferenceType fReferenceType;
};

} // namespace Vtl

#endif
