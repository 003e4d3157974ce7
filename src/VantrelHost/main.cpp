// VantrelHost: a scripting host for the Vantrel library. It loads VantrelESDLL_x64R.so as a host
// application loads an external object, with duktape as the host's script engine behind the
// evaluation entry, and drives the library's script-callable functions from the command line.
//
//   VantrelHost -e 'VQL text' [-s scope]   evaluate VQL and print the result
//   VantrelHost -c name [arg...]           call a listed function with string arguments
//   VantrelHost -j file.jsx                run a script file through evalScript
//   VantrelHost                            one line, one evaluation, until end of input
//   VantrelHost --self-test [--vantrel PATH]  the runtime's self-tests, in Vantrel and in the library
// -n name: the coordinator's name (vtlInit) before anything else.
// -l level: 0 leaves the runtime's log queue to the scripts; above 0 (the default) the host empties
// it and writes the script errors it holds to standard error (the library writes its log lines
// itself). Either way -e, -c evalVQL and the lines read end with the status 1 after a script error:
// the host takes every line out of the library's queue and, with -l 0, keeps it for its scripts,
// which read that copy through the queue's three functions.
// Between its calls of the library the host runs the scripts the runtime queued for it
// (evalExtendScript) in its engine and reports their results.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ESSDK/VtlHostInterface.h"
#include "VantrelHost/VtlSelfTestRunner.h"
#include "duktape.h"

