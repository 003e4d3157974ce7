// A large script run by the stand-alone coordinator: `Vantrel -f file` against the same text
// through `Vantrel -I` (statements from standard input, no whole-text check). Reports the wall
// time (manual time), the CPU time and the peak memory of the process against the file's size.
// Each run has its own temporary home and ends its process before the next.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HomeSpawn.h"

namespace {

// A mix of statements as a real script has them: assignments, strings, a function and calls.
std::string makeScript(size_t size)
{
    std::string text;
    text.reserve(size + 128);
    for (size_t i = 0; text.size() < size; ++i) {
        if (i % 3 == 0) {
            text.append("f").append(std::to_string(i % 20)).append(" = function(a) { return a * 2; }; f");
            text.append(std::to_string(i % 20)).append("(").append(std::to_string(i)).append(");\n");
        } else {
            text.append("x").append(std::to_string(i % 50)).append(" = ").append(std::to_string(i));
            text.append(" + 1; s = 'abc' + x").append(std::to_string(i % 50)).append(";\n");
        }
    }
    return text;
}

struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    long maxRssKiB = 0;
    int status = -1;
};

// Runs Vantrel in its own home with the arguments, standard input from the file.
Run runVantrel(const std::vector<std::string>& args, const std::string& inPath, const std::string& home)
{
    Run run;
    std::vector<std::string> argStrings = {VTL_VANTREL_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    const VtlBench::HomeSpawn spawn(argStrings, home);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int result = posix_spawn(&pid, spawn.argv()[0], &actions, nullptr, spawn.argv(), spawn.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        return run;
    }
    int status = 0;
    struct rusage usage = {};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.maxRssKiB = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// range(0): the script's size in MiB; range(1): 0 for -f, 1 for -I.
void BM_LargeScript(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0)) * 1024 * 1024;
    const bool isStdIn = state.range(1) == 1;
    char pattern[] = "/tmp/bench_script_file.XXXXXX";
    const char* home = ::mkdtemp(pattern);
    if (!home) {
        state.SkipWithError("no temporary home");
        return;
    }
    const std::string scriptPath = std::string(home) + "/script.vql";
    {
        std::ofstream out(scriptPath, std::ios::binary);
        out << makeScript(size);
    }
    Run last;
    for (auto _ : state) {
        last = isStdIn ? runVantrel({"-n", "bench.script", "-I"}, scriptPath, home)
                       : runVantrel({"-n", "bench.script", "-f", scriptPath}, "/dev/null", home);
        state.SetIterationTime(last.seconds);
        if (last.status != 0) {
            state.SkipWithError("Vantrel did not end well");
            break;
        }
    }
    state.counters["cpu_s"] = last.cpuSeconds;
    state.counters["maxRSS_MiB"] = last.maxRssKiB / 1024.0;
    state.counters["RSS_per_file_size"] = static_cast<double>(last.maxRssKiB) * 1024.0 / static_cast<double>(size);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

BENCHMARK(BM_LargeScript)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"MiB", "stdin"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
