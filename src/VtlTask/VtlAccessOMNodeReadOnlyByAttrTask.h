#ifndef VTL_ACCESS_OM_NODE_READ_ONLY_BY_ATTR_TASK_H
#define VTL_ACCESS_OM_NODE_READ_ONLY_BY_ATTR_TASK_H

#include <cstddef>
#include <string>

#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs an accessor's read-only member access by name: the blocking form of OMAccessor::accessOMNodeReadOnly to completion.
// The task holds the accessor and the result holder by reference: it lives only inside call(),
// which its caller's variables outlive.
class AccessOMNodeReadOnlyByAttrTask : public virtual Task {
public:
    static TaskPtr factory(const OMAccessor& accessor, const std::string& attrName, IOMNodePtr& result);
    // Makes the task, runs it to completion and gives the access's success.
    static bool call(const OMAccessor& accessor, const std::string& attrName, IOMNodePtr& result);

    ~AccessOMNodeReadOnlyByAttrTask() override;

    void timeslice() override;

protected:
    AccessOMNodeReadOnlyByAttrTask(const OMAccessor& accessor, const std::string& attrName, IOMNodePtr& result);

    const OMAccessor& fAccessor;
    std::string fAttrName;
    IOMNodePtr& fResult;
};

} // namespace Vtl

#endif
