/*
 * Keeps the adjustable bounds of the program as one compile-time table and one array of atomics
 * with the current values, both indexed by the Limit enum. Compile-time checks tie the table's
 * order to the enum and its defaults to their ranges, so lookups need no search. set() checks a
 * value against its row before storing it, and get() reads the atomics without a lock. Two output
 * time limits have a second copy in the output layer, which set() and reset() must update along
 * with the array. The text functions join a row's wording with the value in force.
 */
#include "VtlUtils/VtlLimits.h"

#include <array>
#include <atomic>
#include <utility>

#include "VtlLogger/VtlOutputFile.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// Upper ends of the time settings: far past any use, and far from overflowing a conversion to
// smaller units or a deadline on the monotonic clock.
constexpr int64_t kHourMilliseconds = 3600ll * 1000;
// 3,600,000,000 does not fit into 32 bits; the ll suffix in the first constant keeps the derived
// ones in 64-bit arithmetic.
constexpr int64_t kHourMicroseconds = kHourMilliseconds * 1000;
constexpr int64_t kDayMicroseconds = 24 * kHourMicroseconds;
constexpr int64_t kWeekSeconds = 7ll * 24 * 3600;
// 604,800 seconds become 604,800,000 milliseconds. Even a week in nanoseconds, about 6.05e14, is
// far below the int64_t maximum of about 9.2e18.
constexpr int64_t kWeekMilliseconds = kWeekSeconds * 1000;

