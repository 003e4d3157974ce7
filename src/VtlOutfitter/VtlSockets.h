#ifndef VTL_SOCKETS_H
#define VTL_SOCKETS_H

// The few socket calls of the local HTTPS endpoint that differ between POSIX and Windows Sockets.
// Sockets are kept as int on both (a Windows socket handle is a small number; OpenSSL takes it as
// an int too), -1 or 0 meaning none.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <string>
#include <vector>

#include "VtlUtils/VtlWaitHandle.h"

namespace Vtl::Sockets {

// Starts the platform's sockets (Windows Sockets 2.2; nothing on POSIX); false when they cannot
// be had. Each successful call is ended by one cleanup.
bool startup();
void cleanup();

// A new stream socket of the family, not inherited by child processes; -1 when none was made.
int openStream(int family);
int closeSocket(int socket);
bool setNonBlocking(int socket);
bool setOption(int socket, int level, int name, int value);
// The listening address is this process's alone while it listens (POSIX: may be bound again at
// once after a restart; Windows: no other socket may bind it as well).
bool setAddressOwnership(int socket);
// A waiting connection, non-blocking and not inherited; -1 when none waits.
int acceptNonBlocking(int listening, sockaddr* address, socklen_t* length);
// The text of the last socket call's failure.
std::string lastErrorText();

// The event loop's wait: a listening socket is watched (on Windows its accepted sockets are too,
// through one event of the endpoint), a socket's wait is added for the events (POLLIN, POLLOUT),
// and a turn of the endpoint starts by taking the readiness reported so far.
bool watchListening(int socket);
void addWaitHandle(std::vector<WaitHandle>& handles, int socket, short events);
void beginTurn();

} // namespace Vtl::Sockets

#endif
