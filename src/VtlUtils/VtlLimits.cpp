#include "VtlUtils/VtlLimits.h"

#include <array>
#include <atomic>
#include <utility>

#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// Keep in the order of the enum. Settings are read in the section "config" of the configuration.
constexpr std::array<LimitInfo, static_cast<size_t>(Limit::COUNT)> kLimitTable = {{
    {"maxNestingDepth", 256, 16, "nesting depth"},
    {"maxArrayGrowth", 1000000, 1, "array growth per store"},
    {"maxTextInternedGUIDs", 262144, 1024, "GUIDs made from text"},
    {"maxLearntSenders", 4096, 16, "learnt senders"},
    {"maxParseNesting", 128, 8, "parse nesting"},
    {"maxExpressionText", 1024 * 1024, 1024, "expression text length"},
    {"maxReferenceSegments", 1000, 16, "reference path segments"},
    {"maxMessageSize", 256ll * 1024 * 1024, 64 * 1024, "message size"},
    {"maxPartialMessages", 1024, 16, "messages half read from one pipe"},
    {"maxQueuedMessages", 65536, 16, "messages queued for a sibling"},
    {"maxRememberedRequests", 4096, 16, "remembered request numbers"},
    {"maxOpenSessions", 4096, 1, "open sessions"},
    {"maxDataDepth", 256, 8, "data nesting depth"},
    {"maxPlaceholderDepth", 32, 1, "placeholder nesting depth"},
    {"maxPlaceholderExpansion", 65536, 1024, "placeholder expansion size"},
    {"maxRebuildDepth", 32, 4, "nesting of serialized objects"},
    {"maxStringLength", 256ll * 1024 * 1024, 1024, "string length"},
}};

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
    return kLimitTable[static_cast<size_t>(limit)];
}

bool Limits::set(Limit limit, int64_t value)
{
    if (value < info(limit).minimum) {
        return false;
    }
    fValues[static_cast<size_t>(limit)].store(value, std::memory_order_relaxed);
    return true;
}

void Limits::reset()
{
    for (size_t i = 0; i < kLimitTable.size(); ++i) {
        fValues[i].store(kLimitTable[i].defaultValue, std::memory_order_relaxed);
    }
}

std::string Limits::exceededText(Limit limit)
{
    return Utils::stringWithFormat("%s past its limit of %lld", info(limit).what, static_cast<long long>(get(limit)));
}

} // namespace Vtl
