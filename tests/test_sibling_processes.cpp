// Coordinators in separate processes: this process runs a coordinator, the siblings are `Vantrel`
// processes that it (or its main coordinator) launches from the configuration, all in one
// temporary home.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MessagingSupport.h"
#include "SiblingSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlPipes.h"

using namespace Vtl;
using VtlTest::coordinator;
using VtlTest::LogCapture;
using VtlTest::RecorderService;
using VtlTest::TempHome;
using VtlTest::runEventLoopUntil;

namespace {

const std::string MAIN = "net.vantrel.coordinator.main";
const std::string REFLECTOR = "net.vantrel.coordinator.reflector";
const std::string PING_SERVICE = "net.vantrel.service.ping";

std::string vantrelFolder(const TempHome& home)
{
    return home.home() + "/.local/share/net.vantrel/";
}

std::string pipePath(const TempHome& home, const std::string& name)
{
    return vantrelFolder(home) + "NamedPipes/" + name;
}

std::string pidPath(const TempHome& home, const std::string& name)
{
    return vantrelFolder(home) + "SessionData/" + name + ".pid";
}

// The configuration section that launches a `Vantrel` process of that name.
std::string launchSection(const std::string& name)
{
    // A sanitized process on a loaded machine may take longer than the default second to make its
    // pipe: the proxy would launch it again.
    return "[config." + name + "]\nappPath=\"" + VTL_VANTREL_EXE + "\",\"-n\",\"" + name +
           "\"\nmaxWaitPipeReappearMicroseconds=30000000\n";
}

bool isAlive(ProcessId processId)
{
    return processId > 0 && (::kill(processId, 0) == 0 || errno != ESRCH);
}

std::shared_ptr<SiblingCoordinator> proxyOf(const std::string& name)
{
    return std::dynamic_pointer_cast<SiblingCoordinator>(SiblingCoordinator::factoryFromParentName(coordinator(), name));
}

// This process is a coordinator of the given name; the siblings it starts are ended when the test
// ends, whatever happened.
class SiblingProcessTest : public ::testing::Test {
protected:
    // By default this coordinator waits as long as its launched siblings for a pipe (see
    // launchSection).
    void start(const std::string& name, const std::string& config, const std::string& pipeWaitMicroseconds = "30000000")
    {
        std::filesystem::create_directories(vantrelFolder(home) + "SysConfig");
        VtlTest::writeFile(vantrelFolder(home) + "SysConfig/config.ini",
                           "[config." + name + "]\nmaxWaitPipeReappearMicroseconds=" + pipeWaitMicroseconds + "\n" + config);
        ASSERT_TRUE(InternalCoordinator::setName(name));
        ASSERT_TRUE(InternalCoordinator::init(0, nullptr)) << InternalCoordinator::getInitFailureReason();
        recorder = RecorderService::make("recorder");
        ASSERT_TRUE(recorder);
    }

    void TearDown() override
    {
        for (ProcessId processId : seen) {
            if (isAlive(processId)) {
                ::kill(processId, SIGKILL);
            }
        }
    }

    // The published id of a sibling once it has one (kept for the clean-up); 0 when none comes.
    ProcessId waitForPublishedId(const std::string& name)
    {
        ProcessId processId = 0;
        runEventLoopUntil([&] { return (processId = SiblingCoordinator::getPublishedProcessId(name)) != 0; });
        if (processId != 0) {
            seen.insert(processId);
        }
        return processId;
    }

    // Sends a ping to the coordinator's ping service and waits for its reply.
    bool pingRoundTrip(const std::string& name, const std::string& payload)
    {
        size_t before = recorder->count(OpCode::PING_REPLY);
        if (!recorder->send(name, PING_SERVICE, OpCode::PING, payload)) {
            return false;
        }
        return runEventLoopUntil([&] { return recorder->count(OpCode::PING_REPLY) > before; }) &&
               recorder->received.back().payload == payload;
    }

