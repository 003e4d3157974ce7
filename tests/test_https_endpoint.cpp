// The local VQL endpoint: real clients (curl, openssl s_client, a TLS client on a thread) against
// the endpoint served by the coordinator's event loop on this thread.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HTTPSClient.h"
#include "HostSupport.h"
#include "MessagingSupport.h"
#include "TestSupport.h"
#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlOutfitter/VtlHTTPServer.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

using namespace VtlTest;
using Vtl::HTTPRequest;
using Vtl::InternalCoordinator;
using Vtl::Limit;
using Vtl::Limits;

namespace {

using Clock = std::chrono::steady_clock;

unsigned modeOf(const std::string& path)
{
    struct stat info = {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// A request as a client writes it (CR LF line ends).
std::string request(const std::string& body, const std::vector<std::string>& headers, const std::string& path = "/Scope1")
{
    std::string text = "POST " + path + " HTTP/1.1\r\n";
    for (const std::string& header : headers) {
        text += header + "\r\n";
    }
    return text + "\r\n" + body;
}

// A reply as the endpoint writes it (CR LF line ends, as HTTP/1.1 has them).
std::string reply(const std::string& body, const std::string& status = "200 OK")
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

class EndpointTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fHome = std::make_unique<TempHome>();
        HTTPRequest::installLocalEndpoint();
        ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
        fPort = freeLoopbackPort();
        ASSERT_GT(fPort, 0);
        ASSERT_TRUE(HTTPRequest::init(fPort));
        fToken = HTTPRequest::getAccessToken();
        ASSERT_EQ(fToken.size(), 64u);
    }
    void TearDown() override
    {
        HTTPRequest::closeAll();
        Limits::reset();
    }

    // Runs the event loop (this thread is the runtime's) until the test holds; false past the deadline.
    bool serveUntil(const std::function<bool()>& isDone, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const Clock::time_point deadline = Clock::now() + limit;
        bool isHeld = false;
        coordinator()->runEventLoop(-1, [&]() {
            isHeld = isDone();
            return isHeld || Clock::now() > deadline;
        });
        return isHeld;
    }

    // Runs the client on a thread while the endpoint serves it; true when it ended and the
    // endpoint has no open connection left (or, with others kept open, when it ended).
    bool serveClient(ClientRun& run, std::chrono::seconds limit = std::chrono::seconds(60), bool isOthersOpen = false)
    {
        std::atomic<bool> isEnded{false};
        std::thread client([&]() {
            runClient(fPort, run);
            isEnded = true;
        });
        const bool isHeld = serveUntil(
            [&]() { return isEnded.load() && (isOthersOpen || HTTPRequest::getActiveRequestCount() == 0); }, limit);
        client.join();
        return isHeld;
    }

    // The connections the endpoint has accepted while the capture (at note level) ran.
    static size_t acceptedConnections(const LogCapture& capture)
    {
        size_t count = 0;
        for (const LogLine& line : capture.lines()) {
            count += line.level == 3 && line.message.rfind("connection from ", 0) == 0 ? 1 : 0;
        }
        return count;
    }
    std::string authorization() const { return "Authorization: Bearer " + fToken; }
    std::string host() const { return "Host: localhost:" + std::to_string(fPort); }
    std::vector<std::string> headers(const std::string& body) const
    {
        return {host(), "Content-Type: text/plain", "Content-Length: " + std::to_string(body.size()), authorization()};
    }

    // The reply that a plain, well-formed request with this body gets.
    std::string post(const std::string& body, const std::string& path = "/Scope1")
    {
        ClientRun run;
        run.pieces = {request(body, headers(body), path)};
        EXPECT_TRUE(serveClient(run));
        return run.reply;
    }

    std::unique_ptr<TempHome> fHome;
    int fPort = 0;
    std::string fToken;
};

} // namespace

TEST_F(EndpointTest, CurlGetsTheResultAsPlainTextWithCRLFLineEnds)
{
    const std::string outPath = fHome->home() + "/reply";
    Spawned curl({"curl", "-sS", "-i", "--cacert", HTTPRequest::getOwnCertificatePath(), "-H",
                  "Authorization: Bearer " + fToken, "--data-binary", "1 + 2",
                  "https://localhost:" + std::to_string(fPort) + "/Scope1"},
                 "", outPath);
    ASSERT_TRUE(curl.isStarted());
    ASSERT_TRUE(serveUntil([&]() { return curl.hasEnded(); }));
    EXPECT_EQ(readFile(outPath), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n3");
}

TEST_F(EndpointTest, APathKeepsItsVariablesAndOtherPathsDoNotSeeThem)
{
    {
        // Request and reply bodies are logged at the trace level only; the request line at notes.
        LogCapture notes(3);
        EXPECT_EQ(post("x = 40", "/Scope1"), reply("40"));
        EXPECT_TRUE(notes.contains("POST /Scope1 from 127.0.0.1:"));
        EXPECT_TRUE(notes.contains("reply of 66 bytes to POST /Scope1 from 127.0.0.1:"));
        EXPECT_FALSE(notes.contains("x = 40"));
        EXPECT_FALSE(notes.contains("Content-Length: 2\r\n\r\n40"));
    }
    EXPECT_EQ(post("x + 2", "/scope1"), reply("42")) << "the path is lower-cased";
    EXPECT_EQ(post("x = 7", "/Other"), reply("7"));
    EXPECT_EQ(post("x", "/SCOPE1"), reply("40"));
    EXPECT_EQ(HTTPRequest::getScopeCount(), 2u);
}

TEST_F(EndpointTest, ScopesBeyondTheLimitGoLeastRecentlyUsedFirst)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_LOCAL_VQL_SCOPES, 2));
    LogCapture capture(3);
    EXPECT_EQ(post("x = 1", "/a"), reply("1"));
    EXPECT_EQ(post("x = 2", "/b"), reply("2"));
    EXPECT_EQ(post("x", "/a"), reply("1")) << "/a is now the most recently used";
    EXPECT_EQ(post("x = 3", "/c"), reply("3"));
    EXPECT_EQ(HTTPRequest::getScopeCount(), 2u);
    EXPECT_TRUE(capture.contains("scope /b dropped: local VQL scopes past its limit of 2"));
    EXPECT_EQ(post("x", "/a"), reply("1"));
    EXPECT_NE(post("x", "/b"), reply("2")) << "a dropped scope starts afresh";
}

