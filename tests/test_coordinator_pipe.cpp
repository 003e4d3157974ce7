// The coordinator's own pipe over the real transport: texts that another process writes into it
// are received and routed, a broken stream costs only the pipe, and destroying the pipe closes it
// through the registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlUtils/VtlPipes.h"

using namespace Vtl;
using VtlTest::coordinator;
using VtlTest::TempHome;

namespace {

// Every case runs in a process of its own, with its own folders.
const TempHome gHome;

const std::string MAIN = "net.vantrel.coordinator.main";
const std::string SIBLING = "net.vantrel.coordinator.sib";

// Collects the payloads of the messages that the coordinator receives.
class PayloadCollector : public EventListener {
public:
    bool handleEvent(const std::string& handlerName, IObjectPtr eventObj) override
    {
        auto event = std::dynamic_pointer_cast<IEvent>(eventObj);
        auto received = event ? std::dynamic_pointer_cast<const IMessage>(event->getPayloadObj()) : nullptr;
        if (received) {
            payloads += received->getPayloadStr();
        }
        return EventListener::handleEvent(handlerName, eventObj);
    }
    std::string payloads;
};

// The pipe text of a message from a service of a sibling coordinator to the main coordinator,
// made in a copy of this process that has the sibling's name.
std::string siblingPipeText(const std::string& payload)
{
    return VtlTest::runInChild([&]() {
        InternalCoordinator::setName(SIBLING);
        VtlTest::registerMessagingClasses();
        VtlTest::registerLoopBackHostNames();
        auto service = VtlTest::sampleService("svc");
        IObjectPtr message = Message::factoryFromSenderDestinationAddressOpCodePayloadStr(
            service, LocalUnresolvedAddress::factoryFromCoordinatorNameIndices(MAIN, ""), OpCode::PING, payload);
        return Utils::escapeIPC(Data_abstract::serializeToStr(message)) + "\n";
    });
}

// A writer process: the bytes through the transport's write side (or raw), then it ends.
pid_t writeFromChild(const std::string& path, const std::string& bytes, bool isRaw)
{
    pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    if (isRaw) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ::_exit(fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
    }
    const int32_t handle = Pipes::openWriteNamedPipe(path, ::getppid(), MAIN, TrailingPathCharHandling::Check);
    WritePipePtr writePipe = WritePipe::getPipe(handle);
    if (!writePipe || !Pipes::writeToNamedPipe(handle, bytes)) {
        ::_exit(1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!writePipe->getIsBufferEmpty() && std::chrono::steady_clock::now() < deadline) {
        if (!writePipe->poll()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ::_exit(writePipe->getIsBufferEmpty() ? 0 : 2);
}

int waitChild(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(CoordinatorOwnPipe, AMessageFromAnotherProcessIsReceivedAndRouted)
{
    const std::string text = siblingPipeText("through the pipe");
    ASSERT_NE(text, "child failed");
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    // The stand-alone start-up lets ended children go unwaited for; these are waited for.
    ::signal(SIGCHLD, SIG_DFL);
    auto internalCoordinator = coordinator();
    auto collector = std::make_shared<PayloadCollector>();
    internalCoordinator->attachDetachEventHandler(AttachDetach::ATTACH, "messageReceived", "1_test", collector);
    // The first cycles open (and so create) the own pipe.
    const std::string& path = internalCoordinator->getNamedPipePath();
    ASSERT_TRUE(internalCoordinator->runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds(),
                                                  [&]() { return Pipes::namedPipeExists(path); }));
    ASSERT_TRUE(ReadPipe::getPipe(path));

    pid_t writer = writeFromChild(path, text, false);
    ASSERT_TRUE(internalCoordinator->runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds(),
                                                  [&]() { return !collector->payloads.empty(); }));
    EXPECT_EQ(waitChild(writer), 0);
    EXPECT_EQ(collector->payloads, "through the pipe");
}

TEST(CoordinatorOwnPipe, ABrokenStreamCostsOnlyThePipe)
{
    const std::string text = siblingPipeText("after the error");
    ASSERT_NE(text, "child failed");
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    // The stand-alone start-up lets ended children go unwaited for; these are waited for.
    ::signal(SIGCHLD, SIG_DFL);
    auto internalCoordinator = coordinator();
    auto collector = std::make_shared<PayloadCollector>();
    internalCoordinator->attachDetachEventHandler(AttachDetach::ATTACH, "messageReceived", "1_test", collector);
    const std::string& path = internalCoordinator->getNamedPipePath();
    ASSERT_TRUE(internalCoordinator->runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds(),
                                                  [&]() { return Pipes::namedPipeExists(path); }));
    ReadPipePtr first = ReadPipe::getPipe(path);
    ASSERT_TRUE(first);

    // A header whose payload size no packet has: the framing is lost, the pipe goes to Error, its
    // FIFO is deleted, and the coordinator opens a new one.
    std::string packet(24, '\0');
    packet[21] = 4;
    ASSERT_EQ(waitChild(writeFromChild(path, packet, true)), 0);
    ASSERT_TRUE(internalCoordinator->runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds(), [&]() {
        ReadPipePtr current = ReadPipe::getPipe(path);
        return current && current != first && Pipes::namedPipeExists(path);
    }));
    EXPECT_EQ(first->getState(), ReadPipeState::Closed);

    pid_t writer = writeFromChild(path, text, false);
    ASSERT_TRUE(internalCoordinator->runEventLoop(InternalCoordinator::getTestTimeoutMicroseconds(),
                                                  [&]() { return !collector->payloads.empty(); }));
    EXPECT_EQ(waitChild(writer), 0);
    EXPECT_EQ(collector->payloads, "after the error");

    // Destroying the own pipe closes it through the registry and deletes the file.
    EXPECT_TRUE(internalCoordinator->destroyNamedPipe());
    EXPECT_FALSE(ReadPipe::getPipe(path));
    EXPECT_FALSE(Pipes::namedPipeExists(path));
}
