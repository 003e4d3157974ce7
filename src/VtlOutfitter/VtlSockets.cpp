#include "VtlOutfitter/VtlSockets.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "VtlUtils/VtlUtils.h"

namespace Vtl::Sockets {

#ifdef _WIN32

namespace {

// Set by the system when a watched socket has news (accept, read, write, close); manual reset,
// taken at the start of each turn. Lives as long as the process: accepted sockets keep it.
HANDLE endpointEvent()
{
    static HANDLE event = ::WSACreateEvent();
    return event == WSA_INVALID_EVENT ? nullptr : event;
}

} // namespace

bool startup()
{
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void cleanup()
{
    ::WSACleanup();
}

int openStream(int family)
{
    const SOCKET socket = ::WSASocketW(family, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket);
}

int closeSocket(int socket)
{
    return ::closesocket(static_cast<SOCKET>(socket));
}

bool setNonBlocking(int socket)
{
    u_long one = 1;
    return ::ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &one) == 0;
}

bool setOption(int socket, int level, int name, int value)
{
    return ::setsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<const char*>(&value),
                        sizeof(value)) == 0;
}

bool setAddressOwnership(int socket)
{
    return setOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
}

int acceptNonBlocking(int listening, sockaddr* address, socklen_t* length)
{
    const SOCKET socket = ::accept(static_cast<SOCKET>(listening), address, length);
    if (socket == INVALID_SOCKET) {
        return -1;
    }
    // Inherits the listening socket's event selection, which makes it non-blocking already.
    const int retVal = static_cast<int>(socket);
    if (!setNonBlocking(retVal)) {
        closeSocket(retVal);
        return -1;
    }
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    return retVal;
}

std::string lastErrorText()
{
    return Utils::stringWithFormat("socket error %d", ::WSAGetLastError());
}

bool watchListening(int socket)
{
    const HANDLE event = endpointEvent();
    return event &&
           ::WSAEventSelect(static_cast<SOCKET>(socket), event, FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE) == 0;
}

void addWaitHandle(std::vector<WaitHandle>& handles, int socket, short events)
{
    const HANDLE event = endpointEvent();
    if (event && std::find(handles.begin(), handles.end(), event) == handles.end()) {
        handles.push_back(event);
    }
}

void beginTurn()
{
    const HANDLE event = endpointEvent();
    if (event) {
        ::WSAResetEvent(event);
    }
}

#else

bool startup()
{
    return true;
}

void cleanup()
{
}

int openStream(int family)
{
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int closeSocket(int socket)
{
    return ::close(socket);
}

bool setNonBlocking(int socket)
{
    const int flags = ::fcntl(socket, F_GETFL, 0);
    return flags != -1 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool setOption(int socket, int level, int name, int value)
{
    return ::setsockopt(socket, level, name, &value, sizeof(value)) == 0;
}

bool setAddressOwnership(int socket)
{
    return setOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
}

int acceptNonBlocking(int listening, sockaddr* address, socklen_t* length)
{
    return ::accept4(listening, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

std::string lastErrorText()
{
    return std::strerror(errno);
}

bool watchListening(int socket)
{
    return true;
}

void addWaitHandle(std::vector<WaitHandle>& handles, int socket, short events)
{
    handles.push_back(pollfd{socket, events, 0});
}

void beginTurn()
{
}

#endif

} // namespace Vtl::Sockets