TEST_F(EndpointTest, ABodySplitOverReadsAndAZeroByteInItComplete)
{
    // The second piece goes only once the endpoint has taken the first one in.
    const std::string body = "10 + 20 + 12";
    ClientRun run;
    const std::string whole = request(body, headers(body));
    const size_t cut = whole.size() - 5;
    run.pieces = {whole.substr(0, cut), whole.substr(cut)};
    std::atomic<size_t> received{0};
    run.mayGoOn = [&](size_t) { return received.load() >= cut; };
    std::atomic<bool> isEnded{false};
    std::thread client([&]() {
        runClient(fPort, run);
        isEnded = true;
    });
    ASSERT_TRUE(serveUntil([&]() {
        for (const auto& active : HTTPRequest::fActiveRequests) {
            received = active->fRequestText.size() + active->fContent.size();
        }
        return isEnded.load() && HTTPRequest::getActiveRequestCount() == 0;
    }));
    client.join();
    EXPECT_EQ(run.reply, reply("42"));

    // A zero byte after the script: the body is complete at its length, the script runs, and
    // the zero byte, which no statement takes, is its script error.
    const std::string withZero = std::string("1 + 2\n") + '\0';
    const std::string answer = post(withZero);
    EXPECT_EQ(answer.substr(0, 16), "HTTP/1.1 422 Unp") << answer;
    EXPECT_NE(answer.find("\r\n\r\n/Scope1:2:1: unexpected character\n"), std::string::npos) << answer;
    // Quoted in the reply as in the log: one line, the zero byte written out.
    EXPECT_NE(answer.find("\n/Scope1:2:1: the statement does not parse at '\\x00'\n"), std::string::npos) << answer;
}

TEST_F(EndpointTest, OpensslClientSeesTheReplyByteForByte)
{
    const std::string body = std::string("6 * 7\n") + '\0' + "x";
    const std::string inPath = fHome->home() + "/request";
    const std::string outPath = fHome->home() + "/reply";
    writeFile(inPath, request("6 * 7", headers("6 * 7")));
    Spawned client({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(fPort), "-servername",
                    "localhost", "-CAfile", HTTPRequest::getOwnCertificatePath(), "-verify_return_error"},
                   inPath, outPath);
    ASSERT_TRUE(client.isStarted());
    ASSERT_TRUE(serveUntil([&]() { return client.hasEnded(); }));
    EXPECT_EQ(readFile(outPath), reply("42"));

    // The zero byte and what follows it are part of the body (its length counts them).
    writeFile(inPath, request(body, headers(body)));
    LogCapture capture(3);
    Spawned zeroClient({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(fPort)}, inPath,
                       outPath);
    ASSERT_TRUE(serveUntil([&]() { return zeroClient.hasEnded(); }));
    const std::string answer = readFile(outPath);
    EXPECT_EQ(answer.substr(0, 16), "HTTP/1.1 422 Unp") << answer;
    EXPECT_NE(answer.find("\r\n\r\n/Scope1:2:1: unexpected character\n"), std::string::npos) << answer;
    EXPECT_TRUE(capture.contains("content size: 8"));
}

