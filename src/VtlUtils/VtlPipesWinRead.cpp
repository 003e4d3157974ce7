// The Windows reading end of the named pipes: a pool of overlapped server instances of the
// system pipe, each reading one writer's packets, and the proxy file that stands for the pipe in
// the pipe folder.

#ifdef _WIN32

#include "VtlUtils/VtlPipes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlWinProcess.h"
#include "VtlUtils/VtlUtils.h"
#include "VtlUtils/VtlPipesHelpers.h"
#include "VtlUtils/VtlRuntimeHost.h"

namespace Vtl {

namespace {

// Server instances kept waiting for writers.
constexpr size_t WAITING_INSTANCES = 5;

// A security descriptor whose DACL grants the pipe to the current user alone; the default one
// would let other accounts of the machine connect as well.
class CurrentUserOnlySecurity {
public:
    // Builds the descriptor step by step. Any step that fails returns early with fIsValid still
    // false, and get() then hands out null instead of a half-built descriptor.
    CurrentUserOnlySecurity()
    {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        // The first GetTokenInformation call has no buffer and serves only to learn the size, as
        // the user's SID varies in length. If the size stays 0, the second call is skipped and
        // hasUser is false.
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        fTokenUser.resize(size);
        const bool hasUser =
            size != 0 && ::GetTokenInformation(token, TokenUser, fTokenUser.data(), size, &size) != FALSE;
        ::CloseHandle(token);
        if (!hasUser) {
            return;
        }
        // User.Sid points into fTokenUser itself, so that buffer must not be resized or released
        // while the SID is in use.
        PSID sid = reinterpret_cast<TOKEN_USER*>(fTokenUser.data())->User.Sid;
        // Room for the ACL header and one allow entry with its SID. ACCESS_ALLOWED_ACE already
        // includes the SID's first four bytes, so the sum is four more than needed: for a 28-byte
        // SID it is 8 + 12 + 28 = 48, of which 44 are used.
        fAcl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
        PACL acl = reinterpret_cast<PACL>(fAcl.data());
        // The order matters: the ACL must be initialized before an entry is added, and the
        // descriptor before the DACL is set in it. The TRUE marks the DACL as present. The
        // descriptor keeps only a pointer to the ACL, not a copy.
        if (!::InitializeAcl(acl, static_cast<DWORD>(fAcl.size()), ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
            !::InitializeSecurityDescriptor(&fDescriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&fDescriptor, TRUE, acl, FALSE)) {
            return;
        }
        fAttributes.nLength = sizeof(fAttributes);
        fAttributes.lpSecurityDescriptor = &fDescriptor;
        fAttributes.bInheritHandle = FALSE;
        fIsValid = true;
    }

    // Null means that the descriptor could not be built. It must not be passed on to
    // CreateNamedPipe, which takes null as a request for the default descriptor; the factory gives
    // up instead.
    SECURITY_ATTRIBUTES* get() { return fIsValid ? &fAttributes : nullptr; }

private:
    std::vector<unsigned char> fTokenUser;
    // The descriptor points into this buffer and fAttributes points at fDescriptor, so the object
    // has to stay where it was constructed and outlive each use of get().
    std::vector<unsigned char> fAcl;
    SECURITY_DESCRIPTOR fDescriptor{};
    SECURITY_ATTRIBUTES fAttributes{};
    bool fIsValid = false;
};

} // namespace

// --- Pipe ---

Pipe::Pipe(const std::string& namedPipePath)
    : fRawNamedPipePath(namedPipePath.empty() ? std::string()
                                              : "\\\\.\\pipe\\" + Dirs::removeTrailingSeparator(namedPipePath, '\\')),
      fNamedPipePath(namedPipePath)
{
}

// An empty raw path comes from a pipe constructed with an empty name. It is reported here but
// still returned, so callers that need a name check it again, as the factory does.
const std::string& Pipe::getRawNamedPipePath() const
{
    if (fRawNamedPipePath.empty()) {
        SANITY_CHECK_FAILED("! fRawNamedPipePath.empty()");
    }
    return fRawNamedPipePath;
}

// --- ReadPipeHandleBuffer ---

ReadPipeHandleBufferPtr ReadPipeHandleBuffer::factory(const ReadPipePtr& readPipe, bool isFirstInstance)
{
    // Stays null on every failure below: a break leaves the VTL_TRY block, and the caller only has
    // to test the pointer.
    ReadPipeHandleBufferPtr retVal;
    VTL_TRY
        SANITY_CHECK(readPipe);
        const std::string& rawNamedPipePath = readPipe->getRawNamedPipePath();
        SANITY_CHECK(! rawNamedPipePath.empty());
        // Built on the first call and shared by all instances after that. The outcome is kept too:
        // if it could not be built once, later calls fail in the same way without another try.
        static CurrentUserOnlySecurity security;
        SECURITY_ATTRIBUTES* attributes = security.get();
        if (!attributes) {
            LOG_ERROR("cannot make the pipe's security descriptor for the current user");
            break;
        }
        // The first instance makes the name: had another process made it before, its pipe (with
        // its own access rules) would take this coordinator's writers.
        const DWORD openMode =
            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | (isFirstInstance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        // Message mode on the reading side lets a packet be read in two parts: a read shorter than
        // the message reports ERROR_MORE_DATA and leaves the rest for the next read. The outbound
        // buffer is 0 because the pipe is inbound only.
        HANDLE handle = ::CreateNamedPipeA(rawNamedPipePath.c_str(), openMode,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS,
                                           PIPE_UNLIMITED_INSTANCES, 0, PipePacket::maxPacketSize, 0, attributes);
        // Fetched right after the creation, before another system call can overwrite the thread's
        // last error.
        const DWORD error = handle == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
        // The flag is the guard; the count of instances also tells when a system ignores it.
        DWORD instanceCount = 0;
        // With the first-instance flag, an existing name makes the creation fail with
        // ERROR_ACCESS_DENIED. If the creation succeeds all the same, a count of 1 is this
        // instance alone, while 2 or more means that the name was already being served. Later
        // instances skip the test, since their count is above 1 by design.
        const bool isTaken =
            isFirstInstance &&
            (error == ERROR_ACCESS_DENIED ||
             (handle != INVALID_HANDLE_VALUE &&
              ::GetNamedPipeHandleStateA(handle, nullptr, &instanceCount, nullptr, nullptr, nullptr, 0) &&
              instanceCount > 1));
        if (isTaken) {
            // The handle is valid when the instance count gave the answer, and it is not yet owned
            // by any object, so it has to be closed here.
            if (handle != INVALID_HANDLE_VALUE) {
                ::CloseHandle(handle);
            }
            LOG_ERROR(Utils::stringWithFormat(
                "%s (%d): the pipe name %s is already taken (another process serves a pipe of that name) - the "
                "pipe is not opened",
                coordinatorNameCStr(), readPipe->getPipeExternalHandle(), rawNamedPipePath.c_str()));
            break;
        }
        if (handle == INVALID_HANDLE_VALUE) {
            LOG_ERROR(Utils::stringWithFormat("%s (%d): createNamedPipeError %d", coordinatorNameCStr(),
                                              readPipe->getPipeExternalHandle(), static_cast<int>(error)));
            break;
        }
        // From here on the handle belongs to the new object, whose state machine closes it.
        retVal.reset(new ReadPipeHandleBuffer(readPipe, handle));
    VTL_CATCH
    return retVal;
}

// Does not close the handle. An instance has to reach Destroyed, through forceFinalState(),
// closeHandle() or polling, before its last reference goes; the notes at log level 3 show where
// that did not happen.
ReadPipeHandleBuffer::~ReadPipeHandleBuffer()
{
    if (getLogLevel() >= 3) {
        if (fHandle != NO_RAW_PIPE_HANDLE) {
            LOG_NOTE(Utils::stringWithFormat("fHandle != NO_RAW_PIPE_HANDLE, %lld instead",
                                             static_cast<long long>(reinterpret_cast<intptr_t>(fHandle))));
        }
        if (fState != ReadPipeHandleState::Destroyed) {
            LOG_NOTE(Utils::stringWithFormat("fState != FINAL_READ_PIPE_HANDLE_STATE; %d instead",
                                             static_cast<int>(fState)));
        }
    }
    // The handle is closed through the state machine, which ends its operations first; a record
    // still in use is kept until the system is done with it.
    if (fIo && fIo->isOutstanding()) {
        PipeIoGraveyard::settle(fHandle, fIo);
    }
}

const char* ReadPipeHandleBuffer::getStateName(ReadPipeHandleState state)
{
    switch (state) {
    case ReadPipeHandleState::Error:
        return "Error";
    case ReadPipeHandleState::Disconnected:
        return "Disconnected";
    case ReadPipeHandleState::ConnectionPending:
        return "ConnectionPending";
    case ReadPipeHandleState::Connected:
        return "Connected";
    case ReadPipeHandleState::ReadingPacketHeader:
        return "ReadingPacketHeader";
    case ReadPipeHandleState::ProcessPacketHeader:
        return "ProcessPacketHeader";
    case ReadPipeHandleState::ReadingPacketBody:
        return "ReadingPacketBody";
    case ReadPipeHandleState::ProcessPacket:
        return "ProcessPacket";
    case ReadPipeHandleState::DisconnectRequested:
        return "DisconnectRequested";
    case ReadPipeHandleState::DestroyRequested:
        return "DestroyRequested";
    case ReadPipeHandleState::Destroyed:
        return "Destroyed";
    }
    // Reached only for a value that is none of the enumerators above. The empty string keeps the
    // result usable in format strings.
    LOG_ERROR("unexpected state");
    return "";
}

std::string ReadPipeHandleBuffer::getStateName() const
{
    return getStateName(fState);
}

// The only place here that assigns fState after construction. Switching to the current state
// succeeds without a log line.
bool ReadPipeHandleBuffer::switchToState(ReadPipeHandleState state)
{
    bool retVal = false;
    VTL_TRY
        const char* oldName = getStateName(fState);
        if (state == fState) {
            retVal = true;
            break;
        }
        // Set before the owner is looked up, so the instance changes state even when its ReadPipe
        // is already gone; only the result and the log line depend on the owner.
        fState = state;
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        if (getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat(
                "%s (%d - 0x%.16llX): switch from ReadPipeHandleState::%s to ReadPipeHandleState::%s",
                coordinatorNameCStr(), readPipe->getPipeExternalHandle(),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(fHandle)), oldName, getStateName(state)));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Makes the I/O record ready for a new operation. The earlier one has to be settled first: until
// it has ended, the system may still write into the overlapped structure and the packet that are
// cleared here.
void ReadPipeHandleBuffer::resetOverlapped()
{
    PipeIoGraveyard::settle(fHandle, fIo);
    fIo->prepare();
    std::memset(&fIo->fPacket, 0, sizeof(fIo->fPacket));
    fPacketSize = 0;
    fIsMoreData = false;
    fBytesRead = 0;
}

// Ends the association with the connected writer. Unfinished strings are kept by process id, so
// one left behind could be continued by a later process that was given the same id. An id of 0
// means that no writer is known, and nothing is done.
void ReadPipeHandleBuffer::forgetClient()
{
    if (fClientProcessId != 0) {
        if (ReadPipePtr readPipe = fReadPipe.lock()) {
            readPipe->dropPartialString(static_cast<int32_t>(fClientProcessId));
        }
        fClientProcessId = 0;
    }
}

// Ends one writer's connection after a protocol fault. It only requests the disconnect, which the
// next poll() carries out. A null message means that the fault has already been logged. The result
// is always false, which callers can use as their own.
bool ReadPipeHandleBuffer::rejectClient(const char* message)
{
    ReadPipePtr readPipe = fReadPipe.lock();
    const std::string line = Utils::stringWithFormat(
        "%s (%d): %s - disconnecting the writer (process %lu)", coordinatorNameCStr(),
        readPipe ? readPipe->getPipeExternalHandle() : 0, message ? message : "protocol error",
        static_cast<unsigned long>(fClientProcessId));
    if (message) {
        LOG_ERROR(line);
    } else if (getLogLevel() >= 3) {
        // The fault itself was logged where it was found.
        LOG_NOTE(line);
    }
    // Its partial string is dropped when the connection ends.
    switchToState(ReadPipeHandleState::DisconnectRequested);
    return false;
}

// Runs the state machine until a step has to wait. Only the header, body and packet steps may
// continue the loop. A finished packet leads back to Connected, which starts the next header read
// and ends the pass, so one call processes at most one packet and a busy writer cannot hold up the
// other instances. Callers learn the outcome from getState().
bool ReadPipeHandleBuffer::poll()
{
    VTL_TRY
        bool isRunning = true;
        while (isRunning) {
            switch (fState) {
            case ReadPipeHandleState::Error:
                handleErrorState();
                isRunning = false;
                break;
            case ReadPipeHandleState::Disconnected:
                handleDisconnectedState();
                isRunning = false;
                break;
            case ReadPipeHandleState::ConnectionPending:
                handleConnectionPendingState();
                isRunning = false;
                break;
            case ReadPipeHandleState::Connected:
                handleConnectedState();
                isRunning = false;
                break;
            case ReadPipeHandleState::ReadingPacketHeader:
                isRunning = handleReadingPacketHeaderState();
                break;
            case ReadPipeHandleState::ProcessPacketHeader:
                isRunning = handleProcessPacketHeaderState();
                break;
            case ReadPipeHandleState::ReadingPacketBody:
                isRunning = handleReadingPacketBodyState();
                break;
            case ReadPipeHandleState::ProcessPacket:
                isRunning = handleProcessPacketState();
                break;
            case ReadPipeHandleState::DisconnectRequested:
                handleDisconnectRequestedState();
                isRunning = false;
                break;
            case ReadPipeHandleState::DestroyRequested:
                handleDestroyRequestedState();
                isRunning = false;
                break;
            case ReadPipeHandleState::Destroyed:
                handleDestroyedState();
                isRunning = false;
                break;
            default:
                LOG_ERROR("Unexpected case");
                isRunning = false;
                break;
            }
        }
    VTL_CATCH
    return false;
}

// Starts listening for the next writer. The result tells whether one is already there, but poll()
// ends its pass either way and serves the connection on its next call.
bool ReadPipeHandleBuffer::handleDisconnectedState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState == ReadPipeHandleState::Disconnected);
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        SANITY_CHECK(fHandle != ((HANDLE)(LONG_PTR)-1));
        resetOverlapped();
        // Makes handleConnectedState() ask the system again who the writer is, instead of keeping
        // the id of the previous connection.
        fClientProcessId = 0;
        SANITY_CHECK(fIo->fOverlapped.hEvent);
        const BOOL connected = ::ConnectNamedPipe(fHandle, &fIo->fOverlapped);
        // ERROR_PIPE_CONNECTED is not a failure: a writer got in between the creation or
        // disconnect of the instance and this call. A direct success is mapped to the same code so
        // that the switch below has one case for both.
        const DWORD connectError = connected ? ERROR_PIPE_CONNECTED : ::GetLastError();
        // Only ERROR_IO_PENDING leaves an operation with the system; with the other codes there is
        // nothing to wait for or cancel later.
        fIo->noteStarted(connectError == ERROR_IO_PENDING);
        if (getLogLevel() >= 3) {
            LOG_NOTE(Utils::stringWithFormat("%s (%d): connectError %d", coordinatorNameCStr(),
                                             readPipe->getPipeExternalHandle(), static_cast<int>(connectError)));
        }
        switch (connectError) {
        case ERROR_IO_PENDING:
            switchToState(ReadPipeHandleState::ConnectionPending);
            break;
        case ERROR_PIPE_CONNECTED:
            switchToState(ReadPipeHandleState::Connected);
            retVal = true;
            break;
        case ERROR_NO_DATA:
            LOG_ERROR("should not occur in rawConnect: we left the connection open and and it was forcibly closed by "
                      "other end");
            switchToState(ReadPipeHandleState::DestroyRequested);
            break;
        default:
            LOG_ERROR(Utils::stringWithFormat("%s (%d): Unexpected connectError %d", coordinatorNameCStr(),
                                              readPipe->getPipeExternalHandle(), static_cast<int>(connectError)));
            switchToState(ReadPipeHandleState::DestroyRequested);
            break;
        }
    VTL_CATCH
    return retVal;
}

// Asks whether the outstanding connect has finished. With ERROR_IO_INCOMPLETE the state is left
// alone and the next poll() asks again.
bool ReadPipeHandleBuffer::handleConnectionPendingState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState == ReadPipeHandleState::ConnectionPending);
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        SANITY_CHECK(fHandle != ((HANDLE)(LONG_PTR)-1));
        DWORD transferred = 0;
        const BOOL done = fIo->result(fHandle, transferred);
        const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
        if (done || error == ERROR_PIPE_CONNECTED) {
            switchToState(ReadPipeHandleState::Connected);
            retVal = true;
        } else if (error == ERROR_IO_INCOMPLETE) {
            // Still waiting for a writer.
        } else if (error == ERROR_NO_DATA) {
            // The writer connected and closed its end before it was served. The instance itself is
            // still good, so it is disconnected for reuse rather than destroyed.
            switchToState(ReadPipeHandleState::DisconnectRequested);
        } else {
            switchToState(ReadPipeHandleState::DestroyRequested);
            retVal = true;
        }
    VTL_CATCH
    return retVal;
}

