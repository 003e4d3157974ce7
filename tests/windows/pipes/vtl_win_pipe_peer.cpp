// The other process of the pipe tests.
//   vtl_win_pipe_peer write <pipe file path> <size:seed>...
//     sends the strings through the pipe layer's writing end, waits until they have left and
//     closes; exit code 0 when all left.
//   vtl_win_pipe_peer partial <pipe file path> <size> <packets> <marker file>
//     connects to the system pipe itself, sends the first packets of a string of that size, makes
//     the marker file and stays (until it is killed, or a minute has passed).
//   vtl_win_pipe_peer small <pipe file path> <size> <packets>
//     connects to the system pipe itself, sends a whole string of that size in that many small
//     packets (all of them fit the pipe's buffer, so no write waits for the reader) and ends at
//     once; exit code 0 when all were written.
//   vtl_win_pipe_peer oversized <pipe file path>
//     connects to the system pipe itself, sends the first packet of a string and then a packet
//     whose header announces more payload than a packet holds; exit code 0 once the reader has
//     ended the connection (a later write fails), 5 when it has not within a minute.
//   vtl_win_pipe_peer hold <pipe file path> <marker file>
//     makes a system pipe of the pipe's name itself (as any process could), waiting for a
//     client, makes the marker file and stays (until it is killed, or a minute has passed).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "PipeTestStrings.h"
#include "VtlUtils/VtlPipes.h"
#include "VtlUtils/VtlWinProcess.h"

using namespace Vtl;

namespace {

int writeStrings(const std::string& path, int count, char** sizesAndSeeds)
{
    const int32_t handle = Pipes::openWriteNamedPipe(path, 0, "", TrailingPathCharHandling::Ignore);
    if (handle == 0) {
        return 2;
    }
    for (int i = 0; i < count; ++i) {
        if (!Pipes::writeToNamedPipe(handle, VtlWinTest::pipeTestString(sizesAndSeeds[i]))) {
            return 3;
        }
    }
    Pipes::closeNamedPipe(handle);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (WritePipe::getPipe(path)) {
        if (std::chrono::steady_clock::now() > end) {
            return 4;
        }
        Pipes::timeslice();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

HANDLE connectRaw(const std::string& path)
{
    const std::string rawName = "\\\\.\\pipe\\" + path;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((pipe = ::CreateFileA(rawName.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) ==
           INVALID_HANDLE_VALUE) {
        if (std::chrono::steady_clock::now() > end) {
            return INVALID_HANDLE_VALUE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    return pipe;
}

int writeOversized(const std::string& path)
{
    HANDLE pipe = connectRaw(path);
    if (pipe == INVALID_HANDLE_VALUE) {
        return 2;
    }
    PipePacket packet{};
    packet.fStringNumber = 1;
    packet.fProcessId = static_cast<int32_t>(::GetCurrentProcessId());
    const uint64_t length = 20000;
    std::memcpy(packet.fPayload, &length, sizeof(length));
    packet.fPayloadSize = 4000;
    DWORD written = 0;
    if (!::WriteFile(pipe, &packet, static_cast<DWORD>(PipePacket::headerSize + packet.fPayloadSize), &written,
                     nullptr)) {
        return 3;
    }
    packet.fPacketNumber = 1;
    packet.fPayloadSize = PipePacket::dataSize + 1;
    if (!::WriteFile(pipe, &packet, static_cast<DWORD>(PipePacket::headerSize + 100), &written, nullptr)) {
        return 3;
    }
    // The reader drops the connection: a later write fails.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        packet.fPacketNumber = 2;
        packet.fPayloadSize = 10;
        if (!::WriteFile(pipe, &packet, static_cast<DWORD>(PipePacket::headerSize + 10), &written, nullptr)) {
            return 0;
        }
    }
    return 5;
}

// Writes packet `number` of string 1 (`text`, from `offset` on, at most `chunk` bytes of it) as
// this process's; false when the write fails.
bool writeTextPacket(HANDLE pipe, uint64_t number, const std::string& text, size_t& offset, size_t chunk)
{
    PipePacket packet{};
    packet.fStringNumber = 1;
    packet.fPacketNumber = number;
    packet.fProcessId = static_cast<int32_t>(::GetCurrentProcessId());
    size_t payload = 0;
    if (number == 0) {
        const uint64_t length = text.size();
        std::memcpy(packet.fPayload, &length, sizeof(length));
        payload = sizeof(length);
    }
    const size_t count = std::min({chunk, PipePacket::dataSize - payload, text.size() - offset});
    std::memcpy(packet.fPayload + payload, text.data() + offset, count);
    offset += count;
    packet.fPayloadSize = static_cast<uint16_t>(payload + count);
    DWORD written = 0;
    return ::WriteFile(pipe, &packet, static_cast<DWORD>(PipePacket::headerSize + packet.fPayloadSize), &written,
                       nullptr) != 0;
}

int writePartial(const std::string& path, size_t size, int packets, const std::string& marker)
{
    HANDLE pipe = connectRaw(path);
    if (pipe == INVALID_HANDLE_VALUE) {
        return 2;
    }
    const std::string text = VtlWinTest::pipeTestString(size, 1);
    size_t offset = 0;
    for (int i = 0; i < packets; ++i) {
        if (!writeTextPacket(pipe, static_cast<uint64_t>(i), text, offset, text.size())) {
            return 3;
        }
    }
    FILE* file = std::fopen(marker.c_str(), "wb");
    if (!file) {
        return 4;
    }
    std::fclose(file);
    ::Sleep(60000);
    return 5;
}

int writeSmall(const std::string& path, size_t size, size_t packets)
{
    HANDLE pipe = connectRaw(path);
    if (pipe == INVALID_HANDLE_VALUE) {
        return 2;
    }
    const std::string text = VtlWinTest::pipeTestString(size, 1);
    const size_t chunk = (size + packets - 1) / packets;
    size_t offset = 0;
    for (size_t i = 0; i < packets; ++i) {
        if (!writeTextPacket(pipe, i, text, offset, chunk)) {
            return 3;
        }
    }
    ::CloseHandle(pipe);
    return 0;
}

int holdName(const std::string& path, const std::string& marker)
{
    const std::string rawName = "\\\\.\\pipe\\" + path;
    HANDLE pipe = ::CreateNamedPipeA(rawName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 0, 4096, 0,
                                     nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return 2;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ::ConnectNamedPipe(pipe, &overlapped);
    FILE* file = std::fopen(marker.c_str(), "wb");
    if (!file) {
        return 4;
    }
    std::fclose(file);
    ::Sleep(60000);
    return 5;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "write") {
        return writeStrings(argv[2], argc - 3, argv + 3);
    }
    if (argc == 6 && std::string(argv[1]) == "partial") {
        return writePartial(argv[2], std::stoul(argv[3]), std::stoi(argv[4]), argv[5]);
    }
    if (argc == 5 && std::string(argv[1]) == "small") {
        return writeSmall(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
    }
    if (argc == 3 && std::string(argv[1]) == "oversized") {
        return writeOversized(argv[2]);
    }
    if (argc == 4 && std::string(argv[1]) == "hold") {
        return holdName(argv[2], argv[3]);
    }
    return 1;
}
