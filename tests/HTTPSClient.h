#ifndef VTL_HTTPS_CLIENT_H
#define VTL_HTTPS_CLIENT_H

// Clients of the local VQL endpoint for its tests and benchmark: a TLS (or plain) client over
// OpenSSL on a thread of its own, and programs (curl, openssl s_client) started without waiting.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace VtlTest {

// A port of 127.0.0.1 that nobody listens on now.
inline int freeLoopbackPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(probe);
    return port;
}

inline int connectLoopback(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(socket);
        return -1;
    }
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A client never waits for ever: a test that goes wrong ends.
    timeval timeout{30, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    return socket;
}

// What one client does, and what it saw.
struct ClientRun {
    // Sent in order; before piece i (i > 0) the client waits until mayGoOn(i) says so.
    std::vector<std::string> pieces;
    std::function<bool(size_t)> mayGoOn;
    bool isTLS = true;
    // Answers the endpoint's TLS closing; false: keeps the connection open without a word until
    // the endpoint closes it.
    bool isClosingAnswered = true;

    std::string reply;
    bool isHandshakeDone = false;
    bool isClosedByServer = false;
};

// Runs the client against 127.0.0.1:port (blocking; call it on a thread of its own).
inline void runClient(int port, ClientRun& run)
{
    const int socket = connectLoopback(port);
    if (socket < 0) {
        return;
    }
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    if (run.isTLS) {
        context = SSL_CTX_new(TLS_client_method());
        ssl = SSL_new(context);
        SSL_set_fd(ssl, socket);
        SSL_set_tlsext_host_name(ssl, "localhost");
        run.isHandshakeDone = SSL_connect(ssl) == 1;
    }
    auto send = [&](const std::string& bytes) {
        if (run.isTLS) {
            return run.isHandshakeDone && SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
        }
        return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    bool isSent = true;
    for (size_t i = 0; i < run.pieces.size() && isSent; ++i) {
        while (i > 0 && run.mayGoOn && !run.mayGoOn(i)) {
            std::this_thread::yield();
        }
        isSent = send(run.pieces[i]);
    }
    char buffer[4096];
    while (run.isTLS && run.isHandshakeDone) {
        const int count = SSL_read(ssl, buffer, sizeof(buffer));
        if (count <= 0) {
            if (SSL_get_error(ssl, count) == SSL_ERROR_ZERO_RETURN && run.isClosingAnswered) {
                SSL_shutdown(ssl);
            }
            break;
        }
        run.reply.append(buffer, static_cast<size_t>(count));
    }
    // Whatever is left: read the raw socket to its end (the endpoint closed it) or time-out.
    while (true) {
        const ssize_t count = ::recv(socket, buffer, sizeof(buffer), 0);
        if (count == 0) {
            run.isClosedByServer = true;
            break;
        }
        if (count < 0) {
            run.isClosedByServer = errno == ECONNRESET;
            break;
        }
        if (!run.isTLS) {
            run.reply.append(buffer, static_cast<size_t>(count));
        }
    }
    if (ssl) {
        SSL_free(ssl);
    }
    if (context) {
        SSL_CTX_free(context);
    }
    ::close(socket);
}

// A program started with its standard input and output from and to files; ended (and reaped)
// with the object.
class Spawned {
public:
    Spawned(const std::vector<std::string>& args, const std::string& inPath, const std::string& outPath)
    {
        std::vector<std::string> copies(args);
        std::vector<char*> argv;
        for (std::string& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.empty() ? "/dev/null" : inPath.c_str(),
                                         O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&fPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            fPid = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Spawned()
    {
        if (fPid > 0 && !hasEnded()) {
            ::kill(fPid, SIGKILL);
            ::waitpid(fPid, &fStatus, 0);
        }
    }
    bool isStarted() const { return fPid > 0; }
    // Reaps the program when it has ended.
    bool hasEnded()
    {
        if (fPid <= 0 || fIsEnded) {
            return true;
        }
        // A process that ignores SIGCHLD (the coordinator's does) has its children reaped for it.
        const pid_t reaped = ::waitpid(fPid, &fStatus, WNOHANG);
        if (reaped == fPid || (reaped < 0 && errno == ECHILD)) {
            fIsEnded = true;
        }
        return fIsEnded;
    }
    // -1 when it is unknown (not ended, ended by a signal, or reaped by the system).
    int exitStatus() const { return fIsEnded && WIFEXITED(fStatus) ? WEXITSTATUS(fStatus) : -1; }
    pid_t pid() const { return fPid; }

private:
    pid_t fPid = 0;
    int fStatus = 0;
    bool fIsEnded = false;
};

} // namespace VtlTest

#endif
