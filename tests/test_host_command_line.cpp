// VantrelHost's command line as its user meets it: the help, the refusals of a malformed command
// line, and the runtime's log lines at the console.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"

using VtlTest::Child;
using VtlTest::TempHome;

namespace {

struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
};

HostRun runHost(const TempHome& home, const std::vector<std::string>& args)
{
    HostRun run;
    std::vector<std::string> argStrings{VTL_HOST_EXE};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    VtlTest::ChildStart start;
    // The library keeps a few tables for the life of the process by design; unloading it at the end
    // (as the host program does) leaves them to the leak checker.
    start.environment = VtlTest::environmentWith({"ASAN_OPTIONS=detect_leaks=0"});
    Child child = VtlTest::startChild(argStrings, home.home() + "/host.out", home.home() + "/host.err", start);
    if (child.pid == 0) {
        return run;
    }
    run.status = VtlTest::waitForExit(child, std::chrono::seconds(60));
    run.out = VtlTest::readFile(child.outPath);
    run.err = VtlTest::readFile(child.errPath);
    return run;
}

} // namespace

TEST(HostCommandLine, HelpListsEverySwitchOnALineOfItsOwn)
{
    TempHome home;
    for (const char* help : {"-h", "--help"}) {
        HostRun run = runHost(home, {help});
        EXPECT_EQ(run.status, 0) << help;
        EXPECT_EQ(run.err, "") << help;
        EXPECT_EQ(run.out.rfind("usage: VantrelHost", 0), 0u) << run.out;
        for (const char* line : {"\n  -e 'VQL' ", "\n  -s scope ", "\n  -c name [arg...] ", "\n  -j file.jsx ",
                                 "\n  -l level ", "\n  -n name ", "\n  --self-test ", "\n  --vantrel PATH ", "\n  -h "}) {
            EXPECT_NE(run.out.find(line), std::string::npos) << help << ": " << line << "\n" << run.out;
        }
    }
}

// A command line that cannot run is one line on standard error and the status 2; the library's
// checks never show.
TEST(HostCommandLine, MalformedCommandLineIsOneLineAndStatusTwo)
{
    struct Case {
        std::vector<std::string> args;
        const char* err;      // exactly
        const char* errStart; // or its beginning
    };
    const std::vector<Case> cases = {
        {{"-e"}, "VantrelHost: switch -e needs 'VQL' (VantrelHost -h lists the switches)\n", nullptr},
        {{"-n"}, "VantrelHost: switch -n needs name (VantrelHost -h lists the switches)\n", nullptr},
        {{"-c"}, "VantrelHost: switch -c needs name [arg...] (VantrelHost -h lists the switches)\n", nullptr},
        {{"-x", "-e", "1"}, "VantrelHost: unknown switch -x (VantrelHost -h lists the switches)\n", nullptr},
        {{"-c", "evalVQL"}, "VantrelHost: evalVQL needs an argument (it takes up to 2)\n", nullptr},
        {{"-c", "base64encode"}, "VantrelHost: base64encode needs an argument (it takes up to 1)\n", nullptr},
        {{"-c", "nope", "1"}, nullptr, "VantrelHost: no function nope in the library (it has addRequestHeader, "},
    };
    TempHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        HostRun run = runHost(home, c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        if (c.err) {
            EXPECT_EQ(run.err, c.err);
        } else {
            EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
        }
        EXPECT_EQ(run.err.find("SANITY_CHECK"), std::string::npos) << run.err;
    }
}

// The runtime's log lines at the console name the operation (a script's built-in function, an
// entry point), never a C++ signature.
TEST(HostCommandLine, LogLinesNameTheOperationNotItsSignature)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* errPart;
    };
    const std::vector<Case> cases = {
        {{"-e", "logError('boom')"}, 0, " ERROR: in logError() boom\n"},
        {{"-e", "logWarning('careful')"}, 0, " WARN : in logWarning() careful\n"},
        // The library refuses the third argument; the check names the entry point.
        {{"-c", "evalVQL", "1", "scope", "extra"}, 1, " ERROR: in evalVQL SANITY_CHECK failed: "},
    };
    TempHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        HostRun run = runHost(home, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.errPart), std::string::npos) << run.err;
        for (const char* signature : {"Vtl::", "TaggedData", "(Vtl", "const&", "IOMNodePtr"}) {
            EXPECT_EQ(run.err.find(signature), std::string::npos) << signature << " in: " << run.err;
        }
    }
}
