#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VtlLogger/VtlLogger.h"

using namespace Vtl;

namespace {

std::atomic<int> hookCalls{0};

void countingHook(int, const std::string&, const std::string&)
{
    hookCalls.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

// The host's thread logs while the runtime thread changes the level, the log file, the switches
// and the hooks; both begin at once, so that the singleton is made under the race too. Built also
// with ThreadSanitizer (scripts/test), which fails the test on any data race.
TEST(LoggerThreads, HostThreadLogsWhileTheRuntimeThreadChangesTheSettings)
{
    VtlTest::TempDir dir;
    const std::vector<std::string> paths = {dir.file("first.log"), dir.file("second.log"), ""};
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    auto waitForBoth = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
    };
    std::thread runtime([&] {
        waitForBoth();
        for (int round = 0; round < 2000; ++round) {
            setLogLevel(round % 5);
            setLogFilePath(paths[round % paths.size()]);
            setIsLogIPC(round % 2 == 0);
            setIsLogSink(round % 3 == 0);
            if (round % 500 == 0) {
                addLogHook(countingHook);
            }
        }
        stop = true;
    });
    std::thread host([&] {
        waitForBoth();
        size_t pathCharacters = 0;
        // Some rounds whatever the other thread's speed.
        for (int iteration = 0; !stop.load() || iteration < 1000; ++iteration) {
            LOG_ERROR("from the host thread");
            LOG_NOTE("a note from the host thread");
            // A path read while the other thread sets a new one stays readable.
            const std::string& path = getLogFilePath();
            pathCharacters += std::string(path).size();
            pathCharacters += getIsLogIPC() ? 1 : 0;
            pathCharacters += static_cast<size_t>(getLogLevel());
        }
        EXPECT_GE(pathCharacters, 0u);
    });
    runtime.join();
    host.join();
    setLogLevel(1);
    setLogFilePath(dir.file("last.log"));
    LOG_ERROR("after both threads");
    EXPECT_GT(hookCalls.load(), 0) << "the hooks added while logging stayed";
    EXPECT_NE(VtlTest::readFile(dir.file("last.log")).find("after both threads"), std::string::npos);
    setLogFilePath("");
}
