#include "VtlOutfitter/VtlCURL.h"

#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

std::string CURLWrapper::getCABundlePath()
{
    const char* configured = std::getenv("CURL_CA_BUNDLE");
    return configured ? std::string(configured) : std::string();
}

CURLWrapper::PeerVerification CURLWrapper::getPeerVerificationFromEnvironment()
{
    const char* configured = std::getenv("CURL_SSL_VERIFYPEER");
    if (!configured || !*configured) {
        return PeerVerification::DEFAULT;
    }
    const std::string value = Utils::toLowerCase(Utils::trim(configured));
    if (value == "0" || value == "false" || value == "no") {
        return PeerVerification::OFF;
    }
    return PeerVerification::ON;
}

bool CURLWrapper::restrictProtocols(CURL* curl)
{
    return curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
           curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
}

bool CURLWrapper::isWithinResponseLimit(size_t currentSize, size_t addedSize)
{
    const uint64_t limit = static_cast<uint64_t>(Limits::get(Limit::MAX_HTTP_RESPONSE_BYTES));
    if (static_cast<uint64_t>(currentSize) + static_cast<uint64_t>(addedSize) <= limit) {
        return true;
    }
    LOG_ERROR(Limits::exceededText(Limit::MAX_HTTP_RESPONSE_BYTES) + " bytes: the transfer stops");
    return false;
}

bool CURLWrapper::initializeCURL(CURL* curl)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(curl);
        const std::string caBundlePath = getCABundlePath();
        if (!caBundlePath.empty()) {
            SANITY_CHECK(curl_easy_setopt(curl, CURLOPT_CAINFO, caBundlePath.c_str()) == CURLE_OK);
        }
        // The downloaded key becomes the endpoint's identity: it is taken from a verified peer only.
        if (getPeerVerificationFromEnvironment() == PeerVerification::OFF) {
            LOG_WARNING("CURL_SSL_VERIFYPEER ignored: the certificate download always verifies its peer");
        }
        SANITY_CHECK(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK);
        SANITY_CHECK(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK);
        SANITY_CHECK(restrictProtocols(curl));
        retVal = true;
    VTL_CATCH
    return retVal;
}

size_t CURLWrapper::curl_to_string(char* bytes, size_t size, size_t count, void* data)
{
    size_t retVal = 0;
    VTL_TRY
        SANITY_CHECK(data);
        std::string* text = static_cast<std::string*>(data);
        const size_t byteCount = size * count;
        if (!isWithinResponseLimit(text->size(), byteCount)) {
            break;
        }
        text->append(bytes, byteCount);
        retVal = byteCount;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
