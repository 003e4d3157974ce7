// Sibling coordinator proxies inside one process: names, the registry, discovery, launching and
// the send machine's timers (with the coordinator's clock in the test's hand).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <string>

#include "MessagingSupport.h"
#include "SiblingSupport.h"
#include "TaskProbe.h"
#include "TestSupport.h"
#include "VtlAddress/VtlLocalUnresolvedAddress.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlSiblingCoordinator.h"
#include "VtlData/VtlData_abstract.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlMessage/VtlMessage.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlPipes.h"

using namespace Vtl;
using VtlTest::coordinator;
using VtlTest::LogCapture;
using VtlTest::TempHome;

namespace {

const std::string MAIN = "net.vantrel.coordinator.main";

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

bool isFifo(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

void makeFifo(const std::string& path)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Another process that lives for the whole test: the one that runs the tests.
ProcessId otherLiveProcessId()
{
    return ::getppid();
}

std::shared_ptr<SiblingCoordinator> proxyOf(const std::string& name)
{
    return std::dynamic_pointer_cast<SiblingCoordinator>(SiblingCoordinator::factoryFromParentName(coordinator(), name));
}

// The coordinator's clock, moved by the test.
Task::TimePoint gNow = Task::TimePoint(std::chrono::seconds(1000));
Task::TimePoint fakeNow() { return gNow; }
void advanceMicroseconds(OMInt microseconds) { gNow += std::chrono::microseconds(microseconds); }

// Whole coordinator cycles, each of which steps every proxy once (a loaded machine may need more
// than one scheduler pass for a cycle).
void runPasses(int count)
{
    const int64_t target = InternalCoordinator::fTimesliceYieldingLoopEndCounter + count;
    const bool isDone = VtlTest::repeatUntil(
        [&] { return InternalCoordinator::fTimesliceYieldingLoopEndCounter >= target; },
        [] {
            OMInt available = InternalCoordinator::getInternalCoordinatorTimesliceMicroseconds();
            Task::runActiveTasks(available);
        });
    if (! isDone) {
        ADD_FAILURE() << "the coordinator did not finish " << count << " cycles in time";
    }
}

// A coordinator started in a temporary home with the given system configuration.
class SiblingTest : public ::testing::Test {
protected:
    void start(const std::string& name, const std::string& config = "")
    {
        std::filesystem::create_directories(vantrelFolder(home) + "SysConfig");
        VtlTest::writeFile(vantrelFolder(home) + "SysConfig/config.ini", config);
        ASSERT_TRUE(InternalCoordinator::setName(name));
        ASSERT_TRUE(InternalCoordinator::init(0, nullptr)) << InternalCoordinator::getInitFailureReason();
        // The scans run whenever a test calls them.
        SiblingCoordinator::resetScanTimes();
    }

    // A message from the coordinator to a coordinator's ping service.
    IObjectPtr messageTo(const std::string& coordinatorName, OpCode opCode)
    {
        IObjectPtr receiver = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(coordinatorName, "net.vantrel.service.ping");
        return Message::factoryFromSenderDestinationAddressOpCodePayloadStr(coordinator(), receiver, opCode, "payload");
    }

    // A sibling that runs (another live process, its process-id file held as a living
    // coordinator holds it) with its pipe, which this process reads without blocking; the
    // reading end.
    int siblingPipeReader(const std::string& name)
    {
        makeFifo(pipePath(home, name));
        holdPidFile(name);
        return ::open(pipePath(home, name).c_str(), O_RDONLY | O_NONBLOCK);
    }

    // The name's process-id file as a living coordinator keeps it, for the rest of the test.
    void holdPidFile(const std::string& name)
    {
        heldPidFiles.push_back(std::make_unique<VtlTest::HeldPidFile>(pidPath(home, name), otherLiveProcessId()));
        ASSERT_TRUE(heldPidFiles.back()->isHeld()) << name;
    }
    TempHome home;
    std::vector<std::unique_ptr<VtlTest::HeldPidFile>> heldPidFiles;
};

} // namespace

TEST(SiblingNames, OnlySingleFileNamesOfIdentifierCharactersAreValid)
{
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"net.vantrel.coordinator.reflector", true},
        {"a_b$c.d9", true},
        {std::string(200, 'n'), true},
        {std::string(201, 'n'), false},
        {".hidden", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"net vantrel", false},
        {"9lives", false},
        {"tab\there", false},
        {std::string("nul\0x", 5), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SiblingCoordinator::isValidSiblingName(c.name), c.valid) << c.name;
    }
    LogCapture capture(1);
    EXPECT_FALSE(SiblingCoordinator::isValidSiblingName(""));
    EXPECT_TRUE(capture.contains("VERIFY failed: '! siblingName.empty()' evaluates to false"));
}

