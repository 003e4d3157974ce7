// VQL script text run by both evaluators, the bytecode and the tree walk, each with the largest
// timeslice (to its end at once), suspended after every step, and with the smallest timeslice:
// when the runs end within the timeout, they must all leave the same result, variables, script
// errors and log lines, in order, whoever ran them and wherever they were suspended.
// Scripts that reach outside (files, folders, the environment, the system, randomness, other
// tasks) are left out: their two runs may differ by themselves.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "FuzzSupport.h"
#include "VtlParser/VtlEvaluation/VtlVM.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseTask.h"

namespace {

// Long enough for the seeds to finish, short enough that an endless loop costs little.
constexpr Vtl::OMInt kEvalTimeoutMicroseconds = 20 * 1000;

const char* const kOutsideNames[] = {"file", "dir", "Env", "sys", "crypt", "Cert", "send", "std", "quit",
                                     "exit", "yield", "evalScript", "readFile", "writeFile", "parentPath",
                                     "scriptFilePath", "DataRequest", "output", "debugger"};

std::vector<std::string>* gLogLines = nullptr;

void collectLine(int level, const std::string& function, const std::string& message)
{
    if (gLogLines) {
        gLogLines->push_back(std::to_string(level) + " " + message);
    }
}

const std::string& scriptErrorFile()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/vtl-fuzz-vql-differential-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) {
            close(fd);
        }
        return std::string(pattern);
    }();
    return path;
}

std::string takeScriptErrors()
{
    std::ifstream in(scriptErrorFile());
    std::stringstream text;
    text << in.rdbuf();
    std::ofstream(scriptErrorFile(), std::ios::trunc);
    return text.str();
}

struct Outcome {
    bool isFinished = false;
    std::string result;
    std::string variables;
    std::string scriptErrors;
    std::vector<std::string> logLines;
};

// How a run's task is given its timeslices.
enum class Slicing { LARGEST, STEPWISE, SMALLEST };

// The script run in a task of its own with the timeout, sliced as asked.
VtlFuzz::ScriptRun runSliced(const Vtl::OMStoredPtr& node, Slicing slicing)
{
    if (slicing == Slicing::LARGEST) {
        return VtlFuzz::runScript(node, kEvalTimeoutMicroseconds);
    }
    VtlFuzz::ScriptRun run;
    run.scope = Vtl::OMScope::factory();
    VtlTest::ProbeTaskPtr task = VtlTest::ProbeTask::make(kEvalTimeoutMicroseconds);
    task->body = [&](VtlTest::ProbeTask& self) {
        if (slicing == Slicing::STEPWISE) {
            // Every function on the chain suspends after its step and resumes from its frame.
            self.setTimesliceCompleted();
        }
        node->eval_yielding(self.self(), run.result, run.scope, Vtl::HandleReturnValue::UNWRAP);
    };
    if (slicing == Slicing::STEPWISE) {
        task->runToCompletion();
    }
    else {
        // The smallest budget, a timeslice at a time; the task's timeout ends a run that would not.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (! task->getIsTaskCompleted() && std::chrono::steady_clock::now() < giveUp) {
            task->runTimeslice(1);
        }
    }
    run.isCompleted = task->getIsTaskCompleted();
    run.isTimedOut = task->getIsTimedOut();
    return run;
}

Outcome run(const Vtl::OMStoredPtr& node, bool isTreeForced, Slicing slicing)
{
    Outcome outcome;
    Vtl::VM::setTreeForced(isTreeForced);
    std::vector<std::string> lines;
    gLogLines = &lines;
    takeScriptErrors();
    if (node) {
        const VtlFuzz::ScriptRun run = runSliced(node, slicing);
        outcome.isFinished = run.isCompleted && ! run.isTimedOut;
        outcome.result = run.result ? run.result->toString() : "(null)";
        outcome.variables = run.scope->toString();
    }
    else {
        outcome.isFinished = true;
    }
    gLogLines = nullptr;
    outcome.scriptErrors = takeScriptErrors();
    outcome.logLines = std::move(lines);
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    static const bool isHooked = [] {
        Vtl::addLogHook(&collectLine);
        Vtl::setLogFilePath("/dev/null");
        Vtl::OMNode::setLogScriptErrors(true);
        Vtl::OMNode::setScriptErrorLogFile(scriptErrorFile());
        return true;
    }();
    (void)isHooked;
    const std::string script(reinterpret_cast<const char*>(data), size);
    for (const char* name : kOutsideNames) {
        if (script.find(name) != std::string::npos) {
            return 0;
        }
    }
    Vtl::setLogLevel(2);
    // One tree for both: the order of unresolved calls compares their arguments' node addresses,
    // which two parses of the same text would not share.
    Vtl::OMStoredPtr node = Vtl::OMStored::undefinedFactory();
    if (! Vtl::ParseTask::call(node, script)) {
        node = nullptr;
    }
    const Outcome reference = run(node, true, Slicing::LARGEST);
    if (! reference.isFinished) {
        Vtl::setLogLevel(0);
        return 0;
    }
    static const char* const kNames[] = {"largest timeslice", "stepwise", "smallest timeslice"};
    for (const bool isTreeForced : {false, true}) {
        for (const Slicing slicing : {Slicing::LARGEST, Slicing::STEPWISE, Slicing::SMALLEST}) {
            if (isTreeForced && slicing == Slicing::LARGEST) {
                continue;
            }
            const Outcome other = run(node, isTreeForced, slicing);
            if (! other.isFinished) {
                continue;
            }
            const std::string how = std::string(isTreeForced ? "the tree walk, " : "the bytecode, ") +
                                    kNames[static_cast<int>(slicing)] + ", against the tree walk: ";
            if (other.result != reference.result) {
                VtlFuzz::fail((how + "results differ: " + other.result + " / " + reference.result).c_str());
            }
            if (other.variables != reference.variables) {
                VtlFuzz::fail((how + "variables differ: " + other.variables + " / " + reference.variables).c_str());
            }
            if (other.scriptErrors != reference.scriptErrors) {
                VtlFuzz::fail(
                    (how + "script errors differ: " + other.scriptErrors + " / " + reference.scriptErrors).c_str());
            }
            if (other.logLines != reference.logLines) {
                VtlFuzz::fail((how + "log lines differ").c_str());
            }
        }
    }
    Vtl::setLogLevel(0);
    return 0;
}
