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

#include "VtlOutfitter/VtlHTTPCertificates.h"
#include "VtlOutfitter/VtlHTTPListener.h"
#include "VtlTask/VtlTask.h"
#include "VtlUtils/VtlWaitHandle.h"

// The sockets' and OpenSSL's declarations come with VtlHTTPListener.h.
typedef struct ssl_st SSL;

namespace Vtl {

class IOMNode;
typedef std::shared_ptr<IOMNode> IOMNodePtr;
class OMStored;
typedef std::shared_ptr<OMStored> OMStoredPtr;
class InputStream;
typedef std::shared_ptr<InputStream> InputStreamPtr;

// One connection of the local endpoint and its state machine. The class's static operations and
// state are those of the endpoint (HTTPListener) and of its certificates (HTTPCertificates), under
// the names the endpoint has always had.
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

    static constexpr const char* REQUIRE_TOKEN_KEY = HTTPListener::REQUIRE_TOKEN_KEY;
    static constexpr const char* TOKEN_FILE_NAME = HTTPListener::TOKEN_FILE_NAME;
    static constexpr const char* OWN_CERTIFICATE_FILE_NAME = HTTPCertificates::OWN_CERTIFICATE_FILE_NAME;
    static constexpr const char* OWN_KEY_FILE_NAME = HTTPCertificates::OWN_KEY_FILE_NAME;

    static bool init(int port) { return HTTPListener::init(port); }
    static void serverLoop() { HTTPListener::serverLoop(); }
    static void finalize() { HTTPListener::finalize(); }
    static void closeAll() { HTTPListener::closeAll(); }
    // Reports the connection warnings counted so far and begins their intervals anew (the endpoint's
    // close does so too).
    static void reportConnectionWarnings() { HTTPListener::reportCountedWarnings(Task::Clock::now(), true); }
    static void installLocalEndpoint() { HTTPListener::installLocalEndpoint(); }
    static bool getWaitHandles(std::vector<WaitHandle>& handles, Task::TimePoint& wakeUpTime)
    {
        return HTTPListener::getWaitHandles(handles, wakeUpTime);
    }
    // A new request for an accepted socket and its TLS connection ("creating HTTPRequest").
    static HTTPRequestPtr factory(int socket, SSL* ssl);
    static bool loadCertificate() { return HTTPListener::loadCertificate(); }
    // The path of the access-token file; the token (empty before the endpoint was opened).
    static std::string getTokenFilePath() { return HTTPListener::getTokenFilePath(); }
    static const std::string& getAccessToken() { return HTTPListener::fAccessToken; }
    static std::string getOwnCertificatePath() { return HTTPCertificates::getOwnCertificatePath(); }
    static bool isLoopbackAddress(const sockaddr_storage& address) { return HTTPListener::isLoopbackAddress(address); }
    // The open connections (tests and the event loop's wait).
    static size_t getActiveRequestCount() { return HTTPListener::fActiveRequests.size(); }
    static size_t getScopeCount() { return HTTPListener::getScopeCount(); }
    static bool isOpen() { return HTTPListener::fServerSocket != 0; }

    virtual ~HTTPRequest();

    // Parses what has arrived and gives the next state.
    int acceptRequest();

    // --- The certificates ---
    static constexpr int64_t CERTIFICATE_REFRESH_SECONDS = HTTPCertificates::CERTIFICATE_REFRESH_SECONDS;
    static constexpr const char* CERTIFICATE_SERVICE_URL_KEY = HTTPCertificates::CERTIFICATE_SERVICE_URL_KEY;
    static constexpr const char* CERTIFICATE_HOST_NAME_KEY = HTTPCertificates::CERTIFICATE_HOST_NAME_KEY;
    static constexpr const char* CERTIFICATE_CACHE_PASSWORD_KEY = HTTPCertificates::CERTIFICATE_CACHE_PASSWORD_KEY;
    static constexpr const char* ROOT_CERTIFICATE_URL_KEY = HTTPCertificates::ROOT_CERTIFICATE_URL_KEY;
    static std::string getCertificateServiceURL() { return HTTPCertificates::getCertificateServiceURL(); }
    static std::string getCertificateHostName() { return HTTPCertificates::getCertificateHostName(); }
    static std::string getCertificateCachePassword() { return HTTPCertificates::getCertificateCachePassword(); }
    static std::string getRootCertificateURL() { return HTTPCertificates::getRootCertificateURL(); }
    typedef HTTPCertificates::ReplyCheck ReplyCheck;
    static std::string fetchWithCurl(const std::string& url, const std::string& contentType, const std::string& method,
                                     std::string body)
    {
        return HTTPCertificates::fetchWithCurl(url, contentType, method, std::move(body));
    }
    static bool fetchCertificate(const std::string& url, const std::string& filePath, const std::string& method,
                                 std::string body, const ReplyCheck& isAcceptable = nullptr)
    {
        return HTTPCertificates::fetchCertificate(url, filePath, method, std::move(body), isAcceptable);
    }
    static bool fetchSSLCertificate() { return HTTPCertificates::fetchSSLCertificate(); }
    static bool fetchRootCertificate() { return HTTPCertificates::fetchRootCertificate(); }
    static bool loadCachedCertificates() { return HTTPCertificates::loadCachedCertificates(); }
    static int64_t getCertificateValiditySeconds() { return HTTPCertificates::getCertificateValiditySeconds(); }
    static int64_t provisionCertificates() { return HTTPCertificates::provisionCertificates(); }
    static bool checkCertificateText(const std::string& plainText, const std::string& hostName, std::string& reason)
    {
        return HTTPCertificates::checkCertificateText(plainText, hostName, reason);
    }

