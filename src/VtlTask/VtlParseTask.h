#ifndef VTL_PARSE_TASK_H
#define VTL_PARSE_TASK_H

#include <string>

#include "VtlParser/VtlValues/VtlIOMNode.h"
#include "VtlParser/VtlParsing/VtlInputStream.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlTask/VtlTask.h"

namespace Vtl {

// Parses a script text into a node (OMStored::parseExpressionList_yielding).
class ParseTask : public virtual Task {
public:
    // Plain data text is read straight into the node, giving what the parser gives; PARSE
    // makes the parser read it too (to hold the two against each other, and to measure).
    enum class DataText { READ_DIRECTLY, PARSE };

    // Null (logged) without a node; the task is registered, not started.
    static TaskPtr factory(const OMStoredPtr& wrapped_this, const std::string& script,
                           DataText dataText = DataText::READ_DIRECTLY);
    // Parses to completion; true when the parse succeeded.
    static bool call(const OMStoredPtr& wrapped_this, const std::string& script,
                     DataText dataText = DataText::READ_DIRECTLY);
    // Parses to completion as call does (the same script errors), keeping no statement:
    // statementCount is the number of statements the parsed sequence would hold.
    static bool check(const std::string& script, size_t& statementCount);

    ~ParseTask() override;

    void timeslice() override;

    // The text parsed, and how far the parse has read it (0 before it starts, or when the text was
    // read as plain data); on the runtime thread.
    const std::string& getScript() const { return fScript; }
    size_t getPos() const { return fStream ? fStream->getPos() : 0; }
    // The line and column of getPos(), counted on from the last asked for.
    void getLineAndColumn(size_t& line, size_t& column) const { fLines.lineAndColumn(fScript, getPos(), line, column); }

protected:
    ParseTask(const OMStoredPtr& wrapped_this, const std::string& script, DataText dataText);

    OMStoredPtr fWrapped_this;
    std::string fScript;
    InputStreamPtr fStream;
    DataText fDataText;
    // Set for a check.
    size_t* fStatementCount = nullptr;
    mutable LineCounter fLines;
};

} // namespace Vtl

#endif