// Every refusal closes the connection without a reply and logs why.
TEST_F(EndpointTest, RefusalsCloseTheConnectionWithALoggedReason)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_LOCAL_VQL_IDLE_MICROSECONDS, 300000));
    const std::string port = std::to_string(fPort);
    const std::string big(Limits::get(Limit::MAX_LOCAL_VQL_BODY_BYTES) + 1, '1');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* logged;
        bool isTLS = true;
    };
    const std::vector<Case> cases = {
        {"no token", {request("1 + 2", {host(), "Content-Type: text/plain", "Content-Length: 5"})},
         "refused: no access token"},
        {"wrong token",
         {request("1 + 2", {host(), "Content-Length: 5", "Authorization: Bearer " + std::string(64, '0')})},
         "refused: a wrong access token"},
        {"token of another scheme", {request("1 + 2", {host(), "Content-Length: 5", "Authorization: Basic " + fToken})},
         "refused: a wrong access token"},
        {"wrong host",
         {request("1 + 2", {"Host: evil.example:" + port, "Content-Length: 5", authorization()})},
         "Invalid request (host, port, content not acceptable"},
        {"wrong port in Host",
         {request("1 + 2", {"Host: localhost:1", "Content-Length: 5", authorization()})},
         "Invalid request (host, port, content not acceptable"},
        {"IPv6 literal of another address in Host",
         {request("1 + 2", {"Host: [::2]:" + port, "Content-Length: 5", authorization()})},
         "Invalid request (host, port, content not acceptable): the host ::2 is not one of the endpoint's names"},
        {"IPv6 literal without its port", {request("1 + 2", {"Host: [::1]", "Content-Length: 5", authorization()})},
         "Invalid request (host, port, content not acceptable): the port 80 is not the endpoint's"},
        {"IPv6 literal not closed", {request("1 + 2", {"Host: [::1:" + port, "Content-Length: 5", authorization()})},
         "a malformed Host line"},
        {"port not a number in Host", {request("1 + 2", {"Host: localhost:8x", "Content-Length: 5", authorization()})},
         "a malformed Host line"},
        {"empty body", {request("", {host(), "Content-Length: 0", authorization()})},
         "Invalid request (host, port, content not acceptable"},
        {"too few header lines", {request("1 + 2", {host(), authorization()})},
         "SANITY_CHECK failed: 'segments.size() > 3' evaluates to false"},
        {"bad request line", {request("1 + 2", {host(), "Content-Length: 5", authorization()}, "/a b")},
         "SANITY_CHECK failed: 'verbSegments.size() == 3' evaluates to false"},
        {"Content-Length not a number", {request("1 + 2", {host(), "Content-Length: five", authorization()})},
         "a malformed Content-Length (RFC 9112 6.3)"},
        {"Content-Length with a tail", {request("1 + 2", {host(), "Content-Length: 5junk", authorization()})},
         "a malformed Content-Length (RFC 9112 6.3)"},
        {"Content-Length with a sign", {request("1 + 2", {host(), "Content-Length: +5", authorization()})},
         "a malformed Content-Length (RFC 9112 6.3)"},
        {"two differing Content-Length lines",
         {request("1 + 2", {host(), "Content-Length: 5", "Content-Length: 1", authorization()})},
         "a second, differing Content-Length (RFC 9112 6.3)"},
        {"oversized head",
         {request("1 + 2", {host(), "Content-Length: 5", authorization(), "X-Padding: " + std::string(17000, 'p')})},
         "local VQL request head past its limit of 16384"},
        {"oversized head without its end", {"POST /Scope1 HTTP/1.1\r\nX-Padding: " + std::string(17000, 'p')},
         "local VQL request head past its limit of 16384"},
        {"oversized body", {request(big, headers(big))}, "local VQL request body past its limit of 1048576"},
        {"body longer than its Content-Length",
         {request("1 + 2 + 3", {host(), "Content-Length: 5", authorization()})},
         "a body longer than its Content-Length of 5"},
        {"client stops sending", {request("1 + 2", {host(), "Content-Length: 50", authorization()})},
         "local VQL connection idle time past its limit of 300000"},
        {"silent client", {}, "local VQL connection idle time past its limit of 300000"},
        {"plain HTTP client", {request("1 + 2", headers("1 + 2"))}, "failed to negotiate handshake SSL", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's line is the first of its kind: the counts of the cases before are reported.
        HTTPRequest::reportConnectionWarnings();
        LogCapture capture(4);
        ClientRun run;
        run.pieces = c.pieces;
        run.isTLS = c.isTLS;
        ASSERT_TRUE(serveClient(run));
        EXPECT_TRUE(capture.contains(c.logged)) << c.logged;
        if (c.isTLS) {
            EXPECT_TRUE(run.isHandshakeDone);
            EXPECT_EQ(run.reply, "") << "no reply";
        } else {
            EXPECT_EQ(run.reply.find("200 OK"), std::string::npos);
        }
        EXPECT_TRUE(run.isClosedByServer);
        EXPECT_FALSE(capture.contains(fToken)) << "the token is never logged";
    }
}

// Only a posted script is evaluated: a client with the token that uses another method is told
// which one the endpoint takes (405 with Allow), while one without the token still gets nothing.
TEST_F(EndpointTest, AnotherMethodThanPostIsAnsweredWithTheOneAllowed)
{
    const std::string body = "the endpoint evaluates a script sent with POST\n";
    const std::string head = "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Type: text/plain\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto asMethod = [](const std::string& method, std::string text) { return text.replace(0, 4, method); };
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"GET", asMethod("GET", request("", {host(), "Accept: */*", authorization()})), head + body},
        {"PUT with a script", asMethod("PUT", request("1 + 2", headers("1 + 2"))), head + body},
        {"HEAD", asMethod("HEAD", request("", {host(), "Accept: */*", authorization()})), head},
        {"GET without the token", asMethod("GET", request("", {host(), "Accept: */*", "Content-Length: 0"})), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRun run;
        run.pieces = {c.request};
        ASSERT_TRUE(serveClient(run));
        EXPECT_EQ(run.reply, c.reply);
        EXPECT_TRUE(run.isClosedByServer);
    }
    // curl's plain GET, which used to get no reply at all.
    const std::string outPath = fHome->home() + "/reply";
    Spawned curl({"curl", "-sS", "-i", "--cacert", HTTPRequest::getOwnCertificatePath(), "-H",
                  "Authorization: Bearer " + fToken, "https://localhost:" + std::to_string(fPort) + "/Scope1"},
                 "", outPath);
    ASSERT_TRUE(curl.isStarted());
    ASSERT_TRUE(serveUntil([&]() { return curl.hasEnded(); }));
    EXPECT_EQ(readFile(outPath), head + body);
}

// The Host line names the endpoint by any of its addresses, an IPv6 one in brackets; a length
// given twice alike is one length.
TEST_F(EndpointTest, HostsInBracketsAndARepeatedEqualLengthAreServed)
{
    const std::string port = std::to_string(fPort);
    const std::vector<std::vector<std::string>> heads = {
        {"Host: [::1]:" + port, "Content-Length: 5", authorization()},
        {"Host: [::1]:" + port, "Content-Length: 5", "Content-Length: 5", authorization()},
        {"Host: 127.0.0.1:" + port, "Content-Length:5", authorization()},
    };
    for (const std::vector<std::string>& head : heads) {
        SCOPED_TRACE(head[0] + " " + head[1]);
        ClientRun run;
        run.pieces = {request("1 + 2", head)};
        ASSERT_TRUE(serveClient(run));
        EXPECT_EQ(run.reply, reply("3"));
    }
}

