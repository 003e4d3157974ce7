#ifndef VTL_PIPES_H
#define VTL_PIPES_H

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "VtlUtils/VtlMacLinProcess.h"
#include "VtlUtils/VtlWaitHandle.h"

namespace Vtl {

// Whether a path operation warns about a trailing separator that does not fit the kind of path
// (a folder path should end with one, a file or pipe path should not).
enum class TrailingPathCharHandling {
    Ignore = 0,
    Check = 1,
};

// One packet of the named-pipe wire format, in the machine's byte order. Packet 0 of a string
// starts its payload with the string's total length (8 bytes); every packet but a string's last
// is full. A write of at most PIPE_BUF bytes into a FIFO is atomic, so packets of several writers
// interleave only at packet boundaries.
struct PipePacket {
    static constexpr size_t headerSize = 24;
#ifdef _WIN32
    // One pipe message; the 32-bit and the 64-bit Windows deliverables exchange the same layout.
    static constexpr size_t maxPacketSize = 4096;
#else
    static constexpr size_t maxPacketSize = 512;
#endif
    static constexpr size_t dataSize = maxPacketSize - headerSize;
    static constexpr size_t lengthSize = 8;

    uint64_t fStringNumber;
    uint64_t fPacketNumber;
    int32_t fProcessId;
    uint16_t fPayloadSize;
    uint16_t fPadding;
    unsigned char fPayload[dataSize];
};
static_assert(sizeof(PipePacket) == PipePacket::maxPacketSize, "the packet layout is fixed");
static_assert(offsetof(PipePacket, fPayload) == PipePacket::headerSize, "the header layout is fixed");
static_assert(offsetof(PipePacket, fPacketNumber) == 8 && offsetof(PipePacket, fProcessId) == 16 &&
                  offsetof(PipePacket, fPayloadSize) == 20 && offsetof(PipePacket, fPadding) == 22,
              "the header layout is the same on every platform");

typedef std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds> PipeTimePoint;

#ifdef _WIN32
// The overlapped record of a pipe handle and the packet its operations read into or write from,
// apart from the object that starts them: the system writes into both until it reports the
// operation complete, which can be after the handle is closed and that object has gone. The
// record's event is its own for its whole life.
class PipeIoRecord {
public:
    PipeIoRecord();
    ~PipeIoRecord();
    PipeIoRecord(const PipeIoRecord&) = delete;
    PipeIoRecord& operator=(const PipeIoRecord&) = delete;

    // Zeroes the record (its event stays) before an operation is started with it.
    void prepare();
    // Notes the outcome of a start: an operation that reports ERROR_IO_PENDING is outstanding.
    void noteStarted(bool isPending) { fIsOutstanding = isPending; }
    // GetOverlappedResult without waiting; the operation is no longer outstanding unless it
    // reports ERROR_IO_INCOMPLETE. The last error is the call's.
    BOOL result(HANDLE handle, DWORD& transferred);
    bool isOutstanding() const { return fIsOutstanding; }

    OVERLAPPED fOverlapped{};
    PipePacket fPacket{};

    // Records that exist, for tests of their release.
    static size_t getLiveCount() { return fLiveCount; }

private:
    bool fIsOutstanding = false;