namespace {

constexpr const char* kLibraryName = "VantrelESDLL_x64R.so";

typedef const char* (*ESInitializeFtn)();
typedef void (*ESTerminateFtn)();
typedef int (*ESClientInterfaceFtn)(SoCClient_e, SoServerInterface*, SoHServer);
typedef void* (*ESMallocMemFtn)(size_t);
typedef void (*ESFreeMemFtn)(void*);

struct Library {
    void* handle = nullptr;
    ESInitializeFtn initialize = nullptr;
    ESTerminateFtn terminate = nullptr;
    ESClientInterfaceFtn clientInterface = nullptr;
    ESMallocMemFtn mallocMem = nullptr;
    ESFreeMemFtn freeMem = nullptr;
    // Listed name (without the argument letters) to function.
    std::map<std::string, ESCallableFtn> functions;
    // Listed name to its argument letters ("ss": two strings), as the library lists them.
    std::map<std::string, std::string> argumentLetters;
};

Library gLibrary;
duk_context* gEngine = nullptr;

long call(const std::string& name, std::vector<TaggedData>& argv, TaggedData& result);

// A copy the library can free with its deallocator.
char* libraryString(const std::string& text)
{
    char* buffer = static_cast<char*>(gLibrary.mallocMem(text.size() + 1));
    if (buffer) {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    return buffer;
}

void freeResult(TaggedData& cell)
{
    if (cell.type == kTypeString && cell.data.string) {
        gLibrary.freeMem(cell.data.string);
        cell.data.string = nullptr;
    }
}

// The host's evaluation entry: runs JavaScript in duktape; the result cell gets the value (text
// as type 4), and an error's text with the return code 1.
long hostEval(SoHServer server, char* script, TaggedData* result)
{
    duk_context* ctx = reinterpret_cast<duk_context*>(server);
    const long retVal = duk_peval_string(ctx, script) == 0 ? 0 : 1;
    if (retVal != 0 || duk_is_string(ctx, -1) || duk_is_object(ctx, -1)) {
        result->data.string = libraryString(duk_safe_to_string(ctx, -1));
        result->type = kTypeString;
    } else if (duk_is_number(ctx, -1)) {
        result->data.fltval = duk_get_number(ctx, -1);
        result->type = kTypeDouble;
    } else if (duk_is_boolean(ctx, -1)) {
        result->data.intval = duk_get_boolean(ctx, -1) ? 1 : 0;
        result->type = kTypeBool;
    }
    duk_pop(ctx);
    return retVal;
}

SoServerInterface gServerInterface = {{}, &hostEval};

// vantrel.<name>(args...) in JavaScript: calls the library function; a return code other than 0
// throws.
duk_ret_t callFromScript(duk_context* ctx)
{
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, "fnName");
    const std::string name = duk_get_string(ctx, -1);
    duk_pop_2(ctx);
    const duk_idx_t argc = duk_get_top(ctx);
    std::vector<TaggedData> argv(static_cast<size_t>(argc));
    for (duk_idx_t i = 0; i < argc; ++i) {
        TaggedData& arg = argv[static_cast<size_t>(i)];
        arg.filler = 0;
        if (duk_is_number(ctx, i)) {
            arg.data.fltval = duk_get_number(ctx, i);
            arg.type = kTypeDouble;
        } else if (duk_is_boolean(ctx, i)) {
            arg.data.intval = duk_get_boolean(ctx, i) ? 1 : 0;
            arg.type = kTypeBool;
        } else {
            arg.data.string = const_cast<char*>(duk_safe_to_string(ctx, i));
            arg.type = kTypeString;
        }
    }
    TaggedData result{};
    const long code = call(name, argv, result);
    if (code != 0) {
        freeResult(result);
        return duk_error(ctx, DUK_ERR_ERROR, "%s failed with %ld", name.c_str(), code);
    }
    switch (result.type) {
    case kTypeString: duk_push_string(ctx, result.data.string ? result.data.string : ""); break;
    case kTypeDouble: duk_push_number(ctx, result.data.fltval); break;
    case kTypeBool: duk_push_boolean(ctx, result.data.intval != 0); break;
    case kTypeInteger:
    case kTypeUInteger: duk_push_number(ctx, static_cast<double>(result.data.intval)); break;
    default: duk_push_undefined(ctx); break;
    }
    freeResult(result);
    return 1;
}

// The engine with the host object app (name "VantrelHost") and the library's functions as methods
// of the object vantrel.
duk_context* makeEngine()
{
    duk_context* ctx = duk_create_heap_default();
    if (!ctx) {
        return nullptr;
    }
    duk_push_global_object(ctx);
    duk_push_object(ctx);
    duk_push_string(ctx, "VantrelHost");
    duk_put_prop_string(ctx, -2, "name");
    duk_put_prop_string(ctx, -2, "app");
    duk_push_object(ctx);
    for (const auto& [name, function] : gLibrary.functions) {
        duk_push_c_function(ctx, callFromScript, DUK_VARARGS);
        duk_push_string(ctx, name.c_str());
        duk_put_prop_string(ctx, -2, "fnName");
        duk_put_prop_string(ctx, -2, name.c_str());
    }
    duk_put_prop_string(ctx, -2, "vantrel");
    duk_pop(ctx);
    return ctx;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// The folder of this program; empty when it cannot be found.
std::string programFolder()
{
    char exePath[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", exePath, sizeof exePath - 1);
    return length <= 0 ? std::string() : folderOf(std::string(exePath, static_cast<size_t>(length)));
}

// Loads the library beside this program, enters its folder and connects as a host.
bool loadLibrary(std::string& error)
{
    const std::string folder = programFolder();
    if (folder.empty()) {
        error = "cannot find the program's own folder";
        return false;
    }
    const std::string libraryPath = folder + "/" + kLibraryName;
    gLibrary.handle = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!gLibrary.handle) {
        error = std::string("cannot load the library: ") + ::dlerror();
        return false;
    }
    gLibrary.initialize = reinterpret_cast<ESInitializeFtn>(::dlsym(gLibrary.handle, "ESInitialize"));
    gLibrary.terminate = reinterpret_cast<ESTerminateFtn>(::dlsym(gLibrary.handle, "ESTerminate"));
    gLibrary.clientInterface = reinterpret_cast<ESClientInterfaceFtn>(::dlsym(gLibrary.handle, "ESClientInterface"));
    gLibrary.mallocMem = reinterpret_cast<ESMallocMemFtn>(::dlsym(gLibrary.handle, "ESMallocMem"));
    gLibrary.freeMem = reinterpret_cast<ESFreeMemFtn>(::dlsym(gLibrary.handle, "ESFreeMem"));
    if (!gLibrary.initialize || !gLibrary.terminate || !gLibrary.clientInterface || !gLibrary.mallocMem ||
        !gLibrary.freeMem) {
        error = "the library lacks a host entry point";
        return false;
    }
    if (::chdir(folder.c_str()) != 0) {
        error = "cannot enter the library's folder " + folder;
        return false;
    }
    // "name_ss,other": each entry's name up to the argument letters.
    const std::string list = gLibrary.initialize();
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string entry = list.substr(start, end - start);
        const size_t underscore = entry.find('_');
        const std::string name = entry.substr(0, underscore);
        if (void* symbol = ::dlsym(gLibrary.handle, name.c_str())) {
            gLibrary.functions[name] = reinterpret_cast<ESCallableFtn>(symbol);
            gLibrary.argumentLetters[name] = underscore == std::string::npos ? "" : entry.substr(underscore + 1);
        }
        start = end + 1;
    }
    if (void* symbol = ::dlsym(gLibrary.handle, "logMessage")) {
        gLibrary.functions["logMessage"] = reinterpret_cast<ESCallableFtn>(symbol);
        gLibrary.argumentLetters["logMessage"] = "ss";
    }
    gEngine = makeEngine();
    if (!gEngine) {
        error = "cannot make the script engine";
        return false;
    }
    if (gLibrary.clientInterface(kSoCClient_init, &gServerInterface, reinterpret_cast<SoHServer>(gEngine)) != 0) {
        error = "the library refused the host";
        return false;
    }
    return true;
}

long callLibrary(const std::string& name, std::vector<TaggedData>& argv, TaggedData& result)
{
    auto found = gLibrary.functions.find(name);
    if (found == gLibrary.functions.end()) {
        std::cerr << "VantrelHost: no function " << name << " in the library\n";
        return -1;
    }
    result = TaggedData{};
    return found->second(argv.data(), static_cast<long>(argv.size()), &result);
}

long callLogQueue(const std::string& name, std::vector<TaggedData>& argv, TaggedData& result);

// A function of the library as the host's scripts and -c call it: the log queue's three from the
// host's copy (see the head of this file), the others from the library.
long call(const std::string& name, std::vector<TaggedData>& argv, TaggedData& result)
{
    const bool isLogQueue =
        name == "vtlGetLogMessage" || name == "vtlGetLogMessageQueueSize" || name == "vtlAdvanceLogMessageQueue";
    return isLogQueue && argv.empty() ? callLogQueue(name, argv, result) : callLibrary(name, argv, result);
}

TaggedData stringArg(const std::string& text)
{
    TaggedData arg{};
    arg.data.string = const_cast<char*>(text.c_str());
    arg.type = kTypeString;
    return arg;
}

std::string cellText(const TaggedData& cell)
{
    switch (cell.type) {
    case kTypeString: return cell.data.string ? cell.data.string : "";
    case kTypeDouble: {
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", cell.data.fltval);
        return text;
    }
    case kTypeBool: return cell.data.intval ? "true" : "false";
    case kTypeInteger:
    case kTypeUInteger: return std::to_string(cell.data.intval);
    default: return "";
    }
}

int gLogLevel = 2;

// Where an evaluated text came from, for its script errors: the name shown and the line of its
// first line there. The library places an error within the text it evaluated ("evalVQL:2:5").
struct Source {
    std::string name = "evalVQL";
    size_t firstLine = 1;
};

// A queued line that is a script error of an evaluation ("evalVQL:line[:column]: message", or
// "evalVQL: message" when the library knows no line), as its user is shown it; empty for another
// line. The oldest line may start with a note on older lines dropped.
std::string scriptErrorLine(const std::string& text, const Source& source)
{
    static const std::string kPlace = "evalVQL:";
    static const std::string kNoteEnd = " dropped] ";
    size_t start = 0;
    if (!text.empty() && text[0] == '[') {
        const size_t noteEnd = text.find(kNoteEnd);
        start = noteEnd == std::string::npos ? 0 : noteEnd + kNoteEnd.size();
    }
    if (text.compare(start, kPlace.size(), kPlace) != 0) {
        return "";
    }
    if (source.name == "evalVQL") {
        return text.substr(start);
    }
    const std::string rest = text.substr(start + kPlace.size());
    size_t digits = 0;
    while (digits < rest.size() && digits < 9 && rest[digits] >= '0' && rest[digits] <= '9') {
        ++digits;
    }
    const size_t line = digits > 0 ? std::stoul(rest.substr(0, digits)) : 1;
    return source.name + ":" + std::to_string(source.firstLine + line - 1) +
           (digits > 0 ? rest.substr(digits) : ":" + rest);
}

// The lines taken from the library's log queue and kept for the scripts (-l 0), oldest first, at
// most as many as the library keeps by default (the oldest go).
std::deque<std::string> gLogLines;
constexpr size_t kMaxLogLines = 10000;
// The script errors among every line taken so far: the exit status's source, whatever -l is.
size_t gScriptErrorCount = 0;

// Takes the lines out of the library's log queue: above -l 0 it writes the script errors among
// them to standard error, at -l 0 it keeps every line for the scripts; the number of script
// errors among them. The other lines are not written: the library's logger has written each one
// already, to standard error or to its log file.
size_t drainLog(const Source& source = Source())
{
    size_t scriptErrors = 0;
    std::vector<TaggedData> none;
    TaggedData size{};
    while (callLibrary("vtlGetLogMessageQueueSize", none, size) == 0 && size.type == kTypeUInteger &&
           size.data.intval > 0) {
        TaggedData line{};
        if (callLibrary("vtlGetLogMessage", none, line) == 0 && line.type == kTypeString) {
            const std::string text = line.data.string ? line.data.string : "";
            const std::string error = scriptErrorLine(text, source);
            if (!error.empty()) {
                ++scriptErrors;
                if (gLogLevel > 0) {
                    std::cerr << error << '\n';
                }
            }
            if (gLogLevel <= 0) {
                gLogLines.push_back(text);
                if (gLogLines.size() > kMaxLogLines) {
                    gLogLines.pop_front();
                }
            }
        }
        freeResult(line);
        callLibrary("vtlAdvanceLogMessageQueue", none, line);
    }
    gScriptErrorCount += scriptErrors;
    return scriptErrors;
}

// The log queue's functions over the host's copy, with the library's answers: the oldest line as
// text (no value when there is none), the number of lines, and the oldest line dropped.
long callLogQueue(const std::string& name, std::vector<TaggedData>&, TaggedData& result)
{
    result = TaggedData{};
    drainLog();
    if (name == "vtlGetLogMessageQueueSize") {
        result.type = kTypeUInteger;
        result.data.intval = static_cast<long>(gLogLines.size());
    } else if (name == "vtlGetLogMessage") {
        if (!gLogLines.empty()) {
            result.data.string = libraryString(gLogLines.front());
            result.type = kTypeString;
        }
    } else if (!gLogLines.empty()) {
        gLogLines.pop_front();
    }
    return 0;
}

// The value on top of the engine's stack as a literal of the runtime's script language: JSON
// text (a quoted string, digits, true or false, an object or array); "" for undefined.
std::string topAsLiteral(duk_context* ctx)
{
    if (duk_is_undefined(ctx, -1) || duk_is_function(ctx, -1)) {
        return "";
    }
    duk_dup(ctx, -1);
    const char* json = duk_json_encode(ctx, -1);
    std::string literal = json ? json : "";
    duk_pop(ctx);
    return literal;
}

// Runs the scripts the runtime has queued for the host, oldest first: each in the engine, then
// its outcome reported (an error's text as the error, else the value as the result) and the
// queue advanced. The number served; stops when the queue is empty or cannot be read.
size_t serveScriptQueueOnce()
{
    std::vector<TaggedData> none;
    size_t served = 0;
    while (true) {
        TaggedData size{};
        if (call("vtlGetScriptQueueSize", none, size) != 0 || size.type != kTypeUInteger || size.data.intval <= 0) {
            break;
        }
        TaggedData scriptCell{};
        const long code = call("vtlGetScript", none, scriptCell);
        const std::string script = code == 0 ? cellText(scriptCell) : std::string();
        freeResult(scriptCell);
        if (code != 0) {
            break;
        }
        std::string error;
        std::string result;
        if (duk_peval_string(gEngine, script.c_str()) != 0) {
            duk_push_string(gEngine, duk_safe_to_string(gEngine, -1));
            error = topAsLiteral(gEngine);
            duk_pop(gEngine);
        } else {
            result = topAsLiteral(gEngine);
        }
        duk_pop(gEngine);
        std::vector<TaggedData> outcome{stringArg(error), stringArg(result)};
        TaggedData ignored{};
        call("vtlReportScriptCompleted", outcome, ignored);
        call("vtlAdvanceScriptQueue", none, ignored);
        ++served;
    }
    return served;
}

// Serves the script queue until it stays empty: after each round one evaluation passes through
// the runtime, so that the callbacks the reports started run (and may queue more). Bounded, so
// that a script that queues for ever does not keep the host here. The number of script errors
// reported meanwhile (written as drainLog writes them).
size_t serveScriptQueue(const Source& source = Source())
{
    constexpr int kMaxRounds = 1000;
    int quietRounds = 0;
    for (int round = 0; round < kMaxRounds && quietRounds < 2; ++round) {
        const size_t served = serveScriptQueueOnce();
        static const std::string kNothing = "0";
        static const std::string kScope = "VantrelHost.queue";
        std::vector<TaggedData> argv{stringArg(kNothing), stringArg(kScope)};
        TaggedData ignored{};
        if (call("evalVQL", argv, ignored) != 0) {
            break;
        }
        freeResult(ignored);
        quietRounds = served == 0 ? quietRounds + 1 : 0;
    }
    return drainLog(source);
}

// -e and the interactive loop: one evaluation, its text on standard output and its script errors
// on standard error; false when it failed or reported a script error.
bool evalVQL(const std::string& script, const std::string& scope, bool hasScope, const Source& source = Source())
{
    std::vector<TaggedData> argv{stringArg(script)};
    if (hasScope) {
        argv.push_back(stringArg(scope));
    }
    TaggedData result{};
    const size_t errorsBefore = gScriptErrorCount;
    const long code = call("evalVQL", argv, result);
    drainLog(source);
    if (code != 0) {
        std::cerr << "VantrelHost: evalVQL failed with " << code << '\n';
        return false;
    }
    std::cout << cellText(result) << std::endl;
    freeResult(result);
    serveScriptQueue(source);
    return gScriptErrorCount == errorsBefore;
}

struct Options {
    std::string coordinatorName;
    bool isSelfTest = false;
    bool isHelp = false;
    std::string vantrelPath;
    std::string vql;
    bool hasVQL = false;
    std::string scope;
    bool hasScope = false;
    std::vector<std::string> callArgs;  // name first
    std::string jsPath;
    // What is wrong with the command line, in one line; empty when nothing is.
    std::string usageError;
};

// The switches: name, what it takes, the number of values it takes (-1: all the rest), what it
// does for its user (the help text) and what it sets.
struct Switch {
    const char* name;
    const char* values;
    int valueCount;
    const char* help;
    std::function<void(Options&, const std::vector<std::string>&)> apply;
};

const std::vector<Switch>& switches()
{
    static const std::vector<Switch> table = {
        {"-e", "'VQL'", 1, "evaluate the VQL text and print its value",
         [](Options& o, const std::vector<std::string>& v) { o.vql = v[0]; o.hasVQL = true; }},
        {"-s", "scope", 1, "the named scope of -e and of the lines read (default: defaultScope)",
         [](Options& o, const std::vector<std::string>& v) { o.scope = v[0]; o.hasScope = true; }},
        {"-c", "name [arg...]", -1, "call the library's function with string arguments; print its code, type and value",
         [](Options& o, const std::vector<std::string>& v) { o.callArgs = v; }},
        {"-j", "file.jsx", 1, "have the host run the script file through evalScript",
         [](Options& o, const std::vector<std::string>& v) { o.jsPath = v[0]; }},
        {"-l", "level", 1, "0: leave the runtime's log queue to the scripts; above 0 (default): empty it, showing its script errors",
         [](Options&, const std::vector<std::string>& v) { gLogLevel = std::atoi(v[0].c_str()); }},
        {"-n", "name", 1, "start the runtime under this coordinator name (vtlInit) first",
         [](Options& o, const std::vector<std::string>& v) { o.coordinatorName = v[0]; }},
        {"--self-test", "", 0, "run the runtime's self-tests, in Vantrel and in the library, each in a private home",
         [](Options& o, const std::vector<std::string>&) { o.isSelfTest = true; }},
        {"--vantrel", "PATH", 1, "the Vantrel program of --self-test (default: the one beside this program)",
         [](Options& o, const std::vector<std::string>& v) { o.vantrelPath = v[0]; }},
        {"-h", "", 0, "print this text and end (also --help)",
         [](Options& o, const std::vector<std::string>&) { o.isHelp = true; }},
        {"--help", "", 0, nullptr, [](Options& o, const std::vector<std::string>&) { o.isHelp = true; }},
    };
    return table;
}

void printHelp()
{
    std::cout << "usage: VantrelHost [switches]; without -e, -c, -j or --self-test it evaluates each line of its "
                 "input\n";
    for (const Switch& entry : switches()) {
        if (!entry.help) {
            continue;
        }
        std::string head = std::string(entry.name) + (*entry.values ? " " : "") + entry.values;
        head.resize(std::max<size_t>(head.size() + 1, 20), ' ');
        std::cout << "  " << head << entry.help << '\n';
    }
}

Options parseArgs(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc && options.usageError.empty(); ++i) {
        const std::string arg = argv[i];
        const Switch* found = nullptr;
        for (const Switch& entry : switches()) {
            if (arg == entry.name) {
                found = &entry;
            }
        }
        if (!found) {
            options.usageError = "unknown switch " + arg;
            break;
        }
        std::vector<std::string> values;
        const int wanted = found->valueCount;
        while (i + 1 < argc && (wanted < 0 || static_cast<int>(values.size()) < wanted)) {
            values.push_back(argv[++i]);
        }
        if ((wanted > 0 && static_cast<int>(values.size()) != wanted) || (wanted < 0 && values.empty())) {
            options.usageError = "switch " + arg + " needs " + (*found->values ? found->values : "a value");
            break;
        }
        found->apply(options, values);
    }
    return options;
}