// A client without the token learns nothing and holds nothing: a wrong Authorization line ends its
// connection as soon as the line is in, before the rest of its head.
TEST_F(EndpointTest, AWrongTokenIsRefusedAsSoonAsItsLineIsRead)
{
    LogCapture capture(3);
    ClientRun run;
    // The head never ends: only the refusal can end the connection before the idle bound.
    run.pieces = {"POST /Scope1 HTTP/1.1\r\nAuthorization: Bearer " + std::string(64, '0') + "\r\nHost: local"};
    ASSERT_TRUE(serveClient(run, std::chrono::seconds(5)));
    EXPECT_TRUE(run.isClosedByServer);
    EXPECT_EQ(run.reply, "");
    EXPECT_TRUE(capture.contains("refused: a wrong access token (localVQLRequireToken)"));
}

// The handshake and the head come within a total time from the accept, and the body within
// another from the head's end, however the bytes are spaced: a client cannot hold a slot (nor,
// once it has shown the token, its script's run) by sending a byte now and then.
TEST_F(EndpointTest, AHeadOrABodySentSlowlyEndsAtItsDeadline)
{
    struct Case {
        Limit limit;
        bool isHeadSentAtOnce;
        std::string said;
    };
    const std::vector<Case> cases = {
        {Limit::MAX_LOCAL_VQL_HEAD_MILLISECONDS, false,
         "local VQL time to the end of the request head in milliseconds past its limit of 500 (maxLocalVQLHeadMilliseconds)"},
        {Limit::MAX_LOCAL_VQL_BODY_MILLISECONDS, true,
         "local VQL time to the end of the request body in milliseconds past its limit of 500 (maxLocalVQLBodyMilliseconds)"},
    };
    const std::string body = "1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12";
    const std::string whole = request(body, headers(body));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        ASSERT_TRUE(Limits::set(c.limit, 500));
        LogCapture capture(3);
        ClientRun run;
        const size_t atOnce = c.isHeadSentAtOnce ? whole.size() - body.size() : 0;
        if (atOnce > 0) {
            run.pieces.push_back(whole.substr(0, atOnce));
        }
        for (size_t i = atOnce; i < whole.size(); ++i) {
            run.pieces.push_back(whole.substr(i, 1));
        }
        // A byte every 40 ms: far within the idle bound, and the rest would take seconds.
        const Clock::time_point start = Clock::now();
        run.mayGoOn = [start](size_t i) { return Clock::now() >= start + std::chrono::milliseconds(40) * i; };
        ASSERT_TRUE(serveClient(run));
        EXPECT_TRUE(run.isClosedByServer);
        EXPECT_EQ(run.reply, "");
        EXPECT_TRUE(capture.contains(c.said));
        Limits::reset();
        // The next client is served as ever.
        EXPECT_EQ(post("1 + 2"), reply("3"));
    }
}

// Clients that have not shown the token hold at most a share of the slots, and a new connection
// takes the place of the oldest of them: however many such clients hold connections, the owner's
// request is served.
TEST_F(EndpointTest, ClientsWithoutTheTokenCannotTakeTheOwnersSlot)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_LOCAL_VQL_CONNECTIONS, 4));
    ASSERT_TRUE(Limits::set(Limit::MAX_LOCAL_VQL_HEAD_MILLISECONDS, 600000));
    LogCapture capture(3);
    constexpr size_t kHolders = 8;
    std::atomic<bool> isReleased{false};
    std::vector<ClientRun> holders(kHolders);
    std::vector<std::unique_ptr<std::atomic<bool>>> isHolding;
    std::vector<std::thread> threads;
    std::atomic<size_t> ended{0};
    for (size_t i = 0; i < kHolders; ++i) {
        isHolding.push_back(std::make_unique<std::atomic<bool>>(false));
        // Half a head, then nothing until released.
        holders[i].pieces = {"POST /Scope1 HTTP/1.1\r\n" + host() + "\r\n", "X-Padding: p\r\n"};
        std::atomic<bool>* holding = isHolding.back().get();
        holders[i].mayGoOn = [holding, &isReleased](size_t) {
            *holding = true;
            return isReleased.load();
        };
        threads.emplace_back([this, &holders, &ended, i]() {
            runClient(fPort, holders[i]);
            ++ended;
        });
        ASSERT_TRUE(serveUntil([holding]() { return holding->load(); }));
    }
    EXPECT_LE(HTTPRequest::getActiveRequestCount(), 3u);
    ClientRun owner;
    owner.pieces = {request("1 + 2", headers("1 + 2"))};
    EXPECT_TRUE(serveClient(owner, std::chrono::seconds(60), true));
    EXPECT_EQ(owner.reply, reply("3"));
    EXPECT_TRUE(capture.contains("has not shown the access token and a new connection takes its place "
                                 "(maxLocalVQLUnauthorizedConnections, maxLocalVQLConnections)"));
    // The holders left end at the head's deadline.
    isReleased = true;
    ASSERT_TRUE(Limits::set(Limit::MAX_LOCAL_VQL_HEAD_MILLISECONDS, 10));
    EXPECT_TRUE(serveUntil([&]() { return ended.load() == kHolders && HTTPRequest::getActiveRequestCount() == 0; }));
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const ClientRun& holder : holders) {
        EXPECT_TRUE(holder.isClosedByServer);
        EXPECT_EQ(holder.reply, "");
    }
}