    // Asks the sibling to terminate and waits until its process, pipe and process-id file are gone.
    void terminateAndWait(const std::string& name, ProcessId processId)
    {
        ASSERT_TRUE(recorder->send(name, "", OpCode::TERMINATE, ""));
        EXPECT_TRUE(runEventLoopUntil([&] { return !isAlive(processId); })) << name;
        EXPECT_TRUE(runEventLoopUntil([&] {
            return !VtlTest::pathExists(pipePath(home, name)) && !VtlTest::pathExists(pidPath(home, name));
        })) << name;
    }

    TempHome home;
    std::shared_ptr<RecorderService> recorder;
    std::set<ProcessId> seen;
};

} // namespace

// The main coordinator launches the reflector for a ping, gets the reply, and ends it with a
// terminate message.
TEST_F(SiblingProcessTest, MainLaunchesTheReflectorPingsItAndTerminatesIt)
{
    start(MAIN, launchSection(REFLECTOR));
    ASSERT_TRUE(recorder->send(REFLECTOR, PING_SERVICE, OpCode::PING, "hello reflector"));
    ASSERT_TRUE(runEventLoopUntil([&] { return recorder->count(OpCode::PING_REPLY) == 1; }));
    EXPECT_EQ(recorder->received.back().payload, "hello reflector");
    EXPECT_NE(recorder->received.back().senderURL.find("vtl://"), std::string::npos);
    ProcessId reflector = waitForPublishedId(REFLECTOR);
    ASSERT_NE(reflector, 0);
    auto proxy = proxyOf(REFLECTOR);
    ASSERT_TRUE(proxy);
    EXPECT_TRUE(proxy->isRunning());
    EXPECT_TRUE(runEventLoopUntil([&] { return proxy->isIdle(); }));

    // The proxy's own ping reaches the reflector too.
    EXPECT_TRUE(proxy->ping());
    EXPECT_TRUE(runEventLoopUntil([&] { return proxy->isIdle(); }));

    ASSERT_TRUE(proxy->terminate());
    EXPECT_FALSE(proxy->hasQuit());
    EXPECT_TRUE(runEventLoopUntil([&] { return proxy->hasQuit(); }));
    EXPECT_TRUE(runEventLoopUntil([&] { return !isAlive(reflector); }));
    EXPECT_TRUE(runEventLoopUntil([&] {
        return !VtlTest::pathExists(pipePath(home, REFLECTOR)) && !VtlTest::pathExists(pidPath(home, REFLECTOR));
    }));
}

// A coordinator other than the main one sends through the main coordinator, which it launches; the
// main coordinator launches the reflector, and the reply comes back the same way.
TEST_F(SiblingProcessTest, OtherCoordinatorRoutesThroughTheMainCoordinator)
{
    start("net.vantrel.coordinator.client", launchSection(MAIN) + launchSection(REFLECTOR));
    EXPECT_TRUE(pingRoundTrip(REFLECTOR, "via main"));
    ProcessId main = waitForPublishedId(MAIN);
    ProcessId reflector = waitForPublishedId(REFLECTOR);
    ASSERT_NE(main, 0);
    ASSERT_NE(reflector, 0);
    // This process wrote to the main coordinator only.
    auto reflectorProxy = std::dynamic_pointer_cast<SiblingCoordinator>(SiblingCoordinator::getSiblingCoordinator(REFLECTOR));
    EXPECT_TRUE(!reflectorProxy || reflectorProxy->getSiblingState() == SiblingState::IDLE);
    EXPECT_TRUE(pingRoundTrip(MAIN, "to main"));
    terminateAndWait(REFLECTOR, reflector);
    terminateAndWait(MAIN, main);
}