TEST_F(SiblingTest, OneProxyPerNameAttachedToTheCoordinatorAndForgottenWhenItGoes)
{
    start(MAIN);
    auto first = proxyOf("net.vantrel.coordinator.alpha");
    ASSERT_TRUE(first);
    EXPECT_EQ(proxyOf("net.vantrel.coordinator.alpha"), first);
    EXPECT_EQ(first->getParentObj(), coordinator());
    EXPECT_EQ(first->getName(), "net.vantrel.coordinator.alpha");
    EXPECT_EQ(first->getServiceName(), "net.vantrel.service.sibling");
    EXPECT_EQ(first->typeName(), "SiblingCoordinator");
    EXPECT_EQ(first->getNamedPipePath(), pipePath(home, "net.vantrel.coordinator.alpha"));
    EXPECT_TRUE(first->hasQuit());
    EXPECT_TRUE(first->isIdle());
    EXPECT_EQ(first->getSiblingState(), SiblingState::IDLE);
    // Start-up registered the by-name factory.
    EXPECT_TRUE(Object::getByNameFactory("SiblingCoordinator").getWrappedFactory());

    {
        LogCapture capture(1);
        EXPECT_FALSE(SiblingCoordinator::factoryFromParentName(first, "net.vantrel.coordinator.beta"));
        EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'parentObj == internalCoordinator' evaluates to false"));
    }

    // Gone from the tree, gone from the registry: the lookup scans and finds nothing.
    first->detachFromParent();
    first.reset();
    LogCapture capture(3);
    EXPECT_FALSE(SiblingCoordinator::getSiblingCoordinator("net.vantrel.coordinator.alpha"));
    EXPECT_TRUE(capture.contains("scanning for siblings"));
    EXPECT_TRUE(capture.contains("cannot find sibling net.vantrel.coordinator.alpha"));
}

TEST_F(SiblingTest, NamesThatAreNoFileNamesMakeNoProxyAndTouchNoFile)
{
    start(MAIN);
    // A file outside the session folder that a name with ".." would reach.
    const std::string outside = vantrelFolder(home) + "x.pid";
    VtlTest::writeFile(outside, std::to_string(otherLiveProcessId()));
    LogCapture capture(2);
    for (const char* name : {"../x", "a/b", ".hidden", "with blank"}) {
        EXPECT_FALSE(SiblingCoordinator::factoryFromParentName(coordinator(), name)) << name;
        EXPECT_FALSE(SiblingCoordinator::registerSibling(name)) << name;
        EXPECT_EQ(SiblingCoordinator::getPublishedProcessId(name), 0) << name;
    }
    EXPECT_TRUE(capture.contains("refusing sibling coordinator name ../x"));
    EXPECT_TRUE(VtlTest::pathExists(outside));
    EXPECT_FALSE(SiblingCoordinator::isRunning("../x"));
    EXPECT_TRUE(VtlTest::pathExists(outside));
}

