#ifndef VTL_SETTER_TASK_H
#define VTL_SETTER_TASK_H

#include <cstddef>
#include <string>

#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs an accessor's assignment through a reference path to completion.
// The task holds the accessor and the result holder by reference: it lives only inside call(),
// which its caller's variables outlive.
class SetterTask : public virtual Task {
public:
    static TaskPtr factory(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& omNode);
    // Makes the task, runs it to completion and gives the access's success.
    static bool call(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& omNode);

    ~SetterTask() override;

    void timeslice() override;

protected:
    SetterTask(OMAccessor& accessor, const std::string& referenceStr, IOMNodePtr& omNode);

    OMAccessor& fAccessor;
    std::string fReferenceStr;
    IOMNodePtr& fOMNode;
};

} // namespace Vtl

#endif