// A local client that connects again and again without the token, each connection taking the
// place of an older one, makes the log grow by a number of lines that does not depend on how many
// connections it makes: the first warning, then one line with the count once per interval.
TEST_F(EndpointTest, AFloodOfConnectionsWithoutTheTokenKeepsTheLogBounded)
{
    constexpr size_t kShare = 2;
    ASSERT_TRUE(Limits::set(Limit::MAX_LOCAL_VQL_UNAUTHORIZED_CONNECTIONS, kShare));
    ASSERT_TRUE(Limits::set(Limit::MAX_LOCAL_VQL_HEAD_MILLISECONDS, 600000));
    LogCapture capture(3);
    auto accepted = [&capture]() { return acceptedConnections(capture); };
    constexpr size_t kConnections = 300;
    std::atomic<bool> isReleased{false};
    std::atomic<bool> isEnded{false};
    const Clock::time_point start = Clock::now();
    std::thread flood([&]() {
        std::vector<int> sockets;
        for (size_t i = 0; i < kConnections; ++i) {
            const int socket = connectLoopback(fPort);
            if (socket >= 0) {
                sockets.push_back(socket);
            }
        }
        while (!isReleased.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int socket : sockets) {
            ::close(socket);
        }
        isEnded = true;
    });
    EXPECT_TRUE(serveUntil([&]() { return accepted() >= kConnections; }, std::chrono::seconds(120))) << accepted();
    isReleased = true;
    EXPECT_TRUE(serveUntil([&]() { return isEnded.load() && HTTPRequest::getActiveRequestCount() == 0; }));
    flood.join();
    // The count of what was not logged one by one comes at the latest when the endpoint closes.
    HTTPRequest::closeAll();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    size_t lines = 0;
    size_t bytes = 0;
    for (const LogLine& line : capture.lines()) {
        if (line.level <= 2) {
            ++lines;
            bytes += line.message.size();
        }
    }
    // Two lines per interval begun, and two for each handshake the last connections left unfinished.
    const size_t bound = 2 * static_cast<size_t>(seconds / 60 + 1) + 2 * kShare;
    EXPECT_LE(lines, bound) << bytes << " bytes";
    const size_t firsts = capture.count("has not shown the access token and a new connection takes its place");
    EXPECT_GE(firsts, 1u);
    EXPECT_LE(firsts, static_cast<size_t>(seconds / 60 + 1));
    EXPECT_TRUE(capture.contains("more connections closed: they had not shown the access token and new connections "
                                 "took their places"));
}

// Connections that fail before they have shown the token (no TLS at all, a request without the
// token) make the log grow by a number of lines that does not depend on how many there are.
TEST_F(EndpointTest, ConnectionsThatFailBeforeTheTokenKeepTheLogBounded)
{
    LogCapture capture(3);
    auto accepted = [&capture]() { return acceptedConnections(capture); };
    constexpr size_t kConnections = 40;
    const Clock::time_point start = Clock::now();
    std::atomic<bool> isEnded{false};
    std::thread clients([&]() {
        for (size_t i = 0; i < kConnections; ++i) {
            ClientRun run;
            run.pieces = {request("1 + 2", {host(), "Content-Length: 5"})};
            run.isTLS = i % 2 == 0;
            runClient(fPort, run);
        }
        isEnded = true;
    });
    EXPECT_TRUE(serveUntil(
        [&]() { return isEnded.load() && accepted() >= kConnections && HTTPRequest::getActiveRequestCount() == 0; },
        std::chrono::seconds(120)))
        << accepted();
    clients.join();
    HTTPRequest::closeAll();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    size_t lines = 0;
    for (const LogLine& line : capture.lines()) {
        lines += line.level <= 2 ? 1 : 0;
    }
    // The first line and the count, per kind (refused, closed) and interval begun.
    EXPECT_LE(lines, 4 * static_cast<size_t>(seconds / 60 + 1));
    EXPECT_GE(capture.count("refused: no access token"), 1u);
    EXPECT_LE(capture.count("refused: no access token"), static_cast<size_t>(seconds / 60 + 1));
    EXPECT_TRUE(capture.contains("more connections refused before they had shown the access token"));
    EXPECT_TRUE(capture.contains("failed to negotiate handshake SSL"));
    EXPECT_TRUE(capture.contains("more connections closed before they had shown the access token"));
}

// A posted script has a time bound: past it the script ends as a task past its time does, and the
// reply says so; the path's scope serves the next request.
TEST_F(EndpointTest, AScriptThatNeverEndsIsEndedAtItsBoundAndTheReplySaysSo)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_LOCAL_VQL_EVAL_MILLISECONDS, 200));
    EXPECT_EQ(post("n = 0"), reply("0"));
    // On a busy machine the bound may pass before the loop's first step: the loop is posted again,
    // each time ended at its bound, until the path's scope holds a count that only the loop makes.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    bool hasCounted = false;
    while (!hasCounted && Clock::now() < deadline) {
        const std::string ended = post("while (1) { n = n + 1 }");
        ASSERT_EQ(ended.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << ended;
        ASSERT_NE(ended.find("the evaluation ended: local VQL evaluation time in milliseconds past its limit of 200 "
                             "(maxLocalVQLEvalMilliseconds)"),
                  std::string::npos)
            << ended;
        hasCounted = post("n > 0") == reply("true");
    }
    EXPECT_TRUE(hasCounted) << "the loop never counted in the path's scope";
}

// The errors of a script that keeps failing are kept up to their bound, the rest counted; the
// next script of the path is answered as ever.
TEST_F(EndpointTest, AScriptsErrorsAreKeptUpToTheirBoundAndTheRestCounted)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_KEPT_SCRIPT_ERRORS, 2));
    const std::string body = "/Scope1:1: access to attr nope failed\n/Scope1:1: access to attr nope failed\n"
                             "48 more script errors\n";
    EXPECT_EQ(post("i = 0; while (i < 50) { nope(i); i = i + 1 }"), reply(body, "422 Unprocessable Content"));
    EXPECT_EQ(post("i"), reply("50"));
}

