// The built host library under a host whose script engine runs on one thread, the usual shape of a
// desktop host: every evaluation the library asks of the host is handed to the engine thread and
// waited for, while the engine thread itself calls the library. First calls of a worker and of the
// engine in both orders and with delays, stops and ESTerminate while a callback is pending. A hang
// fails the case at its deadline.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "HostSupport.h"
#include "TestSupport.h"

using namespace VtlTest;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kCaseLimit = std::chrono::seconds(90);

// Ends the process with a failure when the case has not finished by the limit: a deadlock fails the
// case rather than hanging the suite (its threads cannot be joined, so the process cannot return).
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : fThread([this, limit] {
              std::unique_lock<std::mutex> lock(fMutex);
              if (!fDone.wait_for(lock, limit, [this] { return fIsDone; })) {
                  std::fprintf(stderr, "FAILED: the case hung; last step reached: %s\n", fStep.c_str());
                  std::fflush(stderr);
                  std::_Exit(1);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fIsDone = true;
        }
        fDone.notify_all();
        fThread.join();
    }
    void step(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fStep = what;
    }

private:
    std::mutex fMutex;
    std::condition_variable fDone;
    bool fIsDone = false;
    std::string fStep = "start";
    std::thread fThread;
};

// A flag one thread raises and others wait for (no deadline: the watchdog bounds the case).
class Signal {
public:
    // Notifies under the mutex: a waiter may destroy the signal as soon as it sees the flag.
    void raise()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fIsRaised = true;
        fChanged.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait(lock, [this] { return fIsRaised; });
    }
    bool isRaised()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fIsRaised;
    }

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    bool fIsRaised = false;
};

// One thread's call of an export, its result's text copied and freed.
struct Call {
    long code = -1;
    std::string text;
};
Call callExport(void* library, const char* name, std::vector<TaggedData> args = {})
{
    auto function = reinterpret_cast<ESCallableFtn>(::dlsym(library, name));
    auto freeMem = reinterpret_cast<void (*)(void*)>(::dlsym(library, "ESFreeMem"));
    TaggedData result{};
    result.type = -1;
    Call call;
    call.code = function(args.empty() ? nullptr : args.data(), static_cast<long>(args.size()), &result);
    if (result.type == kTypeString && result.data.string) {
        call.text = result.data.string;
        freeMem(result.data.string);
    }
    return call;
}

// The host: one engine thread runs its scripts, in order. An evaluation the library asks from
// another thread is queued for the engine and waited for; one asked on the engine thread (while it
// runs a script that called the library) runs at once, as a nested evaluation.
class EngineHost {
public:
    explicit EngineHost(void* library)
        : fLibrary(library), fMalloc(reinterpret_cast<void* (*)(size_t)>(::dlsym(library, "ESMallocMem")))
    {
        fInterface.eval = &EngineHost::eval;
        fThread = std::thread([this] { run(); });
    }
    ~EngineHost()
    {
        post(nullptr);
        fThread.join();
    }
    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    // Connects the library to this host, as a host does after loading it.
    int connect()
    {
        auto clientInterface =
            reinterpret_cast<int (*)(SoCClient_e, SoServerInterface*, SoHServer)>(::dlsym(fLibrary, "ESClientInterface"));
        return clientInterface(kSoCClient_init, &fInterface, reinterpret_cast<SoHServer>(this));
    }
    // Runs the job on the engine thread, after those before it; a null job ends the thread.
    void post(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fJobs.push_back(std::move(job));
        }
        fChanged.notify_all();
    }
    // Runs on the engine thread inside every evaluation asked from another thread, before it is
    // answered (set before the evaluation is asked).
    void setInCallback(std::function<void(const std::string& script)> inCallback)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fInCallback = std::move(inCallback);
    }
    // Waits until an evaluation asked from another thread waits for the engine.
    void waitForPendingEvaluation()
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait(lock, [this] { return fPendingCount > 0; });
    }
    bool isEngineThread() const { return std::this_thread::get_id() == fThread.get_id(); }