    static size_t fLiveCount;
};
typedef std::unique_ptr<PipeIoRecord> PipeIoRecordPtr;

// Ends the outstanding operations of pipe handles before a handle or its record goes. A record
// the system has not finished with, even after its operation was cancelled and waited for a
// while, is kept here and released once the system reports it complete.
class PipeIoGraveyard {
public:
    // Cancels the record's outstanding operation on the handle (still open) and waits, up to a
    // bound, for the system to complete it. A record that is still in use is taken here and a
    // fresh one takes its place; true when the old one could be kept.
    static bool settle(HANDLE handle, PipeIoRecordPtr& record);
    // Keeps a record whose operation may still be outstanding until the system completes it.
    static void keep(PipeIoRecordPtr record);
    // Releases the kept records the system has completed, waiting up to the given time for the
    // others; the count of records still kept.
    static size_t sweep(DWORD waitMilliseconds = 0);
    static size_t getCount() { return fRecords.size(); }

private:
    static std::vector<PipeIoRecordPtr> fRecords;
};
#endif

// How often a peer's liveness (its process, its published files, the pipes' presence) is asked
// again while the pipes are busy: the checks cost system calls, and a departure noticed this much
// later is handled the same way.
constexpr std::chrono::milliseconds LIVENESS_CHECK_INTERVAL{10};

// The common base of both pipe kinds: the path, how many facade users have it open, and the
// handle that the facade hands out for it.
class Pipe {
public:
#ifdef _WIN32
    // The operating-system pipe name is "\\.\pipe\" and the path without a trailing backslash; the
    // path itself holds the proxy file that stands for the pipe in the pipe folder.
    explicit Pipe(const std::string& namedPipePath);
#else
    explicit Pipe(const std::string& namedPipePath) : fNamedPipePath(namedPipePath) {}
#endif
    virtual ~Pipe() = default;

    virtual bool close() = 0;
    virtual const std::string& getNamedPipePath() const { return fNamedPipePath; }
    // Assigned on first use; never 0.
    virtual int32_t getPipeExternalHandle();
#ifdef _WIN32
    virtual const std::string& getRawNamedPipePath() const;
#endif
    virtual int32_t openCountDecrement();
    virtual int32_t openCountIncrement();
    virtual bool poll() = 0;
    virtual bool open() = 0;

    // The first handle that neither registry holds, from the candidate onwards; the candidate only
    // moves forward and skips 0.
    static int32_t getNextAvailablePipeExternalHandle();

protected:
#ifdef _WIN32
    // The proxy file's text as last written, and whether it was written.
    std::string fProxyIniText;
    bool fIsProxyIniWritten = false;
    std::string fRawNamedPipePath;
#endif
    const std::string fNamedPipePath;
    int32_t fOpenCount = 0;
    int32_t fPipeExternalHandle = 0;

    static int32_t fNextPipeExternalHandle;
};

// --- Read side ---

class ReadPipe;
typedef std::shared_ptr<ReadPipe> ReadPipePtr;

enum class ReadPipeState : int32_t {
    Error = -1,
    Unknown = 0,
    NotCreated = 1,
    Closed = 2,
    Open = 3,
};

#ifdef _WIN32
enum class ReadPipeHandleState : int32_t {
    Error = -1,
    Disconnected = 0,
    ConnectionPending = 1,
    Connected = 2,
    ReadingPacketHeader = 3,
    ProcessPacketHeader = 4,
    ReadingPacketBody = 5,
    ProcessPacket = 6,
    DisconnectRequested = 7,
    DestroyRequested = 8,
    Destroyed = 9,
};
#else
enum class ReadPipeHandleState : int32_t {
    Error = -1,
    Open = 0,
    ReadingPacket = 1,
    ProcessPacket = 2,
    Closed = 3,
};
#endif

// The string one sending process is in the middle of. Its bytes are counted in the pipe's sum of
// the bytes that unfinished strings hold (heldBytes, which outlives the buffer), as they come and go.
class ReadPipeBuffer {
public:
    explicit ReadPipeBuffer(uint64_t& heldBytes) : fHeldBytes(heldBytes) {}
    virtual ~ReadPipeBuffer() { fHeldBytes -= fData.size(); }
    ReadPipeBuffer(const ReadPipeBuffer&) = delete;
    ReadPipeBuffer& operator=(const ReadPipeBuffer&) = delete;

    void append(const char* data, size_t size)
    {
        fData.append(data, size);
        fHeldBytes += size;
    }
    void clear()
    {
        fHeldBytes -= fData.size();
        fData.clear();
    }
    // The finished string, which the buffer no longer holds.
    std::string take()
    {
        fHeldBytes -= fData.size();
        std::string taken = std::move(fData);
        fData.clear();
        return taken;
    }

