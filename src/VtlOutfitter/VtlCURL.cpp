/*
 * Hands out a table of libcurl function pointers, taken from the linked library on Windows and by
 * dlopen elsewhere, and sets up transfer handles through that table. functions() comes first:
 * under gCURLMutex it gets the table and runs curl_global_init, and what it returns is the f that
 * initializeCURL and restrictProtocols take. curl_to_string then collects a response piece by
 * piece, asking isWithinResponseLimit before it appends. releaseGlobalState undoes the global
 * initialisation but keeps the table, so a later functions() can initialise again.
 */
#include "VtlOutfitter/VtlCURL.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <mutex>
#include <string>

#include "VtlLogger/VtlLogger.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

namespace {

// Guards the loading and libcurl's global initialisation and cleanup (neither is thread-safe in
// every libcurl this builds with).
std::mutex gCURLMutex;
// Read and written under gCURLMutex. It keeps curl_global_init and curl_global_cleanup paired: one
// cleanup for one successful initialisation.
bool gIsGlobalStateInitialised = false;

#ifdef _WIN32

// Filled by position, so the order must follow the members of CURLFunctions. A new member needs
// its entry here and a bindFunction line in the branch for the other platforms.
const CURLFunctions kLinkedFunctions = {
    &curl_easy_init,         &curl_easy_cleanup,       &curl_easy_setopt,  &curl_easy_perform,
    &curl_easy_getinfo,      &curl_easy_option_by_id,  &curl_easy_option_by_name,
    &curl_slist_append,      &curl_slist_free_all,     &curl_share_init,   &curl_share_setopt,
    &curl_share_cleanup,     &curl_global_init,        &curl_global_cleanup,
};

// Under gCURLMutex.
const CURLFunctions* loadFunctions(std::string& failure)
{
    return &kLinkedFunctions;
}

#else

// The name carries the ABI version, so it is found on systems that lack the development package's
// plain libcurl.so link.
const char* const kCURLLibraryName = "libcurl.so.4";
CURLFunctions gLoadedFunctions = {};
bool gIsLoadTried = false;
// Doubles as the success flag: after the attempt, empty means that gLoadedFunctions is complete.
std::string gLoadFailure;

// Function is deduced from the slot, so the pointer takes the type that CURLFunctions declares.
// dlsym checks no signature: a wrong declaration there would go unnoticed here.
template <typename Function>
bool bindFunction(void* library, const char* name, Function& slot, std::string& failure)
{
    slot = reinterpret_cast<Function>(::dlsym(library, name));
    if (!slot) {
        failure = Utils::stringWithFormat("%s has no %s", kCURLLibraryName, name);
    }
    return slot != nullptr;
}

// Under gCURLMutex. One attempt per process: the library stays loaded once it is.
const CURLFunctions* loadFunctions(std::string& failure)
{
    if (!gIsLoadTried) {
        // Set before the attempt, so that a failed load is not repeated either: later calls get
        // the stored reason again.
        gIsLoadTried = true;
        // RTLD_NOW resolves undefined function symbols here, so a mismatch shows as a load failure
        // and not in the middle of a request. RTLD_LOCAL keeps the symbols out of the lookup of
        // libraries loaded later.
        void* library = ::dlopen(kCURLLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* reason = ::dlerror();
            // Falls back to the library name, because an empty reason would count as success
            // below.
            gLoadFailure = reason ? reason : kCURLLibraryName;
        } else {
            CURLFunctions& f = gLoadedFunctions;
            std::string& why = gLoadFailure;
            // The chain stops at the first missing function, so the stored reason names that one.
            const bool isComplete =
                bindFunction(library, "curl_easy_init", f.easyInit, why) &&
                bindFunction(library, "curl_easy_cleanup", f.easyCleanup, why) &&
                bindFunction(library, "curl_easy_setopt", f.easySetopt, why) &&
                bindFunction(library, "curl_easy_perform", f.easyPerform, why) &&
                bindFunction(library, "curl_easy_getinfo", f.easyGetinfo, why) &&
                bindFunction(library, "curl_easy_option_by_id", f.easyOptionById, why) &&
                bindFunction(library, "curl_easy_option_by_name", f.easyOptionByName, why) &&
                bindFunction(library, "curl_slist_append", f.slistAppend, why) &&
                bindFunction(library, "curl_slist_free_all", f.slistFreeAll, why) &&
                bindFunction(library, "curl_share_init", f.shareInit, why) &&
                bindFunction(library, "curl_share_setopt", f.shareSetopt, why) &&
                bindFunction(library, "curl_share_cleanup", f.shareCleanup, why) &&
                bindFunction(library, "curl_global_init", f.globalInit, why) &&
                bindFunction(library, "curl_global_cleanup", f.globalCleanup, why);
            if (!isComplete) {
                ::dlclose(library);
                // The slots bound before the missing one point into the library just closed.
                gLoadedFunctions = {};
            }
        }
    }
    failure = gLoadFailure;
    return gLoadFailure.empty() ? &gLoadedFunctions : nullptr;
}

#endif

} // namespace

