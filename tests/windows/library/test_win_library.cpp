// The Windows library loaded as a scripting host loads it (LoadLibrary, GetProcAddress), a round
// trip through its runtime (start, an evaluation, the published process id, stop), and a host
// process that ends while the runtime runs.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ESSDK/VtlHostInterface.h"

namespace {

// The library lies beside this program.
constexpr const char* kLibraryName = "VantrelESDLL_x64R.dll";

// The entry points, as the Linux library's version script names them (given by the build).
std::vector<std::string> exportedNames()
{
    std::vector<std::string> names;
    std::stringstream list(VTL_LIBRARY_EXPORTS);
    for (std::string name; std::getline(list, name, ',');) {
        names.push_back(name);
    }
    return names;
}

TaggedData cellString(const char* text)
{
    TaggedData cell{};
    cell.data.string = const_cast<char*>(text);
    cell.type = kTypeString;
    return cell;
}

long hostEval(SoHServer, char*, TaggedData*)
{
    return 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Windows Sockets for the test's own client, as long as the object lives.
struct SocketsStarted {
    SocketsStarted()
    {
        WSADATA data;
        fIsStarted = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~SocketsStarted()
    {
        if (fIsStarted) {
            ::WSACleanup();
        }
    }
    bool fIsStarted = false;
};

// A port of 127.0.0.1 that nobody listens on now.
int freeLoopbackPort()
{
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    int port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::closesocket(probe);
    return port;
}

// One request to the local endpoint over TLS, the endpoint's certificate verified for localhost;
// the reply's bytes up to the endpoint's closing (empty when no connection was made).
std::string postOverTLS(int port, const std::string& certificatePath, const std::string& request)
{
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    // A client never waits for ever: a test that goes wrong ends.
    const DWORD timeout = 30000;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    std::string reply;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context, certificatePath.c_str(), nullptr);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, static_cast<int>(socket));
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
            char buffer[4096];
            int count = 0;
            while ((count = SSL_read(ssl, buffer, sizeof(buffer))) > 0) {
                reply.append(buffer, static_cast<size_t>(count));
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    ::closesocket(socket);
    return reply;
}

class WinLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runtime's folders (application data, profile) in a folder of this test's own.
        char temp[MAX_PATH + 1] = {};
        ASSERT_GT(::GetTempPathA(sizeof(temp), temp), 0u);
        fHome = std::string(temp) + "vtl-library-" + std::to_string(::GetCurrentProcessId());
        std::filesystem::remove_all(fHome);
        // A profile as Windows makes it: its documents and desktop folders are there.
        for (const char* folder : {"\\AppData", "\\Documents", "\\Desktop"}) {
            ASSERT_TRUE(std::filesystem::create_directories(fHome + folder));
        }
        ASSERT_EQ(::_putenv_s("APPDATA", (fHome + "\\AppData").c_str()), 0);
        ASSERT_EQ(::_putenv_s("USERPROFILE", fHome.c_str()), 0);
        fModule = ::LoadLibraryA(kLibraryName);
        ASSERT_NE(fModule, nullptr) << "LoadLibrary failed: error " << ::GetLastError();
        fFree = reinterpret_cast<void (*)(void*)>(symbol("ESFreeMem"));
        ASSERT_NE(fFree, nullptr);
        fInterface.eval = &hostEval;
    }
    void TearDown() override
    {
        if (fModule) {
            call("vtlShutdown");
        }
        std::error_code ignored;
        std::filesystem::remove_all(fHome, ignored);
    }

    void* symbol(const char* name) const { return reinterpret_cast<void*>(::GetProcAddress(fModule, name)); }

    // Calls a script-callable function; the result's text, if any, is copied and freed.
    long call(const char* name, std::initializer_list<TaggedData> args = {})
    {
        std::vector<TaggedData> argv(args);
        fResult = TaggedData{};
        fResult.type = -1;
        auto function = reinterpret_cast<ESCallableFtn>(symbol(name));
        const long code = function(argv.data(), static_cast<long>(argv.size()), &fResult);
        fText.clear();
        if (fResult.type == kTypeString && fResult.data.string) {
            fText = fResult.data.string;
            fFree(fResult.data.string);
            fResult.data.string = nullptr;
        }
        return code;
    }

    // The runtime's log lines queued for the host, for the message of a failed check.
    std::string drainLog()
    {
        std::string lines;
        while (call("vtlGetLogMessageQueueSize") == 0 && fResult.type == kTypeUInteger && fResult.data.intval > 0) {
            if (call("vtlGetLogMessage") != 0) {
                break;
            }
            lines += fText + "\n";
            call("vtlAdvanceLogMessageQueue");
        }
        return lines;
    }

