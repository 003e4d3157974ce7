// The overlapped records of the Windows pipe handles, and the records kept after their handle had
// to go while the system could still write into them.

#ifdef _WIN32

#include "VtlUtils/VtlPipes.h"

#include <cstring>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// How long a close waits for the system to finish a cancelled operation. Cancelling a pipe
// operation completes it at once or nearly so; the bound keeps a close from hanging when it does
// not, and the record is then kept instead.
constexpr DWORD SETTLE_WAIT_MILLISECONDS = 200;

// Waits on the record's event until the system has completed its operation or the time is up.
bool waitForCompletion(OVERLAPPED& overlapped, DWORD waitMilliseconds)
{
    const ULONGLONG end = ::GetTickCount64() + waitMilliseconds;
    while (!HasOverlappedIoCompleted(&overlapped)) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= end || !overlapped.hEvent) {
            return false;
        }
        // The event is set after the record's status is written; when it is already set the
        // loop ends on the time bound.
        ::WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(end - now));
    }
    return true;
}

} // namespace

// --- PipeIoRecord ---

size_t PipeIoRecord::fLiveCount = 0;

PipeIoRecord::PipeIoRecord()
{
    // Manual reset, as the overlapped functions expect; a record without one is waited for by
    // polling only.
    fOverlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!fOverlapped.hEvent) {
        LOG_ERROR(Utils::stringWithFormat("cannot create the event of a pipe's overlapped record (error %lu)",
                                          static_cast<unsigned long>(::GetLastError())));
    }
    ++fLiveCount;
}

PipeIoRecord::~PipeIoRecord()
{
    if (fOverlapped.hEvent) {
        ::CloseHandle(fOverlapped.hEvent);
    }
    --fLiveCount;
}

void PipeIoRecord::prepare()
{
    HANDLE event = fOverlapped.hEvent;
    std::memset(&fOverlapped, 0, sizeof(fOverlapped));
    fOverlapped.hEvent = event;
    fIsOutstanding = false;
}

BOOL PipeIoRecord::result(HANDLE handle, DWORD& transferred)
{
    transferred = 0;
    const BOOL done = ::GetOverlappedResult(handle, &fOverlapped, &transferred, FALSE);
    if (done) {
        fIsOutstanding = false;
        return done;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_INCOMPLETE && error != ERROR_IO_PENDING) {
        fIsOutstanding = false;
    }
    ::SetLastError(error);
    return done;
}

// --- PipeIoGraveyard ---

std::vector<PipeIoRecordPtr> PipeIoGraveyard::fRecords;

bool PipeIoGraveyard::settle(HANDLE handle, PipeIoRecordPtr& record)
{
    if (!record) {
        record = std::make_unique<PipeIoRecord>();
        return false;
    }
    if (!record->isOutstanding()) {
        return true;
    }
    // ERROR_NOT_FOUND: it completed meanwhile; either way the record's status says when it is done.
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) {
        ::CancelIoEx(handle, &record->fOverlapped);
    }
    if (waitForCompletion(record->fOverlapped, SETTLE_WAIT_MILLISECONDS)) {
        record->noteStarted(false);
        return true;
    }
    LOG_WARNING(Utils::stringWithFormat("a cancelled pipe operation has not ended after %lu ms: its record is kept "
                                        "until it does",
                                        static_cast<unsigned long>(SETTLE_WAIT_MILLISECONDS)));
    keep(std::move(record));
    record = std::make_unique<PipeIoRecord>();
    return false;
}

void PipeIoGraveyard::keep(PipeIoRecordPtr record)
{
    if (record) {
        fRecords.push_back(std::move(record));
    }
}

size_t PipeIoGraveyard::sweep(DWORD waitMilliseconds)
{
    const ULONGLONG end = ::GetTickCount64() + waitMilliseconds;
    for (auto entry = fRecords.begin(); entry != fRecords.end();) {
        const ULONGLONG now = ::GetTickCount64();
        const DWORD wait = now < end ? static_cast<DWORD>(end - now) : 0;
        if (waitForCompletion((*entry)->fOverlapped, wait)) {
            entry = fRecords.erase(entry);
        } else {
            ++entry;
        }
    }
    return fRecords.size();
}

} // namespace Vtl

#endif
