#ifndef VTL_LIMITS_H
#define VTL_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vtl {

// Every bound that input (scripts, peer messages, configuration, host calls) runs into, in one
// table: each has its setting key in the section "config", its default and the reason a caller
// gives when it is passed. The coordinator applies the configured values at start-up; until then
// (and in programs without a coordinator) the defaults hold. Reads are cheap and thread-safe.
enum class Limit : int32_t {
    MAX_NESTING_DEPTH,     // levels of nested evaluation, resolution and text forms
    MAX_ARRAY_GROWTH,      // elements one store may add to an array
    MAX_TEXT_INTERNED_GUIDS, // GUIDs made from text and kept for the process's life
    MAX_LEARNT_SENDERS,    // senders and their coordinators learnt from peers
    MAX_HOST_QUEUE_LENGTH, // entries of each queue the host empties (log lines, host messages)
    MAX_TERMINATION_MICROSECONDS, // from a request to terminate (SIGTERM) to the process's end
    MAX_HTTP_RESPONSE_BYTES, // bytes of an HTTP response (body or header lines) held in memory
    MAX_HOST_SCRIPT_QUEUE_LENGTH, // scripts queued for the host (evalExtendScript) and not yet taken
    COUNT
};

struct LimitInfo {
    const char* key;       // setting key in the section "config"
    int64_t defaultValue;
    int64_t minimum;       // a configured value below it is refused (the default stays)
    const char* what;      // what is bounded, for the error text: "<what> past its limit of N"
};

class Limits {
public:
    static int64_t get(Limit limit);
    static const LimitInfo& info(Limit limit);
    // Sets one limit; false (and the value unchanged) when it is below the limit's minimum.
    static bool set(Limit limit, int64_t value);
    // Back to every default (tests).
    static void reset();
    // "<what> past its limit of N": the text a caller logs or raises when it refuses.
    static std::string exceededText(Limit limit);
};

} // namespace Vtl

#endif
