// Run by CTest after every test of the suite: no coordinator process that a test started (one whose
// HOME lies in the suite's folder of homes) may still run. Those found are named, ended by their
// process id, and fail the suite. With --shared-home it checks instead that no test wrote into the
// home that test programs have until a TempHome gives them one of their own (a test that did lacks
// a home of its own, and without that home would have written into the home of the suite's
// runner): what it finds is named, removed so that the next run starts clean, and fails the suite.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

int checkSharedHome()
{
    const std::string home = VtlTest::sharedHomeFolder();
    std::vector<std::string> written;
    std::error_code error;
    for (auto iter = std::filesystem::recursive_directory_iterator(home, error);
         !error && iter != std::filesystem::recursive_directory_iterator(); iter.increment(error)) {
        written.push_back(iter->path().string());
    }
    for (const std::string& path : written) {
        std::fprintf(stderr, "a test without a home of its own (VtlTest::TempHome) wrote %s\n", path.c_str());
    }
    for (const auto& entry : std::filesystem::directory_iterator(home, error)) {
        std::filesystem::remove_all(entry.path(), error);
    }
    return written.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--shared-home") == 0) {
        return checkSharedHome();
    }
    const std::string folder = VtlTest::suiteHomesFolder();
    const std::vector<pid_t> left = VtlTest::coordinatorsOfHomes(folder);
    for (pid_t pid : left) {
        std::fprintf(stderr, "coordinator process %ld of a test home in %s is still running\n", static_cast<long>(pid),
                     folder.c_str());
    }
    VtlTest::endProcesses(left);
    return left.empty() ? 0 : 1;
}
