// The coordinator's console: prompts, modes and streams.

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "VtlAddress/VtlAddress_abstract.h"
#include "VtlAddress/VtlLocalResolvedAddress.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlAddress/VtlRemoteResolvedAddress.h"
#include "VtlAddress/VtlRemoteUnresolvedAddress.h"
#include "VtlAddress/VtlInternalAddress.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataOM.h"
#include "VtlData/VtlDataString.h"
#include "VtlData/VtlIni.h"
#include "VtlEvent/VtlEvent.h"
#include "VtlEvent/VtlEventSource.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlParser/VtlParsing/VtlInputStreamConsole.h"
#include "VtlParser/VtlParsing/VtlInputStreamStdIn.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlParsing/VtlScriptPlace.h"
#include "VtlParser/VtlValues/VtlOMAccessor.h"
#include "VtlParser/VtlValues/VtlOMExpression.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptErrors.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"
#include "VtlService/VtlServiceLog.h"
#include "VtlService/VtlServiceNull.h"
#include "VtlService/VtlServiceOM.h"
#include "VtlSerializer/VtlSimpleSerializer.h"
#include "VtlService/VtlServicePing.h"
#include "VtlService/VtlServiceSampleForTests.h"
#include "VtlService/VtlService_abstract.h"
#include "VtlTask/VtlEvalScriptTask.h"
#include "VtlTask/VtlMainTimesliceTask.h"
#include "VtlTask/VtlParseAndEvalStreamTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlMacLinProcess.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

// Supplies the coordinator's console streams, holds its prompt and mode settings, starts the
// console task and runs the start-up script. Both streams are created on first request and then
// reused, so the stdin flag and the echo type take effect here only if set before the first input
// request. The console task and the start-up script both evaluate in the scope from
// getCoordinatorScope(). The script is parsed as a whole, then run to completion before
// runStartupScript() returns. Methods that can fail begin with a false or null result and set it
// only once their work is done.
InputStreamPtr InternalCoordinator::inputStreamFactory()
{
    InputStreamPtr retVal;
    VTL_TRY
        if (!fInputStream) {
            if (fReadStdIn) {
                fInputStream = InputStreamStdIn::factory();
            } else {
                // The echo type is a setting of the console stream alone; the stdin branch ignores
                // fConsoleEchoType.
                InputStreamConsolePtr inputStreamConsole = InputStreamConsole::factory();
                SANITY_CHECK(inputStreamConsole);
                inputStreamConsole->setEchoType(fConsoleEchoType);
                // Stored only after the check and the echo setting, so fInputStream never holds a
                // console stream that is not yet configured.
                fInputStream = inputStreamConsole;
            }
        }
        retVal = fInputStream;
    VTL_CATCH
    return retVal;
}

