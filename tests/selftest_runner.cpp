// Runs the runtime's self-test suite in Vantrel, in a private temporary home, and prints one line
// per test and then "N passed, M failed"; exit status 1 when a test failed.
//
//   vtl_selftest_runner [--vantrel PATH] [--time-limit SECONDS]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VantrelHost/VtlSelfTestRunner.h"

int main(int argc, char* argv[])
{
    VantrelHost::SelfTestRunnerOptions options;
    std::string vantrelPath = VTL_VANTREL_EXE;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--vantrel") == 0 && i + 1 < argc) {
            vantrelPath = argv[++i];
        } else if (std::strcmp(argv[i], "--time-limit") == 0 && i + 1 < argc) {
            options.childTimeLimitSeconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--vantrel PATH] [--time-limit SECONDS]\n", argv[0]);
            return 2;
        }
    }
    VantrelHost::SelfTestRun run;
    run.label = "Vantrel";
    run.command = {vantrelPath};
    options.runs.push_back(run);
    return VantrelHost::runSelfTests(options);
}
