// The Windows writing end of the named pipes: the client end of another coordinator's system
// pipe, written one packet (one pipe message) at a time with overlapped writes.

#ifdef _WIN32

#include "VtlUtils/VtlPipes.h"

#include <algorithm>
#include <cstring>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlWinProcess.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlUtils/VtlPipesHelpers.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

// Queues strings for another process's named pipe and sends each as a run of numbered packets,
// with at most one WriteFile per poll. write() only appends; poll() does the moving: it looks at a
// write in flight, opens the pipe through rawOpen if needed, has buildPacket fill fIo and hands
// that to rawWrite. A write still in flight parks the buffer in Writing until a later poll sees
// its result, and finishPacket then drops a string whose last byte is out. rawClose or
// forceCloseState has to run before the buffer is destroyed.
WritePipeHandleBufferPtr WritePipeHandleBuffer::factory(const WritePipePtr& writePipe)
{
    WritePipeHandleBufferPtr retVal;
    VTL_TRY
        SANITY_CHECK(writePipe);
        const std::string& namedPipePath = writePipe->getNamedPipePath();
        SANITY_CHECK(! namedPipePath.empty());
        // rawOpen hands this path to CreateFileA without testing it again, so an empty one is
        // refused here.
        const std::string& rawNamedPipePath = writePipe->getRawNamedPipePath();
        SANITY_CHECK(! rawNamedPipePath.empty());
        retVal.reset(new WritePipeHandleBuffer(writePipe));
    VTL_CATCH
    return retVal;
}

WritePipeHandleBuffer::~WritePipeHandleBuffer()
{
    // The handle is closed by rawClose or forceCloseState, which end an outstanding write first;
    // a record still in use is kept until the system is done with it.
    if (fIo && fIo->isOutstanding()) {
        PipeIoGraveyard::settle(fHandle, fIo);
    }
    // These checks spell out what the closing calls leave behind: no handle, no half-sent string,
    // no pending packet and an empty queue.
    EXPECTED(fHandle == ((HANDLE)(LONG_PTR)-1));
    EXPECTED(fCharsRemaining == 0);
    EXPECTED(! fIsPacketPending);
    EXPECTED(fQueue.empty());
    EXPECTED(fState == WritePipeHandleState::Disconnected);
}

