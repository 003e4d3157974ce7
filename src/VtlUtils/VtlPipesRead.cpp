// The reading end of the named pipes: the handle buffer that reads a FIFO's packets, and the read
// pipe that puts their strings together.

#include "VtlUtils/VtlPipes.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#ifdef _WIN32
#include "VtlUtils/VtlWinProcess.h"
#else
#include "VtlUtils/VtlMacLinProcess.h"
#endif
#include "VtlUtils/VtlUtils.h"
#include "VtlUtils/VtlPipesHelpers.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

#ifndef _WIN32
namespace {

// Whether the writer of a string still runs, asked of the system at most once an interval per
// writer: the packets of a busy exchange come many to the interval, and a writer that ended is
// seen at most that much later. Runtime thread only (the pipes are read there).
bool isWriterRunning(int32_t processId)
{
    // One remembered answer of the system per process id: when it was asked and what it said. The
    // time decides both whether the answer may be reused and whether the entry may be thrown out.
    struct Answer {
        std::chrono::steady_clock::time_point fAskedAt;
        bool fIsRunning;
    };
    // Allocated once and not destroyed at exit, so a call made late in shutdown still finds a
    // valid table. There is no lock around it, which is why the calls have to stay on one thread.
    static std::unordered_map<int32_t, Answer>* answers = new std::unordered_map<int32_t, Answer>();
    const auto now = std::chrono::steady_clock::now();
    auto found = answers->find(processId);
    // Within the interval the stored answer is returned and its time is left as it is. A writer
    // that sends without pause therefore cannot keep an old answer alive: once the interval since
    // the last real question is over, the system is asked again.
    if (found != answers->end() && now - found->second.fAskedAt < LIVENESS_CHECK_INTERVAL) {
        return found->second.fIsRunning;
    }
    // Old answers go before the table grows past a few writers.
    if (answers->size() >= 64) {
        // Entries still within the interval survive the sweep, so 64 is the size at which cleaning
        // starts and not a hard bound: with 70 writers asked about just now, the table holds 70.
        for (auto entry = answers->begin(); entry != answers->end();) {
            entry = now - entry->second.fAskedAt >= LIVENESS_CHECK_INTERVAL ? answers->erase(entry) : std::next(entry);
        }
    }
    // A process id of 0 or less counts as ended without a question to the system. The answer is
    // stored like any other, so the next packet with the same id is answered from the table.
    const bool isRunning = processId > 0 && Process::isRunning(processId, "");
    (*answers)[processId] = Answer{now, isRunning};
    return isRunning;
}

} // namespace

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

// The destructor closes the writing end, but a reading descriptor that is still open is merely
// reported. The owner has to call forceFinalState() or closeHandle() before letting go of the
// buffer, as ReadPipe::open() does after a failure and ReadPipe::close() does in general.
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

// Any state may follow any other here; the handlers check for themselves that they run in the
// state they expect. The log line is made before the assignment because it names the old state
// too.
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

