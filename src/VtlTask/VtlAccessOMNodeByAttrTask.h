#ifndef VTL_ACCESS_OM_NODE_BY_ATTR_TASK_H
#define VTL_ACCESS_OM_NODE_BY_ATTR_TASK_H

#include <cstddef>
#include <string>

#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs an accessor's member access by name: the blocking form of OMAccessor::accessOMNode to completion.
// The task holds the accessor and the result holder by reference: it lives only inside call(),
// which its caller's variables outlive.
class AccessOMNodeByAttrTask : public virtual Task {
public:
    static TaskPtr factory(OMAccessor& accessor, AccessType accessType, const std::string& attrName, IOMNodePtr& result);
    // Makes the task, runs it to completion and gives the access's success.
    static bool call(OMAccessor& accessor, AccessType accessType, const std::string& attrName, IOMNodePtr& result);

    ~AccessOMNodeByAttrTask() override;

    void timeslice() override;

protected:
    AccessOMNodeByAttrTask(OMAccessor& accessor, AccessType accessType, const std::string& attrName, IOMNodePtr& result);

    OMAccessor& fAccessor;
    AccessType fAccessType;
    std::string fAttrName;
    IOMNodePtr& fResult;
};

} // namespace Vtl

#endif
