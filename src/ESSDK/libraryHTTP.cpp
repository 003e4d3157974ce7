// HTTP requests of host scripts: get and post over libcurl's easy interface, the header lines of
// the next request and of the last response, the stored libcurl options and the switch that turns
// requests off. All of it runs on the host's threads, any number at once, and keeps its state in
// VantrelData: the header lines per thread, the options under their mutex.

#include "ESSDK/library.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>

#include <curl/curl.h>

#include "VtlLogger/VtlLogger.h"
#include "VtlLogger/VtlOutputFile.h"
#include "VtlOutfitter/VtlCURL.h"
#include "VtlUtils/VtlDirs.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

namespace Vtl {

std::mutex VantrelData::fCurlOptMutex;
std::vector<std::pair<int32_t, std::pair<int32_t, std::string>>> VantrelData::fCurlOptList;
thread_local curl_slist* VantrelData::fRequestHeaders = nullptr;
thread_local std::string VantrelData::fResponseHeaders;
std::atomic<bool> VantrelData::fDisableFetchory{false};

// The output file of one transfer. get writes to a new file beside the target, made for this
// transfer (so no link placed there is followed), and renames it into place once the request has
// succeeded: a failed request leaves the old file as it was. post appends to the target, opened at
// the first piece, never through a link and only when it is a regular file. Only the body of a successful response (2xx) is written:
// an error page is no content of the file.
struct HTTPOutputFile {
    std::string fPath;
    bool fIsAppending = false;
    int fFd = -1;
    std::string fTemporaryPath;
    // The transfer's handle, to read the response's status at the first piece.
    const CURLFunctions* fFunctions = nullptr;
    CURL* fCurl = nullptr;
    bool fIsStatusChecked = false;
};

namespace {

// The header lines that a thread collected for a request it never made go with the thread.
struct RequestHeadersOfThread {
    ~RequestHeadersOfThread()
    {
        if (VantrelData::fRequestHeaders) {
            if (const CURLFunctions* f = CURLWrapper::functions()) {
                f->slistFreeAll(VantrelData::fRequestHeaders);
            }
            VantrelData::fRequestHeaders = nullptr;
        }
    }
};
thread_local RequestHeadersOfThread tRequestHeadersOfThread;

// Makes the thread's list of header lines go at the thread's end.
void keepRequestHeadersOfThread()
{
    // Naming the object constructs it on this thread, with its destructor registered.
    static_cast<void>(&tRequestHeadersOfThread);
}

// The status of the last response of the transfer; 0 when there was none.
long responseStatus(const CURLFunctions& f, CURL* curl)
{
    long status = 0;
    if (f.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
        status = 0;
    }
    return status;
}

bool isSuccessStatus(long status)
{
    return status >= 200 && status <= 299;
}

// A new file beside the target for get's body: created here, owner-only, never through a link,
// its name within the longest the file system takes whatever the target's name.
bool openTemporaryFile(HTTPOutputFile& output)
{
    static thread_local std::mt19937_64 random(std::random_device{}());
#ifdef _WIN32
    const size_t nameStart = output.fPath.find_last_of("/\\");
#else
    const size_t nameStart = output.fPath.find_last_of('/');
#endif
    const std::string folderPath = nameStart == std::string::npos ? std::string() : output.fPath.substr(0, nameStart + 1);
    const std::string fileName = output.fPath.substr(folderPath.size());
    OutputFile file;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path =
            folderPath + Dirs::besideName("", fileName,
                                          Utils::stringWithFormat(".%016llx.part", static_cast<unsigned long long>(random())));
        file = openOutputFile(path, OutputOpening::CREATE, OutputKind::REGULAR, 0600);
        if (file.fd >= 0) {
            output.fFd = file.fd;
            output.fTemporaryPath = path;
            return true;
        }
        if (file.error != EEXIST) {
            break;
        }
    }
    LOG_ERROR(Utils::stringWithFormat("cannot open the output file %s: %s", output.fPath.c_str(), file.problem.c_str()));
    return false;
}

// Closes the output file; for get, renames it into place when the transfer succeeded and removes it
// otherwise. The transfer's code, CURLE_WRITE_ERROR (logged) when the file could not be completed.
CURLcode finishOutputFile(HTTPOutputFile& output, CURLcode code)
{
    if (output.fFd >= 0 && ::close(output.fFd) != 0 && code == CURLE_OK) {
        LOG_ERROR(Utils::stringWithFormat("cannot write the output file %s: %s", output.fPath.c_str(),
                                          std::strerror(errno)));
        code = CURLE_WRITE_ERROR;
    }
    output.fFd = -1;
    if (output.fTemporaryPath.empty()) {
        return code;
    }
    if (code == CURLE_OK) {
        // Replaces the target (a link there too, not what it names), also on Windows.
        std::error_code error;
        std::filesystem::rename(output.fTemporaryPath, output.fPath, error);
        if (error) {
            LOG_ERROR(Utils::stringWithFormat("cannot write the output file %s: %s", output.fPath.c_str(),
                                              error.message().c_str()));
            code = CURLE_WRITE_ERROR;
        }
    }
    if (code != CURLE_OK) {
        ::unlink(output.fTemporaryPath.c_str());
    }
    return code;
}

// Frees through the table of libcurl's functions the handle was made with.
struct CurlDeleter {
    const CURLFunctions* fFunctions;
    void operator()(CURL* curl) const { fFunctions->easyCleanup(curl); }
};

// Connections, TLS sessions and name lookups kept between requests: every request has a handle of
// its own (so nothing else carries over), and they all share these.
CURLSH* gShare = nullptr;
const CURLFunctions* gShareFunctions = nullptr;
// Guards gShare and gShareFunctions.
std::mutex gShareMutex;
// Held shared by every request, and exclusively by the release of libcurl's state at disconnect,
// which so waits for the requests that run.
std::shared_mutex gRequestsMutex;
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
    std::lock_guard<std::mutex> lock(gShareMutex);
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
        std::shared_lock<std::shared_mutex> running(gRequestsMutex);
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
            SANITY_CHECK(initializeCurl(curl));
        }
        f->easySetopt(curl, CURLOPT_URL, url.c_str());
        VantrelData::fResponseHeaders.clear();
        f->easySetopt(curl, CURLOPT_HEADERFUNCTION, &curl_to_string);
        f->easySetopt(curl, CURLOPT_HEADERDATA, &VantrelData::fResponseHeaders);
        // A request that the script does not bound still ends: a stored TIMEOUT replaces this.
        f->easySetopt(curl, CURLOPT_TIMEOUT, static_cast<long>(Limits::get(Limit::MAX_HTTP_REQUEST_SECONDS)));
        setCurlOptionList(*f, curl);
        std::string body;
        HTTPOutputFile outputFile;
        outputFile.fPath = outputPath;
        outputFile.fIsAppending = kind == RequestKind::POST;
        outputFile.fFunctions = f;
        outputFile.fCurl = curl;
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
        // A libcurl that takes neither form of the restriction makes no request (logged).
        if (!CURLWrapper::restrictProtocols(*f, curl)) {
            break;
        }
        if (CURLSH* share = requestShare(*f)) {
            f->easySetopt(curl, CURLOPT_SHARE, share);
        }
        CURLcode code = CURLE_WRITE_ERROR;
        if (outputPath.empty() || outputFile.fIsAppending || openTemporaryFile(outputFile)) {
            code = f->easyPerform(curl);
        }
        // A response that is no success puts nothing into the file, also when it had no body:
        // the result is its status (100 and up, where libcurl's codes stay below).
        long refusedStatus = 0;
        if (!outputPath.empty() && (code == CURLE_OK || outputFile.fIsStatusChecked)) {
            const long status = responseStatus(*f, curl);
            if (status != 0 && !isSuccessStatus(status)) {
                refusedStatus = status;
                code = CURLE_HTTP_RETURNED_ERROR;
            }
        }
        handle.reset();
        f->slistFreeAll(VantrelData::fRequestHeaders);
        VantrelData::fRequestHeaders = nullptr;
        code = finishOutputFile(outputFile, code);
        LOG_TRACE(Utils::stringWithFormat("%s: result %d, %zu bytes", url.c_str(), static_cast<int>(code), body.size()));
        retVal = kESErrOK;
        if (refusedStatus != 0) {
            result->data.intval = refusedStatus;
            result->type = kTypeInteger;
            break;
        }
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
    std::unique_lock<std::shared_mutex> noRequest(gRequestsMutex);
    {
        std::lock_guard<std::mutex> lock(gShareMutex);
        if (gShare) {
            gShareFunctions->shareCleanup(gShare);
            gShare = nullptr;
        }
    }
    CURLWrapper::releaseGlobalState();
}

