// The hand-off between host threads and the runtime thread of the built host library, under
// ThreadSanitizer: host calls while the runtime runs tasks, the log queue filled on both sides.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "HostSupport.h"
#include "TestSupport.h"

using namespace VtlTest;

TEST(TsanHost, HostThreadsCallWhileTheRuntimeRunsTasks)
{
    TempHome home;
    HostLibrary library;
    ASSERT_TRUE(library.start());
    ASSERT_EQ(library.call("evalVQL", {cellString("1")}), 0);
    auto evalVQL = reinterpret_cast<ESCallableFtn>(library.symbol("evalVQL"));
    auto logMessage = reinterpret_cast<ESCallableFtn>(library.symbol("logMessage"));
    auto freeMem = reinterpret_cast<void (*)(void*)>(library.symbol("ESFreeMem"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t) {
        hosts.emplace_back([&, t] {
            const std::string scope = "scope" + std::to_string(t);
            for (int i = 0; i < 20; ++i) {
                const std::string script = "n = " + std::to_string(i) + "; n * 2";
                TaggedData args[2] = {cellString(script.c_str()), cellString(scope.c_str())};
                TaggedData result{};
                if (evalVQL(args, 2, &result) != 0 || result.type != kTypeString ||
                    std::string(result.data.string) != std::to_string(i * 2)) {
                    ++wrong;
                }
                if (result.type == kTypeString) {
                    freeMem(result.data.string);
                }
                TaggedData line[3] = {cellDouble(1), cellString("host"), cellString("from a host thread")};
                logMessage(line, 3, &result);
            }
        });
    }
    // Meanwhile the log queue is read and advanced from this thread.
    for (int i = 0; i < 50; ++i) {
        library.drainLog();
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(library.call("vtlShutdown"), 0);
    EXPECT_EQ(library.clientInterface(kSoCClient_term), 0);
}
