// VantrelHost's command line as its user meets it: the help, the refusals of a malformed command
// line, and the runtime's log lines at the console.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

using VtlTest::Child;
using VtlTest::HostRun;
using VtlTest::TempHome;

namespace {

// The host program with the arguments, its standard input read from the text.
HostRun runHostWithInput(const TempHome& home, const std::vector<std::string>& args, const std::string& input = "")
{
    const std::string inPath = home.home() + "/host.in";
    VtlTest::writeFile(inPath, input);
    return VtlTest::runHost(home, args, inPath);
}

} // namespace

TEST(HostCommandLine, HelpListsEverySwitchOnALineOfItsOwn)
{
    TempHome home;
    for (const char* help : {"-h", "--help"}) {
        HostRun run = runHostWithInput(home, {help});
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
        HostRun run = runHostWithInput(home, c.args);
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

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// A script error of -e, of -c evalVQL or of a line read is shown on standard error with its place
// (the evaluated text's line and column, or the input's line), as Vantrel -f shows it, and ends the
// program with the status 1; the value the evaluation left is still printed, and later lines still
// run. A good script: status 0, nothing on standard error.
TEST(HostCommandLine, ScriptErrorsShowTheirPlaceAndEndWithStatusOne)
{
    struct Case {
        std::vector<std::string> args;
        const char* input;
        int status;
        const char* out; // exactly
        const char* err; // exactly
    };
    const std::vector<Case> cases = {
        {{"-e", "1 +"}, "", 1, "undefined\n",
         "evalVQL:1:4: missing operand after operator\nevalVQL:1:4: parsing failed\n"},
        {{"-e", "nope(1)"}, "", 1, "\"nope(1)\"\n", "evalVQL:1: access to attr nope failed\n"},
        {{"-e", "\n  missing\n"}, "", 1, "error\n", "evalVQL:2: cannot access identifier missing\n"},
        {{"-s", "mine", "-e", "(2 *)"}, "", 1, "undefined\n",
         "evalVQL:1:5: missing operand after operator\nevalVQL:1:5: parenthesized subexpression parse failed\n"
         "evalVQL:1:5: parsing failed\n"},
        {{"-c", "evalVQL", "1 +"}, "", 1, "0\n4 undefined\n",
         "evalVQL:1:4: missing operand after operator\nevalVQL:1:4: parsing failed\n"},
        {{"-c", "evalVQL", "nope(1)", "mine"}, "", 1, "0\n4 \"nope(1)\"\n", "evalVQL:1: access to attr nope failed\n"},
        {{}, "1 + 2\nnope(1)\n\n2 *\n'after'\n", 1, "3\n\"nope(1)\"\nundefined\n\"after\"\n",
         "stdin:2: access to attr nope failed\nstdin:4:4: missing operand after operator\nstdin:4:4: parsing failed\n"},
        // -l 0 leaves the log queue, script errors included, to the host's scripts: the status still
        // tells.
        {{"-l", "0", "-e", "1 +"}, "", 1, "undefined\n", ""},
        {{"-l", "0", "-c", "evalVQL", "nope(1)"}, "", 1, "0\n4 \"nope(1)\"\n", ""},
        {{"-l", "0"}, "1 + 2\n2 *\n", 1, "3\nundefined\n", ""},
        // The runtime is the host's to end: quit() is refused in one line, and the lines go on.
        {{"-e", "quit()"}, "", 1, "\"quit()\"\n",
         "evalVQL:1: quit() refused: this runtime ends with the program that loaded it\n"},
        {{}, "1\nquit()\n2\n", 1, "1\n\"quit()\"\n2\n",
         "stdin:2: quit() refused: this runtime ends with the program that loaded it\n"},
        // Good scripts.
        {{"-e", "1 + 2"}, "", 0, "3\n", ""},
        {{"-l", "0", "-e", "1 + 2"}, "", 0, "3\n", ""},
        {{"-c", "evalVQL", "x = 4", "mine"}, "", 0, "0\n4 4\n", ""},
        {{}, "x = 4\nx * 2\n", 0, "4\n8\n", ""},
    };
    TempHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE((c.args.empty() ? std::string("stdin: ") + c.input : c.args.back()));
        HostRun run = runHostWithInput(home, c.args, c.input);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// The runtime's log lines at the console name the operation (a script's built-in function, an
// entry point), never a C++ signature, and each shows once.
TEST(HostCommandLine, LogLinesNameTheOperationNotItsSignature)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* errPart;
        const char* message; // on standard error once
    };
    const std::vector<Case> cases = {
        {{"-e", "logError('boom')"}, 0, " ERROR: in logError() boom\n", "boom"},
        {{"-e", "logWarning('careful')"}, 0, " WARN : in logWarning() careful\n", "careful"},
        // The library refuses the third argument; the check names the entry point.
        {{"-c", "evalVQL", "1", "scope", "extra"}, 1, " ERROR: in evalVQL SANITY_CHECK failed: ", "SANITY_CHECK"},
    };
    TempHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        HostRun run = runHostWithInput(home, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.errPart), std::string::npos) << run.err;
        EXPECT_EQ(countOf(run.err, c.message), 1u) << run.err;
        for (const char* signature : {"Vtl::", "TaggedData", "(Vtl", "const&", "IOMNodePtr"}) {
            EXPECT_EQ(run.err.find(signature), std::string::npos) << signature << " in: " << run.err;
        }
    }
}

