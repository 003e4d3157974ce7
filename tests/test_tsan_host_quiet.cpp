// The host library's runtime when it has nothing to do, in one process built from the library's
// own sources, where the event loop's record of its waits can be read: it waits on its handles
// alone, as a quiet coordinator does, and a host call or a stop from any thread ends that wait.
// The quiet wait is set to a minute here, so that a call served only when that wait ends (not
// woken) misses the deadline below by far, however slow the machine.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ESSDK/library.h"
#include "HostSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlLimits.h"

using namespace Vtl;
using namespace VtlTest;

namespace {

// A call or a stop returns within it only when it ends the quiet wait: that wait is twice as long.
constexpr std::chrono::seconds kDeadline{30};
constexpr std::chrono::seconds kQuietWait{2 * kDeadline};

// Calls a script-callable function of the library; the result's text (if any) is copied and freed.
long callLibrary(ESCallableFtn function, std::vector<TaggedData> args, std::string* text = nullptr)
{
    TaggedData result{};
    const long code = function(args.data(), static_cast<long>(args.size()), &result);
    if (result.type == kTypeString && result.data.string) {
        if (text) {
            *text = result.data.string;
        }
        ESFreeMem(result.data.string);
    }
    return code;
}

// Runs the body on a thread of its own, as another host thread; false when it has not returned
// within the deadline (a hang).
bool returnsWithin(const std::function<void()>& body)
{
    auto done = std::async(std::launch::async, body);
    return done.wait_for(kDeadline) == std::future_status::ready;
}

// The runtime's latest wait lasts (or lasted) at least this far beyond now: the loop waits on its
// handles alone, not for a pass's short sleep (a few tens of milliseconds at most).
constexpr std::chrono::milliseconds kLongWait{300};

bool isInALongWait()
{
    const Task::TimePoint until{std::chrono::nanoseconds(InternalCoordinator::fEventLoopLastWaitUntil.load())};
    return until > Task::Clock::now() + kLongWait;
}

class QuietRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Through its setting, read at the start.
        const std::string sysConfig = fHome.home() + "/.local/share/net.vantrel/SysConfig";
        std::filesystem::create_directories(sysConfig);
        writeFile(sysConfig + "/config.ini",
                  "[config]\nquietWaitMicroseconds=" +
                      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(kQuietWait).count()) + "\n");
        ESInitialize();
        ASSERT_EQ(callLibrary(vtlInit, {cellString("quiet.runtime")}), 0);
        ASSERT_EQ(Limits::get(Limit::QUIET_WAIT_MICROSECONDS),
                  std::chrono::duration_cast<std::chrono::microseconds>(kQuietWait).count());
    }
    // The runtime stops before the temporary home goes.
    void TearDown() override { callLibrary(vtlShutdown, {}); }

    // Until the runtime, with nothing to do, has gone into a long wait.
    ::testing::AssertionResult becomesQuiet()
    {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!isInALongWait()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return ::testing::AssertionFailure() << "no wait of the runtime lasted " << kLongWait.count()
                                                     << " ms; waits so far: "
                                                     << InternalCoordinator::fEventLoopWaitCounter.load();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ::testing::AssertionSuccess();
    }

    TempHome fHome;
};

} // namespace

// Quiet, the loop wakes once in its quiet wait (a minute here), not at every short pass. Load only
// makes the count smaller: the bound is on what happens, in proportion to the time that passed.
TEST_F(QuietRuntimeTest, WaitsWithoutAShortWake)
{
    ASSERT_TRUE(becomesQuiet());
    const int64_t waitsBefore = InternalCoordinator::fEventLoopWaitCounter.load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int64_t waits = InternalCoordinator::fEventLoopWaitCounter.load() - waitsBefore;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A loop cut at every 20 ms call waited about 46 times a second.
    EXPECT_LE(static_cast<double>(waits), 2 * seconds + 2) << waits << " waits in " << seconds << " s";
}

// A host call on a quiet runtime is served, from a thread other than the one that started it, and
// the runtime goes back to its quiet wait afterwards.
TEST_F(QuietRuntimeTest, AHostCallEndsTheQuietWait)
{
    for (const char* scope : {"defaultScope", "second"}) {
        SCOPED_TRACE(scope);
        ASSERT_TRUE(becomesQuiet());
        long code = -1;
        std::string text;
        ASSERT_TRUE(returnsWithin([&] { code = callLibrary(evalVQL, {cellString("6 * 7"), cellString(scope)}, &text); }));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(text, "42");
    }
    EXPECT_TRUE(becomesQuiet());
}

namespace {

struct StopCase {
    const char* name;
    std::function<void()> stop;
};

void PrintTo(const StopCase& stopCase, std::ostream* out)
{
    *out << stopCase.name;
}

class QuietRuntimeStopTest : public QuietRuntimeTest, public ::testing::WithParamInterface<StopCase> {};

} // namespace

// A stop from another thread ends the quiet wait and the runtime thread, and every later call
// sees the stop.
TEST_P(QuietRuntimeStopTest, EndsTheRuntimeThread)
{
    ASSERT_TRUE(becomesQuiet());
    ASSERT_TRUE(returnsWithin(GetParam().stop));
    EXPECT_TRUE(VantrelData::fIsThreadEnded.load());
    long code = -1;
    ASSERT_TRUE(returnsWithin([&] { code = callLibrary(evalVQL, {cellString("1")}); }));
    EXPECT_EQ(code, 20);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, QuietRuntimeStopTest,
    ::testing::Values(StopCase{"vtlShutdown", [] { callLibrary(vtlShutdown, {}); }}, StopCase{"ESTerminate", [] { ESTerminate(); }}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });
