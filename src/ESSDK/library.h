#ifndef VTL_ESSDK_LIBRARY_H
#define VTL_ESSDK_LIBRARY_H

// The library's face towards the scripting host that loads it: the host entry points, the
// script-callable functions, the runtime thread and the queues the host empties.
//
// Threads. A host calls every export from whichever thread runs its script, several at once, also
// while the runtime starts or stops; every export may be called from any thread at any time. What
// makes that true, by the state it guards:
// - The life lock (VantrelData::fLifeMutex) serialises the start and the stop: the thread object,
//   the coordinator name, the release of the coordinator, the host script service and the named
//   scopes. The runtime starts once: later callers wait on the lock for the first start's outcome.
//   The stop holds it until everything is released; the runtime thread never takes it.
// - The sleep mutex (InternalCoordinator::getSleepVantrelMutex) guards every runtime object: the
//   runtime thread holds it but while its event loop sleeps, and a host call that touches the
//   coordinator, the service, a task or a named scope holds it (HostLock), as does the stop while
//   it releases them. fThreadState, fIsInitialized and the named scopes are read and written under
//   it, as is the list of the host's evaluations in flight (HostEvaluation); once fThreadState is
//   2 (stopping or stopped), every later call sees the stop. A call keeps what it uses by shared
//   pointers, so the stop frees nothing a call still holds.
// - The log queue and the host-message queue have a mutex each (never held with the sleep mutex
//   by a host thread); fHasCoordinator, fIsThreadEnded and fDisableFetchory are atomic.
// - HTTP requests: the header lines for the next request and those of the last response belong to
//   the calling thread (addRequestHeader, then get or post on the same thread); the stored libcurl
//   options are the process's, under their own mutex, and each request applies a copy.
// Lock order: the life lock, then the sleep mutex, then a queue's mutex.
// Calls into the host: the library calls the host's evaluation entry (the one function of the
// server interface it uses) to ask "app.name" before a start and to run evalScript's script. It
// holds none of its locks then: not the life lock, the sleep mutex, a queue's mutex, the mutex of
// the host's interface and folders, those of HTTP requests and their stored options, nor the
// script cache's. A host may hand the evaluation to its engine thread and wait while that thread
// calls any export, which may start or stop the runtime meanwhile: each first caller therefore asks
// the name for itself before it takes the life lock. Neither the start nor the stop, nor the
// runtime thread, calls into the host, so a wait for the life lock or the sleep mutex never waits
// for a host thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ESSDK/VtlHostInterface.h"

#define VTL_EXPORT extern "C" __attribute__((visibility("default")))

// Host entry points.
VTL_EXPORT const char* ESInitialize();
VTL_EXPORT void ESTerminate();
VTL_EXPORT long ESGetVersion();
VTL_EXPORT int ESClientInterface(SoCClient_e reason, SoServerInterface* pServerInterface, SoHServer hServer);
VTL_EXPORT void* ESMallocMem(size_t byteCount);
VTL_EXPORT void ESFreeMem(void* memory);