// Issues one overlapped read and picks the next state: doneState if it completed at once,
// pendingState if the system is still working on it. True tells poll() to go on, and for a pending
// read the handler of pendingState then asks for the result. A lost writer leads to a disconnect,
// after which the instance can be reused; an unknown error leads to its destruction.
bool ReadPipeHandleBuffer::startRead(void* destination, DWORD count, ReadPipeHandleState pendingState,
                                     ReadPipeHandleState doneState)
{
    DWORD transferred = 0;
    fIo->prepare();
    // Both callers read into fIo->fPacket, so the record must stay alive and untouched until the
    // read has ended.
    const BOOL done = ::ReadFile(fHandle, destination, count, &transferred, &fIo->fOverlapped);
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    fIo->noteStarted(error == ERROR_IO_PENDING);
    if (done || error == ERROR_MORE_DATA) {
        // The count of an overlapped read that completed at once is in the overlapped record.
        return finishRead(doneState);
    } else if (error == ERROR_IO_PENDING) {
        switchToState(pendingState);
    } else if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_LISTENING || error == ERROR_PIPE_NOT_CONNECTED) {
        switchToState(ReadPipeHandleState::DisconnectRequested);
        return false;
    } else {
        switchToState(ReadPipeHandleState::DestroyRequested);
        return false;
    }
    return true;
}

