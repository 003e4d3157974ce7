// HTTP requests of host scripts: get and post over libcurl's easy interface, the header lines of
// the next request and of the last response, the stored libcurl options and the switch that turns
// requests off. All of it runs on the host's thread and keeps its state in VantrelData.

#include "ESSDK/library.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "VtlLogger/VtlLogger.h"
#include "VtlOutfitter/VtlCURL.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

std::vector<std::pair<int32_t, std::pair<int32_t, std::string>>> VantrelData::fCurlOptList;
curl_slist* VantrelData::fRequestHeaders = nullptr;
std::string VantrelData::fResponseHeaders;
bool VantrelData::fDisableFetchory = false;

// The output file of one transfer: opened at the first piece, kept open to the end.
struct HTTPOutputFile {
    std::string fPath;
    FILE* fFile = nullptr;
};

namespace {

// Frees through the table of libcurl's functions the handle was made with.
struct CurlDeleter {
    const CURLFunctions* fFunctions;
    void operator()(CURL* curl) const { fFunctions->easyCleanup(curl); }
};

// Connections, TLS sessions and name lookups kept between requests: every request has a handle of
// its own (so nothing else carries over), and they all share these.
CURLSH* gShare = nullptr;
const CURLFunctions* gShareFunctions = nullptr;
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*)
{
    gShareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*)
{
    gShareLocks[data].unlock();
}

CURLSH* requestShare(const CURLFunctions& f)
{
    if (!gShare) {
        gShare = f.shareInit();
        gShareFunctions = &f;
        if (gShare) {
            f.shareSetopt(gShare, CURLSHOPT_LOCKFUNC, &lockShare);
            f.shareSetopt(gShare, CURLSHOPT_UNLOCKFUNC, &unlockShare);
            f.shareSetopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            f.shareSetopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            f.shareSetopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
    }
    return gShare;
}


enum class RequestKind { GET, POST };

// Steps of get and post from the handle on: 20 when the request could not be made, else 0 with
// the body or libcurl's result code in the result cell (CURLE_FAILED_INIT when libcurl cannot be
// loaded, as for a transfer that fails).
long performRequest(RequestKind kind, const std::string& url, const std::string& postData, const std::string& outputPath,
                    TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        const CURLFunctions* f = CURLWrapper::functions();
        if (!f) {
            result->data.intval = static_cast<long>(CURLE_FAILED_INIT);
            result->type = kTypeInteger;
            retVal = kESErrOK;
            break;
        }
        std::unique_ptr<CURL, CurlDeleter> handle(f->easyInit(), CurlDeleter{f});
        CURL* curl = handle.get();
        SANITY_CHECK(curl);
        if (kind == RequestKind::GET) {
            SANITY_CHECK(initializeCurl(*f, curl));
        }
        f->easySetopt(curl, CURLOPT_URL, url.c_str());
        VantrelData::fResponseHeaders.clear();
        f->easySetopt(curl, CURLOPT_HEADERFUNCTION, &curl_to_string);
        f->easySetopt(curl, CURLOPT_HEADERDATA, &VantrelData::fResponseHeaders);
        setCurlOptionList(*f, curl);
        std::string body;
        HTTPOutputFile outputFile{outputPath};
        if (!outputPath.empty()) {
            f->easySetopt(curl, CURLOPT_WRITEFUNCTION, &curl_to_file);
            f->easySetopt(curl, CURLOPT_WRITEDATA, &outputFile);
        } else {
            f->easySetopt(curl, CURLOPT_WRITEFUNCTION, &curl_to_string);
            f->easySetopt(curl, CURLOPT_WRITEDATA, &body);
        }
        if (VantrelData::fRequestHeaders) {
            f->easySetopt(curl, CURLOPT_HTTPHEADER, VantrelData::fRequestHeaders);
        }
        if (kind == RequestKind::POST) {
            f->easySetopt(curl, CURLOPT_POSTFIELDS, postData.c_str());
        }
        // Whatever the stored options say: no file:// or other protocols, also not by a redirect.
        CURLWrapper::restrictProtocols(*f, curl);
        if (CURLSH* share = requestShare(*f)) {
            f->easySetopt(curl, CURLOPT_SHARE, share);
        }
        CURLcode code = f->easyPerform(curl);
        handle.reset();
        f->slistFreeAll(VantrelData::fRequestHeaders);
        VantrelData::fRequestHeaders = nullptr;
        if (outputFile.fFile && ::fclose(outputFile.fFile) != 0 && code == CURLE_OK) {
            LOG_ERROR(Utils::stringWithFormat("cannot write the output file %s: %s", outputPath.c_str(),
                                              std::strerror(errno)));
            code = CURLE_WRITE_ERROR;
        }
        LOG_TRACE(Utils::stringWithFormat("%s: result %d, %zu bytes", url.c_str(), static_cast<int>(code), body.size()));
        retVal = kESErrOK;
        if (code != CURLE_OK) {
            result->data.intval = static_cast<long>(code);
            result->type = kTypeInteger;
            break;
        }
        char* buffer = getNewBuffer(body);
        if (!buffer) {
            retVal = kESErrBadArgument;
            break;
        }
        result->data.string = buffer;
        result->type = kTypeString;
    VTL_CATCH
    return retVal;
}

} // namespace

