// The writing end of the named pipes: the handle buffer that writes packets to a FIFO, and the
// write pipe that queues the strings.

#include "VtlUtils/VtlPipes.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#ifdef _WIN32
#include "VtlUtils/VtlWinProcess.h"
#else
#include "VtlUtils/VtlMacLinProcess.h"
#endif
#include "VtlUtils/VtlUtils.h"
#include "VtlUtils/VtlPipesHelpers.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

#ifndef _WIN32
// Carries strings to other processes through named pipes. WritePipe keeps the registry, the open
// count and the watch on the target, and owns a WritePipeHandleBuffer that does the sending.
// WritePipe::write opens the pipe if needed, queues the string and polls at once; what does not go
// out then is sent by later timeslice() calls. On POSIX the buffer packs several packets into
// fBatch and keeps their strings queued until the batch is written. A stalled pipe, or one whose
// target has ended, goes to Error through declareDead, and timeslice() then force-closes it.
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
            // The owner may already be gone here; the state still changes, and the log shows 0 for
            // its handle.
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
    // Strings leave the queue only after their batch is written, so bytes that wait in fBatch keep
    // the buffer from counting as empty.
    return !fIsPacketPending && fQueue.empty() && fCharsRemaining == 0;
}

bool WritePipeHandleBuffer::write(const std::string& s)
{
    fQueue.push_back(s);
    return true;
}

