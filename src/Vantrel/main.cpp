// The stand-alone coordinator process: starts the coordinator from the command line, runs its
// event loop until it has terminated, and ends it in order.
//
// What it runs besides the coordinator's own work:
//   -i        the interactive console: a prompt, each statement's value echoed; quit() or the end
//             of the input ends the process;
//   -I        the same console over standard input read as a plain stream;
//   -f path   the script file, statement by statement with each value echoed as on the console,
//             then the process ends; a plain argument (no switch, no switch's value) does the
//             same, with the other switches applied, as `lua file` and `node file` do;
//   -f -      the script read from standard input.
// Without them it runs as a plain coordinator until it is told to terminate.
//
// With runTests on (configuration or -t y) it first runs the self-test suite and writes one line
// per test ("passed NAME" or "FAILED NAME") and then "N passed, M failed" alone on a line on
// standard output; without a script or a console it then ends, with status 1 when a test failed.
// Exit statuses: 0 when all went well; 1 when start-up failed, the script could not be read or
// did not parse, or a statement ended with a script error; 2 for a malformed command line (an
// unknown switch, a bad value, an argument left over), told in one line with the usage; 141 (as
// for a process ended by SIGPIPE) when the reader of standard output went before the end.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlOutputFile.h"
#include "VtlLogger/VtlStandardOutput.h"
#include "VtlOutfitter/VtlHTTPServer.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlParser/VtlParsing/VtlIOStreamPrompted.h"
#include "VtlParser/VtlParsing/VtlInputStreamFile.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlParsing/VtlOutputStreamStdOut.h"
#include "VtlParser/VtlParsing/VtlScriptPlace.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseAndEvalStreamTask.h"
#include "VtlTask/VtlTask.h"
#include "VtlTest/VtlTest.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

namespace {

using Vtl::InternalCoordinator;
using Clock = std::chrono::steady_clock;

// Set by the signal handlers, read by the loop: nothing else is safe inside a handler.
volatile std::sig_atomic_t gIsTerminationRequested = 0;
// The signal that ended the process (0: none), for the exit status of a script run.
volatile std::sig_atomic_t gTerminationSignal = 0;

extern "C" void requestTermination(int signalNumber)
{
    gIsTerminationRequested = 1;
    gTerminationSignal = signalNumber;
    // A script's write waiting for a reader gives up, so that the loop gets to end the process.
    Vtl::stopOutputWaits();
    // Ends the event loop's wait (one write to a descriptor: safe in a handler).
    InternalCoordinator::wakeEventLoop();
}

// Writes a line of the process's own to standard error (STDERR_FILENO) or output, past stdio:
// once a termination signal has stopped the waits, a reader that takes nothing holds it no more
// (stdio's retries would wait again). What is held for standard output goes first, or, after
// the stop, goes with the end.
void tell(int fd, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = Vtl::formatLogText(format, args);
    va_end(args);
    Vtl::flushStandardOutput();
    std::string problem;
    Vtl::writeOutput(fd, text, problem);
}

// Started on demand (--on-demand, the launch of a main coordinator by another): it ends once it
// has had no messages for onDemandIdleMicroseconds.
bool gIsStartedOnDemand = false;

// Started on demand, standard error is the launcher's, which keeps what a start that fails says
// there: once started, the coordinator holds nothing of its launcher's.
void leaveTheLaunchersStandardError()
{
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDERR_FILENO);
        ::close(devNull);
    }
}
// The suite was asked for on the command line (-t y), in whatever home the user has.
bool gIsSelfTestOnCommandLine = false;
const char* const ON_DEMAND_SWITCH = "--on-demand";

void installTerminationHandler(int signalNumber)
{
#ifdef _WIN32
    // The C runtime maps a console's Ctrl+C and a termination request to these signals.
    std::signal(signalNumber, requestTermination);
#else
    struct sigaction action = {};
    action.sa_handler = requestTermination;
    ::sigemptyset(&action.sa_mask);
    // Without SA_RESTART: a write blocked on a reader that takes nothing returns, and gives up.
    action.sa_flags = 0;
    ::sigaction(signalNumber, &action, nullptr);
#endif
}

