// The script errors of the host's evaluations, handed to the host through its log queue: a host
// sees neither the runtime's standard error nor, without a command line, its script-error log.

#include <string>
#include <vector>

#include "ESSDK/library.h"

#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// The evaluations in flight, under the sleep mutex (see HostEvaluation).
std::vector<std::shared_ptr<ParseTask>> gInFlightParses;

// The line of the text's only line that holds more than blanks; 0 when it has none or several.
size_t onlyLine(const std::string& text)
{
    size_t found = 0;
    size_t line = 1;
    bool hasText = false;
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

} // namespace

HostEvaluation::HostEvaluation(const std::shared_ptr<ParseTask>& parseTask) : fParseTask(parseTask)
{
    gInFlightParses.push_back(fParseTask);
}

HostEvaluation::~HostEvaluation()
{
    for (auto it = gInFlightParses.begin(); it != gInFlightParses.end(); ++it) {
        if (*it == fParseTask) {
            gInFlightParses.erase(it);
            break;
        }
    }
}

void HostEvaluation::scriptErrorHook(const char* message)
{
    try {
        if (gInFlightParses.empty()) {
            return;
        }
        std::string place = "evalVQL";
        if (gInFlightParses.size() == 1) {
            const ParseTask& parse = *gInFlightParses.front();
            size_t line = 0;
            size_t column = 0;
            if (!parse.getIsTaskCompleted()) {
                Utils::lineAndColumn(parse.getScript(), parse.getPos(), line, column);
                place += Utils::stringWithFormat(":%zu:%zu", line, column);
            } else if ((line = onlyLine(parse.getScript())) != 0) {
                place += Utils::stringWithFormat(":%zu", line);
            }
        }
        VantrelData::externalLogMethod(1, "evalVQL", place + ": " + message);
    } catch (...) {
        // A script error that cannot be queued is still counted, and written where the log is on.
    }
}

} // namespace Vtl
