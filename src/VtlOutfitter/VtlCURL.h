#ifndef VTL_CURL_H
#define VTL_CURL_H

// The libcurl defaults shared by the library's HTTP clients: the CA bundle and peer verification
// from the environment, and the protocols a request may use; and the one way to libcurl's functions.

#include <cstddef>
#include <string>

#include <curl/curl.h>

namespace Vtl {

// The libcurl functions the HTTP clients call. On Linux libcurl and the twenty-odd libraries it
// brings (TLS, Kerberos, LDAP, ...) are loaded on the first request, not when the process starts:
// most processes never make one. On Windows libcurl is linked in and the table holds its functions.
struct CURLFunctions {
    CURL* (*easyInit)();
    void (*easyCleanup)(CURL* curl);
    CURLcode (*easySetopt)(CURL* curl, CURLoption option, ...);
    CURLcode (*easyPerform)(CURL* curl);
    CURLcode (*easyGetinfo)(CURL* curl, CURLINFO info, ...);
    const curl_easyoption* (*easyOptionById)(CURLoption id);
    const curl_easyoption* (*easyOptionByName)(const char* name);
    curl_slist* (*slistAppend)(curl_slist* list, const char* text);
    void (*slistFreeAll)(curl_slist* list);
    CURLSH* (*shareInit)();
    CURLSHcode (*shareSetopt)(CURLSH* share, CURLSHoption option, ...);
    CURLSHcode (*shareCleanup)(CURLSH* share);
    CURLcode (*globalInit)(long flags);
    void (*globalCleanup)();
};

class CURLWrapper {
public:
    // libcurl's functions, its global state initialised: the library is loaded at the first call
    // (any thread). Null when it cannot be loaded: logged at every call, the request then fails.
    static const CURLFunctions* functions();
    // libcurl's global cleanup when functions() initialised it; the next functions() initialises
    // it again. The caller makes sure no transfer runs.
    static void releaseGlobalState();

    // What CURL_SSL_VERIFYPEER asks for.
    enum class PeerVerification { DEFAULT, ON, OFF };

    // The defaults of the certificate download: the CA bundle of CURL_CA_BUNDLE (none by default:
    // libcurl's own), peer and host verification always on (a CURL_SSL_VERIFYPEER that asks for
    // less is ignored with a warning), http and https only. False (logged) for a null handle.
    static bool initializeCURL(const CURLFunctions& f, CURL* curl);

    // libcurl write callback: appends size × count bytes to the std::string at data. A null
    // data, or a text that would grow past the limit of a response held in memory, stops the
    // transfer (logged).
    static size_t curl_to_string(char* bytes, size_t size, size_t count, void* data);

    // CURL_CA_BUNDLE when set and not empty, else empty (no CA file: libcurl's default).
    static std::string getCABundlePath();
    // CURL_SSL_VERIFYPEER: OFF only for "0", "false" or "no" (any case, surrounding blanks
    // ignored); DEFAULT when unset or empty; ON for any other text.
    static PeerVerification getPeerVerificationFromEnvironment();
    // Requests and their redirects use http and https only (libcurl allows file:// and others):
    // by protocol names, or by the bit masks of a libcurl without them. False (logged) when libcurl
    // takes neither: the request must then not be made.
    static bool restrictProtocols(const CURLFunctions& f, CURL* curl);
    // The bound of a text that a transfer collects in memory, and the check of one more piece.
    static bool isWithinResponseLimit(size_t currentSize, size_t addedSize);
};

} // namespace Vtl

#endif