// A stream over the script's text for the reading task, which reads from a C stream.
FILE* openTextAsStream(std::string& text)
{
#ifdef _WIN32
    // No memory streams there: a temporary file that goes when it is closed.
    FILE* file = std::tmpfile();
    if (file && (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fseek(file, 0, SEEK_SET) != 0)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
#else
    return ::fmemopen(text.data(), text.size(), "r");
#endif
}

// The prompts of the interactive console when neither the configuration nor the command line
// gives any.
const char* const DEFAULT_PROMPT = "> ";
const char* const DEFAULT_PROMPT_CONTINUATION = "... ";

// Once a script has run, what it sent and is still undelivered gets this long before it is
// dropped; the process then ends.
constexpr std::chrono::milliseconds SCRIPT_END_GRACE(500);
constexpr std::chrono::milliseconds SCRIPT_END_BOUND(1000);

const char* const USAGE_LINE = "usage: Vantrel [switches] [script.vql]";
// In the order and the words of the README's table of switches (a test holds the two together):
// what acts, what is accepted and ignored, and what only sysInfo() shows.
const char* const USAGE =
    "  script.vql   run the script file, as -f does (with the other switches applied)\n"
    "  -f path      run the script file, each value echoed, then end ('-' reads standard input)\n"
    "  -i           interactive console\n"
    "  -I           run statements read from standard input, each value echoed\n"
    "  -e number    console echo on a terminal: 1 (the default) and 3 show what is typed, any\n"
    "               other number does not\n"
    "  -p text      console prompt\n"
    "  -P text      console continuation prompt\n"
    "  -F path      start-up script, run before anything else\n"
    "  -n name      coordinator name\n"
    "  -N name      short coordinator name (net.vantrel.coordinator. is put before it)\n"
    "  -c path      configuration file placed over the user's configuration\n"
    "  -l port      open the local VQL endpoint on this port, 1 to 65535 (0 opens none)\n"
    "  -d           write the session data\n"
    "  -t y|n       start-up self-tests on or off\n"
    "  -z           ignore the interrupt signal (SIGINT)\n"
    "  -v           print the version and end\n"
    "  -o ms        timeout of remote requests: only sysInfo() shows it\n"
    "  -w ms        delay before quitting: only sysInfo() shows it\n"
    "  -r url       remote coordinator URL: only sysInfo() shows it\n"
    "  -D id        accepted and ignored\n"
    "  -q text      accepted and ignored\n"
    "  -s           accepted and ignored\n"
    "  -j           starts no console and turns -i off (-I and a script still run)\n"
    "  -h, --help   print this text and end\n"
    "  --on-demand  started on demand by another coordinator: end once no message came for\n"
    "               onDemandIdleMicroseconds (3 s by default)\n"
    "Without -f, a script, -i or -I it runs as a plain coordinator until it is told to terminate.\n";

// ----- Where a script error happened -------------------------------------------------------

// The running script's name and the stream it is read from, for the place written before each
// script error: "name:line" while a statement runs, "name:line:column" while one is parsed.
struct ScriptPlace {
    std::string name;
    // While the whole text is checked before it runs: the text and the stream over it.
    const std::string* checkText = nullptr;
    Vtl::InputStreamPtr checkStream;
    Vtl::LineCounter checkLines;
    // While the statements run: their stream and the task that runs them.
    Vtl::IOStreamPromptedPtr runStream;
    Vtl::TaskPtr runTask;
};

ScriptPlace gPlace;

// The place written before a script error's message; for a statement of the console (-i, -I)
// that does not parse, the whole line, worded as a script's (-f) is.
std::string scriptErrorPlace(const char* message)
{
    if (gPlace.name.empty()) {
        return "";
    }
    size_t line = 0;
    size_t column = 0;
    if (gPlace.checkStream && gPlace.checkText) {
        const size_t pos = gPlace.checkStream->getPos();
        gPlace.checkLines.lineAndColumn(*gPlace.checkText, pos, line, column);
        return Vtl::ScriptPlace::place(gPlace.name, line, column, true, message, *gPlace.checkText, pos);
    }
    if (gPlace.runStream) {
        gPlace.runStream->getLineAndColumn(line, column);
        const bool isParsing = gPlace.runTask && gPlace.runTask->getParsingNestLevel() > 0;
        return Vtl::ScriptPlace::place(gPlace.name, line, column, isParsing, message,
                                       gPlace.runStream->getRestOfLine());
    }
    return gPlace.name;
}

// ----- Standard output without a reader ------------------------------------------------------

// The status of a process that wrote to a pipe without reader, as a shell shows it (128 plus
// SIGPIPE, whose number is 13 also where there is no such signal).
constexpr int CLOSED_OUTPUT_STATUS = 128 + 13;

// The reader of standard output has gone (`Vantrel -f script.vql | head -2`): the script or the
// console ends at once, and the process in order, as a filter does; its status says why, and
// nothing more is written. Called on the runtime's thread, from the write that failed.
void endForGoneReader()
{
    if (gPlace.runTask) {
        gPlace.runTask->exit();
    }
    gIsTerminationRequested = 1;
    InternalCoordinator::wakeEventLoop();
}

// ----- The script of -f ----------------------------------------------------------------------

// Parses a script statement by statement, as the run will, keeping no statement's tree after
// it: a broken script is found before any of it runs, in time and memory linear in its size.
class ScriptCheckTask : public virtual Vtl::Task {
public:
    static std::shared_ptr<ScriptCheckTask> factory(const Vtl::InputStreamPtr& stream)
    {
        std::shared_ptr<ScriptCheckTask> task(new ScriptCheckTask(stream));
        Vtl::Task::registerTask(task);
        return task;
    }

    void timeslice() override
    {
        while (!fIsOver) {
            if (gIsTerminationRequested) {
                fIsOver = true;
                fIsInterrupted = true;
                break;
            }
            if (!fIsInStatement) {
                const int c = fStream->getChar();
                if (c < 0) {
                    fIsOver = true;
                    fRetValBool = true;
                    break;
                }
                if (c == ';' || c == 9 || c == 10 || c == 13 || c == 32) {
                    fStream->advance();
                    continue;
                }
                fStatementPos = fStream->getPos();
                fNode = Vtl::OMStored::undefinedFactory();
                fIsParsed = false;
                fIsInStatement = true;
                updateParsingNestLevel(1);
            }
            fNode->parseExpression_yielding(shared_from_this(), fIsParsed, fStream, 0, Vtl::ParseType::EXPRESSION);
            if (areNestedFunctionStatesActive()) {
                // The parse waits for its next timeslice.
                return;
            }
            updateParsingNestLevel(-1);
            fIsInStatement = false;
            fNode.reset();
            if (!fIsParsed || (fStream->getPos() == fStatementPos && !fStream->atEOF())) {
                fFailurePos = fStream->getPos();
                fIsOver = true;
                break;
            }
            if (isTryingToYield()) {
                // Back to the caller now and then, so that a signal is seen in a long script.
                return;
            }
        }
    }

    bool isIdle() override { return fIsOver && Vtl::Task::isIdle(); }
    bool isInterrupted() const { return fIsInterrupted; }
    size_t getFailurePos() const { return fFailurePos; }
    size_t getStatementPos() const { return fStatementPos; }

private:
    explicit ScriptCheckTask(const Vtl::InputStreamPtr& stream)
        : Vtl::Task("ScriptCheckTask", -2, nullptr), fStream(stream)
    {
    }

    Vtl::InputStreamPtr fStream;
    Vtl::OMStoredPtr fNode;
    bool fIsParsed = false;
    bool fIsInStatement = false;
    bool fIsOver = false;
    bool fIsInterrupted = false;
    size_t fStatementPos = 0;
    size_t fFailurePos = 0;
};

// The script of -f: its text is read whole and must parse before any of it runs, so that a
// broken file does nothing; the statements then run one by one with their values echoed.
class ScriptRun {
public:
    ~ScriptRun()
    {
        gPlace = ScriptPlace();
        if (fFile) {
            ::fclose(fFile);
        }
    }

    // False (told on standard error) when the script cannot be read or does not parse.
    bool start(const std::string& path, const std::string& shownName)
    {
        const bool isStdIn = path == "-";
        // What the user is told names the file as typed.
        if (!isStdIn && (!Vtl::Dirs::fileExists(path) || ::access(path.c_str(), R_OK) != 0)) {
            tell(STDERR_FILENO, "Vantrel: cannot read the script file %s\n", shownName.c_str());
            return false;
        }
        fText = isStdIn ? Vtl::Dirs::slurpStdIn() : Vtl::Dirs::slurpFile(path);
        const std::string name = isStdIn ? "from standard input" : shownName;
        gPlace.name = shownName;
        if (!check(name)) {
            return false;
        }
        if (fText.empty()) {
            return true;
        }
        fFile = openTextAsStream(fText);
        if (!fFile) {
            tell(STDERR_FILENO, "Vantrel: cannot read the script %s\n", name.c_str());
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
        Vtl::IOStreamPromptedPtr stream = std::dynamic_pointer_cast<Vtl::IOStreamPrompted>(Vtl::IOStreamPrompted::factory(
            Vtl::InputStreamFile::factory(fFile), InternalCoordinator::outputStreamFactory()));
        if (!stream) {
            return false;
        }
        // The script is not the user's input: its stdIn() reads the process's own.
        stream->setIsUserInput(false);
        fTask = Vtl::ParseAndEvalStreamTask::factory(Vtl::OMStored::undefinedFactory(), scope, stream, nullptr);
        if (!fTask) {
            return false;
        }
        gPlace.runStream = stream;
        gPlace.runTask = fTask;
        fErrorCountAtStart = Vtl::OMNode::getScriptErrorCount();
        Vtl::Task::startTask(fTask);
        return true;
    }

    bool isOver() const { return !fTask || fTask->getIsTaskCompleted(); }
    bool hadScriptError() const { return Vtl::OMNode::getScriptErrorCount() != fErrorCountAtStart; }

private:
    bool check(const std::string& name)
    {
        Vtl::InputStreamPtr stream = Vtl::InputStreamString::factory(fText);
        std::shared_ptr<ScriptCheckTask> checkTask = ScriptCheckTask::factory(stream);
        gPlace.checkText = &fText;
        gPlace.checkStream = stream;
        gPlace.checkLines = Vtl::LineCounter();
        checkTask->runToCompletion();
        gPlace.checkText = nullptr;
        gPlace.checkStream = nullptr;
        if (checkTask->isInterrupted()) {
            tell(STDERR_FILENO, "Vantrel: terminated while the script %s was read\n", name.c_str());
            return false;
        }
        if (checkTask->getRetValBool()) {
            return true;
        }
        size_t line = 0;
        size_t column = 0;
        Vtl::Utils::lineAndColumn(fText, checkTask->getFailurePos(), line, column);
        tell(STDERR_FILENO, "%s",
             Vtl::ScriptPlace::place(gPlace.name, line, column, true, "parsing failed", fText, checkTask->getFailurePos())
                 .c_str());
        tell(STDERR_FILENO, "Vantrel: the script %s does not parse\n", name.c_str());
        return false;
    }

    std::string fText;
    FILE* fFile = nullptr;
    Vtl::TaskPtr fTask;
    uint64_t fErrorCountAtStart = 0;
};

// ----- The loop --------------------------------------------------------------------------------

// Ends what would keep the process past its bound: messages still waiting for a sibling are
// dropped (one line says which), and when even then the coordinator has not ended by the
// bound, the loop leaves it.
class TerminationWatch {
public:
    void start(Clock::duration grace, Clock::duration bound)
    {
        if (fIsStarted) {
            return;
        }
        fIsStarted = true;
        const Clock::time_point now = Clock::now();
        fDropTime = now + grace;
        fEndTime = now + bound;
    }

    bool isStarted() const { return fIsStarted; }

    // False when the process must end now.
    bool step()
    {
        if (!fIsStarted) {
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (!fIsDropped && now >= fDropTime) {
            fIsDropped = true;
            const std::string dropped = Vtl::SiblingCoordinator::dropPendingMessagesForTermination();
            if (!dropped.empty()) {
                tell(STDERR_FILENO, "Vantrel: messages not delivered before the end, dropped: %s\n", dropped.c_str());
            }
        }
        return now < fEndTime;
    }

private:
    bool fIsStarted = false;
    bool fIsDropped = false;
    Clock::time_point fDropTime;
    Clock::time_point fEndTime;
};

Clock::duration terminationBound()
{
    return std::chrono::microseconds(Vtl::Limits::get(Vtl::Limit::MAX_TERMINATION_MICROSECONDS));
}

// The wait of one event loop call when nothing is due: the signals, the script's or console's end
// and the on-demand idle time end it earlier through the stop test and the loop's wake.
constexpr Vtl::OMInt LOOP_CALL_MICROSECONDS = 1000000;
// While the process ends: the bound of its end is looked at this often.
constexpr Vtl::OMInt ENDING_LOOP_CALL_MICROSECONDS = 20000;

// A coordinator started on demand has had nothing to do for its bound (no message, no task
// waiting or running, no local endpoint that a user may still call) and may end now.
bool isEndedForIdleness(InternalCoordinator& coordinator)
{
    if (!gIsStartedOnDemand || InternalCoordinator::getLocalVQLPort() > 0) {
        return false;
    }
    const Vtl::Task::TimePoint now = InternalCoordinator::monotonicNow();
    const auto bound = std::chrono::microseconds(Vtl::Limits::get(Vtl::Limit::MAX_ON_DEMAND_IDLE_MICROSECONDS));
    const bool isIdle = now - InternalCoordinator::getLastMessagingActivityTime() >= bound &&
                        coordinator.hasNoWorkLeft() && !Vtl::Task::hasPendingWork() &&
                        Vtl::Task::getEarliestWakeUpTime() == Vtl::Task::fNoYield;
    // A message may already lie in its pipe, or be written there while it ends: it ends only once
    // none can come any more, and one that came keeps it (the peers that hold the pipe get as long
    // again as the bound to let go).
    return coordinator.mayEndWhenIdle(isIdle, bound);
}

// Runs the event loop until the main task has completed; false when the loop fails. With a
// script or a console, their end terminates the coordinator.
bool runUntilTerminated(const ScriptRun* scriptRun, bool hasConsole, bool isEndedAtOnce = false)
{
    std::shared_ptr<InternalCoordinator> coordinator =
        InternalCoordinator::instance();
    if (!coordinator) {
        return false;
    }
    Vtl::TaskPtr mainTask = coordinator->getMainTask();
    bool isEndRequested = false;
    TerminationWatch watch;
    auto isOver = [&]() {
        Vtl::TaskPtr consoleTask = hasConsole ? InternalCoordinator::getConsoleTask() : nullptr;
        const bool isConsoleOver = hasConsole && (!consoleTask || consoleTask->getIsTaskCompleted());
        return (scriptRun && scriptRun->isOver()) || isConsoleOver || isEndedAtOnce || isEndedForIdleness(*coordinator);
    };
    while (mainTask && !mainTask->getIsTaskCompleted()) {
        if (gIsTerminationRequested) {
            gIsTerminationRequested = 0;
            coordinator->terminate();
            const Clock::duration bound = terminationBound();
            watch.start(bound / 2, bound);
        }
        if (!isEndRequested && isOver()) {
            isEndRequested = true;
            // What the script or console printed is seen at its end, not after the coordinator's.
            Vtl::OutputStreamStdOut::flushHeld();
            coordinator->terminate();
            const Clock::duration bound = std::min<Clock::duration>(SCRIPT_END_BOUND, terminationBound());
            watch.start(std::min<Clock::duration>(SCRIPT_END_GRACE, bound / 2), bound);
        }
        if (!watch.step()) {
            // Past the bound: the coordinator's pipe goes now, its other files with it below.
            coordinator->destroyNamedPipe();
            break;
        }
        // While it ends, and while its withdrawn pipe is watched (a peer letting go of it wakes
        // no wait), the loop comes back here often.
        if (watch.isStarted() || coordinator->isOwnPipeWithdrawn()) {
            if (!InternalCoordinator::runEventLoop(ENDING_LOOP_CALL_MICROSECONDS)) {
                return false;
            }
            continue;
        }
        // The loop waits on the coordinator's pipes and timers; it comes back here when there
        // is something to do (a signal, the end of the script or the console, the idle bound).
        const bool isLoopRun = coordinator->runEventLoop(LOOP_CALL_MICROSECONDS, [&]() {
            return gIsTerminationRequested != 0 || (!isEndRequested && (isOver() || coordinator->isOwnPipeWithdrawn()));
        });
        if (!isLoopRun) {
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
        tell(STDOUT_FILENO, "%s %s\n", outcome.isPassed ? "passed" : "FAILED", outcome.name.c_str());
        ++(outcome.isPassed ? passedCount : failedCount);
    }
    if (!isAllPassed && failedCount == 0) {
        // The suite failed outside any one test.
        tell(STDOUT_FILENO, "FAILED the self-test suite\n");
        ++failedCount;
    }
    tell(STDOUT_FILENO, "%zu passed, %zu failed\n", passedCount, failedCount);
    return failedCount == 0;
}

// Makes the user-data folder where the coordinator keeps its files; false (told in one line)
// when the home folder cannot hold it.
bool isUserDataFolderUsable()
{
    const std::string& userDataPath = Vtl::Dirs::getUserDataPath();
    if (userDataPath.empty()) {
        std::fprintf(stderr, "Vantrel: no home folder: set HOME (or XDG_DATA_HOME) to a folder of yours\n");
        return false;
    }
#ifdef _WIN32
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::u8path(userDataPath), error);
    if (error || !std::filesystem::is_directory(std::filesystem::u8path(userDataPath), error)) {
        std::fprintf(stderr, "Vantrel: cannot use the folder %s (set APPDATA or USERPROFILE to a folder of yours)\n",
                     userDataPath.c_str());
        return false;
    }
#else
    std::string partial;
    for (size_t i = 0; i < userDataPath.size(); ++i) {
        partial += userDataPath[i];
        if (userDataPath[i] != '/' || partial.size() == 1) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            std::fprintf(stderr, "Vantrel: cannot make the folder %s: %s (set HOME or XDG_DATA_HOME to a folder of yours)\n",
                         partial.substr(0, partial.size() - 1).c_str(), std::strerror(error));
            return false;
        }
    }
    struct stat status;
    if (::stat(userDataPath.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        ::access(userDataPath.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "Vantrel: cannot use the folder %s (set HOME or XDG_DATA_HOME to a folder of yours)\n",
                     userDataPath.c_str());
        return false;
    }
#endif
    return true;
}

// Starts what the switches ask for and runs until the end; the process's exit status.
int run(const std::string& shownScriptName)
{
    const std::string& scriptFilePath = InternalCoordinator::getScriptFilePath();
    const bool hasWork = !scriptFilePath.empty() || InternalCoordinator::getIsInteractive() ||
                         InternalCoordinator::getReadStdIn();
    bool isSelfTestFailed = false;
    if (InternalCoordinator::getIsRunTests()) {
        isSelfTestFailed = !runSelfTests();
        if (isSelfTestFailed && gIsSelfTestOnCommandLine) {
            // A home as it is lacks what some tests need (folders, a reflector coordinator).
            tell(STDERR_FILENO, "Vantrel: some self-tests need folders and a reflector coordinator that this home may "
                                "lack; VantrelHost --self-test runs the suite in a private home that has them\n");
        }
        if (!hasWork) {
            // The suite was what this process was started for: it ends in order, within the
            // bound of a script's end (what a failed test left for an unreachable sibling would
            // otherwise hold it until the messages' drop time).
            if (!runUntilTerminated(nullptr, false, true)) {
                tell(STDERR_FILENO, "Vantrel: the event loop failed\n");
                return 1;
            }
            return isSelfTestFailed ? 1 : 0;
        }
    }
    std::unique_ptr<ScriptRun> scriptRun;
    bool hasConsole = false;
    if (!scriptFilePath.empty()) {
        scriptRun = std::make_unique<ScriptRun>();
        if (!scriptRun->start(scriptFilePath, shownScriptName)) {
            // The coordinator has started its cycles meanwhile: it ends in order (its pipe goes).
            scriptRun.reset();
            runUntilTerminated(nullptr, false, true);
            return gTerminationSignal != 0 ? 128 + gTerminationSignal : 1;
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
            tell(STDERR_FILENO, "Vantrel: the console did not start\n");
            return 1;
        }
        hasConsole = true;
        Vtl::TaskPtr consoleTask = InternalCoordinator::getConsoleTask();
        gPlace.name = "stdin";
        gPlace.runTask = consoleTask;
        gPlace.runStream =
            consoleTask ? std::dynamic_pointer_cast<Vtl::IOStreamPrompted>(consoleTask->getInputStream()) : nullptr;
    }
    if (!runUntilTerminated(scriptRun.get(), hasConsole)) {
        tell(STDERR_FILENO, "Vantrel: the event loop failed\n");
        return 1;
    }
    Vtl::OutputStreamStdOut::flushHeld();
    const bool hadScriptError = scriptRun && scriptRun->hadScriptError();
    const bool isScriptOrConsole = scriptRun || hasConsole;
    scriptRun.reset();
    gPlace = ScriptPlace();
    // A script or console ended by a signal tells its shell so, as 128 plus the signal.
    if (isScriptOrConsole && gTerminationSignal != 0) {
        return 128 + gTerminationSignal;
    }
    return hadScriptError || isSelfTestFailed || InternalCoordinator::getIsStartupScriptFailed() ? 1 : 0;
}

// Walks the command line as the coordinator reads it: each switch with its letter and the index
// of its value (0: it takes none, or the value is missing), each plain argument with the letter 0.
void forEachArgument(const std::vector<std::string>& args,
                     const std::function<void(size_t index, int letter, size_t valueIndex)>& visit)
{
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].size() < 2 || args[i][0] != '-') {
            visit(i, 0, 0);
            continue;
        }
        const int letter = static_cast<unsigned char>(args[i][1]);
        const size_t valueIndex = InternalCoordinator::isSwitchWithArgument(letter) && i + 1 < args.size() ? i + 1 : 0;
        visit(i, letter, valueIndex);
        if (valueIndex != 0) {
            ++i;
        }
    }
}

