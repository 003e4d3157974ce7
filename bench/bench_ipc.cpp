// Messages between coordinator processes. This process runs the main coordinator; the reflector is
// a `Vantrel` process that it launches through the configuration. A raw FIFO round trip between
// this process and a forked echo child runs in the same program, so the two can be compared.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/SiblingSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"

using namespace Vtl;

namespace {

const std::string REFLECTOR = "net.vantrel.coordinator.reflector";
const std::string PING_SERVICE = "net.vantrel.service.ping";

// Runs the event loop until the condition holds, asked after every pass (so a reply is timed when
// it arrives, not when a fixed slice of the loop ends); false after the limit.
bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    auto coordinator = std::dynamic_pointer_cast<InternalCoordinator>(InternalCoordinator::factory());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (!coordinator || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        coordinator->runEventLoop(2000, condition);
    }
    return true;
}

// A temporary home with the main coordinator of this process and a running reflector.
struct Coordinators {
    Coordinators()
    {
        char pattern[] = "/tmp/vtl_bench_ipc_XXXXXX";
        home = ::mkdtemp(pattern);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        std::filesystem::create_directories(home + "/.local/share/net.vantrel/SysConfig");
        FILE* config = std::fopen((home + "/.local/share/net.vantrel/SysConfig/config.ini").c_str(), "w");
        std::fprintf(config, "[config.%s]\nappPath=\"%s\",\"-n\",\"%s\"\n", REFLECTOR.c_str(), VTL_VANTREL_EXE,
                     REFLECTOR.c_str());
        std::fclose(config);
        InternalCoordinator::attachSleepLockFromVantrelThread();
        isStarted = InternalCoordinator::init(0, nullptr);
        recorder = VtlTest::RecorderService::make("recorder");
        // The first ping launches the reflector.
        isStarted = isStarted && roundTrip("launch");
        reflectorPid = SiblingCoordinator::getPublishedProcessId(REFLECTOR);
    }
    ~Coordinators()
    {
        if (recorder) {
            recorder->send(REFLECTOR, "", OpCode::TERMINATE, "");
            VtlTest::runEventLoopUntil([] { return SiblingCoordinator::getPublishedProcessId(REFLECTOR) == 0; },
                                       std::chrono::milliseconds(10000));
        }
        // Whatever did not end on request ends by its process id.
        if (reflectorPid > 0 && ::kill(reflectorPid, 0) == 0) {
            ::kill(reflectorPid, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(reflectorPid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (::kill(reflectorPid, 0) == 0) {
                ::kill(reflectorPid, SIGKILL);
                ::waitpid(reflectorPid, nullptr, 0);
            }
        }
        std::filesystem::remove_all(home);
    }
    bool roundTrip(const std::string& payload)
    {
        size_t before = recorder->received.size();
        recorder->send(REFLECTOR, PING_SERVICE, OpCode::PING, payload);
        return runUntil([&] { return recorder->received.size() > before; });
    }

    std::string home;
    bool isStarted = false;
    ProcessId reflectorPid = 0;
    std::shared_ptr<VtlTest::RecorderService> recorder;
};

// Made by the first benchmark that needs it, ended by main after the last one.
std::unique_ptr<Coordinators> gCoordinators;

Coordinators& coordinators()
{
    if (!gCoordinators) {
        gCoordinators = std::make_unique<Coordinators>();
    }
    return *gCoordinators;
}

// The same 100 bytes through two plain FIFOs to a forked child that echoes them.
struct RawEcho {
    static constexpr size_t SIZE = 100;
    RawEcho()
    {
        char pattern[] = "/tmp/vtl_bench_fifo_XXXXXX";
        dir = ::mkdtemp(pattern);
        std::string toChild = dir + "/in";
        std::string fromChild = dir + "/out";
        ::mkfifo(toChild.c_str(), 0600);
        ::mkfifo(fromChild.c_str(), 0600);
        child = ::fork();
        if (child == 0) {
            int childIn = ::open(toChild.c_str(), O_RDONLY);
            int childOut = ::open(fromChild.c_str(), O_WRONLY);
            char buffer[SIZE];
            while (readAll(childIn, buffer) && ::write(childOut, buffer, SIZE) == static_cast<ssize_t>(SIZE)) {
            }
            ::_exit(0);
        }
        out = ::open(toChild.c_str(), O_WRONLY);
        in = ::open(fromChild.c_str(), O_RDONLY);
    }
    ~RawEcho()
    {
        ::close(out);
        ::close(in);
        ::waitpid(child, nullptr, 0);
        std::filesystem::remove_all(dir);
    }
    static bool readAll(int fd, char* buffer)
    {
        size_t got = 0;
        while (got < SIZE) {
            ssize_t n = ::read(fd, buffer + got, SIZE - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }
    bool roundTrip()
    {
        return ::write(out, buffer, SIZE) == static_cast<ssize_t>(SIZE) && readAll(in, buffer);
    }
    // The median of many round trips, in microseconds.
    double medianMicroseconds(int count)
    {
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            auto begin = std::chrono::steady_clock::now();
            roundTrip();
            times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

    std::string dir;
    pid_t child = 0;
    int out = -1;
    int in = -1;
    char buffer[SIZE] = {};
};

void BM_RawFifoRoundTrip(benchmark::State& state)
{
    RawEcho echo;
    for (auto _ : state) {
        if (!echo.roundTrip()) {
            state.SkipWithError("no echo");
            break;
        }
    }
}
BENCHMARK(BM_RawFifoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CoordinatorPingRoundTrip(benchmark::State& state)
{
    Coordinators& c = coordinators();
    if (!c.isStarted) {
        state.SkipWithError("coordinators did not start");
        return;
    }
    const std::string payload(100, 'p');
    std::vector<double> times;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        if (!c.roundTrip(payload)) {
            state.SkipWithError("no reply");
            break;
        }
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
    if (times.empty()) {
        return;
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    // The raw FIFO round trip measured now, on the same machine load.
    const double rawMedian = RawEcho().medianMicroseconds(2000);
    state.counters["median_us"] = median;
    state.counters["raw_fifo_median_us"] = rawMedian;
    state.counters["ratio_to_raw"] = rawMedian > 0 ? median / rawMedian : 0;
}
BENCHMARK(BM_CoordinatorPingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Messages per second with 100-byte payloads: a batch of pings out, all replies back.
void BM_CoordinatorMessagesPerSecond(benchmark::State& state)
{
    Coordinators& c = coordinators();
    if (!c.isStarted) {
        state.SkipWithError("coordinators did not start");
        return;
    }
    const std::string payload(100, 'm');
    const size_t batch = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        size_t before = c.recorder->received.size();
        for (size_t i = 0; i < batch; ++i) {
            c.recorder->send(REFLECTOR, PING_SERVICE, OpCode::PING, payload);
        }
        if (!runUntil([&] { return c.recorder->received.size() >= before + batch; })) {
            state.SkipWithError("replies missing");
            break;
        }
    }
    // Each ping and each reply is one message.
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(2 * batch * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoordinatorMessagesPerSecond)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// The benchmarks' own main: the reflector that they started is stopped before the program ends.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gCoordinators.reset();
    return 0;
}
