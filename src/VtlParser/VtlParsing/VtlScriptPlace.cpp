/*
 * Turns the point a script has reached into the text that introduces its error message.
 * ScriptText::place asks the stream for its position, has the line counter convert that to line
 * and column, and passes both to ScriptPlace::place, which chooses the wording. onlyLine stands
 * apart and works from the text alone.
 */
#include "VtlParser/VtlParsing/VtlScriptPlace.h"

#include <cstring>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"

namespace Vtl {

std::string ScriptPlace::place(const std::string& name, size_t line, size_t column, bool isParsing,
                               const char* message, const std::string& rest, size_t restPos)
{
    std::string retVal;
    VTL_TRY
        if (message && std::strcmp(message, "parsing failed") == 0) {
            // The word is appended, not formatted: it may hold a zero byte.
            retVal = Utils::stringWithFormat("%s:%zu:%zu: the statement does not parse at ", name.c_str(), line,
                                             column) +
                     firstWord(rest, restPos) + "\n";
            break;
        }
        retVal = isParsing ? Utils::stringWithFormat("%s:%zu:%zu", name.c_str(), line, column)
                           : Utils::stringWithFormat("%s:%zu", name.c_str(), line);
    VTL_CATCH
    return retVal;
}

std::string ScriptPlace::firstWord(const std::string& text, size_t pos)
{
    std::string retVal = "the end of the script";
    VTL_TRY
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n')) {
            ++pos;
        }
        if (pos >= text.size()) {
            break;
        }
        size_t end = pos;
        // At most 24 characters are quoted: a word of 30 appears as its first 24, with no sign of
        // the cut.
        while (end < text.size() && end - pos < 24 && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' &&
               text[end] != '\n') {
            ++end;
        }
        retVal = std::string("'").append(text, pos, end - pos).append("'");
    VTL_CATCH
    return retVal;
}

// For a line feed followed by "x = 1", the first line is blank and the result is 2; for "a" and
// "b" on separate lines it is 0.
size_t ScriptPlace::onlyLine(const std::string& text)
{
    size_t found = 0;
    size_t line = 1;
    bool hasText = false;
    // Runs one step past the text, so that a last line without a line feed is closed and counted
    // as well.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            if (hasText) {
                if (found != 0) {
                    return 0;
                }
                found = line;
            }
            ++line;
            hasText = false;
        } else if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
            hasText = true;
        }
    }
    return found;
}

ScriptText::ScriptText(std::string name, std::string text, InputStreamPtr stream, const TaskPtr& task)
    : fName(std::move(name)), fText(std::move(text)), fStream(std::move(stream)), fTask(task)
{
}

std::string ScriptText::place(const char* message) const
{
    std::string retVal;
    // Without a stream there is no position to convert, so the name alone is the place.
    VTL_TRY
        if (!fStream) {
            retVal = fName;
            break;
        }
        const size_t pos = fStream->getPos();
        size_t line = 0;
        size_t column = 0;
        fLines.lineAndColumn(fText, pos, line, column);
        const TaskPtr task = fTask.lock();
        // Also true when the task no longer exists, since the lock then gives null; the place then
        // includes the column.
        const bool isParsing = !task || task->getParsingNestLevel() > 0;
        retVal = ScriptPlace::place(fName, line, column, isParsing, message, fText, pos);
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