TEST_F(EndpointTest, AClientThatNeverAnswersTheClosingIsClosedAfterTheBound)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_LOCAL_VQL_SHUTDOWN_MICROSECONDS, 200000));
    LogCapture capture(3);
    ClientRun run;
    run.pieces = {request("1 + 2", headers("1 + 2"))};
    run.isClosingAnswered = false;
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(serveClient(run));
    EXPECT_EQ(run.reply, reply("3"));
    EXPECT_TRUE(run.isClosedByServer);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200)) << "it waited for the answer";
    EXPECT_TRUE(capture.contains("shutdownResult -1, sslError 2"));
}

TEST_F(EndpointTest, ConnectionsBeyondTheLimitAreRefused)
{
    ASSERT_TRUE(Limits::set(Limit::MAX_LOCAL_VQL_CONNECTIONS, 1));
    LogCapture capture(3);
    // The first client holds its connection (it has shown the token, and its body is still to
    // come); the second one is refused. (A client without the token would give its place.)
    ClientRun holder;
    std::atomic<bool> isHolding{false};
    std::atomic<bool> isReleased{false};
    std::atomic<bool> isHolderEnded{false};
    holder.pieces = {request("", headers("1 + 2")), "1 + 2"};
    holder.mayGoOn = [&](size_t) {
        isHolding = true;
        return isReleased.load();
    };
    std::thread holderThread([&]() {
        runClient(fPort, holder);
        isHolderEnded = true;
    });
    ASSERT_TRUE(serveUntil([&]() {
        return isHolding.load() && HTTPRequest::fActiveRequests.size() == 1 && HTTPRequest::fActiveRequests[0]->fIsHeadParsed;
    }));
    ClientRun run;
    run.pieces = {request("1 + 2", headers("1 + 2"))};
    EXPECT_TRUE(serveClient(run, std::chrono::seconds(60), true));
    isReleased = true;
    EXPECT_TRUE(serveUntil([&]() { return isHolderEnded.load(); }));
    holderThread.join();
    EXPECT_EQ(holder.reply, reply("3"));
    EXPECT_FALSE(run.isHandshakeDone);
    EXPECT_TRUE(capture.contains("refused: local VQL connections past its limit of 1"));
    EXPECT_TRUE(serveUntil([]() { return HTTPRequest::getActiveRequestCount() == 0; }));
}

TEST_F(EndpointTest, ListensOnLoopbackOnlyAndKeepsItsSecretsPrivate)
{
    sockaddr_storage bound = {};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(::getsockname(HTTPRequest::fServerSocket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_TRUE(HTTPRequest::isLoopbackAddress(bound));
    const std::string folder = InternalCoordinator::getSysConfigFolderPath();
    for (const char* name : {HTTPRequest::TOKEN_FILE_NAME, HTTPRequest::OWN_KEY_FILE_NAME,
                             HTTPRequest::OWN_CERTIFICATE_FILE_NAME}) {
        EXPECT_EQ(modeOf(folder + name), 0600u) << name;
    }
    // Opened again: the same token and certificate.
    const std::string certificate = readFile(HTTPRequest::getOwnCertificatePath());
    ASSERT_TRUE(HTTPRequest::init(fPort));
    EXPECT_EQ(HTTPRequest::getAccessToken(), fToken);
    EXPECT_EQ(readFile(HTTPRequest::getOwnCertificatePath()), certificate);

    // A token file that others can read is not trusted: a new token replaces it.
    ASSERT_EQ(::chmod(HTTPRequest::getTokenFilePath().c_str(), 0644), 0);
    ASSERT_TRUE(HTTPRequest::init(fPort));
    EXPECT_NE(HTTPRequest::getAccessToken(), fToken);
    EXPECT_EQ(modeOf(HTTPRequest::getTokenFilePath()), 0600u);
}

// The endpoint's certificate and key are read only as this user's files that no other user can
// have changed (the key closed to their reading too): any other pair is made anew.
TEST_F(EndpointTest, AKeyOrCertificateOthersCouldHaveChangedIsMadeAnew)
{
    const std::string keyPath = InternalCoordinator::getSysConfigFolderPath() + HTTPRequest::OWN_KEY_FILE_NAME;
    const std::string certificatePath = HTTPRequest::getOwnCertificatePath();
    const std::string elsewhere = fHome->home() + "/elsewhere.pem";
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"key readable by others", [&]() { ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0); }},
        {"certificate writable by others", [&]() { ASSERT_EQ(::chmod(certificatePath.c_str(), 0666), 0); }},
        {"key a link",
         [&]() {
             std::filesystem::rename(keyPath, elsewhere);
             std::filesystem::create_symlink(elsewhere, keyPath);
         }},
    };
    for (const Case& c : cases) {
        const std::string key = readFile(keyPath);
        ASSERT_FALSE(key.empty()) << c.what;
        c.change();
        ASSERT_TRUE(HTTPRequest::init(fPort)) << c.what;
        EXPECT_NE(readFile(keyPath), key) << c.what;
        EXPECT_FALSE(std::filesystem::is_symlink(keyPath)) << c.what;
        EXPECT_EQ(modeOf(keyPath), 0600u) << c.what;
        EXPECT_EQ(modeOf(certificatePath), 0600u) << c.what;
    }
}