    int64_t fStringNumber = 0;
    uint64_t fTotalLength = 0;
    int64_t fPacketCount = 0;
    // Changed only through append, clear and take.
    std::string fData;
    // When the string last grew: a string that stops growing is dropped.
    PipeTimePoint fLastGrowthTime{};

private:
    uint64_t& fHeldBytes;
};
typedef std::shared_ptr<ReadPipeBuffer> ReadPipeBufferPtr;

#ifdef _WIN32
// One overlapped server instance of a read pipe: accepts one writer at a time and reads its
// packets, one pipe message each (header, then payload). Nothing waits: every completion is
// tested with GetOverlappedResult without waiting.
class ReadPipeHandleBuffer {
public:
    static inline const HANDLE NO_RAW_PIPE_HANDLE = INVALID_HANDLE_VALUE;

    // isFirstInstance: the instance must be the first of its pipe name; when another process
    // already has the name, the creation fails (and is logged as such).
    static std::shared_ptr<ReadPipeHandleBuffer> factory(const ReadPipePtr& readPipe, bool isFirstInstance = false);
    virtual ~ReadPipeHandleBuffer();

    virtual bool closeHandle();
    virtual bool forceFinalState();
    virtual ReadPipeHandleState getState() const { return fState; }
    virtual std::string getStateName() const;
    virtual bool handleConnectionPendingState();
    virtual bool handleConnectedState();
    virtual bool handleDestroyedState();
    virtual bool handleDestroyRequestedState();
    virtual bool handleDisconnectedState();
    virtual bool handleDisconnectRequestedState();
    virtual bool handleErrorState();
    virtual bool handleProcessPacketHeaderState();
    virtual bool handleProcessPacketState();
    virtual bool handleReadingPacketHeaderState();
    virtual bool handleReadingPacketBodyState();
    virtual bool poll();
    virtual bool switchToState(ReadPipeHandleState state);

    // The connected writer's process id as the system reports it; 0 when unknown.
    uint32_t getClientProcessId() const { return fClientProcessId; }
    // The event of the connect or read that is outstanding (the system sets it when that
    // completes), or null when none is.
    HANDLE getPendingEvent() const
    {
        const bool isPending = fState == ReadPipeHandleState::ConnectionPending ||
                               fState == ReadPipeHandleState::ReadingPacketHeader ||
                               fState == ReadPipeHandleState::ReadingPacketBody;
        return isPending && fIo ? fIo->fOverlapped.hEvent : nullptr;
    }
    // A packet or header has been read and waits for the next poll.
    bool hasReadPacket() const
    {
        return fState == ReadPipeHandleState::ProcessPacketHeader || fState == ReadPipeHandleState::ProcessPacket;
    }
    static const char* getStateName(ReadPipeHandleState state);

private:
    ReadPipeHandleBuffer(const ReadPipePtr& readPipe, HANDLE handle)
        : fHandle(handle), fIo(std::make_unique<PipeIoRecord>()), fReadPipe(readPipe)
    {
    }

    // Ends an outstanding connect or read (see PipeIoGraveyard::settle), then zeroes the record
    // and the packet.
    void resetOverlapped();
    // Forgets the connected writer; a writer that went away mid-string never finishes it.
    void forgetClient();
    // Ends this client's connection for a protocol fault (logged here unless the message is null:
    // then it was logged where it was found): its partial string is dropped.
    bool rejectClient(const char* message);
    // Starts an overlapped read; true when it completed at once (state doneState) or is pending
    // (state pendingState), false when the connection ended.
    bool startRead(void* destination, DWORD count, ReadPipeHandleState pendingState, ReadPipeHandleState doneState);
    // Tests an outstanding read without waiting; true when it has completed (state doneState).
    bool finishRead(ReadPipeHandleState doneState);

