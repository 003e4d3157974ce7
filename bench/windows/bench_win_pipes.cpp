// The Windows named pipes between two processes under wine64: round trips of small strings and
// the rate of large ones, through an echoing peer (this program started again with "echo"). Wine
// is not Windows: the figures say that the transport works and roughly how it compares, nothing
// more.
#include <benchmark/benchmark.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlPipes.h"

using namespace Vtl;

namespace {

// Echoes every string of its own pipe into the other one, until the stop file appears.
int echo(const std::string& ownPath, const std::string& replyPath, const std::string& stopPath)
{
    setLogLevel(1);
    const int32_t readHandle = Pipes::openReadNamedPipe(ownPath, TrailingPathCharHandling::Ignore);
    if (readHandle == 0) {
        return 2;
    }
    int32_t writeHandle = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (::GetFileAttributesA(stopPath.c_str()) == INVALID_FILE_ATTRIBUTES &&
           std::chrono::steady_clock::now() < end) {
        Pipes::timeslice();
        std::string text;
        bool isComplete = false;
        while (Pipes::readFromNamedPipe(text, readHandle, isComplete, 0)) {
            if (writeHandle == 0) {
                writeHandle = Pipes::openWriteNamedPipe(replyPath, 0, "", TrailingPathCharHandling::Ignore);
            }
            Pipes::writeToNamedPipe(writeHandle, text);
        }
        std::this_thread::yield();
    }
    Pipes::closeAll();
    return 0;
}

// The echoing peer and this process's ends of the two pipes, for the whole run.
class Session {
public:
    static Session& get()
    {
        static Session session;
        return session;
    }

    // Sends the text and waits for it to come back; false past the deadline.
    bool roundTrip(const std::string& text)
    {
        Pipes::writeToNamedPipe(fWriteHandle, text);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string reply;
        bool isComplete = false;
        while (!Pipes::readFromNamedPipe(reply, fReadHandle, isComplete, 0)) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            Pipes::timeslice();
            std::this_thread::yield();
        }
        return reply.size() == text.size();
    }

    ~Session()
    {
        FILE* stop = std::fopen(fStopPath.c_str(), "wb");
        if (stop) {
            std::fclose(stop);
        }
        if (::WaitForSingleObject(fPeer.hProcess, 10000) != WAIT_OBJECT_0) {
            ::TerminateProcess(fPeer.hProcess, 1);
        }
        ::CloseHandle(fPeer.hProcess);
        Pipes::closeAll();
        std::remove(fStopPath.c_str());
        ::RemoveDirectoryA(fFolder.c_str());
    }

private:
    Session()
    {
        setLogLevel(1);
        char temporary[MAX_PATH + 1];
        ::GetTempPathA(sizeof(temporary), temporary);
        fFolder = std::string(temporary) + "vtl_bench_pipes_" + std::to_string(::GetCurrentProcessId());
        ::CreateDirectoryA(fFolder.c_str(), nullptr);
        const std::string ownPath = fFolder + "\\bench";
        const std::string peerPath = fFolder + "\\peer";
        fStopPath = fFolder + "\\stop";
        fReadHandle = Pipes::openReadNamedPipe(ownPath, TrailingPathCharHandling::Ignore);
        char program[MAX_PATH + 1];
        const DWORD length = ::GetModuleFileNameA(nullptr, program, sizeof(program));
        std::string commandLine = "\"" + std::string(program, length) + "\" echo \"" + peerPath + "\" \"" + ownPath +
                                  "\" \"" + fStopPath + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        if (!::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &fPeer)) {
            std::abort();
        }
        ::CloseHandle(fPeer.hThread);
        while (!Pipes::namedPipeExists(peerPath, TrailingPathCharHandling::Ignore)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fWriteHandle = Pipes::openWriteNamedPipe(peerPath, fPeer.dwProcessId, "", TrailingPathCharHandling::Ignore);
    }

    std::string fFolder;
    std::string fStopPath;
    PROCESS_INFORMATION fPeer{};
    int32_t fReadHandle = 0;
    int32_t fWriteHandle = 0;
};

void BM_WinPipeRoundTrip(benchmark::State& state)
{
    Session& session = Session::get();
    const std::string text(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        if (!session.roundTrip(text)) {
            state.SkipWithError("no echo within the deadline");
            break;
        }
    }
    // Both ways.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_WinPipeRoundTrip)->Arg(100)->Arg(4064)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "echo") {
        return echo(argv[2], argv[3], argv[4]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
