#include "VtlUtils/VtlPipes.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlMacLinProcess.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

PipeTimePoint pipeNow()
{
    return InternalCoordinator::monotonicNow();
}

std::chrono::nanoseconds microsecondsSetting(OMInt microseconds)
{
    return std::chrono::microseconds(microseconds);
}

// A pipe string in a log line at note level: its length and its ends; the whole text only at
// trace level.
std::string describeString(const std::string& text)
{
    if (getLogLevel() >= 4) {
        return text;
    }
    const size_t endLength = 16;
    if (text.size() <= 2 * endLength) {
        return Utils::stringWithFormat("%zu bytes", text.size());
    }
    std::string head = Utils::escapeIPC(text.substr(0, endLength));
    std::string tail = Utils::escapeIPC(text.substr(text.size() - endLength));
    return Utils::stringWithFormat("%zu bytes, %s...%s", text.size(), head.c_str(), tail.c_str());
}

// The folder of a pipe must be a real folder of this user: the pipes are how other processes
// reach this one. An empty answer is fine; otherwise it is the problem.
std::string checkPipeFolder(const std::string& namedPipePath, bool& isMissing)
{
    isMissing = false;
    const std::string parentDir = Dirs::removeTrailingSeparator(Dirs::getParentPath(namedPipePath, '/'), '/');
    struct stat status;
    if (parentDir.empty() || ::lstat(parentDir.c_str(), &status) != 0) {
        isMissing = true;
        return "parentDir does not exist";
    }
    if (!S_ISDIR(status.st_mode)) {
        return Utils::stringWithFormat("parentDir %s is not a folder", parentDir.c_str());
    }
    if (status.st_uid != ::geteuid()) {
        return Utils::stringWithFormat("parentDir %s belongs to another user (uid %ld) - not used", parentDir.c_str(),
                                       static_cast<long>(status.st_uid));
    }
    return "";
}

// Opens the FIFO at the path without following a link; an open descriptor of anything else than a
// FIFO of this user is closed again. -1 on failure, with errno set.
int openOwnFifo(const std::string& namedPipePath, int flags, std::string& problem)
{
    int handle = ::open(namedPipePath.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) {
        return -1;
    }
    struct stat status;
    if (::fstat(handle, &status) != 0 || !S_ISFIFO(status.st_mode) || status.st_uid != ::geteuid()) {
        problem = Utils::stringWithFormat("%s is not a named pipe of this user - not used", namedPipePath.c_str());
        ::close(handle);
        errno = EPERM;
        return -1;
    }
    return handle;
}

bool reportMessagingActivity()
{
    bool retVal = false;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        retVal = internalCoordinator->reportMessagingActivityInEventLoop();
    VTL_CATCH
    return retVal;
}

const char* coordinatorNameCStr()
{
    return InternalCoordinator::getCoordinatorName().c_str();
}

// How many bytes one poll takes from a FIFO at most, so that a busy pipe cannot hold the main
// task.
constexpr size_t MAX_POLL_BYTES = 1024 * 1024;
// The size of one read from a FIFO (its default capacity).
constexpr size_t READ_CHUNK_SIZE = 64 * 1024;

} // namespace

// --- Pipe ---

int32_t Pipe::fNextPipeExternalHandle = 1;

int32_t Pipe::getPipeExternalHandle()
{
    VTL_TRY
        if (fPipeExternalHandle == 0) {
            fPipeExternalHandle = getNextAvailablePipeExternalHandle();
        }
        SANITY_CHECK(fPipeExternalHandle != 0);
    VTL_CATCH
    return fPipeExternalHandle;
}

int32_t Pipe::getNextAvailablePipeExternalHandle()
{
    int32_t retVal = 0;
    VTL_TRY
        for (;;) {
            const int32_t candidate = fNextPipeExternalHandle;
            bool isTaken = ReadPipe::getPipe(candidate) != nullptr ||
                           WritePipe::fWritePipesByExternalHandle.count(candidate) != 0;
            if (!isTaken && candidate != 0) {
                retVal = candidate;
                break;
            }
            fNextPipeExternalHandle = candidate == -1 ? 1 : candidate + 1;
        }
    VTL_CATCH
    return retVal;
}

int32_t Pipe::openCountIncrement()
{
    int32_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(fOpenCount >= 0);
        if (fOpenCount++ > 0) {
            LOG_WARNING("pipe opened more than once");
        }
        retVal = fOpenCount;
    VTL_CATCH
    return retVal;
}

int32_t Pipe::openCountDecrement()
{
    int32_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(fOpenCount > 0);
        retVal = --fOpenCount;
    VTL_CATCH
    return retVal;
}

// --- ReadPipeHandleBuffer ---

ReadPipeHandleBufferPtr ReadPipeHandleBuffer::factory(const ReadPipePtr& readPipe)
{
    ReadPipeHandleBufferPtr retVal;
    VTL_TRY
        SANITY_CHECK(readPipe);
        const std::string& namedPipePath = readPipe->getNamedPipePath();
        SANITY_CHECK(! namedPipePath.empty());
        retVal.reset(new ReadPipeHandleBuffer(readPipe));
    VTL_CATCH
    return retVal;
}

ReadPipeHandleBuffer::~ReadPipeHandleBuffer()
{
    closeKeepOpenHandle();
    if (getLogLevel() >= 3) {
        if (fHandle != -1) {
            LOG_NOTE(Utils::stringWithFormat("fHandle != NO_RAW_PIPE_HANDLE, %lld instead",
                                             static_cast<long long>(fHandle)));
        }
        if (fState != ReadPipeHandleState::Closed) {
            LOG_NOTE(Utils::stringWithFormat("fState != FINAL_READ_PIPE_HANDLE_STATE; %d instead",
                                             static_cast<int>(fState)));
        }
    }
}

const char* ReadPipeHandleBuffer::getStateName(ReadPipeHandleState state)
{
    switch (state) {
    case ReadPipeHandleState::Error:
        return "Error";
    case ReadPipeHandleState::Open:
        return "Open";
    case ReadPipeHandleState::ReadingPacket:
        return "ReadingPacket";
    case ReadPipeHandleState::ProcessPacket:
        return "ProcessPacket";
    case ReadPipeHandleState::Closed:
        return "Closed";
    }
    LOG_ERROR("unexpected state");
    return "";
}

std::string ReadPipeHandleBuffer::getStateName() const
{
    return getStateName(fState);
}