TEST_F(SiblingTest, PublishedProcessIdIsThatOfALiveProcessAndAStaleFileGoes)
{
    start(MAIN);
    const std::string live = "net.vantrel.coordinator.live";
    const std::string stale = "net.vantrel.coordinator.stale";
    holdPidFile(live);
    // Rewritten in place (the lock stays with the file): blanks around the number are read past.
    VtlTest::writeFile(pidPath(home, live), " " + std::to_string(otherLiveProcessId()) + "\n");
    VtlTest::writeFile(pidPath(home, stale), std::to_string(VtlTest::endedProcessId()));
    EXPECT_EQ(SiblingCoordinator::getPublishedProcessId(live), otherLiveProcessId());
    EXPECT_EQ(SiblingCoordinator::getPublishedProcessId(stale), 0);
    EXPECT_FALSE(VtlTest::pathExists(pidPath(home, stale)));
    EXPECT_EQ(SiblingCoordinator::getPublishedProcessId("net.vantrel.coordinator.none"), 0);
    EXPECT_TRUE(SiblingCoordinator::isRunning(live));
    EXPECT_TRUE(SiblingCoordinator::isRunning(MAIN)) << "its own name";
    EXPECT_FALSE(SiblingCoordinator::isRunning(stale));
    EXPECT_FALSE(SiblingCoordinator::hasQuit(MAIN));
    EXPECT_TRUE(SiblingCoordinator::hasQuit("net.vantrel.coordinator.unknown"));
}

// The main coordinator makes a proxy for every pipe in its folder. It removes the pipes of names it
// refuses and stale pipes, but never the pipe of a live process, which may hold messages already.
TEST_F(SiblingTest, PipeFolderScanKeepsThePipesOfLiveProcesses)
{
    start(MAIN);
    const std::string live = "net.vantrel.coordinator.live";
    const std::string stale = "net.vantrel.coordinator.stale";
    makeFifo(pipePath(home, live));
    makeFifo(pipePath(home, stale));
    makeFifo(pipePath(home, ".hidden"));
    makeFifo(pipePath(home, "with blank"));
    makeFifo(pipePath(home, ".liveHidden"));
    VtlTest::writeFile(pipePath(home, "plain file"), "not a pipe");
    holdPidFile(live);
    holdPidFile(".liveHidden");
    VtlTest::writeFile(pidPath(home, stale), std::to_string(VtlTest::endedProcessId()));

    LogCapture capture(2);
    EXPECT_TRUE(SiblingCoordinator::scanForNamedPipeSiblings());
    EXPECT_TRUE(std::dynamic_pointer_cast<SiblingCoordinator>(SiblingCoordinator::getSiblingCoordinator(live)));
    EXPECT_TRUE(std::dynamic_pointer_cast<SiblingCoordinator>(SiblingCoordinator::getSiblingCoordinator(stale)));
    EXPECT_TRUE(isFifo(pipePath(home, live)));
    EXPECT_FALSE(VtlTest::pathExists(pipePath(home, stale)));
    EXPECT_FALSE(VtlTest::pathExists(pipePath(home, ".hidden")));
    EXPECT_FALSE(VtlTest::pathExists(pipePath(home, "with blank")));
    EXPECT_TRUE(isFifo(pipePath(home, ".liveHidden")));
    EXPECT_TRUE(VtlTest::pathExists(pipePath(home, "plain file")));
    EXPECT_TRUE(capture.contains("failed to register sibling .hidden"));
    EXPECT_TRUE(capture.contains("failed to register sibling with blank"));

    // The next scan waits for its interval.
    makeFifo(pipePath(home, ".late"));
    EXPECT_TRUE(SiblingCoordinator::scanForNamedPipeSiblings());
    EXPECT_TRUE(isFifo(pipePath(home, ".late")));
}

TEST_F(SiblingTest, ConfigurationScanRegistersTheConfiguredSiblingsInTheMainCoordinator)
{
    start(MAIN, "[config.net.vantrel.coordinator.a]\nlocalVQLPort=1\n"
                "[config.net.vantrel.coordinator.b]\ndisabled=1\n"
                "[config.net.vantrel.coordinator.main]\nlocalVQLPort=2\n");
    EXPECT_TRUE(SiblingCoordinator::scanForConfigSiblings());
    EXPECT_TRUE(SiblingCoordinator::getSiblingCoordinator("net.vantrel.coordinator.a"));
    EXPECT_FALSE(SiblingCoordinator::getSiblingCoordinator("net.vantrel.coordinator.b"));
}