// The command line as the coordinator reads it: the first plain argument is the script file when
// no -f names one (any further one is left for the check, which refuses it). Sets the name under
// which the script's errors are shown.
std::vector<std::string> normalisedArguments(int argc, char* argv[], std::string& shownScriptName)
{
    std::vector<std::string> args(argv, argv + argc);
    std::erase_if(args, [](const std::string& arg) {
        if (arg != ON_DEMAND_SWITCH) {
            return false;
        }
        gIsStartedOnDemand = true;
        return true;
    });
    bool hasScriptSwitch = false;
    size_t firstPlain = 0;
    forEachArgument(args, [&](size_t index, int letter, size_t) {
        hasScriptSwitch = hasScriptSwitch || letter == 'f';
        firstPlain = firstPlain == 0 && letter == 0 ? index : firstPlain;
    });
    if (!hasScriptSwitch && firstPlain != 0) {
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(firstPlain), "-f");
    }
    forEachArgument(args, [&](size_t, int letter, size_t valueIndex) {
        const std::string value = valueIndex != 0 ? args[valueIndex] : std::string();
        if (letter == 'f' && valueIndex != 0) {
            shownScriptName = value == "-" ? "stdin" : value;
        }
        if (letter == 't' && (value.starts_with('y') || value.starts_with('Y'))) {
            gIsSelfTestOnCommandLine = true;
        }
    });
    return args;
}

