#ifndef VTL_OUTPUT_FILE_H
#define VTL_OUTPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Vtl {

// How an output file is opened; any of them makes the file when it is missing.
enum class OutputOpening {
    APPEND,   // written at its end
    TRUNCATE, // emptied (a regular file) once it has passed the checks
    CREATE,   // made here: a file already at the path is the error EEXIST
};

// What an output file may be.
enum class OutputKind {
    ANY,     // a regular file, a device, or a named pipe that a reader has open
    REGULAR, // a regular file only
    OWN,     // as ANY, and a regular file or named pipe only when it is this user's
};

// An output file as opened, or why it was not.
struct OutputFile {
    int fd = -1;          // the caller closes it; -1 when not opened
    int error = 0;        // the system's error when it failed; 0 when it was refused here
    std::string problem;  // why it was not opened, as the reason after "cannot write PATH: "
};

// Opens the output file at the path, never through a link at its last part (the callers that
// follow a link resolve it first) and never blocking: a named pipe that nobody reads is refused at
// once, not waited on. A regular file's descriptor blocks again once opened; a pipe's or a device's
// stays non-blocking, for writeOutput to wait on its reader within a bound. The descriptor is not
// inherited by processes the runtime starts. When it is not opened, errno tells why as the system would (ELOOP for a link,
// ENXIO for a pipe without a reader, EACCES for a kind or owner refused). Lives in the lowest layer
// because the logger is one of its users.
OutputFile openOutputFile(const std::string& path, OutputOpening opening, OutputKind kind, int mode);

// How long a write waits for a reader to take more of it.
enum class OutputWaiting {
    BOUNDED, // until the reader takes more, at most the bound each time
    NONE,    // not to start: a text that cannot be started at once is not written; one started goes
             // on as BOUNDED, so that it is not left cut
};

// Writes every byte of the text, going on after interruptions. Where the descriptor would block
// (a pipe or a device that openOutputFile opened), it waits with poll in short steps for its
// reader to take more, and gives up when the reader has taken nothing for the bound (on a pipe,
// what its reader takes counts, not only what write accepts), when the write has waited for its
// reader for the total bound however much it took meanwhile (a reader taking a byte a second
// would otherwise hold the process for days), or once stopOutputWaits was called.
// A blocking descriptor (standard output or error as inherited) waits without the bound, as it
// always has, but never inside a write: it is written through a non-blocking route to the same
// file, so that the stop ends that wait too, and after the stop only what it takes at once.
// False with the reason (as after "cannot write PATH: ") when not all was written; what was
// written stays written. Windows: written as the descriptor allows, without the bound.
// writtenCount, when given, gets the number of bytes written, also when it fails.
bool writeOutput(int fd, std::string_view text, std::string& problem, OutputWaiting waiting = OutputWaiting::BOUNDED,
                 size_t* writtenCount = nullptr);

// The bound of writeOutput's wait. It is a limit of the table of limits, which sets it here (this
// layer cannot read the table): these are its default and its words.
constexpr int64_t DEFAULT_OUTPUT_WAIT_MILLISECONDS = 10000;
constexpr const char* OUTPUT_WAIT_WHAT = "wait for the reader in milliseconds";
void setOutputWaitMilliseconds(int64_t milliseconds);
// The total bound of one writeOutput that had to wait, from its first wait; a limit of the table too.
constexpr int64_t DEFAULT_OUTPUT_WRITE_MILLISECONDS = 60000;
constexpr const char* OUTPUT_WRITE_WHAT = "whole write to the reader in milliseconds";
void setOutputWriteMilliseconds(int64_t milliseconds);

// The process is ending (a termination signal): from now on no write waits for a reader, and one
// waiting gives up within a step of its wait. Safe in a signal handler (one lock-free store).
void stopOutputWaits();
// Whether stopOutputWaits was called: a write given up since is the process's end, not a failure.
bool isOutputWaitStopped();

} // namespace Vtl

#endif
