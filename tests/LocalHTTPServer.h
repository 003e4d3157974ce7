/*
 * Starts short-lived openssl commands to make key and certificate files, and answers HTTP requests
 * on a loopback port from a caller's handler. One thread accepts connections and gives each its
 * own thread, which reads a request, records it, calls the handler and writes the answer, then
 * waits for the next request on the same socket. The recorded requests, the open sockets, the
 * thread list and the stop flag are shared under one mutex. Certificates must be issued before a
 * TLS server is built, since its constructor loads them. Stopping first wakes the blocked threads,
 * then joins them, and only then frees what they use.
 */
#ifndef VTL_LOCAL_HTTP_SERVER_H
#define VTL_LOCAL_HTTP_SERVER_H

// A small HTTP/1.1 server on 127.0.0.1 for the tests and benchmarks of the HTTP client: plain or
// over TLS (OpenSSL), keep-alive, one thread per connection, answers from a handler. Also the
// test CA and the certificates it needs, made with the openssl command.

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Handed to the spawned program, so that it runs with this process's environment.
extern char** environ;

namespace VtlTest {

// Runs a program found on PATH (no shell) with standard input and output from and to files (empty:
// /dev/null); its exit status, -1 when it did not run or end normally.
inline int runProgram(const std::vector<std::string>& args, const std::string& inPath = "",
                      const std::string& outPath = "")
{
    // The argument vector needs writable char pointers, so the strings are copied first. The
    // copies are not resized after their addresses are taken, which keeps the pointers valid until
    // the spawn. The list must hold at least the program's name.
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    for (std::string& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself; there is then no child to wait for.
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    // A child killed by a signal has no exit status, so it counts as -1 like one that never
    // started.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Reads a whole file unchanged. One that cannot be opened gives "", the same as an empty file.
inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's content. The stream is flushed and closed on return, so a command started
// next reads the full text.
inline void spill(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A test CA in a folder, and server certificates it signs; all made by the openssl command.
class TestCA {
public:
    explicit TestCA(const std::string& folder) : fFolder(folder)
    {
        // The folder must exist already. The CA key is left unencrypted (-nodes), so that signing
        // in issue() asks for no passphrase.
        fIsMade = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKeyPath(), "-out", caPath(),
                           "-subj", "/CN=Vantrel Test CA", "-days", "30", "-addext",
                           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }
    bool isMade() const { return fIsMade; }
    std::string caPath() const { return fFolder + "/ca.pem"; }
    std::string caKeyPath() const { return fFolder + "/ca.key"; }

    // The paths are filled in even when a command failed, so check isMade before using them.
    struct Issued {
        std::string certPath;
        std::string keyPath;   // unencrypted PKCS#8 PEM
        bool isMade = false;
    };
    // A server certificate for the DNS names (and 127.0.0.1), valid for the days from now.
    Issued issue(const std::string& name, const std::vector<std::string>& dnsNames, int days)
    {
        // Each file is named after the certificate, so issuing the same name again in this folder
        // overwrites the earlier files.
        Issued issued;
        issued.certPath = fFolder + "/" + name + ".pem";
        issued.keyPath = fFolder + "/" + name + ".key";
        const std::string csrPath = fFolder + "/" + name + ".csr";
        const std::string extPath = fFolder + "/" + name + ".ext";
        std::string names = "subjectAltName=IP:127.0.0.1";
        for (const std::string& dns : dnsNames) {
            names += ",DNS:" + dns;
        }
        spill(extPath, names + "\nextendedKeyUsage=serverAuth\n");
        // First a key and a signing request, then the CA's signature over it; the second command
        // is skipped when the first fails. The names come from the extension file at signing, not
        // from the request.
        issued.isMade =
            openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", issued.keyPath, "-out", csrPath, "-subj",
                     "/CN=" + (dnsNames.empty() ? std::string("127.0.0.1") : dnsNames[0])}) &&
            openssl({"x509", "-req", "-in", csrPath, "-CA", caPath(), "-CAkey", caKeyPath(), "-CAcreateserial", "-out",
                     issued.certPath, "-days", std::to_string(days), "-extfile", extPath});
        return issued;
    }

private:
    static bool openssl(std::vector<std::string> args)
    {
        // The list is taken by value so that the program name can be put in front of it.
        args.insert(args.begin(), "openssl");
        return runProgram(args) == 0;
    }
    std::string fFolder;
    bool fIsMade = false;
};

class LocalHTTPServer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
        std::string body;
        int connection = 0;  // which accepted connection carried it, from 1
        std::string header(const std::string& lowerName) const
        {
            // The first match wins. An absent header and an empty one both give ""; headerCount()
            // tells them apart.
            for (const auto& [name, value] : headers) {
                if (name == lowerName) {
                    return value;
                }
            }
            return "";
        }
        size_t headerCount(const std::string& lowerName) const
        {
            return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                                     [&](const auto& h) { return h.first == lowerName; }));
        }
    };
    struct Response {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Instead of the body: this many bytes of a repeated pattern, sent in large pieces.
        uint64_t generatedBytes = 0;
        // Waits this long (or until the server stops) before answering.
        std::chrono::milliseconds delay{0};
    };
    // Runs on the connection's thread without the server's lock, so calls for different
    // connections may overlap and state the handler shares needs its own protection. It may call
    // requests(), which already includes the request being answered.
    typedef std::function<Response(const Request&)> Handler;

    // Plain HTTP when the certificate path is empty.
    explicit LocalHTTPServer(Handler handler, const std::string& certPath = "", const std::string& keyPath = "")
        : fHandler(std::move(handler))
    {
        // A client that has gone makes TLS writes (the closing alert too) fail, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        if (!certPath.empty()) {
            fContext = SSL_CTX_new(TLS_server_method());
            if (!fContext || SSL_CTX_use_certificate_chain_file(fContext, certPath.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(fContext, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
                // The port stays 0, so isRunning() is false; the destructor still frees the
                // context.
                return;
            }
        }
        fListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at 0, which lets the system pick a free one; getsockname then reads
        // back which it was. Servers can thus run side by side without agreeing on ports.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fListener < 0 || ::bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fListener, 64) != 0 || ::getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        fPort = ntohs(address.sin_port);
        // Started last, since the loop uses the listener set up above.
        fAcceptThread = std::thread([this] { acceptLoop(); });
    }
    ~LocalHTTPServer() { stop(); }
    LocalHTTPServer(const LocalHTTPServer&) = delete;
    LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

    bool isRunning() const { return fPort != 0; }
    int port() const { return fPort; }
    std::string url(const std::string& path) const
    {
        return std::string(fContext ? "https" : "http") + "://127.0.0.1:" + std::to_string(fPort) + path;
    }
    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(fMutex);
        return fRequests;
    }
    // Counts accepted connections, including those whose TLS handshake failed. Two requests over
    // one kept-alive connection count as 1.
    int connectionCount() const { return fConnectionCount.load(); }
    // Connection numbers are not reset; later requests go on from the earlier count.
    void clearRequests()
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fRequests.clear();
    }

    // Ends the server for good; a repeated call returns at once. It must not be called from the
    // handler, because it joins the thread the handler runs on.
    void stop()
    {
        {
            // The flag and the shutdowns share one lock with acceptLoop(), which checks the flag
            // before it registers a socket. A connection is therefore either in the set and shut
            // down here, or closed by the loop; none is left blocked in a read.
            std::lock_guard<std::mutex> lock(fMutex);
            if (fIsStopping) {
                return;
            }
            fIsStopping = true;
            for (int fd : fOpenSockets) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        // Wakes connection threads that are waiting out a response's delay.
        fStopped.notify_all();
        if (fListener >= 0) {
            ::shutdown(fListener, SHUT_RDWR);
        }
        // Once the accept thread has ended, no connection thread can be added, so the list taken
        // below is complete.
        if (fAcceptThread.joinable()) {
            fAcceptThread.join();
        }
        std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
        {
            // The threads are moved out and joined without the lock, because each needs it in
            // finish() before it can end; joining while holding it would deadlock.
            std::lock_guard<std::mutex> lock(fMutex);
            threads.swap(fConnectionThreads);
        }
        for (auto& thread : threads) {
            thread.first.join();
        }
        if (fListener >= 0) {
            ::close(fListener);
            fListener = -1;
        }
        // Freed after the joins, as the connection threads create their TLS sessions from it.
        if (fContext) {
            SSL_CTX_free(fContext);
            fContext = nullptr;
        }
    }

private:
    // One end of a connection: the socket, with TLS over it when the server has a context.
    struct Stream {
        int fd = -1;
        SSL* ssl = nullptr;
        long read(char* buffer, size_t size)
        {
            // End of stream and errors both become -1; callers close the connection in either
            // case.
            if (ssl) {
                const int count = SSL_read(ssl, buffer, static_cast<int>(size));
                return count > 0 ? count : -1;
            }
            const ssize_t count = ::recv(fd, buffer, size, 0);
            return count > 0 ? count : -1;
        }
        bool write(const char* data, size_t size)
        {
            // A send may take only part of the data, so the loop goes on from where it stopped.
            // TLS writes are capped at 1 MiB, which keeps the size within the int that SSL_write
            // takes.
            while (size > 0) {
                long count = ssl ? SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)))
                                 : ::send(fd, data, size, MSG_NOSIGNAL);
                if (count <= 0) {
                    return false;
                }
                data += count;
                size -= static_cast<size_t>(count);
            }
            return true;
        }
    };

    void acceptLoop()
    {
        while (true) {
            const int fd = ::accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> lock(fMutex);
            if (fd < 0 || fIsStopping) {
                if (fd >= 0) {
                    ::close(fd);
                }
                // An interrupted call, or a client that gave up before it was accepted, costs one
                // turn; other errors end the loop.
                if (fIsStopping || (errno != EINTR && errno != ECONNABORTED)) {
                    return;
                }
                continue;
            }
            fOpenSockets.insert(fd);
            const int connection = ++fConnectionCount;
            // Threads of closed connections are joined as new ones come (benchmarks make thousands).
            for (auto it = fConnectionThreads.begin(); it != fConnectionThreads.end();) {
                // The flag is set after serve() has returned, when the thread no longer needs the
                // lock held here. Joining a thread whose flag is not set could deadlock.
                if (it->second->load()) {
                    it->first.join();
                    it = fConnectionThreads.erase(it);
                } else {
                    ++it;
                }
            }
            // Shared by the list entry and the thread, so it stays valid when the vector moves its
            // entries.
            auto isDone = std::make_shared<std::atomic<bool>>(false);
            fConnectionThreads.emplace_back(std::thread([this, fd, connection, isDone] {
                                                serve(fd, connection);
                                                isDone->store(true);
                                            }),
                                            isDone);
        }
    }

    void serve(int fd, int connection)
    {
        // Head and body go out in separate writes; without this option a small body could be held
        // back until the client acknowledges the head.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Stream stream{fd, nullptr};
        if (fContext) {
            stream.ssl = SSL_new(fContext);
            if (stream.ssl) {
                SSL_set_fd(stream.ssl, fd);
            }
            // The handshake runs on the connection's own thread, so a slow client does not hold up
            // accepting others.
            if (!stream.ssl || SSL_accept(stream.ssl) != 1) {
                finish(stream);
                return;
            }
        }
        // Bytes received but not yet used. A read may bring more than one request, so what follows
        // the current one stays here for the next round.
        std::string pending;
        char buffer[65536];
        while (true) {
            size_t headEnd;
            while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
                const long count = stream.read(buffer, sizeof buffer);
                if (count <= 0) {
                    finish(stream);
                    return;
                }
                pending.append(buffer, static_cast<size_t>(count));
            }
            Request request = parseHead(pending.substr(0, headEnd));
            request.connection = connection;
            pending.erase(0, headEnd + 4);
            // Without a Content-Length header, atoll gets "" and gives 0, an empty body. With
            // "Content-Length: 5" and "helloGET /" pending, the body is "hello" and "GET /" stays
            // as the start of the next request.
            const size_t bodyLength = static_cast<size_t>(std::atoll(request.header("content-length").c_str()));
            while (pending.size() < bodyLength) {
                const long count = stream.read(buffer, sizeof buffer);
                if (count <= 0) {
                    finish(stream);
                    return;
                }
                pending.append(buffer, static_cast<size_t>(count));
            }
            request.body = pending.substr(0, bodyLength);
            pending.erase(0, bodyLength);
            {
                // Recorded before the answer is sent, so a client that has its answer will find
                // the request in requests().
                std::lock_guard<std::mutex> lock(fMutex);
                fRequests.push_back(request);
            }
            const Response response = fHandler(request);
            if (response.delay.count() > 0) {
                std::unique_lock<std::mutex> lock(fMutex);
                // True only when the server is stopping; after the full delay it is false and the
                // answer is sent.
                if (fStopped.wait_for(lock, response.delay, [this] { return fIsStopping; })) {
                    // finish() takes the same mutex, which is not recursive, so it has to be
                    // released first.
                    lock.unlock();
                    finish(stream);
                    return;
                }
            }
            if (!send(stream, request, response) || request.header("connection") == "close") {
                finish(stream);
                return;
            }
        }
    }

    static Request parseHead(const std::string& head)
    {
        Request request;
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        std::istringstream requestLine(line);
        // Splitting at white space gives the method and target; the HTTP version is left unread.
        requestLine >> request.method >> request.target;
        while (std::getline(lines, line)) {
            // getline cuts at the line feed and leaves the carriage return. The last line has
            // none, as the head was cut before the blank line.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string name = line.substr(0, colon);
            // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative
            // values, which would be undefined.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            // A value of blanks alone finds nothing, and erasing up to npos leaves it empty.
            value.erase(0, value.find_first_not_of(" \t"));
            request.headers.emplace_back(name, value);
        }
        return request;
    }

    static bool send(Stream& stream, const Request& request, const Response& response)
    {
        // A non-zero generated size takes precedence over the body text.
        const uint64_t length = response.generatedBytes ? response.generatedBytes : response.body.size();
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers) {
            head += name + ": " + value + "\r\n";
        }
        // Added to each answer, so a handler should not set this header itself. On a kept-alive
        // connection it tells the client where the body ends.
        head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
        if (!stream.write(head.data(), head.size())) {
            return false;
        }
        // The head still gives the length a GET would have, but body bytes here would be taken for
        // the start of the next answer.
        if (request.method == "HEAD") {
            return true;
        }
        if (!response.generatedBytes) {
            return stream.write(response.body.data(), response.body.size());
        }
        // One block shared by all connections, so a large answer needs no memory of its own size.
        // 2,500,000 bytes go out as 1,048,576 twice and then 402,848.
        static const std::string piece(1 << 20, 'v');
        for (uint64_t sent = 0; sent < length;) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(piece.size(), length - sent));
            if (!stream.write(piece.data(), count)) {
                return false;
            }
            sent += count;
        }
        return true;
    }

    static const char* reason(int status)
    {
        switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        default: return "Status";
        }
    }

    // Ends a connection, with or without a TLS session; serve() calls it once on each way out.
    void finish(Stream& stream)
    {
        if (stream.ssl) {
            SSL_shutdown(stream.ssl);
            SSL_free(stream.ssl);
        }
        // Removing the descriptor and closing it under one lock keeps stop() from shutting down a
        // number the system has already reused. The TLS closing above stays outside the lock, as
        // it may write to the network.
        std::lock_guard<std::mutex> lock(fMutex);
        fOpenSockets.erase(stream.fd);
        ::close(stream.fd);
    }

    Handler fHandler;
    SSL_CTX* fContext = nullptr;
    int fListener = -1;
    int fPort = 0;
    std::thread fAcceptThread;
    // Guards the stop flag, the open sockets, the thread list and the recorded requests; mutable
    // so that requests() can be const.
    mutable std::mutex fMutex;
    std::condition_variable fStopped;
    bool fIsStopping = false;
    std::set<int> fOpenSockets;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> fConnectionThreads;
    std::vector<Request> fRequests;
    std::atomic<int> fConnectionCount{0};
};

} // namespace VtlTest

#endif