// Script-callable functions: long f(TaggedData* argv, long argc, TaggedData* result).
VTL_EXPORT long vtlInit(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlShutdown(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long evalVQL(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long evalScript(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long logMessage(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long dvkesDir(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlGetLogMessage(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlGetLogMessageQueueSize(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlAdvanceLogMessageQueue(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlGetHostMessage(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlGetHostMessageTargetHost(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlGetHostMessageQueueSize(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlAdvanceHostMessageQueue(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlRegisterLocalHostName(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlRelayHostMessage(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlGetScript(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlGetScriptQueueSize(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlAdvanceScriptQueue(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long vtlReportScriptCompleted(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long base64encode(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long base64decode(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long encryptStr(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long decryptStr(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long get(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long post(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long addRequestHeader(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long getResponseHeaders(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long setCurlOpt(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long clearCurlOpt(TaggedData* argv, long argc, TaggedData* result);
// Listed as "disableCurl_b": exported under both names.
VTL_EXPORT long disable(TaggedData* argv, long argc, TaggedData* result);
VTL_EXPORT long disableCurl(TaggedData* argv, long argc, TaggedData* result);

typedef void CURL;
struct curl_slist;

namespace Vtl {

struct CURLFunctions;
class ESDLLServiceOM;
class InternalCoordinator;
class OMScope;
class NamedScopes;
class ParseTask;
class Object;

// One line of the runtime's log, kept for the host.
struct LogMessage {
    LogMessage(int level, const std::string& location, const std::string& message)
        : fLevel(level), fLocation(location), fMessage(message) {}
    int fLevel;
    std::string fLocation;
    std::string fMessage;
};

// The library's process-wide state; empty when the library is loaded.
class VantrelData {
public:
    static SoServerInterface* fpServerInterface;
    static SoHServer fServer;
    static bool fESDLLInited;
    static std::string fDLLDir;
    static std::string fScriptDir;
    // The host's answer to "app.name"; under the mutex of the host's interface (library.cpp).
    static std::string fAppName;
    // Set by the runtime thread; the runtime counts as running while it is set.
    static std::shared_ptr<InternalCoordinator> fInternalCoordinator;
    // The host script service, set by the runtime thread; released when the runtime stops.
    static std::shared_ptr<ESDLLServiceOM> fService;
    // Taken by the start and the stop, for their whole length but the host's "app.name" (see the top
    // of this file).
    static std::mutex fLifeMutex;
    static std::thread fVantrelThread;
    // 0 not started, 1 running, 2 stop requested or stopped; under the sleep mutex.
    static int fThreadState;
    // Set by the runtime thread once it has initialised; under the sleep mutex.
    static bool fIsInitialized;
    // Set when the runtime thread's body has ended, whatever the way out.
    static std::atomic<bool> fIsThreadEnded;
    // fInternalCoordinator is set: read by the log hook on whichever thread logs.
    static std::atomic<bool> fHasCoordinator;
    // The process is ending and the system has already ended every other thread, the runtime
    // thread too (Windows, as the library is unloaded at process exit): nothing may be waited for.
    static std::atomic<bool> fIsProcessEnding;
    // The scopes of evalVQL by name, under the sleep mutex; at most maxHostScopes, all released at
    // the stop.
    static NamedScopes fNamedScopes;

    static std::mutex fLogMutex;
    static std::deque<LogMessage> fLogMessageQueue;
    // Lines dropped at the queue's bound since the host last advanced past a line.
    static uint64_t fLogMessagesDropped;
    static std::mutex fMessageMutex;
    static std::deque<std::pair<std::string, std::string>> fHostMessageQueue;
    static uint64_t fHostMessagesDropped;

    // HTTP requests of host scripts: the stored options (libcurl option id; the long value or the
    // text, by the option's type) in the order set, under fCurlOptMutex; the calling thread's header
    // lines for its next request and those of its last response; the switch that refuses get and post.
    static std::mutex fCurlOptMutex;
    static std::vector<std::pair<int32_t, std::pair<int32_t, std::string>>> fCurlOptList;
    static thread_local curl_slist* fRequestHeaders;
    static thread_local std::string fResponseHeaders;
    static std::atomic<bool> fDisableFetchory;

    static std::shared_ptr<ESDLLServiceOM> getService() { return fService; }

    // The body of the runtime thread.
    static void vantrelThread();
    // Evaluates the script in the named scope on the runtime thread and waits for it; false (logged)
    // when no runtime thread runs the evaluation; result: the text of the result, empty after an
    // internal failure.
    static bool waitForVQLScript(const std::string& script, const std::string& scopeName, std::string& result);
    // The log hook: queues the line for the host while there is a coordinator.
    static void externalLogMethod(int level, const std::string& location, const std::string& message);
    // Queues a message for the host to deliver to another host, while there is a coordinator.
    static void gatewaySendMethod(const std::string& targetHost, const std::string& message);
    // A runtime thread runs, or is starting; under the sleep mutex.
    static bool isRuntimeThreadAlive();
};

// A host's evaluation (evalVQL) from the start of its parse to the end of its evaluation; made and
// ended under the sleep mutex, which also guards the list of those in flight. The script errors
// reported meanwhile, which the script-error log (off without a command line) would not show the
// host, go into the host log queue at error level as "evalVQL:line[:column]: message": the place
// within the evaluated text (the line alone while it is evaluated, and only when the text has one
// line; none while several evaluations are in flight).
class HostEvaluation {
public:
    explicit HostEvaluation(const std::shared_ptr<ParseTask>& parseTask);
    ~HostEvaluation();
    HostEvaluation(const HostEvaluation&) = delete;
    HostEvaluation& operator=(const HostEvaluation&) = delete;

    // The script-error hook of the runtime thread.
    static void scriptErrorHook(const char* message);

private:
    std::shared_ptr<ParseTask> fParseTask;
};

// Starts the runtime once per process (name: the coordinator name, null for the default one);
// true once it has reported that it is initialised.
bool vantrelInit(const char* name);
// Stops the runtime; any number of calls.
void quitThread();
// A zero-terminated copy of every byte of the text, from the allocator ESFreeMem gives back to.
char* getNewBuffer(const std::string& text);
// Puts a copy of the text into the result cell; false (logged) when no copy could be made.
bool setResultString(TaggedData* result, const std::string& text);
// The check every script-callable function makes of its call before it reads an argument: false
// (logged once) for a null argument list with arguments, a negative count or a null result cell.
bool isCallUsable(const TaggedData* argv, long argc, const TaggedData* result);
// A string argument's text (empty for a null pointer).
std::string argString(const TaggedData& arg);
// A number argument as a 32-bit integer: an integer's low 32 bits, a double truncated. False for
// another type, and (logged) for a double that is not a number or lies outside the range.
bool toInt32(const TaggedData& arg, int32_t& value);

// The common set-up of a get request: the CA bundle and peer verification from the environment.
bool initializeCurl(CURL* curl);
// Applies the stored options to the handle, in the order set (a copy taken under fCurlOptMutex).
void setCurlOptionList(const CURLFunctions& f, CURL* curl);
// libcurl write callback: appends size × count bytes to the std::string at userdata.
size_t curl_to_string(char* data, size_t size, size_t count, void* userdata);
// libcurl write callback: appends to the output file of the transfer (an HTTPOutputFile at
// userdata); stops the transfer when the file cannot take it.
size_t curl_to_file(char* data, size_t size, size_t count, void* userdata);
// Releases what requests keep between them (connections, sessions), then libcurl's global state.
void releaseCurl();

} // namespace Vtl

#endif
