#include "VtlUtils/VtlLimits.h"

#include <array>
#include <atomic>

#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// Keep in the order of the enum. Settings are read in the section "config" of the configuration.
constexpr std::array<LimitInfo, static_cast<size_t>(Limit::COUNT)> kLimitTable = {{
    {"maxNestingDepth", 256, 16, "nesting depth"},
    {"maxArrayGrowth", 10000000, 1, "array growth per store"},
    {"maxTextInternedGUIDs", 262144, 1024, "GUIDs made from text"},
    {"maxLearntSenders", 4096, 16, "learnt senders"},
    {"maxHostQueueLength", 10000, 16, "host queue entries"},
    {"maxTerminationMicroseconds", 5000000, 0, "time to terminate"},
    {"maxHTTPResponseBytes", 1073741824, 65536, "HTTP response held in memory"},
    {"maxHostScriptQueueLength", 1000, 1, "host script queue entries"},
}};

std::array<std::atomic<int64_t>, static_cast<size_t>(Limit::COUNT)>& values()
{
    static std::array<std::atomic<int64_t>, static_cast<size_t>(Limit::COUNT)> current;
    static const bool initialized = [] {
        for (size_t i = 0; i < current.size(); ++i) {
            current[i].store(kLimitTable[i].defaultValue, std::memory_order_relaxed);
        }
        return true;
    }();
    (void)initialized;
    return current;
}

} // namespace

int64_t Limits::get(Limit limit)
{
    return values()[static_cast<size_t>(limit)].load(std::memory_order_relaxed);
}

const LimitInfo& Limits::info(Limit limit)
{
    return kLimitTable[static_cast<size_t>(limit)];
}

bool Limits::set(Limit limit, int64_t value)
{
    if (value < info(limit).minimum) {
        return false;
    }
    values()[static_cast<size_t>(limit)].store(value, std::memory_order_relaxed);
    return true;
}

void Limits::reset()
{
    for (size_t i = 0; i < kLimitTable.size(); ++i) {
        values()[i].store(kLimitTable[i].defaultValue, std::memory_order_relaxed);
    }
}

std::string Limits::exceededText(Limit limit)
{
    return Utils::stringWithFormat("%s past its limit of %lld", info(limit).what, static_cast<long long>(get(limit)));
}

} // namespace Vtl