// Appends the next packet to fBatch and returns false when no string is left. The caller must
// leave room for maxPacketSize bytes behind fBatchSize, as nothing here checks it. fQueueIndex
// counts the strings that are whole in the batch, so it also points at the string being cut up
// now.
bool WritePipeHandleBuffer::buildPacket()
{
    fPacketSize = 0;
    if (fCharsRemaining == 0) {
        // The next string: empty strings have nothing to send.
        while (fQueueIndex < fQueue.size() && fQueue[fQueueIndex].empty()) {
            LOG_ERROR("empty string in queue");
            // The index stays where it is, since the erase moves the next string into its place.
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
        // An offset and not a pointer: it stays valid when the strings before this one are erased
        // after a batch.
        fNextChar = 0;
        fCharsRemaining = head.size();
        const uint64_t totalLength = head.size();
        std::memcpy(fPacket.fPayload, &totalLength, sizeof(totalLength));
        // The length takes the front of the first payload only; later packets of the same string
        // start with fPacketSize at 0 and carry data alone.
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
    // The sum cannot exceed dataSize, because count is cut to the room that is left after the
    // length.
    fPacket.fPayloadSize = static_cast<uint16_t>(fPacketSize + count);
    fPacket.fPadding = 0;
    ++fCurPacketNumber;
    fPacketSize = fPacket.fPayloadSize + PipePacket::headerSize;
    // Only the used part of the packet is copied, so a short last packet is followed directly by
    // the first packet of the next string.
    std::memcpy(fBatch + fBatchSize, &fPacket, fPacketSize);
    fBatchSize += fPacketSize;
    if (fCharsRemaining == 0) {
        // The string is whole in the batch; it leaves the queue once the batch is written.
        ++fQueueIndex;
    }
    return true;
}

// Sends batch after batch until the queue is empty, the pipe takes no more or the cap for one call
// is reached. Returns true if at least one batch went out, even if a later one stalled.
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
                // A reader that has gone (a requester that had its answer and ended) is no fault:
                // the bytes wait for it, within the bound of the stalled pipe. A FIFO that cannot
                // be used at all is said by rawOpen, once until it opens.
                fIsOpenFailureLogged = true;
                break;
            }
            fIsOpenFailureLogged = false;
            SANITY_CHECK(fState == WritePipeHandleState::Open);
        }
        if (fMyProcessId == 0) {
            fMyProcessId = Process::getMyProcessId();
        }
        // Holds because the buffer is not empty and strings stay queued until the batch that
        // completes them is written.
        SANITY_CHECK(! fQueue.empty());
        IRuntimeHost::get().reportMessagingActivityInEventLoop();
        size_t polledBytes = 0;
        bool isSent = false;
        for (;;) {
            // A batch that was refused is kept and offered again unchanged. Building over it would
            // lose its bytes, as fNextChar and fQueueIndex have already moved past them.
            if (!fIsPacketPending) {
                // As many packets as one atomic write takes.
                fBatchSize = 0;
                // Stops when a packet of the largest size might no longer fit, even if the next
                // one would be smaller, or when the queue has nothing more to give.
                while (fBatchSize + PipePacket::maxPacketSize <= BATCH_SIZE && buildPacket()) {
                }
                // Everything has been sent, or only empty strings were left.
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
                // Added to the present time set above, so the pause applies only after a refused
                // write. Until it is over, later polls leave the batch pending.
                fNextWriteTime += microsecondsSetting(IRuntimeHost::get().getSleepStalledPipeMicroseconds());
                break;
            }
            isSent = true;
            fIsPacketPending = false;
            polledBytes += fBatchSize;
            if (WritePipePtr writePipe = fWritePipe.lock()) {
                // Must come before fQueueIndex is reset, as it tells the owner how many strings
                // this batch completed.
                writePipe->countTaken(fQueueIndex);
            }
            // Suppose the batch held two whole strings and the start of a third: fQueueIndex is 2,
            // the first two are erased and the third moves to index 0, where buildPacket goes on
            // from fNextChar.
            fQueue.erase(fQueue.begin(), fQueue.begin() + static_cast<ptrdiff_t>(fQueueIndex));
            fQueueIndex = 0;
            // The cap keeps one busy pipe from holding up the others in timeslice(). It is tested
            // after the write, so a call can pass it by less than one batch.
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
        // Before fNextOpenTime the call fails without touching the FIFO, which keeps frequent
        // polls from turning into a stream of open attempts.
        if (now < fNextOpenTime) {
            switchToState(WritePipeHandleState::Closed);
            break;
        }
        std::string problem;
        // Fails while no process has the FIFO open for reading.
        const int handle = openOwnFifo(namedPipePath, O_WRONLY, problem);
        if (handle == -1) {
            // poll() sets the flag only after this call has returned, so the first failure can
            // still be logged and repeats stay quiet until an open succeeds.
            if (!problem.empty() && !fIsOpenFailureLogged) {
                LOG_ERROR(problem);
            }
            if (getLogLevel() >= 3) {
                LOG_NOTE("failed to open pipe - waiting for sleepWaitForPipe interval");
            }
            fNextOpenTime = now + microsecondsSetting(IRuntimeHost::get().getSleepWaitForPipeMicroseconds());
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
        if (!reportMessagingActivity()) {
            break;
        }
        const ssize_t written = ::write(fHandle, bytes, length);
        // Only a complete write counts. After anything else the whole batch is offered again from
        // its first byte, so BATCH_SIZE must stay within what a FIFO takes atomically (PIPE_BUF);
        // a write taken in part would put the same bytes in the pipe twice. When to give up is
        // decided by WritePipe::poll.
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
        // Drops whatever is still queued, so WritePipe::close calls this only once the buffer is
        // empty.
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
        // Already closed, which counts as success, so the call can be repeated; the queue has been
        // dropped by now in any case.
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
        // Cleared before the check, so a failed close is not tried again on a descriptor number
        // that may since belong to something else.
        fHandle = -1;
        SANITY_CHECK(success);
        retVal = true;
    VTL_CATCH
    return retVal;
}

#endif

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

// Returns the pipe already registered for the path, if there is one, and then ignores the process
// id and name passed in. Otherwise it registers a new pipe in both maps, which hold it alive. The
// operating system's pipe is not touched yet.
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
        // The two maps are kept in step: what is entered here under handle and path is removed
        // under both in close().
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

// Checks that the pipe exists and creates the handle buffer. Open means ready to queue: the
// connection to the reader is made by the buffer's first poll with something to send, so a reader
// that is not listening yet does not make this fail.
bool WritePipe::open()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fNamedPipePath.empty());
        SANITY_CHECK(fState != WritePipeState::Open);
        // Only the first open turns a missing pipe into NonExistent quietly; from any other state
        // the VERIFY below covers it.
        if (fState == WritePipeState::Unknown) {
#ifndef _WIN32
            bool isMissing = false;
            const std::string problem = checkPipeFolder(fNamedPipePath, isMissing);
            if (!problem.empty()) {
                LOG_ERROR(problem);
                switchToState(WritePipeState::NonExistent);
                break;
            }
#endif
            if (!Pipes::namedPipeExists(fNamedPipePath)) {
                switchToState(WritePipeState::NonExistent);
                break;
            }
        }
        VERIFY(Pipes::namedPipeExists(fNamedPipePath));
        // A buffer left from before would still hold a handle and strings; declareDead and close()
        // drop theirs so that the pipe can be opened again.
        VERIFY(! fWritePipeHandleBuffer);
        // shared_from_this needs a shared_ptr to own the object, which factory() sees to with
        // make_shared. The buffer refers back through a weak pointer, so the two do not keep each
        // other alive.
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
        if (fState != WritePipeState::Open && !open()) {
            // The pipe is gone (its reader ended or withdrew it) or open() said why: the sender
            // decides whether to try again.
            break;
        }
        SANITY_CHECK(fWritePipeHandleBuffer);
        if (getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat("queueing outputStr = %s", describeString(s).c_str()));
        }
        fWritePipeHandleBuffer->write(s);
        ++fWrittenCount;
        // The result is ignored on purpose of the contract: true from write() means queued, not
        // delivered. What stays behind goes out in later polls.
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
    // Error is the state that remains, and it is the one timeslice() looks for when it collects
    // pipes to close; Closed is only passed through.
    fState = WritePipeState::Error;
    return false;
}