TEST_F(SiblingTest, AnyOtherCoordinatorKeepsAProxyOfTheMainCoordinator)
{
    start("net.vantrel.coordinator.other", "[config.net.vantrel.coordinator.a]\nlocalVQLPort=1\n");
    // The first look-up of an unknown name scans.
    EXPECT_FALSE(SiblingCoordinator::getSiblingCoordinator("net.vantrel.coordinator.a"));
    EXPECT_TRUE(SiblingCoordinator::getSiblingCoordinator(MAIN));
}

// A launch that gives no process is a refusal.
TEST_F(SiblingTest, LaunchIsAcceptedOnlyWhenAProcessWasStarted)
{
    start(MAIN, "[config.net.vantrel.coordinator.missing]\nappPath=\"/nonexistent/program\",\"-n\",\"x\"\n"
                "[config.net.vantrel.coordinator.quick]\nappPath=\"/bin/true\"\n");
    auto none = proxyOf("net.vantrel.coordinator.none");
    auto missing = proxyOf("net.vantrel.coordinator.missing");
    auto quick = proxyOf("net.vantrel.coordinator.quick");
    LogCapture capture(3);
    EXPECT_FALSE(none->launchIfNotRunning());
    EXPECT_TRUE(capture.contains("Cannot launch - no launchArgs: net.vantrel.coordinator.none"));
    EXPECT_FALSE(missing->launchIfNotRunning());
    EXPECT_TRUE(capture.contains("does not exist: processPath = /nonexistent/program"));
    EXPECT_FALSE(missing->isLaunching());
    EXPECT_TRUE(quick->launchIfNotRunning());
    EXPECT_TRUE(quick->isLaunching());
    // Until its process id is published it counts as launching, and is not launched again.
    capture.clear();
    EXPECT_TRUE(quick->launchIfNotRunning());
    EXPECT_TRUE(capture.contains("already running or launching"));
    EXPECT_FALSE(quick->isRunning());
}

TEST_F(SiblingTest, OnlyTheMainCoordinatorIsLaunchedByAnotherCoordinator)
{
    start("net.vantrel.coordinator.other", "[config.net.vantrel.coordinator.main]\nappPath=\"/bin/true\"\n"
                                           "[config.net.vantrel.coordinator.c]\nappPath=\"/bin/true\"\n");
    auto main = proxyOf(MAIN);
    auto c = proxyOf("net.vantrel.coordinator.c");
    LogCapture capture(3);
    EXPECT_TRUE(c->launchIfNotRunning());
    EXPECT_TRUE(capture.contains("We're not main coordinator, so cannot launch: net.vantrel.coordinator.c"));
    EXPECT_FALSE(c->isLaunching());
    EXPECT_TRUE(main->launchIfNotRunning());
    EXPECT_TRUE(main->isLaunching());
}

