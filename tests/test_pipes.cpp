// The named-pipe transport over real FIFOs, with real writer processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "VtlUtils/VtlLimits.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlPipes.h"

using namespace Vtl;
using VtlTest::LogCapture;
using VtlTest::TempDir;
using VtlTest::TempHome;

namespace {

struct Header {
    uint64_t stringNumber;
    uint64_t packetNumber;
    int32_t processId;
    uint16_t payloadSize;
};

// One packet as a writer puts it into the FIFO, built by hand from the wire format.
std::string rawPacket(uint64_t stringNumber, uint64_t packetNumber, int32_t processId, const std::string& payload,
                      size_t payloadSizeField = SIZE_MAX)
{
    std::string packet(24, '\0');
    const uint16_t payloadSize = static_cast<uint16_t>(payloadSizeField == SIZE_MAX ? payload.size() : payloadSizeField);
    std::memcpy(&packet[0], &stringNumber, 8);
    std::memcpy(&packet[8], &packetNumber, 8);
    std::memcpy(&packet[16], &processId, 4);
    std::memcpy(&packet[20], &payloadSize, 2);
    return packet + payload;
}

std::string lengthBytes(uint64_t length)
{
    return std::string(reinterpret_cast<const char*>(&length), 8);
}

// The packets of one string as the wire format cuts it.
std::vector<std::string> rawPackets(uint64_t stringNumber, int32_t processId, const std::string& text)
{
    std::vector<std::string> packets;
    size_t position = std::min<size_t>(text.size(), 480);
    packets.push_back(rawPacket(stringNumber, 0, processId, lengthBytes(text.size()) + text.substr(0, position)));
    for (uint64_t number = 1; position < text.size(); ++number) {
        const size_t count = std::min<size_t>(text.size() - position, 488);
        packets.push_back(rawPacket(stringNumber, number, processId, text.substr(position, count)));
        position += count;
    }
    return packets;
}

void writeAll(int fd, const std::string& bytes)
{
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A text whose bytes tell where they are, so that a misplaced packet shows.
std::string patternText(size_t length, char seed)
{
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
    }
    return text;
}

pid_t forkChild(const std::function<int()>& body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    return pid;
}

int waitChild(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads whole strings through the facade until `count` arrived or the time is up.
std::vector<std::string> readStrings(int32_t handle, size_t count, std::chrono::seconds limit = std::chrono::seconds(30))
{
    std::vector<std::string> strings;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (strings.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::string text;
        bool readComplete = false;
        if (Pipes::readFromNamedPipe(text, handle, readComplete, '\n')) {
            strings.push_back(text);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return strings;
}

// The settings of the pipe timers, through the system configuration file.
void configurePipeTimers(const std::string& settings)
{
    const std::string iniPath = InternalCoordinator::getSysConfigIniPath();
    VtlTest::writeFile(iniPath, "[config]\n" + settings);
    InternalCoordinator::buildConfigStack("");
    InternalCoordinator::processConfigStack();
}

class PipesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::signal(SIGPIPE, SIG_IGN);
        InternalCoordinator::factory();
        fFolder = InternalCoordinator::getPipeFolderPath();
    }

    std::string pipePath(const std::string& name) const { return fFolder + name; }

    TempHome fHome;
    std::string fFolder;
};

} // namespace

// What a writer puts into the FIFO, byte for byte.
TEST_F(PipesTest, PacketLayout)
{
    struct Case {
        size_t length;
        std::vector<uint16_t> payloadSizes;
    };
    const std::vector<Case> cases = {
        {480, {488}},
        {481, {488, 1}},
        {1000, {488, 488, 32}},
        {1, {9}},
    };
    const std::string path = pipePath("layout");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const int32_t handle = Pipes::openWriteNamedPipe(path, 0, "layout", TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    std::string all;
    for (size_t i = 0; i < cases.size(); ++i) {
        all += patternText(cases[i].length, static_cast<char>(i));
        ASSERT_TRUE(Pipes::writeToNamedPipe(handle, patternText(cases[i].length, static_cast<char>(i))));
    }
    VtlTest::repeatUntil([&] { return WritePipe::getPipe(handle)->getIsBufferEmpty(); }, [] { Pipes::timeslice(); });
    std::string bytes(64 * 1024, '\0');
    ssize_t count = ::read(reader, bytes.data(), bytes.size());
    ASSERT_GT(count, 0);
    bytes.resize(static_cast<size_t>(count));

    size_t offset = 0;
    std::string received;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("string of " + std::to_string(cases[i].length) + " bytes");
        for (size_t packet = 0; packet < cases[i].payloadSizes.size(); ++packet) {
            ASSERT_LE(offset + 24, bytes.size());
            Header header;
            std::memcpy(&header.stringNumber, &bytes[offset], 8);
            std::memcpy(&header.packetNumber, &bytes[offset + 8], 8);
            std::memcpy(&header.processId, &bytes[offset + 16], 4);
            std::memcpy(&header.payloadSize, &bytes[offset + 20], 2);
            EXPECT_EQ(header.stringNumber, i + 1);
            EXPECT_EQ(header.packetNumber, packet);
            EXPECT_EQ(header.processId, ::getpid());
            EXPECT_EQ(header.payloadSize, cases[i].payloadSizes[packet]);
            EXPECT_EQ(bytes[offset + 22], 0);
            EXPECT_EQ(bytes[offset + 23], 0);
            size_t payloadStart = offset + 24;
            if (packet == 0) {
                uint64_t total = 0;
                std::memcpy(&total, &bytes[payloadStart], 8);
                EXPECT_EQ(total, cases[i].length);
                payloadStart += 8;
            }
            received += bytes.substr(payloadStart, offset + 24 + header.payloadSize - payloadStart);
            offset += 24 + header.payloadSize;
        }
    }
    EXPECT_EQ(offset, bytes.size()) << "nothing but these packets";
    EXPECT_EQ(received, all);
    ::close(reader);
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
}

// Two writer processes whose packets alternate in the FIFO (A0, B0, A1, B1).
TEST_F(PipesTest, InterleavedWritersAssembleSeparately)
{
    LogCapture capture(2);
    const std::string path = pipePath("interleaved");
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    int turns[3][2];
    for (auto& turn : turns) {
        ASSERT_EQ(::pipe(turn), 0);
    }
    const std::string textA = patternText(700, 'A') + "\n";
    const std::string textB = patternText(900, 'B') + "\n";
    // Each writer waits for its turn, writes one packet and passes the turn on.
    auto writer = [&](const std::string& text, int waitFd0, int passFd0, int waitFd1, int passFd1) {
        return forkChild([=]() {
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            std::vector<std::string> packets = rawPackets(1, ::getpid(), text);
            char token;
            int waits[2] = {waitFd0, waitFd1};
            int passes[2] = {passFd0, passFd1};
            for (int i = 0; i < 2; ++i) {
                if (waits[i] >= 0 && ::read(waits[i], &token, 1) != 1) {
                    return 1;
                }
                if (::write(fd, packets[i].data(), packets[i].size()) != static_cast<ssize_t>(packets[i].size())) {
                    return 2;
                }
                if (passes[i] >= 0 && ::write(passes[i], "x", 1) != 1) {
                    return 3;
                }
            }
            return 0;
        });
    };
    // A0 -> B0 -> A1 -> B1
    pid_t a = writer(textA, -1, turns[0][1], turns[1][0], turns[2][1]);
    pid_t b = writer(textB, turns[0][0], turns[1][1], turns[2][0], -1);
    EXPECT_EQ(waitChild(a), 0);
    EXPECT_EQ(waitChild(b), 0);
    std::vector<std::string> strings = readStrings(handle, 2);
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings[0], textA.substr(0, textA.size() - 1)) << "A's last packet came first";
    EXPECT_EQ(strings[1], textB.substr(0, textB.size() - 1));
    EXPECT_EQ(capture.count("error"), 0u);
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    EXPECT_FALSE(Pipes::namedPipeExists(path));
}