TEST(EndpointAddress, OnlyLoopbackPeersAreAccepted)
{
    struct Case {
        int family;
        const char* address;
        bool isLoopback;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", true},      {AF_INET, "127.255.0.9", true}, {AF_INET, "10.0.0.1", false},
        {AF_INET, "0.0.0.0", false},       {AF_INET6, "::1", true},        {AF_INET6, "::ffff:127.0.0.1", true},
        {AF_INET6, "::ffff:10.0.0.1", false}, {AF_INET6, "fe80::1", false}, {AF_INET6, "::", false},
    };
    for (const Case& c : cases) {
        sockaddr_storage address = {};
        address.ss_family = static_cast<sa_family_t>(c.family);
        void* bytes = c.family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
                                          : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
        ASSERT_EQ(::inet_pton(c.family, c.address, bytes), 1) << c.address;
        EXPECT_EQ(HTTPRequest::isLoopbackAddress(address), c.isLoopback) << c.address;
    }
}

TEST(EndpointOpening, FailsWhenThePortIsTakenAndWarnsWithoutToken)
{
    TempHome home;
    ASSERT_TRUE(InternalCoordinator::init(0, nullptr));
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    {
        LogCapture capture(2);
        EXPECT_FALSE(HTTPRequest::init(ntohs(address.sin_port)));
        EXPECT_TRUE(capture.contains("SANITY_CHECK failed: 'bindResult >= 0' evaluates to false"));
        EXPECT_FALSE(HTTPRequest::isOpen());
    }
    ::close(taken);

    writeFile(InternalCoordinator::getSysConfigFolderPath() + "config.ini", "[config]\nlocalVQLRequireToken=0\n");
    InternalCoordinator::buildConfigStack("");
    LogCapture capture(2);
    ASSERT_TRUE(HTTPRequest::init(freeLoopbackPort()));
    EXPECT_TRUE(capture.contains("runs requests without an access token (localVQLRequireToken=0)"));
    HTTPRequest::closeAll();
}

// The configuration folder of a program in the home, with localVQLPort set to the port.
std::string configureLocalPort(const TempHome& home, int port)
{
    const std::string folder = home.home() + "/.local/share/net.vantrel/SysConfig/";
    std::filesystem::create_directories(folder);
    writeFile(folder + "config.ini", "[config]\nlocalVQLPort=" + std::to_string(port) + "\n");
    return folder;
}

// Posts the body with curl to a program's endpoint once the program has made its token and
// certificate, trying again until a request is answered, the program has ended or the deadline
// has passed; the reply, status line and header lines included ("" when none came).
std::string curlPost(const std::string& folder, int port, const std::string& body, const std::string& outPath,
                     Clock::time_point deadline, const std::function<bool()>& hasEnded)
{
    std::string answer;
    while (Clock::now() < deadline && !hasEnded()) {
        const std::string token = Vtl::Utils::trim(readFile(folder + HTTPRequest::TOKEN_FILE_NAME));
        if (token.size() == 64 && pathExists(folder + HTTPRequest::OWN_CERTIFICATE_FILE_NAME)) {
            Spawned curl({"curl", "-sS", "-i", "--cacert", folder + HTTPRequest::OWN_CERTIFICATE_FILE_NAME, "-H",
                          "Authorization: Bearer " + token, "--data-binary", body,
                          "https://localhost:" + std::to_string(port) + "/Scope1"},
                         "", outPath);
            while (!curl.hasEnded() && Clock::now() < deadline) {
                std::this_thread::yield();
            }
            answer = readFile(outPath);
            if (curl.exitStatus() == 0) {
                return answer;
            }
        }
        std::this_thread::yield();
    }
    return answer;
}

// The program with localVQLPort set serves a client as it starts.
TEST(EndpointProgram, VantrelServesTheLocalPortFromItsConfiguration)
{
    TempHome home;
    const int port = freeLoopbackPort();
    const std::string folder = configureLocalPort(home, port);
    Spawned vantrel({VTL_VANTREL_EXE, "-n", "net.vantrel.coordinator.endpointtest"}, "", "");
    ASSERT_TRUE(vantrel.isStarted());
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    const std::string answer =
        curlPost(folder, port, "1 + 2", home.home() + "/reply", deadline, [&]() { return vantrel.hasEnded(); });
    EXPECT_EQ(answer, reply("3"));
    ::kill(vantrel.pid(), SIGTERM);
    while (!vantrel.hasEnded() && Clock::now() < deadline + std::chrono::seconds(10)) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(vantrel.hasEnded());
}