    std::string fHome;
    HMODULE fModule = nullptr;
    void (*fFree)(void*) = nullptr;
    SoServerInterface fInterface{};
    int fServer = 0;
    TaggedData fResult{};
    std::string fText;
};

TEST_F(WinLibraryTest, ExportsEveryEntryPointOfTheLinuxLibrary)
{
    const std::vector<std::string> names = exportedNames();
    ASSERT_GE(names.size(), 6u);
    for (const std::string& name : names) {
        EXPECT_NE(symbol(name.c_str()), nullptr) << name;
    }
    auto initialize = reinterpret_cast<const char* (*)()>(symbol("ESInitialize"));
    const std::string functionList = initialize();
    EXPECT_NE(functionList.find("evalVQL_ss"), std::string::npos) << functionList;
    EXPECT_EQ(initialize(), functionList);
    EXPECT_EQ(reinterpret_cast<long (*)()>(symbol("ESGetVersion"))(), 35);
}

TEST_F(WinLibraryTest, StartsEvaluatesAndStops)
{
    auto clientInterface = reinterpret_cast<int (*)(SoCClient_e, SoServerInterface*, SoHServer)>(symbol("ESClientInterface"));
    ASSERT_EQ(clientInterface(kSoCClient_init, &fInterface, reinterpret_cast<SoHServer>(&fServer)), 0);
    ASSERT_EQ(call("vtlInit", {cellString("win.smoke")}), 0) << drainLog();
    ASSERT_EQ(call("evalVQL", {cellString("1 + 2 * 3")}), 0) << drainLog();
    EXPECT_EQ(fText, "7");
    ASSERT_EQ(call("evalVQL", {cellString("x = 5"), cellString("a")}), 0);
    ASSERT_EQ(call("evalVQL", {cellString("x * 2"), cellString("a")}), 0);
    EXPECT_EQ(fText, "10");
    const std::string pidFile = fHome + "\\AppData\\net.vantrel\\SessionData\\win.smoke.pid";
    EXPECT_TRUE(std::filesystem::exists(pidFile)) << drainLog();
    // The coordinator's pipe stands in the pipe folder as its proxy file while the runtime runs.
    const std::string proxyFile = fHome + "\\AppData\\net.vantrel\\NamedPipes\\win.smoke";
    EXPECT_TRUE(std::filesystem::exists(proxyFile));
    EXPECT_EQ(call("vtlShutdown"), 0);
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    EXPECT_EQ(clientInterface(kSoCClient_term, nullptr, nullptr), 0);
}

// The Windows pipe wait setting is read from the configuration and shown by sysInfo (the other
// platforms have neither).
TEST_F(WinLibraryTest, ShowsThePipeWaitSettingInItsSystemInformation)
{
    const std::string folder = fHome + "\\AppData\\net.vantrel\\SysConfig\\";
    std::filesystem::create_directories(folder);
    auto clientInterface = reinterpret_cast<int (*)(SoCClient_e, SoServerInterface*, SoHServer)>(symbol("ESClientInterface"));
    ASSERT_EQ(clientInterface(kSoCClient_init, &fInterface, reinterpret_cast<SoHServer>(&fServer)), 0);
    std::ofstream(folder + "config.ini") << "[config]\ninterCoordinatorPipeWaitTimeMicroseconds=1234567\n";
    ASSERT_EQ(call("vtlInit", {cellString("win.pipewait")}), 0) << drainLog();
    ASSERT_EQ(call("evalVQL", {cellString("sysInfo().interCoordinatorPipeWaitTimeMicroseconds")}), 0) << drainLog();
    EXPECT_EQ(fText, "1234567");
    EXPECT_EQ(call("vtlShutdown"), 0);
    EXPECT_EQ(clientInterface(kSoCClient_term, nullptr, nullptr), 0);
}

// A host that ends without stopping the runtime: the system ends the runtime thread first (perhaps
// holding the sleep mutex), and the library's exit handlers must not wait for it.
TEST_F(WinLibraryTest, AHostProcessThatEndsWithTheRuntimeRunningEnds)
{
    for (const char* way : {"exit", "return"}) {
        std::string commandLine = std::string("vtl_win_library_host.exe ") + way;
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                     &startup, &process))
            << ::GetLastError();
        const DWORD waited = ::WaitForSingleObject(process.hProcess, 60000);
        DWORD exitCode = 0;
        ::GetExitCodeProcess(process.hProcess, &exitCode);
        if (waited != WAIT_OBJECT_0) {
            ::TerminateProcess(process.hProcess, 99);
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        EXPECT_EQ(waited, WAIT_OBJECT_0) << way << ": the host process did not end";
        EXPECT_EQ(exitCode, 0u) << way;
    }
}

