// VantrelHost: a scripting host for the Vantrel library. It loads VantrelESDLL_x64R.so as a host
// application loads an external object, with duktape as the host's script engine behind the
// evaluation entry, and drives the library's script-callable functions from the command line.
//
//   VantrelHost -e 'VQL text' [-s scope]   evaluate VQL and print the result
//   VantrelHost -c name [arg...]           call a listed function with string arguments
//   VantrelHost -j file.jsx                run a script file through evalScript
//   VantrelHost                            one line, one evaluation, until end of input
// -l level: 0 leaves the runtime's log lines in its queue; above 0 (the default) they go to
// standard error.

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "ESSDK/VtlHostInterface.h"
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
};

Library gLibrary;
duk_context* gEngine = nullptr;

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
    const long code = gLibrary.functions[name](argv.data(), static_cast<long>(argc), &result);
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

// Loads the library beside this program, enters its folder and connects as a host.
bool loadLibrary(std::string& error)
{
    char exePath[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", exePath, sizeof exePath - 1);
    if (length <= 0) {
        error = "cannot find the program's own folder";
        return false;
    }
    const std::string folder = folderOf(std::string(exePath, static_cast<size_t>(length)));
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
        const std::string name = entry.substr(0, entry.find('_'));
        if (void* symbol = ::dlsym(gLibrary.handle, name.c_str())) {
            gLibrary.functions[name] = reinterpret_cast<ESCallableFtn>(symbol);
        }
        start = end + 1;
    }
    if (void* symbol = ::dlsym(gLibrary.handle, "logMessage")) {
        gLibrary.functions["logMessage"] = reinterpret_cast<ESCallableFtn>(symbol);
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

long call(const std::string& name, std::vector<TaggedData>& argv, TaggedData& result)
{
    auto found = gLibrary.functions.find(name);
    if (found == gLibrary.functions.end()) {
        std::cerr << "VantrelHost: no function " << name << " in the library\n";
        return -1;
    }
    result = TaggedData{};
    return found->second(argv.data(), static_cast<long>(argv.size()), &result);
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

// Writes the runtime's queued log lines to standard error.
void drainLog()
{
    if (gLogLevel <= 0) {
        return;
    }
    std::vector<TaggedData> none;
    TaggedData size{};
    while (call("vtlGetLogMessageQueueSize", none, size) == 0 && size.type == kTypeUInteger && size.data.intval > 0) {
        TaggedData line{};
        if (call("vtlGetLogMessage", none, line) == 0 && line.type == kTypeString) {
            std::cerr << line.data.string << '\n';
        }
        freeResult(line);
        call("vtlAdvanceLogMessageQueue", none, line);
    }
}

// -e and the interactive loop: one evaluation, its text on standard output.
bool evalVQL(const std::string& script, const std::string& scope, bool hasScope)
{
    std::vector<TaggedData> argv{stringArg(script)};
    if (hasScope) {
        argv.push_back(stringArg(scope));
    }
    TaggedData result{};
    const long code = call("evalVQL", argv, result);
    drainLog();
    if (code != 0) {
        std::cerr << "VantrelHost: evalVQL failed with " << code << '\n';
        return false;
    }
    std::cout << cellText(result) << std::endl;
    freeResult(result);
    return true;
}

struct Options {
    std::string vql;
    bool hasVQL = false;
    std::string scope;
    bool hasScope = false;
    std::vector<std::string> callArgs;  // name first
    std::string jsPath;
    bool isUsageError = false;
};

// The switches: letter, the number of values it takes (-1: all the rest), what it does.
struct Switch {
    char letter;
    int valueCount;
    std::function<void(Options&, const std::vector<std::string>&)> apply;
};

const std::vector<Switch>& switches()
{
    static const std::vector<Switch> table = {
        {'e', 1, [](Options& o, const std::vector<std::string>& v) { o.vql = v[0]; o.hasVQL = true; }},
        {'s', 1, [](Options& o, const std::vector<std::string>& v) { o.scope = v[0]; o.hasScope = true; }},
        {'c', -1, [](Options& o, const std::vector<std::string>& v) { o.callArgs = v; }},
        {'j', 1, [](Options& o, const std::vector<std::string>& v) { o.jsPath = v[0]; }},
        {'l', 1, [](Options&, const std::vector<std::string>& v) { gLogLevel = std::atoi(v[0].c_str()); }},
    };
    return table;
}

Options parseArgs(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc && !options.isUsageError; ++i) {
        const std::string arg = argv[i];
        const Switch* found = nullptr;
        for (const Switch& entry : switches()) {
            if (arg.size() == 2 && arg[0] == '-' && arg[1] == entry.letter) {
                found = &entry;
            }
        }
        std::vector<std::string> values;
        const int wanted = found ? found->valueCount : 0;
        while (i + 1 < argc && (wanted < 0 || static_cast<int>(values.size()) < wanted)) {
            values.push_back(argv[++i]);
        }
        if (!found || (wanted > 0 && static_cast<int>(values.size()) != wanted) || (wanted < 0 && values.empty())) {
            options.isUsageError = true;
            break;
        }
        found->apply(options, values);
    }
    return options;
}

int runCall(const std::vector<std::string>& callArgs)
{
    std::vector<TaggedData> argv;
    for (size_t i = 1; i < callArgs.size(); ++i) {
        argv.push_back(stringArg(callArgs[i]));
    }
    TaggedData result{};
    const long code = call(callArgs[0], argv, result);
    drainLog();
    std::cout << code << '\n' << result.type << ' ' << cellText(result) << std::endl;
    freeResult(result);
    return code == 0 ? 0 : 1;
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
    return code == 0 ? 0 : 1;
}

int runInteractive(const std::string& scope, bool hasScope)
{
    const bool isTerminal = ::isatty(STDIN_FILENO);
    std::string line;
    while (true) {
        if (isTerminal) {
            std::cout << "> " << std::flush;
        }
        if (!std::getline(std::cin, line)) {
            break;
        }
        if (!line.empty()) {
            evalVQL(line, scope, hasScope);
        }
    }
    return 0;
}

} // namespace

// Paths on the command line are taken relative to the folder the program was started in, before
// it enters the library's folder.
int main(int argc, char** argv)
{
    Options options = parseArgs(argc, argv);
    if (options.isUsageError) {
        std::cerr << "usage: VantrelHost [-l level] [-e 'VQL' [-s scope] | -c name [arg...] | -j file.jsx]\n";
        return 2;
    }
    if (!options.jsPath.empty()) {
        char fullPath[PATH_MAX];
        if (::realpath(options.jsPath.c_str(), fullPath)) {
            options.jsPath = fullPath;
        }
    }
    std::string error;
    int exitCode = 1;
    if (!loadLibrary(error)) {
        std::cerr << "VantrelHost: " << error << '\n';
    } else if (!options.callArgs.empty()) {
        exitCode = runCall(options.callArgs);
    } else if (!options.jsPath.empty()) {
        exitCode = runScriptFile(options.jsPath);
    } else if (options.hasVQL) {
        exitCode = evalVQL(options.vql, options.scope, options.hasScope) ? 0 : 1;
    } else {
        exitCode = runInteractive(options.scope, options.hasScope);
    }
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
        ::dlclose(gLibrary.handle);
    }
    if (gEngine) {
        duk_destroy_heap(gEngine);
    }
    return exitCode;
}
