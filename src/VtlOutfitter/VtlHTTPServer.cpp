/*
 * Serves one HTTP request over one accepted TLS connection, as a state machine that moves on
 * without blocking. A connection goes through handshake, reading, evaluation of the posted script
 * as a task, writing the reply and the TLS shutdown; visit repeats step, and step acts on fState
 * and names in fWaitEvents what the socket must become ready for. While reading, acceptRequest
 * gathers and checks the head, and bodyState then decides whether the body is whole. The task
 * writes its result into a shared slot, which step reads only after the task has completed.
 * Requests refused for token, head, host or port are closed without a reply, while a wrong method,
 * a time-out and script errors are each answered with a status of their own.
 */
#include "VtlOutfitter/VtlHTTPServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "VtlLogger/VtlLogger.h"
#include "VtlParser/VtlParsing/VtlInputStreamString.h"
#include "VtlParser/VtlParsing/VtlScriptPlace.h"
#include "VtlParser/VtlValues/VtlOMScope.h"
#include "VtlParser/VtlValues/VtlOMStored.h"
#include "VtlParser/VtlValues/VtlScriptErrors.h"
#include "VtlTask/VtlParseAndEvalStreamTask.h"
#include "VtlUtils/VtlLimits.h"
#include "VtlUtils/VtlUtils.h"

// Last: the macros of <windows.h> that Windows Sockets brings must not reach the headers above.
#include "VtlOutfitter/VtlSockets.h"