    HANDLE fHandle = NO_RAW_PIPE_HANDLE;
    // The connect and every read of this instance; fPacket is the packet being read.
    PipeIoRecordPtr fIo;
    uint64_t fPacketSize = 0;
    std::weak_ptr<ReadPipe> fReadPipe;
    ReadPipeHandleState fState = ReadPipeHandleState::Disconnected;
    uint32_t fClientProcessId = 0;
    // The outcome of the last completed read: bytes read, and whether the message holds more.
    DWORD fBytesRead = 0;
    bool fIsMoreData = false;
};
#else
// The descriptor of a read pipe and the packet being read. Bytes are taken from the FIFO in
// batches of whole packets; a header is looked at only once all 24 of its bytes are there.
class ReadPipeHandleBuffer {
public:
    static std::shared_ptr<ReadPipeHandleBuffer> factory(const ReadPipePtr& readPipe);
    virtual ~ReadPipeHandleBuffer();

    virtual bool closeHandle();
    virtual bool forceFinalState();
    virtual ReadPipeHandleState getState() const { return fState; }
    virtual std::string getStateName() const;
    virtual bool handleClosedState();
    virtual bool handleErrorState();
    virtual bool handleOpenState();
    virtual bool handleProcessPacketState();
    virtual bool handleReadingPacketState();
    // Reads and processes every whole packet that is waiting (up to a bound per poll); false.
    virtual bool poll();
    virtual bool switchToState(ReadPipeHandleState state);
    // The descriptor that signals more input, or -1 when the FIFO is not open; `hasBufferedPacket`
    // tells that a whole packet already waits in the batch.
    int getInputHandle(bool& hasBufferedPacket) const;
    // The own writer is let go while the FIFO is withdrawn, so that the FIFO tells when no other
    // writer is left, and taken again when it is put back.
    void releaseKeepOpenHandle() { closeKeepOpenHandle(); }
    void reopenKeepOpenHandle();
    // Nothing waits in the batch or the FIFO, and no writer holds the FIFO: nothing more can come
    // (a byte that came after all is kept for the next poll).
    bool isDrained();

    static const char* getStateName(ReadPipeHandleState state);

private:
    explicit ReadPipeHandleBuffer(const ReadPipePtr& readPipe) : fReadPipe(readPipe) {}

    void closeKeepOpenHandle();
    // The next whole packet of the batch into fPacket; false when the batch holds none.
    bool takePacketFromBatch(const ReadPipePtr& readPipe);

    std::weak_ptr<ReadPipe> fReadPipe;
    int fHandle = -1;
    // A writer of this process's own: with it the FIFO never reports a hang-up when the last peer
    // closes, so the event loop can wait on fHandle for input.
    int fKeepOpenHandle = -1;
    PipePacket fPacket{};
    uint64_t fPacketSize = 0;
    ReadPipeHandleState fState = ReadPipeHandleState::Closed;
    // Bytes read from the FIFO and not yet taken as packets.
    std::vector<unsigned char> fBatch;
    size_t fBatchStart = 0;
    // Bytes taken from the FIFO in the current poll.
    size_t fPollBytes = 0;
    // The sender whose liveness was checked last.
    int32_t fLastCheckedProcessId = 0;
};
#endif
typedef std::shared_ptr<ReadPipeHandleBuffer> ReadPipeHandleBufferPtr;

// This coordinator's own pipe: creates the FIFO, reads and reassembles the packets of every
// sender and queues the complete strings.
class ReadPipe : public virtual Pipe, public virtual std::enable_shared_from_this<ReadPipe> {
public:
    // A string may not announce more, and at most this many senders may be in the middle of a
    // string at once: past either bound the pipe goes to Error.

    // The pipe registered under the path, else a new one, opened and registered; null when it
    // cannot be opened.
    static ReadPipePtr factory(const std::string& namedPipePath);
    static ReadPipePtr getPipe(const std::string& namedPipePath);
    static ReadPipePtr getPipe(int32_t pipeExternalHandle);

    ~ReadPipe() override = default;

