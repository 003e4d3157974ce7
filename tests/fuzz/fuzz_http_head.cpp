// The request head of the local HTTPS endpoint as a local client sends it, in two reads: no crash,
// and a request is complete only with the access token, a Content-Length of digits that its body
// matches, and a Host port in range.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "VtlOutfitter/VtlHTTPServer.h"

namespace {

const std::string kToken(64, 't');

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VtlFuzz::initOnce();
    Vtl::HTTPListener::fAccessToken = kToken;
    Vtl::HTTPListener::fIsTokenRequired = true;
    Vtl::HTTPListener::fServerPort = 8443;
    if (size == 0) {
        return 0;
    }
    // The first byte says where the first read ends.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = text.empty() ? 0 : data[0] % (text.size() + 1);
    Vtl::HTTPRequestPtr request = Vtl::HTTPRequest::factory(-1, nullptr);
    if (!request) {
        VtlFuzz::fail("no request object");
    }
    request->fPeer = "127.0.0.1:1";
    request->fRequestText = text.substr(0, split);
    int state = request->acceptRequest();
    if (state == Vtl::HTTPRequest::STATE_READING && !request->fIsHeadParsed) {
        request->fRequestText += text.substr(split);
        state = request->acceptRequest();
    }
    if (state != Vtl::HTTPRequest::STATE_READING && state != Vtl::HTTPRequest::STATE_INVALID_REQUEST &&
        state != Vtl::HTTPRequest::STATE_ERROR && state != Vtl::HTTPRequest::STATE_COMPLETE_REQUEST) {
        VtlFuzz::fail("the head gave a state it never gives");
    }
    if (state == Vtl::HTTPRequest::STATE_COMPLETE_REQUEST) {
        if (!request->fIsAuthorized || request->fRequestText.find(kToken) == std::string::npos) {
            VtlFuzz::fail("a request without the token is complete");
        }
        if (request->fContentLength < 0 || request->fContent.size() != static_cast<size_t>(request->fContentLength)) {
            VtlFuzz::fail("a complete request's body is not its Content-Length");
        }
        if (request->fPort < 0 || request->fPort > 65535) {
            VtlFuzz::fail("a complete request names a port out of range");
        }
    }
    if (state == Vtl::HTTPRequest::STATE_READING && request->fIsHeadParsed && !request->fIsAuthorized) {
        VtlFuzz::fail("a head without the token waits for its body");
    }
    return 0;
}
