// The named-pipe transport between two processes, next to a raw FIFO, and the path of a message
// from object to pipe string and back.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlData/VtlDataNull.h"
#include "VtlData/VtlDataString.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlSerializer/VtlSimpleSerializer.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlUtils.h"

using namespace Vtl;

namespace {

// Sets up the process environment on the first call and returns the same folder afterwards. HOME
// and XDG_DATA_HOME are changed before the coordinator is created, so that what it derives from
// them lies in the temporary folder. SIGPIPE is ignored because a write to a pipe whose reader has
// gone would otherwise end the process instead of returning an error.
const std::string& pipeFolder()
{
    static const std::string folder = [] {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array.
        char home[] = "/tmp/vtl_bench_pipes_XXXXXX";
        if (!::mkdtemp(home)) {
            std::abort();
        }
        ::setenv("HOME", home, 1);
        const std::string dataHome = std::string(home) + "/data";
        ::mkdir(dataHome.c_str(), 0700);
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        ::signal(SIGPIPE, SIG_IGN);
        setLogLevel(1);
        InternalCoordinator::factory();
        return InternalCoordinator::getPipeFolderPath();
    }();
    return folder;
}

void waitForFifo(const std::string& path)
{
    // There is no time limit: this waits for as long as the other process has not created its
    // pipe.
    while (!Pipes::namedPipeExists(path)) {
        ::usleep(100);
    }
}

// One string from the read pipe, polling the write pipes meanwhile.
std::string receive(int32_t readHandle)
{
    std::string text;
    bool readComplete = false;
    while (!Pipes::readFromNamedPipe(text, readHandle, readComplete, '\n')) {
        // A large message may still be partly in the write buffer while its answer is awaited.
        // Without this call the peer would not get the rest, and both processes would wait for
        // each other.
        WritePipe::timeslice();
        ::sched_yield();
    }
    return text;
}

void sendAll(int32_t writeHandle)
{
    WritePipePtr writePipe = WritePipe::getPipe(writeHandle);
    // Polls until the buffer is empty; a handle without a write pipe ends the loop at once.
    while (writePipe && !writePipe->getIsBufferEmpty()) {
        writePipe->poll();
    }
}

// The peer process: reads strings from its pipe and answers each with the same string ("echo")
// or with one byte ("ack"), until "quit". Forked before this process opens any pipe of its own.
pid_t startTransportPeer(const std::string& toPeer, const std::string& fromPeer, bool isEcho)
{
    pid_t pid = ::fork();
    // The parent leaves here with the child's process id; everything below runs in the child.
    if (pid != 0) {
        return pid;
    }
    const int32_t in = Pipes::openReadNamedPipe(toPeer, TrailingPathCharHandling::Check);
    // Each side opens its own read pipe before it waits for the other's, so the two waits cannot
    // block each other.
    waitForFifo(fromPeer);
    const int32_t out = Pipes::openWriteNamedPipe(fromPeer, ::getppid(), "bench", TrailingPathCharHandling::Check);
    for (;;) {
        std::string text = receive(in);
        // receive() returns the text without its newline, so "quit\n" arrives as "quit", and the
        // echo below has to add the newline again.
        if (text == "quit") {
            break;
        }
        Pipes::writeToNamedPipe(out, isEcho ? text + "\n" : std::string("k\n"));
        sendAll(out);
    }
    // _exit runs no destructors or exit handlers, so whatever is still buffered has to go out
    // here.
    sendAll(out);
    Pipes::closeNamedPipe(in);
    ::_exit(0);
}

// Owns one peer process and the two pipes to it, from construction until the peer has ended. The
// path names take the peer's side: it reads toPeer and writes fromPeer.
struct TransportPair {
    std::string toPeer;
    std::string fromPeer;
    pid_t peer = 0;
    int32_t in = 0;
    int32_t out = 0;