    bool close() override;
    virtual bool closeForced();
    virtual std::string getStateName() const;
    bool open() override;
    bool poll() override;
    // The reassembly of one packet; false, with the pipe in Error, on a protocol error.
    virtual bool processPacket(const PipePacket& packet);
    // The next queued string, up to the terminator (0: the whole string); true when text is not
    // empty.
    virtual bool read(std::string& text, bool& readComplete, char terminator);
    virtual bool switchToState(ReadPipeState state);

#ifdef _WIN32
    // Writes the proxy file when it is missing or not what this pipe wrote last.
    virtual bool refreshProxyIniFile();
    // Forgets the unfinished string of a sender whose connection ended or broke the protocol.
    bool dropPartialString(int32_t processId);
    const std::vector<ReadPipeHandleBufferPtr>& getHandleBufferPool() const { return fReadPipeHandleBufferPool; }
    // Whether the last packet broke the protocol (the flag is cleared).
    bool takeClientProtocolError()
    {
        const bool isError = fIsClientProtocolError;
        fIsClientProtocolError = false;
        return isError;
    }
#else
    const ReadPipeHandleBufferPtr& getHandleBuffer() const { return fReadPipeHandleBuffer; }
    // For a reader that is to end without losing what was written to it: the FIFO leaves its path
    // for the other one (in the same file system), so that no process can open it any more, while
    // the processes that hold it open can still write and this reader reads on. False, the FIFO
    // left where it is, when it cannot be moved.
    bool withdraw(const std::string& withdrawnPath);
    // Puts a withdrawn FIFO back at its path; false when it cannot be.
    bool restore();
    bool isWithdrawn() const { return !fWithdrawnPath.empty(); }
    // Withdrawn, with nothing left to read and no writer holding it.
    bool isDrained();
#endif
    ReadPipeState getState() const { return fState; }
    size_t getPartialStringCount() const { return fReadPipeBuffers.size(); }
    // The bytes that the unfinished strings hold together (bounded by maxPartialMessageBytes).
    uint64_t getPartialStringBytes() const { return fPartialStringBytes; }
    size_t getQueuedStringCount() const { return fReadQueue.size(); }
    // Switches to Error with the protocol error logged (on Windows only the writer's connection
    // ends: see takeClientProtocolError).
    bool protocolError(const char* message);
    // A packet that breaks the rules of its sender's string, logged: that string is dropped and
    // its later packets are passed over; the other senders' strings go on (each packet is written
    // whole, so the packets after it are still found). True: the packet is dealt with.
    bool senderError(const PipePacket& packet, const char* message);

    static const char* getStateName(ReadPipeState state);
    static bool timeslice();
    static bool isAllIdle();
    static bool closeAll();
    static const std::unordered_map<int32_t, ReadPipePtr>& getPipesByExternalHandle()
    {
        return fReadPipesByExternalHandle;
    }

    explicit ReadPipe(const std::string& namedPipePath) : Pipe(namedPipePath) {}

private:
    // Drops the partial strings whose sender has ended (on a FIFO: among those that had ended
    // before the read just done) or that stopped growing.
    void dropAbandonedPartialStrings(const std::vector<int32_t>& endedBeforeRead = {});
#ifdef _WIN32
    // Whether an instance still has this process as its writer.
    bool isConnected(int32_t processId) const;
#endif

    ReadPipeState fState = ReadPipeState::Unknown;
#ifdef _WIN32
    std::vector<ReadPipeHandleBufferPtr> fReadPipeHandleBufferPool;
    bool fIsClientProtocolError = false;
#else
    ReadPipeHandleBufferPtr fReadPipeHandleBuffer;
    // Where the FIFO lies while it is withdrawn; empty otherwise.
    std::string fWithdrawnPath;
    // The FIFO this pipe opened (device and inode): only that one is removed when it closes.
    dev_t fFifoDevice = 0;
    ino_t fFifoInode = 0;
    bool fHasFifoIdentity = false;
    // The FIFO at the path is the one this pipe opened.
    bool isOwnFifoAt(const std::string& path) const;
#endif
    // Declared before the buffers, which count in it until they go.
    uint64_t fPartialStringBytes = 0;
    std::unordered_map<int32_t, ReadPipeBufferPtr> fReadPipeBuffers;
    // Per sender, the number of the string being passed over after a sender error.
    std::unordered_map<int32_t, uint64_t> fDiscardedStringNumbers;
    std::deque<std::string> fReadQueue;