// What is wrong with a call of -c, in one line; empty when the library may be called.
std::string callProblem(const std::vector<std::string>& callArgs)
{
    const std::string& name = callArgs[0];
    auto letters = gLibrary.argumentLetters.find(name);
    if (letters == gLibrary.argumentLetters.end()) {
        std::string listed;
        for (const auto& [known, ignored] : gLibrary.argumentLetters) {
            listed += (listed.empty() ? "" : ", ") + known;
        }
        return "no function " + name + " in the library (it has " + listed + ")";
    }
    // Other counts are the library's to judge (it answers 20).
    const size_t given = callArgs.size() - 1;
    const size_t most = letters->second.size();
    if (given == 0 && most > 0) {
        return name + " needs an argument (it takes up to " + std::to_string(most) + ")";
    }
    return "";
}

int runCall(const std::vector<std::string>& callArgs)
{
    std::vector<TaggedData> argv;
    for (size_t i = 1; i < callArgs.size(); ++i) {
        argv.push_back(stringArg(callArgs[i]));
    }
    TaggedData result{};
    const size_t errorsBefore = gScriptErrorCount;
    const long code = call(callArgs[0], argv, result);
    drainLog();
    std::cout << code << '\n' << result.type << ' ' << cellText(result) << std::endl;
    freeResult(result);
    if (callArgs[0] == "evalVQL") {
        serveScriptQueue();
    }
    return code == 0 && gScriptErrorCount == errorsBefore ? 0 : 1;
}

