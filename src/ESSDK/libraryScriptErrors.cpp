// The script errors of the host's evaluations, handed to the host through its log queue: a host
// sees neither the runtime's standard error nor, without a command line, its script-error log.

#include <string>
#include <vector>

#include "ESSDK/library.h"

#include "VtlParser/VtlParsing/VtlScriptPlace.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// The evaluations in flight, under the sleep mutex (see HostEvaluation).
std::vector<std::shared_ptr<ParseTask>> gInFlightParses;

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
                parse.getLineAndColumn(line, column);
                place += Utils::stringWithFormat(":%zu:%zu", line, column);
            } else if ((line = ScriptPlace::onlyLine(parse.getScript())) != 0) {
                place += Utils::stringWithFormat(":%zu", line);
            }
        }
        VantrelData::externalLogMethod(1, "evalVQL", place + ": " + message);
    } catch (...) {
        // A script error that cannot be queued is still counted, and written where the log is on.
    }
}

} // namespace Vtl
