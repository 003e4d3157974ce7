// Bytes that other processes write into a coordinator's pipe, read by the real read side from a
// real FIFO: no crash, memory bounded by what arrives; a packet that breaks its own string's rules
// drops only that sender's string, and a header that cannot be trusted ends the pipe in Error,
// after which the timeslice deletes and unregisters it. A model of the wire format says which
// strings must come out and whether the stream's framing is broken.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VtlUtils/VtlLimits.h"
#include "FuzzSupport.h"
#include "VtlUtils/VtlPipes.h"

namespace {

struct Expected {
    bool isError = false;
    std::vector<std::string> strings;
};

// The wire format's reassembly, as simply as it can be said.
Expected model(const uint8_t* data, size_t size)
{
    struct Partial {
        uint64_t stringNumber;
        uint64_t total;
        uint64_t lastPacket;
        std::string text;
    };
    Expected expected;
    std::map<int32_t, Partial> partials;
    // Per sender, the string whose remaining packets are skipped.
    std::map<int32_t, uint64_t> discarded;
    size_t offset = 0;
    while (size - offset >= 24) {
        uint64_t stringNumber;
        uint64_t packetNumber;
        int32_t processId;
        uint16_t payloadSize;
        std::memcpy(&stringNumber, data + offset, 8);
        std::memcpy(&packetNumber, data + offset + 8, 8);
        std::memcpy(&processId, data + offset + 16, 4);
        std::memcpy(&payloadSize, data + offset + 20, 2);
        if (24u + payloadSize > 512) {
            expected.isError = true;
            break;
        }
        if (size - offset < 24u + payloadSize) {
            // A header without its payload: the descriptor is reopened, the stream is over.
            break;
        }
        const char* payload = reinterpret_cast<const char*>(data + offset + 24);
        offset += 24u + payloadSize;
        // A packet that breaks its own string's rules drops that sender's string only; the rest
        // of that string is skipped, and the other senders' strings go on.
        auto dropString = [&]() {
            partials.erase(processId);
            if (discarded.size() >= static_cast<size_t>(Vtl::Limits::get(Vtl::Limit::MAX_PARTIAL_MESSAGES))) {
                discarded.clear();
            }
            discarded[processId] = stringNumber;
        };
        auto skipped = discarded.find(processId);
        if (skipped != discarded.end()) {
            if (packetNumber != 0 && skipped->second == stringNumber) {
                continue;
            }
            discarded.erase(skipped);
        }
        std::string part;
        auto found = partials.find(processId);
        if (packetNumber == 0) {
            uint64_t total = 0;
            if (payloadSize < 8) {
                dropString();
                continue;
            }
            std::memcpy(&total, payload, 8);
            if (total > static_cast<uint64_t>(Vtl::Limits::get(Vtl::Limit::MAX_MESSAGE_SIZE)) ||
                (found == partials.end() && partials.size() >= static_cast<size_t>(Vtl::Limits::get(Vtl::Limit::MAX_PARTIAL_MESSAGES)))) {
                dropString();
                continue;
            }
            partials[processId] = Partial{stringNumber, total, 0, ""};
            part.assign(payload + 8, payloadSize - 8u);
        } else {
            if (found == partials.end() || found->second.stringNumber != stringNumber ||
                found->second.lastPacket + 1 != packetNumber) {
                dropString();
                continue;
            }
            found->second.lastPacket = packetNumber;
            part.assign(payload, payloadSize);
        }
        Partial& partial = partials[processId];
        if (partial.text.size() + part.size() > partial.total) {
            dropString();
            continue;
        }
        partial.text += part;
        if (partial.text.size() == partial.total) {
            expected.strings.push_back(partial.text);
            partials.erase(processId);
        }
    }
    return expected;
}

const std::string& pipePath()
{
    static const std::string path = [] {
        // The pipe folder of a home of its own.
        char home[] = "/tmp/vtl_fuzz_pipe_XXXXXX";
        if (!::mkdtemp(home)) {
            VtlFuzz::fail("no temporary folder");
        }
        ::setenv("HOME", home, 1);
        ::setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
        VtlFuzz::initOnce();
        return Vtl::InternalCoordinator::getPipeFolderPath() + "fuzz";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = pipePath();
    // What one FIFO holds at once.
    if (size > 60 * 1024) {
        size = 60 * 1024;
    }
    const Expected expected = model(data, size);

    const int32_t handle = Vtl::Pipes::openReadNamedPipe(path, Vtl::TrailingPathCharHandling::Check);
    Vtl::ReadPipePtr readPipe = Vtl::ReadPipe::getPipe(handle);
    if (!readPipe) {
        VtlFuzz::fail("the pipe did not open");
    }
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0 || (size > 0 && ::write(writer, data, size) != static_cast<ssize_t>(size))) {
        VtlFuzz::fail("the FIFO did not take the input");
    }
    readPipe->poll();
    readPipe->poll();

    const bool isError = readPipe->getState() == Vtl::ReadPipeState::Error;
    if (isError != expected.isError) {
        VtlFuzz::fail(isError ? "Error without a protocol error" : "a protocol error did not end in Error");
    }
    if (isError) {
        Vtl::Pipes::timeslice();
        if (Vtl::ReadPipe::getPipe(handle) || Vtl::Pipes::namedPipeExists(path)) {
            VtlFuzz::fail("a pipe in Error was not deleted and unregistered");
        }
    } else {
        std::vector<std::string> strings;
        while (readPipe->getQueuedStringCount() > 0) {
            std::string text;
            bool readComplete = false;
            readPipe->read(text, readComplete, 0);
            strings.push_back(text);
        }
        if (strings != expected.strings) {
            VtlFuzz::fail("the strings read differ from the strings written");
        }
        Vtl::Pipes::closeNamedPipe(handle);
        if (Vtl::ReadPipe::getPipe(handle) || Vtl::Pipes::namedPipeExists(path)) {
            VtlFuzz::fail("a closed pipe stayed");
        }
    }
    ::close(writer);
    return 0;
}
