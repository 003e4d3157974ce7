// The host's round trip into the runtime through the built host library: evalVQL from a host
// thread, warm, on a runtime that has been quiet for a while and while another task keeps the
// runtime busy, beside a plain condition-variable hand-off between two threads as the floor.
// Latency counters are in microseconds.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostSupport.h"

using namespace VtlTest;

namespace {

using Clock = std::chrono::steady_clock;

// A private home for the runtime's folders, and the library loaded and started once.
HostLibrary& library()
{
    static HostLibrary* loaded = [] {
        std::string home = std::filesystem::temp_directory_path() / ("vtl-bench-host-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home + "/.local/share");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        auto* lib = new HostLibrary();
        lib->initialize();
        lib->connect();
        lib->call("evalVQL", {cellString("1")});
        std::atexit([] {
            library().call("vtlShutdown");
            std::filesystem::remove_all(std::getenv("HOME"));
        });
        return lib;
    }();
    return *loaded;
}

double percentile(std::vector<double>& samples, double fraction)
{
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())))];
}

double microsecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void reportLatency(benchmark::State& state, std::vector<double>& samples)
{
    state.counters["median_us"] = percentile(samples, 0.5);
    state.counters["p99_us"] = percentile(samples, 0.99);
}

// evalVQL("1") from this thread, each call timed; quietMs > 0 first leaves the runtime nothing to
// do for that long (untimed).
void timeEvalVQL(benchmark::State& state, int quietMs)
{
    HostLibrary& lib = library();
    auto evalVQL = reinterpret_cast<ESCallableFtn>(lib.symbol("evalVQL"));
    auto freeMem = reinterpret_cast<void (*)(void*)>(lib.symbol("ESFreeMem"));
    TaggedData arg = cellString("1");
    std::vector<double> samples;
    for (auto _ : state) {
        if (quietMs > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
            state.ResumeTiming();
        }
        TaggedData result{};
        Clock::time_point start = Clock::now();
        evalVQL(&arg, 1, &result);
        samples.push_back(microsecondsSince(start));
        freeMem(result.data.string);
    }
    reportLatency(state, samples);
}

void BM_EvalVQLRoundTrip(benchmark::State& state)
{
    timeEvalVQL(state, 0);
}
BENCHMARK(BM_EvalVQLRoundTrip)->UseRealTime();

// evalVQL("1") on a runtime that had nothing to do for a while: the call ends the runtime's quiet
// wait rather than finding it between busy passes (1.5 s is past the loop's faster sleeps after
// the last call: it waits on its handles alone).
void BM_EvalVQLOnAQuietRuntime(benchmark::State& state)
{
    timeEvalVQL(state, 1500);
}
BENCHMARK(BM_EvalVQLOnAQuietRuntime)->UseRealTime()->Iterations(12);

// The floor: a request and its answer between two threads through a mutex and condition variables.
void BM_CondvarHandOff(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable changed;
    int64_t request = 0;
    int64_t answer = 0;
    bool isDone = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return isDone || request != answer; });
            if (isDone) {
                break;
            }
            answer = request;
            changed.notify_all();
        }
    });
    std::vector<double> samples;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        std::unique_lock<std::mutex> lock(mutex);
        ++request;
        changed.notify_all();
        changed.wait(lock, [&] { return answer == request; });
        lock.unlock();
        samples.push_back(microsecondsSince(start));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        isDone = true;
    }
    changed.notify_all();
    worker.join();
    reportLatency(state, samples);
}
BENCHMARK(BM_CondvarHandOff)->UseRealTime();

// evalVQL("1") while another host thread's evaluation of a long loop keeps the runtime busy; the
// runtime's pass (its timeslice setting) is 10 ms by default.
void BM_EvalVQLUnderLoad(benchmark::State& state)
{
    HostLibrary& lib = library();
    auto evalVQL = reinterpret_cast<ESCallableFtn>(lib.symbol("evalVQL"));
    auto freeMem = reinterpret_cast<void (*)(void*)>(lib.symbol("ESFreeMem"));
    std::atomic<bool> isBusyDone{false};
    std::thread busy([&] {
        TaggedData args[2] = {cellString("t = 0; for (i = 0; i < 10000000; ++i) { t += i; } t"), cellString("busy")};
        TaggedData result{};
        evalVQL(args, 2, &result);
        freeMem(result.data.string);
        isBusyDone = true;
    });
    // Until the loop runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TaggedData arg = cellString("1");
    std::vector<double> samples;
    for (auto _ : state) {
        TaggedData result{};
        Clock::time_point start = Clock::now();
        evalVQL(&arg, 1, &result);
        samples.push_back(microsecondsSince(start));
        freeMem(result.data.string);
    }
    state.counters["busy_ended_during_run"] = isBusyDone ? 1 : 0;
    busy.join();
    reportLatency(state, samples);
}
BENCHMARK(BM_EvalVQLUnderLoad)->UseRealTime()->Iterations(50);

} // namespace
