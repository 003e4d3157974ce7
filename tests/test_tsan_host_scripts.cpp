// The host script queue and the host's text functions of the built host library under
// ThreadSanitizer: the host serves the queue while callbacks run on the runtime thread, and a
// second host thread encrypts and decrypts (no lock) meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "HostSupport.h"
#include "TestSupport.h"

using namespace VtlTest;

// Plays the host on the main thread: each of twenty rounds has f() queue one script, then fetches
// it, reports a result and advances the queue. A second thread runs encrypt and decrypt round
// trips from before the first round until box.n has been polled, so both kinds of call overlap.
TEST(TsanHostScripts, QueueServedWhileAnotherHostThreadEncrypts)
{
    TempHome home;
    HostLibrary library;
    ASSERT_TRUE(library.isLoaded());
    library.initialize();
    ASSERT_EQ(library.call("evalVQL", {cellString("box = {n: 0}; f = function() { evalExtendScript('x', "
                                                  "function(r) { box.n = box.n + r; }) }; 1")}),
              0);
    std::atomic<bool> isDone{false};
    std::atomic<int> failures{0};
    std::thread texts([&] {
        auto encrypt = reinterpret_cast<ESCallableFtn>(library.symbol("encryptStr"));
        auto decrypt = reinterpret_cast<ESCallableFtn>(library.symbol("decryptStr"));
        auto freeMem = reinterpret_cast<void (*)(void*)>(library.symbol("ESFreeMem"));
        while (!isDone.load()) {
            TaggedData args[2] = {cellString("\"plain\""), cellString("\"key\"")};
            TaggedData result{};
            if (encrypt(args, 2, &result) != 0) {
                ++failures;
                continue;
            }
            // Copied before the library's buffer is freed, because the decrypt call below takes
            // its argument from this copy.
            std::string encrypted = result.data.string;
            freeMem(result.data.string);
            args[0] = cellString(encrypted.c_str());
            TaggedData plain{};
            if (decrypt(args, 2, &plain) != 0 || std::string(plain.data.string) != "\"plain\"") {
                ++failures;
            }
            if (plain.type == kTypeString) {
                freeMem(plain.data.string);
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(library.call("evalVQL", {cellString("f()")}), 0);
        ASSERT_EQ(library.call("vtlGetScriptQueueSize"), 0);
        // Exactly one, since every earlier round advanced past its own script before f() queued
        // the next.
        ASSERT_EQ(library.resultInteger(), 1);
        ASSERT_EQ(library.call("vtlGetScript"), 0);
        EXPECT_EQ(library.text(), "x");
        // The reported 1 arrives as r in the callback, so twenty rounds take box.n from 0 to 20.
        EXPECT_EQ(library.call("vtlReportScriptCompleted", {cellString(""), cellString("1")}), 0);
        EXPECT_EQ(library.call("vtlAdvanceScriptQueue"), 0);
    }
    // A callback may still be pending when the last advance returns, so the sum is polled; on
    // timeout the check after the loop fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(library.call("evalVQL", {cellString("box.n")}), 0);
        if (library.text() == "20") {
            break;
        }
    }
    EXPECT_EQ(library.text(), "20");
    // Must precede the join, as the thread loops until it sees the flag.
    isDone = true;
    texts.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(library.call("vtlShutdown"), 0);
}