// With -l 0 the host's scripts read the log queue as the library fills it, script errors included.
TEST(HostCommandLine, ScriptsReadTheLogQueueWhenTheHostLeavesItToThem)
{
    TempHome home;
    const std::string tool = home.home() + "/tool.jsx";
    VtlTest::writeFile(tool, "vantrel.evalVQL('1 +'); var found = '';\n"
                             "while (vantrel.vtlGetLogMessageQueueSize() > 0) {\n"
                             "  var line = vantrel.vtlGetLogMessage();\n"
                             "  if (line.indexOf('missing operand') >= 0) { found = line; }\n"
                             "  vantrel.vtlAdvanceLogMessageQueue();\n"
                             "}\n"
                             "found + ' / ' + vantrel.vtlGetLogMessageQueueSize()\n");
    HostRun run = runHostWithInput(home, {"-l", "0", "-j", tool});
    EXPECT_EQ(run.out, "evalVQL:1:4: missing operand after operator / 0\n") << run.err;
    EXPECT_EQ(run.err, "");
}

// -c evalScript takes its folder relative to the folder the program started in, and a script that
// is not there is one line that names what was looked for, where.
TEST(HostCommandLine, EvalScriptFindsItsFolderAndNamesAMissingFile)
{
    TempHome home;
    std::filesystem::create_directories(home.home() + "/tools");
    VtlTest::writeFile(home.home() + "/tools/tool.jsx", "app.name");
    const std::string folder = std::filesystem::relative(home.home() + "/tools").string();
    ASSERT_NE(folder[0], '/');
    HostRun found = runHostWithInput(home, {"-c", "evalScript", "tool", folder});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "0\n4 VantrelHost\n") << found.err;
    for (const std::string& missing : {folder, folder + "/nowhere"}) {
        HostRun run = runHostWithInput(home, {"-c", "evalScript", "nope", missing});
        EXPECT_EQ(run.status, 1) << run.err;
        const std::string line = "ERROR: in evalScript no script file nope.jsx or nope.js in " +
                                 std::filesystem::absolute(missing).string();
        EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    }
}

// A request for another coordinator leaves through the main one. With none running and no command
// to start one (a fresh home: no appPath for it), the request fails at once rather than after its
// time: false, and one line that names the target and how a main coordinator can be had.
TEST(HostCommandLine, ARequestThatNoMainCoordinatorCanCarryFailsAtOnceSayingWhy)
{
    struct Case {
        const char* script;
        const char* out;
    };
    // Each waits up to 300 s for its answer: ten times the program's own limit below.
    const std::vector<Case> cases = {
        {"eval('1 + 1', 'vtl:///target.c/default', 300000)", "false\n"},
        {"sendData('x', 'vtl:///target.c/default', 'id', function(a) { }, 300000)", "false\n"},
    };
    TempHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        HostRun run = VtlTest::runHost(home, {"-e", c.script}, "/dev/null", std::chrono::seconds(30));
        ASSERT_NE(run.status, -1) << "still waiting after 30 s";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(countOf(run.err, "\n"), 1u) << "one line: " << run.err;
        for (const char* part : {"evalVQL:1: vtl:///target.c/default", "cannot be reached: no main coordinator",
                                 "[config.net.vantrel.coordinator.main] appPath=", "SysConfig/config.ini"}) {
            EXPECT_NE(run.err.find(part), std::string::npos) << part << " in: " << run.err;
        }
    }
}

// On a 512 KiB stack (a host's thread may have no more), chains of 8,000 links, each a line read
// by the host, are one parse error each (the program died of its stack at 5,500 before); the line
// after them is answered.
TEST(HostCommandLine, ALongChainOnASmallStackIsOneParseError)
{
    TempHome home;
    using VtlTest::repeated;
    const std::vector<std::string> chains = {"a" + repeated(".b", 8000), "a" + repeated("[0]", 8000),
                                             repeated("!", 8000) + "x", repeated("a = ", 8000) + "1",
                                             "x" + repeated(" - x", 8000)};
    std::string input;
    for (const std::string& chain : chains) {
        input += chain + "\n";
    }
    input += "1 + 2\n";
    const std::string inPath = home.home() + "/host.in";
    VtlTest::writeFile(inPath, input);
    VtlTest::ChildStart start;
    start.inPath = inPath;
    start.environment = VtlTest::environmentWith({"ASAN_OPTIONS=detect_leaks=0"});
    Child child = VtlTest::startChild({"/bin/sh", "-c", "ulimit -s 512 && exec \"$0\"", VTL_HOST_EXE},
                                      home.home() + "/host.out", home.home() + "/host.err", start);
    ASSERT_NE(child.pid, 0);
    EXPECT_EQ(VtlTest::waitForExit(child, std::chrono::seconds(120)), 1);
    const std::string out = VtlTest::readFile(child.outPath);
    const std::string err = VtlTest::readFile(child.errPath);
    EXPECT_EQ(out.substr(out.size() < 2 ? 0 : out.size() - 2), "3\n") << out.substr(0, 500);
    size_t count = 0;
    for (size_t at = err.find("expression nested too deeply: parse nesting past its limit of 128 (maxParseNesting)");
         at != std::string::npos; at = err.find("expression nested too deeply", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, chains.size()) << err.substr(0, 3000);
}
