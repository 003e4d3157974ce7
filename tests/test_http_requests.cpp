// HTTP requests of host scripts through the built host library (get, post, request and response
// headers, stored libcurl options, the off switch), against a local server on 127.0.0.1.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "HostSupport.h"
#include "LocalHTTPServer.h"
#include "TestSupport.h"
#include "VtlOutfitter/VtlCURL.h"

using namespace VtlTest;

namespace {

// The server's answers by path.
LocalHTTPServer::Response answer(const LocalHTTPServer::Request& request)
{
    LocalHTTPServer::Response response;
    const std::string& path = request.target;
    if (path == "/body") {
        response.body = "hello body";
    } else if (path == "/zero") {
        response.body = std::string("before\0after", 12);
    } else if (path == "/echo") {
        response.body = request.method + " " + request.body;
    } else if (path == "/redirect") {
        response.status = 302;
        response.headers = {{"Location", "/body"}, {"X-First", "1"}};
    } else if (path == "/to-file") {
        response.status = 302;
        response.headers = {{"Location", "file:///etc/hostname"}};
    } else if (path == "/slow") {
        response.body = "slow body";
        response.delay = std::chrono::milliseconds(2500);
    } else if (path == "/big") {
        response.generatedBytes = 4u << 20;
    } else if (path == "/failing") {
        response.status = 500;
    } else {
        response.status = 404;
        response.body = "not here";
    }
    return response;
}

class HTTPRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fLibrary.isLoaded()) << ::dlerror();
        ASSERT_TRUE(fServer.isRunning());
        ::unsetenv("CURL_SSL_VERIFYPEER");
        ::unsetenv("CURL_CA_BUNDLE");
        fLibrary.initialize();
        ASSERT_EQ(fLibrary.connect(), 0);
        // The runtime runs from here on, so checks' texts reach the log queue.
        ASSERT_EQ(fLibrary.call("clearCurlOpt"), 0);
        fLibrary.call("getResponseHeaders");
        fLibrary.drainLog();
    }
    void TearDown() override { fLibrary.clientInterface(kSoCClient_term); }

    long get(const std::string& url) { return fLibrary.call("get", {cellString(url.c_str())}); }
    long get(const std::string& url, const std::string& path)
    {
        return fLibrary.call("get", {cellString(url.c_str()), cellString(path.c_str())});
    }
    long post(const std::string& url, const std::string& data, const std::string& path)
    {
        return fLibrary.call("post", {cellString(url.c_str()), cellString(data.c_str()), cellString(path.c_str())});
    }
    // The last call gave the body as text.
    void expectBody(const std::string& body)
    {
        EXPECT_EQ(fLibrary.resultType(), kTypeString);
        EXPECT_EQ(fLibrary.text(), body);
    }
    void expectCurlCode(long code)
    {
        EXPECT_EQ(fLibrary.resultType(), kTypeInteger);
        EXPECT_EQ(fLibrary.resultInteger(), code);
    }
    long setOpt(const char* name, TaggedData value)
    {
        return fLibrary.call("setCurlOpt", {cellString(name), value});
    }

    TempHome fHome;
    TempDir fDir;
    HostLibrary fLibrary;
    LocalHTTPServer fServer{&answer};
};

TEST_F(HTTPRequestTest, BodiesAndHeadersForTheNextRequestOnly)
{
    ASSERT_EQ(get(fServer.url("/body")), 0);
    expectBody("hello body");
    ASSERT_EQ(get(fServer.url("/zero")), 0);
    expectBody("before");
    ASSERT_EQ(get(fServer.url("/missing")), 0);
    expectBody("not here");
    ASSERT_EQ(fLibrary.call("getResponseHeaders"), 0);
    EXPECT_EQ(fLibrary.text().rfind("HTTP/1.1 404", 0), 0u) << fLibrary.text();

    EXPECT_EQ(fLibrary.call("addRequestHeader", {cellString("X-A: 1")}), 0);
    EXPECT_EQ(fLibrary.call("addRequestHeader", {cellString("X-B: 2")}), 0);
    fServer.clearRequests();
    ASSERT_EQ(get(fServer.url("/body")), 0);
    ASSERT_EQ(get(fServer.url("/body")), 0);
    std::vector<LocalHTTPServer::Request> seen = fServer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("x-a"), "1");
    EXPECT_EQ(seen[0].header("x-b"), "2");
    EXPECT_EQ(seen[0].headerCount("x-a"), 1u);
    EXPECT_EQ(seen[1].headerCount("x-a") + seen[1].headerCount("x-b"), 0u);

    // A request that fails uses the headers up too; one that stops before performing keeps them.
    EXPECT_EQ(fLibrary.call("addRequestHeader", {cellString("X-C: 3")}), 0);
    ASSERT_EQ(get("http://127.0.0.1:1/refused"), 0);
    expectCurlCode(CURLE_COULDNT_CONNECT);
    EXPECT_EQ(fLibrary.call("addRequestHeader", {cellString("X-D: 4")}), 0);
    EXPECT_EQ(fLibrary.call("get", {cellDouble(1)}), 20);
    fServer.clearRequests();
    ASSERT_EQ(get(fServer.url("/body")), 0);
    seen = fServer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headerCount("x-c"), 0u);
    EXPECT_EQ(seen[0].header("x-d"), "4");
}