// Runs the state machine until a handler has nothing more to do. With two whole packets waiting,
// the states go Open, ReadingPacket, ProcessPacket, Open, ReadingPacket, ProcessPacket, Open,
// ReadingPacket, and the last one stops for lack of data. The state then stays ReadingPacket and
// the next poll resumes there, with any partial packet still in fBatch. How a poll went is read
// from getState(), not from the return value.
bool ReadPipeHandleBuffer::poll()
{
    VTL_TRY
        fPollBytes = 0;
        bool isRepeating = true;
        while (isRepeating) {
            switch (fState) {
            case ReadPipeHandleState::Closed:
                // Opening ends the poll: packets that already wait in the FIFO are taken by the
                // next one. ReadPipe::open() relies on this, as it polls once while holding the
                // folder lock and wants just the descriptor.
                handleClosedState();
                isRepeating = false;
                break;
            case ReadPipeHandleState::Open:
                // Every whole packet that is waiting is taken in this poll.
                isRepeating = handleOpenState();
                break;
            case ReadPipeHandleState::Error:
                // Recovery from a failed read is spread over several polls: this one closes the
                // descriptor, the next finds state Closed and opens the FIFO again, and the one
                // after that reads.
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

// Starts over with an empty packet and an empty batch, so that bytes left from an earlier
// descriptor are not joined to those of the new one. On failure the state is Error, which
// ReadPipe::open() looks for right after its poll.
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
        // openOwnFifo() adds O_NONBLOCK, so opening for reading returns at once even when no
        // writer has the FIFO open yet.
        fHandle = openOwnFifo(readPipe->getNamedPipePath(), O_RDONLY, problem);
        if (fHandle == -1) {
            // The text is filled in when something was opened that is not a FIFO of this user. A
            // plain failure to open, such as a path that does not exist, leaves it empty and shows
            // up here as state Error without a log line.
            if (!problem.empty()) {
                LOG_ERROR(problem);
            }
            switchToState(ReadPipeHandleState::Error);
            break;
        }
        // Through the descriptor, so it is the very FIFO just checked and opened.
        fKeepOpenHandle = ::open(("/proc/self/fd/" + std::to_string(fHandle)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // The result of opening the writing end is not a condition for going on. If it stays -1,
        // the FIFO reads as ended whenever no writer holds it, and handleReadingPacketState()
        // treats that as no data waiting.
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

// Looks at the front of the unread bytes and fills in the header part of fPacket and fPacketSize;
// nothing is consumed yet. False means that more bytes are needed: a header announcing 100 payload
// bytes with 40 of them present gives false, with all 100 it gives true. A size above the maximum
// also gives true, so that the caller rejects it at once and does not wait for bytes that may not
// come.
bool ReadPipeHandleBuffer::takePacketFromBatch(const ReadPipePtr& readPipe)
{
    // fBatchStart is the offset of the first unread byte and does not pass the end of fBatch, so
    // this cannot wrap around. Taken packets are skipped by moving the offset, which avoids
    // shifting the batch for every packet.
    const size_t available = fBatch.size() - fBatchStart;
    if (available < PipePacket::headerSize) {
        return false;
    }
    const unsigned char* start = fBatch.data() + fBatchStart;
    // Copied and not read in place, because a packet can begin at any offset in the batch and its
    // fields need not be aligned there.
    std::memcpy(&fPacket, start, PipePacket::headerSize);
    fPacketSize = PipePacket::headerSize + fPacket.fPayloadSize;
    if (available < fPacketSize && fPacketSize <= PipePacket::maxPacketSize) {
        return false;
    }
    return true;
}

// Moves one packet from the batch to fPacket, reading from the FIFO when the batch has no whole
// one. True means that fPacket is ready for handleProcessPacketState(). False ends the poll,
// either in state ReadingPacket with the bytes kept for later or, after a failed read, in state
// Error.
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
            // With less than a header in sight there is nothing to decide yet, and the poll ends
            // without an error. The second condition ends it when this poll has read its share;
            // fPollBytes counts across all packets of the poll, not per packet.
            if (leftover + static_cast<size_t>(bytesToRead) < PipePacket::headerSize ||
                fPollBytes >= MAX_POLL_BYTES) {
                break;
            }
            if (bytesToRead == 0) {
                // A header without the whole payload, and the writer wrote no more.
                isShortRead = true;
                break;
            }
            // The unread tail moves to the front before new bytes are added, so the batch does not
            // grow by the packets already taken. From here on the leftover bytes occupy the
            // positions 0 to leftover - 1, which is where the read below continues.
            if (fBatchStart > 0) {
                fBatch.erase(fBatch.begin(), fBatch.begin() + static_cast<ptrdiff_t>(fBatchStart));
                fBatchStart = 0;
            }
            const size_t chunk = std::min(static_cast<size_t>(bytesToRead), READ_CHUNK_SIZE);
            fBatch.resize(leftover + chunk);
            ssize_t count = ::read(fHandle, fBatch.data() + leftover, chunk);
            // An interrupted read or an empty FIFO is no failure: it counts as 0 bytes, and the
            // loop ends below with the state unchanged.
            if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
                count = 0;
            }
            if (count < 0) {
                fBatch.resize(leftover);
                isShortRead = true;
                break;
            }
            // The batch was enlarged for the full chunk before the read, so it is cut to what
            // really arrived. If 4096 bytes were asked for and 1000 came, the other 3096 would
            // otherwise be parsed as packet data.
            fBatch.resize(leftover + static_cast<size_t>(count));
            fPollBytes += static_cast<size_t>(count);
            if (count == 0) {
                break;
            }
            // Messages are flowing: the event loop keeps polling quickly.
            if (!reportMessagingActivity()) {
                // The bytes just read are not lost: isWhole stays false, so the poll ends, and the
                // next one finds them in fBatch through the first takePacketFromBatch() call.
                break;
            }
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
            SANITY_CHECK_FAILED("fPacketSize <= 512");
            // This marks the read pipe and leaves the descriptor and the batch as they are.
            // ReadPipe::timeslice() sees the mark after its poll and closes the pipe with
            // closeForced().
            readPipe->switchToState(ReadPipeState::Error);
            break;
        }
        // Has to come after the size check above, since fPacketSize is computed from a number in
        // the received header and decides how much is copied into fPacket.
        std::memcpy(&fPacket, fBatch.data() + fBatchStart, fPacketSize);
        fBatchStart += fPacketSize;
        if (fBatchStart == fBatch.size()) {
            fBatch.clear();
            fBatchStart = 0;
        }
        // Asked at the start of a string, and again only when another process id turns up than the
        // last one checked. The answer affects the log alone: the packet goes on to processing
        // either way, so what a process wrote before it ended still arrives.
        if (fPacket.fPacketNumber == 0 && fPacket.fProcessId != fLastCheckedProcessId) {
            fLastCheckedProcessId = fPacket.fProcessId;
            if (!isWriterRunning(fPacket.fProcessId)) {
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
        // Only the part of fPacket that this packet used needs clearing, so this must run before
        // fPacketSize is reset on the next line.
        std::memset(&fPacket, 0, fPacketSize);
        fPacketSize = 0;
        // Back to Open even when the packet was refused, so the buffer itself is ready for another
        // packet; whether the poll goes on is decided separately below.
        switchToState(ReadPipeHandleState::Open);
        // A protocol error ends the pipe; nothing more is read from it.
        retVal = isProcessed && readPipe->getState() != ReadPipeState::Error;
    VTL_CATCH
    return retVal;
}

// While this process holds a writing end, the FIFO does not read as ended when the last other
// writer closes it. Closing that end is what makes the end visible to isDrained(). Calling this
// twice does no harm, as the descriptor is set to -1.
void ReadPipeHandleBuffer::closeKeepOpenHandle()
{
    if (fKeepOpenHandle != -1) {
        ::close(fKeepOpenHandle);
        fKeepOpenHandle = -1;
    }
}

// Gives the descriptor to wait on, or -1 when none is usable. hasBufferedPacket tells of bytes
// already taken out of the FIFO, which waiting on the descriptor would not report. It is true from
// a full header on, so the payload may still be incomplete.
int ReadPipeHandleBuffer::getInputHandle(bool& hasBufferedPacket) const
{
    const size_t buffered = fBatch.size() - fBatchStart;
    hasBufferedPacket = buffered >= PipePacket::headerSize;
    if (fState == ReadPipeHandleState::Closed || fState == ReadPipeHandleState::Error) {
        return -1;
    }
    return fHandle;
}

// Undoes closeKeepOpenHandle() after a withdrawn pipe was put back. A non-blocking open for
// writing needs a reader, and fHandle is that reader, hence the condition that it is open. An end
// that is already held is kept.
void ReadPipeHandleBuffer::reopenKeepOpenHandle()
{
    if (fKeepOpenHandle == -1 && fHandle != -1) {
        fKeepOpenHandle = ::open(("/proc/self/fd/" + std::to_string(fHandle)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
}

// True when nothing is unread and nobody can write any more. The own writing end counts as a
// writer, so the answer stays false for an open FIFO as long as fKeepOpenHandle is held.
bool ReadPipeHandleBuffer::isDrained()
{
    bool retVal = false;
    VTL_TRY
        if (fHandle == -1) {
            // Nothing open: nothing can come through it.
            retVal = true;
            break;
        }
        if (fBatch.size() > fBatchStart || fState == ReadPipeHandleState::ProcessPacket) {
            break;
        }
        int waiting = 0;
        // A failed query counts as not drained, so that a pipe is not given up while its content
        // is unknown.
        if (::ioctl(fHandle, FIONREAD, &waiting) != 0 || waiting > 0) {
            break;
        }
        // An empty FIFO reads as ended only once no process holds it for writing.
        unsigned char byte = 0;
        const ssize_t count = ::read(fHandle, &byte, 1);
        if (count == 1) {
            // Written just now: the next poll takes it with the rest of its packet.
            fBatch.push_back(byte);
            reportMessagingActivity();
            break;
        }
        // On a non-blocking FIFO 0 means that no writer is left, while -1 with EAGAIN means that
        // it is empty but still held for writing. Other read errors also give false.
        retVal = count == 0;
    VTL_CATCH
    return retVal;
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

// Ends in state Closed from any state, closing both descriptors and discarding the unread bytes of
// the batch. It can be called again on a closed buffer, since each descriptor is closed only if it
// is not -1.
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

// The orderly way to close, allowed between two packets only, that is in state Open. Bytes in the
// batch are left alone here; handleClosedState() clears them before the next descriptor is used.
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

#endif

// An unknown path gives an empty pointer and at most a note in the log. It is an ordinary answer:
// factory() asks this way before making a pipe.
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

// A path that is already registered gets the same object again, so one process does not read a
// FIFO through two pipes that would take packets from each other. A new pipe enters the registry
// only once it is open.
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
        // Both maps refer to the same object and have to be kept in step; close() removes the
        // entries again.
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

#ifndef _WIN32
// Creates the FIFO if needed, opens it through a new handle buffer and remembers its identity. The
// order matters: folder check, then existence and readers, then the own descriptor. A state of
// Closed skips the first two steps and expects the FIFO to be there. When another process holds
// the folder lock, the state is left unchanged, so a later poll() can try again.
bool ReadPipe::open()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fNamedPipePath.empty());
        SANITY_CHECK(fState != ReadPipeState::Open);
        // Made and opened under the folder's lock: a process that removes a FIFO nobody reads
        // never takes one that is made but not yet open. Without it nothing is made or opened
        // (and the holder is told below, once).
        FolderLock folderLock(Dirs::getParentPath(fNamedPipePath), FolderLockWait::WithinBoundToldByCaller);
        if (folderLock.isHeldByAnother()) {
            LOG_ERROR(Utils::stringWithFormat("cannot open the pipe %s: %s", fNamedPipePath.c_str(),
                                              folderLock.describeHeldByAnother().c_str()));
            break;
        }
        if (fState == ReadPipeState::Error || fState == ReadPipeState::Unknown || fState == ReadPipeState::NotCreated) {
            bool isMissing = false;
            const std::string problem = checkPipeFolder(fNamedPipePath, isMissing);
            if (!problem.empty()) {
                LOG_ERROR(problem);
                switchToState(ReadPipeState::Error);
                break;
            }
            if (!Pipes::namedPipeExists(fNamedPipePath)) {
                // Read and write permission for the owner only, which a umask can narrow but not
                // widen.
                SANITY_CHECK(::mkfifo(fNamedPipePath.c_str(), (S_IRUSR | S_IWUSR)) == 0);
            } else if (Pipes::namedPipeHasReader(fNamedPipePath)) {
                // Another process's pipe: what is written to it is that process's to read.
                LOG_ERROR(Utils::stringWithFormat("the pipe %s is read by another process", fNamedPipePath.c_str()));
                switchToState(ReadPipeState::Error);
                break;
            }
        }
        SANITY_CHECK(Pipes::namedPipeExists(fNamedPipePath));
        SANITY_CHECK(! fReadPipeHandleBuffer);
        fReadPipeHandleBuffer = ReadPipeHandleBuffer::factory(shared_from_this());
        SANITY_CHECK(fReadPipeHandleBuffer);
        // A single poll opens the descriptor and reads no packets yet. The reader test above has
        // to come before it, because from here on this process is a reader of the FIFO itself.
        fReadPipeHandleBuffer->poll();
        if (fReadPipeHandleBuffer->getState() == ReadPipeHandleState::Error) {
            // The descriptor did not open (the FIFO is not this user's, or it went away).
            fReadPipeHandleBuffer->forceFinalState();
            fReadPipeHandleBuffer.reset();
            switchToState(ReadPipeState::Error);
            break;
        }
        bool hasBufferedPacket = false;
        const int handle = fReadPipeHandleBuffer->getInputHandle(hasBufferedPacket);
        struct stat held;
        // Taken from the open descriptor and not from the path, which could name another file by
        // now. close() needs the identity after the descriptor is gone, so it is stored in the
        // pipe.
        fHasFifoIdentity = handle != -1 && ::fstat(handle, &held) == 0;
        if (fHasFifoIdentity) {
            fFifoDevice = held.st_dev;
            fFifoInode = held.st_ino;
        }
        switchToState(ReadPipeState::Open);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Compares device and inode, since an inode number is unique only within its file system. lstat()
// does not follow a link, so a link at the path that leads to the own FIFO does not count as it.
bool ReadPipe::isOwnFifoAt(const std::string& path) const
{
    struct stat atPath;
    return fHasFifoIdentity && ::lstat(path.c_str(), &atPath) == 0 && S_ISFIFO(atPath.st_mode) &&
           atPath.st_dev == fFifoDevice && atPath.st_ino == fFifoInode;
}

// Moves the FIFO to another name while it stays open. Writers that opened it before go on writing
// to the same FIFO; those that look for the old path no longer find it. Once isDrained() is true,
// nothing sent earlier can be lost by closing. False means the pipe stays as it was; a second call
// on a withdrawn pipe gives true and keeps the first withdrawn path.
bool ReadPipe::withdraw(const std::string& withdrawnPath)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! withdrawnPath.empty());
        if (isWithdrawn()) {
            retVal = true;
            break;
        }
        if (fState != ReadPipeState::Open || !fReadPipeHandleBuffer) {
            break;
        }
        // Only the very FIFO this reader holds is moved.
        bool hasBufferedPacket = false;
        const int handle = fReadPipeHandleBuffer->getInputHandle(hasBufferedPacket);
        struct stat held;
        struct stat atPath;
        if (handle == -1 || ::fstat(handle, &held) != 0 || ::lstat(fNamedPipePath.c_str(), &atPath) != 0 ||
            held.st_dev != atPath.st_dev || held.st_ino != atPath.st_ino) {
            break;
        }
        // A rename works only within one file system, so the new path has to be on the same one as
        // the pipe. A file already at the new path would be replaced.
        if (::rename(fNamedPipePath.c_str(), withdrawnPath.c_str()) != 0) {
            LOG_WARNING(Utils::stringWithFormat("cannot withdraw the pipe %s: %s", fNamedPipePath.c_str(),
                                                std::strerror(errno)));
            break;
        }
        fWithdrawnPath = withdrawnPath;
        // Done after the rename succeeded: a pipe that could not be withdrawn stays in normal use
        // and still needs its writing end.
        fReadPipeHandleBuffer->releaseKeepOpenHandle();
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Reverses withdraw(). If the old path is taken, the pipe remains withdrawn and keeps working
// under its other name, and the call can be repeated. A pipe that is not withdrawn gives true.
bool ReadPipe::restore()
{
    bool retVal = false;
    VTL_TRY
        if (!isWithdrawn()) {
            retVal = true;
            break;
        }
        // A link puts it back without replacing what may have taken the path meanwhile; a file
        // system without links has it moved back.
        if (::link(fWithdrawnPath.c_str(), fNamedPipePath.c_str()) == 0) {
            ::unlink(fWithdrawnPath.c_str());
        } else if (errno == EEXIST || ::rename(fWithdrawnPath.c_str(), fNamedPipePath.c_str()) != 0) {
            LOG_WARNING(Utils::stringWithFormat("cannot put the pipe %s back: %s", fNamedPipePath.c_str(),
                                                std::strerror(errno)));
            break;
        }
        // Cleared only after the FIFO is back at its path, because close() uses this field to find
        // the file it has to delete.
        fWithdrawnPath.clear();
        if (fReadPipeHandleBuffer) {
            fReadPipeHandleBuffer->reopenKeepOpenHandle();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Looks at the stages from the last to the first: strings not yet handed out, strings not yet
// complete, then the handle buffer with its batch and the FIFO. A pipe that is not withdrawn is
// not drained, as new writers can still find it.
bool ReadPipe::isDrained()
{
    if (!isWithdrawn() || !fReadQueue.empty() || !fReadPipeBuffers.empty()) {
        return false;
    }
    return !fReadPipeHandleBuffer || fReadPipeHandleBuffer->isDrained();
}

#endif

// For errors after which the stream cannot be followed any further. It returns false so that a
// caller can pass the result straight on; handleProcessPacketState() stops reading on that.
bool ReadPipe::protocolError(const char* message)
{
    LOG_ERROR(message);
#ifdef _WIN32
    // Each writer has a connection of its own: the server instance ends that one only.
    fIsClientProtocolError = true;
#else
    switchToState(ReadPipeState::Error);
#endif
    return false;
}

// For errors that concern one writer's string while the packets themselves are still well formed.
// The result is true, so the poll goes on with the other writers. If string 5 of process 12 is
// refused at packet 0, its number is stored, and packets 1, 2 and so on of string 5 are skipped
// silently by processPacket().
bool ReadPipe::senderError(const PipePacket& packet, const char* message)
{
    LOG_ERROR(Utils::stringWithFormat("%s: dropping string %llu of process %ld", message,
                                      static_cast<unsigned long long>(packet.fStringNumber),
                                      static_cast<long>(packet.fProcessId)));
    fReadPipeBuffers.erase(packet.fProcessId);
    if (fDiscardedStringNumbers.size() >= static_cast<uint64_t>(Limits::get(Limit::MAX_PARTIAL_MESSAGES))) {
        // Bounded like the partial strings: the packets still to come then give one error more.
        fDiscardedStringNumbers.clear();
    }
    fDiscardedStringNumbers[packet.fProcessId] = packet.fStringNumber;
    return true;
}

void ReadPipe::dropAbandonedPartialStrings(const std::vector<int32_t>& endedBeforeRead)
{
    const PipeTimePoint now = pipeNow();
    const auto stallLimit = microsecondsSetting(IRuntimeHost::get().getKillStalledPipeMicroseconds());
    for (auto entry = fReadPipeBuffers.begin(); entry != fReadPipeBuffers.end();) {
        const int32_t processId = entry->first;
        // Measured from the last packet that was added, not from the start of the string, so a
        // long string that keeps growing is not stalled. With a limit of 2,000,000 microseconds, a
        // gap of 2.5 seconds is a stall and one of exactly 2 seconds is not.
        const bool isStalled = now - entry->second->fLastGrowthTime > stallLimit;
#ifdef _WIN32
        // A writer's last packets may still wait in its connection after it ended: the end of the
        // connection, seen once they are read, drops what is still unfinished.
        const bool isGone = processId <= 0 || (!isConnected(processId) && !Process::isRunning(processId, ""));
#else
        const bool isGone = processId <= 0 ||
                            std::find(endedBeforeRead.begin(), endedBeforeRead.end(), processId) != endedBeforeRead.end();
#endif
        if (isStalled || isGone) {
            LOG_WARNING(Utils::stringWithFormat("dropping the unfinished string of %s process %ld (%zu of %llu bytes)",
                                                isGone ? "ended" : "stalled", static_cast<long>(processId),
                                                entry->second->fData.size(),
                                                static_cast<unsigned long long>(entry->second->fTotalLength)));
            // erase() gives the entry that follows, which is why the loop header does not advance
            // the iterator itself.
            entry = fReadPipeBuffers.erase(entry);
        } else {
            ++entry;
        }
    }
}

#ifndef _WIN32
// One round for this pipe: opens it if necessary, reads what is waiting and then drops strings
// that cannot be finished. True means that the round ran, not that data came. Complete strings are
// left in fReadQueue for read().
bool ReadPipe::poll()
{
    bool retVal = false;
    VTL_TRY
        if (fState == ReadPipeState::Unknown) {
            // Settles what Unknown stands for by looking at the path. Either result is then
            // followed by open() in the same call.
            switchToState(Pipes::namedPipeExists(fNamedPipePath) ? ReadPipeState::Closed : ReadPipeState::NotCreated);
        } else if (fState == ReadPipeState::Error) {
            LOG_WARNING("pipe in error state");
            break;
        }
        // The writers of unfinished strings that have ended before this read: all they wrote is
        // in the FIFO, which holds less than one poll takes, so what the read leaves unfinished
        // of theirs stays so. A writer seen ended only after the read may have written its last
        // packet in between: its string waits for the next read.
        std::vector<int32_t> endedBeforeRead;
        for (const auto& entry : fReadPipeBuffers) {
            if (entry.first > 0 && !isWriterRunning(entry.first)) {
                endedBeforeRead.push_back(entry.first);
            }
        }
        // A failed open() is not reported from here; the state tells it, and timeslice() checks
        // for Error after the poll.
        if (fState != ReadPipeState::Open) {
            open();
        }
        if (fState == ReadPipeState::Open) {
            SANITY_CHECK(fReadPipeHandleBuffer);
            fReadPipeHandleBuffer->poll();
        }
        if (!fReadPipeBuffers.empty()) {
            // A writer that ended or stalled mid-string would keep the event loop awake for ever.
            dropAbandonedPartialStrings(endedBeforeRead);
        }
        if (!fReadPipeBuffers.empty()) {
            IRuntimeHost::get().reportMessagingActivityInEventLoop();
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

#endif

// Adds one packet to the unfinished string of its process; packets of different processes may
// alternate. Packet 0 starts with the 8-byte total length. For a string of 300 bytes, packet 0 may
// carry 8 + 200 bytes and packet 1 the other 100: the size goes from 200 to 300, equals the total,
// and the string moves to the queue. An empty string is complete with packet 0.
bool ReadPipe::processPacket(const PipePacket& packet)
{
    bool retVal = false;
    VTL_TRY
        const int32_t processId = packet.fProcessId;
        auto found = fReadPipeBuffers.find(processId);
        ReadPipeBufferPtr buffer = found == fReadPipeBuffers.end() ? nullptr : found->second;
        const unsigned char* data = packet.fPayload;
        size_t dataSize = packet.fPayloadSize;
        if (!fDiscardedStringNumbers.empty()) {
            auto discarded = fDiscardedStringNumbers.find(processId);
            if (discarded != fDiscardedStringNumbers.end()) {
                if (packet.fPacketNumber != 0 && discarded->second == packet.fStringNumber) {
                    // The rest of a string already dropped.
                    retVal = true;
                    break;
                }
                // A packet 0 or a different string number shows that the writer has moved on, so
                // it is heard again from this packet.
                fDiscardedStringNumbers.erase(discarded);
            }
        }
        if (packet.fPacketNumber == 0) {
            if (packet.fPayloadSize < PipePacket::lengthSize) {
                retVal = senderError(packet, "No room for string length in packet");
                break;
            }
            uint64_t totalLength = 0;
            std::memcpy(&totalLength, packet.fPayload, sizeof(totalLength));
            if (totalLength > static_cast<uint64_t>(Limits::get(Limit::MAX_MESSAGE_SIZE))) {
                retVal = senderError(packet, "string length exceeds the limit");
                break;
            }
            // The limit applies to writers that have no unfinished string yet. A writer that has
            // one reuses its buffer, and a new packet 0 then replaces the unfinished string
            // without an error.
            if (!buffer) {
                if (fReadPipeBuffers.size() >= static_cast<uint64_t>(Limits::get(Limit::MAX_PARTIAL_MESSAGES))) {
                    retVal = senderError(packet, "too many unfinished strings");
                    break;
                }
                buffer = std::make_shared<ReadPipeBuffer>(fPartialStringBytes);
                fReadPipeBuffers[processId] = buffer;
            }
            buffer->fPacketCount = 0;
            buffer->fTotalLength = totalLength;
            buffer->fStringNumber = static_cast<int64_t>(packet.fStringNumber);
            buffer->clear();
            // Memory follows the bytes that arrive, not what a header announces.
            buffer->fData.reserve(std::min<uint64_t>(totalLength, 64 * 1024));
            data += PipePacket::lengthSize;
            dataSize -= PipePacket::lengthSize;
        } else {
            if (!buffer) {
                retVal = senderError(packet, "was expecting a packet #0 at start of buffer");
                break;
            }
            // Counts what should have arrived and is compared with the packet's own number below.
            // If packet 1 is missing, packet 2 arrives while the count is 1, and the string is
            // dropped as a sequence error.
            ++buffer->fPacketCount;
            if (static_cast<int64_t>(packet.fStringNumber) != buffer->fStringNumber) {
                retVal = senderError(packet, "string sequence error");
                break;
            }
        }
        if (static_cast<uint64_t>(buffer->fPacketCount) != packet.fPacketNumber) {
            retVal = senderError(packet, "packet sequence error");
            break;
        }
        // Checked before the bytes are added, so fData does not pass the announced length and the
        // test for equality below cannot be skipped over.
        if (buffer->fData.size() + dataSize > buffer->fTotalLength) {
            retVal = senderError(packet, "More data received than expected");
            break;
        }
        // Each string is bounded by maxMessageSize and their count by maxPartialMessages; the sum
        // is bounded too, or many senders' strings, none finished, would hold that product.
        if (fPartialStringBytes + dataSize > static_cast<uint64_t>(Limits::get(Limit::MAX_PARTIAL_MESSAGE_BYTES))) {
            retVal = senderError(packet, Limits::exceededText(Limit::MAX_PARTIAL_MESSAGE_BYTES).c_str());
            break;
        }
        // Goes through append() and not into fData directly: the buffer was given
        // fPartialStringBytes, the sum tested above, and this method does not change that sum
        // itself.
        buffer->append(reinterpret_cast<const char*>(data), dataSize);
        buffer->fLastGrowthTime = pipeNow();
        if (buffer->fData.size() == buffer->fTotalLength) {
            fReadQueue.push_back(buffer->take());
            fReadPipeBuffers.erase(processId);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Polls first, so strings that have just arrived are included. With terminator 0 a whole string is
// handed out. Otherwise the text ends before the terminator: "a;b;" read with ';' gives "a", then
// "b". A string without a terminator is returned with readComplete false, and the caller has to
// join it with what follows. The result is false for an empty text, even when readComplete is
// true, as for two terminators in a row.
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
                // Nothing is put back into the queue: the part without a terminator now belongs to
                // the caller. The loop goes on only if that part was empty.
                text = std::move(head);
                fReadQueue.pop_front();
                continue;
            }
            readComplete = true;
            text.assign(head, 0, position);
            // A string that is used up leaves the queue at once, so no empty rest stays at the
            // front. In "a;b;" the first call leaves "b;", and the second finds the terminator at
            // position 1 of 2 bytes and removes the entry.
            if (position + 1 == head.size()) {
                fReadQueue.pop_front();
            } else {
                head.erase(0, position + 1);
            }
        }
    VTL_CATCH
    return !text.empty();
}

#ifndef _WIN32
// Gives up one use of the pipe, and with the last one closes the descriptors, removes the FIFO and
// takes the pipe out of the registry. False is also the result while other users remain, so it
// need not mean a failure.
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
        // The descriptors are closed before the FIFO is deleted; any packets not yet read are
        // dropped with them.
        SANITY_CHECK(readPipeHandleBuffer->forceFinalState());
        // Only the FIFO this pipe opened goes: the path may be another reader's by now (a process
        // that took the name since made its own there).
        const std::string ownPath = isWithdrawn() ? fWithdrawnPath : fNamedPipePath;
        fWithdrawnPath.clear();
        {
            // Without the lock the FIFO stays: nobody reads it now, so whoever takes the name
            // next removes it under the lock. A pipe is closed as its process ends, which a stopped
            // holder of the lock must not delay.
            FolderLock folderLock(Dirs::getParentPath(ownPath), FolderLockWait::WhileHolderGoesOn);
            // Compares the stored device and inode with the file now at the path, and does so
            // under the lock, so that processes which respect the lock do not replace the file
            // between the test and the deletion.
            if (!folderLock.isHeldByAnother() && isOwnFifoAt(ownPath)) {
                // Force-closes this process's writers of it too.
                Pipes::deleteNamedPipe(ownPath);
            }
        }
        fHasFifoIdentity = false;
        readPipeHandleBuffer.reset();
        switchToState(ReadPipeState::NotCreated);
        const bool isLogged = getLogLevel() >= 3;
        // The entry by handle goes first while the one by path can still own the object; the
        // members used further down have to remain valid.
        if (fReadPipesByExternalHandle.erase(fPipeExternalHandle) != 0) {
            if (isLogged) {
                LOG_NOTE(Utils::stringWithFormat("removing external handle %d", fPipeExternalHandle));
            }
        } else if (isLogged) {
            LOG_NOTE(Utils::stringWithFormat("cannot find read pipe by handle %d", fPipeExternalHandle));
        }
        auto byPath = fReadPipesByPath.find(fNamedPipePath);
        // The path may be registered for a different object by now, and that entry must stay.
        // After closeAll(), which empties both maps beforehand, finding nothing here is the normal
        // case.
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

// Closes regardless of how many users are left and throws away both unfinished and unread strings.
// Setting the count to 1 makes the decrement in close() reach 0. When called from within close(),
// the handle buffer has already been moved out, so close() is not entered a second time. The
// object must be owned by a shared pointer, as factory() arranges.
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

#endif

// Polls the registered pipes and afterwards closes those found in state Error. The two lists hold
// shared pointers, so a pipe that leaves the registry meanwhile stays valid until the end of the
// call.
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
                SANITY_CHECK_FAILED("readPipe");
                continue;
            }
            readPipe->poll();
            if (readPipe->fState == ReadPipeState::Error) {
                LOG_WARNING("error pipe goes into to close pipes");
                errorPipes.push_back(readPipe);
            }
        }
        // A separate pass, so that closing one pipe, which deletes a FIFO and changes the
        // registry, does not come between the polls of the others.
        for (const ReadPipePtr& readPipe : errorPipes) {
            if (!readPipe->closeForced()) {
                LOG_WARNING("failed to close pipe in error state");
            }
        }
    VTL_CATCH
    return true;
}

#ifndef _WIN32
// Looks just for a packet that was taken out of a batch and not yet processed. Bytes waiting in a
// FIFO, unfinished strings and strings in the read queue do not make a pipe busy here.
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

#endif

bool ReadPipe::closeAll()
{
    VTL_TRY
        std::vector<ReadPipePtr> pipes;
        for (const auto& entry : fReadPipesByPath) {
            pipes.push_back(entry.second);
        }
        // The registry is emptied before the pipes are closed: closing would otherwise remove
        // entries while they are walked, and a lookup made during the closing could hand out a
        // pipe that is about to end. The local list keeps the objects alive until then.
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

} // namespace Vtl
