#ifndef VTL_SET_AND_ACCESS_TASK_H
#define VTL_SET_AND_ACCESS_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Runs a node's setAndAccess_yielding to completion: the value in the holder is assigned to the
// node itself, to its member by name or to its element by index, and the holder then holds the
// assigned node. The blocking form behind OMNode::setSync and OMNode::setSyncToCloned.
// The task holds the node and the value holder by reference: it lives only inside call().
class SetAndAccessTask : public virtual Task {
public:
    // Which overload of setAndAccess_yielding the task runs.
    static constexpr int KIND_NODE = 0;
    static constexpr int KIND_ATTR = 1;
    static constexpr int KIND_IDX = 2;

    static TaskPtr factory(OMNode& omNode, IOMNodePtr& value);
    static TaskPtr factory(OMNode& omNode, const std::string& attrName, IOMNodePtr& value);
    static TaskPtr factory(OMNode& omNode, size_t idx, IOMNodePtr& value);
    // Make the task, run it to completion and give the assignment's success.
    static bool call(OMNode& omNode, IOMNodePtr& value);
    static bool call(OMNode& omNode, const std::string& attrName, IOMNodePtr& value);
    static bool call(OMNode& omNode, size_t idx, IOMNodePtr& value);

    ~SetAndAccessTask() override;

    void timeslice() override;

protected:
    SetAndAccessTask(OMNode& omNode, IOMNodePtr& value);
    SetAndAccessTask(OMNode& omNode, const std::string& attrName, IOMNodePtr& value);
    SetAndAccessTask(OMNode& omNode, size_t idx, IOMNodePtr& value);

    static bool callTask(const TaskPtr& task);

    OMNode& fOMNode;
    int fSetAndAccessKind;
    std::string fAttrName;
    size_t fIdx;
    IOMNodePtr& fValue;
};

} // namespace Vtl

#endif
