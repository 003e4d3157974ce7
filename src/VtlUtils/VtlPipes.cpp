/*
 * Turns integer handles and paths into calls on the pipe objects behind them. Opening a pipe finds
 * or makes a ReadPipe or WritePipe, counts the user and returns a handle; later calls look that
 * handle up in static registries and pass the work on. Data moves between the queues and the
 * system when timeslice gives the pipes their turn, so an event loop calls getInputWaitHandles,
 * then waitForInput if that allows it, then timeslice. A reader that must end without loss is
 * withdrawn, polled until it is drained and then closed, or else restored.
 */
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

namespace Vtl {

// --- Pipe ---

int32_t Pipe::fNextPipeExternalHandle = 1;

// 0 in the field means that no handle is assigned yet, so the first call draws a number and later
// calls return the same one.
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

// Finds a free number by asking the registries, not by remembering what it gave out. With 1 and 2
// registered and the counter at 1, it passes over 1 and 2 and returns 3.
int32_t Pipe::getNextAvailablePipeExternalHandle()
{
    int32_t retVal = 0;
    VTL_TRY
        for (;;) {
            const int32_t candidate = fNextPipeExternalHandle;
            // Both registries are asked because closeNamedPipe gets a bare number and looks in
            // both: a number shared by a reader and a writer would close the two together.
            bool isTaken = ReadPipe::getPipe(candidate) != nullptr ||
                           WritePipe::fWritePipesByExternalHandle.count(candidate) != 0;
            if (!isTaken && candidate != 0) {
                // The counter stays on the number it returns. A pipe must therefore be registered
                // under its handle before another pipe asks for one, or both get the same number.
                retVal = candidate;
                break;
            }
            // From -1 the counter goes straight to 1, stepping over 0, which callers read as no
            // handle.
            fNextPipeExternalHandle = candidate == -1 ? 1 : candidate + 1;
        }
    VTL_CATCH
    return retVal;
}

// The old count is tested, so the first open (0 to 1) is silent and a second (1 to 2) warns. The
// second still counts and needs a close of its own.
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

// Needs an earlier increment that is not yet matched. The result is the number of users left, so 0
// tells the caller that the last one has gone.
int32_t Pipe::openCountDecrement()
{
    int32_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(fOpenCount > 0);
        retVal = --fOpenCount;
    VTL_CATCH
    return retVal;
}

// --- ReadPipe ---

std::unordered_map<int32_t, ReadPipePtr> ReadPipe::fReadPipesByExternalHandle(0);
// A second index on the reader objects. The key is the path's exact text, so two spellings of one
// path are two entries.
std::unordered_map<std::string, ReadPipePtr> ReadPipe::fReadPipesByPath(0);

// --- WritePipeHandleBuffer ---

int32_t WritePipeHandleBuffer::fMyProcessId = 0;

// --- WritePipe ---

std::unordered_map<int32_t, WritePipePtr> WritePipe::fWritePipesByExternalHandle(0);
// Kept apart from the readers' map, so one path can have both a reader and a writer in this
// process; the delete methods below therefore look for each.
std::unordered_map<std::string, WritePipePtr> WritePipe::fWritePipesByPath(0);

// --- Pipes ---

bool Pipes::fIsForceErrorsForTesting = false;

// Opening a path that is already registered gives the same object and handle with a higher open
// count, so each successful open needs its own close.
int32_t Pipes::openReadNamedPipe(const std::string& namedPipePath, TrailingPathCharHandling trailingPathCharHandling)
{
    int32_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(! namedPipePath.empty());
        // Has to follow the check for an empty path, since an empty string has no last character
        // to look at.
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
        // The caller's handling of a trailing separator was applied just above; Ignore avoids
        // checking the same character twice.
        const bool exists = namedPipeExists(namedPipePath, TrailingPathCharHandling::Ignore);
        if (getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat("namedPipePath = %s", namedPipePath.c_str()));
            LOG_NOTE(Utils::stringWithFormat("namedPipePath exists = %s", exists ? "Y" : "N"));
        }
        // A missing pipe is an ordinary outcome: the break leaves the block that VTL_TRY opens,
        // and 0 is returned without a failed check.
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

// Hands out text that earlier polls have queued. False also covers the plain case that nothing is
// waiting, so it is no sign of a fault by itself.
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
        // A failed write said why where it failed, if it was a fault at all; the caller retries.
        retVal = writePipe->write(s);
    VTL_CATCH
    return retVal;
}