TEST_F(HTTPRequestTest, ResponseHeadersOfEveryResponseAcrossARedirect)
{
    ASSERT_EQ(get(fServer.url("/redirect")), 0);
    expectBody("");
    ASSERT_EQ(setOpt("FOLLOWLOCATION", cellDouble(1)), 0);
    ASSERT_EQ(get(fServer.url("/redirect")), 0);
    expectBody("hello body");
    ASSERT_EQ(fLibrary.call("getResponseHeaders"), 0);
    const std::string& headers = fLibrary.text();
    const size_t first = headers.find("HTTP/1.1 302");
    const size_t marker = headers.find("X-First: 1\r\n");
    const size_t second = headers.find("HTTP/1.1 200");
    EXPECT_EQ(first, 0u) << headers;
    EXPECT_LT(first, marker);
    EXPECT_LT(marker, second);
    EXPECT_NE(second, std::string::npos);
    EXPECT_EQ(fLibrary.call("getResponseHeaders", {cellString("x")}), 20);
}

TEST_F(HTTPRequestTest, TimeOutAppliesUntilCleared)
{
    // 1.9 is stored as 1: the request gives up before the answer 2.5 seconds later.
    ASSERT_EQ(setOpt("TIMEOUT", cellDouble(1.9)), 0);
    ASSERT_EQ(get(fServer.url("/slow")), 0);
    expectCurlCode(CURLE_OPERATION_TIMEDOUT);
    ASSERT_EQ(fLibrary.call("clearCurlOpt"), 0);
    ASSERT_EQ(get(fServer.url("/slow")), 0);
    expectBody("slow body");
}

TEST_F(HTTPRequestTest, OptionTable)
{
    struct Case {
        const char* name;
        TaggedData value;
        long code;
        const char* message;  // null: nothing logged
    };
    const std::vector<Case> cases = {
        {"TIMEOUT", cellDouble(5), 0, nullptr},
        {"TIMEOUT", cellDouble(5.9), 0, nullptr},
        {"TIMEOUT", cellString("5"), 20, nullptr},
        {"TIMEOUT", cellInteger(-1), 0, nullptr},
        {"TIMEOUT", cellInteger(0x100000005L), 0, nullptr},
        {"TIMEOUT", cellDouble(std::nan("")), 20, "outside the 32-bit integer range"},
        {"TIMEOUT", cellDouble(1e12), 20, "outside the 32-bit integer range"},
        {"NOSUCHOPTION", cellDouble(1), 20, "SANITY_CHECK failed: 'opt' evaluates to false"},
        {"", cellDouble(1), 20, "SANITY_CHECK failed: '! easyOptName.empty()' evaluates to false"},
        {"USERAGENT", cellDouble(1), 20, nullptr},
        {"HTTP_VERSION", cellDouble(2), 20, nullptr},
        {"WRITEFUNCTION", cellDouble(2), 20, nullptr},
        {"SSL_VERIFYPEER", cellDouble(0), 0, "SSL_VERIFYPEER 0"},
        {"SSL_VERIFYHOST", cellInteger(0), 0, "SSL_VERIFYHOST 0"},
        {"SSL_VERIFYPEER", cellDouble(1), 0, nullptr},
        {"USERAGENT", cellString("x"), 0, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setOpt(c.name, c.value), c.code) << c.name;
        std::vector<std::string> lines = fLibrary.drainLog();
        if (c.message) {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.name << ": " << lines[0];
        }
    }
    EXPECT_EQ(fLibrary.call("setCurlOpt", {cellString("TIMEOUT")}), 20);
    EXPECT_TRUE(fLibrary.logContains("SANITY_CHECK failed: 'in_argc == 2' evaluates to false"));
    // The stored options reach the request: the last USERAGENT wins, -1 and 5 leave it quick.
    fServer.clearRequests();
    ASSERT_EQ(get(fServer.url("/body")), 0);
    expectBody("hello body");
    ASSERT_EQ(fServer.requests().size(), 1u);
    EXPECT_EQ(fServer.requests()[0].header("user-agent"), "x");
    // clearCurlOpt with an argument removes nothing.
    EXPECT_EQ(fLibrary.call("clearCurlOpt", {cellString("x")}), 0);
    EXPECT_TRUE(fLibrary.logContains("SANITY_CHECK failed: 'in_argc == 0' evaluates to false"));
    ASSERT_EQ(get(fServer.url("/body")), 0);
    EXPECT_EQ(fServer.requests().back().header("user-agent"), "x");
    EXPECT_EQ(fLibrary.call("clearCurlOpt"), 0);
    ASSERT_EQ(get(fServer.url("/body")), 0);
    EXPECT_EQ(fServer.requests().back().header("user-agent"), "");
}