// Collects the result of a read, whether it completed at once or was pending. False with an
// unchanged state means that it is still running; false after a failure comes with a switch to
// DisconnectRequested or DestroyRequested.
bool ReadPipeHandleBuffer::finishRead(ReadPipeHandleState doneState)
{
    DWORD transferred = 0;
    const BOOL done = fIo->result(fHandle, transferred);
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    if (done || error == ERROR_MORE_DATA) {
        // ERROR_MORE_DATA counts as success here: the buffer was filled and the message has bytes
        // left. The header and packet steps compare this flag with the announced payload size.
        fIsMoreData = error == ERROR_MORE_DATA;
        fBytesRead = transferred;
        switchToState(doneState);
        return true;
    }
    if (error == ERROR_PIPE_LISTENING || error == ERROR_BROKEN_PIPE) {
        switchToState(ReadPipeHandleState::DisconnectRequested);
    } else if (error != ERROR_IO_PENDING && error != ERROR_IO_INCOMPLETE) {
        switchToState(ReadPipeHandleState::DestroyRequested);
    }
    return false;
}

// Starts the read of the next packet's header. The state is entered after a connect and again
// after each processed packet, but the writer's process is asked for only once per connection.
bool ReadPipeHandleBuffer::handleConnectedState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState == ReadPipeHandleState::Connected);
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        SANITY_CHECK(fHandle != ((HANDLE)(LONG_PTR)-1));
        if (fClientProcessId == 0) {
            // The system's word on who connected: the sender id of every header must match it.
            ULONG clientProcessId = 0;
            // An id of 0 is refused as well, because 0 in fClientProcessId stands for an unknown
            // writer.
            if (!::GetNamedPipeClientProcessId(fHandle, &clientProcessId) || clientProcessId == 0) {
                rejectClient("cannot tell the writer's process");
                break;
            }
            fClientProcessId = clientProcessId;
        }
        std::memset(&fIo->fPacket, 0, sizeof(fIo->fPacket));
        fPacketSize = 0;
        // Asks for the header alone. For a packet with 100 payload bytes this read ends with
        // ERROR_MORE_DATA, and the 100 bytes wait in the pipe for the body read.
        retVal = startRead(&fIo->fPacket, PipePacket::headerSize, ReadPipeHandleState::ReadingPacketHeader,
                           ReadPipeHandleState::ProcessPacketHeader);
    VTL_CATCH
    return retVal;
}