bool Pipes::closeNamedPipe(int32_t pipeExternalHandle)
{
    bool retVal = false;
    VTL_TRY
        int closeCount = 0;
        // The handle does not tell its kind, so both registries are tried. The local shared
        // pointer keeps the pipe alive during close, even if its registry entries go meanwhile.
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
#ifdef _WIN32
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(namedPipePath.rbegin()) != '\\');
        // The proxy file stands for the pipe, which lives in the system's pipe namespace.
        retVal = Dirs::fileExists(namedPipePath, TrailingPathCharHandling::Ignore);
#else
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore || *(namedPipePath.rbegin()) != '/');
        // A link to a FIFO is not a pipe of ours.
        struct stat status;
        // Any lstat failure counts as absent, so a folder that may not be searched looks the same
        // as one without the pipe.
        retVal = ::lstat(namedPipePath.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
#endif
    VTL_CATCH
    return retVal;
}

// Tells only that the pipe is present, not that anybody reads it; namedPipeHasReader answers that
// for a FIFO.
bool Pipes::namedPipeIsActive(const std::string& namedPipePath, TrailingPathCharHandling trailingPathCharHandling)
{
    return namedPipeExists(namedPipePath, trailingPathCharHandling);
}

bool Pipes::withdrawReadNamedPipe(int32_t pipeExternalHandle, const std::string& withdrawnPath)
{
#ifdef _WIN32
    // A pipe there is a name in the system's namespace that its clients connect to: it stays.
    (void)pipeExternalHandle;
    (void)withdrawnPath;
    return false;
#else
    ReadPipePtr readPipe = ReadPipe::getPipe(pipeExternalHandle);
    return readPipe && readPipe->withdraw(withdrawnPath);
#endif
}

bool Pipes::restoreReadNamedPipe(int32_t pipeExternalHandle)
{
#ifdef _WIN32
    (void)pipeExternalHandle;
    // Withdrawing does not succeed here, so the pipe is still in its place and there is nothing to
    // put back.
    return true;
#else
    ReadPipePtr readPipe = ReadPipe::getPipe(pipeExternalHandle);
    return readPipe && readPipe->restore();
#endif
}

bool Pipes::isReadNamedPipeDrained(int32_t pipeExternalHandle)
{
#ifdef _WIN32
    (void)pipeExternalHandle;
    return false;
#else
    ReadPipePtr readPipe = ReadPipe::getPipe(pipeExternalHandle);
    return readPipe && readPipe->isDrained();
#endif
}

