#ifndef VTL_OUTPUT_FILE_H
#define VTL_OUTPUT_FILE_H

#include <string>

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
// once, not waited on. The descriptor blocks again once opened, and is not inherited by processes
// the runtime starts. When it is not opened, errno tells why as the system would (ELOOP for a link,
// ENXIO for a pipe without a reader, EACCES for a kind or owner refused). Lives in the lowest layer
// because the logger is one of its users.
OutputFile openOutputFile(const std::string& path, OutputOpening opening, OutputKind kind, int mode);

} // namespace Vtl

#endif