// In the order of the enum (checked below). Settings are read in the section "config" of the
// configuration.
constexpr std::array<LimitInfo, static_cast<size_t>(Limit::COUNT)> kLimitTable = {{
    {Limit::MAX_NESTING_DEPTH, "maxNestingDepth", 256, 16, 4096, "nesting depth"},
    {Limit::MAX_ARRAY_GROWTH, "maxArrayGrowth", 1000000, 1, 1ll << 30, "array growth per store"},
    {Limit::MAX_TEXT_INTERNED_GUIDS, "maxTextInternedGUIDs", 262144, 1024, 1ll << 26, "GUIDs made from text"},
    {Limit::MAX_LEARNT_SENDERS, "maxLearntSenders", 4096, 16, 1ll << 20, "learnt senders"},
    {Limit::MAX_HOST_QUEUE_LENGTH, "maxHostQueueLength", 10000, 16, 1ll << 24, "host queue entries"},
    {Limit::MAX_TERMINATION_MICROSECONDS, "maxTerminationMicroseconds", 5000000, 0, kHourMicroseconds, "time to terminate"},
    {Limit::MAX_HTTP_RESPONSE_BYTES, "maxHTTPResponseBytes", 1073741824, 65536, 1ll << 36, "HTTP response held in memory"},
    {Limit::MAX_PARSE_NESTING, "maxParseNesting", 128, 8, 4096, "parse nesting"},
    {Limit::MAX_EXPRESSION_TEXT, "maxExpressionText", 1024 * 1024, 1024, 1ll << 30, "expression text length"},
    {Limit::MAX_REFERENCE_SEGMENTS, "maxReferenceSegments", 1000, 16, 1ll << 20, "reference path segments"},
    {Limit::MAX_MESSAGE_SIZE, "maxMessageSize", 256ll * 1024 * 1024, 64 * 1024, 1ll << 32, "message size"},
    {Limit::MAX_PARTIAL_MESSAGES, "maxPartialMessages", 1024, 16, 1ll << 16, "messages half read from one pipe"},
    {Limit::MAX_QUEUED_MESSAGES, "maxQueuedMessages", 65536, 16, 1ll << 24, "messages queued for a sibling"},
    {Limit::MAX_REMEMBERED_REQUESTS, "maxRememberedRequests", 4096, 16, 1ll << 24, "remembered request numbers"},
    {Limit::MAX_OPEN_SESSIONS, "maxOpenSessions", 4096, 1, 1ll << 20, "open sessions"},
    {Limit::MAX_DATA_DEPTH, "maxDataDepth", 256, 8, 4096, "data nesting depth"},
    {Limit::MAX_PLACEHOLDER_DEPTH, "maxPlaceholderDepth", 32, 1, 1024, "placeholder nesting depth"},
    {Limit::MAX_PLACEHOLDER_EXPANSION, "maxPlaceholderExpansion", 65536, 1024, 1ll << 30, "placeholder expansion size"},
    {Limit::MAX_REBUILD_DEPTH, "maxRebuildDepth", 32, 4, 1024, "nesting of serialized objects"},
    {Limit::MAX_STRING_LENGTH, "maxStringLength", 256ll * 1024 * 1024, 1024, 1ll << 34, "string length"},
    {Limit::MAX_LOCAL_VQL_HEAD_BYTES, "maxLocalVQLHeadBytes", 16384, 1024, 1ll << 24, "local VQL request head"},
    {Limit::MAX_LOCAL_VQL_BODY_BYTES, "maxLocalVQLBodyBytes", 1048576, 1024, 1ll << 32, "local VQL request body"},
    {Limit::MAX_LOCAL_VQL_IDLE_MICROSECONDS, "localVQLIdleMicroseconds", 10000000, 1000, kDayMicroseconds, "local VQL connection idle time"},
    {Limit::MAX_LOCAL_VQL_CONNECTIONS, "maxLocalVQLConnections", 64, 1, 65536, "local VQL connections"},
    {Limit::MAX_LOCAL_VQL_SCOPES, "maxLocalVQLScopes", 256, 1, 1ll << 20, "local VQL scopes"},
    {Limit::MAX_LOCAL_VQL_SHUTDOWN_MICROSECONDS, "maxLocalVQLShutdownMicroseconds", 1000000, 0, kHourMicroseconds, "local VQL closing time"},
    {Limit::MAX_LOCAL_VQL_HEAD_MILLISECONDS, "maxLocalVQLHeadMilliseconds", 5000, 10, kHourMilliseconds, "local VQL time to the end of the request head in milliseconds"},
    {Limit::MAX_LOCAL_VQL_UNAUTHORIZED_CONNECTIONS, "maxLocalVQLUnauthorizedConnections", 16, 1, 65536, "local VQL connections without the access token"},
    {Limit::MAX_LOCAL_VQL_EVAL_MILLISECONDS, "maxLocalVQLEvalMilliseconds", 60000, 1, kWeekMilliseconds, "local VQL evaluation time in milliseconds"},
    {Limit::MAX_LEARNT_SIBLINGS, "maxLearntSiblings", 256, 4, 65536, "learnt sibling coordinators"},
    {Limit::MAX_PEER_EVAL_MILLISECONDS, "maxPeerEvalMilliseconds", 60000, 1, kWeekMilliseconds, "peer evaluation time in milliseconds"},
    {Limit::MAX_HOST_SCRIPT_QUEUE_LENGTH, "maxHostScriptQueueLength", 1000, 1, 1ll << 24, "host script queue entries"},
    {Limit::MAX_HOST_SCOPES, "maxHostScopes", 256, 1, 1ll << 20, "host scopes"},
    {Limit::MAX_HTTP_REQUEST_SECONDS, "maxHTTPRequestSeconds", 300, 1, kWeekSeconds, "HTTP request time in seconds"},
    {Limit::MAX_ON_DEMAND_IDLE_MICROSECONDS, "onDemandIdleMicroseconds", 3000000, 1, kWeekSeconds * 1000000,
     "idle time of a coordinator started on demand"},
    {Limit::MAX_CALL_DEPTH, "maxCallDepth", 1000, 16, 100000, "call depth"},
    {Limit::MAX_KEPT_SCRIPT_ERRORS, "maxKeptScriptErrors", 20, 1, 1ll << 20, "script errors kept for one reply"},
    {Limit::LOCAL_VQL_WARNING_INTERVAL_SECONDS, "localVQLWarningIntervalSeconds", 60, 1, kWeekSeconds, "local VQL warning interval in seconds"},
    // Kept where the writes are, in the lowest layer (the logger writes too): set() passes it on.
    {Limit::MAX_OUTPUT_WAIT_MILLISECONDS, "maxOutputWaitMilliseconds", DEFAULT_OUTPUT_WAIT_MILLISECONDS, 1, kWeekMilliseconds,
     OUTPUT_WAIT_WHAT},
    {Limit::QUIET_WAIT_MICROSECONDS, "quietWaitMicroseconds", 1000000, 1000, kHourMicroseconds, "quiet wait"},
    {Limit::MAX_FOLDER_LOCK_WAIT_MILLISECONDS, "maxFolderLockWaitMilliseconds", 2000, 1, kHourMilliseconds,
     "folder lock wait in milliseconds"},
    // Kept where the writes are, as the wait for the reader above.
    {Limit::MAX_OUTPUT_WRITE_MILLISECONDS, "maxOutputWriteMilliseconds", DEFAULT_OUTPUT_WRITE_MILLISECONDS, 1,
     kWeekMilliseconds, OUTPUT_WRITE_WHAT},
    {Limit::MAX_CONFIG_LINE_BYTES, "maxConfigLineBytes", 1024 * 1024, 1024, 1ll << 30, "configuration line length"},
    {Limit::MAX_LOCAL_VQL_BODY_MILLISECONDS, "maxLocalVQLBodyMilliseconds", 60000, 10, kHourMilliseconds,
     "local VQL time to the end of the request body in milliseconds"},
    {Limit::MAX_REGEXP_MATCH_STEPS, "maxRegExpMatchSteps", 1000000, 1000, 1000000000, "regular expression match steps"},
    {Limit::MAX_REGEXP_DEPTH, "maxRegExpDepth", 10000, 100, 1000000, "regular expression backtracking depth"},
    // The engine's compiler takes the stack per level: its own default is the upper end.
    {Limit::MAX_REGEXP_PARENS_NESTING, "maxRegExpParensNesting", 64, 1, 250, "regular expression parenthesis nesting"},
    {Limit::MAX_PARTIAL_MESSAGE_BYTES, "maxPartialMessageBytes", 1ll << 30, 64 * 1024, 1ll << 40,
     "bytes of messages half read from one pipe"},
    {Limit::MAX_CONTAINER_ELEMENTS, "maxContainerElements", 1ll << 24, 16, 1ll << 32, "elements of one array or map"},
    {Limit::MAX_REQUESTS_WITHOUT_TIMEOUT, "maxRequestsWithoutTimeout", 4096, 1, 1ll << 20,
     "requests awaiting a reply without a time-out"},
}};