// -n: starts the runtime under that coordinator name.
bool startAs(const std::string& name)
{
    std::vector<TaggedData> argv{stringArg(name)};
    TaggedData result{};
    const long code = call("vtlInit", argv, result);
    drainLog();
    return code == 0;
}

int runScriptFile(const std::string& path)
{
    char fullPath[PATH_MAX];
    if (!::realpath(path.c_str(), fullPath)) {
        std::cerr << "VantrelHost: no script file " << path << '\n';
        return 1;
    }
    std::string name = fullPath;
    const std::string folder = folderOf(name);
    name = name.substr(name.rfind('/') + 1);
    name = name.substr(0, name.rfind('.'));
    const std::string folderArg = folder == "/" ? "" : folder;
    std::vector<TaggedData> argv{stringArg(name), stringArg(folderArg)};
    TaggedData result{};
    const long code = call("evalScript", argv, result);
    drainLog();
    if (code != 0) {
        std::cerr << "VantrelHost: evalScript failed with " << code;
        if (result.type == kTypeString) {
            std::cerr << ": " << cellText(result);
        }
        std::cerr << '\n';
    } else if (result.type != kTypeNone) {
        std::cout << cellText(result) << std::endl;
    }
    freeResult(result);
    serveScriptQueue();
    return code == 0 ? 0 : 1;
}