// Writer processes using the transport at full speed into one FIFO: every string arrives whole and
// in its writer's order.
TEST_F(PipesTest, ConcurrentWriterProcessesKeepStringsWhole)
{
    const std::string path = pipePath("busy");
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    const int writers = 3;
    const int stringsPerWriter = 60;
    auto textOf = [](int writer, int index) {
        std::mt19937 random(static_cast<unsigned>(writer * 1000 + index));
        const size_t length = 1 + random() % 5000;
        return std::to_string(writer) + ":" + std::to_string(index) + ":" + patternText(length, static_cast<char>(index));
    };
    const pid_t parent = ::getpid();
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        children.push_back(forkChild([&, w]() {
            const int32_t out = Pipes::openWriteNamedPipe(path, parent, "reader", TrailingPathCharHandling::Check);
            if (out == 0) {
                return 1;
            }
            for (int i = 0; i < stringsPerWriter; ++i) {
                if (!Pipes::writeToNamedPipe(out, textOf(w, i) + "\n")) {
                    return 2;
                }
            }
            // Only the write pipe is polled: the read pipe inherited from the parent is not ours.
            WritePipePtr writePipe = WritePipe::getPipe(out);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!writePipe->getIsBufferEmpty() && std::chrono::steady_clock::now() < deadline) {
                if (!writePipe->poll()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
            return writePipe->getIsBufferEmpty() ? 0 : 3;
        }));
    }
    std::vector<std::string> strings = readStrings(handle, writers * stringsPerWriter);
    for (pid_t child : children) {
        EXPECT_EQ(waitChild(child), 0);
    }
    ASSERT_EQ(strings.size(), static_cast<size_t>(writers * stringsPerWriter));
    std::map<int, int> nextIndex;
    for (const std::string& text : strings) {
        const int writer = std::stoi(text);
        const int index = std::stoi(text.substr(text.find(':') + 1));
        EXPECT_EQ(index, nextIndex[writer]++) << "writer " << writer;
        EXPECT_EQ(text, textOf(writer, index));
    }
}