const char* WritePipeHandleBuffer::getStateName(WritePipeHandleState state)
{
    switch (state) {
    case WritePipeHandleState::Error:
        return "Error";
    case WritePipeHandleState::Disconnected:
        return "Disconnected";
    case WritePipeHandleState::Connected:
        return "Connected";
    case WritePipeHandleState::Writing:
        return "Writing";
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
        const char* oldName = getStateName(fState);
        if (state == fState) {
            retVal = true;
            break;
        }
        // The state changes before the owner is looked up, so it holds even when the owning
        // WritePipe is gone and the check below fails; only the log line needs the owner.
        fState = state;
        WritePipePtr writePipe = fWritePipe.lock();
        SANITY_CHECK(writePipe);
        if (getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat(
                "%s (%d - 0x%.16llX): switch from WritePipeHandleState::%s to WritePipeHandleState::%s",
                coordinatorNameCStr(), writePipe->getPipeExternalHandle(),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(fHandle)), oldName, getStateName(state)));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool WritePipeHandleBuffer::getIsBufferEmpty() const
{
    // A string stays at the head of the queue until its last packet is finished, so a buffer with
    // a write in flight does not count as empty and its pipe is not closed as drained.
    return !fIsPacketPending && fQueue.empty() && fCharsRemaining == 0;
}

bool WritePipeHandleBuffer::write(const std::string& s)
{
    if (getLogLevel() >= 3) {
        LOG_NOTE(Utils::stringWithFormat("queueing outputStr = %s", describeString(s).c_str()));
    }
    // Returns true for any string, even an empty one, which buildPacket later throws away. Nothing
    // is sent until poll() runs.
    fQueue.push_back(s);
    return true;
}

// Fills fIo with the next packet of the head string and returns false if nothing is left to send.
// It must run only when no packet is pending, since it overwrites the packet that an unfinished
// write still reads from. fPacketSize serves twice: first as the fill level of the payload, at the
// end as the full length for WriteFile, header included.
bool WritePipeHandleBuffer::buildPacket()
{
    fPacketSize = 0;
    if (fCharsRemaining == 0) {
        while (!fQueue.empty() && fQueue.front().empty()) {
            LOG_ERROR("empty string in queue");
            fQueue.pop_front();
        }
        if (fQueue.empty()) {
            if (getLogLevel() >= 3) {
                LOG_NOTE(Utils::stringWithFormat("fCharsRemaining = %d", static_cast<int>(fCharsRemaining)));
            }
            return false;
        }
        const std::string& head = fQueue.front();
        if (getLogLevel() >= 3) {
            LOG_NOTE("start to send head of queue");
        }
        fCharsRemaining = head.size();
        ++fCurStringNumber;
        fCurPacketNumber = 0;
        // A pointer into the queued string itself, so the head must stay in place until
        // fCharsRemaining is 0; finishPacket keeps to that.
        fNextChar = head.data();
        const uint64_t totalLength = head.size();
        // Only the first packet of a string starts with the total length; the data fills what is
        // left of the payload. For illustration, with a dataSize of 100 and a lengthSize of 8, a
        // string of 150 characters goes out as 92 characters and then 58, in payloads of 100 and
        // 58 bytes.
        std::memcpy(fIo->fPacket.fPayload, &totalLength, sizeof(totalLength));
        fPacketSize = PipePacket::lengthSize;
    }
    const size_t count = std::min<uint64_t>(PipePacket::dataSize - fPacketSize, fCharsRemaining);
    std::memcpy(fIo->fPacket.fPayload + fPacketSize, fNextChar, count);
    fNextChar += count;
    fCharsRemaining -= count;
    fIo->fPacket.fStringNumber = fCurStringNumber;
    // Packet numbers restart at 0 for each string while string numbers run on; after rawClose the
    // next string is number 1 again.
    fIo->fPacket.fPacketNumber = fCurPacketNumber++;
    fIo->fPacket.fProcessId = fMyProcessId;
    fIo->fPacket.fPayloadSize = static_cast<uint16_t>(fPacketSize + count);
    fIo->fPacket.fPadding = 0;
    fPacketSize = fIo->fPacket.fPayloadSize + PipePacket::headerSize;
    fIsPacketPending = true;
    return true;
}

// Marks the current packet as done. While characters remain the head stays queued, and the next
// buildPacket goes on from fNextChar; after the last packet the string is removed and reported to
// the owner as taken.
void WritePipeHandleBuffer::finishPacket()
{
    fIsPacketPending = false;
    // A failed write has already dropped the queue.
    if (fCharsRemaining == 0 && !fQueue.empty()) {
        if (getLogLevel() >= 3) {
            LOG_NOTE("all characters sent - removing head of queue");
        }
        fQueue.pop_front();
        if (WritePipePtr writePipe = fWritePipe.lock()) {
            writePipe->countTaken(1);
        }
    }
}

// Returns true if a packet was finished in this call, whether by the completion of an earlier
// write or by a new one. A completed write falls through to the next packet, so one call can
// finish one write and start another.
bool WritePipeHandleBuffer::poll()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState != WritePipeHandleState::Error);
        if (getIsBufferEmpty()) {
            break;
        }
        if (fState == WritePipeHandleState::Writing) {
            DWORD transferred = 0;
            const BOOL done = fIo->result(fHandle, transferred);
            // The error is read at once, before another system call can replace it.
            const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
            if (done) {
                finishPacket();
                switchToState(WritePipeHandleState::Connected);
                retVal = true;
            } else if (error == ERROR_IO_INCOMPLETE || error == ERROR_IO_PENDING) {
                // Still in flight: the packet and its OVERLAPPED belong to the system until the
                // write completes, so nothing below may touch them.
                break;
            } else if (error == ERROR_PIPE_CONNECTED) {
                switchToState(WritePipeHandleState::Connected);
                retVal = true;
            } else {
                // The reader went away mid-write: the handle is released so that a later open runs.
                LOG_ERROR(Utils::stringWithFormat("%s: WriteFile failed, writeError = %d", coordinatorNameCStr(),
                                                  static_cast<int>(error)));
                forceCloseState();
                break;
            }
        }
        if (fState == WritePipeHandleState::Disconnected) {
            if (!rawOpen()) {
                // A reader that has gone (a requester that had its answer and ended) is no fault:
                // the bytes wait for it, within the bound of the stalled pipe.
                fIsOpenFailureLogged = true;
                break;
            }
            fIsOpenFailureLogged = false;
        }
        SANITY_CHECK(fState == WritePipeHandleState::Connected);
        if (!reportMessagingActivity()) {
            break;
        }
        if (fMyProcessId == 0) {
            fMyProcessId = static_cast<int32_t>(Process::getMyProcessId());
        }
        // A packet that was built but not yet accepted is sent again as it is; building anew would
        // skip its characters, because fNextChar has already moved past them.
        if (!fIsPacketPending && !buildPacket()) {
            break;
        }
        const PipeTimePoint now = pipeNow();
        if (now < fNextWriteTime) {
            break;
        }
        // The pause counts from now and is added only after a write that did not finish, so
        // finished packets follow each other without delay.
        fNextWriteTime = now;
        if (getLogLevel() >= 3) {
            LOG_NOTE("writing packet");
        }
        if (rawWrite(&fIo->fPacket, fPacketSize)) {
            finishPacket();
            retVal = true;
        } else {
            if (getLogLevel() >= 3) {
                LOG_NOTE(Utils::stringWithFormat("pipe stalling - waiting for stalledPipe interval packetSize = %lu",
                                                 static_cast<unsigned long>(fPacketSize)));
            }
            // Also reached when the write went pending. Its completion is looked at on the next
            // poll regardless of this time; only the start of another write waits for it.
            fNextWriteTime += microsecondsSetting(IRuntimeHost::get().getSleepStalledPipeMicroseconds());
        }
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
        SANITY_CHECK(fState != WritePipeHandleState::Connected);
        SANITY_CHECK(fHandle == ((HANDLE)(LONG_PTR)-1));
        const PipeTimePoint now = pipeNow();
        // Too early for another attempt: poll() may be called far more often than the pipe should
        // be tried, so fNextOpenTime spaces the CreateFileA calls.
        if (now < fNextOpenTime) {
            switchToState(WritePipeHandleState::Disconnected);
            break;
        }
        const auto waitForPipe = microsecondsSetting(IRuntimeHost::get().getSleepWaitForPipeMicroseconds());
        // The serving end may identify this process but never act as it: a process that took the
        // pipe's name first gains nothing by our connecting.
        fHandle = ::CreateFileA(writePipe->getRawNamedPipePath().c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                nullptr);
        if (fHandle == INVALID_HANDLE_VALUE) {
            const DWORD createFileError = ::GetLastError();
            if (createFileError == ERROR_INVALID_PARAMETER) {
                SANITY_CHECK_FAILED("createFileError != 87L");
                break;
            }
            // No pipe yet, or every instance busy: both pass.
            if (createFileError != ERROR_FILE_NOT_FOUND && createFileError != ERROR_PIPE_BUSY) {
                LOG_ERROR(Utils::stringWithFormat("createFileError %u", static_cast<unsigned>(createFileError)));
            }
            if (getLogLevel() >= 3) {
                LOG_NOTE("failed to CreateFile - waiting for sleepWaitForPipe interval");
            }
            fNextOpenTime = now + waitForPipe;
            switchToState(WritePipeHandleState::Disconnected);
            break;
        }
        // Besides setting the mode, this call shows whether the serving end is still there; if it
        // has gone between the open and this call, the handle is given up below and opening is
        // tried again later.
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (::SetNamedPipeHandleState(fHandle, &mode, nullptr, nullptr)) {
            switchToState(WritePipeHandleState::Connected);
            retVal = true;
            break;
        }
        const DWORD setStateError = ::GetLastError();
        if (setStateError != ERROR_PIPE_NOT_CONNECTED) {
            LOG_ERROR(Utils::stringWithFormat("setStateError %d", static_cast<int>(setStateError)));
        }
        // Released in either case, so that the next attempt can open again; the queue stays.
        if (!::CloseHandle(fHandle)) {
            LOG_ERROR("failed to close");
        }
        fHandle = INVALID_HANDLE_VALUE;
        fNextOpenTime = now + waitForPipe;
        switchToState(WritePipeHandleState::Disconnected);
    VTL_CATCH
    return retVal;
}

