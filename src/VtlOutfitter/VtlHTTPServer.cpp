#include "VtlOutfitter/VtlHTTPServer.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlCoordinator/VtlLocalEndpoint.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlTask/VtlParseAndEvalStreamTask.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlOutfitter/VtlCURL.h"
#include "VtlOutfitter/VtlCrypto.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlUtils.h"

// Last: the macros of <windows.h> that Windows Sockets brings must not reach the headers above.
#include "VtlOutfitter/VtlSockets.h"

namespace Vtl {

std::string HTTPRequest::fFullChainPEM;
std::string HTTPRequest::fPrivateKeyPEM;

namespace {

const char* const kPrivateKeyMarker = "-----BEGIN PRIVATE KEY-----";
const char* const kDefaultCachePassword = "Qm7_pRtavu_4082w";
constexpr long kFetchTimeoutSeconds = 10;

// Frees through the table of libcurl's functions the handle was made with.
struct CurlDeleter {
    const CURLFunctions* fFunctions;
    void operator()(CURL* curl) const { fFunctions->easyCleanup(curl); }
};
struct SlistDeleter {
    const CURLFunctions* fFunctions;
    void operator()(curl_slist* list) const { fFunctions->slistFreeAll(list); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::string setting(const char* key, const std::string& defaultValue)
{
    return InternalCoordinator::getEntryFromConfigStack("config", key, defaultValue);
}

// An address from a setting, without a trailing slash, followed by the path.
std::string serviceURL(const std::string& base, const char* path)
{
    std::string url = Utils::trim(base);
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url + path;
}

std::unique_ptr<X509, X509Deleter> firstCertificate(const std::string& pem)
{
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    return std::unique_ptr<X509, X509Deleter>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The text after decryption: the salted format under the password; surrounding blanks and line
// ends of the file are not part of it.
Crypto::Result decryptCache(const std::string& cacheText)
{
    return Crypto::decryptAESSalted(Utils::trim(cacheText), HTTPRequest::getCertificateCachePassword());
}

// The whole content in place of the file: written to a new file beside it (owner only) and renamed
// over the old one, so a reader sees the old content or the new, never a part.
#ifdef _WIN32
bool replaceFile(const std::string& filePath, const std::string& content)
{
    // The configuration folder admits this user only; the new file is made exclusively.
    std::string tempPath;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        tempPath = Utils::stringWithFormat("%s.%lu.%d.tmp", filePath.c_str(),
                                           static_cast<unsigned long>(::GetCurrentProcessId()), attempt);
        file = ::CreateFileA(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        LOG_ERROR(Utils::stringWithFormat("cannot make a file beside %s: error %lu", filePath.c_str(),
                                          static_cast<unsigned long>(::GetLastError())));
        return false;
    }
    size_t written = 0;
    bool isWritten = true;
    while (isWritten && written < content.size()) {
        DWORD count = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - written, 1u << 20));
        isWritten = ::WriteFile(file, content.data() + written, chunk, &count, nullptr) && count > 0;
        written += count;
    }
    isWritten = isWritten && ::FlushFileBuffers(file);
    isWritten = ::CloseHandle(file) && isWritten;
    if (isWritten &&
        ::MoveFileExA(tempPath.c_str(), filePath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    LOG_ERROR(Utils::stringWithFormat("cannot write %s: error %lu", filePath.c_str(),
                                      static_cast<unsigned long>(::GetLastError())));
    ::DeleteFileA(tempPath.c_str());
    return false;
}
#else
bool replaceFile(const std::string& filePath, const std::string& content)
{
    std::string tempPath = filePath + ".XXXXXX";
    const int fd = ::mkstemp(tempPath.data());
    if (fd < 0) {
        LOG_ERROR(Utils::stringWithFormat("cannot make a file beside %s: %s", filePath.c_str(), std::strerror(errno)));
        return false;
    }
    bool isWritten = ::fchmod(fd, 0600) == 0;
    size_t written = 0;
    while (isWritten && written < content.size()) {
        const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        isWritten = count > 0;
        written += count > 0 ? static_cast<size_t>(count) : 0;
    }
    isWritten = isWritten && ::fsync(fd) == 0;
    isWritten = ::close(fd) == 0 && isWritten;
    if (isWritten && ::rename(tempPath.c_str(), filePath.c_str()) == 0) {
        return true;
    }
    LOG_ERROR(Utils::stringWithFormat("cannot write %s: %s", filePath.c_str(), std::strerror(errno)));
    ::unlink(tempPath.c_str());
    return false;
}
#endif

} // namespace

std::string HTTPRequest::getCertificateServiceURL()
{
    return setting(CERTIFICATE_SERVICE_URL_KEY, "");
}

std::string HTTPRequest::getCertificateHostName()
{
    return setting(CERTIFICATE_HOST_NAME_KEY, "");
}

std::string HTTPRequest::getCertificateCachePassword()
{
    return setting(CERTIFICATE_CACHE_PASSWORD_KEY, kDefaultCachePassword);
}

std::string HTTPRequest::getRootCertificateURL()
{
    return setting(ROOT_CERTIFICATE_URL_KEY, "");
}

std::string HTTPRequest::fetchWithCurl(const std::string& url, const std::string& contentType, const std::string& method,
                                       std::string body)
{
    std::string retVal;
    VTL_TRY
        // Bodies carry keys and certificates: their bytes only at trace level.
        LOG_NOTE(Utils::stringWithFormat("%s (%s) %s, %zu bytes", url.c_str(), contentType.c_str(), method.c_str(),
                                         body.size()));
        LOG_TRACE(Utils::stringWithFormat("'%s'", body.c_str()));
        const CURLFunctions* f = CURLWrapper::functions();
        if (!f) {
            break;
        }
        std::unique_ptr<CURL, CurlDeleter> handle(f->easyInit(), CurlDeleter{f});
        CURL* curl = handle.get();
        SANITY_CHECK(curl);
        SANITY_CHECK(CURLWrapper::initializeCURL(*f, curl));
        f->easySetopt(curl, CURLOPT_URL, url.c_str());
        f->easySetopt(curl, CURLOPT_TIMEOUT, kFetchTimeoutSeconds);
        std::string responseHeaders;
        std::string responseBody;
        f->easySetopt(curl, CURLOPT_HEADERFUNCTION, &CURLWrapper::curl_to_string);
        f->easySetopt(curl, CURLOPT_HEADERDATA, &responseHeaders);
        f->easySetopt(curl, CURLOPT_WRITEFUNCTION, &CURLWrapper::curl_to_string);
        f->easySetopt(curl, CURLOPT_WRITEDATA, &responseBody);
        std::unique_ptr<curl_slist, SlistDeleter> headers(f->slistAppend(nullptr, "Expect:"), SlistDeleter{f});
        SANITY_CHECK(headers);
        curl_slist* withType = f->slistAppend(headers.get(), ("Content-Type: " + contentType).c_str());
        SANITY_CHECK(withType);
        f->easySetopt(curl, CURLOPT_HTTPHEADER, headers.get());
        if (method == "POST") {
            f->easySetopt(curl, CURLOPT_POST, 1L);
            f->easySetopt(curl, CURLOPT_POSTFIELDS, body.data());
            f->easySetopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        const CURLcode res = f->easyPerform(curl);
        long responseCode = 0;
        if (res == CURLE_OK) {
            f->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
        }
        if (res != CURLE_OK) {
            LOG_ERROR(Utils::stringWithFormat("res = %d", static_cast<int>(res)));
            break;
        }
        if (responseCode != 200) {
            LOG_ERROR(Utils::stringWithFormat("%s answered with the status %ld", url.c_str(), responseCode));
            break;
        }
        LOG_NOTE(Utils::stringWithFormat("response: %zu bytes", responseBody.size()));
        LOG_TRACE(Utils::stringWithFormat("response: %s", responseBody.c_str()));
        retVal = std::move(responseBody);
    VTL_CATCH
    return retVal;
}

bool HTTPRequest::fetchCertificate(const std::string& url, const std::string& filePath, const std::string& method,
                                   std::string body, const ReplyCheck& isAcceptable)
{
    bool retVal = false;
    VTL_TRY
        const std::string certificate = fetchWithCurl(url, "text/plain", method, std::move(body));
        SANITY_CHECK(! certificate.empty());
        if (isAcceptable && !isAcceptable(certificate)) {
            LOG_ERROR(Utils::stringWithFormat("the reply of %s is refused; %s stays as it was", url.c_str(),
                                              filePath.c_str()));
            break;
        }
        SANITY_CHECK(replaceFile(filePath, certificate));
        LOG_NOTE(Utils::stringWithFormat("fetched HTTPS certificate %s (%zu bytes)", url.c_str(), certificate.size()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool HTTPRequest::checkCertificateText(const std::string& plainText, const std::string& hostName, std::string& reason)
{
    bool retVal = false;
    VTL_TRY
        const size_t marker = plainText.find(kPrivateKeyMarker);
        if (marker == std::string::npos) {
            reason = "no private key";
            break;
        }
        std::unique_ptr<X509, X509Deleter> cert = firstCertificate(plainText.substr(0, marker));
        if (!cert) {
            reason = "no certificate before the private key";
            break;
        }
        const std::string keyText = plainText.substr(marker);
        std::unique_ptr<BIO, BioDeleter> keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
        SANITY_CHECK(keyBio);
        std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
        if (!key) {
            reason = "the private key cannot be read";
            break;
        }
        if (X509_check_private_key(cert.get(), key.get()) != 1) {
            reason = "the private key does not belong to the certificate";
            break;
        }
        if (X509_check_host(cert.get(), hostName.data(), hostName.size(), 0, nullptr) != 1) {
            reason = "the certificate is not issued for " + hostName;
            break;
        }
        int days = 0;
        int seconds = 0;
        const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
        if (!notAfter || !ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) || days < 0 || (days == 0 && seconds <= 0)) {
            reason = "the certificate has ended";
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool HTTPRequest::fetchSSLCertificate()
{
    bool retVal = false;
    VTL_TRY
        const std::string serviceBase = getCertificateServiceURL();
        const std::string hostName = getCertificateHostName();
        if (Utils::trim(serviceBase).empty() || Utils::trim(hostName).empty()) {
            LOG_NOTE(Utils::stringWithFormat("no certificate service set (%s, %s): nothing is fetched",
                                             CERTIFICATE_SERVICE_URL_KEY, CERTIFICATE_HOST_NAME_KEY));
            break;
        }
        const std::string url = serviceURL(serviceBase, "/localhostkey");
        const std::string filePath = InternalCoordinator::getSysConfigFolderPath() + "ccache.txt";
        // Only a download that decrypts to a usable certificate and key replaces the cache.
        auto isUsable = [&hostName](const std::string& reply) {
            Crypto::Result plainText = decryptCache(reply);
            std::string reason = "it does not decrypt under the cache password";
            if (plainText && checkCertificateText(*plainText, hostName, reason)) {
                return true;
            }
            LOG_ERROR("the downloaded certificate is not usable: " + reason);
            return false;
        };
        retVal = fetchCertificate(url, filePath, "POST", "", isUsable);
        SANITY_CHECK(retVal);
        SANITY_CHECK(HTTPRequest::loadCachedCertificates());
        LOG_NOTE(Utils::stringWithFormat("fetched HTTPS certificate into %s", filePath.c_str()));
    VTL_CATCH
    return retVal;
}

bool HTTPRequest::fetchRootCertificate()
{
    bool retVal = false;
    VTL_TRY
        const std::string base = getRootCertificateURL();
        if (Utils::trim(base).empty()) {
            LOG_NOTE(Utils::stringWithFormat("no CA bundle download set (%s): nothing is fetched", ROOT_CERTIFICATE_URL_KEY));
            break;
        }
        const std::string filePath = InternalCoordinator::getSysConfigFolderPath() + "cacert.pem";
        auto isBundle = [](const std::string& reply) {
            if (firstCertificate(reply)) {
                return true;
            }
            LOG_ERROR("the downloaded CA bundle holds no certificate");
            return false;
        };
        retVal = fetchCertificate(serviceURL(base, "/ca/cacert.pem"), filePath, "GET", "", isBundle);
        if (retVal) {
            LOG_NOTE(Utils::stringWithFormat("fetched HTTPS root certificate into %s", filePath.c_str()));
        }
    VTL_CATCH
    return retVal;
}

bool HTTPRequest::loadCachedCertificates()
{
    bool retVal = false;
    VTL_TRY
        const std::string filePath = InternalCoordinator::getSysConfigFolderPath() + "ccache.txt";
        if (!Dirs::fileExists(filePath)) {
            break;
        }
        Crypto::Result plainText = decryptCache(Dirs::slurpFile(filePath));
        if (!plainText) {
            break;
        }
        const size_t marker = plainText->find(kPrivateKeyMarker);
        if (marker == std::string::npos) {
            break;
        }
        fFullChainPEM = plainText->substr(0, marker);
        fPrivateKeyPEM = plainText->substr(marker);
        retVal = true;
    VTL_CATCH
    return retVal;
}

int64_t HTTPRequest::getCertificateValiditySeconds()
{
    int64_t retVal = 0;
    VTL_TRY
        std::unique_ptr<X509, X509Deleter> cert = firstCertificate(fFullChainPEM);
        SANITY_CHECK(cert);
        const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
        if (!notAfter) {
            LOG_ERROR("notAfter failed");
            break;
        }
        int days = 0;
        int seconds = 0;
        if (!ASN1_TIME_diff(&days, &seconds, nullptr, notAfter)) {
            LOG_ERROR("time diff failed");
            break;
        }
        retVal = static_cast<int64_t>(days) * 86400 + seconds;
        LOG_NOTE(Utils::stringWithFormat("certificate still valid for %lld seconds", static_cast<long long>(retVal)));
    VTL_CATCH
    return retVal;
}

int64_t HTTPRequest::provisionCertificates()
{
    int64_t retVal = -1;
    VTL_TRY
        loadCachedCertificates();
        auto hasCertificate = [] { return !fFullChainPEM.empty() && !fPrivateKeyPEM.empty(); };
        if (hasCertificate()) {
            retVal = getCertificateValiditySeconds();
            if (retVal >= CERTIFICATE_REFRESH_SECONDS) {
                break;
            }
        }
        if (fetchSSLCertificate()) {
            retVal = getCertificateValiditySeconds();
        }
        if (!hasCertificate()) {
            LOG_ERROR("no HTTPS certificate: none in the cache and none fetched");
        } else if (retVal < 0) {
            LOG_ERROR("certificate is past its validity date");
        } else if (retVal < CERTIFICATE_REFRESH_SECONDS) {
            LOG_WARNING("certificate is nearing its end of validity date");
        }
    VTL_CATCH
    return retVal;
}

// ----- The local endpoint -------------------------------------------------------------------

int HTTPRequest::fServerPort = 0;
int HTTPRequest::fAttemptServerSocket = 0;
int HTTPRequest::fServerSocket = 0;
int HTTPRequest::fServerSocket6 = 0;
bool HTTPRequest::fIsSocketsStarted = false;
sockaddr_in HTTPRequest::fServerAddress{};
sockaddr_storage HTTPRequest::fClientAddress{};
SSL_CTX* HTTPRequest::fCtx = nullptr;
EVP_PKEY* HTTPRequest::fPkey = nullptr;
std::vector<X509*> HTTPRequest::fCertList;
std::vector<HTTPRequestPtr> HTTPRequest::fActiveRequests;
std::unordered_map<std::string, std::pair<OMScopePtr, std::list<std::string>::iterator>> HTTPRequest::fEnginesByName;
std::list<std::string> HTTPRequest::fScopeOrder;
std::array<unsigned char, 1025> HTTPRequest::fBuffer{};
std::string HTTPRequest::fAccessToken;
bool HTTPRequest::fIsTokenRequired = true;

namespace {

// Bytes read in one visit of a connection, so that one client cannot hold the runtime thread.
constexpr int kMaxStepsPerVisit = 64;
// The endpoint's share of one pass of the event loop.
constexpr std::chrono::microseconds kServeBudget(100);
// Connections accepted in one turn.
constexpr int kMaxAcceptsPerTurn = 16;
// Validity of the endpoint's own certificate.
constexpr long kOwnCertificateDays = 365;

// The library's latest error text (the queue is emptied).
std::string sslErrorText()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return std::strerror(errno);
    }
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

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
        return Utils::stringWithFormat("[%s]:%u", text, ntohs(in6->sin6_port));
    }
    return "an unknown address";
}

// A number at the start of the text (blanks before it allowed); throws when there is none.
int64_t leadingNumber(const std::string& text)
{
    size_t used = 0;
    const long long value = std::stoll(text, &used, 10);
    return value;
}

// The request text for the log: the value of an Authorization header (the access token) left out.
std::string redactedRequestText(const std::string& text)
{
    std::string lower = Utils::toLowerCase(text);
    std::string retVal = text;
    size_t from = 0;
    while ((from = lower.find("authorization:", from)) != std::string::npos) {
        const size_t valueStart = from + 14;
        const size_t valueEnd = std::min(lower.find_first_of("\r\n", valueStart), lower.size());
        retVal.replace(valueStart, valueEnd - valueStart, std::string(valueEnd - valueStart, '*'));
        from = valueEnd;
    }
    return retVal;
}

// A key and a self-signed certificate for localhost (and the configured certificate host name):
// PEM texts; false (logged) when they cannot be made.
bool makeOwnCertificate(const std::string& extraHostName, std::string& certificatePEM, std::string& keyPEM)
{
    bool retVal = false;
    VTL_TRY
        std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
        SANITY_CHECK(key);
        std::unique_ptr<X509, X509Deleter> cert(X509_new());
        SANITY_CHECK(cert);
        SANITY_CHECK(X509_set_version(cert.get(), X509_VERSION_3));
        unsigned char serial[16] = {};
        SANITY_CHECK(RAND_bytes(serial, sizeof(serial)) == 1);
        serial[0] &= 0x7F;
        std::unique_ptr<BIGNUM, decltype(&BN_free)> serialNumber(BN_bin2bn(serial, sizeof(serial), nullptr), BN_free);
        SANITY_CHECK(serialNumber && BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get())));
        SANITY_CHECK(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600));
        SANITY_CHECK(X509_gmtime_adj(X509_getm_notAfter(cert.get()), kOwnCertificateDays * 86400));
        X509_NAME* name = X509_get_subject_name(cert.get());
        SANITY_CHECK(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                                reinterpret_cast<const unsigned char*>("Vantrel"), -1, -1, 0));
        SANITY_CHECK(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                                reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0));
        SANITY_CHECK(X509_set_issuer_name(cert.get(), name));
        SANITY_CHECK(X509_set_pubkey(cert.get(), key.get()));
        std::string altNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
        if (!extraHostName.empty() && extraHostName.find_first_of(",:") == std::string::npos) {
            altNames += ",DNS:" + extraHostName;
        }
        const std::pair<int, std::string> extensions[] = {
            {NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_subject_alt_name, altNames},
        };
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
        bool isExtended = true;
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
            isExtended = isExtended && extension && X509_add_ext(cert.get(), extension, -1);
            X509_EXTENSION_free(extension);
        }
        SANITY_CHECK(isExtended);
        SANITY_CHECK(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);
        std::unique_ptr<BIO, BioDeleter> certBio(BIO_new(BIO_s_mem()));
        std::unique_ptr<BIO, BioDeleter> keyBio(BIO_new(BIO_s_mem()));
        SANITY_CHECK(certBio && keyBio);
        SANITY_CHECK(PEM_write_bio_X509(certBio.get(), cert.get()));
        SANITY_CHECK(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr));
        char* data = nullptr;
        long length = BIO_get_mem_data(certBio.get(), &data);
        certificatePEM.assign(data, static_cast<size_t>(length));
        length = BIO_get_mem_data(keyBio.get(), &data);
        keyPEM.assign(data, static_cast<size_t>(length));
        retVal = true;
    VTL_CATCH
    return retVal;
}