namespace Vtl {

namespace {

// Bytes read in one visit of a connection, so that one client cannot hold the runtime thread.
constexpr int kMaxStepsPerVisit = 64;

// The text is a decimal number of digits only, small enough for a signed 64-bit value; its value.
bool readDigits(const std::string& text, int64_t& value)
{
    // The bound of 18 digits keeps std::stoll from throwing: 999999999999999999 fits into 64
    // signed bits, while some 19-digit numbers do not. The digit test also turns away "-5", "+5"
    // and " 5", which stoll would take. On failure the value stays as the caller set it.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoll(text, nullptr, 10);
    return true;
}

// The refusal text of a bound: what passed which limit, and the setting that holds it.
std::string boundText(Limit limit)
{
    return Utils::stringWithFormat("%s (%s)", Limits::exceededText(limit).c_str(), Limits::info(limit).key);
}

// A reply as HTTP/1.1 has it (CR LF line ends): the status, the extra header lines (each ended
// by CR LF), the plain-text body and its length.
std::string replyText(const char* status, const std::string& extraHeaders, const std::string& body)
{
    // The length is counted in bytes, not characters, as Content-Length needs it: the body "ok"
    // gives 2. Extra headers that did not end with CR LF would run into the Content-Type line.
    return std::string("HTTP/1.1 ") + status + "\r\n" + extraHeaders + "Content-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request text for the log: the value of an Authorization header (the access token) left out.
std::string redactedRequestText(const std::string& text)
{
    // The search runs on a lower-cased copy and the replacement on the original, so positions
    // found in one must hold in the other. Hence the value is replaced by as many stars as it had
    // bytes.
    std::string lower = Utils::toLowerCase(text);
    std::string retVal = text;
    size_t from = 0;
    while ((from = lower.find("authorization:", from)) != std::string::npos) {
        // 14 is the length of "authorization:". For "Authorization: Bearer abc" the 11 bytes after
        // the colon, the leading blank included, become 11 stars.
        const size_t valueStart = from + 14;
        // When the line's end has not arrived yet, find_first_of gives npos, and the minimum turns
        // that into the end of the text, so that a half-received token is masked as well.
        const size_t valueEnd = std::min(lower.find_first_of("\r\n", valueStart), lower.size());
        retVal.replace(valueStart, valueEnd - valueStart, std::string(valueEnd - valueStart, '*'));
        from = valueEnd;
    }
    return retVal;
}


// Evaluations whose request went before they ended (the runtime stopped): their result slot must
// outlive them.
struct OrphanedEvaluation {
    TaskPtr task;
    // The same slot whose raw address startEvaluation handed to the task; this shared pointer
    // keeps that address valid once the request is gone.
    std::shared_ptr<IOMNodePtr> result;
};

// Reading the text empties the error queue, so SSL_get_error, which looks at that queue, must have
// been called before.
std::string sslErrorText()
{
    return HTTPListener::sslErrorText();
}

} // namespace

// Takes over both the socket and the TLS object: finalizeConnection or the destructor releases
// them. The steps rely on a non-blocking socket, as SSL_accept on a blocking one would hold the
// thread. The first wait is for reading, because in TLS the client speaks first.
HTTPRequest::HTTPRequest(int socket, SSL* ssl) : fSocket(socket), fSSL(ssl)
{
    fWaitEvents = POLLIN;
}

// Covers a request dropped at any state. After finalizeConnection the TLS pointer is null and the
// socket is -1, so neither is released twice.
HTTPRequest::~HTTPRequest()
{
    if (fScriptErrors) {
        // No reply will carry them.
        fScriptErrors->close();
    }
    if (fTask && !fTask->getIsTaskCompleted()) {
        // The task writes its result through a pointer into this object: it must not run on.
        static std::vector<OrphanedEvaluation> orphans;
        // Asking for the exit does not end the task at once, so the task and its slot are parked
        // in the static list until it has completed.
        fTask->setIsExitRequested(true);
        orphans.push_back(OrphanedEvaluation{fTask, fResultSlot});
        // Ended evaluations are swept here, when a further one is parked; the one just added goes
        // too if it has completed meanwhile.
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

// The table is indexed by the state's number, so its order must follow the STATE_ constants, and a
// new state needs its entry here. A number outside the range is still stored, but without a log
// line; step's default branch then turns it into STATE_ERROR.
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

// Repeats step until it has nothing to do, the connection is closed or the bound is reached, and
// returns whether any step got on. With at most 1024 bytes per read, one visit takes in up to
// 65536 bytes, so a body of 200000 bytes needs at least four visits.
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
    // Reached after the last permitted step or a close, not when a step had to wait. The flag
    // matters because bytes that the TLS library has already taken from the socket do not make the
    // socket readable again: waiting on the descriptor alone could leave them lying.
    fHasMoreWork = !fIsClosed;
    return retVal;
}

// Does the work of one state. True means that something changed and the next step may follow at
// once; false means that the connection waits for its socket or its task. A break outside the
// switch leaves the guarded block and goes to the return at the end.
bool HTTPRequest::step(Task::TimePoint now)
{
    bool retVal = false;
    VTL_TRY
        const bool isWaitingOnClient = fState == STATE_NEGOTIATING || fState == STATE_READING || fState == STATE_WRITING;
        // Only the states in which the client has to act count as idle. An evaluation is bounded
        // by its task's time-out instead, and the shutdown by fShutdownDeadline.
        if (isWaitingOnClient &&
            now - fLastActivity > std::chrono::microseconds(Limits::get(Limit::MAX_LOCAL_VQL_IDLE_MICROSECONDS))) {
            logConnectionLine(HTTPListener::ConnectionWarning::CLOSED,
                              Utils::stringWithFormat("connection from %s closed: %s", fPeer.c_str(),
                                                      boundText(Limit::MAX_LOCAL_VQL_IDLE_MICROSECONDS).c_str()),
                              false);
            setState(STATE_FINALIZING);
            retVal = true;
            break;
        }
        // The handshake and the whole head come within a total time from the accept, and the body
        // within another from the head's end, however the client spaces its bytes: a client cannot
        // hold a slot (nor, once it has shown the token, the runtime's attention) by sending slowly.
        const bool isBeforeHeadEnd = (fState == STATE_NEGOTIATING || fState == STATE_READING) && !fIsHeadParsed;
        const bool isReadingBody = fState == STATE_READING && fIsHeadParsed;
        const Limit transferBound = isBeforeHeadEnd ? Limit::MAX_LOCAL_VQL_HEAD_MILLISECONDS : Limit::MAX_LOCAL_VQL_BODY_MILLISECONDS;
        // Unlike fLastActivity, neither start time moves when bytes arrive, so a steady trickle
        // that passes the idle test still runs into this bound. Outside both phases transferBound
        // names the body's limit, but the first condition leaves it unused.
        if ((isBeforeHeadEnd || isReadingBody) &&
            now - (isBeforeHeadEnd ? fAcceptTime : fHeadEndTime) > std::chrono::milliseconds(Limits::get(transferBound))) {
            logConnectionLine(HTTPListener::ConnectionWarning::CLOSED,
                              Utils::stringWithFormat("connection from %s closed: %s", fPeer.c_str(),
                                                      boundText(transferBound).c_str()),
                              false);
            setState(STATE_FINALIZING);
            retVal = true;
            break;
        }
        // SSL_get_error consults the thread's error queue, which all connections on this thread
        // share. An entry left by another one would make a mere wait look like a failure here.
        ERR_clear_error();
        switch (fState) {
        case STATE_NEGOTIATING: {
            // SSL_accept keeps its progress in the TLS object, so an unfinished handshake is
            // continued by the same call at a later step.
            const int result = SSL_accept(fSSL);
            if (result == 1) {
                fLastActivity = now;
                setState(STATE_READING);
                retVal = true;
                break;
            }
            const int error = SSL_get_error(fSSL, result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                // The handshake both reads and writes, so either direction can be the one that
                // holds it up; waiting for the wrong one could stall it.
                fWaitEvents = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                break;
            }
            logConnectionLine(HTTPListener::ConnectionWarning::CLOSED,
                              Utils::stringWithFormat("failed to negotiate handshake SSL %d %s", error,
                                                      sslErrorText().c_str()));
            setState(STATE_ERROR);
            retVal = true;
            break;
        }
        case STATE_READING: {
            // At most 1024 bytes are asked for, so the zero put behind them lands at index 1024 at
            // the latest and needs a buffer of 1025 bytes.
            const int count = SSL_read(fSSL, fBuffer.data(), 1024);
            if (count > 0) {
                fBuffer[static_cast<size_t>(count)] = 0;
                fLastActivity = now;
                // Every byte counts, a zero byte included.
                if (fIsHeadParsed) {
                    fContent.append(reinterpret_cast<const char*>(fBuffer.data()), static_cast<size_t>(count));
                    // Once the head is parsed, bytes belong to the body alone, and the state
                    // follows from comparing its size with the announced length.
                    setState(bodyState());
                } else {
                    fRequestText.append(reinterpret_cast<const char*>(fBuffer.data()), static_cast<size_t>(count));
                    setState(acceptRequest());
                }
                // Reading goes on until the library itself asks to wait, as it may hold more
                // decrypted bytes than this call took.
                retVal = true;
                break;
            }
            const int error = SSL_get_error(fSSL, count);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_NONE) {
                fWaitEvents = POLLIN;
                break;
            }
            logConnectionLine(HTTPListener::ConnectionWarning::CLOSED,
                              Utils::stringWithFormat("failed to read SSL %d %s", error, sslErrorText().c_str()));
            setState(STATE_ERROR);
            retVal = true;
            break;
        }
        case STATE_COMPLETE_REQUEST:
            // startEvaluation sets the next state itself: processing, writing for a refused
            // method, or error for a request it does not accept.
            if (!startEvaluation()) {
                break;
            }
            retVal = true;
            break;
        case STATE_PROCESSING: {
            if (!fTask || !fTask->getIsTaskCompleted()) {
                break;
            }
            // The slot is read only now, as the task may write to it until it has completed.
            fResultNode = *fResultSlot;
            // The time-out is tested first, so a script that was cut off is answered with 503 even
            // if it had also gathered errors; the result counts only when neither applies.
            if (fTask->getIsTimedOut()) {
                // The script was ended as a task past its time is: the reply says so.
                const std::string body = "the evaluation ended: " + boundText(Limit::MAX_LOCAL_VQL_EVAL_MILLISECONDS);
                LOG_WARNING(Utils::stringWithFormat("%s %s from %s: %s", fMethod.c_str(), fPath.c_str(), fPeer.c_str(),
                                                    body.c_str()));
                fResponse = replyText("503 Service Unavailable", "", body);
            } else if (fScriptErrors && !fScriptErrors->isEmpty()) {
                // A script that failed is not answered as one that succeeded: its client gets
                // the errors, worded as a script file's are.
                const std::string body = fScriptErrors->getText();
                LOG_ERROR(Utils::stringWithFormat("%s %s from %s: the script ended with script errors: %s",
                                                  fMethod.c_str(), fPath.c_str(), fPeer.c_str(),
                                                  fScriptErrors->getSummary().c_str()));
                fResponse = replyText("422 Unprocessable Content", "", body);
            } else {
                // A null result becomes an empty body, sent as 200 with a Content-Length of 0.
                const std::string body = fResultNode ? fResultNode->toString() : "";
                fResponse = replyText("200 OK", "", body);
            }
            if (fScriptErrors) {
                fScriptErrors->close();
            }
            LOG_NOTE(Utils::stringWithFormat("reply of %zu bytes to %s %s from %s", fResponse.size(), fMethod.c_str(),
                                             fPath.c_str(), fPeer.c_str()));
            LOG_TRACE(Utils::stringWithFormat("Response: %s", fResponse.c_str()));
            fTask.reset();
            // The client had nothing to send during the evaluation. Without this restart of the
            // idle clock, a long script would be taken for an idle client as soon as the state is
            // STATE_WRITING.
            fLastActivity = now;
            setState(STATE_WRITING);
            retVal = true;
            break;
        }
        case STATE_WRITING: {
            // Sends the part not yet written, at most 1048576 bytes a call, which also keeps the
            // length within an int. A reply of 2500000 bytes goes out as 1048576, 1048576 and
            // 402848 when each call takes its whole piece.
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
                // fBytesWritten and fResponse stay untouched here, so the next attempt passes the
                // same data and length, as OpenSSL by default demands when a write is retried.
                fWaitEvents = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                break;
            }
            LOG_ERROR(Utils::stringWithFormat("SSL write failed: %s", sslErrorText().c_str()));
            setState(STATE_ERROR);
            retVal = true;
            break;
        }
        // Each way into these two states has logged its failure where it found it.
        case STATE_INVALID_REQUEST:
            // No reply is prepared on this way: the client sees only the connection closing.
            setState(STATE_FINALIZING);
            retVal = true;
            break;
        case STATE_ERROR:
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

// Closes TLS, then the socket. False means that the client's closing message is still awaited and
// the state stays; true means that everything is released. A hard TLS error or a passed deadline
// also ends in the release, so a silent client cannot keep the connection.
bool HTTPRequest::finalizeConnection(Task::TimePoint now)
{
    if (!fIsShutdownStarted) {
        // The deadline is set on the first pass only; set again on each retry, it would never be
        // reached.
        fIsShutdownStarted = true;
        fShutdownDeadline = now + std::chrono::microseconds(Limits::get(Limit::MAX_LOCAL_VQL_SHUTDOWN_MICROSECONDS));
    }
    // A connection that failed in TLS, or never finished its handshake, has nothing to close in TLS.
    int result = 1;
    int error = 0;
    if (SSL_is_init_finished(fSSL)) {
        // A result of 0 says that our closing message went out but the client's has not come; the
        // second call then looks for it. 1 means that both sides have closed.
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
    // The null pointer and the -1 below tell the destructor that nothing is left to release, and
    // fIsClosed ends the loop in visit.
    fSSL = nullptr;
    Sockets::closeSocket(fSocket);
    fSocket = -1;
    fIsClosed = true;
    return true;
}

// Until the token is accepted, lines go through the listener's counted warnings, which bound how
// fast they can fill the log. Afterwards they are logged directly, each one.
void HTTPRequest::logConnectionLine(HTTPListener::ConnectionWarning kind, const std::string& text, bool isError) const
{
    if (!fIsAuthorized) {
        HTTPListener::logConnectionWarning(kind, text, isError);
    } else if (isError) {
        LOG_ERROR(text);
    } else {
        LOG_WARNING(text);
    }
}

// Judges fAuthorization as it stands, so that value must have been filled in before. The expected
// form is the scheme, in any case, then a blank and the token: in "Bearer abc" the blank is at 6
// and "abc" is compared. An empty stored token matches nothing.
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
    // The sizes must be equal before the bytes are compared, or CRYPTO_memcmp would read past the
    // shorter text. It takes the same time wherever the first difference lies, so timing does not
    // tell how much of a token was right.
    return token.size() == fAccessToken.size() && CRYPTO_memcmp(token.data(), fAccessToken.data(), token.size()) == 0;
}

// Runs after each read of the head and returns false only for a wrong token; a missing one is left
// to acceptRequest, which knows when the head has ended. The first Authorization line decides: a
// wrong one refuses the request, and after a right one no further line is looked at.
bool HTTPRequest::checkAuthorizationSoFar()
{
    if (fIsAuthorized || !fIsTokenRequired) {
        fIsAuthorized = true;
        return true;
    }
    // Whole lines only, after the request line; each line is looked at once.
    size_t lineStart = fAuthorizationScanned;
    // 0 means that the request line was not complete so far. For "POST / HTTP/1.1" its line end is
    // at 15, so the scan starts at 17; after a following "Host: a" it resumes at 26.
    if (lineStart == 0) {
        const size_t requestLineEnd = fRequestText.find("\r\n");
        if (requestLineEnd == std::string::npos) {
            return true;
        }
        lineStart = requestLineEnd + 2;
    }
    // The head's lines only: the body is the script's.
    const size_t headEnd = fRequestText.find("\r\n\r\n");
    // The last header line ends at headEnd, so the position after it is headEnd + 2, where the
    // blank line begins and the scan must stop.
    while (headEnd == std::string::npos || lineStart < headEnd + 2) {
        const size_t lineEnd = fRequestText.find("\r\n", lineStart);
        // A line still without its end is left for the next read; fAuthorizationScanned then
        // points at its start, so it is examined whole.
        if (lineEnd == std::string::npos) {
            break;
        }
        const std::string line = fRequestText.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        const size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos ||
            Utils::toLowerCase(Utils::trim(line.substr(0, colon))) != "authorization") {
            continue;
        }
        fAuthorization = Utils::trim(line.substr(colon + 1));
        if (!isAuthorized()) {
            logConnectionLine(HTTPListener::ConnectionWarning::REFUSED,
                              Utils::stringWithFormat("request from %s refused: a wrong access token (%s)", fPeer.c_str(),
                                                      REQUIRE_TOKEN_KEY));
            fAuthorizationScanned = lineStart;
            return false;
        }
        fIsAuthorized = true;
        break;
    }
    fAuthorizationScanned = lineStart;
    return true;
}

// Splits a Host value into fHost, lower-cased, and fPort, both set only when the whole value is
// valid. "[::1]:8443" gives "::1" and 8443; "[::1]:" fails, as a colon there calls for digits, and
// so does "a:b:c", since an address with several colons needs brackets.
bool HTTPRequest::parseHost(const std::string& value)
{
    std::string host = value;
    std::string port;
    bool hasPort = false;
    if (!value.empty() && value[0] == '[') {
        // An IPv6 literal: "[" address "]", then the port after a colon.
        const size_t close = value.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = value.substr(1, close - 1);
        const std::string rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                return false;
            }
            hasPort = true;
            port = rest.substr(1);
        }
    } else {
        const StringList hostSegments = Utils::strSplit(value, ':', false);
        if (hostSegments.size() > 2) {
            return false;
        }
        host = hostSegments.empty() ? "" : hostSegments[0];
        if (hostSegments.size() == 2) {
            hasPort = true;
            port = hostSegments[1];
        }
    }
    // Without a port, HTTP's default of 80 stands, and startEvaluation compares it with the
    // endpoint's port like any other.
    int64_t portNumber = 80;
    if (hasPort && (!readDigits(port, portNumber) || portNumber > 65535)) {
        return false;
    }
    fHost = Utils::toLowerCase(host);
    fPort = portNumber;
    return true;
}