// The local VQL endpoint opened from the configuration: a request over TLS from this process is
// answered by the runtime thread, which wakes for the endpoint's sockets.
TEST_F(WinLibraryTest, ServesTheLocalEndpointFromItsConfiguration)
{
    SocketsStarted sockets;
    ASSERT_TRUE(sockets.fIsStarted);
    const int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string folder = fHome + "\\AppData\\net.vantrel\\SysConfig\\";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "config.ini") << "[config]\nlocalVQLPort=" << port << "\n";
    auto clientInterface = reinterpret_cast<int (*)(SoCClient_e, SoServerInterface*, SoHServer)>(symbol("ESClientInterface"));
    ASSERT_EQ(clientInterface(kSoCClient_init, &fInterface, reinterpret_cast<SoHServer>(&fServer)), 0);
    ASSERT_EQ(call("vtlInit", {cellString("win.endpoint")}), 0) << drainLog();
    // The endpoint has made its token and certificate once the runtime is up.
    ASSERT_EQ(call("evalVQL", {cellString("1")}), 0) << drainLog();
    const std::string token = trim(readFile(folder + "localVQLToken.txt"));
    ASSERT_EQ(token.size(), 64u) << drainLog();
    const std::string request = "POST /Scope1 HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 5\r\n\r\n1 + 2";
    EXPECT_EQ(postOverTLS(port, folder + "localVQLCertificate.pem", request),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n3")
        << drainLog();
    // The scope of the path keeps its variables between requests.
    const std::string second = "POST /scope1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 6\r\n\r\nx = 41";
    postOverTLS(port, folder + "localVQLCertificate.pem", second);
    const std::string third = "POST /SCOPE1 HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 5\r\n\r\nx + 1";
    EXPECT_EQ(postOverTLS(port, folder + "localVQLCertificate.pem", third),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n42");
    EXPECT_EQ(call("vtlShutdown"), 0);
}

// The runtime's own self-tests, run by the library at its start, with the stand-alone program
// beside the library as the reflector that the cross-process tests talk to.
TEST_F(WinLibraryTest, PassesItsSelfTestsWithTheStandAloneProgramAsReflector)
{
    char modulePath[MAX_PATH] = {};
    ASSERT_GT(::GetModuleFileNameA(nullptr, modulePath, MAX_PATH), 0u);
    // Quoted configuration items decode backslashes: the path is written with slashes.
    std::string program = (std::filesystem::path(modulePath).parent_path() / "Vantrel.exe").string();
    ASSERT_TRUE(std::filesystem::exists(program)) << program;
    std::replace(program.begin(), program.end(), '\\', '/');
    const std::string folder = fHome + "\\AppData\\net.vantrel\\SysConfig\\";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "config.ini") << "[config]\nrunTests=1\nlogLevel=3\n"
                                         << "interCoordinatorTestTimeMicroseconds=30000000\n"
                                         << "maxWaitPipeReappearMicroseconds=30000000\n"
                                         << "testTimeoutMicroseconds=30000000\n"
                                         << "[config.net.vantrel.coordinator.reflector]\nappPath=\"" << program
                                         << "\",\"-n\",\"net.vantrel.coordinator.reflector\",\"-t\",\"n\"\n";
    auto clientInterface = reinterpret_cast<int (*)(SoCClient_e, SoServerInterface*, SoHServer)>(symbol("ESClientInterface"));
    ASSERT_EQ(clientInterface(kSoCClient_init, &fInterface, reinterpret_cast<SoHServer>(&fServer)), 0);
    // The suite runs before the runtime reports that it has started, which may take longer than
    // the start waits for: its summary is waited for in the log.
    // As the main coordinator of its home: only the main coordinator launches the reflector.
    call("vtlInit", {cellString("net.vantrel.coordinator.main")});
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (log.find("self-tests: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        log += drainLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const size_t start = log.rfind("self-tests: ");
    ASSERT_NE(start, std::string::npos) << log;
    const std::string summary = log.substr(start, log.find('\n', start) - start);
    EXPECT_EQ(summary.find("failed: "), std::string::npos) << log;
    EXPECT_NE(summary.find(" 0 failed"), std::string::npos) << summary;
    EXPECT_EQ(call("vtlShutdown"), 0);
}

} // namespace