// The endpoint as the event loop sees it.
class LocalEndpoint : public ILocalEndpoint {
public:
    bool open(int port) override { return HTTPRequest::init(port); }
    void serve() override { HTTPRequest::serverLoop(); }
    bool getWaitHandles(std::vector<WaitHandle>& handles, Task::TimePoint& wakeUpTime) override
    {
        return HTTPRequest::getWaitHandles(handles, wakeUpTime);
    }
    void close() override { HTTPRequest::closeAll(); }
};

// Evaluations whose request went before they ended (the runtime stopped): their result slot must
// outlive them.
struct OrphanedEvaluation {
    TaskPtr task;
    std::shared_ptr<IOMNodePtr> result;
};

} // namespace

void HTTPRequest::installLocalEndpoint()
{
    static LocalEndpoint endpoint;
    ILocalEndpoint::install(&endpoint);
}

std::string HTTPRequest::getTokenFilePath()
{
    return InternalCoordinator::getSysConfigFolderPath() + TOKEN_FILE_NAME;
}

std::string HTTPRequest::getOwnCertificatePath()
{
    return InternalCoordinator::getSysConfigFolderPath() + OWN_CERTIFICATE_FILE_NAME;
}

bool HTTPRequest::isLoopbackAddress(const sockaddr_storage& address)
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
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