// Unlike the input side there is no mode to choose from: the first call creates a stdout stream,
// and later calls return that same object.
OutputStreamPtr InternalCoordinator::outputStreamFactory()
{
    OutputStreamPtr retVal;
    VTL_TRY
        if (!fOutputStream) {
            fOutputStream = OutputStreamStdOut::factory();
        }
        retVal = fOutputStream;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::startConsole()
{
    bool retVal = false;
    VTL_TRY
        // No stream of its own: the task reads the coordinator's console input stream.
        TaskPtr consoleTask =
            ParseAndEvalStreamTask::factory(OMStored::undefinedFactory(), getCoordinatorScope(), InputStreamPtr(), nullptr);
        // The break leaves the VTL_TRY block, so the caller gets false and fConsoleTask keeps its
        // previous value.
        if (!consoleTask) {
            break;
        }
        Task::startTask(consoleTask);
        // Recorded only once startTask() has returned, so fConsoleTask refers to a task that was
        // handed over for running.
        fConsoleTask = consoleTask;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// A prompt may be shown when no prompt task is set, or when the one set is waiting for input.
// While that task is busy the answer is false, which keeps a prompt from landing in the middle of
// its output.
bool InternalCoordinator::canPrompt()
{
    bool retVal = false;
    VTL_TRY
        retVal = !fPromptTask || fPromptTask->getIsWaitingForInput();
    VTL_CATCH
    return retVal;
}

// A null task removes the restriction: canPrompt() then returns true.
void InternalCoordinator::setPromptTask(const TaskPtr& task)
{
    fPromptTask = task;
}

// Level 0 selects the main prompt and any higher level the continuation one, so levels 1 and 5
// give the same string. The result refers to the member itself, so a later setPrompt() or
// setPromptContinuation() changes what a held reference reads.
const std::string& InternalCoordinator::getPrompt(uint64_t level)
{
    return level == 0 ? fPrompt : fPromptContinuation;
}

const std::string& InternalCoordinator::getPrompt()
{
    return fPrompt;
}

const std::string& InternalCoordinator::getPromptContinuation()
{
    return fPromptContinuation;
}

bool InternalCoordinator::setPrompt(const std::string& prompt)
{
    bool retVal = false;
    VTL_TRY
        fPrompt = prompt;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool InternalCoordinator::setPromptContinuation(const std::string& promptContinuation)
{
    bool retVal = false;
    VTL_TRY
        fPromptContinuation = promptContinuation;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Only stores the flag. Once inputStreamFactory() has created its stream, a change here does not
// replace it.
void InternalCoordinator::setReadStdIn(bool readStdIn)
{
    fReadStdIn = readStdIn;
}

bool InternalCoordinator::getReadStdIn()
{
    return fReadStdIn;
}

// The result is true for either value; it reports that the setting was stored, not the mode
// itself.
bool InternalCoordinator::setIsInteractive(bool isInteractive)
{
    fIsInteractive = isInteractive;
    return true;
}

bool InternalCoordinator::getIsInteractive()
{
    return fIsInteractive;
}

bool InternalCoordinator::setIsInteractiveThreaded(bool isInteractiveThreaded)
{
    fIsInteractiveThreaded = isInteractiveThreaded;
    return true;
}

bool InternalCoordinator::getIsInteractiveThreaded()
{
    return fIsInteractiveThreaded;
}

// The value is copied into the console stream when that stream is created; a later call updates
// this member but not the existing stream.
bool InternalCoordinator::setConsoleEchoType(EchoType consoleEchoType)
{
    fConsoleEchoType = consoleEchoType;
    return true;
}

EchoType InternalCoordinator::getConsoleEchoType()
{
    return fConsoleEchoType;
}

bool InternalCoordinator::setScriptFilePath(const std::string& scriptFilePath)
{
    bool retVal = false;
    VTL_TRY
        fScriptFilePath = scriptFilePath;
        retVal = true;
    VTL_CATCH
    return retVal;
}

const std::string& InternalCoordinator::getScriptFilePath()
{
    return fScriptFilePath;
}

} // namespace Vtl

namespace Vtl {

// Returns false, with fInitFailureReason set, when the file cannot be read or does not parse.
// Run-time errors still give true and are reported through fIsStartupScriptFailed instead, so a
// caller has to look at both.
bool InternalCoordinator::runStartupScript()
{
    bool retVal = false;
    VTL_TRY
        // Copied: the error placers below capture them. The file is read by its full path; its
        // errors name it as the user did, as those of a script of -f do.
        const std::string path = fStartupScriptFilePath;
        // Without a user-given name, messages fall back to the full path.
        const std::string name = fStartupScriptName.empty() ? path : fStartupScriptName;
        // Cleared before any early exit, so an unreadable or unparsable script leaves it false;
        // those cases show in the return value.
        fIsStartupScriptFailed = false;
        // Existence alone is not enough: access() also asks whether the process may read the file,
        // so a permission problem is reported here rather than met while reading.
        if (!Dirs::fileExists(path) || ::access(path.c_str(), R_OK) != 0) {
            fInitFailureReason = Utils::stringWithFormat("cannot read the start-up script file %s", name.c_str());
            break;
        }
        const std::string text = Dirs::slurpFile(path);
        // The whole text must parse before any of it runs, as a script of -f: a broken file does
        // nothing. Its errors are placed in it as the parse reads it and shown at once.
        size_t statementCount = 0;
        ScriptErrors checkErrors(
            [&name, &text](const char* message) {
                // The position comes from the parse in progress. If the running task is not a
                // ParseTask, the cast gives null and the message is placed by file name alone.
                const auto* parse = dynamic_cast<const ParseTask*>(Task::getRunningTask());
                if (!parse) {
                    return name;
                }
                size_t line = 0;
                size_t column = 0;
                parse->getLineAndColumn(line, column);
                return ScriptPlace::place(name, line, column, true, message, text, parse->getPos());
            },
            ScriptErrors::Destination::WRITE);
        bool isParsed = false;
        {
            // The inner braces end the capture right after the check, so checkErrors does not take
            // in errors raised while the script runs.
            ScriptErrors::Capture capture(&checkErrors);
            isParsed = ParseTask::check(text, statementCount);
        }
        if (!isParsed) {
            fInitFailureReason = Utils::stringWithFormat("the start-up script %s does not parse", name.c_str());
            break;
        }
        // Its statements then run one by one in the coordinator's scope, where the names it
        // defines stay; its run-time errors are placed at their line and do not stop the start,
        // but the process then ends with status 1, as after a script of -f that had one.
        OMScopePtr scope = getCoordinatorScope();
        SANITY_CHECK(scope);
        InputStreamPtr stream = InputStreamString::factory(text);
        SANITY_CHECK(stream);
        IOMNodePtr lastResult;
        TaskPtr task = ParseAndEvalStreamTask::factory(OMStored::undefinedFactory(), scope, stream, &lastResult);
        SANITY_CHECK(task);
        // Shared ownership, unlike the parse placer's references to locals: this placer is handed
        // to the task, so what it needs must last as long as the task keeps it.
        auto scriptText = std::make_shared<ScriptText>(name, text, stream, task);
        task->setScriptErrors(std::make_shared<ScriptErrors>(
            [scriptText](const char* message) { return scriptText->place(message); },
            ScriptErrors::Destination::WRITE));
        // Its relative file names are found in its own folder.
        SANITY_CHECK(scope->pushScriptFilePath(path));
        LOG_NOTE(Utils::stringWithFormat("startup script task started: %s", path.c_str()));
        // The counter is not reset for this script, so only the change matters: 3 before and 5
        // after marks the script as failed, 3 and 3 does not.
        const uint64_t errorCountAtStart = OMNode::getScriptErrorCount();
        const bool isRun = task->runToCompletion();
        fIsStartupScriptFailed = OMNode::getScriptErrorCount() != errorCountAtStart;
        // Undoes the push before isRun is checked, so a run that reports false does not leave the
        // script's folder in effect for the coordinator's scope.
        scope->popScriptFilePath();
        SANITY_CHECK(isRun);
        LOG_NOTE(Utils::stringWithFormat("startup script task completed: %s", path.c_str()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