bool WritePipe::isTargetAlive() const
{
    // A coordinator lives while it holds its process-id file: a process that got its id since is
    // not taken for it. A reader without such a file is known by its process alone.
    const std::string& folderPath = IRuntimeHost::get().getSessionDataFolderPath();
    const std::string pidFilePath =
        fTargetProcessName.empty() || folderPath.empty() ? std::string()
                                                         : Dirs::pathInFolder(folderPath, fTargetProcessName + ".pid");
    if (pidFilePath.empty() || !Dirs::exists(pidFilePath)) {
        // Without a process-id file there is nothing to compare with, so a running process of that
        // id and name is enough.
        return Process::isRunning(fTargetProcessId, fTargetProcessName);
    }
    // The file must name the very process this pipe was made for. If the target was 640 and the
    // file now gives 812, a new process has taken over the name and the old reader counts as gone.
    return Process::readLiveProcessIdFile(pidFilePath) == fTargetProcessId;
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
        // Progress ends the call at once: neither the liveness check nor the stall timer is looked
        // at while bytes are moving.
        if (fWritePipeHandleBuffer->poll()) {
            fWasActive = true;
            retVal = true;
            break;
        }
        // Asked only while written bytes wait for the reader (a pipe that takes them, or has none
        // to take, costs no look), at most every interval; the cadence follows the real clock,
        // whatever clock the timeouts follow.
        const PipeTimePoint realNow = std::chrono::steady_clock::now();
        if (fTargetProcessId != 0 && !fWritePipeHandleBuffer->getIsBufferEmpty() && realNow >= fNextLivenessCheckTime) {
            fNextLivenessCheckTime = realNow + LIVENESS_CHECK_INTERVAL;
            if (!isTargetAlive()) {
                if (getLogLevel() >= 3) {
                    LOG_NOTE(Utils::stringWithFormat("process has stopped %ld %s", static_cast<long>(fTargetProcessId),
                                                     fTargetProcessName.c_str()));
                }
                declareDead();
                break;
            }
        }
        const PipeTimePoint now = pipeNow();
        // The first poll without progress after some activity starts the timer, and later idle
        // polls leave it running. With an interval of 5 seconds, a first idle poll at 10.1 sets
        // the limit to 15.1, and a poll after that declares the pipe dead unless something was
        // sent in between.
        if (fWasActive) {
            fWasActive = false;
            fKillStalledPipeTime = now + microsecondsSetting(IRuntimeHost::get().getKillStalledPipeMicroseconds());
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

// Gives back one open and returns true only when the pipe is really closed. With a count of 2, the
// first call leaves 1 and returns false; the second reaches 0, but returns false as well if
// strings are still waiting, and timeslice() closes the pipe once they are out.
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
        // Removes the entry only if it is this very pipe; another one may be registered under the
        // key by now, and after closeAll() there is none at all.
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
        // Whatever the count was, the decrement in close() then ends at 0 and does not stop there.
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

// Has to be called regularly: it sends on what write() could not and finishes closes that were
// waiting for a drain. It returns true whatever happened to the single pipes.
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
                SANITY_CHECK_FAILED("writePipe");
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
            // Looked at again because the poll itself may have declared the pipe dead.
            if (writePipe->fState == WritePipeState::Error) {
                if (getLogLevel() >= 3) {
                    LOG_NOTE("WritePipeState::Error, writePipe goes into to close pipes");
                }
                closePipes.push_back(writePipe);
            } else if (writePipe->fOpenCount == 0 && writePipe->getIsBufferEmpty()) {
                // The last user has closed the pipe and its strings are out, so the close that was
                // put off can now be done.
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

// True only if no registered pipe is still held open or has bytes to send; an empty registry is
// idle.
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
        // Emptied before the pipes are closed, so a pipe created from here on is registered
        // afresh. The local vector keeps the old ones alive until each is closed.
        fWritePipesByPath.clear();
        fWritePipesByExternalHandle.clear();
        for (const WritePipePtr& writePipe : pipes) {
            if (writePipe) {
                // Does not wait for readers: strings still queued are dropped.
                writePipe->closeForced();
            }
        }
    VTL_CATCH
    return true;
}

} // namespace Vtl
