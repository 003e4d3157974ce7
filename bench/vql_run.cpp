// Runs one program of bench/vql/ in the runtime and prints its result, for bench/compare-vql:
//   vql_run NAME [REPEAT]
// Parses once, then evaluates REPEAT times (default 1), each run in a fresh task and scope.
// With VQL_RUN_HOST_SCOPES set, every call scope is made by the host library's factory, as there.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ESSDK/VtlOMESDLLScope.h"
#include "VqlPrograms.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vql_run NAME [REPEAT]\n");
        return 2;
    }
    const std::string name = argv[1];
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
    const std::string text = VtlBench::vqlProgramText(name);
    if (text.empty()) {
        std::fprintf(stderr, "no program %s\n", name.c_str());
        return 2;
    }
    Vtl::OMStoredPtr program = VtlBench::parseVql(text);
    if (!program) {
        std::fprintf(stderr, "%s does not parse\n", name.c_str());
        return 1;
    }
    if (std::getenv("VQL_RUN_HOST_SCOPES")) {
        Vtl::InternalCoordinator::installLowerLayerHosts();
        Vtl::InternalCoordinator::setScopeFactory(Vtl::scopeFactory, true);
    }
    std::string result;
    for (int i = 0; i < repeat; ++i) {
        result = VtlBench::runVql(name, program);
    }
    std::printf("%s\n", result.c_str());
    return result.empty() ? 1 : 0;
}