TEST_F(SiblingTest, RunningAndQuitFollowTheSiblingsProcess)
{
    start(MAIN);
    const std::string name = "net.vantrel.coordinator.watched";
    // The child publishes its id as a coordinator does: its file's lock goes when it ends.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        VtlTest::HeldPidFile held(pidPath(home, name), ::getpid());
        const char isHeld = held.isHeld() ? 1 : 0;
        if (::write(ready[1], &isHeld, 1) == 1) {
            ::pause();
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char isHeld = 0;
    const bool isReported = ::read(ready[0], &isHeld, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(isReported && isHeld == 1);
    auto proxy = proxyOf(name);
    EXPECT_TRUE(proxy->hasQuit()) << "never asked to run";
    EXPECT_TRUE(proxy->isRunning());
    EXPECT_TRUE(proxy->terminate());
    EXPECT_EQ(coordinator()->getMessageQueue().size(), 1u);
    EXPECT_FALSE(proxy->hasQuit());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Where the system reaps the children, that wait can end while the ended child still holds its
    // id (a signal still finds it) for a moment.
    ASSERT_TRUE(VtlTest::repeatUntil([&] { return ::kill(child, 0) != 0; }, [] { ::usleep(1000); }));
    EXPECT_TRUE(proxy->hasQuit());
    EXPECT_FALSE(proxy->isRunning());
    // Nothing runs: terminate sends nothing.
    EXPECT_TRUE(proxy->terminate());
    EXPECT_EQ(coordinator()->getMessageQueue().size(), 1u);
}

TEST_F(SiblingTest, PingIsQueuedOnTheCoordinatorForTheSiblingsPingService)
{
    start(MAIN);
    auto proxy = proxyOf("net.vantrel.coordinator.target");
    ASSERT_TRUE(proxy->ping());
    ASSERT_EQ(coordinator()->getMessageQueue().size(), 1u);
    auto message = std::dynamic_pointer_cast<const IMessage>(coordinator()->getMessageQueue()[0]);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->getOpCode(), OpCode::PING);
    auto receiver = std::dynamic_pointer_cast<const IAddress>(message->getReceiverAddressObj());
    ASSERT_TRUE(receiver);
    EXPECT_NE(receiver->getAsURL().find("net.vantrel.coordinator.target"), std::string::npos) << receiver->getAsURL();
    EXPECT_NE(receiver->getAsURL().find("net.vantrel.service.ping"), std::string::npos) << receiver->getAsURL();
}

// A sibling that cannot be launched keeps its messages for maxWaitMessageDropMicroseconds, then
// drops them.
TEST_F(SiblingTest, UnlaunchableSiblingKeepsItsMessagesThenDropsThem)
{
    start(MAIN, "[config]\nmaxWaitMessageDropMicroseconds=2000000\n");
    InternalCoordinator::setMonotonicClock(fakeNow);
    auto proxy = proxyOf("net.vantrel.coordinator.nowhere");
    ASSERT_TRUE(proxy->relayOutgoingMessage(messageTo("net.vantrel.coordinator.nowhere", OpCode::PING)));
    ASSERT_TRUE(proxy->relayOutgoingMessage(messageTo("net.vantrel.coordinator.nowhere", OpCode::LOG_NOTE)));
    EXPECT_FALSE(proxy->isIdle());
    runPasses(3);
    EXPECT_EQ(proxy->getSiblingState(), SiblingState::INACTIVE_KEEP_MESSAGES);
    EXPECT_EQ(proxy->getMessageQueueSize(), 2u);
    EXPECT_FALSE(coordinator()->isIdle());
    advanceMicroseconds(1000000);
    runPasses(3);
    EXPECT_EQ(proxy->getMessageQueueSize(), 2u);
    advanceMicroseconds(1500000);
    LogCapture capture(3);
    runPasses(2);
    EXPECT_EQ(proxy->getSiblingState(), SiblingState::INACTIVE);
    EXPECT_EQ(proxy->getMessageQueueSize(), 0u);
    EXPECT_TRUE(proxy->isIdle());
    EXPECT_TRUE(capture.contains("inactive for a long time. Switch from SiblingState::INACTIVE_KEEP_MESSAGES to "
                                 "SiblingState::INACTIVE"));
    // While INACTIVE, new messages are dropped at the next step.
    ASSERT_TRUE(proxy->relayOutgoingMessage(messageTo("net.vantrel.coordinator.nowhere", OpCode::PING)));
    runPasses(2);
    EXPECT_EQ(proxy->getMessageQueueSize(), 0u);
    InternalCoordinator::setMonotonicClock(nullptr);
}

// A sibling that never makes its pipe: a log message causes one launch and is then erased; a ping
// causes launches up to the limit, then waits as INACTIVE_KEEP_MESSAGES.
TEST_F(SiblingTest, LaunchWindowsEraseWhatNeedsNoLaunchAndEndAfterTheLimit)
{
    start(MAIN, "[config.net.vantrel.coordinator.silent]\nappPath=\"/bin/true\"\n");
    InternalCoordinator::setMonotonicClock(fakeNow);
    auto proxy = proxyOf("net.vantrel.coordinator.silent");
    ASSERT_TRUE(proxy->relayOutgoingMessage(messageTo("net.vantrel.coordinator.silent", OpCode::LOG_TRACE)));
    runPasses(2);
    EXPECT_EQ(proxy->getSiblingState(), SiblingState::LAUNCHED);
    EXPECT_EQ(proxy->getLaunchRetries(), 1);
    advanceMicroseconds(InternalCoordinator::getMaxWaitPipeReappearMicroseconds() + 1);
    runPasses(2);
    EXPECT_EQ(proxy->getSiblingState(), SiblingState::IDLE);
    EXPECT_EQ(proxy->getMessageQueueSize(), 0u);
    EXPECT_EQ(proxy->getLaunchRetries(), 1);

    ASSERT_TRUE(proxy->relayOutgoingMessage(messageTo("net.vantrel.coordinator.silent", OpCode::PING)));
    runPasses(2);
    for (int window = 0; window < 6 && proxy->getSiblingState() == SiblingState::LAUNCHED; ++window) {
        advanceMicroseconds(InternalCoordinator::getMaxWaitPipeReappearMicroseconds() + 1);
        runPasses(2);
    }
    EXPECT_EQ(proxy->getSiblingState(), SiblingState::INACTIVE_KEEP_MESSAGES);
    EXPECT_EQ(proxy->getLaunchRetries(), 4);
    EXPECT_EQ(proxy->getMessageQueueSize(), 1u);
    InternalCoordinator::setMonotonicClock(nullptr);
}

// A terminate still waiting for a sibling that has ended (it quit on the terminate before its pipe
// reported the message taken) is erased: the sibling is not launched to be terminated once more.
// Any other message launches it, as above.
TEST_F(SiblingTest, ATerminateForAnEndedSiblingLaunchesNothing)
{
    start(MAIN, "[config.net.vantrel.coordinator.ended]\nappPath=\"/bin/true\"\n");
    InternalCoordinator::setMonotonicClock(fakeNow);
    auto proxy = proxyOf("net.vantrel.coordinator.ended");
    ASSERT_TRUE(proxy->relayOutgoingMessage(messageTo("net.vantrel.coordinator.ended", OpCode::TERMINATE)));
    runPasses(2);
    EXPECT_EQ(proxy->getSiblingState(), SiblingState::IDLE);
    EXPECT_EQ(proxy->getMessageQueueSize(), 0u);
    EXPECT_EQ(proxy->getLaunchRetries(), 0);
    EXPECT_FALSE(proxy->isLaunching());
    ASSERT_TRUE(proxy->relayOutgoingMessage(messageTo("net.vantrel.coordinator.ended", OpCode::LOG_TRACE)));
    runPasses(2);
    EXPECT_EQ(proxy->getSiblingState(), SiblingState::LAUNCHED);
    EXPECT_EQ(proxy->getLaunchRetries(), 1);
    InternalCoordinator::setMonotonicClock(nullptr);
}

// Outside the main coordinator a sibling is left to the main coordinator to launch: the proxy waits
// for its pipe, then keeps its messages.
TEST_F(SiblingTest, OtherCoordinatorWaitsForTheSiblingsPipeWithoutLaunching)
{
    start("net.vantrel.coordinator.other");
    InternalCoordinator::setMonotonicClock(fakeNow);
    auto proxy = proxyOf("net.vantrel.coordinator.c");
    ASSERT_TRUE(proxy->relayOutgoingMessage(messageTo("net.vantrel.coordinator.c", OpCode::PING)));
    runPasses(2);
    EXPECT_EQ(proxy->getSiblingState(), SiblingState::LAUNCHED);
    advanceMicroseconds(InternalCoordinator::getMaxWaitPipeReappearMicroseconds() + 1);
    runPasses(2);
    EXPECT_EQ(proxy->getSiblingState(), SiblingState::INACTIVE_KEEP_MESSAGES);
    EXPECT_EQ(proxy->getMessageQueueSize(), 1u);
    InternalCoordinator::setMonotonicClock(nullptr);
}

namespace {

// The complete strings in the packets one writer put into a FIFO, reassembled as the reader does:
// a packet 0 starts a string afresh (dropping an unfinished one), the others continue it.
std::vector<std::string> reassemble(const std::string& bytes)
{
    std::vector<std::string> strings;
    std::string partial;
    uint64_t total = 0;
    bool isOpen = false;
    size_t pos = 0;
    while (pos + 24 <= bytes.size()) {
        uint64_t packetNumber = 0;
        uint16_t payloadSize = 0;
        std::memcpy(&packetNumber, bytes.data() + pos + 8, 8);
        std::memcpy(&payloadSize, bytes.data() + pos + 20, 2);
        const char* payload = bytes.data() + pos + 24;
        pos += 24 + payloadSize;
        if (pos > bytes.size()) {
            break;
        }
        if (packetNumber == 0) {
            std::memcpy(&total, payload, 8);
            partial.assign(payload + 8, payloadSize - 8);
            isOpen = true;
        } else if (isOpen) {
            partial.append(payload, payloadSize);
        }
        if (isOpen && partial.size() == total) {
            strings.push_back(partial);
            isOpen = false;
        }
    }
    return strings;
}

// Appends what the FIFO holds now to the bytes.
void drainInto(int reader, std::string& bytes)
{
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof(buffer))) > 0) {
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

} // namespace