// Each line of the input is one evaluation; its script errors are shown at their line of the
// input ("stdin:3: ..."). 1 when one of them failed or reported a script error.
int runInteractive(const std::string& scope, bool hasScope)
{
    const bool isTerminal = ::isatty(STDIN_FILENO);
    std::string line;
    Source source;
    source.name = "stdin";
    source.firstLine = 0;
    bool isFailed = false;
    while (true) {
        if (isTerminal) {
            std::cout << "> " << std::flush;
        }
        if (!std::getline(std::cin, line)) {
            break;
        }
        ++source.firstLine;
        if (!line.empty() && !evalVQL(line, scope, hasScope, source)) {
            isFailed = true;
        }
    }
    return isFailed ? 1 : 0;
}

// Disconnects from the library and, unless asked to keep it mapped, unloads it. The library keeps a
// few tables for the life of the process: unmapped, they would count as leaks to a leak checker.
void unloadLibrary(bool isKeptMapped = false)
{
    if (gLibrary.handle) {
        std::vector<TaggedData> none;
        TaggedData result{};
        if (gLibrary.functions.count("vtlShutdown")) {
            drainLog();
            call("vtlShutdown", none, result);
        }
        if (gLibrary.clientInterface) {
            gLibrary.clientInterface(kSoCClient_term, nullptr, nullptr);
        }
        if (gLibrary.terminate) {
            gLibrary.terminate();
        }
        if (!isKeptMapped) {
            ::dlclose(gLibrary.handle);
        }
    }
    gLibrary = Library{};
    if (gEngine) {
        duk_destroy_heap(gEngine);
        gEngine = nullptr;
    }
}

