#include "VtlParser/VtlValues/VtlValueWork.h"

#include <cstdint>
#include <memory>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlOutputFile.h"
#include "VtlParser/VtlValues/VtlOMNode.h"
#include "VtlParser/VtlValues/VtlRunningTask.h"
#include "VtlUtils/VtlLimits.h"

namespace Vtl {

namespace {

// Why a walk stopped. TOLD: a text past its bound whose reason a caller has taken to tell.
enum class Stop { NONE, TEXT_TOO_LONG, TOO_DEEP, OUT_OF_TIME, TOLD };

struct PairHash {
    size_t operator()(const std::pair<const void*, const void*>& pair) const
    {
        const size_t left = reinterpret_cast<uintptr_t>(pair.first);
        const size_t right = reinterpret_cast<uintptr_t>(pair.second);
        return left ^ (right + 0x9e3779b97f4a7c15ull + (left << 6) + (left >> 2));
    }
};

using EqualPairs = std::unordered_set<std::pair<const void*, const void*>, PairHash>;

struct WalkState {
    unsigned depth = 0;
    Stop stop = Stop::NONE;
    uint64_t textBytes = 0;
    uint64_t textBound = 0;
    uint32_t stepsUntilCheck = 0;
    // Made by the first comparison that notes a pair; freed with the walk. A plain pointer keeps
    // the state trivially destructible: a thread-local with a destructor, once a host's thread has
    // touched it, holds the library loaded until that thread ends (dlclose then unloads nothing).
    EqualPairs* equalPairs = nullptr;
};
static_assert(std::is_trivially_destructible_v<WalkState>);

thread_local WalkState tWalk;

// Reading the clock and the task chain costs far more than one element: once per so many.
constexpr uint32_t STEPS_PER_CHECK = 512;

// The task whose timeslice runs now, or one it works for, is out of time; or the process ends.
bool isOutOfTime()
{
    // Set by the termination signal's handler: no wait and no long work goes on after it.
    if (isOutputWaitStopped()) {
        return true;
    }
    TaskPtr holder;
    for (Task* task = Task::getRunningTask(); task;) {
        if (task->isPastTimeLimit()) {
            return true;
        }
        holder = task->getParentTask();
        task = holder.get();
    }
    return false;
}

} // namespace

ValueWork::ValueWork() : fIsOutermost(tWalk.depth == 0)
{
    WalkState& walk = tWalk;
    if (fIsOutermost) {
        walk.stop = Stop::NONE;
        walk.textBytes = 0;
        walk.textBound = static_cast<uint64_t>(Limits::get(Limit::MAX_STRING_LENGTH));
        walk.stepsUntilCheck = STEPS_PER_CHECK;
    }
    ++walk.depth;
}

ValueWork::~ValueWork()
{
    WalkState& walk = tWalk;
    --walk.depth;
    if (! fIsOutermost) {
        return;
    }
    delete walk.equalPairs;
    walk.equalPairs = nullptr;
    const Stop stop = walk.stop;
    walk.stop = Stop::NONE;
    if (stop == Stop::TEXT_TOO_LONG) {
        try {
            OMNode::logScriptError(Limits::exceededText(Limit::MAX_STRING_LENGTH).c_str());
        }
        catch (...) {
        }
    }
}

bool ValueWork::step()
{
    WalkState& walk = tWalk;
    if (walk.stop != Stop::NONE) {
        return false;
    }
    if (OMNode::NestingGuard::isTooDeep()) {
        // Said once where the nesting passed its bound.
        walk.stop = Stop::TOO_DEEP;
        return false;
    }
    if (--walk.stepsUntilCheck == 0) {
        walk.stepsUntilCheck = STEPS_PER_CHECK;
        if (isOutOfTime()) {
            // The task's end says why (its requester is told its limit); nothing more here.
            walk.stop = Stop::OUT_OF_TIME;
            return false;
        }
    }
    return true;
}

bool ValueWork::addText(size_t bytes)
{
    WalkState& walk = tWalk;
    if (walk.depth == 0) {
        return true;
    }
    walk.textBytes += bytes;
    if (walk.textBytes > walk.textBound && walk.stop == Stop::NONE) {
        walk.stop = Stop::TEXT_TOO_LONG;
    }
    return walk.stop == Stop::NONE;
}

bool ValueWork::isStopped()
{
    WalkState& walk = tWalk;
    // Kept for the walk: the mark of the nesting goes with the outermost level of nesting, which
    // may end before the walk does.
    if (walk.stop == Stop::NONE && walk.depth > 0 && OMNode::NestingGuard::isTooDeep()) {
        walk.stop = Stop::TOO_DEEP;
    }
    return walk.stop != Stop::NONE || OMNode::NestingGuard::isTooDeep();
}

bool ValueWork::isWalking()
{
    return tWalk.depth > 0;
}

bool ValueWork::isWithinTextBound(size_t length)
{
    if (length <= static_cast<uint64_t>(Limits::get(Limit::MAX_STRING_LENGTH))) {
        return true;
    }
    OMNode::logScriptError(Limits::exceededText(Limit::MAX_STRING_LENGTH).c_str());
    return false;
}

std::string ValueWork::takeStopReason()
{
    WalkState& walk = tWalk;
    if (walk.stop == Stop::TEXT_TOO_LONG) {
        walk.stop = Stop::TOLD;
        return Limits::exceededText(Limit::MAX_STRING_LENGTH);
    }
    if (walk.stop == Stop::TOO_DEEP || OMNode::NestingGuard::isTooDeep()) {
        return Limits::exceededText(Limit::MAX_NESTING_DEPTH);
    }
    return std::string();
}

bool ValueWork::isKnownEqual(const void* left, const void* right)
{
    const WalkState& walk = tWalk;
    return walk.equalPairs && walk.equalPairs->count({left, right}) > 0;
}

void ValueWork::noteEqual(const void* left, const void* right)
{
    WalkState& walk = tWalk;
    if (walk.depth == 0) {
        return;
    }
    if (! walk.equalPairs) {
        walk.equalPairs = new EqualPairs();
    }
    walk.equalPairs->insert({left, right});
}

} // namespace Vtl