private:
    static long eval(SoHServer server, char* script, TaggedData* result)
    {
        EngineHost* host = reinterpret_cast<EngineHost*>(server);
        if (host->isEngineThread()) {
            return host->answer(script, result);
        }
        // Handed to the engine thread, which runs it once its current script has ended.
        const std::string text = script;
        long code = -1;
        Signal answered;
        std::unique_lock<std::mutex> lock(host->fMutex);
        ++host->fPendingCount;
        host->fJobs.push_back([host, text, result, &code, &answered] {
            std::function<void(const std::string&)> inCallback;
            {
                std::lock_guard<std::mutex> jobLock(host->fMutex);
                inCallback = host->fInCallback;
            }
            if (inCallback) {
                inCallback(text);
            }
            code = host->answer(text, result);
            answered.raise();
        });
        lock.unlock();
        host->fChanged.notify_all();
        answered.wait();
        lock.lock();
        --host->fPendingCount;
        return code;
    }
    long answer(const std::string& script, TaggedData* result)
    {
        if (script == "app.name") {
            static const char kName[] = "Engine Host";
            char* text = static_cast<char*>(fMalloc(sizeof(kName)));
            std::memcpy(text, kName, sizeof(kName));
            result->data.string = text;
            result->type = kTypeString;
        } else {
            result->type = kTypeNone;
        }
        return 0;
    }
    void run()
    {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(fMutex);
                fChanged.wait(lock, [this] { return !fJobs.empty(); });
                job = std::move(fJobs.front());
                fJobs.pop_front();
            }
            if (!job) {
                return;
            }
            job();
        }
    }

    void* fLibrary;
    void* (*fMalloc)(size_t);
    SoServerInterface fInterface{};
    std::mutex fMutex;
    std::condition_variable fChanged;
    std::deque<std::function<void()>> fJobs;
    std::function<void(const std::string&)> fInCallback;
    int fPendingCount = 0;
    std::thread fThread;
};

// The library loaded and initialised as a host loads it, connected to an engine host.
struct EngineSetup {
    EngineSetup() : library(), engine(library.handle()) {}
    ::testing::AssertionResult start()
    {
        if (!library.isLoaded()) {
            return ::testing::AssertionFailure() << "not loaded: " << ::dlerror();
        }
        library.initialize();
        if (const int code = engine.connect(); code != 0) {
            return ::testing::AssertionFailure() << "the host's connection answered " << code;
        }
        return ::testing::AssertionSuccess();
    }
    // The stop and the disconnect a host makes before it unloads the library.
    void finish()
    {
        EXPECT_EQ(library.call("vtlShutdown"), 0);
        auto clientInterface = reinterpret_cast<int (*)(SoCClient_e, SoServerInterface*, SoHServer)>(
            library.symbol("ESClientInterface"));
        EXPECT_EQ(clientInterface(kSoCClient_term, nullptr, nullptr), 0);
    }
    HostLibrary library;
    EngineHost engine;
};