void releaseCurl()
{
    if (gShare) {
        gShareFunctions->shareCleanup(gShare);
        gShare = nullptr;
    }
    CURLWrapper::releaseGlobalState();
}

bool initializeCurl(const CURLFunctions& f, CURL* curl)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(curl);
        f.easySetopt(curl, CURLOPT_VERBOSE, 0L);
        // No default bundle on this platform: libcurl's own holds unless CURL_CA_BUNDLE names one.
        const std::string caBundlePath = CURLWrapper::getCABundlePath();
        if (!caBundlePath.empty()) {
            f.easySetopt(curl, CURLOPT_CAINFO, caBundlePath.c_str());
        }
        switch (CURLWrapper::getPeerVerificationFromEnvironment()) {
        case CURLWrapper::PeerVerification::DEFAULT: break;
        case CURLWrapper::PeerVerification::ON: f.easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L); break;
        case CURLWrapper::PeerVerification::OFF:
            LOG_WARNING("CURL_SSL_VERIFYPEER turns peer verification off: the server's certificate is not checked");
            f.easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            break;
        }
        retVal = true;
    VTL_CATCH
    return retVal;
}

void setCurlOptionList(const CURLFunctions& f, CURL* curl)
{
    VTL_TRY
        for (const auto& [id, value] : VantrelData::fCurlOptList) {
            const struct curl_easyoption* opt = f.easyOptionById(static_cast<CURLoption>(id));
            SANITY_CHECK(opt);
            if (opt->type == CURLOT_STRING) {
                f.easySetopt(curl, opt->id, value.second.c_str());
            } else if (opt->type == CURLOT_LONG) {
                f.easySetopt(curl, opt->id, static_cast<long>(value.first));
            }
        }
    VTL_CATCH
}

size_t curl_to_string(char* data, size_t size, size_t count, void* userdata)
{
    std::string* text = static_cast<std::string*>(userdata);
    const size_t byteCount = size * count;
    if (!CURLWrapper::isWithinResponseLimit(text->size(), byteCount)) {
        return 0;
    }
    text->append(data, byteCount);
    return byteCount;
}

size_t curl_to_file(char* data, size_t size, size_t count, void* userdata)
{
    HTTPOutputFile* output = static_cast<HTTPOutputFile*>(userdata);
    const size_t byteCount = size * count;
    if (!output->fFile) {
        output->fFile = ::fopen(output->fPath.c_str(), "ab");
        if (!output->fFile) {
            LOG_ERROR(Utils::stringWithFormat("cannot open the output file %s: %s", output->fPath.c_str(),
                                              std::strerror(errno)));
            return 0;
        }
    }
    if (::fwrite(data, 1, byteCount, output->fFile) != byteCount) {
        LOG_ERROR(Utils::stringWithFormat("cannot write the output file %s: %s", output->fPath.c_str(),
                                          std::strerror(errno)));
        return 0;
    }
    return byteCount;
}

} // namespace Vtl

using namespace Vtl;