// Every packet is written whole and names its sender, so a packet that breaks the rules of its
// sender's string costs only that string: the pipe stays open, the other sender's string in flight
// arrives, and the same sender's next string is read again.
TEST_F(PipesTest, ASendersMalformedPacketDropsOnlyThatSendersString)
{
    const int32_t pid = 4242;
    const int32_t other = pid + 1;
    // The other sender's string is in flight, in two packets, around the malformed one.
    const std::string otherFirst = rawPacket(1, 0, other, lengthBytes(500) + std::string(480, 'o'));
    const std::string otherSecond = rawPacket(1, 1, other, std::string(20, 'p'));
    const std::string good = rawPacket(1, 0, pid, lengthBytes(600) + std::string(480, 'g'));
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"short packet 0", rawPacket(1, 0, pid, "1234567"), "No room for string length in packet"},
        {"packet 1 first", rawPacket(1, 1, pid, "abc"), "was expecting a packet #0 at start of buffer"},
        {"wrong string number", good + rawPacket(2, 1, pid, "abc"), "string sequence error"},
        {"skipped packet", good + rawPacket(1, 2, pid, "abc") + rawPacket(1, 3, pid, "passed over"),
         "packet sequence error"},
        {"too much data", good + rawPacket(1, 1, pid, std::string(200, 'x')), "More data received than expected"},
        {"announced length past the bound", rawPacket(1, 0, pid, lengthBytes(static_cast<uint64_t>(Limits::get(Limit::MAX_MESSAGE_SIZE)) + 1) + "z"),
         "string length exceeds the limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Errors only: the made-up senders are no live processes, which is a warning.
        LogCapture capture(1);
        const std::string path = pipePath("protocol");
        const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
        ASSERT_NE(handle, 0);
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        writeAll(fd, otherFirst + c.bytes + otherSecond + rawPacket(7, 0, pid, lengthBytes(6) + "again\n"));
        ReadPipePtr readPipe = ReadPipe::getPipe(handle);
        ASSERT_TRUE(readPipe);
        readPipe->poll();
        EXPECT_TRUE(capture.contains(c.logged));
        EXPECT_EQ(capture.lines().size(), 1u) << "one error per malformed string";
        EXPECT_EQ(readPipe->getState(), ReadPipeState::Open);
        EXPECT_EQ(readPipe->getPartialStringCount(), 0u) << "the sender's broken string is not kept";
        std::string text;
        bool readComplete = false;
        ASSERT_TRUE(readPipe->read(text, readComplete, 0));
        EXPECT_EQ(text, std::string(480, 'o') + std::string(20, 'p'));
        ASSERT_TRUE(readPipe->read(text, readComplete, 0));
        EXPECT_EQ(text, "again\n");
        EXPECT_FALSE(readPipe->read(text, readComplete, 0));
        ::close(fd);
        EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    }
}

// A header that cannot be trusted loses the framing: the pipe goes to Error, and the next timeslice
// deletes its FIFO and unregisters it. A header without its payload restarts the descriptor.
TEST_F(PipesTest, BrokenFramingEndsThePipe)
{
    const int32_t pid = 4242;
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"oversized packet", rawPacket(1, 0, pid, lengthBytes(10) + std::string(481, 'o')),
         "SANITY_CHECK failed: 'fPacketSize <= 512' evaluates to false"},
        {"header without its payload", rawPacket(1, 0, pid, lengthBytes(100), 108),
         "failed to read correct number of bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture(2);
        const std::string path = pipePath("protocol");
        const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
        ASSERT_NE(handle, 0);
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        writeAll(fd, c.bytes + rawPacket(1, 0, pid + 1, lengthBytes(3) + "ok\n"));
        ReadPipePtr readPipe = ReadPipe::getPipe(handle);
        ASSERT_TRUE(readPipe);
        readPipe->poll();
        EXPECT_TRUE(capture.contains(c.logged));
        if (std::string(c.name) == "header without its payload") {
            // A short read restarts the descriptor at the next poll; the pipe stays.
            EXPECT_EQ(readPipe->getHandleBuffer()->getState(), ReadPipeHandleState::Error);
            EXPECT_EQ(readPipe->getState(), ReadPipeState::Open);
            ::close(fd);
            EXPECT_TRUE(Pipes::closeNamedPipe(handle));
            continue;
        }
        EXPECT_EQ(readPipe->getState(), ReadPipeState::Error);
        EXPECT_EQ(readPipe->getQueuedStringCount(), 0u) << "nothing after the error is read";
        EXPECT_TRUE(Pipes::timeslice());
        EXPECT_FALSE(Pipes::namedPipeExists(path));
        EXPECT_FALSE(ReadPipe::getPipe(handle));
        EXPECT_FALSE(ReadPipe::getPipe(path));
        EXPECT_TRUE(capture.contains("error pipe goes into to close pipes"));
        ::close(fd);
        // The owner opens a fresh pipe at the same path.
        const int32_t again = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
        EXPECT_NE(again, 0);
        EXPECT_EQ(ReadPipe::getPipe(again)->getState(), ReadPipeState::Open);
        EXPECT_TRUE(Pipes::closeNamedPipe(again));
    }
}