bool HTTPRequest::provisionAccessToken()
{
    bool retVal = false;
    VTL_TRY
        const std::string required = Utils::toLowerCase(Utils::trim(setting(REQUIRE_TOKEN_KEY, "1")));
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
#ifdef _WIN32
        // The configuration folder admits this user only (its access list): a plain file there, no
        // link, is trusted to hold the token.
        const DWORD attributes = ::GetFileAttributesA(filePath.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            const bool isPrivate = !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
#else
        struct stat info = {};
        if (::lstat(filePath.c_str(), &info) == 0) {
            // Only a private file of this user is trusted to hold the token.
            const bool isPrivate = S_ISREG(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
#endif
            const std::string token = Utils::trim(Dirs::slurpFile(filePath));
            if (isPrivate && token.size() >= 32) {
                fAccessToken = token;
                retVal = true;
                break;
            }
            LOG_WARNING(Utils::stringWithFormat("%s is not a private token file of this user: a new token replaces it",
                                                filePath.c_str()));
        }
        unsigned char bytes[32] = {};
        SANITY_CHECK(RAND_bytes(bytes, sizeof(bytes)) == 1);
        static const char digits[] = "0123456789abcdef";
        std::string token;
        for (unsigned char byte : bytes) {
            token += digits[byte >> 4];
            token += digits[byte & 0x0F];
        }
        SANITY_CHECK(replaceFile(filePath, token + "\n"));
        fAccessToken = token;
        LOG_NOTE(Utils::stringWithFormat("made the access token of the local VQL endpoint in %s", filePath.c_str()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

bool HTTPRequest::provisionOwnCertificate()
{
    bool retVal = false;
    VTL_TRY
        const std::string certificatePath = getOwnCertificatePath();
        const std::string keyPath = InternalCoordinator::getSysConfigFolderPath() + OWN_KEY_FILE_NAME;
        if (Dirs::fileExists(certificatePath) && Dirs::fileExists(keyPath)) {
            const std::string certificateText = Dirs::slurpFile(certificatePath);
            const std::string keyText = Dirs::slurpFile(keyPath);
            std::string reason;
            if (checkCertificateText(certificateText + keyText, "localhost", reason)) {
                fFullChainPEM = certificateText;
                fPrivateKeyPEM = keyText;
                if (getCertificateValiditySeconds() >= CERTIFICATE_REFRESH_SECONDS) {
                    retVal = true;
                    break;
                }
                reason = "it is nearing its end of validity";
            }
            LOG_NOTE(Utils::stringWithFormat("the endpoint's own certificate is made anew: %s", reason.c_str()));
        }
        std::string certificateText;
        std::string keyText;
        SANITY_CHECK(makeOwnCertificate(Utils::trim(getCertificateHostName()), certificateText, keyText));
        // The key first: a certificate without its key would be useless.
        SANITY_CHECK(replaceFile(keyPath, keyText));
        SANITY_CHECK(replaceFile(certificatePath, certificateText));
        fFullChainPEM = certificateText;
        fPrivateKeyPEM = keyText;
        LOG_NOTE(Utils::stringWithFormat("made a certificate for localhost in %s", certificatePath.c_str()));
        retVal = true;
    VTL_CATCH
    return retVal;
}

void HTTPRequest::closeListeningSockets()
{
    // fAttemptServerSocket is the IPv4 listening socket, or one that never came to listen.
    if (fAttemptServerSocket > 0 && fAttemptServerSocket != fServerSocket) {
        Sockets::closeSocket(fAttemptServerSocket);
    }
    for (int socket : {fServerSocket, fServerSocket6}) {
        if (socket > 0) {
            Sockets::closeSocket(socket);
        }
    }
    fServerSocket = 0;
    fServerSocket6 = 0;
    fAttemptServerSocket = 0;
    if (fIsSocketsStarted) {
        Sockets::cleanup();
        fIsSocketsStarted = false;
    }
}

bool HTTPRequest::openListeningSockets(int port)
{
    bool retVal = false;
    VTL_TRY
        if (!fIsSocketsStarted) {
            SANITY_CHECK(Sockets::startup());
            fIsSocketsStarted = true;
        }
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
        if (bindResult < 0) {
            LOG_ERROR(Utils::stringWithFormat("cannot bind 127.0.0.1:%d: %s", port, Sockets::lastErrorText().c_str()));
        }
        SANITY_CHECK(bindResult >= 0);
        SANITY_CHECK(Sockets::setNonBlocking(fAttemptServerSocket));
        SANITY_CHECK(Sockets::watchListening(fAttemptServerSocket));
        const int backlog = static_cast<int>(Limits::get(Limit::MAX_LOCAL_VQL_CONNECTIONS));
        const int listenResult = ::listen(fAttemptServerSocket, backlog);
        SANITY_CHECK(listenResult >= 0);
        fServerSocket = fAttemptServerSocket;
        // ::1 as well when the system has IPv6; without it, 127.0.0.1 serves alone.
        const int socket6 = Sockets::openStream(AF_INET6);
        if (socket6 > 0) {
            sockaddr_in6 address6 = {};
            address6.sin6_family = AF_INET6;
            address6.sin6_addr = in6addr_loopback;
            address6.sin6_port = htons(static_cast<uint16_t>(port));
            if (Sockets::setOption(socket6, IPPROTO_IPV6, IPV6_V6ONLY, 1) && Sockets::setAddressOwnership(socket6) &&
                ::bind(socket6, reinterpret_cast<const sockaddr*>(&address6), sizeof(address6)) == 0 &&
                Sockets::setNonBlocking(socket6) && Sockets::watchListening(socket6) &&
                ::listen(socket6, backlog) == 0) {
                fServerSocket6 = socket6;
            } else {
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

bool HTTPRequest::init(int port)
{
    bool retVal = false;
    VTL_TRY
        std::memset(&fServerAddress, 0, sizeof(fServerAddress));
        finalize();
        fServerPort = port;
        if (port > 0 && !openListeningSockets(port)) {
            break;
        }
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // Without a certificate service the endpoint serves localhost with a certificate of its own.
        if (Utils::trim(getCertificateServiceURL()).empty()) {
            if (!provisionOwnCertificate()) {
                break;
            }
        } else {
            provisionCertificates();
        }
        SANITY_CHECK(provisionAccessToken());
        fCtx = SSL_CTX_new(TLS_server_method());
        if (!fCtx) {
            LOG_ERROR("Failed to get SSL ctx");
            break;
        }
        SSL_CTX_set_min_proto_version(fCtx, TLS1_2_VERSION);
        SSL_CTX_set_mode(fCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        loadCertificate();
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
        finalize();
    }
    return retVal;
}

bool HTTPRequest::loadCertificate()
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(fCtx);
        if (fPrivateKeyPEM.empty() || fFullChainPEM.empty()) {
            break;
        }
        std::unique_ptr<BIO, BioDeleter> chainBio(BIO_new_mem_buf(fFullChainPEM.data(), static_cast<int>(fFullChainPEM.size())));
        SANITY_CHECK(chainBio);
        bool isFirst = true;
        while (X509* cert = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
            fCertList.push_back(cert);
            long result = 0;
            if (isFirst) {
                result = SSL_CTX_use_certificate(fCtx, cert);
            } else {
                // The context owns a chain certificate once it took it.
                X509_up_ref(cert);
                result = SSL_CTX_add_extra_chain_cert(fCtx, cert);
                if (result != 1) {
                    X509_free(cert);
                }
            }
            if (result != 1) {
                LOG_ERROR(Utils::stringWithFormat("failed to use cert %ld", result));
            }
            isFirst = false;
        }
        ERR_clear_error();
        // No system trust store is read: the endpoint verifies no client certificates.
        std::unique_ptr<BIO, BioDeleter> keyBio(BIO_new_mem_buf(fPrivateKeyPEM.data(), static_cast<int>(fPrivateKeyPEM.size())));
        SANITY_CHECK(keyBio);
        if (fPkey) {
            EVP_PKEY_free(fPkey);
        }
        fPkey = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
        const int useResult = fPkey ? SSL_CTX_use_PrivateKey(fCtx, fPkey) : 0;
        if (useResult != 1) {
            LOG_ERROR(Utils::stringWithFormat("failed to use private key %d %s", useResult, sslErrorText().c_str()));
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

void HTTPRequest::finalize()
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

void HTTPRequest::closeAll()
{
    VTL_TRY
        for (const HTTPRequestPtr& request : fActiveRequests) {
            request->fIsClosed = true;
        }
        // The destructors close the sockets; an evaluation still running keeps its result slot.
        fActiveRequests.clear();
        finalize();
        fEnginesByName.clear();
        fScopeOrder.clear();
    VTL_CATCH
}

HTTPRequest::HTTPRequest(int socket, SSL* ssl) : fSocket(socket), fSSL(ssl)
{
    fWaitEvents = POLLIN;
}

HTTPRequest::~HTTPRequest()
{
    if (fTask && !fTask->getIsTaskCompleted()) {
        // The task writes its result through a pointer into this object: it must not run on.
        static std::vector<OrphanedEvaluation> orphans;
        fTask->setIsExitRequested(true);
        orphans.push_back(OrphanedEvaluation{fTask, fResultSlot});
        orphans.erase(std::remove_if(orphans.begin(), orphans.end(),
                                     [](const OrphanedEvaluation& orphan) { return orphan.task->getIsTaskCompleted(); }),
                      orphans.end());
    }
    if (fSSL) {
        SSL_free(fSSL);
    }
    if (fSocket >= 0) {
        Sockets::closeSocket(fSocket);
    }
}

HTTPRequestPtr HTTPRequest::factory(int socket, SSL* ssl)
{
    HTTPRequestPtr retVal;
    VTL_TRY
        LOG_NOTE("creating HTTPRequest");
        retVal = HTTPRequestPtr(new HTTPRequest(socket, ssl));
    VTL_CATCH
    return retVal;
}

void HTTPRequest::setState(int state)
{
    static const char* const names[] = {"",
                                        "STATE_NEGOTIATING",
                                        "STATE_READING",
                                        "STATE_WRITING",
                                        "STATE_INVALID_REQUEST",
                                        "STATE_ERROR",
                                        "STATE_PROCESSING",
                                        "STATE_FINALIZING",
                                        "STATE_COMPLETE_REQUEST"};
    if (state >= STATE_NEGOTIATING && state <= STATE_COMPLETE_REQUEST) {
        LOG_NOTE(names[state]);
    }
    fState = state;
}

void HTTPRequest::acceptPending()
{
    VTL_TRY
        for (int listening : {fServerSocket, fServerSocket6}) {
            for (int i = 0; listening > 0 && i < kMaxAcceptsPerTurn; ++i) {
                socklen_t length = sizeof(fClientAddress);
                const int socket =
                    Sockets::acceptNonBlocking(listening, reinterpret_cast<sockaddr*>(&fClientAddress), &length);
                if (socket < 1) {
                    break;
                }
                // A reply and the TLS closing are small writes in a row: none waits for the other's
                // acknowledgement.
                Sockets::setOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
                const std::string peer = addressText(fClientAddress);
                if (!isLoopbackAddress(fClientAddress)) {
                    LOG_WARNING(Utils::stringWithFormat("connection from %s refused: not a loop-back address", peer.c_str()));
                    Sockets::closeSocket(socket);
                    continue;
                }
                if (fActiveRequests.size() >= static_cast<size_t>(Limits::get(Limit::MAX_LOCAL_VQL_CONNECTIONS))) {
                    LOG_WARNING(Utils::stringWithFormat("connection from %s refused: %s", peer.c_str(),
                                                        Limits::exceededText(Limit::MAX_LOCAL_VQL_CONNECTIONS).c_str()));
                    Sockets::closeSocket(socket);
                    continue;
                }
                SSL* ssl = fCtx ? SSL_new(fCtx) : nullptr;
                if (!ssl) {
                    LOG_ERROR("failed to start SSL");
                    Sockets::closeSocket(socket);
                    continue;
                }
                HTTPRequestPtr request = factory(socket, ssl);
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
                LOG_NOTE(Utils::stringWithFormat("connection from %s", peer.c_str()));
                request->setState(STATE_NEGOTIATING);
                fActiveRequests.push_back(request);
            }
        }
    VTL_CATCH
}

void HTTPRequest::serverLoop()
{
    static bool isServing = false;
    if (isServing || (fServerSocket == 0 && fActiveRequests.empty())) {
        return;
    }
    isServing = true;
    VTL_TRY
        std::shared_ptr<InternalCoordinator> internalCoordinator;
        ASSIGN(internalCoordinator, std::dynamic_pointer_cast<Vtl::InternalCoordinator>(Vtl::InternalCoordinator::factory()));
        Sockets::beginTurn();
        acceptPending();
        const Task::TimePoint now = Task::Clock::now();
        // The turn ends after its time budget (a handshake is costly): the host's calls and the
        // tasks get the runtime between turns. The next turn goes on where this one stopped.
        static size_t nextVisit = 0;
        const size_t count = fActiveRequests.size();
        const size_t start = count == 0 ? 0 : nextVisit % count;
        size_t visited = 0;
        for (; visited < count; ++visited) {
            if (visited > 0 && Task::Clock::now() - now >= kServeBudget) {
                break;
            }
            const HTTPRequestPtr& request = fActiveRequests[(start + visited) % count];
            // A connection that moved on, or waits for its script, keeps the loop from its long sleeps.
            if (request->visit(now) || request->fState == STATE_PROCESSING) {
                internalCoordinator->reportMessagingActivityInEventLoop();
            }
        }
        for (size_t i = visited; i < count; ++i) {
            fActiveRequests[(start + i) % count]->fHasMoreWork = true;
        }
        nextVisit = start + visited;
        std::erase_if(fActiveRequests, [](const HTTPRequestPtr& request) { return request->fIsClosed; });
    VTL_CATCH
    isServing = false;
}

bool HTTPRequest::getWaitHandles(std::vector<WaitHandle>& handles, Task::TimePoint& wakeUpTime)
{
    bool retVal = true;
    for (int listening : {fServerSocket, fServerSocket6}) {
        if (listening > 0) {
            Sockets::addWaitHandle(handles, listening, POLLIN);
        }
    }
    const auto idle = std::chrono::microseconds(Limits::get(Limit::MAX_LOCAL_VQL_IDLE_MICROSECONDS));
    for (const HTTPRequestPtr& request : fActiveRequests) {
        Task::TimePoint deadline = Task::fNoYield;
        switch (request->fState) {
        case STATE_NEGOTIATING:
        case STATE_READING:
        case STATE_WRITING:
            if (request->fHasMoreWork || (request->fSSL && SSL_pending(request->fSSL) > 0)) {
                retVal = false;
            }
            Sockets::addWaitHandle(handles, request->fSocket, request->fWaitEvents);
            deadline = request->fLastActivity + idle;
            break;
        case STATE_FINALIZING:
            Sockets::addWaitHandle(handles, request->fSocket, request->fWaitEvents);
            deadline = request->fShutdownDeadline;
            break;
        case STATE_PROCESSING:
            // The script runs as a task: the scheduler's own wake-ups apply.
            break;
        default:
            retVal = false;
            break;
        }
        if (deadline != Task::fNoYield && (wakeUpTime == Task::fNoYield || deadline < wakeUpTime)) {
            wakeUpTime = deadline;
        }
    }
    return retVal;
}

bool HTTPRequest::visit(Task::TimePoint now)
{
    bool retVal = false;
    fHasMoreWork = false;
    for (int i = 0; i < kMaxStepsPerVisit && !fIsClosed; ++i) {
        if (!step(now)) {
            return retVal;
        }
        retVal = true;
    }
    fHasMoreWork = !fIsClosed;
    return retVal;
}

bool HTTPRequest::step(Task::TimePoint now)
{
    bool retVal = false;
    VTL_TRY
        const bool isWaitingOnClient = fState == STATE_NEGOTIATING || fState == STATE_READING || fState == STATE_WRITING;
        if (isWaitingOnClient &&
            now - fLastActivity > std::chrono::microseconds(Limits::get(Limit::MAX_LOCAL_VQL_IDLE_MICROSECONDS))) {
            LOG_WARNING(Utils::stringWithFormat("connection from %s closed: %s", fPeer.c_str(),
                                                Limits::exceededText(Limit::MAX_LOCAL_VQL_IDLE_MICROSECONDS).c_str()));
            setState(STATE_FINALIZING);
            retVal = true;
            break;
        }
        ERR_clear_error();
        switch (fState) {
        case STATE_NEGOTIATING: {
            const int result = SSL_accept(fSSL);
            if (result == 1) {
                fLastActivity = now;
                setState(STATE_READING);
                retVal = true;
                break;
            }
            const int error = SSL_get_error(fSSL, result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                fWaitEvents = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                break;
            }
            LOG_ERROR(Utils::stringWithFormat("failed to negotiate handshake SSL %d %s", error, sslErrorText().c_str()));
            setState(STATE_ERROR);
            retVal = true;
            break;
        }
        case STATE_READING: {
            const int count = SSL_read(fSSL, fBuffer.data(), 1024);
            if (count > 0) {
                fBuffer[static_cast<size_t>(count)] = 0;
                fLastActivity = now;
                // Every byte counts, a zero byte included.
                if (fIsHeadParsed) {
                    fContent.append(reinterpret_cast<const char*>(fBuffer.data()), static_cast<size_t>(count));
                    setState(bodyState());
                } else {
                    fRequestText.append(reinterpret_cast<const char*>(fBuffer.data()), static_cast<size_t>(count));
                    setState(acceptRequest());
                }
                retVal = true;
                break;
            }
            const int error = SSL_get_error(fSSL, count);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_NONE) {
                fWaitEvents = POLLIN;
                break;
            }
            LOG_ERROR(Utils::stringWithFormat("failed to read SSL %d %s", error, sslErrorText().c_str()));
            setState(STATE_ERROR);
            retVal = true;
            break;
        }
        case STATE_COMPLETE_REQUEST:
            if (!startEvaluation()) {
                break;
            }
            retVal = true;
            break;
        case STATE_PROCESSING: {
            if (!fTask || !fTask->getIsTaskCompleted()) {
                break;
            }
            fResultNode = *fResultSlot;
            const std::string body = fResultNode ? fResultNode->toString() : "";
            fResponse = "HTTP/1.1 200 OK\nContent-Type: text/plain\nContent-Length: " + std::to_string(body.size()) +
                        "\n\n" + body;
            LOG_NOTE(Utils::stringWithFormat("reply of %zu bytes to %s %s from %s", fResponse.size(), fMethod.c_str(),
                                             fPath.c_str(), fPeer.c_str()));
            LOG_TRACE(Utils::stringWithFormat("Response: %s", fResponse.c_str()));
            fTask.reset();
            fLastActivity = now;
            setState(STATE_WRITING);
            retVal = true;
            break;
        }
        case STATE_WRITING: {
            const size_t rest = fResponse.size() - fBytesWritten;
            const int count = SSL_write(fSSL, fResponse.data() + fBytesWritten,
                                        static_cast<int>(std::min<size_t>(rest, 1 << 20)));
            if (count > 0) {
                fBytesWritten += static_cast<uint64_t>(count);
                fLastActivity = now;
                if (fBytesWritten == fResponse.size()) {
                    setState(STATE_FINALIZING);
                }
                retVal = true;
                break;
            }
            const int error = SSL_get_error(fSSL, count);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                fWaitEvents = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                break;
            }
            LOG_ERROR(Utils::stringWithFormat("SSL write failed: %s", sslErrorText().c_str()));
            setState(STATE_ERROR);
            retVal = true;
            break;
        }
        case STATE_INVALID_REQUEST:
            LOG_ERROR("Invalid request");
            setState(STATE_FINALIZING);
            retVal = true;
            break;
        case STATE_ERROR:
            LOG_ERROR("Error state");
            setState(STATE_FINALIZING);
            retVal = true;
            break;
        case STATE_FINALIZING:
            retVal = finalizeConnection(now);
            break;
        default:
            LOG_ERROR("Undefined state");
            setState(STATE_ERROR);
            retVal = true;
            break;
        }
    VTL_CATCH
    return retVal;
}

bool HTTPRequest::finalizeConnection(Task::TimePoint now)
{
    if (!fIsShutdownStarted) {
        fIsShutdownStarted = true;
        fShutdownDeadline = now + std::chrono::microseconds(Limits::get(Limit::MAX_LOCAL_VQL_SHUTDOWN_MICROSECONDS));
    }
    // A connection that failed in TLS, or never finished its handshake, has nothing to close in TLS.
    int result = 1;
    int error = 0;
    if (SSL_is_init_finished(fSSL)) {
        result = SSL_shutdown(fSSL);
        if (result == 0) {
            result = SSL_shutdown(fSSL);
        }
        error = result == 1 ? 0 : SSL_get_error(fSSL, result);
    }
    ERR_clear_error();
    const bool isWaiting = result != 1 && (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE);
    // The wait for the client's closing is retried on later passes, up to its bound.
    if (isWaiting && now < fShutdownDeadline) {
        fWaitEvents = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return false;
    }
    LOG_NOTE(Utils::stringWithFormat("shutdownResult %d, sslError %d", result, error));
    SSL_free(fSSL);
    fSSL = nullptr;
    Sockets::closeSocket(fSocket);
    fSocket = -1;
    fIsClosed = true;
    return true;
}

bool HTTPRequest::isAuthorized() const
{
    if (!fIsTokenRequired) {
        return true;
    }
    const std::string value = Utils::trim(fAuthorization);
    const size_t blank = value.find(' ');
    if (fAccessToken.empty() || blank == std::string::npos ||
        Utils::toLowerCase(value.substr(0, blank)) != "bearer") {
        return false;
    }
    const std::string token = Utils::trim(value.substr(blank + 1));
    return token.size() == fAccessToken.size() && CRYPTO_memcmp(token.data(), fAccessToken.data(), token.size()) == 0;
}

int HTTPRequest::acceptRequest()
{
    int retVal = STATE_INVALID_REQUEST;
    VTL_TRY
        if (getLogLevel() >= Logger::LOG_LEVEL_TRACE) {
            LOG_TRACE(Utils::stringWithFormat("accepting request %s", redactedRequestText(fRequestText).c_str()));
        }
        const int64_t headLimit = Limits::get(Limit::MAX_LOCAL_VQL_HEAD_BYTES);
        const size_t headEnd = fRequestText.find("\r\n\r\n");
        if (fRequestText.size() < 4 || headEnd == std::string::npos) {
            if (static_cast<int64_t>(fRequestText.size()) > headLimit) {
                LOG_ERROR(Utils::stringWithFormat("request from %s refused: %s bytes", fPeer.c_str(),
                                                  Limits::exceededText(Limit::MAX_LOCAL_VQL_HEAD_BYTES).c_str()));
                break;
            }
            LOG_NOTE("No two consecutive line endings in content");
            retVal = STATE_READING;
            break;
        }
        if (static_cast<int64_t>(headEnd) > headLimit) {
            LOG_ERROR(Utils::stringWithFormat("request from %s refused: %s bytes", fPeer.c_str(),
                                              Limits::exceededText(Limit::MAX_LOCAL_VQL_HEAD_BYTES).c_str()));
            break;
        }
        const std::string head = fRequestText.substr(0, headEnd);
        fContent = fRequestText.substr(headEnd + 4);
        fRequestText.resize(headEnd + 4);
        fIsHeadParsed = true;
        const StringList segments = Utils::lineStrSplit(head, true);
        SANITY_CHECK(segments.size() > 3);
        const StringList verbSegments = Utils::strSplit(segments[0], ' ', false);
        SANITY_CHECK(verbSegments.size() == 3);
        fMethod = verbSegments[0];
        fPath = verbSegments[1];
        fVersion = verbSegments[2];
        for (size_t i = 1; i < segments.size() && !segments[i].empty(); ++i) {
            const std::string& line = segments[i];
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string name = Utils::toLowerCase(line.substr(0, colon));
            const std::string value = Utils::trim(line.substr(colon + 1));
            if (name == "host") {
                const StringList hostSegments = Utils::strSplit(value, ':', false);
                if (hostSegments.size() == 1) {
                    fHost = Utils::toLowerCase(hostSegments[0]);
                } else if (hostSegments.size() == 2) {
                    fHost = Utils::toLowerCase(hostSegments[0]);
                    fPort = leadingNumber(hostSegments[1]);
                }
            } else if (name == "content-length") {
                fContentLength = leadingNumber(value);
            } else if (name == "authorization") {
                fAuthorization = value;
            }
        }
        LOG_NOTE(Utils::stringWithFormat("%s %s from %s, %zu bytes of head", fMethod.c_str(), fPath.c_str(),
                                         fPeer.c_str(), fRequestText.size()));
        if (!isAuthorized()) {
            LOG_ERROR(Utils::stringWithFormat("request from %s refused: %s access token", fPeer.c_str(),
                                              fAuthorization.empty() ? "no" : "a wrong"));
            retVal = STATE_ERROR;
            break;
        }
        if (fContentLength < 0 || fContentLength > Limits::get(Limit::MAX_LOCAL_VQL_BODY_BYTES)) {
            LOG_ERROR(Utils::stringWithFormat("request from %s refused: Content-Length %lld, %s bytes", fPeer.c_str(),
                                              static_cast<long long>(fContentLength),
                                              Limits::exceededText(Limit::MAX_LOCAL_VQL_BODY_BYTES).c_str()));
            break;
        }
        retVal = bodyState();
    VTL_CATCH
    return retVal;
}

int HTTPRequest::bodyState()
{
    LOG_NOTE(Utils::stringWithFormat("content-length: %lu", static_cast<unsigned long>(fContentLength)));
    LOG_NOTE(Utils::stringWithFormat("content size: %lu", static_cast<unsigned long>(fContent.size())));
    if (fContent.size() == static_cast<uint64_t>(fContentLength)) {
        return STATE_COMPLETE_REQUEST;
    }
    if (fContent.size() > static_cast<uint64_t>(fContentLength)) {
        LOG_ERROR(Utils::stringWithFormat("request from %s refused: a body longer than its Content-Length of %lld",
                                          fPeer.c_str(), static_cast<long long>(fContentLength)));
        return STATE_INVALID_REQUEST;
    }
    return STATE_READING;
}

OMScopePtr HTTPRequest::scopeForPath(const std::string& name)
{
    auto found = fEnginesByName.find(name);
    if (found != fEnginesByName.end()) {
        fScopeOrder.splice(fScopeOrder.begin(), fScopeOrder, found->second.second);
        return found->second.first;
    }
    OMScopePtr scope = OMScope::factory();
    if (!scope) {
        return nullptr;
    }
    const size_t limit = static_cast<size_t>(Limits::get(Limit::MAX_LOCAL_VQL_SCOPES));
    while (!fScopeOrder.empty() && fEnginesByName.size() >= limit) {
        LOG_NOTE(Utils::stringWithFormat("scope %s dropped: %s", fScopeOrder.back().c_str(),
                                         Limits::exceededText(Limit::MAX_LOCAL_VQL_SCOPES).c_str()));
        fEnginesByName.erase(fScopeOrder.back());
        fScopeOrder.pop_back();
    }
    fScopeOrder.push_front(name);
    fEnginesByName.emplace(name, std::make_pair(scope, fScopeOrder.begin()));
    return scope;
}

bool HTTPRequest::startEvaluation()
{
    bool retVal = false;
    VTL_TRY
        const std::string certificateHostName = Utils::toLowerCase(Utils::trim(getCertificateHostName()));
        const bool isHostAccepted = fHost == "localhost" || fHost == "127.0.0.1" ||
                                    (!certificateHostName.empty() && fHost == certificateHostName);
        if (!isHostAccepted || fPort != fServerPort || fContent.empty()) {
            LOG_ERROR("Invalid request (host, port, content not acceptable");
            setState(STATE_ERROR);
            retVal = true;
            break;
        }
        fResultNode = OMStored::undefinedFactory();
        fResultSlot = std::make_shared<IOMNodePtr>(fResultNode);
        fInputStream = InputStreamString::factory("");
        auto stringStream = std::dynamic_pointer_cast<InputStreamString>(fInputStream);
        if (!stringStream) {
            SANITY_CHECK_FAILED("httpRequest->fInputStream");
            break;
        }
        stringStream->feed(fContent);
        LOG_TRACE(Utils::stringWithFormat("script: %s", fContent.c_str()));
        const std::string scopeName = Utils::toLowerCase(fPath);
        fScope = scopeForPath(scopeName);
        SANITY_CHECK(fScope);
        LOG_NOTE(Utils::stringWithFormat("Scope name: %s", scopeName.c_str()));
        fParseNode = OMStored::undefinedFactory();
        SANITY_CHECK(fParseNode);
        fTask = ParseAndEvalStreamTask::factory(fParseNode, fScope, fInputStream, fResultSlot.get());
        SANITY_CHECK(fTask);
        SANITY_CHECK(Task::startTask(fTask));
        setState(STATE_PROCESSING);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