void sleepFor(int milliseconds)
{
    if (milliseconds > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

} // namespace

// The first calls of a worker thread (an evaluation) and of the engine thread (a log queue's size),
// in both orders, the second after a delay. With the worker first, its start asks the host for the
// application name, which waits for the engine; the engine calls the library meanwhile.
class EngineFirstCallsTest : public ::testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(EngineFirstCallsTest, BothAreServed)
{
    const bool isWorkerFirst = std::get<0>(GetParam());
    const int delay = std::get<1>(GetParam());
    Watchdog watchdog(kCaseLimit);
    TempHome home;
    EngineSetup setup;
    ASSERT_TRUE(setup.start());
    void* library = setup.library.handle();
    Call engineCall;
    Call workerCall;
    Signal engineCalling;
    Signal engineDone;
    setup.engine.post([&] {
        if (isWorkerFirst) {
            // The engine's own script runs while the worker's evaluation waits for it.
            setup.engine.waitForPendingEvaluation();
            sleepFor(delay);
        }
        engineCalling.raise();
        engineCall = callExport(library, "vtlGetLogMessageQueueSize");
        engineDone.raise();
    });
    std::thread worker([&] {
        if (!isWorkerFirst) {
            engineCalling.wait();
            sleepFor(delay);
        }
        workerCall = callExport(library, "evalVQL", {cellString("1 + 1")});
    });
    watchdog.step("first calls");
    worker.join();
    engineDone.wait();
    EXPECT_EQ(engineCall.code, 0);
    EXPECT_EQ(workerCall.code, 0);
    EXPECT_EQ(workerCall.text, "2");
    // The engine's thread goes on serving: a later evaluation of either thread runs.
    Call later;
    Signal laterDone;
    setup.engine.post([&] {
        later = callExport(library, "evalVQL", {cellString("3 * 3")});
        laterDone.raise();
    });
    laterDone.wait();
    EXPECT_EQ(later.code, 0);
    EXPECT_EQ(later.text, "9");
    watchdog.step("finish");
    setup.finish();
}

INSTANTIATE_TEST_SUITE_P(Orders, EngineFirstCallsTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(0, 1, 50)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int>>& info) {
                             return std::string(std::get<0>(info.param) ? "workerFirst" : "engineFirst") + "_" +
                                    std::to_string(std::get<1>(info.param)) + "ms";
                         });

