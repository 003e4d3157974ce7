#include <gtest/gtest.h>

#include <openssl/provider.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VtlOutfitter/VtlCrypto.h"

using Vtl::Crypto;

// The host's thread and the runtime thread may both make the process's first crypto call. Each
// test case runs in a process of its own, so the calls below are the first; under
// ThreadSanitizer (scripts/test builds this suite with VTL_TSAN) a race fails the test.

namespace {

// Runs the work on two threads released at the same moment.
void runTogether(const std::vector<void (*)(std::string&)>& work, std::vector<std::string>& results)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    results.assign(work.size(), std::string());
    for (size_t i = 0; i < work.size(); ++i) {
        threads.emplace_back([&, i]() {
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            work[i](results[i]);
        });
    }
    while (ready.load() < static_cast<int>(work.size())) {
        std::this_thread::yield();
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void saltedRoundTrip(std::string& result)
{
    Crypto::Result encrypted = Crypto::encryptAESSalted("text of the host", "key");
    result = encrypted ? Crypto::decryptAESSalted(*encrypted, "key").value_or("failed") : "failed";
}

void base64AndKeys(std::string& result)
{
    std::string key;
    std::string iv;
    result = Crypto::generateAESKeyAndIV(key, iv) ? Crypto::base64Encode("text of the host").value_or("failed")
                                                  : "failed";
}

void initializeOnly(std::string& result)
{
    Crypto::initialize_openssl();
    result = "done";
}

} // namespace

TEST(TsanCrypto, FirstOperationsOnTwoThreadsAtOnce)
{
    std::vector<std::string> results;
    runTogether({&saltedRoundTrip, &base64AndKeys}, results);
    EXPECT_EQ(results[0], "text of the host");
    EXPECT_EQ(results[1], "dGV4dCBvZiB0aGUgaG9zdA==");
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
}

TEST(TsanCrypto, FirstInitializationOnTwoThreadsAtOnce)
{
    std::vector<std::string> results;
    runTogether({&initializeOnly, &initializeOnly, &initializeOnly}, results);
    EXPECT_EQ(results, std::vector<std::string>(3, "done"));
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
}

TEST(TsanCrypto, SaltedFormatOnManyThreads)
{
    std::vector<std::string> results;
    runTogether({&saltedRoundTrip, &saltedRoundTrip, &saltedRoundTrip, &saltedRoundTrip}, results);
    EXPECT_EQ(results, std::vector<std::string>(4, "text of the host"));
}
