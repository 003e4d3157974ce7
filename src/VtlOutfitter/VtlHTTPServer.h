#ifndef VTL_HTTP_SERVER_H
#define VTL_HTTP_SERVER_H

// The local HTTPS endpoint: a client on this machine posts a VQL script, the endpoint evaluates
// it in a scope named after the request path and answers with the text form of the result. Its
// certificate, chain and key come from a certificate service (kept in an encrypted cache file in
// the configuration folder) or, without one, are made here for localhost.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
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
typedef struct ssl_st SSL;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace Vtl {

class OMScope;
typedef std::shared_ptr<OMScope> OMScopePtr;
class IOMNode;
typedef std::shared_ptr<IOMNode> IOMNodePtr;
class OMStored;
typedef std::shared_ptr<OMStored> OMStoredPtr;
class InputStream;
typedef std::shared_ptr<InputStream> InputStreamPtr;

class HTTPRequest;
typedef std::shared_ptr<HTTPRequest> HTTPRequestPtr;

class HTTPRequest {
public:
    // --- The endpoint ---
    enum State : int {
        STATE_NEGOTIATING = 1,
        STATE_READING = 2,
        STATE_WRITING = 3,
        STATE_INVALID_REQUEST = 4,
        STATE_ERROR = 5,
        STATE_PROCESSING = 6,
        STATE_FINALIZING = 7,
        STATE_COMPLETE_REQUEST = 8,
    };

    // Settings of the section "config": whether a request must carry the access token (default
    // on), and the files of the configuration folder that hold the token and the endpoint's own
    // certificate and key.
    static constexpr const char* REQUIRE_TOKEN_KEY = "localVQLRequireToken";
    static constexpr const char* TOKEN_FILE_NAME = "localVQLToken.txt";
    static constexpr const char* OWN_CERTIFICATE_FILE_NAME = "localVQLCertificate.pem";
    static constexpr const char* OWN_KEY_FILE_NAME = "localVQLKey.pem";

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
    // Makes HTTPRequest the event loop's local endpoint (idempotent).
    static void installLocalEndpoint();
    // The descriptors that the event loop waits on for the endpoint, and its next own time-out;
    // false when a connection has work now.
    static bool getWaitHandles(std::vector<WaitHandle>& handles, Task::TimePoint& wakeUpTime);
    // A new request for an accepted socket and its TLS connection ("creating HTTPRequest").
    static HTTPRequestPtr factory(int socket, SSL* ssl);
    // Loads the chain and the key into the context.
    static bool loadCertificate();
    // The path of the access-token file; the token (empty before the endpoint was opened).
    static std::string getTokenFilePath();
    static const std::string& getAccessToken() { return fAccessToken; }
    // The endpoint's own certificate (what a client trusts), made when no certificate service is set.
    static std::string getOwnCertificatePath();
    // The address is on the loop-back interface (127.0.0.0/8, ::1, or 127.x mapped into IPv6).
    static bool isLoopbackAddress(const sockaddr_storage& address);
    // The open connections (tests and the event loop's wait).
    static size_t getActiveRequestCount() { return fActiveRequests.size(); }
    static size_t getScopeCount() { return fEnginesByName.size(); }
    static bool isOpen() { return fServerSocket != 0; }

    virtual ~HTTPRequest();

    // Parses what has arrived and gives the next state.
    int acceptRequest();
    // Remaining validity of the server certificate below which the endpoint asks for a new one.
    static constexpr int64_t CERTIFICATE_REFRESH_SECONDS = 604800;

    // Settings of the section "config". The certificate service's address (scheme, host and port;
    // the path is added) and the host name its certificate is issued for: both empty by default,
    // and then nothing is downloaded. The cache password has a built-in default.
    static constexpr const char* CERTIFICATE_SERVICE_URL_KEY = "certificateServiceURL";
    static constexpr const char* CERTIFICATE_HOST_NAME_KEY = "certificateHostName";
    static constexpr const char* CERTIFICATE_CACHE_PASSWORD_KEY = "certificateCachePassword";
    // Where the CA bundle comes from (scheme, host and port); empty by default: no download.
    static constexpr const char* ROOT_CERTIFICATE_URL_KEY = "rootCertificateURL";
    static std::string getCertificateServiceURL();
    static std::string getCertificateHostName();
    static std::string getCertificateCachePassword();
    static std::string getRootCertificateURL();

    // Says whether a downloaded reply may replace the file it is meant for (logs why not).
    typedef std::function<bool(const std::string& reply)> ReplyCheck;

    // One request over HTTPS (or HTTP) with the content type; "POST" sends the body, any other
    // method is a GET. The body of a 200 reply; empty on any failure (logged).
    static std::string fetchWithCurl(const std::string& url, const std::string& contentType, const std::string& method,
                                     std::string body);
    // Fetches as text/plain and, when the reply is not empty and passes the check, puts it in place
    // of the file (a new file renamed over the old one, readable by the owner only). An earlier
    // file stays as it was on any failure.
    static bool fetchCertificate(const std::string& url, const std::string& filePath, const std::string& method,
                                 std::string body, const ReplyCheck& isAcceptable = nullptr);
    // Fetches the server certificate, its chain and key into the cache file and loads them.
    static bool fetchSSLCertificate();
    // Fetches the CA bundle into "cacert.pem" of the configuration folder.
    static bool fetchRootCertificate();
    // Reads, decrypts and splits the cache file into fFullChainPEM and fPrivateKeyPEM; false (both
    // unchanged) when there is no cache or it does not hold a private key.
    static bool loadCachedCertificates();
    // Seconds from now to the end of the first certificate of fFullChainPEM (negative when past);
    // 0 on failure.
    static int64_t getCertificateValiditySeconds();
    // The endpoint's start-up check: the cached certificate, refreshed when it has no more than the
    // refresh threshold left; logs what is wrong with what it ends with. The remaining validity, -1
    // without a certificate.
    static int64_t provisionCertificates();
    // Whether the decrypted text of a download can serve the host name: a chain whose first
    // certificate is for the host name and has not ended, and the matching private key; the
    // reason when not.
    static bool checkCertificateText(const std::string& plainText, const std::string& hostName, std::string& reason);

    // The chain (server certificate first) and key of the last successful load.
    static std::string fFullChainPEM;
    static std::string fPrivateKeyPEM;

    // --- Class state of the endpoint ---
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
    // One scope per lower-cased path; fScopeOrder has the most recently used path first.
    static std::unordered_map<std::string, std::pair<OMScopePtr, std::list<std::string>::iterator>> fEnginesByName;
    static std::list<std::string> fScopeOrder;
    static std::array<unsigned char, 1025> fBuffer;
    static std::string fAccessToken;
    static bool fIsTokenRequired;

    // --- One connection ---
    int fSocket = -1;
    SSL* fSSL = nullptr;
    int fState = 0;
    // The request head up to its empty line (what follows is in fContent).
    std::string fRequestText;
    std::string fMethod;
    std::string fPath;
    std::string fVersion;
    std::string fHost;
    int64_t fPort = 80;
    std::string fContent;
    int64_t fContentLength = 0;
    InputStreamPtr fInputStream;
    OMScopePtr fScope;
    IOMNodePtr fResultNode;
    // Where the evaluation task puts its result; it outlives a request dropped before the task ended.
    std::shared_ptr<IOMNodePtr> fResultSlot;
    OMStoredPtr fParseNode;
    TaskPtr fTask;
    std::string fResponse;
    uint64_t fBytesWritten = 0;

    std::string fPeer;
    std::string fAuthorization;
    bool fIsHeadParsed = false;
    // What the TLS connection waits for (POLLIN or POLLOUT).
    short fWaitEvents = 0;
    // The last visit stopped with work left (a bound of reads, or bytes held by TLS).
    bool fHasMoreWork = false;
    Task::TimePoint fLastActivity{};
    Task::TimePoint fShutdownDeadline{};
    bool fIsShutdownStarted = false;
    bool fIsClosed = false;

private:
    HTTPRequest(int socket, SSL* ssl);
    // One step of the state table; true when it moved the connection on.
    bool step(Task::TimePoint now);
    // As many steps as go without waiting, bounded; true when any moved it on.
    bool visit(Task::TimePoint now);
    bool startEvaluation();
    int bodyState();
    bool finalizeConnection(Task::TimePoint now);
    void setState(int state);
    bool isAuthorized() const;
    static OMScopePtr scopeForPath(const std::string& name);
    static void acceptPending();
    static bool openListeningSockets(int port);
    static void closeListeningSockets();
    static bool provisionOwnCertificate();
    static bool provisionAccessToken();
};

} // namespace Vtl

#endif