// The reassembly rules, packet by packet.
TEST_F(PipesTest, Reassembly)
{
    LogCapture capture(2);
    const std::string path = pipePath("reassembly");
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ReadPipePtr readPipe = ReadPipe::getPipe(handle);
    ASSERT_TRUE(readPipe);
    auto feed = [&](const std::string& bytes) {
        PipePacket packet{};
        std::memcpy(&packet, bytes.data(), bytes.size());
        return readPipe->processPacket(packet);
    };
    // A restart drops the unfinished string without a word.
    EXPECT_TRUE(feed(rawPacket(1, 0, 7, lengthBytes(1000) + std::string(480, 'x'))));
    EXPECT_TRUE(feed(rawPacket(2, 0, 7, lengthBytes(5) + "a\nb\n")));
    EXPECT_TRUE(feed(rawPacket(2, 1, 7, "c")));
    // An empty string is complete at once.
    EXPECT_TRUE(feed(rawPacket(9, 0, 8, lengthBytes(0))));
    EXPECT_EQ(readPipe->getPartialStringCount(), 0u);
    EXPECT_TRUE(capture.lines().empty());

    std::string text;
    bool readComplete = false;
    EXPECT_TRUE(readPipe->read(text, readComplete, '\n'));
    EXPECT_EQ(text, "a");
    EXPECT_TRUE(readComplete);
    EXPECT_TRUE(readPipe->read(text, readComplete, '\n'));
    EXPECT_EQ(text, "b");
    EXPECT_TRUE(readComplete);
    EXPECT_TRUE(readPipe->read(text, readComplete, '\n'));
    EXPECT_EQ(text, "c") << "the rest, without a terminator";
    EXPECT_FALSE(readComplete);
    EXPECT_FALSE(readPipe->read(text, readComplete, '\n')) << "the empty string gives nothing";

    EXPECT_TRUE(feed(rawPacket(1, 0, 9, lengthBytes(4) + "x\ny\n")));
    EXPECT_TRUE(readPipe->read(text, readComplete, 0));
    EXPECT_EQ(text, "x\ny\n");
    EXPECT_TRUE(readComplete);

    // An announced length past the bound is refused before anything is kept; the pipe goes on.
    LogCapture refused(1);
    EXPECT_TRUE(feed(rawPacket(1, 0, 10, lengthBytes(static_cast<uint64_t>(Limits::get(Limit::MAX_MESSAGE_SIZE)) + 1) + "z")));
    EXPECT_TRUE(refused.contains("string length exceeds the limit: dropping string 1 of process 10"));
    EXPECT_EQ(readPipe->getPartialStringCount(), 0u);
    EXPECT_EQ(readPipe->getState(), ReadPipeState::Open);
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
}

// A header is read only once all of it is there.
TEST_F(PipesTest, PartialHeaderWaits)
{
    const std::string path = pipePath("partial");
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::string packet = rawPacket(1, 0, ::getpid(), lengthBytes(3) + "hi\n");
    writeAll(fd, packet.substr(0, 23));
    ReadPipePtr readPipe = ReadPipe::getPipe(handle);
    readPipe->poll();
    int waiting = 0;
    ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 23) << "nothing was taken";
    EXPECT_EQ(readPipe->getState(), ReadPipeState::Open);
    writeAll(fd, packet.substr(23));
    EXPECT_EQ(readStrings(handle, 1), std::vector<std::string>{"hi"});
    ::close(fd);
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
}

// A writer killed mid-string: its partial string is dropped and the event loop may sleep again.
TEST_F(PipesTest, KilledWriterPartialStringIsDropped)
{
    LogCapture capture(2);
    const std::string path = pipePath("killed");
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ReadPipePtr readPipe = ReadPipe::getPipe(handle);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = forkChild([&]() {
        // Only the first packet of a long string leaves before the writer dies.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        std::vector<std::string> packets = rawPackets(1, ::getpid(), std::string(2000, 'k'));
        if (::write(fd, packets[0].data(), packets[0].size()) != 512) {
            return 1;
        }
        if (::write(ready[1], "x", 1) != 1) {
            return 2;
        }
        ::pause();
        return 0;
    });
    char token;
    ASSERT_EQ(::read(ready[0], &token, 1), 1);
    readPipe->poll();
    EXPECT_EQ(readPipe->getPartialStringCount(), 1u);
    const int64_t before = InternalCoordinator::getEventLoopMessagingActivitiesCount();
    readPipe->poll();
    EXPECT_GT(InternalCoordinator::getEventLoopMessagingActivitiesCount(), before) << "a partial string keeps polling fast";

    ::kill(child, SIGKILL);
    EXPECT_EQ(waitChild(child), 128 + SIGKILL);
    // The writer's end is learnt at the next look at its process: the looks are a few ms apart.
    EXPECT_TRUE(VtlTest::repeatUntil(
        [&] {
            readPipe->poll();
            return readPipe->getPartialStringCount() == 0u;
        },
        [] { ::usleep(1000); }, std::chrono::milliseconds(10000)));
    EXPECT_TRUE(capture.contains("dropping the unfinished string of ended process"));
    const int64_t after = InternalCoordinator::getEventLoopMessagingActivitiesCount();
    for (int i = 0; i < 5; ++i) {
        readPipe->poll();
    }
    EXPECT_EQ(InternalCoordinator::getEventLoopMessagingActivitiesCount(), after) << "the loop may sleep again";
    EXPECT_EQ(readPipe->getState(), ReadPipeState::Open);
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
}