// A live reader that stops draining for longer than killStalledPipeMicroseconds: the message stays
// at the head and is sent again; the reader drops the string that was cut, so it arrives once.
TEST_F(SiblingTest, SlowReaderGetsTheMessageAgainAndWhole)
{
    start(MAIN, "[config]\nkillStalledPipeMicroseconds=200000\n");
    const std::string name = "net.vantrel.coordinator.slow";
    int reader = siblingPipeReader(name);
    ASSERT_GE(reader, 0);
    auto proxy = proxyOf(name);
    IObjectPtr receiver = LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(name, "net.vantrel.service.ping");
    IObjectPtr message = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
        coordinator(), receiver, OpCode::PING, std::string(256 * 1024, 's'));
    ASSERT_TRUE(proxy->relayOutgoingMessage(message));
    const std::string expected = Utils::escapeIPC(Data_abstract::serializeToStr(message)) + "\n";

    // The pipe fills up and stalls until the writer gives it up: the message stays.
    ASSERT_TRUE(VtlTest::runEventLoopUntil([&] { return proxy->getSendRetries() == 1; }));
    EXPECT_EQ(proxy->getMessageQueueSize(), 1u);

    // The reader drains again: the message goes through the second time.
    std::string bytes;
    ASSERT_TRUE(VtlTest::runEventLoopUntil([&] {
        drainInto(reader, bytes);
        return proxy->getMessageQueueSize() == 0 && proxy->isIdle();
    }));
    drainInto(reader, bytes);
    ::close(reader);
    std::vector<std::string> strings = reassemble(bytes);
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0], expected);
    EXPECT_GT(bytes.size(), expected.size()) << "the first attempt was cut";
}