    TransportPair(const char* name, bool isEcho)
    {
        // On first use pipeFolder() does its setup here, before the fork, so the peer inherits the
        // environment and the ignored SIGPIPE.
        toPeer = pipeFolder() + name + ".peer";
        fromPeer = pipeFolder() + name + ".self";
        peer = startTransportPeer(toPeer, fromPeer, isEcho);
        in = Pipes::openReadNamedPipe(fromPeer, TrailingPathCharHandling::Check);
        waitForFifo(toPeer);
        out = Pipes::openWriteNamedPipe(toPeer, peer, "peer", TrailingPathCharHandling::Check);
    }
    ~TransportPair()
    {
        // The peer leaves its loop only on this message, so it must be sent completely before
        // waitpid, which would otherwise block. The pipes stay open until the peer has ended.
        Pipes::writeToNamedPipe(out, "quit\n");
        sendAll(out);
        int status = 0;
        ::waitpid(peer, &status, 0);
        Pipes::closeNamedPipe(out);
        Pipes::closeNamedPipe(in);
        Pipes::timeslice();
    }
};

// The same round trip over two raw FIFOs, read and written without blocking, as the transport
// does.
struct RawPair {
    std::string toPeer;
    std::string fromPeer;
    pid_t peer = 0;
    int in = -1;
    int out = -1;

