#include "VtlOutfitter/VtlHTTPServer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlOutfitter/VtlCURL.h"
#include "VtlOutfitter/VtlCrypto.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

std::string HTTPRequest::fFullChainPEM;
std::string HTTPRequest::fPrivateKeyPEM;

namespace {

const char* const kPrivateKeyMarker = "-----BEGIN PRIVATE KEY-----";
const char* const kDefaultCachePassword = "Qm7_pRtavu_4082w";
constexpr long kFetchTimeoutSeconds = 10;

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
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
        std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
        CURL* curl = handle.get();
        SANITY_CHECK(curl);
        SANITY_CHECK(CURLWrapper::initializeCURL(curl));
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kFetchTimeoutSeconds);
        std::string responseHeaders;
        std::string responseBody;
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CURLWrapper::curl_to_string);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &responseHeaders);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CURLWrapper::curl_to_string);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &responseBody);
        std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
        SANITY_CHECK(headers);
        curl_slist* withType = curl_slist_append(headers.get(), ("Content-Type: " + contentType).c_str());
        SANITY_CHECK(withType);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        if (method == "POST") {
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        const CURLcode res = curl_easy_perform(curl);
        long responseCode = 0;
        if (res == CURLE_OK) {
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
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

} // namespace Vtl
