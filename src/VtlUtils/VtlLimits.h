#ifndef VTL_LIMITS_H
#define VTL_LIMITS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Vtl {

// Every bound that input (scripts, peer messages, configuration, host calls) runs into, in one
// table: each has its setting key in the section "config", its default and the reason a caller
// gives when it is passed. The coordinator applies the configured values at start-up; until then
// (and in programs without a coordinator) the defaults hold. Reads are cheap and thread-safe.
enum class Limit : int32_t {
    MAX_NESTING_DEPTH,       // levels of nested evaluation, resolution and text forms
    MAX_ARRAY_GROWTH,        // elements one store may add to an array
    MAX_TEXT_INTERNED_GUIDS, // GUIDs made from text and held at the same time
    MAX_LEARNT_SENDERS,    // senders and their coordinators learnt from peers
    MAX_HOST_QUEUE_LENGTH, // entries of each queue the host empties (log lines, host messages)
    MAX_TERMINATION_MICROSECONDS, // from a request to terminate (SIGTERM) to the process's end
    MAX_HTTP_RESPONSE_BYTES, // bytes of an HTTP response (body or header lines) held in memory
    MAX_PARSE_NESTING,       // nested brackets, braces, calls and statements of one script
    MAX_EXPRESSION_TEXT,     // characters of an expression's text form
    MAX_REFERENCE_SEGMENTS,  // segments of one reference path
    MAX_MESSAGE_SIZE,        // bytes of one message read from a pipe
    MAX_PARTIAL_MESSAGES,    // messages of different senders half read from one pipe
    MAX_QUEUED_MESSAGES,     // messages waiting for one sibling coordinator
    MAX_REMEMBERED_REQUESTS, // numbers of finished requests remembered to drop late replies
    MAX_OPEN_SESSIONS,       // sessions open at one object-model service
    MAX_DATA_DEPTH,          // nesting of the data a peer's evaluation answers with
    MAX_PLACEHOLDER_DEPTH,   // placeholders of the configuration expanded inside one another
    MAX_PLACEHOLDER_EXPANSION, // characters of one expanded configuration value
    MAX_REBUILD_DEPTH,       // objects nested inside one another in a serialized form
    MAX_STRING_LENGTH,       // bytes of a String value made by joining texts
    MAX_LOCAL_VQL_HEAD_BYTES,   // request line and header lines of a request to the local endpoint
    MAX_LOCAL_VQL_BODY_BYTES,   // body (the script) of a request to the local endpoint
    MAX_LOCAL_VQL_IDLE_MICROSECONDS, // a local endpoint connection waiting on its client
    MAX_LOCAL_VQL_CONNECTIONS,  // open connections of the local endpoint
    MAX_LOCAL_VQL_SCOPES,       // scopes kept per request path (the least recently used go)
    MAX_LOCAL_VQL_SHUTDOWN_MICROSECONDS, // waiting for a client's end of the TLS closing
    MAX_LOCAL_VQL_HEAD_MILLISECONDS, // from accept to the end of the request head (TLS handshake included)
    MAX_LOCAL_VQL_UNAUTHORIZED_CONNECTIONS, // local endpoint connections that have not shown the token
    MAX_LOCAL_VQL_EVAL_MILLISECONDS, // time a script posted to the local endpoint may run
    MAX_LEARNT_SIBLINGS,   // proxies of sibling coordinators kept (least recently used go)
    MAX_PEER_EVAL_MILLISECONDS, // time a peer's eval or evalFile request may run
    MAX_HOST_SCRIPT_QUEUE_LENGTH, // scripts queued for the host (evalExtendScript) and not yet taken
    MAX_HOST_SCOPES,       // named scopes of the host's evalVQL (the least recently used go)
    MAX_HTTP_REQUEST_SECONDS, // a host script's get or post unless its stored TIMEOUT says otherwise
    MAX_ON_DEMAND_IDLE_MICROSECONDS, // a coordinator started on demand without messages before it ends
    MAX_CALL_DEPTH,          // script calls of one task under way at once, in either evaluator
    MAX_KEPT_SCRIPT_ERRORS,  // script errors kept for one request's reply (the rest are counted)
    LOCAL_VQL_WARNING_INTERVAL_SECONDS, // the local endpoint logs a kind of connection warning at most twice per interval
    MAX_OUTPUT_WAIT_MILLISECONDS, // a write to a pipe or device waiting for its reader to take more
    QUIET_WAIT_MICROSECONDS, // a quiet coordinator's wait on its pipes, sockets, timers and a host's call
    MAX_FOLDER_LOCK_WAIT_MILLISECONDS, // a wait for the lock of the session or pipe folder that another process holds
    MAX_OUTPUT_WRITE_MILLISECONDS, // one write to a pipe or device, however its reader takes it
    MAX_CONFIG_LINE_BYTES,   // bytes of one line of a configuration file
    MAX_LOCAL_VQL_BODY_MILLISECONDS, // from the end of a local endpoint request's head to the end of its body
    MAX_REGEXP_MATCH_STEPS,  // steps of one regular expression's match of one key (a path segment)
    MAX_REGEXP_DEPTH,        // backtracking depth of one regular expression's match of one key
    MAX_REGEXP_PARENS_NESTING, // parentheses nested in one regular expression
    MAX_PARTIAL_MESSAGE_BYTES, // bytes held by all the messages half read from one pipe
    MAX_CONTAINER_ELEMENTS,  // elements of one array or entries of one map
    MAX_REQUESTS_WITHOUT_TIMEOUT, // data requests of this process awaiting their reply without a time-out
    COUNT
};

struct LimitInfo {
    Limit limit;           // its own entry: the table is checked against the enum when compiled
    const char* key;       // setting key in the section "config"
    int64_t defaultValue;
    int64_t minimum;       // a configured value below it is refused (the default stays)
    int64_t maximum;       // likewise above it: no arithmetic on a setting overflows
    const char* what;      // what is bounded, for the error text: "<what> past its limit of N"
};

class Limits {
public:
    // Read on hot paths (every nested evaluation): one relaxed load.
    static int64_t get(Limit limit) { return fValues[static_cast<size_t>(limit)].load(std::memory_order_relaxed); }
    static const LimitInfo& info(Limit limit);
    // Sets one limit; false (and the value unchanged) when it lies outside the limit's range.
    static bool set(Limit limit, int64_t value);
    // Back to every default (tests).
    static void reset();
    // "<what> past its limit of N": the text a caller logs or raises when it refuses.
    static std::string exceededText(Limit limit);
    // "<what> past its limit of N (<setting>)": the refusal of a script's or a peer's input,
    // naming the setting that moves the bound.
    static std::string exceededSettingText(Limit limit);

private:
    static std::array<std::atomic<int64_t>, static_cast<size_t>(Limit::COUNT)> fValues;
};

} // namespace Vtl

#endif