    // Messages have a fixed length and no delimiter: both sides count bytes, so each message must
    // be exactly this long.
    explicit RawPair(size_t length)
    {
        toPeer = pipeFolder() + "raw.peer";
        fromPeer = pipeFolder() + "raw.self";
        ::mkfifo(toPeer.c_str(), 0600);
        ::mkfifo(fromPeer.c_str(), 0600);
        peer = ::fork();
        if (peer == 0) {
            int peerIn = ::open(toPeer.c_str(), O_RDONLY | O_NONBLOCK);
            int peerOut = -1;
            // A non-blocking open for writing fails while no process has the FIFO open for
            // reading, hence the retry. The read side above opens at once even without a writer.
            while ((peerOut = ::open(fromPeer.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
                ::usleep(100);
            }
            std::string buffer(length, '\0');
            for (;;) {
                size_t got = 0;
                while (got < length) {
                    ssize_t count = ::read(peerIn, buffer.data() + got, length - got);
                    // Zero means that no writer is connected yet and a negative count usually that
                    // no data is there; both just lead to another try.
                    if (count > 0) {
                        got += static_cast<size_t>(count);
                    } else {
                        ::sched_yield();
                    }
                }
                // The first byte alone tells the end, so a payload must not begin with 'q'.
                if (buffer[0] == 'q') {
                    break;
                }
                // A non-blocking write of at most PIPE_BUF bytes goes out whole or not at all, so
                // repeating it sends nothing twice. The length must stay within that limit.
                while (::write(peerOut, buffer.data(), length) != static_cast<ssize_t>(length)) {
                }
            }
            ::_exit(0);
        }
        in = ::open(fromPeer.c_str(), O_RDONLY | O_NONBLOCK);
        while ((out = ::open(toPeer.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
            ::usleep(100);
        }
    }
    void roundTrip(std::string& buffer)
    {
        const size_t length = buffer.size();
        while (::write(out, buffer.data(), length) != static_cast<ssize_t>(length)) {
        }
        size_t got = 0;
        while (got < length) {
            ssize_t count = ::read(in, buffer.data() + got, length - got);
            if (count > 0) {
                got += static_cast<size_t>(count);
            } else {
                ::sched_yield();
            }
        }
    }
    ~RawPair()
    {
        // The peer collects a full message before it looks at the first byte, so this has to match
        // the length of 101 that BM_RoundTrip100 passes.
        std::string quit(101, 'q');
        while (::write(out, quit.data(), quit.size()) != static_cast<ssize_t>(quit.size())) {
        }
        int status = 0;
        ::waitpid(peer, &status, 0);
        ::close(in);
        ::close(out);
        ::unlink(toPeer.c_str());
        ::unlink(fromPeer.c_str());
    }
};

// A 100-byte string there and back through the transport and through raw FIFOs, alternately in
// the same run; the counters give both times and their ratio.
void BM_RoundTrip100(benchmark::State& state)
{
    TransportPair transport("roundtrip", true);
    RawPair raw(101);
    const std::string text(100, 'r');
    // The newline makes this 101 bytes, the same amount that the transport carries.
    std::string rawBuffer = text + "\n";
    double transportSeconds = 0;
    double rawSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Pipes::writeToNamedPipe(transport.out, text + "\n");
        std::string reply = receive(transport.in);
        auto middle = std::chrono::steady_clock::now();
        raw.roundTrip(rawBuffer);
        auto end = std::chrono::steady_clock::now();
        if (reply != text) {
            state.SkipWithError("the echo differs");
            break;
        }
        transportSeconds += std::chrono::duration<double>(middle - start).count();
        rawSeconds += std::chrono::duration<double>(end - middle).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    // Mean time per round trip in microseconds: 0.02 seconds over 1000 iterations gives 20.
    state.counters["transport_us"] = transportSeconds / iterations * 1e6;
    state.counters["raw_fifo_us"] = rawSeconds / iterations * 1e6;
    state.counters["ratio"] = rawSeconds > 0 ? transportSeconds / rawSeconds : 0;
}

// 1 MiB strings one way through the transport; the peer acknowledges each with one byte.
void BM_Transport1MiBOneWay(benchmark::State& state)
{
    TransportPair transport("oneway", false);
    // The newline counts towards the size: 1048575 letters and the delimiter make exactly 1 MiB.
    const std::string text = std::string(1024 * 1024 - 1, 'm') + "\n";
    for (auto _ : state) {
        Pipes::writeToNamedPipe(transport.out, text);
        std::string ack = receive(transport.in);
        if (ack != "k") {
            state.SkipWithError("no acknowledgement");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void registerClasses()
{
    // Several benchmarks call this in one process; the flag keeps the classes from being
    // registered twice.
    static bool registered = false;
    if (!registered) {
        registered = true;
        SimpleSerializer::registerDeregisterClass(RegisterDeregister::REGISTER);
        DataNull::registerDeregisterClass(RegisterDeregister::REGISTER);
        DataString::registerDeregisterClass(RegisterDeregister::REGISTER);
    }
}

// Script-like text with the characters that both escapes change now and then.
std::string sampleText(size_t length)
{
    const std::string pattern = "var result = evalScript('x-y');\n\tif (a > b) { \"ok\\n\" }";
    std::string text;
    while (text.size() < length) {
        text += pattern;
    }
    // Cuts the last copy of the pattern so that the text has exactly the requested length.
    text.resize(length);
    return text;
}

// A 1 MiB DataString from object to pipe string: serialize, then escape for the pipe.
void BM_DataString1MiBToPipeString(benchmark::State& state)
{
    registerClasses();
    IObjectPtr dataString = DataString::factoryFromString(sampleText(1024 * 1024));
    for (auto _ : state) {
        std::string pipeString = Utils::escapeIPC(Data_abstract::serializeToStr(dataString));
        benchmark::DoNotOptimize(pipeString);
    }
    // Counts the 1 MiB of source text, not the length of the escaped string.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024 * 1024);
}

// And back: unescape the pipe string, then rebuild the object.
void BM_DataString1MiBFromPipeString(benchmark::State& state)
{
    registerClasses();
    // Built once outside the loop, so only unescaping and rebuilding are timed.
    const std::string pipeString =
        Utils::escapeIPC(Data_abstract::serializeToStr(DataString::factoryFromString(sampleText(1024 * 1024))));
    for (auto _ : state) {
        IObjectPtr copy = Data_abstract::deserializeFromStr(Utils::unescapeIPC(pipeString));
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024 * 1024);
}

} // namespace

// Much of a round trip is spent in the peer process, which this process's CPU time leaves out, so
// the pipe benchmarks go by wall time.
BENCHMARK(BM_RoundTrip100)->UseRealTime();
BENCHMARK(BM_Transport1MiBOneWay)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataString1MiBToPipeString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataString1MiBFromPipeString)->Unit(benchmark::kMillisecond);
