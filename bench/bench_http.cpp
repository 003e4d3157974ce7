// HTTP requests of host scripts through the built host library against a local server on
// 127.0.0.1: 1,000 sequential gets of a small body over HTTP and over HTTPS, next to 1,000 runs of
// the curl command for the same URL (a new process, connection and handshake each), and a 100 MiB
// body written to a file. Times are per request.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "HostSupport.h"
#include "LocalHTTPServer.h"

using namespace VtlTest;

namespace {

constexpr int kRequests = 1000;
constexpr uint64_t kLargeBody = 100ull << 20;

LocalHTTPServer::Response answer(const LocalHTTPServer::Request& request)
{
    LocalHTTPServer::Response response;
    if (request.target == "/large") {
        response.generatedBytes = kLargeBody;
    } else {
        response.body = "a small body of a few bytes";
    }
    return response;
}

// A private home, a test CA, the two servers and the library; made once, before the runtime starts
// (the openssl command runs as a child process), and removed at exit.
struct Setup {
    std::string home;
    std::unique_ptr<TestCA> ca;
    std::unique_ptr<LocalHTTPServer> http;
    std::unique_ptr<LocalHTTPServer> https;
    std::unique_ptr<HostLibrary> library;
    bool isReady = false;
};

Setup& setup()
{
    static Setup* made = [] {
        auto* s = new Setup;
        s->home = std::filesystem::temp_directory_path() / ("vtl-bench-http-" + std::to_string(::getpid()));
        std::filesystem::create_directories(s->home + "/.local/share");
        ::setenv("HOME", s->home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (s->home + "/.local/share").c_str(), 1);
        s->ca = std::make_unique<TestCA>(s->home);
        TestCA::Issued server = s->ca->issue("server", {"localhost"}, 2);
        s->http = std::make_unique<LocalHTTPServer>(&answer);
        s->https = std::make_unique<LocalHTTPServer>(&answer, server.certPath, server.keyPath);
        ::setenv("CURL_CA_BUNDLE", s->ca->caPath().c_str(), 1);
        s->library = std::make_unique<HostLibrary>();
        s->library->initialize();
        s->library->connect();
        s->isReady = s->ca->isMade() && server.isMade && s->http->isRunning() && s->https->isRunning() &&
                     s->library->isLoaded();
        std::atexit([] {
            Setup& done = setup();
            done.library->call("vtlShutdown");
            done.http->stop();
            done.https->stop();
            std::filesystem::remove_all(done.home);
        });
        return s;
    }();
    return *made;
}

void getSmallBody(benchmark::State& state, bool isTLS)
{
    Setup& s = setup();
    if (!s.isReady) {
        state.SkipWithError("no server or library");
        return;
    }
    const std::string url = (isTLS ? s.https : s.http)->url("/small");
    // The first request starts the runtime and opens the connection.
    s.library->call("get", {cellString(url.c_str())});
    for (auto _ : state) {
        if (s.library->call("get", {cellString(url.c_str())}) != 0 || s.library->resultType() != kTypeString) {
            state.SkipWithError("get failed");
            break;
        }
    }
}

// As the library did before connections were kept: a new connection and handshake per request.
void BM_GetHTTPSFreshConnection(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.isReady) {
        state.SkipWithError("no server or library");
        return;
    }
    s.library->call("setCurlOpt", {cellString("FORBID_REUSE"), cellDouble(1)});
    getSmallBody(state, true);
    s.library->call("clearCurlOpt");
}

void curlCommand(benchmark::State& state, bool isTLS)
{
    Setup& s = setup();
    if (!s.isReady) {
        state.SkipWithError("no server or library");
        return;
    }
    // The runtime leaves child processes to the system; these are waited for here.
    ::signal(SIGCHLD, SIG_DFL);
    const std::string url = (isTLS ? s.https : s.http)->url("/small");
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", url};
    if (isTLS) {
        args.insert(args.end() - 1, {"--cacert", s.ca->caPath()});
    }
    for (auto _ : state) {
        if (runProgram(args) != 0) {
            state.SkipWithError("the curl command failed");
            break;
        }
    }
}

void BM_GetHTTP(benchmark::State& state)
{
    getSmallBody(state, false);
}
void BM_CurlCommandHTTP(benchmark::State& state)
{
    curlCommand(state, false);
}
void BM_GetHTTPS(benchmark::State& state)
{
    getSmallBody(state, true);
}
void BM_CurlCommandHTTPS(benchmark::State& state)
{
    curlCommand(state, true);
}

void BM_GetLargeBodyToFile(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.isReady) {
        state.SkipWithError("no server or library");
        return;
    }
    const std::string url = s.http->url("/large");
    const std::string path = s.home + "/large.out";
    for (auto _ : state) {
        if (s.library->call("get", {cellString(url.c_str()), cellString(path.c_str())}) != 0 ||
            s.library->resultType() != kTypeString) {
            state.SkipWithError("get failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLargeBody));
    std::filesystem::remove(path);
}

} // namespace

BENCHMARK(BM_GetHTTP)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlCommandHTTP)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetHTTPS)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlCommandHTTPS)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetHTTPSFreshConnection)->Iterations(kRequests)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetLargeBodyToFile)->Iterations(5)->Unit(benchmark::kMillisecond);