    static std::unordered_map<int32_t, ReadPipePtr> fReadPipesByExternalHandle;
    static std::unordered_map<std::string, ReadPipePtr> fReadPipesByPath;
};

// --- Write side ---

class WritePipe;
typedef std::shared_ptr<WritePipe> WritePipePtr;

enum class WritePipeState : int32_t {
    Error = -1,
    Unknown = 0,
    NonExistent = 1,
    Closed = 2,
    Closing = 3,
    Open = 4,
};

#ifdef _WIN32
enum class WritePipeHandleState : int32_t {
    Error = -1,
    Disconnected = 0,
    Connected = 1,
    // An overlapped write is outstanding.
    Writing = 2,
};
#else
enum class WritePipeHandleState : int32_t {
    Error = -1,
    Open = 0,
    Closed = 1,
};
#endif

#ifdef _WIN32
// The client end of another coordinator's pipe and the strings waiting to be sent: one packet per
// pipe message, one overlapped write at a time, its completion tested without waiting.
class WritePipeHandleBuffer {
public:
    static std::shared_ptr<WritePipeHandleBuffer> factory(const WritePipePtr& writePipe);
    virtual ~WritePipeHandleBuffer();

    virtual bool forceCloseState();
    virtual std::string getStateName() const;
    virtual bool getIsBufferEmpty() const;
    virtual bool switchToState(WritePipeHandleState state);
    // At most one packet per call; true when this call wrote a packet or finished one.
    virtual bool poll();
    virtual bool rawClose();
    virtual bool rawOpen();
    virtual bool rawWrite(const void* bytes, size_t length);
    virtual bool write(const std::string& s);

    WritePipeHandleState getState() const { return fState; }
    uint64_t getCurStringNumber() const { return fCurStringNumber; }
    static const char* getStateName(WritePipeHandleState state);

private:
    explicit WritePipeHandleBuffer(const WritePipePtr& writePipe) : fWritePipe(writePipe) {}

    // Builds the next packet into fPacket; false when nothing is left to send.
    bool buildPacket();
    // Drops the head string once all of it has left.
    void finishPacket();

    uint64_t fCharsRemaining = 0;
    const char* fNextChar = nullptr;
    uint64_t fCurPacketNumber = 0;
    uint64_t fCurStringNumber = 0;
    HANDLE fHandle = INVALID_HANDLE_VALUE;
    bool fIsPacketPending = false;
    // The write of the packet being sent (fPacket) and its overlapped record.
    PipeIoRecordPtr fIo = std::make_unique<PipeIoRecord>();
    uint64_t fPacketSize = 0;
    std::deque<std::string> fQueue;
    WritePipeHandleState fState = WritePipeHandleState::Disconnected;
    PipeTimePoint fNextOpenTime{};
    PipeTimePoint fNextWriteTime{};
    std::weak_ptr<WritePipe> fWritePipe;
    // A reader that stays away makes every poll fail to open: that is logged once per change.
    bool fIsOpenFailureLogged = false;

    static int32_t fMyProcessId;
};
#else
// The descriptor of a write pipe and the strings waiting to be sent. Packets are written in
// batches of up to PIPE_BUF bytes, which a FIFO takes whole or not at all.
class WritePipeHandleBuffer {
public:
    static constexpr size_t BATCH_SIZE = 4096;

    static std::shared_ptr<WritePipeHandleBuffer> factory(const WritePipePtr& writePipe);
    virtual ~WritePipeHandleBuffer();

    virtual bool forceCloseState();
    virtual std::string getStateName() const;
    virtual bool getIsBufferEmpty() const;
    virtual bool switchToState(WritePipeHandleState state);
    // Sends as many packets as the FIFO takes; true when at least one left.
    virtual bool poll();
    virtual bool rawClose();
    virtual bool rawOpen();
    virtual bool rawWrite(const void* bytes, size_t length);
    virtual bool write(const std::string& s);

