#ifndef VTL_PARSE_AND_EVAL_STREAM_TASK_H
#define VTL_PARSE_AND_EVAL_STREAM_TASK_H

#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlParsing/VtlInputStream.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Parses and evaluates the statements of its input stream one after the other (the console, the
// local endpoint): OMStored::parseAndEvalStream_yielding.
class ParseAndEvalStreamTask : public virtual Task {
public:
    // Null (logged) without a node. lastResult, when given, receives each statement's result and
    // must outlive the task.
    static TaskPtr factory(const OMStoredPtr& wrapped_this, const OMScopePtr& scope, const InputStreamPtr& stream,
                           IOMNodePtr* lastResult);

    ~ParseAndEvalStreamTask() override;

    // With a parent: ends this task. Without one, the task is the console of the process, and
    // telling it to exit terminates the coordinator.
    void exit() override;
    virtual OMScopePtr getScope() const { return fScope; }
    void timeslice() override;

protected:
    ParseAndEvalStreamTask(const OMStoredPtr& wrapped_this, const OMScopePtr& scope, const InputStreamPtr& stream,
                           IOMNodePtr* lastResult);

    OMStoredPtr fWrapped_this;
    OMScopePtr fScope;
    IOMNodePtr* fLastResult;
};

} // namespace Vtl

#endif