// A writer may write its last packet and end between the reader's read and its look at the
// writers: a string is dropped for its writer's end only when the writer had ended before a read
// that still left it unfinished. (The packets are written here under the pid of a child that has
// ended, the second after the first was read.)
TEST_F(PipesTest, AStringWhoseWriterEndedAfterTheReadWaitsForTheNextRead)
{
    LogCapture capture(2);
    const std::string path = pipePath("ended");
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ReadPipePtr readPipe = ReadPipe::getPipe(handle);
    const pid_t ended = forkChild([]() { return 0; });
    ASSERT_EQ(waitChild(ended), 0);
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::vector<std::string> packets = rawPackets(1, ended, std::string(700, 'e') + "\n");
    ASSERT_EQ(packets.size(), 2u);
    writeAll(fd, packets[0]);
    readPipe->poll();
    EXPECT_EQ(readPipe->getPartialStringCount(), 1u) << "kept: the writer was running when the read began";
    writeAll(fd, packets[1]);
    EXPECT_EQ(readStrings(handle, 1), std::vector<std::string>{std::string(700, 'e')});
    EXPECT_FALSE(capture.contains("dropping the unfinished string"));

    // Ended before a read that leaves its string unfinished: dropped.
    writeAll(fd, rawPackets(2, ended, std::string(700, 'f'))[0]);
    readPipe->poll();
    EXPECT_EQ(readPipe->getPartialStringCount(), 1u);
    readPipe->poll();
    EXPECT_EQ(readPipe->getPartialStringCount(), 0u);
    EXPECT_TRUE(capture.contains("dropping the unfinished string of ended process"));
    ::close(fd);
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
}