// Loading and initialising share one lock, so two threads making the first call cannot both run
// curl_global_init. Unlike a failed load, a failed initialisation is tried again at the next call.
const CURLFunctions* CURLWrapper::functions()
{
    const CURLFunctions* retVal = nullptr;
    VTL_TRY
        std::string failure;
        {
            std::lock_guard<std::mutex> lock(gCURLMutex);
            const CURLFunctions* loaded = loadFunctions(failure);
            if (loaded && !gIsGlobalStateInitialised) {
                const CURLcode code = loaded->globalInit(CURL_GLOBAL_ALL);
                if (code != CURLE_OK) {
                    failure = Utils::stringWithFormat("curl_global_init gives %d", static_cast<int>(code));
                    loaded = nullptr;
                }
                gIsGlobalStateInitialised = loaded != nullptr;
            }
            retVal = loaded;
        }
        // Logged after the lock is released, so other threads do not wait for the logger.
        if (!retVal) {
            LOG_ERROR(Utils::stringWithFormat("libcurl cannot be used (%s): HTTP requests fail", failure.c_str()));
        }
    VTL_CATCH
    return retVal;
}

void CURLWrapper::releaseGlobalState()
{
    VTL_TRY
        std::lock_guard<std::mutex> lock(gCURLMutex);
        if (gIsGlobalStateInitialised) {
            std::string failure;
            // With the flag set, an earlier load has succeeded, so this only fetches the same
            // table again.
            const CURLFunctions* loaded = loadFunctions(failure);
            SANITY_CHECK(loaded);
            loaded->globalCleanup();
            gIsGlobalStateInitialised = false;
        }
    VTL_CATCH
}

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
    // " False " becomes "false" and gives OFF, while "off" is none of the three words and gives
    // ON.
    const std::string value = Utils::toLowerCase(Utils::trim(configured));
    if (value == "0" || value == "false" || value == "no") {
        return PeerVerification::OFF;
    }
    return PeerVerification::ON;
}

bool CURLWrapper::restrictProtocols(const CURLFunctions& f, CURL* curl)
{
    // Both options must be taken. If only the first is, the bit masks below set the two again.
    if (f.easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        f.easySetopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK) {
        return true;
    }
    // A libcurl older than 7.85 has only the bit masks (named by number: newer headers mark the
    // names deprecated).
    constexpr CURLoption kProtocols = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
    constexpr CURLoption kRedirectProtocols = static_cast<CURLoption>(CURLOPTTYPE_LONG + 182);
    // A long, because libcurl reads numeric options from the variable arguments as long.
    constexpr long kHTTPAndHTTPS = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    if (f.easySetopt(curl, kProtocols, kHTTPAndHTTPS) == CURLE_OK &&
        f.easySetopt(curl, kRedirectProtocols, kHTTPAndHTTPS) == CURLE_OK) {
        return true;
    }
    LOG_ERROR("libcurl takes no restriction to http and https: the request is not made");
    return false;
}

bool CURLWrapper::isWithinResponseLimit(size_t currentSize, size_t addedSize)
{
    const uint64_t limit = static_cast<uint64_t>(Limits::get(Limit::MAX_HTTP_RESPONSE_BYTES));
    // Added in 64 bits, so the sum does not wrap where size_t has 32. Reaching the limit is
    // allowed: with a limit of 100 and 60 bytes held, 40 more pass and 41 do not.
    if (static_cast<uint64_t>(currentSize) + static_cast<uint64_t>(addedSize) <= limit) {
        return true;
    }
    LOG_ERROR(Limits::exceededText(Limit::MAX_HTTP_RESPONSE_BYTES) + " bytes: the transfer stops");
    return false;
}

bool CURLWrapper::initializeCURL(const CURLFunctions& f, CURL* curl)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(curl);
        const std::string caBundlePath = getCABundlePath();
        if (!caBundlePath.empty()) {
            SANITY_CHECK(f.easySetopt(curl, CURLOPT_CAINFO, caBundlePath.c_str()) == CURLE_OK);
        }
        // The downloaded key becomes the endpoint's identity: it is taken from a verified peer only.
        if (getPeerVerificationFromEnvironment() == PeerVerification::OFF) {
            LOG_WARNING("CURL_SSL_VERIFYPEER ignored: the certificate download always verifies its peer");
        }
        SANITY_CHECK(f.easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK);
        // 2 demands that the certificate names the requested host. Peer verification alone would
        // accept a valid certificate issued for another host.
        SANITY_CHECK(f.easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK);
        if (!restrictProtocols(f, curl)) {
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

size_t CURLWrapper::curl_to_string(char* bytes, size_t size, size_t count, void* data)
{
    // libcurl ends the transfer with a write error when the returned count differs from the bytes
    // offered, so 0 refuses a piece that is not empty.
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