bool isHelpRequested(const std::vector<std::string>& args)
{
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-h" || args[i] == "--help") {
            return true;
        }
    }
    return false;
}

// The -c file is named as any path a user types: relative to the current folder; it is made
// absolute here. It must be there: a configuration the user names and that is not read would
// leave the process running on settings the user did not mean. The missing path as typed, else
// none.
std::optional<std::string> resolveConfigFile(std::vector<std::string>& args)
{
    std::optional<std::string> missingPath;
    forEachArgument(args, [&](size_t, int letter, size_t valueIndex) {
        if (letter != 'c' || valueIndex == 0 || missingPath) {
            return;
        }
        const std::string path = Vtl::Dirs::fullPath(args[valueIndex], Vtl::Dirs::PATH_SEPARATOR);
        struct stat status;
        if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            missingPath = args[valueIndex];
            return;
        }
        args[valueIndex] = path;
    });
    return missingPath;
}

} // namespace

int main(int argc, char* argv[])
{
    std::string shownScriptName;
    std::vector<std::string> args = normalisedArguments(argc, argv, shownScriptName);
    InternalCoordinator::setIsStartedOnDemand(gIsStartedOnDemand);
    if (isHelpRequested(args)) {
        std::printf("%s\n%s", USAGE_LINE, USAGE);
        return 0;
    }
    std::vector<const char*> argPointers;
    for (const std::string& arg : args) {
        argPointers.push_back(arg.c_str());
    }
    argPointers.push_back(nullptr);
    const std::string problem =
        InternalCoordinator::getCommandLineProblem(static_cast<int>(args.size()), argPointers.data());
    if (!problem.empty()) {
        std::fprintf(stderr, "Vantrel: %s; %s (Vantrel -h lists the switches)\n", problem.c_str(), USAGE_LINE);
        return 2;
    }
    const std::optional<std::string> missingConfigPath = resolveConfigFile(args);
    if (missingConfigPath) {
        std::fprintf(stderr, "Vantrel: configuration file not found: %s\n", missingConfigPath->c_str());
        return 1;
    }
    argPointers.clear();
    for (const std::string& arg : args) {
        argPointers.push_back(arg.c_str());
    }
    argPointers.push_back(nullptr);
    if (!isUserDataFolderUsable()) {
        return 1;
    }
    // The loop's wake is made before a signal handler may use it.
    InternalCoordinator::wakeEventLoop();
    // Installed before the command line is read, so that -z can still ignore the interrupt.
    installTerminationHandler(SIGTERM);
    installTerminationHandler(SIGINT);
    // A script run beside no main coordinator starts one on demand: this very program, which
    // ends once it has been idle for its bound.
    InternalCoordinator::setDefaultMainLaunchArgs({Vtl::Dirs::getAppPath(), ON_DEMAND_SWITCH});
    Vtl::OMNode::setScriptErrorPlace(&scriptErrorPlace);
    Vtl::OutputStreamStdOut::setReaderGoneHandler(&endForGoneReader);
    Vtl::setStandardOutputHeld();
    // The coordinator opens the local VQL endpoint when localVQLPort asks for it.
    Vtl::HTTPRequest::installLocalEndpoint();
    InternalCoordinator::attachSleepLockFromVantrelThread();
    int exitCode = 0;
    // Its failure is told below, once.
    InternalCoordinator::setIsInitFailureToldByCaller(true);
    if (!InternalCoordinator::init(static_cast<int>(args.size()), argPointers.data())) {
        tell(STDERR_FILENO, "Vantrel: %s\n", InternalCoordinator::getInitFailureReason().c_str());
        exitCode = 1;
    } else if (InternalCoordinator::isStarted()) {
        if (gIsStartedOnDemand) {
            leaveTheLaunchersStandardError();
        }
        exitCode = run(shownScriptName);
    }
    if (Vtl::OutputStreamStdOut::isReaderGone()) {
        exitCode = CLOSED_OUTPUT_STATUS;
    }
    InternalCoordinator::releaseSleepLockFromVantrelThread();
    // Releases the coordinator (its deleter removes its process-id file) and the class state.
    InternalCoordinator::deleteClass();
    Vtl::OMNode::setScriptErrorPlace(nullptr);
    // The exit's own flush of stdio must not wait for a reader after a termination signal.
    Vtl::flushStandardOutput();
    return exitCode;
}
