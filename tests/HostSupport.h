#ifndef VTL_HOST_SUPPORT_H
#define VTL_HOST_SUPPORT_H

// The built host library, loaded with dlopen as a scripting host loads it, with a small host
// behind the evaluation entry.

#include <dlfcn.h>

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ESSDK/VtlHostInterface.h"

namespace VtlTest {

// One argument cell: a string (kept alive by the caller), a double, an integer or a boolean.
inline TaggedData cellString(const char* text)
{
    TaggedData cell{};
    cell.data.string = const_cast<char*>(text);
    cell.type = kTypeString;
    return cell;
}
inline TaggedData cellDouble(double value)
{
    TaggedData cell{};
    cell.data.fltval = value;
    cell.type = kTypeDouble;
    return cell;
}
inline TaggedData cellInteger(long value, long type = kTypeInteger)
{
    TaggedData cell{};
    cell.data.intval = value;
    cell.type = type;
    return cell;
}

// What the host's evaluation entry saw and answers.
struct FakeHost {
    std::string appName = "Host App 2";
    std::vector<std::string> scripts;
    long answerCode = 0;
};

class HostLibrary {
public:
    HostLibrary() : HostLibrary(VTL_HOST_LIBRARY) {}
    explicit HostLibrary(const char* path)
    {
        fHandle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (fHandle) {
            fMalloc = reinterpret_cast<void* (*)(size_t)>(symbol("ESMallocMem"));
            fFree = reinterpret_cast<void (*)(void*)>(symbol("ESFreeMem"));
        }
        fInterface.eval = &HostLibrary::hostEval;
        gCurrent = this;
    }
    ~HostLibrary() { gCurrent = nullptr; }
    bool isLoaded() const { return fHandle != nullptr; }
    void* handle() const { return fHandle; }
    void* symbol(const char* name) const { return ::dlsym(fHandle, name); }

    const char* initialize() { return reinterpret_cast<const char* (*)()>(symbol("ESInitialize"))(); }
    void terminate() { reinterpret_cast<void (*)()>(symbol("ESTerminate"))(); }
    long version() { return reinterpret_cast<long (*)()>(symbol("ESGetVersion"))(); }
    int clientInterface(int reason, bool withHost = true)
    {
        auto function = reinterpret_cast<int (*)(SoCClient_e, SoServerInterface*, SoHServer)>(symbol("ESClientInterface"));
        return function(static_cast<SoCClient_e>(reason), withHost ? &fInterface : nullptr,
                        withHost ? reinterpret_cast<SoHServer>(&fHost) : nullptr);
    }
    int connect() { return clientInterface(kSoCClient_init); }
    // Loaded, initialised and connected to its host, as a host starts it.
    ::testing::AssertionResult start()
    {
        if (!isLoaded()) {
            return ::testing::AssertionFailure() << "not loaded: " << ::dlerror();
        }
        initialize();
        if (const int code = connect(); code != 0) {
            return ::testing::AssertionFailure() << "the host's connection answered " << code;
        }
        return ::testing::AssertionSuccess();
    }
    // Unloads the library; false when it stays loaded.
    bool close()
    {
        ::dlclose(fHandle);
        fHandle = nullptr;
        return ::dlopen(VTL_HOST_LIBRARY, RTLD_NOW | RTLD_NOLOAD) == nullptr;
    }

    // Calls a script-callable function; the result's text (if any) is copied and freed.
    long call(const char* name, std::initializer_list<TaggedData> args = {})
    {
        std::vector<TaggedData> argv(args);
        fResult = TaggedData{};
        fResult.type = -1;
        auto function = reinterpret_cast<ESCallableFtn>(symbol(name));
        long code = function(argv.data(), static_cast<long>(argv.size()), &fResult);
        fText.clear();
        if (fResult.type == kTypeString && fResult.data.string) {
            fText = fResult.data.string;
            fFree(fResult.data.string);
            fResult.data.string = nullptr;
        }
        return code;
    }
    long resultType() const { return fResult.type; }
    long resultInteger() const { return fResult.data.intval; }
    const std::string& text() const { return fText; }

    // The runtime's log lines queued for the host, taken from the queue.
    std::vector<std::string> drainLog()
    {
        std::vector<std::string> lines;
        while (call("vtlGetLogMessageQueueSize") == 0 && resultType() == kTypeUInteger && resultInteger() > 0) {
            if (call("vtlGetLogMessage") == 0 && resultType() == kTypeString) {
                lines.push_back(text());
            }
            call("vtlAdvanceLogMessageQueue");
        }
        return lines;
    }
    bool logContains(const std::string& needle)
    {
        for (const std::string& line : drainLog()) {
            if (line.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    FakeHost& host() { return fHost; }

private:
    static long hostEval(SoHServer server, char* script, TaggedData* result)
    {
        FakeHost* host = reinterpret_cast<FakeHost*>(server);
        // Threads whose first calls come at once each ask for the application name.
        std::lock_guard<std::mutex> lock(gEvalMutex);
        host->scripts.push_back(script);
        if (std::string(script) == "app.name" && gCurrent) {
            char* text = static_cast<char*>(gCurrent->fMalloc(host->appName.size() + 1));
            std::memcpy(text, host->appName.c_str(), host->appName.size() + 1);
            result->data.string = text;
            result->type = kTypeString;
        }
        return host->answerCode;
    }

    static inline HostLibrary* gCurrent = nullptr;
    static inline std::mutex gEvalMutex;
    void* fHandle = nullptr;
    void* (*fMalloc)(size_t) = nullptr;
    void (*fFree)(void*) = nullptr;
    SoServerInterface fInterface{};
    FakeHost fHost;
    TaggedData fResult{};
    std::string fText;
};

} // namespace VtlTest

#endif
