// The stand-alone coordinator process: starts the coordinator from the command line, runs its
// event loop until it has terminated, and ends it in order.
//
// What it runs besides the coordinator's own work:
//   -i        the interactive console: a prompt, each statement's value echoed; quit() or the end
//             of the input ends the process;
//   -I        the same console over standard input read as a plain stream;
//   -f path   the script file, statement by statement with each value echoed as on the console,
//             then the process ends (1 when the file cannot be read or does not parse);
//   -f -      the script read from standard input.
// Without them it runs as a plain coordinator until it is told to terminate.
//
// With runTests on (configuration or -t y) it first runs the self-test suite and writes one line
// per test ("passed NAME" or "FAILED NAME") and then "N passed, M failed" alone on a line on
// standard output; without a script or a console it then ends, with status 1 when a test failed.

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlParsing/VtlInputStreamFile.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseAndEvalStreamTask.h"
#include "VtlTask/VtlParseTask.h"
#include "VtlTask/VtlTask.h"
#include "VtlTest/VtlTest.h"
#include "VtlUtils/VtlDirs.h"

namespace {

using Vtl::InternalCoordinator;

// Set by the signal handlers, read by the loop: nothing else is safe inside a handler.
volatile std::sig_atomic_t gIsTerminationRequested = 0;

extern "C" void requestTermination(int)
{
    gIsTerminationRequested = 1;
}

void installTerminationHandler(int signalNumber)
{
    struct sigaction action = {};
    action.sa_handler = requestTermination;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
}

// The prompts of the interactive console when neither the configuration nor the command line
// gives any.
const char* const DEFAULT_PROMPT = "> ";
const char* const DEFAULT_PROMPT_CONTINUATION = "... ";

// The script of -f: its text is read whole and must parse before any of it runs, so that a
// broken file does nothing; the statements then run one by one with their values echoed.
class ScriptRun {
public:
    ~ScriptRun()
    {
        if (fFile) {
            ::fclose(fFile);
        }
    }

    // False (told on standard error) when the script cannot be read or does not parse.
    bool start(const std::string& path)
    {
        const bool isStdIn = path == "-";
        if (!isStdIn && (!Vtl::Dirs::fileExists(path) || ::access(path.c_str(), R_OK) != 0)) {
            std::fprintf(stderr, "Vantrel: cannot read the script file %s\n", path.c_str());
            return false;
        }
        fText = isStdIn ? Vtl::Dirs::slurpStdIn() : Vtl::Dirs::slurpFile(path);
        const std::string name = isStdIn ? "from standard input" : path;
        if (!Vtl::ParseTask::call(Vtl::OMStored::undefinedFactory(), fText)) {
            std::fprintf(stderr, "Vantrel: the script %s does not parse\n", name.c_str());
            return false;
        }
        if (fText.empty()) {
            return true;
        }
        fFile = ::fmemopen(fText.data(), fText.size(), "r");
        if (!fFile) {
            std::fprintf(stderr, "Vantrel: cannot read the script %s\n", name.c_str());
            return false;
        }
        Vtl::OMScopePtr scope = InternalCoordinator::getCoordinatorScope();
        if (!scope) {
            return false;
        }
        if (!isStdIn) {
            // The script's own folder is where its relative file names are found.
            scope->pushScriptFilePath(path);
        }
        Vtl::InputStreamPtr stream = Vtl::IOStreamPrompted::factory(Vtl::InputStreamFile::factory(fFile),
                                                                     InternalCoordinator::outputStreamFactory());
        fTask = Vtl::ParseAndEvalStreamTask::factory(Vtl::OMStored::undefinedFactory(), scope, stream, nullptr);
        if (!fTask) {
            return false;
        }
        Vtl::Task::startTask(fTask);
        return true;
    }

