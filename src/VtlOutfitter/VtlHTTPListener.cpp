/*
 * Serves local VQL requests over TLS on the loop-back addresses, with no thread of its own: the
 * program's event loop drives it through an installed ILocalEndpoint. init opens the sockets, gets
 * a certificate and an access token, then builds the TLS context, and undoes its work through
 * finalize when a step fails. Each serverLoop pass accepts connections, visits the active requests
 * within a time budget and drops the closed ones; getWaitHandles then reports what the loop may
 * sleep on and until when. The state is static and no lock is taken here, so these calls must not
 * overlap. closeAll drops the requests before it releases the context and the sockets.
 */
#include "VtlOutfitter/VtlHTTPListener.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlLocalEndpoint.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlOutfitter/VtlHTTPCertificates.h"
#include "VtlOutfitter/VtlHTTPServer.h"
#include "VtlOutfitter/VtlOpenSSLOwners.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

// Last: the macros of <windows.h> that Windows Sockets brings must not reach the headers above.
#include "VtlOutfitter/VtlSockets.h"

namespace Vtl {

int HTTPListener::fServerPort = 0;
// In the socket fields 0 stands for "no socket", which is why the code tests for > 0 before it
// uses or closes one.
int HTTPListener::fAttemptServerSocket = 0;
int HTTPListener::fServerSocket = 0;
int HTTPListener::fServerSocket6 = 0;
// True between Sockets::startup and Sockets::cleanup, so that the two calls stay paired however
// often the sockets are opened and closed.
bool HTTPListener::fIsSocketsStarted = false;
sockaddr_in HTTPListener::fServerAddress{};
// Each accept overwrites this address, so acceptPending turns it into text for the request before
// the next one.
sockaddr_storage HTTPListener::fClientAddress{};
SSL_CTX* HTTPListener::fCtx = nullptr;
EVP_PKEY* HTTPListener::fPkey = nullptr;
// Holds one reference to each certificate parsed, apart from those the TLS context holds; finalize
// gives them back.
std::vector<X509*> HTTPListener::fCertList;
// Oldest connection first: acceptPending appends and the removals keep the order.
// makeRoomForNewConnection relies on this to find the oldest.
std::vector<HTTPRequestPtr> HTTPListener::fActiveRequests;
NamedScopes HTTPListener::fEnginesByName(Limit::MAX_LOCAL_VQL_SCOPES);
std::array<unsigned char, 1025> HTTPListener::fBuffer{};
std::string HTTPListener::fAccessToken;
// Starts as true, so that only an explicit setting read by provisionAccessToken lets connections
// count as authorized from the start.
bool HTTPListener::fIsTokenRequired = true;
// One interval for each kind of warning, indexed by the numeric value of ConnectionWarning.
std::array<HTTPListener::WarningInterval, static_cast<size_t>(HTTPListener::ConnectionWarning::COUNT)>
    HTTPListener::fWarningIntervals{};

namespace {

// The endpoint's share of one pass of the event loop.
constexpr std::chrono::microseconds kServeBudget(100);
// Connections accepted in one turn.
constexpr int kMaxAcceptsPerTurn = 16;

std::string addressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        return Utils::stringWithFormat("%s:%u", text, ntohs(in->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        // The brackets keep the port apart from the colons of the address, as in "[::1]:50000".
        return Utils::stringWithFormat("[%s]:%u", text, ntohs(in6->sin6_port));
    }
    return "an unknown address";
}

std::string setting(const char* key, const std::string& defaultValue)
{
    return InternalCoordinator::getEntryFromConfigStack("config", key, defaultValue);
}

// The endpoint as the event loop sees it.
class LocalEndpoint : public ILocalEndpoint {
public:
    bool open(int port) override { return HTTPListener::init(port); }
    void serve() override { HTTPListener::serverLoop(); }
    bool getWaitHandles(std::vector<WaitHandle>& handles, Task::TimePoint& wakeUpTime) override
    {
        return HTTPListener::getWaitHandles(handles, wakeUpTime);
    }
    void close() override { HTTPListener::closeAll(); }
};


} // namespace

// The library's latest error text (the queue is emptied).
std::string HTTPListener::sslErrorText()
{
    // ERR_get_error takes the earliest entry of this thread's queue. The rest is discarded, so
    // that it cannot be taken for the cause of a later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    // An empty queue means that the TLS library recorded nothing, so the text comes from errno.
    // Call this right after the failure, before another call changes errno.
    if (code == 0) {
        return std::strerror(errno);
    }
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

void HTTPListener::installLocalEndpoint()
{
    // The static object lives until the program ends, so the pointer handed over stays valid; a
    // repeated call installs the same object again.
    static LocalEndpoint endpoint;
    ILocalEndpoint::install(&endpoint);
}

std::string HTTPListener::getTokenFilePath()
{
    return Dirs::pathInFolder(InternalCoordinator::getSysConfigFolderPath(), TOKEN_FILE_NAME);
}

bool HTTPListener::isLoopbackAddress(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
            return true;
        }
        // An IPv4 peer may appear on an IPv6 socket as ::ffff:127.0.0.1. Bytes 12 to 15 then hold
        // the IPv4 address, so byte 12 is its first number.
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

bool HTTPListener::provisionAccessToken()
{
    // A break below leaves the VTL_TRY block, not the function, so retVal must be set before it.
    bool retVal = false;
    VTL_TRY
        const std::string required = Utils::toLowerCase(Utils::trim(setting(REQUIRE_TOKEN_KEY, "1")));
        // Only these three values, after trimming and lower-casing, turn the token off: " No "
        // does, while an empty or misspelt value keeps it required.
        fIsTokenRequired = required != "0" && required != "false" && required != "no";
        if (!fIsTokenRequired) {
            fAccessToken.clear();
            LOG_WARNING(Utils::stringWithFormat("the local VQL endpoint runs requests without an access token (%s=0): "
                                                "any local user can run scripts as this user",
                                                REQUIRE_TOKEN_KEY));
            retVal = true;
            break;
        }
        const std::string filePath = getTokenFilePath();
        // An empty path means there is no folder to keep the token in. Returning false makes init
        // fail, so the endpoint does not run without a token that clients could read.
        if (filePath.empty()) {
            LOG_ERROR("no private configuration folder for the access token: the endpoint is not opened");
            break;
        }
        if (Dirs::exists(filePath)) {
            // Only a private file of this user is trusted to hold the token.
            std::string token;
            std::string problem;
            const bool isPrivate = Dirs::readWholeFile(filePath, token, problem, FileTrust::PRIVATE);
            token = Utils::trim(token);
            // The trim above removes the newline written with the token. A token made below has 64
            // characters; an empty file or one cut to under 32 is replaced instead of being used.
            if (isPrivate && token.size() >= 32) {
                fAccessToken = token;
                retVal = true;
                break;
            }
            LOG_WARNING(Utils::stringWithFormat("%s is not a private token file of this user: a new token replaces it",
                                                filePath.c_str()));
        }
        unsigned char bytes[32] = {};
        // There is no weaker source to fall back on: when the random generator fails, no token is
        // made.
        SANITY_CHECK(RAND_bytes(bytes, sizeof(bytes)) == 1);
        static const char digits[] = "0123456789abcdef";
        std::string token;
        for (unsigned char byte : bytes) {
            // Two digits for each byte, high half first: 0xA7 becomes "a7", and 32 bytes become 64
            // characters.
            token += digits[byte >> 4];
            token += digits[byte & 0x0F];
        }
        // The file is replaced before fAccessToken changes, so the endpoint does not start to
        // demand a token that clients cannot find in the file.
        SANITY_CHECK(HTTPCertificates::replaceFile(filePath, token + "\n"));
        fAccessToken = token;
        LOG_NOTE(Utils::stringWithFormat("made the access token of the local VQL endpoint in %s", filePath.c_str()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

void HTTPListener::closeListeningSockets()
{
    // fAttemptServerSocket is the IPv4 listening socket, or one that never came to listen.
    if (fAttemptServerSocket > 0 && fAttemptServerSocket != fServerSocket) {
        Sockets::closeSocket(fAttemptServerSocket);
    }
    // The test above left out the attempt socket when it is also fServerSocket, so no descriptor
    // is closed twice. A second close could hit an unrelated descriptor that has since got the
    // same number.
    for (int socket : {fServerSocket, fServerSocket6}) {
        if (socket > 0) {
            Sockets::closeSocket(socket);
        }
    }
    // With the fields at 0 a repeated call does nothing. That happens when openListeningSockets
    // fails: it closes the sockets itself, and init then comes here again through finalize.
    fServerSocket = 0;
    fServerSocket6 = 0;
    fAttemptServerSocket = 0;
    // The socket layer is shut down last, because the closes above still need it.
    if (fIsSocketsStarted) {
        Sockets::cleanup();
        fIsSocketsStarted = false;
    }
}

bool HTTPListener::openListeningSockets(int port)
{
    bool retVal = false;
    VTL_TRY
        if (!fIsSocketsStarted) {
            SANITY_CHECK(Sockets::startup());
            fIsSocketsStarted = true;
        }
        // The socket is kept in fAttemptServerSocket from the start, so closeListeningSockets can
        // release it whichever of the next steps fails.
        fAttemptServerSocket = Sockets::openStream(AF_INET);
        SANITY_CHECK(fAttemptServerSocket > 0);
        if (!Sockets::setAddressOwnership(fAttemptServerSocket)) {
            LOG_ERROR(Utils::stringWithFormat("Error code: %d. Error message: %s", errno,
                                              Sockets::lastErrorText().c_str()));
            break;
        }
        // The loop-back interface only: any process that reaches the port runs scripts as this user.
        fServerAddress.sin_family = AF_INET;
        fServerAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fServerAddress.sin_port = htons(static_cast<uint16_t>(port));
        const int bindResult =
            ::bind(fAttemptServerSocket, reinterpret_cast<const sockaddr*>(&fServerAddress), sizeof(fServerAddress));
        // Logged ahead of the check because this message names the port, which is what tells a
        // user that the port is taken.
        if (bindResult < 0) {
            LOG_ERROR(Utils::stringWithFormat("cannot bind 127.0.0.1:%d: %s", port, Sockets::lastErrorText().c_str()));
        }
        SANITY_CHECK(bindResult >= 0);
        SANITY_CHECK_AS("flags != -1", Sockets::setNonBlocking(fAttemptServerSocket));
        SANITY_CHECK(Sockets::watchListening(fAttemptServerSocket));
        const int backlog = static_cast<int>(Limits::get(Limit::MAX_LOCAL_VQL_CONNECTIONS));
        const int listenResult = ::listen(fAttemptServerSocket, backlog);
        SANITY_CHECK(listenResult >= 0);
        // Only a socket that listens becomes fServerSocket; serverLoop takes a value other than 0
        // as a sign that there is something to serve.
        fServerSocket = fAttemptServerSocket;
        // ::1 as well when the system has IPv6; without it, 127.0.0.1 serves alone.
        const int socket6 = Sockets::openStream(AF_INET6);
        if (socket6 > 0) {
            sockaddr_in6 address6 = {};
            address6.sin6_family = AF_INET6;
            address6.sin6_addr = in6addr_loopback;
            address6.sin6_port = htons(static_cast<uint16_t>(port));
            // The chain stops at the first step that fails, and its order matters: IPV6_V6ONLY has
            // to be set before bind, and the socket is non-blocking before it listens, so an
            // accept cannot stall the event loop.
            if (Sockets::setOption(socket6, IPPROTO_IPV6, IPV6_V6ONLY, 1) && Sockets::setAddressOwnership(socket6) &&
                ::bind(socket6, reinterpret_cast<const sockaddr*>(&address6), sizeof(address6)) == 0 &&
                Sockets::setNonBlocking(socket6) && Sockets::watchListening(socket6) &&
                ::listen(socket6, backlog) == 0) {
                fServerSocket6 = socket6;
            } else {
                // The error text is read before the close, which could replace it. A failure here
                // does not fail the method: fServerSocket6 stays 0 and the later loops skip it.
                LOG_NOTE(Utils::stringWithFormat("not listening on [::1]:%d: %s", port,
                                                 Sockets::lastErrorText().c_str()));
                Sockets::closeSocket(socket6);
            }
        }
        retVal = true;
    VTL_CATCH
    if (!retVal) {
        closeListeningSockets();
    }
    return retVal;
}

bool HTTPListener::init(int port)
{
    bool retVal = false;
    VTL_TRY
        std::memset(&fServerAddress, 0, sizeof(fServerAddress));
        // Makes init repeatable: the context, key, certificates and sockets of an earlier call are
        // released before new ones are made.
        finalize();
        fServerPort = port;
        // A port of 0 or less opens no sockets but still prepares the certificate, token and
        // context. Opening the sockets first lets a taken port end init before a certificate is
        // fetched or made.
        if (port > 0 && !openListeningSockets(port)) {
            break;
        }
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // Without a certificate service the endpoint serves localhost with a certificate of its own.
        if (Utils::trim(HTTPCertificates::getCertificateServiceURL()).empty()) {
            if (!HTTPCertificates::provisionOwnCertificate()) {
                break;
            }
        } else {
            // The result is not tested here: when this leaves no certificate or key, the private
            // key check below fails and ends init.
            HTTPCertificates::provisionCertificates();
        }
        SANITY_CHECK(provisionAccessToken());
        fCtx = SSL_CTX_new(TLS_server_method());
        if (!fCtx) {
            LOG_ERROR("Failed to get SSL ctx");
            break;
        }
        // Clients that offer nothing newer than TLS 1.1 fail in the handshake.
        SSL_CTX_set_min_proto_version(fCtx, TLS1_2_VERSION);
        // The sockets do not block, so a write may take only part of the data and be repeated
        // later. The second mode allows the repeat from another address, as when the buffer has
        // moved in memory; without it OpenSSL rejects such a retry.
        SSL_CTX_set_mode(fCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        loadCertificate();
        // This is the test that decides on the certificate, since the result of loadCertificate is
        // not used: it fails for a missing certificate, a missing key and a pair that does not
        // match.
        if (SSL_CTX_check_private_key(fCtx) != 1) {
            LOG_ERROR(Utils::stringWithFormat("Private key does not match the certificate: %s", sslErrorText().c_str()));
            break;
        }
        LOG_NOTE("listening...");
        if (port > 0) {
            LOG_NOTE(Utils::stringWithFormat("the local VQL endpoint listens on https://localhost:%d/ (127.0.0.1%s)", port,
                                             fServerSocket6 ? " and [::1]" : ""));
        }
        retVal = true;
    VTL_CATCH
    if (!retVal) {
        // Leaves no half-open endpoint behind: the sockets may already be listening when a later
        // step fails.
        finalize();
    }
    return retVal;
}

bool HTTPListener::loadCertificate()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fCtx);
        if (HTTPCertificates::fPrivateKeyPEM.empty() || HTTPCertificates::fFullChainPEM.empty()) {
            break;
        }
        // The BIO reads the string in place without a copy, so fFullChainPEM must not change while
        // the BIO is in use.
        BIOOwner chainBio(BIO_new_mem_buf(HTTPCertificates::fFullChainPEM.data(), static_cast<int>(HTTPCertificates::fFullChainPEM.size())));
        SANITY_CHECK(chainBio);
        bool isFirst = true;
        while (X509* cert = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
            // The list takes over the reference that PEM_read_bio_X509 returned, also for a
            // certificate that the context then refuses.
            fCertList.push_back(cert);
            long result = 0;
            if (isFirst) {
                // The first certificate of the text must be the server's own; those after it go
                // out as its chain. This call adds a reference of its own, so none is taken for it
                // here.
                result = SSL_CTX_use_certificate(fCtx, cert);
            } else {
                // The context owns a chain certificate once it took it.
                X509_up_ref(cert);
                result = SSL_CTX_add_extra_chain_cert(fCtx, cert);
                if (result != 1) {
                    // The context did not take the certificate, so the reference added for it is
                    // given back; the one of fCertList remains.
                    X509_free(cert);
                }
            }
            if (result != 1) {
                LOG_ERROR(Utils::stringWithFormat("failed to use cert %ld", result));
            }
            isFirst = false;
        }
        // The loop ends when no further PEM block is found, which leaves an error in the queue.
        // Left there, it would show up as the cause of a later, unrelated failure.
        ERR_clear_error();
        // No system trust store is read: the endpoint verifies no client certificates.
        BIOOwner keyBio(BIO_new_mem_buf(HTTPCertificates::fPrivateKeyPEM.data(), static_cast<int>(HTTPCertificates::fPrivateKeyPEM.size())));
        SANITY_CHECK(keyBio);
        // Gives up only this class's reference to an earlier key; a context that uses that key
        // holds its own.
        if (fPkey) {
            EVP_PKEY_free(fPkey);
        }
        fPkey = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
        // Comes after the certificates on purpose: with the server certificate already set,
        // OpenSSL refuses a key that does not belong to it.
        const int useResult = fPkey ? SSL_CTX_use_PrivateKey(fCtx, fPkey) : 0;
        if (useResult != 1) {
            LOG_ERROR(Utils::stringWithFormat("failed to use private key %d %s", useResult, sslErrorText().c_str()));
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

// Releases what init made and may be called repeatedly, as each field is reset. Active connections
// stay: an SSL object holds its own reference to its context, so freeing fCtx does not pull it
// away from them.
void HTTPListener::finalize()
{
    VTL_TRY
        if (fCtx) {
            SSL_CTX_free(fCtx);
            fCtx = nullptr;
        }
        if (fPkey) {
            EVP_PKEY_free(fPkey);
            fPkey = nullptr;
        }
        for (X509* cert : fCertList) {
            X509_free(cert);
        }
        fCertList.clear();
        closeListeningSockets();
    VTL_CATCH
}

void HTTPListener::closeAll()
{
    VTL_TRY
        for (const HTTPRequestPtr& request : fActiveRequests) {
            // Clearing the list drops only the list's own reference. Where something else still
            // holds the request, this flag tells it that the connection is over.
            request->fIsClosed = true;
        }
        // The destructors close the sockets; an evaluation still running keeps its result slot.
        fActiveRequests.clear();
        // Passing true reports the warnings counted so far even though their intervals have not
        // run out; otherwise those counts would be lost.
        reportCountedWarnings(Task::Clock::now(), true);
        finalize();
        fEnginesByName.clear();
    VTL_CATCH
}

// Keeps a flood of connections from flooding the log: the first warning of a kind is logged in
// full and opens an interval, and further ones are only counted. With an interval of 60 s, 41
// refusals within it give one full line and later a line about "40 more connections".
void HTTPListener::logConnectionWarning(ConnectionWarning kind, const std::string& text, bool isError)
{
    const Task::TimePoint now = Task::Clock::now();
    // Intervals that have run out are closed first, for each kind, so that this warning can be the
    // first of a new interval instead of being added to an old count.
    reportCountedWarnings(now, false);
    WarningInterval& interval = fWarningIntervals[static_cast<size_t>(kind)];
    if (interval.fIsOpen) {
        ++interval.fCounted;
        return;
    }
    if (isError) {
        LOG_ERROR(text);
    } else {
        LOG_WARNING(text);
    }
    interval.fStart = now;
    interval.fCounted = 0;
    interval.fIsOpen = true;
}

void HTTPListener::reportCountedWarnings(Task::TimePoint now, bool isEnding)
{
    // The order must follow the values of ConnectionWarning. The assertion below compares only the
    // number of entries, so two swapped texts would go unnoticed.
    static const char* const kWhat[] = {
        "closed: they had not shown the access token and new connections took their places",
        "refused: not a loop-back address",
        "refused: no connection slot was free",
        "closed before they had shown the access token (a failed handshake or read, or a time bound)",
        "refused before they had shown the access token",
    };
    static_assert(std::size(kWhat) == static_cast<size_t>(ConnectionWarning::COUNT));
    const auto length = std::chrono::seconds(Limits::get(Limit::LOCAL_VQL_WARNING_INTERVAL_SECONDS));
    for (size_t kind = 0; kind < fWarningIntervals.size(); ++kind) {
        WarningInterval& interval = fWarningIntervals[kind];
        if (!interval.fIsOpen || (!isEnding && now - interval.fStart < length)) {
            continue;
        }
        // An interval in which nothing was counted closes silently, because its one warning was
        // already logged in full.
        if (interval.fCounted > 0) {
            LOG_WARNING(Utils::stringWithFormat("%zu more connections %s (in %lld s; %s)", interval.fCounted,
                                                kWhat[kind],
                                                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                           now - interval.fStart).count()),
                                                Limits::info(Limit::LOCAL_VQL_WARNING_INTERVAL_SECONDS).key));
        }
        interval.fCounted = 0;
        interval.fIsOpen = false;
    }
}

void HTTPListener::makeRoomForNewConnection()
{
    const size_t maxConnections = static_cast<size_t>(Limits::get(Limit::MAX_LOCAL_VQL_CONNECTIONS));
    // Keeps at least one slot out of reach of connections without the token whenever two or more
    // are allowed: with 8 connections and a configured share of 16, the share becomes min(16, 7) =
    // 7. With a single connection the max keeps the subtraction from giving 0.
    const size_t share = std::min(static_cast<size_t>(Limits::get(Limit::MAX_LOCAL_VQL_UNAUTHORIZED_CONNECTIONS)),
                                  std::max<size_t>(1, maxConnections - 1));
    size_t unauthorized = 0;
    for (const HTTPRequestPtr& request : fActiveRequests) {
        if (!request->fIsAuthorized && !request->fIsClosed) {
            ++unauthorized;
        }
    }
    // With 8 connections and a share of 4, 3 unauthorized among 6 need no change; a fourth
    // unauthorized one, or 8 in all, costs the oldest its place. When each connection has shown
    // the token there is none to displace, and the caller's own limit check decides.
    if (unauthorized == 0 || (unauthorized < share && fActiveRequests.size() < maxConnections)) {
        return;
    }
    // The oldest connection without the token gives its place: whoever floods the endpoint with
    // connections only ends its own, and a client with the token, which shows it within moments,
    // always gets in.
    auto oldest = std::find_if(fActiveRequests.begin(), fActiveRequests.end(),
                               [](const HTTPRequestPtr& request) { return !request->fIsAuthorized && !request->fIsClosed; });
    // The search cannot end without a match, since the same test counted at least one request
    // above. The message is built before the erase, which invalidates the iterator.
    logConnectionWarning(ConnectionWarning::DISPLACED,
                         Utils::stringWithFormat("connection from %s closed: it has not shown the access token and a new "
                                                 "connection takes its place (%s, %s)",
                                                 (*oldest)->fPeer.c_str(),
                                                 Limits::info(Limit::MAX_LOCAL_VQL_UNAUTHORIZED_CONNECTIONS).key,
                                                 Limits::info(Limit::MAX_LOCAL_VQL_CONNECTIONS).key));
    // Its destructor closes the TLS connection and the socket.
    fActiveRequests.erase(oldest);
}

void HTTPListener::acceptPending()
{
    VTL_TRY
        for (int listening : {fServerSocket, fServerSocket6}) {
            // The bound applies to each listening socket and includes refused connections, so a
            // burst cannot hold up the requests already active. What is left stays in the system's
            // queue until the next turn.
            for (int i = 0; listening > 0 && i < kMaxAcceptsPerTurn; ++i) {
                // Set again for each accept, because the call overwrites it with the size of the
                // address it returned.
                socklen_t length = sizeof(fClientAddress);
                const int socket =
                    Sockets::acceptNonBlocking(listening, reinterpret_cast<sockaddr*>(&fClientAddress), &length);
                // Nothing more is waiting, or the accept failed; either way the other listening
                // socket gets its turn.
                if (socket < 1) {
                    break;
                }
                // A reply and the TLS closing are small writes in a row: none waits for the other's
                // acknowledgement.
                Sockets::setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
                const std::string peer = addressText(fClientAddress);
                if (!isLoopbackAddress(fClientAddress)) {
                    logConnectionWarning(ConnectionWarning::NOT_LOOPBACK,
                                         Utils::stringWithFormat("connection from %s refused: not a loop-back address",
                                                                 peer.c_str()));
                    Sockets::closeSocket(socket);
                    continue;
                }
                makeRoomForNewConnection();
                // The list can still be full here, when all its connections have shown the token.
                // Those are not displaced, so the newcomer is refused.
                if (fActiveRequests.size() >= static_cast<size_t>(Limits::get(Limit::MAX_LOCAL_VQL_CONNECTIONS))) {
                    logConnectionWarning(ConnectionWarning::NO_SLOT,
                                         Utils::stringWithFormat("connection from %s refused: %s (%s)", peer.c_str(),
                                                                 Limits::exceededText(Limit::MAX_LOCAL_VQL_CONNECTIONS).c_str(),
                                                                 Limits::info(Limit::MAX_LOCAL_VQL_CONNECTIONS).key));
                    Sockets::closeSocket(socket);
                    continue;
                }
                SSL* ssl = fCtx ? SSL_new(fCtx) : nullptr;
                if (!ssl) {
                    LOG_ERROR("failed to start SSL");
                    Sockets::closeSocket(socket);
                    continue;
                }
                // Up to here this method owns the socket and the SSL object and must release both
                // on failure. Once the request exists its destructor does that, so closing them
                // here as well would release them twice.
                HTTPRequestPtr request = HTTPRequest::factory(socket, ssl);
                if (!request) {
                    SSL_free(ssl);
                    Sockets::closeSocket(socket);
                    continue;
                }
                if (SSL_set_fd(ssl, socket) != 1) {
                    LOG_ERROR(Utils::stringWithFormat("failed to set fd %s", sslErrorText().c_str()));
                }
                request->fPeer = peer;
                request->fLastActivity = Task::Clock::now();
                // Both clocks start at the same moment: fLastActivity for the idle limit, and
                // fAcceptTime for the limit on the handshake and request head together.
                request->fAcceptTime = request->fLastActivity;
                // Without a token requirement a connection counts as authorized at once, so
                // makeRoomForNewConnection does not displace it.
                request->fIsAuthorized = !fIsTokenRequired;
                LOG_NOTE(Utils::stringWithFormat("connection from %s", peer.c_str()));
                request->setState(HTTPRequest::STATE_NEGOTIATING);
                fActiveRequests.push_back(request);
            }
        }
    VTL_CATCH
}

void HTTPListener::serverLoop()
{
    static bool isServing = false;
    // Testing the IPv4 socket is enough, because the IPv6 one is opened only after it. Accepted
    // connections are still served when no socket listens.
    if (isServing || (fServerSocket == 0 && fActiveRequests.empty())) {
        return;
    }
    // Guards against a nested call while a request is being visited: it could change
    // fActiveRequests under the reference and positions used below. The reset stands after the
    // catch, so a failed turn does not block the later ones.
    isServing = true;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        Sockets::beginTurn();
        reportCountedWarnings(Task::Clock::now(), false);
        acceptPending();
        // Taken after the accepts, so their time does not count against the serving budget.
        const Task::TimePoint now = Task::Clock::now();
        // The turn ends after its time budget (a handshake is costly): the host's calls and the
        // tasks get the runtime between turns. The next turn goes on where this one stopped.
        static size_t nextVisit = 0;
        const size_t count = fActiveRequests.size();
        // With 5 connections and nextVisit at 3, the turn starts at position 3 and goes on with 4,
        // 0, 1 and 2. If it stops after two visits, nextVisit becomes 5 and the next turn starts
        // at 5 % 5 = 0.
        const size_t start = count == 0 ? 0 : nextVisit % count;
        size_t visited = 0;
        for (; visited < count; ++visited) {
            // The first connection is visited without a look at the clock, so each turn makes
            // progress even when one visit uses more than the budget.
            if (visited > 0 && Task::Clock::now() - now >= kServeBudget) {
                break;
            }
            const HTTPRequestPtr& request = fActiveRequests[(start + visited) % count];
            // A connection that moved on, or waits for its script, keeps the loop from its long sleeps.
            if (request->visit(now) || request->fState == HTTPRequest::STATE_PROCESSING) {
                internalCoordinator->reportMessagingActivityInEventLoop();
            }
        }
        // Requests that got no visit are marked as having work, which makes getWaitHandles return
        // false; otherwise the loop could sleep although they are still due.
        for (size_t i = visited; i < count; ++i) {
            fActiveRequests[(start + i) % count]->fHasMoreWork = true;
        }
        nextVisit = start + visited;
        // Removal waits until the positions are no longer needed. It may shift where the next turn
        // starts, but the modulo keeps that start within the list.
        std::erase_if(fActiveRequests, [](const HTTPRequestPtr& request) { return request->fIsClosed; });
    VTL_CATCH
    isServing = false;
}

bool HTTPListener::getWaitHandles(std::vector<WaitHandle>& handles, Task::TimePoint& wakeUpTime)
{
    // False tells the event loop not to wait on the handles, because some request has work that no
    // socket event would announce.
    bool retVal = true;
    for (int listening : {fServerSocket, fServerSocket6}) {
        if (listening > 0) {
            Sockets::addWaitHandle(handles, listening, POLLIN);
        }
    }
    const auto idle = std::chrono::microseconds(Limits::get(Limit::MAX_LOCAL_VQL_IDLE_MICROSECONDS));
    const auto headTime = std::chrono::milliseconds(Limits::get(Limit::MAX_LOCAL_VQL_HEAD_MILLISECONDS));
    const auto bodyTime = std::chrono::milliseconds(Limits::get(Limit::MAX_LOCAL_VQL_BODY_MILLISECONDS));
    for (const HTTPRequestPtr& request : fActiveRequests) {
        Task::TimePoint deadline = Task::fNoYield;
        switch (request->fState) {
        case HTTPRequest::STATE_NEGOTIATING:
        case HTTPRequest::STATE_READING:
        case HTTPRequest::STATE_WRITING:
            // SSL_pending counts bytes already read from the socket and decrypted. The socket no
            // longer signals those, so waiting on it alone could leave them unread until a
            // deadline.
            if (request->fHasMoreWork || (request->fSSL && SSL_pending(request->fSSL) > 0)) {
                retVal = false;
            }
            Sockets::addWaitHandle(handles, request->fSocket, request->fWaitEvents);
            deadline = request->fLastActivity + idle;
            // Activity pushes the idle deadline back but not this one. With an idle limit of 30 s
            // and a head limit of 10 s, a client that last sent a byte at 8 s would have until 38
            // s, yet the minimum ends it at 10 s.
            if (!request->fIsHeadParsed && request->fState != HTTPRequest::STATE_WRITING) {
                deadline = std::min(deadline, request->fAcceptTime + headTime);
            } else if (request->fState == HTTPRequest::STATE_READING) {
                // The body has its own limit, counted from the end of the head, so a slow
                // handshake does not shorten it.
                deadline = std::min(deadline, request->fHeadEndTime + bodyTime);
            }
            break;
        case HTTPRequest::STATE_FINALIZING:
            Sockets::addWaitHandle(handles, request->fSocket, request->fWaitEvents);
            deadline = request->fShutdownDeadline;
            break;
        case HTTPRequest::STATE_PROCESSING:
            // The script runs as a task: the scheduler's own wake-ups apply.
            break;
        default:
            // A state not listed above names no event to wait for, so the loop is kept awake.
            retVal = false;
            break;
        }
        // The wake-up time is only moved earlier: a sooner time that the caller passed in stays,
        // and fNoYield on either side means no deadline.
        if (deadline != Task::fNoYield && (wakeUpTime == Task::fNoYield || deadline < wakeUpTime)) {
            wakeUpTime = deadline;
        }
    }
    return retVal;
}

// The scopes do not belong to a connection: closing one, or a new init, leaves them in place.
// closeAll empties the whole collection.
OMScopePtr HTTPListener::scopeForPath(const std::string& name)
{
    return fEnginesByName.get(name);
}

size_t HTTPListener::getScopeCount()
{
    return fEnginesByName.size();
}

} // namespace Vtl