// A main coordinator slower to start than this process's wait for its pipe is waited for while its
// process lives, not started again: a second start would race the first and could remove the
// process-id file it had just written, so that its answer never arrived. The launch command is a
// script that holds the start until the test lets it go, once the proxy has waited past several
// deadlines.
TEST_F(SiblingProcessTest, SlowStartingMainIsWaitedForNotStartedAgain)
{
    const std::string starts = home.home() + "/starts";
    const std::string go = home.home() + "/go";
    const std::string script = home.home() + "/slow-main";
    VtlTest::writeFile(script, "#!/bin/sh\necho $$ >> '" + starts + "'\nwhile [ ! -e '" + go +
                                   "' ]; do sleep 0.01; done\nexec '" + VTL_VANTREL_EXE + "' -n " + MAIN + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    const std::string client = "net.vantrel.coordinator.client";
    // This process waits 50 ms for a pipe before it would launch again.
    start(client, "[config." + MAIN + "]\nappPath=\"" + script + "\"\n", "50000");
    size_t before = recorder->count(OpCode::PING_REPLY);
    ASSERT_TRUE(recorder->send(MAIN, PING_SERVICE, OpCode::PING, "slow start"));
    auto proxy = proxyOf(MAIN);
    ASSERT_TRUE(proxy);
    // Past several deadlines, and the start has said it began (on a busy machine the shell that
    // says it may come after the deadlines).
    EXPECT_TRUE(runEventLoopUntil([&] {
        return proxy->getLaunchRetries() > SiblingCoordinator::MAX_LAUNCH_RETRIES && !VtlTest::readFile(starts).empty();
    }));
    std::istringstream started(VtlTest::readFile(starts));
    std::vector<std::string> startIds{std::istream_iterator<std::string>(started), std::istream_iterator<std::string>()};
    for (const std::string& id : startIds) {
        seen.insert(static_cast<ProcessId>(std::stol(id)));
    }
    EXPECT_EQ(startIds.size(), 1u) << "the main coordinator was started again while its first start went on";
    VtlTest::writeFile(go, "");
    EXPECT_TRUE(runEventLoopUntil([&] { return recorder->count(OpCode::PING_REPLY) > before; }))
        << "the message kept for the main coordinator reached it once it ran";
    ProcessId main = waitForPublishedId(MAIN);
    ASSERT_NE(main, 0);
    terminateAndWait(MAIN, main);
}

// Without a launch command the messages wait, then go once maxWaitMessageDropMicroseconds has
// passed.
TEST_F(SiblingProcessTest, SiblingWithoutLaunchCommandKeepsThenDropsItsMessages)
{
    start(MAIN, "[config]\nmaxWaitMessageDropMicroseconds=300000\n");
    const std::string nowhere = "net.vantrel.coordinator.nowhere";
    ASSERT_TRUE(recorder->send(nowhere, PING_SERVICE, OpCode::PING, "lost"));
    ASSERT_TRUE(runEventLoopUntil([&] {
        auto proxy = proxyOf(nowhere);
        return proxy && proxy->getSiblingState() == SiblingState::INACTIVE_KEEP_MESSAGES;
    }));
    auto proxy = proxyOf(nowhere);
    EXPECT_EQ(proxy->getMessageQueueSize(), 1u);
    EXPECT_FALSE(coordinator()->isIdle());
    EXPECT_TRUE(runEventLoopUntil([&] { return proxy->getSiblingState() == SiblingState::INACTIVE; }));
    EXPECT_EQ(proxy->getMessageQueueSize(), 0u);
    EXPECT_TRUE(runEventLoopUntil([&] { return coordinator()->isIdle(); }));
}

// A sibling killed while a large message is on its way: nothing hangs, nothing cut is delivered,
// and once it is launched again the messages go through.
TEST_F(SiblingProcessTest, SiblingKilledInTheMiddleOfALargeMessage)
{
    start(MAIN, launchSection(REFLECTOR));
    ASSERT_TRUE(pingRoundTrip(REFLECTOR, "warm up"));
    ProcessId first = waitForPublishedId(REFLECTOR);
    ASSERT_NE(first, 0);
    auto proxy = proxyOf(REFLECTOR);
    std::string large(4 * 1024 * 1024, 'L');
    for (size_t i = 0; i < large.size(); i += 4096) {
        large[i] = static_cast<char>('a' + (i / 4096) % 26);
    }
    ASSERT_TRUE(recorder->send(REFLECTOR, PING_SERVICE, OpCode::PING, large));
    ASSERT_TRUE(runEventLoopUntil([&] { return proxy->getSiblingState() == SiblingState::SENDING; }));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(runEventLoopUntil([&] { return !isAlive(first); }));

    // The next messages go through a new reflector.
    ASSERT_TRUE(recorder->send(REFLECTOR, PING_SERVICE, OpCode::PING, "after"));
    ASSERT_TRUE(runEventLoopUntil([&] {
        return !recorder->received.empty() && recorder->received.back().payload == "after";
    }));
    ProcessId second = waitForPublishedId(REFLECTOR);
    EXPECT_NE(second, first);
    // Every reply is one whole message that was sent; the large one at most once.
    size_t largeReplies = 0;
    for (const VtlTest::ReceivedMessage& reply : recorder->received) {
        EXPECT_EQ(reply.opCode, OpCode::PING_REPLY);
        EXPECT_TRUE(reply.payload == "warm up" || reply.payload == "after" || reply.payload == large)
            << reply.payload.size() << " bytes";
        largeReplies += reply.payload == large ? 1 : 0;
    }
    EXPECT_LE(largeReplies, 1u);
    EXPECT_TRUE(pingRoundTrip(REFLECTOR, "and more"));
    terminateAndWait(REFLECTOR, second);
}

// Three coordinators: this one and two reflectors; 1,000 pings to each and 1,000 replies back from
// each, every one once and in the order sent.
TEST_F(SiblingProcessTest, ThousandMessagesEachWayBetweenThreeCoordinators)
{
    const std::string a = "net.vantrel.coordinator.reflector.a";
    const std::string b = "net.vantrel.coordinator.reflector.b";
    start(MAIN, launchSection(a) + launchSection(b));
    const int count = 1000;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(recorder->send(a, PING_SERVICE, OpCode::PING, "a" + std::to_string(i)));
        ASSERT_TRUE(recorder->send(b, PING_SERVICE, OpCode::PING, "b" + std::to_string(i)));
    }
    ASSERT_TRUE(runEventLoopUntil([&] { return recorder->received.size() >= 2 * count; },
                                  std::chrono::milliseconds(240000)))
        << recorder->received.size();
    // Late duplicates would show up now.
    runEventLoopUntil([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(recorder->received.size(), static_cast<size_t>(2 * count));
    int nextA = 0;
    int nextB = 0;
    for (const VtlTest::ReceivedMessage& reply : recorder->received) {
        ASSERT_EQ(reply.opCode, OpCode::PING_REPLY);
        if (reply.payload[0] == 'a') {
            ASSERT_EQ(reply.payload, "a" + std::to_string(nextA++));
        } else {
            ASSERT_EQ(reply.payload, "b" + std::to_string(nextB++));
        }
    }
    EXPECT_EQ(nextA, count);
    EXPECT_EQ(nextB, count);
    terminateAndWait(a, waitForPublishedId(a));
    terminateAndWait(b, waitForPublishedId(b));
}

// A coordinator name from a message becomes a path only when it is a single file name: a message
// for "../x" is dropped with a warning, and nothing outside the pipe and session folders changes.
TEST_F(SiblingProcessTest, MessageForCoordinatorDotDotXTouchesNothingOutside)
{
    start(MAIN, launchSection(REFLECTOR));
    ASSERT_TRUE(pingRoundTrip(REFLECTOR, "before"));
    ProcessId reflector = waitForPublishedId(REFLECTOR);
    auto snapshot = [&] {
        std::set<std::string> entries;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.home())) {
            const std::string path = entry.path().string();
            if (path.find("/NamedPipes/") == std::string::npos && path.find("/SessionData/") == std::string::npos &&
                path.find("/Logs/") == std::string::npos) {
                entries.insert(path);
            }
        }
        return entries;
    };
    const std::string outside = vantrelFolder(home) + "x";
    VtlTest::writeFile(outside + ".pid", std::to_string(reflector));
    auto before = snapshot();
    LogCapture capture(2);
    ASSERT_TRUE(recorder->send("../x", PING_SERVICE, OpCode::PING, "escape"));
    ASSERT_TRUE(recorder->send("../../../x", "", OpCode::TERMINATE, ""));
    ASSERT_TRUE(pingRoundTrip(REFLECTOR, "after"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(VtlTest::readFile(outside + ".pid"), std::to_string(reflector));
    EXPECT_FALSE(VtlTest::pathExists(outside));
    EXPECT_TRUE(capture.contains("../x"));
    EXPECT_EQ(recorder->count(OpCode::PING_REPLY), 2u);
    terminateAndWait(REFLECTOR, reflector);
}
