#ifndef VTL_HTTP_LISTENER_H
#define VTL_HTTP_LISTENER_H

// The local endpoint's listening sockets, TLS context and access token, the open connections and
// the scopes of the request paths; one turn of the endpoint in the event loop.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlWaitHandle.h"

#ifdef _WIN32
// From Windows Sockets, whose header brings the macros of <windows.h> (VtlOutfitter/VtlSockets.h).
struct sockaddr_in;
struct sockaddr_storage;
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace Vtl {

class OMScope;
typedef std::shared_ptr<OMScope> OMScopePtr;
class NamedScopes;
class HTTPRequest;
typedef std::shared_ptr<HTTPRequest> HTTPRequestPtr;

class HTTPListener {
public:
    // Settings of the section "config": whether a request must carry the access token (default
    // on), and the file of the configuration folder that holds the token.
    static constexpr const char* REQUIRE_TOKEN_KEY = "localVQLRequireToken";
    static constexpr const char* TOKEN_FILE_NAME = "localVQLToken.txt";

    // Opens the endpoint on 127.0.0.1 (and ::1 when the system has it) at the port, with its
    // certificate, key and access token; a port of 0 or less prepares the TLS context only. False
    // (logged) when it cannot listen or has no usable certificate; the endpoint is closed then.
    static bool init(int port);
    // One turn of the endpoint: accepts waiting connections and moves every open one on as far as
    // it goes without waiting. Runs on the runtime thread, inside the event loop.
    static void serverLoop();
    // Closes the listening sockets and releases the TLS context; open requests and scopes stay.
    static void finalize();
    // finalize, and every open request closed at once: the runtime ends.
    static void closeAll();
    // Makes the endpoint the event loop's local endpoint (idempotent).
    static void installLocalEndpoint();
    // The descriptors that the event loop waits on for the endpoint, and its next own time-out;
    // false when a connection has work now.
    static bool getWaitHandles(std::vector<WaitHandle>& handles, Task::TimePoint& wakeUpTime);
    // Loads the chain and the key into the context.
    static bool loadCertificate();
    // The path of the access-token file.
    static std::string getTokenFilePath();
    // The address is on the loop-back interface (127.0.0.0/8, ::1, or 127.x mapped into IPv6).
    static bool isLoopbackAddress(const sockaddr_storage& address);
    // The scope of a lower-cased request path, made on first use; the least recently used goes
    // beyond the bound.
    static OMScopePtr scopeForPath(const std::string& name);
    static size_t getScopeCount();
    // The library's latest error text (the queue is emptied).
    static std::string sslErrorText();

    // The warnings about a connection that any local client can cause as often as it connects.
    // CLOSED and REFUSED are the lines about a connection that has not shown the access token
    // (a failed handshake or read, a time bound passed, a head refused).
    enum class ConnectionWarning { DISPLACED, NOT_LOOPBACK, NO_SLOT, CLOSED, REFUSED, COUNT };
    // Logs the first line of its kind in an interval (localVQLWarningIntervalSeconds), as an error
    // when isError, and counts the others, which one warning reports once the interval has passed:
    // no client can make the log grow faster than two lines of each kind per interval.
    static void logConnectionWarning(ConnectionWarning kind, const std::string& text, bool isError = false);
    // The line of the warnings counted in intervals that have passed (all of them: at the end).
    static void reportCountedWarnings(Task::TimePoint now, bool isEnding);

    static int fServerPort;
    static int fAttemptServerSocket;
    // Listening on 127.0.0.1 (0: the endpoint is closed) and on ::1 (0: none).
    static int fServerSocket;
    static int fServerSocket6;
    // The platform's sockets were started for the listening sockets (Windows Sockets).
    static bool fIsSocketsStarted;
    static sockaddr_in fServerAddress;
    static sockaddr_storage fClientAddress;
    static SSL_CTX* fCtx;
    static EVP_PKEY* fPkey;
    static std::vector<X509*> fCertList;
    static std::vector<HTTPRequestPtr> fActiveRequests;
    // One scope per lower-cased path, at most maxLocalVQLScopes.
    static NamedScopes fEnginesByName;
    static std::array<unsigned char, 1025> fBuffer;
    static std::string fAccessToken;
    static bool fIsTokenRequired;

private:
    static void acceptPending();
    // Connections that have not shown the access token hold at most a share of the slots: when
    // they hold it, or every slot is taken, the oldest of them is closed.
    static void makeRoomForNewConnection();
    static bool openListeningSockets(int port);
    static void closeListeningSockets();
    static bool provisionAccessToken();

    // Per kind of connection warning, on the runtime thread: when its interval began (the first
    // warning logged), and how many more came since.
    struct WarningInterval {
        Task::TimePoint fStart;
        size_t fCounted = 0;
        bool fIsOpen = false;
    };
    static std::array<WarningInterval, static_cast<size_t>(ConnectionWarning::COUNT)> fWarningIntervals;
};

} // namespace Vtl

#endif