// Many senders, each in the middle of a string none finishes: what the unfinished strings hold
// together stays within maxPartialMessageBytes (a packet past it drops its string, said once),
// and what they held is given back as they go. (The packets are written here under the pids of
// children that wait, so that their strings are not dropped for their end.)
TEST_F(PipesTest, UnfinishedStringsHoldAtMostTheirSumBound)
{
    const uint64_t bound = 64 * 1024;
    ASSERT_TRUE(Limits::set(Limit::MAX_PARTIAL_MESSAGE_BYTES, static_cast<int64_t>(bound)));
    LogCapture capture(1);
    const std::string path = pipePath("flood");
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ReadPipePtr readPipe = ReadPipe::getPipe(handle);
    ASSERT_TRUE(readPipe);
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    std::vector<pid_t> senders;
    for (int i = 0; i < 40; ++i) {
        senders.push_back(forkChild([&]() {
            // Until the test closes its end.
            ::close(hold[1]);
            char c = 0;
            return ::read(hold[0], &c, 1) >= 0 ? 0 : 1;
        }));
        ASSERT_GT(senders.back(), 0);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Each sender writes 4 of the 100 packets of its string: 80 KiB together.
    uint64_t mostHeld = 0;
    for (size_t i = 0; i < senders.size(); ++i) {
        const std::vector<std::string> packets = rawPackets(1, senders[i], patternText(48000, static_cast<char>(i)));
        writeAll(fd, packets[0] + packets[1] + packets[2] + packets[3]);
        if (i % 10 == 9) {
            readPipe->poll();
            mostHeld = std::max(mostHeld, readPipe->getPartialStringBytes());
        }
    }
    EXPECT_GT(mostHeld, bound / 2);
    EXPECT_LE(mostHeld, bound);
    EXPECT_TRUE(capture.contains(Limits::exceededText(Limit::MAX_PARTIAL_MESSAGE_BYTES))) << capture.lines().size();
    EXPECT_LT(readPipe->getPartialStringCount(), senders.size());
    // The senders end: their strings go, and so does what they held.
    ::close(hold[1]);
    for (pid_t sender : senders) {
        EXPECT_EQ(waitChild(sender), 0);
    }
    ::close(hold[0]);
    readPipe->poll();
    readPipe->poll();
    EXPECT_EQ(readPipe->getPartialStringCount(), 0u);
    EXPECT_EQ(readPipe->getPartialStringBytes(), 0u);
    ::close(fd);
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    Limits::reset();
}

// A live writer that stops mid-string: dropped once it has not grown for killStalledPipeMicroseconds.
TEST_F(PipesTest, StalledWriterPartialStringIsDropped)
{
    configurePipeTimers("killStalledPipeMicroseconds=100000\n");
    LogCapture capture(2);
    const std::string path = pipePath("stalled");
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ReadPipePtr readPipe = ReadPipe::getPipe(handle);
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    writeAll(fd, rawPackets(1, ::getpid(), std::string(2000, 's'))[0]);
    readPipe->poll();
    EXPECT_EQ(readPipe->getPartialStringCount(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    readPipe->poll();
    EXPECT_EQ(readPipe->getPartialStringCount(), 0u);
    EXPECT_TRUE(capture.contains("dropping the unfinished string of stalled process"));
    ::close(fd);
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
}

// A reader that never drains: the writer declares the pipe dead once nothing moved for
// killStalledPipeMicroseconds, and the timeslice closes it.
TEST_F(PipesTest, NeverDrainingReaderKillsTheWritePipe)
{
    configurePipeTimers("killStalledPipeMicroseconds=200000\nsleepStalledPipeMicroseconds=1000\n");
    const std::string path = pipePath("full");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    LogCapture capture(3);
    const int32_t handle = Pipes::openWriteNamedPipe(path, 0, "sleepy", TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(Pipes::writeToNamedPipe(handle, std::string(4000, 'f') + "\n"));
    }
    WritePipePtr writePipe = WritePipe::getPipe(handle);
    const auto start = std::chrono::steady_clock::now();
    while (writePipe->getState() != WritePipeState::Error &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        writePipe->poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(writePipe->getState(), WritePipeState::Error);
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_TRUE(capture.contains("pipe is dead stopped 0 sleepy"));
    EXPECT_TRUE(capture.contains("pipe stalling - waiting for stalledPipe interval packetSize = "));
    Pipes::timeslice();
    EXPECT_EQ(writePipe->getState(), WritePipeState::Closed);
    EXPECT_TRUE(writePipe->getIsBufferEmpty()) << "what was queued is given up";
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    EXPECT_FALSE(WritePipe::getPipe(handle));
    ::close(reader);
}

// A write pipe whose reader process ends is declared dead at once.
TEST_F(PipesTest, EndedReaderProcessKillsTheWritePipe)
{
    const std::string path = pipePath("gone");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    pid_t reader = forkChild([]() { return 0; });
    ASSERT_EQ(waitChild(reader), 0);
    LogCapture capture(3);
    const int32_t handle = Pipes::openWriteNamedPipe(path, reader, "ended", TrailingPathCharHandling::Check);
    ASSERT_TRUE(Pipes::writeToNamedPipe(handle, "x\n"));
    WritePipePtr writePipe = WritePipe::getPipe(handle);
    writePipe->poll();
    EXPECT_EQ(writePipe->getState(), WritePipeState::Error);
    EXPECT_TRUE(capture.contains(Utils::stringWithFormat("process has stopped %ld ended", static_cast<long>(reader))));
}

// Without a reader the writer retries the open once per sleepWaitForPipeMicroseconds; a reader
// that is away (a requester that had its answer and ended) is no fault, and nothing is logged.
// The strings leave when the reader comes.
TEST_F(PipesTest, AbsentReaderIsWaitedForQuietly)
{
    configurePipeTimers("sleepWaitForPipeMicroseconds=50000\n");
    const std::string path = pipePath("late");
    LogCapture capture(2);
    EXPECT_EQ(Pipes::openWriteNamedPipe(path, 0, "late", TrailingPathCharHandling::Check), 0)
        << "no FIFO: no pipe";
    EXPECT_TRUE(WritePipe::isAllIdle());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int32_t handle = Pipes::openWriteNamedPipe(path, 0, "late", TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    EXPECT_TRUE(Pipes::writeToNamedPipe(handle, "first\n"));
    for (int i = 0; i < 20; ++i) {
        Pipes::timeslice();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(capture.count("rawOpen()"), 0u);
    for (const VtlTest::LogLine& line : capture.lines()) {
        EXPECT_GT(line.level, Logger::LOG_LEVEL_ERROR) << line.message;
    }
    EXPECT_FALSE(WritePipe::getPipe(handle)->getIsBufferEmpty());

    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!WritePipe::getPipe(handle)->getIsBufferEmpty() && std::chrono::steady_clock::now() < deadline) {
        Pipes::timeslice();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char bytes[64];
    EXPECT_EQ(::read(reader, bytes, sizeof(bytes)), 24 + 8 + 6);
    // Closing with nothing queued unregisters at once.
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    EXPECT_FALSE(WritePipe::getPipe(handle));
    ::close(reader);
}

// Closing a write pipe that still holds data keeps it until it has drained.
TEST_F(PipesTest, CloseWaitsForTheWritePipeToDrain)
{
    const std::string path = pipePath("drain");
    const int32_t readHandle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    const int32_t writeHandle = Pipes::openWriteNamedPipe(path, 0, "drain", TrailingPathCharHandling::Check);
    const std::string big(200 * 1024, 'd');
    EXPECT_TRUE(Pipes::writeToNamedPipe(writeHandle, big + "\n"));
    EXPECT_TRUE(Pipes::closeNamedPipe(writeHandle));
    EXPECT_TRUE(WritePipe::getPipe(writeHandle)) << "still sending";
    EXPECT_FALSE(WritePipe::isAllIdle());
    std::vector<std::string> strings;
    // Until it has arrived: the writer waits between writes into a full FIFO, so a number of
    // timeslices may run out before that in a fast build.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (strings.empty() && std::chrono::steady_clock::now() < deadline) {
        Pipes::timeslice();
        std::string text;
        bool readComplete = false;
        if (Pipes::readFromNamedPipe(text, readHandle, readComplete, '\n')) {
            strings.push_back(text);
        }
    }
    ASSERT_EQ(strings.size(), 1u);
    EXPECT_EQ(strings[0], big);
    Pipes::timeslice();
    EXPECT_FALSE(WritePipe::getPipe(writeHandle)) << "closed once drained";
    EXPECT_TRUE(WritePipe::isAllIdle());
    EXPECT_TRUE(Pipes::closeNamedPipe(readHandle));
}

// Handles: never 0, and the candidate only moves forward.
TEST_F(PipesTest, HandleAllocation)
{
    for (bool isSecondClosed : {false, true}) {
        SCOPED_TRACE(isSecondClosed ? "both closed" : "second still open");
        std::string output = VtlTest::runInChild([&]() {
            const std::string first = pipePath("first");
            const std::string second = pipePath("second");
            ::mkfifo(second.c_str(), 0600);
            const int32_t a = Pipes::openReadNamedPipe(first, TrailingPathCharHandling::Check);
            const int32_t b = Pipes::openWriteNamedPipe(second, 0, "second", TrailingPathCharHandling::Check);
            Pipes::closeNamedPipe(a);
            if (isSecondClosed) {
                Pipes::closeNamedPipe(b);
            }
            const int32_t c = Pipes::openReadNamedPipe(pipePath("third"), TrailingPathCharHandling::Check);
            return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
        });
        EXPECT_EQ(output, isSecondClosed ? "1 2 2" : "1 2 3");
    }
}

// The facade's open counts, unknown handles and deletes.
TEST_F(PipesTest, FacadeOpenCountsAndDeletes)
{
    const std::string path = pipePath("shared");
    LogCapture capture(3);
    const int32_t first = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    const int32_t second = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(capture.contains("pipe opened more than once"));
    EXPECT_TRUE(Pipes::namedPipeIsActive(path));
    struct stat status;
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(Pipes::closeNamedPipe(first));
    EXPECT_TRUE(capture.contains("pipe remains open"));
    EXPECT_TRUE(Pipes::namedPipeExists(path));
    EXPECT_TRUE(Pipes::closeNamedPipe(first));
    EXPECT_FALSE(Pipes::namedPipeExists(path));
    EXPECT_FALSE(ReadPipe::getPipe(first));

    capture.clear();
    EXPECT_TRUE(Pipes::closeNamedPipe(12345));
    EXPECT_TRUE(capture.contains("EXPECTED failed: 'closeCount == 1' evaluates to false"));
    std::string text;
    bool readComplete = true;
    EXPECT_FALSE(Pipes::readFromNamedPipe(text, 12345, readComplete, '\n'));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'readPipe' evaluates to false"));
    EXPECT_FALSE(Pipes::writeToNamedPipe(12345, "x"));
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'writePipe' evaluates to false"));
    EXPECT_EQ(Pipes::openReadNamedPipe("", TrailingPathCharHandling::Check), 0);
    EXPECT_TRUE(capture.contains("SANITY_CHECK failed: '! namedPipePath.empty()' evaluates to false"));

    // Deleting the pipe that this process reads closes the reader and unregisters it.
    const int32_t own = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ReadPipePtr readPipe = ReadPipe::getPipe(own);
    ASSERT_TRUE(readPipe);
    EXPECT_TRUE(Pipes::deleteNamedPipe(path));
    EXPECT_FALSE(Dirs::exists(path));
    EXPECT_EQ(readPipe->getState(), ReadPipeState::Closed);
    EXPECT_FALSE(ReadPipe::getPipe(own));
    EXPECT_FALSE(ReadPipe::getPipe(path));
}

// The pipe folder and the FIFOs are the boundary to other processes: links and other users'
// files are refused, and a pipe that cannot be opened gives no handle.
TEST_F(PipesTest, UntrustedFilesAreRefused)
{
    LogCapture capture(2);
    EXPECT_EQ(Pipes::openReadNamedPipe(fFolder + "missing/pipe", TrailingPathCharHandling::Check), 0);
    EXPECT_TRUE(capture.contains("parentDir does not exist"));
    EXPECT_TRUE(ReadPipe::getPipesByExternalHandle().empty()) << "nothing registered";

    // A link to a FIFO is not a pipe.
    TempDir elsewhere;
    const std::string fifo = elsewhere.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = pipePath("linked");
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    EXPECT_FALSE(Pipes::namedPipeExists(link));
    EXPECT_EQ(Pipes::openWriteNamedPipe(link, 0, "linked", TrailingPathCharHandling::Check), 0);
    EXPECT_EQ(Pipes::openReadNamedPipe(link, TrailingPathCharHandling::Check), 0) << "mkfifo fails on the link";
    EXPECT_TRUE(Pipes::deleteNamedPipe(link));
    EXPECT_TRUE(VtlTest::pathExists(link)) << "a link is left alone";

    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs root";
    }
    // A FIFO of another user.
    const std::string foreign = pipePath("foreign");
    ASSERT_EQ(::mkfifo(foreign.c_str(), 0666), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    capture.clear();
    EXPECT_EQ(Pipes::openReadNamedPipe(foreign, TrailingPathCharHandling::Check), 0);
    EXPECT_TRUE(capture.contains("is not a named pipe of this user"));
    const int32_t writeHandle = Pipes::openWriteNamedPipe(foreign, 0, "foreign", TrailingPathCharHandling::Check);
    int reader = ::open(foreign.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(Pipes::writeToNamedPipe(writeHandle, "secret\n"));
    int waiting = -1;
    ASSERT_EQ(::ioctl(reader, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0) << "nothing is written into another user's FIFO";
    ::close(reader);

    // A folder of another user.
    const std::string foreignFolder = fFolder + "other";
    ASSERT_EQ(::mkdir(foreignFolder.c_str(), 0777), 0);
    ASSERT_EQ(::chown(foreignFolder.c_str(), 65534, 65534), 0);
    capture.clear();
    EXPECT_EQ(Pipes::openReadNamedPipe(foreignFolder + "/pipe", TrailingPathCharHandling::Check), 0);
    EXPECT_TRUE(capture.contains("belongs to another user"));
    EXPECT_FALSE(VtlTest::pathExists(foreignFolder + "/pipe"));
}

// The event loop's sleep: input on a read pipe ends it, a writer that has come and gone does not
// (the FIFO would report a hang-up for ever), and a packet already read ahead means no sleep.
TEST_F(PipesTest, WaitForInputEndsOnDataNotOnHangUp)
{
    using namespace std::chrono;
    const std::string path = pipePath("wake");
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    std::vector<pollfd> handles;
    ASSERT_TRUE(Pipes::getInputWaitHandles(handles));
    ASSERT_EQ(handles.size(), 1u);

    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto start = steady_clock::now();
    Pipes::waitForInput(handles, 200000);
    EXPECT_GE(steady_clock::now() - start, milliseconds(190)) << "a hang-up ended the sleep";

    const std::string packet = rawPacket(1, 0, ::getpid(), lengthBytes(3) + "hi\n");
    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        int writerFd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        writeAll(writerFd, packet);
        ::close(writerFd);
    });
    start = steady_clock::now();
    Pipes::waitForInput(handles, 60000000);
    EXPECT_LT(steady_clock::now() - start, seconds(30)) << "the input did not end the sleep";
    writer.join();

    // Read ahead but not taken: nothing to wait for.
    writeAll(fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK), packet + packet);
    ::close(fd);
    EXPECT_EQ(readStrings(handle, 1), std::vector<std::string>{"hi"});
    EXPECT_FALSE(Pipes::getInputWaitHandles(handles));
    EXPECT_EQ(readStrings(handle, 2), (std::vector<std::string>{"hi", "hi"}));
    EXPECT_TRUE(Pipes::getInputWaitHandles(handles));
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    EXPECT_TRUE(Pipes::getInputWaitHandles(handles));
    EXPECT_TRUE(handles.empty());
}

// A reader that is to end without losing anything withdraws its FIFO: no process can open it any
// more, a writer that holds it can still write and what it wrote is read, and the pipe counts as
// drained only once nothing is left in it and no writer holds it. It can be put back where it was,
// unless something took that path meanwhile; closing it removes the withdrawn FIFO and leaves
// whatever took its path alone.
TEST_F(PipesTest, AWithdrawnPipeIsReadUntilNoWriterHoldsIt)
{
    LogCapture capture(2);
    const std::string path = pipePath("withdrawn");
    const std::string withdrawnPath = fHome.home() + "/withdrawn.pipe";
    const auto packet = [](const std::string& text) { return rawPacket(1, 0, ::getpid(), lengthBytes(text.size()) + text); };
    const int32_t handle = Pipes::openReadNamedPipe(path, TrailingPathCharHandling::Check);
    ASSERT_NE(handle, 0);
    EXPECT_FALSE(Pipes::isReadNamedPipeDrained(handle)) << "a pipe in its place can always be written to";
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);

    ASSERT_TRUE(Pipes::withdrawReadNamedPipe(handle, withdrawnPath));
    EXPECT_FALSE(Pipes::namedPipeExists(path));
    EXPECT_TRUE(Pipes::namedPipeExists(withdrawnPath));
    EXPECT_FALSE(Pipes::isReadNamedPipeDrained(handle)) << "a writer holds it";
    writeAll(writer, packet("hi\n"));
    EXPECT_FALSE(Pipes::isReadNamedPipeDrained(handle));
    ::close(writer);
    EXPECT_FALSE(Pipes::isReadNamedPipeDrained(handle)) << "what the writer left is still to be read";
    EXPECT_EQ(readStrings(handle, 1), std::vector<std::string>{"hi"});
    EXPECT_TRUE(Pipes::isReadNamedPipeDrained(handle));

    ASSERT_TRUE(Pipes::restoreReadNamedPipe(handle));
    EXPECT_TRUE(Pipes::namedPipeExists(path));
    EXPECT_FALSE(VtlTest::pathExists(withdrawnPath));
    EXPECT_FALSE(Pipes::isReadNamedPipeDrained(handle));
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    writeAll(fd, packet("again\n"));
    ::close(fd);
    EXPECT_EQ(readStrings(handle, 1), std::vector<std::string>{"again"});
    EXPECT_TRUE(capture.lines().empty());

    ASSERT_TRUE(Pipes::withdrawReadNamedPipe(handle, withdrawnPath));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(Pipes::restoreReadNamedPipe(handle)) << "its path is taken";
    EXPECT_TRUE(capture.contains("cannot put the pipe " + path + " back: File exists"));
    EXPECT_TRUE(Pipes::closeNamedPipe(handle));
    EXPECT_FALSE(VtlTest::pathExists(withdrawnPath));
    EXPECT_TRUE(Pipes::namedPipeExists(path)) << "what took its path is not its own";
}
