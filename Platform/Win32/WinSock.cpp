/*
 * Bridges Winsock names to BSD sockets: start-up and clean-up keep no state, and errors are
 * translated from errno, so WSAGetLastError must run before another call changes errno.
 */
#include "WinSock2.h"

#include <cerrno>
#include <cstring>

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  const BYTE major = static_cast<BYTE>(wVersionRequested & 0xFF);
  if (lpWSAData != nullptr) {
    std::memset(lpWSAData, 0, sizeof(*lpWSAData));
    lpWSAData->wVersion = MAKEWORD(2, 2);
    lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
  }
  // The major version is the low byte: 0x0101 gives 1 and is refused, though the record has been
  // filled by then.
  return major < 2 ? WSAVERNOTSUPPORTED : 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() {
  switch (errno) {
    case 0:
      return 0;
    case EINVAL:
      return WSAEINVAL;
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      // An errno without a case keeps its number, offset: 9 becomes 10009.
      return 10000 + errno;
  }
}

int closesocket(SOCKET s) { return ::close(static_cast<int>(s)) == 0 ? 0 : SOCKET_ERROR; }
