// The hand-off between host threads and the runtime thread of the built host library, under
// ThreadSanitizer: host calls while the runtime runs tasks, the log queue filled on both sides.

#include <gtest/gtest.h>

#include <algorithm>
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
                // A script error: into the log queue, with the evaluations of the other threads in flight.
                TaggedData broken[2] = {cellString("n *"), cellString(scope.c_str())};
                result = TaggedData{};
                if (evalVQL(broken, 2, &result) != 0) {
                    ++wrong;
                }
                if (result.type == kTypeString) {
                    freeMem(result.data.string);
                }
            }
        });
    }
    // Meanwhile the log queue is read and advanced from this thread.
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) {
        for (std::string& text : library.drainLog()) {
            lines.push_back(std::move(text));
        }
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    for (std::string& text : library.drainLog()) {
        lines.push_back(std::move(text));
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& text) {
        return text.find("evalVQL") != std::string::npos &&
               text.find(": missing operand after operator") != std::string::npos;
    }));
    EXPECT_EQ(library.call("vtlShutdown"), 0);
    EXPECT_EQ(library.clientInterface(kSoCClient_term), 0);
}
