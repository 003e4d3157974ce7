#ifndef VTL_HTTP_CERTIFICATES_H
#define VTL_HTTP_CERTIFICATES_H

// The local endpoint's certificate, chain and key: fetched from a certificate service into an
// encrypted cache file of the configuration folder, or made here for localhost.

#include <cstdint>
#include <functional>
#include <string>

namespace Vtl {

class HTTPCertificates {
public:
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
    // The files of the configuration folder that hold the endpoint's own certificate and key.
    static constexpr const char* OWN_CERTIFICATE_FILE_NAME = "localVQLCertificate.pem";
    static constexpr const char* OWN_KEY_FILE_NAME = "localVQLKey.pem";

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
    // The endpoint's own certificate (what a client trusts), made when no certificate service is set.
    static std::string getOwnCertificatePath();
    // The own certificate and key of the configuration folder, made anew when missing, unusable,
    // nearing their end, or not this user's files closed to others (the key also to their
    // reading); loaded into fFullChainPEM and fPrivateKeyPEM. False without the folder.
    static bool provisionOwnCertificate();
    // The whole content in place of the file: written to a new file beside it (owner only) and
    // renamed over the old one, so a reader sees the old content or the new, never a part.
    static bool replaceFile(const std::string& filePath, const std::string& content);

    // The chain (server certificate first) and key of the last successful load.
    static std::string fFullChainPEM;
    static std::string fPrivateKeyPEM;
};

} // namespace Vtl

#endif
