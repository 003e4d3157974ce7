// scripts/check-layers, run on small source trees: it refuses what would bring a folder cycle back.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace {

// An exitCode of -1 means that the shell could not be started or that it ended without a normal
// exit. No test expects -1, so either event fails the check instead of passing for a verdict.
struct CheckResult {
    int exitCode = -1;
    std::string output;
};

CheckResult runCheck(const std::string& sourceRoot, const std::string& exceptionsFile)
{
    // The single quotes keep spaces in a path together, but a path that itself holds a single
    // quote would break the command. Folding standard error into the pipe lets a case find its
    // message on whichever stream the script uses.
    const std::string command = std::string("'") + VTL_SOURCE_DIR + "/scripts/check-layers' '" + sourceRoot + "' '" +
                                exceptionsFile + "' 2>&1";
    CheckResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    size_t count;
    // Reading goes on until fread returns 0, so output longer than the buffer is collected whole
    // before pclose waits for the script.
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, count);
    }
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code: a script that exits with 1 typically gives
    // 256, from which WEXITSTATUS takes the 1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

struct LayerCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path below src/, content
    std::string exceptions;
    bool passes;
    std::string message;  // part of the output when it fails
};

// The trees hold just the including files. In the first case VtlLogger/l.h is never written and
// the check must still pass, so verdicts have to come from the paths in the include lines, not
// from opening their targets.
const std::vector<LayerCase> kCases = {
    {"downward includes pass",
     {{"VtlUtils/a.h", "#include \"VtlLogger/l.h\"\n"},
      {"VtlCoordinator/c.cpp", "#include \"VtlParser/VtlValues/v.h\"\n#include \"VtlUtils/a.h\"\n"}},
     "", true, ""},
    {"an upward include fails",
     {{"VtlUtils/a.cpp", "#include <vector>\n#include \"VtlCoordinator/c.h\"\n"}},
     "", false, "VtlUtils/a.cpp includes VtlCoordinator/c.h"},
    {"an upward include in a header of a subfolder fails",
     {{"VtlParser/VtlValues/v.h", "  #  include \"VtlTask/t.h\" // the running task\n"}},
     "", false, "VtlParser/VtlValues/v.h includes VtlTask/t.h"},
    {"the parser's folders keep their order",
     {{"VtlParser/VtlParsing/p.cpp", "#include \"VtlParser/VtlEvaluation/e.h\"\n"},
      {"VtlParser/VtlValues/v.cpp", "#include \"VtlParser/VtlParsing/p.h\"\n"}},
     "", false, "VtlParser/VtlValues/v.cpp includes VtlParser/VtlParsing/p.h"},
    {"the lowest layer keeps its order",
     {{"VtlLogger/l.cpp", "#include \"VtlUtils/u.h\"\n"}},
     "", false, "VtlLogger/l.cpp includes VtlUtils/u.h"},
    {"two folders of one layer that include each other fail",
     {{"VtlData/d.cpp", "#include \"VtlAddress/a.h\"\n"}, {"VtlAddress/a.cpp", "#include \"VtlData/d.h\"\n"}},
     "", false, "includes itself through other folders of its layer"},
    {"a folder without a layer fails",
     {{"VtlNew/n.cpp", "#include \"VtlLogger/l.h\"\n"}},
     "", false, "folder VtlNew has no layer"},
    {"a listed upward include passes",
     {{"VtlParser/p.cpp", "#include \"VtlTask/t.h\"\n"}},
     "# still to go\nVtlParser/p.cpp VtlTask/t.h\n", true, ""},
    {"a listed include that is gone fails",
     {{"VtlParser/p.cpp", "#include \"VtlUtils/u.h\"\n"}},
     "VtlParser/p.cpp VtlTask/t.h\n", false, "remove it from scripts/layer-exceptions"},
};

TEST(CheckLayers, RefusesWhatBringsACycleBack)
{
    for (const LayerCase& c : kCases) {
        VtlTest::TempDir dir;
        for (const auto& file : c.files) {
            const std::string path = dir.path() + "/src/" + file.first;
            ASSERT_EQ(std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
            VtlTest::writeFile(path, file.second);
        }
        VtlTest::writeFile(dir.file("exceptions"), c.exceptions);
        CheckResult result = runCheck(dir.path() + "/src", dir.file("exceptions"));
        // A refusal must be exactly 1, so a shell that cannot find the script, which exits with
        // 127, does not count as one.
        EXPECT_EQ(result.exitCode, c.passes ? 0 : 1) << c.name << "\n" << result.output;
        if (!c.passes) {
            EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << "\n" << result.output;
        }
    }
}

// The tree itself passes with its list.
TEST(CheckLayers, TheSourceTreePasses)
{
    const std::string root = VTL_SOURCE_DIR;
    CheckResult result = runCheck(root + "/src", root + "/scripts/layer-exceptions");
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

} // namespace