    // The chain (server certificate first) and key of the last successful load.
    static inline std::string& fFullChainPEM = HTTPCertificates::fFullChainPEM;
    static inline std::string& fPrivateKeyPEM = HTTPCertificates::fPrivateKeyPEM;

    // --- Class state of the endpoint ---
    static inline int& fServerPort = HTTPListener::fServerPort;
    static inline int& fAttemptServerSocket = HTTPListener::fAttemptServerSocket;
    static inline int& fServerSocket = HTTPListener::fServerSocket;
    static inline int& fServerSocket6 = HTTPListener::fServerSocket6;
    static inline sockaddr_in& fServerAddress = HTTPListener::fServerAddress;
    static inline sockaddr_storage& fClientAddress = HTTPListener::fClientAddress;
    static inline SSL_CTX*& fCtx = HTTPListener::fCtx;
    static inline EVP_PKEY*& fPkey = HTTPListener::fPkey;
    static inline std::vector<X509*>& fCertList = HTTPListener::fCertList;
    static inline std::vector<HTTPRequestPtr>& fActiveRequests = HTTPListener::fActiveRequests;
    static inline auto& fEnginesByName = HTTPListener::fEnginesByName;
    static inline std::array<unsigned char, 1025>& fBuffer = HTTPListener::fBuffer;
    static inline std::string& fAccessToken = HTTPListener::fAccessToken;
    static inline bool& fIsTokenRequired = HTTPListener::fIsTokenRequired;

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
    // The script errors of the evaluation, for the reply.
    ScriptErrorsPtr fScriptErrors;
    std::string fResponse;
    uint64_t fBytesWritten = 0;

    std::string fPeer;
    std::string fAuthorization;
    bool fIsHeadParsed = false;
    // When the connection was accepted: the TLS handshake and the whole head have a deadline from it.
    Task::TimePoint fAcceptTime{};
    // When the head had come: the body has a deadline from it.
    Task::TimePoint fHeadEndTime{};
    // The connection has shown the access token (or none is required); until then it counts
    // against the share of the slots that such connections may hold.
    bool fIsAuthorized = false;
    // How far the head has been searched for its Authorization line.
    size_t fAuthorizationScanned = 0;
    bool fIsContentLengthSeen = false;
    // What the TLS connection waits for (POLLIN or POLLOUT).
    short fWaitEvents = 0;
    // The last visit stopped with work left (a bound of reads, or bytes held by TLS).
    bool fHasMoreWork = false;
    Task::TimePoint fLastActivity{};
    Task::TimePoint fShutdownDeadline{};
    bool fIsShutdownStarted = false;
    bool fIsClosed = false;

private:
    friend class HTTPListener;

    HTTPRequest(int socket, SSL* ssl);
    // One step of the state table; true when it moved the connection on.
    bool step(Task::TimePoint now);
    // As many steps as go without waiting, bounded; true when any moved it on.
    bool visit(Task::TimePoint now);
    bool startEvaluation();
    // The reply to a request of another method than POST (405, with the one it allows).
    void answerMethodNotAllowed();
    int bodyState();
    bool finalizeConnection(Task::TimePoint now);
    void setState(int state);
    bool isAuthorized() const;
    // A line about this connection: before it has shown the access token any local client can
    // cause it at will, so it goes through the listener's interval (one a kind, the rest counted).
    void logConnectionLine(HTTPListener::ConnectionWarning kind, const std::string& text, bool isError = true) const;
    // Checks the Authorization line as soon as it is whole; false (logged) when it is wrong.
    bool checkAuthorizationSoFar();
    // Reads the value of the Host line into fHost and fPort; false when it is malformed.
    bool parseHost(const std::string& value);
    static OMScopePtr scopeForPath(const std::string& name) { return HTTPListener::scopeForPath(name); }
};

} // namespace Vtl

#endif
