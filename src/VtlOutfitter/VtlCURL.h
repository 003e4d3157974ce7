#ifndef VTL_CURL_H
#define VTL_CURL_H

// The libcurl defaults shared by the library's HTTP clients: the CA bundle and peer verification
// from the environment, and the protocols a request may use.

#include <cstddef>
#include <string>

typedef void CURL;

namespace Vtl {

class CURLWrapper {
public:
    // What CURL_SSL_VERIFYPEER asks for.
    enum class PeerVerification { DEFAULT, ON, OFF };

    // The defaults of the certificate download: the CA bundle of CURL_CA_BUNDLE (none by default:
    // libcurl's own), peer and host verification always on (a CURL_SSL_VERIFYPEER that asks for
    // less is ignored with a warning), http and https only. False (logged) for a null handle.
    static bool initializeCURL(CURL* curl);

    // libcurl write callback: appends size × count bytes to the std::string at data. A null
    // data, or a text that would grow past the limit of a response held in memory, stops the
    // transfer (logged).
    static size_t curl_to_string(char* bytes, size_t size, size_t count, void* data);

    // CURL_CA_BUNDLE when set and not empty, else empty (no CA file: libcurl's default).
    static std::string getCABundlePath();
    // CURL_SSL_VERIFYPEER: OFF only for "0", "false" or "no" (any case, surrounding blanks
    // ignored); DEFAULT when unset or empty; ON for any other text.
    static PeerVerification getPeerVerificationFromEnvironment();
    // Requests and their redirects use http and https only (libcurl allows file:// and others).
    static bool restrictProtocols(CURL* curl);
    // The bound of a text that a transfer collects in memory, and the check of one more piece.
    static bool isWithinResponseLimit(size_t currentSize, size_t addedSize);
};

} // namespace Vtl

#endif