    WritePipeHandleState getState() const { return fState; }
    uint64_t getCurStringNumber() const { return fCurStringNumber; }
    static const char* getStateName(WritePipeHandleState state);

private:
    explicit WritePipeHandleBuffer(const WritePipePtr& writePipe) : fWritePipe(writePipe) {}

    // Appends the next packet to the batch; false when nothing is left to put into one.
    bool buildPacket();

    std::weak_ptr<WritePipe> fWritePipe;
    int fHandle = -1;
    WritePipeHandleState fState = WritePipeHandleState::Closed;
    std::deque<std::string> fQueue;
    // The string being cut into packets: fQueue[fQueueIndex]; the strings before it are in the
    // pending batch.
    size_t fQueueIndex = 0;
    uint64_t fCharsRemaining = 0;
    size_t fNextChar = 0;
    uint64_t fCurStringNumber = 0;
    uint64_t fCurPacketNumber = 0;
    PipePacket fPacket{};
    uint64_t fPacketSize = 0;
    // The packets built and not yet written.
    unsigned char fBatch[BATCH_SIZE];
    size_t fBatchSize = 0;
    bool fIsPacketPending = false;
    PipeTimePoint fNextOpenTime{};
    PipeTimePoint fNextWriteTime{};
    // A reader that stays away makes every poll fail to open: that is logged once per change.
    bool fIsOpenFailureLogged = false;

    static int32_t fMyProcessId;
};
#endif
typedef std::shared_ptr<WritePipeHandleBuffer> WritePipeHandleBufferPtr;

// Another coordinator's pipe that this process writes into; watches the reading process and gives
// up on a pipe whose reader has ended or that stopped moving.
class WritePipe : public virtual Pipe, public virtual std::enable_shared_from_this<WritePipe> {
public:
    static WritePipePtr factory(const std::string& namedPipePath, int32_t processId, const std::string& processName);
    static WritePipePtr getPipe(const std::string& namedPipePath);
    static WritePipePtr getPipe(int32_t pipeExternalHandle);

    ~WritePipe() override = default;

    bool close() override;
    virtual bool closeForced();
    virtual bool getIsBufferEmpty() const;
    virtual WritePipeState getState() const { return fState; }
    virtual std::string getStateName() const;
    bool open() override;
    bool poll() override;
    virtual bool switchToState(WritePipeState state);
    virtual bool write(const std::string& s);

    const WritePipeHandleBufferPtr& getHandleBuffer() const { return fWritePipeHandleBuffer; }
    // The strings given to write, and those of them that the pipe has taken whole (in order):
    // string n (counting from 1) has left once getTakenCount() >= n, whatever the pipe's state
    // is later.
    uint64_t getWrittenCount() const { return fWrittenCount; }
    uint64_t getTakenCount() const { return fTakenCount; }
    void countTaken(uint64_t count) { fTakenCount += count; }
    static const char* getStateName(WritePipeState state);
    static bool timeslice();
    static bool isAllIdle();
    static bool closeAll();

    WritePipe(const std::string& namedPipePath, int32_t processId, const std::string& processName)
        : Pipe(namedPipePath), fTargetProcessId(processId), fTargetProcessName(processName)
    {
    }

private:
    bool declareDead();
    // Whether the reader the pipe was opened for lives: the coordinator of fTargetProcessName
    // while it holds its process-id file, else the process fTargetProcessId.
    bool isTargetAlive() const;

    WritePipeState fState = WritePipeState::Unknown;
    int32_t fTargetProcessId = 0;
    std::string fTargetProcessName;
    WritePipeHandleBufferPtr fWritePipeHandleBuffer;
    bool fWasActive = false;
    uint64_t fWrittenCount = 0;
    uint64_t fTakenCount = 0;
    bool fIsKillTimerArmed = false;
    PipeTimePoint fKillStalledPipeTime{};
    PipeTimePoint fNextLivenessCheckTime{};

