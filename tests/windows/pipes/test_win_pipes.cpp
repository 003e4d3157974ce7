// Both ends of the Windows named pipes, between this process and peer processes.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PipeTestStrings.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"
#include "WinTestSupport.h"

using namespace Vtl;
using VtlWinTest::LogCapture;
using VtlWinTest::pipeTestString;
using VtlWinTest::TempDir;

namespace {

// A peer process; killed if it still runs when the object goes.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& arguments)
    {
        char modulePath[MAX_PATH + 1];
        const DWORD length = ::GetModuleFileNameA(nullptr, modulePath, sizeof(modulePath));
        const std::string program =
            (std::filesystem::path(std::string(modulePath, length)).parent_path() / "vtl_win_pipe_peer.exe").string();
        std::string commandLine = "\"" + program + "\"";
        for (const std::string& argument : arguments) {
            commandLine += " \"" + argument + "\"";
        }
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        if (!::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &fInfo)) {
            throw std::runtime_error("cannot start " + program);
        }
        ::CloseHandle(fInfo.hThread);
    }
    ~Peer()
    {
        if (::WaitForSingleObject(fInfo.hProcess, 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(fInfo.hProcess, 99);
            ::WaitForSingleObject(fInfo.hProcess, 10000);
        }
        ::CloseHandle(fInfo.hProcess);
    }
    bool hasEnded() const { return ::WaitForSingleObject(fInfo.hProcess, 0) == WAIT_OBJECT_0; }
    DWORD exitCode() const
    {
        DWORD code = 0;
        ::GetExitCodeProcess(fInfo.hProcess, &code);
        return code;
    }
    void kill() const
    {
        ::TerminateProcess(fInfo.hProcess, 98);
        ::WaitForSingleObject(fInfo.hProcess, 10000);
    }

private:
    PROCESS_INFORMATION fInfo{};
};

// A read pipe of this process in a folder of its own, given its turns while a test waits.
class PipeTest : public ::testing::Test {
protected:
    PipeTest() : fPath(fDir.file("pipe")) {}
    ~PipeTest() override { Pipes::closeAll(); }

    int32_t openReader()
    {
        const int32_t handle = Pipes::openReadNamedPipe(fPath, TrailingPathCharHandling::Check);
        fReadPipe = ReadPipe::getPipe(fPath);
        return handle;
    }