// A message the pipe took whole is sent, also when the pipe is given up before the proxy looks at
// it again (the writer drops the pipe of a reader whose process has ended): it is neither counted
// as a failed attempt nor written a second time.
TEST_F(SiblingTest, AMessageThePipeTookIsSentWhateverBecomesOfThePipe)
{
    start(MAIN);
    const std::string name = "net.vantrel.coordinator.took";
    int reader = siblingPipeReader(name);
    ASSERT_GE(reader, 0);
    auto proxy = proxyOf(name);
    IObjectPtr message = messageTo(name, OpCode::PING);
    ASSERT_TRUE(proxy->relayOutgoingMessage(message));
    // Asked at the start of every pass: the proxy has written the message and not yet looked again.
    ASSERT_TRUE(coordinator()->runEventLoop(60000000, [&] { return proxy->getSiblingState() == SiblingState::SENDING; }));
    WritePipePtr writePipe = WritePipe::getPipe(pipePath(home, name));
    ASSERT_TRUE(writePipe);
    EXPECT_TRUE(writePipe->getIsBufferEmpty()) << "the pipe took the message at once";
    ASSERT_TRUE(writePipe->closeForced());

    std::string bytes;
    ASSERT_TRUE(VtlTest::runEventLoopUntil([&] {
        drainInto(reader, bytes);
        return proxy->getSiblingState() != SiblingState::SENDING;
    }));
    EXPECT_EQ(proxy->getMessageQueueSize(), 0u);
    EXPECT_EQ(proxy->getSendRetries(), 0);
    EXPECT_TRUE(proxy->isIdle());
    // A few more cycles: nothing is written again.
    runPasses(3);
    drainInto(reader, bytes);
    ::close(reader);
    std::vector<std::string> strings = reassemble(bytes);
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0], Utils::escapeIPC(Data_abstract::serializeToStr(message)) + "\n");
}