// The self-test suite run by the library itself (runTests on in the private home the runner has
// made this process's home): the runtime runs it while it starts, and its log lines, collected
// from the host log queue, tell the outcomes.
bool runLibrarySelfTests(int timeLimitSeconds, std::vector<VantrelHost::SelfTestOutcome>& outcomes)
{
    std::string error;
    if (!loadLibrary(error)) {
        outcomes.push_back({"library: " + error, false});
        unloadLibrary(true);
        return false;
    }
    // As the main coordinator of the home: only the main coordinator launches the reflector that
    // the cross-process self-tests ask. The start outlasts vtlInit's wait while the suite runs.
    // The log lines are read here, not written out.
    gLogLevel = 0;
    startAs("net.vantrel.coordinator.main");
    std::string logText;
    bool isSummarized = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimitSeconds);
    std::vector<TaggedData> none;
    while (!isSummarized && std::chrono::steady_clock::now() < deadline) {
        bool hasLine = false;
        TaggedData size{};
        while (!isSummarized && call("vtlGetLogMessageQueueSize", none, size) == 0 && size.type == kTypeUInteger &&
               size.data.intval > 0) {
            TaggedData line{};
            if (call("vtlGetLogMessage", none, line) == 0 && line.type == kTypeString) {
                const std::string text = cellText(line);
                logText += text + "\n";
                isSummarized = text.find("self-tests: ") != std::string::npos;
                hasLine = true;
            }
            freeResult(line);
            call("vtlAdvanceLogMessageQueue", none, line);
        }
        if (!hasLine) {
            // The runtime gives no other sign of its progress than its log lines.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The suite's log lines are checked here, and its leaks by the leak checker at exit.
    unloadLibrary(true);
    if (!isSummarized) {
        outcomes.push_back({"library: no summary of the self-tests within " + std::to_string(timeLimitSeconds) + " s",
                            false});
        return false;
    }
    return VantrelHost::parseSelfTestLog(logText, outcomes);
}

// A new file for the runtime's log of the self-tests, in $TMPDIR (else /tmp); empty when none can
// be made there with a name the configuration can hold.
std::string makeSelfTestLogFile()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    if (folder.find_first_of("\"\\$\n\r ") != std::string::npos) {
        folder = "/tmp";
    }
    std::string path = folder + "/vantrel-selftest-XXXXXX.log";
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) {
        return "";
    }
    ::close(fd);
    return path;
}

