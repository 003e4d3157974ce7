// The local VQL endpoint of the built host library (opened through localVQLPort): requests per
// second posting "1 + 2" with 1, 4 and 16 concurrent clients, a new TLS connection per request,
// beside a minimal TLS echo server written with the same OpenSSL and certificate as the anchor;
// and the latency of the host's evalVQL while 16 clients post continuously (microseconds).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HTTPSClient.h"
#include "HostSupport.h"

using namespace VtlTest;

namespace {

using Clock = std::chrono::steady_clock;

// Filled once by endpoint() and only read afterwards, so the benchmark threads share it without a
// lock.
struct Endpoint {
    HostLibrary* library = nullptr;
    int port = 0;
    std::string token;
    std::string certificatePath;
    std::string keyPath;
};

// A file that can't be opened gives an empty string, not an error.
std::string slurpText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A private home, the library loaded and started once with the endpoint open on a free port.
Endpoint& endpoint()
{
    // C++ runs this initializer once even when 16 benchmark threads arrive together; the others
    // wait for it. The object is never deleted, so the exit handler can still reach it through
    // endpoint().
    static Endpoint* opened = [] {
        auto* e = new Endpoint();
        std::string home = std::filesystem::temp_directory_path() / ("vtl-bench-https-" + std::to_string(::getpid()));
        const std::string folder = home + "/.local/share/net.vantrel/SysConfig/";
        std::filesystem::create_directories(folder);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        e->port = freeLoopbackPort();
        // The temporary stream closes at the end of this statement, so the setting is on disk
        // before the library is initialized below.
        std::ofstream(folder + "config.ini") << "[config]\nlocalVQLPort=" << e->port << "\n";
        e->library = new HostLibrary();
        e->library->initialize();
        e->library->connect();
        // Must come before the token is read: the home is new and only config.ini was written
        // here, so the token, certificate and key come from the started library.
        e->library->call("evalVQL", {cellString("1")});
        e->token = slurpText(folder + "localVQLToken.txt");
        // The token goes into a header line, where a leftover line end would cut the header short:
        // "abc\r\n" becomes "abc".
        while (!e->token.empty() && (e->token.back() == '\n' || e->token.back() == '\r')) {
            e->token.pop_back();
        }
        e->certificatePath = folder + "localVQLCertificate.pem";
        e->keyPath = folder + "localVQLKey.pem";
        std::atexit([] {
            endpoint().library->call("vtlShutdown");
            std::filesystem::remove_all(std::getenv("HOME"));
        });
        return e;
    }();
    return *opened;
}

std::string postRequest(int port, const std::string& token)
{
    // Content-Length is the byte count of "1 + 2", so the two change together.
    return "POST /bench HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nAuthorization: Bearer " + token + "\r\n\r\n1 + 2";
}

SSL_CTX* clientContext()
{
    // One context serves all client threads and is kept until the process ends. No session is
    // handed from one connection to the next, so each request pays for a full handshake.
    static SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    return context;
}

// One request on a new TLS connection; the reply's size (0 on failure).
size_t oneRequest(int port, const std::string& request)
{
    const int socket = connectLoopback(port);
    if (socket < 0) {
        return 0;
    }
    SSL* ssl = SSL_new(clientContext());
    SSL_set_fd(ssl, socket);
    size_t received = 0;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
        char buffer[1024];
        int count = 0;
        // Reads until the server closes the connection or an error occurs, so the total covers
        // headers and body. A server that kept the connection open would hold the caller here.
        while ((count = SSL_read(ssl, buffer, sizeof(buffer))) > 0) {
            received += static_cast<size_t>(count);
        }
        SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object doesn't close
    // the socket.
    SSL_free(ssl);
    ::close(socket);
    return received;
}

// The anchor: one thread, blocking calls; per connection a handshake, one read, the fixed reply,
// the TLS closing both ways.
class EchoServer {
public:
    EchoServer(const std::string& certificatePath, const std::string& keyPath)
    {
        fContext = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(fContext, certificatePath.c_str());
        SSL_CTX_use_PrivateKey_file(fContext, keyPath.c_str(), SSL_FILETYPE_PEM);
        fListening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fListening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // The port stays 0, which lets the system pick a free one; getsockname then reads it back
        // for port().
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fListening, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fListening, 64);
        ::getsockname(fListening, reinterpret_cast<sockaddr*>(&address), &length);
        fPort = ntohs(address.sin_port);
        // Started last, when the context and the listening socket are ready for serve() to use.
        fThread = std::thread([this] { serve(); });
    }
    ~EchoServer()
    {
        // The flag is set before shutdown wakes the blocked accept4, so the loop finds it and
        // ends. The descriptor is closed only after the join, because serve() uses it until then.
        fIsStopping = true;
        ::shutdown(fListening, SHUT_RDWR);
        fThread.join();
        ::close(fListening);
        SSL_CTX_free(fContext);
    }
    int port() const { return fPort; }

private:
    void serve()
    {
        // The request is never parsed; this text answers whatever arrives. Its size is 16 + 25 +
        // 18 + 1 bytes of headers and 1 of body, 61 in all.
        const std::string reply = "HTTP/1.1 200 OK\nContent-Type: text/plain\nContent-Length: 1\n\n3";
        while (!fIsStopping) {
            const int socket = ::accept4(fListening, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0) {
                continue;
            }
            // Sends small TLS records at once instead of holding them back for earlier
            // acknowledgements.
            const int one = 1;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            SSL* ssl = SSL_new(fContext);
            SSL_set_fd(ssl, socket);
            char buffer[1024];
            if (SSL_accept(ssl) == 1 && SSL_read(ssl, buffer, sizeof(buffer)) > 0) {
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                // A result of 0 means that our closing alert is sent but the client's hasn't
                // arrived; the second call waits for it.
                if (SSL_shutdown(ssl) == 0) {
                    SSL_shutdown(ssl);
                }
            }
            SSL_free(ssl);
            ::close(socket);
        }
    }
    SSL_CTX* fContext = nullptr;
    int fListening = -1;
    int fPort = 0;
    std::atomic<bool> fIsStopping{false};
    std::thread fThread;
};

