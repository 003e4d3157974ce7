// VQL script text run by both evaluators, the bytecode and the tree walk: when both end within the
// timeout, they must leave the same result, variables, script errors and log lines, in order.
// Scripts that reach outside (files, folders, the environment, the system, randomness, other
// tasks) are left out: their two runs may differ by themselves.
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

Outcome run(const Vtl::OMStoredPtr& node, bool isTreeForced)
{
    Outcome outcome;
    Vtl::VM::setTreeForced(isTreeForced);
    std::vector<std::string> lines;
    gLogLines = &lines;
    takeScriptErrors();
    if (node) {
        const VtlFuzz::ScriptRun run = VtlFuzz::runScript(node, kEvalTimeoutMicroseconds);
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
    const Outcome tree = run(node, true);
    const Outcome bytecode = run(node, false);
    Vtl::setLogLevel(0);
    if (! tree.isFinished || ! bytecode.isFinished) {
        return 0;
    }
    if (tree.result != bytecode.result) {
        VtlFuzz::fail(("the evaluators' results differ: " + tree.result + " / " + bytecode.result).c_str());
    }
    if (tree.variables != bytecode.variables) {
        VtlFuzz::fail(("the evaluators' variables differ: " + tree.variables + " / " + bytecode.variables).c_str());
    }
    if (tree.scriptErrors != bytecode.scriptErrors) {
        VtlFuzz::fail(("the evaluators' script errors differ: " + tree.scriptErrors + " / " + bytecode.scriptErrors)
                          .c_str());
    }
    if (tree.logLines != bytecode.logLines) {
        VtlFuzz::fail("the evaluators' log lines differ");
    }
    return 0;
}
