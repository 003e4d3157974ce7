// A bound that a request of this process runs into on its way to a peer is said to the script that
// asked, at once: the request is refused with the reason, never left waiting its whole time for a
// reply that cannot come. Real processes: the asking script's Vantrel and, where the request must
// reach a pipe, a target coordinator with the same settings.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using VtlTest::Child;
using VtlTest::TempHome;

namespace {

struct BoundCase {
    const char* name;
    const char* settings; // lines of the section [config]
    const char* script;
    bool hasTarget;       // a coordinator test.target runs with the same settings
    const char* out;      // standard output, exactly (nullptr: not looked at)
    const char* errLine;  // a line of standard error ("%S" stands for the script's path)
};

std::string replaced(std::string text, const std::string& mark, const std::string& by)
{
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
        text.replace(at, mark.size(), by);
    }
    return text;
}

Child startVantrel(const TempHome& home, const std::vector<std::string>& args, const std::string& tag)
{
    std::vector<std::string> argv{VTL_VANTREL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return VtlTest::startChild(argv, home.home() + "/" + tag + ".out", home.home() + "/" + tag + ".err");
}

} // namespace

TEST(RemoteBounds, ARequestPastABoundOnItsWayIsRefusedAtOnce)
{
    const std::vector<BoundCase> cases = {
        // Requests whose reply a function awaits without a time-out wait until it comes: past their
        // bound, a new one is refused.
        {"requests awaiting a reply without a time-out", "maxRequestsWithoutTimeout = 2\n",
         "sendData('x', 'vtl:///test.nobody/default', 'id', function(r) {})\n"
         "sendData('x', 'vtl:///test.nobody/default', 'id', function(r) {})\n"
         "sendData('x', 'vtl:///test.nobody/default', 'id', function(r) {})\n"
         // What still awaits its answer would keep the script.
         "quit()\n",
         false, "true\ntrue\nfalse\n",
         "%S:3: sendData: requests awaiting a reply without a time-out past its limit of 2\n"},
        // A message longer than a coordinator reads is not sent to be dropped there unanswered.
        {"an eval longer than a message may be", "maxMessageSize = 65536\n",
         "s = 'x'; while (s.length < 70000) { s = s + s }; 'long'\n"
         "eval('\"' + s + '\"', 'vtl:///test.target/default', 60000)\n",
         true, nullptr, "for sibling test.target dropped: message size past its limit of 65536\n"},
    };
    for (const BoundCase& c : cases) {
        TempHome home;
        const std::string config = home.home() + "/c.ini";
        const std::string script = home.home() + "/s.vql";
        VtlTest::writeFile(config, std::string("[config]\n") + c.settings);
        VtlTest::writeFile(script, c.script);
        Child target;
        if (c.hasTarget) {
            target = startVantrel(home, {"-c", config, "-n", "test.target"}, "target");
            ASSERT_NE(target.pid, 0) << c.name;
            const std::string pidFile = home.home() + "/.local/share/net.vantrel/SessionData/test.target.pid";
            ASSERT_TRUE(VtlTest::repeatUntil([&] { return VtlTest::readFile(pidFile) == std::to_string(target.pid); },
                                             [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); },
                                             std::chrono::milliseconds(60000)))
                << c.name;
        }
        Child asker = startVantrel(home, {"-c", config, "-f", script}, "asker");
        ASSERT_NE(asker.pid, 0) << c.name;
        // Far below the request's own time: the refusal comes at once.
        const int status = VtlTest::waitForExit(asker, std::chrono::seconds(30));
        const std::string err = VtlTest::readFile(asker.errPath);
        EXPECT_EQ(status, 1) << c.name << "\n" << err;
        if (c.out) {
            EXPECT_EQ(VtlTest::readFile(asker.outPath), c.out) << c.name;
        }
        EXPECT_NE(err.find(replaced(c.errLine, "%S", script)), std::string::npos) << c.name << ":\n" << err;
        for (const char* noise : {"SANITY_CHECK", "VERIFY failed"}) {
            EXPECT_EQ(err.find(noise), std::string::npos) << c.name << ": " << err;
        }
        if (target.pid != 0) {
            ::kill(target.pid, SIGTERM);
            EXPECT_EQ(VtlTest::waitForExit(target, std::chrono::seconds(60)), 0) << c.name;
        }
    }
}

// An answer as deep as a peer's data may be (maxDataDepth) reaches the asker: its reply is read
// with the data's nesting bound, not a script's.
TEST(RemoteBounds, AnAnswerAsDeepAsDataMayBeArrives)
{
    TempHome home;
    Child target = startVantrel(home, {"-n", "test.target"}, "target");
    ASSERT_NE(target.pid, 0);
    const std::string pidFile = home.home() + "/.local/share/net.vantrel/SessionData/test.target.pid";
    ASSERT_TRUE(VtlTest::repeatUntil([&] { return VtlTest::readFile(pidFile) == std::to_string(target.pid); },
                                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); },
                                     std::chrono::milliseconds(60000)));
    const std::string script = home.home() + "/s.vql";
    // 250 arrays one in another: past a script's parse nesting (128), within the data's (256).
    VtlTest::writeFile(script, "(r = eval('a = 1; for (i = 0; i < 250; i++) { a = [a] }; a', "
                               "'vtl:///test.target/default', 30000)) == 0\n"
                               "d = 0\nwhile (typeof r == 'object') { r = r[0]; d++ }\nd\n");
    Child asker = startVantrel(home, {"-f", script}, "asker");
    ASSERT_NE(asker.pid, 0);
    EXPECT_EQ(VtlTest::waitForExit(asker, std::chrono::seconds(60)), 0) << VtlTest::readFile(asker.errPath);
    const std::string out = VtlTest::readFile(asker.outPath);
    EXPECT_EQ(out.rfind("false\n0\n", 0), 0u) << out;
    EXPECT_TRUE(out.ends_with("\n250\n")) << out;
    EXPECT_EQ(VtlTest::readFile(asker.errPath), "");
    ::kill(target.pid, SIGTERM);
    EXPECT_EQ(VtlTest::waitForExit(target, std::chrono::seconds(60)), 0);
}