void BM_EndpointRequests(benchmark::State& state)
{
    Endpoint& e = endpoint();
    const std::string request = postRequest(e.port, e.token);
    int64_t failed = 0;
    for (auto _ : state) {
        // 61 bytes is the whole expected reply, headers included, and the same size as
        // EchoServer's. A change to the endpoint's headers would count every request as failed.
        if (oneRequest(e.port, request) != 61) {
            ++failed;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // Google Benchmark adds up the threads' counters, so this is the total over all clients.
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_EndpointRequests)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(2.0);

// Thread 0 creates and deletes it; the other threads may use it only inside the timed loop, whose
// start and end all threads wait for together.
EchoServer* gEcho = nullptr;

void BM_EchoServerRequests(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        Endpoint& e = endpoint();
        gEcho = new EchoServer(e.certificatePath, e.keyPath);
    }
    // Google Benchmark starts the timing of every thread together, after this set-up.
    Endpoint& e = endpoint();
    const std::string request = postRequest(e.port, e.token);
    for (auto _ : state) {
        oneRequest(gEcho->port(), request);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete gEcho;
        gEcho = nullptr;
    }
}
BENCHMARK(BM_EchoServerRequests)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_HostEvalWhileClientsPost(benchmark::State& state)
{
    Endpoint& e = endpoint();
    // Looked up once, so the samples time the call itself and not the symbol search.
    auto evalVQL = reinterpret_cast<ESCallableFtn>(e.library->symbol("evalVQL"));
    auto freeMem = reinterpret_cast<void (*)(void*)>(e.library->symbol("ESFreeMem"));
    const std::string request = postRequest(e.port, e.token);
    std::atomic<bool> isDone{false};
    std::atomic<int64_t> posted{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            while (!isDone) {
                oneRequest(e.port, request);
                ++posted;
            }
        });
    }
    // Until the clients are being served.
    while (posted.load() < 16) {
        std::this_thread::yield();
    }
    TaggedData arg = cellString("1");
    std::vector<double> samples;
    for (auto _ : state) {
        // The result's string is released after the sample is taken, so freeing it doesn't count
        // in the percentiles.
        TaggedData result{};
        const Clock::time_point start = Clock::now();
        evalVQL(&arg, 1, &result);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        freeMem(result.data.string);
    }
    // Each client finishes its current request first. The joins must come before this function
    // returns, since the clients hold references to its locals.
    isDone = true;
    for (std::thread& client : clients) {
        client.join();
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double fraction) {
        // With 200 sorted samples, 0.99 picks index 198; the min keeps the index in range, and no
        // samples give 0.
        return samples.empty() ? 0.0 : samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()))];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["posted"] = static_cast<double>(posted.load());
}
// Runs on one benchmark thread; the 16 clients are started by the function itself.
BENCHMARK(BM_HostEvalWhileClientsPost)->UseRealTime()->MinTime(2.0);

} // namespace
