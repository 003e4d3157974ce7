#ifndef VTL_PARSE_TASK_H
#define VTL_PARSE_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlParsing/VtlInputStream.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Parses a script text into a node (OMStored::parseExpressionList_yielding).
class ParseTask : public virtual Task {
public:
    // Null (logged) without a node; the task is registered, not started.
    static TaskPtr factory(const OMStoredPtr& wrapped_this, const std::string& script);
    // Parses to completion; true when the parse succeeded.
    static bool call(const OMStoredPtr& wrapped_this, const std::string& script);

    ~ParseTask() override;

    void timeslice() override;

protected:
    ParseTask(const OMStoredPtr& wrapped_this, const std::string& script);

    OMStoredPtr fWrapped_this;
    std::string fScript;
    InputStreamPtr fStream;
};

} // namespace Vtl

#endif
