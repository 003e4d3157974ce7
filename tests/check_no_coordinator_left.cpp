// Run by CTest after every test of the suite: no coordinator process that a test started (one whose
// HOME lies in the suite's folder of homes) may still run. Those found are named, ended by their
// process id, and fail the suite.

#include <cstdio>

#include "TestSupport.h"

int main()
{
    const std::string folder = VtlTest::suiteHomesFolder();
    const std::vector<pid_t> left = VtlTest::coordinatorsOfHomes(folder);
    for (pid_t pid : left) {
        std::fprintf(stderr, "coordinator process %ld of a test home in %s is still running\n", static_cast<long>(pid),
                     folder.c_str());
    }
    VtlTest::endProcesses(left);
    return left.empty() ? 0 : 1;
}
