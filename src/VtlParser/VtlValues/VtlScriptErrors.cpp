#include "VtlParser/VtlValues/VtlScriptErrors.h"

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

namespace {

// A kept line is cut here, as a peer's refusal text is where the requester shows it: the reply
// carries the lines, and a message may quote a long text of the script.
constexpr size_t KEPT_LINE_BYTES = 512;

// The capture in force on this thread (see ScriptErrors::Capture).
thread_local bool gIsCapturing = false;
thread_local ScriptErrors* gCapturedErrors = nullptr;

} // namespace

ScriptErrors::ScriptErrors(PlaceFtn placeFtn, Destination destination)
    : fPlaceFtn(std::move(placeFtn)), fDestination(destination)
{
}

std::string ScriptErrors::place(const char* message) const
{
    std::string retVal;
    VTL_TRY
        if (fPlaceFtn) {
            retVal = fPlaceFtn(message);
        }
    VTL_CATCH
    return retVal;
}

std::string ScriptErrors::line(const std::string& place, const char* message)
{
    std::string retVal;
    VTL_TRY
        if (place.empty()) {
            retVal = message ? message : "";
        } else if (place.back() == '\n') {
            retVal = place.substr(0, place.size() - 1);
        } else {
            retVal = place + ": " + (message ? message : "");
        }
    VTL_CATCH
    return retVal;
}

void ScriptErrors::add(const char* message)
{
    VTL_TRY
        if (fLines.size() >= static_cast<size_t>(Limits::get(Limit::MAX_KEPT_SCRIPT_ERRORS))) {
            ++fDroppedCount;
            break;
        }
        // One line each, whatever the script's text quoted (a zero byte, a line end).
        std::string text = escapeLogText(line(place(message), message));
        if (text.size() > KEPT_LINE_BYTES) {
            text.resize(KEPT_LINE_BYTES);
        }
        fLines.push_back(std::move(text));
    VTL_CATCH
}

std::string ScriptErrors::getText() const
{
    std::string retVal;
    VTL_TRY
        for (const std::string& text : fLines) {
            retVal += text;
            retVal += '\n';
        }
        if (fDroppedCount != 0) {
            retVal += Utils::stringWithFormat("%llu more script errors\n", static_cast<unsigned long long>(fDroppedCount));
        }
    VTL_CATCH
    return retVal;
}

std::string ScriptErrors::getSummary() const
{
    std::string retVal;
    VTL_TRY
        retVal = getText();
        if (!retVal.empty()) {
            retVal.pop_back();
        }
        for (size_t pos = retVal.find('\n'); pos != std::string::npos; pos = retVal.find('\n', pos)) {
            retVal.replace(pos, 1, "; ");
        }
    VTL_CATCH
    return retVal;
}

ScriptErrors* ScriptErrors::current()
{
    const Task* task = gIsCapturing ? nullptr : Task::getRunningTask();
    ScriptErrors* errors = gIsCapturing ? gCapturedErrors : task ? task->getScriptErrors().get() : nullptr;
    return errors && !errors->fIsClosed ? errors : nullptr;
}

ScriptErrors::Capture::Capture(ScriptErrors* errors) : fWasCapturing(gIsCapturing), fOuterErrors(gCapturedErrors)
{
    gIsCapturing = true;
    gCapturedErrors = errors;
}

ScriptErrors::Capture::~Capture()
{
    gIsCapturing = fWasCapturing;
    gCapturedErrors = fOuterErrors;
}

} // namespace Vtl
