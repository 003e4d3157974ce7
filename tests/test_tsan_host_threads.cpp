// The built host library under a host that calls it from several threads at once, as scripting
// hosts do: first calls at the same moment, HTTP requests of two threads, a stop while other
// threads call in, calls with null pointers, and a host that names a new scope for every call.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostSupport.h"
#include "LocalHTTPServer.h"
#include "TestSupport.h"

using namespace VtlTest;

namespace {

// One host thread's calls: its own result cell, the result's text copied and freed.
class ThreadCaller {
public:
    explicit ThreadCaller(const HostLibrary& library)
        : fLibrary(library), fFree(reinterpret_cast<void (*)(void*)>(library.symbol("ESFreeMem")))
    {
    }
    long call(const char* name, std::vector<TaggedData> args = {})
    {
        auto function = reinterpret_cast<ESCallableFtn>(fLibrary.symbol(name));
        fResult = TaggedData{};
        fResult.type = -1;
        const long code = function(args.empty() ? nullptr : args.data(), static_cast<long>(args.size()), &fResult);
        fText.clear();
        if (fResult.type == kTypeString && fResult.data.string) {
            fText = fResult.data.string;
            fFree(fResult.data.string);
        }
        return code;
    }
    long resultType() const { return fResult.type; }
    long resultInteger() const { return fResult.data.intval; }
    const std::string& text() const { return fText; }

private:
    const HostLibrary& fLibrary;
    void (*fFree)(void*);
    TaggedData fResult{};
    std::string fText;
};

// Releases every waiting thread at once.
class StartLine {
public:
    explicit StartLine(int count) : fWaiting(count) {}
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(fMutex);
        if (--fWaiting == 0) {
            fChanged.notify_all();
        }
        fChanged.wait(lock, [this] { return fWaiting <= 0; });
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    int fWaiting;
};

// Each of count host threads makes its call at the same moment; their answers, in thread order.
std::vector<long> callAtOnce(const HostLibrary& library, int count,
                             const std::function<long(ThreadCaller&, int)>& call)
{
    StartLine startLine(count);
    std::vector<long> codes(static_cast<size_t>(count), -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            ThreadCaller caller(library);
            startLine.arriveAndWait();
            codes[static_cast<size_t>(t)] = call(caller, t);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return codes;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kIsSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kIsSanitized = true;
#else
constexpr bool kIsSanitized = false;
#endif
#else
constexpr bool kIsSanitized = false;
#endif

} // namespace

// N host threads whose first call comes at the same moment: the runtime starts once, and every
// thread is served. Each case runs in a process of its own (a runtime starts once per load).
class FirstCallsTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FirstCallsTest, AllAtOnceStartTheRuntimeOnce)
{
    const int threadCount = std::get<0>(GetParam());
    TempHome home;
    HostLibrary library;
    ASSERT_TRUE(library.start());
    StartLine startLine(threadCount);
    std::atomic<int> served{0};
    std::vector<std::string> failures(static_cast<size_t>(threadCount));
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            ThreadCaller caller(library);
            const std::string script = std::to_string(t) + " * 2";
            startLine.arriveAndWait();
            const long code = caller.call("evalVQL", {cellString(script.c_str())});
            if (code != 0 || caller.text() != std::to_string(t * 2)) {
                failures[static_cast<size_t>(t)] = std::to_string(code) + " '" + caller.text() + "'";
                return;
            }
            ++served;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < threadCount; ++t) {
        EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
    }
    EXPECT_EQ(served.load(), threadCount);
    EXPECT_EQ(library.call("vtlShutdown"), 0);
    EXPECT_EQ(library.clientInterface(kSoCClient_term), 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, FirstCallsTest,
                         ::testing::Combine(::testing::Values(2, 8, 32), ::testing::Values(1, 2, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
                             return std::to_string(std::get<0>(info.param)) + "threads_run" +
                                    std::to_string(std::get<1>(info.param));
                         });

// A start with a named coordinator and first calls of other threads at the same moment: the first
// start wins, the others wait for its outcome and are served by it.
TEST(HostThreads, VtlInitAndFirstCallsAtOnce)
{
    TempHome home;
    HostLibrary library;
    ASSERT_TRUE(library.isLoaded()) << ::dlerror();
    library.initialize();
    constexpr int kThreads = 8;
    const std::vector<long> codes = callAtOnce(library, kThreads, [](ThreadCaller& caller, int t) {
        return t % 2 == 0 ? caller.call("vtlInit", {cellString("host.threads.test")}) : caller.call("dvkesDir");
    });
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(codes[static_cast<size_t>(t)], 0) << "thread " << t;
    }
    ASSERT_EQ(library.call("evalVQL", {cellString("1 + 1")}), 0);
    EXPECT_EQ(library.text(), "2");
    EXPECT_EQ(library.call("vtlShutdown"), 0);
}

// A start that fails (another live process holds the name) with first callers at the same moment:
// every one of them learns the outcome, and later calls answer 20 with one line each.
TEST(HostThreads, AFailedStartAnswersEveryCaller)
{
    TempHome home;
    const std::string sessions = std::string(::getenv("XDG_DATA_HOME")) + "/net.vantrel/SessionData";
    std::filesystem::create_directories(sessions);
    HeldPidFile held(sessions + "/held.name.pid", ::getppid());
    ASSERT_TRUE(held.isHeld());
    HostLibrary library;
    ASSERT_TRUE(library.isLoaded()) << ::dlerror();
    library.initialize();
    constexpr int kThreads = 8;
    const std::vector<long> codes = callAtOnce(
        library, kThreads, [](ThreadCaller& caller, int) { return caller.call("vtlInit", {cellString("held.name")}); });
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(codes[static_cast<size_t>(t)], 20) << "thread " << t;
    }
    EXPECT_EQ(library.call("evalVQL", {cellString("1")}), 20);
    EXPECT_EQ(readFile(sessions + "/held.name.pid"), std::to_string(::getppid()));
}