// --self-test: the suite in a Vantrel process and in the library loaded here, each in a private
// home; one line per test and the counts. The runtime's log lines (at the note level, hundreds)
// go to a file, the processes of both runs and their reflector appending: kept and named on
// standard error when a test failed, removed when all passed.
int runSelfTestCommand(const Options& options)
{
    VantrelHost::SelfTestRunnerOptions runnerOptions;
    // At the note level the library logs a line for each test that passed.
    runnerOptions.configLines = {"logLevel=3"};
    const std::string logPath = makeSelfTestLogFile();
    if (!logPath.empty()) {
        runnerOptions.configLines.push_back("logFile=" + logPath);
    }
    const std::string vantrelPath = options.vantrelPath.empty() ? programFolder() + "/Vantrel" : options.vantrelPath;
    // The cross-process self-tests launch Vantrel as their reflector coordinator.
    runnerOptions.reflectorProgram = vantrelPath;
    const char* factorText = std::getenv("VTL_SELFTEST_BUDGET_FACTOR");
    if (factorText && *factorText) {
        runnerOptions.budgetFactor = std::max(1, std::min(100, std::atoi(factorText)));
    }
    VantrelHost::SelfTestRun vantrelRun;
    vantrelRun.label = "Vantrel";
    vantrelRun.command = {vantrelPath};
    VantrelHost::SelfTestRun libraryRun;
    libraryRun.label = "library";
    const int timeLimitSeconds = runnerOptions.childTimeLimitSeconds;
    libraryRun.runInProcess = [timeLimitSeconds](std::vector<VantrelHost::SelfTestOutcome>& outcomes) {
        return runLibrarySelfTests(timeLimitSeconds, outcomes);
    };
    // The Vantrel run first: the library must not have looked its folders up before its own run.
    runnerOptions.runs = {vantrelRun, libraryRun};
    const int status = VantrelHost::runSelfTests(runnerOptions);
    if (logPath.empty()) {
        return status;
    }
    // The log is for finding out why a test failed: a run that passed leaves nothing behind.
    if (status == 0) {
        ::unlink(logPath.c_str());
    } else {
        std::cerr << "VantrelHost: a self-test failed; the runtime's log of the self-tests is kept in " << logPath
                  << '\n';
    }
    return status;
}

} // namespace