bool ReadPipeHandleBuffer::handleReadingPacketHeaderState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState == ReadPipeHandleState::ReadingPacketHeader);
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        SANITY_CHECK(fHandle != ((HANDLE)(LONG_PTR)-1));
        // Stays in this state while the read is incomplete; otherwise the header is checked within
        // the same poll().
        retVal = finishRead(ReadPipeHandleState::ProcessPacketHeader);
    VTL_CATCH
    return retVal;
}

// Checks the header before any payload is read. The order of the checks matters: the fields mean
// something only once the whole header has arrived, and the payload size has to be checked before
// it serves as a read count.
bool ReadPipeHandleBuffer::handleProcessPacketHeaderState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState == ReadPipeHandleState::ProcessPacketHeader);
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        // Each check ends this writer's connection only; the other instances go on.
        if (fBytesRead != PipePacket::headerSize) {
            // An empty message ends up here too, with 0 bytes read.
            rejectClient("short packet header");
            break;
        }
        // The packet's id is cast to unsigned to be compared with the DWORD that the system
        // reported.
        if (static_cast<uint32_t>(fIo->fPacket.fProcessId) != fClientProcessId) {
            rejectClient("the sender id of the packet is not the writer's process");
            break;
        }
        // The payload size is the writer's own figure and becomes the byte count of the read into
        // fPayload, so the packet limit has to be applied before startRead().
        fPacketSize = PipePacket::headerSize + fIo->fPacket.fPayloadSize;
        if (fPacketSize > PipePacket::maxPacketSize) {
            rejectClient("SANITY_CHECK failed: 'fPacketSize <= 4096' evaluates to false");
            break;
        }
        // A pipe message is one packet: its length is what the header announces.
        if (fIsMoreData != (fIo->fPacket.fPayloadSize != 0)) {
            // Two cases: a payload size of 0 while the message still has bytes left, or a payload
            // size of, say, 20 while the message ended with the header.
            rejectClient("the packet's length is not what its header announces");
            break;
        }
        // Without a payload the message is already used up. A body read would wait for the
        // writer's next message and take its header for this packet's payload.
        if (fIo->fPacket.fPayloadSize == 0) {
            switchToState(ReadPipeHandleState::ProcessPacket);
            retVal = true;
            break;
        }
        retVal = startRead(fIo->fPacket.fPayload, fIo->fPacket.fPayloadSize, ReadPipeHandleState::ReadingPacketBody,
                           ReadPipeHandleState::ProcessPacket);
    VTL_CATCH
    return retVal;
}

