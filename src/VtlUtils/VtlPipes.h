#ifndef VTL_PIPES_H
#define VTL_PIPES_H

#include <string>

namespace Vtl {

// Whether a path operation warns about a trailing separator that does not fit the kind of path
// (a folder path should end with one, a file or pipe path should not).
enum class TrailingPathCharHandling {
    Ignore = 0,
    Check = 1,
};

// The named-pipe transport between the coordinators of one user on one machine.
class Pipes {
public:
    // True when a named pipe (FIFO) exists at the path.
    static bool namedPipeExists(const std::string& namedPipePath,
                                TrailingPathCharHandling trailingPathCharHandling = TrailingPathCharHandling::Check);
    // Force-closes this process's reader and writer of the pipe, then removes the FIFO; true when
    // no FIFO is left at the path. Anything else at the path is left alone.
    static bool deleteNamedPipe(const std::string& namedPipePath,
                                TrailingPathCharHandling trailingPathCharHandling = TrailingPathCharHandling::Check);

private:
    // The reader and writer objects of a pipe are found by path in the pipe registry.
    static void closeForcedPipesAtPath(const std::string& namedPipePath);
};

} // namespace Vtl

#endif