// Two threads, each adding its own header before each of its requests: every request the server
// sees carries exactly its own thread's header, and each thread reads its own response's headers.
TEST(HostThreads, RequestHeadersBelongToTheirThread)
{
    TempHome home;
    LocalHTTPServer server([](const LocalHTTPServer::Request& request) {
        LocalHTTPServer::Response response;
        response.body = request.header("x-thread");
        response.headers = {{"X-Answer-For", request.target}};
        return response;
    });
    ASSERT_TRUE(server.isRunning());
    HostLibrary library;
    ASSERT_TRUE(library.start());
    constexpr int kRequests = 200;
    std::vector<std::string> failures(2);
    std::vector<std::thread> threads;
    StartLine startLine(2);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            ThreadCaller caller(library);
            const std::string name = t == 0 ? "A" : "B";
            const std::string header = "X-Thread: " + name;
            startLine.arriveAndWait();
            for (int i = 0; i < kRequests && failures[static_cast<size_t>(t)].empty(); ++i) {
                const std::string target = "/" + name + std::to_string(i);
                const std::string url = server.url(target);
                if (caller.call("addRequestHeader", {cellString(header.c_str())}) != 0 ||
                    caller.call("get", {cellString(url.c_str())}) != 0 || caller.resultType() != kTypeString) {
                    failures[static_cast<size_t>(t)] = "request " + target + " failed";
                } else if (caller.text() != name) {
                    failures[static_cast<size_t>(t)] = "request " + target + " carried '" + caller.text() + "'";
                } else if (caller.call("getResponseHeaders") != 0 ||
                           caller.text().find("X-Answer-For: " + target + "\r\n") == std::string::npos) {
                    failures[static_cast<size_t>(t)] = "response headers of " + target + ": " + caller.text();
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    const std::vector<LocalHTTPServer::Request> seen = server.requests();
    EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kRequests));
    for (const LocalHTTPServer::Request& request : seen) {
        ASSERT_EQ(request.headerCount("x-thread"), 1u) << request.target;
        EXPECT_EQ(request.header("x-thread"), request.target.substr(1, 1)) << request.target;
    }
    EXPECT_EQ(library.call("vtlShutdown"), 0);
}