bool ReadPipeHandleBuffer::handleReadingPacketBodyState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState == ReadPipeHandleState::ReadingPacketBody);
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        SANITY_CHECK(fHandle != ((HANDLE)(LONG_PTR)-1));
        retVal = finishRead(ReadPipeHandleState::ProcessPacket);
    VTL_CATCH
    return retVal;
}

// Checks the length of the body, hands the packet to the owning pipe and returns to Connected.
// True lets poll() start the next header read in the same pass.
bool ReadPipeHandleBuffer::handleProcessPacketState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState == ReadPipeHandleState::ProcessPacket);
        ReadPipePtr readPipe = fReadPipe.lock();
        SANITY_CHECK(readPipe);
        SANITY_CHECK(fHandle != ((HANDLE)(LONG_PTR)-1));
        // With 20 bytes announced, a message that carries 30 leaves fIsMoreData set after the body
        // read, and one that carries 10 gives fBytesRead 10; both are refused. Without a payload
        // there was no body read, so fBytesRead still holds the header's size and is not compared.
        if (fIo->fPacket.fPayloadSize != 0 && (fIsMoreData || fBytesRead != fIo->fPacket.fPayloadSize)) {
            rejectClient("the packet's length is not what its header announces");
            break;
        }
        // The result is dropped on purpose: the pipe is shared by all instances, and an error
        // noted earlier must not be blamed on this writer. The second call then tells about this
        // packet alone.
        readPipe->takeClientProtocolError();
        readPipe->processPacket(fIo->fPacket);
        if (readPipe->takeClientProtocolError()) {
            // Said where it was found; this writer's connection ends, the pipe serves the others.
            rejectClient(nullptr);
            break;
        }
        std::memset(&fIo->fPacket, 0, sizeof(fIo->fPacket));
        fPacketSize = 0;
        switchToState(ReadPipeHandleState::Connected);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Cuts the connection but keeps the pipe instance. It ends in Disconnected, where ReadPipe::poll()