// Paths on the command line are taken relative to the folder the program was started in, before
// it enters the library's folder.
int main(int argc, char** argv)
{
    Options options = parseArgs(argc, argv);
    if (options.isHelp) {
        printHelp();
        return 0;
    }
    if (!options.usageError.empty()) {
        std::cerr << "VantrelHost: " << options.usageError << " (VantrelHost -h lists the switches)\n";
        return 2;
    }
    if (!options.jsPath.empty()) {
        char fullPath[PATH_MAX];
        if (::realpath(options.jsPath.c_str(), fullPath)) {
            options.jsPath = fullPath;
        }
    }
    // The folder of -c evalScript NAME FOLDER is a path on the command line too.
    if (options.callArgs.size() >= 3 && options.callArgs[0] == "evalScript" && !options.callArgs[2].empty() &&
        options.callArgs[2][0] != '/') {
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here)) {
            options.callArgs[2] = std::string(here) + "/" + options.callArgs[2];
        }
    }
    if (options.isSelfTest) {
        return runSelfTestCommand(options);
    }
    std::string error;
    int exitCode = 1;
    if (!loadLibrary(error)) {
        std::cerr << "VantrelHost: " << error << '\n';
    } else if (!options.coordinatorName.empty() && !startAs(options.coordinatorName)) {
        std::cerr << "VantrelHost: the runtime did not start as " << options.coordinatorName << '\n';
    } else if (!options.callArgs.empty()) {
        const std::string problem = callProblem(options.callArgs);
        if (problem.empty()) {
            exitCode = runCall(options.callArgs);
        } else {
            std::cerr << "VantrelHost: " << problem << '\n';
            exitCode = 2;
        }
    } else if (!options.jsPath.empty()) {
        exitCode = runScriptFile(options.jsPath);
    } else if (options.hasVQL) {
        exitCode = evalVQL(options.vql, options.scope, options.hasScope) ? 0 : 1;
    } else {
        exitCode = runInteractive(options.scope, options.hasScope);
    }
    unloadLibrary();
    return exitCode;
}