bool initializeCurl(CURL* curl)
{
    bool retVal = false;
    VTL_TRY
        SANITY_CHECK(curl);
        // Loaded once the handle exists: the table is libcurl's, and the lookup is one lock.
        const CURLFunctions* functions = CURLWrapper::functions();
        if (!functions) {
            break;
        }
        const CURLFunctions& f = *functions;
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
        std::vector<std::pair<int32_t, std::pair<int32_t, std::string>>> options;
        {
            std::lock_guard<std::mutex> lock(VantrelData::fCurlOptMutex);
            options = VantrelData::fCurlOptList;
        }
        for (const auto& [id, value] : options) {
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
    // An error page is not written (an appended one could not be taken back): the transfer ends
    // here, and the request's result is the status.
    if (!output->fIsStatusChecked) {
        output->fIsStatusChecked = true;
        if (output->fFunctions && !isSuccessStatus(responseStatus(*output->fFunctions, output->fCurl))) {
            return 0;
        }
    }
    if (output->fFd < 0) {
        if (!output->fIsAppending) {
            return 0;
        }
        // Never through a link, and a regular file only: a named pipe or a device at the path is
        // no file to keep a response in (and a pipe must not hold the host's thread).
        const OutputFile file = openOutputFile(output->fPath, OutputOpening::APPEND, OutputKind::REGULAR, 0600);
        if (file.fd < 0) {
            LOG_ERROR(Utils::stringWithFormat("cannot open the output file %s: %s", output->fPath.c_str(),
                                              file.problem.c_str()));
            return 0;
        }
        output->fFd = file.fd;
    }
    size_t written = 0;
    while (written < byteCount) {
        const ssize_t n = ::write(output->fFd, data + written, byteCount - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            LOG_ERROR(Utils::stringWithFormat("cannot write the output file %s: %s", output->fPath.c_str(),
                                              n < 0 ? std::strerror(errno) : "nothing written"));
            return 0;
        }
        written += static_cast<size_t>(n);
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
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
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
        // The file is replaced once the body is in (see HTTPOutputFile), not appended to.
        retVal = performRequest(RequestKind::GET, argString(arg0), "", outputPath, result);
    VTL_CATCH
    return retVal;
}

long post(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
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
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        if (argc != 1 || argv[0].type != kTypeString || argString(argv[0]).empty()) {
            break;
        }
        // Without libcurl (logged) no list is kept, as when appending fails.
        const CURLFunctions* f = CURLWrapper::functions();
        keepRequestHeadersOfThread();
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
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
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
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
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
            std::lock_guard<std::mutex> lock(VantrelData::fCurlOptMutex);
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
            std::lock_guard<std::mutex> lock(VantrelData::fCurlOptMutex);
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
    long retVal = kESErrBadArgument;
    VTL_TRY
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
        retVal = kESErrOK;
        long in_argc = argc;
        SANITY_CHECK(in_argc == 0);
        std::lock_guard<std::mutex> lock(VantrelData::fCurlOptMutex);
        VantrelData::fCurlOptList.clear();
    VTL_CATCH
    return retVal;
}

long disable(TaggedData* argv, long argc, TaggedData* result)
{
    long retVal = kESErrBadArgument;
    VTL_TRY
        vantrelInit(nullptr);
        if (!isCallUsable(argv, argc, result)) {
            break;
        }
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