    bool isOver() const { return !fTask || fTask->getIsTaskCompleted(); }

private:
    std::string fText;
    FILE* fFile = nullptr;
    Vtl::TaskPtr fTask;
};

// Runs the event loop until the main task has completed; false when the loop fails. With a
// script or a console, their end terminates the coordinator.
bool runUntilTerminated(const ScriptRun* scriptRun, bool hasConsole)
{
    std::shared_ptr<InternalCoordinator> coordinator =
        InternalCoordinator::instance();
    if (!coordinator) {
        return false;
    }
    Vtl::TaskPtr mainTask = coordinator->getMainTask();
    bool isEndRequested = false;
    while (mainTask && !mainTask->getIsTaskCompleted()) {
        if (gIsTerminationRequested) {
            gIsTerminationRequested = 0;
            coordinator->terminate();
        }
        if (!isEndRequested) {
            Vtl::TaskPtr consoleTask = hasConsole ? InternalCoordinator::getConsoleTask() : nullptr;
            const bool isConsoleOver = hasConsole && (!consoleTask || consoleTask->getIsTaskCompleted());
            if ((scriptRun && scriptRun->isOver()) || isConsoleOver) {
                isEndRequested = true;
                coordinator->terminate();
            }
        }
        if (!InternalCoordinator::runEventLoop(InternalCoordinator::getEventLoopMicroseconds())) {
            return false;
        }
    }
    return true;
}

// Runs the self-test suite and writes its lines; false when a test failed.
bool runSelfTests()
{
    LOG_NOTE("Running tests");
    const bool isAllPassed = Vtl::Test::runAll();
    size_t passedCount = 0;
    size_t failedCount = 0;
    for (const Vtl::TestOutcome& outcome : Vtl::Test::getLastOutcomes()) {
        std::printf("%s %s\n", outcome.isPassed ? "passed" : "FAILED", outcome.name.c_str());
        ++(outcome.isPassed ? passedCount : failedCount);
    }
    if (!isAllPassed && failedCount == 0) {
        // The suite failed outside any one test.
        std::printf("FAILED the self-test suite\n");
        ++failedCount;
    }
    std::printf("%zu passed, %zu failed\n", passedCount, failedCount);
    std::fflush(stdout);
    return failedCount == 0;
}

// Starts what the switches ask for and runs until the end; the process's exit status.
int run()
{
    const std::string& scriptFilePath = InternalCoordinator::getScriptFilePath();
    const bool hasWork = !scriptFilePath.empty() || InternalCoordinator::getIsInteractive() ||
                         InternalCoordinator::getReadStdIn();
    bool isSelfTestFailed = false;
    if (InternalCoordinator::getIsRunTests()) {
        isSelfTestFailed = !runSelfTests();
        if (!hasWork) {
            // The suite was what this process was started for: it ends in order.
            std::shared_ptr<InternalCoordinator> coordinator =
                std::dynamic_pointer_cast<InternalCoordinator>(InternalCoordinator::factory());
            if (coordinator) {
                coordinator->terminate();
            }
            if (!runUntilTerminated(nullptr, false)) {
                std::fprintf(stderr, "Vantrel: the event loop failed\n");
                return 1;
            }
            return isSelfTestFailed ? 1 : 0;
        }
    }
    std::unique_ptr<ScriptRun> scriptRun;
    bool hasConsole = false;
    if (!scriptFilePath.empty()) {
        scriptRun = std::make_unique<ScriptRun>();
        if (!scriptRun->start(scriptFilePath)) {
            return 1;
        }
    } else if (InternalCoordinator::getIsInteractive() || InternalCoordinator::getReadStdIn()) {
        if (InternalCoordinator::getIsInteractive() && InternalCoordinator::getPrompt().empty() &&
            InternalCoordinator::getPromptContinuation().empty()) {
            InternalCoordinator::setPrompt(DEFAULT_PROMPT);
            InternalCoordinator::setPromptContinuation(DEFAULT_PROMPT_CONTINUATION);
        }
        std::shared_ptr<InternalCoordinator> coordinator =
            InternalCoordinator::instance();
        if (!coordinator || !coordinator->startConsole()) {
            std::fprintf(stderr, "Vantrel: the console did not start\n");
            return 1;
        }
        hasConsole = true;
    }
    if (!runUntilTerminated(scriptRun.get(), hasConsole)) {
        std::fprintf(stderr, "Vantrel: the event loop failed\n");
        return 1;
    }
    std::fflush(stdout);
    return isSelfTestFailed ? 1 : 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // Installed before the command line is read, so that -z can still ignore the interrupt.
    installTerminationHandler(SIGTERM);
    installTerminationHandler(SIGINT);
    InternalCoordinator::attachSleepLockFromVantrelThread();
    int exitCode = 0;
    if (!InternalCoordinator::init(argc, argv)) {
        std::fprintf(stderr, "Vantrel: %s\n", InternalCoordinator::getInitFailureReason().c_str());
        exitCode = 1;
    } else if (InternalCoordinator::isStarted()) {
        exitCode = run();
    }
    InternalCoordinator::releaseSleepLockFromVantrelThread();
    // Releases the coordinator (its deleter removes its process-id file) and the class state.
    InternalCoordinator::deleteClass();
    return exitCode;
}
