// The event loop's wait for pipe input on Windows: the events of the overlapped connects and
// reads of this process's read pipes.

#include <algorithm>
#include <chrono>

#include "VtlUtils/VtlPipes.h"

namespace Vtl {

bool Pipes::getInputWaitHandles(std::vector<WaitHandle>& handles)
{
    handles.clear();
    for (const auto& entry : ReadPipe::getPipesByExternalHandle()) {
        if (entry.second->getQueuedStringCount() > 0) {
            return false;
        }
        for (const ReadPipeHandleBufferPtr& buffer : entry.second->getHandleBufferPool()) {
            if (!buffer) {
                continue;
            }
            if (buffer->hasReadPacket()) {
                return false;
            }
            const HANDLE event = buffer->getPendingEvent();
            if (event) {
                handles.push_back(event);
            }
        }
    }
    return true;
}

void Pipes::waitForInput(std::vector<WaitHandle>& handles, int64_t microseconds)
{
    if (microseconds <= 0) {
        return;
    }
    // Whole milliseconds, rounded up: a shorter wait would be none.
    const DWORD milliseconds = static_cast<DWORD>(std::min<int64_t>((microseconds + 999) / 1000, 24 * 3600 * 1000));
    if (handles.empty()) {
        ::Sleep(milliseconds);
        return;
    }
    if (handles.size() <= MAXIMUM_WAIT_OBJECTS) {
        const DWORD result =
            ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, milliseconds);
        if (result == WAIT_FAILED) {
            // A handle that went away meanwhile: the sleep is still taken, the next pass decides.
            ::Sleep(milliseconds);
        }
        return;
    }
    // More handles than one wait takes: each group is looked at in turn, a millisecond apart.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    do {
        for (size_t from = 0; from < handles.size(); from += MAXIMUM_WAIT_OBJECTS) {
            const DWORD count = static_cast<DWORD>(std::min<size_t>(MAXIMUM_WAIT_OBJECTS, handles.size() - from));
            if (::WaitForMultipleObjects(count, handles.data() + from, FALSE, 0) < WAIT_OBJECT_0 + count) {
                return;
            }
        }
        ::Sleep(1);
    } while (std::chrono::steady_clock::now() < end);
}

} // namespace Vtl