    friend class Pipe;
    friend class ReadPipe;
    static std::unordered_map<int32_t, WritePipePtr> fWritePipesByExternalHandle;
    static std::unordered_map<std::string, WritePipePtr> fWritePipesByPath;
};

// The named-pipe transport between the coordinators of one user on one machine, through handles.
class Pipes {
public:
    // Creates (mode 0600) and opens the pipe for reading; its handle, or 0.
    static int32_t openReadNamedPipe(const std::string& namedPipePath,
                                     TrailingPathCharHandling trailingPathCharHandling);
    // Opens an existing pipe for writing, watching the reading process (id 0: not watched); its
    // handle, or 0 when there is no pipe at the path.
    static int32_t openWriteNamedPipe(const std::string& namedPipePath, int32_t processId,
                                      const std::string& processName,
                                      TrailingPathCharHandling trailingPathCharHandling);
    static bool readFromNamedPipe(std::string& text, int32_t pipeExternalHandle, bool& readComplete,
                                  char terminator);
    static bool writeToNamedPipe(int32_t pipeExternalHandle, const std::string& text);
    // One user less; the last one closes the pipe (a write pipe once its data has left).
    static bool closeNamedPipe(int32_t pipeExternalHandle);
    // True when a named pipe (FIFO) exists at the path; a link does not count.
    static bool namedPipeExists(const std::string& namedPipePath,
                                TrailingPathCharHandling trailingPathCharHandling = TrailingPathCharHandling::Check);
    static bool namedPipeIsActive(const std::string& namedPipePath,
                                  TrailingPathCharHandling trailingPathCharHandling = TrailingPathCharHandling::Check);
    // The own read pipe of that handle withdrawn from its path, put back, and whether it is drained
    // (see ReadPipe::withdraw). Where pipes cannot be withdrawn (Windows) withdrawing fails and
    // leaves the pipe as it is.
    static bool withdrawReadNamedPipe(int32_t pipeExternalHandle, const std::string& withdrawnPath);
    static bool restoreReadNamedPipe(int32_t pipeExternalHandle);
    static bool isReadNamedPipeDrained(int32_t pipeExternalHandle);
    // Force-closes this process's reader and writer of the pipe, then removes the FIFO; true when
    // no FIFO is left at the path. Anything else at the path is left alone.
    static bool deleteNamedPipe(const std::string& namedPipePath,
                                TrailingPathCharHandling trailingPathCharHandling = TrailingPathCharHandling::Check);
    // Removes a FIFO at the path that no process reads (one left by a process that has ended),
    // this process's own reader and writer of the path closed first; a FIFO that a process reads is
    // its owner's and stays. Looked at and removed under the pipe folder's lock, waited for as said;
    // when another process holds that lock, heldByAnother (if given) gets the line that says so.
    // True when no FIFO is left at the path. (Windows: deleteNamedPipe, its pipes live in the
    // system's namespace.)
    static bool deleteUnreadNamedPipe(const std::string& namedPipePath,
                                      FolderLockWait wait = FolderLockWait::WithinBound,
                                      std::string* heldByAnother = nullptr);
    // Some process has the FIFO at the path open for reading (Windows: false).
    static bool namedPipeHasReader(const std::string& namedPipePath);
    static bool closeAll();
    // Gives every pipe its turn: the write pipes, then the read pipes.
    static bool timeslice();
    // The descriptors of this process's open read pipes, to wait on with waitForInput; false when a
    // whole packet or string is already buffered (there is nothing to wait for).
    // (On Windows the events of the overlapped connects and reads that are outstanding.)
    static bool getInputWaitHandles(std::vector<WaitHandle>& handles);
    // Sleeps up to the given time, ending early when input arrives on one of the handles. A FIFO
    // without writers only reports a hang-up, which does not end the sleep.
    static void waitForInput(std::vector<WaitHandle>& handles, int64_t microseconds);
    static bool setIsForceErrorsForTesting(bool isForceErrorsForTesting);
    static bool getIsForceErrorsForTesting();

private:
    static bool fIsForceErrorsForTesting;
};

} // namespace Vtl

#endif
