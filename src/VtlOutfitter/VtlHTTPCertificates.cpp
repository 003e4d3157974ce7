#include "VtlOutfitter/VtlHTTPCertificates.h"

#ifndef _WIN32
#include <fcntl.h>
#include <stdio.h>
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
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "VtlCoordinator/VtlInternalCoordinator.h"
#include "VtlLogger/VtlLogger.h"
#include "VtlOutfitter/VtlCURL.h"
#include "VtlOutfitter/VtlCrypto.h"
#include "VtlOutfitter/VtlHTTPServer.h"
#include "VtlOutfitter/VtlOpenSSLOwners.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlUtils.h"

#ifdef _WIN32
#include "VtlOutfitter/VtlSockets.h"
#endif

namespace Vtl {

std::string HTTPCertificates::fFullChainPEM;
std::string HTTPCertificates::fPrivateKeyPEM;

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

X509Owner firstCertificate(const std::string& pem)
{
    BIOOwner bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    return X509Owner(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The cache as this endpoint writes it: the prefix, then Base64 of a random salt, a random nonce,
// the AES-256-GCM encryption of the text and its tag. The key is derived from the password and
// the salt with PBKDF2 (HMAC-SHA-256): the password is no key itself, and a changed or damaged
// file does not decrypt. (The certificate service replies in the older salted format, which has
// neither: it is read, and the cache then rewritten in this one.)
const char* const kCachePrefix = "vtlcache2:";
constexpr size_t kCacheSaltBytes = 16;
constexpr size_t kCacheNonceBytes = 12;
constexpr size_t kCacheTagBytes = 16;
constexpr int kCacheKeyIterations = 200000;

// The key of the password and the salt; wiped with the object.
struct CacheKey {
    unsigned char bytes[32] = {};
    bool isMade = false;
    CacheKey(const std::string& password, const unsigned char* salt)
    {
        isMade = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                                   static_cast<int>(kCacheSaltBytes), kCacheKeyIterations, EVP_sha256(),
                                   sizeof(bytes), bytes) == 1;
    }
    ~CacheKey() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
    CacheKey(const CacheKey&) = delete;
    CacheKey& operator=(const CacheKey&) = delete;
};

Crypto::Result sealCache(const std::string& plainText, const std::string& password)
{
    std::string sealed(kCacheSaltBytes + kCacheNonceBytes + plainText.size() + kCacheTagBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
    if (RAND_bytes(bytes, static_cast<int>(kCacheSaltBytes + kCacheNonceBytes)) != 1) {
        return std::nullopt;
    }
    CacheKey key(password, bytes);
    CipherCtxOwner context(EVP_CIPHER_CTX_new());
    unsigned char* out = bytes + kCacheSaltBytes + kCacheNonceBytes;
    int length = 0;
    int finalLength = 0;
    if (!key.isMade || !context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, bytes + kCacheSaltBytes) != 1 ||
        EVP_EncryptUpdate(context.get(), out, &length, reinterpret_cast<const unsigned char*>(plainText.data()),
                          static_cast<int>(plainText.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + length, &finalLength) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kCacheTagBytes),
                            out + plainText.size()) != 1) {
        return std::nullopt;
    }
    Crypto::Result encoded = Crypto::base64Encode(sealed);
    if (!encoded) {
        return std::nullopt;
    }
    return kCachePrefix + *encoded;
}

// The text of a sealed cache; none when it is not in the format, or the password or any byte is
// not what sealed it.
Crypto::Result openCache(const std::string& cacheText, const std::string& password)
{
    Crypto::Result sealed = Crypto::base64Decode(cacheText.substr(std::strlen(kCachePrefix)));
    if (!sealed || sealed->size() < kCacheSaltBytes + kCacheNonceBytes + kCacheTagBytes) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed->data());
    const size_t cipherBytes = sealed->size() - kCacheSaltBytes - kCacheNonceBytes - kCacheTagBytes;
    const unsigned char* cipher = bytes + kCacheSaltBytes + kCacheNonceBytes;
    CacheKey key(password, bytes);
    CipherCtxOwner context(EVP_CIPHER_CTX_new());
    std::string plainText(cipherBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plainText.data());
    int length = 0;
    int finalLength = 0;
    std::string tag(reinterpret_cast<const char*>(cipher + cipherBytes), kCacheTagBytes);
    if (!key.isMade || !context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes, bytes + kCacheSaltBytes) != 1 ||
        EVP_DecryptUpdate(context.get(), out, &length, cipher, static_cast<int>(cipherBytes)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kCacheTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), out + length, &finalLength) != 1) {
        OPENSSL_cleanse(plainText.data(), plainText.size());
        return std::nullopt;
    }
    return plainText;
}