namespace {

// Who stops the library while the worker's call waits for the engine.
enum class Stopper {
    // The engine's own script, before it answers the pending evaluation.
    ENGINE_BEFORE_ANSWER,
    // The engine, inside the evaluation it runs for the worker.
    ENGINE_IN_CALLBACK,
    // A second worker, while the engine is inside the evaluation (calling the library itself).
    WORKER_WHILE_ENGINE_IN_CALLBACK,
};

struct StopCase {
    const char* name;
    // The runtime already runs: the worker's call is evalScript, whose script the host evaluates;
    // otherwise it is the worker's first call, whose start asks the host "app.name".
    bool isRunning;
    Stopper stopper;
    // The stop: vtlShutdown or ESTerminate.
    const char* stop;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

void stopLibrary(void* library, const char* stop)
{
    if (std::strcmp(stop, "ESTerminate") == 0) {
        reinterpret_cast<void (*)()>(::dlsym(library, "ESTerminate"))();
    } else {
        EXPECT_EQ(callExport(library, stop).code, 0);
    }
}

} // namespace

class EngineStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(EngineStopTest, StopWhileACallbackIsPending)
{
    const StopCase c = GetParam();
    Watchdog watchdog(kCaseLimit);
    TempHome home;
    const std::string scriptFolder = home.home() + "/scripts";
    std::filesystem::create_directories(scriptFolder);
    writeFile(scriptFolder + "/probe.jsx", "probe()");
    EngineSetup setup;
    ASSERT_TRUE(setup.start());
    void* library = setup.library.handle();
    if (c.isRunning) {
        watchdog.step("start");
        ASSERT_EQ(setup.library.call("evalVQL", {cellString("1")}), 0);
    }
    Signal inCallback;
    Signal stopped;
    Call engineInCallback;
    if (c.stopper == Stopper::ENGINE_IN_CALLBACK) {
        setup.engine.setInCallback([&](const std::string&) { stopLibrary(library, c.stop); });
    } else if (c.stopper == Stopper::WORKER_WHILE_ENGINE_IN_CALLBACK) {
        // The engine's script goes on calling the library until the other worker's stop has returned.
        setup.engine.setInCallback([&](const std::string&) {
            inCallback.raise();
            bool isLast = false;
            do {
                isLast = stopped.isRaised();
                engineInCallback = callExport(library, "evalVQL", {cellString("2 + 2")});
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } while (!isLast);
        });
    }
    Signal engineDone;
    if (c.stopper == Stopper::ENGINE_BEFORE_ANSWER) {
        setup.engine.post([&] {
            setup.engine.waitForPendingEvaluation();
            stopLibrary(library, c.stop);
            engineDone.raise();
        });
    } else {
        engineDone.raise();
    }
    Call workerCall;
    std::thread worker([&] {
        workerCall = c.isRunning ? callExport(library, "evalScript", {cellString("probe"), cellString(scriptFolder.c_str())})
                                 : callExport(library, "evalVQL", {cellString("1 + 1")});
    });
    std::thread stopper;
    if (c.stopper == Stopper::WORKER_WHILE_ENGINE_IN_CALLBACK) {
        stopper = std::thread([&] {
            inCallback.wait();
            stopLibrary(library, c.stop);
            stopped.raise();
        });
    }
    watchdog.step("the stop with a callback pending");
    worker.join();
    if (stopper.joinable()) {
        stopper.join();
    }
    engineDone.wait();
    if (c.isRunning) {
        // The host's answer to the script, whatever the stop did meanwhile.
        EXPECT_EQ(workerCall.code, 0);
    } else {
        // The start either came after the stop (a stop before any start leaves nothing stopped) and
        // evaluated, or found the runtime stopped.
        EXPECT_TRUE((workerCall.code == 0 && workerCall.text == "2") || workerCall.code == 20)
            << workerCall.code << " '" << workerCall.text << "'";
    }
    if (c.stopper == Stopper::WORKER_WHILE_ENGINE_IN_CALLBACK) {
        // The engine's last call came after the stop had returned: with the runtime running before,
        // it found it stopped; before any start, the stop left nothing to stop and the call may start it.
        if (c.isRunning) {
            EXPECT_EQ(engineInCallback.code, 20);
        } else {
            EXPECT_TRUE((engineInCallback.code == 0 && engineInCallback.text == "4") || engineInCallback.code == 20)
                << engineInCallback.code << " '" << engineInCallback.text << "'";
        }
    }
    setup.engine.setInCallback(nullptr);
    watchdog.step("finish");
    setup.finish();
    // Stopped for good: no call starts the runtime again.
    EXPECT_EQ(setup.library.call("vtlInit", {cellString("again")}), 20);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, EngineStopTest,
    ::testing::Values(StopCase{"firstCall_engineBeforeAnswer", false, Stopper::ENGINE_BEFORE_ANSWER, "vtlShutdown"},
                      StopCase{"firstCall_engineInCallback", false, Stopper::ENGINE_IN_CALLBACK, "vtlShutdown"},
                      StopCase{"firstCall_workerWhileEngineInCallback", false,
                               Stopper::WORKER_WHILE_ENGINE_IN_CALLBACK, "vtlShutdown"},
                      StopCase{"firstCall_terminateBeforeAnswer", false, Stopper::ENGINE_BEFORE_ANSWER, "ESTerminate"},
                      StopCase{"firstCall_terminateInCallback", false, Stopper::ENGINE_IN_CALLBACK, "ESTerminate"},
                      StopCase{"running_engineInCallback", true, Stopper::ENGINE_IN_CALLBACK, "vtlShutdown"},
                      StopCase{"running_workerWhileEngineInCallback", true, Stopper::WORKER_WHILE_ENGINE_IN_CALLBACK,
                               "vtlShutdown"},
                      StopCase{"running_terminateBeforeAnswer", true, Stopper::ENGINE_BEFORE_ANSWER, "ESTerminate"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The host ends its process from the engine thread while a worker's first call waits for the
// engine's answer to "app.name": the library's exit handlers stop it without waiting for that
// answer. In a child process, which the case waits for with a deadline.
TEST(EngineExit, ExitWhileAFirstCallWaitsForTheEngine)
{
    TempHome home;
    constexpr int kExitCode = 7;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        EngineSetup setup;
        if (!setup.start()) {
            std::_Exit(1);
        }
        void* library = setup.library.handle();
        setup.engine.post([&] {
            setup.engine.waitForPendingEvaluation();
            std::exit(kExitCode);
        });
        std::thread worker([&] { callExport(library, "evalVQL", {cellString("1 + 1")}); });
        worker.join();
        // The worker's call never returns: the engine ends the process first.
        std::_Exit(2);
    }
    int status = 0;
    const bool hasEnded = repeatUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                      [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }, kCaseLimit);
    if (!hasEnded) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(hasEnded) << "the exit hung";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), kExitCode);
}