// Every coordinator name a message goes to (a reply to any sender a peer names) makes a proxy: only
// the configured number stay, the least recently used go first, an idle one before one whose
// messages wait, and the name index of the coordinator's children follows them.
TEST_F(SiblingTest, LearntSiblingsAreBoundedAndTheLeastRecentlyUsedGo)
{
    start(MAIN, "[config]\nmaxLearntSiblings=8\n");
    InternalCoordinator::setMonotonicClock(fakeNow);
    auto countProxies = [] {
        size_t count = 0;
        for (const ConstIObjectPtr& child : coordinator()->getChildren()) {
            count += std::dynamic_pointer_cast<const SiblingCoordinator>(child) ? 1 : 0;
        }
        return count;
    };
    const std::string kept = "net.vantrel.coordinator.kept";
    const std::string busy = "net.vantrel.coordinator.busy";
    auto busyProxy = proxyOf(busy);
    ASSERT_TRUE(busyProxy->relayOutgoingMessage(messageTo(busy, OpCode::LOG_NOTE)));
    std::weak_ptr<SiblingCoordinator> weakBusy = busyProxy;
    busyProxy.reset();
    for (int i = 0; i < 200; ++i) {
        // The kept name is used again between the others; the rest each once.
        ASSERT_TRUE(proxyOf(kept));
        ASSERT_TRUE(proxyOf("net.vantrel.peer" + std::to_string(i)));
        ASSERT_LE(countProxies(), 8u) << i;
    }
    StringList recent = SiblingCoordinator::getRecentSiblingNames();
    EXPECT_EQ(recent.size(), 8u);
    EXPECT_NE(std::find(recent.begin(), recent.end(), kept), recent.end());
    EXPECT_NE(std::find(recent.begin(), recent.end(), "net.vantrel.peer199"), recent.end());
    EXPECT_EQ(std::find(recent.begin(), recent.end(), "net.vantrel.peer0"), recent.end());
    EXPECT_FALSE(weakBusy.expired()) << "a proxy with a message waiting stays while idle ones can go";
    // Forgotten proxies are gone from the registry and the tree, and lookups by name still agree.
    for (const std::string& name : recent) {
        auto proxy = std::dynamic_pointer_cast<SiblingCoordinator>(SiblingCoordinator::getSiblingCoordinator(name));
        ASSERT_TRUE(proxy) << name;
        EXPECT_EQ(coordinator()->getChildByNameIndex(name, 0).get(), proxy.get()) << name;
    }
    EXPECT_FALSE(coordinator()->getChildByNameIndex("net.vantrel.peer0", 0));
    // Messages routed to ever new names (replies to the senders peers name) stay within the bound
    // too; past it, the oldest waiting messages go with their proxy, said once per proxy.
    LogCapture capture(2);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(coordinator()->queueMessage(messageTo("net.vantrel.routed" + std::to_string(i), OpCode::LOG_NOTE)));
        runPasses(1);
        ASSERT_LE(countProxies(), 8u) << i;
    }
    EXPECT_TRUE(capture.contains("learnt sibling coordinators past its limit of 8: forgetting sibling "
                                 "net.vantrel.routed0 drops 1 messages"));
    EXPECT_FALSE(capture.contains("destroying unregistered SiblingCoordinator"));
    InternalCoordinator::setMonotonicClock(nullptr);
}