TEST_F(HTTPRequestTest, OutputFiles)
{
    const std::string path = fDir.file("out.txt");
    writeFile(path, "old content");
    ASSERT_EQ(get(fServer.url("/body"), path), 0);
    expectBody("");
    EXPECT_EQ(readFile(path), "hello body");
    ASSERT_EQ(post(fServer.url("/echo"), "data", path), 0);
    expectBody("");
    EXPECT_EQ(readFile(path), "hello bodyPOST data");
    // A body in many pieces arrives whole.
    ASSERT_EQ(get(fServer.url("/big"), path), 0);
    EXPECT_EQ(std::filesystem::file_size(path), 4u << 20);
    EXPECT_EQ(readFile(path), std::string(4u << 20, 'v'));
}

TEST_F(HTTPRequestTest, AFailedDownloadLeavesTheOldFileAsItWas)
{
    const std::string path = fDir.file("kept.txt");
    writeFile(path, "old content");
    ASSERT_EQ(get("http://127.0.0.1:1/refused", path), 0);
    expectCurlCode(CURLE_COULDNT_CONNECT);
    EXPECT_EQ(readFile(path), "old content");
    // A transfer that has begun and then fails: the server answers after the time-out.
    ASSERT_EQ(setOpt("TIMEOUT", cellDouble(1)), 0);
    ASSERT_EQ(get(fServer.url("/slow"), path), 0);
    expectCurlCode(CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(readFile(path), "old content");
    ASSERT_EQ(fLibrary.call("clearCurlOpt"), 0);
    // No file of the failed transfers is left beside it.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fDir.path())) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "kept.txt");
    }
    EXPECT_EQ(entries, 1u);
    // A download that succeeds replaces it, readable by its owner only.
    ASSERT_EQ(get(fServer.url("/body"), path), 0);
    expectBody("");
    EXPECT_EQ(readFile(path), "hello body");
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Only a successful response puts its body into the file: an error page (or an error without
// one) leaves the old content, with nothing beside it, and the result is the status.
TEST_F(HTTPRequestTest, AnErrorStatusLeavesTheOldFile)
{
    struct Case {
        const char* target;
        long status;
    };
    const Case cases[] = {{"/missing", 404}, {"/failing", 500}};
    const std::string path = fDir.file("kept.txt");
    writeFile(path, "OLD-CONTENT");
    for (const Case& c : cases) {
        for (bool isPost : {false, true}) {
            SCOPED_TRACE(std::string(c.target) + (isPost ? " post" : " get"));
            ASSERT_EQ(isPost ? post(fServer.url(c.target), "data", path) : get(fServer.url(c.target), path), 0);
            expectCurlCode(c.status);
            EXPECT_EQ(readFile(path), "OLD-CONTENT");
            size_t entries = 0;
            for (const auto& entry : std::filesystem::directory_iterator(fDir.path())) {
                ++entries;
                EXPECT_EQ(entry.path().filename(), "kept.txt");
            }
            EXPECT_EQ(entries, 1u);
        }
    }
}

// post appends to its file, which it makes readable by its owner only, and never through a link
// placed at the path.
TEST_F(HTTPRequestTest, PostWritesNoFileThroughALink)
{
    const std::string victim = fDir.file("victim.txt");
    writeFile(victim, "victim");
    const std::string link = fDir.file("link.txt");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(post(fServer.url("/echo"), "data", link), 0);
    expectCurlCode(CURLE_WRITE_ERROR);
    EXPECT_EQ(readFile(victim), "victim");
    EXPECT_TRUE(fLibrary.logContains("cannot open the output file"));
    const std::string path = fDir.file("new.txt");
    ASSERT_EQ(post(fServer.url("/echo"), "data", path), 0);
    expectBody("");
    EXPECT_EQ(readFile(path), "POST data");
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// post keeps a response in a regular file only: a named pipe (read or not) or a device at the path
// fails the request at once, said with the reason, and the host's thread never waits on the pipe.
// The file is opened when the answer comes: the watch begins once the server has the request, so
// that it covers the opening and not the whole request, however slow the machine; a thread held on
// the pipe would wait there for good, and the watch frees it by opening the pipe itself.
TEST_F(HTTPRequestTest, PostWritesOnlyARegularFile)
{
    const std::string fifo = fDir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        bool isRead;
        const char* reason;
    };
    const Case cases[] = {
        {"a named pipe that nobody reads", fifo, false, "a named pipe that nobody reads"},
        {"a named pipe with a reader", fifo, true, "not a regular file"},
        {"a device", "/dev/null", false, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int reader = c.isRead ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        fServer.clearRequests();
        long code = -1;
        std::thread poster([&] { code = post(fServer.url("/echo"), "data", c.path); });
        EXPECT_TRUE(repeatUntil([&] { return !fServer.requests().empty(); },
                                [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                                std::chrono::milliseconds(60000)));
        PipeWatch watch(fifo, std::chrono::seconds(20));
        poster.join();
        EXPECT_TRUE(watch.finish()) << "waited for a reader";
        ASSERT_EQ(code, 0);
        expectCurlCode(CURLE_WRITE_ERROR);
        EXPECT_TRUE(fLibrary.logContains("cannot open the output file " + c.path + ": " + c.reason));
        if (reader >= 0) {
            char buffer[16];
            EXPECT_LT(::read(reader, buffer, sizeof buffer), 1) << "nothing reached the pipe";
            ::close(reader);
        }
    }
}

TEST_F(HTTPRequestTest, ALinkPlacedDuringADownloadIsNotFollowed)
{
    const std::string victim = fDir.file("victim.txt");
    writeFile(victim, "victim");
    const std::string path = fDir.file("download.txt");
    writeFile(path, "old");
    fServer.clearRequests();
    // Once the request has reached the server (its answer comes 2.5 s later), the target becomes a
    // link to another file.
    std::atomic<bool> isPlaced{false};
    std::thread placer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fServer.requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::unlink(path.c_str());
        isPlaced = ::symlink(victim.c_str(), path.c_str()) == 0;
    });
    ASSERT_EQ(get(fServer.url("/slow"), path), 0);
    placer.join();
    ASSERT_TRUE(isPlaced.load());
    expectBody("");
    EXPECT_EQ(readFile(victim), "victim");
    struct stat info{};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(readFile(path), "slow body");
}

TEST_F(HTTPRequestTest, AnOutputFileThatCannotBeWrittenFailsTheRequest)
{
    std::filesystem::create_directories(fDir.file("folder"));
    const std::string targets[] = {fDir.file("no/such/folder/out.txt"), fDir.file("folder")};
    for (const std::string& target : targets) {
        ASSERT_EQ(get(fServer.url("/body"), target), 0) << target;
        expectCurlCode(CURLE_WRITE_ERROR);
        EXPECT_TRUE(fLibrary.logContains("cannot open the output file")) << target;
        ASSERT_EQ(post(fServer.url("/echo"), "data", target), 0) << target;
        expectCurlCode(CURLE_WRITE_ERROR);
    }
    if (::geteuid() != 0 && std::filesystem::exists("/dev/full")) {
        ASSERT_EQ(get(fServer.url("/big"), "/dev/full"), 0);
        expectCurlCode(CURLE_WRITE_ERROR);
    }
}

TEST_F(HTTPRequestTest, DisableTurnsGetAndPostOff)
{
    for (const char* function : {"disable", "disableCurl"}) {
        EXPECT_EQ(fLibrary.call(function), 0);
        EXPECT_EQ(get(fServer.url("/body")), 20);
        EXPECT_TRUE(fLibrary.logContains("Fetchory is disabled. Call lib.disable(false) to enable"));
        EXPECT_EQ(post(fServer.url("/echo"), "x", ""), 20);
        EXPECT_TRUE(fLibrary.logContains("Fetchory is disabled. Call lib.disable(false) to enable"));
        TaggedData no = cellInteger(0, kTypeBool);
        EXPECT_EQ(fLibrary.call(function, {no}), 0);
        EXPECT_EQ(get(fServer.url("/body")), 0);
        expectBody("hello body");
        EXPECT_EQ(fLibrary.call(function, {cellDouble(1)}), 20);
        EXPECT_EQ(fLibrary.call(function, {no, no}), 20);
        EXPECT_EQ(get(fServer.url("/body")), 0);
        EXPECT_EQ(fLibrary.call(function, {cellInteger(7, kTypeBool)}), 0);
        EXPECT_EQ(get(fServer.url("/body")), 20);
        EXPECT_EQ(fLibrary.call(function, {no}), 0);
    }
}

TEST_F(HTTPRequestTest, OnlyHttpAndHttps)
{
    ASSERT_EQ(get("file:///etc/hostname"), 0);
    expectCurlCode(CURLE_UNSUPPORTED_PROTOCOL);
    ASSERT_EQ(setOpt("PROTOCOLS_STR", cellString("all")), 0);
    ASSERT_EQ(setOpt("REDIR_PROTOCOLS_STR", cellString("all")), 0);
    ASSERT_EQ(setOpt("FOLLOWLOCATION", cellDouble(1)), 0);
    ASSERT_EQ(get("file:///etc/hostname"), 0);
    expectCurlCode(CURLE_UNSUPPORTED_PROTOCOL);
    ASSERT_EQ(fLibrary.call("post", {cellString("file:///etc/hostname"), cellString("x")}), 0);
    expectCurlCode(CURLE_UNSUPPORTED_PROTOCOL);
    ASSERT_EQ(get(fServer.url("/to-file")), 0);
    expectCurlCode(CURLE_UNSUPPORTED_PROTOCOL);
}

TEST_F(HTTPRequestTest, WrongArguments)
{
    TaggedData s = cellString("s");
    TaggedData n = cellDouble(1);
    struct Case {
        const char* function;
        std::vector<TaggedData> args;
        const char* message;  // null: nothing logged
    };
    const std::vector<Case> cases = {
        {"get", {}, "SANITY_CHECK failed: 'in_argc == 1 || in_argc == 2' evaluates to false"},
        {"get", {n}, "SANITY_CHECK failed: 'arg0.type == 4' evaluates to false"},
        {"get", {s, n}, "SANITY_CHECK failed: 'arg1.type == 4' evaluates to false"},
        {"post", {s}, "SANITY_CHECK failed: 'in_argc == 2 || in_argc == 3' evaluates to false"},
        {"post", {n, s}, "SANITY_CHECK failed: 'arg0.type == 4' evaluates to false"},
        {"post", {s, n}, "SANITY_CHECK failed: 'arg1.type == 4' evaluates to false"},
        {"post", {s, s, n}, "SANITY_CHECK failed: 'arg2.type == 4' evaluates to false"},
        {"addRequestHeader", {}, nullptr},
        {"addRequestHeader", {cellString("")}, nullptr},
        {"addRequestHeader", {n}, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<TaggedData> argv = c.args;
        TaggedData result{};
        auto function = reinterpret_cast<ESCallableFtn>(fLibrary.symbol(c.function));
        EXPECT_EQ(function(argv.data(), static_cast<long>(argv.size()), &result), 20) << c.function;
        std::vector<std::string> lines = fLibrary.drainLog();
        if (c.message) {
            ASSERT_EQ(lines.size(), 1u) << c.function;
            EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << c.function;
        }
    }
}

TEST_F(HTTPRequestTest, ConnectionsAreKeptBetweenRequests)
{
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(get(fServer.url("/body")), 0);
        expectBody("hello body");
        ASSERT_EQ(post(fServer.url("/echo"), "n" + std::to_string(i), ""), 0);
        expectBody("POST n" + std::to_string(i));
    }
    EXPECT_EQ(fServer.connectionCount(), 1);
}

// Runs body in a child forked before the parent starts any thread (a child forked while a server
// thread holds a lock, of the allocator say, can hang): the parent then starts what the child needs
// and hands it a text (the server's URL). The child's answer, or "child failed".
std::string runInChildForkedFirst(const std::function<std::string()>& startInParent,
                                  const std::function<std::string(const std::string&)>& body)
{
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) {
        return "child failed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        std::string given;
        char buffer[1024];
        ssize_t count;
        while ((count = ::read(toChild[0], buffer, sizeof(buffer))) > 0) {
            given.append(buffer, static_cast<size_t>(count));
        }
        const std::string text = body(given);
        (void)!::write(fromChild[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    const std::string given = startInParent();
    (void)!::write(toChild[1], given.data(), given.size());
    ::close(toChild[1]);
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fromChild[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(count));
    }
    ::close(fromChild[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed";
    }
    return text;
}

TEST(HTTPLimits, ABodyHeldInMemoryIsBounded)
{
    TempHome home;
    const std::string path = home.home() + "/big.out";
    std::unique_ptr<LocalHTTPServer> server;
    // The limit is applied when the runtime starts: a fresh library in a child process.
    const std::string outcome = runInChildForkedFirst(
        [&]() {
            server = std::make_unique<LocalHTTPServer>(&answer);
            return server->isRunning() ? server->url("/big") : std::string();
        },
        [&](const std::string& url) {
            const std::string config = std::string(::getenv("XDG_DATA_HOME")) + "/net.vantrel/SysConfig";
            std::filesystem::create_directories(config);
            writeFile(config + "/config.ini", "[config]\nmaxHTTPResponseBytes=1000000\n");
            HostLibrary library;
            library.initialize();
            library.call("get", {cellString(url.c_str())});
            std::string text = std::to_string(library.resultType()) + " " + std::to_string(library.resultInteger());
            text += library.logContains("HTTP response held in memory past its limit of 1000000") ? " logged" : " silent";
            library.call("get", {cellString(url.c_str()), cellString(path.c_str())});
            text += " " + std::to_string(library.resultType());
            library.call("vtlShutdown");
            return text;
        });
    ASSERT_TRUE(server && server->isRunning());
    EXPECT_EQ(outcome, "123 23 logged 4");
    EXPECT_EQ(std::filesystem::file_size(path), 4u << 20);
}

TEST(HTTPLimits, RequestsEndAtTheDefaultTimeOut)
{
    TempHome home;
    std::unique_ptr<LocalHTTPServer> server;
    // The limit is applied when the runtime starts: a fresh library in a child process.
    const std::string outcome = runInChildForkedFirst(
        [&]() {
            server = std::make_unique<LocalHTTPServer>(&answer);
            return server->isRunning() ? server->url("/slow") : std::string();
        },
        [&](const std::string& url) {
            const std::string config = std::string(::getenv("XDG_DATA_HOME")) + "/net.vantrel/SysConfig";
            std::filesystem::create_directories(config);
            writeFile(config + "/config.ini", "[config]\nmaxHTTPRequestSeconds=1\n");
            HostLibrary library;
            library.initialize();
            library.call("get", {cellString(url.c_str())});
            std::string text = std::to_string(library.resultType()) + " " + std::to_string(library.resultInteger());
            library.call("post", {cellString(url.c_str()), cellString("x")});
            text += " " + std::to_string(library.resultType()) + " " + std::to_string(library.resultInteger());
            // A stored TIMEOUT replaces it.
            library.call("setCurlOpt", {cellString("TIMEOUT"), cellDouble(30)});
            library.call("get", {cellString(url.c_str())});
            text += " " + library.text();
            library.call("vtlShutdown");
            return text;
        });
    ASSERT_TRUE(server && server->isRunning());
    EXPECT_EQ(outcome, "123 28 123 28 slow body");
}

namespace {

// libcurl's own setopt, but for the options that a libcurl older than 7.85 (names refused) or one
// that takes no protocol restriction at all (masks refused too) does not know.
enum class Refused { NAMES, NAMES_AND_MASKS };
Refused gRefused = Refused::NAMES;
const Vtl::CURLFunctions* gLibcurl = nullptr;

// The signature is libcurl's own, whose option enum is int-sized: its own body reads the arguments
// after it the same way.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
CURLcode setoptOfAnotherLibcurl(CURL* curl, CURLoption option, ...)
{
    const bool isName = option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR;
    const bool isMask = option == CURLOPTTYPE_LONG + 181 || option == CURLOPTTYPE_LONG + 182;
    if (isName || (isMask && gRefused == Refused::NAMES_AND_MASKS)) {
        return CURLE_UNKNOWN_OPTION;
    }
    va_list args;
    va_start(args, option);
    CURLcode code;
    if (option >= CURLOPTTYPE_BLOB || (option >= CURLOPTTYPE_OBJECTPOINT && option < CURLOPTTYPE_OFF_T)) {
        code = gLibcurl->easySetopt(curl, option, va_arg(args, void*));
    } else if (option >= CURLOPTTYPE_OFF_T) {
        code = gLibcurl->easySetopt(curl, option, va_arg(args, curl_off_t));
    } else {
        code = gLibcurl->easySetopt(curl, option, va_arg(args, long));
    }
    va_end(args);
    return code;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

} // namespace

// The restriction to http and https with a libcurl that lacks the protocol names (older than
// 7.85): the bit masks hold it, against the real server; with neither, no request is made.
TEST(HTTPProtocols, WithoutProtocolNamesTheMasksRestrict)
{
    TempHome home;
    LocalHTTPServer server(&answer);
    ASSERT_TRUE(server.isRunning());
    gLibcurl = Vtl::CURLWrapper::functions();
    ASSERT_NE(gLibcurl, nullptr);
    Vtl::CURLFunctions older = *gLibcurl;
    older.easySetopt = &setoptOfAnotherLibcurl;
    struct Case {
        std::string url;
        CURLcode code;
    };
    const std::vector<Case> cases = {
        {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
        {server.url("/to-file"), CURLE_UNSUPPORTED_PROTOCOL},
        {server.url("/body"), CURLE_OK},
    };
    gRefused = Refused::NAMES;
    for (const Case& c : cases) {
        CURL* curl = older.easyInit();
        ASSERT_NE(curl, nullptr);
        std::string body;
        older.easySetopt(curl, CURLOPT_URL, c.url.c_str());
        older.easySetopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        older.easySetopt(curl, CURLOPT_WRITEFUNCTION, &Vtl::CURLWrapper::curl_to_string);
        older.easySetopt(curl, CURLOPT_WRITEDATA, &body);
        EXPECT_TRUE(Vtl::CURLWrapper::restrictProtocols(older, curl)) << c.url;
        EXPECT_EQ(older.easyPerform(curl), c.code) << c.url;
        older.easyCleanup(curl);
        EXPECT_EQ(body, c.code == CURLE_OK ? "hello body" : "") << c.url;
    }
    gRefused = Refused::NAMES_AND_MASKS;
    CURL* curl = older.easyInit();
    ASSERT_NE(curl, nullptr);
    EXPECT_FALSE(Vtl::CURLWrapper::restrictProtocols(older, curl));
    older.easyCleanup(curl);
}

class HTTPSRequestTest : public HTTPRequestTest {
protected:
    void SetUp() override
    {
        // Before the runtime starts: it leaves child processes to the system (SIGCHLD ignored).
        fCA = std::make_unique<TestCA>(fDir.path());
        ASSERT_TRUE(fCA->isMade());
        fOtherCA = std::make_unique<TestCA>(fOtherDir.path());
        TestCA::Issued server = fCA->issue("server", {"localhost"}, 5);
        ASSERT_TRUE(server.isMade);
        fTLSServer = std::make_unique<LocalHTTPServer>(&answer, server.certPath, server.keyPath);
        ASSERT_TRUE(fTLSServer->isRunning());
        HTTPRequestTest::SetUp();
    }
    void TearDown() override
    {
        ::unsetenv("CURL_SSL_VERIFYPEER");
        ::unsetenv("CURL_CA_BUNDLE");
        HTTPRequestTest::TearDown();
    }
    std::unique_ptr<TestCA> fCA;
    VtlTest::TempDir fOtherDir;
    std::unique_ptr<TestCA> fOtherCA;
    std::unique_ptr<LocalHTTPServer> fTLSServer;
};

TEST_F(HTTPSRequestTest, PeerVerificationFromTheEnvironment)
{
    struct Case {
        const char* verifyPeer;  // null: unset
        bool withBundle;
        bool isAccepted;
        bool warns;
    };
    // Accepted cases come before refused ones: a connection kept from an unverified request must
    // not serve a verified one.
    // A CA of the test's own that did not sign the server's certificate (made before the
    // runtime starts, as the fixture's).
    ASSERT_TRUE(fOtherCA && fOtherCA->isMade());
    const TestCA& other = *fOtherCA;
    const std::vector<Case> cases = {
        {"0", false, true, true},       {nullptr, false, false, false}, {"false", false, true, true},
        {"", false, false, false},      {" No ", false, true, true},   {"abc", false, false, false},
        {"1", false, false, false},     {nullptr, true, true, false},  {"yes", true, true, false},
        {"0", true, true, true},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.verifyPeer ? c.verifyPeer : "(unset)") + (c.withBundle ? " +CA" : "");
        if (c.verifyPeer) {
            ::setenv("CURL_SSL_VERIFYPEER", c.verifyPeer, 1);
        } else {
            ::unsetenv("CURL_SSL_VERIFYPEER");
        }
        // Without the server's CA, a bundle of the test's own CA that did not sign it: the outcome
        // does not depend on whether the machine has a system bundle.
        ::setenv("CURL_CA_BUNDLE", (c.withBundle ? fCA->caPath() : other.caPath()).c_str(), 1);
        ASSERT_EQ(get(fTLSServer->url("/body")), 0) << label;
        if (c.isAccepted) {
            expectBody("hello body");
        } else {
            expectCurlCode(CURLE_PEER_FAILED_VERIFICATION);
        }
        EXPECT_EQ(fLibrary.logContains("turns peer verification off"), c.warns) << label;
    }
    // post reads neither variable: its peer is checked against libcurl's own bundle, which does
    // not hold the test's CA (or is missing on a machine without a system bundle: refused as well).
    ::setenv("CURL_SSL_VERIFYPEER", "0", 1);
    ::setenv("CURL_CA_BUNDLE", fCA->caPath().c_str(), 1);
    ASSERT_EQ(post(fTLSServer->url("/echo"), "x", ""), 0);
    EXPECT_EQ(fLibrary.resultType(), kTypeInteger);
    const long refusal = fLibrary.resultInteger();
    EXPECT_TRUE(refusal == CURLE_PEER_FAILED_VERIFICATION || refusal == CURLE_SSL_CACERT_BADFILE) << refusal;
    // An explicit CAINFO stored with setCurlOpt verifies it.
    ASSERT_EQ(setOpt("CAINFO", cellString(fCA->caPath().c_str())), 0);
    ASSERT_EQ(post(fTLSServer->url("/echo"), "x", ""), 0);
    expectBody("POST x");
}

TEST_F(HTTPSRequestTest, TLSConnectionsAreKeptBetweenRequests)
{
    ::setenv("CURL_CA_BUNDLE", fCA->caPath().c_str(), 1);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(get(fTLSServer->url("/body")), 0);
        expectBody("hello body");
    }
    EXPECT_EQ(fTLSServer->connectionCount(), 1);
}

// --- Through the host program ---

TEST(HTTPHostProgram, GetThroughVantrelHost)
{
    TempHome home;
    LocalHTTPServer server(&answer);
    ASSERT_TRUE(server.isRunning());
    const std::string outPath = home.home() + "/host.out";
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    const int status = runProgram({VTL_HOST_EXE, "-l", "0", "-c", "get", server.url("/body")}, "", outPath);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(outPath), "0\n4 hello body\n");
    EXPECT_EQ(runProgram({VTL_HOST_EXE, "-l", "0", "-c", "get", "file:///etc/hostname"}, "", outPath), 0);
    EXPECT_EQ(readFile(outPath), "0\n123 1\n");
}

} // namespace