// The text after decryption, in either format (the older one says so); surrounding blanks and
// line ends of the file are not part of it.
Crypto::Result decryptCache(const std::string& cacheText, bool* isOlderFormat = nullptr)
{
    const std::string text = Utils::trim(cacheText);
    const std::string password = HTTPCertificates::getCertificateCachePassword();
    const bool isOlder = text.rfind(kCachePrefix, 0) != 0;
    if (isOlderFormat) {
        *isOlderFormat = isOlder;
    }
    return isOlder ? Crypto::decryptAESSalted(text, password) : openCache(text, password);
}

// Validity of the endpoint's own certificate.
constexpr long kOwnCertificateDays = 365;

// PEM texts; false (logged) when they cannot be made.
bool makeOwnCertificate(const std::string& extraHostName, std::string& certificatePEM, std::string& keyPEM)
{
    bool retVal = false;
    VTL_TRY
        PKeyOwner key(EVP_EC_gen("P-256"));
        SANITY_CHECK(key);
        X509Owner cert(X509_new());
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
        BIOOwner certBio(BIO_new(BIO_s_mem()));
        BIOOwner keyBio(BIO_new(BIO_s_mem()));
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

} // namespace

bool HTTPCertificates::replaceFile(const std::string& filePath, const std::string& content)
{
    bool retVal = false;
    VTL_TRY
        std::string problem;
        if (!Dirs::replaceFile(filePath, content, FileReplacement::PRIVATE, problem)) {
            LOG_ERROR(problem);
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

std::string HTTPCertificates::getCertificateServiceURL()
{
    return setting(CERTIFICATE_SERVICE_URL_KEY, "");
}

std::string HTTPCertificates::getCertificateHostName()
{
    return setting(CERTIFICATE_HOST_NAME_KEY, "");
}

std::string HTTPCertificates::getCertificateCachePassword()
{
    return setting(CERTIFICATE_CACHE_PASSWORD_KEY, kDefaultCachePassword);
}

std::string HTTPCertificates::getRootCertificateURL()
{
    return setting(ROOT_CERTIFICATE_URL_KEY, "");
}

std::string HTTPCertificates::fetchWithCurl(const std::string& url, const std::string& contentType, const std::string& method,
                                       std::string body)
{
    std::string retVal;
    VTL_TRY
        // Bodies and replies carry keys and certificates: their sizes only, at every level.
        LOG_NOTE(Utils::stringWithFormat("%s (%s) %s, %zu bytes", url.c_str(), contentType.c_str(), method.c_str(),
                                         body.size()));
        const CURLFunctions* f = CURLWrapper::functions();
        if (!f) {
            break;
        }
        std::unique_ptr<CURL, CurlDeleter> handle(f->easyInit(), CurlDeleter{f});
        CURL* curl = handle.get();
        SANITY_CHECK(curl);
        // The check names the handle alone, as the call did before libcurl came through a table.
        SANITY_CHECK_AS("CURLWrapper::initializeCURL(curl)", CURLWrapper::initializeCURL(*f, curl));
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
        retVal = std::move(responseBody);
    VTL_CATCH
    return retVal;
}

bool HTTPCertificates::fetchCertificate(const std::string& url, const std::string& filePath, const std::string& method,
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

bool HTTPCertificates::checkCertificateText(const std::string& plainText, const std::string& hostName, std::string& reason)
{
    bool retVal = false;
    VTL_TRY
        const size_t marker = plainText.find(kPrivateKeyMarker);
        if (marker == std::string::npos) {
            reason = "no private key";
            break;
        }
        X509Owner cert = firstCertificate(plainText.substr(0, marker));
        if (!cert) {
            reason = "no certificate before the private key";
            break;
        }
        const std::string keyText = plainText.substr(marker);
        BIOOwner keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
        SANITY_CHECK(keyBio);
        PKeyOwner key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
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

bool HTTPCertificates::fetchSSLCertificate()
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
        const std::string filePath = Dirs::pathInFolder(InternalCoordinator::getSysConfigFolderPath(), "ccache.txt");
        // No private configuration folder (its refusal has been logged): nowhere to keep a key.
        if (filePath.empty()) {
            break;
        }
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

bool HTTPCertificates::fetchRootCertificate()
{
    bool retVal = false;
    VTL_TRY
        const std::string base = getRootCertificateURL();
        if (Utils::trim(base).empty()) {
            LOG_NOTE(Utils::stringWithFormat("no CA bundle download set (%s): nothing is fetched", ROOT_CERTIFICATE_URL_KEY));
            break;
        }
        const std::string filePath = Dirs::pathInFolder(InternalCoordinator::getSysConfigFolderPath(), "cacert.pem");
        if (filePath.empty()) {
            break;
        }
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

bool HTTPCertificates::loadCachedCertificates()
{
    bool retVal = false;
    VTL_TRY
        const std::string filePath = Dirs::pathInFolder(InternalCoordinator::getSysConfigFolderPath(), "ccache.txt");
        if (!Dirs::exists(filePath)) {
            break;
        }
        // The cache holds the private key: read only when it is this user's alone.
        std::string cacheText;
        std::string problem;
        if (!Dirs::readWholeFile(filePath, cacheText, problem, FileTrust::PRIVATE)) {
            LOG_ERROR(problem);
            break;
        }
        bool isOlderFormat = false;
        Crypto::Result plainText = decryptCache(cacheText, &isOlderFormat);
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
        // A cache of the older format (a download, or a cache of an earlier version) is read once:
        // it is written again, authenticated, under a key derived from the password.
        if (isOlderFormat) {
            Crypto::Result sealed = sealCache(*plainText, getCertificateCachePassword());
            if (sealed && replaceFile(filePath, *sealed)) {
                LOG_NOTE(Utils::stringWithFormat("the certificate cache %s is rewritten in its authenticated format",
                                                 filePath.c_str()));
            } else {
                LOG_ERROR(Utils::stringWithFormat("the certificate cache %s stays in its older format", filePath.c_str()));
            }
        }
        OPENSSL_cleanse(plainText->data(), plainText->size());
    VTL_CATCH
    return retVal;
}

int64_t HTTPCertificates::getCertificateValiditySeconds()
{
    int64_t retVal = 0;
    VTL_TRY
        X509Owner cert = firstCertificate(fFullChainPEM);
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

int64_t HTTPCertificates::provisionCertificates()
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

std::string HTTPCertificates::getOwnCertificatePath()
{
    return Dirs::pathInFolder(InternalCoordinator::getSysConfigFolderPath(), OWN_CERTIFICATE_FILE_NAME);
}

bool HTTPCertificates::provisionOwnCertificate()
{
    bool retVal = false;
    VTL_TRY
        const std::string certificatePath = getOwnCertificatePath();
        const std::string keyPath = Dirs::pathInFolder(InternalCoordinator::getSysConfigFolderPath(), OWN_KEY_FILE_NAME);
        if (keyPath.empty()) {
            LOG_ERROR("no private configuration folder for the endpoint's key: the endpoint is not opened");
            break;
        }
        if (Dirs::exists(certificatePath) && Dirs::exists(keyPath)) {
            // Only this user's files are trusted, the key only when no other user may read it.
            std::string certificateText;
            std::string keyText;
            std::string reason;
            if (Dirs::readWholeFile(certificatePath, certificateText, reason, FileTrust::OWN) &&
                Dirs::readWholeFile(keyPath, keyText, reason, FileTrust::PRIVATE) &&
                checkCertificateText(certificateText + keyText, "localhost", reason)) {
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

} // namespace Vtl