// Called after each read until the head is whole, and returns the state to go to. The order
// matters: token, then size, then parsing, so a client without the token does not get its head
// interpreted.
int HTTPRequest::acceptRequest()
{
    // Refusal is the starting value, so leaving the block early without naming another state
    // refuses the request.
    int retVal = STATE_INVALID_REQUEST;
    VTL_TRY
        if (getLogLevel() >= Logger::LOG_LEVEL_TRACE) {
            LOG_TRACE(Utils::stringWithFormat("accepting request %s", redactedRequestText(fRequestText).c_str()));
        }
        const int64_t headLimit = Limits::get(Limit::MAX_LOCAL_VQL_HEAD_BYTES);
        const size_t headEnd = fRequestText.find("\r\n\r\n");
        // The token is checked as soon as its line is in: a client without it holds its
        // connection no longer than that.
        if (!checkAuthorizationSoFar()) {
            retVal = STATE_ERROR;
            break;
        }
        if (fRequestText.size() < 4 || headEnd == std::string::npos) {
            // Tested while the end of the head is still missing; otherwise a client that never
            // sends the blank line could make the text grow until the time bound.
            if (static_cast<int64_t>(fRequestText.size()) > headLimit) {
                logConnectionLine(HTTPListener::ConnectionWarning::REFUSED,
                                  Utils::stringWithFormat("request from %s refused: %s bytes", fPeer.c_str(),
                                                          boundText(Limit::MAX_LOCAL_VQL_HEAD_BYTES).c_str()));
                break;
            }
            LOG_NOTE("No two consecutive line endings in content");
            retVal = STATE_READING;
            break;
        }
        // headEnd counts the head alone, so body bytes that arrived in the same read are not
        // charged to the head's limit.
        if (static_cast<int64_t>(headEnd) > headLimit) {
            logConnectionLine(HTTPListener::ConnectionWarning::REFUSED,
                              Utils::stringWithFormat("request from %s refused: %s bytes", fPeer.c_str(),
                                                      boundText(Limit::MAX_LOCAL_VQL_HEAD_BYTES).c_str()));
            break;
        }
        // A client without the token gets no further: nothing of its head is parsed (or logged).
        if (!isAuthorized()) {
            logConnectionLine(HTTPListener::ConnectionWarning::REFUSED,
                              Utils::stringWithFormat("request from %s refused: %s access token (%s)", fPeer.c_str(),
                                                      fAuthorization.empty() ? "no" : "a wrong", REQUIRE_TOKEN_KEY));
            retVal = STATE_ERROR;
            break;
        }
        fIsAuthorized = true;
        const std::string head = fRequestText.substr(0, headEnd);
        // The four bytes of the blank line's CR LF pairs belong to the head. With headEnd 100 and
        // 130 bytes received, the body starts with the 26 bytes from 104 on, and fRequestText is
        // cut to 104.
        fContent = fRequestText.substr(headEnd + 4);
        fRequestText.resize(headEnd + 4);
        // From here on step appends what it reads to fContent and applies the body's time bound
        // instead of the head's.
        fIsHeadParsed = true;
        // The head's last bytes came at this step.
        fHeadEndTime = fLastActivity;
        const StringList segments = Utils::lineStrSplit(head, true);
        SANITY_CHECK(segments.size() > 3);
        const StringList verbSegments = Utils::strSplit(segments[0], ' ', false);
        SANITY_CHECK(verbSegments.size() == 3);
        fMethod = verbSegments[0];
        fPath = verbSegments[1];
        fVersion = verbSegments[2];
        // A break inside the loop leaves only the loop, so this flag carries the refusal out to
        // the block around it.
        bool isHeadValid = true;
        for (size_t i = 1; i < segments.size() && !segments[i].empty(); ++i) {
            const std::string& line = segments[i];
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string name = Utils::toLowerCase(line.substr(0, colon));
            const std::string value = Utils::trim(line.substr(colon + 1));
            if (name == "host") {
                if (!parseHost(value)) {
                    logConnectionLine(HTTPListener::ConnectionWarning::REFUSED,
                                      Utils::stringWithFormat("request from %s refused: a malformed Host line (RFC 9110 7.2)",
                                                              fPeer.c_str()));
                    isHeadValid = false;
                    break;
                }
            } else if (name == "content-length") {
                // Digits only, and a second line must repeat the first: a length read otherwise
                // than the client meant it would take the rest of the body for a next request.
                int64_t length = 0;
                // A repeated "Content-Length: 5" passes, while 5 followed by 6 is refused. The
                // values are compared as numbers, so "5" and "05" agree.
                if (!readDigits(value, length) || (fIsContentLengthSeen && length != fContentLength)) {
                    logConnectionLine(HTTPListener::ConnectionWarning::REFUSED,
                                      Utils::stringWithFormat("request from %s refused: %s Content-Length (RFC 9112 6.3)",
                                                              fPeer.c_str(),
                                                              fIsContentLengthSeen ? "a second, differing" : "a malformed"));
                    isHeadValid = false;
                    break;
                }
                fContentLength = length;
                fIsContentLengthSeen = true;
            } else if (name == "authorization" && fAuthorization.empty()) {
                // Reached with an empty value when no token is required, since the earlier scan
                // then skips the lines; a value already judged is not replaced.
                fAuthorization = value;
            }
        }
        if (!isHeadValid) {
            break;
        }
        LOG_NOTE(Utils::stringWithFormat("%s %s from %s, %zu bytes of head", fMethod.c_str(), fPath.c_str(),
                                         fPeer.c_str(), fRequestText.size()));
        // The announced length is checked before more of the body is read, so an oversized one is
        // refused at once. Turning away negative values also matters to bodyState, which casts the
        // length to unsigned, where they would become huge.
        if (fContentLength < 0 || fContentLength > Limits::get(Limit::MAX_LOCAL_VQL_BODY_BYTES)) {
            logConnectionLine(HTTPListener::ConnectionWarning::REFUSED,
                              Utils::stringWithFormat("request from %s refused: Content-Length %lld, %s bytes", fPeer.c_str(),
                                                      static_cast<long long>(fContentLength),
                                                      boundText(Limit::MAX_LOCAL_VQL_BODY_BYTES).c_str()));
            break;
        }
        // The body may have come along with the head, in which case the request is complete
        // without another read.
        retVal = bodyState();
    VTL_CATCH
    return retVal;
}

