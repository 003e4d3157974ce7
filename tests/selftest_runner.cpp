// Runs the runtime's self-test suite in Vantrel, twice in a row in one private temporary home
// (what the first run leaves must not break the second), with Vantrel also as the reflector
// coordinator that the cross-process tests launch; prints one line per test and then
// "N passed, M failed"; exit status 1 when a test failed.
//
//   vtl_selftest_runner [--vantrel PATH] [--time-limit SECONDS] [--budget-factor N]
//
// --budget-factor multiplies the self-tests' waits for traffic (for a loaded machine); the
// variable VTL_SELFTEST_BUDGET_FACTOR gives its default.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VantrelHost/VtlSelfTestRunner.h"

int main(int argc, char* argv[])
{
    VantrelHost::SelfTestRunnerOptions options;
    std::string vantrelPath = VTL_VANTREL_EXE;
    const char* factorText = std::getenv("VTL_SELFTEST_BUDGET_FACTOR");
    if (factorText && *factorText) {
        options.budgetFactor = std::atoi(factorText);
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--vantrel") == 0 && i + 1 < argc) {
            vantrelPath = argv[++i];
        } else if (std::strcmp(argv[i], "--time-limit") == 0 && i + 1 < argc) {
            options.childTimeLimitSeconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--budget-factor") == 0 && i + 1 < argc) {
            options.budgetFactor = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--vantrel PATH] [--time-limit SECONDS] [--budget-factor N]\n", argv[0]);
            return 2;
        }
    }
    if (options.budgetFactor < 1 || options.budgetFactor > 100) {
        std::fprintf(stderr, "%s: the budget factor must be 1 to 100\n", argv[0]);
        return 2;
    }
    options.reflectorProgram = vantrelPath;
    options.isHomeShared = true;
    for (const char* label : {"Vantrel", "Vantrel again"}) {
        VantrelHost::SelfTestRun run;
        run.label = label;
        run.command = {vantrelPath};
        options.runs.push_back(run);
    }
    return VantrelHost::runSelfTests(options);
}
