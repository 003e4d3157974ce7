// Who may have what done: another Vantrel process asks the host program to run its own language
// through any service, directly or through a request it makes this process send.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "HostSupport.h"
#include "TestSupport.h"
#include "VtlUtils/VtlUtils.h"

using namespace VtlTest;

namespace {

void writeConfig(const std::string& lines)
{
    const std::string path = std::string(::getenv("XDG_DATA_HOME")) + "/net.vantrel/SysConfig/config.ini";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, "[config]\n" + lines);
}

// The host program unloads the library, whose process-long tables would then count as leaks.
Child startProgram(const std::string& home, const std::vector<std::string>& args, const std::string& tag,
                   bool keepStdin = false)
{
    ChildStart start;
    start.isStdinPipe = keepStdin;
    start.environment = environmentWith({"ASAN_OPTIONS=detect_leaks=0"});
    return VtlTest::startChild(args, home + "/" + tag + ".out", home + "/" + tag + ".err", start);
}

// The log lines at the warning level that hold the text (the host program echoes each line too).
size_t warningsWith(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (const std::string& line : Vtl::Utils::lineStrSplit(text, true)) {
        if (line.find("WARN") != std::string::npos && line.find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

} // namespace

// The host runs its own language only for work of its process or of a coordinator the setting
// names, whichever service the request reached: "default" as well as "ESDLL", and a request that
// the peer's evaluation sends from the host's own process to its ESDLL service.
TEST(HostGate, AnotherProcessMakesTheHostRunScriptThroughNoServiceUnlessNamed)
{
    struct Case {
        const char* config;
        bool isServed;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"hostEvalAllowedCoordinators=net.vantrel.coordinator.main\n", true},
    };
    TempHome home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        writeConfig(c.config);
        const std::string direct = home.home() + "/direct.txt";
        const std::string relayed = home.home() + "/relayed.txt";
        std::filesystem::remove(direct);
        std::filesystem::remove(relayed);
        Child host = startProgram(home.home(), {VTL_HOST_EXE, "-n", "test.host"}, "host", true);
        ASSERT_NE(host.pid, 0);
        ASSERT_TRUE(waitForFile(home.home() + "/.local/share/net.vantrel/SessionData/test.host.pid"))
            << readFile(host.errPath);
        const std::string script = home.home() + "/requester.vql";
        writeFile(script,
                  "stdOut('B:' + eval('1 + 2', 'vtl:///test.host/default', 20000) + '\\n');\n"
                  "stdOut('C:' + eval(\"evalExtendScript('1 + 1', function(r) { writeFile('" + direct +
                      "', 'C ' + r); }); 1\", 'vtl:///test.host/default', 20000) + '\\n');\n"
                      "stdOut('D:' + eval(\"eval(\\\"evalExtendScript('2 + 2', function(r) { writeFile('" +
                      relayed + "', 'D ' + r); }); 1\\\", 'vtl:///test.host/ESDLL', 20000)\", "
                                "'vtl:///test.host/default', 20000) + '\\n');\n");
        Child requester = startProgram(home.home(), {VTL_VANTREL_EXE, "-f", script}, "requester");
        ASSERT_NE(requester.pid, 0);
        // Refused at the host's ESDLL service, the relayed evaluation is a script error of the
        // host's evaluation, which comes back to the requester's script as its own.
        EXPECT_EQ(waitForExit(requester, std::chrono::seconds(120)), c.isServed ? 0 : 1)
            << readFile(requester.errPath);
        // The host program serves its queue after each line it evaluates.
        ASSERT_EQ(::write(host.stdinWrite, "0\n", 2), 2);
        if (c.isServed) {
            EXPECT_TRUE(waitForFile(direct)) << readFile(host.errPath);
            EXPECT_TRUE(waitForFile(relayed)) << readFile(host.errPath);
        }
        EXPECT_EQ(waitForExit(host, std::chrono::seconds(120)), 0);
        const std::string out = readFile(requester.outPath);
        const std::string hostErr = readFile(host.errPath);
        EXPECT_NE(out.find("B:3\n"), std::string::npos) << out << readFile(requester.errPath);
        if (c.isServed) {
            EXPECT_EQ(readFile(direct), "C 2");
            EXPECT_EQ(readFile(relayed), "D 4");
            EXPECT_NE(out.find("C:1\n"), std::string::npos) << out;
            EXPECT_EQ(hostErr.find("refused"), std::string::npos) << hostErr;
        } else {
            EXPECT_FALSE(pathExists(direct));
            EXPECT_FALSE(pathExists(relayed));
            // The peer's evaluation fails rather than answering as if the host had run it.
            EXPECT_EQ(out.find("C:1"), std::string::npos) << out;
            EXPECT_NE(out.find("C:"), std::string::npos) << out;
            EXPECT_EQ(out.find("D:1"), std::string::npos) << out;
            const std::string requesterErr = readFile(requester.errPath);
            EXPECT_NE(requesterErr.find("requester.vql:3: vtl:///test.host/default"), std::string::npos)
                << requesterErr;
            EXPECT_NE(requesterErr.find("/ESDLL/0 refused: the host runs scripts of other coordinators only when the "
                                        "setting hostEvalAllowedCoordinators names them\n"),
                      std::string::npos)
                << requesterErr;
            // One warning per refusal, naming the requester.
            EXPECT_EQ(warningsWith(hostErr, "evalExtendScript for "), 1u) << hostErr;
            EXPECT_EQ(warningsWith(hostErr, "(net.vantrel.coordinator.main) refused"), 2u) << hostErr;
        }
    }
}