// Compares the body received so far with the announced length: of 10 bytes, 4 mean reading on, 10
// complete the request and 12 refuse it. A length of 0 with no body is complete too;
// startEvaluation then answers or refuses it.
int HTTPRequest::bodyState()
{
    LOG_NOTE(Utils::stringWithFormat("content-length: %lu", static_cast<unsigned long>(fContentLength)));
    LOG_NOTE(Utils::stringWithFormat("content size: %lu", static_cast<unsigned long>(fContent.size())));
    if (fContent.size() == static_cast<uint64_t>(fContentLength)) {
        return STATE_COMPLETE_REQUEST;
    }
    if (fContent.size() > static_cast<uint64_t>(fContentLength)) {
        logConnectionLine(HTTPListener::ConnectionWarning::REFUSED,
                          Utils::stringWithFormat("request from %s refused: a body longer than its Content-Length of %lld "
                                                  "(RFC 9112 6.3)",
                                                  fPeer.c_str(), static_cast<long long>(fContentLength)));
        return STATE_INVALID_REQUEST;
    }
    return STATE_READING;
}

void HTTPRequest::answerMethodNotAllowed()
{
    const std::string body = "the endpoint evaluates a script sent with POST\n";
    // Method and path are the client's own text, so they are escaped before they go into a log
    // line.
    LOG_WARNING(Utils::stringWithFormat("%s %s from %s refused: the method is not POST",
                                        escapeLogText(fMethod).c_str(), escapeLogText(fPath).c_str(), fPeer.c_str()));
    // A HEAD request gets the head alone, with the length the body would have.
    fResponse = replyText("405 Method Not Allowed", "Allow: POST\r\n", body);
    if (fMethod == "HEAD") {
        // The reply was built with the body, so its header already says Content-Length: 47;
        // cutting those 47 bytes off the end leaves the head as a GET would have got it.
        fResponse.resize(fResponse.size() - body.size());
    }
    fLastActivity = Task::Clock::now();
    setState(STATE_WRITING);
}