// The stop while other threads call every kind of export: no call outlives what it uses, and once
// vtlShutdown has returned every call sees the stop.
TEST(HostThreads, StopWhileOtherThreadsCallIn)
{
    TempHome home;
    HostLibrary library;
    ASSERT_TRUE(library.start());
    ASSERT_EQ(library.call("evalVQL", {cellString("1")}), 0);
    const std::vector<const char*> functions = {"evalVQL",           "vtlGetScriptQueueSize", "vtlRelayHostMessage",
                                                "vtlRegisterLocalHostName", "vtlGetScript",   "vtlGetLogMessage",
                                                "vtlAdvanceScriptQueue",    "vtlReportScriptCompleted"};
    // Two threads call each function.
    const size_t kThreads = 2 * functions.size();
    std::atomic<bool> isStopped{false};
    std::atomic<int> callsBeforeStop{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ThreadCaller caller(library);
            const std::string name = functions[t % functions.size()];
            bool hasCalled = false;
            // Calls go on until this thread has made one after the stop had returned.
            while (true) {
                const bool wasStopped = isStopped.load();
                long code = 0;
                if (name == "evalVQL") {
                    code = caller.call("evalVQL", {cellString("s = 0; for (i = 0; i < 20; i++) { s = s + i }; s"),
                                                   cellString(("scope" + std::to_string(t)).c_str())});
                    if (!wasStopped && code == 0 && caller.text() != "190") {
                        failures[t] = "evaluation gave '" + caller.text() + "'";
                    }
                    if (wasStopped && code != 20) {
                        failures[t] = "evalVQL after the stop answered " + std::to_string(code);
                    }
                } else if (name == "vtlRelayHostMessage") {
                    code = caller.call(name.c_str(), {cellString("other.host"), cellString("{}")});
                } else if (name == "vtlRegisterLocalHostName") {
                    code = caller.call(name.c_str(), {cellString("this.host")});
                } else if (name == "vtlReportScriptCompleted") {
                    code = caller.call(name.c_str(), {cellString(""), cellString("1")});
                } else {
                    code = caller.call(name.c_str());
                }
                const bool isScriptQueueCall = name.rfind("vtlGetScript", 0) == 0 || name == "vtlAdvanceScriptQueue" ||
                                               name == "vtlReportScriptCompleted";
                if (wasStopped && isScriptQueueCall && code != -33) {
                    failures[t] = name + " after the stop answered " + std::to_string(code);
                }
                if (!hasCalled) {
                    hasCalled = true;
                    ++callsBeforeStop;
                }
                if (wasStopped) {
                    break;
                }
            }
        });
    }
    ASSERT_TRUE(repeatUntil([&] { return callsBeforeStop.load() == static_cast<int>(kThreads); },
                            [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, std::chrono::seconds(60)));
    // Two stops at the same moment: one does the work, and both return once it is done.
    StartLine startLine(2);
    std::vector<long> stopCodes(2, -1);
    std::vector<std::thread> stoppers;
    for (size_t s = 0; s < 2; ++s) {
        stoppers.emplace_back([&, s] {
            ThreadCaller caller(library);
            startLine.arriveAndWait();
            stopCodes[s] = caller.call("vtlShutdown");
        });
    }
    for (std::thread& stopper : stoppers) {
        stopper.join();
    }
    EXPECT_EQ(stopCodes[0], 0);
    EXPECT_EQ(stopCodes[1], 0);
    isStopped = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << functions[t % functions.size()];
    }
    // A second stop and a start after the stop: nothing runs again.
    EXPECT_EQ(library.call("vtlShutdown"), 0);
    EXPECT_EQ(library.call("vtlInit", {cellString("again")}), 20);
    EXPECT_EQ(library.clientInterface(kSoCClient_term), 0);
}