// either takes the instance back into the pool or discards it.
bool ReadPipeHandleBuffer::handleDisconnectRequestedState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState == ReadPipeHandleState::DisconnectRequested);
        SANITY_CHECK(fHandle != ((HANDLE)(LONG_PTR)-1));
        forgetClient();
        // A connect that is still waiting is not ended by the disconnect: whatever is outstanding
        // is ended first, so that nothing is written into the record once it is reused or freed.
        PipeIoGraveyard::settle(fHandle, fIo);
        // An instance that cannot be disconnected cannot accept another writer, so it is given up.
        if (!::DisconnectNamedPipe(fHandle)) {
            switchToState(ReadPipeHandleState::DestroyRequested);
            break;
        }
        resetOverlapped();
        switchToState(ReadPipeHandleState::Disconnected);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Final clean-up of an instance: the writer's partial string, then the outstanding operation, then
// the handle.
bool ReadPipeHandleBuffer::handleDestroyRequestedState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fState == ReadPipeHandleState::DestroyRequested);
        forgetClient();
        // An outstanding connect or read is ended while the handle is still there to cancel it on.
        resetOverlapped();
        if (fHandle != NO_RAW_PIPE_HANDLE) {
            EXPECTED(::CloseHandle(fHandle));
            // Marks the handle as closed, so that it is not closed twice and the destructor has
            // nothing to note.
            fHandle = NO_RAW_PIPE_HANDLE;
        }
        switchToState(ReadPipeHandleState::Destroyed);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Nothing is left to do; ReadPipe::poll() removes the instance from its pool when it sees this
// state.
bool ReadPipeHandleBuffer::handleDestroyedState()
{
    return true;
}

bool ReadPipeHandleBuffer::handleErrorState()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(forceFinalState());
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Takes the instance to Destroyed in one call, without waiting for further polls. From
// ReadingPacketBody, for example, it passes through DisconnectRequested, Disconnected and
// DestroyRequested. The tests follow that order, so each step picks up where the one before it
// ended.
bool ReadPipeHandleBuffer::forceFinalState()
{
    bool retVal = false;
    VTL_TRY
        const int32_t state = static_cast<int32_t>(fState);
        // Relies on the numeric order of the enumerators: the states with a connection or a
        // pending connect must lie between ConnectionPending and ProcessPacket. A new state has to
        // be placed with this range in mind.
        if (state >= static_cast<int32_t>(ReadPipeHandleState::ConnectionPending) &&
            state <= static_cast<int32_t>(ReadPipeHandleState::ProcessPacket)) {
            switchToState(ReadPipeHandleState::DisconnectRequested);
        }
        if (fState == ReadPipeHandleState::DisconnectRequested) {
            handleDisconnectRequestedState();
        }
        if (fState == ReadPipeHandleState::Disconnected) {
            switchToState(ReadPipeHandleState::DestroyRequested);
        }
        // Also reached directly from the disconnect step, when the system refused to disconnect.
        if (fState == ReadPipeHandleState::DestroyRequested) {
            handleDestroyRequestedState();
        }
        EXPECTED(fState == ReadPipeHandleState::Destroyed);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// A shorter way out for an instance without a writer: it goes from Disconnected straight to
// Destroyed. In other states the check refuses it, because the writer's partial string would not
// be dropped here.
bool ReadPipeHandleBuffer::closeHandle()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fHandle != ((HANDLE)(LONG_PTR)-1));
        SANITY_CHECK(fState == ReadPipeHandleState::Disconnected);
        PipeIoGraveyard::settle(fHandle, fIo);
        EXPECTED(::CloseHandle(fHandle));
        fHandle = NO_RAW_PIPE_HANDLE;
        switchToState(ReadPipeHandleState::Destroyed);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// --- ReadPipe ---