bool ReadPipeHandleBuffer::switchToState(ReadPipeHandleState state)
{
    bool retVal = false;
    VTL_TRY
        if (state != fState && getLogLevel() >= 3) {
            ReadPipePtr readPipe = fReadPipe.lock();
            LOG_NOTE(Utils::stringWithFormat(
                "%s (%d - 0x%.8X): switch from ReadPipeHandleState::%s to ReadPipeHandleState::%s",
                coordinatorNameCStr(), readPipe ? readPipe->getPipeExternalHandle() : 0,
                static_cast<unsigned>(fHandle), getStateName(fState), getStateName(state)));
        }
        fState = state;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipeHandleBuffer::poll()
{
    VTL_TRY
        fPollBytes = 0;
        bool isRepeating = true;
        while (isRepeating) {
            switch (fState) {
            case ReadPipeHandleState::Closed:
                handleClosedState();
                isRepeating = false;
                break;
            case ReadPipeHandleState::Open:
                // Every whole packet that is waiting is taken in this poll.
                isRepeating = handleOpenState();
                break;
            case ReadPipeHandleState::Error:
                handleErrorState();
                isRepeating = false;
                break;
            case ReadPipeHandleState::ReadingPacket:
                isRepeating = handleReadingPacketState();
                break;
            case ReadPipeHandleState::ProcessPacket:
                isRepeating = handleProcessPacketState();
                break;
            default:
                LOG_ERROR("Unexpected case");
                isRepeating = false;
                break;
            }
        }
    VTL_CATCH
    return false;
}

bool ReadPipeHandleBuffer::handleClosedState()
{
    bool retVal = false;
    VTL_TRY
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        SANITY_CHECK(fHandle == -1);
        SANITY_CHECK(fState == ReadPipeHandleState::Closed);
        std::memset(&fPacket, 0, sizeof(fPacket));
        fPacketSize = 0;
        fBatch.clear();
        fBatchStart = 0;
        std::string problem;
        fHandle = openOwnFifo(readPipe->getNamedPipePath(), O_RDONLY, problem);
        if (fHandle == -1) {
            if (!problem.empty()) {
                LOG_ERROR(problem);
            }
            switchToState(ReadPipeHandleState::Error);
            break;
        }
        // Through the descriptor, so it is the very FIFO just checked and opened.
        fKeepOpenHandle = ::open(("/proc/self/fd/" + std::to_string(fHandle)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        switchToState(ReadPipeHandleState::Open);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipeHandleBuffer::handleOpenState()
{
    bool retVal = false;
    VTL_TRY
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        switchToState(ReadPipeHandleState::ReadingPacket);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipeHandleBuffer::takePacketFromBatch(const ReadPipePtr& readPipe)
{
    const size_t available = fBatch.size() - fBatchStart;
    if (available < PipePacket::headerSize) {
        return false;
    }
    const unsigned char* start = fBatch.data() + fBatchStart;
    std::memcpy(&fPacket, start, PipePacket::headerSize);
    fPacketSize = PipePacket::headerSize + fPacket.fPayloadSize;
    if (available < fPacketSize && fPacketSize <= PipePacket::maxPacketSize) {
        return false;
    }
    return true;
}

bool ReadPipeHandleBuffer::handleReadingPacketState()
{
    bool retVal = false;
    VTL_TRY
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        SANITY_CHECK(fHandle != -1);
        SANITY_CHECK(fState == ReadPipeHandleState::ReadingPacket);
        // Take what the FIFO holds (whole packets, as writers write them whole) until the batch
        // has a whole packet.
        bool isWhole = takePacketFromBatch(readPipe);
        bool isShortRead = false;
        while (!isWhole) {
            int bytesToRead = 0;
            VERIFY(::ioctl(fHandle, FIONREAD, &bytesToRead) == 0);
            const size_t leftover = fBatch.size() - fBatchStart;
            if (leftover + static_cast<size_t>(bytesToRead) < PipePacket::headerSize ||
                fPollBytes >= MAX_POLL_BYTES) {
                break;
            }
            if (bytesToRead == 0) {
                // A header without the whole payload, and the writer wrote no more.
                isShortRead = true;
                break;
            }
            if (fBatchStart > 0) {
                fBatch.erase(fBatch.begin(), fBatch.begin() + static_cast<ptrdiff_t>(fBatchStart));
                fBatchStart = 0;
            }
            const size_t chunk = std::min(static_cast<size_t>(bytesToRead), READ_CHUNK_SIZE);
            fBatch.resize(leftover + chunk);
            ssize_t count = ::read(fHandle, fBatch.data() + leftover, chunk);
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
                count = 0;
            }
            if (count < 0) {
                fBatch.resize(leftover);
                isShortRead = true;
                break;
            }
            fBatch.resize(leftover + static_cast<size_t>(count));
            fPollBytes += static_cast<size_t>(count);
            if (count == 0) {
                break;
            }
            // Messages are flowing: the event loop keeps polling quickly.
            SANITY_CHECK(reportMessagingActivity());
            isWhole = takePacketFromBatch(readPipe);
        }
        if (isShortRead) {
            LOG_ERROR("failed to read correct number of bytes");
            switchToState(ReadPipeHandleState::Error);
            break;
        }
        if (!isWhole) {
            break;
        }
        if (fPacketSize > PipePacket::maxPacketSize) {
            // The header cannot be trusted, and neither can anything after it.
            LOG_ERROR("SANITY_CHECK failed: 'fPacketSize <= 512' evaluates to false");
            readPipe->switchToState(ReadPipeState::Error);
            break;
        }
        std::memcpy(&fPacket, fBatch.data() + fBatchStart, fPacketSize);
        fBatchStart += fPacketSize;
        if (fBatchStart == fBatch.size()) {
            fBatch.clear();
            fBatchStart = 0;
        }
        if (fPacket.fPacketNumber == 0 && fPacket.fProcessId != fLastCheckedProcessId) {
            fLastCheckedProcessId = fPacket.fProcessId;
            if (fPacket.fProcessId <= 0 || !Process::isRunning(fPacket.fProcessId, "")) {
                LOG_WARNING("flushing data from dead process");
            }
        }
        switchToState(ReadPipeHandleState::ProcessPacket);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipeHandleBuffer::handleProcessPacketState()
{
    bool retVal = false;
    VTL_TRY
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        SANITY_CHECK(fState == ReadPipeHandleState::ProcessPacket);
        SANITY_CHECK(fHandle != -1);
        const bool isProcessed = readPipe->processPacket(fPacket);
        std::memset(&fPacket, 0, fPacketSize);
        fPacketSize = 0;
        switchToState(ReadPipeHandleState::Open);
        // A protocol error ends the pipe; nothing more is read from it.
        retVal = isProcessed && readPipe->getState() != ReadPipeState::Error;
    VTL_CATCH
    return retVal;
}

void ReadPipeHandleBuffer::closeKeepOpenHandle()
{
    if (fKeepOpenHandle != -1) {
        ::close(fKeepOpenHandle);
        fKeepOpenHandle = -1;
    }
}

int ReadPipeHandleBuffer::getInputHandle(bool& hasBufferedPacket) const
{
    const size_t buffered = fBatch.size() - fBatchStart;
    hasBufferedPacket = buffered >= PipePacket::headerSize;
    if (fState == ReadPipeHandleState::Closed || fState == ReadPipeHandleState::Error) {
        return -1;
    }
    return fHandle;
}

bool ReadPipeHandleBuffer::handleErrorState()
{
    bool retVal = false;
    VTL_TRY
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        SANITY_CHECK(fState == ReadPipeHandleState::Error);
        SANITY_CHECK(forceFinalState());
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipeHandleBuffer::forceFinalState()
{
    bool retVal = false;
    VTL_TRY
        if (fState != ReadPipeHandleState::Closed) {
            switchToState(ReadPipeHandleState::Closed);
            if (fHandle == -1 && getLogLevel() >= 3) {
                // A descriptor that never opened also ends here.
                LOG_NOTE("fHandle should not be NO_RAW_PIPE_HANDLE");
            }
        }
        if (fHandle != -1) {
            EXPECTED(::close(fHandle) == 0);
            fHandle = -1;
        }
        closeKeepOpenHandle();
        fBatch.clear();
        fBatchStart = 0;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipeHandleBuffer::closeHandle()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fHandle != -1);
        SANITY_CHECK(fState == ReadPipeHandleState::Open);
        EXPECTED(::close(fHandle) == 0);
        fHandle = -1;
        closeKeepOpenHandle();
        switchToState(ReadPipeHandleState::Closed);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// --- ReadPipe ---

std::unordered_map<int32_t, ReadPipePtr> ReadPipe::fReadPipesByExternalHandle(0);
std::unordered_map<std::string, ReadPipePtr> ReadPipe::fReadPipesByPath(0);

ReadPipePtr ReadPipe::getPipe(const std::string& namedPipePath)
{
    ReadPipePtr retVal;
    VTL_TRY
        auto found = fReadPipesByPath.find(namedPipePath);
        if (found == fReadPipesByPath.end()) {
            if (getLogLevel() >= 3) {
                LOG_NOTE(Utils::stringWithFormat("pipe '%s' not found", namedPipePath.c_str()));
            }
            break;
        }
        retVal = found->second;
    VTL_CATCH
    return retVal;
}

ReadPipePtr ReadPipe::getPipe(int32_t pipeExternalHandle)
{
    ReadPipePtr retVal;
    VTL_TRY
        auto found = fReadPipesByExternalHandle.find(pipeExternalHandle);
        if (found == fReadPipesByExternalHandle.end()) {
            if (getLogLevel() >= 3) {
                LOG_NOTE(Utils::stringWithFormat("pipe handle %d not found", pipeExternalHandle));
            }
            break;
        }
        retVal = found->second;
    VTL_CATCH
    return retVal;
}

ReadPipePtr ReadPipe::factory(const std::string& namedPipePath)
{
    ReadPipePtr result;
    VTL_TRY
        result = getPipe(namedPipePath);
        if (result) {
            break;
        }
        ReadPipePtr retVal = std::make_shared<ReadPipe>(namedPipePath);
        // A pipe that cannot be opened is not handed out: the owner sees the failure at once.
        SANITY_CHECK(retVal->open());
        const int32_t handle = retVal->getPipeExternalHandle();
        SANITY_CHECK(handle != 0);
        fReadPipesByExternalHandle[handle] = retVal;
        fReadPipesByPath[namedPipePath] = retVal;
        result = retVal;
    VTL_CATCH
    return result;
}

const char* ReadPipe::getStateName(ReadPipeState state)
{
    switch (state) {
    case ReadPipeState::Error:
        return "Error";
    case ReadPipeState::Unknown:
        return "Unknown";
    case ReadPipeState::NotCreated:
        return "NotCreated";
    case ReadPipeState::Closed:
        return "Closed";
    case ReadPipeState::Open:
        return "Open";
    }
    LOG_ERROR("unexpected state");
    return "";
}

std::string ReadPipe::getStateName() const
{
    return getStateName(fState);
}

bool ReadPipe::switchToState(ReadPipeState state)
{
    bool retVal = false;
    VTL_TRY
        if (state != fState && getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat("%s (%d): switching from ReadPipeState::%s to ReadPipeState::%s",
                                             coordinatorNameCStr(), fPipeExternalHandle, getStateName(fState),
                                             getStateName(state)));
        }
        fState = state;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipe::open()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fNamedPipePath.empty());
        SANITY_CHECK(fState != ReadPipeState::Open);
        if (fState == ReadPipeState::Error || fState == ReadPipeState::Unknown || fState == ReadPipeState::NotCreated) {
            bool isMissing = false;
            const std::string problem = checkPipeFolder(fNamedPipePath, isMissing);
            if (!problem.empty()) {
                LOG_ERROR(problem);
                switchToState(ReadPipeState::Error);
                break;
            }
            if (!Pipes::namedPipeExists(fNamedPipePath)) {
                SANITY_CHECK(::mkfifo(fNamedPipePath.c_str(), (S_IRUSR | S_IWUSR)) == 0);
            }
        }
        SANITY_CHECK(Pipes::namedPipeExists(fNamedPipePath));
        SANITY_CHECK(! fReadPipeHandleBuffer);
        fReadPipeHandleBuffer = ReadPipeHandleBuffer::factory(shared_from_this());
        SANITY_CHECK(fReadPipeHandleBuffer);
        fReadPipeHandleBuffer->poll();
        if (fReadPipeHandleBuffer->getState() == ReadPipeHandleState::Error) {
            // The descriptor did not open (the FIFO is not this user's, or it went away).
            fReadPipeHandleBuffer->forceFinalState();
            fReadPipeHandleBuffer.reset();
            switchToState(ReadPipeState::Error);
            break;
        }
        switchToState(ReadPipeState::Open);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipe::protocolError(const char* message)
{
    LOG_ERROR(message);
    switchToState(ReadPipeState::Error);
    return false;
}

void ReadPipe::dropAbandonedPartialStrings()
{
    const PipeTimePoint now = pipeNow();
    const auto stallLimit = microsecondsSetting(InternalCoordinator::getKillStalledPipeMicroseconds());
    for (auto entry = fReadPipeBuffers.begin(); entry != fReadPipeBuffers.end();) {
        const int32_t processId = entry->first;
        const bool isStalled = now - entry->second->fLastGrowthTime > stallLimit;
        const bool isGone = processId <= 0 || !Process::isRunning(processId, "");
        if (isStalled || isGone) {
            LOG_WARNING(Utils::stringWithFormat("dropping the unfinished string of %s process %ld (%zu of %llu bytes)",
                                                isGone ? "ended" : "stalled", static_cast<long>(processId),
                                                entry->second->fData.size(),
                                                static_cast<unsigned long long>(entry->second->fTotalLength)));
            entry = fReadPipeBuffers.erase(entry);
        } else {
            ++entry;
        }
    }
}

bool ReadPipe::poll()
{
    bool retVal = false;
    VTL_TRY
        if (fState == ReadPipeState::Unknown) {
            switchToState(Pipes::namedPipeExists(fNamedPipePath) ? ReadPipeState::Closed : ReadPipeState::NotCreated);
        } else if (fState == ReadPipeState::Error) {
            LOG_WARNING("pipe in error state");
            break;
        }
        if (fState != ReadPipeState::Open) {
            open();
        }
        if (fState == ReadPipeState::Open) {
            SANITY_CHECK(fReadPipeHandleBuffer);
            fReadPipeHandleBuffer->poll();
        }
        if (!fReadPipeBuffers.empty()) {
            // A writer that ended or stalled mid-string would keep the event loop awake for ever.
            dropAbandonedPartialStrings();
        }
        if (!fReadPipeBuffers.empty()) {
            std::shared_ptr<InternalCoordinator> internalCoordinator;
            ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
            internalCoordinator->reportMessagingActivityInEventLoop();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipe::processPacket(const PipePacket& packet)
{
    bool retVal = false;
    VTL_TRY
        const int32_t processId = packet.fProcessId;
        auto found = fReadPipeBuffers.find(processId);
        ReadPipeBufferPtr buffer = found == fReadPipeBuffers.end() ? nullptr : found->second;
        const unsigned char* data = packet.fPayload;
        size_t dataSize = packet.fPayloadSize;
        if (packet.fPacketNumber == 0) {
            if (packet.fPayloadSize < PipePacket::lengthSize) {
                protocolError("No room for string length in packet");
                break;
            }
            uint64_t totalLength = 0;
            std::memcpy(&totalLength, packet.fPayload, sizeof(totalLength));
            if (totalLength > MAX_STRING_LENGTH) {
                protocolError("string length exceeds the limit");
                break;
            }
            if (!buffer) {
                if (fReadPipeBuffers.size() >= MAX_PARTIAL_STRINGS) {
                    protocolError("too many unfinished strings");
                    break;
                }
                buffer = std::make_shared<ReadPipeBuffer>();
                fReadPipeBuffers[processId] = buffer;
            }
            buffer->fPacketCount = 0;
            buffer->fTotalLength = totalLength;
            buffer->fStringNumber = static_cast<int64_t>(packet.fStringNumber);
            buffer->fData.clear();
            // Memory follows the bytes that arrive, not what a header announces.
            buffer->fData.reserve(std::min<uint64_t>(totalLength, 64 * 1024));
            data += PipePacket::lengthSize;
            dataSize -= PipePacket::lengthSize;
        } else {
            if (!buffer) {
                protocolError("was expecting a packet #0 at start of buffer");
                break;
            }
            ++buffer->fPacketCount;
            if (static_cast<int64_t>(packet.fStringNumber) != buffer->fStringNumber) {
                protocolError("string sequence error");
                break;
            }
        }
        if (static_cast<uint64_t>(buffer->fPacketCount) != packet.fPacketNumber) {
            protocolError("packet sequence error");
            break;
        }
        if (buffer->fData.size() + dataSize > buffer->fTotalLength) {
            protocolError("More data received than expected");
            break;
        }
        buffer->fData.append(reinterpret_cast<const char*>(data), dataSize);
        buffer->fLastGrowthTime = pipeNow();
        if (buffer->fData.size() == buffer->fTotalLength) {
            fReadQueue.push_back(std::move(buffer->fData));
            fReadPipeBuffers.erase(processId);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipe::read(std::string& text, bool& readComplete, char terminator)
{
    VTL_TRY
        poll();
        text.clear();
        readComplete = false;
        while (text.empty() && !fReadQueue.empty() && !readComplete) {
            std::string& head = fReadQueue.front();
            if (terminator == 0) {
                text = std::move(head);
                readComplete = true;
                fReadQueue.pop_front();
                break;
            }
            const size_t position = head.find(terminator);
            if (position == std::string::npos) {
                text = std::move(head);
                fReadQueue.pop_front();
                continue;
            }
            readComplete = true;
            text.assign(head, 0, position);
            if (position + 1 == head.size()) {
                fReadQueue.pop_front();
            } else {
                head.erase(0, position + 1);
            }
        }
    VTL_CATCH
    return !text.empty();
}

bool ReadPipe::close()
{
    bool retVal = false;
    VTL_TRY
        if (openCountDecrement() > 0) {
            if (getLogLevel() >= 3) {
                LOG_NOTE("pipe remains open");
            }
            break;
        }
        SANITY_CHECK(fReadPipeHandleBuffer);
        // Taken out first: deleting the FIFO below force-closes this pipe again.
        ReadPipeHandleBufferPtr readPipeHandleBuffer = std::move(fReadPipeHandleBuffer);
        fReadPipeHandleBuffer.reset();
        SANITY_CHECK(readPipeHandleBuffer->forceFinalState());
        if (Pipes::namedPipeExists(fNamedPipePath)) {
            // Force-closes this very pipe too, which is still registered.
            Pipes::deleteNamedPipe(fNamedPipePath);
            SANITY_CHECK(! Pipes::namedPipeExists(fNamedPipePath));
        }
        readPipeHandleBuffer.reset();
        switchToState(ReadPipeState::NotCreated);
        const bool isLogged = getLogLevel() >= 3;
        if (fReadPipesByExternalHandle.erase(fPipeExternalHandle) != 0) {
            if (isLogged) {
                LOG_NOTE(Utils::stringWithFormat("removing external handle %d", fPipeExternalHandle));
            }
        } else if (isLogged) {
            LOG_NOTE(Utils::stringWithFormat("cannot find read pipe by handle %d", fPipeExternalHandle));
        }
        auto byPath = fReadPipesByPath.find(fNamedPipePath);
        if (byPath != fReadPipesByPath.end() && byPath->second.get() == this) {
            if (isLogged) {
                LOG_NOTE(Utils::stringWithFormat("removing pipe by path %s", fNamedPipePath.c_str()));
            }
            // Keeps this object alive until the call ends.
            ReadPipePtr self = byPath->second;
            fReadPipesByPath.erase(byPath);
        } else if (isLogged) {
            LOG_NOTE(Utils::stringWithFormat("cannot find read pipe by path %s", fNamedPipePath.c_str()));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipe::closeForced()
{
    bool retVal = false;
    VTL_TRY
        ReadPipePtr self = shared_from_this();
        fReadPipeBuffers.clear();
        fReadQueue.clear();
        if (fReadPipeHandleBuffer) {
            fOpenCount = 1;
            SANITY_CHECK(close());
            SANITY_CHECK(! fReadPipeHandleBuffer);
        }
        fOpenCount = 0;
        switchToState(ReadPipeState::Closed);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool ReadPipe::timeslice()
{
    VTL_TRY
        std::vector<ReadPipePtr> errorPipes;
        // A poll may change the registry: walk a copy.
        std::vector<ReadPipePtr> pipes;
        pipes.reserve(fReadPipesByPath.size());
        for (const auto& entry : fReadPipesByPath) {
            pipes.push_back(entry.second);
        }
        for (const ReadPipePtr& readPipe : pipes) {
            if (!readPipe) {
                LOG_ERROR("SANITY_CHECK failed: 'readPipe' evaluates to false");
                continue;
            }
            readPipe->poll();
            if (readPipe->fState == ReadPipeState::Error) {
                LOG_WARNING("error pipe goes into to close pipes");
                errorPipes.push_back(readPipe);
            }
        }
        for (const ReadPipePtr& readPipe : errorPipes) {
            if (!readPipe->closeForced()) {
                LOG_WARNING("failed to close pipe in error state");
            }
        }
    VTL_CATCH
    return true;
}

bool ReadPipe::isAllIdle()
{
    for (const auto& entry : fReadPipesByPath) {
        const ReadPipeHandleBufferPtr& handleBuffer = entry.second ? entry.second->fReadPipeHandleBuffer : nullptr;
        if (handleBuffer && handleBuffer->getState() == ReadPipeHandleState::ProcessPacket) {
            return false;
        }
    }
    return true;
}

bool ReadPipe::closeAll()
{
    VTL_TRY
        std::vector<ReadPipePtr> pipes;
        for (const auto& entry : fReadPipesByPath) {
            pipes.push_back(entry.second);
        }
        fReadPipesByPath.clear();
        fReadPipesByExternalHandle.clear();
        for (const ReadPipePtr& readPipe : pipes) {
            if (readPipe) {
                readPipe->closeForced();
            }
        }
    VTL_CATCH
    return true;
}

// --- WritePipeHandleBuffer ---

int32_t WritePipeHandleBuffer::fMyProcessId = 0;

WritePipeHandleBufferPtr WritePipeHandleBuffer::factory(const WritePipePtr& writePipe)
{
    WritePipeHandleBufferPtr retVal;
    VTL_TRY
        SANITY_CHECK(writePipe);
        const std::string& namedPipePath = writePipe->getNamedPipePath();
        SANITY_CHECK(! namedPipePath.empty());
        retVal.reset(new WritePipeHandleBuffer(writePipe));
    VTL_CATCH
    return retVal;
}

WritePipeHandleBuffer::~WritePipeHandleBuffer()
{
    VTL_TRY
        EXPECTED(fHandle == -1);
        EXPECTED(fCharsRemaining == 0);
        EXPECTED(! fIsPacketPending);
        EXPECTED(fQueue.empty());
        EXPECTED(fState == WritePipeHandleState::Closed);
    VTL_CATCH
}

const char* WritePipeHandleBuffer::getStateName(WritePipeHandleState state)
{
    switch (state) {
    case WritePipeHandleState::Error:
        return "Error";
    case WritePipeHandleState::Open:
        return "Open";
    case WritePipeHandleState::Closed:
        return "Closed";
    }
    LOG_ERROR("unexpected state");
    return "";
}

std::string WritePipeHandleBuffer::getStateName() const
{
    return getStateName(fState);
}

bool WritePipeHandleBuffer::switchToState(WritePipeHandleState state)
{
    bool retVal = false;
    VTL_TRY
        if (state != fState && getLogLevel() >= 3) {
            WritePipePtr writePipe = fWritePipe.lock();
            LOG_NOTE(Utils::stringWithFormat(
                "%s (%d - 0x%.8X): switch from WritePipeHandleState::%s to WritePipeHandleState::%s",
                coordinatorNameCStr(), writePipe ? writePipe->getPipeExternalHandle() : 0,
                static_cast<unsigned>(fHandle), getStateName(fState), getStateName(state)));
        }
        fState = state;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool WritePipeHandleBuffer::getIsBufferEmpty() const
{
    return !fIsPacketPending && fQueue.empty() && fCharsRemaining == 0;
}

bool WritePipeHandleBuffer::write(const std::string& s)
{
    fQueue.push_back(s);
    return true;
}

bool WritePipeHandleBuffer::buildPacket()
{
    fPacketSize = 0;
    if (fCharsRemaining == 0) {
        // The next string: empty strings have nothing to send.
        while (fQueueIndex < fQueue.size() && fQueue[fQueueIndex].empty()) {
            LOG_ERROR("empty string in queue");
            fQueue.erase(fQueue.begin() + static_cast<ptrdiff_t>(fQueueIndex));
        }
        if (fQueueIndex >= fQueue.size()) {
            if (getLogLevel() >= 3) {
                LOG_NOTE(Utils::stringWithFormat("fCharsRemaining = %d", static_cast<int>(fCharsRemaining)));
            }
            return false;
        }
        const std::string& head = fQueue[fQueueIndex];
        if (getLogLevel() >= 3) {
            LOG_NOTE("start to send head of queue");
        }
        ++fCurStringNumber;
        fCurPacketNumber = 0;
        fNextChar = 0;
        fCharsRemaining = head.size();
        const uint64_t totalLength = head.size();
        std::memcpy(fPacket.fPayload, &totalLength, sizeof(totalLength));
        fPacketSize = PipePacket::lengthSize;
    }
    const std::string& head = fQueue[fQueueIndex];
    const size_t count = std::min<uint64_t>(PipePacket::dataSize - fPacketSize, fCharsRemaining);
    std::memcpy(fPacket.fPayload + fPacketSize, head.data() + fNextChar, count);
    fNextChar += count;
    fCharsRemaining -= count;
    fPacket.fStringNumber = fCurStringNumber;
    fPacket.fPacketNumber = fCurPacketNumber;
    fPacket.fProcessId = fMyProcessId;
    fPacket.fPayloadSize = static_cast<uint16_t>(fPacketSize + count);
    fPacket.fPadding = 0;
    ++fCurPacketNumber;
    fPacketSize = fPacket.fPayloadSize + PipePacket::headerSize;
    std::memcpy(fBatch + fBatchSize, &fPacket, fPacketSize);
    fBatchSize += fPacketSize;
    if (fCharsRemaining == 0) {
        // The string is whole in the batch; it leaves the queue once the batch is written.
        ++fQueueIndex;
    }
    return true;
}

bool WritePipeHandleBuffer::poll()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState != WritePipeHandleState::Error);
        if (getIsBufferEmpty()) {
            break;
        }
        if (fState == WritePipeHandleState::Closed) {
            if (!rawOpen()) {
                // While the reader is away every poll fails to open: said once until it opens.
                if (!fIsOpenFailureLogged) {
                    fIsOpenFailureLogged = true;
                    LOG_ERROR("SANITY_CHECK failed: 'rawOpen()' evaluates to false");
                }
                break;
            }
            fIsOpenFailureLogged = false;
            SANITY_CHECK(fState == WritePipeHandleState::Open);
        }
        if (fMyProcessId == 0) {
            fMyProcessId = Process::getMyProcessId();
        }
        SANITY_CHECK(! fQueue.empty());
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        internalCoordinator->reportMessagingActivityInEventLoop();
        size_t polledBytes = 0;
        bool isSent = false;
        for (;;) {
            if (!fIsPacketPending) {
                // As many packets as one atomic write takes.
                fBatchSize = 0;
                while (fBatchSize + PipePacket::maxPacketSize <= BATCH_SIZE && buildPacket()) {
                }
                if (fBatchSize == 0) {
                    break;
                }
                fIsPacketPending = true;
            }
            const PipeTimePoint now = pipeNow();
            if (now < fNextWriteTime) {
                break;
            }
            fNextWriteTime = now;
            if (getLogLevel() >= 3) {
                LOG_NOTE("writing packet");
            }
            if (!rawWrite(fBatch, fBatchSize)) {
                if (getLogLevel() >= 3) {
                    LOG_NOTE(Utils::stringWithFormat("pipe stalling - waiting for stalledPipe interval packetSize = %lu",
                                                     static_cast<unsigned long>(fBatchSize)));
                }
                fNextWriteTime += microsecondsSetting(InternalCoordinator::getSleepStalledPipeMicroseconds());
                break;
            }
            isSent = true;
            fIsPacketPending = false;
            polledBytes += fBatchSize;
            fQueue.erase(fQueue.begin(), fQueue.begin() + static_cast<ptrdiff_t>(fQueueIndex));
            fQueueIndex = 0;
            if (polledBytes >= MAX_POLL_BYTES || fHandle == -1) {
                break;
            }
        }
        retVal = isSent;
    VTL_CATCH
    return retVal;
}

bool WritePipeHandleBuffer::rawOpen()
{
    bool retVal = false;
    VTL_TRY
        WritePipePtr writePipe = fWritePipe.lock();
        SANITY_CHECK(writePipe);
        const std::string& namedPipePath = writePipe->getNamedPipePath();
        SANITY_CHECK(! namedPipePath.empty());
        SANITY_CHECK(fState != WritePipeHandleState::Open);
        SANITY_CHECK(fHandle == -1);
        const PipeTimePoint now = pipeNow();
        if (now < fNextOpenTime) {
            switchToState(WritePipeHandleState::Closed);
            break;
        }
        std::string problem;
        // Fails while no process has the FIFO open for reading.
        const int handle = openOwnFifo(namedPipePath, O_WRONLY, problem);
        if (handle == -1) {
            if (!problem.empty() && !fIsOpenFailureLogged) {
                LOG_ERROR(problem);
            }
            if (getLogLevel() >= 3) {
                LOG_NOTE("failed to open pipe - waiting for sleepWaitForPipe interval");
            }
            fNextOpenTime = now + microsecondsSetting(InternalCoordinator::getSleepWaitForPipeMicroseconds());
            switchToState(WritePipeHandleState::Closed);
            break;
        }
        fHandle = handle;
        switchToState(WritePipeHandleState::Open);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool WritePipeHandleBuffer::rawWrite(const void* bytes, size_t length)
{
    bool retVal = false;
    VTL_TRY
        WritePipePtr writePipe = fWritePipe.lock();
        SANITY_CHECK(writePipe);
        SANITY_CHECK(fHandle != -1);
        SANITY_CHECK(reportMessagingActivity());
        const ssize_t written = ::write(fHandle, bytes, length);
        retVal = written >= 0 && static_cast<size_t>(written) == length;
    VTL_CATCH
    return retVal;
}

bool WritePipeHandleBuffer::rawClose()
{
    bool retVal = false;
    VTL_TRY
        fPacketSize = 0;
        fBatchSize = 0;
        fIsPacketPending = false;
        fCharsRemaining = 0;
        fCurPacketNumber = 0;
        fCurStringNumber = 0;
        fQueue.clear();
        fQueueIndex = 0;
        if (fHandle != -1) {
            EXPECTED(::close(fHandle) == 0);
        }
        fHandle = -1;
        switchToState(WritePipeHandleState::Closed);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool WritePipeHandleBuffer::forceCloseState()
{
    bool retVal = false;
    VTL_TRY
        fCharsRemaining = 0;
        fIsPacketPending = false;
        fBatchSize = 0;
        fQueue.clear();
        fQueueIndex = 0;
        if (fState == WritePipeHandleState::Closed && fHandle == -1) {
            retVal = true;
            break;
        }
        switchToState(WritePipeHandleState::Closed);
        if (fHandle == -1) {
            LOG_ERROR("fHandle should not be NO_RAW_PIPE_HANDLE");
            break;
        }
        const bool success = ::close(fHandle) == 0;
        fHandle = -1;
        SANITY_CHECK(success);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// --- WritePipe ---

std::unordered_map<int32_t, WritePipePtr> WritePipe::fWritePipesByExternalHandle(0);
std::unordered_map<std::string, WritePipePtr> WritePipe::fWritePipesByPath(0);

WritePipePtr WritePipe::getPipe(const std::string& namedPipePath)
{
    auto found = fWritePipesByPath.find(namedPipePath);
    return found == fWritePipesByPath.end() ? nullptr : found->second;
}

WritePipePtr WritePipe::getPipe(int32_t pipeExternalHandle)
{
    auto found = fWritePipesByExternalHandle.find(pipeExternalHandle);
    return found == fWritePipesByExternalHandle.end() ? nullptr : found->second;
}

WritePipePtr WritePipe::factory(const std::string& namedPipePath, int32_t processId, const std::string& processName)
{
    WritePipePtr retVal;
    VTL_TRY
        retVal = getPipe(namedPipePath);
        if (retVal) {
            break;
        }
        WritePipePtr writePipe = std::make_shared<WritePipe>(namedPipePath, processId, processName);
        const int32_t handle = writePipe->getPipeExternalHandle();
        SANITY_CHECK(handle != 0);
        fWritePipesByExternalHandle[handle] = writePipe;
        fWritePipesByPath[namedPipePath] = writePipe;
        retVal = writePipe;
    VTL_CATCH
    return retVal;
}

const char* WritePipe::getStateName(WritePipeState state)
{
    switch (state) {
    case WritePipeState::Error:
        return "Error";
    case WritePipeState::Unknown:
        return "Unknown";
    case WritePipeState::NonExistent:
        return "NonExistent";
    case WritePipeState::Closed:
        return "Closed";
    case WritePipeState::Closing:
        return "Closing";
    case WritePipeState::Open:
        return "Open";
    }
    LOG_ERROR("unexpected state");
    return "";
}

std::string WritePipe::getStateName() const
{
    return getStateName(fState);
}

bool WritePipe::switchToState(WritePipeState state)
{
    bool retVal = false;
    VTL_TRY
        if (state != fState && getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat("%s (%d): switching from WritePipeState::%s to WritePipeState::%s",
                                             fTargetProcessName.c_str(), fPipeExternalHandle, getStateName(fState),
                                             getStateName(state)));
        }
        fState = state;
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool WritePipe::getIsBufferEmpty() const
{
    return !fWritePipeHandleBuffer || fWritePipeHandleBuffer->getIsBufferEmpty();
}

bool WritePipe::open()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fNamedPipePath.empty());
        SANITY_CHECK(fState != WritePipeState::Open);
        if (fState == WritePipeState::Unknown) {
            bool isMissing = false;
            const std::string problem = checkPipeFolder(fNamedPipePath, isMissing);
            if (!problem.empty()) {
                LOG_ERROR(problem);
                switchToState(WritePipeState::NonExistent);
                break;
            }
            if (!Pipes::namedPipeExists(fNamedPipePath)) {
                switchToState(WritePipeState::NonExistent);
                break;
            }
        }
        VERIFY(Pipes::namedPipeExists(fNamedPipePath));
        VERIFY(! fWritePipeHandleBuffer);
        fWritePipeHandleBuffer = WritePipeHandleBuffer::factory(shared_from_this());
        SANITY_CHECK(fWritePipeHandleBuffer);
        switchToState(WritePipeState::Open);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool WritePipe::write(const std::string& s)
{
    bool retVal = false;
    VTL_TRY
        if (fState != WritePipeState::Open) {
            open();
        }
        SANITY_CHECK(fState == WritePipeState::Open);
        SANITY_CHECK(fWritePipeHandleBuffer);
        if (getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat("queueing outputStr = %s", describeString(s).c_str()));
        }
        fWritePipeHandleBuffer->write(s);
        poll();
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool WritePipe::declareDead()
{
    if (fWritePipeHandleBuffer) {
        fWritePipeHandleBuffer->forceCloseState();
        fWritePipeHandleBuffer.reset();
    }
    switchToState(WritePipeState::Closed);
    fState = WritePipeState::Error;
    return false;
}

bool WritePipe::poll()
{
    bool retVal = false;
    VTL_TRY
        if (fState == WritePipeState::Closed) {
            break;
        }
        SANITY_CHECK(fState != WritePipeState::Error);
        if (!fWritePipeHandleBuffer) {
            switchToState(WritePipeState::Closed);
            break;
        }
        if (fWritePipeHandleBuffer->poll()) {
            fWasActive = true;
            retVal = true;
            break;
        }
        if (fTargetProcessId != 0 && !Process::isRunning(fTargetProcessId, fTargetProcessName)) {
            if (getLogLevel() >= 3) {
                LOG_NOTE(Utils::stringWithFormat("process has stopped %ld %s", static_cast<long>(fTargetProcessId),
                                                 fTargetProcessName.c_str()));
            }
            declareDead();
            break;
        }
        const PipeTimePoint now = pipeNow();
        if (fWasActive) {
            fWasActive = false;
            fKillStalledPipeTime = now + microsecondsSetting(InternalCoordinator::getKillStalledPipeMicroseconds());
            fIsKillTimerArmed = true;
        } else if (fIsKillTimerArmed && fKillStalledPipeTime < now) {
            if (getLogLevel() >= 3) {
                LOG_NOTE(Utils::stringWithFormat("pipe is dead stopped %ld %s", static_cast<long>(fTargetProcessId),
                                                 fTargetProcessName.c_str()));
            }
            declareDead();
        }
    VTL_CATCH
    return retVal;
}

bool WritePipe::close()
{
    bool retVal = false;
    VTL_TRY
        WritePipePtr self = shared_from_this();
        if (openCountDecrement() > 0) {
            break;
        }
        if (fWritePipeHandleBuffer) {
            if (!fWritePipeHandleBuffer->getIsBufferEmpty()) {
                // Sent on by the timeslice, which closes the pipe once it has drained.
                break;
            }
            SANITY_CHECK(fWritePipeHandleBuffer->rawClose());
            fWritePipeHandleBuffer.reset();
        }
        const bool isLogged = getLogLevel() >= 3;
        auto byHandle = fWritePipesByExternalHandle.find(fPipeExternalHandle);
        if (byHandle != fWritePipesByExternalHandle.end() && byHandle->second.get() == this) {
            if (isLogged) {
                LOG_NOTE(Utils::stringWithFormat("removing write pipe by handle %d", fPipeExternalHandle));
            }
            fWritePipesByExternalHandle.erase(byHandle);
        } else if (isLogged) {
            LOG_NOTE(Utils::stringWithFormat("cannot find write pipe by handle %d", fPipeExternalHandle));
        }
        auto byPath = fWritePipesByPath.find(fNamedPipePath);
        if (byPath != fWritePipesByPath.end() && byPath->second.get() == this) {
            if (isLogged) {
                LOG_NOTE(Utils::stringWithFormat("removing write pipe by path %s", fNamedPipePath.c_str()));
            }
            fWritePipesByPath.erase(byPath);
        } else if (isLogged) {
            LOG_NOTE(Utils::stringWithFormat("cannot find write pipe by path %s", fNamedPipePath.c_str()));
        }
        switchToState(WritePipeState::Closed);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool WritePipe::closeForced()
{
    bool retVal = false;
    VTL_TRY
        WritePipePtr self = shared_from_this();
        fOpenCount = 1;
        if (fWritePipeHandleBuffer) {
            // What is still queued is given up.
            fWritePipeHandleBuffer->forceCloseState();
            SANITY_CHECK(close());
        }
        switchToState(WritePipeState::Closed);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool WritePipe::timeslice()
{
    VTL_TRY
        std::vector<WritePipePtr> pipes;
        pipes.reserve(fWritePipesByPath.size());
        for (const auto& entry : fWritePipesByPath) {
            pipes.push_back(entry.second);
        }
        std::vector<WritePipePtr> closePipes;
        for (const WritePipePtr& writePipe : pipes) {
            if (!writePipe) {
                LOG_ERROR("SANITY_CHECK failed: 'writePipe' evaluates to false");
                continue;
            }
            if (writePipe->fState == WritePipeState::Error) {
                if (getLogLevel() >= 3) {
                    LOG_NOTE("WritePipeState::Error, writePipe goes into to close pipes");
                }
                closePipes.push_back(writePipe);
                continue;
            }
            writePipe->poll();
            if (writePipe->fState == WritePipeState::Error) {
                if (getLogLevel() >= 3) {
                    LOG_NOTE("WritePipeState::Error, writePipe goes into to close pipes");
                }
                closePipes.push_back(writePipe);
            } else if (writePipe->fOpenCount == 0 && writePipe->getIsBufferEmpty()) {
                closePipes.push_back(writePipe);
            }
        }
        for (const WritePipePtr& writePipe : closePipes) {
            if (!writePipe->closeForced()) {
                LOG_WARNING("failed to close writePipe in error or flushing state");
            }
        }
    VTL_CATCH
    return true;
}

bool WritePipe::isAllIdle()
{
    for (const auto& entry : fWritePipesByPath) {
        if (entry.second && (entry.second->fOpenCount != 0 || !entry.second->getIsBufferEmpty())) {
            return false;
        }
    }
    return true;
}

bool WritePipe::closeAll()
{
    VTL_TRY
        std::vector<WritePipePtr> pipes;
        for (const auto& entry : fWritePipesByPath) {
            pipes.push_back(entry.second);
        }
        fWritePipesByPath.clear();
        fWritePipesByExternalHandle.clear();
        for (const WritePipePtr& writePipe : pipes) {
            if (writePipe) {
                writePipe->closeForced();
            }
        }
    VTL_CATCH
    return true;
}

// --- Pipes ---

bool Pipes::fIsForceErrorsForTesting = false;

int32_t Pipes::openReadNamedPipe(const std::string& namedPipePath, TrailingPathCharHandling trailingPathCharHandling)
{
    int32_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(! namedPipePath.empty());
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(namedPipePath.rbegin()) != '/');
        if (getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat("namedPipePath = %s", namedPipePath.c_str()));
        }
        ReadPipePtr readPipe = ReadPipe::factory(namedPipePath);
        SANITY_CHECK(readPipe);
        readPipe->openCountIncrement();
        retVal = readPipe->getPipeExternalHandle();
    VTL_CATCH
    return retVal;
}

int32_t Pipes::openWriteNamedPipe(const std::string& namedPipePath, int32_t processId, const std::string& processName,
                                  TrailingPathCharHandling trailingPathCharHandling)
{
    int32_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(! namedPipePath.empty());
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(namedPipePath.rbegin()) != '/');
        const bool exists = namedPipeExists(namedPipePath, TrailingPathCharHandling::Ignore);
        if (getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat("namedPipePath = %s", namedPipePath.c_str()));
            LOG_NOTE(Utils::stringWithFormat("namedPipePath exists = %s", exists ? "Y" : "N"));
        }
        if (!exists) {
            break;
        }
        WritePipePtr writePipe = WritePipe::factory(namedPipePath, processId, processName);
        SANITY_CHECK(writePipe);
        writePipe->openCountIncrement();
        retVal = writePipe->getPipeExternalHandle();
    VTL_CATCH
    return retVal;
}

bool Pipes::readFromNamedPipe(std::string& text, int32_t pipeExternalHandle, bool& readComplete, char terminator)
{
    bool retVal = false;
    VTL_TRY
        ReadPipePtr readPipe = ReadPipe::getPipe(pipeExternalHandle);
        SANITY_CHECK(readPipe);
        retVal = readPipe->read(text, readComplete, terminator);
    VTL_CATCH
    return retVal;
}

bool Pipes::writeToNamedPipe(int32_t pipeExternalHandle, const std::string& s)
{
    bool retVal = false;
    VTL_TRY
        WritePipePtr writePipe = WritePipe::getPipe(pipeExternalHandle);
        SANITY_CHECK(writePipe);
        SANITY_CHECK(writePipe->write(s));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Pipes::closeNamedPipe(int32_t pipeExternalHandle)
{
    bool retVal = false;
    VTL_TRY
        int closeCount = 0;
        if (WritePipePtr writePipe = WritePipe::getPipe(pipeExternalHandle)) {
            writePipe->close();
            ++closeCount;
        }
        if (ReadPipePtr readPipe = ReadPipe::getPipe(pipeExternalHandle)) {
            readPipe->close();
            ++closeCount;
        }
        EXPECTED(closeCount == 1);
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Pipes::namedPipeExists(const std::string& namedPipePath, TrailingPathCharHandling trailingPathCharHandling)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! namedPipePath.empty());
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(namedPipePath.rbegin()) != '/');
        // A link to a FIFO is not a pipe of ours.
        struct stat status;
        retVal = ::lstat(namedPipePath.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    VTL_CATCH
    return retVal;
}

bool Pipes::namedPipeIsActive(const std::string& namedPipePath, TrailingPathCharHandling trailingPathCharHandling)
{
    return namedPipeExists(namedPipePath, trailingPathCharHandling);
}

bool Pipes::deleteNamedPipe(const std::string& namedPipePath, TrailingPathCharHandling trailingPathCharHandling)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! namedPipePath.empty());
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(namedPipePath.rbegin()) != '/');
        if (ReadPipePtr readPipe = ReadPipe::getPipe(namedPipePath)) {
            readPipe->closeForced();
        }
        if (WritePipePtr writePipe = WritePipe::getPipe(namedPipePath)) {
            writePipe->closeForced();
        }
        if (namedPipeExists(namedPipePath, TrailingPathCharHandling::Ignore)) {
            VERIFY(remove(namedPipePath.c_str()) == 0);
            SANITY_CHECK(! Pipes::namedPipeExists(namedPipePath));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool Pipes::closeAll()
{
    bool retVal = false;
    VTL_TRY
        const bool isReadClosed = ReadPipe::closeAll();
        const bool isWriteClosed = WritePipe::closeAll();
        retVal = isReadClosed && isWriteClosed;
    VTL_CATCH
    return retVal;
}

bool Pipes::timeslice()
{
    bool retVal = false;
    VTL_TRY
        const bool isWriteDone = WritePipe::timeslice();
        const bool isReadDone = ReadPipe::timeslice();
        retVal = isWriteDone && isReadDone;
    VTL_CATCH
    return retVal;
}

bool Pipes::getInputWaitHandles(std::vector<pollfd>& handles)
{
    handles.clear();
    for (const auto& entry : ReadPipe::getPipesByExternalHandle()) {
        if (entry.second->getQueuedStringCount() > 0) {
            return false;
        }
        const ReadPipeHandleBufferPtr& buffer = entry.second->getHandleBuffer();
        if (!buffer) {
            continue;
        }
        bool hasBufferedPacket = false;
        const int handle = buffer->getInputHandle(hasBufferedPacket);
        if (hasBufferedPacket) {
            return false;
        }
        if (handle != -1) {
            handles.push_back(pollfd{handle, POLLIN, 0});
        }
    }
    return true;
}

void Pipes::waitForInput(std::vector<pollfd>& handles, int64_t microseconds)
{
    if (microseconds <= 0) {
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    if (!handles.empty()) {
        const timespec timeout{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
        if (::ppoll(handles.data(), handles.size(), &timeout, nullptr) <= 0) {
            // Timed out, or a signal: either way the next pass decides.
            return;
        }
        for (const pollfd& handle : handles) {
            if (handle.revents & POLLIN) {
                return;
            }
        }
    }
    std::this_thread::sleep_until(end);
}

bool Pipes::setIsForceErrorsForTesting(bool isForceErrorsForTesting)
{
    fIsForceErrorsForTesting = isForceErrorsForTesting;
    return true;
}

bool Pipes::getIsForceErrorsForTesting()
{
    return fIsForceErrorsForTesting;
}

} // namespace Vtl
