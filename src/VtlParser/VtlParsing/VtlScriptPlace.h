#ifndef VTL_SCRIPT_PLACE_H
#define VTL_SCRIPT_PLACE_H

// Where a named script stands when it reports a script error, in the one form every reader of
// script errors gets (Vantrel's script and console, the local endpoint's replies, a peer's eval):
// "name:line:column" while a statement is parsed, "name:line" while one runs; a statement that
// does not parse is worded "name:line:column: the statement does not parse at 'word'".

#include <memory>
#include <string>

#include "VtlParser/VtlParsing/VtlInputStream.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

class ScriptPlace {
public:
    // The place written before a script error's message (see OMNode::ScriptErrorPlaceFtn): for
    // the message "parsing failed", the whole line, ending with a line end, whose word is the
    // first one of rest from restPos on.
    static std::string place(const std::string& name, size_t line, size_t column, bool isParsing,
                             const char* message, const std::string& rest, size_t restPos = 0);
    // The word at pos, quoted, for a message ("the end of the script" when there is none).
    static std::string firstWord(const std::string& text, size_t pos = 0);
    // The line of the text's only line that holds more than blanks; 0 when it has none or several
    // (the place of an error in a script evaluated from its tree, which keeps no lines).
    static size_t onlyLine(const std::string& text);
};

// A named script text read through a stream, and the task that runs its statements (without
// one, the text is only parsed): the place of its script errors, which it outlives.
class ScriptText {
public:
    ScriptText(std::string name, std::string text, InputStreamPtr stream, const TaskPtr& task);

    std::string place(const char* message) const;

private:
    std::string fName;
    std::string fText;
    InputStreamPtr fStream;
    std::weak_ptr<Task> fTask;
    mutable LineCounter fLines;
};

} // namespace Vtl

#endif
