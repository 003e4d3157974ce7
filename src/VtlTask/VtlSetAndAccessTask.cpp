/*
 * Runs a set-and-access on a node as a task, with the place given as the node itself, an attribute
 * name or an index. Each form has its own constructor, which records the kind, and timeslice()
 * uses that kind to pick the matching overload of setAndAccess_yielding. The static call() methods
 * chain the steps: factory() makes and registers the task, callTask() runs it to completion and
 * returns its boolean result.
 */
#include "VtlTask/VtlSetAndAccessTask.h"

#include <cstdint>

#include "VtlLogger/VtlLogger.h"

namespace Vtl {

SetAndAccessTask::SetAndAccessTask(OMNode& omNode, IOMNodePtr& value)
    : Task("SetAndAccessTaskType", -2, nullptr),
      fOMNode(omNode),
      fSetAndAccessKind(KIND_NODE),
      fIdx(SIZE_MAX),
      fValue(value)
{
}

SetAndAccessTask::SetAndAccessTask(OMNode& omNode, const std::string& attrName, IOMNodePtr& value)
    : Task("SetAndAccessTask", -2, nullptr),
      fOMNode(omNode),
      fSetAndAccessKind(KIND_ATTR),
      fAttrName(attrName),
      fIdx(SIZE_MAX),
      fValue(value)
{
}

SetAndAccessTask::SetAndAccessTask(OMNode& omNode, size_t idx, IOMNodePtr& value)
    : Task("SetAndAccessTask", -2, nullptr),
      fOMNode(omNode),
      fSetAndAccessKind(KIND_IDX),
      fIdx(idx),
      fValue(value)
{
}

SetAndAccessTask::~SetAndAccessTask() = default;

TaskPtr SetAndAccessTask::factory(OMNode& omNode, IOMNodePtr& value)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new SetAndAccessTask(omNode, value));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

TaskPtr SetAndAccessTask::factory(OMNode& omNode, const std::string& attrName, IOMNodePtr& value)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new SetAndAccessTask(omNode, attrName, value));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

TaskPtr SetAndAccessTask::factory(OMNode& omNode, size_t idx, IOMNodePtr& value)
{
    TaskPtr retVal;
    VTL_TRY
        retVal = TaskPtr(new SetAndAccessTask(omNode, idx, value));
        Task::registerTask(retVal);
    VTL_CATCH
    return retVal;
}

// Shared end of the three call() forms. A null task, from a factory that failed, gives false, as
// does a run that does not complete; the result is read only after completion.
bool SetAndAccessTask::callTask(const TaskPtr& task)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(task);
        const TaskPtr& setAndAccess = task;
        SANITY_CHECK(setAndAccess->runToCompletion());
        retVal = setAndAccess->getRetValBool();
    VTL_CATCH
    return retVal;
}

bool SetAndAccessTask::call(OMNode& omNode, IOMNodePtr& value)
{
    bool retVal = false;
    VTL_TRY
        retVal = callTask(factory(omNode, value));
    VTL_CATCH
    return retVal;
}

bool SetAndAccessTask::call(OMNode& omNode, const std::string& attrName, IOMNodePtr& value)
{
    bool retVal = false;
    VTL_TRY
        retVal = callTask(factory(omNode, attrName, value));
    VTL_CATCH
    return retVal;
}

// For index 3, the factory stores KIND_IDX and 3, and the timeslice passes that 3 to the index
// overload together with the value.
bool SetAndAccessTask::call(OMNode& omNode, size_t idx, IOMNodePtr& value)
{
    bool retVal = false;
    VTL_TRY
        retVal = callTask(factory(omNode, idx, value));
    VTL_CATCH
    return retVal;
}

void SetAndAccessTask::timeslice()
{
    VTL_TRY
        TaskPtr self = shared_from_this();
        // A new kind needs a case here as well as a constructor: without one the timeslice would
        // do nothing and leave the result untouched.
        switch (fSetAndAccessKind) {
        case KIND_NODE:
            fOMNode.setAndAccess_yielding(self, fRetValBool, fValue);
            break;
        case KIND_ATTR:
            fOMNode.setAndAccess_yielding(self, fRetValBool, fAttrName, fValue);
            break;
        case KIND_IDX:
            fOMNode.setAndAccess_yielding(self, fRetValBool, fIdx, fValue);
            break;
        }
    VTL_CATCH
}

} // namespace Vtl