bool ReadPipe::refreshProxyIniFile()
{
    bool retVal = false;
    VTL_TRY
        if (fIsProxyIniWritten && Dirs::fileExists(fNamedPipePath, TrailingPathCharHandling::Ignore) &&
            Dirs::slurpFile(fNamedPipePath) == fProxyIniText) {
            // The file is there with the expected text, so it is not rewritten. Before this
            // object's first write the test fails on fIsProxyIniWritten, so a file left by an
            // earlier run is replaced whatever it contains.
            retVal = true;
            break;
        }
        // The lines end in CRLF. For process 1234 the last one reads processId=1234.
        fProxyIniText = Utils::stringWithFormat("[NamedPipe]\r\nnamedPipeProxyPath=%s\r\nprocessId=%lu\r\n",
                                                fNamedPipePath.c_str(),
                                                static_cast<unsigned long>(Process::getMyProcessId()));
        // Only the file's existence counts; a failed write shows as a pipe that cannot be found.
        Dirs::writeFile(fNamedPipePath, fProxyIniText);
        // Set even if the write failed. The next refresh compares the file with fProxyIniText,
        // finds it missing or different, and writes it again.
        fIsProxyIniWritten = true;
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Returns false if the process has no unfinished string, which is the usual case when a connection
// ends.
bool ReadPipe::dropPartialString(int32_t processId)
{
    auto found = fReadPipeBuffers.find(processId);
    if (found == fReadPipeBuffers.end()) {
        return false;
    }
    LOG_WARNING(Utils::stringWithFormat("dropping the unfinished string of process %ld (%zu of %llu bytes)",
                                        static_cast<long>(processId), found->second->fData.size(),
                                        static_cast<unsigned long long>(found->second->fTotalLength)));
    // Comes after the log line, which still reads the entry through the iterator.
    fReadPipeBuffers.erase(found);
    return true;
}

// Expects a real process id: instances without a writer hold 0 and would match a 0 passed in.
bool ReadPipe::isConnected(int32_t processId) const
{
    for (const ReadPipeHandleBufferPtr& instance : fReadPipeHandleBufferPool) {
        if (instance && static_cast<int32_t>(instance->getClientProcessId()) == processId) {
            return true;
        }
    }
    return false;
}

// Creates the instances and publishes the pipe. The first instance claims the name, the proxy file
// follows, and the remaining instances are added last. If either of the first two steps fails, no
// instance stays in the pool and the pipe does not become Open.
bool ReadPipe::open()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(! fNamedPipePath.empty());
        SANITY_CHECK(fState != ReadPipeState::Open);
        ReadPipePtr self = shared_from_this();
        // The name must be this pipe's own before the proxy file tells writers that it is there;
        // the failure is said by the factory.
        ReadPipeHandleBufferPtr firstInstance = ReadPipeHandleBuffer::factory(self, true);
        if (!firstInstance) {
            break;
        }
        fReadPipeHandleBufferPool.push_back(firstInstance);
        // Starts listening before the proxy file appears, so a writer that finds the file can
        // already connect.
        firstInstance->poll();
        if (!refreshProxyIniFile()) {
            SANITY_CHECK_FAILED("refreshProxyIniFile()");
            // Undoes the first instance explicitly, because merely clearing the pool would not
            // close its handle.
            firstInstance->forceFinalState();
            fReadPipeHandleBufferPool.clear();
            break;
        }
        // Starts at 1 because the first instance is already in the pool; four more make up the
        // five.
        for (size_t i = 1; i < WAITING_INSTANCES; ++i) {
            ReadPipeHandleBufferPtr readPipeHandleBuffer = ReadPipeHandleBuffer::factory(self);
            if (!readPipeHandleBuffer) {
                SANITY_CHECK_FAILED("readPipeHandleBuffer");
                // Leaves only this loop. The pipe still opens with the instances it has, and
                // poll() tries to fill up the number later.
                break;
            }
            fReadPipeHandleBufferPool.push_back(readPipeHandleBuffer);
            readPipeHandleBuffer->poll();
        }
        switchToState(ReadPipeState::Open);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Polls each instance once, removes the finished ones and keeps WAITING_INSTANCES ready for new
// writers. When one of five waiting instances gets a writer, four are waiting and a sixth instance
// is added. When that writer leaves, five others are already waiting, so the freed instance is
// discarded and the pool is back at five.
bool ReadPipe::poll()
{
    bool retVal = false;
    VTL_TRY
        if (fState == ReadPipeState::Error) {
            LOG_WARNING("pipe in error state");
            break;
        }
        // Settles the initial state once, by whether a pipe of that name already exists.
        if (fState == ReadPipeState::Unknown) {
            switchToState(Pipes::namedPipeExists(fNamedPipePath) ? ReadPipeState::Closed : ReadPipeState::NotCreated);
        }
        const bool isLogged = getLogLevel() >= 3;
        std::vector<ReadPipeHandleBufferPtr> disconnects;
        size_t waitingCount = 0;
        for (auto entry = fReadPipeHandleBufferPool.begin(); entry != fReadPipeHandleBufferPool.end();) {
            // A copy of the shared pointer, so that the instance outlives its removal from the
            // pool below.
            ReadPipeHandleBufferPtr readPipeHandleBuffer = *entry;
            if (!readPipeHandleBuffer) {
                SANITY_CHECK_FAILED("readPipeHandleBuffer");
                break;
            }
            readPipeHandleBuffer->poll();
            switch (readPipeHandleBuffer->getState()) {
            case ReadPipeHandleState::Destroyed:
                if (isLogged) {
                    LOG_NOTE(Utils::stringWithFormat("releasing a destroyed pipe (%d)", fPipeExternalHandle));
                }
                entry = fReadPipeHandleBufferPool.erase(entry);
                // Continues the for loop and skips the increment at its end, since erase() has
                // already returned the next entry.
                continue;
            case ReadPipeHandleState::Disconnected:
                if (isLogged) {
                    LOG_NOTE(Utils::stringWithFormat("adding a disconnected pipe (%d) to the list of disconnects",
                                                     fPipeExternalHandle));
                }
                disconnects.push_back(readPipeHandleBuffer);
                entry = fReadPipeHandleBufferPool.erase(entry);
                continue;
            case ReadPipeHandleState::ConnectionPending:
                ++waitingCount;
                break;
            default:
                break;
            }
            ++entry;
        }
        // Only an open pipe is refilled; otherwise the disconnected instances are all discarded
        // below.
        if (fState == ReadPipeState::Open) {
            ReadPipePtr self = shared_from_this();
            while (waitingCount < WAITING_INSTANCES) {
                ReadPipeHandleBufferPtr readPipeHandleBuffer;
                if (!disconnects.empty()) {
                    // A freed instance is preferred to a new one. It is still in Disconnected, and
                    // its next poll() makes it listen again.
                    readPipeHandleBuffer = disconnects.front();
                    disconnects.erase(disconnects.begin());
                    if (isLogged) {
                        LOG_NOTE(Utils::stringWithFormat("reusing a disconnected pipe (%d) for the pool",
                                                         fPipeExternalHandle));
                    }
                } else {
                    readPipeHandleBuffer = ReadPipeHandleBuffer::factory(self);
                    if (isLogged) {
                        LOG_NOTE(Utils::stringWithFormat("adding a new pipe (%d) to the pool", fPipeExternalHandle));
                    }
                }
                if (!readPipeHandleBuffer) {
                    SANITY_CHECK_FAILED("readPipeHandleBuffer");
                    // Ends the refill, not the poll. The next call tries again, as the count will
                    // still be too low.
                    break;
                }
                fReadPipeHandleBufferPool.push_back(readPipeHandleBuffer);
                // Counted as waiting although it is polled only in the next pass; the loop needs
                // this to end.
                ++waitingCount;
            }
        }
        // These instances have left the pool and will not be polled again, so they must be brought
        // to their final state here or their handles would stay open.
        for (const ReadPipeHandleBufferPtr& readPipeHandleBuffer : disconnects) {
            readPipeHandleBuffer->forceFinalState();
            if (isLogged) {
                LOG_NOTE(Utils::stringWithFormat("discarding a disconnected pipe (%d) from the pool",
                                                 fPipeExternalHandle));
            }
        }
        if (!fReadPipeBuffers.empty()) {
            // A writer that ended or stalled mid-string would keep the event loop awake for ever.
            dropAbandonedPartialStrings();
        }
        // Tested again because the call above may have emptied the map. As long as a string is
        // incomplete, activity is reported so that the event loop comes back for the rest.
        if (!fReadPipeBuffers.empty()) {
            if (!reportMessagingActivity()) {
                break;
            }
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Closes the pipe when its last user lets go. False is also the result when other users remain, so
// it does not by itself mean a failure.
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
        // Keeps this object alive to the end of the block: the entry erased from fReadPipesByPath
        // below may hold the last other reference.
        ReadPipePtr self = shared_from_this();
        // The pool is emptied before the instances are ended, so the member does not list
        // instances that are being torn down.
        std::vector<ReadPipeHandleBufferPtr> pool = std::move(fReadPipeHandleBufferPool);
        fReadPipeHandleBufferPool.clear();
        bool forceFinalSuccess = true;
        for (const ReadPipeHandleBufferPtr& readPipeHandleBuffer : pool) {
            if (!readPipeHandleBuffer) {
                SANITY_CHECK_FAILED("readPipeHandleBuffer");
                break;
            }
            // The call stands left of the && so that every instance is ended, even after an
            // earlier one has failed.
            forceFinalSuccess = readPipeHandleBuffer->forceFinalState() && forceFinalSuccess;
        }
        pool.clear();
        SANITY_CHECK(forceFinalSuccess);
        if (Dirs::fileExists(fNamedPipePath, TrailingPathCharHandling::Ignore)) {
            Dirs::deleteFile(fNamedPipePath);
            SANITY_CHECK(! Dirs::fileExists(fNamedPipePath));
        }
        // Together with the cleared text this makes a later open() write the proxy file anew.
        fIsProxyIniWritten = false;
        fProxyIniText.clear();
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
        // The path may by now be registered to another ReadPipe object, whose entry must stay.
        if (byPath != fReadPipesByPath.end() && byPath->second.get() == this) {
            if (isLogged) {
                LOG_NOTE(Utils::stringWithFormat("removing pipe by path %s", fNamedPipePath.c_str()));
            }
            fReadPipesByPath.erase(byPath);
        } else if (isLogged) {
            LOG_NOTE(Utils::stringWithFormat("cannot find read pipe by path %s", fNamedPipePath.c_str()));
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Closes the pipe whatever its open count is, and discards the strings and messages that have not
// been delivered.
bool ReadPipe::closeForced()
{
    bool retVal = false;
    VTL_TRY
        ReadPipePtr self = shared_from_this();
        // Emptied before the instances are ended, so that forgetClient() finds no unfinished
        // strings to warn about.
        fReadPipeBuffers.clear();
        fReadQueue.clear();
        if (!fReadPipeHandleBufferPool.empty()) {
            // With the count at 1, the decrement in close() reaches 0 and the pipe is really
            // closed instead of remaining open for other users.
            fOpenCount = 1;
            SANITY_CHECK(close());
            SANITY_CHECK(fReadPipeHandleBufferPool.empty());
        }
        fOpenCount = 0;
        // Replaces the NotCreated that close() has set, so a forced close ends in Closed whether
        // or not there were instances.
        switchToState(ReadPipeState::Closed);
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Looks through all registered pipes for data that has arrived but has not been processed. An
// instance that waits for a writer or for an unfinished read counts as idle, and so does an empty
// pool entry, which is treated as Error.
bool ReadPipe::isAllIdle()
{
    for (const auto& entry : fReadPipesByPath) {
        if (!entry.second) {
            continue;
        }
        for (const ReadPipeHandleBufferPtr& handleBuffer : entry.second->fReadPipeHandleBufferPool) {
            const ReadPipeHandleState state = handleBuffer ? handleBuffer->getState() : ReadPipeHandleState::Error;
            if (state == ReadPipeHandleState::ProcessPacketHeader || state == ReadPipeHandleState::ProcessPacket) {
                return false;
            }
        }
    }
    return true;
}

} // namespace Vtl

#endif
