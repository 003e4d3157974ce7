#ifndef VTL_BENCH_HOME_SPAWN_H
#define VTL_BENCH_HOME_SPAWN_H

// The arguments and environment of a program that a benchmark starts with posix_spawn in a home
// of its own, so that no coordinator of the user's is met or disturbed.

#include <string>
#include <utility>
#include <vector>

namespace VtlBench {

class HomeSpawn {
public:
    HomeSpawn(std::vector<std::string> args, const std::string& home)
        : fArgs(std::move(args)),
          fEnvironment({"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share", "PATH=/usr/bin:/bin"})
    {
        for (std::string& arg : fArgs) {
            fArgv.push_back(arg.data());
        }
        fArgv.push_back(nullptr);
        for (std::string& entry : fEnvironment) {
            fEnvp.push_back(entry.data());
        }
        fEnvp.push_back(nullptr);
    }
    HomeSpawn(const HomeSpawn&) = delete;
    HomeSpawn& operator=(const HomeSpawn&) = delete;

    char* const* argv() const { return fArgv.data(); }
    char* const* envp() const { return fEnvp.data(); }

private:
    std::vector<std::string> fArgs;
    std::vector<std::string> fEnvironment;
    std::vector<char*> fArgv;
    std::vector<char*> fEnvp;
};

} // namespace VtlBench

#endif
