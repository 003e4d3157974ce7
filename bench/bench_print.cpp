// Printing: 200,000 lines, one `stdOut(i + "\n")` each, by `Vantrel -f`, beside the same loop in
// Lua 5.4 (`lua5.4`) and duktape (`duk`) in the same run, to /dev/null, a regular file and a pipe
// that this program drains. Reports the wall time of the whole process (manual time), best of the
// repetitions as "min". A program that is not installed is skipped (apt-get install lua5.4
// duktape). Each run has its own temporary home; every process started is waited for, and
// coordinators that a run started on demand are ended before the next.
//   bench_print --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HomeSpawn.h"

namespace {

constexpr int LINE_COUNT = 200000;

enum Runtime { VANTREL, LUA, DUK };
enum Target { DEV_NULL, FILE_TARGET, PIPE_TARGET };

const char* const PROGRAM_PATHS[] = {VTL_VANTREL_EXE, "/usr/bin/lua5.4", "/usr/bin/duk"};

std::string scriptText(Runtime runtime)
{
    const std::string count = std::to_string(LINE_COUNT);
    switch (runtime) {
    case VANTREL: return "for (i = 0; i < " + count + "; i++) stdOut(i + \"\\n\");\n";
    case LUA: return "for i = 0, " + count + " - 1 do io.write(i, \"\\n\") end\n";
    case DUK: return "for (var i = 0; i < " + count + "; i++) print(i);\n";
    }
    return "";
}

// The coordinators that the runs started on demand, by their process-id files.
void endStartedCoordinators(const std::string& home)
{
    std::error_code ignored;
    const std::filesystem::path folder = home + "/.local/share/net.vantrel/SessionData";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.path().extension() != ".pid") {
            continue;
        }
        std::ifstream in(entry.path());
        long pid = 0;
        if (in >> pid && pid > 1) {
            ::kill(static_cast<pid_t>(pid), SIGTERM);
        }
    }
}

// Runs the program over the script with its standard output at the target; the wall time in
// seconds, or a negative number when it did not end well.
double runOnce(Runtime runtime, Target target, const std::string& home)
{
    const std::string script = home + "/print" + (runtime == VANTREL ? ".vql" : runtime == LUA ? ".lua" : ".js");
    {
        std::ofstream out(script, std::ios::binary);
        out << scriptText(runtime);
    }
    std::vector<std::string> args = {PROGRAM_PATHS[runtime]};
    if (runtime == VANTREL) {
        args.insert(args.end(), {"-n", "bench.print", "-f"});
    }
    args.push_back(script);
    const VtlBench::HomeSpawn spawn(args, home);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int pipeFds[2] = {-1, -1};
    if (target == PIPE_TARGET) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        const std::string out = target == DEV_NULL ? std::string("/dev/null") : home + "/out.txt";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    size_t drained = 0;
    std::thread drainer;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int result = posix_spawn(&pid, spawn.argv()[0], &actions, nullptr, spawn.argv(), spawn.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (target == PIPE_TARGET) {
        ::close(pipeFds[1]);
        drainer = std::thread([&drained, fd = pipeFds[0]] {
            char buffer[65536];
            ssize_t count = 0;
            while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
                drained += static_cast<size_t>(count);
            }
        });
    }
    int status = -1;
    if (result == 0) {
        ::waitpid(pid, &status, 0);
    }
    if (drainer.joinable()) {
        drainer.join();
        ::close(pipeFds[0]);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (runtime == VANTREL) {
        endStartedCoordinators(home);
    }
    const bool isWell = result == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        (target != PIPE_TARGET || drained > static_cast<size_t>(LINE_COUNT));
    return isWell ? seconds : -1;
}

void BM_Print(benchmark::State& state)
{
    const Runtime runtime = static_cast<Runtime>(state.range(0));
    const Target target = static_cast<Target>(state.range(1));
    if (::access(PROGRAM_PATHS[runtime], X_OK) != 0) {
        state.SkipWithError("not installed");
        return;
    }
    char pattern[] = "/tmp/bench_print.XXXXXX";
    const char* home = ::mkdtemp(pattern);
    if (!home) {
        state.SkipWithError("no temporary home");
        return;
    }
    for (auto _ : state) {
        const double seconds = runOnce(runtime, target, home);
        if (seconds < 0) {
            state.SkipWithError("the program did not end well");
            break;
        }
        state.SetIterationTime(seconds);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

double bestOf(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// range(0): 0 Vantrel, 1 lua5.4, 2 duk; range(1): 0 /dev/null, 1 a file, 2 a pipe.
BENCHMARK(BM_Print)
    ->ArgsProduct({{VANTREL, LUA, DUK}, {DEV_NULL, FILE_TARGET, PIPE_TARGET}})
    ->ArgNames({"program", "to"})
    ->UseManualTime()
    ->Iterations(1)
    ->ComputeStatistics("min", bestOf)
    ->Unit(benchmark::kMillisecond);

} // namespace