long get(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (VantrelData::fDisableFetchory) {
            LOG_ERROR("Fetchory is disabled. Call lib.disable(false) to enable");
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 1 || in_argc == 2);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        std::string outputPath;
        if (in_argc == 2) {
            const TaggedData& arg1 = argv[1];
            SANITY_CHECK(arg1.type == 4);
            outputPath = argString(arg1);
        }
        // The file is replaced, not appended to (a link is removed, not what it points to).
        if (!outputPath.empty() && ::unlink(outputPath.c_str()) != 0 && errno != ENOENT) {
            LOG_WARNING(Utils::stringWithFormat("cannot remove %s: %s", outputPath.c_str(), std::strerror(errno)));
        }
        retVal = performRequest(RequestKind::GET, argString(arg0), "", outputPath, result);
    VTL_CATCH
    return retVal;
}

long post(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (VantrelData::fDisableFetchory) {
            LOG_ERROR("Fetchory is disabled. Call lib.disable(false) to enable");
            break;
        }
        long in_argc = argc;
        SANITY_CHECK(in_argc == 2 || in_argc == 3);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        const TaggedData& arg1 = argv[1];
        SANITY_CHECK(arg1.type == 4);
        std::string outputPath;
        if (in_argc == 3) {
            const TaggedData& arg2 = argv[2];
            SANITY_CHECK(arg2.type == 4);
            outputPath = argString(arg2);
        }
        retVal = performRequest(RequestKind::POST, argString(arg0), argString(arg1), outputPath, result);
    VTL_CATCH
    return retVal;
}

long addRequestHeader(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (argc != 1 || argv[0].type != kTypeString || argString(argv[0]).empty()) {
            break;
        }
        // Without libcurl (logged) no list is kept, as when appending fails.
        const CURLFunctions* f = CURLWrapper::functions();
        curl_slist* appended = f ? f->slistAppend(VantrelData::fRequestHeaders, argv[0].data.string) : nullptr;
        if (f && !appended) {
            LOG_ERROR("curl_slist_append failed");
            f->slistFreeAll(VantrelData::fRequestHeaders);
        }
        VantrelData::fRequestHeaders = appended;
        retVal = kESErrOK;
    VTL_CATCH
    return retVal;
}

long getResponseHeaders(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        char* buffer = getNewBuffer(VantrelData::fResponseHeaders);
        if (!buffer) {
            break;
        }
        result->data.string = buffer;
        result->type = kTypeString;
        retVal = kESErrOK;
    VTL_CATCH
    return retVal;
}

long setCurlOpt(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        long in_argc = argc;
        SANITY_CHECK(in_argc == 2);
        const TaggedData& arg0 = argv[0];
        SANITY_CHECK(arg0.type == 4);
        const std::string easyOptName = argString(arg0);
        SANITY_CHECK(! easyOptName.empty());
        const CURLFunctions* f = CURLWrapper::functions();
        if (!f) {
            break;
        }
        const struct curl_easyoption* opt = f->easyOptionByName(easyOptName.c_str());
        SANITY_CHECK(opt);
        const TaggedData& value = argv[1];
        if (opt->type == CURLOT_STRING) {
            if (value.type != kTypeString) {
                break;
            }
            VantrelData::fCurlOptList.push_back({static_cast<int32_t>(opt->id), {0, argString(value)}});
        } else if (opt->type == CURLOT_LONG) {
            int32_t number = 0;
            if (!toInt32(value, number)) {
                break;
            }
            if (number == 0 && (opt->id == CURLOPT_SSL_VERIFYPEER || opt->id == CURLOPT_SSL_VERIFYHOST)) {
                LOG_WARNING(Utils::stringWithFormat("%s 0: later requests do not check the server's certificate",
                                                    easyOptName.c_str()));
            }
            VantrelData::fCurlOptList.push_back({static_cast<int32_t>(opt->id), {number, std::string()}});
        } else {
            break;
        }
        retVal = kESErrOK;
    VTL_CATCH
    return retVal;
}

long clearCurlOpt(TaggedData* argv, long argc, TaggedData* result)
{
    VTL_TRY
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        VantrelData::fCurlOptList.clear();
    VTL_CATCH
    return kESErrOK;
}

long disable(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (argc == 0) {
            VantrelData::fDisableFetchory = true;
        } else if (argc == 1 && argv[0].type == kTypeBool) {
            VantrelData::fDisableFetchory = argv[0].data.intval != 0;
        } else {
            break;
        }
        retVal = kESErrOK;
    VTL_CATCH
    return retVal;
}

long disableCurl(TaggedData* argv, long argc, TaggedData* result)
{
    return disable(argv, argc, result);
}