// Checks host, port and method, then sets up the script's task and starts it. The result slot,
// error list and time-out are all in place before startTask, so the task does not run without
// them.
bool HTTPRequest::startEvaluation()
{
    bool retVal = false;
    VTL_TRY
        const std::string certificateHostName = Utils::toLowerCase(Utils::trim(getCertificateHostName()));
        // The names of the addresses the endpoint listens on, and the one its certificate is for.
        const bool isHostAccepted = fHost == "localhost" || fHost == "127.0.0.1" || fHost == "::1" ||
                                    (!certificateHostName.empty() && fHost == certificateHostName);
        // Host and port come before the method, so only a request addressed to this endpoint gets
        // the 405. An empty certificate name is left out of the comparison, or it would match an
        // empty host.
        if (isHostAccepted && fPort == fServerPort && fMethod != "POST") {
            // Only a posted script is evaluated; any other method from a client that has shown the
            // token (the refusals before this one tell nobody anything) is told which one is.
            answerMethodNotAllowed();
            retVal = true;
            break;
        }
        // The reason names the first check that failed, in the order host, port, script; an empty
        // body is thus reported only when the address was right.
        if (!isHostAccepted || fPort != fServerPort || fContent.empty()) {
            const std::string reason =
                !isHostAccepted           ? "the host " + fHost + " is not one of the endpoint's names"
                : fPort != fServerPort    ? Utils::stringWithFormat("the port %lld is not the endpoint's %d",
                                                                    static_cast<long long>(fPort), fServerPort)
                                          : std::string("no script");
            LOG_ERROR("Invalid request (host, port, content not acceptable): " + reason);
            setState(STATE_ERROR);
            retVal = true;
            break;
        }
        fResultNode = OMStored::undefinedFactory();
        // The task gets the raw address of this slot. Holding it in a shared pointer lets the
        // destructor pass it on if the request goes before the task ends.
        fResultSlot = std::make_shared<IOMNodePtr>(fResultNode);
        fInputStream = InputStreamString::factory("");
        auto stringStream = std::dynamic_pointer_cast<InputStreamString>(fInputStream);
        if (!stringStream) {
            SANITY_CHECK_FAILED("httpRequest->fInputStream");
            break;
        }
        stringStream->feed(fContent);
        LOG_TRACE(Utils::stringWithFormat("script: %s", fContent.c_str()));
        // Paths that differ only in case share a scope, so "/Work" and "/work" see the same names.
        // A later request finds what an earlier one left there, unless the scope was dropped in
        // between.
        const std::string scopeName = Utils::toLowerCase(fPath);
        fScope = scopeForPath(scopeName);
        SANITY_CHECK(fScope);
        LOG_NOTE(Utils::stringWithFormat("Scope name: %s", scopeName.c_str()));
        fParseNode = OMStored::undefinedFactory();
        SANITY_CHECK(fParseNode);
        fTask = ParseAndEvalStreamTask::factory(fParseNode, fScope, fInputStream, fResultSlot.get());
        SANITY_CHECK(fTask);
        // The script's errors are its client's, named after the request path.
        auto scriptText = std::make_shared<ScriptText>(fPath, fContent, fInputStream, fTask);
        fScriptErrors = std::make_shared<ScriptErrors>(
            [scriptText](const char* message) { return scriptText->place(message); });
        fTask->setScriptErrors(fScriptErrors);
        // A script that never ends must not hold its connection for ever.
        fTask->setTimeoutMicroseconds(Limits::get(Limit::MAX_LOCAL_VQL_EVAL_MILLISECONDS) * 1000);
        SANITY_CHECK(Task::startTask(fTask));
        // From now on step only looks whether the task has completed; the reply is built there.
        setState(STATE_PROCESSING);
        retVal = true;
    VTL_CATCH
    return retVal;
}

} // namespace Vtl