// Starts one write and returns true if the packet needs no more attention, either written or given
// up after an error. False means in flight or not started, and the packet stays pending.
bool WritePipeHandleBuffer::rawWrite(const void* bytes, size_t length)
{
    bool retVal = false;
    VTL_TRY
        WritePipePtr writePipe = fWritePipe.lock();
        SANITY_CHECK(writePipe);
        SANITY_CHECK(fHandle != ((HANDLE)(LONG_PTR)-1));
        if (!reportMessagingActivity()) {
            break;
        }
        // Runs before each WriteFile, as the same record is used for one write after another. The
        // record and the bytes must both stay in place until the write completes, which is why the
        // packet lives in fIo and not on the stack.
        fIo->prepare();
        if (::WriteFile(fHandle, bytes, static_cast<DWORD>(length), nullptr, &fIo->fOverlapped)) {
            switchToState(WritePipeHandleState::Connected);
            retVal = true;
            break;
        }
        const DWORD writeError = ::GetLastError();
        if (writeError == ERROR_IO_PENDING) {
            // Noted only for a pending write, so that the destructor and a later settle know there
            // is something to end; a write that completed at once leaves nothing outstanding.
            fIo->noteStarted(true);
            switchToState(WritePipeHandleState::Writing);
            break;
        }
        LOG_ERROR(Utils::stringWithFormat("%s: WriteFile failed, writeError = %d", coordinatorNameCStr(),
                                          static_cast<int>(writeError)));
        // Drops the queue and releases the handle; the packet counts as done.
        forceCloseState();
        // With the queue already empty, finishPacket in poll() only clears the pending flag and
        // counts no string as taken.
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool WritePipeHandleBuffer::rawClose()
{
    bool retVal = false;
    VTL_TRY
        fCharsRemaining = 0;
        fNextChar = nullptr;
        fCurPacketNumber = 0;
        fCurStringNumber = 0;
        fPacketSize = 0;
        fIsPacketPending = false;
        fQueue.clear();
        if (fHandle != INVALID_HANDLE_VALUE) {
            // An outstanding write is ended while the handle is still there to cancel it on.
            PipeIoGraveyard::settle(fHandle, fIo);
            EXPECTED(::CloseHandle(fHandle));
            fHandle = INVALID_HANDLE_VALUE;
        }
        switchToState(WritePipeHandleState::Disconnected);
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
        fQueue.clear();
        if (fState != WritePipeHandleState::Disconnected) {
            switchToState(WritePipeHandleState::Disconnected);
            if (fHandle == INVALID_HANDLE_VALUE) {
                LOG_ERROR("fHandle should not be NO_RAW_PIPE_HANDLE");
                break;
            }
        }
        if (fHandle != INVALID_HANDLE_VALUE) {
            PipeIoGraveyard::settle(fHandle, fIo);
            const bool success = ::CloseHandle(fHandle) != FALSE;
            // Cleared before the result is checked, so a failed close cannot lead to a second one
            // on the same handle value.
            fHandle = INVALID_HANDLE_VALUE;
            SANITY_CHECK(success);
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl

#endif