// Compares each row's own enum value with its index. Swapping two rows fails here, and so does
// adding an enum value without a row: the array has COUNT elements, so the missing last one is
// zero-filled and its limit 0 does not match its index. A surplus row does not compile at all.
constexpr bool isInEnumOrder()
{
    for (size_t i = 0; i < kLimitTable.size(); ++i) {
        if (static_cast<size_t>(kLimitTable[i].limit) != i) {
            return false;
        }
    }
    return true;
}
// info() and the value array index directly by the enum, so a misplaced row would silently give
// one limit the range, key and text of another.
static_assert(isInEnumOrder(), "every row of the limits table stands at its enum's place");

// Requires minimum <= default <= maximum in each row, both ends included, which also rules out a
// reversed range. For the parenthesis nesting this is 1 <= 64 <= 250. A zero-filled row would pass
// here, so the order check is needed as well.
constexpr bool hasSoundRanges()
{
    for (const LimitInfo& row : kLimitTable) {
        if (row.minimum > row.defaultValue || row.defaultValue > row.maximum) {
            return false;
        }
    }
    return true;
}
// The initial values and reset() take the defaults straight from the table without the range check
// in set(), so this assertion is what keeps them in range.
static_assert(hasSoundRanges(), "every default lies within its setting's range");

// Atomics can be neither copied nor moved, so the array cannot be filled from a finished list of
// values. The index pack 0 to COUNT - 1 expands to one initializer per row, each building its
// atomic in place: element 0 starts at 256, the default nesting depth.
template <size_t... I>
constexpr std::array<std::atomic<int64_t>, sizeof...(I)> defaultValues(std::index_sequence<I...>)
{
    return {{std::atomic<int64_t>(kLimitTable[I].defaultValue)...}};
}

} // namespace

// Constant-initialised: the defaults hold before any code runs.
constinit std::array<std::atomic<int64_t>, static_cast<size_t>(Limit::COUNT)> Limits::fValues =
    defaultValues(std::make_index_sequence<static_cast<size_t>(Limit::COUNT)>());

const LimitInfo& Limits::info(Limit limit)
{
    // The index is not checked: limit must be a real entry, not COUNT, which would be one past the
    // end. The reference points into the static table and stays valid for the whole run.
    return kLimitTable[static_cast<size_t>(limit)];
}

bool Limits::set(Limit limit, int64_t value)
{
    // Both ends are allowed: for the nesting depth, 16 and 4096 are accepted, 15 and 4097 refused.
    // The test comes before any store, so a refused value reaches neither the array nor the output
    // layer.
    if (value < info(limit).minimum || value > info(limit).maximum) {
        return false;
    }
    // Relaxed order is enough because each limit stands alone. A thread that sees one new limit
    // may still see the old value of another, so no code may rely on two limits changing together.
    fValues[static_cast<size_t>(limit)].store(value, std::memory_order_relaxed);
    // These two limits are also held by the output layer, so the new value has to go to both
    // places; otherwise get() would report a value that the writes do not use. Another limit kept
    // outside the array would need a branch here and a line in reset().
    if (limit == Limit::MAX_OUTPUT_WAIT_MILLISECONDS) {
        setOutputWaitMilliseconds(value);
    } else if (limit == Limit::MAX_OUTPUT_WRITE_MILLISECONDS) {
        setOutputWriteMilliseconds(value);
    }
    return true;
}

void Limits::reset()
{
    // The limits are stored one after the other, so a thread reading meanwhile can see a mix of
    // old values and defaults.
    for (size_t i = 0; i < kLimitTable.size(); ++i) {
        fValues[i].store(kLimitTable[i].defaultValue, std::memory_order_relaxed);
    }
    // The loop changes only the array, so the output layer's copies are set back separately, from
    // the same constants that the table uses as defaults.
    setOutputWaitMilliseconds(DEFAULT_OUTPUT_WAIT_MILLISECONDS);
    setOutputWriteMilliseconds(DEFAULT_OUTPUT_WRITE_MILLISECONDS);
}

std::string Limits::exceededText(Limit limit)
{
    // The number is the value in force when the text is made, not the default: "nesting depth past
    // its limit of 256" until the setting changes. The cast matches %lld on platforms where
    // int64_t is long rather than long long.
    return Utils::stringWithFormat("%s past its limit of %lld", info(limit).what, static_cast<long long>(get(limit)));
}

std::string Limits::exceededSettingText(Limit limit)
{
    // Extends the plain text by the setting's key, as in "nesting depth past its limit of 256
    // (maxNestingDepth)". The temporary string behind c_str() lives until the end of the full
    // expression, so the pointer is valid throughout the formatting.
    return Utils::stringWithFormat("%s (%s)", exceededText(limit).c_str(), info(limit).key);
}

} // namespace Vtl