// Calls whose argument list is null though they count arguments, or whose result cell is null:
// each export answers 20 with one line and reads and writes nothing.
TEST(HostThreads, NullArgumentListsAndResultCells)
{
    TempHome home;
    HostLibrary library;
    ASSERT_TRUE(library.start());
    ASSERT_EQ(library.call("evalVQL", {cellString("kept = 7")}), 0);
    library.drainLog();
    const std::vector<const char*> functions = {
        "vtlShutdown",        "evalVQL",          "evalScript",           "logMessage",
        "dvkesDir",           "vtlGetLogMessage", "vtlGetLogMessageQueueSize", "vtlAdvanceLogMessageQueue",
        "vtlGetHostMessage",  "vtlGetHostMessageTargetHost", "vtlGetHostMessageQueueSize", "vtlAdvanceHostMessageQueue",
        "vtlRegisterLocalHostName", "vtlRelayHostMessage", "vtlGetScript", "vtlGetScriptQueueSize",
        "vtlAdvanceScriptQueue", "vtlReportScriptCompleted", "base64encode", "base64decode",
        "encryptStr",         "decryptStr",       "get",                  "post",
        "addRequestHeader",   "getResponseHeaders", "setCurlOpt",        "clearCurlOpt",
        "disable",            "disableCurl",
    };
    TaggedData args[3] = {cellString("\"x\""), cellString("\"y\""), cellString("\"z\"")};
    for (const char* name : functions) {
        auto function = reinterpret_cast<ESCallableFtn>(library.symbol(name));
        ASSERT_NE(function, nullptr) << name;
        TaggedData result{};
        EXPECT_EQ(function(nullptr, 1, &result), 20) << name << " with a null argument list";
        EXPECT_EQ(function(nullptr, 3, &result), 20) << name << " with a null argument list";
        EXPECT_EQ(function(args, 0, nullptr), 20) << name << " with a null result cell";
        EXPECT_EQ(function(args, -1, &result), 20) << name << " with a negative count";
        std::vector<std::string> refusals;
        for (const std::string& line : library.drainLog()) {
            if (line.find("call refused") != std::string::npos) {
                refusals.push_back(line);
            }
        }
        EXPECT_EQ(refusals.size(), 4u) << name;
    }
    // vtlInit answers 0 while the runtime runs, whatever its arguments, and reads none of them.
    auto vtlInit = reinterpret_cast<ESCallableFtn>(library.symbol("vtlInit"));
    EXPECT_EQ(vtlInit(nullptr, 1, nullptr), 0);
    // Nothing was stopped or changed on the way.
    ASSERT_EQ(library.call("evalVQL", {cellString("kept")}), 0);
    EXPECT_EQ(library.text(), "7");
    EXPECT_EQ(library.call("vtlShutdown"), 0);
}

// A host that names a new scope for every evaluation: the scopes kept are bounded (the least
// recently used go), so memory stays flat, and a scope in use stays.
TEST(HostThreads, ScopeNamesOfEveryCallAreBounded)
{
    TempHome home;
    HostLibrary library;
    ASSERT_TRUE(library.start());
    ASSERT_EQ(library.call("evalVQL", {cellString("kept = 42"), cellString("kept")}), 0);
    auto evalVQL = reinterpret_cast<ESCallableFtn>(library.symbol("evalVQL"));
    auto freeMem = reinterpret_cast<void (*)(void*)>(library.symbol("ESFreeMem"));
    // Under the sanitizers an evaluation costs some milliseconds, and freed memory stays in their
    // quarantine: there the bound is shown by the scopes that go, on fewer names.
    const int kNames = kIsSanitized ? 5000 : 50000;
    const int kWarm = kNames / 10;
    size_t residentAfterWarm = 0;
    int failures = 0;
    for (int i = 0; i < kNames; ++i) {
        const std::string scope = "scope." + std::to_string(i);
        TaggedData args[2] = {cellString("v = [1, 2, 3, 4, 5, 6, 7, 8]; 1"), cellString(scope.c_str())};
        TaggedData result{};
        if (evalVQL(args, 2, &result) != 0) {
            ++failures;
        }
        if (result.type == kTypeString) {
            freeMem(result.data.string);
        }
        if (i % 1000 == 0) {
            library.drainLog();
        }
        if (i % 100 == 0) {
            // A scope used more often than the bound's worth of names stays.
            ASSERT_EQ(library.call("evalVQL", {cellString("kept"), cellString("kept")}), 0);
            ASSERT_EQ(library.text(), "42") << "after " << i << " names";
        }
        if (i == kWarm) {
            residentAfterWarm = residentBytes();
        }
    }
    EXPECT_EQ(failures, 0);
    // The first names' scopes are gone: a fresh scope has no v.
    ASSERT_EQ(library.call("evalVQL", {cellString("v[7]"), cellString("scope.0")}), 0);
    EXPECT_NE(library.text(), "8");
    ASSERT_EQ(library.call("evalVQL", {cellString("v[7]"), cellString(("scope." + std::to_string(kNames - 1)).c_str())}), 0);
    EXPECT_EQ(library.text(), "8");
    // Without the bound the 45,000 names after the warm-up kept about 30 MB.
    if (!kIsSanitized) {
        const size_t growth = residentBytes() > residentAfterWarm ? residentBytes() - residentAfterWarm : 0;
        RecordProperty("residentGrowthBytes", std::to_string(growth));
        EXPECT_LT(growth, size_t{8} << 20) << "resident memory grew by " << growth << " bytes";
    }
    EXPECT_EQ(library.call("vtlShutdown"), 0);
}