// A script that ended with script errors is answered so: 422, its errors as the lines Vantrel
// writes for a script file's, named after the request path, and one line in the program's log;
// a script that succeeds is answered as ever, and nothing is logged for it.
TEST(EndpointProgram, AScriptWithScriptErrorsGetsThemInsteadOfAValue)
{
    TempHome home;
    const int port = freeLoopbackPort();
    const std::string folder = configureLocalPort(home, port);
    const std::string errPath = home.home() + "/vantrel.err";
    Child vantrel = startChild({VTL_VANTREL_EXE, "-n", "net.vantrel.coordinator.endpointerrors"},
                               home.home() + "/vantrel.out", errPath);
    ASSERT_NE(vantrel.pid, 0);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    struct Case {
        std::string script;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"1 +", "HTTP/1.1 422 Unprocessable Content\r\nContent-Type: text/plain\r\nContent-Length: 111\r\n\r\n"
                "/Scope1:1:4: missing operand after operator\n"
                "/Scope1:1:4: the statement does not parse at the end of the script\n"},
        {"nope(1)", "HTTP/1.1 422 Unprocessable Content\r\nContent-Type: text/plain\r\nContent-Length: 38\r\n\r\n"
                    "/Scope1:1: access to attr nope failed\n"},
        {"x = 1\nnope(x)\nx + 1", "HTTP/1.1 422 Unprocessable Content\r\nContent-Type: text/plain\r\n"
                                  "Content-Length: 38\r\n\r\n/Scope1:2: access to attr nope failed\n"},
        {"1 + 2", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n3"},
    };
    for (const Case& c : cases) {
        const std::string answer = curlPost(folder, port, c.script, home.home() + "/reply", deadline,
                                            []() { return false; });
        EXPECT_EQ(answer, c.reply) << c.script;
    }
    // A chain of 100,000 links is its one parse error (the coordinator died of its stack after
    // the reply before); the next script is answered.
    for (const std::string& link : {std::string(".b"), std::string("[0]"), std::string("()")}) {
        std::string chain = "a";
        for (int i = 0; i < 100000; ++i) {
            chain += link;
        }
        // Longer than an argument may be: curl reads it from a file.
        writeFile(home.home() + "/chain.vql", chain);
        const std::string answer = curlPost(folder, port, "@" + home.home() + "/chain.vql", home.home() + "/reply",
                                            deadline, []() { return false; });
        EXPECT_EQ(answer.substr(0, 16), "HTTP/1.1 422 Unp") << link;
        EXPECT_NE(answer.find("/Scope1:1:"), std::string::npos) << answer;
        EXPECT_NE(answer.find("expression nested too deeply: parse nesting past its limit of 128 (maxParseNesting)"),
                  std::string::npos)
            << answer;
        EXPECT_EQ(curlPost(folder, port, "1 + 2", home.home() + "/reply", deadline, []() { return false; }),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n3");
    }
    ASSERT_EQ(::kill(vantrel.pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(vantrel, std::chrono::seconds(60)), 0);
    const std::string log = readFile(errPath);
    const std::vector<std::string> logged = {
        "the script ended with script errors: /Scope1:1:4: missing operand after operator; /Scope1:1:4: the "
        "statement does not parse at the end of the script\n",
        "the script ended with script errors: /Scope1:1: access to attr nope failed\n",
        "the script ended with script errors: /Scope1:2: access to attr nope failed\n",
    };
    for (const std::string& line : logged) {
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once: " << line << log;
    }
}

// The host library opens the endpoint from its configuration, and closes it with the runtime.
TEST(EndpointProgram, TheHostLibraryServesTheLocalPortUntilTheRuntimeStops)
{
    TempHome home;
    const int port = freeLoopbackPort();
    const std::string folder = home.home() + "/.local/share/net.vantrel/SysConfig/";
    std::filesystem::create_directories(folder);
    writeFile(folder + "config.ini", "[config]\nlocalVQLPort=" + std::to_string(port) + "\n");
    HostLibrary library;
    ASSERT_TRUE(library.isLoaded());
    library.initialize();
    ASSERT_EQ(library.connect(), 0);
    ASSERT_EQ(library.call("evalVQL", {cellString("x = 1")}), 0);
    const std::string token = Vtl::Utils::trim(readFile(folder + HTTPRequest::TOKEN_FILE_NAME));
    ASSERT_EQ(token.size(), 64u);
    const std::string outPath = home.home() + "/reply";
    Spawned curl({"curl", "-sS", "--cacert", folder + HTTPRequest::OWN_CERTIFICATE_FILE_NAME, "-H",
                  "Authorization: Bearer " + token, "--data-binary", "x = 20; x + 22",
                  "https://localhost:" + std::to_string(port) + "/Scope1"},
                 "", outPath);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (!curl.hasEnded() && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(readFile(outPath), "42");
    ASSERT_EQ(library.call("evalVQL", {cellString("x")}), 0);
    EXPECT_EQ(library.text(), "1") << "the host's scope is not the endpoint's";

    library.call("vtlShutdown");
    const int socket = connectLoopback(port);
    EXPECT_LT(socket, 0) << "the endpoint closed with the runtime";
    if (socket >= 0) {
        ::close(socket);
    }
}

// What the event loop waits on: the listening sockets, and each connection for what its TLS
// connection needs, with its idle time-out (or its head's deadline) as the latest wake-up.
TEST_F(EndpointTest, TheEventLoopWaitsOnTheSocketsAndTheIdleTimeOut)
{
    std::vector<pollfd> handles;
    Vtl::Task::TimePoint wakeUpTime = Vtl::Task::fNoYield;
    EXPECT_TRUE(HTTPRequest::getWaitHandles(handles, wakeUpTime));
    ASSERT_FALSE(handles.empty());
    EXPECT_EQ(handles[0].fd, HTTPRequest::fServerSocket);
    EXPECT_EQ(handles[0].events, POLLIN);
    EXPECT_EQ(wakeUpTime, Vtl::Task::fNoYield);

    const int client = connectLoopback(fPort);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(serveUntil([]() { return HTTPRequest::getActiveRequestCount() == 1; }));
    handles.clear();
    EXPECT_TRUE(HTTPRequest::getWaitHandles(handles, wakeUpTime)) << "the handshake waits for the client";
    const auto& connection = HTTPRequest::fActiveRequests[0];
    EXPECT_EQ(handles.back().fd, connection->fSocket);
    EXPECT_EQ(handles.back().events, POLLIN);
    // Before its head is in, the connection also has the head's deadline from the accept.
    EXPECT_EQ(wakeUpTime,
              std::min(connection->fLastActivity +
                           std::chrono::microseconds(Limits::get(Limit::MAX_LOCAL_VQL_IDLE_MICROSECONDS)),
                       connection->fAcceptTime +
                           std::chrono::milliseconds(Limits::get(Limit::MAX_LOCAL_VQL_HEAD_MILLISECONDS))));
    ::close(client);
    EXPECT_TRUE(serveUntil([]() { return HTTPRequest::getActiveRequestCount() == 0; }));
}