// Closes this process's ends whatever their open counts are, and removes the FIFO even when
// another process reads it; deleteUnreadNamedPipe is the one that spares such a FIFO.
bool Pipes::deleteNamedPipe(const std::string& namedPipePath, TrailingPathCharHandling trailingPathCharHandling)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! namedPipePath.empty());
        EXPECTED(trailingPathCharHandling == TrailingPathCharHandling::Ignore ||
                 *(namedPipePath.rbegin()) != Dirs::PATH_SEPARATOR);
        if (ReadPipePtr readPipe = ReadPipe::getPipe(namedPipePath)) {
            readPipe->closeForced();
        }
        if (WritePipePtr writePipe = WritePipe::getPipe(namedPipePath)) {
            writePipe->closeForced();
        }
        // Looked at after the closes because a closing reader removes the FIFO it opened itself.
        // What is still here was left by someone else or by an earlier run.
        if (namedPipeExists(namedPipePath, TrailingPathCharHandling::Ignore)) {
            VERIFY(remove(namedPipePath.c_str()) == 0);
#ifdef _WIN32
            // The pipe's proxy file is what remains on Windows.
            SANITY_CHECK_AS("! Dirs::fileExists(namedPipePath)", ! Pipes::namedPipeExists(namedPipePath));
#else
            SANITY_CHECK(! Pipes::namedPipeExists(namedPipePath));
#endif
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Looks once without the lock to avoid needless waiting, then looks again, probes for a reader and
// removes under it. False means that the FIFO may still be there: it is in use, the lock was not
// obtained or the removal failed.
bool Pipes::deleteUnreadNamedPipe(const std::string& namedPipePath, FolderLockWait wait, std::string* heldByAnother)
{
    bool retVal = false;
    VTL_TRY
#ifdef _WIN32
        (void)wait;
        (void)heldByAnother;
        retVal = deleteNamedPipe(namedPipePath, TrailingPathCharHandling::Ignore);
#else
        SANITY_CHECK(! namedPipePath.empty());
        // Before the lock: closing a reader may lock the folder it was withdrawn to.
        if (ReadPipePtr readPipe = ReadPipe::getPipe(namedPipePath)) {
            readPipe->closeForced();
        }
        if (WritePipePtr writePipe = WritePipe::getPipe(namedPipePath)) {
            writePipe->closeForced();
        }
        // Nothing there, nothing to lock for: a FIFO made since is its maker's.
        if (!namedPipeExists(namedPipePath, TrailingPathCharHandling::Ignore)) {
            retVal = true;
            break;
        }
        // Lives to the end of the block, so the second look, the probe and the removal happen
        // under one hold of the lock.
        FolderLock folderLock(Dirs::getParentPath(namedPipePath), wait);
        if (!folderLock.isLocked()) {
            // The lock can also fail because the folder cannot be opened. The caller's string is
            // then left untouched, so it should be empty beforehand.
            if (heldByAnother && folderLock.isHeldByAnother()) {
                *heldByAnother = folderLock.describeHeldByAnother();
            }
            break;
        }
        // Another process may have removed the FIFO during the wait for the lock, which is as good
        // as removing it here.
        if (!namedPipeExists(namedPipePath, TrailingPathCharHandling::Ignore)) {
            retVal = true;
            break;
        }
        // This process's own reader was closed above; otherwise the probe would find that one and
        // the FIFO would stay.
        if (namedPipeHasReader(namedPipePath)) {
            if (getLogLevel() >= 3) {
                LOG_NOTE(Utils::stringWithFormat("keeping the pipe that a process reads %s", namedPipePath.c_str()));
            }
            break;
        }
        retVal = deleteNamedPipe(namedPipePath, TrailingPathCharHandling::Ignore);
#endif
    VTL_CATCH
    return retVal;
}

bool Pipes::namedPipeHasReader(const std::string& namedPipePath)
{
#ifdef _WIN32
    (void)namedPipePath;
    return false;
#else
    // Opening for writing without waiting succeeds only while some process reads the FIFO.
    const int probe = ::open(namedPipePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Every failure counts as no reader: ENXIO, which a FIFO without one gives, but also a missing
    // path or a denied permission.
    if (probe < 0) {
        return false;
    }
    ::close(probe);
    return true;
#endif
}

bool Pipes::closeAll()
{
    bool retVal = false;
    VTL_TRY
        const bool isReadClosed = ReadPipe::closeAll();
        // Called before the results are combined, so the writers are closed even when closing the
        // readers failed.
        const bool isWriteClosed = WritePipe::closeAll();
        retVal = isReadClosed && isWriteClosed;
#ifdef _WIN32
        // The records of operations that did not end on cancel get a last while to finish; one the
        // system still has is never freed, as it may yet write into it.
        const size_t keptCount = PipeIoGraveyard::sweep(1000);
        if (keptCount != 0) {
            LOG_WARNING(Utils::stringWithFormat("%zu pipe operations have not ended after their handles were closed",
                                                keptCount));
        }
#endif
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
#ifdef _WIN32
        // Sweeps without a wait, so an operation that has not ended does not hold up the pass.
        if (PipeIoGraveyard::getCount() != 0) {
            PipeIoGraveyard::sweep();
        }
#endif
    VTL_CATCH
    return retVal;
}

#ifndef _WIN32
// On false the list may be only partly filled and must not be waited on. Only read pipes are
// listed, so strings waiting to be sent do not end a wait.
bool Pipes::getInputWaitHandles(std::vector<WaitHandle>& handles)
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
        // These bytes have already left the FIFO, so the descriptor need not signal them and a
        // wait could sleep while a packet is ready.
        if (hasBufferedPacket) {
            return false;
        }
        if (handle != -1) {
            handles.push_back(pollfd{handle, POLLIN, 0});
        }
    }
    return true;
}

void Pipes::waitForInput(std::vector<WaitHandle>& handles, int64_t microseconds)
{
    if (microseconds <= 0) {
        return;
    }
    // Fixed before ppoll, so that the sleep at the end covers only what is left of the time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    if (!handles.empty()) {
        // Split because the nanosecond part must stay below one second: 2500000 microseconds
        // become 2 seconds and 500000 * 1000 = 500000000 nanoseconds.
        const timespec timeout{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
        if (::ppoll(handles.data(), handles.size(), &timeout, nullptr) <= 0) {
            // Timed out, or a signal: either way the next pass decides.
            return;
        }
        for (const pollfd& handle : handles) {
            // A socket that can be written to (or has failed) is work too; a pipe without a
            // writer (hang-up alone) is not.
            if (handle.revents & (POLLIN | POLLOUT | POLLERR)) {
                return;
            }
        }
    }
    // Reached without handles, or when ppoll woke for a hang-up alone. That is reported at once
    // each time, so polling again would spin instead of resting.
    std::this_thread::sleep_until(end);
}

#endif

// Holds for the whole process until it is set again. The result is true in every case and does not
// tell the former value.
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