    // Runs the pipes, collecting whole strings, until the condition holds or the deadline passes.
    bool runUntil(int32_t handle, const std::function<bool()>& condition,
                  std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            Pipes::timeslice();
            std::string text;
            bool isComplete = false;
            while (Pipes::readFromNamedPipe(text, handle, isComplete, 0) || isComplete) {
                fReceived.push_back(text);
                text.clear();
                isComplete = false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    TempDir fDir{"vtlpipes"};
    std::string fPath;
    ReadPipePtr fReadPipe;
    std::vector<std::string> fReceived;
};

TEST_F(PipeTest, StringsArriveWholeAndInOrderFromAnotherProcess)
{
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    // The empty string is not sent at all; the others cover one packet exactly, one byte more,
    // many packets, and zero bytes.
    const std::vector<std::string> sizesAndSeeds = {"0:0", "4064:1", "4065:2", "100000:3", "1:0", "24:5", "4072:6"};
    std::vector<std::string> arguments = {"write", fPath};
    arguments.insert(arguments.end(), sizesAndSeeds.begin(), sizesAndSeeds.end());
    Peer writer(arguments);
    std::vector<std::string> expected;
    for (const std::string& sizeAndSeed : sizesAndSeeds) {
        if (sizeAndSeed != "0:0") {
            expected.push_back(pipeTestString(sizeAndSeed));
        }
    }
    ASSERT_TRUE(runUntil(handle, [&] { return fReceived.size() >= expected.size() && writer.hasEnded(); }));
    EXPECT_EQ(writer.exitCode(), 0u);
    ASSERT_EQ(fReceived.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(fReceived[i] == expected[i]) << "string " << i << ": " << fReceived[i].size() << " bytes";
    }
    EXPECT_EQ(fReadPipe->getPartialStringCount(), 0u);
}

TEST_F(PipeTest, SixWritersAtOnceAreAllServed)
{
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    std::vector<std::unique_ptr<Peer>> writers;
    std::multiset<std::string> expected;
    for (unsigned i = 0; i < 6; ++i) {
        const std::string sizeAndSeed = std::to_string(9000 + i) + ":" + std::to_string(10 + i);
        expected.insert(pipeTestString(sizeAndSeed));
        writers.push_back(std::make_unique<Peer>(std::vector<std::string>{"write", fPath, sizeAndSeed}));
    }
    ASSERT_TRUE(runUntil(handle, [&] {
        for (const auto& writer : writers) {
            if (!writer->hasEnded()) {
                return false;
            }
        }
        return fReceived.size() >= expected.size();
    }));
    for (const auto& writer : writers) {
        EXPECT_EQ(writer->exitCode(), 0u);
    }
    EXPECT_TRUE(std::multiset<std::string>(fReceived.begin(), fReceived.end()) == expected);
}

// A writer may end while the last packets of its string still wait in the pipe: they complete it.
// The writer has ended before the reader takes its first packet, so every later packet is read
// after the reader could see that it ended.
TEST_F(PipeTest, AStringLeftWholeInThePipeByAWriterThatEndedArrives)
{
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    LogCapture log(2);
    Peer writer({"small", fPath, "300", "3"});
    ASSERT_TRUE(VtlWinTest::waitUntil([&] { return writer.hasEnded(); }));
    EXPECT_EQ(writer.exitCode(), 0u);
    const std::string expected = pipeTestString(300, 1);
    ASSERT_TRUE(runUntil(handle, [&] { return !fReceived.empty() || log.contains("dropping"); }));
    ASSERT_EQ(fReceived.size(), 1u);
    EXPECT_TRUE(fReceived[0] == expected) << fReceived[0].size() << " bytes";
    EXPECT_FALSE(log.contains("dropping"));
}

TEST_F(PipeTest, TheProxyFileStandsForThePipeWhileItIsOpen)
{
    EXPECT_FALSE(Pipes::namedPipeExists(fPath));
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    EXPECT_TRUE(Pipes::namedPipeExists(fPath));
    EXPECT_TRUE(Pipes::namedPipeIsActive(fPath));
    const std::string expected = "[NamedPipe]\r\nnamedPipeProxyPath=" + fPath +
                                 "\r\nprocessId=" + std::to_string(::GetCurrentProcessId()) + "\r\n";
    EXPECT_EQ(VtlWinTest::readFile(fPath), expected);
    EXPECT_EQ(fReadPipe->getRawNamedPipePath(), "\\\\.\\pipe\\" + fPath);
    EXPECT_EQ(ReadPipe(fPath + "\\").getRawNamedPipePath(), fReadPipe->getRawNamedPipePath());

    // Removed or changed by someone else, the file is written again; unchanged, it stays as it is.
    const auto modified = std::filesystem::last_write_time(fPath);
    EXPECT_TRUE(fReadPipe->refreshProxyIniFile());
    EXPECT_EQ(std::filesystem::last_write_time(fPath), modified);
    for (const char* damage : {"remove", "change"}) {
        SCOPED_TRACE(damage);
        if (std::string(damage) == "remove") {
            std::filesystem::remove(fPath);
        } else {
            VtlWinTest::writeFile(fPath, "[NamedPipe]\r\nprocessId=1\r\n");
        }
        EXPECT_TRUE(fReadPipe->refreshProxyIniFile());
        EXPECT_EQ(VtlWinTest::readFile(fPath), expected);
    }

    // Five instances wait for writers.
    size_t waiting = 0;
    for (const auto& instance : fReadPipe->getHandleBufferPool()) {
        waiting += instance->getState() == ReadPipeHandleState::ConnectionPending;
    }
    EXPECT_EQ(waiting, 5u);

    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    EXPECT_FALSE(VtlWinTest::fileExists(fPath));
    EXPECT_FALSE(Pipes::namedPipeExists(fPath));
    // The system pipe has gone with it.
    EXPECT_EQ(::CreateFileA(("\\\\.\\pipe\\" + fPath).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

// A client of this process that writes pipe messages of its own making.
class RawClient {
public:
    explicit RawClient(const std::string& path)
    {
        fHandle = ::CreateFileA(("\\\\.\\pipe\\" + path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (fHandle != INVALID_HANDLE_VALUE) {
            ::SetNamedPipeHandleState(fHandle, &mode, nullptr, nullptr);
        }
    }
    ~RawClient()
    {
        if (fHandle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(fHandle);
        }
    }
    bool isOpen() const { return fHandle != INVALID_HANDLE_VALUE; }

    // Writes one message while the pipes run; whether the write succeeded.
    bool send(const std::string& message, const std::function<void()>& runPipes)
    {
        OVERLAPPED overlapped{};
        if (::WriteFile(fHandle, message.data(), static_cast<DWORD>(message.size()), nullptr, &overlapped)) {
            return true;
        }
        if (::GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        DWORD written = 0;
        while (!::GetOverlappedResult(fHandle, &overlapped, &written, FALSE)) {
            if (::GetLastError() != ERROR_IO_INCOMPLETE || std::chrono::steady_clock::now() > end) {
                ::CancelIo(fHandle);
                return false;
            }
            runPipes();
        }
        return true;
    }

private:
    HANDLE fHandle = INVALID_HANDLE_VALUE;
};

std::string packetMessage(uint64_t stringNumber, uint64_t packetNumber, int32_t processId, uint16_t payloadSize,
                          const std::string& payload)
{
    PipePacket packet{};
    packet.fStringNumber = stringNumber;
    packet.fPacketNumber = packetNumber;
    packet.fProcessId = processId;
    packet.fPayloadSize = payloadSize;
    std::string message(reinterpret_cast<const char*>(&packet), PipePacket::headerSize);
    return message + payload;
}

// Packet 0 of a string of the given length, with its first bytes.
std::string firstPacket(int32_t processId, uint64_t totalLength, size_t bytes)
{
    std::string payload(reinterpret_cast<const char*>(&totalLength), sizeof(totalLength));
    payload += std::string(bytes, 'x');
    return packetMessage(1, 0, processId, static_cast<uint16_t>(payload.size()), payload);
}

// A packet whose header cannot be trusted costs the client its connection; a packet that breaks
// only its own string's rules costs that string, and the client's next string arrives. Either way
// the partial string goes, the error is said once and the pipe serves others.
TEST_F(PipeTest, AFaultyPacketCostsItsStringOrItsClientAndThePipeServesOthers)
{
    const int32_t self = static_cast<int32_t>(::GetCurrentProcessId());
    struct Case {
        const char* name;
        std::string message;
        const char* logged;
        bool isConnectionKept;
    };
    const std::vector<Case> cases = {
        {"payload beyond a packet", packetMessage(1, 1, self, 4073, std::string(100, 'y')), "fPacketSize <= 4096", false},
        {"another sender's id", packetMessage(1, 1, self + 4, 100, std::string(100, 'y')), "not the writer's process",
         false},
        {"longer than announced", packetMessage(1, 1, self, 50, std::string(100, 'y')), "not what its header announces",
         false},
        {"shorter than announced", packetMessage(1, 1, self, 100, std::string(50, 'y')), "not what its header announces",
         false},
        {"packet out of sequence", packetMessage(1, 5, self, 100, std::string(100, 'y')), "packet sequence error", true},
        {"another string's packet", packetMessage(2, 1, self, 100, std::string(100, 'y')), "string sequence error", true},
        {"more than the string's length", firstPacket(self, 10, 20), "More data received than expected", true},
    };
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    auto run = [&] { runUntil(handle, [] { return true; }); Pipes::timeslice(); };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        LogCapture log(1);
        RawClient client(fPath);
        ASSERT_TRUE(client.isOpen());
        ASSERT_TRUE(client.send(firstPacket(self, 20000, 4000), run));
        ASSERT_TRUE(runUntil(handle, [&] { return fReadPipe->getPartialStringCount() == 1; }));
        ASSERT_TRUE(client.send(testCase.message, run));
        ASSERT_TRUE(runUntil(handle, [&] { return fReadPipe->getPartialStringCount() == 0; }));
        if (testCase.isConnectionKept) {
            ASSERT_TRUE(client.send(firstPacket(self, 2, 2), run));
            EXPECT_TRUE(runUntil(handle, [&] { return fReceived.size() == 1; }));
            EXPECT_TRUE(fReceived.size() == 1 && fReceived[0] == "xx");
            fReceived.clear();
        } else {
            // The client finds its connection gone.
            EXPECT_TRUE(runUntil(handle, [&] { return !client.send(firstPacket(self, 10, 2), run); }));
            EXPECT_TRUE(fReceived.empty());
        }
        EXPECT_EQ(log.count(testCase.logged), 1u);
        EXPECT_EQ(fReadPipe->getState(), ReadPipeState::Open);
    }
    // Another process is still served.
    Peer writer({"write", fPath, "5000:7"});
    ASSERT_TRUE(runUntil(handle, [&] { return fReceived.size() == 1 && writer.hasEnded(); }));
    EXPECT_TRUE(fReceived[0] == pipeTestString("5000:7"));
}

// Between processes: a writer whose header announces more than a packet holds loses its
// connection and its partial string, said once; a writer in the middle of a long string at the
// same time is served on.
TEST_F(PipeTest, AnOversizedHeaderFromAnotherProcessEndsThatWriterOnly)
{
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    LogCapture log(1);
    Peer writer({"write", fPath, "300000:8"});
    Peer oversized({"oversized", fPath});
    ASSERT_TRUE(runUntil(handle, [&] { return oversized.hasEnded() && writer.hasEnded() && !fReceived.empty(); }));
    EXPECT_EQ(oversized.exitCode(), 0u);
    EXPECT_EQ(writer.exitCode(), 0u);
    ASSERT_EQ(fReceived.size(), 1u);
    EXPECT_TRUE(fReceived[0] == pipeTestString("300000:8"));
    EXPECT_EQ(log.count("fPacketSize <= 4096"), 1u);
    EXPECT_EQ(fReadPipe->getPartialStringCount(), 0u);
    EXPECT_EQ(fReadPipe->getState(), ReadPipeState::Open);
}

TEST_F(PipeTest, AWriterKilledMidStringLeavesNoPartialStringBehind)
{
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    const std::string marker = fDir.file("sent");
    Peer writer({"partial", fPath, "100000", "5", marker});
    ASSERT_TRUE(runUntil(handle, [&] {
        return VtlWinTest::fileExists(marker) && fReadPipe->getPartialStringCount() == 1;
    }));
    writer.kill();
    ASSERT_TRUE(runUntil(handle, [&] { return fReadPipe->getPartialStringCount() == 0; }));
    // A later writer's string arrives alone and whole.
    Peer next({"write", fPath, "8000:9"});
    ASSERT_TRUE(runUntil(handle, [&] { return !fReceived.empty() && next.hasEnded(); }));
    ASSERT_EQ(fReceived.size(), 1u);
    EXPECT_TRUE(fReceived[0] == pipeTestString("8000:9"));
}

// The writing end alone: a pipe without a reader is retried, spaced by the wait setting, and the
// strings queued meanwhile leave once the reader is there.
TEST_F(PipeTest, AWriterWaitsForItsReaderWithoutLosingStrings)
{
    VtlWinTest::writeFile(fPath, "[NamedPipe]\r\n");
    const int32_t writeHandle = Pipes::openWriteNamedPipe(fPath, 0, "", TrailingPathCharHandling::Check);
    ASSERT_NE(writeHandle, 0);
    EXPECT_TRUE(Pipes::writeToNamedPipe(writeHandle, "early"));
    Pipes::timeslice();
    WritePipePtr writePipe = WritePipe::getPipe(fPath);
    ASSERT_TRUE(writePipe);
    EXPECT_EQ(writePipe->getHandleBuffer()->getState(), WritePipeHandleState::Disconnected);
    std::filesystem::remove(fPath);
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    EXPECT_TRUE(Pipes::writeToNamedPipe(writeHandle, "later"));
    EXPECT_TRUE(Pipes::closeNamedPipe(writeHandle));
    ASSERT_TRUE(runUntil(handle, [&] { return fReceived.size() == 2; }));
    EXPECT_EQ(fReceived, (std::vector<std::string>{"early", "later"}));
}

// Five clients take the five waiting instances in one cycle: the sixth finds the pipe busy, is
// retried after the wait setting and served once the next cycle has made a new instance.
TEST_F(PipeTest, TheSixthClientOfOneCycleIsServedOnceTheNextCycleHasAnInstance)
{
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<RawClient>(fPath));
        ASSERT_TRUE(clients.back()->isOpen()) << "client " << i;
    }
    const int32_t writeHandle = Pipes::openWriteNamedPipe(fPath, 0, "", TrailingPathCharHandling::Check);
    ASSERT_NE(writeHandle, 0);
    // Written without a turn of the reader: every instance is taken.
    ASSERT_TRUE(Pipes::writeToNamedPipe(writeHandle, "sixth"));
    WritePipePtr writePipe = WritePipe::getPipe(fPath);
    ASSERT_TRUE(writePipe && writePipe->getHandleBuffer());
    EXPECT_EQ(writePipe->getHandleBuffer()->getState(), WritePipeHandleState::Disconnected);
    EXPECT_FALSE(writePipe->getIsBufferEmpty());
    ASSERT_TRUE(runUntil(handle, [&] { return fReceived.size() == 1; }));
    EXPECT_EQ(fReceived[0], "sixth");
    size_t connected = 0;
    for (const auto& instance : fReadPipe->getHandleBufferPool()) {
        connected += instance->getState() != ReadPipeHandleState::ConnectionPending;
    }
    EXPECT_EQ(connected, 6u);
    EXPECT_TRUE(Pipes::closeNamedPipe(writeHandle));
}

// A write that fails because the reader went away, at once or while it was outstanding, releases
// the client handle, so that the writer opens again once a reader is back.
TEST_F(PipeTest, AfterAFailedWriteTheWriterOpensAgain)
{
    for (const bool isPending : {false, true}) {
        SCOPED_TRACE(isPending ? "outstanding write" : "write failing at once");
        int32_t handle = openReader();
        ASSERT_NE(handle, 0);
        const int32_t writeHandle = Pipes::openWriteNamedPipe(fPath, 0, "", TrailingPathCharHandling::Check);
        ASSERT_NE(writeHandle, 0);
        fReceived.clear();
        ASSERT_TRUE(Pipes::writeToNamedPipe(writeHandle, "first"));
        WritePipePtr writePipe = WritePipe::getPipe(fPath);
        ASSERT_TRUE(writePipe && writePipe->getHandleBuffer());
        const WritePipeHandleBufferPtr buffer = writePipe->getHandleBuffer();
        ASSERT_TRUE(runUntil(handle, [&] { return fReceived.size() == 1; }));
        ASSERT_EQ(buffer->getState(), WritePipeHandleState::Connected);
        LogCapture log(1);
        if (isPending) {
            // The reader does not read: the writes back up until one stays outstanding.
            ASSERT_TRUE(Pipes::writeToNamedPipe(writeHandle, pipeTestString(200000, 1)));
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (buffer->getState() != WritePipeHandleState::Writing && std::chrono::steady_clock::now() < end) {
                WritePipe::timeslice();
            }
            ASSERT_EQ(buffer->getState(), WritePipeHandleState::Writing);
        }
        // The reader closes and comes back as a new pipe of the same path.
        ASSERT_TRUE(Pipes::closeNamedPipe(handle));
        handle = openReader();
        ASSERT_NE(handle, 0);
        if (!isPending) {
            EXPECT_TRUE(Pipes::writeToNamedPipe(writeHandle, "lost"));
        }
        ASSERT_TRUE(runUntil(handle, [&] { return buffer->getState() == WritePipeHandleState::Disconnected; }));
        EXPECT_EQ(log.count("WriteFile failed"), 1u);
        EXPECT_TRUE(buffer->getIsBufferEmpty());
        EXPECT_TRUE(Pipes::writeToNamedPipe(writeHandle, "second"));
        ASSERT_TRUE(runUntil(handle, [&] { return fReceived.size() == 2; }));
        EXPECT_EQ(fReceived[1], "second");
        EXPECT_TRUE(Pipes::closeNamedPipe(writeHandle));
        EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    }
}

} // namespace

// Another process that made the pipe's system name first would take this coordinator's writers:
// the open fails, says why, and leaves no proxy file that would send writers there. Once the
// name is free the pipe opens.
TEST_F(PipeTest, APipeNameThatAnotherProcessHoldsIsNotOpened)
{
    const std::string marker = fDir.file("holding");
    Peer holder({"hold", fPath, marker});
    ASSERT_TRUE(VtlWinTest::waitUntil([&] { return VtlWinTest::fileExists(marker) || holder.hasEnded(); }));
    ASSERT_FALSE(holder.hasEnded()) << "exit code " << holder.exitCode();
    {
        LogCapture log(1);
        EXPECT_EQ(openReader(), 0);
        EXPECT_EQ(log.count("is already taken"), 1u);
    }
    EXPECT_FALSE(fReadPipe);
    EXPECT_FALSE(VtlWinTest::fileExists(fPath));
    EXPECT_TRUE(ReadPipe::getPipesByExternalHandle().empty());
    EXPECT_EQ(PipeIoRecord::getLiveCount(), 0u);

    holder.kill();
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    EXPECT_TRUE(VtlWinTest::fileExists(fPath));
    Peer writer({"write", fPath, "5000:3"});
    ASSERT_TRUE(runUntil(handle, [&] { return fReceived.size() == 1 && writer.hasEnded(); }));
    EXPECT_TRUE(fReceived[0] == pipeTestString("5000:3"));
}

// Closing while connects, reads and writes are outstanding: the system may still write into their
// overlapped records and buffers, so each is ended before its handle and record go, whichever
// way the pipes are closed and in whichever order. Nothing outlives the close, and the pipe's
// name is free again for the next open.
TEST_F(PipeTest, ClosingWithOperationsOutstandingReleasesEveryRecord)
{
    enum class Closing { Close, CloseForced, CloseAll };
    const size_t roundsPerWay = 15;
    for (const Closing closing : {Closing::Close, Closing::CloseForced, Closing::CloseAll}) {
        for (size_t round = 0; round < roundsPerWay; ++round) {
            SCOPED_TRACE(::testing::Message() << "way " << static_cast<int>(closing) << ", round " << round);
            const int32_t handle = openReader();
            ASSERT_NE(handle, 0);
            // Two idle clients: their instances wait in reads.
            RawClient first(fPath);
            RawClient second(fPath);
            ASSERT_TRUE(first.isOpen() && second.isOpen());
            ReadPipe::timeslice();
            ReadPipe::timeslice();
            // A writer of this process whose reader does not read: its write stays outstanding.
            const int32_t writeHandle = Pipes::openWriteNamedPipe(fPath, 0, "", TrailingPathCharHandling::Check);
            ASSERT_NE(writeHandle, 0);
            ASSERT_TRUE(Pipes::writeToNamedPipe(writeHandle, pipeTestString(200000, 2)));
            WritePipeHandleBufferPtr writeBuffer = WritePipe::getPipe(fPath)->getHandleBuffer();
            ASSERT_TRUE(VtlWinTest::waitUntil([&] {
                WritePipe::timeslice();
                return writeBuffer->getState() == WritePipeHandleState::Writing;
            }));
            // Now and then a writer process in the middle of a long string.
            std::unique_ptr<Peer> writer;
            if (round % 5 == 0) {
                writer = std::make_unique<Peer>(std::vector<std::string>{"write", fPath, "2000000:4"});
                ASSERT_TRUE(runUntil(handle, [&] { return fReadPipe->getPartialStringCount() >= 1; }));
                ReadPipe::timeslice();
            }
            size_t reading = 0;
            size_t waiting = 0;
            for (const auto& instance : fReadPipe->getHandleBufferPool()) {
                reading += instance->getState() == ReadPipeHandleState::ReadingPacketHeader ||
                           instance->getState() == ReadPipeHandleState::ReadingPacketBody;
                waiting += instance->getState() == ReadPipeHandleState::ConnectionPending;
            }
            EXPECT_GE(reading, 2u);
            EXPECT_GE(waiting, 5u);
            EXPECT_EQ(writeBuffer->getState(), WritePipeHandleState::Writing);
            writeBuffer.reset();

            const bool isWriterFirst = round % 2 == 1;
            auto closeWriter = [&] { EXPECT_TRUE(WritePipe::getPipe(fPath)->closeForced()); };
            if (isWriterFirst && closing != Closing::CloseAll) {
                closeWriter();
            }
            switch (closing) {
            case Closing::Close:
                EXPECT_TRUE(Pipes::closeNamedPipe(handle));
                break;
            case Closing::CloseForced:
                EXPECT_TRUE(fReadPipe->closeForced());
                break;
            case Closing::CloseAll:
                EXPECT_TRUE(Pipes::closeAll());
                break;
            }
            if (!isWriterFirst && closing != Closing::CloseAll) {
                closeWriter();
            }
            fReadPipe.reset();
            EXPECT_TRUE(VtlWinTest::waitUntil([] { return PipeIoGraveyard::sweep() == 0; }));
            EXPECT_EQ(PipeIoRecord::getLiveCount(), 0u);
            EXPECT_FALSE(VtlWinTest::fileExists(fPath));
        }
    }
    // The pipe still serves.
    const int32_t handle = openReader();
    ASSERT_NE(handle, 0);
    Peer writer({"write", fPath, "70000:5"});
    ASSERT_TRUE(runUntil(handle, [&] { return fReceived.size() == 1 && writer.hasEnded(); }));
    EXPECT_TRUE(fReceived[0] == pipeTestString("70000:5"));
}

// A record whose operation the system has not completed is kept until it has, then released;
// one that a cancel ends is kept by its owner.
TEST_F(PipeTest, ARecordInUseIsKeptUntilTheSystemCompletesIt)
{
    const std::string rawName = "\\\\.\\pipe\\" + fPath;
    HANDLE server = ::CreateNamedPipeA(rawName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 0,
                                       PipePacket::maxPacketSize, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    auto startConnect = [&] {
        auto record = std::make_unique<PipeIoRecord>();
        record->prepare();
        EXPECT_FALSE(::ConnectNamedPipe(server, &record->fOverlapped));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        record->noteStarted(true);
        return record;
    };

    PipeIoRecordPtr cancelled = startConnect();
    PipeIoRecord* const cancelledAddress = cancelled.get();
    EXPECT_TRUE(PipeIoGraveyard::settle(server, cancelled));
    EXPECT_EQ(cancelled.get(), cancelledAddress);
    EXPECT_FALSE(cancelled->isOutstanding());
    EXPECT_TRUE(HasOverlappedIoCompleted(&cancelled->fOverlapped));
    EXPECT_EQ(PipeIoGraveyard::getCount(), 0u);
    cancelled.reset();

    PipeIoGraveyard::keep(startConnect());
    EXPECT_EQ(PipeIoRecord::getLiveCount(), 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(PipeIoGraveyard::sweep(10), 1u);
    }
    // A client connects: the kept connect completes and its record goes.
    HANDLE client = ::CreateFileA(rawName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(VtlWinTest::waitUntil([] { return PipeIoGraveyard::sweep() == 0; }));
    EXPECT_EQ(PipeIoRecord::getLiveCount(), 0u);
    ::CloseHandle(client);
    ::CloseHandle(server);
}
